/*
 * Implements the shared fuzz helpers: standard output sent to /dev/null, a private temp folder
 * made on first use and removed at exit, input bytes written to files, and folders reset between
 * inputs. The first call to fuzzTempFolder also registers the cleanup.
 */
#include "tests/fuzz/fuzzsupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/safefile.h"

namespace ravel::fuzz {

void quietStandardOutput() {
    // Checked first, so a replayed input can keep its log.
    if (getenv("RAVEL_FUZZ_VERBOSE") != nullptr) return;
    // Flushing before the descriptor moves sends already-buffered text to the old standard output
    // instead of /dev/null.
    fflush(stdout);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If /dev/null cannot be opened, output stays where it was.
    if (devnull < 0) return;
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
}

namespace {

std::string makeTempFolder() {
    const char* base = getenv("TMPDIR");
    std::string root = base != nullptr && *base != '\0' ? base : "";
    struct stat st {};
    // A TMPDIR set to an empty string counts as unset.
    if (root.empty()) root = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string templ = root + "/ravel-fuzz-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so templ becomes the folder's path.
    if (mkdtemp(templ.data()) == nullptr) {
        perror("ravel-fuzz: mkdtemp");
        abort();
    }
    return templ;
}

void removeTempFolder() { removeTreeSafely(fuzzTempFolder().c_str()); }

}  // namespace

const std::string& fuzzTempFolder() {
    static const std::string folder = [] {
        std::string made = makeTempFolder();
        return made;
    }();
    // Registered once, after the folder exists, so the exit handler always has a folder to remove.
    static const bool registered = atexit(removeTempFolder) == 0;
    (void)registered;
    return folder;
}

void writeInput(const std::string& path, const uint8_t* data, size_t size) {
    if (writeFileReplacing(path.c_str(), data, size, 0600) != 0) {
        perror("ravel-fuzz: writing the input");
        abort();
    }
}

void emptyFolder(const std::string& path) {
    removeTreeSafely(path.c_str());
    // Mode 0700 keeps the folder to this user.
    if (mkdir(path.c_str(), 0700) != 0) {
        perror("ravel-fuzz: mkdir");
        abort();
    }
}

}  // namespace ravel::fuzz
