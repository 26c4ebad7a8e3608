#include "archive/fileops.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/limits.h"
#include "tests/support/testsupport.h"

using ravel::test::CaptureStdout;
using ravel::test::exists;
using ravel::test::listDir;
using ravel::test::readFile;
using ravel::test::TempDir;
using ravel::test::writeFile;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

// Runs the body with the working directory set to dir, so that anything a
// shell would create by accident lands where the test looks for it.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) {
        if (getcwd(saved_, sizeof saved_) == nullptr) saved_[0] = '\0';
        if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
    }
    ~ScopedCwd() {
        if (saved_[0] != '\0' && chdir(saved_) != 0) ADD_FAILURE() << "chdir back";
    }

private:
    char saved_[4096];
};

// ---------------------------------------------------------------------------

TEST(MakeDir, ExistingNewAndFailing) {
    TempDir tmp;
    mkdir(tmp.sub("old").c_str(), 0700);
    struct Case {
        std::string path;
        int result;
        bool logsChmod;
    };
    const std::vector<Case> cases = {
        {tmp.sub("old"), 0, false},
        {tmp.sub("new"), 0, true},
        // No mode is changed when nothing was made.
        {tmp.sub("missing/child"), -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CaptureStdout out;
        EXPECT_EQ(makeDir(c.path.c_str()), c.result);
        const std::string log = out.take();
        const std::string chmodLine = "[ChMod] Executing chmod 777 \"" + c.path + "\"\n";
        EXPECT_EQ(log.find(chmodLine) != std::string::npos, c.logsChmod) << log;
    }
    // A new folder is opened up whatever the umask; an existing one is left alone.
    EXPECT_EQ(modeOf(tmp.sub("new")), 0777u);
    EXPECT_EQ(modeOf(tmp.sub("old")), 0700u);
}

TEST(DoesFileExist, FilesAndFoldersCount) {
    TempDir tmp;
    writeFile(tmp.sub("f"), "x");
    CaptureStdout out;
    EXPECT_EQ(doesFileExist(tmp.sub("f").c_str()), 1);
    EXPECT_EQ(doesFileExist(tmp.path().c_str()), 1);
    EXPECT_EQ(doesFileExist(tmp.sub("nothing").c_str()), 0);
    const std::string log = out.take();
    EXPECT_NE(log.find("File exists: " + tmp.sub("f") + "\n"), std::string::npos);
    EXPECT_EQ(log.find("nothing"), std::string::npos);
}

// ---------------------------------------------------------------------------

TEST(CopyFile, SizesAroundTheChunk) {
    TempDir tmp;
    for (size_t size : {size_t{0}, size_t{1}, size_t{49999}, size_t{50000}, size_t{50001},
                        size_t{100000}, size_t{123457}}) {
        SCOPED_TRACE(size);
        const std::string content = pattern(size);
        writeFile(tmp.sub("src"), content);
        writeFile(tmp.sub("dst"), "old content that must be truncated away");
        CaptureStdout out;
        copyFile(tmp.sub("src").c_str(), tmp.sub("dst").c_str());
        const std::string log = out.take();
        EXPECT_NE(log.find("[Extractor] Copying FILE " + tmp.sub("dst") + "\n"), std::string::npos);
        EXPECT_EQ(log.find("***"), std::string::npos) << log;
        EXPECT_EQ(readFile(tmp.sub("dst")), content);
    }
}

TEST(CopyFile, FailuresAreLogged) {
    TempDir tmp;
    writeFile(tmp.sub("src"), pattern(70000));
    struct Case {
        std::string src, dst, message;
    };
    const std::vector<Case> cases = {
        {tmp.sub("none"), tmp.sub("dst"), "Unable to open source file for copy " + tmp.sub("none")},
        {tmp.sub("src"), tmp.sub("no/dst"), "Unable to open destination file for copy " + tmp.sub("no/dst")},
        // A device under the destination's name is neither written nor removed.
        {tmp.sub("src"), "/dev/full", "Unable to open destination file for copy /dev/full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CaptureStdout out;
        copyFile(c.src.c_str(), c.dst.c_str());
        const std::string log = out.take();
        EXPECT_NE(log.find("[Extractor] *************************** " + c.message + "\n"), std::string::npos)
            << log;
    }
    EXPECT_FALSE(exists(tmp.sub("dst")));
    struct stat st {};
    ASSERT_EQ(lstat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A full disk must not pass for a finished copy: a child whose file size
// limit stops the write reports it.
TEST(CopyFile, WriteFailureIsReported) {
    TempDir tmp;
    writeFile(tmp.sub("src"), pattern(70000));
    CaptureStdout out;
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        copyFile(tmp.sub("src").c_str(), tmp.sub("dst").c_str());
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string log = out.take();
    EXPECT_NE(log.find("[Extractor] *************************** Unable to write destination file for copy " +
                       tmp.sub("dst") + "\n"),
              std::string::npos)
        << log;
}

// ---------------------------------------------------------------------------

TEST(DeleteFolder, ClearsTreeButKeepsShortDotNames) {
    TempDir tmp;
    const std::string root = tmp.sub("root");
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sub").c_str(), 0755);
    mkdir((root + "/keep").c_str(), 0755);
    writeFile(root + "/file", "1");
    writeFile(root + "/.ab", "three characters: deleted");
    writeFile(root + "/sub/inner", "2");
    writeFile(root + "/keep/.a", "two characters: skipped");
    writeFile(root + "/.z", "skipped at the top as well");

    CaptureStdout out;
    EXPECT_EQ(deleteFolder(root.c_str()), 0);
    const std::string log = out.take();

    EXPECT_TRUE(exists(root));
    // keep/ could not be removed because of its .a, and nothing says so.
    EXPECT_EQ(listDir(root), (std::vector<std::string>{".z", "keep"}));
    EXPECT_EQ(listDir(root + "/keep"), (std::vector<std::string>{".a"}));
    EXPECT_NE(log.find("Deleting DIR " + root + "/sub\n"), std::string::npos);
    EXPECT_NE(log.find("Deleting FILE " + root + "/sub/inner\n"), std::string::npos);
    EXPECT_NE(log.find("Deleting FILE " + root + "/.ab\n"), std::string::npos);
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
}

TEST(DeleteFolder, MissingFolderGivesOne) {
    TempDir tmp;
    CaptureStdout out;
    EXPECT_EQ(deleteFolder(tmp.sub("none").c_str()), 1);
    EXPECT_NE(out.take().find("[DeleteFolder] Deleting from '" + tmp.sub("none") + "' is NULL\n"),
              std::string::npos);
}

TEST(DeleteFolder, LinksAreRemovedNotFollowed) {
    TempDir tmp;
    const std::string outside = tmp.sub("outside");
    const std::string root = tmp.sub("root");
    mkdir(outside.c_str(), 0755);
    mkdir(root.c_str(), 0755);
    writeFile(outside + "/precious", "data");
    ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);

    CaptureStdout out;
    EXPECT_EQ(deleteFolder(root.c_str()), 0);
    out.take();
    EXPECT_TRUE(listDir(root).empty());
    EXPECT_EQ(readFile(outside + "/precious"), "data");
}

// ---------------------------------------------------------------------------

void makeTree(const std::string& root) {
    mkdir(root.c_str(), 0755);
    mkdir((root + "/a").c_str(), 0755);
    mkdir((root + "/a/b").c_str(), 0755);
    mkdir((root + "/empty").c_str(), 0755);
    writeFile(root + "/top", pattern(50000));
    writeFile(root + "/a/mid", "");
    writeFile(root + "/a/b/deep", pattern(120001));
}

void expectSameTree(const std::string& a, const std::string& b) {
    const auto names = listDir(a);
    ASSERT_EQ(names, listDir(b)) << a << " vs " << b;
    for (const auto& n : names) {
        struct stat st{};
        stat((a + "/" + n).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            expectSameTree(a + "/" + n, b + "/" + n);
        } else {
            EXPECT_EQ(readFile(a + "/" + n), readFile(b + "/" + n)) << n;
        }
    }
}

TEST(CopyFolder, CopiesTheTree) {
    TempDir tmp;
    makeTree(tmp.sub("src"));
    mkdir(tmp.sub("dst").c_str(), 0755);
    CaptureStdout out;
    EXPECT_EQ(copyFolder(tmp.sub("src").c_str(), tmp.sub("dst").c_str()), 0);
    const std::string log = out.take();
    expectSameTree(tmp.sub("src"), tmp.sub("dst"));
    EXPECT_NE(log.find("[CopyFolder] Copying DIR " + tmp.sub("dst/a") + "\n"), std::string::npos);
    EXPECT_NE(log.find("[CopyFolder] Copying FILE " + tmp.sub("dst/a/b/deep") + "\n"), std::string::npos);
}

TEST(CopyFolder, Failures) {
    TempDir tmp;
    makeTree(tmp.sub("src"));
    // A file where the copy needs folder a: makeDir fails with -1.
    mkdir(tmp.sub("blocked").c_str(), 0755);
    writeFile(tmp.sub("blocked/a"), "in the way");
    // A destination so long that no child path fits in a path buffer.
    const std::string longDst = "/" + std::string(kPathMax - 3, 'x');

    struct Case {
        std::string src, dst;
        int result;
        std::string message;
    };
    const std::vector<Case> cases = {
        {tmp.sub("src"), tmp.sub("blocked"), -1,
         "[CopyFolder] *************************** Failed to copy " + tmp.sub("src/a") + " to " +
             tmp.sub("blocked/a") + " (could not create target folder)\n"},
        {tmp.sub("none"), tmp.sub("blocked"), 1, "[CopyFolder] SourceDir from '" + tmp.sub("none") + "' is NULL\n"},
        {tmp.sub("src"), longDst, 1, "[CopyFolder] Path too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CaptureStdout out;
        EXPECT_EQ(copyFolder(c.src.c_str(), c.dst.c_str()), c.result);
        EXPECT_NE(out.take().find(c.message), std::string::npos);
    }
}

TEST(CopyFolder, NestedFailureIsPassedUp) {
    TempDir tmp;
    makeTree(tmp.sub("src"));
    mkdir(tmp.sub("dst").c_str(), 0755);
    mkdir(tmp.sub("dst/a").c_str(), 0755);
    writeFile(tmp.sub("dst/a/b"), "in the way");
    CaptureStdout out;
    EXPECT_EQ(copyFolder(tmp.sub("src").c_str(), tmp.sub("dst").c_str()), -1);
    const std::string log = out.take();
    EXPECT_NE(log.find("Failed to copy " + tmp.sub("src/a/b") + " to " + tmp.sub("dst/a/b") +
                       " (could not create target folder)\n"),
              std::string::npos);
    EXPECT_NE(log.find("Failed to copy " + tmp.sub("src/a") + " to " + tmp.sub("dst/a") + "\n"),
              std::string::npos);
}

// ---------------------------------------------------------------------------

TEST(DoRename, RenamesAFolder) {
    TempDir tmp;
    makeTree(tmp.sub("from"));
    CaptureStdout out;
    doRename(tmp.sub("from").c_str(), tmp.sub("to").c_str());
    const std::string log = out.take();
    EXPECT_FALSE(exists(tmp.sub("from")));
    EXPECT_EQ(readFile(tmp.sub("to/a/b/deep")), pattern(120001));
    EXPECT_NE(log.find("[Extractor] Working dir is '"), std::string::npos);
    EXPECT_NE(log.find("[Rename] File '" + tmp.sub("from") + "' renamed to '" + tmp.sub("to") + "'\n"),
              std::string::npos);
}

TEST(DoRename, NonEmptyTargetFallsBackToACopy) {
    TempDir tmp;
    makeTree(tmp.sub("from"));
    mkdir(tmp.sub("to").c_str(), 0755);
    writeFile(tmp.sub("to/already"), "here");
    CaptureStdout out;
    doRename(tmp.sub("from").c_str(), tmp.sub("to").c_str());
    const std::string log = out.take();

    const std::string pair = "'" + tmp.sub("from") + "' to '" + tmp.sub("to") + "'";
    EXPECT_EQ(countOf(log, "[Rename] Could not rename " + pair), 10u);
    EXPECT_EQ(countOf(log, "[Rename] [FAIL] Could not rename " + pair), 1u);
    EXPECT_NE(log.find("[Rename] Can do no better than a copy on this filesystem\n"), std::string::npos);
    EXPECT_NE(log.find("[Rename] Copied " + tmp.sub("from") + " to " + tmp.sub("to") + "\n"), std::string::npos);
    // The source stays; the target holds both its old file and the copy.
    EXPECT_TRUE(exists(tmp.sub("from/top")));
    EXPECT_EQ(readFile(tmp.sub("to/already")), "here");
    EXPECT_EQ(readFile(tmp.sub("to/a/b/deep")), pattern(120001));
}

// ---------------------------------------------------------------------------

// Folder names that a shell would take apart or run.
const std::vector<std::string> kHostileNames = {
    "my app", "quote\"inside", "$(touch marker)", "`touch marker`", "back\\slash\\",
    "semi; touch marker", "dollar$HOME", "\"; touch marker; \"",
};

TEST(ChMod, HostileNamesChangeModeAndRunNothing) {
    TempDir tmp;
    ScopedCwd cwd(tmp.path());
    for (const std::string& name : kHostileNames) {
        SCOPED_TRACE(name);
        const std::string dir = tmp.sub(name);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/inner").c_str(), 0700), 0);
        writeFile(dir + "/inner/file", "x");
        chmod((dir + "/inner/file").c_str(), 0600);

        CaptureStdout out;
        chmod777(dir.c_str());
        EXPECT_EQ(modeOf(dir), 0777u);
        chmodR755(dir.c_str());
        const std::string log = out.take();

        EXPECT_NE(log.find("[ChMod] Executing chmod 777 \"" + dir + "\"\n"), std::string::npos);
        EXPECT_NE(log.find("[ChMod] Executing chmod -R 755 \"" + dir + "\"\n"), std::string::npos);
        EXPECT_EQ(modeOf(dir), 0755u);
        EXPECT_EQ(modeOf(dir + "/inner"), 0755u);
        EXPECT_EQ(modeOf(dir + "/inner/file"), 0755u);
    }
    EXPECT_FALSE(exists(tmp.sub("marker")));
    EXPECT_FALSE(exists(tmp.sub("marker`")));
}

TEST(ChMod, RecursiveWalkDoesNotFollowLinks) {
    TempDir tmp;
    const std::string root = tmp.sub("root");
    const std::string outside = tmp.sub("outside");
    mkdir(root.c_str(), 0700);
    mkdir(outside.c_str(), 0700);
    writeFile(outside + "/secret", "s");
    chmod((outside + "/secret").c_str(), 0600);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/secret").c_str(), (root + "/filelink").c_str()), 0);
    // An unreadable folder is opened up before it is walked.
    mkdir((root + "/closed").c_str(), 0700);
    writeFile(root + "/closed/f", "f");
    chmod((root + "/closed/f").c_str(), 0600);
    chmod((root + "/closed").c_str(), 0);

    CaptureStdout out;
    chmodR755(root.c_str());
    out.take();
    EXPECT_EQ(modeOf(root), 0755u);
    EXPECT_EQ(modeOf(root + "/closed"), 0755u);
    EXPECT_EQ(modeOf(root + "/closed/f"), 0755u);
    EXPECT_EQ(modeOf(outside), 0700u);
    EXPECT_EQ(modeOf(outside + "/secret"), 0600u);
}

}  // namespace
