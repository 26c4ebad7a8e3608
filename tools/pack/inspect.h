// Reading a package back with the launcher's own code: both markers found by
// its scan (scanToMarker) from the first byte, the Tail fields, the Params
// pairs and the entry headers through its field readers (format/streamutils)
// at the sizes of format/constants.h, the top-level entries being those
// between the Tail block and the params marker; and an archive's signature
// checked as the launcher checks it (archive/rangehash, archive/crypt). The
// launcher's console diagnostics are not shown: the tool reports in its own
// words.
#pragma once

#include <string>
#include <vector>

#include "archive/crypt.h"
#include "packaging/package.h"

namespace ravel::pack {

struct TopEntry {
    std::string path;
    long type = 0;
    long long length = 0;      // content bytes (0 for folders)
    long long offset = 0;      // where the content begins in the package
    bool isArchive = false;    // a ".p2.l2" entry
    bool signedArchive = false;  // holds a signature block (not yet checked)
};

struct PackageContents {
    TailFields tail;
    std::vector<TopEntry> entries;
    std::vector<Param> params;
    long long imageBytes = 0;  // the launcher image before the tail marker
    std::string data;          // the whole package
};


// false with a reason when the package cannot be read or a block is missing.
bool readPackageContents(const std::string& path, PackageContents& out, std::string& error);

// The text report of inspect: Tail fields, entries, Params pairs.
std::string describePackage(const PackageContents& contents);

// Checks every ".p2.l2" entry's signature with the key given as the Tail's
// hex text; also that the entries are the ones the Tail announces. false
// with the first bad entry named in error; report lists each entry checked.
bool verifyPackage(const PackageContents& contents, const std::string& publicKeyHex, std::string& report,
                   std::string& error);

// The key the launcher would import from the Tail's hex text; false with a
// reason when the text is empty, not hex or no key.
bool importPublicKey(const std::string& hex, RsaKeyPtr& key, std::string& error);

// The p2 archive that length bytes of ".p2.l2" data decode to, or false with
// the codec's reason.
bool decompressP2L2(const char* bytes, size_t length, std::string& p2, std::string& error);

// The p2 archive inside a ".p2.l2" entry, or false when it does not decode.
bool decompressEntry(const PackageContents& contents, const TopEntry& entry, std::string& p2, std::string& error);

// Checks one decompressed p2 archive's signature block (found by the entry
// walk, at the place its offset names, the last thing in the archive) and
// its signature over the bytes before it.
bool verifyP2Archive(const std::string& p2, Rsa_key* key, std::string& error);

}  // namespace ravel::pack
