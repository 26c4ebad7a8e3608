#include "java/jredownload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "archive/extract.h"
#include "archive/lzmastep.h"
#include "launcher/endrun.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/utils.h"
#include "common/spawner.h"
#include "install/locations.h"
#include "net/httpdownloader.h"
#include "splash/splash.h"

static_assert(sizeof kPlaceholderUpdateUrl == kPlaceholderUpdateUrlLength + 1);

namespace {


// Joins the parts into out (kPathMax bytes); a name that does not fit is
// refused, never cut.
template <typename... Parts>
void formName(char* out, const char* what, Parts... parts) {
    out[0] = '\0';
    for (const char* part : std::initializer_list<const char*>{parts...}) {
        const size_t used = strlen(out);
        if (used + strlen(part) >= kPathMax) {
            logError("[JREDownload] The %s name is too long\n", what);
            endRun(1);
        }
        memcpy(out + used, part, strlen(part) + 1);
    }
}

void versionFileRemote(char* out, const char* updateUrl, const char* runtimeName) {
    formName(out, "version file", updateUrl, "Ravelkit-", runtimeName, "-version.txt");
}

void versionFileLocal(char* out, const char* folder, const char* runtimeName) {
    char leaf[kPathMax];
    formName(leaf, "version file", "Ravelkit-", runtimeName, "-version.txt");
    setPath(out, folder, leaf);
}

bool splashStaysHidden(const JreStepInputs& in) { return in.silent || in.prepareOnly; }

[[noreturn]] void failDownload(const JreStepInputs& in, const char* error) {
    if (!splashStaysHidden(in)) hideSplash();
    logError("%s", error);
    endRun(1);
}

}  // namespace

int readRuntimeVersion(FILE* file, char* version) {
    logMessage("[JREDownload] Extracting version: ");
    int length = 0;
    version[0] = '\0';
    for (int c = fgetc(file); c != EOF; c = fgetc(file)) {
        logMessage("%c", c);
        if (c == '\r' || c == '\n' || c == ' ') {
            logMessage("\n[JREDownload] Spaces in version file, assuming EOF\n");
            break;
        }
        if (length == kMaxRuntimeVersionLength) {
            logMessage("\n[JREDownload] Version invalid (too long)\n");
            endRun(1);
        }
        version[length++] = static_cast<char>(c);
        version[length] = '\0';
    }
    logMessage("\n");
    return length;
}

bool isDecimalVersion(const char* version, int length) {
    for (int i = 0; i < length; ++i) {
        if (version[i] < '0' || version[i] > '9') return false;
    }
    return true;
}

namespace {

void fetchVersion(const JreStepInputs& in, char* version) {
    char remote[kPathMax];
    char local[kPathMax];
    versionFileRemote(remote, in.updateUrl, in.runtimeName);
    versionFileLocal(local, in.updaterFolder, in.runtimeName);
    if (!splashStaysHidden(in)) showSplash();
    logMessage("[JREDownload] Fetching JRE Version from %s\n", remote);
    // A few characters are all a version file holds: a server that sends
    // more, or takes longer, is not one to install from.
    if (!downloadFile(remote, local, kVersionFileLimits)) {
        failDownload(in, "[JREDownload] Failed to download JRE version file\n");
    }
    setProgress(-1);
    logMessage("[JREDownload] JRE version downloaded OK [%s]\n", local);
    // Just written by this run, but its folder may be one that anybody can
    // write to: it is opened without following a link.
    FilePtr file(openStreamForReading(local));
    if (!file) {
        logMessage("[JREDownload] ************************** Unable to open version file! [%d]", errno);
        logMessage("\n");
        logError("[JREDownload] Failed to detect or download a JRE (no jre version)\n");
        endRun(1);
    }
    const int length = readRuntimeVersion(file.get(), version);
    file.reset();
    logMessage("[JREDownload] JRE Version is %s\n", version);
    // Without a version there is no archive to ask for: the request would
    // only fetch whatever the server answers for a malformed name.
    if (length == 0) {
        logError("[JREDownload] Failed to detect or download a JRE (no jre version)\n");
        endRun(1);
    }
    if (!isDecimalVersion(version, length)) {
        logError("[JREDownload] The JRE version from the server is not a decimal number\n");
        endRun(1);
    }
}

// A killed tool is a failure too: it may have left part of its output. The
// archive comes from a server: what it decodes to is bounded by its size, so
// that a small archive cannot fill the disk before its signature is checked.
void decompressArchive(const char* lzmaTool, const char* packed, const char* unpacked, FollowedOutput& followed) {
    struct stat st {};
    const long long packedSize = statNoFollow(packed, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    const long long limit = packedSize * kMaxDecodeRatio;
    const int status =
        runLzmaTool(lzmaTool, packed, unpacked, "[JREDownload] Decompressing JRE archive\n", followed, limit);
    if (status == kLzmaNoSpawner) endRun(1);
    if (status == kLzmaOutputTooLarge) {
        logError("[JREDownload] The JRE archive decodes to more than %lld times its size (%lld bytes); stopped\n",
                 kMaxDecodeRatio, packedSize);
        endRun(1);
    }
    if (status != 0) {
        logError("[JREDownload] Failed to decompress JRE archive\n");
        endRun(1);
    }
}

// The version the server names may be installed already, by an offline
// package or an earlier download: fetching it again would only rename onto,
// or copy over, a runtime in use.
bool isInstalled(const JreStepInputs& in, const char* version) {
    char folder[kPathMax];
    if (makeAppFolder(folder, in.masterFolder, in.runtimeName, version) == nullptr) endRun(1);
    struct stat st {};
    return statNoFollow(folder, &st) == 0 && S_ISDIR(st.st_mode);
}


}  // namespace

void regenerateClassData(const char* runtimeFolder, const char* logTag) {
    logMessage("%s Regenerating jsa...\n", logTag);
    Result<MallocPtr<char>> java = getJavaExecutable(runtimeFolder);
    if (!java) endRun(java.failure().exitCode);
    UniqueSpawner spawner = makeSpawner();
    if (!spawner) endRun(1);
    setSpawnerExe(spawner.get(), java->get());
    addSpawnerArg(spawner.get(), "-Xshare:dump");
    runSpawnerAndWait(spawner.get());
}

bool isInvalidUpdateURL(const char* url) {
    return url != nullptr && strncmp(url, kPlaceholderUpdateUrl, kPlaceholderUpdateUrlLength) == 0;
}

void downloadVersionFile(const char* folder, const char* updateUrl, const char* runtimeName) {
    if (isInvalidUpdateURL(updateUrl)) {
        logMessage("[Extractor] Invalid Update URL. Skipping...\n");
        return;
    }
    char remote[kPathMax];
    char local[kPathMax];
    versionFileRemote(remote, updateUrl, runtimeName);
    versionFileLocal(local, folder, runtimeName);
    downloadFile(remote, local, kVersionFileLimits);
}

RuntimeDownload downloadRuntime(const JreStepInputs& in, char* tempFolder, char* runtimeVersion) {
    logMessage("[JREDownload] Failed to pick up any existing system JRE, will download\n");
    fetchVersion(in, runtimeVersion);
    if (isInstalled(in, runtimeVersion)) {
        logMessage("[JREDownload] JRE %s is already installed\n", runtimeVersion);
        tempFolder[0] = '\0';
        return RuntimeDownload::alreadyInstalled;
    }

    const Result<bool> made = makeRunTempFolder(tempFolder, in.masterFolder);
    if (!made) endRun(made.failure().exitCode);
    if (!made.value()) {
        logError("[JREDownload] Unable to create JRE Temp folder %s: %s\n", tempFolder, strerror(errno));
        endRun(1);
    }
    char packed[kPathMax];
    char unpacked[kPathMax];
    char remote[kPathMax];
    setPath(packed, tempFolder, "JREArchive.p2.l2");
    setPath(unpacked, tempFolder, "JREArchive.p2");
    formName(remote, "runtime archive", in.updateUrl, "Ravelkit-", in.runtimeName, "-", runtimeVersion,
             "-archive.p2.l2");

    if (!splashStaysHidden(in)) showSplash();
    logMessage("[JREDownload] Downloading JRE\n");
    if (!downloadFile(remote, packed)) failDownload(in, "[JREDownload] Failed to download JRE\n");
    setProgress(-1);
    logMessage("[JREDownload] JRE Downloaded OK, will extract\n");

    FollowedOutput followed;
    decompressArchive(in.lzmaTool, packed, unpacked, followed);
    Result<MallocPtr<char>> unpack200 = getUnpack200Executable(tempFolder);
    if (!unpack200) endRun(unpack200.failure().exitCode);
    logMessage("[JREDownload] Extracting JRE archive to %s\n", tempFolder);
    const Result<int> extracted = extractArchive(unpack200->get(), unpacked, tempFolder, in.key, followed);
    if (!extracted) endRun(extracted.failure().exitCode);
    if (extracted.value() != kExtractOk) {
        logError("[JREDownload] The downloaded JRE archive failed verification; nothing from it is installed\n");
        endRun(1);
    }
    removeFileSafely(packed);
    logMessage("[JREDownload] Done extracting JRE archive\n");

    regenerateClassData(tempFolder, "[JREDownload]");
    logMessage("[JREDownload] Downloaded JRE is now ready.\n");
    return RuntimeDownload::downloaded;
}
