// A package file as a whole: its detached signature "PACKAGE.sig", and the
// sign and verify commands built on it.
//
// The archives' signatures cover the archives only; the launcher image, the
// LZMA tool, the splash picture, the version files and the Tail and Params
// blocks lie outside them. PACKAGE.sig signs every byte of the file, with the
// same key and the same scheme as the archives: RSASSA-PSS
// (packaging/signing.h) over the mixed digest, SHA-256 then Keccak-256
// (archive/rangehash.h), of bytes [0, size) of the file; it is checked with
// the launcher's own verifySignature (archive/crypt.h).
//
// The .sig file is one line: the signature as hexadecimal digits, upper
// case, exactly as an archive's signature block carries it (1,024 digits for
// the 4,096-bit keys of keygen), ended by a line feed. Readers take either
// case, and the line without its line feed.
#pragma once

#include <string>

#include "archive/crypt.h"

namespace ravel::pack {

// PACKAGE.sig: the name the signature of file has beside it.
std::string signatureFileOf(const std::string& file);

// The public key a check uses: the one in keyFile (KEY.pub) when given,
// otherwise carriedHex, a package's Tail text, which carriedLine describes
// for the report.
struct CheckKey {
    RsaKeyPtr key;
    std::string hex;
    std::string line;  // "key: ...", ended by a line feed
};
bool chooseKey(const std::string& keyFile, const std::string& carriedHex, const std::string& carriedLine,
               CheckKey& out, std::string& error);

// The .sig text (with its line feed) of the whole file at path.
bool signWholeFile(const std::string& path, Rsa_key* key, std::string& sigText, std::string& error);

// Whether the .sig file sigFile holds a signature of every byte of path
// under key; false with one line that names sigFile.
bool wholeFileSignatureMatches(const std::string& path, const std::string& sigFile, Rsa_key* key,
                               std::string& error);

// `sign`: writes PACKAGE.sig (complete or not at all) with the private key
// in keyFile, which must be the one the package was built with. sigFile
// receives the name written.
bool signPackage(const std::string& package, const std::string& keyFile, std::string& sigFile, std::string& error);

struct PackageCheck {
    std::string package;
    std::string keyFile;  // KEY.pub; empty: the key the package carries
    std::string sigFile;  // --sig; empty: PACKAGE.sig when it exists
};

// `verify PACKAGE`: the whole-file signature when there is one, then every
// archive's signature, all against the same key. report ends with what was
// covered ("archives signed: ..." and "whole file: ..."); false with the
// first fault in one line.
bool checkPackage(const PackageCheck& check, std::string& report, std::string& error);

}  // namespace ravel::pack
