/*
 * Unit tests for the path, string and hex helpers: joining paths into fixed kPathMax buffers and
 * refusing joins that would not fit, making an executable path absolute against the working
 * directory, character searches, heap copies and substrings, space escaping, and conversion
 * between bytes and hex text. Each test calls the helpers directly and checks their results. Where
 * a helper prints, CaptureStdout collects stdout so the exact text can be compared. Heap strings
 * the helpers return are released with free. hexToBytes runs through decodeHex, which surrounds
 * the output with guard bytes to catch writes past the capacity.
 */
#include "common/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

using ravel::test::CaptureStdout;

namespace {

// The table pins down the join rules. pathcat adds a slash only when dest does not already end
// with one. It keeps a slash that starts the component, so "/opt/x" + "/logs" gives "//". It
// leaves ".." untouched. An empty component still gets the separator.
TEST(Paths, Pathcat) {
    struct Case {
        const char* dest;
        const char* component;
        const char* joined;
    };
    const std::vector<Case> cases = {
        {"/opt/x", "logs", "/opt/x/logs"},
        {"/opt/x/", "logs", "/opt/x/logs"},
        {"/opt/x", "/logs", "/opt/x//logs"},
        {"/", "a", "/a"},
        {"rel", "../up", "rel/../up"},
        {"/opt/x", "", "/opt/x/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dest) + " + " + c.component);
        char buffer[kPathMax];
        strcpy(buffer, c.dest);
        // pathcat joins in place and returns the buffer it was given, not a copy.
        EXPECT_EQ(pathcat(buffer, c.component), buffer);
        EXPECT_STREQ(buffer, c.joined);
    }
}

// setPath takes a base and up to four more parts. A trailing slash on any part is not doubled:
// "/a/" + "b/" + "c" + "d" gives "/a/b/c/d".
TEST(Paths, SetPath) {
    char buffer[kPathMax];
    EXPECT_STREQ(setPath(buffer, "/a"), "/a");
    EXPECT_STREQ(setPath(buffer, "/a", "b"), "/a/b");
    EXPECT_STREQ(setPath(buffer, "/a", "b", "c"), "/a/b/c");
    EXPECT_STREQ(setPath(buffer, "/a/", "b/", "c", "d"), "/a/b/c/d");
    EXPECT_STREQ(setPath(buffer, "/a", "b", "c", "d", "e"), "/a/b/c/d/e");
}

TEST(Paths, TooLongPathIsRefusedInsteadOfCut) {
    static char buffer[kPathMax];
    // kPathMax - 3 characters plus "/q" make kPathMax - 1 characters, which with the NUL fill the
    // buffer exactly. "qq" needs one byte more.
    const std::string almost(kPathMax - 3, 'p');
    strcpy(buffer, almost.c_str());
    EXPECT_STREQ(pathcat(buffer, "q"), (almost + "/q").c_str());  // exactly kPathMax with its NUL
    strcpy(buffer, almost.c_str());
    CaptureStdout log;
    EXPECT_EQ(pathcat(buffer, "qq"), nullptr);
    // A refused join returns nullptr and leaves the buffer as it was.
    EXPECT_STREQ(buffer, almost.c_str());  // nothing of the refused join
    // Both a base that is too long on its own and a component that pushes the total over the limit
    // are refused.
    EXPECT_EQ(setPath(buffer, std::string(kPathMax, 'r').c_str()), nullptr);
    EXPECT_EQ(setPath(buffer, "/a", almost.c_str()), nullptr);
    const std::string text = log.take();
    // Each of the three refused joins comes to exactly kPathMax characters. For example, (kPathMax
    // - 3) + "/qq" is kPathMax. One shared prefix therefore fits all three, followed by the parts
    // joined with " + ".
    const std::string tooLong = "[Utils] Path too long (" + std::to_string(kPathMax) + " bytes, at most " +
                                std::to_string(kPathMax - 1) + "): ";
    EXPECT_NE(text.find(tooLong + almost + " + qq\n"), std::string::npos);
    EXPECT_NE(text.find(tooLong + std::string(kPathMax, 'r') + "\n"), std::string::npos);
    EXPECT_NE(text.find(tooLong + "/a + " + almost + "\n"), std::string::npos);
}

// An absolute path comes back as the same pointer. A relative one comes back as a new heap string
// of cwd + "/" + path, which the caller frees.
TEST(Paths, AbsoluteExePath) {
    const char* absolute = "/usr/bin/tool";
    EXPECT_EQ(getAbsoluteExePath(absolute), absolute);

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const char* relative = "sub/tool";
    const char* made = getAbsoluteExePath(relative);
    ASSERT_NE(made, relative);
    EXPECT_EQ(std::string(made), std::string(cwd) + "/sub/tool");
    free(const_cast<char*>(made));
}

// The working directory is removed while it is still current, so no working directory can be
// named. getAbsoluteExePath then hands back the input pointer, and there is nothing to free.
TEST(Paths, AbsoluteExePathWithoutAWorkingDir) {
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ravel::test::TempDir tmp;
    const std::string gone = tmp.sub("gone");
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    rmdir(gone.c_str());
    const char* relative = "tool";
    const char* made = getAbsoluteExePath(relative);
    // The saved directory is restored before the result is checked, so later tests do not run
    // inside a deleted directory.
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(made, relative);
}

// indexOf returns the position of the n-th occurrence, counting from 1. For example, the second
// '-' in "GU-123-abc" is at 6. It returns -1 when n is zero or negative, when there are too few
// occurrences, or when the text is empty.
TEST(Strings, IndexOf) {
    struct Case {
        const char* text;
        char c;
        int n;
        int index;
    };
    const std::vector<Case> cases = {
        {"GU-123-abc", '-', 1, 2},  {"GU-123-abc", '-', 2, 6}, {"GU-123-abc", '-', 3, -1},
        {"GU-123-abc", '-', 0, -1}, {"GU-123-abc", '-', -1, -1}, {"", '-', 1, -1},
        {"aaa", 'a', 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " n=" + std::to_string(c.n));
        EXPECT_EQ(indexOf(c.text, c.c, c.n), c.index);
    }
    EXPECT_EQ(lastIndexOf("GU-123-abc", '-'), 6);
    EXPECT_EQ(lastIndexOf("GU123", '-'), -1);
    EXPECT_EQ(lastIndexOf("", '-'), -1);
}

TEST(Strings, CopiesAndSubstrings) {
    char* copy = allocCopy("text");
    EXPECT_STREQ(copy, "text");
    free(copy);
    // Index 9 of "Ravelkit-app-12" is the 'a' after the first '-', so 3 characters from there give
    // "app".
    char* sub = allocSubstring("Ravelkit-app-12", 9, 3);
    EXPECT_STREQ(sub, "app");
    free(sub);
    // A substring starting at the end with length 0 is an empty heap string, not null, and still
    // needs free.
    char* none = allocSubstring("abc", 3, 0);
    EXPECT_STREQ(none, "");
    free(none);
}

TEST(Strings, EscapeSpaces) {
    const char* text = "/opt/my app/run";
    // With escaping off, the input pointer is returned unchanged and must not be freed.
    EXPECT_EQ(escapeSpaces(text, false), text);
    struct Case {
        const char* in;
        const char* out;
    };
    // With escaping on, each space gets a backslash in a new heap string. Tabs and quotes are left
    // as they are.
    const std::vector<Case> cases = {
        {"/opt/my app/run", "/opt/my\\ app/run"},
        {"  ", "\\ \\ "},
        {"", ""},
        {"tab\tand\"quote'", "tab\tand\"quote'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const char* escaped = escapeSpaces(c.in, true);
        EXPECT_STREQ(escaped, c.out);
        free(const_cast<char*>(escaped));
    }
}

// bytesToHex writes two lowercase digits per byte plus a NUL and returns the digit count.
TEST(Hex, BytesToHex) {
    const unsigned char bytes[] = {0x00, 0xab, 0x7f, 0xff};
    char out[16];
    EXPECT_EQ(bytesToHex(out, bytes, 2), 4);
    EXPECT_STREQ(out, "00ab");
    EXPECT_EQ(bytesToHex(out, bytes, 4), 8);
    EXPECT_STREQ(out, "00ab7fff");
    memset(out, '#', sizeof out);
    // With zero bytes it returns 0 and writes nothing, not even a NUL, so the '#' fill survives.
    EXPECT_EQ(bytesToHex(out, bytes, 0), 0);
    EXPECT_EQ(out[0], '#');
}

// Decodes into a heap buffer of exactly capacity bytes followed by guard
// bytes, with the text in a heap block of its exact size, so that a write
// past the capacity or a read past the text is seen.
struct HexRun {
    // result is hexToBytes' return value, guardIntact is true while all eight bytes after the
    // capacity still hold 0xEE, and printed is what the call wrote to stdout.
    int result;
    std::string bytes;  // what lies before the capacity, NULs included
    bool guardIntact;
    std::string printed;
};

HexRun decodeHex(const std::string& hex, int capacity) {
    constexpr int kGuard = 8;
    // The 0xEE fill marks bytes that were never written. That is why the expected byte strings
    // below show 0xEE past the decoded data.
    std::vector<unsigned char> buffer(static_cast<size_t>(capacity + kGuard), 0xEE);
    std::unique_ptr<char[]> text(new char[hex.size() + 1]);
    memcpy(text.get(), hex.c_str(), hex.size() + 1);
    CaptureStdout out;
    HexRun run;
    run.result = hexToBytes(buffer.data(), capacity, text.get());
    run.printed = out.take();
    run.bytes.assign(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(capacity));
    run.guardIntact = true;
    for (int i = capacity; i < capacity + kGuard; ++i) run.guardIntact &= buffer[static_cast<size_t>(i)] == 0xEE;
    return run;
}

// The cases fix these rules. A NUL is stored after the last decoded byte. Decoding stops at the
// first non-hex digit. When the text is too long, only capacity - 1 bytes and the NUL are stored:
// "01020304" with capacity 4 stores 01 02 03 00, still returns 4, and prints the count and the
// capacity.
TEST(Hex, HexToBytes) {
    const std::string eeee(4, '\xEE');
    struct Case {
        const char* name;
        std::string hex;
        int capacity;
        int result;
        std::string bytes;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"lower case", "00ab", 3, 2, std::string("\x00\xab\x00", 3), ""},
        {"upper case", "00AB", 3, 2, std::string("\x00\xab\x00", 3), ""},
        {"room to spare", "7f", 4, 1, std::string("\x7f\x00\xEE\xEE", 4), ""},
        {"empty", "", 2, 0, std::string("\x00\xEE", 2), ""},
        {"stops at a non-hex digit", "12zz34", 4, 1, std::string("\x12\x00\xEE\xEE", 4), ""},
        // A lone last digit is taken alone and nothing past the text is read.
        {"odd digits", "abc", 4, 2, std::string("\xab\x0c\x00\xEE", 4), ""},
        {"single digit", "5", 2, 1, std::string("\x05\x00", 2), ""},
        // Too long for the buffer: nothing past the capacity is stored; the
        // warning and the result give the count the text holds.
        {"exactly the capacity", "01020304", 4, 4, std::string("\x01\x02\x03\x00", 4),
         "[Utils] ERROR - HexToBytes is writing too far! 4 4\n"},
        {"far too long", "0102030405060708090a", 4, 10, std::string("\x01\x02\x03\x00", 4),
         "[Utils] ERROR - HexToBytes is writing too far! 10 4\n"},
        {"capacity one", "ab", 1, 1, std::string("\x00", 1),
         "[Utils] ERROR - HexToBytes is writing too far! 1 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HexRun run = decodeHex(c.hex, c.capacity);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.bytes, c.bytes);
        EXPECT_TRUE(run.guardIntact);
        EXPECT_EQ(run.printed, c.printed);
    }
}

TEST(Hex, RoundTrip) {
    std::vector<unsigned char> bytes(300);
    // i * 37 + 11, taken modulo 256 by the cast, spreads the 300 bytes over many values. The digit
    // count is 2 × 300 = 600.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    std::vector<char> hex(bytes.size() * 2 + 1);
    ASSERT_EQ(bytesToHex(hex.data(), bytes.data(), static_cast<int>(bytes.size())), 600);
    // One extra byte leaves room for the NUL that hexToBytes stores after 300 bytes, so no warning
    // is printed and back[300] is 0.
    std::vector<unsigned char> back(bytes.size() + 1);
    CaptureStdout out;
    EXPECT_EQ(hexToBytes(back.data(), static_cast<int>(back.size()), hex.data()), 300);
    EXPECT_EQ(out.take(), "");
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
    EXPECT_EQ(back[300], 0);
}

}  // namespace
