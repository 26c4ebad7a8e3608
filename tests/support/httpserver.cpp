/*
 * Runs a loopback HTTP/1.1 test server. The constructor binds a free port and starts an acceptor
 * thread, which starts one worker thread per accepted connection to run handle. handle reads the
 * request head, takes its target, records it in the shared counts and path list, and answers from
 * a route, a served folder file or a 404. The reply's cut, stall, silent, chunked, endless and
 * drip settings shape the body. mutex_ guards the routes, counts, paths, folder and worker list.
 * The destructor sets stopping_ and writes to the stop pipe, which both wait helpers poll, so
 * blocked threads return before they are joined.
 */
#include "tests/support/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ravel::test {

namespace {

// Codes not listed here, such as 206, still go out with their number, only with the generic phrase
// "Status".
const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Loops because send may write only part of the data. EINTR retries, and a zero or failing send
// returns false. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process. Unlike
// sendUnlessStopped, this blocks without watching the stop pipe.
bool sendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// length is a pointer so that null leaves Content-Length out, as chunked and unannounced replies
// need. Every head ends with Connection: close, because each connection gets exactly one response.
std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                 const std::string* length) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers) h += name + ": " + value + "\r\n";
    if (length != nullptr) h += "Content-Length: " + *length + "\r\n";
    h += "Connection: close\r\n\r\n";
    return h;
}

// A piece of a streamed body as it goes on the wire.
std::string frame(const char* data, size_t length, bool chunked) {
    // A chunk is a hex size line, the data and a CRLF: 16384 bytes give "4000\r\n", the bytes,
    // then "\r\n".
    if (!chunked) return std::string(data, length);
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", length);
    return size + std::string(data, length) + "\r\n";
}

// Port 0 lets bind choose a free port. Both the port and the address go in network byte order.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

// The kernel picks the port at bind, and closing without listen releases it. Nothing listens there
// unless another socket later takes the same port.
int closedLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("cannot bind a loopback port");
    }
    close(fd);
    return ntohs(a.sin_port);
}

// Order matters: bind to port 0, listen, then read the chosen port back with getsockname. The stop
// pipe must exist before the acceptor starts, because waitReadable polls it.
HttpServer::HttpServer() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd_, 64) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        pipe2(stopPipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot start the HTTP server");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// stopping_ is set before the pipe byte, so a thread woken by either sees it. The acceptor is
// joined before workers_ is swapped out, so no worker can be added after the swap. The workers are
// joined outside the lock because handle takes mutex_.
HttpServer::~HttpServer() {
    stopping_ = true;
    if (write(stopPipe_[1], "x", 1) < 0) {
        // the acceptor also polls the flag's pipe; nothing else to do
    }
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    close(listenFd_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

// The path is appended as given, so it should begin with "/".
std::string HttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// A later call replaces the reply for that path. handle copies the reply under the lock, so a
// response already under way keeps the old one.
void HttpServer::route(const std::string& path, HttpReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(reply);
}

// Setting an empty folder turns folder serving off again, since handle tests folder.empty().
void HttpServer::serveFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    folder_ = folder;
}

// Uses find rather than operator[], so asking about an unseen path adds no entry.
int HttpServer::requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

// Returns a copy taken under the lock, so the caller can iterate while workers append.
std::vector<std::string> HttpServer::requestPaths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
}

// Waits until fd can be read, the server stops (false) or the time is up
// (false; a negative timeout waits without end).
bool HttpServer::waitReadable(int fd, int timeoutMs) const {
    // Nothing ever reads the destructor's byte from the pipe, so it stays readable and wakes every
    // later wait as well.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    for (;;) {
        const int n = poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        // A timeout, a poll error or a stop gives false. Hangup and error count as readable, so
        // the caller's recv then sees end-of-file or an error and stops.
        if (n <= 0 || stopping_ || (fds[1].revents & POLLIN) != 0) return false;
        return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

// Waits until fd takes more bytes; false when the server stops or the
// client is gone.
bool HttpServer::waitWritable(int fd) const {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopPipe_[0], POLLIN, 0}};
    for (;;) {
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || stopping_ || (fds[1].revents & POLLIN) != 0) return false;
        // POLLERR or POLLHUP on the socket means the client is gone.
        return (fds[0].revents & (POLLERR | POLLHUP)) == 0;
    }
}

// Like sendAll, but a client that stops reading cannot keep the server
// from stopping.
bool HttpServer::sendUnlessStopped(int fd, const char* data, size_t length) const {
    // With MSG_DONTWAIT, send never blocks, so all waiting happens in poll, which the stop pipe
    // can end. EAGAIN after a spurious wakeup loops back to waiting.
    while (length > 0) {
        if (!waitWritable(fd)) return false;
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Waits ms milliseconds; false when the client closed its end or the
// server stops first.
bool HttpServer::pauseUnlessGone(int fd, int ms) const {
    // Uses a steady_clock deadline so the remaining time is recomputed after every wakeup.
    // Whatever the client sends is read and thrown away; otherwise the socket would stay readable
    // and poll would return at once again and again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buffer[512];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return !stopping_;
        // false without stopping_ means the wait timed out. The loop then finds left at 0 or below
        // and returns.
        if (!waitReadable(fd, static_cast<int>(left))) {
            if (stopping_) return false;
            continue;
        }
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) return false;
    }
}

// The body piece by piece: framed as chunks when chunked, a byte at a time
// when dripped, round and round when endless.
void HttpServer::streamBody(int fd, const HttpReply& reply) const {
    // An endless reply with an empty body repeats 4096 'x' bytes instead. A finite empty body
    // sends nothing except, when chunked, the final chunk.
    const std::string body = reply.endless && reply.body.empty() ? std::string(4096, 'x') : reply.body;
    const bool drip = reply.dripBytesPerSecond > 0;
    const size_t piece = drip ? 1 : 16 * 1024;
    // At 10 bytes per second there is a 100 ms pause after each byte. Above 1000, the integer
    // division gives 0, which is raised to 1 ms, so 1000 bytes per second is the effective top
    // rate.
    const int pauseMs = drip ? std::max(1, 1000 / reply.dripBytesPerSecond) : 0;
    size_t at = 0;
    // An endless body wraps at back to 0. Only a failed send, or a pause that reports the client
    // gone or the server stopping, ends the loop.
    while (at < body.size() || (reply.endless && !body.empty())) {
        if (at == body.size()) at = 0;
        const size_t n = std::min(piece, body.size() - at);
        const std::string wire = frame(body.data() + at, n, reply.chunked);
        if (!sendUnlessStopped(fd, wire.data(), wire.size())) return;
        at += n;
        if (drip && !pauseUnlessGone(fd, pauseMs)) return;
    }
    // Reached only after a finite body has been sent in full. An endless reply never gets here.
    if (reply.chunked) sendUnlessStopped(fd, "0\r\n\r\n", 5);
}

void HttpServer::acceptLoop() {
    for (;;) {
        // With no timeout, this returns false only on a stop or a poll error.
        if (!waitReadable(listenFd_, -1)) return;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before any request is read, so connections that never send one are counted too.
        ++connections_;
        // The lock protects workers_ from the destructor's swap. The worker closes fd whatever way
        // handle returns.
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back([this, fd] {
            handle(fd);
            close(fd);
        });
    }
}

void HttpServer::handle(int fd) {
    std::string request;
    char buffer[4096];
    // Reads until the blank line that ends the head; any request body is ignored. Each wait lasts
    // up to 10 s, and silence, a close or a stop ends without a reply.
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (!waitReadable(fd, 10000)) return;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<size_t>(n));
    }
    const size_t sp1 = request.find(' ');
    const size_t sp2 = request.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    // "GET /a?b=1 HTTP/1.1" gives "/a?b=1". The query is kept, so a route must match it exactly.
    const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);

    HttpReply reply;
    bool routed = false;
    int seen = 0;
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // seen counts earlier requests for this path, 0 on the first. With cutTimes 2, the
        // requests with seen 0 and 1 are cut and the third is whole.
        seen = counts_[path]++;
        paths_.push_back(path);
        const auto it = routes_.find(path);
        if (it != routes_.end()) {
            // The reply is copied so that a later route() call cannot change it mid-response.
            reply = it->second;
            routed = true;
        }
        folder = folder_;
    }

    // A client that gave up closes its end; a stopping server ends the wait.
    auto holdUntilClosed = [&] {
        while (waitReadable(fd, -1)) {
            if (recv(fd, buffer, sizeof buffer, 0) <= 0) return;
        }
    };

    // Folder files serve only unrouted paths. Any ".." in the target, even inside a name, skips
    // the folder and leads to the 404. "/srv" plus "/a/b" opens "/srv/a/b".
    if (!routed && !folder.empty() && path.find("..") == std::string::npos) {
        const int file = open((folder + path).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // A directory or other non-regular file falls through to the 404.
        if (file >= 0 && fstat(file, &st) == 0 && S_ISREG(st.st_mode)) {
            const std::string length = std::to_string(st.st_size);
            const std::string h = head(200, {}, &length);
            if (sendAll(fd, h.data(), h.size())) {
                off_t offset = 0;
                // sendfile advances offset, so short writes continue where they stopped. Any
                // failure other than EINTR gives up.
                while (offset < st.st_size) {
                    const ssize_t n = sendfile(fd, file, &offset, static_cast<size_t>(st.st_size - offset));
                    if (n <= 0 && errno != EINTR) break;
                }
            }
            close(file);
            return;
        }
        if (file >= 0) close(file);
    }
    if (!routed) {
        reply.status = 404;
        reply.body = "<html><body>404 Not Found</body></html>\n";
    }
    // A silent reply sends no headers at all.
    if (reply.silent) {
        holdUntilClosed();
        return;
    }
    // A body of 10 bytes with announcedLength 20 announces Content-Length: 20 but sends 10 bytes.
    const std::string length =
        std::to_string(reply.announcedLength >= 0 ? static_cast<unsigned long long>(reply.announcedLength)
                                                  : reply.body.size());
    auto headers = reply.headers;
    if (reply.chunked) headers.emplace_back("Transfer-Encoding", "chunked");
    // chunked overrides announceLength, so no Content-Length goes out with chunked encoding.
    const bool announce = reply.announceLength && !reply.chunked;
    const std::string h = head(reply.status, headers, announce ? &length : nullptr);
    if (!sendAll(fd, h.data(), h.size())) return;
    // Stalling is checked before everything else. It sends a raw prefix even for chunked replies,
    // without chunk framing, and stallAfter larger than the body sends the whole body.
    if (seen < reply.stallTimes) {
        sendAll(fd, reply.body.data(), std::min(reply.stallAfter, reply.body.size()));
        holdUntilClosed();
        return;
    }
    // Streamed replies ignore cutTimes.
    if (reply.chunked || reply.endless || reply.dripBytesPerSecond > 0) {
        streamBody(fd, reply);
        shutdown(fd, SHUT_WR);
        return;
    }
    size_t send = reply.body.size();
    // With a 100-byte body, cutAfter 40 and cutTimes 1, the first request announces 100 and sends
    // 40 bytes, and later requests send all 100.
    if (seen < reply.cutTimes) send = std::min(reply.cutAfter, send);
    sendAll(fd, reply.body.data(), send);
    // SHUT_WR sends the end-of-stream, so the client sees where the body ends. The worker closes
    // fd after this.
    shutdown(fd, SHUT_WR);
}

}  // namespace ravel::test
