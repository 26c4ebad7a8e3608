// The download branch: an online package whose machine has no usable
// runtime fetches one from the update server (a real server on loopback),
// and an offline package asks the server for the runtime's version file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "packaging/lzmapack.h"
#include "tests/e2e/installfixture.h"
#include "tests/e2e/sandbox.h"
#include "tests/java/javafixture.h"
#include "tests/support/httpserver.h"

using namespace ravel::test;
using ravel::pack::P2Seal;
using ravel::pack::Package;

namespace {

using Args = std::vector<std::string>;

// The first path the launcher requests in every download row; a row whose version file is refused
// expects only this path in the server's record, and the 404 row expects it twice.
const std::string kVersionPath = std::string("/updates/Ravelkit-") + kInstallRuntimeName + "-version.txt";

// Builds the archive path for a version, so "00032144438" gives "/updates/Ravelkit-" +
// kInstallRuntimeName + "-00032144438-archive.p2.l2". A row serves its archive only under the
// version it names, so a launcher that asked for any other version would get no archive.
std::string archivePath(const std::string& version) {
    return std::string("/updates/Ravelkit-") + kInstallRuntimeName + "-" + version + "-archive.p2.l2";
}

// Builds the name of the runtime folder the launcher leaves in the master folder for a version.
// The rows use it to build the expected listing, and the system-runtime test uses it with
// "00000000000".
std::string runtimeFolder(const std::string& version) {
    return std::string("Ravelkit-") + kInstallRuntimeName + "-" + version + "-complete";
}

// The machine's proxy settings must not decide where the launcher's requests
// go: the server is on loopback.
const Args kNoProxy = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// The list is taken by value, so the caller's list is not changed. The proxy names are appended
// after the caller's own entries, so one environment argument carries both.
Args withoutProxy(Args env) {
    env.insert(env.end(), kNoProxy.begin(), kNoProxy.end());
    return env;
}

// The status defaults to 200. Rows that pass 404 get a reply with that status and whatever body
// the row gives.
HttpReply reply(const std::string& body, int status = 200) {
    HttpReply r;
    r.status = status;
    r.body = body;
    return r;
}


// An online package that downloads: the autotest mode points the runtime
// search at a java that does not exist in the sandbox, and no runtime on
// this machine meets a required Java version of 99.
Package downloadingPackage(const Sandbox& box, const HttpServer& server) {
    // The sandbox root serves as the package's scratch folder; the update URL points at this
    // test's loopback server.
    Package p = onlinePackage(box.root(), server.url("/updates"));
    p.tail.requiredJavaVersion = "99";
    p.params.push_back({"wrapper_autotest", "1"});
    return p;
}

// Drops every "+%-8llu " prefix: a plus, the digits padded with blanks to
// eight columns, one blank.
std::string withoutPrefixes(const std::string& text) {
    // Example: "+12      7" has a plus, two digits, six padding blanks and one blank. The skip is
    // 1 + 2 + 6 + 1 = 10 characters, which leaves "7".
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t digits = 0;
        // A plus with no digit after it leaves digits at 0, so it is copied like any other
        // character.
        while (text[i] == '+' && i + 1 + digits < text.size() && isdigit(static_cast<unsigned char>(text[i + 1 + digits]))) {
            ++digits;
        }
        if (digits == 0) {
            out += text[i++];
            continue;
        }
        // With eight or more digits no padding is added, so the skip is the plus, the digits and
        // one blank. If the text ends inside a prefix, i passes the size and the loop stops.
        i += 1 + digits + (digits < 8 ? 8 - digits : 0) + 1;
    }
    return out;
}

// The characters echoed while the version was read, without the log's
// "+<ms> " prefixes (every character is a message of its own).
std::string echoedVersion(const std::string& rawLog) {
    // The echoed characters start right after this marker, and each character carries its own
    // timestamp prefix in the raw log.
    const std::string start = "[JREDownload] Extracting version: ";
    const size_t from = rawLog.find(start);
    // This is the value the 404 row expects, because no version file was read at all.
    if (from == std::string::npos) return "<not read>";
    // The echo ends at the line that accepts the version or at the line that rejects it as too
    // long. If neither is found, to stays npos and substr takes the rest of the log.
    size_t to = rawLog.find("[JREDownload] JRE Version is", from);
    if (to == std::string::npos) to = rawLog.find("[JREDownload] Version invalid", from);
    std::string echoed = rawLog.substr(from + start.size(), to - from - start.size());
    echoed = withoutPrefixes(echoed);
    // What follows the last character: the closing lines' own line feeds.
    for (const char* tail : {"\n[JREDownload] Spaces in version file, assuming EOF\n\n", "\n\n", "\n"}) {
        const std::string t = tail;
        if (echoed.size() >= t.size() && echoed.compare(echoed.size() - t.size(), t.size(), t) == 0) {
            return echoed.substr(0, echoed.size() - t.size());
        }
    }
    return echoed;
}

}  // namespace

// The update server is the only source of a runtime here. The version file is served first, and
// then the real signed runtime archive under that version's name.
TEST(Download, AnOnlinePackageDownloadsItsRuntimeAndStartsTheUpdaterInTheRealJvm) {
    Sandbox box;
    HttpServer server;
    server.route(kVersionPath, reply(std::string(kInstallJreVersion) + "\n"));
    server.route(archivePath(kInstallJreVersion),
                 reply(readFile(runtimeArchive(RuntimeKind::kReal, P2Seal::kSigned, box.root()))));
    const std::string pkg = writePackage(box, downloadingPackage(box, server));
    const std::string master = box.userMaster("Foo");
    const std::string G = master + "/" + updaterFolderName();
    const std::string R = master + "/" + runtimeFolderName();

    // "a" is passed on and must come last on the updater's command line.
    const RunResult r = box.run(pkg, {"a"}, kNoProxy);
    const std::string log = stripPrefixes(r.out);
    ASSERT_EQ(r.exitCode, 0) << log << r.err;

    const ProbeReport probe = waitForProbe(G);
    ASSERT_TRUE(probe.done) << log;
    const auto files = propertiesFiles(G);
    ASSERT_EQ(files.size(), 1u);
    // The updater is started through the runtime's bin/Foo, not bin/java. The classes folder is on
    // the classpath, LaunchProbe is the main class, the single properties file follows, and then
    // the user's arguments.
    EXPECT_EQ(probe.cmdline, (Args{R + "/bin/Foo", "-cp", G + "/classes", "LaunchProbe", G + "/" + files[0], "a"}));

    // The master folder holds exactly these four entries, so no RavelkitTemp- folder and no
    // archive outside the runtime remain.
    EXPECT_EQ(listDir(master), (Args{"QVAppsSharedConfig", updaterFolderName(), runtimeFolderName(), "logs"})) << log;
    // The version file is downloaded into the updater folder, and its content is kept as served,
    // line feed included.
    EXPECT_EQ(readFile(G + "/Ravelkit-jre17-version.txt"), std::string(kInstallJreVersion) + "\n");
    EXPECT_EQ(readFile(R + "/lib/extra.jar"), "PK-extra-jar-bytes");
    // classes.jsa exists only if the "-Xshare:dump" run of the new runtime's java took place.
    EXPECT_TRUE(exists(R + "/lib/server/classes.jsa")) << "-Xshare:dump did not run";
    // Both the compressed and the decompressed archive must be gone after extraction.
    EXPECT_FALSE(exists(R + "/JREArchive.p2.l2"));
    EXPECT_FALSE(exists(R + "/JREArchive.p2"));
    // Exactly two requests, in this order: the archive is asked for only after the version file
    // has named it.
    EXPECT_EQ(server.requestPaths(), (Args{kVersionPath, archivePath(kInstallJreVersion)}));

    const std::string url = server.url("/updates/");
    // The sequence checks the order of events. The archive goes to a temporary folder under the
    // master folder, its signature is verified before the JRE is declared done, the jsa is
    // regenerated, and only then is the folder renamed to R and the updater started.
    EXPECT_TRUE(inOrder(log, {
        "[Extractor] Setting up a JRE\n",
        "+++ Start: Setting up online JRE\n",
        "[Extractor] Online installer - no stored JRE, will check for compatible system JRE\n",
        "[JREDownload] Failed to pick up any existing system JRE, will download\n",
        "[JREDownload] Fetching JRE Version from " + url + "Ravelkit-jre17-version.txt\n",
        "[HttpDownloader] Starting download of " + url + "Ravelkit-jre17-version.txt to " + G +
            "/Ravelkit-jre17-version.txt...\n",
        "[JREDownload] JRE version downloaded OK [" + G + "/Ravelkit-jre17-version.txt]\n",
        "[JREDownload] Spaces in version file, assuming EOF\n",
        "[JREDownload] JRE Version is " + std::string(kInstallJreVersion) + "\n",
        "[JREDownload] Downloading JRE\n",
        "[HttpDownloader] Starting download of " + url + "Ravelkit-jre17-" + kInstallJreVersion +
            "-archive.p2.l2 to " + master + "/RavelkitTemp-",
        "100% [" + std::string(40, '=') + "]",
        "[JREDownload] JRE Downloaded OK, will extract\n",
        "[Spawner] Appended argument d\n",
        "[JREDownload] Decompressing JRE archive\n",
        "[JREDownload] Extracting JRE archive to " + master + "/RavelkitTemp-",
        "[ExtractArchive] Archive signature verified.\n",
        "[JREDownload] Done extracting JRE archive\n",
        "[JREDownload] Regenerating jsa...\n",
        "[Spawner] Appended argument -Xshare:dump\n",
        "[JREDownload] Downloaded JRE is now ready.\n",
        "[JREDownload] Finalising setup of new JRE " + std::string(kInstallJreVersion) + "\n",
        "--- End: Setting up online JRE\n",
        "[Extractor] Renamed JRE folder to " + R + "\n",
        "[Extractor] Online installer - no app to extract\n",
        "[Extractor] Will now run latest GU " + updaterFolderName() + "\n",
    })) << log;
}

TEST(Download, TheRuntimeVersionFromTheServer) {
    const std::string fifty(50, '7');
    struct Row {
        std::string name;
        int versionStatus;           // of the version file
        std::string versionFile;
        std::string servedArchive;   // version under whose name the archive is served; "-": none
        int exitCode;
        std::string line;            // expected in the log
        std::string echoed;          // characters echoed while reading
        std::string installedAs;     // version of the runtime folder; "" when none
        Args requests;
    };
    // The 50-character row is accepted and the 51-character row is refused, so the length limit
    // sits exactly at 50. The "empty" and "only a line end" rows route an archive under the empty
    // version, yet their request lists show that it is never fetched.
    const std::vector<Row> rows = {
        {"a version and a line feed", 200, "00032144438\n", "00032144438", 0,
         "[JREDownload] Spaces in version file, assuming EOF\n", "00032144438\n", "00032144438",
         {kVersionPath, archivePath("00032144438")}},
        {"a blank ends the version", 200, "00032144438 and more\n", "00032144438", 0,
         "[JREDownload] JRE Version is 00032144438\n", "00032144438 ", "00032144438",
         {kVersionPath, archivePath("00032144438")}},
        {"exactly 50 characters, no line end", 200, fifty, fifty, 0, "[JREDownload] JRE Version is " + fifty + "\n",
         fifty, fifty, {kVersionPath, archivePath(fifty)}},
        {"51 characters", 200, fifty + "7", "-", 1, "[JREDownload] Version invalid (too long)\n", fifty + "7", "",
         {kVersionPath}},
        {"a path in the version", 200, "../x\n", "-", 1,
         "[JREDownload] The JRE version from the server is not a decimal number\n", "../x\n", "", {kVersionPath}},
        {"a slash in the version", 200, "1/2", "-", 1,
         "[JREDownload] The JRE version from the server is not a decimal number\n", "1/2", "", {kVersionPath}},
        {"an error page served as 200", 200, "<html><body>Not found", "-", 1,
         "[JREDownload] The JRE version from the server is not a decimal number\n", "<html><body>Not ", "",
         {kVersionPath}},
        {"a NUL byte in the version", 200, std::string("12\0" "34\n", 5), "-", 1,
         "[JREDownload] The JRE version from the server is not a decimal number\n", std::string("12\0" "34\n", 5),
         "", {kVersionPath}},
        // Without a version there is nothing to ask for: the archive is
        // never requested, even where the server would answer.
        {"empty", 200, "", "", 1, "[JREDownload] Failed to detect or download a JRE (no jre version)\n", "", "",
         {kVersionPath}},
        {"only a line end", 200, "\n", "", 1, "[JREDownload] Failed to detect or download a JRE (no jre version)\n",
         "\n", "", {kVersionPath}},
        {"no version file", 404, "", "-", 1, "[JREDownload] Failed to download JRE version file\n", "<not read>", "",
         {kVersionPath, kVersionPath}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox box;
        HttpServer server;
        server.route(kVersionPath, reply(row.versionFile, row.versionStatus));
        // "-" leaves the archive path unrouted, so a row that must fail would show any archive
        // request in requestPaths.
        if (row.servedArchive != "-") {
            server.route(archivePath(row.servedArchive),
                         reply(readFile(runtimeArchive(RuntimeKind::kStandIn, P2Seal::kSigned, box.root()))));
        }
        const std::string pkg = writePackage(box, downloadingPackage(box, server));
        // The prepare-only argument stops the run before launching, so only the download branch's
        // outcome is checked.
        const RunResult r = box.run(pkg, {"QVPREPARE_FOR_LAUNCH_ONLY"}, kNoProxy);
        const std::string log = stripPrefixes(r.out);
        const std::string master = box.userMaster("Foo");
        EXPECT_EQ(r.exitCode, row.exitCode) << log;
        EXPECT_TRUE(contains(log, row.line)) << log;
        // The raw output is passed, not the stripped log, because echoedVersion removes the
        // per-character prefixes itself.
        EXPECT_EQ(echoedVersion(r.out), row.echoed);
        EXPECT_EQ(server.requestPaths(), row.requests);
        EXPECT_TRUE(tempFolders(master).empty()) << log;
        Args installed = {"QVAppsSharedConfig", updaterFolderName(), "logs"};
        // The runtime folder goes at index 2, between the updater folder and "logs", matching the
        // listing order checked in the first download test.
        if (!row.installedAs.empty()) installed.insert(installed.begin() + 2, runtimeFolder(row.installedAs));
        EXPECT_EQ(listDir(master), installed) << log;
        // Only rows that succeed installed a runtime, so only they can check its extracted
        // content.
        if (row.exitCode == 0) {
            EXPECT_EQ(readFile(master + "/" + runtimeFolder(row.installedAs) + "/lib/extra.jar"),
                      "PK-extra-jar-bytes");
        }
    }
}

TEST(Download, ARuntimeArchiveThatFailsItsChecksEndsTheRunAndLeavesNothing) {
    struct Row {
        std::string name;
        P2Seal seal;
        bool corrupt;  // one byte of the compressed stream changed
        std::vector<std::string> errors;  // one of them is logged
    };
    const std::string refused =
        "[JREDownload] The downloaded JRE archive failed verification; nothing from it is installed\n";
    const std::vector<Row> rows = {
        {"wrong signature", P2Seal::kWrongSignature, false, {refused}},
        {"no signature block", P2Seal::kNoSignatureBlock, false, {refused}},
        {"a byte changed in transit", P2Seal::kSigned, true,
         {refused, "[JREDownload] Failed to decompress JRE archive\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox box;
        HttpServer server;
        std::string archive = readFile(runtimeArchive(RuntimeKind::kStandIn, row.seal, box.root()));
        // Flipping bit 0x40 of the middle byte keeps the size but damages the compressed stream.
        // Either the signature check or the decompression may catch it, so the row accepts either
        // error line.
        if (row.corrupt) archive[archive.size() / 2] ^= 0x40;
        server.route(kVersionPath, reply(std::string(kInstallJreVersion) + "\n"));
        server.route(archivePath(kInstallJreVersion), reply(archive));
        const std::string pkg = writePackage(box, downloadingPackage(box, server));
        const std::string marks = box.sub("unpack200-marks");
        const std::string javaLog = box.sub("java-log");
        const RunResult r =
            box.run(pkg, {}, withoutProxy({"RAVEL_UNPACK200_MARK=" + marks, std::string(kJavaLogVariable) + "=" + javaLog}));
        const std::string log = stripPrefixes(r.out);
        const std::string master = box.userMaster("Foo");
        EXPECT_EQ(r.exitCode, 1) << log;
        bool reported = false;
        for (const auto& e : row.errors) reported = reported || contains(log, e);
        EXPECT_TRUE(reported) << log;
        // The listing has no runtime folder and no temporary folder, so nothing of a refused
        // archive was kept.
        EXPECT_EQ(listDir(master), (Args{"QVAppsSharedConfig", updaterFolderName(), "logs"})) << log;
        EXPECT_FALSE(contains(readFile(marks), "extra.jar")) << "a packed entry of the archive was unpacked";
        EXPECT_EQ(readFile(javaLog), "") << "a program from the archive ran";
        EXPECT_FALSE(contains(log, "[Extractor] Will now run latest GU"));
    }
}

// A hostile update server gets nothing but a failed run, fast: no
// unbounded version file, no archive past its size or what its size may
// decode to, no scheme but http and https. Nothing of the server's is left
// behind or installed.
TEST(Download, AHostileServerGetsAFailedRunFast) {
    // 64 MiB of zeros compress to a few KiB: far more than 32 times the
    // download once decoded.
    const std::string bomb = [] {
        // 64u << 20 is 67,108,864 zero bytes.
        std::vector<uint8_t> zeros(64u << 20, 0);
        std::vector<uint8_t> packed;
        // A failed compression returns an empty string, which the assertion below turns into a
        // test failure before any row runs.
        if (lzmaCompressBytes(zeros.data(), zeros.size(), packed, 1) != 0) return std::string();
        return std::string(packed.begin(), packed.end());
    }();
    ASSERT_FALSE(bomb.empty());
    const std::string noVersionFile = "[JREDownload] Failed to download JRE version file\n";
    const std::string noArchive = "[JREDownload] Failed to download JRE\n";
    struct Row {
        std::string name;
        std::string updateUrl;  // "" : the loopback server
        HttpReply version;
        HttpReply archive;
        std::string line;       // logged
        std::string stderrLine; // the downloader's reason, on standard error ("" : none asked for)
        Args requests;
    };
    // The body "0000" is repeated with no length announced, so only the downloader's 4096-byte
    // limit on the version file can end it.
    auto endless = [] {
        HttpReply r = reply("0000");
        r.endless = true;
        r.announceLength = false;
        return r;
    };
    // 101 bytes at 2 bytes a second would take about 50 seconds, so the downloader's timeout ends
    // the transfer first.
    auto dripped = [] {
        HttpReply r = reply(std::string(100, '7') + "\n");
        r.dripBytesPerSecond = 2;
        return r;
    };
    // The announced length is 3LL << 30 = 3,221,225,472 bytes, over the 2,147,483,648-byte limit,
    // although the real body is short.
    auto oversized = [] {
        HttpReply r = reply("a runtime archive");
        r.announcedLength = 3LL << 30;
        return r;
    };
    // The file and ftp rows expect no request at all, because the scheme is refused before
    // anything reaches the loopback server.
    const std::vector<Row> rows = {
        {"an endless version file", "", endless(), reply(""), noVersionFile,
         "the body is larger than 4096 bytes", {kVersionPath}},
        {"a version file dripped at 2 bytes a second", "", dripped(), reply(""), noVersionFile,
         "Timeout was reached", {kVersionPath}},
        {"an archive of 3 GiB", "", reply(std::string(kInstallJreVersion) + "\n"), oversized(), noArchive,
         "the body is larger than 2147483648 bytes", {kVersionPath, archivePath(kInstallJreVersion)}},
        {"an archive that decodes to more than 32 times its size", "", reply(std::string(kInstallJreVersion) + "\n"),
         reply(bomb), "[JREDownload] The JRE archive decodes to more than 32 times its size", "",
         {kVersionPath, archivePath(kInstallJreVersion)}},
        {"a file URL", "file:///etc/", reply(""), reply(""), noVersionFile,
         "Refusing file:///etc/Ravelkit-jre17-version.txt: only http and https URLs are downloaded", {}},
        {"an ftp URL", "ftp://127.0.0.1:9/", reply(""), reply(""), noVersionFile,
         "only http and https URLs are downloaded", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox box;
        HttpServer server;
        server.route(kVersionPath, row.version);
        server.route(archivePath(kInstallJreVersion), row.archive);
        Package p = downloadingPackage(box, server);
        // An empty updateUrl keeps the loopback URL that downloadingPackage set.
        if (!row.updateUrl.empty()) p.tail.updateUrl = row.updateUrl;
        const std::string pkg = writePackage(box, p);
        const RunResult r = box.run(pkg, {"QVPREPARE_FOR_LAUNCH_ONLY"}, kNoProxy);
        const std::string log = stripPrefixes(r.out);
        const std::string master = box.userMaster("Foo");
        EXPECT_EQ(r.exitCode, 1) << log;
        EXPECT_TRUE(contains(log, row.line)) << log;
        if (!row.stderrLine.empty()) {
            EXPECT_TRUE(contains(r.err, row.stderrLine)) << r.err;
        }
        EXPECT_EQ(server.requestPaths(), row.requests);
        // Every failure leaves the master folder with only the shared config, the updater folder
        // and logs.
        EXPECT_EQ(listDir(master), (Args{"QVAppsSharedConfig", updaterFolderName(), "logs"})) << log;
    }
}

// The splash comes up for the download unless the run is silent or only
// prepares; only a failed download hides it again.
TEST(Download, SplashIsShownAndHiddenOnlyWhenTheRunMayShowIt) {
    struct Row {
        std::string name;
        Args args;
        bool shown;
    };
    const std::vector<Row> rows = {
        {"ordinary run", {}, true},
        {"silent run", {"/S"}, false},
        {"prepare-only run", {"QVPREPARE_FOR_LAUNCH_ONLY"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox box;
        // No route is set, so the version file request fails and the download branch takes its
        // error path.
        HttpServer server;  // no version file: the first download fails
        const std::string pkg = writePackage(box, downloadingPackage(box, server));
        const RunResult r = box.run(pkg, row.args, kNoProxy);
        const std::string log = stripPrefixes(r.out);
        EXPECT_EQ(r.exitCode, 1) << log;
        const std::string from = "[JREDownload] Failed to pick up any existing system JRE, will download\n";
        ASSERT_TRUE(contains(log, from)) << log;
        // Only the log from the download decision onward is examined, so splash lines from before
        // it do not count.
        const std::string branch = log.substr(log.find(from));
        EXPECT_EQ(contains(branch, "[Splash] showSplash()"), row.shown) << branch;
        EXPECT_EQ(contains(branch, "[Splash] hideSplash()"), row.shown) << branch;
        if (row.shown) {
            // The splash is shown before the version fetch and hidden before the failure is
            // reported.
            EXPECT_TRUE(inOrder(branch, {"[Splash] showSplash()", "[JREDownload] Fetching JRE Version from",
                                         "[Splash] hideSplash()", "[JREDownload] Failed to download JRE version file\n"}))
                << branch;
        }
    }
}

TEST(Download, AnOfflineInstallAsksForTheVersionFileUnlessTheUrlIsThePlaceholder) {
    struct Row {
        std::string name;
        bool placeholder;
    };
    for (const Row& row : std::vector<Row>{{"server URL", false}, {"placeholder URL", true}}) {
        SCOPED_TRACE(row.name);
        Sandbox box;
        HttpServer server;
        // The served version "00000000099" differs from the runtime the package carries; the last
        // check shows the carried runtime is still what gets installed.
        server.route(kVersionPath, reply("00000000099\n"));
        Package p = offlinePackage({}, box.root());
        p.tail.updateUrl = row.placeholder ? "http://0.0.0.0:80/updates" : server.url("/updates");
        const RunResult r = box.run(writePackage(box, p), {"QVPREPARE_FOR_LAUNCH_ONLY"}, kNoProxy);
        const std::string log = stripPrefixes(r.out);
        EXPECT_EQ(r.exitCode, 0) << log;
        const std::string G = box.userMaster("Foo") + "/" + updaterFolderName();
        // The version file is written into the updater folder only when it was actually requested.
        EXPECT_EQ(exists(G + "/Ravelkit-jre17-version.txt"), !row.placeholder);
        EXPECT_EQ(server.requestPaths(), row.placeholder ? Args{} : Args{kVersionPath});
        EXPECT_EQ(contains(log, "[Extractor] Invalid Update URL. Skipping...\n"), row.placeholder) << log;
        EXPECT_TRUE(inOrder(log, {"+++ Start: Extracting Offline JRE\n",
                                  "[Extractor] We want to query the JRE version to enable proxy detection.\n",
                                  "[Extractor] Offline installer - no need to download JRE, will extract\n"}))
            << log;
        // The version file is only asked for: the carried runtime is installed.
        EXPECT_TRUE(exists(box.userMaster("Foo") + "/" + runtimeFolderName()));
    }
}

// An online package on a machine whose java (found on PATH through links,
// as /usr/bin/java is) belongs to a complete, new enough runtime that passes
// the updater's compatibility test: the runtime is copied into the master
// folder as version 00000000000 and nothing is downloaded.
TEST(SystemRuntime, ACompatibleSystemRuntimeIsCopiedAndTheUpdaterStarts) {
    namespace fs = std::filesystem;
    Sandbox box;
    HttpServer server;  // answers nothing: a request would fail the run
    // The sandbox copy of the fixture JRE plays the system runtime.
    const std::string system = box.sub("jvm/jdk-17");
    fs::create_directories(box.sub("jvm"));
    fs::copy(javaFixture().jre, system, fs::copy_options::recursive);
    // The copied unpack200 is needed because the search logs that the JRE's unpack200 exists
    // before it accepts the runtime.
    fs::copy_file(buildDir() + "/bin/test-unpack200", system + "/bin/unpack200");
    fs::create_directories(box.sub("alternatives"));
    // There are two links, usrbin/java to alternatives/java and alternatives/java to
    // system/bin/java. The search must follow both to reach the runtime's folder.
    fs::create_symlink(system + "/bin/java", box.sub("alternatives/java"));
    fs::create_directories(box.sub("usrbin"));
    fs::create_symlink(box.sub("alternatives/java"), box.sub("usrbin/java"));

    Package p = onlinePackage(box.root(), server.url("/updates"));
    // "17" is met by the fixture runtime, unlike the "99" that downloadingPackage sets.
    p.tail.requiredJavaVersion = "17";
    const std::string pkg = writePackage(box, p);
    const std::string master = box.userMaster("Foo");
    const std::string G = master + "/" + updaterFolderName();
    // A copied system runtime gets version 00000000000 in its folder name.
    const std::string R = master + "/" + runtimeFolder("00000000000");

    // usrbin comes first on PATH, so the java found there is the linked one.
    const RunResult r = box.run(pkg, {}, withoutProxy({"PATH=" + box.sub("usrbin") + ":/usr/bin:/bin"}));
    const std::string log = stripPrefixes(r.out);
    ASSERT_EQ(r.exitCode, 0) << log << r.err;
    EXPECT_TRUE(inOrder(log, {
        "[JRESearch] 'which java' returned '" + box.sub("usrbin/java") + "'\n",
        "[JRESearch] Followed link " + box.sub("usrbin/java") + " -> " + box.sub("alternatives/java") + "\n",
        "[JRESearch] Followed link " + box.sub("alternatives/java") + " -> " + system + "/bin/java\n",
        "[JRESearch] Final possibleJavaExe is " + system + "\n",
        "[JRESearch] JRE unpack200 exists ",
        "[JRESearch] JRE is valid, copying...\n",
        "[JRESearch] Running cp -Lrf \"" + system + "\" \"",
        "[JREDownload] Finalising setup of new JRE 00000000000\n",
        "[Extractor] Renamed JRE folder to " + R + "\n",
        "[Extractor] Attempting spawn launch\n",
    })) << log;
    // Any request would have reached a server that answers nothing, so an empty record shows that
    // nothing was downloaded.
    EXPECT_TRUE(server.requestPaths().empty());
    EXPECT_TRUE(tempFolders(master).empty());
    // The copy holds no link and runs on its own.
    for (const auto& e : fs::recursive_directory_iterator(R)) EXPECT_FALSE(e.is_symlink()) << e.path();
    // The compatibility test records its start first (with the system
    // runtime's java); the launch then records its own, from the copy.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The compatibility test's record, made with the system runtime's java, may be read first.
    // Polling for up to 60 seconds waits until the record shows the copy's bin/Foo.
    ProbeReport probe = waitForProbe(G);
    while ((probe.cmdline.empty() || probe.cmdline[0] != R + "/bin/Foo") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        probe = waitForProbe(G);
    }
    ASSERT_FALSE(probe.cmdline.empty()) << log;
    EXPECT_EQ(probe.cmdline[0], R + "/bin/Foo");
    // Index 3 is the main class, in the layout checked in the first download test: Foo, -cp,
    // classes, LaunchProbe.
    EXPECT_EQ(probe.cmdline[3], "LaunchProbe");
}
