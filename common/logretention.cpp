/*
 * Trims the logs folder in one pass over a single descriptor from the safe walk. removeOldLogFiles
 * lists the folder through otherLogFiles, which keeps only regular files with the log name pattern
 * and sets the run's own file apart. It sorts the rest newest first with newerFirst and hands
 * everything past the count still to keep to removeFrom. removeFrom unlinks each name relative to
 * that same descriptor and reports through logOutcome, which writes at most two lines.
 */
#include "common/logretention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/handles.h"
#include "common/log.h"
#include "common/logfile.h"
#include "common/safefile.h"
#include "common/utils.h"

namespace {

struct LogFile {
    std::string name;
    timespec modified{};
};

bool isLogFileName(const char* name) {
    const size_t length = strlen(name);
    const size_t prefix = strlen(kLogFilePrefix);
    const size_t suffix = strlen(kLogFileSuffix);
    return length >= prefix + suffix && strncmp(name, kLogFilePrefix, prefix) == 0 &&
           strcmp(name + length - suffix, kLogFileSuffix) == 0;
}

bool newerFirst(const LogFile& a, const LogFile& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    // Equal times fall back to the name, greater first, so two files written in the same
    // nanosecond still sort the same way on every run.
    return a.name > b.name;
}

// The log files of the listing other than the run's own, which sets
// *runLogSeen when it is there as a regular file.
std::vector<LogFile> otherLogFiles(DIR* dir, const char* runLog, bool* runLogSeen) {
    std::vector<LogFile> files;
    while (const dirent* entry = readdir(dir)) {
        if (!isLogFileName(entry->d_name)) continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a link under a log name report itself rather than its target,
        // so it fails S_ISREG and is neither counted nor removed.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (runLog != nullptr && strcmp(entry->d_name, runLog) == 0) {
            *runLogSeen = true;
            continue;
        }
        files.push_back({entry->d_name, st.st_mtim});
    }
    return files;
}

void logOutcome(const LogTrimOutcome& outcome, int keep, const std::string& firstFailed, int firstError) {
    if (outcome.removed > 0) {
        logMessage("[Logs] Removed %d old log file%s, keeping the newest %d\n", outcome.removed,
                   outcome.removed == 1 ? "" : "s", keep);
    }
    if (outcome.failed > 0) {
        logMessage("[Logs] Unable to remove %d old log file%s (%s: %s)\n", outcome.failed,
                   outcome.failed == 1 ? "" : "s", firstFailed.c_str(), strerror(firstError));
    }
}

// Removes files[from...] from the folder open as dirFd and says so.
LogTrimOutcome removeFrom(int dirFd, const std::vector<LogFile>& files, size_t from, int keep) {
    LogTrimOutcome outcome;
    std::string firstFailed;
    int firstError = 0;
    for (size_t i = from; i < files.size(); ++i) {
        if (unlinkat(dirFd, files[i].name.c_str(), 0) == 0) {
            ++outcome.removed;
        } else if (outcome.failed++ == 0) {
            firstFailed = files[i].name;
            firstError = errno;
        }
    }
    logOutcome(outcome, keep, firstFailed, firstError);
    return outcome;
}

}  // namespace

LogTrimOutcome removeOldLogFiles(const char* masterFolder, const char* runLog, int keep) {
    char logs[kPathMax];
    // A negative keep, or a folder path that does not fit, returns an empty outcome before
    // anything is opened.
    if (keep < 0 || setPath(logs, masterFolder, kLogsFolderName) == nullptr) return {};
    DirPtr dir = listFolder(openFolderForReading(logs));
    if (!dir) return {};
    bool runLogSeen = false;
    std::vector<LogFile> files = otherLogFiles(dir.get(), runLog, &runLogSeen);
    // The run's own file takes one of the kept places. With keep 50 and the own file present, 49
    // others stay, so 60 others lose 11. Without it, 50 stay. keep 0 stays 0 rather than becoming
    // -1, which the size_t cast would wrap.
    const size_t keepOthers = static_cast<size_t>(runLogSeen && keep > 0 ? keep - 1 : keep);
    if (files.size() <= keepOthers) return {};
    std::sort(files.begin(), files.end(), newerFirst);
    return removeFrom(dirfd(dir.get()), files, keepOthers, keep);
}
