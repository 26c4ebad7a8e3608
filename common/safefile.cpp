#include "common/safefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/limits.h"
#include "common/log.h"

namespace {

// A folder in which only root or we can have made a link: owned by one of
// us, and writable by nobody else.
bool onlyWeCouldPlantLinksIn(int folderFd) {
    struct stat st {};
    if (fstat(folderFd, &st) != 0) return false;
    const bool ownedByUs = st.st_uid == 0 || st.st_uid == geteuid();
    return ownedByUs && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isLinkAt(int folderFd, const char* name) {
    struct stat st {};
    return fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One step of the walk: the folder name inside folderFd.
UniqueFd stepInto(int folderFd, const char* name, const char* path) {
    UniqueFd next(openat(folderFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) return next;
    const int err = errno;
    if ((err != ENOTDIR && err != ELOOP) || !isLinkAt(folderFd, name)) {
        errno = err;
        return next;
    }
    if (onlyWeCouldPlantLinksIn(folderFd)) return UniqueFd(openat(folderFd, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    logMessage("[SafeFile] Refusing symbolic link %s in %s (other users can write to its folder)\n", name, path);
    errno = ELOOP;
    return UniqueFd();
}

// The first length bytes of path in one call, when the kernel itself can
// refuse every link on the way (openat2 with RESOLVE_NO_SYMLINKS, Linux 5.6
// and later): a path without any link opens as the walk below would open it.
// Empty on any failure (a link on the way, an older kernel, a missing
// folder), which the walk then decides with its own errors and lines.
UniqueFd openWithoutLinks(const char* path, size_t length) {
    char prefix[kPathMax];
    if (length == 0 || length >= sizeof prefix) return UniqueFd();
    memcpy(prefix, path, length);
    prefix[length] = '\0';
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, prefix, &how, sizeof how);
    return UniqueFd(fd >= 0 ? static_cast<int>(fd) : -1);
}

// Walks the first length bytes of path, one folder at a time. A link on the
// way is followed only where nobody but root or we could have made it.
UniqueFd walkFolders(const char* path, size_t length) {
    if (UniqueFd direct = openWithoutLinks(path, length)) return direct;
    UniqueFd fd(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    size_t i = 0;
    while (fd && i < length) {
        while (i < length && path[i] == '/') ++i;
        const size_t start = i;
        while (i < length && path[i] != '/') ++i;
        const size_t n = i - start;
        if (n == 0 || (n == 1 && path[start] == '.')) continue;
        char name[NAME_MAX + 1];
        if (n > NAME_MAX) {
            errno = ENAMETOOLONG;
            return UniqueFd();
        }
        memcpy(name, path + start, n);
        name[n] = '\0';
        fd = stepInto(fd.get(), name, path);
    }
    return fd;
}

void logFailure(const char* what, const char* path) {
    const int err = errno;
    if (err != ELOOP) logMessage("[SafeFile] Unable to %s %s: %s\n", what, path, strerror(err));
    errno = err;
}

std::atomic<unsigned> freshCounter{0};

}  // namespace

UniqueFd openFolderSafely(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return UniqueFd();
    }
    return walkFolders(path, strlen(path));
}

UniqueFd openFolderForReading(const char* path) {
    UniqueFd folder = openFolderSafely(path);
    // An O_PATH descriptor can only be walked from; reopen the folder itself.
    return folder ? UniqueFd(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) : UniqueFd();
}

UniqueFd openFolderAt(int dirFd, const char* name) {
    return UniqueFd(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd openParentSafely(const char* path, const char** leaf) {
    const char* slash = path != nullptr ? strrchr(path, '/') : nullptr;
    const char* name = slash != nullptr ? slash + 1 : path;
    if (name == nullptr || name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        errno = EINVAL;
        return UniqueFd();
    }
    *leaf = name;
    if (slash == nullptr) return UniqueFd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // "/name": the walk of an empty prefix opens "/" itself.
    return walkFolders(path, static_cast<size_t>(slash - path) == 0 ? 1 : static_cast<size_t>(slash - path));
}

UniqueFd createFileExclusive(const char* path, mode_t mode) {
    const char* leaf = nullptr;
    UniqueFd parent = openParentSafely(path, &leaf);
    if (!parent) return parent;
    UniqueFd fd(openat(parent.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) logFailure("create", path);
    return fd;
}

UniqueFd createFileReplacing(const char* path, mode_t mode) {
    const char* leaf = nullptr;
    UniqueFd parent = openParentSafely(path, &leaf);
    if (!parent) return parent;
    // Only an earlier file, or a link, is replaced; a device, a pipe or a
    // socket under the name is nothing a copy or an extraction may remove.
    struct stat st {};
    if (fstatat(parent.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            logFailure("replace", path);
            return UniqueFd();
        }
        if (unlinkat(parent.get(), leaf, 0) != 0 && errno != ENOENT) {
            logFailure("replace", path);
            return UniqueFd();
        }
    }
    UniqueFd fd(openat(parent.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) logFailure("create", path);
    return fd;
}

FILE* openFileReplacing(const char* path, mode_t mode) {
    return streamOver(createFileReplacing(path, mode), "wb").release();
}

bool freshSiblingName(char* out, const char* path) {
    const int n = snprintf(out, kPathMax, "%s.%ld-%u.part", path, static_cast<long>(getpid()),
                           freshCounter.fetch_add(1));
    return n > 0 && static_cast<size_t>(n) < kPathMax;
}

int renameOverSafely(const char* tempPath, const char* path) {
    return renameSafely(tempPath, path);
}

int writeFileReplacing(const char* path, const void* data, size_t length, mode_t mode) {
    char temp[kPathMax];
    if (!freshSiblingName(temp, path)) {
        errno = ENAMETOOLONG;
        logFailure("write", path);
        return -1;
    }
    UniqueFd fd = createFileExclusive(temp, 0600);
    if (!fd) return -1;
    const char* p = static_cast<const char*>(data);
    size_t left = length;
    bool ok = true;
    while (ok && left > 0) {
        const ssize_t put = write(fd.get(), p, left);
        if (put < 0 && errno == EINTR) continue;
        ok = put > 0;
        if (ok) {
            p += put;
            left -= static_cast<size_t>(put);
        }
    }
    ok = ok && fchmod(fd.get(), mode) == 0;
    const bool closed = closeChecked(fd);
    if (!ok || !closed || renameSafely(temp, path) != 0) {
        logFailure("write", path);
        removeFileSafely(temp);
        return -1;
    }
    return 0;
}

int makeFolderExclusive(const char* path, mode_t mode) {
    const char* leaf = nullptr;
    UniqueFd parent = openParentSafely(path, &leaf);
    if (!parent) return -1;
    return mkdirat(parent.get(), leaf, mode);
}

int chmodNoFollow(const char* path, mode_t mode) {
    const char* leaf = nullptr;
    UniqueFd parent = openParentSafely(path, &leaf);
    if (!parent) return -1;
    UniqueFd target(openat(parent.get(), leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!target) return -1;
    struct stat st {};
    if (fstat(target.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        logMessage("[SafeFile] Not changing the mode of symbolic link %s\n", path);
        errno = ELOOP;
        return -1;
    }
    // The descriptor names the very file that was checked; its /proc entry
    // leads to that file, never through a link swapped in since.
    char viaProc[64];
    snprintf(viaProc, sizeof viaProc, "/proc/self/fd/%d", target.get());
    if (chmod(viaProc, mode) == 0) return 0;
    if (errno != ENOENT) return -1;
    // No /proc: a regular file or folder can be opened and changed directly.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -1;
    UniqueFd opened(openat(parent.get(), leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return opened ? fchmod(opened.get(), mode) : -1;
}

int statNoFollow(const char* path, struct stat* st) {
    const char* leaf = nullptr;
    UniqueFd parent = openParentSafely(path, &leaf);
    if (!parent) return -1;
    return fstatat(parent.get(), leaf, st, AT_SYMLINK_NOFOLLOW);
}

UniqueFd openFileForReading(const char* path) {
    const char* leaf = nullptr;
    UniqueFd parent = openParentSafely(path, &leaf);
    if (!parent) return UniqueFd();
    // O_NONBLOCK: a FIFO planted under the name must not hang the open.
    UniqueFd fd(openat(parent.get(), leaf, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fd;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    // Reads of a regular file never block; the flag only guarded the open.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

FILE* openStreamForReading(const char* path) {
    return streamOver(openFileForReading(path), "rb").release();
}

int removeFileSafely(const char* path) {
    const char* leaf = nullptr;
    UniqueFd parent = openParentSafely(path, &leaf);
    if (!parent) return -1;
    return unlinkat(parent.get(), leaf, 0);
}

int renameSafely(const char* from, const char* to) {
    const char* fromLeaf = nullptr;
    const char* toLeaf = nullptr;
    UniqueFd fromParent = openParentSafely(from, &fromLeaf);
    if (!fromParent) return -1;
    UniqueFd toParent = openParentSafely(to, &toLeaf);
    if (!toParent) return -1;
    return renameat(fromParent.get(), fromLeaf, toParent.get(), toLeaf);
}

namespace {

// Empties the open folder (taken over), entry by entry.
bool emptyFolderAt(UniqueFd folder) {
    DirPtr dir = listFolder(std::move(folder));
    if (!dir) return false;
    bool ok = true;
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (unlinkat(dirfd(dir.get()), name, 0) == 0) continue;
        UniqueFd child = openFolderAt(dirfd(dir.get()), name);
        if (!child || !emptyFolderAt(std::move(child)) || unlinkat(dirfd(dir.get()), name, AT_REMOVEDIR) != 0) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace

FolderAndParent openFolderAndParent(const char* path) {
    FolderAndParent f;
    f.parent = openParentSafely(path, &f.leaf);
    if (f.parent) f.folder = openFolderAt(f.parent.get(), f.leaf);
    return f;
}

int removeTreeSafely(const char* path) {
    FolderAndParent f = openFolderAndParent(path);
    if (!f.parent) return -1;
    if (!f.folder) return errno == ENOENT ? 0 : -1;
    if (!emptyFolderAt(std::move(f.folder))) return -1;
    return unlinkat(f.parent.get(), f.leaf, AT_REMOVEDIR);
}
