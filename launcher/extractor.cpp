#include "launcher/extractor.h"

#include <cstdlib>
#include <cstring>

#include "archive/crypt.h"
#include "archive/fileops.h"
#include "common/endrun.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/logfile.h"
#include "common/utils.h"
#include "java/launchfile.h"
#include "launcher/locations.h"
#include "launcher/markers.h"
#include "launcher/wrappertail.h"
#include "splash/splash.h"

namespace {

// What the run has found out about itself and the installation.
struct RunState {
    const char* exePath = nullptr;        // as given
    const char* absoluteExePath = nullptr;
    int userArgc = 0;
    char** userArgv = nullptr;
    int argc = 0;
    char** argv = nullptr;
    WrapperSettings settings;
    Rsa_key* key = nullptr;  // the package's public key, or none
    char* sharedDir = nullptr;
    char masterFolder[kPathMax] = {};
    bool hasUpdater = false;
    char* latestUpdater = nullptr;  // newest "Ravelkit" version folder, or none
    char* latestRuntime = nullptr;  // newest runtime version folder, or none
};

void readWrapperTail(RunState& run) {
    unsigned char* tailMarker = allocAndInitMarker();
    unsigned char paramsMarker[kParamsMarkerLength];
    initParamsMarker(paramsMarker);
    if (tailMarker == nullptr) endRun(1);

    run.absoluteExePath = getAbsoluteExePath(run.exePath);
    logMessage("[Extractor] The absolute wrapper path is %s\n", run.absoluteExePath);
    logMessage("[Extractor] The executable name is %s\n", run.exePath);

    readParamsBlock(run.exePath, paramsMarker, run.settings);
    readTailBlock(run.exePath, tailMarker, run.userArgc, run.userArgv, run.settings);
    free(tailMarker);
    run.key = setUpPublicKey(run.settings.tail.publicKey);
    // A key text that does not import must not count as "no key": that would
    // let unsigned archives through. Fail closed before anything is extracted.
    const char* keyText = run.settings.tail.publicKey;
    if (run.key == nullptr && keyText != nullptr && keyText[0] != '\0') {
        logError("[Extractor] The package's public key cannot be imported: refusing to go on\n");
        endRun(1);
    }
}

void locateInstallation(RunState& run) {
    WrapperSettings& s = run.settings;
    run.sharedDir = locateSharedDirectory(s.tail.installType);
    if (run.sharedDir == nullptr) endRun(1);
    logMessage("[Extractor] Shared dir is %s\n", run.sharedDir);
    normaliseUpdateUrl(s);

    // "Ravelkit-" is joined to the shared directory, the application name
    // follows it directly.
    char leaf[kPathMax];
    if (snprintf(leaf, sizeof leaf, "Ravelkit-%s", s.tail.appName) >= static_cast<int>(sizeof leaf)) {
        logError("[Extractor] Application name too long\n");
        endRun(1);
    }
    setPath(run.masterFolder, run.sharedDir, leaf);
    logMessage("[Extractor] Master folder is %s\n", run.masterFolder);
    setupFileLogging(run.masterFolder);

    applyJreNameOverride(run.masterFolder, s.runtimeName, kRuntimeNameSize);
    char sharedConfig[kPathMax];
    makeDir(setPath(sharedConfig, run.masterFolder, "QVAppsSharedConfig"));
}

void findInstalledVersions(RunState& run) {
    const TailBlock& t = run.settings.tail;
    run.hasUpdater = t.guVersion[0] != '\0';
    if (run.hasUpdater) {
        logMessage("[Extractor] GenericUpdater version is %s\n", t.guVersion);
    } else {
        logMessage("[Extractor] No GenericUpdater embedded, we are just a launcher\n");
    }
    if (t.appVersion[0] == '\0') {
        logMessage("[Extractor] ONLINE wrapper: No App embedded, GU will download and run\n");
    } else {
        logMessage("[Extractor] OFFLINE wrapper: App version is %s\n", t.appVersion);
    }
    logMessage("[Extractor] Checking for a latest valid GU\n");
    run.latestUpdater = pickAndAllocLatestFromMaster(run.masterFolder, "Ravelkit");
    run.latestRuntime = pickAndAllocLatestFromMaster(run.masterFolder, run.settings.runtimeName);
}

// The package's copy of a component is used only when strictly newer than
// the installed one.
bool packageIsNewer(const char* packageVersion, const char* installedFolder) {
    return versionNumber(packageVersion) > pickVersionFromAppFolderName(installedFolder);
}

// True when what is installed is at least as new as what the package
// carries, so the installed updater can be started as it is.
bool installedIsCurrent(const RunState& run) {
    const TailBlock& t = run.settings.tail;
    logMessage("[Extractor] Latest GU version exists: %s\n", run.latestUpdater);
    logMessage("[Extractor] Existing JRE exists: %s\n", run.latestRuntime);
    if (run.hasUpdater && packageIsNewer(t.guVersion, run.latestUpdater)) {
        logMessage("[Extractor] Our GU version is newer than existing latest version so will extract and run\n");
        return false;
    }
    logMessage("[Extractor] Latest GUversion is newer or same as our version so will just run\n");
    if (!run.hasUpdater || t.appVersion[0] == '\0') return true;
    MallocPtr<char> latestApp(pickAndAllocLatestFromMaster(run.masterFolder, t.appName));
    if (!latestApp) {
        logMessage("[Extractor] No app version found and we are offline so will extract\n");
        return false;
    }
    if (packageIsNewer(t.appVersion, latestApp.get())) {
        logMessage("[Extractor] Our App version is newer than existing latest version so will extract and run\n");
        return false;
    }
    logMessage("[Extractor] Latest App version is newer or same as our version so will just run\n");
    return true;
}

bool takesRoadWithoutExtraction(const RunState& run) {
    if (run.latestUpdater != nullptr && run.latestRuntime != nullptr) return installedIsCurrent(run);
    logMessage("[Extractor] No latest GU or JRE version exists, will check tail for online/offline info\n");
    return false;
}

// Step L: whether or not the Java process started, the run is done.
[[noreturn]] void launchLatestUpdater(const RunState& run, const char* updaterFolder) {
    const WrapperSettings& s = run.settings;
    launchApp(run.masterFolder, s.props, run.userArgc, run.userArgv, updaterFolder, s.tail.updateUrl,
              s.dynamicUpdateUrl, s.runtimeName, run.absoluteExePath);
    endRun(0);
}

[[noreturn]] void runWithoutExtraction(RunState& run) {
    logMessage("[Extractor] Running without extraction now\n");
    if (run.settings.tailStream != nullptr) {
        fclose(run.settings.tailStream);
        run.settings.tailStream = nullptr;
    }
    if (run.settings.prepareOnly) endRun(0);
    launchLatestUpdater(run, run.latestUpdater);
}

}  // namespace

[[noreturn]] void extractWrapperTail(const char* exePath, int userArgc, char** userArgv, int argc,
                                     char** argv, bool prepareOnly) {
    static RunState run;  // lives until the process ends, like every buffer of a run
    run.exePath = exePath;
    run.userArgc = userArgc;
    run.userArgv = userArgv;
    run.argc = argc;
    run.argv = argv;
    run.settings.prepareOnly = prepareOnly;

    init();  // connects to the display; the window stays hidden until needed
    readWrapperTail(run);
    locateInstallation(run);
    findInstalledVersions(run);

    if (takesRoadWithoutExtraction(run)) runWithoutExtraction(run);
    logMessage("[Extractor] Extraction is not available in this launcher yet\n");
    endRun(1);
}
