// Line damage the soak's random faults reach too rarely to count on, set up
// exactly: the library against itself on a virtual null-modem, one chosen byte
// damaged on its way. Each test states the promise a user relies on: a file
// either arrives identical, or the transfer says it failed.
#include <deque>
#include <string>

#include "support.h"

namespace {

using kttest::FakeClock;
using kttest::RandomBytes;
using kttest::ReadFile;
using kttest::WriteFile;

constexpr int32_t kTx = 0;
constexpr int32_t kRx = 1;
constexpr int32_t kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15;

// The damage: a function of the port reading and the byte it read, consulted
// once per byte the library takes with its character reader, or per block it
// takes with its block reader.
struct Damage {
    static int32_t (*OnChar)(int32_t port, int32_t c);
    static void (*OnBlock)(int32_t port, char *buffer, int32_t n);
    static int32_t GetChar(int32_t port) {
        int32_t c = rvxGetChar(port);
        return c >= 0 && OnChar ? OnChar(port, c) : c;
    }
    static int32_t GetBuffer(int32_t port, char *buffer, int32_t count) {
        int32_t n = rvxGetBuffer(port, buffer, count);
        if (n > 0 && OnBlock) OnBlock(port, buffer, n);
        return n;
    }
};
int32_t (*Damage::OnChar)(int32_t, int32_t) = nullptr;
void (*Damage::OnBlock)(int32_t, char *, int32_t) = nullptr;

struct Outcome {
    bool txEnded = false, rxEnded = false;
    int32_t tx = 0, rx = 0;
};

class LineDamageTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        Damage::OnChar = nullptr;
        Damage::OnBlock = nullptr;
        g_Plat.Yield = [] {};
        g_Rvx.GetChar = Damage::GetChar;
        g_Rvx.GetBuffer = Damage::GetBuffer;
        Acquire(kTx, kRx);
        ktDebug(1);
        ASSERT_EQ(rvxLink(kTx, kRx), 0);
        for (int32_t p : {kTx, kRx}) ASSERT_EQ(rvxSetLine(p, RVX_LINE_BAUD, 0), 0);
        txDir_ = TempDir();
        rxDir_ = TempDir();
        ASSERT_GT(ktSetString(kTx, StrDirectory, txDir_.c_str()), 0);
        ASSERT_GT(ktSetString(kRx, StrDirectory, rxDir_.c_str()), 0);
    }

    // Both ports stepped until both have ended, for at most two minutes of fake
    // time: the sender once per fake millisecond, the receiver once every rxEvery
    // milliseconds (an application serving other ports between its calls).
    Outcome Drive(int rxEvery = 1) {
        Outcome o;
        for (int ms = 0; ms < 120000 && !(o.txEnded && o.rxEnded); ms++) {
            for (int32_t p : {kTx, kRx}) {
                Collect(p);
                bool &ended = p == kTx ? o.txEnded : o.rxEnded;
                if (ended || (p == kRx && ms % rxEvery != 0)) continue;
                ktDriver(p);
                if (ktGetParameter(p, ParState) == IDLE) {
                    ended = true;
                    (p == kTx ? o.tx : o.rx) = ktGetParameter(p, ParErrorCode);
                }
            }
            FakeClock::Advance(1);
        }
        return o;
    }

    // Keeps the latest lines of both rings, to show how a failure came about.
    void Collect(int32_t p) {
        for (const std::string &line : kttest::Drain(p)) {
            lines_.push_back(std::to_string(FakeClock::Now) + (p == kTx ? " tx| " : " rx| ") + line);
            if (lines_.size() > 40) lines_.pop_front();
        }
    }

    std::string Tail() const {
        std::string s = "\nlast lines of the rings:\n";
        for (const std::string &l : lines_) s += "  " + l + "\n";
        return s;
    }

    // The promise, from the receiving side: success means the very file.
    void ExpectIdenticalOrFailed(const Outcome &o, const std::string &name, const std::string &want) {
        ASSERT_TRUE(o.rxEnded) << "the receiver never ended" << Tail();
        if (o.rx != 0) return;
        std::string got = ReadFile(rxDir_ + "/" + name);
        EXPECT_TRUE(got == want) << "the receiver reported success with a file of " << got.size() << " bytes; "
                                 << want.size() << " were sent" << Tail();
    }

    std::string txDir_, rxDir_;
    std::deque<std::string> lines_;
};

// A receiver's state and packet number, for damage aimed at one packet.
bool RxAt(int32_t state, int32_t packet) {
    return Rec(kRx).State == state && Rec(kRx).PacketNumber == packet;
}

// The fault of the two 'G' tests below: the header of packet 3 (the last)
// reaches the receiver as EOT.
bool g_headerHit;
void ReadLastHeaderAsEot() {
    g_headerHit = false;
    Damage::OnChar = [](int32_t port, int32_t c) {
        if (port == kRx && !g_headerHit && c == kStx && RxAt(RX_AWAIT_HEADER, 3)) {
            g_headerHit = true;
            return kEot;
        }
        return c;
    };
}

// 'G' mode, one file: the header of the last packet arrives as EOT. The receiver
// sees the rest of the packet follow and NAKs, but a 'G' sender never resends:
// it has sent its EOT and, when that goes unanswered, sends it again. That EOT
// must not be taken as the end of a file that lacks its last packet.
TEST_F(LineDamageTest, GModeHeaderReadAsEotDoesNotEndAFileWithAGap) {
    const std::string bytes = RandomBytes(3 * 1024, 7);
    WriteFile(txDir_ + "/g.bin", bytes);
    ReadLastHeaderAsEot();
    ASSERT_EQ(ktStartTx(kTx, "g.bin", 1, 0), 1);
    ASSERT_EQ(ktStartRx(kRx, "g.bin", 'G', 0), 1);
    Outcome o = Drive(2);
    ASSERT_TRUE(g_headerHit);
    ExpectIdenticalOrFailed(o, "g.bin", bytes);
}

// The same damage in a YMODEM-G batch: packet 0 announced the size, so the EOT
// that comes early is refused and the transfer fails.
TEST_F(LineDamageTest, GModeBatchHeaderReadAsEotFailsTheTransfer) {
    const std::string bytes = RandomBytes(3 * 1024, 8);
    WriteFile(txDir_ + "/g.bin", bytes);
    ReadLastHeaderAsEot();
    ASSERT_EQ(ktStartTx(kTx, "g.bin", 1, 1), 1);
    ASSERT_EQ(ktStartRx(kRx, "", 'G', 1), 1);
    Outcome o = Drive(2);
    ASSERT_TRUE(g_headerHit);
    ASSERT_TRUE(o.rxEnded);
    EXPECT_NE(o.rx, 0);
    ExpectIdenticalOrFailed(o, "g.bin", bytes);
}

// The two faults of the tests below: the data of packet 3 (the last) reaches the
// receiver damaged, and the NAK it answers reaches the sender as ACK.
bool g_damaged, g_forged;
void DamageLastPacketAndForgeItsNak() {
    g_damaged = g_forged = false;
    Damage::OnBlock = [](int32_t port, char *buffer, int32_t) {
        if (port == kRx && !g_damaged && RxAt(RX_READ_DATA, 3)) {
            g_damaged = true;
            buffer[5] ^= 0x40;
        }
    };
    Damage::OnChar = [](int32_t port, int32_t c) {
        if (port == kTx && g_damaged && !g_forged && c == kNak && Rec(kTx).State == TX_AWAIT_ACK) {
            g_forged = true;
            return kAck;
        }
        return c;
    };
}

// XMODEM, one file: the last packet arrives damaged and is NAKed, and the NAK
// arrives at the sender as ACK. The sender goes on to EOT; the receiver, which
// asked for the packet again, must not take that EOT as the end of the file.
TEST_F(LineDamageTest, EotInsteadOfTheResentLastPacketDoesNotEndTheFile) {
    const std::string bytes = RandomBytes(3 * 128, 9);
    WriteFile(txDir_ + "/x.bin", bytes);
    DamageLastPacketAndForgeItsNak();
    ASSERT_EQ(ktStartTx(kTx, "x.bin", 0, 0), 1);
    ASSERT_EQ(ktStartRx(kRx, "x.bin", 'C', 0), 1);
    Outcome o = Drive();
    ASSERT_TRUE(g_damaged && g_forged);
    ExpectIdenticalOrFailed(o, "x.bin", bytes);
}

// The same two faults in a YMODEM batch: the size in packet 0 shows the file
// short, and the transfer fails.
TEST_F(LineDamageTest, BatchEotInsteadOfTheResentLastPacketFails) {
    const std::string bytes = RandomBytes(3 * 128, 10);
    WriteFile(txDir_ + "/x.bin", bytes);
    DamageLastPacketAndForgeItsNak();
    ASSERT_EQ(ktStartTx(kTx, "x.bin", 0, 1), 1);
    ASSERT_EQ(ktStartRx(kRx, "", 'C', 1), 1);
    Outcome o = Drive();
    ASSERT_TRUE(g_damaged && g_forged);
    ASSERT_TRUE(o.rxEnded);
    EXPECT_NE(o.rx, 0);
    ExpectIdenticalOrFailed(o, "x.bin", bytes);
}

}  // namespace
