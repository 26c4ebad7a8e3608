/*
 * Builds the packages and archives the install tests use. runtimeTree lays out a runtime folder,
 * seal packs a folder into a .p2.l2 archive with the test key, and the archives are added as file
 * entries to a pack::Package in a fixed order: updaterPackage adds the LZMA tool, splash picture,
 * updater archive and its version file, onlinePackage sets the update URL, and offlinePackage
 * appends the runtime and application archives. Each public function loads the test key itself and
 * throws std::runtime_error when the key is missing or sealing fails. The real runtime's signed
 * archive is cached in the build folder, named after a hash of the public key.
 */
#include "tests/e2e/installfixture.h"

#include <filesystem>
#include <stdexcept>

#include "archive/crypt.h"
#include "common/handles.h"
#include "packaging/entries.h"
#include "packaging/signing.h"
#include "tests/e2e/sandbox.h"
#include "tests/java/javafixture.h"
#include "tests/support/testkey.h"
#include "tests/support/testsupport.h"

namespace fs = std::filesystem;

namespace ravel::test {

namespace {

// Fast to compress: the tests care about the format, not the ratio.
constexpr uint32_t kTestPreset = 1;

const std::string kPackedJar = std::string("\xCA\xFE\xD0\x0D", 4) + "PK-extra-jar-bytes";

// The script appends to the file named by RAVEL_JAVA_LOG, or to /dev/null when that is unset, so a
// run without the variable still succeeds; /usr/bin/id is called by full path so the uid line does
// not depend on PATH.
const char* kJavaStandIn =
    "#!/bin/sh\n"
    "# Stand-in for a runtime's java: records how it was started.\n"
    "{ echo \"uid=$(/usr/bin/id -u)\"; for a in \"$0\" \"$@\"; do echo \"$a\"; done; echo --; } "
    ">> \"${RAVEL_JAVA_LOG:-/dev/null}\"\n";

// The mode ends up as 0755, so other sandbox users can run the file as well as its owner.
void writeExecutable(const std::string& path, const std::string& content) {
    writeFile(path, content);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// how becomes options.seal; each pack200 pair maps a path inside the archive to the bytes stored
// for it, and the error text from writeP2L2Archive is passed on as the exception message.
void seal(const std::string& folder, const std::string& out, Rsa_key* key, pack::P2Seal how,
          const std::map<std::string, std::string>& pack200 = {}) {
    pack::P2Options options;
    options.seal = how;
    options.pack200 = pack200;
    std::string error;
    if (!pack::writeP2L2Archive(folder, out, key, options, error, kTestPreset)) throw std::runtime_error(error);
}

// The runtime tree: the given bin/java (or the real runtime), the unpack200
// stand-in in bin, and one packed jar that the stand-in unpacks.
void runtimeTree(const std::string& folder, RuntimeKind kind) {
    fs::create_directories(folder + "/bin");
    if (kind == RuntimeKind::kReal) {
        // copy_symlinks copies links inside the runtime as links instead of copying what they
        // point to.
        fs::copy(javaFixture().jre, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } else {
        writeExecutable(folder + "/bin/java", kJavaStandIn);
    }
    // overwrite_existing replaces any bin/unpack200 the copied runtime already has.
    fs::copy_file(buildDir() + "/bin/test-unpack200", folder + "/bin/unpack200",
                  fs::copy_options::overwrite_existing);
}

// The real runtime's archive takes a while to compress; it is made once per
// test program (each has its own key) and build folder.
std::string cachedRealRuntimeArchive(Rsa_key* key) {
    // The public key's hex text identifies the key; its std::hash becomes the file id, so programs
    // with different keys never share an archive.
    MallocPtr<char> hex(allocPublicKeyHex(key));
    const std::string root = buildDir() + "/test-install";
    fs::create_directories(root);
    FileLock lock(root + "/lock");
    const std::string id = std::to_string(std::hash<std::string>{}(hex.get()));
    const std::string archive = root + "/runtime-" + id + ".p2.l2";
    // Cache hit: the archive is only ever given this name by the rename below.
    if (exists(archive)) return archive;
    const std::string tree = root + "/runtime-tree-" + id;
    // Clears any tree left by an earlier build that did not finish, so the copy starts from an
    // empty folder.
    fs::remove_all(tree);
    runtimeTree(tree, RuntimeKind::kReal);
    seal(tree, archive + ".tmp", key, pack::P2Seal::kSigned, {{"lib/extra.jar", kPackedJar}});
    // Writing to .tmp and renaming means the final name only ever appears for a complete archive.
    fs::rename(archive + ".tmp", archive);
    fs::remove_all(tree);
    return archive;
}

// For example, ("Foo", "00000000003") gives "Ravelkit-Foo-00000000003-complete".
std::string folderName(const std::string& name, const std::string& version) {
    return "Ravelkit-" + name + "-" + version + "-complete";
}

}  // namespace

std::string updaterFolderName() { return folderName("Ravelkit", kInstallGuVersion); }
std::string runtimeFolderName() { return folderName(kInstallRuntimeName, kInstallJreVersion); }
std::string appFolderName() { return folderName("Foo", kInstallAppVersion); }

void writeRuntimeTree(const std::string& folder, RuntimeKind kind) { runtimeTree(folder, kind); }

std::string splashPicturePath() { return sourceDir() + "/docs/splash-picture.png"; }

// Only the real runtime sealed as signed is cached; every other combination is rebuilt as
// scratch/runtime.p2.l2 on each call, overwriting any earlier one in the same scratch folder.
std::string runtimeArchive(RuntimeKind kind, pack::P2Seal how, const std::string& scratch) {
    RsaKeyPtr key(loadOrMakeTestKey());
    if (!key) throw std::runtime_error("no test key");
    if (kind == RuntimeKind::kReal && how == pack::P2Seal::kSigned) return cachedRealRuntimeArchive(key.get());
    const std::string archive = scratch + "/runtime.p2.l2";
    runtimeTree(scratch + "/runtime", kind);
    seal(scratch + "/runtime", archive, key.get(), how, {{"lib/extra.jar", kPackedJar}});
    return archive;
}

namespace {

// The package's settings and its first four entries (LZMA tool, splash
// picture, updater archive and version file), with the test key.
pack::Package updaterPackage(const std::string& scratch, pack::P2Seal updaterSeal, Rsa_key* key,
                             const std::string& lzmaTool = buildDir() + "/bin/lzma32") {
    // The hex text is copied into the Tail block below; MallocPtr frees the allocation afterwards.
    MallocPtr<char> publicHex(allocPublicKeyHex(key));
    const std::string updater = scratch + "/updater";
    // The updater folder is written with default launch file fields, then sealed as updaterSeal
    // asks.
    installUpdater(updater, LaunchFileFields{});
    seal(updater, scratch + "/updater.p2.l2", key, updaterSeal);

    pack::Package p = basicPackage();
    p.tail.guVersion = kInstallGuVersion;
    p.tail.publicKey = publicHex.get();
    p.params = {{"jre_name", kInstallRuntimeName}};
    const std::string gu = kInstallGuVersion;
    // Entries are appended in the order the launcher reads them; with the default version the
    // archive entry is "Ravelkit-Ravelkit-00032144438-archive.p2.l2".
    std::string& e = p.entries;
    pack::appendFileEntry(e, "lzma32", readFile(lzmaTool));
    pack::appendFileEntry(e, "nativesplash.png", readFile(splashPicturePath()));
    pack::appendFileEntry(e, "Ravelkit-Ravelkit-" + gu + "-archive.p2.l2", readFile(scratch + "/updater.p2.l2"));
    pack::appendFileEntry(e, "Ravelkit-Ravelkit-version.txt", gu + "\n");
    return p;
}

}  // namespace

pack::Package onlinePackage(const std::string& scratch, const std::string& updateUrl) {
    RsaKeyPtr key(loadOrMakeTestKey());
    if (!key) throw std::runtime_error("no test key");
    pack::Package p = updaterPackage(scratch, pack::P2Seal::kSigned, key.get());
    // Replaces the placeholder update URL set by basicPackage.
    p.tail.updateUrl = updateUrl;
    return p;
}

pack::Package offlinePackage(const OfflineSetup& setup, const std::string& scratch) {
    RsaKeyPtr key(loadOrMakeTestKey());
    if (!key) throw std::runtime_error("no test key");
    // Two calls, because the default lzmaTool only applies when the argument is left out; an empty
    // setup.lzmaTool means the build's lzma32.
    pack::Package p = setup.lzmaTool.empty() ? updaterPackage(scratch, setup.updaterSeal, key.get())
                                             : updaterPackage(scratch, setup.updaterSeal, key.get(), setup.lzmaTool);
    // The key is cleared only after the updater archive was sealed with it, so the archives stay
    // signed while the package carries no public key.
    if (!setup.withKey) p.tail.publicKey.clear();
    // For the real signed runtime this path is the shared cache outside scratch, not
    // scratch/runtime.p2.l2.
    const std::string runtime = runtimeArchive(setup.runtime, setup.runtimeSeal, scratch);

    const std::string app = scratch + "/app";
    fs::create_directories(app + "/data");
    writeFile(app + "/data/app.txt", "the application\n");
    seal(app, scratch + "/app.p2.l2", key.get(), setup.appSeal, {{"lib/app.jar", kPackedJar}});

    p.tail.appVersion = kInstallAppVersion;
    p.tail.jreVersion = kInstallJreVersion;
    p.tail.installType = setup.installType;
    std::string& e = p.entries;
    // With the header's constants the entry is "Ravelkit-jre17-00000000017-archive.p2.l2".
    pack::appendFileEntry(e, std::string("Ravelkit-") + kInstallRuntimeName + "-" + kInstallJreVersion +
                                 "-archive.p2.l2",
                          readFile(runtime));
    pack::appendFileEntry(e, std::string("Ravelkit-Foo-") + kInstallAppVersion + "-archive.p2.l2",
                          readFile(scratch + "/app.p2.l2"));
    pack::appendFileEntry(e, "Ravelkit-Foo-version.txt", std::string(kInstallAppVersion) + "\n");
    return p;
}

}  // namespace ravel::test
