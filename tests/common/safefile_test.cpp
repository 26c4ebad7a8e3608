// Planted symbolic links: in a folder other users can write (mode 0777, or
// owned by another user) no operation of the safe-file helpers may write,
// create, re-mode or remove anything through a link; in a folder only we
// could have written, links on the way are followed as usual.
#include "common/safefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "common/limits.h"
#include "tests/support/testsupport.h"

using namespace ravel::test;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool isLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// victim: a file of mode 0600; victimdir: a folder holding "kept";
// shared: a folder anybody can write, where the links are planted.
class PlantedLinks : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(victim(), "victim\n");
        chmod(victim().c_str(), 0600);
        fs::create_directory(victimDir());
        chmod(victimDir().c_str(), 0750);
        writeFile(victimDir() + "/kept", "kept\n");
        fs::create_directory(shared());
        chmod(shared().c_str(), 0777);
        fs::create_symlink(victim(), shared() + "/file");
        fs::create_symlink(victimDir(), shared() + "/dir");
    }
    std::string victim() const { return dir_.sub("victim"); }
    std::string victimDir() const { return dir_.sub("victimdir"); }
    std::string shared() const { return dir_.sub("shared"); }
    std::string root() const { return dir_.path(); }

    void expectVictimsUntouched() const {
        EXPECT_EQ(readFile(victim()), "victim\n");
        EXPECT_EQ(modeOf(victim()), 0600u);
        EXPECT_EQ(listDir(victimDir()), (std::vector<std::string>{"kept"}));
        EXPECT_EQ(readFile(victimDir() + "/kept"), "kept\n");
        EXPECT_EQ(modeOf(victimDir()), 0750u);
    }

    TempDir dir_;
};

struct LinkCase {
    const char* what;
    // Runs the operation on path; returns its result (0 or -1 style, or a
    // descriptor turned into 0/-1).
    std::function<int(const char* path)> op;
    int expectedErrno;  // 0: the operation succeeds
    bool linkReplaced;  // the planted name is then a regular file, not a link
};

int fdResult(UniqueFd fd) { return fd ? 0 : -1; }

const std::vector<LinkCase>& lastNameCases() {
    static const std::vector<LinkCase> cases = {
        {"createFileExclusive", [](const char* p) { return fdResult(createFileExclusive(p, 0666)); }, EEXIST, false},
        {"createFileReplacing", [](const char* p) { return fdResult(createFileReplacing(p, 0666)); }, 0, true},
        {"openFileReplacing",
         [](const char* p) {
             FILE* f = openFileReplacing(p);
             if (f == nullptr) return -1;
             fputs("new\n", f);
             return fclose(f);
         },
         0, true},
        {"writeFileReplacing", [](const char* p) { return writeFileReplacing(p, "new\n", 4, 0644); }, 0, true},
        {"makeFolderExclusive", [](const char* p) { return makeFolderExclusive(p, 0777); }, EEXIST, false},
        {"chmodNoFollow", [](const char* p) { return chmodNoFollow(p, 0777); }, ELOOP, false},
        {"openFileForReading", [](const char* p) { return fdResult(openFileForReading(p)); }, ELOOP, false},
    };
    return cases;
}

TEST_F(PlantedLinks, TheLastNameIsNeverFollowed) {
    for (const auto& c : lastNameCases()) {
        SCOPED_TRACE(c.what);
        const std::string path = shared() + "/file";
        errno = 0;
        const int result = c.op(path.c_str());
        if (c.expectedErrno == 0) {
            EXPECT_EQ(result, 0) << strerror(errno);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, c.expectedErrno) << strerror(errno);
        }
        expectVictimsUntouched();
        EXPECT_EQ(isLink(path), !c.linkReplaced);
        // Put the planted link back for the next case.
        fs::remove(path);
        fs::create_symlink(victim(), path);
    }
}

TEST_F(PlantedLinks, ALinkAsAFolderOnTheWayIsRefusedWhereOthersCanWrite) {
    struct Case {
        const char* what;
        std::function<int(const std::string& base)> op;
    };
    const std::vector<Case> cases = {
        {"createFileExclusive", [](const std::string& b) { return fdResult(createFileExclusive((b + "/new").c_str(), 0666)); }},
        {"createFileReplacing", [](const std::string& b) { return fdResult(createFileReplacing((b + "/kept").c_str(), 0666)); }},
        {"openFileReplacing",
         [](const std::string& b) {
             FILE* f = openFileReplacing((b + "/kept").c_str());
             if (f != nullptr) fclose(f);
             return f != nullptr ? 0 : -1;
         }},
        {"writeFileReplacing", [](const std::string& b) { return writeFileReplacing((b + "/kept").c_str(), "x", 1, 0644); }},
        {"makeFolderExclusive", [](const std::string& b) { return makeFolderExclusive((b + "/sub").c_str(), 0777); }},
        {"chmodNoFollow", [](const std::string& b) { return chmodNoFollow((b + "/kept").c_str(), 0777); }},
        {"removeFileSafely", [](const std::string& b) { return removeFileSafely((b + "/kept").c_str()); }},
        {"renameSafely", [](const std::string& b) { return renameSafely((b + "/kept").c_str(), (b + "/moved").c_str()); }},
        {"removeTreeSafely", [](const std::string& b) { return removeTreeSafely((b + "/kept").c_str()); }},
        {"openFolderSafely", [](const std::string& b) { return fdResult(openFolderSafely(b.c_str())); }},
        {"openFileForReading", [](const std::string& b) { return fdResult(openFileForReading((b + "/kept").c_str())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.op(shared() + "/dir"), -1);
        EXPECT_EQ(errno, ELOOP) << strerror(errno);
        expectVictimsUntouched();
    }
}

TEST_F(PlantedLinks, AFolderOfAnotherUserIsAsUntrustedAsA0777One) {
    const std::string other = dir_.sub("other");
    fs::create_directory(other);
    fs::create_symlink(victimDir(), other + "/dir");
    ASSERT_EQ(chmod(other.c_str(), 0755), 0);
    if (lchown(other.c_str(), 4321, 4321) != 0) GTEST_SKIP() << "needs root to give a folder away";
    errno = 0;
    EXPECT_FALSE(createFileExclusive((other + "/dir/new").c_str(), 0666));
    EXPECT_EQ(errno, ELOOP);
    expectVictimsUntouched();
}

TEST_F(PlantedLinks, LinksInAFolderOnlyWeCanWriteAreFollowedOnTheWay) {
    // The temp folder is ours and mode 0700: a link there was made by us.
    const std::string ours = root() + "/ourlink";
    fs::create_symlink(victimDir(), ours);
    UniqueFd fd = createFileExclusive((ours + "/new").c_str(), 0644);
    ASSERT_TRUE(fd) << strerror(errno);
    EXPECT_TRUE(exists(victimDir() + "/new"));
    EXPECT_TRUE(openFolderSafely(ours.c_str()));
    // ...but the last name of a mode change still is not.
    EXPECT_EQ(chmodNoFollow(ours.c_str(), 0700), -1);
    EXPECT_EQ(errno, ELOOP);
}

TEST_F(PlantedLinks, RemovingAndRenamingTakeTheLinkItself) {
    EXPECT_EQ(removeFileSafely((shared() + "/file").c_str()), 0);
    EXPECT_FALSE(isLink(shared() + "/file"));
    EXPECT_EQ(renameSafely((shared() + "/dir").c_str(), (shared() + "/dir2").c_str()), 0);
    EXPECT_TRUE(isLink(shared() + "/dir2"));
    // A tree whose top is a link is not a tree of ours.
    EXPECT_NE(removeTreeSafely((shared() + "/dir2").c_str()), 0);
    expectVictimsUntouched();
}

TEST_F(PlantedLinks, RemovingATreeRemovesLinksInsideWithoutFollowingThem) {
    const std::string tree = dir_.sub("tree");
    fs::create_directories(tree + "/a/b");
    writeFile(tree + "/a/b/f", "f");
    fs::create_symlink(victimDir(), tree + "/a/todir");
    fs::create_symlink(victim(), tree + "/a/b/tofile");
    chmod((tree + "/a").c_str(), 0500);  // removal must not depend on write bits we can set
    EXPECT_EQ(removeTreeSafely(tree.c_str()), 0);
    EXPECT_FALSE(exists(tree));
    expectVictimsUntouched();
}

TEST(SafeFile, ReplacingLeavesSpecialFilesAlone) {
    TempDir dir;
    const std::string fifo = dir.sub("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    errno = 0;
    EXPECT_FALSE(createFileReplacing(fifo.c_str(), 0644));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(writeFileReplacing(dir.sub("sub").c_str(), "x", 1, 0644), 0);
    fs::create_directory(dir.sub("folder"));
    EXPECT_FALSE(createFileReplacing(dir.sub("folder").c_str(), 0644));
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Reading opens regular files only, and a FIFO does not make it hang.
    for (const std::string& path : {fifo, dir.sub("folder")}) {
        errno = 0;
        EXPECT_FALSE(openFileForReading(path.c_str())) << path;
        EXPECT_EQ(errno, EINVAL) << path;
    }
    EXPECT_TRUE(openFileForReading(dir.sub("sub").c_str()));
}

TEST(SafeFile, WriteFileReplacingIsAllOrNothingAndLeavesNoPartFiles) {
    TempDir dir;
    const std::string path = dir.sub("props");
    writeFile(path, "old");
    ASSERT_EQ(writeFileReplacing(path.c_str(), "new content", 11, 0640), 0);
    EXPECT_EQ(readFile(path), "new content");
    EXPECT_EQ(modeOf(path), 0640u);
    // A folder in the way of the rename: the old name stays as it was and no
    // fresh sibling is left behind.
    const std::string blocked = dir.sub("blocked");
    fs::create_directories(blocked + "/inside");
    EXPECT_EQ(writeFileReplacing(blocked.c_str(), "x", 1, 0644), -1);
    EXPECT_TRUE(fs::is_directory(blocked + "/inside"));
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"blocked", "props"}));
}

TEST(SafeFile, FreshSiblingNamesDifferAndLongPathsAreRefused) {
    char a[kPathMax];
    char b[kPathMax];
    ASSERT_TRUE(freshSiblingName(a, "/tmp/x"));
    ASSERT_TRUE(freshSiblingName(b, "/tmp/x"));
    EXPECT_STRNE(a, b);
    EXPECT_EQ(std::string(a).rfind("/tmp/x.", 0), 0u);
    const std::string longPath(kPathMax - 3, 'p');
    EXPECT_FALSE(freshSiblingName(a, longPath.c_str()));
}

}  // namespace
