#include "archive/rangehash.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "archive/crypt.h"

namespace {

// One half of the digest: a registered descriptor run over the range.
struct HalfJob {
    int hashIndex;
    int fd;
    long length;
    unsigned char* out;
    RangeHashResult result = RangeHashResult::ok;
};

RangeHashResult hashRange(const ltc_hash_descriptor& hash, int fd, long length, unsigned char* out) {
    unsigned char* buffer = static_cast<unsigned char*>(malloc(kRangeHashBuffer));
    if (buffer == nullptr) return RangeHashResult::hashFailed;
    Hash_state state{};
    RangeHashResult result = hash.init(&state) == CRYPT_OK ? RangeHashResult::ok : RangeHashResult::hashFailed;
    off_t at = 0;
    while (result == RangeHashResult::ok && at < length) {
        const size_t want = static_cast<size_t>(length - at) < kRangeHashBuffer ? static_cast<size_t>(length - at)
                                                                               : kRangeHashBuffer;
        const ssize_t got = pread(fd, buffer, want, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) result = RangeHashResult::shortFile;
        else if (hash.process(&state, buffer, static_cast<unsigned long>(got)) != CRYPT_OK)
            result = RangeHashResult::hashFailed;
        else at += got;
    }
    if (result == RangeHashResult::ok && hash.done(&state, out) != CRYPT_OK) result = RangeHashResult::hashFailed;
    free(buffer);
    return result;
}

void* runHalf(void* arg) {
    auto* job = static_cast<HalfJob*>(arg);
    job->result = hashRange(hash_descriptor[job->hashIndex], job->fd, job->length, job->out);
    return nullptr;
}

}  // namespace

RangeHashResult mixedDigestOfRange(int fd, long length, unsigned char digest[kMixedDigestSize]) {
    if (registerMixedHash() < 0) return RangeHashResult::hashFailed;
    const int shaIndex = find_hash("sha256");
    const int keccakIndex = find_hash("sha3_256");
    if (shaIndex < 0 || keccakIndex < 0 || length < 0) return RangeHashResult::hashFailed;
    HalfJob sha{shaIndex, fd, length, digest};
    HalfJob keccak{keccakIndex, fd, length, digest + kMixedDigestSize / 2};
    pthread_t helper{};
    const bool started = pthread_create(&helper, nullptr, runHalf, &keccak) == 0;
    runHalf(&sha);
    if (started) pthread_join(helper, nullptr);
    else runHalf(&keccak);
    if (sha.result != RangeHashResult::ok) return sha.result;
    return keccak.result;
}
