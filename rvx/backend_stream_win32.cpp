// Lines on Windows that are not opened by a device name: "tcp:HOST:PORT" (a raw
// TCP connection through Winsock) and "-" (the process's standard input and
// output, from GetStdHandle). As on POSIX no UART settings apply: RVX_LINE_*
// values are range-checked and otherwise ignored, and CTS reads 0.
//
// "fd:" names POSIX descriptors and has no meaning here: rvxOpen answers
// RVX_HARDWARE.
//
// The standard handles: input may be a pipe or a file (read to its end, which
// is a hang-up as on POSIX), read by a thread of the port's own so that no call
// waits; a console is refused (RVX_HARDWARE). Output is written with WriteFile,
// which for a pipe waits while the pipe is full: Windows has no non-blocking
// mode for the anonymous pipes a parent hands its child. The handles stay the
// program's: rvxClose leaves them open.
#include "port_win32.h"

#include "rvx32.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace rvx {

namespace {

constexpr int kConnectMs = 10000;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kDiscardLimit = 16u << 20; // what RxFlush reads away from a socket at most

int32_t StreamSetLine(Port *port, int32_t code, int32_t value) {
    WinPort *p = static_cast<WinPort *>(port);
    p->steps->push(p);
    return WinCheckLine(code, value);
}

int32_t NothingInFlight(WinPort *) { return 0; }
void NothingToPurge(WinPort *) {}

// ------------------------------------------------------------------ tcp:

struct TcpPort : WinPort {
    SOCKET s = INVALID_SOCKET;
    // Signalled by Winsock when the socket can be read, written again or has
    // closed; made at the first wait over several ports that holds this one.
    WSAEVENT event = WSA_INVALID_EVENT;
};

TcpPort *Tcp(WinPort *p) { return static_cast<TcpPort *>(p); }

bool WouldBlock() {
    int err = WSAGetLastError();
    return err == WSAEWOULDBLOCK || err == WSAEINTR;
}

void TcpPush(WinPort *wp) {
    TcpPort *p = Tcp(wp);
    while (!p->tx.empty() && !p->writeFailed) {
        size_t n = p->tx.size() < kChunk ? p->tx.size() : kChunk;
        int r = send(p->s, reinterpret_cast<const char *>(p->tx.front()), static_cast<int>(n), 0);
        if (r > 0) {
            p->tx.pop(static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && WouldBlock()) return;
        p->writeFailed = true;
    }
}

void TcpPull(WinPort *wp) {
    TcpPort *p = Tcp(wp);
    char buf[kChunk];
    while (!p->rxEnded && p->rx.size() < kWinRxBound) {
        size_t room = kWinRxBound - p->rx.size();
        int want = static_cast<int>(room < kChunk ? room : kChunk);
        int r = recv(p->s, buf, want, 0);
        if (r > 0) {
            p->rx.push(reinterpret_cast<uint8_t *>(buf), static_cast<size_t>(r));
            if (r < want) return;
            continue;
        }
        if (r < 0 && WouldBlock()) return;
        p->rxEnded = true; // closed by the peer, reset
    }
}

void TcpPurgeInput(WinPort *wp) {
    TcpPort *p = Tcp(wp);
    char buf[kChunk];
    for (size_t discarded = 0; discarded < kDiscardLimit;) {
        int r = recv(p->s, buf, sizeof buf, 0);
        if (r > 0) {
            discarded += static_cast<size_t>(r);
            continue;
        }
        if (r == 0 || !WouldBlock()) p->rxEnded = true;
        return;
    }
}

void TcpIdle(WinPort *wp, int32_t ms) {
    TcpPort *p = Tcp(wp);
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_SET(p->s, &readable);
    if (!p->tx.empty()) FD_SET(p->s, &writable);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    select(0, &readable, &writable, nullptr, &tv);
}

// Clears what Winsock noted so far: the reads and writes of the look that
// follows take it all, and whatever comes after them signals the event anew
// (FD_READ after each recv that left bytes, FD_WRITE after a send that would
// have blocked).
void TcpArm(WinPort *wp) {
    TcpPort *p = Tcp(wp);
    if (p->event == WSA_INVALID_EVENT) {
        p->event = WSACreateEvent();
        if (p->event == WSA_INVALID_EVENT) return;
        if (WSAEventSelect(p->s, p->event, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
            WSACloseEvent(p->event);
            p->event = WSA_INVALID_EVENT;
        }
        return;
    }
    WSANETWORKEVENTS seen;
    WSAEnumNetworkEvents(p->s, p->event, &seen);
}

void TcpSources(WinPort *wp, WaitLook *w) {
    TcpPort *p = Tcp(wp);
    if (p->event != WSA_INVALID_EVENT)
        w->add(reinterpret_cast<intptr_t>(p->event), 0);
    else
        w->retryUs = 1000; // no event to be had: look again in a moment
}

const WinSteps kTcpSteps = {TcpPush, TcpPull, NothingInFlight, TcpPurgeInput, NothingToPurge, TcpIdle, TcpArm, TcpSources};

void TcpClose(Port *port) {
    TcpPort *p = static_cast<TcpPort *>(port);
    TcpPush(p); // what the socket takes at once goes out; the rest is dropped
    closesocket(p->s);
    if (p->event != WSA_INVALID_EVENT) WSACloseEvent(p->event);
    delete p;
}

const PortOps kTcpOps = {WinGet, WinPut, WinRxQue, WinTxQue, WinRxFlush, WinTxFlush, WinNoCts, StreamSetLine, WinWait, WinLook, TcpClose};

bool WinsockReady() {
    static bool ready = false;
    if (!ready) {
        WSADATA data;
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    return ready;
}

// One non-blocking connect, waited for up to kConnectMs. Returns the socket,
// or INVALID_SOCKET with the reason in *error (a WSA error code).
SOCKET ConnectOne(const addrinfo *ai, int *error) {
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return s;
    }
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            *error = WSAGetLastError();
            closesocket(s);
            return INVALID_SOCKET;
        }
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv{kConnectMs / 1000, 0};
        int err = 0;
        int len = sizeof err;
        int ready = select(0, nullptr, &writable, &failed, &tv);
        if (ready <= 0 || !FD_ISSET(s, &writable) ||
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0 || err != 0) {
            // A refused connect shows in the failed set with its error in SO_ERROR.
            if (ready > 0 && err == 0)
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len);
            *error = ready == 0 ? WSAETIMEDOUT : ready < 0 ? WSAGetLastError() : err != 0 ? err : WSAECONNREFUSED;
            closesocket(s);
            return INVALID_SOCKET;
        }
    }
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    return s;
}

int32_t BadTcpName(RvxOpenFailure *why, const char *what) {
    return Fail(why, RVX_HARDWARE, RVX_WHY_NAME, ERROR_INVALID_NAME, "not tcp:HOST:PORT (%s)", what);
}

// ------------------------------------------------------------------ "-"

// Standard input is read by a thread of its own: neither Windows nor Wine can
// read an anonymous pipe without waiting (PeekNamedPipe, the usual way to ask
// what is there, fails with error 50 under Wine on the Unix pipe it is given).
// The thread blocks in ReadFile and hands what it gets to the port under a lock;
// the port's calls only take from that buffer.
struct StdinReader {
    CRITICAL_SECTION lock;
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE arrived = nullptr; // set when bytes or the end arrive
    ByteQueue bytes;          // read by the thread, not yet taken by the port
    bool ended = false;       // end of the file or pipe, or a read error
    bool closing = false;     // the port is gone: the thread stops at its next read
    LONG refs = 2;            // the port and the thread
};

void Unref(StdinReader *r) {
    if (InterlockedDecrement(&r->refs) != 0) return;
    DeleteCriticalSection(&r->lock);
    CloseHandle(r->arrived);
    delete r;
}

DWORD WINAPI ReadStdin(void *arg) {
    StdinReader *r = static_cast<StdinReader *>(arg);
    static uint8_t buf[kChunk];
    for (;;) {
        EnterCriticalSection(&r->lock);
        bool closing = r->closing;
        bool full = r->bytes.size() >= kWinRxBound;
        LeaveCriticalSection(&r->lock);
        if (closing) break;
        if (full) { // the port is not reading: wait for room
            Sleep(5);
            continue;
        }
        DWORD got = 0;
        bool ok = ReadFile(r->in, buf, sizeof buf, &got, nullptr) && got > 0;
        EnterCriticalSection(&r->lock);
        if (ok)
            r->bytes.push(buf, got);
        else
            r->ended = true;
        LeaveCriticalSection(&r->lock);
        SetEvent(r->arrived);
        if (!ok) break;
    }
    Unref(r);
    return 0;
}

struct StdioPort : WinPort {
    HANDLE out = INVALID_HANDLE_VALUE;
    StdinReader *reader = nullptr;
};

StdioPort *Stdio(WinPort *p) { return static_cast<StdioPort *>(p); }

void StdioPush(WinPort *wp) {
    StdioPort *p = Stdio(wp);
    while (!p->tx.empty() && !p->writeFailed) {
        DWORD n = static_cast<DWORD>(p->tx.size() < kChunk ? p->tx.size() : kChunk);
        DWORD done = 0;
        if (!WriteFile(p->out, p->tx.front(), n, &done, nullptr) || done == 0) {
            p->writeFailed = true; // the reader is gone
            return;
        }
        p->tx.pop(done);
    }
}

void StdioPull(WinPort *wp) {
    StdioPort *p = Stdio(wp);
    StdinReader *r = p->reader;
    EnterCriticalSection(&r->lock);
    size_t room = kWinRxBound > p->rx.size() ? kWinRxBound - p->rx.size() : 0;
    size_t n = r->bytes.size() < room ? r->bytes.size() : room;
    p->rx.push(r->bytes.front(), n);
    r->bytes.pop(n);
    if (r->ended && r->bytes.empty()) p->rxEnded = true;
    ResetEvent(r->arrived);
    LeaveCriticalSection(&r->lock);
}

void StdioPurgeInput(WinPort *wp) {
    StdinReader *r = Stdio(wp)->reader;
    EnterCriticalSection(&r->lock);
    r->bytes.clear();
    LeaveCriticalSection(&r->lock);
}

void StdioIdle(WinPort *wp, int32_t ms) {
    WaitForSingleObject(Stdio(wp)->reader->arrived, static_cast<DWORD>(ms));
}

// StdioPull resets the reader's event as it takes the bytes: what the thread
// reads after that signals it again.
void StdioSources(WinPort *wp, WaitLook *w) { w->add(reinterpret_cast<intptr_t>(Stdio(wp)->reader->arrived), 0); }

const WinSteps kStdioSteps = {StdioPush, StdioPull, NothingInFlight, StdioPurgeInput, NothingToPurge, StdioIdle, WinNothingToArm, StdioSources};

// The handles stay the program's; the reading thread ends at its next read
// (one more block of standard input may be read by it and dropped).
void StdioClose(Port *port) {
    StdioPort *p = static_cast<StdioPort *>(port);
    StdioPush(p);
    EnterCriticalSection(&p->reader->lock);
    p->reader->closing = true;
    LeaveCriticalSection(&p->reader->lock);
    Unref(p->reader);
    delete p;
}

const PortOps kStdioOps = {WinGet, WinPut, WinRxQue, WinTxQue, WinRxFlush, WinTxFlush, WinNoCts, StreamSetLine, WinWait, WinLook, StdioClose};

} // namespace

int32_t OpenTcp(const char *hostPort, Port **out, RvxOpenFailure *why) {
    const char *colon = std::strrchr(hostPort, ':');
    if (!colon || colon[1] == '\0') return BadTcpName(why, "no port");
    if (colon == hostPort) return BadTcpName(why, "no host");
    std::string host(hostPort, static_cast<size_t>(colon - hostPort));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const char *service = colon + 1;
    for (const char *c = service; *c; c++)
        if (*c < '0' || *c > '9') return BadTcpName(why, "the port is a number");
    long portNumber = std::strlen(service) > 5 ? 0 : std::strtol(service, nullptr, 10);
    if (host.empty()) return BadTcpName(why, "no host");
    if (portNumber < 1 || portNumber > 65535) return BadTcpName(why, "the port is 1..65535");
    if (!WinsockReady()) {
        int32_t err = WSAGetLastError();
        return Fail(why, RVX_HARDWARE, RVX_WHY_SYSTEM, err, "Winsock does not start (%s)", SystemText(err));
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    int gai = getaddrinfo(host.c_str(), service, &hints, &list);
    if (gai != 0)
        return Fail(why, RVX_HARDWARE, RVX_WHY_UNKNOWN_HOST, gai, "%s (%s)",
                    gai == WSAHOST_NOT_FOUND ? "unknown host" : "cannot look up the host", SystemText(gai));
    SOCKET s = INVALID_SOCKET;
    int error = 0;
    for (addrinfo *ai = list; ai && s == INVALID_SOCKET; ai = ai->ai_next) {
        int e = 0;
        s = ConnectOne(ai, &e);
        if (s == INVALID_SOCKET && error != WSAECONNREFUSED) error = e; // a refusal says most
    }
    freeaddrinfo(list);
    if (s == INVALID_SOCKET)
        return Fail(why, RVX_HARDWARE, error == WSAECONNREFUSED ? RVX_WHY_REFUSED : RVX_WHY_NETWORK, error, "%s",
                    SystemText(error));

    TcpPort *p = new (std::nothrow) TcpPort;
    if (!p) {
        closesocket(s);
        return Fail(why, RVX_MEMORY, RVX_WHY_SYSTEM, ERROR_NOT_ENOUGH_MEMORY, "%s", SystemText(ERROR_NOT_ENOUGH_MEMORY));
    }
    p->ops = &kTcpOps;
    p->steps = &kTcpSteps;
    p->s = s;
    *out = p;
    return 0;
}

int32_t OpenStdio(Port **out, RvxOpenFailure *why) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE outHandle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (in == INVALID_HANDLE_VALUE || !in)
        return Fail(why, RVX_HARDWARE, RVX_WHY_DESCRIPTOR, ERROR_INVALID_HANDLE, "standard input is not open");
    if (outHandle == INVALID_HANDLE_VALUE || !outHandle)
        return Fail(why, RVX_HARDWARE, RVX_WHY_DESCRIPTOR, ERROR_INVALID_HANDLE, "standard output is not open");
    DWORD type = GetFileType(in);
    if (type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK)
        return Fail(why, RVX_HARDWARE, RVX_WHY_NOT_SERIAL, ERROR_INVALID_HANDLE,
                    type == FILE_TYPE_CHAR ? "standard input is a console (a pipe or a file is needed)"
                                           : "standard input is neither a pipe nor a file");
    StdioPort *p = new (std::nothrow) StdioPort;
    StdinReader *r = new (std::nothrow) StdinReader;
    HANDLE arrived = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!p || !r || !arrived) {
        delete p;
        delete r;
        if (arrived) CloseHandle(arrived);
        return Fail(why, RVX_MEMORY, RVX_WHY_SYSTEM, ERROR_NOT_ENOUGH_MEMORY, "%s", SystemText(ERROR_NOT_ENOUGH_MEMORY));
    }
    InitializeCriticalSection(&r->lock);
    r->in = in;
    r->arrived = arrived;
    HANDLE thread = CreateThread(nullptr, 0, ReadStdin, r, 0, nullptr);
    if (!thread) {
        int32_t err = static_cast<int32_t>(GetLastError());
        DeleteCriticalSection(&r->lock);
        CloseHandle(arrived);
        delete r;
        delete p;
        return Fail(why, RVX_THREAD, RVX_WHY_SYSTEM, err, "cannot start the reading thread (%s)", SystemText(err));
    }
    CloseHandle(thread);
    p->ops = &kStdioOps;
    p->steps = &kStdioSteps;
    p->out = outHandle;
    p->reader = r;
    *out = p;
    return 0;
}

int32_t OpenFdPair(const char *, Port **, RvxOpenFailure *why) {
    return Fail(why, RVX_HARDWARE, RVX_WHY_OTHER_SYSTEM, ERROR_NOT_SUPPORTED,
                "fd: names POSIX descriptors, which Windows does not have");
}

} // namespace rvx
