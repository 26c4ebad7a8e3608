// Keeping a master folder's logs/ folder from growing without end.
//
// Every start writes one log file, logs/Wrapper-<date>-<ms>.log
// (common/logfile.h). A run that holds the install lock (common/installlock.h)
// keeps the newest kLogFilesKept of them, its own among them, and removes the
// rest; the caller takes care of the lock, so that two launchers never trim
// the folder at once and a start never waits for it.
//
// What counts as a log file: a regular file whose name starts with
// "Wrapper-" and ends in ".log". Anything else under such a name (a symbolic
// link, a folder, a pipe) is neither followed, nor counted, nor removed; other
// names are left alone.
//
// Which are the newest: by modification time (the time of the last line its
// run wrote), equal times by name. Not by the date in the name: that is local
// time, which goes back an hour when summer time ends and moves with the time
// zone, while a modification time does neither.
//
// The folder is opened by the safe walk (common/safefile.h): a logs/ that is
// a link another user could have planted is refused, not listed. It is
// listed once through that descriptor, each entry is looked at with lstat
// semantics relative to it, and a file is removed with unlinkat relative to
// it: no name is resolved again through a path, and a name swapped for a link
// or a folder after the look is at most unlinked itself (a link), never
// followed.
#pragma once

inline constexpr int kLogFilesKept = 50;

struct LogTrimOutcome {
    int removed = 0;  // old log files removed
    int failed = 0;   // old log files that could not be removed
};

// Keeps the newest keep log files of <masterFolder>/logs and removes the
// older ones. runLog is the name (inside logs/) of this run's own log file,
// or nullptr: it is never removed and, when present, is one of the kept.
// Nothing happens when the folder cannot be opened (only a planted link is
// logged, by the safe walk) or holds no more than keep log files; nothing
// is logged then. When any were removed, one line:
//   "[Logs] Removed %d old log file(s), keeping the newest %d\n"
// ("file" for one); when any could not be removed, one line:
//   "[Logs] Unable to remove %d old log file(s) (%s: %s)\n"
// naming the first of them and the reason. A run is never failed by it.
LogTrimOutcome removeOldLogFiles(const char* masterFolder, const char* runLog, int keep = kLogFilesKept);
