/*
 * Computes the 64-byte mixed digest of a file's first bytes as SHA-256 followed by Keccak-256,
 * both read from the file with pread so the descriptor's offset is never touched.
 * mixedDigestOfRange hashes a fixed range in one pass, with the Keccak half on a helper thread.
 * GrowingFileHash instead runs both halves on two helper threads that share mutex_, changed_ and
 * available_: advance raises available_, run hashes up to it, and finish fixes the end, waits and
 * copies the halves. finish falls back to mixedDigestOfRange whenever the head start cannot be
 * used.
 */
#include "archive/rangehash.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "archive/crypt.h"
#include "common/handles.h"

namespace {

// One half of the digest: a registered descriptor run over the range.
struct HalfJob {
    // Index into hash_descriptor, as returned by find_hash.
    int hashIndex;
    int fd;
    long length;
    // Where this half's 32 bytes go: the front or the back of the caller's digest.
    unsigned char* out;
    RangeHashResult result = RangeHashResult::ok;
};

// Reads [0, length) in pieces of at most kRangeHashBuffer bytes, so 120000 bytes take reads of
// 50000, 50000 and 20000; a length of 0 reads nothing and yields the hash of empty input.
RangeHashResult hashRange(const ltc_hash_descriptor& hash, int fd, long length, unsigned char* out) {
    MallocPtr<unsigned char> buffer(static_cast<unsigned char*>(malloc(kRangeHashBuffer)));
    if (!buffer) return RangeHashResult::hashFailed;
    Hash_state state{};
    RangeHashResult result = hash.init(&state) == CRYPT_OK ? RangeHashResult::ok : RangeHashResult::hashFailed;
    off_t at = 0;
    while (result == RangeHashResult::ok && at < length) {
        const size_t want = static_cast<size_t>(length - at) < kRangeHashBuffer ? static_cast<size_t>(length - at)
                                                                               : kRangeHashBuffer;
        const ssize_t got = pread(fd, buffer.get(), want, at);
        // An interrupted read is retried at the same offset.
        if (got < 0 && errno == EINTR) continue;
        // End of file (0) or a read error before length bytes ends the loop as shortFile, and done
        // is then skipped.
        if (got <= 0) result = RangeHashResult::shortFile;
        else if (hash.process(&state, buffer.get(), static_cast<unsigned long>(got)) != CRYPT_OK)
            result = RangeHashResult::hashFailed;
        else at += got;
    }
    if (result == RangeHashResult::ok && hash.done(&state, out) != CRYPT_OK) result = RangeHashResult::hashFailed;
    return result;
}

void runHalf(HalfJob& job) { job.result = hashRange(hash_descriptor[job.hashIndex], job.fd, job.length, job.out); }

}  // namespace

// Both halves read the same fd at the same offsets without sharing a buffer, which pread allows
// because it never moves the file offset.
RangeHashResult mixedDigestOfRange(int fd, long length, unsigned char digest[kMixedDigestSize]) {
    if (registerMixedHash() < 0) return RangeHashResult::hashFailed;
    const int shaIndex = find_hash("sha256");
    const int keccakIndex = find_hash("sha3_256");
    if (shaIndex < 0 || keccakIndex < 0 || length < 0) return RangeHashResult::hashFailed;
    HalfJob sha{shaIndex, fd, length, digest};
    HalfJob keccak{keccakIndex, fd, length, digest + kMixedDigestSize / 2};
    JoinedThread helper;
    // When the helper does not start, the Keccak half runs on this thread after the SHA-256 half.
    const bool started = helper.start([&keccak] { runHalf(keccak); });
    runHalf(sha);
    helper.join();
    if (!started) runHalf(keccak);
    // A SHA-256 failure is reported ahead of a Keccak failure.
    if (sha.result != RangeHashResult::ok) return sha.result;
    return keccak.result;
}

// If registration or either lookup fails, or fd is negative, running_ stays false and finish
// hashes the range afresh.
GrowingFileHash::GrowingFileHash(int fd) : fd_(fd) {
    if (registerMixedHash() < 0) return;
    halves_[0].hashIndex = find_hash("sha256");
    halves_[1].hashIndex = find_hash("sha3_256");
    if (halves_[0].hashIndex < 0 || halves_[1].hashIndex < 0 || fd < 0) return;
    try {
        // Should the second thread fail to start, stopHelpers stops and joins the first; running_
        // stays false.
        halves_[0].thread = std::thread([this] { run(halves_[0]); });
        halves_[1].thread = std::thread([this] { run(halves_[1]); });
        running_ = true;
    } catch (const std::system_error&) {
        // Without both helpers there is no head start: finish hashes afresh.
        stopHelpers();
    }
}

GrowingFileHash::~GrowingFileHash() { stopHelpers(); }

// Safe to call more than once: only joinable threads are joined.
void GrowingFileHash::stopHelpers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (Half& half : halves_) {
        if (half.thread.joinable()) half.thread.join();
    }
}

void GrowingFileHash::advance(long finalBytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once finish has fixed the end, further declarations are ignored, so the helpers never
        // read past it.
        if (ending_ || finalBytes <= available_) return;
        available_ = finalBytes;
    }
    changed_.notify_all();
}

// One helper: hashes [done, available_) whenever there is some, and
// finalises once the range's end is fixed and reached.
void GrowingFileHash::run(Half& half) {
    const ltc_hash_descriptor& hash = hash_descriptor[half.hashIndex];
    MallocPtr<unsigned char> buffer(static_cast<unsigned char*>(malloc(kRangeHashBuffer)));
    Hash_state state{};
    bool ok = buffer && hash.init(&state) == CRYPT_OK;
    long done = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (ok) {
        // The lock is held only while waiting and checking; it is released around each read and
        // hash step so advance and finish are not held up by I/O.
        changed_.wait(lock, [&] { return stopping_ || done < available_ || ending_; });
        if (stopping_) break;
        // Reached only when ending_ holds, since the wait returned without stopping_ and without
        // new bytes.
        if (done >= available_) {  // ending_, and the whole range is hashed
            ok = hash.done(&state, half.out) == CRYPT_OK;
            break;
        }
        const long left = available_ - done;
        lock.unlock();
        const size_t want = static_cast<size_t>(left) < kRangeHashBuffer ? static_cast<size_t>(left)
                                                                           : kRangeHashBuffer;
        ssize_t got;
        do {
            got = pread(fd_, buffer.get(), want, done);
        } while (got < 0 && errno == EINTR);
        // Bytes declared final are there: anything less is a failure.
        ok = got > 0 && hash.process(&state, buffer.get(), static_cast<unsigned long>(got)) == CRYPT_OK;
        if (ok) done += got;
        lock.lock();
        // done is published under the lock for finish to compare with length.
        half.done = done;
    }
    half.failed = !ok;
}

// Worked case: with 1000000 bytes declared and a range of 900000, usable is false and the range is
// rehashed from the start.
RangeHashResult GrowingFileHash::finish(long length, unsigned char digest[kMixedDigestSize]) {
    bool usable = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Past the range's end already: those bytes cannot be unhashed.
        usable = running_ && !ending_ && !stopping_ && length >= available_;
        if (usable) {
            available_ = length;
            ending_ = true;
        }
    }
    if (!usable) {
        stopHelpers();
        return mixedDigestOfRange(fd_, length, digest);
    }
    changed_.notify_all();
    // Each helper leaves its loop after finalising at length or on failure, so both joins return.
    for (Half& half : halves_) half.thread.join();
    // Both halves must have reached exactly length; otherwise their states cannot give the range's
    // digest.
    if (halves_[0].failed || halves_[1].failed || halves_[0].done != length || halves_[1].done != length)
        return mixedDigestOfRange(fd_, length, digest);
    builtOn_ = true;
    memcpy(digest, halves_[0].out, kMixedDigestSize / 2);
    memcpy(digest + kMixedDigestSize / 2, halves_[1].out, kMixedDigestSize / 2);
    return RangeHashResult::ok;
}
