// Reading the wrapper tail's two blocks into the run's settings.
//
// The Params block (found by the params marker) holds name/value pairs that
// become dynamic launch properties and set run flags; the Tail block (found by
// the tail marker) holds the package's eleven fixed fields, which become
// static properties. All buffers live until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "common/handles.h"
#include "common/result.h"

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

// The update URL of the run, decided once (readTailBlock) and given its "/"
// once (normaliseUpdateUrl): the Tail field, or, when that is "D", the last
// "update_url" of the Params block. The runtime download and every launch
// take it from here.
struct UpdateUrl {
    bool fromParams = false;  // the Tail field is "D"
    bool given = true;        // false only for "D" without a Params "update_url"
    std::string text;         // the URL; empty when not given
};

struct WrapperSettings {
    TailBlock tail;
    // The last "update_url" of the Params block (a kParamValueSize buffer that
    // later pairs overwrite), or none.
    char* dynamicUpdateUrl = nullptr;
    UpdateUrl updateUrl;
    char* runtimeName = nullptr;  // kRuntimeNameSize bytes, empty until set
    bool silent = false;
    bool autotest = false;
    bool prepareOnly = false;
    // Set by readParamsBlock when the whole file holds no params marker: the
    // bare launcher image, or a package cut short before its end.
    bool paramsMarkerMissing = false;
    unsigned char* splashImage = nullptr;  // decoded "splash_image", or none
    size_t splashImageLength = 0;
    // The last non-empty "splash_buffer" (atol32), the splash margin in
    // pixels, for the driver to hand to the splash once the block is read.
    std::optional<int> splashBuffer;
    char* props = nullptr;  // the launch properties buffer (kPropsCapacity bytes)
    FilePtr tailStream;  // stays open at the first top-level entry
};

// True when the silent parameter is not empty and equals one of the count
// arguments exactly.
bool isSilent(const char* silentParameter, int count, char** args);

// First pass: the Params block, found at the end of the file or else by the
// scan (format/blocklocator.h). Fails with exit code 1 (logged) when the
// file cannot be opened, the marker is missing or there is no memory for the
// settings' buffers; nothing after the failure is read. A missing marker
// also sets s.paramsMarkerMissing.
Status readParamsBlock(const char* exePath, const unsigned char* paramsMarker, WrapperSettings& s);
// Second pass: the Tail block (found where the program image ends, imageEnd
// when known, or else by the scan), the update URL choice, the silent
// decision and the static properties. Leaves s.tailStream open after the
// Tail block.
// Fails with exit code 1 (logged) when the file cannot be opened or the
// marker is missing.
Status readTailBlock(const char* exePath, const unsigned char* tailMarker, std::optional<uint64_t> imageEnd,
                     int userArgc, char** userArgv, WrapperSettings& s);
// Appends "/" to the update URL when it is not empty and lacks one, and when
// the field it came from (kUpdateUrlFieldSize bytes for the Tail's,
// kParamValueSize for the Params block's) has room for it with its NUL;
// otherwise "[Extractor] Update URL fills its field: no room to append '/',
// left as it is\n" is logged.
void normaliseUpdateUrl(WrapperSettings& s);
