// Whether another local user could change what is at a path.
//
// An all-users install lives in folders of mode 0777 under /opt, and the
// launcher may run there as root. A run as root must execute, load and pass
// on nothing that another user could have put there or could still change.
//
// The rule. Another user can change a path when it, or a folder on the way
// to it, belongs to someone other than root and the effective user, or is
// writable by group or others. Two things limit that:
//  - a folder that only its owner (root or the effective user) can enter
//    shields everything below it, whatever the modes inside: nobody else can
//    reach in;
//  - in a sticky folder (/tmp) others may add names, but not rename or remove
//    ours.
// The walk is made one component at a time through descriptors, from "/" (a
// relative path from the working directory). Symbolic links are followed (at
// most kTrustMaxLinks): a link in a folder that others can write may be
// replaced at any moment, so it makes the path unstable; its target is then
// judged on its own.
//
// Stable and trusted. A shielded path reached through a folder that others
// can write (a root-only temp folder inside the 0777 master folder) is
// trusted only through the descriptor the walk returns: another user may
// rename the shield away and put their own folder under its name, so the
// same path walked again may lead elsewhere. Such a path is trusted but not
// stable; callers then use the descriptor (openat, an exec through
// /proc/self/fd), never the name again.
//
// Access control lists and capabilities other than root's are not looked at.
#pragma once

#include <sys/types.h>

#include "common/handles.h"

inline constexpr int kTrustMaxLinks = 40;

struct TrustedPath {
    UniqueFd fd;          // O_PATH descriptor of what the path leads to; empty when the walk failed
    bool trusted = false; // nobody but root and the effective user can change it
    bool stable = false;  // walking the same path again leads to the same object
    bool shielded = false; // it lies in (or is) a folder only we can reach into
    int error = 0;        // errno of a failed walk
};

// Walks path and judges it. A path that cannot be walked (a missing
// component, too many links) is not trusted.
TrustedPath walkTrusted(const char* path);

// True unless walkTrusted(path) finds it trusted.
bool othersCanChange(const char* path);

// True when the open folder belongs to the effective user and neither group
// nor others can enter or write it: a folder only this user can reach into.
bool isOwnClosedFolder(int fd);

// The folder at path, opened (O_RDONLY|O_DIRECTORY) when it is one of this
// user's closed folders (isOwnClosedFolder); otherwise an empty UniqueFd with
// errno EPERM (another user's folder, or one others can enter) or the walk's
// error. The folders on the way are walked by the safe-file rule.
UniqueFd openOwnClosedFolder(const char* path);

// True when another user could change anything in the tree at folder: the
// folder's own path (walkTrusted), then every folder and file below it
// (their owner and mode; below a closed folder of ours nothing more is
// looked at). Links inside the tree are judged where they point when they
// stay inside it; links that leave it are not part of the tree.
bool othersCanChangeTree(const char* folder);

// Whether this process runs as root (effective user id 0).
bool runningAsRoot();
