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
