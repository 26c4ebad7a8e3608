#include "common/flush.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/handles.h"
#include "common/safefile.h"

namespace {

// Bounds the walk of a tree that is deeper than any install ever is.
constexpr int kMaxDepth = 256;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

void noteFailure(int& firstError) {
    if (firstError == 0) firstError = errno;
}

// Flushes what the folder holds, then the folder. folderFd is consumed.
void flushFolder(int folderFd, int depth, int& firstError) {
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(folderFd));
    if (!dir) {
        noteFailure(firstError);
        close(folderFd);
        return;
    }
    const int fd = dirfd(dir.get());
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            noteFailure(firstError);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth) {
                if (firstError == 0) firstError = ELOOP;
                continue;
            }
            const int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                noteFailure(firstError);
                continue;
            }
            flushFolder(child, depth + 1, firstError);
        } else if (S_ISREG(st.st_mode)) {
            // A file may be flushed through a read-only descriptor.
            UniqueFd file(openat(fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!file || fsync(file.get()) != 0) noteFailure(firstError);
        }
    }
    if (fsync(fd) != 0) noteFailure(firstError);
}

}  // namespace

int flushTree(const char* path) {
    const char* leaf = nullptr;
    UniqueFd parent = openParentSafely(path, &leaf);
    if (!parent) return -1;
    const int top = openat(parent.get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) return -1;
    int firstError = 0;
    flushFolder(top, 0, firstError);
    if (firstError == 0) return 0;
    errno = firstError;
    return -1;
}

int flushParentFolder(const char* path) {
    const char* leaf = nullptr;
    UniqueFd parent = openParentSafely(path, &leaf);
    if (!parent) return -1;
    // An O_PATH descriptor cannot be flushed: reopen the folder itself.
    UniqueFd folder(openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return -1;
    return fsync(folder.get());
}
