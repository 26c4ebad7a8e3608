#include "java/jrestep.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/extract.h"
#include "archive/fileops.h"
#include "common/endrun.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/utils.h"
#include "java/spawner.h"
#include "launcher/locations.h"

namespace {

// Regenerates the runtime's class data sharing archive; the result does not
// matter to the install.
void regenerateClassData(const char* runtimeFolder) {
    logMessage("[Extractor] Regenerating jsa...\n");
    MallocPtr<char> java(getJavaExecutable(runtimeFolder));
    UniqueSpawner spawner = makeSpawner();
    setSpawnerExe(spawner.get(), java.get());
    addSpawnerArg(spawner.get(), "-Xshare:dump");
    runSpawnerAndWait(spawner.get());
}

void extractOfflineRuntime(const JreStepInputs& in, char* tempFolder, char* versionFolder) {
    logStartSection("Extracting Offline JRE");
    logMessage("[Extractor] We want to query the JRE version to enable proxy detection.\n");
    // version file fetch: wired with the downloader
    if (makeRunTempFolder(tempFolder, in.masterFolder) != 0) {
        logError("[Extractor] Unable to create JRE Temp folder %s: %s\n", tempFolder, strerror(errno));
        endRun(1);
    }
    makeAppFolder(versionFolder, in.masterFolder, in.runtimeName, in.storedJreVersion);
    logMessage("[Extractor] Offline installer - no need to download JRE, will extract\n");
    MallocPtr<char> unpack200(getUnpack200Executable(tempFolder));
    logMessage("[Extractor] UP200 path is %s\n", unpack200.get());
    logMessage("[Extractor] Extracting JRE archive...\n");
    const int result =
        extractArchiveFileIgnoreSignature(in.lzmaTool, unpack200.get(), tempFolder, in.tailStream, in.key);
    if (result == kExtractUnverified) {
        logError("[Extractor] The runtime archive failed verification; nothing from it is installed\n");
        endRun(1);
    }
    if (result == kExtractEnd) {
        logError("[Extractor] The package ends before its runtime archive\n");
        endRun(1);
    }
    logMessage("[Extractor] Extracted JRE %s\n", in.runtimeName);
    regenerateClassData(tempFolder);
    logEndSection("Extracting Offline JRE");
}

// The new runtime takes its version folder's name. When the rename fell back
// to a copy the temp folder is still there, and stays.
void renameIntoPlace(const char* tempFolder, const char* versionFolder) {
    doRename(tempFolder, versionFolder);
    struct stat st {};
    if (statNoFollow(tempFolder, &st) != 0) keepAfterRun(tempFolder);
    logMessage("[Extractor] Renamed JRE folder to %s\n", versionFolder);
}

}  // namespace

void setUpJre(const JreStepInputs& in, char* runtimeFolder) {
    logMessage("[Extractor] Setting up a JRE\n");
    if (in.storedJreVersion[0] == '\0') {
        logStartSection("Setting up online JRE");
        logMessage("[Extractor] Online installer - no stored JRE, will check for compatible system JRE\n");
        logError("[Extractor] This launcher cannot provide a runtime for an online package yet\n");
        endRun(1);
    }
    char tempFolder[kPathMax];
    extractOfflineRuntime(in, tempFolder, runtimeFolder);
    renameIntoPlace(tempFolder, runtimeFolder);
}
