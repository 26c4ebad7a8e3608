// Times the launcher's road without extraction over a large package against
// `cat package > /dev/null`, the cost of merely reading its bytes once.
//
//   bench-launch SANDBOX [megabytes] [repetitions]
//
// Run inside a private mount namespace whose /etc/passwd gives the user the
// home folder SANDBOX/home (bench/launch.sh sets that up). Writes
// SANDBOX/package.bin (launcher image, Tail block, pseudo-random entries,
// Params block) and an installed updater and runtime in the per-user master
// folder, the runtime's program being a copy of /bin/true so that only the
// launcher is measured. Alternates the two, prints the medians and
// "launch ratio X" (launcher / cat).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchsupport.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench-launch SANDBOX [megabytes] [repetitions]\n");
        return 2;
    }
    const std::string sandbox = argv[1];
    const size_t megabytes = argc > 2 ? strtoul(argv[2], nullptr, 10) : 256;
    const int reps = argc > 3 ? atoi(argv[3]) : 9;
    const std::string launcher = bench::launcherPath();
    const std::string package = sandbox + "/package.bin";
    const std::string master = bench::masterFolder(sandbox);
    if (!bench::writeLargePackage(package, launcher, megabytes << 20, {{"jre_name", "jre17"}})) {
        fprintf(stderr, "cannot write %s\n", package.c_str());
        return 1;
    }
    bench::installUpdaterAndRuntime(master, false);

    std::vector<char*> env = bench::environmentWithoutDisplay();
    const std::vector<const char*> runLauncher = {package.c_str(), nullptr};
    const std::vector<const char*> runCat = {"/bin/cat", package.c_str(), nullptr};

    // Warm the page cache; the first launch also copies the runtime's program.
    bench::timeRun(runCat, env.data());
    bench::timeRun(runLauncher, env.data());
    const std::string updater = bench::updaterFolder(master);
    const size_t before = bench::propertiesFiles(updater);

    std::vector<double> cat, launch;
    if (!bench::alternate(
            reps, [&] { return bench::timeRun(runCat, env.data()); },
            [&] { return bench::timeRun(runLauncher, env.data()); }, "cat", "launch", cat, launch)) {
        return 1;
    }
    // Every timed run must really have launched: one properties file each.
    if (bench::propertiesFiles(updater) - before != static_cast<size_t>(reps)) {
        fprintf(stderr, "the launcher did not launch on every run\n");
        return 1;
    }
    bench::printMedians("package: " + std::to_string(megabytes) + " MiB, road without extraction, " +
                            std::to_string(reps) + " alternating runs, medians",
                        "cat package > /dev/null: ", cat, "launcher:                ", launch, "launch");
    return 0;
}
