// What build and publish-runtime show while they work. On a terminal one
// line, drawn again in place ("\r") as the work goes on: the step, a bar and
// the bytes done of the total where the total is known. Anywhere else (a log
// file, a pipe) one plain line per step. The caller picks the stream: the
// tool uses standard output, which inspect and verify keep for their report
// alone (they show no progress), so that a failure stays one line on
// standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ravel::pack {

class ProgressLine {
public:
    // Draws in place when out is a terminal (isatty), as wide as it is.
    explicit ProgressLine(FILE* out);

    // Where the work is: step names it ("compressing Ravelkit-...p2.l2"),
    // done of total bytes (total 0: not known). A new step begins whenever
    // step differs from the one before.
    void show(const std::string& step, uint64_t done, uint64_t total);

    // Takes a drawn line off the terminal, so that whatever follows (the
    // summary, or a failure on standard error) starts on a clean line.
    void clear();

private:
    void draw(uint64_t done, uint64_t total);

    FILE* out_;
    bool terminal_;
    size_t width_;   // the terminal's columns
    std::string step_;
    size_t drawn_ = 0;  // characters of the line on the terminal now
    std::chrono::steady_clock::time_point lastDrawn_{};
};

// "512 bytes", "72.4 kB", "21.3 MB", "1.2 GB" (powers of 1,000).
std::string formatBytes(uint64_t bytes);

// "48.2 s", or "3 min 05 s" from a minute on.
std::string formatDuration(std::chrono::steady_clock::duration elapsed);

}  // namespace ravel::pack
