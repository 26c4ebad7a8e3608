/*
 * Supplies the benchmarks' shared tools: a fixed xorshift byte stream for filler data, timing of
 * child processes started with posix_spawn, alternating repeated runs whose median times are
 * compared, and setup for the launcher benchmarks. A package file is built as launcher image, Tail
 * block, filler and Params block, an installed updater folder is made with its launch file, and a
 * runtime whose java program is a copy of /bin/true. Helpers count the properties files a launch
 * leaves and build the launcher's environment without DISPLAY.
 */
#include "bench/benchsupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// The process environment, from which environmentWithoutDisplay filters.
extern char** environ;

namespace fs = std::filesystem;

namespace bench {

// Each byte takes bits 24 to 31 of the state after one xorshift step with shifts 13, 7 and 17; the
// state carries across calls, so consecutive fills continue one stream.
void Filler::fill(unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        bytes[i] = static_cast<unsigned char>(state_ >> 24);
    }
}

// A fresh Filler each call, so every call writes the stream from its start; the whole count is
// written even if out fails midway, and only the final state is reported.
bool writeFiller(std::ostream& out, size_t bytes) {
    std::vector<unsigned char> chunk(1 << 20);
    Filler filler;
    while (bytes > 0) {
        const size_t n = std::min(bytes, chunk.size());
        filler.fill(chunk.data(), n);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        bytes -= n;
    }
    return static_cast<bool>(out);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// times is taken by value so sorting leaves the caller's vector alone; with an even count this
// picks the upper middle, so four times give the third smallest.
double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The measured time runs from just before the spawn until waitpid returns, so process start-up is
// included.
double timeRun(const std::vector<const char*>& argv, char** envp, RunOptions options) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (options.quietErrors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn takes char* const*; the strings themselves are not written.
    char* const* args = const_cast<char* const*>(argv.data());
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int err = options.searchPath ? posix_spawnp(&pid, argv[0], &actions, nullptr, args, envp)
                                       : posix_spawn(&pid, argv[0], &actions, nullptr, args, envp);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn gives -1 without waiting, the same as a nonzero exit or a signal.
    if (err != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double t = secondsSince(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

// Interleaving the two spreads machine load over both alike; a failed time is appended before the
// check, so it stays in the vectors.
bool alternate(int reps, const std::function<double()>& first, const std::function<double()>& second,
               const char* firstName, const char* secondName, std::vector<double>& firstTimes,
               std::vector<double>& secondTimes) {
    for (int i = 0; i < reps; ++i) {
        firstTimes.push_back(first());
        secondTimes.push_back(second());
        if (firstTimes.back() < 0 || secondTimes.back() < 0) {
            fprintf(stderr, "run %d failed (%s %.3f, %s %.3f)\n", i, firstName, firstTimes.back(), secondName,
                    secondTimes.back());
            return false;
        }
    }
    return true;
}

void printMedians(const std::string& header, const std::string& firstLabel, const std::vector<double>& first,
                  const std::string& secondLabel, const std::vector<double>& second, const char* name) {
    const double firstMedian = median(first);
    const double secondMedian = median(second);
    printf("%s\n", header.c_str());
    printf("%s%.1f ms\n", firstLabel.c_str(), firstMedian * 1000);
    printf("%s%.1f ms\n", secondLabel.c_str(), secondMedian * 1000);
    // The ratio is the second median over the first, so a value above 1 means the second was
    // slower.
    printf("%s ratio %.2f\n", name, secondMedian / firstMedian);
}

const std::string kGuVersion = "00032144438";

std::string launcherPath() {
    const char* build = getenv("RAVEL_BUILD");
    return std::string(build != nullptr ? build : ".") + "/bin/ravelkit-launcher";
}

std::string masterFolder(const std::string& sandbox) { return sandbox + "/home/.Ravelkit/Ravelkit-Foo"; }

std::string updaterFolder(const std::string& master) {
    return master + "/Ravelkit-Ravelkit-" + kGuVersion + "-complete";
}

namespace {

// Each field is its text followed by one NUL byte, so an empty field is a lone NUL.
std::string field(const std::string& text) { return text + std::string(1, '\0'); }

}  // namespace

// The package is image + tail marker + Tail block, then filler, then the params marker, the Params
// block and the marker reversed; the filler fills exactly the bytes left over, so the file is
// totalBytes long.
bool writeLargePackage(const std::string& path, const std::string& image, size_t totalBytes,
                       const std::vector<ravel::pack::Param>& params) {
    ravel::pack::TailFields t;
    t.appName = "Foo";
    t.guVersion = kGuVersion;
    t.minSplashMs = "0";
    t.canOverrideSplash = "0";
    t.installType = "perm_user";
    t.updateUrl = "http://127.0.0.1:9/";
    std::string block, error;
    if (!ravel::pack::encodeParamsBlock(params, std::nullopt, block, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    // The image is read whole into memory; an unreadable image gives an empty string and so a
    // false result.
    const std::string imageBytes = (std::ostringstream() << std::ifstream(image, std::ios::binary).rdbuf()).str();
    const std::string head = imageBytes + ravel::pack::tailMarker() + ravel::pack::encodeTailBlock(t);
    const std::string marker = ravel::pack::paramsMarker();
    const std::string tail = marker + block + std::string(marker.rbegin(), marker.rend());
    // Also rejects a totalBytes too small to hold head and tail, which would otherwise underflow
    // the filler count.
    if (imageBytes.empty() || head.size() + tail.size() > totalBytes) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    writeFiller(out, totalBytes - head.size() - tail.size());
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    out.close();
    // Mode 0755 so the package can be run directly.
    return static_cast<bool>(out) && chmod(path.c_str(), 0755) == 0;
}

void installUpdaterAndRuntime(const std::string& master, bool nameOverride) {
    const std::string updater = updaterFolder(master);
    const std::string bin = master + "/Ravelkit-jre17-00000000017-complete/bin";
    fs::create_directories(updater);
    fs::create_directories(bin);
    if (nameOverride) {
        fs::create_directories(master + "/QVApps");
        std::ofstream(master + "/QVApps/JreNameOverride", std::ios::binary) << "jre17";
    }
    // Sixteen NUL-terminated fields in a fixed order.
    std::ofstream(updater + "/RavelkitLaunch", std::ios::binary)
        << field("6") << field("x.Main") << field("") << field("Foo") << field("") << field("0") << field("256")
        << field("0") << field("1") << field("app.jar") << field("0") << field("x.Compat") << field("")
        << field("") << field("0") << field("0");
    // overwrite_existing lets repeated setups over the same master folder succeed.
    fs::copy_file("/bin/true", bin + "/java", fs::copy_options::overwrite_existing);
}

size_t propertiesFiles(const std::string& folder) {
    size_t n = 0;
    // rfind with position 0 is a prefix test; the bool adds 0 or 1.
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string().rfind("QVLaunchProperties-", 0) == 0;
    return n;
}

// The entries are the pointers in environ, not copies, so they must be used before the environment
// changes.
std::vector<char*> environmentWithoutDisplay() {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

}  // namespace bench
