// The Kermit sender and receiver against a scripted peer on the virtual
// null-modem with the fake clock: each negotiation outcome, a packet lost in a
// window, a NAK for a packet still in the window, a damaged ACK, the peer's
// error packet, the file and batch interruption, a refused attribute, and
// silence.
#include <sys/stat.h>
#include <utime.h>

#include <map>
#include <string>
#include <vector>

#include "engine/kermit.h"
#include "peer.h"
#include "support.h"

namespace {

using kttest::FakeClock;
using kttest::RandomBytes;
using kttest::ReadFile;
using kttest::WriteFile;
using kttest::peer::kLib;
using kttest::peer::kPeer;

struct Pkt {
    uint8_t seq, type;
    std::string data;
};

class KermitPeerTest : public kttest::peer::LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        g_Plat.Yield = [] {};
    }

    // What the library wrote, as packets read with check `check_`.
    std::vector<Pkt> Read() {
        std::vector<Pkt> out;
        std::string bytes = Take();
        const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes.data());
        int32_t n = static_cast<int32_t>(bytes.size());
        while (n > 0) {
            int32_t used = 0;
            KEvent e = KFeed(reader_, p, n, &used);
            p += used;
            n -= used;
            if (e != kKPacket) continue;
            KPacket k;
            int32_t check = check_;
            if (!KParse(reader_.Body, reader_.Have, check, &k) && !KParse(reader_.Body, reader_.Have, 1, &k)) {
                damagedIn_++;
                continue;
            }
            out.push_back({k.Seq, k.Type, std::string(reinterpret_cast<const char *>(k.Data), k.Length)});
        }
        return out;
    }

    void Send(uint8_t seq, uint8_t type, const std::string &data, int32_t check = -1) {
        uint8_t wire[kKPacketMax];
        int32_t n = KBuildPacket(wire, seq, type, reinterpret_cast<const uint8_t *>(data.data()),
                                 static_cast<int32_t>(data.size()), check < 0 ? check_ : check, longOk_ ? 94 : 94, 0x0D);
        Put(std::string(reinterpret_cast<char *>(wire), n));
    }

    static std::string Init(const KInit &i) {
        uint8_t b[32];
        int32_t n = KEncodeInit(i, b);
        return std::string(reinterpret_cast<char *>(b), n);
    }

    static std::string Decode(const std::string &field, const KCoding &c) {
        std::string out;
        int32_t at = 0;
        uint8_t buf[10000];
        while (at < static_cast<int32_t>(field.size())) {
            int32_t n = KDecode(c, reinterpret_cast<const uint8_t *>(field.data()), static_cast<int32_t>(field.size()),
                                &at, buf, sizeof buf);
            if (n <= 0) return out + "<malformed>";
            out.append(reinterpret_cast<char *>(buf), n);
        }
        return out;
    }

    // Steps the library `ms` fake milliseconds, one step a millisecond, handing
    // each step's packets to `answer`. Stops once the library is idle.
    template <class F>
    void Run(uint32_t ms, F answer) {
        for (uint32_t t = 0; t < ms; t++) {
            Step();
            for (const Pkt &p : Read()) answer(p);
            facts_.push_back(Par(ParFileEvent));
            if (Par(ParState) == 0) {
                for (const Pkt &p : Read()) answer(p);
                return;
            }
            FakeClock::Advance(1);
        }
    }

    KReader reader_{};
    int32_t check_ = 1;
    bool longOk_ = false;
    int damagedIn_ = 0;
    std::vector<int32_t> facts_;
};

// Zones for the attribute dates, which peers write and read as local time:
// fixed offsets, and one that moves to summer time at 2024-03-31 01:00 UTC.
int32_t Utc(uint32_t) { return 0; }
int32_t NineEast(uint32_t) { return 9 * 3600; }
int32_t FiveWest(uint32_t) { return -5 * 3600; }
int32_t CentralEurope(uint32_t t) { return t < 1711846800u ? 3600 : 7200; }

struct ZoneRow {
    const char *label;
    int32_t (*offset)(uint32_t);
    uint32_t utc;      // the file's time
    const char *text;  // the attribute's date, that time on the zone's clock
};
const ZoneRow kZoneRows[] = {
    {"UTC", Utc, 1700000000, "20231114 22:13:20"},
    {"nine hours east", NineEast, 1700000000, "20231115 07:13:20"},
    {"five hours west, the day before", FiveWest, 1700000000, "20231114 17:13:20"},
    {"before the change to summer time", CentralEurope, 1711845000, "20240331 01:30:00"},
    {"after the change to summer time", CentralEurope, 1711848600, "20240331 03:30:00"},
};

// The date attribute in an attribute field, or "" when there is none.
std::string DateAttribute(const std::string &a) {
    for (size_t i = 0; i + 1 < a.size();) {
        const size_t len = static_cast<size_t>(KUnChar(static_cast<uint8_t>(a[i + 1])));
        if (a[i] == '#') return a.substr(i + 2, len);
        i += 2 + len;
    }
    return "";
}

// --- the library sends ----------------------------------------------------------

// A scripted receiver: answers S with `init`, ACKs every packet, gathers the
// files; hooks change one answer each.
class KSenderTest : public KermitPeerTest {
  protected:
    KInit init_ = KInitDefaults();
    std::map<std::string, std::string> got_;
    std::string current_;
    std::map<int, int> arrivals_;  // data packets by sequence number
    std::vector<uint8_t> types_;
    std::vector<std::string> eofData_;
    bool sawAttributes_ = false;
    std::string attrData_;   // the last attribute packet's data field
    int dropFirst_ = -1;     // this data packet's first arrival is lost
    int nakWhenSeen_ = -1;   // this data packet's first arrival is answered with N
    int damageAckOf_ = -1;   // the ACK of this data packet goes out damaged, once
    int loseAckOf_ = -1;     // the ACK of this data packet's first arrival is lost
    std::string ackData_;    // data of the ACK to the first data packet ("X", "Z")
    std::string attrAnswer_ = "Y";
    int errorAt_ = -1;       // ==> E instead of the ACK of this data packet
    bool silent_ = false;
    KCoding coding_{'#', 0, 0, 1};
    uint8_t expected_ = 0;
    bool have_[64] = {};
    std::string held_[64];

    void Start(const std::vector<std::pair<std::string, std::string>> &files) {
        std::string list;
        for (const auto &f : files) {
            WriteFile(Path(f.first), f.second);
            list += (list.empty() ? "" : ",") + f.first;
        }
        ASSERT_EQ(ktStartTx(kLib, list.c_str(), 1, KT_KERMIT), 1);
    }

    void Answer(const Pkt &p) {
        types_.push_back(p.type);
        if (silent_) return;
        switch (p.type) {
            case 'S': {
                KInit theirs = KParseInit(reinterpret_cast<const uint8_t *>(p.data.data()), static_cast<int32_t>(p.data.size()));
                KAgreed a = KAgree(init_, theirs);
                coding_ = KCoding{theirs.Qctl, a.Qbin, a.Rept, 1};
                Send(p.seq, 'Y', Init(init_), 1);
                check_ = a.Check;
                return;
            }
            case 'F':
                current_ = Decode(p.data, coding_);
                got_[current_] = "";
                expected_ = (p.seq + 1) & 63;
                break;
            case 'A':
                sawAttributes_ = true;
                attrData_ = p.data;
                expected_ = (p.seq + 1) & 63;
                Send(p.seq, 'Y', attrAnswer_);
                attrAnswer_ = "Y";  // the first file's only
                return;
            case 'D': {
                int n = ++arrivals_[p.seq];
                if (p.seq == dropFirst_ && n == 1) return;
                if (p.seq == nakWhenSeen_ && n == 1) {
                    Send(p.seq, 'N', "");
                    return;
                }
                if (p.seq == errorAt_) {
                    Send(p.seq, 'E', "disk full");
                    return;
                }
                if (p.seq == dropFirst_ + 1 && arrivals_[dropFirst_] == 1) Send(static_cast<uint8_t>(dropFirst_), 'N', "");
                // Held until the packets before it came, as a receiver's window does.
                if (((p.seq - expected_) & 63) < 32 && !have_[p.seq]) {
                    have_[p.seq] = true;
                    held_[p.seq] = Decode(p.data, coding_);
                }
                while (have_[expected_]) {
                    got_[current_] += held_[expected_];
                    have_[expected_] = false;
                    expected_ = (expected_ + 1) & 63;
                }
                std::string data = ackData_;  // the first data packet's answer only
                ackData_.clear();
                if (p.seq == damageAckOf_ && n == 1) {
                    uint8_t wire[100];
                    int32_t len = KBuildPacket(wire, p.seq, 'Y', nullptr, 0, check_, 94, 0x0D);
                    wire[len - 2] ^= 1;  // the check
                    Put(std::string(reinterpret_cast<char *>(wire), len));
                    return;
                }
                if (p.seq == loseAckOf_ && n == 1) return;
                Send(p.seq, 'Y', data);
                return;
            }
            case 'Z': eofData_.push_back(p.data); break;
            default: break;
        }
        Send(p.seq, 'Y', "");
    }

    void Go(uint32_t ms = 120000) {
        Run(ms, [this](const Pkt &p) { Answer(p); });
    }

    static KInit Full(int32_t window, int32_t length, uint8_t check) {
        KInit i = KInitDefaults();
        i.MaxLength = 94;
        i.Check = check;
        i.Rept = '~';
        i.Qbin = 'Y';
        i.Capas = kKCapaLong | kKCapaWindows | kKCapaAttributes;
        i.Window = window;
        i.LongLength = length;
        return i;
    }
};

TEST_F(KSenderTest, EachNegotiationOutcomeCarriesTheFile) {
    struct Row {
        const char *label;
        KInit init;
        bool attributes;
        int32_t check;
    };
    const Row rows[] = {
        {"first edition: defaults", KInitDefaults(), false, 1},
        {"windows, long, CRC", Full(8, 2000, '3'), true, 3},
        {"a check the sender does not ask for: type 1", Full(1, 500, '2'), true, 1},
    };
    const std::string bytes = RandomBytes(20000, 3) + std::string(500, '\0');
    for (const Row &w : rows) {
        SCOPED_TRACE(w.label);
        init_ = w.init;
        check_ = 1;
        got_.clear();
        sawAttributes_ = false;
        Start({{"n.bin", bytes}});
        Go();
        ASSERT_EQ(Par(ParErrorCode), 0) << Lines();
        EXPECT_TRUE(kttest::peer::SameBytes(got_["n.bin"], bytes));
        EXPECT_EQ(sawAttributes_, w.attributes);
        EXPECT_EQ(check_, w.check);
        EXPECT_EQ(Par(ParFilesDone), 1);
    }
}

TEST_F(KSenderTest, TheFileTimeGoesAsTheLocalClockReadsIt) {
    init_ = Full(8, 2000, '3');
    for (const ZoneRow &z : kZoneRows) {
        SCOPED_TRACE(z.label);
        g_Plat.UtcOffset = z.offset;
        attrData_.clear();
        Start({{"t.bin", "time"}});
        const utimbuf times = {z.utc, z.utc};
        ASSERT_EQ(utime(Path("t.bin").c_str(), &times), 0);
        Go();
        ASSERT_EQ(Par(ParErrorCode), 0) << Lines();
        EXPECT_EQ(DateAttribute(attrData_), z.text);
    }
}

// A packet lost in a window, a NAK for a packet still in it, a damaged ACK:
// only the packet concerned goes again.
TEST_F(KSenderTest, RecoveryResendsOnlyThePacketConcerned) {
    struct Row {
        const char *label;
        int drop, nak, damage;
        int resent;
    };
    const Row rows[] = {{"lost in the window", 5, -1, -1, 5},
                        {"NAK for one still in the window", -1, 6, -1, 6},
                        {"damaged ACK", -1, -1, 4, 4}};
    // Few enough packets that no sequence number comes twice (a resend halves
    // the packets made after it).
    const std::string bytes = RandomBytes(20000, 4);
    for (const Row &w : rows) {
        SCOPED_TRACE(w.label);
        init_ = Full(8, 1000, '3');
        check_ = 1;
        got_.clear();
        arrivals_.clear();
        dropFirst_ = w.drop, nakWhenSeen_ = w.nak, damageAckOf_ = w.damage;
        Start({{"r.bin", bytes}});
        Go();
        ASSERT_EQ(Par(ParErrorCode), 0) << Lines();
        EXPECT_TRUE(kttest::peer::SameBytes(got_["r.bin"], bytes));
        for (const auto &a : arrivals_) EXPECT_EQ(a.second, a.first == w.resent ? 2 : 1) << "packet " << a.first;
    }
}

// The line keeps order: the ACK of a later packet says the earlier one's was
// lost, and that packet goes again at once rather than after a silence.
TEST_F(KSenderTest, ALostAckIsMadeGoodBeforeAnyTimeout) {
    init_ = Full(8, 1000, '3');
    loseAckOf_ = 4;
    const std::string bytes = RandomBytes(20000, 8);
    const uint32_t start = FakeClock::Now;
    Start({{"l.bin", bytes}});
    Go();
    ASSERT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_TRUE(kttest::peer::SameBytes(got_["l.bin"], bytes));
    EXPECT_EQ(arrivals_[4], 2);
    EXPECT_LT(FakeClock::Now - start, KTimeoutMs());
}

TEST_F(KSenderTest, ThePeersErrorPacketEndsTheTransferWithItsText) {
    init_ = Full(4, 1000, '3');
    errorAt_ = 4;
    Start({{"e.bin", RandomBytes(20000, 5)}});
    Go();
    EXPECT_EQ(Par(ParErrorCode), KT_CANCELLED);
    EXPECT_TRUE(HasLine("!COM1: peer: disk full")) << Lines();
}

TEST_F(KSenderTest, InterruptionsAndRefusalsSkipTheFile) {
    struct Row {
        const char *label;
        std::string ack, attr;
        int32_t result, done, skipped;
        bool secondSent;
    };
    const Row rows[] = {{"file interrupted", "X", "Y", 0, 1, 1, true},
                        {"batch interrupted", "Z", "Y", KT_CANCELLED, 0, 1, false},
                        {"refused by its length", "", "N1", 0, 1, 1, true}};
    for (const Row &w : rows) {
        SCOPED_TRACE(w.label);
        init_ = Full(4, 1000, '3');
        check_ = 1;
        got_.clear();
        eofData_.clear();
        ackData_ = w.ack;
        attrAnswer_ = w.attr;
        Start({{"one.bin", RandomBytes(30000, 6)}, {"two.bin", "second"}});
        Go();
        EXPECT_EQ(Par(ParErrorCode), w.result) << Lines();
        EXPECT_EQ(Par(ParFilesDone), w.done);
        EXPECT_EQ(Par(ParFilesSkipped), w.skipped);
        ASSERT_FALSE(eofData_.empty());
        EXPECT_EQ(eofData_[0], "D");  // the receiver is told to discard it
        EXPECT_EQ(got_.count("two.bin") == 1 && got_["two.bin"] == "second", w.secondSent);
    }
}

TEST_F(KSenderTest, SilenceEndsTheStartAndTheData) {
    ktSetParameter(kLib, ParStartTimeout, 20);
    silent_ = true;
    Start({{"s.bin", "x"}});
    Go(60000);
    EXPECT_EQ(Par(ParErrorCode), KT_NO_STARTUP);
    EXPECT_GT(std::count(types_.begin(), types_.end(), 'S'), 2);  // asked again on silence
    // Silent after the data began: each packet goes ParRetryLimit times, then an
    // error packet tells the receiver.
    silent_ = false;
    types_.clear();
    init_ = Full(4, 1000, '3');
    check_ = 1;
    errorAt_ = -1;
    dropFirst_ = 3;
    Start({{"s.bin", RandomBytes(5000, 7)}});
    Run(200000, [this](const Pkt &p) {
        if (p.type == 'D') silent_ = true;
        Answer(p);
    });
    EXPECT_EQ(Par(ParErrorCode), KT_RETRY_LIMIT);
    EXPECT_EQ(types_.back(), 'E');
}

// The Send-Init goes again every 5 s; a start timeout between two sendings
// ends the start when it is out, not at the sending after it.
TEST_F(KSenderTest, TheStartEndsWhenItsTimeoutIsOut) {
    ktSetParameter(kLib, ParStartTimeout, 12);
    silent_ = true;
    Start({{"s.bin", "x"}});
    Go(11900);
    EXPECT_NE(Par(ParState), 0);
    Go(200);
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), KT_NO_STARTUP);
}

// --- the library receives ----------------------------------------------------------

class KReceiverTest : public KermitPeerTest {
  protected:
    std::vector<Pkt> answers_;
    void Begin() {
        ASSERT_EQ(ktStartRx(kLib, nullptr, KT_KERMIT, 1), 1);
        Step();
    }
    void Steps(int n = 3) {
        for (int i = 0; i < n; i++) {
            Step();
            for (const Pkt &p : Read()) answers_.push_back(p);
            facts_.push_back(Par(ParFileEvent));
        }
    }
    // The sender's side of the exchange up to the file's data: S (check 1,
    // window 8), F, A with the length.
    void Open(const std::string &name, const std::string &attributes) {
        KInit i = KInitDefaults();
        i.Check = '3';
        i.Capas = kKCapaWindows | kKCapaAttributes;
        i.Window = 8;
        Send(0, 'S', Init(i), 1);
        Steps();
        check_ = 3;
        Send(1, 'F', name);
        Steps();
        Send(2, 'A', attributes);
        Steps();
    }
    std::string Answered(uint8_t type) const {
        std::string s;
        for (const Pkt &p : answers_)
            if (p.type == type) s += std::to_string(p.seq) + " ";
        return s;
    }
};

TEST_F(KReceiverTest, AGapIsAskedForAndThePacketsWrittenInOrder) {
    Begin();
    Open("g.bin", "1!9");
    Send(3, 'D', "abc");
    Send(5, 'D', "ghi");
    Steps();
    EXPECT_EQ(Answered('N'), "4 ");
    Send(4, 'D', "def");
    Steps();
    Send(6, 'Z', "");
    Steps();
    Send(7, 'B', "");
    Steps();
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_EQ(ReadFile(Path("g.bin")), "abcdefghi");
    EXPECT_EQ(Answered('Y'), "0 1 2 3 5 4 6 7 ");
}

TEST_F(KReceiverTest, ADamagedPacketAndSilenceAreAskedForAgainUpToTheLimit) {
    ktSetParameter(kLib, ParRetryLimit, 3);
    Begin();
    Open("d.bin", "1!3");
    uint8_t wire[100];
    int32_t len = KBuildPacket(wire, 3, 'D', reinterpret_cast<const uint8_t *>("abc"), 3, 3, 94, 0x0D);
    wire[5] ^= 0x20;
    Put(std::string(reinterpret_cast<char *>(wire), len));
    Steps();
    EXPECT_EQ(Answered('N'), "3 ");
    for (int i = 0; i < 4 && Par(ParState) != 0; i++) {
        FakeClock::Advance(KTimeoutMs() + 1);
        Steps();
    }
    EXPECT_EQ(Par(ParErrorCode), KT_RETRY_LIMIT);
    EXPECT_EQ(Answered('N'), "3 3 3 ");
    EXPECT_EQ(answers_.back().type, 'E');
    EXPECT_EQ(Par(ParFilesIncomplete), 1);
}

TEST_F(KReceiverTest, AFileTooLargeIsRefusedByItsAttributes) {
    Begin();
    Open("big.bin", "1+99999999999");
    ASSERT_FALSE(answers_.empty());
    EXPECT_EQ(answers_.back().data, "N1");
    Send(3, 'Z', "D");
    Steps();
    EXPECT_TRUE(std::find(facts_.begin(), facts_.end(), KT_FILE_SKIPPED) != facts_.end());
    EXPECT_EQ(Par(ParFileReason), KT_WHY_NONE);  // read in its own step above
    EXPECT_FALSE(kttest::FilesIn(dir_).count("big.bin") && !ReadFile(Path("big.bin")).empty());
    Send(4, 'B', "");
    Steps();
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_EQ(Par(ParFilesSkipped), 1);
}

TEST_F(KReceiverTest, TheDateAttributeIsReadAsLocalTime) {
    for (const ZoneRow &z : kZoneRows) {
        SCOPED_TRACE(z.label);
        g_Plat.UtcOffset = z.offset;
        check_ = 1;
        Begin();
        Open("t.bin", std::string("1!4#") + static_cast<char>(KToChar(static_cast<int32_t>(strlen(z.text)))) + z.text);
        Send(3, 'D', "time");
        Send(4, 'Z', "");
        Send(5, 'B', "");
        Steps(6);
        ASSERT_EQ(Par(ParErrorCode), 0) << Lines();
        struct stat st;
        ASSERT_EQ(stat(Path("t.bin").c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint32_t>(st.st_mtime), z.utc);
    }
}

TEST_F(KReceiverTest, TheSendersErrorPacketEndsWithItsTextAndKeepsThePart) {
    Begin();
    Open("p.bin", "1$1000");
    Send(3, 'D', "part");
    Steps();
    Send(4, 'E', "user cancelled");
    Steps();
    EXPECT_EQ(Par(ParErrorCode), KT_CANCELLED);
    EXPECT_TRUE(HasLine("!COM1: peer: user cancelled")) << Lines();
    EXPECT_EQ(ReadFile(Path("p.bin")), "part");
    EXPECT_EQ(Par(ParFilesIncomplete), 1);
}

TEST_F(KReceiverTest, AHostileNameIsRefusedAtItsFirstDataPacket) {
    Begin();
    KInit i = KInitDefaults();
    Send(0, 'S', Init(i), 1);
    Steps();
    Send(1, 'F', "..");
    Steps();
    Send(2, 'D', "evil");
    Steps();
    ASSERT_FALSE(answers_.empty());
    EXPECT_EQ(answers_.back().data, "X");  // the sender is asked to stop the file
    Send(3, 'Z', "D");
    Steps();
    Send(4, 'B', "");
    Steps();
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_EQ(Par(ParFilesSkipped), 1);
}

}  // namespace
