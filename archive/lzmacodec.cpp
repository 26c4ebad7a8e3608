#include "archive/lzmacodec.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/handles.h"
#include "common/safefile.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kHeaderSize = 13;

struct Buffers {
    uint8_t in[kChunk];
    uint8_t out[kChunk];
};

// A coder's stream from init to lzma_end.
void endStream(lzma_stream* strm) {
    lzma_end(strm);
    delete strm;
}
using StreamPtr = std::unique_ptr<lzma_stream, ReleaseWith<endStream>>;

StreamPtr newStream() { return StreamPtr(new lzma_stream LZMA_STREAM_INIT); }

LzmaResult fromLzmaError(lzma_ret ret, bool decoding) {
    switch (ret) {
        case LZMA_MEM_ERROR: return LzmaResult::noMemory;
        case LZMA_MEMLIMIT_ERROR: return LzmaResult::memoryLimit;
        case LZMA_FORMAT_ERROR:
        case LZMA_OPTIONS_ERROR: return decoding ? LzmaResult::notLzma : LzmaResult::badOptions;
        case LZMA_BUF_ERROR: return decoding ? LzmaResult::truncated : LzmaResult::writeError;
        default: return LzmaResult::corrupt;
    }
}

// Feeds the source through the coder into the sink until the coder reports
// the end of its stream. consumed counts the bytes taken from the source.
LzmaResult pump(lzma_stream& strm, LzmaSource& in, LzmaSink& out, bool decoding,
                uint64_t& consumed) {
    auto buf = std::make_unique<Buffers>();
    lzma_action action = LZMA_RUN;
    strm.next_in = nullptr;
    strm.avail_in = 0;
    strm.next_out = buf->out;
    strm.avail_out = kChunk;
    while (true) {
        if (strm.avail_in == 0 && action == LZMA_RUN) {
            const long n = in.read(buf->in, kChunk);
            if (n < 0) return LzmaResult::readError;
            if (n == 0) action = LZMA_FINISH;
            strm.next_in = buf->in;
            strm.avail_in = static_cast<size_t>(n);
            consumed += static_cast<uint64_t>(n);
        }
        const lzma_ret ret = lzma_code(&strm, action);
        if (strm.avail_out == 0 || ret == LZMA_STREAM_END) {
            const size_t have = kChunk - strm.avail_out;
            if (have > 0 && !out.write(buf->out, have)) return LzmaResult::writeError;
            strm.next_out = buf->out;
            strm.avail_out = kChunk;
        }
        if (ret == LZMA_STREAM_END) {
            if (!decoding) return LzmaResult::ok;
            // The decoder stops at the end of its stream; whatever is left in
            // the buffer or the source was never part of it.
            if (strm.avail_in > 0) return LzmaResult::trailingData;
            uint8_t probe = 0;
            const long more = in.read(&probe, 1);
            if (more < 0) return LzmaResult::readError;
            return more == 0 ? LzmaResult::ok : LzmaResult::trailingData;
        }
        if (ret != LZMA_OK) return fromLzmaError(ret, decoding);
    }
}

void putLe(uint8_t* p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The header an LZMA SDK encoder writes: properties byte, dictionary size,
// uncompressed size.
bool writeHeader(LzmaSink& out, const lzma_options_lzma& opt, uint64_t size) {
    uint8_t header[kHeaderSize];
    header[0] = static_cast<uint8_t>((opt.pb * 5 + opt.lp) * 9 + opt.lc);
    putLe(header + 1, opt.dict_size, 4);
    putLe(header + 5, size, 8);
    return out.write(header, kHeaderSize);
}

// Known size: a raw LZMA1 stream without end marker behind our own header,
// the form every ".lzma" reader accepts.
LzmaResult encodeKnownSize(LzmaSource& in, LzmaSink& out, uint64_t size, lzma_options_lzma& opt) {
    StreamPtr strm = newStream();
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    opt.ext_flags = 0;
    lzma_set_ext_size(opt, size);
    const lzma_ret ret = lzma_raw_encoder(strm.get(), filters);
    if (ret != LZMA_OK) return fromLzmaError(ret, false);
    if (!writeHeader(out, opt, size)) return LzmaResult::writeError;
    uint64_t consumed = 0;
    const LzmaResult result = pump(*strm, in, out, false, consumed);
    if (result != LzmaResult::ok) return result;
    return consumed == size ? LzmaResult::ok : LzmaResult::sizeChanged;
}

LzmaResult encodeUnknownSize(LzmaSource& in, LzmaSink& out, const lzma_options_lzma& opt) {
    StreamPtr strm = newStream();
    const lzma_ret ret = lzma_alone_encoder(strm.get(), &opt);
    if (ret != LZMA_OK) return fromLzmaError(ret, false);
    uint64_t consumed = 0;
    return pump(*strm, in, out, false, consumed);
}

}  // namespace

const char* lzmaResultText(LzmaResult result) {
    switch (result) {
        case LzmaResult::ok: return "success";
        case LzmaResult::readError: return "read error";
        case LzmaResult::writeError: return "write error";
        case LzmaResult::notLzma: return "not in the .lzma format";
        case LzmaResult::corrupt: return "compressed data is corrupt";
        case LzmaResult::truncated: return "unexpected end of input";
        case LzmaResult::trailingData: return "unexpected data after the end of the stream";
        case LzmaResult::sizeChanged: return "input changed size while being read";
        case LzmaResult::noMemory: return "not enough memory";
        case LzmaResult::memoryLimit: return "dictionary larger than allowed";
        case LzmaResult::badOptions: return "unsupported compression options";
        case LzmaResult::openInput: return "cannot open input";
        case LzmaResult::createOutput: return "cannot create output";
        case LzmaResult::renameOutput: return "cannot rename output into place";
    }
    return "unknown error";
}

long FileSource::read(uint8_t* buffer, size_t n) {
    const size_t got = fread(buffer, 1, n, f_);
    if (got == 0 && ferror(f_)) return -1;
    return static_cast<long>(got);
}

bool FileSink::write(const uint8_t* data, size_t n) { return fwrite(data, 1, n, f_) == n; }

long MemorySource::read(uint8_t* buffer, size_t n) {
    const size_t take = n < left_ ? n : left_;
    if (take > 0) memcpy(buffer, data_, take);
    data_ += take;
    left_ -= take;
    return static_cast<long>(take);
}

bool VectorSink::write(const uint8_t* data, size_t n) {
    out_.insert(out_.end(), data, data + n);
    return true;
}

LzmaResult lzmaDecode(LzmaSource& in, LzmaSink& out) {
    StreamPtr strm = newStream();
    const lzma_ret ret = lzma_alone_decoder(strm.get(), kLzmaDecodeMemLimit);
    if (ret != LZMA_OK) return fromLzmaError(ret, true);
    uint64_t consumed = 0;
    return pump(*strm, in, out, true, consumed);
}

LzmaResult lzmaEncode(LzmaSource& in, LzmaSink& out, uint64_t size, uint32_t preset) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, preset)) return LzmaResult::badOptions;
    if (size == kLzmaUnknownSize) return encodeUnknownSize(in, out, opt);
    return encodeKnownSize(in, out, size, opt);
}

// ---- file to file -------------------------------------------------------

namespace {

// The output file, removed again unless commit() was reached, so no failure
// leaves a half-written destination behind. LzmaOutput::whenDone writes a
// file beside the destination and renames it into place; LzmaOutput::asItGoes
// writes the destination itself (created exclusively).
class CodedOutput {
public:
    CodedOutput(const char* finalPath, LzmaOutput kind) : final_(finalPath), kind_(kind) {}
    CodedOutput(const CodedOutput&) = delete;
    CodedOutput& operator=(const CodedOutput&) = delete;
    ~CodedOutput() {
        file_.reset();
        if (!path_.empty() && !committed_) removeFileSafely(path_.c_str());
    }

    // Creates the file with O_EXCL; false with errno set on failure. A file
    // written as it goes is the decoded archive that the launcher checks
    // and then extracts: nobody else may open it (mode 0600), so the bytes
    // checked are the bytes extracted. A file renamed in when done gets
    // mode 0666 less the umask, like any new file.
    bool create() {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = kind_ == LzmaOutput::asItGoes
                                        ? final_
                                        : final_ + ".tmp-" + std::to_string(getpid()) + "-" +
                                              std::to_string(counter++);
            // The folder may be one other users can write to: no link
            // planted there is followed on the way or at the name.
            UniqueFd created = createFileExclusive(candidate.c_str(), kind_ == LzmaOutput::asItGoes ? 0600 : 0666);
            if (!created && errno == EEXIST && kind_ == LzmaOutput::whenDone) continue;
            if (!created) return false;
            file_ = streamOver(std::move(created), "wb");
            if (!file_) {
                const int saved = errno;
                removeFileSafely(candidate.c_str());
                errno = saved;
                return false;
            }
            path_ = std::move(candidate);
            return true;
        }
        errno = EEXIST;
        return false;
    }

    FILE* stream() const { return file_.get(); }

    // Closes (a failed close is a failed write) and renames into place.
    LzmaResult commit() {
        if (!closeChecked(file_)) return LzmaResult::writeError;
        if (kind_ == LzmaOutput::whenDone && renameSafely(path_.c_str(), final_.c_str()) != 0)
            return LzmaResult::renameOutput;
        committed_ = true;
        return LzmaResult::ok;
    }

private:
    std::string final_;
    LzmaOutput kind_;
    std::string path_;
    FilePtr file_;
    bool committed_ = false;
};

LzmaResult fail(LzmaResult result, const char* path, int sysErrno, char* message, size_t capacity) {
    if (message == nullptr || capacity == 0) return result;
    if (sysErrno != 0) {
        snprintf(message, capacity, "%s: %s: %s", path, lzmaResultText(result), strerror(sysErrno));
    } else {
        snprintf(message, capacity, "%s: %s", path, lzmaResultText(result));
    }
    return result;
}

// A source that tells progress how far the reading has come.
class ProgressSource final : public LzmaSource {
public:
    ProgressSource(LzmaSource& in, uint64_t total, const LzmaProgress& progress)
        : in_(in), total_(total), progress_(progress) {}
    long read(uint8_t* buffer, size_t n) override {
        const long got = in_.read(buffer, n);
        if (got > 0) done_ += static_cast<uint64_t>(got);
        if (got >= 0 && progress_) progress_(done_, total_);
        return got;
    }

private:
    LzmaSource& in_;
    uint64_t total_;
    const LzmaProgress& progress_;
    uint64_t done_ = 0;
};

uint64_t sizeOfRegularFile(FILE* f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return kLzmaUnknownSize;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace

LzmaResult lzmaCodeFile(LzmaMode mode, const char* inPath, const char* outPath, char* message,
                        size_t capacity, uint32_t preset, LzmaOutput output, const LzmaProgress& progress) {
    if (message != nullptr && capacity > 0) message[0] = '\0';
    FilePtr in(fopen(inPath, "rb"));
    if (!in) return fail(LzmaResult::openInput, inPath, errno, message, capacity);
    CodedOutput out(outPath, output);
    if (!out.create()) return fail(LzmaResult::createOutput, outPath, errno, message, capacity);

    FileSource file(in.get());
    const uint64_t size = sizeOfRegularFile(in.get());
    ProgressSource source(file, size, progress);
    FileSink sink(out.stream());
    errno = 0;
    const LzmaResult coded =
        mode == LzmaMode::decode ? lzmaDecode(source, sink) : lzmaEncode(source, sink, size, preset);
    const int codedErrno = errno;
    if (coded == LzmaResult::writeError) return fail(coded, outPath, codedErrno, message, capacity);
    if (coded == LzmaResult::readError) return fail(coded, inPath, codedErrno, message, capacity);
    if (coded != LzmaResult::ok) return fail(coded, inPath, 0, message, capacity);

    errno = 0;
    const LzmaResult committed = out.commit();
    if (committed != LzmaResult::ok) return fail(committed, outPath, errno, message, capacity);
    return LzmaResult::ok;
}
