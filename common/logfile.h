// The run's log file: <folder>/logs/Wrapper-<local date and time>-<ms>.log.
#pragma once

#include "common/result.h"

// The folder of the log files inside the master folder, and what every log
// file's name starts and ends with (common/logretention.h keeps them few).
inline constexpr char kLogsFolderName[] = "logs";
inline constexpr char kLogFilePrefix[] = "Wrapper-";
inline constexpr char kLogFileSuffix[] = ".log";

// Creates the folder and its "logs" folder, opens a new log file there (mode
// "w": created, or an earlier file of that name replaced) and makes it the
// log file. When the file cannot be created (with the reason logged), or the
// way to it leads through a link another user could have planted, the log
// stays on standard output. A path that would not fit fails with exit code 1
// ("Path too long" logged), before anything is created.
Status setupFileLogging(const char* folder);

// The name (inside logs/) of the log file that setupFileLogging opened for
// this run, or nullptr while the log goes to standard output only.
const char* runLogFileName();
