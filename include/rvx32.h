/*
 * rvx32.h - RVX32, the serial component of KTV32.
 *
 * RVX32 opens serial lines and moves bytes over them. Every operation takes a
 * port number 0..255 first (0 is COM1) and returns a 32-bit integer; a
 * negative value is one of the codes at the end of this header.
 *
 * A port is one of:
 *   - a serial device ("/dev/ttyUSB0", a pty, "COM3" on Windows),
 *   - "tcp:HOST:PORT", a raw TCP connection to a serial device server,
 *   - extension: "rfc2217://HOST:PORT", Telnet with RFC 2217's COM-PORT-OPTION
 *     to a network serial server (ser2net's telnet(rfc2217) accepter): rvxOpen
 *     sets the server's line to baud and 8N1, asks for DTR and RTS on and no
 *     flow control, and returns once the server has confirmed speed and
 *     framing (RVX_BAUD_RATE for a speed it refuses; RVX_HARDWARE when it
 *     refuses the option or does not answer within 3 s per round). Later
 *     RVX_LINE_* settings are sent to it and return the value it confirmed
 *     (RVX_BAUD_RATE or RVX_NOT_SUPPORTED for one it puts off, RVX_TIMEOUT
 *     when it does not answer; flow control is sent and not awaited). rvxCTS
 *     reads the server's NOTIFY-MODEMSTATE (0 until it sends one); its
 *     FLOWCONTROL-SUSPEND holds sending until RESUME; rvxRxFlush and rvxTxFlush
 *     also ask it to purge (PURGE-DATA),
 *   - extension: "telnet://HOST:PORT", Telnet in binary mode without port
 *     control (ser2net's telnet accepter); settings are range-checked only.
 *     On both Telnet lines every count is of data bytes (0xFF goes doubled,
 *     Telnet commands are taken out), and the server closing is a hang-up,
 *   - in each network name an IPv6 address goes in brackets ("tcp:[::1]:4000"),
 *   - "-", standard input (receive) and standard output (transmit),
 *   - "fd:IN,OUT", two descriptors the program already holds ("fd:N": one
 *     descriptor both ways, e.g. a socket or a pty master),
 *   - one end of a virtual null-modem made by rvxLink, with a simulated baud
 *     rate, latency and a seeded fault model.
 *
 * The descriptors of "-" and "fd:" stay the program's: rvxClose leaves them
 * open and puts back the O_NONBLOCK flag each had before rvxOpen. No termios
 * settings are applied to them (nor to tcp:); their RVX_LINE_* settings are
 * range-checked only. The first "-" or "fd:" port whose output is not a socket
 * sets SIGPIPE to SIG_IGN if it was SIG_DFL, so a reader gone is a hang-up and
 * not the end of the program (sockets are written with MSG_NOSIGNAL).
 *
 * Nothing blocks except rvxWait. No byte handed to rvxPutChar or rvxPutBuffer
 * is dropped while the port is open: what the device does not take now waits
 * in the port's transmit queue (rvxTxQue) and goes out on later calls; a call
 * that would take the queue past 4 MiB (16 MiB on a virtual line) is refused
 * whole with RVX_BUFFERS. A hang-up or device error makes the read and write
 * operations return RVX_IO_ERROR, once the bytes received before it are read.
 *
 * Call from one thread at a time.
 *
 * On 32-bit Windows the functions use the standard calling convention; the
 * nine byte, block and queue operations are also exported by the ordinals
 * noted beside them. There, "COM1".."COM256" name the serial ports (a COM
 * port is open on at most one port number of the process), "-" reads standard
 * input in a thread of its own and refuses a console, and "fd:" is not
 * available (RVX_HARDWARE).
 */
#ifndef RVX32_H
#define RVX32_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define RVX32_CALL __stdcall
#else
#define RVX32_CALL
#endif

#if defined(_WIN32)
#if defined(RVX32_BUILDING)
#define RVX32_API __declspec(dllexport)
#else
#define RVX32_API
#endif
#elif defined(RVX32_BUILDING)
#define RVX32_API __attribute__((visibility("default")))
#else
#define RVX32_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Opening and closing
 * ------------------------------------------------------------------------ */

/* Open device (see above) as port. baud applies to serial devices only.
 * Returns 0, RVX_BAD_PORT, RVX_ALREADY_OPEN, RVX_HARDWARE (cannot open or
 * connect), RVX_BAUD_RATE (a rate the device refuses), RVX_IO_ERROR.
 * rvxOpenError (below) says why an open failed.
 *
 * Extension: a device opened by its path on POSIX is locked as terminal
 * programs lock it, and a line one of them holds is refused (RVX_HARDWARE,
 * with RVX_WHY_BUSY): an exclusive flock() on the descriptor, and a lock file
 * in /var/lock named LCK..NAME, where NAME is the path after /dev/ with '/'
 * as '_' (LCK..ttyUSB0, LCK..pts_3), holding the process's PID as ten
 * characters and a newline. A path that is a link takes both names, its own
 * and its target's, where each is under /dev. A lock file whose process has
 * ended is taken over; without a writable /var/lock the line is opened
 * without one. rvxClose removes them. "-", "fd:" and "tcp:" take no locks. */
RVX32_API int32_t RVX32_CALL rvxOpen(int32_t port, const char *device, int32_t baud);

/* Join two unopened ports with a virtual null-modem cable: what one end puts,
 * the other gets, in order. Returns 0, RVX_BAD_PORT, RVX_ALREADY_OPEN. */
RVX32_API int32_t RVX32_CALL rvxLink(int32_t portA, int32_t portB);

/* Close the port and restore the device's earlier settings. Closing one end
 * of a link makes the other end read and write RVX_IO_ERROR. Queued bytes the
 * device does not take at once are dropped: to send them all, wait until
 * rvxTxQue reads 0 first. Returns 0, RVX_BAD_PORT, RVX_NOT_OPEN. */
RVX32_API int32_t RVX32_CALL rvxClose(int32_t port);

/* Change a line setting (RVX_LINE_* and RVX_SIM_* below). Returns the value
 * stored, RVX_RANGE for a value out of range, -1 for an unknown code.
 * RVX_NOT_SUPPORTED for an RVX_SIM_* code on a line that is not virtual, and
 * for framing a tty's driver does not take (a pty keeps 8 data bits and no
 * parity); RVX_BAUD_RATE for a standard rate the driver refuses. */
RVX32_API int32_t RVX32_CALL rvxSetLine(int32_t port, int32_t code, int32_t value);

/* Wait up to ms milliseconds until new input is waiting, writing out queued
 * transmit bytes meanwhile. It returns at once when bytes have arrived since
 * the last rvxWait on the port; bytes that were already waiting then and are
 * still unread (a partial packet the library leaves queued) do not count, so
 * the caller sleeps until more arrive instead of spinning. It also returns once
 * a transmit queue that was not empty has drained. A paced virtual line hands
 * over bytes as a UART's FIFO does: those in the middle of a run up to a
 * millisecond late, the last byte of a run when it is due.
 * Returns the receive queue count, or a negative code (RVX_IO_ERROR after a
 * hang-up, once nothing is left to read). Call it between ktDriver steps
 * instead of spinning. A negative ms waits 0; on a virtual line with a clock
 * installed by rvxSetClock it never sleeps. */
RVX32_API int32_t RVX32_CALL rvxWait(int32_t port, int32_t ms);

/* Extension: one entry of rvxWaitPorts. */
typedef struct RvxWaitPort {
    int32_t port;    /* in: the port number */
    int32_t result;  /* out: what rvxWait would return for it now: the receive
                        queue count, or a negative code (RVX_IO_ERROR after a
                        hang-up with nothing left, RVX_NOT_OPEN, RVX_BAD_PORT) */
    int32_t ready;   /* out: 1 when this port is why the call returned (new input
                        since its last wait, a transmit queue that drained, a
                        hang-up, a port that is not open), else 0 */
} RvxWaitPort;

/* Extension: wait up to ms milliseconds until any of count ports would end an
 * rvxWait, writing out the queued transmit bytes of all of them meanwhile, in
 * one sleep of the thread (poll() over every descriptor on POSIX; the handles
 * of every line on Windows) instead of one rvxWait after another.
 *
 * For each port the contract is rvxWait's: it is ready when bytes have arrived
 * since its last wait (by either call: bytes already reported and still unread
 * do not count), when a transmit queue that was not empty at the call has
 * drained, when it has hung up, or at once when it is not open (RVX_NOT_OPEN)
 * or not a port number (RVX_BAD_PORT). A paced virtual line hands over bytes
 * as rvxWait does: those in the middle of a run up to a millisecond late, the
 * last of a run when it is due; the call sleeps until the earliest such time
 * of all its virtual lines. With a clock installed by rvxSetClock, a list that
 * holds a virtual line never sleeps: the call looks once and returns. On
 * Windows a COM port is looked at again every millisecond of the sleep (as
 * rvxWait does there), and more than 64 handles are waited on by short-lived
 * threads, 63 handles each.
 *
 * On return every entry's result holds what rvxWait would return for its port
 * now, ready or not. A ready port counts as waited, as after an rvxWait: the
 * bytes waiting on it now are reported. A port that is not ready has nothing
 * new, or only a virtual line's bytes in the middle of a run that are held
 * back: those stay new, and are reported by a later wait within a millisecond
 * of their arrival however often and briefly the caller waits. A port may be
 * listed more than once; each entry then reads the same. Entries are read and
 * written in place; the list is not kept.
 *
 * Returns the number of ready entries, at once when one is ready already; 0
 * when ms passed with none (a negative ms waits 0; an empty list sleeps ms);
 * or RVX_RANGE for count < 0, count > 256 or a null list with count > 0. A
 * signal that interrupts the sleep on POSIX ends the call early, as it does
 * rvxWait. */
RVX32_API int32_t RVX32_CALL rvxWaitPorts(RvxWaitPort *ports, int32_t count, int32_t ms);

/* Replace the millisecond clock that paces virtual lines (null: the system's
 * monotonic clock). A test drives an hour at 9600 baud in a moment. Readings
 * are compared by signed 32-bit difference, so the clock may wrap; one that
 * steps back holds time still until it passes its last reading. Switching
 * clocks carries the time on without a jump. */
typedef uint32_t (*RvxClock)(void);
RVX32_API void RVX32_CALL rvxSetClock(RvxClock clock);

/* ------------------------------------------------------------------------
 * Extension: why an open failed
 * ------------------------------------------------------------------------ */

/* What rvxOpenError tells of the last rvxOpen on a port. */
typedef struct RvxOpenFailure {
    int32_t result;        /* what that rvxOpen returned; 0: it succeeded, or none yet */
    int32_t reason;        /* RVX_WHY_* below; RVX_WHY_NONE when result is 0 */
    int32_t error;         /* the system's error number: errno on POSIX, GetLastError()
                              or WSAGetLastError() on Windows, a getaddrinfo EAI_* code
                              (negative) for RVX_WHY_UNKNOWN_HOST on POSIX; for what
                              RVX32 found itself, the number that says it (EINVAL or
                              ERROR_INVALID_NAME for a malformed name, ENOTTY for a
                              file that is not a terminal, EBUSY for a lock held);
                              0 when there is none */
    int32_t holderPid;     /* RVX_WHY_BUSY: the process holding the line, 0 unknown */
    char holderName[32];   /* its program's name ("picocom"), "" unknown */
    char text[256];        /* the reason in words, beginning with the system's text
                              where there is one: "Permission denied", "busy: held by
                              PID 4242 (picocom)", "not a serial device (a directory)" */
} RvxOpenFailure;

/* Reasons of RvxOpenFailure. */
enum {
    RVX_WHY_NONE = 0,
    RVX_WHY_PORT = 200,         /* the port number is open already */
    RVX_WHY_NAME = 201,         /* not a device name RVX32 reads: "tcp:HOST" without a
                                   port, "fd:x", an empty name, a port above 65535 */
    RVX_WHY_NO_DEVICE = 202,    /* no such device (missing, unplugged, no COM port) */
    RVX_WHY_PERMISSION = 203,   /* the system refuses this user the device */
    RVX_WHY_NOT_SERIAL = 204,   /* a file, a directory or another device that is not
                                   a serial line (or a console on Windows' "-") */
    RVX_WHY_BUSY = 205,         /* another program (or another port) holds the line */
    RVX_WHY_REFUSED = 206,      /* tcp: the connection was refused */
    RVX_WHY_UNKNOWN_HOST = 207, /* tcp: the host name did not resolve */
    RVX_WHY_NETWORK = 208,      /* tcp: any other failure to connect (unreachable,
                                   timed out after 10 s) */
    RVX_WHY_DESCRIPTOR = 209,   /* fd: or "-": a descriptor that is not open, or not
                                   open for its direction */
    RVX_WHY_BAUD = 210,         /* the rate is not one of the standard rates, or the
                                   device refuses it */
    RVX_WHY_OTHER_SYSTEM = 211, /* a name of another system: "COM3" on POSIX (opened as
                                   a path, and missing), "fd:" or "/dev/..." on Windows */
    RVX_WHY_SYSTEM = 212        /* any other error of the system (I/O error, no memory) */
};

/* Copy the account of the last rvxOpen on port into *failure. Each rvxOpen on
 * a port number 0..255 replaces it, a successful one with result 0; nothing
 * else changes it. Like the rest of RVX32 it is kept per port, not per
 * thread: read it before the next rvxOpen on that port. Returns 0,
 * RVX_BAD_PORT, or RVX_RANGE for a null failure. */
RVX32_API int32_t RVX32_CALL rvxOpenError(int32_t port, RvxOpenFailure *failure);

/* ------------------------------------------------------------------------
 * The nine operations (Windows ordinal in brackets)
 * ------------------------------------------------------------------------ */

/* [4] CTS: 0 when off, 1 when on. A pty has no modem lines and reads 0. */
RVX32_API int32_t RVX32_CALL rvxCTS(int32_t port);

/* [14] The next received byte 0..255, or RVX_NO_DATA at once when none. */
RVX32_API int32_t RVX32_CALL rvxGetChar(int32_t port);

/* [16] Move up to count waiting bytes into buffer; returns how many. */
RVX32_API int32_t RVX32_CALL rvxGetBuffer(int32_t port, char *buffer, int32_t count);

/* [22] Queue one byte (0..255, or -128..-1 for a signed char); returns the
 * byte (0..255). */
RVX32_API int32_t RVX32_CALL rvxPutChar(int32_t port, int32_t byte);

/* [23] Queue count bytes behind earlier ones; returns count. */
RVX32_API int32_t RVX32_CALL rvxPutBuffer(int32_t port, const char *buffer, int32_t count);

/* [29] Discard every byte waiting in the receive queue; returns 0. */
RVX32_API int32_t RVX32_CALL rvxRxFlush(int32_t port);

/* [30] Bytes waiting to be read. */
RVX32_API int32_t RVX32_CALL rvxRxQue(int32_t port);

/* [39] Discard the bytes not yet sent; returns 0. */
RVX32_API int32_t RVX32_CALL rvxTxFlush(int32_t port);

/* [40] Bytes waiting to be sent; RVX_IO_ERROR once the line has hung up (while
 * bytes received before the hang-up may still wait to be read). */
RVX32_API int32_t RVX32_CALL rvxTxQue(int32_t port);

/* ------------------------------------------------------------------------
 * Line settings for rvxSetLine
 * ------------------------------------------------------------------------ */

enum {
    RVX_LINE_BAUD = 1,       /* tty baud rate; virtual line: simulated rate, 0 unpaced */
    RVX_LINE_DATABITS = 2,   /* 5..8 */
    RVX_LINE_PARITY = 3,     /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
    RVX_LINE_STOPBITS = 4,   /* 1 or 2 */
    RVX_LINE_FLOW = 5,       /* 0 none, 1 RTS/CTS, 2 XON/XOFF */

    /* Virtual lines: each acts on the bytes this port transmits. */
    RVX_SIM_LATENCY_MS = 10, /* delay before a byte can arrive */
    RVX_SIM_CORRUPT_PPM = 11, /* bytes changed, per million */
    RVX_SIM_DROP_PPM = 12,   /* bytes lost, per million */
    RVX_SIM_INSERT_PPM = 13, /* bytes added, per million */
    RVX_SIM_SEED = 14,       /* seed of the fault model */
    RVX_SIM_CTS = 15         /* CTS as the other end reads it: 1 (default) or 0 */
};

/* ------------------------------------------------------------------------
 * Result codes
 * ------------------------------------------------------------------------ */

enum {
    /* port codes */
    RVX_BAD_PORT = -1,       /* "Bad port ID": not 0..255 */
    RVX_ALREADY_OPEN = -2,   /* "Port already open" */
    RVX_NOT_OPEN = -3,       /* "Port not open" */
    RVX_MEMORY = -4,         /* "Memory" */
    RVX_DEFAULT = -5,        /* "Default" */
    RVX_HARDWARE = -6,       /* "Hardware": the device cannot be opened */
    RVX_BYTE_SIZE = -7,      /* "Byte size" */
    RVX_BAUD_RATE = -8,      /* "BaudRate" */
    RVX_IO_ERROR = -9,       /* "I/O Error": hang-up or device error */

    /* component codes */
    RVX_NO_DATA = -100,      /* "No data": nothing waiting */
    RVX_RANGE = -101,        /* "Range": a setting out of range */
    RVX_ABORTED = -102,      /* "Aborted" */
    RVX_WIN32_ERROR = -103,  /* "Win32Error" */
    RVX_NOT_SUPPORTED = -104, /* "Not supported": not on this kind of line */
    RVX_BUFFERS = -105,      /* "Buffers": the transmit queue is full */
    RVX_THREAD = -106,       /* "Thread" */
    RVX_TIMEOUT = -107,      /* "Timeout" */
    RVX_LINE = -108          /* "Line" */
};

#ifdef __cplusplus
}
#endif

#endif /* RVX32_H */
