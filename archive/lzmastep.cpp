#include "archive/lzmastep.h"

#include <sys/stat.h>

#include "common/log.h"
#include "common/safefile.h"
#include "java/spawner.h"

FollowedOutput::~FollowedOutput() { clear(); }

void FollowedOutput::clear() {
    hash_.reset();
    fd_.reset();
}

void FollowedOutput::tryToFollow(const char* path) {
    UniqueFd fd = openFileForReading(path);
    if (!fd) return;
    // The helpers may not start; the hash then simply starts when asked.
    hash_ = std::make_unique<GrowingFileHash>(fd.get());
    fd_ = std::move(fd);
}

// Everything but the last kGrowingHashHoldBack bytes written so far is final:
// the signature block, whose start ends the signed range, is among those.
void FollowedOutput::keepUp() {
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) return;
    hash_->advance(static_cast<long>(st.st_size) - kGrowingHashHoldBack);
}

namespace {

bool sameFile(int fd, const char* path) {
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && statNoFollow(path, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

int runLzmaTool(const char* lzmaTool, const char* packed, const char* unpacked, const char* startLine,
                FollowedOutput& followed) {
    followed.clear();
    UniqueSpawner spawner = makeSpawner();
    setSpawnerExe(spawner.get(), lzmaTool);
    addSpawnerArg(spawner.get(), "d");
    addSpawnerArg(spawner.get(), packed);
    addSpawnerArg(spawner.get(), unpacked);
    if (startLine != nullptr) logMessage("%s", startLine);
    const int status = runSpawnerAndWatch(spawner.get(), [&] {
        if (!followed.following()) followed.tryToFollow(unpacked);
        if (followed.following()) followed.keepUp();
    });
    if (status != 0) {
        followed.clear();
    } else if (!followed.following()) {
        followed.tryToFollow(unpacked);  // written in one go, or renamed in at the end
    } else if (!sameFile(followed.fd(), unpacked)) {
        followed.clear();  // replaced at the end: what was followed is not the output
        followed.tryToFollow(unpacked);
    }
    return status;
}
