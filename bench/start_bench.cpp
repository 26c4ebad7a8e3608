// Driver for the start benchmark (bench/start.sh).
//
//   bench-start pad FILE BYTES
//       Writes FILE: BYTES pseudo-random bytes (bench::Filler).
//   bench-start run SANDBOX PACKAGE RUNS OUT
//       Run inside a private mount namespace whose /etc/passwd gives the
//       user the home folder SANDBOX/home. Starts PACKAGE once (the first
//       start: it installs, then starts the updater), then times RUNS
//       alternating second starts of PACKAGE ("ours") and starts of
//       <installed runtime>/bin/java -cp <installed updater>/updater.jar Main
//       ("ref"), after one untimed start of each. A run's time goes from
//       clock_gettime(CLOCK_MONOTONIC) just before the spawn to the
//       System.nanoTime() the updater's main() writes at once into the file
//       named by START_BENCH_STAMP (set here to OUT/stamp); the run ends when
//       every process it started has exited (this process is their subreaper,
//       so the launcher's orphaned JVM is waited for too). Writes OUT/t-ours
//       and OUT/t-ref (nanoseconds, one run a line), OUT/windows (each timed
//       launcher run's start and end on CLOCK_MONOTONIC, nanoseconds) and
//       OUT/first (the first start's nanoseconds to the updater's main). Disks
//       are synced after the first start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchsupport.h"

extern char** environ;

namespace {

// The installed parts' folders, as bench-install pack names them.
const char* const kRuntimeFolder = "/Ravelkit-jre-00000000017-complete";
const char* const kUpdaterFolder = "/Ravelkit-Ravelkit-00000000001-complete";

long long monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int pad(const char* path, size_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const bool written = bench::writeFiller(out, bytes);
    out.close();
    if (written && out) return 0;
    fprintf(stderr, "cannot write %s\n", path);
    return 1;
}

// Waits for every child and every orphan handed to this process; false if
// one did not exit with 0.
bool waitForAll() {
    bool ok = true;
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, 0)) > 0 || (pid < 0 && errno == EINTR)) {
        if (pid > 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            fprintf(stderr, "process %d ended with status %d\n", static_cast<int>(pid), status);
            ok = false;
        }
    }
    return ok;
}

class Starter {
public:
    explicit Starter(std::string stamp) : stamp_(std::move(stamp)) {}

    // Spawns argv (standard output and error on /dev/null) and waits until
    // it and everything it started have exited. The nanoseconds from just
    // before the spawn to the stamp the updater's main() wrote, or -1 (said
    // why) when a process failed or no fresh stamp was written. start and end
    // receive the run's bounds on CLOCK_MONOTONIC.
    long long run(const std::vector<const char*>& argv, long long& start, long long& end) {
        unlink(stamp_.c_str());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        start = monotonicNs();
        const int err = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0) {
            fprintf(stderr, "cannot start %s: %s\n", argv[0], strerror(err));
            return -1;
        }
        const bool exited = waitForAll();
        end = monotonicNs();
        long long stamp = 0;
        std::ifstream(stamp_) >> stamp;
        if (!exited) return -1;
        if (stamp <= start) {
            fprintf(stderr, "%s: no fresh time stamp from the updater's main()\n", argv[0]);
            return -1;
        }
        return stamp - start;
    }

private:
    std::string stamp_;
};

bool writeLines(const std::string& path, const std::vector<long long>& values) {
    std::ofstream out(path, std::ios::trunc);
    for (long long v : values) out << v << '\n';
    return static_cast<bool>(out);
}

int run(const std::string& sandbox, const char* package, int runs, const std::string& out) {
    // Orphans (the JVM once the launcher has exited) come back to this
    // process, so that a run can wait for them.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return perror("PR_SET_CHILD_SUBREAPER"), 1;
    const std::string stampFile = out + "/stamp";
    setenv("START_BENCH_STAMP", stampFile.c_str(), 1);
    Starter starter(stampFile);
    long long start = 0, end = 0;

    const std::vector<const char*> ours = {package, nullptr};
    const long long first = starter.run(ours, start, end);
    if (first < 0) return fprintf(stderr, "the first start failed\n"), 1;
    // The package's and the install's writes reach the disk now, not in the
    // background while the runs are timed.
    sync();

    const std::string master = bench::masterFolder(sandbox);
    const std::string java = master + kRuntimeFolder + "/bin/java";
    const std::string jar = master + kUpdaterFolder + "/updater.jar";
    if (access(java.c_str(), X_OK) != 0 || access(jar.c_str(), R_OK) != 0) {
        fprintf(stderr, "the first start did not install %s and %s\n", java.c_str(), jar.c_str());
        return 1;
    }
    const std::vector<const char*> ref = {java.c_str(), "-cp", jar.c_str(), "Main", nullptr};
    // One untimed start of each: the page cache and the runtime's files warm.
    if (starter.run(ours, start, end) < 0 || starter.run(ref, start, end) < 0) return 1;

    std::vector<double> oursTimes, refTimes;
    std::vector<long long> windows;
    const bool ok = bench::alternate(
        runs,
        [&] {
            const double t = static_cast<double>(starter.run(ours, start, end));
            windows.push_back(start);
            windows.push_back(end);
            return t;
        },
        [&] { return static_cast<double>(starter.run(ref, start, end)); }, "ours", "ref", oursTimes, refTimes);
    if (!ok) return 1;

    auto ns = [](const std::vector<double>& times) { return std::vector<long long>(times.begin(), times.end()); };
    std::ofstream w(out + "/windows", std::ios::trunc);
    for (size_t i = 0; i + 1 < windows.size(); i += 2) w << windows[i] << ' ' << windows[i + 1] << '\n';
    w.close();
    if (!w || !writeLines(out + "/t-ours", ns(oursTimes)) || !writeLines(out + "/t-ref", ns(refTimes)) ||
        !writeLines(out + "/first", {first})) {
        fprintf(stderr, "cannot write the times into %s\n", out.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "pad") == 0) return pad(argv[2], strtoull(argv[3], nullptr, 10));
    if (argc == 6 && strcmp(argv[1], "run") == 0) return run(argv[2], argv[3], atoi(argv[4]), argv[5]);
    fprintf(stderr, "usage: bench-start pad FILE BYTES\n"
                    "       bench-start run SANDBOX PACKAGE RUNS OUT\n");
    return 2;
}
