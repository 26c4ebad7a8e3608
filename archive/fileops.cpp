#include "archive/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/flush.h"
#include "common/handles.h"
#include "common/limits.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/utils.h"

namespace {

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

bool isFolderAt(int dirFd, const char* name) {
    struct stat st {};
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The reason of the last failure, on a line of its own after the message
// that names what failed.
void logReason(const char* tag, int err) { logMessage("%s Reason: %s\n", tag, strerror(err)); }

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
    DirPtr dir(fdopendir(dirFd));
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
    FilePtr in(fopen(src, "rb"));
    if (!in) {
        const int err = errno;
        logMessage("%s *************************** Unable to open source file for copy %s\n", tag, src);
        logReason(tag, err);
        return 1;
    }
    // The destination may lie in a folder other users can write: a link
    // planted under its name is replaced, never written through.
    FILE* out = openFileReplacing(dst);
    if (out == nullptr) {
        const int err = errno;
        logMessage("%s *************************** Unable to open destination file for copy %s\n", tag, dst);
        logReason(tag, err);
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
    // An existing folder (or a link to one that only root or we could have
    // made) is left as it is; a planted link is refused by the walk.
    if (openFolderSafely(path)) return 0;
    if (errno == ELOOP) return -1;
    if (makeFolderExclusive(path, 0777) != 0) {
        logMessage("[MakeDir] Unable to create folder %s: %s\n", path, strerror(errno));
        return -1;
    }
    // The umask must not narrow a folder that other users of an all-users
    // install write to. Only what this call made is re-moded: a name that
    // was already taken (a file, a link) keeps its mode.
    chmod777(path);
    return 0;
}

void chmod777(const char* path) {
    logMessage("[ChMod] Executing chmod 777 \"%s\"\n", path);
    chmodNoFollow(path, 0777);
}

void chmodR755(const char* path) {
    logMessage("[ChMod] Executing chmod -R 755 \"%s\"\n", path);
    if (chmodNoFollow(path, 0755) != 0) return;
    const char* leaf = nullptr;
    UniqueFd parent = openParentSafely(path, &leaf);
    if (!parent) return;
    const int fd = openat(parent.get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) chmodTree755(fd);
}

int doesFileExist(const char* path) {
    FilePtr f(fopen(path, "rb"));
    if (!f) return 0;
    logMessage("File exists: %s\n", path);
    return 1;
}

namespace {

// Deletes the entries of the open folder. Entries are reached through the
// folder's descriptor, never by name from "/", so a folder swapped for a
// link while the walk runs leads nowhere else; paths are built for the log.
void deleteEntries(DIR* dir, const char* path) {
    char child[kPathMax];
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (isSkippedEntry(name)) continue;
        if (!buildChildPath(child, path, name, "[DeleteFolder]")) continue;
        if (isFolderAt(dirfd(dir), name)) {
            logMessage("Deleting DIR %s\n", child);
            const int fd = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            DirPtr sub(fd >= 0 ? fdopendir(fd) : nullptr);
            if (!sub) {
                if (fd >= 0) close(fd);
                logMessage("[DeleteFolder] Deleting from '%s' is NULL\n", child);
                logMessage("Failed to delete %s\n", child);
                continue;
            }
            deleteEntries(sub.get(), child);
            sub.reset();
            unlinkat(dirfd(dir), name, AT_REMOVEDIR);
        } else {
            logMessage("Deleting FILE %s\n", child);
            if (unlinkat(dirfd(dir), name, 0) != 0) {
                const int err = errno;
                logMessage("Failed to delete file %s\n", child);
                logReason("[DeleteFolder]", err);
            }
        }
    }
}

}  // namespace

int deleteFolder(const char* path) {
    UniqueFd folder = openFolderSafely(path);
    const int fd = folder ? openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DirPtr dir(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!dir) {
        if (fd >= 0) close(fd);
        logMessage("[DeleteFolder] Deleting from '%s' is NULL\n", path);
        return 1;
    }
    deleteEntries(dir.get(), path);
    return 0;
}

void copyFile(const char* src, const char* dst) { copyFileTagged("[Extractor]", src, dst); }

int copyFolder(const char* src, const char* dst) {
    DirPtr dir(opendir(src));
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
        const int result = DirPtr(opendir(srcChild)) ? copySubfolder(srcChild, dstChild)
                                                      : copyFileTagged("[CopyFolder]", srcChild, dstChild);
        if (result != 0) return result;
    }
    return 0;
}

void doRename(const char* from, const char* to) {
    printWorkingDir();
    // What the new name stands for must be on disk before the name is.
    if (flushTree(from) != 0) logMessage("[Rename] Unable to flush '%s' to disk: %s\n", from, strerror(errno));
    int retries = 0;
    while (renameSafely(from, to) != 0) {
        if (retries == kRenameRetries) {
            const int err = errno;
            logMessage("[Rename] [FAIL] Could not rename '%s' to '%s' [%d]\n", from, to, err);
            logReason("[Rename]", err);
            logMessage("[Rename] Can do no better than a copy on this filesystem\n");
            makeDir(to);
            logMessage("[Rename] Created folder %s\n", to);
            if (copyFolder(from, to) == 0) {
                flushTree(to);
                flushParentFolder(to);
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
    flushParentFolder(to);
    logMessage("[Rename] File '%s' renamed to '%s'\n", from, to);
}
