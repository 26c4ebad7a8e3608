// Keccak-256 sponge (the pre-standard Keccak submission, not FIPS 202 SHA3):
// rate 1088 bits (136 bytes), capacity 512 bits, 32-byte output, multi-rate
// padding pad10*1 with no domain-separation bits.
//
// The state is plain bytes so that it can live inside the crypto library's
// hash_state union next to its SHA-256 state (see sha3_256.h). All functions
// are in namespace ravel: Debian's LibTomCrypt exports C functions of similar
// names, and ours must never interpose on them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravel {

inline constexpr int kKeccakStateBytes = 200;
inline constexpr int kKeccakRateBits = 1088;
inline constexpr int kKeccakRateBytes = kKeccakRateBits / 8;
inline constexpr int kKeccakRateLanes = kKeccakRateBytes / 8;
inline constexpr int kKeccak256DigestBytes = 32;

struct KeccakState {
    // 25 lanes of 64 bits, each little-endian, lane (x, y) at index x + 5y.
    // Input is XORed straight into it.
    alignas(8) unsigned char state[kKeccakStateBytes];
    // Bits absorbed into the current block (0..1087); -1 once the digest was
    // produced, after which Update and Final fail.
    int32_t bitsInQueue;
};

// The sponge operations return 0 on success and 1 on failure.

// Zeroes the state and starts a new message.
int Init(KeccakState* s);

// Absorbs bitCount bits of data. Whole bytes are taken in order; a trailing
// 1..7 bits come from the most significant end of the last byte, and after
// such a partial byte further calls fail. Fails once finalised.
int Update(KeccakState* s, const unsigned char* data, uint64_t bitCount);

// Pads, permutes and squeezes outLen bytes into out; the state is finalised
// afterwards. Fails if it already was.
int Final(KeccakState* s, unsigned char* out, size_t outLen);

// XORs the first laneCount little-endian lanes of input (none when 0; input
// may then be nullptr) into the state, then applies Keccak-f[1600].
// laneCount must be at most 25.
void KeccakF(unsigned char* state, const unsigned char* input, int laneCount);

}  // namespace ravel
