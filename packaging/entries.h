// Encoding archive entries, shared by the wrapper tail and p2 archives:
//   type NUL path NUL [length NUL content]   (no length or content for folders)
#pragma once

#include <string>

#include "format/constants.h"

namespace ravel::pack {

// Entry types are EntryType (format/constants.h).
// Appends a file entry (type 0, or any other type that carries content).
void appendFileEntry(std::string& out, const std::string& path, const std::string& content,
                     int type = kEntryFile);
void appendFolderEntry(std::string& out, const std::string& path);

}  // namespace ravel::pack
