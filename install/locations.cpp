#include "install/locations.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/fileops.h"
#include "common/runend.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/trust.h"
#include "common/utils.h"
#include "format/streamutils.h"

namespace {

const char* homeFolder() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// Copies the field that starts after the (n-1)-th "-" and ends before the
// n-th "-" into out; false when the name has fewer than n dashes.
bool dashField(const char* folderName, int n, char* out, size_t capacity) {
    const int start = n == 1 ? -1 : indexOf(folderName, '-', n - 1);
    const int end = indexOf(folderName, '-', n);
    if ((n > 1 && start < 0) || end < 0) return false;
    const size_t len = static_cast<size_t>(end - start - 1);
    if (len + 1 > capacity) return false;
    memcpy(out, folderName + start + 1, len);
    out[len] = '\0';
    return true;
}

constexpr mode_t kUserSharedMode = 0700;

// The folder where one user's installs live, temporary ones included: only
// that user may enter it, so nothing below it can be changed by anyone else,
// whatever the modes inside. An existing folder of the user's that is looser
// is tightened; one that belongs to someone else is left as it is.
void makeUserSharedFolder(const char* dir) {
    UniqueFd existing = openFolderSafely(dir);
    if (!existing) {
        if (errno == ELOOP) return;
        if (makeFolderExclusive(dir, kUserSharedMode) != 0) {
            logMessage("[MakeDir] Unable to create folder %s: %s\n", dir, strerror(errno));
            return;
        }
    } else {
        struct stat st {};
        if (fstat(existing.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 07777) == kUserSharedMode) {
            return;
        }
    }
    logMessage("[ChMod] Executing chmod 700 \"%s\"\n", dir);
    // The umask must not take the owner's own rights away either.
    chmodNoFollow(dir, kUserSharedMode);
}

}  // namespace

char* locateSharedDirectory(const char* installType) {
    MallocPtr<char> dir(static_cast<char*>(calloc(kPathMax, 1)));
    if (!dir) return nullptr;
    if (strcmp(installType, "perm_all") == 0) {
        logMessage("Permanent install for all users\n");
        return setPath(dir.get(), "/opt") != nullptr ? dir.release() : nullptr;
    }
    if (strcmp(installType, "perm_user") == 0) {
        logMessage("Permanent install for current user\n");
    } else {
        logMessage("Temporary install\n");
    }
    const char* home = homeFolder();
    logMessage("HomeDir is %s\n", home);
    if (setPath(dir.get(), home, ".Ravelkit") == nullptr) return nullptr;
    makeUserSharedFolder(dir.get());
    return dir.release();
}

char* makeAppFolder(char* out, const char* masterFolder, const char* name, const char* version) {
    char leaf[kPathMax];
    if (snprintf(leaf, sizeof leaf, "Ravelkit-%s-%s-complete", name, version) >=
        static_cast<int>(sizeof leaf)) {
        leaf[0] = '\0';
        if (pathcat(leaf, name) == nullptr) return nullptr;  // refuses, with the path-too-long error
    }
    return setPath(out, masterFolder, leaf);
}

char* makeAppTempFolder(char* out, const char* masterFolder, const char* /*name*/,
                        const char* /*version*/) {
    char leaf[128];
    snprintf(leaf, sizeof leaf, "RavelkitTemp-%ld-%ld-app", static_cast<long>(time(nullptr)),
             countDirEntries(masterFolder));
    return setPath(out, masterFolder, leaf);
}

namespace {

// Tries names until one is free; bounded so a folder full of leftovers
// cannot keep the run busy forever.
constexpr int kTempNameTries = 1000;

// Rewrites the count part of ".../RavelkitTemp-<s>-<count>-app" to count + 1.
bool nextTempName(char* path) {
    char* leaf = strrchr(path, '/');
    if (leaf == nullptr) return false;
    long seconds = 0;
    long count = 0;
    if (sscanf(leaf + 1, "RavelkitTemp-%ld-%ld-app", &seconds, &count) != 2) return false;
    return snprintf(leaf + 1, kPathMax - static_cast<size_t>(leaf + 1 - path), "RavelkitTemp-%ld-%ld-app",
                    seconds, count + 1) < static_cast<int>(kPathMax - static_cast<size_t>(leaf + 1 - path));
}

}  // namespace

namespace {

// The master folder holding a temp folder path (kPathMax bytes).
void masterOf(const char* path, char* master) {
    snprintf(master, kPathMax, "%s", path);
    char* slash = strrchr(master, '/');
    if (slash == master) {
        slash[1] = '\0';
    } else if (slash != nullptr) {
        *slash = '\0';
    } else {
        snprintf(master, kPathMax, ".");
    }
}

}  // namespace

bool masterFolderIsShared(const char* masterFolder) { return othersCanChange(masterFolder); }

Status holdSharedMasterFolder(const char* masterFolder) {
    if (!runningAsRoot() || !masterFolderIsShared(masterFolder)) return {};
    UniqueFd opened = openFolderForReading(masterFolder);
    struct stat st {};
    if (!opened || fstat(opened.get(), &st) != 0) return {};
    if (st.st_uid != geteuid()) {
        logError("[Extractor] Refusing to install as root into %s: it belongs to another user\n", masterFolder);
        return Failure{1};
    }
    const mode_t permissions = st.st_mode & 0777;
    restoreModeWhenRunEnds(masterFolder, permissions == 0777 ? 0777 : st.st_mode & 07777);
    if ((st.st_mode & S_ISVTX) != 0) return {};
    logMessage("[Extractor] Keeping other users from renaming this run's folders in %s until it is done\n",
               masterFolder);
    fchmod(opened.get(), (st.st_mode & 07777) | S_ISVTX);
    return {};
}

namespace {

// Leftover temp folders this run removed. A tool that a killed run started
// (the LZMA tool runs in a process group of its own) may outlive it and
// still create files under its folder's name, so the name is not used again
// by this run.
std::vector<std::string>& removedLeftovers() {
    static std::vector<std::string> paths;
    return paths;
}

bool wasRemovedLeftover(const char* path) {
    const std::vector<std::string>& removed = removedLeftovers();
    return std::find(removed.begin(), removed.end(), path) != removed.end();
}

// Makes the folder unless its name was a removed leftover's (EEXIST then,
// as for a name that is taken).
int makeUnlessRemovedLeftover(const char* path, mode_t mode) {
    if (wasRemovedLeftover(path)) {
        errno = EEXIST;
        return -1;
    }
    return makeFolderExclusive(path, mode);
}

}  // namespace

int createRunTempFolder(char* path) {
    char master[kPathMax];
    masterOf(path, master);
    // In a master folder that others can change, nobody else may reach into
    // what this run extracts and runs until it is done; elsewhere the folder
    // is shielded by the master folder and gets its mode at once.
    const bool closed = masterFolderIsShared(master);
    const mode_t mode = closed ? kClosedFolderMode : 0777;
    for (int i = 0; i < kTempNameTries; ++i) {
        if (makeUnlessRemovedLeftover(path, mode) == 0) {
            chmodNoFollow(path, mode);  // the umask must not narrow it
            removeIfRunFails(path);
            return 0;
        }
        if (errno != EEXIST) return -1;
        if (madeByThisRun(path)) return 0;
        const int saved = errno;
        char taken[kPathMax];
        snprintf(taken, sizeof taken, "%s", path);
        if (!nextTempName(path)) {
            errno = saved;
            return -1;
        }
        logMessage(wasRemovedLeftover(taken) ? "[Extractor] Temp folder %s was left by a killed run, using %s\n"
                                             : "[Extractor] Temp folder %s already exists, using %s\n",
                   taken, path);
    }
    errno = EEXIST;
    return -1;
}

Result<bool> makeRunTempFolder(char* out, const char* masterFolder) {
    if (makeAppTempFolder(out, masterFolder, nullptr, nullptr) == nullptr) return Failure{1};
    return createRunTempFolder(out) == 0;
}

namespace {

// Advances over one or more decimal digits; nullptr when there is none.
const char* skipDigits(const char* p) {
    if (*p < '0' || *p > '9') return nullptr;
    while (*p >= '0' && *p <= '9') ++p;
    return p;
}

}  // namespace

bool isTempFolderName(const char* name) {
    static const char kPrefix[] = "RavelkitTemp-";
    if (strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
    const char* p = skipDigits(name + sizeof kPrefix - 1);
    if (p == nullptr || *p != '-') return false;
    p = skipDigits(p + 1);
    return p != nullptr && strcmp(p, "-app") == 0;
}

Status removeLeftoverTempFolders(const char* masterFolder) {
    DirPtr dir = listFolder(openFolderForReading(masterFolder));
    if (!dir) return {};
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(dir.get())) {
        if (!isTempFolderName(entry->d_name)) continue;
        struct stat st {};
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        leftovers.emplace_back(entry->d_name);
    }
    for (const std::string& name : leftovers) {
        char path[kPathMax];
        if (setPath(path, masterFolder, name.c_str()) == nullptr) return Failure{1};
        removedLeftovers().emplace_back(path);
        if (removeTreeSafely(path) == 0) {
            logMessage("[Extractor] Removed leftover temp folder %s\n", path);
        } else {
            logMessage("[Extractor] Unable to remove leftover temp folder %s: %s\n", path, strerror(errno));
        }
    }
    return {};
}

int checkAppFolderName(const char* folderName, const char* name) {
    char part[kPathMax];
    if (!dashField(folderName, 2, part, sizeof part)) return 1;
    return strcmp(part, name) == 0 ? 0 : 1;
}

int32_t versionNumber(const char* text) { return atol32(text); }

int32_t pickVersionFromAppFolderName(const char* folderName) {
    char part[kPathMax];
    if (!dashField(folderName, 3, part, sizeof part)) return -1;
    return versionNumber(part);
}

namespace {

char* latestFromMaster(const char* masterFolder, const char* name, bool logged) {
    DirPtr dir(opendir(masterFolder));
    if (!dir) return nullptr;
    int32_t best = -1;
    char* kept = nullptr;
    while (const dirent* entry = readdir(dir.get())) {
        const char* entryName = entry->d_name;
        if (strlen(entryName) <= 2) continue;
        if (checkAppFolderName(entryName, name) != 0) continue;
        const int32_t version = pickVersionFromAppFolderName(entryName);
        if (logged) {
            logMessage("[PickFolder] Folder %s matches %s with version %ld\n", entryName, name,
                       static_cast<long>(version));
        }
        if (version > best) {
            free(kept);
            kept = allocCopy(entryName);
            best = version;
            if (logged) logMessage("[PickFolder] Set latest to %ld %s\n", static_cast<long>(best), kept);
        }
    }
    if (best == -1) {
        free(kept);
        return nullptr;
    }
    return kept;
}

}  // namespace

std::string masterFolderSnapshot(const char* masterFolder) {
    DirPtr dir(opendir(masterFolder));
    if (!dir) return "";
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        if (!isTempFolderName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    std::string snapshot;
    for (const std::string& name : names) snapshot += name + "\n";
    return snapshot;
}

char* pickAndAllocLatestFromMaster(const char* masterFolder, const char* name) {
    return latestFromMaster(masterFolder, name, true);
}

char* allocLatestQuietly(const char* masterFolder, const char* name) {
    return latestFromMaster(masterFolder, name, false);
}

namespace {

Failure refuseForeignFolder(const char* path, bool remove) {
    logError("[Extractor] Refusing %s: it is not this run's own folder any more\n", path);
    if (remove && removeTreeSafely(path) == 0) logMessage("[Extractor] Removed %s\n", path);
    return Failure{1};
}

}  // namespace

Result<bool> installTempFolder(const char* tempFolder, const char* versionFolder) {
    char master[kPathMax];
    masterOf(tempFolder, master);
    const bool guarded = masterFolderIsShared(master);
    if (guarded && !openOwnClosedFolder(tempFolder)) return refuseForeignFolder(tempFolder, false);
    doRename(tempFolder, versionFolder);
    struct stat st {};
    if (statNoFollow(tempFolder, &st) == 0) return false;
    keepAfterRun(tempFolder);
    if (guarded) {
        if (!openOwnClosedFolder(versionFolder)) return refuseForeignFolder(versionFolder, true);
        openWhenRunEnds(versionFolder);
    }
    return true;
}

const char* folderToUse(bool renamed, const char* tempFolder, const char* versionFolder) {
    if (renamed || !runningAsRoot() || !othersCanChange(versionFolder)) return versionFolder;
    return tempFolder;
}

void openVersionFolder(const char* versionFolder) {
    if (openOwnClosedFolder(versionFolder)) {
        openWhenRunEnds(versionFolder);
    } else {
        chmod777(versionFolder);
    }
}

namespace {

// A runtime name becomes a folder name in the master folder and part of the
// update server's file names: it must stay one plain name.
bool isPlainRuntimeName(const char* name) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p) {
        if (*p == '/' || *p < 0x20 || *p == 0x7f) return false;
    }
    return true;
}

}  // namespace

Status applyJreNameOverride(const char* masterFolder, char* runtimeName, int capacity) {
    char path[kPathMax];
    if (setPath(path, masterFolder, "QVApps", "JreNameOverride") == nullptr) return Failure{1};
    // Anybody may write into the folders of an all-users install: no link
    // is followed to the file, and only a regular file is read (a FIFO
    // would hold the run), and only as much as the name may hold.
    FilePtr file(openQvAppsFile(path));
    if (!file) {
        logMessage("[JREOverride] No JRE name override, will continue to use %s\n", runtimeName);
        return {};
    }
    logMessage("[JREOverride] Processing JRE Override file (JreNameOverride)\n");
    MallocPtr<char> text(readString(file.get(), "JRE Name Override", 500));
    file.reset();
    if (text && strcmp(text.get(), "-") == 0) {
        logMessage("[JREOverride] Ignoring JRE name -, keeping %s\n", runtimeName);
        return {};
    }
    if (text && !isPlainRuntimeName(text.get())) {
        logMessage("[JREOverride] Ignoring JRE name override: not a plain name, keeping %s\n", runtimeName);
        return {};
    }
    // The override holds at most 499 bytes, so it always fits the run's
    // 5000-byte runtime name buffer.
    snprintf(runtimeName, static_cast<size_t>(capacity), "%s", text ? text.get() : "");
    logMessage("[JREOverride] JRE name overriden to %s\n", runtimeName);
    return {};
}

FILE* openQvAppsFile(const char* path) {
    FILE* stream = openStreamForReading(path);
    if (stream == nullptr) {
        const int err = errno;
        if (err != ENOENT) logMessage("[Extractor] Not reading %s: %s\n", path, strerror(err));
        errno = err;
    }
    return stream;
}
