/*
 * Lets the launcher's stream readers run over bytes held in memory: streamOverBytes opens a
 * read-only fmemopen stream over a slice, markerScanEnd runs scanToMarker over it with standard
 * output muted by QuietStdout, and readText copies readString's allocated result into a
 * std::string.
 */
#include "packaging/readback.h"

#include <fcntl.h>
#include <unistd.h>

#include "format/streamutils.h"

namespace ravel::pack {

QuietStdout::QuietStdout() {
    // Flushes first, so text already buffered still reaches the real output rather than /dev/null.
    fflush(stdout);
    saved_ = UniqueFd(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
    const UniqueFd nowhere(open("/dev/null", O_WRONLY | O_CLOEXEC));
    // On any failure saved_ is emptied, so the destructor restores nothing.
    if (!saved_ || !nowhere || dup2(nowhere.get(), STDOUT_FILENO) < 0) saved_.reset();
}

QuietStdout::~QuietStdout() {
    if (!saved_) return;
    fflush(stdout);
    dup2(saved_.get(), STDOUT_FILENO);
}

FilePtr streamOverBytes(const std::string& bytes, size_t from, size_t to) {
    if (from > to || to > bytes.size()) return FilePtr();
    return FilePtr(fmemopen(const_cast<char*>(bytes.data()) + from, to - from, "r"));
}

size_t markerScanEnd(const std::string& bytes, const std::string& marker) {
    FilePtr stream = streamOverBytes(bytes, 0, bytes.size());
    if (!stream) return std::string::npos;
    // A marker not found is the caller's to report.
    const QuietStdout quiet;
    const long end = scanToMarker(stream.get(), reinterpret_cast<const unsigned char*>(marker.data()),
                                  static_cast<int>(marker.size()), "package");
    return end < 0 ? std::string::npos : static_cast<size_t>(end);
}

std::string readText(FILE* stream, const char* label, int size) {
    const MallocPtr<char> text(readString(stream, label, size));
    return text ? std::string(text.get()) : std::string();
}

}  // namespace ravel::pack
