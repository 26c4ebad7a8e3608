#include "launcher/extractor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/crypt.h"
#include "archive/extract.h"
#include "common/fileops.h"
#include "common/runend.h"
#include "launcher/endrun.h"
#include "common/handles.h"
#include "common/installlock.h"
#include "common/log.h"
#include "common/logfile.h"
#include "common/logretention.h"
#include "common/safefile.h"
#include "common/trust.h"
#include "common/utils.h"
#include "java/elevation.h"
#include "java/jrestep.h"
#include "java/launchfile.h"
#include "install/locations.h"
#include "format/blocklocator.h"
#include "format/markers.h"
#include "format/wrappertail.h"
#include "splash/splash.h"

namespace {

// What the run has found out about itself and the installation. Lives until
// the process ends, like every buffer of a run.
struct RunState {
    const char* exePath = nullptr;  // as given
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
    // The master folder's entries when the decision was made, to tell
    // once the install lock is held whether it must be made again.
    std::string installedBefore;
    bool logsTrimmed = false;  // old log files seen to under the install lock

    // The extraction road's folders and tools.
    char updaterFolder[kPathMax] = {};
    char updaterTemp[kPathMax] = {};  // designates the version folder once renamed
    char updaterWork[kPathMax] = {};  // holds this run's updater files (locations.h folderToUse)
    char appFolder[kPathMax] = {};
    char appTemp[kPathMax] = {};
    char lzmaTool[kPathMax] = {};
    char splashImage[kPathMax] = {};
    char runtimeFolder[kPathMax] = {};
    char runtimeWork[kPathMax] = {};  // holds this run's runtime files
    char* unpack200 = nullptr;
};

// Joins the parts into dest (kPathMax bytes); a path that does not fit has
// been logged by setPath and ends the run.
template <typename... Parts>
void joinOrEnd(char* dest, Parts... parts) {
    if (setPath(dest, parts...) == nullptr) endRun(1);
}

// ---------------------------------------------------------------- start

// A file without a params marker anywhere is no package (most often the
// launcher image run by itself): one more line says what it is and how a
// package is made.
void readParams(RunState& run, const unsigned char* paramsMarker) {
    const Status read = readParamsBlock(run.exePath, paramsMarker, run.settings);
    if (run.settings.paramsMarkerMissing) {
        logMessage("This is the Ravelkit launcher image without a package (or a package cut short): make a package "
                   "with `ravelkit-pack build MANIFEST -o PACKAGE` (see docs/vendors.md).\n");
    }
    endRunIfFailed(read);
}

void readWrapperTail(RunState& run) {
    unsigned char* tailMarker = allocAndInitMarker();
    unsigned char paramsMarker[kParamsMarkerLength];
    initParamsMarker(paramsMarker);
    if (tailMarker == nullptr) endRun(1);

    run.absoluteExePath = getAbsoluteExePath(run.exePath);
    if (run.absoluteExePath == nullptr) endRun(1);
    logMessage("[Extractor] The absolute wrapper path is %s\n", run.absoluteExePath);
    logMessage("[Extractor] The executable name is %s\n", run.exePath);

    readParams(run, paramsMarker);
    if (run.settings.splashBuffer) setSplashBuffer(*run.settings.splashBuffer);
    endRunIfFailed(readTailBlock(run.exePath, tailMarker, ownImageEnd(), run.userArgc, run.userArgv, run.settings));
    free(tailMarker);
}

// A key text that does not import must not count as "no key": that would
// let unsigned archives through. Fail closed before anything is extracted.
void setUpKey(RunState& run) {
    run.key = setUpPublicKey(run.settings.tail.publicKey);
    const char* keyText = run.settings.tail.publicKey;
    if (run.key == nullptr && keyText != nullptr && keyText[0] != '\0') {
        logError("[Extractor] The package's public key cannot be imported: refusing to go on\n");
        endRun(1);
    }
}

void locateSharedDir(RunState& run) {
    run.sharedDir = locateSharedDirectory(run.settings.tail.installType);
    if (run.sharedDir == nullptr) endRun(1);
    logMessage("[Extractor] Shared dir is %s\n", run.sharedDir);
}

void locateMasterFolder(RunState& run) {
    // "Ravelkit-" is joined to the shared directory, the application name
    // follows it directly.
    char leaf[kPathMax];
    if (snprintf(leaf, sizeof leaf, "Ravelkit-%s", run.settings.tail.appName) >= static_cast<int>(sizeof leaf)) {
        logError("[Extractor] Application name too long\n");
        endRun(1);
    }
    joinOrEnd(run.masterFolder, run.sharedDir, leaf);
    logMessage("[Extractor] Master folder is %s\n", run.masterFolder);
}

void openLogFile(const RunState& run) {
    endRunIfFailed(setupFileLogging(run.masterFolder));
}

void applyRuntimeNameOverride(RunState& run) {
    endRunIfFailed(applyJreNameOverride(run.masterFolder, run.settings.runtimeName, kRuntimeNameSize));
}

void makeSharedConfigFolder(const RunState& run) {
    char sharedConfig[kPathMax];
    joinOrEnd(sharedConfig, run.masterFolder, "QVAppsSharedConfig");
    makeDir(sharedConfig);
}

void noteWhatThePackageCarries(RunState& run) {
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
}

// What is installed is taken in (masterFolderSnapshot) before the decision:
// when it differs once the lock is held, the decision is made again.
void findInstalledVersions(RunState& run) {
    run.installedBefore = masterFolderSnapshot(run.masterFolder);
    logMessage("[Extractor] Checking for a latest valid GU\n");
    free(run.latestUpdater);
    free(run.latestRuntime);
    run.latestUpdater = pickAndAllocLatestFromMaster(run.masterFolder, "Ravelkit");
    run.latestRuntime = pickAndAllocLatestFromMaster(run.masterFolder, run.settings.runtimeName);
}

// Under the install lock temp folders can only be leftovers of killed runs,
// and log files beyond the newest kLogFilesKept go (once a run; a run whose
// log stays on standard output, logs/ being unusable, leaves logs/ alone).
void tidyMasterFolder(RunState& run) {
    endRunIfFailed(removeLeftoverTempFolders(run.masterFolder));
    if (run.logsTrimmed || runLogFileName() == nullptr) return;
    run.logsTrimmed = true;
    removeOldLogFiles(run.masterFolder, runLogFileName());
}

// From here to the last rename one launcher at a time installs into the
// master folder. Only a run that must install takes the lock (a run that
// only starts what is installed never waits); under the lock the master
// folder is tidied. True when what is installed may have changed since the
// decision, which must then be made again.
bool takeInstallLock(RunState& run) {
    const LockOutcome lock = lockMasterFolder(run.masterFolder);
    if (lock == LockOutcome::gaveUp) {
        logError("[Lock] Gave up waiting for the other launcher installing into %s\n", run.masterFolder);
        endRun(1);
    }
    endRunIfFailed(holdSharedMasterFolder(run.masterFolder));
    if (lock == LockOutcome::unavailable) return false;
    tidyMasterFolder(run);
    return lock == LockOutcome::heldAfterWaiting || masterFolderSnapshot(run.masterFolder) != run.installedBefore;
}

// ---------------------------------------------------------------- decision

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

// ---------------------------------------------------------------- launch

void closeTailStream(RunState& run) {
    run.settings.tailStream.reset();
}

// A run as root starts nothing that another user could have changed: not
// from a master folder others can write, nor from version folders in it.
void refuseRootLaunchFromSharedInstall(const RunState& run, const char* updaterFolder) {
    if (!runningAsRoot()) return;
    char updater[kPathMax];
    char runtime[kPathMax] = {};
    joinOrEnd(updater, run.masterFolder, updaterFolder);
    MallocPtr<char> latestRuntime(allocLatestQuietly(run.masterFolder, run.settings.runtimeName));
    if (latestRuntime) joinOrEnd(runtime, run.masterFolder, latestRuntime.get());
    for (const char* path : {static_cast<const char*>(run.masterFolder), static_cast<const char*>(updater),
                             static_cast<const char*>(runtime)}) {
        if (path[0] == '\0' || !othersCanChange(path)) continue;
        logError("[Extractor] Refusing to start the application as root: other users can change %s\n", path);
        endRun(1);
    }
}

// What every launch of the run starts from, the compatibility test's included.
LaunchContext launchContextOf(const RunState& run) {
    const WrapperSettings& s = run.settings;
    return {run.masterFolder, s.props, run.userArgc, run.userArgv, &s.updateUrl, run.absoluteExePath};
}

// Whether or not the Java process started, the run is done.
[[noreturn]] void launchLatestUpdater(const RunState& run, const char* updaterFolder) {
    refuseRootLaunchFromSharedInstall(run, updaterFolder);
    const Result<int> launched = launchApp(launchContextOf(run), updaterFolder, run.settings.runtimeName);
    endRun(launched ? 0 : launched.failure().exitCode);
}

// Leftovers of killed installs and old log files are removed by whichever
// run finds the lock free; a run with nothing to install never waits for it.
void tidyIfUnlocked(RunState& run) {
    const bool alreadyHeld = holdsMasterFolderLock();
    if (!tryLockMasterFolder(run.masterFolder)) return;
    tidyMasterFolder(run);
    if (!alreadyHeld) unlockMasterFolder();
}

[[noreturn]] void runWithoutExtraction(RunState& run) {
    tidyIfUnlocked(run);
    logMessage("[Extractor] Running without extraction now\n");
    closeTailStream(run);
    if (run.settings.prepareOnly) endRun(0);
    unlockMasterFolder();
    launchLatestUpdater(run, run.latestUpdater);
}

// ---------------------------------------------------------------- extraction road

// One top-level entry of the tail. An archive that fails verification, or a
// tail that ends before an entry the package must carry, stops the install
// before anything from it is renamed into place.
void extractEntry(RunState& run, const char* what, const char* lzmaTool, const char* unpack200,
                  const char* destFolder) {
    const int result = valueOrEndRun(
        extractArchiveFileIgnoreSignature(lzmaTool, unpack200, destFolder, run.settings.tailStream.get(), run.key));
    if (result == kExtractUnverified) {
        logError("[Extractor] The %s failed verification; nothing from it is installed\n", what);
        endRun(1);
    }
    if (result == kExtractEnd) {
        logError("[Extractor] The package ends before its %s\n", what);
        endRun(1);
    }
}

void noteWhatIsInstalled(const RunState& run) {
    logMessage(run.latestRuntime == nullptr ? "[Extractor] Note: No latest JRE version exists\n"
                                            : "[Extractor] Note: Latest JRE version does exist\n");
    logMessage(run.latestUpdater == nullptr ? "[Extractor] Note: No latest GU version exists\n"
                                            : "[Extractor] Note: Latest GU version does exist\n");
}

void requireUpdaterInPackage(const RunState& run) {
    if (run.hasUpdater) return;
    logMessage("[Extractor] Unable to run (we are just a launcher)\n");
    endRun(1);
}

// Both temp names are formed one right after the other, so within one second
// they are equal.
void formInstallFolders(RunState& run) {
    const TailBlock& t = run.settings.tail;
    makeDir(run.masterFolder);
    const bool formed = makeAppFolder(run.updaterFolder, run.masterFolder, "Ravelkit", t.guVersion) != nullptr &&
                        makeAppTempFolder(run.updaterTemp, run.masterFolder, "Ravelkit", t.guVersion) != nullptr &&
                        makeAppFolder(run.appFolder, run.masterFolder, t.appName, t.appVersion) != nullptr &&
                        makeAppTempFolder(run.appTemp, run.masterFolder, t.appName, t.appVersion) != nullptr;
    if (!formed) endRun(1);
    logMessage("[Extractor] GU folder is %s\n", run.updaterFolder);
    logMessage("[Extractor] GU temp is %s\n", run.updaterTemp);
}

bool createUpdaterTempFolder(RunState& run) { return createRunTempFolder(run.updaterTemp) == 0; }

void makeLzmaToolExecutable(const RunState& run) {
    logMessage("[Extractor] Ensuring LZMA is executable.\n");
    if (chmodNoFollow(run.lzmaTool, 0777) != 0) {
        logMessage("[Extractor] ***************************** Error setting LZMA executable!\n");
    }
}

// The Params block may carry a picture that replaces the package's own.
void overrideSplashImage(const RunState& run) {
    const WrapperSettings& s = run.settings;
    if (strcmp(s.tail.canOverrideSplash, "1") != 0) return;
    logMessage("[Extractor] Authorised to override the splash image.\n");
    if (s.splashImage == nullptr || s.splashImageLength == 0) return;
    char path[kPathMax];
    joinOrEnd(path, run.updaterTemp, "nativesplash.png");
    toNativePath(path);
    logMessage("[Extractor] Overwriting splash image at %s\n", path);
    // A fresh file renamed over the extracted one: a failure leaves the
    // package's own picture in place.
    if (writeFileReplacing(path, s.splashImage, s.splashImageLength, 0777) != 0) {
        logMessage("[Extractor] Unable to overwrite splash image at %s (%s), keeping the package's\n", path,
                   strerror(errno));
        return;
    }
    chmod777(path);
}

void extractUpdater(RunState& run) {
    joinOrEnd(run.lzmaTool, run.updaterTemp, "lzma32");
    logMessage("[Extractor] LZMA path is %s\n", run.lzmaTool);
    extractEntry(run, "LZMA tool", run.lzmaTool, nullptr, run.updaterTemp);
    makeLzmaToolExecutable(run);
    extractEntry(run, "splash image", run.lzmaTool, nullptr, run.updaterTemp);
    overrideSplashImage(run);
    extractEntry(run, "updater archive", run.lzmaTool, nullptr, run.updaterTemp);
    extractEntry(run, "updater version file", run.lzmaTool, nullptr, run.updaterTemp);
    logMessage("[Extractor] Extracted GU and GU Version\n");
}

void installUpdater(RunState& run) {
    logMessage("[Extractor] Renaming GU folder to %s\n", run.updaterFolder);
    const bool renamed = valueOrEndRun(installTempFolder(run.updaterTemp, run.updaterFolder));
    joinOrEnd(run.updaterWork, folderToUse(renamed, run.updaterTemp, run.updaterFolder));
    openVersionFolder(run.updaterFolder);
    logMessage("[Extractor] Recreating GU location\n");
    joinOrEnd(run.updaterTemp, run.updaterFolder);
}

void showInstallSplash(RunState& run) {
    joinOrEnd(run.lzmaTool, run.updaterWork, "lzma32");
    logMessage("[Extractor] LZMA path is %s\n", run.lzmaTool);
    joinOrEnd(run.splashImage, run.updaterWork, "nativesplash.png");
    logMessage("[Extractor] Native Splash PNG path is %s\n", run.splashImage);
    logMessage("[Extractor] Configuring splash\n");
    configureSplash(run.splashImage);
    logMessage("[Extractor] Showing splash\n");
    if (!run.settings.silent && !run.settings.prepareOnly) showSplash();
    setProgress(-1);
}

void setUpRuntime(RunState& run) {
    const WrapperSettings& s = run.settings;
    const JreStepInputs in{
        launchContextOf(run),
        {s.runtimeName, run.updaterFolder, run.lzmaTool, run.updaterWork},
        {s.tail.jreVersion, s.tail.requiredJavaVersion, s.tailStream.get(), run.key},
        {s.autotest, s.silent, s.prepareOnly},
    };
    endRunIfFailed(setUpJre(in, run.runtimeFolder, run.runtimeWork));
}

// Later starts run this java (copied under the application's name): a
// runtime step that leaves none to run must not pass for an install.
void requireRunnableJava(const RunState& run) {
    char java[kPathMax];
    joinOrEnd(java, run.runtimeFolder, "bin", "java");
    struct stat st {};
    if (stat(java, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return;
    logError("[Extractor] The runtime's java %s is not an executable file: the install cannot start\n", java);
    endRun(1);
}

void prepareRuntime(RunState& run) {
    requireRunnableJava(run);
    openVersionFolder(run.runtimeFolder);
    logMessage("[Extractor] Ensuring JRE bin is writable.\n");
    char bin[kPathMax];
    joinOrEnd(bin, run.runtimeWork, "bin");
    chmod777(bin);
    run.unpack200 = valueOrEndRun(getUnpack200Executable(run.runtimeWork)).release();
    logMessage("[Extractor] UP200 path is %s\n", run.unpack200);
}

void installApplication(RunState& run) {
    const TailBlock& t = run.settings.tail;
    if (t.appVersion[0] == '\0') {
        logMessage("[Extractor] Online installer - no app to extract\n");
        return;
    }
    logMessage("[Extractor] Offline installer - app to extract.");
    logMessage("[Extractor] APP folder is %s\n", run.appFolder);
    logMessage("[Extractor] APP temp is %s\n", run.appTemp);
    if (createRunTempFolder(run.appTemp) != 0) {
        logError("Unable to create App Temp folder\n");
        endRun(1);
    }
    logMessage("[Extractor] Extracting App...\n");
    extractEntry(run, "application archive", run.lzmaTool, run.unpack200, run.appTemp);
    extractEntry(run, "application version file", run.lzmaTool, run.unpack200, run.appTemp);
    valueOrEndRun(installTempFolder(run.appTemp, run.appFolder));
    logMessage("[Extractor] Renaming App folder to %s\n", run.appFolder);
}

// Everything this run made in a master folder that others can change stayed
// closed while its programs ran; now that the last of them is done, the
// folders get the mode every version folder has.
void openInstalledFolders() {
    if (openRunFoldersNow()) return;
    logError("[Extractor] Another user replaced a folder of this install; refusing to go on\n");
    endRun(1);
}

[[noreturn]] void launchNewestUpdater(RunState& run) {
    openInstalledFolders();
    char* newest = pickAndAllocLatestFromMaster(run.masterFolder, "Ravelkit");
    if (newest == nullptr) {
        logError("No latest App version even after download!\n");
        endRun(1);
    }
    cleanup();  // the window stays on screen until the process ends
    logMessage("[Extractor] Will now run latest GU %s\n", newest);
    closeTailStream(run);
    if (run.settings.prepareOnly) endRun(0);
    unlockMasterFolder();
    launchLatestUpdater(run, newest);
}

// ---------------------------------------------------------------- elevation road

// Extracts the LZMA tool and the splash image where only this run can reach
// them, then moves them onto their fixed names in /tmp: a link planted under
// such a name is replaced, never written through. A name that cannot be
// taken over is logged and the private copy is used instead.
void placeElevationFiles(RunState& run) {
    char privateFolder[] = "/tmp/RavelkitElevate-XXXXXX";
    if (mkdtemp(privateFolder) == nullptr) {
        logError("[Extractor] Unable to create a private folder in /tmp: %s\n", strerror(errno));
        endRun(1);
    }
    removeIfRunFails(privateFolder);
    extractEntry(run, "LZMA tool", nullptr, nullptr, privateFolder);
    extractEntry(run, "splash image", nullptr, nullptr, privateFolder);
    joinOrEnd(run.splashImage, "/tmp", "nativesplash.png");
    bool allPlaced = true;
    for (const char* name : {"lzma32", "nativesplash.png"}) {
        char from[kPathMax];
        char to[kPathMax];
        joinOrEnd(from, privateFolder, name);
        joinOrEnd(to, "/tmp", name);
        if (renameSafely(from, to) == 0) continue;
        logMessage("[Extractor] Unable to place %s (%s), keeping %s\n", to, strerror(errno), from);
        if (strcmp(name, "nativesplash.png") == 0) joinOrEnd(run.splashImage, from);
        allPlaced = false;
    }
    if (allPlaced) rmdir(privateFolder);
    keepAfterRun(privateFolder);
}

[[noreturn]] void takeElevationRoad(RunState& run) {
    logMessage("[Extractor] Unable to create GU Temp folder - assuming elevation required\n");
    placeElevationFiles(run);
    logMessage("[Extractor] Native Splash PNG path is %s\n", run.splashImage);
    logMessage("[Extractor] Configuring splash\n");
    configureSplash(run.splashImage);
    logMessage("[Extractor] Performing elevated setup and launch");
    // The elevated run takes the lock itself: holding it across would
    // make both wait for each other.
    unlockMasterFolder();
    const Result<ElevatedRunDone> done = doElevatedSetupAndLaunch(run.argc, run.argv, run.settings.silent);
    endRun(done ? ElevatedRunDone::kExitCode : done.failure().exitCode);
}

[[noreturn]] void takeExtractionRoad(RunState& run) {
    noteWhatIsInstalled(run);
    requireUpdaterInPackage(run);
    formInstallFolders(run);
    if (!createUpdaterTempFolder(run)) takeElevationRoad(run);
    extractUpdater(run);
    installUpdater(run);
    showInstallSplash(run);
    setUpRuntime(run);
    prepareRuntime(run);
    installApplication(run);
    launchNewestUpdater(run);
}

}  // namespace

[[noreturn]] void extractWrapperTail(const char* exePath, int userArgc, char** userArgv, int argc,
                                     char** argv, bool prepareOnly) {
    static RunState run;
    run.exePath = exePath;
    run.userArgc = userArgc;
    run.userArgv = userArgv;
    run.argc = argc;
    run.argv = argv;
    run.settings.prepareOnly = prepareOnly;

    init();  // connects to the display; the window stays hidden until needed
    readWrapperTail(run);
    setUpKey(run);
    locateSharedDir(run);
    normaliseUpdateUrl(run.settings);
    locateMasterFolder(run);
    openLogFile(run);
    applyRuntimeNameOverride(run);
    makeSharedConfigFolder(run);
    noteWhatThePackageCarries(run);
    findInstalledVersions(run);
    if (takesRoadWithoutExtraction(run)) runWithoutExtraction(run);
    if (takeInstallLock(run)) {
        findInstalledVersions(run);
        if (takesRoadWithoutExtraction(run)) runWithoutExtraction(run);
    }
    takeExtractionRoad(run);
}
