// Serial devices on POSIX: a tty opened by its path, set by hand through termios.
//
// Open: non-blocking (a port without carrier must not hold up open), O_NOCTTY
// (never become the controlling terminal), O_CLOEXEC, then the exclusive lock
// TIOCEXCL so a second program cannot open the same line under us (root may
// still). The settings found are saved and put back at close.
//
// The line is raw: no echo, no canonical input, no output processing, no
// software flow control unless asked (XON and XOFF are ordinary data bytes in
// XMODEM), CLOCAL (ignore carrier) and CREAD; VMIN 0 and VTIME 0 so a read
// returns at once with what is there.
//
// Close puts the old settings back with TCSANOW, so bytes the kernel still
// holds go out at the restored rate; a caller that needs every byte on the wire
// waits until rvxTxQue reads 0 (it includes the kernel's output queue).
#include "fdport.h"

#include "rvx32.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace rvx {

namespace {

// What rvxSetLine has asked for; the driver's termios follows it.
struct LineSettings {
    int32_t baud = 9600;
    int32_t dataBits = 8;
    int32_t parity = 0;   // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int32_t stopBits = 1;
    int32_t flow = 0;     // 0 none, 1 RTS/CTS, 2 XON/XOFF
};

struct TtyPort : FdPort {
    termios saved{}; // found at open, put back at close
    LineSettings line;
};

TtyPort *Tty(Port *port) { return static_cast<TtyPort *>(port); }

speed_t SpeedOf(int32_t baud) {
    switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
    }
}

tcflag_t CharSize(int32_t bits) {
    switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

constexpr tcflag_t kFrameFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
constexpr tcflag_t kSoftFlowFlags = IXON | IXOFF;

// Applies the settings in `want` to the line and reads back what the driver
// kept (tcsetattr succeeds when any part was taken). Returns 0; RVX_BAUD_RATE
// when the rate was not taken; RVX_NOT_SUPPORTED when framing or flow control
// was not (a pty keeps 8 data bits and no parity whatever it is asked). When
// the driver refuses the whole request, rateAsked says which of the two to
// blame.
int32_t Apply(int fd, const LineSettings &want, bool rateAsked) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return RVX_IO_ERROR;
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(kSoftFlowFlags | IXANY | INPCK);
    t.c_cflag &= ~kFrameFlags;
    t.c_cflag |= CLOCAL | CREAD | CharSize(want.dataBits);
    switch (want.parity) {
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    if (want.stopBits == 2) t.c_cflag |= CSTOPB;
    if (want.flow == 1) t.c_cflag |= CRTSCTS;
    if (want.flow == 2) t.c_iflag |= kSoftFlowFlags;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t speed = SpeedOf(want.baud);
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return RVX_BAUD_RATE;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        if (errno != EINVAL) return RVX_IO_ERROR;
        return rateAsked ? RVX_BAUD_RATE : RVX_NOT_SUPPORTED;
    }
    termios got{};
    if (tcgetattr(fd, &got) != 0) return RVX_IO_ERROR;
    if (cfgetospeed(&got) != speed || cfgetispeed(&got) != speed) return RVX_BAUD_RATE;
    if ((got.c_cflag & kFrameFlags) != (t.c_cflag & kFrameFlags)) return RVX_NOT_SUPPORTED;
    if ((got.c_iflag & kSoftFlowFlags) != (t.c_iflag & kSoftFlowFlags)) return RVX_NOT_SUPPORTED;
    return 0;
}

int32_t TtySetLine(Port *port, int32_t code, int32_t value) {
    TtyPort *p = Tty(port);
    FdPushTx(p);
    int32_t v = FdCheckLine(code, value);
    if (v < 0) return v;
    LineSettings want = p->line;
    switch (code) {
    case RVX_LINE_BAUD: want.baud = value; break;
    case RVX_LINE_DATABITS: want.dataBits = value; break;
    case RVX_LINE_PARITY: want.parity = value; break;
    case RVX_LINE_STOPBITS: want.stopBits = value; break;
    default: want.flow = value; break;
    }
    int32_t r = Apply(p->in, want, code == RVX_LINE_BAUD);
    if (r != 0) {
        Apply(p->in, p->line, false); // back to what was in force
        return r;
    }
    p->line = want;
    return value;
}

void TtyClose(Port *port) {
    TtyPort *p = Tty(port);
    FdFinalPush(p);
    tcsetattr(p->in, TCSANOW, &p->saved);
    ioctl(p->in, TIOCNXCL); // the lock is the tty's, and outlives this descriptor
    close(p->in);
    delete p;
}

const PortOps kTtyOps = {FdGet, FdPut, FdRxQue, FdTxQue, FdRxFlush, FdTxFlush, FdCts, TtySetLine, FdWait, TtyClose};

} // namespace

int32_t OpenSerialDevice(const char *path, int32_t baud, Port **out) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return RVX_HARDWARE;
    termios saved{};
    if (!isatty(fd) || tcgetattr(fd, &saved) != 0) {
        close(fd); // a regular file or a FIFO: not a serial line
        return RVX_HARDWARE;
    }
    if (!FdStandardBaud(baud)) {
        close(fd);
        return RVX_BAUD_RATE;
    }
    TtyPort *p = new (std::nothrow) TtyPort;
    if (!p) {
        close(fd);
        return RVX_MEMORY;
    }
    ioctl(fd, TIOCEXCL); // best effort: not every driver has it
    p->ops = &kTtyOps;
    p->in = p->out = fd;
    p->saved = saved;
    p->line.baud = baud;
    FdDescribe(p);
    int32_t r = Apply(fd, p->line, true);
    if (r != 0) {
        tcsetattr(fd, TCSANOW, &saved);
        ioctl(fd, TIOCNXCL);
        close(fd);
        delete p;
        return r;
    }
    *out = p;
    return 0;
}

} // namespace rvx
