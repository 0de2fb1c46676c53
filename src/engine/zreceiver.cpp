// The ZMODEM receiver: a batch of files into the port's directory. One short
// handler per state; each runs in one ktDriver call and never waits.
//
//   ==> ZRINIT                                   (421, again on silence)
//   <== ZRQINIT  ==> ZRINIT                      (422)
//   <== ZSINIT + attention  ==> ZACK             (427)
//   <== ZFILE + name, size, mtime                (423: create, skip or resume the file)
//   ==> ZRPOS(offset) | ZSKIP
//   ==> ZCRC(length)  <== ZCRC(crc)              (429: resuming, the part here is checked)
//   <== ZDATA(offset) + subpackets               (424, 425: written up to the size)
//   ==> ZACK(offset) after ZCRCQ / ZCRCW
//   <== ZEOF(offset)  ==> ZRINIT                 (424: close, set the time)
//   <== ZFIN  ==> ZFIN  <== "OO"                 (426)
//
// Recovery: a damaged subpacket or header costs a ZRPOS(offset held), and the
// data that follows is ignored until a ZDATA at that offset; silence repeats the
// last request, and so does a line gone quiet in the middle of what we
// expected (the sender waits for an answer to an end we never saw). The offset
// held is the one truth: data is only ever appended at
// it, so a file is written once and in order whatever the line does.
#include <cstring>

#include "diag/diag.h"
#include "engine/engine.h"
#include "engine/zmodem.h"
#include "platform/platform.h"
#include "port/port.h"

namespace {

// Damaged frames in a row that end the transfer: PacketTries times this. A
// stream that is cut short once costs one ZRPOS and a few frames that follow it
// before the sender turns round, so the budget is wider than one packet's.
constexpr int32_t kDamageFactor = 5;
// Subpackets a step takes at most, so that a fast line cannot keep one port's
// step from returning.
constexpr int32_t kSubpacketsPerStep = 16;
constexpr uint8_t kAttnBreak = 0xDD, kAttnPause = 0xDE;  // attention bytes that are no bytes

uint8_t HeaderType(const PortRecord &r) { return r.Zr.Header[0]; }
uint32_t HeaderPos(const PortRecord &r) { return ZPos(r.Zr.Header + 1); }
uint8_t HeaderFlag(const PortRecord &r, int which) { return r.Zr.Header[1 + which]; }

// The start repeats ZRINIT, until StartTimeout has passed since the first, as
// rarely as other ZMODEM receivers do (AckWaitFactor units, 10 s): a web
// terminal that asks the person for files after our first one takes a repeat
// that comes before its offer for a fault and ends the session.
uint32_t StartRepeatMs() { return Units(g_Settings.AckWaitFactor); }
uint32_t StartLimitMs() { return g_Settings.StartTimeout < 0 ? 0 : static_cast<uint32_t>(g_Settings.StartTimeout); }
// While data is awaited, a line that brought bytes and then went quiet this
// long means the sender waits for an answer to something we did not take (a
// ZDATA or a subpacket end lost whole): ZRPOS again, well before the answer wait.
uint32_t QuietMs() { return Units(1); }
// After our ZFIN the sender's "OO" is waited for a quarter time unit at most.
uint32_t FinMs() { return static_cast<uint32_t>(g_Settings.TimeUnit) / 4; }

// Where headers are awaited: inside a file (ZDATA, ZEOF) while one is open.
int32_t HeaderState(const PortRecord &r) { return r.FileHandle > 0 ? KT_ZRX_AWAIT_DATA : KT_ZRX_AWAIT_FRAME; }

void Await(PortRecord &r, uint32_t now, int32_t state) {
    r.ZWaitTick = now;
    r.State = state;
}

// ==> ZRINIT: what we can do, and the buffer the sender must not overrun (0:
// it may stream). Every header after it is awaited afresh.
void SendRinit(int32_t port, PortRecord &r, uint32_t now) {
    uint8_t f0 = CANFDX | CANOVIO | CANFC32;
    if (r.ZEscCtl) f0 |= ESCCTL;
    uint32_t window = static_cast<uint32_t>(g_Settings.ZWindow);
    ZExpectHeader(r.Zr);
    if (ZSendHexFlags(port, ZRINIT, f0, 0, static_cast<uint8_t>(window >> 8), static_cast<uint8_t>(window)) < 0)
        return;
    Await(r, now, KT_ZRX_AWAIT_FRAME);
}

// The sender's attention string goes out first, so a sender busy sending
// notices the request; a break or a pause in it cannot be sent as a byte.
void SendAttention(int32_t port, PortRecord &r) {
    uint8_t out[sizeof r.ZRxAttn];
    int32_t n = 0;
    for (int32_t i = 0; r.ZRxAttn[i] && i < static_cast<int32_t>(sizeof r.ZRxAttn) - 1; i++)
        if (r.ZRxAttn[i] != kAttnBreak && r.ZRxAttn[i] != kAttnPause) out[n++] = r.ZRxAttn[i];
    if (n > 0) PortPutBlock(port, out, n);
}

// ==> ZRPOS(offset held): the sender starts again there; what it sent before
// arrives in vain and is ignored until a ZDATA at the offset.
void SendRpos(int32_t port, PortRecord &r, uint32_t now) {
    SendAttention(port, r);
    if (r.State == IDLE) return;
    ZExpectHeader(r.Zr);
    if (ZSendHex(port, ZRPOS, r.ZOffset) < 0) return;
    r.ZRxHeardSince = 0;
    Await(r, now, KT_ZRX_AWAIT_DATA);
}

// A damaged frame: counted, and the transfer ends once too many came in a row.
bool Damaged(int32_t port, PortRecord &r, const char *why) {
    r.ZRxErrors++;
    Emit(port, kAlways, "COM%d: %s at %u", port + 1, why, r.ZOffset);
    if (r.ZRxErrors < g_Settings.PacketTries * kDamageFactor) return false;
    ZEnd(port, KT_RETRY_LIMIT);
    return true;
}

// A damaged data subpacket or header while data is awaited: ZRPOS.
void RefuseData(int32_t port, PortRecord &r, uint32_t now, const char *why) {
    if (Damaged(port, r, why)) return;
    r.NakCount++;
    SendRpos(port, r, now);
}

// A damaged subpacket after ZFILE, ZSINIT or ZCOMMAND: ZNAK, and the sender
// sends the header and its subpacket again.
void RefuseInfo(int32_t port, PortRecord &r, uint32_t now, const char *why) {
    if (Damaged(port, r, why)) return;
    r.NakCount++;
    ZExpectHeader(r.Zr);
    if (ZSendHex(port, ZNAK, 0) < 0) return;
    Await(r, now, HeaderState(r));
}

void Cancelled(int32_t port) {
    Emit(port, kAlways, "COM%d: Cancelled by the sender", port + 1);
    EndQuietly(port, KT_CANCELLED);  // the sender has gone: nothing to tell it
}

// A file that ended short of its announced size, or without its ZEOF: kept as
// far as it came (a resume continues it), reported incomplete, and the batch's
// result says so at its end.
void AbandonFile(int32_t port, PortRecord &r, int32_t why) {
    Emit(port, kAlways, "COM%d: '%s' ends at %u of %d bytes", port + 1, r.FileName, r.ZOffset, r.FileSize);
    if (r.FileHandle > 0) CloseTransferFile(port);  // what is gathered goes in first
    PostFileEvent(port, r, KT_FILE_INCOMPLETE, why, r.BytesWritten);
}

// The file just ended at its ZEOF: closed, then given the sender's time (the
// close would otherwise set its own).
void FinishFile(int32_t port, PortRecord &r, uint32_t now) {
    if (!ZFlushFile(port, r)) {
        ZEnd(port, KT_DISK_WRITE_ERROR);
        return;
    }
    if (r.RxSizeKnown && r.ZOffset < static_cast<uint32_t>(r.FileSize)) {
        AbandonFile(port, r, KT_WHY_SHORT);
    } else {
        if (r.FileHandle > 0) CloseTransferFile(port);
        if (r.ZMtime != 0) {
            BuildFullPath(r);
            int32_t set = g_Plat.FileSetTime(g_PathBuffer, r.ZMtime);
            Emit(port, kDetail, "COM%d: 'File time' (%u) returns %d", port + 1, r.ZMtime, set);
        }
        r.AckCount++;
        PostFileEvent(port, r, KT_FILE_DONE, KT_WHY_NONE, r.BytesWritten);
    }
    SendRinit(port, r, now);
}

// The batch is over: a success only when no file of it was left incomplete.
// The sender has finished either way, so nothing more goes to it.
void EndBatch(int32_t port, PortRecord &r) {
    if (r.FilesIncomplete > 0) {
        Emit(port, kAlways, "COM%d: %d file(s) incomplete", port + 1, r.FilesIncomplete);
        EndQuietly(port, KT_INCOMPLETE);
        return;
    }
    ZEnd(port, 0);
}

// ==> ZFIN; the sender's "OO" (or a moment's wait) ends the batch.
void AnswerFin(int32_t port, PortRecord &r, uint32_t now) {
    if (r.FileHandle > 0) AbandonFile(port, r, KT_WHY_NO_END);
    ZExpectHeader(r.Zr);
    if (ZSendHex(port, ZFIN, 0) < 0) return;
    r.ZRxOs = 0;
    Await(r, now, KT_ZRX_FIN);
}

// A header that introduces a subpacket: the reader reads it next, with the
// header's check. A hex header's CR LF is still on the line (the reader left it
// for the search of the next header) and must not be taken for data.
void ExpectSubpacket(PortRecord &r, uint32_t now, int32_t state) {
    r.ZRxHeardSince = 0;
    r.ZRxHexTail = static_cast<uint8_t>(r.Zr.HeaderKind == ZHEX ? 2 : 0);
    ZExpectData(r.Zr, r.Zr.HeaderKind == ZBIN32);
    Await(r, now, state);
}

// Passes over the CR and LF (either parity) after a hex header; false while
// they may still be on their way.
bool HexTailPassed(int32_t port, PortRecord &r) {
    while (r.ZRxHexTail) {
        int32_t c = ZGetByte(port, r);
        if (c < 0) return false;
        const int32_t b = c & 0x7F;
        if (b == '\r' || b == '\n') {
            r.ZRxHexTail--;
        } else if (b != 0x11 && b != 0x13) {
            r.ZInAt--;  // the subpacket itself: the byte stays for the reader
            r.ZRxHexTail = 0;
        }
    }
    return true;
}

// A good header, in any state that awaits one (422, 424). What it means depends
// on whether a file is open: its data and its end belong to 424.
void TakeHeader(int32_t port, PortRecord &r, uint32_t now) {
    const uint8_t type = HeaderType(r);
    const bool inFile = r.State == KT_ZRX_AWAIT_DATA;
    r.ZRxHeard = 1;
    r.ZTries = 0;
    Emit(port, kDetail, "COM%d: Header %d (%u)", port + 1, type, HeaderPos(r));
    switch (type) {
        case ZRQINIT:
            if (!inFile) SendRinit(port, r, now);  // inside a file it is stale
            break;
        case ZSINIT:
            if (HeaderFlag(r, ZF0) & TESCCTL) r.ZEscCtl = 1;
            ExpectSubpacket(r, now, KT_ZRX_SINIT);
            break;
        case ZFILE:
            // Also inside a file: the sender missed our ZRPOS and names it again.
            r.ZRxResume = static_cast<uint8_t>(HeaderFlag(r, ZF0) == ZCRESUM);
            ExpectSubpacket(r, now, KT_ZRX_FILE_INFO);
            break;
        case ZDATA:
            if (!inFile) break;  // no file: a late frame of one skipped or ended
            if (HeaderPos(r) != r.ZOffset) {
                Emit(port, kProgress, "COM%d: ZDATA at %u, %u held", port + 1, HeaderPos(r), r.ZOffset);
                SendRpos(port, r, now);
                break;
            }
            ExpectSubpacket(r, now, KT_ZRX_DATA);
            break;
        case ZEOF:
            if (inFile && HeaderPos(r) == r.ZOffset)
                FinishFile(port, r, now);
            else if (!inFile)
                SendRinit(port, r, now);  // our ZRINIT after the file was lost
            else if (HeaderPos(r) > r.ZOffset && !TickAfter(r.ZWaitTick + QuietMs(), now))
                SendRpos(port, r, now);   // the sender went on to the end without us
            // At another offset it went out before the sender saw our ZRPOS, or
            // began where a lost ZDATA did: the quiet that follows, if any, asks
            // again (Silence).
            break;
        case ZFIN: AnswerFin(port, r, now); break;
        case ZCOMMAND:
            ExpectSubpacket(r, now, KT_ZRX_COMMAND);
            break;
        case ZFREECNT:
            ZSendHex(port, ZACK, 0xFFFFFFFFu);  // no limit we could tell
            break;
        case ZABORT:
        case ZFERR:
        case ZCAN: Cancelled(port); break;
        default: break;  // nothing a receiver acts on
    }
}

// Silence where the sender should have answered: the last request again, a few
// times; the first ZRINIT instead waits StartTimeout in all.
void Silence(int32_t port, PortRecord &r, uint32_t now) {
    if (!r.ZRxHeard && r.State == KT_ZRX_AWAIT_FRAME) {
        if (!TickAfter(r.ZRxStartTick + StartLimitMs(), now)) {
            Emit(port, kAlways, "COM%d: No ZMODEM sender", port + 1);
            ZEnd(port, KT_TIMED_OUT);
        } else if (!TickAfter(r.ZWaitTick + StartRepeatMs(), now)) {
            SendRinit(port, r, now);
        }
        return;
    }
    // A quiet line after bytes counts as a try too: a peer that only ever sends
    // what is no frame still ends the transfer.
    // The same for the subpacket after ZFILE, ZSINIT or ZCOMMAND, whose end may
    // be the part that was lost.
    const bool awaitingData = r.State == KT_ZRX_AWAIT_DATA || r.State == KT_ZRX_DATA ||
                              r.State == KT_ZRX_FILE_INFO || r.State == KT_ZRX_SINIT || r.State == KT_ZRX_COMMAND;
    const bool quiet = awaitingData && r.ZRxHeardSince && !TickAfter(r.ZRxHeardTick + QuietMs(), now);
    if (!quiet && !ZAnswerOverdue(r, now)) return;
    if (++r.ZTries >= g_Settings.PacketTries) {
        Emit(port, kAlways, "COM%d: The sender is silent", port + 1);
        ZEnd(port, KT_TIMED_OUT);
        return;
    }
    Emit(port, kProgress, "COM%d: %s %d at %u in state %d", port + 1, quiet ? "Quiet" : "Silence", r.ZTries, r.ZOffset,
         r.State);
    if (r.State == KT_ZRX_AWAIT_FRAME)
        SendRinit(port, r, now);
    else if (r.State == KT_ZRX_AWAIT_DATA || r.State == KT_ZRX_DATA)
        SendRpos(port, r, now);
    else if (ZSendHex(port, ZNAK, 0) >= 0) {  // a subpacket after a header never came
        ZExpectHeader(r.Zr);
        Await(r, now, HeaderState(r));
    }
}

// 420: the transfer's start.
void ZrBegin(PortRecord &r, uint32_t now) {
    r.ZRxStartTick = now;
    r.ZRxHeard = 0;
    r.ZRxErrors = 0;
    r.ZRxAttn[0] = 0;
    r.State = KT_ZRX_INIT;
}

// 421: ==> ZRINIT
void ZrInit(int32_t port, PortRecord &r, uint32_t now) { SendRinit(port, r, now); }

// The line brings bytes while data is awaited (see QuietMs).
void NoteHeard(int32_t port, PortRecord &r, uint32_t now) {
    if (!ZBytesWaiting(port, r)) return;
    r.ZRxHeardSince = 1;
    r.ZRxHeardTick = now;
}

// 422 and 424: <== a header.
void ZrAwaitHeader(int32_t port, PortRecord &r, uint32_t now) {
    if (r.State == KT_ZRX_AWAIT_DATA) NoteHeard(port, r, now);
    ZEvent e = ZPoll(port, r);
    if (r.State == IDLE) return;
    switch (e) {
        case kZNone: Silence(port, r, now); break;
        case kZHeader: TakeHeader(port, r, now); break;
        case kZCancel: Cancelled(port); break;
        case kZBadHeader:
            // Between files: asked for again, the sender repeats its frame on
            // our ZRINIT. Inside one it is not answered. What comes there is
            // mostly data sent before the sender saw our ZRPOS, and that can
            // hold false header starts (with every control character escaped,
            // '*' and 0x01 read as "* ZDLE A"), or the rest of a header the
            // sender's drop cut short: a ZRPOS for each would send the sender
            // back again and again. A ZDATA really lost shows as a quiet line
            // (Silence) or a ZEOF past the offset.
            if (r.State == KT_ZRX_AWAIT_FRAME) {
                if (!Damaged(port, r, "Bad header")) SendRinit(port, r, now);
            } else {
                Emit(port, kDetail, "COM%d: Bad header at %u passed over", port + 1, r.ZOffset);
            }
            break;
        default: break;  // no subpacket is read in these states
    }
}

// The subpacket after ZFILE, ZSINIT or ZCOMMAND, when it is whole (a negative
// event otherwise, kZNone while it is on its way).
bool InfoSubpacket(int32_t port, PortRecord &r, uint32_t now) {
    NoteHeard(port, r, now);
    ZEvent e = HexTailPassed(port, r) ? ZPoll(port, r) : kZNone;
    if (r.State == IDLE) return false;
    if (e == kZData) {
        r.ZTries = 0;
        return true;
    }
    if (e == kZNone)
        Silence(port, r, now);
    else if (e == kZCancel)
        Cancelled(port);
    else
        RefuseInfo(port, r, now, "Bad subpacket");
    return false;
}

// Octal digits after blanks, as the file information gives the time; a value
// beyond 32 bits is no time we can set (0: unknown).
uint32_t ParseOctal(const char *text) {
    while (*text == ' ') text++;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '7'; text++) {
        value = value * 8 + static_cast<uint32_t>(*text - '0');
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<uint32_t>(value);
}

// The field after the first blank, or the end of the text.
const char *NextField(const char *text) {
    while (*text && *text != ' ') text++;
    return text;
}

// ==> ZSKIP: the offer is refused (why: KT_WHY_*), the batch goes on. A file
// opened only to be checked is closed unwritten.
void SkipFile(int32_t port, PortRecord &r, uint32_t now, int32_t why) {
    if (r.FileHandle > 0) {
        g_Plat.FileClose(r.FileHandle);
        r.FileHandle = 0;
    }
    r.ZRxChecking = 0;
    PostFileEvent(port, r, KT_FILE_SKIPPED, why, 0);
    ZExpectHeader(r.Zr);
    if (ZSendHex(port, ZSKIP, 0) < 0) return;
    Await(r, now, KT_ZRX_AWAIT_FRAME);
}

// The file is open for writing at offset: its name is the batch's now, and the
// sender is asked for its data from there.
void BeginFile(int32_t port, PortRecord &r, uint32_t now, uint32_t offset) {
    NoteBatchName(r);
    r.ZOffset = offset;
    r.ZRxErrors = 0;
    SendRpos(port, r, now);
}

// The part here is the offer's beginning: continued from its end.
void ContinueFile(int32_t port, PortRecord &r, uint32_t now, uint32_t length) {
    BuildFullPath(r);
    r.FileHandle = g_Plat.FileOpenAppend(g_PathBuffer);
    if (r.FileHandle <= 0) {
        r.FileHandle = 0;
        SkipFile(port, r, now, KT_WHY_CANNOT_CREATE);
        return;
    }
    Emit(port, kProgress, "COM%d: Resuming '%s' at %u", port + 1, r.FileName, length);
    BeginFile(port, r, now, length);
}

// ==> ZCRC(length): the sender's CRC-32 of as many bytes of its file.
void AskCrc(int32_t port, PortRecord &r, uint32_t now) {
    ZExpectHeader(r.Zr);
    if (ZSendHex(port, ZCRC, r.ZRxCrcLength) < 0) return;
    Await(r, now, KT_ZRX_CHECK);
}

// Resuming: a file here is continued only once the sender confirms that it is
// the start of its own. A longer one is never cut, and an empty one holds
// nothing to check.
void StartCheck(int32_t port, PortRecord &r, uint32_t now) {
    BuildFullPath(r);
    int32_t h = g_Plat.FileOpenRead(g_PathBuffer);
    if (h <= 0) {
        SkipFile(port, r, now, KT_WHY_CANNOT_CREATE);  // a folder, or a file we may not read
        return;
    }
    int32_t length = FileLength(h);
    if (length < 0 || (r.RxSizeKnown && length > r.FileSize)) {
        g_Plat.FileClose(h);
        SkipFile(port, r, now, length < 0 ? KT_WHY_CANNOT_CREATE : KT_WHY_LONGER);
        return;
    }
    if (length == 0) {
        g_Plat.FileClose(h);
        ContinueFile(port, r, now, 0);
        return;
    }
    r.FileHandle = h;
    r.ZRxChecking = 1;
    r.ZRxCrcLength = static_cast<uint32_t>(length);
    r.ZRxCrcDone = 0;
    r.ZRxCrc = 0xFFFFFFFFu;
    r.ZTries = 0;
    AskCrc(port, r, now);
}

// Where the offered file begins: created, continued after a check, or kept
// and skipped. Without resume asked for, nothing here is ever spliced.
void OpenOffered(int32_t port, PortRecord &r, uint32_t now) {
    const bool exists = LocalFileExists(r);
    if (exists && (r.ZRxResume || g_Settings.ZResume)) {
        StartCheck(port, r, now);
        return;
    }
    if (exists && g_Settings.Existing == KT_EXISTING_KEEP) {
        SkipFile(port, r, now, KT_WHY_EXISTS);
        return;
    }
    Emit(port, kProgress, "COM%d: Creating '%s'", port + 1, r.FileName);
    BuildFullPath(r);
    r.FileHandle = g_Plat.FileCreate(g_PathBuffer);
    if (r.FileHandle <= 0) {
        r.FileHandle = 0;
        SkipFile(port, r, now, KT_WHY_CANNOT_CREATE);
        return;
    }
    BeginFile(port, r, now, 0);
}

// The offer's name and size, by the rules every received name follows: a
// refused one is skipped.
void TakeOffer(int32_t port, PortRecord &r, uint32_t now, const FileOffer &offer) {
    int32_t why = TakeZmodemName(r, offer.Name);
    if (why == KT_WHY_NONE && offer.Size < 0) why = KT_WHY_TOO_LARGE;  // sizes are held in 32 signed bits
    if (why == KT_WHY_NONE && NameInBatch(r, r.FileName)) why = KT_WHY_DUPLICATE;
    if (why != KT_WHY_NONE) {
        SkipFile(port, r, now, why);
        return;
    }
    r.FileSize = offer.Size;
    r.RxSizeKnown = offer.Known;
    r.ZMtime = offer.Known ? ParseOctal(NextField(offer.Fields)) : 0;
    r.BytesWritten = 0;
    OpenOffered(port, r, now);
}

// 423: <== "name\0size mtime mode ..." ==> ZRPOS(offset) | ZSKIP | ZCRC(length)
void ZrFileInfo(int32_t port, PortRecord &r, uint32_t now) {
    if (!r.ZRxInfoWaiting && !InfoSubpacket(port, r, now)) return;
    r.ZRxInfoWaiting = 0;
    char text[kDataSize + 1];  // the field as text, never read beyond its end
    int32_t n = r.Zr.Length < kDataSize ? r.Zr.Length : kDataSize;
    memcpy(text, r.ZData, static_cast<size_t>(n));
    text[n] = '\0';
    const FileOffer offer = ReadOffer(text, n);
    Emit(port, kProgress, "COM%d: ZFILE '%s'", port + 1, offer.Name);
    if (r.FileHandle > 0) {
        if (strcmp(ZmodemBaseName(offer.Name), r.FileName) == 0) {
            SendRpos(port, r, now);  // the same file again: the sender missed our ZRPOS
            return;
        }
        // Another file while one is open: the open one ended without its ZEOF.
        // The new offer is taken by the next step (one file's end a step).
        AbandonFile(port, r, KT_WHY_NO_END);
        r.ZRxInfoWaiting = 1;
        return;
    }
    TakeOffer(port, r, now, offer);
}

// 429: the part here is read for its CRC-32 (64 KiB a step), then the
// sender's answer is compared with it.
void CheckBlocks(int32_t port, PortRecord &r, uint32_t now) {
    constexpr int32_t kCheckPerStep = 64 * 1024;
    if (!ZCrcOfFile(r.FileHandle, r.ZRxCrcLength, kCheckPerStep, r.ZOut, static_cast<int32_t>(sizeof r.ZOut),
                    &r.ZRxCrcDone, &r.ZRxCrc))
        SkipFile(port, r, now, KT_WHY_NOT_RESUMABLE);
}

void ZrCheck(int32_t port, PortRecord &r, uint32_t now) {
    if (r.ZRxCrcDone < r.ZRxCrcLength) {
        CheckBlocks(port, r, now);
        return;
    }
    for (ZEvent e; (e = ZPoll(port, r)) != kZNone;) {
        if (r.State == IDLE) return;
        if (e == kZCancel) {
            Cancelled(port);
            return;
        }
        if (e != kZHeader) continue;
        if (HeaderType(r) == ZFILE) {
            // The offer again: the sender did not see our question.
            if (++r.ZTries >= g_Settings.PacketTries) {
                SkipFile(port, r, now, KT_WHY_NOT_RESUMABLE);
                return;
            }
            AskCrc(port, r, now);
            return;
        }
        if (HeaderType(r) != ZCRC) continue;
        const uint32_t ours = ~r.ZRxCrc;
        g_Plat.FileClose(r.FileHandle);
        r.FileHandle = 0;
        r.ZRxChecking = 0;
        r.ZTries = 0;
        if (HeaderPos(r) != ours) {
            SkipFile(port, r, now, KT_WHY_NOT_RESUMABLE);
            return;
        }
        ContinueFile(port, r, now, r.ZRxCrcLength);
        return;
    }
    if (r.State == IDLE || !ZAnswerOverdue(r, now)) return;
    // A sender that never answers cannot confirm the part: it is kept, unspliced.
    if (++r.ZTries >= g_Settings.PacketTries) {
        SkipFile(port, r, now, KT_WHY_NOT_RESUMABLE);
        return;
    }
    AskCrc(port, r, now);
}

// 425: subpackets of the file's data, each written where the offset held says.
// Bytes beyond the announced size are counted but not written.
bool StoreSubpacket(int32_t port, PortRecord &r) {
    int32_t n = r.Zr.Length;
    if (r.RxSizeKnown) {
        int64_t room = static_cast<int64_t>(r.FileSize) - r.ZOffset;
        if (room < n) n = room < 0 ? 0 : static_cast<int32_t>(room);
    }
    // Gathered for one write of several subpackets; written at the latest when
    // the file is closed.
    if (r.ZRxFileHeld + n > static_cast<int32_t>(sizeof r.ZOut) && !ZFlushFile(port, r)) {
        ZEnd(port, KT_DISK_WRITE_ERROR);
        return false;
    }
    memcpy(r.ZOut + r.ZRxFileHeld, r.ZData, static_cast<size_t>(n));
    r.ZRxFileHeld += n;
    r.BytesWritten = AddCount(r.BytesWritten, n);
    r.ZOffset += static_cast<uint32_t>(r.Zr.Length);
    r.PacketNumber++;
    r.ZRxErrors = 0;
    r.ZTries = 0;
    return true;
}

void ZrData(int32_t port, PortRecord &r, uint32_t now) {
    for (int32_t i = 0; i < kSubpacketsPerStep && r.State == KT_ZRX_DATA; i++) {
        NoteHeard(port, r, now);
        ZEvent e = HexTailPassed(port, r) ? ZPoll(port, r) : kZNone;
        if (r.State == IDLE) return;
        if (e == kZNone) {
            Silence(port, r, now);
            return;
        }
        if (e == kZCancel) {
            Cancelled(port);
            return;
        }
        // Bytes of a subpacket cut short were received too; only a whole one
        // tells how many (its Length).
        r.BytesReceived += static_cast<uint32_t>(r.Zr.Length);
        if (e != kZData) {
            RefuseData(port, r, now, "Bad subpacket");
            return;
        }
        if (!StoreSubpacket(port, r)) return;
        r.ZWaitTick = now;
        r.ZRxHeardSince = 0;  // a pause between whole subpackets is the sender's own
        const uint8_t end = r.Zr.End;
        if (end == ZCRCQ || end == ZCRCW) {
            if (ZSendHex(port, ZACK, r.ZOffset) < 0) return;
        }
        if (end == ZCRCE || end == ZCRCW) Await(r, now, KT_ZRX_AWAIT_DATA);  // a header follows
    }
}

// 426: <== "OO", or a moment's quiet; a repeated ZFIN (ours was lost) is
// answered again.
void ZrFin(int32_t port, PortRecord &r, uint32_t now) {
    for (;;) {
        int32_t c = ZGetByte(port, r);
        if (r.State == IDLE) return;
        if (c < 0) break;
        if (c == 'O') {
            if (++r.ZRxOs >= 2) {
                EndBatch(port, r);
                return;
            }
            continue;
        }
        r.ZRxOs = 0;
        if (ZFeed(r.Zr, static_cast<uint8_t>(c), r.ZData, kZSubpacketMax) == kZHeader && HeaderType(r) == ZFIN) {
            if (ZSendHex(port, ZFIN, 0) < 0) return;
            r.ZWaitTick = now;
        }
    }
    if (!TickAfter(r.ZWaitTick + FinMs(), now)) EndBatch(port, r);
}

// 427: <== the attention string ==> ZACK
void ZrSinit(int32_t port, PortRecord &r, uint32_t now) {
    if (!InfoSubpacket(port, r, now)) return;
    int32_t n = r.Zr.Length < static_cast<int32_t>(sizeof r.ZRxAttn) - 1 ? r.Zr.Length
                                                                           : static_cast<int32_t>(sizeof r.ZRxAttn) - 1;
    memcpy(r.ZRxAttn, r.ZData, static_cast<size_t>(n));
    r.ZRxAttn[n] = 0;
    ZExpectHeader(r.Zr);
    if (ZSendHex(port, ZACK, 1) < 0) return;
    Await(r, now, HeaderState(r));
}

// 428: <== a command ==> ZCOMPL(1). Nothing from the line is ever run; the
// sender learns it failed and goes on to its next frame.
void ZrCommand(int32_t port, PortRecord &r, uint32_t now) {
    if (!InfoSubpacket(port, r, now)) return;
    Emit(port, kAlways, "COM%d: ZCOMMAND refused", port + 1);
    ZExpectHeader(r.Zr);
    if (ZSendHex(port, ZCOMPL, 1) < 0) return;
    Await(r, now, HeaderState(r));
}

}  // namespace

void ZStartRx(int32_t port, PortRecord &r) {
    ZArm(r);
    r.ZRxChecking = 0;
    r.ZRxInfoWaiting = 0;
    r.ZRxCrcLength = r.ZRxCrcDone = 0;
    r.FileName = r.NameBuffer;
    r.FileSize = 0;
    r.BytesWritten = 0;
    r.RxSizeKnown = 0;
    r.ZRxResume = 0;
    Emit(port, kProgress, "COM%d: ZMODEM receive", port + 1);
}

void ZReceiverStep(int32_t port, PortRecord &r, uint32_t now) {
    switch (r.State) {
        case KT_ZRX_BEGIN: ZrBegin(r, now); break;
        case KT_ZRX_INIT: ZrInit(port, r, now); break;                // ==> ZRINIT
        case KT_ZRX_AWAIT_FRAME: ZrAwaitHeader(port, r, now); break;  // <== ZRQINIT|ZSINIT|ZFILE|ZFIN
        case KT_ZRX_FILE_INFO: ZrFileInfo(port, r, now); break;       // ==> ZRPOS|ZSKIP
        case KT_ZRX_AWAIT_DATA: ZrAwaitHeader(port, r, now); break;   // <== ZDATA|ZEOF
        case KT_ZRX_DATA: ZrData(port, r, now); break;                // <== subpackets
        case KT_ZRX_FIN: ZrFin(port, r, now); break;                  // <== "OO"
        case KT_ZRX_SINIT: ZrSinit(port, r, now); break;              // ==> ZACK
        case KT_ZRX_COMMAND: ZrCommand(port, r, now); break;          // ==> ZCOMPL
        case KT_ZRX_CHECK: ZrCheck(port, r, now); break;              // <== ZCRC
        default:
            Emit(port, kAlways, "!COM%d: INTERNAL ERROR: Bad state = %d", port + 1, r.State);
            ZEnd(port, KT_INTERNAL_ERROR);
            break;
    }
}

int32_t ZReceiverWakeIn(int32_t port, const PortRecord &r, uint32_t now) {
    switch (r.State) {
        case KT_ZRX_AWAIT_FRAME:
            if (ZBytesWaiting(port, r)) return 0;
            if (!r.ZRxHeard) {
                int32_t repeat = MsUntil(now, r.ZWaitTick + StartRepeatMs());
                int32_t limit = MsUntil(now, r.ZRxStartTick + StartLimitMs());
                return repeat < limit ? repeat : limit;
            }
            return MsUntil(now, r.ZWaitTick + ZAnswerMs());
        case KT_ZRX_FILE_INFO:
            if (r.ZRxInfoWaiting) return 0;
            [[fallthrough]];
        case KT_ZRX_AWAIT_DATA:
        case KT_ZRX_DATA:
        case KT_ZRX_SINIT:
        case KT_ZRX_COMMAND: {
            // Silence acts at the answer wait, or a time unit after the line
            // went quiet in the middle of what it brought.
            if (ZBytesWaiting(port, r)) return 0;
            int32_t answer = MsUntil(now, r.ZWaitTick + ZAnswerMs());
            if (!r.ZRxHeardSince) return answer;
            int32_t quiet = MsUntil(now, r.ZRxHeardTick + QuietMs());
            return quiet < answer ? quiet : answer;
        }
        case KT_ZRX_CHECK:
            if (r.ZRxCrcDone < r.ZRxCrcLength || ZBytesWaiting(port, r)) return 0;
            return MsUntil(now, r.ZWaitTick + ZAnswerMs());
        case KT_ZRX_FIN:
            if (ZBytesWaiting(port, r)) return 0;
            return MsUntil(now, r.ZWaitTick + FinMs());
        default:
            return 0;  // the step has its work at hand
    }
}
