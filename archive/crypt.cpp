#include "archive/crypt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/hashes/mixedhash/mixed.h"
#include "archive/hashes/sha3/sha3_256.h"
#include "common/log.h"
#include "common/utils.h"

namespace {

constexpr int kMixedDigestBytes = 64;
constexpr unsigned long kPssSaltBytes = 64;
constexpr size_t kMaxKeyTextChars = 1 << 20;

const ltc_hash_descriptor* mixedDescriptor() {
    const int index = find_hash("mixed");
    return index < 0 ? nullptr : &hash_descriptor[index];
}

void printLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

bool verificationFailed() {
    printLine("ERROR - signature verification failed.");
    return false;
}

// The library's own rsa_verify_hash_ex, step by step, so that the
// diagnostics can be printed between the RSA operation and the PSS decode.
// Returns a CRYPT_* code; *valid is 1 only for a matching encoding.
int pssVerify(const unsigned char* sig, unsigned long sigLen, const unsigned char* digest64,
              int hashIndex, Rsa_key* key, int* valid) {
    const unsigned long modulusBits = ltc_mp.count_bits(key->N);
    const unsigned long modulusBytes = ltc_mp.unsigned_size(key->N);
    // An empty signature is never valid; the library aborts on one.
    if (sigLen == 0 || sigLen != modulusBytes) return CRYPT_INVALID_PACKET;

    std::vector<unsigned char> em(sigLen);
    unsigned long emLen = sigLen;
    int err = rsa_exptmod(sig, sigLen, em.data(), &emLen, PK_PUBLIC, key);
    if (err != CRYPT_OK) {
        printLine("1) RSA Decode failed");
        return err;
    }
    if (emLen != sigLen) {
        printLine("2) RSA Decode failed");
        return CRYPT_INVALID_PACKET;
    }
    printLine("Doing PSS decode");
    // With a modulus of 8k+1 bits the encoded message is one byte shorter
    // than the modulus, and its leading zero byte is not part of it.
    const unsigned long skip = modulusBits % 8 == 1 ? 1 : 0;
    return pkcs_1_pss_decode(digest64, kMixedDigestBytes, em.data() + skip, emLen - skip,
                             kPssSaltBytes, hashIndex, modulusBits, valid);
}

bool hasUsableModulus(const Rsa_key* key) {
    return key->N != nullptr && ltc_mp.compare_d(key->N, 0) == LTC_MP_GT;
}

}  // namespace

// Registering a descriptor identical to one already registered yields its
// existing index, so this is safe to repeat.
int registerMixedHash() {
    if (register_hash(&ravel::mixed_desc) == -1) return -1;
    if (register_hash(&sha256_desc) == -1) return -1;
    if (register_hash(&ravel::sha3_256_desc) == -1) return -1;
    return find_hash("mixed");
}

int initHash(Hash_state* state) {
    if (state == nullptr) return 0;
    const int index = registerMixedHash();
    if (index < 0) {
        std::printf("WARNING: Error registering mixed hash");
        std::fflush(stdout);
        return 0;
    }
    return hash_descriptor[index].init(state) == CRYPT_OK ? 1 : 0;
}

int updateHash(Hash_state* state, const unsigned char* bytes, unsigned long length) {
    const ltc_hash_descriptor* desc = mixedDescriptor();
    if (desc == nullptr || state == nullptr || (bytes == nullptr && length > 0)) return 0;
    // The library aborts on a null input even for zero bytes; an empty
    // update must still fail on a finished state, so it is passed on.
    static const unsigned char kNothing = 0;
    return desc->process(state, bytes != nullptr ? bytes : &kNothing, length) == CRYPT_OK ? 1 : 0;
}

unsigned char* doFinal(Hash_state* state) {
    const ltc_hash_descriptor* desc = mixedDescriptor();
    if (desc == nullptr || state == nullptr) return nullptr;
    MallocPtr<unsigned char> out(static_cast<unsigned char*>(std::malloc(kMixedDigestBytes)));
    if (!out || desc->done(state, out.get()) != CRYPT_OK) return nullptr;
    return out.release();
}

Rsa_key* loadDEREncodedPublicKey(const unsigned char* der, unsigned long length) {
    // The provider must be chosen before the library touches a big number.
    ltc_mp = ltm_desc;
    // Plain memory until the import has filled it: only an imported key is
    // released with rsa_free.
    MallocPtr<Rsa_key> blank(static_cast<Rsa_key*>(std::calloc(1, sizeof(Rsa_key))));
    if (!blank) return nullptr;
    // The library aborts the process on an empty input rather than failing,
    // and a key text with no hex digits decodes to zero bytes.
    if (der == nullptr || length == 0 || rsa_import(der, length, blank.get()) != CRYPT_OK) {
        printLine("ERROR - unable to import public key.");
        return nullptr;
    }
    RsaKeyPtr key(blank.release());
    // DER lets a modulus be empty, zero or negative; no signature can be
    // checked against such a key, and the library aborts the process when
    // it tries (an empty signature matches an empty modulus in length).
    if (!hasUsableModulus(key.get())) {
        printLine("ERROR - unable to import public key.");
        return nullptr;
    }
    return key.release();
}

bool verifySignature(const unsigned char* sig, unsigned long sigLen,
                     const unsigned char* digest64, Rsa_key* key) {
    // The library would abort the process on a missing argument; without a
    // key no signature can be trusted, so this is an ordinary failure.
    if (sig == nullptr || digest64 == nullptr || key == nullptr) return verificationFailed();
    const int hashIndex = registerMixedHash();
    if (hashIndex < 0) return verificationFailed();
    int valid = -1;
    if (pssVerify(sig, sigLen, digest64, hashIndex, key, &valid) != CRYPT_OK) {
        return verificationFailed();
    }
    return valid == 1;
}

Rsa_key* setUpPublicKey(const char* keyHexText) {
    const size_t chars = keyHexText == nullptr ? 0 : std::strlen(keyHexText);
    if (chars == 0) {
        logMessage("[Extractor] Public key length %d (no public key)\n", 0);
        return nullptr;
    }
    // The text comes from a field of at most 8191 characters; anything far
    // longer is no key, and is left undecoded so the byte count fits an int.
    std::vector<unsigned char> der(2, 0);
    int length = 0;
    if (chars <= kMaxKeyTextChars) {
        const int capacity = static_cast<int>(chars / 2 + 2);
        der.assign(capacity, 0);
        length = hexToBytes(der.data(), capacity, keyHexText);
    }
    logMessage("[Extractor] Processed public key of length %d\n", length);
    Rsa_key* key = loadDEREncodedPublicKey(der.data(), static_cast<unsigned long>(length));
    logMessage("[Extractor] Public Key: %08X\n",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(key) & 0xFFFFFFFFu));
    return key;
}
