#include "tools/pack/build.h"

#include <cstdio>

#include "common/handles.h"
#include "packaging/entries.h"
#include "packaging/p2archive.h"
#include "packaging/package.h"
#include "packaging/signing.h"
#include "tools/pack/output.h"

namespace ravel::pack {

namespace {

bool loadKey(const std::string& keyFile, const std::string& field, RsaKeyPtr& key, std::string& error) {
    key.reset(loadPrivateKey(keyFile.c_str()));
    if (!key) error = field + ": " + keyFile + " is not a private key file (make one with ravelkit-pack keygen)";
    return static_cast<bool>(key);
}

bool packedEntries(const ArchiveSource& source, P2Options& options, std::string& error) {
    for (const auto& [path, file] : source.pack200) {
        if (!readWholeFile(file, options.pack200[path])) {
            error = "cannot read the pack200 file " + file;
            return false;
        }
    }
    return true;
}

// Writes the folder as a signed ".p2.l2" archive at path and appends it as
// the top-level entry name.
bool appendArchive(std::string& entries, const std::string& name, const ArchiveSource& source, Rsa_key* key,
                   const std::string& path, std::string& error) {
    P2Options options;
    std::string archive;
    if (!packedEntries(source, options, error) || !writeP2L2Archive(source.folder, path, key, options, error))
        return false;
    if (!readWholeFile(path, archive)) {
        error = "cannot read back " + path;
        return false;
    }
    if (archive.size() > static_cast<size_t>(kMaxFieldNumber)) {
        error = "the archive of " + source.folder + " is larger than an entry can be (2 GiB)";
        return false;
    }
    appendFileEntry(entries, name, archive);
    return true;
}

bool appendFile(std::string& entries, const std::string& name, const std::string& file, const std::string& field,
                std::string& error) {
    std::string content;
    if (!readWholeFile(file, content)) {
        error = field + ": cannot read " + file;
        return false;
    }
    appendFileEntry(entries, name, content);
    return true;
}

bool makeEntries(const Manifest& m, const BuildTools& tools, Rsa_key* key, const std::string& work,
                 std::string& entries, std::string& error) {
    if (!appendFile(entries, "lzma32", tools.lzmaTool, "--lzma-tool", error) ||
        !appendFile(entries, "nativesplash.png", m.splashPicture, "splash.picture", error) ||
        !appendArchive(entries, archiveEntryName("Ravelkit", m.guVersion), m.updater, key, work + "/updater", error))
        return false;
    appendFileEntry(entries, versionEntryName("Ravelkit"), m.guVersion);
    if (!m.jreVersion.empty() &&
        !appendArchive(entries, archiveEntryName(m.runtimeName, m.jreVersion), m.runtime, key, work + "/runtime",
                       error))
        return false;
    if (!m.appVersion.empty()) {
        if (!appendArchive(entries, archiveEntryName(m.appName, m.appVersion), m.app, key, work + "/app", error))
            return false;
        appendFileEntry(entries, versionEntryName(m.appName), m.appVersion);
    }
    return true;
}

TailFields tailOf(const Manifest& m, const std::string& publicKey) {
    TailFields t;
    t.appName = m.appName;
    t.appVersion = m.appVersion;
    t.jreVersion = m.jreVersion;
    t.guVersion = m.guVersion;
    t.minSplashMs = m.minSplashMs;
    t.publicKey = publicKey;
    t.canOverrideSplash = m.canOverrideSplash ? "1" : "0";
    t.installType = m.installType;
    t.silentParameter = m.silentParameter;
    t.requiredJavaVersion = m.requiredJavaVersion;
    t.updateUrl = m.updateUrl;
    return t;
}

}  // namespace

std::string archiveEntryName(const std::string& name, const std::string& version) {
    return "Ravelkit-" + name + "-" + version + "-archive.p2.l2";
}

std::string versionEntryName(const std::string& name) { return "Ravelkit-" + name + "-version.txt"; }

bool publicKeyOfKeyFile(const std::string& keyFile, const std::string& field, std::string& hex, std::string& error) {
    RsaKeyPtr key;
    if (!loadKey(keyFile, field, key, error)) return false;
    MallocPtr<char> text(allocPublicKeyHex(key.get()));
    if (!text) {
        error = field + ": cannot export the public key of " + keyFile;
        return false;
    }
    hex = text.get();
    return true;
}

bool buildPackage(const Manifest& m, const BuildTools& tools, const std::string& outPath, std::string& error) {
    RsaKeyPtr key;
    if (!loadKey(m.keyFile, "signing.key", key, error)) return false;
    MallocPtr<char> publicKey(allocPublicKeyHex(key.get()));
    if (!publicKey || std::string(publicKey.get()).size() > kPublicKeyFieldSize - 2) {
        error = "signing.key: the public key text does not fit the launcher's reader";
        return false;
    }
    const std::string work = makeWorkFolderBeside(outPath);
    if (work.empty()) {
        error = "cannot create a work folder beside " + outPath;
        return false;
    }
    PathRemover removeWork(work);
    Package package;
    package.launcherImage = tools.launcherImage;
    package.tail = tailOf(m, publicKey.get());
    for (const auto& [name, value] : m.params) package.params.push_back({name, value});
    if (!makeEntries(m, tools, key.get(), work, package.entries, error)) return false;
    const std::string finished = work + "/package";
    if (!writePackage(finished, package, error)) return false;
    if (std::rename(finished.c_str(), outPath.c_str()) != 0) {
        error = "cannot rename the package into " + outPath;
        return false;
    }
    return true;
}

}  // namespace ravel::pack
