/*
 * Tests the Params and Tail block readers against a package file in a fresh temp folder. The
 * fixture owns one WrapperSettings, and its destructor frees the malloc'd texts the Params read
 * may fill. The helpers write bytes to path_, run a reader with standard output captured into
 * log_, and return its Status. Results stay in s_ until the test ends, so table-driven cases reset
 * the fields they check and free props between runs.
 */
#include "format/wrappertail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/handles.h"
#include "format/markers.h"
#include "tests/support/testsupport.h"

using ravel::test::CaptureStdout;
using ravel::test::contains;
using ravel::test::TempDir;
using ravel::test::writeFile;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Built through initParamsMarker rather than a literal, so the tests use whatever bytes the reader
// looks for. The length-taking constructor keeps any NUL bytes inside the marker.
std::string paramsMarker() {
    unsigned char marker[kParamsMarkerLength];
    initParamsMarker(marker);
    return std::string(reinterpret_cast<const char*>(marker), kParamsMarkerLength);
}

// The marker, the count, then each pair's name and value, NUL-terminated.
std::string paramsBlock(const Pairs& pairs) {
    // The count is decimal text with its own NUL. For example, two pairs give marker + "2\0", then
    // "name\0value\0" twice; an empty list gives just marker + "0\0".
    std::string block = paramsMarker() + std::to_string(pairs.size()) + '\0';
    for (const auto& [name, value] : pairs) block += name + '\0' + value + '\0';
    return block;
}

// One package file and the settings read from it.
class WrapperTail : public ::testing::Test {
protected:
    // free on a null pointer does nothing, so fields a read never set can be freed here without
    // harm.
    ~WrapperTail() override {
        free(s_.props);
        free(s_.runtimeName);
        free(s_.dynamicUpdateUrl);
        free(s_.splashImage);
    }

    Status readParams(const std::string& bytes) {
        writeFile(path_, bytes);
        return readParams();
    }
    // The marker lives on the stack here, while readTail takes one from allocAndInitMarker.
    // Capture covers only the call, so log_ holds just this read's lines, which failed assertions
    // print.
    Status readParams() {
        unsigned char marker[kParamsMarkerLength];
        initParamsMarker(marker);
        CaptureStdout capture;
        const Status read = readParamsBlock(path_.c_str(), marker, s_);
        log_ = capture.take();
        return read;
    }
    // Passes no image end and an empty argument list (count 0, array holding only nullptr), so
    // only the file's bytes decide what is read.
    Status readTail() {
        MallocPtr<unsigned char> marker(allocAndInitMarker());
        char* noArgs[] = {nullptr};
        CaptureStdout capture;
        const Status read = readTailBlock(path_.c_str(), marker.get(), std::nullopt, 0, noArgs, s_);
        log_ = capture.take();
        return read;
    }

    // dir_ is declared before path_ so that it is built first, since path_'s initializer calls
    // dir_.sub.
    TempDir dir_;
    const std::string path_ = dir_.sub("wrapper");
    WrapperSettings s_;
    std::string log_;
};

// The splash margin is only recorded while the block is read: the last
// non-empty "splash_buffer" counts, converted as every number field is.
TEST_F(WrapperTail, SplashBufferKeepsTheLastNonEmptyValue) {
    struct Case {
        const char* name;
        Pairs pairs;
        std::optional<int> margin;
    };
    // "99999999999" does not fit in 32 bits and is expected to end at INT32_MAX; "wide" has no
    // digits and gives 0.
    const std::vector<Case> cases = {
        {"none", {{"jre_name", "jre"}}, std::nullopt},
        {"one", {{"splash_buffer", "12"}}, 12},
        {"an empty one later is ignored", {{"splash_buffer", "12"}, {"splash_buffer", ""}}, 12},
        {"only an empty one", {{"splash_buffer", ""}}, std::nullopt},
        {"the last wins", {{"splash_buffer", "7"}, {"jre_name", "x"}, {"splash_buffer", "30"}}, 30},
        {"saturated like atol on the target", {{"splash_buffer", "99999999999"}}, INT32_MAX},
        {"not a number", {{"splash_buffer", "wide"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before every read, since a case with no non-empty splash_buffer expects nullopt
        // and would otherwise see the previous case's margin.
        s_.splashBuffer.reset();
        ASSERT_TRUE(readParams(paramsBlock(c.pairs)).ok()) << log_;
        EXPECT_EQ(s_.splashBuffer, c.margin);
        // Nulling after free keeps the next read and the destructor from freeing the same buffer
        // again.
        free(s_.props);
        s_.props = nullptr;
    }
}

// A file that cannot be opened or holds no marker fails the read with exit
// code 1, after the line that says why.
TEST_F(WrapperTail, AMissingFileOrMarkerFailsTheRead) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        bool params;                         // else the Tail block
        const char* line;
    };
    const std::vector<Case> cases = {
        {"no file, Params", std::nullopt, true,
         "[Extractor] *********************** Failed to extract wrapper params - couldn't open file "},
        {"no file, Tail", std::nullopt, false,
         "[Extractor] ************************* Failed to extract wrapper tail - couldn't open file "},
        {"no marker, Params", std::string("no blocks in here"), true, "Could not find marker: Params\n"},
        {"no marker, Tail", paramsBlock({}), false, "Could not find marker: Tail\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file. The result is ignored because the first case runs
        // before any file exists.
        std::remove(path_.c_str());
        if (c.content) writeFile(path_, *c.content);
        // The "no marker, Tail" content is a valid empty Params block, so only the Tail marker is
        // absent.
        const Status read = c.params ? readParams() : readTail();
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.failure().exitCode, 1);
        EXPECT_TRUE(contains(log_, c.line)) << log_;
        // A failed read must not hand on a stream.
        EXPECT_EQ(s_.tailStream, nullptr);
    }
}

}  // namespace
