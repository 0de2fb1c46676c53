// rvxWaitPorts: one wait over a list of ports, each by rvxWait's rules. The
// virtual lines run on the fake clock, so nothing here sleeps: a list that
// holds a virtual line is looked at once, and its due bytes come by moving the
// clock by hand.
#include "support.h"

#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace rvxtest;

namespace {

struct Entry {
    int32_t port;
    int32_t result;
    int32_t ready;
};

class WaitPortsTest : public FakeClockTest {
  protected:
    // Waits on the ports; returns the call's result and fills got.
    int32_t Wait(const std::vector<int32_t> &numbers, int32_t ms, std::vector<Entry> *got) {
        std::vector<RvxWaitPort> list;
        for (int32_t n : numbers) list.push_back(RvxWaitPort{n, 12345, 7});
        int32_t r = rvxWaitPorts(list.data(), static_cast<int32_t>(list.size()), ms);
        got->clear();
        for (const RvxWaitPort &w : list) got->push_back(Entry{w.port, w.result, w.ready});
        return r;
    }
    static void Put(int32_t port, const std::string &bytes) {
        ASSERT_EQ(rvxPutBuffer(port, bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
    }
};

// Six kinds of entry in one call: bytes arrived, bytes still on a paced wire,
// a hung-up line, a quiet line, a port not open and a number out of range.
TEST_F(WaitPortsTest, TellsEachPortWhyItWouldEndAWait) {
    ASSERT_EQ(rvxLink(0, 1), 0); // 1 sends "abc" to 0, unpaced: there at once
    ASSERT_EQ(rvxLink(2, 3), 0); // 3 sends at 9600 baud: 1.04 ms a byte
    ASSERT_EQ(rvxLink(4, 5), 0); // 5 closes: 4 has hung up
    ASSERT_EQ(rvxLink(8, 9), 0); // nothing moves
    ASSERT_EQ(rvxSetLine(3, RVX_LINE_BAUD, 9600), 9600);
    Put(1, "abc");
    Put(3, "xy");
    ASSERT_EQ(rvxClose(5), 0);

    struct Want {
        int32_t port, result, ready;
    };
    const Want want[] = {
        {0, 3, 1},             {2, 0, 0},          {4, RVX_IO_ERROR, 1},
        {8, 0, 0},             {7, RVX_NOT_OPEN, 1}, {300, RVX_BAD_PORT, 1},
    };
    std::vector<int32_t> numbers;
    for (const Want &w : want) numbers.push_back(w.port);
    std::vector<Entry> got;
    EXPECT_EQ(Wait(numbers, 1000, &got), 4);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("port " + std::to_string(want[i].port));
        EXPECT_EQ(got[i].port, want[i].port);
        EXPECT_EQ(got[i].result, want[i].result);
        EXPECT_EQ(got[i].ready, want[i].ready);
    }

    // The bytes on 0 were reported: not new any more. The paced ones arrive
    // as the clock moves, each reported when due (on a fake clock nothing is
    // held back for the rest of its run).
    struct Step {
        uint32_t advanceMs;
        int32_t result2, ready2;
    };
    const Step steps[] = {{1, 0, 0}, {1, 1, 1}, {1, 2, 1}};
    for (const Step &s : steps) {
        g_fakeMs += s.advanceMs;
        SCOPED_TRACE("at " + std::to_string(g_fakeMs) + " ms");
        EXPECT_EQ(Wait({0, 2}, 1000, &got), s.ready2);
        EXPECT_EQ(got[0].result, 3);
        EXPECT_EQ(got[0].ready, 0);
        EXPECT_EQ(got[1].result, s.result2);
        EXPECT_EQ(got[1].ready, s.ready2);
    }
}

TEST_F(WaitPortsTest, RefusesBadListsAndAnswersAnEmptyOne) {
    RvxWaitPort one{0, 0, 0};
    EXPECT_EQ(rvxWaitPorts(&one, -1, 0), RVX_RANGE);
    EXPECT_EQ(rvxWaitPorts(&one, 257, 0), RVX_RANGE);
    EXPECT_EQ(rvxWaitPorts(nullptr, 1, 0), RVX_RANGE);
    EXPECT_EQ(rvxWaitPorts(nullptr, 0, 0), 0);
    EXPECT_EQ(rvxWaitPorts(&one, 0, -5), 0);
}

// All 256 ports in one call: only the one whose peer sent is ready, and a port
// listed twice reads the same in both entries.
TEST_F(WaitPortsTest, WaitsOnEveryPortAtOnce) {
    for (int32_t a = 0; a < 256; a += 2) ASSERT_EQ(rvxLink(a, a + 1), 0);
    Put(200, "hello");
    std::vector<int32_t> all;
    for (int32_t n = 0; n < 256; n++) all.push_back(n);
    std::vector<Entry> got;
    ASSERT_EQ(Wait(all, 1000, &got), 1);
    for (const Entry &e : got) {
        EXPECT_EQ(e.ready, e.port == 201 ? 1 : 0) << e.port;
        EXPECT_EQ(e.result, e.port == 201 ? 5 : 0) << e.port;
    }
    Put(200, "!");
    EXPECT_EQ(Wait({201, 5, 201}, 1000, &got), 2);
    EXPECT_EQ(got[0].result, 6);
    EXPECT_EQ(got[0].ready, 1);
    EXPECT_EQ(got[2].result, 6);
    EXPECT_EQ(got[2].ready, 1);
    EXPECT_EQ(got[1].ready, 0);
}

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
    std::vector<Entry> got;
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

// A transmit queue that drains ends the wait for its port, with nothing
// received.
TEST_F(WaitPortsFdTest, ADrainedTransmitQueueIsReady) {
    std::string big = Iota(100000); // more than a pipe holds
    Put(11, big);
    ASSERT_GT(rvxTxQue(11), 0);
    std::vector<Entry> got;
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
