/*
 * Builds a runtime cut down to java.base with jlink and compiles the probe classes, once per build
 * folder, then hands them out through a function-local static so each test process builds at most
 * once. makeFixture does the building while holding a FileLock on the shared folder until it
 * returns, and makeOnce skips anything already in place. The other functions lay test data on top
 * of that fixture: a private runtime made of links, an updater folder with an encoded launch file
 * and copied classes, the probe's report read back, and the NUL-separated bytes a launch
 * properties file is expected to hold.
 */
#include "tests/java/javafixture.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/testsupport.h"

namespace fs = std::filesystem;

namespace ravel::test {

namespace {

// The probe sources are compiled in one javac call and also joined into the text that decides
// whether the classes must be rebuilt, so a probe added here counts for both.
const std::vector<std::string> kProbeSources = {"LaunchProbe.java", "CompatProbe.java", "IncompatProbe.java"};

void runShell(const std::string& command) {
    // The command goes through /bin/sh -c, so any quoting inside it is up to the caller. A nonzero
    // exit becomes an exception carrying both output streams, which reaches javaFixture's callers
    // as a failed fixture.
    const RunResult r = runProgram({"/bin/sh", "-c", command});
    if (r.exitCode != 0) throw std::runtime_error(command + " failed:\n" + r.out + r.err);
}

// Made in a scratch folder and renamed into place, so a half-made one is
// never taken for done.
void makeOnce(const std::string& target, const std::string& command) {
    // An existing target is never rebuilt here; stale classes are removed beforehand by
    // makeFixture.
    if (exists(target)) return;
    const std::string scratch = target + ".tmp";
    // A scratch folder left by an interrupted run is cleared first, so the command always starts
    // without an output folder.
    fs::remove_all(scratch);
    // The scratch path is appended single-quoted as the last argument, which fits both "jlink ...
    // --output" and "javac ... -d".
    runShell(command + " '" + scratch + "'");
    // Reached only when runShell did not throw, so the target name appears only for a finished
    // build.
    fs::rename(scratch, target);
}

std::string probeSourceText() {
    std::string text;
    for (const auto& name : kProbeSources) text += readFile(sourceDir() + "/tests/java/probe/" + name);
    return text;
}

JavaFixture makeFixture() {
    const std::string root = buildDir() + "/test-java";
    fs::create_directories(root);
    // The lock covers the check, the build and the writing of classes.src, so parallel tests share
    // one result instead of building into the same folders together.
    FileLock lock(root + "/lock");
    JavaFixture f{root + "/jre", root + "/classes"};
    makeOnce(f.jre, "jlink --add-modules java.base --strip-debug --no-header-files --no-man-pages --output");
    // The classes follow their sources: a changed probe is compiled again.
    const std::string sources = probeSourceText();
    // When the stored text differs from the current sources, the old classes are removed so that
    // makeOnce compiles them again.
    if (readFile(root + "/classes.src") != sources) fs::remove_all(f.classes);
    std::string javac = "javac -nowarn";
    for (const auto& name : kProbeSources) javac += " '" + sourceDir() + "/tests/java/probe/" + name + "'";
    makeOnce(f.classes, javac + " -d");
    // Written only after compiling succeeded; a throw from makeOnce skips this line, and the
    // mismatch triggers a rebuild on the next run.
    writeFile(root + "/classes.src", sources);
    return f;
}

// Every encoded field ends in one NUL, so "Foo" becomes F o o NUL and an empty string becomes a
// lone NUL.
std::string field(const std::string& text) { return text + std::string(1, '\0'); }

// Numbers are written as decimal text, e.g. 6 becomes '6' NUL.
std::string number(long n) { return field(std::to_string(n)); }

// A list is its count followed by its entries, so {"classes"} encodes as "1\0classes\0" and an
// empty list as "0\0".
std::string texts(const std::vector<std::string>& entries) {
    std::string out = number(static_cast<long>(entries.size()));
    for (const auto& e : entries) out += field(e);
    return out;
}

}  // namespace

const JavaFixture& javaFixture() {
    // Initialised once per process. If makeFixture throws, the static stays uninitialised and the
    // next call tries again.
    static const JavaFixture fixture = makeFixture();
    return fixture;
}

void installRuntime(const std::string& folder) {
    const JavaFixture& f = javaFixture();
    // Only bin is a real folder here. java is linked into it and the other entries are linked
    // whole, so whatever the launcher writes into bin lands in this folder, not in the shared
    // runtime.
    fs::create_directories(folder + "/bin");
    fs::create_symlink(f.jre + "/bin/java", folder + "/bin/java");
    for (const char* name : {"lib", "conf", "release", "legal"}) fs::create_symlink(f.jre + "/" + name, folder + "/" + name);
}

std::string encodeLaunchFile(const LaunchFileFields& s) {
    // Fields go in a fixed order: those every version has come first, then each later group only
    // once version reaches it. E.g. version 4 ends after preUninstallClass and leaves out
    // appJvmOptions and mustFork.
    std::string out = number(s.version) + field(s.mainClass) + field(s.classOnUpdate) + field(s.appName) +
                      field(s.osIcns) + field(s.urlRequired) + number(s.jvmMem) + number(s.jvmStack) +
                      texts(s.classPath) + texts(s.extraArgs);
    if (s.version >= 3) out += field(s.compatibilityClass);
    if (s.version >= 4) out += field(s.postInstallClass) + field(s.preUninstallClass);
    if (s.version >= 5) out += texts(s.appJvmOptions);
    if (s.version >= 6) out += field(s.mustFork);
    return out;
}

std::string encodeLsoFile(const std::vector<std::string>& entries) { return texts(entries); }

void installUpdater(const std::string& folder, const LaunchFileFields& setup) {
    fs::create_directories(folder);
    writeFile(folder + "/RavelkitLaunch", encodeLaunchFile(setup));
    // The classes are copied, not linked, so each updater folder holds its own probe files.
    fs::copy(javaFixture().classes, folder + "/classes", fs::copy_options::recursive);
}

ProbeReport waitForProbe(const std::string& appFolder) {
    const std::string dir = appFolder + "/probe-report";
    // Polls every 20 ms for the "done" file that the probe writes last, giving up after 60
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ProbeReport r;
    while (!(r.done = exists(dir + "/done")) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On timeout the report comes back with done false and every other field empty.
    if (!r.done) return r;
    const std::string cmdline = readFile(dir + "/cmdline");
    size_t from = 0;
    // Splits the command line at each NUL. Text after the last NUL has no terminator and is
    // dropped.
    for (size_t nul; (nul = cmdline.find('\0', from)) != std::string::npos; from = nul + 1) {
        r.cmdline.push_back(cmdline.substr(from, nul - from));
    }
    r.properties = readFile(dir + "/properties");
    r.parent = readFile(dir + "/parent");
    return r;
}

ExpectedProps& ExpectedProps::stat(const std::string& name, const std::string& value) {
    // Static names take the "qvstat_" prefix and dynamic ones "qvdyna_", so tests can pass short
    // names.
    add("qvstat_" + name, value);
    return *this;
}

ExpectedProps& ExpectedProps::dyn(const std::string& name, const std::string& value) {
    add("qvdyna_" + name, value);
    return *this;
}

void ExpectedProps::add(const std::string& full, const std::string& value) {
    // A NUL goes between entries but never after the last, and an empty value becomes the byte 04.
    // E.g. stat("a","1").dyn("b","") gives "qvstat_a\0" "1\0" "qvdyna_b\0" "\x04".
    if (!bytes_.empty()) bytes_ += '\0';
    bytes_ += full + '\0' + (value.empty() ? std::string("\x04") : value);
}

std::vector<std::string> propertiesFiles(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& name : listDir(folder)) {
        // rfind with position 0 is a starts-with test. Matching names are returned in listDir's
        // order.
        if (name.rfind("QVLaunchProperties-", 0) == 0) out.push_back(name);
    }
    return out;
}

}  // namespace ravel::test
