// The Kermit packet codec with arbitrary bytes: read as a receiver reads them
// (split into chunks of the input's choosing), and encoded as a sender encodes
// file bytes.
//
// Input:
//   mode    bits 0-1 block check (1, 2, 3; 0: 3), bit 2 8th-bit prefix, bit 3
//           repeat prefix, bit 4 every control character prefixed (without
//           it, bits 0-1 of 0 pick SOH and CR alone, others the minimal set),
//           bits 5-7 the largest chunk fed at once (1, 2, 3, 7, 16, 100, 1000,
//           all)
//   then the bytes
//
// Checks: the reader never holds more than its buffer; a packet it reports and
// KParse takes, built again by KBuildPacket, reads back the same; a data field
// that decodes, encoded again and decoded, gives the same bytes; any bytes,
// encoded in fields of any size, decode to themselves, and with an 8th-bit
// prefix no encoded byte has its 8th bit; a Send-Init parsed, encoded and
// parsed again keeps its fields.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/kpacket.h"
#include "harness.h"

namespace {

const int32_t kChunks[8] = {1, 2, 3, 7, 16, 100, 1000, 1 << 30};

std::vector<uint8_t> DecodeAll(const KCoding &c, const uint8_t *p, int32_t n, bool *ok) {
    std::vector<uint8_t> out;
    int32_t at = 0;
    uint8_t buf[97];
    *ok = true;
    while (at < n) {
        int32_t w = KDecode(c, p, n, &at, buf, sizeof buf);
        if (w < 0) {
            *ok = false;
            return out;
        }
        if (w == 0) fz::Fail("KDecode made no progress at %d of %d", at, n);
        out.insert(out.end(), buf, buf + w);
    }
    return out;
}

// Encodes in fields of at most room characters, decodes, and compares.
void RoundTrip(const KCoding &c, const uint8_t *p, int32_t n, int32_t room) {
    std::vector<uint8_t> back;
    std::vector<uint8_t> field(static_cast<size_t>(room));
    int32_t at = 0;
    while (at < n) {
        int32_t used = 0;
        int32_t w = KEncode(c, p + at, n - at, &used, field.data(), room);
        if (used <= 0 || w <= 0 || w > room) fz::Fail("KEncode: used %d, wrote %d of %d", used, w, room);
        for (int32_t i = 0; i < w; i++) {
            if (c.Qbin && field[static_cast<size_t>(i)] >= 0x80) fz::Fail("an 8th bit on a 7-bit coding");
            if (field[static_cast<size_t>(i)] == kKMark) fz::Fail("a bare mark in a data field");
        }
        bool ok = false;
        std::vector<uint8_t> d = DecodeAll(c, field.data(), w, &ok);
        if (!ok || d.size() != static_cast<size_t>(used) || memcmp(d.data(), p + at, d.size()) != 0)
            fz::Fail("a field of %d characters did not decode to its %d bytes", w, used);
        at += used;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    const uint8_t mode = in.Byte();
    const int32_t check = (mode & 3) ? (mode & 3) : 3;
    const uint8_t level = (mode & 16) ? kKCtlAll : (mode & 3) ? kKCtlMinimal : kKCtlNone;
    const KCoding c = {'#', static_cast<uint8_t>((mode & 4) ? '&' : 0), static_cast<uint8_t>((mode & 8) ? '~' : 0),
                       level};
    const int32_t chunk = kChunks[mode >> 5];
    size_t n = 0;
    const uint8_t *bytes = in.Rest(&n);

    static KReader k;
    KReset(k);
    size_t at = 0;
    while (at < n) {
        int32_t give = static_cast<int32_t>(n - at < static_cast<size_t>(chunk) ? n - at : chunk);
        int32_t used = 0;
        KEvent e = KFeed(k, bytes + at, give, &used);
        if (used < 0 || used > give) fz::Fail("KFeed took %d of %d", used, give);
        at += static_cast<size_t>(used);
        if (k.Have < 0 || k.Have > static_cast<int32_t>(sizeof k.Body)) fz::Fail("reader holds %d", k.Have);
        if (e != kKPacket) continue;
        KPacket p;
        if (!KParse(k.Body, k.Have, check, &p)) continue;
        // Built again and read back: the same packet.
        static uint8_t wire[kKPacketMax];
        if (p.Length + KCheckLength(check) <= kKLongMax) {
            int32_t len = KBuildPacket(wire, p.Seq, p.Type, p.Data, p.Length, check, kKNormalMax, 0x0D);
            if (len <= 0) fz::Fail("a packet of %d data bytes could not be built", p.Length);
            KReader back{};
            int32_t used2 = 0;
            KPacket q;
            if (KFeed(back, wire, len, &used2) != kKPacket || !KParse(back.Body, back.Have, check, &q) ||
                q.Seq != p.Seq || q.Type != p.Type || q.Length != p.Length || memcmp(q.Data, p.Data, p.Length) != 0)
                fz::Fail("a packet built again read back differently");
        }
        bool ok = false;
        std::vector<uint8_t> d = DecodeAll(c, p.Data, p.Length, &ok);
        if (ok && !d.empty()) RoundTrip(c, d.data(), static_cast<int32_t>(d.size()), 91);
        KInit i = KParseInit(p.Data, p.Length);
        uint8_t init[32];
        int32_t ni = KEncodeInit(i, init);
        KInit j = KParseInit(init, ni);
        if (j.MaxLength != i.MaxLength || j.Window != i.Window || j.LongLength != i.LongLength || j.Check != i.Check ||
            j.Qbin != i.Qbin || j.Rept != i.Rept || j.Capas != i.Capas || j.Eol != i.Eol)
            fz::Fail("a Send-Init encoded again parsed differently");
    }
    if (n > 0) {
        RoundTrip(c, bytes, static_cast<int32_t>(n < 4096 ? n : 4096), 3 + static_cast<int32_t>(n % 200));
    }
    return 0;
}
