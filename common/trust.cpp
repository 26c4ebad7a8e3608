#include "common/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/safefile.h"

namespace {

// Nesting below a checked folder deeper than this counts as changeable: no
// runtime comes near it, and the scan must end.
constexpr int kTreeScanMaxDepth = 128;

bool ownedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

bool writableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Only its owner can reach into a folder without a search or write bit for
// group or others.
bool onlyOwnerReaches(const struct stat& st) {
    return S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IXGRP | S_IWOTH | S_IXOTH)) == 0;
}

bool closedFolder(const struct stat& st) { return ownedByUs(st) && onlyOwnerReaches(st); }

// Whether someone else could put another object under an entry's name in
// the folder described by parent: the folder is theirs, or they may write it
// and it is not a sticky folder keeping our own entries ours.
bool replaceableIn(const struct stat& parent, const struct stat& entry) {
    if (!ownedByUs(parent)) return true;
    if (!writableByOthers(parent)) return false;
    return (parent.st_mode & S_ISVTX) == 0 || !ownedByUs(entry);
}

// One folder the walk stands in, with what was found on the way to it.
struct Frame {
    UniqueFd fd;
    struct stat st {};
    std::string path;  // textual, for building link targets
};

std::vector<std::string> componentsOf(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        const size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        if (i > start) parts.emplace_back(path.substr(start, i - start));
    }
    return parts;
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The walk itself. Links are not stepped through: the path is rewritten with
// the link's target and walked again from its start, so every folder on the
// frame stack is a real folder and ".." is simply the frame below.
class Walker {
public:
    TrustedPath run(const char* path);

private:
    bool start();
    // Steps into parts[i]; false when the walk must stop (error set) or
    // restart (restart_ set).
    bool step(const std::vector<std::string>& parts, size_t i);
    void judge(const struct stat& st, const struct stat& parent, bool last);

    std::vector<Frame> frames_;
    std::string restart_;
    bool stable_ = true;
    bool safe_ = true;
    bool shielded_ = false;
    int links_ = 0;
    int error_ = 0;
    UniqueFd target_;
};

bool Walker::start() {
    frames_.clear();
    safe_ = true;
    shielded_ = false;
    Frame first;
    first.path = "/";
    first.fd.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!first.fd || fstat(first.fd.get(), &first.st) != 0) {
        error_ = errno;
        return false;
    }
    if (!ownedByUs(first.st)) safe_ = false;
    if (closedFolder(first.st)) shielded_ = true;
    frames_.push_back(std::move(first));
    return true;
}

// Judges one object met on the way, in its folder parent. Below a shield
// nothing can change any more.
void Walker::judge(const struct stat& st, const struct stat& parent, bool last) {
    if (shielded_) return;
    if (replaceableIn(parent, st)) stable_ = false;
    if (!ownedByUs(st)) safe_ = false;
    if (last && writableByOthers(st)) safe_ = false;
    if (closedFolder(st)) shielded_ = true;
}

bool Walker::step(const std::vector<std::string>& parts, size_t i) {
    const std::string& name = parts[i];
    const bool last = i + 1 == parts.size();
    Frame& here = frames_.back();
    if (name == ".") {
        if (last) target_.reset(fcntl(here.fd.get(), F_DUPFD_CLOEXEC, 0));
        return true;
    }
    if (name == "..") {
        if (frames_.size() > 1) frames_.pop_back();
        if (last) target_.reset(fcntl(frames_.back().fd.get(), F_DUPFD_CLOEXEC, 0));
        return true;
    }
    if (name.size() > NAME_MAX) {
        error_ = ENAMETOOLONG;
        return false;
    }
    UniqueFd next(openat(here.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!next || fstat(next.get(), &st) != 0) {
        error_ = errno;
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        if (++links_ > kTrustMaxLinks) {
            error_ = ELOOP;
            return false;
        }
        if (!shielded_ && replaceableIn(here.st, st)) stable_ = false;
        char target[PATH_MAX];
        const ssize_t n = readlinkat(here.fd.get(), name.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            error_ = n == 0 ? ENOENT : errno;
            return false;
        }
        target[n] = '\0';
        std::string path = target[0] == '/' ? std::string(target) : joined(here.path, target);
        for (size_t rest = i + 1; rest < parts.size(); ++rest) path = joined(path, parts[rest]);
        restart_ = path;
        return false;
    }
    judge(st, here.st, last);
    if (last) {
        target_ = std::move(next);
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        error_ = ENOTDIR;
        return false;
    }
    Frame frame;
    frame.fd = std::move(next);
    frame.st = st;
    frame.path = joined(here.path, name);
    frames_.push_back(std::move(frame));
    return true;
}

TrustedPath Walker::run(const char* path) {
    TrustedPath result;
    if (path == nullptr || path[0] == '\0') {
        result.error = ENOENT;
        return result;
    }
    // A relative path is walked from "/" too: the folders above the working
    // directory count as much as any other.
    std::string todo = path;
    if (todo[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            result.error = errno;
            return result;
        }
        todo = joined(cwd, todo);
    }
    for (;;) {
        restart_.clear();
        if (!start()) break;
        const std::vector<std::string> parts = componentsOf(todo);
        if (parts.empty()) target_.reset(fcntl(frames_.back().fd.get(), F_DUPFD_CLOEXEC, 0));
        bool walked = true;
        for (size_t i = 0; i < parts.size() && walked; ++i) walked = step(parts, i);
        if (walked) break;
        if (restart_.empty()) break;
        todo = restart_;
    }
    if (!target_) {
        result.error = error_ != 0 ? error_ : ENOENT;
        return result;
    }
    result.fd = std::move(target_);
    result.stable = stable_;
    result.shielded = shielded_;
    result.trusted = shielded_ || (stable_ && safe_);
    return result;
}

}  // namespace

TrustedPath walkTrusted(const char* path) { return Walker().run(path); }

bool othersCanChange(const char* path) { return !walkTrusted(path).trusted; }

bool runningAsRoot() { return geteuid() == 0; }

bool isOwnClosedFolder(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_uid == geteuid() && onlyOwnerReaches(st);
}

UniqueFd openOwnClosedFolder(const char* path) {
    UniqueFd opened = openFolderForReading(path);
    if (!opened) return opened;
    if (!isOwnClosedFolder(opened.get())) {
        errno = EPERM;
        return UniqueFd();
    }
    return opened;
}

namespace {

// Scans the entries below the open folder (taken over); true when another
// user could change one of them.
bool treeHasChangeable(UniqueFd folder, int depth) {
    DirPtr dir = listFolder(std::move(folder));
    if (!dir) return true;
    if (depth > kTreeScanMaxDepth) return true;
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (fstatat(dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        // A link is part of the tree only through what it leads to inside
        // it, which the scan meets under its own name; one that leaves the
        // tree is not copied.
        if (S_ISLNK(st.st_mode)) continue;
        if (!ownedByUs(st) || writableByOthers(st)) return true;
        if (!S_ISDIR(st.st_mode) || closedFolder(st)) continue;
        UniqueFd child = openFolderAt(dirfd(dir.get()), name);
        if (!child || treeHasChangeable(std::move(child), depth + 1)) return true;
    }
    return false;
}

}  // namespace

bool othersCanChangeTree(const char* folder) {
    TrustedPath walked = walkTrusted(folder);
    if (!walked.trusted) return true;
    if (walked.shielded) return false;
    UniqueFd opened(openat(walked.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return true;
    return treeHasChangeable(std::move(opened), 0);
}
