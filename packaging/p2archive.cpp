/*
 * Builds p2 archives in three stages: walk a folder tree in sorted name order to encode folders
 * and files as entries, add pack200 entries from a map, then append a signature block that covers
 * every byte before it. Encoding goes through a Sink. A StringSink serves appendTreeEntries, and
 * sealP2Archive later hashes the finished string. HashingFileSink hashes bytes as it writes them,
 * so writeP2Archive can sign without rereading the file. P2Seal can leave the block out or corrupt
 * it. writeP2L2Archive writes a plain archive under a temporary name, then LZMA-compresses it into
 * the target.
 */
#include "packaging/p2archive.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/handles.h"
#include "format/constants.h"
#include "packaging/entries.h"
#include "packaging/signing.h"

namespace ravel::pack {

namespace {

// The read buffer size for streamFile and the byte interval between progress reports.
constexpr size_t kChunk = 1 << 20;
// updateHash takes fewer than 2^29 bytes per call.
constexpr size_t kHashPiece = 1 << 24;

// Where encoded bytes go: a string, or a file that is hashed as it grows.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool write(const char* data, size_t n) = 0;
    bool write(const std::string& s) { return write(s.data(), s.size()); }
};

class StringSink final : public Sink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    bool write(const char* data, size_t n) override {
        out_.append(data, n);
        return true;
    }

private:
    std::string& out_;
};

// Tells progress (when given) how much it holds, once per kChunk bytes and
// when asked to.
class HashingFileSink final : public Sink {
public:
    HashingFileSink(FILE* f, const P2ProgressFn& progress) : f_(f), progress_(progress) {
        // If hash initialisation fails, ok_ stays false, so every write fails and digest returns
        // empty.
        ok_ = initHash(&state_) == 1;
    }
    bool write(const char* data, size_t n) override {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        // Once ok_ is false, nothing more is written or hashed, but written_ still counts the
        // bytes.
        ok_ = ok_ && fwrite(data, 1, n, f_) == n;
        // Hashing goes in pieces of at most kHashPiece bytes: a 40 MiB write makes three updates,
        // of 16, 16 and 8 MiB.
        for (size_t at = 0; ok_ && at < n; at += kHashPiece)
            ok_ = updateHash(&state_, bytes + at, std::min(kHashPiece, n - at)) == 1;
        written_ += n;
        // A report fires only after a full kChunk since the last one. With 300 KiB writes, the
        // fourth write brings the total to 1200 KiB and fires it.
        if (written_ - reported_ >= kChunk) report();
        return ok_;
    }
    void report() {
        reported_ = written_;
        // The total stays 0 because the archive's final size is not known while it is being
        // sealed.
        if (progress_) progress_({P2Progress::Step::seal, written_, 0});
    }
    long written() const { return static_cast<long>(written_); }
    // Returns empty when initialisation, any write or any hash update failed.
    MallocPtr<unsigned char> digest() { return MallocPtr<unsigned char>(ok_ ? doFinal(&state_) : nullptr); }

private:
    FILE* f_;
    // Held by reference, so the P2ProgressFn must outlive the sink, as options.progress does in
    // writeSealedFile.
    const P2ProgressFn& progress_;
    Hash_state state_{};
    bool ok_ = false;
    size_t written_ = 0;
    size_t reported_ = 0;
};

std::string field(const std::string& text) { return text + std::string(1, '\0'); }

// Uses the same layout as appendFileEntry but leaves out the content, so a large file can be
// streamed in after it.
std::string entryHeader(int type, const std::string& path, unsigned long long length) {
    return field(std::to_string(type)) + field(path) + field(std::to_string(length));
}

bool streamFile(Sink& sink, const std::string& source, const std::string& path, long long size,
                std::string& error) {
    FilePtr in(fopen(source.c_str(), "rb"));
    if (!in) {
        error = "cannot open " + source;
        return false;
    }
    // The length is the size from stat, taken before the file was opened, and the loop below
    // copies exactly that many bytes.
    if (!sink.write(entryHeader(kEntryFile, path, static_cast<unsigned long long>(size)))) {
        error = "cannot write the entry of " + source;
        return false;
    }
    std::vector<char> buffer(kChunk);
    long long left = size;
    while (left > 0) {
        const size_t got = fread(buffer.data(), 1, std::min<size_t>(kChunk, static_cast<size_t>(left)), in.get());
        // A got of 0 means the file ended early or could not be read. A file that grew is cut at
        // size bytes, so the declared length still holds.
        if (got == 0 || !sink.write(buffer.data(), got)) {
            error = "cannot copy " + source + " (changed while reading, or the output failed)";
            return false;
        }
        left -= static_cast<long long>(got);
    }
    return true;
}

std::vector<std::string> sortedNames(const std::string& folder) {
    std::vector<std::string> names;
    DirPtr dir(opendir(folder.c_str()));
    if (!dir) return names;
    while (const dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    // Byte-wise sorting makes the entry order independent of readdir, so the same tree always
    // gives the same bytes.
    std::sort(names.begin(), names.end());
    return names;
}

bool walkTree(Sink& sink, const std::string& folder, const std::string& prefix, std::string& error) {
    for (const std::string& name : sortedNames(folder)) {
        const std::string source = folder + "/" + name;
        // Entry paths are relative to the root and use '/': root/a/b.txt becomes a/b.txt.
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        struct stat st{};
        struct stat link{};
        // stat follows a link to classify its target, and lstat tells whether the name itself is a
        // link.
        if (stat(source.c_str(), &st) != 0 || lstat(source.c_str(), &link) != 0) {
            error = "cannot read " + source;
            return false;
        }
        // Entries have no links: a link to a file is stored as the file it
        // names; a link to a folder could loop and is refused.
        if (S_ISDIR(st.st_mode) && !S_ISLNK(link.st_mode)) {
            std::string entry;
            appendFolderEntry(entry, path);
            if (!sink.write(entry) || !walkTree(sink, source, path, error)) {
                // A failed recursion has already set error, so an empty error here means the
                // folder entry's own write failed.
                if (error.empty()) error = "cannot write the entry of " + source;
                return false;
            }
        } else if (S_ISREG(st.st_mode)) {
            if (!streamFile(sink, source, path, st.st_size, error)) return false;
        } else {
            error = "neither a file nor a folder (nor a link to a file): " + source;
            return false;
        }
    }
    return true;
}

bool walkRoot(Sink& sink, const std::string& folder, std::string& error) {
    struct stat st{};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "not a folder: " + folder;
        return false;
    }
    // The root gets no entry of its own; its children start with an empty prefix.
    return walkTree(sink, folder, "", error);
}

bool writePack200(Sink& sink, const std::map<std::string, std::string>& pack200, std::string& error) {
    // std::map iterates in key order, so the pack200 entries come out sorted by path.
    for (const auto& [path, content] : pack200) {
        std::string entry;
        appendFileEntry(entry, path, content, kEntryPack200);
        if (!sink.write(entry)) {
            error = "cannot write the entry of " + path;
            return false;
        }
    }
    return true;
}

// The block for a signed range of offset bytes with the given digest.
bool makeSignatureBlock(const unsigned char* digest, long offset, Rsa_key* key, P2Seal seal, bool lowerCase,
                        std::string& block, std::string& error) {
    std::vector<unsigned char> sig(kSignatureBytes * 2);
    // sigLen goes in as the buffer's capacity and is used afterwards as the signature's length.
    unsigned long sigLen = sig.size();
    if (key == nullptr || signDigest(digest, key, sig.data(), &sigLen) != 0) {
        error = "cannot sign the archive";
        return false;
    }
    // A flipped bit in the middle keeps the signature well-formed.
    if (seal == P2Seal::kWrongSignature) sig[sigLen / 2] ^= 0x01;
    // The offset is the count of signed bytes, that is, every byte before the block.
    block = encodeSignatureBlock(offset, hexText(sig.data(), sigLen, lowerCase));
    return true;
}

bool truncateFile(const std::string& path, long size, std::string& error) {
    // A negative size leaves the file alone. Zero or more cuts the finished, sealed file to that
    // many bytes.
    if (size >= 0 && truncate(path.c_str(), size) != 0) {
        error = "cannot truncate " + path;
        return false;
    }
    return true;
}

bool writeSealedFile(const std::string& folder, FILE* out, Rsa_key* key, const P2Options& options,
                     std::string& error) {
    HashingFileSink sink(out, options.progress);
    // An initial report of 0 bytes shows the seal step before the first chunk is written.
    sink.report();
    // An empty folder name skips the tree, leaving only the pack200 entries.
    if (!folder.empty() && !walkRoot(sink, folder, error)) return false;
    if (!writePack200(sink, options.pack200, error)) return false;
    // This final report delivers the last count even when less than kChunk has accumulated since
    // the previous report.
    sink.report();
    // With no signature block, the hash is never finalised and key is never used.
    if (options.seal == P2Seal::kNoSignatureBlock) return true;
    MallocPtr<unsigned char> digest = sink.digest();
    std::string block;
    if (!digest) {
        error = "cannot hash the archive";
        return false;
    }
    // sink.written() counts every byte that was hashed, which is exactly the offset the block
    // records.
    if (!makeSignatureBlock(digest.get(), sink.written(), key, options.seal, options.lowerCaseHex, block, error))
        return false;
    // The block itself goes straight to the file, bypassing the sink, so it is not part of the
    // hash.
    return fwrite(block.data(), 1, block.size(), out) == block.size();
}

}  // namespace

std::string hexText(const unsigned char* bytes, size_t n, bool lowerCase) {
    const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string hex;
    hex.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // Each byte becomes two digits, high nibble first: 0x3A gives "3a" or "3A".
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 15]);
    }
    return hex;
}

std::string encodeSignatureBlock(long offset, const std::string& signatureHex) {
    const std::string offsetText = std::to_string(offset);
    // The declared length covers the two fields that follow, each with its NUL: offset 1234 and
    // 512 hex digits give 4+1+512+1 = 518.
    const size_t asbLength = offsetText.size() + 1 + signatureHex.size() + 1;
    // The block is laid out as a type-0 entry named kSignatureBlockName whose content is the
    // offset and signature fields.
    return field("0") + field(kSignatureBlockName) + field(std::to_string(asbLength)) + field(offsetText) +
           field(signatureHex);
}

bool appendTreeEntries(std::string& out, const std::string& folder, std::string& error) {
    StringSink sink(out);
    return walkRoot(sink, folder, error);
}

bool sealP2Archive(std::string& archive, Rsa_key* key, P2Seal seal, std::string& error, bool lowerCaseHex) {
    // Nothing is hashed or signed, and archive is left exactly as passed in.
    if (seal == P2Seal::kNoSignatureBlock) return true;
    Hash_state state{};
    bool ok = initHash(&state) == 1;
    const auto* bytes = reinterpret_cast<const unsigned char*>(archive.data());
    for (size_t at = 0; ok && at < archive.size(); at += kHashPiece)
        ok = updateHash(&state, bytes + at, std::min(kHashPiece, archive.size() - at)) == 1;
    MallocPtr<unsigned char> digest(ok ? doFinal(&state) : nullptr);
    if (!digest) {
        error = "cannot hash the archive";
        return false;
    }
    std::string block;
    if (!makeSignatureBlock(digest.get(), static_cast<long>(archive.size()), key, seal, lowerCaseHex, block, error))
        return false;
    // The block is appended after hashing, so the signed range is exactly the archive as it was
    // passed in.
    archive += block;
    return true;
}

bool writeP2Archive(const std::string& folder, const std::string& outPath, Rsa_key* key,
                    const P2Options& options, std::string& error) {
    FilePtr out(fopen(outPath.c_str(), "wb"));
    if (!out) {
        error = "cannot create " + outPath;
        return false;
    }
    bool ok = writeSealedFile(folder, out.get(), key, options, error);
    // The close is checked even after an earlier failure; only a failed close of an otherwise good
    // write sets this error.
    if (!closeChecked(out) && ok) {
        ok = false;
        error = "cannot write " + outPath;
    }
    if (ok) ok = truncateFile(outPath, options.truncateTo, error);
    if (!ok) {
        if (error.empty()) error = "cannot write " + outPath;
        // Any failure removes the output, so no partial or unsealed archive remains at outPath.
        remove(outPath.c_str());
    }
    return ok;
}

bool writeP2L2Archive(const std::string& folder, const std::string& outPath, Rsa_key* key,
                      const P2Options& options, std::string& error, uint32_t preset) {
    // The temporary file sits beside outPath, and the process id in its name keeps two processes
    // building the same output apart.
    const std::string plain = outPath + ".tmp" + std::to_string(getpid()) + ".p2";
    bool ok = writeP2Archive(folder, plain, key, options, error);
    LzmaProgress compressing;
    // Progress is forwarded only when a callback is given; an unknown total is reported as 0, as
    // during sealing.
    if (options.progress)
        compressing = [&options](uint64_t done, uint64_t total) {
            options.progress({P2Progress::Step::compress, done, total == kLzmaUnknownSize ? 0 : total});
        };
    char message[1024];
    // When the plain archive already failed, compression is skipped and error keeps what
    // writeP2Archive set.
    if (ok && lzmaCodeFile(LzmaMode::encode, plain.c_str(), outPath.c_str(), message, sizeof message, preset,
                           LzmaOutput::whenDone, compressing) != LzmaResult::ok) {
        ok = false;
        error = "cannot compress into " + outPath + ": " + message;
    }
    // The plain archive is removed whether compression succeeded or not.
    remove(plain.c_str());
    return ok;
}

}  // namespace ravel::pack
