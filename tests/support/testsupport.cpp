/*
 * Helpers for test programs: temp folders, a umask, a file lock and output capture that undo
 * themselves on destruction, small file and string checks, and runProgram. runProgram forks and
 * execs a program with an edited environment, sends its stdout and stderr to files in a private
 * TempDir, and returns them with the exit code.
 */
#include "tests/support/testsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// Lets runProgram copy the current environment for the child.
extern char** environ;

namespace ravel::test {

// Blocks until the exclusive lock is held. The destructor's close releases it, and the lock file
// is created if missing and left behind.
FileLock::FileLock(const std::string& path) : fd_(open(path.c_str(), O_CREAT | O_RDWR, 0644)) {
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
}

FileLock::~FileLock() { close(fd_); }

bool contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// The same seed and length always give the same bytes, using the low 8 bits of each 32-bit draw.
std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // A TMPDIR that is set and not empty is used; otherwise /tmp.
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ravel-test-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

UnshieldedDir::UnshieldedDir() {
    // Always under /tmp, whatever TMPDIR says.
    char name[] = "/tmp/ravel-open-XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
    // mkdtemp creates the folder with mode 0700; 0755 lets other users pass through it.
    chmod(name, 0755);
}

UnshieldedDir::~UnshieldedDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void UnshieldedDir::folder(const std::string& rel, unsigned mode, unsigned owner) const {
    std::filesystem::create_directories(sub(rel));
    // owner 0 leaves ownership unchanged, and the same number is used as both user and group.
    if (chmod(sub(rel).c_str(), mode) != 0 || (owner != 0 && chown(sub(rel).c_str(), owner, owner) != 0)) {
        throw std::runtime_error("cannot set up " + sub(rel));
    }
}

void UnshieldedDir::file(const std::string& rel, unsigned mode, unsigned owner, const std::string& content) const {
    writeFile(sub(rel), content);
    if (chmod(sub(rel).c_str(), mode) != 0 || (owner != 0 && chown(sub(rel).c_str(), owner, owner) != 0)) {
        throw std::runtime_error("cannot set up " + sub(rel));
    }
}

void UnshieldedDir::link(const std::string& rel, const std::string& target) const {
    // The target is stored as given and need not exist.
    std::filesystem::create_symlink(target, sub(rel));
}

// umask returns the previous mask, which the destructor restores.
ScopedUmask::ScopedUmask(unsigned mask) : saved_(umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { umask(static_cast<mode_t>(saved_)); }

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Each directory is made writable before increment descends into it, so read-only folders
        // can be emptied. Symlinks are skipped so that nothing outside is changed, and errors go
        // to ec instead of throwing.
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0777);
    }
    std::filesystem::remove_all(path_, ec);
}

void setModified(const std::string& path, time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    // Sets both access and modification time. A symlink itself is changed, not its target.
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("cannot set the time of " + path);
    }
}

std::string readFile(const std::string& path) {
    // A missing or unreadable file yields an empty string, with no error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
    struct stat st{};
    // Uses lstat, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    // A folder that cannot be opened gives an empty list. Otherwise the names are sorted, without
    // "." and "..".
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> namesContaining(const std::string& path, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& name : listDir(path)) {
        if (name.find(part) != std::string::npos) out.push_back(name);
    }
    return out;
}

std::vector<std::string> tempFolders(const std::string& master) {
    std::vector<std::string> out;
    for (const auto& name : listDir(master)) {
        // rfind at position 0 tests only for the prefix.
        if (name.rfind("RavelkitTemp-", 0) == 0) out.push_back(name);
    }
    return out;
}

bool inOrder(const std::string& text, const std::vector<std::string>& needles) {
    size_t pos = 0;
    for (const auto& n : needles) {
        // Each needle is searched from the end of the previous match, so matches cannot overlap.
        // For "abc", {"a","c"} gives true and {"c","a"} gives false; an empty list gives true.
        pos = text.find(n, pos);
        if (pos == std::string::npos) return false;
        pos += n.size();
    }
    return true;
}

std::string buildDir() {
    const char* b = getenv("RAVEL_BUILD");
    // The fallbacks are relative to the current working directory.
    return b != nullptr ? b : ".";
}

std::string sourceDir() {
    const char* s = getenv("RAVEL_SOURCE");
    return s != nullptr ? s : "..";
}

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                     const std::string& cwd) {
    TempDir io;
    const std::string outPath = io.sub("out");
    const std::string errPath = io.sub("err");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& x : extraEnv) {
        // "NAME" alone removes the variable; "NAME=VALUE" sets it.
        const bool unset = x.find('=') == std::string::npos;
        // The key keeps its '=', so "PATH" removes "PATH=..." but not "PATHX=...". "HOME=/x" first
        // removes every HOME entry and then appends the new one.
        const std::string key = unset ? x + "=" : x.substr(0, x.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& y) { return y.rfind(key, 0) == 0; }),
                  env.end());
        if (!unset) env.push_back(x);
    }
    std::vector<char*> args;
    // execve does not search PATH, so argv[0] must be a path to the program.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Flushes before forking so that the parent's pending output is not copied into the child.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int n = open("/dev/null", O_RDONLY);
        dup2(o, 1);
        dup2(e, 2);
        dup2(n, 0);
        // Exit code 126 marks a failed chdir and 127 a failed exec, so the two can be told apart.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    RunResult r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal death maps to 128 plus the signal number, as a shell reports it: SIGKILL gives 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

// Flushes both streams first, so earlier output still goes to the real target. saved_ keeps the
// original descriptor while fd_ points at the temp file.
CaptureStdout::CaptureStdout(int fd) : fd_(fd) {
    fflush(stdout);
    fflush(stderr);
    char templ[] = "/tmp/ravel-capture-XXXXXX";
    const int file = mkstemp(templ);
    if (file < 0) throw std::runtime_error("mkstemp failed");
    file_ = templ;
    saved_ = dup(fd_);
    dup2(file, fd_);
    close(file);
}

// fd_ is restored before reading, so the file holds everything written. A second call returns
// empty, and the destructor calls this if no one has.
std::string CaptureStdout::take() {
    if (taken_) return {};
    fflush(stdout);
    fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
    taken_ = true;
    std::string s = readFile(file_);
    unlink(file_.c_str());
    return s;
}

CaptureStdout::~CaptureStdout() {
    if (!taken_) take();
}

}  // namespace ravel::test
