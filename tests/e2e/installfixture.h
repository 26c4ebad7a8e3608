// Packages for the install tests: the LZMA tool, a splash picture, a signed
// updater archive (launch file + the probe classes of tests/java/probe),
// and, offline, a signed runtime archive and a signed application archive,
// in the order the launcher reads them.
#pragma once

#include <string>

#include "packaging/p2archive.h"
#include "packaging/package.h"

namespace ravel::test {

inline constexpr const char* kInstallGuVersion = "00032144438";
inline constexpr const char* kInstallJreVersion = "00000000017";
inline constexpr const char* kInstallAppVersion = "00000000003";
inline constexpr const char* kInstallRuntimeName = "jre17";

enum class RuntimeKind {
    kReal,      // the machine's JDK cut down with jlink (tests/java/javafixture.h)
    kStandIn,   // bin/java is a script that records how it was started
};

struct OfflineSetup {
    RuntimeKind runtime = RuntimeKind::kStandIn;
    pack::P2Seal updaterSeal = pack::P2Seal::kSigned;
    pack::P2Seal runtimeSeal = pack::P2Seal::kSigned;
    pack::P2Seal appSeal = pack::P2Seal::kSigned;
    std::string installType = "perm_user";
    std::string lzmaTool;  // the package's LZMA tool (a path); empty: the build's lzma32
    bool withKey = true;   // the package carries the test key's public half
};

// Version folder names in the master folder.
std::string updaterFolderName();
std::string runtimeFolderName();
std::string appFolderName();

// The package (launcher image, Tail block with the test key's public key,
// entries, "jre_name" in the Params block). Archives are written into
// scratchFolder; the real runtime's archive is made once per build folder.
pack::Package offlinePackage(const OfflineSetup& setup, const std::string& scratchFolder);

// An online package: the same first four entries (LZMA tool, splash
// picture, signed updater and its version file), no runtime and no
// application; "Update URL" is updateUrl.
pack::Package onlinePackage(const std::string& scratchFolder, const std::string& updateUrl);

// A runtime archive (.p2.l2) sealed as asked, the one an offline package
// carries and an update server hands out. Returns its path (the real
// runtime's signed archive is shared, made once per build folder).
std::string runtimeArchive(RuntimeKind kind, pack::P2Seal seal, const std::string& scratchFolder);

// A runtime's files as its archive unpacks them (bin/java, bin/unpack200;
// not the packed jar), written straight into folder: an install made
// without the launcher, as an older one left it.
void writeRuntimeTree(const std::string& folder, RuntimeKind kind);

// The splash picture the packages carry.
std::string splashPicturePath();

// The stand-in runtime's java appends, for every start, "uid=<uid>", then
// its argument vector one per line ($0 first), then "--", to the file named
// by RAVEL_JAVA_LOG.
inline constexpr const char* kJavaLogVariable = "RAVEL_JAVA_LOG";

}  // namespace ravel::test
