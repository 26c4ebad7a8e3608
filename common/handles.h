// Small RAII owners for C handles.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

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
