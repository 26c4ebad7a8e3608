#include "common/handles.h"

#include <unistd.h>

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
