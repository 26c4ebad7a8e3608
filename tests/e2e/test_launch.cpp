// The launcher's decision and the road without extraction, up to a running
// Java process: a jlink runtime from the machine's JDK as the private
// runtime, and a Java probe standing in for the updater.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/sandbox.h"
#include "tests/java/javafixture.h"

using namespace ravel::test;
using ravel::pack::Package;

namespace {

using Args = std::vector<std::string>;

// kUpdater embeds kGuVersion, so a package with this guVersion counts as the same updater version
// as the installed one.
const std::string kGuVersion = "00032144438";
const std::string kUpdater = "Ravelkit-Ravelkit-" + kGuVersion + "-complete";
const std::string kRuntime = "Ravelkit-jre17-00000000017-complete";


// A sandbox whose per-user master folder for Foo holds what a run would
// find installed.
class Installation {
public:
    // The master folder is created up front, so a run always finds it, even with nothing
    // installed. box_ is declared before master_, so it is built first and can supply the path.
    Installation() : master_(box_.userMaster("Foo")) { std::filesystem::create_directories(master_); }
    const Sandbox& box() const { return box_; }
    const std::string& master() const { return master_; }
    std::string in(const std::string& name) const { return master_ + "/" + name; }

    // Installs an updater, with the given launch file fields, into the named version folder,
    // kUpdater by default.
    void updater(const LaunchFileFields& setup = {}, const std::string& folder = kUpdater) {
        installUpdater(in(folder), setup);
    }
    void runtime() { installRuntime(in(kRuntime)); }
    // The last-successful-options file is named after the runtime folder; the launcher reads its
    // entries as extra JVM options.
    void lso(const Args& entries) {
        std::filesystem::create_directories(in("QVApps"));
        writeFile(in("QVApps/JRE-LastSuccessfulOptions-" + kRuntime), encodeLsoFile(entries));
    }

    struct Run {
        RunResult result;
        std::string log;
    };
    // Writes the package into the sandbox, runs it with args, and pairs the result with its log
    // with the prefixes stripped.
    Run run(const Package& p, const Args& args = {}) const { return finish(box_.run(writePackage(box_, p), args)); }
    // Runs the package through "sh -c script package extra..." inside the
    // sandbox, so the script can change the namespace first.
    Run runThrough(const Package& p, const std::string& script, const Args& extra) const {
        // Inside the script, $0 is the package path and $1 onwards are the extra arguments.
        Args args = {"-c", script, writePackage(box_, p)};
        args.insert(args.end(), extra.begin(), extra.end());
        return finish(box_.run("/bin/sh", args));
    }
    // The run is expected to report this path as launched_from_dynprops.
    std::string packagePath() const { return box_.sub("package.bin"); }

private:
    static Run finish(RunResult r) {
        Run out{r, stripPrefixes(r.out)};
        return out;
    }
    Sandbox box_;
    std::string master_;
};

// Sets jre_name to the runtime's name, plus a parameter with an empty value, so empty values are
// checked too.
Package launchPackage() {
    Package p = basicPackage();
    p.params = {{"jre_name", "jre17"}, {"empty", ""}};
    return p;
}

// Rows 1 to 12 as the run builds them from launchPackage().
ExpectedProps packageProps(const Package& p) {
    // Each package parameter becomes a dyn property, and each Tail field a stat property; callers
    // add the run's own stat rows after these.
    ExpectedProps props;
    for (const auto& param : p.params) props.dyn(param.name, param.value);
    const auto& t = p.tail;
    props.stat("update_url", t.updateUrl)
        .stat("install_type", t.installType)
        .stat("min_splash_ms", t.minSplashMs)
        .stat("qvsig_public_key", t.publicKey)
        .stat("can_override_splash", t.canOverrideSplash)
        .stat("app_name", t.appName)
        .stat("wrapper_app_version", t.appVersion)
        .stat("wrapper_gu_version", t.guVersion)
        .stat("silent_parameter", t.silentParameter)
        .stat("java_version", t.requiredJavaVersion);
    return props;
}

}  // namespace

TEST(Launch, StartsTheInstalledUpdaterWithTheExactCommandLineAndProperties) {
    Installation inst;
    LaunchFileFields setup;
    setup.jvmMem = 64;
    setup.jvmStack = 16;
    setup.classPath = {"classes", "lib/none.jar"};
    setup.extraArgs = {"-fast", "two words"};
    inst.updater(setup);
    inst.runtime();
    // "-Dprobe.long=" is 13 characters, and 137 x's bring it to 150, longer than the 99 characters
    // the log keeps.
    const std::string longOption = "-Dprobe.long=" + std::string(137, 'x');  // 150 characters
    inst.lso({"-Xss2m", longOption});
    const Package p = launchPackage();

    const auto r = inst.run(p, {"file1", "", "x y"});
    EXPECT_EQ(r.result.exitCode, 0) << r.log;
    const std::string G = inst.in(kUpdater);
    const ProbeReport probe = waitForProbe(G);
    ASSERT_TRUE(probe.done) << r.log;
    const auto files = propertiesFiles(G);
    ASSERT_EQ(files.size(), 1u);
    const std::string exe = inst.in(kRuntime) + "/bin/Foo";
    // jvmMem and jvmStack appear as -Xmx64m and -Xms16m, and the class path entries are joined
    // with ':'. The LSO options follow the class path and come before the main class. The empty
    // user argument is kept as its own argument.
    EXPECT_EQ(probe.cmdline, (Args{exe, "-Xmx64m", "-Xms16m", "-cp", G + "/classes:" + G + "/lib/none.jar", "-Xss2m",
                                   longOption, "LaunchProbe", G + "/" + files[0], "-fast", "two words", "file1", "",
                                   "x y"}));
    const std::string expected = packageProps(p)
                                     .stat("update_url", "http://127.0.0.1:9/updates/")
                                     .stat("app_dir", G)
                                     .stat("jre_name", "jre17")
                                     .stat("launched_from_dynprops", inst.packagePath())
                                     .stat("jvm_options_count", "2")
                                     .stat("jvm_options_0", "-Xss2m")
                                     .stat("jvm_options_1", longOption)
                                     .bytes();
    EXPECT_EQ(probe.properties, expected);
    EXPECT_EQ(readFile(G + "/" + files[0]), expected);
    EXPECT_TRUE(contains(probe.parent, "launcherExitedFirst=true\n")) << probe.parent;

    struct stat st {};
    ASSERT_EQ(stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    // The log cuts long property values to their first 99 characters plus "...". The last argument
    // has index 13: the exe is index 0, and "x y" is the fourteenth argument.
    EXPECT_TRUE(inOrder(r.log, {
        "[Extractor] Latest GU version exists: " + kUpdater + "\n",
        "[Extractor] Existing JRE exists: " + kRuntime + "\n",
        "[Extractor] Latest GUversion is newer or same as our version so will just run\n",
        "[Extractor] Running without extraction now\n",
        "+++ Start: Launching\n",
        "[Extractor] Launching '" + kUpdater + "' from master folder '" + inst.master() + "' of class 0 using JRE 'jre17'\n",
        "[Extractor] Using private JRE " + kRuntime + "\n",
        "[Extractor] JRE LSO file is " + inst.in("QVApps/JRE-LastSuccessfulOptions-" + kRuntime) + "\n",
        "[Extractor] Building classpath\n",
        "[Extractor] Creating launch properties\n",
        "[Extractor] Checking LSO file\n",
        "[Extractor] JRE LSO file exists\n",
        "[Extractor] Found 2 JVM Options\n",
        "[Extractor] Launch Prop: jvm_options_0 = -Xss2m\n",
        "[Extractor] Launch Prop: jvm_options_1 = " + longOption.substr(0, 99) + "...\n",
        "[Extractor] Writing launch properties file\n",
        "[Extractor] Writing launch properties to " + G + "/" + files[0] + "\n",
        "[Extractor] Launch properties length is " + std::to_string(expected.size()) + "\n",
        "[Extractor] Writing to file\n",
        "[Extractor] Finished writing launch properties file\n",
        "[Extractor] Reading 2 extra args\n",
        "[Extractor] Read JRE compatibility class CompatProbe\n",
        "[Extractor] Appending 3 command line args\n",
        "[Extractor] Executable: " + exe + "\n",
        "[Extractor] Argument 0: " + exe + "\n",
        "[Extractor] Argument 13: x y\n",
        "[Extractor] This is a newer extractor... launchclass is 0\n",
        "[Extractor] JRE folder is " + inst.in(kRuntime) + "\n",
        "[Extractor] Attempting spawn launch\n",
        "+++ Start: Spawn launch\n\n",
        "[Utils] Closing logging file.\n",
    })) << r.log;
    // The log file is complete and closed inside the spawn section.
    const auto logs = listDir(inst.in("logs"));
    // A single log file was written for the run, in the master's logs folder.
    ASSERT_EQ(logs.size(), 1u);
    const std::string fileLog = stripPrefixes(readFile(inst.in("logs/" + logs[0])));
    // The file's last lines must be the spawn section's header followed by the closing line,
    // showing the log was closed during the spawn.
    const std::string end = "+++ Start: Spawn launch\n\n++++++++++++++++++++++++++++++++++++++++++++++++\n"
                            "[Utils] Closing logging file.\n";
    ASSERT_GE(fileLog.size(), end.size());
    EXPECT_EQ(fileLog.substr(fileLog.size() - end.size()), end);
}

TEST(Launch, DecisionTable) {
    struct Row {
        std::string name;
        bool updaterInstalled;
        bool runtimeInstalled;
        std::string guVersion;
        std::string appVersion;
        std::string installedApp;  // version folder of the application, or none
        bool runs;
        std::string logged;
    };
    // App versions compare as numbers, not text: the folder "Ravelkit-Foo-5-complete" matches a
    // package appVersion of 00000000005. A package's 01300000000 is below 2^31, so an installed
    // 99999999999, saturated, still counts as newer or the same.
    const std::vector<Row> rows = {
        {"not both installed", true, false, kGuVersion, "", "", false,
         "[Extractor] No latest GU or JRE version exists, will check tail for online/offline info\n"},
        {"package without updater", true, true, "", "00000000009", "", true,
         "[Extractor] Latest GUversion is newer or same as our version so will just run\n"},
        {"package updater newer", true, true, "00032144439", "", "", false,
         "[Extractor] Our GU version is newer than existing latest version so will extract and run\n"},
        {"no application in the package", true, true, kGuVersion, "", "", true,
         "[Extractor] Latest GUversion is newer or same as our version so will just run\n"},
        {"application not installed", true, true, kGuVersion, "00000000005", "", false,
         "[Extractor] No app version found and we are offline so will extract\n"},
        {"installed application older", true, true, kGuVersion, "00000000005", "Ravelkit-Foo-00000000004-complete",
         false, "[Extractor] Our App version is newer than existing latest version so will extract and run\n"},
        {"installed application same", true, true, kGuVersion, "00000000005", "Ravelkit-Foo-5-complete", true,
         "[Extractor] Latest App version is newer or same as our version so will just run\n"},
        // Versions beyond 32 bits saturate: a wrapped 99999999999 would be
        // 1215752191, a wrapped 3000000000 negative.
        {"installed application 99999999999", true, true, kGuVersion, "01300000000",
         "Ravelkit-Foo-99999999999-complete", true,
         "[Extractor] Latest App version is newer or same as our version so will just run\n"},
        {"installed application 3000000000", true, true, kGuVersion, "00000000005",
         "Ravelkit-Foo-3000000000-complete", true,
         "[Extractor] Latest App version is newer or same as our version so will just run\n"},
        {"package application 99999999999", true, true, kGuVersion, "99999999999",
         "Ravelkit-Foo-2000000000-complete", false,
         "[Extractor] Our App version is newer than existing latest version so will extract and run\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Installation inst;
        if (row.updaterInstalled) inst.updater();
        if (row.runtimeInstalled) inst.runtime();
        // An empty folder with the application's versioned name is enough for the decision to
        // treat that version as installed.
        if (!row.installedApp.empty()) std::filesystem::create_directories(inst.in(row.installedApp));
        Package p = launchPackage();
        // An empty guVersion stands for a package without an updater, and an empty appVersion for
        // one without an application.
        p.tail.guVersion = row.guVersion;
        p.tail.appVersion = row.appVersion;
        const auto r = inst.run(p);
        EXPECT_TRUE(contains(r.log, row.logged)) << r.log;
        EXPECT_EQ(r.result.exitCode, row.runs ? 0 : 1);
        EXPECT_EQ(contains(r.log, "[Extractor] Running without extraction now\n"), row.runs);
        // These packages carry no entries: the extraction road fails on what
        // follows the Tail block and leaves no temp folder behind.
        EXPECT_EQ(contains(r.log, "[Extractor] Note: Latest GU version does exist\n"), !row.runs) << r.log;
        // rfind with position 0 only matches at the start, so this checks that no entry begins
        // with RavelkitTemp-.
        for (const auto& name : listDir(inst.master())) EXPECT_EQ(name.rfind("RavelkitTemp-", 0), std::string::npos);
        const std::string G = inst.in(kUpdater);
        if (row.runs) {
            EXPECT_TRUE(waitForProbe(G).done) << r.log;
        } else {
            // Without a launch, no properties file is written.
            EXPECT_TRUE(propertiesFiles(G).empty());
        }
    }
}

TEST(Launch, EveryLaunchFileVersionStartsTheMainClass) {
    for (long version = 2; version <= 6; ++version) {
        SCOPED_TRACE(version);
        Installation inst;
        LaunchFileFields setup;
        setup.version = version;
        setup.extraArgs = {"-v"};
        inst.updater(setup);
        inst.runtime();
        const auto r = inst.run(launchPackage(), {"u"});
        EXPECT_EQ(r.result.exitCode, 0);
        const std::string G = inst.in(kUpdater);
        const ProbeReport probe = waitForProbe(G);
        ASSERT_TRUE(probe.done) << r.log;
        const auto files = propertiesFiles(G);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(probe.cmdline, (Args{inst.in(kRuntime) + "/bin/Foo", "-cp", G + "/classes", "LaunchProbe",
                                       G + "/" + files[0], "-v", "u"}));
        // The JRE compatibility class is only read from launch file version 3 onwards.
        EXPECT_EQ(contains(r.log, "[Extractor] Read JRE compatibility class CompatProbe\n"), version >= 3);
        // No LSO file is installed here, so the launcher must report it missing and add no JVM
        // options.
        EXPECT_TRUE(contains(r.log, "JRE LSO file does not exist\n"));
    }
}

TEST(Launch, RunsThatEndWithoutStartingJava) {
    struct Case {
        std::string name;
        bool launchFile;
        Args args;
        int exitCode;
        std::string logged;
    };
    // The 495 user arguments join the launcher's own arguments to make the 500 the log reports,
    // one more than the limit of 499.
    const std::vector<Case> cases = {
        {"launch file missing", false, {}, 1, "Unable to open launch file "},
        {"more than 499 arguments", true, Args(495, "u"), 1, "Refusing to launch: command line: 500 arguments, more than the 499"},
        {"prepare-only", true, {"a", "QVPREPARE_FOR_LAUNCH_ONLY"}, 0, "[Extractor] Running without extraction now\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst;
        if (c.launchFile) {
            inst.updater();
        } else {
            // The version folder exists, so the updater counts as installed, but it has no launch
            // file to read.
            std::filesystem::create_directories(inst.in(kUpdater));
        }
        inst.runtime();
        const auto r = inst.run(launchPackage(), c.args);
        EXPECT_EQ(r.result.exitCode, c.exitCode) << r.log;
        EXPECT_TRUE(contains(r.log, c.logged)) << r.log;
        EXPECT_TRUE(propertiesFiles(inst.in(kUpdater)).empty());
        EXPECT_FALSE(contains(r.log, "Attempting spawn launch"));
    }
    // A prepare-only run ends right after the decision.
    Installation inst;
    inst.updater();
    inst.runtime();
    const auto r = inst.run(launchPackage(), {"QVPREPARE_FOR_LAUNCH_ONLY"});
    const auto lines = linesOf(r.log);
    ASSERT_FALSE(lines.empty());
    // The prepare-only run ends on the decision line, before the launch section.
    EXPECT_EQ(lines.back(), "[Extractor] Running without extraction now");
}

TEST(Launch, FailedStartStillEndsWith0AndAnExistingBinaryIsNotReplaced) {
    Installation inst;
    inst.updater();
    inst.runtime();
    // Not executable: even root cannot start it.
    const std::string exe = inst.in(kRuntime) + "/bin/Foo";
    writeFile(exe, "not a program\n");
    // Without an execute bit, execution fails even for root, whose privilege only bypasses read
    // and write checks.
    chmod(exe.c_str(), 0644);
    const auto r = inst.run(launchPackage());
    // The failed start is logged but does not change the exit code: the launcher still ends with
    // 0.
    EXPECT_EQ(r.result.exitCode, 0);
    // 13 is the errno value EACCES on Linux, returned by the failed exec of a file without an
    // execute bit.
    EXPECT_TRUE(contains(r.log, "Launch Error 13.\n")) << r.log;
    // The existing binary was not overwritten with a fresh copy of java.
    EXPECT_EQ(readFile(exe), "not a program\n");
    // The properties file is written before the start fails, so it is still there afterwards.
    EXPECT_EQ(propertiesFiles(inst.in(kUpdater)).size(), 1u);
}

TEST(Launch, AShortApplicationBinaryCopyIsRemovedAndTheLaunchFails) {
    Installation inst;
    inst.updater();
    inst.runtime();
    // In this run the runtime's bin folder is a small file system that
    // holds the java link but has no room for a whole copy of java.
    const std::string bin = inst.in(kRuntime) + "/bin";
    const std::string script =
        "mount -t tmpfs -o size=8k tmpfs \"$1\" && ln -s \"$2\" \"$1/java\" && exec \"$0\"";
    const auto r = inst.runThrough(launchPackage(), script, {bin, javaFixture().jre + "/bin/java"});
    EXPECT_EQ(r.result.exitCode, 0) << r.log << r.result.err;
    EXPECT_TRUE(contains(r.log, "[Extractor] Copy of " + inst.in(kRuntime) + "/bin/java to ")) << r.log;
    EXPECT_TRUE(contains(r.log, "Launch Error 5.\n")) << r.log;
    EXPECT_FALSE(contains(r.log, "Attempting spawn launch"));
    EXPECT_TRUE(contains(r.log, "Unable to write destination file for copy")) << r.log;
    // The short copy was deleted, leaving only the java link.
    EXPECT_EQ(listDir(bin), (Args{"java"}));
    EXPECT_TRUE(propertiesFiles(inst.in(kUpdater)).empty());

    // The next run, without the limit, makes a complete copy and launches.
    const auto again = inst.run(launchPackage());
    EXPECT_EQ(again.result.exitCode, 0) << again.log;
    EXPECT_TRUE(contains(again.log, "Attempting spawn launch")) << again.log;
    // Without the size limit, the application binary is a full copy of java, byte count for byte
    // count.
    EXPECT_EQ(std::filesystem::file_size(inst.in(kRuntime + "/bin/Foo")),
              std::filesystem::file_size(javaFixture().jre + "/bin/java"));
    EXPECT_TRUE(waitForProbe(inst.in(kUpdater)).done);
}

TEST(Launch, PropertiesFileThatCannotBeWrittenEndsWith99) {
    Installation inst;
    inst.updater();
    inst.runtime();
    // A read-only mount stops even root from writing into the version folder.
    const std::string script =
        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$0\"";
    const auto r = inst.runThrough(launchPackage(), script, {inst.in(kUpdater)});
    EXPECT_EQ(r.result.exitCode, 99) << r.log << r.result.err;
    EXPECT_TRUE(contains(r.log, "Unable to write Launch Properties file! Cannot run!\n"));
    size_t retries = 0;
    // A line counts only when it starts with the retry prefix, and each match adds 1 through the
    // bool-to-size_t conversion.
    for (const auto& line : linesOf(r.log)) retries += line.rfind("[Retry] Writing launch properties to ", 0) == 0;
    // The write was tried five times before the launcher gave up with exit code 99.
    EXPECT_EQ(retries, 5u);
    EXPECT_FALSE(contains(r.log, "Attempting spawn launch"));
    EXPECT_TRUE(propertiesFiles(inst.in(kUpdater)).empty());
}
