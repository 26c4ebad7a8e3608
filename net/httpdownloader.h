// Downloading one URL into one file with libcurl.
//
// The transfer runs on a worker thread that the caller waits for at once, so
// the main thread is blocked for the whole download while the splash refresh
// thread keeps drawing. A text progress bar goes to standard output and the
// caller's progress callback follows it (the launcher's drives the splash
// bar). One download runs at a time.
//
// The update server may be hostile, so every download has limits (the body's
// size, the time the whole call may take, the slowest speed put up with), and
// only http and https are ever spoken: for the URL given and for every
// redirect. A redirect never leaves https for http.
//
// A failed attempt is tried once more with any proxy switched off, because
// that retry exists for proxy trouble; failures that are the server's doing
// (a body over the size limit, a redirect to a refused scheme) are not tried
// again, nor is anything once less than a second of the time limit is left;
// the retry only gets what the first attempt left of it.
//
// Messages go straight to standard output ("curl_easy_perform() failed" and
// the refusals to standard error), not through the log: the worker must not
// log.
//
// An attempt fails when libcurl reports an error, which includes:
//   - an HTTP status of 400 or more (nothing of the error page is kept);
//   - a redirect that cannot be followed: more than 5 in a row, or one to a
//     scheme other than http or https (https only when the URL given is
//     https); a 3xx answer that is not followed (no Location) fails too, and
//     no 3xx body is ever written;
//   - a body larger than the limit, whether announced by Content-Length or
//     found while it arrives (without a length, chunked or not); nothing
//     beyond the limit is ever written, and standard error says
//     "curl_easy_perform() failed: the body is larger than N bytes";
//   - no connection within 30 seconds, fewer bytes per second than the
//     limit over the low-speed window, or the time limit reached;
//   - an HTTPS peer whose certificate does not verify against the system's
//     CA store, or whose name does not match;
//   - a transfer cut before the announced length.
// After a failed attempt the target file is emptied, so a retried body never
// follows bytes of the first one and a failed download leaves an empty file.
#pragma once

#include <functional>

// What one download may take from the server.
struct DownloadLimits {
    long long maxBytes;           // the body may hold at most this many bytes (0 or less: none at all)
    long maxSeconds;              // the whole download (both attempts together) ends after this; 0 = no limit
    long lowSpeedBytesPerSecond;  // a transfer slower than this ...
    long lowSpeedSeconds;         // ... for this long is abandoned (0 in either: never)
};

// The runtime version file: a few digits, so a few KiB at most, and soon.
inline constexpr DownloadLimits kVersionFileLimits{4096, 30, 1024, 60};
// The runtime archive: large, and as slow as the user's line is.
inline constexpr DownloadLimits kArchiveLimits{2LL * 1024 * 1024 * 1024, 0, 1024, 60};

// Where a download reports how far it got: the percentage of the announced
// size, truncated ("%3.0f" of the bar rounds, this does not). Called on the
// worker thread. Empty: the percentage goes nowhere.
using DownloadProgress = std::function<void(int percent)>;

// What downloadFile hands the worker: everything stays valid until the
// worker has ended.
struct DownloadRequest {
    const char* url;
    const char* path;
    const DownloadLimits* limits = &kArchiveLimits;  // nullptr: kArchiveLimits as well
    DownloadProgress progress;
};

// Downloads url into the file at path (created through the safe-file
// helpers: a link planted under the name is replaced, never written
// through), within limits, on a worker thread; progress receives the
// percentages. Blocks until the worker has ended. True when one of the two
// attempts succeeded. False without any transfer when the file cannot be
// created, the worker cannot be started ("[HttpDownloader] Unable to start
// the download thread: <reason>" on standard error), or url is not an http
// or https URL (then the file is left empty and standard error says
// "[HttpDownloader] Refusing <url>: only http and https URLs are downloaded").
bool downloadFile(const char* url, const char* path, const DownloadLimits& limits = kArchiveLimits,
                  const DownloadProgress& progress = {});

// The worker's body, run on the calling thread: both attempts into the
// request's file. True when one of them succeeded.
bool runDownload(const DownloadRequest& request);

// libcurl's progress callback: prints the bar "%3.0f%% [" + 40 columns of
// "=" and blanks + "]\r" and hands the percentage, truncated, to the
// DownloadProgress that clientp points at (nullptr, or an empty one: to
// nobody). Nothing happens while the total is 0 (not announced yet). Upload
// figures are ignored. Always returns 0: it never aborts a transfer.
int progress_func(void* clientp, double dltotal, double dlnow, double ultotal, double ulnow);

// For tests only, so that a stalled server need not be waited for a minute:
// the connect time-out (30 seconds by default) and a cap on the low-speed
// window (the limits' own window when it is shorter). A value of 0 or less
// restores the default: 30 seconds, and no cap.
void setDownloadTimeoutsForTests(long connectSeconds, long lowSpeedSeconds);
