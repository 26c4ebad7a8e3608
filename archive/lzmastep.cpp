#include "archive/lzmastep.h"

#include <sys/stat.h>

#include "common/handles.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/spawner.h"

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
void FollowedOutput::keepUp(long long size) { hash_->advance(static_cast<long>(size) - kGrowingHashHoldBack); }

namespace {

bool sameFile(int fd, const char* path) {
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && statNoFollow(path, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// What the tool has written so far: the followed file's size, or what is at
// the name while it is not followed yet; -1 when there is nothing.
long long outputSize(const FollowedOutput& followed, const char* path) {
    struct stat st {};
    if (followed.following()) return fstat(followed.fd(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    return statNoFollow(path, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

int runLzmaTool(const char* lzmaTool, const char* packed, const char* unpacked, const char* startLine,
                FollowedOutput& followed, long long maxOutputBytes) {
    followed.clear();
    UniqueSpawner spawner = makeSpawner();
    if (!spawner) return kLzmaNoSpawner;
    setSpawnerExe(spawner.get(), lzmaTool);
    addSpawnerArg(spawner.get(), "d");
    addSpawnerArg(spawner.get(), packed);
    addSpawnerArg(spawner.get(), unpacked);
    if (startLine != nullptr) logMessage("%s", startLine);
    const auto tooLarge = [&](long long size) { return maxOutputBytes > 0 && size > maxOutputBytes; };
    const int status = runSpawnerAndWatch(spawner.get(), [&] {
        if (!followed.following()) followed.tryToFollow(unpacked);
        const long long size = outputSize(followed, unpacked);
        if (tooLarge(size)) return false;
        if (followed.following()) followed.keepUp(size);
        return true;
    });
    // A tool that renamed its result in at the end is only measured now.
    if (status == kSpawnStopped || (status == 0 && tooLarge(outputSize(followed, unpacked)))) {
        followed.clear();
        removeFileSafely(unpacked);
        return kLzmaOutputTooLarge;
    }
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
