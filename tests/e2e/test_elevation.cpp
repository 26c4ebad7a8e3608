// The elevation road: an all-users install started by a user who cannot
// write /opt runs itself as root through an elevation tool, then again as
// the user. The tools are stand-ins (tests/standins/elevate.cpp) installed
// set-user-id root; the launcher runs as an unprivileged user of the
// sandbox's passwd file, with a private /tmp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "tests/e2e/installfixture.h"
#include "tests/e2e/sandbox.h"
#include "tests/java/javafixture.h"

using namespace ravel::test;
using ravel::pack::Package;

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

constexpr uid_t kUser = 4321;
const std::string kPackage = "/mnt/my app.bin";  // where the launcher sees itself


// The records of a log written as "line... --" blocks.
std::vector<Args> blocks(const std::string& text) { return recordBlocks(text); }

// The sandbox seen from inside the namespace: its root at /mnt, its "tmp"
// over /tmp, its "opt" over /opt.
class ElevationBox {
public:
    explicit ElevationBox(const Args& tools) {
        chmod(box_.root().c_str(), 0755);
        writeFile(box_.sub("passwd"), readFile(box_.sub("passwd")) + "tester:x:" + std::to_string(kUser) + ":" +
                                          std::to_string(kUser) + ":tester:/mnt/home:/bin/sh\n");
        for (const char* dir : {"tmp", "records", "tools"}) fs::create_directories(box_.sub(dir));
        chmod(box_.sub("tmp").c_str(), 01777);
        chmod(box_.sub("records").c_str(), 0777);
        for (const char* record : {"records/elevate", "records/java"}) {
            writeFile(box_.sub(record), "");
            chmod(box_.sub(record).c_str(), 0666);
        }
        for (const auto& tool : tools) {
            const std::string path = box_.sub("tools/" + tool);
            fs::copy_file(buildDir() + "/bin/test-elevate", path);
            chmod(path.c_str(), 04755);
        }
        OfflineSetup setup;
        setup.installType = "perm_all";
        fs::create_directories(box_.sub("scratch"));
        package_ = offlinePackage(setup, box_.sub("scratch"));
    }
    const Sandbox& box() const { return box_; }
    std::string tmp(const std::string& name) const { return box_.sub("tmp/" + name); }
    std::string opt(const std::string& name) const { return box_.opt() + "/Ravelkit-Foo/" + name; }

    struct Run {
        RunResult result;
        std::string log;
        std::vector<Args> elevations;  // each tool start's argument vector
        std::vector<Args> javaStarts;  // "uid=N" then the argument vector
    };
    // The launcher runs with PATH set to path, in the working directory cwd
    // as seen inside the namespace (empty: the test's own).
    Run run(const Args& args, const std::string& path = "/mnt/tools", const std::string& cwd = "") {
        writePackage(box_, package_, "my app.bin");
        const std::string script =
            "mount --bind \"$RAVEL_ROOT\" /mnt && mount --bind /mnt/tmp /tmp && "
            "{ [ -z \"$RAVEL_CWD\" ] || cd \"$RAVEL_CWD\"; } && "
            "exec /usr/bin/env PATH=\"$RAVEL_PATH\" /usr/bin/setpriv --reuid=" + std::to_string(kUser) +
            " --regid=" + std::to_string(kUser) + " --clear-groups \"$@\"";
        Args argv = {"-c", script, "sh", kPackage};
        argv.insert(argv.end(), args.begin(), args.end());
        Run r;
        r.result = box_.run("/bin/sh", argv,
                            {"RAVEL_ROOT=" + box_.root(), "RAVEL_PATH=" + path, "RAVEL_CWD=" + cwd,
                             "RAVEL_ELEVATE_LOG=/mnt/records/elevate",
                             std::string(kJavaLogVariable) + "=/mnt/records/java"});
        r.log = stripPrefixes(r.result.out);
        r.elevations = blocks(readFile(box_.sub("records/elevate")));
        // The launched java is not waited for by the launcher: give it time
        // to leave its record.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const bool launched = contains(r.log, "[Extractor] Attempting spawn launch\n");
        do {
            r.javaStarts = blocks(readFile(box_.sub("records/java")));
            if (!launched || r.javaStarts.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (true);
        return r;
    }

private:
    Sandbox box_;
    Package package_;
};

uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

}  // namespace

class Elevation : public ::testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "needs root to install the set-user-id stand-ins";
    }
};

TEST_F(Elevation, InstallsAsRootThenRelaunchesAsTheUser) {
    ElevationBox e({"gksudo", "kdesudo", "beesu", "pkexec"});
    // A link planted under a fixed /tmp name must be replaced, never written
    // through.
    writeFile(e.box().sub("victim"), "victim\n");
    fs::create_symlink("/mnt/victim", e.tmp("nativesplash.png"));
    ASSERT_EQ(lchown(e.tmp("nativesplash.png").c_str(), kUser, kUser), 0);

    const auto r = e.run({"a b", "c"});
    ASSERT_EQ(r.result.exitCode, 0) << r.log << r.result.err;

    // Files in /tmp: the package's own, under their fixed names.
    EXPECT_EQ(readFile(e.box().sub("victim")), "victim\n");
    EXPECT_FALSE(fs::is_symlink(e.tmp("nativesplash.png")));
    EXPECT_EQ(readFile(e.tmp("nativesplash.png")), readFile(splashPicturePath()));
    EXPECT_EQ(readFile(e.tmp("lzma32")), readFile(buildDir() + "/bin/lzma32"));
    EXPECT_EQ(listDir(e.box().sub("tmp")), (Args{"lzma32", "nativesplash.png"}));

    // One elevated run, as the table says for gksudo.
    ASSERT_EQ(r.elevations.size(), 1u) << r.log;
    EXPECT_EQ(r.elevations[0], (Args{"/mnt/tools/gksudo", "-k", "/mnt/my\\ app.bin", "a\\ b", "c",
                                     "QVPREPARE_FOR_LAUNCH_ONLY"}));

    // The elevated run installed as root into /opt and launched nothing;
    // the relaunch ran as the user without extraction and started java.
    const std::string G = e.opt(updaterFolderName());
    const std::string R = e.opt(runtimeFolderName());
    EXPECT_EQ(ownerOf(G + "/RavelkitLaunch"), 0u);
    EXPECT_EQ(ownerOf(R + "/bin/java"), 0u);
    EXPECT_TRUE(exists(e.opt(appFolderName()) + "/data/app.txt"));
    const auto props = propertiesFiles(G);
    ASSERT_EQ(props.size(), 1u) << r.log;
    EXPECT_EQ(ownerOf(G + "/" + props[0]), kUser);
    ASSERT_EQ(r.javaStarts.size(), 2u) << r.log;
    // As the launcher sees them, inside the namespace.
    const std::string inG = "/opt/Ravelkit-Foo/" + updaterFolderName();
    const std::string inR = "/opt/Ravelkit-Foo/" + runtimeFolderName();
    ASSERT_EQ(r.javaStarts[0].size(), 3u);
    EXPECT_EQ(r.javaStarts[0][0], "uid=0");
    // Root ran the runtime's java from its temp folder, which only root
    // could enter, in the master folder that it held sticky meanwhile (so
    // that nobody could rename the temp folder away), then opened both.
    EXPECT_EQ(r.javaStarts[0][1].rfind("/opt/Ravelkit-Foo/RavelkitTemp-", 0), 0u) << r.javaStarts[0][1];
    EXPECT_TRUE(inOrder(r.log, {"[Extractor] Keeping other users from renaming this run's folders in "
                                "/opt/Ravelkit-Foo until it is done\n",
                                "-Xshare:dump", "[ChMod] Executing chmod 777 \"" + inG + "\"\n",
                                "[ChMod] Executing chmod 777 \"/opt/Ravelkit-Foo\"\n",
                                "[Extractor] Will now run latest GU"}))
        << r.log;
    struct stat master {};
    ASSERT_EQ(stat(e.opt("").c_str(), &master), 0);
    EXPECT_EQ(master.st_mode & 07777, 0777u);
    EXPECT_EQ(r.javaStarts[0][2], "-Xshare:dump");
    EXPECT_EQ(r.javaStarts[1], (Args{"uid=" + std::to_string(kUser), inR + "/bin/Foo", "-cp", inG + "/classes",
                                     "LaunchProbe", inG + "/" + props[0], "a b", "c"}));

    EXPECT_TRUE(inOrder(r.log, {
        "[Extractor] Unable to create GU Temp folder - assuming elevation required\n",
        "[Extractor] Native Splash PNG path is /tmp/nativesplash.png\n",
        "[Extractor] Configuring splash\n",
        "[Extractor] Performing elevated setup and launch",
        "[SUDO] Elevation required.\n",
        "[SUDO] On Linux, UI-based elevation utility is required. Searching for an available one...\n",
        "[SUDO] Found GKSudo\n\n",
        "[SUDO] Elevate command is located at /mnt/tools/gksudo\n",
        "[SUDO] ======      Launching elevated setup    ======\n",
        // the elevated run, prepare-only
        "[Extractor] Will now run latest GU " + updaterFolderName() + "\n",
        "[SUDO] Elevated setup complete\n",
        "[SUDO] ======      Relaunching post setup      ======\n",
        "[Extractor] Running without extraction now\n",
        "[Extractor] Attempting spawn launch\n",
        "[SUDO] Relaunch complete\n",
    })) << r.log;
    EXPECT_FALSE(contains(r.log, "[SUDO] Found KDESudo"));
}

TEST_F(Elevation, ToolIsChosenByPreferenceWithItsOptionAndEscaping) {
    struct Row {
        std::string name;
        Args tools;
        Args userArgs;
        std::string found;
        Args expected;  // the tool's argument vector
    };
    const std::vector<Row> rows = {
        {"kdesudo before beesu, no option, no arguments", {"kdesudo", "beesu"}, {}, "[SUDO] Found KDESudo\n\n",
         {"/mnt/tools/kdesudo", "/mnt/my\\ app.bin", "QVPREPARE_FOR_LAUNCH_ONLY"}},
        {"beesu before pkexec", {"beesu", "pkexec"}, {"x y"}, "[SUDO] Found BeeSU\n\n",
         {"/mnt/tools/beesu", "-m", "/mnt/my\\ app.bin", "x\\ y", "QVPREPARE_FOR_LAUNCH_ONLY"}},
        {"pkexec passes blanks unchanged", {"pkexec"}, {"x y", ""}, "[SUDO] Found PKExec\n\n",
         {"/mnt/tools/pkexec", "/mnt/my app.bin", "x y", "", "QVPREPARE_FOR_LAUNCH_ONLY"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ElevationBox e(row.tools);
        const auto r = e.run(row.userArgs);
        EXPECT_EQ(r.result.exitCode, 0) << r.log;
        EXPECT_TRUE(contains(r.log, row.found)) << r.log;
        ASSERT_EQ(r.elevations.size(), 1u) << r.log;
        EXPECT_EQ(r.elevations[0], row.expected);
        // The relaunch received the user arguments unescaped.
        ASSERT_EQ(r.javaStarts.size(), 2u) << r.log;
        const Args& launch = r.javaStarts[1];
        ASSERT_GE(launch.size(), row.userArgs.size());
        EXPECT_EQ(Args(launch.end() - static_cast<long>(row.userArgs.size()), launch.end()), row.userArgs);
    }
}

TEST_F(Elevation, WithoutAToolTheRunEndsWith1) {
    ElevationBox e({});
    const auto r = e.run({"a"});
    EXPECT_EQ(r.result.exitCode, 1) << r.log;
    EXPECT_TRUE(inOrder(r.log, {
        "[SUDO] On Linux, UI-based elevation utility is required. Searching for an available one...\n",
        "********************************************",
        "[ERROR] This application requires root access, but was unable to identify a UI-based elevation utility "
        "to use.\n",
        "[ERROR] Currently supported utilities are gksudo, kdesudo, beesu and pkexec.\n",
        "********************************************",
    })) << r.log;
    EXPECT_FALSE(contains(r.log, "[SUDO] Elevate command is located at"));
    EXPECT_TRUE(r.elevations.empty());
    EXPECT_TRUE(r.javaStarts.empty());
    EXPECT_TRUE(listDir(e.box().opt()).empty());
}

TEST_F(Elevation, ALinkOfAnotherUserInTmpIsLeftAloneAndTheRunGoesOn) {
    ElevationBox e({"pkexec"});
    writeFile(e.box().sub("victim"), "victim\n");
    fs::create_symlink("/mnt/victim", e.tmp("nativesplash.png"));  // root's, in a sticky folder
    const auto r = e.run({});
    EXPECT_EQ(r.result.exitCode, 0) << r.log;
    EXPECT_EQ(readFile(e.box().sub("victim")), "victim\n");
    EXPECT_TRUE(fs::is_symlink(e.tmp("nativesplash.png")));
    EXPECT_TRUE(contains(r.log, "[Extractor] Unable to place /tmp/nativesplash.png")) << r.log;
    EXPECT_EQ(readFile(e.tmp("lzma32")), readFile(buildDir() + "/bin/lzma32"));
    EXPECT_EQ(r.elevations.size(), 1u);
}

// The user's PATH holds an empty entry, and the working directory, a folder
// of another user, holds that user's own gksudo and pkexec. An empty entry
// must not stand for the working directory: their program would be handed
// the user's request for root rights. It never runs, whatever else is found.
TEST_F(Elevation, AnEmptyPathEntryNeverPicksAToolFromTheWorkingDirectory) {
    constexpr uid_t kOther = 4322;
    struct Row {
        std::string name;
        std::string path;
        Args tools;     // set-user-id stand-ins in /mnt/tools
        bool elevates;  // else: no tool is found
    };
    const std::vector<Row> rows = {
        {"an empty entry first", ":/mnt/tools", {"pkexec"}, true},
        {"empty entries last", "/mnt/tools::", {"pkexec"}, true},
        {"an empty entry in the middle", "/mnt/none::/mnt/tools", {"pkexec"}, true},
        {"an empty entry and no tool elsewhere", ":/mnt/tools", {}, false},
        {"only empty entries", "::", {}, false},
        {"an empty PATH", "", {}, false},
    };
    // Records its start, then ends the launcher that ran it: a launcher
    // whose elevation installed nothing would start itself again and again.
    const std::string planted =
        "#!/bin/sh\n{ echo \"uid=$(/usr/bin/id -u)\"; for a in \"$0\" \"$@\"; do echo \"$a\"; done; echo --; } "
        ">> /mnt/records/planted\nkill -KILL $PPID\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ElevationBox e(row.tools);
        const std::string work = e.box().sub("work");
        fs::create_directories(work);
        for (const char* tool : {"gksudo", "pkexec"}) {
            const std::string path = work + "/" + tool;
            writeFile(path, planted);
            chmod(path.c_str(), 0755);
            ASSERT_EQ(lchown(path.c_str(), kOther, kOther), 0);
        }
        ASSERT_EQ(chown(work.c_str(), kOther, kOther), 0);
        const std::string record = e.box().sub("records/planted");
        writeFile(record, "");
        chmod(record.c_str(), 0666);

        const auto r = e.run({"a"}, row.path, "/mnt/work");
        EXPECT_EQ(readFile(record), "") << r.log;
        EXPECT_FALSE(contains(r.log, "[SUDO] Found GKSudo")) << r.log;
        if (row.elevates) {
            EXPECT_EQ(r.result.exitCode, 0) << r.log;
            EXPECT_TRUE(contains(r.log, "[SUDO] Elevate command is located at /mnt/tools/pkexec\n")) << r.log;
            ASSERT_EQ(r.elevations.size(), 1u) << r.log;
            EXPECT_EQ(r.elevations[0].front(), "/mnt/tools/pkexec");
            EXPECT_EQ(r.javaStarts.size(), 2u) << r.log;
        } else {
            EXPECT_EQ(r.result.exitCode, 1) << r.log;
            EXPECT_TRUE(inOrder(r.log, {
                "[SUDO] On Linux, UI-based elevation utility is required. Searching for an available one...\n",
                "[ERROR] This application requires root access, but was unable to identify a UI-based elevation "
                "utility to use.\n",
            })) << r.log;
            EXPECT_FALSE(contains(r.log, "[SUDO] Elevate command is located at")) << r.log;
            EXPECT_TRUE(r.elevations.empty());
            EXPECT_TRUE(r.javaStarts.empty());
            EXPECT_TRUE(listDir(e.box().opt()).empty());
        }
    }
}

// The user cancels the elevation (the tool ends with 126 and installs
// nothing). The relaunch that follows still cannot install: it must end
// rather than elevate again, or every cancel would bring the prompt back and
// a failing tool would start launchers without end.
TEST_F(Elevation, ACancelledElevationIsNotTriedAgainByTheRelaunch) {
    ElevationBox e({});
    const std::string tool = e.box().sub("tools/pkexec");
    writeFile(tool, "#!/bin/sh\n{ for a in \"$0\" \"$@\"; do echo \"$a\"; done; echo --; } >> \"$RAVEL_ELEVATE_LOG\"\n"
                    "exit 126\n");
    chmod(tool.c_str(), 0755);
    const auto r = e.run({"a"});
    EXPECT_EQ(r.result.exitCode, 0) << r.log;
    ASSERT_EQ(r.elevations.size(), 1u) << r.log;
    EXPECT_TRUE(inOrder(r.log, {
        "[SUDO] ======      Launching elevated setup    ======\n",
        "[SUDO] Elevated setup complete\n",
        "[SUDO] ======      Relaunching post setup      ======\n",
        "[Extractor] Unable to create GU Temp folder - assuming elevation required\n",
        "[SUDO] Elevation is still required after the elevated setup; giving up\n",
        "[SUDO] Relaunch complete\n",
    })) << r.log;
    EXPECT_TRUE(r.javaStarts.empty());
    EXPECT_TRUE(listDir(e.box().opt()).empty());
}
