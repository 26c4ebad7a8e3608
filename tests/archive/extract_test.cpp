// Archive extraction: top-level entries, p2 archives (checked before they are
// extracted), the suffix steps through the real lzma32 and the unpack200
// stand-in, and the conditions that fail the call with the exit code the run
// is to end with.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/extract.h"
#include "common/handles.h"
#include "common/limits.h"
#include "packaging/entries.h"
#include "packaging/lzmapack.h"
#include "packaging/p2archive.h"
#include "packaging/signing.h"
#include "tests/support/testkey.h"
#include "tests/support/testsupport.h"

// A call's result against the value it should give: a failure equals none.
bool operator==(const Result<int>& result, int value) { return result.ok() && result.value() == value; }

// Lets googletest print a Result in failure messages: the value when the call succeeded, otherwise
// the failure's exit code, so a mismatch under the operator== above shows what came back.
void PrintTo(const Result<int>& result, std::ostream* os) {
    if (result) {
        *os << result.value();
    } else {
        *os << "failure with exit code " << result.failure().exitCode;
    }
}

using namespace ravel::pack;
using namespace std::string_literals;
using ravel::test::CaptureStdout;
using ravel::test::TempDir;
using ravel::test::contains;
using ravel::test::exists;
using ravel::test::listDir;
using ravel::test::readFile;
using ravel::test::writeFile;

namespace {

// Leading bytes of a pack200 entry's content. The cases here show test-unpack200 writing what
// follows them (kMagic + "JAR" lands as "JAR") and writing nothing when they are absent.
const std::string kMagic = "\xCA\xFE\xD0\x0D";

// Path of a helper program built into the build directory's bin folder, such as lzma32 or
// test-unpack200.
std::string tool(const std::string& name) { return ravel::test::buildDir() + "/bin/" + name; }

// The exit code a failed call carries; 0 for a call that did not fail.
template <typename T>
int exitCodeOf(const Result<T>& result) {
    return result ? 0 : result.failure().exitCode;
}


// Relative path -> content, folders as "<dir>", for the whole tree.
using Tree = std::map<std::string, std::string>;

// Walks root/rel depth-first and keys each entry by its path relative to root. lstat does not
// follow links, so a link to a folder is not walked into as a folder.
void collect(const std::string& root, const std::string& rel, Tree& tree) {
    for (const std::string& name : listDir(rel.empty() ? root : root + "/" + rel)) {
        const std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st{};
        lstat((root + "/" + path).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            tree[path] = "<dir>";
            collect(root, path, tree);
        } else {
            tree[path] = readFile(root + "/" + path);
        }
    }
}

// The whole tree under root as one map, so two trees compare in a single EXPECT_EQ and a mismatch
// prints both.
Tree treeOf(const std::string& root) {
    Tree tree;
    collect(root, "", tree);
    return tree;
}

// One encoded entry on its own. The type defaults to a plain file; kEntryPack200 or another number
// gives entries of other kinds.
std::string entry(const std::string& path, const std::string& content, int type = kEntryFile) {
    std::string out;
    appendFileEntry(out, path, content, type);
    return out;
}

// One encoded folder entry; folder("a/b") alone makes both a and a/b when extracted.
std::string folder(const std::string& path) {
    std::string out;
    appendFolderEntry(out, path);
    return out;
}


// Holds one signing key pair for the whole suite, and a fresh temporary folder for each test whose
// dest subfolder is the extraction target.
class Extract : public ::testing::Test {
protected:
    // Runs once before the first test. When no key can be loaded or made, publicKey_ stays null
    // and every test then stops in SetUp. setUpPublicKey's output is captured to keep it out of
    // the test log.
    static void SetUpTestSuite() {
        signingKey_ = ravel::test::loadOrMakeTestKey();
        if (signingKey_ == nullptr) return;
        MallocPtr<char> hex(allocPublicKeyHex(signingKey_));
        CaptureStdout quiet;
        publicKey_ = setUpPublicKey(hex.get());
    }
    // Frees both keys and resets the pointers, so no stale key outlives the suite.
    static void TearDownTestSuite() {
        freeRsaKey(signingKey_);
        freeRsaKey(publicKey_);
        signingKey_ = publicKey_ = nullptr;
    }
    // Stops the test at once when there is no public key. The destination is made inside this
    // test's own temporary folder.
    void SetUp() override {
        ASSERT_NE(publicKey_, nullptr) << "no signing key";
        mkdir(dest().c_str(), 0755);
    }

    std::string dest() const { return dir_.sub("dest"); }
    // The archive sits inside the destination it is extracted into. A listing showing only a.p2
    // therefore means the archive was kept and nothing else was written.
    std::string archivePath() const { return dest() + "/a.p2"; }

    // Seals the entries as seal asks: signed, wrongly signed, or with no block. A sealing failure
    // fails the test, but the bytes are still returned.
    std::string signedArchive(std::string entries, P2Seal seal = P2Seal::kSigned) {
        std::string error;
        EXPECT_TRUE(sealP2Archive(entries, signingKey_, seal, error)) << error;
        return entries;
    }

    // Writes the archive into the destination and extracts it there, as
    // the driver does; the log goes to log_.
    Result<int> extract(const std::string& archive, Rsa_key* key, const char* unpack200 = nullptr) {
        writeFile(archivePath(), archive);
        CaptureStdout capture;
        // A null unpack200 means no tool, which a pack200 entry then makes fatal.
        Result<int> result = extractArchive(unpack200, archivePath().c_str(), dest().c_str(), key);
        log_ = capture.take();
        return result;
    }

    // The next top-level entry of stream, extracted without lzma32 or
    // unpack200 into the destination; the log goes to log_.
    Result<int> extractTopLevel(FILE* stream, Rsa_key* key = nullptr, const char* lzmaTool = nullptr) {
        CaptureStdout capture;
        // nullptr stands in the unpack200 slot, so a pack200 entry among top-level entries cannot
        // be unpacked.
        Result<int> result = extractArchiveFileIgnoreSignature(lzmaTool, nullptr, dest().c_str(), stream, key);
        log_ = capture.take();
        return result;
    }

    // A stream holding the given top-level entries.
    FilePtr tailStream(const std::string& entries) {
        // tail.bin lies in the temporary folder beside dest, not in it, so destination listings
        // never include it.
        const std::string path = dir_.sub("tail.bin");
        writeFile(path, entries);
        // Opened at its start; each extraction call then consumes one entry from the current
        // position.
        return FilePtr(fopen(path.c_str(), "rb"));
    }

    static Rsa_key* signingKey_;
    static Rsa_key* publicKey_;
    TempDir dir_;
    std::string log_;
};

Rsa_key* Extract::signingKey_ = nullptr;
Rsa_key* Extract::publicKey_ = nullptr;

// ---------------------------------------------------------------------------
// What lands in the destination

// A table row: an archive's entries and what extracting them should give.
template <class Want>
struct EntriesCase {
    // Label shown through SCOPED_TRACE when a case fails.
    const char* name;
    std::string entries;
    Want want;
};

using LayoutCase = EntriesCase<Tree>;  // want: the destination's tree

TEST_F(Extract, SignedArchivesLandAsTheirEntriesSay) {
    const std::vector<LayoutCase> cases = {
        {"folder a/b creates a, then a/b", folder("a/b"), {{"a", "<dir>"}, {"a/b", "<dir>"}}},
        {"file in new folders", entry("x/y/z.txt", "zz"), {{"x", "<dir>"}, {"x/y", "<dir>"}, {"x/y/z.txt", "zz"}}},
        {"empty file", entry("e", ""), {{"e", ""}}},
        {"other special block is a file", entry("qvArcSpBlock_Other", "12345"), {{"qvArcSpBlock_Other", "12345"}}},
        {"x.p2 inside a p2 stays a file", entry("x.p2", "not an archive"), {{"x.p2", "not an archive"}}},
        {"x.l2 inside a p2 stays a file", entry("x.l2", "not lzma"), {{"x.l2", "not lzma"}}},
        {"unknown type is a file", entry("t7", "seven", 7), {{"t7", "seven"}}},
        {"pack200 entry is unpacked, .p2 removed", entry("lib/rt.jar", kMagic + "JAR", kEntryPack200),
         {{"lib", "<dir>"}, {"lib/rt.jar", "JAR"}}},
        {"content with NULs and a 1 MB+ file", entry("big", std::string(1000001, '\0') + "end"),
         {{"big", std::string(1000001, '\0') + "end"}}},
        {"no entries", "", {}},
    };
    // Every case gets the unpack200 tool, though only the pack200 case runs it.
    const std::string unpack200 = tool("test-unpack200");
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must also pass verification, since every archive here is signed with the suite
        // key.
        EXPECT_EQ(extract(signedArchive(c.entries), publicKey_, unpack200.c_str()), kExtractOk);
        EXPECT_TRUE(contains(log_, "[ExtractArchive] Archive signature verified.\n")) << log_;
        EXPECT_EQ(treeOf(dest()), c.want);  // the archive itself is gone too
        // Empties the destination between cases; otherwise one case's files would show up in the
        // next case's tree.
        std::system(("rm -rf '" + dest() + "' && mkdir '" + dest() + "'").c_str());
    }
}

TEST_F(Extract, VerifiesBeforeWritingAnything) {
    const std::string archive = signedArchive(entry("f", "data") + folder("d"));
    EXPECT_EQ(extract(archive, publicKey_), kExtractOk);
    // Checkpoints the log must show in this order. The hash and signature check finishes before
    // the first entry is extracted, and the signature block is met last.
    const std::vector<std::string> order = {
        "[ExtractArchive] Extracting archive ", "[ExtractArchive] Pre-Alloc\n",
        "[ExtractArchive] Post-Alloc\n", "[ExtractArchive] Produced a signature of length 512\n",
        "[ExtractArchive] Starting hash...\n", "[ExtractArchive] Seeking to start of data...\n",
        "[ExtractArhive] At start of file.\n", "[ExtractArchive] Completed hash\n",
        "[ExtractArchive] Produced hash: ", "[ExtractArchive] Archive signature verified.\n",
        "[ExtractArchiveFile] Extracting f (::0)\n", "\t[ExtractArchiveFile] Extracting to ",
        "[ExtractArchiveFile] Extracting d (::1)\n", "\t[ExtractArchiveFile] Created folder ",
        "[ExtractArchiveFile] Found special block qvArcSpBlock_DigitalSignature1\n",
        "[ExtractArchiveFile] Found signature block DigitalSignature1\n",
        "[ExtractArchive] Done extracting archive.\n"};
    size_t at = 0;
    for (const std::string& line : order) {
        // Each search starts after the previous match, so a line found only earlier in the log
        // counts as out of order.
        const size_t found = log_.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log_;
        at = found + line.size();
    }
}

TEST_F(Extract, FolderTreeRoundTripWithPack200Entries) {
    // The source tree has a nested empty folder, a script, a 2.5 MB file and an empty file.
    TempDir src;
    mkdir(src.sub("bin").c_str(), 0755);
    mkdir(src.sub("lib").c_str(), 0755);
    mkdir(src.sub("lib/empty").c_str(), 0755);
    writeFile(src.sub("bin/tool"), "#!/bin/sh\n");
    writeFile(src.sub("lib/modules"), std::string(2500000, 'm'));
    writeFile(src.sub("release"), "");
    P2Options options;
    // pack200 entries that exist only in the archive, not in the source tree; one of them needs
    // the folder lib/ext to be made during extraction.
    options.pack200 = {{"lib/rt.jar", kMagic + "rt"}, {"lib/ext/x.jar", kMagic + "x"}};
    options.lowerCaseHex = true;
    std::string error;
    ASSERT_TRUE(writeP2Archive(src.path(), archivePath(), signingKey_, options, error)) << error;
    CaptureStdout capture;
    EXPECT_EQ(extractArchive(tool("test-unpack200").c_str(), archivePath().c_str(), dest().c_str(), publicKey_),
              kExtractOk);
    capture.take();
    // Expected: the source tree, plus each pack200 entry unpacked with its leading kMagic gone,
    // plus the lib/ext folder it needed.
    Tree expected = treeOf(src.path());
    expected["lib/rt.jar"] = "rt";
    expected["lib/ext"] = "<dir>";
    expected["lib/ext/x.jar"] = "x";
    EXPECT_EQ(treeOf(dest()), expected);
    struct stat st{};
    ASSERT_EQ(stat((dest() + "/bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // The streaming writer and the in-memory encoder lay out the same bytes.
    std::string inMemory;
    ASSERT_TRUE(appendTreeEntries(inMemory, src.path(), error)) << error;
    for (const auto& [path, content] : options.pack200) appendFileEntry(inMemory, path, content, kEntryPack200);
    // The same options with no key and no signature block must give exactly the in-memory bytes,
    // with the pack200 entries after the tree.
    options.seal = P2Seal::kNoSignatureBlock;
    ASSERT_TRUE(writeP2Archive(src.path(), dir_.sub("plain.p2"), nullptr, options, error)) << error;
    EXPECT_TRUE(readFile(dir_.sub("plain.p2")) == inMemory);
    // An entry opens with its type and its NUL-terminated path. The folder bin must be the very
    // first entry, with type 1.
    EXPECT_EQ(inMemory.find("1\0bin\0"s), 0u) << "a folder comes before its contents";
}

TEST_F(Extract, WrittenP2L2ExtractsAsATopLevelEntry) {
    TempDir src;
    mkdir(src.sub("legal").c_str(), 0755);
    writeFile(src.sub("LICENSE"), "terms");
    // jlink images link their legal files; entries have no links.
    ASSERT_EQ(symlink("../LICENSE", src.sub("legal/LICENSE").c_str()), 0);
    std::string error;
    const std::string l2 = dir_.sub("rt.p2.l2");
    ASSERT_TRUE(writeP2L2Archive(src.path(), l2, signingKey_, {}, error)) << error;
    // The written .p2.l2 file is wrapped as one top-level entry, as it would sit in the tail
    // stream.
    FilePtr stream = tailStream(entry("rt.p2.l2", readFile(l2)));
    const std::string lzma = tool("lzma32");
    CaptureStdout capture;
    EXPECT_EQ(extractArchiveFileIgnoreSignature(lzma.c_str(), nullptr, dest().c_str(), stream.get(), publicKey_),
              kExtractOk);
    capture.take();
    // The link legal/LICENSE arrives as a plain file that holds its target's text.
    EXPECT_EQ(treeOf(dest()), (Tree{{"LICENSE", "terms"}, {"legal", "<dir>"}, {"legal/LICENSE", "terms"}}));
    EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{"dest", "rt.p2.l2", "tail.bin"}))
        << "the writer's temporary file stayed";

    // A link to a folder could loop: refused, and nothing is left behind.
    ASSERT_EQ(symlink(".", src.sub("legal/self").c_str()), 0);
    EXPECT_FALSE(writeP2Archive(src.path(), dir_.sub("loop.p2"), signingKey_, {}, error));
    EXPECT_TRUE(contains(error, "legal/self")) << error;
    EXPECT_FALSE(exists(dir_.sub("loop.p2")));
}

TEST_F(Extract, SignatureBlockLayout) {
    const std::string hex(1024, 'A');
    const std::string block = encodeSignatureBlock(1234567, hex);
    // Expected bytes: type 0, the block name, the length 1033, then 1234567, the 1024 hex
    // characters and a closing NUL. 1033 counts the bytes after the length's NUL: 7 digits + 1 NUL
    // + 1024 + 1 NUL. Each \000 keeps the next digits out of the octal escape, and the 46 keeps
    // the embedded NULs in the string.
    EXPECT_EQ(block, std::string("0\0qvArcSpBlock_DigitalSignature1\0001033\0001234567\0", 46) + hex +
                         std::string(1, '\0'));
}

// ---------------------------------------------------------------------------
// Top-level entries and the suffix steps

TEST_F(Extract, TopLevelP2L2EndsAsItsContents) {
    // A signed p2 archive holding a folder, a file, and an entry of type 2 with kMagic that comes
    // out unpacked as X.
    std::string p2 = signedArchive(folder("lib") + entry("lib/a", "A") + entry("lib/x.jar", kMagic + "X", 2));
    std::vector<uint8_t> l2;
    // Compressed in memory to become the content of the .p2.l2 entry.
    ASSERT_EQ(lzmaCompressBytes(reinterpret_cast<const uint8_t*>(p2.data()), p2.size(), l2), 0);
    // A second plain entry follows, to show the first call leaves the stream just after the first
    // entry.
    const std::string tail = entry("x.p2.l2", std::string(l2.begin(), l2.end())) + entry("next", "n");
    FilePtr stream = tailStream(tail);
    CaptureStdout capture;
    const std::string lzma = tool("lzma32");
    const std::string unpack200 = tool("test-unpack200");
    EXPECT_EQ(extractArchiveFileIgnoreSignature(lzma.c_str(), unpack200.c_str(), dest().c_str(), stream.get(),
                                                publicKey_),
              kExtractOk);
    // The stream advanced by exactly one entry.
    EXPECT_EQ(extractArchiveFileIgnoreSignature(lzma.c_str(), unpack200.c_str(), dest().c_str(), stream.get(),
                                                publicKey_),
              kExtractOk);
    // No entries are left, so the third call reports the end instead of failing.
    EXPECT_EQ(extractArchiveFileIgnoreSignature(lzma.c_str(), unpack200.c_str(), dest().c_str(), stream.get(),
                                                publicKey_),
              kExtractEnd);
    const std::string log = capture.take();
    // The l2 entry was decompressed first and then extracted as a p2 archive.
    EXPECT_TRUE(contains(log, "\t[ExtractArchiveFile] Requires un-LZMA\n")) << log;
    EXPECT_TRUE(contains(log, "\t[ExtractArchiveFile] Finished un-archiving\n")) << log;
    EXPECT_EQ(treeOf(dest()), (Tree{{"lib", "<dir>"}, {"lib/a", "A"}, {"lib/x.jar", "X"}, {"next", "n"}}));
}

TEST_F(Extract, TopLevelP2ThatFailsIsReported) {
    // Sealed with a wrong signature, so verification of the nested p2 archive fails.
    const std::string p2 = signedArchive(entry("a", "A"), P2Seal::kWrongSignature);
    FilePtr stream = tailStream(entry("u.p2", p2));
    // A file placed in the destination beforehand. The empty listing at the end shows the failed
    // entry left the destination empty, this file included.
    writeFile(dest() + "/lzma32", "tool");
    CaptureStdout capture;
    EXPECT_EQ(extractArchiveFileIgnoreSignature("/unused/lzma32", nullptr, dest().c_str(), stream.get(),
                                                publicKey_),
              kExtractUnverified);
    capture.take();
    EXPECT_TRUE(listDir(dest()).empty());
}

TEST_F(Extract, TopLevelPlainFilesAndShortPaths) {
    // A relative destination makes an output path of three characters.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    mkdir("d", 0755);
    FilePtr stream = tailStream(entry("a", "1") + entry("splash.png", "png"));
    CaptureStdout capture;
    EXPECT_EQ(extractArchiveFileIgnoreSignature("/no/lzma", nullptr, "d", stream.get(), nullptr), kExtractOk);
    const std::string first = capture.take();
    // d/splash.png is long enough for the check, so only the first call logs the short-path
    // message.
    EXPECT_TRUE(contains(first, "\t[ExtractArchiveFile] Path to file too short to check for LZMA\n")) << first;
    CaptureStdout again;
    EXPECT_EQ(extractArchiveFileIgnoreSignature("/no/lzma", nullptr, "d", stream.get(), nullptr), kExtractOk);
    const std::string second = again.take();
    EXPECT_FALSE(contains(second, "too short")) << second;
    EXPECT_EQ(treeOf(dir_.sub("d")), (Tree{{"a", "1"}, {"splash.png", "png"}}));
}

TEST_F(Extract, OffsetAlreadySetReadsNothing) {
    FilePtr stream = tailStream(entry("a", "A"));
    // A nonzero offset means there is nothing to read. The call returns kExtractEnd at once,
    // leaving the stream at 0 and text null.
    long offset = 17;
    char* text = nullptr;
    EXPECT_EQ(extractArchiveFileCheckSignature(nullptr, nullptr, dest().c_str(), stream.get(), &offset, &text,
                                               nullptr),
              kExtractEnd);
    EXPECT_EQ(ftell(stream.get()), 0);
    EXPECT_EQ(text, nullptr);
}

// ---------------------------------------------------------------------------
// Verification outcomes

struct VerifyCase {
    // archive builds the bytes only when its case runs, after the destination has been reset.
    const char* name;
    std::function<std::string()> archive;
    bool withKey;
    int result;
    std::string logged;
};

TEST_F(Extract, VerificationOutcomes) {
    const std::string body = entry("f", "content") + folder("d");
    const std::vector<VerifyCase> cases = {
        {"wrong signature", [&, this]() { return signedArchive(body, P2Seal::kWrongSignature); }, true,
         kExtractUnverified, "Doing PSS decode"},
        {"a signed byte changed",
         [&, this]() {
             std::string a = signedArchive(body);
             // Changes the first c of the content, a byte covered by the signature.
             a[a.find("content")] = 'C';
             return a;
         },
         true, kExtractUnverified, "Doing PSS decode"},
        {"no signature block with a key", [&, this]() { return signedArchive(body, P2Seal::kNoSignatureBlock); },
         true, kExtractUnverified, "[ExtractArchive] Archive has no signature block.\n"},
        {"signature block without a key", [&, this]() { return signedArchive(body); }, false,
         kExtractUnverified, "ERROR - signature verification failed."},
        {"unsigned entry slipped in before the block",
         [&, this]() {
             std::string a = signedArchive(body);
             // body.size() is where the signature block begins, so the new entry lies between the
             // signed entries and their block.
             a.insert(body.size(), entry("evil", "x"));
             return a;
         },
         true, kExtractUnverified, "(asb name mismatch)"},
        {"block moved behind its declared offset",
         [&, this]() {
             std::string a = signedArchive(body);
             // An empty entry in front shifts everything, so the block no longer sits at the
             // offset it declares.
             return entry("pad", "") + a;
         },
         true, kExtractUnverified, "Archive INVALID"},
        {"negative declared offset",
         [&, this]() {
             std::string a = signedArchive(body);
             // sizeof counts the name's closing NUL, so asb lands on the length field, and the
             // next NUL ends that field.
             const size_t asb = a.find(kSignatureBlockName) + sizeof kSignatureBlockName;
             const size_t at = a.find('\0', asb) + 1;  // the offset field follows the ASB length
             // The declared offset becomes -1, which must fail the length check.
             return a.replace(at, a.find('\0', at) - at, "-1");
         },
         true, kExtractUnverified, "(len mismatch)"},
        {"no key, no block", [&, this]() { return signedArchive(body, P2Seal::kNoSignatureBlock); }, false,
         kExtractOk, "WARNING: archive has no signature block"},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -rf '" + dest() + "' && mkdir '" + dest() + "'").c_str());
        // A folder from another step. It is kept on success and gone after any failure, as the
        // empty listing below requires.
        mkdir((dest() + "/other").c_str(), 0755);
        writeFile(dest() + "/other/keep", "put there by another step");
        const std::string archive = c.archive();
        EXPECT_EQ(extract(archive, c.withKey ? publicKey_ : nullptr), c.result);
        EXPECT_TRUE(contains(log_, c.logged)) << log_;
        // The archive file is removed whatever the outcome.
        EXPECT_FALSE(exists(archivePath()));
        if (c.result == kExtractOk) {
            EXPECT_EQ(treeOf(dest()), (Tree{{"d", "<dir>"}, {"f", "content"}, {"other", "<dir>"},
                                            {"other/keep", "put there by another step"}}));
            continue;
        }
        EXPECT_TRUE(listDir(dest()).empty());
        EXPECT_TRUE(contains(log_, "[ExtractArchive] ERROR - unable to verify signature of hash of archive.\n")) << log_;
        EXPECT_TRUE(contains(log_, "[ExtractArchive] Ravelkit will disregard this update.\n")) << log_;
        // Entries are extracted only after verification, so a failed check writes none of them.
        EXPECT_FALSE(contains(log_, "[ExtractArchiveFile] Extracting f")) << "entries were written";
    }
}

TEST_F(Extract, EmptyUnsignedArchiveWithoutKeyIsAcceptedAndDeleted) {
    // An empty archive with no key has no signature block, but nothing requires one. It succeeds,
    // and the archive itself is removed.
    EXPECT_EQ(extract("", nullptr), kExtractOk);
    EXPECT_TRUE(listDir(dest()).empty());
    EXPECT_TRUE(contains(log_, "[ExtractArchive] Done extracting archive.\n")) << log_;
}

TEST_F(Extract, TamperedRuntimeRunsNothingOfItsOwn) {
    // A runtime archive delivers its own unpack200 before its packed jars.
    const std::string body = folder("bin") + entry("bin/unpack200", readFile(tool("test-unpack200"))) +
                             entry("lib/x.jar", kMagic + "X", kEntryPack200);
    const std::string mark = dir_.sub("mark");
    // test-unpack200 creates the file named here when it runs, so the mark's existence shows
    // whether the tool was executed.
    setenv("RAVEL_UNPACK200_MARK", mark.c_str(), 1);
    const std::string ownTool = dest() + "/bin/unpack200";

    std::string tampered = signedArchive(body);
    // Changes a signed byte, so verification must fail before bin/unpack200 is written or run.
    tampered[tampered.find("X")] = 'Y';
    EXPECT_EQ(extract(tampered, publicKey_, ownTool.c_str()), kExtractUnverified);
    EXPECT_FALSE(exists(mark));
    EXPECT_TRUE(listDir(dest()).empty());

    // The same archive, intact, runs the tool it carries.
    EXPECT_EQ(extract(signedArchive(body), publicKey_, ownTool.c_str()), kExtractOk);
    EXPECT_TRUE(exists(mark));
    EXPECT_EQ(readFile(dest() + "/lib/x.jar"), "X");
    // Removed so that later tests run test-unpack200 without making the mark.
    unsetenv("RAVEL_UNPACK200_MARK");
}

// ---------------------------------------------------------------------------
// Conditions that fail the call, with the exit code the run is to end with:
// nothing more is written or removed.

TEST_F(Extract, EntryPathsOutsideTheDestinationAreRefused) {
    const std::string outside = dir_.sub("abs-target");
    // Each path leaves the destination through .. parts or as an absolute path. "a/.." resolves to
    // the destination itself and is refused as well.
    const std::vector<std::string> paths = {"../x", outside, "a/../../x", "a/..", "..", "a/b/../../../x"};
    for (const std::string& path : paths) {
        for (const std::string& e : {entry(path, "bad"), folder(path)}) {
            SCOPED_TRACE(path);
            // Inside a signed p2 archive: refused before anything is written.
            const std::string archive = signedArchive(entry("first", "1") + e);
            EXPECT_EQ(exitCodeOf(extract(archive, publicKey_)), 1);
            EXPECT_TRUE(contains(log_, "Refusing an entry path outside the destination folder")) << log_;
            // The valid entry before the bad one was not written either: only the archive remains.
            EXPECT_EQ(listDir(dest()), std::vector<std::string>{"a.p2"});
            // As a top-level entry.
            FilePtr stream = tailStream(e);
            EXPECT_EQ(exitCodeOf(extractTopLevel(stream.get())), 1);
            EXPECT_EQ(listDir(dest()), std::vector<std::string>{"a.p2"});
            // Nothing appeared beside the destination in the temporary folder.
            EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{"dest", "tail.bin"}));
            EXPECT_FALSE(exists(outside));
        }
    }
}

TEST_F(Extract, APlantedLinkInASharedDestinationIsNeverWrittenThrough) {
    // The destination is a folder of an all-users install (mode 0777): its
    // links may be anybody's.
    const std::string victim = dir_.sub("victim");
    std::filesystem::create_directory(victim);
    chmod(dest().c_str(), 0777);
    // lib links to an outside folder, and file links to a file inside that folder that does not
    // exist yet.
    std::filesystem::create_symlink(victim, dest() + "/lib");
    std::filesystem::create_symlink(victim + "/file", dest() + "/file");
    // A file that cannot be created fails the call; a folder that cannot be
    // made is logged and the extraction goes on, as for any other failure
    // at those points.
    EXPECT_EQ(exitCodeOf(extract(signedArchive(entry("lib/x.jar", "X")), publicKey_)), 1);
    EXPECT_TRUE(contains(log_, "unable to open file for writing")) << log_;
    FilePtr stream = tailStream(entry("lib/x.jar", "X"));
    EXPECT_EQ(exitCodeOf(extractTopLevel(stream.get())), 1);
    // Neither call wrote through the link into the outside folder.
    EXPECT_TRUE(listDir(victim).empty());
    // The folder lib/sub under the linked lib is not made, but the entry after it still lands and
    // the call succeeds.
    EXPECT_EQ(extract(signedArchive(folder("lib/sub") + entry("ok", "1")), publicKey_), kExtractOk);
    EXPECT_TRUE(listDir(victim).empty());
    EXPECT_EQ(readFile(dest() + "/ok"), "1");
    // A link under an entry's own name is replaced by the entry.
    EXPECT_EQ(extract(signedArchive(entry("file", "F")), publicKey_), kExtractOk);
    EXPECT_EQ(readFile(dest() + "/file"), "F");
    EXPECT_FALSE(std::filesystem::is_symlink(dest() + "/file"));
    EXPECT_TRUE(listDir(victim).empty());
}

using FatalCase = EntriesCase<int>;  // want: the exit code

TEST_F(Extract, MalformedArchivesFailWithoutWriting) {
    // Each raw entry is type 0, path f, a decimal length and then the content. 4294967296 is 2^32,
    // one past the largest 32-bit value.
    const std::vector<FatalCase> cases = {
        {"content shorter than its length", "0\0f\0"s + "100\0"s + "short", 1},
        {"negative length", "0\0f\0"s + "-5\0"s + "abcde", 1},
        {"length beyond 32 bits", "0\0f\0"s + "4294967296\0"s + "x", 1},
        {"pack200 entry without unpack200", entry("lib/x.jar", kMagic + "X", kEntryPack200), 1},
    };
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Bare, and as a complete p2 archive whose last entry is the bad one.
        EXPECT_EQ(exitCodeOf(extract(entry("ok", "1") + c.entries, publicKey_)), c.want);
        EXPECT_FALSE(contains(log_, "[ExtractArchive] Done extracting archive.")) << log_;
        // Even the valid entry ok before the bad one was not written.
        EXPECT_EQ(listDir(dest()), std::vector<std::string>{"a.p2"});
        FilePtr stream = tailStream(c.entries);
        EXPECT_EQ(exitCodeOf(extractTopLevel(stream.get())), c.want);
        EXPECT_EQ(listDir(dest()), std::vector<std::string>{"a.p2"}) << "partial output left";
    }
}

TEST_F(Extract, TruncatedSignedArchives) {
    std::string error;
    const std::string body = entry("f", std::string(300, 'q')) + entry("g", "gg");
    const std::string full = signedArchive(body);
    // Cut inside content: the walk finds the content short and fails before
    // writing anything.
    EXPECT_EQ(exitCodeOf(extract(full.substr(0, 100), publicKey_)), 1);
    EXPECT_EQ(listDir(dest()), std::vector<std::string>{"a.p2"});
    // Cut inside the signature block: its text no longer matches.
    EXPECT_EQ(extract(full.substr(0, full.size() - 10), publicKey_), kExtractUnverified);
    EXPECT_TRUE(listDir(dest()).empty());
    // Cut just before the block: unsigned, refused while a key is set.
    EXPECT_EQ(extract(full.substr(0, body.size()), publicKey_), kExtractUnverified);
    // The writer's truncation option, cutting a pack200 entry short.
    P2Options options;
    options.pack200 = {{"lib/x.jar", kMagic + std::string(300, 'q')}};
    // The written file is cut to 100 bytes, inside the pack200 entry's content.
    options.truncateTo = 100;
    ASSERT_TRUE(writeP2Archive("", archivePath(), signingKey_, options, error)) << error;
    EXPECT_EQ(readFile(archivePath()).size(), 100u);
    const std::string unpack200 = tool("test-unpack200");
    CaptureStdout quiet;
    // The result is exit code 1 even though the unpack200 tool is available.
    EXPECT_EQ(exitCodeOf(extractArchive(unpack200.c_str(), archivePath().c_str(), dest().c_str(), publicKey_)), 1);
    quiet.take();
    EXPECT_EQ(listDir(dest()), std::vector<std::string>{"a.p2"});
}

TEST_F(Extract, TopLevelSignatureBlockIsAnError) {
    // An archive sealed with no entries is a signature block alone, fed here as a top-level entry.
    FilePtr stream = tailStream(signedArchive(""));
    EXPECT_EQ(exitCodeOf(extractTopLevel(stream.get(), publicKey_)), 1);
    EXPECT_TRUE(contains(log_, "A signature block cannot stand among top-level entries")) << log_;
    EXPECT_TRUE(listDir(dest()).empty());
}

TEST_F(Extract, Unpack200WithoutOutputEnds101) {
    // The content lacks kMagic, so test-unpack200 writes no jar, and the run ends with exit code
    // 101.
    const std::string archive = signedArchive(entry("lib/x.jar", "not pack200", kEntryPack200));
    const std::string unpack200 = tool("test-unpack200");
    EXPECT_EQ(exitCodeOf(extract(archive, publicKey_, unpack200.c_str())), 101);
    EXPECT_TRUE(contains(log_, "ERROR: unpack200 (" + dest() + "/lib/x.jar) does not exist!")) << log_;
    EXPECT_FALSE(contains(log_, "[ExtractArchive] Done extracting archive.")) << log_;
    EXPECT_FALSE(exists(dest() + "/lib/x.jar"));
    EXPECT_TRUE(exists(archivePath())) << "the archive is removed only after a whole extraction";
}

TEST_F(Extract, FailedDecompressionFails) {
    // Not lzma data, so lzma32 fails on the written x.p2.l2, and no p2 extraction follows.
    FilePtr stream = tailStream(entry("x.p2.l2", "this is not lzma data"));
    const std::string lzma = tool("lzma32");
    EXPECT_EQ(exitCodeOf(extractTopLevel(stream.get(), nullptr, lzma.c_str())), 1);
    EXPECT_TRUE(contains(log_, "The LZMA tool failed on " + dest() + "/x.p2.l2")) << log_;
    EXPECT_FALSE(contains(log_, "un-p2Archiving")) << log_;
    EXPECT_FALSE(exists(dest() + "/x.p2"));
}

TEST_F(Extract, UnopenableArchiveFails) {
    CaptureStdout capture;
    // A missing archive fails with exit code 1, and the log names its path.
    EXPECT_EQ(exitCodeOf(extractArchive(nullptr, dir_.sub("missing.p2").c_str(), dest().c_str(), publicKey_)), 1);
    EXPECT_TRUE(contains(capture.take(), "couldn't open file " + dir_.sub("missing.p2")));
}

// ---------------------------------------------------------------------------
// Locating the runtime's tools

TEST_F(Extract, RuntimeToolPaths) {
    const std::string runtime = dir_.sub("jre");
    mkdir(runtime.c_str(), 0755);
    mkdir((runtime + "/bin").c_str(), 0755);
    // An empty bin/unpack200 exists; there is no bin/java.
    writeFile(runtime + "/bin/unpack200", "");
    CaptureStdout capture;
    Result<MallocPtr<char>> up = getUnpack200Executable(runtime.c_str());
    Result<MallocPtr<char>> java = getJavaExecutable(runtime.c_str());
    const std::string out = capture.take();
    ASSERT_TRUE(up && java);
    EXPECT_EQ(std::string(up->get()), runtime + "/bin/unpack200");
    EXPECT_EQ(std::string(java->get()), runtime + "/bin/java");
    EXPECT_TRUE(contains(out, "[Locating UP200] " + runtime + "\n[Locating UP200] " + runtime +
                                  "/bin\n[Locating UP200] Result is " + runtime + "/bin/unpack200\n"))
        << out;
    // java is located although its file is missing; only making it executable fails, and that is
    // logged.
    EXPECT_TRUE(contains(out, "Error setting java to executable!\n")) << out;
    EXPECT_FALSE(contains(out, "Error setting unpack200")) << out;
    struct stat st{};
    ASSERT_EQ(stat(up->get(), &st), 0);
    // unpack200 was made executable for everyone: mode 0777.
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    // A tool path that would not fit is refused, not cut: at "bin", or at
    // the tool's name.
    for (const size_t length : {kPathMax - 2, kPathMax - 6}) {
        // kPathMax - 2 plus "/bin" (4 characters) is already kPathMax + 2. kPathMax - 6 plus
        // "/bin" is kPathMax - 2, and adding "/java" gives kPathMax + 3.
        const std::string deep(length, 'r');
        CaptureStdout again;
        EXPECT_EQ(exitCodeOf(getUnpack200Executable(deep.c_str())), 1);
        EXPECT_EQ(exitCodeOf(getJavaExecutable(deep.c_str())), 1);
        const std::string refused = again.take();
        EXPECT_TRUE(contains(refused, "[Utils] Path too long")) << refused;
        EXPECT_FALSE(contains(refused, "Result is")) << refused;
    }
}

}  // namespace
