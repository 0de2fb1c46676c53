// What the Kermit sender and receiver share: the Send-Init announcement and
// agreement, reading packets from the line in blocks, framing packets with
// padding and parity, error packets and the ending.
#include <cstring>

#include "diag/diag.h"
#include "engine/engine.h"
#include "engine/kermit.h"
#include "platform/platform.h"
#include "port/port.h"

namespace {

// The parity bit the line's setting puts on a 7-bit character.
uint8_t WithParity(uint8_t c, int32_t parity) {
    c &= 0x7F;
    uint8_t ones = 0;
    for (uint8_t b = c; b; b &= static_cast<uint8_t>(b - 1)) ones++;
    switch (parity) {
        case 1: return (ones & 1) ? c : static_cast<uint8_t>(c | 0x80);  // odd
        case 2: return (ones & 1) ? static_cast<uint8_t>(c | 0x80) : c;  // even
        case 3: return static_cast<uint8_t>(c | 0x80);                   // mark
        default: return c;                                               // space
    }
}

bool IsLeap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int32_t y, int32_t m, int32_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Seconds since 1970 held in 32 bits; 0 also reads as no time.
uint32_t ClampSeconds(int64_t t) { return t <= 0 ? 0 : t > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(t); }

}  // namespace

KInit KOurInit(bool sender) {
    const Settings &s = g_Settings;
    KInit i = KInitDefaults();
    i.MaxLength = s.KPacketLength < kKNormalMax ? s.KPacketLength : kKNormalMax;
    int32_t seconds = static_cast<int32_t>(KTimeoutMs() / 1000);
    i.Timeout = seconds < 1 ? 1 : seconds > 94 ? 94 : seconds;
    i.Eol = 0x0D;
    i.Qctl = '#';
    // A 7-bit line asks for 8th-bit prefixing; an 8-bit one agrees to it.
    i.Qbin = s.KParity ? '&' : 'Y';
    i.Check = static_cast<uint8_t>('0' + (sender ? s.KBlockCheck : 3));
    i.Rept = '~';
    i.Capas = kKCapaWindows | kKCapaAttributes;
    if (s.KPacketLength > kKNormalMax) i.Capas |= kKCapaLong;
    i.Window = s.KWindow;
    i.LongLength = s.KPacketLength;
    i.Whoami = kKWhoValid | kKWhoNames | kKWhoBinary | (s.KStreaming ? kKWhoStream : 0);
    return i;
}

void KArm(PortRecord &r, bool sender) {
    KState &k = r.K;
    KReset(k.Kr);
    k.InAt = k.InLen = 0;
    k.Mine = KOurInit(sender);
    k.Theirs = KInitDefaults();
    k.Agreed = KAgreed{};
    k.Check = 1;
    k.Seq = k.Low = 0;
    k.Interrupt = 0;
    k.Eof = 0;
    k.Tries = 0;
    k.WaitTick = k.StartTick = 0;
    k.DataMax = k.DataLimit = 0;
    k.CleanBytes = 0;
    k.RawAt = k.RawLen = 0;
    k.Refuse = 0;
    k.Mtime = 0;
    k.SizeKnown = 0;
    for (int32_t i = 0; i < kKSlots; i++) {
        k.SlotLen[i] = -1;
        k.SlotAcked[i] = k.SlotTries[i] = k.SlotSeq[i] = 0;
        k.SlotOrder[i] = 0;
    }
    k.SendCount = k.AckedOrder = 0;
    KPrepare(k.Enc, KCoding{'#', 0, 0, static_cast<uint8_t>(g_Settings.KCtlPrefix)});
    k.Dec = KCoding{'#', 0, 0, 1};
    r.FileSize = 0;
    r.PacketNumber = 0;
    r.NakCount = 0;
    r.ErrorCode = 0;
    r.BytesWritten = 0;
    r.BytesAcked = 0;
}

void KTakeAgreement(PortRecord &r) {
    KState &k = r.K;
    k.Agreed = KAgree(k.Mine, k.Theirs);
    KPrepare(k.Enc, KCoding{k.Mine.Qctl, k.Agreed.Qbin, k.Agreed.Rept, static_cast<uint8_t>(g_Settings.KCtlPrefix)});
    k.Dec = KCoding{k.Theirs.Qctl, k.Agreed.Qbin, k.Agreed.Rept, 1};
    // The longest packet we send: what the peer takes, and no more than ours.
    int32_t longest = k.Agreed.SendMax < g_Settings.KPacketLength ? k.Agreed.SendMax : g_Settings.KPacketLength;
    const int32_t chk = KCheckLength(k.Agreed.Check);
    // A long packet's length counts data and check; a normal one's also SEQ and TYPE.
    k.DataLimit = k.Agreed.Long && longest > kKNormalMax ? longest - chk : (longest > kKNormalMax ? kKNormalMax : longest) - 2 - chk;
    if (k.DataLimit < 8) k.DataLimit = 8;
    // Long packets begin at kKFirstData and grow on a clean line (ksender.cpp):
    // a packet is sent again whole, and on a noisy line a long one is rarely.
    k.DataMax = k.DataLimit < kKFirstData ? k.DataLimit : kKFirstData;
}

uint32_t KTimeoutMs() { return Units(g_Settings.RxWaitFactor); }

bool KOverdue(const PortRecord &r, uint32_t now) { return !TickAfter(TickIn(r.K.WaitTick, KTimeoutMs()), now); }

bool KBytesWaiting(int32_t port, const PortRecord &r) { return r.K.InAt < r.K.InLen || g_Rvx.RxQue(port) > 0; }

int32_t KPoll(int32_t port, PortRecord &r, KPacket *p) {
    KState &k = r.K;
    for (;;) {
        if (k.InAt >= k.InLen) {
            int32_t n = g_Rvx.GetBuffer(port, reinterpret_cast<char *>(k.In), kKInSize);
            if (n < 0 && n != KT_RVX_NO_DATA) {
                Emit(port, kAlways, "GetBuffer error %d", n);
                EndQuietly(port, n);
                return -2;
            }
            if (n <= 0) return 0;
            if (g_Settings.KParity)
                for (int32_t i = 0; i < n; i++) k.In[i] &= 0x7F;
            k.InAt = 0;
            k.InLen = n;
            r.LastRxChar = static_cast<int8_t>(k.In[n - 1]);
        }
        int32_t used = 0;
        KEvent e = KFeed(k.Kr, k.In + k.InAt, k.InLen - k.InAt, &used);
        k.InAt += used;
        if (e == kKBadHeader) return -1;
        if (e != kKPacket) continue;
        // Send-Init and its answer, and an error packet sent before the
        // exchange ended, carry the type-1 check whatever was agreed.
        if (KParse(k.Kr.Body, k.Kr.Have, k.Check, p)) return 1;
        if (k.Check != 1 && KParse(k.Kr.Body, k.Kr.Have, 1, p) && (p->Type == 'S' || p->Type == 'E' || p->Type == 'I'))
            return 1;
        Emit(port, kDetail, "COM%d: <== damaged packet, %d bytes, seq %d type %c", port + 1, k.Kr.Have,
             KUnChar(k.Kr.Body[1]), k.Kr.Body[2]);
        return -1;
    }
}

int32_t KNextPacket(int32_t port, PortRecord &r, KPacket *p) {
    const int32_t got = KPoll(port, r, p);
    if (got == 1 && p->Type == 'E') {
        KPeerError(port, r, *p);
        return -2;
    }
    return got;
}

void KSayAgreement(int32_t port, const PortRecord &r) {
    const KAgreed &a = r.K.Agreed;
    Emit(port, kProgress, "COM%d: Kermit: check %d, window %d, data %d, 8-bit %c, repeat %c%s%s", port + 1, a.Check,
         a.Window, r.K.DataLimit, a.Qbin ? a.Qbin : '-', a.Rept ? a.Rept : '-', a.Attributes ? ", attr" : "",
         a.Stream ? ", stream" : "");
}

int32_t KFrame(const PortRecord &r, uint8_t seq, uint8_t type, const uint8_t *data, int32_t n, uint8_t *out) {
    const KState &k = r.K;
    int32_t at = 0;
    for (int32_t i = 0; i < k.Theirs.Pad && i < 64; i++) out[at++] = k.Theirs.PadChar;
    // A normal packet up to the peer's MAXL, a long one beyond it (the sender
    // sizes its data so that a long one is only built where agreed).
    int32_t normalMax = k.Theirs.MaxLength;
    int32_t len = KBuildPacket(out + at, seq, type, data, n, k.Check, normalMax, k.Theirs.Eol);
    KT_ASSERT(len > 0);
    at += len;
    if (g_Settings.KParity)
        for (int32_t i = 0; i < at; i++) out[i] = WithParity(out[i], g_Settings.KParity);
    return at;
}

int32_t KSend(int32_t port, PortRecord &r, uint8_t seq, uint8_t type, const uint8_t *data, int32_t n) {
    int32_t len = KFrame(r, seq, type, data, n, r.K.Wire);
    Emit(port, kDetail, "COM%d: ==> %c %d (%d)", port + 1, type, seq, n);
    return PortPutBlock(port, r.K.Wire, len);
}

int32_t KSendText(int32_t port, PortRecord &r, uint8_t seq, uint8_t type, const char *text) {
    return KSend(port, r, seq, type, reinterpret_cast<const uint8_t *>(text), static_cast<int32_t>(strlen(text)));
}

int32_t KEnd(int32_t port, int32_t code, bool tellPeer) {
    PortRecord &r = Rec(port);
    if (code != 0 && tellPeer) {
        const char *text = ResultText(code);
        uint8_t field[96];
        int32_t used = 0;
        int32_t n = KEncodeWith(r.K.Enc, reinterpret_cast<const uint8_t *>(text ? text : "error"),
                                static_cast<int32_t>(strlen(text ? text : "error")), &used, field, 60);
        g_Rvx.TxFlush(port);
        int32_t len = KFrame(r, r.K.Seq, 'E', field, n, r.K.Wire);
        g_Rvx.PutBuffer(port, reinterpret_cast<const char *>(r.K.Wire), len);
    }
    return EndQuietly(port, code);
}

void KPeerError(int32_t port, PortRecord &r, const KPacket &p) {
    char text[kMessageLength + 1];
    int32_t at = 0;
    int32_t n = KDecode(r.K.Dec, p.Data, p.Length, &at, reinterpret_cast<uint8_t *>(text), kMessageLength - 20);
    if (n < 0) n = 0;
    text[n] = '\0';
    for (int32_t i = 0; i < n; i++)
        if (static_cast<uint8_t>(text[i]) < 32 || static_cast<uint8_t>(text[i]) > 126) text[i] = '?';
    Emit(port, kAlways, "!COM%d: peer: %s", port + 1, text);
    KEnd(port, KT_CANCELLED, false);
}

uint32_t KLocalFromUtc(uint32_t utc) {
    if (utc == 0) return 0;
    return ClampSeconds(static_cast<int64_t>(utc) + g_Plat.UtcOffset(utc));
}

uint32_t KUtcFromLocal(uint32_t local) {
    if (local == 0) return 0;
    // The offset is known for an instant in UTC, which is what is sought:
    // take the offset at a first guess, then at the instant that gives. Two
    // rounds settle it on either side of a change of summer time.
    const int64_t guess = static_cast<int64_t>(local) - g_Plat.UtcOffset(local);
    return ClampSeconds(static_cast<int64_t>(local) - g_Plat.UtcOffset(ClampSeconds(guess)));
}

int32_t KFormatDate(uint32_t seconds, char *out) {
    int64_t days = seconds / 86400;
    int32_t rest = static_cast<int32_t>(seconds % 86400);
    int32_t y = 1970;
    for (;;) {
        int32_t len = IsLeap(y) ? 366 : 365;
        if (days < len) break;
        days -= len;
        y++;
    }
    static const int32_t kMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int32_t m = 0;
    for (;; m++) {
        int32_t len = kMonth[m] + (m == 1 && IsLeap(y));
        if (days < len) break;
        days -= len;
    }
    return PlatFormat(out, 32, "%04d%02d%02d %02d:%02d:%02d", y, m + 1, static_cast<int32_t>(days) + 1, rest / 3600,
                      rest / 60 % 60, rest % 60);
}

uint32_t KParseDate(const uint8_t *p, int32_t n) {
    // "yyyymmdd hh:mm[:ss]" (or "yymmdd ..."), as the attribute gives it.
    int32_t digits = 0;
    while (digits < n && p[digits] >= '0' && p[digits] <= '9') digits++;
    if (digits != 8 && digits != 6) return 0;
    auto num = [&](int32_t at, int32_t len) {
        int32_t v = 0;
        for (int32_t i = 0; i < len; i++) v = v * 10 + (p[at + i] - '0');
        return v;
    };
    int32_t y = digits == 8 ? num(0, 4) : 1900 + num(0, 2);
    if (digits == 6 && y < 1970) y += 100;
    int32_t mo = num(digits - 4, 2), d = num(digits - 2, 2);
    int32_t h = 0, mi = 0, s = 0;
    int32_t at = digits;
    if (at < n && p[at] == ' ') {
        at++;
        auto two = [&](int32_t *v) {
            if (at + 2 > n || p[at] < '0' || p[at] > '9' || p[at + 1] < '0' || p[at + 1] > '9') return false;
            *v = num(at, 2);
            at += 2;
            return true;
        };
        if (two(&h) && at < n && p[at] == ':') {
            at++;
            if (two(&mi) && at < n && p[at] == ':') {
                at++;
                two(&s);
            }
        }
    }
    if (y < 1970 || y > 2105 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return 0;
    int64_t t = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return t > 0 && t <= 0xFFFFFFFFll ? static_cast<uint32_t>(t) : 0;
}
