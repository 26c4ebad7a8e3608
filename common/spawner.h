// Starting other programs: the LZMA tool, unpack200, java -Xshare:dump, the
// elevation tool and the relaunch all go through a spawner.
//
// A spawner is the child's argument vector: one zero-filled heap block of
// kSpawnerSlots pointer slots. Slot 0 holds the executable's path (also the
// child's first argument), the following slots the arguments in the order
// they were added, and the first empty slot ends the vector. One slot always
// stays empty, so a spawner holds at most kSpawnerSlots - 1 strings.
//
// The slots hold the caller's pointers; nothing is copied. Every string added
// must stay valid until the spawner has been run.
//
// Calling order: createSpawner, setSpawnerExe, any number of addSpawnerArg,
// one run operation, deleteSpawner. The executable path is used as given (no
// PATH search), so pass full paths. The child inherits the launcher's
// environment (getEnvP) and its open descriptors, standard streams included.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "common/handles.h"

inline constexpr int kSpawnerSlots = 500;

struct Spawner {
    const char* slots[kSpawnerSlots];
};

// Logs "[Spawner] Creating spawner\n" and returns a new, zero-filled spawner
// owned by the caller (deleteSpawner). Without memory for 500 pointers it
// logs "[Spawner] Out of memory for the argument table\n" and returns
// nullptr: the caller fails its step with exit code 1.
Spawner* createSpawner();
// Frees the slot block (not the strings it points to). nullptr is allowed.
void deleteSpawner(Spawner* spawner);

// Logs "[Spawner] Setting spawner exe to %s\n", flushes standard output, then
// adds the path like addSpawnerArg. Must be the first string added.
void setSpawnerExe(Spawner* spawner, const char* path);
// Stores the pointer in the first empty slot and logs
// "[Spawner] Appended argument %s\n". When the usable slots are full (or text
// is nullptr) the argument is dropped with
// "[Spawner] WARNING: couldn't append argument %s\n"; the vector stays
// terminated.
void addSpawnerArg(Spawner* spawner, const char* text);

// Starts the child, in workingFolder when it is given and can be entered
// (otherwise silently in the launcher's own working directory), and waits for
// it. Returns the child's exit status (0-255); a child killed by a signal
// counts as success: "[Spawner] runSpawnerAndWait returned 0\n" is logged and 0
// returned. A failed start logs "Launch Error %d.\n" with the error number and
// returns -1. A wait that fails (the status is then unknown) logs
// "[Spawner] Could not wait for child %d: %s\n" and returns -1 too. The
// launcher's own working directory is never changed.
int runSpawnerAndWait(Spawner* spawner, const char* workingFolder);
int runSpawnerAndWait(Spawner* spawner);

// As runSpawnerAndWait (same start, log lines and working folder), but
// whileRunning is called about every kWatchIntervalMs while the child runs
// (never when the start failed), so the caller can follow what the child
// writes. A child killed by a signal is not a success here: the result is
// 128 + the signal number, as a shell reports it. When whileRunning returns
// false the child, and whatever it started (it runs in a process group of
// its own), is killed (SIGKILL) and waited for, and the result is
// kSpawnStopped.
inline constexpr int kWatchIntervalMs = 5;
inline constexpr int kSpawnStopped = -2;
int runSpawnerAndWatch(Spawner* spawner, const std::function<bool()>& whileRunning);

// Starts the child as above and returns at once: 0 once started, -1 (with
// "Launch Error %d.\n") if the start failed. The child is never waited for.
int runSpawnerAndContinue(Spawner* spawner, const char* workingFolder);
int runSpawnerAndContinue(Spawner* spawner);

// Where a started child's standard output goes: the descriptor fd, which the
// child receives as its descriptor 1 (and as 2 too when errorsToo).
struct ChildOutput {
    int fd;
    bool errorsToo;
};

// The one place where processes are started: posix_spawn of argv[0] with the
// argument vector argv (nullptr-terminated) and the launcher's environment, in
// workingFolder when given and enterable, its output sent to output when
// given (else inherited). Stores the child's id in *pid and returns 0, or
// returns the error number.
// A run as root starts no program that another user could change
// (common/trust.h): such a start is refused with EPERM and the line
// "[Spawner] Refusing to run %s as root: other users can change it\n". A
// program that is trusted only through the descriptor that was checked (it
// lies in a root-only folder inside a folder others can write) is started
// through that descriptor, never by its name again. Nothing else is logged.
// With ownProcessGroup the child leads a process group of its own (its id
// is the child's), so that it can be stopped with whatever it started.
int spawnProcess(const char* const* argv, const char* workingFolder, pid_t* pid,
                 const ChildOutput* output = nullptr, bool ownProcessGroup = false);

// Fills buffer (size bytes) with the path of the running executable, always
// terminated (a longer path is cut at size-1 bytes). Logs "Path to exe is %s\n"
// and returns 0; returns -1 without logging if the path cannot be read.
int getPathToExe(char* buffer, int size);

// Runs the command line through /bin/sh ("/bin/sh -c command", started with
// spawnProcess) and returns its standard output (not standard error) with
// trailing blanks, line feeds and carriage returns removed, as a new heap
// string the caller frees (free). The output is read to its end and the
// child waited for; what lies beyond kCommandOutputMax characters is dropped:
// callers only ever expect short answers (a path, a version line). Output
// holding a NUL byte ends there. A command that prints nothing gives "".
// Returns nullptr if the shell could not be started. The command's exit
// status is not looked at. The child inherits the launcher's standard input
// and standard error, and no other descriptor the capture opens.
inline constexpr int kCommandOutputMax = 9999;
char* runCommandGetOutput(const char* command);

// As runCommandGetOutput, without a shell: runs argv[0] (a path, no PATH
// search) with the argument vector argv (nullptr-terminated) and collects
// its standard output and standard error together, in the order written.
char* runProgramGetOutput(const char* const* argv);

// Owns a spawner for code that prefers not to pair create/delete by hand;
// empty when createSpawner failed.
using UniqueSpawner = std::unique_ptr<Spawner, ReleaseWith<deleteSpawner>>;
inline UniqueSpawner makeSpawner() { return UniqueSpawner(createSpawner()); }
