// RVX32 linked with a made-up operating system clock in place of its own
// (clock_posix.cpp is left out of this program): rvxWait on a virtual line
// with no clock installed sleeps on that clock, so a wait of days is checked
// in a moment. Each sleep moves the clock on by exactly what was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rvx32.h"

namespace rvx {

namespace {
uint64_t g_nowUs = 1000000;
std::vector<uint64_t> g_sleeps;  // every sleep asked for, in us
// A sleep of 0 leaves this clock where it is: a wait that asks for one again
// and again would never end, so after this many the clock jumps past any wait.
constexpr size_t kMostSleeps = 100000;

void Slept(uint64_t us) {
    g_sleeps.push_back(us);
    g_nowUs += us;
    if (g_sleeps.size() >= kMostSleeps) g_nowUs += uint64_t{1} << 50;
}
}  // namespace

uint64_t SystemUs() { return g_nowUs; }
uint32_t SystemMs() { return static_cast<uint32_t>(g_nowUs / 1000u); }
void SleepUs(uint32_t us) { Slept(us); }
void SleepMs(uint32_t ms) { Slept(uint64_t{ms} * 1000u); }

}  // namespace rvx

namespace {

struct LongWait {
    const char *label;
    int32_t ms;
};

void PrintTo(const LongWait &c, std::ostream *os) { *os << c.label; }

class LongWaitTest : public ::testing::TestWithParam<LongWait> {
  protected:
    void TearDown() override {
        rvxClose(0);
        rvxClose(1);
    }
};

// A quiet line: the wait lasts what it was asked, in sleeps the system's
// 32-bit microsecond sleep can take, none of them empty.
TEST_P(LongWaitTest, QuietLineSleepsTheWholeWaitInSteps) {
    const LongWait &c = GetParam();
    ASSERT_EQ(rvxLink(0, 1), 0);
    rvx::g_sleeps.clear();
    const uint64_t start = rvx::g_nowUs;
    EXPECT_EQ(rvxWait(0, c.ms), 0);
    EXPECT_EQ(rvx::g_nowUs - start, static_cast<uint64_t>(c.ms) * 1000u);
    EXPECT_LT(rvx::g_sleeps.size(), 1000u);
    EXPECT_EQ(std::count(rvx::g_sleeps.begin(), rvx::g_sleeps.end(), 0u), 0);
    EXPECT_LE(*std::max_element(rvx::g_sleeps.begin(), rvx::g_sleeps.end()), UINT32_MAX);
}

const LongWait kLongWaits[] = {
    {"Second", 1000},
    {"BelowTheSleepsRange", 4294967},  // 2^32 us is 4294967.296 ms
    {"AboveTheSleepsRange", 4294968},
    {"Longest", INT32_MAX},            // 24.8 days
};

INSTANTIATE_TEST_SUITE_P(Waits, LongWaitTest, ::testing::ValuesIn(kLongWaits),
                         [](const ::testing::TestParamInfo<LongWait> &i) { return std::string(i.param.label); });

}  // namespace
