#include "net/httpdownloader.h"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/handles.h"
#include "common/safefile.h"
#include "splash/splash.h"

bool downloadWorked = false;

namespace {

constexpr long kDefaultConnectSeconds = 30;
constexpr long kDefaultLowSpeedSeconds = 60;
constexpr long kLowSpeedBytesPerSecond = 1;
constexpr long kMaxRedirects = 5;
constexpr int kBarColumns = 40;
// libcurl's receive buffer (16 KB by default): a larger one means fewer
// reads, writes and progress calls on a fast link. 512 KB is the largest
// that every libcurl accepts.
constexpr long kReceiveBufferBytes = 256 * 1024;

// Written by the test setter before a download starts; the worker only reads.
long connectSeconds = kDefaultConnectSeconds;
long lowSpeedSeconds = kDefaultLowSpeedSeconds;

DownloadProgressSink progressSink = nullptr;

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;

// One attempt's view of the target.
struct Attempt {
    CURL* curl;
    FILE* stream;
};

bool isRedirect(long status) { return status >= 300 && status < 400; }

// The body of a followed redirect never reaches here (libcurl drops it), so
// a 3xx seen here is one that will not be followed: its body is refused,
// which ends the attempt, and nothing of it lands in the file.
size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
    const Attempt* attempt = static_cast<const Attempt*>(userdata);
    long status = 0;
    curl_easy_getinfo(attempt->curl, CURLINFO_RESPONSE_CODE, &status);
    if (isRedirect(status)) return 0;
    return fwrite(data, size, count, attempt->stream);
}

int xferinfo(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    return progress_func(clientp, static_cast<double>(dltotal), static_cast<double>(dlnow),
                         static_cast<double>(ultotal), static_cast<double>(ulnow));
}

// Redirects are followed to http and https only. libcurl before 7.85 knows
// only the older bit-mask option; without either, redirects are not
// followed at all.
void restrictRedirects(CURL* curl) {
    if (curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) ==
        CURLE_OK) {
        return;
    }
#pragma GCC diagnostic pop
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
}

void setOptions(CURL* curl, const char* url, Attempt* attempt, bool withoutProxy) {
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, attempt);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, xferinfo);
    if (withoutProxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");

    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    restrictRedirects(curl);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
}

// Runs one transfer into the stream; true when it succeeded. A failure is
// reported on standard error.
bool perform(CURL* curl, FILE* stream) {
    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (result == CURLE_WRITE_ERROR && isRedirect(status)) {
            fprintf(stderr, "[HttpDownloader] curl_easy_perform() failed: redirect %ld without a usable target\n",
                    status);
        } else {
            fprintf(stderr, "[HttpDownloader] curl_easy_perform() failed: %s\n", curl_easy_strerror(result));
        }
        return false;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (isRedirect(status)) {
        fprintf(stderr, "[HttpDownloader] curl_easy_perform() failed: redirect %ld without a usable target\n",
                status);
        return false;
    }
    return fflush(stream) == 0;
}

// Drops whatever a failed attempt wrote.
void emptyTarget(FILE* stream) {
    fflush(stream);
    if (ftruncate(fileno(stream), 0) != 0) {
        fprintf(stderr, "[HttpDownloader] Unable to empty the target file: %s\n", strerror(errno));
    }
    rewind(stream);
}

}  // namespace

void setDownloadProgressSink(DownloadProgressSink sink) { progressSink = sink; }

void setDownloadTimeoutsForTests(long connect, long lowSpeed) {
    connectSeconds = connect > 0 ? connect : kDefaultConnectSeconds;
    lowSpeedSeconds = lowSpeed > 0 ? lowSpeed : kDefaultLowSpeedSeconds;
}

int progress_func(void* /*clientp*/, double dltotal, double dlnow, double /*ultotal*/, double /*ulnow*/) {
    if (dltotal == 0) return 0;
    const double fraction = dlnow / dltotal;
    printf("%3.0f%% [", fraction * 100);
    const long filled = lround(fraction * kBarColumns);
    long printed = 0;
    for (; printed < filled; ++printed) putchar('=');
    for (; printed < kBarColumns; ++printed) putchar(' ');
    printf("]\r");
    fflush(stdout);
    const int percent = static_cast<int>(fraction * 100);
    if (progressSink != nullptr) {
        progressSink(percent);
    } else {
        setProgress(percent);
    }
    return 0;
}

void* downloadThread(void* arg) {
    const DownloadRequest* request = static_cast<const DownloadRequest*>(arg);
    FilePtr stream(openFileReplacing(request->path));
    if (!stream) {
        fprintf(stderr, "[HttpDownloader] Unable to open %s for writing: %s\n", request->path, strerror(errno));
        fflush(stderr);
        return nullptr;
    }
    printf("[HttpDownloader] Starting download of %s to %s...\n", request->url, request->path);
    puts("[HttpDownloader] Kickstarting curl");
    fflush(stdout);

    CurlPtr first(curl_easy_init());
    if (!first) {
        puts("[HttpDownloader] Unable to initialise CURL!");
        fflush(stdout);
        return nullptr;
    }
    Attempt attempt{first.get(), stream.get()};
    puts("[HttpDownloader] Setting up download options");
    fflush(stdout);
    setOptions(first.get(), request->url, &attempt, false);
    puts("[HttpDownloader] Starting download");
    fflush(stdout);
    if (perform(first.get(), stream.get())) downloadWorked = true;
    puts("[HttpDownloader] Done download");
    fflush(stdout);
    fflush(stderr);
    first.reset();
    puts("[HttpDownloader] Cleaned up");
    fflush(stdout);
    fflush(stderr);

    if (!downloadWorked) {
        puts("[HttpDownloader] Initial download failed. Retrying...");
        fflush(stdout);
        fflush(stderr);
        emptyTarget(stream.get());
        CurlPtr second(curl_easy_init());
        if (second) {
            attempt.curl = second.get();
            setOptions(second.get(), request->url, &attempt, true);
            if (perform(second.get(), stream.get())) {
                downloadWorked = true;
            } else {
                emptyTarget(stream.get());
            }
        }
    }
    fflush(stdout);
    return nullptr;
}

bool downloadFile(const char* url, const char* path) {
    downloadWorked = false;
    DownloadRequest request{url, path};
    pthread_t worker;
    const int error = pthread_create(&worker, nullptr, downloadThread, &request);
    if (error != 0) {
        fprintf(stderr, "[HttpDownloader] Unable to start the download thread: %s\n", strerror(error));
        fflush(stderr);
        return false;
    }
    pthread_join(worker, nullptr);
    return downloadWorked;
}
