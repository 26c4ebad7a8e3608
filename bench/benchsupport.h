// What the benchmarks share: pseudo-random filler, timing of a child
// process, alternating runs and their medians, and for the benchmarks of the
// launcher's road (bench-launch, bench-params) the large package, the
// installed updater and runtime it launches, and the launcher's environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "packaging/package.h"

namespace bench {

// The same xorshift byte stream in every benchmark and every run.
class Filler {
public:
    void fill(unsigned char* bytes, size_t count);

private:
    uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

// Writes bytes of the Filler's stream (from its start) to out, 1 MiB at a
// time; whether out is still good.
bool writeFiller(std::ostream& out, size_t bytes);

double secondsSince(std::chrono::steady_clock::time_point start);

double median(std::vector<double> times);

struct RunOptions {
    bool searchPath = false;    // argv[0] is looked up in PATH
    bool quietErrors = true;    // standard error on /dev/null too
};

// Runs argv (nullptr-terminated) with standard output on /dev/null; the
// time, or -1 unless it exited with 0.
double timeRun(const std::vector<const char*>& argv, char** envp, RunOptions options = {});

// Runs first and second alternately reps times, appending each time to
// firstTimes and secondTimes; false (after saying which run failed, naming
// the two as firstName and secondName) as soon as one returns a negative
// time.
bool alternate(int reps, const std::function<double()>& first, const std::function<double()>& second,
               const char* firstName, const char* secondName, std::vector<double>& firstTimes,
               std::vector<double>& secondTimes);

// Prints the header line, "<firstLabel><median> ms", "<secondLabel><median>
// ms" (milliseconds, one decimal) and "<name> ratio X" (second's median /
// first's, two decimals).
void printMedians(const std::string& header, const std::string& firstLabel, const std::vector<double>& first,
                  const std::string& secondLabel, const std::vector<double>& second, const char* name);

// The launcher's road.

// The updater's version in the package's Tail block and in its folder name.
extern const std::string kGuVersion;

// $RAVEL_BUILD/bin/ravelkit-launcher (the build folder defaults to ".").
std::string launcherPath();

// The per-user master folder under the sandbox's home folder.
std::string masterFolder(const std::string& sandbox);

// The installed updater's folder in master.
std::string updaterFolder(const std::string& master);

// Writes path: the launcher image, a Tail block, pseudo-random entries
// filling it up to totalBytes, and a Params block with params. Written piece
// by piece, so a package of any size never sits in memory.
bool writeLargePackage(const std::string& path, const std::string& image, size_t totalBytes,
                       const std::vector<ravel::pack::Param>& params);

// Installs the updater (its launch file) and the runtime "jre17" in master,
// the runtime's program being a copy of /bin/true so that only the launcher
// is measured. With nameOverride, the runtime's name also comes from the
// override file.
void installUpdaterAndRuntime(const std::string& master, bool nameOverride);

// The properties files in folder: one per launch.
size_t propertiesFiles(const std::string& folder);

// This process's environment without DISPLAY (the splash gives up at once,
// as in any headless launch), nullptr-terminated.
std::vector<char*> environmentWithoutDisplay();

}  // namespace bench
