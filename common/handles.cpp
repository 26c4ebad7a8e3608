#include "common/handles.h"

#include <filesystem>
#include <system_error>

long countDirEntries(const char* path) {
    DirPtr dir(opendir(path));
    if (!dir) return 0;
    long count = 0;
    while (readdir(dir.get()) != nullptr) ++count;
    return count;
}

PathRemover::~PathRemover() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
