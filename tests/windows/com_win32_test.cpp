// RVX32's COM backend under Wine. COM1 must be mapped (HKLM\Software\Wine\Ports)
// to a pty whose other end echoes every byte back (socat PTY,... PIPE), which
// win/com-tests.sh arranges. A pty has no modem lines and keeps 8 data bits
// without parity, as the POSIX tests of a pty expect too.
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "support.h"

using namespace rvxtest;

namespace {

constexpr int32_t kPort = 0;
constexpr const char *kCom = "COM1";

class ComTest : public RvxTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(rvxOpen(kPort, kCom, 115200), 0) << "is COM1 mapped to an echoing pty?";
        rvxRxFlush(kPort);
    }
    // Puts bytes and reads back the echo; the port is kept moving meanwhile.
    static std::string EchoOf(const std::string &bytes, int timeoutMs = 10000) {
        EXPECT_EQ(rvxPutBuffer(kPort, bytes.data(), static_cast<int32_t>(bytes.size())),
                  static_cast<int32_t>(bytes.size()));
        return ReadPort(kPort, bytes.size(), timeoutMs);
    }
};

TEST_F(ComTest, EveryByteValueComesBackInOrder) {
    EXPECT_EQ(rvxGetChar(kPort), RVX_NO_DATA);
    const std::string bytes = AllByteValues(8);
    EXPECT_EQ(EchoOf(bytes), bytes);
    EXPECT_EQ(rvxPutChar(kPort, 0x11), 0x11);  // XON and XOFF are data without flow control
    EXPECT_EQ(rvxPutChar(kPort, -0x6D), 0x93);
    EXPECT_EQ(ReadPort(kPort, 2), "\x11\x93");
    EXPECT_EQ(rvxRxQue(kPort), 0);
}

TEST_F(ComTest, ALargePutNeverWaitsAndNeverDrops) {
    const std::string bytes = Iota(1 << 20);  // far more than the pty and the echo hold
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(rvxPutBuffer(kPort, bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_GT(rvxTxQue(kPort), 0);
    EXPECT_EQ(ReadPort(kPort, bytes.size(), 30000), bytes);
    EXPECT_TRUE(Eventually(kPort, [] { return rvxTxQue(kPort) == 0; }));
}

TEST_F(ComTest, WaitReturnsWhenInputArrivesAndTimesOutWithout) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rvxWait(kPort, 60), 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    ASSERT_EQ(rvxPutBuffer(kPort, "ping", 4), 4);
    t0 = std::chrono::steady_clock::now();
    int32_t n = rvxWait(kPort, 5000);
    EXPECT_GT(n, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    EXPECT_EQ(ReadPort(kPort, 4), "ping");
}

TEST_F(ComTest, FlushesDiscardBothWays) {
    ASSERT_EQ(rvxPutBuffer(kPort, "noise", 5), 5);
    ASSERT_TRUE(Eventually(kPort, [] { return rvxRxQue(kPort) == 5; }));
    EXPECT_EQ(rvxRxFlush(kPort), 0);
    EXPECT_EQ(rvxRxQue(kPort), 0);
    const std::string big(1 << 20, 'q');
    ASSERT_EQ(rvxPutBuffer(kPort, big.data(), static_cast<int32_t>(big.size())), static_cast<int32_t>(big.size()));
    EXPECT_EQ(rvxTxFlush(kPort), 0);
    EXPECT_LT(rvxTxQue(kPort), 64 * 1024);  // at most what the driver had already taken
    // The line still works afterwards: drain what got through, then a clean echo.
    ReadPort(kPort, big.size(), 500);
    rvxRxFlush(kPort);
    EXPECT_EQ(EchoOf("after"), "after");
}

TEST_F(ComTest, NoModemLinesReadsCtsOff) { EXPECT_EQ(rvxCTS(kPort), 0); }

TEST_F(ComTest, LineSettingsOnAPty) {
    struct Case {
        int32_t code, value, answer;
    };
    const std::vector<Case> cases = {
        {RVX_LINE_BAUD, 9600, 9600},
        {RVX_LINE_BAUD, 115200, 115200},
        {RVX_LINE_BAUD, 12345, RVX_RANGE},
        {RVX_LINE_DATABITS, 8, 8},
        {RVX_LINE_DATABITS, 7, RVX_NOT_SUPPORTED},  // a pty keeps 8 bits
        {RVX_LINE_DATABITS, 4, RVX_RANGE},
        {RVX_LINE_PARITY, 0, 0},
        {RVX_LINE_PARITY, 2, RVX_NOT_SUPPORTED},  // and no parity
        {RVX_LINE_PARITY, 5, RVX_RANGE},
        {RVX_LINE_STOPBITS, 3, RVX_RANGE},
        {RVX_LINE_FLOW, 3, RVX_RANGE},
        {RVX_SIM_DROP_PPM, 10, RVX_NOT_SUPPORTED},
    };
    for (const Case &c : cases) EXPECT_EQ(rvxSetLine(kPort, c.code, c.value), c.answer) << c.code << "=" << c.value;
    // A refused setting leaves the line as it was.
    EXPECT_EQ(EchoOf(AllByteValues(1)), AllByteValues(1));
}

TEST_F(ComTest, OpenOnceAndReopenAfterClose) {
    EXPECT_EQ(rvxOpen(kPort, kCom, 115200), RVX_ALREADY_OPEN);
    EXPECT_EQ(rvxOpen(kPort + 1, kCom, 115200), RVX_HARDWARE);  // the device is ours alone
    RvxOpenFailure f{};
    ASSERT_EQ(rvxOpenError(kPort + 1, &f), 0);
    EXPECT_EQ(f.reason, RVX_WHY_BUSY);
    EXPECT_EQ(f.holderPid, static_cast<int32_t>(GetCurrentProcessId()));
    EXPECT_STREQ(f.text, "busy: open on another port of this process");
    EXPECT_EQ(rvxOpen(kPort + 1, "\\\\.\\COM1", 115200), RVX_HARDWARE);
    EXPECT_EQ(rvxClose(kPort), 0);
    EXPECT_EQ(rvxClose(kPort), RVX_NOT_OPEN);
    EXPECT_EQ(rvxOpen(kPort, "com1", 9600), 0);  // names are not case-sensitive
    EXPECT_EQ(EchoOf("again"), "again");
    EXPECT_EQ(rvxClose(kPort), 0);
    EXPECT_EQ(rvxOpen(kPort, "\\\\.\\COM1", 57600), 0);
    EXPECT_EQ(EchoOf("full name"), "full name");
}

TEST_F(ComTest, NamesThatAreNotComPortsAreRefused) {
    rvxClose(kPort);  // COM1 is free: a name misread as COM1 would open
    const std::vector<std::string> refused = {"COM01", "COM1x", "COM1 ", " COM1", "COM", "COM0", "CON1", "\\\\.\\COM"};
    for (const std::string &s : refused) EXPECT_EQ(rvxOpen(kPort, s.c_str(), 9600), RVX_HARDWARE) << s;
    EXPECT_EQ(rvxOpen(kPort, kCom, 12345), RVX_BAUD_RATE);
    RvxOpenFailure f{};
    ASSERT_EQ(rvxOpenError(kPort, &f), 0);
    EXPECT_EQ(f.reason, RVX_WHY_BAUD);
    EXPECT_STREQ(f.text, "12345 baud is not a standard rate");
    // A COM port the system does not have: its own error, in its own words.
    EXPECT_EQ(rvxOpen(kPort + 1, "COM9", 9600), RVX_HARDWARE);
    ASSERT_EQ(rvxOpenError(kPort + 1, &f), 0);
    EXPECT_EQ(f.reason, RVX_WHY_NO_DEVICE) << f.error << " " << f.text;
    EXPECT_NE(f.text[0], '\0');
    EXPECT_EQ(rvxOpen(kPort, kCom, 9600), 0);
}

}  // namespace
