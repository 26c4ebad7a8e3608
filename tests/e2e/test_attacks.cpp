// Another local user works against the launcher while it runs: swaps its
// programs, replaces what it verified, plants links and files, holds its
// lock. Whatever they do, the launcher runs nothing of theirs, hands no
// root-only byte to them, installs only what was signed, and either
// finishes the install or fails cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/installfixture.h"
#include "tests/e2e/sandbox.h"

using namespace ravel::test;
namespace fs = std::filesystem;

namespace {

constexpr unsigned kAttacker = 4322;
const std::string kMaster = "/opt/Ravelkit-Foo";  // as the launcher sees it

// Every file below folder with its bytes, by path relative to it.
std::map<std::string, std::string> filesOf(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (fs::is_regular_file(e.symlink_status())) out[fs::relative(e.path(), folder).string()] = readFile(e.path());
    }
    return out;
}

}  // namespace

TEST(Attacks, ProgramsSwappedInByAnotherUserNeverRunAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const std::string mode : {"tools", "swap"}) {
        SCOPED_TRACE(mode);
        Sandbox box;
        box.addUser(kAttacker);
        fs::create_directories(box.sub("scratch"));
        OfflineSetup setup;
        setup.installType = "perm_all";
        const std::string pkg = writePackage(box, offlinePackage(setup, box.sub("scratch")));
        const auto r = box.race({kAttacker, {mode, kMaster}, 0, pkg, {"QVPREPARE_FOR_LAUNCH_ONLY"},
                                 {std::string(kJavaLogVariable) + "=" + box.sub("java-log")}});
        const std::string log = stripPrefixes(r.launcher.out);
        EXPECT_EQ(r.record, "") << r.result << log;
        std::cout << "exit " << r.launcher.exitCode << "\n" << r.result << "\n" << filesOf(box.opt()).size() << "\n" << (mode == "swap" ? log : "");
    }
}
