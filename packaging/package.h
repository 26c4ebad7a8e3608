// Writing packages: the launcher image followed by its wrapper tail.
//
//   image | tail marker | Tail block | entries | params marker |
//   Params block (kParamsBlockSize bytes) | params marker reversed
//
// The launcher finds both blocks by scanning from the file's first byte, so a
// layout in which a marker occurs before its own block is refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "format/constants.h"

namespace ravel::pack {

// The Tail block's eleven text fields, in file order.
struct TailFields {
    std::string appName;
    std::string appVersion;
    std::string jreVersion;
    std::string guVersion;
    std::string minSplashMs;
    std::string publicKey;
    std::string canOverrideSplash;
    std::string installType;
    std::string silentParameter;
    std::string requiredJavaVersion;
    std::string updateUrl;
};

// The fields in file order, as kTailFields names them: tail.*kTailFieldMembers[i].
inline constexpr std::string TailFields::*kTailFieldMembers[] = {
    &TailFields::appName,         &TailFields::appVersion,          &TailFields::jreVersion,
    &TailFields::guVersion,       &TailFields::minSplashMs,         &TailFields::publicKey,
    &TailFields::canOverrideSplash, &TailFields::installType,       &TailFields::silentParameter,
    &TailFields::requiredJavaVersion, &TailFields::updateUrl,
};
static_assert(sizeof kTailFieldMembers / sizeof kTailFieldMembers[0] == kTailFieldCount);

struct Param {
    std::string name;
    std::string value;
};

struct Package {
    std::string launcherImage;  // path of the launcher image
    TailFields tail;
    std::string entries;        // the top-level archive entries, already encoded
    std::vector<Param> params;
    // Written instead of the real count when set (tests of malformed blocks).
    std::optional<std::string> paramsCountText;
};

// The markers' bytes (format/markers.h).
std::string tailMarker();
std::string paramsMarker();

// The Tail block: the eleven fields, each followed by a NUL.
std::string encodeTailBlock(const TailFields& tail);
// The Params block: count, pairs, zero fill to kParamsBlockSize. Fails when the
// pairs do not fit or a text holds a NUL.
bool encodeParamsBlock(const std::vector<Param>& params, const std::optional<std::string>& countText,
                       std::string& out, std::string& error);

// Writes the package to outPath with mode 0755. Returns false with a reason in
// error (and writes nothing) when the layout is refused or the files fail.
bool writePackage(const std::string& outPath, const Package& package, std::string& error);

}  // namespace ravel::pack
