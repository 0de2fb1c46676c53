// The ZMODEM frame codec: encoders against what lrzsz's sz puts on the line,
// encoder and reader against each other for every header, byte and ending, the
// reader against damage, noise, cancels and oversized subpackets, and the
// encoders against a real rz over pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/zframe.h"
#include "support.h"

namespace {

// What the reader reported, flattened so that whole conversations compare at once.
struct Ev {
    ZEvent e;
    uint8_t type;   // header: its type
    uint8_t kind;   // header: ZHEX, ZBIN or ZBIN32
    uint32_t pos;   // header: p[0..3] as a position
    uint8_t end;    // subpacket: its ending
    std::string data;
    bool operator==(const Ev &o) const {
        return e == o.e && type == o.type && kind == o.kind && pos == o.pos && end == o.end && data == o.data;
    }
};

std::ostream &operator<<(std::ostream &os, const Ev &v) {
    os << "{event " << v.e;
    if (v.e == kZHeader) os << " type " << int(v.type) << " kind " << char(v.kind) << " pos 0x" << std::hex << v.pos << std::dec;
    if (v.e == kZData) os << " end " << char(v.end) << " " << v.data.size() << " bytes";
    return os << "}";
}

Ev Header(uint8_t type, uint8_t kind, uint32_t pos) { return Ev{kZHeader, type, kind, pos, 0, ""}; }
Ev Data(uint8_t end, const std::string &data) { return Ev{kZData, 0, 0, 0, end, data}; }
Ev Other(ZEvent e) { return Ev{e, 0, 0, 0, 0, ""}; }

std::string S(const uint8_t *p, int32_t n) { return std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n)); }

std::string Hex(uint8_t type, uint32_t pos) {
    uint8_t p[4], out[kZHeaderMax];
    ZSetPos(p, pos);
    return S(out, ZEncodeHex(out, type, p));
}

std::string Bin(uint8_t type, uint32_t pos, bool crc32, bool escCtl = false) {
    uint8_t p[4], out[kZHeaderMax];
    ZSetPos(p, pos);
    return S(out, ZEncodeBin(out, type, p, crc32, escCtl));
}

std::string Sub(const std::string &data, uint8_t end, bool crc32, bool escCtl = false) {
    std::vector<uint8_t> out(static_cast<size_t>(ZEncodedMax(static_cast<int32_t>(data.size()))));
    int32_t n = ZEncodeData(out.data(), reinterpret_cast<const uint8_t *>(data.data()), static_cast<int32_t>(data.size()),
                            end, crc32, escCtl);
    EXPECT_LE(n, ZEncodedMax(static_cast<int32_t>(data.size())));
    return S(out.data(), n);
}

// Reads as a receiver does: after a header that introduces data, the subpackets
// that follow with the header's check.
struct Reader {
    ZReader z{};
    uint8_t buf[kZSubpacketMax];
    int32_t cap = kZSubpacketMax;
    std::vector<Ev> events;

    void Feed(uint8_t c) {
        ZEvent e = ZFeed(z, c, buf, cap);
        ASSERT_LE(z.Length, cap);
        if (e == kZNone) return;
        Ev v = Other(e);
        if (e == kZHeader) {
            v = Header(z.Header[0], z.HeaderKind, ZPos(z.Header + 1));
            if (v.type == ZFILE || v.type == ZDATA || v.type == ZSINIT || v.type == ZCOMMAND)
                ZExpectData(z, z.HeaderKind == ZBIN32);
        }
        if (e == kZData) v = Data(z.End, S(buf, z.Length));
        events.push_back(v);
    }
    void Feed(const std::string &bytes) {
        for (char c : bytes) Feed(static_cast<uint8_t>(c));
    }
};

std::vector<Ev> Read(const std::string &bytes) {
    Reader r;
    r.Feed(bytes);
    return r.events;
}

std::string AllBytes() {
    std::string s;
    for (int i = 0; i < 256; i++) s.push_back(static_cast<char>(i));
    return s;
}

// The file sz sent (its mtime 1700000000 = 014524770400, mode 0100644), and what
// sz wrote when a receiver answered ZRINIT (ZF0 CANFDX|CANOVIO, with CANFC32 or
// without), ZRPOS 0, ZRINIT and ZFIN: recorded from Debian's lrzsz 0.12.21.
const char kHello[] = "Hello, ZMODEM!\r\n\x18\x11\x13@\r*\x7f\xff";
const char kHelloInfo[] = "hello.txt\x00"
                          "24 14524770400 100644 0 1 24";
const char kSz32[] =
    "rz\x0d**\x18"
    "B00000000000000\x0d\x8a\x11*\x18"
    "C\x04\x00\x00\x00\x00\xddQ\xa2"
    "3hello.txt\x00"
    "24 14524770400 100644 0 1 24\x00\x18k&\xbcOX\x11*\x18"
    "C\x0a\x00\x00\x00\x00\xbc\xef\x92\x8cHello, ZMODEM!\x0d\x0a\x18X\x18Q\x18S@\x18M*\x7f\xff\x18h>\x99"
    "\x0a!*\x18"
    "C\x0b\x18X\x00\x00\x00|\xb9_$**\x18"
    "B0800000000022d\x0d\x8aOO";
const char kSz16[] =
    "rz\x0d**\x18"
    "B00000000000000\x0d\x8a\x11*\x18"
    "A\x04\x00\x00\x00\x00\x89\x06hello.txt\x00"
    "24 14524770400 100644 0 1 24\x00\x18ko9\x11*\x18"
    "A\x0a\x00\x00\x00\x00"
    "F\xaeHello, ZMODEM!\x0d\x0a\x18X\x18Q\x18S@\x18M*\x7f\xff\x18h\x01\x1b*\x18"
    "A\x0b\x18X\x00\x00\x00r\x9b**\x18"
    "B0800000000022d\x0d\x8aOO";

struct Recorded {
    const char *name;
    std::string bytes;
    bool crc32;
};

std::vector<Recorded> RecordedStreams() {
    return {{"crc32", std::string(kSz32, sizeof kSz32 - 1), true}, {"crc16", std::string(kSz16, sizeof kSz16 - 1), false}};
}

std::vector<Ev> RecordedEvents(bool crc32) {
    uint8_t k = crc32 ? ZBIN32 : ZBIN;
    std::string hello(kHello, sizeof kHello - 1);
    return {Header(ZRQINIT, ZHEX, 0),
            Header(ZFILE, k, 0),
            Data(ZCRCW, std::string(kHelloInfo, sizeof kHelloInfo) /* with its closing NUL */),
            Header(ZDATA, k, 0),
            Data(ZCRCE, hello),
            Header(ZEOF, k, 24),
            Header(ZFIN, ZHEX, 0)};
}

class ZFrameTest : public kttest::LibraryTest {
  protected:
    // The CRC-16 table is built by ktAcquire, which these tests do not need.
    void SetUp() override {
        LibraryTest::SetUp();
        BuildCrcTable();
    }
};

TEST_F(ZFrameTest, Crc32IsTheReflectedPolynomialFromAllOnes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char *p = "123456789"; *p; p++) crc = ZCrc32Update(crc, static_cast<uint8_t>(*p));
    EXPECT_EQ(~crc, 0xCBF43926u);
}

TEST_F(ZFrameTest, HexHeadersAreWhatSzWrites) {
    EXPECT_EQ(Hex(ZRQINIT, 0), std::string("**\x18" "B00000000000000\r\x8a\x11"));
    // No XON after ZFIN (and ZACK): the peer reads what follows as its own.
    EXPECT_EQ(Hex(ZFIN, 0), std::string("**\x18" "B0800000000022d\r\x8a"));
    std::string ack = Hex(ZACK, 0x12345678);
    EXPECT_EQ(ack.substr(0, 14), std::string("**\x18" "B0378563412"));
    EXPECT_EQ(ack.substr(ack.size() - 2), "\r\x8a");
}

TEST_F(ZFrameTest, EncodersReproduceSzFrames) {
    for (const Recorded &r : RecordedStreams()) {
        SCOPED_TRACE(r.name);
        std::string want = Bin(ZFILE, 0, r.crc32) + Sub(std::string(kHelloInfo, sizeof kHelloInfo), ZCRCW, r.crc32) +
                           "\x11" + Bin(ZDATA, 0, r.crc32) + Sub(std::string(kHello, sizeof kHello - 1), ZCRCE, r.crc32) +
                           Bin(ZEOF, 24, r.crc32);
        size_t at = r.bytes.find(want.substr(0, 3));
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(r.bytes.substr(at, want.size()), want);
    }
}

TEST_F(ZFrameTest, ReaderDecodesSzStreams) {
    for (const Recorded &r : RecordedStreams()) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Read(r.bytes), RecordedEvents(r.crc32));
    }
}

// The reader keeps all its state in the record: a copy taken between any two
// bytes reads on exactly as the original would.
TEST_F(ZFrameTest, ReaderStateIsWholeInTheRecordAtEveryByte) {
    for (const Recorded &r : RecordedStreams()) {
        for (size_t split = 0; split <= r.bytes.size(); split++) {
            Reader a;
            a.Feed(r.bytes.substr(0, split));
            // A subpacket cut in two keeps its first part in the caller's buffer.
            Reader b;
            b.z = a.z;
            b.events = a.events;
            memcpy(b.buf, a.buf, sizeof b.buf);
            memset(a.buf, 0xEE, sizeof a.buf);
            b.Feed(r.bytes.substr(split));
            ASSERT_EQ(b.events, RecordedEvents(r.crc32)) << r.name << " split at " << split;
        }
    }
}

TEST_F(ZFrameTest, FlowControlNoiseBetweenAnyBytesIsIgnored) {
    const uint8_t noise[] = {0x11, 0x13, 0x91, 0x93};
    for (const Recorded &r : RecordedStreams()) {
        std::string noisy;
        for (size_t i = 0; i < r.bytes.size(); i++) {
            noisy.push_back(static_cast<char>(noise[i % 4]));
            noisy.push_back(r.bytes[i]);
        }
        EXPECT_EQ(Read(noisy), RecordedEvents(r.crc32)) << r.name;
    }
}

// Header values that need every escape: ZDLE, DLE, XON, XOFF of either parity,
// CR after '@', the rubouts, controls and high controls.
const uint32_t kPositions[] = {0,          0xFFFFFFFFu, 0x18181818u, 0x13119110u, 0x0D400D40u, 0x8DC08DC0u,
                               0x7FFF7FFFu, 0x01020304u, 0x9B8A8180u, 0x2A2A2A2Au, 0x00001000u, 0x930D4091u};

TEST_F(ZFrameTest, EveryHeaderRoundTripsInEveryEncoding) {
    struct Enc {
        const char *name;
        uint8_t kind;
        bool crc32, escCtl;
    };
    const Enc encs[] = {{"hex", ZHEX, false, false},
                        {"bin16", ZBIN, false, false},
                        {"bin16 escctl", ZBIN, false, true},
                        {"bin32", ZBIN32, true, false},
                        {"bin32 escctl", ZBIN32, true, true}};
    for (const Enc &enc : encs) {
        for (uint8_t type = ZRQINIT; type <= ZSTDERR; type++) {
            for (uint32_t pos : kPositions) {
                std::string b = enc.kind == ZHEX ? Hex(type, pos) : Bin(type, pos, enc.crc32, enc.escCtl);
                ASSERT_LE(b.size(), static_cast<size_t>(kZHeaderMax));
                Reader r;
                for (char c : b) {
                    ZEvent e = ZFeed(r.z, static_cast<uint8_t>(c), r.buf, r.cap);
                    if (e != kZNone) r.events.push_back(e == kZHeader ? Header(r.z.Header[0], r.z.HeaderKind, ZPos(r.z.Header + 1)) : Other(e));
                }
                ASSERT_EQ(r.events, std::vector<Ev>{Header(type, enc.kind, pos)})
                    << enc.name << " type " << int(type) << " pos 0x" << std::hex << pos;
            }
        }
    }
}

// Nothing the line or a terminal would act on goes out raw: flow control, DLE,
// "@" CR, and with escCtl no control character at all (ZDLE starts escapes).
::testing::AssertionResult SafeOnTheLine(const std::string &enc, bool escCtl) {
    uint8_t last = 0;
    for (size_t i = 0; i < enc.size(); i++) {
        uint8_t c = static_cast<uint8_t>(enc[i]);
        if (c == ZDLE) {
            if (i + 1 == enc.size()) return ::testing::AssertionFailure() << "ZDLE ends the output";
            last = static_cast<uint8_t>(enc[++i]);
            continue;
        }
        uint8_t low = c & 0x7F;
        // DLE may go raw (receivers take it); only escCtl, below, escapes it.
        if (low == 0x11 || low == 0x13) return ::testing::AssertionFailure() << "raw " << int(c) << " at " << i;
        if (low == 0x0D && (last & 0x7F) == '@') return ::testing::AssertionFailure() << "CR after @ at " << i;
        if (escCtl && (c & 0x60) == 0) return ::testing::AssertionFailure() << "raw control " << int(c) << " at " << i;
        last = c;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(ZFrameTest, EveryByteRoundTripsWithEveryEndingAndCheck) {
    const uint8_t ends[] = {ZCRCE, ZCRCG, ZCRCQ, ZCRCW};
    std::string all = AllBytes();
    // '@' then CR across the subpacket, of both parities.
    all += std::string("@\r\xc0\x8d@\x8d\xc0\r", 8);
    for (bool crc32 : {false, true}) {
        for (bool escCtl : {false, true}) {
            for (uint8_t end : ends) {
                SCOPED_TRACE(::testing::Message() << (crc32 ? "crc32" : "crc16") << (escCtl ? " escctl" : "") << " end " << char(end));
                std::string enc = Sub(all, end, crc32, escCtl);
                EXPECT_TRUE(SafeOnTheLine(enc.substr(0, enc.size() - (crc32 ? 4 : 2)), escCtl));
                bool goesOn = end == ZCRCG || end == ZCRCQ;
                // A second subpacket follows without a header only after G and Q;
                // after E and W the reader looks for a header.
                Reader r;
                ZExpectData(r.z, crc32);
                r.Feed(enc + Sub("tail", ZCRCE, crc32, escCtl) + Hex(ZACK, 7));
                std::vector<Ev> want = {Data(end, all)};
                if (goesOn) want.push_back(Data(ZCRCE, "tail"));
                want.push_back(Header(ZACK, ZHEX, 7));
                EXPECT_EQ(r.events, want);
            }
        }
    }
}

TEST_F(ZFrameTest, EscapedCheckBytesAndRuboutsAreRead) {
    // Subpackets whose check bytes need escapes, found by search, and rubouts sent
    // escaped (ZDLE l, ZDLE m) as other senders do.
    int escapedChecks = 0;
    for (int i = 0; i < 4000 && escapedChecks < 20; i++) {
        std::string d = kttest::RandomBytes(1 + i % 37, static_cast<uint32_t>(i));
        for (bool crc32 : {false, true}) {
            std::string enc = Sub(d, ZCRCW, crc32);
            size_t endAt = enc.rfind(std::string("\x18k", 2));
            if (enc.find('\x18', endAt + 2) == std::string::npos) continue;
            escapedChecks++;
            Reader r;
            ZExpectData(r.z, crc32);
            r.Feed(enc);
            EXPECT_EQ(r.events, std::vector<Ev>{Data(ZCRCW, d)}) << "seed " << i;
        }
    }
    EXPECT_GE(escapedChecks, 20);
    std::string rub = "\x7f\xff\x7f";
    std::string enc = Sub(rub, ZCRCE, true);
    ASSERT_EQ(enc.substr(0, 3), rub);
    Reader r;
    ZExpectData(r.z, true);
    r.Feed(std::string("\x18l\x18m\x18l", 6) + enc.substr(3));
    EXPECT_EQ(r.events, std::vector<Ev>{Data(ZCRCE, rub)});
}

TEST_F(ZFrameTest, WorstCaseSubpacketFitsItsBound) {
    std::string zdles(static_cast<size_t>(kZSubpacketMax), '\x18');
    for (bool crc32 : {false, true}) {
        std::string enc = Sub(zdles, ZCRCW, crc32, true);
        EXPECT_GE(enc.size(), 2u * zdles.size() + 2);
        Reader r;
        ZExpectData(r.z, crc32);
        r.Feed(enc);
        EXPECT_EQ(r.events, std::vector<Ev>{Data(ZCRCW, zdles)});
    }
}

TEST_F(ZFrameTest, HexDigitsOfEitherCaseAndTrailersAreAccepted) {
    std::string h = Hex(ZRPOS, 0xABCDEF12);
    std::string upper = h;
    for (size_t i = 4; i < 18; i++) upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(upper[i])));
    ASSERT_NE(upper, h);
    // Trailers as other programs write them: CR LF, bare LF, none; then more pads.
    EXPECT_EQ(Read(upper.substr(0, 18) + "\r\n" + "***" + h.substr(1) + h.substr(0, 18)),
              (std::vector<Ev>{Header(ZRPOS, ZHEX, 0xABCDEF12), Header(ZRPOS, ZHEX, 0xABCDEF12),
                               Header(ZRPOS, ZHEX, 0xABCDEF12)}));
}

// Damage that a check or the framing must catch; the reader then reads the next
// frame as if nothing had happened.
TEST_F(ZFrameTest, DamagedFramesAreReportedAndTheNextFrameIsRead) {
    struct Case {
        const char *name;
        std::string bytes;
        ZEvent want;
    };
    std::string hex = Hex(ZRPOS, 0x1000);
    std::string b16 = Bin(ZACK, 0x2000, false), b32 = Bin(ZACK, 0x3000, true);
    auto with = [](std::string s, size_t at, char c) {
        s[at] = c;
        return s;
    };
    std::string d16 = Bin(ZDATA, 0, false) + Sub("payload", ZCRCW, false);
    std::string d32 = Bin(ZDATA, 0, true) + Sub("payload", ZCRCW, true);
    const size_t p16 = d16.find("payload"), p32 = d32.find("payload");
    const Case cases[] = {
        {"hex check digit", with(hex, 16, hex[16] == '0' ? '1' : '0'), kZBadHeader},
        {"hex type digit", with(hex, 5, '8'), kZBadHeader},
        {"hex non-digit", with(hex, 9, 'g'), kZBadHeader},
        {"hex cut by a pad", hex.substr(0, 10), kZBadHeader},  // the next frame's '*' ends it
        {"bin16 check", with(b16, b16.size() - 1, static_cast<char>(b16.back() ^ 4)), kZBadHeader},
        {"bin16 type", with(b16, 3, ZFIN), kZBadHeader},
        {"bin32 position", with(b32, 6, 0x31), kZBadHeader},
        {"bin32 bad escape", with(b32, 4, ZDLE).substr(0, 5) + "\x01" + b32.substr(6), kZBadHeader},
        {"data16 byte", with(d16, p16 + 6, 'D'), kZBadData},
        {"data32 byte", with(d32, p32, 'P'), kZBadData},
        {"data32 check", with(d32, d32.size() - 1, static_cast<char>(d32.back() ^ 0x40)), kZBadData},
        {"data32 bad escape", d32.substr(0, p32 + 3) + std::string("\x18\x01", 2) + d32.substr(p32 + 3), kZBadData},
        {"data end in check", Bin(ZDATA, 0, false) + "payload" + std::string("\x18k\x18h\x00\x00", 6), kZBadData},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Ev> ev = Read(c.bytes + Hex(ZRINIT, 0x23000000));
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back(), Header(ZRINIT, ZHEX, 0x23000000));
        ev.pop_back();
        if (c.want == kZBadData) {
            ASSERT_EQ(ev.size(), 2u);
            EXPECT_EQ(ev[0].type, ZDATA);
            ev.erase(ev.begin());
        }
        EXPECT_EQ(ev, std::vector<Ev>{Other(c.want)});
    }
}

// Every single-bit error anywhere in a header and its subpacket: never a header
// or subpacket other than the one sent; a reset reader reads the next frame.
TEST_F(ZFrameTest, NoSingleBitErrorIsTakenForAFrame) {
    for (bool crc32 : {false, true}) {
        std::string frame = Bin(ZDATA, 0x10203040, crc32) + Sub(kttest::RandomBytes(40, 9) + "\x18@\r", ZCRCW, crc32);
        std::vector<Ev> good = Read(frame);
        ASSERT_EQ(good.size(), 2u);
        for (size_t i = 0; i < frame.size(); i++) {
            for (int bit = 0; bit < 8; bit++) {
                std::string bad = frame;
                bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
                Reader r;
                r.Feed(bad);
                for (const Ev &v : r.events) {
                    ASSERT_TRUE(v.e != kZHeader || v == good[0]) << "byte " << i << " bit " << bit << " gave " << v;
                    ASSERT_NE(v.e, kZData) << "byte " << i << " bit " << bit;
                }
                r.events.clear();
                ZExpectHeader(r.z);
                r.Feed(Hex(ZFIN, 0));
                ASSERT_EQ(r.events, std::vector<Ev>{Header(ZFIN, ZHEX, 0)}) << "byte " << i << " bit " << bit;
            }
        }
    }
}

TEST_F(ZFrameTest, FiveCansInARowCancelAnywhere) {
    std::string cans(5, '\x18');
    std::string hex = Hex(ZRPOS, 5), b32 = Bin(ZDATA, 0, true), sub = Sub("abcdefgh", ZCRCG, true);
    struct Case {
        const char *name;
        std::string before;
    };
    const Case cases[] = {{"idle", "garbage"},
                          {"after pads", "**"},
                          {"in a hex header", hex.substr(0, 9)},
                          {"in a binary header", b32.substr(0, 5)},
                          {"in data", b32 + sub.substr(0, 4)},
                          {"in a check", b32 + sub.substr(0, sub.find("\x18i") + 2)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reader r;
        r.Feed(c.before);
        std::vector<Ev> before = r.events;
        r.events.clear();
        // Four cut a hex header short (a bad header), nothing else.
        r.Feed(cans.substr(0, 4));
        for (const Ev &v : r.events) EXPECT_EQ(v, Other(kZBadHeader));
        r.events.clear();
        r.Feed(cans.substr(4));
        EXPECT_EQ(r.events, std::vector<Ev>{Other(kZCancel)});
        // Afterwards the reader looks for a header.
        r.events.clear();
        r.Feed("x" + Hex(ZFIN, 0));
        EXPECT_EQ(r.events, std::vector<Ev>{Header(ZFIN, ZHEX, 0)});
    }
    // Four and a break are no cancel; a flow-control byte does not break the run.
    EXPECT_EQ(Read(std::string(4, '\x18') + "A" + std::string(4, '\x18')), std::vector<Ev>{});
    EXPECT_EQ(Read(std::string("\x18\x18\x11\x18\x18\x93\x18", 7)), std::vector<Ev>{Other(kZCancel)});
}

TEST_F(ZFrameTest, OversizedSubpacketIsRefusedWithoutWritingPastCap) {
    for (int32_t cap : {0, 1, 64, kZSubpacketMax - 1}) {
        SCOPED_TRACE(cap);
        std::vector<uint8_t> buf(static_cast<size_t>(cap) + 16, 0xA5);
        for (int32_t extra : {0, 1}) {
            std::string d = kttest::RandomBytes(static_cast<size_t>(cap + extra), static_cast<uint32_t>(cap));
            std::string line = Sub(d, ZCRCE, true) + Hex(ZFIN, 0);
            ZReader z{};
            ZExpectData(z, true);
            std::vector<Ev> ev;
            for (char c : line) {
                ZEvent e = ZFeed(z, static_cast<uint8_t>(c), buf.data(), cap);
                ASSERT_LE(z.Length, cap);
                if (e == kZData) ev.push_back(Data(z.End, S(buf.data(), z.Length)));
                else if (e == kZHeader) ev.push_back(Header(z.Header[0], z.HeaderKind, ZPos(z.Header + 1)));
                else if (e != kZNone) ev.push_back(Other(e));
            }
            for (size_t i = static_cast<size_t>(cap); i < buf.size(); i++) ASSERT_EQ(buf[i], 0xA5) << "byte " << i;
            if (extra == 0)
                EXPECT_EQ(ev, (std::vector<Ev>{Data(ZCRCE, d), Header(ZFIN, ZHEX, 0)}));
            else
                EXPECT_EQ(ev, (std::vector<Ev>{Other(kZBadData), Header(ZFIN, ZHEX, 0)}));
        }
    }
}

TEST_F(ZFrameTest, ExpectDataKeepsTheHeaderAndAZeroedReaderToldDataReadsIt) {
    Reader r;
    r.Feed(Bin(ZFILE, 0x01000000, true));
    ASSERT_EQ(r.events.size(), 1u);
    // Reader::Feed has called ZExpectData: the header is still there to read.
    EXPECT_EQ(r.z.Header[0], ZFILE);
    EXPECT_EQ(r.z.HeaderKind, ZBIN32);
    EXPECT_EQ(r.z.Header[1 + ZF0], 1);
    Reader fresh;
    fresh.z.WantData = 1;
    fresh.Feed(Sub("abc", ZCRCW, false));
    EXPECT_EQ(fresh.events, std::vector<Ev>{Data(ZCRCW, "abc")});
}

// --- against rz ---------------------------------------------------------------------
// A whole upload to Debian's rz over pipes, every frame built by the encoders and
// every answer read by the reader, in real time with a deadline.
bool Installed(const char *program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

class RzPeer {
  public:
    bool Start(const std::string &dir) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            if (chdir(dir.c_str()) != 0) _exit(126);
            execlp("rz", "rz", "-q", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        return pid_ > 0;
    }
    ~RzPeer() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Write(const std::string &s) { return write(to_, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
    // The next header rz sends (data it sends is not expected), or an event of
    // error; kZNone when rz is silent past the deadline or has gone.
    Ev NextHeader(int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            while (at_ < got_.size()) {
                ZEvent e = ZFeed(z_, static_cast<uint8_t>(got_[at_++]), buf_, kZSubpacketMax);
                if (e == kZHeader) return Header(z_.Header[0], z_.HeaderKind, ZPos(z_.Header + 1));
                if (e != kZNone) return Other(e);
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return Other(kZNone);
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char b[512];
            ssize_t n = read(from_, b, sizeof b);
            if (n <= 0) return Other(kZNone);
            got_.append(b, static_cast<size_t>(n));
        }
    }
    int Wait() {
        close(to_);
        to_ = -1;
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string got_;
    size_t at_ = 0;
    ZReader z_{};
    uint8_t buf_[kZSubpacketMax];
};

TEST_F(ZFrameTest, RzTakesAFileSentWithTheEncoders) {
    if (!Installed("rz")) GTEST_SKIP() << "rz is not installed (apt-get install lrzsz)";
    struct Case {
        const char *name;
        bool crc32, escCtl;
    };
    const Case cases[] = {{"crc16", false, false}, {"crc32", true, false}, {"crc32 escctl", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = TempDir();
        // Every byte value, rubouts and '@' CR included, across subpackets of each ending.
        std::string file;
        for (int i = 0; i < 9; i++) file += AllBytes() + "@\r@\x8d";
        RzPeer rz;
        ASSERT_TRUE(rz.Start(dir));
        ASSERT_TRUE(rz.Write("rz\r" + Hex(ZRQINIT, 0)));
        Ev init = rz.NextHeader();
        ASSERT_EQ(init.e, kZHeader);
        ASSERT_EQ(init.type, ZRINIT);
        EXPECT_NE(init.pos >> 24 & CANFC32, 0u);
        const uint32_t mtime = 1600000000;
        char info[96];
        int n = snprintf(info, sizeof info, "zf.bin%c%zu %o 100644 0 1 %zu", 0, file.size(), mtime, file.size());
        ASSERT_TRUE(rz.Write(Bin(ZFILE, static_cast<uint32_t>(ZCBIN) << 24, c.crc32, c.escCtl) +
                             Sub(std::string(info, static_cast<size_t>(n) + 1), ZCRCW, c.crc32, c.escCtl)));
        // rz sent a ZRINIT when it started and another for the ZRQINIT.
        Ev rpos = rz.NextHeader();
        while (rpos.e == kZHeader && rpos.type == ZRINIT) rpos = rz.NextHeader();
        ASSERT_EQ(rpos, Header(ZRPOS, ZHEX, 0));
        std::string out = Bin(ZDATA, 0, c.crc32, c.escCtl);
        size_t at = 0;
        const uint8_t ends[] = {ZCRCG, ZCRCQ, ZCRCG, ZCRCE};
        for (int k = 0; k < 4; k++) {
            size_t len = k == 3 ? file.size() - at : 600;
            out += Sub(file.substr(at, len), ends[k], c.crc32, c.escCtl);
            at += len;
        }
        ASSERT_TRUE(rz.Write(out));
        // The ZCRCQ asks for an acknowledgement of the position reached.
        EXPECT_EQ(rz.NextHeader(), Header(ZACK, ZHEX, 1200));
        ASSERT_TRUE(rz.Write(Bin(ZEOF, static_cast<uint32_t>(file.size()), c.crc32, c.escCtl)));
        Ev next = rz.NextHeader();
        ASSERT_EQ(next.type, ZRINIT);
        ASSERT_TRUE(rz.Write(Hex(ZFIN, 0)));
        EXPECT_EQ(rz.NextHeader(), Header(ZFIN, ZHEX, 0));
        ASSERT_TRUE(rz.Write("OO"));
        EXPECT_EQ(rz.Wait(), 0);
        EXPECT_TRUE(kttest::ReadFile(dir + "/zf.bin") == file);
        struct stat st;
        ASSERT_EQ(stat((dir + "/zf.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, static_cast<time_t>(mtime));
    }
}

}  // namespace
