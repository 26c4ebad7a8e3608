// The package manifest: a small TOML file naming everything a package holds.
// docs/vendors.md is the reference for every field; this header is the
// contract for the code.
//
//   [app]      name, version (omit: online), folder (with version), pack200
//   [updater]  version, folder (holds the launch file "RavelkitLaunch")
//   [runtime]  name, version (omit: none carried), folder (with version),
//              required_java_version, pack200
//   [install]  type, update_url, silent_parameter
//   [splash]   picture, min_ms, can_override
//   [signing]  key
//   [params]   name = "value" pairs passed on to the Java side
//
// Relative paths are taken from the manifest's own folder. Every text is
// checked against what the launcher can read back (reader sizes, number
// forms, names it builds paths from) and every folder is walked once for
// entry paths the launcher cannot take, so that a build that passes these
// checks only fails on I/O.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ravel::pack {

struct ArchiveSource {
    std::string folder;                          // absolute or manifest-relative, resolved
    std::map<std::string, std::string> pack200;  // entry path -> pack200 file, resolved
};

struct Manifest {
    std::string appName;
    std::string appVersion;  // empty: online package, no application carried
    ArchiveSource app;
    std::string guVersion;
    ArchiveSource updater;
    std::string runtimeName;  // the "jre_name" pair
    std::string jreVersion;   // empty: no runtime carried
    ArchiveSource runtime;
    std::string requiredJavaVersion;
    std::string installType;  // "perm_user", "perm_all" or "temporary"
    std::string updateUrl;    // a URL, "D" (the "update_url" pair), or empty
    std::string silentParameter;
    std::string splashPicture;
    std::string minSplashMs;  // decimal text
    bool canOverrideSplash = false;
    std::string keyFile;
    // The Params pairs in block order: "jre_name" first, then [params] by name.
    std::vector<std::pair<std::string, std::string>> params;
};

// Reads and checks the manifest. false with one line in error (naming the
// field, e.g. "app.version: ...") on the first problem.
bool loadManifest(const std::string& path, Manifest& out, std::string& error);

// The checks alone, for a manifest built in code (loadManifest runs them).
bool checkManifest(const Manifest& m, std::string& error);

// Whether a start can come by a runtime without a suitable system Java: the
// package carries one (runtime.version) or names an update server to
// download one from (install.update_url, "D" included).
bool hasRuntimeSource(const Manifest& m);

// Decimal digits only (leading zeros allowed, 40 characters at most) with a
// value no more than 2147483647: the launcher compares versions as signed
// 32-bit numbers after atol.
bool isVersionNumber(const std::string& text);

// Follows "has no bin/unpack200" when a runtime folder lacks the tool: the
// launcher expects one in every runtime, and JDK 14 and later ship none.
inline constexpr const char* kNoUnpack200Hint =
    "(every runtime needs one; without pack200 entries a script that exits 1 will do, see docs/vendors.md)";

}  // namespace ravel::pack
