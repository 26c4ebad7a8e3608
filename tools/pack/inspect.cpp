/*
 * Reads a package back the way the launcher does and checks its archive signatures.
 * readPackageContents holds the whole file in memory and finds the tail and params markers. It
 * reads the Params pairs after the params marker, then the Tail fields and the entry headers
 * between the tail marker and the params marker's start. Each entry keeps its offset into the held
 * bytes so later calls can decode it. verifyPackage first imports the key and matches the entry
 * names to what the Tail announces. It then decompresses every ".p2.l2" entry and checks that its
 * signature block is the archive's last item, sits where its offset says, and signs the bytes
 * before it. QuietStdout silences the launcher readers' console output throughout.
 */
#include "tools/pack/inspect.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "archive/lzmacodec.h"
#include "archive/rangehash.h"
#include "common/handles.h"
#include "common/utils.h"
#include "format/constants.h"
#include "format/streamutils.h"
#include "packaging/readback.h"
#include "tools/pack/build.h"
#include "tools/pack/output.h"

namespace ravel::pack {

namespace {

// An entry's header as the launcher's readers read it.
struct EntryHeader {
    // The numeric entry type as parsed by atol; kEntryFolder marks a folder.
    long type = 0;
    std::string path;
    long length = 0;  // 0 for folders, which carry no length
};

// False at the end of the entries: an empty type field or the stream's end.
bool readEntryHeader(FILE* f, EntryHeader& e) {
    // An empty type text ends the walk; this is also what a read at the stream's end gives.
    const std::string type = readText(f, "Archive File Type", kTextFieldSize);
    if (type.empty()) return false;
    e.type = atol(type.c_str());
    e.path = readText(f, "Archive File Path", kTextFieldSize);
    // Folders carry no length field, so reading one would consume the start of the next header.
    e.length = e.type == kEntryFolder ? 0 : readInt(f, "Archive File Length");
    return true;
}

// Steps over length bytes of content, which must end by end.
bool skipContent(FILE* f, long length, long end) {
    // Compares length against the room left (end - at) rather than at + length, so a huge length
    // cannot overflow. For example, at 100, end 150 and length 60 fail because only 50 bytes
    // remain. An ftell failure also fails.
    const long at = ftell(f);
    return at >= 0 && length >= 0 && length <= end - at && fseek(f, length, SEEK_CUR) == 0;
}

bool atEnd(FILE* f, long end) {
    const long at = ftell(f);
    // An ftell failure counts as the end, so loops that test this stop.
    return at < 0 || at >= end;
}

// Walks a p2 archive's entries up to its signature block, as the launcher's
// check does: true with the stream after the block's length field and start
// where the block begins.
bool findSignatureBlock(FILE* f, long size, long& start) {
    EntryHeader e;
    // start is taken before each header is read, so when the signature entry is found it holds the
    // offset where that entry's header begins.
    for (start = ftell(f); readEntryHeader(f, e); start = ftell(f)) {
        if (e.type == kEntryFolder) continue;
        if (e.path == kSignatureBlockName) return true;
        if (!skipContent(f, e.length, size)) return false;
    }
    return false;
}

// The bytes in a file of their own, kept in memory: the range hash reads a
// descriptor.
FilePtr fileHolding(const std::string& bytes) {
    // The memory file gives mixedDigestOfRange a real descriptor without touching disk. The stream
    // is rewound after filling so the entry walk starts at byte 0. Any failed step yields an empty
    // pointer.
    FilePtr f = streamOver(UniqueFd(memfd_create("p2 archive", MFD_CLOEXEC)), "w+b");
    const bool filled = f && fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size() &&
                        fflush(f.get()) == 0 && fseek(f.get(), 0, SEEK_SET) == 0;
    return filled ? std::move(f) : FilePtr();
}

// Reports only that a signature block is present; whether the signature holds is checked by
// verifyP2Archive.
bool hasSignatureBlock(const std::string& p2) {
    FilePtr f = streamOverBytes(p2, 0, p2.size());
    const QuietStdout quiet;
    long start = -1;
    return f && findSignatureBlock(f.get(), static_cast<long>(p2.size()), start);
}

// Even-length text of hex digits only.
bool isHexText(const std::string& text) {
    // Empty text passes this test, so callers that need content check for emptiness separately.
    return text.size() % 2 == 0 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::vector<unsigned char> bytesOfHex(const std::string& hex) {
    // The buffer has room for half the digits plus two spare bytes and is then cut to the count
    // hexToBytes returns. For example, "0a1b" gets 4 bytes and keeps 2.
    std::vector<unsigned char> bytes(hex.size() / 2 + 2);
    bytes.resize(static_cast<size_t>(hexToBytes(bytes.data(), static_cast<int>(bytes.size()), hex.c_str())));
    return bytes;
}

// The launcher's check of a signed range (archive/extract.cpp): the mixed
// digest of its first signedBytes bytes, and verifySignature.
bool signatureMatches(int fd, long signedBytes, const std::string& hex, Rsa_key* key) {
    // The signature is checked against the digest of the first signedBytes bytes of fd, so the
    // signature block itself is left out.
    const std::vector<unsigned char> sig = bytesOfHex(hex);
    unsigned char digest[kMixedDigestSize];
    return mixedDigestOfRange(fd, signedBytes, digest) == RangeHashResult::ok &&
           verifySignature(sig.data(), static_cast<unsigned long>(sig.size()), digest, key);
}

void readTail(FILE* f, TailFields& t) {
    // Fields are read in table order, each with its own reader size, and this order must match the
    // order in which the Tail is written.
    for (size_t i = 0; i < kTailFieldCount; ++i)
        t.*kTailFieldMembers[i] = readText(f, kTailFields[i].label, kTailFields[i].readerSize);
}

void readParams(PackageContents& c, size_t from) {
    // The block is bounded by kParamsBlockSize after the marker or by the file's end, whichever
    // comes first.
    const size_t to = std::min(c.data.size(), from + kParamsBlockSize);
    FilePtr f = streamOverBytes(c.data, from, to);
    if (!f) return;
    const long count = readInt(f.get(), "Params Count");
    // A count larger than the pairs present stops at the block's end instead of reading past it.
    // If the stream cannot be made, params stay empty without an error.
    for (long i = 0; i < count && !atEnd(f.get(), static_cast<long>(to - from)); ++i) {
        Param p;
        p.name = readText(f.get(), "Param Name", kParamNameSize);
        p.value = readText(f.get(), "Param Value", kParamValueSize);
        c.params.push_back(p);
    }
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isSignedArchive(const PackageContents& c, const TopEntry& e) {
    std::string p2, ignored;
    // A decode failure is not reported here: such an archive is listed as unsigned, and
    // verifyPackage reports the decode error.
    return decompressEntry(c, e, p2, ignored) && hasSignatureBlock(p2);
}

// The top-level entries up to end, the params marker's start.
bool readEntries(PackageContents& c, FILE* f, long end, std::string& error) {
    EntryHeader h;
    while (readEntryHeader(f, h)) {
        TopEntry e;
        e.type = h.type;
        e.path = h.path;
        if (h.type != kEntryFolder) {
            e.length = h.length;
            // The stream spans c.data from byte 0, so this position is the content's offset in the
            // whole package. Folders keep offset and length 0.
            e.offset = ftell(f);
            if (!skipContent(f, h.length, end)) {
                error = "the entry " + e.path + " runs past the end of the entries";
                return false;
            }
        }
        e.isArchive = endsWith(e.path, ".p2.l2");
        // Each archive is decompressed here just to mark it signed or unsigned, so reading a
        // package costs one full decode per archive.
        e.signedArchive = e.isArchive && isSignedArchive(c, e);
        c.entries.push_back(e);
    }
    return true;
}

// The Tail block and the entries: bytes [tailEnd, paramsStart).
bool readTailAndEntries(PackageContents& c, size_t tailEnd, size_t paramsStart, std::string& error) {
    // The stream reaches at least tailEnd so that the seek succeeds even when the params marker
    // begins before it; readEntries then finds no room for entries.
    FilePtr f = streamOverBytes(c.data, 0, std::max(tailEnd, paramsStart));
    if (!f || fseek(f.get(), static_cast<long>(tailEnd), SEEK_SET) != 0) {
        error = "cannot read the Tail block";
        return false;
    }
    readTail(f.get(), c.tail);
    return readEntries(c, f.get(), static_cast<long>(paramsStart), error);
}

// The entry names the Tail announces, in the launcher's order.
std::vector<std::string> expectedNames(const TailFields& t, const std::string& runtimeName) {
    // The same order and conditions as makeEntries in build.cpp.
    std::vector<std::string> names = {"lzma32", "nativesplash.png", archiveEntryName("Ravelkit", t.guVersion),
                                      versionEntryName("Ravelkit")};
    if (!t.jreVersion.empty()) names.push_back(archiveEntryName(runtimeName, t.jreVersion));
    if (!t.appVersion.empty()) {
        names.push_back(archiveEntryName(t.appName, t.appVersion));
        names.push_back(versionEntryName(t.appName));
    }
    return names;
}

// The Tail carries no runtime name, so it comes from the "jre_name" Param. The last such pair
// wins, and the result is empty when there is none.
std::string runtimeNameOf(const PackageContents& c) {
    std::string name;
    for (const Param& p : c.params)
        if (p.name == "jre_name") name = p.value;
    return name;
}

// The entries are exactly the ones the Tail announces, in the launcher's order.
bool hasAnnouncedEntries(const PackageContents& c, std::string& error) {
    const std::vector<std::string> expected = expectedNames(c.tail, runtimeNameOf(c));
    // Reports the first mismatch with its 1-based position, or "missing" when the package has
    // fewer entries than expected.
    for (size_t i = 0; i < expected.size(); ++i) {
        if (i >= c.entries.size() || c.entries[i].path != expected[i]) {
            error = "entry " + std::to_string(i + 1) + " should be " + expected[i] + " but is " +
                    (i < c.entries.size() ? c.entries[i].path : std::string("missing"));
            return false;
        }
    }
    // Entries beyond the announced ones are rejected: for example, with 4 expected names, a fifth
    // entry fails as "entry 5 (…)".
    if (c.entries.size() > expected.size()) {
        error = "entry " + std::to_string(expected.size() + 1) + " (" + c.entries[expected.size()].path +
                ") is more than the Tail announces; the launcher never reads it";
        return false;
    }
    return true;
}

}  // namespace

bool importPublicKey(const std::string& hex, RsaKeyPtr& key, std::string& error) {
    // Empty and non-hex text get separate messages, since an empty key usually means the package
    // was built without one.
    if (hex.empty() || !isHexText(hex)) {
        error = hex.empty() ? "the package carries no public key (give one with --key)"
                            : "the public key is not hexadecimal text";
        return false;
    }
    const std::vector<unsigned char> der = bytesOfHex(hex);
    {
        // The braces limit the silenced output to the key import itself.
        const QuietStdout quiet;
        key.reset(loadDEREncodedPublicKey(der.data(), static_cast<unsigned long>(der.size())));
    }
    if (!key) error = "the public key cannot be imported";
    return static_cast<bool>(key);
}

bool readPackageContents(const std::string& path, PackageContents& c, std::string& error) {
    if (!readWholeFile(path, c.data)) {
        error = isMissing(path) ? path + " does not exist" : "cannot read " + path;
        return false;
    }
    // markerScanEnd gives the offset just past each marker. The params marker must not end before
    // the tail marker does.
    const size_t tailEnd = markerScanEnd(c.data, tailMarker());
    const size_t paramsEnd = markerScanEnd(c.data, paramsMarker());
    if (tailEnd == std::string::npos || paramsEnd == std::string::npos || paramsEnd < tailEnd) {
        error = path + " is not a package: its tail marker or params marker is missing";
        return false;
    }
    // The image is every byte before the tail marker begins.
    c.imageBytes = static_cast<long long>(tailEnd - kTailMarkerLength);
    const QuietStdout quiet;
    readParams(c, paramsEnd);
    // The entries end where the params marker begins.
    return readTailAndEntries(c, tailEnd, paramsEnd - kParamsMarkerLength, error);
}

bool decompressP2L2(const char* bytes, size_t length, std::string& p2, std::string& error) {
    // The whole decoded archive is held in memory, and a failure's text comes from the codec.
    MemorySource source(reinterpret_cast<const uint8_t*>(bytes), length);
    std::vector<uint8_t> out;
    VectorSink sink(out);
    const LzmaResult result = lzmaDecode(source, sink);
    if (result != LzmaResult::ok) {
        error = lzmaResultText(result);
        return false;
    }
    p2.assign(out.begin(), out.end());
    return true;
}

bool decompressEntry(const PackageContents& c, const TopEntry& e, std::string& p2, std::string& error) {
    // Prefixes the codec's reason with the entry's path so the caller can name the bad entry.
    if (decompressP2L2(c.data.data() + e.offset, static_cast<size_t>(e.length), p2, error)) return true;
    error = e.path + ": " + error;
    return false;
}

bool verifyP2Archive(const std::string& p2, Rsa_key* key, std::string& error) {
    FilePtr f = fileHolding(p2);
    const QuietStdout quiet;
    const long size = static_cast<long>(p2.size());
    long start = -1;
    if (!f || !findSignatureBlock(f.get(), size, start)) {
        error = f ? "it has no signature block" : "it cannot be held for reading";
        return false;
    }
    // The block's first field must equal its own start, which is also the count of signed bytes.
    // For example, a block starting at byte 9,400 must read 9400, and the digest then covers bytes
    // 0 to 9,399.
    const long offset = readInt(f.get(), "Signature Length");
    const std::string hex = readText(f.get(), "Signature Hex", kSignatureHexFieldSize);
    // After the hex text the stream must be at the archive's end, so nothing can follow the block
    // unsigned.
    if (offset != start || !atEnd(f.get(), size) || !isHexText(hex)) {
        error = "its signature block is malformed or not at its place";
        return false;
    }
    if (!signatureMatches(fileno(f.get()), start, hex, key)) {
        error = "its signature does not match the key";
        return false;
    }
    return true;
}

std::string describePackage(const PackageContents& c) {
    std::ostringstream out;
    out << "Launcher image: " << c.imageBytes << " bytes\nTail:\n";
    for (size_t i = 0; i < kTailFieldCount; ++i) {
        std::string shown = c.tail.*kTailFieldMembers[i];
        // Long values such as a public key are cut to their first 32 characters, followed by "..."
        // and the full length.
        if (shown.size() > 64) shown = shown.substr(0, 32) + "..." + " (" + std::to_string(shown.size()) + " characters)";
        out << "  " << kTailFields[i].label << ": " << shown << "\n";
    }
    out << "Entries:\n";
    for (const TopEntry& e : c.entries) {
        out << "  " << e.path << "  type " << e.type << "  " << e.length << " bytes";
        if (e.isArchive) out << (e.signedArchive ? "  signed" : "  unsigned");
        out << "\n";
    }
    out << "Params (" << c.params.size() << "):\n";
    for (const Param& p : c.params) {
        // Values over 100 characters are shown as their first 99 characters and "...".
        const std::string shown = p.value.size() > 100 ? p.value.substr(0, 99) + "..." : p.value;
        out << "  " << p.name << " = " << shown << "\n";
    }
    return out.str();
}

bool verifyPackage(const PackageContents& c, const std::string& publicKeyHex, std::string& report,
                   std::string& error) {
    RsaKeyPtr key;
    // The key and the entry names are checked before any archive is decoded. Entries that are not
    // archives, such as lzma32 or the version texts, carry no signature and are skipped.
    if (!importPublicKey(publicKeyHex, key, error) || !hasAnnouncedEntries(c, error)) return false;
    for (const TopEntry& e : c.entries) {
        if (!e.isArchive) continue;
        std::string p2, why;
        // Stops at the first bad archive; report keeps the lines of the archives verified before
        // it.
        if (!decompressEntry(c, e, p2, why) || !verifyP2Archive(p2, key.get(), why)) {
            error = e.path + ": " + why;
            return false;
        }
        report += e.path + ": signature verified\n";
    }
    return true;
}

}  // namespace ravel::pack
