/*
 * Runs programs in a private mount namespace so that the launcher sees a sandbox home and /opt.
 * run builds an unshare command whose inner /bin/sh bind-mounts the sandbox passwd over
 * /etc/passwd, the sandbox opt folder over /opt, then every bindOver pair, and finally execs the
 * program. runAs and race build on run, adding setpriv to switch user ids inside the same
 * namespace. The free functions build the default package, write it into the sandbox and split the
 * launcher's and the recording programs' output into lines and blocks.
 */
#include "tests/e2e/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace ravel::test {

namespace {

// One word for the shell, whatever it holds.
std::string quoted(const std::string& word) {
    // Wraps the word in single quotes and turns each embedded quote into '\'' (close, escaped
    // quote, reopen): it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

Sandbox::Sandbox() {
    mkdir(home().c_str(), 0755);
    mkdir(opt().c_str(), 0755);
    // The passwd file starts with root only, homed in the sandbox, so inside the namespace root's
    // home is the sandbox home folder.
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
    // Without root, -r maps the caller to root in a new user namespace so the mounts are allowed.
    if (getuid() != 0) argv.push_back("-r");
    // The two fixed paths come in through environment variables, while bindOver paths are quoted
    // into the script; each mount is joined by && so the program never runs if a mount fails.
    std::string mounts = "mount --bind \"$RAVEL_PASSWD\" /etc/passwd && mount --bind \"$RAVEL_OPT\" /opt && ";
    for (const auto& [source, target] : binds_) {
        mounts += "mount --bind " + quoted(source) + " " + quoted(target) + " && ";
    }
    // "sh" becomes $0 of the -c script and program with its args become "$@", so exec "$@"
    // replaces the shell with the program and keeps every argument intact; private propagation
    // keeps the mounts from reaching the host.
    argv.insert(argv.end(), {"-m", "--propagation", "private", "/bin/sh", "-c", mounts + "exec \"$@\"", "sh", program});
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> fullEnv = {"RAVEL_PASSWD=" + dir_.sub("passwd"), "RAVEL_OPT=" + opt(),
                                        "DISPLAY"};
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    return runProgram(argv, fullEnv, cwd);
}

void Sandbox::bindOver(const std::string& source, const std::string& target) { binds_.emplace_back(source, target); }

std::string Sandbox::addUser(unsigned uid) {
    const std::string name = "user" + std::to_string(uid);
    const std::string userHome = home() + "/" + name;
    // Makes the sandbox folder traversable so the new user can reach the packages and folders in
    // it.
    chmod(root().c_str(), 0755);
    mkdir(userHome.c_str(), 0755);
    if (chown(userHome.c_str(), uid, uid) != 0) throw std::runtime_error("cannot give " + userHome + " away");
    const std::string passwd = dir_.sub("passwd");
    // For instance, addUser(1001) appends "user1001:x:1001:1001:user1001:<home>/user1001:/bin/sh".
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

namespace {

std::string asUser(unsigned uid) {
    // Uid 0 gives an empty prefix, so that command runs as the namespace's root.
    if (uid == 0) return "";
    const std::string id = std::to_string(uid);
    return "/usr/bin/setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ";
}

}  // namespace

Sandbox::RaceResult Sandbox::race(const Race& r) const {
    const std::string folder = dir_.sub("race");
    std::filesystem::create_directories(folder);
    // Open modes let both the racer and the launcher write here, whatever their uids.
    chmod(folder.c_str(), 0777);
    const std::string ready = folder + "/ready";
    const std::string record = folder + "/record";
    const std::string result = folder + "/result";
    for (const std::string& f : {record, result}) {
        writeFile(f, "");
        chmod(f.c_str(), 0666);
    }
    std::string racer = asUser(r.racerUid) + quoted(buildDir() + "/bin/test-racer") + " " + quoted(ready) + " " +
                        quoted(record) + " " + quoted(result);
    for (const std::string& a : r.racer) racer += " " + quoted(a);
    std::string launcher = asUser(r.launcherUid) + quoted(r.program);
    for (const std::string& a : r.args) launcher += " " + quoted(a);
    // The racer runs in the background with its pid saved; the script polls for the ready file at
    // most 1000 times, 10 ms apart, and then runs the launcher even if the file never appeared;
    // the launcher's exit code is kept before the racer is stopped and becomes the script's exit
    // code.
    const std::string script = racer + " >/dev/null 2>&1 & racer=$!\n"
                               "i=0; while [ ! -e " + quoted(ready) + " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n" +
                               launcher + "\ncode=$?\nkill -TERM $racer; wait $racer\nexit $code\n";
    const std::string scriptPath = folder + "/run.sh";
    writeFile(scriptPath, script);
    RaceResult out;
    // Running the script through run puts the racer and the launcher in the same namespace, with
    // the same mounts.
    out.launcher = run("/bin/sh", {scriptPath}, r.env);
    out.record = readFile(record);
    out.result = readFile(result);
    return out;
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
        // Only a '+' directly followed by a digit counts as a prefix: "+1234  started" becomes
        // "started", while "+x" stays unchanged. Every line is given back ending in a newline.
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

namespace ravel::test {

std::vector<std::vector<std::string>> recordBlocks(const std::string& text) {
    // Starts with one open block and opens a new one at each "--"; pop_back drops the last block,
    // which holds only lines after the final "--", so "a\n--\nb\n--\n" gives [[a],[b]] and empty
    // text gives no blocks.
    std::vector<std::vector<std::string>> out(1);
    for (const auto& line : linesOf(text)) {
        if (line == "--") {
            out.emplace_back();
        } else {
            out.back().push_back(line);
        }
    }
    out.pop_back();
    return out;
}

}  // namespace ravel::test
