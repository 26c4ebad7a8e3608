// Running the package's LZMA tool on a ".l2" file, and hashing the p2 archive
// it writes while it is still writing it.
//
// The tool (lzma32 "d" IN OUT) writes OUT front to back as it decodes. While
// it runs, OUT is opened (its folders walked by the safe-file rule, its own
// name never followed) and its mixed hash is computed by two helper threads
// as the bytes come (archive/rangehash.h), so that the archive check that
// follows has little left to hash. A tool that writes elsewhere and renames
// its result to OUT at the end is followed from then on: the helpers then
// hash the whole file when the check asks for the digest.
#pragma once

#include <memory>

#include "archive/rangehash.h"
#include "common/handles.h"

// The tool's output as it was followed. Empty when it could not be followed.
class FollowedOutput {
public:
    FollowedOutput() = default;
    FollowedOutput(const FollowedOutput&) = delete;
    FollowedOutput& operator=(const FollowedOutput&) = delete;
    ~FollowedOutput();

    // True while fd and hash belong to the file that is (still) at the path.
    bool following() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    GrowingFileHash* hash() const { return hash_.get(); }
    void clear();

private:
    friend int runLzmaTool(const char*, const char*, const char*, const char*, FollowedOutput&, long long);
    void tryToFollow(const char* path);
    void keepUp(long long size);

    // hash_ reads through fd_'s number, so it is stopped before fd_ closes.
    UniqueFd fd_;
    std::unique_ptr<GrowingFileHash> hash_;
};

// Runs "lzmaTool d packed unpacked" through the spawner and waits for it,
// following unpacked meanwhile. startLine (may be nullptr) is logged once
// the spawner is set up, right before the tool starts. Returns the tool's
// exit status (0 is success), 128 + the signal number for a killed tool, -1
// when it did not start. followed is set when the file at unpacked
// afterwards is the one that was followed (same device and inode).
// maxOutputBytes (0: no limit) bounds what the tool may write: once unpacked
// holds more, the tool is killed, unpacked is removed and the result is
// kLzmaOutputTooLarge. kLzmaNoSpawner when the spawner could not be made
// (logged): the caller fails its step with exit code 1.
inline constexpr int kLzmaOutputTooLarge = -2;
inline constexpr int kLzmaNoSpawner = -3;
int runLzmaTool(const char* lzmaTool, const char* packed, const char* unpacked, const char* startLine,
                FollowedOutput& followed, long long maxOutputBytes = 0);
