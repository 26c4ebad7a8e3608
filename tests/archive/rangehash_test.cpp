// The two-thread range hash gives the mixed hash's digest of the range, of
// a finished file and of one that grows while it is hashed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/crypt.h"
#include "archive/rangehash.h"
#include "tests/support/mixeddigest.h"
#include "tests/support/testsupport.h"

using ravel::test::mixedDigest;

namespace {


class RangeHash : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 gen(11);
        data_.resize(3 * kRangeHashBuffer + 1000);
        for (char& c : data_) c = static_cast<char>(gen());
        ravel::test::writeFile(dir_.sub("data"), data_);
        fd_ = open(dir_.sub("data").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { close(fd_); }

    ravel::test::TempDir dir_;
    std::string data_;
    int fd_ = -1;
};

TEST_F(RangeHash, SameDigestAsTheMixedHashAtEveryBufferBoundary) {
    const size_t b = kRangeHashBuffer;
    for (size_t length : {size_t{0}, size_t{1}, size_t{135}, size_t{136}, size_t{137}, b - 1, b, b + 1, 2 * b,
                          3 * b + 1000}) {
        SCOPED_TRACE(length);
        unsigned char digest[kMixedDigestSize] = {};
        ASSERT_EQ(mixedDigestOfRange(fd_, static_cast<long>(length), digest), RangeHashResult::ok);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), kMixedDigestSize), mixedDigest(data_, length));
    }
    // The descriptor's offset is neither used nor moved.
    EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), 0);
}

TEST_F(RangeHash, RangeBeyondTheEndIsReported) {
    unsigned char digest[kMixedDigestSize] = {};
    EXPECT_EQ(mixedDigestOfRange(fd_, static_cast<long>(data_.size()) + 1, digest), RangeHashResult::shortFile);
    EXPECT_EQ(mixedDigestOfRange(-1, 10, digest), RangeHashResult::shortFile);
}

// The hash of a file that grows while it is hashed: each row writes the data
// in steps, declares bytes final after each step as the LZMA step does, then
// asks for the digest of a range. Whatever was declared, the digest is the
// mixed hash of the range, or the range is reported as missing.
struct GrowingRow {
    const char* name;
    std::vector<long> steps;      // file size after each write
    std::vector<long> declared;   // advance() after each write (same count)
    long length;                  // the range finish asks for
    RangeHashResult expected;
    bool builtOn;                 // finish continues what the helpers did
};

void PrintTo(const GrowingRow& row, std::ostream* os) { *os << row.name; }

class GrowingHash : public ::testing::TestWithParam<GrowingRow> {};

TEST_P(GrowingHash, GivesTheMixedDigestOfTheRange) {
    const GrowingRow& row = GetParam();
    ravel::test::TempDir dir;
    std::mt19937 gen(5);
    std::string data(static_cast<size_t>(row.steps.back()), '\0');
    for (char& c : data) c = static_cast<char>(gen());
    const std::string path = dir.sub("growing");
    const int writer = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_GE(reader, 0);
    unsigned char digest[kMixedDigestSize] = {};
    RangeHashResult result;
    {
        GrowingFileHash hash(reader);
        long written = 0;
        for (size_t i = 0; i < row.steps.size(); ++i) {
            const long size = row.steps[i];
            ASSERT_EQ(write(writer, data.data() + written, static_cast<size_t>(size - written)), size - written);
            written = size;
            hash.advance(row.declared[i]);
        }
        result = hash.finish(row.length, digest);
        EXPECT_EQ(hash.builtOnHeadStart(), row.builtOn);
    }
    close(writer);
    close(reader);
    ASSERT_EQ(result, row.expected);
    if (result == RangeHashResult::ok) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), kMixedDigestSize),
                  mixedDigest(data, static_cast<size_t>(row.length)));
    }
}

constexpr long B = static_cast<long>(kRangeHashBuffer);

INSTANTIATE_TEST_SUITE_P(
    Rows, GrowingHash,
    ::testing::Values(
        GrowingRow{"rangeEndsBeyondTheDeclaredBytes", {B, 3 * B, 5 * B}, {B / 2, 2 * B, 4 * B}, 5 * B - 77,
                   RangeHashResult::ok, true},
        GrowingRow{"rangeEndsExactlyWhereDeclared", {2 * B, 4 * B}, {B, 3 * B + 5}, 3 * B + 5, RangeHashResult::ok, true},
        GrowingRow{"nothingDeclared", {3 * B}, {0}, 3 * B, RangeHashResult::ok, true},
        GrowingRow{"declaredPastTheRangeHashesAfresh", {4 * B}, {4 * B}, 2 * B + 1, RangeHashResult::ok, false},
        GrowingRow{"emptyRange", {B}, {0}, 0, RangeHashResult::ok, true},
        GrowingRow{"smallerDeclarationsAreIgnored", {2 * B, 3 * B}, {2 * B, B}, 3 * B, RangeHashResult::ok, true},
        GrowingRow{"rangeBeyondTheFile", {2 * B}, {B}, 2 * B + 1, RangeHashResult::shortFile, false},
        // Declared final but never written: the helpers fail, and the range
        // is hashed afresh from what the file holds.
        GrowingRow{"declaredBytesMissingRangeThere", {B}, {3 * B}, B - 10, RangeHashResult::ok, false},
        GrowingRow{"declaredBytesMissingRangeMissing", {B}, {3 * B}, 3 * B, RangeHashResult::shortFile, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GrowingHashLifetime, EndsWithoutFinishAndAnswersASecondFinishAfresh) {
    ravel::test::TempDir dir;
    const std::string data(5 * kRangeHashBuffer, 'x');
    ravel::test::writeFile(dir.sub("f"), data);
    const int fd = open(dir.sub("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        GrowingFileHash unused(fd);
        unused.advance(static_cast<long>(data.size()));
    }  // the helpers stop with the object
    GrowingFileHash hash(fd);
    hash.advance(B);
    unsigned char first[kMixedDigestSize] = {};
    unsigned char second[kMixedDigestSize] = {};
    ASSERT_EQ(hash.finish(2 * B, first), RangeHashResult::ok);
    ASSERT_EQ(hash.finish(2 * B, second), RangeHashResult::ok);
    EXPECT_EQ(memcmp(first, second, kMixedDigestSize), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first), kMixedDigestSize), mixedDigest(data, 2 * kRangeHashBuffer));
    close(fd);
}

}  // namespace
