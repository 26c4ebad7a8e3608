// Writing p2 archives: a folder tree as archive entries, closed by the
// signature block, optionally LZMA-compressed into a ".p2.l2" file.
//
//   entries... | signature block
//   signature block: "0" NUL kSignatureBlockName NUL
//                    ASB length NUL offset NUL signature hex NUL
//
// The ASB length counts the last two fields with their NULs; the offset is
// where the block begins, which is also the length of the signed range. The
// signature is RSASSA-PSS (packaging/signing.h) over the mixed digest of
// bytes 0 up to the offset.
//
// The seal options exist so that tests can write archives a launcher must
// refuse. Failures return false with a reason in error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "archive/crypt.h"
#include "archive/lzmacodec.h"
#include "format/constants.h"

namespace ravel::pack {

enum class P2Seal {
    kSigned,            // a valid signature block
    kNoSignatureBlock,  // the entries only
    kWrongSignature,    // a well-formed block whose signature does not match
};

// What the writing of an archive is doing, for a display of its progress:
// the entries are written and hashed (seal), then the finished archive is
// compressed (compress), which takes most of the time. A step may be told
// many times; the last time of each step gives its final count.
struct P2Progress {
    enum class Step { seal, compress };
    Step step = Step::seal;
    uint64_t done = 0;   // bytes written into the archive (seal) or read by the compressor (compress)
    uint64_t total = 0;  // the archive's bytes when compressing; 0 (not known) while sealing
};
using P2ProgressFn = std::function<void(const P2Progress&)>;

struct P2Options {
    // Relative path -> pack200 stream (starting kPack200Magic), each stored as
    // a type-2 entry after the tree's entries.
    std::map<std::string, std::string> pack200;
    P2Seal seal = P2Seal::kSigned;
    bool lowerCaseHex = false;  // signature hex digits in lower case
    // >= 0: the finished archive is cut to this many bytes.
    long truncateTo = -1;
    // Told how the writing goes (may be empty).
    P2ProgressFn progress;
};

// The hex text of a signature as the signature block carries it: two digits
// a byte, upper case unless lowerCase.
std::string hexText(const unsigned char* bytes, size_t n, bool lowerCase = false);

// The signature block for a signed range of offset bytes and the signature's
// hex text.
std::string encodeSignatureBlock(long offset, const std::string& signatureHex);

// Appends the entries of the tree below folder: a type-1 entry for each
// folder before its contents, a type-0 entry for each file, names in byte
// order, paths relative with "/". A symbolic link to a file is stored as a
// copy of that file; links to folders and special files are refused.
bool appendTreeEntries(std::string& out, const std::string& folder, std::string& error);

// Closes encoded entries in place according to seal (key may be nullptr
// only for kNoSignatureBlock).
bool sealP2Archive(std::string& archive, Rsa_key* key, P2Seal seal, std::string& error,
                   bool lowerCaseHex = false);

// Streams the tree below folder (an empty string: no tree) and the pack200
// entries into outPath, hashing as it writes, then seals and truncates as
// options say. Memory use does not grow with the tree.
bool writeP2Archive(const std::string& folder, const std::string& outPath, Rsa_key* key,
                    const P2Options& options, std::string& error);

// writeP2Archive, then LZMA (".lzma" format) into outPath, normally named
// "....p2.l2". The uncompressed archive is a temporary file beside outPath
// and is removed.
bool writeP2L2Archive(const std::string& folder, const std::string& outPath, Rsa_key* key,
                      const P2Options& options, std::string& error,
                      uint32_t preset = kLzmaDefaultPreset);

}  // namespace ravel::pack
