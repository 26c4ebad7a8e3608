// Running the LZMA tool while following its output: the tool's status as the
// launcher judges it, whether the output was followed, and that the digest
// finished from what was hashed on the way is the mixed hash of the output.
#include <sys/stat.h>

#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/crypt.h"
#include "archive/lzmastep.h"
#include "archive/lzmacodec.h"
#include "tests/support/mixeddigest.h"
#include "tests/support/testsupport.h"

using ravel::test::CaptureStdout;
using ravel::test::TempDir;
using ravel::test::exists;
using ravel::test::readFile;
using ravel::test::writeFile;

using ravel::test::mixedDigest;

namespace {


std::string lzma32() { return ravel::test::buildDir() + "/bin/lzma32"; }

// A stand-in tool: a shell script given "d IN OUT". REAL is lzma32.
std::string script(const TempDir& dir, const std::string& body) {
    const std::string path = dir.sub("tool");
    writeFile(path, "#!/bin/sh\nREAL='" + lzma32() + "'\n" + body);
    chmod(path.c_str(), 0755);
    return path;
}

struct ToolRow {
    const char* name;
    const char* body;  // empty: the real lzma32
    int status;
    bool followed;
    bool outputIsTheData;  // the file at OUT holds the decoded data
};

void PrintTo(const ToolRow& row, std::ostream* os) { *os << row.name; }

class LzmaTool : public ::testing::TestWithParam<ToolRow> {};

TEST_P(LzmaTool, StatusFollowingAndDigest) {
    const ToolRow& row = GetParam();
    TempDir dir;
    std::mt19937 gen(3);
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251 == 0 ? gen() : i / 4096);
    writeFile(dir.sub("plain"), data);
    ASSERT_EQ(lzmaCodeFile(LzmaMode::encode, dir.sub("plain").c_str(), dir.sub("in.l2").c_str(), nullptr, 0),
              LzmaResult::ok);
    const std::string tool = row.body[0] == '\0' ? lzma32() : script(dir, row.body);
    const std::string out = dir.sub("out");

    FollowedOutput followed;
    int status;
    {
        CaptureStdout quiet;
        status = runLzmaTool(tool.c_str(), dir.sub("in.l2").c_str(), out.c_str(), "starting\n", followed);
        EXPECT_TRUE(ravel::test::contains(quiet.take(), "starting\n"));
    }
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(followed.following(), row.followed);
    if (row.outputIsTheData) {
        EXPECT_EQ(readFile(out), data);
    }
    if (!followed.following()) return;
    unsigned char digest[kMixedDigestSize] = {};
    ASSERT_EQ(followed.hash()->finish(static_cast<long>(data.size()), digest), RangeHashResult::ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), kMixedDigestSize), mixedDigest(data, data.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LzmaTool,
    ::testing::Values(
        ToolRow{"realTool", "", 0, true, true},
        // Written elsewhere and renamed in at the end: followed from then on.
        ToolRow{"renamedInAtTheEnd", "\"$REAL\" d \"$2\" \"$3.part\" && mv \"$3.part\" \"$3\"\n", 0, true, true},
        // Followed while being written, then replaced by another file: the
        // new file is the one handed on.
        ToolRow{"replacedAtTheEnd",
                "head -c 100000 /dev/zero > \"$3\"; sleep 0.1; \"$REAL\" d \"$2\" \"$3.part\" && mv \"$3.part\" \"$3\"\n",
                0, true, true},
        ToolRow{"killedHalfWay", "\"$REAL\" d \"$2\" \"$3.full\"; head -c 1000000 \"$3.full\" > \"$3\"; kill -9 $$\n",
                128 + 9, false, false},
        ToolRow{"failed", "exit 3\n", 3, false, false},
        // A link under the output's name is never followed.
        ToolRow{"linkAtTheOutput", "\"$REAL\" d \"$2\" \"$3.real\" && ln -s \"$3.real\" \"$3\"\n", 0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What a tool may write is bounded when a limit is given: the tool is
// stopped, its output removed, whether it writes as it goes or renames its
// result in at the end.
TEST(LzmaToolLimit, AnOutputPastTheLimitStopsTheTool) {
    struct Row {
        const char* name;
        const char* body;  // empty: the real lzma32
        long long limit;
        int status;
    };
    const std::vector<Row> rows = {
        {"written as it goes, past the limit", "", 1 << 20, kLzmaOutputTooLarge},
        {"renamed in at the end, past the limit", "\"$REAL\" d \"$2\" \"$3.part\" && mv \"$3.part\" \"$3\"\n",
         1 << 20, kLzmaOutputTooLarge},
        // The writer is a child of the tool: stopping the tool stops it too.
        {"a tool that would write for ever", "cat /dev/zero > \"$3\"\n", 1 << 20, kLzmaOutputTooLarge},
        {"exactly at the limit", "", 16 << 20, 0},
        {"no limit", "", 0, 0},
    };
    TempDir source;
    const std::string zeros(16 << 20, '\0');
    writeFile(source.sub("plain"), zeros);
    ASSERT_EQ(lzmaCodeFile(LzmaMode::encode, source.sub("plain").c_str(), source.sub("in.l2").c_str(), nullptr, 0),
              LzmaResult::ok);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string tool = row.body[0] == '\0' ? lzma32() : script(dir, row.body);
        const std::string out = dir.sub("out");
        FollowedOutput followed;
        CaptureStdout quiet;
        const int status = runLzmaTool(tool.c_str(), source.sub("in.l2").c_str(), out.c_str(), nullptr, followed,
                                       row.limit);
        const std::string log = quiet.take();
        EXPECT_EQ(status, row.status) << log;
        EXPECT_EQ(exists(out), status == 0);
        if (status == 0) {
            EXPECT_EQ(readFile(out).size(), zeros.size());
        } else {
            EXPECT_FALSE(followed.following());
        }
    }
}

TEST(LzmaToolStart, AToolThatCannotStartIsMinusOne) {
    TempDir dir;
    FollowedOutput followed;
    CaptureStdout quiet;
    EXPECT_EQ(runLzmaTool(dir.sub("missing").c_str(), dir.sub("in.l2").c_str(), dir.sub("out").c_str(), nullptr,
                          followed),
              -1);
    EXPECT_FALSE(followed.following());
    EXPECT_FALSE(exists(dir.sub("out")));
}

}  // namespace
