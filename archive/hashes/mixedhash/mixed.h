// The "mixed" hash: SHA-256 and Keccak-256 of the same message in one pass.
// Its 64-byte digest is the SHA-256 digest (bytes 0..31) followed by the
// Keccak-256 digest (bytes 32..63). It is a LibTomCrypt hash descriptor so
// that the library's RSA-PSS code and its MGF1 use it by registry index.
//
// Both states live side by side in one hash_state (see sha3_256.h).
#pragma once

#include <tomcrypt.h>

namespace ravel {

// Descriptor operations, CRYPT_OK (0) on success.
// Starts both hashes.
int mixed_init(hash_state* md);
// Feeds both hashes; always feeds Keccak even when SHA-256 failed, and then
// reports the SHA-256 error in preference to the Keccak one.
int mixed_process(hash_state* md, const unsigned char* in, unsigned long inlen);
// Writes the 64-byte digest to out. Fails (and out must then be ignored) if
// either half could not be produced, e.g. on a state already finalised.
int mixed_done(hash_state* md, unsigned char* out);

// Name "mixed", ID 20, 64-byte digest, block size 64, OID 1.3.14.3.2.52, no
// self-test and no HMAC block operation.
extern const ltc_hash_descriptor mixed_desc;

}  // namespace ravel
