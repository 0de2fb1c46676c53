// The interface between the port table (rvx.cpp) and the kinds of line behind it.
//
// Every open port is a Port: a pointer to its kind's table of operations, at the
// start of a larger struct that kind owns (a descriptor port, a tty, one end of
// a virtual cable). rvx.cpp checks the port number and that the port is open,
// then calls through the table; the kind does the rest.
//
// Each kind lives in its own file. The functions that open a kind are declared
// here; a platform supplies those it can (on POSIX: backend_tty.cpp for device
// paths, backend_fd.cpp for tcp:, "-" and fd:), so a Windows build swaps files
// in CMake and nothing here changes. backend_virtual.cpp is portable.
//
// Single-threaded: the whole component is called from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rvx32.h"

namespace rvx {

struct Port;
struct WaitLook;

struct PortOps {
    // Moves up to n (>= 1) received bytes into out. Returns the number moved,
    // 0 when none is waiting, or RVX_IO_ERROR once the line has hung up and
    // nothing received before that is left.
    int32_t (*get)(Port *port, uint8_t *out, int32_t n);
    // Queues all n (>= 1) bytes or none: returns n, RVX_BUFFERS when the queue
    // would exceed its bound, RVX_IO_ERROR after a hang-up.
    int32_t (*put)(Port *port, const uint8_t *bytes, int32_t n);
    int32_t (*rxQue)(Port *port);
    int32_t (*txQue)(Port *port);
    int32_t (*rxFlush)(Port *port);
    int32_t (*txFlush)(Port *port);
    int32_t (*cts)(Port *port);
    // code is one of the RVX_LINE_* or RVX_SIM_* codes (rvx.cpp has refused
    // unknown ones). Returns value, RVX_RANGE, RVX_BAUD_RATE, RVX_NOT_SUPPORTED.
    int32_t (*setLine)(Port *port, int32_t code, int32_t value);
    // ms >= 0. Waits until more than `have` bytes are waiting, or ms pass, or the
    // line hangs up; returns at once when more are waiting already, except that
    // a paced virtual line reports bytes in the middle of a run a moment late.
    // Returns the receive count, or RVX_IO_ERROR after a hang-up with nothing
    // left to read.
    int32_t (*wait)(Port *port, int32_t ms, int32_t have);
    // One look of a wait over several ports (rvxWaitPorts), without sleeping:
    // writes out and reads in what it can, as wait does between its sleeps,
    // and sets look->ready when a wait would end now (by wait's rules, with
    // look->have as its `have`); otherwise fills in what the thread is to sleep
    // on for this port. Returns what wait would return now.
    int32_t (*look)(Port *port, WaitLook *look);
    // Releases the device and frees the port.
    void (*close)(Port *port);
};

struct Port {
    const PortOps *ops;
};

// One port's part in a wait over several ports. rvx.cpp clears it and sets
// have before the first look of a call; the kind keeps its state of the call
// in it from look to look; each look that finds the port not ready says what
// would make it ready: up to two system objects to sleep on (descriptors with
// poll() events on POSIX, waitable HANDLEs on Windows), a time on the pacing
// clock, or a moment after which to look again. The platform's sleep
// (SleepOnLooks) writes back which objects woke it, for the next look.
struct WaitLook {
    int32_t have = 0;         // in: bytes already reported, as wait's `have`
    bool first = true;        // the first look of the call
    int64_t roundUs = -1;     // in: the pacing clock (PacingNowUs), read once for the
                              // round of looks, so that 256 virtual lines do not read
                              // the system clock 256 times a round
    // The kind's own, from look to look within the call.
    bool sending = false;     // the transmit queue was not empty at the first look
    int64_t firstSeenUs = -1; // a virtual line: when bytes beyond have were first seen
                              // (pacing clock); rvx.cpp carries it from call to call
    // Out of each look.
    bool ready = false;
    int32_t sources = 0;      // objects in source[0 .. sources-1]
    intptr_t source[2] = {};  // a descriptor (POSIX) or a HANDLE (Windows)
    int16_t events[2] = {};   // POSIX: the poll() events wanted of each
    int16_t woke[2] = {};     // POSIX: the poll() events that came; Windows: 1 signalled
    int64_t dueUs = -1;       // look again at this pacing clock time (PacingNowUs); -1 none
    int64_t retryUs = -1;     // look again after this many microseconds; -1 none
    bool noSleep = false;     // a virtual line on a fake clock: sleeping would not help
    bool unread = false;      // the look did not read: the input was found empty since
                              // the last sleep, and only the next sleep's poll tells more
    void clearOut() {
        ready = false;
        sources = 0;
        dueUs = retryUs = -1;
        noSleep = false;
        unread = false;
    }
    // What a descriptor or Windows look decides once it has written and read
    // what it could, by wait's rules: ready for bytes beyond have, for a
    // transmit queue that drained, for a hang-up. True when ready, with
    // *result what wait would return.
    bool settle(int32_t count, bool txEmpty, bool hungUp, int32_t *result) {
        if (count > have || (sending && txEmpty) || hungUp) {
            ready = true;
            *result = count > 0 || !hungUp ? count : RVX_IO_ERROR;
            return true;
        }
        return false;
    }
    // Adds an object to sleep on (at most two).
    void add(intptr_t object, int16_t wanted) {
        if (sources < 2) {
            source[sources] = object;
            events[sources] = wanted;
            woke[sources] = 0;
            sources++;
        }
    }
};

// The objects of looks[0 .. n-1] in one list, as a platform's sleep takes
// them: object k is source slot[k] of looks[owner[k]]. At most 256 ports of
// two objects each.
struct LookObjects {
    int32_t count = 0;
    int32_t owner[512];
    int32_t slot[512];
};

inline void ListObjects(const WaitLook *looks, int32_t n, LookObjects *out) {
    out->count = 0;
    for (int32_t i = 0; i < n; i++)
        for (int32_t j = 0; j < looks[i].sources && out->count < 512; j++) {
            out->owner[out->count] = i;
            out->slot[out->count] = j;
            out->count++;
        }
}

// Sleeps until one of the objects of looks[0 .. n-1] is ready or timeoutUs
// (>= 0) has passed, and notes in each look which of its objects woke it.
// Without objects it sleeps the whole time on SleepUs. Returns false when a
// signal ended it early (POSIX). (fdport.cpp, port_win32.cpp)
bool SleepOnLooks(WaitLook *looks, int32_t n, int64_t timeoutUs);

// Openers. Each returns 0 and sets *out, or a negative RVX_* code and leaves
// *out alone; a failure says why in *why (through Fail below), which rvx.cpp
// has cleared before the call.
int32_t OpenSerialDevice(const char *path, int32_t baud, Port **out, RvxOpenFailure *why); // a device path
int32_t OpenTcp(const char *hostPort, Port **out, RvxOpenFailure *why);                     // after "tcp:"
// After "telnet://" (comPort false) or "rfc2217://" (true): a tcp: connection
// with Telnet over it; rfc2217 sets the server's line to baud, 8N1
// (backend_telnet.cpp, portable over each platform's OpenTcp).
int32_t OpenTelnet(const char *hostPort, bool comPort, int32_t baud, Port **out, RvxOpenFailure *why);
int32_t OpenStdio(Port **out, RvxOpenFailure *why);                                         // "-"
int32_t OpenFdPair(const char *numbers, Port **out, RvxOpenFailure *why);                   // after "fd:"
int32_t OpenLink(Port **a, Port **b);                                                       // rvxLink

// Records a failure to open: reason (RVX_WHY_*), the system's error number (0
// none) and the text, formatted as printf does and cut to fit. Returns code, so
// that an opener can `return Fail(...)`. (rvx.cpp)
int32_t Fail(RvxOpenFailure *why, int32_t code, int32_t reason, int32_t error, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;
// Names the process that holds a busy line (pid 0: unknown; name may be null).
void SetHolder(RvxOpenFailure *why, int32_t pid, const char *name);

// The system's text for an error number of its own (strerror on POSIX,
// FormatMessage on Windows, without a closing period or line end). The text
// lives until the next call. (fdport.cpp, port_win32.cpp)
const char *SystemText(int32_t error);

// Range check of RVX_LINE_DATABITS, _PARITY, _STOPBITS and _FLOW, the same on
// every kind of line: value, or RVX_RANGE. (rvx.cpp)
int32_t CheckFrameSetting(int32_t code, int32_t value);

// The operating system's clock and sleep (clock_posix.cpp, clock_win32.cpp).
uint32_t SystemMs();         // monotonic milliseconds, wraps
uint64_t SystemUs();         // monotonic microseconds, never wraps in practice
void SleepMs(uint32_t ms);   // sleeps about ms milliseconds
void SleepUs(uint32_t us);   // sleeps about us microseconds (Windows: whole ms)

// The clock that paces virtual lines, in microseconds: the system's own
// microsecond clock, or the millisecond clock installed by rvxSetClock (moving
// in steps of 1000), carried in 64 bits so due times never wrap. It never goes
// backwards: a step back of the raw clock is ignored until it passes the last
// reading again. (backend_virtual.cpp)
void SetPacingClock(uint32_t (*clock)());
bool PacingClockIsFake();
int64_t PacingNowUs();

} // namespace rvx
