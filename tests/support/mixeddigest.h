// The mixed hash's digest of bytes in memory, computed with the hash calls
// themselves (initHash/updateHash/doFinal): the reference the file-reading
// hashes are compared with. For test programs that link the launcher's
// library.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "archive/crypt.h"
#include "archive/rangehash.h"

namespace ravel::test {

// The 64-byte digest of the first length bytes of data, as a string.
inline std::string mixedDigest(const std::string& data, size_t length) {
    Hash_state state{};
    EXPECT_EQ(initHash(&state), 1);
    EXPECT_EQ(updateHash(&state, reinterpret_cast<const unsigned char*>(data.data()), length), 1);
    unsigned char* digest = doFinal(&state);
    std::string out(reinterpret_cast<char*>(digest), kMixedDigestSize);
    free(digest);
    return out;
}

}  // namespace ravel::test
