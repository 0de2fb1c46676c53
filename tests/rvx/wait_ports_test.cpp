// rvxWaitPorts: one wait over a list of ports, each by rvxWait's rules, on
// virtual lines (portable: the Windows build runs these too). They run on the
// fake clock, so nothing here sleeps: a list that holds a virtual line is
// looked at once, and its due bytes come by moving the clock by hand. The
// descriptor lines are in wait_ports_fd_test.cpp.
#include "support.h"

#include <string>
#include <vector>

using namespace rvxtest;

namespace {

class WaitPortsTest : public FakeClockTest, protected WaitPortsHelpers {};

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
    std::vector<WaitEntry> got;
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
    std::vector<WaitEntry> got;
    ASSERT_EQ(Wait(all, 1000, &got), 1);
    for (const WaitEntry &e : got) {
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

} // namespace
