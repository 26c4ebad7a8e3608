// The vendors' tool, run as a program: keys, build, inspect, sign, verify and
// the update server's runtime files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/handles.h"
#include "packaging/package.h"
#include "packaging/signing.h"
#include "tests/support/testkey.h"
#include "tests/support/testsupport.h"
#include "tools/pack/inspect.h"
#include "tools/pack/progress.h"
#include "tools/pack/wholefile.h"

namespace fs = std::filesystem;
using namespace ravel::test;

namespace {

// Path of the tool in the build tree. Every test here runs this program as a separate process; the
// library readers are used only to look inside what it wrote.
std::string tool() { return buildDir() + "/bin/ravelkit-pack"; }

// The tool's path becomes argv[0], followed by the given arguments. The RunResult carries the exit
// code, standard output and standard error as runProgram collects them.
RunResult pack(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
}

// Runs the tool with its standard output on a terminal of the given width
// (raw, so that the bytes arrive as written) and its standard error in a
// file.
RunResult packOnTerminal(const std::vector<std::string>& args, unsigned short columns) {
    // Any pseudo-terminal step that fails returns this default RunResult, so the caller sees its
    // default exit code and empty output rather than running the tool.
    RunResult r;
    TempDir io;
    // grantpt and unlockpt must succeed before ptsname names a slave that can be opened. O_NOCTTY
    // keeps the test process from taking either side as its controlling terminal. O_CLOEXEC keeps
    // both descriptors out of the executed tool, except where dup2 places the slave on descriptor
    // 1.
    const UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) return r;
    UniqueFd terminal(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios mode{};
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    // cfmakeraw turns off output processing such as turning "\n" into "\r\n", so every '\r' that
    // redraws splits on was written by the tool itself. The window size is set on the slave, so
    // the tool sees `columns` columns and 24 rows when it asks its standard output.
    if (!terminal || tcgetattr(terminal.get(), &mode) != 0) return r;
    cfmakeraw(&mode);
    if (tcsetattr(terminal.get(), TCSANOW, &mode) != 0 || ioctl(terminal.get(), TIOCSWINSZ, &size) != 0) return r;
    // argv and the execv pointer array are built before fork, so the child only opens, duplicates,
    // execs or exits. The pointers point into the strings of argv, and the array ends in nullptr
    // as execv requires.
    std::vector<std::string> argv = {tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    // Flushing the test's own standard output before fork stops buffered text from being written
    // twice, once by each process.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // In the child, standard error goes to a fresh file in io and standard output to the
        // terminal. Exit code 126 marks a failed redirection and 127 a failed execv, so neither
        // can pass for the tool's own codes 0, 1 or 2.
        const int err = open(io.sub("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (dup2(terminal.get(), 1) < 0 || dup2(err, 2) < 0) _exit(126);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    // Only the child holds the terminal now: reading ends (EIO) once it exits.
    terminal.reset();
    // The loop keeps reading while data arrives or a read is interrupted. It stops at end of file
    // or at any other error, such as the one the master gives once the slave is closed everywhere.
    // Only positive counts are appended.
    char buffer[4096];
    ssize_t n;
    while ((n = read(master.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) r.out.append(buffer, static_cast<size_t>(n));
    // waitpid is retried on EINTR so the child is always reaped. A killed child reports 128 plus
    // its signal number, for example 137 for SIGKILL (9), which keeps it apart from the tool's own
    // exit codes.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The error file is read only after the child has been reaped, so it holds everything the tool
    // wrote there.
    r.err = readFile(io.sub("err"));
    return r;
}

// The pieces of text between the carriage returns.
std::vector<std::string> redraws(const std::string& out) {
    // Every '\r' ends a piece, and empty pieces are kept. The text after the last '\r' is always
    // the final piece: "a\rb\r" gives {"a", "b", ""}, and text without '\r' gives one piece.
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t at; (at = out.find('\r', from)) != std::string::npos; from = at + 1)
        pieces.push_back(out.substr(from, at - from));
    pieces.push_back(out.substr(from));
    return pieces;
}

// The size check comes first so that text.size() - end.size() cannot wrap for a shorter text;
// endsWith("s", " s\n") is false.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A manifest's sections as editable text: section -> key -> TOML value.
using ManifestText = std::map<std::string, std::map<std::string, std::string>>;

// Values are pasted as given, so callers quote TOML strings themselves ("\"Demo\"") and give
// numbers, booleans and inline tables bare. std::map orders sections and keys by name, so the same
// content always renders to the same text.
std::string render(const ManifestText& m) {
    std::string out;
    for (const auto& [section, keys] : m) {
        out += "[" + section + "]\n";
        for (const auto& [key, value] : keys) out += key + " = " + value + "\n";
    }
    return out;
}

// Small folders for each archive, a key file and a manifest naming them.
class PackTool : public ::testing::Test {
protected:
    // Each test gets a fresh fixture and so a fresh dir_. Inside it go the test key and its public
    // hex, an updater folder with a launch file, an app folder, a runtime with bin/java and
    // bin/unpack200, a jdk17 folder lacking unpack200, a pack200 input and a splash picture. A
    // fatal ASSERT here makes gtest skip the test body.
    void SetUp() override {
        RsaKeyPtr key(loadOrMakeTestKey());
        ASSERT_TRUE(key);
        ASSERT_EQ(savePrivateKey(key.get(), dir_.sub("vendor.key").c_str()), 0);
        MallocPtr<char> hex(allocPublicKeyHex(key.get()));
        writeFile(dir_.sub("vendor.key.pub"), std::string(hex.get()) + "\n");
        fs::create_directories(dir_.sub("updater/classes"));
        std::string launch;
        // The launch file is a run of NUL-terminated fields. Each value, the empty ones too, is
        // followed by '\0', so the empty strings still count as fields.
        for (const char* field : {"6", "Main", "", "Demo", "", "0", "0", "0", "1", "classes", "0", "", "", "", "0", "0"})
            launch += std::string(field) + '\0';
        writeFile(dir_.sub("updater/RavelkitLaunch"), launch);
        writeFile(dir_.sub("updater/classes/Main.class"), "not really a class");
        fs::create_directories(dir_.sub("app/lib"));
        // randomish gives the application 3000 bytes that are the same on every run, so two builds
        // from these inputs can be compared byte for byte.
        writeFile(dir_.sub("app/lib/app.jar"), randomish(3000));
        fs::create_directories(dir_.sub("runtime/bin"));
        writeFile(dir_.sub("runtime/bin/java"), "#!/bin/sh\n");
        writeFile(dir_.sub("runtime/bin/unpack200"), "#!/bin/sh\n");
        // A runtime as jlink makes it from JDK 14 or later: no unpack200.
        fs::create_directories(dir_.sub("jdk17/bin"));
        writeFile(dir_.sub("jdk17/bin/java"), "#!/bin/sh\n");
        // packed.pack is the file that runtime.pack200 maps to lib/packed.jar. The length 4 keeps
        // the first four bytes exactly as written before "jar bytes" is appended.
        writeFile(dir_.sub("packed.pack"), std::string("\xCA\xFE\xD0\x0D", 4) + "jar bytes");
        fs::copy_file(sourceDir() + "/docs/splash.png", dir_.sub("splash.png"));
        // Every value is raw TOML text. Tests change single keys and call build(), which writes
        // manifest.toml again from this map. Relative paths resolve against dir_: an app.folder of
        // "nowhere" is reported as dir_/nowhere.
        manifest_ = {
            {"app", {{"name", "\"Demo\""}, {"version", "\"00000000002\""}, {"folder", "\"app\""}}},
            {"updater", {{"version", "\"00000000001\""}, {"folder", "\"updater\""}}},
            {"runtime",
             {{"name", "\"demojre\""},
              {"version", "\"00000000017\""},
              {"folder", "\"runtime\""},
              {"required_java_version", "\"17\""},
              {"pack200", "{ \"lib/packed.jar\" = \"packed.pack\" }"}}},
            {"install", {{"type", "\"perm_user\""}, {"update_url", "\"http://127.0.0.1:9/u/\""}, {"silent_parameter", "\"/S\""}}},
            {"splash", {{"picture", "\"splash.png\""}, {"min_ms", "1500"}, {"can_override", "true"}}},
            {"signing", {{"key", "\"vendor.key\""}}},
            {"params", {{"colour", "\"blue\""}, {"animal", "\"cat\""}}},
        };
    }

    // A linear congruential generator with the fixed seed 12345. Each byte is the new state
    // shifted right by 16, cut down to char. Unsigned arithmetic wraps modulo 2^32, so the bytes
    // are identical on every run and every platform with 32-bit unsigned.
    static std::string randomish(size_t n) {
        std::string s(n, '\0');
        unsigned x = 12345;
        for (char& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
        return s;
    }

    // manifest.toml is written anew before each build, so changes to manifest_ since the last call
    // take effect. out is a name inside dir_.
    RunResult build(const std::string& out = "demo.bin") {
        writeFile(dir_.sub("manifest.toml"), render(manifest_));
        return pack({"build", dir_.sub("manifest.toml"), "-o", dir_.sub(out)});
    }

    // A key that is not the vendor's, small enough to make in a moment (PSS
    // with a 64-byte digest and salt needs more than 1,024 bits to sign).
    static RsaKeyPtr otherKey(int bytes = 192) {
        // register_prng and ltc_mp set up LibTomCrypt's random source and math library before
        // rsa_make_key runs. bytes is the modulus size in bytes: 192 gives 1536 bits and 128 gives
        // 1024. 65537 is the public exponent. When key making fails, nullptr is returned, which
        // the callers' ASSERT_TRUE catches.
        prng_state rng{};
        const int index = register_prng(&sprng_desc);
        ltc_mp = ltm_desc;
        RsaKeyPtr key(static_cast<Rsa_key*>(calloc(1, sizeof(Rsa_key))));
        if (rsa_make_key(&rng, index, bytes, 65537, key.get()) != CRYPT_OK) return nullptr;
        return key;
    }

    // The other key's public key file; its private key file too.
    void writeOtherKey(Rsa_key* key) {
        // other.pub gets the public hex with a line feed, like vendor.key.pub. other.key is a
        // loadable private key that differs from the one the package was built with.
        MallocPtr<char> hex(allocPublicKeyHex(key));
        writeFile(dir_.sub("other.pub"), std::string(hex.get()) + "\n");
        ASSERT_EQ(savePrivateKey(key, dir_.sub("other.key").c_str()), 0);
    }

    // The library reader reads a package in dir_. A failed read is recorded as a nonfatal failure
    // and contents is returned as the reader left it, so callers check the entry count before
    // indexing.
    ravel::pack::PackageContents contentsOf(const std::string& name) {
        ravel::pack::PackageContents contents;
        std::string error;
        EXPECT_TRUE(ravel::pack::readPackageContents(dir_.sub(name), contents, error)) << error;
        return contents;
    }

    // gtest makes a new fixture for each test, so each test starts with its own empty folder and
    // an unedited manifest_.
    TempDir dir_;
    ManifestText manifest_;
};

// The built package must be executable by all and writable only by its owner: permission bits
// exactly 0755.
TEST_F(PackTool, BuildInspectVerify) {
    const RunResult built = build();
    ASSERT_EQ(built.exitCode, 0) << built.err;
    struct stat st{};
    ASSERT_EQ(stat(dir_.sub("demo.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    const RunResult shown = pack({"inspect", dir_.sub("demo.bin")});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // "Signature Public Key: 3082" pins only the first digits of the key hex. The update URL is
    // shown with its trailing slash here, as the manifest gives it.
    EXPECT_TRUE(inOrder(shown.out, {"App Name: Demo", "App Version: 00000000002", "JRE Version: 00000000017",
                                    "GU Version: 00000000001", "Min Splash MS: 1500", "Signature Public Key: 3082",
                                    "Can Override Splash: 1", "Install Type: perm_user", "Silent Parameter: /S",
                                    "Required Java Version: 17", "Update URL: http://127.0.0.1:9/u/"}))
        << shown.out;
    // The launcher's entry order, and the runtime name as the first pair.
    EXPECT_TRUE(inOrder(shown.out, {"lzma32  type 0", "nativesplash.png  type 0",
                                    "Ravelkit-Ravelkit-00000000001-archive.p2.l2  type 0", "signed",
                                    "Ravelkit-Ravelkit-version.txt  type 0",
                                    "Ravelkit-demojre-00000000017-archive.p2.l2  type 0", "signed",
                                    "Ravelkit-Demo-00000000002-archive.p2.l2  type 0", "signed",
                                    "Ravelkit-Demo-version.txt  type 0", "Params (3):", "jre_name = demojre",
                                    "animal = cat", "colour = blue"}))
        << shown.out;

    // verify runs twice: once trusting the key the package carries and once against
    // vendor.key.pub. Both must list the three archives in stored order and call the whole file
    // unsigned, because demo.bin.sig has not been written yet.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"verify", dir_.sub("demo.bin")},
          std::vector<std::string>{"verify", dir_.sub("demo.bin"), "--key", dir_.sub("vendor.key.pub")}}) {
        const RunResult checked = pack(args);
        EXPECT_EQ(checked.exitCode, 0) << checked.err;
        EXPECT_TRUE(inOrder(checked.out, {"Ravelkit-Ravelkit-00000000001-archive.p2.l2: signature verified",
                                          "Ravelkit-demojre-00000000017-archive.p2.l2: signature verified",
                                          "Ravelkit-Demo-00000000002-archive.p2.l2: signature verified",
                                          "archives signed: 3 (all verified)\n",
                                          "whole file: not signed (no " + dir_.sub("demo.bin.sig") + ")"}))
            << checked.out;
    }
}

// The seven entries are, by index: 0 lzma32, 1 the splash picture, 2 the updater archive, 3 its
// version file, 4 the runtime archive, 5 the application archive, 6 its version file. That is the
// order inspect lists them in. entries[4] is decompressed to its p2 text.
TEST_F(PackTool, ArchivesHoldTheFoldersAndPackedJars) {
    ASSERT_EQ(build().exitCode, 0);
    ravel::pack::PackageContents contents;
    std::string error;
    ASSERT_TRUE(ravel::pack::readPackageContents(dir_.sub("demo.bin"), contents, error)) << error;
    ASSERT_EQ(contents.entries.size(), 7u);
    std::string p2;
    // Each record is a type digit, NUL, path, NUL. The std::string constructors give explicit
    // lengths because a plain literal would stop at the first NUL: "1\0bin\0" needs length 6.
    ASSERT_TRUE(ravel::pack::decompressEntry(contents, contents.entries[4], p2, error)) << error;
    // Folders before their files, names in byte order, the packed jar as a
    // type-2 entry after the tree, the signature block last.
    EXPECT_TRUE(inOrder(p2, {std::string("1\0bin\0", 6), std::string("0\0bin/java\0", 11),
                             std::string("0\0bin/unpack200\0", 16), std::string("2\0lib/packed.jar\0", 17),
                             "qvArcSpBlock_DigitalSignature1"}));
    // "\x7f" "ELF" is split in two because a hex escape would take the E as a further digit
    // (\x7fE). The package must start with an ELF header, so the launcher image comes first.
    EXPECT_EQ(readFile(dir_.sub("demo.bin")).substr(0, 4), "\x7f" "ELF");
}

// The directory walk moves every file and folder one hour ahead, first.bin included, before the
// second build. Equal bytes show that no input time reaches the package. EXPECT_TRUE on == means a
// failure does not print both binaries.
TEST_F(PackTool, SameInputsSameBytes) {
    ASSERT_EQ(build("first.bin").exitCode, 0);
    // New times on every input must not change a byte.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() + std::chrono::hours(1));
    ASSERT_EQ(build("second.bin").exitCode, 0);
    EXPECT_TRUE(readFile(dir_.sub("first.bin")) == readFile(dir_.sub("second.bin")));
}

// entries[5] is the application archive. offset + length / 2 lies inside its stored bytes, and XOR
// 0x20 changes that byte whatever its value. verify must exit 1 and name that archive on standard
// error.
TEST_F(PackTool, VerifyNamesATamperedArchive) {
    ASSERT_EQ(build().exitCode, 0);
    ravel::pack::PackageContents contents;
    std::string error;
    ASSERT_TRUE(ravel::pack::readPackageContents(dir_.sub("demo.bin"), contents, error)) << error;
    const ravel::pack::TopEntry& app = contents.entries[5];
    // One byte in the middle of the application archive.
    std::string bytes = contents.data;
    bytes[static_cast<size_t>(app.offset + app.length / 2)] ^= 0x20;
    writeFile(dir_.sub("tampered.bin"), bytes);
    const RunResult r = pack({"verify", dir_.sub("tampered.bin")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Ravelkit-Demo-00000000002-archive.p2.l2"), std::string::npos) << r.err;
}

// A params marker inside an entry breaks the package: the launcher's scan
// would take the Params block from inside the entry, its fixed place from
// the end of the file. The splash picture is stored as it is, so its bytes
// reach the file unchanged. A copy of the tail marker there is only data:
// both ways find that marker where the image ends, before any entry.
TEST_F(PackTool, BuildRefusesAParamsMarkerInsideAnEntry) {
    // The params marker is tried with bytes after it and at the very end of the picture. Both
    // builds must exit 1 with the message and leave no demo.bin behind.
    const std::string picture = readFile(dir_.sub("splash.png"));
    const std::string marker = ravel::pack::paramsMarker();
    for (const std::string& marked : {picture + marker + "after", picture + marker}) {
        writeFile(dir_.sub("marked.png"), marked);
        manifest_["splash"]["picture"] = "\"marked.png\"";
        const RunResult r = build();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("the params marker would be found before its block"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(dir_.sub("demo.bin")));
    }
    // manifest_ still names marked.png from the loop, so only the picture's content changes. With
    // the tail marker appended instead, the build must succeed.
    writeFile(dir_.sub("marked.png"), picture + ravel::pack::tailMarker());
    EXPECT_EQ(build().exitCode, 0);
}

// The launcher's readers, scan and signature check print their diagnostics
// on standard output; the tool's standard output holds its report alone.
TEST_F(PackTool, StandardOutputHoldsOnlyTheReport) {
    // long.bin is the package with 3000 'A' bytes inserted right after the tail marker, where the
    // App Name field starts.
    ASSERT_EQ(build().exitCode, 0);
    const std::string package = readFile(dir_.sub("demo.bin"));
    // The insertion point is the first byte after the first occurrence of the tail marker.
    const size_t tail = package.find(ravel::pack::tailMarker()) + ravel::pack::tailMarker().size();
    // An App Name three readers long: the launcher reads 1023 bytes a field.
    writeFile(dir_.sub("long.bin"), package.substr(0, tail) + std::string(3000, 'A') + package.substr(tail));
    ravel::pack::PackageContents contents;
    std::string error;
    ASSERT_TRUE(ravel::pack::readPackageContents(dir_.sub("demo.bin"), contents, error)) << error;
    const ravel::pack::TopEntry& app = contents.entries[5];
    std::string tampered = package;
    tampered[static_cast<size_t>(app.offset + app.length / 2)] ^= 0x20;
    writeFile(dir_.sub("tampered.bin"), tampered);
    // With whole set, the parts joined must equal all of standard output, so an empty list demands
    // no standard output at all, as for the tampered package and for a PNG given to inspect.
    // Otherwise the parts must appear in order. Worked long.bin: 3000 'A's plus "Demo" make 3004
    // bytes, read 1023, 1023 and then 958. GU Version therefore shows the app version 00000000002.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        bool whole;                      // shown is all of it, or parts in order
        std::vector<std::string> shown;
    } cases[] = {
        {{"verify", dir_.sub("demo.bin")},
         0,
         true,
         {"key: the one the package carries (only --key KEY.pub shows that you signed it)\n"
          "Ravelkit-Ravelkit-00000000001-archive.p2.l2: signature verified\n"
          "Ravelkit-demojre-00000000017-archive.p2.l2: signature verified\n"
          "Ravelkit-Demo-00000000002-archive.p2.l2: signature verified\n"
          "archives signed: 3 (all verified)\n"
          "whole file: not signed (no " + dir_.sub("demo.bin.sig") +
              "): the launcher image, the LZMA tool, the splash picture, the version files and the Tail and "
              "Params blocks are not covered by any signature\n"}},
        {{"verify", dir_.sub("tampered.bin")}, 1, true, {}},
        {{"inspect", dir_.sub("splash.png")}, 1, true, {}},
        {{"inspect", dir_.sub("long.bin")},
         0,
         false,
         {"App Name: " + std::string(32, 'A') + "... (1023 characters)\n",
          "App Version: " + std::string(32, 'A') + "... (1023 characters)\n",
          "JRE Version: " + std::string(32, 'A') + "... (958 characters)\n", "GU Version: 00000000002\n"}},
    };
    // Each case is traced as command plus operand. No case, long.bin included, may let "STRING TOO
    // LONG" reach standard output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const RunResult r = pack(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        std::string all;
        for (const std::string& part : c.shown) all += part;
        EXPECT_TRUE(c.whole ? r.out == all : inOrder(r.out, c.shown)) << r.out;
        EXPECT_EQ(r.out.find("STRING TOO LONG"), std::string::npos);
    }
}

// otherKey(128) makes a 1024-bit key. It only has to be a valid public key that is not the
// vendor's. The check then fails at the updater's archive, the first one, with exit 1.
TEST_F(PackTool, VerifyRefusesAnotherKey) {
    ASSERT_EQ(build().exitCode, 0);
    // A small key is enough to be the wrong one, and quick to make.
    const RsaKeyPtr other = otherKey(128);
    ASSERT_TRUE(other);
    MallocPtr<char> hex(allocPublicKeyHex(other.get()));
    // This .pub is written without a line feed; KeyFilesInTheWrongPlace shows that form is
    // accepted.
    writeFile(dir_.sub("other.pub"), hex.get());
    const RunResult r = pack({"verify", dir_.sub("demo.bin"), "--key", dir_.sub("other.pub")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Ravelkit-Ravelkit-00000000001-archive.p2.l2: its signature does not match the key"),
              std::string::npos)
        << r.err;
}

// PACKAGE.sig covers every byte of the package; the archives' signatures
// only their archives. One byte flipped in each part: with the .sig beside
// the package, verify fails and names the .sig; without it, only the flip
// inside an archive is caught, and the report says what no signature covers.
TEST_F(PackTool, WholeFileSignatureCatchesAByteFlippedAnywhere) {
    // sign writes demo.bin.sig beside the package and reports exactly one line on standard output.
    ASSERT_EQ(build().exitCode, 0);
    const RunResult signedIt = pack({"sign", dir_.sub("demo.bin"), "--key", dir_.sub("vendor.key")});
    ASSERT_EQ(signedIt.exitCode, 0) << signedIt.err;
    EXPECT_EQ(signedIt.out, "wrote " + dir_.sub("demo.bin.sig") + " (signature of the whole file)\n");
    // One line of upper-case hex digits, as in the archives' signature blocks.
    const std::string sig = readFile(dir_.sub("demo.bin.sig"));
    // A signature of n bytes is written as 2n upper-case digits and then '\n', so the first
    // character that is not a digit must be at index 2n and be the final line feed.
    EXPECT_EQ(sig.size(), 2 * kSignatureBytes + 1);
    EXPECT_EQ(sig.find_first_not_of("0123456789ABCDEF"), 2 * kSignatureBytes);
    EXPECT_EQ(sig.back(), '\n');
    // The salt is derived, not drawn: signing again gives the same bytes.
    ASSERT_EQ(pack({"sign", dir_.sub("demo.bin"), "--key", dir_.sub("vendor.key")}).exitCode, 0);
    EXPECT_TRUE(readFile(dir_.sub("demo.bin.sig")) == sig);
    // Without --sig, verify finds demo.bin.sig by its name beside the package.
    const RunResult whole = pack({"verify", dir_.sub("demo.bin")});
    EXPECT_EQ(whole.exitCode, 0) << whole.err;
    EXPECT_TRUE(inOrder(whole.out, {"archives signed: 3 (all verified)\n",
                                    "whole file: signed, verified (" + dir_.sub("demo.bin.sig") + ")\n"}))
        << whole.out;

    // The update URL is searched from imageBytes on, so an equal string inside the launcher image
    // is not the one flipped. rfind takes the last "blue", the Params value. Only the flip in the
    // application archive has inArchive set.
    const ravel::pack::PackageContents c = contentsOf("demo.bin");
    ASSERT_EQ(c.entries.size(), 7u);
    const auto middleOf = [](const ravel::pack::TopEntry& e) { return static_cast<size_t>(e.offset + e.length / 2); };
    const struct {
        const char* part;
        size_t at;
        bool inArchive;
    } flips[] = {
        {"launcher image", static_cast<size_t>(c.imageBytes / 2), false},
        {"lzma32 entry", middleOf(c.entries[0]), false},
        {"splash picture", middleOf(c.entries[1]), false},
        {"Tail block (update URL)", c.data.find("http://127.0.0.1:9/u/", static_cast<size_t>(c.imageBytes)), false},
        {"application archive", middleOf(c.entries[5]), true},
        {"Params block (a value)", c.data.rfind("blue"), false},
    };
    const std::string flippedSig = dir_.sub("flipped.bin.sig");
    // Each flip gets a fresh copy of the package and the genuine .sig beside it. verify must exit
    // 1 with one stderr line naming the .sig and print nothing on standard output. Then the .sig
    // is removed, and only the archive flip still fails; the others must say the file is not
    // signed.
    for (const auto& f : flips) {
        SCOPED_TRACE(f.part);
        // A search that found nothing gives npos. ASSERT stops here because npos as an index would
        // be out of range.
        ASSERT_NE(f.at, std::string::npos);
        std::string bytes = c.data;
        bytes[f.at] ^= 0x20;
        writeFile(dir_.sub("flipped.bin"), bytes);
        writeFile(flippedSig, sig);
        RunResult r = pack({"verify", dir_.sub("flipped.bin")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(contains(r.err, flippedSig + ": does not match " + dir_.sub("flipped.bin"))) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");

        fs::remove(flippedSig);
        r = pack({"verify", dir_.sub("flipped.bin")});
        EXPECT_EQ(r.exitCode, f.inArchive ? 1 : 0) << r.err;
        if (!f.inArchive) {
            EXPECT_TRUE(contains(r.out, "whole file: not signed (no " + flippedSig + "): ")) << r.out;
        }
    }
}

// What a .sig may look like, and the ones verify refuses, each naming it.
TEST_F(PackTool, VerifyReadsTheSignatureFile) {
    ASSERT_EQ(build().exitCode, 0);
    ASSERT_EQ(pack({"sign", dir_.sub("demo.bin"), "--key", dir_.sub("vendor.key")}).exitCode, 0);
    const std::string sigFile = dir_.sub("demo.bin.sig");
    const std::string good = readFile(sigFile);
    std::string lower = good;
    // ::tolower turns the hex letters A to F into lower case; digits and the final line feed stay
    // as they are.
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::string changed = good;
    // With 2*kSignatureBytes digits, index 100 is a hex digit. '0' becomes '1' and any other digit
    // becomes '0', so the digit always changes.
    changed[100] = changed[100] == '0' ? '1' : '0';
    const RsaKeyPtr other = otherKey();
    ASSERT_TRUE(other);
    writeOtherKey(other.get());
    std::string otherSig, error;
    // signWholeFile returns the other key's whole-file signature of demo.bin as text in otherSig.
    // Nothing is written to disk.
    ASSERT_TRUE(ravel::pack::signWholeFile(dir_.sub("demo.bin"), other.get(), otherSig, error)) << error;
    // elsewhere/Demo.sig holds the good signature under a name verify would not find by itself. In
    // the --sig case demo.bin.sig is emptied, so only the named file can make it pass.
    fs::create_directories(dir_.sub("elsewhere"));
    writeFile(dir_.sub("elsewhere/Demo.sig"), good);

    const std::string verified = "whole file: signed, verified (" + sigFile + ")\n";
    // Text that reads as hex bytes but gives the wrong bytes is "does not match": one digit
    // changed, 200 digits, or another key's signature. Text that cannot be read as hex bytes is
    // "not a signature file": empty, letters, or an odd count of 11 digits.
    const struct {
        const char* what;
        std::string content;              // of demo.bin.sig
        std::vector<std::string> extra;   // more arguments to verify
        int exitCode;
        std::string message;              // in the report, or in the one error line
    } cases[] = {
        {"as sign writes it", good, {}, 0, verified},
        {"in lower case", lower, {}, 0, verified},
        {"without its line feed", good.substr(0, good.size() - 1), {}, 0, verified},
        {"one digit changed", changed, {}, 1, sigFile + ": does not match"},
        {"cut short", good.substr(0, 200) + "\n", {}, 1, sigFile + ": does not match"},
        {"made with another key", otherSig, {}, 1, sigFile + ": does not match"},
        // The file checks out against the other key, the archives do not:
        // one key must hold for both.
        {"made with another key, that key given", otherSig, {"--key", dir_.sub("other.pub")}, 1,
         "Ravelkit-Ravelkit-00000000001-archive.p2.l2: its signature does not match the key"},
        {"empty", "", {}, 1, sigFile + ": not a signature file"},
        {"not hex", "a signature\n", {}, 1, sigFile + ": not a signature file"},
        {"odd digits", good.substr(0, 11) + "\n", {}, 1, sigFile + ": not a signature file"},
        {"named with --sig", "", {"--sig", dir_.sub("elsewhere/Demo.sig")}, 0,
         "whole file: signed, verified (" + dir_.sub("elsewhere/Demo.sig") + ")\n"},
        {"--sig naming nothing", good, {"--sig", dir_.sub("none.sig")}, 1,
         "--sig: " + dir_.sub("none.sig") + " does not exist"},
    };
    // Before each run demo.bin.sig is replaced with the case's content. The message is looked for
    // on standard output for exit 0 and on standard error otherwise, and every failure must be
    // exactly one stderr line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(sigFile, c.content);
        std::vector<std::string> args = {"verify", dir_.sub("demo.bin")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = pack(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(contains(c.exitCode == 0 ? r.out : r.err, c.message)) << r.out << r.err;
        if (c.exitCode != 0) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

// Keys that sign or verify cannot use: one line that names the option and
// the file, and no .sig written.
TEST_F(PackTool, KeysThatCannotBeUsed) {
    // Each case must exit 1 with one stderr line naming the option and the file, and leave no .sig
    // or .part file in dir_. other.key is a valid private key, but not the one demo.bin was built
    // with.
    ASSERT_EQ(build().exitCode, 0);
    const RsaKeyPtr other = otherKey();
    ASSERT_TRUE(other);
    writeOtherKey(other.get());
    const std::string package = dir_.sub("demo.bin");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"sign", package, "--key", dir_.sub("missing.key")}, "--key: " + dir_.sub("missing.key") + " does not exist"},
        {{"sign", package, "--key", dir_.sub("vendor.key.pub")},
         "--key: " + dir_.sub("vendor.key.pub") + " is a public key (.pub); give the private key file"},
        {{"sign", package, "--key", dir_.sub("splash.png")},
         "--key: " + dir_.sub("splash.png") + " is not a private key file"},
        {{"sign", package, "--key", dir_.sub("updater")}, "--key: " + dir_.sub("updater") + " is a folder"},
        {{"sign", package, "--key", dir_.sub("other.key")},
         "--key: " + dir_.sub("other.key") + " is not the key " + package + " was built with"},
        {{"sign", dir_.sub("none.bin"), "--key", dir_.sub("vendor.key")}, dir_.sub("none.bin") + " does not exist"},
        {{"verify", package, "--key", dir_.sub("missing.pub")}, "--key: " + dir_.sub("missing.pub") + " does not exist"},
        {{"verify", package, "--key", dir_.sub("vendor.key")},
         "--key: " + dir_.sub("vendor.key") + " is a private key; give its .pub file"},
        {{"verify", package, "--key", dir_.sub("splash.png")},
         "--key: " + dir_.sub("splash.png") + " is not a public key file"},
    };
    for (const auto& c : cases) {
        // args[3] is the --key value in every case, and together with the command it makes each
        // trace distinct.
        SCOPED_TRACE(c.args[0] + " " + c.args[3]);
        const RunResult r = pack(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(namesContaining(dir_.path(), ".sig").empty());
        EXPECT_TRUE(namesContaining(dir_.path(), ".part").empty());
    }
}

// verify --site checks a folder as the launcher fetches from it: the
// version file as it reads it, the archive it names, the archive's
// signature.
TEST_F(PackTool, VerifySite) {
    // publish writes the runtime archive and its version file into site.
    ASSERT_EQ(build().exitCode, 0);
    const std::string site = dir_.sub("site");
    // ASSERT_EQ inside this lambda returns only from the lambda. A failed publish records a fatal
    // failure, but the test body goes on.
    const auto publish = [&](const std::string& name, const std::string& version) {
        const RunResult r = pack({"publish-runtime", dir_.sub("runtime"), "--name", name, "--version", version,
                                  "--key", dir_.sub("vendor.key"), "-o", site});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    publish("demojre", "00000000017");
    const std::string archive = "Ravelkit-demojre-00000000017-archive.p2.l2";
    const std::string versionFile = "Ravelkit-demojre-version.txt";
    for (const std::vector<std::string>& key :
         {std::vector<std::string>{"--key", dir_.sub("vendor.key.pub")},
          std::vector<std::string>{"--package", dir_.sub("demo.bin")}}) {
        // The same site is verified with the vendor's .pub and then with the key demo.bin carries,
        // through --package. The first output line, the key line, is checked on its own below.
        // Everything after it must be exactly the one runtime's line and the total.
        std::vector<std::string> args = {"verify", "--site", site};
        args.insert(args.end(), key.begin(), key.end());
        const RunResult r = pack(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
                  "demojre: version 00000000017, " + archive + ": signature verified\nruntimes: 1 (all verified)\n");
        EXPECT_TRUE(contains(r.out, key[0] == "--key" ? "key: " + dir_.sub("vendor.key.pub") + "\n"
                                                      : "key: the one " + dir_.sub("demo.bin") + " carries\n"))
            << r.out;
    }

    const RsaKeyPtr other = otherKey();
    ASSERT_TRUE(other);
    writeOtherKey(other.get());
    // setVersion(text) returns a change that overwrites the copied folder's version file with
    // text.
    const auto setVersion = [](const std::string& text) {
        return [text](const std::string& folder) { writeFile(folder + "/Ravelkit-demojre-version.txt", text); };
    };
    // Each case starts from a fresh copy of site, applies its change, and verifies with
    // vendor.key.pub unless keyFile is set. The reason must follow "--site: demojre: " on the one
    // stderr line and "demojre: FAILED: " in the report. The version file must be decimal digits,
    // at most 50 characters, then exactly one '\n'.
    const struct {
        const char* what;
        std::function<void(const std::string&)> change;
        std::string keyFile;
        std::string reason;  // after "demojre: "
    } cases[] = {
        {"a byte of the archive flipped",
         [&](const std::string& folder) {
             std::string bytes = readFile(folder + "/" + archive);
             // The middle byte of the stored archive is flipped. Only the archive name and ": "
             // are pinned in the reason.
             bytes[bytes.size() / 2] ^= 0x20;
             writeFile(folder + "/" + archive, bytes);
         },
         "", archive + ": "},
        {"the archive missing", [&](const std::string& folder) { fs::remove(folder + "/" + archive); }, "",
         archive + " is missing (" + versionFile + " announces it)"},
        {"a version not yet published", setVersion("00000000018\n"), "",
         "Ravelkit-demojre-00000000018-archive.p2.l2 is missing"},
        {"a version of letters", setVersion("17a\n"), "", versionFile + ": \"17a\" is not decimal digits"},
        {"an empty version file", setVersion(""), "", versionFile + ": holds no version"},
        {"a line feed only", setVersion("\n"), "", versionFile + ": holds no version"},
        {"51 digits", setVersion(std::string(51, '1') + "\n"), "",
         versionFile + ": the version is longer than 50 characters"},
        {"no line feed", setVersion("00000000017"), "",
         versionFile + ": must hold the version and one line feed, nothing else"},
        {"a carriage return", setVersion("00000000017\r\n"), "",
         versionFile + ": must hold the version and one line feed, nothing else"},
        {"another key", [](const std::string&) {}, dir_.sub("other.pub"),
         archive + ": its signature does not match the key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir_.sub("case");
        // remove_all clears the previous case's folder, so copy does not meet its files.
        fs::remove_all(folder);
        fs::copy(site, folder, fs::copy_options::recursive);
        c.change(folder);
        const RunResult r =
            pack({"verify", "--site", folder, "--key", c.keyFile.empty() ? dir_.sub("vendor.key.pub") : c.keyFile});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(contains(r.err, "--site: demojre: " + c.reason)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(inOrder(r.out, {"demojre: FAILED: " + c.reason, "runtimes: 1, 1 failed\n"})) << r.out;
    }

    // A report per runtime: one fault does not hide the others' results.
    publish("otherjre", "5");
    writeFile(site + "/Ravelkit-otherjre-version.txt", "5 \n");
    RunResult r = pack({"verify", "--site", site, "--key", dir_.sub("vendor.key.pub")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(inOrder(r.out, {"demojre: version 00000000017, " + archive + ": signature verified\n",
                                "otherjre: FAILED: Ravelkit-otherjre-version.txt: must hold the version",
                                "runtimes: 2, 1 failed\n"}))
        << r.out;
    // With demojre's archive gone as well, both runtimes fail. The one stderr line names demojre's
    // fault and counts the other as "(and 1 more, see the report)".
    fs::remove(site + "/" + archive);
    r = pack({"verify", "--site", site, "--key", dir_.sub("vendor.key.pub")});
    EXPECT_TRUE(contains(r.err, "--site: demojre: " + archive + " is missing")) << r.err;
    EXPECT_TRUE(contains(r.err, "(and 1 more, see the report)")) << r.err;

    // An existing folder with no version file and a path that does not exist must give different
    // messages.
    fs::create_directories(dir_.sub("empty"));
    for (const std::string& folder : {dir_.sub("empty"), dir_.sub("nowhere")}) {
        r = pack({"verify", "--site", folder, "--key", dir_.sub("vendor.key.pub")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(contains(r.err, folder == dir_.sub("empty") ? "--site: " + folder + " holds no Ravelkit-<name>-version.txt"
                                                             : "--site: " + folder + " does not exist"))
            << r.err;
    }
}

TEST_F(PackTool, BadManifestsNameTheFieldAndLeaveNoFile) {
    // longText is a TOML string of 1023 'x', one byte more than the 1022 the message allows.
    const std::string longText = "\"" + std::string(1023, 'x') + "\"";
    struct Case {
        std::string section, key, value;  // value "" removes the key
        std::string message;              // part of the one line on stderr
    };
    const std::vector<Case> cases = {
        {"app", "name", "", "app.name: missing"},
        {"app", "name", "\"My-App\"", "app.name: \"My-App\" may not hold \"-\""},
        {"app", "name", longText, "app.name: 1023 bytes, the launcher reads at most 1022"},
        {"app", "version", "\"1.2\"", "app.version: \"1.2\" must be decimal digits only"},
        {"app", "version", "\"2147483648\"", "app.version: \"2147483648\" must be decimal digits only"},
        {"app", "folder", "", "app.folder: missing (app.version is set)"},
        {"app", "folder", "\"nowhere\"", "app.folder: " + dir_.sub("nowhere") + " does not exist"},
        {"app", "folder", "\"splash.png\"", "app.folder: not a folder: " + dir_.sub("splash.png")},
        {"app", "colour", "\"red\"", "app.colour: unknown field"},
        {"updater", "version", "\"\"", "updater.version: \"\" must be decimal digits only"},
        {"updater", "folder", "\"app\"", "updater.folder: no launch file"},
        {"runtime", "name", "\"a/b\"", "runtime.name: \"a/b\" may not hold"},
        {"runtime", "version", "", "runtime.folder: given without runtime.version"},
        {"runtime", "folder", "\"app\"", "has no bin/java"},
        {"runtime", "folder", "\"jdk17\"", "jdk17 has no bin/unpack200 (every runtime needs one"},
        {"runtime", "pack200", "{ \"lib/x.jar\" = \"splash.png\" }", "is not a pack200 stream"},
        {"runtime", "pack200", "{ \"../x.jar\" = \"packed.pack\" }", "must be a plain relative path"},
        {"runtime", "pack200", "{ \"bin/java\" = \"packed.pack\" }", "the folder holds a file of that path too"},
        {"install", "type", "\"everyone\"", "install.type: \"everyone\" must be perm_user, perm_all or temporary"},
        {"install", "update_url", "\"" + std::string(4999, 'u') + "\"", "install.update_url: 4999 bytes"},
        // The launcher appends file names to the update URL: without a
        // scheme no download can start, and without the "/" the names would
        // run into the URL's last word.
        {"install", "update_url", "\"127.0.0.1:8799\"",
         "install.update_url: \"127.0.0.1:8799\" must be an http:// or https:// URL ending in \"/\""},
        {"install", "update_url", "\"http://127.0.0.1:8799/u\"", "\"http://127.0.0.1:8799/u\" must be an http://"},
        {"install", "update_url", "\"ftp://mirror/u/\"", "\"ftp://mirror/u/\" must be an http://"},
        {"install", "update_url", "\"http:///\"", "\"http:///\" must be an http://"},
        {"install", "update_url", "\"https://\"", "\"https://\" must be an http://"},
        {"install", "update_url", "\"d\"", "\"d\" must be an http://"},
        {"install", "silent_parameter", "\"a\\u0000b\"", "install.silent_parameter: holds a NUL character"},
        {"splash", "picture", "\"vendor.key\"", "splash.picture: " },
        {"splash", "min_ms", "-5", "splash.min_ms: must be a whole number"},
        {"splash", "can_override", "\"yes\"", "splash.can_override: must be true or false"},
        {"signing", "key", "\"splash.png\"",
         "signing.key: " + dir_.sub("splash.png") + " is not a private key file (make one with ravelkit-pack keygen)"},
        {"signing", "key", "\"missing.key\"", "signing.key: " + dir_.sub("missing.key") + " does not exist"},
        {"signing", "key", "\"vendor.key.pub\"",
         "signing.key: " + dir_.sub("vendor.key.pub") + " is a public key (.pub); give the private key file"},
        {"splash", "picture", "\"none.png\"", "splash.picture: " + dir_.sub("none.png") + " does not exist"},
        {"runtime", "pack200", "{ \"lib/x.jar\" = \"none.pack\" }", dir_.sub("none.pack") + " does not exist"},
        {"params", "jre_name", "\"x\"", "params.jre_name: set runtime.name instead"},
        {"params", std::string(1023, 'n'), "\"v\"", "1023 bytes, the launcher reads at most 1022"},
        {"params", "big", "\"" + std::string(199999, 'v') + "\"", "params.big: 199999 bytes"},
        {"params", "count", "7", "params.count: must be a text"},
    };
    for (const Case& c : cases) {
        // The trace keeps at most 20 key and 30 value characters, since some keys and values are
        // thousands of bytes long.
        SCOPED_TRACE(c.section + "." + c.key.substr(0, 20) + " = " + c.value.substr(0, 30));
        // The manifest is restored right after the build, so each case differs from the valid
        // manifest in exactly one key.
        const ManifestText saved = manifest_;
        if (c.value.empty())
            manifest_[c.section].erase(c.key);
        else
            manifest_[c.section][c.key] = c.value;
        const RunResult r = build();
        manifest_ = saved;
        EXPECT_EQ(r.exitCode, 1);
        // Each message is a part of the one stderr line, and no demo.bin may exist afterwards.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(exists(dir_.sub("demo.bin")));
    }
    // Nothing half-made is left beside the output either.
    for (const std::string& name : listDir(dir_.path())) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

TEST_F(PackTool, BrokenTomlNamesItsLine) {
    writeFile(dir_.sub("broken.toml"), "[app\nname = \"x\"\n");
    const RunResult r = pack({"build", dir_.sub("broken.toml"), "-o", dir_.sub("demo.bin")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("broken.toml:1:"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir_.sub("demo.bin")));
}

// A file or folder that is not there is called so, whichever option names
// it, rather than taken for a file of the wrong kind.
TEST_F(PackTool, MissingFilesAreCalledMissing) {
    // Every case must print exactly "ravelkit-pack: " + message + "\n" on standard error. The
    // none/x.toml case names a file inside a missing folder.
    ASSERT_EQ(build().exitCode, 0);
    writeFile(dir_.sub("manifest.toml"), render(manifest_));
    const std::string none = dir_.sub("none");
    const std::vector<std::string> buildIt = {"build", dir_.sub("manifest.toml"), "-o", dir_.sub("new.bin")};
    const std::vector<std::string> publish = {"publish-runtime", dir_.sub("runtime"), "--name", "demojre",
                                              "--version", "5", "-o", dir_.sub("server")};
    const struct {
        std::vector<std::string> args;
        std::string message;  // the whole line after "ravelkit-pack: "
    } cases[] = {
        {{"build", none, "-o", dir_.sub("new.bin")}, none + " does not exist"},
        {{"build", dir_.sub("none/x.toml"), "-o", dir_.sub("new.bin")}, dir_.sub("none/x.toml") + " does not exist"},
        {{"build", dir_.sub("manifest.toml"), "-o", dir_.sub("new.bin"), "--launcher", none},
         "--launcher: " + none + " does not exist"},
        {{"build", dir_.sub("manifest.toml"), "-o", dir_.sub("new.bin"), "--lzma-tool", none},
         "--lzma-tool: " + none + " does not exist"},
        {{"inspect", none}, none + " does not exist"},
        {{"verify", none}, none + " does not exist"},
        {{"verify", dir_.sub("demo.bin"), "--key", none}, "--key: " + none + " does not exist"},
        {{"publish-runtime", none, "--name", "demojre", "--version", "5", "--key", dir_.sub("vendor.key"), "-o",
          dir_.sub("server")},
         "RUNTIME_DIR: " + none + " does not exist"},
        {{"publish-runtime", dir_.sub("runtime"), "--name", "demojre", "--version", "5", "--key", none, "-o",
          dir_.sub("server")},
         "--key: " + none + " does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = pack(c.args);
        EXPECT_EQ(r.exitCode, 1);
        // The whole of standard error is compared, so nothing may come before or after the one
        // line.
        EXPECT_EQ(r.err, "ravelkit-pack: " + c.message + "\n");
        EXPECT_FALSE(exists(dir_.sub("new.bin")));
        EXPECT_TRUE(namesContaining(dir_.path(), ".part").empty());
    }
    // No publish-runtime case may have written anything into server.
    EXPECT_TRUE(listDir(dir_.sub("server")).empty());
}

// keygen writes a private key file and its ".pub" beside it; each given
// where the other belongs is named for what it is.
TEST_F(PackTool, KeyFilesInTheWrongPlace) {
    // publish(key) makes a publish-runtime command that differs only in its --key value. Each case
    // must print exactly one stderr line and nothing on standard output.
    ASSERT_EQ(build().exitCode, 0);
    const std::string privateKey = dir_.sub("vendor.key"), publicKey = dir_.sub("vendor.key.pub"),
                      picture = dir_.sub("splash.png");
    const auto publish = [&](const std::string& key) {
        return std::vector<std::string>{"publish-runtime", dir_.sub("runtime"), "--name", "demojre", "--version",
                                        "5", "--key", key, "-o", dir_.sub("server")};
    };
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"verify", dir_.sub("demo.bin"), "--key", privateKey}, "--key: " + privateKey + " is a private key; give its .pub file"},
        {{"verify", dir_.sub("demo.bin"), "--key", picture},
         "--key: " + picture + " is not a public key file (the .pub file that ravelkit-pack keygen writes)"},
        {publish(publicKey), "--key: " + publicKey + " is a public key (.pub); give the private key file"},
        {publish(picture), "--key: " + picture + " is not a private key file (make one with ravelkit-pack keygen)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = pack(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "ravelkit-pack: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(listDir(dir_.sub("server")).empty());
    // Public key text with a line end, as keygen writes it, or without.
    writeFile(dir_.sub("bare.pub"), readFile(publicKey).substr(0, readFile(publicKey).find('\n')));
    for (const std::string& key : {publicKey, dir_.sub("bare.pub")}) {
        const RunResult r = pack({"verify", dir_.sub("demo.bin"), "--key", key});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
}

// Without a runtime of its own a package needs an update server to fetch
// one from, unless the vendor says that a system Java will do.
TEST_F(PackTool, APackageWithoutRuntimeNeedsAnUpdateUrl) {
    // Without runtime.version, folder and pack200 the package carries no runtime; runtime.name
    // stays. A missing or empty update URL fails unless --allow-no-runtime is passed. Here "D" and
    // an upper-case scheme build, whereas BadManifestsNameTheFieldAndLeaveNoFile expects "d" to be
    // refused when a runtime is present.
    for (const char* key : {"version", "folder", "pack200"}) manifest_["runtime"].erase(key);
    const struct {
        std::string updateUrl;  // "" removes the field
        bool allow;             // --allow-no-runtime
        bool builds;
    } cases[] = {
        {"", false, false},
        {"\"\"", false, false},
        {"", true, true},
        {"\"D\"", false, true},
        {"\"https://updates.example.com/demo/\"", false, true},
        {"\"HTTP://127.0.0.1:8799/\"", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.updateUrl + (c.allow ? " --allow-no-runtime" : ""));
        // manifest_ still holds the previous case's URL, so each case sets or erases it itself.
        if (c.updateUrl.empty())
            manifest_["install"].erase("update_url");
        else
            manifest_["install"]["update_url"] = c.updateUrl;
        writeFile(dir_.sub("manifest.toml"), render(manifest_));
        std::vector<std::string> args = {"build", dir_.sub("manifest.toml"), "-o", dir_.sub("demo.bin")};
        if (c.allow) args.push_back("--allow-no-runtime");
        const RunResult r = pack(args);
        EXPECT_EQ(r.exitCode, c.builds ? 0 : 1) << r.err;
        EXPECT_EQ(exists(dir_.sub("demo.bin")), c.builds);
        if (!c.builds) {
            EXPECT_EQ(r.err, "ravelkit-pack: " + dir_.sub("manifest.toml") +
                                 ": no runtime and no update URL: the package could only start where a suitable "
                                 "system Java is installed; add runtime.version with runtime.folder or "
                                 "install.update_url, or pass --allow-no-runtime\n");
        }
        // demo.bin is removed so the next case's exists check sees only its own build.
        fs::remove(dir_.sub("demo.bin"));
    }
}

// Usage errors exit 2: a missing or unknown command, or missing or clashing options. --version and
// the help texts exit 0. "*" skips the standard output check. An empty err always passes, since
// find("") returns 0.
TEST(PackToolUsage, ExitCodesAndMessages) {
    const std::string commands = "the commands are keygen, build, inspect, sign, verify, publish-runtime\n";
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err;  // part of standard error
        std::string out;  // all of standard output, when not "*"
    } cases[] = {
        {{}, 2, "A subcommand is required", ""},
        {{"buidl"}, 2, "ravelkit-pack: unknown command \"buidl\"; " + commands, ""},
        {{"buidl", "m.toml", "-o", "x"}, 2, "ravelkit-pack: unknown command \"buidl\"; " + commands, ""},
        {{"--help-all", "Build"}, 2, "ravelkit-pack: unknown command \"Build\"; " + commands, ""},
        {{"build", "m.toml"}, 2, "--output is required", ""},
        {{"build", "m.toml", "-o", "x", "--bogus"}, 2, "--bogus", ""},
        {{"publish-runtime", "dir", "--name", "n"}, 2, "is required", ""},
        {{"--version"}, 0, "", std::string("ravelkit-pack ") + RAVELKIT_VERSION + "\n"},
        {{"--help"}, 0, "", "*"},
        {{"keygen", "--help"}, 0, "", "*"},
        {{"build", "--help"}, 0, "", "*"},
        {{"inspect", "--help"}, 0, "", "*"},
        {{"verify", "--help"}, 0, "", "*"},
        {{"publish-runtime", "--help"}, 0, "", "*"},
        {{"sign", "p"}, 2, "--key is required", ""},
        {{"verify"}, 2, "give PACKAGE or --site FOLDER", ""},
        {{"verify", "--site", "s"}, 2, "give the key", ""},
        {{"verify", "p", "--site", "s", "--key", "k"}, 2, "excludes", ""},
        {{"verify", "--site", "s", "--sig", "x", "--key", "k"}, 2, "excludes", ""},
        {{"verify", "p", "--package", "q"}, 2, "requires", ""},
        {{"verify", "--site", "s", "--package", "q", "--key", "k"}, 2, "excludes", ""},
        {{"sign", "--help"}, 0, "", "*"},
    };
    for (const auto& c : cases) {
        // An empty argument list is traced as "(nothing)".
        SCOPED_TRACE(c.args.empty() ? std::string("(nothing)") : c.args[0]);
        std::vector<std::string> argv = {tool()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = runProgram(argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.out != "*") {
            EXPECT_EQ(r.out, c.out);
        }
    }
}

// Off a terminal every step is one plain line, and the last line adds up
// the package: the bytes it was made of (the launcher image, the files
// carried as they are, the archives before compression) and its own size.
TEST_F(PackTool, ProgressOffATerminalIsALineAStep) {
    // Off a terminal, each archive gives a "sealing" line, then a "compressing" line with its
    // uncompressed size, in package order. Standard error must be empty and no '\r' may appear.
    const RunResult r = build();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ravel::pack::PackageContents contents;
    std::string error;
    ASSERT_TRUE(ravel::pack::readPackageContents(dir_.sub("demo.bin"), contents, error)) << error;
    const std::vector<std::string> shown = {"Ravelkit-00000000001", "demojre-00000000017", "Demo-00000000002"};
    std::string expected;
    // The input total starts at the launcher image's size. Each archive then adds its decompressed
    // size and every other entry its stored length, the same sum the tool's summary line must
    // show.
    uint64_t input = static_cast<uint64_t>(contents.imageBytes);
    size_t archive = 0;
    for (const ravel::pack::TopEntry& e : contents.entries) {
        std::string p2;
        if (e.isArchive) {
            ASSERT_TRUE(ravel::pack::decompressEntry(contents, e, p2, error)) << error;
            ASSERT_LT(archive, shown.size());
            expected += "sealing " + shown[archive] + "\ncompressing " + shown[archive] + " (" +
                        ravel::pack::formatBytes(p2.size()) + ")\n";
            ++archive;
        }
        input += e.isArchive ? p2.size() : static_cast<uint64_t>(e.length);
    }
    // The elapsed time varies, so the text is compared only up to "in ", and then checked to end
    // in " s\n".
    expected += "built " + dir_.sub("demo.bin") + ": " + ravel::pack::formatBytes(input) + " of input, " +
                ravel::pack::formatBytes(contents.data.size()) + " package, in ";
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    EXPECT_TRUE(endsWith(r.out, " s\n")) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);

    // publish-runtime reports the same steps and a summary of the uncompressed size and the
    // archive file's size.
    const std::string server = dir_.sub("server");
    const RunResult published = pack({"publish-runtime", dir_.sub("runtime"), "--name", "demojre", "--version", "7",
                                      "--key", dir_.sub("vendor.key"), "-o", server});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    ravel::pack::PackageContents holder;
    holder.data = readFile(server + "/Ravelkit-demojre-7-archive.p2.l2");
    ravel::pack::TopEntry whole;
    // A holder whose only entry spans the whole file lets decompressEntry read a bare archive file
    // that has no package around it.
    whole.length = static_cast<long long>(holder.data.size());
    std::string p2;
    ASSERT_TRUE(ravel::pack::decompressEntry(holder, whole, p2, error)) << error;
    expected = "sealing demojre-7\ncompressing demojre-7 (" + ravel::pack::formatBytes(p2.size()) +
               ")\nwrote Ravelkit-demojre-7-archive.p2.l2 and Ravelkit-demojre-version.txt into " + server + ": " +
               ravel::pack::formatBytes(p2.size()) + " of input, " + ravel::pack::formatBytes(holder.data.size()) +
               " archive, in ";
    EXPECT_EQ(published.out.substr(0, expected.size()), expected);
    EXPECT_TRUE(endsWith(published.out, " s\n")) << published.out;
}

// On a terminal the progress is one line drawn again in place, never wider
// than the terminal, and taken away before the summary or a failure.
TEST_F(PackTool, ProgressOnATerminalRedrawsOneLine) {
    // 3 << 20 is 3,145,728 bytes, shown as "3.1 MB". It is large enough for several redraws while
    // Demo's archive compresses, and ASSERT_GT asks for more than three pieces.
    writeFile(dir_.sub("app/lib/big.bin"), randomBytes(3 << 20));
    writeFile(dir_.sub("manifest.toml"), render(manifest_));
    // The terminal is 72 columns wide. Every piece but the last must be at most 71 characters and
    // hold no '\n'; the last piece is the summary, which ends in the only line feed.
    const RunResult r = packOnTerminal({"build", dir_.sub("manifest.toml"), "-o", dir_.sub("demo.bin")}, 72);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> pieces = redraws(r.out);
    ASSERT_GT(pieces.size(), 3u) << r.out;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].size(), 71u) << pieces[i];
        EXPECT_EQ(pieces[i].find('\n'), std::string::npos) << pieces[i];
    }
    EXPECT_TRUE(inOrder(r.out, {"sealing Ravelkit-00000000001", "compressing demojre-00000000017", "100%",
                                "compressing Demo-00000000002  [", "of 3.1 MB"}))
        << r.out;
    // The bar is wiped (spaces over it) and the summary stands alone.
    EXPECT_EQ(pieces[pieces.size() - 2].find_first_not_of(' '), std::string::npos);
    // rfind with position 0 returns 0 only when the piece starts with the "built" text.
    EXPECT_EQ(pieces.back().rfind("built " + dir_.sub("demo.bin") + ": ", 0), 0u) << pieces.back();
    EXPECT_TRUE(endsWith(pieces.back(), " s\n")) << pieces.back();

    // A failure after the archives, on a narrow terminal: the step names
    // are cut to fit, the bar is wiped, the reason is the one line on
    // standard error.
    writeFile(dir_.sub("marked.png"), readFile(dir_.sub("splash.png")) + ravel::pack::paramsMarker());
    manifest_["splash"]["picture"] = "\"marked.png\"";
    writeFile(dir_.sub("manifest.toml"), render(manifest_));
    // On a 30-column terminal every piece must be at most 29 characters. The build fails after the
    // archives, as the marked picture is refused. The output ends with '\r' after the wipe, so the
    // last piece is empty and no '\n' appears at all.
    const RunResult failed = packOnTerminal({"build", dir_.sub("manifest.toml"), "-o", dir_.sub("other.bin")}, 30);
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
    EXPECT_TRUE(inOrder(failed.out, {"compressing Ravelkit...  100%", "compressing Demo-000...   ", "%"}))
        << failed.out;
    for (const std::string& piece : redraws(failed.out)) EXPECT_LE(piece.size(), 29u) << piece;
    EXPECT_EQ(redraws(failed.out).back(), "") << failed.out;
    EXPECT_EQ(failed.out.find('\n'), std::string::npos) << failed.out;
}

// Sizes use decimal units with one decimal place: 1000 bytes is "1.0 kB", and 1 byte takes the
// singular. 999950 would round to 1000.0 kB and is shown as "1.0 MB". Times under a minute show
// tenths: 59960 ms would round to 60.0 s and is shown as "1 min 00 s", and 185400 ms as "3 min 05
// s".
TEST(PackToolProgress, SizesAndTimesRead) {
    using namespace std::chrono_literals;
    const struct {
        uint64_t bytes;
        const char* shown;
    } sizes[] = {
        {0, "0 bytes"},         {1, "1 byte"},           {999, "999 bytes"},   {1000, "1.0 kB"},
        {72449, "72.4 kB"},     {999949, "999.9 kB"},    {999950, "1.0 MB"},   {21300000, "21.3 MB"},
        {1234567890, "1.2 GB"}, {5000000000000, "5.0 TB"},
    };
    for (const auto& c : sizes) EXPECT_EQ(ravel::pack::formatBytes(c.bytes), c.shown) << c.bytes;
    const struct {
        std::chrono::steady_clock::duration elapsed;
        const char* shown;
    } times[] = {
        {0ms, "0.0 s"}, {48240ms, "48.2 s"}, {59940ms, "59.9 s"}, {59960ms, "1 min 00 s"}, {185400ms, "3 min 05 s"},
    };
    for (const auto& c : times) EXPECT_EQ(ravel::pack::formatDuration(c.elapsed), c.shown) << c.shown;
}

// The server folder must hold exactly the archive and the version file. The version file is the
// version plus one '\n', the form verify --site requires.
TEST_F(PackTool, PublishRuntime) {
    const std::string out = dir_.sub("server");
    RunResult r = pack({"publish-runtime", dir_.sub("runtime"), "--name", "demojre", "--version", "00000000017",
                        "--key", dir_.sub("vendor.key"), "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(listDir(out), (std::vector<std::string>{"Ravelkit-demojre-00000000017-archive.p2.l2",
                                                       "Ravelkit-demojre-version.txt"}));
    EXPECT_EQ(readFile(out + "/Ravelkit-demojre-version.txt"), "00000000017\n");

    // The archive is signed with the packages' key.
    ravel::pack::PackageContents holder;
    holder.data = readFile(out + "/Ravelkit-demojre-00000000017-archive.p2.l2");
    ravel::pack::TopEntry whole;
    whole.length = static_cast<long long>(holder.data.size());
    std::string p2, error;
    ASSERT_TRUE(ravel::pack::decompressEntry(holder, whole, p2, error)) << error;
    RsaKeyPtr key(loadOrMakeTestKey());
    // The decompressed archive checks out against the test key, the one vendor.key holds, so
    // publish-runtime signed with the key given by --key.
    EXPECT_TRUE(ravel::pack::verifyP2Archive(p2, key.get(), error)) << error;

    const struct {
        std::string option, value, message;
    } bad[] = {
        {"--version", "17a", "--version: \"17a\" must be decimal digits only"},
        {"--version", "", "--version"},
        {"--name", "demo-jre", "--name: \"demo-jre\" must be a plain name"},
        {"--key", dir_.sub("splash.png"), "--key: "},
        {"RUNTIME_DIR", dir_.sub("jdk17"), "RUNTIME_DIR: " + dir_.sub("jdk17") + " has no bin/unpack200"},
        {"RUNTIME_DIR", dir_.sub("app"), "RUNTIME_DIR: " + dir_.sub("app") + " has no bin/java"},
    };
    // Each bad case starts from working options and the working runtime and replaces one of them;
    // the conditional picks which string is overwritten. The map passes options in name order:
    // --key, --name, --version. server2 must stay empty.
    for (const auto& c : bad) {
        std::map<std::string, std::string> options = {
            {"--name", "other"}, {"--version", "5"}, {"--key", dir_.sub("vendor.key")}};
        std::string runtime = dir_.sub("runtime");
        (c.option == "RUNTIME_DIR" ? runtime : options[c.option]) = c.value;
        std::vector<std::string> args = {"publish-runtime", runtime, "-o", dir_.sub("server2")};
        for (const auto& [option, value] : options) args.insert(args.end(), {option, value});
        r = pack(args);
        EXPECT_EQ(r.exitCode, 1) << c.option << " " << c.value;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(listDir(dir_.sub("server2")).empty());
    }
}

// keygen writes k with permission bits 0600 and k.pub with the public hex and a line feed. A
// second keygen on the same path must exit 1 and mention --force.
TEST(PackToolKeys, KeygenWritesAPrivateAndAPublicFile) {
    TempDir dir;
    const RunResult r = runProgram({tool(), "keygen", dir.sub("k")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(stat(dir.sub("k").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RsaKeyPtr key(loadPrivateKey(dir.sub("k").c_str()));
    ASSERT_TRUE(key);
    MallocPtr<char> hex(allocPublicKeyHex(key.get()));
    EXPECT_EQ(readFile(dir.sub("k.pub")), std::string(hex.get()) + "\n");
    // An existing key is never overwritten by accident.
    const RunResult again = runProgram({tool(), "keygen", dir.sub("k")});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("--force"), std::string::npos);
}

}  // namespace
