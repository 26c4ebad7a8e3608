/*
 * Implements the owners declared in handles.h. Ownership moves by release() only after the
 * receiving call succeeds, so when fdopen or fdopendir fails the descriptor is still held by its
 * UniqueFd and closed on return. JoinedThread and ChildProcess clear their started flag or pid in
 * join and wait, so a later call or the destructor does nothing.
 */
#include "common/handles.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <system_error>

long countDirEntries(const char* path) {
    DirPtr dir(opendir(path));
    if (!dir) return 0;
    long count = 0;
    while (readdir(dir.get()) != nullptr) ++count;
    return count;
}

void UniqueFd::reset(int fd) {
    // Closes the held descriptor before storing the new one, so the caller must not pass the
    // number already held.
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

DirPtr listFolder(UniqueFd fd) {
    if (!fd) return DirPtr();
    DirPtr dir(fdopendir(fd.get()));
    if (dir) fd.release();
    return dir;
}

PathRemover::~PathRemover() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool closeChecked(FilePtr& stream) {
    return stream && fclose(stream.release()) == 0;
}

bool closeChecked(UniqueFd& fd) {
    return fd && close(fd.release()) == 0;
}

FilePtr streamOver(UniqueFd fd, const char* mode) {
    if (!fd) return FilePtr();
    FilePtr stream(fdopen(fd.get(), mode));
    if (stream) fd.release();
    return stream;
}

void freeRsaKey(rsa_key* key) {
    if (key == nullptr) return;
    rsa_free(key);
    free(key);
}

bool JoinedThread::start(std::function<void()> work) {
    // Joining first lets an owner be started again: the previous thread ends before work_, which
    // that thread runs, is replaced.
    join();
    work_ = std::move(work);
    started_ = pthread_create(&thread_, nullptr, &JoinedThread::threadMain, this) == 0;
    return started_;
}

void* JoinedThread::threadMain(void* self) {
    static_cast<JoinedThread*>(self)->work_();
    return nullptr;
}

void JoinedThread::join() {
    if (!started_) return;
    pthread_join(thread_, nullptr);
    started_ = false;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Waits for the child already owned first, so reassignment leaves no zombie.
        wait();
        pid_ = other.release();
    }
    return *this;
}

int ChildProcess::poll(int* status) {
    if (pid_ <= 0) return -1;
    const pid_t done = waitpid(pid_, status, WNOHANG);
    if (done == pid_) {
        pid_ = -1;
        return 1;
    }
    return done < 0 && errno != EINTR ? -1 : 0;
}

int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    pid_ = -1;
    return done < 0 ? -1 : status;
}
