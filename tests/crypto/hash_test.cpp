// The mixed hash, its Keccak-256 half and the descriptor registry.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/crypt.h"
#include "archive/hashes/mixedhash/mixed.h"
#include "archive/hashes/sha3/Keccak-compact.h"
#include "archive/hashes/sha3/sha3_256.h"
#include "common/utils.h"
#include "common/handles.h"
#include "tests/support/testsupport.h"

namespace {

using ravel::test::CaptureStdout;
using ravel::test::contains;
using Bytes = std::vector<unsigned char>;

using Digest = MallocPtr<unsigned char>;

// bytesToHex also writes a NUL after the 2n digits, so the string is sized 2n + 1 and then trimmed
// to drop it.
std::string hex(const unsigned char* bytes, size_t n) {
    std::string out(2 * n + 1, '\0');
    bytesToHex(out.data(), bytes, static_cast<int>(n));
    out.resize(2 * n);
    return out;
}

Bytes patternBytes(size_t n, uint32_t seed) {
    const std::string bytes = ravel::test::randomBytes(n, seed);
    return Bytes(bytes.begin(), bytes.end());
}

// Runs one initHash, updateHash, doFinal cycle. doFinal returns a heap digest of 64 bytes that
// Digest owns. A null result becomes an empty string, so the comparison fails instead of
// dereferencing null.
std::string mixedHex(const Bytes& message) {
    Hash_state state;
    EXPECT_EQ(initHash(&state), 1);
    EXPECT_EQ(updateHash(&state, message.data(), message.size()), 1);
    Digest d(doFinal(&state));
    return d ? hex(d.get(), 64) : "";
}

// Update takes its length in bits, hence size() * 8. Init, Update and Final report success as 0,
// unlike the mixed API's 1.
std::string keccakHex(const Bytes& message) {
    ravel::KeccakState s;
    unsigned char out[32];
    EXPECT_EQ(ravel::Init(&s), 0);
    EXPECT_EQ(ravel::Update(&s, message.data(), message.size() * 8ULL), 0);
    EXPECT_EQ(ravel::Final(&s, out, sizeof out), 0);
    return hex(out, sizeof out);
}

TEST(MixedHash, KnownAnswers) {
    // The 64-byte digest of "abc" is SHA-256 of "abc" followed by its Keccak-256. The second half
    // is the same value keccakHex gives for "abc" in the next test.
    EXPECT_EQ(mixedHex(Bytes{'a', 'b', 'c'}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
              "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
    EXPECT_EQ(keccakHex({}), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

// Debian's LibTomCrypt ships real FIPS 202 SHA3-256 under the C name
// sha3_256_init; ours is pre-standard Keccak-256 in its own namespace. Both
// must keep working side by side in one process.
TEST(MixedHash, LibrarySha3IsUntouched) {
    // The library's own sha3_256_desc is registered under the name "sha3-256", separate from the
    // project's "sha3_256". Both then hash "abc" to their different digests.
    ASSERT_NE(register_hash(&::sha3_256_desc), -1);
    const int fips = find_hash("sha3-256");
    ASSERT_GE(fips, 0);
    unsigned char out[32];
    unsigned long outLen = sizeof out;
    ASSERT_EQ(hash_memory(fips, reinterpret_cast<const unsigned char*>("abc"), 3, out, &outLen),
              CRYPT_OK);
    EXPECT_EQ(hex(out, outLen), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
    EXPECT_EQ(keccakHex(Bytes{'a', 'b', 'c'}),
              "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(MixedHash, DescriptorsAreRegisteredAsExpected) {
    Hash_state state;
    ASSERT_EQ(initHash(&state), 1);
    // initHash puts mixed, sha256 and sha3_256 into consecutive registry slots. A second initHash
    // leaves them where they are.
    const int mixed = find_hash("mixed");
    const int sha256 = find_hash("sha256");
    const int keccak = find_hash("sha3_256");
    ASSERT_GE(mixed, 0);
    ASSERT_GE(sha256, 0);
    ASSERT_GE(keccak, 0);
    EXPECT_EQ(sha256 - mixed, 1);
    EXPECT_EQ(keccak - sha256, 1);
    EXPECT_EQ(initHash(&state), 1);
    EXPECT_EQ(find_hash("mixed"), mixed);

    struct Expected {
        int index;
        int id;
        unsigned long hashSize;
        unsigned long lastArc;
    };
    // Both project descriptors carry IDs 20 and 21, OIDs 1.3.14.3.2.52 and .53, a 64-byte block
    // size, and no self test or hmac_block.
    for (const Expected& e : {Expected{mixed, 20, 64, 52}, Expected{keccak, 21, 32, 53}}) {
        const ltc_hash_descriptor& d = hash_descriptor[e.index];
        SCOPED_TRACE(d.name);
        EXPECT_EQ(d.ID, e.id);
        EXPECT_EQ(d.hashsize, e.hashSize);
        EXPECT_EQ(d.blocksize, 64u);
        ASSERT_EQ(d.OIDlen, 6u);
        const unsigned long oid[6] = {1, 3, 14, 3, 2, e.lastArc};
        EXPECT_EQ(std::memcmp(d.OID, oid, sizeof oid), 0);
        EXPECT_EQ(d.test, nullptr);
        EXPECT_EQ(d.hmac_block, nullptr);
    }
    EXPECT_EQ(hash_descriptor[sha256].ID, sha256_desc.ID);
    // doFinal closes the state opened above and Digest frees its result.
    Digest d(doFinal(&state));
}

// Independent vectors: Debian's pycryptodome computes Keccak-256 of the same
// messages, lengths around the 136-byte block boundary and a few long ones.
TEST(MixedHash, KeccakMatchesPycryptodome) {
    // The lengths sit at and beside multiples of 136 bytes, the Keccak-256 rate, around one, two
    // and three blocks, plus a few long messages.
    const std::vector<size_t> lengths = {0,   1,   2,   7,   8,   135, 136, 137,  271,
                                         272, 273, 407, 408, 409, 1000, 4096, 50000, 123457};
    ravel::test::TempDir dir;
    std::vector<std::string> expected;
    std::string script =
        "import sys\n"
        "try:\n"
        "    from Cryptodome.Hash import keccak\n"
        "except ImportError:\n"
        "    from Crypto.Hash import keccak\n"
        "for path in sys.argv[1:]:\n"
        "    h = keccak.new(digest_bits=256)\n"
        "    h.update(open(path, 'rb').read())\n"
        "    print(h.hexdigest())\n";
    ravel::test::writeFile(dir.sub("keccak.py"), script);
    std::vector<std::string> argv = {"/usr/bin/python3", dir.sub("keccak.py")};
    std::vector<Bytes> messages;
    for (size_t n : lengths) {
        // Each message is seeded with its own length, so every length gets different content.
        messages.push_back(patternBytes(n, static_cast<uint32_t>(n)));
        const std::string path = dir.sub(std::to_string(n) + ".msg");
        ravel::test::writeFile(path, std::string(messages.back().begin(), messages.back().end()));
        argv.push_back(path);
    }
    const auto run = ravel::test::runProgram(argv);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines;
    // stdout is split on newlines. The script prints one digest per file in argv order, so
    // lines[i] belongs to lengths[i].
    for (size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(run.out.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), lengths.size()) << run.out;
    for (size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE("length " + std::to_string(lengths[i]));
        EXPECT_EQ(keccakHex(messages[i]), lines[i]);
        // Hex characters from 64 onward are the Keccak-256 half of the mixed digest.
        EXPECT_EQ(mixedHex(messages[i]).substr(64), lines[i]);
    }
}

// The padding laid out by hand: message bytes, 0x01 after them, 0x80 in the
// block's last byte (0x81 when they coincide), then one permutation per
// block. 136 bytes need a second block that holds only the padding.
TEST(MixedHash, PaddingAroundTheBlockEnd) {
    // For 134 bytes, 0x01 goes at 134 and 0x80 at 135. For 135 bytes, both land at 135. For 136
    // bytes, the full message block is absorbed first. KeccakF absorbs 17 lanes of 8 bytes, which
    // is 136 bytes, and the digest is the first 32 bytes of the state.
    for (size_t n : {size_t{134}, size_t{135}, size_t{136}}) {
        SCOPED_TRACE("length " + std::to_string(n));
        const Bytes message = patternBytes(n, 7);
        unsigned char state[200] = {};
        Bytes block(message.begin(), message.begin() + std::min<size_t>(n, 136));
        if (n == 136) {
            ravel::KeccakF(state, block.data(), 17);
            block.clear();
        }
        const size_t used = block.size();
        block.resize(136, 0);
        block[used] ^= 0x01;
        block[135] ^= 0x80;
        ravel::KeccakF(state, block.data(), 17);
        EXPECT_EQ(keccakHex(message), hex(state, 32));
    }
    // 1087 bits: the first padding bit fills the block, and the final bit
    // needs a block of its own.
    {
        Bytes message = patternBytes(136, 9);
        ravel::KeccakState s;
        unsigned char out[32];
        ravel::Init(&s);
        ASSERT_EQ(ravel::Update(&s, message.data(), 1087), 0);
        // The block is one bit short of complete, so all 1087 bits stay queued.
        ASSERT_EQ(s.bitsInQueue, 1087);
        ASSERT_EQ(ravel::Final(&s, out, sizeof out), 0);
        unsigned char state[200] = {};
        // The 7 trailing bits sit in the top of byte 135. Shifting right by one moves them to the
        // low bits, as the partial-byte rule below does, and the first padding bit takes bit 7.
        // The closing 0x80 then needs a padding-only block.
        message[135] = static_cast<unsigned char>((message[135] >> 1) | 0x80);
        ravel::KeccakF(state, message.data(), 17);
        Bytes padOnly(136, 0);
        padOnly[135] = 0x80;
        ravel::KeccakF(state, padOnly.data(), 17);
        EXPECT_EQ(hex(out, 32), hex(state, 32));
    }
    // The 135-byte case again, with the 0x81 byte placed directly after the message.
    unsigned char last[200] = {};
    Bytes block = patternBytes(135, 7);
    block.push_back(0x81);
    ravel::KeccakF(last, block.data(), 17);
    EXPECT_EQ(keccakHex(patternBytes(135, 7)), hex(last, 32));
}

TEST(MixedHash, AnyChunkingGivesTheSameDigest) {
    const Bytes message = patternBytes(300000, 42);
    const std::string whole = mixedHex(message);
    std::mt19937 gen(1234);
    // Chunk sizes in each plan are reused in turn until the message is used up. A 0 entry makes an
    // empty update. The random plans use sizes below 300 for the first plan and below 20000 for
    // the others.
    std::vector<std::vector<size_t>> plans = {{1}, {135}, {136}, {137}, {50000}, {0, 1, 135, 137}};
    for (int r = 0; r < 4; ++r) {
        std::vector<size_t> randomPlan;
        for (int i = 0; i < 40; ++i) randomPlan.push_back(gen() % (r == 0 ? 300 : 20000));
        plans.push_back(randomPlan);
    }
    for (size_t p = 0; p < plans.size(); ++p) {
        SCOPED_TRACE("plan " + std::to_string(p));
        Hash_state state;
        ASSERT_EQ(initHash(&state), 1);
        size_t at = 0;
        for (size_t i = 0; at < message.size(); ++i) {
            // The last chunk is clipped to the bytes that remain.
            const size_t n = std::min(plans[p][i % plans[p].size()], message.size() - at);
            ASSERT_EQ(updateHash(&state, message.data() + at, n), 1);
            at += n;
        }
        Digest d(doFinal(&state));
        ASSERT_TRUE(d);
        EXPECT_EQ(hex(d.get(), 64), whole);
    }
}

TEST(MixedHash, FinishedStateRefusesMoreWork) {
    Hash_state state;
    ASSERT_EQ(initHash(&state), 1);
    ASSERT_EQ(updateHash(&state, reinterpret_cast<const unsigned char*>("abc"), 3), 1);
    Digest first(doFinal(&state));
    ASSERT_TRUE(first);
    // After doFinal, the state refuses updateHash with 0 and a second doFinal with null. Null
    // state pointers give 0 or nullptr.
    EXPECT_EQ(updateHash(&state, reinterpret_cast<const unsigned char*>("d"), 1), 0);
    EXPECT_EQ(Digest(doFinal(&state)), nullptr);
    EXPECT_EQ(initHash(nullptr), 0);
    EXPECT_EQ(updateHash(nullptr, nullptr, 0), 0);
    EXPECT_EQ(doFinal(nullptr), nullptr);
}

TEST(MixedHash, KeccakSpongeStateRules) {
    ravel::KeccakState s;
    unsigned char out[32];
    const unsigned char byte = 0xA0;
    ASSERT_EQ(ravel::Init(&s), 0);
    // A trailing partial byte is taken from its most significant bits and
    // closes the message for further updates.
    ASSERT_EQ(ravel::Update(&s, &byte, 3), 0);
    EXPECT_EQ(s.bitsInQueue, 3);
    EXPECT_EQ(s.state[0], 0x05);
    EXPECT_EQ(ravel::Update(&s, &byte, 8), 1);
    EXPECT_EQ(ravel::Final(&s, out, sizeof out), 0);
    // Final marks the sponge finished with bitsInQueue = -1, after which Final and Update both
    // return 1.
    EXPECT_EQ(s.bitsInQueue, -1);
    EXPECT_EQ(ravel::Final(&s, out, sizeof out), 1);
    EXPECT_EQ(ravel::Update(&s, &byte, 8), 1);
}

// The library allocates hash_states of its own size inside PSS and MGF1, so
// the mixed hash must stay within sizeof(hash_state): guard bytes after it
// must survive a whole hash.
TEST(MixedHash, StaysInsideTheLibraryHashState) {
    constexpr size_t kGuard = 64;
    // The buffer is filled with 0xA5 and the state is laid over its start. The bytes past
    // sizeof(hash_state) are checked once init, process and done have run.
    alignas(hash_state) unsigned char buffer[sizeof(hash_state) + kGuard];
    std::memset(buffer, 0xA5, sizeof buffer);
    auto* state = reinterpret_cast<hash_state*>(buffer);
    const Bytes message = patternBytes(1000, 3);
    ASSERT_EQ(ravel::mixed_init(state), CRYPT_OK);
    ASSERT_EQ(ravel::mixed_process(state, message.data(), message.size()), CRYPT_OK);
    unsigned char out[64];
    ASSERT_EQ(ravel::mixed_done(state, out), CRYPT_OK);
    EXPECT_EQ(hex(out, 64), mixedHex(message));
    for (size_t i = sizeof(hash_state); i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xA5) << i;
}

// One call of 2^29 bytes or more overflows a bit count kept in 32 bits and
// would silently hash a different message. Zero pages of an anonymous
// mapping cost no memory.
TEST(MixedHash, HugeSingleUpdateCountsEveryByte) {
    // 2^29 bytes are 2^32 bits, which wraps to 0 in 32 bits. The extra 136 bytes would leave a
    // wrapped count of 1088 bits. The descriptor path takes the whole length in one call.
    const size_t n = (size_t{1} << 29) + 136;
    void* map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const auto* zeros = static_cast<const unsigned char*>(map);
    hash_state whole;
    unsigned char viaDescriptor[32];
    ASSERT_EQ(ravel::sha3_256_init(&whole), CRYPT_OK);
    ASSERT_EQ(ravel::sha3_256_process(&whole, zeros, n), CRYPT_OK);
    ASSERT_EQ(ravel::sha3_256_done(&whole, viaDescriptor), CRYPT_OK);
    ravel::KeccakState pieces;
    unsigned char viaPieces[32];
    ravel::Init(&pieces);
    // The comparison feeds 1 MiB pieces, whose 8·2^20-bit counts stay far below any wrap.
    for (size_t at = 0; at < n; at += 1 << 20) {
        ASSERT_EQ(ravel::Update(&pieces, zeros, 8ULL * std::min<size_t>(1 << 20, n - at)), 0);
    }
    ravel::Final(&pieces, viaPieces, sizeof viaPieces);
    munmap(map, n);
    EXPECT_EQ(hex(viaDescriptor, 32), hex(viaPieces, 32));
}

TEST(MixedHash, FullRegistryIsReported) {
    // Start from a registry without our descriptors, fill every free slot,
    // and give the slots back afterwards.
    unregister_hash(&ravel::mixed_desc);
    unregister_hash(&sha256_desc);
    unregister_hash(&ravel::sha3_256_desc);
    std::vector<std::unique_ptr<ltc_hash_descriptor>> fillers;
    std::vector<std::string> names;
    // The reserve keeps push_back from reallocating, so the c_str pointers handed to the
    // descriptors stay valid.
    names.reserve(64);
    for (int i = 0; i < 64; ++i) {
        auto d = std::make_unique<ltc_hash_descriptor>(sha256_desc);
        names.push_back("filler" + std::to_string(i));
        d->name = names.back().c_str();
        // register_hash returns -1 once no slot is free, which ends the fill with every slot
        // taken.
        if (register_hash(d.get()) == -1) break;
        fillers.push_back(std::move(d));
    }
    Hash_state state;
    CaptureStdout capture;
    // With the registry full, initHash prints the warning, without a newline, and returns 0.
    const int result = initHash(&state);
    const std::string out = capture.take();
    for (auto& d : fillers) unregister_hash(d.get());
    unregister_hash(&ravel::mixed_desc);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "WARNING: Error registering mixed hash");
    // With the slots given back, initHash succeeds again, and the Digest frees the finished
    // state's result.
    EXPECT_EQ(initHash(&state), 1);
    Digest d(doFinal(&state));
}

}  // namespace
