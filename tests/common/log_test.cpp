/*
 * Tests the logging helpers on captured standard output. Each message starts with "+" and the
 * milliseconds since the previous message, left-justified in eight columns. Continuation lines get
 * no prefix. Errors and section markers are framed by banner lines. An open log file receives the
 * same lines until it is closed. The fixture clears the log file and resets the clock before every
 * test, so a test's first message shows an elapsed time of 0. `parseLines` splits captured text
 * back into numbers and texts and checks every prefix's padding.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/limits.h"
#include "common/logfile.h"
#include "tests/support/testsupport.h"

using ravel::test::CaptureStdout;
using ravel::test::readFile;
using ravel::test::TempDir;

namespace {

// Banner widths as the logger prints them: 43 stars around an error, and 48 plus or minus signs
// around a section start or end.
const std::string kErrorBanner(43, '*');
const std::string kStartBanner(48, '+');
const std::string kEndBanner(48, '-');

// One parsed output line: the number after '+' and whatever follows the padding.
struct Line {
    unsigned long long elapsed = 0;
    std::string text;
};

// Splits output into "+%-8llu " prefixed lines, checking each prefix's layout.
std::vector<Line> parseLines(const std::string& out) {
    std::vector<Line> lines;
    size_t at = 0;
    // A final line without '\n' still becomes a line, because find's npos is turned into
    // out.size().
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        EXPECT_EQ(line[0], '+') << line;
        size_t digits = 1;
        while (digits < line.size() && isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
        const std::string number = line.substr(1, digits - 1);
        EXPECT_FALSE(number.empty()) << line;
        // Left-justified in eight columns, then one blank; longer numbers widen.
        const size_t textAt = 1 + std::max<size_t>(8, number.size()) + 1;
        // For "+0        hello", number is "0" and textAt = 1 + 8 + 1 = 10, so columns 2 to 9 must
        // be blanks. For an 11-digit number, textAt is 13 and only one blank is required.
        EXPECT_EQ(line.substr(digits, textAt - digits), std::string(textAt - digits, ' ')) << line;
        // The min keeps substr from throwing on a line shorter than its padding; such a line
        // yields empty text after the expectation above has already failed.
        lines.push_back({strtoull(number.c_str(), nullptr, 10), line.substr(std::min(textAt, line.size()))});
    }
    return lines;
}

// Keeps only the texts, for tests whose elapsed numbers do not matter.
std::vector<std::string> textsOf(const std::string& out) {
    std::vector<std::string> texts;
    for (const Line& l : parseLines(out)) texts.push_back(l.text);
    return texts;
}

class Log : public testing::Test {
protected:
    // Without this reset, a file or timestamp left by an earlier test would leak into this one and
    // break the exact "+0" expectations.
    void SetUp() override {
        setFileToLogTo(nullptr);
        resetLogClock();
    }
};

TEST_F(Log, FirstMessageShowsZero) {
    CaptureStdout out;
    logMessage("hello %d %s\n", 5, "x");
    // "0" padded to eight columns (seven blanks) plus one separating blank gives eight spaces
    // before the text.
    EXPECT_EQ(out.take(), "+0        hello 5 x\n");
}

TEST_F(Log, ContinuationLinesCarryNoPrefix) {
    CaptureStdout out;
    logMessage("one\ntwo\n");
    logMessage("no end");
    logMessage("next\n");
    const std::string text = out.take();
    // The 18 characters hold both lines, and only the first carries a prefix.
    EXPECT_EQ(text.substr(0, 18), "+0        one\ntwo\n");
    // A message without a line end lets the next message's prefix follow it on the same line.
    EXPECT_NE(text.find("no end+"), std::string::npos) << text;
}

TEST_F(Log, ElapsedTimeFieldWidens) {
    // The previous message is made to lie this far back.
    for (unsigned long long gap : {1000ULL, 12345678ULL, 123456789ULL, 98765432101ULL}) {
        SCOPED_TRACE(gap);
        // Backdating the last timestamp makes the next elapsed value at least gap. The 11-digit
        // gap overflows the eight columns and widens the field.
        setLastLogTimestamp(systemTimeMillis() - gap);
        CaptureStdout out;
        logMessage("gap\n");
        const std::vector<Line> lines = parseLines(out.take());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_GE(lines[0].elapsed, gap);
        EXPECT_LT(lines[0].elapsed, gap + 60000);  // a slow machine, not a timing check
        EXPECT_EQ(lines[0].text, "gap");
    }
}

TEST_F(Log, ErrorIsThreeLines) {
    CaptureStdout out;
    logError("boom %d\n", 7);
    EXPECT_EQ(textsOf(out.take()), (std::vector<std::string>{kErrorBanner, "boom 7", kErrorBanner}));
}

TEST_F(Log, ErrorWithoutNewlineRunsIntoTheBanner) {
    CaptureStdout out;
    logError("boom");
    const std::vector<Line> lines = parseLines(out.take());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, kErrorBanner);
    // The closing banner's prefix lands right after "boom", so its stars end the second line and
    // only two lines come out.
    EXPECT_EQ(lines[1].text.substr(0, 5), "boom+");
    EXPECT_EQ(lines[1].text.substr(lines[1].text.size() - 43), kErrorBanner);
}

TEST_F(Log, Sections) {
    struct Case {
        bool start;
        const char* name;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {true, "Launching", {kStartBanner, "+++ Start: Launching", kStartBanner}},
        {false, "Launching", {kEndBanner, "--- End: Launching", kEndBanner}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStdout out;
        c.start ? logStartSection(c.name) : logEndSection(c.name);
        EXPECT_EQ(textsOf(out.take()), c.texts);
    }
    // A name with its own line end leaves an empty line after it.
    CaptureStdout out;
    logStartSection("Spawn launch\n");
    const std::string text = out.take();
    EXPECT_NE(text.find("+++ Start: Spawn launch\n\n+"), std::string::npos) << text;
}

TEST_F(Log, FileReceivesTheSameLinesUntilClosed) {
    TempDir tmp;
    const std::string path = tmp.sub("run.log");
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);

    CaptureStdout out;
    logMessage("before the file\n");
    // From here on, messages go both to standard output and to the file.
    setFileToLogTo(file);
    EXPECT_EQ(getFileToLogTo(), file);
    logMessage("first %s\n", "line");
    logError("bad\n");
    // Flushed after every message: the file is complete while still open.
    const std::string whileOpen = readFile(path);
    closeLoggedFile();
    logMessage("after the file\n");
    const std::string console = out.take();

    EXPECT_EQ(getFileToLogTo(), nullptr);
    const std::string inFile = readFile(path);
    // "before the file" is missing because it was logged before the file was set. The closing
    // notice is written to the file before it is closed.
    EXPECT_EQ(textsOf(inFile), (std::vector<std::string>{"first line", kErrorBanner, "bad", kErrorBanner,
                                                         "[Utils] Closing logging file."}));
    EXPECT_EQ(inFile.substr(0, whileOpen.size()), whileOpen);
    // Four lines while open: the message, banner, "bad" and banner; the closing notice is not
    // there yet.
    EXPECT_EQ(textsOf(whileOpen).size(), 4u);
    // Standard output has every line, the file's with the very same prefixes.
    EXPECT_NE(console.find(inFile), std::string::npos);
    EXPECT_EQ(textsOf(console).front(), "before the file");
    EXPECT_EQ(textsOf(console).back(), "after the file");
}

TEST_F(Log, CloseWithoutAFileOnlyLogs) {
    CaptureStdout out;
    closeLoggedFile();
    // Closing with no file set still prints the notice to standard output.
    EXPECT_EQ(out.take(), "+0        [Utils] Closing logging file.\n");
}

// A folder whose logs folder would not fit fails with exit code 1 before
// anything is made; the log stays on standard output.
TEST_F(Log, LogFolderThatWouldNotFitFailsBeforeMakingAnything) {
    TempDir tmp;
    // Total length is kPathMax - 3, so appending "/logs" exceeds kPathMax.
    const std::string folder = tmp.path() + "/" + std::string(kPathMax - tmp.path().size() - 4, 'l');
    CaptureStdout out;
    const Status opened = setupFileLogging(folder.c_str());
    const std::string text = out.take();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.failure().exitCode, 1);
    EXPECT_NE(text.find("[Utils] Path too long"), std::string::npos) << text;
    EXPECT_EQ(text.find("[Extractor] Logging to"), std::string::npos) << text;
    EXPECT_EQ(getFileToLogTo(), nullptr);
    // The folder itself was never created, so the temp folder stays empty.
    EXPECT_TRUE(ravel::test::listDir(tmp.path()).empty());
}

TEST_F(Log, WorkingDir) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    CaptureStdout out;
    printWorkingDir();
    EXPECT_EQ(out.take(), "+0        [Extractor] Working dir is '" + std::string(cwd) + "'\n");
}

TEST(Clock, ReadingsAreSane) {
    // Whole seconds times 1000 never exceed the millisecond clock read just after; 60 seconds of
    // slack allows for a slow machine.
    const unsigned long long before = static_cast<unsigned long long>(time(nullptr)) * 1000ULL;
    const uint64_t millis = systemTimeMillis();
    EXPECT_GE(millis, before);
    EXPECT_LT(millis, before + 60000);
    // Only the millisecond part within the current second, so 0 to 999.
    const int part = getJustMillis();
    EXPECT_GE(part, 0);
    EXPECT_LE(part, 999);
}

}  // namespace
