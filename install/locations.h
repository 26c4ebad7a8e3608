// Install locations: the shared directory, the master folder, version and
// temp folders, picking the newest installed version, and the runtime name
// override file.
//
// Version folder: <master>/Ravelkit-<name>-<version>-complete
// Temp folder:    <master>/RavelkitTemp-<seconds>-<entries in master>-app
// Versions are decimal texts compared as signed 32-bit numbers after atol as
// the 32-bit target computes it (atol32: out-of-range texts saturate).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/result.h"

// Paths are joined as setPath joins them (common/utils.h): a path that would
// not fit is refused, with "[Utils] Path too long ..." logged, and the step
// that needed it fails with exit code 1.

// "/opt" for "perm_all", else the user's home folder (password database entry
// of the real user id) + "/.Ravelkit", which is created. A new kPathMax heap
// string owned by the caller; nullptr when there is no memory or the path
// would not fit.
char* locateSharedDirectory(const char* installType);

// Writes master + "/Ravelkit-" + name + "-" + version + "-complete" into out
// (kPathMax bytes) and returns out; nullptr when the path would not fit.
[[nodiscard]] char* makeAppFolder(char* out, const char* masterFolder, const char* name, const char* version);
// Writes a temp folder path into out (kPathMax bytes) and returns out; name and
// version take no part in it. nullptr when the path would not fit.
[[nodiscard]] char* makeAppTempFolder(char* out, const char* masterFolder, const char* name, const char* version);

// The mode of a temp folder in a master folder that other users can change,
// until the run has started its last program from it: nobody else can reach
// in to swap a program, a class or an archive while the run uses them.
inline constexpr mode_t kClosedFolderMode = 0700;

// True when another user could change the master folder (common/trust.h):
// an all-users install (0777 under /opt), or a per-user one whose shared
// folder is not the user's own closed folder. A missing folder counts as
// shared.
bool masterFolderIsShared(const char* masterFolder);

// A run as root that installs into a master folder that others can change
// keeps them from renaming its folders away while it works: the programs it
// runs there (the LZMA tool, unpack200, java) find their files by name. The
// folder gets the sticky bit (others may still add and remove their own
// entries) until the run ends (restoreModeWhenRunEnds), then mode 0777; a
// sticky bit left by a run that was killed goes with it. A master folder of
// another user cannot be held so:
// "[Extractor] Refusing to install as root into %s: it belongs to another
// user\n" and the step fails with exit code 1. Nothing for other runs.
Status holdSharedMasterFolder(const char* masterFolder);

// Forms a temp folder name with makeAppTempFolder and creates it exclusively
// (never through a planted link), with mode 0777 like makeDir, or
// kClosedFolderMode in a master folder that others can change. A name that
// is taken by something this run did not make is skipped: the count part is
// increased until a free name is found (logged). So is the name of a
// leftover this run removed (removeLeftoverTempFolders): a tool started by
// the killed run may still be creating files under it. A folder this run made and
// still holds (a temp folder left after a rename fell back to a copy) is
// taken as it is. The folder is registered with removeIfRunFails. Writes
// the path into out (kPathMax bytes). True when the folder is there, false
// when it cannot be created (errno set; typically EACCES in an all-users
// install without root rights); fails (exit code 1) when the name would not
// fit.
Result<bool> makeRunTempFolder(char* out, const char* masterFolder);
// As makeRunTempFolder for a name already formed with makeAppTempFolder: 0
// when the folder is there, -1 when it cannot be created (errno set).
int createRunTempFolder(char* path);

// True when name has the temp folder form "RavelkitTemp-<digits>-<digits>-app".
bool isTempFolderName(const char* name);
// Removes the temp folders (names of the temp form, folders only, links and
// other files left alone, nothing followed) that killed runs left in the
// master folder, logging each. Only while holding the install lock: then no
// running launcher is using one (a tool one started may still be; its names
// are not used again by this run). Fails (exit code 1) at the first leftover
// whose path would not fit.
Status removeLeftoverTempFolders(const char* masterFolder);

// 0 when the text between the first and second "-" equals name exactly.
int checkAppFolderName(const char* folderName, const char* name);
// The text between the second and third "-" as a signed 32-bit number
// (atol32); -1 when the name has fewer than three "-".
int32_t pickVersionFromAppFolderName(const char* folderName);
// The names in the master folder but temp folders, sorted, one per line: one
// listing that changes whenever a version folder appears, goes or is
// renamed, and not when leftover temp folders are removed. Empty when the
// folder cannot be read.
std::string masterFolderSnapshot(const char* masterFolder);

// Entry name of the newest version folder for name (heap, caller owns it), or
// nullptr when there is none or the master folder cannot be read.
char* pickAndAllocLatestFromMaster(const char* masterFolder, const char* name);
// The same without the "[PickFolder]" lines: for telling whether what is
// installed changed while a run waited.
char* allocLatestQuietly(const char* masterFolder, const char* name);

// The package's version (a Tail field) as compared with installed ones.
int32_t versionNumber(const char* text);

// Renames this run's temp folder to its version folder (doRename, which falls
// back to copying into a version folder that already exists). Where the temp
// folder was made closed (a master folder that others can change), it must
// still be this run's own closed folder before the rename, and so must the
// version folder after it; otherwise another user swapped it:
// "[Extractor] Refusing %s: it is not this run's own folder any more\n", what
// this run renamed under the version name is removed, and the step fails
// with exit code 1. A renamed temp folder is no longer removed when the run
// fails; one whose rename fell back to a copy stays registered, so a failed
// run removes the duplicate. True when renamed, false when copied.
Result<bool> installTempFolder(const char* tempFolder, const char* versionFolder);

// Which of the two folders holds the files this run installed, for the
// programs it still runs from them: the version folder, unless the rename
// fell back to a copy into a version folder that a run as root must not run
// anything from (another user can change it); then the temp folder, which
// this run made and which holds the same files.
const char* folderToUse(bool renamed, const char* tempFolder, const char* versionFolder);

// Gives a version folder that this run installed the mode 0777 of every
// version folder: at once (chmod777), or, for one of this run's closed
// folders, once the run has started its last program (openWhenRunEnds).
void openVersionFolder(const char* versionFolder);

// Applies master/QVApps/JreNameOverride to the runtime name held in a buffer
// of the given capacity. "-" keeps the name. The file is read as
// openQvAppsFile opens it; a name holding "/" or a control character, or
// equal to "." or "..", is ignored:
// "[JREOverride] Ignoring JRE name override: not a plain name, keeping %s\n".
// Fails (exit code 1) when the file's path would not fit.
Status applyJreNameOverride(const char* masterFolder, char* runtimeName, int capacity);

// Opens a file of master/QVApps (the runtime name override, the stored JVM
// options) for reading: anybody may write there in an all-users install, so
// no link is followed on the way or at the name, and only a regular file is
// opened (a FIFO would hold the run). nullptr when it is absent, or refused
// ("[Extractor] Not reading %s: %s\n" with the reason); errno tells which
// (ENOENT: absent; ELOOP: a link; EINVAL: not a regular file).
FILE* openQvAppsFile(const char* path);
