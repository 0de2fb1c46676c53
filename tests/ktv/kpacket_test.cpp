// The Kermit packet codec on its own: prefixing round trips on every byte value
// and run, the three block checks, normal and long packets read from input
// split at every byte, and the Send-Init parameters as C-Kermit sends them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/kpacket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the round-trip input: the 256 byte values in order, then 492 copies of each of 18 chosen
// values, 9112 bytes in all.
Bytes AllValuesAndRuns() {
    Bytes b;
    for (int c = 0; c < 256; c++) b.push_back(static_cast<uint8_t>(c));
    // Runs of every byte value the prefixes care about, shorter and longer
    // than a repeat count holds.
    const uint8_t special[] = {0, 1, 13, 31, 32, '#', '&', '~', 127, 128, 129, 0xA3, 0xA6, 0xFE, 0xFF, 'A', '?', '_'};
    // The list pairs characters with their 8th-bit twins, such as # with 0xA3 and ~ with 0xFE. It
    // also has 'A', '?' and '_', which the controls 1, 127 and 31 turn into once prefixed (the
    // code XOR 64), so a decoder that mixes up the literal and the prefixed form is caught.
    for (uint8_t c : special)
        for (int n : {1, 2, 3, 4, 93, 94, 95, 200}) b.insert(b.end(), static_cast<size_t>(n), c);
    return b;
}

struct Coding {
    const char *label;
    // In order: control prefix, 8th-bit prefix, repeat prefix, control level. A 0 in either of the
    // middle two leaves that prefix out.
    KCoding c;
};

const Coding kCodings[] = {
    {"plain", {'#', 0, 0, 1}},          {"minimal", {'#', 0, 0, 0}},       {"repeat", {'#', 0, '~', 1}},
    {"eighth", {'#', '&', 0, 1}},       {"all", {'#', '&', '~', 1}},       {"allMinimal", {'#', '&', '~', 0}},
    {"mark", {'#', 0, 0, 2}},           {"markRepeat", {'#', 0, '~', 2}},  {"allMark", {'#', '&', '~', 2}},
};

// Encodes in fields of at most `room` characters, as a sender fills packets.
std::vector<Bytes> EncodeInFields(const KCoding &c, const Bytes &in, int32_t room) {
    std::vector<Bytes> fields;
    size_t at = 0;
    while (at < in.size()) {
        Bytes f(static_cast<size_t>(room));
        int32_t used = 0;
        // KEncode returns the characters written and sets used to the input bytes they stand for.
        // The two differ: prefixes lengthen a field, while repeat counts let a few characters
        // cover many bytes.
        int32_t n = KEncode(c, in.data() + at, static_cast<int32_t>(in.size() - at), &used, f.data(), room);
        EXPECT_GT(used, 0);
        // EXPECT_GT records the failure but does not stop the function, so without this break an
        // encoder that makes no progress would loop forever.
        if (used == 0) break;
        f.resize(static_cast<size_t>(n));
        fields.push_back(f);
        at += static_cast<size_t>(used);
    }
    return fields;
}

TEST(KermitCodec, EveryByteAndRunSurvivesEveryCodingAndFieldSize) {
    const Bytes in = AllValuesAndRuns();
    for (const Coding &k : kCodings) {
        // Three characters just hold the longest item without a repeat, such as &#A for 0x81. A
        // repeat prefix and its count bring that to five, so rooms 3 and 4 make the encoder get by
        // without a repeat there and still move on.
        for (int32_t room : {3, 4, 5, 10, 91, 1000, 9000}) {
            SCOPED_TRACE(std::string(k.label) + " room " + std::to_string(room));
            Bytes out;
            for (const Bytes &f : EncodeInFields(k.c, in, room)) {
                ASSERT_LE(f.size(), static_cast<size_t>(room));
                for (uint8_t ch : f) {
                    // With an 8th-bit prefix in use the line is taken to carry seven bits, so the
                    // high bit has to travel as the prefix and never in the character itself.
                    if (k.c.Qbin) {
                        ASSERT_LT(ch, 0x80) << "8th bit on a 7-bit line";
                    }
                    // The mask drops the 8th bit first, so 0x80 to 0x9F and 0xFF count as controls
                    // too.
                    if (k.c.Ctl == kKCtlAll) {
                        ASSERT_FALSE((ch & 0x7F) < 32 || (ch & 0x7F) == 127) << "bare control " << int(ch);
                    }
                    // This holds at every level, since a reader takes 0x01 as the start of a new
                    // packet wherever it stands.
                    ASSERT_NE(ch, 0x01) << "bare mark";
                    if (k.c.Ctl != kKCtlNone) {
                        ASSERT_NE(ch, 0x0D) << "bare CR";
                    }
                }
                // Decoded through a small buffer: an item never splits.
                int32_t at = 0;
                // A repeat count holds at most 94, so 100 bytes take the largest single item.
                // KDecode moves at past the items it has written, and the next call goes on from
                // there; a return of 0 or -1 fails the test instead of looping.
                uint8_t buf[100];
                while (at < static_cast<int32_t>(f.size())) {
                    int32_t n = KDecode(k.c, f.data(), static_cast<int32_t>(f.size()), &at, buf, sizeof buf);
                    ASSERT_GT(n, 0);
                    out.insert(out.end(), buf, buf + n);
                }
            }
            ASSERT_EQ(out, in);
        }
    }
}

// Which byte values each level sends as more than one character, on an 8-bit
// line with repeats: the control characters the level names and the prefix
// characters, whose 8th-bit twins only the lowest level lets go bare.
TEST(KermitCodec, EachLevelPrefixesExactlyItsControlCharacters) {
    const std::vector<int> twins = {'#', '#' | 0x80, '~', '~' | 0x80}, bare = {'#', '~'};
    std::vector<int> all, minimal = {0x01, 0x0D, 0x11, 0x13, 0x81, 0x8D, 0x91, 0x93};
    // Gives 66 values: 0 to 31 and 127, and the same 33 with the 8th bit set.
    for (int b = 0; b < 256; b++)
        if ((b & 0x7F) < 32 || (b & 0x7F) == 127) all.push_back(b);
    const struct {
        uint8_t level;
        std::vector<int> controls, prefixes;
    } rows[] = {{kKCtlAll, all, twins}, {kKCtlMinimal, minimal, twins}, {kKCtlNone, {0x01, 0x0D, 0x81}, bare}};
    // The expected list is put together from controls and prefixes and then sorted, because got
    // comes out in ascending order and the vectors compare element by element. No value is in both
    // parts, so nothing is listed twice.
    for (const auto &row : rows) {
        SCOPED_TRACE(int(row.level));
        std::vector<int> want = row.controls;
        want.insert(want.end(), row.prefixes.begin(), row.prefixes.end());
        std::sort(want.begin(), want.end());
        std::vector<int> got;
        for (int b = 0; b < 256; b++) {
            const uint8_t in = static_cast<uint8_t>(b);
            uint8_t out[8];
            int32_t used = 0;
            // One byte alone makes no run worth a repeat count, so more than one character out
            // means the byte was prefixed.
            if (KEncode(KCoding{'#', 0, '~', row.level}, &in, 1, &used, out, sizeof out) > 1) got.push_back(b);
        }
        EXPECT_EQ(got, want);
    }
}

TEST(KermitCodec, RepeatsShortenRunsAndMalformedFieldsAreRefused) {
    const KCoding c = {'#', 0, '~', 1};
    Bytes zeros(94, 0), out(10);
    int32_t used = 0;
    // The count goes as 94 + 32 = 126, which is itself a ~, and the zero as # and @ (0 XOR 64).
    // The decoder therefore has to take the character after a repeat prefix as a count, whatever
    // it looks like.
    EXPECT_EQ(KEncode(c, zeros.data(), 94, &used, out.data(), 10), 4);  // ~ count # @
    EXPECT_EQ(used, 94);
    uint8_t buf[200];
    // In order: a control prefix with nothing after it, a repeat prefix without a count, a count
    // of 1 without its item, a count of 0 (the space), and an 8th-bit prefix with nothing after
    // it.
    for (const char *bad : {"#", "~", "~!", "~ A", "&"}) {
        const KCoding e = {'#', '&', '~', 1};
        int32_t at = 0;
        EXPECT_EQ(KDecode(e, reinterpret_cast<const uint8_t *>(bad), static_cast<int32_t>(strlen(bad)), &at, buf, 200), -1)
            << bad;
    }
}

// The check eight bytes a step against the polynomial bit by bit, at every
// length around the steps and at a long packet's, from every alignment.
TEST(KermitCodec, TheCrcMatchesTheBitwiseDefinitionAtEveryLength) {
    // The reference takes the low bit first, so 0x8408 is the CRC-CCITT polynomial 0x1021 with its
    // bits reversed. It starts from 0, which makes the check of no bytes 0.
    auto bitwise = [](const uint8_t *p, int32_t n) {
        uint16_t crc = 0;
        for (int32_t i = 0; i < n; i++) {
            crc ^= p[i];
            for (int k = 0; k < 8; k++) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
        }
        return crc;
    };
    Bytes data(9100);
    uint32_t x = 12345;
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The top byte is
    // used because the low bits of such a generator repeat after short periods.
    for (uint8_t &b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    for (int32_t at = 0; at < 8; at++) {
        // Lengths 0 to 40 meet each remainder from 0 to 7 after zero to four whole steps of eight.
        for (int32_t n = 0; n <= 40; n++) ASSERT_EQ(KCrc(data.data() + at, n), bitwise(data.data() + at, n)) << at << " " << n;
        ASSERT_EQ(KCrc(data.data() + at, 9024), bitwise(data.data() + at, 9024)) << at;
    }
}

TEST(KermitCodec, BlockChecksMatchKnownValues) {
    const uint8_t digits[] = "123456789";
    EXPECT_EQ(KCrc(digits, 9), 0x2189);  // CRC-16/KERMIT's check value
    // C-Kermit 10.0's Send-Init as it came off the line, its type-1 check '@'.
    const char *s = "9 S~/ @-#Y3~^>J)0___F\"U1A";
    uint8_t out[3];
    // The check covers the length character up to the last data character, without the mark. Here
    // '9' is 57 - 32 = 25: sequence, type, 22 data characters and the check itself.
    KBlockCheck(reinterpret_cast<const uint8_t *>(s), static_cast<int32_t>(strlen(s)), 1, out);
    EXPECT_EQ(out[0], '@');
    const uint8_t abc[] = {'A', 'B', 'C'};  // 198 = 3 * 64 + 6
    KBlockCheck(abc, 3, 2, out);
    EXPECT_EQ(out[0], KToChar(3));
    EXPECT_EQ(out[1], KToChar(6));
}

// Every byte of a packet fed alone, then in two parts split at every byte.
void ReadBack(const Bytes &wire, int32_t check, const Bytes &data, uint8_t seq, bool isLong) {
    // The first and last splits leave one part empty. Wires over 400 bytes are split only at each
    // 97th byte.
    for (size_t split = 0; split <= wire.size(); split += (wire.size() > 400 ? 97 : 1)) {
        KReader k{};
        KReset(k);
        int packets = 0;
        KPacket p{};
        // One reader serves both parts, so a packet cut by the split has to be carried over in its
        // state. A failed ASSERT leaves only this lambda; the packet count after the two calls
        // fails the test itself.
        auto feed = [&](const uint8_t *b, int32_t n) {
            while (n > 0) {
                int32_t used = 0;
                KEvent e = KFeed(k, b, n, &used);
                ASSERT_NE(e, kKBadHeader);
                if (e == kKPacket) {
                    packets++;
                    ASSERT_TRUE(KParse(k.Body, k.Have, check, &p));
                    // A length character that decodes to 0 announces a long packet, whose real
                    // length follows in an extended header.
                    EXPECT_EQ(KUnChar(k.Body[0]) == 0, isLong);
                    EXPECT_EQ(p.Seq, seq);
                    EXPECT_EQ(Bytes(p.Data, p.Data + p.Length), data);
                }
                b += used;
                n -= used;
            }
        };
        feed(wire.data(), static_cast<int32_t>(split));
        feed(wire.data() + split, static_cast<int32_t>(wire.size() - split));
        ASSERT_EQ(packets, 1) << "split at " << split;
    }
}

TEST(KermitCodec, NormalAndLongPacketsReadBackFromAnySplitWithEveryCheck) {
    uint8_t wire[kKPacketMax];
    for (int32_t check = 1; check <= 3; check++) {
        // The length field counts sequence, type, data and check and ends at 94 in the protocol.
        // So 91 data characters still make a normal packet with a one-character check, but only 89
        // with a three-character one, and 88 to 92 cover both sides of the border. The last entry
        // keeps data plus check at 9021 for each check type.
        for (int32_t n : {0, 1, 88, 89, 90, 91, 92, 500, 9021 - 3 + 3 - KCheckLength(check)}) {
            SCOPED_TRACE("check " + std::to_string(check) + " data " + std::to_string(n));
            Bytes data(static_cast<size_t>(n));
            // Stays within the printable characters 32 to 126, because the packet builder is
            // tested here without the prefixing: a raw 0x01 in the data would start a new packet.
            for (int32_t i = 0; i < n; i++) data[static_cast<size_t>(i)] = static_cast<uint8_t>(32 + (i * 7) % 95);
            const int32_t len = KBuildPacket(wire, 37, 'D', data.data(), n, check, kKNormalMax, 0x0D);
            ASSERT_GT(len, 0);
            ASSERT_LE(len, kKPacketMax);
            const bool isLong = 2 + n + KCheckLength(check) > kKNormalMax;
            Bytes w(wire, wire + len);
            // Noise before the mark is passed over.
            w.insert(w.begin(), {'x', 0x0D, 'y'});
            ReadBack(w, check, data, 37, isLong);
            // A damaged data byte fails the check.
            if (n > 0) {
                Bytes bad(wire, wire + len);
                bad[static_cast<size_t>(len) / 2] ^= 0x04;
                KReader k{};
                int32_t used = 0;
                KPacket p{};
                KEvent e = KFeed(k, bad.data(), len, &used);
                // The middle byte of a short packet may belong to its header: with one data
                // character and check 1 the wire has 7 bytes, and index 3 is the type. A refused
                // header, a failed check and no packet at all count alike; only a packet that
                // parses would be wrong.
                EXPECT_TRUE(e == kKBadHeader || (e == kKPacket && !KParse(k.Body, k.Have, check, &p)) || e == kKNone);
            }
        }
    }
    EXPECT_EQ(KBuildPacket(wire, 0, 'D', wire, kKLongMax, 3, kKNormalMax, 0), -1);
}

TEST(KermitCodec, AMarkInsideAPacketStartsANewOne) {
    uint8_t wire[200];
    const uint8_t data[] = "hello";
    int32_t len = KBuildPacket(wire, 5, 'D', data, 5, 1, kKNormalMax, 0x0D);
    // '+' announces 43 - 32 = 11 more characters, but the mark comes after two. The reader has to
    // drop what it holds without reporting it, as a single KFeed call must return the second
    // packet. Sequence 5 tells that one from the cut packet's 0.
    Bytes w = {0x01, '+', ' ', 'D'};  // a packet cut short by the next one's mark
    w.insert(w.end(), wire, wire + len);
    KReader k{};
    int32_t used = 0;
    KPacket p{};
    ASSERT_EQ(KFeed(k, w.data(), static_cast<int32_t>(w.size()), &used), kKPacket);
    ASSERT_TRUE(KParse(k.Body, k.Have, 1, &p));
    EXPECT_EQ(p.Seq, 5);
}

TEST(KermitCodec, SendInitFromCKermitAndBack) {
    const char *s = "~/ @-#Y3~^>J)0___F\"U1A";
    KInit i = KParseInit(reinterpret_cast<const uint8_t *>(s), static_cast<int32_t>(strlen(s)));
    EXPECT_EQ(i.MaxLength, 94);
    EXPECT_EQ(i.Timeout, 15);
    EXPECT_EQ(i.Eol, 0x0D);
    EXPECT_EQ(i.Qctl, '#');
    EXPECT_EQ(i.Qbin, 'Y');
    EXPECT_EQ(i.Check, '3');
    EXPECT_EQ(i.Rept, '~');
    EXPECT_EQ(i.Capas & (kKCapaLong | kKCapaWindows | kKCapaAttributes), kKCapaLong | kKCapaWindows | kKCapaAttributes);
    // '>' is 62 - 32 = 30.
    EXPECT_EQ(i.Window, 30);
    // Sent as two base-95 digits, J and ): 42 * 95 + 9 = 3999.
    EXPECT_EQ(i.LongLength, 3999);
    EXPECT_EQ(i.Whoami & kKWhoStream, 0);
    uint8_t out[32];
    int32_t n = KEncodeInit(i, out);
    KInit back = KParseInit(out, n);
    EXPECT_EQ(back.LongLength, 3999);
    EXPECT_EQ(back.Window, 30);
    EXPECT_EQ(back.Whoami, i.Whoami);
    // A bare Send-Init of the first edition: everything defaults.
    KInit bare = KParseInit(reinterpret_cast<const uint8_t *>("~"), 1);
    EXPECT_EQ(bare.Check, '1');
    EXPECT_EQ(bare.Window, 1);
    EXPECT_EQ(bare.Capas, 0);
}

TEST(KermitCodec, AgreementTable) {
    struct Row {
        uint8_t mineQbin, theirQbin, mineCheck, theirCheck, mineCapas, theirCapas;
        int32_t mineWindow, theirWindow;
        uint8_t qbin;
        int32_t check, window, isLong;
    };
    const uint8_t all = kKCapaLong | kKCapaWindows | kKCapaAttributes;
    // An 8th-bit prefix is agreed when one side names it and the other accepts with Y or names it
    // too; Y against Y leaves it off, and N refuses it. Differing checks fall back to type 1.
    // Windows and long packets need the capability on both sides: the fourth row takes the smaller
    // window, min(4, 31) = 4, while the second and third get 1.
    const Row rows[] = {
        {'Y', 'Y', '3', '3', all, all, 31, 30, 0, 3, 30, 1},
        {'&', 'Y', '3', '1', all, 0, 31, 31, '&', 1, 1, 0},
        {'Y', '&', '2', '2', kKCapaLong, all, 31, 31, '&', 2, 1, 1},
        {'&', 'N', '3', '3', all, all, 4, 31, 0, 3, 4, 1},
        {'Y', 'N', '1', '3', all, kKCapaWindows, 31, 8, 0, 1, 8, 0},
    };
    for (const Row &w : rows) {
        KInit m = KInitDefaults(), t = KInitDefaults();
        m.Qbin = w.mineQbin, t.Qbin = w.theirQbin, m.Check = w.mineCheck, t.Check = w.theirCheck;
        m.Capas = w.mineCapas, t.Capas = w.theirCapas, m.Window = w.mineWindow, t.Window = w.theirWindow;
        m.Rept = t.Rept = '~';
        // Only the peer's length is set, since the packets sent are bounded by what the other side
        // can take. Without long packets the limit comes from the defaults, 80.
        t.LongLength = 2000;
        KAgreed a = KAgree(m, t);
        EXPECT_EQ(a.Qbin, w.qbin);
        EXPECT_EQ(a.Check, w.check);
        EXPECT_EQ(a.Window, w.window);
        EXPECT_EQ(a.Long, w.isLong);
        EXPECT_EQ(a.Rept, '~');
        EXPECT_EQ(a.SendMax, w.isLong ? 2000 : 80);
    }
}

}  // namespace
