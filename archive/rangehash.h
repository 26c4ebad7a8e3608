// The mixed digest of the start of an archive file, the archive check's
// signed range.
//
// The digest is the SHA-256 digest followed by the Keccak-256 digest of the
// same bytes, exactly what the mixed hash (initHash/updateHash/doFinal)
// gives. The two halves are independent, so they are computed side by side:
// SHA-256 on the calling thread, Keccak-256 on one helper thread, each
// reading the file on its own with pread through its own kRangeHashBuffer-
// byte buffer (the bytes come from the page cache; sharing one read would
// cost more in hand-offs than a second copy). Neither thread logs. Without a
// helper thread (it could not be started) both run on the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

inline constexpr size_t kRangeHashBuffer = 50000;
inline constexpr size_t kMixedDigestSize = 64;

enum class RangeHashResult {
    ok,
    shortFile,   // the file ends (or cannot be read) before length bytes
    hashFailed,  // the hash registry is full or a hash step failed
};

// Hashes bytes [0, length) of the open file fd into digest (64 bytes). The
// file offset of fd is not used or moved. length >= 0.
RangeHashResult mixedDigestOfRange(int fd, long length, unsigned char digest[kMixedDigestSize]);

// The mixed digest of a file that another process is still writing front to
// back (the LZMA tool's output while it decodes), computed as the bytes come:
// the two halves run on two helper threads that hash whatever the caller has
// declared final, so that little is left once the writer is done.
//
// Hashed bytes cannot be taken back, and where the signed range ends is known
// only when the whole file is there, so the caller declares final only bytes
// more than kGrowingHashHoldBack before the file's current end (a signature
// block is far shorter). When the range turns out to end before what was
// already declared, a helper could not start, or a read or hash step failed,
// finish hashes the range afresh with mixedDigestOfRange: its digest is
// always that of bytes [0, length) as they are read from fd.
inline constexpr long kGrowingHashHoldBack = 64 * 1024;

class GrowingFileHash {
public:
    // fd stays the caller's and must stay open until finish has returned
    // (or the object is gone).
    explicit GrowingFileHash(int fd);
    ~GrowingFileHash();  // stops the helpers without a result
    GrowingFileHash(const GrowingFileHash&) = delete;
    GrowingFileHash& operator=(const GrowingFileHash&) = delete;

    // Bytes [0, finalBytes) of the file will not change any more; the
    // helpers may hash them. Smaller values than before are ignored.
    void advance(long finalBytes);

    // The digest of bytes [0, length) into digest (64 bytes); waits for the
    // helpers. Call at most once.
    RangeHashResult finish(long length, unsigned char digest[kMixedDigestSize]);

    // After finish: true when it built on the bytes hashed on the way, false
    // when it hashed the range afresh.
    bool builtOnHeadStart() const { return builtOn_; }

private:
    struct Half {
        int hashIndex = -1;
        long done = 0;      // bytes hashed so far
        bool failed = false;
        unsigned char out[kMixedDigestSize / 2] = {};
        std::thread thread;
    };

    void run(Half& half);
    void stopHelpers();

    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    long available_ = 0;  // bytes declared final
    bool ending_ = false;  // available_ is the range's end: finalise there
    bool stopping_ = false;
    bool running_ = false;  // both helpers started
    bool builtOn_ = false;
    Half halves_[2];
};
