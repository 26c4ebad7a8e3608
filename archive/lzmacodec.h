// Streaming coder for the ".lzma" (LZMA alone) format: 5 property bytes, the
// uncompressed size as 8 little-endian bytes (all FF when unknown), then the
// LZMA stream. Shared by the lzma32 tool and the packaging library.
//
// Everything streams through two fixed 64 KiB buffers, so memory does not grow
// with the data: the coder's own dictionary is the only other large block.
// Nothing here logs; results say what went wrong and the caller reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

inline constexpr uint64_t kLzmaUnknownSize = UINT64_MAX;
// liblzma's default: an 8 MiB dictionary, so decoding needs about 9 MiB.
inline constexpr uint32_t kLzmaDefaultPreset = 6;
// A header may ask for a dictionary of up to 4 GiB; refuse to decode anything
// that needs more than this rather than trusting the header.
inline constexpr uint64_t kLzmaDecodeMemLimit = 256ULL << 20;

enum class LzmaResult {
    ok,
    readError,     // the source failed (sysErrno says why when known)
    writeError,    // the sink failed (sysErrno says why when known)
    notLzma,       // the header is not a valid ".lzma" header
    corrupt,       // the stream does not decode
    truncated,     // the input ended inside the stream
    trailingData,  // bytes follow the end of the stream
    sizeChanged,   // the encoder read more or fewer bytes than announced
    noMemory,      // allocation failed
    memoryLimit,   // decoding would need more than kLzmaDecodeMemLimit
    badOptions,    // the encoder refused the preset
    openInput,     // the input file could not be opened (file operations)
    createOutput,  // the temporary output could not be created (file operations)
    renameOutput,  // the finished output could not be moved in place
};

// A short lower-case description, e.g. "compressed data is corrupt".
const char* lzmaResultText(LzmaResult result);

// Where bytes come from. read fills at most n bytes and returns how many it
// gave, 0 at the end, -1 on an error.
class LzmaSource {
public:
    virtual ~LzmaSource() = default;
    virtual long read(uint8_t* buffer, size_t n) = 0;
};

// Where bytes go. write stores all n bytes or returns false.
class LzmaSink {
public:
    virtual ~LzmaSink() = default;
    virtual bool write(const uint8_t* data, size_t n) = 0;
};

// Adapters over a stream the caller owns (neither closes it).
class FileSource final : public LzmaSource {
public:
    explicit FileSource(FILE* f) : f_(f) {}
    long read(uint8_t* buffer, size_t n) override;

private:
    FILE* f_;
};

class FileSink final : public LzmaSink {
public:
    explicit FileSink(FILE* f) : f_(f) {}
    bool write(const uint8_t* data, size_t n) override;

private:
    FILE* f_;
};

// Reads from a byte range the caller keeps alive.
class MemorySource final : public LzmaSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    long read(uint8_t* buffer, size_t n) override;

private:
    const uint8_t* data_;
    size_t left_;
};

// Appends to a vector the caller owns.
class VectorSink final : public LzmaSink {
public:
    explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
    bool write(const uint8_t* data, size_t n) override;

private:
    std::vector<uint8_t>& out_;
};

// Decodes one ".lzma" stream from in to out. Headers with a known size and
// with the unknown size (all FF, stream ended by its end marker) are both
// accepted. Anything after the end of the stream is an error (trailingData),
// as is an input that ends early (truncated). On failure out may have
// received part of the data.
LzmaResult lzmaDecode(LzmaSource& in, LzmaSink& out);

// Encodes in to out. With a known size the header carries it and the stream
// has no end marker; the source must then give exactly size bytes
// (sizeChanged otherwise). With kLzmaUnknownSize the header holds all FF and
// the stream ends with its end marker. preset is liblzma's level, 0-9.
LzmaResult lzmaEncode(LzmaSource& in, LzmaSink& out, uint64_t size,
                      uint32_t preset = kLzmaDefaultPreset);

enum class LzmaMode { decode, encode };

// How lzmaCodeFile writes outPath. Either way a failure never leaves a
// partial outPath (only a killed process can).
enum class LzmaOutput {
    // A temporary file beside outPath, renamed to outPath only when
    // everything succeeded; an existing outPath is replaced then, and stays
    // as it was on failure.
    whenDone,
    // outPath itself, created exclusively (an existing outPath is a failure
    // and stays as it was) and written front to back, so that a reader can
    // follow it while it grows; removed again on failure.
    asItGoes,
};

// Told, after each piece the coder reads, how many bytes of its input it has
// read and how many there are in all (kLzmaUnknownSize when not known).
using LzmaProgress = std::function<void(uint64_t done, uint64_t total)>;

// File to file: reads inPath and writes outPath as output says. The encoder
// takes the size from a regular input file and treats anything else (a
// pipe) as of unknown size. On failure, message (of capacity bytes, may be
// null) receives one line without a line break naming the path and the
// cause. progress (may be empty) follows the input as it is read.
LzmaResult lzmaCodeFile(LzmaMode mode, const char* inPath, const char* outPath, char* message,
                        size_t capacity, uint32_t preset = kLzmaDefaultPreset,
                        LzmaOutput output = LzmaOutput::whenDone, const LzmaProgress& progress = {});
