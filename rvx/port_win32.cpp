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
    for (;;) {
        p->steps->push(p);
        p->steps->pull(p);
        int32_t count = static_cast<int32_t>(p->rx.size());
        if (count > have) return count;
        if (HungUp(p)) return count > 0 ? count : RVX_IO_ERROR;
        int32_t elapsed = static_cast<int32_t>(SystemMs() - start);
        if (elapsed >= ms) return count;
        p->steps->idle(p, ms - elapsed);
    }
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
