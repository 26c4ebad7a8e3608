// The unpack200 stand-in that later extraction tests run in place of a
// runtime's own tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testsupport.h"

using namespace ravel::test;

namespace {

// The test program built beside the tools, run with IN and OUT.
std::string unpack200() { return buildDir() + "/bin/test-unpack200"; }

// The four bytes the program requires at the start of IN; whatever follows them is written to OUT
// unchanged, as the cases below expect.
const std::string kMagic = "\xCA\xFE\xD0\x0D";

struct Case {
    const char* name;
    std::string input;  // written to IN unless missing
    // True leaves IN unwritten, so the program is given a path that does not exist.
    bool missing;
    int exitCode;
    std::string output;  // expected OUT when exitCode is 0
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Unpack200Standin : public ::testing::TestWithParam<Case> {};

TEST_P(Unpack200Standin, UnpacksOnlyPackedInput) {
    const Case& c = GetParam();
    TempDir dir;
    const std::string in = dir.sub("lib.jar.p2"), out = dir.sub("lib.jar");
    if (!c.missing) writeFile(in, c.input);
    const RunResult r = runProgram({unpack200(), in, out});
    EXPECT_EQ(r.exitCode, c.exitCode);
    // Success means no standard error and OUT equal to the payload; failure means no OUT at all
    // and an error line starting with the tool's name.
    if (c.exitCode == 0) {
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_TRUE(exists(out));
        EXPECT_EQ(readFile(out), c.output);
    } else {
        EXPECT_FALSE(exists(out));
        EXPECT_EQ(r.err.rfind("unpack200: ", 0), 0u) << r.err;
    }
}

// Input that is shorter than the magic, differs from it, is empty or is missing fails with 1; the
// magic alone yields an empty OUT.
INSTANTIATE_TEST_SUITE_P(
    Cases, Unpack200Standin,
    ::testing::Values(
        Case{"packed", kMagic + "PK\x03\x04 jar bytes", false, 0, "PK\x03\x04 jar bytes"},
        Case{"onlyMagic", kMagic, false, 0, ""},
        Case{"largePayload", kMagic + std::string(300000, 'j'), false, 0, std::string(300000, 'j')},
        Case{"wrongMagic", "\xCA\xFE\xBA\xBE class file", false, 1, ""},
        Case{"shortFile", "\xCA\xFE", false, 1, ""}, Case{"emptyFile", "", false, 1, ""},
        Case{"missingInput", "", true, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Unpack200StandinMark, MarkRecordsEveryRunWithItsArguments) {
    TempDir dir;
    writeFile(dir.sub("a.p2"), kMagic + "x");
    const std::string mark = dir.sub("mark");
    // RAVEL_UNPACK200_MARK names a file that gets one line, IN and OUT, for every run; the failing
    // run on a missing input is recorded too.
    const std::vector<std::string> env = {"RAVEL_UNPACK200_MARK=" + mark};
    EXPECT_EQ(runProgram({unpack200(), dir.sub("a.p2"), dir.sub("a")}, env).exitCode, 0);
    EXPECT_EQ(runProgram({unpack200(), dir.sub("none.p2"), dir.sub("b")}, env).exitCode, 1);
    EXPECT_EQ(readFile(mark), dir.sub("a.p2") + " " + dir.sub("a") + "\n" + dir.sub("none.p2") +
                                  " " + dir.sub("b") + "\n");
}

TEST(Unpack200StandinMark, NoMarkWithoutTheVariable) {
    TempDir dir;
    writeFile(dir.sub("a.p2"), kMagic + "x");
    EXPECT_EQ(runProgram({unpack200(), dir.sub("a.p2"), dir.sub("a")}).exitCode, 0);
    // Without the variable the folder holds only the input and the output.
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a", "a.p2"}));
}

TEST(Unpack200StandinMark, WrongUsageFails) {
    // Too few paths exit with 1, unlike lzma32's 2.
    EXPECT_EQ(runProgram({unpack200()}).exitCode, 1);
    EXPECT_EQ(runProgram({unpack200(), "only-one"}).exitCode, 1);
}

}  // namespace
