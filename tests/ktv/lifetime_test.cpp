// ktAcquire and ktRelease: the range of served ports, fresh records, the version
// line, the clean-up of a failed acquire and of an acquire over an earlier range,
// and the port check every port call makes.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "engine/engine.h"
#include "support.h"

namespace {

// Counts the record blocks and fails the Nth allocation when asked, so that a
// leak or a double free on the failure path shows as an unbalanced count.
struct AllocSpy {
    static int Calls;
    static int FailAt;  // 1-based; 0: never fail
    static int Outstanding;
    static void *Alloc(uint32_t size, uintptr_t *handle) {
        if (++Calls == FailAt) {
            *handle = 0;
            return nullptr;
        }
        void *p = g_PlatDefault.BlockAlloc(size, handle);
        if (p) Outstanding++;
        return p;
    }
    static void Free(void *block, uintptr_t handle) {
        Outstanding--;
        g_PlatDefault.BlockFree(block, handle);
    }
};
int AllocSpy::Calls = 0;
int AllocSpy::FailAt = 0;
int AllocSpy::Outstanding = 0;

// Records which handles the library closes.
struct CloseSpy {
    static std::vector<int32_t> Closed;
    static int32_t Close(int32_t file) {
        Closed.push_back(file);
        return g_PlatDefault.FileClose(file);
    }
};
std::vector<int32_t> CloseSpy::Closed;

bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

class LifetimeTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        AllocSpy::Calls = AllocSpy::FailAt = AllocSpy::Outstanding = 0;
        CloseSpy::Closed.clear();
        g_Plat.BlockAlloc = AllocSpy::Alloc;
        g_Plat.BlockFree = AllocSpy::Free;
        g_Plat.FileClose = CloseSpy::Close;
    }
    void ExpectNotAcquired() {
        EXPECT_EQ(g_Settings.FirstPort, -1);
        EXPECT_EQ(g_Settings.LastPort, -1);
        for (int32_t p = 0; p < kPorts; p++) {
            ASSERT_EQ(g_PortTable[p].Record, nullptr) << p;
            ASSERT_EQ(g_PortTable[p].Block, 0u) << p;
        }
    }
    // The records of exactly first..last exist.
    void ExpectRange(int32_t first, int32_t last) {
        EXPECT_EQ(g_Settings.FirstPort, first);
        EXPECT_EQ(g_Settings.LastPort, last);
        for (int32_t p = 0; p < kPorts; p++) {
            bool inside = p >= first && p <= last;
            ASSERT_EQ(g_PortTable[p].Record != nullptr, inside) << p;
            ASSERT_EQ(g_PortTable[p].Block != 0, inside) << p;
        }
        EXPECT_EQ(AllocSpy::Outstanding, last - first + 1);
    }
    std::string log_;
    void OpenLog(int32_t level) {
        log_ = TempDir() + "/k.log";
        ktDebug(level);
        ASSERT_GT(ktSetString(0, StrLogFile, log_.c_str()), 0);
    }
};

TEST_F(LifetimeTest, AcquireServesExactlyTheRange) {
    struct Case {
        int32_t first, last;
    };
    const std::vector<Case> cases = {{0, 0}, {255, 255}, {0, 255}, {2, 5}, {7, 7}};
    for (const Case &c : cases) {
        ASSERT_EQ(ktAcquire(c.first, c.last), 0) << c.first << ".." << c.last;
        ExpectRange(c.first, c.last);
        for (int32_t p = c.first; p <= c.last; p++) {
            std::vector<std::string> lines = kttest::Drain(p);
            ASSERT_EQ(lines, std::vector<std::string>{"KTV 4.0.1 (1)"}) << "port " << p;
        }
        ASSERT_EQ(ktRelease(), 0);
        ExpectNotAcquired();
        EXPECT_EQ(AllocSpy::Outstanding, 0);
    }
}

TEST_F(LifetimeTest, BadRangeChangesNothing) {
    struct Case {
        int32_t first, last;
    };
    const std::vector<Case> cases = {{-1, 3}, {5, 4}, {0, 256}, {256, 256}, {-1, -1}, {INT32_MIN, 0}, {0, INT32_MAX}};
    for (const Case &c : cases) {
        EXPECT_EQ(ktAcquire(c.first, c.last), KT_PORT_RANGE) << c.first << ".." << c.last;
        ExpectNotAcquired();
    }
    // An acquired range survives a bad call untouched, records and rings included.
    Acquire(1, 2);
    PortRecord *one = g_PortTable[1].Record;
    ktSetString(1, StrDirectory, "/data");
    for (const Case &c : cases) {
        EXPECT_EQ(ktAcquire(c.first, c.last), KT_PORT_RANGE) << c.first << ".." << c.last;
        ExpectRange(1, 2);
    }
    EXPECT_EQ(g_PortTable[1].Record, one);
    EXPECT_STREQ(Rec(1).Directory, "/data\\");
    EXPECT_EQ(kttest::Drain(2), std::vector<std::string>{"KTV 4.0.1 (1)"});
}

TEST_F(LifetimeTest, ReleaseOnlyWhenAcquired) {
    EXPECT_EQ(ktRelease(), KT_PORT_RANGE);
    Acquire(0, 3);
    EXPECT_EQ(ktRelease(), 0);
    EXPECT_EQ(AllocSpy::Outstanding, 0);
    EXPECT_EQ(ktRelease(), KT_PORT_RANGE);
    ExpectNotAcquired();
}

TEST_F(LifetimeTest, AcquireAfterReleaseGivesFreshRecords) {
    Acquire(0, 0);
    ktSetString(0, StrDirectory, "/data");
    Rec(0).ErrorCode = -311;
    Rec(0).ShortPackets = 5;
    ktSetParameter(0, ParTimeUnit, 250);
    ASSERT_EQ(ktRelease(), 0);
    Acquire(0, 0);
    EXPECT_STREQ(Rec(0).Directory, "");
    EXPECT_EQ(ktGetParameter(0, ParErrorCode), 0);
    EXPECT_EQ(ktGetParameter(0, ParShortPackets), 0);
    EXPECT_EQ(kttest::Drain(0), std::vector<std::string>{"KTV 4.0.1 (1)"});
    // Settings are library-wide and keep their values.
    EXPECT_EQ(g_Settings.TimeUnit, 250);
}

TEST_F(LifetimeTest, ReleaseClosesTheLog) {
    OpenLog(1);
    int32_t handle = g_Settings.LogFile;
    Acquire(0, 0);
    ASSERT_EQ(ktRelease(), 0);
    EXPECT_EQ(g_Settings.LogFile, -1);
    EXPECT_FALSE(DescriptorOpen(handle));
    const std::string before = kttest::ReadFile(log_);
    Acquire(0, 0);
    Emit(0, kAlways, "after release");
    EXPECT_EQ(kttest::ReadFile(log_), before);
}

class AcquireFailureTest : public LifetimeTest, public ::testing::WithParamInterface<int> {};

TEST_P(AcquireFailureTest, FreesWhatItTookAndStaysNotAcquired) {
    OpenLog(1);
    memset(g_CrcTable, 0, sizeof g_CrcTable);
    AllocSpy::FailAt = GetParam();
    EXPECT_EQ(ktAcquire(10, 13), KT_NO_MEMORY);
    ExpectNotAcquired();
    EXPECT_EQ(AllocSpy::Outstanding, 0);
    EXPECT_EQ(AllocSpy::Calls, GetParam());  // stops at the failed block
    EXPECT_EQ(g_CrcTable[1], 0);             // no table for a library not acquired
    char buf[32];
    EXPECT_EQ(ktGetMessage(10, buf, sizeof buf), KT_PORT_RANGE);
    EXPECT_EQ(ktRelease(), KT_PORT_RANGE);
    // The version lines of the ports that got a record stay in the log.
    std::string expectLog = "DebugLevel = 1\n";
    std::string log = kttest::ReadFile(log_);
    size_t lines = 0;
    for (size_t at = log.find("KTV 4.0.1 (1)\r\n"); at != std::string::npos; at = log.find("KTV 4.0.1 (1)\r\n", at + 1))
        lines++;
    EXPECT_EQ(lines, static_cast<size_t>(GetParam() - 1));
    EXPECT_EQ(log.compare(0, expectLog.size(), expectLog), 0);
    // Nothing is stuck: the next acquire works.
    AllocSpy::FailAt = 0;
    Acquire(10, 13);
    ExpectRange(10, 13);
}

INSTANTIATE_TEST_SUITE_P(NthBlock, AcquireFailureTest, ::testing::Values(1, 2, 4));

TEST_F(LifetimeTest, FailedAcquireOverAnEarlierRangeLeavesNothing) {
    Acquire(0, 1);
    AllocSpy::FailAt = AllocSpy::Calls + 2;
    EXPECT_EQ(ktAcquire(4, 6), KT_NO_MEMORY);
    ExpectNotAcquired();
    EXPECT_EQ(AllocSpy::Outstanding, 0);
    EXPECT_EQ(ktGetParameter(0, ParState), KT_PORT_RANGE);
}

TEST_F(LifetimeTest, SecondAcquireReleasesTheEarlierRange) {
    OpenLog(1);
    int32_t log = g_Settings.LogFile;
    Acquire(0, 1);
    ktSetString(1, StrDirectory, "/data");
    Emit(1, kAlways, "old line");
    const std::string file = TempDir() + "/open.bin";
    int32_t handle = g_Plat.FileCreate(file.c_str());
    ASSERT_GT(handle, 0);
    Rec(1).FileHandle = handle;

    ASSERT_EQ(ktAcquire(1, 2), 0);
    // The file open in the earlier record is closed, not left unreachable.
    EXPECT_EQ(CloseSpy::Closed, std::vector<int32_t>{handle});
    EXPECT_FALSE(DescriptorOpen(handle));
    // Only the new range's blocks are held.
    ExpectRange(1, 2);
    // Fresh records: nothing of the earlier port 1 is left.
    EXPECT_STREQ(Rec(1).Directory, "");
    EXPECT_EQ(Rec(1).FileHandle, 0);
    EXPECT_EQ(kttest::Drain(1), std::vector<std::string>{"KTV 4.0.1 (1)"});
    EXPECT_EQ(ktGetParameter(0, ParState), KT_PORT_RANGE);
    // The log stays open and goes on receiving lines.
    EXPECT_EQ(g_Settings.LogFile, log);
    EXPECT_TRUE(DescriptorOpen(log));
    Emit(2, kAlways, "new line");
    const std::string text = kttest::ReadFile(log_);
    EXPECT_NE(text.find("old line\r\n"), std::string::npos);
    EXPECT_NE(text.find("new line\r\n"), std::string::npos);
    // Two version lines from each acquire.
    size_t versions = 0;
    for (size_t at = text.find("KTV 4.0.1 (1)"); at != std::string::npos; at = text.find("KTV 4.0.1 (1)", at + 1))
        versions++;
    EXPECT_EQ(versions, 4u);
}

// Every exported call that works on a record answers -316 outside the range.
TEST_F(LifetimeTest, PortCheckOfEveryPortCall) {
    char buf[16];
    struct Call {
        const char *name;
        std::function<int32_t(int32_t)> run;
    };
    const std::vector<Call> calls = {
        {"ktDriver", [](int32_t p) { return ktDriver(p); }},
        {"ktGetParameter", [](int32_t p) { return ktGetParameter(p, ParErrorCode); }},
        {"ktSetString", [](int32_t p) { return ktSetString(p, StrDirectory, "/d"); }},
        {"ktGetFileName", [&buf](int32_t p) { return ktGetFileName(p, buf, sizeof buf); }},
        {"ktGetMessage", [&buf](int32_t p) { return ktGetMessage(p, buf, sizeof buf); }},
        {"ktAbort", [](int32_t p) { return ktAbort(p); }},
        {"ktStartTx", [](int32_t p) { return ktStartTx(p, "x.bin", 0, 0); }},
        {"ktStartRx", [](int32_t p) { return ktStartRx(p, "x.bin", 'C', 0); }},
    };
    for (const Call &c : calls)
        for (int32_t p : {-1, 0, 2, 255}) EXPECT_EQ(c.run(p), KT_PORT_RANGE) << c.name << " port " << p << " not acquired";
    Acquire(2, 5);
    for (const Call &c : calls) {
        for (int32_t p : {-1, 1, 6, 256, INT32_MIN, INT32_MAX})
            EXPECT_EQ(c.run(p), KT_PORT_RANGE) << c.name << " port " << p;
        for (int32_t p : {2, 5}) EXPECT_NE(c.run(p), KT_PORT_RANGE) << c.name << " port " << p;
    }
}

}  // namespace
