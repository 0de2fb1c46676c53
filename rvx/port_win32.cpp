// The operations shared by every Windows line (see port_win32.h).
#include "port_win32.h"

#include "rvx32.h"

#include <windows.h>

#include <cstdio>

namespace rvx {

namespace {

WinPort *Win(Port *port) { return static_cast<WinPort *>(port); }

bool HungUp(const WinPort *p) { return p->rxEnded || p->writeFailed; }

} // namespace

int32_t WinGet(Port *port, uint8_t *out, int32_t n) {
    WinPort *p = Win(port);
    p->steps->push(p);
    if (p->rx.size() < static_cast<size_t>(n)) p->steps->pull(p);
    if (p->rx.empty()) return HungUp(p) ? RVX_IO_ERROR : 0;
    return static_cast<int32_t>(p->rx.take(out, static_cast<size_t>(n)));
}

int32_t WinPut(Port *port, const uint8_t *bytes, int32_t n) {
    WinPort *p = Win(port);
    p->steps->push(p);
    if (HungUp(p)) return RVX_IO_ERROR;
    if (p->tx.size() + static_cast<size_t>(n) > kWinTxBound) return RVX_BUFFERS;
    p->tx.push(bytes, static_cast<size_t>(n));
    p->steps->push(p);
    return p->writeFailed ? RVX_IO_ERROR : n;
}

int32_t WinRxQue(Port *port) {
    WinPort *p = Win(port);
    p->steps->push(p);
    p->steps->pull(p);
    return static_cast<int32_t>(p->rx.size());
}

int32_t WinTxQue(Port *port) {
    WinPort *p = Win(port);
    p->steps->push(p);
    // Nothing can leave a line that has hung up; saying so here lets a caller
    // that waits for the rest of a packet notice the hang-up.
    if (HungUp(p)) return RVX_IO_ERROR;
    int64_t n = static_cast<int64_t>(p->tx.size()) + p->steps->inFlight(p);
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

int32_t WinRxFlush(Port *port) {
    WinPort *p = Win(port);
    p->steps->push(p);
    p->rx.clear();
    if (!p->rxEnded) p->steps->purgeInput(p);
    return 0;
}

int32_t WinTxFlush(Port *port) {
    WinPort *p = Win(port);
    p->tx.clear();
    p->steps->purgeOutput(p);
    return 0;
}

int32_t WinNoCts(Port *port) {
    Win(port)->steps->push(Win(port));
    return 0;
}

int32_t WinWait(Port *port, int32_t ms, int32_t have) {
    WinPort *p = Win(port);
    uint32_t start = SystemMs();
    // A caller held back by its own full transmit queue has work again once it
    // drains, even when nothing arrives.
    bool sending = !p->tx.empty();
    for (;;) {
        p->steps->push(p);
        p->steps->pull(p);
        int32_t count = static_cast<int32_t>(p->rx.size());
        if (count > have || (sending && p->tx.empty())) return count;
        if (HungUp(p)) return count > 0 ? count : RVX_IO_ERROR;
        int32_t elapsed = static_cast<int32_t>(SystemMs() - start);
        if (elapsed >= ms) return count;
        p->steps->idle(p, ms - elapsed);
    }
}

int32_t WinLook(Port *port, WaitLook *w) {
    WinPort *p = Win(port);
    if (w->first) w->sending = !p->tx.empty();
    w->clearOut();
    p->steps->arm(p);
    p->steps->push(p);
    p->steps->pull(p);
    int32_t count = static_cast<int32_t>(p->rx.size());
    int32_t result = 0;
    if (w->settle(count, p->tx.empty(), HungUp(p), &result)) return result;
    p->steps->sources(p, w);
    return count;
}

void WinNothingToArm(WinPort *) {}

namespace {

// One group of handles waited on by a thread of its own, with the stop event
// last: WaitForMultipleObjects takes at most 64 handles a call.
constexpr DWORD kGroup = MAXIMUM_WAIT_OBJECTS - 1;

struct GroupWait {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0; // without the stop event
    DWORD ms = 0;
    DWORD result = WAIT_TIMEOUT;
};

DWORD WINAPI WaitGroup(void *arg) {
    GroupWait *g = static_cast<GroupWait *>(arg);
    g->result = WaitForMultipleObjects(g->count + 1, g->handles, FALSE, g->ms);
    return 0;
}

} // namespace

bool SleepOnLooks(WaitLook *looks, int32_t n, int64_t timeoutUs) {
    LookObjects list;
    ListObjects(looks, n, &list);
    const int32_t *owner = list.owner;
    const int32_t *slot = list.slot;
    HANDLE handles[512];
    DWORD count = static_cast<DWORD>(list.count);
    for (DWORD k = 0; k < count; k++) {
        WaitLook &w = looks[owner[k]];
        handles[k] = reinterpret_cast<HANDLE>(w.source[slot[k]]);
        w.woke[slot[k]] = 0;
    }
    if (timeoutUs < 0) timeoutUs = 0;
    if (count == 0) {
        SleepUs(static_cast<uint32_t>(timeoutUs < 3600000000 ? timeoutUs : 3600000000));
        return true;
    }
    int64_t ms64 = (timeoutUs + 999) / 1000;
    DWORD ms = ms64 >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms64);
    if (count <= MAXIMUM_WAIT_OBJECTS) {
        DWORD r = WaitForMultipleObjects(count, handles, FALSE, ms);
        if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) looks[owner[r - WAIT_OBJECT_0]].woke[slot[r - WAIT_OBJECT_0]] = 1;
        return true;
    }
    // More handles than one call takes: a thread waits on each group of them
    // and on a stop event; this thread waits for the first to finish, then
    // stops the others.
    static HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    GroupWait groups[(512 + kGroup - 1) / kGroup];
    HANDLE threads[(512 + kGroup - 1) / kGroup];
    DWORD started = 0;
    DWORD groupCount = (count + kGroup - 1) / kGroup;
    if (stop) {
        ResetEvent(stop);
        for (DWORD g = 0; g < groupCount; g++) {
            GroupWait &gw = groups[g];
            gw.count = count - g * kGroup < kGroup ? count - g * kGroup : kGroup;
            for (DWORD k = 0; k < gw.count; k++) gw.handles[k] = handles[g * kGroup + k];
            gw.handles[gw.count] = stop;
            gw.ms = ms;
            gw.result = WAIT_TIMEOUT;
            threads[started] = CreateThread(nullptr, 64 * 1024, WaitGroup, &gw, 0, nullptr);
            if (!threads[started]) break;
            started++;
        }
    }
    if (started < groupCount) {
        // No threads to be had: look at every group without waiting, then
        // sleep a moment on the first, and let the caller look again.
        if (stop) SetEvent(stop);
        if (started) WaitForMultipleObjects(started, threads, TRUE, INFINITE);
        for (DWORD g = 0; g < started; g++) CloseHandle(threads[g]);
        for (DWORD at = 0; at < count; at += MAXIMUM_WAIT_OBJECTS) {
            DWORD k = count - at < MAXIMUM_WAIT_OBJECTS ? count - at : MAXIMUM_WAIT_OBJECTS;
            DWORD r = WaitForMultipleObjects(k, handles + at, FALSE, 0);
            if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + k) {
                looks[owner[at + r - WAIT_OBJECT_0]].woke[slot[at + r - WAIT_OBJECT_0]] = 1;
                return true;
            }
        }
        WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles, FALSE, ms < 1 ? ms : 1);
        return true;
    }
    WaitForMultipleObjects(started, threads, FALSE, INFINITE);
    SetEvent(stop);
    WaitForMultipleObjects(started, threads, TRUE, INFINITE);
    for (DWORD g = 0; g < started; g++) {
        CloseHandle(threads[g]);
        DWORD r = groups[g].result;
        if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + groups[g].count) {
            DWORD k = g * kGroup + (r - WAIT_OBJECT_0);
            looks[owner[k]].woke[slot[k]] = 1;
        }
    }
    return true;
}

int32_t WinCheckLine(int32_t code, int32_t value) {
    if (code == RVX_LINE_BAUD) return WinStandardBaud(value) ? value : RVX_RANGE;
    if (code >= RVX_SIM_LATENCY_MS) return RVX_NOT_SUPPORTED;
    return CheckFrameSetting(code, value);
}

const char *SystemText(int32_t error) {
    static char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    if (n == 0) {
        std::snprintf(text, sizeof text, "system error %ld", static_cast<long>(error));
        return text;
    }
    // "Access is denied.\r\n": the account goes on after it.
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) n--;
    text[n] = '\0';
    return text;
}

// The rates accepted on POSIX, so that a setting means the same on both.
bool WinStandardBaud(int32_t baud) {
    static const int32_t kRates[] = {50,     75,     110,    134,    150,     200,     300,     600,
                                     1200,   1800,   2400,   4800,   9600,    19200,   38400,   57600,
                                     115200, 230400, 460800, 500000, 576000,  921600,  1000000, 1152000,
                                     1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    for (int32_t r : kRates)
        if (r == baud) return true;
    return false;
}

} // namespace rvx
