// Installing with root rights: when an all-users install cannot be written,
// the launcher runs a copy of itself through a graphical elevation tool as a
// prepare-only run, then runs itself again as the user.
#pragma once

#include <cstddef>

#include "common/result.h"

// The last argument of a run that only prepares an installation (an elevated
// run started by doElevatedSetupAndLaunch): it installs, shows no window and
// starts nothing.
inline constexpr const char* kPrepareOnlyArgument = "QVPREPARE_FOR_LAUNCH_ONLY";

// The supported elevation tools, in order of preference.
struct ElevationTool {
    const char* name;          // looked up on PATH
    const char* foundMessage;  // logged when it is chosen
    const char* option;        // placed before the launcher path, or nullptr
    bool escapeBlanks;         // a backslash before every blank of each argument
};
inline constexpr int kElevationToolCount = 4;
extern const ElevationTool kElevationTools[kElevationToolCount];

// The first executable regular file called name in the folders of the PATH
// environment variable, found without a shell. Empty entries are skipped:
// the working directory is never searched. Writes its path into out (capacity bytes) and returns
// true; false when there is none.
bool findOnPath(const char* name, char* out, size_t capacity);

// The relaunch after an elevated setup carries this variable in its
// environment. A relaunch that still cannot install must not elevate again:
// after a cancelled or failed elevation it would start the launcher again
// and again, each waiting for the next.
inline constexpr const char* kElevationTriedVariable = "RAVELKIT_ELEVATION_TRIED";

// Reads that mark from the environment and removes it, so that nothing this
// run starts (the application, which may start the launcher again later)
// inherits it. Called once, at the start of a run.
void takeElevationMark();

// What the elevation road tells the driver once both runs were started: they
// did this run's work, which ends with this exit code.
struct ElevatedRunDone {
    static constexpr int kExitCode = 0;
};

// Runs the launcher again as root through the first elevation tool found:
// the tool, its option, the launcher's own path, argv[1..argc-1] and
// kPrepareOnlyArgument (escaped as the tool needs), waited for with the
// splash shown unless silent; then the launcher again, unelevated, with
// argv[1..argc-1], waited for, with kElevationTriedVariable set. Every road
// through it ends the run: ElevatedRunDone once both ran (whatever their
// results); a Failure with exit code 1 when no tool is found, when the
// launcher's own path cannot be read, and at once in a run that is itself
// such a relaunch ("[SUDO] Elevation is still required after the elevated
// setup; giving up\n").
Result<ElevatedRunDone> doElevatedSetupAndLaunch(int argc, char** argv, bool silent);
