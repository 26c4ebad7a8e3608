// The streaming coder behind lzma32 and the packaging library's compression.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/lzmacodec.h"
#include "packaging/lzmapack.h"
#include "tests/support/testsupport.h"
#include "tests/tools/testdata.h"

using namespace ravel::test;

namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Hands out its bytes in pieces of random size (1 byte up to a little over
// the coder's 64 KiB chunk), as a pipe or a slow disk might.
class RaggedSource final : public LzmaSource {
public:
    // Keeps a reference to data, which must outlive the source; the seed makes the piece sizes
    // repeat from run to run.
    RaggedSource(const std::vector<uint8_t>& data, uint32_t seed) : data_(data), gen_(seed) {}
    long read(uint8_t* buffer, size_t n) override {
        std::uniform_int_distribution<size_t> piece(1, 70000);
        // Never more than asked for, nor more than remains: with 10 bytes left and a drawn piece
        // of 5000 it hands out 10; once everything is out, take and the result are 0.
        size_t take = std::min({n, piece(gen_), data_.size() - pos_});
        std::copy_n(data_.begin() + static_cast<long>(pos_), take, buffer);
        pos_ += take;
        return static_cast<long>(take);
    }

private:
    const std::vector<uint8_t>& data_;
    size_t pos_ = 0;
    std::mt19937 gen_;
};

// A sink that refuses every write and, below, a source that fails every read, used to provoke the
// error results.
class FailingSink final : public LzmaSink {
public:
    bool write(const uint8_t*, size_t) override { return false; }
};

class FailingSource final : public LzmaSource {
public:
    long read(uint8_t*, size_t) override { return -1; }
};

// Decodes all of packed from memory; the result comes back through the pointer, and whatever was
// written before a failure is still returned.
std::vector<uint8_t> decodeAll(const std::vector<uint8_t>& packed, LzmaResult* result) {
    std::vector<uint8_t> out;
    MemorySource src(packed.data(), packed.size());
    VectorSink sink(out);
    *result = lzmaDecode(src, sink);
    return out;
}

TEST(LzmaCodec, PiecesOfAnySizeGiveTheSameResult) {
    const std::string text = compressibleData(400000) + randomData(150000);
    const std::vector<uint8_t> data = bytesOf(text);
    std::vector<uint8_t> whole;
    ASSERT_EQ(lzmaCompressBytes(data.data(), data.size(), whole), 0);
    // Four seeds give four different splittings of the same input; encoding must match the
    // one-call lzmaCompressBytes output byte for byte, and decoding must restore the input.
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        std::vector<uint8_t> ragged;
        RaggedSource src(data, seed);
        VectorSink sink(ragged);
        ASSERT_EQ(lzmaEncode(src, sink, data.size()), LzmaResult::ok);
        EXPECT_TRUE(ragged == whole) << "seed " << seed;

        std::vector<uint8_t> back;
        RaggedSource packedSrc(whole, seed);
        VectorSink backSink(back);
        ASSERT_EQ(lzmaDecode(packedSrc, backSink), LzmaResult::ok);
        EXPECT_TRUE(back == data) << "seed " << seed;
    }
}

TEST(LzmaCodec, UnknownSizeStreamEndsWithItsMarker) {
    const std::vector<uint8_t> data = bytesOf(compressibleData(100000));
    std::vector<uint8_t> packed;
    MemorySource src(data.data(), data.size());
    VectorSink sink(packed);
    // kLzmaUnknownSize makes the encoder write the all-ones size and finish with an end marker,
    // which alone tells decodeAll where to stop.
    ASSERT_EQ(lzmaEncode(src, sink, kLzmaUnknownSize), LzmaResult::ok);
    EXPECT_EQ(headerSize(std::string(packed.begin(), packed.end())), UINT64_MAX);
    LzmaResult result;
    EXPECT_TRUE(decodeAll(packed, &result) == data);
    EXPECT_EQ(result, LzmaResult::ok);
}

TEST(LzmaCodec, AnnouncedSizeMustMatchTheSource) {
    const std::vector<uint8_t> data = bytesOf(randomData(1000));
    // The source holds 1000 bytes; announcing one less, one more or zero must each give
    // sizeChanged instead of a stream with a wrong header.
    for (uint64_t announced : {uint64_t{999}, uint64_t{1001}, uint64_t{0}}) {
        std::vector<uint8_t> packed;
        MemorySource src(data.data(), data.size());
        VectorSink sink(packed);
        EXPECT_EQ(lzmaEncode(src, sink, announced), LzmaResult::sizeChanged) << announced;
    }
}

TEST(LzmaCodec, SourceAndSinkFailuresAreReported) {
    const std::vector<uint8_t> data = bytesOf(compressibleData(200000));
    std::vector<uint8_t> packed;
    ASSERT_EQ(lzmaCompressBytes(data.data(), data.size(), packed), 0);

    FailingSink noRoom;
    MemorySource src(data.data(), data.size());
    // A refused write must come back as writeError from the encoder and from the decoder alike.
    EXPECT_EQ(lzmaEncode(src, noRoom, data.size()), LzmaResult::writeError);
    MemorySource packedSrc(packed.data(), packed.size());
    EXPECT_EQ(lzmaDecode(packedSrc, noRoom), LzmaResult::writeError);

    FailingSource broken;
    std::vector<uint8_t> out;
    VectorSink sink(out);
    EXPECT_EQ(lzmaDecode(broken, sink), LzmaResult::readError);
    // A failed read is readError whether decoding or encoding.
    EXPECT_EQ(lzmaEncode(broken, sink, kLzmaUnknownSize), LzmaResult::readError);
}

TEST(PackagingLzma, BytesCompressToAKnownSizeHeader) {
    // Sizes 0, 1 and 70000, the last past one 64 KiB chunk.
    for (size_t n : {size_t{0}, size_t{1}, size_t{70000}}) {
        const std::vector<uint8_t> data = bytesOf(compressibleData(n));
        std::vector<uint8_t> packed = {1, 2, 3};  // replaced, not appended to
        // An empty input is passed as a null pointer with length 0, which must be accepted.
        ASSERT_EQ(lzmaCompressBytes(n == 0 ? nullptr : data.data(), n, packed), 0);
        // The right size in the header shows the vector was replaced: leftover bytes 1, 2, 3 in
        // front would shift the header.
        EXPECT_EQ(headerSize(std::string(packed.begin(), packed.end())), n);
        LzmaResult result;
        EXPECT_TRUE(decodeAll(packed, &result) == data) << n;
        EXPECT_EQ(result, LzmaResult::ok);
    }
}

TEST(PackagingLzma, UnknownPresetIsRefused) {
    const uint8_t byte = 'x';
    std::vector<uint8_t> packed;
    // Preset 42 is refused with -1, and nothing is written to packed.
    EXPECT_EQ(lzmaCompressBytes(&byte, 1, packed, 42), -1);
    EXPECT_TRUE(packed.empty());
}

TEST(PackagingLzma, FileCompressesForLzma32) {
    TempDir dir;
    const std::string data = compressibleData(500000);
    writeFile(dir.sub("in"), data);
    // Compressed by the library and decoded by the lzma32 tool, so the two agree on the format.
    ASSERT_EQ(lzmaCompressFile(dir.sub("in").c_str(), dir.sub("in.l2").c_str()), 0);
    const RunResult r =
        runProgram({buildDir() + "/bin/lzma32", "d", dir.sub("in.l2"), dir.sub("out")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(readFile(dir.sub("out")) == data);
}

TEST(PackagingLzma, MissingInputFailsWithoutOutput) {
    TempDir dir;
    EXPECT_EQ(lzmaCompressFile(dir.sub("missing").c_str(), dir.sub("out.l2").c_str()), -1);
    // A missing input leaves the folder empty: no out.l2 and no file beside it.
    EXPECT_TRUE(listDir(dir.path()).empty());
}

}  // namespace
