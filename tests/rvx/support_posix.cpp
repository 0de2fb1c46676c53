// The helpers of support.h over POSIX descriptors (pipes, ptys, sockets).
#include "support.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace rvxtest {

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool WriteAll(int fd, const std::string &bytes) {
    size_t done = 0;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done < bytes.size()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        ssize_t r = write(fd, bytes.data() + done, bytes.size() - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd pfd{fd, POLLOUT, 0};
        poll(&pfd, 1, 5);
    }
    return true;
}

std::string ReadFd(int fd, size_t want, int timeoutMs) {
    std::string got;
    char buf[65536];
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want) {
        size_t room = want - got.size();
        ssize_t r = read(fd, buf, room < sizeof buf ? room : sizeof buf);
        if (r > 0) {
            got.append(buf, static_cast<size_t>(r));
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= limit) break;
        pollfd pfd{fd, POLLIN, 0};
        poll(&pfd, 1, 5);
    }
    return got;
}

bool KernelHolds(int fd, int n, int timeoutMs) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int have = 0;
        if (ioctl(fd, FIONREAD, &have) == 0 && have >= n) return true;
        if (std::chrono::steady_clock::now() > limit) return false;
        pollfd pfd{fd, POLLIN, 0};
        poll(&pfd, 1, 5);
        if (pfd.revents & POLLIN) { // some but not all: give the writer a moment
            pollfd none{-1, 0, 0};
            poll(&none, 1, 1);
        }
    }
}

} // namespace rvxtest
