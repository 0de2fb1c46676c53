// The sender: one file (XMODEM) or a list of files (YMODEM), in checksum, CRC-16 or
// YMODEM-G mode as the receiver's start character asks. One short handler per
// state; each runs in one ktDriver call and never waits.
//
//   <== NAK | C | G                        (203)
//   ==> SOH 00 FF name NUL size NUL.. CRC  packet 0 in a batch (205..212)
//   <== ACK   <== C                        (213, 214, 203)
//   ==> SOH|STX blk ~blk data check        data packets (205..212)
//   <== ACK | NAK                          (213; none in 'G' mode)
//   ==> EOT   <== ACK                      (206, 207)
//   ... next file from 202; a batch ends with an all-NUL packet 0.
#include <cstring>

#include "diag/diag.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "port/port.h"

namespace {

constexpr int32_t kEotRetryLimit = 10;    // EOT goes out at most 10 times
constexpr int32_t kGQueueLimit = 2048;    // bytes a 'G' sender leaves queued before going on

// Milliseconds a packet's answer may take.
uint32_t AckWait() { return Units(g_Settings.AckWaitFactor); }

bool IsStart(int32_t c) { return c == NAK || c == START_CRC || c == START_G; }

// A single CAN is ignored (line noise makes one easily); two in a row are a
// receiver that has given up.
bool CancelRun(PortRecord &r, int32_t c) {
    r.CanRun = c == CAN ? r.CanRun + 1 : 0;
    return r.CanRun >= 2;
}

// Drops what waits unread when nothing of it can be the answer awaited next, but a
// cancel among it (two CANs in a row) still ends the transfer: true then.
bool DropStale(int32_t port, PortRecord &r) {
    for (int32_t c; (c = g_Rvx.GetChar(port)) >= 0;)
        if (CancelRun(r, c)) {
            EndTransfer(port, KT_CANCELLED);
            return true;
        }
    r.PushBack = -1;
    return false;
}

// 202: take the next name, open the file and measure it.
void TxOpen(int32_t port, PortRecord &r, uint32_t now) {
    r.EndOfBatch = 0;
    r.FileName = r.NameList;
    if (r.BatchFlag && !TakeListName(r)) r.EndOfBatch = 1;
    if (r.EndOfBatch) {
        r.FileSize = 0;
    } else {
        r.BytesAcked = 0;
        r.NakCount = 0;
        Emit(port, kProgress, "COM%d: Opening '%s'", port + 1, r.FileName);
        // In a batch the base name goes into packet 0, and an empty one ("dir/",
        // "a:") would start it with NUL: the receiver would take it for the end of
        // the batch and report success without the rest of the list.
        char base[kBaseNameLimit + 1];
        if (r.BatchFlag && CopyBaseName(base, r.FileName) == 0) {
            Emit(port, kAlways, "COM%d: '%s' names no file", port + 1, r.FileName);
            EndTransfer(port, KT_CANNOT_OPEN_FILE);
            return;
        }
        int32_t length = OpenToSend(r);
        if (length < 0) {
            EndTransfer(port, KT_CANNOT_OPEN_FILE);
            return;
        }
        r.FileSize = length;
    }
    r.State = TX_AWAIT_START;
    r.MarkTick = now;
    r.ReturnState = TX_FIRST_PACKET;
    Emit(port, kProgress, "COM%d:TX FileName='%s' Size=%ld ", port + 1, r.FileName, r.FileSize);
}

// 203: <== NAK | C | G. Other characters neither count nor restart the wait.
void TxAwaitStart(int32_t port, PortRecord &r, uint32_t now) {
    int32_t c = PortGetChar(port);
    if (c < 0 && c != KT_RVX_NO_DATA) return;
    if (c >= 0 && IsStart(c)) {
        r.CanRun = 0;
    } else {
        // Silence or other bytes: a line that keeps babbling must not hold the
        // wait open past its limit either.
        if (c >= 0 && CancelRun(r, c))
            EndTransfer(port, KT_CANCELLED);
        else if (TickAfter(now, r.MarkTick + ClampWait(static_cast<uint32_t>(g_Settings.StartTimeout))))
            EndTransfer(port, KT_NO_STARTUP);
        return;
    }
    r.NCGchar = static_cast<uint8_t>(c);
    g_Rvx.RxFlush(port);
    Emit(port, kDetail, "COM%d: [S=%xH]", port + 1, c);
    r.State = r.ReturnState;
}

// 204: a batch file starts with packet 0, a single file with packet 1.
void TxFirstPacket(PortRecord &r) {
    r.FirstPacket = r.BatchFlag ? 0 : 1;
    r.PacketNumber = r.FirstPacket;
    r.State = TX_LOAD;
}

// 205: fill Data with packet 0, the end-of-batch packet or the next part of the file.
void TxLoad(int32_t port, PortRecord &r) {
    if (r.EndOfBatch) {
        BuildEndOfBatch(r);
    } else if (r.PacketNumber == 0) {
        BuildPacketZero(r);
    } else {
        int32_t remaining = r.FileSize - r.BytesAcked;
        if (remaining < 0) remaining = 0;
        r.PacketSize = (r.OneKflag && r.NakCount < 3 && remaining >= 1024) ? 1024 : 128;
        int32_t count = remaining < r.PacketSize ? remaining : r.PacketSize;
        if (g_Plat.FileRead(r.FileHandle, r.Data, count) != count) {
            EndTransfer(port, KT_DISK_READ_ERROR);
            return;
        }
        memset(r.Data + count, g_Settings.PadChar, static_cast<size_t>(r.PacketSize - count));
    }
    r.State = TX_PACKET_SETUP;
}

// 206: ==> EOT. What waits unread came before it and is no answer to it (a second
// ACK of the last packet would be taken for EOT's).
void TxSendEot(int32_t port, PortRecord &r, uint32_t now) {
    if (r.NCGchar != START_G && DropStale(port, r)) return;
    if (PortPutChar(port, EOT) < 0) return;
    r.CanRun = 0;  // a CAN answered to each EOT is not yet a run
    // A 'G' sender's data may still wait in buffers it cannot see (a pipe, a
    // device server): each EOT gives the answer a full wait again, and the
    // count of EOTs still bounds it.
    if (r.NCGchar == START_G) r.Deadline = TickIn(now, AckWait());
    Emit(port, kProgress, "COM%d: EOT sent.", port + 1);
    r.MarkTick = now;
    r.TxQueSeen = INT32_MAX;
    r.State = TX_AWAIT_EOT_ACK;
}

// On a slow line a file's first EOT may still wait behind the data of a 'G'
// sender: its wait starts once it has left, and the deadline moves on while the
// queue drains (and fires if it stops). Once the EOT has left, the count and the
// deadline of every EOT apply as they are, whatever the line's speed.
bool FirstEotStillQueued(int32_t port, PortRecord &r, uint32_t now) {
    if (r.TxEotLeft) return false;
    int32_t queued = g_Rvx.TxQue(port);
    if (queued <= 0) {
        r.TxEotLeft = 1;
        return false;
    }
    if (queued < r.TxQueSeen) r.Deadline = TickIn(now, AckWait());
    WatchQueue(r, queued, now);
    r.MarkTick = now;
    return true;
}

// 207: <== ACK. EOT goes again only when its wait runs out; NAK and CAN change nothing.
void TxAwaitEotAck(int32_t port, PortRecord &r, uint32_t now) {
    int32_t c = PortGetChar(port);
    if (c == KT_RVX_NO_DATA) {
        if (FirstEotStillQueued(port, r, now)) return;
        if (!TickAfter(now, r.MarkTick + Units(g_Settings.WaitFactor))) return;
        if (--r.RetryLimit > 0) {
            r.State = TX_SEND_EOT;
        } else {
            Emit(port, kProgress, "COM%d: EOT was not ACKed", port + 1);
            EndTransfer(port, KT_EOT_NOT_ACKED);
        }
        return;
    }
    if (c != ACK) {
        if (CancelRun(r, c)) EndTransfer(port, KT_CANCELLED);
        return;
    }
    r.CanRun = 0;
    Emit(port, kProgress, "COM%d: EOT was ACKed", port + 1);
    // The receiver has all of the file (the end of a batch sends no EOT); the
    // next file is opened by the next step, so r.FileName names this one now.
    PostFileEvent(port, r, KT_FILE_DONE, KT_WHY_NONE, r.FileSize);
    if (r.BatchFlag)
        r.State = TX_OPEN;
    else
        EndTransfer(port, 0);
}

// 208: SOH for 128 bytes, STX for 1024.
void TxPacketSetup(PortRecord &r) {
    r.Header = r.PacketSize == 1024 ? STX : SOH;
    r.Attempt = 1;
    r.RetryLimit = g_Settings.PacketTries + 1;
    r.State = TX_SEND_HEADER;
}

// 209: ==> SOH|STX blk ~blk. The packet is put together in TxStage and goes to
// the component in one write in 212, so that it leaves in one system call (and a
// TCP peer's Nagle rule does not hold its tail back); the first packet of a file
// goes in two, its data before the hold and its check value after.
void TxSendHeader(int32_t port, PortRecord &r) {
    uint8_t block = static_cast<uint8_t>(r.PacketNumber & 0xFF);
    r.TxStage[0] = r.Header;
    r.TxStage[1] = block;
    r.TxStage[2] = static_cast<uint8_t>(255 - block);
    r.TxStaged = 3;
    Emit(port, kProgress, "COM%d: Packet=%d Size=%ld", port + 1, r.PacketNumber, r.PacketSize);
    r.Check = 0;
    r.State = TX_CLEAR_CHECK;
}

// 210
void TxClearCheck(int32_t port, PortRecord &r) {
    r.Check = 0;
    if (LevelOn(kDetail)) LogPacketData(port, r);
    r.State = TX_SEND_DATA;
}

// The hold after a file's first packet's data: a quarter time unit, or what the
// application set (0: none).
uint32_t FirstHold() {
    if (g_Settings.FirstHoldMs >= 0) return ClampWait(static_cast<uint32_t>(g_Settings.FirstHoldMs));
    return static_cast<uint32_t>(g_Settings.TimeUnit) >> 2;
}

// 211: ==> data. A file's first packet is followed by a hold before its check
// value, for receivers that need a moment after the header: the header and data go
// out now, the check value after the hold.
void TxSendData(int32_t port, PortRecord &r, uint32_t now) {
    uint32_t before = LevelOn(kDetail) ? g_Plat.TickCount() : 0;
    memcpy(r.TxStage + r.TxStaged, r.Data, static_cast<size_t>(r.PacketSize));
    r.TxStaged += r.PacketSize;
    const uint32_t hold = r.PacketNumber == r.FirstPacket ? FirstHold() : 0;
    if (hold) {
        if (PortPutBlock(port, r.TxStage, r.TxStaged) < 0) return;
        r.TxStaged = 0;
    }
    if (LevelOn(kDetail))
        Emit(port, kDetail, "COM%d: Packet=%d (%ld ms)", port + 1, r.PacketNumber,
             static_cast<int32_t>(g_Plat.TickCount() - before));
    r.BytesSent += static_cast<uint32_t>(r.PacketSize);
    r.LastTxChar = static_cast<int8_t>(r.Data[r.PacketSize - 1]);
    r.Check = ComputeCheck(r.Data, r.PacketSize, r.NCGchar);
    r.State = TX_SEND_CHECK;
    r.HoldUntil = hold ? TickIn(now, hold) : 0;
    r.Deadline = TickIn(now, Units(2));
}

// 212: ==> checksum | CRC high, CRC low. Nothing that came before the packet is
// whole answers it: a start character the receiver repeated while the packet was
// on its way, a late answer to the packet before. It is dropped first, a cancel
// apart ('G' mode keeps it all: the only answer there is a cancel).
void TxSendCheck(int32_t port, PortRecord &r, uint32_t now) {
    if (r.NCGchar != START_G && DropStale(port, r)) return;
    if (r.NCGchar == NAK) {
        r.TxStage[r.TxStaged++] = static_cast<uint8_t>(r.Check & 0xFF);
    } else {
        r.TxStage[r.TxStaged++] = static_cast<uint8_t>(r.Check >> 8);
        r.TxStage[r.TxStaged++] = static_cast<uint8_t>(r.Check & 0xFF);
    }
    if (PortPutBlock(port, r.TxStage, r.TxStaged) < 0) return;
    r.TxStaged = 0;
    if (r.NCGchar == NAK)
        Emit(port, kDetail, "COM%d: Sent Packet=%d Size=%d NCG=%xH CS=%xH", port + 1, r.PacketNumber, r.PacketSize,
             r.NCGchar, r.Check & 0xFF);
    else
        Emit(port, kDetail, "COM%d: Sent Packet=%d Size=%d NCG=%xH CRC=%xH", port + 1, r.PacketNumber, r.PacketSize,
             r.NCGchar, r.Check);
    r.HoldUntil = 0;
    r.Deadline = TickIn(now, AckWait());
    r.TxQueSeen = INT32_MAX;
    r.TxGarbled = 0;
    r.State = TX_AWAIT_ACK;
}

// A 'G' receiver answers no packet; what it sends during the data is only ever a
// cancel. This is a look, not a wait: it takes CAN alone and leaves any other byte
// (the start character that follows packet 0) for the state that awaits it. A
// receiver may close its end right after the last ACK it owes, so a failed read
// here is not the transfer's end.
bool GModeCancelled(int32_t port, PortRecord &r) {
    while (r.PushBack < 0) {
        int32_t c = g_Rvx.GetChar(port);
        if (c < 0) return false;
        if (c != CAN) {
            r.CanRun = 0;
            if (c > 0) r.PushBack = c;  // the push-back holds no NUL, nor does a start character
            return false;
        }
        if (CancelRun(r, c)) {
            EndTransfer(port, KT_CANCELLED);
            return true;
        }
    }
    return false;
}

// No acknowledgement paces a 'G' sender, so it goes on only while the line keeps
// up: otherwise a whole file could wait in the transmit queue, and the waits that
// follow (EOT's ACK) would run out before the data had left. The deadline is
// renewed while the queue drains, and fires if it stops moving.
bool GModeLineBehind(int32_t port, PortRecord &r, uint32_t now) {
    int32_t queued = g_Rvx.TxQue(port);
    if (queued <= kGQueueLimit) return false;
    if (queued < r.TxQueSeen) r.Deadline = TickIn(now, AckWait());
    WatchQueue(r, queued, now);
    return true;
}

// The packet goes out again after a refusal, or ends the transfer with code once
// it has gone out PacketTries times.
void TxRetry(int32_t port, PortRecord &r, int32_t code) {
    r.Attempt++;
    g_Rvx.RxFlush(port);
    if (r.Attempt < r.RetryLimit)
        r.State = TX_SEND_HEADER;  // the same packet again, same data
    else
        EndTransfer(port, code);
}

// A receiver that could not read the first packet of a file (packet 0 or 1) may
// ask for it with its start character instead of NAK, as a fresh start; start
// characters it repeated before the packet had reached it were dropped in 212.
bool AsksAgain(const PortRecord &r, int32_t c) { return (c == START_CRC || c == START_G) && r.PacketNumber <= 1; }

// A byte that is no answer (a damaged ACK or NAK, a lone CAN) is noted and the
// wait goes on: a valid answer may still come. If none comes by the end of the
// wait, the packet goes out again; the deadline moves on to leave room for that.
void TxNoAnswer(int32_t port, PortRecord &r, int32_t c) {
    Emit(port, kProgress, "COM%d:Packet=%d expects ACK/NAK not %xH", port + 1, r.PacketNumber,
         static_cast<int32_t>(static_cast<int8_t>(c)));
    if (r.TxGarbled) return;
    r.TxGarbled = 1;
    r.MarkTick = r.Deadline;
    r.Deadline = TickIn(r.Deadline, Units(g_Settings.WaitFactor));
}

// 213: <== ACK | NAK | CAN CAN; in 'G' mode every packet counts as acknowledged.
// The Deadline of 212 bounds the wait.
void TxAwaitAck(int32_t port, PortRecord &r, uint32_t now) {
    int32_t c = ACK;
    if (r.NCGchar == START_G) {
        if (GModeCancelled(port, r) || GModeLineBehind(port, r, now)) return;
    } else {
        c = PortGetChar(port);
        if (c == KT_RVX_NO_DATA && r.TxGarbled && TickAfter(now, r.MarkTick)) {
            Emit(port, kProgress, "COM%d: Packet=%d not answered", port + 1, r.PacketNumber);
            TxRetry(port, r, KT_OUT_OF_SYNC);
            return;
        }
        if (c < 0) return;
    }
    if (CancelRun(r, c)) {
        EndTransfer(port, KT_CANCELLED);
    } else if (c == ACK) {
        r.AckCount++;
        if (r.PacketNumber > 0) r.BytesAcked = AddCount(r.BytesAcked, r.PacketSize);
        r.State = TX_ACKED;
        Emit(port, kProgress, "COM%d: Packet=%d ACKed", port + 1, r.PacketNumber);
    } else if (c == NAK || AsksAgain(r, c)) {
        r.NakCount++;
        Emit(port, kProgress, "COM%d: Packet=%d NAKed", port + 1, r.PacketNumber);
        TxRetry(port, r, KT_RETRY_LIMIT);
    } else {
        TxNoAnswer(port, r, c);
    }
}

// 214: after a file's packet 0 the receiver sends its start character once more.
void TxAcked(int32_t port, PortRecord &r, uint32_t now) {
    if (!r.EndOfBatch && r.PacketNumber == 0) {
        Emit(port, kDetail, "COM%d: 'Restart' after packet 0", port + 1);
        r.MarkTick = now;
        r.State = TX_AWAIT_START;
        r.ReturnState = TX_NEXT;
    } else {
        r.State = TX_NEXT;
    }
}

// 215: the next packet, or the end of the file (EOT) or of the batch.
void TxNext(int32_t port, PortRecord &r) {
    if (static_cast<uint32_t>(r.BytesAcked) < static_cast<uint32_t>(r.FileSize)) {
        r.State = TX_LOAD;
        r.PacketNumber++;
        return;
    }
    if (r.FileHandle > 0) CloseTransferFile(port);
    if (r.EndOfBatch) {
        EndTransfer(port, 0);
    } else {
        r.RetryLimit = kEotRetryLimit;
        r.TxEotLeft = 0;
        r.State = TX_SEND_EOT;
    }
}

}  // namespace

// Notes how fast the transmit queue drains, from one look to the next, so that a
// sender held back by it can sleep about as long as the line needs.
void WatchQueue(PortRecord &r, int32_t queued, uint32_t now) {
    if (queued < r.TxQueSeen && r.TxQueSeen != INT32_MAX && TickAfter(now, r.TxQueTick)) {
        int32_t rate = (r.TxQueSeen - queued) / static_cast<int32_t>(now - r.TxQueTick);
        r.TxDrainPerMs = rate > 0 ? rate : 1;
    }
    r.TxStillLooks = queued == r.TxQueSeen ? r.TxStillLooks + 1 : 0;
    if (queued != r.TxQueSeen) r.TxQueTick = now;
    r.TxQueSeen = queued;
}

// Milliseconds until `bytes` of the transmit queue have drained at the rate seen.
// A queue that has not moved since the last looks is looked at less and less
// often, up to once a second: a pipe takes bytes back only a page at a time, and
// the component's wait returns anyway once its own queue has drained.
int32_t DrainMs(const PortRecord &r, int32_t bytes) {
    constexpr int32_t kLongestLookMs = 1000;
    int32_t ms = kWatchMs;
    if (r.TxStillLooks > 0)
        ms = r.TxStillLooks >= 7 ? kLongestLookMs : kWatchMs << r.TxStillLooks;
    else if (r.TxDrainPerMs > 0)
        ms = bytes / r.TxDrainPerMs + 1;
    return ms < kLongestLookMs ? ms : kLongestLookMs;
}


int32_t SenderWakeIn(int32_t port, const PortRecord &r, uint32_t now) {
    const bool byteWaiting = r.PushBack >= 1 || g_Rvx.RxQue(port) > 0;
    switch (r.State) {
        case TX_AWAIT_START:
            if (byteWaiting) return 0;
            return MsUntil(now, r.MarkTick + ClampWait(static_cast<uint32_t>(g_Settings.StartTimeout)) + 1);
        case TX_AWAIT_EOT_ACK:
            if (byteWaiting) return 0;
            if (!r.TxEotLeft) {
                int32_t queued = g_Rvx.TxQue(port);
                return queued > 0 ? DrainMs(r, queued) : 0;
            }
            return MsUntil(now, r.MarkTick + Units(g_Settings.WaitFactor) + 1);
        case TX_AWAIT_ACK:
            if (r.NCGchar == START_G) {
                int32_t queued = g_Rvx.TxQue(port);
                return queued > kGQueueLimit ? DrainMs(r, queued - kGQueueLimit) : 0;
            }
            if (byteWaiting) return 0;
            return r.TxGarbled ? MsUntil(now, r.MarkTick + 1) : kNoWake;
        default:
            return 0;  // the step has its work at hand
    }
}

void SenderStep(int32_t port, PortRecord &r, uint32_t now) {
    switch (r.State) {
        case TX_OPEN: TxOpen(port, r, now); break;                // name -> file, size
        case TX_AWAIT_START: TxAwaitStart(port, r, now); break;   // <== NAK|C|G
        case TX_FIRST_PACKET: TxFirstPacket(r); break;            // packet 0 or 1
        case TX_LOAD: TxLoad(port, r); break;                     // Data <- file
        case TX_SEND_EOT: TxSendEot(port, r, now); break;         // ==> EOT
        case TX_AWAIT_EOT_ACK: TxAwaitEotAck(port, r, now); break;  // <== ACK
        case TX_PACKET_SETUP: TxPacketSetup(r); break;            // SOH|STX
        case TX_SEND_HEADER: TxSendHeader(port, r); break;        // ==> hdr blk ~blk
        case TX_CLEAR_CHECK: TxClearCheck(port, r); break;
        case TX_SEND_DATA: TxSendData(port, r, now); break;       // ==> data
        case TX_SEND_CHECK: TxSendCheck(port, r, now); break;     // ==> check
        case TX_AWAIT_ACK: TxAwaitAck(port, r, now); break;          // <== ACK|NAK|CAN
        case TX_ACKED: TxAcked(port, r, now); break;
        case TX_NEXT: TxNext(port, r); break;
        default: break;
    }
}

extern "C" KTV32_API int32_t KTV32_CALL ktStartTx(int32_t port, const char *fileName, int32_t oneKflag,
                                                  int32_t batchFlag) {
    if (!PortValid(port)) return KT_PORT_RANGE;
    PortRecord &r = Rec(port);
    const char *names = fileName ? fileName : "";
    Emit(port, kProgress, "COM%d:ktStartTx:FileName='%s' OneKflag=%d BatchFlag=%d", port + 1, names, oneKflag,
         batchFlag);
    if (r.FileHandle > 0) CloseTransferFile(port);
    CopyBounded(r.NameBuffer, names, kNameBufferSize - 1);
    r.NameList = r.FileName = r.NameBuffer;
    r.OneKflag = oneKflag;
    r.BatchFlag = static_cast<uint8_t>(batchFlag);
    if (ArmFamily(port, r, batchFlag, true)) return 1;
    ArmTransfer(port, r, TX_BEGIN);
    return 1;
}
