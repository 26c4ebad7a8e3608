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
};
// Provides a runtime (offline: extracted from the tail; online: a compatible
// system runtime copied, else downloaded) and renames it into its version
// folder, whose full path is written into runtimeFolder (kPathMax bytes).
// Ends the run (endRun) on failures.
void setUpJre(const JreStepInputs& in, char* runtimeFolder);
