// Ports over descriptors that are not opened by path: "tcp:HOST:PORT" (a raw
// TCP connection to a serial device server), "-" (standard input and output)
// and "fd:IN,OUT" (descriptors the program already holds, e.g. pipes to a peer
// program). No termios settings are applied to any of them; the baud rate and
// the other RVX_LINE_* settings are range-checked and otherwise ignored.
//
// The socket of a tcp: port is ours and is closed at rvxClose. The descriptors
// of "-" and fd: belong to the program: rvxClose leaves them open and puts back
// the O_NONBLOCK flag each had before rvxOpen.
//
// SIGPIPE: a socket is written with send(MSG_NOSIGNAL). A pipe cannot be
// written that way, so the first "-" or fd: port whose output is not a socket
// sets SIGPIPE to SIG_IGN if it was SIG_DFL (a handler the program installed is
// left alone); a reader gone then shows as EPIPE, which is a hang-up.
#include "fdport.h"

#include "rvx32.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace rvx {

namespace {

// How long rvxOpen waits for a TCP connection to be accepted (per address).
constexpr int kConnectMs = 10000;

struct SharedFdPort : FdPort {
    bool ownsDescriptors = false; // tcp: yes; "-" and fd: no
    bool inWasNonBlocking = false;
    bool outWasNonBlocking = false;
};

SharedFdPort *Shared(Port *port) { return static_cast<SharedFdPort *>(port); }

int32_t SharedSetLine(Port *port, int32_t code, int32_t value) {
    FdPushTx(Shared(port));
    return FdCheckLine(code, value);
}

void SetNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return;
    int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (want != flags) fcntl(fd, F_SETFL, want);
}

void SharedClose(Port *port) {
    SharedFdPort *p = Shared(port);
    FdFinalPush(p);
    if (p->ownsDescriptors) {
        close(p->in);
        if (p->out != p->in) close(p->out);
    } else {
        // Both flags were read before either was set, so when the two share
        // one open file description (a terminal on 0 and 1) both restore the
        // same earlier state.
        SetNonBlocking(p->out, p->outWasNonBlocking);
        SetNonBlocking(p->in, p->inWasNonBlocking);
    }
    delete p;
}

const PortOps kSharedOps = {FdGet, FdPut, FdRxQue, FdTxQue, FdRxFlush, FdTxFlush, FdCts, SharedSetLine, FdWait, FdLook, SharedClose};

void IgnoreSigpipeOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

// What a failure names a descriptor: "standard input", "descriptor 7".
std::string DescriptorName(int fd, bool stdio) {
    if (stdio) return fd == STDIN_FILENO ? "standard input" : "standard output";
    return "descriptor " + std::to_string(fd);
}

// Wraps two descriptors the program holds. Checks that in can be read and out
// written.
int32_t AdoptDescriptors(int in, int out, bool stdio, Port **result, RvxOpenFailure *why) {
    int inFlags = fcntl(in, F_GETFL);
    if (inFlags < 0)
        return Fail(why, RVX_HARDWARE, RVX_WHY_DESCRIPTOR, errno, "%s is not open (%s)",
                    DescriptorName(in, stdio).c_str(), SystemText(errno));
    int outFlags = fcntl(out, F_GETFL);
    if (outFlags < 0)
        return Fail(why, RVX_HARDWARE, RVX_WHY_DESCRIPTOR, errno, "%s is not open (%s)",
                    DescriptorName(out, stdio).c_str(), SystemText(errno));
    if ((inFlags & O_ACCMODE) == O_WRONLY)
        return Fail(why, RVX_HARDWARE, RVX_WHY_DESCRIPTOR, EBADF, "%s is not open for reading",
                    DescriptorName(in, stdio).c_str());
    if ((outFlags & O_ACCMODE) == O_RDONLY)
        return Fail(why, RVX_HARDWARE, RVX_WHY_DESCRIPTOR, EBADF, "%s is not open for writing",
                    DescriptorName(out, stdio).c_str());
    SharedFdPort *p = new (std::nothrow) SharedFdPort;
    if (!p) return Fail(why, RVX_MEMORY, RVX_WHY_SYSTEM, ENOMEM, "%s", SystemText(ENOMEM));
    p->ops = &kSharedOps;
    p->in = in;
    p->out = out;
    p->inWasNonBlocking = (inFlags & O_NONBLOCK) != 0;
    p->outWasNonBlocking = (outFlags & O_NONBLOCK) != 0;
    FdDescribe(p);
    if (!p->outIsSocket) IgnoreSigpipeOnce();
    SetNonBlocking(in, true);
    SetNonBlocking(out, true);
    *result = p;
    return 0;
}

// A decimal descriptor number at *s, advancing *s past it; -1 if none.
int ParseFd(const char **s) {
    const char *start = *s;
    long v = 0;
    while (**s >= '0' && **s <= '9' && v <= 0xFFFFFF) v = v * 10 + (*(*s)++ - '0');
    if (*s == start || (**s >= '0' && **s <= '9')) return -1;
    return static_cast<int>(v);
}

// One non-blocking connect, waited for up to kConnectMs. Returns the connected
// socket, or -1 with the reason in *error (an errno value).
int ConnectOne(const addrinfo *ai, int *error) {
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
        *error = errno;
        return -1;
    }
    if (connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            *error = errno;
            close(s);
            return -1;
        }
        pollfd pfd{s, POLLOUT, 0};
        int r;
        do
            r = poll(&pfd, 1, kConnectMs);
        while (r < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof err;
        if (r <= 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            *error = r == 0 ? ETIMEDOUT : r < 0 ? errno : err != 0 ? err : errno;
            close(s);
            return -1;
        }
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // XMODEM answers are single bytes
    return s;
}

int32_t BadTcpName(RvxOpenFailure *why, const char *what) {
    return Fail(why, RVX_HARDWARE, RVX_WHY_NAME, EINVAL, "not tcp:HOST:PORT (%s)", what);
}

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

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    int gai = getaddrinfo(host.c_str(), service, &hints, &list);
    if (gai == EAI_SYSTEM)
        return Fail(why, RVX_HARDWARE, RVX_WHY_UNKNOWN_HOST, errno, "cannot look up the host (%s)", SystemText(errno));
    if (gai != 0)
        return Fail(why, RVX_HARDWARE, RVX_WHY_UNKNOWN_HOST, gai, "%s (%s)",
                    gai == EAI_NONAME ? "unknown host" : "cannot look up the host", gai_strerror(gai));
    int s = -1;
    int error = 0;
    for (addrinfo *ai = list; ai && s < 0; ai = ai->ai_next) {
        int e = 0;
        s = ConnectOne(ai, &e);
        // A refusal says most about the server: another address's "unreachable"
        // (no IPv6 route) does not hide it.
        if (s < 0 && error != ECONNREFUSED) error = e;
    }
    freeaddrinfo(list);
    if (s < 0) {
        if (error == ECONNREFUSED)
            return Fail(why, RVX_HARDWARE, RVX_WHY_REFUSED, error, "%s", SystemText(error));
        return Fail(why, RVX_HARDWARE, RVX_WHY_NETWORK, error, "%s", SystemText(error));
    }

    SharedFdPort *p = new (std::nothrow) SharedFdPort;
    if (!p) {
        close(s);
        return Fail(why, RVX_MEMORY, RVX_WHY_SYSTEM, ENOMEM, "%s", SystemText(ENOMEM));
    }
    p->ops = &kSharedOps;
    p->in = p->out = s;
    p->ownsDescriptors = true;
    FdDescribe(p);
    *out = p;
    return 0;
}

int32_t OpenStdio(Port **out, RvxOpenFailure *why) { return AdoptDescriptors(STDIN_FILENO, STDOUT_FILENO, true, out, why); }

// "IN,OUT", or "N" for one descriptor that both reads and writes (a socket, a
// pty master).
int32_t OpenFdPair(const char *numbers, Port **out, RvxOpenFailure *why) {
    const char *s = numbers;
    int in = ParseFd(&s);
    int outFd = in;
    bool ok = in >= 0;
    if (ok && *s == ',') {
        s++;
        outFd = ParseFd(&s);
        ok = outFd >= 0;
    }
    if (!ok || *s != '\0')
        return Fail(why, RVX_HARDWARE, RVX_WHY_NAME, EINVAL, "not fd:IN,OUT or fd:N (descriptor numbers)");
    return AdoptDescriptors(in, outFd, false, out, why);
}

} // namespace rvx
