// The Kermit packet codec: pure, with no line, clock or file. Bytes in;
// packets, data fields and Send-Init parameters out.
//
// A packet on the line:
//
//   MARK LEN SEQ TYPE DATA CHECK [EOL]                       normal, LEN 3..94
//   MARK ' ' SEQ TYPE LENX1 LENX2 HCHECK DATA CHECK [EOL]    long (extended)
//
// MARK is SOH; every other field but DATA is a number made printable,
// tochar(x) = x + 32. LEN counts the characters after it through the check;
// a long packet's LENX1 * 95 + LENX2 counts its data and check, HCHECK is the
// type-1 check of LEN..LENX2. The block check covers LEN through the data: type
// 1 a 6-bit folded sum (one character), 2 a 12-bit sum (two), 3 the CRC-CCITT
// of the Kermit protocol (three). Parity, where the line has it, is taken off
// before a packet reaches the reader and put on after the builder.
#pragma once

#include <cstdint>

constexpr uint8_t kKMark = 0x01;  // SOH
constexpr int32_t kKNormalMax = 94;    // the longest LEN of a normal packet
constexpr int32_t kKLongMax = 9024;    // the longest data and check of a long packet
constexpr int32_t kKHeaderMax = 7;     // MARK LEN SEQ TYPE LENX1 LENX2 HCHECK
// The longest data and check the reader takes: all that LENX1 and LENX2 can
// say (C-Kermit, offered 9024, sends LENX1 95: DEL).
constexpr int32_t kKReadMax = 95 * 95 + 94;
// The most bytes a packet takes on the line: header, data and check, EOL.
constexpr int32_t kKPacketMax = kKHeaderMax + kKReadMax + 1;

inline uint8_t KToChar(int32_t x) { return static_cast<uint8_t>(x + 32); }
inline int32_t KUnChar(uint8_t c) { return static_cast<int32_t>(c) - 32; }
inline uint8_t KCtl(uint8_t c) { return static_cast<uint8_t>(c ^ 64); }

// Characters of a block check of type 1, 2 or 3.
inline int32_t KCheckLength(int32_t type) { return type == 2 ? 2 : type == 3 ? 3 : 1; }
// The check of n bytes into out (KCheckLength(type) characters).
void KBlockCheck(const uint8_t *p, int32_t n, int32_t type, uint8_t *out);
// The Kermit CRC-CCITT (reflected 0x8408, starting at 0) of n bytes.
uint16_t KCrc(const uint8_t *p, int32_t n);

// Builds a packet into out (room kKPacketMax is always enough for n data bytes
// up to kKLongMax minus the check): long when 2 + n + check exceeds normalMax.
// eol 0: none. Returns the bytes written, or -1 when n does not fit a packet.
int32_t KBuildPacket(uint8_t *out, uint8_t seq, uint8_t type, const uint8_t *data, int32_t n, int32_t check,
                     int32_t normalMax, uint8_t eol);

// --- the reader --------------------------------------------------------------
// Gathers a packet from line bytes split anywhere: it hunts for MARK, reads
// LEN (and a long header, checked by its HCHECK) and as many characters as
// it says. A MARK inside a packet starts a new one (the old was cut short); a
// control character where a length belongs does too. Bytes arrive without
// parity.
struct KReader {
    int32_t Have;       // bytes of Body gathered (LEN onwards)
    int32_t Need;       // bytes the packet holds from LEN through its check; 0: not known yet
    uint8_t InPacket;   // a MARK was seen: gathering (0-filled: hunting)
    uint8_t Body[kKHeaderMax + kKReadMax];
};
enum KEvent { kKNone = 0, kKPacket = 1, kKBadHeader = 2 };
void KReset(KReader &k);
// Feeds n bytes: stops after the first that completes a packet (kKPacket, its
// body in k.Body[0..k.Have)) or spoils a long header (kKBadHeader). *used is
// the bytes taken. The next feed after a packet begins a new hunt.
KEvent KFeed(KReader &k, const uint8_t *in, int32_t n, int32_t *used);

// A packet read from a body: its fields, the data pointing into the body.
struct KPacket {
    uint8_t Seq;   // 0..63
    uint8_t Type;  // 'S', 'Y', 'N', 'D', ...
    const uint8_t *Data;
    int32_t Length;
};
// Checks a body with block check `check` (1..3). False when the check is
// wrong or the body is too short to hold one.
bool KParse(const uint8_t *body, int32_t n, int32_t check, KPacket *p);

// --- data fields -----------------------------------------------------------------
// The prefixing in force for one direction, as the Send-Init exchange left it.
struct KCoding {
    uint8_t Qctl;     // control prefix, '#'
    uint8_t Qbin;     // 8th-bit prefix, 0 when none
    uint8_t Rept;     // repeat prefix, 0 when none
    uint8_t Ctl;      // encoder, which control characters go prefixed: kKCtlAll,
                      // kKCtlMinimal or kKCtlNone (ParKCtlPrefix's values)
};
// The levels of control prefixing, as ParKCtlPrefix numbers them.
constexpr uint8_t kKCtlMinimal = 0;  // SOH, CR, XON, XOFF (either parity)
constexpr uint8_t kKCtlAll = 1;      // every C0 and C1 control and DEL
constexpr uint8_t kKCtlNone = 2;     // SOH (either parity) and CR, for a line
                                     // that passes every byte
// Encodes bytes from in[0..n) into out, at most room characters, never a
// byte's prefixes apart from it. Returns the characters written; *used the
// input bytes they hold.
int32_t KEncode(const KCoding &c, const uint8_t *in, int32_t n, int32_t *used, uint8_t *out, int32_t room);
// A coding with the characters of every byte value worked out once: a sender
// encodes its file data with it at a table lookup a byte. KEncodeWith writes
// exactly what KEncode writes for e.C.
struct KEncoder {
    KCoding C;
    uint8_t Len[256];      // characters of the byte's item, 1 to 3
    uint8_t Item[256][4];  // the item, prefixes first (the 4th byte pads it,
                           // so an item is copied whole in one move)
};
void KPrepare(KEncoder &e, const KCoding &c);
int32_t KEncodeWith(const KEncoder &e, const uint8_t *in, int32_t n, int32_t *used, uint8_t *out, int32_t room);
// Decodes a data field from in[*at..n) into out (room bytes), stopping before
// an item that does not fit. Returns the bytes written, *at advanced; -1 for
// a malformed field (a prefix at its end, a repeat count of 0).
int32_t KDecode(const KCoding &c, const uint8_t *in, int32_t n, int32_t *at, uint8_t *out, int32_t room);

// --- Send-Init -----------------------------------------------------------------------
// What one side announces in its S packet or the ACK to it: what it can
// receive and how it will prefix.
constexpr uint8_t kKCapaLong = 2, kKCapaWindows = 4, kKCapaAttributes = 8;
constexpr uint8_t kKWhoValid = 32, kKWhoStream = 8, kKWhoNames = 4, kKWhoBinary = 2;
struct KInit {
    int32_t MaxLength;  // MAXL, 10..94
    int32_t Timeout;    // seconds
    int32_t Pad;        // NPAD
    uint8_t PadChar;
    uint8_t Eol;
    uint8_t Qctl;
    uint8_t Qbin;       // 'Y', 'N', or the prefix asked for
    uint8_t Check;      // '1', '2', '3'
    uint8_t Rept;       // the prefix, or ' ' for none
    uint8_t Capas;
    int32_t Window;     // 1..31
    int32_t LongLength; // MAXLX1 * 95 + MAXLX2
    uint8_t Whoami;     // 0 when absent
};
// The defaults of every field an S packet leaves out.
KInit KInitDefaults();
// Encodes into out (at most 32 bytes); returns the length.
int32_t KEncodeInit(const KInit &i, uint8_t *out);
KInit KParseInit(const uint8_t *p, int32_t n);

// What both sides' announcements make of a transfer.
struct KAgreed {
    int32_t Check;        // 1..3
    uint8_t Qbin;         // 0 or the 8th-bit prefix
    uint8_t Rept;         // 0 or the repeat prefix
    uint8_t Long;         // long packets both ways
    uint8_t Attributes;
    uint8_t Stream;
    int32_t Window;       // 1..31
    int32_t SendMax;      // the longest LEN (or long length) we may send
};
// mine: what this side announced (sender's S, or receiver's ACK); theirs: the
// other's. A check type both do not name is type 1; an 8th-bit prefix is used
// when one side asks for it and the other agrees ('Y' or the same); repeat
// when both name the same prefix.
KAgreed KAgree(const KInit &mine, const KInit &theirs);
