// Downloading over HTTP with the real libcurl from a real server on loopback.
#include "net/httpdownloader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/httpserver.h"
#include "tests/support/testca.h"
#include "tests/support/testsupport.h"

using namespace ravel::test;

namespace {

// What the splash bar was given.
std::vector<int> splashValues;
// Each download's progress callback lands here. The list is global, so SetUp clears it and the
// ProgressBar test clears it before each row; otherwise a test would also see percentages from
// earlier ones.
void recordSplash(int percent) { splashValues.push_back(percent); }

// gtest builds a new fixture object for each test, so every test gets its own HttpServer and
// TempDir. Routes, request counts and files from one test therefore never reach another.
class Downloader : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared first, so a test's check on splashValues, such as back() being 100 or the list
        // being empty, sees only this test's downloads.
        splashValues.clear();
        // Stalls end within seconds instead of a minute.
        setDownloadTimeoutsForTests(2, 2);
        // The machine's proxy settings must not decide where requests go.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY",
                                 "no_proxy", "NO_PROXY"}) {
            // The environment belongs to the whole process. Removing every listed name means only
            // a test that sets a proxy itself, such as http_proxy in the unreachable-proxy test,
            // has one.
            unsetenv(name);
        }
    }
    // Zeros turn SetUp's two-second override off again; the slow-server rows use 0 for "no cap" in
    // the same way.
    void TearDown() override {
        setDownloadTimeoutsForTests(0, 0);
        // Removed again because one test sets http_proxy with setenv. Left in place, it would send
        // later tests in this process through a closed port.
        unsetenv("http_proxy");
    }

    // One download's result and everything it printed, so a row can check the return value, the
    // file and the log lines together.
    struct Outcome {
        bool ok = false;
        std::string out;
        std::string err;
        // Left at 0 by download itself; only timedDownload fills it in.
        double seconds = 0;  // timedDownload only
    };
    // Without limits: kArchiveLimits. The percentages go to splashValues.
    static Outcome download(const std::string& url, const std::string& path,
                            const DownloadLimits* limits = nullptr) {
        // Given 2 and assigned to o.err below, this capture collects what the downloader writes to
        // stderr. The stdout capture is made after it, so it is destroyed before it.
        CaptureStdout err(2);
        CaptureStdout out;
        Outcome o;
        // A null limits pointer falls back to kArchiveLimits. recordSplash is the progress
        // callback, so every percentage the bar hands on ends up in splashValues.
        o.ok = downloadFile(url.c_str(), path.c_str(), limits != nullptr ? *limits : kArchiveLimits, recordSplash);
        // Both take() calls run while the captures are still alive, before the destructors give
        // the streams back.
        o.out = out.take();
        o.err = err.take();
        return o;
    }

    // The server's path downloaded over a target that holds stale bytes,
    // with the time it took.
    Outcome timedDownload(const std::string& path, const std::string& target, const DownloadLimits& limits) {
        // Stale bytes are written first, so a failed attempt that left the old file alone would
        // show: the rows expect an empty file after each failure.
        writeFile(target, "stale bytes from before");
        const auto start = std::chrono::steady_clock::now();
        Outcome o = download(server.url(path), target, &limits);
        // duration<double> keeps the fraction, for example 3.52 seconds, which the rows compare
        // with bounds such as 3.5 and 5.5.
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return o;
    }

    HttpServer server;
    TempDir dir;
};

// Only the body is set; status, headers and the other fields keep HttpReply's defaults.
HttpReply ok(const std::string& body) {
    HttpReply r;
    r.body = body;
    return r;
}

// A status reply with a body lets rows check that an error page such as "404 Not Found" never ends
// up in the target file.
HttpReply status(int code, const std::string& body) {
    HttpReply r;
    r.status = code;
    r.body = body;
    return r;
}

// The HTML body goes with the redirect so that "its body dropped" can be checked. The target file
// must hold only the final page, not this HTML.
HttpReply redirect(const std::string& location, int code = 302) {
    HttpReply r;
    r.status = code;
    // Assigning replaces any headers, so Location is the only header this helper sets.
    r.headers = {{"Location", location}};
    r.body = "<html>moved to " + location + "</html>\n";
    return r;
}

// This helper and the ones after it take the reply by value and return a changed copy. They nest,
// for example announcing(n, endless(ok(body))), with each one setting a single field.
HttpReply unannounced(HttpReply r) {
    r.announceLength = false;
    return r;
}

HttpReply chunked(HttpReply r) {
    r.chunked = true;
    return r;
}

HttpReply endless(HttpReply r) {
    r.endless = true;
    return r;
}

HttpReply announcing(long long length, HttpReply r) {
    r.announcedLength = length;
    return r;
}

HttpReply dripped(int bytesPerSecond, HttpReply r) {
    r.dripBytesPerSecond = bytesPerSecond;
    return r;
}

// The exact stderr line for a body over its cap. With maxBytes 299999 it reads "...the body is
// larger than 299999 bytes\n".
std::string tooLargeLine(long long maxBytes) {
    return "[HttpDownloader] curl_easy_perform() failed: the body is larger than " + std::to_string(maxBytes) +
           " bytes\n";
}

// An HTTPS server on 127.0.0.1 (python's, with the folder's certificate)
// that answers /index.txt with "secret\n", /to-https with a redirect there
// and /to-http with a redirect to the URL given; stopped on destruction.
class TlsServer {
public:
    // Writes the script into dir, forks a python3 child whose stdout is a pipe, and reads the port
    // number that the script prints once it is listening. cert.pem and key.pem must already be in
    // dir.
    TlsServer(const TempDir& dir, const std::string& httpTarget) {
        const std::string script =
            "import http.server, ssl, sys\n"
            "cert, key, http_target = sys.argv[1:4]\n"
            "routes = {'/index.txt': (200, None), '/to-https': (302, '/index.txt'), '/to-http': (302, http_target)}\n"
            "class Handler(http.server.BaseHTTPRequestHandler):\n"
            "    def do_GET(self):\n"
            "        status, location = routes.get(self.path, (404, None))\n"
            "        body = b'secret\\n' if status == 200 else b'elsewhere\\n'\n"
            "        self.send_response(status)\n"
            "        if location: self.send_header('Location', location)\n"
            "        self.send_header('Content-Length', str(len(body)))\n"
            "        self.end_headers()\n"
            "        self.wfile.write(body)\n"
            "    def log_message(self, *args): pass\n"
            "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            "ctx.load_cert_chain(cert, key)\n"
            "srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)\n"
            "srv.socket = ctx.wrap_socket(srv.socket, server_side=True)\n"
            "print(srv.server_address[1], flush=True)\n"
            "srv.serve_forever()\n";
        writeFile(dir.sub("serve.py"), script);
        int pipeFds[2];
        // A throw here or after a failed fork leaves the object unconstructed, so the destructor
        // never signals anything.
        if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // The child's stdout becomes the pipe's write end, so the script's print of the port
            // reaches the parent.
            dup2(pipeFds[1], 1);
            close(pipeFds[0]);
            // argv[1..3] are the certificate, the key and the plain-HTTP target, in the order the
            // script unpacks sys.argv[1:4].
            execl("/usr/bin/python3", "python3", dir.sub("serve.py").c_str(), dir.sub("cert.pem").c_str(),
                  dir.sub("key.pem").c_str(), httpTarget.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves the parent's atexit handlers and stdio
            // buffers alone in the child, and exit code 127 ends it at once. The parent then reads
            // EOF and no port.
            _exit(127);
        }
        // The parent must close its copy of the write end. Otherwise a child that died without
        // printing would leave the read below blocked for ever instead of seeing EOF.
        close(pipeFds[1]);
        char c;
        while (read(pipeFds[0], &c, 1) == 1 && c != '\n') port_ += c;
        close(pipeFds[0]);
    }
    // Runs only after a successful fork, so pid_ is a real child. SIGTERM stops serve_forever, and
    // waitpid reaps the child so no zombie is left.
    ~TlsServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and reap the same child a second time.
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // False when the script never printed its port, for example when python3 could not start or
    // could not load the certificate.
    bool started() const { return !port_.empty(); }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }

private:
    pid_t pid_ = -1;
    std::string port_;
};

// What a download in a sandboxed child gave; sandboxed is false when the
// child could not make its private mount namespace.
struct SandboxedOutcome {
    // Set only when the child's exit code is something other than kNoSandbox. When it is false,
    // ok, out and err say nothing about the downloader.
    bool sandboxed = false;
    bool ok = false;
    std::string out;
    std::string err;
};

// A mount namespace of our own whose mounts do not propagate back: as root
// directly, otherwise inside a user namespace.
bool enterPrivateMounts() {
    // Unsharing only the mount namespace needs privileges. If that fails, a new user namespace is
    // created along with it, which lets an unprivileged process own the new mount namespace.
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // Recursively marking every mount private is what stops the later bind mount from propagating
    // back to the host's namespace.
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs one download in a child whose private mount namespace has caBundle
// in place of the system's CA bundle, so the downloader trusts a test
// server exactly as it trusts a real one, through no hook of its own. The
// child runs the worker's body itself: a child forked from a test with
// threads may not start threads of its own under ThreadSanitizer.
SandboxedOutcome downloadTrusting(const std::string& caBundle, const std::string& url, const std::string& target,
                                  const TempDir& dir) {
    // An exit code kept for "could not set up the sandbox". The child itself exits 0 on success
    // and 1 on failure, so the parent can tell a skip from a failed download.
    constexpr int kNoSandbox = 42;
    // Looked up in the parent before the fork. An empty result makes the child give up with
    // kNoSandbox.
    const std::string system = systemCaBundle();
    const std::string outFile = dir.sub("child.out");
    const std::string errFile = dir.sub("child.err");
    // Flushed before the fork. Output still sitting in a buffer would otherwise be written twice,
    // once by each process.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child's stdout and stderr go to files because its output has to outlive it. The
        // parent reads them after waitpid.
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || err < 0 || system.empty() || !enterPrivateMounts() ||
            mount(caBundle.c_str(), system.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            _exit(kNoSandbox);
        }
        // dup2 copies do not inherit O_CLOEXEC, so the downloader writes to these files through
        // fds 1 and 2.
        dup2(out, 1);
        dup2(err, 2);
        const DownloadRequest request{url.c_str(), target.c_str(), &kArchiveLimits, {}};
        const bool worked = runDownload(request);
        // _exit does not flush stdio buffers, so anything still buffered has to be written out
        // here or the parent would never read it.
        fflush(stdout);
        fflush(stderr);
        _exit(worked ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    SandboxedOutcome o;
    // A child that was killed by a signal has not exited, so it counts as neither sandboxed nor
    // ok, and the calling test skips.
    o.sandboxed = WIFEXITED(status) && WEXITSTATUS(status) != kNoSandbox;
    o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Read even when the sandbox could not be made; the files are then empty or hold nothing from
    // a download.
    o.out = readFile(outFile);
    o.err = readFile(errFile);
    return o;
}

}  // namespace

TEST_F(Downloader, RulesForWhatCountsAsADownload) {
    const std::string body = randomBytes(300000, 7);
    const std::string small = "00032144438\n";
    // chain(n) routes /hopN-0 to /hopN-1 and so on, with the last hop pointing to /small. chain(5)
    // therefore takes five redirects before the page, and chain(6) takes six. Below, five succeed
    // and six fail.
    auto chain = [&](int hops) {
        for (int i = 0; i < hops; ++i) {
            server.route("/hop" + std::to_string(hops) + "-" + std::to_string(i),
                         redirect(i + 1 < hops ? "/hop" + std::to_string(hops) + "-" + std::to_string(i + 1)
                                               : "/small"));
        }
    };
    server.route("/small", ok(small));
    server.route("/body", ok(body));
    server.route("/missing", status(404, "<html>404 Not Found</html>\n"));
    server.route("/broken", status(500, "<html>oops</html>\n"));
    server.route("/found", redirect("/small"));
    server.route("/moved-absolute", redirect(server.url("/body"), 301));
    chain(5);
    chain(6);
    // The ftp redirect points at the port of the test's own HTTP server, so any attempt to follow
    // it would reach a listening server.
    server.route("/to-ftp", redirect("ftp://127.0.0.1:" + std::to_string(server.port()) + "/small"));
    server.route("/to-file", redirect("file:///etc/passwd"));
    // A 302 with no Location header leaves nothing to follow.
    HttpReply nowhere = status(302, "<html>a redirect without a target</html>\n");
    server.route("/nowhere", nowhere);
    HttpReply cutOnce = ok(body);
    cutOnce.cutTimes = 1;
    // The first response stops after 100000 of the 300000 bytes; later requests get the whole
    // body.
    cutOnce.cutAfter = 100000;
    server.route("/cut-once", cutOnce);
    HttpReply cutAlways = cutOnce;
    // A count far above any number of attempts, so every response is cut.
    cutAlways.cutTimes = 1000;
    server.route("/cut-always", cutAlways);
    HttpReply stallOnce = ok(body);
    stallOnce.stallTimes = 1;
    // The first response goes silent after 1000 bytes. With SetUp's two-second timeouts, the retry
    // starts soon after.
    stallOnce.stallAfter = 1000;
    server.route("/stall-once", stallOnce);
    HttpReply silent = ok(small);
    silent.silent = true;
    server.route("/silent", silent);
    HttpReply unsized = ok(body);
    unsized.announceLength = false;
    server.route("/unsized", unsized);
    server.route("/chunked", chunked(ok(body)));
    // One byte over the archive cap is announced, followed by an endless body. The row expects a
    // refusal with no retry.
    server.route("/past-the-archive-limit", announcing(kArchiveLimits.maxBytes + 1, endless(ok(body))));

    struct Row {
        std::string name;
        std::string url;
        bool ok;
        std::string content;  // of the file afterwards
        // True when the first attempt failed and a second was made. The row then expects both the
        // "Retrying" line and a failure line on stderr.
        bool retried;
    };
    // A loopback port with nothing listening, so the connection is refused.
    const std::string closed = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/small";
    const std::vector<Row> rows = {
        {"plain 200", server.url("/small"), true, small, false},
        {"large body", server.url("/body"), true, body, false},
        {"404 keeps no error page", server.url("/missing"), false, "", true},
        {"500 keeps no error page", server.url("/broken"), false, "", true},
        {"302 followed, its body dropped", server.url("/found"), true, small, false},
        {"301 to an absolute URL", server.url("/moved-absolute"), true, body, false},
        {"five redirects in a row", server.url("/hop5-0"), true, small, false},
        {"six redirects in a row", server.url("/hop6-0"), false, "", true},
        {"redirect to ftp refused, not retried", server.url("/to-ftp"), false, "", false},
        {"redirect to a local file refused, not retried", server.url("/to-file"), false, "", false},
        {"3xx without a target", server.url("/nowhere"), false, "", true},
        {"cut once, whole on the retry", server.url("/cut-once"), true, body, true},
        {"cut every time", server.url("/cut-always"), false, "", true},
        {"stalled once, whole on the retry", server.url("/stall-once"), true, body, true},
        {"server that never answers", server.url("/silent"), false, "", true},
        {"size not announced", server.url("/unsized"), true, body, false},
        {"chunked", server.url("/chunked"), true, body, false},
        {"announced past the archive limit, not retried", server.url("/past-the-archive-limit"), false, "", false},
        {"nothing listens", closed, false, "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string target = dir.sub("target");
        // The same target is reused for every row, so it is rewritten first; each row expects
        // either the new content or an empty file.
        writeFile(target, "stale bytes from before");
        const Outcome o = download(row.url, target);
        EXPECT_EQ(o.ok, row.ok) << o.err;
        const std::string got = readFile(target);
        // Sizes are compared first so that a mismatch on the 300000-byte body reports two numbers
        // rather than printing binary data.
        EXPECT_EQ(got.size(), row.content.size());
        EXPECT_TRUE(got == row.content) << "the file holds something else";
        EXPECT_EQ(contains(o.out, "[HttpDownloader] Initial download failed. Retrying...\n"), row.retried);
        // A retried row that succeeds still logged its first failure, so the stderr line is
        // present whenever a row fails or retries.
        EXPECT_EQ(contains(o.err, "[HttpDownloader] curl_easy_perform() failed: "), !row.ok || row.retried) << o.err;
    }
}

TEST_F(Downloader, ErrorPagesAndRedirectsAreTriedAgainWithoutProxy) {
    // An error page, or a redirect to one, may come from a proxy in the way:
    // exactly one retry on a new request.
    server.route("/missing", status(404, "gone"));
    server.route("/found", redirect("/missing"));
    EXPECT_FALSE(download(server.url("/missing"), dir.sub("a")).ok);
    // Two requests: the first attempt and the single retry.
    EXPECT_EQ(server.requests("/missing"), 2);
    EXPECT_FALSE(download(server.url("/found"), dir.sub("b")).ok);
    EXPECT_EQ(server.requests("/found"), 2);
    // Each of the two /found attempts was redirected to /missing once, which adds two more
    // requests: 2 + 2 = 4.
    EXPECT_EQ(server.requests("/missing"), 4);
}

TEST_F(Downloader, AnUnreachableProxyFailsTheFirstAttemptOnlyTheRetryGoesDirect) {
    server.route("/small", ok("direct\n"));
    // The proxy points at a closed loopback port, so the first attempt fails with "Couldn't
    // connect to server" before anything reaches the test server.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(closedLoopbackPort())).c_str(), 1);
    const Outcome o = download(server.url("/small"), dir.sub("target"));
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(readFile(dir.sub("target")), "direct\n");
    EXPECT_TRUE(contains(o.out, "[HttpDownloader] Initial download failed. Retrying...\n"));
    EXPECT_TRUE(contains(o.err, "[HttpDownloader] curl_easy_perform() failed: Couldn't connect to server\n"))
        << o.err;
    // One request means only the direct retry reached the server.
    EXPECT_EQ(server.requests("/small"), 1) << "the first attempt went past the proxy";
}

// A listener whose queue is full drops new connection requests, so a
// connect never completes and only the connect time-out ends it.
TEST_F(Downloader, AConnectThatNeverCompletesEndsAtTheTimeOut) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 0, and accept is never called, so the queue fills after very few connections.
    ASSERT_EQ(listen(listener, 0), 0);
    // Port 0 was bound, so the kernel picked the port; getsockname reads it back into a for the
    // URL.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Non-blocking, so the call returns at once and its result is not needed. Four sockets are
        // meant to take up every queue slot first.
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = download(url, dir.sub("target"));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(contains(o.err, "[HttpDownloader] curl_easy_perform() failed: Timeout was reached\n")) << o.err;
    // The elapsed time is whole seconds, truncated. Under 30 shows that the connect time-out ended
    // both attempts rather than the system's own connect timeout.
    EXPECT_LT(seconds, 30) << "the attempts were not cut short";
    for (int c : fillers) close(c);
    close(listener);
}

TEST_F(Downloader, PrintsItsStepsAndTheBar) {
    const std::string body = randomBytes(200000, 3);
    server.route("/body", ok(body));
    const std::string target = dir.sub("target");
    const Outcome o = download(server.url("/body"), target);
    ASSERT_TRUE(o.ok) << o.err;
    // The steps must appear in this order. The bar line at 100% has 40 '=' and ends with \r, so
    // the terminal line is redrawn in place rather than scrolled.
    EXPECT_TRUE(inOrder(o.out, {
                                   "[HttpDownloader] Starting download of " + server.url("/body") + " to " + target +
                                       "...\n",
                                   "[HttpDownloader] Kickstarting curl\n",
                                   "[HttpDownloader] Setting up download options\n",
                                   "[HttpDownloader] Starting download\n",
                                   "100% [" + std::string(40, '=') + "]\r",
                                   "[HttpDownloader] Done download\n",
                                   "[HttpDownloader] Cleaned up\n",
                               }))
        << o.out;
    EXPECT_FALSE(contains(o.out, "Retrying"));
    ASSERT_FALSE(splashValues.empty());
    // Percentages arrive in order, so the last one handed to the splash is the finished 100.
    EXPECT_EQ(splashValues.back(), 100);
    EXPECT_EQ(o.err, "");
}

TEST_F(Downloader, AResponseOfUnknownSizeShowsNoBar) {
    HttpReply unsized = ok(randomBytes(200000, 4));
    // With no Content-Length the total stays 0, and the bar draws nothing, as the {0, 10} row of
    // the ProgressBar test shows.
    unsized.announceLength = false;
    server.route("/unsized", unsized);
    const Outcome o = download(server.url("/unsized"), dir.sub("target"));
    ASSERT_TRUE(o.ok);
    EXPECT_FALSE(contains(o.out, "% [")) << o.out;
    EXPECT_TRUE(splashValues.empty());
}

TEST_F(Downloader, TheTargetIsCreatedWithoutFollowingALink) {
    server.route("/small", ok("new content\n"));
    const std::string victim = dir.sub("victim");
    writeFile(victim, "must stay\n");
    const std::string target = dir.sub("target");
    // The target is a symlink to victim. Writing through the link would overwrite victim instead
    // of making a file of its own.
    ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    const Outcome o = download(server.url("/small"), target);
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(readFile(victim), "must stay\n");
    struct stat st {};
    // lstat looks at the link path itself; a regular file there means the link was replaced, not
    // followed.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(target), "new content\n");
}

TEST_F(Downloader, ATargetThatCannotBeCreatedMeansNoTransfer) {
    server.route("/small", ok("x"));
    const Outcome o = download(server.url("/small"), dir.sub("no-such-folder/target"));
    EXPECT_FALSE(o.ok);
    // No request reached the server: the target is opened before any transfer starts.
    EXPECT_EQ(server.requests("/small"), 0);
    EXPECT_FALSE(contains(o.out, "[HttpDownloader] Starting download"));
    EXPECT_TRUE(contains(o.err, "no-such-folder/target")) << o.err;
}

// A self-signed server: the certificate is checked, so nothing is fetched,
// although the same server answers a client that skips the check.
TEST_F(Downloader, AnHttpsServerWithAnUntrustedCertificateIsRefused) {
    // Must come before TlsServer, whose child loads cert.pem and key.pem from the same folder.
    makeCertificate(dir.path());
    // The plain-HTTP URL is only the target of /to-http, which this test never requests.
    const TlsServer tls(dir, server.url("/small"));
    ASSERT_TRUE(tls.started());
    const std::string url = tls.url("/index.txt");

    const Outcome o = download(url, dir.sub("target"));
    // -k makes curl skip certificate checks, so this request shows the server itself works and the
    // refusal comes from the certificate.
    const RunResult insecure = runProgram({"/usr/bin/curl", "-sk", url});

    EXPECT_EQ(insecure.out, "secret\n") << "the server does not serve";
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(readFile(dir.sub("target")), "");
    EXPECT_TRUE(contains(o.err, "[HttpDownloader] curl_easy_perform() failed: SSL peer certificate or SSH remote key "
                                "was not OK\n"))
        << o.err;
}

// With the test server's certificate as the only trusted one (in a private
// mount namespace), https works and redirects are followed, except from
// https back to http: a download that started encrypted stays encrypted.
TEST_F(Downloader, ARedirectFromHttpsNeverGoesBackToHttp) {
    makeCertificate(dir.path());
    server.route("/small", ok("in the clear\n"));
    const TlsServer tls(dir, server.url("/small"));
    ASSERT_TRUE(tls.started());
    // A plain-HTTP route that redirects into the TLS server, for the http-to-https row.
    server.route("/to-https", redirect(tls.url("/index.txt")));

    struct Row {
        std::string name;
        std::string url;
        bool ok;
        std::string content;
    };
    const std::vector<Row> rows = {
        {"https, its certificate trusted", tls.url("/index.txt"), true, "secret\n"},
        {"https to https followed", tls.url("/to-https"), true, "secret\n"},
        {"http to https followed", server.url("/to-https"), true, "secret\n"},
        {"https to http refused", tls.url("/to-http"), false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string target = dir.sub("target");
        writeFile(target, "stale bytes from before");
        // Each row runs in its own forked child, and cert.pem is the only trusted certificate
        // there.
        const SandboxedOutcome o = downloadTrusting(dir.sub("cert.pem"), row.url, target, dir);
        // GTEST_SKIP returns from the test, so the remaining rows and the final request check are
        // skipped too.
        if (!o.sandboxed) GTEST_SKIP() << "no private mount namespace here to trust the test certificate in";
        EXPECT_EQ(o.ok, row.ok) << o.err;
        EXPECT_EQ(readFile(target), row.content);
        EXPECT_FALSE(contains(o.out, "Retrying")) << o.out;
        if (!row.ok) {
            // Following the redirect from https to http is refused as an unsupported protocol, and
            // that refusal is not retried.
            EXPECT_TRUE(contains(o.err, "[HttpDownloader] curl_easy_perform() failed: Unsupported protocol\n"))
                << o.err;
        }
    }
    // /small is the plain-HTTP page behind /to-http. Zero requests means the refused redirect
    // never connected to it.
    EXPECT_EQ(server.requests("/small"), 0) << "a request went out in the clear";
}

// The version file is a few digits and the archive has a known ceiling: a
// server that sends more, announced or not, gets a failed download at once,
// and no retry, since no proxy is to blame for it.
TEST_F(Downloader, ABodyPastItsLimitIsRefusedAtOnceAndNotRetried) {
    // A body of exactly the version file's cap; randomBytes' second argument differs for each body
    // here.
    const std::string version = randomBytes(static_cast<size_t>(kVersionFileLimits.maxBytes), 11);
    const std::string archive = randomBytes(300000, 12);
    // Short repeating content that endless replies send for ever.
    const std::string digits(1000, '7');
    // The first field is maxBytes, as tooLargeLine(row.limits.maxBytes) shows. 300000 matches the
    // archive exactly, and archiveTooSmall is one byte below it.
    const DownloadLimits archiveFits{300000, 0, 1024, 60};
    const DownloadLimits archiveTooSmall{299999, 0, 1024, 60};
    HttpReply cutOnce = ok(archive);
    cutOnce.cutTimes = 1;
    // The cut comes at 200000 bytes. If those bytes still counted, the retry's 300000 would reach
    // 500000 and go past archiveFits.
    cutOnce.cutAfter = 200000;

    struct Row {
        std::string name;
        HttpReply reply;
        DownloadLimits limits;
        bool ok;
        bool retried;
    };
    const std::vector<Row> rows = {
        {"version file at its limit", ok(version), kVersionFileLimits, true, false},
        {"version file a byte over, announced", ok(version + "7"), kVersionFileLimits, false, false},
        {"version file a byte over, unannounced", unannounced(ok(version + "7")), kVersionFileLimits, false, false},
        {"version file a byte over, chunked", chunked(ok(version + "7")), kVersionFileLimits, false, false},
        {"endless version file announcing 1 TiB", announcing(1LL << 40, endless(ok(digits))), kVersionFileLimits,
         false, false},
        {"endless version file without a length", endless(unannounced(ok(digits))), kVersionFileLimits, false, false},
        {"endless chunked version file", endless(chunked(ok(digits))), kVersionFileLimits, false, false},
        {"archive at its limit", ok(archive), archiveFits, true, false},
        {"archive past its limit, announced", ok(archive), archiveTooSmall, false, false},
        {"archive past its limit, unannounced", unannounced(ok(archive)), archiveTooSmall, false, false},
        {"archive past its limit, chunked", chunked(ok(archive)), archiveTooSmall, false, false},
        // The retry counts afresh: the first attempt's bytes were thrown away.
        {"cut once, whole at its limit on the retry", cutOnce, archiveFits, true, true},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // A fresh path for each row, so server.requests counts only this row's attempts.
        const std::string path = "/limits-" + std::to_string(i);
        server.route(path, row.reply);
        const std::string target = dir.sub("target");
        const Outcome o = timedDownload(path, target, row.limits);
        EXPECT_EQ(o.ok, row.ok) << o.err;
        const std::string got = readFile(target);
        // A refused body leaves an empty file, neither the stale bytes nor the part that was
        // received.
        EXPECT_EQ(got.size(), row.ok ? row.reply.body.size() : 0);
        EXPECT_TRUE(got == (row.ok ? row.reply.body : "")) << "the file holds something else";
        EXPECT_EQ(contains(o.out, "[HttpDownloader] Initial download failed. Retrying...\n"), row.retried);
        // Only the cut-once row is retried: size refusals never retry, and successes need no
        // second request.
        EXPECT_EQ(server.requests(path), row.retried ? 2 : 1);
        // Every failing row here fails on size, so the too-large line must appear exactly when ok
        // is false.
        EXPECT_EQ(contains(o.err, tooLargeLine(row.limits.maxBytes)), !row.ok) << o.err;
        // Well under the version file's 30 seconds, which would end an
        // endless body that nothing counted.
        EXPECT_LT(o.seconds, 10) << "the body was not cut off at its limit";
    }
}

// A server that drips its body is left at the low-speed window (given by the
// limits, or cut short by the test hook) and the attempt is tried again; one
// fast enough for the low-speed rule is still left when the time limit is
// used up, and the retry only gets what the first attempt left of it.
TEST_F(Downloader, ASlowServerIsLeftWithinTheTimeLimits) {
    const std::string body = randomBytes(1000, 13);
    // 30 seconds' worth at 2 B/s: a window that never closes fails the
    // case instead of hanging it.
    const std::string drop = body.substr(0, 60);
    // The first response stalls, and later ones drip the 1000 bytes at 50 bytes per second.
    HttpReply stallThenDrip = dripped(50, ok(body));
    stallThenDrip.stallTimes = 1;

    struct Row {
        std::string name;
        HttpReply reply;
        DownloadLimits limits;
        // The second argument to setDownloadTimeoutsForTests for this row. The first argument
        // stays 2, as in SetUp.
        long lowSpeedCap;  // for setDownloadTimeoutsForTests; 0: none
        bool ok;
        // Expected number of requests: 2 when a retry follows the first failure, 1 when no retry
        // is made.
        int requests;
        double atLeast;  // seconds
        double below;
    };
    // Rows one and two: 2 B/s stays below 1024 B/s for two seconds, so each attempt fails after
    // about 2 s and two attempts give 3.5 to 12 s. Row three: 1000 bytes at 50 B/s need 20 s, but
    // the 3-second limit ends the attempt and leaves no time for a retry. Row four: the stall
    // takes about 2 s and the retry gets the remaining 2 s of the 4. Row five: 50 bytes at 50 B/s
    // take about 1 s.
    const std::vector<Row> rows = {
        {"2 B/s, under the limits' own 2-second window", dripped(2, ok(drop)), {1 << 20, 0, 1024, 2}, 0, false, 2,
         3.5, 12},
        {"2 B/s, under a window the test hook cut to 2 seconds", dripped(2, ok(drop)), kArchiveLimits, 2, false, 2,
         3.5, 12},
        {"50 B/s, fast enough, but past the 3-second limit", dripped(50, ok(body)), {1 << 20, 3, 10, 60}, 0, false,
         1, 2.5, 5},
        {"stalled for 2 seconds, the retry ends at the 4-second limit", stallThenDrip, {1 << 20, 4, 10, 2}, 0, false,
         2, 3.5, 5.5},
        {"50 B/s, done within the limit", dripped(50, ok(body.substr(0, 50))), {1 << 20, 5, 10, 60}, 0, true, 1, 0,
         4},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string path = "/slow-" + std::to_string(i);
        server.route(path, row.reply);
        // Set again for every row, because each row brings its own low-speed cap.
        setDownloadTimeoutsForTests(2, row.lowSpeedCap);
        const std::string target = dir.sub("target");
        const Outcome o = timedDownload(path, target, row.limits);
        EXPECT_EQ(o.ok, row.ok) << o.err;
        EXPECT_EQ(readFile(target), row.ok ? row.reply.body : "");
        EXPECT_EQ(server.requests(path), row.requests);
        EXPECT_EQ(contains(o.out, "[HttpDownloader] Initial download failed. Retrying...\n"), row.requests == 2);
        if (!row.ok) {
            EXPECT_TRUE(contains(o.err, "[HttpDownloader] curl_easy_perform() failed: Timeout was reached\n"))
                << o.err;
        }
        // The lower bound shows the limit was actually waited out, not a failure that came early.
        EXPECT_GE(o.seconds, row.atLeast);
        EXPECT_LT(o.seconds, row.below);
    }
}

// Whatever else libcurl could fetch (a local file, ftp, a URL it would
// guess the scheme of) is refused before anything is sent anywhere.
TEST_F(Downloader, OnlyHttpAndHttpsUrlsAreFetched) {
    // A file URL would copy this file into the target if it were fetched.
    writeFile(dir.sub("secret"), "a local file\n");
    server.route("/small", ok("over http\n"));
    // Host and port without a scheme, used to build the malformed URLs.
    const std::string at = "127.0.0.1:" + std::to_string(server.port());

    struct Row {
        std::string name;
        std::string url;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"file URL", "file://" + dir.sub("secret"), false},
        {"file URL in capitals", "FILE://" + dir.sub("secret"), false},
        {"ftp URL to a listening server", "ftp://" + at + "/small", false},
        {"no scheme", at + "/small", false},
        {"scheme-relative", "//" + at + "/small", false},
        {"http without its slashes", "http:" + at + "/small", false},
        {"a blank before the scheme", " http://" + at + "/small", false},
        {"empty", "", false},
        {"http in capitals", "HTTP://" + at + "/small", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string target = dir.sub("target");
        writeFile(target, "stale bytes from before");
        // Counted before the download so that any connection at all, even one that sends no
        // request, shows up as a change.
        const int connectionsBefore = server.connections();
        const Outcome o = download(row.url, target);
        EXPECT_EQ(o.ok, row.ok) << o.err;
        EXPECT_EQ(readFile(target), row.ok ? "over http\n" : "");
        // The one accepted row only needs its content checked; the checks below are for refusals.
        if (row.ok) continue;
        EXPECT_EQ(server.connections(), connectionsBefore) << "something reached the server";
        // A refused URL prints nothing to stdout, not even the "Starting download" line.
        EXPECT_EQ(o.out, "") << "a transfer was started";
        // The refusal line repeats the URL exactly as given, including a leading blank or an empty
        // string.
        EXPECT_EQ(o.err, "[HttpDownloader] Refusing " + row.url + ": only http and https URLs are downloaded\n");
    }
}

TEST(ProgressBar, DrawsFortyColumnsAndHandsTheSplashTheTruncatedPercentage) {
    struct Row {
        double total, now;
        std::string text;
        std::vector<int> splash;
    };
    const std::string eq = "=";
    // Builds the expected line: a percentage right-aligned in three columns, the '=' fill, blanks
    // up to 40 columns and \r.
    auto bar = [](const std::string& percent, int filled, int blanks) {
        return percent + "% [" + std::string(filled, '=') + std::string(blanks, ' ') + "]\r";
    };
    // Worked rows: 1 of 3 is 33.3%, which gives " 33" and 13 '='. 996 of 1000 is 99.6%, which
    // rounds to "100" with 40 '=' while the splash truncates it to 99. 6 of 1000 is 0.6%, which
    // shows as "  1" with no fill and a splash of 0.
    const std::vector<Row> rows = {
        {200, 100, bar(" 50", 20, 20), {50}},
        {1000, 996, bar("100", 40, 0), {99}},  // the text rounds, the splash truncates
        {1000, 6, bar("  1", 0, 40), {0}},
        {3, 1, bar(" 33", 13, 27), {33}},
        {100, 150, bar("150", 60, 0), {150}},  // more than announced: no blanks
        {100, 0, bar("  0", 0, 40), {0}},
        {0, 10, "", {}},  // size not known yet: nothing at all
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.now) + " of " + std::to_string(row.total));
        splashValues.clear();
        // progress_func takes a non-const pointer to a DownloadProgress, so a local copy of
        // recordSplash is passed through const_cast.
        const DownloadProgress record = recordSplash;
        CaptureStdout out;
        // The signature matches libcurl's progress callback, where a nonzero return would abort
        // the transfer, so every row expects 0.
        EXPECT_EQ(progress_func(const_cast<DownloadProgress*>(&record), row.total, row.now, 0, 0), 0);
        EXPECT_EQ(out.take(), row.text);
        EXPECT_EQ(splashValues, row.splash);
    }
    // Without a callback the bar is drawn all the same.
    const DownloadProgress empty;
    // Both a null pointer and a default-constructed DownloadProgress must still draw the 50% bar
    // without calling anything.
    for (const DownloadProgress* none : {static_cast<const DownloadProgress*>(nullptr), &empty}) {
        CaptureStdout out;
        EXPECT_EQ(progress_func(const_cast<DownloadProgress*>(none), 200, 100, 0, 0), 0);
        EXPECT_EQ(out.take(), " 50% [" + std::string(20, '=') + std::string(20, ' ') + "]\r");
    }
}
