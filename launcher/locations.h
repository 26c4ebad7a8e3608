// Install locations: the shared directory, the master folder, version and
// temp folders, picking the newest installed version, and the runtime name
// override file.
//
// Version folder: <master>/Ravelkit-<name>-<version>-complete
// Temp folder:    <master>/RavelkitTemp-<seconds>-<entries in master>-app
// Versions are decimal texts compared as signed 32-bit numbers after atol as
// the 32-bit target computes it (atol32: out-of-range texts saturate).
#pragma once

#include <cstdint>

// "/opt" for "perm_all", else the user's home folder (password database entry
// of the real user id) + "/.Ravelkit", which is created. A new kPathMax heap
// string owned by the caller.
char* locateSharedDirectory(const char* installType);

// Writes master + "/Ravelkit-" + name + "-" + version + "-complete" into out
// (kPathMax bytes) and returns out.
char* makeAppFolder(char* out, const char* masterFolder, const char* name, const char* version);
// Writes a temp folder path into out (kPathMax bytes) and returns out; name and
// version take no part in it.
char* makeAppTempFolder(char* out, const char* masterFolder, const char* name, const char* version);

// Forms a temp folder name with makeAppTempFolder and creates it exclusively
// (never through a planted link), with mode 0777 like makeDir. A name that
// is taken by something this run did not make is skipped: the count part is
// increased until a free name is found (logged). A folder this run made and
// still holds (a temp folder left after a rename fell back to a copy) is
// taken as it is. The folder is registered with removeIfRunFails. Writes
// the path into out (kPathMax bytes); 0 on success, -1 when the folder
// cannot be created (errno set; typically EACCES in an all-users install
// without root rights).
int makeRunTempFolder(char* out, const char* masterFolder);
// As makeRunTempFolder for a name already formed with makeAppTempFolder.
int createRunTempFolder(char* path);

// True when name has the temp folder form "RavelkitTemp-<digits>-<digits>-app".
bool isTempFolderName(const char* name);
// Removes the temp folders (names of the temp form, folders only, links and
// other files left alone, nothing followed) that killed runs left in the
// master folder, logging each. Only while holding the install lock: then no
// running launcher is using one.
void removeLeftoverTempFolders(const char* masterFolder);

// 0 when the text between the first and second "-" equals name exactly.
int checkAppFolderName(const char* folderName, const char* name);
// The text between the second and third "-" as a signed 32-bit number
// (atol32); -1 when the name has fewer than three "-".
int32_t pickVersionFromAppFolderName(const char* folderName);
// Entry name of the newest version folder for name (heap, caller owns it), or
// nullptr when there is none or the master folder cannot be read.
char* pickAndAllocLatestFromMaster(const char* masterFolder, const char* name);

// The package's version (a Tail field) as compared with installed ones.
int32_t versionNumber(const char* text);

// Applies master/QVApps/JreNameOverride to the runtime name held in a buffer
// of the given capacity. "-" keeps the name.
void applyJreNameOverride(const char* masterFolder, char* runtimeName, int capacity);
