// The install lock and the flushes before a version folder is named.
#include "common/installlock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/flush.h"
#include "tests/support/testsupport.h"

using namespace ravel::test;
namespace fs = std::filesystem;

namespace {

// Whether another open of the folder could take the lock right now.
bool lockIsFree(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

TEST(InstallLock, HeldUntilGivenUpAndNotInheritedByChildren) {
    TempDir dir;
    ASSERT_EQ(lockMasterFolder(dir.path().c_str()), LockOutcome::held);
    EXPECT_TRUE(holdsMasterFolderLock());
    EXPECT_EQ(lockMasterFolder(dir.path().c_str()), LockOutcome::held);  // taking it again is a no-op
    EXPECT_FALSE(lockIsFree(dir.path()));
    // A program started now (as the launch and the elevated run are) does
    // not hold it: once this process gives it up, it is free.
    pid_t child = 0;
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("5"), nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    unlockMasterFolder();
    EXPECT_FALSE(holdsMasterFolderLock());
    EXPECT_TRUE(lockIsFree(dir.path()));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(listDir(dir.path()).empty()) << "no lock file in the master folder";
}

TEST(InstallLock, ASecondLauncherWaitsForTheFirst) {
    TempDir dir;
    TempDir marks;
    const std::string marker = marks.sub("first-done");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t first = fork();
    if (first == 0) {
        // The first launcher: holds the lock for a while, then ends.
        if (lockMasterFolder(dir.path().c_str()) != LockOutcome::held) _exit(2);
        writeFile(marker, "");
        char go = 'x';
        (void)!write(ready[1], &go, 1);
        usleep(400 * 1000);
        fs::remove(marker);
        _exit(0);
    }
    close(ready[1]);
    char go = 0;
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    close(ready[0]);
    CaptureStdout capture;
    ASSERT_EQ(lockMasterFolder(dir.path().c_str()), LockOutcome::heldAfterWaiting);
    const std::string log = capture.take();
    // The first one was done (its marker gone) before the second got in.
    EXPECT_FALSE(exists(marker));
    EXPECT_TRUE(contains(log, "[Lock] Another launcher is installing into " + dir.path() + ", waiting for it\n")) << log;
    EXPECT_TRUE(contains(log, "[Lock] The other launcher is done\n")) << log;
    unlockMasterFolder();
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(InstallLock, AFolderThatCannotBeOpenedMeansNoLock) {
    TempDir dir;
    CaptureStdout capture;
    EXPECT_EQ(lockMasterFolder(dir.sub("missing").c_str()), LockOutcome::unavailable);
    EXPECT_FALSE(holdsMasterFolderLock());
    EXPECT_TRUE(contains(capture.take(), "going on without the install lock"));
}

// Anybody who can open an all-users master folder can hold its lock: a run
// waits for it only so long, logging the wait once.
TEST(InstallLock, AHolderThatNeverLetsGoIsGivenUpOn) {
    TempDir dir;
    const int holder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    setLockWaitLimitForTests(600);
    CaptureStdout capture;
    EXPECT_EQ(lockMasterFolder(dir.path().c_str()), LockOutcome::gaveUp);
    const std::string log = capture.take();
    setLockWaitLimitForTests(0);
    close(holder);
    EXPECT_FALSE(holdsMasterFolderLock());
    size_t waits = 0;
    for (size_t at = log.find("waiting for it"); at != std::string::npos; at = log.find("waiting for it", at + 1)) {
        ++waits;
    }
    EXPECT_EQ(waits, 1u) << log;
    EXPECT_FALSE(contains(log, "The other launcher is done")) << log;
}

TEST(Flush, WalksTheTreeWithoutFollowingLinks) {
    TempDir dir;
    const std::string tree = dir.sub("tree");
    fs::create_directories(tree + "/a/b");
    writeFile(tree + "/a/b/f", "content");
    fs::create_symlink("/nonexistent/target", tree + "/a/dangling");
    fs::create_symlink("/proc", tree + "/a/elsewhere");  // would never end if followed
    EXPECT_EQ(flushTree(tree.c_str()), 0);
    EXPECT_EQ(flushParentFolder((tree + "/a/b/f").c_str()), 0);
    errno = 0;
    EXPECT_EQ(flushTree(dir.sub("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
