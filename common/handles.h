// Small RAII owners for C handles.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* d) const {
        if (d != nullptr) closedir(d);
    }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Number of entries reading a folder returns, "." and ".." included; 0 if it
// cannot be read.
long countDirEntries(const char* path);

// An owned file descriptor; -1 means none.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A listing of the folder open as fd (fdopendir), which takes the
// descriptor over, also when it fails (then it is closed and the listing
// empty).
DirPtr listFolder(UniqueFd fd);

// A file or folder that exists only if the step that makes it completes:
// removed (a folder with everything in it, links not followed) when the
// owner goes away, unless keep() was called.
class PathRemover {
public:
    explicit PathRemover(std::string path) : path_(std::move(path)) {}
    ~PathRemover();
    PathRemover(const PathRemover&) = delete;
    PathRemover& operator=(const PathRemover&) = delete;
    void keep() { path_.clear(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
