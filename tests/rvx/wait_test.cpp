// rvxWait returns at once for bytes that are new since the last wait, and sleeps
// while only bytes it has already reported wait unread: a receiver that leaves a
// partial packet in the queue must not spin through it.
#include "support.h"

#include <time.h>

#include <string>
#include <unistd.h>

using namespace rvxtest;

namespace {

int64_t MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class WaitTest : public RvxTest {};

TEST_F(WaitTest, SleepsOnBytesAlreadyReportedAndWakesForNewOnes) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::string device = "fd:" + std::to_string(in[0]) + "," + std::to_string(out[1]);
    ASSERT_EQ(rvxOpen(3, device.c_str(), 0), 0);

    ASSERT_EQ(write(in[1], "abcde", 5), 5);
    EXPECT_EQ(rvxWait(3, 5000), 5);  // new: at once

    // Nothing new: the whole wait passes (only its lower bound is certain).
    int64_t start = MonotonicMs();
    EXPECT_EQ(rvxWait(3, 40), 5);
    EXPECT_GE(MonotonicMs() - start, 35);

    // Reading some does not make the rest new; one more byte does.
    EXPECT_EQ(rvxGetChar(3), 'a');
    ASSERT_EQ(write(in[1], "f", 1), 1);
    EXPECT_EQ(rvxWait(3, 5000), 5);

    // A flush forgets what was reported.
    EXPECT_EQ(rvxRxFlush(3), 0);
    ASSERT_EQ(write(in[1], "g", 1), 1);
    EXPECT_EQ(rvxWait(3, 5000), 1);

    ASSERT_EQ(rvxClose(3), 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

}  // namespace
