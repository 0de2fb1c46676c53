// The per-port record, the library-wide settings and the tables every part of the
// library shares. No record ever leaves the library: the application sees its
// fields only through ktGetParameter, ktGetFileName and ktGetMessage.
#pragma once

#include <cstdint>

#include "engine/kstate.h"
#include "engine/zframe.h"
#include "ktv32.h"

constexpr int32_t kPorts = 256;
constexpr int32_t kMessageSlots = 20;
constexpr int32_t kMessageLength = 80;  // characters of a message, without its NUL
constexpr int32_t kNameBufferSize = 1024;
constexpr int32_t kDirectorySize = 128;
constexpr int32_t kDataSize = 1024;
constexpr int32_t kPathSize = 256;
constexpr int32_t kBaseNameLimit = 64;  // characters of a name in packet 0
constexpr int32_t kBatchNames = 1024;   // names of a batch remembered to keep them apart

struct PortRecord {
    int32_t FileSize;      // bytes of the current file (sender) or announced in packet 0
    int32_t BytesAcked;    // sender: bytes covered by acknowledged data packets, fill included
    int32_t BytesWritten;  // receiver: bytes written to the current file
    uint32_t MarkTick;     // tick at which the current wait began
    uint32_t HoldUntil;    // 0, or the tick before which no step runs
    uint32_t Deadline;     // 0, or the tick after which the awaited character is overdue
    int32_t PacketSize;    // 128 or 1024
    int32_t Attempt;       // sender: 1-based attempt at the current packet
    int32_t ErrorCode;     // result of the last completion
    int32_t ErrorState;    // state of the last failed completion
    int32_t FirstPacket;   // 0 in a batch (packet 0), 1 otherwise
    int32_t FileHandle;    // > 0 while a file is open
    int32_t RxBlock;       // receiver: block number byte of the current packet
    int32_t RxComplement;  // receiver: its complement byte
    int32_t RetryLimit;    // sender: 5 per packet; 10 counting down while EOT goes out
    int32_t NakCount;      // sender: NAKs of this file; receiver: NAKs sent, never reset
    int32_t AckCount;      // packets accepted in this transfer
    int32_t OneKflag;      // sender: 1024-byte packets allowed
    int32_t PacketNumber;  // current packet; the receiver's next expected one
    int32_t ReturnState;   // state entered when the awaited character arrives
    int32_t State;         // 0 idle, 201..215 sending, 300..313 receiving
    uint16_t RxCheck;      // receiver: check value received
    uint16_t Check;        // check value computed over Data
    uint8_t BatchFlag;     // YMODEM batch
    uint8_t EndOfBatch;    // sender: the empty packet 0 is going out
    uint8_t CtsWait;       // receiver: wait for CTS before answering a packet
    uint8_t NCGchar;       // start character: NAK, 'C' or 'G'
    uint8_t Header;        // sender: SOH or STX
    char *FileName;        // into NameBuffer; null before the first transfer
    char *NameList;        // sender: the rest of the name list, into NameBuffer
    char NameBuffer[kNameBufferSize];
    uint8_t Data[kDataSize];
    char Directory[kDirectorySize];  // empty, or ends in a backslash
    uint32_t BytesReceived;  // data bytes received in packets, bad and repeated ones included
    uint32_t BytesSent;      // data bytes sent in packets, resends included
    uint32_t DriverCalls;
    char SizeText[81];
    int8_t LastRxChar;
    int8_t LastTxChar;
    int32_t PushBack;  // a character read ahead when > 0; -1 when none
    uint32_t MsgRead;  // next slot to hand out
    uint32_t MsgWrite; // next slot to fill; the ring is empty when equal to MsgRead
    uint32_t ShortPackets;
    char Messages[kMessageSlots][kMessageLength + 1];

    // Receiver bookkeeping beyond the classic record; zero-filled like the rest.
    uint8_t RxSizeKnown;    // packet 0 announced a size (else whole packets are written)
    uint8_t RxEarlyEot;     // an EOT before the announced size was NAKed once
    uint8_t RxRepeat;       // the verified packet repeats the previous block
    int32_t TxQueSeen;      // sender, 'G' mode: transmit queue at the last look
    uint32_t TxQueTick;     // sender: when TxQueSeen was looked at
    int32_t TxDrainPerMs;   // sender: bytes the transmit queue was seen to drain per ms (0: not yet)
    int32_t TxStillLooks;   // sender: looks in a row that found the transmit queue unmoved
    uint8_t RxEotPending;   // an EOT waits for the line to stay quiet before its ACK
    uint8_t RxNakPending;   // the packet NAKed for its check value is not yet stored
    int32_t CanRun;         // CAN bytes received in a row: two are a cancel, one is noise
    uint32_t RxHeardCall;   // DriverCalls when the line was last heard in a hold or purge
    uint8_t RxEotRepeat;    // the pending EOT has come a second time
    uint8_t TxEotLeft;      // sender: the file's first EOT has left the transmit queue
    uint8_t TxGarbled;      // sender: a byte that is no answer came while awaiting one
    uint8_t RxPurge;        // receiver: discarding until the line is quiet; what follows
    int32_t RxPurged;       // receiver: bytes that purge discarded
    uint8_t RxFileDone;     // receiver: a file of this batch ended with the ACK of its EOT
    uint8_t RxJunk;         // receiver: bytes that were no header came before the file's first packet
    uint8_t RxRenamed;      // receiver: the batch file is stored under a distinct name
    // Sender: the packet being put together, header to check value, so that it
    // reaches the line in one write (two when the first packet's hold parts the
    // data from the check value).
    int32_t TxStaged;
    uint8_t TxStage[3 + kDataSize + 2];

    // ZMODEM (states 400..439). Zero-filled at arming except where ZStartTx and
    // ZStartRx say otherwise.
    ZReader Zr;              // the frame reader
    uint8_t ZCrc32;          // frames go out with CRC-32 (both sides allow it)
    uint8_t ZEscCtl;         // every control character is escaped on the way out
    uint8_t ZPeerFlags;      // sender: the receiver's ZRINIT ZF0
    int32_t ZWindow;         // sender: the receiver's buffer size (0: it streams)
    int32_t ZTries;          // answers missed for the header that went out last
    int32_t ZFilesLeft;      // sender: files still to go, the current one included
    uint32_t ZOffset;        // sender: next file byte to send; receiver: bytes held
    uint32_t ZAcked;         // sender: the position the receiver last confirmed
    uint32_t ZMtime;         // the file's modification time (seconds since 1970), 0: unknown
    uint32_t ZWaitTick;      // tick at which the current wait for an answer began
    int32_t ZInAt;           // ZIn[ZInAt..ZInLen) read from the line, not yet fed
    int32_t ZInLen;
    uint8_t ZIn[8192];
    int32_t ZOutLen;         // ZOut[ZOutAt..ZOutLen) encoded, not yet handed to the line
    int32_t ZOutAt;
    // Sender: several subpackets staged for one write. Receiver: file bytes
    // gathered for one write (ZRxFileHeld of them).
    uint8_t ZOut[ZEncodedMax(kZSubpacketMax) + 2 * kZHeaderMax];
    uint8_t ZData[kZSubpacketMax]; // the subpacket read or being sent
    // Receiver (zreceiver.cpp).
    uint8_t ZRxAttn[33];     // the sender's attention string (ZSINIT), NUL-ended; goes out before a ZRPOS
    uint8_t ZRxResume;       // the current ZFILE asks to continue a partial file (ZCRESUM)
    uint8_t ZRxHeard;        // a good header has come: the start wait is over
    uint8_t ZRxOs;           // 'O' bytes received after our ZFIN
    int32_t ZRxErrors;       // damaged frames since the last good one
    uint32_t ZRxStartTick;   // when the first ZRINIT went out
    uint8_t ZRxHexTail;      // CR, LF of a hex header still to pass over before its subpacket
    uint8_t ZRxHeardSince;   // bytes came since our last ZRPOS (or inside the subpacket being read)
    uint32_t ZRxHeardTick;   // when the line last brought bytes while data is awaited
    // Sender (zsender.cpp).
    uint8_t ZTxFrameOpen;    // a ZDATA frame is open: the next subpacket needs no header
    uint32_t ZTxQueryAt;     // file position after the last ZCRCQ (or the frame's start)
    uint32_t ZTxRposAt;      // position of the last ZRPOS
    int32_t ZTxRposTries;    // ZRPOS at or before ZTxRposAt without progress in between
    int32_t ZTxBlock;        // bytes of the next subpacket: 1024, doubled on a clean line up to 8192
    uint32_t ZTxCleanFrom;   // position since which no ZRPOS sent the data back
    uint32_t ZTxChunkAt;     // ZData holds ZTxChunkLen file bytes read ahead from here
    int32_t ZTxChunkLen;
    // Sender, answering a ZCRC: ZTxCrcDone of the file's first ZTxCrcLength bytes
    // read so far into ZTxCrc (not yet complemented).
    uint32_t ZTxCrcLength;
    uint32_t ZTxCrcDone;
    uint32_t ZTxCrc;
    uint8_t ZTxMeasured;     // ZTxBytesLeft was measured (at the batch's first file that opened)
    uint64_t ZTxBytesLeft;   // bytes of the current file and the files after it, as measured then
    // Receiver: file bytes gathered in ZOut, not yet written.
    int32_t ZRxFileHeld;
    // Receiver, resuming: the file here is read for its CRC-32 (ZRxChecking),
    // ZRxCrcLength bytes of it, ZRxCrcDone so far, while the sender is asked for
    // the CRC of as many bytes of its own.
    uint8_t ZRxChecking;
    uint8_t ZRxInfoWaiting;  // the ZFILE subpacket in ZData is taken by the next step
    uint32_t ZRxCrcLength;
    uint32_t ZRxCrcDone;
    uint32_t ZRxCrc;

    // Kermit (states 500..539): armed by KStartTx and KStartRx.
    KState K;

    // The facts about files the application reads (files.cpp): the one the
    // current ktDriver call made, and the transfer's totals.
    uint8_t FileEvent;       // KT_FILE_*
    int32_t FileReason;      // KT_WHY_*
    int32_t FileEventBytes;
    int32_t FilesDone;
    int32_t FilesSkipped;
    int32_t FilesIncomplete;
    // Names this batch stored, as hashes: the last kBatchNames of them.
    int32_t BatchNameCount;
    uint64_t BatchNames[kBatchNames];
};

struct PortTableEntry {
    PortRecord *Record;
    uintptr_t Block;
};

struct Settings {
    int32_t TimeUnit = 1000;
    uint8_t WaitFactor = 2;
    uint8_t AckWaitFactor = 10;
    uint8_t RxWaitFactor = 5;
    int32_t StartTimeout = 60000;
    uint8_t PadChar = 0x1A;
    int32_t NakShortPackets = 1;
    // The most times one packet goes out: the NAK (or other refusal) of its last
    // sending ends the transfer. The receiver refuses a packet no more often.
    int32_t PacketTries = 4;
    // Non-zero: each step that ran ends with a zero-length sleep (a yield).
    int32_t StepYield = 1;
    // Milliseconds of the hold after a file's first packet's data; -1: TimeUnit / 4.
    int32_t FirstHoldMs = -1;
    // Non-zero: an EOT with no announced size to check it against is acknowledged
    // only once the line has stayed quiet for a moment after it (internal).
    int32_t EotQuietCheck = 1;
    // ZMODEM (extensions): resume partial files, the receiver's announced
    // buffer (0: streaming), escape every control character.
    int32_t ZResume = 0;
    int32_t ZWindow = 0;
    int32_t ZEscapeCtl = 0;
    // What a received name that exists already meets: KT_EXISTING_*.
    int32_t Existing = KT_EXISTING_REPLACE;
    // Kermit (extensions): the longest packet offered and sent, the window,
    // the block check, which control characters go prefixed, streaming
    // offered, and the line's parity (RVX_LINE_PARITY's values).
    int32_t KPacketLength = kKLongMax;
    int32_t KWindow = 31;
    int32_t KBlockCheck = 3;
    int32_t KCtlPrefix = 1;  // kKCtlAll, kKCtlMinimal or kKCtlNone
    int32_t KStreaming = 0;
    int32_t KParity = 0;
    int32_t DebugLevel = 0;
    int32_t LogFile = -1;
    int32_t FirstPort = -1;
    int32_t LastPort = -1;
};

extern Settings g_Settings;
extern PortTableEntry g_PortTable[kPorts];
extern uint16_t g_CrcTable[256];
// g_CrcSlices[k][i]: the CRC-16 of byte i followed by k+1 zero bytes, from a CRC
// of 0; ComputeCheck folds eight bytes at a time through them.
extern uint16_t g_CrcSlices[7][256];
extern char g_PathBuffer[kPathSize];

// The port check of every exported call that works on a record: the library is
// acquired and FirstPort <= port <= LastPort.
inline bool PortValid(int32_t port) {
    return g_Settings.FirstPort >= 0 && port >= g_Settings.FirstPort && port <= g_Settings.LastPort;
}

inline PortRecord &Rec(int32_t port) { return *g_PortTable[port].Record; }

// Wrap-safe tick comparison: true when tick a lies after b (by the signed 32-bit
// difference), so a wait whose end lies past the wrap of the tick count neither
// ends early nor fires at once.
inline bool TickAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Library version, fed by CMake from the project version.
int32_t VersionMajor();
int32_t VersionMinor();
int32_t VersionPatch();
int32_t VersionBuild();
