// The system runtime search: the path rules, the version check with the
// machine's real Java and stand-ins of old runtimes, the shell-free copy, and
// the whole search with a PATH of the test's making.
#include "java/jresearch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/runend.h"
#include "common/limits.h"
#include "java/treecopy.h"
#include "format/streamutils.h"
#include "tests/java/javafixture.h"
#include "tests/support/testsupport.h"

using namespace ravel::test;
namespace fs = std::filesystem;

namespace {

// writeFile, its folders made first.
void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, content);
}

void writeScript(const std::string& path, const std::string& body) {
    put(path, "#!/bin/sh\n" + body);
    // The exec bits let tests and the code under test run the script directly by its path.
    chmod(path.c_str(), 0755);
}

// A java that prints text (a line) on standard error, as a real one does.
void javaStandIn(const std::string& path, const std::string& text) {
    std::string quoted;
    // Each single quote becomes '\'' (close, escaped quote, reopen), so any text survives inside
    // the single-quoted printf argument. E.g. it's becomes it'\''s.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    // printf '%s\n' prints the text as given, backslashes included. It goes to standard error,
    // where a real java -version writes its banner.
    writeScript(path, "printf '%s\\n' '" + quoted + "' >&2\n");
}

// The machine's own java, links resolved.
std::string machineJava() {
    // readlink -f resolves the whole chain of links behind the java on PATH. Only the first output
    // line is kept, and callers assert it is not empty.
    const RunResult r = runProgram({"/bin/sh", "-c", "readlink -f \"$(which java)\""});
    return r.out.substr(0, r.out.find('\n'));
}

// Paths below root that are symbolic links.
std::vector<std::string> linksBelow(const std::string& root) {
    std::vector<std::string> out;
    // The iterator does not descend through folder links by default, so a link to a folder is
    // reported once and its contents are not walked.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_symlink()) out.push_back(e.path().string());
    }
    return out;
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    // lstat reports a link itself rather than its target, so a leftover link is never mistaken for
    // a copied file. 0xFFFF marks a missing path and can never equal a value masked by 07777.
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

}  // namespace

// ---------------------------------------------------------------------------
// From the path of java to the runtime folder.

TEST(TrimToRuntimeFolder, CutsAtTheLastBinAndOneFinalSlash) {
    struct Case {
        std::string name;
        std::string path;
        std::string folder;
        bool trimmed;
        bool slashRemoved;
    };
    // Trimming cuts at the last "bin" anywhere in the text, not only at a folder name. E.g.
    // "/opt/cabin/java" becomes "/opt/ca", and "/opt/jdk/binaries/java" becomes "/opt/jdk/", then
    // "/opt/jdk" once one slash is removed. From "/opt//bin/java" only one of the two slashes
    // goes, leaving "/opt/".
    const std::vector<Case> cases = {
        {"runtime bin folder", "/usr/lib/jvm/x/jre/bin/java", "/usr/lib/jvm/x/jre", true, true},
        {"bin inside a longer name", "/opt/cabin/java", "/opt/ca", true, false},
        {"no bin: taken whole", "/usr/local/java", "/usr/local/java", false, false},
        {"no bin: a final slash stays", "/usr/local/jdk/", "/usr/local/jdk/", false, false},
        {"the last of several", "/opt/bin/jdk/bin/java", "/opt/bin/jdk", true, true},
        {"last inside a name after a bin folder", "/srv/bin/robin/java", "/srv/bin/ro", true, false},
        {"only one slash removed", "/opt//bin/java", "/opt/", true, true},
        {"binaries folder", "/opt/jdk/binaries/java", "/opt/jdk", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // trimToRuntimeFolder edits a C string in place, so each path is copied into a buffer of
        // the launcher's own path size.
        char path[kPathMax];
        snprintf(path, sizeof path, "%s", c.path.c_str());
        CaptureStdout out;
        trimToRuntimeFolder(path);
        const std::string log = out.take();
        EXPECT_EQ(std::string(path), c.folder);
        EXPECT_TRUE(inOrder(log, {"[JRESearch] Searching for 'bin' occurrence\n", "[JRESearch] Done searching for 'bin'\n",
                                  "[JRESearch] Final possibleJavaExe is " + c.folder + "\n"}))
            << log;
        // A log line names each step only when it happened, and the table's flags say which steps
        // each case expects.
        EXPECT_EQ(contains(log, "[JRESearch] Trimmed possibleJavaExe is "), c.trimmed) << log;
        EXPECT_EQ(contains(log, "[JRESearch] Removed final slash: possibleJavaExe is " + c.folder + "\n"),
                  c.slashRemoved)
            << log;
    }
}

TEST(FollowJavaLinks, AlternativesChainLeadsToTheRuntimeFolder) {
    TempDir t;
    const std::string r = t.path();
    const std::string runtime = r + "/usr/lib/jvm/x/jre";
    // The chain mirrors an alternatives setup, usr/bin/java to etc/alternatives/java to the
    // runtime's bin/java, all built below the temporary root.
    writeScript(runtime + "/bin/java", "exit 0\n");
    fs::create_directories(r + "/usr/bin");
    fs::create_directories(r + "/etc/alternatives");
    // create_symlink takes the target first and the new link second.
    fs::create_symlink(r + "/etc/alternatives/java", r + "/usr/bin/java");
    fs::create_symlink(runtime + "/bin/java", r + "/etc/alternatives/java");

    char path[kPathMax];
    snprintf(path, sizeof path, "%s/usr/bin/java", r.c_str());
    CaptureStdout out;
    ASSERT_TRUE(followJavaLinks(path));
    trimToRuntimeFolder(path);
    const std::string log = out.take();
    EXPECT_EQ(std::string(path), runtime);
    EXPECT_TRUE(inOrder(log, {"[JRESearch] Followed link " + r + "/usr/bin/java -> " + r + "/etc/alternatives/java\n",
                              "[JRESearch] Followed link " + r + "/etc/alternatives/java -> " + runtime + "/bin/java\n"}))
        << log;
}

// A relative target names a file beside the link, wherever the launcher runs.
TEST(FollowJavaLinks, RelativeTargetIsReadFromTheLinksFolder) {
    TempDir t;
    writeScript(t.sub("jdk/bin/java"), "exit 0\n");
    fs::create_directories(t.sub("local/bin"));
    // The link's text is relative and names the real java two folders up from local/bin.
    fs::create_symlink("../../jdk/bin/java", t.sub("local/bin/java"));
    char path[kPathMax];
    snprintf(path, sizeof path, "%s", t.sub("local/bin/java").c_str());
    CaptureStdout out;
    ASSERT_TRUE(followJavaLinks(path));
    out.take();
    // The result joins the link's folder and its text without normalising, so equivalent() checks
    // that it still names the real file.
    EXPECT_EQ(std::string(path), t.sub("local/bin/../../jdk/bin/java"));
    EXPECT_TRUE(fs::equivalent(path, t.sub("jdk/bin/java")));
}

TEST(FollowJavaLinks, ChainsBeyondTheBoundAndCyclesNameNoRuntime) {
    struct Case {
        std::string name;
        // A chain of n links ends with the link that points to the one before it. l0 points at
        // java, so starting from the last link means following all n of them.
        int chain;  // links in a row before a real file; -1: a cycle of two
        bool found;
    };
    const std::vector<Case> cases = {
        {"not a link", 0, true},
        {"40 links", 40, true},
        {"41 links", 41, false},
        {"a cycle", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        writeScript(t.sub("java"), "exit 0\n");
        std::string start;
        // Two links pointing at each other never reach a file, whatever the bound.
        if (c.chain < 0) {
            fs::create_symlink(t.sub("b"), t.sub("a"));
            fs::create_symlink(t.sub("a"), t.sub("b"));
            start = t.sub("a");
        } else {
            std::string next = t.sub("java");
            for (int i = 0; i < c.chain; ++i) {
                const std::string link = t.sub("l" + std::to_string(i));
                fs::create_symlink(next, link);
                next = link;
            }
            start = next;
        }
        char path[kPathMax];
        snprintf(path, sizeof path, "%s", start.c_str());
        CaptureStdout out;
        EXPECT_EQ(followJavaLinks(path), c.found);
        const std::string log = out.take();
        // The "symbolic links from" message appears only when no file was reached.
        EXPECT_EQ(contains(log, "symbolic links from"), !c.found) << log;
        if (c.found) {
            EXPECT_EQ(std::string(path), t.sub("java"));
        }
    }
}

// ---------------------------------------------------------------------------
// Versions.

TEST(GetJavaVersion, FeatureVersionFromWhatTheRuntimePrints) {
    struct Case {
        std::string name;
        std::string body;  // the stand-in's script
        std::string expected;
    };
    // Only the quoted text on the version line counts. "1.x..." gives x, a modern form gives the
    // number before the first dot or dash, and anything unreadable gives "0". The quoted 2.5.1 on
    // an earlier line must not be taken.
    const std::vector<Case> cases = {
        {"old form", "echo 'java version \"1.8.0_151\"' >&2", "8"},
        {"old form on standard output", "echo 'java version \"1.7.0_80\"'", "7"},
        {"old form without a second dot", "echo 'java version \"1.8\"' >&2", "0"},
        {"modern form", "echo 'openjdk version \"11.0.2\" 2019-01-15' >&2", "11"},
        {"modern without dots", "echo 'openjdk version \"21\" 2023-09-19' >&2", "21"},
        {"early access", "echo 'openjdk version \"9-ea\"' >&2", "9"},
        {"a quoted line before the version line",
         "echo 'Picked up JAVA_TOOL_OPTIONS: -Dx=\"2.5.1\"' >&2; echo 'java version \"1.6.0_45\"' >&2", "6"},
        {"version not a number", "echo 'openjdk version \"abc\"' >&2", "0"},
        {"garbage", "echo 'hello 1.2.3' >&2", "0"},
        {"no output", "exit 1", "0"},
    };
    TempDir t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string java = t.sub("java-" + std::to_string(&c - cases.data()));
        writeScript(java, c.body + "\n");
        EXPECT_STREQ(getJavaVersion(java.c_str()), c.expected.c_str());
    }
    // A path with no program behind it yields "0" rather than an error.
    EXPECT_STREQ(getJavaVersion(t.sub("missing").c_str()), "0");
}

TEST(GetJavaVersion, RunsThePathAsItIsWithoutAShell) {
    TempDir t;
    const std::string planted = t.sub("planted");
    // The folder name holds a quote, command substitutions, backticks and a backslash. Had the
    // path passed through a shell, touch would have created the planted file.
    const std::string java = t.sub("a\"b $(touch " + planted + ") `touch " + planted + "` \\ c/java");
    javaStandIn(java, "java version \"1.8.0_151\"");
    EXPECT_STREQ(getJavaVersion(java.c_str()), "8");
    EXPECT_FALSE(exists(planted));
}

TEST(GetJavaVersion, MachinesRealJavaIsFeature17) {
    const std::string java = machineJava();
    ASSERT_FALSE(java.empty());
    // The machine's JDK must be feature 17, and the jlink copy of it must report the same.
    EXPECT_STREQ(getJavaVersion(java.c_str()), "17");
    const std::string cutDown = javaFixture().jre + "/bin/java";
    EXPECT_STREQ(getJavaVersion(cutDown.c_str()), "17");
}

TEST(JreMatchesVersionRequirement, DetectedAgainstRequired) {
    struct Case {
        std::string name;
        std::string printed;  // "": the runtime prints nothing (version "0")
        const char* required;
        bool met;
        std::string logged;
    };
    // The requirement is read as a whole number, so "1.8" counts as 1 and 7 meets it, and "abc"
    // counts as 0, which an unknown version of 0 meets. 99999999999 exceeds a 32-bit int and must
    // still be unmet. The log echoes the requirement text unchanged.
    const std::vector<Case> cases = {
        {"empty requirement met by an unknown version", "", "", true, "0 vs required \n"},
        {"7 against 8", "java version \"1.7.0_80\"", "8", false, "7 vs required 8\n"},
        {"8 against 8", "java version \"1.8.0_151\"", "8", true, "8 vs required 8\n"},
        {"1.8 counts as 1", "java version \"1.7.0_80\"", "1.8", true, "7 vs required 1.8\n"},
        {"non-numeric requirement is 0", "", "abc", true, "0 vs required abc\n"},
        {"17 against 11", "openjdk version \"17.0.15\" 2025-04-15", "11", true, "17 vs required 11\n"},
        {"17 against 21", "openjdk version \"17.0.15\" 2025-04-15", "21", false, "17 vs required 21\n"},
        {"huge requirement", "openjdk version \"17.0.15\"", "99999999999", false, "17 vs required 99999999999\n"},
    };
    TempDir t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string java = t.sub("java-" + std::to_string(&c - cases.data()));
        if (c.printed.empty()) {
            writeScript(java, "exit 0\n");
        } else {
            javaStandIn(java, c.printed);
        }
        CaptureStdout out;
        EXPECT_EQ(jreMatchesVersionRequirement(java.c_str(), c.required), c.met);
        const std::string log = out.take();
        EXPECT_TRUE(contains(log, "[Extractor] Checking JRE version requirements: " + c.logged)) << log;
    }
}

TEST(JreMatchesVersionRequirement, NoRequiredVersionFails) {
    TempDir t;
    javaStandIn(t.sub("java"), "java version \"1.8.0_151\"");
    CaptureStdout out;
    // With no requirement at all, the check fails rather than passing.
    EXPECT_FALSE(jreMatchesVersionRequirement(t.sub("java").c_str(), nullptr));
    EXPECT_TRUE(contains(out.take(), "[Extractor] Versions for JREs could not be detected (0,1)\n"));
}

// ---------------------------------------------------------------------------
// The copy.

TEST(CopyTreeFollowingLinks, LinksBecomeWhatTheyPointTo) {
    TempDir t;
    const std::string src = t.sub("src");
    const std::string outside = t.sub("outside");
    put(outside + "/shared/lib.so", "library");
    put(outside + "/data.txt", "data");
    writeScript(src + "/bin/java", "exit 0\n");
    put(src + "/release", "JAVA_VERSION=17");
    // A mode unlike the defaults shows that the copy takes each file's bits from its source.
    chmod((src + "/release").c_str(), 0640);
    // A name starting with a dot checks that the walk does not skip hidden entries.
    put(src + "/.a", "dot file");
    fs::create_directories(src + "/conf");
    fs::create_symlink(outside + "/data.txt", src + "/conf/data.txt");       // file link
    fs::create_symlink(outside + "/shared", src + "/lib");                   // folder link
    fs::create_symlink("../release", src + "/conf/release");                 // relative file link
    // Each link from here down either leads to a folder that contains the link, which would make
    // the copy recurse without end, or leads nowhere; all five are expected to be skipped.
    fs::create_symlink(src + "/conf", src + "/conf/again");                  // a cycle
    fs::create_symlink("..", src + "/bin/up");                               // the source folder itself
    fs::create_symlink(t.path(), src + "/conf/above");                       // a folder above the source
    fs::create_symlink("/", src + "/conf/root");                             // the root of everything
    fs::create_symlink(t.sub("nowhere"), src + "/conf/dangling");            // leads nowhere
    const std::string dst = t.sub("dst");
    fs::create_directories(dst);

    CaptureStdout out;
    ASSERT_TRUE(copyTreeFollowingLinks(src.c_str(), dst.c_str()));
    const std::string log = out.take();

    // With the default policy every link is replaced by what it leads to, so no link is left in
    // the copy.
    EXPECT_TRUE(linksBelow(dst).empty());
    EXPECT_EQ(readFile(dst + "/conf/data.txt"), "data");
    EXPECT_EQ(readFile(dst + "/lib/lib.so"), "library");
    EXPECT_EQ(readFile(dst + "/conf/release"), "JAVA_VERSION=17");
    EXPECT_EQ(readFile(dst + "/.a"), "dot file");
    EXPECT_EQ(readFile(dst + "/bin/java"), readFile(src + "/bin/java"));
    // Permission bits come with the file.
    EXPECT_EQ(modeOf(dst + "/bin/java"), 0755u);
    EXPECT_EQ(modeOf(dst + "/release"), 0640u);
    for (const char* skipped : {"conf/again", "bin/up", "conf/above", "conf/root", "conf/dangling"}) {
        SCOPED_TRACE(skipped);
        // symlink_status also catches a link left behind that leads nowhere, which plain exists()
        // would miss.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/" + skipped)));
        EXPECT_TRUE(contains(log, std::string("[JRESearch] Not copying ") + src + "/" + skipped + ": ")) << log;
    }
}

TEST(CopyTreeFollowingLinks, OddSourcePathCopiesExactlyAndRunsNothing) {
    TempDir t;
    const std::string planted = t.sub("pwned");
    const std::string src =
        t.sub("jdk \"q\" 'a' $(touch " + planted + ") `touch " + planted + "` back\\slash; touch " + planted);
    writeScript(src + "/bin/java", "exit 0\n");
    put(src + "/lib/modules", "modules");
    const std::string dst = t.sub("dst");
    fs::create_directories(dst);
    CaptureStdout out;
    ASSERT_TRUE(copyTreeFollowingLinks(src.c_str(), dst.c_str()));
    out.take();
    EXPECT_EQ(readFile(dst + "/lib/modules"), "modules");
    // Exactly bin and lib come over, with nothing created beside them.
    EXPECT_EQ(listDir(dst), (std::vector<std::string>{"bin", "lib"}));
    EXPECT_FALSE(exists(planted));
}

TEST(CopyTreeFollowingLinks, FailuresAreReported) {
    struct Case {
        std::string name;
        int depth;               // nested folders in the source
        bool takenInDestination; // the destination already holds "a"
        bool missingSource;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"deepest nesting allowed", kTreeCopyMaxDepth, false, false, ""},
        {"nested one too deep", kTreeCopyMaxDepth + 1, false, false, "folders deep"},
        {"name taken in the destination", 1, true, false, "unable to create folder for"},
        {"source missing", 1, false, true, "unable to open source folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const std::string src = t.sub("src");
        std::string deep = src;
        // Builds src/a/a/... depth times, with a file f at the bottom.
        for (int i = 0; i < c.depth; ++i) deep += "/a";
        fs::create_directories(deep);
        put(deep + "/f", "x");
        if (c.missingSource) fs::remove_all(src);
        const std::string dst = t.sub("dst");
        fs::create_directories(dst);
        // The destination already holds "a" as a link to a folder that does not exist.
        if (c.takenInDestination) fs::create_symlink(t.sub("elsewhere"), dst + "/a");
        CaptureStdout out;
        const bool copied = copyTreeFollowingLinks(src.c_str(), dst.c_str());
        const std::string log = out.take();
        EXPECT_EQ(copied, c.logged.empty()) << log;
        if (!c.logged.empty()) {
            EXPECT_TRUE(contains(log, c.logged)) << log;
        }
        // In every case nothing appears at "elsewhere", so the copy never creates anything through
        // a link it finds in the destination.
        EXPECT_FALSE(exists(t.sub("elsewhere")));
    }
}

// ---------------------------------------------------------------------------
// The copy as root: no link that leaves the runtime folder.

namespace {

// A runtime folder "src" beside a folder "outside" that holds a file only
// root may read and a folder; the destination "dst" is empty.
struct LinkScene {
    LinkScene() {
        writeScript(src + "/bin/java", "exit 0\n");
        put(src + "/release", "JAVA_VERSION=17");
        put(src + "/lib/libjvm.so", "jvm");
        fs::create_directories(src + "/conf");
        put(outside + "/secret", "root only");
        chmod((outside + "/secret").c_str(), 0600);
        put(outside + "/shared/x", "shared");
        fs::create_directories(dst);
        // A folder that every user may write, outside any folder only root
        // can enter: what lies in it can be swapped at any time.
        char open[] = "/tmp/ravel-open-XXXXXX";
        // mkdtemp creates the folder with mode 0700, so chmod afterwards opens it to every user.
        if (mkdtemp(open) == nullptr) throw std::runtime_error("mkdtemp failed");
        openFolder = open;
        chmod(open, 0777);
        put(openFolder + "/x", "open");
    }
    // The open folder lives outside t, so it is removed here.
    ~LinkScene() { fs::remove_all(openFolder); }
    // Copying is disabled so the /tmp folder cannot be removed twice.
    LinkScene(const LinkScene&) = delete;
    LinkScene& operator=(const LinkScene&) = delete;

    // "@out", "@src", "@top" and "@open" at the start of a text stand for
    // the outside folder, the runtime folder, the folder holding both and
    // the folder others may write.
    std::string resolve(std::string text) const {
        const std::vector<std::pair<std::string, std::string>> places = {
            {"@out", outside}, {"@src", src}, {"@top", t.path()}, {"@open", openFolder}};
        for (const auto& [mark, folder] : places) {
            // A mark is replaced only at the very start. E.g. "@out/secret" becomes outside +
            // "/secret", and relative texts such as "../release" pass through unchanged.
            if (text.rfind(mark, 0) == 0) text = folder + text.substr(mark.size());
        }
        return text;
    }
    void link(const std::string& where, const std::string& text) const {
        // Links are placed relative to src, and create_symlink makes no parent folders, so each
        // case places its links in folders the constructor made or at the top.
        fs::create_symlink(resolve(text), src + "/" + where);
    }

    // t is declared before src, outside and dst, and members are initialised in that order, so
    // their initialisers can already call t.sub.
    TempDir t;
    std::string src = t.sub("src");
    std::string outside = t.sub("outside");
    std::string dst = t.sub("dst");
    std::string openFolder;
};

// What became of a link: copied with that content, not copied for that
// reason, or kept as a link to that place.
struct Outcome {
    // At most one field is set. The test checks linkTo first, then reason; with both empty it
    // compares content.
    std::string content;
    std::string reason;
    std::string linkTo;
};
Outcome copied(const std::string& content) { return {content, "", ""}; }
Outcome notCopied(const std::string& reason) { return {"", reason, ""}; }
Outcome linkedTo(const std::string& place) { return {"", "", place}; }

// Each reason is matched as the text after "Not copying <path>: " in the log.
const std::string kLeaves = "the link leaves the runtime folder";
const std::string kHoldsIt = "it leads to a folder that holds it";
const std::string kNowhere = "the link leads nowhere";

// Paths of the files below root whose content is content (links are not
// files: what they lead to was not copied).
std::vector<std::string> filesHolding(const std::string& root, const std::string& content) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // symlink_status keeps links out of the count. A kept link to the secret is therefore not
        // mistaken for a copy of it.
        if (fs::is_regular_file(e.symlink_status()) && readFile(e.path().string()) == content) {
            found.push_back(e.path().string());
        }
    }
    return found;
}

}  // namespace

// Whether a link stays inside is decided by where it finally leads, not by
// its text: a route out and back in stays, a route through an inside link
// to the outside leaves. A link that leaves is never read through when
// links are kept: it stays a link to what it finally names, unless another
// user could change that. Following every link is what the copy does
// otherwise.
TEST(CopyTreeFollowingLinks, OnlyLinksThatStayInsideAreFollowedWhenKeepingLinks) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> links;  // the first is judged
        std::string readBelow;  // what is read below the copied link ("": it is a file)
        Outcome keep;
        Outcome follow;
    };
    // Only the first link is judged; the others build chains. E.g. conf/hop leads through lib/out
    // to @out/secret, so it leaves and is kept as a link to @out/secret. conf/via leads through
    // @out/back to src/release, so it ends inside and is copied. A link into the open folder is
    // not even kept as a link under keep, because others could change what it names.
    const std::vector<Case> cases = {
        {"absolute, to a root-only file", {{"conf/secret", "@out/secret"}}, "", linkedTo("@out/secret"),
         copied("root only")},
        {"relative, to that file", {{"conf/rel", "../../outside/secret"}}, "", linkedTo("@out/secret"),
         copied("root only")},
        {"to a folder outside", {{"lib/ext", "@out/shared"}}, "/x", linkedTo("@out/shared"), copied("shared")},
        {"relative, to a folder outside", {{"ext", "../outside/shared"}}, "/x", linkedTo("@out/shared"),
         copied("shared")},
        {"to a file others may change", {{"conf/open", "@open/x"}}, "", notCopied(kLeaves), copied("open")},
        {"to /", {{"conf/root", "/"}}, "", linkedTo("/"), notCopied(kHoldsIt)},
        {"to the folder above the runtime", {{"conf/above", "@top"}}, "", linkedTo("@top"), notCopied(kHoldsIt)},
        {"through an inside link to the outside", {{"conf/hop", "../lib/out"}, {"lib/out", "@out/secret"}}, "",
         linkedTo("@out/secret"), copied("root only")},
        {"inside, relative file", {{"conf/release", "../release"}}, "", copied("JAVA_VERSION=17"),
         copied("JAVA_VERSION=17")},
        {"inside, absolute folder", {{"libs", "@src/lib"}}, "/libjvm.so", copied("jvm"), copied("jvm")},
        {"inside, a folder with a final slash", {{"conf/lib", "../lib/"}}, "/libjvm.so", copied("jvm"),
         copied("jvm")},
        {"inside after a detour outside", {{"conf/detour", "../../outside/../src/release"}}, "",
         copied("JAVA_VERSION=17"), copied("JAVA_VERSION=17")},
        {"inside by way of a link outside", {{"conf/via", "@out/back"}}, "", copied("JAVA_VERSION=17"),
         copied("JAVA_VERSION=17")},
        {"inside through a chain", {{"conf/c1", "c2"}, {"conf/c2", "../bin/c3"}, {"bin/c3", "../release"}}, "",
         copied("JAVA_VERSION=17"), copied("JAVA_VERSION=17")},
        {"the runtime folder itself", {{"bin/up", ".."}}, "", notCopied(kHoldsIt), notCopied(kHoldsIt)},
        {"a file with a final slash", {{"conf/notdir", "../release/"}}, "", notCopied(kNowhere),
         notCopied(kNowhere)},
        {"dangling", {{"conf/gone", "@out/nothing"}}, "", notCopied(kNowhere), notCopied(kNowhere)},
        {"a cycle", {{"conf/a", "b"}, {"conf/b", "a"}}, "", notCopied(kNowhere), notCopied(kNowhere)},
    };
    for (const Case& c : cases) {
        // Each case runs under both policies, each time in a fresh scene.
        for (const LinksLeavingSource policy : {LinksLeavingSource::keepAsLinks, LinksLeavingSource::follow}) {
            const bool keeping = policy == LinksLeavingSource::keepAsLinks;
            SCOPED_TRACE(c.name + (keeping ? " (keep as links)" : " (follow)"));
            LinkScene s;
            for (const auto& [where, text] : c.links) s.link(where, text);
            // The link back from outside, for the case that needs it.
            fs::create_symlink(s.src + "/release", s.outside + "/back");

            CaptureStdout out;
            ASSERT_TRUE(copyTreeFollowingLinks(s.src.c_str(), s.dst.c_str(), policy));
            const std::string log = out.take();

            const Outcome& expected = keeping ? c.keep : c.follow;
            const std::string judged = c.links.front().first;
            const std::string copy = s.dst + "/" + judged;
            if (!expected.linkTo.empty()) {
                const std::string target = s.resolve(expected.linkTo);
                ASSERT_TRUE(fs::is_symlink(fs::symlink_status(copy))) << log;
                // A kept link names the final place as a full path, not its original text. E.g.
                // "../../outside/secret" becomes outside + "/secret".
                EXPECT_EQ(fs::read_symlink(copy).string(), target);
                EXPECT_TRUE(contains(log, "[JRESearch] Keeping " + s.src + "/" + judged + " as a link to " + target +
                                              ": the link leaves the runtime folder\n"))
                    << log;
            } else if (expected.reason.empty()) {
                EXPECT_EQ(readFile(copy + c.readBelow), expected.content);
                EXPECT_FALSE(contains(log, "[JRESearch] Not copying " + s.src + "/" + judged + ":")) << log;
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
                EXPECT_TRUE(contains(log, "[JRESearch] Not copying " + s.src + "/" + judged + ": " + expected.reason))
                    << log;
            }
            // When keeping, none of the outside contents may appear as a regular file anywhere in
            // the copy. When following, no link may remain.
            if (keeping) {
                // Nothing was read through a link that leaves.
                EXPECT_TRUE(filesHolding(s.dst, "root only").empty());
                EXPECT_TRUE(filesHolding(s.dst, "shared").empty());
                EXPECT_TRUE(filesHolding(s.dst, "open").empty());
            } else {
                EXPECT_TRUE(linksBelow(s.dst).empty());
            }
            // What lies inside is copied whatever the links.
            EXPECT_EQ(readFile(s.dst + "/lib/libjvm.so"), "jvm");
            // The copy only reads its source; the secret is unchanged.
            EXPECT_EQ(readFile(s.outside + "/secret"), "root only");
        }
    }
}

// A copied runtime must run, and must not open up what its vendor closed:
// the permission bits come over exactly whatever the umask, under either
// policy, through an inside link too. A folder stays usable by its owner.
TEST(CopyTreeFollowingLinks, PermissionBitsComeOverExactly) {
    struct Mode {
        std::string name;
        bool folder;
        mode_t source;
        mode_t copied;
    };
    // setuid, setgid and sticky bits are dropped, e.g. 04755 becomes 0755. Folders gain full owner
    // rights so the copy can fill them, e.g. 0555 becomes 0755 and 0511 becomes 0711. Everything
    // else comes over exactly, even 0000.
    const std::vector<Mode> modes = {
        {"f0755", false, 0755, 0755}, {"f0700", false, 0700, 0700}, {"f0644", false, 0644, 0644},
        {"f0600", false, 0600, 0600}, {"f0640", false, 0640, 0640}, {"f0777", false, 0777, 0777},
        {"f0444", false, 0444, 0444}, {"f0000", false, 0000, 0000}, {"setuid", false, 04755, 0755},
        {"setgid", false, 02750, 0750}, {"sticky", false, 01777, 0777},
        {"d0755", true, 0755, 0755},  {"d0700", true, 0700, 0700},  {"d0750", true, 0750, 0750},
        {"d0777", true, 0777, 0777},  {"d0555", true, 0555, 0755},  {"d0511", true, 0511, 0711},
        {"dsticky", true, 01777, 0777}, {"dsetgid", true, 02755, 0755},
    };
    for (const LinksLeavingSource policy : {LinksLeavingSource::keepAsLinks, LinksLeavingSource::follow}) {
        SCOPED_TRACE(policy == LinksLeavingSource::keepAsLinks ? "keep as links" : "follow");
        TempDir t;
        const std::string src = t.sub("src");
        const std::string dst = t.sub("dst");
        fs::create_directories(dst);
        writeScript(src + "/bin/java", "exit 7\n");
        writeScript(src + "/libexec/tool", "exit 0\n");
        chmod((src + "/libexec/tool").c_str(), 0750);
        // The tool's only path from bin is this inside link, so its copy at bin/tool must carry
        // the target's 0750 under both policies.
        fs::create_symlink("../libexec/tool", src + "/bin/tool");
        for (const Mode& m : modes) {
            const std::string path = src + "/modes/" + m.name;
            if (m.folder) {
                put(path + "/inside", "x");
            } else {
                put(path, m.name);
            }
            chmod(path.c_str(), m.source);
        }

        {
            // Umask 077 would strip group and other bits from anything created with default modes,
            // so bits that survive must have been set from the source.
            ScopedUmask restrictive(077);
            CaptureStdout out;
            const bool done = copyTreeFollowingLinks(src.c_str(), dst.c_str(), policy);
            const std::string log = out.take();
            ASSERT_TRUE(done) << log;
        }

        for (const Mode& m : modes) {
            SCOPED_TRACE(m.name);
            EXPECT_EQ(modeOf(dst + "/modes/" + m.name), m.copied);
            EXPECT_EQ(readFile(dst + "/modes/" + m.name + (m.folder ? "/inside" : "")), m.folder ? "x" : m.name);
        }
        EXPECT_EQ(modeOf(dst + "/bin/tool"), 0750u);
        // Exit code 7 shows that the copied java kept its content and its exec bit.
        EXPECT_EQ(runProgram({dst + "/bin/java"}).exitCode, 7);
    }
}

// ---------------------------------------------------------------------------
// The whole search, with a PATH that holds only sh, which and what a case
// puts there, and a master folder holding an updater version folder whose
// launch file names the probe's compatibility class.

namespace {

constexpr const char* kUpdaterFolder = "Ravelkit-Ravelkit-00000000007-complete";

class Scene {
public:
    explicit Scene(const std::string& compatibilityClass = "CompatProbe", bool withUpdater = true) {
        javaFixture();  // made with the full PATH, before it is replaced
        pathDir_ = root_.sub("path");
        fs::create_directories(pathDir_);
        fs::create_symlink("/bin/sh", pathDir_ + "/sh");
        fs::create_symlink("/usr/bin/which", pathDir_ + "/which");
        const char* path = getenv("PATH");
        oldPath_ = path != nullptr ? path : "";
        // PATH is replaced for the whole process and restored in the destructor, which is why a
        // Scene cannot be copied.
        setenv("PATH", pathDir_.c_str(), 1);
        if (withUpdater) {
            LaunchFileFields fields;
            fields.compatibilityClass = compatibilityClass;
            installUpdater(updater(), fields);
        }
        // A zero-filled properties buffer of the launcher's capacity, with one static property, as
        // the run sequence would pass it.
        props_.assign(kPropsCapacity, '\0');
        addStaticProperty(props_.data(), "app_name", "Foo");
    }
    ~Scene() { setenv("PATH", oldPath_.c_str(), 1); }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    const TempDir& root() const { return root_; }
    std::string master() const { return master_.path(); }
    std::string updater() const { return master_.sub(kUpdaterFolder); }

    // A runtime that works: its own bin/java (a copy of the cut-down JDK's)
    // and bin/unpack200, everything else links into the JDK, plus a link
    // back to the runtime folder itself.
    std::string makeRuntime(const std::string& name, bool withUnpack200 = true) const {
        const std::string folder = root_.sub(name);
        const std::string jdk = javaFixture().jre;
        fs::create_directories(folder + "/bin");
        // bin/java is a real file, not a link, so following links from PATH stops in this folder
        // rather than in the shared runtime.
        fs::copy_file(jdk + "/bin/java", folder + "/bin/java");
        if (withUnpack200) writeScript(folder + "/bin/unpack200", "exit 0\n");
        for (const char* entry : {"lib", "conf", "release", "legal"}) {
            fs::create_symlink(jdk + "/" + entry, folder + "/" + entry);
        }
        // A link back to bin's own folder, which the copy must skip because it holds the link.
        fs::create_symlink(".", folder + "/bin/self");
        return folder;
    }
    // The PATH entry is itself a link, so the search must follow it to reach the runtime.
    void putJavaOnPath(const std::string& target) const { fs::create_symlink(target, pathDir_ + "/java"); }
    std::string javaOnPath() const { return pathDir_ + "/java"; }

    struct Result {
        bool copied = false;
        std::string tempFolder;
        std::string version;
        std::string log;
    };
    // What the run sequence would hand over; valid while the scene lives.
    JreStepInputs inputs(bool autotest = false) {
        // The paths are kept in members because the inputs hold only pointers into these strings.
        masterPath_ = master();
        updaterPath_ = updater();
        JreStepInputs in{};
        in.run.masterFolder = masterPath_.c_str();
        in.run.props = props_.data();
        in.run.updateUrl = &updateUrl_;
        in.run.launcherPath = "/x/launcher";
        in.where.runtimeName = "jre17";
        in.where.updaterFolder = updaterPath_.c_str();
        in.where.lzmaTool = "";
        in.package.storedJreVersion = "";
        in.package.requiredJavaVersion = "8";
        in.flags.autotest = autotest;
        return in;
    }
    Result run(bool autotest = false) {
        const JreStepInputs in = inputs(autotest);
        char temp[kPathMax];
        // Both buffers start full of 'z', so tests that expect "" show that the function actually
        // wrote a terminated value.
        memset(temp, 'z', sizeof temp);
        char version[51];
        memset(version, 'z', sizeof version);
        CaptureStdout out;
        Result r;
        // ::Result names the outer type, because Scene::Result hides it inside the class.
        const ::Result<bool> copied = copyCompatibleSystemJre(in, temp, version);
        r.log = out.take();
        EXPECT_TRUE(copied.ok()) << r.log;
        // A failed call counts as not copied, and its failure is already flagged by the
        // expectation above.
        r.copied = copied.ok() && copied.value();
        r.tempFolder = temp;
        r.version = version;
        return r;
    }
    std::vector<std::string> tempFolders() const { return ravel::test::tempFolders(master()); }

private:
    TempDir root_;
    TempDir master_;
    std::string pathDir_;
    std::string oldPath_;
    std::string masterPath_;
    std::string updaterPath_;
    const UpdateUrl updateUrl_{false, true, "http://127.0.0.1:9/"};
    std::vector<char> props_;
};

}  // namespace

TEST(CopyCompatibleSystemJre, CompatibleRuntimeIsCopiedWithoutLinks) {
    Scene s;
    const std::string runtime = s.makeRuntime("sys/jdk");
    s.putJavaOnPath(runtime + "/bin/java");
    const Scene::Result r = s.run();
    ASSERT_TRUE(r.copied) << r.log;

    EXPECT_EQ(r.version, "00000000000");
    const std::vector<std::string> temps = s.tempFolders();
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(r.tempFolder, s.master() + "/" + temps[0]);
    // The temporary folder's name ends in "-app".
    EXPECT_EQ(temps[0].substr(temps[0].size() - 4), "-app");
    // Until the caller renames it into place, a failed run removes it.
    EXPECT_TRUE(madeByThisRun(r.tempFolder.c_str()));

    const std::string& copy = r.tempFolder;
    // The runtime's links to the shared runtime beside it leave its folder:
    // a run as root reads nothing through them and keeps them as links (to
    // what nobody else can change); any other run copies what they lead to.
    const std::string shared = fs::canonical(javaFixture().jre).string();
    // When not running as root the follow policy leaves no links, so any link found fails the
    // geteuid check. As root, each kept link must point into the shared runtime.
    for (const std::string& link : linksBelow(copy)) {
        SCOPED_TRACE(link);
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(fs::read_symlink(link).string().rfind(shared, 0), 0u);
    }
    if (geteuid() == 0) {
        EXPECT_TRUE(contains(r.log, "[JRESearch] Keeping " + runtime + "/lib as a link to " + shared)) << r.log;
    }
    EXPECT_EQ(modeOf(copy + "/bin/java"), 0755u);
    EXPECT_EQ(modeOf(copy + "/bin/unpack200"), 0755u);
    EXPECT_EQ(modeOf(copy + "/bin"), 0755u);
    // The modules file came through the lib link; its size matching the fixture's shows it was
    // copied whole.
    EXPECT_EQ(fs::file_size(copy + "/lib/modules"), fs::file_size(javaFixture().jre + "/lib/modules"));
    // The copy is a runtime of its own: it runs and tells its version.
    EXPECT_STREQ(getJavaVersion((copy + "/bin/java").c_str()), "17");

    // The compatibility class ran on the candidate's java.
    const ProbeReport probe = waitForProbe(s.updater());
    ASSERT_TRUE(probe.done);
    ASSERT_FALSE(probe.cmdline.empty());
    // The probe ran on the runtime's own java path, which is reached by following the PATH link,
    // not on the link itself.
    EXPECT_EQ(probe.cmdline[0], runtime + "/bin/java");

    EXPECT_TRUE(inOrder(
        r.log,
        {"Setting up online JRE",
         "[Extractor] Online installer - no stored JRE, will check for compatible system JRE\n",
         "[JRESearch] 'which java' returned '" + s.javaOnPath() + "'\n",
         "[JRESearch] Followed link " + s.javaOnPath() + " -> " + runtime + "/bin/java\n",
         "[JRESearch] Final possibleJavaExe is " + runtime + "\n",
         "[JRESearch] Looking at JRE " + runtime + "/bin/java\n",
         "[Extractor] Checking JRE version requirements: 17 vs required 8\n",
         "[JRESearch] JRE unpack200 exists " + runtime + "/bin/unpack200\n",
         "[JRESearch] JRE is valid, copying...\n",
         "[JRESearch] Running cp -Lrf \"" + runtime + "\" \"" + copy + "\"\n",
         "[JRESearch] Not copying " + runtime + "/bin/self: it leads to a folder that holds it\n",
         "[JRESearch] Running chmod -R 755 \"" + copy + "/bin\"\n"}))
        << r.log;
}

TEST(CopyCompatibleSystemJre, RejectedRuntimesLeadToTheDownload) {
    // The autotest case looks only at this fixed folder, so a machine that has it would test that
    // folder instead.
    ASSERT_FALSE(fs::exists("/opt/JRE_QVAutoTest")) << "the autotest case needs a machine without it";
    struct Case {
        std::string name;
        std::string compatibilityClass;
        bool autotest;
        void (*setUp)(const Scene&);
        std::vector<std::string> logged;  // in this order
    };
    // Each setUp is a lambda without captures, which converts to the plain function pointer the
    // table holds.
    const std::vector<Case> cases = {
        {"nothing called java on the PATH", "CompatProbe", false, [](const Scene&) {},
         {"[JRESearch] 'which java' returned ''\n"}},
        {"runtime without unpack200", "CompatProbe", false,
         [](const Scene& s) { s.putJavaOnPath(s.makeRuntime("jdk", false) + "/bin/java"); },
         {"[JRESearch] JRE does not exist or does not have unpack200\n"}},
        {"runtime too old", "CompatProbe", false,
         [](const Scene& s) {
             const std::string old = s.root().sub("jre7");
             javaStandIn(old + "/bin/java", "java version \"1.7.0_80\"");
             writeScript(old + "/bin/unpack200", "exit 0\n");
             s.putJavaOnPath(old + "/bin/java");
         },
         {"[Extractor] Checking JRE version requirements: 7 vs required 8\n",
          "[JRESearch] JRE does not exist or does not have unpack200\n"}},
        {"runtime fails the compatibility test", "IncompatProbe", false,
         [](const Scene& s) { s.putJavaOnPath(s.makeRuntime("jdk") + "/bin/java"); },
         {"[JRESearch] JRE failed compatibility test\n"}},
        {"autotest looks at its own runtime only", "CompatProbe", true,
         [](const Scene& s) { s.putJavaOnPath(s.makeRuntime("jdk") + "/bin/java"); },
         {"AutoTesting - will fake possible jave exe to '/opt/JRE_QVAutoTest/bin/java'\n"}},
        {"copy fails part way", "CompatProbe", false,
         [](const Scene& s) {
             const std::string runtime = s.makeRuntime("jdk");
             std::string deep = runtime + "/deep";
             // The "d" folders below "deep" go one level past kTreeCopyMaxDepth counted from the
             // runtime folder, so the copy fails only after it has started.
             for (int i = 0; i < kTreeCopyMaxDepth; ++i) deep += "/d";
             fs::create_directories(deep);
             s.putJavaOnPath(runtime + "/bin/java");
         },
         {"[JRESearch] Copying the system JRE failed; a JRE will be downloaded instead\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s(c.compatibilityClass);
        c.setUp(s);
        const Scene::Result r = s.run(c.autotest);
        EXPECT_FALSE(r.copied) << r.log;
        EXPECT_TRUE(inOrder(r.log, c.logged)) << r.log;
        // A rejected runtime leaves both outputs empty and no temporary folder in the master
        // folder.
        EXPECT_EQ(r.tempFolder, "");
        EXPECT_EQ(r.version, "");
        // Nothing half-made stays behind for the rename to install.
        EXPECT_TRUE(s.tempFolders().empty());
        EXPECT_FALSE(contains(r.log, "[JRESearch] Running chmod")) << r.log;
    }
}

// Root runs nothing of a system runtime, and copies nothing out of it, when
// another user could change something in it: here a folder in it that
// everyone may write. The download is taken before its java ever ran.
TEST(CopyCompatibleSystemJre, AsRootARuntimeOthersCanChangeIsPassedOver) {
    if (geteuid() != 0) GTEST_SKIP() << "the rule is root's";
    Scene s;
    UnshieldedDir open;
    const std::string runtime = open.sub("jdk");
    open.folder("jdk/bin", 0755);
    fs::copy_file(javaFixture().jre + "/bin/java", runtime + "/bin/java");
    writeScript(runtime + "/bin/unpack200", "exit 0\n");
    for (const char* entry : {"lib", "conf", "release"}) {
        fs::create_symlink(javaFixture().jre + "/" + entry, runtime + "/" + entry);
    }
    // A folder in the runtime that every user may write is what makes root pass the runtime over.
    open.folder("jdk/plugins", 0777);
    s.putJavaOnPath(runtime + "/bin/java");
    const Scene::Result r = s.run();
    EXPECT_FALSE(r.copied) << r.log;
    EXPECT_TRUE(contains(r.log, "[JRESearch] Not using the system JRE in " + runtime +
                                    " as root: other users can change it\n"))
        << r.log;
    // The version check runs java, so its absence shows that java never ran.
    EXPECT_FALSE(contains(r.log, "[Extractor] Checking JRE version requirements")) << "its java ran: " << r.log;
    EXPECT_TRUE(s.tempFolders().empty());

    // The same runtime, once nobody else can write in it, is taken.
    chmod((runtime + "/plugins").c_str(), 0755);
    // The second scene replaces PATH while s still lives. Destruction in reverse order restores
    // s's PATH first, then the original.
    Scene again;
    again.putJavaOnPath(runtime + "/bin/java");
    EXPECT_TRUE(again.run().copied);
}

TEST(CopyCompatibleSystemJre, NoUpdaterToTestWithFailsWithExitCode1) {
    // With no updater folder, the compatibility test has nothing to run.
    Scene s("CompatProbe", false);
    s.putJavaOnPath(s.makeRuntime("jdk") + "/bin/java");
    const JreStepInputs in = s.inputs();
    char temp[kPathMax];
    char version[51];
    CaptureStdout out;
    const ::Result<bool> copied = copyCompatibleSystemJre(in, temp, version);
    const std::string log = out.take();
    ASSERT_FALSE(copied.ok()) << log;
    // The missing updater is a failure with exit code 1, reported before any copy starts.
    EXPECT_EQ(copied.failure().exitCode, 1);
    EXPECT_TRUE(contains(log, "No latest App version even after download!\n")) << log;
    EXPECT_FALSE(contains(log, "[JRESearch] JRE is valid, copying...")) << log;
    EXPECT_STREQ(temp, "");
    EXPECT_TRUE(s.tempFolders().empty());
}
