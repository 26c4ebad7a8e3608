// A master folder keeps the newest 50 log files: a start that holds the
// install lock (an installing run, or one that finds the lock free) removes
// older ones; a start that finds the lock taken leaves them and goes on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/sandbox.h"

using namespace ravel::test;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

const std::string kPrepareOnly = "QVPREPARE_FOR_LAUNCH_ONLY";

// 2020-01-01 00:00:00 UTC: earlier runs' logs are from then on, a minute apart.
constexpr time_t kLongAgo = 1577836800;

// The log of the i-th earlier run (0 the oldest), named as the launcher names
// them.
std::string earlierLog(int i) {
    char name[64];
    snprintf(name, sizeof name, "Wrapper-2020-01-01-%02d-%02d-00-000.log", i / 60, i % 60);
    return name;
}

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The name of the log file the run wrote, from its "Logging to" line.
std::string runLogName(const std::string& log) {
    const std::string intro = "/logs/";
    const size_t line = log.find("[Extractor] Logging to ");
    if (line == std::string::npos) return "";
    const size_t from = log.find(intro, line) + intro.size();
    return log.substr(from, log.find('\n', from) - from);
}

// Foo's per-user master folder with earlier runs' logs, a link named like a
// log file that points at a file outside, and a folder named like one; the
// link and the folder are older than every log, so they would be the first
// to go if they counted. installed: folders of an updater and a runtime as
// new as the package's, so that a run takes the road without extraction
// (with kPrepareOnly it ends there, before any Java would start).
class Master {
public:
    Master(int earlier, bool installed) : path_(box_.userMaster("Foo")) {
        fs::create_directories(logs());
        if (installed) {
            fs::create_directory(path_ + "/Ravelkit-Ravelkit-00032144438-complete");
            fs::create_directory(path_ + "/Ravelkit-jre17-00000000017-complete");
        }
        for (int i = 0; i < earlier; ++i) {
            writeFile(in(earlierLog(i)), "an earlier run\n");
            setModified(in(earlierLog(i)), kLongAgo + 60 * (i + 1));
        }
        writeFile(outside(), "outside\n");
        fs::create_symlink(outside(), in(kLink));
        fs::create_directory(in(kFolder));
        setModified(in(kLink), kLongAgo);
        setModified(in(kFolder), kLongAgo);
    }
    std::string logs() const { return path_ + "/logs"; }
    std::string in(const std::string& name) const { return logs() + "/" + name; }
    std::string outside() const { return box_.sub("outside.log"); }
    const std::string& path() const { return path_; }

    struct Run {
        RunResult result;
        std::string log;
    };
    Run run(const std::vector<std::string>& args) const {
        ravel::pack::Package p = basicPackage();
        p.params = {{"jre_name", "jre17"}};
        Run r{box_.run(writePackage(box_, p), args), ""};
        r.log = stripPrefixes(r.result.out);
        return r;
    }

    // The planted entries are where they were, neither followed nor removed.
    void expectPlantsUntouched() const {
        struct stat st {};
        EXPECT_TRUE(lstat(in(kLink).c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        EXPECT_TRUE(lstat(in(kFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        EXPECT_EQ(readFile(outside()), "outside\n");
    }

    // The log files in logs/, planted entries aside.
    Names logFiles() const {
        Names names = listDir(logs());
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& n) { return n == kLink || n == kFolder; }),
                    names.end());
        return names;
    }

    static constexpr const char* kLink = "Wrapper-1999-12-31-23-59-58-000.log";
    static constexpr const char* kFolder = "Wrapper-1999-12-31-23-59-59-000.log";

private:
    Sandbox box_;
    std::string path_;
};

// Earlier logs from first on, and the runs' own.
Names expectedLogs(int first, int earlier, const Names& runLogs) {
    Names names = runLogs;
    for (int i = first; i < earlier; ++i) names.push_back(earlierLog(i));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(LogRetention, TheFiftyFirstLogMakesTheOldestGo) {
    struct Case {
        const char* name;
        int earlier;
        bool installed;  // else the run installs (and fails: the package carries nothing)
        int exitCode;
        int removed;
    };
    const std::vector<Case> cases = {
        {"49 earlier, road without extraction", 49, true, 0, 0},
        {"50 earlier, road without extraction", 50, true, 0, 1},
        {"50 earlier, extraction road", 50, false, 1, 1},
        {"49 earlier, extraction road", 49, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Master master(c.earlier, c.installed);
        const auto r = master.run({kPrepareOnly});
        EXPECT_EQ(r.result.exitCode, c.exitCode) << r.log;
        const std::string own = runLogName(r.log);
        ASSERT_FALSE(own.empty()) << r.log;
        EXPECT_EQ(master.logFiles(), expectedLogs(c.removed, c.earlier, {own})) << r.log;
        master.expectPlantsUntouched();
        if (c.removed == 0) {
            EXPECT_FALSE(contains(r.log, "[Logs]")) << r.log;
        } else {
            EXPECT_EQ(countOf(r.log, "[Logs]"), 1) << r.log;
            EXPECT_TRUE(contains(r.log, "[Logs] Removed 1 old log file, keeping the newest 50\n")) << r.log;
            // The run's log file holds the line too.
            EXPECT_TRUE(contains(readFile(master.in(own)), "[Logs] Removed 1 old log file")) << own;
        }
    }
}

// Another holder of the install lock (an installing launcher) keeps a start
// on the road without extraction from trimming, not from starting; the next
// start that finds the lock free trims.
TEST(LogRetention, AStartThatFindsTheLockTakenLeavesTheLogsToTheNext) {
    const Master master(55, true);
    {
        const int fd = open(master.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        const auto held = master.run({kPrepareOnly});
        close(fd);
        EXPECT_EQ(held.result.exitCode, 0) << held.log;
        EXPECT_TRUE(contains(held.log, "[Extractor] Running without extraction now\n")) << held.log;
        EXPECT_FALSE(contains(held.log, "[Logs]")) << held.log;
        EXPECT_FALSE(contains(held.log, "[Lock]")) << held.log;
        EXPECT_EQ(master.logFiles(), expectedLogs(0, 55, {runLogName(held.log)}));
    }
    const Names before = master.logFiles();
    const auto free = master.run({kPrepareOnly});
    EXPECT_EQ(free.result.exitCode, 0) << free.log;
    EXPECT_TRUE(contains(free.log, "[Logs] Removed 7 old log files, keeping the newest 50\n")) << free.log;
    EXPECT_EQ(countOf(free.log, "[Logs]"), 1) << free.log;
    Names expected = expectedLogs(7, 55, {runLogName(free.log)});
    for (const std::string& name : before) {
        if (name.rfind("Wrapper-2020-", 0) != 0) expected.push_back(name);  // the first run's own
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(master.logFiles(), expected);
    EXPECT_EQ(expected.size(), 50u);
    master.expectPlantsUntouched();
}
