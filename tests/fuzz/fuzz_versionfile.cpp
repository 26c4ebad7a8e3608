// The runtime version file from the update server: whatever it holds, the
// version read is the text before the first carriage return, line feed or
// blank, at most 50 characters (a longer one fails with exit code 1), always
// terminated inside its buffer; only decimal digits count as a version that
// may name a folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "java/jredownload.h"
#include "tests/fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ravel::fuzz::quietStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // What the file holds up to its first separator.
    size_t expected = 0;
    while (expected < size && data[expected] != '\r' && data[expected] != '\n' && data[expected] != ' ') ++expected;

    // Exactly 51 bytes, so that a byte too far is an overflow.
    char* version = static_cast<char*>(malloc(51));
    if (version == nullptr) abort();
    FILE* file = size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : fopen("/dev/null", "rb");
    if (file == nullptr) abort();
    const Result<int> taken = readRuntimeVersion(file, version);
    fclose(file);
    if (expected > 50) {
        if (taken.ok() || taken.failure().exitCode != 1) abort();
    } else {
        if (!taken.ok()) abort();
        const int length = taken.value();
        if (length != static_cast<int>(expected)) abort();
        if (version[length] != '\0' || memcmp(version, data, expected) != 0) abort();
        bool digits = true;
        for (size_t i = 0; i < expected; ++i) digits = digits && data[i] >= '0' && data[i] <= '9';
        if (isDecimalVersion(version, length) != digits) abort();
    }
    free(version);
    return 0;
}
