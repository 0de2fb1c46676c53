"""The C API of libktv32 and librvx32, one Python function per C function.

Every function takes the C function's arguments in the C order and returns its
32-bit result unchanged: a negative value is a result code (``Result``), and
nothing here raises for one. What differs from C is only what Python needs:

- ``const char *`` arguments take ``str`` (encoded like a file name, with
  ``os.fsencode``), ``bytes`` or ``None`` (a null pointer);
- a start character may be given as a one-character ``str`` (``'C'``);
- buffers to fill are a ``bytearray`` or a ctypes character array; their
  ``size``/``count`` may be left out (the buffer's length) and is refused with
  ``ValueError`` when larger than the buffer, where C would overrun it;
- ``rvxPutBuffer`` takes any bytes-like object;
- ``rvxSetClock`` takes a Python callable returning milliseconds, or ``None``;
- ``rvxOpenError`` fills an ``RvxOpenFailure`` (a ctypes structure);
- ``rvxWaitPorts`` takes a ctypes array of ``RvxWaitPort``; its ``count``
  may be left out (the array's length) and is refused with ``ValueError``
  when larger than the array.

The libraries are loaded at the first call (see ``ktv32._loader``); ``load()``
loads them at once. Both libraries keep their state per process, and must be
called from one thread at a time.

The high layer (``ktv32.Port``, ``ktv32.send`` ...) acquires ports 0..255 for
itself; a program that calls ``ktAcquire`` or ``ktRelease`` here as well
takes that range away from it until its next transfer, which acquires it again.
"""
from __future__ import annotations

import ctypes
import enum
import os
from typing import Any, Callable, Dict, Optional, Union

from . import _loader

StrArg = Union[str, bytes, "os.PathLike[str]", None]

# ---------------------------------------------------------------------------
# Codes
# ---------------------------------------------------------------------------


class Param(enum.IntEnum):
    """Parameter and string codes of ktGetParameter, ktSetParameter, ktSetString."""

    ParErrorCode = 0
    ParErrorState = 1
    ParPacketNumber = 2
    ParState = 3
    ParFileSize = 4
    ParNakCount = 5
    ParReserved = 6
    ParLastRxChar = 7
    ParLastTxChar = 8
    ParBytesReceived = 9
    ParBytesSent = 10
    ParDriverCalls = 11
    ParVersion = 12
    ParBuild = 13
    ParShortPackets = 14
    ParAckCount = 15
    ParWaitFactor = 52
    ParPadChar = 53
    ParStartTimeout = 54
    ParTimeUnit = 55
    StrDirectory = 58
    StrLogFile = 61
    ParNakShortPackets = 1001
    ParAckWaitFactor = 1002
    ParRxWaitFactor = 1003
    ParRetryLimit = 2001
    ParStepYield = 2002
    ParFirstHold = 2003
    ParZResume = 2005
    ParZWindow = 2006
    ParZEscapeCtl = 2007
    ParExisting = 2008
    ParKPacketLength = 2020
    ParKWindow = 2021
    ParKBlockCheck = 2022
    ParKCtlPrefix = 2023
    ParKStreaming = 2024
    ParKParity = 2025
    ParNextWake = 2004
    ParFileEvent = 2010
    ParFileReason = 2011
    ParFileBytes = 2012
    ParFilesDone = 2013
    ParFilesSkipped = 2014
    ParFilesIncomplete = 2015


class State(enum.IntEnum):
    """Transfer states (ParState, and what ktDriver returns), by their C names.

    The short names of earlier versions (IDLE, TX_BEGIN, ...) remain as aliases.
    """

    KT_IDLE = 0
    KT_TX_BEGIN = 201
    KT_TX_OPEN = 202
    KT_TX_AWAIT_START = 203
    KT_TX_FIRST_PACKET = 204
    KT_TX_LOAD = 205
    KT_TX_SEND_EOT = 206
    KT_TX_AWAIT_EOT_ACK = 207
    KT_TX_PACKET_SETUP = 208
    KT_TX_SEND_HEADER = 209
    KT_TX_CLEAR_CHECK = 210
    KT_TX_SEND_DATA = 211
    KT_TX_SEND_CHECK = 212
    KT_TX_AWAIT_ACK = 213
    KT_TX_ACKED = 214
    KT_TX_NEXT = 215
    KT_RX_BEGIN = 300
    KT_RX_SEND_NCG = 301
    KT_RX_AWAIT_FIRST = 302
    KT_RX_OPEN = 303
    KT_RX_FIRST_PACKET = 304
    KT_RX_PACKET_SETUP = 305
    KT_RX_STORE = 306
    KT_RX_AWAIT_HEADER = 307
    KT_RX_READ_DATA = 308
    KT_RX_READ_BLOCK = 309
    KT_RX_READ_COMPLEMENT = 310
    KT_RX_READ_CHECK1 = 311
    KT_RX_READ_CHECK2 = 312
    KT_RX_VERIFY = 313
    KT_ZTX_BEGIN = 400
    KT_ZTX_INIT = 401
    KT_ZTX_FILE = 402
    KT_ZTX_AWAIT_RPOS = 403
    KT_ZTX_DATA = 404
    KT_ZTX_AWAIT_ACK = 405
    KT_ZTX_EOF = 406
    KT_ZTX_FIN = 407
    KT_ZTX_SINIT = 408
    KT_ZTX_CRC = 409
    KT_ZTX_LAST = 419
    KT_ZRX_BEGIN = 420
    KT_ZRX_INIT = 421
    KT_ZRX_AWAIT_FRAME = 422
    KT_ZRX_FILE_INFO = 423
    KT_ZRX_AWAIT_DATA = 424
    KT_ZRX_DATA = 425
    KT_ZRX_FIN = 426
    KT_ZRX_SINIT = 427
    KT_ZRX_COMMAND = 428
    KT_ZRX_CHECK = 429
    KT_ZRX_LAST = 439
    KT_KTX_BEGIN = 500
    KT_KTX_INIT = 501
    KT_KTX_FILE = 502
    KT_KTX_AWAIT_FILE = 503
    KT_KTX_ATTR = 504
    KT_KTX_DATA = 505
    KT_KTX_EOF = 506
    KT_KTX_BREAK = 507
    KT_KTX_LAST = 519
    KT_KRX_BEGIN = 520
    KT_KRX_INIT = 521
    KT_KRX_FILE = 522
    KT_KRX_DATA = 523
    KT_KRX_LAST = 539
    KT_HOLD = 9999

    IDLE = KT_IDLE
    TX_BEGIN = KT_TX_BEGIN
    TX_OPEN = KT_TX_OPEN
    TX_AWAIT_START = KT_TX_AWAIT_START
    TX_FIRST_PACKET = KT_TX_FIRST_PACKET
    TX_LOAD = KT_TX_LOAD
    TX_SEND_EOT = KT_TX_SEND_EOT
    TX_AWAIT_EOT_ACK = KT_TX_AWAIT_EOT_ACK
    TX_PACKET_SETUP = KT_TX_PACKET_SETUP
    TX_SEND_HEADER = KT_TX_SEND_HEADER
    TX_CLEAR_CHECK = KT_TX_CLEAR_CHECK
    TX_SEND_DATA = KT_TX_SEND_DATA
    TX_SEND_CHECK = KT_TX_SEND_CHECK
    TX_AWAIT_ACK = KT_TX_AWAIT_ACK
    TX_ACKED = KT_TX_ACKED
    TX_NEXT = KT_TX_NEXT
    RX_BEGIN = KT_RX_BEGIN
    RX_SEND_NCG = KT_RX_SEND_NCG
    RX_AWAIT_FIRST = KT_RX_AWAIT_FIRST
    RX_OPEN = KT_RX_OPEN
    RX_FIRST_PACKET = KT_RX_FIRST_PACKET
    RX_PACKET_SETUP = KT_RX_PACKET_SETUP
    RX_STORE = KT_RX_STORE
    RX_AWAIT_HEADER = KT_RX_AWAIT_HEADER
    RX_READ_DATA = KT_RX_READ_DATA
    RX_READ_BLOCK = KT_RX_READ_BLOCK
    RX_READ_COMPLEMENT = KT_RX_READ_COMPLEMENT
    RX_READ_CHECK1 = KT_RX_READ_CHECK1
    RX_READ_CHECK2 = KT_RX_READ_CHECK2
    RX_VERIFY = KT_RX_VERIFY


class Result(enum.IntEnum):
    """Result codes of libktv32, with the serial component's it passes on."""

    KT_OK = 0
    KT_UNKNOWN_ERROR = -300
    KT_QUERY = -301
    KT_CANNOT_OPEN_FILE = -302
    KT_FILE_EMPTY = -303
    KT_NO_STARTUP = -304
    KT_BAD_STARTUP = -305
    KT_DISK_READ_ERROR = -306
    KT_EOT_NOT_ACKED = -307
    KT_INTERNAL_ERROR = -308
    KT_CANCELLED = -309
    KT_OUT_OF_SYNC = -310
    KT_RETRY_LIMIT = -311
    KT_BAD_PACKET_NUMBER = -312
    KT_TIMED_OUT = -313
    KT_NO_SUCH_FILE = -314
    KT_PORT_NOT_ACTIVE = -315
    KT_PORT_RANGE = -316
    KT_DISK_WRITE_ERROR = -317
    KT_ABORTED = -318
    KT_NO_MEMORY = -319
    KT_SHORT_PACKET = -320
    KT_INCOMPLETE = -321
    KT_RVX_NO_DATA = -100
    KT_RVX_RANGE = -101
    KT_RVX_ABORTED = -102
    KT_RVX_WIN32_ERROR = -103
    KT_RVX_NOT_SUPPORTED = -104
    KT_RVX_BUFFERS = -105
    KT_RVX_THREAD = -106
    KT_RVX_TIMEOUT = -107
    KT_RVX_LINE = -108
    KT_PORT_BAD_ID = -1
    KT_PORT_ALREADY_OPEN = -2
    KT_PORT_NOT_OPEN = -3
    KT_PORT_MEMORY = -4
    KT_PORT_DEFAULT = -5
    KT_PORT_HARDWARE = -6
    KT_PORT_BYTE_SIZE = -7
    KT_PORT_BAUD_RATE = -8
    KT_PORT_IO_ERROR = -9


# The texts of the result codes, as libktv32 words them (its KT_RESULT_CODES
# list; a test keeps the two the same).
RESULT_TEXTS: Dict[int, str] = {
    0: "Success",
    -300: "Unknown error",
    -301: "?",
    -302: "Cannot open file",
    -303: "File is empty",
    -304: "Expected startup character (NAK or 'C') not received",
    -305: "Startup character was not NAK or 'C'",
    -306: "Disk read error",
    -307: "EOT character not ACKed",
    -308: "Internal error",
    -309: "Cancelled by other end",
    -310: "Out of sync",
    -311: "Retry limit exceeded",
    -312: "Bad packet number",
    -313: "Timed out awaiting incoming character",
    -314: "No such file",
    -315: "Port not active",
    -316: "Port range",
    -317: "Disk write error",
    -318: "Aborted by user",
    -319: "Cannot allocate memory",
    -320: "Short packet",
    -321: "File incomplete",
    -100: "No data",
    -101: "Range",
    -102: "Aborted",
    -103: "Win32Error",
    -104: "Not supported",
    -105: "Buffers",
    -106: "Thread",
    -107: "Timeout",
    -108: "Line",
    -1: "Bad port ID",
    -2: "Port already open",
    -3: "Port not open",
    -4: "Memory",
    -5: "Default",
    -6: "Hardware",
    -7: "Byte size",
    -8: "BaudRate",
    -9: "I/O Error",
}


def result_text(code: int) -> str:
    """The text of a result code; "Unknown result" for a value that is none."""
    return RESULT_TEXTS.get(int(code), "Unknown result")


class Existing(enum.IntEnum):
    """Values of ParExisting: what a received file whose name exists meets."""

    KT_EXISTING_REPLACE = 0
    KT_EXISTING_KEEP = 1


class FileEvent(enum.IntEnum):
    """Values of ParFileEvent: what the last ktDriver call finished a file with."""

    KT_FILE_NONE = 0
    KT_FILE_DONE = 1
    KT_FILE_SKIPPED = 2
    KT_FILE_INCOMPLETE = 3


class FileReason(enum.IntEnum):
    """Values of ParFileReason (the header's KT_FILE_REASONS list)."""

    KT_WHY_NONE = 0
    KT_WHY_BAD_NAME = 1
    KT_WHY_NAME_TOO_LONG = 2
    KT_WHY_TOO_LARGE = 3
    KT_WHY_EXISTS = 4
    KT_WHY_DUPLICATE = 5
    KT_WHY_CANNOT_CREATE = 6
    KT_WHY_NOT_RESUMABLE = 7
    KT_WHY_LONGER = 8
    KT_WHY_BY_RECEIVER = 9
    KT_WHY_CANNOT_OPEN = 10
    KT_WHY_RENAMED = 11
    KT_WHY_SHORT = 12
    KT_WHY_NO_END = 13


# The texts of the reasons, as libktv32 words them (KT_FILE_REASONS; a test
# keeps the two the same).
FILE_REASON_TEXTS: Dict[int, str] = {
    0: "",
    1: "no usable file name",
    2: "name too long",
    3: "too large",
    4: "exists already",
    5: "same name as an earlier file of the batch",
    6: "cannot be created",
    7: "the file here is not the start of the one offered",
    8: "the file here is longer than the one offered",
    9: "skipped by the receiver",
    10: "cannot be opened",
    11: "stored under a distinct name",
    12: "ended short of its size",
    13: "ended without its end of file",
}


def file_reason_text(why: int) -> str:
    """The text of a KT_WHY_* reason; "" for none or a value that is none."""
    return FILE_REASON_TEXTS.get(int(why), "")


class LineSetting(enum.IntEnum):
    """Codes of rvxSetLine."""

    RVX_LINE_BAUD = 1
    RVX_LINE_DATABITS = 2
    RVX_LINE_PARITY = 3
    RVX_LINE_STOPBITS = 4
    RVX_LINE_FLOW = 5
    RVX_SIM_LATENCY_MS = 10
    RVX_SIM_CORRUPT_PPM = 11
    RVX_SIM_DROP_PPM = 12
    RVX_SIM_INSERT_PPM = 13
    RVX_SIM_SEED = 14
    RVX_SIM_CTS = 15


class RvxResult(enum.IntEnum):
    """Result codes of librvx32."""

    RVX_BAD_PORT = -1
    RVX_ALREADY_OPEN = -2
    RVX_NOT_OPEN = -3
    RVX_MEMORY = -4
    RVX_DEFAULT = -5
    RVX_HARDWARE = -6
    RVX_BYTE_SIZE = -7
    RVX_BAUD_RATE = -8
    RVX_IO_ERROR = -9
    RVX_NO_DATA = -100
    RVX_RANGE = -101
    RVX_ABORTED = -102
    RVX_WIN32_ERROR = -103
    RVX_NOT_SUPPORTED = -104
    RVX_BUFFERS = -105
    RVX_THREAD = -106
    RVX_TIMEOUT = -107
    RVX_LINE = -108


class OpenReason(enum.IntEnum):
    """Reasons of RvxOpenFailure (extension): why an rvxOpen failed."""

    RVX_WHY_NONE = 0
    RVX_WHY_PORT = 200
    RVX_WHY_NAME = 201
    RVX_WHY_NO_DEVICE = 202
    RVX_WHY_PERMISSION = 203
    RVX_WHY_NOT_SERIAL = 204
    RVX_WHY_BUSY = 205
    RVX_WHY_REFUSED = 206
    RVX_WHY_UNKNOWN_HOST = 207
    RVX_WHY_NETWORK = 208
    RVX_WHY_DESCRIPTOR = 209
    RVX_WHY_BAUD = 210
    RVX_WHY_OTHER_SYSTEM = 211
    RVX_WHY_SYSTEM = 212


class RvxOpenFailure(ctypes.Structure):
    """What rvxOpenError tells of the last rvxOpen on a port (extension):
    ``result`` (its return), ``reason`` (OpenReason), ``error`` (errno, or
    GetLastError() on Windows), ``holderPid`` and ``holderName`` of a busy
    line, ``text`` (the reason in words). The two strings are bytes."""

    _fields_ = [
        ("result", ctypes.c_int32),
        ("reason", ctypes.c_int32),
        ("error", ctypes.c_int32),
        ("holderPid", ctypes.c_int32),
        ("holderName", ctypes.c_char * 32),
        ("text", ctypes.c_char * 256),
    ]


class RvxWaitPort(ctypes.Structure):
    """One entry of rvxWaitPorts (extension): ``port`` in; ``result`` (what
    rvxWait would return for it now) and ``ready`` (1 when it is why the call
    returned) out."""

    _fields_ = [
        ("port", ctypes.c_int32),
        ("result", ctypes.c_int32),
        ("ready", ctypes.c_int32),
    ]


NAK = 0x15
CAN = 0x18
KT_ZMODEM = ord("Z")  # start character and batch flag that choose ZMODEM (extension)
KT_KERMIT = ord("K")  # start character and batch flag that choose Kermit (extension)

# The C names at module level too, so that C examples read the same here.
for _enum in (Param, State, Result, Existing, FileEvent, FileReason, LineSetting, RvxResult, OpenReason):
    globals().update(_enum.__members__)
del _enum

# ---------------------------------------------------------------------------
# Loading
# ---------------------------------------------------------------------------

_i32 = ctypes.c_int32
_FUNCTYPE = ctypes.WINFUNCTYPE if _loader._STDCALL else ctypes.CFUNCTYPE  # type: ignore[attr-defined]
RvxClockType = _FUNCTYPE(ctypes.c_uint32)

_SIGNATURES = {
    "rvx": {
        "rvxOpen": (_i32, [_i32, ctypes.c_char_p, _i32]),
        "rvxLink": (_i32, [_i32, _i32]),
        "rvxClose": (_i32, [_i32]),
        "rvxSetLine": (_i32, [_i32, _i32, _i32]),
        "rvxWait": (_i32, [_i32, _i32]),
        "rvxWaitPorts": (_i32, [ctypes.POINTER(RvxWaitPort), _i32, _i32]),
        "rvxSetClock": (None, [RvxClockType]),
        "rvxOpenError": (_i32, [_i32, ctypes.POINTER(RvxOpenFailure)]),
        "rvxCTS": (_i32, [_i32]),
        "rvxGetChar": (_i32, [_i32]),
        "rvxGetBuffer": (_i32, [_i32, ctypes.c_void_p, _i32]),
        "rvxPutChar": (_i32, [_i32, _i32]),
        "rvxPutBuffer": (_i32, [_i32, ctypes.c_char_p, _i32]),
        "rvxRxFlush": (_i32, [_i32]),
        "rvxRxQue": (_i32, [_i32]),
        "rvxTxFlush": (_i32, [_i32]),
        "rvxTxQue": (_i32, [_i32]),
    },
    "ktv": {
        "ktAcquire": (_i32, [_i32, _i32]),
        "ktRelease": (_i32, []),
        "ktAbort": (_i32, [_i32]),
        "ktGetParameter": (_i32, [_i32, _i32]),
        "ktSetParameter": (_i32, [_i32, _i32, _i32]),
        "ktSetString": (_i32, [_i32, _i32, ctypes.c_char_p]),
        "ktGetFileName": (_i32, [_i32, ctypes.c_void_p, _i32]),
        "ktDriver": (_i32, [_i32]),
        "ktStartTx": (_i32, [_i32, ctypes.c_char_p, _i32, _i32]),
        "ktStartRx": (_i32, [_i32, ctypes.c_char_p, _i32, _i32]),
        "ktDebug": (_i32, [_i32]),
        "ktGetMessage": (_i32, [_i32, ctypes.c_void_p, _i32]),
    },
}


class _Functions:
    pass


_fn: Optional[_Functions] = None

# The package's own loop calls these many thousand times a second. They are
# bound a second time with no argument types: ctypes then passes each Python
# int as a C int (int32_t on every platform the libraries build for) and a
# ctypes array as its address, in half the time a declared c_int32 argument
# takes. Only the package calls them, with arguments it knows fit; everything
# else goes through the checked functions below.
_HOT_NAMES = {"ktv": ("ktDriver", "ktGetParameter", "ktGetMessage"), "rvx": ("rvxWaitPorts",)}
_hot_fn: Optional[_Functions] = None


def load() -> None:
    """Load both libraries now (otherwise the first call does). OSError names
    the library that is missing."""
    global _fn
    if _fn is not None:
        return
    rvx, ktv = _loader.load()
    fn = _Functions()
    for lib, table in ((rvx, _SIGNATURES["rvx"]), (ktv, _SIGNATURES["ktv"])):
        for name, (restype, argtypes) in table.items():
            f = getattr(lib, name)
            f.restype = restype
            f.argtypes = argtypes
            setattr(fn, name, f)
    hot = _Functions()
    for lib, names in ((rvx, _HOT_NAMES["rvx"]), (ktv, _HOT_NAMES["ktv"])):
        for name in names:
            f = lib[name]  # a function object of its own, not the one above
            f.restype = _i32
            setattr(hot, name, f)
    global _hot_fn
    _hot_fn = hot
    _fn = fn


def _f() -> Any:
    if _fn is None:
        load()
    return _fn


def _hot() -> Any:
    """The unchecked bindings of ktDriver, ktGetParameter, ktGetMessage and
    rvxWaitPorts, for the package's own loop."""
    if _hot_fn is None:
        load()
    return _hot_fn


def _cstr(text: StrArg) -> Optional[bytes]:
    if text is None:
        return None
    if isinstance(text, bytes):
        return text
    return os.fsencode(text)


def _char(value: Union[int, str, bytes]) -> int:
    if isinstance(value, (str, bytes)):
        if len(value) != 1:
            raise ValueError(f"a start character is one character, not {value!r}")
        return ord(value)
    return int(value)


def _out_buffer(buffer: Any, size: Optional[int]) -> "tuple[Any, int]":
    """A pointer into a writable buffer and the size to give C, never more than
    the buffer holds."""
    if isinstance(buffer, ctypes.Array):
        length = ctypes.sizeof(buffer)
        ptr = buffer
    elif isinstance(buffer, bytearray):
        length = len(buffer)
        ptr = (ctypes.c_char * length).from_buffer(buffer) if length else None
    else:
        raise TypeError("buffer must be a bytearray or a ctypes character array")
    if size is None:
        size = length
    if size > length:
        raise ValueError(f"size {size} is larger than the buffer ({length} bytes)")
    return ptr, int(size)


# ---------------------------------------------------------------------------
# libktv32
# ---------------------------------------------------------------------------


def ktAcquire(first: int, last: int) -> int:
    return _f().ktAcquire(first, last)


def ktRelease() -> int:
    return _f().ktRelease()


def ktAbort(port: int) -> int:
    return _f().ktAbort(port)


def ktGetParameter(port: int, code: int) -> int:
    return _f().ktGetParameter(port, code)


def ktSetParameter(port: int, code: int, value: int) -> int:
    return _f().ktSetParameter(port, code, value)


def ktSetString(port: int, code: int, text: StrArg) -> int:
    return _f().ktSetString(port, code, _cstr(text))


def ktGetFileName(port: int, buffer: Any, size: Optional[int] = None) -> int:
    ptr, size = _out_buffer(buffer, size)
    return _f().ktGetFileName(port, ptr, size)


def ktDriver(port: int) -> int:
    return _f().ktDriver(port)


def ktStartTx(port: int, fileName: StrArg, oneKflag: int, batchFlag: int) -> int:
    return _f().ktStartTx(port, _cstr(fileName), int(oneKflag), int(batchFlag))


def ktStartRx(port: int, fileName: StrArg, start: Union[int, str, bytes], batchFlag: int) -> int:
    return _f().ktStartRx(port, _cstr(fileName), _char(start), int(batchFlag))


def ktDebug(level: int) -> int:
    return _f().ktDebug(level)


def ktGetMessage(port: int, buffer: Any, size: Optional[int] = None) -> int:
    ptr, size = _out_buffer(buffer, size)
    return _f().ktGetMessage(port, ptr, size)


# ---------------------------------------------------------------------------
# librvx32
# ---------------------------------------------------------------------------


def rvxOpen(port: int, device: StrArg, baud: int) -> int:
    return _f().rvxOpen(port, _cstr(device), baud)


def rvxLink(portA: int, portB: int) -> int:
    return _f().rvxLink(portA, portB)


def rvxClose(port: int) -> int:
    return _f().rvxClose(port)


def rvxSetLine(port: int, code: int, value: int) -> int:
    return _f().rvxSetLine(port, code, value)


def rvxWait(port: int, ms: int) -> int:
    return _f().rvxWait(port, ms)


def rvxWaitPorts(ports: Any, count: Optional[int], ms: int) -> int:
    """Wait up to ms on every port of ports (a ctypes array of
    ``RvxWaitPort``, e.g. ``(RvxWaitPort * n)()``, or None for a null list);
    count None: the array's length."""
    if ports is None:
        return _f().rvxWaitPorts(None, 0 if count is None else count, ms)
    if not isinstance(ports, ctypes.Array) or ports._type_ is not RvxWaitPort:
        raise TypeError("rvxWaitPorts takes a ctypes array of RvxWaitPort")
    if count is None:
        count = len(ports)
    elif count > len(ports):
        raise ValueError(f"count {count} is larger than the list ({len(ports)})")
    return _f().rvxWaitPorts(ports, count, ms)


# The C side keeps only the pointer: the callback object must live as long as
# it is installed.
_clock_keepalive: Optional[Any] = None


def rvxSetClock(clock: Optional[Callable[[], int]]) -> None:
    """Install clock (a callable returning milliseconds, wrapping at 2**32) to
    pace virtual lines, or None for the system's monotonic clock. The callable
    is called from inside the serial component's calls; an exception in it is
    printed and read as 0."""
    global _clock_keepalive
    if clock is None:
        _f().rvxSetClock(ctypes.cast(None, RvxClockType))
        _clock_keepalive = None
        return

    def trampoline() -> int:
        return int(clock()) & 0xFFFFFFFF

    cb = RvxClockType(trampoline)
    _f().rvxSetClock(cb)
    _clock_keepalive = cb


def rvxOpenError(port: int, failure: Optional[RvxOpenFailure]) -> int:
    """Fill failure (an ``RvxOpenFailure``) with the account of the port's
    last rvxOpen; None passes a null pointer (RVX_RANGE)."""
    return _f().rvxOpenError(port, None if failure is None else ctypes.byref(failure))


def rvxCTS(port: int) -> int:
    return _f().rvxCTS(port)


def rvxGetChar(port: int) -> int:
    return _f().rvxGetChar(port)


def rvxGetBuffer(port: int, buffer: Any, count: Optional[int] = None) -> int:
    ptr, count = _out_buffer(buffer, count)
    return _f().rvxGetBuffer(port, ptr, count)


def rvxPutChar(port: int, byte: int) -> int:
    return _f().rvxPutChar(port, byte)


def rvxPutBuffer(port: int, buffer: Any, count: Optional[int] = None) -> int:
    data = bytes(buffer)
    if count is None:
        count = len(data)
    if count > len(data):
        raise ValueError(f"count {count} is larger than the buffer ({len(data)} bytes)")
    return _f().rvxPutBuffer(port, data, count)


def rvxRxFlush(port: int) -> int:
    return _f().rvxRxFlush(port)


def rvxRxQue(port: int) -> int:
    return _f().rvxRxQue(port)


def rvxTxFlush(port: int) -> int:
    return _f().rvxTxFlush(port)


def rvxTxQue(port: int) -> int:
    return _f().rvxTxQue(port)
