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
// Ends the run itself (endRun) when the launch file cannot be opened or is
// refused (a count, the class path or the command line too large), when there
// is no private runtime, or when the App Name is not a plain file name:
// exit code 1; when no launch properties file can be written: exit code 99.
//
// Strings are NUL-terminated and only read. props is a launch properties
// buffer (launcher/streamutils.h, at most kPropsCapacity bytes) and is not
// changed; dynamicUpdateUrl may be nullptr (none).
#pragma once

#include <cstddef>

// The room added to the copy of the properties buffer that receives this
// launch's properties; additions beyond it are refused with a logged error.
inline constexpr size_t kLaunchPropsExtra = 200000;

// Launch class 0: 0 once the process started, else the start's error number
// (EIO, with "Launch Error", when bin/<App Name> could not be provided as a
// complete copy of bin/java: nothing is started and no properties file is
// written).
// Launch class 1: the test process's exit status, or -1 when it could not be
// started or did not exit normally. Any other class: -1, nothing started.
// runtime: for class 0 the runtime name (its version folders in the master
// folder), for class 1 the full path of the java executable to test.
int launchFromLaunchFile(const char* masterFolder, const char* props, int userArgc,
                         const char* const* userArgv, const char* launchedFolder,
                         const char* staticUpdateUrl, const char* dynamicUpdateUrl,
                         const char* runtime, int launchClass, const char* launcherPath);

// launchFromLaunchFile with launch class 0.
int launchApp(const char* masterFolder, const char* props, int userArgc, const char* const* userArgv,
              const char* launchedFolder, const char* staticUpdateUrl, const char* dynamicUpdateUrl,
              const char* runtimeName, const char* launcherPath);

// launchFromLaunchFile with launch class 1; true exactly when it returns 72.
bool checkAppJreCompatibility(const char* masterFolder, const char* props, int userArgc,
                              const char* const* userArgv, const char* launchedFolder,
                              const char* staticUpdateUrl, const char* dynamicUpdateUrl,
                              const char* javaPath, const char* launcherPath);

// Writes appFolder + "/QVLaunchProperties-<ms>-<n>" into out (kPathMax bytes)
// and returns out: ms is the clock in milliseconds as an unsigned 32-bit
// number that wraps, n the number of entries listing appFolder returns ("."
// and ".." included; 0 if it cannot be read).
char* makeLaunchPropertiesFile(char* out, const char* appFolder);
