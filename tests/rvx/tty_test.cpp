// A tty opened by its path: the settings it gets, the settings it gets back at
// close, and what rvxSetLine does to it. The test opens a pty pair with
// openpty() and keeps its own slave descriptor to read the termios the port set.
#include "support.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

using namespace rvxtest;

namespace {

constexpr int32_t kPort = 9;

class TtyTest : public RvxTest {
  protected:
    void SetUp() override {
        char name[256] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        path_ = name;
        // A cooked line at 2400 baud with software flow control, as a login
        // terminal would leave it.
        termios t{};
        ASSERT_EQ(tcgetattr(slave_, &t), 0);
        t.c_iflag |= ICRNL | IXON | IXOFF;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO | ISIG;
        t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
        cfsetspeed(&t, B2400);
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    }
    void TearDown() override {
        RvxTest::TearDown();
        close(master_);
        close(slave_);
    }
    termios Now() const {
        termios t{};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t;
    }

    int master_ = -1, slave_ = -1;
    std::string path_;
    termios before_{};
};

TEST_F(TtyTest, OpenMakesTheLineRawAndCloseGivesItBack) {
    ASSERT_EQ(rvxOpen(kPort, path_.c_str(), 115200), 0);
    termios t = Now();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(rvxSetLine(kPort, RVX_LINE_BAUD, 9600), 9600); // a change made later goes back too

    ASSERT_EQ(rvxClose(kPort), 0);
    termios after = Now();
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
    EXPECT_EQ(after.c_oflag, before_.c_oflag);
    EXPECT_EQ(after.c_cflag, before_.c_cflag);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B2400));
    EXPECT_EQ(after.c_cc[VMIN], before_.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before_.c_cc[VTIME]);
    // The exclusive lock went with the port: the path opens again (as root the
    // lock would not have stopped it, so this only shows close left it usable).
    EXPECT_EQ(rvxOpen(kPort, path_.c_str(), 9600), 0);
}

TEST_F(TtyTest, RefusedRateLeavesTheLineAsItWas) {
    EXPECT_EQ(rvxOpen(kPort, path_.c_str(), 12345), RVX_BAUD_RATE);
    termios t = Now();
    EXPECT_EQ(t.c_lflag, before_.c_lflag);
    EXPECT_EQ(t.c_cflag, before_.c_cflag);
    EXPECT_EQ(rvxRxQue(kPort), RVX_NOT_OPEN);
}

// What a setting does to the slave's termios. A pty takes stop bits and flow
// control but keeps 8 data bits and no parity whatever it is asked: those
// must come back as RVX_NOT_SUPPORTED with the line unchanged, not as success.
struct TtySetting {
    const char *name;
    int32_t code, value;
    int32_t expect;
    tcflag_t termios::*field; // the flags word to look at afterwards, if any
    tcflag_t mask, want;
};

const TtySetting kSettings[] = {
    {"2 stop bits", RVX_LINE_STOPBITS, 2, 2, &termios::c_cflag, CSTOPB, CSTOPB},
    {"7 data bits", RVX_LINE_DATABITS, 7, RVX_NOT_SUPPORTED, &termios::c_cflag, CSIZE, CS8},
    {"5 data bits", RVX_LINE_DATABITS, 5, RVX_NOT_SUPPORTED, &termios::c_cflag, CSIZE, CS8},
    {"8 data bits", RVX_LINE_DATABITS, 8, 8, &termios::c_cflag, CSIZE, CS8},
    {"odd parity", RVX_LINE_PARITY, 1, RVX_NOT_SUPPORTED, &termios::c_cflag, PARENB, 0},
    {"mark parity", RVX_LINE_PARITY, 3, RVX_NOT_SUPPORTED, &termios::c_cflag, PARENB | CMSPAR, 0},
    {"no parity", RVX_LINE_PARITY, 0, 0, &termios::c_cflag, PARENB | PARODD | CMSPAR, 0},
    {"RTS/CTS", RVX_LINE_FLOW, 1, 1, &termios::c_cflag, CRTSCTS, CRTSCTS},
    {"XON/XOFF", RVX_LINE_FLOW, 2, 2, &termios::c_iflag, IXON | IXOFF, IXON | IXOFF},
    {"XON/XOFF drops RTS/CTS", RVX_LINE_FLOW, 2, 2, &termios::c_cflag, CRTSCTS, 0},
    {"no flow", RVX_LINE_FLOW, 0, 0, &termios::c_iflag, IXON | IXOFF, 0},
    {"nonstandard rate", RVX_LINE_BAUD, 12345, RVX_RANGE, nullptr, 0, 0},
    {"zero rate", RVX_LINE_BAUD, 0, RVX_RANGE, nullptr, 0, 0},
    {"simulated latency", RVX_SIM_LATENCY_MS, 10, RVX_NOT_SUPPORTED, nullptr, 0, 0},
    {"simulated CTS", RVX_SIM_CTS, 0, RVX_NOT_SUPPORTED, nullptr, 0, 0},
};

TEST_F(TtyTest, SetLineChangesJustItsPart) {
    ASSERT_EQ(rvxOpen(kPort, path_.c_str(), 19200), 0);
    for (const TtySetting &s : kSettings) {
        SCOPED_TRACE(s.name);
        termios was = Now();
        EXPECT_EQ(rvxSetLine(kPort, s.code, s.value), s.expect);
        termios t = Now();
        if (s.field) {
            EXPECT_EQ(t.*(s.field) & s.mask, s.want);
        }
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
        EXPECT_EQ(t.c_lflag, was.c_lflag);
        if (s.code != RVX_LINE_FLOW) {
            EXPECT_EQ(t.c_iflag, was.c_iflag);
        }
        EXPECT_EQ(t.c_cc[VMIN], 0);
    }
    // Each setting stays when the next one is made, a refused one included.
    EXPECT_EQ(rvxSetLine(kPort, RVX_LINE_BAUD, 460800), 460800);
    termios t = Now();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B460800));
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8 | CSTOPB));
}

TEST_F(TtyTest, PtyHasNoModemLines) {
    ASSERT_EQ(rvxOpen(kPort, path_.c_str(), 9600), 0);
    EXPECT_EQ(rvxCTS(kPort), 0);
}

} // namespace
