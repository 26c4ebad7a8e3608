// The hex codec. The first byte is the output capacity, the rest the text:
// hexToBytes must never write past the capacity, must return what the text
// holds and store exactly the bytes that fit; bytesToHex and hexToBytes must
// give back the bytes they started from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/utils.h"
#include "tests/fuzz/fuzzsupport.h"

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes the text holds, by the letter of the contract.
std::vector<unsigned char> expectedBytes(const std::string& text) {
    std::vector<unsigned char> out;
    size_t i = 0;
    while (i < text.size() && digitValue(text[i]) >= 0) {
        const int hi = digitValue(text[i]);
        const int lo = i + 1 < text.size() ? digitValue(text[i + 1]) : -1;
        out.push_back(static_cast<unsigned char>(lo < 0 ? hi : hi * 16 + lo));
        if (lo < 0) break;
        i += 2;
    }
    return out;
}

void checkDecode(int capacity, const std::string& text) {
    // Exactly capacity bytes, so that a byte too far is an overflow.
    unsigned char* out = static_cast<unsigned char*>(malloc(capacity > 0 ? capacity : 1));
    if (out == nullptr) abort();
    const int count = hexToBytes(capacity > 0 ? out : nullptr, capacity, text.c_str());
    const std::vector<unsigned char> expected = expectedBytes(text);
    if (count != static_cast<int>(expected.size())) abort();
    if (capacity > 0) {
        const int stored = count < capacity ? count : capacity - 1;
        if (stored > 0 && memcmp(out, expected.data(), static_cast<size_t>(stored)) != 0) abort();
        if (out[stored] != 0) abort();
    }
    free(out);
}

void checkRoundTrip(const uint8_t* bytes, size_t n) {
    std::vector<char> hex(2 * n + 1);
    if (bytesToHex(hex.data(), bytes, static_cast<int>(n)) != static_cast<int>(2 * n)) abort();
    std::vector<unsigned char> back(n + 1);
    if (hexToBytes(back.data(), static_cast<int>(n + 1), hex.data()) != static_cast<int>(n)) abort();
    if (n > 0 && memcmp(back.data(), bytes, n) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // hexToBytes warns on standard output when a text does not fit.
    ravel::fuzz::quietStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    checkDecode(data[0], text.c_str());  // up to the first NUL, as callers pass it
    checkRoundTrip(data + 1, size - 1);
    return 0;
}
