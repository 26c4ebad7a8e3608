// The signing side of archive signatures: the package builder's RSA key pair
// and RSA-PSS signatures over 64-byte mixed digests, matching what the
// launcher's verifySignature (archive/crypt.h) accepts.
//
// Key file format: the private key file holds exactly the DER encoding of a
// PKCS #1 RSAPrivateKey (version, n, e, d, p, q, dP, dQ, qInv), as written by
// LibTomCrypt's rsa_export with PK_PRIVATE; no PEM armour, no password. It is
// created with mode 0600.
//
// Public key text: upper-case hex of the DER X.509 SubjectPublicKeyInfo
// (rsaEncryption); for a 4096-bit key with e = 65537 that is 550 bytes, 1100
// characters. This is the text the launcher reads back with setUpPublicKey.
//
// Keys are LibTomCrypt's Rsa_key, released with freeRsaKey (or held in an
// RsaKeyPtr) from archive/crypt.h.
#pragma once

#include "archive/crypt.h"

inline constexpr int kSigningKeyBits = 4096;
inline constexpr long kSigningKeyExponent = 65537;
// A signature is exactly as long as the modulus.
inline constexpr unsigned long kSignatureBytes = kSigningKeyBits / 8;

// Generates a new RSA-4096 key pair (e = 65537) from the system's random
// source. Slow (seconds). Returns a new private key, or nullptr on failure.
Rsa_key* generateSigningKey();

// Writes the private key to path in the format above. The file appears
// complete or not at all (written under a temporary name of this process,
// then renamed), also when several processes save the same path.
// 0 on success, -1 on failure (key without a private part, I/O error).
int savePrivateKey(Rsa_key* key, const char* path);

// Reads a private key file written by savePrivateKey. Returns a new key, or
// nullptr if the file is missing, larger than any such key, or not a private
// key.
Rsa_key* loadPrivateKey(const char* path);

// The public key text of key (see above): a new string the caller releases
// with free, or nullptr on failure.
char* allocPublicKeyHex(Rsa_key* key);

// Signs the 64-byte mixed digest with RSASSA-PSS (mixed hash, MGF1 over the
// mixed hash, 64-byte salt). sig holds *sigLen bytes, at least the modulus
// length (kSignatureBytes for our keys); on success *sigLen is set to the
// signature length. 0 on success, -1 on failure.
//
// The salt is not drawn at random but derived, so that the same archive
// signed with the same key gives the same bytes and package builds can be
// reproduced: the salt is the keystream of a ChaCha20 generator seeded with
// HMAC-SHA-512, keyed with the SHA-512 digest of the private key's DER
// encoding, over a fixed label and the digest. Only the key holder can
// compute it, and it differs for every digest, which is all PSS asks of its
// salt (verification never sees how the salt was made).
int signDigest(const unsigned char* digest64, Rsa_key* key, unsigned char* sig,
               unsigned long* sigLen);
