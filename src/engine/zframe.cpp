// ZMODEM frames: CRC-32, the encoders of headers and data subpackets, and the
// byte-at-a-time reader (see zframe.h).
#include "engine/zframe.h"

#include "engine/engine.h"

namespace {

// --- CRC-32 ---------------------------------------------------------------------
// Built by the compiler: no first-use race between ports and no start-up work.
struct Crc32Table {
    uint32_t v[256];
};

constexpr Crc32Table MakeCrc32Table() {
    Crc32Table t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t.v[i] = c;
    }
    return t;
}

constexpr Crc32Table kCrc32 = MakeCrc32Table();

// --- encoding ---------------------------------------------------------------------
const char kHexDigits[] = "0123456789abcdef";

// Where escaped bytes go, and the last byte written raw: a CR is escaped only
// after '@' (either parity), so that a telnet-like path never sees "@\r".
struct Out {
    uint8_t *At;
    int32_t N;
    uint8_t Last;
    bool EscCtl;
};

void PutRaw(Out &o, uint8_t c) {
    o.At[o.N++] = c;
    o.Last = c;
}

// ZDLE itself and XON/XOFF (either parity) always, since a receiver drops raw
// flow control; with escCtl every control character of either half (DLE
// among them, for paths that take it for their own); a CR after '@'. DLE goes
// plain otherwise: receivers take it as it is, and on random data its escape
// would cost 0.8% of the line. 0x7F and 0xFF go plain too.
bool NeedsEscape(const Out &o, uint8_t c) {
    switch (c) {
    case ZDLE:
    case 0x11:
    case 0x91:
    case 0x13:
    case 0x93:
        return true;
    case 0x0D:
    case 0x8D:
        return o.EscCtl || (o.Last & 0x7F) == '@';
    default:
        return o.EscCtl && (c & 0x60) == 0;
    }
}

void PutEscaped(Out &o, uint8_t c) {
    if (NeedsEscape(o, c)) {
        PutRaw(o, ZDLE);
        c = static_cast<uint8_t>(c ^ 0x40);
    }
    PutRaw(o, c);
}

// What each byte needs on the way out, for the loop over a subpacket's data:
// 0 nothing, kAlways an escape, kCtl an escape when every control character is
// escaped, kCr the '@' rule (the slow path decides).
enum : uint8_t { kPlain = 0, kAlways = 1, kCtl = 2, kCr = 3 };
struct EscapeTable {
    uint8_t v[256];
};
constexpr EscapeTable MakeEscapeTable() {
    EscapeTable t{};
    for (int c = 0; c < 256; c++) {
        if (c == ZDLE || c == 0x11 || c == 0x91 || c == 0x13 || c == 0x93)
            t.v[c] = kAlways;
        else if (c == 0x0D || c == 0x8D)
            t.v[c] = kCr;
        else if ((c & 0x60) == 0)
            t.v[c] = kCtl;
    }
    return t;
}
constexpr EscapeTable kEscape = MakeEscapeTable();

void PutHexByte(Out &o, uint8_t c) {
    PutRaw(o, static_cast<uint8_t>(kHexDigits[c >> 4]));
    PutRaw(o, static_cast<uint8_t>(kHexDigits[c & 15]));
}

// --- reading ------------------------------------------------------------------------
// Steps while looking for a header (WantData 0) ...
enum : uint8_t { kSeek = 0, kAfterPad, kAfterDle, kBinHeader, kHexHeader };
// ... and while reading subpackets (WantData 1); 0 is the start of a subpacket,
// so that a zero-filled reader told WantData reads one.
enum : uint8_t { kDataNew = 0, kDataBody, kDataCheck };

constexpr int32_t kHexDigitsInHeader = 14; // type, 4 bytes, CRC-16: 7 bytes
constexpr uint8_t kCancelRun = 5;          // ZDLE (CAN) bytes in a row that abort

bool IsFlowControl(uint8_t c) { return (c & 0x7F) == 0x11 || (c & 0x7F) == 0x13; }

// The value of a hex digit of either case, or -1.
int32_t HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte an escape stands for, or -1 when ZDLE c is no escape of a data byte.
int32_t Unescape(uint8_t c) {
    if (c == ZRUB0) return 0x7F;
    if (c == ZRUB1) return 0xFF;
    if ((c & 0x60) == 0x40) return c ^ 0x40;
    return -1;
}

bool IsSubpacketEnd(uint8_t c) { return c == ZCRCE || c == ZCRCG || c == ZCRCQ || c == ZCRCW; }

// Back to looking for a header. A byte that ended a frame in error may itself be
// the pad of the next one.
void Seek(ZReader &z, uint8_t c) {
    z.WantData = 0;
    z.Escaped = 0;
    z.HexHigh = 0;
    z.Got = 0;
    z.Step = c == ZPAD ? kAfterPad : kSeek;
}

// Whether the check bytes as received match a check value: a CRC-32 goes on the
// line complemented, lowest byte first; a CRC-16 highest byte first.
bool CheckMatches(const uint8_t *got, uint32_t crc, bool crc32) {
    if (crc32) {
        crc = ~crc;
        return got[0] == static_cast<uint8_t>(crc) && got[1] == static_cast<uint8_t>(crc >> 8) &&
               got[2] == static_cast<uint8_t>(crc >> 16) && got[3] == static_cast<uint8_t>(crc >> 24);
    }
    return got[0] == static_cast<uint8_t>(crc >> 8) && got[1] == static_cast<uint8_t>(crc);
}

ZEvent HeaderDone(ZReader &z) {
    const bool crc32 = z.Kind == ZBIN32;
    uint32_t crc = crc32 ? 0xFFFFFFFFu : 0;
    for (int i = 0; i < 5; i++)
        crc = crc32 ? ZCrc32Update(crc, z.Raw[i]) : UpdateCrc(static_cast<uint16_t>(crc), z.Raw[i]);
    const bool good = CheckMatches(z.Raw + 5, crc, crc32);
    Seek(z, 0);
    if (!good) return kZBadHeader;
    for (int i = 0; i < 5; i++) z.Header[i] = z.Raw[i];
    z.HeaderKind = z.Kind;
    return kZHeader;
}

ZEvent FeedSeek(ZReader &z, uint8_t c) {
    switch (z.Step) {
    case kAfterPad:
        if (c == ZDLE)
            z.Step = kAfterDle;
        else if (c != ZPAD)
            z.Step = kSeek;
        return kZNone;
    case kAfterDle:
        if (c == ZBIN || c == ZBIN32 || c == ZHEX) {
            z.Kind = c;
            z.Got = 0;
            z.HexHigh = 0;
            z.Escaped = 0;
            z.Step = c == ZHEX ? kHexHeader : kBinHeader;
        } else if (c != ZDLE) {
            Seek(z, c);
        }
        return kZNone;
    default:
        if (c == ZPAD) z.Step = kAfterPad;
        return kZNone;
    }
}

ZEvent FeedHex(ZReader &z, uint8_t c) {
    int32_t v = HexValue(c);
    if (v < 0) {
        Seek(z, c);
        return kZBadHeader;
    }
    if (z.HexHigh == 0) {
        z.HexHigh = static_cast<uint8_t>(v + 1);
        return kZNone;
    }
    z.Raw[z.Got++] = static_cast<uint8_t>((z.HexHigh - 1) << 4 | v);
    z.HexHigh = 0;
    // The CR, LF and XON after the digits need no step of their own: the search
    // for the next header passes over them.
    return z.Got * 2 == kHexDigitsInHeader ? HeaderDone(z) : kZNone;
}

ZEvent FeedBin(ZReader &z, uint8_t c) {
    // A ZDLE after ZDLE is no escape but the start of a cancel run: the count of
    // those decides, the escape stays open.
    if (c == ZDLE) {
        z.Escaped = 1;
        return kZNone;
    }
    int32_t v = c;
    if (z.Escaped) {
        z.Escaped = 0;
        v = Unescape(c);
        if (v < 0) {
            Seek(z, c);
            return kZBadHeader;
        }
    }
    z.Raw[z.Got++] = static_cast<uint8_t>(v);
    return z.Got == (z.Kind == ZBIN32 ? 9 : 7) ? HeaderDone(z) : kZNone;
}

ZEvent CheckDone(ZReader &z) {
    if (!CheckMatches(z.Raw, z.Crc, z.Crc32 != 0)) {
        Seek(z, 0);
        return kZBadData;
    }
    // G and Q leave the frame open: the next subpacket follows without a header.
    if (z.End == ZCRCG || z.End == ZCRCQ) {
        z.Step = kDataNew;
        z.Escaped = 0;
    } else {
        Seek(z, 0);
    }
    return kZData;
}

void UpdateCheck(ZReader &z, uint8_t c) {
    if (z.Crc32)
        z.Crc = ZCrc32Update(z.Crc, c);
    else
        z.Crc = UpdateCrc(static_cast<uint16_t>(z.Crc), c);
}

ZEvent FeedData(ZReader &z, uint8_t c, uint8_t *data, int32_t cap) {
    if (z.Step == kDataNew) {
        z.Length = 0;
        z.Got = 0;
        z.Crc = z.Crc32 ? 0xFFFFFFFFu : 0;
        z.Step = kDataBody;
    }
    // A ZDLE after ZDLE is no escape but the start of a cancel run: the count of
    // those decides, the escape stays open.
    if (c == ZDLE) {
        z.Escaped = 1;
        return kZNone;
    }
    int32_t v = c;
    if (z.Escaped) {
        z.Escaped = 0;
        if (z.Step == kDataBody && IsSubpacketEnd(c)) {
            z.End = c;
            UpdateCheck(z, c);
            z.Step = kDataCheck;
            z.Got = 0;
            return kZNone;
        }
        v = Unescape(c);
        if (v < 0) {
            Seek(z, c);
            return kZBadData;
        }
    }
    if (z.Step == kDataCheck) {
        z.Raw[z.Got++] = static_cast<uint8_t>(v);
        return z.Got == (z.Crc32 ? 4 : 2) ? CheckDone(z) : kZNone;
    }
    if (z.Length >= cap) {
        Seek(z, c);
        return kZBadData;
    }
    data[z.Length++] = static_cast<uint8_t>(v);
    UpdateCheck(z, static_cast<uint8_t>(v));
    return kZNone;
}

} // namespace

uint32_t ZCrc32Update(uint32_t crc, uint8_t byte) { return kCrc32.v[(crc ^ byte) & 0xFF] ^ (crc >> 8); }

int32_t ZEncodeHex(uint8_t *out, uint8_t type, const uint8_t p[4]) {
    Out o{out, 0, 0, false};
    PutRaw(o, ZPAD);
    PutRaw(o, ZPAD);
    PutRaw(o, ZDLE);
    PutRaw(o, ZHEX);
    uint16_t crc = UpdateCrc(0, type);
    PutHexByte(o, type);
    for (int i = 0; i < 4; i++) {
        PutHexByte(o, p[i]);
        crc = UpdateCrc(crc, p[i]);
    }
    PutHexByte(o, static_cast<uint8_t>(crc >> 8));
    PutHexByte(o, static_cast<uint8_t>(crc));
    PutRaw(o, '\r');
    PutRaw(o, '\n' | 0x80);
    // The XON restarts a peer that XOFF left stopped; after ZACK and ZFIN the
    // peer may already read the next thing as data.
    if (type != ZACK && type != ZFIN) PutRaw(o, 0x11);
    return o.N;
}

int32_t ZEncodeBin(uint8_t *out, uint8_t type, const uint8_t p[4], bool crc32, bool escCtl) {
    Out o{out, 0, 0, escCtl};
    PutRaw(o, ZPAD);
    PutRaw(o, ZDLE);
    PutRaw(o, crc32 ? ZBIN32 : ZBIN);
    uint8_t bytes[5] = {type, p[0], p[1], p[2], p[3]};
    if (crc32) {
        uint32_t crc = 0xFFFFFFFFu;
        for (uint8_t b : bytes) {
            PutEscaped(o, b);
            crc = ZCrc32Update(crc, b);
        }
        crc = ~crc;
        for (int i = 0; i < 4; i++) PutEscaped(o, static_cast<uint8_t>(crc >> (8 * i)));
    } else {
        uint16_t crc = 0;
        for (uint8_t b : bytes) {
            PutEscaped(o, b);
            crc = UpdateCrc(crc, b);
        }
        PutEscaped(o, static_cast<uint8_t>(crc >> 8));
        PutEscaped(o, static_cast<uint8_t>(crc));
    }
    return o.N;
}

int32_t ZEncodeData(uint8_t *out, const uint8_t *data, int32_t n, uint8_t end, bool crc32, bool escCtl) {
    Out o{out, 0, 0, escCtl};
    if (crc32) {
        uint32_t crc = 0xFFFFFFFFu;
        // Most bytes go as they are: those skip the escape rules entirely.
        const uint8_t plainToo = escCtl ? kPlain : kCtl;
        for (int32_t i = 0; i < n; i++) {
            const uint8_t c = data[i];
            crc = kCrc32.v[(crc ^ c) & 0xFF] ^ (crc >> 8);
            const uint8_t f = kEscape.v[c];
            if (f == kPlain || f == plainToo) {
                o.At[o.N++] = c;
                o.Last = c;
            } else {
                PutEscaped(o, c);
            }
        }
        PutRaw(o, ZDLE);
        PutRaw(o, end);
        crc = ~ZCrc32Update(crc, end);
        for (int i = 0; i < 4; i++) PutEscaped(o, static_cast<uint8_t>(crc >> (8 * i)));
    } else {
        uint16_t crc = 0;
        for (int32_t i = 0; i < n; i++) {
            PutEscaped(o, data[i]);
            crc = UpdateCrc(crc, data[i]);
        }
        PutRaw(o, ZDLE);
        PutRaw(o, end);
        crc = UpdateCrc(crc, end);
        PutEscaped(o, static_cast<uint8_t>(crc >> 8));
        PutEscaped(o, static_cast<uint8_t>(crc));
    }
    return o.N;
}

void ZExpectHeader(ZReader &z) {
    z.WantData = 0;
    Seek(z, 0);
}

void ZExpectData(ZReader &z, bool crc32) {
    z.WantData = 1;
    z.Crc32 = static_cast<uint8_t>(crc32);
    z.Step = kDataNew;
    z.Escaped = 0;
    z.Got = 0;
    z.Length = 0;
}

ZEvent ZFeedRun(ZReader &z, const uint8_t *in, int32_t n, int32_t *used, uint8_t *data, int32_t cap) {
    if (cap > kZSubpacketMax) cap = kZSubpacketMax;
    int32_t i = 0;
    while (i < n) {
        // Inside a subpacket's data, a byte that is no control character is
        // data as it stands: straight into data and the check.
        if (z.WantData && z.Step == kDataBody && !z.Escaped) {
            int32_t len = z.Length;
            uint32_t crc = z.Crc;
            if (z.Crc32) {
                while (i < n && len < cap && (in[i] & 0x60) != 0) {
                    const uint8_t c = in[i++];
                    data[len++] = c;
                    crc = kCrc32.v[(crc ^ c) & 0xFF] ^ (crc >> 8);
                }
            } else {
                while (i < n && len < cap && (in[i] & 0x60) != 0) {
                    const uint8_t c = in[i++];
                    data[len++] = c;
                    crc = UpdateCrc(static_cast<uint16_t>(crc), c);
                }
            }
            if (len != z.Length) z.Cans = 0;
            z.Length = len;
            z.Crc = crc;
            if (i >= n) break;
        }
        ZEvent e = ZFeed(z, in[i++], data, cap);
        if (e != kZNone) {
            *used = i;
            return e;
        }
    }
    *used = n;
    return kZNone;
}

ZEvent ZFeed(ZReader &z, uint8_t c, uint8_t *data, int32_t cap) {
    // Flow control the line let through means nothing to the frame; an escaped
    // XON or XOFF comes as ZDLE and a letter, never raw.
    if (IsFlowControl(c)) return kZNone;
    if (c == ZDLE) {
        if (z.Cans < 255) z.Cans++;
        if (z.Cans >= kCancelRun) {
            Seek(z, 0);
            return kZCancel;
        }
    } else {
        z.Cans = 0;
    }
    if (cap > kZSubpacketMax) cap = kZSubpacketMax;
    if (cap < 0) cap = 0;
    if (z.WantData) return FeedData(z, c, data, cap);
    switch (z.Step) {
    case kBinHeader: return FeedBin(z, c);
    case kHexHeader: return FeedHex(z, c);
    default: return FeedSeek(z, c);
    }
}
