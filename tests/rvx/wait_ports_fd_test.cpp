// rvxWaitPorts on descriptor lines: pipes (fd:) beside a virtual line on the
// fake clock, and two ptys opened by their device names.
#include "support.h"

#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace rvxtest;

namespace {

class WaitPortsTest : public FakeClockTest, protected WaitPortsHelpers {};

// Descriptor lines under a fake clock: a virtual line in the list keeps the
// call from sleeping, so each call is one look at the pipes.
class WaitPortsFdTest : public WaitPortsTest {
  protected:
    void SetUp() override {
        WaitPortsTest::SetUp();
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(pipe(in_[i]), 0);
            ASSERT_EQ(pipe(out_[i]), 0);
            SetNonBlocking(out_[i][0]);
            std::string device = "fd:" + std::to_string(in_[i][0]) + "," + std::to_string(out_[i][1]);
            ASSERT_EQ(rvxOpen(10 + i, device.c_str(), 0), 0);
        }
        ASSERT_EQ(rvxLink(20, 21), 0);
    }
    void TearDown() override {
        WaitPortsTest::TearDown(); // closes the ports first
        for (int i = 0; i < 2; i++)
            for (int fd : {in_[i][0], in_[i][1], out_[i][0], out_[i][1]}) close(fd);
    }
    int in_[2][2];
    int out_[2][2];
};

// "New since the last wait" is one account for both calls.
TEST_F(WaitPortsFdTest, SharesWhatWasReportedWithRvxWait) {
    std::vector<WaitEntry> got;
    ASSERT_EQ(write(in_[0][1], "abc", 3), 3);
    ASSERT_TRUE(KernelHolds(in_[0][0], 3));
    EXPECT_EQ(rvxWait(10, 0), 3);              // reported by rvxWait ...
    EXPECT_EQ(Wait({10, 11, 20}, 1000, &got), 0); // ... so not new here
    EXPECT_EQ(got[0].result, 3);

    EXPECT_EQ(rvxGetChar(10), 'a');             // reading leaves the rest seen
    EXPECT_EQ(Wait({10, 11, 20}, 1000, &got), 0);
    ASSERT_EQ(write(in_[0][1], "d", 1), 1);
    ASSERT_TRUE(KernelHolds(in_[0][0], 1));
    EXPECT_EQ(Wait({10, 11, 20}, 1000, &got), 1);
    EXPECT_EQ(got[0].result, 3);
    EXPECT_EQ(got[0].ready, 1);
    EXPECT_EQ(got[1].ready, 0);

    // Reported here, so rvxWait on a pipe would now sleep: its ms of 0 shows
    // the count, and the next rvxWaitPorts finds nothing new either.
    EXPECT_EQ(rvxWait(10, 0), 3);
    EXPECT_EQ(Wait({10, 11, 20}, 1000, &got), 0);
}

// A line whose input was found empty is still heard while another line is
// ready at every call (here one whose input has ended): each call asks the
// system about the first before it returns, and a hang-up is heard the same way.
TEST_F(WaitPortsFdTest, ALineFoundEmptyIsHeardWhileAnotherStaysReady) {
    std::vector<WaitEntry> got;
    close(in_[0][1]);
    in_[0][1] = -1;
    EXPECT_EQ(Wait({10, 11}, 0, &got), 1); // 11 is read and found empty
    EXPECT_EQ(got[0].result, RVX_IO_ERROR);
    EXPECT_EQ(got[1].ready, 0);
    for (const char *bytes : {"xy", "z"}) {
        ASSERT_EQ(write(in_[1][1], bytes, strlen(bytes)), static_cast<ssize_t>(strlen(bytes)));
        EXPECT_EQ(Wait({10, 11}, 0, &got), 2) << bytes;
        EXPECT_EQ(got[0].ready, 1);
        EXPECT_EQ(got[1].ready, 1);
        EXPECT_EQ(got[1].result, strlen(bytes));
        std::string read(strlen(bytes), '\0');
        EXPECT_EQ(rvxGetBuffer(11, &read[0], static_cast<int32_t>(read.size())), static_cast<int32_t>(read.size()));
        EXPECT_EQ(read, bytes);
    }
    close(in_[1][1]);
    in_[1][1] = -1;
    EXPECT_EQ(Wait({10, 11}, 0, &got), 2);
    EXPECT_EQ(got[1].result, RVX_IO_ERROR);
}

// A transmit queue that drains ends the wait for its port, with nothing
// received.
TEST_F(WaitPortsFdTest, ADrainedTransmitQueueIsReady) {
    std::string big = Iota(100000); // more than a pipe holds
    Put(11, big);
    ASSERT_GT(rvxTxQue(11), 0);
    std::vector<WaitEntry> got;
    EXPECT_EQ(Wait({10, 11, 20}, 1000, &got), 0);
    std::string received = ReadFd(out_[1][0], 65536, 0);
    ASSERT_FALSE(received.empty());
    // The pipe has room again: the rest goes out within the call, or after
    // one more round of reading.
    int ready = 0;
    for (int round = 0; round < 100 && !ready; round++) {
        ready = Wait({10, 11, 20}, 1000, &got);
        if (!ready) received += ReadFd(out_[1][0], 65536, 0);
    }
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(got[1].ready, 1);
    EXPECT_EQ(got[1].result, 0);
    EXPECT_EQ(rvxTxQue(11), 0);
    received += ReadFd(out_[1][0], big.size() - received.size());
    EXPECT_EQ(received, big);
}

// Two ptys opened by their device names, without a virtual line: the call
// sleeps in poll() on both and wakes for the one that has bytes or hangs up.
class WaitPortsPtyTest : public RvxTest {
  protected:
    void SetUp() override {
        for (int i = 0; i < 2; i++) {
            char name[64];
            ASSERT_EQ(openpty(&master_[i], &slave_[i], name, nullptr, nullptr), 0);
            ASSERT_EQ(rvxOpen(30 + i, name, 115200), 0) << name;
        }
    }
    void TearDown() override {
        RvxTest::TearDown();
        for (int i = 0; i < 2; i++) {
            if (master_[i] >= 0) close(master_[i]);
            close(slave_[i]);
        }
    }
    int master_[2] = {-1, -1};
    int slave_[2] = {-1, -1};
};

TEST_F(WaitPortsPtyTest, WakesForTheLineThatHasBytesOrHangsUp) {
    RvxWaitPort list[2] = {{30, 0, 0}, {31, 0, 0}};
    EXPECT_EQ(rvxWaitPorts(list, 2, 0), 0);
    ASSERT_EQ(write(master_[1], "ping", 4), 4);
    // Up to 5 s: it returns as soon as the bytes are through the line
    // discipline.
    EXPECT_EQ(rvxWaitPorts(list, 2, 5000), 1);
    EXPECT_EQ(list[0].ready, 0);
    EXPECT_EQ(list[1].ready, 1);
    EXPECT_EQ(list[1].result, 4);

    close(master_[0]);
    master_[0] = -1;
    EXPECT_EQ(rvxWaitPorts(list, 2, 5000), 1);
    EXPECT_EQ(list[0].ready, 1);
    EXPECT_EQ(list[0].result, RVX_IO_ERROR);
    EXPECT_EQ(list[1].ready, 0);
    EXPECT_EQ(list[1].result, 4);
}

} // namespace
