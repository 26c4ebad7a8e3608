#include "archive/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/limits.h"
#include "common/log.h"
#include "common/utils.h"

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

constexpr size_t kCopyChunk = 50000;
// One buffer for every copy: copies only ever run on the launcher's main thread.
unsigned char copyBuf[kCopyChunk];

constexpr int kRenameRetries = 10;
constexpr long kRenamePauseMs = 300;

// "." and "..", and with them every two-character name starting with a dot,
// are passed over by the tree walks; installed trees rely on that.
bool isSkippedEntry(const char* name) { return name[0] == '.' && strlen(name) <= 2; }

// Builds parent/name into out (kPathMax bytes). A child path that would not
// fit is refused and logged rather than cut, since a cut path names another file.
bool buildChildPath(char* out, const char* parent, const char* name, const char* tag) {
    const size_t parentLen = strlen(parent);
    const bool needSlash = parentLen == 0 || parent[parentLen - 1] != '/';
    const size_t total = parentLen + (needSlash ? 1 : 0) + strlen(name);
    if (total + 1 > kPathMax) {
        logMessage("%s Path too long (%zu bytes, at most %zu), skipped: %s/%s\n", tag, total,
                   kPathMax - 1, parent, name);
        return false;
    }
    setPath(out, parent, name);
    return true;
}

bool opensAsDirectory(const char* path) { return DirHandle(opendir(path)) != nullptr; }

bool isSymlink(const char* path) {
    struct stat st{};
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Copies in kCopyChunk pieces until a short read. False when reading or
// writing failed, so a full disk is not taken for a finished copy.
bool copyStream(FILE* in, FILE* out) {
    size_t got = 0;
    do {
        got = fread(copyBuf, 1, kCopyChunk, in);
        if (got > 0 && fwrite(copyBuf, 1, got, out) != got) return false;
    } while (got == kCopyChunk);
    return ferror(in) == 0;
}

// Closes the destination itself: buffered data is only known to be written
// once fclose succeeded.
bool finishCopy(FILE* in, FILE* out) {
    bool ok = copyStream(in, out);
    if (fclose(out) != 0) ok = false;
    return ok;
}

// Sets 0755 on everything below the open folder dirFd without following
// symbolic links. Folders are changed before they are opened, so an
// unreadable folder can still be walked, as `chmod -R` does.
void chmodTree755(int dirFd) {
    DirHandle dir(fdopendir(dirFd));
    if (!dir) {
        close(dirFd);
        return;
    }
    while (const dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        struct stat st{};
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        fchmodat(dirfd(dir.get()), entry->d_name, 0755, 0);
        if (!S_ISDIR(st.st_mode)) continue;
        const int child =
            openat(dirfd(dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) chmodTree755(child);
    }
}

// The one file copy behind copyFile and copyFolder, which differ only in the
// tag their messages carry. 0 on success, 1 on the first failure.
int copyFileTagged(const char* tag, const char* src, const char* dst) {
    logMessage("%s Copying FILE %s\n", tag, dst);
    FileHandle in(fopen(src, "rb"));
    if (!in) {
        logMessage("%s *************************** Unable to open source file for copy %s\n", tag, src);
        return 1;
    }
    FILE* out = fopen(dst, "wb");
    if (out == nullptr) {
        logMessage("%s *************************** Unable to open destination file for copy %s\n", tag, dst);
        return 1;
    }
    if (!finishCopy(in.get(), out)) {
        logMessage("%s *************************** Unable to write destination file for copy %s\n", tag, dst);
        return 1;
    }
    return 0;
}

int copySubfolder(const char* src, const char* dst) {
    logMessage("[CopyFolder] Copying DIR %s\n", dst);
    const int made = makeDir(dst);
    if (made != 0) {
        logMessage("[CopyFolder] *************************** Failed to copy %s to %s (could not create target folder)\n",
                   src, dst);
        return made;
    }
    const int result = copyFolder(src, dst);
    if (result != 0) logMessage("[CopyFolder] *************************** Failed to copy %s to %s\n", src, dst);
    return result;
}

}  // namespace

int makeDir(const char* path) {
    if (opensAsDirectory(path)) return 0;
    const int result = mkdir(path, 0777);
    // The mode is set whatever mkdir said: the umask must not narrow a
    // folder that other users of an all-users install write to.
    chmod777(path);
    return result;
}

void chmod777(const char* path) {
    logMessage("[ChMod] Executing chmod 777 \"%s\"\n", path);
    chmod(path, 0777);
}

void chmodR755(const char* path) {
    logMessage("[ChMod] Executing chmod -R 755 \"%s\"\n", path);
    // The named path itself is followed like a command-line argument; links
    // met below it are not.
    if (chmod(path, 0755) != 0) return;
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) chmodTree755(fd);
}

int doesFileExist(const char* path) {
    FileHandle f(fopen(path, "rb"));
    if (!f) return 0;
    logMessage("File exists: %s\n", path);
    return 1;
}

int deleteFolder(const char* path) {
    DirHandle dir(opendir(path));
    if (!dir) {
        logMessage("[DeleteFolder] Deleting from '%s' is NULL\n", path);
        return 1;
    }
    char child[kPathMax];
    while (const dirent* entry = readdir(dir.get())) {
        if (isSkippedEntry(entry->d_name)) continue;
        if (!buildChildPath(child, path, entry->d_name, "[DeleteFolder]")) continue;
        // A link to a folder is removed as a link: walking into it would
        // delete files outside the tree being cleared.
        if (!isSymlink(child) && opensAsDirectory(child)) {
            logMessage("Deleting DIR %s\n", child);
            if (deleteFolder(child) != 0) {
                logMessage("Failed to delete %s\n", child);
            } else {
                rmdir(child);
            }
        } else {
            logMessage("Deleting FILE %s\n", child);
            if (remove(child) != 0) logMessage("Failed to delete file %s\n", child);
        }
    }
    return 0;
}

void copyFile(const char* src, const char* dst) { copyFileTagged("[Extractor]", src, dst); }

int copyFolder(const char* src, const char* dst) {
    DirHandle dir(opendir(src));
    if (!dir) {
        logMessage("[CopyFolder] SourceDir from '%s' is NULL\n", src);
        return 1;
    }
    char srcChild[kPathMax];
    char dstChild[kPathMax];
    while (const dirent* entry = readdir(dir.get())) {
        if (isSkippedEntry(entry->d_name)) continue;
        if (!buildChildPath(srcChild, src, entry->d_name, "[CopyFolder]") ||
            !buildChildPath(dstChild, dst, entry->d_name, "[CopyFolder]")) {
            return 1;
        }
        const int result = opensAsDirectory(srcChild) ? copySubfolder(srcChild, dstChild)
                                                      : copyFileTagged("[CopyFolder]", srcChild, dstChild);
        if (result != 0) return result;
    }
    return 0;
}

void doRename(const char* from, const char* to) {
    printWorkingDir();
    int retries = 0;
    while (rename(from, to) != 0) {
        if (retries == kRenameRetries) {
            logMessage("[Rename] [FAIL] Could not rename '%s' to '%s' [%d]\n", from, to, errno);
            logMessage("[Rename] Can do no better than a copy on this filesystem\n");
            makeDir(to);
            logMessage("[Rename] Created folder %s\n", to);
            if (copyFolder(from, to) == 0) {
                logMessage("[Rename] Copied %s to %s\n", from, to);
            } else {
                logMessage("[Rename] Copy failed too! Severe filesystem issues.\n");
            }
            return;
        }
        logMessage("[Rename] Could not rename '%s' to '%s' [%d]\n", from, to, errno);
        millisleep(kRenamePauseMs);
        ++retries;
    }
    logMessage("[Rename] File '%s' renamed to '%s'\n", from, to);
}
