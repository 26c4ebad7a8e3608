/*
 * Thin wrappers over the LZMA codec that encode a file or a memory buffer, turning any result
 * other than ok into one line on standard error and a return of -1.
 */
#include "packaging/lzmapack.h"

#include <cstdio>

int lzmaCompressFile(const char* inPath, const char* outPath, uint32_t preset) {
    char message[1024];
    if (lzmaCodeFile(LzmaMode::encode, inPath, outPath, message, sizeof message, preset) !=
        LzmaResult::ok) {
        fprintf(stderr, "[Packaging] LZMA compression failed: %s\n", message);
        return -1;
    }
    return 0;
}

int lzmaCompressBytes(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                      uint32_t preset) {
    // Cleared first and again on failure, so out never holds old bytes or a partial stream.
    out.clear();
    MemorySource source(data, size);
    VectorSink sink(out);
    const LzmaResult result = lzmaEncode(source, sink, size, preset);
    if (result != LzmaResult::ok) {
        fprintf(stderr, "[Packaging] LZMA compression failed: %s\n", lzmaResultText(result));
        out.clear();
        return -1;
    }
    return 0;
}
