// ZMODEM between two of the library's own ports over the virtual null-modem
// (fake clock): what needs both ends of the protocol at once. Damage on the
// line, every byte value with and without escaping of control characters, the
// receiver's window, and an interrupted file continued where it stopped.
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "support.h"

namespace {

using kttest::FakeClock;
using kttest::RandomBytes;
using kttest::ReadFile;
using kttest::WriteFile;

constexpr int32_t kTx = 0;
constexpr int32_t kRx = 1;

struct Ends {
    int32_t tx = 1, rx = 1;  // 1: still running when the drive stopped
    bool Ok() const { return tx == 0 && rx == 0; }
};

class ZmodemTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        g_Plat.Yield = [] {};
        Acquire(0, 1);
        ASSERT_EQ(rvxLink(kTx, kRx), 0);
        for (int32_t p : {kTx, kRx}) {
            ASSERT_EQ(rvxSetLine(p, RVX_LINE_BAUD, 1000000), 1000000);
            ASSERT_EQ(rvxSetLine(p, RVX_SIM_LATENCY_MS, 2), 2);
        }
        txDir_ = TempDir();
        rxDir_ = TempDir();
        ktSetString(kTx, StrDirectory, txDir_.c_str());
        ktSetString(kRx, StrDirectory, rxDir_.c_str());
        ktDebug(1);
    }

    // Damage in both directions, from a seed.
    void Damage(int32_t ppm, int32_t seed) {
        for (int32_t p : {kTx, kRx}) {
            ASSERT_EQ(rvxSetLine(p, RVX_SIM_SEED, seed + p), seed + p);
            ASSERT_EQ(rvxSetLine(p, RVX_SIM_CORRUPT_PPM, ppm), ppm);
        }
    }

    void Collect() {
        for (int32_t p : {kTx, kRx})
            for (const std::string &line : kttest::Drain(p)) {
                lines_.push_back((p == kTx ? "tx| " : "rx| ") + line);
                if (lines_.size() > 60) lines_.pop_front();
            }
    }
    std::string Tail() const {
        std::string s = "\nlast lines of the rings:\n";
        for (const std::string &l : lines_) s += "  " + l + "\n";
        return s;
    }

    // Steps both ports once per fake millisecond until both have ended, or
    // until the sender has sent `stopAfter` data bytes (then both are aborted,
    // as a user pulling the cable would leave them).
    Ends Drive(uint32_t limitMs = 600000, uint32_t stopAfter = 0) {
        Ends e;
        bool txDone = false, rxDone = false;
        const uint32_t start = FakeClock::Now;
        while (!(txDone && rxDone) && FakeClock::Now - start < limitMs) {
            if (!txDone) {
                ktDriver(kTx);
                if (ktGetParameter(kTx, ParState) == 0) {
                    txDone = true;
                    e.tx = ktGetParameter(kTx, ParErrorCode);
                }
            }
            if (!rxDone) {
                ktDriver(kRx);
                if (ktGetParameter(kRx, ParState) == 0) {
                    rxDone = true;
                    e.rx = ktGetParameter(kRx, ParErrorCode);
                }
            }
            Collect();
            if (stopAfter && static_cast<uint32_t>(ktGetParameter(kTx, ParBytesSent)) >= stopAfter) break;
            FakeClock::Advance(1);
        }
        if (!txDone) ktAbort(kTx);
        if (!rxDone) ktAbort(kRx);
        return e;
    }

    Ends Send(const std::vector<std::pair<std::string, std::string>> &files, uint32_t stopAfter = 0) {
        std::string list;
        for (const auto &f : files) {
            WriteFile(txDir_ + "/" + f.first, f.second);
            list += (list.empty() ? "" : ",") + f.first;
        }
        EXPECT_EQ(ktStartTx(kTx, list.c_str(), 1, KT_ZMODEM), 1);
        EXPECT_EQ(ktStartRx(kRx, nullptr, KT_ZMODEM, 1), 1);
        return Drive(600000, stopAfter);
    }

    std::string txDir_, rxDir_;
    std::deque<std::string> lines_;
};

std::string AllByteValues(int times) {
    std::string s;
    for (int t = 0; t < times; t++)
        for (int c = 0; c < 256; c++) s += static_cast<char>(c);
    return s;
}

TEST_F(ZmodemTest, EveryByteValueArrivesWithAndWithoutEscapingControlCharacters) {
    // The runs of ZDLE, XON, XOFF, CR after '@' and their high-bit twins are what
    // escaping must get right; 0x18 five times in a row must not read as an abort.
    std::string bytes = AllByteValues(8) + std::string(40, '\x18') + "@\r@\x8d" + std::string(40, '\x11');
    for (int32_t escape : {0, 1}) {
        SCOPED_TRACE(escape);
        ktSetParameter(kRx, ParZEscapeCtl, escape);
        Ends e = Send({{"all.bin", bytes}});
        ASSERT_TRUE(e.Ok()) << e.tx << " " << e.rx << Tail();
        EXPECT_TRUE(ReadFile(rxDir_ + "/all.bin") == bytes);
    }
}

TEST_F(ZmodemTest, AWindowIsHonouredAndTheFileStillArrives) {
    const std::string bytes = RandomBytes(40 * 1024 + 3, 5);
    for (int32_t window : {0, 1024, 4096}) {
        SCOPED_TRACE(window);
        ASSERT_EQ(ktSetParameter(kRx, ParZWindow, window), window);
        Ends e = Send({{"w.bin", bytes}});
        ASSERT_TRUE(e.Ok()) << e.tx << " " << e.rx << Tail();
        EXPECT_TRUE(ReadFile(rxDir_ + "/w.bin") == bytes);
    }
    EXPECT_EQ(ktSetParameter(kRx, ParZWindow, 100), KT_RVX_RANGE);
}

// Damaged bytes in both directions: the receiver asks again from the offset it
// holds, and every file still arrives identical.
TEST_F(ZmodemTest, ANoisyLineRecoversByPosition) {
    ktSetParameter(kTx, ParRetryLimit, 10);
    const std::string big = RandomBytes(64 * 1024, 7), small = RandomBytes(3000, 8);
    int recovered = 0;
    for (int32_t seed = 1; seed <= 10; seed++) {
        SCOPED_TRACE(seed);
        Damage(100, seed);  // 10^-4
        Ends e = Send({{"big.bin", big}, {"small.bin", small}});
        ASSERT_TRUE(e.Ok()) << e.tx << " " << e.rx << Tail();
        EXPECT_TRUE(ReadFile(rxDir_ + "/big.bin") == big);
        EXPECT_TRUE(ReadFile(rxDir_ + "/small.bin") == small);
        recovered += ktGetParameter(kRx, ParNakCount) > 0;
    }
    EXPECT_GT(recovered, 0) << "no seed damaged anything: the test shows nothing";
}

TEST_F(ZmodemTest, AnInterruptedFileIsContinuedWhereItStopped) {
    const std::string bytes = RandomBytes(200 * 1024 + 11, 9);
    Send({{"r.bin", bytes}}, 100 * 1024);
    const std::string part = ReadFile(rxDir_ + "/r.bin");
    ASSERT_GT(part.size(), 0u);
    ASSERT_LT(part.size(), bytes.size());
    ASSERT_EQ(part, bytes.substr(0, part.size()));

    ASSERT_EQ(ktSetParameter(kTx, ParZResume, 1), 1);
    Ends e = Send({{"r.bin", bytes}});
    ASSERT_TRUE(e.Ok()) << e.tx << " " << e.rx << Tail();
    EXPECT_TRUE(ReadFile(rxDir_ + "/r.bin") == bytes);
    // Only the rest went the second time.
    EXPECT_LE(static_cast<uint32_t>(ktGetParameter(kTx, ParBytesSent)), bytes.size() - part.size() + 16 * 1024);
}

TEST_F(ZmodemTest, WithoutResumeAFileThatExistsIsReplaced) {
    WriteFile(rxDir_ + "/x.bin", std::string(50000, 'o'));
    const std::string bytes = RandomBytes(1000, 3);
    Ends e = Send({{"x.bin", bytes}});
    ASSERT_TRUE(e.Ok()) << e.tx << " " << e.rx << Tail();
    EXPECT_TRUE(ReadFile(rxDir_ + "/x.bin") == bytes);
}

}  // namespace
