// The ZMODEM receiver: a batch of files into the port's directory. One short
// handler per state; each runs in one ktDriver call and never waits.
//
//   ==> ZRINIT                                   (421, again on silence)
//   <== ZRQINIT  ==> ZRINIT                      (422)
//   <== ZSINIT + attention  ==> ZACK             (427)
//   <== ZFILE + name, size, mtime                (423: create or resume the file)
//   ==> ZRPOS(offset) | ZSKIP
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

bool BytesWaiting(int32_t port, const PortRecord &r) { return r.ZInAt < r.ZInLen || g_Rvx.RxQue(port) > 0; }

uint8_t HeaderType(const PortRecord &r) { return r.Zr.Header[0]; }
uint32_t HeaderPos(const PortRecord &r) { return ZPos(r.Zr.Header + 1); }
uint8_t HeaderFlag(const PortRecord &r, int which) { return r.Zr.Header[1 + which]; }

// The start repeats ZRINIT as often as the other receivers repeat their start
// character, until StartTimeout has passed since the first.
uint32_t StartRepeatMs() { return Units(g_Settings.WaitFactor); }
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

// The file just ended: closed, then given the sender's time (the close would
// otherwise set its own).
void FinishFile(int32_t port, PortRecord &r, uint32_t now) {
    if (!ZFlushFile(port, r)) {
        ZEnd(port, KT_DISK_WRITE_ERROR);
        return;
    }
    if (r.FileHandle > 0) CloseTransferFile(port);
    if (r.ZMtime != 0) {
        BuildFullPath(r);
        int32_t set = g_Plat.FileSetTime(g_PathBuffer, r.ZMtime);
        Emit(port, kDetail, "COM%d: 'File time' (%u) returns %d", port + 1, r.ZMtime, set);
    }
    if (r.RxSizeKnown && r.ZOffset < static_cast<uint32_t>(r.FileSize))
        Emit(port, kAlways, "COM%d: '%s' ends at %u of %d bytes", port + 1, r.FileName, r.ZOffset, r.FileSize);
    r.AckCount++;
    Emit(port, kProgress, "COM%d: '%s' received, %u bytes", port + 1, r.FileName, r.ZOffset);
    SendRinit(port, r, now);
}

// ==> ZFIN; the sender's "OO" (or a moment's wait) ends the batch.
void AnswerFin(int32_t port, PortRecord &r, uint32_t now) {
    if (r.FileHandle > 0) {
        Emit(port, kAlways, "COM%d: ZFIN inside '%s' at %u", port + 1, r.FileName, r.ZOffset);
        CloseTransferFile(port);
    }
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
    if (!BytesWaiting(port, r)) return;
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

void SkipFile(int32_t port, PortRecord &r, uint32_t now, const char *why) {
    Emit(port, kAlways, "COM%d: Skipping '%s': %s", port + 1, r.FileName, why);
    ZExpectHeader(r.Zr);
    if (ZSendHex(port, ZSKIP, 0) < 0) return;
    Await(r, now, KT_ZRX_AWAIT_FRAME);
}

// Opens the named file: continued from its end when resuming and it is no
// longer than announced, else created empty. Answers the offset, or -1.
int32_t OpenFile(int32_t port, PortRecord &r, bool known) {
    BuildFullPath(r);
    if (r.ZRxResume || g_Settings.ZResume) {
        int32_t h = g_Plat.FileOpenAppend(g_PathBuffer);
        if (h > 0) {
            int32_t length = FileLength(h);
            if (length >= 0 && (!known || length <= r.FileSize)) {
                r.FileHandle = h;
                Emit(port, kProgress, "COM%d: Resuming '%s' at %d", port + 1, r.FileName, length);
                return length;
            }
            g_Plat.FileClose(h);
        }
    }
    Emit(port, kProgress, "COM%d: Creating '%s'", port + 1, r.FileName);
    r.FileHandle = g_Plat.FileCreate(g_PathBuffer);
    return r.FileHandle > 0 ? 0 : -1;
}

// 423: <== "name\0size mtime mode ..." ==> ZRPOS(offset) | ZSKIP
void ZrFileInfo(int32_t port, PortRecord &r, uint32_t now) {
    if (!InfoSubpacket(port, r, now)) return;
    if (r.FileHandle > 0) {
        SendRpos(port, r, now);  // the same file again: where we are
        return;
    }
    char text[kDataSize + 1];  // the field as text, never read beyond its end
    int32_t n = r.Zr.Length < kDataSize ? r.Zr.Length : kDataSize;
    memcpy(text, r.ZData, static_cast<size_t>(n));
    text[n] = '\0';
    CopyBaseName(r.NameBuffer, text);
    r.FileName = r.NameBuffer;
    Emit(port, kProgress, "COM%d: ZFILE '%s'", port + 1, text);
    if (r.NameBuffer[0] == '\0' || strcmp(r.NameBuffer, ".") == 0 || strcmp(r.NameBuffer, "..") == 0) {
        SkipFile(port, r, now, "no file name");
        return;
    }
    size_t nameLength = strlen(text);
    const char *sizeText = nameLength < static_cast<size_t>(n) ? text + nameLength + 1 : "";
    bool known = *sizeText >= '0' && *sizeText <= '9';
    int32_t size = ParseDecimal(sizeText);
    if (size < 0) {
        // Sizes are held in 32 signed bits; a larger file is refused, not cut.
        SkipFile(port, r, now, "too large");
        return;
    }
    r.FileSize = size;
    r.RxSizeKnown = known;
    r.ZMtime = known ? ParseOctal(NextField(sizeText)) : 0;
    r.BytesWritten = 0;
    int32_t offset = OpenFile(port, r, known);
    if (offset < 0) {
        ZEnd(port, KT_CANNOT_OPEN_FILE);
        return;
    }
    r.ZOffset = static_cast<uint32_t>(offset);
    r.ZRxErrors = 0;
    SendRpos(port, r, now);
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
                ZEnd(port, 0);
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
    if (!TickAfter(r.ZWaitTick + FinMs(), now)) ZEnd(port, 0);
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
        default:
            Emit(port, kAlways, "!COM%d: INTERNAL ERROR: Bad state = %d", port + 1, r.State);
            ZEnd(port, KT_INTERNAL_ERROR);
            break;
    }
}

int32_t ZReceiverWakeIn(int32_t port, const PortRecord &r, uint32_t now) {
    switch (r.State) {
        case KT_ZRX_AWAIT_FRAME:
            if (BytesWaiting(port, r)) return 0;
            if (!r.ZRxHeard) {
                int32_t repeat = MsUntil(now, r.ZWaitTick + StartRepeatMs());
                int32_t limit = MsUntil(now, r.ZRxStartTick + StartLimitMs());
                return repeat < limit ? repeat : limit;
            }
            return MsUntil(now, r.ZWaitTick + ZAnswerMs());
        case KT_ZRX_AWAIT_DATA:
        case KT_ZRX_DATA: {
            if (BytesWaiting(port, r)) return 0;
            int32_t answer = MsUntil(now, r.ZWaitTick + ZAnswerMs());
            if (!r.ZRxHeardSince) return answer;
            int32_t quiet = MsUntil(now, r.ZRxHeardTick + QuietMs());
            return quiet < answer ? quiet : answer;
        }
        case KT_ZRX_FILE_INFO:
        case KT_ZRX_SINIT:
        case KT_ZRX_COMMAND:
            if (BytesWaiting(port, r)) return 0;
            return MsUntil(now, r.ZWaitTick + ZAnswerMs());
        case KT_ZRX_FIN:
            if (BytesWaiting(port, r)) return 0;
            return MsUntil(now, r.ZWaitTick + FinMs());
        default:
            return 0;  // the step has its work at hand
    }
}
