#include "tests/e2e/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace ravel::test {

Sandbox::Sandbox() {
    mkdir(home().c_str(), 0755);
    mkdir(opt().c_str(), 0755);
    writeFile(dir_.sub("passwd"), "root:x:0:0:root:" + home() + ":/bin/sh\n");
}

std::string Sandbox::userMaster(const std::string& app) const {
    return home() + "/.Ravelkit/Ravelkit-" + app;
}

RunResult Sandbox::run(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& cwd) const {
    // Root gets a private mount namespace directly; anyone else maps
    // themselves to root in a user namespace first.
    std::vector<std::string> argv = {"/usr/bin/unshare"};
    if (getuid() != 0) argv.push_back("-r");
    argv.insert(argv.end(), {"-m", "--propagation", "private", "/bin/sh", "-c",
                             "mount --bind \"$RAVEL_PASSWD\" /etc/passwd && "
                             "mount --bind \"$RAVEL_OPT\" /opt && exec \"$@\"",
                             "sh", program});
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> fullEnv = {"RAVEL_PASSWD=" + dir_.sub("passwd"), "RAVEL_OPT=" + opt(),
                                        "DISPLAY"};
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    return runProgram(argv, fullEnv, cwd);
}

std::string Sandbox::addUser(unsigned uid) {
    const std::string name = "user" + std::to_string(uid);
    const std::string userHome = home() + "/" + name;
    chmod(root().c_str(), 0755);
    mkdir(userHome.c_str(), 0755);
    if (chown(userHome.c_str(), uid, uid) != 0) throw std::runtime_error("cannot give " + userHome + " away");
    const std::string passwd = dir_.sub("passwd");
    writeFile(passwd, readFile(passwd) + name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + ":" + name +
                          ":" + userHome + ":/bin/sh\n");
    return userHome;
}

RunResult Sandbox::runAs(unsigned uid, const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& cwd) const {
    const std::string id = std::to_string(uid);
    std::vector<std::string> asUser = {"--reuid=" + id, "--regid=" + id, "--clear-groups", program};
    asUser.insert(asUser.end(), args.begin(), args.end());
    return run("/usr/bin/setpriv", asUser, env, cwd);
}

std::string launcherImage() { return buildDir() + "/bin/ravelkit-launcher"; }

pack::Package basicPackage() {
    pack::Package p;
    p.launcherImage = launcherImage();
    p.tail.appName = "Foo";
    p.tail.appVersion = "";
    p.tail.jreVersion = "";
    p.tail.guVersion = "00032144438";
    p.tail.minSplashMs = "1500";
    p.tail.publicKey = "";
    p.tail.canOverrideSplash = "0";
    p.tail.installType = "perm_user";
    p.tail.silentParameter = "/S";
    p.tail.requiredJavaVersion = "";
    p.tail.updateUrl = "http://127.0.0.1:9/updates";
    return p;
}

std::string writePackage(const Sandbox& box, const pack::Package& package, const std::string& name) {
    const std::string path = box.sub(name);
    std::string error;
    if (!pack::writePackage(path, package, error)) throw std::runtime_error(error);
    return path;
}

std::string stripPrefixes(const std::string& log) {
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.size() > 1 && line[0] == '+' && isdigit(static_cast<unsigned char>(line[1]))) {
            size_t i = 1;
            while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
            while (i < line.size() && line[i] == ' ') ++i;
            line = line.substr(i);
        }
        out += line + "\n";
    }
    return out;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace ravel::test
