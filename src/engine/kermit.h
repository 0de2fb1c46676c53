// Kermit on the port record and the driver step: what the sender (ksender.cpp)
// and the receiver (kreceiver.cpp) share (kline.cpp), and their entry points.
//
// Invariants, as for the other protocols: no step waits and none allocates
// (the packets of a window live in r.K); a step reads at most what the line
// holds and hands the line a packet only while the transmit queue is below
// kKQueueLimit; every wait has its tick in the record, so ParNextWake can tell
// when the next step has work.
#pragma once

#include <cstdint>

#include "api/record.h"
#include "engine/kpacket.h"

// The most bytes a sender keeps queued in the serial component: a few long
// packets, so a NAK is acted on soon after it arrives.
constexpr int32_t kKQueueLimit = 32 * 1024;
// The most file bytes one step puts into packets: the step then reads the
// answers, and progress is seen as the file moves.
constexpr int32_t kKStepBytes = 16 * 1024;
// Data characters of the first data packets where longer ones are agreed;
// after kKGrowAfter bytes with no packet refused they double, up to the agreed
// length, and each refusal halves them (to 256 at the least).
constexpr int32_t kKFirstData = 1024;
constexpr uint32_t kKGrowAfter = 32 * 1024;

// --- the line (kline.cpp) --------------------------------------------------------------
// What both sides reset when armed; mine is what this side announces.
void KArm(PortRecord &r, bool sender);
// What this side announces in its S packet (sender) or the ACK to one.
KInit KOurInit(bool sender);
// Takes both announcements: the agreement, the codings both ways.
void KTakeAgreement(PortRecord &r);
// Milliseconds of silence before a packet is sent again (sender) or asked for
// again (receiver): RxWaitFactor time units.
uint32_t KTimeoutMs();
bool KOverdue(const PortRecord &r, uint32_t now);
// The next packet from the line: 1 with *p filled (its data in r.K.Kr), 0 when
// the line has no whole packet, -1 for a damaged one, -2 after a read error
// (the transfer has been ended).
int32_t KPoll(int32_t port, PortRecord &r, KPacket *p);
bool KBytesWaiting(int32_t port, const PortRecord &r);
// KPoll, with the peer's error packet taken: its text as a message and the
// transfer ended (-2 then), as every state takes it.
int32_t KNextPacket(int32_t port, PortRecord &r, KPacket *p);
// What the Send-Init exchange agreed, as a progress message.
void KSayAgreement(int32_t port, const PortRecord &r);
// Frames a packet with the peer's padding and end of line and the line's
// parity into out; returns its length.
int32_t KFrame(const PortRecord &r, uint8_t seq, uint8_t type, const uint8_t *data, int32_t n, uint8_t *out);
// Frames and writes a packet now. Negative after a write error (the transfer
// has been ended).
int32_t KSend(int32_t port, PortRecord &r, uint8_t seq, uint8_t type, const uint8_t *data, int32_t n);
int32_t KSendText(int32_t port, PortRecord &r, uint8_t seq, uint8_t type, const char *text);
// Ends the transfer with code. An error of ours is told to the peer first with
// an error packet holding the code's text; one the peer told us is not.
int32_t KEnd(int32_t port, int32_t code, bool tellPeer);
// The peer's error packet: its text as a message, the transfer cancelled.
void KPeerError(int32_t port, PortRecord &r, const KPacket &p);
// Attribute dates, "yyyymmdd hh:mm:ss", from and to seconds since 1970 of
// that wall-clock reading (0 when the text is no date). The text carries no
// zone: Kermit peers write and read it as their local time.
int32_t KFormatDate(uint32_t seconds, char *out);
uint32_t KParseDate(const uint8_t *p, int32_t n);
// A file time (seconds since 1970, UTC) as this machine's local wall clock
// read it, and back; 0 stays 0 (no time).
uint32_t KLocalFromUtc(uint32_t utc);
uint32_t KUtcFromLocal(uint32_t local);
inline uint8_t KNext(uint8_t seq) { return static_cast<uint8_t>((seq + 1) & 63); }

// --- sender (ksender.cpp) ----------------------------------------------------------------
void KStartTx(int32_t port, PortRecord &r);
void KSenderStep(int32_t port, PortRecord &r, uint32_t now);
int32_t KSenderWakeIn(int32_t port, const PortRecord &r, uint32_t now);

// --- receiver (kreceiver.cpp) --------------------------------------------------------------
void KStartRx(int32_t port, PortRecord &r);
void KReceiverStep(int32_t port, PortRecord &r, uint32_t now);
int32_t KReceiverWakeIn(int32_t port, const PortRecord &r, uint32_t now);
