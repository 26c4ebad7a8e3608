// Reading the wrapper tail's two blocks into the run's settings.
//
// The Params block (found by the params marker) holds name/value pairs that
// become dynamic launch properties and set run flags; the Tail block (found by
// the tail marker) holds the package's eleven fixed fields, which become
// static properties. All buffers live until the process ends.
#pragma once

#include <cstddef>
#include <cstdio>

#include "format/constants.h"

// The Tail block's fields, in file order (kTailFields).
struct TailBlock {
    char* appName = nullptr;
    char* appVersion = nullptr;
    char* jreVersion = nullptr;
    char* guVersion = nullptr;
    char* minSplashMs = nullptr;
    char* publicKey = nullptr;
    char* canOverrideSplash = nullptr;
    char* installType = nullptr;
    char* silentParameter = nullptr;
    char* requiredJavaVersion = nullptr;
    char* updateUrl = nullptr;
};

struct WrapperSettings {
    TailBlock tail;
    // The last "update_url" of the Params block (a kParamValueSize buffer that
    // later pairs overwrite), or none.
    char* dynamicUpdateUrl = nullptr;
    // Points at the chosen source itself (the Tail field or the dynamic value),
    // so that appending "/" changes what the launch later receives.
    char* effectiveUpdateUrl = nullptr;
    size_t effectiveUpdateUrlCapacity = 0;
    char* runtimeName = nullptr;  // kRuntimeNameSize bytes, empty until set
    bool silent = false;
    bool autotest = false;
    bool prepareOnly = false;
    unsigned char* splashImage = nullptr;  // decoded "splash_image", or none
    size_t splashImageLength = 0;
    char* props = nullptr;  // the launch properties buffer (kPropsCapacity bytes)
    FILE* tailStream = nullptr;  // stays open at the first top-level entry
};

// True when the silent parameter is not empty and equals one of the count
// arguments exactly.
bool isSilent(const char* silentParameter, int count, char** args);

// First pass: the Params block. Ends the run with exit code 1 when the file
// cannot be opened or the marker is missing.
void readParamsBlock(const char* exePath, const unsigned char* paramsMarker, WrapperSettings& s);
// Second pass: the Tail block, the update URL choice, the silent decision and
// the static properties. Leaves s.tailStream open after the Tail block.
void readTailBlock(const char* exePath, const unsigned char* tailMarker, int userArgc,
                   char** userArgv, WrapperSettings& s);
// Appends "/" to the effective update URL when it is not empty and lacks one.
void normaliseUpdateUrl(WrapperSettings& s);
