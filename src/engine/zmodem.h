// ZMODEM on the port record and the driver step: what the sender (zsender.cpp)
// and the receiver (zreceiver.cpp) share (zline.cpp), and their entry points.
//
// Invariants, as for the other protocols: no step waits and none allocates; a
// step reads at most what the line holds and writes at most what the transmit
// queue takes without growing past kZQueueLimit; every wait has a deadline in
// the record, so ParNextWake can tell when the next step has work.
#pragma once

#include <cstdint>

#include "api/record.h"
#include "engine/zframe.h"

// The most bytes a ZMODEM sender keeps queued in the serial component: enough
// to keep the line busy between two steps, few enough that a ZRPOS is acted on
// soon after it arrives (the bytes queued before it are sent in vain).
constexpr int32_t kZQueueLimit = 8 * 1024;
// Subpacket length the sender begins with; on a line that has sent nothing back
// for kZGrowAfter bytes it doubles, up to kZSubpacketMax (less of each subpacket
// goes to its end and check), and a ZRPOS brings it back: on a noisy line a
// damaged long subpacket costs more than the overhead saves.
constexpr int32_t kZSendBlock = 1024;
constexpr uint32_t kZGrowAfter = 32 * 1024;

// --- the line (zline.cpp) ------------------------------------------------------------
// What both sides reset when they are armed: the reader, the read-ahead and the
// staged output, the counters and settings of the ZMODEM part of the record.
void ZArm(PortRecord &r);
// The next received byte, from the record's read-ahead (refilled with one block
// read), or KT_RVX_NO_DATA; any other negative value is a read error for which
// the transfer has already been ended.
int32_t ZGetByte(int32_t port, PortRecord &r);
// Feeds received bytes to the reader until one completes an event or the line has
// nothing more: kZNone then. A read error ends the transfer (State is IDLE after).
// data is where a subpacket goes (r.ZData).
ZEvent ZPoll(int32_t port, PortRecord &r);
// Whether received bytes wait to be fed: in the read-ahead or in the line's queue.
bool ZBytesWaiting(int32_t port, const PortRecord &r);
// A hex header out now. Answers the count written, or a negative error for
// which the transfer has already been ended.
int32_t ZSendHex(int32_t port, uint8_t type, uint32_t pos);
int32_t ZSendHexFlags(int32_t port, uint8_t type, uint8_t f0, uint8_t f1, uint8_t f2, uint8_t f3);
// Receiver: writes the file bytes gathered in ZOut (ZRxFileHeld of them). False
// when the file took fewer: the data is lost.
bool ZFlushFile(int32_t port, PortRecord &r);
// Ends the transfer with code; when code is an error, the peer is told first with
// the abort sequence (eight CANs, then ten backspaces that erase them from a
// terminal), after what still waited to be sent is dropped.
int32_t ZEnd(int32_t port, int32_t code);
// Reads on through an open file for the CRC-32 of its first `length` bytes: from
// *done, at most `most` bytes in this call, through buf (cap bytes), into *crc
// (as ZCrc32Update leaves it, not complemented). False when the file gave
// fewer bytes than asked.
bool ZCrcOfFile(int32_t file, uint32_t length, int32_t most, uint8_t *buf, int32_t cap, uint32_t *done,
                uint32_t *crc);
// One ZMODEM header's wait: milliseconds before the peer's silence costs a try
// (AckWaitFactor time units), and whether it has passed.
uint32_t ZAnswerMs();
bool ZAnswerOverdue(const PortRecord &r, uint32_t now);

// --- sender (zsender.cpp) ------------------------------------------------------------
// Arms r for a ZMODEM send of r.NameList (ktStartTx with KT_ZMODEM).
void ZStartTx(int32_t port, PortRecord &r);
void ZSenderStep(int32_t port, PortRecord &r, uint32_t now);
int32_t ZSenderWakeIn(int32_t port, const PortRecord &r, uint32_t now);

// --- receiver (zreceiver.cpp) --------------------------------------------------------
// Arms r for a ZMODEM receive (ktStartRx with KT_ZMODEM).
void ZStartRx(int32_t port, PortRecord &r);
void ZReceiverStep(int32_t port, PortRecord &r, uint32_t now);
int32_t ZReceiverWakeIn(int32_t port, const PortRecord &r, uint32_t now);
