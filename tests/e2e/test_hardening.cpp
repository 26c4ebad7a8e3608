// Launchers started together, and installs killed half-way: the install in
// the master folder is never corrupted and never started half-made.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/installfixture.h"
#include "tests/e2e/sandbox.h"

using namespace ravel::test;
namespace fs = std::filesystem;

namespace {


size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Every file below folder with its bytes, by path relative to it; links as
// "-> target".
std::map<std::string, std::string> contentsOf(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(e.path(), folder).string();
        if (e.is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            out[rel] = readFile(e.path().string());
        } else if (e.is_directory()) {
            out[rel] = "<folder>";
        }
    }
    return out;
}

// The launcher does not wait for the updater it starts: waits (at most 30
// seconds) until the stand-in java has logged n launches, and returns the log.
std::string waitForLaunches(const std::string& javaLog, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text = exists(javaLog) ? readFile(javaLog) : "";
    while (occurrences(text, "\nLaunchProbe\n") < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = exists(javaLog) ? readFile(javaLog) : "";
    }
    return text;
}

const std::vector<std::string>& componentFolders() {
    static const std::vector<std::string> names = {updaterFolderName(), runtimeFolderName(), appFolderName()};
    return names;
}

}  // namespace

TEST(Hardening, LaunchersStartedTogetherInstallOnceAndAllLaunch) {
    constexpr int kLaunchers = 8;
    constexpr int kRounds = 20;
    // Each round starts the launchers together on an empty master folder
    // and waits for all; the script prints each one's exit code.
    const std::string script =
        "i=0; pids=''; while [ $i -lt " + std::to_string(kLaunchers) +
        " ]; do \"$0\" > \"$1/out.$i\" 2>&1 & pids=\"$pids $!\"; i=$((i+1)); done;"
        " for p in $pids; do wait $p; echo \"exit $?\"; done";
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Sandbox box;
        const std::string pkg = writePackage(box, offlinePackage({}, box.root()));
        const std::string javaLog = box.sub("java-log");
        const RunResult r =
            box.run("/bin/sh", {"-c", script, pkg, box.root()}, {std::string(kJavaLogVariable) + "=" + javaLog});
        std::string logs;
        for (int i = 0; i < kLaunchers; ++i) logs += stripPrefixes(readFile(box.sub("out." + std::to_string(i))));
        EXPECT_EQ(occurrences(r.out, "exit 0\n"), static_cast<size_t>(kLaunchers)) << r.out << logs;
        // Every launcher started the updater; java ran once more, for the
        // class data archive of the one runtime installed.
        const std::string starts = waitForLaunches(javaLog, kLaunchers);
        EXPECT_EQ(occurrences(starts, "\nLaunchProbe\n"), static_cast<size_t>(kLaunchers)) << starts;
        EXPECT_EQ(occurrences(starts, "\n-Xshare:dump\n"), 1u) << starts;
        const std::string master = box.userMaster("Foo");
        std::vector<std::string> complete = namesContaining(master, "-complete");
        EXPECT_EQ(complete.size(), 3u) << logs;
        for (const auto& name : componentFolders()) EXPECT_TRUE(exists(master + "/" + name)) << name;
        EXPECT_TRUE(tempFolders(master).empty()) << logs;
        if (HasFailure()) break;
    }
}

// The launcher is killed (SIGKILL) at points spread over a first install:
// when it has written its n-th log line. The next start always ends with
// the complete install an uninterrupted run makes, and starts it.
TEST(Hardening, AnInstallKilledAnywhereIsCompletedByTheNextStart) {
    constexpr int kPoints = 20;
    // The reference: one uninterrupted install.
    Sandbox reference;
    const std::string refPkg = writePackage(reference, offlinePackage({}, reference.root()));
    const RunResult refRun = reference.run(refPkg, {"QVPREPARE_FOR_LAUNCH_ONLY"});
    ASSERT_EQ(refRun.exitCode, 0) << refRun.out;
    const size_t lines = linesOf(refRun.out).size();
    std::map<std::string, std::map<std::string, std::string>> expected;
    for (const auto& name : componentFolders()) expected[name] = contentsOf(reference.userMaster("Foo") + "/" + name);

    // Reads the launcher's output line by line through a pipe and kills it
    // at line $1; prints how far it got.
    const std::string killer =
        "mkfifo \"$2/out\"; \"$0\" > \"$2/out\" 2>&1 & pid=$!; n=0;"
        " while IFS= read -r line; do n=$((n+1)); if [ $n -ge \"$1\" ]; then kill -9 $pid; break; fi; done < \"$2/out\";"
        " wait $pid; echo \"exit $? at line $n: $line\"";
    for (int point = 1; point <= kPoints; ++point) {
        const size_t line = lines * point / (kPoints + 1);
        Sandbox box;
        const std::string pkg = writePackage(box, offlinePackage({}, box.root()));
        const std::string javaLog = box.sub("java-log");
        const std::vector<std::string> env = {std::string(kJavaLogVariable) + "=" + javaLog};
        const RunResult killed = box.run("/bin/sh", {"-c", killer, pkg, std::to_string(line), box.root()}, env);
        SCOPED_TRACE(killed.out);
        EXPECT_TRUE(contains(killed.out, "exit 137 at line")) << "the launcher ended before it was killed";
        // The next start, as a user would make it.
        const RunResult again = box.run(pkg, {}, env);
        const std::string log = stripPrefixes(again.out);
        EXPECT_EQ(again.exitCode, 0) << log;
        EXPECT_TRUE(contains(log, "[Extractor] Attempting spawn launch\n")) << log;
        EXPECT_GE(occurrences(waitForLaunches(javaLog, 1), "\nLaunchProbe\n"), 1u);
        const std::string master = box.userMaster("Foo");
        EXPECT_EQ(namesContaining(master, "-complete").size(), 3u) << log;
        for (const auto& name : componentFolders()) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(exists(master + "/" + name)) << log;
            const auto got = contentsOf(master + "/" + name);
            // The updater folder also holds what the launch added to it.
            for (const auto& [path, bytes] : expected[name]) {
                auto it = got.find(path);
                ASSERT_NE(it, got.end()) << path << " missing\n" << log;
                EXPECT_EQ(it->second, bytes) << path;
            }
        }
        // A run killed after the updater's rename leaves that version
        // installed; the next one extracts it again and, as the name is
        // taken, falls back to copying over it and keeps its temp folder.
        // The start after that removes it.
        const RunResult third = box.run(pkg, {"QVPREPARE_FOR_LAUNCH_ONLY"}, env);
        EXPECT_EQ(third.exitCode, 0) << third.out;
        EXPECT_TRUE(tempFolders(master).empty()) << third.out;
        if (HasFailure()) break;
    }
}
