/*
 * Tests for the stream field readers, the marker scan, the properties-buffer functions and
 * PropsWriter, and base64_decode. Most tests write input bytes into a temporary file (or a pipe)
 * with streamOf or pipeOf, call the function under test, and check its return value, where it left
 * the stream, and what it printed to stdout, which CaptureStdout collects. The marker and
 * properties tests also compare the code under test with a simpler model: referenceScan for the
 * scan, and the measuring functions for PropsWriter. Helpers such as takeString and warning turn
 * results and expected log lines into strings so that cases can be listed as data.
 */
#include "format/streamutils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/handles.h"
#include "tests/support/testsupport.h"

using ravel::test::CaptureStdout;

namespace {

using Stream = FilePtr;

// A real file stream holding the bytes, positioned at its start.
Stream streamOf(const std::string& bytes) {
    // tmpfile gives a seekable stream. If it fails, the null handle is returned as is and each
    // caller's ASSERT_TRUE stops the test.
    Stream s(tmpfile());
    if (!s) return s;
    fwrite(bytes.data(), 1, bytes.size(), s.get());
    // Writing leaves the position at the end, so the stream is rewound for readers to start at
    // byte 0.
    rewind(s.get());
    return s;
}

// A stream without a position: a pipe already holding the bytes.
Stream pipeOf(const std::string& bytes) {
    // The data is written before any reader exists, so it must fit in the pipe's buffer. The
    // inputs in these tests are short.
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    const ssize_t written = write(fds[1], bytes.data(), bytes.size());
    // Closing the write end lets the reader see end of stream right after the data, as a file
    // would.
    close(fds[1]);
    // On a short write, the read end is closed and null is returned, so the test's ASSERT fails
    // instead of scanning partial data.
    if (written != static_cast<ssize_t>(bytes.size())) {
        close(fds[0]);
        return nullptr;
    }
    return Stream(fdopen(fds[0], "rb"));
}

// readString's result is heap memory and is freed here. A null result becomes "<null>", so it
// shows up as a mismatch rather than a crash.
std::string takeString(FILE* stream, int size) {
    char* text = readString(stream, "Field", size);
    std::string result = text != nullptr ? text : "<null>";
    free(text);
    return result;
}

// The exact line readString prints when a field does not fit. Size - 1 is how many text bytes fit,
// so size 1024 gives "ALLOC 1023>1024".
std::string warning(int size, const std::string& text) {
    return "***WARNING - STRING TOO LONG FOR ALLOC " + std::to_string(size - 1) + ">" +
           std::to_string(size) + "! (READSTRING) [" + text + "]\n";
}

// ---------------------------------------------------------------------------
// Field readers

TEST(ReadString, FieldsInARow) {
    // Sized around the 1024-byte buffer: 1022 bytes plus NUL fit silently, 1023 fill the buffer
    // and warn, and 1025 overflow it.
    const std::string a1022(1022, 'a');
    const std::string b1023(1023, 'b');
    const std::string c1025(1025, 'c');
    struct Case {
        const char* name;
        std::string input;
        int size;
        std::vector<std::string> fields;  // read one after another
        std::string printed;
    };
    // Tracing "longer field runs on": the first read returns 1023 'c' and warns, the next read
    // returns the 2 leftover 'c' up to the NUL, and the last meets end of stream and gives "".
    const std::vector<Case> cases = {
        {"plain", std::string("abc\0def\0", 8), 1024, {"abc", "def", ""}, ""},
        {"empty fields", std::string("\0\0x\0", 4), 1024, {"", "", "x", ""}, ""},
        {"eof inside a field", "abc", 1024, {"abc", ""}, ""},
        {"1022 bytes fit", a1022 + std::string("\0z\0", 3), 1024, {a1022, "z"}, ""},
        // Returned whole with the warning; its NUL stays and reads as an empty field.
        {"1023 bytes", b1023 + std::string("\0z\0", 3), 1024, {b1023, "", "z"}, warning(1024, b1023)},
        {"longer field runs on", c1025 + std::string("\0", 1), 1024, {c1025.substr(0, 1023), "cc", ""},
         warning(1024, c1025.substr(0, 1023))},
        {"size 1 holds nothing", std::string("q\0", 2), 1, {""}, warning(1, "")},
        {"small size", std::string("hello\0", 6), 4, {"hel", "lo"}, warning(4, "hel")},
        {"high bytes pass through", std::string("\xff\x80\x04\0", 4), 1024, {"\xff\x80\x04"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s = streamOf(c.input);
        ASSERT_TRUE(s);
        CaptureStdout out;
        // All expected fields are read from the one stream in order, so each read starts where the
        // previous one stopped.
        for (const std::string& expected : c.fields) EXPECT_EQ(takeString(s.get(), c.size), expected);
        EXPECT_EQ(out.take(), c.printed);
    }
}

TEST(ReadString, DefaultSizeAndBufferIsZeroed) {
    Stream s = streamOf(std::string("ab\0", 3));
    // With no size given, a 1024-byte buffer is used, which is why the check below runs to index
    // 1023.
    char* text = readString(s.get(), "Field");
    ASSERT_NE(text, nullptr);
    // The whole buffer is zeroed: callers rely on its size, not on the text.
    for (int i = 2; i < 1024; ++i) ASSERT_EQ(text[i], '\0') << i;
    free(text);
    // A size of 0 leaves no room even for the NUL, and the call gives null.
    EXPECT_EQ(readString(s.get(), "Field", 0), nullptr);
}

// readBoolean is true only for fields whose number is 1 ("1" and "01"). "2" and "true" are false.
TEST(ReadNumbers, NumberAndFlagFields) {
    struct Case {
        std::string field;
        long number;
        bool flag;
    };
    const std::vector<Case> cases = {
        {"42", 42, false},      {"1", 1, true},         {"01", 1, true},   {"-7", -7, false},
        {"", 0, false},         {"abc", 0, false},      {"12abc", 12, false}, {" 5", 5, false},
        {"2", 2, false},        {"0", 0, false},        {"true", 0, false},
        {"2147483647", 2147483647L, false},
        // Out of range saturates as the 32-bit target's atol does; it never
        // wraps (4294967297 would wrap to 1, 99999999999 to 1215752191).
        {"2147483648", INT32_MAX, false},  {"99999999999", INT32_MAX, false},
        {"4294967297", INT32_MAX, false},  {"-2147483648", INT32_MIN, false},
        {"-2147483649", INT32_MIN, false}, {"-99999999999", INT32_MIN, false},
        {std::string(38, '9'), INT32_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // Each field is written twice so that readInt and readBoolean each consume their own copy.
        Stream s = streamOf(c.field + std::string("\0", 1) + c.field + std::string("\0", 1));
        EXPECT_EQ(readInt(s.get(), "Number"), c.number);
        EXPECT_EQ(readBoolean(s.get(), "Flag"), c.flag);
    }
}

// readStringInto returns the length of the text it stored.
TEST(ReadString, IntoACallersBufferWritesOnlyTheTextAndItsNul) {
    // Guard bytes after the text show that the rest of the buffer is left
    // alone; the stream position and the warning are readString's.
    const std::string bytes = std::string("ab\0", 3) + "cdefgh" + std::string("\0z", 2);
    Stream s = streamOf(bytes);
    std::vector<char> buffer(8, '#');
    EXPECT_EQ(readStringInto(s.get(), "Field", buffer.data(), 8), 2u);
    EXPECT_EQ(std::string(buffer.data(), 8), std::string("ab\0#####", 8));
    CaptureStdout out;
    // A 5-byte buffer takes 4 text bytes plus the NUL and warns. The stream stops inside the
    // field, so the next call reads "gh".
    EXPECT_EQ(readStringInto(s.get(), "Field", buffer.data(), 5), 4u);
    EXPECT_EQ(std::string(buffer.data(), 8), std::string("cdef\0###", 8));
    EXPECT_EQ(out.take(), warning(5, "cdef"));
    EXPECT_EQ(readStringInto(s.get(), "Field", buffer.data(), 8), 2u);  // the field's rest
    EXPECT_STREQ(buffer.data(), "gh");
    // After "gh" comes "z", with no NUL, then end of stream: one byte, then zero.
    EXPECT_EQ(readStringInto(s.get(), "Field", buffer.data(), 8), 1u);
    EXPECT_EQ(readStringInto(s.get(), "Field", buffer.data(), 8), 0u);  // end of stream
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(readStringInto(s.get(), "Field", buffer.data(), 1), 0u);
}

// A number field is read with a 40-byte buffer, so 39 digits fit. The leftover digits become the
// next field.
TEST(ReadNumbers, LongNumberFieldRunsIntoTheNext) {
    // 45 digits: the first 39 are the number, the rest becomes the next field.
    const std::string digits = std::string(39, '0') + "123456";
    Stream s = streamOf(digits + std::string("\0", 1));
    CaptureStdout out;
    EXPECT_EQ(readInt(s.get(), "Number"), 0);
    EXPECT_EQ(readInt(s.get(), "Number"), 123456);
    EXPECT_EQ(out.take(), warning(40, std::string(39, '0')));
}

// ---------------------------------------------------------------------------
// Marker scan

const unsigned char kTailMarker[128] = {
    0x1d, 0x43, 0x2a, 0x50, 0x5b, 0x7a, 0x1f, 0x64, 0x23, 0x47, 0x21, 0x24, 0x17, 0x32, 0x3c, 0x50,
    0x21, 0x6c, 0x04, 0x66, 0x29, 0x5c, 0x29, 0x7b, 0x0b, 0x5b, 0x19, 0x33, 0x2f, 0x4f, 0x0f, 0x4d,
    0x27, 0x58, 0x18, 0x24, 0x15, 0x39, 0x4e, 0x79, 0x2b, 0x76, 0x15, 0x59, 0x3d, 0x57, 0x49, 0x00,
    0x11, 0x29, 0x05, 0x65, 0x2b, 0x10, 0x70, 0x66, 0x5e, 0x2d, 0x40, 0x60, 0x75, 0x43, 0x30, 0x08,
    0x61, 0x4a, 0x74, 0x7e, 0x40, 0x1b, 0x53, 0x3b, 0x56, 0x46, 0x37, 0x1e, 0x4b, 0x2c, 0x72, 0x59,
    0x30, 0x44, 0x3a, 0x3c, 0x2f, 0x44, 0x78, 0x2b, 0x26, 0x65, 0x71, 0x71, 0x39, 0x73, 0x25, 0x23,
    0x10, 0x14, 0x51, 0x24, 0x31, 0x70, 0x10, 0x4a, 0x0d, 0x05, 0x57, 0x2a, 0x06, 0x0a, 0x53, 0x21,
    0x4d, 0x2c, 0x13, 0x00, 0x36, 0x29, 0x1a, 0x74, 0x47, 0x2d, 0x1a, 0x55, 0x2c, 0x2f, 0x42, 0x63,
};
// The table contains zero bytes, so its length comes from sizeof, not from strlen.
const std::string kTail(reinterpret_cast<const char*>(kTailMarker), sizeof kTailMarker);

// The marker name passed here is the one used in the "Could not find marker" log line.
long scan(FILE* s, const std::string& marker = kTail) {
    return scanToMarker(s, reinterpret_cast<const unsigned char*>(marker.data()),
                        static_cast<int>(marker.size()), "Tail");
}

// One logged line without its "+<ms> " prefix; "" unless the prefix is there.
std::string logText(const std::string& line) {
    // The first non-digit from index 1 on ends the millisecond count, and the first non-space
    // after that starts the text. "+12 Could not" yields "Could not".
    const size_t textAt = line.find_first_not_of(' ', line.find_first_not_of("0123456789", 1));
    // On an empty line both finds give npos, so the empty check comes before line[0] is read.
    if (line.empty() || line[0] != '+' || textAt == std::string::npos) return "";
    return line.substr(textAt);
}

// Next bytes of the stream, to see where the scan left it.
std::string peek(FILE* s, size_t n) {
    // fread may return fewer than n bytes, so the string is cut to what was read. Peeking moves
    // the stream forward.
    std::string out(n, '\0');
    out.resize(fread(out.data(), 1, n, s));
    return out;
}

TEST(ScanToMarker, FindsTheFirstMarkerAndStopsRightAfterIt) {
    // The two escaped bytes are the marker's first two bytes. Their partial match breaks at the
    // space, and the scan has to recover from that.
    const std::string junk = "some program image\x1d\x43 then more";
    struct Case {
        const char* name;
        std::string data;
        long consumed;
        std::string after;
    };
    // consumed counts bytes from the starting position up to and including the marker's last byte.
    const std::vector<Case> cases = {
        {"at the start", kTail + "AFTER", 128, "AFTER"},
        {"after other bytes", junk + kTail + "AFTER" + kTail, static_cast<long>(junk.size()) + 128, "AFTER"},
        {"last bytes of the file", junk + kTail, static_cast<long>(junk.size()) + 128, ""},
        // The second 1d breaks the partial match and is not tried again as the
        // first byte, so this occurrence is passed over.
        {"1d 1d 43 is not a match", "xx\x1d" + kTail + "later" + kTail + "AFTER",
         static_cast<long>(3 + 128 + 5 + 128), "AFTER"},
        {"broken partial then marker", kTail.substr(0, 60) + "?" + kTail + "AFTER",
         static_cast<long>(60 + 1 + 128), "AFTER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case also runs on a pipe, where seeking back fails, so the result cannot depend on
        // rewinding the stream.
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(seekable ? "file" : "pipe");
            Stream s = seekable ? streamOf(c.data) : pipeOf(c.data);
            ASSERT_TRUE(s);
            EXPECT_EQ(scan(s.get()), c.consumed);
            EXPECT_EQ(peek(s.get(), 5), c.after);
        }
    }
}

TEST(ScanToMarker, NotFoundLogsAndGivesMinusOne) {
    const std::vector<std::string> inputs = {
        "", "no marker here", "xx\x1d" + kTail, kTail.substr(0, 127), kTail.substr(1),
    };
    for (const std::string& data : inputs) {
        SCOPED_TRACE(data.size());
        Stream s = streamOf(data);
        CaptureStdout out;
        EXPECT_EQ(scan(s.get()), -1);
        const std::string log = out.take();
        // The timestamp prefix is removed so that only the message is compared.
        EXPECT_EQ(logText(log), "Could not find marker: Tail\n") << log;
    }
}

TEST(ScanToMarker, CountsFromTheCurrentPosition) {
    const std::string data = "0123456789" + kTail + "AFTER";
    Stream s = streamOf(data);
    ASSERT_EQ(fseek(s.get(), 4, SEEK_SET), 0);
    // After seeking to 4, the count starts there: 6 remaining junk bytes plus 128 marker bytes.
    EXPECT_EQ(scan(s.get()), 6 + 128);
    EXPECT_EQ(peek(s.get(), 5), "AFTER");
    // A second scan goes on from there.
    rewind(s.get());
    EXPECT_EQ(scan(s.get()), 10 + 128);
    CaptureStdout out;
    // The third scan starts after the only marker and reaches end of stream with just "AFTER"
    // read.
    EXPECT_EQ(scan(s.get()), -1);
    EXPECT_NE(out.take().find("Could not find marker: Tail"), std::string::npos);
}

TEST(ScanToMarker, MarkerAcrossReadBlocks) {
    // Place the marker (and a broken partial match just before it) so that it
    // straddles a boundary of the scan's read blocks.
    constexpr long kBlock = static_cast<long>(kScanBlockSize);
    for (long start : {kBlock - 128, kBlock - 127, kBlock - 64, kBlock - 1, kBlock, kBlock + 1,
                       2 * kBlock - 3}) {
        SCOPED_TRACE(start);
        std::string data(static_cast<size_t>(start), 'z');
        // For starts above 40, a 30-byte partial match is placed 40 bytes before the marker, so a
        // broken match comes just before it.
        if (start > 40) data.replace(static_cast<size_t>(start) - 40, 30, kTail.substr(0, 30));
        data += kTail + "AFTER" + std::string(100, 'z');
        Stream s = streamOf(data);
        EXPECT_EQ(scan(s.get()), start + 128);
        EXPECT_EQ(peek(s.get(), 5), "AFTER");
    }
}

// The match rule, one byte at a time, as packages were built against it.
long referenceScan(const std::string& data, const std::string& marker) {
    // matched counts how many marker bytes match so far. A mismatch resets it to 0 without testing
    // the same byte as a new first byte. For marker "aab" on "aaab": 1, 2, then 'a' against 'b'
    // resets, and 'b' against 'a' stays 0, so the result is -1 even though "aab" occurs.
    size_t matched = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        matched = static_cast<unsigned char>(data[i]) == static_cast<unsigned char>(marker[matched]) ? matched + 1 : 0;
        if (matched == marker.size()) return static_cast<long>(i + 1);
    }
    return -1;
}

TEST(ScanToMarker, AgreesWithTheByteRuleOnRandomData) {
    // A tiny alphabet makes partial matches, breaks, runs of the first byte
    // and repeats frequent; small read blocks put boundaries everywhere.
    std::mt19937 rng(12345);
    const std::vector<std::string> markers = {"ab",  "aa",   "aab",  "aba", "abab", "a",
                                              "bba", "aaab", "aabaa", std::string("a\0a", 3)};
    // Every block size must give the byte rule's answer, including the scan's own kScanBlockSize.
    const std::vector<size_t> blockSizes = {0, 1, 2, 3, 5, 8, 64, kScanBlockSize};
    CaptureStdout out;  // the misses log
    for (const std::string& marker : markers) {
        for (int round = 0; round < 200; ++round) {
            std::string data(rng() % 120, '\0');
            // The index runs 0 to 3 over 'a', 'a', 'b' and NUL, so 'a' is twice as likely as the
            // others.
            for (char& ch : data) ch = "aab\0"[rng() % 4];
            const long expected = referenceScan(data, marker);
            for (size_t blockSize : blockSizes) {
                SCOPED_TRACE(testing::PrintToString(data) + " / " + testing::PrintToString(marker) +
                             " / block " + std::to_string(blockSize));
                Stream s = streamOf(data);
                ASSERT_EQ(scanToMarkerInBlocks(s.get(), reinterpret_cast<const unsigned char*>(marker.data()),
                                               static_cast<int>(marker.size()), "Tail", blockSize),
                          expected);
                if (expected >= 0) {
                    // Each stream starts at 0, so after a hit the position equals the count
                    // returned.
                    ASSERT_EQ(ftell(s.get()), expected);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Properties buffer

std::string contentOf(const std::vector<char>& props) {
    // The capacity is passed so that measuring stops inside the vector.
    return std::string(props.data(), propsLen(props.data(), props.size()));
}

// Each property is a prefix plus its name, then NUL, value and NUL. An empty value is stored as
// byte 04. The two closing zeros are not counted in the 32-byte length.
TEST(Props, ExampleBuffer) {
    std::vector<char> props(kPropsCapacity, '\0');
    EXPECT_EQ(propsLen(props.data()), 0u);
    EXPECT_TRUE(addDynamicProperty(props.data(), "x", "y"));
    EXPECT_TRUE(addStaticProperty(props.data(), "a", "b"));
    EXPECT_TRUE(addStaticProperty(props.data(), "e", ""));
    const std::string expected("qvdyna_x\0y\0qvstat_a\0b\0qvstat_e\0\x04", 32);
    EXPECT_EQ(propsLen(props.data()), 32u);
    EXPECT_EQ(std::string(props.data(), 34), expected + std::string(2, '\0'));
}

// A blank value is stored as is, a repeated name is stored twice, and an empty name leaves only
// the prefix.
TEST(Props, ValuesAndRepeats) {
    std::vector<char> props(1000, '\0');
    EXPECT_TRUE(addStaticProperty(props.data(), "k", " ", props.size()));
    EXPECT_TRUE(addStaticProperty(props.data(), "k", "second", props.size()));
    EXPECT_TRUE(addDynamicProperty(props.data(), "", "v", props.size()));
    EXPECT_EQ(contentOf(props), std::string("qvstat_k\0 \0qvstat_k\0second\0qvdyna_\0v", 36));
}

TEST(Props, AppendAndExtend) {
    std::vector<char> props(100, '\0');
    // Extending an empty buffer by "" changes nothing. Appending "" writes the 04 mark, "ab" then
    // extends that item with no separator, and "c" starts a new item after a NUL.
    EXPECT_TRUE(extendProp(props.data(), "", props.size()));
    EXPECT_EQ(propsLen(props.data(), props.size()), 0u);
    EXPECT_TRUE(appendProp(props.data(), "", props.size()));  // the empty-value mark
    EXPECT_TRUE(extendProp(props.data(), "ab", props.size()));
    EXPECT_TRUE(appendProp(props.data(), "c", props.size()));
    EXPECT_TRUE(extendProp(props.data(), "", props.size()));
    EXPECT_EQ(contentOf(props), std::string("\x04" "ab\0c", 5));
}

// 19 = 11 bytes of "qvstat_name" + NUL + 5 bytes of "value" + NUL + the two closing zeros,
// counting the value's NUL as the first closing zero. With "ab" already there: 2 + NUL + 11 + NUL
// + 5 + 2 = 22.
TEST(Props, AdditionsThatDoNotFitAreRefusedWhole) {
    // "qvstat_name" NUL "value" NUL NUL needs exactly 19 bytes in an empty
    // buffer; after the text "ab" it needs 22 (its NUL becomes the separator).
    struct Case {
        const char* name;
        std::string before;  // content already in the buffer
        size_t capacity;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"exact fit", "", 19, true},
        {"one short", "", 18, false},
        {"name alone would fit", "", 13, false},
        {"after content, exact", "ab", 22, true},
        {"after content, one short", "ab", 21, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly capacity bytes on the heap, so a write past it is caught.
        std::unique_ptr<char[]> props(new char[c.capacity]());
        if (!c.before.empty()) {
            ASSERT_TRUE(appendProp(props.get(), c.before.c_str(), c.capacity));
        }
        // The snapshot serves two purposes: a refused addition must leave every byte as it was,
        // and restoring it lets the dynamic addition start from the same state as the static one.
        const std::string snapshot(props.get(), c.capacity);
        for (bool isStatic : {true, false}) {
            const bool added = isStatic ? addStaticProperty(props.get(), "name", "value", c.capacity)
                                        : addDynamicProperty(props.get(), "name", "value", c.capacity);
            EXPECT_EQ(added, c.fits);
            if (!c.fits) {
                EXPECT_EQ(std::string(props.get(), c.capacity), snapshot);
            }
            memcpy(props.get(), snapshot.data(), c.capacity);
        }
    }
}

TEST(Props, PlainAdditionsAtCapacity) {
    std::unique_ptr<char[]> props(new char[8]());
    EXPECT_TRUE(appendProp(props.get(), "abcdef", 8));    // 6 + 2 closing zeros
    EXPECT_FALSE(appendProp(props.get(), "", 8));         // separator + 04 + 2
    EXPECT_FALSE(extendProp(props.get(), "g", 8));
    // Both refusals left the buffer exactly as the first append wrote it.
    EXPECT_EQ(std::string(props.get(), 8), std::string("abcdef\0\0", 8));
}

TEST(Props, LengthNeverReadsPastCapacity) {
    // No end mark at all: the length stops inside the buffer.
    std::unique_ptr<char[]> props(new char[16]);
    memset(props.get(), 'x', 16);
    // With no end mark, the length stops at capacity - 2, leaving room for the two closing zeros.
    EXPECT_EQ(propsLen(props.get(), 16), 14u);
    EXPECT_FALSE(appendProp(props.get(), "y", 16));
    EXPECT_FALSE(addStaticProperty(props.get(), "n", "v", 16));
    props[15] = '\0';
    // A single zero in the last byte does not change the result. A capacity of 1 gives 0.
    EXPECT_EQ(propsLen(props.get(), 16), 14u);
    EXPECT_EQ(propsLen(props.get(), 1), 0u);
}

TEST(Props, WriterMatchesTheFunctionsByteForByte) {
    // Random additions of every kind into a small buffer, so that refusals
    // near the capacity happen too: a writer that keeps its own end must
    // leave exactly the bytes, and give exactly the answers, of the
    // functions that measure the buffer every time.
    std::mt19937 gen(7);
    const std::vector<std::string> texts = {"", "a", "bc", "\x04", "name", std::string(30, 'x'), " "};
    // Capacities 0 to 3 are too small for even the closing zeros plus any text, so refusals start
    // at once there.
    for (size_t capacity : {0u, 1u, 2u, 3u, 40u, 97u, 300u}) {
        SCOPED_TRACE(capacity);
        std::unique_ptr<char[]> byWriter(new char[capacity + 1]());
        std::unique_ptr<char[]> byFunctions(new char[capacity + 1]());
        // One extra guard byte past the capacity shows whether either side ever writes outside the
        // buffer.
        byWriter[capacity] = byFunctions[capacity] = '#';  // guard
        PropsWriter writer(byWriter.get(), capacity);
        for (int step = 0; step < 200; ++step) {
            const std::string& a = texts[gen() % texts.size()];
            const std::string& b = texts[gen() % texts.size()];
            bool mine = false;
            bool theirs = false;
            switch (gen() % 4) {
                case 0:
                    mine = writer.addStatic(a.c_str(), b.c_str());
                    theirs = addStaticProperty(byFunctions.get(), a.c_str(), b.c_str(), capacity);
                    break;
                case 1:
                    mine = writer.addDynamic(a.c_str(), b.c_str());
                    theirs = addDynamicProperty(byFunctions.get(), a.c_str(), b.c_str(), capacity);
                    break;
                case 2:
                    mine = writer.append(a.c_str());
                    theirs = appendProp(byFunctions.get(), a.c_str(), capacity);
                    break;
                default:
                    mine = writer.extend(a.c_str());
                    theirs = extendProp(byFunctions.get(), a.c_str(), capacity);
                    break;
            }
            ASSERT_EQ(mine, theirs) << "step " << step;
            // The comparison includes the guard byte at index capacity.
            ASSERT_EQ(std::string(byWriter.get(), capacity + 1), std::string(byFunctions.get(), capacity + 1))
                << "step " << step;
            // length() is the writer's kept end. It must match a fresh measurement after every
            // step, whether the step was refused or not.
            ASSERT_EQ(writer.length(), propsLen(byWriter.get(), capacity)) << "step " << step;
        }
    }
}

TEST(Props, WriterStartsAtTheExistingContent) {
    std::vector<char> props(64, '\0');
    ASSERT_TRUE(addDynamicProperty(props.data(), "x", "y", props.size()));
    PropsWriter writer(props.data(), props.size());
    // 10 is "qvdyna_x", NUL, "y": the writer measures existing content when it is built and
    // appends after it.
    EXPECT_EQ(writer.length(), 10u);
    EXPECT_TRUE(writer.addStatic("a", ""));
    EXPECT_EQ(contentOf(props), std::string("qvdyna_x\0y\0qvstat_a\0\x04", 21));
}

// ---------------------------------------------------------------------------
// Base64

TEST(Base64, Decodes) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    // Each '=' of padding drops one output byte: "TWE=" gives 2 bytes, and "TQ==" gives 1.
    const std::vector<Case> cases = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWFuTWE=", "ManMa"},
        {"AAAA", std::string(3, '\0')},
        {"////", "\xff\xff\xff"},
        {"+/+/", "\xfb\xff\xbf"},
        {"aGVsbG8gd29ybGQ=", "hello world"},
        // Outside the alphabet decodes as 0: URL-safe, blanks, high-bit bytes.
        {"-_-_", std::string(3, '\0')},
        {"TW u", "M`."},
        {"\xff\x80\xc3\xa9", std::string(3, '\0')},
        {"T\xffuu", "L\x0b\xae"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The length is preset to a value that no case produces, so a call that fails to set it
        // shows up.
        size_t length = 12345;
        unsigned char* out = base64_decode(c.text.data(), c.text.size(), &length);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.bytes);
        free(out);
    }
}

TEST(Base64, LengthNotAMultipleOfFour) {
    // Lengths that are not multiples of 4 give null and leave the length as it was.
    for (const char* text : {"A", "TWFuT", "TWE", "TWFuTWE=="}) {
        SCOPED_TRACE(text);
        size_t length = 12345;
        EXPECT_EQ(base64_decode(text, strlen(text), &length), nullptr);
        EXPECT_EQ(length, 12345u);
    }
}

TEST(Base64, EveryByteValueStaysInsideTheTable) {
    // The table can be built explicitly before decoding, and building it twice gives the same
    // results.
    build_decoding_table();
    build_decoding_table();  // building again changes nothing
    for (int b = 0; b < 256; ++b) {
        const std::string text(4, static_cast<char>(b));
        size_t length = 0;
        unsigned char* out = base64_decode(text.data(), text.size(), &length);
        ASSERT_NE(out, nullptr);
        // Four copies of each byte value must decode without reading outside the table. Four '='
        // count as padding and give 1 byte, and every other value gives 3.
        EXPECT_EQ(length, b == '=' ? 1u : 3u);
        free(out);
    }
}

}  // namespace
