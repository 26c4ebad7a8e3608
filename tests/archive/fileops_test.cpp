#include "common/fileops.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/limits.h"
#include "tests/support/testsupport.h"

using ravel::test::CaptureStdout;
using ravel::test::contains;
using ravel::test::exists;
using ravel::test::listDir;
using ravel::test::readFile;
using ravel::test::runProgram;
using ravel::test::TempDir;
using ravel::test::writeFile;

using ravel::test::ScopedUmask;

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

// Runs body in a child that is killed when it takes more than a few
// seconds, so that a copy stuck on a pipe fails the test instead of hanging
// it; body's result is the exit code. The child's log reaches a
// CaptureStdout of the parent.
int exitCodeOfChild(const std::function<int()>& body) {
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        const int code = body();
        fflush(stdout);
        _exit(code == 0 ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A listening-less Unix socket bound at path: a file-system entry that is
// neither a file nor a folder. False when it could not be made.
bool makeSocketAt(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// Paths of the files below root whose content is content.
std::vector<std::string> filesHolding(const std::string& root, const std::string& content) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink() && readFile(entry.path().string()) == content) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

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

// A runtime's bin/java copied to bin/<App Name> must still run: the copy
// takes the source's permission bits, not what the umask leaves, and
// reaches the file through a link as the fixtures' bin/java is one.
TEST(CopyFile, KeepsPermissionBitsThroughASourceLink) {
    struct Case {
        mode_t source;
        mode_t copied;
    };
    const std::vector<Case> cases = {
        {0755, 0755}, {0700, 0700}, {0644, 0644}, {0600, 0600}, {0777, 0777}, {0444, 0444},
        // Never handed on by a copy made as root.
        {04755, 0755}, {02750, 0750}, {01777, 0777},
    };
    ScopedUmask restrictive(077);
    TempDir tmp;
    writeFile(tmp.sub("real"), "#!/bin/sh\nexit 7\n");
    ASSERT_EQ(symlink("real", tmp.sub("link").c_str()), 0);
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(tmp.sub("real").c_str(), c.source), 0);
        for (const char* via : {"real", "link"}) {
            SCOPED_TRACE(std::to_string(c.source) + " via " + via);
            const std::string dst = tmp.sub(std::string("copy-") + via);
            CaptureStdout out;
            copyFile(tmp.sub(via).c_str(), dst.c_str());
            const std::string log = out.take();
            EXPECT_FALSE(contains(log, "***")) << log;
            EXPECT_EQ(modeOf(dst), c.copied);
            EXPECT_EQ(readFile(dst), "#!/bin/sh\nexit 7\n");
        }
    }
    ASSERT_EQ(chmod(tmp.sub("copy-link").c_str(), 0755), 0);
    EXPECT_EQ(runProgram({tmp.sub("copy-link")}).exitCode, 7);
}

// Neither a pipe (an open would wait for a writer) nor a device (/dev/zero
// never ends) is copied as a file.
TEST(CopyFile, OnlyRegularFilesAreSources) {
    TempDir tmp;
    ASSERT_EQ(mkfifo(tmp.sub("pipe").c_str(), 0600), 0);
    for (const std::string& src : {tmp.sub("pipe"), std::string("/dev/zero")}) {
        SCOPED_TRACE(src);
        const std::string dst = tmp.sub("dst");
        CaptureStdout out;
        EXPECT_EQ(exitCodeOfChild([&] {
                      copyFile(src.c_str(), dst.c_str());
                      return 0;
                  }),
                  0);
        const std::string log = out.take();
        EXPECT_TRUE(contains(log, "[Extractor] *************************** Unable to open source file for copy " + src +
                                      "\n"))
            << log;
        EXPECT_FALSE(exists(dst));
    }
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
    // The source's own name taken by a link in a folder every user can write.
    mkdir(tmp.sub("shared").c_str(), 0777);
    chmod(tmp.sub("shared").c_str(), 0777);
    ASSERT_EQ(symlink(tmp.sub("src").c_str(), tmp.sub("shared/from").c_str()), 0);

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
        {tmp.sub("shared/from"), tmp.sub("blocked"), 1,
         "[CopyFolder] SourceDir from '" + tmp.sub("shared/from") + "' is NULL\n"},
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

// As root in a folder every user can write, a link planted in the tree
// being copied would have root copy whatever it names, a file only root may
// read included, to where others can read it. No link is followed or copied.
TEST(CopyFolder, LinksInTheSourceAreNeitherFollowedNorCopied) {
    struct Case {
        std::string name;
        std::string link;    // below the source
        std::string target;  // "@out" stands for the folder outside
    };
    const std::vector<Case> cases = {
        {"to a root-only file outside", "secret", "@out/secret"},
        {"relative, to that file", "a/secret", "../../outside/secret"},
        {"to a folder outside", "a/b/lib", "@out"},
        {"to a file inside", "again", "top"},
        {"to a folder holding it", "a/up", ".."},
        {"leading nowhere", "gone", "@out/nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string src = tmp.sub("src");
        const std::string dst = tmp.sub("dst");
        const std::string outside = tmp.sub("outside");
        makeTree(src);
        mkdir(dst.c_str(), 0777);
        mkdir(outside.c_str(), 0700);
        writeFile(outside + "/secret", "root only");
        chmod((outside + "/secret").c_str(), 0600);
        std::string target = c.target;
        if (target.rfind("@out", 0) == 0) target = outside + target.substr(4);
        ASSERT_EQ(symlink(target.c_str(), (src + "/" + c.link).c_str()), 0);

        CaptureStdout out;
        EXPECT_EQ(copyFolder(src.c_str(), dst.c_str()), 0);
        const std::string log = out.take();

        EXPECT_TRUE(contains(log, "[CopyFolder] Not copying symbolic link " + src + "/" + c.link + "\n")) << log;
        EXPECT_FALSE(exists(dst + "/" + c.link));
        EXPECT_TRUE(filesHolding(dst, "root only").empty());
        EXPECT_EQ(listDir(outside), (std::vector<std::string>{"secret"}));
        // The link is passed over, not the copy ended.
        EXPECT_EQ(readFile(dst + "/a/b/deep"), pattern(120001));
        EXPECT_EQ(readFile(dst + "/top"), pattern(50000));
    }
}

// A pipe would hold the copy forever (opening it waits for a writer); it
// and a socket are passed over, the rest is copied.
TEST(CopyFolder, PipesAndSocketsArePassedOver) {
    TempDir tmp;
    const std::string src = tmp.sub("src");
    const std::string dst = tmp.sub("dst");
    makeTree(src);
    mkdir(dst.c_str(), 0755);
    const std::vector<std::string> others = {"pipe", "a/b/pipe", "sock"};
    ASSERT_EQ(mkfifo((src + "/pipe").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((src + "/a/b/pipe").c_str(), 0666), 0);
    ASSERT_TRUE(makeSocketAt(src + "/sock"));

    CaptureStdout out;
    EXPECT_EQ(exitCodeOfChild([&] { return copyFolder(src.c_str(), dst.c_str()); }), 0);
    const std::string log = out.take();
    for (const std::string& name : others) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(contains(log, "[CopyFolder] Not copying " + src + "/" + name + ": neither a file nor a folder\n"))
            << log;
        EXPECT_FALSE(exists(dst + "/" + name));
    }
    EXPECT_EQ(readFile(dst + "/a/b/deep"), pattern(120001));
}

// The destination lies in a folder every user can write (an all-users
// install): a link planted under a name the copy makes is never written
// through. Under a file's name it is replaced by the copy; under a folder's
// name the folder cannot be made and the copy fails.
TEST(CopyFolder, LinksInTheDestinationAreNotWrittenThrough) {
    struct Case {
        std::string planted;  // the name in the destination, a link to the victim
        bool toFolder;        // the link names the victim folder, else its file
        int result;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"top", false, 0, {"[CopyFolder] Copying FILE "}},
        {"a", true, -1, {"[SafeFile] Refusing symbolic link a in ", "(could not create target folder)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.planted);
        TempDir tmp;
        const std::string src = tmp.sub("src");
        const std::string dst = tmp.sub("dst");
        makeTree(src);
        mkdir(dst.c_str(), 0777);
        chmod(dst.c_str(), 0777);
        mkdir(tmp.sub("victim").c_str(), 0700);
        writeFile(tmp.sub("victim/file"), "untouched");
        const std::string target = tmp.sub(c.toFolder ? "victim" : "victim/file");
        ASSERT_EQ(symlink(target.c_str(), (dst + "/" + c.planted).c_str()), 0);

        CaptureStdout out;
        EXPECT_EQ(copyFolder(src.c_str(), dst.c_str()), c.result);
        const std::string log = out.take();
        for (const std::string& line : c.logged) EXPECT_TRUE(contains(log, line)) << log;
        EXPECT_EQ(listDir(tmp.sub("victim")), (std::vector<std::string>{"file"}));
        EXPECT_EQ(readFile(tmp.sub("victim/file")), "untouched");
        if (c.result == 0) {
            struct stat st {};
            ASSERT_EQ(lstat((dst + "/" + c.planted).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(readFile(dst + "/" + c.planted), readFile(src + "/" + c.planted));
        }
    }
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

// A runtime copied because its rename failed must still start (bin/java
// keeps its x bits whatever the umask), and the copy made as root follows
// no link and waits on no pipe, whichever way the tree is copied.
TEST(CopyFolder, CopiesKeepModesAndFollowNoLinkEitherWay) {
    struct Mode {
        const char* name;
        mode_t source;
        mode_t copied;
    };
    const std::vector<Mode> modes = {
        {"m0755", 0755, 0755}, {"m0700", 0700, 0700}, {"m0644", 0644, 0644}, {"m0600", 0600, 0600},
        {"m0777", 0777, 0777}, {"m0444", 0444, 0444}, {"setuid", 04755, 0755}, {"setgid", 02750, 0750},
        {"sticky", 01777, 0777},
    };
    struct Route {
        std::string name;
        std::function<int(const std::string& src, const std::string& dst)> copy;
    };
    const std::vector<Route> routes = {
        {"copyFolder",
         [](const std::string& src, const std::string& dst) {
             mkdir(dst.c_str(), 0755);
             return copyFolder(src.c_str(), dst.c_str());
         }},
        {"doRename's copy",
         [](const std::string& src, const std::string& dst) {
             // A non-empty folder under the new name: the rename cannot succeed.
             mkdir(dst.c_str(), 0755);
             writeFile(dst + "/already", "here");
             doRename(src.c_str(), dst.c_str());
             return 0;
         }},
    };
    ScopedUmask restrictive(077);
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        TempDir tmp;
        const std::string src = tmp.sub("src");
        const std::string dst = tmp.sub("dst");
        const std::string outside = tmp.sub("outside");
        mkdir(src.c_str(), 0755);
        mkdir((src + "/bin").c_str(), 0755);
        mkdir((src + "/closed").c_str(), 0700);
        mkdir(outside.c_str(), 0700);
        writeFile(outside + "/secret", "root only");
        chmod((outside + "/secret").c_str(), 0600);
        writeFile(src + "/bin/java", "#!/bin/sh\nexit 7\n");
        chmod((src + "/bin/java").c_str(), 0755);
        for (const Mode& m : modes) {
            for (const std::string& folder : {src, src + "/closed"}) {
                writeFile(folder + "/" + m.name, m.name);
                chmod((folder + "/" + m.name).c_str(), m.source);
            }
        }
        ASSERT_EQ(symlink((outside + "/secret").c_str(), (src + "/bin/secret").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), (src + "/closed/lib").c_str()), 0);
        ASSERT_EQ(mkfifo((src + "/bin/pipe").c_str(), 0644), 0);

        CaptureStdout out;
        EXPECT_EQ(exitCodeOfChild([&] { return route.copy(src, dst); }), 0);
        const std::string log = out.take();

        EXPECT_FALSE(contains(log, "***")) << log;
        for (const Mode& m : modes) {
            for (const std::string& folder : {dst, dst + "/closed"}) {
                SCOPED_TRACE(folder + "/" + m.name);
                EXPECT_EQ(modeOf(folder + "/" + m.name), m.copied);
                EXPECT_EQ(readFile(folder + "/" + m.name), m.name);
            }
        }
        // Folders are opened up for all users, as makeDir makes them.
        EXPECT_EQ(modeOf(dst + "/closed"), 0777u);
        EXPECT_EQ(runProgram({dst + "/bin/java"}).exitCode, 7);
        EXPECT_TRUE(contains(log, "[CopyFolder] Not copying symbolic link " + src + "/bin/secret\n")) << log;
        EXPECT_TRUE(contains(log, "[CopyFolder] Not copying symbolic link " + src + "/closed/lib\n")) << log;
        EXPECT_TRUE(contains(log, "[CopyFolder] Not copying " + src + "/bin/pipe: neither a file nor a folder\n"))
            << log;
        EXPECT_EQ(listDir(dst + "/bin"), (std::vector<std::string>{"java"}));
        EXPECT_TRUE(filesHolding(dst, "root only").empty());
    }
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
