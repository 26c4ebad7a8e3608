/*
 * Checks an update server's folder the way the launcher fetches from it. runtimeNames derives
 * runtime names from the version files present. For each name, checkRuntime reads the version
 * through versionOf using the launcher's own reader, requires the announced archive to exist, and
 * has archiveVerifies decompress it and check its signature. checkSite picks the key, taken either
 * from a package's tail or from a KEY.pub. It writes one report line per runtime plus a summary,
 * and keeps the first failure as the error.
 */
#include "tools/pack/site.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "java/jredownload.h"
#include "packaging/readback.h"
#include "tools/pack/build.h"
#include "tools/pack/inspect.h"
#include "tools/pack/output.h"
#include "tools/pack/wholefile.h"

namespace ravel::pack {

namespace {

namespace fs = std::filesystem;

// The runtime names that version files in folder announce, in byte order.
bool runtimeNames(const std::string& folder, std::vector<std::string>& names, std::string& error) {
    std::error_code failed;
    fs::directory_iterator listing(folder, failed);
    if (failed) {
        error = "--site: " + folder +
                (failed == std::errc::no_such_file_or_directory ? " does not exist" : ": " + failed.message());
        return false;
    }
    // The name stands where the two dashes meet in the name of no runtime.
    const std::string shell = versionEntryName("");
    const size_t at = shell.find("--") + 1;
    for (const fs::directory_entry& entry : listing) {
        const std::string leaf = entry.path().filename().string();
        // A leaf no longer than the empty-name form cannot hold a non-empty name.
        if (leaf.size() <= shell.size()) continue;
        // The name is as long as the leaf minus the shell. For example, "Ravelkit-jre-version.txt"
        // (24 characters) minus 21 gives 3 characters from position 9, which is "jre". Rebuilding
        // the file name and comparing it to the leaf rejects leaves that only have a fitting
        // length.
        const std::string name = leaf.substr(at, leaf.size() - shell.size());
        if (versionEntryName(name) == leaf) names.push_back(name);
    }
    // Sorting makes the report list runtimes in byte order, whatever order the directory listing
    // yields.
    std::sort(names.begin(), names.end());
    if (names.empty()) error = "--site: " + folder + " holds no " + versionEntryName("<name>");
    return !names.empty();
}

// The version the launcher reads from a version file's text; false with the
// reason when it would refuse it, or when anything but one line feed follows.
bool versionOf(const std::string& text, std::string& version, std::string& why) {
    // The text is wrapped in a stream so that the launcher's own readRuntimeVersion can read it.
    FilePtr stream = streamOverBytes(text, 0, text.size());
    if (text.empty() || !stream) {
        why = "holds no version (the launcher finds none)";
        return false;
    }
    char read[kMaxRuntimeVersionLength + 1];
    const Result<int> length = [&] {
        const QuietStdout quiet;
        return readRuntimeVersion(stream.get(), read);
    }();
    // A failed result is taken to mean the version does not fit the kMaxRuntimeVersionLength
    // characters the launcher reads.
    if (!length) {
        why = "the version is longer than " + std::to_string(kMaxRuntimeVersionLength) +
              " characters (the launcher refuses it)";
        return false;
    }
    version.assign(read, static_cast<size_t>(length.value()));
    if (version.empty()) {
        why = "holds no version (the launcher finds none)";
        return false;
    }
    if (!isDecimalVersion(read, length.value())) {
        why = "\"" + version + "\" is not decimal digits (the launcher refuses it)";
        return false;
    }
    // The launcher stops at the first line feed, carriage return or blank. The site check is
    // stricter and demands exactly the version followed by one line feed, even though the version
    // itself already passed.
    if (text != version + "\n") why = "must hold the version and one line feed, nothing else";
    return text == version + "\n";
}

// The archive at path decodes and its signature matches key.
bool archiveVerifies(const std::string& path, Rsa_key* key, std::string& why) {
    std::string packed, p2;
    if (!readWholeFile(path, packed)) {
        why = "cannot read it";
        return false;
    }
    // The archive must decompress before its signature is checked; why carries the reason from
    // whichever step failed.
    return decompressP2L2(packed.data(), packed.size(), p2, why) && verifyP2Archive(p2, key, why);
}

// One runtime's report line, without its name; false when it fails.
bool checkRuntime(const std::string& folder, const std::string& name, Rsa_key* key, std::string& line) {
    const std::string versionFile = versionEntryName(name);
    std::string text, version, why;
    if (!readWholeFile(folder + "/" + versionFile, text)) {
        line = versionFile + ": cannot read it";
        return false;
    }
    if (!versionOf(text, version, why)) {
        line = versionFile + ": " + why;
        return false;
    }
    const std::string archive = archiveEntryName(name, version);
    struct stat st{};
    // Only existence is tested here; read errors on the archive come from archiveVerifies.
    if (stat((folder + "/" + archive).c_str(), &st) != 0) {
        line = archive + " is missing (" + versionFile + " announces it)";
        return false;
    }
    if (!archiveVerifies(folder + "/" + archive, key, why)) {
        line = archive + ": " + why;
        return false;
    }
    line = "version " + version + ", " + archive + ": signature verified";
    return true;
}

}  // namespace

bool checkSite(const SiteCheck& check, std::string& report, std::string& error) {
    std::string carried;
    if (!check.package.empty()) {
        PackageContents contents;
        if (!readPackageContents(check.package, contents, error)) {
            error = "--package: " + error;
            return false;
        }
        carried = contents.tail.publicKey;
    }
    CheckKey key;
    std::vector<std::string> names;
    // runtimeNames runs only after a key has been chosen and imported. A keyFile, when given,
    // replaces the key the package carries.
    if (!chooseKey(check.keyFile, carried, "key: the one " + check.package + " carries\n", key, error) ||
        !runtimeNames(check.folder, names, error))
        return false;
    report = key.line;
    size_t failures = 0;
    for (const std::string& name : names) {
        std::string line;
        const bool verified = checkRuntime(check.folder, name, key.key.get(), line);
        report += name + (verified ? ": " : ": FAILED: ") + line + "\n";
        // failures++ == 0 holds only for the first failure. Every failure is counted, but error
        // names only the first runtime at fault.
        if (!verified && failures++ == 0) error = "--site: " + name + ": " + line;
    }
    report += "runtimes: " + std::to_string(names.size()) +
              (failures == 0 ? " (all verified)" : ", " + std::to_string(failures) + " failed") + "\n";
    // With two failures, for example, the error ends in "(and 1 more, see the report)".
    if (failures > 1) error += " (and " + std::to_string(failures - 1) + " more, see the report)";
    return failures == 0;
}

}  // namespace ravel::pack
