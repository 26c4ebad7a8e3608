// Shared by the fuzz targets: a quiet standard output, one temp folder per
// fuzz process, and input bytes written to a file for readers that take a
// path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ravel::fuzz {

// The readers log every step on standard output; a fuzz process sends it to
// /dev/null (libFuzzer reports on standard error) unless RAVEL_FUZZ_VERBOSE
// is set, which helps when a single input is replayed.
void quietStandardOutput();

// A folder of this process under $TMPDIR (/dev/shm when TMPDIR is unset and
// it exists, else /tmp), made on first use and removed with everything in it
// when the process exits normally.
const std::string& fuzzTempFolder();

// Replaces the file at path with the bytes; aborts when that fails, since a
// harness that cannot write its input would fuzz nothing.
void writeInput(const std::string& path, const uint8_t* data, size_t size);

// Makes path an empty folder again (whatever an input left in it goes).
void emptyFolder(const std::string& path);

}  // namespace ravel::fuzz
