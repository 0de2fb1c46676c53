// What every Windows line (COM device, tcp: socket, the standard handles) has in
// common: the receive buffer and transmit queue, the hang-up flags, and the
// operations of PortOps built on four per-kind steps. The mirror of fdport.h on
// POSIX; each kind's file supplies its steps and its open and close.
//
// Invariants (as on POSIX):
//   - rx holds bytes already taken from the system, at most kWinRxBound;
//   - tx holds bytes handed to put that the system has not taken yet, at most
//     kWinTxBound; every operation first writes out what it can, so nothing
//     handed to put is dropped while the port is open;
//   - rxEnded or writeFailed is a hang-up of the whole line: put returns
//     RVX_IO_ERROR at once, get once rx is empty.
#pragma once

#include "backend.h"
#include "queue.h"

namespace rvx {

constexpr size_t kWinRxBound = 4u << 20;
constexpr size_t kWinTxBound = 4u << 20;

struct WinPort;

struct WinSteps {
    // Hands what it can of p->tx to the system now, without waiting.
    void (*push)(WinPort *p);
    // Moves what the system holds into p->rx (up to its bound), without waiting.
    void (*pull)(WinPort *p);
    // Bytes taken from tx that are not on the wire yet (in flight, in the
    // driver's queue); 0 where the system cannot tell.
    int32_t (*inFlight)(WinPort *p);
    // Throws away what the system holds unread / unsent.
    void (*purgeInput)(WinPort *p);
    void (*purgeOutput)(WinPort *p);
    // Sleeps until input may be waiting or output may move, at most ms (>= 1).
    void (*idle)(WinPort *p, int32_t ms);
    // For a wait over several ports: resets the signals sources hands out,
    // before a look reads and writes (so that what comes after is signalled
    // again), and after it says what to sleep on (handles, or a moment after
    // which to look again).
    void (*arm)(WinPort *p);
    void (*sources)(WinPort *p, WaitLook *look);
};

struct WinPort : Port {
    const WinSteps *steps = nullptr;
    bool rxEnded = false;
    bool writeFailed = false;
    ByteQueue rx;
    ByteQueue tx;
};

int32_t WinGet(Port *port, uint8_t *out, int32_t n);
int32_t WinPut(Port *port, const uint8_t *bytes, int32_t n);
int32_t WinRxQue(Port *port);
int32_t WinTxQue(Port *port);
int32_t WinRxFlush(Port *port);
int32_t WinTxFlush(Port *port);
int32_t WinNoCts(Port *port); // no modem lines: 0
int32_t WinWait(Port *port, int32_t ms, int32_t have);
int32_t WinLook(Port *port, WaitLook *look);
void WinNothingToArm(WinPort *p);

// Range check of the RVX_LINE_* codes on a line without a UART: value or
// RVX_RANGE; RVX_SIM_* codes give RVX_NOT_SUPPORTED. (The same answers as on
// POSIX.)
int32_t WinCheckLine(int32_t code, int32_t value);
bool WinStandardBaud(int32_t baud);

} // namespace rvx
