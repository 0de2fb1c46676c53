// ZMODEM frames: the constants of the line protocol, the encoder of headers and
// data subpackets, and the reader that takes received bytes one at a time and
// reports a header or a subpacket once it is whole. Nothing here touches a port:
// the reader lives in the port record and is fed by the state handlers.
//
// Header bytes: p[0] is ZP0 (the lowest byte of a position) .. p[3] is ZP3; the
// flag bytes are the same four counted from the other end (ZF0 = p[3]).
#pragma once

#include <cstdint>

// Line bytes.
constexpr uint8_t ZPAD = '*', ZDLE = 0x18, ZDLEE = 0x58;
constexpr uint8_t ZBIN = 'A', ZHEX = 'B', ZBIN32 = 'C';
// Ends of a data subpacket: E ends the frame, G goes on, Q goes on and wants a
// ZACK, W ends the frame and wants a ZACK.
constexpr uint8_t ZCRCE = 'h', ZCRCG = 'i', ZCRCQ = 'j', ZCRCW = 'k';
constexpr uint8_t ZRUB0 = 'l', ZRUB1 = 'm'; // ZDLE-escaped 0x7F and 0xFF

// Frame types.
enum : uint8_t {
    ZRQINIT = 0,
    ZRINIT = 1,
    ZSINIT = 2,
    ZACK = 3,
    ZFILE = 4,
    ZSKIP = 5,
    ZNAK = 6,
    ZABORT = 7,
    ZFIN = 8,
    ZRPOS = 9,
    ZDATA = 10,
    ZEOF = 11,
    ZFERR = 12,
    ZCRC = 13,
    ZCHALLENGE = 14,
    ZCOMPL = 15,
    ZCAN = 16,
    ZFREECNT = 17,
    ZCOMMAND = 18,
    ZSTDERR = 19
};

// Flag byte positions in p[].
constexpr int ZF0 = 3, ZF1 = 2, ZF2 = 1, ZF3 = 0;
// ZRINIT, ZF0: what the receiver can do.
constexpr uint8_t CANFDX = 0x01, CANOVIO = 0x02, CANBRK = 0x04, CANFC32 = 0x20, ESCCTL = 0x40, ESC8 = 0x80;
// ZSINIT, ZF0: what the sender wants escaped.
constexpr uint8_t TESCCTL = 0x40, TESC8 = 0x80;
// ZFILE, ZF0: conversion; ZCRESUM asks to continue a file the receiver has part of.
constexpr uint8_t ZCBIN = 1, ZCNL = 2, ZCRESUM = 3;

// The longest data subpacket the reader takes (lrzsz sends at most 1024, or 8192
// with its -8 option), and the most bytes the encoder writes for one.
constexpr int32_t kZSubpacketMax = 8192;
constexpr int32_t kZHeaderMax = 32;                      // any header, escaped, with CR LF XON
inline constexpr int32_t ZEncodedMax(int32_t n) { return 2 * n + 2 + 2 * 4; } // data, ZDLE end, CRC-32 escaped

inline uint32_t ZPos(const uint8_t p[4]) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline void ZSetPos(uint8_t p[4], uint32_t pos) {
    p[0] = static_cast<uint8_t>(pos);
    p[1] = static_cast<uint8_t>(pos >> 8);
    p[2] = static_cast<uint8_t>(pos >> 16);
    p[3] = static_cast<uint8_t>(pos >> 24);
}

// CRC-32 as ZMODEM uses it (the reflected 0xEDB88320 polynomial, started at all
// ones; the value on the line is its complement, lowest byte first).
uint32_t ZCrc32Update(uint32_t crc, uint8_t byte);

// --- encoding ---------------------------------------------------------------------
// Each writes into out and answers the bytes written. escCtl: escape every
// control character (the receiver's ESCCTL), not only ZDLE, XON, XOFF (either
// parity) and a CR after '@'.
//
// A hex header: "**" ZDLE 'B', 14 lowercase hex digits, CR LF|0x80, and XON
// except after ZACK and ZFIN.
int32_t ZEncodeHex(uint8_t *out, uint8_t type, const uint8_t p[4]);
// A binary header with CRC-16 ('A') or CRC-32 ('C').
int32_t ZEncodeBin(uint8_t *out, uint8_t type, const uint8_t p[4], bool crc32, bool escCtl);
// A data subpacket of n bytes (n <= kZSubpacketMax) ending with `end`; out must
// hold ZEncodedMax(n) bytes.
int32_t ZEncodeData(uint8_t *out, const uint8_t *data, int32_t n, uint8_t end, bool crc32, bool escCtl);

// --- reading ------------------------------------------------------------------------
// What one fed byte completed.
enum ZEvent : int32_t {
    kZNone = 0,    // nothing yet
    kZHeader,      // a header: ZReader::Header, ::HeaderKind
    kZData,        // a subpacket with a good check: ::Length bytes in data, ::End
    kZBadHeader,   // a header whose check or hex digits were wrong (reader looks for the next)
    kZBadData,     // a subpacket with a wrong check, a bad escape or too long
    kZCancel       // five ZDLE (CAN) bytes in a row: the peer aborts
};

// The reader's state; zero-filled it looks for a header.
struct ZReader {
    uint8_t WantData;   // 1: a subpacket is expected next (after ZDATA, ZFILE, ZSINIT ...)
    uint8_t Crc32;      // that subpacket carries a CRC-32 (as its header did)
    uint8_t Step;       // the reader's place in the frame (its own numbering)
    uint8_t Escaped;    // the byte before was ZDLE
    uint8_t Cans;       // ZDLE bytes in a row
    uint8_t Kind;       // encoding of the header being read: ZBIN, ZHEX or ZBIN32
    uint8_t HexHigh;    // hex header: the high digit of the byte being read, + 1 (0: none)
    uint8_t End;        // the end of the subpacket just read
    int32_t Got;        // bytes of the header or of the check read so far
    int32_t Length;     // bytes of the subpacket read so far, or of the one just read
    uint32_t Crc;       // running check of the subpacket
    uint8_t Raw[9];     // header: type, 4 bytes, check (2 or 4); subpacket: its check
    uint8_t Header[5];  // the header just read: type, p[0..3]
    uint8_t HeaderKind; // its encoding
};

// Makes the reader look for a header next (what zero-filling does), or for a data
// subpacket with the given check.
void ZExpectHeader(ZReader &z);
void ZExpectData(ZReader &z, bool crc32);

// Feeds one received byte. data holds cap bytes for a subpacket (at most
// kZSubpacketMax are ever used). XON and XOFF (either parity) outside an escape
// are dropped, as line noise of flow control. After kZHeader the reader waits
// for the caller to say what follows (ZExpectData, or it looks for the next
// header); after kZData it goes on reading subpackets only when the end was
// ZCRCG or ZCRCQ, else it looks for a header.
ZEvent ZFeed(ZReader &z, uint8_t c, uint8_t *data, int32_t cap);
// The same for n bytes in a row, as fast as a subpacket's plain bytes allow:
// stops after the byte that completed an event (*used: the bytes taken, that one
// included), or takes all n and answers kZNone.
ZEvent ZFeedRun(ZReader &z, const uint8_t *in, int32_t n, int32_t *used, uint8_t *data, int32_t cap);
