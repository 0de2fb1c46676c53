// Progress on standard error: a bar redrawn in place on a terminal, plain lines
// every two seconds otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include "support.h"

using namespace ktxtest;

namespace {

TEST(Progress, PlainLinesWhenStandardErrorIsNoTerminal) {
    TempDir src;
    WriteFile(src / "slow.bin", RandomBytes(6000, 8));  // about 3.3 s at 19200 baud
    Outcome o = RunKtx({"loop", "-P", "ymodem", "--baud", "19200", src / "slow.bin"}, 30000);
    ASSERT_EQ(o.Status, 0) << o.Err;
    EXPECT_NE(o.Err.find("ktx: slow.bin "), std::string::npos) << o.Err;
    EXPECT_NE(o.Err.find(" / 6000 B "), std::string::npos) << o.Err;
    EXPECT_NE(o.Err.find("%"), std::string::npos) << o.Err;
    EXPECT_EQ(o.Err.find('\r'), std::string::npos) << "terminal control in a plain log";
    EXPECT_EQ(o.Err.find('\x1b'), std::string::npos) << "terminal control in a plain log";
}

TEST(Progress, BarOnATerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    TempDir src;
    WriteFile(src / "bar.bin", RandomBytes(4000, 9));  // about 1 s at 38400 baud
    int out = open((src / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = Spawn({KtxPath(), "loop", "-P", "ymodem", "--baud", "38400", src / "bar.bin"}, -1, out, slave);
    close(out);
    close(slave);
    std::string seen;
    int status = -2;
    const uint64_t until = NowMs() + 20000;
    while (status == -2 && NowMs() < until) {
        seen += ReadFor(master, 4096, 100);
        status = PollChild(pid);
    }
    if (status == -2) status = WaitChild(pid, 0);
    seen += ReadFor(master, 1 << 16, 100);
    close(master);
    EXPECT_EQ(status, 0) << seen;
    EXPECT_NE(seen.find("\rbar.bin ["), std::string::npos) << seen;
    EXPECT_NE(seen.find("#"), std::string::npos) << seen;
    EXPECT_NE(seen.find("%"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\x1b[K"), std::string::npos) << seen;
    EXPECT_NE(ReadFile(src / "out").find("1 of 1 ok"), std::string::npos);
}

}  // namespace
