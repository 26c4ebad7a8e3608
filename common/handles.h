// The owners of the launcher's handles: descriptors, streams, folders, heap
// memory, threads, child processes, libcurl handles and keys. Nothing
// outside these owners closes, frees, joins or waits by hand.
#pragma once

#include <curl/curl.h>
#include <dirent.h>
#include <spawn.h>
#include <sys/types.h>
#include <tomcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Closes the stream now and tells whether everything written reached the
// file (fclose's result): for streams whose last writes matter. The owner
// is empty afterwards, also when the close failed.
bool closeChecked(FilePtr& stream);

struct DirCloser {
    void operator()(DIR* d) const {
        if (d != nullptr) closedir(d);
    }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// An owner that hands the pointer to a library's own release function.
template <auto release>
struct ReleaseWith {
    template <typename T>
    void operator()(T* p) const {
        if (p != nullptr) release(p);
    }
};

// A libcurl easy handle, released with the cleanup of the library that made
// it (net/libcurl opens libcurl at run time, so the owner carries it).
struct CurlCleanup {
    void (*cleanup)(CURL*) = nullptr;
    void operator()(CURL* curl) const {
        if (curl != nullptr && cleanup != nullptr) cleanup(curl);
    }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;

// A LibTomCrypt RSA key on the heap: rsa_free, then free.
void freeRsaKey(rsa_key* key);
using RsaKeyPtr = std::unique_ptr<rsa_key, ReleaseWith<freeRsaKey>>;

// Number of entries reading a folder returns, "." and ".." included; 0 if it
// cannot be read.
long countDirEntries(const char* path);

// An owned file descriptor; -1 means none.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Closes the descriptor now and tells whether the close succeeded: for a
// file whose written content must have reached it. The owner is empty
// afterwards, also when the close failed.
bool closeChecked(UniqueFd& fd);

// A stream over the descriptor (fdopen), which takes the descriptor over,
// also when it fails (then it is closed and the stream empty).
FilePtr streamOver(UniqueFd fd, const char* mode);

// A listing of the folder open as fd (fdopendir), which takes the
// descriptor over, also when it fails (then it is closed and the listing
// empty).
DirPtr listFolder(UniqueFd fd);

// A file or folder that exists only if the step that makes it completes:
// removed (a folder with everything in it, links not followed) when the
// owner goes away, unless keep() was called.
class PathRemover {
public:
    explicit PathRemover(std::string path) : path_(std::move(path)) {}
    ~PathRemover();
    PathRemover(const PathRemover&) = delete;
    PathRemover& operator=(const PathRemover&) = delete;
    void keep() { path_.clear(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A thread that is joined when its owner goes away (or at join()). start()
// reports whether the thread runs; a thread that could not be started is
// no error of the owner's, the caller decides what to do without it.
class JoinedThread {
public:
    JoinedThread() = default;
    ~JoinedThread() { join(); }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    bool start(std::function<void()> work);
    bool running() const { return started_; }
    void join();

private:
    static void* threadMain(void* self);
    std::function<void()> work_;
    pthread_t thread_{};
    bool started_ = false;
};

// A child process that is waited for when its owner goes away (or at
// wait()), so that no child is left a zombie on any path.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() { wait(); }
    ChildProcess(ChildProcess&& other) noexcept : pid_(other.release()) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t pid() const { return pid_; }
    explicit operator bool() const { return pid_ > 0; }
    // Waits for the child (EINTR retried) and returns its wait status; -1
    // when there is no child or waitpid failed.
    int wait();
    // Looks without waiting (WNOHANG): 1 when the child has ended (its wait
    // status in *status; the owner is empty then), 0 while it runs or the
    // look was interrupted, -1 when waitpid failed (errno says why).
    int poll(int* status);
    // Gives the child up without waiting (it is somebody else's now).
    pid_t release() {
        const pid_t pid = pid_;
        pid_ = -1;
        return pid;
    }

private:
    pid_t pid_ = -1;
};

// posix_spawn's file actions, destroyed on every path; ready() is false when
// they could not be made.
class SpawnFileActions {
public:
    SpawnFileActions() { ready_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions() {
        if (ready_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    bool ready() const { return ready_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ready_ = false;
};
