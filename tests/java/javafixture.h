// A real Java runtime and a probe application for the launch tests.
//
// The machine's JDK cut down to java.base (jlink) and the probe classes of
// tests/java/probe (javac) are made once per build folder, under a lock so
// that parallel tests share them, in <build>/test-java/.
#pragma once

#include <string>
#include <vector>

namespace ravel::test {

struct JavaFixture {
    std::string jre;      // a runtime folder: bin/java, lib, conf, release
    std::string classes;  // LaunchProbe, CompatProbe, IncompatProbe
};
// Makes the fixture on first use; throws when jlink or javac fail.
const JavaFixture& javaFixture();

// A private runtime at folder (created): its own bin folder with a link to
// the shared runtime's java, everything else linked to the shared runtime, so
// that what the launcher adds to bin stays in this folder.
void installRuntime(const std::string& folder);

// A launch file's fields. Only the fields its version has are written.
struct LaunchFileFields {
    long version = 6;
    std::string mainClass = "LaunchProbe";
    std::string classOnUpdate = "x.OnUpdate";
    std::string appName = "Foo";
    std::string osIcns = "foo.icns";
    std::string urlRequired = "0";
    long jvmMem = 0;
    long jvmStack = 0;
    std::vector<std::string> classPath = {"classes"};
    std::vector<std::string> extraArgs;
    std::string compatibilityClass = "CompatProbe";
    std::string postInstallClass = "x.PostInstall";
    std::string preUninstallClass = "x.PreUninstall";
    std::vector<std::string> appJvmOptions = {"-Dnever=used"};
    std::string mustFork = "1";
};
std::string encodeLaunchFile(const LaunchFileFields& setup);
// "LSO Count" and the entries.
std::string encodeLsoFile(const std::vector<std::string>& entries);

// An updater version folder at folder (created): the launch file and a copy
// of the probe classes in folder/classes.
void installUpdater(const std::string& folder, const LaunchFileFields& setup);

// What the probe recorded in <appFolder>/probe-report.
struct ProbeReport {
    bool done = false;
    std::vector<std::string> cmdline;  // exactly as the probe was started
    std::string properties;            // the launch properties file's bytes
    std::string parent;                // "startedByLauncher=...\nlauncherExitedFirst=...\n"
};
// Waits for the probe to finish (at most 60 seconds), then reads its report.
ProbeReport waitForProbe(const std::string& appFolder);

// The expected bytes of a launch properties file, built independently of
// the launcher: name NUL value NUL ..., the empty value as 04, no final NUL.
class ExpectedProps {
public:
    ExpectedProps& stat(const std::string& name, const std::string& value);
    ExpectedProps& dyn(const std::string& name, const std::string& value);
    const std::string& bytes() const { return bytes_; }

private:
    void add(const std::string& full, const std::string& value);
    std::string bytes_;
};

// Launch properties files in a folder ("QVLaunchProperties-*").
std::vector<std::string> propertiesFiles(const std::string& folder);

}  // namespace ravel::test
