#include "common/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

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
    return setPath(out, parent, name) != nullptr;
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
// once fclose succeeded. The source's permission bits go on last, so that
// until the content is in only the owner can open the new file; fchmod
// applies no umask.
bool finishCopy(FILE* in, FilePtr& out, mode_t mode) {
    bool ok = copyStream(in, out.get());
    if (ok && fchmod(fileno(out.get()), mode) != 0) ok = false;
    if (!closeChecked(out)) ok = false;
    return ok;
}

// The permission bits a copy keeps: never set-user-id, set-group-id or
// sticky, which a copy made as root must not hand on.
mode_t copiedMode(const struct stat& st) { return st.st_mode & 0777; }

// Opens name in dirFd (AT_FDCWD: a path) for reading as a copy source,
// with openFlags added (O_NOFOLLOW where no link may be followed). Only a
// regular file is taken: a pipe or a device under the name must neither
// hang the copy nor feed it without end (EINVAL). *mode gets its bits.
FilePtr openCopySource(int dirFd, const char* name, int openFlags, mode_t* mode) {
    UniqueFd fd(openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | openFlags));
    if (!fd) return nullptr;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    // Reads of a regular file never block; the flag only guarded the open.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    *mode = copiedMode(st);
    return streamOver(std::move(fd), "rb");
}

// Sets 0755 on everything below the open folder without following
// symbolic links. Folders are changed before they are opened, so an
// unreadable folder can still be walked, as `chmod -R` does.
void chmodTree755(UniqueFd folder) {
    DirPtr dir = listFolder(std::move(folder));
    if (!dir) return;
    while (const dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        struct stat st{};
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        fchmodat(dirfd(dir.get()), entry->d_name, 0755, 0);
        if (!S_ISDIR(st.st_mode)) continue;
        chmodTree755(openFolderAt(dirfd(dir.get()), entry->d_name));
    }
}

// The one file copy behind copyFile and copyFolder, which differ in the tag
// their messages carry and in how the source is reached: name in dirFd,
// opened with openFlags (see openCopySource); src names it in the log. 0 on
// success, 1 on the first failure.
int copyFileTagged(const char* tag, int dirFd, const char* name, int openFlags, const char* src, const char* dst) {
    logMessage("%s Copying FILE %s\n", tag, dst);
    mode_t mode = 0;
    FilePtr in = openCopySource(dirFd, name, openFlags, &mode);
    if (!in) {
        const int err = errno;
        logMessage("%s *************************** Unable to open source file for copy %s\n", tag, src);
        logReason(tag, err);
        return 1;
    }
    // The destination may lie in a folder other users can write: a link
    // planted under its name is replaced, never written through.
    FilePtr out(openFileReplacing(dst, S_IRUSR | S_IWUSR));
    if (!out) {
        const int err = errno;
        logMessage("%s *************************** Unable to open destination file for copy %s\n", tag, dst);
        logReason(tag, err);
        return 1;
    }
    if (!finishCopy(in.get(), out, mode)) {
        logMessage("%s *************************** Unable to write destination file for copy %s\n", tag, dst);
        return 1;
    }
    return 0;
}

int copyEntries(UniqueFd srcFolder, const char* src, const char* dst);

// Copies the folder name in parentFd (src in the log) into dst, which is
// made first. The folder is opened without following a link, so a folder
// swapped for a link after it was looked at is not entered.
int copySubfolder(int parentFd, const char* name, const char* src, const char* dst) {
    logMessage("[CopyFolder] Copying DIR %s\n", dst);
    const int made = makeDir(dst);
    if (made != 0) {
        logMessage("[CopyFolder] *************************** Failed to copy %s to %s (could not create target folder)\n",
                   src, dst);
        return made;
    }
    const int result = copyEntries(openFolderAt(parentFd, name), src, dst);
    if (result != 0) logMessage("[CopyFolder] *************************** Failed to copy %s to %s\n", src, dst);
    return result;
}

// One entry of a source folder. A link is neither followed nor copied: the
// source may lie in a folder other users can write, and a link planted
// there would have root copy whatever it points to, a file only root may
// read included, into a folder others can read. Pipes, sockets and devices
// are passed over too: a copy reads regular files only.
int copyEntry(int parentFd, const char* name, const char* src, const char* dst) {
    struct stat st {};
    // An entry that cannot even be looked at is taken for a file: the open
    // below fails and reports why.
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) st.st_mode = S_IFREG;
    if (S_ISLNK(st.st_mode)) {
        logMessage("[CopyFolder] Not copying symbolic link %s\n", src);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) return copySubfolder(parentFd, name, src, dst);
    if (!S_ISREG(st.st_mode)) {
        logMessage("[CopyFolder] Not copying %s: neither a file nor a folder\n", src);
        return 0;
    }
    return copyFileTagged("[CopyFolder]", parentFd, name, O_NOFOLLOW, src, dst);
}

// Copies the entries of the open source folder (src in the log) into dst.
// The walk goes through descriptors only, so no name on the way from "/" is
// looked up again once the folder is open.
int copyEntries(UniqueFd srcFolder, const char* src, const char* dst) {
    DirPtr dir = listFolder(std::move(srcFolder));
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
        const int result = copyEntry(dirfd(dir.get()), entry->d_name, srcChild, dstChild);
        if (result != 0) return result;
    }
    return 0;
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
    chmodTree755(openFolderAt(parent.get(), leaf));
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
            DirPtr sub = listFolder(openFolderAt(dirfd(dir), name));
            if (!sub) {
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
    DirPtr dir = listFolder(openFolderForReading(path));
    if (!dir) {
        logMessage("[DeleteFolder] Deleting from '%s' is NULL\n", path);
        return 1;
    }
    deleteEntries(dir.get(), path);
    return 0;
}

// The source may be a link (a runtime's bin/java often is); it is followed.
void copyFile(const char* src, const char* dst) { copyFileTagged("[Extractor]", AT_FDCWD, src, 0, src, dst); }

int copyFolder(const char* src, const char* dst) {
    // The top folder is reached by the safe walk (a link on the way only
    // where no other user could have planted it); below it, no link at all.
    return copyEntries(openFolderForReading(src), src, dst);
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
