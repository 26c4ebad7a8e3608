/*
 * Keeps the process's single master-folder lock as a UniqueFd in a function-local static, so
 * closing that descriptor is what gives the flock up. lockMasterFolder tries once without
 * blocking, then polls in waitForLock up to a limit that tests may shorten; tryLockMasterFolder
 * makes only the first try. Both store the descriptor only once it is locked, so
 * holdsMasterFolderLock reports a lock actually held.
 */
#include "common/installlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/handles.h"
#include "common/log.h"
#include "common/safefile.h"

namespace {

UniqueFd& heldLock() {
    static UniqueFd lock;
    return lock;
}

}  // namespace

namespace {

constexpr long kLockRetryMs = 100;
long waitLimitMs = kLockWaitLimitMs;

// Tries the lock until it is free or the limit has passed; true when held.
bool waitForLock(int fd) {
    // Each round sleeps before trying, as the caller has just failed once; with the 10-minute
    // limit that is at most 6,000 tries.
    for (long waited = 0; waited < waitLimitMs; waited += kLockRetryMs) {
        millisleep(kLockRetryMs);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    return false;
}

}  // namespace

void setLockWaitLimitForTests(long ms) { waitLimitMs = ms > 0 ? ms : kLockWaitLimitMs; }

LockOutcome lockMasterFolder(const char* masterFolder) {
    // Already held: opening a second descriptor and flocking it would block against this process's
    // own lock.
    if (heldLock()) return LockOutcome::held;
    UniqueFd lock = openFolderForReading(masterFolder);
    if (!lock) {
        logMessage("[Lock] Unable to open %s (%s): going on without the install lock\n", masterFolder, strerror(errno));
        return LockOutcome::unavailable;
    }
    LockOutcome outcome = LockOutcome::held;
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            logMessage("[Lock] Unable to lock %s (%s): going on without the install lock\n", masterFolder, strerror(errno));
            return LockOutcome::unavailable;
        }
        logMessage("[Lock] Another launcher is installing into %s, waiting for it\n", masterFolder);
        if (!waitForLock(lock.get())) {
            // A timeout leaves errno at the last flock's EWOULDBLOCK or EINTR, meaning gaveUp; any
            // other error means locking cannot work, so the run goes on unlocked.
            if (errno != EWOULDBLOCK && errno != EINTR && errno != 0) {
                logMessage("[Lock] Unable to lock %s (%s): going on without the install lock\n", masterFolder,
                           strerror(errno));
                return LockOutcome::unavailable;
            }
            return LockOutcome::gaveUp;
        }
        logMessage("[Lock] The other launcher is done\n");
        outcome = LockOutcome::heldAfterWaiting;
    }
    heldLock() = std::move(lock);
    return outcome;
}

bool tryLockMasterFolder(const char* masterFolder) {
    if (heldLock()) return true;
    UniqueFd lock = openFolderForReading(masterFolder);
    if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
    heldLock() = std::move(lock);
    return true;
}

void unlockMasterFolder() { heldLock().reset(); }

bool holdsMasterFolderLock() { return static_cast<bool>(heldLock()); }
