#include "common/logfile.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/fileops.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/utils.h"

namespace {

constexpr size_t kLeafSize = 1200;
char runLogName[kLeafSize] = {};

}  // namespace

Status setupFileLogging(const char* folder) {
    char stamp[1024] = {};
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
    char leaf[kLeafSize];
    snprintf(leaf, sizeof leaf, "%s%s-%03d%s", kLogFilePrefix, stamp, getJustMillis(), kLogFileSuffix);

    char logs[kPathMax];
    if (setPath(logs, folder, kLogsFolderName) == nullptr) return Failure{1};
    makeDir(folder);
    makeDir(logs);

    char path[kPathMax];
    if (setPath(path, logs, leaf) == nullptr) return Failure{1};
    logMessage("[Extractor] Logging to %s\n", path);
    // The logs folder may lie in a folder other users can write: a planted
    // link, as the folder or under the file's name, gets no log written
    // through it (the refusal is logged, the log stays on standard output).
    FILE* file = openFileReplacing(path);
    setFileToLogTo(file);
    if (file != nullptr) memcpy(runLogName, leaf, sizeof leaf);
    return {};
}

const char* runLogFileName() { return runLogName[0] != '\0' ? runLogName : nullptr; }
