// Downloading one URL into one file with libcurl.
//
// The transfer runs on a worker thread that the caller waits for at once, so
// the main thread is blocked for the whole download while the splash refresh
// thread keeps drawing. A text progress bar goes to standard output and the
// splash bar follows it. A failed transfer is tried once more with any proxy
// switched off. One download runs at a time.
//
// Messages go straight to standard output ("curl_easy_perform() failed" to
// standard error), not through the log: the worker must not log.
//
// An attempt fails when libcurl reports an error, which includes:
//   - an HTTP status of 400 or more (nothing of the error page is kept);
//   - a redirect that cannot be followed: more than 5 in a row, or one to a
//     scheme other than http or https; a 3xx answer that is not followed
//     (no Location) fails too, and no 3xx body is ever written;
//   - no connection within 30 seconds, or fewer than 1 byte per second over
//     60 seconds;
//   - an HTTPS peer whose certificate does not verify against the system's
//     CA store, or whose name does not match;
//   - a transfer cut before the announced length.
// After a failed attempt the target file is emptied, so a retried body never
// follows bytes of the first one and a failed download leaves an empty file.
#pragma once

// Set to false at the start of every downloadFile and to true by the worker
// when an attempt succeeds; read after the worker has ended.
extern bool downloadWorked;

// What downloadFile hands the worker: both strings stay valid until the
// worker has ended.
struct DownloadRequest {
    const char* url;
    const char* path;
};

// Downloads url into the file at path (created through the safe-file
// helpers: a link planted under the name is replaced, never written
// through). Blocks until the worker has ended. True when one of the two
// attempts succeeded. False without any transfer when the file cannot be
// created or the worker cannot be started.
bool downloadFile(const char* url, const char* path);

// The worker thread's body; request is a DownloadRequest. Returns nullptr.
void* downloadThread(void* request);

// libcurl's progress callback: prints the bar "%3.0f%% [" + 40 columns of
// "=" and blanks + "]\r" and hands the percentage, truncated, to the splash.
// Nothing happens while the total is 0 (not announced yet). Upload figures
// are ignored. Always returns 0: it never aborts a transfer.
int progress_func(void* clientp, double dltotal, double dlnow, double ultotal, double ulnow);

// Where progress_func sends the truncated percentage: setProgress of the
// splash unless a test put its own recorder in place (nullptr restores it).
using DownloadProgressSink = void (*)(int percent);
void setDownloadProgressSink(DownloadProgressSink sink);

// For tests only, so that a stalled server need not be waited for a minute:
// the connect time-out and the low-speed window, in seconds (30 and 60).
// A value of 0 or less restores the default.
void setDownloadTimeoutsForTests(long connectSeconds, long lowSpeedSeconds);
