// Downloading over HTTP with the real libcurl from a real server on loopback.
#include "net/httpdownloader.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/httpserver.h"
#include "tests/support/testsupport.h"

using namespace ravel::test;

namespace {

// What the splash bar was given.
std::vector<int> splashValues;
void recordSplash(int percent) { splashValues.push_back(percent); }

class Downloader : public ::testing::Test {
protected:
    void SetUp() override {
        splashValues.clear();
        setDownloadProgressSink(recordSplash);
        // Stalls end within seconds instead of a minute.
        setDownloadTimeoutsForTests(2, 2);
        // The machine's proxy settings must not decide where requests go.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY",
                                 "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
    }
    void TearDown() override {
        setDownloadProgressSink(nullptr);
        setDownloadTimeoutsForTests(0, 0);
        unsetenv("http_proxy");
    }

    struct Outcome {
        bool ok = false;
        std::string out;
        std::string err;
    };
    static Outcome download(const std::string& url, const std::string& path) {
        CaptureStdout err(2);
        CaptureStdout out;
        Outcome o;
        o.ok = downloadFile(url.c_str(), path.c_str());
        o.out = out.take();
        o.err = err.take();
        return o;
    }

    HttpServer server;
    TempDir dir;
};

HttpReply ok(const std::string& body) {
    HttpReply r;
    r.body = body;
    return r;
}

HttpReply status(int code, const std::string& body) {
    HttpReply r;
    r.status = code;
    r.body = body;
    return r;
}

HttpReply redirect(const std::string& location, int code = 302) {
    HttpReply r;
    r.status = code;
    r.headers = {{"Location", location}};
    r.body = "<html>moved to " + location + "</html>\n";
    return r;
}

}  // namespace

TEST_F(Downloader, RulesForWhatCountsAsADownload) {
    const std::string body = randomBytes(300000, 7);
    const std::string small = "00032144438\n";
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
    server.route("/to-ftp", redirect("ftp://127.0.0.1:" + std::to_string(server.port()) + "/small"));
    server.route("/to-file", redirect("file:///etc/passwd"));
    HttpReply nowhere = status(302, "<html>a redirect without a target</html>\n");
    server.route("/nowhere", nowhere);
    HttpReply cutOnce = ok(body);
    cutOnce.cutTimes = 1;
    cutOnce.cutAfter = 100000;
    server.route("/cut-once", cutOnce);
    HttpReply cutAlways = cutOnce;
    cutAlways.cutTimes = 1000;
    server.route("/cut-always", cutAlways);
    HttpReply stallOnce = ok(body);
    stallOnce.stallTimes = 1;
    stallOnce.stallAfter = 1000;
    server.route("/stall-once", stallOnce);
    HttpReply silent = ok(small);
    silent.silent = true;
    server.route("/silent", silent);
    HttpReply unsized = ok(body);
    unsized.announceLength = false;
    server.route("/unsized", unsized);

    struct Row {
        std::string name;
        std::string url;
        bool ok;
        std::string content;  // of the file afterwards
        bool retried;
    };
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
        {"redirect to ftp refused", server.url("/to-ftp"), false, "", true},
        {"redirect to a local file refused", server.url("/to-file"), false, "", true},
        {"3xx without a target", server.url("/nowhere"), false, "", true},
        {"cut once, whole on the retry", server.url("/cut-once"), true, body, true},
        {"cut every time", server.url("/cut-always"), false, "", true},
        {"stalled once, whole on the retry", server.url("/stall-once"), true, body, true},
        {"server that never answers", server.url("/silent"), false, "", true},
        {"size not announced", server.url("/unsized"), true, body, false},
        {"nothing listens", closed, false, "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string target = dir.sub("target");
        writeFile(target, "stale bytes from before");
        const Outcome o = download(row.url, target);
        EXPECT_EQ(o.ok, row.ok) << o.err;
        EXPECT_EQ(downloadWorked, row.ok);
        const std::string got = readFile(target);
        EXPECT_EQ(got.size(), row.content.size());
        EXPECT_TRUE(got == row.content) << "the file holds something else";
        EXPECT_EQ(contains(o.out, "[HttpDownloader] Initial download failed. Retrying...\n"), row.retried);
        EXPECT_EQ(contains(o.err, "[HttpDownloader] curl_easy_perform() failed: "), !row.ok || row.retried) << o.err;
    }
}

TEST_F(Downloader, ErrorPagesAndRedirectsAreTriedAgainWithoutProxy) {
    // Every failed attempt is followed by exactly one retry on a new request.
    server.route("/missing", status(404, "gone"));
    server.route("/found", redirect("/missing"));
    EXPECT_FALSE(download(server.url("/missing"), dir.sub("a")).ok);
    EXPECT_EQ(server.requests("/missing"), 2);
    EXPECT_FALSE(download(server.url("/found"), dir.sub("b")).ok);
    EXPECT_EQ(server.requests("/found"), 2);
    EXPECT_EQ(server.requests("/missing"), 4);
}

TEST_F(Downloader, AnUnreachableProxyFailsTheFirstAttemptOnlyTheRetryGoesDirect) {
    server.route("/small", ok("direct\n"));
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(closedLoopbackPort())).c_str(), 1);
    const Outcome o = download(server.url("/small"), dir.sub("target"));
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(readFile(dir.sub("target")), "direct\n");
    EXPECT_TRUE(contains(o.out, "[HttpDownloader] Initial download failed. Retrying...\n"));
    EXPECT_TRUE(contains(o.err, "[HttpDownloader] curl_easy_perform() failed: Couldn't connect to server\n"))
        << o.err;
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
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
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
    EXPECT_EQ(splashValues.back(), 100);
    EXPECT_EQ(o.err, "");
}

TEST_F(Downloader, AResponseOfUnknownSizeShowsNoBar) {
    HttpReply unsized = ok(randomBytes(200000, 4));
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
    ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    const Outcome o = download(server.url("/small"), target);
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(readFile(victim), "must stay\n");
    struct stat st {};
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(target), "new content\n");
}

TEST_F(Downloader, ATargetThatCannotBeCreatedMeansNoTransfer) {
    server.route("/small", ok("x"));
    const Outcome o = download(server.url("/small"), dir.sub("no-such-folder/target"));
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(downloadWorked);
    EXPECT_EQ(server.requests("/small"), 0);
    EXPECT_FALSE(contains(o.out, "[HttpDownloader] Starting download"));
    EXPECT_TRUE(contains(o.err, "no-such-folder/target")) << o.err;
}

// A self-signed server: the certificate is checked, so nothing is fetched,
// although the same server answers a client that skips the check.
TEST_F(Downloader, AnHttpsServerWithAnUntrustedCertificateIsRefused) {
    const std::string cert = dir.sub("cert.pem");
    const std::string key = dir.sub("key.pem");
    const RunResult made = runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                       key, "-out", cert, "-subj", "/CN=127.0.0.1", "-days", "1", "-addext",
                                       "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    writeFile(dir.sub("index.txt"), "secret\n");
    const std::string script =
        "import http.server, ssl, sys, functools\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[3])\n"
        "srv = http.server.HTTPServer(('127.0.0.1', 0), handler)\n"
        "srv.socket = ctx.wrap_socket(srv.socket, server_side=True)\n"
        "print(srv.server_address[1], flush=True)\n"
        "srv.serve_forever()\n";
    writeFile(dir.sub("serve.py"), script);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        execl("/usr/bin/python3", "python3", dir.sub("serve.py").c_str(), cert.c_str(), key.c_str(),
              dir.path().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    std::string port;
    char c;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n') port += c;
    close(pipeFds[0]);
    const std::string url = "https://127.0.0.1:" + port + "/index.txt";

    const Outcome o = download(url, dir.sub("target"));
    const RunResult insecure = runProgram({"/usr/bin/curl", "-sk", url});
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    ASSERT_FALSE(port.empty());
    EXPECT_EQ(insecure.out, "secret\n") << "the server does not serve";
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(readFile(dir.sub("target")), "");
    EXPECT_TRUE(contains(o.err, "[HttpDownloader] curl_easy_perform() failed: SSL peer certificate or SSH remote key "
                                "was not OK\n"))
        << o.err;
}

TEST(ProgressBar, DrawsFortyColumnsAndHandsTheSplashTheTruncatedPercentage) {
    struct Row {
        double total, now;
        std::string text;
        std::vector<int> splash;
    };
    const std::string eq = "=";
    auto bar = [](const std::string& percent, int filled, int blanks) {
        return percent + "% [" + std::string(filled, '=') + std::string(blanks, ' ') + "]\r";
    };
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
        setDownloadProgressSink(recordSplash);
        CaptureStdout out;
        EXPECT_EQ(progress_func(nullptr, row.total, row.now, 0, 0), 0);
        EXPECT_EQ(out.take(), row.text);
        EXPECT_EQ(splashValues, row.splash);
    }
    setDownloadProgressSink(nullptr);
}
