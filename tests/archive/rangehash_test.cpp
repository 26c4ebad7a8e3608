// The two-thread range hash gives the mixed hash's digest of the range.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "archive/crypt.h"
#include "archive/rangehash.h"
#include "tests/support/testsupport.h"

namespace {

std::string mixedDigest(const std::string& data, size_t length) {
    Hash_state state{};
    EXPECT_EQ(initHash(&state), 1);
    EXPECT_EQ(updateHash(&state, reinterpret_cast<const unsigned char*>(data.data()), length), 1);
    unsigned char* digest = doFinal(&state);
    std::string out(reinterpret_cast<char*>(digest), kMixedDigestSize);
    free(digest);
    return out;
}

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

}  // namespace
