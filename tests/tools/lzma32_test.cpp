// lzma32 as the launcher runs it: a separate program, judged by its exit
// code, its standard error and the files it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "tests/tools/testdata.h"

using namespace ravel::test;

namespace {

// Path of the built tool under the build folder; every test here runs it as a separate process.
std::string lzma32() { return buildDir() + "/bin/lzma32"; }

// Runs a command line through /bin/sh, for the pipes and redirections that runProgram alone cannot
// express; callers put paths inside single quotes.
RunResult shell(const std::string& command) { return runProgram({"/bin/sh", "-c", command}); }

// One line on standard error, naming the tool.
void expectOneErrorLine(const RunResult& r) {
    // Asserted first because an empty err would otherwise pass the line check below: find returns
    // npos, and size() - 1 wraps to that same value.
    ASSERT_FALSE(r.err.empty());
    // rfind at position 0 can only match at the start, so this is a prefix test; the next check
    // needs the first newline to be the last character, so "lzma32: x\n" passes and "lzma32:
    // x\ny\n" fails.
    EXPECT_EQ(r.err.rfind("lzma32: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

struct RoundTrip {
    const char* name;
    // Builds the input only when the test body calls it, so the multi-megabyte cases are made by
    // the test that uses them.
    std::function<std::string()> make;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class Lzma32RoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Our encoder writes the size into the header; our decoder and xz both read
// the result back; and our decoder reads xz's unknown-size form too.
TEST_P(Lzma32RoundTrip, CompressesAndDecompressesExactly) {
    const std::string data = GetParam().make();
    TempDir dir;
    const std::string in = dir.sub("in"), packed = dir.sub("in.l2"), out = dir.sub("out");
    writeFile(in, data);

    RunResult r = runProgram({lzma32(), "e", in, packed});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string compressed = readFile(packed);
    // headerSize reads bytes 5 to 12 with at(), so a file shorter than the 13-byte header must
    // stop the test here rather than throw.
    ASSERT_GE(compressed.size(), 13u);
    // The encoder reads a regular file here, so the header holds the exact size, e.g. 65537 for
    // chunkPlusOne and 0 for empty.
    EXPECT_EQ(headerSize(compressed), data.size());

    r = runProgram({lzma32(), "d", packed, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(readFile(out) == data);

    // xz in its .lzma mode is an independent decoder, so passing it shows the stream follows the
    // format and not merely that our encoder and decoder agree.
    r = shell("xz --format=lzma -dc '" + packed + "' > '" + dir.sub("byxz") + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(readFile(dir.sub("byxz")) == data);

    // xz fed from a pipe cannot know the size and writes all FF.
    const std::string xzPacked = dir.sub("xz.l2"), xzOut = dir.sub("xz.out");
    r = shell("cat '" + in + "' | xz --format=lzma > '" + xzPacked + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(headerSize(readFile(xzPacked)), UINT64_MAX);
    // With no size in the header, our decoder can only stop at xz's end marker.
    r = runProgram({lzma32(), "d", xzPacked, xzOut});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(readFile(xzOut) == data);
}

// Sizes sit on both sides of the coder's 64 KiB chunk (65535, 65536, 65537) and reach several
// megabytes; the last lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Lzma32RoundTrip,
    ::testing::Values(RoundTrip{"empty", [] { return std::string(); }},
                      RoundTrip{"oneByte", [] { return std::string("A"); }},
                      RoundTrip{"chunkMinusOne", [] { return randomData(65535); }},
                      RoundTrip{"chunk", [] { return compressibleData(65536); }},
                      RoundTrip{"chunkPlusOne", [] { return randomData(65537); }},
                      RoundTrip{"compressible3MB", [] { return compressibleData(3 << 20); }},
                      RoundTrip{"random2MB", [] { return randomData(2 << 20); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lzma32, EncodingFromPipeWritesUnknownSize) {
    TempDir dir;
    const std::string data = compressibleData(300000);
    writeFile(dir.sub("in"), data);
    // Input read from /dev/stdin through a pipe gives the tool no size to announce, so it must
    // write the unknown-size header and an end marker that its own decoder then honours.
    RunResult r = shell("cat '" + dir.sub("in") + "' | '" + lzma32() + "' e /dev/stdin '" +
                        dir.sub("p.l2") + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(headerSize(readFile(dir.sub("p.l2"))), UINT64_MAX);
    r = runProgram({lzma32(), "d", dir.sub("p.l2"), dir.sub("out")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(readFile(dir.sub("out")) == data);
}

// Inputs that must be refused. Each starts from a valid file: ours (size in
// the header, no end marker) or xz's (unknown size, end marker).
struct BadInput {
    const char* name;
    // Picks the xz-made unknown-size stream over our known-size one, so the truncation and
    // trailing-byte cases cover both ways a stream can end.
    bool fromXz;
    // Edits the valid bytes in place before they are written back as the input to decode.
    std::function<void(std::string&)> spoil;
    const char* reason;  // what the error line must say
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class Lzma32BadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(Lzma32BadInput, FailsWithOneLineAndLeavesNoOutput) {
    const BadInput& c = GetParam();
    TempDir dir;
    const std::string plain = dir.sub("plain"), bad = dir.sub("bad.l2"), out = dir.sub("out");
    // Compressible text followed by random bytes, 250000 in all, so the packed file is long enough
    // to cut in half and to flip bytes well past the header.
    writeFile(plain, compressibleData(200000) + randomData(50000));
    const RunResult made = c.fromXz ? shell("xz --format=lzma < '" + plain + "' > '" + bad + "'")
                                    : runProgram({lzma32(), "e", plain, bad});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::string bytes = readFile(bad);
    c.spoil(bytes);
    writeFile(bad, bytes);

    const RunResult r = runProgram({lzma32(), "d", bad, out});
    // Bad data is a failure (1), not a usage error (2).
    EXPECT_EQ(r.exitCode, 1);
    expectOneErrorLine(r);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    // Sorted listing: only the two inputs may remain, so neither OUT nor any half-written file
    // beside it survives the failure.
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"bad.l2", "plain"}));
}

// Byte 0 is the properties byte, 1 to 4 the dictionary size, 5 to 12 the size that headerSize
// reads. Cuts at 12 and 13 bytes end inside or right after the header. For sizeLargerThanData the
// input is 250000 bytes, 0x3D090, so byte 7 holds 0x03; setting it to 0x7F announces 0x7FD090,
// 8376464 bytes, and the data runs out long before that.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lzma32BadInput,
    ::testing::Values(
        BadInput{"emptyFile", false, [](std::string& b) { b.clear(); }, "end of input"},
        BadInput{"insideHeader", false, [](std::string& b) { b.resize(12); }, "end of input"},
        BadInput{"headerOnly", false, [](std::string& b) { b.resize(13); }, "end of input"},
        BadInput{"knownSizeCutInHalf", false, [](std::string& b) { b.resize(b.size() / 2); },
                 "end of input"},
        BadInput{"knownSizeLastByteMissing", false, [](std::string& b) { b.pop_back(); },
                 "end of input"},
        BadInput{"unknownSizeCutInHalf", true, [](std::string& b) { b.resize(b.size() / 2); },
                 "end of input"},
        BadInput{"unknownSizeLastByteMissing", true, [](std::string& b) { b.pop_back(); },
                 "end of input"},
        BadInput{"knownSizeTrailingBytes", false, [](std::string& b) { b += "junk"; },
                 "after the end"},
        BadInput{"unknownSizeTrailingBytes", true, [](std::string& b) { b += "junk"; },
                 "after the end"},
        BadInput{"badPropertiesByte", false, [](std::string& b) { b[0] = '\xE1'; },
                 "not in the .lzma format"},
        BadInput{"dictionaryOf4GiB", false, [](std::string& b) { b.replace(1, 4, 4, '\xFF'); },
                 "dictionary larger"},
        BadInput{"sizeLargerThanData", false, [](std::string& b) { b[7] = '\x7F'; },
                 "end of input"},
        BadInput{"unknownSizeBytesFlipped", true,
                 [](std::string& b) {
                     // Inverts every 997th byte from offset 100 on, past the 13-byte header, so
                     // the header stays valid and the damage must be caught while the data is
                     // decoded.
                     for (size_t i = 100; i < b.size(); i += 997) b[i] = static_cast<char>(~b[i]);
                 },
                 "corrupt"},
        BadInput{"notLzmaAtAll", false,
                 [](std::string& b) { b = "this is a plain text file, not an LZMA stream\n"; },
                 "not in the .lzma format"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lzma32, FailureKeepsAnExistingOutputUntouched) {
    // Whatever makes the run fail, a file already at OUT must keep its content and no extra file
    // may appear beside it.
    TempDir dir;
    writeFile(dir.sub("bad.l2"), "not lzma");
    writeFile(dir.sub("out"), "previous");
    const RunResult r = runProgram({lzma32(), "d", dir.sub("bad.l2"), dir.sub("out")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(readFile(dir.sub("out")), "previous");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"bad.l2", "out"}));
}

// "d" writes OUT itself as it decodes, so it never takes over an existing
// OUT (it could be anything, a link included); "e" replaces it when done.
TEST(Lzma32, DecodingRefusesAnExistingOutputEncodingReplacesIt) {
    TempDir dir;
    writeFile(dir.sub("plain"), "some data");
    ASSERT_EQ(runProgram({lzma32(), "e", dir.sub("plain"), dir.sub("packed")}).exitCode, 0);
    writeFile(dir.sub("out"), "previous");
    // A link to out: the tool must refuse it as well, rather than follow it and write into its
    // target.
    ASSERT_EQ(symlink(dir.sub("out").c_str(), dir.sub("link").c_str()), 0);

    for (const char* name : {"out", "link"}) {
        SCOPED_TRACE(name);
        const RunResult r = runProgram({lzma32(), "d", dir.sub("packed"), dir.sub(name)});
        EXPECT_EQ(r.exitCode, 1);
        expectOneErrorLine(r);
        EXPECT_NE(r.err.find("cannot create output"), std::string::npos) << r.err;
        // Checked through out, which is both the plain file and the link's target, after each
        // refused run.
        EXPECT_EQ(readFile(dir.sub("out")), "previous");
    }
    // Encoding onto the same existing out succeeds, and decoding it back shows that out now holds
    // the new packed data, not "previous".
    EXPECT_EQ(runProgram({lzma32(), "e", dir.sub("plain"), dir.sub("out")}).exitCode, 0);
    EXPECT_EQ(runProgram({lzma32(), "d", dir.sub("out"), dir.sub("again")}).exitCode, 0);
    EXPECT_EQ(readFile(dir.sub("again")), "some data");
}

struct BadPaths {
    const char* name;
    const char* mode;
    const char* in;   // relative to the test folder; "valid" is a good .lzma file
    const char* out;  // relative to the test folder
};

void PrintTo(const BadPaths& c, std::ostream* os) { *os << c.name; }

class Lzma32BadPaths : public ::testing::TestWithParam<BadPaths> {};

TEST_P(Lzma32BadPaths, UnreadableInputOrUnwritableOutputFails) {
    const BadPaths& c = GetParam();
    TempDir dir;
    writeFile(dir.sub("plain"), "some data");
    ASSERT_EQ(runProgram({lzma32(), "e", dir.sub("plain"), dir.sub("valid")}).exitCode, 0);
    // The folder serves both as an input that is not a file and as an OUT that is a folder.
    ASSERT_EQ(mkdir(dir.sub("folder").c_str(), 0755), 0);
    // Snapshot after setup (folder, plain, valid): a failing run must leave exactly these names.
    const std::vector<std::string> before = listDir(dir.path());

    const RunResult r = runProgram({lzma32(), c.mode, dir.sub(c.in), dir.sub(c.out)});
    EXPECT_EQ(r.exitCode, 1);
    expectOneErrorLine(r);
    EXPECT_EQ(listDir(dir.path()), before);
    // Nothing may appear inside folder either, e.g. when OUT is the folder itself.
    EXPECT_TRUE(listDir(dir.sub("folder")).empty());
}

// The missing cases name a path that was never created; nowhere/out needs a parent folder that
// does not exist.
INSTANTIATE_TEST_SUITE_P(Cases, Lzma32BadPaths,
                         ::testing::Values(BadPaths{"decodeMissingInput", "d", "missing", "out"},
                                           BadPaths{"encodeMissingInput", "e", "missing", "out"},
                                           BadPaths{"decodeFolderAsInput", "d", "folder", "out"},
                                           BadPaths{"encodeFolderAsInput", "e", "folder", "out"},
                                           BadPaths{"outputInMissingFolder", "d", "valid",
                                                    "nowhere/out"},
                                           BadPaths{"outputIsAFolder", "d", "valid", "folder"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Usage is wrong when the argument count is not three or the mode is not exactly d or e; "dd" and
// the empty string check that the whole word must match, not a prefix.
TEST(Lzma32, WrongUsageExitsWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"d"},
        {"d", "in"},
        {"d", "in", "out", "extra"},
        {"x", "in", "out"},
        {"dd", "in", "out"},
        {"", "in", "out"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {lzma32()};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = runProgram(argv);
        EXPECT_EQ(r.exitCode, 2) << args.size() << " arguments";
        // The whole usage text, byte for byte, with nothing else on standard error.
        EXPECT_EQ(r.err, "usage: lzma32 d|e IN OUT\n");
    }
}

// The launcher runs "d" and may be killed while it runs: the tool must not
// go on writing into a temp folder that the next start removes and may form
// again. Here the tool waits for its input (a FIFO nobody writes) when the
// shell that started it is killed: it must end without leaving a file.
TEST(Lzma32, DecodingEndsWhenItsStarterIsKilled) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.sub("in").c_str(), 0600), 0);
    // $0 is lzma32, $1 the FIFO, $2 OUT and $3 the pid file. An inner sh, the starter, runs the
    // tool in the background, writes its pid to $3.tmp and waits; its streams go to /dev/null so
    // that neither process writes into the output runProgram collects. The outer shell waits for a
    // non-empty $3.tmp, renames it, gives the tool 0.1 s to start, kills the starter, reaps it and
    // prints killed.
    const std::string script =
        "sh -c '\"$0\" d \"$1\" \"$2\" & echo $! > \"$3\"; wait' \"$0\" \"$1\" \"$2\" \"$3.tmp\""
        " > /dev/null 2>&1 & starter=$!;"
        " while [ ! -s \"$3.tmp\" ]; do sleep 0.01; done; mv \"$3.tmp\" \"$3\"; sleep 0.1;"
        " kill -9 $starter; wait $starter; echo killed";
    const RunResult r = runProgram({"/bin/sh", "-c", script, lzma32(), dir.sub("in"), dir.sub("out"), dir.sub("pid")});
    ASSERT_EQ(r.out, "killed\n") << r.err;
    const pid_t tool = static_cast<pid_t>(std::stol(readFile(dir.sub("pid"))));

    // Ended: gone, or a zombie its new parent has not reaped yet.
    auto ended = [tool] {
        const std::string stat = "/proc/" + std::to_string(tool) + "/stat";
        // No stat file means the process is gone and has already been reaped.
        if (!exists(stat)) return true;
        const std::string text = readFile(stat);
        // In /proc/PID/stat the state letter follows the command name in parentheses and one
        // space; the last ')' is used because the name itself may contain one, e.g. "42 (a) b) Z
        // ..." yields 'Z'.
        const size_t paren = text.rfind(')');
        return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
    };
    // Polls every 10 ms for up to 10 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool toolEnded = ended();
    // A tool that is still running is killed, so a failing test leaves no process behind.
    if (!toolEnded) kill(tool, SIGKILL);
    EXPECT_TRUE(toolEnded) << "lzma32 outlived the program that started it";
    // The tool must also have left no OUT.
    EXPECT_FALSE(exists(dir.sub("out")));
}

}  // namespace
