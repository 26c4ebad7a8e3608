// Reproducible inputs for the LZMA tests.
#pragma once

#include "tests/support/testsupport.h"

#include <cstdint>
#include <random>
#include <string>

namespace ravel::test {

// Text that compresses well: numbered lines.
inline std::string compressibleData(size_t n) {
    std::string s;
    s.reserve(n + 32);
    for (unsigned i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i % 977) + " of the data\n";
    s.resize(n);
    return s;
}

// Bytes that do not compress, the same on every run.
inline std::string randomData(size_t n, uint32_t seed = 12345) { return ravel::test::randomBytes(n, seed); }

// The 8 little-endian size bytes of a ".lzma" header.
inline uint64_t headerSize(const std::string& lzma) {
    uint64_t v = 0;
    for (int i = 12; i >= 5; --i) v = (v << 8) | static_cast<unsigned char>(lzma.at(i));
    return v;
}

}  // namespace ravel::test
