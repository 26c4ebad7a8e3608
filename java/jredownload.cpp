#include "java/jredownload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "archive/extract.h"
#include "archive/lzmastep.h"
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
// refused, never cut: logged, and the step fails.
template <typename... Parts>
Status formName(char* out, const char* what, Parts... parts) {
    out[0] = '\0';
    for (const char* part : std::initializer_list<const char*>{parts...}) {
        const size_t used = strlen(out);
        if (used + strlen(part) >= kPathMax) {
            logError("[JREDownload] The %s name is too long\n", what);
            return Failure{1};
        }
        memcpy(out + used, part, strlen(part) + 1);
    }
    return {};
}

// The version file's names: remote on the server, local in folder (both
// kPathMax bytes).
Status versionFileNames(char* remote, char* local, const char* updateUrl, const char* folder,
                        const char* runtimeName) {
    if (Status named = formName(remote, "version file", updateUrl, "Ravelkit-", runtimeName, "-version.txt");
        !named) {
        return named;
    }
    char leaf[kPathMax];
    if (Status named = formName(leaf, "version file", "Ravelkit-", runtimeName, "-version.txt"); !named) {
        return named;
    }
    if (setPath(local, folder, leaf) == nullptr) return Failure{1};
    return {};
}

bool splashStaysHidden(const JreStepInputs& in) { return in.flags.silent || in.flags.prepareOnly; }

Failure failDownload(const JreStepInputs& in, const char* error) {
    if (!splashStaysHidden(in)) hideSplash();
    logError("%s", error);
    return Failure{1};
}

}  // namespace

Result<int> readRuntimeVersion(FILE* file, char* version) {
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
            return Failure{1};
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

// The version file from the server, saved as local (kPathMax bytes).
Status downloadVersion(const JreStepInputs& in, char* local) {
    char remote[kPathMax];
    if (Status named = versionFileNames(remote, local, runtimeServerUrl(in), in.where.updaterFolder,
                                        in.where.runtimeName);
        !named) {
        return named;
    }
    if (!splashStaysHidden(in)) showSplash();
    logMessage("[JREDownload] Fetching JRE Version from %s\n", remote);
    // A few characters are all a version file holds: a server that sends
    // more, or takes longer, is not one to install from.
    if (!downloadFile(remote, local, kVersionFileLimits, setProgress)) {
        return failDownload(in, "[JREDownload] Failed to download JRE version file\n");
    }
    setProgress(-1);
    logMessage("[JREDownload] JRE version downloaded OK [%s]\n", local);
    return {};
}

// The version the downloaded file at local names, in version.
Status readVersion(const char* local, char* version) {
    // Just written by this run, but its folder may be one that anybody can
    // write to: it is opened without following a link.
    FilePtr file(openStreamForReading(local));
    if (!file) {
        logMessage("[JREDownload] ************************** Unable to open version file! [%d]", errno);
        logMessage("\n");
        logError("[JREDownload] Failed to detect or download a JRE (no jre version)\n");
        return Failure{1};
    }
    const Result<int> length = readRuntimeVersion(file.get(), version);
    if (!length) return length.status();
    file.reset();
    logMessage("[JREDownload] JRE Version is %s\n", version);
    // Without a version there is no archive to ask for: the request would
    // only fetch whatever the server answers for a malformed name.
    if (length.value() == 0) {
        logError("[JREDownload] Failed to detect or download a JRE (no jre version)\n");
        return Failure{1};
    }
    if (!isDecimalVersion(version, length.value())) {
        logError("[JREDownload] The JRE version from the server is not a decimal number\n");
        return Failure{1};
    }
    return {};
}

Status fetchVersion(const JreStepInputs& in, char* version) {
    char local[kPathMax];
    if (Status downloaded = downloadVersion(in, local); !downloaded) return downloaded;
    return readVersion(local, version);
}

// A killed tool is a failure too: it may have left part of its output. The
// archive comes from a server: what it decodes to is bounded by its size, so
// that a small archive cannot fill the disk before its signature is checked.
Status decompressArchive(const char* lzmaTool, const char* packed, const char* unpacked, FollowedOutput& followed) {
    struct stat st {};
    const long long packedSize = statNoFollow(packed, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    const long long limit = packedSize * kMaxDecodeRatio;
    const int status =
        runLzmaTool(lzmaTool, packed, unpacked, "[JREDownload] Decompressing JRE archive\n", followed, limit);
    if (status == kLzmaNoSpawner) return Failure{1};
    if (status == kLzmaOutputTooLarge) {
        logError("[JREDownload] The JRE archive decodes to more than %lld times its size (%lld bytes); stopped\n",
                 kMaxDecodeRatio, packedSize);
        return Failure{1};
    }
    if (status != 0) {
        logError("[JREDownload] Failed to decompress JRE archive\n");
        return Failure{1};
    }
    return {};
}

// The version the server names may be installed already, by an offline
// package or an earlier download: fetching it again would only rename onto,
// or copy over, a runtime in use.
Result<bool> isInstalled(const JreStepInputs& in, const char* version) {
    char folder[kPathMax];
    if (makeAppFolder(folder, in.run.masterFolder, in.where.runtimeName, version) == nullptr) return Failure{1};
    struct stat st {};
    return statNoFollow(folder, &st) == 0 && S_ISDIR(st.st_mode);
}

// The archive of the version from the server, downloaded as packed.
Status downloadArchive(const JreStepInputs& in, const char* version, const char* packed) {
    char remote[kPathMax];
    if (Status named = formName(remote, "runtime archive", runtimeServerUrl(in), "Ravelkit-", in.where.runtimeName,
                                "-", version, "-archive.p2.l2");
        !named) {
        return named;
    }
    if (!splashStaysHidden(in)) showSplash();
    logMessage("[JREDownload] Downloading JRE\n");
    if (!downloadFile(remote, packed, kArchiveLimits, setProgress)) {
        return failDownload(in, "[JREDownload] Failed to download JRE\n");
    }
    setProgress(-1);
    logMessage("[JREDownload] JRE Downloaded OK, will extract\n");
    return {};
}

// The downloaded archive packed, decompressed, verified and extracted into
// tempFolder.
Status unpackArchive(const JreStepInputs& in, const char* tempFolder, const char* packed, const char* unpacked) {
    FollowedOutput followed;
    if (Status decompressed = decompressArchive(in.where.lzmaTool, packed, unpacked, followed); !decompressed) {
        return decompressed;
    }
    Result<MallocPtr<char>> unpack200 = getUnpack200Executable(tempFolder);
    if (!unpack200) return unpack200.failure();
    logMessage("[JREDownload] Extracting JRE archive to %s\n", tempFolder);
    const Result<int> extracted = extractArchive(unpack200->get(), unpacked, tempFolder, in.package.key, followed);
    if (!extracted) return extracted.failure();
    if (extracted.value() != kExtractOk) {
        logError("[JREDownload] The downloaded JRE archive failed verification; nothing from it is installed\n");
        return Failure{1};
    }
    removeFileSafely(packed);
    logMessage("[JREDownload] Done extracting JRE archive\n");
    return {};
}

}  // namespace

Status regenerateClassData(const char* runtimeFolder, const char* logTag) {
    logMessage("%s Regenerating jsa...\n", logTag);
    Result<MallocPtr<char>> java = getJavaExecutable(runtimeFolder);
    if (!java) return java.failure();
    UniqueSpawner spawner = makeSpawner();
    if (!spawner) return Failure{1};
    setSpawnerExe(spawner.get(), java->get());
    addSpawnerArg(spawner.get(), "-Xshare:dump");
    runSpawnerAndWait(spawner.get());
    return {};
}

bool isInvalidUpdateURL(const char* url) {
    return url != nullptr && strncmp(url, kPlaceholderUpdateUrl, kPlaceholderUpdateUrlLength) == 0;
}

Status downloadVersionFile(const char* folder, const char* updateUrl, const char* runtimeName) {
    if (isInvalidUpdateURL(updateUrl)) {
        logMessage("[Extractor] Invalid Update URL. Skipping...\n");
        return {};
    }
    char remote[kPathMax];
    char local[kPathMax];
    if (Status named = versionFileNames(remote, local, updateUrl, folder, runtimeName); !named) return named;
    downloadFile(remote, local, kVersionFileLimits, setProgress);
    return {};
}

Result<RuntimeDownload> downloadRuntime(const JreStepInputs& in, char* tempFolder, char* runtimeVersion) {
    logMessage("[JREDownload] Failed to pick up any existing system JRE, will download\n");
    if (Status fetched = fetchVersion(in, runtimeVersion); !fetched) return fetched.failure();
    const Result<bool> installed = isInstalled(in, runtimeVersion);
    if (!installed) return installed.failure();
    if (installed.value()) {
        logMessage("[JREDownload] JRE %s is already installed\n", runtimeVersion);
        tempFolder[0] = '\0';
        return RuntimeDownload::alreadyInstalled;
    }

    const Result<bool> made = makeRunTempFolder(tempFolder, in.run.masterFolder);
    if (!made) return made.failure();
    if (!made.value()) {
        logError("[JREDownload] Unable to create JRE Temp folder %s: %s\n", tempFolder, strerror(errno));
        return Failure{1};
    }
    char packed[kPathMax];
    char unpacked[kPathMax];
    if (setPath(packed, tempFolder, "JREArchive.p2.l2") == nullptr ||
        setPath(unpacked, tempFolder, "JREArchive.p2") == nullptr) {
        return Failure{1};
    }
    if (Status downloaded = downloadArchive(in, runtimeVersion, packed); !downloaded) return downloaded.failure();
    if (Status extracted = unpackArchive(in, tempFolder, packed, unpacked); !extracted) return extracted.failure();

    if (Status regenerated = regenerateClassData(tempFolder, "[JREDownload]"); !regenerated) {
        return regenerated.failure();
    }
    logMessage("[JREDownload] Downloaded JRE is now ready.\n");
    return RuntimeDownload::downloaded;
}
