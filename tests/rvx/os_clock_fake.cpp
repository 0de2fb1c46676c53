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

namespace {

class WaitPortsOsClockTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int32_t p = 0; p < 4; p++) rvxClose(p);
    }
};

// One sleep over two paced lines ends when the earlier of their bytes is due,
// and tells which line it was.
TEST_F(WaitPortsOsClockTest, SleepsUntilTheFirstLineIsDue) {
    ASSERT_EQ(rvxLink(0, 1), 0);
    ASSERT_EQ(rvxLink(2, 3), 0);
    ASSERT_EQ(rvxSetLine(0, RVX_LINE_BAUD, 1200), 1200); // a byte in 8.33 ms
    ASSERT_EQ(rvxSetLine(2, RVX_LINE_BAUD, 9600), 9600); // a byte in 1.04 ms
    ASSERT_EQ(rvxPutChar(0, 'a'), 'a');
    ASSERT_EQ(rvxPutChar(2, 'b'), 'b');
    RvxWaitPort list[2] = {{1, 0, 0}, {3, 0, 0}};
    const uint64_t start = rvx::g_nowUs;
    EXPECT_EQ(rvxWaitPorts(list, 2, 1000), 1);
    EXPECT_EQ(list[0].ready, 0);
    EXPECT_EQ(list[1].ready, 1);
    EXPECT_EQ(list[1].result, 1);
    EXPECT_GE(rvx::g_nowUs - start, 1041u);
    EXPECT_LE(rvx::g_nowUs - start, 1100u);
    // The next one sleeps on to the slower line's byte.
    EXPECT_EQ(rvxWaitPorts(list, 2, 1000), 1);
    EXPECT_EQ(list[0].ready, 1);
    EXPECT_GE(rvx::g_nowUs - start, 8333u);
    EXPECT_LE(rvx::g_nowUs - start, 8400u);
}

// Bytes in the middle of a run are held back for a moment, as by rvxWait; a
// caller that only ever looks without sleeping still has them reported within
// that moment of their arrival, not only at the end of the run.
TEST_F(WaitPortsOsClockTest, BytesHeldBackInARunComeWithinAMomentToBriefWaits) {
    ASSERT_EQ(rvxLink(0, 1), 0);
    ASSERT_EQ(rvxSetLine(0, RVX_LINE_BAUD, 115200), 115200);
    std::vector<char> run(200, 'x'); // 17.4 ms of line
    ASSERT_EQ(rvxPutBuffer(0, run.data(), 200), 200);
    const uint64_t start = rvx::g_nowUs;
    RvxWaitPort one{1, 0, 0};
    uint64_t firstByteUs = 0, readyUs = 0;
    while (rvx::g_nowUs - start < 20000 && !readyUs) {
        rvx::g_nowUs += 100;
        if (rvxWaitPorts(&one, 1, 0) == 1) readyUs = rvx::g_nowUs - start;
        if (!firstByteUs && one.result > 0) firstByteUs = rvx::g_nowUs - start;
    }
    ASSERT_GT(firstByteUs, 0u);
    ASSERT_GT(readyUs, 0u);
    EXPECT_LE(readyUs - firstByteUs, 1100u);
    EXPECT_LT(readyUs, 17000u);
}

}  // namespace
