// Fetching a Java runtime from the update server.
//
// Server names (the update URL is a plain prefix that ends in "/"):
//   version file:    <url>Ravelkit-<name>-version.txt
//                    saved as <updater folder>/Ravelkit-<name>-version.txt
//   runtime archive: <url>Ravelkit-<name>-<version>-archive.p2.l2
//                    saved as <temp folder>/JREArchive.p2.l2
// The version file holds the version up to its end or the first carriage
// return, line feed or blank, at most 50 characters, decimal digits only.
#pragma once

#include <cstdio>

#include "common/result.h"
#include "java/jrestep.h"

// The update URL a package carries when it has none of its own. Any URL
// that begins with it is not a server.
inline constexpr char kPlaceholderUpdateUrl[] = "http://0.0.0.0:80/";
inline constexpr int kPlaceholderUpdateUrlLength = 18;

// True when url is given and its first 18 characters are the placeholder.
bool isInvalidUpdateURL(const char* url);

// The longest runtime version the update server may name.
inline constexpr int kMaxRuntimeVersionLength = 50;

// Regenerates the class data sharing archive of the runtime in
// runtimeFolder ("-Xshare:dump" through the spawner, waited for), logging
// "<logTag> Regenerating jsa...". The dump's own result does not matter to
// the install; fails (exit code 1) only when the java path does not fit or no
// spawner can be made.
Status regenerateClassData(const char* runtimeFolder, const char* logTag);

// Reads the runtime version from an open version file into version (at
// least 51 bytes, always terminated), echoing every character read to the
// log. The version ends at the end of the file or at the first carriage
// return, line feed or blank; a 51st character is a Failure (exit code 1,
// "Version invalid (too long)"). Returns the number of characters taken
// (strlen would stop at a NUL byte from the file).
Result<int> readRuntimeVersion(FILE* file, char* version);

// The version names a folder and a file on the server: true only when its
// length characters are all decimal digits (a NUL byte is not one).
bool isDecimalVersion(const char* version, int length);

// Downloads the runtime's version file into folder, unless the update URL is
// the placeholder ("[Extractor] Invalid Update URL. Skipping...\n"); the
// splash bar follows the download. The download's outcome is not reported:
// the offline path only wants the request made. A Failure (exit code 1) only
// when a name of the file does not fit (logged).
Status downloadVersionFile(const char* folder, const char* updateUrl, const char* runtimeName);

// The download branch of the online path: reads the runtime version from the
// server (the version file at most 4 KiB, fetched within 30 s; a version that
// is empty or not decimal digits fails the step before the archive is asked
// for). When that version is installed already (its "-complete" folder
// exists), logs "[JREDownload] JRE %s is already installed\n" and returns
// alreadyInstalled: nothing is downloaded. Otherwise downloads the runtime
// archive (at most 2 GiB) into a fresh temp folder (made with
// makeRunTempFolder, so a failed run removes it), decompresses it with the
// LZMA tool (to at most kMaxDecodeRatio times its downloaded size: the tool
// is stopped past that), verifies and extracts it, and regenerates its class
// data archive. The splash bar follows both downloads. Fills tempFolder
// (kPathMax bytes, downloaded only) and runtimeVersion (at least 51 bytes).
// A Failure (exit code 1, logged) when a download fails, the version is too
// long, empty or not made of decimal digits, the LZMA tool fails or decodes
// too much, the archive fails verification, or a name does not fit.
enum class RuntimeDownload { downloaded, alreadyInstalled };
inline constexpr long long kMaxDecodeRatio = 32;
Result<RuntimeDownload> downloadRuntime(const JreStepInputs& in, char* tempFolder, char* runtimeVersion);
