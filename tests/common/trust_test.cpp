// Whether another local user could change a path: the walk judges owners,
// modes, sticky folders, shields and links, and says when only the
// descriptor it returns can be relied on.
#include "common/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

using namespace ravel::test;
namespace fs = std::filesystem;

namespace {

// Owner id given to files and folders; setting it needs root, hence the fixture's skip.
constexpr uid_t kOther = 4321;

class Trust : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    }
};

TEST_F(Trust, PathsAreJudgedByOwnersModesShieldsAndLinks) {
    UnshieldedDir t;
    t.folder("safe", 0755);
    t.file("safe/file", 0644);
    t.file("safe/writable", 0666);
    t.folder("open", 0777);
    t.file("open/file", 0644);
    t.folder("open/closed", 0700);
    t.file("open/closed/prog", 0777);
    t.folder("closed", 0700);
    t.folder("closed/open", 0777);
    t.file("closed/open/anything", 0666, kOther);
    t.folder("theirs", 0755, kOther);
    t.file("theirs/file", 0644);
    t.file("safe/theirs", 0644, kOther);
    t.folder("sticky", 01777);
    t.file("sticky/ours", 0644);
    t.file("sticky/theirs", 0644, kOther);
    t.folder("sticky/ourfolder", 0755);
    t.file("sticky/ourfolder/file", 0644);
    // Link targets are relative to the link's folder; loop1 and loop2 point at each other so the
    // walk fails with ELOOP.
    t.link("safe/tofile", "file");
    t.link("safe/toclosed", "../open/closed/prog");
    t.link("open/tofile", "../safe/file");
    t.link("safe/loop1", "loop2");
    t.link("safe/loop2", "loop1");
    t.folder("safe/opensub", 0757);  // others may write, not group: still open

    struct Case {
        std::string name;
        std::string path;
        bool trusted;
        bool stable;
    };
    const std::vector<Case> cases = {
        {"all folders root's and closed to writes", "safe/file", true, true},
        {"a file others may write", "safe/writable", false, true},
        {"a file in a folder others may write can be swapped", "open/file", false, false},
        {"a folder others may write, as the target", "open", false, true},
        {"a shield in an open folder: trusted, only through the descriptor", "open/closed/prog", true, false},
        {"the shield itself", "open/closed", true, false},
        {"below a shield, modes do not matter", "closed/open/anything", true, true},
        {"another user's folder on the way", "theirs/file", false, false},
        {"another user's file", "safe/theirs", false, true},
        {"a sticky folder keeps our entries ours", "sticky/ours", true, true},
        {"but not theirs", "sticky/theirs", false, false},
        {"below our folder in a sticky folder", "sticky/ourfolder/file", true, true},
        {"a link in a safe folder to a safe file", "safe/tofile", true, true},
        {"a link in a safe folder into a shield in an open folder", "safe/toclosed", true, false},
        {"a link in an open folder", "open/tofile", false, false},
        {"a folder writable by others only", "safe/opensub", false, true},
    };
    // Each case checks the walk's two verdicts, and that othersCanChange reports exactly the
    // negation of trusted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrustedPath walked = walkTrusted(t.sub(c.path).c_str());
        ASSERT_TRUE(walked.fd) << strerror(walked.error);
        EXPECT_EQ(walked.trusted, c.trusted);
        EXPECT_EQ(walked.stable, c.stable);
        EXPECT_EQ(othersCanChange(t.sub(c.path).c_str()), !c.trusted);
        // The descriptor is the object the path led to.
        struct stat viaFd {};
        struct stat viaName {};
        ASSERT_EQ(fstat(walked.fd.get(), &viaFd), 0);
        ASSERT_EQ(stat(t.sub(c.path).c_str(), &viaName), 0);
        // Same inode through the descriptor and by name shows the walk led to the object the path
        // names, links included.
        EXPECT_EQ(viaFd.st_ino, viaName.st_ino);
    }

    struct Failure {
        std::string name;
        std::string path;
        int error;
    };
    const std::vector<Failure> failures = {
        {"missing", "safe/none", ENOENT},
        {"a loop of links", "safe/loop1", ELOOP},
        {"a file on the way", "safe/file/x", ENOTDIR},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        // A failed walk gives no descriptor, is never trusted, and reports the errno.
        const TrustedPath walked = walkTrusted(t.sub(f.path).c_str());
        EXPECT_FALSE(walked.fd);
        EXPECT_FALSE(walked.trusted);
        EXPECT_EQ(walked.error, f.error);
    }
}

TEST_F(Trust, ARelativePathIsJudgedFromTheRootToo) {
    UnshieldedDir t;
    t.folder("open", 0777);
    t.file("open/file", 0644);
    // The working directory is restored before any assertion, so a failure cannot leave the
    // process inside the temp folder.
    const std::string saved = fs::current_path();
    fs::current_path(t.sub("open"));
    // A relative name still makes the walk judge the working directory and every folder above it.
    const TrustedPath walked = walkTrusted("file");
    fs::current_path(saved);
    ASSERT_TRUE(walked.fd);
    EXPECT_FALSE(walked.trusted) << "the working directory is a folder others may write";
}

TEST_F(Trust, OnlyOurOwnClosedFoldersAreOpenedAsOurs) {
    UnshieldedDir t;
    t.folder("open", 0777);
    t.folder("open/ours", 0700);
    t.folder("open/searchable", 0711);
    t.folder("open/theirs", 0700, kOther);
    t.link("open/link", "ours");
    // Only a 0700 folder we own is accepted. Even a search bit for others (0711) or another owner
    // fails with EPERM.
    EXPECT_TRUE(openOwnClosedFolder(t.sub("open/ours").c_str()));
    for (const char* name : {"open/searchable", "open/theirs"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_FALSE(openOwnClosedFolder(t.sub(name).c_str()));
        EXPECT_EQ(errno, EPERM);
    }
    // A link planted in a folder others may write is not followed.
    CaptureStdout quiet;
    EXPECT_FALSE(openOwnClosedFolder(t.sub("open/link").c_str()));
    quiet.take();
}

TEST_F(Trust, ATreeIsChangeableWhenAnythingInItIs) {
    struct Case {
        std::string name;
        std::function<void(const UnshieldedDir&)> make;
        bool changeable;
    };
    const std::vector<Case> cases = {
        {"all root's, closed to writes", [](const UnshieldedDir&) {}, false},
        {"a folder others may write", [](const UnshieldedDir& t) { t.folder("rt/lib/plugins", 0777); }, true},
        {"a file others may write", [](const UnshieldedDir& t) { t.file("rt/lib/libjava.so", 0666); }, true},
        {"a file of another user", [](const UnshieldedDir& t) { t.file("rt/conf/x", 0644, kOther); }, true},
        {"anything inside a closed folder", [](const UnshieldedDir& t) {
             // A closed folder shields its contents, so even a file others may write, owned by
             // another user, does not count.
             t.folder("rt/private", 0700);
             t.file("rt/private/any", 0666, kOther);
         }, false},
        {"a link that leaves the tree is not part of it", [](const UnshieldedDir& t) {
             t.folder("elsewhere", 0777);
             // The link is not followed out of the tree, so the 0777 folder it names plays no
             // part.
             t.link("rt/conf/out", "../../elsewhere");
         }, false},
        {"the tree's own folder in a folder others may write", [](const UnshieldedDir& t) {
             t.folder("open", 0777);
             // The tree now lies in an open folder, reached through a link at its old name, so its
             // own folder could be swapped.
             fs::rename(t.sub("rt"), t.sub("open/rt"));
             t.link("rt", "open/rt");
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree per case keeps one case's additions out of the next.
        UnshieldedDir t;
        t.folder("rt/bin", 0755);
        t.file("rt/bin/java", 0755);
        t.folder("rt/lib", 0755);
        t.folder("rt/conf", 0755);
        c.make(t);
        EXPECT_EQ(othersCanChangeTree(t.sub("rt").c_str()), c.changeable);
    }
}

}  // namespace
