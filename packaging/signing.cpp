/*
 * Creates, stores and loads the builder's RSA keys with LibTomCrypt and signs mixed digests with
 * PSS. Key making and key loading select LibTomMath as the math library before touching a key.
 * Keys come from calloc, and private keys are written as raw DER under a temporary name that is
 * then renamed. signDigest seeds a ChaCha20 generator from the key and digest through
 * startSaltGenerator, so its salt, and so the signature, is fixed by its inputs.
 */
#include "packaging/signing.h"

#include "common/handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A 4096-bit PKCS #1 private key is about 2.3 KB of DER; anything much
// larger is not one of our key files.
constexpr long kMaxKeyFileBytes = 16 * 1024;

// The system random source (/dev/urandom through the library's sprng).
struct SystemRandom {
    prng_state state{};
    // Stays -1 until start registers sprng_desc.
    int index = -1;

    bool start() {
        index = register_prng(&sprng_desc);
        return index >= 0 && sprng_desc.start(&state) == CRYPT_OK && sprng_desc.ready(&state) == CRYPT_OK;
    }
};

void useLibTomMath() { ltc_mp = ltm_desc; }


bool writeAll(const std::string& path, const unsigned char* data, unsigned long length) {
    // Opened through a descriptor so the new file gets mode 0600; fopen alone would use 0666 less
    // the umask.
    FilePtr f = streamOver(UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), "wb");
    if (!f) return false;
    const bool written = std::fwrite(data, 1, length, f.get()) == length;
    // The close is checked as well, since buffered bytes may fail only when flushed; both steps
    // must succeed.
    return closeChecked(f) && written;
}

bool readSmallFile(const char* path, std::vector<unsigned char>* out) {
    FilePtr f(std::fopen(path, "rb"));
    if (!f) return false;
    // One byte more than the limit is read, so an oversized file shows as n > kMaxKeyFileBytes and
    // is refused: a 20000-byte file gives n = 16385. An empty file gives n = 0 and is refused too.
    out->resize(kMaxKeyFileBytes + 1);
    const size_t n = std::fread(out->data(), 1, out->size(), f.get());
    if (std::ferror(f.get()) || n == 0 || n > static_cast<size_t>(kMaxKeyFileBytes)) return false;
    out->resize(n);
    return true;
}

}  // namespace

Rsa_key* generateSigningKey() {
    useLibTomMath();
    SystemRandom rng;
    if (!rng.start()) return nullptr;
    auto* key = static_cast<Rsa_key*>(std::calloc(1, sizeof(Rsa_key)));
    if (key == nullptr) return nullptr;
    // The size is given in bytes: 4096 / 8 = 512.
    if (rsa_make_key(&rng.state, rng.index, kSigningKeyBits / 8, kSigningKeyExponent, key) != CRYPT_OK) {
        std::free(key);
        return nullptr;
    }
    return key;
}

int savePrivateKey(Rsa_key* key, const char* path) {
    // A public-only key cannot be saved and yields -1.
    if (key == nullptr || path == nullptr || key->type != PK_PRIVATE) return -1;
    std::vector<unsigned char> der(kMaxKeyFileBytes);
    unsigned long length = der.size();
    if (rsa_export(der.data(), &length, PK_PRIVATE, key) != CRYPT_OK) return -1;
    // A name of our own per process, so that two writers of the same key
    // file never write into each other's temporary file.
    const std::string temp = std::string(path) + ".part" + std::to_string(getpid());
    // The temporary file sits beside path, so rename replaces path in one step; on any failure the
    // temporary file is removed and path is left as it was.
    if (!writeAll(temp, der.data(), length) || std::rename(temp.c_str(), path) != 0) {
        std::remove(temp.c_str());
        return -1;
    }
    return 0;
}

Rsa_key* loadPrivateKey(const char* path) {
    std::vector<unsigned char> der;
    if (path == nullptr || !readSmallFile(path, &der)) return nullptr;
    useLibTomMath();
    auto* key = static_cast<Rsa_key*>(std::calloc(1, sizeof(Rsa_key)));
    if (key == nullptr) return nullptr;
    if (rsa_import(der.data(), der.size(), key) != CRYPT_OK) {
        std::free(key);
        return nullptr;
    }
    // rsa_import also accepts public keys; those are released here, so callers only ever get a
    // private key.
    if (key->type != PK_PRIVATE) {
        freeRsaKey(key);
        return nullptr;
    }
    return key;
}

char* allocPublicKeyHex(Rsa_key* key) {
    if (key == nullptr) return nullptr;
    std::vector<unsigned char> der(kMaxKeyFileBytes);
    unsigned long length = der.size();
    // PK_STD selects the SubjectPublicKeyInfo wrapping rather than a bare
    // PKCS #1 RSAPublicKey.
    if (rsa_export(der.data(), &length, PK_PUBLIC | PK_STD, key) != CRYPT_OK) return nullptr;
    // Two hex digits per DER byte plus the terminating NUL.
    auto* hex = static_cast<char*>(std::malloc(2 * length + 1));
    if (hex == nullptr) return nullptr;
    static const char kDigits[] = "0123456789ABCDEF";
    for (unsigned long i = 0; i < length; ++i) {
        hex[2 * i] = kDigits[der[i] >> 4];
        hex[2 * i + 1] = kDigits[der[i] & 0x0F];
    }
    hex[2 * length] = '\0';
    return hex;
}

namespace {

// sizeof counts the terminating NUL, so the HMAC message is the label, one zero byte, then the 64
// digest bytes.
constexpr unsigned char kSaltLabel[] = "Ravelkit archive signature salt";

// The salt generator of signDigest: ChaCha20 seeded with
// HMAC-SHA-512(SHA-512(private key DER), label || digest).
bool startSaltGenerator(const unsigned char* digest64, Rsa_key* key, prng_state* state, int* index) {
    const int sha512 = register_hash(&sha512_desc);
    *index = register_prng(&chacha20_prng_desc);
    if (sha512 < 0 || *index < 0) return false;
    std::vector<unsigned char> der(kMaxKeyFileBytes);
    unsigned long derLength = der.size();
    if (rsa_export(der.data(), &derLength, PK_PRIVATE, key) != CRYPT_OK) return false;
    unsigned char secret[64];
    unsigned long secretLength = sizeof secret;
    const bool hashed = hash_memory(sha512, der.data(), derLength, secret, &secretLength) == CRYPT_OK;
    // The exported private key is wiped whether or not hashing succeeded.
    zeromem(der.data(), der.size());
    if (!hashed) return false;
    std::vector<unsigned char> message(kSaltLabel, kSaltLabel + sizeof kSaltLabel);
    message.insert(message.end(), digest64, digest64 + 64);
    unsigned char seed[64];
    unsigned long seedLength = sizeof seed;
    // The steps are chained with &&, so the generator is started and seeded only when the HMAC
    // succeeded.
    const bool seeded =
        hmac_memory(sha512, secret, secretLength, message.data(), message.size(), seed, &seedLength) == CRYPT_OK &&
        chacha20_prng_start(state) == CRYPT_OK && chacha20_prng_add_entropy(seed, seedLength, state) == CRYPT_OK &&
        chacha20_prng_ready(state) == CRYPT_OK;
    zeromem(secret, sizeof secret);
    zeromem(seed, sizeof seed);
    return seeded;
}

}  // namespace

int signDigest(const unsigned char* digest64, Rsa_key* key, unsigned char* sig,
               unsigned long* sigLen) {
    if (digest64 == nullptr || key == nullptr || sig == nullptr || sigLen == nullptr) return -1;
    if (key->type != PK_PRIVATE) return -1;
    // The same index serves as the PSS message hash and as MGF1's hash.
    const int hashIndex = registerMixedHash();
    prng_state state{};
    int prngIndex = -1;
    if (hashIndex < 0 || !startSaltGenerator(digest64, key, &state, &prngIndex)) return -1;
    // The digest is 64 bytes and the salt length is also 64, drawn from the seeded generator.
    const int err = rsa_sign_hash_ex(digest64, 64, sig, sigLen, LTC_PKCS_1_PSS, &state, prngIndex, hashIndex,
                                     64, key);
    // The generator is shut down whether or not signing succeeded.
    chacha20_prng_done(&state);
    return err == CRYPT_OK ? 0 : -1;
}
