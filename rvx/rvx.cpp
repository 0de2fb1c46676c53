// RVX32's public functions: the table of 256 ports, the argument checks every
// operation shares, and the call into the port's kind (backend.h).
//
// Single-threaded: call from one thread at a time. Nothing here throws across
// the C boundary: a failed allocation inside a kind reads as RVX_MEMORY.
#include "rvx32.h"

#include "backend.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace rvx {

int32_t CheckFrameSetting(int32_t code, int32_t value) {
    switch (code) {
    case RVX_LINE_DATABITS: return value >= 5 && value <= 8 ? value : RVX_RANGE;
    case RVX_LINE_PARITY: return value >= 0 && value <= 4 ? value : RVX_RANGE;
    case RVX_LINE_STOPBITS: return value == 1 || value == 2 ? value : RVX_RANGE;
    case RVX_LINE_FLOW: return value >= 0 && value <= 2 ? value : RVX_RANGE;
    default: return RVX_RANGE;
    }
}

int32_t Fail(RvxOpenFailure *why, int32_t code, int32_t reason, int32_t error, const char *format, ...) {
    why->result = code;
    why->reason = reason;
    why->error = error;
    va_list args;
    va_start(args, format);
    std::vsnprintf(why->text, sizeof why->text, format, args);
    va_end(args);
    return code;
}

void SetHolder(RvxOpenFailure *why, int32_t pid, const char *name) {
    why->holderPid = pid;
    std::snprintf(why->holderName, sizeof why->holderName, "%s", name ? name : "");
}

namespace {

constexpr int32_t kPorts = 256;

Port *g_ports[kPorts];
// Bytes that were already waiting when rvxWait last returned and have not been
// read since: rvxWait returns at once only for bytes beyond these, so a caller
// that leaves a partial packet in the queue sleeps until more of it arrives
// instead of spinning.
int32_t g_seen[kPorts];
// For rvxWaitPorts: since when (pacing clock, us) a virtual line has held
// bytes in the middle of a run that no wait has reported yet (-1: none). Kept
// from call to call, so that a caller that waits often and briefly still has
// them reported within the line's moment, and not only at the end of the run.
int64_t g_heldSinceUs[kPorts];
// Why the last rvxOpen on each port failed (result 0: it did not).
RvxOpenFailure g_openFailure[kPorts];

void Consumed(int32_t port, int32_t n) {
    if (n > 0) g_seen[port] = g_seen[port] > n ? g_seen[port] - n : 0;
}

bool ValidNumber(int32_t port) { return port >= 0 && port < kPorts; }

// The open port, or null with *code set to RVX_BAD_PORT or RVX_NOT_OPEN.
Port *Find(int32_t port, int32_t *code) {
    if (!ValidNumber(port)) {
        *code = RVX_BAD_PORT;
        return nullptr;
    }
    if (!g_ports[port]) *code = RVX_NOT_OPEN;
    return g_ports[port];
}

bool KnownCode(int32_t code) {
    return (code >= RVX_LINE_BAUD && code <= RVX_LINE_FLOW) || (code >= RVX_SIM_LATENCY_MS && code <= RVX_SIM_CTS);
}

template <class F> int32_t Guarded(F f) {
    try {
        return f();
    } catch (...) { // std::bad_alloc from a queue: nothing else throws
        return RVX_MEMORY;
    }
}

} // namespace

} // namespace rvx

using namespace rvx;

extern "C" {

RVX32_API int32_t RVX32_CALL rvxOpen(int32_t port, const char *device, int32_t baud) {
    if (!ValidNumber(port)) return RVX_BAD_PORT;
    RvxOpenFailure *why = &g_openFailure[port];
    *why = RvxOpenFailure{};
    if (g_ports[port]) return Fail(why, RVX_ALREADY_OPEN, RVX_WHY_PORT, 0, "port %d is open already", port);
    if (!device || !*device) return Fail(why, RVX_HARDWARE, RVX_WHY_NAME, 0, "no device named");
    int32_t r = Guarded([&] {
        Port *p = nullptr;
        int32_t code;
        if (std::strncmp(device, "tcp:", 4) == 0)
            code = OpenTcp(device + 4, &p, why);
        else if (std::strncmp(device, "telnet://", 9) == 0)
            code = OpenTelnet(device + 9, false, baud, &p, why);
        else if (std::strncmp(device, "rfc2217://", 10) == 0)
            code = OpenTelnet(device + 10, true, baud, &p, why);
        else if (std::strncmp(device, "fd:", 3) == 0)
            code = OpenFdPair(device + 3, &p, why);
        else if (std::strcmp(device, "-") == 0)
            code = OpenStdio(&p, why);
        else
            code = OpenSerialDevice(device, baud, &p, why);
        if (code == 0) {
            g_ports[port] = p;
            g_seen[port] = 0;
            g_heldSinceUs[port] = -1;
        }
        return code;
    });
    if (r == 0) {
        *why = RvxOpenFailure{};
        return 0;
    }
    // Every failure has an account, whether or not its opener gave one.
    if (why->reason == RVX_WHY_NONE) {
        if (r == RVX_MEMORY)
            Fail(why, r, RVX_WHY_SYSTEM, 0, "out of memory");
        else
            Fail(why, r, RVX_WHY_SYSTEM, 0, "cannot open the device");
    }
    why->result = r;
    return r;
}

RVX32_API int32_t RVX32_CALL rvxOpenError(int32_t port, RvxOpenFailure *failure) {
    if (!ValidNumber(port)) return RVX_BAD_PORT;
    if (!failure) return RVX_RANGE;
    *failure = g_openFailure[port];
    return 0;
}

RVX32_API int32_t RVX32_CALL rvxLink(int32_t portA, int32_t portB) {
    if (!ValidNumber(portA) || !ValidNumber(portB) || portA == portB) return RVX_BAD_PORT;
    if (g_ports[portA] || g_ports[portB]) return RVX_ALREADY_OPEN;
    return Guarded([&] {
        Port *a = nullptr;
        Port *b = nullptr;
        int32_t r = OpenLink(&a, &b);
        if (r == 0) {
            g_ports[portA] = a;
            g_ports[portB] = b;
            g_seen[portA] = g_seen[portB] = 0;
            g_heldSinceUs[portA] = g_heldSinceUs[portB] = -1;
        }
        return r;
    });
}

RVX32_API int32_t RVX32_CALL rvxClose(int32_t port) {
    int32_t code = 0;
    Port *p = Find(port, &code);
    if (!p) return code;
    g_ports[port] = nullptr;
    return Guarded([&] {
        p->ops->close(p);
        return 0;
    });
}

RVX32_API int32_t RVX32_CALL rvxSetLine(int32_t port, int32_t code, int32_t value) {
    int32_t err = 0;
    Port *p = Find(port, &err);
    if (!p) return err;
    if (!KnownCode(code)) return -1;
    return Guarded([&] { return p->ops->setLine(p, code, value); });
}

RVX32_API int32_t RVX32_CALL rvxWait(int32_t port, int32_t ms) {
    int32_t code = 0;
    Port *p = Find(port, &code);
    if (!p) return code;
    return Guarded([&] {
        int32_t have = p->ops->rxQue(p);
        if (have < 0) return have;
        // The kind of line decides when bytes beyond the seen ones are worth
        // returning for: at once on a device, at the end of a run or after a
        // moment on a paced virtual line.
        int32_t seen = g_seen[port] < have ? g_seen[port] : have;
        int32_t r = p->ops->wait(p, ms < 0 ? 0 : ms, seen);
        if (r >= 0) g_seen[port] = r;
        g_heldSinceUs[port] = -1;
        return r;
    });
}

RVX32_API int32_t RVX32_CALL rvxWaitPorts(RvxWaitPort *ports, int32_t count, int32_t ms) {
    if (count < 0 || count > kPorts || (count > 0 && !ports)) return RVX_RANGE;
    if (ms < 0) ms = 0;
    // One look per listed port per round; a port listed twice is looked at
    // twice and reads the same. Single-threaded, so one table serves.
    static WaitLook looks[kPorts];
    Port *open[kPorts];
    for (int32_t i = 0; i < count; i++) {
        int32_t code = 0;
        open[i] = Find(ports[i].port, &code);
        looks[i] = WaitLook{};
        ports[i].result = code;
        ports[i].ready = open[i] ? 0 : 1;
        if (open[i]) {
            looks[i].have = g_seen[ports[i].port];
            looks[i].firstSeenUs = g_heldSinceUs[ports[i].port];
        }
    }
    const uint64_t endUs = SystemUs() + static_cast<uint64_t>(ms) * 1000u;
    int32_t ready = 0;
    bool lastRound = false;
    bool polled = false;  // a sleep (or a poll without one) has asked the system in this call
    for (;;) {
        ready = 0;
        bool noSleep = false;
        bool unread = false;
        int64_t sleepUs = INT64_MAX;
        const int64_t pacingNowUs = PacingNowUs();
        for (int32_t i = 0; i < count; i++) {
            if (!open[i]) {
                ready++;
                continue;
            }
            WaitLook &w = looks[i];
            w.roundUs = pacingNowUs;
            ports[i].result = Guarded([&] { return open[i]->ops->look(open[i], &w); });
            w.first = false;
            if (ports[i].result == RVX_MEMORY) w.ready = true;
            ports[i].ready = w.ready ? 1 : 0;
            if (w.ready) {
                ready++;
                continue;
            }
            noSleep = noSleep || w.noSleep;
            unread = unread || w.unread;
            if (w.retryUs >= 0 && w.retryUs < sleepUs) sleepUs = w.retryUs;
            if (w.dueUs >= 0) {
                int64_t left = w.dueUs - pacingNowUs;
                if (left < sleepUs) sleepUs = left > 0 ? left : 0;
            }
        }
        // Ports whose input a look did not read (found empty before) are asked
        // by a poll before the call returns, even with others ready: a caller
        // kept busy by some lines still hears from the rest.
        if (lastRound || (ready > 0 && (polled || !unread))) break;
        uint64_t nowUs = SystemUs();
        int64_t left = nowUs < endUs ? static_cast<int64_t>(endUs - nowUs) : 0;
        // Out of time, some ports ready already, or a virtual line on a fake
        // clock (which only moves when its caller moves it): one more look,
        // after asking the system without sleeping, so that a descriptor's
        // bytes are not missed.
        if (left == 0 || noSleep || ready > 0) {
            lastRound = true;
            left = 0;
        }
        if (!SleepOnLooks(looks, count, sleepUs < left ? sleepUs : left)) break; // a signal
        polled = true;
    }
    // A ready port has had its wait: what it holds now is reported. One that
    // is not ready holds nothing new, or bytes in the middle of a virtual
    // run that were held back: those stay new for the next wait.
    for (int32_t i = 0; i < count; i++) {
        if (!open[i]) continue;
        int32_t port = ports[i].port;
        if (ports[i].ready) {
            if (ports[i].result >= 0) g_seen[port] = ports[i].result;
            g_heldSinceUs[port] = -1;
        } else {
            g_heldSinceUs[port] = looks[i].firstSeenUs;
        }
    }
    return ready;
}

RVX32_API void RVX32_CALL rvxSetClock(RvxClock clock) { SetPacingClock(clock); }

RVX32_API int32_t RVX32_CALL rvxCTS(int32_t port) {
    int32_t code = 0;
    Port *p = Find(port, &code);
    if (!p) return code;
    return Guarded([&] { return p->ops->cts(p); });
}

RVX32_API int32_t RVX32_CALL rvxGetChar(int32_t port) {
    int32_t code = 0;
    Port *p = Find(port, &code);
    if (!p) return code;
    return Guarded([&] {
        uint8_t byte = 0;
        int32_t r = p->ops->get(p, &byte, 1);
        Consumed(port, r);
        if (r == 1) return static_cast<int32_t>(byte);
        return r == 0 ? RVX_NO_DATA : r;
    });
}

RVX32_API int32_t RVX32_CALL rvxGetBuffer(int32_t port, char *buffer, int32_t count) {
    int32_t code = 0;
    Port *p = Find(port, &code);
    if (!p) return code;
    if (count < 0 || (count > 0 && !buffer)) return RVX_RANGE;
    if (count == 0) return 0;
    return Guarded([&] {
        int32_t r = p->ops->get(p, reinterpret_cast<uint8_t *>(buffer), count);
        Consumed(port, r);
        return r;
    });
}

// Takes a byte as unsigned (0..255) or as a signed char (-128..-1).
RVX32_API int32_t RVX32_CALL rvxPutChar(int32_t port, int32_t byte) {
    int32_t code = 0;
    Port *p = Find(port, &code);
    if (!p) return code;
    if (byte < -128 || byte > 255) return RVX_RANGE;
    return Guarded([&] {
        uint8_t b = static_cast<uint8_t>(byte);
        int32_t r = p->ops->put(p, &b, 1);
        return r == 1 ? static_cast<int32_t>(b) : r;
    });
}

RVX32_API int32_t RVX32_CALL rvxPutBuffer(int32_t port, const char *buffer, int32_t count) {
    int32_t code = 0;
    Port *p = Find(port, &code);
    if (!p) return code;
    if (count < 0 || (count > 0 && !buffer)) return RVX_RANGE;
    return Guarded([&] {
        if (count == 0) {
            p->ops->txQue(p); // still writes out what is queued
            return 0;
        }
        return p->ops->put(p, reinterpret_cast<const uint8_t *>(buffer), count);
    });
}

RVX32_API int32_t RVX32_CALL rvxRxFlush(int32_t port) {
    int32_t code = 0;
    Port *p = Find(port, &code);
    if (!p) return code;
    g_seen[port] = 0;
    g_heldSinceUs[port] = -1;
    return Guarded([&] { return p->ops->rxFlush(p); });
}

RVX32_API int32_t RVX32_CALL rvxRxQue(int32_t port) {
    int32_t code = 0;
    Port *p = Find(port, &code);
    if (!p) return code;
    return Guarded([&] { return p->ops->rxQue(p); });
}

RVX32_API int32_t RVX32_CALL rvxTxFlush(int32_t port) {
    int32_t code = 0;
    Port *p = Find(port, &code);
    if (!p) return code;
    return Guarded([&] { return p->ops->txFlush(p); });
}

RVX32_API int32_t RVX32_CALL rvxTxQue(int32_t port) {
    int32_t code = 0;
    Port *p = Find(port, &code);
    if (!p) return code;
    return Guarded([&] { return p->ops->txQue(p); });
}

} // extern "C"
