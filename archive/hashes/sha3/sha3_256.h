// Keccak-256 as a LibTomCrypt hash descriptor ("sha3_256", ID 21).
//
// The name is historical: this is the pre-standard Keccak-256 (padding 0x01
// ... 0x80), whose digests differ from FIPS 202 SHA3-256. Everything here is
// in namespace ravel because Debian's LibTomCrypt exports C functions named
// sha3_256_init and sha3_256_desc of its own (real SHA3), which ours must
// neither clash with nor interpose on.
#pragma once

#include <cstddef>

#include <tomcrypt.h>

#include "archive/hashes/sha3/Keccak-compact.h"

namespace ravel {

// The Keccak sponge lives in a region of the library's hash_state right after
// its SHA-256 state, so that the mixed hash can run both over one hash_state.
// The library's PSS and MGF1 code allocate hash_states themselves at the
// library's own size, so this layout must fit that size; it is checked at
// compile time.
struct MixedHashLayout {
    sha256_state sha256;
    KeccakState keccak;
};
inline constexpr size_t kKeccakOffset = offsetof(MixedHashLayout, keccak);

// The Keccak member of a hash_state (which must be valid for the library's
// full hash_state size).
KeccakState* keccakStateOf(hash_state* md);

// Descriptor operations: 0 (CRYPT_OK) on success, -1 when the sponge
// operation fails (for instance after the digest was produced).
int sha3_256_init(hash_state* md);
// The bit count is computed in 64 bits, so any inlen is accepted.
int sha3_256_process(hash_state* md, const unsigned char* in, unsigned long inlen);
// Writes the 32-byte digest to out.
int sha3_256_done(hash_state* md, unsigned char* out);

// Name "sha3_256", ID 21, 32-byte digest, block size field 64 (kept as the
// registry has always seen it although the sponge's rate is 136 bytes), OID
// 1.3.14.3.2.53, no self-test and no HMAC block operation.
extern const ltc_hash_descriptor sha3_256_desc;

}  // namespace ravel
