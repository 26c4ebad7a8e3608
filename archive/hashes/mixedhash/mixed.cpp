#include "archive/hashes/mixedhash/mixed.h"

#include "archive/hashes/sha3/sha3_256.h"

namespace ravel {

// Calls to the Keccak operations are qualified: hash_state is a global type,
// so argument-dependent lookup would also find the library's SHA3 functions.
int mixed_init(hash_state* md) {
    const int sha = sha256_init(md);
    const int keccak = ravel::sha3_256_init(md);
    return sha != CRYPT_OK ? sha : keccak;
}

int mixed_process(hash_state* md, const unsigned char* in, unsigned long inlen) {
    const int sha = sha256_process(md, in, inlen);
    const int keccak = ravel::sha3_256_process(md, in, inlen);
    return sha != CRYPT_OK ? sha : keccak;
}

// A digest with a stale half must never be reported as a good one: a
// finalised Keccak state leaves bytes 32..63 unwritten.
int mixed_done(hash_state* md, unsigned char* out) {
    const int sha = sha256_done(md, out);
    const int keccak = ravel::sha3_256_done(md, out + 32);
    return sha != CRYPT_OK ? sha : keccak;
}

const ltc_hash_descriptor mixed_desc = {
    "mixed",
    20,
    64,
    64,
    {1, 3, 14, 3, 2, 52},
    6,
    &mixed_init,
    &mixed_process,
    &mixed_done,
    nullptr,
    nullptr,
};

}  // namespace ravel
