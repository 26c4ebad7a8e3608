// Times the marker scan over a large file against `cat file > /dev/null`,
// the cost of merely reading the same bytes once.
//
//   bench-scan [megabytes] [repetitions]
//
// Writes a file of pseudo-random bytes under /tmp with the params marker as
// its last bytes, warms the page cache, then alternates the two readers and
// prints the medians and "scan ratio X" (scan / cat). The file is removed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchsupport.h"
#include "format/streamutils.h"

extern char** environ;

namespace {

// The params marker (a benchmark is not the launcher image, so it may hold it).
const unsigned char kParamsMarker[64] = {
    0x59, 0xbd, 0xc9, 0x52, 0xaa, 0x35, 0xad, 0xbb, 0x10, 0xef, 0xde, 0x67, 0x2c, 0x47, 0xe0, 0xb5,
    0xd4, 0x82, 0x1f, 0x81, 0x52, 0xa1, 0x02, 0x44, 0x2a, 0xeb, 0xaa, 0x7b, 0x79, 0x3b, 0x93, 0x45,
    0xae, 0xd2, 0x09, 0x7a, 0x3e, 0x2f, 0x2e, 0xfa, 0xff, 0x1d, 0xf0, 0x9b, 0x19, 0x7c, 0x15, 0xb8,
    0x1e, 0x6d, 0xc6, 0x10, 0x41, 0x7e, 0x5c, 0xed, 0x51, 0xb1, 0x19, 0x1c, 0x3c, 0xe2, 0x94, 0xd8,
};

// Removes the file however the benchmark ends.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) unlink(path.c_str());
    }
};

bool writeTestFile(int fd, size_t bytes) {
    std::vector<unsigned char> chunk(1 << 20);
    bench::Filler filler;
    size_t left = bytes - sizeof kParamsMarker;
    while (left > 0) {
        const size_t n = std::min(left, chunk.size());
        filler.fill(chunk.data(), n);
        if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) return false;
        left -= n;
    }
    return write(fd, kParamsMarker, sizeof kParamsMarker) == static_cast<ssize_t>(sizeof kParamsMarker);
}

// cat, looked up in PATH, with its errors left on standard error.
double timeCat(const std::string& path) {
    return bench::timeRun({"cat", path.c_str(), nullptr}, environ, {.searchPath = true, .quietErrors = false});
}

// Times opening the file and scanning it; -1 unless the marker is found
// exactly at the end.
double timeScan(const std::string& path, long expected) {
    const auto start = std::chrono::steady_clock::now();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    const long consumed = scanToMarker(f, kParamsMarker, sizeof kParamsMarker, "Params");
    fclose(f);
    const double t = bench::secondsSince(start);
    return consumed == expected ? t : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    const int reps = argc > 2 ? atoi(argv[2]) : 9;
    const size_t bytes = megabytes << 20;

    TempFile file;
    char templ[] = "/tmp/ravel-bench-scan-XXXXXX";
    const int fd = mkstemp(templ);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    file.path = templ;
    const bool written = writeTestFile(fd, bytes);
    close(fd);
    if (!written) {
        fprintf(stderr, "cannot write %s\n", templ);
        return 1;
    }

    // Warm the page cache so that both readers see the same memory-speed file.
    timeCat(file.path);
    timeScan(file.path, static_cast<long>(bytes));

    std::vector<double> cat, scan;
    if (!bench::alternate(
            reps, [&] { return timeCat(file.path); }, [&] { return timeScan(file.path, static_cast<long>(bytes)); },
            "cat", "scan", cat, scan)) {
        return 1;
    }
    bench::printMedians("file: " + std::to_string(megabytes) + " MiB, " + std::to_string(reps) +
                            " alternating runs, medians",
                        "cat file > /dev/null: ", cat, "scanToMarker:         ", scan, "scan");
    return 0;
}
