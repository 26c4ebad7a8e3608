// The update server's files for online packages: for runtime name N and
// version V, "Ravelkit-N-version.txt" holding V and a line feed, and
// "Ravelkit-N-V-archive.p2.l2", the runtime folder as a signed p2 archive
// compressed with LZMA. The launcher appends these names to its update URL;
// any static web server can serve the folder.
#pragma once

#include <string>

#include "tools/pack/build.h"

namespace ravel::pack {

struct RuntimeRelease {
    std::string runtimeFolder;  // must hold bin/java
    std::string name;           // the packages' runtime.name
    std::string version;        // decimal digits only
    std::string keyFile;        // the packages' signing key
    std::string outFolder;      // created if missing
};

// Writes the archive first and the version file last, each complete or not
// at all, so a server never announces a version whose archive is missing;
// progress (may be empty) follows the archive's writing, sizes receives the
// runtime's bytes before compression and the archive's. false with one line
// in error (naming the option at fault).
bool publishRuntime(const RuntimeRelease& release, const ArchiveProgress& progress, PackSizes& sizes,
                    std::string& error);

}  // namespace ravel::pack
