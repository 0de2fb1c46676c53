// The Kermit packet codec (kpacket.h): framing, block checks, prefixing, and
// the Send-Init parameters. Nothing here touches the line, a clock or a file.
#include "engine/kpacket.h"

#include <cstring>

namespace {

// Tables of the reflected CCITT polynomial: the protocol's type-3 check
// processes four bits at a time, which T[0] does a byte a step with the same
// result. T[k][i] is T[0][i] carried on through k more zero bytes, so eight
// bytes fold in at once (a long packet's check is most of a sender's work
// after the encoding).
struct CrcTable {
    uint16_t T[8][256];
    constexpr CrcTable() : T() {
        for (int i = 0; i < 256; i++) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int k = 0; k < 8; k++) c = static_cast<uint16_t>((c & 1) ? (c >> 1) ^ 0x8408 : c >> 1);
            T[0][i] = c;
        }
        for (int k = 1; k < 8; k++)
            for (int i = 0; i < 256; i++)
                T[k][i] = static_cast<uint16_t>((T[k - 1][i] >> 8) ^ T[0][T[k - 1][i] & 0xFF]);
    }
};
constexpr CrcTable kCrc;

// A character the protocol allows as a prefix: printable, not a digit-like
// field value ('?' .. '_' are the controlified range and cannot prefix).
bool IsPrefixChar(uint8_t c) { return (c >= 33 && c <= 62) || (c >= 96 && c <= 126); }

// Whether the encoder prefixes a control character: all of C0, C1 and DEL in
// the conservative coding; in the minimal one only those a line or the
// framing eats: SOH (the mark), CR (the end of a packet), XON and XOFF (flow
// control), each with its 8th-bit twin, which a receiver that strips the 8th
// bit would take for the same character. On a line that passes every byte,
// only SOH with its twin (a receiver may look for the mark with the 8th bit
// off) and a bare CR, at which C-Kermit ends a packet.
bool PrefixesControl(const KCoding &c, uint8_t b) {
    const uint8_t b7 = b & 0x7F;
    if (b7 >= 32 && b7 != 127) return false;
    if (c.Ctl == kKCtlNone) return b7 == 0x01 || b == 0x0D;
    if (c.Ctl != kKCtlMinimal) return true;
    return b7 == 0x01 || b7 == 0x0D || b7 == 0x11 || b7 == 0x13;
}

// Whether b is one of the prefix characters in force. A decoder compares
// whole bytes, so on a line that passes every byte a prefix character's
// 8th-bit twin may go bare; the other levels prefix the twins as well.
bool IsPrefix(const KCoding &c, uint8_t b) {
    return b == c.Qctl || (c.Qbin && b == c.Qbin) || (c.Rept && b == c.Rept);
}

// One byte's encoding (1 to 3 characters) into out.
int32_t EncodeItem(const KCoding &c, uint8_t b, uint8_t *out) {
    int32_t k = 0;
    if (c.Qbin && (b & 0x80)) {
        out[k++] = c.Qbin;
        b &= 0x7F;
    }
    const uint8_t b7 = b & 0x7F;
    if (PrefixesControl(c, b)) {
        out[k++] = c.Qctl;
        out[k++] = KCtl(b);
    } else if (IsPrefix(c, c.Ctl == kKCtlNone ? b : b7)) {
        out[k++] = c.Qctl;
        out[k++] = b;
    } else {
        out[k++] = b;
    }
    return k;
}

}  // namespace

uint16_t KCrc(const uint8_t *p, int32_t n) {
    uint32_t crc = 0;
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        crc ^= static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[i + 1]) << 8;
        crc = static_cast<uint32_t>(kCrc.T[7][crc & 0xFF] ^ kCrc.T[6][crc >> 8] ^ kCrc.T[5][p[i + 2]] ^
                                    kCrc.T[4][p[i + 3]] ^ kCrc.T[3][p[i + 4]] ^ kCrc.T[2][p[i + 5]] ^
                                    kCrc.T[1][p[i + 6]] ^ kCrc.T[0][p[i + 7]]);
    }
    for (; i < n; i++) crc = (crc >> 8) ^ kCrc.T[0][(crc ^ p[i]) & 0xFF];
    return static_cast<uint16_t>(crc);
}

void KBlockCheck(const uint8_t *p, int32_t n, int32_t type, uint8_t *out) {
    if (type == 3) {
        const uint16_t crc = KCrc(p, n);
        out[0] = KToChar((crc >> 12) & 0x0F);
        out[1] = KToChar((crc >> 6) & 0x3F);
        out[2] = KToChar(crc & 0x3F);
        return;
    }
    uint32_t s = 0;
    for (int32_t i = 0; i < n; i++) s += p[i];
    if (type == 2) {
        s &= 0xFFF;
        out[0] = KToChar((s >> 6) & 0x3F);
        out[1] = KToChar(s & 0x3F);
        return;
    }
    out[0] = KToChar((s + ((s & 192) >> 6)) & 0x3F);
}

int32_t KBuildPacket(uint8_t *out, uint8_t seq, uint8_t type, const uint8_t *data, int32_t n, int32_t check,
                     int32_t normalMax, uint8_t eol) {
    const int32_t chk = KCheckLength(check);
    if (n < 0) return -1;
    out[0] = kKMark;
    int32_t at;
    if (2 + n + chk <= normalMax && 2 + n + chk <= kKNormalMax) {
        out[1] = KToChar(2 + n + chk);
        out[2] = KToChar(seq & 63);
        out[3] = type;
        at = 4;
    } else {
        const int32_t x = n + chk;
        if (x > kKLongMax) return -1;
        out[1] = KToChar(0);
        out[2] = KToChar(seq & 63);
        out[3] = type;
        out[4] = KToChar(x / 95);
        out[5] = KToChar(x % 95);
        KBlockCheck(out + 1, 5, 1, out + 6);
        at = 7;
    }
    if (n > 0) memcpy(out + at, data, static_cast<size_t>(n));
    at += n;
    KBlockCheck(out + 1, at - 1, check, out + at);
    at += chk;
    if (eol) out[at++] = eol;
    return at;
}

void KReset(KReader &k) {
    k.Have = k.Need = 0;
    k.InPacket = 0;
}

KEvent KFeed(KReader &k, const uint8_t *in, int32_t n, int32_t *used) {
    for (int32_t i = 0; i < n; i++) {
        const uint8_t c = in[i];
        if (c == kKMark) {
            k.InPacket = 1;
            k.Have = k.Need = 0;
            continue;
        }
        if (!k.InPacket) continue;
        if (k.Have == 0) {
            const int32_t len = KUnChar(c);
            // A length is printable, up to DEL (95: C-Kermit, offered 94,
            // sends it); LEN 1 and 2 cannot hold a type and a check.
            if (len < 0 || len > kKNormalMax + 1 || len == 1 || len == 2) {
                k.InPacket = 0;
                continue;
            }
            k.Body[k.Have++] = c;
            k.Need = len == 0 ? 0 : 1 + len;
            continue;
        }
        k.Body[k.Have++] = c;
        if (k.Need == 0 && k.Have == 6) {
            uint8_t h;
            KBlockCheck(k.Body, 5, 1, &h);
            const int32_t x = KUnChar(k.Body[3]) * 95 + KUnChar(k.Body[4]);
            if (h != k.Body[5] || KUnChar(k.Body[3]) < 0 || KUnChar(k.Body[3]) > 95 || KUnChar(k.Body[4]) < 0 ||
                KUnChar(k.Body[4]) > 94 || x < 1 || x > kKReadMax) {
                k.InPacket = 0;
                *used = i + 1;
                return kKBadHeader;
            }
            k.Need = 6 + x;
        }
        if (k.Need != 0 && k.Have == k.Need) {
            k.InPacket = 0;
            *used = i + 1;
            return kKPacket;
        }
    }
    *used = n;
    return kKNone;
}

bool KParse(const uint8_t *body, int32_t n, int32_t check, KPacket *p) {
    const int32_t chk = KCheckLength(check);
    if (n < 3) return false;
    const int32_t start = KUnChar(body[0]) == 0 ? 6 : 3;
    const int32_t length = n - start - chk;
    if (length < 0) return false;
    uint8_t want[3];
    KBlockCheck(body, n - chk, check, want);
    if (memcmp(want, body + n - chk, static_cast<size_t>(chk)) != 0) return false;
    const int32_t seq = KUnChar(body[1]);
    if (seq < 0 || seq > 63) return false;
    p->Seq = static_cast<uint8_t>(seq);
    p->Type = body[2];
    p->Data = body + start;
    p->Length = length;
    return true;
}

void KPrepare(KEncoder &e, const KCoding &c) {
    e.C = c;
    memset(e.Item, 0, sizeof e.Item);
    for (int b = 0; b < 256; b++) e.Len[b] = static_cast<uint8_t>(EncodeItem(c, static_cast<uint8_t>(b), e.Item[b]));
}

int32_t KEncode(const KCoding &c, const uint8_t *in, int32_t n, int32_t *used, uint8_t *out, int32_t room) {
    KEncoder e;
    KPrepare(e, c);
    return KEncodeWith(e, in, n, used, out, room);
}

int32_t KEncodeWith(const KEncoder &e, const uint8_t *in, int32_t n, int32_t *used, uint8_t *out, int32_t room) {
    const uint8_t rept = e.C.Rept;
    int32_t i = 0, w = 0;
    while (i < n) {
        const uint8_t b = in[i];
        const int32_t k = e.Len[b];
        const uint8_t *item = e.Item[b];
        if (rept && i + 1 < n && in[i + 1] == b) {
            int32_t run = 2;
            while (i + run < n && run < 94 && in[i + run] == b) run++;
            // A run goes as one repeat where that is shorter, and fits;
            // otherwise its first byte goes alone and the rest is looked at
            // again from the next.
            if (run * k > k + 2 && w + 2 + k <= room) {
                out[w++] = rept;
                out[w++] = KToChar(run);
                for (int32_t j = 0; j < k; j++) out[w++] = item[j];
                i += run;
                continue;
            }
        }
        if (w + 4 <= room) {
            // Four bytes copied, k counted: no branch on the item's length
            // (random data has a quarter of its bytes prefixed). The bytes
            // past w stay inside the caller's room and are not counted.
            memcpy(out + w, item, 4);
        } else if (w + k <= room) {
            for (int32_t j = 0; j < k; j++) out[w + j] = item[j];
        } else {
            break;
        }
        w += k;
        i++;
    }
    *used = i;
    return w;
}

int32_t KDecode(const KCoding &c, const uint8_t *in, int32_t n, int32_t *at, uint8_t *out, int32_t room) {
    int32_t w = 0;
    while (*at < n) {
        int32_t i = *at;
        const uint8_t first = in[i];
        // Most characters of a field stand for themselves: one move each.
        // (A prefix of 0 is none, and a bare NUL is data.)
        if (first != c.Qctl && (!c.Rept || first != c.Rept) && (!c.Qbin || first != c.Qbin)) {
            if (w >= room) break;
            out[w++] = first;
            *at = i + 1;
            continue;
        }
        int32_t count = 1;
        if (c.Rept && in[i] == c.Rept) {
            if (i + 1 >= n) return -1;
            count = KUnChar(in[i + 1]);
            if (count < 1 || count > 94) return -1;
            i += 2;
        }
        if (i >= n) return -1;
        uint8_t b = in[i];
        uint8_t high = 0;
        if (c.Qbin && b == c.Qbin) {
            high = 0x80;
            if (++i >= n) return -1;
            b = in[i];
        }
        if (b == c.Qctl) {
            if (++i >= n) return -1;
            b = in[i];
            const uint8_t b7 = b & 0x7F;
            if (b7 >= 63 && b7 <= 95) b = KCtl(b);
        }
        i++;
        if (w + count > room) break;
        memset(out + w, b | high, static_cast<size_t>(count));
        w += count;
        *at = i;
    }
    return w;
}

KInit KInitDefaults() {
    KInit i{};
    i.MaxLength = 80;
    i.Timeout = 5;
    i.Pad = 0;
    i.PadChar = 0;
    i.Eol = 0x0D;
    i.Qctl = '#';
    i.Qbin = 'N';
    i.Check = '1';
    i.Rept = ' ';
    i.Capas = 0;
    i.Window = 1;
    i.LongLength = 500;
    i.Whoami = 0;
    return i;
}

int32_t KEncodeInit(const KInit &i, uint8_t *out) {
    int32_t k = 0;
    out[k++] = KToChar(i.MaxLength);
    out[k++] = KToChar(i.Timeout);
    out[k++] = KToChar(i.Pad);
    out[k++] = KCtl(i.PadChar);
    out[k++] = KToChar(i.Eol);
    out[k++] = i.Qctl;
    out[k++] = i.Qbin;
    out[k++] = i.Check;
    out[k++] = i.Rept;
    out[k++] = KToChar(i.Capas & 0x3E);  // one capability byte: no continuation
    out[k++] = KToChar(i.Window);
    out[k++] = KToChar(i.LongLength / 95);
    out[k++] = KToChar(i.LongLength % 95);
    out[k++] = '0';  // no checkpointing, and its interval fields empty
    out[k++] = '_';
    out[k++] = '_';
    out[k++] = '_';
    if (i.Whoami) {
        out[k++] = KToChar(i.Whoami);
        // The system: "U1", a system whose names keep their case (so a
        // C-Kermit sender leaves them as they are).
        out[k++] = KToChar(2);
        out[k++] = 'U';
        out[k++] = '1';
    }
    return k;
}

KInit KParseInit(const uint8_t *p, int32_t n) {
    KInit i = KInitDefaults();
    auto num = [&](int32_t at, int32_t low, int32_t high, int32_t fallback) {
        if (at >= n) return fallback;
        int32_t v = KUnChar(p[at]);
        return v >= low && v <= high ? v : fallback;
    };
    i.MaxLength = num(0, 10, kKNormalMax, 80);
    i.Timeout = num(1, 0, 94, 5);
    i.Pad = num(2, 0, 94, 0);
    if (n > 3) i.PadChar = KCtl(p[3]);
    i.Eol = static_cast<uint8_t>(num(4, 1, 31, 0x0D));
    if (n > 5 && IsPrefixChar(p[5])) i.Qctl = p[5];
    if (n > 6 && (p[6] == 'Y' || p[6] == 'N' || IsPrefixChar(p[6]))) i.Qbin = p[6];
    if (n > 7 && p[7] >= '1' && p[7] <= '3') i.Check = p[7];
    if (n > 8 && IsPrefixChar(p[8])) i.Rept = p[8];
    // The capability mask runs on while a byte's lowest bit says more follow;
    // the fields after it shift by its length.
    int32_t at = 9;
    if (at < n) {
        i.Capas = static_cast<uint8_t>(KUnChar(p[at]) & 0x3E);
        while (at < n && (KUnChar(p[at]) & 1)) at++;
        at++;
    }
    i.Window = num(at, 1, 31, 1);
    if (at + 2 < n) {
        int32_t x1 = num(at + 1, 0, 94, -1), x2 = num(at + 2, 0, 94, -1);
        if (x1 >= 0 && x2 >= 0) i.LongLength = x1 * 95 + x2;
    }
    if (i.LongLength < 10) i.LongLength = 500;
    if (i.LongLength > kKLongMax) i.LongLength = kKLongMax;
    i.Whoami = static_cast<uint8_t>(num(at + 7, 0, 63, 0));
    // Prefixes must differ from one another: a clash leaves the later one out.
    if (i.Qbin == i.Qctl) i.Qbin = 'N';
    if (i.Rept == i.Qctl || i.Rept == i.Qbin) i.Rept = ' ';
    return i;
}

KAgreed KAgree(const KInit &mine, const KInit &theirs) {
    KAgreed a{};
    a.Check = mine.Check == theirs.Check ? mine.Check - '0' : 1;
    if (IsPrefixChar(mine.Qbin) && (theirs.Qbin == 'Y' || theirs.Qbin == mine.Qbin))
        a.Qbin = mine.Qbin;
    else if (IsPrefixChar(theirs.Qbin) && mine.Qbin == 'Y')
        a.Qbin = theirs.Qbin;
    if (IsPrefixChar(mine.Rept) && mine.Rept == theirs.Rept) a.Rept = mine.Rept;
    a.Long = (mine.Capas & theirs.Capas & kKCapaLong) ? 1 : 0;
    a.Attributes = (mine.Capas & theirs.Capas & kKCapaAttributes) ? 1 : 0;
    a.Window = 1;
    if (mine.Capas & theirs.Capas & kKCapaWindows) a.Window = mine.Window < theirs.Window ? mine.Window : theirs.Window;
    const uint8_t stream = kKWhoValid | kKWhoStream;
    a.Stream = (mine.Whoami & stream) == stream && (theirs.Whoami & stream) == stream;
    a.SendMax = a.Long ? theirs.LongLength : theirs.MaxLength;
    return a;
}
