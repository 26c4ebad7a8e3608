#include "java/jrestep.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/extract.h"
#include "common/fileops.h"
#include "launcher/endrun.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/utils.h"
#include "java/jredownload.h"
#include "java/jresearch.h"
#include "common/spawner.h"
#include "install/locations.h"

namespace {



void extractOfflineRuntime(const JreStepInputs& in, char* tempFolder, char* versionFolder) {
    logStartSection("Extracting Offline JRE");
    logMessage("[Extractor] We want to query the JRE version to enable proxy detection.\n");
    downloadVersionFile(in.updaterFolder, in.updateUrl, in.runtimeName);
    const Result<bool> made = makeRunTempFolder(tempFolder, in.masterFolder);
    if (!made) endRun(made.failure().exitCode);
    if (!made.value()) {
        logError("[Extractor] Unable to create JRE Temp folder %s: %s\n", tempFolder, strerror(errno));
        endRun(1);
    }
    if (makeAppFolder(versionFolder, in.masterFolder, in.runtimeName, in.storedJreVersion) == nullptr) endRun(1);
    logMessage("[Extractor] Offline installer - no need to download JRE, will extract\n");
    Result<MallocPtr<char>> unpack200 = getUnpack200Executable(tempFolder);
    if (!unpack200) endRun(unpack200.failure().exitCode);
    logMessage("[Extractor] UP200 path is %s\n", unpack200->get());
    logMessage("[Extractor] Extracting JRE archive...\n");
    const Result<int> result =
        extractArchiveFileIgnoreSignature(in.lzmaTool, unpack200->get(), tempFolder, in.tailStream, in.key);
    if (!result) endRun(result.failure().exitCode);
    if (result.value() == kExtractUnverified) {
        logError("[Extractor] The runtime archive failed verification; nothing from it is installed\n");
        endRun(1);
    }
    if (result.value() == kExtractEnd) {
        logError("[Extractor] The package ends before its runtime archive\n");
        endRun(1);
    }
    logMessage("[Extractor] Extracted JRE %s\n", in.runtimeName);
    regenerateClassData(tempFolder, "[Extractor]");
    logEndSection("Extracting Offline JRE");
}

// The new runtime takes its version folder's name. A rename that fell back
// to a copy leaves the temp folder in place; it stays registered as this
// run's, so a run that fails later removes the duplicate.
void renameIntoPlace(const char* tempFolder, const char* versionFolder, char* runtimeWork) {
    const Result<bool> renamed = installTempFolder(tempFolder, versionFolder);
    if (!renamed) endRun(renamed.failure().exitCode);
    setPath(runtimeWork, folderToUse(renamed.value(), tempFolder, versionFolder));
    logMessage("[Extractor] Renamed JRE folder to %s\n", versionFolder);
}

// A compatible system runtime copied, else one downloaded; either way it
// waits in a temp folder with its version. False when the server named a
// runtime that is installed already: it is used as it is.
bool provideOnlineRuntime(const JreStepInputs& in, char* tempFolder, char* versionFolder) {
    char runtimeVersion[kMaxRuntimeVersionLength + 1] = {};
    bool fresh = true;
    if (!copyCompatibleSystemJre(in, tempFolder, runtimeVersion)) {
        fresh = downloadRuntime(in, tempFolder, runtimeVersion) == RuntimeDownload::downloaded;
    }
    if (fresh) logMessage("[JREDownload] Finalising setup of new JRE %s\n", runtimeVersion);
    if (makeAppFolder(versionFolder, in.masterFolder, in.runtimeName, runtimeVersion) == nullptr) endRun(1);
    logEndSection("Setting up online JRE");
    return fresh;
}

}  // namespace

void setUpJre(const JreStepInputs& in, char* runtimeFolder, char* runtimeWork) {
    logMessage("[Extractor] Setting up a JRE\n");
    char tempFolder[kPathMax];
    if (in.storedJreVersion[0] == '\0') {
        if (!provideOnlineRuntime(in, tempFolder, runtimeFolder)) {
            setPath(runtimeWork, runtimeFolder);
            return;
        }
    } else {
        extractOfflineRuntime(in, tempFolder, runtimeFolder);
    }
    renameIntoPlace(tempFolder, runtimeFolder, runtimeWork);
}
