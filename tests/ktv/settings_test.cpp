// The query and setting calls: which field each code reads, how values are
// narrowed and range-checked, the port's directory and log file, and the copy of
// the current file name into the application's buffer.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "engine/engine.h"
#include "support.h"

namespace {

using kttest::LibraryTest;

// Adds no state of its own to LibraryTest; it only gives the settings tests a suite name apart
// from the file name tests.
class SettingsTest : public LibraryTest {};

// Compares against a freshly built Settings, so most checks follow a default when it changes.
// PacketTries, StepYield and FirstHoldMs are also or only held to literal numbers, so changing one
// of those defaults must be repeated here. The fields are listed by hand: a new setting goes
// unchecked until it gets a line.
void ExpectDefaults(const Settings &s) {
    const Settings d;
    EXPECT_EQ(s.TimeUnit, d.TimeUnit);
    EXPECT_EQ(s.WaitFactor, d.WaitFactor);
    EXPECT_EQ(s.AckWaitFactor, d.AckWaitFactor);
    EXPECT_EQ(s.RxWaitFactor, d.RxWaitFactor);
    EXPECT_EQ(s.StartTimeout, d.StartTimeout);
    EXPECT_EQ(s.PadChar, d.PadChar);
    EXPECT_EQ(s.NakShortPackets, d.NakShortPackets);
    EXPECT_EQ(s.PacketTries, 4);
    EXPECT_EQ(s.PacketTries, d.PacketTries);
    EXPECT_EQ(s.StepYield, 1);
    EXPECT_EQ(s.FirstHoldMs, -1);
    EXPECT_EQ(s.DebugLevel, d.DebugLevel);
    EXPECT_EQ(s.LogFile, d.LogFile);
    EXPECT_EQ(s.FirstPort, d.FirstPort);
    EXPECT_EQ(s.LastPort, d.LastPort);
}

// ---------------------------------------------------------------- ktGetParameter

TEST_F(SettingsTest, GetParameterLibraryCodesNeedNoPort) {
    // Not acquired: codes 6, 12 and 13 still answer, for any port number.
    for (int32_t port : {-1, 0, 255, 256, INT32_MIN}) {
        EXPECT_EQ(ktGetParameter(port, ParReserved), 0) << port;
        EXPECT_EQ(ktGetParameter(port, ParVersion), 1025) << port;
        EXPECT_EQ(ktGetParameter(port, ParBuild), 1) << port;
        // The contrast to the three codes above: the error code is kept per port, so with nothing
        // acquired the same port numbers are refused.
        EXPECT_EQ(ktGetParameter(port, ParErrorCode), KT_PORT_RANGE) << port;
    }
}

// Codes that ktSetParameter or ktSetString accept, such as ParWaitFactor and StrDirectory, are
// unknown here: those settings can be written but not read back through this call. Acquire(3, 3)
// makes port 3 the whole range, so port 4 is just outside it.
TEST_F(SettingsTest, GetParameterUnknownCodes) {
    Acquire(3, 3);
    for (int32_t code : std::vector<int32_t>{16, -1, 51, ParWaitFactor, ParTimeUnit, StrDirectory, ParAckWaitFactor, INT32_MIN}) {
        EXPECT_EQ(ktGetParameter(3, code), -1) << code;
        // The port check comes before the code is looked at.
        EXPECT_EQ(ktGetParameter(4, code), KT_PORT_RANGE) << code;
    }
}

TEST_F(SettingsTest, GetParameterFreshPortAnswersZero) {
    Acquire(0, 1);
    // Codes 6, 12 and 13 are left out because they answer for the library and not for the port.
    // The query goes to port 1, the upper end of the acquired range.
    for (int32_t code : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 14, 15}) EXPECT_EQ(ktGetParameter(1, code), 0) << code;
}

// Writes straight into the port record, so no transfer is needed and a wrong answer can only come
// from the lookup in ktGetParameter.
TEST_F(SettingsTest, GetParameterReadsEachField) {
    Acquire(0, 0);
    PortRecord &r = Rec(0);
    // Every field gets its own value so that a code reading the wrong field shows.
    r.ErrorCode = -311;
    r.ErrorState = 213;
    // Too large for one byte: an answer cut to eight bits would come back as 44.
    r.PacketNumber = 300;
    r.State = 207;
    r.FileSize = 123456;
    r.NakCount = 4;
    r.LastRxChar = static_cast<int8_t>(0xFF);
    r.LastTxChar = static_cast<int8_t>(0x80);
    // Both byte counters have the top bit set, so the signed answer is negative. A caller gets the
    // count back by casting the result to uint32_t.
    r.BytesReceived = 0xFFFFFFFFu;
    r.BytesSent = 0x80000000u;
    r.DriverCalls = 77;
    r.ShortPackets = 9;
    r.AckCount = 11;
    struct Case {
        int32_t code;
        int32_t value;
    };
    const std::vector<Case> cases = {
        {ParErrorCode, -311},
        {ParErrorState, 213},
        {ParPacketNumber, 300},
        {ParState, 207},
        {ParFileSize, 123456},
        {ParNakCount, 4},
        {ParLastRxChar, -1},  // sign-extended
        {ParLastTxChar, -128},
        {ParBytesReceived, -1},  // the 32-bit pattern of the counter
        {ParBytesSent, INT32_MIN},
        {ParDriverCalls, 77},
        {ParShortPackets, 9},
        {ParAckCount, 11},
        {ParReserved, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(ktGetParameter(0, c.code), c.value) << "code " << c.code;
    // The largest positive signed char. Together with the 0xFF row it shows that only a set top
    // bit makes the answer negative.
    r.LastRxChar = 0x7F;
    EXPECT_EQ(ktGetParameter(0, ParLastRxChar), 127);
}

// ---------------------------------------------------------------- ktSetParameter

TEST_F(SettingsTest, SetParameterStoresAndAnswers) {
    // The answer and the stored value are separate columns because they can differ: a start
    // timeout of 30 answers 30 but is stored as 30000, and a pad character of 200 answers -56 but
    // is stored as 200.
    struct Case {
        int32_t code;
        int32_t value;
        int32_t result;
        // Called after ktSetParameter, so it reads the setting as the call left it. The global
        // needs no capture, and the casts give byte-sized and int fields one common signature.
        std::function<int32_t()> stored;
        int32_t expectStored;
    };
    auto wait = [] { return static_cast<int32_t>(g_Settings.WaitFactor); };
    auto pad = [] { return static_cast<int32_t>(g_Settings.PadChar); };
    auto start = [] { return g_Settings.StartTimeout; };
    auto unit = [] { return g_Settings.TimeUnit; };
    auto nakShort = [] { return g_Settings.NakShortPackets; };
    auto ackWait = [] { return static_cast<int32_t>(g_Settings.AckWaitFactor); };
    auto rxWait = [] { return static_cast<int32_t>(g_Settings.RxWaitFactor); };
    auto tries = [] { return g_Settings.PacketTries; };
    auto yield = [] { return g_Settings.StepYield; };
    auto hold = [] { return g_Settings.FirstHoldMs; };
    // Three treatments of odd values appear here. Range-checked codes answer KT_RVX_RANGE and
    // leave the default alone. Byte-wide codes keep the low eight bits, so 300 becomes 300 - 256 =
    // 44. The time unit replaces anything below 1 with 1000 and answers that. For the capped
    // timeouts, 4294968 * 1000 would wrap in 32 bits to 704, a short wait that looks valid.
    const std::vector<Case> cases = {
        {ParWaitFactor, 10, 10, wait, 10},
        {ParWaitFactor, 1, 1, wait, 1},
        {ParWaitFactor, 0, KT_RVX_RANGE, wait, 2},
        {ParWaitFactor, 11, KT_RVX_RANGE, wait, 2},
        {ParWaitFactor, -1, KT_RVX_RANGE, wait, 2},
        {ParWaitFactor, 257, KT_RVX_RANGE, wait, 2},  // not narrowed to 1 before the check
        {ParPadChar, 200, -56, pad, 200},
        {ParPadChar, 0x141, 0x41, pad, 0x41},
        {ParPadChar, -1, -1, pad, 0xFF},
        {ParStartTimeout, 30, 30, start, 30000},
        {ParStartTimeout, 0, 0, start, 0},
        {ParStartTimeout, -2, -2, start, 0},
        // the longest wait the tick arithmetic holds, never a wrapped product
        {ParStartTimeout, 2592000, 2592000, start, 2147483647},
        {ParStartTimeout, 4294968, 4294968, start, 2147483647},
        {ParTimeUnit, 250, 250, unit, 250},
        {ParTimeUnit, 1, 1, unit, 1},
        {ParTimeUnit, 0, 1000, unit, 1000},
        {ParTimeUnit, -5, 1000, unit, 1000},
        {ParNakShortPackets, 0, 0, nakShort, 0},
        {ParNakShortPackets, 300, 44, nakShort, 44},
        {ParNakShortPackets, -1, 255, nakShort, 255},
        {ParNakShortPackets, 200, 200, nakShort, 200},
        {ParAckWaitFactor, 300, 44, ackWait, 44},
        {ParAckWaitFactor, 3, 3, ackWait, 3},
        {ParAckWaitFactor, 200, 200, ackWait, 200},  // unsigned: never negative
        {ParRxWaitFactor, 300, 44, rxWait, 44},
        {ParRxWaitFactor, 256, 0, rxWait, 0},
        {ParRxWaitFactor, 255, 255, rxWait, 255},
        {ParRetryLimit, 10, 10, tries, 10},
        {ParRetryLimit, 1, 1, tries, 1},
        {ParRetryLimit, 255, 255, tries, 255},
        {ParRetryLimit, 0, KT_RVX_RANGE, tries, 4},
        {ParRetryLimit, 256, KT_RVX_RANGE, tries, 4},  // not narrowed to a byte before the check
        {ParRetryLimit, -1, KT_RVX_RANGE, tries, 4},
        {ParStepYield, 0, 0, yield, 0},
        {ParStepYield, 1, 1, yield, 1},
        {ParStepYield, 7, 1, yield, 1},  // any other value turns it on
        {ParFirstHold, 0, 0, hold, 0},
        {ParFirstHold, 40, 40, hold, 40},
        {ParFirstHold, -1, -1, hold, -1},  // back to a quarter time unit
        {ParFirstHold, -2, KT_RVX_RANGE, hold, -1},
    };
    for (const Case &c : cases) {
        // Each row starts from the defaults. That is why a refused value expects the default in
        // the last column, and why rows can be added or reordered freely.
        g_Settings = Settings{};
        EXPECT_EQ(ktSetParameter(0, c.code, c.value), c.result) << "code " << c.code << " value " << c.value;
        EXPECT_EQ(c.stored(), c.expectStored) << "code " << c.code << " value " << c.value;
    }
}

TEST_F(SettingsTest, SetParameterUnknownCodesChangeNothing) {
    // Includes codes that belong to the other calls, such as ParVersion and StrDirectory. The
    // value 5 is within range for settings like the wait factor, so a code matched by mistake
    // would store it and show up in the comparison below.
    for (int32_t code : std::vector<int32_t>{0, ParVersion, 51, 56, StrDirectory, StrLogFile, 1000, 1004, 2000, -52}) {
        EXPECT_EQ(ktSetParameter(0, code, 5), -1) << code;
    }
    ExpectDefaults(g_Settings);
}

TEST_F(SettingsTest, SetParameterIgnoresPortAndAcquiredState) {
    // The settings are library-wide: any port number, acquired or not, and they
    // outlive ktRelease.
    EXPECT_EQ(ktSetParameter(999, ParTimeUnit, 250), 250);
    Acquire(0, 0);
    EXPECT_EQ(ktSetParameter(-7, ParWaitFactor, 4), 4);
    ASSERT_EQ(ktRelease(), 0);
    // One value was set before the acquire and the other during it; both must still be there after
    // the release.
    EXPECT_EQ(g_Settings.TimeUnit, 250);
    EXPECT_EQ(g_Settings.WaitFactor, 4);
    Acquire(1, 1);
    EXPECT_EQ(g_Settings.TimeUnit, 250);
    EXPECT_EQ(kttest::Drain(1).size(), 1u);  // no message from the setting calls
}

// ---------------------------------------------------------------- ktSetString

TEST_F(SettingsTest, DirectoryGetsOneBackslashWhenLongerThanOne) {
    // The result counts the characters taken from the text, without the added backslash: "/data"
    // answers 5 although six characters are stored. A long path is cut to 126, which with the
    // backslash and the terminator makes 128 bytes.
    Acquire(0, 0);
    struct Case {
        const char *text;
        int32_t result;
        std::string directory;
    };
    // Must stay alive as long as the table, which keeps only a pointer to its characters.
    const std::string d200(200, 'd');
    const std::vector<Case> cases = {
        {"/data", 5, "/data\\"},
        {"C:\\IN\\", 6, "C:\\IN\\\\"},  // one already there gets a second
        {"x", 1, "x"},
        {"ab", 2, "ab\\"},
        {"", 0, ""},
        {nullptr, 0, ""},  // null counts as empty
        {d200.c_str(), 126, std::string(126, 'd') + "\\"},
    };
    for (const Case &c : cases) {
        memset(Rec(0).Directory, 'Q', sizeof Rec(0).Directory);  // show what is left over
        EXPECT_EQ(ktSetString(0, StrDirectory, c.text), c.result) << (c.text ? c.text : "(null)");
        EXPECT_EQ(std::string(Rec(0).Directory), c.directory) << (c.text ? c.text : "(null)");
    }
}

TEST_F(SettingsTest, DirectoryPortCheckAndOtherCodes) {
    EXPECT_EQ(ktSetString(0, StrDirectory, "/data"), KT_PORT_RANGE);
    Acquire(2, 3);
    EXPECT_EQ(ktSetString(1, StrDirectory, "/data"), KT_PORT_RANGE);
    EXPECT_EQ(ktSetString(4, StrDirectory, "/data"), KT_PORT_RANGE);
    // Each port has its own directory.
    EXPECT_EQ(ktSetString(3, StrDirectory, "/data"), 5);
    EXPECT_STREQ(Rec(2).Directory, "");
    for (int32_t code : {0, 57, 59, 60, 62, -58}) EXPECT_EQ(ktSetString(3, code, "/data"), -1) << code;
    // The refused codes above were given the same port and a valid text, yet the directory must
    // not have gained a second backslash or changed otherwise.
    EXPECT_STREQ(Rec(3).Directory, "/data\\");
}

// Starting a receive must leave the directory in place, so it can be set once before several
// transfers. After a release and a new acquire the port begins with an empty one, and the
// application has to set it again.
TEST_F(SettingsTest, DirectorySurvivesArmingButNotRelease) {
    Acquire(0, 0);
    ASSERT_EQ(ktSetString(0, StrDirectory, "/data"), 5);
    ASSERT_EQ(ktStartRx(0, "a.bin", 'C', 0), 1);
    EXPECT_STREQ(Rec(0).Directory, "/data\\");
    ASSERT_EQ(ktAbort(0), 0);
    ASSERT_EQ(ktRelease(), 0);
    Acquire(0, 0);
    EXPECT_STREQ(Rec(0).Directory, "");
}

TEST_F(SettingsTest, LogFileCodeNeedsNoPort) {
    const std::string path = TempDir() + "/k.log";
    int32_t handle = ktSetString(-9, StrLogFile, path.c_str());
    EXPECT_GT(handle, 0);
    EXPECT_EQ(g_Settings.LogFile, handle);
    // A failed open does not keep the earlier log: LogFile goes from the valid handle to -1. A
    // null path gives the same answer.
    EXPECT_EQ(ktSetString(0, StrLogFile, "/nonexistent-dir/k.log"), -1);
    EXPECT_EQ(g_Settings.LogFile, -1);
    EXPECT_EQ(ktSetString(0, StrLogFile, nullptr), -1);
}

// ---------------------------------------------------------------- ktGetFileName

class FileNameTest : public LibraryTest {
  protected:
    static constexpr size_t kGuard = 8;
    // A character that occurs in none of the names used below, so a byte still holding it was not
    // written.
    static constexpr char kFill = '\x7E';
    // The buffer handed to ktGetFileName sits between guard bytes.
    std::vector<char> area_;
    // Lays out guard, buffer, guard in one block and returns the middle. Each call refills the
    // block and may move it, so a pointer from an earlier call must not be used again.
    char *Buffer(size_t size) {
        area_.assign(size + 2 * kGuard, kFill);
        return area_.data() + kGuard;
    }
    // The bytes of the buffer and the guards are checked together.
    std::string Written(size_t size) const { return std::string(area_.data() + kGuard, size); }
    // The size must be the one given to Buffer, since it locates the second guard.
    bool GuardsIntact(size_t size) const {
        for (size_t i = 0; i < kGuard; i++)
            if (area_[i] != kFill || area_[kGuard + size + i] != kFill) return false;
        return true;
    }
    // Sets the name without starting a transfer. Port 0 must already be acquired, and FileName has
    // to point at the record's own buffer because the query reads the current name through it.
    void SetName(const char *name) {
        CopyBounded(Rec(0).NameBuffer, name, kNameBufferSize - 1);
        Rec(0).FileName = Rec(0).NameBuffer;
    }
};

// The result is the smaller of the name's length and the buffer size. With ten characters, size 11
// still gets a terminator and size 10 does not, so a caller with a full buffer must rely on the
// returned length and not treat the bytes as a C string.
TEST_F(FileNameTest, CopiesWithinTheBuffer) {
    Acquire(0, 0);
    SetName("0123456789");
    struct Case {
        int32_t size;
        int32_t result;
        std::string bytes;  // the buffer's bytes afterwards
    };
    const std::vector<Case> cases = {
        {32, 10, std::string("0123456789") + '\0'},
        {11, 10, std::string("0123456789") + '\0'},  // just fits with the terminator
        {10, 10, "0123456789"},                      // no room for the terminator
        {4, 4, "0123"},
        {1, 1, "0"},
    };
    for (const Case &c : cases) {
        char *buf = Buffer(static_cast<size_t>(c.size));
        EXPECT_EQ(ktGetFileName(0, buf, c.size), c.result) << "size " << c.size;
        // Compares only the bytes that must be written, including the terminator where one fits.
        // For size 32 the 21 bytes after it are left open.
        EXPECT_EQ(Written(c.bytes.size()), c.bytes) << "size " << c.size;
        EXPECT_TRUE(GuardsIntact(static_cast<size_t>(c.size))) << "size " << c.size;
    }
}

TEST_F(FileNameTest, NoRoomOrNoBufferWritesNothing) {
    Acquire(0, 0);
    SetName("0123456789");
    for (int32_t size : {0, -1, INT32_MIN}) {
        // Always zero bytes, because a negative size cast to size_t would be enormous. The two
        // guards then touch, and any write through the pointer damages the second one.
        char *buf = Buffer(0);
        EXPECT_EQ(ktGetFileName(0, buf, size), 0) << size;
        EXPECT_TRUE(GuardsIntact(0)) << size;
    }
    EXPECT_EQ(ktGetFileName(0, nullptr, 16), 0);
}

TEST_F(FileNameTest, BadPortWritesNothing) {
    char *buf = Buffer(16);
    EXPECT_EQ(ktGetFileName(0, buf, 16), KT_PORT_RANGE);
    Acquire(5, 6);
    EXPECT_EQ(ktGetFileName(4, buf, 16), KT_PORT_RANGE);
    EXPECT_EQ(ktGetFileName(7, buf, 16), KT_PORT_RANGE);
    // Holds for all three refused calls, since the buffer is not refilled between them: neither
    // the unacquired state nor a port on either side of 5 to 6 may touch it.
    EXPECT_EQ(Written(16), std::string(16, kFill));
}

TEST_F(FileNameTest, CurrentNameOfAPort) {
    Acquire(0, 0);
    char buf[128];
    // Before the first transfer: an empty name.
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(ktGetFileName(0, buf, sizeof buf), 0);
    // An empty name still writes its terminator. The result 0 is the same as for a buffer without
    // room, where nothing is written.
    EXPECT_EQ(buf[0], '\0');
    // A batch send names its whole list until the first name is taken.
    ASSERT_EQ(ktStartTx(0, "A.TXT,B.TXT", 0, 1), 1);
    EXPECT_EQ(ktGetFileName(0, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "A.TXT,B.TXT");
    ASSERT_EQ(ktStartRx(0, "IN.BIN", 'C', 0), 1);
    EXPECT_EQ(ktGetFileName(0, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "IN.BIN");
    // Starting with a null name must clear the one from the receive before, or the query would
    // still answer "IN.BIN".
    ASSERT_EQ(ktStartRx(0, nullptr, 'C', 1), 1);
    EXPECT_EQ(ktGetFileName(0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

}  // namespace
