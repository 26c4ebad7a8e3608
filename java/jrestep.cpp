#include "java/jrestep.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/extract.h"
#include "common/fileops.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/utils.h"
#include "java/jredownload.h"
#include "java/jresearch.h"
#include "common/spawner.h"
#include "install/locations.h"

namespace {

// What extracting the runtime archive from the tail gave, as the step's
// Status.
Status offlineExtraction(int result) {
    if (result == kExtractUnverified) {
        logError("[Extractor] The runtime archive failed verification; nothing from it is installed\n");
        return Failure{1};
    }
    if (result == kExtractEnd) {
        logError("[Extractor] The package ends before its runtime archive\n");
        return Failure{1};
    }
    return {};
}

Status extractOfflineRuntime(const JreStepInputs& in, char* tempFolder, char* versionFolder) {
    logStartSection("Extracting Offline JRE");
    logMessage("[Extractor] We want to query the JRE version to enable proxy detection.\n");
    if (Status asked = downloadVersionFile(in.where.updaterFolder, runtimeServerUrl(in), in.where.runtimeName);
        !asked) {
        return asked;
    }
    const Result<bool> made = makeRunTempFolder(tempFolder, in.run.masterFolder);
    if (!made) return made.failure();
    if (!made.value()) {
        logError("[Extractor] Unable to create JRE Temp folder %s: %s\n", tempFolder, strerror(errno));
        return Failure{1};
    }
    if (makeAppFolder(versionFolder, in.run.masterFolder, in.where.runtimeName, in.package.storedJreVersion) ==
        nullptr) {
        return Failure{1};
    }
    logMessage("[Extractor] Offline installer - no need to download JRE, will extract\n");
    Result<MallocPtr<char>> unpack200 = getUnpack200Executable(tempFolder);
    if (!unpack200) return unpack200.failure();
    logMessage("[Extractor] UP200 path is %s\n", unpack200->get());
    logMessage("[Extractor] Extracting JRE archive...\n");
    const Result<int> result = extractArchiveFileIgnoreSignature(in.where.lzmaTool, unpack200->get(), tempFolder,
                                                                 in.package.tailStream, in.package.key);
    if (!result) return result.failure();
    if (Status extracted = offlineExtraction(result.value()); !extracted) return extracted;
    logMessage("[Extractor] Extracted JRE %s\n", in.where.runtimeName);
    if (Status regenerated = regenerateClassData(tempFolder, "[Extractor]"); !regenerated) return regenerated;
    logEndSection("Extracting Offline JRE");
    return {};
}

// The new runtime takes its version folder's name. A rename that fell back
// to a copy leaves the temp folder in place; it stays registered as this
// run's, so a run that fails later removes the duplicate.
Status renameIntoPlace(const char* tempFolder, const char* versionFolder, char* runtimeWork) {
    const Result<bool> renamed = installTempFolder(tempFolder, versionFolder);
    if (!renamed) return renamed.failure();
    if (setPath(runtimeWork, folderToUse(renamed.value(), tempFolder, versionFolder)) == nullptr) return Failure{1};
    logMessage("[Extractor] Renamed JRE folder to %s\n", versionFolder);
    return {};
}

// A compatible system runtime copied, else one downloaded; either way it
// waits in a temp folder with its version. False when the server named a
// runtime that is installed already: it is used as it is.
Result<bool> provideOnlineRuntime(const JreStepInputs& in, char* tempFolder, char* versionFolder) {
    char runtimeVersion[kMaxRuntimeVersionLength + 1] = {};
    const Result<bool> copied = copyCompatibleSystemJre(in, tempFolder, runtimeVersion);
    if (!copied) return copied.failure();
    bool fresh = true;
    if (!copied.value()) {
        const Result<RuntimeDownload> downloaded = downloadRuntime(in, tempFolder, runtimeVersion);
        if (!downloaded) return downloaded.failure();
        fresh = downloaded.value() == RuntimeDownload::downloaded;
    }
    if (fresh) logMessage("[JREDownload] Finalising setup of new JRE %s\n", runtimeVersion);
    if (makeAppFolder(versionFolder, in.run.masterFolder, in.where.runtimeName, runtimeVersion) == nullptr) {
        return Failure{1};
    }
    logEndSection("Setting up online JRE");
    return fresh;
}

}  // namespace

Status setUpJre(const JreStepInputs& in, char* runtimeFolder, char* runtimeWork) {
    logMessage("[Extractor] Setting up a JRE\n");
    char tempFolder[kPathMax];
    if (in.package.storedJreVersion[0] == '\0') {
        const Result<bool> fresh = provideOnlineRuntime(in, tempFolder, runtimeFolder);
        if (!fresh) return fresh.status();
        // A runtime installed already is used where it is.
        if (!fresh.value()) return setPath(runtimeWork, runtimeFolder) != nullptr ? Status() : Failure{1};
    } else if (Status extracted = extractOfflineRuntime(in, tempFolder, runtimeFolder); !extracted) {
        return extracted;
    }
    return renameIntoPlace(tempFolder, runtimeFolder, runtimeWork);
}
