/*
 * ktv32.h - KTV32, file transfer over serial lines by XMODEM, YMODEM and ZMODEM.
 *
 * KTV32 sends and receives files by XMODEM (8-bit checksum or CRC-16, 128- or
 * 1024-byte packets), YMODEM batch (a packet 0 with name and size before each
 * file), YMODEM-G (no acknowledgement per packet) and, as an extension, ZMODEM
 * (a streamed batch with CRC-32 where the receiver allows it, each file's size
 * and modification time, recovery from the offset the receiver holds, and
 * resumed files: KT_ZMODEM to ktStartTx or ktStartRx) and Kermit (long
 * packets, sliding windows, 7-bit lines: KT_KERMIT). It serves up to 256
 * serial ports (0 is COM1) from one thread.
 *
 * The library does not open ports. The application opens each one with the
 * serial component RVX32 (rvx32.h) and hands its number to this library, which
 * reads and writes the line through that component.
 *
 * The polling contract
 *   A transfer is driven by polling and nothing in the library ever waits:
 *
 *     ktAcquire(0, 0);                      once: serve port 0
 *     ktSetParameter(0, ParStepYield, 0);   this loop sleeps on the line itself
 *     ktStartRx(0, "data.bin", 'C', 0);     arm the port
 *     while (ktDriver(0) != 0)              one step per call, then sleep until
 *         rvxWait(0, ktGetParameter(0, ParNextWake));  a byte or the next timer
 *     code = ktGetParameter(0, ParErrorCode);   0: the file arrived
 *     while (ktGetMessage(0, line, sizeof line) == 1) puts(line);
 *     ktRelease();
 *
 *   ktDriver returns the state after its step (202..215 sending, 300..313
 *   receiving; ZMODEM 400..419 sending, 420..439 receiving; Kermit 500..519
 *   sending, 520..539 receiving), 9999 while the
 *   sender holds, 0 once the transfer has ended (read its result with
 *   ParErrorCode), -313 when the port's deadline passed, -316 for a port
 *   outside the acquired range. ParNextWake says how long the
 *   port can sleep when no byte arrives: 0 while the steps have work at hand,
 *   else until the next hold, deadline or wait of the state ends. Many ports:
 *   one thread sleeps on all of them in one rvxWaitPorts (an extension of
 *   rvx32.h), for the smallest ParNextWake of them, woken early by a byte on
 *   any, and then steps the ports that are ready or whose timer is due:
 *
 *     RvxWaitPort list[N];    .port: the port; .ready = 1 to step each at first
 *     int64_t due[N];         when each port's timer is due (now(): monotonic ms)
 *     for (live = N; live > 0; ) {
 *         int64_t ms = 500;
 *         for (i = 0; i < live; ) {
 *             if (list[i].ready || due[i] <= now()) {
 *                 if (ktDriver(list[i].port) == 0) {    ended: read its result,
 *                     list[i] = list[--live];           and drop it
 *                     due[i] = due[live];
 *                     continue;
 *                 }
 *                 due[i] = now() + ktGetParameter(list[i].port, ParNextWake);
 *             }
 *             ms = min(ms, max(due[i] - now(), 0));
 *             i++;
 *         }
 *         if (live > 0) rvxWaitPorts(list, live, (int32_t)ms);
 *     }
 *
 *   A port's timers change only in its own steps, so the deadline read after
 *   a step stands until the next one; a port that is neither ready nor due
 *   need not be stepped. rvxWait watches one port only: a loop that sleeps in
 *   rvxWait on one of several ports misses bytes on the others until that
 *   sleep ends.
 *
 * Damaged lines
 *   A damaged packet is refused and sent again, up to ParRetryLimit times in
 *   all; a damaged header, block number or answer, a lost ACK and a lone CAN
 *   are recovered from too (two CANs in a row are a cancel). YMODEM-G ('G') has
 *   no recovery by design: nothing is sent again, and the first damaged packet
 *   ends the transfer, with CAN to the sender. ZMODEM's receiver answers a
 *   damaged header or data subpacket by asking for the data again from the
 *   offset it holds (ZRPOS), and the sender goes back there; its limits are
 *   multiples of ParRetryLimit, as a stream cut once costs several frames.
 *
 * Files
 *   Each file a transfer is done with is reported once, by the ktDriver call
 *   that finished it: ParFileEvent says whether it was done, skipped or left
 *   incomplete, ParFileReason why, ParFileBytes how much of it, ktGetFileName
 *   its name, and ParFilesDone, ParFilesSkipped and ParFilesIncomplete count
 *   them (see "File events" below). A YMODEM or ZMODEM file whose name exists
 *   already in the directory is replaced unless ParExisting is
 *   KT_EXISTING_KEEP.
 *
 * Threading
 *   No threads, no locks. Make every call from one thread at a time.
 *
 * Return codes
 *   Every function returns a 32-bit integer; a negative value is an error code
 *   (KT_RESULT_CODES below), and apart from the message ring the only report
 *   of a failure.
 *
 * On 32-bit Windows every function uses the standard calling convention and is
 * exported under its plain name.
 */
#ifndef KTV32_H
#define KTV32_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KTV32_CALL __stdcall
#else
#define KTV32_CALL
#endif

#if defined(_WIN32)
#if defined(KTV32_BUILDING)
#define KTV32_API __declspec(dllexport)
#else
#define KTV32_API
#endif
#elif defined(KTV32_BUILDING)
#define KTV32_API __attribute__((visibility("default")))
#else
#define KTV32_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Library lifetime
 * ------------------------------------------------------------------------ */

/* Serve the ports first..last (0..255). Gives each a fresh record whose
 * message ring holds the version line "KTV 4.0.1 (1)". Acquiring again while
 * acquired releases the earlier range first (the log file stays open).
 * Returns 0, KT_PORT_RANGE for a bad range, KT_NO_MEMORY. */
KTV32_API int32_t KTV32_CALL ktAcquire(int32_t first, int32_t last);

/* Free every record and close the log file. Does not end transfers: abort
 * them first. Returns 0, or KT_PORT_RANGE when nothing is acquired. */
KTV32_API int32_t KTV32_CALL ktRelease(void);

/* ------------------------------------------------------------------------
 * Control and query calls
 * ------------------------------------------------------------------------ */

/* Stop the port's transfer at once: the ring is emptied, the result becomes
 * KT_ABORTED, the file is closed (a partial file stays on disk) and received
 * bytes are discarded. Nothing is sent to the peer. Returns 0 or KT_PORT_RANGE. */
KTV32_API int32_t KTV32_CALL ktAbort(int32_t port);

/* Read a counter or status of the port (Par* codes). ParReserved, ParVersion
 * and ParBuild need no acquired port. Returns the value, KT_PORT_RANGE, or -1
 * for an unknown code. */
KTV32_API int32_t KTV32_CALL ktGetParameter(int32_t port, int32_t code);

/* Change a library-wide setting (the port is not used). Returns the stored
 * value, -101 for ParWaitFactor outside 1..10, -1 for an unknown code.
 *
 * Every wait the settings make (a factor times ParTimeUnit, the start timeout)
 * is at most 2147483647 ms, 24.8 days: the longest the 32-bit millisecond tick
 * comparison can hold. A longer one lasts that long, never less. */
KTV32_API int32_t KTV32_CALL ktSetParameter(int32_t port, int32_t code, int32_t value);

/* StrDirectory: the port's directory, at most 126 characters; a backslash is
 * added to a text of two or more. Returns the characters taken or
 * KT_PORT_RANGE. StrLogFile: create the diagnostic log (the port is not used;
 * an open log is closed first). Returns the handle (> 0) or -1. Any other
 * code: -1. */
KTV32_API int32_t KTV32_CALL ktSetString(int32_t port, int32_t code, const char *text);

/* Copy the port's current file name into buffer, at most size bytes. Returns
 * the name's length when it fits with its terminator, size (and no
 * terminator) when it does not, 0 for a null buffer or size below 1,
 * KT_PORT_RANGE for a bad port. */
KTV32_API int32_t KTV32_CALL ktGetFileName(int32_t port, char *buffer, int32_t size);

/* ------------------------------------------------------------------------
 * Driver step
 * ------------------------------------------------------------------------ */

/* Run one step of the port's transfer. See the polling contract above. */
KTV32_API int32_t KTV32_CALL ktDriver(int32_t port);

/* ------------------------------------------------------------------------
 * Sender
 * ------------------------------------------------------------------------ */

/* Arm the port to send. fileName is one name, or with batchFlag a
 * comma-separated list (YMODEM). oneKflag allows 1024-byte packets. The
 * receiver's start character picks checksum (NAK), CRC-16 ('C') or YMODEM-G
 * ('G'). Names are opened in the port's directory; in a batch only the base
 * name travels, and a name without one ("dir/", "a:", an empty name between
 * commas) ends the transfer with KT_CANNOT_OPEN_FILE. Returns 1 or
 * KT_PORT_RANGE.
 *
 * Extension: batchFlag KT_ZMODEM ('Z') sends the list by ZMODEM (states
 * KT_ZTX_*), with 1024-byte subpackets whatever oneKflag says, CRC-32 when the
 * receiver allows it, and streaming within the receiver's window. A name of
 * the list that cannot be opened (missing, a folder) or names no file is
 * skipped (KT_FILE_SKIPPED with KT_WHY_CANNOT_OPEN or KT_WHY_BAD_NAME) and the
 * batch goes on. The receiver is asked to start (ZRQINIT) every 2 x
 * ParAckWaitFactor time units until the start timeout. A file's announcement
 * (ZFILE) is not repeated on silence: a terminal may hold its answer while it
 * asks its user, so it is awaited for the start timeout (at least
 * ParAckWaitFactor units), then the transfer ends with KT_TIMED_OUT. A
 * receiver that asks for the CRC-32 of the file's start (ZCRC, to resume) is
 * answered (KT_ZTX_CRC).
 *
 * Extension: batchFlag KT_KERMIT ('K') sends the list by Kermit (states
 * KT_KTX_*): a Send-Init exchange (sent again on silence until the start
 * timeout), then each file's header, attributes (length, modification time
 * as this machine's local time, which is how Kermit peers write and read it)
 * and data packets within the agreed window, or streamed where both sides
 * offer it. A file the receiver refuses (by attribute, or by the interruption
 * field of an acknowledgement) is skipped and the batch goes on; a batch it
 * interrupts ends with KT_CANCELLED. A packet goes out at most ParRetryLimit
 * times; a NAK or a silence sends it again alone. */
KTV32_API int32_t KTV32_CALL ktStartTx(int32_t port, const char *fileName, int32_t oneKflag,
                                       int32_t batchFlag);

/* ------------------------------------------------------------------------
 * Receiver
 * ------------------------------------------------------------------------ */

/* Arm the port to receive. start is the start character: NAK (0x15) for the
 * checksum, 'C' for CRC-16, 'G' for YMODEM-G. Without batchFlag one file is
 * received into fileName (in the port's directory), and an EOT in place of the
 * first packet leaves it empty; with batchFlag, files are created from their
 * packet 0 and cut to their announced sizes. Returns 1 or KT_PORT_RANGE.
 *
 * Extension: start KT_ZMODEM ('Z') receives a ZMODEM batch into the port's
 * directory (states KT_ZRX_*); fileName and batchFlag are not used. Names
 * become base names (see "Received names"); each file gets its announced size
 * and modification time. A file that cannot be created, or that is refused by
 * name, size or ParExisting, is skipped (ZSKIP) and the batch goes on. A
 * partial file is continued only when the sender asks for it (ZCRESUM) or
 * ParZResume is on, and only when the sender confirms that the part here is
 * the beginning of its file (ZCRC); otherwise the file is skipped and kept.
 * A damaged subpacket is asked for again from the offset held (ZRPOS). A
 * command from the line (ZCOMMAND) is refused, never run.
 *
 * Extension: start KT_KERMIT ('K') receives a Kermit batch into the port's
 * directory (states KT_KRX_*); fileName and batchFlag are not used. Names are
 * taken as ZMODEM's are; a refused name is refused at the file's attributes
 * or its first data packet (the sender is asked to stop that file), and a
 * length no signed 32-bit count holds is refused by attribute. Packets within
 * the window are held and written in order; a missing one is asked for alone.
 * A file the sender discards (end of file "D") is left incomplete. */
KTV32_API int32_t KTV32_CALL ktStartRx(int32_t port, const char *fileName, int32_t start,
                                       int32_t batchFlag);

/* ------------------------------------------------------------------------
 * Diagnostics
 * ------------------------------------------------------------------------ */

/* Set the debug level to level & 3 and return it: 0 errors only, 1 progress,
 * 2 and 3 per-packet detail. */
KTV32_API int32_t KTV32_CALL ktDebug(int32_t level);

/* Take the oldest message of the port's ring (20 lines of at most 80
 * characters) into buffer, cut to size - 1 characters. Returns 1 when a
 * message was taken, 0 when the ring is empty or buffer is null,
 * KT_PORT_RANGE for a bad port. */
KTV32_API int32_t KTV32_CALL ktGetMessage(int32_t port, char *buffer, int32_t size);

/* ------------------------------------------------------------------------
 * Parameter and string codes
 * ------------------------------------------------------------------------ */

enum {
    ParErrorCode = 0,       /* result of the last transfer: 0 or a code below */
    ParErrorState = 1,      /* the state in which it failed */
    ParPacketNumber = 2,
    ParState = 3,           /* 0 when idle */
    ParFileSize = 4,
    ParNakCount = 5,
    ParReserved = 6,        /* always 0 */
    ParLastRxChar = 7,      /* sign-extended: -128..127 */
    ParLastTxChar = 8,      /* sign-extended: -128..127 */
    ParBytesReceived = 9,
    ParBytesSent = 10,
    ParDriverCalls = 11,
    ParVersion = 12,        /* 0x401: 4.0.1 */
    ParBuild = 13,          /* 1 */
    ParShortPackets = 14,
    ParAckCount = 15,

    ParWaitFactor = 52,     /* 1..10 time units, default 2 */
    ParPadChar = 53,        /* fill byte of a last packet, default 0x1A */
    ParStartTimeout = 54,   /* seconds the sender waits to start, default 60;
                               at most 2147483 s, and none below 0; ZMODEM:
                               also for the answer to each ZFILE */
    ParTimeUnit = 55,       /* milliseconds in a time unit, default 1000 */
    StrDirectory = 58,
    StrLogFile = 61,
    ParNakShortPackets = 1001, /* NAK packets still incomplete near their deadline */
    ParAckWaitFactor = 1002,   /* time units for a packet's answer, default 10 */
    ParRxWaitFactor = 1003,    /* time units for each part of a packet, default 5 */

    /* Extensions of this version. ktSetParameter: */
    ParRetryLimit = 2001,      /* the most times one packet goes out, 1..255
                                  (default 4: its fourth refusal ends the
                                  transfer); -101 outside. The receiver refuses a
                                  packet no more often. 10 rides out noisy lines. */
    ParStepYield = 2002,       /* 1 (default): each step that ran ends with a
                                  zero-length sleep; 0: no yield, for a loop
                                  that sleeps on the line itself */
    ParFirstHold = 2003,       /* milliseconds the sender holds a file's first
                                  packet before its check value; -1 (default):
                                  ParTimeUnit / 4; 0: none; -101 below -1 */
    ParZResume = 2005,         /* ZMODEM: 1: the sender asks the receiver to
                                  continue a file it holds part of, and the
                                  receiver does so (it also does when a
                                  sender asks), once the sender has confirmed
                                  by the file's CRC (ZCRC) that the part is
                                  the start of its file; a part it cannot
                                  confirm, or a longer file, is skipped and
                                  kept. 0 (default): the receiver treats an
                                  existing file as ParExisting says, unless
                                  the sender asks. The sender answers a
                                  receiver's ZCRC either way. */
    ParZWindow = 2006,         /* ZMODEM receiver: the buffer size it
                                  announces, 0 (default) for full streaming,
                                  else 256..65535 bytes the sender may have
                                  unacknowledged; -101 outside */
    ParZEscapeCtl = 2007,      /* ZMODEM: 1: every control character is
                                  escaped both ways (for a line that eats
                                  them, DLE among them); 0 (default): only
                                  ZDLE, XON, XOFF (either parity) and a CR
                                  after '@' */
    ParExisting = 2008,        /* a received file whose name exists already
                                  in the directory (YMODEM and ZMODEM, where the
                                  name comes from the line): KT_EXISTING_REPLACE
                                  (0, default) replaces it; KT_EXISTING_KEEP (1)
                                  keeps it: ZMODEM skips the file (ZSKIP),
                                  YMODEM, which cannot skip one, stores it under
                                  a distinct name (see "Received names");
                                  -101 outside. A resumed ZMODEM file is
                                  continued either way (ParZResume). */
    /* Kermit (KT_KERMIT), ktSetParameter; each answers -101 outside its range: */
    ParKPacketLength = 2020,   /* the longest packet offered and sent, 40..9024
                                  (default 9024; above 94 long packets, where
                                  the peer takes them) */
    ParKWindow = 2021,         /* sliding window offered, 1..31 packets
                                  (default 31; the peer may take fewer) */
    ParKBlockCheck = 2022,     /* block check the sender asks for: 1, 2 or 3
                                  (default 3, the CRC) */
    ParKCtlPrefix = 2023,      /* 1 (default): every control character (C0,
                                  C1, DEL) goes prefixed; 0: only SOH, CR,
                                  XON and XOFF (either parity); 2: only SOH
                                  (either parity) and CR, for a line that
                                  passes every byte. Other values read as 1 */
    ParKStreaming = 2024,      /* 1: streaming offered, used when the peer
                                  offers it too (a reliable line: a damaged
                                  packet then ends the transfer); 0 (default) */
    ParKParity = 2025,         /* the line's parity, as RVX_LINE_PARITY: 0
                                  (default) none, 1 odd, 2 even, 3 mark, 4
                                  space. Not 0: 7-bit line, 8th-bit prefixing
                                  asked for, parity put on every byte sent
                                  and taken off every byte received */
    /* ktGetParameter: */
    ParNextWake = 2004,        /* milliseconds until the port's next step has
                                  something to do if no byte arrives: 0 at once,
                                  2147483647 for never (an idle port). Sleep on
                                  the line that long: rvxWait(port, ms). */
    /* What happened to a file (see "File events" below): */
    ParFileEvent = 2010,       /* KT_FILE_* of the file the last ktDriver
                                  call finished with, 0 when it finished none */
    ParFileReason = 2011,      /* KT_WHY_* of that event: why a file was
                                  skipped or left incomplete, KT_WHY_RENAMED
                                  for a file stored under a distinct name */
    ParFileBytes = 2012,       /* bytes of that file: received and kept, or
                                  sent and confirmed */
    ParFilesDone = 2013,       /* files of this transfer that completed */
    ParFilesSkipped = 2014,    /* files of this transfer that were skipped */
    ParFilesIncomplete = 2015  /* files of this transfer left incomplete */
};

/* Extension: ParExisting's values. */
enum { KT_EXISTING_REPLACE = 0, KT_EXISTING_KEEP = 1 };

/* ------------------------------------------------------------------------
 * File events (extension)
 *
 * A transfer reports each file it is done with, so that an application need
 * not work it out from states and counters:
 *
 *     state = ktDriver(port);
 *     switch (ktGetParameter(port, ParFileEvent)) {
 *     case KT_FILE_DONE:       ... ktGetFileName names the file ...
 *     case KT_FILE_SKIPPED:    ... ParFileReason says why ...
 *     case KT_FILE_INCOMPLETE: ... kept as far as it came (ParFileBytes) ...
 *     }
 *
 * One ktDriver call finishes at most one file, and until the next call
 * ParFileEvent, ParFileReason and ParFileBytes describe it and ktGetFileName
 * names it (a received file by its name in the directory). Read them after
 * every call that the application wants to report on; the counters
 * ParFilesDone, ParFilesSkipped and ParFilesIncomplete keep the totals of the
 * transfer until the port is armed again.
 *
 * A sender's file is done when the receiver confirmed all of it; a receiver's
 * when all of it was written and the sender ended it. A file the receiver
 * refused, or that the sender could not open (ZMODEM goes on with the next
 * one), is skipped. A received file that ended short of its announced size,
 * or that ended without its end-of-file frame, is incomplete, and makes the
 * transfer's result KT_INCOMPLETE unless it ends with another error.
 *
 * Received names
 *   A name that comes from the line (YMODEM packet 0, ZMODEM ZFILE) is cut to
 *   its base name, so a file is only ever created in the port's directory.
 *   YMODEM: after the last ':', '/' or '\', at most 64 characters; a name
 *   with no base name ("dir/") ends the transfer with KT_CANNOT_OPEN_FILE.
 *   ZMODEM: after the last '/' or '\' (on Windows also ':', which elsewhere
 *   is part of a name), whole up to what the directory leaves of a
 *   255-character path; a longer name, an empty one, "." and ".." are
 *   skipped. Two files of one batch never share a name: ZMODEM skips the
 *   later one (KT_WHY_DUPLICATE), YMODEM stores it as "NAME.1" ("NAME.2",
 *   ...), the first of these free, and says so (KT_WHY_RENAMED); the last
 *   1024 names of a batch are remembered. The same is done with an existing
 *   file when ParExisting is KT_EXISTING_KEEP. On Windows, names compare
 *   without regard to ASCII case, and device names (CON, NUL, COM1, ...) are
 *   never created.
 * ------------------------------------------------------------------------ */

enum { KT_FILE_NONE = 0, KT_FILE_DONE = 1, KT_FILE_SKIPPED = 2, KT_FILE_INCOMPLETE = 3 };

/* Reasons (ParFileReason): X(name, code, text). */
#define KT_FILE_REASONS(X)                                                      \
    X(KT_WHY_NONE, 0, "")                                                       \
    X(KT_WHY_BAD_NAME, 1, "no usable file name")                                \
    X(KT_WHY_NAME_TOO_LONG, 2, "name too long")                                 \
    X(KT_WHY_TOO_LARGE, 3, "too large")                                         \
    X(KT_WHY_EXISTS, 4, "exists already")                                       \
    X(KT_WHY_DUPLICATE, 5, "same name as an earlier file of the batch")         \
    X(KT_WHY_CANNOT_CREATE, 6, "cannot be created")                             \
    X(KT_WHY_NOT_RESUMABLE, 7, "the file here is not the start of the one offered") \
    X(KT_WHY_LONGER, 8, "the file here is longer than the one offered")         \
    X(KT_WHY_BY_RECEIVER, 9, "skipped by the receiver")                         \
    X(KT_WHY_CANNOT_OPEN, 10, "cannot be opened")                               \
    X(KT_WHY_RENAMED, 11, "stored under a distinct name")                       \
    X(KT_WHY_SHORT, 12, "ended short of its size")                              \
    X(KT_WHY_NO_END, 13, "ended without its end of file")

#define KT_FILE_REASON_ENUM_(name, code, text) name = (code),
enum { KT_FILE_REASONS(KT_FILE_REASON_ENUM_) KT_WHY_END_ = 14 };
#undef KT_FILE_REASON_ENUM_

/* ------------------------------------------------------------------------
 * Transfer states (ParState, and the result of ktDriver)
 *
 * Every name the header declares has the library's prefix: kt for functions,
 * KT_ for states and result codes, Par and Str for parameter and string codes.
 * ------------------------------------------------------------------------ */

enum {
    KT_IDLE = 0,
    KT_TX_BEGIN = 201,          /* armed by ktStartTx */
    KT_TX_OPEN = 202,           /* open and measure the next file */
    KT_TX_AWAIT_START = 203,    /* wait for NAK, 'C' or 'G' */
    KT_TX_FIRST_PACKET = 204,
    KT_TX_LOAD = 205,           /* fill the packet's data */
    KT_TX_SEND_EOT = 206,
    KT_TX_AWAIT_EOT_ACK = 207,
    KT_TX_PACKET_SETUP = 208,
    KT_TX_SEND_HEADER = 209,
    KT_TX_CLEAR_CHECK = 210,
    KT_TX_SEND_DATA = 211,
    KT_TX_SEND_CHECK = 212,
    KT_TX_AWAIT_ACK = 213,
    KT_TX_ACKED = 214,
    KT_TX_NEXT = 215,
    KT_RX_BEGIN = 300,          /* armed by ktStartRx */
    KT_RX_SEND_NCG = 301,       /* send the start character */
    KT_RX_AWAIT_FIRST = 302,
    KT_RX_OPEN = 303,
    KT_RX_FIRST_PACKET = 304,
    KT_RX_PACKET_SETUP = 305,
    KT_RX_STORE = 306,          /* write an accepted packet and acknowledge it */
    KT_RX_AWAIT_HEADER = 307,
    KT_RX_READ_DATA = 308,
    KT_RX_READ_BLOCK = 309,
    KT_RX_READ_COMPLEMENT = 310,
    KT_RX_READ_CHECK1 = 311,
    KT_RX_READ_CHECK2 = 312,
    KT_RX_VERIFY = 313,
    /* Extension: ZMODEM (start or batchFlag KT_ZMODEM). PacketNumber counts
     * subpackets; FileSize, BytesSent and BytesReceived as for the others. */
    /* ZMODEM sender, 400..419 */
    KT_ZTX_BEGIN = 400,         /* armed by ktStartTx */
    KT_ZTX_INIT = 401,          /* "rz\r" and ZRQINIT sent: await ZRINIT */
    KT_ZTX_FILE = 402,          /* open the next file, send ZFILE and its information */
    KT_ZTX_AWAIT_RPOS = 403,    /* await ZRPOS (where to begin) or ZSKIP */
    KT_ZTX_DATA = 404,          /* stream data subpackets */
    KT_ZTX_AWAIT_ACK = 405,     /* the window is full or a ZCRCW went out: await ZACK */
    KT_ZTX_EOF = 406,           /* ZEOF sent: await ZRINIT (next file) or ZRPOS */
    KT_ZTX_FIN = 407,           /* ZFIN sent: await ZFIN, then "OO" */
    KT_ZTX_SINIT = 408,         /* ZSINIT sent (control characters escaped): await ZACK */
    KT_ZTX_CRC = 409,           /* the receiver asked for the CRC-32 of the file's start
                                   (ZCRC): read it, up to 64 KiB a step, answer, then 403 */
    KT_ZTX_LAST = 419,
    /* ZMODEM receiver, 420..439 */
    KT_ZRX_BEGIN = 420,         /* armed by ktStartRx */
    KT_ZRX_INIT = 421,          /* send ZRINIT */
    KT_ZRX_AWAIT_FRAME = 422,   /* await ZRQINIT, ZSINIT, ZFILE or ZFIN */
    KT_ZRX_FILE_INFO = 423,     /* ZFILE's subpacket: create or resume the file */
    KT_ZRX_AWAIT_DATA = 424,    /* ZRPOS sent: await ZDATA at that offset, or ZEOF */
    KT_ZRX_DATA = 425,          /* read data subpackets and write them */
    KT_ZRX_FIN = 426,           /* ZFIN answered: await "OO" a moment */
    KT_ZRX_SINIT = 427,         /* ZSINIT's subpacket: the attention string, then ZACK */
    KT_ZRX_COMMAND = 428,       /* ZCOMMAND's subpacket: refused with ZCOMPL, never run */
    KT_ZRX_CHECK = 429,         /* resuming: the partial file is checked (ZCRC) */
    KT_ZRX_LAST = 439,
    /* Extension: Kermit (start or batchFlag KT_KERMIT). PacketNumber counts
     * data packets; FileSize, BytesSent and BytesReceived as for ZMODEM. */
    /* Kermit sender, 500..519 */
    KT_KTX_BEGIN = 500,         /* armed by ktStartTx */
    KT_KTX_INIT = 501,          /* Send-Init (S) sent: await its ACK */
    KT_KTX_FILE = 502,          /* open the next file and send its header (F), or break (B) */
    KT_KTX_AWAIT_FILE = 503,    /* await the ACK of F */
    KT_KTX_ATTR = 504,          /* attributes (A) sent: await their ACK (taken or refused) */
    KT_KTX_DATA = 505,          /* data packets (D) within the window, or streamed */
    KT_KTX_EOF = 506,           /* end of file (Z) sent: await its ACK */
    KT_KTX_BREAK = 507,         /* break (B) sent: await its ACK */
    KT_KTX_LAST = 519,
    /* Kermit receiver, 520..539 */
    KT_KRX_BEGIN = 520,         /* armed by ktStartRx */
    KT_KRX_INIT = 521,          /* await Send-Init (S); NAK on silence */
    KT_KRX_FILE = 522,          /* await a file header (F) or break (B) */
    KT_KRX_DATA = 523,          /* attributes (A), data (D) within the window, end of file (Z) */
    KT_KRX_LAST = 539,
    KT_HOLD = 9999              /* ktDriver: the sender holds; not a state */
};

/* The same states by their short names (IDLE, TX_BEGIN, ... RX_VERIFY), as
 * earlier versions of this header gave them, for an application that defines
 * KTV32_UNPREFIXED_STATES before it includes this header. Left out by default:
 * names that short clash with an application's own names and macros. */
#ifdef KTV32_UNPREFIXED_STATES
enum {
    IDLE = KT_IDLE,
    TX_BEGIN = KT_TX_BEGIN,
    TX_OPEN = KT_TX_OPEN,
    TX_AWAIT_START = KT_TX_AWAIT_START,
    TX_FIRST_PACKET = KT_TX_FIRST_PACKET,
    TX_LOAD = KT_TX_LOAD,
    TX_SEND_EOT = KT_TX_SEND_EOT,
    TX_AWAIT_EOT_ACK = KT_TX_AWAIT_EOT_ACK,
    TX_PACKET_SETUP = KT_TX_PACKET_SETUP,
    TX_SEND_HEADER = KT_TX_SEND_HEADER,
    TX_CLEAR_CHECK = KT_TX_CLEAR_CHECK,
    TX_SEND_DATA = KT_TX_SEND_DATA,
    TX_SEND_CHECK = KT_TX_SEND_CHECK,
    TX_AWAIT_ACK = KT_TX_AWAIT_ACK,
    TX_ACKED = KT_TX_ACKED,
    TX_NEXT = KT_TX_NEXT,
    RX_BEGIN = KT_RX_BEGIN,
    RX_SEND_NCG = KT_RX_SEND_NCG,
    RX_AWAIT_FIRST = KT_RX_AWAIT_FIRST,
    RX_OPEN = KT_RX_OPEN,
    RX_FIRST_PACKET = KT_RX_FIRST_PACKET,
    RX_PACKET_SETUP = KT_RX_PACKET_SETUP,
    RX_STORE = KT_RX_STORE,
    RX_AWAIT_HEADER = KT_RX_AWAIT_HEADER,
    RX_READ_DATA = KT_RX_READ_DATA,
    RX_READ_BLOCK = KT_RX_READ_BLOCK,
    RX_READ_COMPLEMENT = KT_RX_READ_COMPLEMENT,
    RX_READ_CHECK1 = KT_RX_READ_CHECK1,
    RX_READ_CHECK2 = KT_RX_READ_CHECK2,
    RX_VERIFY = KT_RX_VERIFY
};
#endif

/* Extension: the start character (ktStartRx) and batch flag (ktStartTx) that
 * choose ZMODEM. */
#define KT_ZMODEM 'Z'

/* Extension: the start character (ktStartRx) and batch flag (ktStartTx) that
 * choose Kermit: binary files, names as ZMODEM's, each file's length and
 * modification time as attributes where both sides take them, long packets,
 * sliding windows and streaming as negotiated (ParK* settings). The peer's
 * error packet ends the transfer with KT_CANCELLED, its text a message. */
#define KT_KERMIT 'K'


/* ------------------------------------------------------------------------
 * Result codes
 *
 * One list serves the names below and the library's error texts:
 * X(name, code, text). The serial component's codes (-100..-108) and port
 * codes (-1..-9) are what RVX32 reports; they end a transfer unchanged.
 * ------------------------------------------------------------------------ */

#define KT_RESULT_CODES(X)                                                      \
    X(KT_OK, 0, "Success")                                                      \
    X(KT_UNKNOWN_ERROR, -300, "Unknown error")                                  \
    X(KT_QUERY, -301, "?")                                                      \
    X(KT_CANNOT_OPEN_FILE, -302, "Cannot open file")                            \
    X(KT_FILE_EMPTY, -303, "File is empty")                                     \
    X(KT_NO_STARTUP, -304, "Expected startup character (NAK or 'C') not received") \
    X(KT_BAD_STARTUP, -305, "Startup character was not NAK or 'C'")             \
    X(KT_DISK_READ_ERROR, -306, "Disk read error")                              \
    X(KT_EOT_NOT_ACKED, -307, "EOT character not ACKed")                        \
    X(KT_INTERNAL_ERROR, -308, "Internal error")                                \
    X(KT_CANCELLED, -309, "Cancelled by other end")                             \
    X(KT_OUT_OF_SYNC, -310, "Out of sync")                                      \
    X(KT_RETRY_LIMIT, -311, "Retry limit exceeded")                             \
    X(KT_BAD_PACKET_NUMBER, -312, "Bad packet number")                          \
    X(KT_TIMED_OUT, -313, "Timed out awaiting incoming character")              \
    X(KT_NO_SUCH_FILE, -314, "No such file")                                    \
    X(KT_PORT_NOT_ACTIVE, -315, "Port not active")                              \
    X(KT_PORT_RANGE, -316, "Port range")                                        \
    X(KT_DISK_WRITE_ERROR, -317, "Disk write error")                            \
    X(KT_ABORTED, -318, "Aborted by user")                                      \
    X(KT_NO_MEMORY, -319, "Cannot allocate memory")                             \
    X(KT_SHORT_PACKET, -320, "Short packet")                                    \
    X(KT_INCOMPLETE, -321, "File incomplete") /* extension: see File events */  \
    X(KT_RVX_NO_DATA, -100, "No data")                                          \
    X(KT_RVX_RANGE, -101, "Range")                                              \
    X(KT_RVX_ABORTED, -102, "Aborted")                                          \
    X(KT_RVX_WIN32_ERROR, -103, "Win32Error")                                   \
    X(KT_RVX_NOT_SUPPORTED, -104, "Not supported")                              \
    X(KT_RVX_BUFFERS, -105, "Buffers")                                          \
    X(KT_RVX_THREAD, -106, "Thread")                                            \
    X(KT_RVX_TIMEOUT, -107, "Timeout")                                          \
    X(KT_RVX_LINE, -108, "Line")                                                \
    X(KT_PORT_BAD_ID, -1, "Bad port ID")                                        \
    X(KT_PORT_ALREADY_OPEN, -2, "Port already open")                            \
    X(KT_PORT_NOT_OPEN, -3, "Port not open")                                    \
    X(KT_PORT_MEMORY, -4, "Memory")                                             \
    X(KT_PORT_DEFAULT, -5, "Default")                                           \
    X(KT_PORT_HARDWARE, -6, "Hardware")                                         \
    X(KT_PORT_BYTE_SIZE, -7, "Byte size")                                       \
    X(KT_PORT_BAUD_RATE, -8, "BaudRate")                                        \
    X(KT_PORT_IO_ERROR, -9, "I/O Error")

#define KT_RESULT_ENUM_(name, code, text) name = (code),
enum { KT_RESULT_CODES(KT_RESULT_ENUM_) KT_RESULT_END_ = 1 };
#undef KT_RESULT_ENUM_

#ifdef __cplusplus
}
#endif

#endif /* KTV32_H */
