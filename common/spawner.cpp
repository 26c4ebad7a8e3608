#include "common/spawner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/handles.h"
#include "common/log.h"
#include "common/trust.h"
#include "common/utils.h"

namespace {

bool canEnter(const char* folder) {
    struct stat st {};
    return stat(folder, &st) == 0 && S_ISDIR(st.st_mode) && access(folder, X_OK) == 0;
}

// Starts the spawner's vector; logs "Launch Error" and returns -1 on failure.
int startSpawner(const Spawner* spawner, const char* workingFolder, pid_t* pid, bool ownProcessGroup = false) {
    const int err =
        spawner == nullptr ? EINVAL : spawnProcess(spawner->slots, workingFolder, pid, nullptr, ownProcessGroup);
    if (err != 0) {
        logMessage("Launch Error %d.\n", err);
        return -1;
    }
    logMessage("Spawn call returned %d.\n", 0);
    return 0;
}


}  // namespace

Spawner* createSpawner() {
    logMessage("[Spawner] Creating spawner\n");
    auto* spawner = static_cast<Spawner*>(calloc(1, sizeof(Spawner)));
    if (spawner == nullptr) logError("[Spawner] Out of memory for the argument table\n");
    return spawner;
}

void deleteSpawner(Spawner* spawner) { free(spawner); }

void setSpawnerExe(Spawner* spawner, const char* path) {
    logMessage("[Spawner] Setting spawner exe to %s\n", path != nullptr ? path : "(null)");
    fflush(stdout);
    addSpawnerArg(spawner, path);
}

void addSpawnerArg(Spawner* spawner, const char* text) {
    // The last slot is never handed out: it is the vector's terminator.
    if (spawner != nullptr && text != nullptr) {
        for (int i = 0; i < kSpawnerSlots - 1; ++i) {
            if (spawner->slots[i] == nullptr) {
                spawner->slots[i] = text;
                logMessage("[Spawner] Appended argument %s\n", text);
                return;
            }
        }
    }
    logMessage("[Spawner] WARNING: couldn't append argument %s\n",
               text != nullptr ? text : "(null)");
}

namespace {

// What the child executes: the program's own path, or, when another user
// could put something else under that path between the check and the start,
// the descriptor that was checked (through /proc/self/fd). The descriptor is
// handed to the child under a number of its own without close-on-exec, so
// that a script's interpreter can still open it.
class ProgramToStart {
public:
    // 0, or the error number that refuses the start.
    int prepare(const char* path, posix_spawn_file_actions_t* actions) {
        path_ = path;
        if (!runningAsRoot()) return 0;
        TrustedPath program = walkTrusted(path);
        if (!program.fd) return program.error;  // what starting it by name would give
        if (!program.trusted) {
            logMessage("[Spawner] Refusing to run %s as root: other users can change it\n", path);
            return EPERM;
        }
        if (program.stable) return 0;
        checked_ = std::move(program.fd);
        inChild_.reset(fcntl(checked_.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!inChild_) return errno;
        const int err = posix_spawn_file_actions_adddup2(actions, checked_.get(), inChild_.get());
        if (err != 0) return err;
        snprintf(viaDescriptor_, sizeof viaDescriptor_, "/proc/self/fd/%d", inChild_.get());
        path_ = viaDescriptor_;
        return 0;
    }
    const char* path() const { return path_; }

private:
    const char* path_ = nullptr;
    UniqueFd checked_;
    UniqueFd inChild_;
    char viaDescriptor_[64] = {};
};

}  // namespace

namespace {

// The child's descriptors 1 (and 2) from output, and its working folder.
int addChildActions(posix_spawn_file_actions_t* actions, const ChildOutput* output, const char* workingFolder) {
    if (output != nullptr) {
        int err = posix_spawn_file_actions_adddup2(actions, output->fd, STDOUT_FILENO);
        if (err == 0 && output->errorsToo) err = posix_spawn_file_actions_adddup2(actions, output->fd, STDERR_FILENO);
        if (err != 0) return err;
    }
    // The folder is entered in the child only, so the launcher's own working
    // directory never moves; one that cannot be entered is skipped and the
    // child starts where the launcher is.
    if (workingFolder != nullptr && canEnter(workingFolder)) {
        return posix_spawn_file_actions_addchdir_np(actions, workingFolder);
    }
    return 0;
}

int joinOwnProcessGroup(posix_spawnattr_t* attributes) {
    const int err = posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETPGROUP);
    if (err != 0 || posix_spawnattr_setpgroup(attributes, 0) != 0) return err != 0 ? err : EINVAL;
    return 0;
}

}  // namespace

int spawnProcess(const char* const* argv, const char* workingFolder, pid_t* pid,
                 const ChildOutput* output, bool ownProcessGroup) {
    if (argv == nullptr || argv[0] == nullptr || pid == nullptr) return EINVAL;
    SpawnFileActions actions;
    if (!actions.ready()) return ENOMEM;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return ENOMEM;
    const std::unique_ptr<posix_spawnattr_t, ReleaseWith<posix_spawnattr_destroy>> attributesOwner(&attributes);
    if (ownProcessGroup) {
        if (const int err = joinOwnProcessGroup(&attributes); err != 0) return err;
    }
    if (const int err = addChildActions(actions.get(), output, workingFolder); err != 0) return err;
    ProgramToStart program;
    if (const int err = program.prepare(argv[0], actions.get()); err != 0) return err;
    // posix_spawn takes char* const[] but never writes through it.
    return posix_spawn(pid, program.path(), actions.get(), &attributes, const_cast<char* const*>(argv), getEnvP());
}

int runSpawnerAndWait(Spawner* spawner, const char* workingFolder) {
    pid_t pid = 0;
    if (startSpawner(spawner, workingFolder, &pid) != 0) return -1;
    ChildProcess child(pid);
    const int status = child.wait();
    if (status == -1) {
        logMessage("[Spawner] Could not wait for child %d: %s\n", static_cast<int>(pid),
                   strerror(errno));
        return -1;
    }
    logMessage("Spawn call done %d %d.\n", static_cast<int>(pid), status);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child that was killed still counts as done: callers check its output
    // files, not its status.
    logMessage("[Spawner] runSpawnerAndWait returned %d\n", 0);
    return 0;
}

int runSpawnerAndWait(Spawner* spawner) { return runSpawnerAndWait(spawner, nullptr); }

int runSpawnerAndWatch(Spawner* spawner, const std::function<bool()>& whileRunning) {
    pid_t pid = 0;
    // A group of its own, so that stopping it stops whatever it started too.
    if (startSpawner(spawner, nullptr, &pid, true) != 0) return -1;
    ChildProcess child(pid);
    int status = 0;
    for (;;) {
        const int ended = child.poll(&status);
        if (ended == 1) break;
        if (ended < 0) {
            logMessage("[Spawner] Could not wait for child %d: %s\n", static_cast<int>(pid), strerror(errno));
            child.release();  // nothing can wait for it
            return -1;
        }
        if (!whileRunning()) {
            kill(-pid, SIGKILL);
            child.wait();
            logMessage("[Spawner] Stopped child %d\n", static_cast<int>(pid));
            return kSpawnStopped;
        }
        const timespec pause{0, kWatchIntervalMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
    logMessage("Spawn call done %d %d.\n", static_cast<int>(pid), status);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int runSpawnerAndContinue(Spawner* spawner, const char* workingFolder) {
    pid_t pid = 0;
    return startSpawner(spawner, workingFolder, &pid);
}

int runSpawnerAndContinue(Spawner* spawner) { return runSpawnerAndContinue(spawner, nullptr); }

int getPathToExe(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return -1;
    memset(buffer, 0, static_cast<size_t>(size));
    if (readlink("/proc/self/exe", buffer, static_cast<size_t>(size) - 1) < 0) return -1;
    logMessage("Path to exe is %s\n", buffer);
    return 0;
}

namespace {

void stripTrailingBlanks(char* text, size_t length) {
    while (length > 0) {
        const char c = text[length - 1];
        if (c != ' ' && c != '\n' && c != '\r') break;
        text[--length] = '\0';
    }
}

// A pipe whose ends are closed on exec, so no child started meanwhile keeps
// them. The write end never takes a standard descriptor's number: the child
// receives it by dup2 onto 1 (and 2), which must be a real copy.
bool openCapturePipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd->reset(fds[0]);
    writeEnd->reset(fds[1]);
    if (writeEnd->get() <= STDERR_FILENO) {
        const int moved = fcntl(writeEnd->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return false;
        writeEnd->reset(moved);
    }
    return true;
}

// Starts argv with its output on a pipe, reads the pipe to its end (keeping
// at most kCommandOutputMax characters), then waits for the child.
char* captureOutput(const char* const* argv, bool errorsToo) {
    MallocPtr<char> result(static_cast<char*>(calloc(kCommandOutputMax + 1, 1)));
    if (!result) return nullptr;
    UniqueFd readEnd;
    UniqueFd writeEnd;
    if (!openCapturePipe(&readEnd, &writeEnd)) return nullptr;
    const ChildOutput output{writeEnd.get(), errorsToo};
    pid_t pid = 0;
    if (spawnProcess(argv, nullptr, &pid, &output) != 0) return nullptr;
    ChildProcess child(pid);
    // Only the child may hold the write end now, so the read below ends when
    // the child (and whatever it started with the pipe) is done.
    writeEnd.reset();
    size_t length = 0;
    char chunk[4096];
    while (true) {
        const ssize_t got = read(readEnd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Read to the end even past the limit, so the child is never cut off
        // by a closed pipe; only what fits is kept.
        const size_t room = kCommandOutputMax - length;
        const size_t keep = static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room;
        memcpy(result.get() + length, chunk, keep);
        length += keep;
    }
    readEnd.reset();
    child.wait();
    result.get()[length] = '\0';
    stripTrailingBlanks(result.get(), strlen(result.get()));
    return result.release();
}

}  // namespace

char* runCommandGetOutput(const char* command) {
    if (command == nullptr) return nullptr;
    const char* const argv[] = {"/bin/sh", "-c", command, nullptr};
    return captureOutput(argv, false);
}

char* runProgramGetOutput(const char* const* argv) {
    if (argv == nullptr || argv[0] == nullptr) return nullptr;
    return captureOutput(argv, true);
}
