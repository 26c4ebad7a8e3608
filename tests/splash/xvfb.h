// A private Xvfb server for one test: 24-bit, 1024x768, no TCP. The server
// picks a free display number itself (-displayfd), so tests running in
// parallel never collide.
#pragma once

#include <sys/types.h>

#include <string>

namespace ravel::test {

class XvfbServer {
public:
    // Starts the server and waits until it accepts connections. ok() tells
    // whether that worked.
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ok() const { return !display_.empty(); }
    // The value for DISPLAY, e.g. ":3".
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace ravel::test
