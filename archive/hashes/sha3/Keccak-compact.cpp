#include "archive/hashes/sha3/Keccak-compact.h"

#include <bit>
#include <cstring>

namespace ravel {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL,
    0x8000000080008000ULL, 0x000000000000808BULL, 0x0000000080000001ULL,
    0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008AULL,
    0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL,
    0x000000000000800AULL, 0x800000008000000AULL, 0x8000000080008081ULL,
    0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Only big-endian hosts call it.
[[maybe_unused]] inline uint64_t byteSwap(uint64_t v) {
    v = ((v & 0x00FF00FF00FF00FFULL) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFULL);
    v = ((v & 0x0000FFFF0000FFFFULL) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFULL);
    return (v << 32) | (v >> 32);
}

// Lanes are little-endian in memory whatever the host order; memcpy keeps
// the loads legal for unaligned caller buffers and compiles to one move.
inline uint64_t loadLane(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = byteSwap(v);
    return v;
}

inline void storeLane(unsigned char* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = byteSwap(v);
    std::memcpy(p, &v, 8);
}

// One round from lanes A.. into lanes E..: theta, then rho and pi folded
// into the choice of source lane and rotation for each output row, then chi
// and iota. Lane names are row (b g k m s = y 0..4) then column
// (a e i o u = x 0..4), so Age is lane (1, 1).
//
// Two tricks keep the round short, which is what decides its speed on x86-64
// (two-operand instructions, 16 registers for 50 live lanes):
// - Lane complementing: lanes be, bi, go, ki, mi and sa are held inverted
//   between rounds, which turns most of chi's a ^ (~b & c) into a single AND
//   or OR; one NOT per row remains. The chi formulas below are written for
//   that representation.
// - The column parities C of the next round's theta are accumulated while
//   each output row is produced, instead of reloading all 25 lanes.
#define RAVEL_KECCAK_ROUND(A, E, rc)                                      \
    do {                                                                  \
        const uint64_t Da = Cu ^ std::rotl(Ce, 1);                        \
        const uint64_t De = Ca ^ std::rotl(Ci, 1);                        \
        const uint64_t Di = Ce ^ std::rotl(Co, 1);                        \
        const uint64_t Do = Ci ^ std::rotl(Cu, 1);                        \
        const uint64_t Du = Co ^ std::rotl(Ca, 1);                        \
        uint64_t B0, B1, B2, B3, B4;                                      \
        B0 = A##ba ^ Da;                                                  \
        B1 = std::rotl(A##ge ^ De, 44);                                   \
        B2 = std::rotl(A##ki ^ Di, 43);                                   \
        B3 = std::rotl(A##mo ^ Do, 21);                                   \
        B4 = std::rotl(A##su ^ Du, 14);                                   \
        E##ba = B0 ^ (B1 | B2) ^ (rc);                                    \
        E##be = B1 ^ (~B2 | B3);                                          \
        E##bi = B2 ^ (B3 & B4);                                           \
        E##bo = B3 ^ (B4 | B0);                                           \
        E##bu = B4 ^ (B0 & B1);                                           \
        Ca = E##ba; Ce = E##be; Ci = E##bi; Co = E##bo; Cu = E##bu;       \
        B0 = std::rotl(A##bo ^ Do, 28);                                   \
        B1 = std::rotl(A##gu ^ Du, 20);                                   \
        B2 = std::rotl(A##ka ^ Da, 3);                                    \
        B3 = std::rotl(A##me ^ De, 45);                                   \
        B4 = std::rotl(A##si ^ Di, 61);                                   \
        E##ga = B0 ^ (B1 | B2);                                           \
        E##ge = B1 ^ (B2 & B3);                                           \
        E##gi = B2 ^ (B3 | ~B4);                                          \
        E##go = B3 ^ (B4 | B0);                                           \
        E##gu = B4 ^ (B0 & B1);                                           \
        Ca ^= E##ga; Ce ^= E##ge; Ci ^= E##gi; Co ^= E##go; Cu ^= E##gu;  \
        B0 = std::rotl(A##be ^ De, 1);                                    \
        B1 = std::rotl(A##gi ^ Di, 6);                                    \
        B2 = std::rotl(A##ko ^ Do, 25);                                   \
        B3 = std::rotl(A##mu ^ Du, 8);                                    \
        B4 = std::rotl(A##sa ^ Da, 18);                                   \
        E##ka = B0 ^ (B1 | B2);                                           \
        E##ke = B1 ^ (B2 & B3);                                           \
        E##ki = B2 ^ (~B3 & B4);                                          \
        E##ko = ~B3 ^ (B4 | B0);                                          \
        E##ku = B4 ^ (B0 & B1);                                           \
        Ca ^= E##ka; Ce ^= E##ke; Ci ^= E##ki; Co ^= E##ko; Cu ^= E##ku;  \
        B0 = std::rotl(A##bu ^ Du, 27);                                   \
        B1 = std::rotl(A##ga ^ Da, 36);                                   \
        B2 = std::rotl(A##ke ^ De, 10);                                   \
        B3 = std::rotl(A##mi ^ Di, 15);                                   \
        B4 = std::rotl(A##so ^ Do, 56);                                   \
        E##ma = B0 ^ (B1 & B2);                                           \
        E##me = B1 ^ (B2 | B3);                                           \
        E##mi = B2 ^ (~B3 | B4);                                          \
        E##mo = ~B3 ^ (B4 & B0);                                          \
        E##mu = B4 ^ (B0 | B1);                                           \
        Ca ^= E##ma; Ce ^= E##me; Ci ^= E##mi; Co ^= E##mo; Cu ^= E##mu;  \
        B0 = std::rotl(A##bi ^ Di, 62);                                   \
        B1 = std::rotl(A##go ^ Do, 55);                                   \
        B2 = std::rotl(A##ku ^ Du, 39);                                   \
        B3 = std::rotl(A##ma ^ Da, 41);                                   \
        B4 = std::rotl(A##se ^ De, 2);                                    \
        E##sa = B0 ^ (~B1 & B2);                                          \
        E##se = ~B1 ^ (B2 | B3);                                          \
        E##si = B2 ^ (B3 & B4);                                           \
        E##so = B3 ^ (B4 | B0);                                           \
        E##su = B4 ^ (B0 & B1);                                           \
        Ca ^= E##sa; Ce ^= E##se; Ci ^= E##si; Co ^= E##so; Cu ^= E##su;  \
    } while (0)

#define RAVEL_KECCAK_LANES(P)                                                     \
    uint64_t P##ba, P##be, P##bi, P##bo, P##bu, P##ga, P##ge, P##gi, P##go,       \
        P##gu, P##ka, P##ke, P##ki, P##ko, P##ku, P##ma, P##me, P##mi, P##mo,     \
        P##mu, P##sa, P##se, P##si, P##so, P##su

// The lanes live in locals for the whole run of rounds so the compiler can
// keep as many as fit in registers; rounds alternate between the A and E
// sets so no round needs a copy. Two rounds per loop pass measured faster
// than four or full unrolling: the larger bodies spill more.
inline void permute(uint64_t* s) {
    RAVEL_KECCAK_LANES(A);
    RAVEL_KECCAK_LANES(E);
    Aba = s[0];  Abe = ~s[1]; Abi = ~s[2]; Abo = s[3];  Abu = s[4];
    Aga = s[5];  Age = s[6];  Agi = s[7];  Ago = ~s[8]; Agu = s[9];
    Aka = s[10]; Ake = s[11]; Aki = ~s[12]; Ako = s[13]; Aku = s[14];
    Ama = s[15]; Ame = s[16]; Ami = ~s[17]; Amo = s[18]; Amu = s[19];
    Asa = ~s[20]; Ase = s[21]; Asi = s[22]; Aso = s[23]; Asu = s[24];
    uint64_t Ca = Aba ^ Aga ^ Aka ^ Ama ^ Asa;
    uint64_t Ce = Abe ^ Age ^ Ake ^ Ame ^ Ase;
    uint64_t Ci = Abi ^ Agi ^ Aki ^ Ami ^ Asi;
    uint64_t Co = Abo ^ Ago ^ Ako ^ Amo ^ Aso;
    uint64_t Cu = Abu ^ Agu ^ Aku ^ Amu ^ Asu;
    for (int round = 0; round < 24; round += 2) {
        RAVEL_KECCAK_ROUND(A, E, kRoundConstants[round]);
        RAVEL_KECCAK_ROUND(E, A, kRoundConstants[round + 1]);
    }
    s[0] = Aba;  s[1] = ~Abe; s[2] = ~Abi; s[3] = Abo;  s[4] = Abu;
    s[5] = Aga;  s[6] = Age;  s[7] = Agi;  s[8] = ~Ago; s[9] = Agu;
    s[10] = Aka; s[11] = Ake; s[12] = ~Aki; s[13] = Ako; s[14] = Aku;
    s[15] = Ama; s[16] = Ame; s[17] = ~Ami; s[18] = Amo; s[19] = Amu;
    s[20] = ~Asa; s[21] = Ase; s[22] = Asi; s[23] = Aso; s[24] = Asu;
}

#undef RAVEL_KECCAK_LANES
#undef RAVEL_KECCAK_ROUND

struct Lanes {
    uint64_t s[25];
};

Lanes loadState(const unsigned char* state) {
    Lanes l;
    for (int i = 0; i < 25; ++i) l.s[i] = loadLane(state + 8 * i);
    return l;
}

void storeState(unsigned char* state, const Lanes& l) {
    for (int i = 0; i < 25; ++i) storeLane(state + 8 * i, l.s[i]);
}

// The bulk path: whole blocks straight from the caller's buffer, with the
// state loaded once and stored once however many blocks there are.
void absorbBlocks(unsigned char* state, const unsigned char* in, uint64_t blocks) {
    Lanes l = loadState(state);
    for (; blocks > 0; --blocks, in += kKeccakRateBytes) {
        for (int i = 0; i < kKeccakRateLanes; ++i) l.s[i] ^= loadLane(in + 8 * i);
        permute(l.s);
    }
    storeState(state, l);
}

void permuteOnly(unsigned char* state) { KeccakF(state, nullptr, 0); }

}  // namespace

void KeccakF(unsigned char* state, const unsigned char* input, int laneCount) {
    Lanes l = loadState(state);
    for (int i = 0; i < laneCount && i < 25; ++i) l.s[i] ^= loadLane(input + 8 * i);
    permute(l.s);
    storeState(state, l);
}

int Init(KeccakState* s) {
    std::memset(s->state, 0, sizeof s->state);
    s->bitsInQueue = 0;
    return 0;
}

int Update(KeccakState* s, const unsigned char* data, uint64_t bitCount) {
    if (s->bitsInQueue < 0 || s->bitsInQueue % 8 != 0) return 1;
    // Top up a started block byte by byte until it completes.
    while (bitCount >= 8 && s->bitsInQueue != 0) {
        s->state[s->bitsInQueue / 8] ^= *data++;
        s->bitsInQueue += 8;
        bitCount -= 8;
        if (s->bitsInQueue == kKeccakRateBits) {
            permuteOnly(s->state);
            s->bitsInQueue = 0;
        }
    }
    const uint64_t blocks = bitCount / kKeccakRateBits;
    if (blocks > 0) {
        absorbBlocks(s->state, data, blocks);
        data += blocks * kKeccakRateBytes;
        bitCount -= blocks * kKeccakRateBits;
    }
    // Fewer than 136 bytes are left, so no block completes here.
    for (; bitCount >= 8; bitCount -= 8) {
        s->state[s->bitsInQueue / 8] ^= *data++;
        s->bitsInQueue += 8;
    }
    if (bitCount > 0) {
        s->state[s->bitsInQueue / 8] ^= static_cast<unsigned char>(*data >> (8 - bitCount));
        s->bitsInQueue += static_cast<int32_t>(bitCount);
    }
    return 0;
}

int Final(KeccakState* s, unsigned char* out, size_t outLen) {
    if (s->bitsInQueue < 0) return 1;
    constexpr int kLast = kKeccakRateBytes - 1;
    // pad10*1: a 1 bit right after the message, a 1 bit at the end of the
    // block; when only one bit of room is left they need a block each.
    if (s->bitsInQueue == kKeccakRateBits - 1) {
        s->state[kLast] ^= 0x80;
        permuteOnly(s->state);
    } else {
        s->state[s->bitsInQueue / 8] ^= static_cast<unsigned char>(1u << (s->bitsInQueue % 8));
    }
    s->state[kLast] ^= 0x80;
    permuteOnly(s->state);
    while (outLen > 0) {
        const size_t n = outLen < static_cast<size_t>(kKeccakRateBytes) ? outLen : kKeccakRateBytes;
        std::memcpy(out, s->state, n);
        out += n;
        outLen -= n;
        if (outLen > 0) permuteOnly(s->state);
    }
    s->bitsInQueue = -1;
    return 0;
}

}  // namespace ravel
