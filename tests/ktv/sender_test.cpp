// The sender against a scripted receiver on the virtual null-modem: the bytes of
// its packets, the packet sizes it picks, the hold after a file's first packet,
// its retries and time-outs, how it ends and what it tells the peer then.
#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "peer.h"

namespace {

using kttest::Drain;
using kttest::FakeClock;
using kttest::RandomBytes;
using kttest::WriteFile;
using namespace kttest::peer;

// A case prints as its name in failure messages.
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(c.name, os) {
    return os << c.name;
}

// One unit of what the sender writes: a whole packet, or a single byte (EOT, CAN).
struct Frame {
    char kind = 0;
    int block = -1;
    bool complementOk = false;
    bool checkOk = false;
    bool zero = false;  // packet 0 of a batch file, or the end-of-batch packet
    int file = 1;       // which file of the list the frame belongs to, from 1
    std::string data;
    std::string raw;
    bool IsPacket() const { return kind == kSoh || kind == kStx; }
};

class SenderTest : public LinkTest {
  protected:
    using Reply = std::function<std::string(const Frame &)>;

    void Start(const std::string &list, int32_t oneK, bool batch) {
        batch_ = batch;
        ASSERT_EQ(ktStartTx(kLib, list.c_str(), oneK, batch ? 1 : 0), 1);
    }

    // The receiver's start character; it also tells the parser which check follows.
    void Ask(char start) {
        start_ = start;
        Put(Bytes(start));
    }

    // A receiver that takes everything: ACK (none in 'G' mode), and the start
    // character again after a file's packet 0 and after each EOT of a batch.
    std::string Accept(const Frame &f) const {
        const std::string ack = start_ == 'G' ? "" : Bytes(kAck);
        if (f.kind == kEot) return Bytes(kAck) + (batch_ ? Bytes(start_) : "");
        if (!f.IsPacket()) return "";
        if (f.zero) return ack + (f.data[0] ? Bytes(start_) : "");
        return ack;
    }

    // Steps the sender until a step ends the transfer or maxCalls have run, handing
    // every complete frame it writes to reply and putting the answer on the line.
    // The clock moves msPerCall_ before each call; with 0 it moves only to end a
    // hold. Returns the last ktDriver result.
    int32_t Run(const Reply &reply, int maxCalls = 20000) {
        int32_t r = 0;
        for (int i = 0; i < maxCalls; i++) {
            FakeClock::Advance(msPerCall_);
            r = Step();
            if (r == KT_HOLD) {
                holds_++;
                if (!msPerCall_) FakeClock::Advance(static_cast<uint32_t>(g_Settings.TimeUnit) >> 2);
            }
            Collect(reply);
            if (onCall_) onCall_();
            if (r <= 0) break;
        }
        return r;
    }
    int32_t Run() {
        return Run([this](const Frame &f) { return Accept(f); });
    }

    void Collect(const Reply &reply) {
        std::string got = Take();
        wire_ += got;
        pending_ += got;
        Frame f;
        while (Parse(&f)) {
            frames_.push_back(f);
            if (reply) Put(reply(f));
        }
    }

    bool Parse(Frame *f) {
        if (pending_.empty()) return false;
        *f = Frame{};
        f->kind = pending_[0];
        f->file = file_;
        size_t length = 1;
        if (f->IsPacket()) {
            size_t n = f->kind == kStx ? 1024 : 128;
            Check check = CheckFor(start_);
            length = 3 + n + (check == Check::Sum ? 1 : 2);
            if (pending_.size() < length) return false;
            f->block = static_cast<uint8_t>(pending_[1]);
            f->complementOk = static_cast<uint8_t>(pending_[2]) == 255 - f->block;
            f->data = pending_.substr(3, n);
            f->checkOk = pending_.substr(3 + n, length - 3 - n) == CheckBytes(f->data, check);
            // In a batch a block 0 before any data packet of the file is its packet 0;
            // a later block 0 is data packet 256.
            f->zero = batch_ && f->block == 0 && !dataSeen_;
            if (!f->zero) dataSeen_ = true;
        } else if (f->kind == kEot) {
            dataSeen_ = false;
            file_++;
        }
        f->raw = pending_.substr(0, length);
        pending_.erase(0, length);
        return true;
    }

    std::vector<Frame> Packets(bool zeros = false) const {
        std::vector<Frame> p;
        for (const Frame &f : frames_)
            if (f.IsPacket() && f.zero == zeros) p.push_back(f);
        return p;
    }

    int Count(char kind) const {
        int n = 0;
        for (const Frame &f : frames_) n += f.kind == kind;
        return n;
    }

    // Steps without moving the clock until ktDriver returns state (or ends).
    int32_t StepTo(int32_t state, int maxCalls = 50) {
        int32_t r = 0;
        for (int i = 0; i < maxCalls; i++) {
            r = Step();
            if (r == state || r <= 0) break;
        }
        return r;
    }

    char start_ = 'C';
    bool batch_ = false;
    uint32_t msPerCall_ = 0;
    std::function<void()> onCall_;  // after every call of Run
    int holds_ = 0;
    int file_ = 1;
    bool dataSeen_ = false;
    std::string wire_;     // every byte the sender wrote
    std::string pending_;  // bytes not yet parsed into frames
    std::vector<Frame> frames_;
};

std::string Concat(const std::vector<Frame> &packets) {
    std::string all;
    for (const Frame &f : packets) all += f.data;
    return all;
}

std::vector<size_t> SizesOf(const std::vector<Frame> &packets) {
    std::vector<size_t> sizes;
    for (const Frame &f : packets) sizes.push_back(f.data.size());
    return sizes;
}

// {{1024, 2}, {128, 8}}: two 1024-byte packets, then eight of 128.
std::vector<size_t> Runs(std::initializer_list<std::pair<size_t, int>> runs) {
    std::vector<size_t> sizes;
    for (const auto &r : runs) sizes.insert(sizes.end(), static_cast<size_t>(r.second), r.first);
    return sizes;
}

// ---------------------------------------------------------------------------
// The bytes on the line

struct WorkedCase {
    const char *name;
    char start;
    std::string check;
};

class SenderWorkedExample : public SenderTest, public ::testing::WithParamInterface<WorkedCase> {};

TEST_P(SenderWorkedExample, ThreeByteFileIsOnePaddedPacketThenEot) {
    WriteFile(Path("abc.txt"), "abc");
    Start("abc.txt", 0, false);
    Ask(GetParam().start);
    ASSERT_EQ(Run(), 0) << Lines();
    const std::string packet = std::string("\x01\x01\xFE" "abc") + Bytes(0x1A, 125) + GetParam().check;
    EXPECT_EQ(wire_, packet + kEot);
    EXPECT_EQ(Par(ParErrorCode), 0);
    EXPECT_EQ(Par(ParBytesSent), 128);
    EXPECT_EQ(Par(ParAckCount), 1);
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderWorkedExample,
                         ::testing::Values(WorkedCase{"Crc", 'C', "\x17\x16"}, WorkedCase{"Checksum", kNak, "\xD8"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SenderTest, BatchCarriesNameAndSizeInPacketZeroAndEndsWithAnEmptyOne) {
    const std::string content = RandomBytes(987, 7);
    WriteFile(Path("REPORT.TXT"), content);
    Start("REPORT.TXT", 0, true);
    Ask('C');
    ASSERT_EQ(Run(), 0) << Lines();
    EXPECT_EQ(Par(ParErrorCode), 0);

    std::vector<Frame> zeros = Packets(true);
    ASSERT_EQ(zeros.size(), 2u);
    const std::string zero = std::string("\x01\x00\xFF" "REPORT.TXT", 13) + '\0' + "987" + Bytes('\0', 114) + "\xAD\x68";
    EXPECT_EQ(zeros[0].raw, zero);
    EXPECT_EQ(zeros[1].raw, std::string("\x01\x00\xFF", 3) + Bytes('\0', 130));

    std::vector<Frame> data = Packets();
    ASSERT_EQ(data.size(), 8u);
    for (size_t i = 0; i < data.size(); i++) EXPECT_EQ(data[i].block, static_cast<int>(i + 1));
    EXPECT_TRUE(SameBytes(Concat(data), Field(content, 1024)));
    // packet 0, the data, EOT, then the end of the batch: nothing else.
    EXPECT_EQ(frames_.size(), 11u);
    EXPECT_EQ(frames_[9].kind, kEot);
}

// ---------------------------------------------------------------------------
// Packet sizes

struct SizeCase {
    const char *name;
    size_t length;
    int32_t oneK;
    std::vector<size_t> sizes;
    char pad;
};

class SenderPacketSizes : public SenderTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SenderPacketSizes, FileIsCutIntoPacketsAndTheLastIsFilled) {
    const SizeCase &c = GetParam();
    ktSetParameter(kLib, ParPadChar, static_cast<uint8_t>(c.pad));
    const std::string content = RandomBytes(c.length, 11);
    WriteFile(Path("f.bin"), content);
    Start("f.bin", c.oneK, false);
    Ask('C');
    ASSERT_EQ(Run(), 0) << Lines();

    std::vector<Frame> packets = Packets();
    EXPECT_EQ(SizesOf(packets), c.sizes);
    size_t total = 0;
    for (size_t i = 0; i < packets.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].kind, packets[i].data.size() == 1024 ? kStx : kSoh);
        EXPECT_EQ(packets[i].block, static_cast<int>(i + 1));
        EXPECT_TRUE(packets[i].complementOk);
        EXPECT_TRUE(packets[i].checkOk);
        total += packets[i].data.size();
    }
    EXPECT_TRUE(SameBytes(Concat(packets), Field(content, total, c.pad)));
    EXPECT_EQ(Par(ParErrorCode), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sender, SenderPacketSizes,
    ::testing::Values(SizeCase{"EmptyFileIsOneFillPacket", 0, 0, Runs({{128, 1}}), 0x1A},
                      SizeCase{"ExactlyOnePacketHasNoFill", 128, 0, Runs({{128, 1}}), 0x1A},
                      SizeCase{"OneByteMoreIsASecondPacket", 129, 0, Runs({{128, 2}}), 0x1A},
                      SizeCase{"PadCharIsTheFill", 129, 0, Runs({{128, 2}}), 0x00},
                      SizeCase{"OneKUnder1024IsAll128", 1000, 1, Runs({{128, 8}}), 0x1A},
                      SizeCase{"OneKExactly1024", 1024, 1, Runs({{1024, 1}}), 0x1A},
                      SizeCase{"OneKTailGoesIn128", 2 * 1024 + 952, 1, Runs({{1024, 2}, {128, 8}}), 0x1A},
                      SizeCase{"WithoutOneKAll128", 2 * 1024 + 952, 0, Runs({{128, 24}}), 0x1A}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SenderTest, ThirdNakOfAFileDropsItsLaterPacketsTo128) {
    const std::string a = RandomBytes(3000, 1), b = RandomBytes(3000, 2);
    WriteFile(Path("a.bin"), a);
    WriteFile(Path("b.bin"), b);
    Start("a.bin,b.bin", 1, true);
    Ask('C');
    int naks = 0;
    ASSERT_EQ(Run([&](const Frame &f) {
                  if (f.IsPacket() && !f.zero && f.file == 1 && f.block == 1 && naks < 3) {
                      naks++;
                      return Bytes(kNak);
                  }
                  return Accept(f);
              }),
              0)
        << Lines();
    EXPECT_EQ(Par(ParErrorCode), 0);

    std::vector<Frame> first, second;
    for (const Frame &f : Packets()) (f.file == 1 ? first : second).push_back(f);
    // The packet NAKed three times keeps its 1024 bytes; the rest of the file,
    // 1976 bytes, goes in 128-byte packets. The next file starts afresh.
    EXPECT_EQ(SizesOf(first), Runs({{1024, 4}, {128, 16}}));
    EXPECT_EQ(SizesOf(second), Runs({{1024, 2}, {128, 8}}));
    first.erase(first.begin(), first.begin() + 3);  // the resends
    EXPECT_TRUE(SameBytes(Concat(first), Field(a, 3072)));
    EXPECT_TRUE(SameBytes(Concat(second), Field(b, 3072)));
}

TEST_F(SenderTest, BlockNumberIsThePacketNumberModulo256) {
    const std::string content = RandomBytes(258 * 128, 3);
    WriteFile(Path("big.bin"), content);
    Start("big.bin", 0, false);
    Ask('C');
    ASSERT_EQ(Run(), 0) << Lines();
    std::vector<Frame> packets = Packets();
    ASSERT_EQ(packets.size(), 258u);
    EXPECT_EQ(packets[254].block, 0xFF);
    EXPECT_EQ(packets[255].block, 0x00);
    EXPECT_EQ(packets[256].block, 0x01);
    EXPECT_TRUE(packets[255].complementOk);
    EXPECT_TRUE(SameBytes(Concat(packets), content));
}

// ---------------------------------------------------------------------------
// The hold after the data of a file's first packet

struct HoldCase {
    const char *name;
    int32_t timeUnit;
    uint32_t hold;
};

class SenderHold : public SenderTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(SenderHold, CheckValueOfTheFirstPacketWaitsAQuarterTimeUnit) {
    const HoldCase &c = GetParam();
    ktSetParameter(kLib, ParTimeUnit, c.timeUnit);
    WriteFile(Path("f"), RandomBytes(200, 3));
    Start("f", 0, false);
    Ask('C');
    ASSERT_EQ(StepTo(TX_SEND_CHECK), TX_SEND_CHECK);
    // With a hold the header and data of packet 1 are out; without one the whole
    // packet goes in one write, with the check value.
    std::string out = Take();
    EXPECT_EQ(out.size(), c.hold > 0 ? 131u : 0u);
    if (c.hold > 0) {
        FakeClock::Advance(c.hold - 1);
        EXPECT_EQ(Step(), KT_HOLD);
        EXPECT_EQ(Step(), KT_HOLD);
        EXPECT_EQ(Take(), "");  // no check value while the hold lasts
        FakeClock::Advance(1);
    }
    EXPECT_EQ(Step(), TX_AWAIT_ACK);
    EXPECT_EQ(Take().size(), c.hold > 0 ? 2u : 133u);

    // The second packet goes out without a hold.
    Put(Bytes(kAck));
    int32_t r = 0;
    for (int i = 0; i < 20 && r != TX_AWAIT_ACK; i++) {
        r = Step();
        ASSERT_NE(r, KT_HOLD) << "call " << i;
    }
    EXPECT_EQ(r, TX_AWAIT_ACK);
    EXPECT_EQ(Take().size(), 133u);
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderHold,
                         ::testing::Values(HoldCase{"Default", 1000, 250}, HoldCase{"ShortUnit", 100, 25},
                                           HoldCase{"Unit4", 4, 1}, HoldCase{"Unit3HasNone", 3, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

struct HoldCountCase {
    const char *name;
    const char *list;
    bool batch;
    int naksOfFirst;  // NAKs answered to packet 1 of the first file
    int holds;
};

class SenderHoldCount : public SenderTest, public ::testing::WithParamInterface<HoldCountCase> {};

TEST_P(SenderHoldCount, OnlyTheFirstPacketOfEachFileHolds) {
    const HoldCountCase &c = GetParam();
    WriteFile(Path("a"), RandomBytes(300, 1));
    WriteFile(Path("b"), RandomBytes(300, 2));
    Start(c.list, 0, c.batch);
    Ask('C');
    int naks = 0;
    ASSERT_EQ(Run([&](const Frame &f) {
                  if (f.IsPacket() && f.file == 1 && f.block == (c.batch ? 0 : 1) && naks < c.naksOfFirst) {
                      naks++;
                      return Bytes(kNak);
                  }
                  return Accept(f);
              }),
              0)
        << Lines();
    EXPECT_EQ(Par(ParErrorCode), 0);
    EXPECT_EQ(holds_, c.holds);
}

INSTANTIATE_TEST_SUITE_P(
    Sender, SenderHoldCount,
    ::testing::Values(HoldCountCase{"SingleFile", "a", false, 0, 1},
                      HoldCountCase{"ResendOfTheFirstPacketHoldsAgain", "a", false, 1, 2},
                      // each packet 0 and the end-of-batch packet; no data packet
                      HoldCountCase{"Batch", "a,b", true, 0, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Answers to a packet

struct ReplyCase {
    const char *name;
    std::vector<std::string> replies;  // to the successive sendings of packet 1
    int32_t code;
    int sends;
    const char *line;  // at debug level 1, or null
};

class SenderReplies : public SenderTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SenderReplies, ReplyToAPacketDecidesWhatFollows) {
    const ReplyCase &c = GetParam();
    ktDebug(1);
    const std::string content = RandomBytes(200, 5);
    WriteFile(Path("f"), content);
    Start("f", 0, false);
    Ask('C');
    msPerCall_ = 10;  // an answer that never comes is waited for, 10 s
    size_t next = 0;
    int sends = 0;
    Run([&](const Frame &f) {
        if (f.IsPacket() && f.block == 1) {
            sends++;
            if (next < c.replies.size()) return c.replies[next++];
        }
        return Accept(f);
    });
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), c.code) << Lines();
    EXPECT_EQ(sends, c.sends);
    int naks = 0;  // refusals: NAK, or the start character for a file's first packet
    for (const std::string &r : c.replies) naks += r.find_first_of("\x15" "C") != std::string::npos;
    EXPECT_EQ(Par(ParNakCount), naks);
    if (c.line) {
        EXPECT_TRUE(HasLine(c.line)) << Lines();
    }
    if (c.code == 0) {
        EXPECT_TRUE(SameBytes(Concat(Packets()).substr(c.sends * 128 - 128), Field(content, 256)));
        EXPECT_EQ(Count(kCan), 0);
    } else {
        EXPECT_EQ(Par(ParErrorState), TX_AWAIT_ACK);
        // A sender that fails after sending data tells its receiver to stop.
        EXPECT_EQ(wire_.substr(wire_.size() - 3), Bytes(kCan, 3));
        EXPECT_EQ(Count(kCan), 3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sender, SenderReplies,
    ::testing::Values(
        ReplyCase{"ThreeNaksAreRetried", {Bytes(kNak), Bytes(kNak), Bytes(kNak)}, 0, 4, "COM1: Packet=1 NAKed"},
        ReplyCase{"FourthNakEnds",
                  {Bytes(kNak), Bytes(kNak), Bytes(kNak), Bytes(kNak)},
                  KT_RETRY_LIMIT,
                  4,
                  "!COM1: Error -311 (Retry limit exceeded) @ State=213"},
        ReplyCase{"TwoCansEnd", {Bytes(kNak), Bytes(kCan, 2)}, KT_CANCELLED, 2,
                  "!COM1: Error -309 (Cancelled by other end) @ State=213"},
        // a byte that is no answer (a damaged ACK or NAK) is waited past; with no
        // answer by the end of the wait the packet goes again
        ReplyCase{"StrayByteIsNoAnswer", {"X"}, 0, 2, "COM1:Packet=1 expects ACK/NAK not 58H"},
        ReplyCase{"StrayHighByteShowsSignExtended", {"\xC8"}, 0, 2, "COM1:Packet=1 expects ACK/NAK not ffffffc8H"},
        ReplyCase{"LoneCanIsNoAnswer", {Bytes(kCan)}, 0, 2, "COM1: Packet=1 not answered"},
        ReplyCase{"StrayByteThenNak", {"X" + Bytes(kNak)}, 0, 2, "COM1: Packet=1 NAKed"},
        ReplyCase{"StrayByteThenAck", {"X" + Bytes(kAck)}, 0, 1, nullptr},
        ReplyCase{"NoAnswerFourTimesEnds", {"X", "X", "X", "X"}, KT_OUT_OF_SYNC, 4,
                  "!COM1: Error -310 (Out of sync) @ State=213"},
        // a receiver asking with its start character for the first packet again
        ReplyCase{"StartCharacterAsksForTheFirstPacketAgain", {"C"}, 0, 2, "COM1: Packet=1 NAKed"}),
    [](const auto &info) { return std::string(info.param.name); });

// Start characters a receiver repeats while a file's first packet is still on its
// way ask for nothing: they are dropped before the check value goes out. One that
// comes after it asks for the packet again.
TEST_F(SenderTest, StartCharactersRepeatedDuringTheFirstPacketAreDropped) {
    WriteFile(Path("f"), RandomBytes(100, 6));
    Start("f", 0, false);
    Ask('C');
    ASSERT_EQ(StepTo(KT_HOLD), KT_HOLD);
    Put("CC");  // while the packet holds before its check value
    int sends = 0;
    onCall_ = [] {};
    Run([&](const Frame &f) {
        if (f.IsPacket()) sends++;
        return Accept(f);
    });
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(Par(ParNakCount), 0);
}

// The per-packet limit is a setting: with 10 tries a packet refused nine times
// still gets through; the tenth refusal ends the transfer.
struct TriesCase {
    const char *name;
    int32_t tries;
    int refusals;
    int32_t code;
};

class SenderTries : public SenderTest, public ::testing::WithParamInterface<TriesCase> {};

TEST_P(SenderTries, PacketGoesOutAsOftenAsTheLimitAllows) {
    const TriesCase &c = GetParam();
    ASSERT_EQ(ktSetParameter(kLib, ParRetryLimit, c.tries), c.tries);
    WriteFile(Path("f"), RandomBytes(100, 7));
    Start("f", 0, false);
    Ask('C');
    int sends = 0;
    Run([&](const Frame &f) {
        if (!f.IsPacket()) return Accept(f);
        return ++sends <= c.refusals ? Bytes(kNak) : Accept(f);
    });
    EXPECT_EQ(Par(ParErrorCode), c.code) << Lines();
    EXPECT_EQ(sends, std::min(c.refusals + 1, c.tries));
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderTries,
                         ::testing::Values(TriesCase{"DefaultFourthRefusalEnds", 4, 4, KT_RETRY_LIMIT},
                                           TriesCase{"DefaultThreeRefusals", 4, 3, 0},
                                           TriesCase{"TenTriesNineRefusals", 10, 9, 0},
                                           TriesCase{"TenTriesTenthRefusalEnds", 10, 10, KT_RETRY_LIMIT},
                                           TriesCase{"OneTryNoResend", 1, 1, KT_RETRY_LIMIT}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SenderTest, RetryLimitReportsItsEndingInOrder) {
    ktDebug(1);
    WriteFile(Path("f"), RandomBytes(300, 9));
    Start("f", 0, false);
    Ask('C');
    ASSERT_EQ(Run([&](const Frame &f) { return f.IsPacket() && f.block == 2 ? Bytes(kNak) : Accept(f); }), 0);
    ASSERT_GE(lines_.size(), 5u);
    const std::vector<std::string> tail(lines_.end() - 5, lines_.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"COM1: Packet=2 NAKed", "COM1: Error -311\n", "RxQue=0 TxQue=0\n",
                                              "COM1: 'File Close' returns 0",
                                              "!COM1: Error -311 (Retry limit exceeded) @ State=213"}));
    EXPECT_EQ(Par(ParErrorState), TX_AWAIT_ACK);
    EXPECT_EQ(Rec(kLib).FileHandle, 0);
    EXPECT_EQ(wire_.substr(wire_.size() - 3), Bytes(kCan, 3));
}

// ---------------------------------------------------------------------------
// EOT and the start character

struct EotCase {
    const char *name;
    int32_t ackWaitFactor;
    std::string reply;  // to every EOT
    int32_t code;
    int minEots, maxEots;
};

class SenderEot : public SenderTest, public ::testing::WithParamInterface<EotCase> {};

TEST_P(SenderEot, UnansweredEotIsRepeatedUntilItsLimit) {
    const EotCase &c = GetParam();
    ktSetParameter(kLib, ParAckWaitFactor, c.ackWaitFactor);
    WriteFile(Path("f"), "data");
    Start("f", 0, false);
    Ask('C');
    msPerCall_ = 100;
    Run([&](const Frame &f) { return f.kind == kEot ? c.reply : Accept(f); }, 2000);
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), c.code) << Lines();
    EXPECT_EQ(Par(ParErrorState), TX_AWAIT_EOT_ACK);
    EXPECT_GE(Count(kEot), c.minEots);
    EXPECT_LE(Count(kEot), c.maxEots);
}

INSTANTIATE_TEST_SUITE_P(
    Sender, SenderEot,
    ::testing::Values(EotCase{"SilenceEndsAfterTenEots", 50, "", KT_EOT_NOT_ACKED, 10, 10},
                      EotCase{"NakDoesNotResend", 50, Bytes(kNak), KT_EOT_NOT_ACKED, 10, 10},
                      EotCase{"CanIsIgnored", 50, Bytes(kCan), KT_EOT_NOT_ACKED, 10, 10},
                      // the packet's answer deadline comes before the tenth EOT
                      EotCase{"DefaultsTimeOutFirst", 10, "", KT_TIMED_OUT, 1, 5}),
    [](const auto &info) { return std::string(info.param.name); });

// An EOT nobody answers ends the same way at any line speed: with the defaults
// five EOTs, then the deadline of the last check value (10 s) ends it with -313.
// On a slow line the EOT itself takes a while to leave; that must not give each
// EOT a new deadline.
class SenderEotSpeed : public SenderTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(SenderEotSpeed, UnansweredEotEndsAlikeAtAnySpeed) {
    for (int32_t p : {kLib, kPeer}) ASSERT_EQ(rvxSetLine(p, RVX_LINE_BAUD, GetParam()), GetParam());
    WriteFile(Path("f"), "data");
    Start("f", 0, false);
    Ask('C');
    msPerCall_ = 1;
    uint32_t firstEot = 0;
    Run([&](const Frame &f) {
        if (f.kind != kEot) return Accept(f);
        if (!firstEot) firstEot = FakeClock::Now;
        return std::string();
    });
    EXPECT_EQ(Par(ParErrorCode), KT_TIMED_OUT) << Lines();
    EXPECT_EQ(Par(ParErrorState), TX_AWAIT_EOT_ACK);
    EXPECT_EQ(Count(kEot), 5);
    EXPECT_NEAR(static_cast<double>(FakeClock::Now - firstEot), 10000.0, 150.0);
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderEotSpeed, ::testing::Values(115200, 9600, 1200),
                         [](const auto &info) { return "Baud" + std::to_string(info.param); });

TEST_F(SenderTest, NoStartCharacterEndsWith304AfterTheStartTimeout) {
    WriteFile(Path("f"), "x");
    Start("f", 0, false);
    ASSERT_EQ(Step(), TX_OPEN);
    ASSERT_EQ(Step(), TX_AWAIT_START);
    FakeClock::Advance(30000);
    Put("A\x06");  // not start characters: ignored, and the wait is not restarted
    EXPECT_EQ(Step(), TX_AWAIT_START);
    EXPECT_EQ(Step(), TX_AWAIT_START);
    FakeClock::Advance(30000);  // exactly the start timeout
    EXPECT_EQ(Step(), TX_AWAIT_START);
    FakeClock::Advance(1);
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(Par(ParErrorCode), KT_NO_STARTUP);
    EXPECT_EQ(Par(ParErrorState), TX_AWAIT_START);
    EXPECT_EQ(Take(), "");  // nothing went out, no CAN either
    EXPECT_EQ(Rec(kLib).FileHandle, 0);
}

// A line that keeps delivering other bytes (noise, an echo) does not hold the
// wait for a start character open past its limit.
TEST_F(SenderTest, BabblingLineStillEndsWith304AtTheStartTimeout) {
    WriteFile(Path("f"), "x");
    Start("f", 0, false);
    ASSERT_EQ(Step(), TX_OPEN);
    ASSERT_EQ(Step(), TX_AWAIT_START);
    for (int i = 0; i < 61 && Par(ParState) != 0; i++) {
        Put(std::string(50, 'X'));
        FakeClock::Advance(1000);
        for (int k = 0; k < 60 && Par(ParState) != 0; k++) Step();
    }
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), KT_NO_STARTUP);
}

// In 'G' mode no answer to a packet is awaited: a lone CAN (noise makes one
// easily) changes nothing, and EOT still waits for its ACK.
TEST_F(SenderTest, GModeTakesNoAnswerBetweenPacketsButEotWaitsForAck) {
    const std::string content = RandomBytes(3 * 128, 8);
    WriteFile(Path("g.bin"), content);
    Start("g.bin", 0, false);
    Ask('G');
    int32_t r = Run(
        [&](const Frame &f) -> std::string {
            if (f.IsPacket() && f.block == 1) return Bytes(kCan);
            return "";
        },
        200);
    EXPECT_EQ(r, TX_AWAIT_EOT_ACK);
    std::vector<Frame> packets = Packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_TRUE(SameBytes(Concat(packets), content));
    EXPECT_TRUE(packets[2].checkOk);
    EXPECT_EQ(Par(ParAckCount), 3);
    EXPECT_EQ(Count(kEot), 1);

    Put(Bytes(kAck));
    EXPECT_EQ(Run(nullptr, 10), 0);
    EXPECT_EQ(Par(ParErrorCode), 0);
}

// A receiver that gives up in 'G' mode (a full disk, a damaged packet) sends CAN
// bytes; the sender stops instead of streaming the rest of the file to nobody.
TEST_F(SenderTest, GModeStopsOnTwoCansInARow) {
    WriteFile(Path("g.bin"), RandomBytes(40 * 128, 9));
    Start("g.bin", 0, false);
    Ask('G');
    Run(
        [&](const Frame &f) -> std::string {
            if (f.IsPacket() && f.block == 2) return Bytes(kCan, 3);
            return "";
        },
        400);
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), KT_CANCELLED);
    EXPECT_LT(Packets().size(), 10u);
    EXPECT_EQ(Count(kEot), 0);
}

// A 'G' receiver sends its start character once per file. The one that follows
// packet 0 can arrive before the sender has looked past that packet (nothing is
// awaited there in 'G' mode, only CAN looked for): it must wait for the state
// that takes it, not be thrown away.
TEST_F(SenderTest, GModeBatchNeedsOneStartCharacterPerFile) {
    const std::vector<std::string> contents = {RandomBytes(3000, 30), RandomBytes(1, 31), RandomBytes(2100, 32)};
    WriteFile(Path("a"), contents[0]);
    WriteFile(Path("b"), contents[1]);
    WriteFile(Path("c"), contents[2]);
    Start("a,b,c", 1, true);
    Ask('G');
    // The clock moves only to end the holds: a file that waited for a second 'G'
    // would never go on.
    EXPECT_EQ(Run(), 0) << Lines();
    EXPECT_EQ(Par(ParErrorCode), 0);
    EXPECT_EQ(Packets(true).size(), 4u);  // three files and the end of the batch
    for (int file = 1; file <= 3; file++) {
        std::string got;
        for (const Frame &f : Packets())
            if (f.file == file) got += f.data;
        const std::string &want = contents[static_cast<size_t>(file - 1)];
        EXPECT_TRUE(SameBytes(got.substr(0, want.size()), want)) << "file " << file;
    }
}

struct PaceCase {
    const char *name;
    int32_t baud;
};

class SenderGModePace : public SenderTest, public ::testing::WithParamInterface<PaceCase> {};

// No answer paces a 'G' sender, so the line must: a sender that queued a whole file
// would send EOT long before its data had left, and its waits would run out.
TEST_P(SenderGModePace, SenderKeepsToThePaceOfASlowLine) {
    rvxSetLine(kLib, RVX_LINE_BAUD, GetParam().baud);
    const std::string content = RandomBytes(8 * 1024, 21);
    WriteFile(Path("g.bin"), content);
    Start("g.bin", 1, false);
    Ask('G');
    msPerCall_ = 10;
    int32_t most = 0;
    onCall_ = [&] { most = std::max(most, rvxTxQue(kLib)); };
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_TRUE(SameBytes(Concat(Packets()), content));
    EXPECT_LT(most, 4096);  // a few packets ahead of the line, never the whole file
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderGModePace,
                         ::testing::Values(PaceCase{"Baud9600", 9600}, PaceCase{"Baud1200", 1200}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// After the end

struct IdleCase {
    const char *name;
    bool fail;
};

class SenderIdle : public SenderTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(SenderIdle, EndedTransferKeepsItsResultWhileTheIdlePortIsPolled) {
    WriteFile(Path("f"), RandomBytes(300, 6));
    Start("f", 0, false);
    Ask('C');
    ASSERT_EQ(Run([&](const Frame &f) {
                  return GetParam().fail && f.IsPacket() && f.block == 2 ? Bytes(kNak) : Accept(f);
              }),
              0);
    const int32_t code = Par(ParErrorCode);
    const int32_t state = Par(ParErrorState);
    EXPECT_EQ(code, GetParam().fail ? KT_RETRY_LIMIT : 0);
    lines_.clear();
    // Well past the deadline the last packet's check value armed.
    FakeClock::Advance(60000);
    for (int i = 0; i < 3; i++) EXPECT_EQ(Step(), 0);
    EXPECT_EQ(Par(ParErrorCode), code);
    EXPECT_EQ(Par(ParErrorState), state);
    EXPECT_EQ(Take(), "");  // no second cancel
    EXPECT_TRUE(lines_.empty()) << Lines();
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderIdle, ::testing::Values(IdleCase{"Success", false}, IdleCase{"Failure", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SenderTest, AbortDuringTheHoldEndsAtOnceAndSendsNothing) {
    ktDebug(1);
    WriteFile(Path("f"), RandomBytes(300, 4));
    ASSERT_EQ(ktStartTx(kLib, "f", 0, 0), 1);
    Ask('C');
    // ktDriver itself, so that the lines stay in the ring for ktAbort to empty.
    int32_t r = 0;
    for (int i = 0; i < 20 && r != TX_SEND_CHECK; i++) r = ktDriver(kLib);
    ASSERT_EQ(r, TX_SEND_CHECK);
    ASSERT_EQ(ktDriver(kLib), KT_HOLD);
    EXPECT_EQ(Take().size(), 131u);
    Put(Bytes(kNak));  // an answer still waiting when the abort comes

    EXPECT_EQ(ktAbort(kLib), 0);
    // Emptied before the file is closed: only the file's closing line is left.
    EXPECT_EQ(Drain(kLib), std::vector<std::string>{"COM1: 'File Close' returns 0"});
    EXPECT_EQ(Par(ParErrorCode), KT_ABORTED);
    EXPECT_EQ(Par(ParErrorState), 0);
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Rec(kLib).FileHandle, 0);
    EXPECT_EQ(rvxRxQue(kLib), 0);
    // The hold no longer counts on the idle port, nor does the deadline.
    EXPECT_EQ(ktDriver(kLib), 0);
    FakeClock::Advance(60000);
    EXPECT_EQ(ktDriver(kLib), 0);
    EXPECT_EQ(Take(), "");
    EXPECT_EQ(Par(ParErrorCode), KT_ABORTED);
}

// ---------------------------------------------------------------------------
// The wrap of the tick count

TEST_F(SenderTest, HoldEndingPastTheTickWrapLastsItsQuarterUnit) {
    FakeClock::Install(0xFFFFFFFFu - 100);
    WriteFile(Path("f"), RandomBytes(200, 2));
    Start("f", 0, false);
    Ask('C');
    ASSERT_EQ(StepTo(TX_SEND_CHECK), TX_SEND_CHECK);
    FakeClock::Advance(249);  // past the wrap, 1 ms before the hold ends
    EXPECT_EQ(Step(), KT_HOLD);
    FakeClock::Advance(1);
    EXPECT_EQ(Step(), TX_AWAIT_ACK);
    msPerCall_ = 10;
    EXPECT_EQ(Run(), 0) << Lines();
    EXPECT_EQ(Par(ParErrorCode), 0);
}

struct WrapCase {
    const char *name;
    uint32_t start;
    int callsBeforeAsk;
};

class SenderWrap : public SenderTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(SenderWrap, TransferAcrossTheTickWrapSucceeds) {
    const WrapCase &c = GetParam();
    FakeClock::Install(c.start);
    const std::string a = RandomBytes(3 * 128, 1);
    WriteFile(Path("a"), a);
    Start("a", 0, false);
    msPerCall_ = 10;
    Run(nullptr, c.callsBeforeAsk);
    EXPECT_EQ(Par(ParState), c.callsBeforeAsk ? TX_AWAIT_START : TX_BEGIN);
    Ask('C');
    EXPECT_EQ(Run(), 0) << Lines();
    EXPECT_EQ(Par(ParErrorCode), 0);
    EXPECT_TRUE(SameBytes(Concat(Packets()), a));
    // 250 ms at 10 ms a call: 24 calls answered 9999, neither fewer nor more.
    EXPECT_EQ(holds_, 24);
}

INSTANTIATE_TEST_SUITE_P(
    Sender, SenderWrap,
    ::testing::Values(WrapCase{"StartWaitCrossesIt", 0xFFFFFFFFu - 50, 20},
                      WrapCase{"HoldCrossesIt", 0xFFFFFFFFu - 200, 0},
                      WrapCase{"DeadlinesCrossIt", 0xFFFFFFFFu - 1500, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Names and files that cannot be sent

// In a batch only a name's base name travels, in packet 0. A name whose base name
// is empty would start packet 0 with NUL, the end of the batch: the receiver
// would report success and the rest of the list would never be sent.
struct SenderNameCase {
    const char *name;
    const char *list;
    int32_t code;
    std::vector<std::string> sent;  // the names in the packets 0 of files, in order
};

class SenderNames : public SenderTest, public ::testing::WithParamInterface<SenderNameCase> {};

TEST_P(SenderNames, BaseNameTravelsAndAnEmptyOneIsRefused) {
    const SenderNameCase &c = GetParam();
    WriteFile(Path("f"), "ffff");
    WriteFile(Path("g"), "gg");
    Start(c.list, 0, true);
    Ask('C');
    Run();
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), c.code) << Lines();
    if (c.code) {
        EXPECT_EQ(Par(ParErrorState), TX_OPEN);
    }
    std::vector<std::string> sent;
    for (const Frame &f : Packets(true))
        if (f.data[0]) sent.push_back(f.data.c_str());
    EXPECT_EQ(sent, c.sent);
    // A receiver that has taken files is told to stop rather than left waiting.
    EXPECT_EQ(Count(kCan), c.code && !c.sent.empty() ? 3 : 0);
    EXPECT_EQ(Rec(kLib).FileHandle, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sender, SenderNames,
    ::testing::Values(SenderNameCase{"DirectoryPartsStayHome", "./f,.\\g", 0, {"f", "g"}},
                      SenderNameCase{"DriveWithoutName", "rep:", KT_CANNOT_OPEN_FILE, {}},
                      SenderNameCase{"DirectoryOnly", "dir/", KT_CANNOT_OPEN_FILE, {}},
                      SenderNameCase{"EmptyBaseNameMidList", "f,./,g", KT_CANNOT_OPEN_FILE, {"f"}},
                      SenderNameCase{"EmptyNameBetweenCommas", "f,,g", KT_CANNOT_OPEN_FILE, {"f"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Each file is reported done in the step that takes the ACK of its EOT, by its
// own name; the end of a batch is no file, and a name that cannot be opened
// ends the batch with no report of its own.
struct SenderFactCase {
    const char *name;
    const char *list;
    bool batch;
    char start;
    int32_t code;
    std::vector<std::pair<std::string, int32_t>> done;  // name, bytes
};

class SenderFacts : public SenderTest, public ::testing::WithParamInterface<SenderFactCase> {};

TEST_P(SenderFacts, FileIsDoneWhenItsEotIsAcked) {
    const SenderFactCase &c = GetParam();
    WriteFile(Path("f"), RandomBytes(3000, 1));
    WriteFile(Path("g"), RandomBytes(130, 2));
    std::vector<std::pair<std::string, int32_t>> done;
    onCall_ = [&] {
        int32_t event = Par(ParFileEvent);
        if (event == KT_FILE_NONE) return;
        EXPECT_EQ(event, KT_FILE_DONE);
        EXPECT_EQ(Par(ParFileReason), KT_WHY_NONE);
        char name[64];
        int32_t n = ktGetFileName(kLib, name, sizeof name);
        done.emplace_back(std::string(name, static_cast<size_t>(n > 0 ? n : 0)), Par(ParFileBytes));
    };
    Start(c.list, 1, c.batch);
    Ask(c.start);
    Run();
    EXPECT_EQ(Par(ParErrorCode), c.code) << Lines();
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(Par(ParFilesDone), static_cast<int32_t>(c.done.size()));
    EXPECT_EQ(Par(ParFilesSkipped), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sender, SenderFacts,
    ::testing::Values(SenderFactCase{"Xmodem", "f", false, 'C', 0, {{"f", 3000}}},
                      SenderFactCase{"Ymodem", "f,g", true, 'C', 0, {{"f", 3000}, {"g", 130}}},
                      SenderFactCase{"YmodemG", "f,g", true, 'G', 0, {{"f", 3000}, {"g", 130}}},
                      SenderFactCase{"YmodemMissing", "f,missing,g", true, 'C', KT_CANNOT_OPEN_FILE, {{"f", 3000}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SenderTest, NullNameListInABatchSendsOnlyTheEndOfBatchPacket) {
    ASSERT_EQ(ktStartTx(kLib, nullptr, 0, 1), 1);
    batch_ = true;
    Ask('C');
    ASSERT_EQ(Run(), 0) << Lines();
    EXPECT_EQ(Par(ParErrorCode), 0);
    EXPECT_EQ(wire_, std::string("\x01\x00\xFF", 3) + Bytes('\0', 130));
}

TEST_F(SenderTest, NullNameForASingleFileCannotBeOpened) {
    ASSERT_EQ(ktStartTx(kLib, nullptr, 0, 0), 1);
    Ask('C');
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Par(ParErrorCode), KT_CANNOT_OPEN_FILE);
    EXPECT_EQ(Par(ParErrorState), TX_OPEN);
    EXPECT_EQ(wire_, "");
}

int32_t SeekFails(int32_t, int32_t, int32_t) { return -1; }

TEST_F(SenderTest, FileWhoseLengthCannotBeMeasuredIsRefused) {
    WriteFile(Path("f"), "content");
    g_Plat.FileSeek = SeekFails;
    Start("f", 0, false);
    Ask('C');
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Par(ParErrorCode), KT_CANNOT_OPEN_FILE);
    EXPECT_EQ(Par(ParErrorState), TX_OPEN);
    EXPECT_EQ(Rec(kLib).FileHandle, 0);
    EXPECT_EQ(wire_, "");
}

// ---------------------------------------------------------------------------
// Waits of 2^31 ms or more, and files near 2 GiB

// A wait is as long as asked, up to the longest the tick arithmetic holds
// (2^31 - 1 ms, 24.8 days), never cut short by a product that wrapped.
struct LongWaitCase {
    const char *name;
    std::function<void()> set;
    bool ask;            // a start character comes, so the wait is for a packet's answer
    int32_t state;       // where the wait is
    int32_t code;        // how it ends
};

class SenderLongWait : public SenderTest, public ::testing::WithParamInterface<LongWaitCase> {};

TEST_P(SenderLongWait, WaitLastsUntilTheLongestTickDifference) {
    const LongWaitCase &c = GetParam();
    c.set();
    WriteFile(Path("f"), "data");
    Start("f", 0, false);
    if (c.ask) Ask('C');
    const Reply silent = [](const Frame &) { return std::string(); };
    // Into the wait; the hold after the first packet's data is a quarter unit.
    for (int i = 0; i < 40 && Par(ParState) != c.state; i++)
        if (Step() == KT_HOLD) FakeClock::Advance(static_cast<uint32_t>(g_Settings.TimeUnit) >> 2);
    ASSERT_EQ(Par(ParState), c.state) << Lines();
    Collect(silent);
    const uint32_t began = FakeClock::Now;
    for (uint32_t at : {2000u, 86400000u, 2000000000u, 0x7FFFFFFFu}) {
        FakeClock::Now = began + at;
        EXPECT_EQ(Step(), c.state) << at << " ms\n" << Lines();
    }
    FakeClock::Now = began + 0x80000000u;
    Step();
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), c.code) << Lines();
    EXPECT_EQ(Par(ParErrorState), c.state);
}

INSTANTIATE_TEST_SUITE_P(
    Sender, SenderLongWait,
    ::testing::Values(
        LongWaitCase{"ThirtyDayStartTimeout", [] { ktSetParameter(kLib, ParStartTimeout, 30 * 86400); }, false,
                     TX_AWAIT_START, KT_NO_STARTUP},
        LongWaitCase{"AckWaitFactorTimesTimeUnit",
                     [] {
                         ktSetParameter(kLib, ParTimeUnit, 300000000);
                         ktSetParameter(kLib, ParAckWaitFactor, 10);
                     },
                     true, TX_AWAIT_ACK, KT_TIMED_OUT}),
    [](const auto &info) { return std::string(info.param.name); });

// The check value has two time units to go out after the data; with a time unit
// of 2,000,000,000 ms that is the longest wait, which outlasts the hold of a
// quarter unit: the check value follows the hold.
TEST_F(SenderTest, HugeTimeUnitStillSendsTheCheckValueAfterTheHold) {
    ktSetParameter(kLib, ParTimeUnit, 2000000000);
    WriteFile(Path("f"), "data");
    Start("f", 0, false);
    Ask('C');
    ASSERT_EQ(StepTo(KT_HOLD), KT_HOLD);
    FakeClock::Advance(500000000);
    EXPECT_EQ(Step(), TX_AWAIT_ACK) << Lines();
    Collect([this](const Frame &f) { return Accept(f); });
    ASSERT_EQ(Packets().size(), 1u);
    EXPECT_TRUE(Packets()[0].checkOk);
}

// A file just under 2 GiB: the count of acknowledged bytes reaches the file's
// length through the fill of its last packet, beyond what a signed 32-bit count
// holds. The platform reports the length; the file is read as zeros.
int32_t NearTwoGiB(int32_t, int32_t, int32_t origin) { return origin == 2 ? 0x7FFFFFFF : 0; }
int32_t ReadZeros(int32_t, void *buffer, int32_t count) {
    memset(buffer, 0, static_cast<size_t>(count));
    return count;
}

TEST_F(SenderTest, LastPacketOfAFileNearTwoGiBEndsIt) {
    WriteFile(Path("big"), "");
    g_Plat.FileSeek = NearTwoGiB;
    g_Plat.FileRead = ReadZeros;
    Start("big", 0, false);
    ASSERT_EQ(StepTo(TX_AWAIT_START), TX_AWAIT_START);
    ASSERT_EQ(Par(ParFileSize), 0x7FFFFFFF);
    Rec(kLib).BytesAcked = 0x7FFFFFFF - 100;  // all but the last 100 bytes went before
    Ask('C');
    EXPECT_EQ(Run(), 0) << Lines();
    EXPECT_EQ(Par(ParErrorCode), 0);
    std::vector<Frame> packets = Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].data, Bytes('\0', 100) + Bytes(0x1A, 28));
    EXPECT_EQ(Count(kEot), 1);
}

// ---------------------------------------------------------------------------
// Endings: the internal error, and when the peer is cancelled

class SenderBadState : public SenderTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(SenderBadState, StateWithoutAHandlerIsAnInternalError) {
    const int32_t state = GetParam();
    Rec(kLib).State = state;
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(Par(ParErrorCode), KT_INTERNAL_ERROR);
    EXPECT_EQ(Par(ParErrorState), state);
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_TRUE(HasLine("!COM1: INTERNAL ERROR: Bad state = " + std::to_string(state))) << Lines();
    EXPECT_TRUE(HasLine("!COM1: Error -308 (Internal error) @ State=" + std::to_string(state))) << Lines();
    EXPECT_EQ(Take(), "");
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderBadState, ::testing::Values(250, 216, 299, -5, 440, 519, 540));

enum class Ending { StartTimeout, TimeoutBeforeData, TimeoutAwaitingAck, RetryLimit, ReadError, WriteError };

struct CancelCase {
    const char *name;
    Ending ending;
    int32_t code;
    int32_t state;
    bool cancels;
    std::vector<std::string> lines;
};

int32_t ReadFails(int32_t) { return RVX_WIN32_ERROR; }

int32_t EotWriteFails(int32_t port, int32_t byte) {
    return byte == kEot ? RVX_IO_ERROR : g_RvxDefault.PutChar(port, byte);
}

class SenderCancel : public SenderTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(SenderCancel, PeerIsCancelledOnlyAfterDataAndForLibraryOrComponentCodes) {
    const CancelCase &c = GetParam();
    WriteFile(Path("f"), RandomBytes(300, 5));
    Start("f", 0, false);
    const Reply silent = [](const Frame &) { return std::string(); };
    switch (c.ending) {
        case Ending::StartTimeout:
            StepTo(TX_AWAIT_START);
            FakeClock::Advance(60001);
            EXPECT_EQ(Step(), 0);
            break;
        case Ending::TimeoutBeforeData:
            StepTo(TX_AWAIT_START);
            Rec(kLib).Deadline = FakeClock::Now + 10;
            FakeClock::Advance(11);
            EXPECT_EQ(Step(), KT_TIMED_OUT);
            break;
        case Ending::TimeoutAwaitingAck:
            Ask('C');
            EXPECT_EQ(Run(silent, 30), TX_AWAIT_ACK);
            FakeClock::Advance(10001);
            EXPECT_EQ(Step(), KT_TIMED_OUT);
            break;
        case Ending::RetryLimit:
            Ask('C');
            Run([](const Frame &) { return Bytes(kNak); });
            break;
        case Ending::ReadError:
            Ask('C');
            EXPECT_EQ(Run(silent, 30), TX_AWAIT_ACK);
            g_Rvx.GetChar = ReadFails;
            EXPECT_EQ(Step(), 0);
            break;
        case Ending::WriteError:
            g_Rvx.PutChar = EotWriteFails;
            Ask('C');
            Run();
            break;
    }
    Collect(nullptr);
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), c.code) << Lines();
    EXPECT_EQ(Par(ParErrorState), c.state);
    EXPECT_EQ(Count(kCan), c.cancels ? 3 : 0);
    if (c.cancels) {
        EXPECT_EQ(wire_.substr(wire_.size() - 3), Bytes(kCan, 3));
    }
    for (const std::string &l : c.lines) EXPECT_TRUE(HasLine(l)) << l << "\n" << Lines();
    EXPECT_EQ(Rec(kLib).FileHandle, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sender, SenderCancel,
    ::testing::Values(
        CancelCase{"StartTimeoutBeforeData", Ending::StartTimeout, KT_NO_STARTUP, TX_AWAIT_START, false, {}},
        CancelCase{"TimeoutBeforeData",
                   Ending::TimeoutBeforeData,
                   KT_TIMED_OUT,
                   TX_AWAIT_START,
                   false,
                   {"!COM1: Error -313 (Timed out awaiting incoming character) @ State=203"}},
        CancelCase{"TimeoutAwaitingAck",
                   Ending::TimeoutAwaitingAck,
                   KT_TIMED_OUT,
                   TX_AWAIT_ACK,
                   true,
                   {"!COM1: Error -313 (Timed out awaiting incoming character) @ State=213"}},
        CancelCase{"RetryLimit", Ending::RetryLimit, KT_RETRY_LIMIT, TX_AWAIT_ACK, true, {}},
        CancelCase{"ComponentReadError",
                   Ending::ReadError,
                   RVX_WIN32_ERROR,
                   TX_AWAIT_ACK,
                   true,
                   {"GetChar error -103", "!COM1: RVX Error -103 (Win32Error) @ State=213"}},
        CancelCase{"PortWriteErrorNeverCancels",
                   Ending::WriteError,
                   RVX_IO_ERROR,
                   TX_SEND_EOT,
                   false,
                   {"PutChar error -9", "!COM1: Port Error -9 (I/O Error) @ State=206"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
