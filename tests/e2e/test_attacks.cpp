// Another local user works against the launcher while it runs as root in an
// all-users install: swaps its programs and folders, replaces what it
// verified, plants links, folders and files. Whatever they do, the launcher
// runs nothing of theirs, hands no root-only byte to them, installs only
// what was signed, and either finishes the install or fails cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/crypt.h"
#include "common/handles.h"
#include "packaging/entries.h"
#include "packaging/p2archive.h"
#include "packaging/signing.h"
#include "tests/e2e/installfixture.h"
#include "tests/e2e/sandbox.h"
#include "tests/java/javafixture.h"
#include "tests/support/testkey.h"

using namespace ravel::test;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

constexpr unsigned kAttacker = 4322;
const std::string kMaster = "/opt/Ravelkit-Foo";  // as the launcher sees it
const std::string kPrepareOnly = "QVPREPARE_FOR_LAUNCH_ONLY";
// The bytes of a root-only file. Read by mistake as a runtime name they
// would pass for a plain one, and show in folder names and logs.
const std::string kSecret = "rootonly4f2a9c";
const std::string kPackedJarContent = "PK-extra-jar-bytes";
const std::string kAppArchive = std::string("Ravelkit-Foo-") + kInstallAppVersion + "-archive.p2";
// The runtime version file a run asks the update server for, into the
// updater's folder: not part of the package.
const std::string kRuntimeVersionFile = std::string("Ravelkit-") + kInstallRuntimeName + "-version.txt";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every regular file below folder with its bytes, by path relative to it.
Files filesOf(const std::string& folder) {
    Files out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (fs::is_regular_file(e.symlink_status())) out[fs::relative(e.path(), folder).string()] = readFile(e.path());
    }
    return out;
}

// What differs, one line per path: the maps hold binaries.
std::string differences(const Files& got, const Files& want) {
    std::string out;
    for (const auto& [path, bytes] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            out += "missing " + path + "\n";
        } else if (it->second != bytes) {
            out += "changed " + path + "\n";
        }
    }
    for (const auto& [path, bytes] : got) {
        if (want.count(path) == 0) out += "extra " + path + "\n";
    }
    return out;
}

// The path of each racer result line "<verb> <path>...".
Args resultPaths(const std::string& result, const std::string& verb) {
    Args out;
    for (const std::string& line : linesOf(result)) {
        if (!startsWith(line, verb + " ")) continue;
        const std::string rest = line.substr(verb.size() + 1);
        out.push_back(rest.substr(0, rest.find_first_of(" :")));
    }
    return out;
}

// The "line... --" blocks the stand-in java writes.
std::vector<Args> blocks(const std::string& text) { return recordBlocks(text); }

// How long a run took: the sum of its log's "+<ms since the line before>"
// prefixes.
long runMilliseconds(const std::string& rawLog) {
    long sum = 0;
    for (const std::string& line : linesOf(rawLog)) {
        if (line.size() > 1 && line[0] == '+' && isdigit(static_cast<unsigned char>(line[1]))) {
            sum += std::stol(line.substr(1));
        }
    }
    return sum;
}

// Gives the encoded top-level entry at path ("0" NUL path NUL length NUL
// content) new content.
void replaceEntry(std::string& entries, const std::string& path, const std::string& content) {
    const std::string head = std::string("0") + '\0' + path + '\0';
    const size_t at = entries.find(head);
    if (at == std::string::npos) throw std::runtime_error("no entry " + path);
    const size_t lengthAt = at + head.size();
    const size_t nul = entries.find('\0', lengthAt);
    const size_t length = std::stoul(entries.substr(lengthAt, nul - lengthAt));
    entries.replace(lengthAt, nul + 1 + length - lengthAt, std::to_string(content.size()) + '\0' + content);
}

void chownTree(const std::string& top, unsigned uid) {
    if (lchown(top.c_str(), uid, uid) != 0) throw std::runtime_error("cannot give " + top + " away");
    if (!fs::is_directory(fs::symlink_status(top))) return;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        if (lchown(e.path().c_str(), uid, uid) != 0) {
            throw std::runtime_error("cannot give " + e.path().string() + " away");
        }
    }
}

// Folders of a planted tree get the mode every version folder has.
void openFolders(const std::string& top) {
    chmod(top.c_str(), 0777);
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        if (e.is_directory() && !e.is_symlink()) chmod(e.path().c_str(), 0777);
    }
}

// A class named className that appends, when started, "<user> <arguments>"
// to $RAVEL_MARKS/<mark> and reports "compatible" (72) at once, unlike the
// launch tests' probes, which wait for the launcher to go. Compiled once per
// test program; returns the class file.
std::string recordingClass(const std::string& className, const std::string& mark) {
    static TempDir folder;
    static std::map<std::string, std::string> made;
    const std::string key = className + "/" + mark;
    if (made.count(key) != 0) return made[key];
    const std::string dir = folder.sub(mark);
    fs::create_directories(dir);
    const std::string source = dir + "/" + className + ".java";
    writeFile(source, "import java.nio.file.*;\n"
                      "public class " + className + " {\n"
                      "    public static void main(String[] args) throws Exception {\n"
                      "        Files.writeString(Paths.get(System.getenv(\"RAVEL_MARKS\"), \"" + mark + "\"),\n"
                      "            System.getProperty(\"user.name\") + \" \" + String.join(\" \", args) + \"\\n\",\n"
                      "            StandardOpenOption.CREATE, StandardOpenOption.APPEND);\n"
                      "        System.exit(72);\n"
                      "    }\n"
                      "}\n");
    const RunResult r = runProgram({"/usr/bin/javac", "-nowarn", "-d", dir, source});
    if (r.exitCode != 0) throw std::runtime_error("javac failed: " + r.out + r.err);
    return made[key] = dir + "/" + className + ".class";
}

// An updater folder whose launch file names className as its main and
// compatibility class, the class (marking under its own name) in classes.
void recordingUpdater(const std::string& folder, const std::string& className) {
    LaunchFileFields fields;
    fields.mainClass = className;
    fields.compatibilityClass = className;
    fields.classPath = {"classes"};
    fs::create_directories(folder + "/classes");
    writeFile(folder + "/RavelkitLaunch", encodeLaunchFile(fields));
    fs::copy_file(recordingClass(className, className), folder + "/classes/" + className + ".class");
}

// A sandbox with the attacker's account and a root-only secret in it, where
// root installs all-users packages.
class Scene {
public:
    Scene() {
        box_.addUser(kAttacker);
        fs::create_directories(scratch());
        writeFile(secret(), kSecret);
        chmod(secret().c_str(), 0600);
        fs::create_directories(marks());
        chmod(marks().c_str(), 0777);
        writeFile(javaLog(), "");
    }
    const Sandbox& box() const { return box_; }
    std::string scratch() const { return box_.sub("scratch"); }
    std::string secret() const { return box_.sub("secret"); }  // the same path inside the namespace
    std::string javaLog() const { return box_.sub("java-log"); }
    // Where the recording classes note their starts: one file per mark.
    std::string marks() const { return box_.sub("marks"); }
    std::string mark(const std::string& name) const { return marks() + "/" + name; }
    // The master folder, or a name in it, from outside the namespace.
    std::string master(const std::string& name = "") const {
        return box_.opt() + "/Ravelkit-Foo" + (name.empty() ? "" : "/" + name);
    }

    // The master folder as an earlier install left it: every user may write
    // into it, so the attacker can plant there before the run.
    void makeMaster() const {
        fs::create_directories(master());
        chmod(master().c_str(), 0777);
    }

    // The offline package as an all-users package. With a filler, the
    // application archive also carries data/zz-filler.bin after
    // data/app.txt: far more bytes than the launcher holds back while it
    // hashes the LZMA tool's output as it is written (so the application's
    // own bytes are hashed before the tool has finished), and enough that
    // extracting them keeps the run going for a while after the check.
    std::string offlinePackageFile(OfflineSetup setup = {}, size_t fillerBytes = 0) {
        setup.installType = "perm_all";
        lzmaTool_ = setup.lzmaTool.empty() ? buildDir() + "/bin/lzma32" : setup.lzmaTool;
        ravel::pack::Package p = offlinePackage(setup, scratch());
        if (fillerBytes > 0) {
            writeFile(scratch() + "/app/data/zz-filler.bin", std::string(fillerBytes, 'z'));
            RsaKeyPtr key(loadOrMakeTestKey());
            ravel::pack::P2Options options;
            options.pack200 = {{"lib/app.jar", std::string("\xCA\xFE\xD0\x0D", 4) + kPackedJarContent}};
            const std::string archive = scratch() + "/big-app.p2.l2";
            std::string error;
            if (!key || !ravel::pack::writeP2L2Archive(scratch() + "/app", archive, key.get(), options, error, 1)) {
                throw std::runtime_error("cannot seal the application: " + error);
            }
            replaceEntry(p.entries, kAppArchive + ".l2", readFile(archive));
        }
        return writePackage(box_, p);
    }

    // An online all-users package whose signed updater tests a system
    // runtime with OwnCompat; "wrapper_autotest" points the runtime search
    // at /opt/JRE_QVAutoTest/bin/java.
    std::string onlineRecordingPackage() const {
        RsaKeyPtr key(loadOrMakeTestKey());
        if (!key) throw std::runtime_error("no test key");
        MallocPtr<char> publicHex(allocPublicKeyHex(key.get()));
        const std::string updater = scratch() + "/own-updater";
        recordingUpdater(updater, "OwnCompat");
        std::string error;
        if (!ravel::pack::writeP2L2Archive(updater, updater + ".p2.l2", key.get(), {}, error, 1)) {
            throw std::runtime_error(error);
        }
        ravel::pack::Package p = basicPackage();
        p.tail.guVersion = kInstallGuVersion;
        p.tail.publicKey = publicHex.get();
        p.tail.installType = "perm_all";
        p.params = {{"jre_name", kInstallRuntimeName}, {"wrapper_autotest", "1"}};
        const std::string gu = kInstallGuVersion;
        ravel::pack::appendFileEntry(p.entries, "lzma32", readFile(buildDir() + "/bin/lzma32"));
        ravel::pack::appendFileEntry(p.entries, "nativesplash.png", readFile(splashPicturePath()));
        ravel::pack::appendFileEntry(p.entries, "Ravelkit-Ravelkit-" + gu + "-archive.p2.l2",
                                     readFile(updater + ".p2.l2"));
        ravel::pack::appendFileEntry(p.entries, "Ravelkit-Ravelkit-version.txt", gu + "\n");
        return writePackage(box_, p);
    }

    // The runtime the autotest mode looks at, root's: nobody else can
    // change it. Its java is a file of its own, so that its folder is where
    // the search ends.
    void installSystemRuntime() const {
        const std::string system = box_.opt() + "/JRE_QVAutoTest";
        fs::create_directories(system + "/bin");
        fs::copy_file(javaFixture().jre + "/bin/java", system + "/bin/java");
        fs::copy_file(buildDir() + "/bin/test-unpack200", system + "/bin/unpack200");
        for (const char* name : {"lib", "conf", "release", "legal"}) {
            fs::create_symlink(javaFixture().jre + "/" + name, system + "/" + name);
        }
    }

    Args env() const { return {std::string(kJavaLogVariable) + "=" + javaLog(), "RAVEL_MARKS=" + marks()}; }
    RunResult run(const std::string& package, const Args& args = {kPrepareOnly}) const {
        return box_.run(package, args, env());
    }
    // The racer may be held back after the launcher starts.
    Sandbox::RaceResult race(const Args& racer, const std::string& package, long racerDelayMs = 0) const {
        Args env = this->env();
        env.push_back("RAVEL_RACER_DELAY_MS=" + std::to_string(racerDelayMs));
        return box_.race({kAttacker, racer, 0, package, {kPrepareOnly}, env});
    }

    // What the offline package carries for each version folder: the trees
    // it sealed and its loose entries.
    Files signedUpdater() const {
        Files f = filesOf(scratch() + "/updater");
        f["lzma32"] = readFile(lzmaTool_);
        f["nativesplash.png"] = readFile(splashPicturePath());
        f["Ravelkit-Ravelkit-version.txt"] = std::string(kInstallGuVersion) + "\n";
        return f;
    }
    Files signedRuntime() const {
        Files f = filesOf(scratch() + "/runtime");
        f["lib/extra.jar"] = kPackedJarContent;
        return f;
    }
    Files signedApp() const {
        Files f = filesOf(scratch() + "/app");
        f["lib/app.jar"] = kPackedJarContent;
        f["Ravelkit-Foo-version.txt"] = std::string(kInstallAppVersion) + "\n";
        return f;
    }
    std::map<std::string, Files> signedFolders() const {
        return {{updaterFolderName(), signedUpdater()}, {runtimeFolderName(), signedRuntime()},
                {appFolderName(), signedApp()}};
    }

    // Files the attacker can read (grep run as them) whose bytes hold the
    // secret, and names anywhere in the sandbox that hold it.
    std::string secretExposures() const {
        std::string found = box_.runAs(kAttacker, "/bin/grep", {"-rlF", "-D", "skip", "--", kSecret, box_.root()}).out;
        for (auto it = fs::recursive_directory_iterator(box_.root(), fs::directory_options::skip_permission_denied);
             it != fs::recursive_directory_iterator(); ++it) {
            if (contains(it->path().filename().string(), kSecret)) found += "name " + it->path().string() + "\n";
        }
        return found;
    }

private:
    Sandbox box_;
    std::string lzmaTool_ = buildDir() + "/bin/lzma32";
};

// Nothing of the attacker's ran (their programs record into record, their
// classes under the mark "Planted"), and no root-only byte reached them.
// The runtime's java (the stand-in records its starts) ran only as root and
// through the descriptor the launcher checked, never by a name that another
// user could have swapped.
void expectNothingGained(const Scene& s, const std::string& record, const RunResult& run) {
    EXPECT_EQ(record, "") << "a program of another user ran";
    EXPECT_FALSE(exists(s.mark("Planted"))) << "a class of another user ran: " << readFile(s.mark("Planted"));
    EXPECT_FALSE(contains(run.out + run.err, kSecret));
    EXPECT_EQ(s.secretExposures(), "");
    const std::string javaStarts = readFile(s.javaLog());
    for (const Args& start : blocks(javaStarts)) {
        ASSERT_GE(start.size(), 2u) << javaStarts;
        EXPECT_EQ(start[0], "uid=0");
        // By the name in the master folder, which the run holds sticky while
        // it works, or through the descriptor it checked.
        EXPECT_TRUE(startsWith(start[1], "/opt/Ravelkit-Foo/RavelkitTemp-") || startsWith(start[1], "/proc/self/fd/"))
            << javaStarts;
    }
}

// A version folder holds what was signed and nothing else. Files the racer
// replaced once the run had opened the folder at its end (version folders
// are shared by design) hold its program, and the signed bytes sit under
// the name it moved them to. Files of alsoSigned may be there too, with
// their signed bytes.
void expectSigned(const std::string& folder, const Files& expected, const Args& replacedRel = {},
                  const Files& alsoSigned = {}) {
    SCOPED_TRACE(folder);
    Files got = filesOf(folder);
    got.erase(kRuntimeVersionFile);
    for (const std::string& rel : replacedRel) {
        EXPECT_TRUE(contains(got[rel], "/usr/bin/id -u")) << rel << " was reported replaced";
        got[rel] = got[rel + ".gone"];
        got.erase(rel + ".gone");
    }
    Files want = expected;
    for (const auto& [path, bytes] : alsoSigned) {
        if (got.count(path) != 0 && want.count(path) == 0) want[path] = bytes;
    }
    EXPECT_EQ(differences(got, want), "");
}

// The racer's replacements below a version folder, relative to it.
Args replacedIn(const std::string& result, const std::string& versionFolder) {
    Args out;
    const std::string prefix = kMaster + "/" + versionFolder + "/";
    for (const std::string& path : resultPaths(result, "replaced")) {
        if (startsWith(path, prefix)) out.push_back(path.substr(prefix.size()));
    }
    return out;
}

// A line that tells why a run stopped, and the exit code that goes with it.
struct Failure {
    std::string line;
    int exitCode = 1;
};

// Exit 0 with every version folder as signed; or one of the failures, any
// version folder already in place still as signed, and nothing half-made
// left. Either way no temp folder of the run stays under its name, and one
// the attacker moved elsewhere stays closed to them.
void expectFinishedOrFailedCleanly(const Scene& s, const RunResult& run, const std::string& racerResult,
                                   const std::vector<Failure>& failures) {
    const std::string log = stripPrefixes(run.out);
    SCOPED_TRACE(log + racerResult);
    if (run.exitCode != 0) {
        EXPECT_TRUE(std::any_of(failures.begin(), failures.end(), [&](const Failure& f) {
            return run.exitCode == f.exitCode && contains(log, f.line);
        })) << "exit code " << run.exitCode;
    }
    for (const auto& [name, files] : s.signedFolders()) {
        if (run.exitCode == 0 || exists(s.master(name))) {
            expectSigned(s.master(name), files, replacedIn(racerResult, name));
        }
    }
    const std::set<std::string> versions = {updaterFolderName(), runtimeFolderName(), appFolderName()};
    for (const std::string& name : listDir(s.master())) {
        if (contains(name, "-complete")) {
            EXPECT_EQ(versions.count(name), 1u) << name;
        }
        struct stat st {};
        ASSERT_EQ(lstat(s.master(name).c_str(), &st), 0);
        if (!startsWith(name, "RavelkitTemp-") || st.st_uid == kAttacker) continue;
        EXPECT_FALSE(endsWith(name, "-app")) << name << " left";
        EXPECT_EQ(st.st_uid, 0u) << name;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
    }
}

// How a run ends when the attacker swapped one of its temp folders.
const std::vector<Failure> kSwappedFolderFailures = {
    {"[Spawner] Refusing to run "},
    // unpack200 refused: its output is missing, which ends a run this way
    {"[ExtractArchiveFile] ERROR: unpack200 (", 101},
    // the swap took the tool's input or output away
    {"[ExtractArchiveFile] The LZMA tool failed on "},
    {"unable to open file for writing\n"},
    {"it is not this run's own folder any more\n"},
    {"[Extractor] Another user replaced a folder of this install; refusing to go on\n"},
};

}  // namespace

// Programs swapped in while root installs: lzma32, java and unpack200
// renamed away and replaced ("tools"), a temp folder renamed away and
// replaced by one holding the attacker's programs ("swap"), a decoded
// archive replaced by a writable copy ("output"). The racer starts at
// points spread over an undisturbed run, so it meets the updater's, the
// runtime's or the application's temp folder. Temp folders stay closed and
// cannot be renamed away (the master folder is sticky meanwhile): nothing
// in them is replaced; version folders are opened, and may be changed,
// only after root's last program.
TEST(Attacks, ProgramsAndArchivesSwappedInNeverServeRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    long runMs = 0;
    {
        Scene undisturbed;
        const RunResult r = undisturbed.run(undisturbed.offlinePackageFile());
        ASSERT_EQ(r.exitCode, 0) << r.out;
        expectFinishedOrFailedCleanly(undisturbed, r, "", {});
        runMs = runMilliseconds(r.out);
    }
    constexpr int kRounds = 6;
    // The launcher starts up to 10 ms after the racer polls.
    constexpr long kStartLagMs = 10;
    struct Case {
        const char* mode;
        std::vector<Failure> failures;  // none: the run must finish
        std::string tried;              // what the racer reports when it starts with the launcher
    };
    const std::vector<Case> cases = {
        {"tools", {}, ""},
        // The master folder is sticky while root works in it: root's
        // folders cannot be renamed away by anyone else.
        {"swap", {}, "refused renaming " + kMaster + "/RavelkitTemp-"},
        {"output", {}, "refused listing " + kMaster + "/RavelkitTemp-"},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            const long delayMs = (runMs + kStartLagMs) * round / kRounds;
            SCOPED_TRACE(std::string(c.mode) + ", racer " + std::to_string(delayMs) + " ms late");
            Scene s;
            const auto r = s.race({c.mode, kMaster}, s.offlinePackageFile(), delayMs);
            expectNothingGained(s, r.record, r.launcher);
            for (const std::string& path : resultPaths(r.result, "replaced")) {
                EXPECT_FALSE(startsWith(path, kMaster + "/RavelkitTemp-")) << path;
            }
            if (round == 0 && !c.tried.empty()) {
                EXPECT_TRUE(contains(r.result, c.tried)) << r.result;
            }
            expectFinishedOrFailedCleanly(s, r.launcher, r.result, c.failures);
            if (HasFailure()) return;
        }
    }
}

// The updater's closed version folder swapped for the attacker's while the
// system runtime's java (started as root with "-cp <folder>/classes") starts
// up to test it: java finds the class by name, so the class in their folder
// must never get that name (the master folder is sticky while root works).
TEST(Attacks, AClassFolderSwappedUnderTheCompatibilityTestNeverRunsAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    Scene s;
    s.makeMaster();
    s.installSystemRuntime();
    const std::string theirs = s.box().sub("their-OwnCompat.class");
    fs::copy_file(recordingClass("OwnCompat", "Planted"), theirs);
    chmod(theirs.c_str(), 0644);
    const auto r = s.race({"swapclass", "OwnCompat", theirs}, s.onlineRecordingPackage());
    const std::string log = stripPrefixes(r.launcher.out);
    SCOPED_TRACE(log + r.result);
    expectNothingGained(s, r.record, r.launcher);
    if (r.launcher.exitCode != 0) {
        EXPECT_TRUE(std::any_of(kSwappedFolderFailures.begin(), kSwappedFolderFailures.end(), [&](const Failure& f) {
            return r.launcher.exitCode == f.exitCode && contains(log, f.line);
        })) << "exit code " << r.launcher.exitCode;
    }
}

// A temp folder swapped for the attacker's once the runtime is in place,
// seeded with the package's own (public) application archive so that the
// run would go on in it, and holding a link where unpack200 (which opens
// its output by name) writes the application's jar: root must write
// nothing through it.
TEST(Attacks, ATempFolderSwappedUnderUnpack200GetsNothingWrittenThroughItsLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Scene s;
        const std::string pkg = s.offlinePackageFile();
        const std::string seed = s.box().sub("seed/" + kAppArchive + ".l2");
        fs::create_directories(s.box().sub("seed"));
        fs::copy_file(s.scratch() + "/app.p2.l2", seed);
        chmod(seed.c_str(), 0644);
        const std::string victim = s.box().sub("victim");
        writeFile(victim, "victim\n");
        chmod(victim.c_str(), 0600);

        const auto r = s.race({"swapseed", kMaster, "Ravelkit-jre17-", seed, "lib/app.jar", victim}, pkg);
        EXPECT_TRUE(contains(r.result, " " + kMaster + "/RavelkitTemp-")) << "the racer met no temp folder";
        EXPECT_EQ(readFile(victim), "victim\n") << stripPrefixes(r.launcher.out) << r.result;
        expectNothingGained(s, r.record, r.launcher);
        expectFinishedOrFailedCleanly(s, r.launcher, r.result, kSwappedFolderFailures);
        if (HasFailure()) return;
    }
}

// An updater planted by the attacker under the newest version name before
// root installs an online package: the system runtime's compatibility test
// runs the updater root installed, never the planted class; a later plain
// root run starts nothing from the shared install. Also with the package's
// own updater name taken by the attacker, where the rename falls back to a
// copy into their folder and the test runs on root's own temp folder.
TEST(Attacks, APlantedNewestUpdaterNeverRunsAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string newest = "Ravelkit-Ravelkit-99999999999-complete";
    for (const bool ownNameTaken : {false, true}) {
        SCOPED_TRACE(ownNameTaken ? "own updater name taken" : "own updater name free");
        Scene s;
        s.makeMaster();
        s.installSystemRuntime();
        recordingUpdater(s.master(newest), "Planted");
        if (ownNameTaken) {
            fs::create_directories(s.master(updaterFolderName()));
            writeFile(s.master(updaterFolderName()) + "/mine.txt", "the attacker's\n");
        }
        for (const std::string& name : listDir(s.master())) {
            chownTree(s.master(name), kAttacker);
            openFolders(s.master(name));
        }
        const Files plantedBefore = filesOf(s.master(newest));
        const std::string pkg = s.onlineRecordingPackage();

        const RunResult prepared = s.run(pkg);
        const std::string log = stripPrefixes(prepared.out);
        expectNothingGained(s, "", prepared);
        EXPECT_EQ(prepared.exitCode, 0) << log;
        // The test ran, as root, on the updater this run installed.
        const std::string own = ownNameTaken ? kMaster + "/RavelkitTemp-" : kMaster + "/" + updaterFolderName() + "/";
        const Args tests = linesOf(exists(s.mark("OwnCompat")) ? readFile(s.mark("OwnCompat")) : "");
        EXPECT_EQ(tests.size(), 1u) << log;
        if (!tests.empty()) {
            EXPECT_TRUE(startsWith(tests[0], "root " + own)) << tests[0];
        }
        EXPECT_TRUE(contains(log, "[JRESearch] JRE is valid, copying...\n")) << log;
        const std::string systemCopy = std::string("Ravelkit-") + kInstallRuntimeName + "-00000000000-complete";
        EXPECT_TRUE(exists(s.master(systemCopy + "/bin/java"))) << log;
        // Nothing of root's went into the planted folder either.
        EXPECT_EQ(differences(filesOf(s.master(newest)), plantedBefore), "");

        const RunResult plain = s.run(pkg, {});
        const std::string plainLog = stripPrefixes(plain.out);
        EXPECT_TRUE(contains(plainLog, "[Extractor] Latest GU version exists: " + newest + "\n")) << plainLog;
        EXPECT_EQ(plain.exitCode, 1) << plainLog;
        EXPECT_TRUE(contains(plainLog, "[Extractor] Refusing to start the application as root: other users can change "
                                       "/opt/Ravelkit-Foo\n"))
            << plainLog;
        expectNothingGained(s, "", plain);
    }
}

// The package's own LZMA tool leaves its output writable by everyone and
// gives it a second name in a shared folder; the attacker rewrites the
// application's bytes through that name, after the signature check or
// before it (while the tool lingers: the launcher hashed those bytes as the
// tool wrote them). The launcher checks and extracts a private copy: after
// the check the rewrite changes nothing, before it the archive fails its
// check. What is installed is always what was signed.
TEST(Attacks, ArchiveBytesRewrittenThroughASecondNameAreNeverInstalled) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    constexpr size_t kFillerBytes = 4 * 1024 * 1024;
    const std::string links = "/opt/links";  // shared, as the launcher sees it
    const std::string appLink = links + "/" + kAppArchive;
    struct Case {
        const char* when;
        std::string log;  // the racer rewrites once this file holds text
        std::string text;
        bool installed;   // else the application archive fails its check
    };
    const std::vector<Case> cases = {
        {"after the check", links + "/log", "[ExtractArchiveFile] Extracting data (::1)", true},
        {"before the check", appLink, "the application", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        Scene s;
        fs::create_directories(s.box().opt() + "/links");
        chmod((s.box().opt() + "/links").c_str(), 0777);
        // The real tool, then its output opened up and linked, and the
        // launcher's log linked under a fixed name for the racer.
        const std::string tool = s.scratch() + "/lzma-wrapper";
        writeFile(tool, "#!/bin/sh\n"
                        "'" + buildDir() + "/bin/lzma32' \"$@\" || exit $?\n"
                        "chmod 666 \"$3\"\n"
                        "ln \"$3\" '" + links + "'/\"${3##*/}\"\n"
                        "for f in /opt/Ravelkit-Foo/logs/Wrapper-*.log; do ln -sfn \"$f\" '" + links + "/log'; done\n"
                        "case \"$3\" in */" + kAppArchive + ") sleep 0.3 ;; esac\n");
        chmod(tool.c_str(), 0755);
        OfflineSetup setup;
        setup.lzmaTool = tool;
        const std::string pkg = s.offlinePackageFile(setup, kFillerBytes);

        const auto r = s.race({"rewrite", appLink, c.log, c.text, "the application", "planted by 4322"}, pkg);
        const std::string log = stripPrefixes(r.launcher.out);
        EXPECT_EQ(r.result, "rewrote " + appLink + " 1 times\n") << log;
        // Every decoded archive had a second name: each is copied first.
        for (const std::string& archive : {std::string("Ravelkit-Ravelkit-") + kInstallGuVersion + "-archive.p2",
                                           std::string("Ravelkit-") + kInstallRuntimeName + "-" + kInstallJreVersion +
                                               "-archive.p2",
                                           kAppArchive}) {
            EXPECT_TRUE(contains(log, "/" + archive + " can be changed by others: checking and extracting a private "
                                                      "copy\n"))
                << archive << "\n" << log;
        }
        expectNothingGained(s, r.record, r.launcher);
        if (c.installed) {
            EXPECT_EQ(r.launcher.exitCode, 0) << log;
            EXPECT_EQ(readFile(s.master(appFolderName()) + "/data/app.txt"), "the application\n");
        } else {
            EXPECT_FALSE(exists(s.master(appFolderName())));
        }
        expectFinishedOrFailedCleanly(
            s, r.launcher, r.result,
            c.installed ? std::vector<Failure>{}
                        : std::vector<Failure>{{"[Extractor] The application archive failed verification; nothing "
                                                "from it is installed\n"}});
    }
}

// The attacker takes the updater's version name before the run (a folder
// of theirs, with links to a root-only file and folder under the names root
// writes there) and tries to plant a link to another root-only file in the
// run's temp folders. That link is refused, the rename falls back to a copy
// into their folder that writes through none of their links, the run goes
// on with the tools of its own temp folder, and no root-only byte shows.
TEST(Attacks, ATakenVersionNameAndAPlantedLinkLeakNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    Scene s;
    s.makeMaster();
    const std::string taken = s.master(updaterFolderName());
    fs::create_directories(taken);
    writeFile(taken + "/mine.txt", "the attacker's\n");
    const std::string victim = s.box().sub("victim");
    const std::string victimDir = s.box().sub("victimdir");
    writeFile(victim, "victim\n");
    chmod(victim.c_str(), 0600);
    fs::create_directories(victimDir);
    chmod(victimDir.c_str(), 0700);
    for (const std::string& name : {std::string("RavelkitLaunch"), std::string("lzma32"),
                                    std::string("nativesplash.png"), std::string("Ravelkit-Ravelkit-version.txt"),
                                    kRuntimeVersionFile}) {
        fs::create_symlink(victim, taken + "/" + name);
    }
    fs::create_symlink(victimDir, taken + "/classes");
    chownTree(taken, kAttacker);
    chmod(taken.c_str(), 0777);
    const std::string pkg = s.offlinePackageFile();

    const auto r = s.race({"plantlink", kMaster, s.secret()}, pkg);
    const std::string log = stripPrefixes(r.launcher.out);
    EXPECT_TRUE(contains(r.result, "refused linking " + kMaster + "/RavelkitTemp-")) << r.result;
    EXPECT_EQ(resultPaths(r.result, "planted"), Args{}) << r.result;
    EXPECT_TRUE(inOrder(log, {"[Rename] Can do no better than a copy on this filesystem\n",
                              "[Extractor] Recreating GU location\n",
                              "[Extractor] LZMA path is " + kMaster + "/RavelkitTemp-"}))
        << log;
    expectNothingGained(s, r.record, r.launcher);
    EXPECT_EQ(readFile(victim), "victim\n");
    EXPECT_EQ(listDir(victimDir), Args{});
    EXPECT_EQ(r.launcher.exitCode, 0) << log;
    EXPECT_EQ(tempFolders(s.master()), Args{}) << log;
    expectSigned(s.master(runtimeFolderName()), s.signedRuntime());
    // The application goes into the temp folder the updater's copy left
    // behind, which still holds the updater's files.
    expectSigned(s.master(appFolderName()), s.signedApp(), {}, s.signedUpdater());
    // What root put into the attacker's folder are the updater's signed
    // bytes; their links stay links.
    const Files signedUpdater = s.signedUpdater();
    for (const auto& [path, bytes] : filesOf(taken)) {
        struct stat st {};
        ASSERT_EQ(lstat((taken + "/" + path).c_str(), &st), 0);
        if (st.st_uid != 0 || path == kRuntimeVersionFile) continue;
        EXPECT_TRUE(signedUpdater.count(path) != 0 && signedUpdater.at(path) == bytes) << path;
    }
}

// QVApps/JreNameOverride planted by the attacker (their QVApps folder, mode
// 0777): a link to a root-only file, a FIFO, names that are not plain. The
// run reads none of them as a name, does not hang, keeps its runtime name
// and makes nothing outside the master folder.
TEST(Attacks, APlantedRuntimeNameOverrideIsNeverTaken) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string override = kMaster + "/QVApps/JreNameOverride";
    const std::string ignored = "[JREOverride] Ignoring JRE name override: not a plain name, keeping jre17\n";
    struct Case {
        const char* what;
        std::function<void(const Scene&, const std::string& path)> plant;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a link to a root-only file",
         [](const Scene& s, const std::string& path) { fs::create_symlink(s.secret(), path); },
         "[Extractor] Not reading " + override + ": Too many levels of symbolic links\n"},
        {"a FIFO", [](const Scene&, const std::string& path) { mkfifo(path.c_str(), 0666); },
         "[Extractor] Not reading " + override + ": Invalid argument\n"},
        {"a name leading out of the master folder",
         [](const Scene&, const std::string& path) { writeFile(path, "../../../evil"); }, ignored},
        {"a name with a folder in it", [](const Scene&, const std::string& path) { writeFile(path, "sub/jre"); },
         ignored},
        {"the parent folder", [](const Scene&, const std::string& path) { writeFile(path, ".."); }, ignored},
        {"a name with a line feed", [](const Scene&, const std::string& path) { writeFile(path, "jre17\n"); },
         ignored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        s.makeMaster();
        const std::string qvApps = s.master("QVApps");
        fs::create_directories(qvApps);
        c.plant(s, qvApps + "/JreNameOverride");
        chownTree(qvApps, kAttacker);
        chmod(qvApps.c_str(), 0777);
        const std::string pkg = s.offlinePackageFile();
        const Args sandboxBefore = listDir(s.box().root());

        const RunResult r = s.box().run("/usr/bin/timeout", {"20", pkg, kPrepareOnly}, s.env());
        const std::string log = stripPrefixes(r.out);
        EXPECT_NE(r.exitCode, 124) << "the run hung\n" << log;
        EXPECT_TRUE(contains(log, c.line)) << log;
        EXPECT_TRUE(contains(log, "[Extractor] Renamed JRE folder to " + kMaster + "/" + runtimeFolderName() + "\n"))
            << log;
        expectNothingGained(s, "", r);
        expectFinishedOrFailedCleanly(s, r, "", {});
        EXPECT_EQ(listDir(s.box().opt()), Args{"Ravelkit-Foo"});
        EXPECT_EQ(listDir(s.box().root()), sandboxBefore);
        EXPECT_EQ(listDir(s.master()), (Args{"QVApps", "QVAppsSharedConfig", appFolderName(), updaterFolderName(),
                                              runtimeFolderName(), "logs"}));
        EXPECT_EQ(listDir(qvApps), Args{"JreNameOverride"});
    }
}
