// The Telnet codec: server bytes decoded whole and split at every byte, the
// option answers (RFC 1143: each request answered once, no answer to an answer),
// data encoding of every byte value, and COM-PORT-OPTION commands against the
// numbers of RFC 2217.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "telnet.h"

using namespace rvx;

namespace {

using Bytes = std::string;

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, GA = 249, AYT = 246, DM = 242,
              NOP = 241, SE = 240;
constexpr int BINARY = 0, ECHO = 1, SGA = 3, TM = 6, TTYPE = 24, LINEMODE = 34, COMPORT = 44;

Bytes B(std::initializer_list<int> bytes) {
    Bytes s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

const uint8_t *U(const Bytes &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// What the server says when it agrees to everything the client asks.
const Bytes kAgreeAll = B({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, DO, COMPORT});
// The client's requests after TelnetInit with kTelnetAskComPort.
const Bytes kRequests = B({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, COMPORT});

std::string Describe(const TelnetEvent &e) {
    const char side = e.Side == kTelnetLocal ? 'l' : 'r';
    switch (e.Kind) {
    case kTelnetSettled:
        return "settled";
    case kTelnetOptionOn:
        return std::string("on ") + side + std::to_string(e.Option);
    case kTelnetOptionOff:
        return std::string("off ") + side + std::to_string(e.Option);
    case kTelnetRefused:
        return std::string("refused ") + side + std::to_string(e.Option);
    case kTelnetDeclined:
        return std::string("declined ") + side + std::to_string(e.Option);
    case kTelnetComPort: {
        std::string s = "cp " + std::to_string(e.Code) + "=" + std::to_string(e.Value);
        if (e.Code == kCpSignature) s += " '" + std::string(reinterpret_cast<const char *>(e.Data), e.Length) + "'";
        return s;
    }
    case kTelnetCommand:
        return "cmd " + std::to_string(e.Code);
    case kTelnetSkipped: {
        static const char *const why[] = {"?", "long", "unknown", "bad", "cut"};
        return "skip " + std::to_string(e.Option) + " " + why[e.Code <= 4 ? e.Code : 0] + " " +
               std::to_string(e.Value);
    }
    default:
        return "kind " + std::to_string(e.Kind);
    }
}

struct Result {
    Bytes Data;
    std::string Events; // comma-separated, kTelnetReplyFull left out
    Bytes Replies;      // sent on kTelnetReplyFull and at the end

    bool operator==(const Result &o) const { return Data == o.Data && Events == o.Events && Replies == o.Replies; }
};

std::ostream &operator<<(std::ostream &os, const Result &r) {
    os << "data [";
    for (unsigned char c : r.Data) os << ' ' << int(c);
    os << " ] events [" << r.Events << "] replies [";
    for (unsigned char c : r.Replies) os << ' ' << int(c);
    return os << " ]";
}

void Drain(Telnet &t, Result &r) {
    size_t n = 0;
    const uint8_t *p = TelnetReply(t, &n);
    r.Replies.append(reinterpret_cast<const char *>(p), n);
    TelnetReplySent(t, n);
}

// Feeds input to t in the pieces that ends[] marks (each the end of a piece),
// with an output buffer of cap bytes per call, answers sent only when the
// decoder says they fill its buffer (and at the end).
Result Decode(Telnet &t, const Bytes &input, const std::vector<size_t> &ends, size_t cap) {
    Result r;
    std::vector<uint8_t> out(cap);
    size_t at = 0;
    for (size_t end : ends) {
        TelnetEvent e;
        int guard = 0;
        do {
            size_t taken = 0, made = 0;
            e = TelnetDecode(t, U(input) + at, end - at, out.data(), cap, &taken, &made);
            EXPECT_LE(taken, end - at);
            EXPECT_LE(made, cap);
            at += taken;
            size_t waiting = 0;
            TelnetReply(t, &waiting);
            EXPECT_LE(waiting, kTelnetReplyMax);
            r.Data.append(reinterpret_cast<const char *>(out.data()), made);
            if (e.Kind == kTelnetReplyFull) Drain(t, r);
            else if (e.Kind != kTelnetNone) r.Events += (r.Events.empty() ? "" : ",") + Describe(e);
            // A call that ends without an event has used up its input or filled out.
            if (e.Kind == kTelnetNone && at < end) {
                EXPECT_EQ(made, cap);
            }
            if (++guard > 100000) {
                ADD_FAILURE() << "decoder makes no progress at byte " << at;
                return r;
            }
        } while (e.Kind != kTelnetNone || at < end);
    }
    Drain(t, r);
    return r;
}

Result DecodeWhole(Telnet &t, const Bytes &input, size_t cap = 4096) { return Decode(t, input, {input.size()}, cap); }

// A record after TelnetInit, its requests sent, and prelude decoded.
Telnet Prepared(uint32_t flags, const Bytes &prelude) {
    Telnet t;
    TelnetInit(t, flags);
    Result ignored;
    Drain(t, ignored);
    DecodeWhole(t, prelude);
    return t;
}

struct DecodeCase {
    const char *Name;
    uint32_t Flags;
    Bytes Prelude; // decoded first, whole; its results are not checked
    Bytes Input;
    Bytes Data;
    const char *Events;
    Bytes Replies;
};

const Bytes kBinIn = B({IAC, WILL, BINARY}); // the server sends BINARY
const Bytes kLong(200, 'x');

const DecodeCase kDecodeCases[] = {
    {"data", kTelnetAskComPort, kBinIn, "hello", "hello", "", ""},
    {"doubled IAC", kTelnetAskComPort, kBinIn, "a" + B({IAC, IAC}) + "b", "a" + B({255}) + "b", "", ""},
    {"doubled IAC twice", kTelnetAskComPort, kBinIn, B({IAC, IAC, IAC, IAC}), B({255, 255}), "", ""},
    {"binary keeps CR NUL", kTelnetAskComPort, kBinIn, B({'a', 13, 0, 13}), B({'a', 13, 0, 13}), "", ""},
    // Outside BINARY (RFC 854): CR NUL is CR; CR LF stays; a NUL not after CR is data.
    {"NVT CR NUL", kTelnetAskComPort, "", B({'a', 13, 0, 'b'}), B({'a', 13, 'b'}), "", ""},
    {"NVT CR LF", kTelnetAskComPort, "", B({'a', 13, 10, 'b'}), B({'a', 13, 10, 'b'}), "", ""},
    {"NVT CR NUL NUL", kTelnetAskComPort, "", B({13, 0, 0}), B({13, 0}), "", ""},
    {"NVT CR IAC IAC NUL", kTelnetAskComPort, "", B({13, IAC, IAC, 0}), B({13, 255, 0}), "", ""},
    {"NVT high bytes", kTelnetAskComPort, "", B({0x80, 0xFE, IAC, IAC}), B({0x80, 0xFE, 0xFF}), "", ""},
    // The server agrees to each request: no answer to an answer.
    {"agrees to all", kTelnetAskComPort, "", "a" + kAgreeAll + "b", "ab", "on r0,on l0,on r3,on l3,on l44,settled", ""},
    {"agrees in another order", 0, "", B({IAC, DO, SGA, IAC, WILL, SGA, IAC, DO, BINARY, IAC, WILL, BINARY}), "",
     "on l3,on r3,on l0,on r0,settled", ""},
    {"refuses COM-PORT-OPTION", kTelnetAskComPort, "",
     B({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, DONT, COMPORT}), "",
     "on r0,on l0,on r3,on l3,refused l44,settled", ""},
    {"refuses BINARY", 0, "", B({IAC, WONT, BINARY, IAC, DONT, BINARY}), "", "refused r0,refused l0", ""},
    // What the client does not want, refused once each (RFC 854/855).
    {"server offers ECHO", kTelnetAskComPort, kBinIn, B({IAC, WILL, ECHO}), "", "declined r1", B({IAC, DONT, ECHO})},
    {"server asks ECHO", kTelnetAskComPort, kBinIn, B({IAC, DO, ECHO}), "", "declined l1", B({IAC, WONT, ECHO})},
    {"LINEMODE", kTelnetAskComPort, kBinIn, B({IAC, DO, LINEMODE, IAC, WILL, LINEMODE}), "",
     "declined l34,declined r34", B({IAC, WONT, LINEMODE, IAC, DONT, LINEMODE})},
    {"TIMING-MARK", kTelnetAskComPort, kBinIn, B({IAC, DO, TM}), "", "declined l6", B({IAC, WONT, TM})},
    {"server offers COM-PORT-OPTION", kTelnetAskComPort, kBinIn, B({IAC, WILL, COMPORT}), "", "declined r44",
     B({IAC, DONT, COMPORT})},
    {"COM-PORT-OPTION not asked for", 0, kBinIn, B({IAC, DO, COMPORT}), "", "declined l44", B({IAC, WONT, COMPORT})},
    {"refusal acknowledged", kTelnetAskComPort, kBinIn, B({IAC, WILL, ECHO, IAC, WONT, ECHO, IAC, DONT, ECHO}), "",
     "declined r1", B({IAC, DONT, ECHO})},
    {"BINARY off from the server", kTelnetAskComPort, kBinIn, B({'a', IAC, WONT, BINARY, 13, 0}), B({'a', 13}),
     "off r0", B({IAC, DONT, BINARY})},
    // So many refusals that the answers fill the reply buffer: none is lost.
    {"answers fill the buffer", 0, kBinIn,
     [] {
         Bytes s;
         for (int k = 0; k < 25; k++) s += B({IAC, WILL, 100 + k});
         return s;
     }(),
     "",
     "declined r100,declined r101,declined r102,declined r103,declined r104,declined r105,declined r106,"
     "declined r107,declined r108,declined r109,declined r110,declined r111,declined r112,declined r113,"
     "declined r114,declined r115,declined r116,declined r117,declined r118,declined r119,declined r120,"
     "declined r121,declined r122,declined r123,declined r124",
     [] {
         Bytes s;
         for (int k = 0; k < 25; k++) s += B({IAC, DONT, 100 + k});
         return s;
     }()},
    // COM-PORT-OPTION answers and notices (RFC 2217: client command + 100).
    {"baud answer", kTelnetAskComPort, kBinIn, "a" + B({IAC, SB, COMPORT, 101, 0, 0, 0x25, 0x80, IAC, SE}) + "b", "ab",
     "cp 1=9600", ""},
    {"baud with IAC SE inside", kTelnetAskComPort, kBinIn,
     B({IAC, SB, COMPORT, 101, 0, IAC, IAC, SE, 0, IAC, SE}), "", "cp 1=16773120", ""},
    {"baud all IAC", kTelnetAskComPort, kBinIn, B({IAC, SB, COMPORT, 101, IAC, IAC, IAC, IAC, IAC, IAC, IAC, IAC, IAC, SE}),
     "", "cp 1=4294967295", ""},
    {"framing answers", kTelnetAskComPort, kBinIn,
     B({IAC, SB, COMPORT, 102, 8, IAC, SE, IAC, SB, COMPORT, 103, 1, IAC, SE, IAC, SB, COMPORT, 104, 1, IAC, SE,
        IAC, SB, COMPORT, 105, 11, IAC, SE}),
     "", "cp 2=8,cp 3=1,cp 4=1,cp 5=11", ""},
    {"modem state", kTelnetAskComPort, kBinIn, B({IAC, SB, COMPORT, 107, 0x10, IAC, SE}), "", "cp 7=16", ""},
    {"modem state all ones", kTelnetAskComPort, kBinIn, B({IAC, SB, COMPORT, 107, IAC, IAC, IAC, SE}), "", "cp 7=255",
     ""},
    {"line state", kTelnetAskComPort, kBinIn, B({IAC, SB, COMPORT, 106, 0x60, IAC, SE}), "", "cp 6=96", ""},
    {"flow suspend and resume", kTelnetAskComPort, kBinIn,
     B({IAC, SB, COMPORT, 108, IAC, SE, 'z', IAC, SB, COMPORT, 109, IAC, SE}), "z", "cp 8=0,cp 9=0", ""},
    {"masks and purge", kTelnetAskComPort, kBinIn,
     B({IAC, SB, COMPORT, 110, 0, IAC, SE, IAC, SB, COMPORT, 111, 0x10, IAC, SE, IAC, SB, COMPORT, 112, 3, IAC,
        SE}),
     "", "cp 10=0,cp 11=16,cp 12=3", ""},
    {"signature with IAC SE inside", kTelnetAskComPort, kBinIn,
     B({IAC, SB, COMPORT, 100, 'a', IAC, IAC, SE, 'b', IAC, SE}), "", "cp 0=0 'a\xff\xf0" "b'", ""},
    // Garbage in subnegotiations: skipped, the data around kept.
    {"unknown command", kTelnetAskComPort, kBinIn, "a" + B({IAC, SB, COMPORT, 150, 1, IAC, SE}) + "b", "ab",
     "skip 44 bad 3", ""},
    {"client command from the server", kTelnetAskComPort, kBinIn, B({IAC, SB, COMPORT, 5, 1, IAC, SE}), "",
     "skip 44 bad 3", ""},
    {"short baud", kTelnetAskComPort, kBinIn, B({IAC, SB, COMPORT, 101, 0, 0, 0x25, IAC, SE}), "", "skip 44 bad 5", ""},
    {"long modem state", kTelnetAskComPort, kBinIn, B({IAC, SB, COMPORT, 107, 1, 2, IAC, SE}), "", "skip 44 bad 4", ""},
    {"no command", kTelnetAskComPort, kBinIn, B({IAC, SB, COMPORT, IAC, SE}), "", "skip 44 bad 1", ""},
    {"empty", kTelnetAskComPort, kBinIn, "a" + B({IAC, SB, IAC, SE}) + "b", "ab", "skip 0 unknown 0", ""},
    {"other option", kTelnetAskComPort, kBinIn, B({IAC, SB, TTYPE, 1, IAC, SE}), "", "skip 24 unknown 2", ""},
    {"COM-PORT-OPTION not asked for", 0, kBinIn, B({IAC, SB, COMPORT, 101, 0, 0, 0x25, 0x80, IAC, SE}), "",
     "skip 44 unknown 6", ""},
    {"overlong between data", kTelnetAskComPort, kBinIn,
     "ab" + B({IAC, SB, COMPORT, 100}) + kLong + B({IAC, IAC, IAC, SE}) + "cd", "abcd", "skip 44 long 203", ""},
    {"cut short by a negotiation", kTelnetAskComPort, kBinIn, "x" + B({IAC, SB, COMPORT, 107, IAC, WILL, ECHO}) + "y",
     "xy", "skip 44 cut 2,declined r1", B({IAC, DONT, ECHO})},
    {"cut short by data IAC", kTelnetAskComPort, kBinIn, B({IAC, SB, COMPORT, 101, IAC, 'q', 'r'}), "r",
     "skip 44 cut 2,cmd 113", ""},
    // Two-byte commands are passed over.
    {"commands", kTelnetAskComPort, kBinIn, "a" + B({IAC, NOP, IAC, GA, IAC, DM, IAC, AYT, IAC, 0x41, IAC, SE}) + "b",
     "ab", "cmd 241,cmd 249,cmd 242,cmd 246,cmd 65,cmd 240", ""},
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.Name; }

class TelnetDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TelnetDecodeTest, WholeAndSplitAtEveryByte) {
    const DecodeCase &c = GetParam();
    const Result want{c.Data, c.Events, c.Replies};
    {
        Telnet t = Prepared(c.Flags, c.Prelude);
        EXPECT_EQ(DecodeWhole(t, c.Input), want) << "whole";
    }
    for (size_t k = 0; k <= c.Input.size(); k++) {
        Telnet t = Prepared(c.Flags, c.Prelude);
        EXPECT_EQ(Decode(t, c.Input, {k, c.Input.size()}, 4096), want) << "split at " << k;
    }
    std::vector<size_t> each;
    for (size_t k = 1; k <= c.Input.size(); k++) each.push_back(k);
    {
        Telnet t = Prepared(c.Flags, c.Prelude);
        EXPECT_EQ(Decode(t, c.Input, each, 4096), want) << "a byte at a time";
    }
    {
        Telnet t = Prepared(c.Flags, c.Prelude);
        EXPECT_EQ(Decode(t, c.Input, each, 1), want) << "a byte at a time into one byte of room";
    }
    {
        Telnet t = Prepared(c.Flags, c.Prelude);
        EXPECT_EQ(DecodeWhole(t, c.Input, 1), want) << "whole into one byte of room";
    }
}

// A test name from a case's index and name.
template <class Case> std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
    std::string n = std::to_string(info.index) + "_";
    for (const char *p = info.param.Name; *p; p++) n += (isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return n;
}

INSTANTIATE_TEST_SUITE_P(Cases, TelnetDecodeTest, ::testing::ValuesIn(kDecodeCases), CaseName<DecodeCase>);

TEST(TelnetTest, InitAsksForWhatTheClientWants) {
    Telnet t;
    TelnetInit(t, kTelnetAskComPort);
    Result r;
    Drain(t, r);
    EXPECT_EQ(r.Replies, kRequests);
    EXPECT_FALSE(TelnetSettled(t));

    TelnetInit(t, 0);
    r = Result{};
    Drain(t, r);
    EXPECT_EQ(r.Replies, kRequests.substr(0, 12)) << "telnet without COM-PORT-OPTION asks for none";
}

TEST(TelnetTest, OptionStateFollowsTheAnswers) {
    Telnet t = Prepared(kTelnetAskComPort, B({IAC, WILL, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, DONT, COMPORT}));
    EXPECT_TRUE(TelnetOn(t, kTelnetRemote, kTnBinary));
    EXPECT_FALSE(TelnetOn(t, kTelnetLocal, kTnBinary)) << "not yet answered";
    EXPECT_FALSE(TelnetSettled(t));
    EXPECT_TRUE(TelnetRefused(t, kTelnetLocal, kTnComPort));
    EXPECT_FALSE(TelnetOn(t, kTelnetLocal, kTnComPort));
    EXPECT_FALSE(TelnetRefused(t, kTelnetRemote, kTnBinary));
    Result r = DecodeWhole(t, B({IAC, DO, BINARY}));
    EXPECT_EQ(r.Events, "on l0,settled");
    EXPECT_TRUE(TelnetSettled(t));
    EXPECT_EQ(DecodeWhole(t, B({IAC, DO, BINARY})).Events, "") << "settled is told once";
}

// Sequences of server negotiation with the answers the client sends: each
// request answered once, an answer never answered, the state where it ends.
struct NegotiationCase {
    const char *Name;
    Bytes Server;
    Bytes Replies;
    uint8_t Side, Option;
    bool On;
};

const NegotiationCase kNegotiationCases[] = {
    {"agreed twice", B({IAC, WILL, BINARY, IAC, WILL, BINARY}), "", kTelnetRemote, BINARY, true},
    {"asked twice", B({IAC, DO, SGA, IAC, DO, SGA}), "", kTelnetLocal, SGA, true},
    {"turned off, then on again", B({IAC, WILL, BINARY, IAC, WONT, BINARY, IAC, WONT, BINARY, IAC, WILL, BINARY}),
     B({IAC, DONT, BINARY, IAC, DO, BINARY}), kTelnetRemote, BINARY, true},
    {"refused, then offered", B({IAC, WONT, BINARY, IAC, WILL, BINARY}), B({IAC, DO, BINARY}), kTelnetRemote, BINARY,
     true},
    {"refused, then asked", B({IAC, DONT, COMPORT, IAC, DO, COMPORT}), B({IAC, WILL, COMPORT}), kTelnetLocal, COMPORT,
     true},
    {"declined twice", B({IAC, WILL, ECHO, IAC, WILL, ECHO}), B({IAC, DONT, ECHO, IAC, DONT, ECHO}), kTelnetRemote,
     ECHO, false},
    {"unasked no", B({IAC, WONT, ECHO, IAC, DONT, LINEMODE}), "", kTelnetRemote, ECHO, false},
    {"local side turned off", B({IAC, DO, SGA, IAC, DONT, SGA, IAC, DONT, SGA}), B({IAC, WONT, SGA}), kTelnetLocal,
     SGA, false},
};

void PrintTo(const NegotiationCase &c, std::ostream *os) { *os << c.Name; }

class TelnetNegotiationTest : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(TelnetNegotiationTest, AnswersOnce) {
    const NegotiationCase &c = GetParam();
    Telnet t = Prepared(kTelnetAskComPort, "");
    Result r = DecodeWhole(t, c.Server);
    EXPECT_EQ(r.Replies, c.Replies) << r;
    EXPECT_EQ(TelnetOn(t, c.Side, c.Option), c.On);
}

INSTANTIATE_TEST_SUITE_P(Cases, TelnetNegotiationTest, ::testing::ValuesIn(kNegotiationCases),
                         CaseName<NegotiationCase>);

// RFC 1143's queue: asking an option off while the request for it is on its
// way sends the no once the yes arrives, and nothing twice.
TEST(TelnetTest, AskWhileAnAnswerIsPending) {
    Telnet t = Prepared(0, "");
    EXPECT_EQ(TelnetAsk(t, kTelnetRemote, kTnSga, false), 0) << "the request is on its way: queued";
    EXPECT_EQ(TelnetAsk(t, kTelnetRemote, kTnSga, false), 0);
    Result r = DecodeWhole(t, B({IAC, WILL, SGA}));
    EXPECT_EQ(r.Replies, B({IAC, DONT, SGA}));
    EXPECT_FALSE(TelnetOn(t, kTelnetRemote, kTnSga));
    r = DecodeWhole(t, B({IAC, WONT, SGA}));
    EXPECT_EQ(r.Replies, "");
    EXPECT_FALSE(TelnetOn(t, kTelnetRemote, kTnSga));
    EXPECT_FALSE(TelnetRefused(t, kTelnetRemote, kTnSga)) << "this end asked it off";

    // On and off again before the answer: back to the first request alone.
    Telnet u = Prepared(0, "");
    EXPECT_EQ(TelnetAsk(u, kTelnetLocal, kTnSga, false), 0);
    EXPECT_EQ(TelnetAsk(u, kTelnetLocal, kTnSga, true), 0);
    r = DecodeWhole(u, B({IAC, DO, SGA}));
    EXPECT_EQ(r.Replies, "");
    EXPECT_TRUE(TelnetOn(u, kTelnetLocal, kTnSga));
    EXPECT_EQ(TelnetAsk(u, kTelnetLocal, kTnSga, false), 1);
    r = Result{};
    Drain(u, r);
    EXPECT_EQ(r.Replies, B({IAC, WONT, SGA}));
}

// Two ends that both run the Q method, each wanting what the other declines in
// part: their talk ends after a few exchanges, with every option agreed or refused.
TEST(TelnetTest, TwoEndsNegotiateWithoutLooping) {
    Telnet a, b;
    TelnetInit(a, kTelnetAskComPort);
    TelnetInit(b, 0);
    TelnetAsk(b, kTelnetLocal, kTnEcho, true); // b offers ECHO, which a declines
    Telnet *ends[2] = {&a, &b};
    Bytes said[2];
    for (int k = 0; k < 2; k++) {
        Result r;
        Drain(*ends[k], r);
        said[k] = r.Replies;
    }
    for (int rounds = 0; !said[0].empty() || !said[1].empty(); rounds++) {
        ASSERT_LT(rounds, 10) << "still negotiating";
        for (int k = 0; k < 2; k++) {
            const Bytes heard = said[k];
            said[k].clear();
            if (!heard.empty()) said[1 - k] += DecodeWhole(*ends[1 - k], heard).Replies;
        }
    }
    EXPECT_TRUE(TelnetSettled(a));
    EXPECT_TRUE(TelnetSettled(b));
    for (uint8_t side : {kTelnetLocal, kTelnetRemote}) {
        EXPECT_TRUE(TelnetOn(a, side, kTnBinary));
        EXPECT_TRUE(TelnetOn(a, side, kTnSga));
    }
    EXPECT_TRUE(TelnetRefused(a, kTelnetLocal, kTnComPort));
    EXPECT_TRUE(TelnetRefused(b, kTelnetLocal, kTnEcho));
    EXPECT_FALSE(TelnetOn(a, kTelnetRemote, kTnEcho));
}

// RFC 1143's queue from this end's side: an option asked off (and on again)
// while an answer is on its way, against what the server then says. The
// requests this end sends and what is in force at the end.
struct AskCase {
    const char *Name;
    Bytes Prelude;                  // decoded before the asks
    std::vector<bool> Asks;         // the server's SUPPRESS-GO-AHEAD asked on or off, in turn
    Bytes Server;
    Bytes Sent;                     // requests and answers, after the prelude's
    const char *Events;
    bool On;
};

const Bytes kSgaOn = B({IAC, WILL, SGA});

const AskCase kAskCases[] = {
    {"off, answered", kSgaOn, {false}, B({IAC, WONT, SGA}), B({IAC, DONT, SGA}), "off r3", false},
    {"off, answered yes by a broken peer", kSgaOn, {false}, B({IAC, WILL, SGA}), B({IAC, DONT, SGA}), "off r3",
     false},
    {"off and on again, then the no", kSgaOn, {false, true}, B({IAC, WONT, SGA, IAC, WILL, SGA}),
     B({IAC, DONT, SGA, IAC, DO, SGA}), "off r3,on r3", true},
    {"off and on again, answered yes", kSgaOn, {false, true}, B({IAC, WILL, SGA}), B({IAC, DONT, SGA}), "on r3",
     true},
    {"off before the yes arrives", "", {false}, B({IAC, WILL, SGA, IAC, WONT, SGA}), B({IAC, DONT, SGA}), "off r3",
     false},
    {"off before the server refuses", "", {false}, B({IAC, WONT, SGA}), "", "", false},
    {"off, on again, before the yes", "", {false, true}, B({IAC, WILL, SGA}), "", "on r3", true},
};

void PrintTo(const AskCase &c, std::ostream *os) { *os << c.Name; }

class TelnetAskTest : public ::testing::TestWithParam<AskCase> {};

TEST_P(TelnetAskTest, QueuesAsRfc1143Says) {
    const AskCase &c = GetParam();
    Telnet t = Prepared(0, c.Prelude);
    for (bool on : c.Asks) EXPECT_GE(TelnetAsk(t, kTelnetRemote, kTnSga, on), 0);
    Result r = DecodeWhole(t, c.Server);
    EXPECT_EQ(r.Replies, c.Sent) << r;
    EXPECT_EQ(r.Events, c.Events);
    EXPECT_EQ(TelnetOn(t, kTelnetRemote, kTnSga), c.On);
    EXPECT_FALSE(TelnetRefused(t, kTelnetRemote, kTnSga)) << "a no to what this end no longer wants is no refusal";
}

INSTANTIATE_TEST_SUITE_P(Cases, TelnetAskTest, ::testing::ValuesIn(kAskCases), CaseName<AskCase>);

// A request that finds no room is not half made: nothing changes, and once
// the buffer is sent it can be asked again.
TEST(TelnetTest, AskWithTheReplyBufferFull) {
    Telnet t = Prepared(0, "");
    uint8_t option = 100;
    while (TelnetAsk(t, kTelnetLocal, option, true) == 1) option++;
    size_t n = 0;
    TelnetReply(t, &n);
    EXPECT_GT(n + 3, kTelnetReplyMax);
    EXPECT_EQ(TelnetAsk(t, kTelnetLocal, option, true), -1);
    EXPECT_EQ(TelnetAsk(t, kTelnetLocal, 100, true), 0) << "asked already: needs no room";
    Result r = DecodeWhole(t, B({IAC, DO, option}));
    EXPECT_EQ(r.Events, "declined l" + std::to_string(option)) << "the refused ask left it unwanted";
    EXPECT_EQ(TelnetAsk(t, kTelnetLocal, option, true), 1);
}

TEST(TelnetTest, ReplyBufferSentInParts) {
    Telnet t;
    TelnetInit(t, kTelnetAskComPort);
    size_t n = 0;
    TelnetReply(t, &n);
    ASSERT_EQ(n, kRequests.size());
    TelnetReplySent(t, 4);
    const uint8_t *p = TelnetReply(t, &n);
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(p), n), kRequests.substr(4));
    TelnetReplySent(t, n + 10);
    TelnetReply(t, &n);
    EXPECT_EQ(n, 0u);
}

// Decoding in place (out == in), as a backend that reads into its own buffer does.
TEST(TelnetTest, DecodesInPlace) {
    Telnet t = Prepared(kTelnetAskComPort, kBinIn);
    Bytes buf = "ab" + B({IAC, IAC, 'c', IAC, NOP, 'd', IAC, SB, COMPORT, 107, 0x10, IAC, SE}) + "efg";
    std::vector<uint8_t> line(buf.begin(), buf.end());
    size_t at = 0, o = 0;
    std::string events;
    for (;;) {
        size_t taken = 0, made = 0;
        TelnetEvent e = TelnetDecode(t, line.data() + at, line.size() - at, line.data() + o, line.size() - o, &taken,
                                     &made);
        at += taken;
        o += made;
        if (e.Kind == kTelnetNone) break;
        events += Describe(e) + ";";
    }
    EXPECT_EQ(Bytes(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(o)), "ab" + B({255}) + "cdefg");
    EXPECT_EQ(events, "cmd 241;cp 7=16;");
}

// The encoding of every byte value, with BINARY from this end and without.
TEST(TelnetTest, EncodesEveryByteValue) {
    Telnet nvt = Prepared(0, "");
    Telnet bin = Prepared(0, B({IAC, DO, BINARY}));
    ASSERT_TRUE(TelnetOn(bin, kTelnetLocal, kTnBinary));
    for (int v = 0; v < 256; v++) {
        const uint8_t b = static_cast<uint8_t>(v);
        struct {
            const Telnet *T;
            Bytes Want;
        } modes[] = {
            {&bin, v == 255 ? B({255, 255}) : B({v})},
            {&nvt, v == 255 ? B({255, 255}) : v == 13 ? B({13, 0}) : B({v})},
        };
        for (const auto &m : modes) {
            uint8_t out[2] = {};
            size_t taken = 9;
            const size_t n = TelnetEncode(*m.T, &b, 1, out, sizeof out, &taken);
            EXPECT_EQ(Bytes(reinterpret_cast<const char *>(out), n), m.Want) << "byte " << v << " binary "
                                                                               << (m.T == &bin);
            EXPECT_EQ(taken, 1u);
            // One byte of room holds no pair: nothing is taken, nothing written.
            if (m.Want.size() == 2) {
                EXPECT_EQ(TelnetEncode(*m.T, &b, 1, out, 1, &taken), 0u) << "byte " << v;
                EXPECT_EQ(taken, 0u);
            }
        }
    }
}

// A block of every byte value encoded through output buffers of each size from
// 1 to past its whole encoding: the pieces join to the whole, never split a
// pair, and decode back to the block on a record in the same mode.
TEST(TelnetTest, EncodesThroughSmallBuffersAndDecodesBack) {
    Bytes block;
    for (int r = 0; r < 2; r++)
        for (int v = 0; v < 256; v++) block.push_back(static_cast<char>(v));
    block += B({13, 13, 0, 255, 255, 13, 10});
    for (bool binary : {true, false}) {
        Telnet t = Prepared(0, binary ? B({IAC, DO, BINARY, IAC, WILL, BINARY}) : "");
        std::vector<uint8_t> whole(TelnetEncodedMax(block.size()));
        size_t taken = 0;
        const size_t n = TelnetEncode(t, U(block), block.size(), whole.data(), whole.size(), &taken);
        ASSERT_EQ(taken, block.size());
        const Bytes encoded(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        for (size_t cap = 1; cap <= n + 1; cap++) {
            Bytes joined;
            std::vector<uint8_t> out(cap);
            for (size_t at = 0; at < block.size();) {
                const size_t m = TelnetEncode(t, U(block) + at, block.size() - at, out.data(), cap, &taken);
                ASSERT_TRUE(m > 0 || cap < 2) << "no progress with room " << cap;
                if (m == 0) break; // one byte of room cannot take a pair
                joined.append(reinterpret_cast<const char *>(out.data()), m);
                at += taken;
            }
            if (cap >= 2) {
                EXPECT_EQ(joined, encoded) << "room " << cap << " binary " << binary;
            }
        }
        // Decoding back: the server end of this connection reads in its mode.
        Telnet back = Prepared(0, binary ? B({IAC, WILL, BINARY}) : "");
        EXPECT_EQ(DecodeWhole(back, encoded).Data, block) << "binary " << binary;
    }
}

// COM-PORT-OPTION commands, byte for byte as RFC 2217 numbers them (option 44;
// client commands 1-12; servers answer with 100 more).
struct CommandCase {
    uint8_t Command;
    uint32_t Value;
    Bytes Want; // between IAC SB 44 and IAC SE
};

const CommandCase kCommandCases[] = {
    {kCpSetBaudRate, 9600, B({1, 0x00, 0x00, 0x25, 0x80})},
    {kCpSetBaudRate, 115200, B({1, 0x00, 0x01, 0xC2, 0x00})},
    {kCpSetBaudRate, 0, B({1, 0, 0, 0, 0})},
    {kCpSetBaudRate, 0x00FFF0FF, B({1, 0x00, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF})},
    {kCpSetBaudRate, 0xFFFFFFFF, B({1, 255, 255, 255, 255, 255, 255, 255, 255})},
    {kCpSetDataSize, 8, B({2, 8})},
    {kCpSetDataSize, 7, B({2, 7})},
    {kCpSetParity, kCpParityNone, B({3, 1})},
    {kCpSetParity, kCpParityOdd, B({3, 2})},
    {kCpSetParity, kCpParityEven, B({3, 3})},
    {kCpSetParity, kCpParityMark, B({3, 4})},
    {kCpSetParity, kCpParitySpace, B({3, 5})},
    {kCpSetStopSize, kCpStop1, B({4, 1})},
    {kCpSetStopSize, kCpStop2, B({4, 2})},
    {kCpSetStopSize, kCpStop15, B({4, 3})},
    {kCpSetControl, kCpFlowNone, B({5, 1})},
    {kCpSetControl, kCpFlowXonXoff, B({5, 2})},
    {kCpSetControl, kCpFlowHardware, B({5, 3})},
    {kCpSetControl, kCpBreakOn, B({5, 5})},
    {kCpSetControl, kCpBreakOff, B({5, 6})},
    {kCpSetControl, kCpDtrOn, B({5, 8})},
    {kCpSetControl, kCpDtrOff, B({5, 9})},
    {kCpSetControl, kCpRtsOn, B({5, 11})},
    {kCpSetControl, kCpRtsOff, B({5, 12})},
    {kCpSetControl, kCpInFlowNone, B({5, 14})},
    {kCpSetControl, kCpInFlowXonXoff, B({5, 15})},
    {kCpSetControl, kCpInFlowHardware, B({5, 16})},
    {kCpFlowSuspend, 0, B({8})},
    {kCpFlowResume, 0, B({9})},
    {kCpSetLineStateMask, 0, B({10, 0})},
    {kCpSetModemStateMask, kCpModemCts, B({11, 0x10})},
    {kCpSetModemStateMask, 0xFF, B({11, 255, 255})},
    {kCpPurgeData, kCpPurgeReceive, B({12, 1})},
    {kCpPurgeData, kCpPurgeTransmit, B({12, 2})},
    {kCpPurgeData, kCpPurgeBoth, B({12, 3})},
    // A server's answers, as a test server sends them.
    {kCpSetBaudRate + kCpServer, 9600, B({101, 0x00, 0x00, 0x25, 0x80})},
    {kCpNotifyModemState + kCpServer, 0x30, B({107, 0x30})},
    {kCpFlowSuspend + kCpServer, 0, B({108})},
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << int(c.Command) << " " << c.Value; }

class TelnetCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(TelnetCommandTest, BytesAsTheRfcNumbersThem) {
    const CommandCase &c = GetParam();
    const Bytes want = B({IAC, SB, COMPORT}) + c.Want + B({IAC, SE});
    uint8_t out[kTelnetCommandMax + 4];
    const size_t n = TelnetEncodeComPort(out, sizeof out, c.Command, c.Value);
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(out), n), want);
    EXPECT_LE(n, kTelnetCommandMax);
    EXPECT_EQ(TelnetEncodeComPort(out, want.size() - 1, c.Command, c.Value), 0u) << "one byte short of room";
    EXPECT_EQ(TelnetEncodeComPort(out, want.size(), c.Command, c.Value), want.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, TelnetCommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase> &info) {
                             return "command" + std::to_string(info.param.Command) + "_value" +
                                    std::to_string(info.param.Value);
                         });

TEST(TelnetTest, CommandsItCannotEncode) {
    uint8_t out[64];
    EXPECT_EQ(TelnetEncodeComPort(out, sizeof out, kCpSignature, 0), 0u) << "text: TelnetEncodeSub";
    EXPECT_EQ(TelnetEncodeComPort(out, sizeof out, 13, 0), 0u);
    EXPECT_EQ(TelnetEncodeComPort(out, sizeof out, 99, 0), 0u);
    EXPECT_EQ(TelnetEncodeComPort(out, sizeof out, 113, 0), 0u);
    EXPECT_EQ(TelnetEncodeComPort(out, sizeof out, kCpSetDataSize, 256), 0u) << "one byte holds no 256";
    const Bytes text = "ktx" + B({255});
    const size_t n = TelnetEncodeSub(out, sizeof out, COMPORT, U(B({0}) + text), 1 + text.size());
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(out), n), B({IAC, SB, COMPORT, 0, 'k', 't', 'x', IAC, IAC, IAC, SE}));
}

} // namespace
