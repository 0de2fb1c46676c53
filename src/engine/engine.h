// The transfer engine's internal interface: completion, names and paths, packets
// and check values, and the state handlers the driver step dispatches to.
#pragma once

#include <cstdint>

#include "api/record.h"

// Control characters on the line.
constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;
constexpr uint8_t START_CRC = 'C', START_G = 'G';

// --- completion ---------------------------------------------------------------
// The one ending of a transfer, success included. Returns code.
int32_t EndTransfer(int32_t port, int32_t code);
// The same ending, and the peer is told to stop (three CAN bytes) whatever was
// sent before: for a receiver that cannot answer otherwise ('G' mode has no NAK,
// a refused file no answer).
int32_t EndAndCancel(int32_t port, int32_t code);
// The same ending with nothing sent to the peer: for a protocol that tells its
// peer otherwise (ZMODEM's abort sequence).
int32_t EndQuietly(int32_t port, int32_t code);
void CloseTransferFile(int32_t port);
// The text of a result code, or null for a code outside the three tables.
const char *ResultText(int32_t code);

// What arming a transfer resets, for the sender and the receiver alike: the
// state, the waits, the per-transfer counters, the push-back, and CtsWait from
// the line as it is now.
void ArmTransfer(int32_t port, PortRecord &r, int32_t state);

// An invariant whose breach would write past a field: checked in every build
// (the cost is a comparison), and a breach stops the program rather than let
// it corrupt the record.
[[noreturn]] void AssertFailed(const char *file, int line, const char *what);
#define KT_ASSERT(cond) ((cond) ? (void)0 : AssertFailed(__FILE__, __LINE__, #cond))

// --- file rules (files.cpp) ---------------------------------------------------------
// What every family does with the files of a transfer: received names, names
// that meet another file, and the fact the application reads about each file.
void ResetFileFacts(PortRecord &r);
// At the start of every ktDriver call: the fact belongs to the call that made it.
void ClearFileEvent(PortRecord &r);
// The fact (KT_FILE_*, KT_WHY_*) about the file r.FileName names, with its bytes,
// and a message that says it. At most one per step.
void PostFileEvent(int32_t port, PortRecord &r, int32_t kind, int32_t why, int32_t bytes);
const char *FileReasonText(int32_t why);
// A ZMODEM name into NameBuffer (r.FileName): its base name after the platform's
// separators, whole. KT_WHY_NONE, or why it cannot be used (empty, ".", "..", or
// longer than the port's directory leaves of a path).
int32_t TakeZmodemName(PortRecord &r, const char *offered);
// The part of a ZMODEM name after its last separator (into offered).
const char *ZmodemBaseName(const char *offered);
// Whether a file of this batch was stored under name already, and noting that
// r.FileName is (at its creation).
bool NameInBatch(const PortRecord &r, const char *name);
void NoteBatchName(PortRecord &r);
// Whether r.FileName exists in the port's directory (BuildFullPath is left in
// PathBuffer).
bool LocalFileExists(const PortRecord &r);
// YMODEM, which cannot skip a file: r.FileName is given a suffix ".N" when the
// batch stored that name already, or when it exists and ParExisting keeps it.
// KT_WHY_NONE when it is kept as it came, KT_WHY_RENAMED when it was changed
// (and said so), -1 when no free suffix was found.
int32_t PlaceYmodemName(int32_t port, PortRecord &r);

// What a YMODEM packet 0 or a ZMODEM ZFILE offers: "name NUL size ...". Name
// and Fields point into the text; Size is -1 when it does not fit a signed
// 32-bit count (a size must never wrap to a smaller one), 0 when none is given.
struct FileOffer {
    const char *Name;
    const char *Fields;  // the size and whatever follows it
    int32_t Size;
    bool Known;          // a size was given
};
// text holds the n bytes of the field and a NUL after them.
FileOffer ReadOffer(const char *text, int32_t n);

// --- names and paths ------------------------------------------------------------
int32_t CopyBounded(char *dst, const char *src, int32_t n);
// Base name of src (after the last ':', '/' or '\'), at most 64 characters.
int32_t CopyBaseName(char *dst, const char *src);
// The path of name in the port's directory into g_PathBuffer; BuildFullPath
// that of r.FileName.
void BuildPathFor(const PortRecord &r, const char *name);
void BuildFullPath(const PortRecord &r);
char *FindChar(char *text, char c);
// A sender's list of names (comma-separated, in NameBuffer): the next name
// becomes r.FileName, its comma its end, and r.NameList the rest. False at the
// end of the list, where r.FileName is left as it was. An empty name between
// commas is taken as it is (the caller refuses it).
bool TakeListName(PortRecord &r);
// The first name of such a list into out (at most size - 1 characters, cut
// beyond), without changing the list: answers the rest after it, or null when
// the list is empty.
const char *PeekListName(const char *list, char *out, int32_t size);
// Length of an open file, leaving its position; negative when it cannot be
// measured or does not fit a signed 32-bit size.
int32_t FileLength(int32_t file);
// Opens r.FileName in the port's directory to send it: its length, or -1 when it
// cannot be opened or measured, or does not fit a signed 32-bit size (a negative
// read count, a wrong size announced). An opened file stays in r.FileHandle for
// the ending to close.
int32_t OpenToSend(PortRecord &r);
// The length of the file name names in the port's directory, opened and closed
// again: -1 when it has no base name, or cannot be opened or measured.
int32_t MeasureToSend(const PortRecord &r, const char *name);
// Value of the leading decimal digits of text (0 when there are none), or -1 when
// it does not fit a signed 32-bit count: a size must never wrap to a smaller one.
int32_t ParseDecimal(const char *text);

// --- packets and check values ---------------------------------------------------
uint16_t CrcEntry(uint16_t data, uint16_t poly, uint16_t accum);
void BuildCrcTable();
inline uint16_t UpdateCrc(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>(g_CrcTable[((crc >> 8) ^ byte) & 0xFF] ^ (crc << 8));
}
// The CRC-16 crc carried on over count bytes: the same value as UpdateCrc byte by
// byte, eight bytes a step.
uint16_t UpdateCrcBlock(uint16_t crc, const uint8_t *data, int32_t count);
// Check value of a data field: the 8-bit checksum when start is NAK, CRC-16 otherwise.
uint16_t ComputeCheck(const uint8_t *data, int32_t count, uint8_t start);
// Fills Data with packet 0 of the current file: base name, NUL, decimal size, NULs.
void BuildPacketZero(PortRecord &r);
void BuildEndOfBatch(PortRecord &r);

// Wait arithmetic: a tick stored as 0 means "none", so a real tick that happens to
// be 0 is kept as 1.
inline uint32_t TickIn(uint32_t now, uint32_t ms) {
    uint32_t t = now + ms;
    return t ? t : 1;
}

// The longest wait the tick arithmetic can hold: TickAfter compares by the signed
// difference, so a wait of 2^31 ms or more would already have passed. Every
// interval is clamped to it; a wait is never shorter than asked below it.
constexpr uint32_t kLongestWait = 0x7FFFFFFFu;

inline uint32_t ClampWait(uint64_t ms) { return ms > kLongestWait ? kLongestWait : static_cast<uint32_t>(ms); }

// Milliseconds in `factor` time units (TimeUnit is at least 1), clamped.
inline uint32_t Units(uint32_t factor) {
    return ClampWait(static_cast<uint64_t>(factor) * static_cast<uint32_t>(g_Settings.TimeUnit));
}

// Adds to a signed byte count without passing the largest count a record holds.
inline int32_t AddCount(int32_t count, int32_t n) {
    int64_t sum = static_cast<int64_t>(count) + n;
    return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

// Arms r for the family that `value` (ktStartTx's batchFlag or ktStartRx's start
// character) selects beyond the XMODEM family's own (ZMODEM, Kermit), in its
// first state; false when it selects none of them.
bool ArmFamily(int32_t port, PortRecord &r, int32_t value, bool sending);

// --- state handlers -------------------------------------------------------------
// One step of the sender (states 202..215) or the receiver (300..313).
void SenderStep(int32_t port, PortRecord &r, uint32_t now);
void ReceiverStep(int32_t port, PortRecord &r, uint32_t now);

// When the state's own timer next gives the step something to do with no byte
// arriving, as milliseconds from now: 0 when the step has work at once (or bytes
// wait for it), kNoWake when only a byte (or the frame's hold and deadline) can
// move it. Beside each side's handlers, since each state keeps its own timer.
constexpr int32_t kNoWake = INT32_MAX;
// While the step watches something the line does not report as it happens (a
// transmit queue draining, CTS), it wants a look this often.
constexpr int32_t kWatchMs = 10;
int32_t SenderWakeIn(int32_t port, const PortRecord &r, uint32_t now);
// A sender held back by the transmit queue: WatchQueue notes how fast it drains
// (TxQueSeen, TxQueTick, TxDrainPerMs, TxStillLooks; TxQueSeen INT32_MAX: not
// looked at yet), DrainMs tells how long `bytes` of it take at that rate.
void WatchQueue(PortRecord &r, int32_t queued, uint32_t now);
int32_t DrainMs(const PortRecord &r, int32_t bytes);
int32_t ReceiverWakeIn(int32_t port, const PortRecord &r, uint32_t now);
// The same for the port as a whole: the hold, the deadline and the state's timer.
int32_t WakeIn(int32_t port);

// Milliseconds from now until tick `at`: 0 once it has come.
inline int32_t MsUntil(uint32_t now, uint32_t at) {
    return TickAfter(at, now) ? static_cast<int32_t>(at - now) : 0;
}
