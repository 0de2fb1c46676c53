// Calls an application gets wrong: port numbers out of range, null pointers,
// negative and huge sizes, strings far longer than any field, and calls in the
// wrong order. Every exported function of both libraries answers its documented
// code, writes nothing outside the caller's buffer, leaves no memory or
// descriptor behind, and leaves the ports it was not asked about as they were.
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "support.h"

namespace {

using kttest::Filled;
using kttest::FakeClock;
using kttest::FilesIn;
using kttest::OpenDescriptors;
using kttest::RandomBytes;
using kttest::ReadFile;
using kttest::WriteFile;

constexpr char kFill = 0x1A;
constexpr size_t kLong = 100000;

struct Outcome {
    bool txEnded = false, rxEnded = false;
    int32_t tx = 0, rx = 0;
    bool Ok() const { return txEnded && rxEnded && tx == 0 && rx == 0; }
};

class BadCallsTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        descriptors_ = OpenDescriptors();
        LibraryTest::SetUp();
        g_Plat.Yield = [] {};
    }
    void TearDown() override {
        LibraryTest::TearDown();
        // Every file the library opened is closed again, whatever the test did.
        EXPECT_EQ(OpenDescriptors(), descriptors_) << "descriptors left open";
    }

    // Ports tx and rx joined by an unpaced cable, each with a fresh directory.
    void Cable(int32_t tx, int32_t rx) {
        ASSERT_EQ(rvxLink(tx, rx), 0);
        txDir_ = TempDir();
        rxDir_ = TempDir();
        ASSERT_GT(ktSetString(tx, StrDirectory, txDir_.c_str()), 0);
        ASSERT_GT(ktSetString(rx, StrDirectory, rxDir_.c_str()), 0);
    }

    // Both ports stepped once per fake millisecond until both have ended, or
    // until the limit; a side still running is aborted and reported so.
    Outcome Drive(int32_t tx, int32_t rx, uint32_t limitMs = 300000) {
        Outcome o;
        for (uint32_t ms = 0; ms < limitMs && !(o.txEnded && o.rxEnded); ms++) {
            for (int32_t p : {tx, rx}) {
                bool &ended = p == tx ? o.txEnded : o.rxEnded;
                if (ended) continue;
                ktDriver(p);
                if (ktGetParameter(p, ParState) == IDLE) {
                    ended = true;
                    (p == tx ? o.tx : o.rx) = ktGetParameter(p, ParErrorCode);
                }
            }
            FakeClock::Advance(1);
        }
        if (!o.txEnded) ktAbort(tx);
        if (!o.rxEnded) ktAbort(rx);
        return o;
    }

    // Steps the port until its transfer ends, without moving the clock: answers
    // the calls it took, or -1 when it was still running after `limit` calls.
    static int StepsToEnd(int32_t port, int limit = 20) {
        for (int i = 1; i <= limit; i++) {
            ktDriver(port);
            if (ktGetParameter(port, ParState) == IDLE) return i;
        }
        return -1;
    }

    // A whole transfer on a cable that has carried the calls under test: proof
    // that they left both libraries working.
    void ExpectTransferStillWorks(int32_t tx, int32_t rx) {
        const std::string bytes = RandomBytes(3000, 77);
        WriteFile(txDir_ + "/check.bin", bytes);
        ASSERT_EQ(ktStartTx(tx, "check.bin", 1, 1), 1);
        ASSERT_EQ(ktStartRx(rx, "", 'C', 1), 1);
        Outcome o = Drive(tx, rx);
        EXPECT_TRUE(o.Ok()) << "sender " << o.tx << ", receiver " << o.rx;
        EXPECT_EQ(ReadFile(rxDir_ + "/check.bin"), bytes);
    }

    std::string txDir_, rxDir_;

  private:
    int descriptors_ = 0;
};

// ---------------------------------------------------------------------------
// Port numbers out of range, for every exported function.

struct PortCall {
    const char *name;
    std::function<int32_t(int32_t port)> run;
    int32_t expect;        // for a port outside the acquired range
    bool handle = false;   // expect a log handle (> 0) instead: the port is not used
};

// Files the calls may create: a log for StrLogFile. Set by the test.
std::string g_logPath;

std::vector<PortCall> KtPortCalls() {
    static char buf[32];
    return {
        {"ktAbort", [](int32_t p) { return ktAbort(p); }, KT_PORT_RANGE},
        {"ktGetParameter ParState", [](int32_t p) { return ktGetParameter(p, ParState); }, KT_PORT_RANGE},
        {"ktGetParameter ParErrorCode", [](int32_t p) { return ktGetParameter(p, ParErrorCode); }, KT_PORT_RANGE},
        // Library-wide codes need no port.
        {"ktGetParameter ParVersion", [](int32_t p) { return ktGetParameter(p, ParVersion); }, 0x401},
        {"ktGetParameter ParBuild", [](int32_t p) { return ktGetParameter(p, ParBuild); }, 1},
        {"ktGetParameter ParReserved", [](int32_t p) { return ktGetParameter(p, ParReserved); }, 0},
        // The port of ktSetParameter is not used.
        {"ktSetParameter ParPadChar", [](int32_t p) { return ktSetParameter(p, ParPadChar, kFill); }, kFill},
        {"ktSetParameter ParWaitFactor", [](int32_t p) { return ktSetParameter(p, ParWaitFactor, 2); }, 2},
        {"ktSetString StrDirectory", [](int32_t p) { return ktSetString(p, StrDirectory, "/tmp"); }, KT_PORT_RANGE},
        {"ktSetString StrLogFile", [](int32_t p) { return ktSetString(p, StrLogFile, g_logPath.c_str()); }, 0, true},
        {"ktSetString unknown code", [](int32_t p) { return ktSetString(p, 99, "x"); }, -1},
        {"ktGetFileName", [](int32_t p) { return ktGetFileName(p, buf, sizeof buf); }, KT_PORT_RANGE},
        {"ktDriver", [](int32_t p) { return ktDriver(p); }, KT_PORT_RANGE},
        {"ktStartTx", [](int32_t p) { return ktStartTx(p, "check.bin", 1, 1); }, KT_PORT_RANGE},
        {"ktStartRx", [](int32_t p) { return ktStartRx(p, "x.bin", 'C', 0); }, KT_PORT_RANGE},
        {"ktGetMessage", [](int32_t p) { return ktGetMessage(p, buf, sizeof buf); }, KT_PORT_RANGE},
    };
}

std::vector<PortCall> RvxPortCalls() {
    static char buf[32];
    return {
        {"rvxOpen", [](int32_t p) { return rvxOpen(p, "-", 0); }, RVX_BAD_PORT},
        {"rvxLink first", [](int32_t p) { return rvxLink(p, 200); }, RVX_BAD_PORT},
        {"rvxLink second", [](int32_t p) { return rvxLink(200, p); }, RVX_BAD_PORT},
        {"rvxClose", [](int32_t p) { return rvxClose(p); }, RVX_BAD_PORT},
        {"rvxSetLine", [](int32_t p) { return rvxSetLine(p, RVX_LINE_BAUD, 9600); }, RVX_BAD_PORT},
        {"rvxWait", [](int32_t p) { return rvxWait(p, 0); }, RVX_BAD_PORT},
        {"rvxCTS", [](int32_t p) { return rvxCTS(p); }, RVX_BAD_PORT},
        {"rvxGetChar", [](int32_t p) { return rvxGetChar(p); }, RVX_BAD_PORT},
        {"rvxGetBuffer", [](int32_t p) { return rvxGetBuffer(p, buf, sizeof buf); }, RVX_BAD_PORT},
        {"rvxPutChar", [](int32_t p) { return rvxPutChar(p, 'x'); }, RVX_BAD_PORT},
        {"rvxPutBuffer", [](int32_t p) { return rvxPutBuffer(p, "abc", 3); }, RVX_BAD_PORT},
        {"rvxRxFlush", [](int32_t p) { return rvxRxFlush(p); }, RVX_BAD_PORT},
        {"rvxRxQue", [](int32_t p) { return rvxRxQue(p); }, RVX_BAD_PORT},
        {"rvxTxFlush", [](int32_t p) { return rvxTxFlush(p); }, RVX_BAD_PORT},
        {"rvxTxQue", [](int32_t p) { return rvxTxQue(p); }, RVX_BAD_PORT},
    };
}

const int32_t kBadNumbers[] = {-1, 256, INT32_MIN, INT32_MAX};

TEST_F(BadCallsTest, EveryCallRefusesPortsOutOfRange) {
    g_logPath = TempDir() + "/k.log";
    const std::vector<PortCall> kt = KtPortCalls(), rvx = RvxPortCalls();

    // Nothing acquired yet: the library's port calls all answer -316, except the
    // few that need no port.
    for (const PortCall &c : kt)
        for (int32_t port : {-1, 0, 3, 255, 256, INT32_MIN, INT32_MAX}) {
            int32_t r = c.run(port);
            if (c.handle)
                EXPECT_GT(r, 0) << c.name << " port " << port;
            else
                EXPECT_EQ(r, c.expect) << c.name << " port " << port << " before ktAcquire";
        }
    EXPECT_EQ(ktRelease(), KT_PORT_RANGE);
    EXPECT_EQ(ktDebug(0), 0);

    // Acquired 2..5 with a cable 2-3 and a byte on its way: the same calls on
    // ports outside the range, and the component's on numbers outside 0..255.
    Acquire(2, 5);
    Cable(2, 3);
    ASSERT_EQ(rvxPutChar(2, 'k'), 'k');
    for (int32_t bad : kBadNumbers) {
        EXPECT_EQ(ktAcquire(bad, 5), KT_PORT_RANGE) << bad;
        EXPECT_EQ(ktAcquire(2, bad), KT_PORT_RANGE) << bad;
        EXPECT_EQ(ktAcquire(bad, bad), KT_PORT_RANGE) << bad;
    }
    EXPECT_EQ(ktAcquire(6, 5), KT_PORT_RANGE);
    for (const PortCall &c : kt)
        for (int32_t port : {-1, 0, 1, 6, 255, 256, INT32_MIN, INT32_MAX}) {
            int32_t r = c.run(port);
            if (c.handle)
                EXPECT_GT(r, 0) << c.name << " port " << port;
            else
                EXPECT_EQ(r, c.expect) << c.name << " port " << port;
        }
    for (const PortCall &c : rvx)
        for (int32_t port : kBadNumbers) EXPECT_EQ(c.run(port), c.expect) << c.name << " port " << port;
    EXPECT_EQ(rvxRxQue(200), RVX_NOT_OPEN) << "a refused rvxLink opened its other end";
    EXPECT_EQ(rvxRxQue(0), RVX_NOT_OPEN) << "a refused rvxOpen opened a port";

    // None of it touched the range, the records or the cable.
    EXPECT_EQ(g_Settings.FirstPort, 2);
    EXPECT_EQ(g_Settings.LastPort, 5);
    for (int32_t p = 2; p <= 5; p++) EXPECT_EQ(kttest::Drain(p), std::vector<std::string>{"KTV 4.0.1 (1)"}) << p;
    EXPECT_EQ(rvxGetChar(3), 'k');
    ExpectTransferStillWorks(2, 3);
}

// ---------------------------------------------------------------------------
// Null pointers, negative and huge sizes and values on a good port.

// A buffer between guard bytes, so a write outside it shows even without the
// address sanitizer.
struct Guarded {
    static constexpr size_t kGuard = 16;
    static constexpr char kMark = '\x5A';
    std::vector<char> area;
    size_t size;
    explicit Guarded(size_t n) : area(n + 2 * kGuard, kMark), size(n) {}
    char *Data() { return area.data() + kGuard; }
    bool GuardsIntact() const {
        for (size_t i = 0; i < kGuard; i++)
            if (area[i] != kMark || area[kGuard + size + i] != kMark) return false;
        return true;
    }
    bool Untouched() const {
        for (char c : area)
            if (c != kMark) return false;
        return true;
    }
};

struct ValueCase {
    const char *name;
    std::function<int32_t()> run;
    int32_t expect;
};

TEST_F(BadCallsTest, NullPointersAndBadSizesAnswerTheirCodes) {
    Acquire(2, 3);
    Cable(2, 3);
    ktDebug(1);  // the arming lines format the names handed in, null ones too
    Guarded g(32);
    const std::vector<ValueCase> cases = {
        // ktGetFileName: nothing written without a buffer or room.
        {"ktGetFileName null buffer", [] { return ktGetFileName(2, nullptr, 32); }, 0},
        {"ktGetFileName null buffer, no size", [] { return ktGetFileName(2, nullptr, 0); }, 0},
        {"ktGetFileName size 0", [&] { return ktGetFileName(2, g.Data(), 0); }, 0},
        {"ktGetFileName size -1", [&] { return ktGetFileName(2, g.Data(), -1); }, 0},
        {"ktGetFileName size INT32_MIN", [&] { return ktGetFileName(2, g.Data(), INT32_MIN); }, 0},
        // ktGetMessage: a null buffer takes nothing.
        {"ktGetMessage null buffer", [] { return ktGetMessage(2, nullptr, 32); }, 0},
        {"ktGetMessage null buffer, size -1", [] { return ktGetMessage(2, nullptr, -1); }, 0},
        {"ktGetMessage null buffer, size INT32_MIN", [] { return ktGetMessage(2, nullptr, INT32_MIN); }, 0},
        // ktSetString: a null directory is an empty one; a null log path opens none.
        {"ktSetString StrLogFile null", [] { return ktSetString(2, StrLogFile, nullptr); }, -1},
        {"ktSetString StrLogFile empty", [] { return ktSetString(2, StrLogFile, ""); }, -1},
        {"ktSetString unknown code null", [] { return ktSetString(2, INT32_MIN, nullptr); }, -1},
        // ktGetParameter and ktSetParameter: codes and values far out of range.
        {"ktGetParameter code -1", [] { return ktGetParameter(2, -1); }, -1},
        {"ktGetParameter code INT32_MIN", [] { return ktGetParameter(2, INT32_MIN); }, -1},
        {"ktGetParameter code INT32_MAX", [] { return ktGetParameter(2, INT32_MAX); }, -1},
        {"ktSetParameter code INT32_MIN", [] { return ktSetParameter(2, INT32_MIN, 5); }, -1},
        {"ktSetParameter ParWaitFactor INT32_MIN", [] { return ktSetParameter(2, ParWaitFactor, INT32_MIN); }, -101},
        {"ktSetParameter ParWaitFactor INT32_MAX", [] { return ktSetParameter(2, ParWaitFactor, INT32_MAX); }, -101},
        {"ktSetParameter ParTimeUnit INT32_MIN keeps 1000", [] { return ktSetParameter(2, ParTimeUnit, INT32_MIN); },
         1000},
        {"ktDebug INT32_MIN", [] { return ktDebug(INT32_MIN); }, 0},
        {"ktDebug -1", [] { return ktDebug(-1); }, 3},
        {"ktDebug INT32_MAX", [] { return ktDebug(INT32_MAX); }, 3},
        {"ktDebug back to 1", [] { return ktDebug(1); }, 1},
        // The component's block calls.
        {"rvxGetBuffer null", [] { return rvxGetBuffer(2, nullptr, 8); }, RVX_RANGE},
        {"rvxGetBuffer null, count 0", [] { return rvxGetBuffer(2, nullptr, 0); }, 0},
        {"rvxGetBuffer count -1", [&] { return rvxGetBuffer(2, g.Data(), -1); }, RVX_RANGE},
        {"rvxGetBuffer count INT32_MIN", [&] { return rvxGetBuffer(2, g.Data(), INT32_MIN); }, RVX_RANGE},
        {"rvxPutBuffer null", [] { return rvxPutBuffer(2, nullptr, 8); }, RVX_RANGE},
        {"rvxPutBuffer null, count 0", [] { return rvxPutBuffer(2, nullptr, 0); }, 0},
        {"rvxPutBuffer count -1", [] { return rvxPutBuffer(2, "abc", -1); }, RVX_RANGE},
        {"rvxPutBuffer count INT32_MIN", [] { return rvxPutBuffer(2, "abc", INT32_MIN); }, RVX_RANGE},
        // Refused whole before a byte is read: the queue could never hold it.
        {"rvxPutBuffer count INT32_MAX", [] { return rvxPutBuffer(2, "abc", INT32_MAX); }, RVX_BUFFERS},
        {"rvxPutChar 256", [] { return rvxPutChar(2, 256); }, RVX_RANGE},
        {"rvxPutChar -129", [] { return rvxPutChar(2, -129); }, RVX_RANGE},
        {"rvxPutChar INT32_MIN", [] { return rvxPutChar(2, INT32_MIN); }, RVX_RANGE},
        {"rvxPutChar INT32_MAX", [] { return rvxPutChar(2, INT32_MAX); }, RVX_RANGE},
        {"rvxSetLine baud -1", [] { return rvxSetLine(2, RVX_LINE_BAUD, -1); }, RVX_RANGE},
        {"rvxSetLine baud INT32_MAX", [] { return rvxSetLine(2, RVX_LINE_BAUD, INT32_MAX); }, RVX_RANGE},
        {"rvxSetLine latency INT32_MIN", [] { return rvxSetLine(2, RVX_SIM_LATENCY_MS, INT32_MIN); }, RVX_RANGE},
        {"rvxSetLine latency INT32_MAX", [] { return rvxSetLine(2, RVX_SIM_LATENCY_MS, INT32_MAX); }, RVX_RANGE},
        {"rvxSetLine corrupt 1000001", [] { return rvxSetLine(2, RVX_SIM_CORRUPT_PPM, 1000001); }, RVX_RANGE},
        {"rvxSetLine drop -1", [] { return rvxSetLine(2, RVX_SIM_DROP_PPM, -1); }, RVX_RANGE},
        {"rvxSetLine cts 2", [] { return rvxSetLine(2, RVX_SIM_CTS, 2); }, RVX_RANGE},
        {"rvxSetLine data bits INT32_MAX", [] { return rvxSetLine(2, RVX_LINE_DATABITS, INT32_MAX); }, RVX_RANGE},
        {"rvxSetLine code INT32_MIN", [] { return rvxSetLine(2, INT32_MIN, 0); }, -1},
        {"rvxSetLine code INT32_MAX", [] { return rvxSetLine(2, INT32_MAX, 0); }, -1},
        // A negative wait waits 0; with a fake clock a virtual line never sleeps.
        {"rvxWait -1", [] { return rvxWait(2, -1); }, 0},
        {"rvxWait INT32_MIN", [] { return rvxWait(2, INT32_MIN); }, 0},
        {"rvxWait INT32_MAX", [] { return rvxWait(2, INT32_MAX); }, 0},
        {"rvxOpen null device", [] { return rvxOpen(4, nullptr, 9600); }, RVX_HARDWARE},
        {"rvxOpen empty device", [] { return rvxOpen(4, "", 9600); }, RVX_HARDWARE},
        {"rvxOpen missing device, baud INT32_MIN", [] { return rvxOpen(4, "/nonexistent/ttyX", INT32_MIN); },
         RVX_HARDWARE},
        {"rvxLink a port with itself", [] { return rvxLink(4, 4); }, RVX_BAD_PORT},
    };
    for (const ValueCase &c : cases) EXPECT_EQ(c.run(), c.expect) << c.name;
    EXPECT_TRUE(g.Untouched()) << "a refused call wrote into the buffer";
    // The null buffers took no message: the version line is still there.
    EXPECT_EQ(kttest::Drain(2), std::vector<std::string>{"KTV 4.0.1 (1)"});
    EXPECT_EQ(g_Settings.LogFile, -1);
    EXPECT_EQ(g_Settings.WaitFactor, 2);
    EXPECT_EQ(g_Settings.TimeUnit, 1000);
    EXPECT_EQ(rvxRxQue(4), RVX_NOT_OPEN);
    // Nothing refused went on the line, and the line settings stand.
    EXPECT_EQ(rvxTxQue(2), 0);
    EXPECT_EQ(rvxRxQue(3), 0);

    // A huge count reads only what is waiting, and a huge size writes only the
    // message or name and its terminator.
    ASSERT_EQ(rvxPutBuffer(3, "xyz", 3), 3);
    Guarded big(64);
    EXPECT_EQ(rvxGetBuffer(2, big.Data(), INT32_MAX), 3);
    EXPECT_EQ(std::string(big.Data(), 3), "xyz");
    EXPECT_EQ(big.Data()[3], Guarded::kMark);
    EXPECT_TRUE(big.GuardsIntact());
    kttest::Drain(2);
    Emit(2, kAlways, "first");
    Emit(2, kAlways, "second");
    Guarded msg(128);
    EXPECT_EQ(ktGetMessage(2, msg.Data(), INT32_MAX), 1);
    EXPECT_STREQ(msg.Data(), "first");
    EXPECT_EQ(msg.Data()[6], Guarded::kMark);
    EXPECT_EQ(ktGetMessage(2, msg.Data(), -1), 1);  // taken, nothing written
    EXPECT_STREQ(msg.Data(), "first");
    EXPECT_TRUE(msg.GuardsIntact());

    ASSERT_EQ(ktStartTx(2, "one.bin,two.bin", 1, 1), 1);  // names the whole list until the first is taken
    Guarded name(2048);
    EXPECT_EQ(ktGetFileName(2, name.Data(), INT32_MAX), 15);
    EXPECT_STREQ(name.Data(), "one.bin,two.bin");
    EXPECT_EQ(name.Data()[16], Guarded::kMark);
    EXPECT_TRUE(name.GuardsIntact());
    ASSERT_EQ(ktAbort(2), 0);

    ExpectTransferStillWorks(2, 3);
}

// rvxSetClock takes a null clock (the system's) at any moment, even with a byte
// on the wire: time carries on without a jump either way, so the byte arrives
// when the fake clock says it is due and not before.
TEST_F(BadCallsTest, NullClockAndBackKeepsBytesInFlightOnTime) {
    ASSERT_EQ(rvxLink(2, 3), 0);
    ASSERT_EQ(rvxSetLine(2, RVX_SIM_LATENCY_MS, 1000), 1000);
    ASSERT_EQ(rvxPutChar(2, 'c'), 'c');
    FakeClock::Advance(400);
    EXPECT_EQ(rvxRxQue(3), 0);
    rvxSetClock(nullptr);
    EXPECT_EQ(rvxWait(3, 0), 0);  // the system clock: a wait of 0 does not block
    rvxSetClock(FakeClock::Tick);
    FakeClock::Advance(400);
    // Only the moment the system clock was in force may have passed: far less
    // than the 200 ms left.
    EXPECT_EQ(rvxRxQue(3), 0) << "the switch of clocks moved time on";
    FakeClock::Advance(201);
    EXPECT_EQ(rvxGetChar(3), 'c');
}

// The names handed to the arming calls may be null.
TEST_F(BadCallsTest, NullNamesEndTheTransferWithoutAFile) {
    Acquire(2, 3);
    Cable(2, 3);
    ktDebug(1);
    // A null name to send opens nothing: the port's directory itself is no file.
    ASSERT_EQ(ktStartTx(2, nullptr, 1, 0), 1);
    EXPECT_GT(StepsToEnd(2), 0);
    EXPECT_EQ(ktGetParameter(2, ParErrorCode), KT_CANNOT_OPEN_FILE);
    // A null name to receive a single file into: nothing can be created.
    ASSERT_EQ(ktStartRx(3, nullptr, 'C', 0), 1);
    EXPECT_GT(StepsToEnd(3), 0);
    EXPECT_EQ(ktGetParameter(3, ParErrorCode), KT_CANNOT_OPEN_FILE);
    // A null directory is an empty one.
    EXPECT_EQ(ktSetString(3, StrDirectory, nullptr), 0);
    EXPECT_STREQ(Rec(3).Directory, "");
    ASSERT_GT(ktSetString(3, StrDirectory, rxDir_.c_str()), 0);
    EXPECT_EQ(FilesIn(rxDir_), std::set<std::string>{});
    EXPECT_EQ(FilesIn(txDir_), std::set<std::string>{});
    // A batch receiver needs no name: a null one takes the names from packet 0.
    rvxRxFlush(2);
    rvxRxFlush(3);
    const std::string bytes = RandomBytes(1500, 3);
    WriteFile(txDir_ + "/n.bin", bytes);
    ASSERT_EQ(ktStartTx(2, "n.bin", 0, 1), 1);
    ASSERT_EQ(ktStartRx(3, nullptr, 'C', 1), 1);
    Outcome o = Drive(2, 3);
    EXPECT_TRUE(o.Ok()) << o.tx << " " << o.rx;
    EXPECT_EQ(ReadFile(rxDir_ + "/n.bin"), bytes);
}

// ---------------------------------------------------------------------------
// Strings of 100000 characters, far beyond every field that holds them.

TEST_F(BadCallsTest, HugeDirectoryIsCutTo126Characters) {
    Acquire(0, 1);
    Cable(0, 1);
    const std::string dir(kLong, 'd');
    EXPECT_EQ(ktSetString(0, StrDirectory, dir.c_str()), 126);
    EXPECT_EQ(std::string(Rec(0).Directory), std::string(126, 'd') + "\\");
    // The path built from it and a name stays inside its buffer; no such file.
    ASSERT_EQ(ktStartTx(0, std::string(kLong, 'n').c_str(), 1, 0), 1);
    EXPECT_GT(StepsToEnd(0), 0);
    EXPECT_EQ(ktGetParameter(0, ParErrorCode), KT_CANNOT_OPEN_FILE);
    ASSERT_EQ(ktStartRx(0, std::string(kLong, 'r').c_str(), 'C', 0), 1);
    EXPECT_GT(StepsToEnd(0), 0);
    EXPECT_EQ(ktGetParameter(0, ParErrorCode), KT_CANNOT_OPEN_FILE);
    // A relative directory of 126 characters that does not exist: nothing made
    // in the current directory either.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(FilesIn(cwd).count(std::string(126, 'd')), 0u);
}

TEST_F(BadCallsTest, HugeNameToSendIsRefusedAsNoSuchFile) {
    Acquire(0, 1);
    Cable(0, 1);
    ASSERT_EQ(ktStartTx(0, std::string(kLong, 'n').c_str(), 1, 0), 1);
    // The name is kept to its field: at most 1023 characters come back.
    std::vector<char> name(kLong + 1, '\x5A');
    int32_t n = ktGetFileName(0, name.data(), static_cast<int32_t>(name.size()));
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 1023);
    EXPECT_EQ(std::string(name.data(), static_cast<size_t>(n)), std::string(static_cast<size_t>(n), 'n'));
    EXPECT_GT(StepsToEnd(0), 0);
    EXPECT_EQ(ktGetParameter(0, ParErrorCode), KT_CANNOT_OPEN_FILE);
}

// A batch list of 100000 characters: the names that fit go whole, and the list
// ends with an error, never with a name invented from its cut end.
TEST_F(BadCallsTest, HugeBatchListSendsWhatFitsThenFails) {
    Acquire(0, 1);
    Cable(0, 1);
    const std::string a = RandomBytes(2000, 1), b = RandomBytes(130, 2);
    WriteFile(txDir_ + "/a.bin", a);
    WriteFile(txDir_ + "/b.bin", b);
    std::string list = "a.bin,b.bin,";
    list += std::string(kLong - list.size(), 'x');
    ASSERT_EQ(list.size(), kLong);
    ASSERT_EQ(ktStartTx(0, list.c_str(), 1, 1), 1);
    ASSERT_EQ(ktStartRx(1, "", 'C', 1), 1);
    Outcome o = Drive(0, 1);
    ASSERT_TRUE(o.txEnded && o.rxEnded);
    EXPECT_EQ(o.tx, KT_CANNOT_OPEN_FILE);
    EXPECT_EQ(o.rx, KT_CANCELLED);  // told by the sender's CAN
    EXPECT_EQ(ReadFile(rxDir_ + "/a.bin"), a);
    EXPECT_EQ(ReadFile(rxDir_ + "/b.bin"), b);
    EXPECT_EQ(FilesIn(rxDir_), (std::set<std::string>{"a.bin", "b.bin"}));
}

// A receive name of 100000 characters: nothing is written outside the port's
// directory and the transfer ends.
TEST_F(BadCallsTest, HugeNameToReceiveIntoStaysInTheDirectory) {
    Acquire(0, 1);
    Cable(0, 1);
    const std::string bytes = RandomBytes(700, 9);
    WriteFile(txDir_ + "/s.bin", bytes);
    const std::string huge(kLong, 'r');
    ASSERT_EQ(ktStartTx(0, "s.bin", 0, 0), 1);
    ASSERT_EQ(ktStartRx(1, huge.c_str(), 'C', 0), 1);
    Outcome o = Drive(0, 1);
    ASSERT_TRUE(o.rxEnded) << "the receiver never ended";
    std::set<std::string> files = FilesIn(rxDir_);
    if (o.rx == 0) {
        // Received under a name cut from the one given: the file is whole.
        ASSERT_EQ(files.size(), 1u);
        const std::string got = *files.begin();
        EXPECT_EQ(huge.compare(0, got.size(), got), 0) << got;
        EXPECT_EQ(ReadFile(rxDir_ + "/" + got), Filled(bytes));
    } else {
        EXPECT_EQ(o.rx, KT_CANNOT_OPEN_FILE);
        EXPECT_TRUE(files.empty());
    }
}

TEST_F(BadCallsTest, HugeLogPathOpensNoLog) {
    Acquire(0, 0);
    ktDebug(1);
    EXPECT_EQ(ktSetString(0, StrLogFile, ("/tmp/" + std::string(kLong, 'l')).c_str()), -1);
    EXPECT_EQ(ktSetString(0, StrLogFile, std::string(kLong, 'l').c_str()), -1);
    EXPECT_EQ(g_Settings.LogFile, -1);
    // Lines still reach the ring.
    kttest::Drain(0);
    ASSERT_EQ(ktStartTx(0, "none", 0, 0), 1);
    std::vector<std::string> lines = kttest::Drain(0);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("ktStartTx"), std::string::npos) << lines[0];
}

TEST_F(BadCallsTest, HugeDeviceNamesOpenNothing) {
    const std::string digits(kLong, '7');
    const std::vector<std::pair<std::string, int32_t>> devices = {
        {std::string(kLong, 'v'), RVX_HARDWARE},
        {"/tmp/" + std::string(kLong, 'v'), RVX_HARDWARE},
        {"/" + std::string(kLong / 2, 'v') + "/" + std::string(kLong / 2, 'w'), RVX_HARDWARE},
        {"fd:" + digits, RVX_HARDWARE},
        {"fd:0," + digits, RVX_HARDWARE},
        {"fd:" + digits + "," + digits, RVX_HARDWARE},
        {"tcp:127.0.0.1:" + digits, RVX_HARDWARE},
        {"tcp:127.0.0.1:" + std::string(kLong, ':'), RVX_HARDWARE},
    };
    for (const auto &d : devices) {
        EXPECT_EQ(rvxOpen(7, d.first.c_str(), 9600), d.second) << d.first.substr(0, 24) << "...";
        EXPECT_EQ(rvxRxQue(7), RVX_NOT_OPEN);
    }
    // The port is free for an ordinary open afterwards.
    ASSERT_EQ(rvxLink(7, 8), 0);
    EXPECT_EQ(rvxPutChar(7, 'q'), 'q');
    EXPECT_EQ(rvxGetChar(8), 'q');
}

// ---------------------------------------------------------------------------
// Calls in the wrong order.

TEST_F(BadCallsTest, DriverBeforeAcquireAndAfterRelease) {
    ASSERT_EQ(rvxLink(0, 1), 0);
    for (int32_t p : {0, 1, 255}) EXPECT_EQ(ktDriver(p), KT_PORT_RANGE) << p;
    EXPECT_EQ(ktAbort(0), KT_PORT_RANGE);
    EXPECT_EQ(ktRelease(), KT_PORT_RANGE);
    EXPECT_EQ(rvxTxQue(0), 0);  // the refused calls sent nothing
    Acquire(0, 1);
    EXPECT_EQ(ktDriver(0), 0);  // acquired and idle
    EXPECT_EQ(ktRelease(), 0);
    EXPECT_EQ(ktRelease(), KT_PORT_RANGE);
    EXPECT_EQ(ktDriver(0), KT_PORT_RANGE);
    EXPECT_EQ(ktGetParameter(0, ParDriverCalls), KT_PORT_RANGE);
}

// Released in the middle of a transfer: the files of both ends must not stay
// open with no record left to close them, and the ports work again after a new
// acquire.
TEST_F(BadCallsTest, ReleaseDuringATransferThenAcquireAgain) {
    Acquire(0, 1);
    Cable(0, 1);
    WriteFile(txDir_ + "/r.bin", RandomBytes(20000, 4));
    const int before = OpenDescriptors();
    ASSERT_EQ(ktStartTx(0, "r.bin", 1, 0), 1);
    ASSERT_EQ(ktStartRx(1, "r.bin", 'C', 0), 1);
    for (int ms = 0; ms < 2000 && ktGetParameter(1, ParPacketNumber) < 4; ms++) {
        ktDriver(0);
        ktDriver(1);
        FakeClock::Advance(1);
    }
    ASSERT_TRUE(ktGetParameter(1, ParState) != IDLE && ktGetParameter(0, ParState) != IDLE);
    ASSERT_EQ(OpenDescriptors(), before + 2) << "both ends hold their file";
    ASSERT_EQ(ktRelease(), 0);
    EXPECT_EQ(ktDriver(0), KT_PORT_RANGE);
    EXPECT_EQ(ktDriver(1), KT_PORT_RANGE);
    EXPECT_EQ(OpenDescriptors(), before) << "ktRelease left the transfer files of the freed records open";

    Acquire(0, 1);
    for (int32_t p : {0, 1}) {
        EXPECT_EQ(ktDriver(p), 0) << p;
        EXPECT_EQ(ktGetParameter(p, ParState), IDLE) << p;
        EXPECT_EQ(ktGetParameter(p, ParErrorCode), 0) << p;
        EXPECT_EQ(kttest::Drain(p), std::vector<std::string>{"KTV 4.0.1 (1)"}) << p;
    }
    // What the old transfer left on the cable is cleared by the new receiver.
    ASSERT_GT(ktSetString(0, StrDirectory, txDir_.c_str()), 0);
    rxDir_ = TempDir();
    ASSERT_GT(ktSetString(1, StrDirectory, rxDir_.c_str()), 0);
    for (int i = 0; i < 100; i++) {
        rvxRxFlush(0);
        rvxRxFlush(1);
        FakeClock::Advance(1);
    }
    ExpectTransferStillWorks(0, 1);
}

TEST_F(BadCallsTest, AbortTwiceAndAbortWhenIdle) {
    Acquire(0, 1);
    Cable(0, 1);
    const std::string bytes = RandomBytes(20000, 5);
    WriteFile(txDir_ + "/a.bin", bytes);
    const int before = OpenDescriptors();
    // Idle: the result still becomes -318.
    EXPECT_EQ(ktAbort(1), 0);
    EXPECT_EQ(ktGetParameter(1, ParErrorCode), KT_ABORTED);
    EXPECT_EQ(ktGetParameter(1, ParState), IDLE);

    ASSERT_EQ(ktStartTx(0, "a.bin", 1, 1), 1);
    ASSERT_EQ(ktStartRx(1, "", 'C', 1), 1);
    for (int ms = 0; ms < 3000 && ktGetParameter(1, ParPacketNumber) < 6; ms++) {
        ktDriver(0);
        ktDriver(1);
        FakeClock::Advance(1);
    }
    ASSERT_EQ(ktGetParameter(1, ParPacketNumber), 6);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "second abort" : "first abort");
        for (int32_t p : {0, 1}) {
            EXPECT_EQ(ktAbort(p), 0);
            EXPECT_EQ(ktGetParameter(p, ParState), IDLE);
            EXPECT_EQ(ktGetParameter(p, ParErrorCode), KT_ABORTED);
            EXPECT_EQ(kttest::Drain(p), std::vector<std::string>{});
            EXPECT_EQ(ktDriver(p), 0);
        }
        EXPECT_EQ(OpenDescriptors(), before);
        EXPECT_EQ(rvxRxQue(0), 0);
        EXPECT_EQ(rvxRxQue(1), 0);
    }
    // The partial file stays, and holds only bytes that were sent.
    const std::string partial = ReadFile(rxDir_ + "/a.bin");
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), bytes.size());
    EXPECT_EQ(bytes.compare(0, partial.size(), partial), 0);
    // Nothing was sent to say so: the ports are quiet once the line drains.
    for (int i = 0; i < 100; i++) FakeClock::Advance(1);
    rvxRxFlush(0);
    rvxRxFlush(1);
    rxDir_ = TempDir();
    ASSERT_GT(ktSetString(1, StrDirectory, rxDir_.c_str()), 0);
    ExpectTransferStillWorks(0, 1);
}

// Arming again in the middle of a transfer closes the earlier file first.
TEST_F(BadCallsTest, StartAgainDuringATransferClosesTheEarlierFile) {
    Acquire(0, 1);
    Cable(0, 1);
    WriteFile(txDir_ + "/a.bin", RandomBytes(20000, 6));
    const int before = OpenDescriptors();
    ASSERT_EQ(ktStartTx(0, "a.bin", 1, 0), 1);
    ASSERT_EQ(ktStartRx(1, "a.bin", 'C', 0), 1);
    for (int ms = 0; ms < 2000 && ktGetParameter(1, ParPacketNumber) < 4; ms++) {
        ktDriver(0);
        ktDriver(1);
        FakeClock::Advance(1);
    }
    ASSERT_EQ(OpenDescriptors(), before + 2);
    ASSERT_EQ(ktStartTx(1, "none", 0, 0), 1);  // the receiver's port now arms to send
    ASSERT_EQ(ktStartRx(0, "b.bin", 'C', 0), 1);
    EXPECT_EQ(OpenDescriptors(), before);
    ktAbort(0);
    ktAbort(1);
}

// Ports acquired but never opened in the serial component: a transfer armed on
// one ends with the component's "Port not open", at once and before any time
// passes, instead of waiting for a line that is not there.
struct UnopenedCase {
    const char *name;
    bool send;
    int32_t start;
    int32_t batch;
};

const UnopenedCase kUnopened[] = {
    {"SendSingle", true, 'C', 0},       {"SendBatch", true, 'C', 1},      {"ReceiveChecksum", false, 0x15, 0},
    {"ReceiveCrc", false, 'C', 0},      {"ReceiveG", false, 'G', 0},      {"ReceiveBatch", false, 'C', 1},
    {"ReceiveBatchG", false, 'G', 1},
};

class UnopenedPortTest : public BadCallsTest, public ::testing::WithParamInterface<UnopenedCase> {};

TEST_P(UnopenedPortTest, TransferEndsWithPortNotOpen) {
    const UnopenedCase &c = GetParam();
    Acquire(0, 1);
    const std::string dir = TempDir();
    ASSERT_GT(ktSetString(0, StrDirectory, dir.c_str()), 0);
    WriteFile(dir + "/u.bin", RandomBytes(500, 8));
    if (c.send)
        ASSERT_EQ(ktStartTx(0, "u.bin", 1, c.batch), 1);
    else
        ASSERT_EQ(ktStartRx(0, "u.got", c.start, c.batch), 1);
    const uint32_t t0 = FakeClock::Now;
    const int steps = StepsToEnd(0);
    EXPECT_EQ(FakeClock::Now, t0);
    ASSERT_GT(steps, 0) << "still running in state " << ktGetParameter(0, ParState);
    EXPECT_EQ(ktGetParameter(0, ParErrorCode), RVX_NOT_OPEN);
    // The first step after arming only starts; the first that touches the line
    // ends it.
    EXPECT_LE(steps, 4);
    // The error is reported in the ring, by its text.
    bool said = false;
    for (const std::string &l : kttest::Drain(0)) said |= l.find("-3 (Port not open)") != std::string::npos;
    EXPECT_TRUE(said);
    // And the idle port stays idle.
    EXPECT_EQ(ktDriver(0), 0);
}

INSTANTIATE_TEST_SUITE_P(BadCalls, UnopenedPortTest, ::testing::ValuesIn(kUnopened),
                         [](const ::testing::TestParamInfo<UnopenedCase> &i) { return std::string(i.param.name); });

// The application closes its own port under a running transfer.
TEST_F(BadCallsTest, PortClosedUnderATransferEndsIt) {
    Acquire(0, 1);
    Cable(0, 1);
    WriteFile(txDir_ + "/c.bin", RandomBytes(20000, 10));
    const int before = OpenDescriptors();
    ASSERT_EQ(ktStartTx(0, "c.bin", 1, 1), 1);
    ASSERT_EQ(ktStartRx(1, "", 'C', 1), 1);
    for (int ms = 0; ms < 3000 && ktGetParameter(1, ParPacketNumber) < 4; ms++) {
        ktDriver(0);
        ktDriver(1);
        FakeClock::Advance(1);
    }
    ASSERT_EQ(rvxClose(0), 0);
    EXPECT_EQ(rvxClose(0), RVX_NOT_OPEN);
    const int steps = StepsToEnd(0);
    ASSERT_GT(steps, 0) << "still running in state " << ktGetParameter(0, ParState);
    EXPECT_LE(steps, 6);
    EXPECT_EQ(ktGetParameter(0, ParErrorCode), RVX_NOT_OPEN);
    ktAbort(1);
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
