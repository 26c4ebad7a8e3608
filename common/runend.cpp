/*
 * Keeps three process-wide lists that are filled while the run works and drained when it ends.
 * They hold the folders to remove if the run fails, the folders to open to 0777, and the folders
 * whose mode comes back. Each registering call ignores a path it already holds. finishRunFolders
 * opens the closed folders, then restores modes, and only then removes unfinished folders when the
 * code is not 0.
 */
#include "common/runend.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/handles.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/trust.h"

namespace {

// Only the main thread creates folders and ends runs.
std::vector<std::string>& runFolders() {
    static std::vector<std::string> folders;
    return folders;
}

void removeRunFolders() {
    for (const std::string& folder : runFolders()) {
        if (removeTreeSafely(folder.c_str()) == 0) {
            logMessage("[Extractor] Removed unfinished folder %s\n", folder.c_str());
        } else {
            logMessage("[Extractor] Could not remove unfinished folder %s\n", folder.c_str());
        }
    }
    // Cleared so that a later call finds nothing left to remove.
    runFolders().clear();
}

std::vector<std::string>& closedFolders() {
    static std::vector<std::string> folders;
    return folders;
}

struct ModeToRestore {
    std::string folder;
    unsigned mode;
};

std::vector<ModeToRestore>& modesToRestore() {
    static std::vector<ModeToRestore> folders;
    return folders;
}

}  // namespace

void restoreModeWhenRunEnds(const char* folder, unsigned mode) {
    for (const ModeToRestore& m : modesToRestore()) {
        if (m.folder == folder) return;
    }
    modesToRestore().push_back({folder, mode});
}

void openWhenRunEnds(const char* folder) {
    for (const std::string& f : closedFolders()) {
        if (f == folder) return;
    }
    closedFolders().emplace_back(folder);
}

bool openRunFoldersNow() {
    bool allOwn = true;
    for (const std::string& folder : closedFolders()) {
        UniqueFd own = openOwnClosedFolder(folder.c_str());
        if (!own) {
            logMessage("[Extractor] %s is not this run's own folder any more; left as it is\n", folder.c_str());
            allOwn = false;
            continue;
        }
        logMessage("[ChMod] Executing chmod 777 \"%s\"\n", folder.c_str());
        // fchmod goes through the descriptor just checked, so it changes exactly the folder found
        // to be this run's own.
        fchmod(own.get(), 0777);
    }
    closedFolders().clear();
    for (const ModeToRestore& m : modesToRestore()) {
        logMessage("[ChMod] Executing chmod %o \"%s\"\n", m.mode, m.folder.c_str());
        chmodNoFollow(m.folder.c_str(), static_cast<mode_t>(m.mode));
    }
    modesToRestore().clear();
    return allOwn;
}

void removeIfRunFails(const char* folder) {
    // A path already registered is not added twice, so keepAfterRun needs to erase at most one
    // entry.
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

void finishRunFolders(int code) {
    openRunFoldersNow();
    // Removal comes last, after every mode change, and only for a nonzero code; code 0 keeps the
    // folders.
    if (code != 0) removeRunFolders();
}
