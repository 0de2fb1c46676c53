// The operating system's clock and sleep on POSIX.
#include "backend.h"

#include <cerrno>
#include <ctime>

namespace rvx {

uint64_t SystemUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Wraps every 49.7 days; users compare differences.
uint32_t SystemMs() { return static_cast<uint32_t>(SystemUs() / 1000u); }

namespace {

void SleepForUs(uint64_t us) {
    timespec ts{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

void SleepUs(uint32_t us) { SleepForUs(us); }
void SleepMs(uint32_t ms) { SleepForUs(static_cast<uint64_t>(ms) * 1000u); }

} // namespace rvx
