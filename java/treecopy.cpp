#include "java/treecopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/handles.h"
#include "common/log.h"
#include "common/safefile.h"

namespace {

struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

FolderId idOf(const struct stat& st) { return FolderId{st.st_dev, st.st_ino}; }

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t put = write(fd, data, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        data += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

// One copy: the folders that must never be entered again (the source
// folder's own ancestors and the folders on the current way down), for the
// log the path being copied.
class TreeCopier {
public:
    bool run(const char* src, const char* dst);

private:
    bool copyEntries(int srcFd, int dstFd, const std::string& srcPath, int depth);
    bool copyEntry(int srcFd, int dstFd, const char* name, const std::string& srcPath, int depth);
    bool copyFolder(int srcFd, int dstFd, const char* name, const std::string& path, int depth);
    bool copyFile(int srcFd, int dstFd, const char* name, const std::string& path);
    bool isHeld(const FolderId& id) const;
    void noteAncestors(int folderFd);
    bool fail(const char* what, const std::string& path, int err);

    std::vector<FolderId> above_;
    std::vector<FolderId> chain_;
    char buffer_[65536];
};

bool TreeCopier::fail(const char* what, const std::string& path, int err) {
    logMessage("[JRESearch] Copy failed: unable to %s %s: %s\n", what, path.c_str(), strerror(err));
    return false;
}

bool TreeCopier::isHeld(const FolderId& id) const {
    for (const FolderId& f : above_) {
        if (f == id) return true;
    }
    for (const FolderId& f : chain_) {
        if (f == id) return true;
    }
    return false;
}

// Every folder above the source folder, up to "/": a link to one of them
// would copy the source folder into its own copy.
void TreeCopier::noteAncestors(int folderFd) {
    UniqueFd current(openat(folderFd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    while (current) {
        struct stat st {};
        if (fstat(current.get(), &st) != 0 || isHeld(idOf(st))) return;
        above_.push_back(idOf(st));
        current.reset(openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
}

bool TreeCopier::run(const char* src, const char* dst) {
    UniqueFd srcFd(open(src, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!srcFd) return fail("open source folder", src, errno);
    UniqueFd dstFd = openFolderSafely(dst);
    if (!dstFd) return fail("open destination folder", dst, errno);
    struct stat st {};
    if (fstat(srcFd.get(), &st) != 0) return fail("read source folder", src, errno);
    noteAncestors(srcFd.get());
    chain_.push_back(idOf(st));
    return copyEntries(srcFd.release(), dstFd.get(), src, 0);
}

// Copies the entries of the source folder srcFd (owned: closed here) into
// the folder dstFd.
bool TreeCopier::copyEntries(int srcFd, int dstFd, const std::string& srcPath, int depth) {
    DirPtr dir(fdopendir(srcFd));
    if (!dir) {
        const int err = errno;
        close(srcFd);
        return fail("list", srcPath, err);
    }
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
            !copyEntry(dirfd(dir.get()), dstFd, entry->d_name, srcPath, depth)) {
            return false;
        }
        errno = 0;
    }
    if (errno != 0) return fail("list", srcPath, errno);
    return true;
}

bool TreeCopier::copyEntry(int srcFd, int dstFd, const char* name, const std::string& srcPath, int depth) {
    const std::string path = srcPath + (srcPath.empty() || srcPath.back() != '/' ? "/" : "") + name;
    // What the entry is once links are followed.
    struct stat st {};
    if (fstatat(srcFd, name, &st, 0) != 0) {
        const int err = errno;
        struct stat link {};
        if (fstatat(srcFd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
            logMessage("[JRESearch] Not copying %s: the link leads nowhere (%s)\n", path.c_str(), strerror(err));
            return true;
        }
        return fail("read", path, err);
    }
    if (S_ISDIR(st.st_mode)) return copyFolder(srcFd, dstFd, name, path, depth);
    if (S_ISREG(st.st_mode)) return copyFile(srcFd, dstFd, name, path);
    logMessage("[JRESearch] Not copying %s: neither a file nor a folder\n", path.c_str());
    return true;
}

bool TreeCopier::copyFolder(int srcFd, int dstFd, const char* name, const std::string& path, int depth) {
    if (depth + 1 > kTreeCopyMaxDepth) {
        logMessage("[JRESearch] Copy failed: %s lies more than %d folders deep\n", path.c_str(), kTreeCopyMaxDepth);
        return false;
    }
    UniqueFd from(openat(srcFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from) return fail("open", path, errno);
    // Decided on the folder opened, which is what would be walked.
    struct stat opened {};
    if (fstat(from.get(), &opened) != 0) return fail("read", path, errno);
    if (isHeld(idOf(opened))) {
        logMessage("[JRESearch] Not copying %s: it leads to a folder that holds it\n", path.c_str());
        return true;
    }
    if (mkdirat(dstFd, name, (opened.st_mode & 0777) | S_IRWXU) != 0) return fail("create folder for", path, errno);
    UniqueFd to(openat(dstFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to) return fail("open the copy of", path, errno);
    chain_.push_back(idOf(opened));
    const bool ok = copyEntries(from.release(), to.get(), path, depth + 1);
    chain_.pop_back();
    return ok;
}

bool TreeCopier::copyFile(int srcFd, int dstFd, const char* name, const std::string& path) {
    // O_NONBLOCK: a pipe put in the file's place must not hang the copy; it
    // is refused below.
    UniqueFd in(openat(srcFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) return fail("open", path, errno);
    struct stat opened {};
    if (fstat(in.get(), &opened) != 0) return fail("read", path, errno);
    if (!S_ISREG(opened.st_mode)) return fail("copy (no longer a file)", path, EINVAL);
    fcntl(in.get(), F_SETFL, fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
    UniqueFd out(openat(dstFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opened.st_mode & 0777));
    if (!out) return fail("create the copy of", path, errno);
    while (true) {
        const ssize_t got = read(in.get(), buffer_, sizeof buffer_);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("read", path, errno);
        if (got == 0) break;
        if (!writeAll(out.get(), buffer_, static_cast<size_t>(got))) return fail("write the copy of", path, errno);
    }
    if (close(out.release()) != 0) return fail("write the copy of", path, errno);
    return true;
}

}  // namespace

bool copyTreeFollowingLinks(const char* src, const char* dst) {
    auto copier = std::make_unique<TreeCopier>();
    return copier->run(src, dst);
}
