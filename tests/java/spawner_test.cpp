/*
 * Tests the spawner's process-start functions, its output capture and its own-executable lookup.
 * Most cases start a probe program that writes its argument count, each argument and its working
 * folder to the file named by RAVEL_PROBE_OUT. Others start /bin/sh scripts to check exit results
 * and start failures. The fixture points that variable at a fresh file for each case, and
 * CaptureStdout collects the spawner's log, which is checked by substring. When
 * runSpawnerAndContinue succeeds, the test itself must reap the child before the report can be
 * read.
 */
#include "common/spawner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/limits.h"
#include "tests/support/testsupport.h"

using ravel::test::CaptureStdout;
using ravel::test::TempDir;

namespace {

// Each fixture case starts the probe by this absolute path, so the argv[0] it reports equals this
// string.
std::string probePath() { return ravel::test::buildDir() + "/bin/spawn-probe"; }

// Splits on '\n' with getline: a trailing newline adds no empty last element, so "1\nx\n" gives
// {"1","x"}. An empty line in the middle does give an empty entry, and the empty-argument case
// relies on that.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string currentDir() { return std::filesystem::current_path().string(); }

// Every case gets its own folder and a probe report file inside it; the probe
// finds the file through the environment it inherits.
class SpawnerTest : public ::testing::Test {
protected:
    // Overwrites any earlier value so the child, which inherits the environment, writes into this
    // case's own folder.
    void SetUp() override {
        report_ = dir_.sub("report.txt");
        setenv("RAVEL_PROBE_OUT", report_.c_str(), 1);
    }
    // Clears the variable so tests outside this fixture start without it; the root test sets and
    // clears its own.
    void TearDown() override { unsetenv("RAVEL_PROBE_OUT"); }

    // Lines the probe wrote: count, arguments..., working folder.
    std::vector<std::string> report() const { return lines(ravel::test::readFile(report_)); }

    TempDir dir_;
    std::string report_;
    const std::string probe_ = probePath();
};

// Only the executable is set, so argc is 1: setting the executable also fills argument slot 0, as
// the "Appended argument" log line shows.
TEST_F(SpawnerTest, OnlyExecutableRunsWithItsPathAsSingleArgument) {
    CaptureStdout log;
    // UniqueSpawner owns and frees the spawner; the next test pairs createSpawner with
    // deleteSpawner by hand instead.
    UniqueSpawner sp = makeSpawner();
    setSpawnerExe(sp.get(), probe_.c_str());
    EXPECT_EQ(runSpawnerAndWait(sp.get()), 0);
    const std::string text = log.take();

    // With no folder given, the child works in this process's current folder.
    const std::vector<std::string> expected = {"1", probe_, currentDir()};
    EXPECT_EQ(report(), expected);
    EXPECT_NE(text.find("[Spawner] Creating spawner\n"), std::string::npos);
    EXPECT_NE(text.find("[Spawner] Setting spawner exe to " + probe_ + "\n"), std::string::npos);
    EXPECT_NE(text.find("[Spawner] Appended argument " + probe_ + "\n"), std::string::npos);
    EXPECT_NE(text.find("Spawn call returned 0.\n"), std::string::npos);
    EXPECT_NE(text.find("Spawn call done "), std::string::npos);
    // That line appears only when the child was ended by a signal (see the exit cases), so a
    // normal exit must not log it.
    EXPECT_EQ(text.find("runSpawnerAndWait returned"), std::string::npos);
}

TEST_F(SpawnerTest, ArgumentsArriveUnchangedAndInOrder) {
    CaptureStdout log;
    Spawner* sp = createSpawner();
    setSpawnerExe(sp, probe_.c_str());
    // Spaces, an empty string, quotes and $HOME arrive unsplit and unexpanded, so no shell reads
    // them; the count is 5: the executable plus these four.
    const char* args[] = {"d", "with space", "", "'quoted' \"x\" $HOME"};
    for (const char* a : args) addSpawnerArg(sp, a);
    EXPECT_EQ(runSpawnerAndWait(sp), 0);
    deleteSpawner(sp);
    log.take();

    const std::vector<std::string> expected = {
        "5", probe_, "d", "with space", "", "'quoted' \"x\" $HOME", currentDir()};
    EXPECT_EQ(report(), expected);
}

TEST_F(SpawnerTest, FullSpawnerDropsFurtherArgumentsAndStaysTerminated) {
    CaptureStdout log;
    UniqueSpawner sp = makeSpawner();
    setSpawnerExe(sp.get(), probe_.c_str());
    std::vector<std::string> args;
    // If kSpawnerSlots is 500, as the checks below expect, arg1..arg498 fill slots 1..498 after
    // the executable in slot 0, leaving slot 499 as the null terminator.
    for (int i = 1; i < kSpawnerSlots - 1; ++i) args.push_back("arg" + std::to_string(i));
    for (const auto& a : args) addSpawnerArg(sp.get(), a.c_str());
    // Both of these would need the terminator slot, so each is refused with a warning and the
    // array is left unchanged.
    addSpawnerArg(sp.get(), "the500th");
    addSpawnerArg(sp.get(), "the501st");
    const std::string text = log.take();

    EXPECT_STREQ(sp->slots[kSpawnerSlots - 2], "arg498");
    EXPECT_EQ(sp->slots[kSpawnerSlots - 1], nullptr);
    EXPECT_NE(text.find("[Spawner] WARNING: couldn't append argument the500th\n"),
              std::string::npos);
    EXPECT_NE(text.find("[Spawner] WARNING: couldn't append argument the501st\n"),
              std::string::npos);
    EXPECT_EQ(text.find("[Spawner] Appended argument the500th"), std::string::npos);

    CaptureStdout runLog;
    EXPECT_EQ(runSpawnerAndWait(sp.get()), 0);
    runLog.take();
    const std::vector<std::string> got = report();
    // One count line, 499 argument lines (the executable plus arg1..arg498) and one folder line.
    ASSERT_EQ(got.size(), 1u + 499u + 1u);
    EXPECT_EQ(got[0], "499");
    // Index 0 holds the count, so argv[k] is at got[k+1]; argv[498] is "arg498".
    EXPECT_EQ(got[499], "arg498");
}

TEST_F(SpawnerTest, NullArgumentIsDroppedWithWarning) {
    CaptureStdout log;
    UniqueSpawner sp = makeSpawner();
    setSpawnerExe(sp.get(), probe_.c_str());
    // A null argument is logged as "(null)" and takes no slot, so "x" lands right after the
    // executable in slot 1.
    addSpawnerArg(sp.get(), nullptr);
    addSpawnerArg(sp.get(), "x");
    EXPECT_NE(log.take().find("[Spawner] WARNING: couldn't append argument (null)\n"),
              std::string::npos);
    EXPECT_STREQ(sp->slots[1], "x");
}

struct ExitCase {
    const char* name;
    const char* script;
    // The value runSpawnerAndWait must return; killed says whether the "returned 0" log line must
    // appear.
    int expected;
    bool killed;
};
// Makes gtest print the case name instead of the struct's bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class SpawnerExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SpawnerExitTest, ResultFollowsHowTheChildEnded) {
    const ExitCase& c = GetParam();
    CaptureStdout log;
    UniqueSpawner sp = makeSpawner();
    setSpawnerExe(sp.get(), "/bin/sh");
    addSpawnerArg(sp.get(), "-c");
    addSpawnerArg(sp.get(), c.script);
    EXPECT_EQ(runSpawnerAndWait(sp.get()), c.expected);
    const std::string text = log.take();
    // The script's own `kill ... $$` ends the shell itself, so a signal end returns 0 and is
    // logged with this line, while an exit status is returned as given (3, 255) without it.
    const bool loggedKill =
        text.find("[Spawner] runSpawnerAndWait returned 0\n") != std::string::npos;
    EXPECT_EQ(loggedKill, c.killed) << text;
}

// The name generator turns each case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Cases, SpawnerExitTest,
                         ::testing::Values(ExitCase{"zero", "exit 0", 0, false},
                                           ExitCase{"three", "exit 3", 3, false},
                                           ExitCase{"max", "exit 255", 255, false},
                                           ExitCase{"sigkill", "kill -KILL $$", 0, true},
                                           ExitCase{"sigterm", "kill -TERM $$", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The child reports the given folder while this process's folder stays the same, so the change of
// folder happens in the child only.
TEST_F(SpawnerTest, WorkingFolderIsUsedForTheChildOnly) {
    const std::string before = currentDir();
    const std::string work = dir_.sub("work");
    std::filesystem::create_directory(work);
    CaptureStdout log;
    UniqueSpawner sp = makeSpawner();
    setSpawnerExe(sp.get(), probe_.c_str());
    EXPECT_EQ(runSpawnerAndWait(sp.get(), work.c_str()), 0);
    log.take();
    // canonical() because getcwd in the child gives the path with links resolved, and the temp
    // folder may sit under a link.
    EXPECT_EQ(report().back(), std::filesystem::canonical(work).string());
    EXPECT_EQ(currentDir(), before);
}

// A folder that does not exist does not fail the start: the child still runs, in our own folder,
// and returns 0.
TEST_F(SpawnerTest, MissingWorkingFolderStartsChildInOurFolder) {
    const std::string missing = dir_.sub("no-such-folder");
    CaptureStdout log;
    UniqueSpawner sp = makeSpawner();
    setSpawnerExe(sp.get(), probe_.c_str());
    EXPECT_EQ(runSpawnerAndWait(sp.get(), missing.c_str()), 0);
    log.take();
    EXPECT_EQ(report().back(), currentDir());
}

TEST_F(SpawnerTest, ContinueReturnsWithoutWaiting) {
    const std::string work = dir_.sub("work");
    std::filesystem::create_directory(work);
    CaptureStdout log;
    UniqueSpawner sp = makeSpawner();
    setSpawnerExe(sp.get(), probe_.c_str());
    addSpawnerArg(sp.get(), "bg");
    // Returns 0 once the child has started; the missing "Spawn call done" line shows it did not
    // wait.
    ASSERT_EQ(runSpawnerAndContinue(sp.get(), work.c_str()), 0);
    const std::string text = log.take();
    EXPECT_EQ(text.find("Spawn call done"), std::string::npos);

    // The spawner left the child unwaited; reap it here to read its report.
    int status = -1;
    // The report is read only after the child has been reaped, because until then it may not have
    // written anything; -1 reaps whichever child ends.
    ASSERT_GT(waitpid(-1, &status, 0), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // "2" is the executable plus "bg".
    const std::vector<std::string> expected = {"2", probe_, "bg",
                                               std::filesystem::canonical(work).string()};
    EXPECT_EQ(report(), expected);
}

struct StartFailure {
    const char* name;
    bool wait;
    bool notExecutable;  // an existing file without execute permission
};
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class SpawnerStartFailureTest : public ::testing::TestWithParam<StartFailure> {};

// A missing file gives ENOENT and a file with no execute bit gives EACCES. In both run modes the
// result is -1, the errno is logged, and no "Spawn call returned" line appears.
TEST_P(SpawnerStartFailureTest, FailedStartLogsErrorAndReturnsMinusOne) {
    const StartFailure& c = GetParam();
    TempDir dir;
    std::string exe = dir.sub("missing-program");
    int expectedErrno = ENOENT;
    if (c.notExecutable) {
        ravel::test::writeFile(exe, "#!/bin/sh\n");
        // root may execute anything that has some execute bit, so set none.
        chmod(exe.c_str(), 0644);
        expectedErrno = EACCES;
    }
    CaptureStdout log;
    UniqueSpawner sp = makeSpawner();
    setSpawnerExe(sp.get(), exe.c_str());
    const int result = c.wait ? runSpawnerAndWait(sp.get()) : runSpawnerAndContinue(sp.get());
    const std::string text = log.take();
    EXPECT_EQ(result, -1);
    EXPECT_NE(text.find("Launch Error " + std::to_string(expectedErrno) + ".\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Spawn call returned"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpawnerStartFailureTest,
                         ::testing::Values(StartFailure{"waitMissing", true, false},
                                           StartFailure{"continueMissing", false, false},
                                           StartFailure{"waitNotExecutable", true, true},
                                           StartFailure{"continueNotExecutable", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run as root starts no program that another user could change, and one
// that only the descriptor it checked vouches for (a root-only folder inside
// a folder others may write) through that descriptor.
TEST(SpawnerAsRoot, StartsOnlyProgramsNobodyElseCanChange) {
    // Running as root is what enables the ownership checks, so other users skip this test.
    if (geteuid() != 0) GTEST_SKIP() << "the rule is root's";
    ravel::test::UnshieldedDir t;
    t.folder("safe", 0755);
    t.folder("open", 0777);
    t.folder("open/closed", 0700);
    const std::string script = "#!/bin/sh\necho \"$0\" > \"$RAVEL_PROBE_OUT\"\n";
    // Every program gets the same script, mode 0755 and owner 0; the script writes $0, the path it
    // was started by, into the report.
    for (const char* where : {"safe/prog", "open/prog", "open/closed/prog", "safe/writable"}) {
        t.file(where, 0755, 0, script);
    }
    // Anyone may now write this file, so it must be refused even though its folder is closed.
    chmod(t.sub("safe/writable").c_str(), 0777);
    struct Case {
        const char* program;
        bool starts;
        bool byName;  // started by its own path, else through /proc/self/fd
    };
    // A 0755 folder lets a program start by its own path. The 0777 folder lets anyone replace
    // open/prog, so it is refused. open/closed/prog sits behind a 0700 folder and is started
    // through the checked descriptor.
    const std::vector<Case> cases = {
        {"safe/prog", true, true},
        {"open/prog", false, false},
        {"open/closed/prog", true, false},
        {"safe/writable", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        // A fresh report folder for each case, so a missing report proves that a refused program
        // never ran.
        TempDir dir;
        const std::string report = dir.sub("report");
        setenv("RAVEL_PROBE_OUT", report.c_str(), 1);
        const std::string program = t.sub(c.program);
        CaptureStdout log;
        UniqueSpawner sp = makeSpawner();
        setSpawnerExe(sp.get(), program.c_str());
        const int result = runSpawnerAndWait(sp.get());
        const std::string text = log.take();
        unsetenv("RAVEL_PROBE_OUT");
        if (!c.starts) {
            EXPECT_EQ(result, -1);
            EXPECT_NE(text.find("[Spawner] Refusing to run " + program + " as root: other users can change it\n"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("Launch Error " + std::to_string(EPERM) + ".\n"), std::string::npos) << text;
            EXPECT_FALSE(ravel::test::exists(report));
            continue;
        }
        EXPECT_EQ(result, 0) << text;
        const std::string started = ravel::test::readFile(report);
        if (c.byName) {
            EXPECT_EQ(started, program + "\n");
        } else {
            // rfind with position 0 tests for a prefix: the script saw a /proc/self/fd path as $0.
            EXPECT_EQ(started.rfind("/proc/self/fd/", 0), 0u) << started;
        }
    }
}

// With no executable set, both run modes return -1 and log EINVAL; the continue call is given "/"
// as its folder.
TEST(SpawnerEmpty, SpawnerWithoutExecutableFailsToStart) {
    CaptureStdout log;
    UniqueSpawner sp = makeSpawner();
    EXPECT_EQ(runSpawnerAndWait(sp.get()), -1);
    EXPECT_EQ(runSpawnerAndContinue(sp.get(), "/"), -1);
    EXPECT_NE(log.take().find("Launch Error " + std::to_string(EINVAL) + ".\n"), std::string::npos);
}

struct OutputCase {
    const char* name;
    std::string command;
    std::string expected;
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class CommandOutputTest : public ::testing::TestWithParam<OutputCase> {};

// The result is heap text released with free. Trailing blanks, '\n' and '\r' are stripped, but
// tabs and leading blanks are kept.
TEST_P(CommandOutputTest, ReturnsStandardOutputWithoutTrailingBlanks) {
    const OutputCase& c = GetParam();
    char* out = runCommandGetOutput(c.command.c_str());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), c.expected);
    free(out);
}

std::string xs(size_t n) { return std::string(n, 'x'); }
// A command printing n x's, then the given tail.
std::string printXs(size_t n, const char* tail) {
    // head on /dev/zero piped through tr prints n x's without a long command line; printf then
    // turns the escapes in tail into real characters.
    return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x; printf '" + tail + "'";
}

// Output is kept to 9999 characters. In "blanksCutOffAtLimit", 9997 x's plus four spaces and a
// newline make 10002 bytes, cut to 9997 x's and two spaces, and stripping the spaces leaves 9997
// x's.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandOutputTest,
    ::testing::Values(OutputCase{"blankAndLineFeeds", "printf 'a b \\n\\n'", "a b"},
                      OutputCase{"onlyLineBreaks", "printf '\\n\\r\\n\\n'", ""},
                      OutputCase{"nothing", "true", ""},
                      OutputCase{"leadingBlanksKept", "printf '  x \\r\\n'", "  x"},
                      OutputCase{"innerLineBreaksKept", "printf 'a\\nb\\n'", "a\nb"},
                      OutputCase{"tabIsNotStripped", "printf 'a\\t\\n'", "a\t"},
                      OutputCase{"standardErrorIgnored", "echo err >&2; echo out", "out"},
                      OutputCase{"exitStatusIgnored", "echo out; exit 7", "out"},
                      OutputCase{"justFits", printXs(9999, ""), xs(9999)},
                      OutputCase{"oneTooMany", printXs(10000, ""), xs(9999)},
                      OutputCase{"farTooMuch", printXs(200000, "\\n"), xs(9999)},
                      OutputCase{"blanksCutOffAtLimit", printXs(9997, "    \\n"), xs(9997)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandOutput, NoCommandGivesNone) { EXPECT_EQ(runCommandGetOutput(nullptr), nullptr); }

// The shell sees no descriptor of the capture but its own standard output:
// a read end left open in it would also keep the pipe from ever ending for
// a child that waits on it.
TEST(CommandOutput, ChildHoldsOnlyItsOwnEndOfThePipe) {
    // $$ is expanded by the shell to its own pid, so this lists the descriptors of the shell that
    // the capture started.
    char* out = runCommandGetOutput("ls -l /proc/$$/fd");
    ASSERT_NE(out, nullptr);
    const std::string listing(out);
    free(out);
    std::string stdoutTarget;
    std::vector<std::string> targets;
    for (const std::string& line : lines(listing)) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        // In "... 1 -> pipe:[n]" the descriptor number is the word just before " -> ", found by
        // searching back from the arrow for a space.
        const size_t nameStart = line.rfind(' ', arrow - 1) + 1;
        const std::string fd = line.substr(nameStart, arrow - nameStart);
        const std::string target = line.substr(arrow + 4);
        if (fd == "1") stdoutTarget = target;
        else targets.push_back(target);
    }
    // Both ends of one pipe show the same "pipe:[n]" target, so no other descriptor may match
    // standard output's target.
    ASSERT_EQ(stdoutTarget.rfind("pipe:", 0), 0u) << listing;
    for (const std::string& t : targets) EXPECT_NE(t, stdoutTarget) << listing;
}

TEST(CommandOutput, ChildIsWaitedFor) {
    // The second command closes its output and then sleeps, so the capture reads end of file
    // before the child exits; passing proves it waits for the exit as well.
    for (const char* command : {"echo done", "exec >&-; sleep 0.2"}) {
        SCOPED_TRACE(command);
        char* out = runCommandGetOutput(command);
        ASSERT_NE(out, nullptr);
        free(out);
        // Nothing left to reap: the capture waited for its child.
        errno = 0;
        // WNOHANG gives -1 with ECHILD only when no child is left at all: an unreaped one would
        // give its pid, and a running one 0.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(ProgramOutput, BothStreamsInTheOrderWrittenAndNoShell) {
    TempDir dir;
    const std::string planted = dir.sub("planted");
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        std::string expected;
    };
    // Holds command substitutions, a backslash and quotes; a shell reading it would create
    // planted, which is checked after the loop.
    const std::string odd = "$(touch " + planted + ") `touch " + planted + "` \\ \"q\" 'a'";
    const std::vector<Case> cases = {
        {"both streams", {"/bin/sh", "-c", "echo out1; echo err >&2; echo out2"}, "out1\nerr\nout2"},
        {"standard error only", {"/bin/sh", "-c", "echo 'java version \"1.8.0_151\"' >&2"},
         "java version \"1.8.0_151\""},
        {"arguments reach the program unread", {"/bin/echo", odd}, odd},
        {"trailing line breaks removed", {"/bin/sh", "-c", "printf 'x \\n\\r\\n' >&2"}, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char*> argv;
        for (const auto& a : c.argv) argv.push_back(a.c_str());
        // exec needs the argument list to end in a null pointer.
        argv.push_back(nullptr);
        char* out = runProgramGetOutput(argv.data());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), c.expected);
        free(out);
    }
    EXPECT_FALSE(ravel::test::exists(planted));
}

TEST(ProgramOutput, ProgramThatCannotStartGivesNone) {
    TempDir dir;
    const std::string missing = dir.sub("missing");
    const char* const argv[] = {missing.c_str(), "-version", nullptr};
    EXPECT_EQ(runProgramGetOutput(argv), nullptr);
    const char* const empty[] = {nullptr};
    // An empty argument list, holding only the terminator, also gives no output.
    EXPECT_EQ(runProgramGetOutput(empty), nullptr);
}

TEST(PathToExe, ReadsOwnExecutable) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char buffer[kPathMax];
    CaptureStdout log;
    ASSERT_EQ(getPathToExe(buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), self);
    EXPECT_NE(log.take().find("Path to exe is " + self + "\n"), std::string::npos);
}

TEST(PathToExe, SmallBufferIsCutAndTerminated) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char buffer[8];
    memset(buffer, 'z', sizeof buffer);
    CaptureStdout log;
    // A size of 5 leaves room for 4 characters and the terminator; buffer[5] keeps its 'z', and a
    // size of 0 fails with -1.
    ASSERT_EQ(getPathToExe(buffer, 5), 0);
    log.take();
    EXPECT_EQ(std::string(buffer), self.substr(0, 4));
    EXPECT_EQ(buffer[5], 'z');  // nothing written past the given size
    EXPECT_EQ(getPathToExe(buffer, 0), -1);
}

}  // namespace
