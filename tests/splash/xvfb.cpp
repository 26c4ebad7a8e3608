#include "tests/splash/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ravel::test {

namespace {

// Reads the display number Xvfb writes once it is ready. A server that never
// answers is given up after a minute so a broken machine fails, not hangs.
std::string readDisplayNumber(int fd) {
    std::string text;
    char c = 0;
    while (text.empty() || text.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 60000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || read(fd, &c, 1) != 1) return {};
        text.push_back(c);
    }
    text.pop_back();
    return text.empty() ? std::string() : ":" + text;
}

}  // namespace

XvfbServer::XvfbServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string fdText = "3";
    std::vector<const char*> argv = {"Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp", nullptr};
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec. The server
        // goes when its starter dies, even without running its destructor.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        if (fds[1] == 3) {
            fcntl(3, F_SETFD, 0);
        } else {
            dup2(fds[1], 3);  // the copy does not inherit close-on-exec
        }
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(fds[1]);
    if (pid_ > 0) display_ = readDisplayNumber(fds[0]);
    close(fds[0]);
}

XvfbServer::~XvfbServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace ravel::test
