// Copying a folder tree with every symbolic link replaced by what it points
// to, as a copy of a system runtime needs: the copy holds no link at all.
//
// No shell takes part: a source path holding quotes, "$(...)", backquotes or
// backslashes is only ever a path.
//
// Source side: links are followed (that is the point of the copy), the
// source folder itself included. Two kinds of link are not copied, each
// logged with "[JRESearch] Not copying ...": one that leads to a folder that
// holds it (the source folder, a folder on the way down, or a folder above
// the source folder: copying it would never end, or copy the source into
// itself), and one that leads nowhere (a dangling link). Entries that are
// neither files nor folders (pipes, sockets, devices) are passed over the
// same way.
//
// Destination side: everything is created exclusively below the destination
// folder, through descriptors, never through a link: a name that is taken
// when the copy comes to it fails the copy. Files and folders keep the
// permission bits of their source (less the umask); a folder stays writable
// for its owner.
#pragma once

// Nesting deeper than this many folders below the source folder fails the
// copy: no runtime comes near it.
inline constexpr int kTreeCopyMaxDepth = 128;

// Copies everything inside src into the existing, empty folder dst. true on
// success; false (logged with the path and the reason) on the first failure:
// src cannot be opened as a folder, dst cannot be opened safely, an entry
// cannot be read, created or written, or the tree is nested too deep. What
// was copied up to a failure stays; the caller removes it.
bool copyTreeFollowingLinks(const char* src, const char* dst);
