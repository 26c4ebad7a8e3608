// The launch file reader, the command line builder, and launches of the
// runtime compatibility test with the machine's real Java.
#include "java/launchfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/limits.h"
#include "java/launchcommand.h"
#include "format/streamutils.h"
#include "tests/java/javafixture.h"
#include "tests/support/testsupport.h"

using namespace ravel::test;

namespace {

using Args = std::vector<std::string>;

// A stream over bytes, closed when it goes away.
class MemoryStream {
public:
    // The stream reads straight from bytes_'s buffer, so it stays valid only while this object
    // lives. If fmemopen fails, stream_ stays null and the destructor skips fclose.
    explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {
        stream_ = fmemopen(bytes_.data(), bytes_.size(), "rb");
    }
    ~MemoryStream() {
        if (stream_ != nullptr) fclose(stream_);
    }
    // The object keeps ownership of the handle, so callers read from it but never fclose it.
    FILE* get() const { return stream_; }

private:
    std::string bytes_;
    FILE* stream_ = nullptr;
};

// Reads the one field that follows whatever the reader consumed. The text readString returns is
// copied and then released with free, so the caller gets a plain string with nothing left to free.
std::string nextField(FILE* stream) {
    char* text = readString(stream, "next");
    std::string out = text;
    free(text);
    return out;
}



}  // namespace

// One setup is encoded at each version and read back, and the fields that depend on the version
// are checked. Version 3 adds the compatibility class, 4 adds the post-install and pre-uninstall
// classes, 5 adds the app JVM options, and 6 and above set mustFork. A sentinel after the encoded
// bytes proves the reader stops at its own last field.
TEST(ReadLaunchFile, EachVersionReadsItsFieldsAndStops) {
    struct Case {
        long version;
        bool compat;
        bool postInstall;
        size_t jvmOptions;
        bool mustFork;
    };
    // Take the version 4 row {4, true, true, 0, false}. The compatibility and post-install classes
    // are read, but appJvmOptions stays empty even though setup supplies two, because options
    // start at version 5. Version 7 reads like 6.
    const std::vector<Case> cases = {
        {2, false, false, 0, false}, {3, true, false, 0, false}, {4, true, true, 0, false},
        {5, true, true, 2, false},   {6, true, true, 2, true},   {7, true, true, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        LaunchFileFields setup;
        setup.version = c.version;
        setup.jvmMem = 256;
        setup.jvmStack = 8;
        setup.urlRequired = "1";
        setup.classPath = {"a.jar", "lib/b.jar"};
        // The empty second entry checks that empty texts survive the round trip as entries rather
        // than being dropped.
        setup.extraArgs = {"-fast", ""};
        setup.appJvmOptions = {"-Da", "-Db"};
        // Field 14 is the last one read, whatever the version says.
        MemoryStream in(encodeLaunchFile(setup) + std::string("NEXT") + '\0');
        LaunchFile f;
        std::string error;
        ASSERT_TRUE(readLaunchFile(in.get(), f, error)) << error;
        EXPECT_EQ(f.version, c.version);
        // mainClass, classOnUpdate, appName and osIcns are never set in setup, so these values
        // come from encodeLaunchFile's own defaults.
        EXPECT_EQ(f.mainClass, "LaunchProbe");
        EXPECT_EQ(f.classOnUpdate, "x.OnUpdate");
        EXPECT_EQ(f.appName, "Foo");
        EXPECT_EQ(f.osIcns, "foo.icns");
        // The text "1" written for urlRequired reads back as true.
        EXPECT_TRUE(f.urlRequired);
        EXPECT_EQ(f.jvmMem, 256);
        EXPECT_EQ(f.jvmStack, 8);
        EXPECT_EQ(f.classPath, (Args{"a.jar", "lib/b.jar"}));
        EXPECT_EQ(f.extraArgs, (Args{"-fast", ""}));
        EXPECT_EQ(f.hasCompatibilityClass, c.compat);
        EXPECT_EQ(f.compatibilityClass, c.compat ? "CompatProbe" : "");
        EXPECT_EQ(f.postInstallClass, c.postInstall ? "x.PostInstall" : "");
        EXPECT_EQ(f.preUninstallClass, c.postInstall ? "x.PreUninstall" : "");
        EXPECT_EQ(f.appJvmOptions.size(), c.jvmOptions);
        EXPECT_EQ(f.mustFork, c.mustFork);
        EXPECT_EQ(nextField(in.get()), "NEXT") << "read past its own fields";
    }
}

TEST(ReadLaunchFile, ShortenedFileReadsAsEmptyTextsAndZeros) {
    // The length of 9 is given because the literal holds NULs: "6", NUL, "x.Main", NUL is 1 + 1 +
    // 6 + 1 bytes. Without the length, construction would stop at the first NUL.
    MemoryStream in(std::string("6\0x.Main\0", 9));
    LaunchFile f;
    std::string error;
    ASSERT_TRUE(readLaunchFile(in.get(), f, error));
    EXPECT_EQ(f.version, 6);
    EXPECT_EQ(f.mainClass, "x.Main");
    EXPECT_EQ(f.appName, "");
    EXPECT_EQ(f.jvmMem, 0);
    EXPECT_TRUE(f.classPath.empty());
    // The version alone decides hasCompatibilityClass, so version 6 reports one even though the
    // file ended before its name.
    EXPECT_TRUE(f.hasCompatibilityClass);
    EXPECT_EQ(f.compatibilityClass, "");
}

// The limits are 499 extra args, 25,000 class path entries and 499 LSO entries, and one past each
// limit is refused. A count of two billion is refused from the count alone, without trying to read
// that many entries.
TEST(ReadLaunchFile, CountsThatCanNeverFitAreRefusedBeforeReadingEntries) {
    struct Case {
        std::string name;
        std::vector<std::string> classPath;
        std::vector<std::string> extraArgs;
        std::string lsoCount;  // empty: not an LSO case
        bool ok;
    };
    const std::vector<Case> cases = {
        {"extra args 499", {}, Args(499, "x"), "", true},
        {"extra args 500", {}, Args(500, "x"), "", false},
        {"class path 25,000", Args(25000, ""), {}, "", true},
        {"class path 25,001", Args(25001, ""), {}, "", false},
        {"LSO 499", {}, {}, "499", true},
        {"LSO 500", {}, {}, "500", false},
        {"LSO 2000000000", {}, {}, "2000000000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // An empty lsoCount selects a launch file case. The other cases feed an LSO file that
        // holds only its count and no entries.
        if (c.lsoCount.empty()) {
            LaunchFileFields setup;
            setup.classPath = c.classPath;
            setup.extraArgs = c.extraArgs;
            MemoryStream in(encodeLaunchFile(setup));
            LaunchFile f;
            EXPECT_EQ(readLaunchFile(in.get(), f, error), c.ok);
        } else {
            MemoryStream in(c.lsoCount + '\0');
            long count = 0;
            std::vector<std::string> entries;
            EXPECT_EQ(readLsoFile(in.get(), count, entries, error), c.ok);
            if (c.ok) {
                EXPECT_EQ(entries.size(), 499u) << "missing entries read as empty texts";
            }
        }
        // The error text is filled exactly when the read fails, and it is left empty on success.
        EXPECT_EQ(error.empty(), c.ok) << error;
    }
}

TEST(ReadLsoFile, EntriesInFileOrderAndTheCountAsRead) {
    const std::string longEntry = "-Dlong=" + std::string(143, 'v');
    // longEntry is 7 + 143 = 150 bytes and must come back whole, in the same order as written.
    MemoryStream in(encodeLsoFile({"-Xss2m", longEntry}));
    long count = 0;
    std::vector<std::string> entries;
    std::string error;
    ASSERT_TRUE(readLsoFile(in.get(), count, entries, error));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(entries, (Args{"-Xss2m", longEntry}));

    // A negative count is accepted and returned as read, and no entries are read. The two entries
    // from the first read are gone, so the reader replaces the vector's contents rather than
    // appending.
    MemoryStream negative(std::string("-3\0", 3));
    ASSERT_TRUE(readLsoFile(negative.get(), count, entries, error));
    EXPECT_EQ(count, -3);
    EXPECT_TRUE(entries.empty());
}

// Each entry becomes folder + "/" + entry, and entries are joined with ':'. A trailing slash on
// the folder is not doubled, and an empty entry still yields folder + "/". On failure out is
// emptied, so the stale text never survives either way.
TEST(BuildClassPath, JoinsEntriesUnderTheAppFolderWithinItsBuffer) {
    struct Case {
        std::string name;
        std::string folder;
        std::vector<std::string> entries;
        bool ok;
        std::string expected;
    };
    const std::string F = "/m/F";
    // 49,999 bytes is the longest class path the 50,000-byte buffer holds.
    const std::string fits(49999 - F.size() - 1, 'j');
    // fits is 49,999 − 4 − 1 = 49,994 bytes, so "/m/F/" plus fits is exactly 49,999 bytes, and one
    // more 'j' is refused. The 5,000 entries give 5,000 × 17 bytes plus 4,999 separators, which is
    // 89,999 bytes.
    const std::vector<Case> cases = {
        {"two entries", F, {"lib/a.jar", "b.jar"}, true, "/m/F/lib/a.jar:/m/F/b.jar"},
        {"folder ends in slash", "/m/F/", {"a.jar"}, true, "/m/F/a.jar"},
        {"no entries", F, {}, true, ""},
        {"empty entry", F, {""}, true, "/m/F/"},
        {"exactly fills the buffer", F, {fits}, true, F + "/" + fits},
        {"one byte too long", F, {fits + "j"}, false, ""},
        {"many entries too long", F, Args(5000, "abcdefgh.jar"), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "stale";
        std::string error;
        EXPECT_EQ(buildClassPath(c.folder, c.entries, out, error), c.ok);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(error.empty(), c.ok);
    }
}

// The expected order is executable, then -Xmx<jvmMem>m when jvmMem > 0, then -Xms<jvmStack>m when
// jvmStack > 0, then -cp and the class path. LSO entries follow, for launch class 0 only, and then
// the main or compatibility class, the properties slot, the extra args and the user args. With
// launch class 1 and no compatibility class, the command ends after the class path.
TEST(BuildLaunchCommand, ArgumentsInTheirExactOrder) {
    struct Case {
        std::string name;
        long version;
        long mem;
        long stack;
        int launchClass;
        Args lso;
        Args expected;  // "<props>" marks the properties slot
    };
    const Args lso = {"-Xss2m", "-Dz=1"};
    const std::vector<Case> cases = {
        {"worked example", 6, 256, 0, 0, {"-Xss2m"},
         {"E", "-Xmx256m", "-cp", "CP", "-Xss2m", "x.Main", "<props>", "-fast", "file1"}},
        {"both heap options", 6, 512, 64, 0, {}, {"E", "-Xmx512m", "-Xms64m", "-cp", "CP", "x.Main", "<props>", "-fast", "file1"}},
        {"only stack", 6, 0, 64, 0, {}, {"E", "-Xms64m", "-cp", "CP", "x.Main", "<props>", "-fast", "file1"}},
        {"neither, negative ignored", 6, -5, 0, 0, {}, {"E", "-cp", "CP", "x.Main", "<props>", "-fast", "file1"}},
        {"two LSO entries", 2, 0, 0, 0, lso, {"E", "-cp", "CP", "-Xss2m", "-Dz=1", "x.Main", "<props>", "-fast", "file1"}},
        {"compatibility test ignores LSO", 3, 0, 0, 1, lso, {"E", "-cp", "CP", "x.Compat", "<props>", "-fast", "file1"}},
        {"compatibility test without a class", 2, 128, 0, 1, lso, {"E", "-Xmx128m", "-cp", "CP"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchFile f;
        f.version = c.version;
        f.mainClass = "x.Main";
        // This mirrors the reader, where only version 3 and above carry a compatibility class, so
        // the version 2 cases have none.
        f.hasCompatibilityClass = c.version >= 3;
        f.compatibilityClass = c.version >= 3 ? "x.Compat" : "";
        f.jvmMem = c.mem;
        f.jvmStack = c.stack;
        f.extraArgs = {"-fast"};
        // The fields are executable "E", class path "CP", the launch class, the LSO entries and
        // the user arguments, in that order.
        LaunchInputs in{"E", "CP", c.launchClass, c.lso, {"file1"}};
        LaunchCommand cmd;
        std::string error;
        ASSERT_TRUE(buildLaunchCommand(f, in, cmd, error)) << error;
        Args got = cmd.args;
        // The slot holds an empty placeholder for the properties file path. It is swapped for
        // "<props>" so one expected list can compare it. A negative slot means the command has no
        // properties argument.
        if (cmd.propertiesSlot >= 0) {
            ASSERT_LT(static_cast<size_t>(cmd.propertiesSlot), got.size());
            EXPECT_EQ(got[cmd.propertiesSlot], "");
            got[cmd.propertiesSlot] = "<props>";
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(BuildLaunchCommand, AtMost499Arguments) {
    LaunchFile f;
    f.version = 6;
    f.mainClass = "x.Main";
    // Executable, -cp, class path, main class, properties: 5 fixed entries.
    for (size_t users : {494u, 495u}) {
        SCOPED_TRACE(users);
        LaunchInputs in{"E", "CP", 0, {}, Args(users, "u")};
        LaunchCommand cmd;
        std::string error;
        const bool fits = users == 494;
        EXPECT_EQ(buildLaunchCommand(f, in, cmd, error), fits);
        EXPECT_EQ(cmd.args.size(), fits ? 499u : 0u);
        EXPECT_EQ(error.empty(), fits);
    }
}

// The name is folder + "/QVLaunchProperties-" + digits + "-" + the number of folder entries. One
// file "a" gives 3 because '.' and '..' are counted too. A folder that cannot be opened still
// yields a name, ending in "-0".
TEST(MakeLaunchPropertiesFile, NamesTheFileByClockAndFolderEntries) {
    TempDir dir;
    writeFile(dir.sub("a"), "");
    char out[kPathMax];
    // On success the function returns the out buffer it filled.
    ASSERT_EQ(makeLaunchPropertiesFile(out, dir.path().c_str()), out);
    const std::string prefix = dir.path() + "/QVLaunchProperties-";
    const std::string path = out;
    ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
    const std::string rest = path.substr(prefix.size());
    const size_t dash = rest.find('-');
    ASSERT_NE(dash, std::string::npos);
    // Everything between the prefix and the first dash is digits.
    EXPECT_EQ(rest.find_first_not_of("0123456789"), dash) << rest;
    EXPECT_EQ(rest.substr(dash + 1), "3") << "'.', '..' and a";

    ASSERT_NE(makeLaunchPropertiesFile(out, dir.sub("missing").c_str()), nullptr);
    EXPECT_EQ(std::string(out).substr(std::string(out).rfind('-')), "-0");
}

// ---------------------------------------------------------------------------
// Launches with the real Java runtime.

namespace {

// A master folder holding one updater version folder G whose launch file
// names the probe classes.
class LaunchTest : public ::testing::Test {
protected:
    // app_ is the updater folder inside the master folder. props_ is zeroed to its full capacity
    // before one dynamic and one static property are added. Those two then lead the properties
    // that the probe receives.
    void SetUp() override {
        app_ = master_.sub(folder_);
        props_.assign(kPropsCapacity, '\0');
        addDynamicProperty(props_.data(), "a", "b");
        addStaticProperty(props_.data(), "app_name", "Foo");
    }

    void install(const LaunchFileFields& setup) { installUpdater(app_, setup); }
    // The java binary comes from the shared fixture's runtime, so every launch here uses the
    // machine's real Java.
    std::string java() const { return javaFixture().jre + "/bin/java"; }

    // The context of a launch from this master folder; valid while argv and
    // url live.
    LaunchContext context(const std::vector<const char*>& argv, const UpdateUrl& url) const {
        // "/x/launcher" is the value that appears as launched_from_dynprops in every expected
        // properties file.
        return {master_.path().c_str(), props_.data(), static_cast<int>(argv.size()), argv.data(), &url,
                "/x/launcher"};
    }

    // A failed Result fails the test and also counts as incompatible. Only an ok result carrying
    // true returns true.
    bool check(const UpdateUrl& url, const std::string& javaPath, const Args& userArgs = {}) {
        std::vector<const char*> argv;
        for (const auto& a : userArgs) argv.push_back(a.c_str());
        const Result<bool> compatible = checkAppJreCompatibility(context(argv, url), folder_.c_str(), javaPath.c_str());
        EXPECT_TRUE(compatible.ok()) << "the launch failed with exit code " << compatible.failure().exitCode;
        return compatible.ok() && compatible.value();
    }

    // A Tail update URL, normalised.
    static UpdateUrl tailUrl(const std::string& text) { return {false, true, text}; }

    TempDir master_;
    // folder_ is the updater version folder's name under the master folder, and app_ is its full
    // path.
    const std::string folder_ = "Ravelkit-Ravelkit-00000000007-complete";
    std::string app_;
    std::vector<char> props_;
};

}  // namespace

// The probe records its command line and the properties it received, and the test compares both.
// The command line is java, -Xmx64m, the class path app_/classes, CompatProbe, the properties
// file, the extra arg, and then the user arg kept as one argument despite its space.
TEST_F(LaunchTest, CompatibilityClassExiting72IsCompatible) {
    LaunchFileFields setup;
    setup.jvmMem = 64;
    setup.extraArgs = {"-extra"};
    install(setup);
    CaptureStdout out;
    const bool compatible = check(tailUrl("http://s/"), java(), {"user 1"});
    const std::string log = out.take();
    EXPECT_TRUE(compatible) << log;

    const ProbeReport r = waitForProbe(app_);
    ASSERT_TRUE(r.done);
    const auto files = propertiesFiles(app_);
    // Exactly one properties file is left in the app folder, and its path is the argument that
    // follows the class.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(r.cmdline, (Args{java(), "-Xmx64m", "-cp", app_ + "/classes", "CompatProbe", app_ + "/" + files[0],
                               "-extra", "user 1"}));
    // Launch class 1 reads no LSO file: no stored options, and jre_name is
    // the tested java.
    EXPECT_EQ(r.properties, ExpectedProps()
                                .dyn("a", "b")
                                .stat("app_name", "Foo")
                                .stat("update_url", "http://s/")
                                .stat("app_dir", app_)
                                .stat("jre_name", java())
                                .stat("launched_from_dynprops", "/x/launcher")
                                .bytes());
    EXPECT_TRUE(contains(log, "[Extractor] Checking for existing system JRE " + java() + "\n"));
    EXPECT_TRUE(contains(log, "Not a private JRE (no need to check for LSO file)\n"));
    EXPECT_TRUE(contains(log, "[Extractor] Read JRE compatibility class CompatProbe\n"));
    // As before a launch, the log file is closed before the test starts.
    EXPECT_TRUE(ravel::test::inOrder(log, {"[Extractor] This is a newer extractor... launchclass is 1\n",
                                  "[Utils] Closing logging file.\n"}));
}

// Every case must produce an ok result carrying false, because check fails the test otherwise. So
// an exit status of 3, a missing class, a version 2 launch file and a java that cannot start all
// count as incompatible rather than as failures.
TEST_F(LaunchTest, AnythingButExit72IsIncompatible) {
    struct Case {
        std::string name;
        long version;
        std::string compatClass;
        bool realJava;
    };
    const std::vector<Case> cases = {
        {"exit status 3", 6, "IncompatProbe", true},
        {"class not found", 6, "NoSuchClass", true},
        {"launch file without a compatibility class", 2, "", true},
        {"java cannot be started", 6, "CompatProbe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchFileFields setup;
        setup.version = c.version;
        setup.compatibilityClass = c.compatClass;
        // The app folder is removed before each install so that no file from the previous case
        // carries over.
        std::filesystem::remove_all(app_);
        install(setup);
        CaptureStdout out;
        EXPECT_FALSE(check(tailUrl("http://s/"), c.realJava ? java() : master_.sub("no-java")));
        const std::string log = out.take();
        if (!c.realJava) {
            EXPECT_TRUE(contains(log, "Launch Error 2.\n")) << log;
        }
    }
}

TEST_F(LaunchTest, UpdateUrlProperties) {
    struct Case {
        std::string name;
        UpdateUrl url;
        std::string expected;
    };
    // With the first flag true, the static update_url is "D". The second flag decides whether a
    // dynamic update_url is also written, even when it is empty.
    const std::vector<Case> cases = {
        {"D with a dynamic URL", {true, true, "http://d/"},
         ExpectedProps().stat("update_url", "D").dyn("update_url", "http://d/").bytes()},
        {"D with an empty dynamic URL", {true, true, ""},
         ExpectedProps().stat("update_url", "D").dyn("update_url", "").bytes()},
        {"D without one", {true, false, ""}, ExpectedProps().stat("update_url", "D").bytes()},
        {"static URL", tailUrl("http://s/"), ExpectedProps().stat("update_url", "http://s/").bytes()},
        {"empty static URL", tailUrl(""), ExpectedProps().stat("update_url", "").bytes()},
    };
    install(LaunchFileFields{});
    // Clearing props_ drops the "a" and "app_name" entries from SetUp, so only the URL properties
    // and the common tail are expected.
    props_.assign(kPropsCapacity, '\0');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old report is removed so that waitForProbe sees this case's launch, not the previous
        // one.
        std::filesystem::remove_all(app_ + "/probe-report");
        CaptureStdout out;
        EXPECT_TRUE(check(c.url, java()));
        out.take();
        const ProbeReport r = waitForProbe(app_);
        ASSERT_TRUE(r.done);
        const std::string tail = ExpectedProps()
                                     .stat("app_dir", app_)
                                     .stat("jre_name", java())
                                     .stat("launched_from_dynprops", "/x/launcher")
                                     .bytes();
        EXPECT_EQ(r.properties, c.expected + '\0' + tail);
    }
}

TEST_F(LaunchTest, PropertiesBeyondTheirRoomAreRefusedAndTheRestKept) {
    install(LaunchFileFields{});
    // A URL of kLaunchPropsExtra bytes cannot fit. It is logged and skipped, the properties after
    // it are still added, and the launch still succeeds.
    const std::string hugeUrl(kLaunchPropsExtra, 'u');
    CaptureStdout out;
    EXPECT_TRUE(check(tailUrl(hugeUrl), java()));
    const std::string log = out.take();
    EXPECT_TRUE(contains(log, "[Extractor] Launch properties are full: update_url not added\n"));
    const ProbeReport r = waitForProbe(app_);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.properties, ExpectedProps()
                                .dyn("a", "b")
                                .stat("app_name", "Foo")
                                .stat("app_dir", app_)
                                .stat("jre_name", java())
                                .stat("launched_from_dynprops", "/x/launcher")
                                .bytes());
}

TEST_F(LaunchTest, OtherLaunchClassesStartNothing) {
    install(LaunchFileFields{});
    CaptureStdout out;
    // Launch class 2 is neither the app nor the compatibility test. It succeeds with -1 and writes
    // no properties file.
    const Result<int> launched = launchFromLaunchFile(context({}, tailUrl("")), folder_.c_str(), java().c_str(), 2);
    out.take();
    ASSERT_TRUE(launched.ok());
    EXPECT_EQ(launched.value(), -1);
    EXPECT_TRUE(propertiesFiles(app_).empty());
}

// Failures that end the run: the exit code, the logged reason, and no
// launch properties file left behind.
TEST_F(LaunchTest, RefusalsFailWithExitCode1) {
    // Each case rebuilds the master folder from nothing, then installs only what the case asks
    // for: the launch file, the private runtime, or both.
    struct Case {
        std::string name;
        LaunchFileFields setup;
        bool installLaunchFile;
        bool installRuntime;
        int userArgs;
        std::string logged;
    };
    LaunchFileFields longClassPath;
    // 20,000 entries of at least 10 bytes each are 200,000 bytes before the folder prefix is
    // added, far past the class path buffer.
    longClassPath.classPath = Args(20000, "lib/x.jar");
    LaunchFileFields badName;
    badName.appName = "../../escape";
    const std::vector<Case> cases = {
        {"launch file missing", {}, false, true, 0, "Unable to open launch file " + app_ + "/RavelkitLaunch"},
        {"no private runtime", {}, true, false, 0, "No private JRE available!"},
        {"class path too long", longClassPath, true, true, 0, "Refusing to launch: class path"},
        {"too many arguments", {}, true, true, 495, "Refusing to launch: command line"},
        {"App Name leads out of bin", badName, true, true, 0, "is not a file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(master_.path());
        std::filesystem::create_directories(master_.path());
        if (c.installLaunchFile) install(c.setup);
        if (c.installRuntime) installRuntime(master_.sub("Ravelkit-jre-1-complete"));
        const Args users(c.userArgs, "u");
        std::vector<const char*> argv;
        for (const auto& a : users) argv.push_back(a.c_str());
        CaptureStdout out;
        const Result<int> launched = launchApp(context(argv, tailUrl("")), folder_.c_str(), "jre");
        const std::string log = out.take();
        ASSERT_FALSE(launched.ok()) << log;
        EXPECT_EQ(launched.failure().exitCode, 1);
        EXPECT_TRUE(contains(log, c.logged)) << log;
        // Nothing may be spawned, and no properties file may remain after a refusal.
        EXPECT_FALSE(contains(log, "Spawn launch")) << log;
        EXPECT_TRUE(propertiesFiles(app_).empty());
    }
}
