// An all-users install lives in folders every local user can write, and the
// launcher may run there as root. Links planted in the master folder by
// another user must never lead a run (root's, or a user's) to write, create
// or re-mode anything elsewhere; the run goes on as it does for a failure at
// that point. A run as root starts nothing from such an install at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/sandbox.h"
#include "tests/java/javafixture.h"

using namespace ravel::test;
namespace fs = std::filesystem;

namespace {

const std::string kUpdater = "Ravelkit-Ravelkit-00032144438-complete";
const std::string kRuntime = "Ravelkit-jre17-00000000017-complete";

mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool isLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The sandbox's /opt holds an installed all-users master folder for Foo
// (mode 0777, as the launcher makes it), a victim file of mode 0600 and an
// empty victim folder outside it. Inside the namespace /opt is the sandbox's
// opt folder; the victims are reached through the sandbox root, which the
// launcher sees under the same path.
constexpr unsigned kUser = 4321;

class AllUsersInstall {
public:
    AllUsersInstall() {
        box_.addUser(kUser);
        fs::create_directories(master());
        installUpdater(in(kUpdater), LaunchFileFields{});
        installRuntime(in(kRuntime));
        chmodTree(master());
        writeFile(victim(), "victim\n");
        chmod(victim().c_str(), 0600);
        fs::create_directory(victimDir());
        chmod(victimDir().c_str(), 0700);
    }
    std::string master() const { return box_.opt() + "/Ravelkit-Foo"; }
    std::string in(const std::string& name) const { return master() + "/" + name; }
    std::string victim() const { return box_.sub("victim"); }
    std::string victimDir() const { return box_.sub("victimdir"); }

    // As root, or as the user kUser when asUser.
    RunResult run(bool asUser = false) const {
        ravel::pack::Package p = basicPackage();
        p.tail.installType = "perm_all";
        p.params = {{"jre_name", "jre17"}};
        const std::string package = writePackage(box_, p);
        return asUser ? box_.runAs(kUser, package) : box_.run(package);
    }

private:
    // The folders the launcher made are 0777, so any user may plant there.
    static void chmodTree(const std::string& top) {
        chmod(top.c_str(), 0777);
        for (const auto& e : fs::recursive_directory_iterator(top)) {
            if (e.is_directory() && !e.is_symlink()) chmod(e.path().c_str(), 0777);
        }
    }
    Sandbox box_;
};

struct PlantCase {
    const char* what;
    std::function<void(const AllUsersInstall&)> plant;
    bool asUser;  // a user's run, which starts the application; else root's
    int exitCode;
    std::vector<std::string> logLines;  // in this order
};

const std::string kRootRefuses = "[Extractor] Refusing to start the application as root: other users can change "
                                 "/opt/Ravelkit-Foo\n";

TEST(PlantedLinks, ARunNeverWritesOrReModesThroughThem) {
    const std::vector<PlantCase> cases = {
        {"shared config folder is a link to a file",
         [](const AllUsersInstall& i) { fs::create_symlink(i.victim(), i.in("QVAppsSharedConfig")); },
         false,
         1,
         {"[SafeFile] Refusing symbolic link QVAppsSharedConfig in ", kRootRefuses}},
        {"logs folder is a link to another folder",
         [](const AllUsersInstall& i) { fs::create_symlink(i.victimDir(), i.in("logs")); },
         false,
         1,
         {"[SafeFile] Refusing symbolic link logs in ", kRootRefuses}},
        {"shared config folder is a link to a file, a user's run",
         [](const AllUsersInstall& i) { fs::create_symlink(i.victim(), i.in("QVAppsSharedConfig")); },
         true,
         0,
         {"[SafeFile] Refusing symbolic link QVAppsSharedConfig in ", "[Extractor] Attempting spawn launch\n"}},
        {"the application binary is a dangling link",
         [](const AllUsersInstall& i) {
             fs::create_symlink(i.victimDir() + "/created", i.in(kRuntime + "/bin/Foo"));
         },
         true,
         0,
         {"[Extractor] Attempting spawn launch\n"}},
        {"a version folder name is a link to another folder",
         [](const AllUsersInstall& i) {
             const std::string planted = i.victimDir() + "/updater";
             installUpdater(planted, LaunchFileFields{});
             fs::create_symlink(planted, i.in("Ravelkit-Ravelkit-00099999999-complete"));
         },
         true,
         1,  // the user cannot even read what the link leads to
         {"Unable to open launch file /opt/Ravelkit-Foo/Ravelkit-Ravelkit-00099999999-complete/RavelkitLaunch"}},
        {"a version folder name is a link to another folder, root's run",
         [](const AllUsersInstall& i) {
             const std::string planted = i.victimDir() + "/updater";
             installUpdater(planted, LaunchFileFields{});
             fs::create_symlink(planted, i.in("Ravelkit-Ravelkit-00099999999-complete"));
         },
         false,
         1,
         {"[Extractor] Latest GU version exists: Ravelkit-Ravelkit-00099999999-complete\n", kRootRefuses}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AllUsersInstall inst;
        c.plant(inst);
        const std::vector<std::string> victimBefore = listDir(inst.victimDir());
        const auto r = inst.run(c.asUser);
        const std::string log = stripPrefixes(r.out);
        EXPECT_EQ(r.exitCode, c.exitCode) << log;
        EXPECT_TRUE(inOrder(log, c.logLines)) << log;
        EXPECT_EQ(readFile(inst.victim()), "victim\n");
        EXPECT_EQ(modeOf(inst.victim()), 0600u);
        EXPECT_EQ(modeOf(inst.victimDir()), 0700u);
        EXPECT_EQ(listDir(inst.victimDir()), victimBefore) << log;
        if (fs::exists(inst.victimDir() + "/updater")) {
            EXPECT_EQ(listDir(inst.victimDir() + "/updater"), (std::vector<std::string>{"RavelkitLaunch", "classes"}));
        }
    }
}

TEST(PlantedLinks, ADanglingApplicationBinaryLinkIsReplacedByACompleteCopy) {
    AllUsersInstall inst;
    const std::string binary = inst.in(kRuntime + "/bin/Foo");
    fs::create_symlink(inst.victimDir() + "/created", binary);
    const auto r = inst.run(true);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_FALSE(isLink(binary));
    EXPECT_EQ(fs::file_size(binary), fs::file_size(fs::canonical(inst.in(kRuntime + "/bin/java"))));
    EXPECT_TRUE(listDir(inst.victimDir()).empty());
}

}  // namespace
