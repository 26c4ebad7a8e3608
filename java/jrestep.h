// Providing the private Java runtime of an install.
#pragma once

#include <cstdio>

#include "archive/crypt.h"

struct JreStepInputs {
    const char* masterFolder;
    const char* runtimeName;
    const char* storedJreVersion;      // Tail "JRE Version"; empty: online path
    const char* requiredJavaVersion;   // Tail "Required Java Version"
    const char* updateUrl;             // effective update URL (ends in "/" or empty)
    const char* updaterFolder;         // updater version folder (full path)
    const char* lzmaTool;              // updater version folder / "lzma32"
    FILE* tailStream;                  // positioned at the runtime archive entry (offline)
    Rsa_key* key;                      // nullptr: no key
    bool autotest;
    bool silent;
    bool prepareOnly;
    // handed to the compatibility test
    const char* props;
    int userArgc;
    char** userArgv;
    const char* staticUpdateUrl;       // the Tail "Update URL" as normalised
    const char* dynamicUpdateUrl;      // or nullptr
    const char* launcherPath;          // absolute launcher path
    // The folder holding the updater this run installed (its version folder,
    // or its temp folder after a rename fell back to a copy): a run as root
    // in a master folder that others can change tests a system runtime with
    // this updater only.
    const char* installedUpdaterFolder;
};
// Provides a runtime (offline: extracted from the tail; online: a compatible
// system runtime copied, else downloaded, unless the server names a version
// that is installed already) and renames it into its version folder, whose
// full path is written into runtimeFolder (kPathMax bytes). runtimeWork
// (kPathMax bytes) receives the folder that holds this run's runtime files
// for the programs still to run from them (locations.h folderToUse).
// Ends the run (endRun) on failures.
void setUpJre(const JreStepInputs& in, char* runtimeFolder, char* runtimeWork);
