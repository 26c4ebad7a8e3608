#include "tools/pack/inspect.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "archive/lzmacodec.h"
#include "common/handles.h"
#include "tools/pack/build.h"
#include "tools/pack/limits.h"
#include "tools/pack/output.h"

namespace ravel::pack {

namespace {

const std::string kSignatureName = "qvArcSpBlock_DigitalSignature1";

// Bytes [pos, end) read as the launcher's field readers read them.
class FieldReader {
public:
    FieldReader(const std::string& data, size_t pos, size_t end) : data_(data), pos_(pos), end_(end) {}

    // readString of the given size: up to a NUL (consumed) or the end; at
    // most size-1 bytes, the rest of a longer field staying unread.
    std::string text(size_t size) {
        std::string out;
        while (pos_ < end_ && out.size() < size - 1) {
            const char c = data_[pos_++];
            if (c == '\0') return out;
            out.push_back(c);
        }
        return out;
    }
    long number() { return atol(text(40).c_str()); }
    size_t pos() const { return pos_; }
    bool skip(long long n) {
        if (n < 0 || static_cast<unsigned long long>(n) > end_ - pos_) return false;
        pos_ += static_cast<size_t>(n);
        return true;
    }
    bool atEnd() const { return pos_ >= end_; }

private:
    const std::string& data_;
    size_t pos_;
    size_t end_;
};

// The launcher's marker scan: the index after the first match, or npos. A
// byte that breaks a partial match is not compared with the first byte again.
size_t scanEnd(const std::string& data, const std::string& marker) {
    size_t j = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (j == marker.size()) return i;
        j = data[i] == marker[j] ? j + 1 : 0;
    }
    return j == marker.size() ? data.size() : std::string::npos;
}

TailFields readTail(FieldReader& in) {
    TailFields t;
    t.appName = in.text(kTextReaderSize);
    t.appVersion = in.text(kTextReaderSize);
    t.jreVersion = in.text(kTextReaderSize);
    t.guVersion = in.text(kTextReaderSize);
    t.minSplashMs = in.text(kTextReaderSize);
    t.publicKey = in.text(kPublicKeyReaderSize);
    t.canOverrideSplash = in.text(kTextReaderSize);
    t.installType = in.text(kTextReaderSize);
    t.silentParameter = in.text(kTextReaderSize);
    t.requiredJavaVersion = in.text(kTextReaderSize);
    t.updateUrl = in.text(kUpdateUrlReaderSize);
    return t;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool hasSignatureBlock(const std::string& p2) {
    FieldReader in(p2, 0, p2.size());
    while (!in.atEnd()) {
        const std::string type = in.text(kTextReaderSize);
        if (type.empty()) return false;
        const std::string path = in.text(kTextReaderSize);
        if (atol(type.c_str()) == 1) continue;
        const long length = in.number();
        if (path == kSignatureName) return true;
        if (!in.skip(length)) return false;
    }
    return false;
}

bool readEntries(PackageContents& c, size_t from, size_t to, std::string& error) {
    FieldReader in(c.data, from, to);
    while (!in.atEnd()) {
        const std::string type = in.text(kTextReaderSize);
        if (type.empty()) break;
        TopEntry e;
        e.type = atol(type.c_str());
        e.path = in.text(kTextReaderSize);
        if (e.type != 1) {
            e.length = in.number();
            e.offset = static_cast<long long>(in.pos());
            if (!in.skip(e.length)) {
                error = "the entry " + e.path + " runs past the end of the entries";
                return false;
            }
        }
        e.isArchive = endsWith(e.path, ".p2.l2");
        std::string p2, ignored;
        e.signedArchive = e.isArchive && decompressEntry(c, e, p2, ignored) && hasSignatureBlock(p2);
        c.entries.push_back(e);
    }
    return true;
}

// The entry names the Tail announces, in the launcher's order.
std::vector<std::string> expectedNames(const TailFields& t, const std::string& runtimeName) {
    std::vector<std::string> names = {"lzma32", "nativesplash.png", archiveEntryName("Ravelkit", t.guVersion),
                                      versionEntryName("Ravelkit")};
    if (!t.jreVersion.empty()) names.push_back(archiveEntryName(runtimeName, t.jreVersion));
    if (!t.appVersion.empty()) {
        names.push_back(archiveEntryName(t.appName, t.appVersion));
        names.push_back(versionEntryName(t.appName));
    }
    return names;
}

bool hexToBytes(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long value = strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return false;
        out.push_back(static_cast<char>(value));
    }
    return true;
}

std::string runtimeNameOf(const PackageContents& c) {
    std::string name;
    for (const Param& p : c.params)
        if (p.name == "jre_name") name = p.value;
    return name;
}

}  // namespace

bool readPackageContents(const std::string& path, PackageContents& c, std::string& error) {
    if (!readWholeFile(path, c.data)) {
        error = "cannot read " + path;
        return false;
    }
    const size_t tailEnd = scanEnd(c.data, tailMarker());
    const size_t paramsEnd = scanEnd(c.data, paramsMarker());
    if (tailEnd == std::string::npos || paramsEnd == std::string::npos || paramsEnd < tailEnd) {
        error = path + " is not a package: its tail marker or params marker is missing";
        return false;
    }
    c.imageBytes = static_cast<long long>(tailEnd - tailMarker().size());
    FieldReader tail(c.data, tailEnd, paramsEnd - paramsMarker().size());
    c.tail = readTail(tail);
    FieldReader params(c.data, paramsEnd, std::min(c.data.size(), paramsEnd + kParamsBlockBytes));
    const long count = params.number();
    for (long i = 0; i < count && !params.atEnd(); ++i) {
        Param p;
        p.name = params.text(kParamNameReaderSize);
        p.value = params.text(kParamValueReaderSize);
        c.params.push_back(p);
    }
    return readEntries(c, tail.pos(), paramsEnd - paramsMarker().size(), error);
}

bool decompressEntry(const PackageContents& c, const TopEntry& e, std::string& p2, std::string& error) {
    MemorySource source(reinterpret_cast<const uint8_t*>(c.data.data()) + e.offset, static_cast<size_t>(e.length));
    std::vector<uint8_t> out;
    VectorSink sink(out);
    const LzmaResult result = lzmaDecode(source, sink);
    if (result != LzmaResult::ok) {
        error = e.path + ": " + lzmaResultText(result);
        return false;
    }
    p2.assign(out.begin(), out.end());
    return true;
}

bool verifyP2Archive(const std::string& p2, Rsa_key* key, std::string& error) {
    FieldReader in(p2, 0, p2.size());
    while (!in.atEnd()) {
        const size_t start = in.pos();
        const std::string type = in.text(kTextReaderSize);
        if (type.empty()) break;
        const std::string path = in.text(kTextReaderSize);
        if (atol(type.c_str()) == 1) continue;
        const long length = in.number();
        if (path != kSignatureName) {
            if (!in.skip(length)) break;
            continue;
        }
        const long offset = in.number();
        const std::string hex = in.text(8192);
        std::string sig;
        if (offset != static_cast<long>(start) || !in.atEnd() || !hexToBytes(hex, sig)) {
            error = "its signature block is malformed or not at its place";
            return false;
        }
        Hash_state state{};
        MallocPtr<unsigned char> digest(
            initHash(&state) == 1 &&
                    updateHash(&state, reinterpret_cast<const unsigned char*>(p2.data()), static_cast<unsigned long>(start)) == 1
                ? doFinal(&state)
                : nullptr);
        // The launcher's check without its console diagnostics: RSASSA-PSS,
        // mixed hash for the message and MGF1, 64-byte salt.
        int valid = 0;
        const bool checked =
            digest && rsa_verify_hash_ex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                         digest.get(), 64, LTC_PKCS_1_PSS, registerMixedHash(), 64, &valid,
                                         key) == CRYPT_OK;
        if (!checked || valid != 1) {
            error = "its signature does not match the key";
            return false;
        }
        return true;
    }
    error = "it has no signature block";
    return false;
}

std::string describePackage(const PackageContents& c) {
    std::ostringstream out;
    const TailFields& t = c.tail;
    const std::pair<const char*, const std::string*> fields[] = {
        {"App Name", &t.appName},
        {"App Version", &t.appVersion},
        {"JRE Version", &t.jreVersion},
        {"GU Version", &t.guVersion},
        {"Min Splash MS", &t.minSplashMs},
        {"Signature Public Key", &t.publicKey},
        {"Can Override Splash", &t.canOverrideSplash},
        {"Install Type", &t.installType},
        {"Silent Parameter", &t.silentParameter},
        {"Required Java Version", &t.requiredJavaVersion},
        {"Update URL", &t.updateUrl}};
    out << "Launcher image: " << c.imageBytes << " bytes\nTail:\n";
    for (const auto& [label, value] : fields) {
        std::string shown = *value;
        if (shown.size() > 64) shown = shown.substr(0, 32) + "..." + " (" + std::to_string(shown.size()) + " characters)";
        out << "  " << label << ": " << shown << "\n";
    }
    out << "Entries:\n";
    for (const TopEntry& e : c.entries) {
        out << "  " << e.path << "  type " << e.type << "  " << e.length << " bytes";
        if (e.isArchive) out << (e.signedArchive ? "  signed" : "  unsigned");
        out << "\n";
    }
    out << "Params (" << c.params.size() << "):\n";
    for (const Param& p : c.params) {
        const std::string shown = p.value.size() > 100 ? p.value.substr(0, 99) + "..." : p.value;
        out << "  " << p.name << " = " << shown << "\n";
    }
    return out.str();
}

bool verifyPackage(const PackageContents& c, const std::string& publicKeyHex, std::string& report,
                   std::string& error) {
    std::string der;
    if (publicKeyHex.empty() || !hexToBytes(publicKeyHex, der)) {
        error = publicKeyHex.empty() ? "the package carries no public key (give one with --key)"
                                     : "the public key is not hexadecimal text";
        return false;
    }
    RsaKeyPtr key(loadDEREncodedPublicKey(reinterpret_cast<const unsigned char*>(der.data()), der.size()));
    if (!key) {
        error = "the public key cannot be imported";
        return false;
    }
    const std::vector<std::string> expected = expectedNames(c.tail, runtimeNameOf(c));
    for (size_t i = 0; i < expected.size(); ++i) {
        if (i >= c.entries.size() || c.entries[i].path != expected[i]) {
            error = "entry " + std::to_string(i + 1) + " should be " + expected[i] + " but is " +
                    (i < c.entries.size() ? c.entries[i].path : std::string("missing"));
            return false;
        }
    }
    if (c.entries.size() > expected.size()) {
        error = "entry " + std::to_string(expected.size() + 1) + " (" + c.entries[expected.size()].path +
                ") is more than the Tail announces; the launcher never reads it";
        return false;
    }
    for (const TopEntry& e : c.entries) {
        if (!e.isArchive) continue;
        std::string p2, why;
        if (!decompressEntry(c, e, p2, why) || !verifyP2Archive(p2, key.get(), why)) {
            error = e.path + ": " + why;
            return false;
        }
        report += e.path + ": signature verified\n";
    }
    return true;
}

}  // namespace ravel::pack
