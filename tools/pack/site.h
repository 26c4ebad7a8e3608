// Checking an update server's folder of runtimes, as publish-runtime writes
// it (tools/pack/publish.h), the way the launcher fetches from it. For each
// "Ravelkit-<name>-version.txt" in the folder:
//   - the version as the launcher reads it (java/jredownload.h: up to the
//     first line feed, carriage return or blank, at most 50 characters,
//     decimal digits only), and nothing in the file but the version and one
//     line feed;
//   - the archive it announces, "Ravelkit-<name>-<version>-archive.p2.l2";
//   - that archive's signature under the key, checked as an archive inside
//     a package is (tools/pack/inspect.h).
// Archives that no version file announces are old releases and are not
// looked at.
#pragma once

#include <string>

namespace ravel::pack {

struct SiteCheck {
    std::string folder;
    std::string package;  // take the key this package carries...
    std::string keyFile;  // ...or the one in this KEY.pub
};

// report: the key used, one line per runtime ("<name>: version <v>, <archive>:
// signature verified", or "<name>: FAILED: <reason>") and a summary line.
// false when the folder or the key cannot be used, or a runtime fails: error
// is one line naming the first runtime at fault.
bool checkSite(const SiteCheck& check, std::string& report, std::string& error);

}  // namespace ravel::pack
