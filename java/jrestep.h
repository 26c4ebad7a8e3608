// Providing the private Java runtime of an install.
#pragma once

#include <cstdio>

#include "archive/crypt.h"
#include "common/result.h"
#include "java/launchfile.h"

// Where the runtime step works, besides the master folder.
struct RuntimePlaces {
    const char* runtimeName = nullptr;
    const char* updaterFolder = nullptr;  // updater version folder (full path): the version file lands here
    const char* lzmaTool = nullptr;       // updater version folder / "lzma32"
    // The folder holding the updater this run installed (its version folder,
    // or its temp folder after a rename fell back to a copy): a run as root
    // in a master folder that others can change tests a system runtime with
    // this updater only.
    const char* installedUpdaterFolder = nullptr;
};

// What the package carries for the runtime.
struct RuntimePackage {
    const char* storedJreVersion = nullptr;     // Tail "JRE Version"; empty: online path
    const char* requiredJavaVersion = nullptr;  // Tail "Required Java Version"
    FILE* tailStream = nullptr;                 // positioned at the runtime archive entry (offline)
    Rsa_key* key = nullptr;                     // nullptr: no key
};

// The run's flags.
struct RunFlags {
    bool autotest = false;
    bool silent = false;
    bool prepareOnly = false;
};

struct JreStepInputs {
    // The run's master folder and update URL (the runtime's server), and
    // what the compatibility test of a system runtime launches with.
    LaunchContext run;
    RuntimePlaces where;
    RuntimePackage package;
    RunFlags flags;
};

// The update URL the runtime is fetched from: a prefix that ends in "/", or
// empty.
inline const char* runtimeServerUrl(const JreStepInputs& in) {
    return in.run.updateUrl != nullptr ? in.run.updateUrl->text.c_str() : "";
}

// Provides a runtime (offline: extracted from the tail; online: a compatible
// system runtime copied, else downloaded, unless the server names a version
// that is installed already) and renames it into its version folder, whose
// full path is written into runtimeFolder (kPathMax bytes). runtimeWork
// (kPathMax bytes) receives the folder that holds this run's runtime files
// for the programs still to run from them (locations.h folderToUse).
// A step that fails logs why and returns its Failure: exit code 1, or 99
// when the compatibility test cannot write its launch properties file.
Status setUpJre(const JreStepInputs& in, char* runtimeFolder, char* runtimeWork);
