#include "java/treecopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/handles.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/trust.h"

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

// As many links in a row as the kernel follows before it gives up (ELOOP).
constexpr int kMaxLinkHops = 40;
// Folders walked up from a link's target looking for the source folder;
// "/" ends the walk long before this.
constexpr int kMaxFoldersAbove = 4096;

bool readLinkAt(int folderFd, const char* name, std::string* text) {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t got = readlinkat(folderFd, name, buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0 || static_cast<size_t>(got) >= buffer.size()) {
        errno = got == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    buffer.resize(static_cast<size_t>(got));
    *text = std::move(buffer);
    return true;
}

// A link's text cut into the folder part (relative to the link's folder
// unless absolute) and the last name. A text ending in "/" names a folder
// only, as it does for the kernel.
struct LinkText {
    std::string folder;
    std::string leaf;
    bool folderOnly = false;
};

LinkText splitLinkText(std::string text) {
    LinkText out;
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
        out.folderOnly = true;
    }
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        out.folder = ".";
        out.leaf = text;
    } else {
        out.folder = slash == 0 ? "/" : text.substr(0, slash);
        out.leaf = text.substr(slash + 1);
    }
    if (out.leaf.empty()) out.leaf = ".";  // the text "/"
    return out;
}

// Where an entry's content is read from: a folder and a name in it. For an
// entry of the listed folder, that folder (borrowed) and the entry's name;
// for a link resolved when keeping links that leave, the folder it finally leads
// into (owned) and the name there, or for a folder target the folder itself
// and ".", so that what was judged is what is copied.
struct Source {
    int folderFd = -1;
    std::string name;
    UniqueFd owned;
};

// Resolves the link name in folderFd one link at a time until an entry that
// is not a link; *st gets that entry. The folders named inside a link's text
// are left to the kernel: only where the last entry lies counts. false, with
// errno, when the chain leads nowhere.
bool resolveLink(int folderFd, const char* name, Source* out, struct stat* st) {
    UniqueFd folder(openat(folderFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string leaf = name;
    bool folderOnly = false;
    for (int hops = 0; folder; ++hops) {
        if (fstatat(folder.get(), leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISLNK(st->st_mode)) break;
        if (hops == kMaxLinkHops) {
            errno = ELOOP;
            return false;
        }
        std::string text;
        if (!readLinkAt(folder.get(), leaf.c_str(), &text)) return false;
        LinkText next = splitLinkText(std::move(text));
        folder.reset(openat(folder.get(), next.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        leaf = std::move(next.leaf);
        folderOnly = folderOnly || next.folderOnly;
    }
    if (!folder) return false;
    if (S_ISDIR(st->st_mode)) {
        folder.reset(openat(folder.get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder || fstat(folder.get(), st) != 0) return false;
        leaf = ".";
    } else if (folderOnly) {
        errno = ENOTDIR;
        return false;
    }
    out->owned = std::move(folder);
    out->folderFd = out->owned.get();
    out->name = std::move(leaf);
    return true;
}

// One copy: the folders that must never be entered again (the source
// folder's own ancestors and the folders on the current way down), the
// source folder that links must stay inside when keeping links that leave, for the
// log the path being copied.
class TreeCopier {
public:
    explicit TreeCopier(LinksLeavingSource links) : links_(links) {}
    bool run(const char* src, const char* dst);

private:
    bool copyEntries(UniqueFd srcFd, int dstFd, const std::string& srcPath, int depth);
    bool copyEntry(int srcFd, int dstFd, const char* name, const std::string& srcPath, int depth);
    bool keepLinkLeaving(int dstFd, const char* name, const std::string& path);
    bool copyFolder(const Source& from, int dstFd, const char* name, const std::string& path, int depth);
    bool copyFile(const Source& from, int dstFd, const char* name, const std::string& path);
    bool isHeld(const FolderId& id) const;
    bool liesInSource(int folderFd) const;
    void noteAncestors(int folderFd);
    bool fail(const char* what, const std::string& path, int err);
    // When keeping links that leave no entry is opened through a link other than one
    // resolveLink judged: a link swapped in meanwhile fails the open.
    bool keepingLinks() const { return links_ == LinksLeavingSource::keepAsLinks; }
    int openFlags() const { return keepingLinks() ? O_NOFOLLOW : 0; }

    LinksLeavingSource links_;
    FolderId source_{};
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

// True when the source folder is the folder folderFd or one above it,
// walking ".." through descriptors up to "/".
bool TreeCopier::liesInSource(int folderFd) const {
    UniqueFd current(openat(folderFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!current || fstat(current.get(), &st) != 0) return false;
    for (int walked = 0; walked < kMaxFoldersAbove; ++walked) {
        if (idOf(st) == source_) return true;
        UniqueFd parent(openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat up {};
        if (!parent || fstat(parent.get(), &up) != 0 || idOf(up) == idOf(st)) return false;
        current = std::move(parent);
        st = up;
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
    source_ = idOf(st);
    noteAncestors(srcFd.get());
    chain_.push_back(source_);
    return copyEntries(std::move(srcFd), dstFd.get(), src, 0);
}

// Copies the entries of the source folder srcFd into the folder dstFd.
bool TreeCopier::copyEntries(UniqueFd srcFd, int dstFd, const std::string& srcPath, int depth) {
    DirPtr dir = listFolder(std::move(srcFd));
    if (!dir) return fail("list", srcPath, errno);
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
    // What the entry is: once links are followed, or when keeping links that leave
    // the entry itself, a link then being resolved below.
    struct stat st {};
    if (fstatat(srcFd, name, &st, keepingLinks() ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
        const int err = errno;
        struct stat link {};
        if (fstatat(srcFd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
            logMessage("[JRESearch] Not copying %s: the link leads nowhere (%s)\n", path.c_str(), strerror(err));
            return true;
        }
        return fail("read", path, err);
    }
    Source from{srcFd, name, {}};
    if (S_ISLNK(st.st_mode)) {
        if (!resolveLink(srcFd, name, &from, &st)) {
            logMessage("[JRESearch] Not copying %s: the link leads nowhere (%s)\n", path.c_str(), strerror(errno));
            return true;
        }
        if (!liesInSource(from.folderFd)) return keepLinkLeaving(dstFd, name, path);
    }
    if (S_ISDIR(st.st_mode)) return copyFolder(from, dstFd, name, path, depth);
    if (S_ISREG(st.st_mode)) return copyFile(from, dstFd, name, path);
    logMessage("[JRESearch] Not copying %s: neither a file nor a folder\n", path.c_str());
    return true;
}

// A link that leads out of the runtime folder is not read through. What it
// finally names is kept as a link in the copy when nobody else can change
// it (a runtime's configuration in /etc), else it is left out.
bool TreeCopier::keepLinkLeaving(int dstFd, const char* name, const std::string& path) {
    MallocPtr<char> target(realpath(path.c_str(), nullptr));
    if (!target || !walkTrusted(target.get()).trusted) {
        logMessage("[JRESearch] Not copying %s: the link leaves the runtime folder\n", path.c_str());
        return true;
    }
    if (symlinkat(target.get(), dstFd, name) != 0) return fail("create the link for", path, errno);
    logMessage("[JRESearch] Keeping %s as a link to %s: the link leaves the runtime folder\n", path.c_str(),
               target.get());
    return true;
}

bool TreeCopier::copyFolder(const Source& from, int dstFd, const char* name, const std::string& path, int depth) {
    if (depth + 1 > kTreeCopyMaxDepth) {
        logMessage("[JRESearch] Copy failed: %s lies more than %d folders deep\n", path.c_str(), kTreeCopyMaxDepth);
        return false;
    }
    UniqueFd source(openat(from.folderFd, from.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | openFlags()));
    if (!source) return fail("open", path, errno);
    // Decided on the folder opened, which is what would be walked.
    struct stat opened {};
    if (fstat(source.get(), &opened) != 0) return fail("read", path, errno);
    if (isHeld(idOf(opened))) {
        logMessage("[JRESearch] Not copying %s: it leads to a folder that holds it\n", path.c_str());
        return true;
    }
    if (mkdirat(dstFd, name, S_IRWXU) != 0) return fail("create folder for", path, errno);
    UniqueFd to(openat(dstFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to) return fail("open the copy of", path, errno);
    // fchmod: the umask must not narrow the copy; the owner keeps full
    // access so that the copy can be filled and later removed.
    if (fchmod(to.get(), (opened.st_mode & 0777) | S_IRWXU) != 0) return fail("set the mode of the copy of", path, errno);
    chain_.push_back(idOf(opened));
    const bool ok = copyEntries(std::move(source), to.get(), path, depth + 1);
    chain_.pop_back();
    return ok;
}

bool TreeCopier::copyFile(const Source& from, int dstFd, const char* name, const std::string& path) {
    // O_NONBLOCK: a pipe put in the file's place must not hang the copy; it
    // is refused below.
    UniqueFd in(openat(from.folderFd, from.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | openFlags()));
    if (!in) return fail("open", path, errno);
    struct stat opened {};
    if (fstat(in.get(), &opened) != 0) return fail("read", path, errno);
    if (!S_ISREG(opened.st_mode)) return fail("copy (no longer a file)", path, EINVAL);
    fcntl(in.get(), F_SETFL, fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
    // Only the owner can open the copy until it is complete; its own bits
    // go on last, with fchmod, which applies no umask.
    UniqueFd out(openat(dstFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!out) return fail("create the copy of", path, errno);
    while (true) {
        const ssize_t got = read(in.get(), buffer_, sizeof buffer_);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("read", path, errno);
        if (got == 0) break;
        if (!writeAll(out.get(), buffer_, static_cast<size_t>(got))) return fail("write the copy of", path, errno);
    }
    if (fchmod(out.get(), opened.st_mode & 0777) != 0) return fail("set the mode of the copy of", path, errno);
    if (!closeChecked(out)) return fail("write the copy of", path, errno);
    return true;
}

}  // namespace

bool copyTreeFollowingLinks(const char* src, const char* dst, LinksLeavingSource links) {
    auto copier = std::make_unique<TreeCopier>(links);
    return copier->run(src, dst);
}
