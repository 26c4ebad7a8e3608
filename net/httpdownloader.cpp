#include "net/httpdownloader.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/handles.h"
#include "common/safefile.h"
#include "net/libcurl.h"

namespace {

constexpr long kDefaultConnectSeconds = 30;
constexpr long kMaxRedirects = 5;
constexpr int kBarColumns = 40;
// libcurl's receive buffer (16 KB by default): a larger one means fewer
// reads, writes and progress calls on a fast link. 512 KB is the largest
// that every libcurl accepts.
constexpr long kReceiveBufferBytes = 256 * 1024;
// A time limit longer than this (about 30 years) is as good as none, and
// keeps the deadline arithmetic far from overflowing.
constexpr long kLongestLimitSeconds = 1000L * 1000 * 1000;
// A retry needs a new connection, and its time-out is measured from a
// slightly later start than ours: with less than this left of the time
// limit (often a millisecond or two after a first attempt that ran into
// it) a retry could only fail.
constexpr long long kShortestRetryMs = 1000;
constexpr const char* kWebProtocols = "http,https";
constexpr const char* kSecureProtocols = "https";

// Written by the test setter before a download starts; the worker only reads.
long connectSeconds = kDefaultConnectSeconds;
long lowSpeedCapSeconds = 0;  // 0: the limits' window as it is

// How an attempt ended, which decides whether the retry without proxy is
// worth making: a refusal is the server's doing, no proxy to blame.
enum class AttemptEnd { Done, Failed, Refused, NotStarted };

// One attempt's view of the target and of what the body may still add.
struct Attempt {
    const DownloadRequest* request;
    FILE* stream;
    const Libcurl* lib;
    CURL* curl = nullptr;
    unsigned long long room = 0;  // bytes the body may still add
    bool overLimit = false;       // the body went past the limit
};

// What is left of a download's time limit, counted from construction.
class Deadline {
public:
    explicit Deadline(long seconds)
        : unlimited_(seconds <= 0),
          end_(std::chrono::steady_clock::now() + std::chrono::seconds(std::min(seconds, kLongestLimitSeconds))) {}

    // True when there is a limit and too little of it is left to retry.
    bool tooLittleForARetry() const { return !unlimited_ && remainingMs() < kShortestRetryMs; }

    // CURLOPT_TIMEOUT_MS for an attempt starting now: 0 (none) without a
    // limit, otherwise what is left, at least 1 so that it never means none.
    long attemptTimeoutMs() const {
        if (unlimited_) return 0;
        return static_cast<long>(std::clamp<long long>(remainingMs(), 1, LONG_MAX));
    }

private:
    long long remainingMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
    }

    bool unlimited_;
    std::chrono::steady_clock::time_point end_;
};

const DownloadLimits& limitsOf(const DownloadRequest& request) {
    return request.limits != nullptr ? *request.limits : kArchiveLimits;
}

unsigned long long allowedBytes(const DownloadLimits& limits) {
    return limits.maxBytes > 0 ? static_cast<unsigned long long>(limits.maxBytes) : 0;
}

// The limits' low-speed window, shortened by the test setter's cap.
long lowSpeedWindow(const DownloadLimits& limits) {
    const long window = std::max(limits.lowSpeedSeconds, 0L);
    return lowSpeedCapSeconds > 0 ? std::min(window, lowSpeedCapSeconds) : window;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// prefix is in lower case; letters compare as ASCII, whatever the locale.
bool startsWithIgnoringCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (*text == '\0' || asciiLower(*text) != *prefix) return false;
    }
    return true;
}

// The schemes a redirect from url may go to, in libcurl's list form: a
// download that started on https never continues in the clear. nullptr for
// a URL that is neither http nor https (any case).
const char* redirectProtocolsFor(const char* url) {
    if (url == nullptr) return nullptr;
    if (startsWithIgnoringCase(url, "https://")) return kSecureProtocols;
    if (startsWithIgnoringCase(url, "http://")) return kWebProtocols;
    return nullptr;
}

// The only URLs a download starts from.
bool isDownloadableUrl(const char* url) { return redirectProtocolsFor(url) != nullptr; }

bool isRedirect(long status) { return status >= 300 && status < 400; }

// The body of a followed redirect never reaches here (libcurl drops it), so
// a 3xx seen here is one that will not be followed: its body is refused,
// which ends the attempt, and nothing of it lands in the file. A piece that
// would take the body past the limit is refused whole, so nothing beyond
// the limit is written; this also catches a body that announced no length.
size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
    Attempt* attempt = static_cast<Attempt*>(userdata);
    long status = 0;
    attempt->lib->easyGetinfo(attempt->curl, CURLINFO_RESPONSE_CODE, &status);
    if (isRedirect(status)) return 0;
    const size_t bytes = size * count;
    if (bytes > attempt->room) {
        attempt->overLimit = true;
        return 0;
    }
    attempt->room -= bytes;
    return fwrite(data, size, count, attempt->stream);
}

int xferinfo(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    return progress_func(clientp, static_cast<double>(dltotal), static_cast<double>(dlnow),
                         static_cast<double>(ultotal), static_cast<double>(ulnow));
}

long protocolMask(const char* protocols) {
    return strcmp(protocols, kSecureProtocols) == 0 ? static_cast<long>(CURLPROTO_HTTPS)
                                                    : static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS);
}

// libcurl before 7.85 knows only the older bit-mask options.
bool setProtocols(const Libcurl& lib, CURL* curl, CURLoption listOption, CURLoption maskOption,
                  const char* protocols) {
    if (lib.easySetopt(curl, listOption, protocols) == CURLE_OK) return true;
    return lib.easySetopt(curl, maskOption, protocolMask(protocols)) == CURLE_OK;
}

// Only http and https are spoken, and a redirect from https stays on https.
// The URL itself was checked before the attempt, so a libcurl that takes
// neither form of the first option loses nothing; one that cannot be told
// where redirects may go does not follow them at all.
void restrictProtocols(const Libcurl& lib, CURL* curl, const char* url) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    setProtocols(lib, curl, CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS, kWebProtocols);
    const char* redirects = redirectProtocolsFor(url);
    if (redirects == nullptr ||
        !setProtocols(lib, curl, CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS, redirects)) {
        lib.easySetopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    }
#pragma GCC diagnostic pop
}

void setLimits(const Libcurl& lib, CURL* curl, const DownloadLimits& limits, long timeoutMs) {
    if (limits.maxBytes > 0) {
        lib.easySetopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    }
    lib.easySetopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    lib.easySetopt(curl, CURLOPT_LOW_SPEED_LIMIT, std::max(limits.lowSpeedBytesPerSecond, 0L));
    lib.easySetopt(curl, CURLOPT_LOW_SPEED_TIME, lowSpeedWindow(limits));
}

void setOptions(Attempt* attempt, bool withoutProxy, long timeoutMs) {
    const Libcurl& lib = *attempt->lib;
    CURL* curl = attempt->curl;
    const char* url = attempt->request->url;
    lib.easySetopt(curl, CURLOPT_URL, url);
    lib.easySetopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    lib.easySetopt(curl, CURLOPT_WRITEDATA, attempt);
    lib.easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib.easySetopt(curl, CURLOPT_XFERINFOFUNCTION, xferinfo);
    lib.easySetopt(curl, CURLOPT_XFERINFODATA, const_cast<DownloadProgress*>(&attempt->request->progress));
    if (withoutProxy) lib.easySetopt(curl, CURLOPT_PROXY, "");

    lib.easySetopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easySetopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    restrictProtocols(lib, curl, url);
    lib.easySetopt(curl, CURLOPT_FAILONERROR, 1L);
    lib.easySetopt(curl, CURLOPT_CONNECTTIMEOUT, connectSeconds);
    setLimits(lib, curl, limitsOf(*attempt->request), timeoutMs);
    lib.easySetopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easySetopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    lib.easySetopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
}

// A fresh handle and a fresh count for the next attempt on the same target.
void resetAttempt(Attempt* attempt, CURL* curl) {
    attempt->curl = curl;
    attempt->room = allowedBytes(limitsOf(*attempt->request));
    attempt->overLimit = false;
}

void reportUnusableRedirect(long status) {
    fprintf(stderr, "[HttpDownloader] curl_easy_perform() failed: redirect %ld without a usable target\n", status);
}

// Reports a failed transfer on standard error and says whether a retry
// could fare better.
AttemptEnd reportFailure(const Attempt& attempt, CURLcode result, long status) {
    if (result == CURLE_FILESIZE_EXCEEDED || (result == CURLE_WRITE_ERROR && attempt.overLimit)) {
        fprintf(stderr, "[HttpDownloader] curl_easy_perform() failed: the body is larger than %lld bytes\n",
                static_cast<long long>(allowedBytes(limitsOf(*attempt.request))));
        return AttemptEnd::Refused;
    }
    if (result == CURLE_WRITE_ERROR && isRedirect(status)) {
        reportUnusableRedirect(status);
        return AttemptEnd::Failed;
    }
    fprintf(stderr, "[HttpDownloader] curl_easy_perform() failed: %s\n", attempt.lib->easyStrerror(result));
    // The URL was checked before the attempt, so a refused scheme is one a
    // redirect asked for.
    return result == CURLE_UNSUPPORTED_PROTOCOL ? AttemptEnd::Refused : AttemptEnd::Failed;
}

// Runs one transfer into the attempt's stream.
AttemptEnd perform(const Attempt& attempt) {
    const CURLcode result = attempt.lib->easyPerform(attempt.curl);
    long status = 0;
    attempt.lib->easyGetinfo(attempt.curl, CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK) return reportFailure(attempt, result, status);
    if (isRedirect(status)) {
        reportUnusableRedirect(status);
        return AttemptEnd::Failed;
    }
    return fflush(attempt.stream) == 0 ? AttemptEnd::Done : AttemptEnd::Failed;
}

void flushBoth() {
    fflush(stdout);
    fflush(stderr);
}

// The first attempt, through the proxy settings of the environment, with
// its steps printed.
AttemptEnd firstAttempt(Attempt* attempt, long timeoutMs) {
    puts("[HttpDownloader] Kickstarting curl");
    fflush(stdout);
    CurlPtr curl(newCurlHandle(*attempt->lib));
    if (!curl) {
        puts("[HttpDownloader] Unable to initialise CURL!");
        fflush(stdout);
        return AttemptEnd::NotStarted;
    }
    resetAttempt(attempt, curl.get());
    puts("[HttpDownloader] Setting up download options");
    fflush(stdout);
    setOptions(attempt, false, timeoutMs);
    puts("[HttpDownloader] Starting download");
    fflush(stdout);
    const AttemptEnd end = perform(*attempt);
    puts("[HttpDownloader] Done download");
    flushBoth();
    curl.reset();
    attempt->curl = nullptr;
    puts("[HttpDownloader] Cleaned up");
    flushBoth();
    return end;
}

// The retry, with any proxy switched off.
AttemptEnd retryWithoutProxy(Attempt* attempt, long timeoutMs) {
    CurlPtr curl(newCurlHandle(*attempt->lib));
    if (!curl) return AttemptEnd::NotStarted;
    resetAttempt(attempt, curl.get());
    setOptions(attempt, true, timeoutMs);
    const AttemptEnd end = perform(*attempt);
    attempt->curl = nullptr;
    return end;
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

void setDownloadTimeoutsForTests(long connect, long lowSpeed) {
    connectSeconds = connect > 0 ? connect : kDefaultConnectSeconds;
    lowSpeedCapSeconds = lowSpeed > 0 ? lowSpeed : 0;
}

int progress_func(void* clientp, double dltotal, double dlnow, double /*ultotal*/, double /*ulnow*/) {
    if (dltotal == 0) return 0;
    const double fraction = dlnow / dltotal;
    printf("%3.0f%% [", fraction * 100);
    const long filled = lround(fraction * kBarColumns);
    long printed = 0;
    for (; printed < filled; ++printed) putchar('=');
    for (; printed < kBarColumns; ++printed) putchar(' ');
    printf("]\r");
    fflush(stdout);
    const auto* progress = static_cast<const DownloadProgress*>(clientp);
    if (progress != nullptr && *progress) (*progress)(static_cast<int>(fraction * 100));
    return 0;
}

bool runDownload(const DownloadRequest& request) {
    const Deadline deadline(limitsOf(request).maxSeconds);
    FilePtr stream(openFileReplacing(request.path));
    if (!stream) {
        fprintf(stderr, "[HttpDownloader] Unable to open %s for writing: %s\n", request.path, strerror(errno));
        fflush(stderr);
        return false;
    }
    // The target is emptied all the same, so nothing stale is taken for
    // what this URL would have given.
    if (!isDownloadableUrl(request.url)) {
        fprintf(stderr, "[HttpDownloader] Refusing %s: only http and https URLs are downloaded\n",
                request.url != nullptr ? request.url : "(no URL)");
        fflush(stderr);
        return false;
    }
    const Libcurl* lib = libcurl();
    if (lib == nullptr) {
        fflush(stderr);
        return false;
    }
    printf("[HttpDownloader] Starting download of %s to %s...\n", request.url, request.path);
    fflush(stdout);

    Attempt attempt{&request, stream.get(), lib};
    const AttemptEnd first = firstAttempt(&attempt, deadline.attemptTimeoutMs());
    if (first == AttemptEnd::Done) return true;
    if (first == AttemptEnd::NotStarted) return false;

    if (first == AttemptEnd::Refused || deadline.tooLittleForARetry()) {
        emptyTarget(stream.get());
        return false;
    }
    puts("[HttpDownloader] Initial download failed. Retrying...");
    flushBoth();
    emptyTarget(stream.get());
    const bool worked = retryWithoutProxy(&attempt, deadline.attemptTimeoutMs()) == AttemptEnd::Done;
    if (!worked) emptyTarget(stream.get());
    fflush(stdout);
    return worked;
}

// The worker is joined when it goes out of scope, before the result is read.
bool downloadFile(const char* url, const char* path, const DownloadLimits& limits,
                  const DownloadProgress& progress) {
    const DownloadRequest request{url, path, &limits, progress};
    bool worked = false;
    try {
        const std::jthread worker([&request, &worked] { worked = runDownload(request); });
    } catch (const std::system_error& error) {
        fprintf(stderr, "[HttpDownloader] Unable to start the download thread: %s\n", strerror(error.code().value()));
        fflush(stderr);
        return false;
    }
    return worked;
}
