#include "tests/support/testkey.h"

#include <fcntl.h>
#include <sys/file.h>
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
    // Tests of one program run in parallel processes: without the lock two
    // of them could each make a key, and one would then sign with a key the
    // other has already replaced on disk.
    const std::string path = cachedKeyPath();
    const int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) flock(lock, LOCK_EX);
    Rsa_key* key = loadPrivateKey(path.c_str());
    if (key == nullptr) {
        key = generateSigningKey();
        // savePrivateKey renames into place: a reader never sees half a key.
        if (key != nullptr) savePrivateKey(key, path.c_str());
    }
    if (lock >= 0) close(lock);
    return key;
}

}  // namespace ravel::test
