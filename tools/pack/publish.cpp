/*
 * Publishes a runtime folder into an update server's folder. checkRelease validates the name and
 * version, requires a regular bin/java and bin/unpack200, and creates the output folder.
 * publishRuntime then loads the private key and writes the signed, compressed archive inside a
 * private work folder. It renames the archive into place and writes the version file only after
 * that. Both file names come from archiveEntryName and versionEntryName.
 */
#include "tools/pack/publish.h"

#include <sys/stat.h>

#include <cstdio>

#include "common/handles.h"
#include "format/constants.h"
#include "packaging/p2archive.h"
#include "packaging/signing.h"
#include "tools/pack/build.h"
#include "tools/pack/keyfile.h"
#include "tools/pack/manifest.h"
#include "tools/pack/output.h"

namespace ravel::pack {

namespace {

// The launcher reads at most 50 characters of the version file.
constexpr size_t kVersionFileMax = 50;

bool checkRelease(const RuntimeRelease& r, std::string& error) {
    // The name becomes part of file names whose parts are separated by dashes. A "/" would place
    // those files in another folder, and a "-" would blur where the name ends.
    if (r.name.empty() || r.name.find_first_of("-/") != std::string::npos || r.name.size() > 1000) {
        error = "--name: \"" + r.name + "\" must be a plain name without \"-\" or \"/\"";
        return false;
    }
    // The version is written into the version file, so it must also fit the launcher's
    // 50-character read of that file.
    if (!isVersionNumber(r.version) || r.version.size() > kVersionFileMax) {
        error = "--version: \"" + r.version + "\" must be decimal digits only, at most " +
                std::to_string(kMaxFieldNumber);
        return false;
    }
    struct stat st{};
    if (isMissing(r.runtimeFolder)) {
        error = "RUNTIME_DIR: " + r.runtimeFolder + " does not exist";
        return false;
    }
    if (stat((r.runtimeFolder + "/bin/java").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "RUNTIME_DIR: " + r.runtimeFolder + " has no bin/java";
        return false;
    }
    if (stat((r.runtimeFolder + "/bin/unpack200").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "RUNTIME_DIR: " + r.runtimeFolder + " has no bin/unpack200 " + kNoUnpack200Hint;
        return false;
    }
    // A failed mkdir is accepted when a folder already exists at that path. Anything else there,
    // or a failing stat, is an error.
    if (mkdir(r.outFolder.c_str(), 0755) != 0 && (stat(r.outFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        error = "--output: cannot create the folder " + r.outFolder;
        return false;
    }
    return true;
}

}  // namespace

bool publishRuntime(const RuntimeRelease& r, const ArchiveProgress& progress, PackSizes& sizes,
                    std::string& error) {
    RsaKeyPtr key;
    if (!checkRelease(r, error) || !loadPrivateKeyFile(r.keyFile, "--key", key, error)) return false;
    const std::string name = archiveEntryName(r.name, r.version);
    const std::string archive = r.outFolder + "/" + name;
    // The work folder is outFolder/<archive name>.partXXXXXX, so the final rename stays within
    // outFolder.
    const std::string work = makeWorkFolderBeside(archive);
    if (work.empty()) {
        error = "--output: cannot write into " + r.outFolder;
        return false;
    }
    PathRemover removeWork(work);
    const std::string finished = work + "/archive.p2.l2";
    P2Options options;
    // sizes.input takes the total reported during the compress step, which is the runtime's size
    // before compression. When a callback was given, every report is also passed on under the
    // archive's name.
    options.progress = [&](const P2Progress& p) {
        if (p.step == P2Progress::Step::compress) sizes.input = p.total;
        if (progress) progress(name, p);
    };
    if (!writeP2L2Archive(r.runtimeFolder, finished, key.get(), options, error)) return false;
    struct stat st{};
    // A failing stat leaves the output size at 0 instead of failing an archive that was written.
    sizes.output = stat(finished.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (std::rename(finished.c_str(), archive.c_str()) != 0) {
        error = "cannot rename the archive into " + archive;
        return false;
    }
    // If this write fails, the new archive stays in place without any version file announcing it.
    return writeFileAtomically(r.outFolder + "/" + versionEntryName(r.name), r.version + "\n", 0644, error);
}

}  // namespace ravel::pack
