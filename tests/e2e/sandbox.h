// Running the launcher isolated from the real home folder and /opt.
//
// Each run happens in a private mount namespace (unshare -m) in which a fake
// /etc/passwd gives the user a home folder inside the sandbox and a sandbox
// folder is mounted over /opt.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "packaging/package.h"
#include "tests/support/testsupport.h"

namespace ravel::test {

class Sandbox {
public:
    Sandbox();
    const std::string& root() const { return dir_.path(); }
    std::string home() const { return dir_.sub("home"); }
    std::string opt() const { return dir_.sub("opt"); }
    // home/.Ravelkit/Ravelkit-<app>: the per-user master folder.
    std::string userMaster(const std::string& app) const;
    std::string sub(const std::string& name) const { return dir_.sub(name); }
    // Every later run mounts source over target (both existing, of the same
    // kind) in its namespace as well: for instance a test certificate over
    // the system's CA bundle (tests/support/testca.h).
    void bindOver(const std::string& source, const std::string& target);

    // Runs program (a path, as argv[0]) with args inside the namespace.
    RunResult run(const std::string& program, const std::vector<std::string>& args = {},
                  const std::vector<std::string>& env = {}, const std::string& cwd = "") const;

    // Another local user of the sandbox: an entry of its passwd file (name
    // user<uid>, home home/user<uid>, created and owned by the user). The
    // sandbox folder becomes enterable by everyone (mode 0755), so that the
    // user reaches the packages and folders in it.
    std::string addUser(unsigned uid);
    // As run, as that user (real and effective user and group ids, no
    // supplementary groups): setpriv inside the namespace.
    RunResult runAs(unsigned uid, const std::string& program, const std::vector<std::string>& args = {},
                    const std::vector<std::string>& env = {}, const std::string& cwd = "") const;

    // Runs the launcher (program, args; as root, or as the user launcherUid)
    // while another user, racerUid, runs test-racer with the mode and its
    // arguments (tests/standins/racer.cpp) inside the same namespace. The
    // racer is started first, the launcher once it polls; the racer is
    // stopped once the launcher has ended.
    struct Race {
        unsigned racerUid = 0;
        std::vector<std::string> racer;  // mode, then its arguments
        unsigned launcherUid = 0;        // 0: root
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    struct RaceResult {
        RunResult launcher;
        std::string record;  // what the racer's planted programs recorded: empty when none ran
        std::string result;  // what the racer managed, and what it was refused
    };
    RaceResult race(const Race& r) const;

private:
    TempDir dir_;
    std::vector<std::pair<std::string, std::string>> binds_;
};

std::string launcherImage();  // build/bin/ravelkit-launcher

// A package with typical settings: app Foo, per-user install, no key.
pack::Package basicPackage();
// Writes the package into the sandbox and returns its path.
std::string writePackage(const Sandbox& box, const pack::Package& package,
                         const std::string& name = "package.bin");

// The log text without the "+<ms> " prefixes.
std::string stripPrefixes(const std::string& log);
// The lines of text, in order.
std::vector<std::string> linesOf(const std::string& text);
// The records of a file written as blocks of lines, each ended by "--" (the
// stand-in programs record each start so: "uid=N" or $0, then the
// arguments), one vector per block.
std::vector<std::vector<std::string>> recordBlocks(const std::string& text);

}  // namespace ravel::test
