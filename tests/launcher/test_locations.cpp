#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/limits.h"
#include "common/runend.h"
#include "install/locations.h"
#include "format/wrappertail.h"
#include "tests/support/testsupport.h"

using ravel::test::CaptureStdout;
using ravel::test::TempDir;
using ravel::test::UnshieldedDir;
using ravel::test::contains;
using ravel::test::listDir;
using ravel::test::writeFile;

TEST(Locations, FolderNameParts) {
    struct Case {
        const char* folder;
        const char* name;
        int matches;  // checkAppFolderName == 0
        int32_t version;
    };
    const std::vector<Case> cases = {
        {"Ravelkit-Foo-00000000012-complete", "Foo", 1, 12},
        {"Ravelkit-Foo-12-partial", "Foo", 1, 12},
        {"Ravelkit-Foo-version.txt", "Foo", 1, -1},
        {"Ravelkit-My-App-5-complete", "My-App", 0, 0},  // the name part is "My"
        {"Ravelkit-My-App-5-complete", "My", 1, 0},
        {"RavelkitTemp-1700000000-4-app", "1700000000", 1, 4},
        {"Ravelkit-Foo-abc-complete", "Foo", 1, 0},
        {"Ravelkit-foo-1-complete", "Foo", 0, 1},
        {"NoDashes", "NoDashes", 0, -1},
        {"Ravelkit-Foo", "Foo", 0, -1},
        // Compared as 32 bits the way the target's atol gives them: out of
        // range saturates, it never wraps (to 1, or to a negative number).
        {"Ravelkit-Ravelkit-4294967297-complete", "Ravelkit", 1, INT32_MAX},
        {"Ravelkit-Ravelkit-99999999999-complete", "Ravelkit", 1, INT32_MAX},
        {"Ravelkit-Ravelkit-2147483648-complete", "Ravelkit", 1, INT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(checkAppFolderName(c.folder, c.name) == 0, c.matches == 1);
        EXPECT_EQ(pickVersionFromAppFolderName(c.folder), c.version);
    }
}

TEST(Locations, FolderPaths) {
    char out[kPathMax];
    EXPECT_STREQ(makeAppFolder(out, "/opt/Ravelkit-Foo", "Ravelkit", "00032144438"),
                 "/opt/Ravelkit-Foo/Ravelkit-Ravelkit-00032144438-complete");
    EXPECT_STREQ(makeAppFolder(out, "/m/", "jre", ""), "/m/Ravelkit-jre--complete");
    TempDir dir;
    char a[kPathMax];
    char b[kPathMax];
    CaptureStdout quiet;
    ASSERT_NE(makeAppTempFolder(a, dir.path().c_str(), "x", "1"), nullptr);
    ASSERT_NE(makeAppTempFolder(b, dir.path().c_str(), "y", "2"), nullptr);
    const std::string prefix = dir.path() + "/RavelkitTemp-";
    EXPECT_EQ(std::string(a).rfind(prefix, 0), 0u);
    EXPECT_EQ(std::string(a).substr(std::string(a).size() - 6), "-2-app");  // "." and ".."
    // Formed in the same second with nothing changed in between: equal
    // (unless the second ticked over in between).
    if (std::string(a) != b) {
        EXPECT_NE(std::string(a).substr(prefix.size(), 10), std::string(b).substr(prefix.size(), 10));
    }
    char missing[kPathMax];
    ASSERT_NE(makeAppTempFolder(missing, "/nonexistent/folder", "x", "1"), nullptr);
    EXPECT_EQ(std::string(missing).substr(std::string(missing).size() - 6), "-0-app");
}

TEST(Locations, PicksTheNewestVersionFolder) {
    struct Case {
        std::string name;
        std::vector<std::string> entries;
        const char* want;  // nullptr: none
    };
    const std::vector<Case> cases = {
        {"highest wins",
         {"Ravelkit-Foo-00000000005-complete", "Ravelkit-Foo-00000000012-complete", "Ravelkit-Foo-version.txt"},
         "Ravelkit-Foo-00000000012-complete"},
        {"only the version file", {"Ravelkit-Foo-version.txt"}, nullptr},
        {"other names ignored", {"Ravelkit-Bar-9-complete", "logs", "QVApps"}, nullptr},
        {"non-number version 0 still wins over nothing", {"Ravelkit-Foo-x-complete"}, "Ravelkit-Foo-x-complete"},
        {"empty folder", {}, nullptr},
        // A wrapped 99999999999 (1215752191) would lose to 2147483000 and a
        // wrapped 4294967297 (1) to 5; saturated, the huge versions are the
        // newest, and the first of two equal ones listed is kept.
        {"huge versions are the newest",
         {"Ravelkit-Foo-00000000005-complete", "Ravelkit-Foo-99999999999-complete", "Ravelkit-Foo-2147483000-complete"},
         "Ravelkit-Foo-99999999999-complete"},
        {"a version that wraps to a small one still wins",
         {"Ravelkit-Foo-5-complete", "Ravelkit-Foo-4294967297-complete"},
         "Ravelkit-Foo-4294967297-complete"},
        {"a version that wraps negative is still seen",
         {"Ravelkit-Foo-3000000000-complete"},
         "Ravelkit-Foo-3000000000-complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir master;
        for (const auto& e : c.entries) mkdir(master.sub(e).c_str(), 0755);
        CaptureStdout out;
        char* got = pickAndAllocLatestFromMaster(master.path().c_str(), "Foo");
        const std::string log = out.take();
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.want);
        }
        free(got);
        if (c.name == "highest wins") {
            EXPECT_NE(log.find("[PickFolder] Folder Ravelkit-Foo-version.txt matches Foo with version -1\n"),
                      std::string::npos);
            EXPECT_NE(log.find("[PickFolder] Set latest to 12 Ravelkit-Foo-00000000012-complete\n"),
                      std::string::npos);
        }
    }
    CaptureStdout quiet;
    EXPECT_EQ(pickAndAllocLatestFromMaster("/nonexistent/master", "Foo"), nullptr);
}

TEST(Locations, EqualVersionsKeepTheOneListedFirst) {
    TempDir master;
    mkdir(master.sub("Ravelkit-Foo-7-complete").c_str(), 0755);
    mkdir(master.sub("Ravelkit-Foo-007-complete").c_str(), 0755);
    CaptureStdout quiet;
    char* got = pickAndAllocLatestFromMaster(master.path().c_str(), "Foo");
    ASSERT_NE(got, nullptr);
    // Whichever the listing returns first.
    std::string first;
    DIR* d = opendir(master.path().c_str());
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "Ravelkit-", 9) == 0) {
            first = e->d_name;
            break;
        }
    }
    closedir(d);
    EXPECT_EQ(got, first);
    free(got);
}

TEST(Locations, VersionComparison) {
    EXPECT_FALSE(versionNumber("00000000010") > pickVersionFromAppFolderName("Ravelkit-X-10-complete"));
    EXPECT_TRUE(versionNumber("00000000011") > pickVersionFromAppFolderName("Ravelkit-X-10-complete"));
    // Saturated on both sides, so huge texts keep their order against
    // ordinary ones and equal each other at the limit.
    struct Case {
        const char* package;
        const char* installed;
        bool newer;
    };
    const std::vector<Case> cases = {
        {"99999999999", "Ravelkit-X-00032144438-complete", true},
        {"00032144438", "Ravelkit-X-99999999999-complete", false},
        {"99999999999", "Ravelkit-X-2147483647-complete", false},
        {"2147483647", "Ravelkit-X-99999999999-complete", false},
        {"-99999999999", "Ravelkit-X-0-complete", false},
        {"-99999999999", "Ravelkit-X-version.txt", false},  // INT32_MIN < -1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.package) + " vs " + c.installed);
        EXPECT_EQ(versionNumber(c.package) > pickVersionFromAppFolderName(c.installed), c.newer);
    }
    EXPECT_EQ(versionNumber("-99999999999"), INT32_MIN);
    EXPECT_EQ(versionNumber("99999999999"), INT32_MAX);
}

TEST(WrapperTailFlags, IsSilent) {
    char a0[] = "x";
    char a1[] = "/S";
    char* args[] = {a0, a1};
    EXPECT_TRUE(isSilent("/S", 2, args));
    EXPECT_FALSE(isSilent("/s", 2, args));
    EXPECT_FALSE(isSilent("", 2, args));
    EXPECT_FALSE(isSilent("/S", 1, args));
}

// Temp folders are created exclusively: a name that is taken (by a folder or
// by a planted link) and not this run's own is skipped; this run's own is
// taken again, as the application is extracted into the updater's temp
// folder when its rename fell back to a copy.
TEST(Locations, RunTempFoldersAreCreatedExclusively) {
    TempDir dir;
    const std::string master = dir.sub("master");
    mkdir(master.c_str(), 0755);
    char formed[kPathMax];
    ASSERT_NE(makeAppTempFolder(formed, master.c_str(), "x", "1"), nullptr);
    // Someone else holds the formed name: a leftover folder, and a link.
    ASSERT_EQ(mkdir(formed, 0755), 0);
    // The same name with the count part moved on by n.
    auto moved = [&](int n) {
        std::string name = formed;
        const size_t end = name.rfind("-app");
        const size_t start = name.rfind('-', end - 1) + 1;
        return name.substr(0, start) + std::to_string(std::stol(name.substr(start, end - start)) + n) + "-app";
    };
    const std::string next = moved(1);
    ASSERT_EQ(symlink(dir.sub("elsewhere").c_str(), next.c_str()), 0);

    char made[kPathMax];
    snprintf(made, sizeof made, "%s", formed);
    CaptureStdout capture;
    ASSERT_EQ(createRunTempFolder(made), 0);
    const std::string log = capture.take();
    const std::string expected = moved(2);
    EXPECT_EQ(std::string(made), expected);
    EXPECT_NE(log.find(std::string("already exists, using ") + expected), std::string::npos) << log;
    EXPECT_FALSE(ravel::test::exists(dir.sub("elsewhere")));
    struct stat st {};
    ASSERT_EQ(lstat(made, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_TRUE(madeByThisRun(made));

    // The run's own folder is taken as it is; once kept, it counts as
    // someone else's.
    char again[kPathMax];
    snprintf(again, sizeof again, "%s", made);
    EXPECT_EQ(createRunTempFolder(again), 0);
    EXPECT_STREQ(again, made);
    keepAfterRun(made);
    EXPECT_EQ(createRunTempFolder(again), 0);
    EXPECT_STRNE(again, made);
    keepAfterRun(again);

    // A master folder that cannot be written: not made, nothing registered,
    // and no failure of the step: the caller decides.
    char denied[kPathMax];
    const Result<bool> deniedMade = makeRunTempFolder(denied, dir.sub("missing").c_str());
    ASSERT_TRUE(deniedMade.ok());
    EXPECT_FALSE(deniedMade.value());
    EXPECT_FALSE(madeByThisRun(denied));
}

TEST(Locations, TempFolderNames) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"RavelkitTemp-1765591200-4-app", true},
        {"RavelkitTemp-0-0-app", true},
        {"RavelkitTemp--4-app", false},
        {"RavelkitTemp-12-x-app", false},
        {"RavelkitTemp-12-4-app.old", false},
        {"RavelkitTemp-12-4-apps", false},
        {"RavelkitTemp-12-4", false},
        {"Ravelkit-Ravelkit-00032144438-complete", false},
        {"ravelkittemp-1-2-app", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(isTempFolderName(name), expected) << name;
}

// Leftovers of killed runs go; what only looks like one, or is not a
// folder of ours, stays, and no link is followed.
TEST(Locations, LeftoverTempFoldersAreRemovedAndNothingElse) {
    TempDir dir;
    namespace fs = std::filesystem;
    const std::string master = dir.sub("master");
    fs::create_directories(master + "/RavelkitTemp-100-3-app/lib/deep");
    writeFile(master + "/RavelkitTemp-100-3-app/lib/deep/f", "x");
    fs::create_directories(master + "/RavelkitTemp-101-4-app");
    fs::create_directories(master + "/Ravelkit-Ravelkit-00032144438-complete");
    fs::create_directories(master + "/RavelkitTemp-keep");
    writeFile(master + "/RavelkitTemp-102-5-app", "a file of that name");
    const std::string victim = dir.sub("victim");
    fs::create_directories(victim + "/inside");
    fs::create_symlink(victim, master + "/RavelkitTemp-103-6-app");
    fs::create_symlink(victim, master + "/RavelkitTemp-101-4-app/link");

    CaptureStdout capture;
    EXPECT_TRUE(removeLeftoverTempFolders(master.c_str()).ok());
    const std::string log = capture.take();
    EXPECT_EQ(listDir(master), (std::vector<std::string>{"Ravelkit-Ravelkit-00032144438-complete",
                                                         "RavelkitTemp-102-5-app", "RavelkitTemp-103-6-app",
                                                         "RavelkitTemp-keep"}));
    EXPECT_TRUE(fs::is_directory(victim + "/inside"));
    EXPECT_TRUE(contains(log, "[Extractor] Removed leftover temp folder " + master + "/RavelkitTemp-100-3-app\n")) << log;
    EXPECT_TRUE(contains(log, "[Extractor] Removed leftover temp folder " + master + "/RavelkitTemp-101-4-app\n")) << log;
}

// A killed run's tool may still create files under its temp folder's name
// after the next run removed the folder: that run forms the same name when
// it starts within the same second with as many entries in the master
// folder, and must not use it.
TEST(Locations, ARemovedLeftoverNameIsNotUsedAgain) {
    TempDir dir;
    const std::string master = dir.sub("master");
    ASSERT_EQ(mkdir(master.c_str(), 0755), 0);
    char formed[kPathMax];
    ASSERT_NE(makeAppTempFolder(formed, master.c_str(), "x", "1"), nullptr);
    ASSERT_EQ(mkdir(formed, 0755), 0);
    writeFile(std::string(formed) + "/archive.p2", "half written");

    CaptureStdout capture;
    ASSERT_TRUE(removeLeftoverTempFolders(master.c_str()).ok());
    ASSERT_FALSE(ravel::test::exists(formed));
    char made[kPathMax];
    snprintf(made, sizeof made, "%s", formed);
    ASSERT_EQ(createRunTempFolder(made), 0);
    const std::string log = capture.take();
    EXPECT_STRNE(made, formed);
    EXPECT_TRUE(contains(log, std::string("[Extractor] Temp folder ") + formed + " was left by a killed run, using " +
                                  made + "\n"))
        << log;
    EXPECT_FALSE(ravel::test::exists(formed));
    keepAfterRun(made);
}

// A path that would not fit is refused ("Path too long" logged) and fails
// the step with exit code 1 instead of being cut; nothing is created.
TEST(Locations, APathThatWouldNotFitFailsTheStep) {
    TempDir dir;
    // Fits on its own, not with anything joined to it.
    const std::string master = dir.path() + "/" + std::string(kPathMax - dir.path().size() - 8, 'm');
    char out[kPathMax];
    char runtimeName[kRuntimeNameSize] = "jre";
    // The joins that return the path fail by returning none.
    const auto joined = [](const char* path) { return path != nullptr ? Status() : Status(Failure{1}); };
    const std::vector<std::pair<const char*, std::function<Status()>>> steps = {
        {"makeAppFolder", [&] { return joined(makeAppFolder(out, master.c_str(), "Foo", "1")); }},
        {"makeAppTempFolder", [&] { return joined(makeAppTempFolder(out, master.c_str(), "x", "1")); }},
        {"makeRunTempFolder", [&] { return makeRunTempFolder(out, master.c_str()).status(); }},
        {"applyJreNameOverride",
         [&] { return applyJreNameOverride(master.c_str(), runtimeName, sizeof runtimeName); }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        CaptureStdout capture;
        const Status result = step();
        const std::string log = capture.take();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure().exitCode, 1);
        EXPECT_TRUE(contains(log, "[Utils] Path too long")) << log;
    }
    EXPECT_STREQ(runtimeName, "jre");
    EXPECT_TRUE(listDir(dir.path()).empty());
}

// As root, a shared master folder that belongs to another user is not held,
// and a temp folder that is no longer this run's own closed folder is not
// installed: the step fails with exit code 1 and leaves things as they are.
TEST(Locations, ForeignFoldersFailTheStep) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    UnshieldedDir dir;
    const unsigned nobody = 65534;
    dir.folder("foreign", 0777, nobody);
    dir.folder("master", 0777);
    dir.folder("master/RavelkitTemp-1-2-app", 0755);
    CaptureStdout capture;
    const Status held = holdSharedMasterFolder(dir.sub("foreign").c_str());
    const std::string temp = dir.sub("master/RavelkitTemp-1-2-app");
    const std::string version = dir.sub("master/Ravelkit-Foo-1-complete");
    const Result<bool> installed = installTempFolder(temp.c_str(), version.c_str());
    const std::string log = capture.take();

    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.failure().exitCode, 1);
    EXPECT_TRUE(contains(log, "[Extractor] Refusing to install as root into " + dir.sub("foreign") +
                                  ": it belongs to another user\n"))
        << log;
    struct stat st {};
    ASSERT_EQ(stat(dir.sub("foreign").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);  // no sticky bit

    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.failure().exitCode, 1);
    EXPECT_TRUE(contains(log, "[Extractor] Refusing " + temp + ": it is not this run's own folder any more\n"))
        << log;
    EXPECT_TRUE(ravel::test::exists(temp));
    EXPECT_FALSE(ravel::test::exists(version));
}
