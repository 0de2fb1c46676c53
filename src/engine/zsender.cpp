// The ZMODEM sender: a list of files, each announced by ZFILE and streamed in
// data subpackets from where the receiver asks. One short handler per state; each
// runs in one ktDriver call and never waits.
//
//   ==> "rz\r" ZRQINIT                     (400)
//   <== ZRINIT                             (401)
//   ==> ZSINIT + attention   <== ZACK      (408, only to ask for escaped controls)
//   ==> ZFILE + file info                  (402)
//   <== ZRPOS(n) | ZSKIP                   (403)
//   <== ZCRC(n)  ==> ZCRC(crc)             (409, then 403: a receiver that resumes)
//   ==> ZDATA(n) subpackets .. ZCRCE ZEOF  (404; 405 while the window is full)
//   <== ZRINIT | ZRPOS(m)                  (406)
//   ... next file from 402; the batch ends ==> ZFIN <== ZFIN ==> "OO" (407).
//
// Output of the data phase goes through r.ZOut: a header and a subpacket are
// encoded there and handed to the line only as far as the transmit queue stays
// within kZQueueLimit; the rest waits there for the next step. Headers outside
// the data phase go straight to the line (nothing is staged then).
#include <cstring>

#include "diag/diag.h"
#include "engine/engine.h"
#include "engine/zmodem.h"
#include "platform/platform.h"
#include "port/port.h"

namespace {

constexpr int32_t kZResyncBytes = 12;    // more than the longest binary header holds
constexpr int32_t kZLeastBlock = 256;    // the shortest subpacket
constexpr int32_t kZAnswerTries = 4;     // a header goes out this often unanswered, then time-out
constexpr int32_t kZRposFactor = 4;      // ZRPOS without progress allowed: PacketTries times this
constexpr uint32_t kZFileMode = 0100644; // mode announced for every file (a plain readable file)
constexpr int32_t kZCrcStepBytes = 64 * 1024; // file bytes one step reads for a ZCRC's answer

// The receiver may start after us and miss the first ZRQINIT: it is asked again
// this often (twice AckWaitFactor time units, as often as sz asks) until the
// start time-out. A receiver answers each ZRQINIT with a ZRINIT, and some (a
// web terminal's) end the session on a ZRINIT of their own repeated.
uint32_t InitResendMs() { return Units(2u * g_Settings.AckWaitFactor); }

uint32_t StartTimeoutMs() { return ClampWait(static_cast<uint32_t>(g_Settings.StartTimeout)); }

// ZFILE's answer may wait for a person: a web terminal asks whether to accept
// the file, and ends the session when ZFILE comes again meanwhile. So silence
// never sends it again; it is given up on after the start time-out, and never
// sooner than any other header's answer.
uint32_t FileAnswerMs() { return StartTimeoutMs() > ZAnswerMs() ? StartTimeoutMs() : ZAnswerMs(); }

// --- output ----------------------------------------------------------------------

// Hands staged output to the line as far as the queue takes it within its
// limit. True when nothing is left staged.
bool PushStaged(int32_t port, PortRecord &r) {
    while (r.ZOutAt < r.ZOutLen) {
        int32_t queued = g_Rvx.TxQue(port);
        // A hung-up line reads negative: the write then reports it and ends.
        int32_t room = queued < 0 ? r.ZOutLen - r.ZOutAt : kZQueueLimit - queued;
        if (room <= 0) return false;
        int32_t n = r.ZOutLen - r.ZOutAt;
        if (n > room) n = room;
        if (PortPutBlock(port, r.ZOut + r.ZOutAt, n) < 0) return false;
        r.ZOutAt += n;
    }
    r.ZOutAt = r.ZOutLen = 0;
    return true;
}

// Drops what waits to go out: the queue and the staged bytes. A ZRPOS makes them
// useless, the receiver discards everything up to the next ZDATA.
void DropOutput(int32_t port, PortRecord &r) {
    g_Rvx.TxFlush(port);
    r.ZOutAt = r.ZOutLen = 0;
}

// Appends a binary header with the check and escaping in force to r.ZOut.
// Callers leave room for it (and StageData for its subpacket): the checks
// here stop the program rather than write past ZOut into the record.
void StageBin(PortRecord &r, uint8_t type, uint32_t pos) {
    KT_ASSERT(r.ZOutLen + kZHeaderMax <= static_cast<int32_t>(sizeof r.ZOut));
    uint8_t p[4];
    ZSetPos(p, pos);
    r.ZOutLen += ZEncodeBin(r.ZOut + r.ZOutLen, type, p, r.ZCrc32 != 0, r.ZEscCtl != 0);
}

void StageData(PortRecord &r, const uint8_t *data, int32_t n, uint8_t end) {
    KT_ASSERT(r.ZOutLen + ZEncodedMax(n) <= static_cast<int32_t>(sizeof r.ZOut));
    r.ZOutLen += ZEncodeData(r.ZOut + r.ZOutLen, data, n, end, r.ZCrc32 != 0, r.ZEscCtl != 0);
}

// A header and its subpacket in one write (ZFILE, ZSINIT), nothing staged before.
int32_t SendWithData(int32_t port, PortRecord &r, uint8_t type, uint8_t f0, const uint8_t *data, int32_t n) {
    uint8_t p[4] = {0, 0, 0, 0};
    p[ZF0] = f0;
    r.ZOutAt = 0;
    r.ZOutLen = ZEncodeBin(r.ZOut, type, p, r.ZCrc32 != 0, r.ZEscCtl != 0);
    StageData(r, data, n, ZCRCW);
    int32_t result = PortPutBlock(port, r.ZOut, r.ZOutLen);
    r.ZOutAt = r.ZOutLen = 0;
    return result;
}

// --- the file information --------------------------------------------------------

// v in base 8 or 10; 64 bits, for the bytes left of a batch.
int32_t PutDigits(char *out, uint64_t v, uint32_t base) {
    char digits[24];
    int32_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % base);
        v /= base;
    } while (v);
    for (int32_t i = 0; i < n; i++) out[i] = digits[n - 1 - i];
    return n;
}

// "name\0size mtime mode 0 filesleft bytesleft\0" into r.ZData: size and counts in
// decimal, time and mode in octal. Files and bytes left count this file and
// those after it, the same on every sending of its ZFILE.
int32_t BuildFileInfo(PortRecord &r) {
    r.ZTxChunkLen = 0;  // ZData holds the information now, no file bytes
    char *out = reinterpret_cast<char *>(r.ZData);
    int32_t n = CopyBaseName(out, r.FileName) + 1;
    n += PlatFormat(out + n, 32, "%d ", r.FileSize);
    n += PutDigits(out + n, r.ZMtime, 8);
    out[n++] = ' ';
    n += PutDigits(out + n, kZFileMode, 8);
    n += PlatFormat(out + n, 32, " 0 %d ", r.ZFilesLeft);
    const uint64_t size = static_cast<uint32_t>(r.FileSize);
    n += PutDigits(out + n, r.ZTxBytesLeft > size ? r.ZTxBytesLeft : size, 10);
    out[n++] = '\0';
    return n;
}

// What is left of the batch when a file opens, for its information: the files,
// this one and those after it on the list; and once, at the batch's first file
// that opens, their bytes, each later file opened and measured (one that does
// not open counts none; sz sends the same sum). Each file the receiver is done
// with takes its size off again (NextFile).
void CountWhatIsLeft(PortRecord &r) {
    char name[kPathSize];
    r.ZFilesLeft = 1;
    uint64_t bytes = static_cast<uint32_t>(r.FileSize);
    for (const char *p = r.NameList; (p = PeekListName(p, name, kPathSize)) != nullptr; r.ZFilesLeft++) {
        if (r.ZTxMeasured) continue;
        int32_t length = MeasureToSend(r, name);
        if (length > 0) bytes += static_cast<uint32_t>(length);
    }
    if (!r.ZTxMeasured) r.ZTxBytesLeft = bytes;
    r.ZTxMeasured = 1;
}

int32_t SendFile(int32_t port, PortRecord &r, uint32_t now) {
    r.ZWaitTick = now;
    int32_t n = BuildFileInfo(r);
    return SendWithData(port, r, ZFILE, g_Settings.ZResume ? ZCRESUM : ZCBIN, r.ZData, n);
}

// The attention string is empty: the receiver needs none to interrupt us, we
// read the line between subpackets.
int32_t SendSinit(int32_t port, PortRecord &r, uint32_t now) {
    static const uint8_t kAttn[1] = {0};
    r.ZWaitTick = now;
    return SendWithData(port, r, ZSINIT, TESCCTL, kAttn, 1);
}

// --- waits -----------------------------------------------------------------------

// The header that went out last had no answer in time: true when it goes out
// again (resend is called), false when the tries are spent and the transfer ended.
bool AnotherTry(int32_t port, PortRecord &r, uint32_t now, const char *what) {
    const int32_t tries = g_Settings.PacketTries > kZAnswerTries ? g_Settings.PacketTries : kZAnswerTries;
    if (++r.ZTries >= tries) {
        Emit(port, kProgress, "COM%d: %s not answered", port + 1, what);
        ZEnd(port, KT_TIMED_OUT);
        return false;
    }
    Emit(port, kProgress, "COM%d: %s again (%d)", port + 1, what, r.ZTries);
    r.ZWaitTick = now;
    return true;
}

// While data this side sent still waits in the queue, the receiver cannot have
// answered it: the wait starts once it has all left.
bool StillSending(int32_t port, PortRecord &r, uint32_t now) {
    if (!PushStaged(port, r) || g_Rvx.TxQue(port) > 0) {
        r.ZWaitTick = now;
        return true;
    }
    return false;
}

// --- the data phase ----------------------------------------------------------------

// The receiver is done with the file (it has it, or skipped it): its fact, then
// the next file, in the next step (r.FileName names this one until then).
void NextFile(int32_t port, PortRecord &r, int32_t kind, int32_t why) {
    PostFileEvent(port, r, kind, why, kind == KT_FILE_DONE ? r.FileSize : 0);
    const uint64_t size = static_cast<uint32_t>(r.FileSize);
    r.ZTxBytesLeft = r.ZTxBytesLeft > size ? r.ZTxBytesLeft - size : 0;
    if (r.FileHandle > 0) CloseTransferFile(port);
    r.State = KT_ZTX_FILE;
}

// The receiver holds n bytes and wants the rest from there: what is queued is
// dropped and a new frame starts at n. A ZRPOS that brings no progress since the
// last one counts as a try.
void GoBack(int32_t port, PortRecord &r, uint32_t n, uint32_t now) {
    if (n > static_cast<uint32_t>(r.FileSize)) {
        Emit(port, kAlways, "COM%d: ZRPOS %u past the end (%d)", port + 1, n, r.FileSize);
        ZEnd(port, KT_OUT_OF_SYNC);
        return;
    }
    if (n > r.ZTxRposAt) r.ZTxRposTries = 0;
    if (++r.ZTxRposTries > g_Settings.PacketTries * kZRposFactor) {
        Emit(port, kProgress, "COM%d: ZRPOS %u repeated %d times", port + 1, n, r.ZTxRposTries - 1);
        ZEnd(port, KT_RETRY_LIMIT);
        return;
    }
    r.ZTxRposAt = n;
    r.ZTxChunkLen = 0;  // the seek below puts the file at n
    // The drop may have cut a header short: the receiver would then read the
    // start of the next one as its rest, and lose both. Bytes that are no frame
    // complete a cut header (which fails its check) and are passed over
    // between frames. Only a drop can cut one: when nothing was dropped every
    // frame went out whole, and the bytes would only reach a terminal as text.
    const bool dropping = g_Rvx.TxQue(port) > 0 || r.ZOutAt < r.ZOutLen;
    DropOutput(port, r);
    if (dropping) {
        static const uint8_t kResync[kZResyncBytes] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
        memcpy(r.ZOut, kResync, sizeof kResync);
        r.ZOutLen = static_cast<int32_t>(sizeof kResync);
    }
    if (g_Plat.FileSeek(r.FileHandle, static_cast<int32_t>(n), 0) != static_cast<int32_t>(n)) {
        ZEnd(port, KT_DISK_READ_ERROR);
        return;
    }
    if (n < r.ZOffset) {
        r.NakCount++;
        // Back to 1024, and halved from there for each ZRPOS: on a line that
        // damages a 1024-byte subpacket more often than not, shorter ones pass.
        r.ZTxBlock = r.ZTxBlock > kZSendBlock ? kZSendBlock : r.ZTxBlock / 2;
        if (r.ZTxBlock < kZLeastBlock) r.ZTxBlock = kZLeastBlock;
    }
    r.ZTxCleanFrom = n;
    r.TxQueSeen = INT32_MAX;  // the drop emptied the queue: no rate from it
    Emit(port, kProgress, "COM%d: ZRPOS %u (sent up to %u)", port + 1, n, r.ZOffset);
    r.ZOffset = r.ZAcked = r.ZTxQueryAt = n;
    r.BytesAcked = static_cast<int32_t>(n);
    r.ZTxFrameOpen = 0;
    r.ZTries = 0;
    r.ZWaitTick = now;
    r.State = KT_ZTX_DATA;
}

// A ZACK confirms a position between the last confirmed one and what was sent.
void TakeAck(PortRecord &r, uint32_t pos) {
    if (pos <= r.ZAcked || pos > r.ZOffset) return;
    r.ZAcked = pos;
    r.BytesAcked = static_cast<int32_t>(pos);
}

// What the receiver may say while the file's data goes out: true when it moved
// the state on (or ended the transfer) and the step is over.
bool DataAnswer(int32_t port, PortRecord &r, ZEvent e, uint32_t now) {
    if (e == kZCancel) {
        Emit(port, kProgress, "COM%d: cancelled by the receiver", port + 1);
        ZEnd(port, KT_CANCELLED);
        return true;
    }
    if (e != kZHeader) return false;
    uint32_t pos = ZPos(r.Zr.Header + 1);
    switch (r.Zr.Header[0]) {
        case ZRPOS: GoBack(port, r, pos, now); return true;
        case ZACK: TakeAck(r, pos); return false;
        case ZSKIP:
            DropOutput(port, r);
            NextFile(port, r, KT_FILE_SKIPPED, KT_WHY_BY_RECEIVER);
            return true;
        default: return false;  // a late ZRINIT, a repeated header: nothing to do now
    }
}

// Bytes of the next subpacket: a block, or the rest of the file, and never more
// than the window holds.
int32_t NextBlock(const PortRecord &r, uint32_t at) {
    uint32_t left = static_cast<uint32_t>(r.FileSize) - at;
    const uint32_t block = static_cast<uint32_t>(r.ZTxBlock > 0 ? r.ZTxBlock : kZSendBlock);
    uint32_t n = left < block ? left : block;
    if (r.ZWindow > 0 && n > static_cast<uint32_t>(r.ZWindow)) n = static_cast<uint32_t>(r.ZWindow);
    return static_cast<int32_t>(n);
}

// How the subpacket of n bytes at ZOffset ends. The last of the file ends the
// frame (ZEOF follows). Within a window: ZCRCW when the next one would not fit
// (we stop and await its ZACK), ZCRCQ once half a window has gone since the last
// (its ZACK lets the window slide on without a stop).
uint8_t EndFor(const PortRecord &r, int32_t n) {
    uint32_t after = r.ZOffset + static_cast<uint32_t>(n);
    if (after >= static_cast<uint32_t>(r.FileSize)) return ZCRCE;
    if (r.ZWindow <= 0) return ZCRCG;
    uint32_t window = static_cast<uint32_t>(r.ZWindow);
    if (after - r.ZAcked + static_cast<uint32_t>(NextBlock(r, after)) > window) return ZCRCW;
    if (after - r.ZTxQueryAt >= window / 2) return ZCRCQ;
    return ZCRCG;
}

// The n file bytes at ZOffset, from what was read ahead into ZData; a read of up
// to ZData's size when they are not all there (one read for several
// subpackets). Null when the file cannot be read.
//
// Invariant: the file stands at ZTxChunkAt + ZTxChunkLen, or at ZOffset when
// nothing is read ahead (GoBack seeks it there).
const uint8_t *FileBytes(PortRecord &r, int32_t n) {
    const uint32_t end = r.ZTxChunkAt + static_cast<uint32_t>(r.ZTxChunkLen);
    if (r.ZTxChunkLen > 0 && r.ZOffset >= r.ZTxChunkAt && r.ZOffset + static_cast<uint32_t>(n) <= end)
        return r.ZData + (r.ZOffset - r.ZTxChunkAt);
    if (n == 0) return r.ZData;
    // A subpacket across the end of what was read (a window smaller than a
    // block leaves them unaligned) is read again from its start.
    if (r.ZTxChunkLen > 0 && r.ZOffset != end &&
        g_Plat.FileSeek(r.FileHandle, static_cast<int32_t>(r.ZOffset), 0) != static_cast<int32_t>(r.ZOffset))
        return nullptr;
    uint32_t left = static_cast<uint32_t>(r.FileSize) - r.ZOffset;
    int32_t want = left < static_cast<uint32_t>(kZSubpacketMax) ? static_cast<int32_t>(left) : kZSubpacketMax;
    r.ZTxChunkLen = 0;
    if (want < n || g_Plat.FileRead(r.FileHandle, r.ZData, want) != want) return nullptr;
    r.ZTxChunkAt = r.ZOffset;
    r.ZTxChunkLen = want;
    return r.ZData;
}

// Reads, encodes and stages the next subpacket (after a ZDATA header when no
// frame is open, before ZEOF when it is the last). False when the transfer ended.
bool StageNext(int32_t port, PortRecord &r) {
    int32_t n = NextBlock(r, r.ZOffset);
    if (r.ZWindow > 0 && r.ZOffset + static_cast<uint32_t>(n) - r.ZAcked > static_cast<uint32_t>(r.ZWindow)) {
        r.State = KT_ZTX_AWAIT_ACK;  // only a ZACK can make room
        return true;
    }
    const uint8_t *bytes = FileBytes(r, n);
    if (!bytes) {
        ZEnd(port, KT_DISK_READ_ERROR);
        return false;
    }
    uint8_t end = EndFor(r, n);
    if (!r.ZTxFrameOpen) {
        StageBin(r, ZDATA, r.ZOffset);
        r.ZTxFrameOpen = 1;
        r.ZTxQueryAt = r.ZOffset;
    }
    StageData(r, bytes, n, end);
    r.ZOffset += static_cast<uint32_t>(n);
    r.BytesSent += static_cast<uint32_t>(n);
    r.PacketNumber++;
    if (LevelOn(kDetail))
        Emit(port, kDetail, "COM%d: Subpacket=%d at %u Size=%d End=%c", port + 1, r.PacketNumber,
             r.ZOffset - static_cast<uint32_t>(n), n, end);
    if (end == ZCRCQ) r.ZTxQueryAt = r.ZOffset;
    if (r.ZOffset - r.ZTxCleanFrom >= kZGrowAfter && r.ZTxBlock < kZSubpacketMax) {
        r.ZTxBlock *= 2;
        r.ZTxCleanFrom = r.ZOffset;
    }
    if (end == ZCRCW || end == ZCRCE) r.ZTxFrameOpen = 0;
    if (end == ZCRCW) r.State = KT_ZTX_AWAIT_ACK;
    if (end == ZCRCE) {
        StageBin(r, ZEOF, r.ZOffset);
        Emit(port, kProgress, "COM%d: ZEOF at %u", port + 1, r.ZOffset);
        r.State = KT_ZTX_EOF;
    }
    return true;
}

// --- state handlers ----------------------------------------------------------------

// 400: the command line for a receiver that waits for it, then ZRQINIT.
void ZtxBegin(int32_t port, PortRecord &r, uint32_t now) {
    static const uint8_t kCommand[] = {'r', 'z', '\r'};
    if (PortPutBlock(port, kCommand, 3) < 0) return;
    if (ZSendHex(port, ZRQINIT, 0) < 0) return;
    r.MarkTick = r.ZWaitTick = now;
    r.State = KT_ZTX_INIT;
}

// The next header the receiver sent (into r.Zr.Header): false when none waits, or
// when the transfer has ended (a read error, or the receiver's abort).
bool NextHeader(int32_t port, PortRecord &r) {
    for (ZEvent e; (e = ZPoll(port, r)) != kZNone;) {
        if (r.State == IDLE) return false;
        if (e == kZCancel) {
            ZEnd(port, KT_CANCELLED);
            return false;
        }
        if (e == kZHeader) return true;
    }
    return false;
}

// The receiver's ZRINIT: what it can do. Control characters are escaped when it
// asks, or when we must and it did not: then ZSINIT tells it first.
void TakeInit(int32_t port, PortRecord &r, uint32_t now) {
    const uint8_t *p = r.Zr.Header + 1;
    r.ZPeerFlags = p[ZF0];
    r.ZCrc32 = static_cast<uint8_t>((p[ZF0] & CANFC32) != 0);
    r.ZWindow = p[0] | p[1] << 8;
    bool theyAsk = (p[ZF0] & ESCCTL) != 0;
    Emit(port, kProgress, "COM%d: ZRINIT flags=%xH window=%d", port + 1, r.ZPeerFlags, r.ZWindow);
    r.ZTries = 0;
    if (theyAsk) r.ZEscCtl = 1;
    if (r.ZEscCtl && !theyAsk) {
        if (SendSinit(port, r, now) < 0) return;
        r.State = KT_ZTX_SINIT;
        return;
    }
    r.State = KT_ZTX_FILE;
}

// 401: <== ZRINIT. ZRQINIT goes again on silence until the start time-out.
void ZtxInit(int32_t port, PortRecord &r, uint32_t now) {
    while (NextHeader(port, r)) {
        if (r.Zr.Header[0] == ZRINIT) {
            TakeInit(port, r, now);
            return;
        }
        if (r.Zr.Header[0] == ZCHALLENGE) ZSendHex(port, ZACK, ZPos(r.Zr.Header + 1));
    }
    if (r.State == IDLE) return;
    if (TickAfter(now, r.MarkTick + StartTimeoutMs())) {
        Emit(port, kProgress, "COM%d: no ZRINIT", port + 1);
        ZEnd(port, KT_NO_STARTUP);
    } else if (!TickAfter(TickIn(r.ZWaitTick, InitResendMs()), now)) {
        r.ZWaitTick = now;
        ZSendHex(port, ZRQINIT, 0);
    }
}

// 408: <== ZACK of ZSINIT; a repeated ZRINIT means it was lost.
void ZtxSinit(int32_t port, PortRecord &r, uint32_t now) {
    while (NextHeader(port, r)) {
        if (r.Zr.Header[0] == ZACK) {
            r.ZTries = 0;
            r.State = KT_ZTX_FILE;
            return;
        }
        if (r.Zr.Header[0] == ZRINIT || r.Zr.Header[0] == ZNAK) {
            if (AnotherTry(port, r, now, "ZSINIT")) SendSinit(port, r, now);
            return;
        }
    }
    if (r.State != IDLE && ZAnswerOverdue(r, now) && AnotherTry(port, r, now, "ZSINIT")) SendSinit(port, r, now);
}

// A file of the list that cannot be sent is passed over: its fact now, the next
// file in the next step.
void CannotSend(int32_t port, PortRecord &r, int32_t why) {
    if (r.FileHandle > 0) CloseTransferFile(port);
    PostFileEvent(port, r, KT_FILE_SKIPPED, why, 0);
}

// 402: open and measure the next file and announce it; after the last, ZFIN.
void ZtxFile(int32_t port, PortRecord &r, uint32_t now) {
    if (!TakeListName(r)) {
        Emit(port, kProgress, "COM%d: end of batch", port + 1);
        r.ZTries = 0;
        r.ZWaitTick = now;
        if (ZSendHex(port, ZFIN, 0) >= 0) r.State = KT_ZTX_FIN;
        return;
    }
    r.BytesAcked = 0;
    r.NakCount = 0;
    r.ZOffset = r.ZAcked = r.ZTxQueryAt = r.ZTxRposAt = 0;
    r.ZTxRposTries = 0;
    r.ZTxFrameOpen = 0;
    r.ZTries = 0;
    Emit(port, kProgress, "COM%d: Opening '%s'", port + 1, r.FileName);
    // Only the base name travels: an empty one ("dir/", "a:") names no file.
    char base[kBaseNameLimit + 1];
    if (CopyBaseName(base, r.FileName) == 0) {
        CannotSend(port, r, KT_WHY_BAD_NAME);
        return;
    }
    int32_t length = OpenToSend(r);
    if (length < 0) {
        CannotSend(port, r, KT_WHY_CANNOT_OPEN);
        return;
    }
    r.FileSize = length;
    r.ZMtime = g_Plat.FileTime(r.FileHandle);
    CountWhatIsLeft(r);
    Emit(port, kProgress, "COM%d:TX FileName='%s' Size=%ld ", port + 1, r.FileName, r.FileSize);
    if (SendFile(port, r, now) < 0) return;
    r.State = KT_ZTX_AWAIT_RPOS;
}

// <== ZCRC(n): the receiver holds n bytes of a file of this name and asks
// whether they are the start of ours. The CRC-32 of our first n bytes answers,
// of the whole file when n is 0 or more than it holds.
void BeginCrc(int32_t port, PortRecord &r, uint32_t n) {
    const uint32_t size = static_cast<uint32_t>(r.FileSize);
    r.ZTxCrcLength = n == 0 || n > size ? size : n;
    r.ZTxCrcDone = 0;
    r.ZTxCrc = 0xFFFFFFFFu;
    r.ZTxChunkLen = 0;  // ZData is read through; a ZRPOS seeks the file again
    Emit(port, kProgress, "COM%d: ZCRC of %u bytes asked", port + 1, r.ZTxCrcLength);
    if (g_Plat.FileSeek(r.FileHandle, 0, 0) != 0) {
        ZEnd(port, KT_DISK_READ_ERROR);
        return;
    }
    r.State = KT_ZTX_CRC;
}

// 409: ZCRC's answer, kZCrcStepBytes of the file a step; then ZRPOS or ZSKIP is
// awaited again, a full wait from the answer.
void ZtxCrc(int32_t port, PortRecord &r, uint32_t now) {
    if (!ZCrcOfFile(r.FileHandle, r.ZTxCrcLength, kZCrcStepBytes, r.ZData, kZSubpacketMax, &r.ZTxCrcDone, &r.ZTxCrc)) {
        ZEnd(port, KT_DISK_READ_ERROR);
        return;
    }
    if (r.ZTxCrcDone < r.ZTxCrcLength) return;
    if (ZSendHex(port, ZCRC, ~r.ZTxCrc) < 0) return;
    r.ZWaitTick = now;
    r.State = KT_ZTX_AWAIT_RPOS;
}

// 403: <== ZRPOS(n) | ZSKIP. A ZNAK means ZFILE was not understood, and so does
// a ZRINIT a while after it; one that comes at once crossed ZFILE on the line
// (a receiver answers ZRQINIT with a second ZRINIT) and is no answer to it:
// sending ZFILE again for it would cost a round of both ends. Silence only ends
// the wait, at FileAnswerMs.
void ZtxAwaitRpos(int32_t port, PortRecord &r, uint32_t now) {
    while (NextHeader(port, r)) {
        switch (r.Zr.Header[0]) {
            case ZRPOS: GoBack(port, r, ZPos(r.Zr.Header + 1), now); return;
            case ZSKIP: NextFile(port, r, KT_FILE_SKIPPED, KT_WHY_BY_RECEIVER); return;
            case ZRINIT:
                if (TickAfter(TickIn(r.ZWaitTick, Units(1)), now)) break;
                if (AnotherTry(port, r, now, "ZFILE")) SendFile(port, r, now);
                return;
            case ZNAK:
                if (AnotherTry(port, r, now, "ZFILE")) SendFile(port, r, now);
                return;
            case ZCRC: BeginCrc(port, r, ZPos(r.Zr.Header + 1)); return;
            default: break;
        }
    }
    if (r.State != IDLE && !TickAfter(TickIn(r.ZWaitTick, FileAnswerMs()), now)) {
        Emit(port, kProgress, "COM%d: ZFILE not answered", port + 1);
        ZEnd(port, KT_TIMED_OUT);
    }
}

// Reads every answer that waits: false when one moved the state on.
bool ReadAnswers(int32_t port, PortRecord &r, uint32_t now) {
    const int32_t state = r.State;
    for (ZEvent e; (e = ZPoll(port, r)) != kZNone;) {
        if (r.State != state) return false;  // a read error ended the transfer
        if (DataAnswer(port, r, e, now)) return false;
    }
    return r.State == state;
}

// 404: answers first (a ZRPOS makes the queued data useless), then subpackets
// until the queue is at its limit, the window is full or the file is all out.
// A line that drains as fast as it is filled (an unpaced one) still gets at most
// a queue's worth of data per step, so answers are read between.
void ZtxData(int32_t port, PortRecord &r, uint32_t now) {
    if (!ReadAnswers(port, r, now)) return;
    // Several subpackets go out in one write: staged while ZOut has room for
    // another with its headers. The room is that of the block in force for each
    // one: StageNext may double it on the way.
    const uint32_t from = r.ZOffset;
    if (PushStaged(port, r)) {
        while (r.State == KT_ZTX_DATA && r.ZOffset - from < static_cast<uint32_t>(kZQueueLimit) &&
               r.ZOutLen + ZEncodedMax(r.ZTxBlock) + 2 * kZHeaderMax <= static_cast<int32_t>(sizeof r.ZOut))
            if (!StageNext(port, r)) return;
        PushStaged(port, r);
    }
    WatchQueue(r, g_Rvx.TxQue(port), now);
    r.ZWaitTick = now;
}

// 405: <== ZACK that makes room in the window. On silence, the data from the last
// confirmed position goes again: a receiver that has more answers that ZDATA
// with a ZRPOS of its own.
void ZtxAwaitAck(int32_t port, PortRecord &r, uint32_t now) {
    if (!ReadAnswers(port, r, now)) return;
    if (StillSending(port, r, now)) return;
    int32_t n = NextBlock(r, r.ZOffset);
    if (r.ZOffset + static_cast<uint32_t>(n) - r.ZAcked <= static_cast<uint32_t>(r.ZWindow)) {
        r.ZTries = 0;
        r.State = KT_ZTX_DATA;
        return;
    }
    if (!ZAnswerOverdue(r, now) || !AnotherTry(port, r, now, "ZCRCW")) return;
    int32_t tries = r.ZTries;
    GoBack(port, r, r.ZAcked, now);
    r.ZTries = tries;
}

// 406: <== ZRINIT (the file is complete) | ZRPOS (data from there again) | ZSKIP.
void ZtxEof(int32_t port, PortRecord &r, uint32_t now) {
    for (ZEvent e; (e = ZPoll(port, r)) != kZNone;) {
        if (r.State != KT_ZTX_EOF) return;
        if (e == kZHeader && r.Zr.Header[0] == ZRINIT) {
            r.BytesAcked = r.FileSize;
            r.ZAcked = r.ZOffset;
            NextFile(port, r, KT_FILE_DONE, KT_WHY_NONE);
            return;
        }
        if (DataAnswer(port, r, e, now)) return;
    }
    if (r.State != KT_ZTX_EOF || StillSending(port, r, now)) return;
    if (ZAnswerOverdue(r, now) && AnotherTry(port, r, now, "ZEOF")) {
        StageBin(r, ZEOF, r.ZOffset);
        PushStaged(port, r);
    }
}

// 407: <== ZFIN, then "OO" and the end.
// The answer to ZFIN is waited for a shorter while than others: all that can
// still go wrong is an answer lost.
constexpr int32_t kZFinTries = 4;
uint32_t FinAnswerMs() { return Units(g_Settings.WaitFactor); }
bool FinOverdue(const PortRecord &r, uint32_t now) { return !TickAfter(TickIn(r.ZWaitTick, FinAnswerMs()), now); }

void ZtxFin(int32_t port, PortRecord &r, uint32_t now) {
    while (NextHeader(port, r)) {
        if (r.Zr.Header[0] == ZFIN) {
            static const uint8_t kOver[] = {'O', 'O'};
            if (PortPutBlock(port, kOver, 2) < 0) return;
            ZEnd(port, 0);
            return;
        }
    }
    if (r.State == IDLE || !FinOverdue(r, now)) return;
    // Every file was confirmed (ZRINIT after its ZEOF): a receiver whose answer
    // to ZFIN was lost has ended already, and nothing is missing.
    if (r.ZTries + 1 >= kZFinTries) {
        Emit(port, kProgress, "COM%d: ZFIN not answered; every file was confirmed", port + 1);
        ZEnd(port, 0);
        return;
    }
    r.ZTries++;
    r.ZWaitTick = now;
    ZSendHex(port, ZFIN, 0);
}

}  // namespace

void ZStartTx(int32_t, PortRecord &r) {
    ZArm(r);
    r.ZTxFrameOpen = 0;
    r.ZTxQueryAt = r.ZTxRposAt = 0;
    r.ZTxRposTries = 0;
    r.ZTxChunkAt = 0;
    r.ZTxChunkLen = 0;
    r.ZTxBlock = kZSendBlock;
    r.ZTxCleanFrom = 0;
    r.TxQueSeen = INT32_MAX;
    r.TxDrainPerMs = 0;
    r.TxStillLooks = 0;
    r.BytesAcked = 0;
    r.ZTxMeasured = 0;
    r.ZTxBytesLeft = 0;
    r.ZTxCrcLength = r.ZTxCrcDone = r.ZTxCrc = 0;
}

int32_t ZSenderWakeIn(int32_t port, const PortRecord &r, uint32_t now) {
    if (ZBytesWaiting(port, r)) return 0;
    switch (r.State) {
        case KT_ZTX_INIT: {
            int32_t resend = MsUntil(now, TickIn(r.ZWaitTick, InitResendMs()));
            int32_t limit = MsUntil(now, r.MarkTick + StartTimeoutMs() + 1);
            return resend < limit ? resend : limit;
        }
        case KT_ZTX_DATA: {
            // Woken once half the queue has gone, not for every byte that
            // leaves: on a slow line each step then hands over a few KiB.
            int32_t queued = g_Rvx.TxQue(port);
            if (queued < 0 || queued <= kZQueueLimit / 2) return 0;
            return DrainMs(r, queued - kZQueueLimit / 2);
        }
        case KT_ZTX_AWAIT_ACK:
        case KT_ZTX_EOF:
            if (r.ZOutAt < r.ZOutLen || g_Rvx.TxQue(port) > 0) return kWatchMs;
            return MsUntil(now, TickIn(r.ZWaitTick, ZAnswerMs()));
        case KT_ZTX_AWAIT_RPOS: return MsUntil(now, TickIn(r.ZWaitTick, FileAnswerMs()));
        case KT_ZTX_SINIT: return MsUntil(now, TickIn(r.ZWaitTick, ZAnswerMs()));
        case KT_ZTX_FIN: return MsUntil(now, TickIn(r.ZWaitTick, FinAnswerMs()));
        default:
            return 0;  // the step has its work at hand
    }
}

void ZSenderStep(int32_t port, PortRecord &r, uint32_t now) {
    switch (r.State) {
        case KT_ZTX_BEGIN: ZtxBegin(port, r, now); break;          // ==> rz\r ZRQINIT
        case KT_ZTX_INIT: ZtxInit(port, r, now); break;            // <== ZRINIT
        case KT_ZTX_SINIT: ZtxSinit(port, r, now); break;          // <== ZACK
        case KT_ZTX_FILE: ZtxFile(port, r, now); break;            // ==> ZFILE info
        case KT_ZTX_AWAIT_RPOS: ZtxAwaitRpos(port, r, now); break; // <== ZRPOS|ZSKIP
        case KT_ZTX_DATA: ZtxData(port, r, now); break;            // ==> ZDATA subpackets
        case KT_ZTX_AWAIT_ACK: ZtxAwaitAck(port, r, now); break;   // <== ZACK
        case KT_ZTX_EOF: ZtxEof(port, r, now); break;              // <== ZRINIT|ZRPOS
        case KT_ZTX_FIN: ZtxFin(port, r, now); break;              // <== ZFIN ==> OO
        case KT_ZTX_CRC: ZtxCrc(port, r, now); break;              // ==> ZCRC(crc)
        default:
            Emit(port, kAlways, "!COM%d: INTERNAL ERROR: Bad state = %d", port + 1, r.State);
            ZEnd(port, KT_INTERNAL_ERROR);
            break;
    }
}
