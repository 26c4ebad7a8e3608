// One install at a time per master folder.
//
// Two launchers started together (a double click, two sessions) must not
// both decide to install and then rename over each other's folders. The
// stretch from the decision to the last rename holds an exclusive lock on
// the master folder itself: flock on a descriptor of the folder, so no lock
// file ever appears among the version folders, and a launcher that is killed
// gives the lock up with its last descriptor. The descriptor is closed on
// exec: no child (the LZMA tool, java, the elevated run) inherits the lock.
//
// Anybody who can open the master folder (every user, in an all-users
// install) can hold the lock too, so it is only ever waited for a bounded
// time, and only by a run that has something to install.
#pragma once

enum class LockOutcome {
    held,              // taken at once (or already held)
    heldAfterWaiting,  // another holder had it; what is installed may have changed
    unavailable,       // the folder cannot be opened or locked: go on without it
    gaveUp,            // still held by another after the wait limit
};

// How long a run waits for the lock before it gives up: 10 minutes.
inline constexpr long kLockWaitLimitMs = 10L * 60 * 1000;

// Takes the lock. While another process holds it, logs
// "[Lock] Another launcher is installing into %s, waiting for it\n" once and
// tries again every 100 ms, at most kLockWaitLimitMs; then
// "[Lock] The other launcher is done\n". unavailable is logged with the
// reason ("... going on without the install lock"); gaveUp is not logged
// here (the caller ends the run).
LockOutcome lockMasterFolder(const char* masterFolder);

// Takes the lock only if nobody holds it, without waiting and without a log
// line; true when held.
bool tryLockMasterFolder(const char* masterFolder);

// Gives the lock up; nothing when not held. Called before starting a process
// that takes the lock itself (the elevated run) and before the launch.
void unlockMasterFolder();

// Whether this process holds the lock now.
bool holdsMasterFolderLock();

// For tests only: the wait limit in milliseconds (0 or less restores
// kLockWaitLimitMs).
void setLockWaitLimitForTests(long ms);
