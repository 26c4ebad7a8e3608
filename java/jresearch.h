// The Java runtime the system offers: finding it through the shell's
// `which java`, telling its version, testing it against the updater's
// compatibility class and copying it into a fresh temp folder of the master
// folder, where it becomes the runtime version "00000000000".
//
// No shell ever sees a runtime path: `which java` is the one shell command,
// java -version runs directly, and the copy and the mode change are made
// with system calls.
#pragma once

#include "common/result.h"
#include "java/jrestep.h"

// The version a runtime copied from the system is installed under: the
// lowest there is, so any runtime extracted or downloaded later is newer.
inline constexpr const char* kSystemJreVersion = "00000000000";

// Symbolic links followed from the answer of `which java` before the answer
// is taken as no runtime at all (a cycle would never end).
inline constexpr int kMaxJavaLinks = 40;

// The feature version of the runtime whose java executable is javaPath, as
// a decimal text ("17", "8"); "0" when it cannot be told. Runs javaPath
// -version directly (no shell) and reads what it prints on standard output
// and standard error, from the first line holding `version "`:
// - a quoted version of the old form "1.x..." gives the text between its
//   first and second dot ("1.8.0_151" gives "8"; "0" without a second dot);
// - any other gives its leading number ("17.0.15" gives "17", "21" gives
//   "21", "9-ea" gives "9"; "0" without one).
// The text lives in a static buffer, valid until the next call (main thread
// only). Never nullptr.
const char* getJavaVersion(const char* javaPath);

// Whether the runtime's feature version (getJavaVersion) is at least the
// required version. Both are read as leading decimal numbers: an empty or
// non-numeric required version is 0 and met by every runtime; "1.8" is 1.
// A required version of nullptr fails with
// "[Extractor] Versions for JREs could not be detected (%d,%d)\n"; otherwise
// "[Extractor] Checking JRE version requirements: %s vs required %s\n" is
// logged.
bool jreMatchesVersionRequirement(const char* javaPath, const char* requiredVersion);

// Follows symbolic links from path (a kPathMax buffer) in place, logging
// "[JRESearch] Followed link %s -> %s\n" for each. A relative target is taken
// from the link's own folder. false (logged) when more than kMaxJavaLinks
// links follow one another or a target does not fit the buffer: the answer
// then names no runtime.
bool followJavaLinks(char* path);

// Cuts a java path to its runtime folder, logging each step: at the last
// occurrence of "bin" anywhere in the path (also inside a longer name, so
// /opt/cabin/java gives /opt/ca), then one final "/" is removed. A path
// without "bin" stays whole.
void trimToRuntimeFolder(char* path);

// Online path up to the copy. Opens the log section "Setting up online JRE"
// and looks for the system runtime: `which java` (in autotest mode its answer
// is replaced by /opt/JRE_QVAutoTest/bin/java), links followed, the path cut
// to its runtime folder; the runtime must hold bin/java and bin/unpack200, be
// new enough for in.package.requiredJavaVersion and pass the compatibility test of
// the newest updater version folder. When it does, it is copied (links
// replaced by what they point to) into a fresh temp folder of the master
// folder, registered with removeIfRunFails, and its bin folder set to mode
// 755.
// Returns true when a compatible system runtime was copied into a fresh temp
// folder (tempFolder filled, kPathMax bytes; runtimeVersion set to
// "00000000000", at least 51 bytes); false when the download must be taken
// (tempFolder and runtimeVersion then empty; a copy that failed part way has
// been removed). The section stays open for the caller's finish.
// A Failure when the master folder holds no updater version folder to test
// with or a path does not fit (exit code 1), or when the compatibility
// test's launch fails (its exit code).
Result<bool> copyCompatibleSystemJre(const JreStepInputs& in, char* tempFolder, char* runtimeVersion);
