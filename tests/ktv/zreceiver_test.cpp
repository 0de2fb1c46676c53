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
#include <functional>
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
        for (int i = 0; i < calls; i++) {
            int32_t state = Step();
            Note();
            if (state <= 0) break;
        }
        return Take();
    }

    // The fact the last step made about a file, if any, as "kind name bytes why".
    void Note() {
        int32_t kind = Par(ParFileEvent);
        if (kind == KT_FILE_NONE) return;
        char name[kNameBufferSize];
        int32_t n = ktGetFileName(kLib, name, sizeof name);
        events_.push_back(std::to_string(kind) + " " + std::string(name, static_cast<size_t>(n)) + " " + std::to_string(Par(ParFileBytes)) + " " +
                          std::to_string(Par(ParFileReason)));
    }
    static std::string Ev(int32_t kind, const std::string &name, int32_t bytes, int32_t why = KT_WHY_NONE) {
        return std::to_string(kind) + " " + name + " " + std::to_string(bytes) + " " + std::to_string(why);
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
    std::vector<std::string> events_;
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

// ':' names a drive only on Windows; elsewhere it is part of a name. '\'
// separates everywhere, since the file calls of both platforms take it so.
#ifdef _WIN32
constexpr const char *kDriveName = "x";
#else
constexpr const char *kDriveName = "C:x";
#endif

INSTANTIATE_TEST_SUITE_P(ZReceiver, ZReceiverHostileName,
                         ::testing::Values(NameCase{"ParentDirectories", "../../x", "x"},
                                           NameCase{"DriveAndBackslash", "C:\\x", "x"},
                                           NameCase{"DriveOnly", "C:x", kDriveName},
                                           NameCase{"BackslashParents", "..\\..\\x", "x"},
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

// The CRC-32 a sender answers a ZCRC with: of the first n bytes of its file.
uint32_t PrefixCrc(const std::string &data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n && i < data.size(); i++) crc = ZCrc32Update(crc, static_cast<uint8_t>(data[i]));
    return ~crc;
}

enum class Held { None, Start, Other, Longer, Empty };
enum class Answer { Right, Wrong, Never };

struct ResumeCase {
    const char *name;
    Held held;
    size_t heldBytes;
    bool askResume;  // ZCRESUM in ZFILE
    bool settingResume;
    Answer answer;   // how the sender answers our ZCRC, if we ask
    uint32_t rpos;   // where the file continues; kSkipped: refused with ZSKIP
    int32_t why;     // the reason of a refusal
};
constexpr uint32_t kSkipped = 0xFFFFFFFFu;

class ZReceiverResume : public ZReceiverTest, public ::testing::WithParamInterface<ResumeCase> {};

// A partial file is continued only when resuming was asked for and the sender
// confirms that the part here is its file's start; nothing else is spliced or
// cut, and a file that cannot be continued is kept as it was.
TEST_P(ZReceiverResume, PartialFileContinuesOnlyWhenItIsTheOffersStart) {
    const ResumeCase &c = GetParam();
    g_Settings.ZResume = c.settingResume;
    const std::string a = RandomBytes(3000, 9);
    std::string before;
    switch (c.held) {
        case Held::None: break;
        case Held::Start: before = a.substr(0, c.heldBytes); break;
        case Held::Other: before = std::string("DIFFERENT CONTENT\n").substr(0, c.heldBytes); break;
        case Held::Longer: before = a + std::string(c.heldBytes - a.size(), 'z'); break;
        case Held::Empty: break;
    }
    if (c.held != Held::None) WriteFile(Path("a.bin"), before);
    Arm();
    std::vector<Hdr> got = Send(FileFrame(Info("a.bin", a.size(), 0), true, c.askResume ? ZCRESUM : ZCBIN));
    const bool asks = (c.askResume || c.settingResume) && !before.empty() && c.held != Held::Longer;
    if (asks) {
        ASSERT_EQ(got, (std::vector<Hdr>{{ZCRC, static_cast<uint32_t>(before.size())}})) << Lines();
        EXPECT_EQ(Par(ParState), KT_ZRX_CHECK);
        if (c.answer == Answer::Never) {
            got = Headers(Wait(ZAnswerMs() * static_cast<uint32_t>(g_Settings.PacketTries) + 500));
            ASSERT_EQ(got.size(), static_cast<size_t>(g_Settings.PacketTries));
            got.erase(got.begin(), got.end() - 1);  // the questions again, then the answer to the offer
        } else {
            uint32_t crc = PrefixCrc(a, before.size());
            got = Send(HexH(ZCRC, c.answer == Answer::Right ? crc : crc ^ 1));
        }
    }
    if (c.rpos == kSkipped) {
        EXPECT_EQ(got, (std::vector<Hdr>{{ZSKIP, 0}})) << Lines();
        EXPECT_EQ(events_, std::vector<std::string>{Ev(KT_FILE_SKIPPED, "a.bin", 0, c.why)});
        Finish();
        EXPECT_EQ(ReadFile(Path("a.bin")), before) << "kept as it was";
        return;
    }
    EXPECT_EQ(got, std::vector<Hdr>{Rpos(c.rpos)}) << Lines();
    EXPECT_EQ(Send(DataFrame(a, c.rpos, true)), std::vector<Hdr>{});
    EXPECT_EQ(Send(BinH(ZEOF, static_cast<uint32_t>(a.size()), true)), std::vector<Hdr>{kRinit0});
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
}

INSTANTIATE_TEST_SUITE_P(
    ZReceiver, ZReceiverResume,
    ::testing::Values(ResumeCase{"SenderAsks", Held::Start, 1234, true, false, Answer::Right, 1234, 0},
                      ResumeCase{"SettingAsks", Held::Start, 1024, false, true, Answer::Right, 1024, 0},
                      ResumeCase{"AlreadyWhole", Held::Start, 3000, true, false, Answer::Right, 3000, 0},
                      ResumeCase{"NothingHeld", Held::None, 0, true, false, Answer::Right, 0, 0},
                      ResumeCase{"EmptyHeld", Held::Empty, 0, true, false, Answer::Right, 0, 0},
                      ResumeCase{"OtherFileIsKept", Held::Other, 18, true, false, Answer::Wrong, kSkipped,
                                 KT_WHY_NOT_RESUMABLE},
                      ResumeCase{"OtherFileKeptUnderTheSetting", Held::Other, 18, false, true, Answer::Wrong,
                                 kSkipped, KT_WHY_NOT_RESUMABLE},
                      ResumeCase{"UncheckedIsKept", Held::Start, 1234, true, false, Answer::Never, kSkipped,
                                 KT_WHY_NOT_RESUMABLE},
                      ResumeCase{"LongerIsKept", Held::Longer, 3500, true, false, Answer::Right, kSkipped,
                                 KT_WHY_LONGER},
                      ResumeCase{"NotAskedIsReplaced", Held::Start, 1234, false, false, Answer::Right, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A check that reads the part here over several steps, the sender's answer
// arriving before it is done.
TEST_F(ZReceiverTest, LargePartIsCheckedAcrossSteps) {
    const std::string a = RandomBytes(200000, 31);
    WriteFile(Path("a.bin"), a.substr(0, 150000));
    Arm();
    Put(FileFrame(Info("a.bin", a.size(), 0), true, ZCRESUM) + HexH(ZCRC, PrefixCrc(a, 150000)));
    ASSERT_EQ(Par(ParState), KT_ZRX_AWAIT_FRAME);
    std::string out;
    int steps = 0;
    while (Par(ParState) != KT_ZRX_AWAIT_DATA && steps < 40) {
        Step();
        steps++;
        out += Take();
    }
    EXPECT_GT(steps, 3) << "no step reads the whole part";
    EXPECT_EQ(Headers(out), (std::vector<Hdr>{{ZCRC, 150000}, Rpos(150000)})) << Lines();
    EXPECT_EQ(Send(DataFrame(a, 150000, true) + BinH(ZEOF, 200000, true)), std::vector<Hdr>{kRinit0});
    Finish();
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
}

// ---------------------------------------------------------------------------
// Names of a batch, existing files, files that cannot be made

struct BatchNamesCase {
    const char *name;
    std::vector<std::string> sent;
    std::vector<std::pair<std::string, size_t>> created;  // each file there at the end, and the offer it holds
    std::vector<std::string> events;                      // what the application is told, in order
};

class ZReceiverBatchNames : public ZReceiverTest, public ::testing::WithParamInterface<BatchNamesCase> {};

// Every offer is one file of its own, or skipped: two names never end in one
// file, whatever separators and lengths they have.
TEST_P(ZReceiverBatchNames, NoTwoOffersShareAFile) {
    const BatchNamesCase &c = GetParam();
    Arm();
    std::vector<std::string> contents;
    for (size_t i = 0; i < c.sent.size(); i++) {
        contents.push_back("content " + std::to_string(i) + "\n");
        Put(FileFrame(Info(c.sent[i], contents[i].size(), 0), true));
        std::vector<Hdr> h = Headers(Run());
        ASSERT_EQ(h.size(), 1u) << Lines();
        if (h[0].type == ZSKIP) continue;
        ASSERT_EQ(h[0], Rpos(0)) << Lines();
        EXPECT_EQ(Send(DataFrame(contents[i], 0, true) + BinH(ZEOF, static_cast<uint32_t>(contents[i].size()), true)),
                  std::vector<Hdr>{kRinit0});
    }
    Finish();
    std::set<std::string> expected;
    for (const auto &f : c.created) {
        expected.insert(f.first);
        EXPECT_EQ(ReadFile(Path(f.first)), contents[f.second]) << f.first;
    }
    EXPECT_EQ(kttest::FilesIn(dir_), expected);
    EXPECT_EQ(events_, c.events);
}

const std::string kLong64 = std::string(64, 'n');

INSTANTIATE_TEST_SUITE_P(
    ZReceiver, ZReceiverBatchNames,
    ::testing::Values(
#ifndef _WIN32
        BatchNamesCase{"ColonsAreNoSeparators",
                       {"log-10:00.txt", "log-11:00.txt"},
                       {{"log-10:00.txt", 0}, {"log-11:00.txt", 1}},
                       {"1 log-10:00.txt 10 0", "1 log-11:00.txt 10 0"}},
#endif
        BatchNamesCase{"LongNamesStayWhole",
                       {kLong64 + "-first", kLong64 + "-second"},
                       {{kLong64 + "-first", 0}, {kLong64 + "-second", 1}},
                       {"1 " + kLong64 + "-first 10 0", "1 " + kLong64 + "-second 10 0"}},
        BatchNamesCase{"SameNameTwiceKeepsTheFirst",
                       {"a/x.txt", "b/x.txt"},
                       {{"x.txt", 0}},
                       {"1 x.txt 10 0", "2 x.txt 0 " + std::to_string(KT_WHY_DUPLICATE)}},
        BatchNamesCase{"TooLongForThePathIsSkipped",
                       {std::string(300, 'q'), "next"},
                       {{"next", 1}},
                       {"2 " + std::string(300, 'q') + " 0 " + std::to_string(KT_WHY_NAME_TOO_LONG),
                        "1 next 10 0"}}),
    [](const auto &info) { return std::string(info.param.name); });

struct ExistingCase {
    const char *name;
    int32_t setting;  // ParExisting
    bool replaced;
};

class ZReceiverExisting : public ZReceiverTest, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(ZReceiverExisting, ExistingFileFollowsTheSetting) {
    const ExistingCase &c = GetParam();
    ASSERT_EQ(ktSetParameter(kLib, ParExisting, c.setting), c.setting);
    WriteFile(Path("a.bin"), "old");
    Arm();
    if (c.replaced) {
        SendFile("a.bin", "new data", true);
        EXPECT_EQ(events_, std::vector<std::string>{Ev(KT_FILE_DONE, "a.bin", 8)});
    } else {
        EXPECT_EQ(Send(FileFrame(Info("a.bin", 8, 0), true)), (std::vector<Hdr>{{ZSKIP, 0}}));
        EXPECT_EQ(events_, std::vector<std::string>{Ev(KT_FILE_SKIPPED, "a.bin", 0, KT_WHY_EXISTS)});
        SendFile("b.bin", "next", true);
    }
    Finish();
    EXPECT_EQ(ReadFile(Path("a.bin")), c.replaced ? "new data" : "old");
    EXPECT_EQ(Par(ParFilesSkipped), c.replaced ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(ZReceiver, ZReceiverExisting,
                         ::testing::Values(ExistingCase{"ReplacedByDefault", KT_EXISTING_REPLACE, true},
                                           ExistingCase{"KeptWhenAsked", KT_EXISTING_KEEP, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZReceiverTest, ExistingSettingRefusesOtherValues) {
    EXPECT_EQ(ktSetParameter(kLib, ParExisting, 2), KT_RVX_RANGE);
    EXPECT_EQ(ktSetParameter(kLib, ParExisting, -1), KT_RVX_RANGE);
    EXPECT_EQ(g_Settings.Existing, KT_EXISTING_REPLACE);
}

// ---------------------------------------------------------------------------
// Files that end before their end: the sender's framing is not taken on trust

// ZFIN after half the file: the file is kept as far as it came, and the batch
// is no success.
TEST_F(ZReceiverTest, ZfinInsideAFileLeavesItIncomplete) {
    Arm();
    const std::string a = RandomBytes(100, 21);
    ASSERT_EQ(Send(FileFrame(Info("half.bin", 100, 0), true)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(BinH(ZDATA, 0, true) + Sub(a.substr(0, 50), ZCRCE, true)), std::vector<Hdr>{});
    EXPECT_EQ(Send(HexH(ZFIN, 0)), (std::vector<Hdr>{{ZFIN, 0}}));
    Put("OO");
    Run();
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), KT_INCOMPLETE) << Lines();
    EXPECT_EQ(events_, std::vector<std::string>{Ev(KT_FILE_INCOMPLETE, "half.bin", 50, KT_WHY_NO_END)});
    EXPECT_EQ(ReadFile(Path("half.bin")), a.substr(0, 50));
}

// A ZEOF short of the announced size ends the file short; the batch goes on
// and its result says so.
TEST_F(ZReceiverTest, ZeofShortOfTheSizeLeavesTheFileIncomplete) {
    Arm();
    const std::string a = RandomBytes(100, 22);
    ASSERT_EQ(Send(FileFrame(Info("short.bin", 100, 0), true)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(BinH(ZDATA, 0, true) + Sub(a.substr(0, 50), ZCRCE, true) + BinH(ZEOF, 50, true)),
              std::vector<Hdr>{kRinit0});
    SendFile("next.bin", "whole", true);
    EXPECT_EQ(Send(HexH(ZFIN, 0)), (std::vector<Hdr>{{ZFIN, 0}}));
    Put("OO");
    Run();
    EXPECT_EQ(Par(ParErrorCode), KT_INCOMPLETE);
    EXPECT_EQ(events_, (std::vector<std::string>{Ev(KT_FILE_INCOMPLETE, "short.bin", 50, KT_WHY_SHORT),
                                                 Ev(KT_FILE_DONE, "next.bin", 5)}));
    EXPECT_EQ(Par(ParFilesIncomplete), 1);
    EXPECT_EQ(ReadFile(Path("next.bin")), "whole");
}

// A ZFILE for another file while one is open: the open one ended without its
// ZEOF and stays as it came; the new one is a file of its own.
TEST_F(ZReceiverTest, AnotherZfileClosesTheOpenFileIncomplete) {
    Arm();
    const std::string a = RandomBytes(100, 23), b = RandomBytes(80, 24);
    ASSERT_EQ(Send(FileFrame(Info("first.txt", 100, 0), true)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(BinH(ZDATA, 0, true) + Sub(a.substr(0, 50), ZCRCE, true)), std::vector<Hdr>{});
    EXPECT_EQ(Send(FileFrame(Info("second.txt", b.size(), 0), true)), std::vector<Hdr>{Rpos(0)}) << Lines();
    EXPECT_EQ(Send(DataFrame(b, 0, true) + BinH(ZEOF, 80, true)), std::vector<Hdr>{kRinit0});
    EXPECT_EQ(Send(HexH(ZFIN, 0)), (std::vector<Hdr>{{ZFIN, 0}}));
    Put("OO");
    Run();
    EXPECT_EQ(Par(ParErrorCode), KT_INCOMPLETE);
    EXPECT_EQ(ReadFile(Path("first.txt")), a.substr(0, 50));
    EXPECT_TRUE(SameBytes(ReadFile(Path("second.txt")), b));
    EXPECT_EQ(events_, (std::vector<std::string>{Ev(KT_FILE_INCOMPLETE, "first.txt", 50, KT_WHY_NO_END),
                                                 Ev(KT_FILE_DONE, "second.txt", 80)}));
}

// The normal retry after a lost ZRPOS names the same file again: one file,
// reported once, when it is done.
TEST_F(ZReceiverTest, RepeatedZfileIsReportedOnce) {
    Arm();
    ASSERT_EQ(Send(FileFrame(Info("a.txt", 100, 0), true)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(FileFrame(Info("a.txt", 100, 0), true)), std::vector<Hdr>{Rpos(0)});
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(Send(DataFrame(std::string(100, 'a'), 0, true) + BinH(ZEOF, 100, true)), std::vector<Hdr>{kRinit0});
    Finish();
    EXPECT_EQ(events_, std::vector<std::string>{Ev(KT_FILE_DONE, "a.txt", 100)});
    EXPECT_EQ(Par(ParFilesDone), 1);
}

// Released in the middle of a file, the library writes what it gathered: every
// byte counted as received is on disk.
TEST_F(ZReceiverTest, ReleaseWritesWhatWasGathered) {
    Arm();
    const std::string a = RandomBytes(5000, 25);
    ASSERT_EQ(Send(FileFrame(Info("a.bin", 10000, 0), true)), std::vector<Hdr>{Rpos(0)});
    EXPECT_EQ(Send(BinH(ZDATA, 0, true) + Sub(a.substr(0, 2500), ZCRCG, true) + Sub(a.substr(2500), ZCRCG, true)),
              std::vector<Hdr>{});
    ASSERT_EQ(Par(ParState), KT_ZRX_DATA);
    ASSERT_EQ(ktRelease(), 0);
    EXPECT_TRUE(SameBytes(ReadFile(Path("a.bin")), a));
    Acquire(kLib, kLib);  // the fixture's teardown releases again
}

// ---------------------------------------------------------------------------
// Peers that take their time (a web terminal asking its user)

// The sender comes 25 s after us: ZRINIT went again only every 10 s, and the
// transfer starts.
TEST_F(ZReceiverTest, LateSenderStillStarts) {
    Arm();
    EXPECT_EQ(Headers(Wait(25000)), (std::vector<Hdr>{kRinit0, kRinit0}));
    EXPECT_EQ(Send(HexH(ZRQINIT, 0)), std::vector<Hdr>{kRinit0});
    SendFile("a.bin", "late", true);
    Finish();
}

// The sender heard us and asks its user for 25 s before its offer: no more
// than a ZRINIT each 10 s meanwhile, and the offer is taken.
TEST_F(ZReceiverTest, SenderThatWaitsBeforeItsOfferIsServed) {
    Arm();
    EXPECT_EQ(Send(HexH(ZRQINIT, 0)), std::vector<Hdr>{kRinit0});
    EXPECT_EQ(Headers(Wait(9900)), std::vector<Hdr>{});
    EXPECT_EQ(Headers(Wait(15100)).size(), 2u);
    SendFile("a.bin", "picked", true);
    Finish();
    EXPECT_EQ(ReadFile(Path("a.bin")), "picked");
}

// ---------------------------------------------------------------------------
// ParNextWake promises what the step does: nothing before it, the state's
// own act when it has come.

class ZReceiverWake;

struct WakeCase {
    const char *name;
    std::function<void(ZReceiverWake &)> setup;  // leaves the port waiting in `state`
    int32_t state;
};

class ZReceiverWake : public ZReceiverTest, public ::testing::WithParamInterface<WakeCase> {
  public:
    void Drive(const std::string &bytes) {
        Put(bytes);
        Run(40);
    }
    void Start() { Arm(); }
    void Hold(const std::string &name, const std::string &data) { WriteFile(Path(name), data); }
};

TEST_P(ZReceiverWake, StepActsWhenTheWakeSaysAndNotBefore) {
    const WakeCase &c = GetParam();
    c.setup(*this);
    ASSERT_EQ(Par(ParState), c.state) << Lines();
    Take();
    const int32_t wake = Par(ParNextWake);
    ASSERT_GT(wake, 1) << "the case waits for a timer";
    ASSERT_LT(wake, INT32_MAX);
    FakeClock::Advance(static_cast<uint32_t>(wake - 1));
    for (int i = 0; i < 5; i++) Step();
    EXPECT_EQ(Take(), "") << "acted before the promised wake";
    EXPECT_EQ(Par(ParState), c.state);
    EXPECT_EQ(Par(ParNextWake), 1);
    FakeClock::Advance(1);
    Step();
    EXPECT_NE(Take(), "") << "did nothing at the promised wake";
}

void InFile(ZReceiverWake &w) { w.Drive(FileFrame(Info("a.bin", 5000, 0), true)); }

INSTANTIATE_TEST_SUITE_P(
    ZReceiver, ZReceiverWake,
    ::testing::Values(
        WakeCase{"StartRepeat", [](ZReceiverWake &w) { w.Start(); },
                 KT_ZRX_AWAIT_FRAME},
        WakeCase{"HeardAwaitsTheOffer",
                 [](ZReceiverWake &w) {
                     w.Start();
                     w.Drive(HexH(ZRQINIT, 0));
                 },
                 KT_ZRX_AWAIT_FRAME},
        WakeCase{"CutFileInformation",
                 [](ZReceiverWake &w) {
                     w.Start();
                     std::string f = FileFrame(Info("a.bin", 5, 0), true);
                     w.Drive(f.substr(0, f.size() - 4));
                 },
                 KT_ZRX_FILE_INFO},
        WakeCase{"FileInformationNeverCame",
                 [](ZReceiverWake &w) {
                     w.Start();
                     w.Drive(BinH(ZFILE, 0, true));
                 },
                 KT_ZRX_FILE_INFO},
        WakeCase{"CutSinit",
                 [](ZReceiverWake &w) {
                     w.Start();
                     w.Drive(BinH(ZSINIT, 0, true) + "ab");
                 },
                 KT_ZRX_SINIT},
        WakeCase{"CutCommand",
                 [](ZReceiverWake &w) {
                     w.Start();
                     w.Drive(BinH(ZCOMMAND, 0, true) + "ls");
                 },
                 KT_ZRX_COMMAND},
        WakeCase{"AwaitsData",
                 [](ZReceiverWake &w) {
                     w.Start();
                     InFile(w);
                 },
                 KT_ZRX_AWAIT_DATA},
        WakeCase{"CutSubpacket",
                 [](ZReceiverWake &w) {
                     w.Start();
                     InFile(w);
                     w.Drive(BinH(ZDATA, 0, true) + std::string(300, 'd'));
                 },
                 KT_ZRX_DATA},
        WakeCase{"BetweenSubpackets",
                 [](ZReceiverWake &w) {
                     w.Start();
                     InFile(w);
                     w.Drive(BinH(ZDATA, 0, true) + Sub(std::string(300, 'd'), ZCRCG, true));
                 },
                 KT_ZRX_DATA},
        WakeCase{"AwaitsTheCrc",
                 [](ZReceiverWake &w) {
                     w.Hold("a.bin", "part");
                     w.Start();
                     w.Drive(FileFrame(Info("a.bin", 5000, 0), true, ZCRESUM));
                 },
                 KT_ZRX_CHECK}),
    [](const auto &info) { return std::string(info.param.name); });

// After our ZFIN the batch ends a moment later without the sender's "OO",
// and the wake says when.
TEST_F(ZReceiverTest, FinEndsWhenTheWakeSays) {
    Arm();
    EXPECT_EQ(Send(HexH(ZFIN, 0)), (std::vector<Hdr>{{ZFIN, 0}}));
    const int32_t wake = Par(ParNextWake);
    ASSERT_GT(wake, 1);
    FakeClock::Advance(static_cast<uint32_t>(wake - 1));
    Step();
    EXPECT_EQ(Par(ParState), KT_ZRX_FIN);
    FakeClock::Advance(1);
    Step();
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), 0);
}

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

// A file that cannot be made (a folder of that name, a missing directory) is
// skipped like a refused one; the batch goes on.
TEST_F(ZReceiverTest, FileThatCannotBeCreatedIsSkipped) {
    ASSERT_EQ(mkdir(Path("f2.txt").c_str(), 0755), 0);
    Arm();
    SendFile("f1.bin", "one", true);
    EXPECT_EQ(Send(FileFrame(Info("f2.txt", 3, 0), true)), (std::vector<Hdr>{{ZSKIP, 0}})) << Lines();
    SendFile("text.txt", "three", true);
    Finish();
    EXPECT_EQ(ReadFile(Path("text.txt")), "three");
    EXPECT_EQ(events_, (std::vector<std::string>{Ev(KT_FILE_DONE, "f1.bin", 3),
                                                 Ev(KT_FILE_SKIPPED, "f2.txt", 0, KT_WHY_CANNOT_CREATE),
                                                 Ev(KT_FILE_DONE, "text.txt", 5)}));
    EXPECT_EQ(Par(ParFilesDone), 2);
    EXPECT_EQ(Par(ParFilesSkipped), 1);
    EXPECT_TRUE(HasLine("COM1: 'f2.txt' skipped: cannot be created")) << Lines();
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
    g_Settings.StartTimeout = 30000;
    Arm();
    std::string out = Wait(40000);
    std::vector<Hdr> h = Headers(out);
    // ZRINIT every AckWaitFactor units (10 s) until StartTimeout has passed
    // since the first: at 0, 10 and 20 s.
    EXPECT_EQ(h.size(), 2u);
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
    // Receives from sz until the transfer ends (60 s at most), and reaps it.
    // Answers sz's stderr and the library's lines, for failure messages.
    std::string Receive(int *status) {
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
        std::string report = ReadFile(errDir_ + "/stderr");
        for (const std::string &l : lines) report += "\n  " + l;
        // A line that has hung up answers rvxWait at once, and the pipe closes
        // a moment before sz has exited: the wait for it sleeps for real.
        for (int i = 0; i < 300 && !Reaped(status); i++) usleep(10000);
        return report;
    }
    std::string errDir_ = TempDir();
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
    const std::string sendDir = TempDir(), recvDir = TempDir();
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
    ASSERT_TRUE(Start(args, sendDir, errDir_ + "/stderr"));
    ASSERT_EQ(ktStartRx(0, nullptr, KT_ZMODEM, 1), 1);
    int status = -1;
    const std::string report = Receive(&status);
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


// What sz offers that a file here cannot take: every other file of the batch
// still arrives, nothing here is overwritten or spliced, and both ends finish.
struct SzRefusalCase {
    const char *name;
    std::vector<std::string> flags;
    std::vector<std::pair<std::string, std::string>> sent;  // name, content
    std::vector<std::pair<std::string, std::string>> here;  // files there before: name, content ("/" a folder)
    std::vector<std::pair<std::string, std::string>> after; // what must be there after
    int32_t skipped;
};

class ZReceiverSzRefusal : public ZReceiverLrzsz, public ::testing::WithParamInterface<SzRefusalCase> {};

TEST_P(ZReceiverSzRefusal, OtherFilesArriveAndNothingHereIsLost) {
    const SzRefusalCase &c = GetParam();
    if (access("/usr/bin/sz", X_OK) != 0) GTEST_SKIP() << "sz is not installed (apt-get install lrzsz)";
    const std::string sendDir = TempDir(), recvDir = TempDir();
    std::vector<std::string> args = {"/usr/bin/sz", "-q"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    for (const auto &f : c.sent) {
        WriteFile(sendDir + "/" + f.first, f.second);
        args.push_back(f.first);
    }
    for (const auto &f : c.here) {
        if (f.second == "/")
            ASSERT_EQ(mkdir((recvDir + "/" + f.first).c_str(), 0755), 0);
        else
            WriteFile(recvDir + "/" + f.first, f.second);
    }
    ASSERT_GT(ktSetString(0, StrDirectory, recvDir.c_str()), 0);
    ASSERT_TRUE(Start(args, sendDir, errDir_ + "/stderr"));
    ASSERT_EQ(ktStartRx(0, nullptr, KT_ZMODEM, 1), 1);
    int status = -1;
    const std::string report = Receive(&status);
    EXPECT_EQ(ktGetParameter(0, ParErrorCode), 0) << report;
    EXPECT_EQ(ktGetParameter(0, ParFilesSkipped), c.skipped) << report;
    ASSERT_EQ(pid_, -1) << "sz did not exit";
    EXPECT_TRUE(WIFEXITED(status)) << report;
    for (const auto &f : c.after) EXPECT_EQ(ReadFile(recvDir + "/" + f.first), f.second) << f.first << report;
}

std::string Seq(int n) {
    std::string s;
    for (int i = 1; i <= n; i++) s += std::to_string(i) + "\n";
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    ZReceiver, ZReceiverSzRefusal,
    ::testing::Values(
        SzRefusalCase{"NamesWithColons",
                      {},
                      {{"log-10:00.txt", "first\n"}, {"log-11:00.txt", "second\n"}},
                      {},
                      {{"log-10:00.txt", "first\n"}, {"log-11:00.txt", "second\n"}},
                      0},
        SzRefusalCase{"FolderInTheWay",
                      {},
                      {{"f1.bin", "one"}, {"f2.txt", "two"}, {"text.txt", "three"}},
                      {{"f2.txt", "/"}},
                      {{"f1.bin", "one"}, {"text.txt", "three"}},
                      1},
        SzRefusalCase{"ResumeOverAnotherFile",
                      {"-r"},
                      {{"offered.txt", Seq(1000)}},
                      {{"offered.txt", "DIFFERENT CONTENT\n"}},
                      {{"offered.txt", "DIFFERENT CONTENT\n"}},
                      1},
        SzRefusalCase{"ResumeOverALongerFile",
                      {"-r"},
                      {{"offered.txt", Seq(10)}},
                      {{"offered.txt", Seq(20)}},
                      {{"offered.txt", Seq(20)}},
                      1},
        SzRefusalCase{"ResumeOfItsStart",
                      {"-r"},
                      {{"offered.txt", Seq(1000)}},
                      {{"offered.txt", Seq(1000).substr(0, 777)}},
                      {{"offered.txt", Seq(1000)}},
                      0}),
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
        if (rvxWait(0, 10) != 0) usleep(10000);  // at once on a hung-up line: sleep for real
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
