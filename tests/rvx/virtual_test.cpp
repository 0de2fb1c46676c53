// The virtual null-modem: order, pacing on the fake clock, flushes, closing one
// end, CTS, the queue bound and the seeded fault model.
#include "support.h"

#include <chrono>
#include <cmath>

using namespace rvxtest;

namespace {

constexpr int32_t kA = 3;
constexpr int32_t kB = 200;

class VirtualTest : public FakeClockTest {
  protected:
    void SetUp() override {
        FakeClockTest::SetUp();
        ASSERT_EQ(rvxLink(kA, kB), 0);
    }

    static void Put(int32_t port, const std::string &s) {
        for (size_t at = 0; at < s.size(); at += 1 << 20) {
            size_t n = std::min<size_t>(s.size() - at, 1 << 20);
            ASSERT_EQ(rvxPutBuffer(port, s.data() + at, static_cast<int32_t>(n)), static_cast<int32_t>(n));
        }
    }

    static std::string Get(int32_t port, size_t max = SIZE_MAX) {
        std::string got;
        std::vector<char> buf(1 << 16);
        while (got.size() < max) {
            int32_t want = static_cast<int32_t>(std::min<size_t>(buf.size(), max - got.size()));
            int32_t n = rvxGetBuffer(port, buf.data(), want);
            if (n <= 0) break;
            got.append(buf.data(), static_cast<size_t>(n));
        }
        return got;
    }
};

TEST_F(VirtualTest, BothDirectionsInOrderAndNothingBeforeAPut) {
    EXPECT_EQ(rvxGetChar(kB), RVX_NO_DATA);
    EXPECT_EQ(rvxGetBuffer(kB, nullptr, 0), 0);
    std::string ab = AllByteValues(3), ba = Iota(5000);
    Put(kA, ab);
    Put(kB, ba);
    EXPECT_EQ(rvxPutChar(kA, 0x80), 0x80);
    EXPECT_EQ(rvxPutChar(kA, -1), 0xFF); // a signed char is its unsigned byte
    EXPECT_EQ(rvxRxQue(kB), static_cast<int32_t>(ab.size() + 2));
    EXPECT_EQ(rvxTxQue(kA), 0); // unpaced, no latency: arrived at once
    EXPECT_EQ(Get(kB, ab.size()), ab);
    EXPECT_EQ(rvxGetChar(kB), 0x80);
    EXPECT_EQ(rvxGetChar(kB), 0xFF);
    EXPECT_EQ(rvxGetChar(kB), RVX_NO_DATA);
    EXPECT_EQ(Get(kA), ba);
}

// ---------------------------------------------------------------------------
// Pacing: n bytes put at once at `baud`; byte k (1-based) is due at
// latency + k * 10000 / baud ms, so at time t exactly floor((t - latency) *
// baud / 10000) have arrived (never one early, never one late).

struct PacingCase {
    const char *name;
    int32_t baud;
    int32_t latencyMs;
    uint32_t startMs; // the fake clock's reading when the bytes are put
    int32_t bytes;
    uint32_t lastDueMs; // when the last byte arrives, relative to start
    int32_t justBefore; // how many have arrived 1 ms earlier
    bool byteByByte;    // one rvxPutChar each instead of one rvxPutBuffer
};

class PacingTest : public VirtualTest, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(PacingTest, ArrivesExactlyOnTime) {
    const PacingCase &c = GetParam();
    InstallFakeClock(c.startMs);
    ASSERT_EQ(rvxSetLine(kA, RVX_LINE_BAUD, c.baud), c.baud);
    ASSERT_EQ(rvxSetLine(kA, RVX_SIM_LATENCY_MS, c.latencyMs), c.latencyMs);
    auto putAll = [&] {
        std::string bytes = Iota(static_cast<size_t>(c.bytes));
        if (!c.byteByByte) return Put(kA, bytes);
        for (char b : bytes) ASSERT_EQ(rvxPutChar(kA, b), static_cast<uint8_t>(b));
    };
    putAll();
    std::string got;
    for (uint32_t t = 0; t <= c.lastDueMs + 5; t++) {
        g_fakeMs = c.startMs + t;
        int64_t since = static_cast<int64_t>(t) - c.latencyMs;
        int64_t expect = since <= 0 ? 0 : std::min<int64_t>(c.bytes, since * c.baud / 10000);
        ASSERT_EQ(rvxRxQue(kB) + static_cast<int32_t>(got.size()), expect) << "t=" << t;
        ASSERT_EQ(rvxTxQue(kA), c.bytes - expect) << "t=" << t;
        if (t % 7 == 0) got += Get(kB); // reading along the way changes nothing
    }
    got += Get(kB);
    EXPECT_EQ(got, Iota(static_cast<size_t>(c.bytes)));
    // The anchors, stated plainly: not all just before the end, all at it.
    InstallFakeClock(c.startMs); // a fresh start on an idle line
    putAll();
    g_fakeMs = c.startMs + c.lastDueMs - 1;
    EXPECT_EQ(rvxRxQue(kB), c.justBefore);
    g_fakeMs = c.startMs + c.lastDueMs;
    EXPECT_EQ(rvxRxQue(kB), c.bytes);
}

const PacingCase kPacing[] = {
    {"b9600", 9600, 0, 1000, 960, 1000, 959, false},
    {"b9600_latency50", 9600, 50, 1000, 960, 1050, 959, false},
    {"b9600_byte_by_byte", 9600, 0, 1000, 960, 1000, 959, true},
    {"b115200_across_wrap", 115200, 0, 0xFFFFFE00u, 11520, 1000, 11508, false}, // 86.8 us a byte: not 0, not 1 ms
    {"b115200_byte_by_byte", 115200, 2, 5000, 11520, 1002, 11508, true},
    {"b300_latency7_across_wrap", 300, 7, 0xFFFFFFF0u, 30, 1007, 29, false},
    {"b57600_at_sign_change", 57600, 3, 0x7FFFFF00u, 576, 103, 570, false},
};

INSTANTIATE_TEST_SUITE_P(Virtual, PacingTest, ::testing::ValuesIn(kPacing),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VirtualTest, AnHourAt9600TakesAnHour) {
    ASSERT_EQ(rvxSetLine(kA, RVX_LINE_BAUD, 9600), 9600);
    const size_t n = 3600u * 960u;
    Put(kA, Iota(n));
    g_fakeMs = 1800u * 1000u;
    EXPECT_EQ(rvxRxQue(kB), static_cast<int32_t>(n / 2));
    std::string got = Get(kB);
    g_fakeMs = 3600u * 1000u - 1;
    EXPECT_EQ(rvxRxQue(kB), static_cast<int32_t>(n / 2 - 1));
    g_fakeMs = 3600u * 1000u;
    got += Get(kB);
    EXPECT_EQ(got.size(), n);
    EXPECT_TRUE(got == Iota(n));
}

TEST_F(VirtualTest, ABusyLineQueuesBehindAnIdleOneStartsAfresh) {
    ASSERT_EQ(rvxSetLine(kA, RVX_LINE_BAUD, 9600), 9600);
    Put(kA, Iota(10)); // due at 1.04 .. 10.42 ms
    g_fakeMs = 5;
    Put(kA, Iota(10, 10)); // behind them: 11.46 .. 20.83 ms
    g_fakeMs = 20;
    EXPECT_EQ(rvxRxQue(kB), 19);
    g_fakeMs = 21;
    EXPECT_EQ(rvxRxQue(kB), 20);
    EXPECT_EQ(Get(kB), Iota(20));
    g_fakeMs = 100; // idle since 20.83: the next byte needs its own character time
    EXPECT_EQ(rvxPutChar(kA, 'x'), 'x');
    g_fakeMs = 101;
    EXPECT_EQ(rvxRxQue(kB), 0);
    g_fakeMs = 102;
    EXPECT_EQ(rvxGetChar(kB), 'x');
}

TEST_F(VirtualTest, ShorterLatencyNeverOvertakes) {
    ASSERT_EQ(rvxSetLine(kA, RVX_SIM_LATENCY_MS, 100), 100);
    EXPECT_EQ(rvxPutChar(kA, 'a'), 'a');
    ASSERT_EQ(rvxSetLine(kA, RVX_SIM_LATENCY_MS, 0), 0);
    EXPECT_EQ(rvxPutChar(kA, 'b'), 'b');
    g_fakeMs = 99;
    EXPECT_EQ(rvxRxQue(kB), 0);
    EXPECT_EQ(rvxTxQue(kA), 2);
    g_fakeMs = 100;
    EXPECT_EQ(Get(kB), "ab");
}

TEST_F(VirtualTest, ClockGoingBackHoldsTimeStill) {
    ASSERT_EQ(rvxSetLine(kA, RVX_LINE_BAUD, 9600), 9600);
    g_fakeMs = 500;
    Put(kA, Iota(96)); // due by 600
    g_fakeMs = 400;  // back: nothing arrives, nothing is lost
    EXPECT_EQ(rvxRxQue(kB), 0);
    g_fakeMs = 599;
    EXPECT_EQ(rvxRxQue(kB), 95);
    g_fakeMs = 600;
    EXPECT_EQ(Get(kB), Iota(96));
}

TEST_F(VirtualTest, SwitchingClocksDoesNotJump) {
    ASSERT_EQ(rvxSetLine(kA, RVX_SIM_LATENCY_MS, 100), 100);
    g_fakeMs = 1000;
    EXPECT_EQ(rvxPutChar(kA, 'a'), 'a'); // due at 1100 on this clock
    InstallFakeClock(0xFFFFFFF0u);     // a new clock far from the old reading
    EXPECT_EQ(rvxRxQue(kB), 0);
    g_fakeMs = 0xFFFFFFF0u + 99;
    EXPECT_EQ(rvxRxQue(kB), 0);
    g_fakeMs = 0xFFFFFFF0u + 100;
    EXPECT_EQ(rvxGetChar(kB), 'a');
}

// ---------------------------------------------------------------------------
// Flushes, closing, CTS, the bound.

TEST_F(VirtualTest, TxFlushDropsWhatIsOnTheWireRxFlushWhatArrived) {
    ASSERT_EQ(rvxSetLine(kA, RVX_LINE_BAUD, 9600), 9600);
    Put(kA, Iota(100)); // 96 a second
    g_fakeMs = 50;      // 48 arrived
    EXPECT_EQ(rvxRxQue(kB), 48);
    EXPECT_EQ(rvxTxFlush(kA), 0);
    EXPECT_EQ(rvxTxQue(kA), 0);
    g_fakeMs = 2000;
    EXPECT_EQ(rvxRxQue(kB), 48);
    EXPECT_EQ(Get(kB), Iota(48));

    g_fakeMs = 3000;
    Put(kA, Iota(100, 100));
    g_fakeMs = 3050;
    EXPECT_EQ(rvxRxFlush(kB), 0);
    EXPECT_EQ(rvxRxQue(kB), 0);
    EXPECT_EQ(rvxTxQue(kA), 52);
    g_fakeMs = 4000;
    EXPECT_EQ(Get(kB), Iota(52, 148));
}

TEST_F(VirtualTest, ClosingOneEndLeavesWhatArrivedThenHangsUp) {
    ASSERT_EQ(rvxSetLine(kA, RVX_LINE_BAUD, 9600), 9600);
    Put(kA, Iota(20));
    Put(kB, "to nobody");
    g_fakeMs = 10; // 9 arrived, 11 on the wire
    ASSERT_EQ(rvxClose(kA), 0);
    EXPECT_EQ(rvxClose(kA), RVX_NOT_OPEN);
    g_fakeMs = 1000;
    EXPECT_EQ(rvxRxQue(kB), 9);
    EXPECT_EQ(rvxWait(kB, 100), 9);
    EXPECT_EQ(Get(kB), Iota(9));
    EXPECT_EQ(rvxGetChar(kB), RVX_IO_ERROR);
    char c;
    EXPECT_EQ(rvxGetBuffer(kB, &c, 1), RVX_IO_ERROR);
    EXPECT_EQ(rvxPutChar(kB, 'x'), RVX_IO_ERROR);
    EXPECT_EQ(rvxPutBuffer(kB, "xy", 2), RVX_IO_ERROR);
    EXPECT_EQ(rvxWait(kB, 100), RVX_IO_ERROR);
    EXPECT_EQ(rvxCTS(kB), 0);
    // The free end may be linked again once closed; the old cable is gone.
    ASSERT_EQ(rvxClose(kB), 0);
    ASSERT_EQ(rvxLink(kB, kA), 0);
    EXPECT_EQ(rvxRxQue(kA), 0);
    EXPECT_EQ(rvxPutChar(kB, 'n'), 'n');
    EXPECT_EQ(rvxGetChar(kA), 'n');
}

TEST_F(VirtualTest, CtsIsWhatTheOtherEndAsserts) {
    EXPECT_EQ(rvxCTS(kA), 1);
    EXPECT_EQ(rvxCTS(kB), 1);
    EXPECT_EQ(rvxSetLine(kB, RVX_SIM_CTS, 0), 0);
    EXPECT_EQ(rvxCTS(kA), 0);
    EXPECT_EQ(rvxCTS(kB), 1);
    EXPECT_EQ(rvxSetLine(kB, RVX_SIM_CTS, 1), 1);
    EXPECT_EQ(rvxCTS(kA), 1);
}

TEST_F(VirtualTest, QueueBoundRefusesWholeCalls) {
    const size_t bound = 16u << 20;
    Put(kA, Iota(bound - 3));
    EXPECT_EQ(rvxPutBuffer(kA, "four", 4), RVX_BUFFERS);
    EXPECT_EQ(rvxRxQue(kB), static_cast<int32_t>(bound - 3)); // nothing of it was taken
    EXPECT_EQ(rvxPutBuffer(kA, "thr", 3), 3);
    EXPECT_EQ(rvxPutChar(kA, 'x'), RVX_BUFFERS);
    EXPECT_EQ(rvxGetChar(kB), Pattern(0));
    EXPECT_EQ(rvxPutChar(kA, 'x'), 'x');
    std::string got = Get(kB);
    ASSERT_EQ(got.size(), bound);
    EXPECT_EQ(got.substr(got.size() - 4), "thrx");
}

// ---------------------------------------------------------------------------
// rvxWait on a virtual line.

TEST_F(VirtualTest, WaitOnAFakeClockReturnsAtOnce) {
    ASSERT_EQ(rvxSetLine(kA, RVX_LINE_BAUD, 300), 300);
    EXPECT_EQ(rvxPutChar(kA, 'a'), 'a'); // due in 33 ms of fake time
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rvxWait(kB, 3000), 0);
    EXPECT_EQ(rvxWait(kA, 3000), 0); // nothing coming at all
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    g_fakeMs = 34;
    EXPECT_EQ(rvxWait(kB, 3000), 1);
}

class VirtualRealClockTest : public RvxTest {};

TEST_F(VirtualRealClockTest, WaitSleepsUntilTheByteIsDue) {
    ASSERT_EQ(rvxLink(kA, kB), 0);
    ASSERT_EQ(rvxSetLine(kA, RVX_SIM_LATENCY_MS, 30), 30);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rvxPutChar(kA, 'a'), 'a');
    EXPECT_EQ(rvxWait(kB, 5000), 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(29));
    EXPECT_LT(took, std::chrono::milliseconds(2000)); // woke for the byte, not at the end of the wait
    // A silent peer: the whole wait is slept, and nothing comes of it.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(rvxWait(kA, 40), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(39));
}

// The system clock paces in microseconds: at 9600 baud (1041.67 us a byte) the
// first of four bytes is never there before 1041 us, the last not before 4166 us.
TEST_F(VirtualRealClockTest, BytesNeverArriveEarlyOnTheSystemClock) {
    ASSERT_EQ(rvxLink(kA, kB), 0);
    ASSERT_EQ(rvxSetLine(kA, RVX_LINE_BAUD, 9600), 9600);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rvxPutBuffer(kA, "abcd", 4), 4);
    EXPECT_EQ(rvxRxQue(kB), 0);
    EXPECT_GE(rvxWait(kB, 5000), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(1041));
    while (rvxRxQue(kB) < 4) ASSERT_GE(rvxWait(kB, 5000), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(4166));
    char got[4];
    EXPECT_EQ(rvxGetBuffer(kB, got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "abcd");
}

// A caller waiting byte by byte on a paced line hears of a run in bursts of
// about a millisecond, not once per character, and of its last byte as soon as
// it is due: 40 bytes at 115200 baud (3.5 ms) take a handful of wake-ups.
TEST_F(VirtualRealClockTest, WaitReportsARunInBurstsAndItsEndAtOnce) {
    ASSERT_EQ(rvxLink(kA, kB), 0);
    ASSERT_EQ(rvxSetLine(kA, RVX_LINE_BAUD, 115200), 115200);
    const std::string run = Iota(40);
    ASSERT_EQ(rvxPutBuffer(kA, run.data(), 40), 40);
    int wakes = 0;
    int32_t n = 0;
    while (n < 40 && wakes < 100) {
        n = rvxWait(kB, 5000);
        ASSERT_GE(n, 1);
        wakes++;
    }
    EXPECT_EQ(n, 40);
    EXPECT_LE(wakes, 6);
    EXPECT_EQ(rvxTxQue(kA), 0); // nothing left on the wire once the run is reported whole
}

// From a test's clock to the system's one the line carries on where it was:
// 10 ms of the 20 ms latency passed on the fake clock, the rest on the real one.
TEST_F(VirtualRealClockTest, SwitchingToTheSystemClockCarriesOn) {
    g_fakeMs = 5000;
    rvxSetClock(FakeClock);
    ASSERT_EQ(rvxLink(kA, kB), 0);
    ASSERT_EQ(rvxSetLine(kA, RVX_SIM_LATENCY_MS, 20), 20);
    EXPECT_EQ(rvxPutChar(kA, 'a'), 'a');
    g_fakeMs = 5010;
    EXPECT_EQ(rvxRxQue(kB), 0);
    auto start = std::chrono::steady_clock::now();
    rvxSetClock(nullptr);
    EXPECT_EQ(rvxRxQue(kB), 0);
    EXPECT_EQ(rvxWait(kB, 5000), 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::microseconds(9000));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_EQ(rvxGetChar(kB), 'a');
}

// ---------------------------------------------------------------------------
// The fault model. A million bytes at 1000 ppm: about 1000 events, sigma about
// 32; the tolerance is five sigma.

struct FaultCase {
    const char *name;
    int32_t code;
};

class FaultRateTest : public VirtualTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultRateTest, RateWithinTolerance) {
    const size_t n = 1000000;
    ASSERT_EQ(rvxSetLine(kA, RVX_SIM_SEED, 12345), 12345);
    ASSERT_EQ(rvxSetLine(kA, GetParam().code, 1000), 1000);
    std::string sent = Iota(n);
    Put(kA, sent);
    std::string got = Get(kB);
    long events = 0;
    if (GetParam().code == RVX_SIM_CORRUPT_PPM) {
        ASSERT_EQ(got.size(), n); // a corrupted byte is still one byte
        for (size_t i = 0; i < n; i++) events += got[i] != sent[i];
    } else {
        // What remains is the sent stream with bytes taken out (drop) or put
        // in (insert), in order.
        const std::string &longer = got.size() > n ? got : sent;
        const std::string &shorter = got.size() > n ? sent : got;
        size_t j = 0;
        for (size_t i = 0; i < longer.size() && j < shorter.size(); i++)
            if (longer[i] == shorter[j]) j++;
        EXPECT_EQ(j, shorter.size()) << "not a subsequence";
        events = std::labs(static_cast<long>(got.size()) - static_cast<long>(n));
        if (GetParam().code == RVX_SIM_DROP_PPM) {
            EXPECT_LT(got.size(), n);
        } else {
            EXPECT_GT(got.size(), n);
        }
    }
    EXPECT_NEAR(events, 1000, 5 * std::sqrt(1000.0));
}

const FaultCase kFaults[] = {
    {"corrupt", RVX_SIM_CORRUPT_PPM}, {"drop", RVX_SIM_DROP_PPM}, {"insert", RVX_SIM_INSERT_PPM}};

INSTANTIATE_TEST_SUITE_P(Virtual, FaultRateTest, ::testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

class FaultSeedTest : public FakeClockTest {
  protected:
    // 200,000 bytes through a fresh cable with every fault at 5000 ppm.
    static std::string Run(int32_t seed, int32_t chunk) {
        EXPECT_EQ(rvxLink(kA, kB), 0);
        rvxSetLine(kA, RVX_SIM_SEED, seed);
        rvxSetLine(kA, RVX_SIM_CORRUPT_PPM, 5000);
        rvxSetLine(kA, RVX_SIM_DROP_PPM, 5000);
        rvxSetLine(kA, RVX_SIM_INSERT_PPM, 5000);
        std::string sent = Iota(200000), got;
        std::vector<char> buf(1 << 16);
        for (size_t at = 0; at < sent.size(); at += static_cast<size_t>(chunk)) {
            EXPECT_EQ(rvxPutBuffer(kA, sent.data() + at, chunk), chunk);
            int32_t r;
            while ((r = rvxGetBuffer(kB, buf.data(), static_cast<int32_t>(buf.size()))) > 0)
                got.append(buf.data(), static_cast<size_t>(r));
        }
        rvxClose(kA);
        rvxClose(kB);
        return got;
    }
};

TEST_F(FaultSeedTest, SameSeedSameLineWhateverTheCallSizes) {
    std::string first = Run(7, 200000);
    EXPECT_NE(first, Iota(200000));
    EXPECT_EQ(Run(7, 1000), first);
    EXPECT_EQ(Run(7, 8), first);
    EXPECT_NE(Run(8, 200000), first);
}

TEST_F(FaultSeedTest, NoFaultsByDefault) {
    ASSERT_EQ(rvxLink(kA, kB), 0);
    std::string sent = Iota(300000);
    ASSERT_EQ(rvxPutBuffer(kA, sent.data(), static_cast<int32_t>(sent.size())), static_cast<int32_t>(sent.size()));
    std::string got(sent.size(), '\0');
    EXPECT_EQ(rvxGetBuffer(kB, got.data(), static_cast<int32_t>(got.size())), static_cast<int32_t>(sent.size()));
    EXPECT_TRUE(got == sent);
}

} // namespace
