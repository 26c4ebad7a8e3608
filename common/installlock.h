// One install at a time per master folder.
//
// Two launchers started together (a double click, two sessions) must not
// both decide to install and then rename over each other's folders. The
// stretch from the decision to the last rename holds an exclusive lock on
// the master folder itself: flock on a descriptor of the folder, so no lock
// file ever appears among the version folders, and a launcher that is killed
// gives the lock up with its last descriptor. The descriptor is closed on
// exec: no child (the LZMA tool, java, the elevated run) inherits the lock.
#pragma once

// Takes the lock, waiting while another launcher holds it (logged once).
// True when held. False, logged, when the folder cannot be opened or locked
// (an all-users install not yet created, seen by an ordinary user): the run
// then goes on without the lock. Taking a held lock again is a no-op.
bool lockMasterFolder(const char* masterFolder);

// Gives the lock up; nothing when not held. Called before starting a process
// that takes the lock itself (the elevated run) and before the launch.
void unlockMasterFolder();

// Whether this process holds the lock now.
bool holdsMasterFolderLock();
