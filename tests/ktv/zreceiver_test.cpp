// The ZMODEM receiver against a scripted sender on the virtual null-modem: the
// frames a sender puts on the line are built with the codec, and what the
// library answers is read back with the codec's reader. Then once against
// lrzsz's sz over pipes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/zframe.h"
#include "engine/zmodem.h"
#include "peer.h"

namespace {

using kttest::FakeClock;
using kttest::RandomBytes;
using kttest::ReadFile;
using kttest::WriteFile;
using namespace kttest::peer;

// A header as the library sent it.
struct Hdr {
    uint8_t type;
    uint32_t pos;  // p[0..3] as a position; flags are its top byte (ZF0) down
    bool operator==(const Hdr &o) const { return type == o.type && pos == o.pos; }
};

std::ostream &operator<<(std::ostream &os, const Hdr &h) { return os << "{type " << int(h.type) << ", pos " << h.pos << "}"; }

uint8_t F0(const Hdr &h) { return static_cast<uint8_t>(h.pos >> 24); }

// Every header in what the library wrote, in order.
std::vector<Hdr> Headers(const std::string &bytes) {
    std::vector<Hdr> out;
    ZReader z{};
    static uint8_t data[kZSubpacketMax];
    for (unsigned char c : bytes)
        if (ZFeed(z, c, data, kZSubpacketMax) == kZHeader) out.push_back({z.Header[0], ZPos(z.Header + 1)});
    return out;
}

std::string Str(const uint8_t *b, int32_t n) { return std::string(reinterpret_cast<const char *>(b), static_cast<size_t>(n)); }

std::string HexH(uint8_t type, uint32_t pos) {
    uint8_t p[4], out[kZHeaderMax];
    ZSetPos(p, pos);
    return Str(out, ZEncodeHex(out, type, p));
}

std::string BinH(uint8_t type, uint32_t pos, bool crc32) {
    uint8_t p[4], out[kZHeaderMax];
    ZSetPos(p, pos);
    return Str(out, ZEncodeBin(out, type, p, crc32, false));
}

std::string Sub(const std::string &data, uint8_t end, bool crc32) {
    std::vector<uint8_t> out(static_cast<size_t>(ZEncodedMax(static_cast<int32_t>(data.size()))));
    return Str(out.data(), ZEncodeData(out.data(), reinterpret_cast<const uint8_t *>(data.data()),
                                       static_cast<int32_t>(data.size()), end, crc32, false));
}

// "name\0size mtime mode 0 1 size\0", as sz sends it.
std::string Info(const std::string &name, size_t size, uint32_t mtime) {
    char rest[64];
    snprintf(rest, sizeof rest, "%zu %o 100644 0 1 %zu", size, mtime, size);
    return name + '\0' + rest + '\0';
}

std::string FileFrame(const std::string &info, bool crc32, uint8_t f0 = ZCBIN) {
    return BinH(ZFILE, static_cast<uint32_t>(f0) << 24, crc32) + Sub(info, ZCRCW, crc32);
}

// ZDATA at `from` and the bytes of `data` from there in 1024-byte subpackets:
// ZCRCG, the last ZCRCE. An empty rest is one empty ZCRCE subpacket.
std::string DataFrame(const std::string &data, size_t from, bool crc32) {
    std::string out = BinH(ZDATA, static_cast<uint32_t>(from), crc32);
    do {
        size_t n = std::min<size_t>(1024, data.size() - from);
        out += Sub(data.substr(from, n), from + n >= data.size() ? ZCRCE : ZCRCG, crc32);
        from += n;
    } while (from < data.size());
    return out;
}

// A case prints as its name in failure messages.
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(c.name, os) {
    return os << c.name;
}

const Hdr kRinit0{ZRINIT, static_cast<uint32_t>(CANFDX | CANOVIO | CANFC32) << 24};
Hdr Rpos(uint32_t at) { return {ZRPOS, at}; }

class ZReceiverTest : public LinkTest {
  protected:
    // Arms the port and runs it until its first ZRINIT is on the line.
    void Arm() {
        ASSERT_EQ(ktStartRx(kLib, nullptr, KT_ZMODEM, 1), 1);
        std::vector<Hdr> h = Headers(Run(10));
        ASSERT_EQ(h.size(), 1u);
        first_ = h[0];
        ASSERT_EQ(Par(ParState), KT_ZRX_AWAIT_FRAME);
    }

    std::string Run(int calls = 80) {
        for (int i = 0; i < calls; i++)
            if (Step() <= 0) break;
        return Take();
    }

    std::vector<Hdr> Send(const std::string &bytes, int calls = 80) {
        Put(bytes);
        return Headers(Run(calls));
    }

    // One whole file from ZFILE to the ZRINIT after its ZEOF.
    void SendFile(const std::string &name, const std::string &data, bool crc32, uint32_t mtime = 0) {
        ASSERT_EQ(Send(FileFrame(Info(name, data.size(), mtime), crc32)), std::vector<Hdr>{Rpos(0)}) << Lines();
        EXPECT_EQ(Send(DataFrame(data, 0, crc32)), std::vector<Hdr>{});
        EXPECT_EQ(Send(BinH(ZEOF, static_cast<uint32_t>(data.size()), crc32)), std::vector<Hdr>{kRinit0}) << Lines();
    }

    void Finish() {
        EXPECT_EQ(Send(HexH(ZFIN, 0)), (std::vector<Hdr>{{ZFIN, 0}}));
        EXPECT_EQ(Par(ParState), KT_ZRX_FIN);
        Put("OO");
        Run();
        EXPECT_EQ(Par(ParState), 0);
        EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    }

    // Moves the clock in steps of 100 ms, running the port at each, and
    // returns all it wrote.
    std::string Wait(uint32_t ms) {
        std::string out;
        for (uint32_t t = 0; t < ms && Par(ParState) != 0; t += 100) {
            FakeClock::Advance(100);
            out += Run(5);
        }
        return out;
    }

    Hdr first_{};
};

TEST_F(ZReceiverTest, FirstZrinitSaysWhatTheReceiverCan) {
    Arm();
    EXPECT_EQ(first_, kRinit0);
    // A sender that asks again gets the same.
    EXPECT_EQ(Send(HexH(ZRQINIT, 0)), std::vector<Hdr>{kRinit0});
}

TEST_F(ZReceiverTest, SettingsShowInZrinit) {
    g_Settings.ZWindow = 4096;
    g_Settings.ZEscapeCtl = 1;
    Arm();
    EXPECT_EQ(F0(first_), CANFDX | CANOVIO | CANFC32 | ESCCTL);
    EXPECT_EQ(first_.pos & 0xFFFF, 4096u);
}

// ---------------------------------------------------------------------------
// Whole files

struct SizeCase {
    const char *name;
    size_t size;
    bool crc32;
};

class ZReceiverSizes : public ZReceiverTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ZReceiverSizes, FileArrivesIdenticalWithItsTime) {
    const SizeCase &c = GetParam();
    Arm();
    const std::string data = RandomBytes(c.size, 11);
    const uint32_t mtime = 1500000000;
    SendFile("f.bin", data, c.crc32, mtime);
    EXPECT_EQ(Par(ParFileSize), static_cast<int32_t>(c.size));
    EXPECT_EQ(Par(ParPacketNumber), c.size == 0 ? 1 : static_cast<int32_t>((c.size + 1023) / 1024));
    EXPECT_EQ(Par(ParBytesReceived), static_cast<int32_t>(c.size));
    char name[80];
    EXPECT_EQ(ktGetFileName(kLib, name, sizeof name), 5);
    EXPECT_STREQ(name, "f.bin");
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("f.bin")), data));
    struct stat st;
    ASSERT_EQ(stat(Path("f.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(mtime));
    EXPECT_EQ(Par(ParNakCount), 0);
    EXPECT_EQ(Par(ParAckCount), 1);
}

INSTANTIATE_TEST_SUITE_P(ZReceiver, ZReceiverSizes,
                         ::testing::Values(SizeCase{"Empty", 0, true}, SizeCase{"OneByte", 1, true},
                                           SizeCase{"Below1K", 1023, true}, SizeCase{"Exactly1K", 1024, false},
                                           SizeCase{"Above1K", 1025, true}, SizeCase{"Exactly2K", 2048, true},
                                           SizeCase{"Odd16", 5000, false}, SizeCase{"Large32", 70001, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZReceiverTest, BatchOfTwoEndsWithZfinAndOo) {
    Arm();
    const std::string a = RandomBytes(3000, 1), b = RandomBytes(17, 2);
    SendFile("a.bin", a, true);
    SendFile("b.bin", b, false);
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
    EXPECT_TRUE(SameBytes(ReadFile(Path("b.bin")), b));
    EXPECT_EQ(Par(ParAckCount), 2);
    EXPECT_EQ(kttest::FilesIn(dir_), (std::set<std::string>{"a.bin", "b.bin"}));
}

// The whole session from the sender in one write, then one byte per step: the
// receiver's states must take frames however the line cuts them.
TEST_F(ZReceiverTest, SessionFedOneBytePerStep) {
    Arm();
    const std::string a = RandomBytes(2500, 3);
    const std::string stream = FileFrame(Info("a.bin", a.size(), 0), true) + DataFrame(a, 0, true) +
                               BinH(ZEOF, static_cast<uint32_t>(a.size()), true) + HexH(ZFIN, 0) + "OO";
    std::string answers;
    for (char c : stream) {
        Put(std::string(1, c));
        answers += Run(3);
    }
    EXPECT_EQ(Headers(answers), (std::vector<Hdr>{Rpos(0), kRinit0, {ZFIN, 0}}));
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
}

TEST_F(ZReceiverTest, AckedSubpacketsReportTheOffset) {
    Arm();
    const std::string a = RandomBytes(300, 4);
    ASSERT_EQ(Send(FileFrame(Info("a.bin", a.size(), 0), true)), std::vector<Hdr>{Rpos(0)});
    std::string frame = BinH(ZDATA, 0, true) + Sub(a.substr(0, 100), ZCRCQ, true) +
                        Sub(a.substr(100, 100), ZCRCG, true) + Sub(a.substr(200), ZCRCW, true);
    EXPECT_EQ(Send(frame), (std::vector<Hdr>{{ZACK, 100}, {ZACK, 300}}));
    EXPECT_EQ(Send(BinH(ZEOF, 300, true)), std::vector<Hdr>{kRinit0});
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
}

// Bytes beyond the announced size are taken (the offset moves) but not written.
TEST_F(ZReceiverTest, FileIsCutToItsAnnouncedSize) {
    Arm();
    const std::string a = RandomBytes(1500, 5);
    ASSERT_EQ(Send(FileFrame(Info("a.bin", 1000, 0), true)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(DataFrame(a, 0, true)), std::vector<Hdr>{});
    EXPECT_EQ(Send(BinH(ZEOF, 1500, true)), std::vector<Hdr>{kRinit0});
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a.substr(0, 1000)));
}

// ---------------------------------------------------------------------------
// Recovery

// A subpacket damaged on the line: ZRPOS where the good data ends; what the
// sender still streams from before is ignored until ZDATA there.
TEST_F(ZReceiverTest, DamagedSubpacketIsAskedForAgainFromTheOffsetHeld) {
    for (bool crc32 : {false, true}) {
        SCOPED_TRACE(crc32 ? "crc32" : "crc16");
        Arm();
        const std::string a = RandomBytes(4096, 6);
        ASSERT_EQ(Send(FileFrame(Info("a.bin", a.size(), 0), crc32)), std::vector<Hdr>{Rpos(0)});
        std::string frame = DataFrame(a, 0, crc32);
        const size_t second = BinH(ZDATA, 0, crc32).size() + Sub(a.substr(0, 1024), ZCRCG, crc32).size() +
                              Sub(a.substr(1024, 1024), ZCRCG, crc32).size();
        // The last byte of the second subpacket's check changes.
        frame[second - 1] = static_cast<char>(frame[second - 1] ^ 0x01);
        EXPECT_EQ(Send(frame), std::vector<Hdr>{Rpos(1024)}) << Lines();
        EXPECT_EQ(Par(ParNakCount), 1);
        EXPECT_EQ(Par(ParState), KT_ZRX_AWAIT_DATA);
        // The ZEOF the sender sent before it saw the ZRPOS is at another place.
        EXPECT_EQ(Send(BinH(ZEOF, 4096, crc32)), std::vector<Hdr>{});
        EXPECT_EQ(Send(DataFrame(a, 1024, crc32)), std::vector<Hdr>{});
        EXPECT_EQ(Send(BinH(ZEOF, 4096, crc32)), std::vector<Hdr>{kRinit0});
        Finish();
        EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
        EXPECT_EQ(Par(ParBytesReceived), 1024 + 1024 + 3072) << "the damaged subpacket counts too";
        EXPECT_EQ(Par(ParPacketNumber), 4);
    }
}

TEST_F(ZReceiverTest, DataAtAnotherOffsetIsAnsweredWithTheOffsetHeld) {
    Arm();
    const std::string a = RandomBytes(2048, 7);
    ASSERT_EQ(Send(FileFrame(Info("a.bin", a.size(), 0), true)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(BinH(ZDATA, 1024, true) + Sub(a.substr(1024), ZCRCE, true)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(DataFrame(a, 0, true)), std::vector<Hdr>{});
    EXPECT_EQ(Send(BinH(ZEOF, 2048, true)), std::vector<Hdr>{kRinit0});
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
    EXPECT_EQ(Par(ParNakCount), 0);
}

TEST_F(ZReceiverTest, DamagedFileInformationIsRefusedWithZnak) {
    Arm();
    std::string frame = FileFrame(Info("a.bin", 3, 0), true);
    frame[frame.size() - 3] = static_cast<char>(frame[frame.size() - 3] ^ 0x01);  // in the check
    EXPECT_EQ(Send(frame), (std::vector<Hdr>{{ZNAK, 0}}));
    EXPECT_TRUE(kttest::FilesIn(dir_).empty());
    SendFile("a.bin", "abc", true);
    Finish();
    EXPECT_EQ(ReadFile(Path("a.bin")), "abc");
}

// A sender that missed our ZRPOS names the file again: it is not created anew.
TEST_F(ZReceiverTest, RepeatedZfileKeepsTheFileAndItsOffset) {
    Arm();
    const std::string a = RandomBytes(2048, 8);
    ASSERT_EQ(Send(FileFrame(Info("a.bin", a.size(), 0), true)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(BinH(ZDATA, 0, true) + Sub(a.substr(0, 1024), ZCRCW, true)), (std::vector<Hdr>{{ZACK, 1024}}));
    EXPECT_EQ(Send(FileFrame(Info("a.bin", a.size(), 0), true)), std::vector<Hdr>{Rpos(1024)});
    EXPECT_EQ(Send(DataFrame(a, 1024, true)), std::vector<Hdr>{});
    EXPECT_EQ(Send(BinH(ZEOF, 2048, true)), std::vector<Hdr>{kRinit0});
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
}

TEST_F(ZReceiverTest, EndlessDamageEndsWithRetryLimit) {
    Arm();
    ASSERT_EQ(Send(FileFrame(Info("a.bin", 100, 0), true)), std::vector<Hdr>{Rpos(0)});
    std::string bad = BinH(ZDATA, 0, true) + Sub(std::string(100, 'x'), ZCRCE, true);
    bad[bad.size() - 1] = static_cast<char>(bad[bad.size() - 1] ^ 0x01);
    const int32_t limit = g_Settings.PacketTries * 5;
    std::string out;
    for (int i = 0; i < limit && Par(ParState) != 0; i++) {
        Put(bad);
        out += Run();
    }
    EXPECT_EQ(Par(ParErrorCode), KT_RETRY_LIMIT);
    EXPECT_EQ(Headers(out).size(), static_cast<size_t>(limit - 1));
    EXPECT_NE(out.find(std::string(8, kCan)), std::string::npos) << "the abort sequence";
}

// ---------------------------------------------------------------------------
// Names, resume, commands, cancel

struct NameCase {
    const char *name;
    const char *sent;
    const char *created;  // null: refused with ZSKIP
};

class ZReceiverHostileName : public ZReceiverTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ZReceiverHostileName, OnlyTheBaseNameIsCreatedInsideTheDirectory) {
    const NameCase &c = GetParam();
    Arm();
    if (!c.created) {
        EXPECT_EQ(Send(FileFrame(Info(c.sent, 3, 0), true)), (std::vector<Hdr>{{ZSKIP, 0}}));
        EXPECT_EQ(Par(ParState), KT_ZRX_AWAIT_FRAME);
        // The batch goes on with the next file.
        SendFile("next", "xyz", true);
        Finish();
        EXPECT_EQ(kttest::FilesIn(dir_), std::set<std::string>{"next"});
        return;
    }
    SendFile(c.sent, "abc", true);
    Finish();
    EXPECT_EQ(kttest::FilesIn(dir_), std::set<std::string>{c.created});
    EXPECT_EQ(ReadFile(Path(c.created)), "abc");
}

INSTANTIATE_TEST_SUITE_P(ZReceiver, ZReceiverHostileName,
                         ::testing::Values(NameCase{"ParentDirectories", "../../x", "x"},
                                           NameCase{"DriveAndBackslash", "C:\\x", "x"},
                                           NameCase{"AbsolutePath", "/etc/x", "x"},
                                           NameCase{"AllSeparators", "a:b/c\\d", "d"},
                                           NameCase{"Empty", "", nullptr},
                                           NameCase{"EmptyBaseName", "dir/", nullptr},
                                           NameCase{"Dot", "a/.", nullptr},
                                           NameCase{"ParentItself", "..", nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZReceiverTest, SizeBeyondSignedThirtyTwoBitsIsSkipped) {
    Arm();
    EXPECT_EQ(Send(FileFrame(std::string("big") + '\0' + "2147483648 0 100644" + '\0', true)),
              (std::vector<Hdr>{{ZSKIP, 0}}));
    EXPECT_TRUE(kttest::FilesIn(dir_).empty());
}

struct ResumeCase {
    const char *name;
    size_t held;       // bytes of the file already there (npos: none)
    bool askResume;    // ZCRESUM in ZFILE
    bool settingResume;
    uint32_t rpos;     // the offset asked for
};

class ZReceiverResume : public ZReceiverTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ZReceiverResume, PartialFileContinuesOnlyWhenAskedAndNotLonger) {
    const ResumeCase &c = GetParam();
    g_Settings.ZResume = c.settingResume;
    const std::string a = RandomBytes(3000, 9);
    if (c.held != std::string::npos)
        WriteFile(Path("a.bin"), c.held <= a.size() ? a.substr(0, c.held) : a + std::string(c.held - a.size(), 'z'));
    Arm();
    EXPECT_EQ(Send(FileFrame(Info("a.bin", a.size(), 0), true, c.askResume ? ZCRESUM : ZCBIN)),
              std::vector<Hdr>{Rpos(c.rpos)}) << Lines();
    EXPECT_EQ(Send(DataFrame(a, c.rpos, true)), std::vector<Hdr>{});
    EXPECT_EQ(Send(BinH(ZEOF, static_cast<uint32_t>(a.size()), true)), std::vector<Hdr>{kRinit0});
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
}

INSTANTIATE_TEST_SUITE_P(ZReceiver, ZReceiverResume,
                         ::testing::Values(ResumeCase{"SenderAsks", 1234, true, false, 1234},
                                           ResumeCase{"SettingAsks", 1024, false, true, 1024},
                                           ResumeCase{"AlreadyWhole", 3000, true, false, 3000},
                                           ResumeCase{"NothingHeld", std::string::npos, true, false, 0},
                                           ResumeCase{"LongerIsReplaced", 3500, true, false, 0},
                                           ResumeCase{"NotAskedIsReplaced", 1234, false, false, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZReceiverTest, CommandIsRefusedAndNeverRun) {
    Arm();
    const std::string marker = Path("ran");
    const std::string cmd = "touch " + marker + std::string(1, '\0');
    EXPECT_EQ(Send(BinH(ZCOMMAND, 0, true) + Sub(cmd, ZCRCW, true)), (std::vector<Hdr>{{ZCOMPL, 1}}));
    EXPECT_TRUE(HasLine("COM1: ZCOMMAND refused")) << Lines();
    EXPECT_EQ(access(marker.c_str(), F_OK), -1);
    // The session goes on.
    Finish();
}

TEST_F(ZReceiverTest, SinitIsAcknowledgedAndItsEscapingKept) {
    Arm();
    EXPECT_EQ(Send(BinH(ZSINIT, static_cast<uint32_t>(TESCCTL) << 24, true) + Sub(std::string(1, '\0'), ZCRCW, true)),
              (std::vector<Hdr>{{ZACK, 1}}));
    // From now on the ZRINIT says every control character is escaped.
    EXPECT_EQ(Send(HexH(ZRQINIT, 0)), (std::vector<Hdr>{{ZRINIT, static_cast<uint32_t>(CANFDX | CANOVIO | CANFC32 | ESCCTL) << 24}}));
    Finish();
}

// What sz -e puts on the line for its ZSINIT: a hex header (ZF0 = TESCCTL)
// whose CR LF XON come before the subpacket (an escaped NUL, ZCRCW, CRC-16).
// Taken whole and cut at every byte.
TEST_F(ZReceiverTest, HexSinitAsSzSendsItIsTakenAtEverySplit) {
    static const char kSinit[] = "**\x18" "B02000000400c47\r\x8a\x11\x18@\x18k\xdd\xcd\x11";
    const std::string sinit(kSinit, sizeof kSinit - 1);
    const Hdr rinitEsc{ZRINIT, static_cast<uint32_t>(CANFDX | CANOVIO | CANFC32 | ESCCTL) << 24};
    for (size_t cut = 0; cut < sinit.size(); cut++) {
        SCOPED_TRACE(cut);
        Arm();
        std::vector<Hdr> got = Send(sinit.substr(0, cut));
        for (const Hdr &h : Send(sinit.substr(cut))) got.push_back(h);
        EXPECT_EQ(got, (std::vector<Hdr>{{ZACK, 1}})) << Lines();
        EXPECT_EQ(Send(HexH(ZRQINIT, 0)), std::vector<Hdr>{rinitEsc});
        EXPECT_EQ(Par(ParNakCount), 0);
        ktAbort(kLib);
    }
}

TEST_F(ZReceiverTest, FreeSpaceQuestionIsAnswered) {
    Arm();
    EXPECT_EQ(Send(HexH(ZFREECNT, 0)), (std::vector<Hdr>{{ZACK, 0xFFFFFFFFu}}));
    EXPECT_EQ(Par(ParState), KT_ZRX_AWAIT_FRAME);
}

TEST_F(ZReceiverTest, FailedWriteEndsWithDiskWriteError) {
    Arm();
    ASSERT_EQ(Send(FileFrame(Info("a.bin", 2000, 0), true)), std::vector<Hdr>{Rpos(0)});
    g_Plat.FileWrite = [](int32_t, const void *, int32_t n) { return n - 1; };  // a full disk
    // Subpackets are gathered for one write: the short write shows by the end of
    // the file at the latest, and the file is never confirmed with ZRINIT.
    Put(DataFrame(RandomBytes(2000, 14), 0, true) + BinH(ZEOF, 2000, true));
    const std::string out = Run();
    EXPECT_EQ(Par(ParErrorCode), KT_DISK_WRITE_ERROR);
    EXPECT_NE(out.find(std::string(8, kCan)), std::string::npos);
    EXPECT_EQ(out.find(std::string("\x18") + "B01"), std::string::npos) << "ZRINIT after a failed write";
}

TEST_F(ZReceiverTest, FileThatCannotBeCreatedEndsTheTransfer) {
    ASSERT_GT(ktSetString(kLib, StrDirectory, (dir_ + "/missing/").c_str()), 0);
    Arm();
    Put(FileFrame(Info("a.bin", 3, 0), true));
    const std::string out = Run();
    EXPECT_EQ(Par(ParErrorCode), KT_CANNOT_OPEN_FILE);
    EXPECT_NE(out.find(std::string(8, kCan)), std::string::npos);
}

// Five CANs anywhere: the sender has gone, and nothing is sent back.
TEST_F(ZReceiverTest, FiveCansCancel) {
    for (bool inData : {false, true}) {
        SCOPED_TRACE(inData ? "inside the data" : "between frames");
        Arm();
        std::string before;
        if (inData) {
            ASSERT_EQ(Send(FileFrame(Info("a.bin", 5000, 0), true)), std::vector<Hdr>{Rpos(0)});
            before = BinH(ZDATA, 0, true) + "abc";
        }
        Put(before + std::string(5, kCan));
        EXPECT_EQ(Run(), "");
        EXPECT_EQ(Par(ParState), 0);
        EXPECT_EQ(Par(ParErrorCode), KT_CANCELLED);
    }
}

// A damaged ZDATA header inside a file is passed over (it may be no header at
// all); the quiet line after it asks again, a time unit later, not ten.
TEST_F(ZReceiverTest, DamagedDataHeaderIsAskedForAgain) {
    Arm();
    const std::string a = RandomBytes(1500, 12);
    ASSERT_EQ(Send(FileFrame(Info("a.bin", a.size(), 0), true)), std::vector<Hdr>{Rpos(0)});
    std::string frame = DataFrame(a, 0, true);
    frame[4] = static_cast<char>(frame[4] ^ 0x01);  // a byte of the position
    EXPECT_EQ(Send(frame), std::vector<Hdr>{});
    EXPECT_EQ(Headers(Wait(1500)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(DataFrame(a, 0, true) + BinH(ZEOF, 1500, true)), std::vector<Hdr>{kRinit0});
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
}

// After a ZRPOS, what arrives before the ZDATA at the offset is passed over:
// false header starts in escaped data ('*' and 0x01 read as "* ZDLE A"), and a
// header cut short by the sender's drop, completed by the bytes the sender puts
// before its next frame. One ZRPOS is all it takes; none of them asks again.
TEST_F(ZReceiverTest, WhatComesBeforeTheResentDataAsksForNothing) {
    Arm();
    const std::string a = RandomBytes(3000, 15);
    ASSERT_EQ(Send(FileFrame(Info("a.bin", a.size(), 0), true)), std::vector<Hdr>{Rpos(0)});
    std::string damaged = DataFrame(a, 0, true);
    damaged[40] = static_cast<char>(damaged[40] ^ 0x20);
    EXPECT_EQ(Send(damaged), std::vector<Hdr>{Rpos(0)});
    const std::string falseStarts = std::string("*\x18" "A\x01\x02\x03\x04\x05\x06\x07", 10) + "*\x18" "Cabc";
    const std::string cut = BinH(ZEOF, 3000, true).substr(0, 3) + std::string(12, 'x');
    EXPECT_EQ(Send(falseStarts + cut + DataFrame(a, 0, true) + BinH(ZEOF, 3000, true)), std::vector<Hdr>{kRinit0})
        << Lines();
    EXPECT_EQ(Par(ParNakCount), 1);
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
}

// A ZSINIT or ZCOMMAND between two frames of a file leaves the file where it was.
TEST_F(ZReceiverTest, FramesInsideAFileKeepItOpen) {
    Arm();
    const std::string a = RandomBytes(2048, 13);
    ASSERT_EQ(Send(FileFrame(Info("a.bin", a.size(), 0), true)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(BinH(ZDATA, 0, true) + Sub(a.substr(0, 1024), ZCRCE, true)), std::vector<Hdr>{});
    EXPECT_EQ(Send(BinH(ZSINIT, 0, true) + Sub(std::string(1, '\0'), ZCRCW, true)), (std::vector<Hdr>{{ZACK, 1}}));
    EXPECT_EQ(Send(BinH(ZCOMMAND, 0, true) + Sub(std::string("ls") + '\0', ZCRCW, true)),
              (std::vector<Hdr>{{ZCOMPL, 1}}));
    EXPECT_EQ(Par(ParState), KT_ZRX_AWAIT_DATA);
    EXPECT_EQ(Send(DataFrame(a, 1024, true) + BinH(ZEOF, 2048, true)), std::vector<Hdr>{kRinit0});
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
}

// ---------------------------------------------------------------------------
// Silence

TEST_F(ZReceiverTest, NoSenderRepeatsZrinitThenTimesOut) {
    g_Settings.StartTimeout = 10000;
    Arm();
    std::string out = Wait(20000);
    std::vector<Hdr> h = Headers(out);
    // ZRINIT every WaitFactor units until StartTimeout has passed since the first.
    EXPECT_EQ(h.size(), 4u);
    for (const Hdr &x : h) EXPECT_EQ(x, kRinit0);
    EXPECT_EQ(Par(ParErrorCode), KT_TIMED_OUT);
    EXPECT_NE(out.find(std::string(8, kCan)), std::string::npos);
}

TEST_F(ZReceiverTest, SilenceInsideAFileRepeatsZrposThenTimesOut) {
    Arm();
    const std::string a = RandomBytes(2048, 10);
    ASSERT_EQ(Send(FileFrame(Info("a.bin", a.size(), 0), true)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(BinH(ZDATA, 0, true) + Sub(a.substr(0, 1024), ZCRCG, true)), std::vector<Hdr>{});
    // Just short of the answer wait: nothing yet; and ParNextWake tells when.
    EXPECT_EQ(Par(ParNextWake), static_cast<int32_t>(ZAnswerMs()));
    EXPECT_EQ(Headers(Wait(ZAnswerMs() - 100)), std::vector<Hdr>{});
    EXPECT_EQ(Headers(Wait(100)), std::vector<Hdr>{Rpos(1024)});
    EXPECT_EQ(Par(ParNakCount), 0) << "silence is no damage";
    // The sender answers: the file completes.
    EXPECT_EQ(Send(DataFrame(a, 1024, true)), std::vector<Hdr>{});
    EXPECT_EQ(Send(BinH(ZEOF, 2048, true)), std::vector<Hdr>{kRinit0});
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
    // Then silence for good: ZRINIT again PacketTries - 1 times, then the end.
    std::string out = Wait(ZAnswerMs() * static_cast<uint32_t>(g_Settings.PacketTries) + 1000);
    EXPECT_EQ(Headers(out), std::vector<Hdr>(static_cast<size_t>(g_Settings.PacketTries - 1), kRinit0));
    EXPECT_EQ(Par(ParErrorCode), KT_TIMED_OUT);
    EXPECT_NE(out.find(std::string(8, kCan)), std::string::npos);
}

// A subpacket cut off and then quiet: the sender waits for an answer to an
// end we never saw. ZRPOS after a time unit of quiet, not the whole answer wait.
TEST_F(ZReceiverTest, QuietInsideASubpacketAsksAgainSoon) {
    Arm();
    const std::string a = RandomBytes(2048, 15);
    ASSERT_EQ(Send(FileFrame(Info("a.bin", a.size(), 0), true)), std::vector<Hdr>{Rpos(0)});
    std::string frame = BinH(ZDATA, 0, true) + Sub(a.substr(0, 1024), ZCRCW, true);
    EXPECT_EQ(Send(frame.substr(0, frame.size() - 7)), std::vector<Hdr>{});  // the end is lost
    EXPECT_EQ(Par(ParNextWake), 1000);
    EXPECT_EQ(Headers(Wait(900)), std::vector<Hdr>{});
    EXPECT_EQ(Headers(Wait(100)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(DataFrame(a, 0, true) + BinH(ZEOF, 2048, true)), std::vector<Hdr>{kRinit0});
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
}

// The ZDATA that answered our ZRPOS was lost whole: its subpackets and the ZEOF
// at the file's end are ignored, and the quiet after them asks again.
TEST_F(ZReceiverTest, LostZdataIsAskedForAgainAfterTheQuiet) {
    Arm();
    const std::string a = RandomBytes(3000, 16);
    ASSERT_EQ(Send(FileFrame(Info("a.bin", a.size(), 0), true)), std::vector<Hdr>{Rpos(0)});
    const std::string frame = DataFrame(a, 0, true);
    const std::string header = BinH(ZDATA, 0, true);
    EXPECT_EQ(Send(frame.substr(header.size()) + BinH(ZEOF, 3000, true)), std::vector<Hdr>{});
    EXPECT_EQ(Headers(Wait(1000)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Par(ParNakCount), 0);
    // Nothing more comes now: the next ZRPOS waits for the whole answer wait.
    EXPECT_EQ(Headers(Wait(ZAnswerMs() - 100)), std::vector<Hdr>{});
    EXPECT_EQ(Headers(Wait(100)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(frame + BinH(ZEOF, 3000, true)), std::vector<Hdr>{kRinit0});
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
}

// Our ZFIN may be lost: the sender's second ZFIN is answered again, and without
// its "OO" the batch still ends well after a moment.
TEST_F(ZReceiverTest, FinWithoutOoEndsAfterAMoment) {
    Arm();
    EXPECT_EQ(Send(HexH(ZFIN, 0)), (std::vector<Hdr>{{ZFIN, 0}}));
    EXPECT_EQ(Send(HexH(ZFIN, 0)), (std::vector<Hdr>{{ZFIN, 0}}));
    EXPECT_EQ(Par(ParState), KT_ZRX_FIN);
    Wait(1000);
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), 0);
}

// ---------------------------------------------------------------------------
// Against lrzsz's sz, in real time, over pipes.

class ZReceiverLrzsz : public kttest::PipePeerTest {
  protected:
    void SetUp() override {
        PipePeerTest::SetUp();
        g_Plat.TickCount = g_PlatDefault.TickCount;
        rvxSetClock(nullptr);
        Acquire(0, 0);
    }
    // Starts sz with its standard input and output on pipes, and opens port 0 on
    // the other ends.
    // With `relay`, what sz writes reaches the port only through Relay().
    bool Start(const std::vector<std::string> &args, const std::string &cwd, const std::string &err,
               bool relay = false) {
        int relayed[2];
        if (relay && pipe2(relayed, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        kttest::PipeChild child;
        if (!StartPeerProgram(args, cwd, err, &child)) return false;
        int portIn = child.FromChild;
        if (relay) {
            fcntl(child.FromChild, F_SETFL, O_NONBLOCK);
            from_ = child.FromChild;
            to_ = relayed[1];
            portIn = relayed[0];
            fds_.push_back(relayed[0]);
            fds_.push_back(relayed[1]);
        }
        return rvxOpen(0, kttest::FdDevice(portIn, child.ToChild).c_str(), 0) == 0;
    }

    // Moves what sz wrote on to the port, each byte damaged with probability
    // 1 / oneIn (a seeded sequence, so a failure repeats).
    void Relay(uint32_t oneIn) {
        char b[4096];
        ssize_t n;
        while (pending_.size() < (1u << 16) && (n = read(from_, b, sizeof b)) > 0) {
            for (ssize_t i = 0; i < n; i++) {
                seed_ = seed_ * 1103515245u + 12345u;
                if ((seed_ >> 8) % oneIn == 0) {
                    b[i] = static_cast<char>(b[i] ^ (1 + (seed_ >> 24) % 255));
                    damaged_++;
                }
            }
            pending_.append(b, static_cast<size_t>(n));
        }
        if (!pending_.empty()) {
            ssize_t w = write(to_, pending_.data(), pending_.size());
            if (w > 0) pending_.erase(0, static_cast<size_t>(w));
        }
    }
    int from_ = -1, to_ = -1;
    std::string pending_;
    uint32_t seed_ = 12345;
    int damaged_ = 0;
};

struct SzCase {
    const char *name;
    std::vector<std::string> flags;
    int32_t window;       // the library's ZWindow
    size_t held;          // bytes of the first file already received (resume), or 0
};

class ZReceiverSz : public ZReceiverLrzsz, public ::testing::WithParamInterface<SzCase> {};

TEST_P(ZReceiverSz, BatchArrivesIdenticalWithTimes) {
    const SzCase &c = GetParam();
    if (access("/usr/bin/sz", X_OK) != 0) GTEST_SKIP() << "sz is not installed (apt-get install lrzsz)";
    g_Settings.ZWindow = c.window;
    const std::string sendDir = TempDir(), recvDir = TempDir(), errDir = TempDir();
    struct F {
        const char *name;
        size_t size;
    };
    const F files[] = {{"z_big.bin", 300001}, {"z_empty.bin", 0}, {"z_k.bin", 1024}};
    std::vector<std::string> args = {"/usr/bin/sz", "-q"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::vector<std::string> sent;
    for (const F &f : files) {
        sent.push_back(RandomBytes(f.size, 900 + static_cast<uint32_t>(sent.size())));
        WriteFile(sendDir + "/" + f.name, sent.back());
        args.push_back(f.name);
    }
    if (c.held) WriteFile(recvDir + "/" + files[0].name, sent[0].substr(0, c.held));
    ASSERT_GT(ktSetString(0, StrDirectory, recvDir.c_str()), 0);
    ASSERT_TRUE(Start(args, sendDir, errDir + "/stderr"));
    ASSERT_EQ(ktStartRx(0, nullptr, KT_ZMODEM, 1), 1);
    std::vector<std::string> lines;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ktGetParameter(0, ParState) != 0 && std::chrono::steady_clock::now() < limit) {
        int32_t before = ktGetParameter(0, ParState);
        ktDriver(0);
        if (ktGetParameter(0, ParState) == before) {
            int32_t wake = ktGetParameter(0, ParNextWake);
            rvxWait(0, wake < 5 ? wake : 5);
        }
        for (std::string &l : kttest::Drain(0)) lines.push_back(l);
    }
    std::string report = ReadFile(errDir + "/stderr");
    for (const std::string &l : lines) report += "\n  " + l;
    int status = -1;
    for (int i = 0; i < 300 && !Reaped(&status); i++) rvxWait(0, 10);
    EXPECT_EQ(ktGetParameter(0, ParState), 0);
    EXPECT_EQ(ktGetParameter(0, ParErrorCode), 0) << report;
    ASSERT_EQ(pid_, -1) << "sz did not exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_TRUE(SameBytes(ReadFile(recvDir + "/" + files[i].name), sent[i])) << files[i].name;
        struct stat a, b;
        ASSERT_EQ(stat((sendDir + "/" + files[i].name).c_str(), &a), 0);
        ASSERT_EQ(stat((recvDir + "/" + files[i].name).c_str(), &b), 0);
        EXPECT_EQ(a.st_mtime, b.st_mtime) << files[i].name;
    }
    if (c.held) {
        EXPECT_EQ(ktGetParameter(0, ParBytesReceived), static_cast<int32_t>(300001 + 1024 - c.held)) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(ZReceiver, ZReceiverSz,
                         ::testing::Values(SzCase{"Plain", {}, 0, 0}, SzCase{"Crc16", {"-o"}, 0, 0},
                                           SzCase{"EscapeControls", {"-e"}, 0, 0},
                                           SzCase{"EightK", {"-8"}, 0, 0},
                                           SzCase{"Window", {}, 4096, 0},
                                           SzCase{"Resume", {"-r"}, 0, 100000}),
                         [](const auto &info) { return std::string(info.param.name); });


// A line that damages about one byte in 3000 on its way from sz: every damaged
// subpacket or header is asked for again, and the file still arrives whole.
TEST_F(ZReceiverLrzsz, SzOverADamagingLineRecovers) {
    if (access("/usr/bin/sz", X_OK) != 0) GTEST_SKIP() << "sz is not installed (apt-get install lrzsz)";
    const std::string sendDir = TempDir(), recvDir = TempDir(), errDir = TempDir();
    const std::string data = RandomBytes(200000, 77);
    WriteFile(sendDir + "/noisy.bin", data);
    ASSERT_GT(ktSetString(0, StrDirectory, recvDir.c_str()), 0);
    ASSERT_TRUE(Start({"/usr/bin/sz", "-q", "noisy.bin"}, sendDir, errDir + "/stderr", true));
    ASSERT_EQ(ktStartRx(0, nullptr, KT_ZMODEM, 1), 1);
    std::vector<std::string> lines;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (ktGetParameter(0, ParState) != 0 && std::chrono::steady_clock::now() < limit) {
        Relay(3000);
        int32_t before = ktGetParameter(0, ParState);
        ktDriver(0);
        if (ktGetParameter(0, ParState) == before) rvxWait(0, 1);
        for (std::string &l : kttest::Drain(0)) lines.push_back(l);
    }
    std::string report = ReadFile(errDir + "/stderr");
    for (const std::string &l : lines) report += "\n  " + l;
    int status = -1;
    for (int i = 0; i < 300 && !Reaped(&status); i++) {
        Relay(1u << 30);  // sz's last bytes, undamaged
        rvxWait(0, 10);
    }
    EXPECT_EQ(ktGetParameter(0, ParErrorCode), 0) << report;
    ASSERT_EQ(pid_, -1) << "sz did not exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    EXPECT_GT(damaged_, 10);
    EXPECT_GT(ktGetParameter(0, ParNakCount), 0) << report;
    EXPECT_TRUE(SameBytes(ReadFile(recvDir + "/noisy.bin"), data)) << report;
    printf("[ zmodem ] %d bytes damaged, %d ZRPOS\n", damaged_, ktGetParameter(0, ParNakCount));
}

}  // namespace
