// The run's log file: <folder>/logs/Wrapper-<local date and time>-<ms>.log.
#pragma once

// Creates the folder and its "logs" folder, opens a new log file there (mode
// "w") and makes it the log file. When the file cannot be opened the log
// stays on standard output, without a message.
void setupFileLogging(const char* folder);
