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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchsupport.h"

namespace {

std::vector<ravel::pack::Param> smallPairs(int pairs) {
    std::vector<ravel::pack::Param> params;
    char name[16];
    for (int i = 0; i < pairs; ++i) {
        snprintf(name, sizeof name, "k%05d", i);
        params.push_back({name, "v"});
    }
    return params;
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
    const std::string launcher = bench::launcherPath();
    const std::string withPairs = sandbox + "/params.bin";
    const std::string without = sandbox + "/plain.bin";
    const std::string master = bench::masterFolder(sandbox);
    // The two packages differ only in their Params block.
    if (!bench::writeLargePackage(withPairs, launcher, megabytes << 20, smallPairs(pairs)) ||
        !bench::writeLargePackage(without, launcher, megabytes << 20, {})) {
        fprintf(stderr, "cannot write the packages into %s\n", sandbox.c_str());
        return 1;
    }
    bench::installUpdaterAndRuntime(master, true);

    std::vector<char*> env = bench::environmentWithoutDisplay();
    const std::vector<const char*> runWith = {withPairs.c_str(), nullptr};
    const std::vector<const char*> runWithout = {without.c_str(), nullptr};

    // Warm the page cache; the first launch also copies the runtime's program.
    bench::timeRun(runWithout, env.data());
    bench::timeRun(runWith, env.data());
    const std::string updater = bench::updaterFolder(master);
    const size_t before = bench::propertiesFiles(updater);

    std::vector<double> plain, params;
    if (!bench::alternate(
            reps, [&] { return bench::timeRun(runWithout, env.data()); },
            [&] { return bench::timeRun(runWith, env.data()); }, "without", "with", plain, params)) {
        return 1;
    }
    // Every timed run must really have launched: one properties file each.
    if (bench::propertiesFiles(updater) - before != 2 * static_cast<size_t>(reps)) {
        fprintf(stderr, "the launcher did not launch on every run\n");
        return 1;
    }
    bench::printMedians("package: " + std::to_string(megabytes) + " MiB, road without extraction, " +
                            std::to_string(reps) + " alternating runs, medians",
                        "no Params pairs:   ", plain, std::to_string(pairs) + " Params pairs: ", params, "params");
    return 0;
}
