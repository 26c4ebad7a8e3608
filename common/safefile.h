// Opening and creating paths without being led astray by symbolic links.
//
// An all-users install lives in folders of mode 0777, and the launcher may run
// there as root: any local user can plant a symbolic link in such a folder,
// or in /tmp, and wait for root to write, truncate or re-mode through it.
// Every file, folder and mode change the launcher makes goes through here.
//
// The rule: a path is walked one component at a time from "/" (or from the
// working directory for a relative path). A symbolic link met on the way is
// followed only where no other user could have planted it: in a folder owned
// by root or by the effective user that neither group nor others may write
// (so a link in the user's own home folder, or a system link such as one in
// "/", still works). Links in the shared 0777 folders and in /tmp are refused
// with errno ELOOP. The last component of a path that is created, re-moded or
// removed is never followed, whatever folder it is in.
//
// Refusals are logged here with the path ("[SafeFile] ..."); callers report
// the failure as they would any other failure at that point.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "common/handles.h"

// The folder at path, opened as a directory descriptor (O_PATH). Fails (an
// empty UniqueFd, errno set) when a component is missing, is not a folder, or
// is a link the rule above refuses.
UniqueFd openFolderSafely(const char* path);

// The folder at path, reached by the same walk, opened for reading
// (O_RDONLY|O_DIRECTORY): a descriptor through which the folder can be
// listed, locked (flock), re-moded (fchmod) or flushed.
UniqueFd openFolderForReading(const char* path);

// The entry name of the folder open as dirFd, opened for reading only if it
// is a folder itself: a link under the name is not followed (ELOOP or
// ENOTDIR). For walks that go from folder to folder by descriptor.
UniqueFd openFolderAt(int dirFd, const char* name);

// The folder holding path's last component, and where that component starts
// in path (*leaf). A path ending in "/" or naming "/" itself has no last
// component: fails with EINVAL.
UniqueFd openParentSafely(const char* path, const char** leaf);

// The folder that path names, opened for a walk (openFolderAt), with the
// folder holding it (openParentSafely). When the parent cannot be opened both
// are empty; when only the folder cannot, errno says why.
struct FolderAndParent {
    UniqueFd parent;
    const char* leaf = nullptr;
    UniqueFd folder;
};
FolderAndParent openFolderAndParent(const char* path);

// Creates path as a new file, exclusively (O_CREAT|O_EXCL|O_NOFOLLOW): fails
// with EEXIST when anything, a link included, already has the name. Returns a
// writable descriptor.
UniqueFd createFileExclusive(const char* path, mode_t mode);

// Removes the file or link that has the name (a link is removed, never
// followed; a folder, device, pipe or socket is left and makes the call fail
// with EEXIST), then creates the file exclusively. The "create or empty" of an ordinary "wb" open, made safe.
UniqueFd createFileReplacing(const char* path, mode_t mode);

// As createFileReplacing, as a buffered stream for writing ("wb"), or nullptr.
FILE* openFileReplacing(const char* path, mode_t mode = 0666);

// Writes the bytes to a fresh name beside path and renames that over path, so
// that the name holds either the old or the complete new content, and a link
// planted under the name is replaced, not written through. The file gets
// mode (umask not applied). 0 on success, -1 on failure (nothing left
// behind).
int writeFileReplacing(const char* path, const void* data, size_t length, mode_t mode);

// Renames a finished temporary file (in the same folder) over path; the same
// guarantees as writeFileReplacing for content written by the caller.
int renameOverSafely(const char* tempPath, const char* path);

// Creates the folder's last component (mkdirat); 0, or -1 with errno
// (EEXIST when the name is taken by anything).
int makeFolderExclusive(const char* path, mode_t mode);

// Sets the mode of path through a descriptor opened without following a
// link: a link, and what it points to, stay untouched (-1, ELOOP).
int chmodNoFollow(const char* path, mode_t mode);

// Opens an existing regular file for reading (O_RDONLY|O_CLOEXEC), its
// folders walked by the rule above and its own name never followed: a link
// fails with ELOOP, anything but a regular file with EINVAL.
UniqueFd openFileForReading(const char* path);

// openFileForReading as a buffered stream ("rb"), or nullptr (errno set).
FILE* openStreamForReading(const char* path);

// What lstat gives for path, its folders walked by the rule above. 0 or -1.
int statNoFollow(const char* path, struct stat* st);

// Removes the file or link with that name (never a folder); 0, or -1.
int removeFileSafely(const char* path);

// Renames from to to; both parents are walked by the rule above. 0 or -1.
int renameSafely(const char* from, const char* to);

// A name in the same folder that nothing else uses: path + ".<pid>-<n>.part".
// out holds kPathMax bytes; false when the result would not fit.
bool freshSiblingName(char* out, const char* path);

// Removes the folder and everything below it; links inside are removed, never
// followed, and the folder itself must not be a link. 0 when it is gone.
int removeTreeSafely(const char* path);
