// Reading bytes back through the launcher's own readers (format/): a stream
// over bytes in memory for readString and readInt, the launcher's marker
// scan over bytes, and a quiet standard output while the launcher's code
// runs inside a tool.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "common/handles.h"

namespace ravel::pack {

// While alive, standard output goes nowhere. The launcher's readers and
// checks print their diagnostics there (the readers' "STRING TOO LONG"
// warning, the log, the signature check's steps); a tool reports in its own
// words instead. Nothing the tool itself prints may fall inside one. Not
// copyable (it owns a descriptor).
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();

private:
    UniqueFd saved_;  // the real standard output, or none when not muted
};

// A read-only stream over bytes [from, to) of bytes, which must stay alive
// and unchanged while it is open; empty on failure.
FilePtr streamOverBytes(const std::string& bytes, size_t from, size_t to);

// Where the launcher's scan for marker (scanToMarker) stops when it reads
// bytes from the first one: the index after the marker, or npos.
size_t markerScanEnd(const std::string& bytes, const std::string& marker);

// The text readString reads (size as there), or "" when there is no memory.
std::string readText(FILE* stream, const char* label, int size);

}  // namespace ravel::pack
