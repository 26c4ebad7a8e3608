// What is left to do with the folders of a run when it ends.
#pragma once

// Folders this run created and is filling (temp folders of an install).
// Until keepAfterRun is called for them (after they were renamed into place,
// or when their content must stay), a failed run removes them with a log
// line each. The path is copied.
void removeIfRunFails(const char* folder);
void keepAfterRun(const char* folder);
// True when this run created the folder and it is still registered.
bool madeByThisRun(const char* folder);

// Version folders that this run made so that only it can enter them (in a
// master folder that other users can change), and that get the mode 0777 of
// every version folder once the run has started its last program from them.
// The path is copied.
void openWhenRunEnds(const char* folder);
// A folder whose mode this run changed for the time it works (the sticky bit
// on a shared master folder) and that gets mode back when the run ends,
// after the folders of openWhenRunEnds. The path is copied.
void restoreModeWhenRunEnds(const char* folder, unsigned mode);

// Gives the registered folders mode 0777 now ("[ChMod] Executing chmod 777
// \"%s\"\n" each) and forgets them. Each is re-opened by name and changed
// only while it is still one of this run's closed folders; false when one is
// not ("[Extractor] %s is not this run's own folder any more; left as it
// is\n"): another user put something else under its name. Then gives the
// folders of restoreModeWhenRunEnds their mode back
// ("[ChMod] Executing chmod %o \"%s\"\n").
bool openRunFoldersNow();

// The folders' part of ending a run with the code: openRunFoldersNow, and
// when the code is not 0 the folders registered with removeIfRunFails are
// removed ("[Extractor] Removed unfinished folder %s\n" each, or
// "[Extractor] Could not remove unfinished folder %s\n").
void finishRunFolders(int code);
