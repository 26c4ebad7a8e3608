// Another local user works against a user's own install and against the
// install lock; and an update whose runtime is installed already. The other
// user (test-racer, tests/standins/racer.cpp) plants and writes while the
// launcher runs: nothing of theirs may be run or passed on to java, and the
// run either finishes or fails cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/installfixture.h"
#include "tests/e2e/sandbox.h"
#include "tests/java/javafixture.h"
#include "tests/support/httpserver.h"

using namespace ravel::test;
using ravel::pack::P2Seal;
using ravel::pack::Package;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

constexpr unsigned kVictim = 4321;
constexpr unsigned kAttacker = 4322;
const std::string kPlanted = "-Dplanted=by-another-user";
const std::string kPrepareOnly = "QVPREPARE_FOR_LAUNCH_ONLY";

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : static_cast<mode_t>(-1);
}

uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Gives path and everything below it to uid; folders get mode folderMode.
void handOver(const std::string& path, unsigned uid, mode_t folderMode) {
    auto one = [&](const fs::path& p) {
        if (lchown(p.c_str(), uid, uid) != 0) throw std::runtime_error("cannot give away " + p.string());
        if (fs::is_directory(fs::symlink_status(p))) chmod(p.c_str(), folderMode);
    };
    one(path);
    for (const auto& e : fs::recursive_directory_iterator(path)) one(e.path());
}

// The stand-in java's record: one argument vector per start, "uid=N" first.
std::vector<Args> javaStarts(const std::string& log) { return recordBlocks(exists(log) ? readFile(log) : ""); }

bool isLaunch(const Args& start) {
    for (const auto& a : start) {
        if (a == "LaunchProbe") return true;
    }
    return false;
}

// The launcher does not wait for the java it starts: waits (at most 30
// seconds) until the stand-in has recorded n launches of the updater, and
// returns those.
std::vector<Args> waitForLaunches(const std::string& javaLog, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<Args> launches;
    do {
        launches.clear();
        for (auto& start : javaStarts(javaLog)) {
            if (isLaunch(start)) launches.push_back(start);
        }
        if (launches.size() >= n) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return launches;
}

// A file every sandbox user may write, for the stand-in java's record.
std::string sharedJavaLog(const Sandbox& box) {
    const std::string folder = box.sub("records");
    fs::create_directories(folder);
    chmod(folder.c_str(), 0777);
    const std::string log = folder + "/java-log";
    writeFile(log, "");
    chmod(log.c_str(), 0666);
    return log;
}

std::string javaLogEnv(const std::string& log) { return std::string(kJavaLogVariable) + "=" + log; }

std::string chmodLine(const std::string& folder) { return "[ChMod] Executing chmod 700 \"" + folder + "\"\n"; }

}  // namespace

// ---------------------------------------------------------------- per-user installs

// The folder holding a user's installs ends up closed to everybody else,
// whether the run makes it or finds it looser; one that is not the user's
// own is left as it is.
TEST(UserInstall, TheFolderOfTheUsersInstallsIsClosedToOthers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to add users";
    struct Row {
        std::string name;
        mode_t existing;       // mode of a ~/.Ravelkit made beforehand; 0: none
        unsigned existingOwner;
        bool tightened;        // the chmod line is logged
        mode_t mode;           // ~/.Ravelkit after the run
    };
    const std::vector<Row> rows = {
        {"a fresh user", 0, kVictim, true, 0700},
        {"others may pass through by name (0711)", 0711, kVictim, true, 0700},
        {"group may list it (0750)", 0750, kVictim, true, 0700},
        {"already closed", 0700, kVictim, false, 0700},
        {"another user's, open to all", 0777, kAttacker, false, 0777},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox box;
        const std::string home = box.addUser(kVictim);
        box.addUser(kAttacker);
        const std::string shared = home + "/.Ravelkit";
        if (row.existing != 0) {
            fs::create_directories(shared);
            chmod(shared.c_str(), row.existing);
            ASSERT_EQ(chown(shared.c_str(), row.existingOwner, row.existingOwner), 0);
        }
        fs::create_directories(box.sub("scratch"));
        const std::string pkg = writePackage(box, offlinePackage({}, box.sub("scratch")));
        const std::string javaLog = sharedJavaLog(box);

        const RunResult r = box.runAs(kVictim, pkg, {}, {javaLogEnv(javaLog)});
        const std::string log = stripPrefixes(r.out);
        EXPECT_EQ(r.exitCode, 0) << log << r.err;
        EXPECT_EQ(contains(log, chmodLine(shared)), row.tightened) << log;
        EXPECT_EQ(modeOf(shared), row.mode);
        EXPECT_EQ(ownerOf(shared), row.existing != 0 ? row.existingOwner : kVictim);
        // The install works as before: the user's updater starts.
        const auto launches = waitForLaunches(javaLog, 1);
        ASSERT_EQ(launches.size(), 1u) << log;
        EXPECT_EQ(launches[0][0], "uid=" + std::to_string(kVictim));
        EXPECT_TRUE(exists(shared + "/Ravelkit-Foo/" + appFolderName()));
    }
}

// An install made while ~/.Ravelkit was open to all (0777, folders 0777, the
// stored options file 0666): once the user's next run has closed it, another
// user who keeps writing into its runtime's java, the application's copy of
// it, the stored JVM options and the QVApps folder is refused, and the
// user's launch holds none of their options.
TEST(UserInstall, AnOlderOpenInstallIsClosedBeforeAnotherUserCanPlantOptions) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to add users";
    Sandbox box;
    const std::string home = box.addUser(kVictim);
    box.addUser(kAttacker);
    const std::string shared = home + "/.Ravelkit";
    const std::string master = shared + "/Ravelkit-Foo";
    const std::string G = master + "/" + updaterFolderName();
    const std::string R = master + "/" + runtimeFolderName();
    const std::string qvApps = master + "/QVApps";
    const std::string lso = qvApps + "/JRE-LastSuccessfulOptions-" + runtimeFolderName();
    const std::string lsoBytes = encodeLsoFile({"-Xss2m"});
    const Args racer = {"write", R + "/bin/java", R + "/bin/Foo", lso, qvApps};

    const auto makeOlderInstall = [&] {
        fs::remove_all(shared);
        installUpdater(G, LaunchFileFields{});
        writeRuntimeTree(R, RuntimeKind::kStandIn);
        // The application's copy of java, 0777 as launches make it.
        fs::copy_file(R + "/bin/java", R + "/bin/Foo");
        chmod((R + "/bin/Foo").c_str(), 0777);
        fs::create_directories(qvApps);
        writeFile(lso, lsoBytes);
        chmod(lso.c_str(), 0666);
        handOver(shared, kVictim, 0777);
    };
    fs::create_directories(box.sub("scratch"));
    // Same updater as installed, no application: the run only launches.
    const std::string pkg = writePackage(box, onlinePackage(box.sub("scratch"), "http://127.0.0.1:9/updates"));
    const std::string javaLog = sharedJavaLog(box);

    // While the folder is open, the other user's writes land: the targets
    // are the right ones.
    makeOlderInstall();
    const auto open = box.race({kAttacker, racer, kVictim, "/bin/sleep", {"0.5"}, {}});
    for (const std::string& landed : {R + "/bin/Foo", lso, qvApps + "/planted"}) {
        EXPECT_TRUE(contains(open.result, "wrote " + landed + "\n")) << open.result;
    }

    // The user's first run with the new launcher closes the folder and
    // launches as before.
    makeOlderInstall();
    const RunResult first = box.runAs(kVictim, pkg, {}, {javaLogEnv(javaLog)});
    const std::string firstLog = stripPrefixes(first.out);
    ASSERT_EQ(first.exitCode, 0) << firstLog << first.err;
    EXPECT_TRUE(contains(firstLog, chmodLine(shared))) << firstLog;
    ASSERT_EQ(modeOf(shared), 0700u);
    EXPECT_EQ(ownerOf(shared), kVictim);
    ASSERT_EQ(waitForLaunches(javaLog, 1).size(), 1u) << firstLog;

    // The next run, raced.
    const auto raced = box.race({kAttacker, racer, kVictim, pkg, {"x"}, {javaLogEnv(javaLog)}});
    const std::string log = stripPrefixes(raced.launcher.out);
    EXPECT_EQ(raced.launcher.exitCode, 0) << log << raced.launcher.err;
    EXPECT_FALSE(contains(raced.result, "wrote ")) << raced.result;
    EXPECT_FALSE(contains(log, chmodLine(shared))) << "closed once, not again\n" << log;
    EXPECT_EQ(readFile(lso), lsoBytes);
    EXPECT_FALSE(exists(qvApps + "/planted"));
    EXPECT_EQ(readFile(R + "/bin/Foo"), readFile(R + "/bin/java"));

    const auto launches = waitForLaunches(javaLog, 2);
    ASSERT_EQ(launches.size(), 2u) << log;
    const Args& launch = launches[1];
    EXPECT_EQ(launch[0], "uid=" + std::to_string(kVictim));
    EXPECT_EQ(launch.back(), "x");
    // The stored option was read; nothing of the other user's came along.
    EXPECT_NE(std::find(launch.begin(), launch.end(), "-Xss2m"), launch.end());
    for (const auto& a : launch) EXPECT_FALSE(contains(a, "planted")) << a;
    const auto props = propertiesFiles(G);
    ASSERT_EQ(props.size(), 2u);
    for (const auto& file : props) {
        const std::string bytes = readFile(G + "/" + file);
        EXPECT_TRUE(contains(bytes, "-Xss2m")) << file;
        EXPECT_FALSE(contains(bytes, "planted")) << file;
    }
}

// ---------------------------------------------------------------- the install lock

// Another user holds the lock on an all-users master folder (anybody can
// open it). A run with nothing to install never waits for it; a run that
// must install waits, says so once, and goes on once it is free.
TEST(InstallLock, AnotherUsersLockDelaysOnlyARunThatInstalls) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to add users and install for all";
    const std::string kMaster = "/opt/Ravelkit-Foo";  // as the launcher sees it
    const std::string waiting = "[Lock] Another launcher is installing into " + kMaster + ", waiting for it\n";
    const std::string done = "[Lock] The other launcher is done\n";
    enum class Before { kInstalled, kAttackersEmptyFolder };
    struct Row {
        std::string name;
        Before before;
        bool newer;  // the package carries newer versions of all three parts
        unsigned launcherUid;
        Args args;
        std::string holdSeconds;  // "": for the whole run
        bool waits;
        bool launches;
    };
    const std::vector<Row> rows = {
        {"nothing to install", Before::kInstalled, false, kVictim, {}, "", false, true},
        {"a newer version", Before::kInstalled, true, 0, {kPrepareOnly}, "2", true, false},
        {"a first install into a folder the other user made", Before::kAttackersEmptyFolder, false, kVictim, {}, "2",
         true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox box;
        box.addUser(kVictim);
        box.addUser(kAttacker);
        fs::create_directories(box.sub("scratch"));
        OfflineSetup setup;
        setup.installType = "perm_all";
        Package p = offlinePackage(setup, box.sub("scratch"));
        const std::string master = box.opt() + "/Ravelkit-Foo";
        if (row.before == Before::kInstalled) {
            const RunResult installed = box.run(writePackage(box, p, "installed.bin"), {kPrepareOnly});
            ASSERT_EQ(installed.exitCode, 0) << installed.out;
            ASSERT_EQ(modeOf(master), 0777u);
        } else {
            fs::create_directories(master);
            chmod(master.c_str(), 0777);
            ASSERT_EQ(chown(master.c_str(), kAttacker, kAttacker), 0);
        }
        if (row.newer) {
            p.tail.guVersion = "00032144439";
            p.tail.jreVersion = "00000000018";
            p.tail.appVersion = "00000000004";
        }
        const std::string pkg = writePackage(box, p);
        const std::string javaLog = sharedJavaLog(box);
        Args racer = {"flock", kMaster};
        if (!row.holdSeconds.empty()) racer.push_back(row.holdSeconds);
        // A run that waited for the whole hold would take 10 minutes: cut it
        // short.
        Args args = {"60", pkg};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto r = box.race({kAttacker, racer, row.launcherUid, "/usr/bin/timeout", args, {javaLogEnv(javaLog)}});
        const std::string log = stripPrefixes(r.launcher.out);
        ASSERT_EQ(r.launcher.exitCode, 0) << log << r.launcher.err << r.result;
        EXPECT_TRUE(contains(r.result, "locked " + kMaster + "\n")) << r.result;
        if (row.waits) {
            EXPECT_EQ(occurrences(log, waiting), 1u) << log;
            EXPECT_EQ(occurrences(log, done), 1u) << log;
            EXPECT_TRUE(inOrder(log, {waiting, done, "[Extractor] Renaming GU folder to "})) << log;
            EXPECT_TRUE(contains(r.result, "released " + kMaster + "\n")) << r.result;
            const std::string app = "Ravelkit-Foo-" + p.tail.appVersion + "-complete";
            EXPECT_TRUE(exists(master + "/" + app + "/data/app.txt")) << log;
        } else {
            EXPECT_FALSE(contains(log, "[Lock]")) << log;
        }
        const auto launches = waitForLaunches(javaLog, row.launches ? 1 : 0);
        EXPECT_EQ(launches.size(), row.launches ? 1u : 0u) << log;
        if (!launches.empty()) {
            EXPECT_EQ(launches[0][0], "uid=" + std::to_string(row.launcherUid));
        }
        EXPECT_TRUE(tempFolders(master).empty()) << log;
    }
}

// ---------------------------------------------------------------- an update without a runtime

// The vendor publishes a new updater only: the server still names the
// runtime version that an offline install put in place. It is not fetched
// again, the installed runtime starts the new updater, and its programs keep
// their execute bits.
TEST(AppOnlyUpdate, TheInstalledRuntimeTheServerNamesIsUsedAsItIs) {
    const std::string V = kInstallJreVersion;
    const std::string versionPath = std::string("/updates/Ravelkit-") + kInstallRuntimeName + "-version.txt";
    const Args noProxy = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    Sandbox box;
    HttpServer server;
    HttpReply versionFile;
    versionFile.body = V + "\n";
    server.route(versionPath, versionFile);

    fs::create_directories(box.sub("offline"));
    OfflineSetup setup;
    setup.runtime = RuntimeKind::kReal;
    const RunResult installed =
        box.run(writePackage(box, offlinePackage(setup, box.sub("offline")), "offline.bin"), {kPrepareOnly}, noProxy);
    ASSERT_EQ(installed.exitCode, 0) << installed.out;
    const std::string master = box.userMaster("Foo");
    const std::string R = master + "/" + runtimeFolderName();
    const Args programs = [&] {
        Args found = {"bin/java", "lib/jspawnhelper"};
        if (exists(R + "/bin/keytool")) found.push_back("bin/keytool");
        return found;
    }();

    fs::create_directories(box.sub("online"));
    Package p = onlinePackage(box.sub("online"), server.url("/updates"));
    const std::string newerUpdater = "00032144439";
    p.tail.guVersion = newerUpdater;
    p.params.push_back({"wrapper_autotest", "1"});  // no system runtime to copy
    const RunResult r = box.run(writePackage(box, p), {"a"}, noProxy);
    const std::string log = stripPrefixes(r.out);
    ASSERT_EQ(r.exitCode, 0) << log << r.err;

    EXPECT_EQ(server.requestPaths(), Args{versionPath});
    EXPECT_TRUE(inOrder(log, {
        "[Extractor] Our GU version is newer than existing latest version so will extract and run\n",
        "[JREDownload] JRE Version is " + V + "\n",
        "[JREDownload] JRE " + V + " is already installed\n",
        "[Extractor] Will now run latest GU Ravelkit-Ravelkit-" + newerUpdater + "-complete\n",
    })) << log;
    EXPECT_FALSE(contains(log, "[JREDownload] Downloading JRE")) << log;
    EXPECT_FALSE(contains(log, "[Rename] Could not rename")) << log;
    EXPECT_TRUE(tempFolders(master).empty()) << log;

    const std::string G = master + "/Ravelkit-Ravelkit-" + newerUpdater + "-complete";
    const ProbeReport probe = waitForProbe(G);
    ASSERT_TRUE(probe.done) << log;
    const auto files = propertiesFiles(G);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(probe.cmdline, (Args{R + "/bin/Foo", "-cp", G + "/classes", "LaunchProbe", G + "/" + files[0], "a"}));
    for (const auto& rel : programs) {
        const std::string path = R + "/" + rel;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << rel;
        EXPECT_EQ(modeOf(path) & 0111, modeOf(javaFixture().jre + "/" + rel) & 0111) << rel;
        EXPECT_NE(modeOf(path) & 0100, 0u) << rel;
    }
}
