// What a loop that sleeps on the line needs: ParNextWake, the milliseconds until
// the port's next step has something to do if no byte arrives; the yield after
// each step and the first packet's hold as settings; and each packet handed to
// the component in one block. All on the virtual null-modem with the fake clock.
#include <algorithm>
#include <string>
#include <vector>

#include "peer.h"

namespace {

using kttest::FakeClock;
using kttest::RandomBytes;
using kttest::WriteFile;
using namespace kttest::peer;

class WakeTest : public LinkTest {
  protected:
    static int32_t Wake() { return ktGetParameter(kLib, ParNextWake); }
};

TEST_F(WakeTest, ReceiverAskingForItsFirstPacketSleepsUntilItAsksAgain) {
    EXPECT_EQ(Wake(), INT32_MAX);  // idle: nothing to wake for
    ASSERT_EQ(ktStartRx(kLib, "out.bin", 'C', 0), 1);
    EXPECT_EQ(Wake(), 0);          // armed: the first steps have work
    for (int i = 0; i < 10 && Par(ParState) != RX_AWAIT_FIRST; i++) Step();
    ASSERT_EQ(Take(), "C");
    EXPECT_EQ(Wake(), 2001);  // the 'C' again once 2 time units have passed
    FakeClock::Advance(1500);
    EXPECT_EQ(Wake(), 501);
    Put("\x01");  // the first byte of a packet: there is work at once
    EXPECT_EQ(Wake(), 0);
}

TEST_F(WakeTest, SenderWaitsForTheStartCharacterThenHoldsThenAwaitsTheAck) {
    ktSetParameter(kLib, ParStartTimeout, 30);
    WriteFile(Path("f"), RandomBytes(300, 1));
    ASSERT_EQ(ktStartTx(kLib, "f", 0, 0), 1);
    for (int i = 0; i < 5 && Par(ParState) != TX_AWAIT_START; i++) Step();
    EXPECT_EQ(Wake(), 30001);  // the start timeout
    Put("C");
    EXPECT_EQ(Wake(), 0);
    int32_t r = 0;
    for (int i = 0; i < 20 && r != KT_HOLD; i++) r = Step();
    ASSERT_EQ(r, KT_HOLD);
    EXPECT_EQ(Wake(), 250);  // the hold after the first packet's data
    FakeClock::Advance(250);
    EXPECT_EQ(Step(), TX_AWAIT_ACK);
    EXPECT_EQ(Wake(), 10001);  // only the answer's deadline is left
}

TEST_F(WakeTest, ReceiverAfterAnAckSleepsUntilItsSilenceNak) {
    ASSERT_EQ(ktStartRx(kLib, "out.bin", 'C', 0), 1);
    for (int i = 0; i < 10 && Par(ParState) != RX_AWAIT_FIRST; i++) Step();
    Take();
    Put(Packet(1, Field("one"), Check::Crc));
    for (int i = 0; i < 20 && Take().empty(); i++) Step();
    Step();  // 305: the wait for the next packet begins
    ASSERT_EQ(Par(ParState), RX_AWAIT_HEADER);
    EXPECT_EQ(Wake(), 1500);  // half a unit before the 2-unit deadline
    FakeClock::Advance(1500);
    EXPECT_EQ(Wake(), 0);
    Step();
    EXPECT_EQ(Take(), Bytes(kNak));
}

// A loop that steps while there is work and otherwise moves the clock on by
// ParNextWake (as if it slept that long and no byte came) never spins and never
// sleeps past a timer that matters: a receiver whose sender never comes asks
// every 2 s, and wakes only for that.
TEST_F(WakeTest, SleepingForTheNextWakeWakesOnlyForTheTimers) {
    ASSERT_EQ(ktStartRx(kLib, "out.bin", 'C', 0), 1);
    int sleeps = 0;
    std::string asked;
    const uint32_t start = FakeClock::Now;
    while (FakeClock::Now - start < 10000) {
        int32_t before = Par(ParState);
        Step();
        asked += Take();
        if (Par(ParState) != before) continue;
        int32_t ms = Wake();
        ASSERT_GT(ms, 0) << "a step that did not move has no work at once";
        FakeClock::Advance(static_cast<uint32_t>(ms));
        sleeps++;
    }
    EXPECT_EQ(asked, "CCCCC");  // at 0 s, then each time more than 2 s have passed
    EXPECT_LE(sleeps, 5);
}

// The same loop with both ends of a transfer in this process, on an unpaced line
// where a byte arrives as soon as it is put: it ends without a time-out, and the
// clock moves only for the hold.
TEST_F(WakeTest, TransferDrivenBySleepingForTheNextWake) {
    Acquire(kLib, kPeer);
    const std::string rxDir = TempDir();
    ASSERT_GT(ktSetString(kLib, StrDirectory, dir_.c_str()), 0);
    ASSERT_GT(ktSetString(kPeer, StrDirectory, rxDir.c_str()), 0);
    const std::string bytes = RandomBytes(5000, 2);
    WriteFile(Path("a.bin"), bytes);
    ASSERT_EQ(ktStartTx(kLib, "a.bin", 1, 1), 1);
    ASSERT_EQ(ktStartRx(kPeer, "", 'C', 1), 1);
    const uint32_t start = FakeClock::Now;
    for (int i = 0; i < 100000 && (ktGetParameter(kLib, ParState) || ktGetParameter(kPeer, ParState)); i++) {
        bool moved = false;
        for (int32_t p : {kLib, kPeer}) {
            int32_t before = ktGetParameter(p, ParState);
            ktDriver(p);
            moved |= ktGetParameter(p, ParState) != before;
        }
        if (moved) continue;
        int32_t ms = INT32_MAX;
        for (int32_t p : {kLib, kPeer})
            if (ktGetParameter(p, ParState)) ms = std::min(ms, ktGetParameter(p, ParNextWake));
        if (ms == 0) continue;  // a hold has just ended, or bytes wait
        ASSERT_LT(ms, 60000) << "a wait with nothing to wake it";
        FakeClock::Advance(static_cast<uint32_t>(ms));
    }
    EXPECT_EQ(ktGetParameter(kLib, ParErrorCode), 0);
    EXPECT_EQ(ktGetParameter(kPeer, ParErrorCode), 0);
    EXPECT_EQ(kttest::ReadFile(rxDir + "/a.bin"), bytes);
    // the holds after packet 0 and after the end-of-batch packet, a quarter unit
    // each; no other wait, since nothing is lost
    EXPECT_EQ(FakeClock::Now - start, 500u);
}

// ---------------------------------------------------------------------------
// The yield after each step

struct YieldCounter {
    static int Calls;
    static void Yield() { Calls++; }
};
int YieldCounter::Calls = 0;

TEST_F(WakeTest, EachStepYieldsUnlessTurnedOff) {
    g_Plat.Yield = YieldCounter::Yield;
    for (int32_t setting : {1, 0}) {
        SCOPED_TRACE(setting);
        ASSERT_EQ(ktSetParameter(kLib, ParStepYield, setting), setting);
        YieldCounter::Calls = 0;
        ASSERT_EQ(ktStartRx(kLib, "out.bin", 'C', 0), 1);
        for (int i = 0; i < 6; i++) Step();  // 300, 303, 304, 301, then 302 waiting
        ktAbort(kLib);
        EXPECT_EQ(Step(), 0);  // an idle port never yields
        EXPECT_EQ(YieldCounter::Calls, setting ? 6 : 0);
    }
}

// ---------------------------------------------------------------------------
// A packet in one block

struct WriteCounter {
    static std::vector<int32_t> Blocks;  // sizes of the block writes, in order
    static int Chars;
    static int32_t PutBuffer(int32_t port, const char *b, int32_t n) {
        if (port == kLib) Blocks.push_back(n);
        return g_RvxDefault.PutBuffer(port, b, n);
    }
    static int32_t PutChar(int32_t port, int32_t c) {
        if (port == kLib) Chars++;
        return g_RvxDefault.PutChar(port, c);
    }
};
std::vector<int32_t> WriteCounter::Blocks;
int WriteCounter::Chars = 0;

struct BlockCase {
    const char *name;
    int32_t hold;      // ParFirstHold
    char start;
    int32_t oneK;
    std::vector<int32_t> blocks;  // block writes of the whole transfer
};

class WakeBlocks : public WakeTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(WakeBlocks, EachPacketReachesTheComponentInOneWrite) {
    const BlockCase &c = GetParam();
    ASSERT_EQ(ktSetParameter(kLib, ParFirstHold, c.hold), c.hold);
    WriteCounter::Blocks.clear();
    WriteCounter::Chars = 0;
    g_Rvx.PutBuffer = WriteCounter::PutBuffer;
    g_Rvx.PutChar = WriteCounter::PutChar;
    WriteFile(Path("f"), RandomBytes(1024 + 200, 3));
    ASSERT_EQ(ktStartTx(kLib, "f", c.oneK, 0), 1);
    Put(std::string(1, c.start));
    std::string wire;
    for (int i = 0; i < 400 && Par(ParState) != 0; i++) {
        if (Step() == KT_HOLD) FakeClock::Advance(1000);
        std::string got = Take();
        wire += got;
        // every whole packet is answered; EOT too
        if (!got.empty()) Put(Bytes(kAck));
    }
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_EQ(WriteCounter::Blocks, c.blocks);
    EXPECT_EQ(WriteCounter::Chars, 1);  // EOT
}

INSTANTIATE_TEST_SUITE_P(
    Wake, WakeBlocks,
    ::testing::Values(
        // the first packet parts at the hold: header and data, then the check value
        BlockCase{"HoldParts1K", -1, 'C', 1, {3 + 1024, 2, 133, 133}},
        BlockCase{"NoHoldOneBlockEach1K", 0, 'C', 1, {1029, 133, 133}},
        BlockCase{"NoHoldChecksum", 0, kNak, 0, {132, 132, 132, 132, 132, 132, 132, 132, 132, 132}},
        BlockCase{"HeldChecksum", 40, kNak, 0, {131, 1, 132, 132, 132, 132, 132, 132, 132, 132, 132}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WakeTest, FirstHoldIsItsOwnSettingNotTheTimeUnits) {
    ASSERT_EQ(ktSetParameter(kLib, ParFirstHold, 40), 40);
    ASSERT_EQ(ktSetParameter(kLib, ParTimeUnit, 1000), 1000);
    WriteFile(Path("f"), "x");
    ASSERT_EQ(ktStartTx(kLib, "f", 0, 0), 1);
    Put("C");
    int32_t r = 0;
    for (int i = 0; i < 20 && r != KT_HOLD; i++) r = Step();
    ASSERT_EQ(r, KT_HOLD);
    EXPECT_EQ(Wake(), 40);
    FakeClock::Advance(39);
    EXPECT_EQ(Step(), KT_HOLD);
    FakeClock::Advance(1);
    EXPECT_EQ(Step(), TX_AWAIT_ACK);
}

}  // namespace
