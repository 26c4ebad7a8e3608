// Times the launcher's road without extraction over a package whose Params
// block holds 20,000 small pairs against the same package with none.
//
//   bench-params SANDBOX [megabytes] [repetitions] [pairs]
//
// Run inside a private mount namespace whose /etc/passwd gives the user the
// home folder SANDBOX/home (bench/params.sh sets that up). Writes the two
// packages (launcher image, Tail block, pseudo-random entries, Params block)
// and an installed updater and runtime in the per-user master folder; the
// runtime's name comes from the override file, so the package without pairs
// needs none, and its program is a copy of /bin/true, so that only the
// launcher is measured. Alternates the two, prints the medians and
// "params ratio X" (with pairs / without).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "packaging/package.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string kGuVersion = "00032144438";

std::string field(const std::string& text) { return text + std::string(1, '\0'); }

bool writeFiller(std::ofstream& out, size_t bytes) {
    std::vector<char> chunk(1 << 20);
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    while (bytes > 0) {
        const size_t n = std::min(bytes, chunk.size());
        for (size_t i = 0; i < n; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            chunk[i] = static_cast<char>(state >> 24);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        bytes -= n;
    }
    return static_cast<bool>(out);
}

// Written piece by piece, so a package of any size never sits in memory;
// the two packages differ only in their Params block.
bool writeLargePackage(const std::string& path, const std::string& image, size_t totalBytes, int pairs) {
    ravel::pack::TailFields t;
    t.appName = "Foo";
    t.guVersion = kGuVersion;
    t.minSplashMs = "0";
    t.canOverrideSplash = "0";
    t.installType = "perm_user";
    t.updateUrl = "http://127.0.0.1:9/";
    std::vector<ravel::pack::Param> params;
    char name[16];
    for (int i = 0; i < pairs; ++i) {
        snprintf(name, sizeof name, "k%05d", i);
        params.push_back({name, "v"});
    }
    std::string block, error;
    if (!ravel::pack::encodeParamsBlock(params, std::nullopt, block, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    const std::string imageBytes = (std::ostringstream() << std::ifstream(image, std::ios::binary).rdbuf()).str();
    const std::string head = imageBytes + ravel::pack::tailMarker() + ravel::pack::encodeTailBlock(t);
    const std::string marker = ravel::pack::paramsMarker();
    const std::string tail = marker + block + std::string(marker.rbegin(), marker.rend());
    if (imageBytes.empty() || head.size() + tail.size() > totalBytes) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    writeFiller(out, totalBytes - head.size() - tail.size());
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    out.close();
    return static_cast<bool>(out) && chmod(path.c_str(), 0755) == 0;
}

void install(const std::string& master) {
    const std::string updater = master + "/Ravelkit-Ravelkit-" + kGuVersion + "-complete";
    const std::string bin = master + "/Ravelkit-jre17-00000000017-complete/bin";
    fs::create_directories(updater);
    fs::create_directories(bin);
    fs::create_directories(master + "/QVApps");
    std::ofstream(master + "/QVApps/JreNameOverride", std::ios::binary) << "jre17";
    std::ofstream(updater + "/RavelkitLaunch", std::ios::binary)
        << field("6") << field("x.Main") << field("") << field("Foo") << field("") << field("0") << field("256")
        << field("0") << field("1") << field("app.jar") << field("0") << field("x.Compat") << field("")
        << field("") << field("0") << field("0");
    fs::copy_file("/bin/true", bin + "/java", fs::copy_options::overwrite_existing);
}

// Runs argv with standard output and error on /dev/null; the time, or -1
// unless it exited with 0.
double timeRun(const std::vector<const char*>& argv, char** envp) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int err = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

size_t propertiesFiles(const std::string& folder) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string().rfind("QVLaunchProperties-", 0) == 0;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench-params SANDBOX [megabytes] [repetitions] [pairs]\n");
        return 2;
    }
    const std::string sandbox = argv[1];
    const size_t megabytes = argc > 2 ? strtoul(argv[2], nullptr, 10) : 256;
    const int reps = argc > 3 ? atoi(argv[3]) : 11;
    const int pairs = argc > 4 ? atoi(argv[4]) : 20000;
    const char* build = getenv("RAVEL_BUILD");
    const std::string launcher = std::string(build != nullptr ? build : ".") + "/bin/ravelkit-launcher";
    const std::string withPairs = sandbox + "/params.bin";
    const std::string without = sandbox + "/plain.bin";
    const std::string master = sandbox + "/home/.Ravelkit/Ravelkit-Foo";
    if (!writeLargePackage(withPairs, launcher, megabytes << 20, pairs) ||
        !writeLargePackage(without, launcher, megabytes << 20, 0)) {
        fprintf(stderr, "cannot write the packages into %s\n", sandbox.c_str());
        return 1;
    }
    install(master);

    // No display: the splash gives up at once, as in any headless launch.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);
    const std::vector<const char*> runWith = {withPairs.c_str(), nullptr};
    const std::vector<const char*> runWithout = {without.c_str(), nullptr};

    // Warm the page cache; the first launch also copies the runtime's program.
    timeRun(runWithout, env.data());
    timeRun(runWith, env.data());
    const std::string updater = master + "/Ravelkit-Ravelkit-" + kGuVersion + "-complete";
    const size_t before = propertiesFiles(updater);

    std::vector<double> plain, params;
    for (int i = 0; i < reps; ++i) {
        plain.push_back(timeRun(runWithout, env.data()));
        params.push_back(timeRun(runWith, env.data()));
        if (plain.back() < 0 || params.back() < 0) {
            fprintf(stderr, "run %d failed (without %.3f, with %.3f)\n", i, plain.back(), params.back());
            return 1;
        }
    }
    // Every timed run must really have launched: one properties file each.
    if (propertiesFiles(updater) - before != 2 * static_cast<size_t>(reps)) {
        fprintf(stderr, "the launcher did not launch on every run\n");
        return 1;
    }
    const double plainMedian = median(plain);
    const double paramsMedian = median(params);
    printf("package: %zu MiB, road without extraction, %d alternating runs, medians\n", megabytes,
           reps);
    printf("no Params pairs:   %.1f ms\n", plainMedian * 1000);
    printf("%d Params pairs: %.1f ms\n", pairs, paramsMedian * 1000);
    printf("params ratio %.2f\n", paramsMedian / plainMedian);
    return 0;
}
