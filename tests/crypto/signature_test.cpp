// RSA-PSS over the mixed digest: the signing side against the launcher's
// verification, and the launcher's key set-up from the public key text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/crypt.h"
#include "packaging/signing.h"
#include "common/handles.h"
#include "tests/support/testkey.h"
#include "tests/support/testsupport.h"

namespace {

using ravel::test::CaptureStdout;
using ravel::test::contains;
using Bytes = std::vector<unsigned char>;

using Digest = MallocPtr<unsigned char>;
using Text = MallocPtr<char>;

// These are the exact lines verifySignature prints. Tests compare whole captured outputs against
// them.
const char kVerifyError[] = "ERROR - signature verification failed.\n";
const char kPssLine[] = "Doing PSS decode\n";
const char kImportError[] = "ERROR - unable to import public key.\n";


// A failed doFinal yields 64 zero bytes, so the digest keeps the size signDigest and
// verifySignature read.
Bytes mixedDigest(const Bytes& data) {
    Hash_state state;
    EXPECT_EQ(initHash(&state), 1);
    EXPECT_EQ(updateHash(&state, data.data(), data.size()), 1);
    Digest d(doFinal(&state));
    return d ? Bytes(d.get(), d.get() + 64) : Bytes(64, 0);
}

Bytes someData(size_t n, uint32_t seed) {
    const std::string bytes = ravel::test::randomBytes(n, seed);
    return Bytes(bytes.begin(), bytes.end());
}


// The private key is loaded once for the suite and freed at its end. Each test derives the public
// key hex from it and imports that with setUpPublicKey, with the import's log lines captured and
// dropped.
class Signatures : public ::testing::Test {
protected:
    static void SetUpTestSuite() { privateKey_ = ravel::test::loadOrMakeTestKey(); }
    static void TearDownTestSuite() {
        freeRsaKey(privateKey_);
        privateKey_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(privateKey_, nullptr) << "no signing key";
        Text hex(allocPublicKeyHex(privateKey_));
        ASSERT_TRUE(hex);
        publicHex_ = hex.get();
        CaptureStdout quiet;
        publicKey_.reset(setUpPublicKey(publicHex_.c_str()));
        ASSERT_TRUE(publicKey_);
    }

    Bytes sign(const Bytes& digest) {
        // The buffer is larger than needed. signDigest sets len to the bytes it wrote and returns
        // 0, and the vector is shrunk to that length.
        Bytes sig(kSignatureBytes + 16);
        unsigned long len = sig.size();
        EXPECT_EQ(signDigest(digest.data(), privateKey_, sig.data(), &len), 0);
        sig.resize(len);
        return sig;
    }

    // Verifies and returns what was printed.
    std::string verify(const Bytes& sig, const Bytes& digest, bool* ok, Rsa_key* key) {
        // Capture starts just before the call, so only verifySignature's own output is returned.
        CaptureStdout capture;
        *ok = verifySignature(sig.data(), sig.size(), digest.data(), key);
        return capture.take();
    }

    // Shared by every test in the suite. It is null if loading failed, which SetUp asserts
    // against.
    static Rsa_key* privateKey_;
    std::string publicHex_;
    RsaKeyPtr publicKey_;
};

Rsa_key* Signatures::privateKey_ = nullptr;

TEST_F(Signatures, RoundTripVerifies) {
    const Bytes data = someData(100000, 1);
    const Bytes digest = mixedDigest(data);
    const Bytes sig = sign(digest);
    // The signature fills exactly kSignatureBytes. A successful check prints the PSS line and
    // nothing else.
    EXPECT_EQ(sig.size(), kSignatureBytes);
    bool ok = false;
    const std::string out = verify(sig, digest, &ok, publicKey_.get());
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, kPssLine);
    // The private key verifies its own signatures as well.
    EXPECT_TRUE(verifySignature(sig.data(), sig.size(), digest.data(), privateKey_));
}

// Package builds are reproducible only if signing is: the salt is derived
// from the key and the digest, so it repeats for one digest and changes with it.
TEST_F(Signatures, SameDigestSameSignature) {
    const Bytes first = mixedDigest(someData(5000, 2));
    const Bytes second = mixedDigest(someData(5000, 3));
    const Bytes sig = sign(first);
    EXPECT_EQ(sign(first), sig);
    const Bytes other = sign(second);
    EXPECT_NE(other, sig);
    bool ok = false;
    verify(other, second, &ok, publicKey_.get());
    EXPECT_TRUE(ok);
}

TEST_F(Signatures, PublicKeyTextIsUpperCaseSubjectPublicKeyInfo) {
    // 1100 hex digits are 550 DER bytes. The leading 3082 0222 gives 546 content bytes plus the 4
    // header bytes, which is the 550 the length line reports.
    ASSERT_EQ(publicHex_.size(), 1100u);
    EXPECT_EQ(publicHex_.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // SEQUENCE of 546 bytes, then the rsaEncryption AlgorithmIdentifier.
    EXPECT_EQ(publicHex_.substr(0, 38), "30820222300D06092A864886F70D0101010500");
    // Lower-case hex imports the same way as upper case.
    for (const bool lower : {false, true}) {
        std::string text = publicHex_;
        if (lower) {
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        CaptureStdout capture;
        RsaKeyPtr key(setUpPublicKey(text.c_str()));
        const std::string out = capture.take();
        EXPECT_TRUE(key) << "lower case " << lower;
        EXPECT_TRUE(contains(out, "[Extractor] Processed public key of length 550\n")) << out;
        char handle[64];
        // setUpPublicKey logs the key pointer's low 32 bits as eight upper-case hex digits, so the
        // expected line is built from the imported key's address.
        std::snprintf(handle, sizeof handle, "[Extractor] Public Key: %08X\n",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(key.get()) & 0xFFFFFFFFu));
        EXPECT_TRUE(contains(out, handle)) << out;
        EXPECT_FALSE(contains(out, "ERROR"));
    }
}

// One changed byte in the signed range: the signature is still well formed,
// so the PSS decode runs and reports a mismatch, not an error.
TEST_F(Signatures, ChangedDataFailsWithoutError) {
    Bytes data = someData(5000, 2);
    const Bytes sig = sign(mixedDigest(data));
    // The first, middle and last bytes are each flipped in turn.
    for (size_t at : {size_t{0}, size_t{2500}, data.size() - 1}) {
        Bytes changed = data;
        changed[at] ^= 0x01;
        bool ok = true;
        const std::string out = verify(sig, mixedDigest(changed), &ok, publicKey_.get());
        EXPECT_FALSE(ok) << at;
        EXPECT_EQ(out, kPssLine) << at;
    }
}

TEST_F(Signatures, MalformedSignaturesFailWithTheirLines) {
    const Bytes digest = mixedDigest(someData(300, 3));
    const Bytes good = sign(digest);
    struct Case {
        const char* name;
        Bytes sig;
        std::string printed;
    };
    Bytes flipped = good;
    flipped[100] ^= 0x40;
    Bytes longer = good;
    longer.push_back(0);
    const std::vector<Case> cases = {
        // Wrong length is refused before any RSA arithmetic.
        {"one byte short", Bytes(good.begin(), good.end() - 1), kVerifyError},
        {"one byte long", longer, kVerifyError},
        {"empty", Bytes{}, kVerifyError},
        // Not below the modulus: the RSA operation itself refuses it.
        {"all ones", Bytes(good.size(), 0xFF), std::string("1) RSA Decode failed\n") + kVerifyError},
        // Decodes to garbage without the 0xBC trailer: a malformed encoding.
        {"flipped bit", flipped, std::string(kPssLine) + kVerifyError},
    };
    for (const Case& c : cases) {
        bool ok = true;
        const std::string out = verify(c.sig, digest, &ok, publicKey_.get());
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(out, c.printed) << c.name;
    }
}

// A null key prints the verification error. A null signature or null digest also returns false,
// and that output is discarded.
TEST_F(Signatures, NoKeyIsAnOrderlyFailure) {
    const Bytes digest = mixedDigest(someData(10, 4));
    const Bytes sig = sign(digest);
    bool ok = true;
    EXPECT_EQ(verify(sig, digest, &ok, nullptr), kVerifyError);
    EXPECT_FALSE(ok);
    CaptureStdout capture;
    EXPECT_FALSE(verifySignature(nullptr, 0, digest.data(), publicKey_.get()));
    EXPECT_FALSE(verifySignature(sig.data(), sig.size(), nullptr, publicKey_.get()));
    capture.take();
}

TEST_F(Signatures, PrivateKeyFileRoundTrip) {
    ravel::test::TempDir dir;
    const std::string path = dir.sub("signing.der");
    // savePrivateKey leaves only the named file in the directory. The reloaded key has the same
    // public hex and signs what the fixture's public key accepts.
    ASSERT_EQ(savePrivateKey(privateKey_, path.c_str()), 0);
    EXPECT_EQ(ravel::test::listDir(dir.path()), std::vector<std::string>{"signing.der"});
    RsaKeyPtr loaded(loadPrivateKey(path.c_str()));
    ASSERT_TRUE(loaded);
    Text hex(allocPublicKeyHex(loaded.get()));
    ASSERT_TRUE(hex);
    EXPECT_EQ(publicHex_, hex.get());
    const Bytes digest = mixedDigest(someData(77, 5));
    Bytes sig(kSignatureBytes);
    unsigned long len = sig.size();
    ASSERT_EQ(signDigest(digest.data(), loaded.get(), sig.data(), &len), 0);
    CaptureStdout quiet;
    EXPECT_TRUE(verifySignature(sig.data(), len, digest.data(), publicKey_.get()));
}

TEST_F(Signatures, SigningRefusesWhatItCannotUse) {
    const Bytes digest = mixedDigest(someData(1, 6));
    Bytes sig(kSignatureBytes);
    // signDigest returns -1 when the output length is below kSignatureBytes, for a public-only
    // key, and for a null key.
    unsigned long small = kSignatureBytes - 1;
    EXPECT_EQ(signDigest(digest.data(), privateKey_, sig.data(), &small), -1);
    unsigned long len = sig.size();
    EXPECT_EQ(signDigest(digest.data(), publicKey_.get(), sig.data(), &len), -1);
    EXPECT_EQ(signDigest(digest.data(), nullptr, sig.data(), &len), -1);
    EXPECT_EQ(savePrivateKey(publicKey_.get(), "/nonexistent/x"), -1);
}

// An independent implementation of the scheme: pycryptodome's RSASSA-PSS
// with a mixed hash made of Python's SHA-256 and pycryptodome's Keccak-256
// checks our signature of a message, and signs one that we must accept.
const char kPythonPss[] = R"(import hashlib, sys
try:
    from Cryptodome.Hash import keccak
    from Cryptodome.PublicKey import RSA
    from Cryptodome.Signature import pss
except ImportError:
    from Crypto.Hash import keccak
    from Crypto.PublicKey import RSA
    from Crypto.Signature import pss

class Mixed:
    digest_size = 64
    def __init__(self, data=b''):
        self.s, self.k = hashlib.sha256(), keccak.new(digest_bits=256)
        self.update(data)
    def update(self, data):
        self.s.update(data); self.k.update(data)
    def digest(self):
        return self.s.digest() + self.k.digest()
    def new(self, data=b''):
        return Mixed(data)

folder = sys.argv[1]
read = lambda name: open(folder + '/' + name, 'rb').read()
public = RSA.import_key(bytes.fromhex(read('public.hex').decode()))
message = read('message')
pss.new(public, salt_bytes=64).verify(Mixed(message), read('ours.sig'))
private = RSA.import_key(read('private.der'))
open(folder + '/theirs.sig', 'wb').write(pss.new(private, salt_bytes=64).sign(Mixed(message)))
print(public.n.bit_length(), public.e)
)";

// The script raises on a bad signature, so exit code 0 means ours verified. It then writes
// theirs.sig and prints the modulus size and exponent: a 4096-bit key with e = 65537, whose
// signatures are 512 bytes. Both sides use a 64-byte salt.
TEST_F(Signatures, InteroperatesWithAnIndependentPss) {
    ravel::test::TempDir dir;
    const Bytes message = someData(20000, 8);
    const Bytes digest = mixedDigest(message);
    const Bytes ours = sign(digest);
    ravel::test::writeFile(dir.sub("pss.py"), kPythonPss);
    ravel::test::writeFile(dir.sub("public.hex"), publicHex_);
    ravel::test::writeFile(dir.sub("message"), std::string(message.begin(), message.end()));
    ravel::test::writeFile(dir.sub("ours.sig"), std::string(ours.begin(), ours.end()));
    ASSERT_EQ(savePrivateKey(privateKey_, dir.sub("private.der").c_str()), 0);

    const auto run = ravel::test::runProgram({"/usr/bin/python3", dir.sub("pss.py"), dir.path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "4096 65537\n");
    const std::string theirs = ravel::test::readFile(dir.sub("theirs.sig"));
    ASSERT_EQ(theirs.size(), kSignatureBytes);
    CaptureStdout quiet;
    EXPECT_TRUE(verifySignature(reinterpret_cast<const unsigned char*>(theirs.data()), theirs.size(),
                                digest.data(), publicKey_.get()));
}

// loadPrivateKey returns null for an empty file, plain text, a 20000-byte file, a cut-off DER
// header, a missing path and a null path.
TEST(KeyFiles, LoadRefusesWhatIsNoPrivateKey) {
    ravel::test::TempDir dir;
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"text", "not a key at all\n"},
        {"too large", std::string(20000, '0')},
        {"truncated DER", std::string("\x30\x82\x09\x28\x02\x01\x00", 7)},
    };
    for (const Case& c : cases) {
        const std::string path = dir.sub("key");
        ravel::test::writeFile(path, c.content);
        EXPECT_EQ(loadPrivateKey(path.c_str()), nullptr) << c.name;
    }
    EXPECT_EQ(loadPrivateKey(dir.sub("missing").c_str()), nullptr);
    EXPECT_EQ(loadPrivateKey(nullptr), nullptr);
}

TEST(KeySetUp, TextsThatAreNoKey) {
    struct Case {
        const char* name;
        const char* text;
        const char* lengthLine;
    };
    // The length line counts decoded bytes. "00112233" gives 4, "hello, world" gives 0 because
    // decoding stops at 'h', and the 38-digit header gives 19. A failed import prints the error
    // and a handle of 00000000.
    const std::vector<Case> cases = {
        {"hex of a few bytes", "00112233", "[Extractor] Processed public key of length 4\n"},
        {"not hex", "hello, world", "[Extractor] Processed public key of length 0\n"},
        {"DER header only", "30820222300D06092A864886F70D0101010500",
         "[Extractor] Processed public key of length 19\n"},
    };
    for (const Case& c : cases) {
        CaptureStdout capture;
        Rsa_key* key = setUpPublicKey(c.text);
        const std::string out = capture.take();
        EXPECT_EQ(key, nullptr) << c.name;
        EXPECT_TRUE(contains(out, c.lengthLine)) << c.name << ": " << out;
        EXPECT_TRUE(contains(out, kImportError)) << c.name;
        EXPECT_TRUE(contains(out, "[Extractor] Public Key: 00000000\n")) << c.name;
        freeRsaKey(key);
    }
}

// An rsaEncryption SubjectPublicKeyInfo with exponent 3 around the given
// DER INTEGER bytes of the modulus (one byte).
std::string keyWithModulusByte(const char* hexByte) {
    // 301A announces 26 content bytes, so the whole key is 28 bytes, the length the refusals below
    // report. 020103 is the exponent 3, and the single modulus byte sits just before it.
    return std::string("301A300D06092A864886F70D010101050003090030060201") + hexByte + "020103";
}

TEST(KeySetUp, KeysWithoutAUsableModulusAreRefused) {
    // These decode; before they were refused, checking an empty signature
    // against the zero modulus aborted the process inside the library.
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"zero modulus", keyWithModulusByte("00")},
        {"negative modulus", keyWithModulusByte("FF")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStdout capture;
        Rsa_key* key = setUpPublicKey(c.text.c_str());
        const std::string out = capture.take();
        EXPECT_EQ(key, nullptr);
        EXPECT_TRUE(contains(out, "[Extractor] Processed public key of length 28\n")) << out;
        EXPECT_TRUE(contains(out, kImportError)) << out;
        EXPECT_TRUE(contains(out, "[Extractor] Public Key: 00000000\n")) << out;
        freeRsaKey(key);
    }
}

TEST(KeySetUp, EmptyAndTinySignaturesFailWithoutAborting) {
    // A key with a one-byte modulus still imports; no signature, empty or
    // not, is valid under it, and none may end the process.
    CaptureStdout capture;
    // A modulus of 1 still imports, so the checks below run against a real key.
    RsaKeyPtr tiny(setUpPublicKey(keyWithModulusByte("01").c_str()));
    ASSERT_TRUE(tiny) << capture.take();
    const Bytes digest(64, 0x5A);
    const unsigned char one = 0;
    EXPECT_FALSE(verifySignature(&one, 0, digest.data(), tiny.get()));
    EXPECT_FALSE(verifySignature(&one, 1, digest.data(), tiny.get()));
    // A zero modulus made by hand, as no import gives one any more.
    Rsa_key* zero = static_cast<Rsa_key*>(std::calloc(1, sizeof(Rsa_key)));
    ASSERT_NE(zero, nullptr);
    ASSERT_EQ(ltc_init_multi(&zero->e, &zero->d, &zero->N, &zero->p, &zero->q, &zero->qP, &zero->dP, &zero->dQ,
                             nullptr),
              CRYPT_OK);
    RsaKeyPtr zeroKey(zero);
    EXPECT_FALSE(verifySignature(&one, 0, digest.data(), zeroKey.get()));
    const std::string out = capture.take();
    EXPECT_TRUE(contains(out, kVerifyError)) << out;
}

TEST(KeySetUp, EmptyTextMeansNoKey) {
    // Empty text and a null pointer both print only the "no public key" line, with no handle and
    // no error.
    for (const char* text : {"", static_cast<const char*>(nullptr)}) {
        CaptureStdout capture;
        EXPECT_EQ(setUpPublicKey(text), nullptr);
        const std::string out = capture.take();
        EXPECT_TRUE(contains(out, "[Extractor] Public key length 0 (no public key)\n")) << out;
        EXPECT_FALSE(contains(out, "Public Key:"));
        EXPECT_FALSE(contains(out, "ERROR"));
    }
}

}  // namespace
