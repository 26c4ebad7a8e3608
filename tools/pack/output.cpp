/*
 * Writes outputs through temporary names beside their targets. writeFileAtomically fills a mkstemp
 * file in the target's own folder and then renames it over the target. makeWorkFolderBeside makes
 * a mkdtemp folder with the same ".part" suffix, for pieces that are renamed in later. The two
 * remaining functions are small helpers: one reads a whole file, the other tests whether a path
 * exists so that messages can say so.
 */
#include "tools/pack/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/handles.h"

namespace ravel::pack {

bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode, std::string& error) {
    std::vector<char> temp(path.begin(), path.end());
    const std::string suffix = ".partXXXXXX";
    temp.insert(temp.end(), suffix.begin(), suffix.end());
    temp.push_back('\0');
    // mkstemp rewrites the six X's in place, so it needs a writable, NUL-terminated copy of the
    // name rather than the string's own data.
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot create a file beside " + path + ": " + strerror(errno);
        return false;
    }
    // keep() is called only after the rename succeeds, which is the one path on which the
    // temporary name no longer exists.
    PathRemover guard(temp.data());
    FilePtr f = streamOver(UniqueFd(fd), "wb");
    if (!f) {
        error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    const bool written = fwrite(content.data(), 1, content.size(), f.get()) == content.size() &&
                         fflush(f.get()) == 0 && fchmod(fileno(f.get()), mode) == 0;
    // errno is saved before closeChecked can change it. A failed write then reports its own cause,
    // and when only the close fails, the errno from the close is used.
    const int saved = errno;
    if (!closeChecked(f) || !written) {
        error = "cannot write " + path + ": " + strerror(written ? errno : saved);
        return false;
    }
    // A rename within one folder replaces path in one step; this is why the temporary file is made
    // beside path.
    if (rename(temp.data(), path.c_str()) != 0) {
        error = "cannot rename into " + path + ": " + strerror(errno);
        return false;
    }
    guard.keep();
    return true;
}

std::string makeWorkFolderBeside(const std::string& path) {
    std::vector<char> name(path.begin(), path.end());
    const std::string suffix = ".partXXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

bool readWholeFile(const std::string& path, std::string& out) {
    FilePtr f(fopen(path.c_str(), "rb"));
    if (!f) return false;
    out.clear();
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f.get())) > 0) out.append(buffer, n);
    return !ferror(f.get());
}

bool isMissing(const std::string& path) {
    struct stat st{};
    // Only ENOENT and ENOTDIR count as missing. A stat that fails for another reason, such as
    // permissions, gives false, so the caller reports that reason instead.
    return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace ravel::pack
