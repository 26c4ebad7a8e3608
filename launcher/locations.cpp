/*
 * Works out where the launcher installs and runs: a shared directory, versioned app folders,
 * per-run temp folders and a runtime name override. Temp folders are created exclusively, and a
 * taken name is retried with a larger count. Leftover temp folders are found by exact name form
 * and removed without following links. The newest install is picked by reading the dash-separated
 * name and version fields of the master folder's entries.
 */
#include "launcher/locations.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "archive/fileops.h"
#include "common/endrun.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/utils.h"
#include "launcher/streamutils.h"

namespace {

// Empty text when the real user has no password entry or no home field, so callers never get
// nullptr.
const char* homeFolder() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// Copies the field that starts after the (n-1)-th "-" and ends before the
// n-th "-" into out; false when the name has fewer than n dashes.
bool dashField(const char* folderName, int n, char* out, size_t capacity) {
    // Example for "Ravelkit-app-42-complete": n = 2 gives start 8 and end 12, so "app"; n = 3
    // gives start 12 and end 15, so "42".
    const int start = n == 1 ? -1 : indexOf(folderName, '-', n - 1);
    const int end = indexOf(folderName, '-', n);
    if ((n > 1 && start < 0) || end < 0) return false;
    const size_t len = static_cast<size_t>(end - start - 1);
    // A field that does not fit is refused rather than cut short.
    if (len + 1 > capacity) return false;
    memcpy(out, folderName + start + 1, len);
    out[len] = '\0';
    return true;
}

}  // namespace

char* locateSharedDirectory(const char* installType) {
    // Zeroed and kPathMax long, so setPath writes into a full buffer; the caller frees it.
    char* dir = static_cast<char*>(calloc(kPathMax, 1));
    if (dir == nullptr) return nullptr;
    // "/opt" is returned without being created.
    if (strcmp(installType, "perm_all") == 0) {
        logMessage("Permanent install for all users\n");
        setPath(dir, "/opt");
        return dir;
    }
    // "perm_user" and every other type end up in the same home folder; only the log line differs.
    if (strcmp(installType, "perm_user") == 0) {
        logMessage("Permanent install for current user\n");
    } else {
        logMessage("Temporary install\n");
    }
    const char* home = homeFolder();
    logMessage("HomeDir is %s\n", home);
    setPath(dir, home, ".Ravelkit");
    makeDir(dir);
    return dir;
}

char* makeAppFolder(char* out, const char* masterFolder, const char* name, const char* version) {
    char leaf[kPathMax];
    if (snprintf(leaf, sizeof leaf, "Ravelkit-%s-%s-complete", name, version) >=
        static_cast<int>(sizeof leaf)) {
        leaf[0] = '\0';
        pathcat(leaf, name);  // refuses, with the path-too-long error
    }
    return setPath(out, masterFolder, leaf);
}

char* makeAppTempFolder(char* out, const char* masterFolder, const char* /*name*/,
                        const char* /*version*/) {
    char leaf[128];
    // Example: 1000 seconds and 3 entries give "RavelkitTemp-1000-3-app". Two runs in the same
    // second with the same count get the same name, which createRunTempFolder resolves.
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
    // The name is rewritten in place after the last '/', and the room left is counted from that
    // offset. Example: "RavelkitTemp-1000-3-app" becomes "RavelkitTemp-1000-4-app".
    char* leaf = strrchr(path, '/');
    if (leaf == nullptr) return false;
    long seconds = 0;
    long count = 0;
    if (sscanf(leaf + 1, "RavelkitTemp-%ld-%ld-app", &seconds, &count) != 2) return false;
    return snprintf(leaf + 1, kPathMax - static_cast<size_t>(leaf + 1 - path), "RavelkitTemp-%ld-%ld-app",
                    seconds, count + 1) < static_cast<int>(kPathMax - static_cast<size_t>(leaf + 1 - path));
}

}  // namespace

int createRunTempFolder(char* path) {
    for (int i = 0; i < kTempNameTries; ++i) {
        if (makeFolderExclusive(path, 0777) == 0) {
            chmodNoFollow(path, 0777);  // the umask must not narrow it
            removeIfRunFails(path);
            return 0;
        }
        // Only a taken name is retried; any other creation error ends the search at once.
        if (errno != EEXIST) return -1;
        if (madeByThisRun(path)) return 0;
        // Restored when no next name can be formed, so the caller sees the error from before the
        // rewrite, not one left by later calls.
        const int saved = errno;
        char taken[kPathMax];
        // The old name is kept only for the log line.
        snprintf(taken, sizeof taken, "%s", path);
        if (!nextTempName(path)) {
            errno = saved;
            return -1;
        }
        logMessage("[Extractor] Temp folder %s already exists, using %s\n", taken, path);
    }
    // After 1000 taken names the search gives up and reports EEXIST.
    errno = EEXIST;
    return -1;
}

int makeRunTempFolder(char* out, const char* masterFolder) {
    makeAppTempFolder(out, masterFolder, nullptr, nullptr);
    return createRunTempFolder(out);
}

namespace {

// Advances over one or more decimal digits; nullptr when there is none.
const char* skipDigits(const char* p) {
    // At least one digit is required, so "RavelkitTemp--3-app" is rejected.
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
    // The suffix must end the name, so "RavelkitTemp-5-2-app.old" is rejected.
    return p != nullptr && strcmp(p, "-app") == 0;
}

void removeLeftoverTempFolders(const char* masterFolder) {
    UniqueFd folder = openFolderSafely(masterFolder);
    if (!folder) return;
    // "." is opened through the held descriptor, so the listing comes from the folder that was
    // opened, not from resolving the path again.
    DirPtr dir(fdopendir(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!dir) return;
    // Names are collected first and removed afterwards, so deleting never happens while readdir is
    // still walking the folder.
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(dir.get())) {
        if (!isTempFolderName(entry->d_name)) continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a link to a folder count as a link, so it is skipped.
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        leftovers.emplace_back(entry->d_name);
    }
    for (const std::string& name : leftovers) {
        char path[kPathMax];
        setPath(path, masterFolder, name.c_str());
        if (removeTreeSafely(path) == 0) {
            logMessage("[Extractor] Removed leftover temp folder %s\n", path);
        } else {
            logMessage("[Extractor] Unable to remove leftover temp folder %s: %s\n", path, strerror(errno));
        }
    }
}

int checkAppFolderName(const char* folderName, const char* name) {
    char part[kPathMax];
    if (!dashField(folderName, 2, part, sizeof part)) return 1;
    // Returns 1 both for a different name and for a folder name with fewer than two dashes.
    return strcmp(part, name) == 0 ? 0 : 1;
}

int32_t versionNumber(const char* text) { return atol32(text); }

int32_t pickVersionFromAppFolderName(const char* folderName) {
    char part[kPathMax];
    if (!dashField(folderName, 3, part, sizeof part)) return -1;
    return versionNumber(part);
}

char* pickAndAllocLatestFromMaster(const char* masterFolder, const char* name) {
    DirPtr dir(opendir(masterFolder));
    if (!dir) return nullptr;
    int32_t best = -1;
    char* kept = nullptr;
    while (const dirent* entry = readdir(dir.get())) {
        const char* entryName = entry->d_name;
        // Skips "." and "..".
        if (strlen(entryName) <= 2) continue;
        if (checkAppFolderName(entryName, name) != 0) continue;
        const int32_t version = pickVersionFromAppFolderName(entryName);
        logMessage("[PickFolder] Folder %s matches %s with version %ld\n", entryName, name,
                   static_cast<long>(version));
        // Strictly greater, so with equal versions the first entry read wins; a folder whose
        // version is -1 or lower is never picked.
        if (version > best) {
            free(kept);
            kept = allocCopy(entryName);
            best = version;
            logMessage("[PickFolder] Set latest to %ld %s\n", static_cast<long>(best), kept);
        }
    }
    if (best == -1) {
        free(kept);
        return nullptr;
    }
    return kept;
}

void applyJreNameOverride(const char* masterFolder, char* runtimeName, int capacity) {
    char path[kPathMax];
    setPath(path, masterFolder, "QVApps", "JreNameOverride");
    FilePtr file(fopen(path, "rb"));
    if (!file) {
        logMessage("[JREOverride] No JRE name override, will continue to use %s\n", runtimeName);
        return;
    }
    logMessage("[JREOverride] Processing JRE Override file (JreNameOverride)\n");
    // Reads at most 499 bytes, stopping early at a zero byte or end of file.
    MallocPtr<char> text(readString(file.get(), "JRE Name Override", 500));
    if (text && strcmp(text.get(), "-") == 0) {
        logMessage("[JREOverride] Ignoring JRE name -, keeping %s\n", runtimeName);
        return;
    }
    // The override holds at most 499 bytes, so it always fits the run's
    // 5000-byte runtime name buffer.
    snprintf(runtimeName, static_cast<size_t>(capacity), "%s", text ? text.get() : "");
    file.reset();
    logMessage("[JREOverride] JRE name overriden to %s\n", runtimeName);
}
