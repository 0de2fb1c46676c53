// The Kermit sender: a Send-Init exchange, then each file of the list as a
// header, its attributes and data packets within the agreed window, and an
// end of file; a break ends the batch. One short handler per state; each runs
// in one ktDriver call and never waits.
//
//   ==> S (our parameters)          <== Y (theirs)         (500, 501)
//   ==> F name                      <== Y                  (502, 503)
//   ==> A length date type          <== Y | Y"N..." refused (504)
//   ==> D D D ... within the window <== Y/N per packet     (505; Y"X" or Y"Z" interrupts)
//   ==> Z ["D" when discarded]      <== Y                  (506)
//   ... next file from 502; at the end ==> B <== Y         (507)
//
// Every packet that goes out is kept in the slot of its sequence number until
// it is acknowledged: a NAK or a silence sends that packet again alone. The
// receiver's error packet (E) ends the transfer with its text as a message.
#include <cstring>

#include "diag/diag.h"
#include "engine/engine.h"
#include "engine/kermit.h"
#include "platform/platform.h"
#include "port/port.h"

namespace {

uint32_t StartTimeoutMs() { return ClampWait(static_cast<uint32_t>(g_Settings.StartTimeout)); }

int32_t InFlight(const KState &k) { return (k.Seq - k.Low) & 63; }

// Sends a packet that waits for its ACK alone (S, F, A, Z, B), kept in its
// slot for a repeat.
int32_t SendOne(int32_t port, PortRecord &r, uint8_t type, const uint8_t *data, int32_t n, uint32_t now) {
    KState &k = r.K;
    const int32_t s = k.Seq % kKSlots;
    k.SlotLen[s] = KFrame(r, k.Seq, type, data, n, k.Slot[s]);
    k.SlotSeq[s] = k.Seq;
    k.Tries = 1;
    k.WaitTick = now;
    Emit(port, kDetail, "COM%d: ==> %c %d (%d)", port + 1, type, k.Seq, n);
    return PortPutBlock(port, k.Slot[s], k.SlotLen[s]);
}

// The packet awaiting its ACK once more; false when it has gone out the most
// times allowed (the transfer is ended).
bool Again(int32_t port, PortRecord &r, uint32_t now, bool init) {
    KState &k = r.K;
    if (init) {
        if (!TickAfter(TickIn(k.StartTick, StartTimeoutMs()), now)) {
            KEnd(port, KT_NO_STARTUP, false);
            return false;
        }
    } else if (k.Tries >= g_Settings.PacketTries) {
        Emit(port, kAlways, "COM%d: packet %d refused %d times", port + 1, k.Seq, k.Tries);
        KEnd(port, KT_RETRY_LIMIT, true);
        return false;
    }
    k.Tries++;
    k.WaitTick = now;
    const int32_t s = k.Seq % kKSlots;
    return PortPutBlock(port, k.Slot[s], k.SlotLen[s]) >= 0;
}

// Stop and wait: 1 when the packet k.Seq is acknowledged (*ack holds the
// answer), 0 while it is awaited, -1 once the transfer has ended. A NAK of the
// next packet says this one arrived; a NAK of this one, a damaged answer and a
// silence send it again.
int32_t AwaitAck(int32_t port, PortRecord &r, uint32_t now, KPacket *ack, bool init) {
    KState &k = r.K;
    for (;;) {
        KPacket p;
        const int32_t got = KNextPacket(port, r, &p);
        if (got == -2) return -1;
        if (got == 0) break;
        if (got < 0) {
            if (!init && !Again(port, r, now, false)) return -1;
            continue;
        }
        if (p.Type == 'Y' && p.Seq == k.Seq) {
            *ack = p;
            return 1;
        }
        if (p.Type == 'N' && p.Seq == KNext(k.Seq) && !init) {
            *ack = p;
            ack->Length = 0;
            return 1;
        }
        if (p.Type == 'N' && p.Seq == k.Seq) {
            r.NakCount++;
            if (!Again(port, r, now, init)) return -1;
        }
        // Anything else is a stray: an answer to an earlier packet.
    }
    // The start ends when its timeout is out, not at the next sending after it.
    if (init && !TickAfter(TickIn(k.StartTick, StartTimeoutMs()), now)) {
        KEnd(port, KT_NO_STARTUP, false);
        return -1;
    }
    if (KOverdue(r, now) && !Again(port, r, now, init)) return -1;
    return 0;
}

// The file's fact, once: a refused or interrupted one is posted when it was
// refused, a completed one at its end.
void FileFact(int32_t port, PortRecord &r, int32_t kind, int32_t why) {
    if (r.K.FileReported) return;
    r.K.FileReported = 1;
    if (r.FileHandle > 0) CloseTransferFile(port);
    PostFileEvent(port, r, kind, why, kind == KT_FILE_DONE ? r.FileSize : 0);
}

// ==> Z: the file ends; "D" tells the receiver to discard what it has.
void SendEof(int32_t port, PortRecord &r, uint32_t now, bool discard) {
    const uint8_t d = 'D';
    if (SendOne(port, r, 'Z', &d, discard ? 1 : 0, now) >= 0) r.State = KT_KTX_EOF;
}

void BeginData(PortRecord &r) {
    KState &k = r.K;
    k.Low = k.Seq;
    k.Eof = 0;
    k.RawAt = k.RawLen = 0;
    k.Interrupt = 0;
    r.State = KT_KTX_DATA;
}

// The next data packet from the file, encoded up to DataMax characters, out
// into its slot. False when the file has nothing more (or the transfer ended).
bool SendData(int32_t port, PortRecord &r, uint32_t now) {
    KState &k = r.K;
    int32_t w = 0, taken = 0;
    while (w < k.DataMax) {
        if (k.RawAt >= k.RawLen) {
            if (k.Eof) break;
            const int32_t n = g_Plat.FileRead(r.FileHandle, k.Raw, kKRawSize);
            if (n < 0) {
                KEnd(port, KT_DISK_READ_ERROR, true);
                return false;
            }
            if (n == 0) {
                k.Eof = 1;
                break;
            }
            k.RawAt = 0;
            k.RawLen = n;
        }
        int32_t used = 0;
        const int32_t got = KEncodeWith(k.Enc, k.Raw + k.RawAt, k.RawLen - k.RawAt, &used, k.Scratch + w, k.DataMax - w);
        if (used == 0) break;  // the next byte's coding does not fit: the packet is full
        k.RawAt += used;
        taken += used;
        w += got;
    }
    if (w == 0) return false;
    const int32_t s = k.Seq % kKSlots;
    const bool wasEmpty = InFlight(k) == 0;
    k.SlotLen[s] = KFrame(r, k.Seq, 'D', k.Scratch, w, k.Slot[s]);
    k.SlotSeq[s] = k.Seq;
    k.SlotAcked[s] = 0;
    k.SlotTries[s] = 1;
    k.SlotOrder[s] = ++k.SendCount;
    if (PortPutBlock(port, k.Slot[s], k.SlotLen[s]) < 0) return false;
    r.BytesSent += static_cast<uint32_t>(taken);
    k.CleanBytes += static_cast<uint32_t>(taken);
    r.PacketNumber++;
    k.Seq = KNext(k.Seq);
    if (wasEmpty) k.WaitTick = now;
    // Streaming: nothing is acknowledged and nothing sent again.
    if (k.Agreed.Stream) k.Low = k.Seq;
    // A line clean for a while lets a shrunken packet grow back.
    if (k.DataMax < k.DataLimit && k.CleanBytes >= kKGrowAfter) {
        k.DataMax = k.DataMax * 2 < k.DataLimit ? k.DataMax * 2 : k.DataLimit;
        k.CleanBytes = 0;
    }
    return true;
}

// A packet of the window once more, alone. False when it has gone out the
// most times allowed (the transfer is ended). Each refusal halves the packets
// still to be made: on a noisy line a long packet is rarely whole.
bool Resend(int32_t port, PortRecord &r, uint8_t seq, uint32_t now) {
    KState &k = r.K;
    const int32_t s = seq % kKSlots;
    if (k.SlotTries[s] >= g_Settings.PacketTries) {
        Emit(port, kAlways, "COM%d: packet %d refused %d times", port + 1, seq, k.SlotTries[s]);
        KEnd(port, KT_RETRY_LIMIT, true);
        return false;
    }
    k.SlotTries[s]++;
    k.SlotOrder[s] = ++k.SendCount;
    k.WaitTick = now;
    k.CleanBytes = 0;
    if (k.DataMax > 256) k.DataMax /= 2;
    Emit(port, kDetail, "COM%d: ==> D %d again", port + 1, seq);
    return PortPutBlock(port, k.Slot[s], k.SlotLen[s]) >= 0;
}

// The oldest packet of the window not yet acknowledged, sent again.
bool ResendOldest(int32_t port, PortRecord &r, uint32_t now) {
    KState &k = r.K;
    for (uint8_t q = k.Low; q != k.Seq; q = KNext(q))
        if (!k.SlotAcked[q % kKSlots]) return Resend(port, r, q, now);
    return true;
}

// The line keeps order, and so does the receiver's answering: an ACK of a
// packet sent after another says the other's answer was lost (or never sent,
// its NAK left out or lost). That packet goes again at once instead of after
// a silence. False once the transfer has ended.
bool ResendAnswerLost(int32_t port, PortRecord &r, uint32_t now) {
    KState &k = r.K;
    for (uint8_t q = k.Low; q != k.Seq; q = KNext(q)) {
        const int32_t s = q % kKSlots;
        if (!k.SlotAcked[s] && k.SlotOrder[s] < k.AckedOrder && !Resend(port, r, q, now)) return false;
    }
    return true;
}

// An answer in the data phase. False once the transfer has ended.
bool TakeAnswer(int32_t port, PortRecord &r, const KPacket &p, uint32_t now) {
    KState &k = r.K;
    const int32_t d = (p.Seq - k.Low) & 63;
    const bool inWindow = d < InFlight(k);
    if (p.Type == 'Y') {
        if (!inWindow) return true;  // a repeated answer
        const int32_t s = p.Seq % kKSlots;
        k.SlotAcked[s] = 1;
        if (k.SlotOrder[s] > k.AckedOrder) k.AckedOrder = k.SlotOrder[s];
        if (p.Length > 0 && (p.Data[0] == 'X' || p.Data[0] == 'Z')) k.Interrupt = p.Data[0];
        return true;
    }
    if (p.Type != 'N') return true;
    r.NakCount++;
    if (k.Agreed.Stream) {
        Emit(port, kAlways, "COM%d: packet %d refused while streaming", port + 1, p.Seq);
        KEnd(port, KT_OUT_OF_SYNC, true);
        return false;
    }
    if (inWindow) return k.SlotAcked[p.Seq % kKSlots] || Resend(port, r, p.Seq, now);
    if (p.Seq == k.Seq && InFlight(k) > 0) {
        // A NAK of the packet after the window: with a window of one, the
        // packet before it arrived; with a wider one, the receiver timed out
        // waiting for the oldest.
        if (k.Agreed.Window == 1) {
            k.SlotAcked[k.Low % kKSlots] = 1;
            return true;
        }
        return ResendOldest(port, r, now);
    }
    return true;
}

// --- state handlers ------------------------------------------------------------------

// 500: ==> S
void KtxBegin(int32_t port, PortRecord &r, uint32_t now) {
    KState &k = r.K;
    uint8_t init[32];
    const int32_t n = KEncodeInit(k.Mine, init);
    k.StartTick = now;
    if (SendOne(port, r, 'S', init, n, now) >= 0) r.State = KT_KTX_INIT;
}

// 501: <== Y with the receiver's parameters
void KtxInit(int32_t port, PortRecord &r, uint32_t now) {
    KState &k = r.K;
    KPacket ack;
    if (AwaitAck(port, r, now, &ack, true) <= 0) return;
    k.Theirs = KParseInit(ack.Data, ack.Length);
    KTakeAgreement(r);
    k.Check = k.Agreed.Check;
    k.Seq = KNext(k.Seq);
    KSayAgreement(port, r);
    r.State = KT_KTX_FILE;
}

// 502: open the next file and ==> F; after the last, ==> B
void KtxFile(int32_t port, PortRecord &r, uint32_t now) {
    KState &k = r.K;
    if (k.Interrupt == 'Z' || !TakeListName(r)) {
        Emit(port, kProgress, "COM%d: end of batch", port + 1);
        if (SendOne(port, r, 'B', nullptr, 0, now) >= 0) r.State = KT_KTX_BREAK;
        return;
    }
    k.FileReported = 0;
    char base[kBaseNameLimit + 1];
    if (CopyBaseName(base, r.FileName) == 0) {
        FileFact(port, r, KT_FILE_SKIPPED, KT_WHY_BAD_NAME);
        return;
    }
    const int32_t length = OpenToSend(r);
    if (length < 0) {
        FileFact(port, r, KT_FILE_SKIPPED, KT_WHY_CANNOT_OPEN);
        return;
    }
    r.FileSize = length;
    k.Mtime = g_Plat.FileTime(r.FileHandle);
    Emit(port, kProgress, "COM%d:TX FileName='%s' Size=%ld ", port + 1, r.FileName, r.FileSize);
    int32_t used = 0;
    const int32_t n = KEncodeWith(k.Enc, reinterpret_cast<const uint8_t *>(base), static_cast<int32_t>(strlen(base)),
                                  &used, k.Scratch, k.DataLimit);
    if (SendOne(port, r, 'F', k.Scratch, n, now) >= 0) r.State = KT_KTX_AWAIT_FILE;
}

// 503: <== Y to F; ==> A where both take attributes
void KtxAwaitFile(int32_t port, PortRecord &r, uint32_t now) {
    KState &k = r.K;
    KPacket ack;
    if (AwaitAck(port, r, now, &ack, false) <= 0) return;
    k.Seq = KNext(k.Seq);
    if (!k.Agreed.Attributes) {
        BeginData(r);
        return;
    }
    char size[16], date[32];
    const int32_t sn = PlatFormat(size, sizeof size, "%ld", r.FileSize);
    uint8_t a[64];
    int32_t n = 0;
    a[n++] = '1';
    a[n++] = KToChar(sn);
    memcpy(a + n, size, static_cast<size_t>(sn));
    n += sn;
    if (k.Mtime != 0) {
        const int32_t dn = KFormatDate(KLocalFromUtc(k.Mtime), date);
        a[n++] = '#';
        a[n++] = KToChar(dn);
        memcpy(a + n, date, static_cast<size_t>(dn));
        n += dn;
    }
    // Binary, 8-bit: the receiver stores the bytes as they come.
    a[n++] = '"';
    a[n++] = KToChar(2);
    a[n++] = 'B';
    a[n++] = '8';
    // Attribute fields travel as they are, without prefixing: printable text.
    if (SendOne(port, r, 'A', a, n, now) >= 0) r.State = KT_KTX_ATTR;
}

// 504: <== Y (taken) or Y "N..." (refused: ==> Z "D")
void KtxAttr(int32_t port, PortRecord &r, uint32_t now) {
    KState &k = r.K;
    KPacket ack;
    if (AwaitAck(port, r, now, &ack, false) <= 0) return;
    k.Seq = KNext(k.Seq);
    if (ack.Length > 0 && ack.Data[0] == 'N') {
        Emit(port, kProgress, "COM%d: '%s' refused by its attributes", port + 1, r.FileName);
        FileFact(port, r, KT_FILE_SKIPPED, KT_WHY_BY_RECEIVER);
        SendEof(port, r, now, true);
        return;
    }
    BeginData(r);
}

// 505: ==> D within the window, <== Y/N for each
void KtxData(int32_t port, PortRecord &r, uint32_t now) {
    KState &k = r.K;
    for (;;) {
        KPacket p;
        const int32_t got = KNextPacket(port, r, &p);
        if (got == -2) return;
        if (got == 0) break;
        if (got < 0) {
            // A damaged answer: the oldest packet not acknowledged goes
            // again, which brings its answer again.
            if (!k.Agreed.Stream && !ResendOldest(port, r, now)) return;
            continue;
        }
        k.WaitTick = now;
        if (!TakeAnswer(port, r, p, now)) return;
    }
    while (k.Low != k.Seq && k.SlotAcked[k.Low % kKSlots]) k.Low = KNext(k.Low);
    if (!k.Agreed.Stream && !ResendAnswerLost(port, r, now)) return;
    if (k.Interrupt) {
        // The receiver wants no more of this file ('X') or of the batch ('Z').
        Emit(port, kProgress, "COM%d: the receiver interrupts %s", port + 1, k.Interrupt == 'X' ? "the file" : "the batch");
        g_Rvx.TxFlush(port);
        FileFact(port, r, KT_FILE_SKIPPED, KT_WHY_BY_RECEIVER);
        k.Low = k.Seq;
        SendEof(port, r, now, true);
        return;
    }
    const int32_t window = k.Agreed.Stream ? 63 : k.Agreed.Window;
    // At most a queue's worth per step, so that a line that takes every
    // byte at once (streaming) still lets the step read its answers.
    for (uint32_t sent = r.BytesSent; InFlight(k) < window && !(k.Eof && k.RawAt >= k.RawLen);) {
        const int32_t queued = g_Rvx.TxQue(port);
        if (queued > kKQueueLimit || r.BytesSent - sent >= static_cast<uint32_t>(kKStepBytes)) break;
        if (!SendData(port, r, now)) break;
    }
    if (r.State != KT_KTX_DATA) return;
    if (k.Eof && k.RawAt >= k.RawLen && k.Low == k.Seq) {
        // Streaming: the line still holds what went out; Z's answer says it arrived.
        SendEof(port, r, now, false);
        return;
    }
    if (InFlight(k) > 0 && KOverdue(r, now)) ResendOldest(port, r, now);
}

// 506: <== Y to Z; the next file
void KtxEof(int32_t port, PortRecord &r, uint32_t now) {
    KPacket ack;
    if (AwaitAck(port, r, now, &ack, false) <= 0) return;
    r.K.Seq = KNext(r.K.Seq);
    r.AckCount++;
    FileFact(port, r, KT_FILE_DONE, KT_WHY_NONE);
    r.State = KT_KTX_FILE;
}

// 507: <== Y to B: the batch is over
void KtxBreak(int32_t port, PortRecord &r, uint32_t now) {
    KPacket ack;
    if (AwaitAck(port, r, now, &ack, false) <= 0) return;
    KEnd(port, r.K.Interrupt == 'Z' ? KT_CANCELLED : 0, false);
}

}  // namespace

void KStartTx(int32_t, PortRecord &r) {
    KArm(r, true);
    r.K.FileReported = 1;
}

int32_t KSenderWakeIn(int32_t port, const PortRecord &r, uint32_t now) {
    const KState &k = r.K;
    if (KBytesWaiting(port, r)) return 0;
    const int32_t answer = MsUntil(now, TickIn(k.WaitTick, KTimeoutMs()));
    switch (r.State) {
        case KT_KTX_INIT: {
            const int32_t limit = MsUntil(now, TickIn(k.StartTick, StartTimeoutMs()));
            return answer < limit ? answer : limit;
        }
        case KT_KTX_DATA: {
            const int32_t window = k.Agreed.Stream ? 63 : k.Agreed.Window;
            const bool more = !(k.Eof && k.RawAt >= k.RawLen);
            if ((more && InFlight(k) < window) || (!more && k.Low == k.Seq)) {
                const int32_t queued = g_Rvx.TxQue(port);
                return queued <= kKQueueLimit ? 0 : kWatchMs;
            }
            return answer;
        }
        case KT_KTX_AWAIT_FILE:
        case KT_KTX_ATTR:
        case KT_KTX_EOF:
        case KT_KTX_BREAK: return answer;
        default: return 0;
    }
}

void KSenderStep(int32_t port, PortRecord &r, uint32_t now) {
    switch (r.State) {
        case KT_KTX_BEGIN: KtxBegin(port, r, now); break;           // ==> S
        case KT_KTX_INIT: KtxInit(port, r, now); break;             // <== Y(S)
        case KT_KTX_FILE: KtxFile(port, r, now); break;             // ==> F | B
        case KT_KTX_AWAIT_FILE: KtxAwaitFile(port, r, now); break;  // <== Y(F) ==> A
        case KT_KTX_ATTR: KtxAttr(port, r, now); break;             // <== Y(A)
        case KT_KTX_DATA: KtxData(port, r, now); break;             // ==> D.. <== Y/N
        case KT_KTX_EOF: KtxEof(port, r, now); break;               // <== Y(Z)
        case KT_KTX_BREAK: KtxBreak(port, r, now); break;           // <== Y(B)
        default:
            Emit(port, kAlways, "!COM%d: INTERNAL ERROR: Bad state = %d", port + 1, r.State);
            KEnd(port, KT_INTERNAL_ERROR, false);
            break;
    }
}
