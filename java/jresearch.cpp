#include "java/jresearch.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/fileops.h"
#include "common/runend.h"
#include "common/handles.h"
#include "common/limits.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/trust.h"
#include "common/utils.h"
#include "java/launchfile.h"
#include "common/spawner.h"
#include "java/treecopy.h"
#include "install/locations.h"

namespace {

constexpr const char* kAutotestJava = "/opt/JRE_QVAutoTest/bin/java";
constexpr size_t kVersionTextMax = 32;

// A leading decimal number as atoi reads it, kept within int.
long long leadingNumber(const char* text) {
    const long long n = strtoll(text, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return n;
}

// Writes the feature version found in a runtime's version report into out
// ("0" when there is none); see getJavaVersion.
void featureVersionOf(const char* report, char* out, size_t capacity) {
    snprintf(out, capacity, "0");
    const char* mark = strstr(report, "version \"");
    if (mark == nullptr) return;
    const char* version = mark + strlen("version \"");
    const size_t versionLength = strcspn(version, "\"\r\n");
    const char* from = version;
    size_t length = 0;
    if (versionLength >= 2 && strncmp(version, "1.", 2) == 0) {
        // The old form: the text between the first and the second dot.
        from = version + 2;
        const char* dot = static_cast<const char*>(memchr(from, '.', versionLength - 2));
        if (dot == nullptr) return;
        length = static_cast<size_t>(dot - from);
    } else {
        length = strspn(version, "0123456789");
    }
    if (length == 0 || length >= capacity) return;
    memcpy(out, from, length);
    out[length] = '\0';
}

// The answer of `which java` (or the autotest stand-in) in path (kPathMax
// bytes); false when there is none to look at.
bool askShellForJava(bool autotest, char* path) {
    MallocPtr<char> answer(runCommandGetOutput("sh -c \"which java\""));
    if (autotest) {
        answer.reset(allocCopy(kAutotestJava));
        logMessage("AutoTesting - will fake possible jave exe to '%s'\n", answer.get());
    }
    if (!answer) {
        logMessage("[JRESearch] 'which java' could not be run\n");
        return false;
    }
    logMessage("[JRESearch] 'which java' returned '%s'\n", answer.get());
    // An empty answer is no answer: nothing called java is on the PATH.
    if (answer.get()[0] == '\0') {
        logMessage("[JRESearch] No java on the PATH\n");
        return false;
    }
    if (strlen(answer.get()) >= kPathMax) {
        logMessage("[JRESearch] The path of java is longer than %zu bytes\n", kPathMax - 1);
        return false;
    }
    strcpy(path, answer.get());
    return true;
}

// The candidate runtime folder from the shell's answer, in folder (kPathMax
// bytes), with room left for "/bin/unpack200".
bool findSystemRuntimeFolder(bool autotest, char* folder) {
    if (!askShellForJava(autotest, folder) || !followJavaLinks(folder)) return false;
    trimToRuntimeFolder(folder);
    if (strlen(folder) + strlen("/bin/unpack200") >= kPathMax) {
        logMessage("[JRESearch] The runtime folder's path is too long: %s\n", folder);
        return false;
    }
    return true;
}

bool isUsableRuntime(const char* java, const char* unpack200, const char* requiredVersion) {
    return doesFileExist(java) == 1 && doesFileExist(unpack200) == 1 &&
           jreMatchesVersionRequirement(java, requiredVersion);
}

// Copies the runtime folder into a new, empty temp folder and re-modes its
// bin folder. False when the copy failed: nothing of it is left and
// tempFolder is empty.
Result<bool> copyRuntime(const char* runtimeFolder, const char* masterFolder, char* tempFolder) {
    const Result<bool> made = makeRunTempFolder(tempFolder, masterFolder);
    if (!made) return made.failure();
    if (!made.value()) {
        logError("[JRESearch] Unable to create JRE Temp folder %s: %s\n", tempFolder, strerror(errno));
        tempFolder[0] = '\0';
        return false;
    }
    // A folder this run made earlier under the same name is only taken when
    // it is empty: the copy must not mix with, nor remove, anything else.
    if (countDirEntries(tempFolder) != 2) {
        logError("[JRESearch] JRE Temp folder %s is not empty\n", tempFolder);
        tempFolder[0] = '\0';
        return false;
    }
    logMessage("[JRESearch] Running cp -Lrf \"%s\" \"%s\"\n", runtimeFolder, tempFolder);
    // A run as root reads nothing through a link that leaves the runtime:
    // what only root may read must not land in a copy others can read.
    const LinksLeavingSource links = runningAsRoot() ? LinksLeavingSource::keepAsLinks : LinksLeavingSource::follow;
    if (!copyTreeFollowingLinks(runtimeFolder, tempFolder, links)) {
        // A partial copy would be installed as a complete runtime: it goes,
        // and the download provides the runtime instead.
        logError("[JRESearch] Copying the system JRE failed; a JRE will be downloaded instead\n");
        if (removeTreeSafely(tempFolder) == 0) {
            logMessage("[JRESearch] Removed %s\n", tempFolder);
            keepAfterRun(tempFolder);
        }
        tempFolder[0] = '\0';
        return false;
    }
    char bin[kPathMax];
    if (setPath(bin, tempFolder, "bin") == nullptr) return Failure{1};
    logMessage("[JRESearch] Running chmod -R 755 \"%s\"\n", bin);
    chmodR755(bin);
    return true;
}

// The updater whose compatibility class tests the system runtime, as a
// folder name in the master folder. A run as root in a master folder that
// others can change trusts no version folder it finds there by name: only
// the updater it installed itself, while that is still its own closed
// folder; false (logged) when there is none, and the runtime is passed over.
// Otherwise the newest updater; none is a Failure.
Result<bool> chooseTestUpdater(const JreStepInputs& in, MallocPtr<char>& updater) {
    if (runningAsRoot() && masterFolderIsShared(in.run.masterFolder)) {
        const char* own = in.where.installedUpdaterFolder;
        if (own == nullptr || !openOwnClosedFolder(own)) {
            logMessage("[JRESearch] No updater installed by this run to test the system JRE with as root; it is "
                       "passed over\n");
            return false;
        }
        const char* slash = strrchr(own, '/');
        updater.reset(allocCopy(slash != nullptr ? slash + 1 : own));
        return true;
    }
    updater.reset(pickAndAllocLatestFromMaster(in.run.masterFolder, "Ravelkit"));
    if (!updater) {
        logMessage("[JRESearch] ****************************** No latest App version even after download!\n");
        return Failure{1};
    }
    return true;
}

// The system runtime's folder, java and unpack200 (kPathMax bytes each),
// when it may be used: found, beyond other users' reach in a run as root,
// with both programs, new enough. False: the download is taken.
Result<bool> findUsableSystemRuntime(const JreStepInputs& in, char* folder, char* java, char* unpack200) {
    if (!findSystemRuntimeFolder(in.flags.autotest, folder)) return false;
    // Root runs nothing of a runtime, and copies nothing out of it, that
    // another user could have changed.
    if (runningAsRoot() && othersCanChangeTree(folder)) {
        logMessage("[JRESearch] Not using the system JRE in %s as root: other users can change it\n", folder);
        return false;
    }
    if (setPath(java, folder, "bin", "java") == nullptr || setPath(unpack200, folder, "bin", "unpack200") == nullptr) {
        return Failure{1};
    }
    logMessage("[JRESearch] Looking at JRE %s\n", java);
    if (!isUsableRuntime(java, unpack200, in.package.requiredJavaVersion)) {
        logMessage("[JRESearch] JRE does not exist or does not have unpack200\n");
        return false;
    }
    logMessage("[JRESearch] JRE unpack200 exists %s\n", unpack200);
    return true;
}

// Whether an updater's compatibility class accepts the runtime's java.
Result<bool> passesCompatibilityTest(const JreStepInputs& in, const char* java) {
    MallocPtr<char> updater;
    const Result<bool> chosen = chooseTestUpdater(in, updater);
    if (!chosen || !chosen.value()) return chosen;
    const Result<bool> compatible = checkAppJreCompatibility(in.run, updater.get(), java);
    if (compatible && !compatible.value()) logMessage("[JRESearch] JRE failed compatibility test\n");
    return compatible;
}

}  // namespace

const char* getJavaVersion(const char* javaPath) {
    static char version[kVersionTextMax];
    snprintf(version, sizeof version, "0");
    if (javaPath == nullptr) return version;
    const char* const argv[] = {javaPath, "-version", nullptr};
    MallocPtr<char> report(runProgramGetOutput(argv));
    if (report) featureVersionOf(report.get(), version, sizeof version);
    return version;
}

bool jreMatchesVersionRequirement(const char* javaPath, const char* requiredVersion) {
    const char* detected = getJavaVersion(javaPath);
    if (detected == nullptr || requiredVersion == nullptr) {
        logMessage("[Extractor] Versions for JREs could not be detected (%d,%d)\n", detected == nullptr ? 1 : 0,
                   requiredVersion == nullptr ? 1 : 0);
        return false;
    }
    logMessage("[Extractor] Checking JRE version requirements: %s vs required %s\n", detected, requiredVersion);
    return leadingNumber(detected) >= leadingNumber(requiredVersion);
}

bool followJavaLinks(char* path) {
    for (int links = 0;; ++links) {
        char target[kPathMax] = {};
        const ssize_t length = readlink(path, target, kPathMax - 1);
        if (length < 0) return true;
        if (links == kMaxJavaLinks) {
            logMessage("[JRESearch] More than %d symbolic links from %s; taken as no system JRE\n", kMaxJavaLinks,
                       path);
            return false;
        }
        // The folder a relative target is read from: the link's own.
        const char* slash = strrchr(path, '/');
        const size_t folderLength = target[0] != '/' && slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
        if (static_cast<size_t>(length) + folderLength >= kPathMax - 1) {
            logMessage("[JRESearch] The target of link %s is too long; taken as no system JRE\n", path);
            return false;
        }
        char next[kPathMax];
        memcpy(next, path, folderLength);
        memcpy(next + folderLength, target, static_cast<size_t>(length) + 1);
        logMessage("[JRESearch] Followed link %s -> %s\n", path, next);
        strcpy(path, next);
    }
}

void trimToRuntimeFolder(char* path) {
    logMessage("[JRESearch] Searching for 'bin' occurrence\n");
    char* last = nullptr;
    for (char* at = strstr(path, "bin"); at != nullptr; at = strstr(at + 1, "bin")) last = at;
    logMessage("[JRESearch] Done searching for 'bin'\n");
    if (last != nullptr) {
        *last = '\0';
        logMessage("[JRESearch] Trimmed possibleJavaExe is %s\n", path);
        const size_t length = strlen(path);
        if (length > 0 && path[length - 1] == '/') {
            path[length - 1] = '\0';
            logMessage("[JRESearch] Removed final slash: possibleJavaExe is %s\n", path);
        }
    }
    logMessage("[JRESearch] Final possibleJavaExe is %s\n", path);
}

Result<bool> copyCompatibleSystemJre(const JreStepInputs& in, char* tempFolder, char* runtimeVersion) {
    tempFolder[0] = '\0';
    logStartSection("Setting up online JRE");
    runtimeVersion[0] = '\0';
    logMessage("[Extractor] Online installer - no stored JRE, will check for compatible system JRE\n");

    char folder[kPathMax];
    char java[kPathMax];
    char unpack200[kPathMax];
    const Result<bool> usable = findUsableSystemRuntime(in, folder, java, unpack200);
    if (!usable || !usable.value()) return usable;
    const Result<bool> compatible = passesCompatibilityTest(in, java);
    if (!compatible || !compatible.value()) return compatible;

    logMessage("[JRESearch] JRE is valid, copying...\n");
    const Result<bool> copied = copyRuntime(folder, in.run.masterFolder, tempFolder);
    if (!copied || !copied.value()) return copied;
    strcpy(runtimeVersion, kSystemJreVersion);
    return true;
}
