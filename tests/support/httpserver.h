// A small HTTP/1.1 server on 127.0.0.1 for download tests and benchmarks.
//
// It listens on a free port from construction until destruction and answers
// each connection on its own thread with one response, then closes it.
// Paths are matched exactly (the request target as sent); an unknown path
// answers 404, unless a folder is served, in which case its files are sent.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ravel::test {

struct HttpReply {
    int status = 200;
    std::string body;
    // Extra header lines, e.g. {"Location", "/other"}.
    std::vector<std::pair<std::string, std::string>> headers;
    // Content-Length is sent; without it the body ends when the connection
    // closes and the client cannot tell its size.
    bool announceLength = true;
    // The first cutTimes requests send the announced length but only
    // cutAfter bytes of the body, then the connection is closed.
    int cutTimes = 0;
    size_t cutAfter = 0;
    // The first stallTimes requests send the headers and stallAfter bytes,
    // then nothing more until the server stops or the client gives up.
    int stallTimes = 0;
    size_t stallAfter = 0;
    // Accept the connection but never answer (stalls before the headers).
    bool silent = false;
    // With announceLength, this length is announced instead of the body's
    // own (when 0 or more): a server that promises more, or less, than it
    // sends.
    long long announcedLength = -1;
    // The body goes out in chunks (Transfer-Encoding: chunked) and no
    // Content-Length is sent.
    bool chunked = false;
    // The body is sent again and again without end (some filler when it is
    // empty), until the client goes away or the server stops.
    bool endless = false;
    // When more than 0, the body goes out one byte at a time at this rate.
    int dripBytesPerSecond = 0;
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path.
    std::string url(const std::string& path) const;

    void route(const std::string& path, HttpReply reply);
    // Files below folder answer paths with no route ("/a/b" -> folder/a/b),
    // sent with sendfile.
    void serveFolder(const std::string& folder);

    // Connections accepted so far, whether or not a request came on them.
    int connections() const { return connections_; }
    // Requests seen for the path so far.
    int requests(const std::string& path) const;
    // The paths of all requests so far, in the order they came.
    std::vector<std::string> requestPaths() const;

private:
    void acceptLoop();
    void handle(int fd);
    bool waitReadable(int fd, int timeoutMs) const;
    bool waitWritable(int fd) const;
    bool sendUnlessStopped(int fd, const char* data, size_t length) const;
    bool pauseUnlessGone(int fd, int ms) const;
    void streamBody(int fd, const HttpReply& reply) const;

    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::map<std::string, HttpReply> routes_;
    std::map<std::string, int> counts_;
    std::vector<std::string> paths_;
    std::string folder_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
int closedLoopbackPort();

}  // namespace ravel::test
