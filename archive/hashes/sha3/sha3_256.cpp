#include "archive/hashes/sha3/sha3_256.h"

#include <new>

namespace ravel {

// Debian's LibTomCrypt 1.18.2 allocates hash_states of 416 bytes inside its
// PSS decode and MGF1; a header that computed another size would mean we and
// the library disagree on how much room there is.
static_assert(sizeof(hash_state) == 416, "hash_state differs from the library's");
static_assert(sizeof(MixedHashLayout) <= sizeof(hash_state),
              "SHA-256 and Keccak states must fit in one hash_state side by side");
static_assert(offsetof(hash_state, sha256) == 0, "SHA-256 state must start the union");
static_assert(kKeccakOffset >= sizeof(sha256_state), "Keccak state overlaps SHA-256 state");
static_assert(kKeccakOffset % alignof(KeccakState) == 0, "Keccak state misaligned");
static_assert(alignof(hash_state) >= alignof(KeccakState), "hash_state alignment too small");

KeccakState* keccakStateOf(hash_state* md) {
    return std::launder(reinterpret_cast<KeccakState*>(reinterpret_cast<unsigned char*>(md) + kKeccakOffset));
}

int sha3_256_init(hash_state* md) {
    return Init(keccakStateOf(md)) == 0 ? CRYPT_OK : -1;
}

int sha3_256_process(hash_state* md, const unsigned char* in, unsigned long inlen) {
    const uint64_t bits = static_cast<uint64_t>(inlen) * 8;
    return Update(keccakStateOf(md), in, bits) == 0 ? CRYPT_OK : -1;
}

int sha3_256_done(hash_state* md, unsigned char* out) {
    return Final(keccakStateOf(md), out, kKeccak256DigestBytes) == 0 ? CRYPT_OK : -1;
}

const ltc_hash_descriptor sha3_256_desc = {
    "sha3_256",
    21,
    kKeccak256DigestBytes,
    64,
    {1, 3, 14, 3, 2, 53},
    6,
    &sha3_256_init,
    &sha3_256_process,
    &sha3_256_done,
    nullptr,
    nullptr,
};

}  // namespace ravel
