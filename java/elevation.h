// Installing with root rights: when an all-users install cannot be written,
// the launcher runs a copy of itself through a graphical elevation tool as a
// prepare-only run, then runs itself again as the user.
#pragma once

#include <cstddef>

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

// Runs the launcher again as root through the first elevation tool found:
// the tool, its option, the launcher's own path, argv[1..argc-1] and
// "QVPREPARE_FOR_LAUNCH_ONLY" (escaped as the tool needs), waited for with
// the splash shown unless silent; then the launcher again, unelevated, with
// argv[1..argc-1], waited for. Ends the run: exit code 0 once both ran
// (whatever their results), 1 when no tool is found. appName is not used.
[[noreturn]] void doElevatedSetupAndLaunch(const char* appName, int argc, char** argv, bool silent);
