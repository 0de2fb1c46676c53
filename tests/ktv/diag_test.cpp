// The message ring, the debug level, the diagnostic log's exact bytes and the
// texts of the result codes that the error lines carry.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "engine/engine.h"
#include "support.h"

namespace {

// A local time of day the test chooses, and how often the library asked for it.
struct FixedTime {
    static LocalTimeOfDay Now;
    static int Reads;
    static void Get(LocalTimeOfDay *out) {
        Reads++;
        *out = Now;
    }
};
LocalTimeOfDay FixedTime::Now = {9, 5, 3, 42};
int FixedTime::Reads = 0;

struct CloseSpy {
    static std::vector<int32_t> Closed;
    static int32_t Close(int32_t file) {
        Closed.push_back(file);
        return g_PlatDefault.FileClose(file);
    }
};
std::vector<int32_t> CloseSpy::Closed;

int32_t FailingWrite(int32_t, const void *, int32_t) { return -1; }

const char kVersion[] = "KTV 4.0.1 (1)";

class DiagTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        FixedTime::Now = {9, 5, 3, 42};
        FixedTime::Reads = 0;
        CloseSpy::Closed.clear();
        g_Plat.LocalTime = FixedTime::Get;
        g_Plat.FileClose = CloseSpy::Close;
    }
    std::string LogPath(const char *name = "k.log") {
        if (dir_.empty()) dir_ = TempDir();
        return dir_ + "/" + name;
    }
    int32_t OpenLog(const std::string &path) { return ktSetString(0, StrLogFile, path.c_str()); }

  private:
    std::string dir_;
};

// ---------------------------------------------------------------- debug level

TEST_F(DiagTest, DebugKeepsTheTwoLowBits) {
    struct Case {
        int32_t level, result;
    };
    const std::vector<Case> cases = {{7, 3}, {4, 0}, {-2, 2}, {5, 1}, {-1, 3}, {0, 0},
                                     {3, 3}, {2, 2}, {INT_MIN, 0}, {INT_MAX, 3}};
    for (const Case &c : cases) {
        EXPECT_EQ(ktDebug(c.level), c.result) << c.level;
        EXPECT_EQ(g_Settings.DebugLevel, c.result) << c.level;
    }
}

TEST_F(DiagTest, LevelGatesLinesBeforeTheyTakeASlot) {
    Acquire(0, 0);
    kttest::Drain(0);
    struct Case {
        int32_t debug;
        LineLevel line;
        bool produced;
    };
    const std::vector<Case> cases = {
        {0, kAlways, true},  {0, kProgress, false}, {0, kDetail, false}, {1, kProgress, true}, {1, kDetail, false},
        {2, kProgress, true}, {2, kDetail, true},    {3, kDetail, true},  {3, kAlways, true},
    };
    for (const Case &c : cases) {
        ktDebug(c.debug);
        uint32_t before = Rec(0).MsgWrite;
        Emit(0, c.line, "line %d", static_cast<int32_t>(c.line));
        EXPECT_EQ(Rec(0).MsgWrite != before, c.produced) << "debug " << c.debug << " line " << c.line;
        EXPECT_EQ(kttest::Drain(0).size(), c.produced ? 1u : 0u) << "debug " << c.debug << " line " << c.line;
    }
}

// ---------------------------------------------------------------- message ring

TEST_F(DiagTest, RingDeliversTheNewestNMod20) {
    Acquire(0, 0);
    ASSERT_EQ(kttest::Drain(0), std::vector<std::string>{kVersion});
    // The cases run one after the other, so the ring starts at a different slot
    // each time and its indices wrap.
    for (int n : {1, 5, 19, 20, 21, 25, 39, 40, 41, 59, 7}) {
        for (int i = 0; i < n; i++) Emit(0, kAlways, "L%d", i);
        std::vector<std::string> expected;
        for (int i = n - n % 20; i < n; i++) expected.push_back("L" + std::to_string(i));
        EXPECT_EQ(kttest::Drain(0), expected) << "after " << n << " lines";
    }
}

TEST_F(DiagTest, VersionLineCountsAsTheFirstOfTwenty) {
    Acquire(0, 0);
    for (int i = 0; i < 19; i++) Emit(0, kAlways, "L%d", i);
    char buf[128];
    strcpy(buf, "junk");
    EXPECT_EQ(ktGetMessage(0, buf, sizeof buf), 0);  // 20 lines: the ring looks empty
    EXPECT_STREQ(buf, "");
    Emit(0, kAlways, "twenty-first");
    EXPECT_EQ(kttest::Drain(0), std::vector<std::string>{"twenty-first"});
}

TEST_F(DiagTest, RingsArePerPort) {
    Acquire(3, 4);
    Emit(4, kAlways, "COM%d: only here", 5);
    EXPECT_EQ(kttest::Drain(3), std::vector<std::string>{kVersion});
    EXPECT_EQ(kttest::Drain(4), (std::vector<std::string>{kVersion, "COM5: only here"}));
}

TEST_F(DiagTest, LinesAreCutTo80Characters) {
    Acquire(0, 0);
    kttest::Drain(0);
    ASSERT_GT(OpenLog(LogPath()), 0);
    const std::string name(200, 'n');
    const std::string line = "COM1: '" + name + "'";
    const std::vector<std::string> texts = {line, std::string(80, 'a'), std::string(81, 'b'), ""};
    std::string expectLog = "DebugLevel = 0\n";
    for (const std::string &t : texts) {
        Emit(0, kAlways, "%s", t.c_str());
        std::string cut = t.substr(0, 80);
        EXPECT_EQ(kttest::Drain(0), std::vector<std::string>{cut}) << t.size();
        expectLog += "09:05:03.042 " + cut + "\r\n";
    }
    EXPECT_EQ(kttest::ReadFile(LogPath()), expectLog);
}

// ---------------------------------------------------------------- ktGetMessage

class GetMessageTest : public DiagTest {
  protected:
    static constexpr size_t kGuard = 8;
    static constexpr char kFill = '\x7E';
    std::vector<char> area_;
    char *Buffer(size_t size) {
        area_.assign(size + 2 * kGuard, kFill);
        return area_.data() + kGuard;
    }
    std::string Text() const { return std::string(area_.data() + kGuard); }
    bool GuardsIntact(size_t size) const {
        for (size_t i = 0; i < kGuard; i++)
            if (area_[i] != kFill || area_[kGuard + size + i] != kFill) return false;
        return true;
    }
};

TEST_F(GetMessageTest, NullBufferAsksNothingAndTakesNothing) {
    EXPECT_EQ(ktGetMessage(0, nullptr, 80), 0);  // never acquired
    EXPECT_EQ(ktGetMessage(-1, nullptr, 80), 0);
    Acquire(0, 0);
    EXPECT_EQ(ktGetMessage(0, nullptr, 80), 0);
    EXPECT_EQ(ktGetMessage(9, nullptr, 80), 0);
    EXPECT_EQ(kttest::Drain(0), std::vector<std::string>{kVersion});  // still there
}

TEST_F(GetMessageTest, BadPortGivesAnEmptyString) {
    char *buf = Buffer(16);
    EXPECT_EQ(ktGetMessage(0, buf, 16), KT_PORT_RANGE);
    EXPECT_EQ(Text(), "");
    Acquire(2, 2);
    for (int32_t port : {1, 3, -1}) {
        buf = Buffer(16);
        EXPECT_EQ(ktGetMessage(port, buf, 16), KT_PORT_RANGE) << port;
        EXPECT_EQ(Text(), "") << port;
        EXPECT_TRUE(GuardsIntact(16)) << port;
    }
}

TEST_F(GetMessageTest, FirstCallGivesTheVersionThenEmpty) {
    Acquire(0, 0);
    char *buf = Buffer(32);
    EXPECT_EQ(ktGetMessage(0, buf, 32), 1);
    EXPECT_EQ(Text(), kVersion);
    buf = Buffer(32);
    EXPECT_EQ(ktGetMessage(0, buf, 32), 0);
    EXPECT_EQ(Text(), "");
    EXPECT_TRUE(GuardsIntact(32));
}

TEST_F(GetMessageTest, ShortBufferCutsAndTheRestIsLost) {
    Acquire(0, 0);
    kttest::Drain(0);
    Emit(0, kAlways, "%s", "ABCDEFGHIJKLMNOPQRST");
    Emit(0, kAlways, "second");
    Emit(0, kAlways, "third");
    struct Case {
        int32_t size;
        std::string text;
    };
    const std::vector<Case> cases = {{10, "ABCDEFGHI"}, {3, "se"}, {1, ""}};
    for (const Case &c : cases) {
        char *buf = Buffer(static_cast<size_t>(c.size));
        EXPECT_EQ(ktGetMessage(0, buf, c.size), 1) << c.size;
        EXPECT_EQ(Text(), c.text) << c.size;
        EXPECT_TRUE(GuardsIntact(static_cast<size_t>(c.size))) << c.size;
    }
    EXPECT_TRUE(kttest::Drain(0).empty());
}

TEST_F(GetMessageTest, SizeBelowOneWritesNothing) {
    Acquire(0, 0);
    for (int32_t size : {0, -1, INT_MIN}) {
        Emit(0, kAlways, "waiting");
        char *buf = Buffer(0);
        ktGetMessage(0, buf, size);
        EXPECT_TRUE(GuardsIntact(0)) << "full ring, size " << size;
        kttest::Drain(0);
        buf = Buffer(0);
        EXPECT_EQ(ktGetMessage(0, buf, size), 0) << size;
        EXPECT_TRUE(GuardsIntact(0)) << "empty ring, size " << size;
        buf = Buffer(0);
        EXPECT_EQ(ktGetMessage(7, buf, size), KT_PORT_RANGE) << size;
        EXPECT_TRUE(GuardsIntact(0)) << "bad port, size " << size;
    }
}

// ---------------------------------------------------------------- log file

TEST_F(DiagTest, TimeStampIsThirteenCharacters) {
    struct Case {
        LocalTimeOfDay time;
        const char *stamp;
    };
    const std::vector<Case> cases = {
        {{9, 5, 3, 42}, "09:05:03.042 "},  {{0, 0, 0, 0}, "00:00:00.000 "},  {{23, 59, 59, 999}, "23:59:59.999 "},
        {{12, 34, 56, 7}, "12:34:56.007 "}, {{10, 10, 10, 100}, "10:10:10.100 "},
    };
    for (const Case &c : cases) {
        FixedTime::Now = c.time;
        char buf[32];
        memset(buf, 'X', sizeof buf);
        FormatTimeStamp(buf);
        EXPECT_EQ(std::string(buf), c.stamp);
        EXPECT_EQ(buf[14], 'X');  // 13 characters and the NUL, no more
    }
}

TEST_F(DiagTest, LogFileBytes) {
    ktDebug(2);
    ASSERT_GT(OpenLog(LogPath()), 0);
    Acquire(0, 1);  // a version line per port at level 1 and above
    FixedTime::Now = {23, 0, 7, 5};
    Emit(0, kAlways, "COM%d: Error %d\n", 1, -311);
    Emit(1, kProgress, "COM%d: Success!", 2);
    const std::string expected = std::string("DebugLevel = 2\n") +
                                 "09:05:03.042 KTV 4.0.1 (1)\r\n"
                                 "09:05:03.042 KTV 4.0.1 (1)\r\n"
                                 "23:00:07.005 COM1: Error -311\n\r\n"
                                 "23:00:07.005 COM2: Success!\r\n";
    EXPECT_EQ(kttest::ReadFile(LogPath()), expected);
    // The line feed is part of the message in the ring too.
    EXPECT_EQ(kttest::Drain(0), (std::vector<std::string>{kVersion, "COM1: Error -311\n"}));
    // One reading of the clock per record, so a record cannot mix two times.
    EXPECT_EQ(FixedTime::Reads, 4);
}

TEST_F(DiagTest, LogAtLevelZeroHasNoVersionLines) {
    ASSERT_GT(OpenLog(LogPath()), 0);
    Acquire(0, 0);
    Emit(0, kProgress, "progress");
    Emit(0, kAlways, "COM%d: NAK %d: Bad CS %x", 1, 2, 0xBEEF);
    EXPECT_EQ(kttest::ReadFile(LogPath()), "DebugLevel = 0\n09:05:03.042 COM1: NAK 2: Bad CS beef\r\n");
}

TEST_F(DiagTest, OpeningALogEmptiesAnExistingFile) {
    kttest::WriteFile(LogPath(), std::string(500, 'z'));
    ktDebug(3);
    ASSERT_GT(OpenLog(LogPath()), 0);
    EXPECT_EQ(kttest::ReadFile(LogPath()), "DebugLevel = 3\n");
}

TEST_F(DiagTest, ANewLogClosesTheEarlierOne) {
    Acquire(0, 0);
    int32_t first = OpenLog(LogPath("a.log"));
    ASSERT_GT(first, 0);
    Emit(0, kAlways, "one");
    ktDebug(1);
    int32_t second = OpenLog(LogPath("b.log"));
    ASSERT_GT(second, 0);
    EXPECT_EQ(CloseSpy::Closed, std::vector<int32_t>{first});
    EXPECT_EQ(g_Settings.LogFile, second);
    Emit(0, kAlways, "two");
    EXPECT_EQ(kttest::ReadFile(LogPath("a.log")), "DebugLevel = 0\n09:05:03.042 one\r\n");
    EXPECT_EQ(kttest::ReadFile(LogPath("b.log")), "DebugLevel = 1\n09:05:03.042 two\r\n");
}

TEST_F(DiagTest, UncreatableLogLeavesLinesInTheRing) {
    Acquire(0, 0);
    kttest::Drain(0);
    int32_t first = OpenLog(LogPath("a.log"));
    ASSERT_GT(first, 0);
    EXPECT_EQ(OpenLog(LogPath("missing/dir/b.log")), -1);
    EXPECT_EQ(g_Settings.LogFile, -1);
    Emit(0, kAlways, "still here");
    EXPECT_EQ(kttest::Drain(0), std::vector<std::string>{"still here"});
    EXPECT_EQ(kttest::ReadFile(LogPath("a.log")), "DebugLevel = 0\n");
}

TEST_F(DiagTest, FailedLogWriteIsIgnored) {
    Acquire(0, 0);
    kttest::Drain(0);
    ASSERT_GT(OpenLog(LogPath()), 0);
    g_Plat.FileWrite = FailingWrite;
    Emit(0, kAlways, "kept");
    EXPECT_EQ(kttest::Drain(0), std::vector<std::string>{"kept"});
}

TEST_F(DiagTest, PacketDataShowsFiveUnsignedBytes) {
    Acquire(0, 4);
    struct Case {
        int32_t port;
        int32_t packet;
        std::vector<uint8_t> data;
        const char *line;
    };
    const std::vector<Case> cases = {
        {0, 1, {0x01, 0x00, 0x7F, 0x80, 0xFF, 0x55}, "COM1: Data P1 = [1 0 7f 80 ff ...]"},
        {4, 300, {0xAB, 0xCD, 0xEF, 0x10, 0x0A}, "COM5: Data P300 = [ab cd ef 10 a ...]"},
        {2, 0, {0, 0, 0, 0, 0}, "COM3: Data P0 = [0 0 0 0 0 ...]"},
    };
    for (const Case &c : cases) {
        kttest::Drain(c.port);
        PortRecord &r = Rec(c.port);
        r.PacketNumber = c.packet;
        memcpy(r.Data, c.data.data(), c.data.size());
        LogPacketData(c.port, r);  // the callers test the level, the function does not
        EXPECT_EQ(kttest::Drain(c.port), std::vector<std::string>{c.line});
    }
}

// ---------------------------------------------------------------- result texts

TEST(ResultText, TextsOfTheThreeTables) {
    struct Case {
        int32_t code;
        const char *text;
    };
    const std::vector<Case> cases = {
        {-300, "Unknown error"},
        {-301, "?"},
        {-302, "Cannot open file"},
        {-303, "File is empty"},
        {-304, "Expected startup character (NAK or 'C') not received"},
        {-305, "Startup character was not NAK or 'C'"},
        {-306, "Disk read error"},
        {-307, "EOT character not ACKed"},
        {-308, "Internal error"},
        {-309, "Cancelled by other end"},
        {-310, "Out of sync"},
        {-311, "Retry limit exceeded"},
        {-312, "Bad packet number"},
        {-313, "Timed out awaiting incoming character"},
        {-314, "No such file"},
        {-315, "Port not active"},
        {-316, "Port range"},
        {-317, "Disk write error"},
        {-318, "Aborted by user"},
        {-319, "Cannot allocate memory"},
        {-320, "Short packet"},
        {-100, "No data"},
        {-101, "Range"},
        {-102, "Aborted"},
        {-103, "Win32Error"},
        {-105, "Buffers"},
        {-106, "Thread"},
        {-107, "Timeout"},
        {-1, "Bad port ID"},
        {-2, "Port already open"},
        {-3, "Port not open"},
        {-4, "Memory"},
        {-5, "Default"},
        {-6, "Hardware"},
        {-7, "Byte size"},
        {-8, "BaudRate"},
        {-9, "I/O Error"},
    };
    for (const Case &c : cases) {
        const char *text = ResultText(c.code);
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_STREQ(text, c.text) << c.code;
    }
    // The rest of the serial component's range has texts of its own choosing.
    for (int32_t code : {-104, -108}) {
        ASSERT_NE(ResultText(code), nullptr) << code;
        EXPECT_GT(strlen(ResultText(code)), 0u) << code;
    }
}

TEST(ResultText, CodesOutsideTheTablesHaveNone) {
    for (int32_t code : {-10, -50, -99, -109, -200, -299, -322, -400, 1, 9999, INT_MIN})
        EXPECT_EQ(ResultText(code), nullptr) << code;
}

}  // namespace
