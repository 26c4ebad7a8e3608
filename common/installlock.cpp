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

bool lockMasterFolder(const char* masterFolder) {
    if (heldLock()) return true;
    UniqueFd folder = openFolderSafely(masterFolder);
    // flock needs a real descriptor of the folder, not the walk's O_PATH one.
    UniqueFd lock = folder ? UniqueFd(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) : UniqueFd();
    if (!lock) {
        logMessage("[Lock] Unable to open %s (%s): going on without the install lock\n", masterFolder, strerror(errno));
        return false;
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            logMessage("[Lock] Unable to lock %s (%s): going on without the install lock\n", masterFolder, strerror(errno));
            return false;
        }
        logMessage("[Lock] Another launcher is installing into %s, waiting for it\n", masterFolder);
        int result;
        while ((result = flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (result != 0) {
            logMessage("[Lock] Unable to lock %s (%s): going on without the install lock\n", masterFolder, strerror(errno));
            return false;
        }
        logMessage("[Lock] The other launcher is done\n");
    }
    heldLock() = std::move(lock);
    return true;
}

void unlockMasterFolder() { heldLock().reset(); }

bool holdsMasterFolderLock() { return static_cast<bool>(heldLock()); }
