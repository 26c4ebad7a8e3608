/*
 * Keeps a list of folders that the current run made. When the run ends with a nonzero code, those
 * folders are removed, except any that keepAfterRun took off the list. A folder is added only if
 * it is not already listed, so each appears once.
 */
#include "common/endrun.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/safefile.h"

namespace {

// Only the main thread creates folders and ends runs.
std::vector<std::string>& runFolders() {
    static std::vector<std::string> folders;
    return folders;
}

void removeRunFolders() {
    for (const std::string& folder : runFolders()) {
        // A failed removal is only logged; the loop goes on with the remaining folders.
        if (removeTreeSafely(folder.c_str()) == 0) {
            logMessage("[Extractor] Removed unfinished folder %s\n", folder.c_str());
        } else {
            logMessage("[Extractor] Could not remove unfinished folder %s\n", folder.c_str());
        }
    }
    // The list is emptied so that a later endRun does not try the same folders again.
    runFolders().clear();
}

}  // namespace

void removeIfRunFails(const char* folder) {
    if (!madeByThisRun(folder)) runFolders().emplace_back(folder);
}

void keepAfterRun(const char* folder) {
    std::vector<std::string>& folders = runFolders();
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        if (*it == folder) {
            folders.erase(it);
            return;
        }
    }
}

bool madeByThisRun(const char* folder) {
    for (const std::string& f : runFolders()) {
        if (f == folder) return true;
    }
    return false;
}

[[noreturn]] void endRun(int code) {
    if (code != 0) removeRunFolders();
    fflush(stdout);
    fflush(stderr);
#ifdef RAVEL_FUZZ_BUILD
    // The fuzz build throws instead of exiting, so a caller can catch RunEnded and the process
    // keeps running.
    throw RunEnded{code};
#else
    exit(code);
#endif
}
