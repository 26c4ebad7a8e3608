// The extraction road: an offline package installs its updater, runtime and
// application into version folders and starts the updater.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/lzmacodec.h"
#include "format/streamutils.h"
#include "tests/e2e/installfixture.h"
#include "tests/e2e/sandbox.h"
#include "tests/java/javafixture.h"
#include "tests/splash/xvfb.h"

using namespace ravel::test;
using ravel::pack::P2Seal;
using ravel::pack::Package;

namespace {

using Args = std::vector<std::string>;



// Width and height from a PNG file's header.
std::pair<int, int> pngSize(const std::string& path) {
    // The whole file is read, and the two sizes are taken from fixed offsets in the PNG header.
    const std::string bytes = readFile(path);
    // Each byte is cast to unsigned char before shifting, so a byte of 0x80 or more cannot
    // sign-extend and spoil the higher bits when char is signed.
    auto be32 = [&](size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    // A PNG starts with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type,
    // so width is at offset 16 and height at offset 20, both big-endian.
    return {be32(16), be32(20)};
}

// Standard base64 with '=' padding, used to carry a picture as the text value of a package
// parameter.
std::string base64(const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each full group of three bytes becomes four characters of six bits each; for "Man", v is
    // 5071214, and the indices 19, 22, 5 and 46 give "TWFu". The loop stops when fewer than three
    // bytes remain.
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    // One leftover byte gives two characters and "==", two leftover bytes give three and "="; for
    // a 4-byte input the loop stops at i = 3, so one byte is left. An empty input returns an empty
    // string.
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace

TEST(Install, OfflinePackageInstallsFromNothingAndStartsTheUpdaterInTheRealJvm) {
    XvfbServer x;
    // The splash needs an X display; without the virtual server there is nothing to grab, so the
    // test stops here.
    ASSERT_TRUE(x.ok());
    Sandbox box;
    OfflineSetup setup;
    setup.runtime = RuntimeKind::kReal;
    const std::string pkg = writePackage(box, offlinePackage(setup, box.root()));
    const std::string master = box.userMaster("Foo");
    const std::string G = master + "/" + updaterFolderName();
    const std::string R = master + "/" + runtimeFolderName();
    const std::string A = master + "/" + appFolderName();

    // The launcher, with a grab of its splash window taken meanwhile.
    const std::string grab = box.sub("splash-install.png");
    // The package ($0) runs in the background with "a" and "b c", the second holding a space to
    // check that it stays one argument. Meanwhile grab-splash writes the grab to $2 and its size
    // to $3. The final wait makes the script's exit code the launcher's.
    const std::string script = "\"$0\" a \"b c\" & p=$!; \"$1\" \"$2\" 60000 > \"$3\"; wait $p";
    const RunResult r = box.run("/bin/sh", {"-c", script, pkg, buildDir() + "/bin/grab-splash", grab,
                                            box.sub("grab-size")},
                                {"DISPLAY=" + x.display()});
    const std::string log = stripPrefixes(r.out);
    ASSERT_EQ(r.exitCode, 0) << log << r.err;

    // The launcher exits before the updater ends, as launcherExitedFirst shows below, so the
    // probe's report has to be awaited rather than read at once.
    const ProbeReport probe = waitForProbe(G);
    ASSERT_TRUE(probe.done) << log;
    const auto files = propertiesFiles(G);
    ASSERT_EQ(files.size(), 1u);
    // The runtime binary named after the application is started with the updater's classes, the
    // main class, the one properties file, then the user's arguments unchanged and in order.
    EXPECT_EQ(probe.cmdline, (Args{R + "/bin/Foo", "-cp", G + "/classes", "LaunchProbe", G + "/" + files[0], "a",
                                   "b c"}));
    // Properties are stored as a key, a NUL byte and a value; the NUL is appended as a char, so it
    // stays inside the std::string.
    EXPECT_TRUE(contains(probe.properties, std::string("qvstat_app_dir") + '\0' + G)) << log;
    EXPECT_TRUE(contains(probe.parent, "launcherExitedFirst=true\n"));

    // Every archive landed in its version folder, unpacked and verified, and
    // nothing half-made is left.
    EXPECT_EQ(listDir(master), (Args{"QVAppsSharedConfig", appFolderName(), updaterFolderName(),
                                     runtimeFolderName(), "logs"}))
        << log;
    EXPECT_TRUE(exists(G + "/RavelkitLaunch"));
    EXPECT_EQ(readFile(G + "/nativesplash.png"), readFile(splashPicturePath()));
    EXPECT_TRUE(exists(G + "/lzma32"));
    EXPECT_EQ(readFile(R + "/lib/extra.jar"), "PK-extra-jar-bytes");
    // The packed .p2 entry was unpacked into extra.jar, and its packed form was not kept.
    EXPECT_FALSE(exists(R + "/lib/extra.jar.p2"));
    // classes.jsa only exists if the runtime's java was run with -Xshare:dump during the install.
    EXPECT_TRUE(exists(R + "/lib/server/classes.jsa")) << "-Xshare:dump did not run";
    EXPECT_EQ(readFile(A + "/data/app.txt"), "the application\n");
    EXPECT_EQ(readFile(A + "/lib/app.jar"), "PK-extra-jar-bytes");
    EXPECT_EQ(readFile(A + "/Ravelkit-Foo-version.txt"), std::string(kInstallAppVersion) + "\n");
    struct stat st {};
    ASSERT_EQ(stat((R + "/bin").c_str(), &st), 0);
    // Mode 0777 on bin matches the "Ensuring JRE bin is writable" step in the log.
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    // inOrder needs each text to appear after the previous one. The temp-folder entries are
    // prefixes only, because the rest of each temp name varies from run to run.
    EXPECT_TRUE(inOrder(log, {
        "[Extractor] No latest GU or JRE version exists, will check tail for online/offline info\n",
        "[Extractor] Note: No latest JRE version exists\n",
        "[Extractor] Note: No latest GU version exists\n",
        "[Extractor] GU folder is " + G + "\n",
        "[Extractor] GU temp is " + master + "/RavelkitTemp-",
        "[Extractor] Ensuring LZMA is executable.\n",
        "[ExtractArchive] Archive signature verified.\n",
        "[Extractor] Extracted GU and GU Version\n",
        "[Extractor] Renaming GU folder to " + G + "\n",
        "[Extractor] Recreating GU location\n",
        "[Extractor] LZMA path is " + G + "/lzma32\n",
        "[Extractor] Native Splash PNG path is " + G + "/nativesplash.png\n",
        "[Extractor] Configuring splash\n",
        "[Splash] configureSplash with URL " + G + "/nativesplash.png\n",
        "[Extractor] Showing splash\n",
        "[Splash] showSplash()",
        "[Extractor] Setting up a JRE\n",
        "+++ Start: Extracting Offline JRE\n",
        "[Extractor] Offline installer - no need to download JRE, will extract\n",
        "[Extractor] Extracting JRE archive...\n",
        "[ExtractArchive] Archive signature verified.\n",
        "[Extractor] Extracted JRE jre17\n",
        "[Extractor] Regenerating jsa...\n",
        "[Extractor] Renamed JRE folder to " + R + "\n",
        "[Extractor] Ensuring JRE bin is writable.\n",
        "[Extractor] UP200 path is " + R + "/bin/unpack200\n",
        "[Extractor] Offline installer - app to extract.",  // no line end: the next prefix follows
        "[Extractor] APP folder is " + A + "\n",
        "[Extractor] APP temp is " + master + "/RavelkitTemp-",
        "[Extractor] Extracting App...\n",
        "[ExtractArchive] Archive signature verified.\n",
        "[Extractor] Renaming App folder to " + A + "\n",
        "[Extractor] Will now run latest GU " + updaterFolderName() + "\n",
        "[Extractor] Attempting spawn launch\n",
    })) << log;

    // The splash was up with its animated bar under the picture.
    const auto picture = pngSize(splashPicturePath());
    // grab-splash writes "WxH\n". The window is expected to be 18 pixels taller than the picture,
    // for the bar: a 400x300 picture would give "400x318\n".
    EXPECT_EQ(readFile(box.sub("grab-size")),
              std::to_string(picture.first) + "x" + std::to_string(picture.second + 18) + "\n");
    // Setting this variable keeps a copy of the grab at the path it names.
    if (const char* keep = getenv("RAVEL_KEEP_SPLASH_GRAB")) std::filesystem::copy_file(grab, keep);

    // A second start finds everything installed and only launches: it shows
    // no window, so it does not even connect to the X server.
    std::filesystem::remove_all(G + "/probe-report");
    const RunResult again = box.run(pkg, {}, {"DISPLAY=" + x.display()});
    const std::string log2 = stripPrefixes(again.out);
    EXPECT_EQ(again.exitCode, 0) << log2;
    EXPECT_TRUE(contains(log2, "[Extractor] Running without extraction now\n")) << log2;
    // The first run connected to the display to show its splash; the second only initialises the
    // splash code and never connects.
    EXPECT_TRUE(contains(log, "[Splash] Connecting to display " + x.display() + "\n")) << log;
    EXPECT_TRUE(contains(log2, "[Splash] init()\n")) << log2;
    EXPECT_FALSE(contains(log2, "[Splash] Connecting to display")) << log2;
    EXPECT_FALSE(contains(log2, "[Extractor] Note: "));
    EXPECT_TRUE(waitForProbe(G).done) << log2;
    // Each launch writes a new properties file, so there are two after two launches.
    EXPECT_EQ(propertiesFiles(G).size(), 2u);
}

TEST(Install, AnArchiveThatFailsVerificationStopsTheInstall) {
    struct Row {
        std::string name;
        P2Seal updater, runtime, app;
        std::string error;
        std::string missing;     // version folder that must not exist
        std::string packedName;  // a packed entry of the failing archive, never unpacked
    };
    // Each row breaks the seal of exactly one archive and gives the log line, the version folder
    // and the packed entry that must then be absent.
    const std::vector<Row> rows = {
        {"updater signature wrong", P2Seal::kWrongSignature, P2Seal::kSigned, P2Seal::kSigned,
         "[Extractor] The updater archive failed verification; nothing from it is installed\n", updaterFolderName(),
         ""},
        {"runtime signature wrong", P2Seal::kSigned, P2Seal::kWrongSignature, P2Seal::kSigned,
         "[Extractor] The runtime archive failed verification; nothing from it is installed\n", runtimeFolderName(),
         "extra.jar"},
        {"application signature wrong", P2Seal::kSigned, P2Seal::kSigned, P2Seal::kWrongSignature,
         "[Extractor] The application archive failed verification; nothing from it is installed\n", appFolderName(),
         "app.jar"},
        {"application unsigned while the package has a key", P2Seal::kSigned, P2Seal::kSigned,
         P2Seal::kNoSignatureBlock,
         "[Extractor] The application archive failed verification; nothing from it is installed\n", appFolderName(),
         "app.jar"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox box;
        OfflineSetup setup;
        setup.updaterSeal = row.updater;
        setup.runtimeSeal = row.runtime;
        setup.appSeal = row.app;
        const std::string pkg = writePackage(box, offlinePackage(setup, box.root()));
        const std::string marks = box.sub("unpack200-marks");
        const std::string javaLog = box.sub("java-log");
        // The marks file is read below to check that the failing archive's packed entry never
        // reached unpack200; the java log shows whether the updater was started.
        const RunResult r = box.run(pkg, {}, {"RAVEL_UNPACK200_MARK=" + marks, std::string(kJavaLogVariable) + "=" + javaLog});
        const std::string log = stripPrefixes(r.out);
        const std::string master = box.userMaster("Foo");
        // A failed verification makes the launcher exit with 1, and no partly installed folder or
        // temp folder is left behind.
        EXPECT_EQ(r.exitCode, 1) << log;
        EXPECT_TRUE(contains(log, row.error)) << log;
        EXPECT_FALSE(exists(master + "/" + row.missing)) << log;
        EXPECT_TRUE(tempFolders(master).empty()) << log;
        // The updater row has no packed entry to look for, so the marks check is skipped for it.
        if (!row.packedName.empty()) {
            EXPECT_FALSE(contains(readFile(marks), row.packedName)) << readFile(marks);
        }
        EXPECT_FALSE(contains(readFile(javaLog), "LaunchProbe")) << "the updater was started";
        EXPECT_FALSE(contains(log, "[Extractor] Will now run latest GU"));
    }
}

// Where the first file entry of the p2 archive at path ends (folder entries
// carry no length or content).
size_t endOfFirstFileEntry(const std::string& p2) {
    // Each field is NUL-terminated: a type, a path, then, for any type other than "1", a decimal
    // length followed by that many content bytes. For fields "1","d" then "5","d/f","3","abc", the
    // folder ends at offset 4, the file's fields reach offset 12, and adding 3 returns 15.
    size_t at = 0;
    // Returns the text up to the next NUL and moves at past that NUL.
    auto field = [&] {
        const size_t end = p2.find('\0', at);
        std::string text = p2.substr(at, end - at);
        at = end + 1;
        return text;
    };
    for (;;) {
        const std::string type = field();
        field();  // the path
        // A type "1" entry has only its type and path, so parsing goes on with the next entry.
        if (type == "1") continue;
        // The content follows the length field directly, so skipping the length lands just past
        // the first file entry.
        at += std::stoul(field());
        return at;
    }
}

// A killed LZMA tool leaves part of its output behind. In a package without
// a key, whose archives carry no signature block, nothing else would notice:
// here the tool dies right after writing the updater archive's first file
// entry, a well-formed archive of one file.
TEST(Install, AKilledLzmaToolStopsTheInstall) {
    Sandbox box;
    const std::string cut = box.sub("cut-at");
    const std::string tool = box.sub("dying-lzma32");
    // The wrapper decodes fully with the real lzma32 into "$3.whole" and copies only the first
    // cut-at bytes to "$3". It then SIGKILLs itself, so the launcher sees exit code 137 even
    // though a valid-looking output exists.
    writeFile(tool, "#!/bin/sh\n'" + buildDir() + "/bin/lzma32' d \"$2\" \"$3.whole\" || exit 1\n"
                    "head -c \"$(cat '" + cut + "')\" \"$3.whole\" > \"$3\"\nrm -f \"$3.whole\"\nkill -9 $$\n");
    // The tool must be executable for the launcher to run it.
    chmod(tool.c_str(), 0755);
    OfflineSetup setup;
    // With no key and no signature blocks, a signature check cannot catch the truncation; only the
    // tool's exit status can.
    setup.updaterSeal = setup.runtimeSeal = setup.appSeal = P2Seal::kNoSignatureBlock;
    setup.withKey = false;
    setup.lzmaTool = tool;
    const std::string pkg = writePackage(box, offlinePackage(setup, box.root()));
    const std::string decoded = box.sub("updater.p2");
    // The updater's compressed archive is decoded here in the test process to find the cut point.
    // The wrapper reads that point from the cut-at file when it runs.
    ASSERT_EQ(lzmaCodeFile(LzmaMode::decode, (box.root() + "/updater.p2.l2").c_str(), decoded.c_str(), nullptr, 0),
              LzmaResult::ok);
    // Cutting at the end of the first file entry leaves a well-formed archive holding one file,
    // rather than a broken one.
    writeFile(cut, std::to_string(endOfFirstFileEntry(readFile(decoded))));

    const RunResult r = box.run(pkg);
    const std::string log = stripPrefixes(r.out);
    const std::string master = box.userMaster("Foo");
    EXPECT_EQ(r.exitCode, 1) << log;
    EXPECT_TRUE(contains(log, "[ExtractArchiveFile] The LZMA tool failed on ")) << log;
    // 137 is 128 plus 9, the shell's code for a process ended by SIGKILL.
    EXPECT_TRUE(contains(log, "(exit code 137)")) << log;
    EXPECT_FALSE(exists(master + "/" + updaterFolderName())) << log;
    EXPECT_TRUE(tempFolders(master).empty()) << log;
    EXPECT_FALSE(contains(log, "[Extractor] Will now run latest GU"));
}

TEST(Install, PrepareOnlyRunInstallsAndStartsNothing) {
    Sandbox box;
    const std::string pkg = writePackage(box, offlinePackage({}, box.root()));
    const std::string javaLog = box.sub("java-log");
    // QVPREPARE_FOR_LAUNCH_ONLY is passed as the second argument, not the first, and still takes
    // effect.
    const RunResult r = box.run(pkg, {"x", "QVPREPARE_FOR_LAUNCH_ONLY"},
                                {std::string(kJavaLogVariable) + "=" + javaLog});
    const std::string log = stripPrefixes(r.out);
    EXPECT_EQ(r.exitCode, 0) << log;
    const auto lines = linesOf(log);
    ASSERT_FALSE(lines.empty());
    // The run ends right after announcing the updater, so nothing is started after the install.
    EXPECT_EQ(lines.back(), "[Extractor] Will now run latest GU " + updaterFolderName());
    // A prepare-only run installs without showing the splash.
    EXPECT_FALSE(contains(log, "[Splash] showSplash()"));
    const std::string master = box.userMaster("Foo");
    for (const auto& name : {updaterFolderName(), runtimeFolderName(), appFolderName()}) {
        EXPECT_TRUE(exists(master + "/" + name)) << name;
    }
    // java ran once, for the class data archive, and was never launched.
    const std::string R = master + "/" + runtimeFolderName();
    // The runtime's java was called once, with -Xshare:dump as its only argument, to build the
    // class data archive.
    EXPECT_TRUE(contains(readFile(javaLog), "/bin/java\n-Xshare:dump\n--\n")) << readFile(javaLog);
    EXPECT_FALSE(contains(readFile(javaLog), "LaunchProbe"));
    // Without a launch, no launch properties file is written into the updater folder.
    EXPECT_TRUE(propertiesFiles(master + "/" + updaterFolderName()).empty());
}

TEST(Install, SplashOverrideReplacesTheExtractedPictureOnlyWhenAuthorised) {
    const std::string other = readFile(sourceDir() + "/docs/splash.png");
    struct Row {
        std::string canOverride;
        bool withImage;
        bool replaced;
    };
    // Only the row with override allowed ("1") and an image present replaces the picture; "0" with
    // an image, and "1" without one, keep the extracted picture.
    for (const Row& row : std::vector<Row>{{"1", true, true}, {"0", true, false}, {"1", false, false}}) {
        SCOPED_TRACE(row.canOverride + (row.withImage ? " with image" : " without image"));
        Sandbox box;
        Package p = offlinePackage({}, box.root());
        p.tail.canOverrideSplash = row.canOverride;
        // The replacement picture travels base64-encoded as the splash_image package parameter.
        if (row.withImage) p.params.push_back({"splash_image", base64(other)});
        const RunResult r = box.run(writePackage(box, p), {"QVPREPARE_FOR_LAUNCH_ONLY"});
        const std::string log = stripPrefixes(r.out);
        EXPECT_EQ(r.exitCode, 0) << log;
        const std::string G = box.userMaster("Foo") + "/" + updaterFolderName();
        EXPECT_EQ(readFile(G + "/nativesplash.png"), row.replaced ? other : readFile(splashPicturePath()));
        EXPECT_EQ(contains(log, "[Extractor] Authorised to override the splash image.\n"), row.canOverride == "1");
        EXPECT_EQ(contains(log, "[Extractor] Overwriting splash image at " + G), false)
            << "the override happens in the temp folder, before the rename";
        // The override is written into the RavelkitTemp- folder and then moved with the rename,
        // which is why the final path never appears in the log.
        EXPECT_EQ(contains(log, "[Extractor] Overwriting splash image at " + box.userMaster("Foo") + "/RavelkitTemp-"),
                  row.replaced);
        if (row.replaced) {
            struct stat st {};
            ASSERT_EQ(stat((G + "/nativesplash.png").c_str(), &st), 0);
            // The replaced picture is left with mode 0777.
            EXPECT_EQ(st.st_mode & 0777, 0777u);
        }
    }
}

TEST(Install, PackageWithoutUpdaterAndNothingInstalledCannotRun) {
    Sandbox box;
    Package p = offlinePackage({}, box.root());
    // An empty guVersion means the package carries no updater, and with nothing installed there is
    // nothing to run.
    p.tail.guVersion = "";
    const RunResult r = box.run(writePackage(box, p));
    const std::string log = stripPrefixes(r.out);
    EXPECT_EQ(r.exitCode, 1);
    const auto lines = linesOf(log);
    ASSERT_FALSE(lines.empty());
    // The run must end on this line, with exit code 1 and no temp folder left.
    EXPECT_EQ(lines.back(), "[Extractor] Unable to run (we are just a launcher)");
    EXPECT_TRUE(tempFolders(box.userMaster("Foo")).empty());
}

// The package's updater is already installed but its application is not:
// the updater is extracted again and its rename onto the existing version
// folder falls back to a copy, which leaves its temp folder; the application
// is then extracted into that same folder when both temp names were formed
// in the same second, and renamed with the updater's files.
TEST(Install, SameUpdaterInstalledApplicationMissingReusesTheUpdaterTempFolder) {
    Sandbox box;
    const std::string pkg = writePackage(box, offlinePackage({}, box.root()));
    const std::string master = box.userMaster("Foo");
    const std::string G = master + "/" + updaterFolderName();
    const std::string R = master + "/" + runtimeFolderName();
    // The updater and runtime folders already exist, the updater with a marker file, while no
    // application folder does; the decision then has to extract.
    std::filesystem::create_directories(G);
    writeFile(G + "/installed-before", "x");
    std::filesystem::create_directories(R + "/bin");

    const RunResult r = box.run(pkg, {"QVPREPARE_FOR_LAUNCH_ONLY"});
    const std::string log = stripPrefixes(r.out);
    EXPECT_EQ(r.exitCode, 0) << log;
    EXPECT_TRUE(contains(log, "[Extractor] No app version found and we are offline so will extract\n")) << log;
    // The rename onto the existing updater folder falls back to a copy, which merges the package's
    // files with the marker.
    EXPECT_TRUE(contains(log, "[Rename] Can do no better than a copy on this filesystem\n"));
    // The copy merged the package's updater into the existing folder.
    EXPECT_TRUE(exists(G + "/installed-before"));
    EXPECT_TRUE(exists(G + "/RavelkitLaunch"));

    // Returns the text after prefix up to the end of its line, or an empty string when prefix is
    // absent. For "[Extractor] GU temp is /m/RavelkitTemp-1\n" it returns "/m/RavelkitTemp-1".
    auto valueAfter = [&](const std::string& prefix) {
        const size_t at = log.find(prefix);
        return at == std::string::npos ? std::string() : log.substr(at + prefix.size(), log.find('\n', at) - at - prefix.size());
    };
    const std::string updaterTemp = valueAfter("[Extractor] GU temp is ");
    const std::string appTemp = valueAfter("[Extractor] APP temp is ");
    ASSERT_FALSE(updaterTemp.empty());
    const std::string A = master + "/" + appFolderName();
    EXPECT_EQ(readFile(A + "/data/app.txt"), "the application\n");
    // The two temp names only match when they were formed in the same second, so this check
    // applies only when they coincide.
    if (appTemp == updaterTemp) {
        EXPECT_TRUE(exists(A + "/RavelkitLaunch")) << "the application was not extracted into the updater's temp folder";
        EXPECT_FALSE(contains(log, "already exists, using")) << log;
    }
    // Only temp folders whose rename fell back to a copy are left.
    for (const auto& name : tempFolders(master)) {
        // Every temp folder left is either the updater's, kept after its copy, or one whose rename
        // the log reports as failed.
        EXPECT_TRUE(master + "/" + name == updaterTemp || contains(log, "Could not rename '" + master + "/" + name))
            << name;
    }
}
