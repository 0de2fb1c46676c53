// The bounded cancel of one overlapped operation, and the COM backend when a
// cancel is missed. Wine 8 can drop a cancel of a pending write; the fakes here
// stand for that: a cancel that reports success and does nothing, and an
// operation that never ends. Time is a fake clock moved by the fake wait, so the
// bound of several seconds passes in a moment.
//
// Linked with RVX32's sources (not the DLL) so the fakes can replace the calls.
// COM1 must be mapped to an echoing pty, as for the other COM tests.
#include <windows.h>

#include <string>
#include <vector>

#include "cancel_win32.h"
#include "support.h"

using namespace rvxtest;

namespace {

struct Fake {
    int cancels = 0;      // cancel calls made
    int honourFrom = 1;   // the first cancel that takes effect; 0: none does
    bool neverEnds = false;
    uint32_t ms = 0;      // the fake clock
};
Fake g_fake;

constexpr uint32_t kFakeStepMs = 500; // fake time one wait stands for

BOOL WINAPI FakeCancel(HANDLE file, LPOVERLAPPED ov) {
    ++g_fake.cancels;
    if (g_fake.honourFrom != 0 && g_fake.cancels >= g_fake.honourFrom) return CancelIoEx(file, ov);
    return TRUE; // dropped, yet reported as done
}

BOOL WINAPI FakeResult(HANDLE file, LPOVERLAPPED ov, LPDWORD done, BOOL wait) {
    if (g_fake.neverEnds) {
        *done = 0;
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    return GetOverlappedResult(file, ov, done, wait);
}

// Waits a short real moment (a cancel that was honoured ends within it) and
// moves the fake clock on much further.
DWORD WINAPI FakeWait(HANDLE event, DWORD) {
    g_fake.ms += kFakeStepMs;
    return WaitForSingleObject(event, 20);
}

uint32_t FakeNow() { return g_fake.ms; }

const rvx::CancelCalls kFakes = {FakeCancel, FakeResult, FakeWait, FakeNow};

// One end of a named pipe with a read pending on it that nothing will satisfy
// until the other end writes.
class PendingRead : public ::testing::Test {
  protected:
    void SetUp() override {
        g_fake = Fake{};
        std::string name = "\\\\.\\pipe\\ktv32-cancel-" + std::to_string(GetCurrentProcessId());
        server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 4096,
                                  4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_FALSE(ReadFile(server, buf, sizeof buf, nullptr, &ov));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    void TearDown() override {
        CancelIoEx(server, &ov);
        DWORD done = 0;
        GetOverlappedResult(server, &ov, &done, TRUE);
        CloseHandle(ov.hEvent);
        CloseHandle(client);
        CloseHandle(server);
    }
    void WriteFromClient(const char *bytes, DWORD n) {
        OVERLAPPED w{};
        w.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD done = 0;
        if (!WriteFile(client, bytes, n, &done, &w)) {
            ASSERT_TRUE(GetOverlappedResult(client, &w, &done, TRUE));
        }
        CloseHandle(w.hEvent);
        ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
    }
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    OVERLAPPED ov{};
    char buf[16];
};

TEST_F(PendingRead, ACancelIsAskedAgainUntilItTakesAndGivenUpAfterTheBound) {
    struct Case {
        const char *what;
        int honourFrom;
        bool neverEnds;
        bool ends;
        int minCancels;
    };
    const std::vector<Case> cases = {
        {"honoured at once", 1, false, true, 1},
        {"the first cancel dropped", 2, false, true, 2},
        {"the first three dropped", 4, false, true, 4},
        {"never ends", 0, true, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        g_fake.honourFrom = c.honourFrom;
        g_fake.neverEnds = c.neverEnds;
        rvx::Ended ended;
        EXPECT_EQ(rvx::CancelAndCollect(server, &ov, &ended, kFakes), c.ends);
        EXPECT_GE(g_fake.cancels, c.minCancels);
        if (c.ends) {
            EXPECT_EQ(ended.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
            EXPECT_EQ(ended.done, 0u);
            EXPECT_LT(g_fake.ms, rvx::kCancelBoundMs);
        } else {
            // Given up once the bound has passed, and not long after.
            EXPECT_GE(g_fake.ms, rvx::kCancelBoundMs);
            EXPECT_LT(g_fake.ms, rvx::kCancelBoundMs + 2 * kFakeStepMs);
        }
    }
}

TEST_F(PendingRead, AnOperationThatFinishedFirstKeepsItsBytes) {
    WriteFromClient("hello", 5);
    rvx::Ended ended;
    ASSERT_TRUE(rvx::CancelAndCollect(server, &ov, &ended, kFakes));
    EXPECT_EQ(ended.error, 0u);
    EXPECT_EQ(ended.done, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST_F(PendingRead, AfterTheHandleClosesTheWaitIsBoundedToo) {
    g_fake.neverEnds = true;
    EXPECT_FALSE(rvx::AwaitEnd(&ov, kFakes)); // still pending: bounded, not forever
    EXPECT_GE(g_fake.ms, rvx::kCancelBoundMs);
    WriteFromClient("x", 1);
    EXPECT_TRUE(rvx::AwaitEnd(&ov, kFakes));
}

// The COM backend with a write that never ends, however often it is cancelled.
// The cancels are real and the fake only hides their outcome, so no write is
// left pending in Wine when the test ends (Wine does not end a process with a
// write pending on a handle that is closed).
class MissedCancel : public RvxTest {
  protected:
    void SetUp() override {
        g_fake = Fake{};
        g_fake.neverEnds = true;
        ASSERT_EQ(rvxOpen(0, "COM1", 115200), 0) << "is COM1 mapped to an echoing pty?";
    }
    void TearDown() override {
        rvx::g_cancelCalls = rvx::kSystemCancelCalls;
        RvxTest::TearDown();
    }
};

TEST_F(MissedCancel, AWriteThatWillNotEndHangsTheLineUpNotTheCaller) {
    const std::string big(1 << 20, 'q'); // more than the pty takes: a write stays in flight
    ASSERT_EQ(rvxPutBuffer(0, big.data(), static_cast<int32_t>(big.size())), static_cast<int32_t>(big.size()));
    ASSERT_GT(rvxTxQue(0), 0);
    rvx::g_cancelCalls = kFakes;
    EXPECT_EQ(rvxTxFlush(0), 0);
    EXPECT_GE(g_fake.ms, rvx::kCancelBoundMs);
    EXPECT_LT(g_fake.ms, rvx::kCancelBoundMs + 2 * kFakeStepMs);
    EXPECT_GE(g_fake.cancels, 2); // asked again, not once
    // The line has hung up: the write failed, and says so.
    EXPECT_EQ(rvxPutChar(0, 'x'), RVX_IO_ERROR);
    EXPECT_EQ(rvxTxQue(0), RVX_IO_ERROR);
    const uint32_t before = g_fake.ms;
    EXPECT_EQ(rvxTxFlush(0), 0); // a second flush does not wait again
    EXPECT_EQ(g_fake.ms, before);
    EXPECT_EQ(rvxClose(0), 0);   // and closing returns, after one more bounded try
    EXPECT_LT(g_fake.ms - before, 2 * rvx::kCancelBoundMs + 4 * kFakeStepMs);

    // With cancels honoured again, the device opens and works.
    rvx::g_cancelCalls = rvx::kSystemCancelCalls;
    ASSERT_EQ(rvxOpen(0, "COM1", 115200), 0);
    ReadPort(0, big.size(), 500); // what got through before
    rvxRxFlush(0);
    ASSERT_EQ(rvxPutBuffer(0, "after", 5), 5);
    EXPECT_EQ(ReadPort(0, 5), "after");
}

} // namespace
