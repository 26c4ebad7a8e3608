// Times the marker scan over a large file against `cat file > /dev/null`,
// the cost of merely reading the same bytes once.
//
//   bench-scan [megabytes] [repetitions]
//
// Writes a file of pseudo-random bytes under /tmp with the params marker as
// its last bytes, warms the page cache, then alternates the two readers and
// prints the medians and "scan ratio X" (scan / cat). The file is removed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    size_t left = bytes - sizeof kParamsMarker;
    while (left > 0) {
        const size_t n = std::min(left, chunk.size());
        for (size_t i = 0; i < n; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            chunk[i] = static_cast<unsigned char>(state >> 24);
        }
        if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) return false;
        left -= n;
    }
    return write(fd, kParamsMarker, sizeof kParamsMarker) == static_cast<ssize_t>(sizeof kParamsMarker);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double timeCat(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"cat", path.c_str(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double t = secondsSince(start);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

// Times opening the file and scanning it; -1 unless the marker is found
// exactly at the end.
double timeScan(const std::string& path, long expected) {
    const auto start = std::chrono::steady_clock::now();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    const long consumed = scanToMarker(f, kParamsMarker, sizeof kParamsMarker, "Params");
    fclose(f);
    const double t = secondsSince(start);
    return consumed == expected ? t : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    for (int i = 0; i < reps; ++i) {
        cat.push_back(timeCat(file.path));
        scan.push_back(timeScan(file.path, static_cast<long>(bytes)));
        if (cat.back() < 0 || scan.back() < 0) {
            fprintf(stderr, "run %d failed (cat %.3f, scan %.3f)\n", i, cat.back(), scan.back());
            return 1;
        }
    }
    const double catMedian = median(cat);
    const double scanMedian = median(scan);
    printf("file: %zu MiB, %d alternating runs, medians\n", megabytes, reps);
    printf("cat file > /dev/null: %.1f ms\n", catMedian * 1000);
    printf("scanToMarker:         %.1f ms\n", scanMedian * 1000);
    printf("scan ratio %.2f\n", scanMedian / catMedian);
    return 0;
}
