// The receiver: one file (XMODEM) or a batch (YMODEM, YMODEM-G). One short handler
// per state; each runs in one ktDriver call and never waits.
//
//   ==> NAK | C | G                          (301, again every WaitFactor units: 302)
//   <== SOH|STX blk ~blk data check          (307, 309, 310, 308, 311, 312)
//   ==> ACK, or NAK on a bad check value      (313, 306; nothing in 'G' mode)
//   <== EOT   ==> ACK                          (307)
//   batch: packet 0 names and creates each file (306), then ==> C again (301);
//   an all-NUL packet 0 ends the batch.
//
// Beyond the bare protocol the receiver keeps a file exactly as sent: a repeated
// block (the sender missed our ACK) is acknowledged but not written again, a block
// out of place ends the transfer, and an EOT is checked before it is taken, since
// line noise can turn a header byte into EOT (see RxEot). And it recovers where the
// protocol can (not in 'G' mode, where nothing is sent again): a damaged header or
// block number is discarded with the rest of its packet and refused with NAK, and
// silence where a packet should begin is answered with NAK, each counted against
// the packet's tries (RxPurgeStep, RxRefuse).
#include <cstring>

#include "diag/diag.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "port/port.h"

namespace {

constexpr uint32_t kQuietMinMs = 20;
constexpr uint32_t kQuietCalls = 4;
// Bytes of junk a 'G' receiver passes over in one call while it awaits a packet.
constexpr int32_t kJunkPerCall = 4096;

// What a purge ends in, once the line is quiet.
enum PurgeKind : uint8_t {
    kNoPurge = 0,
    kPurgeHeader,  // 307: a byte that is no header, or a lone CAN: NAK (-310 when out of tries)
    kPurgeBlock,   // 310: block number and complement disagree: NAK (-312 when out of tries)
    kPurgeFirst,   // 302: not the first packet's header: the start character again
};

bool ChecksumMode(const PortRecord &r) { return r.NCGchar == NAK; }

void RenewDeadline(PortRecord &r, uint32_t now) { r.Deadline = TickIn(now, Units(g_Settings.RxWaitFactor)); }

// While the receiver waits for something the line may never bring (the rest of
// a packet, CTS) it asks the component whether the line is still there: a
// hang-up ends the transfer with the component's code at once, not at a deadline.
bool LineGone(int32_t port) {
    int32_t q = g_Rvx.TxQue(port);
    if (q >= 0) return false;
    Emit(port, kAlways, "COM%d: Line error %d", port + 1, q);
    EndTransfer(port, q);
    return true;
}

// The CTS wait before an ACK or NAK never spins inside a call: while CTS is down the
// step returns without side effects and runs again at the next call, bounded by the
// pending Deadline (or ended by a hang-up).
bool CtsHeld(int32_t port, const PortRecord &r) {
    if (!r.CtsWait || g_Rvx.CTS(port) != 0) return false;
    LineGone(port);
    return true;
}

// 300: start of a file.
void RxBegin(int32_t port, PortRecord &r) {
    g_Rvx.RxFlush(port);
    r.BytesWritten = 0;
    r.RxSizeKnown = 0;
    r.RxEarlyEot = 0;
    r.RxRepeat = 0;
    r.RxEotPending = 0;
    r.RxNakPending = 0;
    r.RxPurge = kNoPurge;
    r.RxJunk = 0;
    r.RxRenamed = 0;
    r.State = RX_OPEN;
}

// 303: a single file is created now, a batch file from its packet 0.
void RxOpen(int32_t port, PortRecord &r) {
    if (r.BatchFlag) {
        r.FirstPacket = 0;
    } else {
        r.FirstPacket = 1;
        BuildFullPath(r);
        r.FileHandle = g_Plat.FileCreate(g_PathBuffer);
        if (r.FileHandle < 0) {
            EndTransfer(port, KT_CANNOT_OPEN_FILE);
            return;
        }
    }
    r.State = RX_FIRST_PACKET;
}

// 304
void RxFirstPacket(PortRecord &r) {
    r.PacketNumber = r.FirstPacket;
    r.ReturnState = RX_PACKET_SETUP;
    r.State = RX_SEND_NCG;
}

// 301: ==> NAK | C | G
void RxSendNcg(int32_t port, PortRecord &r, uint32_t now) {
    if (PortPutChar(port, r.NCGchar) < 0) return;
    r.MarkTick = now;
    r.State = RX_AWAIT_FIRST;
}

void RxEot(int32_t port, PortRecord &r, uint32_t now);
void RxStartPurge(PortRecord &r, uint32_t now, uint8_t kind);
void RxPurgeStep(int32_t port, PortRecord &r, uint32_t now);
bool RxAwaitFirstByte(int32_t port, PortRecord &r, uint32_t now);

// 302: <== SOH | STX | CAN, asking again on silence or on any other byte (once the
// line is quiet: the rest of a damaged packet is no reason to ask again and again).
void RxAwaitFirst(int32_t port, PortRecord &r, uint32_t now) {
    if (r.RxPurge) {
        RxPurgeStep(port, r, now);
        return;
    }
    // A 'G' receiver passes over a run of junk it has already asked for in one
    // call, so a backlog of it does not hold the next ask back a call per byte.
    for (int32_t n = 0; n < kJunkPerCall; n++)
        if (RxAwaitFirstByte(port, r, now)) return;
}

// One byte of 302; true once it has been acted on, false for a byte of a run of
// junk a 'G' receiver already asked for.
bool RxAwaitFirstByte(int32_t port, PortRecord &r, uint32_t now) {
    int32_t c = PortGetChar(port);
    if (c == KT_RVX_NO_DATA) {
        if (TickAfter(now, r.MarkTick + Units(g_Settings.WaitFactor))) r.State = RX_SEND_NCG;
        return true;
    }
    if (c < 0) return true;
    Emit(port, kDetail, "COM%d: Received %c (%xH)", port + 1, c, c);
    if (c == SOH || c == STX || c == CAN) {
        r.PushBack = c;
        r.State = r.ReturnState;
    } else if (c == EOT && (!r.BatchFlag || r.PacketNumber > 0) && !r.RxJunk) {
        // A file with no data packet: an empty single file goes as EOT alone, and
        // after packet 0 of an empty batch file the sender goes straight to EOT.
        // Not after bytes that were no header: they may have been its packets.
        RenewDeadline(r, now);
        RxEot(port, r, now);
    } else if (c == EOT && r.BatchFlag && r.PacketNumber == 0 && r.RxFileDone && r.RxJunk &&
               r.NCGchar == START_G) {
        // A 'G' sender answers no packet 0: after a damaged one it took the 'G'
        // asked for the junk as the go-ahead, so this EOT may end a file whose
        // name never arrived. ACKing it would lose that file unseen.
        Emit(port, kAlways, "COM%d: EOT after a damaged packet 0", port + 1);
        EndAndCancel(port, KT_OUT_OF_SYNC);
    } else if (c == EOT && r.BatchFlag && r.PacketNumber == 0 && r.RxFileDone) {
        // The last file's EOT again: its ACK was lost on the way.
        if (PortPutChar(port, ACK) < 0) return true;
        Emit(port, kProgress, "COM%d: ACKing EOT again", port + 1);
    } else {
        const bool firstJunk = !r.RxJunk;
        r.RxJunk = 1;
        // A 'G' sender may be streaming, and the line would never go quiet: ask
        // once, and take the next header as it comes (silence asks again).
        if (r.NCGchar != START_G)
            RxStartPurge(r, now, kPurgeFirst);
        else if (firstJunk)
            r.State = RX_SEND_NCG;
        else
            return false;
    }
    return true;
}

// 305: the sender has WaitFactor units to begin the next packet or EOT; the packet
// has its first try.
void RxPacketSetup(PortRecord &r, uint32_t now) {
    r.Deadline = TickIn(now, Units(g_Settings.WaitFactor));
    r.Attempt = 1;
    r.State = RX_AWAIT_HEADER;
}

// Whether the line has been quiet for ms and a few calls of this port since it was
// last heard (MarkTick, RxHeardCall): a sender's packet goes out in several steps,
// so a gap of a few calls can fall inside one packet.
bool LineQuiet(const PortRecord &r, uint32_t now, uint32_t ms) {
    return TickAfter(now, r.MarkTick + ms) && r.DriverCalls - r.RxHeardCall >= kQuietCalls;
}

// A quiet wait of about `wanted` ms (at least 20 ms), and at most half of both the
// sender's wait before it sends again on its own (WaitFactor units) and the
// deadline the receiver renewed when it began the wait (RxWaitFactor units).
uint32_t QuietMs(uint32_t wanted) {
    uint32_t quiet = wanted < kQuietMinMs ? kQuietMinMs : wanted;
    uint8_t factor = g_Settings.WaitFactor < g_Settings.RxWaitFactor ? g_Settings.WaitFactor : g_Settings.RxWaitFactor;
    uint32_t most = Units(factor) / 2;
    return quiet < most ? quiet : most;
}

bool TriesLeft(const PortRecord &r) { return r.Attempt < g_Settings.PacketTries; }

// ==> NAK for the packet awaited: counted against its tries; the sender has
// WaitFactor units to begin sending it again.
void RxNak(int32_t port, PortRecord &r, uint32_t now, const char *why) {
    if (PortPutChar(port, NAK) < 0) return;
    r.NakCount++;
    r.Attempt++;
    Emit(port, kAlways, "COM%d: NAK %d: %s", port + 1, r.PacketNumber, why);
    r.Deadline = TickIn(now, Units(g_Settings.WaitFactor));
    r.State = RX_AWAIT_HEADER;
}

// A packet refused where it begins (a damaged header or block number), once the
// rest of it has been discarded: NAK while it has tries left, else the end, and
// the sender is told.
void RxRefuse(int32_t port, PortRecord &r, uint32_t now, int32_t code, const char *why, bool packetSeen) {
    if (!TriesLeft(r)) {
        EndAndCancel(port, code);
        return;
    }
    RxNak(port, r, now, why);
    // A lone damaged byte may have been an EOT; a packet's worth was a packet, and a
    // sender that goes on to EOT next must have taken this NAK for an ACK.
    if (r.State != IDLE) r.RxNakPending = packetSeen;
}

void RxStartPurge(PortRecord &r, uint32_t now, uint8_t kind) {
    r.RxPurge = kind;
    r.RxPurged = 0;
    r.MarkTick = now;
    r.RxHeardCall = r.DriverCalls;
}

// Discards what the line brings until it has been quiet for a moment (a tenth of a
// time unit): the rest of a damaged packet, which the sender sends again whole once
// it is refused. A CAN where the header belonged and a second one right after it
// are a cancel; further in, a CAN is a byte of the damaged packet. Runs in 307
// and 302.
void RxPurgeStep(int32_t port, PortRecord &r, uint32_t now) {
    int32_t c;
    while ((c = PortGetChar(port)) >= 0) {
        if (c == CAN && r.CanRun == 1 && r.RxPurged == 0) {
            EndTransfer(port, KT_CANCELLED);
            return;
        }
        r.CanRun = 0;
        r.RxPurged++;
        r.MarkTick = now;
        r.RxHeardCall = r.DriverCalls;
    }
    if (c != KT_RVX_NO_DATA || !LineQuiet(r, now, QuietMs(static_cast<uint32_t>(g_Settings.TimeUnit) / 10))) return;
    const uint8_t kind = r.RxPurge;
    r.RxPurge = kNoPurge;
    r.CanRun = 0;
    if (kind == kPurgeFirst)
        r.State = RX_SEND_NCG;
    else if (kind == kPurgeBlock)
        RxRefuse(port, r, now, KT_BAD_PACKET_NUMBER, "Bad packet number", true);
    else
        RxRefuse(port, r, now, KT_OUT_OF_SYNC, "Out of sync", r.RxPurged > 2);
}

// EOT, met in 307 (and in 302 by a file without data packets). Noise can turn a
// packet's header into EOT, so an EOT is taken only where nothing speaks against
// it:
//
//   <== EOT  the packet NAKed last was never stored  ==> CAN CAN CAN  (-307: a packet
//            is missing; a sender goes on to EOT only if the line forged our ACK)
//   <== EOT  before the size packet 0 announced      ==> NAK; a second such EOT:
//                                                        CAN CAN CAN  (-307)
//   <== EOT  with no size to check it against        hold the answer (RxEotPending,
//            run by 307 in RxAwaitEotQuiet):
//              the line stays quiet for a moment     ==> ACK
//              EOT again (the sender repeats it)     the hold starts over; quiet, or
//                                                    a third EOT ==> ACK
//              any other byte: a damaged header      ==> NAK, the packet comes again
//   <== EOT  otherwise                               ==> ACK
//
// After the ACK the file is closed; a batch asks for the next one (300), a single
// file ends with success.
void RxAckEot(int32_t port, PortRecord &r) {
    r.RxEotPending = 0;
    if (PortPutChar(port, ACK) < 0) return;
    Emit(port, kProgress, "COM%d: ACKing EOT", port + 1);
    if (r.FileHandle > 0) CloseTransferFile(port);
    PostFileEvent(port, r, KT_FILE_DONE, r.RxRenamed ? KT_WHY_RENAMED : KT_WHY_NONE, r.BytesWritten);
    if (r.BatchFlag) {
        r.RxFileDone = 1;
        r.State = RX_BEGIN;
    } else {
        EndTransfer(port, 0);
    }
}

// The first EOT before the announced size is refused with NAK, in case the line
// made it of a header; a second one ends the transfer, since the file would end
// short of its size.
void RxRefuseEarlyEot(int32_t port, PortRecord &r) {
    if (r.RxEarlyEot) {
        EndAndCancel(port, KT_EOT_NOT_ACKED);
        return;
    }
    r.RxEarlyEot = 1;
    g_Rvx.RxFlush(port);
    if (PortPutChar(port, NAK) < 0) return;
    r.NakCount++;
    Emit(port, kAlways, "COM%d: NAK EOT at %d of %d bytes", port + 1, r.BytesWritten, r.FileSize);
    r.State = RX_AWAIT_HEADER;
}

// The hold after an EOT with no size lasts a twentieth of a time unit of quiet:
// long enough to outlast the gap a sender leaves between a packet's header and its
// data, short enough to end before the sender sends EOT again (a repeat is taken
// as confirmation anyway).
uint32_t EotQuietMs() { return QuietMs(static_cast<uint32_t>(g_Settings.TimeUnit) / 20); }

void RxHoldEot(PortRecord &r, uint32_t now) {
    r.RxEotPending = 1;
    r.RxEotRepeat = 0;
    r.MarkTick = now;
    r.RxHeardCall = r.DriverCalls;
    r.State = RX_AWAIT_HEADER;
}

void RxEot(int32_t port, PortRecord &r, uint32_t now) {
    bool sized = r.BatchFlag && r.RxSizeKnown;
    if (r.RxNakPending)
        EndAndCancel(port, KT_EOT_NOT_ACKED);
    else if (sized && r.BytesWritten < r.FileSize)
        RxRefuseEarlyEot(port, r);
    else if (!sized && g_Settings.EotQuietCheck)
        RxHoldEot(r, now);
    else
        RxAckEot(port, r);
}

// 307 while an EOT is held: what the line brings next decides it.
void RxAwaitEotQuiet(int32_t port, PortRecord &r, uint32_t now) {
    int32_t c = PortGetChar(port);
    if (c == KT_RVX_NO_DATA) {
        if (LineQuiet(r, now, EotQuietMs())) RxAckEot(port, r);
        return;
    }
    if (c < 0) return;
    if (c == EOT && r.RxEotRepeat) {
        RxAckEot(port, r);  // three EOTs in a row are no packet
        return;
    }
    if (c == EOT && g_Rvx.RxQue(port) <= 0) {
        // The sender's repeat, or block number 4 of a packet whose header became
        // EOT: its complement would follow at once, so the hold starts again, and
        // the sender has shown it is there.
        RxHoldEot(r, now);
        r.RxEotRepeat = 1;
        RenewDeadline(r, now);
        return;
    }
    r.RxEotPending = 0;
    if (r.NCGchar == START_G) {
        EndAndCancel(port, KT_RETRY_LIMIT);  // a 'G' sender never sends the packet again
        return;
    }
    g_Rvx.RxFlush(port);
    if (PortPutChar(port, NAK) < 0) return;
    r.NakCount++;
    r.Attempt++;
    r.RxNakPending = 1;
    Emit(port, kAlways, "COM%d: NAK %d: EOT inside a packet", port + 1, r.PacketNumber);
}

// Silence where a packet should begin: the sender may be waiting for an answer the
// line lost. Half a time unit before the deadline the packet is asked for again,
// while it has tries left; then the deadline ends the transfer. 'G' mode has no NAK.
void RxSilence(int32_t port, PortRecord &r, uint32_t now) {
    if (r.NCGchar == START_G || !TriesLeft(r)) return;
    uint32_t half = static_cast<uint32_t>(g_Settings.TimeUnit) / 2;
    if (!TickAfter(r.Deadline, now + half)) RxNak(port, r, now, "Timed out");
}

// 307: <== SOH | STX | EOT | CAN CAN. While an unsized EOT is held or a damaged
// packet discarded, that runs here instead.
void RxAwaitHeader(int32_t port, PortRecord &r, uint32_t now) {
    if (r.RxEotPending) {
        RxAwaitEotQuiet(port, r, now);
        return;
    }
    if (r.RxPurge) {
        RxPurgeStep(port, r, now);
        return;
    }
    int32_t c = PortGetChar(port);
    if (c == KT_RVX_NO_DATA) RxSilence(port, r, now);
    if (c < 0) return;
    if (c == SOH) {
        Emit(port, kDetail, "%ld [SOH]", static_cast<int32_t>(now));
        r.PacketSize = 128;
        r.State = RX_READ_BLOCK;
    } else if (c == STX) {
        Emit(port, kDetail, "%ld [STX]", static_cast<int32_t>(now));
        r.PacketSize = 1024;
        r.State = RX_READ_BLOCK;
    } else if (c == CAN && r.NCGchar == START_G) {
        Emit(port, kDetail, "%ld [CAN]", static_cast<int32_t>(now));
        EndTransfer(port, KT_CANCELLED);
    } else if (c == CAN) {
        // A cancel is two CANs in a row; one alone is a damaged header.
        Emit(port, kDetail, "%ld [CAN]", static_cast<int32_t>(now));
        r.CanRun = 1;
        RxStartPurge(r, now, kPurgeHeader);
    } else if (c == EOT) {
        Emit(port, kDetail, "%ld [EOT]", static_cast<int32_t>(now));
        RxEot(port, r, now);
    } else if (r.NCGchar == START_G) {
        Emit(port, kDetail, "%ld [F=%d]", static_cast<int32_t>(now), c);
        EndAndCancel(port, KT_OUT_OF_SYNC);  // a 'G' sender never sends the packet again
    } else {
        Emit(port, kDetail, "%ld [F=%d]", static_cast<int32_t>(now), c);
        RxStartPurge(r, now, kPurgeHeader);
    }
    RenewDeadline(r, now);
}

// 309: <== blk
void RxReadBlock(int32_t port, PortRecord &r, uint32_t now) {
    int32_t c = PortGetChar(port);
    if (c < 0) return;
    r.RxBlock = c;
    Emit(port, kProgress, "COM%d: Packet=%d Size=%ld", port + 1, r.RxBlock, r.PacketSize);
    RenewDeadline(r, now);
    r.State = RX_READ_COMPLEMENT;
}

// 310: <== ~blk; the pair must add up to 255.
void RxReadComplement(int32_t port, PortRecord &r, uint32_t now) {
    int32_t c = PortGetChar(port);
    if (c < 0) return;
    r.RxComplement = c;
    if (r.RxBlock + r.RxComplement == 255) {
        RenewDeadline(r, now);
        r.State = RX_READ_DATA;
        return;
    }
    Emit(port, kDetail, "%ld Packet=%d: Got=%d, Cmp=%d", static_cast<int32_t>(now), r.PacketNumber, r.RxBlock,
         r.RxComplement);
    if (r.NCGchar == START_G) {
        EndAndCancel(port, KT_BAD_PACKET_NUMBER);  // a 'G' sender never sends the packet again
        return;
    }
    // One of the two was damaged: the packet is discarded and asked for again.
    RxStartPurge(r, now, kPurgeBlock);
    r.State = RX_AWAIT_HEADER;
}

// 308: <== data, taken in one block read once it and the check value have arrived.
void RxReadData(int32_t port, PortRecord &r, uint32_t now) {
    int32_t k = ChecksumMode(r) ? 1 : 2;
    if (g_Rvx.RxQue(port) < r.PacketSize + k) {
        if (LineGone(port)) return;
        uint32_t half = static_cast<uint32_t>(g_Settings.TimeUnit) / 2;  // below kLongestWait
        if (!g_Settings.NakShortPackets || TickAfter(r.Deadline, now + half)) return;
        if (r.NCGchar == START_G) {
            // The sender never resends in 'G' mode: a NAK would leave a gap.
            EndAndCancel(port, KT_SHORT_PACKET);
            return;
        }
        g_Rvx.RxFlush(port);
        if (PortPutChar(port, NAK) < 0) return;
        r.NakCount++;
        r.Attempt++;
        r.ShortPackets++;
        Emit(port, kAlways, "COM%d: NAK %d: Short packet", port + 1, r.PacketNumber);
        r.State = RX_AWAIT_HEADER;
        return;
    }
    if (g_Rvx.GetBuffer(port, reinterpret_cast<char *>(r.Data), r.PacketSize) != r.PacketSize) {
        EndTransfer(port, KT_SHORT_PACKET);
        return;
    }
    r.BytesReceived += static_cast<uint32_t>(r.PacketSize);
    if (LevelOn(kDetail)) LogPacketData(port, r);
    r.Check = ComputeCheck(r.Data, r.PacketSize, r.NCGchar);
    RenewDeadline(r, now);
    r.State = RX_READ_CHECK1;
}

// 311: <== checksum | CRC high
void RxReadCheck1(int32_t port, PortRecord &r, uint32_t now) {
    int32_t c = PortGetChar(port);
    if (c < 0) return;
    r.RxCheck = static_cast<uint16_t>(c);
    if (ChecksumMode(r)) {
        r.State = RX_VERIFY;
    } else {
        RenewDeadline(r, now);
        r.State = RX_READ_CHECK2;
    }
}

// 312: <== CRC low
void RxReadCheck2(int32_t port, PortRecord &r) {
    int32_t c = PortGetChar(port);
    if (c < 0) return;
    r.RxCheck = static_cast<uint16_t>((r.RxCheck << 8) | c);
    r.State = RX_VERIFY;
}

// 313: a good packet in its place goes on to 306; the previous block again is
// acknowledged without being written; any other block ends the transfer; a bad
// check value is NAKed (in 'G' mode, where nothing is resent, it ends the transfer).
void RxVerify(int32_t port, PortRecord &r) {
    // The NAK waits for CTS; the packet's line is written once, when the wait ends.
    if (r.RxCheck != r.Check && r.NCGchar != START_G && CtsHeld(port, r)) return;
    if (ChecksumMode(r))
        Emit(port, kDetail, "COM%d: Packet: Expected=%d, Got=%d: Size=%d CS: Expected=%x, Got=%x", port + 1,
             r.PacketNumber, r.RxBlock, r.PacketSize, r.Check, r.RxCheck);
    else
        Emit(port, kDetail, "COM%d: Packet: Expected=%d, Got=%d: Size=%d CRC: Expected=%x, Got=%x", port + 1,
             r.PacketNumber, r.RxBlock, r.PacketSize, r.Check, r.RxCheck);
    if (r.RxCheck == r.Check) {
        int32_t expected = r.PacketNumber & 0xFF;
        int32_t previous = (r.PacketNumber - 1) & 0xFF;
        if (r.RxBlock == expected) {
            r.AckCount++;
            Emit(port, kProgress, "COM%d: Packet=%d ACKed", port + 1, r.PacketNumber);
            r.State = RX_STORE;
        } else if (r.PacketNumber > r.FirstPacket && r.RxBlock == previous) {
            r.AckCount++;
            r.RxRepeat = 1;
            Emit(port, kProgress, "COM%d: Packet=%d repeated", port + 1, r.PacketNumber - 1);
            r.State = RX_STORE;
        } else {
            EndAndCancel(port, KT_BAD_PACKET_NUMBER);
        }
        return;
    }
    if (r.NCGchar == START_G) {
        EndAndCancel(port, KT_RETRY_LIMIT);
        return;
    }
    // A byte added by the line leaves the packet's last byte behind in the queue,
    // where it would be taken for the next header: the sender repeats the packet
    // whole, so what remains of this one is discarded.
    g_Rvx.RxFlush(port);
    if (PortPutChar(port, NAK) < 0) return;
    r.NakCount++;
    r.Attempt++;
    r.RxNakPending = 1;
    Emit(port, kAlways, "COM%d: NAK %d: Bad CS %x", port + 1, r.PacketNumber, r.RxCheck);
    r.State = RX_AWAIT_HEADER;
}

// 306, packet 0: names and creates the file; an all-NUL name ends the batch.
void RxStorePacketZero(int32_t port, PortRecord &r) {
    char text[kDataSize + 1];  // the field as text, never read beyond its end
    memcpy(text, r.Data, static_cast<size_t>(r.PacketSize));
    text[r.PacketSize] = '\0';
    Emit(port, kProgress, "Packet 0 [%s]", text);
    const FileOffer offer = ReadOffer(text, r.PacketSize);
    CopyBaseName(r.NameBuffer, offer.Name);
    r.FileName = r.NameBuffer;
    if (r.Data[0] == 0) {
        // Every file has arrived whole. A sender that does not wait for this ACK
        // (YMODEM-G) may already have closed its end, so a failed write of it does
        // not turn the batch into a failure.
        g_Rvx.PutChar(port, ACK);
        EndTransfer(port, 0);
        return;
    }
    if (offer.Size < 0) {
        // The record holds sizes in 32 signed bits; a larger file is refused whole
        // rather than written wrong.
        Emit(port, kAlways, "COM%d: '%s' is too large", port + 1, r.FileName);
        EndAndCancel(port, KT_CANNOT_OPEN_FILE);
        return;
    }
    // Two files of the batch never become one: a name stored already (or one
    // that exists, when existing files are kept) gets a suffix.
    r.RxRenamed = 0;
    if (r.BatchFlag) {
        int32_t placed = PlaceYmodemName(port, r);
        if (placed < 0) {
            Emit(port, kAlways, "COM%d: no free name for '%s'", port + 1, r.FileName);
            EndAndCancel(port, KT_CANNOT_OPEN_FILE);
            return;
        }
        r.RxRenamed = static_cast<uint8_t>(placed == KT_WHY_RENAMED);
    }
    Emit(port, kProgress, "COM%d: Creating '%s'", port + 1, r.FileName);
    BuildFullPath(r);
    r.FileHandle = g_Plat.FileCreate(g_PathBuffer);
    if (r.FileHandle < 0) {
        EndAndCancel(port, KT_CANNOT_OPEN_FILE);
        return;
    }
    if (r.BatchFlag) NoteBatchName(r);
    r.FileSize = offer.Size;
    r.RxSizeKnown = offer.Known;
    r.RxNakPending = 0;
    r.RxJunk = 0;
    Emit(port, kDetail, "COM%d: P0 file size = %d", port + 1, r.FileSize);
    r.PacketNumber++;
    r.ReturnState = RX_PACKET_SETUP;
    r.State = RX_SEND_NCG;
}

// 306, a data packet: written up to the announced size (whole when none was given).
void RxStoreData(int32_t port, PortRecord &r) {
    int32_t n = r.PacketSize;
    if (r.BatchFlag && r.RxSizeKnown) {
        int32_t left = r.FileSize - r.BytesWritten;
        n = left < 0 ? 0 : left < n ? left : n;
    }
    int32_t w = g_Plat.FileWrite(r.FileHandle, r.Data, n);
    Emit(port, kDetail, "COM%d: 'File write' (,,%d) returns %d", port + 1, n, w);
    // A short write (a full disk) loses data as surely as a failed one.
    if (w != n) {
        EndAndCancel(port, KT_DISK_WRITE_ERROR);
        return;
    }
    r.BytesWritten = AddCount(r.BytesWritten, w);  // a single file may pass 2 GiB
    r.PacketNumber++;
    r.RxEarlyEot = 0;
    r.RxNakPending = 0;
    r.State = RX_PACKET_SETUP;
}

// 306: store the verified packet, then ==> ACK (nothing in 'G' mode).
void RxStore(int32_t port, PortRecord &r) {
    bool endOfBatch = r.PacketNumber == 0 && !r.RxRepeat && r.Data[0] == 0;
    if (!endOfBatch && CtsHeld(port, r)) return;
    if (r.RxRepeat) {
        r.RxRepeat = 0;
        // A repeat of packet 0 is answered like packet 0 itself: ACK, then C again.
        r.State = (r.BatchFlag && r.PacketNumber == 1) ? RX_SEND_NCG : RX_PACKET_SETUP;
    } else if (r.PacketNumber == 0) {
        RxStorePacketZero(port, r);
        if (endOfBatch || r.State == IDLE) return;
    } else {
        RxStoreData(port, r);
        if (r.State == IDLE) return;
    }
    if (r.NCGchar != START_G) PortPutChar(port, ACK);
}

// A quiet wait ends at its time, once the calls it also needs have been made.
int32_t QuietWakeIn(const PortRecord &r, uint32_t now, uint32_t ms) {
    return MsUntil(now, r.MarkTick + ms + 1);
}

// Half a time unit before the deadline: when the silence and short-packet NAKs fall.
int32_t BeforeDeadline(const PortRecord &r, uint32_t now) {
    if (r.Deadline == 0) return kNoWake;
    return MsUntil(now, r.Deadline - static_cast<uint32_t>(g_Settings.TimeUnit) / 2);
}

// Whether the step would wait for CTS before its answer.
bool CtsWouldHold(int32_t port, const PortRecord &r) {
    if (!r.CtsWait || g_Rvx.CTS(port) != 0) return false;
    if (r.State == RX_VERIFY) return r.RxCheck != r.Check && r.NCGchar != START_G;
    return !(r.PacketNumber == 0 && !r.RxRepeat && r.Data[0] == 0);  // 306, the end of the batch apart
}

}  // namespace

int32_t ReceiverWakeIn(int32_t port, const PortRecord &r, uint32_t now) {
    const bool byteWaiting = r.PushBack >= 1 || g_Rvx.RxQue(port) > 0;
    const uint32_t purgeQuiet = QuietMs(static_cast<uint32_t>(g_Settings.TimeUnit) / 10);
    switch (r.State) {
        case RX_AWAIT_FIRST:
            if (byteWaiting) return 0;
            if (r.RxPurge) return QuietWakeIn(r, now, purgeQuiet);
            return MsUntil(now, r.MarkTick + Units(g_Settings.WaitFactor) + 1);
        case RX_AWAIT_HEADER:
            if (byteWaiting) return 0;
            if (r.RxEotPending) return QuietWakeIn(r, now, EotQuietMs());
            if (r.RxPurge) return QuietWakeIn(r, now, purgeQuiet);
            return r.NCGchar != START_G && TriesLeft(r) ? BeforeDeadline(r, now) : kNoWake;
        case RX_READ_DATA:
            if (g_Rvx.RxQue(port) >= r.PacketSize + (ChecksumMode(r) ? 1 : 2)) return 0;
            return g_Settings.NakShortPackets ? BeforeDeadline(r, now) : kNoWake;
        case RX_READ_BLOCK:
        case RX_READ_COMPLEMENT:
        case RX_READ_CHECK1:
        case RX_READ_CHECK2:
            return byteWaiting ? 0 : kNoWake;
        case RX_STORE:
        case RX_VERIFY:
            return CtsWouldHold(port, r) ? kWatchMs : 0;
        default:
            return 0;  // the step has its work at hand
    }
}

void ReceiverStep(int32_t port, PortRecord &r, uint32_t now) {
    switch (r.State) {
        case RX_BEGIN: RxBegin(port, r); break;                      // flush, new file
        case RX_SEND_NCG: RxSendNcg(port, r, now); break;            // ==> NAK|C|G
        case RX_AWAIT_FIRST: RxAwaitFirst(port, r, now); break;      // <== SOH|STX|CAN
        case RX_OPEN: RxOpen(port, r); break;                        // create (single file)
        case RX_FIRST_PACKET: RxFirstPacket(r); break;
        case RX_PACKET_SETUP: RxPacketSetup(r, now); break;
        case RX_STORE: RxStore(port, r); break;                      // write, ==> ACK
        case RX_AWAIT_HEADER: RxAwaitHeader(port, r, now); break;    // <== SOH|STX|EOT|CAN
        case RX_READ_DATA: RxReadData(port, r, now); break;          // <== data
        case RX_READ_BLOCK: RxReadBlock(port, r, now); break;        // <== blk
        case RX_READ_COMPLEMENT: RxReadComplement(port, r, now); break;  // <== ~blk
        case RX_READ_CHECK1: RxReadCheck1(port, r, now); break;      // <== check
        case RX_READ_CHECK2: RxReadCheck2(port, r); break;
        case RX_VERIFY: RxVerify(port, r); break;                    // ACK or NAK
        default: break;
    }
}

extern "C" KTV32_API int32_t KTV32_CALL ktStartRx(int32_t port, const char *fileName, int32_t start,
                                                  int32_t batchFlag) {
    if (!PortValid(port)) return KT_PORT_RANGE;
    PortRecord &r = Rec(port);
    Emit(port, kProgress, "COM%d:ktStartRx:FileName='%s' NCGchar=%c BatchFlag=%d", port + 1, fileName, start & 0xFF,
         batchFlag);
    if (r.FileHandle > 0) CloseTransferFile(port);
    r.FileName = r.NameList = r.NameBuffer;
    bool absent = !fileName || fileName[0] == '\0' || fileName[0] == ' ' || fileName[0] == '*';
    if (absent)
        r.NameBuffer[0] = '\0';
    else
        CopyBounded(r.NameBuffer, fileName, kBaseNameLimit);
    r.BatchFlag = static_cast<uint8_t>(batchFlag);
    r.NCGchar = static_cast<uint8_t>(start);
    r.RxFileDone = 0;
    if (ArmFamily(port, r, start, false)) return 1;
    ArmTransfer(port, r, RX_BEGIN);
    return 1;
}
