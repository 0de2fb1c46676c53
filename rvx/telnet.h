// The client side of Telnet as a network serial server speaks it: a pure codec,
// bytes in and data bytes and events out, with no socket, no clock and no
// allocation, so that the stream backends of every platform share it.
//
//   RFC 854  the protocol: IAC (255) escapes commands; a data byte 255 is sent
//            as IAC IAC; outside BINARY, CR goes as CR NUL (or CR LF).
//   RFC 855  option negotiation (WILL, WONT, DO, DONT) and subnegotiation
//            IAC SB option ... IAC SE, with IAC IAC for 255 inside it.
//   RFC 856  BINARY (0), RFC 858 SUPPRESS-GO-AHEAD (3): both wanted both ways.
//   RFC 1143 the Q method for option state, which answers a request once and
//            never answers an answer, so two ends cannot loop.
//   RFC 2217 COM-PORT-OPTION (44): the client (WILL) sets the server's line
//            (speed, framing, flow, DTR, RTS, purges); the server answers each
//            command with its code plus 100 and the value it put in force, and
//            reports modem and line state changes unasked.
//
// One Telnet record is one connection. TelnetInit queues the client's requests;
// the caller sends TelnetReply's bytes before any data, after each batch of
// decoding (answers are not held back for data), and at once when decoding
// stops with kTelnetReplyFull. Decoding stops after each event, so the caller
// loops:
//
//   do {
//       ev = TelnetDecode(t, in, n, out, cap, &taken, &made);
//       in += taken; n -= taken; out += made; cap -= made;
//       ... act on ev; send TelnetReply's bytes when ev.Kind is kTelnetReplyFull ...
//   } while (ev.Kind != kTelnetNone);
//
// (kTelnetNone: the input is used up, or the output buffer is full.)
//
// Counting: decoding and encoding report data bytes (what the application wrote
// or will read) apart from Telnet bytes (escapes, CR NUL, commands, answers), so
// a backend counts its receive and transmit queues in data bytes only.
//
// Single-threaded, like the rest of the component: one caller per record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rvx {

// Telnet commands (RFC 854) and the options this codec knows by name.
constexpr uint8_t kTnSe = 240, kTnNop = 241, kTnDm = 242, kTnBrk = 243, kTnIp = 244, kTnAo = 245, kTnAyt = 246,
                  kTnEc = 247, kTnEl = 248, kTnGa = 249, kTnSb = 250, kTnWill = 251, kTnWont = 252, kTnDo = 253,
                  kTnDont = 254, kTnIac = 255;
constexpr uint8_t kTnBinary = 0, kTnEcho = 1, kTnSga = 3, kTnComPort = 44;

// COM-PORT-OPTION commands as the client sends them; the server's answers and
// notices carry the same command plus kCpServer.
constexpr uint8_t kCpSignature = 0, kCpSetBaudRate = 1, kCpSetDataSize = 2, kCpSetParity = 3, kCpSetStopSize = 4,
                  kCpSetControl = 5, kCpNotifyLineState = 6, kCpNotifyModemState = 7, kCpFlowSuspend = 8,
                  kCpFlowResume = 9, kCpSetLineStateMask = 10, kCpSetModemStateMask = 11, kCpPurgeData = 12;
constexpr uint8_t kCpServer = 100;
// Value 0 of SET-BAUDRATE, SET-DATASIZE, SET-PARITY and SET-STOPSIZE asks for the
// setting in force without changing it.
constexpr uint8_t kCpParityNone = 1, kCpParityOdd = 2, kCpParityEven = 3, kCpParityMark = 4, kCpParitySpace = 5;
constexpr uint8_t kCpStop1 = 1, kCpStop2 = 2, kCpStop15 = 3;
// SET-CONTROL values. Flow without "in" is outbound (or both ways, where the
// server cannot tell them apart); "in" is the server's receive side.
constexpr uint8_t kCpFlowAsk = 0, kCpFlowNone = 1, kCpFlowXonXoff = 2, kCpFlowHardware = 3, kCpBreakAsk = 4,
                  kCpBreakOn = 5, kCpBreakOff = 6, kCpDtrAsk = 7, kCpDtrOn = 8, kCpDtrOff = 9, kCpRtsAsk = 10,
                  kCpRtsOn = 11, kCpRtsOff = 12, kCpInFlowAsk = 13, kCpInFlowNone = 14, kCpInFlowXonXoff = 15,
                  kCpInFlowHardware = 16, kCpFlowDcd = 17, kCpInFlowDtr = 18, kCpFlowDsr = 19;
// NOTIFY-MODEMSTATE bits (and SET-MODEMSTATE-MASK's).
constexpr uint8_t kCpModemCd = 0x80, kCpModemRi = 0x40, kCpModemDsr = 0x20, kCpModemCts = 0x10,
                  kCpModemDeltaCd = 0x08, kCpModemRiTrailing = 0x04, kCpModemDeltaDsr = 0x02,
                  kCpModemDeltaCts = 0x01;
// NOTIFY-LINESTATE bits (and SET-LINESTATE-MASK's).
constexpr uint8_t kCpLineTimeout = 0x80, kCpLineTxShiftEmpty = 0x40, kCpLineTxHoldEmpty = 0x20,
                  kCpLineBreak = 0x10, kCpLineFraming = 0x08, kCpLineParity = 0x04, kCpLineOverrun = 0x02,
                  kCpLineDataReady = 0x01;
// PURGE-DATA values: the server's buffer of bytes from its device towards the
// client (receive), of bytes from the client towards the device (transmit), both.
constexpr uint8_t kCpPurgeReceive = 1, kCpPurgeTransmit = 2, kCpPurgeBoth = 3;

// TelnetInit flags.
constexpr uint32_t kTelnetAskComPort = 1; // also ask for COM-PORT-OPTION and read its answers

// The two sides of an option: what this end does (it says WILL; the server DO)
// and what the server does (it says WILL; this end DO).
constexpr uint8_t kTelnetLocal = 0, kTelnetRemote = 1;

// Bytes of one subnegotiation kept, option byte included: COM-PORT-OPTION's
// longest is 6 (option, command, 4 bytes of speed); a longer one is skipped.
constexpr size_t kTelnetSubMax = 64;
// Answers waiting to be sent. Each negotiation received adds at most 3 bytes;
// decoding stops with kTelnetReplyFull before it would overflow.
constexpr size_t kTelnetReplyMax = 64;
// Longest encoding of one COM-PORT-OPTION command: IAC SB 44 command, 4 value
// bytes each doubled, IAC SE.
constexpr size_t kTelnetCommandMax = 14;

enum TelnetEventKind : uint8_t {
    kTelnetNone = 0,     // input used up or output full: nothing more to report
    kTelnetReplyFull,    // answers fill TelnetReply: send them, then decode on
    kTelnetSettled,      // every option asked for has its answer (told once)
    kTelnetOptionOn,     // Option, Side: the option is now in force
    kTelnetOptionOff,    // Option, Side: the option is no longer in force
    kTelnetRefused,      // Option, Side: the server said no to an option this end asked for
    kTelnetDeclined,     // Option, Side: this end said no to what the server asked (once per request)
    kTelnetComPort,      // Code: the server's answer or notice as a client command
                         // (kCpSetBaudRate ...); Value: its value; Data, Length its bytes
    kTelnetCommand,      // Code: a two-byte command passed over (NOP, GA, DM, AYT, ...)
    kTelnetSkipped,      // Option, Code (kTelnetSkip*), Value (length in bytes as
                         // received, value escapes undone): a subnegotiation dropped
};

// Why a subnegotiation was skipped.
constexpr uint8_t kTelnetSkipLong = 1,    // longer than kTelnetSubMax
    kTelnetSkipUnknown = 2,               // an option this end does not read, or empty
    kTelnetSkipBad = 3,                   // COM-PORT-OPTION with an unknown command or a wrong length
    kTelnetSkipCut = 4;                   // IAC and a command other than SE or IAC ended it early;
                                          // the command is then read as one

struct TelnetEvent {
    uint8_t Kind;           // TelnetEventKind
    uint8_t Option;
    uint8_t Side;           // kTelnetLocal or kTelnetRemote (option events)
    uint8_t Code;
    uint32_t Value;
    const uint8_t *Data;    // COM-PORT value bytes inside the record: valid until
    uint16_t Length;        // the next TelnetDecode or TelnetInit
};

// One connection's state. Plain data: zero it or TelnetInit it; copy it freely.
struct Telnet {
    uint32_t Flags;
    uint8_t Parse;          // the decoder's place in a command (telnet.cpp)
    uint8_t Verb;           // WILL, WONT, DO or DONT waiting for its option byte
    uint8_t SawCr;          // the last data byte decoded was CR outside BINARY
    uint8_t SettledTold;
    // Per option and side: bits 0-1 the RFC 1143 state (NO, YES, WANTNO,
    // WANTYES), bit 2 its queue (OPPOSITE), bit 3 refused by the server after
    // this end asked, bit 4 wanted (this end agrees when the server asks).
    uint8_t Opt[2][256];
    uint16_t Unsettled;     // options half-way (WANTNO or WANTYES)
    uint32_t SubTotal;      // bytes of the subnegotiation being read
    uint16_t SubLen;        // of them kept in Sub
    uint8_t Sub[kTelnetSubMax];
    uint16_t ReplyLen;
    uint8_t Reply[kTelnetReplyMax];
};

// Resets t for a new connection and queues the client's requests: WILL and DO
// BINARY, WILL and DO SUPPRESS-GO-AHEAD, and with kTelnetAskComPort WILL
// COM-PORT-OPTION. Send TelnetReply's bytes before anything else.
void TelnetInit(Telnet &t, uint32_t flags);

// Decodes server bytes in[0, n) into data bytes at out[0, cap), stopping after
// the first event (taken and made say how far it got). out may be in itself
// (decoding in place: data never runs ahead of input) but must not overlap it
// otherwise. State is kept between calls, so input may be split anywhere. With
// BINARY on from the server, a run without IAC is one memchr and one copy.
TelnetEvent TelnetDecode(Telnet &t, const uint8_t *in, size_t n, uint8_t *out, size_t cap, size_t *taken,
                         size_t *made);

// The answers and requests waiting to be sent, and how many of them went.
const uint8_t *TelnetReply(const Telnet &t, size_t *n);
void TelnetReplySent(Telnet &t, size_t n);

// This end asks for an option on or off (RFC 1143's user request): it becomes
// wanted or not, and a request is queued if one is needed. Returns 1 when a
// request was queued, 0 when none was needed, -1 when the reply buffer had no
// room (nothing changed).
int32_t TelnetAsk(Telnet &t, uint8_t side, uint8_t option, bool on);

// Whether an option is in force, and whether the server refused it after this
// end asked.
bool TelnetOn(const Telnet &t, uint8_t side, uint8_t option);
bool TelnetRefused(const Telnet &t, uint8_t side, uint8_t option);
// Every option asked for has its answer (none is half-way in RFC 1143's terms).
bool TelnetSettled(const Telnet &t);

// Encodes data bytes in[0, n) for the server into out[0, cap): 255 doubled, and
// CR sent as CR NUL while BINARY is not in force from this end. Takes only whole
// encodings: *taken says how many input bytes were encoded, the result how many
// bytes were written. With BINARY on, a run without 255 is a memchr and a copy.
size_t TelnetEncode(const Telnet &t, const uint8_t *in, size_t n, uint8_t *out, size_t cap, size_t *taken);
// Room that always holds the encoding of n data bytes.
constexpr size_t TelnetEncodedMax(size_t n) { return 2 * n; }

// IAC SB option value... IAC SE into out, 255 doubled inside the value. Returns
// the bytes written, or 0 when they do not fit in cap.
size_t TelnetEncodeSub(uint8_t *out, size_t cap, uint8_t option, const uint8_t *value, size_t n);

// One COM-PORT-OPTION command with its value: 4 bytes big-endian for
// SET-BAUDRATE, none for FLOWCONTROL-SUSPEND and -RESUME, one byte for the rest.
// command is a client command (kCpSetBaudRate ... kCpPurgeData) or a server's
// (the same plus kCpServer). Returns the bytes written (at most
// kTelnetCommandMax), or 0 for SIGNATURE (text: use TelnetEncodeSub), an
// unknown command, a one-byte value above 255, or too little room.
size_t TelnetEncodeComPort(uint8_t *out, size_t cap, uint8_t command, uint32_t value);

} // namespace rvx
