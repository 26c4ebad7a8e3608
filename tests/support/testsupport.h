// Helpers shared by the tests: temporary folders, files, running programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace ravel::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A fresh folder directly in /tmp with mode 0755, removed with everything in
// it when the object goes away. A TempDir (mode 0700) is a folder no other
// user can enter, which shields all below it; below this one every folder
// and file counts by its own owner and mode.
class UnshieldedDir {
public:
    UnshieldedDir();
    ~UnshieldedDir();
    UnshieldedDir(const UnshieldedDir&) = delete;
    UnshieldedDir& operator=(const UnshieldedDir&) = delete;
    const std::string& path() const { return path_; }
    std::string sub(const std::string& rel) const { return path_ + "/" + rel; }
    // Creates rel (and the folders on the way) with the mode, owned by owner.
    void folder(const std::string& rel, unsigned mode, unsigned owner = 0) const;
    void file(const std::string& rel, unsigned mode, unsigned owner = 0, const std::string& content = "x") const;
    void link(const std::string& rel, const std::string& target) const;

private:
    std::string path_;
};

// Holds an exclusive lock (flock) on the file at path, made if missing, for
// the object's lifetime: test programs that build a shared fixture at once
// take turns. Throws when the file cannot be opened or locked.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// Sets the process's umask for its lifetime (a launcher started from a
// careful shell has 077: a copy that let it apply would lose group and other
// bits), then restores the one before.
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    unsigned saved_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool exists(const std::string& path);
// Sets the modification (and access) time of path, a link itself rather than
// what it names; throws when it cannot.
void setModified(const std::string& path, time_t when);
// Names in a folder, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& path);
// The names of listDir that contain part.
std::vector<std::string> namesContaining(const std::string& path, const std::string& part);
// The launcher's temp folders ("RavelkitTemp-...") in a master folder.
std::vector<std::string> tempFolders(const std::string& master);

// True when the needle occurs in the text.
bool contains(const std::string& text, const std::string& needle);

// n bytes that do not compress, the same for the same seed on every run.
std::string randomBytes(size_t n, uint32_t seed = 12345);

// True when the needles occur in this order in the text.
bool inOrder(const std::string& text, const std::vector<std::string>& needles);

// The build folder (RAVEL_BUILD) and the checkout (RAVEL_SOURCE).
std::string buildDir();
std::string sourceDir();

struct RunResult {
    int exitCode = -1;  // exit status, or 128 + signal
    std::string out;    // standard output
    std::string err;    // standard error
};
// Runs argv[0] (a path) with the arguments and an optional extra environment
// (NAME=VALUE entries replace ours, a bare NAME removes one), waits, and
// collects both streams.
RunResult runProgram(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extraEnv = {},
                     const std::string& cwd = "");

// Captures what the calling process writes to standard output (fd 1), or to
// the descriptor given (2: standard error), between construction and take().
class CaptureStdout {
public:
    explicit CaptureStdout(int fd = 1);
    ~CaptureStdout();
    std::string take();

private:
    int fd_ = 1;
    int saved_ = -1;
    std::string file_;
    bool taken_ = false;
};

}  // namespace ravel::test
