// What the ZMODEM sender and receiver share: reading the line in blocks into the
// frame reader, sending headers, and the ending with the abort sequence.
#include "diag/diag.h"
#include "engine/engine.h"
#include "engine/zmodem.h"
#include "platform/platform.h"
#include "port/port.h"

void ZArm(PortRecord &r) {
    r.Zr = ZReader{};
    r.ZCrc32 = 0;
    r.ZEscCtl = static_cast<uint8_t>(g_Settings.ZEscapeCtl != 0);
    r.ZPeerFlags = 0;
    r.ZWindow = 0;
    r.ZTries = 0;
    r.ZFilesLeft = 0;
    r.ZOffset = r.ZAcked = r.ZMtime = 0;
    r.ZWaitTick = 0;
    r.ZInAt = r.ZInLen = 0;
    r.ZOutAt = r.ZOutLen = 0;
    r.ZRxFileHeld = 0;
    r.FileSize = 0;
    r.PacketNumber = 0;
    r.NakCount = 0;
    r.ErrorCode = 0;
}

int32_t ZGetByte(int32_t port, PortRecord &r) {
    if (r.ZInAt >= r.ZInLen) {
        int32_t n = g_Rvx.GetBuffer(port, reinterpret_cast<char *>(r.ZIn), static_cast<int32_t>(sizeof r.ZIn));
        if (n < 0) {
            if (n == KT_RVX_NO_DATA) return n;
            Emit(port, kAlways, "GetBuffer error %d", n);
            EndTransfer(port, n);
            return n;
        }
        if (n == 0) return KT_RVX_NO_DATA;
        r.ZInAt = 0;
        r.ZInLen = n;
    }
    uint8_t c = r.ZIn[r.ZInAt++];
    r.LastRxChar = static_cast<int8_t>(c);
    return c;
}

bool ZBytesWaiting(int32_t port, const PortRecord &r) { return r.ZInAt < r.ZInLen || g_Rvx.RxQue(port) > 0; }

ZEvent ZPoll(int32_t port, PortRecord &r) {
    for (;;) {
        if (r.ZInAt >= r.ZInLen) {
            // Refill through the one-byte read, which also ends the transfer on
            // a read error; the byte it took goes back.
            int32_t c = ZGetByte(port, r);
            if (c < 0) return kZNone;
            r.ZInAt--;
        }
        int32_t used = 0;
        ZEvent e = ZFeedRun(r.Zr, r.ZIn + r.ZInAt, r.ZInLen - r.ZInAt, &used, r.ZData, kZSubpacketMax);
        r.ZInAt += used;
        r.LastRxChar = static_cast<int8_t>(r.ZIn[r.ZInAt - 1]);
        if (e != kZNone) return e;
    }
}

int32_t ZSendHexFlags(int32_t port, uint8_t type, uint8_t f0, uint8_t f1, uint8_t f2, uint8_t f3) {
    uint8_t p[4];
    p[ZF0] = f0;
    p[ZF1] = f1;
    p[ZF2] = f2;
    p[ZF3] = f3;
    uint8_t out[kZHeaderMax];
    return PortPutBlock(port, out, ZEncodeHex(out, type, p));
}

int32_t ZSendHex(int32_t port, uint8_t type, uint32_t pos) {
    uint8_t p[4];
    ZSetPos(p, pos);
    uint8_t out[kZHeaderMax];
    return PortPutBlock(port, out, ZEncodeHex(out, type, p));
}

int32_t ZEnd(int32_t port, int32_t code) {
    if (code != 0) {
        static const uint8_t kAbort[] = {CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
        g_Rvx.TxFlush(port);
        g_Rvx.PutBuffer(port, reinterpret_cast<const char *>(kAbort), static_cast<int32_t>(sizeof kAbort));
    }
    return EndQuietly(port, code);
}

bool ZFlushFile(int32_t port, PortRecord &r) {
    int32_t n = r.ZRxFileHeld;
    if (n == 0 || r.FileHandle <= 0) return true;
    r.ZRxFileHeld = 0;
    int32_t w = g_Plat.FileWrite(r.FileHandle, r.ZOut, n);
    Emit(port, kDetail, "COM%d: 'File write' (,,%d) returns %d", port + 1, n, w);
    return w == n;  // a short write (a full disk) loses data as surely as a failed one
}

bool ZCrcOfFile(int32_t file, uint32_t length, int32_t most, uint8_t *buf, int32_t cap, uint32_t *done,
                uint32_t *crc) {
    while (*done < length && most > 0) {
        uint32_t want = length - *done;
        if (want > static_cast<uint32_t>(cap)) want = static_cast<uint32_t>(cap);
        if (want > static_cast<uint32_t>(most)) want = static_cast<uint32_t>(most);
        const int32_t n = static_cast<int32_t>(want);
        if (g_Plat.FileRead(file, buf, n) != n) return false;
        for (int32_t k = 0; k < n; k++) *crc = ZCrc32Update(*crc, buf[k]);
        *done += want;
        most -= n;
    }
    return true;
}

uint32_t ZAnswerMs() { return Units(g_Settings.AckWaitFactor); }

bool ZAnswerOverdue(const PortRecord &r, uint32_t now) { return !TickAfter(TickIn(r.ZWaitTick, ZAnswerMs()), now); }
