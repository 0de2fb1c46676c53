// The operations shared by every port over POSIX descriptors (see fdport.h).
#include "fdport.h"

#include "rvx32.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace rvx {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// RxFlush reads and discards what a pipe or socket holds, but not forever
// when the peer keeps sending.
constexpr size_t kDiscardLimit = 16u << 20;

FdPort *Fd(Port *port) { return static_cast<FdPort *>(port); }

bool HungUp(const FdPort *p) { return p->rxEnded || p->writeFailed; }

// A tty with VMIN 0 answers read() with 0 both when it is idle and when it has
// been hung up; only poll() tells the two apart.
bool TtyHungUp(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) < 0) return false;
    return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// One read into buf: >0 bytes, 0 nothing now, -1 the input has ended.
long ReadSome(FdPort *p, uint8_t *buf, size_t n) {
    for (;;) {
        ssize_t r = read(p->in, buf, n);
        if (r > 0) return r;
        if (r == 0) {
            if (p->inIsTty && !TtyHungUp(p->in)) return 0;
            return -1; // end of file on a pipe or socket, or a hung-up tty
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1; // EIO (pty peer closed, adapter gone), ECONNRESET, EBADF ...
    }
}

} // namespace

void FdDescribe(FdPort *p) {
    p->inIsTty = isatty(p->in) == 1;
    p->outIsTty = isatty(p->out) == 1;
    struct stat st {};
    p->outIsSocket = fstat(p->out, &st) == 0 && S_ISSOCK(st.st_mode);
}

void FdPushTx(FdPort *p) {
    if (p->tx.empty()) return;
    if (p->outFullSinceUs >= 0 && static_cast<int64_t>(SystemUs()) - p->outFullSinceUs < kIdleReadUs) return;
    p->outFullSinceUs = -1;
    while (!p->tx.empty() && !p->writeFailed) {
        ssize_t r;
        if (p->outIsSocket)
            r = send(p->out, p->tx.front(), p->tx.size(), MSG_NOSIGNAL);
        else
            r = write(p->out, p->tx.front(), p->tx.size());
        if (r > 0) {
            p->tx.pop(static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            p->outFullSinceUs = static_cast<int64_t>(SystemUs());
            return;
        }
        p->writeFailed = true; // EPIPE, ECONNRESET, EIO ...
    }
}

void FdPullRx(FdPort *p) {
    if (p->idleSkips > 0 && static_cast<int64_t>(SystemUs()) - p->idleSinceUs < kIdleReadUs) {
        p->idleSkips--;
        return;
    }
    uint8_t buf[kReadChunk];
    while (!p->rxEnded && p->rx.size() < kRxBound) {
        size_t room = kRxBound - p->rx.size();
        size_t want = room < kReadChunk ? room : kReadChunk;
        long r = ReadSome(p, buf, want);
        if (r < 0) {
            p->rxEnded = true;
            return;
        }
        if (r > 0) p->rx.push(buf, static_cast<size_t>(r));
        if (static_cast<size_t>(r) < want) {  // the kernel had no more
            p->drained = true;
            p->idleSinceUs = static_cast<int64_t>(SystemUs());
            p->idleSkips = kIdleSkips;
            return;
        }
    }
}

void FdFinalPush(FdPort *p) {
    p->outFullSinceUs = -1;  // a last try, whatever the one before found
    FdPushTx(p);
    p->tx.clear();
}

int32_t FdGet(Port *port, uint8_t *out, int32_t n) {
    FdPort *p = Fd(port);
    FdPushTx(p);
    if (p->rx.size() < static_cast<size_t>(n)) FdPullRx(p);
    if (p->rx.empty()) return HungUp(p) ? RVX_IO_ERROR : 0;
    return static_cast<int32_t>(p->rx.take(out, static_cast<size_t>(n)));
}

int32_t FdPut(Port *port, const uint8_t *bytes, int32_t n) {
    FdPort *p = Fd(port);
    FdPushTx(p);
    if (HungUp(p)) return RVX_IO_ERROR;
    if (p->tx.size() + static_cast<size_t>(n) > kTxBound) return RVX_BUFFERS;
    p->tx.push(bytes, static_cast<size_t>(n));
    FdPushTx(p);
    if (p->writeFailed) return RVX_IO_ERROR;
    return n;
}

int32_t FdRxQue(Port *port) {
    FdPort *p = Fd(port);
    FdPushTx(p);
    FdPullRx(p);
    return static_cast<int32_t>(p->rx.size());
}

int32_t FdTxQue(Port *port) {
    FdPort *p = Fd(port);
    FdPushTx(p);
    // Nothing can leave a line that has hung up; saying so here lets a caller
    // that waits for the rest of a packet notice the hang-up.
    if (HungUp(p)) return RVX_IO_ERROR;
    int64_t n = static_cast<int64_t>(p->tx.size());
    int pending = 0;
    if (p->outIsTty && ioctl(p->out, TIOCOUTQ, &pending) == 0 && pending > 0) n += pending;
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

int32_t FdRxFlush(Port *port) {
    FdPort *p = Fd(port);
    FdPushTx(p);
    p->rx.clear();
    if (p->rxEnded) return 0;
    if (p->inIsTty) {
        tcflush(p->in, TCIFLUSH);
        return 0;
    }
    uint8_t buf[kReadChunk];
    for (size_t discarded = 0; discarded < kDiscardLimit;) {
        long r = ReadSome(p, buf, sizeof buf);
        if (r < 0) {
            p->rxEnded = true;
            break;
        }
        if (r == 0) break;
        discarded += static_cast<size_t>(r);
    }
    return 0;
}

int32_t FdTxFlush(Port *port) {
    FdPort *p = Fd(port);
    p->tx.clear();
    if (p->outIsTty) tcflush(p->out, TCOFLUSH);
    return 0;
}

int32_t FdCts(Port *port) {
    FdPort *p = Fd(port);
    FdPushTx(p);
    int bits = 0;
    // A pty, a pipe or a socket has no modem lines: CTS reads as off.
    if (!p->outIsTty || ioctl(p->out, TIOCMGET, &bits) != 0) return 0;
    return (bits & TIOCM_CTS) ? 1 : 0;
}

int32_t FdWait(Port *port, int32_t ms, int32_t have) {
    FdPort *p = Fd(port);
    uint32_t start = SystemMs();
    // A caller held back by its own full transmit queue has work again once it
    // drains, even when nothing arrives.
    bool sending = !p->tx.empty();
    for (;;) {
        FdPushTx(p);
        FdPullRx(p);
        int32_t count = static_cast<int32_t>(p->rx.size());
        if (count > have || (sending && p->tx.empty())) return count;
        if (HungUp(p)) return count > 0 ? count : RVX_IO_ERROR;
        int32_t elapsed = static_cast<int32_t>(SystemMs() - start);
        if (elapsed >= ms) return count;

        pollfd fds[2];
        nfds_t nfds = 0;
        bool wantOut = !p->tx.empty();
        fds[nfds++] = pollfd{p->in, static_cast<short>(POLLIN | (wantOut && p->out == p->in ? POLLOUT : 0)), 0};
        if (wantOut && p->out != p->in) fds[nfds++] = pollfd{p->out, POLLOUT, 0};
        int ready = poll(fds, nfds, ms - elapsed);
        // A signal ends the wait: the caller may have one to act on.
        if (ready < 0) return count;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            p->idleSkips = 0;
            p->drained = false;
        }
        for (nfds_t i = 0; i < nfds; i++)
            if (fds[i].fd == p->out && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) p->outFullSinceUs = -1;
    }
}

int32_t FdLook(Port *port, WaitLook *w) {
    FdPort *p = Fd(port);
    // What woke the sleep before this look, as FdWait's poll() tells it.
    for (int32_t i = 0; i < w->sources; i++) {
        if (w->source[i] == p->in && (w->woke[i] & (POLLIN | POLLHUP | POLLERR))) {
            p->idleSkips = 0;
            p->drained = false;
        }
        if (w->source[i] == p->out && (w->woke[i] & (POLLOUT | POLLERR | POLLHUP))) p->outFullSinceUs = -1;
    }
    if (w->first) w->sending = !p->tx.empty();
    w->clearOut();
    FdPushTx(p);
    // An input found empty is asked again by the poll alone: with many busy
    // lines, a read each look would mostly find nothing (a read and, on a tty,
    // a poll of its own to tell idle from hung up).
    const bool unread = p->drained && !p->rxEnded;
    if (!unread) FdPullRx(p);
    int32_t count = static_cast<int32_t>(p->rx.size());
    int32_t result = 0;
    if (w->settle(count, p->tx.empty(), HungUp(p), &result)) return result;
    w->unread = unread;
    bool wantOut = !p->tx.empty();
    w->add(p->in, static_cast<int16_t>(POLLIN | (wantOut && p->out == p->in ? POLLOUT : 0)));
    if (wantOut && p->out != p->in) w->add(p->out, POLLOUT);
    return count;
}

bool SleepOnLooks(WaitLook *looks, int32_t n, int64_t timeoutUs) {
    LookObjects list;
    ListObjects(looks, n, &list);
    pollfd fds[512];
    nfds_t nfds = static_cast<nfds_t>(list.count);
    for (nfds_t k = 0; k < nfds; k++) {
        const WaitLook &w = looks[list.owner[k]];
        fds[k] = pollfd{static_cast<int>(w.source[list.slot[k]]), w.events[list.slot[k]], 0};
    }
    if (timeoutUs < 0) timeoutUs = 0;
    if (nfds == 0) {
        // SleepUs takes 32 bits of microseconds: a longer sleep ends early and
        // the caller looks again.
        SleepUs(static_cast<uint32_t>(timeoutUs < 3600000000 ? timeoutUs : 3600000000));
        return true;
    }
#if defined(__linux__)
    // ppoll sleeps to the microsecond: a virtual line's next byte is due in
    // less than one at high rates.
    timespec ts{static_cast<time_t>(timeoutUs / 1000000), static_cast<long>(timeoutUs % 1000000) * 1000};
    int ready = ppoll(fds, nfds, &ts, nullptr);
#else
    int64_t ms = (timeoutUs + 999) / 1000;
    int ready = poll(fds, nfds, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
#endif
    if (ready < 0) return errno != EINTR; // a signal: the caller may have one to act on
    for (nfds_t k = 0; k < nfds; k++) looks[list.owner[k]].woke[list.slot[k]] = ready > 0 ? fds[k].revents : 0;
    return true;
}

int32_t FdCheckLine(int32_t code, int32_t value) {
    if (code == RVX_LINE_BAUD) return FdStandardBaud(value) ? value : RVX_RANGE;
    if (code >= RVX_SIM_LATENCY_MS) return RVX_NOT_SUPPORTED;
    return CheckFrameSetting(code, value);
}

const char *SystemText(int32_t error) { return std::strerror(error); }

bool FdStandardBaud(int32_t baud) {
    static const int32_t kRates[] = {50,     75,     110,    134,    150,     200,     300,     600,
                                     1200,   1800,   2400,   4800,   9600,    19200,   38400,   57600,
                                     115200, 230400, 460800, 500000, 576000,  921600,  1000000, 1152000,
                                     1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    for (int32_t r : kRates)
        if (r == baud) return true;
    return false;
}

} // namespace rvx
