// Turning an installed version folder into a running Java process.
//
// Each version folder of the updater carries a launch file, "RavelkitLaunch"
// (java/launchcommand.h has its fields). A launch reads it, builds the java
// command line, writes a launch properties file ("QVLaunchProperties-<ms>-<n>"
// in the version folder: the run's properties buffer plus this launch's
// update URLs, app folder, runtime, launcher path and stored JVM options) and
// starts the process with the launcher's environment and working directory.
//
// Launch class 0, the normal launch: the newest private runtime of the master
// folder runs the launch file's main class as <runtime>/bin/<App Name> (a copy
// of its bin/java, made once), with the options of its LSO file
// (master/QVApps/JRE-LastSuccessfulOptions-<runtime folder>); the log file is
// closed and the process is not waited for.
// Launch class 1, the runtime compatibility test: the given java runs the
// compatibility class and is waited for; exit status 72 means compatible.
//
// A launch that cannot go on logs why and returns a Failure: exit code 1 when
// the launch file cannot be opened or is refused (a count, the class path or
// the command line too large), when there is no private runtime, when the
// App Name is not a plain file name, or when a path does not fit; exit code
// 99 when no launch properties file can be written.
//
// Both launch classes close the log file ("[Utils] Closing logging file.\n")
// right before the process starts: a run that goes on after the
// compatibility test logs to standard output only.
#pragma once

#include <cstddef>

#include "common/result.h"
#include "format/wrappertail.h"

// The room added to the copy of the properties buffer that receives this
// launch's properties; additions beyond it are refused with a logged error.
inline constexpr size_t kLaunchPropsExtra = 200000;

// What every launch of a run starts from. Strings are NUL-terminated and
// only read; a nullptr string counts as empty.
struct LaunchContext {
    const char* masterFolder = nullptr;
    // The run's launch properties buffer (format/streamutils.h, at most
    // kPropsCapacity bytes; nullptr: none), copied, never changed.
    const char* props = nullptr;
    int userArgc = 0;
    const char* const* userArgv = nullptr;
    // The run's update URL as decided and normalised (nullptr: an empty
    // Tail URL). The launch passes it on as the static "update_url"
    // property, or, when it came from the Params block, the Tail's "D" as
    // that and the URL itself, when there is one, as the dynamic one.
    const UpdateUrl* updateUrl = nullptr;
    const char* launcherPath = nullptr;  // the launcher's absolute path
};

// Launches the version folder launchedFolder of the master folder.
// Launch class 0: 0 once the process started, else the start's error number
// (EIO, with "Launch Error", when bin/<App Name> could not be provided as a
// complete copy of bin/java: nothing is started and no properties file is
// written).
// Launch class 1: the test process's exit status, or -1 when it could not be
// started or did not exit normally. Any other class: -1, nothing started.
// runtime: for class 0 the runtime name (its version folders in the master
// folder), for class 1 the full path of the java executable to test.
Result<int> launchFromLaunchFile(const LaunchContext& run, const char* launchedFolder, const char* runtime,
                                 int launchClass);

// launchFromLaunchFile with launch class 0.
Result<int> launchApp(const LaunchContext& run, const char* launchedFolder, const char* runtimeName);

// launchFromLaunchFile with launch class 1; true exactly when it returns 72.
Result<bool> checkAppJreCompatibility(const LaunchContext& run, const char* launchedFolder, const char* javaPath);

// Writes appFolder + "/QVLaunchProperties-<ms>-<n>" into out (kPathMax bytes)
// and returns out: ms is the clock in milliseconds as an unsigned 32-bit
// number that wraps, n the number of entries listing appFolder returns ("."
// and ".." included; 0 if it cannot be read). nullptr (logged, as pathcat
// logs it) when the path does not fit.
[[nodiscard]] char* makeLaunchPropertiesFile(char* out, const char* appFolder);
