// Hash and signature wrappers used by archive extraction and the run
// sequence: the mixed digest of an archive's signed range, and RSA-PSS
// verification of its signature against the package's public key.
//
// Hash_state and Rsa_key are LibTomCrypt's own types (union Hash_state, i.e.
// hash_state, and struct Rsa_key, i.e. rsa_key). The crypto layer prints its
// diagnostics straight to standard output; only setUpPublicKey logs.
#pragma once

#include <memory>

#include <tomcrypt.h>

#include "common/handles.h"

// Registers the "mixed", "sha256" and "sha3_256" descriptors, in that order,
// with the library's registry (again is harmless). Returns the registry index
// of "mixed", or -1 if the registry is full.
int registerMixedHash();

// Registers the descriptors as registerMixedHash does and starts a mixed hash in state. 1 on success; 0 if the registry
// is full ("WARNING: Error registering mixed hash" is printed, no line feed,
// and the state is left alone) or state is nullptr.
int initHash(Hash_state* state);

// Feeds length bytes to the mixed hash. 1 on success, 0 on failure
// (including a state already finalised by doFinal).
int updateHash(Hash_state* state, const unsigned char* bytes, unsigned long length);

// Ends the mixed hash. Returns a new 64-byte block (SHA-256 digest, then
// Keccak-256 digest) that the caller releases with free, or nullptr on failure
// (including a second doFinal on the same state).
unsigned char* doFinal(Hash_state* state);

// Imports a DER RSA public key (X.509 SubjectPublicKeyInfo; the library also
// takes a PKCS #1 RSAPublicKey). Selects LibTomMath as the library's
// big-number provider first. Returns a new key owned by the caller (release
// with freeRsaKey; the launcher keeps it for the whole run), or nullptr after
// printing "ERROR - unable to import public key." - also for a key that
// decodes but whose modulus is empty, zero or negative.
Rsa_key* loadDEREncodedPublicKey(const unsigned char* der, unsigned long length);

// freeRsaKey and the key's owner RsaKeyPtr are in common/handles.h.

// True only if sig (sigLen bytes) is a valid RSASSA-PSS signature of the
// 64-byte mixed digest under key: MGF1 and the message hash are the mixed
// hash, salt 64 bytes, trailer 0xBC. Prints "1) RSA Decode failed" if the RSA
// operation fails, "2) RSA Decode failed" if its result has the wrong length,
// and "Doing PSS decode" before comparing. Any failure other than a mismatch
// (wrong length - an empty signature included -, RSA failure, malformed
// encoding, no key, missing arguments)
// prints "ERROR - signature verification failed." and returns false; a
// well-formed signature that does not match returns false without it.
bool verifySignature(const unsigned char* sig, unsigned long sigLen,
                     const unsigned char* digest64, Rsa_key* key);

// The run's key set-up from the "Signature Public Key" text (hex of the DER
// key, either case). Logs "[Extractor] Public key length 0 (no public key)"
// for an empty (or nullptr) text and returns nullptr; otherwise logs the
// decoded byte count and "[Extractor] Public Key: %08X" (the low 32 bits of
// the handle, 00000000 when the import failed). Returns the new key (see
// loadDEREncodedPublicKey) or nullptr. A non-empty text that gives nullptr
// is no key at all: the run sequence ends there rather than go on as if the
// package had none.
Rsa_key* setUpPublicKey(const char* keyHexText);
