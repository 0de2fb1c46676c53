// A port over POSIX descriptors: one to read, one to write (often the same).
// Shared by ttys (backend_tty.cpp) and by sockets, pipes and the standard
// streams (backend_fd.cpp); each builds its table from the Fd* operations and
// replaces those it does differently.
//
// Invariants:
//   - both descriptors are non-blocking while the port is open;
//   - rx holds bytes already read from the kernel, at most kRxBound;
//   - tx holds bytes handed to put that the kernel has not accepted, at most
//     kTxBound; every operation first writes out what it can;
//   - rxEnded: the input reported end of file, hang-up or an error; writeFailed:
//     a write failed for good. Either one is a hang-up of the whole line: put
//     returns RVX_IO_ERROR at once, get once rx is empty.
//   - idleSinceUs: when a read last found the kernel empty (-1: not since the
//     last wait saw the input ready), and idleSkips how many more reads may be
//     skipped for it. While both last (at most kIdleSkips reads within
//     kIdleReadUs), get and rxQue serve rx alone instead of asking the kernel
//     again: a caller's steps ask several times in a row, and an empty answer a
//     moment ago is still the answer. A wait that sees the input ready reads at
//     once; a caller that spins without waiting reads again after a few calls.
//   - drained: a read since the last poll that saw the input ready came back
//     short, so the kernel held nothing more then. A look (a wait over several
//     ports) does not read such an input again: it only adds it to the poll,
//     which clears drained when the input is ready (bytes, a hang-up, an
//     error); rvxWaitPorts never returns without that poll having been made
//     within the call, so no byte and no hang-up waits longer than one call.
//   - outFullSinceUs: when a write last found the kernel's queue full (-1: not
//     since). For kIdleReadUs after that, the operations do not try to write
//     out tx again; a wait that sees the output ready writes at once.
#pragma once

#include "backend.h"
#include "queue.h"

namespace rvx {

constexpr size_t kRxBound = 4u << 20; // bytes read ahead of the caller
constexpr size_t kTxBound = 4u << 20; // bytes queued beyond what the kernel took
constexpr int64_t kIdleReadUs = 2000;  // how long an empty read stands for the kernel's queue
constexpr int32_t kIdleSkips = 8;      // and for how many reads at most

struct FdPort : Port {
    int in = -1;
    int out = -1;
    bool inIsTty = false;     // a tty read of 0 means "nothing now", not end of file
    bool outIsTty = false;    // modem lines, TIOCOUTQ and tcflush apply
    bool outIsSocket = false; // write with send(MSG_NOSIGNAL)
    bool rxEnded = false;
    bool writeFailed = false;
    int64_t idleSinceUs = -1;
    int32_t idleSkips = 0;
    bool drained = false;
    int64_t outFullSinceUs = -1;
    ByteQueue rx;
    ByteQueue tx;
};

// Sets what FdPort needs to know about the two descriptors (tty, socket).
void FdDescribe(FdPort *p);

// Writes out as much of tx as the kernel takes now.
void FdPushTx(FdPort *p);
// Reads what the kernel holds into rx (up to its bound).
void FdPullRx(FdPort *p);
// Writes what it can, then drops what is left, for a close.
void FdFinalPush(FdPort *p);

int32_t FdGet(Port *port, uint8_t *out, int32_t n);
int32_t FdPut(Port *port, const uint8_t *bytes, int32_t n);
int32_t FdRxQue(Port *port);
int32_t FdTxQue(Port *port);
int32_t FdRxFlush(Port *port);
int32_t FdTxFlush(Port *port);
int32_t FdCts(Port *port);
int32_t FdWait(Port *port, int32_t ms, int32_t have);
int32_t FdLook(Port *port, WaitLook *look);

// Range check of the RVX_LINE_* codes shared by all descriptor kinds: value,
// or RVX_RANGE. RVX_SIM_* codes give RVX_NOT_SUPPORTED.
int32_t FdCheckLine(int32_t code, int32_t value);
// True for the baud rates termios knows (50 .. 4000000).
bool FdStandardBaud(int32_t baud);

} // namespace rvx
