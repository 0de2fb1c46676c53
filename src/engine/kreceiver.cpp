// The Kermit receiver: answers the sender's Send-Init with its own parameters,
// then takes each file's header, attributes, data packets (within the window,
// in any order, written in order) and end of file, until the break. One short
// handler per state; each runs in one ktDriver call and never waits.
//
//   <== S   ==> Y (our parameters)                  (520, 521)
//   <== F   ==> Y          (a refused name: taken, then refused below)
//   <== B   ==> Y          the batch is over        (522)
//   <== A   ==> Y | Y "N1" refused by its length    (523)
//   <== D   ==> Y per packet ("X": the file refused); a gap ==> N for each missing one
//   <== Z   ==> Y          ("D": the sender discarded the file)
//
// Silence or a damaged packet ==> N for the oldest packet missing, up to
// ParRetryLimit times for one packet. The sender's error packet (E) ends the
// transfer with its text as a message.
#include <cstring>

#include "diag/diag.h"
#include "engine/engine.h"
#include "engine/kermit.h"
#include "platform/platform.h"
#include "port/port.h"

namespace {

uint32_t StartTimeoutMs() { return ClampWait(static_cast<uint32_t>(g_Settings.StartTimeout)); }

uint8_t Prev(uint8_t seq) { return static_cast<uint8_t>((seq + 63) & 63); }

// ==> Y seq with data, remembered as the answer to a repeat of that packet.
int32_t Answer(int32_t port, PortRecord &r, uint8_t seq, const uint8_t *data, int32_t n) {
    KState &k = r.K;
    k.LastAckSeq = seq;
    k.LastAckLen = n < static_cast<int32_t>(sizeof k.LastAck) ? n : 0;
    if (k.LastAckLen > 0) memcpy(k.LastAck, data, static_cast<size_t>(k.LastAckLen));
    r.AckCount++;
    return KSend(port, r, seq, 'Y', data, n);
}

// ==> N for the packet expected, counting against the retry limit. False
// once the transfer has ended. A damaged packet asks only when the packet
// expected has not been asked for yet: each NAK costs the sender a try of that
// packet, and a burst of damage in a window would spend them all at once (a
// silence asks again whatever was asked).
bool AskAgain(int32_t port, PortRecord &r, uint32_t now, bool damaged = false) {
    KState &k = r.K;
    uint8_t &asked = k.SlotAcked[k.Seq % kKSlots];
    if (damaged && asked) return true;
    asked = 1;
    if (++k.Tries > g_Settings.PacketTries) {
        Emit(port, kAlways, "COM%d: packet %d not received after %d requests", port + 1, k.Seq, k.Tries - 1);
        KEnd(port, KT_RETRY_LIMIT, true);
        return false;
    }
    r.NakCount++;
    k.WaitTick = now;
    return KSend(port, r, k.Seq, 'N', nullptr, 0) >= 0;
}

// Our answer to a Send-Init: what we take, fitted to what it offers.
int32_t AnswerInit(PortRecord &r, uint8_t *out) {
    KState &k = r.K;
    k.Mine = KOurInit(false);
    k.Mine.Check = k.Theirs.Check;  // every check type is ours: the sender's choice stands
    if (g_Settings.KParity == 0 && k.Theirs.Qbin != 'Y' && k.Theirs.Qbin != 'N') k.Mine.Qbin = 'Y';
    if (g_Settings.KParity != 0 && k.Theirs.Qbin != 'Y' && k.Theirs.Qbin != 'N') k.Mine.Qbin = k.Theirs.Qbin;
    k.Mine.Rept = k.Theirs.Rept != ' ' && k.Theirs.Rept != k.Mine.Qctl ? k.Theirs.Rept : ' ';
    return KEncodeInit(k.Mine, out);
}

// Decodes a data packet's field and writes it. False once the transfer has
// ended (a malformed field, a write that fell short).
bool WriteData(int32_t port, PortRecord &r, const uint8_t *data, int32_t n) {
    KState &k = r.K;
    int32_t at = 0;
    while (at < n) {
        const int32_t w = KDecode(k.Dec, data, n, &at, k.Out, kKOutSize);
        if (w < 0) {
            Emit(port, kAlways, "COM%d: a data field ends inside its prefixes", port + 1);
            KEnd(port, KT_OUT_OF_SYNC, true);
            return false;
        }
        r.BytesReceived += static_cast<uint32_t>(w);
        if (k.Refuse || w == 0) continue;
        if (g_Plat.FileWrite(r.FileHandle, k.Out, w) != w) {
            KEnd(port, KT_DISK_WRITE_ERROR, true);
            return false;
        }
        r.BytesWritten = AddCount(r.BytesWritten, w);
    }
    return true;
}

// The file refused by its name, before anything is created.
void Refuse(int32_t port, PortRecord &r, int32_t why) {
    r.K.Refuse = why;
    Emit(port, kProgress, "COM%d: '%s' refused: %s", port + 1, r.FileName, FileReasonText(why));
}

// <== F: the name by the rules every received name follows; a refused one is
// refused at its attributes or its first data packet.
void TakeFile(int32_t port, PortRecord &r, const KPacket &p, uint32_t now) {
    KState &k = r.K;
    char name[kNameBufferSize];
    int32_t at = 0;
    int32_t n = KDecode(k.Dec, p.Data, p.Length, &at, reinterpret_cast<uint8_t *>(name), kNameBufferSize - 1);
    if (n < 0) n = 0;
    name[n] = '\0';
    k.Refuse = 0;
    k.SizeKnown = 0;
    k.Mtime = 0;
    r.FileSize = 0;
    r.BytesWritten = 0;
    r.RxSizeKnown = 0;
    for (int32_t i = 0; i < kKSlots; i++) {
        k.SlotLen[i] = -1;
        k.SlotAcked[i] = 0;
    }
    int32_t why = static_cast<int32_t>(strlen(name)) == n ? TakeZmodemName(r, name) : KT_WHY_BAD_NAME;
    if (why == KT_WHY_NONE && NameInBatch(r, r.FileName)) why = KT_WHY_DUPLICATE;
    if (why == KT_WHY_NONE && g_Settings.Existing == KT_EXISTING_KEEP && LocalFileExists(r)) why = KT_WHY_EXISTS;
    if (why == KT_WHY_NONE) {
        Emit(port, kProgress, "COM%d: Creating '%s'", port + 1, r.FileName);
        BuildFullPath(r);
        r.FileHandle = g_Plat.FileCreate(g_PathBuffer);
        if (r.FileHandle <= 0) {
            r.FileHandle = 0;
            why = KT_WHY_CANNOT_CREATE;
        } else {
            NoteBatchName(r);
        }
    }
    if (why != KT_WHY_NONE) Refuse(port, r, why);
    if (Answer(port, r, p.Seq, nullptr, 0) < 0) return;
    k.Seq = KNext(k.Seq);
    k.Tries = 0;
    k.WaitTick = now;
    r.State = KT_KRX_DATA;
}

// <== A: the length and the date; a file refused already, or one whose length
// no signed 32-bit count holds, is refused here.
void TakeAttributes(int32_t port, PortRecord &r, const KPacket &p) {
    KState &k = r.K;
    // Attribute fields travel as they are, without prefixing.
    const uint8_t *a = p.Data;
    const int32_t n = p.Length;
    int32_t kilobytes = -2;
    uint8_t refusedBy = 0;
    for (int32_t i = 0; i + 1 < n;) {
        const uint8_t tag = a[i];
        const int32_t len = KUnChar(a[i + 1]);
        if (len < 0 || i + 2 + len > n) break;
        const uint8_t *v = a + i + 2;
        char text[96];
        CopyBounded(text, reinterpret_cast<const char *>(v), len < 95 ? len : 95);
        if (tag == '1') {
            r.FileSize = ParseDecimal(text);
            k.SizeKnown = 1;
            if (r.FileSize < 0) refusedBy = '1';
        } else if (tag == '!') {
            kilobytes = ParseDecimal(text);
        } else if (tag == '#') {
            k.Mtime = KUtcFromLocal(KParseDate(v, len));
        }
        i += 2 + len;
    }
    if (!k.SizeKnown && kilobytes >= 0) {
        // Only a size in K: too large when it cannot fit either.
        if (kilobytes > INT32_MAX / 1024) refusedBy = '!';
    }
    if (refusedBy && !k.Refuse) Refuse(port, r, KT_WHY_TOO_LARGE);
    r.RxSizeKnown = k.SizeKnown && r.FileSize >= 0;
    Emit(port, kDetail, "COM%d: attributes: size %ld%s, time %u", port + 1, r.FileSize, k.SizeKnown ? "" : " (none)",
         k.Mtime);
    if (k.Refuse) {
        uint8_t no[2] = {'N', refusedBy ? refusedBy : static_cast<uint8_t>('1')};
        if (Answer(port, r, p.Seq, no, 2) < 0) return;
    } else {
        const uint8_t yes = 'Y';
        if (Answer(port, r, p.Seq, &yes, 1) < 0) return;
    }
    k.Seq = KNext(k.Seq);
}

// The file's end: closed, given the sender's time, and its fact posted.
void FinishFile(int32_t port, PortRecord &r, bool discarded) {
    KState &k = r.K;
    if (k.Refuse) {
        PostFileEvent(port, r, KT_FILE_SKIPPED, k.Refuse, 0);
        return;
    }
    if (r.FileHandle > 0) CloseTransferFile(port);
    if (discarded) {
        PostFileEvent(port, r, KT_FILE_INCOMPLETE, KT_WHY_NO_END, r.BytesWritten);
        return;
    }
    if (k.Mtime != 0) {
        BuildFullPath(r);
        const int32_t set = g_Plat.FileSetTime(g_PathBuffer, k.Mtime);
        Emit(port, kDetail, "COM%d: 'File time' (%u) returns %d", port + 1, k.Mtime, set);
    }
    if (r.RxSizeKnown && r.BytesWritten < r.FileSize)
        PostFileEvent(port, r, KT_FILE_INCOMPLETE, KT_WHY_SHORT, r.BytesWritten);
    else
        PostFileEvent(port, r, KT_FILE_DONE, KT_WHY_NONE, r.BytesWritten);
}

// <== D: within the window it is taken (written now when it is the one
// expected, with every later one held, else held); a gap before it asks for
// each packet missing once; an earlier one is answered again.
bool TakeData(int32_t port, PortRecord &r, const KPacket &p, uint32_t now) {
    KState &k = r.K;
    const int32_t window = k.Agreed.Window;
    const int32_t d = (p.Seq - k.Seq) & 63;
    const uint8_t x = 'X';
    const bool ackIt = !k.Agreed.Stream || k.Refuse;
    if (d == 0) {
        k.SlotAcked[p.Seq % kKSlots] = 0;
        if (!WriteData(port, r, p.Data, p.Length)) return false;
        r.PacketNumber++;
        k.Seq = KNext(k.Seq);
        k.Tries = 0;
        while (k.SlotLen[k.Seq % kKSlots] >= 0 && k.SlotSeq[k.Seq % kKSlots] == k.Seq) {
            const int32_t s = k.Seq % kKSlots;
            if (!WriteData(port, r, k.Slot[s], k.SlotLen[s])) return false;
            k.SlotLen[s] = -1;
            k.SlotAcked[s] = 0;
            r.PacketNumber++;
            k.Seq = KNext(k.Seq);
        }
        if (ackIt && Answer(port, r, p.Seq, &x, k.Refuse ? 1 : 0) < 0) return false;
        return true;
    }
    if (d < window && !k.Agreed.Stream) {
        // A good packet of the window: the sender is there and moving, so the
        // tries count again from here (each packet's own tries are the sender's).
        k.Tries = 0;
        const int32_t s = p.Seq % kKSlots;
        memcpy(k.Slot[s], p.Data, static_cast<size_t>(p.Length));
        k.SlotLen[s] = p.Length;
        k.SlotSeq[s] = p.Seq;
        if (Answer(port, r, p.Seq, &x, k.Refuse ? 1 : 0) < 0) return false;
        for (uint8_t q = k.Seq; q != p.Seq; q = KNext(q)) {
            const int32_t m = q % kKSlots;
            if ((k.SlotLen[m] >= 0 && k.SlotSeq[m] == q) || k.SlotAcked[m]) continue;
            k.SlotAcked[m] = 1;  // asked for once; silence asks again
            r.NakCount++;
            if (KSend(port, r, q, 'N', nullptr, 0) < 0) return false;
        }
        k.WaitTick = now;
        return true;
    }
    if (d >= 64 - window) return Answer(port, r, p.Seq, &x, k.Refuse ? 1 : 0) >= 0;  // its answer was lost
    return true;
}

// --- state handlers ------------------------------------------------------------------

// 520
void KrxBegin(PortRecord &r, uint32_t now) {
    r.K.StartTick = r.K.WaitTick = now;
    r.State = KT_KRX_INIT;
}

// 521: <== S ==> Y with our parameters; silence ==> N
void KrxInit(int32_t port, PortRecord &r, uint32_t now) {
    KState &k = r.K;
    for (;;) {
        KPacket p;
        const int32_t got = KNextPacket(port, r, &p);
        if (got == -2) return;
        if (got == 0) break;
        if (got < 0) continue;
        if (p.Type != 'S') continue;
        k.Theirs = KParseInit(p.Data, p.Length);
        uint8_t init[32];
        const int32_t n = AnswerInit(r, init);
        KTakeAgreement(r);
        if (KSend(port, r, p.Seq, 'Y', init, n) < 0) return;
        k.Check = k.Agreed.Check;
        k.Seq = KNext(p.Seq);
        k.Tries = 0;
        k.WaitTick = now;
        KSayAgreement(port, r);
        r.State = KT_KRX_FILE;
        return;
    }
    if (!TickAfter(TickIn(k.StartTick, StartTimeoutMs()), now)) {
        KEnd(port, KT_NO_STARTUP, false);
        return;
    }
    if (KOverdue(r, now)) {
        k.WaitTick = now;
        r.NakCount++;
        KSend(port, r, 0, 'N', nullptr, 0);
    }
}

// A repeat of the packet answered last: its answer again (our Send-Init
// answer with the type-1 check it went with).
bool AnswerRepeat(int32_t port, PortRecord &r, const KPacket &p) {
    KState &k = r.K;
    if (p.Seq != Prev(k.Seq)) return false;
    if (p.Type == 'S') {
        uint8_t init[32];
        const int32_t n = KEncodeInit(k.Mine, init);
        const int32_t check = k.Check;
        k.Check = 1;
        KSend(port, r, p.Seq, 'Y', init, n);
        k.Check = check;
        return true;
    }
    if (k.LastAckSeq == p.Seq) KSend(port, r, p.Seq, 'Y', k.LastAck, k.LastAckLen);
    return true;
}

// 522: <== F (a file) | B (the batch is over)
void KrxFile(int32_t port, PortRecord &r, uint32_t now) {
    KState &k = r.K;
    for (;;) {
        KPacket p;
        const int32_t got = KNextPacket(port, r, &p);
        if (got == -2) return;
        if (got == 0) break;
        if (got < 0) {
            if (!AskAgain(port, r, now, true)) return;
            continue;
        }
        if (AnswerRepeat(port, r, p)) continue;
        if (p.Seq != k.Seq) continue;
        if (p.Type == 'F') {
            TakeFile(port, r, p, now);
            return;
        }
        if (p.Type == 'B') {
            if (Answer(port, r, p.Seq, nullptr, 0) < 0) return;
            KEnd(port, r.FilesIncomplete > 0 ? KT_INCOMPLETE : 0, false);
            return;
        }
    }
    if (KOverdue(r, now)) AskAgain(port, r, now);
}

// 523: <== A | D | Z
void KrxData(int32_t port, PortRecord &r, uint32_t now) {
    KState &k = r.K;
    for (;;) {
        KPacket p;
        const int32_t got = KNextPacket(port, r, &p);
        if (got == -2) return;
        if (got == 0) break;
        if (got < 0) {
            if (k.Agreed.Stream) {
                Emit(port, kAlways, "COM%d: a damaged packet while streaming", port + 1);
                KEnd(port, KT_OUT_OF_SYNC, true);
                return;
            }
            if (!AskAgain(port, r, now, true)) return;
            continue;
        }
        k.WaitTick = now;  // the sender is there: silence counts from here
        if (p.Type == 'D') {
            if (!TakeData(port, r, p, now)) return;
            continue;
        }
        if (AnswerRepeat(port, r, p)) continue;
        if (p.Seq != k.Seq) continue;
        k.Tries = 0;
        k.WaitTick = now;
        k.SlotAcked[k.Seq % kKSlots] = 0;  // it came: no NAK of it stands
        if (p.Type == 'A') {
            TakeAttributes(port, r, p);
            if (r.State != KT_KRX_DATA) return;
            continue;
        }
        if (p.Type == 'Z') {
            FinishFile(port, r, p.Length > 0 && p.Data[0] == 'D');
            if (Answer(port, r, p.Seq, nullptr, 0) < 0) return;
            k.Seq = KNext(k.Seq);
            r.State = KT_KRX_FILE;
            return;  // one file's fact per step
        }
    }
    if (r.State == KT_KRX_DATA && KOverdue(r, now)) AskAgain(port, r, now);
}

}  // namespace

void KStartRx(int32_t, PortRecord &r) {
    KArm(r, false);
    r.K.LastAckLen = -1;
    r.K.LastAckSeq = 0xFF;
}

int32_t KReceiverWakeIn(int32_t port, const PortRecord &r, uint32_t now) {
    const KState &k = r.K;
    if (r.State == KT_KRX_BEGIN || KBytesWaiting(port, r)) return 0;
    const int32_t answer = MsUntil(now, TickIn(k.WaitTick, KTimeoutMs()));
    if (r.State == KT_KRX_INIT) {
        const int32_t limit = MsUntil(now, TickIn(k.StartTick, StartTimeoutMs()));
        return answer < limit ? answer : limit;
    }
    return answer;
}

void KReceiverStep(int32_t port, PortRecord &r, uint32_t now) {
    switch (r.State) {
        case KT_KRX_BEGIN: KrxBegin(r, now); break;
        case KT_KRX_INIT: KrxInit(port, r, now); break;  // <== S ==> Y
        case KT_KRX_FILE: KrxFile(port, r, now); break;  // <== F | B
        case KT_KRX_DATA: KrxData(port, r, now); break;  // <== A | D | Z
        default:
            Emit(port, kAlways, "!COM%d: INTERNAL ERROR: Bad state = %d", port + 1, r.State);
            KEnd(port, KT_INTERNAL_ERROR, false);
            break;
    }
}
