/*
 * Builds a package file from a checked manifest and reports its input and output sizes.
 * buildPackage loads the signing key and checks that its public key text fits the Tail field, then
 * makes a work folder beside the output that is removed on every return. An EntryWriter, driven by
 * makeEntries in the launcher's order, collects the top-level entries and counts their
 * uncompressed bytes. Each folder is written as a signed archive in the work folder and then read
 * back. The package is written whole inside the work folder and only then renamed onto outPath, so
 * outPath never holds a half-written package.
 */
#include "tools/pack/build.h"

#include <sys/stat.h>

#include <cstdio>

#include "common/handles.h"
#include "packaging/entries.h"
#include "packaging/p2archive.h"
#include "packaging/package.h"
#include "packaging/signing.h"
#include "tools/pack/keyfile.h"
#include "tools/pack/output.h"

namespace ravel::pack {

namespace {

// Reads each pack200 source file into options.pack200 under its archive path and stops at the
// first file that cannot be read, leaving the file's name in error.
bool packedEntries(const ArchiveSource& source, P2Options& options, std::string& error) {
    for (const auto& [path, file] : source.pack200) {
        if (!readWholeFile(file, options.pack200[path])) {
            error = "cannot read the pack200 file " + file;
            return false;
        }
    }
    return true;
}

// A file that cannot be stat'ed counts as 0 bytes, so a vanished file lowers the reported size
// instead of failing the build.
uint64_t sizeOf(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Appends the top-level entries and counts the bytes that go into them
// before compression.
class EntryWriter {
public:
    // Keeps references to work, progress and error, which must outlive the writer; in buildPackage
    // they are locals of the same call. Failures are written straight into the caller's error
    // string.
    EntryWriter(Rsa_key* key, const std::string& work, const ArchiveProgress& progress, std::string& error)
        : key_(key), work_(work), progress_(progress), error_(error) {}

    // The folder as a signed ".p2.l2" archive, written at work/file first.
    bool archive(const std::string& name, const ArchiveSource& source, const std::string& file) {
        P2Options options;
        std::string bytes;
        const std::string path = work_ + "/" + file;
        // The callback captures name by reference, so it is valid only during writeP2L2Archive.
        // The total of the compress step is the archive's size before compression, which is what
        // input counts.
        options.progress = [this, &name](const P2Progress& p) {
            if (p.step == P2Progress::Step::compress) plainBytes_ = p.total;
            if (progress_) progress_(name, p);
        };
        if (!packedEntries(source, options, error_) || !writeP2L2Archive(source.folder, path, key_, options, error_))
            return false;
        if (!readWholeFile(path, bytes)) return failed("cannot read back " + path);
        // An entry length is read back as a signed 32-bit number, so an archive over that limit
        // could not be read by the launcher.
        if (bytes.size() > static_cast<size_t>(kMaxFieldNumber))
            return failed("the archive of " + source.folder + " is larger than an entry can be (2 GiB)");
        appendFileEntry(entries, name, bytes);
        input += plainBytes_;
        return true;
    }

    // field names the option or manifest key that gave the path, so a failure reads, for example,
    // "--lzma-tool: cannot read …".
    bool file(const std::string& name, const std::string& path, const std::string& field) {
        std::string content;
        if (!readWholeFile(path, content)) return failed(field + ": cannot read " + path);
        text(name, content);
        return true;
    }

    void text(const std::string& name, const std::string& content) {
        appendFileEntry(entries, name, content);
        input += content.size();
    }

    std::string entries;
    uint64_t input = 0;

private:
    bool failed(const std::string& why) {
        error_ = why;
        return false;
    }

    Rsa_key* key_;
    const std::string& work_;
    const ArchiveProgress& progress_;
    std::string& error_;
    uint64_t plainBytes_ = 0;
};

// The order is the one the launcher reads, and expectedNames in inspect.cpp mirrors it. The
// runtime archive is added only when jreVersion is set and has no version text. The app archive
// and its version text are added only when appVersion is set. For guVersion "3", the updater
// entries are "Ravelkit-Ravelkit-3-archive.p2.l2" and then "Ravelkit-Ravelkit-version.txt".
bool makeEntries(const Manifest& m, const BuildTools& tools, EntryWriter& w) {
    if (!w.file("lzma32", tools.lzmaTool, "--lzma-tool") ||
        !w.file("nativesplash.png", m.splashPicture, "splash.picture") ||
        !w.archive(archiveEntryName("Ravelkit", m.guVersion), m.updater, "updater"))
        return false;
    w.text(versionEntryName("Ravelkit"), m.guVersion);
    if (!m.jreVersion.empty() && !w.archive(archiveEntryName(m.runtimeName, m.jreVersion), m.runtime, "runtime"))
        return false;
    if (!m.appVersion.empty()) {
        if (!w.archive(archiveEntryName(m.appName, m.appVersion), m.app, "app")) return false;
        w.text(versionEntryName(m.appName), m.appVersion);
    }
    return true;
}

// The Tail takes every field as text, so the flag becomes "1" or "0".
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

// For name "demojre" and version "00000000017" this gives
// "Ravelkit-demojre-00000000017-archive.p2.l2".
std::string archiveEntryName(const std::string& name, const std::string& version) {
    return "Ravelkit-" + name + "-" + version + "-archive.p2.l2";
}

std::string versionEntryName(const std::string& name) { return "Ravelkit-" + name + "-version.txt"; }

bool publicKeyOfKeyFile(const std::string& keyFile, const std::string& field, std::string& hex, std::string& error) {
    RsaKeyPtr key;
    if (!loadPrivateKeyFile(keyFile, field, key, error)) return false;
    // The exported text is allocated with malloc and freed by MallocPtr once it has been copied
    // into hex.
    MallocPtr<char> text(allocPublicKeyHex(key.get()));
    if (!text) {
        error = field + ": cannot export the public key of " + keyFile;
        return false;
    }
    hex = text.get();
    return true;
}

bool buildPackage(const Manifest& m, const BuildTools& tools, const std::string& outPath,
                  const ArchiveProgress& progress, PackSizes& sizes, std::string& error) {
    RsaKeyPtr key;
    if (!loadPrivateKeyFile(m.keyFile, "signing.key", key, error)) return false;
    MallocPtr<char> publicKey(allocPublicKeyHex(key.get()));
    // A reader of size n holds at most n-2 bytes without splitting the field, so longer key text
    // would reach the launcher broken.
    if (!publicKey || std::string(publicKey.get()).size() > kPublicKeyFieldSize - 2) {
        error = "signing.key: the public key text does not fit the launcher's reader";
        return false;
    }
    const std::string work = makeWorkFolderBeside(outPath);
    if (work.empty()) {
        error = "cannot create a work folder beside " + outPath;
        return false;
    }
    // Removes the work folder on every return, including after a successful rename, when the
    // finished package is no longer inside it.
    PathRemover removeWork(work);
    Package package;
    package.launcherImage = tools.launcherImage;
    package.tail = tailOf(m, publicKey.get());
    for (const auto& [name, value] : m.params) package.params.push_back({name, value});
    EntryWriter writer(key.get(), work, progress, error);
    if (!makeEntries(m, tools, writer)) return false;
    package.entries = std::move(writer.entries);
    const std::string finished = work + "/package";
    if (!writePackage(finished, package, error)) return false;
    // Sizes are taken before the rename, while the package is still at its work path. The input
    // count adds the launcher image to the entries' uncompressed bytes.
    sizes = {sizeOf(tools.launcherImage) + writer.input, sizeOf(finished)};
    // The package replaces outPath only after it was written completely.
    if (std::rename(finished.c_str(), outPath.c_str()) != 0) {
        error = "cannot rename the package into " + outPath;
        return false;
    }
    return true;
}

}  // namespace ravel::pack
