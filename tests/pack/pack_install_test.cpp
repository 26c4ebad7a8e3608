// A package made by the vendors' tool, end to end: built from a manifest,
// inspected and verified by the tool, then run in the sandbox, where it
// installs every archive and starts the updater in the real JVM with the
// manifest's settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/handles.h"
#include "packaging/signing.h"
#include "tests/e2e/sandbox.h"
#include "tests/java/javafixture.h"
#include "tests/support/testkey.h"
#include "tests/support/testsupport.h"

namespace fs = std::filesystem;
using namespace ravel::test;

namespace {

RunResult pack(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {buildDir() + "/bin/ravelkit-pack"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
}

std::string property(const std::string& name, const std::string& value) {
    return name + '\0' + value + '\0';
}

// The vendor's folder: a key, the probe as the updater (its launch file names
// the application Foo), the machine's runtime cut down by jlink with the
// demo's unpack200, an application, a splash picture and the manifest.
void layOutProduct(const std::string& v) {
    fs::create_directories(v);
    RsaKeyPtr key(loadOrMakeTestKey());
    ASSERT_TRUE(key);
    ASSERT_EQ(savePrivateKey(key.get(), (v + "/vendor.key").c_str()), 0);
    installUpdater(v + "/updater", LaunchFileFields{});
    fs::copy(javaFixture().jre, v + "/runtime", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy_file(sourceDir() + "/demo/unpack200", v + "/runtime/bin/unpack200");
    fs::create_directories(v + "/app/data");
    writeFile(v + "/app/data/app.txt", "the application\n");
    fs::copy_file(sourceDir() + "/docs/splash-picture.png", v + "/splash.png");
    writeFile(v + "/product.toml",
              "[app]\nname = \"Foo\"\nversion = \"00000000003\"\nfolder = \"app\"\n"
              "[updater]\nversion = \"00000000007\"\nfolder = \"updater\"\n"
              "[runtime]\nname = \"productjre\"\nversion = \"00000000017\"\nfolder = \"runtime\"\n"
              "required_java_version = \"17\"\n"
              "[install]\ntype = \"perm_user\"\nupdate_url = \"http://127.0.0.1:9/updates/\"\n"
              "[splash]\npicture = \"splash.png\"\nmin_ms = 250\n"
              "[signing]\nkey = \"vendor.key\"\n"
              "[params]\ncolour = \"blue\"\n");
}

}  // namespace

TEST(PackRoundTrip, ABuiltPackageInstallsAndStartsItsUpdater) {
    Sandbox box;
    const std::string v = box.sub("vendor");
    layOutProduct(v);
    if (HasFatalFailure()) return;
    const std::string pkg = box.sub("Product.bin");

    const RunResult built = pack({"build", v + "/product.toml", "-o", pkg});
    ASSERT_EQ(built.exitCode, 0) << built.err;

    const RunResult shown = pack({"inspect", pkg});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_TRUE(inOrder(shown.out, {"App Name: Foo", "App Version: 00000000003", "JRE Version: 00000000017",
                                    "GU Version: 00000000007", "Update URL: http://127.0.0.1:9/updates",
                                    "Ravelkit-productjre-00000000017-archive.p2.l2", "jre_name = productjre",
                                    "colour = blue"}))
        << shown.out;

    const RunResult checked = pack({"verify", pkg});
    ASSERT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_TRUE(inOrder(checked.out, {"Ravelkit-Ravelkit-00000000007-archive.p2.l2: signature verified",
                                      "Ravelkit-productjre-00000000017-archive.p2.l2: signature verified",
                                      "Ravelkit-Foo-00000000003-archive.p2.l2: signature verified"}))
        << checked.out;

    const RunResult r = box.run(pkg, {"an argument"});
    const std::string log = stripPrefixes(r.out);
    ASSERT_EQ(r.exitCode, 0) << log << r.err;
    const std::string master = box.userMaster("Foo");
    const std::string G = master + "/Ravelkit-Ravelkit-00000000007-complete";
    const std::string R = master + "/Ravelkit-productjre-00000000017-complete";
    const std::string A = master + "/Ravelkit-Foo-00000000003-complete";

    // The installed runtime is whole: its unpack200 was there to be made
    // executable (the launcher also tries once before the runtime archive is
    // extracted, and logs an error then whatever the package holds).
    const size_t from = log.find("[Extractor] Ensuring JRE bin is writable.\n");
    const size_t to = log.find("[Extractor] UP200 path is " + R + "/bin/unpack200\n");
    ASSERT_NE(from, std::string::npos) << log;
    ASSERT_NE(to, std::string::npos) << log;
    EXPECT_FALSE(contains(log.substr(from, to - from), "Error setting unpack200")) << log;
    const ProbeReport probe = waitForProbe(G);
    ASSERT_TRUE(probe.done) << log;
    ASSERT_FALSE(probe.cmdline.empty());
    EXPECT_EQ(probe.cmdline.front(), R + "/bin/Foo");
    EXPECT_EQ(probe.cmdline.back(), "an argument");
    // The manifest's settings reached the Java side.
    for (const std::string& expected :
         {property("qvstat_app_name", "Foo"), property("qvstat_wrapper_app_version", "00000000003"),
          property("qvstat_update_url", "http://127.0.0.1:9/updates/"), property("qvstat_min_splash_ms", "250"),
          property("qvdyna_jre_name", "productjre"), property("qvdyna_colour", "blue")})
        EXPECT_TRUE(contains(probe.properties, expected)) << expected;

    EXPECT_EQ(readFile(A + "/data/app.txt"), "the application\n");
    EXPECT_EQ(readFile(A + "/Ravelkit-Foo-version.txt"), "00000000003");
    EXPECT_EQ(readFile(R + "/bin/unpack200"), readFile(sourceDir() + "/demo/unpack200"));
    EXPECT_TRUE(exists(R + "/lib/server/classes.jsa")) << "-Xshare:dump did not run";
    EXPECT_EQ(readFile(G + "/nativesplash.png"), readFile(sourceDir() + "/docs/splash-picture.png"));
}
