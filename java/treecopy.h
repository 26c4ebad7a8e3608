// Copying a folder tree with every symbolic link replaced by what it points
// to, as a copy of a system runtime needs: the copy holds no link at all
// (but for the links that keepAsLinks keeps, below).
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
// A run as root must not be led by a link to copy what only root may read
// into a folder other users can read: with LinksLeavingSource::keepAsLinks a
// link is followed only when what it finally names lies inside the source
// folder (decided on descriptors: the source folder is among the folders
// above the target, or is the target). Any other link, anywhere in the tree,
// is not followed: nothing is read through it. When nobody but root and the
// effective user can change what it finally names (common/trust.h), the
// copy gets a link to that absolute path in its place, so that a runtime
// whose configuration lives elsewhere (in /etc, say) still runs: "[JRESearch]
// Keeping %s as a link to %s: the link leaves the runtime folder"; otherwise
// it is left out: "[JRESearch] Not copying ...: the link leaves the runtime
// folder". Under that policy no entry is opened through a link other than
// one so resolved, so a link swapped in while the copy runs fails the copy
// rather than leading outside.
//
// Destination side: everything is created exclusively below the destination
// folder, through descriptors, never through a link: a name that is taken
// when the copy comes to it fails the copy. Files keep the permission bits of
// their source exactly (the umask is not applied; set-user-id, set-group-id
// and sticky bits are never copied); a folder keeps its source's permission
// bits and is always readable, writable and searchable by its owner.
#pragma once

// Nesting deeper than this many folders below the source folder fails the
// copy: no runtime comes near it.
inline constexpr int kTreeCopyMaxDepth = 128;

// Whether a link whose target lies outside the source folder is followed.
enum class LinksLeavingSource { follow, keepAsLinks };

// Copies everything inside src into the existing, empty folder dst. true on
// success; false (logged with the path and the reason) on the first failure:
// src cannot be opened as a folder, dst cannot be opened safely, an entry
// cannot be read, created, written or given its mode, or the tree is nested
// too deep. What was copied up to a failure stays; the caller removes it.
bool copyTreeFollowingLinks(const char* src, const char* dst,
                            LinksLeavingSource links = LinksLeavingSource::follow);
