// Keeping the newest log files of a master folder's logs/ folder: which go,
// which stay, and what is never followed or removed.
#include "common/logretention.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

using namespace ravel::test;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

// 2020-01-01 00:00:00 UTC.
constexpr time_t kLongAgo = 1577836800;

// The i-th earlier log file. The names run the other way from their times:
// "Wrapper-000.log" is the newest, so that a trim by name would pick the
// wrong ones.
std::string earlierLog(int i) {
    char name[64];
    snprintf(name, sizeof name, "Wrapper-%03d.log", i);
    return name;
}

// A master folder whose logs/ holds count earlier log files, earlierLog(i)
// modified i minutes before "now", which is when the run's own log (if any)
// was last written.
class LogsFolder {
public:
    explicit LogsFolder(const std::string& master) : master_(master) { fs::create_directories(logs()); }
    std::string logs() const { return master_ + "/logs"; }
    std::string in(const std::string& name) const { return logs() + "/" + name; }

    void earlier(int count, time_t now) const {
        for (int i = 0; i < count; ++i) file(earlierLog(i), now - 60 * (i + 1));
    }
    void file(const std::string& name, time_t modified) const {
        writeFile(in(name), "a run's lines\n");
        setModified(in(name), modified);
    }

private:
    std::string master_;
};

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

const char kRunLog[] = "Wrapper-2026-12-05-21-53-18-042.log";

}  // namespace

TEST(LogRetention, KeepsTheNewestAndRemovesTheOldest) {
    struct Case {
        const char* name;
        int earlier;           // earlier log files
        bool runLogThere;      // the run's own log is in the folder
        time_t runLogTime;     // its modification time
        int keep;
        int removed;           // the oldest this many of the earlier files go
        std::string line;      // the one "[Logs]" line, or none
    };
    const time_t now = kLongAgo + 100000;
    const std::vector<Case> cases = {
        {"none", 0, false, now, 50, 0, ""},
        {"50 with the run's own", 49, true, now, 50, 0, ""},
        {"51 with the run's own: the oldest goes", 50, true, now, 50, 1,
         "[Logs] Removed 1 old log file, keeping the newest 50\n"},
        {"60 and no log file of the run's", 60, false, now, 50, 10,
         "[Logs] Removed 10 old log files, keeping the newest 50\n"},
        // A clock set back: every earlier log looks newer than the run's own,
        // which still stays and is one of the kept.
        {"the run's own looks oldest", 55, true, kLongAgo, 50, 6,
         "[Logs] Removed 6 old log files, keeping the newest 50\n"},
        {"keep 1: only the run's own", 3, true, now, 1, 3, "[Logs] Removed 3 old log files, keeping the newest 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir master;
        const LogsFolder logs(master.path());
        logs.earlier(c.earlier, now);
        if (c.runLogThere) logs.file(kRunLog, c.runLogTime);

        CaptureStdout out;
        const LogTrimOutcome outcome = removeOldLogFiles(master.path().c_str(), kRunLog, c.keep);
        const std::string log = out.take();

        EXPECT_EQ(outcome.removed, c.removed);
        EXPECT_EQ(outcome.failed, 0);
        Names expected;
        for (int i = 0; i < c.earlier - c.removed; ++i) expected.push_back(earlierLog(i));
        if (c.runLogThere) expected.push_back(kRunLog);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listDir(logs.logs()), expected);
        if (c.line.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_TRUE(contains(log, c.line)) << log;
            EXPECT_EQ(countOf(log, "[Logs]"), 1) << log;
        }
    }
}

TEST(LogRetention, EqualTimesGoByName) {
    TempDir master;
    const LogsFolder logs(master.path());
    for (const char* name : {"Wrapper-b.log", "Wrapper-a.log", "Wrapper-c.log"}) logs.file(name, kLongAgo);
    CaptureStdout out;
    EXPECT_EQ(removeOldLogFiles(master.path().c_str(), nullptr, 2).removed, 1);
    EXPECT_EQ(listDir(logs.logs()), (Names{"Wrapper-b.log", "Wrapper-c.log"}));
}

// Entries named like log files that are no regular files are never followed,
// counted or removed, whatever their time says; neither are regular files
// with other names.
TEST(LogRetention, OnlyRegularFilesNamedLikeLogsCount) {
    TempDir master;
    TempDir elsewhere;
    const LogsFolder logs(master.path());
    const time_t now = kLongAgo + 100000;
    logs.earlier(50, now);
    logs.file(kRunLog, now);

    const std::string outside = elsewhere.sub("Wrapper-outside.log");
    writeFile(outside, "not the launcher's\n");
    setModified(outside, kLongAgo);
    fs::create_symlink(outside, logs.in("Wrapper-0-link.log"));
    fs::create_symlink(elsewhere.sub("missing"), logs.in("Wrapper-0-dangling.log"));
    fs::create_directory(logs.in("Wrapper-0-folder.log"));
    writeFile(logs.in("Wrapper-0-folder.log/inside"), "kept\n");
    ASSERT_EQ(mkfifo(logs.in("Wrapper-0-fifo.log").c_str(), 0600), 0);
    logs.file("Wrapper-0.txt", kLongAgo);
    logs.file("wrapper-0.log", kLongAgo);
    logs.file("0-Wrapper-0.log", kLongAgo);
    for (const char* odd : {"Wrapper-0-link.log", "Wrapper-0-dangling.log", "Wrapper-0-folder.log",
                            "Wrapper-0-fifo.log"}) {
        setModified(logs.in(odd), kLongAgo);
    }
    const Names others = {"0-Wrapper-0.log",        "Wrapper-0-dangling.log", "Wrapper-0-fifo.log",
                          "Wrapper-0-folder.log",   "Wrapper-0-link.log",     "Wrapper-0.txt",
                          "wrapper-0.log"};

    CaptureStdout out;
    const LogTrimOutcome outcome = removeOldLogFiles(master.path().c_str(), kRunLog);
    const std::string log = out.take();

    EXPECT_EQ(outcome.removed, 1);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_FALSE(exists(logs.in(earlierLog(49)))) << "the oldest regular log file goes";
    EXPECT_TRUE(exists(logs.in(earlierLog(48))));
    EXPECT_TRUE(exists(logs.in(kRunLog)));
    for (const std::string& name : others) {
        struct stat st {};
        EXPECT_EQ(lstat(logs.in(name).c_str(), &st), 0) << name;
    }
    EXPECT_EQ(readFile(outside), "not the launcher's\n");
    EXPECT_EQ(readFile(logs.in("Wrapper-0-folder.log/inside")), "kept\n");
    EXPECT_EQ(listDir(logs.logs()).size(), 50 + others.size());
    EXPECT_TRUE(contains(log, "[Logs] Removed 1 old log file, keeping the newest 50\n")) << log;
}

// In a master folder other users can write, logs/ itself may be a planted
// link: the folder it names is not listed, let alone trimmed.
TEST(LogRetention, APlantedLogsFolderLinkIsNotFollowed) {
    UnshieldedDir dir;
    dir.folder("master", 0777);
    dir.folder("victim", 0755);
    for (int i = 0; i < 60; ++i) dir.file("victim/" + earlierLog(i), 0644);
    dir.link("master/logs", dir.sub("victim"));

    CaptureStdout out;
    const LogTrimOutcome outcome = removeOldLogFiles(dir.sub("master").c_str(), nullptr);
    const std::string log = out.take();

    EXPECT_EQ(outcome.removed, 0);
    EXPECT_EQ(listDir(dir.sub("victim")).size(), 60u);
    EXPECT_TRUE(contains(log, "[SafeFile] Refusing symbolic link logs in ")) << log;
    EXPECT_FALSE(contains(log, "[Logs]")) << log;
}

TEST(LogRetention, NoLogsFolderIsNothingToDo) {
    TempDir master;
    CaptureStdout out;
    const LogTrimOutcome outcome = removeOldLogFiles(master.path().c_str(), kRunLog);
    EXPECT_EQ(outcome.removed + outcome.failed, 0);
    EXPECT_EQ(out.take(), "");
}

// A user who may read logs/ but not write it removes nothing and says so
// once, naming the first file that stayed.
TEST(LogRetention, FilesThatCannotBeRemovedAreReportedInOneLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a part as another user";
    UnshieldedDir dir;
    dir.folder("master", 0755);
    dir.folder("master/logs", 0755);
    const LogsFolder logs(dir.sub("master"));
    logs.earlier(52, kLongAgo + 100000);

    CaptureStdout out;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        const LogTrimOutcome outcome = removeOldLogFiles(dir.sub("master").c_str(), nullptr);
        _exit(outcome.removed == 0 && outcome.failed == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string log = out.take();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
    EXPECT_TRUE(contains(log, "[Logs] Unable to remove 2 old log files (" + earlierLog(50) + ": Permission denied)\n"))
        << log;
    EXPECT_EQ(countOf(log, "[Logs]"), 1) << log;
    EXPECT_EQ(listDir(logs.logs()).size(), 52u);
}
