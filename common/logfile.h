// The run's log file: <folder>/logs/Wrapper-<local date and time>-<ms>.log.
#pragma once

#include "common/result.h"

// Creates the folder and its "logs" folder, opens a new log file there (mode
// "w": created, or an earlier file of that name replaced) and makes it the
// log file. When the file cannot be created (with the reason logged), or the
// way to it leads through a link another user could have planted, the log
// stays on standard output. A path that would not fit fails with exit code 1
// ("Path too long" logged), before anything is created.
Status setupFileLogging(const char* folder);
