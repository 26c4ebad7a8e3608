#include "common/handles.h"

long countDirEntries(const char* path) {
    DirPtr dir(opendir(path));
    if (!dir) return 0;
    long count = 0;
    while (readdir(dir.get()) != nullptr) ++count;
    return count;
}
