// Shared helpers of the RVX32 tests: a fake clock, a fixture that closes every
// port afterwards, the byte pattern the stream tests send, and bounded waits on
// real descriptors (never a fixed sleep).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rvx32.h"

namespace rvxtest {

// The clock the tests install with rvxSetClock; they move it by hand.
extern uint32_t g_fakeMs;
uint32_t FakeClock();

// Closes all 256 ports and puts the system clock back after each test, so a
// failed test leaves nothing open for the next.
class RvxTest : public ::testing::Test {
  protected:
    void TearDown() override;
};

// Same, with the fake clock installed (at `start`) for the whole test.
class FakeClockTest : public RvxTest {
  protected:
    void SetUp() override { InstallFakeClock(0); }
    static void InstallFakeClock(uint32_t start) {
        g_fakeMs = start;
        rvxSetClock(FakeClock);
    }
};

// rvxWaitPorts over a list of port numbers, with what it says of each.
struct WaitEntry {
    int32_t port;
    int32_t result;
    int32_t ready;
};

struct WaitPortsHelpers {
    // Waits on the ports; returns the call's result and fills got.
    static int32_t Wait(const std::vector<int32_t> &numbers, int32_t ms, std::vector<WaitEntry> *got) {
        std::vector<RvxWaitPort> list;
        for (int32_t n : numbers) list.push_back(RvxWaitPort{n, 12345, 7});
        int32_t r = rvxWaitPorts(list.data(), static_cast<int32_t>(list.size()), ms);
        got->clear();
        for (const RvxWaitPort &w : list) got->push_back(WaitEntry{w.port, w.result, w.ready});
        return r;
    }
    static void Put(int32_t port, const std::string &bytes) {
        ASSERT_EQ(rvxPutBuffer(port, bytes.data(), static_cast<int32_t>(bytes.size())),
                  static_cast<int32_t>(bytes.size()));
    }
};

// Byte i of a long stream. Not periodic over any short distance, so a lost,
// doubled or reordered block shows.
inline uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>(i * 131u + (i >> 9) * 7u + (i >> 17)); }

std::string Iota(size_t n, size_t from = 0); // Pattern(from) .. Pattern(from + n - 1)
std::string AllByteValues(int rounds);      // 0x00..0xFF, rounds times

// Reads from port until `want` bytes came or timeoutMs passed (rvxWait between
// tries). Returns what was read; a read error ends it early.
std::string ReadPort(int32_t port, size_t want, int timeoutMs = 5000);

// Calls rvxWait(port, 5) until done() is true or timeoutMs passed.
template <class F> bool Eventually(int32_t port, F done, int timeoutMs = 5000) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        rvxWait(port, 5);
    }
    return true;
}

// Descriptor helpers for the test's own end of a line.
void SetNonBlocking(int fd);
bool WriteAll(int fd, const std::string &bytes);            // blocking in poll() until all is written
std::string ReadFd(int fd, size_t want, int timeoutMs = 5000); // up to want bytes; 0: what is there now
// Waits until FIONREAD on fd reports at least n bytes.
bool KernelHolds(int fd, int n, int timeoutMs = 5000);

} // namespace rvxtest
