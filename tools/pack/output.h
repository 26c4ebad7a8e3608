// Output files that appear complete or not at all: everything is written
// under a temporary name in the target's own folder and renamed in at the
// end, so a failure (or a crash) never leaves a half-written file under the
// name the user asked for.
#pragma once

#include <string>
#include <sys/types.h>

namespace ravel::pack {

// Writes content to path with the given mode. false with a reason in error.
bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode, std::string& error);

// A new private folder beside path (path + ".part" + random), for pieces
// that are renamed into place once all of them are done; empty on failure.
std::string makeWorkFolderBeside(const std::string& path);

// Whole file into out; false when it cannot be read.
bool readWholeFile(const std::string& path, std::string& out);

// Whether nothing is at path (or a folder on the way to it is missing), so
// that a message can say "<path> does not exist" rather than guess at what
// is wrong with the file.
bool isMissing(const std::string& path);

}  // namespace ravel::pack
