// Serial devices on POSIX: a tty opened by its path, set by hand through termios.
//
// Open: non-blocking (a port without carrier must not hold up open), O_NOCTTY
// (never become the controlling terminal), O_CLOEXEC, then the locks terminal
// programs honour (see "Locks" below) and the exclusive mode TIOCEXCL so a
// second program cannot open the same line under us (root may still). The
// settings found are saved and put back at close. A path that is not a
// character device is refused before it is opened, so a FIFO or a file is
// never touched.
//
// The line is raw: no echo, no canonical input, no output processing, no
// software flow control unless asked (XON and XOFF are ordinary data bytes in
// XMODEM), CLOCAL (ignore carrier) and CREAD; VMIN 0 and VTIME 0 so a read
// returns at once with what is there.
//
// Close puts the old settings back with TCSANOW, so bytes the kernel still
// holds go out at the restored rate; a caller that needs every byte on the wire
// waits until rvxTxQue reads 0 (it includes the kernel's output queue).
//
// Locks. Two conventions keep terminal programs off each other's lines, and a
// line is ours only when both say so:
//   - flock(LOCK_EX | LOCK_NB) on the descriptor (picocom, tio). It belongs to
//     the open file, so the kernel drops it when the descriptor closes, crash
//     or not. A holder is named from /proc/locks.
//   - UUCP lock files in kLockDir (minicom and the older programs): LCK..NAME,
//     NAME the path after /dev/ with '/' as '_', holding the PID as ten
//     characters and a newline. Ours is written under a temporary name and
//     linked into place, so no reader ever sees a lock without its PID. A file
//     whose process is gone (or that names none) is stale and taken over. A
//     path outside /dev gets no name of its own: its basename may be shared
//     by links to other devices (/tmp/x/a, /tmp/y/a); its target's is used.
//     Without a writable kLockDir the lock files are only read.
// Both are taken after the device opened (its errors are the better account)
// and before any setting is changed, and released at close.
#include "fdport.h"

#include "rvx32.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

constexpr const char *kLockDir = "/var/lock";
constexpr int kLockFiles = 2; // the path's own name and its target's

struct TtyPort : FdPort {
    termios saved{}; // found at open, put back at close
    LineSettings line;
    std::string lockFiles[kLockFiles]; // the lock files this port wrote ("" none)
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

// ------------------------------------------------------------------ locks

// The lock file of a path under /dev ("/dev/pts/3": kLockDir/LCK..pts_3), or
// "" for a path elsewhere.
std::string LockFileOf(const std::string &path) {
    static const char kDev[] = "/dev/";
    if (path.compare(0, sizeof kDev - 1, kDev) != 0 || path.size() == sizeof kDev - 1) return "";
    std::string name = path.substr(sizeof kDev - 1);
    for (char &c : name)
        if (c == '/') c = '_';
    return std::string(kLockDir) + "/LCK.." + name;
}

bool ProcessLives(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// The PID a lock file names: > 0; 0 when the file names none; -1 when there is
// no file (or it cannot be read).
long LockFilePid(const std::string &file) {
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    char text[32] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    char *end = nullptr;
    long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

// A program's name from /proc/PID/comm, "" when it cannot be read.
std::string ProgramOf(long pid) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    FILE *f = std::fopen(path, "re");
    if (!f) return "";
    char name[64] = {};
    bool got = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    if (!got) return "";
    name[std::strcspn(name, "\n")] = '\0';
    return name;
}

// The process holding an exclusive flock() on the file (dev, ino) as
// /proc/locks lists it ("1: FLOCK  ADVISORY  WRITE 3696 00:1e:3 0 EOF"), or 0.
// A waiter's line ("1: -> FLOCK ...") holds nothing and does not match.
long FlockHolder(dev_t dev, ino_t ino) {
    FILE *f = std::fopen("/proc/locks", "re");
    if (!f) return 0;
    char line[256];
    long holder = 0;
    while (holder == 0 && std::fgets(line, sizeof line, f)) {
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major, &minor,
                        &inode) == 7 &&
            std::strcmp(kind, "FLOCK") == 0 && makedev(major, minor) == dev && inode == ino)
            holder = pid;
    }
    std::fclose(f);
    return holder;
}

// Refuses the line as busy, naming its holder where one is known; lockFile is
// the lock file that names it, if that is how it was found.
int32_t FailBusy(RvxOpenFailure *why, long pid, const std::string &lockFile) {
    std::string holder;
    if (pid <= 0) {
        holder = "held by another program";
    } else {
        std::string name = ProgramOf(pid);
        SetHolder(why, static_cast<int32_t>(pid), name.c_str());
        holder = (pid == getpid() ? "held by this process, PID " : "held by PID ") + std::to_string(pid);
        if (!name.empty()) holder += " (" + name + ")";
    }
    if (!lockFile.empty()) holder += ", lock file " + lockFile;
    return Fail(why, RVX_HARDWARE, RVX_WHY_BUSY, EBUSY, "busy: %s", holder.c_str());
}

// Writes this process's lock file for one name. Returns 0 when it is ours or
// cannot be written (no kLockDir, not writable there); the PID of a live holder
// when another process has it.
long TakeLockFile(const std::string &file, bool *taken) {
    *taken = false;
    std::string temp = std::string(kLockDir) + "/.LTMP.XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd >= 0) {
        char text[16];
        int n = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
        bool written = fchmod(fd, 0644) == 0 && write(fd, text, static_cast<size_t>(n)) == n;
        close(fd);
        if (!written) {
            unlink(temp.c_str());
            fd = -1;
        }
    }
    long holder = 0;
    // Each try either takes the name, finds it held, or removes a stale lock;
    // a few tries outlast another program removing and writing it meanwhile.
    for (int tries = 0; tries < 4; tries++) {
        if (fd >= 0 && link(temp.c_str(), file.c_str()) == 0) {
            *taken = true;
            break;
        }
        if (fd >= 0 && errno != EEXIST) break; // a file system without links: go on without
        long pid = LockFilePid(file);
        if (pid < 0 && fd < 0) break;          // none there, and none we could write
        // Our own PID is stale too: another port of ours on this device would
        // have held the flock, so the file is left from an earlier process
        // that had our number (a container's PIDs start again at 1).
        if (ProcessLives(pid) && pid != getpid()) {
            holder = pid;
            break;
        }
        if (pid >= 0 && fd < 0) break;         // stale, but not ours to remove
        if (pid >= 0) unlink(file.c_str());    // stale: its process is gone
    }
    if (fd >= 0) unlink(temp.c_str());
    return holder;
}

// Removes the lock files the port wrote, each only while it still names us.
void ReleaseLockFiles(TtyPort *p) {
    for (std::string &file : p->lockFiles) {
        if (!file.empty() && LockFilePid(file) == getpid()) unlink(file.c_str());
        file.clear();
    }
}

// The lock files of path: its own name and its target's ("" where none, or
// where the two are one).
void LockFilesOf(const char *path, std::string (&names)[kLockFiles]) {
    names[0] = LockFileOf(path);
    names[1].clear();
    if (char *target = realpath(path, nullptr)) {
        names[1] = LockFileOf(target);
        std::free(target);
    }
    if (names[1] == names[0]) names[1].clear();
}

// Takes the lock files of path. Returns 0, or a busy failure (with nothing
// left taken).
int32_t TakeLockFiles(TtyPort *p, const char *path, RvxOpenFailure *why) {
    std::string names[kLockFiles];
    LockFilesOf(path, names);
    for (int i = 0; i < kLockFiles; i++) {
        if (names[i].empty()) continue;
        bool taken = false;
        long holder = TakeLockFile(names[i], &taken);
        if (holder != 0) {
            ReleaseLockFiles(p);
            return FailBusy(why, holder, names[i]);
        }
        if (taken) p->lockFiles[i] = names[i];
    }
    return 0;
}

// The holder of a line whose open failed with EBUSY (another program's
// TIOCEXCL): from its flock or its lock files, 0 when neither names one.
long BusyHolder(const char *path) {
    struct stat st {};
    long pid = stat(path, &st) == 0 ? FlockHolder(st.st_dev, st.st_ino) : 0;
    std::string names[kLockFiles];
    LockFilesOf(path, names);
    for (const std::string &name : names) {
        long owner = name.empty() || pid != 0 ? -1 : LockFilePid(name);
        if (ProcessLives(owner)) pid = owner;
    }
    return pid;
}

// ------------------------------------------------------------------ open, close

void TtyClose(Port *port) {
    TtyPort *p = Tty(port);
    FdFinalPush(p);
    tcsetattr(p->in, TCSANOW, &p->saved);
    ioctl(p->in, TIOCNXCL); // the exclusive mode is the tty's, and outlives this descriptor
    ReleaseLockFiles(p);
    close(p->in);           // and with it the flock
    delete p;
}

const PortOps kTtyOps = {FdGet, FdPut, FdRxQue, FdTxQue, FdRxFlush, FdTxFlush, FdCts, TtySetLine, FdWait, FdLook, TtyClose};

// "COM3" and the like: a Windows port's name, which here is only a relative path.
bool ComName(const char *path) {
    if ((path[0] | 0x20) != 'c' || (path[1] | 0x20) != 'o' || (path[2] | 0x20) != 'm') return false;
    if (path[3] < '0' || path[3] > '9') return false;
    for (const char *c = path + 3; *c; c++)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// What a path is when it is not a character device.
const char *KindOf(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFBLK: return "a block device";
    default: return "not a device";
    }
}

// The account of a stat() or open() of the device that failed with err.
int32_t FailToOpen(const char *path, int err, RvxOpenFailure *why) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        if (ComName(path))
            return Fail(why, RVX_HARDWARE, RVX_WHY_OTHER_SYSTEM, err,
                        "%s (COM names Windows ports; serial devices here are /dev/tty*)", SystemText(err));
        return Fail(why, RVX_HARDWARE, RVX_WHY_NO_DEVICE, err, "%s", SystemText(err));
    case ENXIO:
    case ENODEV:
        return Fail(why, RVX_HARDWARE, RVX_WHY_NO_DEVICE, err, "%s", SystemText(err));
    case EACCES:
    case EPERM:
    case EROFS:
        return Fail(why, RVX_HARDWARE, RVX_WHY_PERMISSION, err, "%s", SystemText(err));
    case EBUSY:
        return FailBusy(why, BusyHolder(path), "");
    case ENOMEM:
        return Fail(why, RVX_MEMORY, RVX_WHY_SYSTEM, err, "%s", SystemText(err));
    default:
        return Fail(why, RVX_HARDWARE, RVX_WHY_SYSTEM, err, "%s", SystemText(err));
    }
}

} // namespace

int32_t OpenSerialDevice(const char *path, int32_t baud, Port **out, RvxOpenFailure *why) {
    struct stat st {};
    if (stat(path, &st) != 0) return FailToOpen(path, errno, why);
    if (!S_ISCHR(st.st_mode))
        return Fail(why, RVX_HARDWARE, RVX_WHY_NOT_SERIAL, ENOTTY, "not a serial device (%s)", KindOf(st.st_mode));
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return FailToOpen(path, errno, why);
    termios saved{};
    if (!isatty(fd) || tcgetattr(fd, &saved) != 0) {
        close(fd); // /dev/null, /dev/zero: a device, but not a serial line
        return Fail(why, RVX_HARDWARE, RVX_WHY_NOT_SERIAL, ENOTTY, "not a serial device (%s)",
                    "a character device that is not a terminal");
    }
    if (!FdStandardBaud(baud)) {
        close(fd);
        return Fail(why, RVX_BAUD_RATE, RVX_WHY_BAUD, EINVAL, "%ld baud is not a standard rate", static_cast<long>(baud));
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // Another open file holds it (ENOLCK or EINVAL: the lock cannot be had
        // at all, and then it stops no one: go on).
        struct stat own {};
        long holder = fstat(fd, &own) == 0 ? FlockHolder(own.st_dev, own.st_ino) : 0;
        close(fd);
        return FailBusy(why, holder, "");
    }
    TtyPort *p = new (std::nothrow) TtyPort;
    if (!p) {
        close(fd);
        return Fail(why, RVX_MEMORY, RVX_WHY_SYSTEM, ENOMEM, "%s", SystemText(ENOMEM));
    }
    int32_t r = TakeLockFiles(p, path, why);
    if (r != 0) {
        close(fd);
        delete p;
        return r;
    }
    ioctl(fd, TIOCEXCL); // best effort: not every driver has it
    p->ops = &kTtyOps;
    p->in = p->out = fd;
    p->saved = saved;
    p->line.baud = baud;
    FdDescribe(p);
    r = Apply(fd, p->line, true);
    if (r != 0) {
        int err = errno;
        tcsetattr(fd, TCSANOW, &saved);
        ioctl(fd, TIOCNXCL);
        ReleaseLockFiles(p);
        close(fd);
        delete p;
        if (r == RVX_BAUD_RATE)
            return Fail(why, r, RVX_WHY_BAUD, EINVAL, "the device refuses %ld baud", static_cast<long>(baud));
        if (r == RVX_NOT_SUPPORTED)
            return Fail(why, r, RVX_WHY_SYSTEM, EINVAL, "the device refuses 8 data bits, no parity, 1 stop bit");
        return Fail(why, r, RVX_WHY_SYSTEM, err, "%s", SystemText(err));
    }
    *out = p;
    return 0;
}

} // namespace rvx
