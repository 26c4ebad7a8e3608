// The launcher run up to the point where it knows its installation: both
// blocks read, flags decided, install location found, log file open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/crypt.h"
#include "common/handles.h"
#include "packaging/signing.h"
#include "tests/e2e/sandbox.h"
#include "tests/support/testkey.h"


using namespace std::string_literals;

using namespace ravel::test;
using ravel::pack::Package;
using ravel::pack::Param;

namespace {

// Pairs one launcher run's raw result with its log text, so a test can check the exit code and raw
// output while matching log lines that carry no timing prefixes.
struct LauncherRun {
    RunResult result;
    std::string log;  // standard output without the time prefixes
};

// Writes the package into the sandbox, runs the written file with the given arguments, and fills
// log from standard output only, so text on standard error never reaches log.
LauncherRun runPackage(const Sandbox& box, const Package& package, const std::vector<std::string>& args = {}) {
    const std::string path = writePackage(box, package);
    // log starts empty because stripPrefixes needs the output that box.run has to produce first.
    LauncherRun r{box.run(path, args), ""};
    r.log = stripPrefixes(r.result.out);
    return r;
}


}  // namespace

// Neither marker may occur in the bare image. The packaging test further down refuses images that
// hold one, so a marker found in a package can only come from the appended blocks.
TEST(LauncherImage, HoldsNeitherMarker) {
    const std::string image = readFile(launcherImage());
    // The size floor rejects an empty or truncated image file, in which a missing marker would
    // prove nothing.
    ASSERT_GT(image.size(), 10000u);
    EXPECT_EQ(image.find(ravel::pack::tailMarker()), std::string::npos);
    EXPECT_EQ(image.find(ravel::pack::paramsMarker()), std::string::npos);
}

TEST(WrapperTail, BasicRunLogsEveryStepAndSetsUpTheMasterFolder) {
    Sandbox box;
    Package p = basicPackage();
    p.params = {{"a", "b"}, {"empty", ""}};
    const LauncherRun r = runPackage(box, p);
    const std::string pkg = box.sub("package.bin");
    const std::string master = box.userMaster("Foo");

    // Every run in this file is expected to exit with 1, whether it stops early or goes past the
    // lines being checked; the tests judge a run by its log, not by a zero exit.
    EXPECT_EQ(r.result.exitCode, 1);
    // The splash connects only once a window is configured, which this run
    // never reaches.
    EXPECT_EQ(r.result.out.rfind("Extracting wrapper tail...\n[Splash] init()\n"
                                 "+0        [Extractor] The absolute wrapper path is ",
                                 0),
              0u)
        << r.result.out.substr(0, 200);
    // inOrder requires each line to appear after the one before it, with other lines allowed in
    // between. "Processing 2" matches the two pairs set above, the empty value logs as "[]", and
    // the update URL gains its trailing slash between "currently" and "now". The "Logging to"
    // entry is only a prefix because the file name after "Wrapper-" varies.
    EXPECT_TRUE(inOrder(r.log, {
        "[Extractor] The absolute wrapper path is " + pkg + "\n",
        "[Extractor] The executable name is " + pkg + "\n",
        "[Extractor] Found Params marker. Extracting now...\n",
        "\n++++++++++++++++++++++++++++++++++++++++++++++++\n+++ Processing 2 dynamic properties\n"
        "++++++++++++++++++++++++++++++++++++++++++++++++\n",
        "[DynProps] Dynamic Param 0: a=[b]\n",
        "[DynProps] Dynamic Param 1: empty=[]\n",
        "------------------------------------------------\n--- End: Processing dynamic properties\n\n"
        "------------------------------------------------\n",
        "+++ Start: Extracting wrapper tail\n",
        "[Extractor] Found tail marker\n",
        "[Extractor] Will use Static Update URL: http://127.0.0.1:9/updates\n",
        "[Extractor] Is silent install is 0\n",
        "--- End: Extracting tail\n",
        "[Extractor] Setting up static properties\n",
        "Permanent install for current user\n",
        "HomeDir is " + box.home() + "\n",
        "[Extractor] Shared dir is " + box.home() + "/.Ravelkit\n",
        "[Extractor] Update URL is currently 'http://127.0.0.1:9/updates'\n",
        "[Extractor] Update URL is now 'http://127.0.0.1:9/updates/'\n",
        "[Extractor] Master folder is " + master + "\n",
        "[Extractor] Logging to " + master + "/logs/Wrapper-",
        "[JREOverride] No JRE name override, will continue to use \n",
        "[Extractor] GenericUpdater version is 00032144438\n",
        "[Extractor] ONLINE wrapper: No App embedded, GU will download and run\n",
        "[Extractor] Checking for a latest valid GU\n",
    })) << r.log;
    // This run must not log any Java version check.
    EXPECT_FALSE(contains(r.log, "Required Java version"));

    // Setting up the master folder also creates QVAppsSharedConfig inside it.
    EXPECT_TRUE(exists(master + "/QVAppsSharedConfig"));
    // Exactly one log file must exist. Its name must start with "Wrapper-" and end with ".log".
    const auto logs = listDir(master + "/logs");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind("Wrapper-", 0), 0u);
    EXPECT_EQ(logs[0].substr(logs[0].size() - 4), ".log");
    // The file holds what standard output showed from its opening on.
    const std::string fileLog = readFile(master + "/logs/" + logs[0]);
    // The search starts at the "Logging to" text, which is already past that line's own "+"
    // prefix. The next "+" is therefore the timing prefix of the first line written after the file
    // opened, and the output from there on is what the file must hold.
    const size_t from = r.result.out.find("+", r.result.out.find("[Extractor] Logging to"));
    EXPECT_EQ(fileLog, r.result.out.substr(from));
    // The line that names the file goes only to standard output, before the file takes over.
    EXPECT_FALSE(contains(fileLog, "Logging to"));
}

// Each install type chooses where the master folder lives: "perm_all" puts it under the all-users
// location, while the other types, and an empty type that logs as temporary, put it under the
// user's home.
TEST(WrapperTail, InstallTypeChoosesTheSharedDirectory) {
    struct Case {
        std::string installType;
        bool allUsers;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"perm_all", true, "Permanent install for all users\n"},
        {"perm_user", false, "Permanent install for current user\n"},
        {"temporary", false, "Temporary install\n"},
        {"", false, "Temporary install\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installType);
        Sandbox box;
        Package p = basicPackage();
        p.tail.installType = c.installType;
        const LauncherRun r = runPackage(box, p);
        EXPECT_EQ(r.result.exitCode, 1);
        EXPECT_TRUE(contains(r.log, c.logged)) << r.log;
        // The launcher logs the fixed /opt path for all-users installs, but the test checks the
        // folder's files under box.opt().
        const std::string master = c.allUsers ? box.opt() + "/Ravelkit-Foo" : box.userMaster("Foo");
        const std::string shown = c.allUsers ? "/opt/Ravelkit-Foo" : master;
        EXPECT_TRUE(contains(r.log, "[Extractor] Master folder is " + shown + "\n")) << r.log;
        EXPECT_TRUE(exists(master + "/QVAppsSharedConfig"));
        // The shared directory in home is created for every type except the all-users one.
        EXPECT_EQ(exists(box.home() + "/.Ravelkit"), !c.allUsers);
    }
}

// Silent mode comes from an exact, case-sensitive match of an argument against the tail's silent
// parameter, or from show_no_ui being exactly "true". An empty parameter never matches, not even
// an empty argument. A later show_no_ui of "false" does not undo an earlier "true".
TEST(WrapperTail, SilentDecision) {
    struct Case {
        std::string name;
        std::string silentParameter;
        std::vector<std::string> args;
        std::vector<Param> params;
        bool silent;
    };
    const std::vector<Case> cases = {
        {"argument matches", "/S", {"x", "/S"}, {}, true},
        {"case differs", "/S", {"/s"}, {}, false},
        {"no argument", "/S", {}, {}, false},
        {"empty parameter", "", {""}, {}, false},
        {"show_no_ui true", "/S", {}, {{"show_no_ui", "true"}}, true},
        {"show_no_ui other", "/S", {}, {{"show_no_ui", "yes"}}, false},
        {"show_no_ui true then false", "/S", {}, {{"show_no_ui", "true"}, {"show_no_ui", "false"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        Package p = basicPackage();
        p.tail.silentParameter = c.silentParameter;
        p.params = c.params;
        // The case's arguments are passed to the launcher after the package path.
        const LauncherRun r = runPackage(box, p, c.args);
        EXPECT_TRUE(contains(r.log, std::string("[Extractor] Is silent install is ") + (c.silent ? "1" : "0")))
            << r.log;
    }
}

// A tail URL of "D" means the update_url param is used, and it is empty when that param is
// missing. Any other tail value is used as given and the param is ignored. Afterwards a '/' is
// appended unless the URL is empty, already ends in '/', or has no room left.
TEST(WrapperTail, UpdateUrlChoiceAndSlash) {
    const std::string longUrl = "http://h/" + std::string(4990, 'u');  // 4999 characters: no room
    struct Case {
        std::string name;
        std::string tailUrl;
        std::vector<Param> params;
        std::string chosenLine;
        std::string now;
    };
    const std::vector<Case> cases = {
        {"dynamic", "D", {{"update_url", "http://h/a"}},
         "[Extractor] Will use Dynamic Update URL: http://h/a\n", "http://h/a/"},
        {"dynamic missing", "D", {}, "[Extractor] Will use Dynamic Update URL: \n", ""},
        {"static with slash", "http://h/b/", {{"update_url", "http://ignored"}},
         "[Extractor] Will use Static Update URL: http://h/b/\n", "http://h/b/"},
        {"static empty", "", {}, "[Extractor] Will use Static Update URL: \n", ""},
        {"static fills its field", longUrl, {}, "[Extractor] Will use Static Update URL: " + longUrl + "\n",
         longUrl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        Package p = basicPackage();
        p.tail.updateUrl = c.tailUrl;
        p.params = c.params;
        const LauncherRun r = runPackage(box, p);
        EXPECT_EQ(r.result.exitCode, 1);
        // Only the first 3000 characters are shown on failure, because the long-URL case makes the
        // log very large.
        EXPECT_TRUE(contains(r.log, c.chosenLine)) << r.log.substr(0, 3000);
        EXPECT_TRUE(contains(r.log, "[Extractor] Update URL is now '" + c.now + "'\n"));
        // Only the longest URL logs that the slash could not be added, and its "now" value stays
        // unchanged.
        if (c.tailUrl == longUrl) {
            EXPECT_TRUE(contains(r.log, "no room to append '/'"));
        }
    }
}

// The launcher reopens its own file through argv[0]. Absolute and relative paths both work, but a
// bare name that was found through PATH cannot be opened from a different working directory.
TEST(WrapperTail, FindsItsOwnFileByRelativeAndAbsolutePathOnly) {
    Sandbox box;
    const std::string path = writePackage(box, basicPackage(), "pkg");
    const RunResult absolute = box.run(path);
    EXPECT_TRUE(contains(absolute.out, "Found tail marker"));

    // The arguments after the path are the launcher's arguments, extra environment entries, and
    // the working directory.
    const RunResult relative = box.run("./pkg", {}, {}, box.root());
    // The logged absolute path is the working directory joined to argv[0] unchanged, so "./" stays
    // in it.
    EXPECT_TRUE(contains(relative.out, "[Extractor] The absolute wrapper path is " + box.root() + "/./pkg\n"));
    EXPECT_TRUE(contains(relative.out, "Found tail marker"));

    // Found through PATH from a folder that does not hold the file: argv[0] is
    // the bare name, which cannot be opened.
    const RunResult bare = box.run("pkg", {}, {"PATH=" + box.root() + ":/usr/bin:/bin"}, "/");
    EXPECT_EQ(bare.exitCode, 1);
    EXPECT_TRUE(contains(bare.out,
                         "[Extractor] *********************** Failed to extract wrapper params - couldn't open file pkg\n"));
}

// The count text is read as a number. "abc" reads as 0 pairs, and a count far beyond the file
// makes reading stop at the end of the file, which is logged. In every case the run goes on to the
// tail marker.
TEST(WrapperTail, ParamsCountEdgeCases) {
    struct Case {
        std::string count;
        std::string processing;
        bool endsEarly;
    };
    const std::vector<Case> cases = {
        {"0", "+++ Processing 0 dynamic properties\n", false},
        {"abc", "+++ Processing 0 dynamic properties\n", false},
        {"1", "+++ Processing 1 dynamic properties\n", false},
        // Far more than the block holds: reading stops at the end of the file.
        {"50000000", "+++ Processing 50000000 dynamic properties\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Sandbox box;
        Package p = basicPackage();
        p.params = {{"jre_name", "jre17"}};
        p.paramsCountText = c.count;
        const LauncherRun r = runPackage(box, p);
        EXPECT_EQ(r.result.exitCode, 1);
        EXPECT_TRUE(contains(r.log, c.processing));
        // The single jre_name pair is logged only when the count is at least 1.
        EXPECT_EQ(contains(r.log, "[DynProps] Dynamic Param 0: jre_name=[jre17]"), c.count != "0" && c.count != "abc");
        // Only the oversized count logs the early-end line.
        EXPECT_EQ(contains(r.log, "dynamic properties\n[DynProps] Params block ends after") ||
                      contains(r.log, "[DynProps] Params block ends after"),
                  c.endsEarly);
        EXPECT_TRUE(contains(r.log, "[Extractor] Found tail marker")) << "the run goes on";
    }
}

TEST(WrapperTail, APairCannotStartAtTheEndOfTheFile) {
    // A Params block cut short right after a pair's NUL, with a count of 3:
    // one pair is read, and the end of the file is no second pair. Zero fill
    // that is present still reads as empty pairs.
    struct Case {
        std::string name;
        std::string block;
        std::vector<std::string> pairs;  // logged "Dynamic Param" lines
        std::string ends;
    };
    const std::vector<Case> cases = {
        {"ends after a pair", "3\0a\0b\0"s, {"0: a=[b]"}, "1 of 3"},
        {"ends after the count", "2\0"s, {}, "0 of 2"},
        {"zero fill reads as empty pairs", "3\0a\0b\0\0\0"s, {"0: a=[b]", "1: =[]"}, "2 of 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const std::string path = box.sub("package.bin");
        // The file is built by hand as image, tail marker, tail block, params marker and params
        // block, so the params block ends the file. For example, "3\0a\0b\0\0\0" gives count 3,
        // then a=b, then an empty pair, and then the end of the file: 2 of 3.
        writeFile(path, readFile(launcherImage()) + ravel::pack::tailMarker() +
                            ravel::pack::encodeTailBlock(basicPackage().tail) + ravel::pack::paramsMarker() +
                            c.block);
        // Mode 0755 lets the sandbox run the file directly.
        chmod(path.c_str(), 0755);
        const std::string log = stripPrefixes(box.run(path).out);
        std::vector<std::string> logged;
        for (const std::string& line : linesOf(log)) {
            // 25 is the length of "[DynProps] Dynamic Param ", so each kept entry starts at the
            // pair index, as in "0: a=[b]".
            if (line.rfind("[DynProps] Dynamic Param ", 0) == 0) logged.push_back(line.substr(25));
        }
        EXPECT_EQ(logged, c.pairs) << log;
        EXPECT_TRUE(contains(log, "[DynProps] Params block ends after " + c.ends + " dynamic properties\n"))
            << log;
        EXPECT_TRUE(contains(log, "[Extractor] Found tail marker")) << "the run goes on";
    }
}

TEST(WrapperTail, ManyUpdateUrlPairsKeepOneValue) {
    // 15,000 "update_url" pairs fill the Params block. Each value read must
    // not keep a buffer of its own (that was 3 GB here): under a 1 GB
    // address-space limit every pair is still read and the last one wins.
    Sandbox box;
    Package p = basicPackage();
    p.tail.updateUrl = "D";
    // The values cycle through 'a' to 'z', so the value of pair i is 'a' + i % 26.
    for (int i = 0; i < 15000; ++i) p.params.push_back({"update_url", std::string(1, static_cast<char>('a' + i % 26))});
    const std::string path = writePackage(box, p);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves far more address space than any limit allows.
    const RunResult run = box.run(path);
#else
    // ulimit -v counts in kilobytes, so 1000000 is about 1 GB. "$0" is the package path given
    // after the script, and exec replaces the shell with the launcher, which keeps the limit and
    // hands its exit code back to the test.
    const RunResult run = box.run("/bin/sh", {"-c", "ulimit -v 1000000 && exec \"$0\"", path});
#endif
    const std::string log = stripPrefixes(run.out);
    EXPECT_EQ(run.exitCode, 1);
    // 14999 % 26 is 23, so the last value is 'x'.
    const char last = static_cast<char>('a' + 14999 % 26);
    // On failure only the last 2000 characters of the log are shown.
    EXPECT_TRUE(contains(log, "[DynProps] Dynamic Param 14999: update_url=["s + last + "]\n")) << log.substr(log.size() - 2000);
    EXPECT_FALSE(contains(log, "Out of memory"));
    // The last pair's value becomes the dynamic URL, and then it gains a slash.
    EXPECT_TRUE(contains(log, "[Extractor] Will use Dynamic Update URL: "s + last + "\n"));
    EXPECT_TRUE(contains(log, "[Extractor] Update URL is now '"s + last + "/'\n"));
}

// This exact text must be the final line of output whenever no Params marker is found.
const std::string kNoPackage =
    "This is the Ravelkit launcher image without a package (or a package cut short): make a package with "
    "`ravelkit-pack build MANIFEST -o PACKAGE` (see docs/vendors.md).\n";

TEST(WrapperTail, MissingMarkersEndTheRun) {
    Sandbox box;
    // The launcher image alone holds neither marker; the line after the
    // marker's says what the file is and how a package is made.
    const std::string image = box.sub("image");
    writeFile(image, readFile(launcherImage()));
    chmod(image.c_str(), 0755);
    RunResult r = box.run(image);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out, "Could not find marker: Params\n"));
    EXPECT_TRUE(contains(stripPrefixes(r.out), "Could not find marker: Params\n" + kNoPackage)) << r.out;
    // Comparing the last stripped line with the message shows that nothing is printed after it.
    EXPECT_EQ(linesOf(stripPrefixes(r.out)).back() + "\n", kNoPackage) << "the run ends there";

    // The image run by itself, as a vendor would try it first.
    r = box.run(launcherImage());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(stripPrefixes(r.out), "Could not find marker: Params\n" + kNoPackage)) << r.out;

    // A package cut short before its end has lost its Params block.
    const std::string package = readFile(writePackage(box, basicPackage()));
    // Half a package loses the Params block at the end of the file. Params is searched for first,
    // so the same message appears even though the tail marker may still be present.
    writeFile(image, package.substr(0, package.size() / 2));
    r = box.run(image);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(stripPrefixes(r.out), "Could not find marker: Params\n" + kNoPackage)) << r.out;

    // A params marker and block but no tail marker.
    std::string params;
    std::string error;
    // An empty pair list with no count override still encodes a block. The function returns false
    // and fills error on failure.
    ASSERT_TRUE(ravel::pack::encodeParamsBlock({}, std::nullopt, params, error));
    writeFile(image, readFile(launcherImage()) + ravel::pack::paramsMarker() + params);
    r = box.run(image);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out, "[Extractor] Found Params marker"));
    EXPECT_TRUE(contains(r.out, "Could not find marker: Tail\n"));
    // A missing Tail marker after a found Params marker is reported without the hint about
    // building a package.
    EXPECT_FALSE(contains(r.out, "without a package")) << "only a missing Params marker means no package";
}

// The launcher finds both blocks at their fixed places: where its own image
// ends and at the end of the file. Where a place does not hold, it scans as
// before, says so, and reads the same settings.
TEST(WrapperTail, BlocksAtTheirPlacesOrScannedFor) {
    // Each case changes the package in one way: extra bytes on the image before packaging, bytes
    // appended to the finished package, or its last byte removed.
    enum class Change { none, bytesAfterImage, bytesAfterClosingMarker, closingMarkerCut };
    struct Case {
        const char* name;
        Change change;
        const char* fallback;  // the line saying what was scanned for, or nullptr
    };
    const std::vector<Case> cases = {
        {"as packaged", Change::none, nullptr},
        {"bytes between the image and the tail marker", Change::bytesAfterImage,
         "[Extractor] The tail marker does not follow the program image: scanning the file for the Tail marker\n"},
        {"bytes after the closing marker", Change::bytesAfterClosingMarker,
         "[Extractor] The Params block does not end the file: scanning the file for the Params marker\n"},
        {"closing marker cut short", Change::closingMarkerCut,
         "[Extractor] The Params block does not end the file: scanning the file for the Params marker\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        Package p = basicPackage();
        p.params = {{"greeting", "hello"}};
        // The changed image is packaged, so the extra bytes sit between the image's own end and
        // the tail marker.
        if (c.change == Change::bytesAfterImage) {
            p.launcherImage = box.sub("image");
            writeFile(p.launcherImage, readFile(launcherImage()) + "bytes after the image");
        }
        const std::string path = writePackage(box, p);
        // Bytes appended after packaging mean the Params block no longer ends the file.
        if (c.change == Change::bytesAfterClosingMarker) writeFile(path, readFile(path) + "appended later");
        if (c.change == Change::closingMarkerCut) {
            const std::string bytes = readFile(path);
            writeFile(path, bytes.substr(0, bytes.size() - 1));
        }
        const RunResult r = box.run(path);
        const std::string log = stripPrefixes(r.out);
        // In every case the same settings are read; only the fallback line differs.
        EXPECT_TRUE(inOrder(log, {
            "[Extractor] Found Params marker. Extracting now...\n",
            "[DynProps] Dynamic Param 0: greeting=[hello]\n",
            "[Extractor] Found tail marker\n",
            "[Extractor] Will use Static Update URL: http://127.0.0.1:9/updates\n",
            "[Extractor] Master folder is " + box.userMaster("Foo") + "\n",
        })) << log;
        EXPECT_EQ(contains(log, "scanning the file"), c.fallback != nullptr) << log;
        if (c.fallback != nullptr) {
            EXPECT_TRUE(contains(log, c.fallback)) << log;
        }
    }
}

TEST(WrapperTail, RuntimeNameFromParamsAndOverrideFile) {
    // What stands in QVApps/JreNameOverride: a file with this content, a
    // link to a file with it, or a FIFO.
    enum class Kind { none, file, link, fifo };
    struct Case {
        std::string name;
        std::string param;  // jre_name value, or none when empty
        Kind kind;
        std::string content;
        std::string expected;
    };
    // A rejected override keeps the name that came from the jre_name param.
    const std::string notPlain = "[JREOverride] Ignoring JRE name override: not a plain name, keeping jre17\n";
    const std::vector<Case> cases = {
        {"param only", "jre17", Kind::none, "", "[JREOverride] No JRE name override, will continue to use jre17\n"},
        {"dash keeps", "jre17", Kind::file, "-", "[JREOverride] Ignoring JRE name -, keeping jre17\n"},
        {"override wins", "jre17", Kind::file, "jre9", "[JREOverride] JRE name overriden to jre9\n"},
        {"an empty file gives an empty name", "jre17", Kind::file, "", "[JREOverride] JRE name overriden to \n"},
        // The name becomes a folder name in the master folder and part of
        // the server's file names: it must stay one plain name.
        {"a line end is a control character", "jre17", Kind::file, "jre9\n", notPlain},
        {"a slash leads elsewhere", "jre17", Kind::file, "../../x", notPlain},
        {"dot dot", "jre17", Kind::file, "..", notPlain},
        {"dot", "jre17", Kind::file, ".", notPlain},
        {"a tab", "jre17", Kind::file, "jre\t9", notPlain},
        // A link to a file only root may read must not put its first line
        // into a log that every user may read; a FIFO must not hold the run.
        {"a link is not followed", "jre17", Kind::link, "root-only-secret",
         "[JREOverride] No JRE name override, will continue to use jre17\n"},
        {"a FIFO is not opened", "jre17", Kind::fifo, "",
         "[JREOverride] No JRE name override, will continue to use jre17\n"},
        {"too long ignored", std::string(6000, 'j'), Kind::none, "",
         "[JREOverride] No JRE name override, will continue to use \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        Package p = basicPackage();
        p.params = {{"jre_name", c.param}};
        const std::string qvapps = box.userMaster("Foo") + "/QVApps";
        const std::string file = qvapps + "/JreNameOverride";
        if (c.kind != Kind::none) {
            // The override folder is created inside the master folder before the run, which then
            // finds it already there.
            ASSERT_EQ(system(("mkdir -p '" + qvapps + "'").c_str()), 0);
        }
        if (c.kind == Kind::file) writeFile(file, c.content);
        if (c.kind == Kind::link) {
            writeFile(box.sub("secret"), c.content + "\n");
            chmod(box.sub("secret").c_str(), 0600);
            // The link target is readable by its owner only. The check below requires that its
            // content appears on neither output stream.
            ASSERT_EQ(symlink(box.sub("secret").c_str(), file.c_str()), 0);
        }
        if (c.kind == Kind::fifo) {
            ASSERT_EQ(mkfifo(file.c_str(), 0666), 0);
        }
        const LauncherRun r = runPackage(box, p);
        EXPECT_EQ(r.result.exitCode, 1);
        EXPECT_TRUE(contains(r.log, c.expected)) << r.log;
        if (c.kind == Kind::link) {
            EXPECT_FALSE(contains(r.result.out + r.result.err, c.content)) << r.log;
        }
        if (c.kind == Kind::link || c.kind == Kind::fifo) {
            // A link or a FIFO is named in a "Not reading" line with a reason, and it is never
            // opened.
            EXPECT_TRUE(contains(r.log, "[Extractor] Not reading " + file + ": ")) << r.log;
        }
        // A 6000-character jre_name is refused as too long, which leaves the name empty.
        if (c.param.size() > 4999) {
            EXPECT_TRUE(contains(r.log, "is too long"));
        }
    }
}

// The prepare-only mode is recognized only when its word is the last argument.
TEST(WrapperTail, PrepareOnlyOnlyAsLastArgument) {
    Sandbox box;
    const std::string line =
        "[Extractor] This is an elevated run purely to prepare an installation. Will not show UI or launch an app\n";
    EXPECT_TRUE(contains(runPackage(box, basicPackage(), {"a", "QVPREPARE_FOR_LAUNCH_ONLY"}).log, line));
    EXPECT_FALSE(contains(runPackage(box, basicPackage(), {"QVPREPARE_FOR_LAUNCH_ONLY", "a"}).log, line));
}

// Plain values of up to 100 characters are logged whole, and a 101-character value is cut to 99
// characters plus "...". The splash image line cuts a value of exactly 100 characters, so it uses
// a lower limit than the pair lines.
TEST(WrapperTail, DynamicValuesAreLoggedWholeUpTo100Characters) {
    Sandbox box;
    Package p = basicPackage();
    const std::string v100(100, 'x');
    const std::string v101(101, 'y');
    p.params = {{"a", v100}, {"b", v101}, {"splash_image", std::string(100, 'A')}};
    const LauncherRun r = runPackage(box, p);
    EXPECT_TRUE(contains(r.log, "[DynProps] Dynamic Param 0: a=[" + v100 + "]\n"));
    EXPECT_TRUE(contains(r.log, "[DynProps] Dynamic Param 1: b=[" + std::string(99, 'y') + "...]\n"));
    EXPECT_TRUE(inOrder(r.log, {"[DynProps] Splash Image is " + std::string(99, 'A') + "...\n",
                                "[DynProps] Base64 decoding image...\n", "[DynProps] Decode complete\n"}));
}

TEST(WrapperTail, HostileParamsAreRefusedSafely) {
    Sandbox box;
    Package p = basicPackage();
    // Characters outside the Base64 alphabet, high-bit bytes included.
    p.params = {{"splash_image", "\xff\x80\x01~AB=="}, {"splash_buffer", "12"}};
    // Far more properties than the 200,000-byte buffer holds.
    for (int i = 0; i < 20000; ++i) p.params.push_back({"k", "v"});
    // The invalid Base64 characters still let decoding finish. The 20000 pairs overflow the launch
    // properties buffer, which is logged, and the run carries on.
    const LauncherRun r = runPackage(box, p);
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_TRUE(contains(r.log, "[DynProps] Decode complete\n"));
    EXPECT_TRUE(contains(r.log, "Launch properties buffer is full"));
    EXPECT_TRUE(contains(r.log, "[Extractor] Checking for a latest valid GU\n")) << "the run goes on";
}

// Packaging must fail with a message whenever a marker, or the start of one, would appear before
// the real blocks.
TEST(Packaging, RefusesLayoutsThatHideAMarker) {
    Sandbox box;
    struct Case {
        std::string name;
        std::string image;
        std::string entries;
    };
    const std::string real = readFile(launcherImage());
    const std::vector<Case> cases = {
        {"tail marker in the image", real + ravel::pack::tailMarker(), ""},
        {"params marker in the image", real + ravel::pack::paramsMarker(), ""},
        {"params marker in an entry", real, "0\0x\0" "64\0"s + ravel::pack::paramsMarker()},
        // A partial match running into the marker hides it from the scan.
        {"image ends in the marker's first byte", real + "\x1d", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(box.sub("image"), c.image);
        Package p = basicPackage();
        p.launcherImage = box.sub("image");
        p.entries = c.entries;
        std::string error;
        EXPECT_FALSE(ravel::pack::writePackage(box.sub("out"), p, error));
        EXPECT_FALSE(error.empty());
    }
    // The unchanged basic package is accepted, so each failure above comes from the planted bytes.
    Package ok = basicPackage();
    std::string error;
    EXPECT_TRUE(ravel::pack::writePackage(box.sub("ok"), ok, error)) << error;
}

TEST(WrapperTail, PublicKeySetUp) {
    RsaKeyPtr key(loadOrMakeTestKey());
    ASSERT_TRUE(key);
    // The hex text is allocated with malloc and freed by MallocPtr.
    MallocPtr<char> hex(allocPublicKeyHex(key.get()));
    ASSERT_TRUE(hex);
    struct Case {
        std::string name;
        std::string keyText;
        std::vector<std::string> expected;
        bool imported;
    };
    // The logged length is the hex text length divided by two: "00AB00AB" is 8 characters and logs
    // 4, and the 56-character zero-modulus text logs 28.
    const std::vector<Case> cases = {
        {"no key", "", {"[Extractor] Public key length 0 (no public key)\n"}, false},
        {"valid key", hex.get(), {"[Extractor] Processed public key of length 550\n", "[Extractor] Public Key: "}, true},
        {"not a key", "00AB00AB", {"[Extractor] Processed public key of length 4\n", "ERROR - unable to import public key.\n",
                                   "[Extractor] Public Key: 00000000\n"}, false},
        // An rsaEncryption key with modulus 0 and exponent 3: it decodes,
        // but no signature can ever be checked against it.
        {"zero modulus", "301A300D06092A864886F70D01010105000309003006020100020103",
         {"[Extractor] Processed public key of length 28\n",
                                              "ERROR - unable to import public key.\n",
                                              "[Extractor] Public Key: 00000000\n"}, false},
    };
    const std::string refused = "[Extractor] The package's public key cannot be imported: refusing to go on\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        Package p = basicPackage();
        p.tail.publicKey = c.keyText;
        const LauncherRun r = runPackage(box, p);
        EXPECT_EQ(r.result.exitCode, 1);
        EXPECT_TRUE(inOrder(r.log, c.expected)) << r.log;
        // Only a key that is present but fails to import logs an all-zero key.
        EXPECT_EQ(contains(r.log, "[Extractor] Public Key: 00000000"), c.keyText != "" && !c.imported);
        // The key text is set up after the Tail block and before the location.
        EXPECT_TRUE(inOrder(r.log, {"[Extractor] Setting up static properties\n", c.expected.back()}));
        // Non-empty key text that cannot be imported stops the run before the install location is
        // set up. An empty key lets the run continue.
        const bool failsClosed = c.keyText != "" && !c.imported;
        EXPECT_EQ(contains(r.log, "[Extractor] Shared dir is "), !failsClosed) << r.log;
        if (failsClosed) {
            // Ends at once, as the last thing logged, with nothing installed.
            const std::string banner = "*******************************************\n";
            // std::min keeps substr in range for a log shorter than the expected ending. The log
            // must end with the refusal line followed by the banner.
            EXPECT_EQ(r.log.substr(r.log.size() - std::min(r.log.size(), refused.size() + banner.size())),
                      refused + banner)
                << r.log;
            // A refused key leaves no shared directory in home.
            EXPECT_FALSE(exists(box.home() + "/.Ravelkit"));
        }
    }
}
