// The helpers of support.h that every system has; those over POSIX descriptors
// are in support_posix.cpp.
#include "support.h"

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

} // namespace rvxtest
