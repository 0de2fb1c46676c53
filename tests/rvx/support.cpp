#include "support.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace rvxtest {

uint32_t g_fakeMs = 0;
uint32_t FakeClock() { return g_fakeMs; }

void RvxTest::TearDown() {
    for (int32_t port = 0; port < 256; port++) rvxClose(port);
    rvxSetClock(nullptr);
}

std::string Iota(size_t n, size_t from) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(Pattern(from + i));
    return s;
}

std::string AllByteValues(int rounds) {
    std::string s;
    for (int r = 0; r < rounds; r++)
        for (int b = 0; b < 256; b++) s.push_back(static_cast<char>(b));
    return s;
}

std::string ReadPort(int32_t port, size_t want, int timeoutMs) {
    std::string got;
    std::vector<char> buf(64 * 1024);
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want && std::chrono::steady_clock::now() < limit) {
        size_t room = want - got.size();
        int32_t n = rvxGetBuffer(port, buf.data(), static_cast<int32_t>(room < buf.size() ? room : buf.size()));
        if (n < 0) break;
        if (n == 0) rvxWait(port, 5);
        got.append(buf.data(), static_cast<size_t>(n));
    }
    return got;
}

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
