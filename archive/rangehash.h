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

#include <cstddef>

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
