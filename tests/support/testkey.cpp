#include "tests/support/testkey.h"

#include <unistd.h>

#include <string>

#include "packaging/signing.h"
#include "tests/support/testsupport.h"

namespace ravel::test {

namespace {
std::string cachedKeyPath() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return buildDir() + "/test-signing-key.der";
    return std::string(exe, static_cast<size_t>(n)) + ".key.der";
}
}  // namespace

Rsa_key* loadOrMakeTestKey() {
    if (Rsa_key* key = loadPrivateKey(cachedKeyPath().c_str())) return key;
    Rsa_key* key = generateSigningKey();
    // savePrivateKey renames into place, so parallel tests never read a
    // half-written key.
    if (key != nullptr) savePrivateKey(key, cachedKeyPath().c_str());
    return key;
}

}  // namespace ravel::test
