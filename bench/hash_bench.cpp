// Hash throughput, ours against OpenSSL's SHA3-256 in one run.
//
// Every hash is fed the same 1 MiB buffer in 50,000-byte pieces: archive
// checking hashes each 50,000-byte piece right after reading it, so the data
// is in cache, as it is here. Rounds alternate between the hashes so that
// frequency changes and busy neighbours hit all of them alike, and each
// hash's best round counts.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/crypt.h"
#include "archive/hashes/sha3/Keccak-compact.h"

namespace {

constexpr size_t kChunk = 50000;
constexpr size_t kBufferBytes = 1024 * 1024;

using Feed = std::function<void(const unsigned char*, size_t)>;

struct Candidate {
    std::string name;
    // Hashes the whole buffer; returns one digest byte so the work is used.
    std::function<unsigned char(const std::vector<unsigned char>&)> run;
    double bestMBps = 0;
};

unsigned char sha256Tomcrypt(const std::vector<unsigned char>& data) {
    const int index = find_hash("sha256");
    hash_state s;
    unsigned char out[32];
    hash_descriptor[index].init(&s);
    for (size_t at = 0; at < data.size(); at += kChunk) {
        hash_descriptor[index].process(&s, data.data() + at, std::min(kChunk, data.size() - at));
    }
    hash_descriptor[index].done(&s, out);
    return out[0];
}

unsigned char keccakOurs(const std::vector<unsigned char>& data) {
    ravel::KeccakState s;
    unsigned char out[32];
    ravel::Init(&s);
    for (size_t at = 0; at < data.size(); at += kChunk) {
        ravel::Update(&s, data.data() + at, 8ULL * std::min(kChunk, data.size() - at));
    }
    ravel::Final(&s, out, sizeof out);
    return out[0];
}

unsigned char mixedOurs(const std::vector<unsigned char>& data) {
    Hash_state s;
    initHash(&s);
    for (size_t at = 0; at < data.size(); at += kChunk) {
        updateHash(&s, data.data() + at, std::min(kChunk, data.size() - at));
    }
    unsigned char* out = doFinal(&s);
    const unsigned char first = out ? out[0] : 0;
    std::free(out);
    return first;
}

unsigned char sha3OpenSsl(const std::vector<unsigned char>& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[32];
    unsigned int outLen = sizeof out;
    EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr);
    for (size_t at = 0; at < data.size(); at += kChunk) {
        EVP_DigestUpdate(ctx, data.data() + at, std::min(kChunk, data.size() - at));
    }
    EVP_DigestFinal_ex(ctx, out, &outLen);
    EVP_MD_CTX_free(ctx);
    return out[0];
}

double measure(Candidate& c, const std::vector<unsigned char>& data, unsigned* sink) {
    const auto start = std::chrono::steady_clock::now();
    *sink += c.run(data);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return static_cast<double>(data.size()) / (1024.0 * 1024.0) / took.count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    std::vector<unsigned char> data(kBufferBytes);
    std::mt19937 gen(2024);
    for (auto& b : data) b = static_cast<unsigned char>(gen());
    Hash_state warm;
    initHash(&warm);  // registers the descriptors
    std::free(doFinal(&warm));

    std::vector<Candidate> all = {
        {"LibTomCrypt SHA-256", sha256Tomcrypt},
        {"our Keccak-256", keccakOurs},
        {"our mixed (SHA-256 + Keccak-256)", mixedOurs},
        {"OpenSSL SHA3-256", sha3OpenSsl},
    };
    unsigned sink = 0;
    for (int r = 0; r < rounds; ++r) {
        for (auto& c : all) c.bestMBps = std::max(c.bestMBps, measure(c, data, &sink));
    }
    std::printf("buffer %zu MiB hashed %d times each, pieces of %zu bytes (checksum %u)\n",
                kBufferBytes >> 20, rounds, kChunk, sink);
    for (const auto& c : all) std::printf("%-34s %8.1f MB/s\n", c.name.c_str(), c.bestMBps);
    std::printf("hash ratio %.3f\n", all[3].bestMBps / all[1].bestMBps);
    return 0;
}
