// Synchronous file-system operations on NUL-terminated paths.
//
// Every step is logged. No operation ends the run: failures are logged and
// reported only through the results below. Paths and child paths live in
// kPathMax buffers. Nothing here ever hands a path to a shell.
//
// Everything that creates, re-modes, removes or renames goes through
// common/safefile.h: no symbolic link that another user could have planted
// (in the 0777 folders of an all-users install, in /tmp) is ever followed,
// and the last component of a path that is changed is never followed at all.
#pragma once

// 0 if the folder exists or was created; -1 if creation failed (logged with
// the reason) or the path leads through a planted link. Only the last
// component is created. A new folder gets mode 0777 (chmod777); a name that
// was already taken by something else keeps its mode.
int makeDir(const char* path);

// Log "[ChMod] Executing chmod 777 \"path\"" (resp. "chmod -R 755 \"path\"")
// and change the mode with system calls; a symbolic link, and what it points
// to, are left untouched, at the path itself and anywhere below it.
// Failures are not reported to the caller.
void chmod777(const char* path);
void chmodR755(const char* path);

// 1 if the path can be opened for reading (folders count), else 0.
int doesFileExist(const char* path);

// Deletes everything below the folder, leaving the folder itself. 0 if the
// folder could be opened, 1 if not (single entries that could not be deleted
// are only logged). Entries whose name starts with "." and has at most two
// characters are skipped. Symbolic links are removed, never followed.
int deleteFolder(const char* path);

// Copies one file in 50,000-byte chunks; failures (open, read, write) are
// only logged. An existing destination (or a link under its name) is
// replaced, never written through. A link as the source is followed; only a
// regular file is copied (a pipe or a device is refused as unopenable). The
// copy gets the source's permission bits whatever the umask, less the
// set-user-id, set-group-id and sticky bits.
void copyFile(const char* src, const char* dst);

// Copies a tree into an existing folder; 0 on success, non-zero on the first
// failure (what was copied stays): 1 for an unopenable source folder, file or
// destination file, a failed write or a child path longer than kPathMax;
// makeDir's result when a subfolder cannot be created.
//
// The source folder is reached by the safe walk of common/safefile.h;
// everything below it through descriptors, and no link in it is followed:
// a symbolic link is not copied ("[CopyFolder] Not copying symbolic link
// ..."), nor is anything that is neither a file nor a folder ("[CopyFolder]
// Not copying ...: neither a file nor a folder"); neither fails the copy.
// Files keep their permission bits as copyFile does; folders get makeDir's.
int copyFolder(const char* src, const char* dst);

// rename() with 10 retries 0.3 s apart, then makeDir + copyFolder as a
// fallback (the source stays). The outcome is only logged. The tree is
// flushed to disk before the rename and the new name after it, so that a
// power cut never leaves the new name on a folder with missing content.
void doRename(const char* from, const char* to);
