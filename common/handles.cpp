#include "common/handles.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

long countDirEntries(const char* path) {
    DirPtr dir(opendir(path));
    if (!dir) return 0;
    long count = 0;
    while (readdir(dir.get()) != nullptr) ++count;
    return count;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

DirPtr listFolder(UniqueFd fd) {
    if (!fd) return DirPtr();
    DirPtr dir(fdopendir(fd.get()));
    if (dir) fd.release();
    return dir;
}

PathRemover::~PathRemover() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
