// The ZMODEM sender against a scripted receiver on the virtual null-modem (fake
// clock): the test decodes what the library sends with the frame reader and
// answers with frames of its own, so faults can be put exactly where they
// matter. One test against lrzsz's rz over pipes closes the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/zframe.h"
#include "engine/zmodem.h"
#include "peer.h"
#include "support.h"

namespace {

using kttest::FakeClock;
using kttest::RandomBytes;
using kttest::ReadFile;
using kttest::WriteFile;
using kttest::peer::kLib;
using kttest::peer::SameBytes;

constexpr uint8_t kCan = 0x18;

// What the application read after a step that finished a file.
struct Fact {
    std::string name;  // ktGetFileName
    int32_t kind, why, bytes;
    bool operator==(const Fact &o) const {
        return name == o.name && kind == o.kind && why == o.why && bytes == o.bytes;
    }
};

void PrintTo(const Fact &f, std::ostream *os) {
    *os << "{'" << f.name << "' " << f.kind << " " << f.why << " " << f.bytes << "}";
}

// What the scripted receiver saw of one file.
struct Got {
    std::string name;
    std::string info;  // the subpacket after ZFILE, whole
    std::string bytes;
    bool complete = false;  // ZEOF came at the end of what was held
};

class ZSenderTest : public kttest::peer::LinkTest {
  protected:
    // --- the receiver's settings and hooks --------------------------------------
    uint8_t flags_ = CANFDX | CANOVIO | CANFC32;
    uint16_t window_ = 0;
    // The frame the receiver leaves unanswered (ZRQINIT, ZSINIT, ZFILE, ZEOF,
    // ZFIN; ZDATA: no ZACK of its subpackets), 0xFF: none.
    uint8_t silentTo_ = 0xFF;
    int nakFiles_ = 0;                                            // ZFILEs still to answer with ZNAK
    std::vector<uint32_t> crcAsks_;  // the first ZFILE is answered with ZCRC of these lengths, in turn
    std::function<uint32_t(const Got &)> startAt_;                // ZRPOS of a new file (0)
    std::function<bool(const std::string &)> skip_;               // answer ZFILE with ZSKIP
    std::function<bool(uint32_t held, int32_t n)> damaged_;      // take a subpacket as damaged

    // --- what it saw -------------------------------------------------------------
    std::vector<Got> files_;
    std::vector<std::string> infos_;  // the subpacket of every ZFILE, in order
    std::vector<Fact> facts_;         // every step's file event, in order
    std::vector<uint32_t> crcAnswers_;  // the position field of each ZCRC the library sent
    Got offered_;                       // the file whose ZFILE was answered with ZCRC
    std::vector<uint8_t> types_;      // every header type, in order
    std::vector<uint8_t> dataKinds_;  // the encoding of each ZDATA header
    std::map<uint8_t, int> ends_;     // subpacket ends of file data
    std::string raw_;                 // every byte the library sent
    uint32_t held_ = 0, lastAck_ = 0, maxOut_ = 0;
    bool discarding_ = false;
    uint8_t pending_ = 0;  // the header whose subpacket is read next
    bool sinitEsc_ = false;
    int zrposSent_ = 0;

    ZReader rd_{};
    uint8_t buf_[kZSubpacketMax];

    void SetUp() override {
        LinkTest::SetUp();
        g_Plat.Yield = [] {};
        ktDebug(1);
    }

    void Hex(uint8_t type, uint32_t pos) {
        uint8_t p[4], out[kZHeaderMax];
        ZSetPos(p, pos);
        Put(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(ZEncodeHex(out, type, p))));
    }

    void Rinit() {
        uint8_t p[4] = {static_cast<uint8_t>(window_), static_cast<uint8_t>(window_ >> 8), 0, flags_};
        uint8_t out[kZHeaderMax];
        Put(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(ZEncodeHex(out, ZRINIT, p))));
    }

    // Asks for the data from pos, and hunts for the next header meanwhile: the
    // subpackets still on their way are not wanted.
    void Rpos(uint32_t pos) {
        zrposSent_++;
        discarding_ = true;
        ZExpectHeader(rd_);
        Hex(ZRPOS, pos);
    }

    void OnHeader() {
        uint8_t type = rd_.Header[0];
        uint32_t pos = ZPos(rd_.Header + 1);
        types_.push_back(type);
        switch (type) {
            case ZRQINIT:
                if (silentTo_ != ZRQINIT) Rinit();
                break;
            case ZSINIT:
            case ZFILE:
            case ZDATA:
                pending_ = type;
                if (type == ZSINIT) sinitEsc_ = (rd_.Header[1 + ZF0] & TESCCTL) != 0;
                if (type == ZDATA) {
                    dataKinds_.push_back(rd_.HeaderKind);
                    discarding_ = pos != held_;
                }
                ZExpectData(rd_, rd_.HeaderKind == ZBIN32);
                break;
            case ZEOF:
                if (silentTo_ != ZEOF && !files_.empty() && pos == held_ && !discarding_) {
                    files_.back().complete = true;
                    Rinit();
                }
                break;
            case ZFIN:
                if (silentTo_ != ZFIN) Hex(ZFIN, 0);
                break;
            case ZCRC:
                crcAnswers_.push_back(pos);
                if (crcAsks_.size() > crcAnswers_.size())
                    Hex(ZCRC, crcAsks_[crcAnswers_.size()]);
                else
                    Accept(offered_);
                break;
            default: break;
        }
    }

    void Accept(const Got &g) {
        held_ = startAt_ ? startAt_(g) : 0;
        lastAck_ = held_;
        files_.push_back(g);
        Rpos(held_);
    }

    void OnData() {
        std::string data(reinterpret_cast<char *>(buf_), static_cast<size_t>(rd_.Length));
        if (pending_ == ZSINIT) {
            if (silentTo_ != ZSINIT) Hex(ZACK, 0);
        } else if (pending_ == ZFILE) {
            Got g;
            g.info = data;
            g.name = data.c_str();
            infos_.push_back(data);
            if (silentTo_ == ZFILE) return;
            if (nakFiles_ > 0) {
                nakFiles_--;
                Hex(ZNAK, 0);
                return;
            }
            if (skip_ && skip_(g.name)) {
                Hex(ZSKIP, 0);
                return;
            }
            if (crcAsks_.size() > crcAnswers_.size()) {
                offered_ = g;
                Hex(ZCRC, crcAsks_[crcAnswers_.size()]);
                return;
            }
            Accept(g);
        } else if (pending_ == ZDATA && !discarding_) {
            if (damaged_ && damaged_(held_, rd_.Length)) {
                Rpos(held_);
                return;
            }
            ends_[rd_.End]++;
            files_.back().bytes += data;
            held_ += static_cast<uint32_t>(rd_.Length);
            maxOut_ = std::max(maxOut_, held_ - lastAck_);
            if ((rd_.End == ZCRCQ || rd_.End == ZCRCW) && silentTo_ != ZDATA) {
                lastAck_ = held_;
                Hex(ZACK, held_);
            }
        }
    }

    // Reads what the library sent and answers it.
    void Pump() {
        std::string in = Take();
        raw_ += in;
        for (char ch : in) {
            switch (ZFeed(rd_, static_cast<uint8_t>(ch), buf_, kZSubpacketMax)) {
                case kZHeader: OnHeader(); break;
                case kZData: OnData(); break;
                case kZBadData:
                    if (!discarding_) Rpos(held_);
                    break;
                default: break;
            }
        }
    }

    // Steps the library once a fake millisecond (the receiver answering after
    // each step) until it is idle; its result code, or 1 when it never ended.
    int32_t Run(uint32_t limitMs = 600000) {
        for (uint32_t t = 0; t < limitMs; t++) {
            Step();
            NoteFact();
            Pump();
            if (Par(ParState) == 0) return Par(ParErrorCode);
            FakeClock::Advance(1);
        }
        return 1;
    }

    void NoteFact() {
        if (Par(ParFileEvent) == KT_FILE_NONE) return;
        char name[1024];
        int32_t n = ktGetFileName(kLib, name, sizeof name);
        facts_.push_back(Fact{std::string(name, static_cast<size_t>(n > 0 ? n : 0)), Par(ParFileEvent),
                              Par(ParFileReason), Par(ParFileBytes)});
    }

    int32_t Start(const std::string &list) { return ktStartTx(kLib, list.c_str(), 1, KT_ZMODEM); }

    int Count(uint8_t type) const { return static_cast<int>(std::count(types_.begin(), types_.end(), type)); }
};

// Hex headers of a type in what the library sent.
size_t HexHeaders(const std::string &raw, uint8_t type) {
    static const char kDigits[] = "0123456789abcdef";
    const std::string head = std::string("**\x18" "B") + kDigits[type >> 4] + kDigits[type & 15];
    size_t n = 0;
    for (size_t i = 0; (i = raw.find(head, i)) != std::string::npos; i++) n++;
    return n;
}

// ---------------------------------------------------------------------------
// Whole transfers: one file, an empty one, a batch; with CRC-16 and CRC-32, and
// within a receiver's window.

struct TransferCase {
    const char *label;
    std::vector<size_t> sizes;
    uint8_t flags;
    uint16_t window;
};

void PrintTo(const TransferCase &c, std::ostream *os) { *os << c.label; }

const uint8_t kFull = CANFDX | CANOVIO | CANFC32;

const TransferCase kTransfers[] = {
    {"OneFile", {5000}, kFull, 0},
    {"Empty", {0}, kFull, 0},
    {"BlockExact", {2048}, kFull, 0},
    {"Batch", {3000, 70000}, kFull, 0},
    {"Crc16", {9000}, CANFDX | CANOVIO, 0},
    {"Window1024", {10000}, kFull, 1024},
    {"Window4096", {40000, 1}, kFull, 4096},
    {"Window4096Crc16", {20480}, CANFDX | CANOVIO, 4096},
    {"WindowOdd", {7000}, kFull, 1500},
};

class ZSenderTransferTest : public ZSenderTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(ZSenderTransferTest, FilesArriveIntact) {
    const TransferCase &c = GetParam();
    flags_ = c.flags;
    window_ = c.window;
    std::vector<std::string> sent;
    std::string list;
    for (size_t i = 0; i < c.sizes.size(); i++) {
        std::string name = "f" + std::to_string(i) + ".bin";
        sent.push_back(RandomBytes(c.sizes[i], 40 + static_cast<uint32_t>(i)));
        WriteFile(Path(name), sent.back());
        list += (i ? "," : "") + name;
    }
    ASSERT_EQ(Start(list), 1);
    ASSERT_EQ(Run(), 0) << Lines();

    EXPECT_EQ(raw_.compare(0, 3, "rz\r"), 0);
    EXPECT_EQ(raw_.substr(raw_.size() - 2), "OO");
    ASSERT_EQ(files_.size(), sent.size());
    size_t total = 0;
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(files_[i].name, "f" + std::to_string(i) + ".bin");
        // name NUL size mtime mode serial filesleft ...
        const std::string &info = files_[i].info;
        std::string rest = info.substr(files_[i].name.size() + 1);
        EXPECT_EQ(rest.substr(0, rest.find(' ')), std::to_string(sent[i].size())) << rest;
        EXPECT_NE(rest.find(" 100644 0 " + std::to_string(sent.size() - i) + " "), std::string::npos) << rest;
        EXPECT_TRUE(files_[i].complete);
        EXPECT_TRUE(SameBytes(files_[i].bytes, sent[i])) << files_[i].name;
        total += sent[i].size();
    }
    // CRC-32 only when the receiver allows it; every frame of data says so.
    for (uint8_t kind : dataKinds_) EXPECT_EQ(kind, (c.flags & CANFC32) ? ZBIN32 : ZBIN);
    EXPECT_EQ(Count(ZFIN), 1);
    EXPECT_EQ(Par(ParBytesSent), static_cast<int32_t>(total));
    EXPECT_EQ(Par(ParNakCount), 0);
    EXPECT_EQ(Rec(kLib).BytesAcked, static_cast<int32_t>(sent.back().size()));
    if (c.window) {
        EXPECT_LE(maxOut_, c.window);
        EXPECT_GT(ends_[ZCRCQ] + ends_[ZCRCW], 0);
    } else {
        EXPECT_EQ(ends_[ZCRCQ] + ends_[ZCRCW], 0);  // streaming: nothing to wait for
    }
    EXPECT_EQ(ends_[ZCRCE], static_cast<int>(sent.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ZSenderTransferTest, ::testing::ValuesIn(kTransfers),
                         [](const ::testing::TestParamInfo<TransferCase> &i) { return std::string(i.param.label); });

// Every byte of a ZDLE run goes out escaped, twice its size: where the
// subpacket length doubles inside one step (at 64 KiB and at 96 KiB on a clean
// line), the next subpacket must still fit what is left of the staging buffer.
TEST_F(ZSenderTest, EscapedRunsWhereTheSubpacketGrowsStayInTheStage) {
    std::string bytes = RandomBytes(128 * 1024, 6);
    // 60 KiB..68 KiB shifts where the steps begin, so that one begins a 4096-byte
    // subpacket before 96 KiB and stages an 8192-byte one of ZDLEs after it.
    for (const auto &run : {std::make_pair(60 * 1024, 8 * 1024), std::make_pair(96 * 1024, 16 * 1024)})
        for (int i = run.first; i < run.first + run.second; i++) bytes[static_cast<size_t>(i)] = static_cast<char>(ZDLE);
    WriteFile(Path("runs.bin"), bytes);
    ASSERT_EQ(Start("runs.bin"), 1);
    ASSERT_EQ(Run(), 0) << Lines();
    ASSERT_EQ(files_.size(), 1u);
    EXPECT_TRUE(SameBytes(files_[0].bytes, bytes));
}

// ---------------------------------------------------------------------------
// Escaping of control characters: asked for by the receiver (ZRINIT ESCCTL) or
// wanted by this side (then told with ZSINIT). Either way no control character
// but ZDLE itself leaves in a binary frame; hex headers keep their CR LF XON.

::testing::AssertionResult NoRawControl(const std::string &raw) {
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw.compare(i, 4, "**\x18" "B") == 0) {
            i += 4 + 14 + 2;  // type, 4 bytes and check in hex digits, CR, LF
            if (i < raw.size() && raw[i] == 0x11) i++;
            i--;
            continue;
        }
        uint8_t c = static_cast<uint8_t>(raw[i]);
        if ((c & 0x60) == 0 && c != ZDLE && !(c == '\r' && i < 3))
            return ::testing::AssertionFailure() << "control byte " << int(c) << " at " << i;
    }
    return ::testing::AssertionSuccess();
}

struct EscCase {
    const char *label;
    bool receiverAsks;
    bool weWant;
};

void PrintTo(const EscCase &c, std::ostream *os) { *os << c.label; }

class ZSenderEscTest : public ZSenderTest, public ::testing::WithParamInterface<EscCase> {};

TEST_P(ZSenderEscTest, NoControlCharacterOnTheLine) {
    const EscCase &c = GetParam();
    if (c.receiverAsks) flags_ |= ESCCTL;
    g_Settings.ZEscapeCtl = c.weWant ? 1 : 0;
    std::string bytes = RandomBytes(6000, 5);
    for (int i = 0; i < 256; i++) bytes[static_cast<size_t>(i)] = static_cast<char>(i);
    WriteFile(Path("ctl.bin"), bytes);
    ASSERT_EQ(Start("ctl.bin"), 1);
    ASSERT_EQ(Run(), 0) << Lines();
    ASSERT_EQ(files_.size(), 1u);
    EXPECT_TRUE(SameBytes(files_[0].bytes, bytes));
    EXPECT_TRUE(NoRawControl(raw_));
    // ZSINIT only when the receiver did not ask itself.
    EXPECT_EQ(Count(ZSINIT), c.receiverAsks ? 0 : 1);
    if (!c.receiverAsks) {
        EXPECT_TRUE(sinitEsc_);
    }
}

const EscCase kEscCases[] = {{"ReceiverAsks", true, false}, {"WeWant", false, true}, {"Both", true, true}};

INSTANTIATE_TEST_SUITE_P(Cases, ZSenderEscTest, ::testing::ValuesIn(kEscCases),
                         [](const ::testing::TestParamInfo<EscCase> &i) { return std::string(i.param.label); });

TEST_F(ZSenderTest, WithoutEscapingControlCharactersTravelRaw) {
    std::string bytes(256, '\0');
    for (int i = 0; i < 256; i++) bytes[static_cast<size_t>(i)] = static_cast<char>(i);
    WriteFile(Path("ctl.bin"), bytes);
    ASSERT_EQ(Start("ctl.bin"), 1);
    ASSERT_EQ(Run(), 0) << Lines();
    EXPECT_FALSE(NoRawControl(raw_));
    EXPECT_EQ(Count(ZSINIT), 0);
}

// ---------------------------------------------------------------------------
// Going back: a damaged subpacket anywhere in the file, or a receiver that
// holds part of the file already; the data from there must be the file's.
//
// The bytes that complete a header a drop may have cut ("x" twelve times) are
// no frame, and a web terminal prints them: they go out only when the ZRPOS
// dropped queued data (a paced line), never before the first data of a file.

struct BackCase {
    const char *label;
    uint32_t damagedAt;  // the subpacket that starts here is taken as damaged (~0: none)
    uint32_t startAt;    // the first ZRPOS
    uint16_t window;
    int32_t baud;        // of the library's end: 0 unpaced, where nothing is ever queued
    size_t resyncs;      // runs of resync bytes on the line
};

void PrintTo(const BackCase &c, std::ostream *os) { *os << c.label; }

class ZSenderBackTest : public ZSenderTest, public ::testing::WithParamInterface<BackCase> {};

TEST_P(ZSenderBackTest, DataFromThereIsRight) {
    const BackCase &c = GetParam();
    window_ = c.window;
    rvxSetLine(kLib, RVX_LINE_BAUD, c.baud);
    std::string bytes = RandomBytes(30000, 9);
    WriteFile(Path("back.bin"), bytes);
    bool once = false;
    damaged_ = [&](uint32_t held, int32_t) {
        if (once || held < c.damagedAt) return false;
        once = true;
        return true;
    };
    startAt_ = [&](const Got &) { return c.startAt; };
    ASSERT_EQ(Start("back.bin"), 1);
    ASSERT_EQ(Run(), 0) << Lines();
    ASSERT_EQ(files_.size(), 1u);
    EXPECT_TRUE(SameBytes(files_[0].bytes, bytes.substr(c.startAt)));
    EXPECT_EQ(once, c.damagedAt != ~0u);
    EXPECT_EQ(Par(ParNakCount), once ? 1 : 0);
    if (c.window) {
        EXPECT_LE(maxOut_, c.window);
    }
    const std::string resync(12, 'x');
    size_t runs = 0;
    for (size_t i = 0; (i = raw_.find(resync, i)) != std::string::npos; i += resync.size()) {
        runs++;
        EXPECT_EQ(raw_.compare(i + resync.size(), 2, "*\x18"), 0) << "a binary header follows";
    }
    EXPECT_EQ(runs, c.resyncs);
}

const BackCase kBackCases[] = {
    {"Whole", ~0u, 0, 0, 0, 0},
    {"FirstSubpacket", 0, 0, 0, 0, 0},
    {"Middle", 12000, 0, 0, 0, 0},
    {"LastSubpacket", 29696, 0, 0, 0, 0},
    {"Resume", ~0u, 12345, 0, 0, 0},
    {"ResumeAtEnd", ~0u, 30000, 0, 0, 0},
    {"ResumeThenDamage", 20000, 1111, 0, 0, 0},
    {"WindowMiddle", 12000, 0, 4096, 0, 0},
    {"PacedWhole", ~0u, 0, 0, 115200, 0},
    {"PacedMiddle", 12000, 0, 0, 115200, 1},  // data queued behind the damage is dropped
};

INSTANTIATE_TEST_SUITE_P(Cases, ZSenderBackTest, ::testing::ValuesIn(kBackCases),
                         [](const ::testing::TestParamInfo<BackCase> &i) { return std::string(i.param.label); });

TEST_F(ZSenderTest, ZrposWithoutProgressEndsWithRetryLimit) {
    WriteFile(Path("r.bin"), RandomBytes(20000, 3));
    damaged_ = [](uint32_t held, int32_t) { return held >= 4096; };
    ASSERT_EQ(Start("r.bin"), 1);
    EXPECT_EQ(Run(), KT_RETRY_LIMIT) << Lines();
    EXPECT_GE(zrposSent_, g_Settings.PacketTries * 2);
}

TEST_F(ZSenderTest, ZrposPastTheEndIsRefused) {
    WriteFile(Path("p.bin"), RandomBytes(100, 3));
    startAt_ = [](const Got &) { return 101u; };
    ASSERT_EQ(Start("p.bin"), 1);
    EXPECT_EQ(Run(), KT_OUT_OF_SYNC) << Lines();
}

// ---------------------------------------------------------------------------
// ZSKIP: at the announcement, and in the middle of the data.

TEST_F(ZSenderTest, SkippedFileGivesWayToTheNext) {
    std::string a = RandomBytes(5000, 1), b = RandomBytes(3000, 2);
    WriteFile(Path("a.bin"), a);
    WriteFile(Path("b.bin"), b);
    skip_ = [](const std::string &name) { return name == "a.bin"; };
    ASSERT_EQ(Start("a.bin,b.bin"), 1);
    ASSERT_EQ(Run(), 0) << Lines();
    ASSERT_EQ(files_.size(), 1u);
    EXPECT_EQ(files_[0].name, "b.bin");
    EXPECT_TRUE(SameBytes(files_[0].bytes, b));
    EXPECT_EQ(Count(ZFILE), 2);
}

TEST_F(ZSenderTest, SkipDuringDataDropsTheRest) {
    std::string a = RandomBytes(200000, 1), b = RandomBytes(3000, 2);
    WriteFile(Path("a.bin"), a);
    WriteFile(Path("b.bin"), b);
    ASSERT_EQ(Start("a.bin,b.bin"), 1);
    // Into the first file's data, then ZSKIP.
    for (int i = 0; i < 200 && (files_.empty() || files_[0].bytes.size() < 8192); i++) {
        Step();
        Pump();
        FakeClock::Advance(1);
    }
    ASSERT_EQ(files_.size(), 1u);
    ASSERT_LT(files_[0].bytes.size(), a.size());
    discarding_ = true;  // the rest of a.bin is not wanted: on to the next header
    ZExpectHeader(rd_);
    Hex(ZSKIP, 0);
    ASSERT_EQ(Run(), 0) << Lines();
    ASSERT_EQ(files_.size(), 2u);
    EXPECT_EQ(files_[1].name, "b.bin");
    EXPECT_TRUE(SameBytes(files_[1].bytes, b));
    EXPECT_FALSE(files_[0].complete);
}

// ---------------------------------------------------------------------------
// Ends: the receiver cancels, the receiver stays silent, the file is missing.

TEST_F(ZSenderTest, FiveCansCancel) {
    WriteFile(Path("c.bin"), RandomBytes(300000, 1));
    ASSERT_EQ(Start("c.bin"), 1);
    for (int i = 0; i < 50 && files_.empty(); i++) {
        Step();
        Pump();
    }
    ASSERT_EQ(files_.size(), 1u);
    discarding_ = true;
    Put(std::string(5, static_cast<char>(kCan)));
    EXPECT_EQ(Run(), KT_CANCELLED) << Lines();
    // The abort sequence tells the receiver this side has stopped too.
    EXPECT_NE(raw_.find(std::string(8, static_cast<char>(kCan))), std::string::npos);
}

TEST_F(ZSenderTest, FourCansAreNoCancel) {
    std::string bytes = RandomBytes(3000, 1);
    WriteFile(Path("c.bin"), bytes);
    Put(std::string(4, static_cast<char>(kCan)));
    ASSERT_EQ(Start("c.bin"), 1);
    ASSERT_EQ(Run(), 0) << Lines();
    EXPECT_TRUE(SameBytes(files_.at(0).bytes, bytes));
}

struct SilenceCase {
    const char *label;
    int stage;  // 0: no ZRINIT; 1: ZFILE unanswered; 2: ZEOF unanswered; 3: ZFIN unanswered
    int32_t code;
};

void PrintTo(const SilenceCase &c, std::ostream *os) { *os << c.label; }

class ZSenderSilenceTest : public ZSenderTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(ZSenderSilenceTest, RetriesThenGivesUp) {
    const SilenceCase &c = GetParam();
    WriteFile(Path("s.bin"), RandomBytes(2000, 1));
    ASSERT_EQ(Start("s.bin"), 1);
    const uint32_t start = FakeClock::Now;
    uint8_t silentAt = c.stage == 1 ? ZFILE : c.stage == 2 ? ZEOF : ZFIN;
    int seen = 0;
    int32_t result = 1;
    for (uint32_t t = 0; t < 300000; t++) {
        Step();
        if (c.stage == 0) {
            raw_ += Take();
        } else {
            std::string in = Take();
            // The receiver answers everything up to the stage at which it falls silent.
            for (char ch : in) {
                ZEvent e = ZFeed(rd_, static_cast<uint8_t>(ch), buf_, kZSubpacketMax);
                if (e == kZHeader && rd_.Header[0] == silentAt) {
                    types_.push_back(silentAt);
                    seen++;
                    if (silentAt == ZFILE) ZExpectData(rd_, rd_.HeaderKind == ZBIN32);
                    continue;
                }
                if (e == kZHeader) OnHeader();
                if (e == kZData && !(pending_ == ZFILE && seen)) OnData();
            }
        }
        if (Par(ParState) == 0) {
            result = Par(ParErrorCode);
            break;
        }
        FakeClock::Advance(1);
    }
    EXPECT_EQ(result, c.code) << Lines();
    const uint32_t took = FakeClock::Now - start;
    if (c.stage == 0) {
        // ZRQINIT again every 20 s until the start time-out.
        EXPECT_GE(took, static_cast<uint32_t>(g_Settings.StartTimeout));
        EXPECT_GE(HexHeaders(raw_, ZRQINIT), 3u);
        EXPECT_LE(HexHeaders(raw_, ZRQINIT), 4u);
    } else if (c.stage == 1) {
        // ZFILE once, then the start time-out (counted from ZFILE).
        EXPECT_EQ(seen, 1);
        EXPECT_GE(took, static_cast<uint32_t>(g_Settings.StartTimeout));
        EXPECT_LE(took, static_cast<uint32_t>(g_Settings.StartTimeout) + 10);
    } else if (c.stage == 3) {
        EXPECT_EQ(seen, 4);  // sent, then again over shorter waits
        EXPECT_GE(took, 4 * static_cast<uint32_t>(g_Settings.WaitFactor) * static_cast<uint32_t>(g_Settings.TimeUnit));
        EXPECT_LE(took, 5 * static_cast<uint32_t>(g_Settings.WaitFactor) * static_cast<uint32_t>(g_Settings.TimeUnit));
        EXPECT_NE(Lines().find("ZFIN not answered; every file was confirmed"), std::string::npos) << Lines();
    } else {
        EXPECT_GE(seen, 3);  // sent, then again on silence
        EXPECT_GE(took, 3 * ZAnswerMs());
        EXPECT_LE(took, 6 * ZAnswerMs());
    }
}

const SilenceCase kSilences[] = {
    {"NoReceiver", 0, KT_NO_STARTUP},
    {"ZfileUnanswered", 1, KT_TIMED_OUT},
    {"ZeofUnanswered", 2, KT_TIMED_OUT},
    // Every file was confirmed before ZFIN: an answer lost is no failure.
    {"ZfinUnanswered", 3, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZSenderSilenceTest, ::testing::ValuesIn(kSilences),
                         [](const ::testing::TestParamInfo<SilenceCase> &i) { return std::string(i.param.label); });

TEST_F(ZSenderTest, LostZackInWindowIsRecovered) {
    window_ = 2048;
    std::string bytes = RandomBytes(10000, 8);
    WriteFile(Path("w.bin"), bytes);
    ASSERT_EQ(Start("w.bin"), 1);
    // Hold back the first ZACK the receiver sends: the sender, its window full,
    // must not hang.
    bool dropped = false;
    for (uint32_t t = 0; t < 200000 && Par(ParState) != 0; t++) {
        Step();
        std::string in = Take();
        raw_ += in;
        for (char ch : in) {
            ZEvent e = ZFeed(rd_, static_cast<uint8_t>(ch), buf_, kZSubpacketMax);
            if (e == kZHeader) OnHeader();
            if (e == kZData) {
                bool ackDue = pending_ == ZDATA && !discarding_ && (rd_.End == ZCRCQ || rd_.End == ZCRCW);
                if (ackDue && !dropped) {
                    dropped = true;
                    files_.back().bytes.append(reinterpret_cast<char *>(buf_), static_cast<size_t>(rd_.Length));
                    held_ += static_cast<uint32_t>(rd_.Length);
                    lastAck_ = held_;
                    continue;
                }
                OnData();
            }
        }
        FakeClock::Advance(1);
    }
    ASSERT_TRUE(dropped);
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    ASSERT_EQ(files_.size(), 1u);
    EXPECT_TRUE(SameBytes(files_[0].bytes, bytes));
}

// A file of the list that cannot be sent (missing, a folder, no base name) is
// skipped and the batch goes on; so is one the receiver skips. Each file is
// reported once, in the step that finishes it, by its own name. The YMODEM
// sender, which cannot skip one, ends with -302 at such a name.
TEST_F(ZSenderTest, FilesThatCannotBeSentAreSkippedAndTheBatchGoesOn) {
    std::string a = RandomBytes(5000, 1), s = RandomBytes(4000, 2), b = RandomBytes(3000, 3);
    WriteFile(Path("a.bin"), a);
    WriteFile(Path("skip.bin"), s);
    WriteFile(Path("b.bin"), b);
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
    skip_ = [](const std::string &name) { return name == "skip.bin"; };
    ASSERT_EQ(Start("a.bin,missing.bin,sub,dir/,,skip.bin,b.bin"), 1);
    ASSERT_EQ(Run(), 0) << Lines();

    ASSERT_EQ(files_.size(), 2u);
    EXPECT_TRUE(SameBytes(files_[0].bytes, a));
    EXPECT_TRUE(SameBytes(files_[1].bytes, b));
    const std::vector<Fact> want = {
        {"a.bin", KT_FILE_DONE, KT_WHY_NONE, 5000},
        {"missing.bin", KT_FILE_SKIPPED, KT_WHY_CANNOT_OPEN, 0},
        {"sub", KT_FILE_SKIPPED, KT_WHY_CANNOT_OPEN, 0},
        {"dir/", KT_FILE_SKIPPED, KT_WHY_BAD_NAME, 0},
        {"", KT_FILE_SKIPPED, KT_WHY_BAD_NAME, 0},
        {"skip.bin", KT_FILE_SKIPPED, KT_WHY_BY_RECEIVER, 0},
        {"b.bin", KT_FILE_DONE, KT_WHY_NONE, 3000},
    };
    EXPECT_EQ(facts_, want);
    EXPECT_EQ(Par(ParFilesDone), 2);
    EXPECT_EQ(Par(ParFilesSkipped), 5);
    EXPECT_EQ(Par(ParFilesIncomplete), 0);
    // Files left and bytes left, this file's included: every name after it
    // counts, its bytes when it opens; a file the receiver is done with is
    // taken off.
    ASSERT_EQ(infos_.size(), 3u);
    const char *tails[] = {" 0 7 12000", " 0 2 7000", " 0 1 3000"};
    for (size_t i = 0; i < 3; i++) {
        const std::string &info = infos_[i];
        std::string tail = std::string(tails[i]) + '\0';
        ASSERT_GE(info.size(), tail.size());
        EXPECT_EQ(info.substr(info.size() - tail.size()), tail) << i << ": " << info.substr(info.find('\0') + 1);
    }

    for (const char *list : {"missing.bin,a.bin", "sub,a.bin", "dir/,a.bin"}) {
        ASSERT_EQ(ktStartTx(kLib, list, 1, 1), 1);
        for (int i = 0; i < 10 && Par(ParState) != 0; i++) Step();
        EXPECT_EQ(Par(ParErrorCode), KT_CANNOT_OPEN_FILE) << list;
    }
}

// A ZFILE sent again (the receiver did not understand it) says what the first
// said.
TEST_F(ZSenderTest, RepeatedZfileCarriesTheSameInformation) {
    WriteFile(Path("a.bin"), RandomBytes(5000, 1));
    WriteFile(Path("b.bin"), RandomBytes(3000, 2));
    nakFiles_ = 1;
    ASSERT_EQ(Start("a.bin,b.bin"), 1);
    ASSERT_EQ(Run(), 0) << Lines();
    ASSERT_EQ(infos_.size(), 3u);
    EXPECT_EQ(infos_[1], infos_[0]);
    EXPECT_NE(infos_[0].find(std::string(" 0 2 8000") + '\0'), std::string::npos);
}

// ---------------------------------------------------------------------------
// ZCRC: a receiver that holds part of a file asks for the CRC-32 of as many
// bytes of ours (0: of all of it) before it resumes.

// CRC-32 as ZMODEM sends it (reflected 0xEDB88320, from all ones, complemented),
// one bit at a time.
uint32_t Crc32Of(const std::string &bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; i++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// Bytes the file reads of one step, the most of any step.
struct ReadCounter {
    static int64_t Step, Most;
    static int32_t Read(int32_t file, void *buffer, int32_t count) {
        int32_t n = g_PlatDefault.FileRead(file, buffer, count);
        if (n > 0) Step += n;
        return n;
    }
};
int64_t ReadCounter::Step = 0, ReadCounter::Most = 0;

struct CrcCase {
    const char *label;
    size_t size;
    std::vector<uint32_t> asks;  // lengths, in turn, before the ZRPOS
    std::vector<size_t> covers;  // bytes each answer must be the CRC of
    uint32_t resume;             // the ZRPOS that follows
};

void PrintTo(const CrcCase &c, std::ostream *os) { *os << c.label; }

class ZSenderCrcTest : public ZSenderTest, public ::testing::WithParamInterface<CrcCase> {};

TEST_P(ZSenderCrcTest, ZcrcIsAnsweredWithTheCrcOfTheFilesStart) {
    const CrcCase &c = GetParam();
    std::string bytes = RandomBytes(c.size, 21);
    WriteFile(Path("part.bin"), bytes);
    crcAsks_ = c.asks;
    startAt_ = [&](const Got &) { return c.resume; };
    g_Plat.FileRead = ReadCounter::Read;
    ReadCounter::Most = 0;
    ASSERT_EQ(Start("part.bin"), 1);
    int32_t result = 1;
    for (int t = 0; t < 100000 && result == 1; t++) {
        ReadCounter::Step = 0;
        Step();
        ReadCounter::Most = std::max(ReadCounter::Most, ReadCounter::Step);
        Pump();
        if (Par(ParState) == 0) result = Par(ParErrorCode);
        FakeClock::Advance(1);
    }
    ASSERT_EQ(result, 0) << Lines();
    ASSERT_EQ(crcAnswers_.size(), c.covers.size());
    for (size_t i = 0; i < c.covers.size(); i++)
        EXPECT_EQ(crcAnswers_[i], Crc32Of(bytes.substr(0, c.covers[i]))) << i;
    ASSERT_EQ(files_.size(), 1u);
    EXPECT_TRUE(SameBytes(files_[0].bytes, bytes.substr(c.resume)));
    EXPECT_LE(ReadCounter::Most, 64 * 1024);
}

const CrcCase kCrcCases[] = {
    {"Prefix", 5000, {1000}, {1000}, 1000},
    {"Whole", 5000, {0}, {5000}, 0},
    {"AllOfIt", 5000, {5000}, {5000}, 5000},
    {"BeyondTheFile", 5000, {5001}, {5000}, 0},
    {"FarBeyond", 5000, {0xFFFFFFFFu}, {5000}, 0},
    // several steps of reading for each answer, and a second question
    {"LargeFile", 200000, {150000, 0}, {150000, 200000}, 150000},
    {"EmptyFile", 0, {0}, {0}, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZSenderCrcTest, ::testing::ValuesIn(kCrcCases),
                         [](const ::testing::TestParamInfo<CrcCase> &i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// Repeats a web terminal can follow: ZRQINIT no more often than sz sends it,
// and ZFILE never again on silence while a person is asked about the file.

TEST_F(ZSenderTest, ReceiverThatComesLateStillGetsTheTransfer) {
    std::string bytes = RandomBytes(3000, 11);
    WriteFile(Path("late.bin"), bytes);
    ASSERT_EQ(Start("late.bin"), 1);
    for (int t = 0; t < 25000; t++) {
        Step();
        raw_ += Take();
        FakeClock::Advance(1);
    }
    EXPECT_EQ(HexHeaders(raw_, ZRQINIT), 2u);  // at the start and 20 s later
    Rinit();  // the receiver starts, and says so first
    ASSERT_EQ(Run(), 0) << Lines();
    ASSERT_EQ(files_.size(), 1u);
    EXPECT_TRUE(SameBytes(files_[0].bytes, bytes));
}

TEST_F(ZSenderTest, ReceiverThatTakesItsTimeOverZfileGetsItOnce) {
    std::string bytes = RandomBytes(3000, 12);
    WriteFile(Path("ask.bin"), bytes);
    silentTo_ = ZFILE;
    ASSERT_EQ(Start("ask.bin"), 1);
    for (int t = 0; t < 100 && Count(ZFILE) == 0; t++) {
        Step();
        Pump();
    }
    ASSERT_EQ(Count(ZFILE), 1);
    for (int t = 0; t < 25000; t++) {
        FakeClock::Advance(1);
        Step();
        Pump();
    }
    EXPECT_EQ(Count(ZFILE), 1);
    ASSERT_EQ(Par(ParState), KT_ZTX_AWAIT_RPOS) << Lines();
    // The person accepts: the answer ZFILE had from the start.
    files_.push_back(Got{"ask.bin", "", "", false});
    Rpos(0);
    ASSERT_EQ(Run(), 0) << Lines();
    EXPECT_TRUE(SameBytes(files_[0].bytes, bytes));
    EXPECT_EQ(Count(ZFILE), 1);
}

// The receiver's first answer arriving one byte per step, whichever byte it is
// split at, starts the transfer all the same.
TEST_F(ZSenderTest, ZrinitSplitAtEveryByte) {
    std::string bytes = RandomBytes(1500, 4);
    WriteFile(Path("b.bin"), bytes);
    uint8_t p[4] = {0, 0, 0, kFull}, out[kZHeaderMax];
    std::string rinit(reinterpret_cast<char *>(out), static_cast<size_t>(ZEncodeHex(out, ZRINIT, p)));
    for (size_t cut = 1; cut < rinit.size(); cut++) {
        files_.clear();
        types_.clear();
        held_ = 0;
        rd_ = ZReader{};
        ASSERT_EQ(Start("b.bin"), 1);
        Step();
        Take();  // rz, ZRQINIT: answered by hand below
        Put(rinit.substr(0, cut));
        Step();
        // The header is whole after its 14 hex digits; CR LF XON only follow.
        if (cut < 4 + 14) {
            ASSERT_EQ(Par(ParState), KT_ZTX_INIT) << cut;
        }
        Put(rinit.substr(cut));
        ASSERT_EQ(Run(), 0) << cut << Lines();
        ASSERT_EQ(files_.size(), 1u) << cut;
        EXPECT_TRUE(SameBytes(files_[0].bytes, bytes)) << cut;
    }
}

// The wake time: a sender waiting for ZFILE's answer sleeps until it gives up
// on it (the start time-out), one streaming with room in the queue has work at
// once.
TEST_F(ZSenderTest, NextWakeFollowsTheWait) {
    WriteFile(Path("n.bin"), RandomBytes(100, 4));
    silentTo_ = ZFILE;
    ASSERT_EQ(Start("n.bin"), 1);
    for (int i = 0; i < 5; i++) {
        Step();
        Pump();
    }
    ASSERT_EQ(Par(ParState), KT_ZTX_AWAIT_RPOS);
    int32_t wake = ktGetParameter(kLib, ParNextWake);
    EXPECT_GT(wake, g_Settings.StartTimeout - 10);
    EXPECT_LE(wake, g_Settings.StartTimeout);
    Hex(ZRPOS, 0);
    EXPECT_EQ(ktGetParameter(kLib, ParNextWake), 0);
}

// ParNextWake promises what the step does: in every state of the sender, with
// the receiver silent, a step before the promised time does nothing (sends
// nothing, stays in its state) and the step at it acts.
struct WakeCase {
    const char *label;
    int32_t state;
    uint8_t silentTo;   // the receiver's silence that leaves the sender there
    int32_t escape;     // ZEscapeCtl: ZSINIT goes out
    uint16_t window;
    uint32_t crcAsk;    // ~0: none
    int32_t wake;       // what ParNextWake promises there, in ms
};

void PrintTo(const WakeCase &c, std::ostream *os) { *os << c.label; }

const WakeCase kWakeCases[] = {
    {"Begin", KT_ZTX_BEGIN, 0xFF, 0, 0, ~0u, 0},
    {"Init", KT_ZTX_INIT, ZRQINIT, 0, 0, ~0u, 20000},       // ZRQINIT again
    {"Sinit", KT_ZTX_SINIT, ZSINIT, 1, 0, ~0u, 10000},      // ZSINIT again
    {"File", KT_ZTX_FILE, 0xFF, 0, 0, ~0u, 0},
    {"AwaitRpos", KT_ZTX_AWAIT_RPOS, ZFILE, 0, 0, ~0u, 60000},  // the start time-out
    {"Data", KT_ZTX_DATA, 0xFF, 0, 0, ~0u, 0},
    {"AwaitAck", KT_ZTX_AWAIT_ACK, ZDATA, 0, 1024, ~0u, 10000},  // the data again
    {"Eof", KT_ZTX_EOF, ZEOF, 0, 0, ~0u, 10000},            // ZEOF again
    {"Fin", KT_ZTX_FIN, ZFIN, 0, 0, ~0u, 2000},             // ZFIN again
    {"Crc", KT_ZTX_CRC, 0xFF, 0, 0, 1000, 0},
};

class ZSenderWakeTest : public ZSenderTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(ZSenderWakeTest, StepActsAtTheWakeAndNotBefore) {
    const WakeCase &c = GetParam();
    silentTo_ = c.silentTo;
    g_Settings.ZEscapeCtl = c.escape;
    window_ = c.window;
    if (c.crcAsk != ~0u) crcAsks_ = {c.crcAsk};
    WriteFile(Path("w.bin"), RandomBytes(5000, 7));
    ASSERT_EQ(Start("w.bin"), 1);
    for (int i = 0; i < 200 && Par(ParState) != c.state; i++) {
        Step();
        Pump();
    }
    ASSERT_EQ(Par(ParState), c.state) << Lines();
    // In a state that waits, what follows a hex header (CR LF XON) may still
    // wait unread: work at once, and no answer. (A state with its work at hand
    // does that work in its next step whatever waits.)
    for (int i = 0; c.wake > 0 && i < 10 && ZBytesWaiting(kLib, Rec(kLib)); i++) Step();
    ASSERT_EQ(Par(ParState), c.state) << Lines();
    Take();
    const int32_t wake = ktGetParameter(kLib, ParNextWake);
    EXPECT_EQ(wake, c.wake);
    if (wake > 0) {
        FakeClock::Advance(static_cast<uint32_t>(wake - 1));
        Step();
        EXPECT_EQ(Par(ParState), c.state) << "acted before the wake";
        EXPECT_EQ(Take(), "") << "sent before the wake";
        FakeClock::Advance(1);
    }
    Step();
    EXPECT_TRUE(Par(ParState) != c.state || !Take().empty()) << "did nothing at the wake";
}

INSTANTIATE_TEST_SUITE_P(Cases, ZSenderWakeTest, ::testing::ValuesIn(kWakeCases),
                         [](const ::testing::TestParamInfo<WakeCase> &i) { return std::string(i.param.label); });

TEST(ZSenderWakeTable, EveryStateHasItsRow) {
    for (int32_t state = KT_ZTX_BEGIN; state <= KT_ZTX_CRC; state++)
        EXPECT_TRUE(std::any_of(std::begin(kWakeCases), std::end(kWakeCases),
                                [&](const WakeCase &c) { return c.state == state; }))
            << state;
}

// ---------------------------------------------------------------------------
// Against lrzsz's rz over pipes, in real time.

class ZSenderRzTest : public kttest::PipePeerTest {};

struct RzCase {
    const char *label;
    std::vector<std::string> args;  // after rz's path
    int32_t escCtl;                 // g_Settings.ZEscapeCtl
    size_t partial;                 // bytes of a.bin the receiver holds already (resume)
};

void PrintTo(const RzCase &c, std::ostream *os) { *os << c.label; }

class ZSenderRzCaseTest : public ZSenderRzTest, public ::testing::WithParamInterface<RzCase> {};

TEST_P(ZSenderRzCaseTest, RzReceivesIdenticalFiles) {
    const RzCase &c = GetParam();
    const char *rz = "/usr/bin/rz";
    if (access(rz, X_OK) != 0) GTEST_SKIP() << "rz is not installed (apt-get install lrzsz)";
    g_Plat.TickCount = g_PlatDefault.TickCount;
    rvxSetClock(nullptr);
    Acquire(0, 0);
    g_Settings.ZEscapeCtl = c.escCtl;
    g_Settings.ZResume = c.partial ? 1 : 0;
    std::string send = TempDir(), recv = TempDir(), err = TempDir() + "/stderr";
    const std::vector<std::pair<std::string, size_t>> files = {{"a.bin", 200000}, {"empty.bin", 0}, {"b.txt", 1025}};
    std::vector<std::string> sent;
    std::string list;
    for (size_t i = 0; i < files.size(); i++) {
        sent.push_back(RandomBytes(files[i].second, 90 + static_cast<uint32_t>(i)));
        WriteFile(send + "/" + files[i].first, sent.back());
        list += (i ? "," : "") + files[i].first;
    }
    if (c.partial) WriteFile(recv + "/a.bin", sent[0].substr(0, c.partial));
    ASSERT_GT(ktSetString(0, StrDirectory, send.c_str()), 0);
    std::vector<std::string> args = {rz};
    args.insert(args.end(), c.args.begin(), c.args.end());
    kttest::PipeChild child;
    ASSERT_TRUE(StartPeerProgram(args, recv, err, &child));
    std::string device = kttest::FdDevice(child.FromChild, child.ToChild);
    ASSERT_EQ(rvxOpen(0, device.c_str(), 0), 0);
    ASSERT_EQ(ktStartTx(0, list.c_str(), 1, KT_ZMODEM), 1);

    std::vector<std::string> lines;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ktGetParameter(0, ParState) != 0 && std::chrono::steady_clock::now() < limit) {
        int32_t before = ktGetParameter(0, ParState);
        ktDriver(0);
        for (std::string &l : kttest::Drain(0)) lines.push_back(l);
        if (ktGetParameter(0, ParState) == before) rvxWait(0, 5);
    }
    std::string tail;
    for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); i++) tail += "  " + lines[i] + "\n";
    ASSERT_EQ(ktGetParameter(0, ParState), 0) << "did not end\n" << tail << ReadFile(err);
    EXPECT_EQ(ktGetParameter(0, ParErrorCode), 0) << tail << ReadFile(err);
    int status = -1;
    // rvxWait answers at once on a hung-up line, and rz closes it a moment
    // before it exits: the wait for it sleeps for real.
    for (int i = 0; i < 3000 && !Reaped(&status); i++) usleep(10000);
    ASSERT_EQ(pid_, -1) << "rz did not exit\n" << ReadFile(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFile(err) << tail;
    for (size_t i = 0; i < files.size(); i++)
        EXPECT_TRUE(SameBytes(ReadFile(recv + "/" + files[i].first), sent[i])) << files[i].first;
    // A clean line needs no header sent twice and no going back.
    for (const std::string &l : lines) EXPECT_EQ(l.find(" again"), std::string::npos) << l;
    EXPECT_EQ(ktGetParameter(0, ParNakCount), 0);
    // A resumed file's data start near where the receiver's part ends (rz goes
    // back to a boundary of its own): most of that part is not sent again.
    if (c.partial) {
        EXPECT_LE(ktGetParameter(0, ParBytesSent), static_cast<int32_t>(200000 - c.partial * 3 / 4 + 1025));
    }
}

const RzCase kRzCases[] = {
    {"Plain", {"-q", "-y"}, 0, 0},
    {"RzEscapes", {"-q", "-y", "-e"}, 0, 0},
    {"WeEscape", {"-q", "-y"}, 1, 0},
    {"Window4096", {"-q", "-y", "-w", "4096"}, 0, 0},
    {"Resume", {"-q", "-r"}, 0, 50000},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZSenderRzCaseTest, ::testing::ValuesIn(kRzCases),
                         [](const ::testing::TestParamInfo<RzCase> &i) { return std::string(i.param.label); });

// Aborted in the middle of a file on a slow line, the sender leaves nothing
// queued: not a byte of the file goes out after ktAbort.
TEST_F(ZSenderTest, AbortDropsWhatIsQueued) {
    rvxSetLine(kLib, RVX_LINE_BAUD, 9600);
    WriteFile(Path("big.bin"), RandomBytes(200000, 12));
    ASSERT_EQ(Start("big.bin"), 1);
    for (uint32_t t = 0; t < 20000 && Par(ParState) != KT_ZTX_DATA; t++) {
        Step();
        Pump();
        FakeClock::Advance(1);
    }
    ASSERT_EQ(Par(ParState), KT_ZTX_DATA) << Lines();
    Step();
    ASSERT_GT(rvxTxQue(kLib), 0) << "the case needs data queued";
    ASSERT_EQ(ktAbort(kLib), 0);
    EXPECT_EQ(rvxTxQue(kLib), 0);
    Take();
    FakeClock::Advance(10000);
    rvxWait(kttest::peer::kPeer, 0);
    EXPECT_EQ(Take(), "") << "bytes went out after the abort";
}

}  // namespace
