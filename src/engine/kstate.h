// The Kermit part of the port record: the reader, what the Send-Init exchange
// agreed, and the window's packets. Fixed buffers, so no step allocates.
#pragma once

#include <cstdint>

#include "engine/kpacket.h"

// Packets a window holds: more than the longest window (31), a power of two
// so that a sequence number (mod 64) picks its slot.
constexpr int32_t kKSlots = 32;
constexpr int32_t kKInSize = 8192;   // line bytes one read takes
constexpr int32_t kKRawSize = 8192;  // file bytes the sender reads ahead
constexpr int32_t kKOutSize = 16384; // decoded bytes the receiver gathers for one write

struct KState {
    KReader Kr;
    int32_t InAt, InLen;
    uint8_t In[kKInSize];
    KInit Mine;          // what this side announced
    KInit Theirs;        // what the other side announced
    KAgreed Agreed;
    KEncoder Enc;        // our prefixing out
    KCoding Dec;         // theirs in
    int32_t Check;       // block check in force: 1 until the Send-Init exchange ends
    uint8_t Seq;         // sender: the next sequence number; receiver: the one expected
    uint8_t Low;         // sender: oldest packet of the window not yet acknowledged
    uint8_t Interrupt;   // 'X' or 'Z' the receiver asked for, 0 for none (sender); what we ask (receiver)
    uint8_t Eof;         // sender: the file has been read to its end
    int32_t Tries;       // sendings of the packet awaiting its answer (stop and wait)
    uint32_t WaitTick;   // when the line last brought a good packet, or a packet went out
    uint32_t StartTick;  // when the first Send-Init went out (sender) or was awaited (receiver)
    int32_t DataMax;     // data characters a new data packet may hold
    int32_t DataLimit;   // the most DataMax grows back to
    uint32_t CleanBytes; // bytes sent since the last refusal: a shrunken DataMax grows after enough
    int32_t RawAt, RawLen;
    uint8_t Raw[kKRawSize];
    int32_t Refuse;      // receiver: KT_WHY_* of the file refused, 0 when taken
    uint32_t Mtime;      // the file's modification time (seconds since 1970), 0 when unknown
    uint8_t SizeKnown;   // receiver: an attribute gave the length
    uint8_t FileReported; // sender: the current file's fact is posted (refused, interrupted)
    uint8_t LastAckSeq;  // receiver: the packet last answered, and its answer's data,
    int32_t LastAckLen;  // -1 for none; a repeat of that packet gets the same answer
    uint8_t LastAck[40];
    int32_t SlotLen[kKSlots];   // bytes in the slot; receiver: -1 for an empty slot
    uint8_t SlotAcked[kKSlots]; // sender: acknowledged; receiver: NAK sent for the missing packet
    uint8_t SlotTries[kKSlots]; // sender: sendings of the slot's packet
    uint8_t SlotSeq[kKSlots];   // sequence number the slot holds
    uint32_t SlotOrder[kKSlots]; // sender: SendCount at the slot's last sending
    uint32_t SendCount;          // sender: data packets sent, resends included
    uint32_t AckedOrder;         // sender: the latest SlotOrder an ACK has answered
    uint8_t Scratch[kKLongMax + 16];
    uint8_t Out[kKOutSize];
    uint8_t Wire[kKPacketMax + 100];  // one packet with its padding, as it goes to the line
    uint8_t Slot[kKSlots][kKPacketMax];
};
