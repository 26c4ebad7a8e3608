// Building a package from a checked manifest (tools/pack/manifest.h).
//
// The package is the launcher image, the Tail block made from the manifest,
// the top-level entries in the launcher's order (the LZMA tool, the splash
// picture, the updater archive and version file, the runtime archive when
// one is carried, the application archive and version file when one is
// carried) and the Params block. Folders become signed p2 archives
// compressed as ".p2.l2". Nothing depends on the clock or on the order in
// which the file system lists names, and signing is reproducible
// (packaging/signing.h), so the same inputs give the same bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "packaging/p2archive.h"
#include "tools/pack/manifest.h"

namespace ravel::pack {

struct BuildTools {
    std::string launcherImage;  // build/bin/ravelkit-launcher
    std::string lzmaTool;       // build/bin/lzma32
};

// How the writing of one archive goes: its entry name and the library's
// report (packaging/p2archive.h).
using ArchiveProgress = std::function<void(const std::string& archive, const P2Progress&)>;

// What a build or a published runtime is made of and comes to.
struct PackSizes {
    uint64_t input = 0;   // uncompressed: the files carried as they are and the archives before compression
    uint64_t output = 0;  // the package, or the published archive
};

// Writes the package to outPath (mode 0755), complete or not at all, telling
// progress (may be empty) about each archive. false with one line in error
// on failure.
bool buildPackage(const Manifest& manifest, const BuildTools& tools, const std::string& outPath,
                  const ArchiveProgress& progress, PackSizes& sizes, std::string& error);

// The top-level entry names the launcher expects.
std::string archiveEntryName(const std::string& name, const std::string& version);  // Ravelkit-N-V-archive.p2.l2
std::string versionEntryName(const std::string& name);                               // Ravelkit-N-version.txt

// The public key text of a private key file, as the Tail carries it; false
// with a reason naming field when the file is no private key.
bool publicKeyOfKeyFile(const std::string& keyFile, const std::string& field, std::string& hex,
                        std::string& error);

}  // namespace ravel::pack
