// The process-wide log.
//
// Every message goes to the log file (once one is set) and then to standard
// output, each prefixed "+%-8llu " with the milliseconds since the previous
// message ended. Both destinations are flushed after every message so that a
// run that dies abruptly still leaves a complete log. Only the main thread
// logs; other threads print directly.
#pragma once

#include <cstdint>
#include <cstdio>

void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Error banner, the message, error banner: three prefixed lines.
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logStartSection(const char* name);
void logEndSection(const char* name);

// Stores the stream as the log file; a previous one is not closed. nullptr
// keeps the log on standard output only.
void setFileToLogTo(FILE* stream);
FILE* getFileToLogTo();
// Logs "[Utils] Closing logging file.\n", then closes the log file.
void closeLoggedFile();
void printWorkingDir();

// Wall-clock milliseconds since the Unix epoch.
uint64_t systemTimeMillis();
// The millisecond within the current second (0-999).
int getJustMillis();
// Seconds * 1000 + milliseconds, wrapping as an unsigned 32-bit number: only
// ever used as a unique token in file names.
uint32_t getCurrentTimeMillis();
// One nanosleep; a signal ends it early.
void millisleep(long ms);

// For tests: forget the previous message's time stamp.
void resetLogClock();
// For tests: pretend the previous message ended at this clock reading
// (milliseconds since the epoch), to show how a long gap is printed.
void setLastLogTimestamp(uint64_t millis);
