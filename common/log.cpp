/*
 * Writes each message through writeMessage to the optional log file and then standard output,
 * keeping the time stamp behind the elapsed prefix; the error and section helpers are sequences of
 * such messages. The rest are clock and sleep helpers and test hooks that set that stored time
 * stamp.
 */
#include "common/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/handles.h"

namespace {

FILE* fileToLogTo = nullptr;
// When the previous message ended, in epoch milliseconds; 0 means none yet, so the first prefix is
// +0.
uint64_t lastTimestamp = 0;

constexpr const char* kErrorBanner = "*******************************************\n";
constexpr const char* kStartBanner = "++++++++++++++++++++++++++++++++++++++++++++++++\n";
constexpr const char* kEndBanner = "------------------------------------------------\n";

void writeMessage(const char* format, va_list args) {
    const uint64_t now = systemTimeMillis();
    const unsigned long long elapsed =
        lastTimestamp == 0 ? 0ULL : static_cast<unsigned long long>(now - lastTimestamp);
    // The file gets the message first, so it is complete up to the last line
    // even when standard output is a closed pipe.
    if (fileToLogTo != nullptr) {
        va_list copy;
        // vfprintf uses up a va_list, so the file gets a copy and standard output the original.
        va_copy(copy, args);
        fprintf(fileToLogTo, "+%-8llu ", elapsed);
        vfprintf(fileToLogTo, format, copy);
        va_end(copy);
        fflush(fileToLogTo);
    }
    fprintf(stdout, "+%-8llu ", elapsed);
    vfprintf(stdout, format, args);
    fflush(stdout);
    fflush(stderr);
    // Read after writing, so the next prefix counts from the end of this message, not its start.
    lastTimestamp = systemTimeMillis();
}

}  // namespace

void logMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeMessage(format, args);
    va_end(args);
}

void logError(const char* format, ...) {
    logMessage("%s", kErrorBanner);
    va_list args;
    va_start(args, format);
    writeMessage(format, args);
    va_end(args);
    logMessage("%s", kErrorBanner);
    fflush(stdout);
    fflush(stderr);
}

void logStartSection(const char* name) {
    logMessage("%s", kStartBanner);
    logMessage("+++ Start: %s\n", name);
    logMessage("%s", kStartBanner);
}

void logEndSection(const char* name) {
    logMessage("%s", kEndBanner);
    logMessage("--- End: %s\n", name);
    logMessage("%s", kEndBanner);
}

void setFileToLogTo(FILE* stream) { fileToLogTo = stream; }

FILE* getFileToLogTo() { return fileToLogTo; }

void closeLoggedFile() {
    // Logged first so the line still reaches the file; the global is cleared before FilePtr closes
    // the stream on return, so no later message writes to it.
    logMessage("[Utils] Closing logging file.\n");
    const FilePtr closing(fileToLogTo);
    fileToLogTo = nullptr;
}

void printWorkingDir() {
    std::string dir(1024, '\0');
    // An unreadable working directory is logged as an empty text.
    if (getcwd(dir.data(), dir.size()) == nullptr) dir.assign(1, '\0');
    logMessage("[Extractor] Working dir is '%s'\n", dir.c_str());
}

uint64_t systemTimeMillis() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000ULL + static_cast<uint64_t>(tv.tv_usec) / 1000ULL;
}

int getJustMillis() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return static_cast<int>(ts.tv_nsec / 1000000L);
}

uint32_t getCurrentTimeMillis() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    // Computed in 64 bits, then cut to 32: the value wraps about every 49.7 days.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000ULL +
                                 static_cast<uint64_t>(ts.tv_nsec / 1000000L));
}

void millisleep(long ms) {
    if (ms <= 0) return;
    timespec req{};
    req.tv_sec = ms / 1000;
    // Example: 1,250 ms becomes 1 s and 250,000,000 ns, keeping tv_nsec below one second as
    // nanosleep requires.
    req.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&req, nullptr);
}

void resetLogClock() { lastTimestamp = 0; }

void setLastLogTimestamp(uint64_t millis) { lastTimestamp = millis; }
