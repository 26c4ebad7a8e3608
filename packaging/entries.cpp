/*
 * Appends archive entries as NUL-terminated text fields: the type, the path and, for files, the
 * content's byte length as decimal text, followed by the raw content with no terminator.
 */
#include "packaging/entries.h"

namespace ravel::pack {

namespace {
void appendField(std::string& out, const std::string& text) {
    out += text;
    out.push_back('\0');
}
}  // namespace

void appendFileEntry(std::string& out, const std::string& path, const std::string& content, int type) {
    appendField(out, std::to_string(type));
    appendField(out, path);
    appendField(out, std::to_string(content.size()));
    out += content;
}

void appendFolderEntry(std::string& out, const std::string& path) {
    appendField(out, std::to_string(kEntryFolder));
    appendField(out, path);
}

}  // namespace ravel::pack
