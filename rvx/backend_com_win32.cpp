// Serial devices on Windows: "COM1".."COM256" (or the full "\\.\COMn"), opened
// with CreateFileA("\\.\COMn") for overlapped I/O.
//
// Reads never wait: COMMTIMEOUTS ReadIntervalTimeout MAXDWORD with the other
// read timeouts 0 makes ReadFile return at once with what the driver holds, and
// only as many bytes as ClearCommError reports waiting are asked for (Wine waits
// for data on an overlapped read whatever the timeouts).
// Writes never wait either and never lose a byte: the port's transmit queue
// feeds one overlapped WriteFile at a time from a buffer of its own, and each
// operation collects a finished write and starts the next. rvxTxQue counts the
// queue, the write in flight and the driver's output queue (ClearCommError).
//
// The DCB follows rvxSetLine; after SetCommState the settings are read back,
// so a driver that keeps other framing than asked (Wine on a pty keeps 8 data
// bits and no parity, as a Linux pty does) is reported as RVX_NOT_SUPPORTED and
// the settings in force are put back. The DCB and timeouts found at open are
// restored at close.
//
// CTS comes from GetCommModemStatus; where the port has no modem lines (it
// fails with error 50 under Wine on a pty) it reads 0, as on POSIX.
//
// Every cancel names its one operation and is bounded (cancel_win32.h): an
// operation that will not end makes the line hang up (RVX_IO_ERROR) rather
// than the caller wait, and its buffer is left to the system, never reused.
#include "cancel_win32.h"
#include "port_win32.h"

#include "rvx32.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace rvx {

namespace {

constexpr DWORD kReadChunk = 64 * 1024;
constexpr DWORD kWriteChunk = 64 * 1024;
constexpr DWORD kDriverQueue = 4096; // SetupComm's request; a driver may keep its own
constexpr DWORD kReadGraceMs = 50;    // longest a read of bytes already there may take

struct LineSettings {
    int32_t baud = 9600;
    int32_t dataBits = 8;
    int32_t parity = 0;   // 0 none, 1 odd, 2 even, 3 mark, 4 space: the DCB's own numbering
    int32_t stopBits = 1;
    int32_t flow = 0;     // 0 none, 1 RTS/CTS, 2 XON/XOFF
};

// The COM numbers this process has open. Windows gives a COM port to one opener
// only; Wine does not, so the same device on two ports is refused here (within
// this process; under Wine another process may still open it).
bool g_comInUse[257];

struct ComPort : WinPort {
    int number = 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    DCB saved{};
    COMMTIMEOUTS savedTimeouts{};
    LineSettings line;
    OVERLAPPED readOv{};
    OVERLAPPED writeOv{};
    bool writing = false;          // writeOv is in flight
    bool writeStuck = false;       // ... and would not end when cancelled
    bool readStuck = false;        // readOv would not end when cancelled
    uint8_t readBuf[kReadChunk];   // here, not on a stack: a stuck read may still fill it
    std::vector<uint8_t> writeBuf; // the bytes of the write in flight
    size_t writeAt = 0;            // writeBuf[writeAt..] not yet confirmed written
};

ComPort *Com(WinPort *p) { return static_cast<ComPort *>(p); }
ComPort *Com(Port *p) { return static_cast<ComPort *>(p); }

// Collects a finished write. True when no write is in flight afterwards.
bool CollectWrite(ComPort *p) {
    if (!p->writing) return true;
    DWORD done = 0;
    if (!GetOverlappedResult(p->handle, &p->writeOv, &done, FALSE)) {
        DWORD err = GetLastError();
        if (err == ERROR_IO_INCOMPLETE) return false;
        p->writing = false;
        if (err != ERROR_OPERATION_ABORTED) p->writeFailed = true;
        p->writeAt += done;
        return true;
    }
    p->writing = false;
    p->writeAt += done;
    return true;
}

void ComPush(WinPort *wp) {
    ComPort *p = Com(wp);
    while (!p->writeFailed && CollectWrite(p)) {
        if (p->writeAt >= p->writeBuf.size()) {
            if (p->tx.empty()) return;
            size_t n = p->tx.size() < kWriteChunk ? p->tx.size() : kWriteChunk;
            p->writeBuf.assign(p->tx.front(), p->tx.front() + n);
            p->tx.pop(n);
            p->writeAt = 0;
        }
        ResetEvent(p->writeOv.hEvent);
        p->writeOv.Offset = p->writeOv.OffsetHigh = 0;
        DWORD n = static_cast<DWORD>(p->writeBuf.size() - p->writeAt);
        DWORD done = 0;
        if (WriteFile(p->handle, p->writeBuf.data() + p->writeAt, n, &done, &p->writeOv)) {
            // Finished at once; the overlapped result carries the count.
            p->writing = true;
            continue;
        }
        if (GetLastError() == ERROR_IO_PENDING) {
            p->writing = true;
            return;
        }
        p->writeFailed = true;
    }
}

// Bytes the driver holds, or -1 when the device no longer answers.
long DriverHolds(ComPort *p) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(p->handle, &errors, &stat)) return -1;
    return static_cast<long>(stat.cbInQue);
}

// One ReadFile into readBuf of n bytes the driver holds: bytes read, or -1 on
// an error. The read timeouts should make it finish at once; Wine ignores them
// for an overlapped read and waits for data, so only bytes known to be there
// are asked for, and a read still pending after a moment is cancelled with
// what it got. The write in flight is left alone.
long ReadNow(ComPort *p, DWORD n) {
    ResetEvent(p->readOv.hEvent);
    p->readOv.Offset = p->readOv.OffsetHigh = 0;
    DWORD got = 0;
    if (ReadFile(p->handle, p->readBuf, n, &got, &p->readOv)) {
        if (!GetOverlappedResult(p->handle, &p->readOv, &got, FALSE)) return -1;
        return static_cast<long>(got);
    }
    if (GetLastError() != ERROR_IO_PENDING) return -1;
    WaitForSingleObject(p->readOv.hEvent, kReadGraceMs);
    Ended ended;
    if (!CancelAndCollect(p->handle, &p->readOv, &ended)) {
        p->readStuck = true;
        return -1;
    }
    if (ended.error != 0 && ended.error != ERROR_OPERATION_ABORTED) return -1;
    return static_cast<long>(ended.done);
}

void ComPull(WinPort *wp) {
    ComPort *p = Com(wp);
    while (!p->rxEnded && p->rx.size() < kWinRxBound) {
        long holds = DriverHolds(p);
        if (holds <= 0) {
            if (holds < 0) p->rxEnded = true;
            return;
        }
        size_t room = kWinRxBound - p->rx.size();
        size_t want = static_cast<size_t>(holds);
        if (want > room) want = room;
        if (want > kReadChunk) want = kReadChunk;
        long r = ReadNow(p, static_cast<DWORD>(want));
        if (r < 0) {
            p->rxEnded = true;
            return;
        }
        if (r == 0) return;
        p->rx.push(p->readBuf, static_cast<size_t>(r));
        if (static_cast<size_t>(r) < want) return;
    }
}

int32_t ComInFlight(WinPort *wp) {
    ComPort *p = Com(wp);
    int64_t n = static_cast<int64_t>(p->writeBuf.size() - p->writeAt);
    DWORD errors = 0;
    COMSTAT stat{};
    if (ClearCommError(p->handle, &errors, &stat)) n += stat.cbOutQue;
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

void ComPurgeInput(WinPort *wp) { PurgeComm(Com(wp)->handle, PURGE_RXABORT | PURGE_RXCLEAR); }

// Ends the write in flight with a cancel of its own (so a read in flight goes
// on) and throws away what the driver still holds. A write that will not end
// hangs the line up and keeps its buffer.
void ComPurgeOutput(WinPort *wp) {
    ComPort *p = Com(wp);
    PurgeComm(p->handle, PURGE_TXABORT | PURGE_TXCLEAR);
    if (p->writeStuck) return;
    Ended ended;
    if (p->writing && !CancelAndCollect(p->handle, &p->writeOv, &ended)) {
        p->writeStuck = true;
        p->writeFailed = true;
        return;
    }
    p->writing = false;
    p->writeBuf.clear();
    p->writeAt = 0;
}

// A short sleep: the pending write's completion ends it early, so a queue
// behind it moves on without delay.
void ComIdle(WinPort *wp, int32_t) {
    ComPort *p = Com(wp);
    if (p->writing && !p->tx.empty())
        WaitForSingleObject(p->writeOv.hEvent, 1);
    else
        Sleep(1);
}

// A COM port has no event for input here (reads ask the driver what it
// holds): a wait looks at it again every millisecond, as ComIdle does, and
// sooner when the write in flight ends with more queued behind it.
void ComSources(WinPort *wp, WaitLook *w) {
    ComPort *p = Com(wp);
    if (p->writing && !p->tx.empty()) w->add(reinterpret_cast<intptr_t>(p->writeOv.hEvent), 0);
    w->retryUs = 1000;
}

const WinSteps kComSteps = {ComPush, ComPull, ComInFlight, ComPurgeInput, ComPurgeOutput, ComIdle, WinNothingToArm, ComSources};

int32_t ComCts(Port *port) {
    ComPort *p = Com(port);
    ComPush(p);
    DWORD status = 0;
    if (!GetCommModemStatus(p->handle, &status)) return 0;
    return (status & MS_CTS_ON) ? 1 : 0;
}

// Applies want to the device and reads back what the driver kept. Returns 0,
// RVX_BAUD_RATE when the rate was not taken, RVX_NOT_SUPPORTED when the framing
// or flow control was not, RVX_IO_ERROR when the device does not answer.
int32_t Apply(HANDLE h, const LineSettings &want, bool rateAsked) {
    DCB d{};
    d.DCBlength = sizeof d;
    if (!GetCommState(h, &d)) return RVX_IO_ERROR;
    d.BaudRate = static_cast<DWORD>(want.baud);
    d.fBinary = TRUE;
    d.fParity = want.parity != 0;
    d.fOutxCtsFlow = want.flow == 1;
    d.fOutxDsrFlow = FALSE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fDsrSensitivity = FALSE;
    d.fTXContinueOnXoff = TRUE;
    d.fOutX = want.flow == 2;
    d.fInX = want.flow == 2;
    d.fErrorChar = FALSE;
    d.fNull = FALSE; // XMODEM data holds NUL bytes
    d.fRtsControl = want.flow == 1 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    d.fAbortOnError = FALSE;
    d.XonLim = kDriverQueue / 4;
    d.XoffLim = kDriverQueue / 4;
    d.ByteSize = static_cast<BYTE>(want.dataBits);
    d.Parity = static_cast<BYTE>(want.parity);
    d.StopBits = want.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    if (!SetCommState(h, &d)) return rateAsked ? RVX_BAUD_RATE : RVX_NOT_SUPPORTED;
    DCB got{};
    got.DCBlength = sizeof got;
    if (!GetCommState(h, &got)) return RVX_IO_ERROR;
    if (got.BaudRate != d.BaudRate) return RVX_BAUD_RATE;
    if (got.ByteSize != d.ByteSize || got.Parity != d.Parity || got.StopBits != d.StopBits) return RVX_NOT_SUPPORTED;
    if (static_cast<bool>(got.fOutxCtsFlow) != static_cast<bool>(d.fOutxCtsFlow) ||
        static_cast<bool>(got.fOutX) != static_cast<bool>(d.fOutX) ||
        static_cast<bool>(got.fInX) != static_cast<bool>(d.fInX))
        return RVX_NOT_SUPPORTED;
    return 0;
}

int32_t ComSetLine(Port *port, int32_t code, int32_t value) {
    ComPort *p = Com(port);
    ComPush(p);
    int32_t v = WinCheckLine(code, value);
    if (v < 0) return v;
    LineSettings want = p->line;
    switch (code) {
    case RVX_LINE_BAUD: want.baud = value; break;
    case RVX_LINE_DATABITS: want.dataBits = value; break;
    case RVX_LINE_PARITY: want.parity = value; break;
    case RVX_LINE_STOPBITS: want.stopBits = value; break;
    default: want.flow = value; break;
    }
    int32_t r = Apply(p->handle, want, code == RVX_LINE_BAUD);
    if (r != 0) {
        Apply(p->handle, p->line, false); // back to what was in force
        return r;
    }
    p->line = want;
    return value;
}

// Closing the handle cancels what is still pending on it. An operation that
// does not end even then may still touch the record's OVERLAPPEDs and
// buffers, so the record is left allocated rather than freed under it.
void Release(ComPort *p) {
    g_comInUse[p->number] = false;
    if (p->handle != INVALID_HANDLE_VALUE) CloseHandle(p->handle);
    bool ended = true;
    if (p->writing && !AwaitEnd(&p->writeOv)) ended = false;
    if (p->readStuck && !AwaitEnd(&p->readOv)) ended = false;
    if (!ended) return;
    if (p->readOv.hEvent) CloseHandle(p->readOv.hEvent);
    if (p->writeOv.hEvent) CloseHandle(p->writeOv.hEvent);
    delete p;
}

// What the device takes at once goes out; the rest is dropped, as on POSIX.
// An operation that would not end gets one more bounded cancel, so that its
// record can be freed after all.
void ComClose(Port *port) {
    ComPort *p = Com(port);
    ComPush(p);
    Ended ended;
    if (p->writing && CancelAndCollect(p->handle, &p->writeOv, &ended)) p->writing = false;
    if (p->readStuck && CancelAndCollect(p->handle, &p->readOv, &ended)) p->readStuck = false;
    SetCommTimeouts(p->handle, &p->savedTimeouts);
    SetCommState(p->handle, &p->saved);
    Release(p);
}

const PortOps kComOps = {WinGet, WinPut, WinRxQue, WinTxQue, WinRxFlush, WinTxFlush, ComCts, ComSetLine, WinWait, WinLook, ComClose};

// The port number of "COMn" or "\\.\COMn" (n 1..256, no leading zero), or 0.
int ComNumber(const char *path) {
    if (std::strncmp(path, "\\\\.\\", 4) == 0) path += 4;
    if ((path[0] | 0x20) != 'c' || (path[1] | 0x20) != 'o' || (path[2] | 0x20) != 'm') return 0;
    const char *digits = path + 3;
    if (*digits < '1' || *digits > '9') return 0;
    int n = 0;
    for (const char *c = digits; *c; c++) {
        if (*c < '0' || *c > '9' || c - digits >= 3) return 0;
        n = n * 10 + (*c - '0');
    }
    return n <= 256 ? n : 0;
}

// The account of a CreateFile of the port that failed with err.
int32_t FailToOpen(DWORD err, RvxOpenFailure *why) {
    int32_t e = static_cast<int32_t>(err);
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return Fail(why, RVX_HARDWARE, RVX_WHY_NO_DEVICE, e, "%s", SystemText(e));
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        // A COM port has one opener at a time: refused access is another
        // program holding it (which Windows does not name).
        return Fail(why, RVX_HARDWARE, RVX_WHY_BUSY, e, "busy: %s (another program has the port open)", SystemText(e));
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return Fail(why, RVX_MEMORY, RVX_WHY_SYSTEM, e, "%s", SystemText(e));
    default:
        return Fail(why, RVX_HARDWARE, RVX_WHY_SYSTEM, e, "%s", SystemText(e));
    }
}

} // namespace

int32_t OpenSerialDevice(const char *path, int32_t baud, Port **out, RvxOpenFailure *why) {
    int number = ComNumber(path);
    if (number == 0) {
        if (path[0] == '/')
            return Fail(why, RVX_HARDWARE, RVX_WHY_OTHER_SYSTEM, ERROR_INVALID_NAME,
                        "not a COM port name (a POSIX device path; Windows names its ports COM1..COM256)");
        return Fail(why, RVX_HARDWARE, RVX_WHY_NAME, ERROR_INVALID_NAME, "not a COM port name (COM1..COM256)");
    }
    if (g_comInUse[number]) {
        SetHolder(why, static_cast<int32_t>(GetCurrentProcessId()), "");
        return Fail(why, RVX_HARDWARE, RVX_WHY_BUSY, ERROR_BUSY, "busy: open on another port of this process");
    }
    char name[16];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", number);
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FailToOpen(GetLastError(), why);
    DCB saved{};
    saved.DCBlength = sizeof saved;
    COMMTIMEOUTS savedTimeouts{};
    if (!GetCommState(h, &saved) || !GetCommTimeouts(h, &savedTimeouts)) {
        int32_t err = static_cast<int32_t>(GetLastError());
        CloseHandle(h);
        return Fail(why, RVX_HARDWARE, RVX_WHY_NOT_SERIAL, err, "not a serial device (%s)", SystemText(err));
    }
    if (!WinStandardBaud(baud)) {
        CloseHandle(h);
        return Fail(why, RVX_BAUD_RATE, RVX_WHY_BAUD, ERROR_INVALID_PARAMETER, "%ld baud is not a standard rate",
                    static_cast<long>(baud));
    }
    ComPort *p = new (std::nothrow) ComPort;
    if (!p) {
        CloseHandle(h);
        return FailToOpen(ERROR_NOT_ENOUGH_MEMORY, why);
    }
    p->ops = &kComOps;
    p->steps = &kComSteps;
    p->number = number;
    g_comInUse[number] = true;
    p->handle = h;
    p->saved = saved;
    p->savedTimeouts = savedTimeouts;
    p->line.baud = baud;
    p->readOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    p->writeOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!p->readOv.hEvent || !p->writeOv.hEvent) {
        DWORD err = GetLastError();
        Release(p);
        return FailToOpen(err, why);
    }
    SetupComm(h, kDriverQueue, kDriverQueue); // a request; drivers may ignore it
    COMMTIMEOUTS never{MAXDWORD, 0, 0, 0, 0};
    int32_t r = SetCommTimeouts(h, &never) ? Apply(h, p->line, true) : RVX_IO_ERROR;
    if (r != 0) {
        int32_t err = static_cast<int32_t>(GetLastError());
        SetCommTimeouts(h, &savedTimeouts);
        SetCommState(h, &saved);
        Release(p);
        if (r == RVX_BAUD_RATE)
            return Fail(why, r, RVX_WHY_BAUD, err, "the device refuses %ld baud", static_cast<long>(baud));
        if (r == RVX_NOT_SUPPORTED)
            return Fail(why, r, RVX_WHY_SYSTEM, err, "the device refuses 8 data bits, no parity, 1 stop bit");
        return Fail(why, r, RVX_WHY_SYSTEM, err, "%s", SystemText(err));
    }
    *out = p;
    return 0;
}

} // namespace rvx
