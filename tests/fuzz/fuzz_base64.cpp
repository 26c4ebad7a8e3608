// Base64 decoding of any text: the block is exactly as long as the result
// says, and every byte of it is written.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "format/streamutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    size_t length = 12345;
    unsigned char* block = base64_decode(text, size, &length);
    if (size % 4 != 0) {
        if (block != nullptr || length != 12345) abort();
        return 0;
    }
    if (block == nullptr) abort();
    size_t expected = size / 4 * 3;
    if (size >= 1 && text[size - 1] == '=') --expected;
    if (size >= 2 && text[size - 2] == '=') --expected;
    if (length != expected) abort();
    // Reading every byte lets the sanitizers see a short or half-written block.
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i) sum += block[i];
    if (sum == 0xFFFFFFFFu) abort();
    free(block);
    return 0;
}
