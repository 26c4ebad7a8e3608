// LZMA compression for packages: produces the ".lzma" (LZMA alone) files that
// the launcher's lzma32 tool decompresses (the ".l2" entries).
//
// Output always carries the uncompressed size in its header. Failures print
// one line on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/lzmacodec.h"

// Compresses the file inPath into outPath. outPath is written under a
// temporary name beside it and renamed in only on success, so a failure never
// leaves a partial outPath. Returns 0 on success, -1 on failure.
int lzmaCompressFile(const char* inPath, const char* outPath, uint32_t preset = kLzmaDefaultPreset);

// Compresses size bytes at data (may be null when size is 0) into out, which
// is replaced. Returns 0 on success, -1 on failure (out is then empty).
int lzmaCompressBytes(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                      uint32_t preset = kLzmaDefaultPreset);
