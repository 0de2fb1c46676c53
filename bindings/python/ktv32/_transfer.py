"""Transfers: Sender and Receiver objects, the loop that drives any number of
them (run), and the calls most scripts need (send, receive, transfer).

The library only tells a port's state and counters; which file is moving, how
far it has got and when it began and ended are read from the steps between
states, every step being watched:

    sender     TX_OPEN -> TX_AWAIT_START      a file opened (no name: the batch ends)
               TX_LOAD with packet >= 1       its data begins
               TX_AWAIT_EOT_ACK -> TX_OPEN | done    its EOT acknowledged
    receiver   one file: its first packet header (RX_PACKET_SETUP on) begins
               it, the transfer's successful end ends it;
               batch: packet number 0 -> 1 (packet 0 stored, file created)
               begins it, -> RX_BEGIN (EOT acknowledged, next file) ends it.
"""
from __future__ import annotations

import collections
import logging
import os
import time
from dataclasses import dataclass, field
from typing import Callable, Deque, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from . import _lines, capi
from ._errors import TransferError
from ._lines import Link, Port

log = logging.getLogger("ktv32")

PathArg = Union[str, "os.PathLike[str]"]
LineArg = Union[str, "os.PathLike[str]", Port]
ProgressFn = Callable[[str, int, Optional[int]], object]


@dataclass(frozen=True)
class Protocol:
    """A protocol as ktx names it: the receiver's start character, whether the
    sender may use 1024-byte packets, and whether it is a YMODEM batch."""

    name: str
    start: int
    one_k: bool
    batch: bool


PROTOCOLS: Dict[str, Protocol] = {
    p.name: p
    for p in (
        Protocol("xmodem", capi.NAK, False, False),  # 8-bit checksum, 128-byte packets
        Protocol("xmodem-crc", ord("C"), False, False),  # CRC-16, 128-byte packets
        Protocol("xmodem-1k", ord("C"), True, False),  # CRC-16, 1024-byte packets where the file allows
        Protocol("ymodem", ord("C"), True, True),  # batch: packet 0 with name and size first
        Protocol("ymodem-g", ord("G"), True, True),  # batch without acknowledgements
    )
}

# Limits the library keeps: a longer text is cut by it, so it is refused here.
_DIRECTORY_LIMIT = 126
_PATH_LIMIT = 255
_LIST_LIMIT = 1023
_RX_NAME_LIMIT = 64

# Sender states in which part of a packet is on the line and the rest is not.
_MID_PACKET = frozenset((capi.TX_CLEAR_CHECK, capi.TX_SEND_DATA, capi.TX_SEND_CHECK))

# Library-wide settings the loop needs to know; configure() keeps them.
_settings = {"time_unit_ms": 1000}


def configure(
    *,
    time_unit_ms: Optional[int] = None,
    start_timeout: Optional[int] = None,
    pad_char: Optional[int] = None,
    wait_factor: Optional[int] = None,
    debug: Optional[int] = None,
    log_file: Optional[PathArg] = None,
) -> None:
    """Change library-wide settings (they apply to every port).

    Args:
        time_unit_ms: milliseconds in the library's time unit, the base of its
            waits (default 1000).
        start_timeout: seconds a sender waits for the receiver to start
            (default 60).
        pad_char: fill byte of a last XMODEM packet (default 0x1A).
        wait_factor: time units of the library's waits, 1..10 (default 2).
        debug: message detail, 0..3; the messages go to the "ktv32" logger at
            DEBUG level.
        log_file: create the library's diagnostic log there.
    """
    def put(code: int, value: int) -> int:
        rc = capi.ktSetParameter(0, code, int(value))
        if rc < 0 and code != capi.ParPadChar:
            raise ValueError(f"{capi.Param(code).name} = {value} refused: {capi.result_text(rc)} ({rc})")
        return rc

    if time_unit_ms is not None:
        if time_unit_ms < 1:
            raise ValueError("time_unit_ms must be 1 or more")
        _settings["time_unit_ms"] = put(capi.ParTimeUnit, time_unit_ms)
    if start_timeout is not None:
        if start_timeout < 1:
            raise ValueError("start_timeout must be 1 or more seconds")
        put(capi.ParStartTimeout, start_timeout)
    if pad_char is not None:
        put(capi.ParPadChar, int(pad_char) & 0xFF)
    if wait_factor is not None:
        put(capi.ParWaitFactor, wait_factor)
    if debug is not None:
        capi.ktDebug(int(debug))
    if log_file is not None:
        if capi.ktSetString(0, capi.StrLogFile, log_file) <= 0:
            raise OSError(f"ktv32: cannot create the log file {os.fspath(log_file)}")


def find_protocol(name: Union[str, Protocol]) -> Protocol:
    """The Protocol named name (case does not matter); ValueError if none."""
    if isinstance(name, Protocol):
        return name
    p = PROTOCOLS.get(str(name).lower())
    if p is None:
        raise ValueError(f"unknown protocol {name!r} (one of: {', '.join(PROTOCOLS)})")
    return p


def _library_directory(directory: str) -> str:
    """The directory text the library is given: none for "." and "", and one a
    separator can be added to (the library adds one only to a text of two
    characters or more). Too long: a relative form when that fits."""
    d = directory
    while len(d) > 1 and d.endswith("/"):
        d = d[:-1]
    if d in ("", "."):
        return ""
    if len(d) > _DIRECTORY_LIMIT:
        rel = os.path.relpath(d)
        if len(rel) < len(d):
            return _library_directory(rel)
        raise ValueError(f"{directory!r}: directory longer than {_DIRECTORY_LIMIT} characters")
    if len(d) == 1 and d != "/":
        d += "/"
    return d


@dataclass
class FileInfo:
    """One file of a transfer.

    Attributes:
        name: its name (the sender's base name, or the name it arrived under).
        path: where it is on disk: the file sent, or the file written.
        size: bytes moved: the file's size when sent; on disk when received
            (an XMODEM receiver keeps the fill to a multiple of 128).
        total: the size announced (YMODEM) or measured (sender); None when not
            known (an XMODEM receiver).
        seconds: from its first data packet to its end.
        complete: it went through to its EOT.
    """

    name: str
    path: str
    size: int = 0
    total: Optional[int] = None
    seconds: float = 0.0
    complete: bool = False
    _start: float = field(default=0.0, repr=False, compare=False)
    _started: bool = field(default=False, repr=False, compare=False)
    _base: int = field(default=0, repr=False, compare=False)


@dataclass
class TransferResult:
    """What a transfer moved.

    Attributes:
        files: the files, in order (complete ones; after a failure, the last
            may be incomplete).
        seconds: the whole transfer, from arming to its end.
        protocol: the protocol's name.
        sending: True for the sending end.
    """

    files: List[FileInfo]
    seconds: float
    protocol: str
    sending: bool

    @property
    def bytes(self) -> int:
        """Bytes of all files."""
        return sum(f.size for f in self.files)

    @property
    def sizes(self) -> Dict[str, int]:
        """Each file's name to its size."""
        return {f.name: f.size for f in self.files}


def _as_port(line: LineArg, baud: int) -> Tuple[Port, bool]:
    """The Port for line, and whether it was opened here (and is closed when
    the transfer ends)."""
    if isinstance(line, Port):
        if line.closed:
            raise ValueError(f"{line!r} is closed")
        return line, False
    if isinstance(line, (str, os.PathLike)):
        return Port(line, baud), True
    raise TypeError(f"line must be a device string or a Port, not {type(line).__name__}")


class Transfer:
    """Common part of Sender and Receiver: one transfer on one port, driven
    step by step. ``run()`` drives any number of them in one loop; ``step()``
    is one step for a program with its own loop (then wait on ``port``
    between steps that did not move)."""

    sending = False

    def __init__(self, line: LineArg, proto: Union[str, Protocol], progress: Optional[ProgressFn],
                 timeout: Optional[float], baud: int) -> None:
        self.protocol = find_protocol(proto)
        self.progress = progress
        if timeout is not None and timeout < 0:
            raise ValueError("timeout must be None or 0 or more seconds")
        self.timeout = timeout
        self._line = line
        self._baud = baud
        self.port: Optional[Port] = None
        self._owned = False
        self.started = False
        self.done = False
        self.code = 0
        self.error_state = 0
        self.detail = ""
        self.files: List[FileInfo] = []
        self.current: Optional[FileInfo] = None
        self.messages: Deque[str] = collections.deque(maxlen=100)
        self.peer_started = False
        self._stopped_as_peer = False
        self._in_step = False
        self._cancel_pending = False
        self._last = (0, -1, 0, 0)
        self._reported = -1
        self._armed_at = 0.0
        self._ended_at = 0.0
        self._msg = bytearray(128)

    # -- starting ----------------------------------------------------------

    def start(self) -> None:
        """Open the line if it was given as a device, and arm the port."""
        if self.started:
            return
        _lines.ensure_served()
        port, owned = _as_port(self._line, self._baud)
        if port._busy:
            if owned:
                port.close()
            raise RuntimeError(f"{port!r} is already in a transfer")
        self.port, self._owned = port, owned
        port._busy = True
        self.started = True
        try:
            self._drain_messages()
            rc = self._arm(self.port.number)
            if rc != 1:
                raise TransferError(rc, 0, detail="the port could not be armed")
        except BaseException:
            self._release()
            self.done = True
            raise
        self._armed_at = time.monotonic()
        n = self.port.number
        self._last = (capi.ktGetParameter(n, capi.ParState), -1,
                      capi.ktGetParameter(n, capi.ParAckCount), 0)

    def _arm(self, number: int) -> int:  # pragma: no cover - abstract
        raise NotImplementedError

    # -- stepping ----------------------------------------------------------

    def step(self) -> bool:
        """Run one ktDriver step. Returns True when it moved the transfer on
        (a step that did not is a cue to wait on the line)."""
        if not self.started:
            self.start()
        if self.done:
            return False
        self._in_step = True
        try:
            moved = self._step()
        finally:
            self._in_step = False
        if self._cancel_pending and not self.done:
            self._do_cancel()
        return moved

    def _step(self) -> bool:
        assert self.port is not None
        n = self.port.number
        rc = capi.ktDriver(n)
        self._drain_messages()
        if rc == capi.KT_PORT_RANGE:
            # The range was taken away (ktRelease through capi) mid-transfer.
            self._end(capi.KT_PORT_RANGE, 0, time.monotonic())
            return True
        now = time.monotonic()
        state = capi.ktGetParameter(n, capi.ParState)
        packet = capi.ktGetParameter(n, capi.ParPacketNumber)
        acks = capi.ktGetParameter(n, capi.ParAckCount)
        counter = capi.ktGetParameter(n, capi.ParBytesSent if self.sending else capi.ParBytesReceived)
        now_seen = (state, packet, acks, counter)
        moved = rc != capi.KT_HOLD and now_seen != self._last
        self._follow(state, packet, counter & 0xFFFFFFFF, now)
        if state == capi.IDLE:
            self._end(capi.ktGetParameter(n, capi.ParErrorCode), capi.ktGetParameter(n, capi.ParErrorState), now)
        elif moved:
            self._report()
        self._last = now_seen
        return moved

    def _follow(self, state: int, packet: int, counter: int, now: float) -> None:  # pragma: no cover
        raise NotImplementedError

    def _drain_messages(self) -> None:
        assert self.port is not None
        while capi.ktGetMessage(self.port.number, self._msg) == 1:
            text = bytes(self._msg).split(b"\0", 1)[0].decode("latin-1").rstrip("\r\n")
            if text:
                self.messages.append(text)
                log.debug("port %d: %s", self.port.number, text)

    def _begin_file(self, name: str, path: str, total: Optional[int]) -> None:
        self.current = FileInfo(name=name, path=path, total=total)
        self._reported = -1

    def _data_begins(self, counter: int, now: float) -> None:
        f = self.current
        assert f is not None
        f._started = True
        f._start = now
        f._base = counter

    def _done_bytes(self) -> int:
        f = self.current
        if f is None or not f._started:
            return 0
        if not self.sending:
            # What is on disk is what arrived: the counter also counts packets
            # that were bad or repeated.
            try:
                return os.path.getsize(f.path)
            except OSError:
                return 0
        assert self.port is not None
        counter = capi.ktGetParameter(self.port.number, capi.ParBytesSent) & 0xFFFFFFFF
        done = (counter - f._base) & 0xFFFFFFFF
        return min(done, f.total) if f.total is not None else done

    def _report(self, final: bool = False) -> None:
        f = self.current
        if f is None or not f._started:
            return
        done = f.size if final else self._done_bytes()
        if not final:
            f.size = done
        if done > self._reported and self.progress is not None:
            self._reported = done
            self.progress(f.name, done, f.total)
        self._reported = max(self._reported, done)

    def _finish_file(self, now: float, complete: bool) -> None:
        f = self.current
        if f is None:
            return
        f.size = self._done_bytes()
        if complete and self.sending and f.total is not None:
            f.size = f.total
        f.complete = complete
        if not f._started:
            f._start = now
        f.seconds = now - f._start
        if complete:
            f._started = True
            self._report(final=True)
        self.files.append(f)
        self.current = None

    def _end(self, code: int, state: int, now: float) -> None:
        if self.done:
            return
        self.code = code
        self.error_state = state
        if self.current is not None:
            self._finish_file(now, code == 0)
        self._ended_at = now
        self.done = True

    # -- stopping ----------------------------------------------------------

    def cancel(self, detail: str = "cancelled") -> None:
        """Stop the transfer and tell the peer (three CAN bytes). The transfer
        ends with KT_ABORTED; a partly received file stays. Called from a
        progress callback, it takes effect when the step that called it ends."""
        if not self.started:
            self.started = self.done = True
            self.code = capi.KT_ABORTED
            self.detail = detail
            return
        if self.done:
            return
        self.detail = detail
        if self._in_step:
            self._cancel_pending = True
            return
        self._do_cancel()

    def _do_cancel(self) -> None:
        assert self.port is not None
        n = self.port.number
        self._cancel_pending = False
        if self.sending:
            # A packet half sent would take the CANs in as its rest, and the
            # receiver would not see them: let it go out whole first.
            deadline = time.monotonic() + 1.0
            while capi.ktGetParameter(n, capi.ParState) in _MID_PACKET and time.monotonic() < deadline:
                capi.ktDriver(n)
                self._drain_messages()
        state = capi.ktGetParameter(n, capi.ParState)
        capi.ktAbort(n)
        _cancel_peer(n)
        self._end(capi.KT_ABORTED, state or self._last[0], time.monotonic())

    def _expire(self, code: int, detail: str) -> None:
        assert self.port is not None
        capi.ktAbort(self.port.number)
        _cancel_peer(self.port.number)
        self.detail = detail
        self._end(code, self._last[0], time.monotonic())

    def _check_start_deadline(self, now: float) -> None:
        if self.done or self.peer_started or not self.timeout:
            return
        if now - self._armed_at >= self.timeout:
            code = capi.KT_NO_STARTUP if self.sending else capi.KT_TIMED_OUT
            self._expire(code, f"nothing started within {self.timeout:g} s")

    def _release(self) -> None:
        if self.port is None:
            return
        self.port._busy = False
        if self._owned:
            self.port.close()

    # -- the outcome -------------------------------------------------------

    def partial_result(self) -> TransferResult:
        """What has been moved so far (or in all, once done)."""
        files = list(self.files)
        if self.current is not None:
            files.append(self.current)
        end = self._ended_at if self.done else time.monotonic()
        return TransferResult(files=files, seconds=max(end - self._armed_at, 0.0),
                              protocol=self.protocol.name, sending=self.sending)

    def result(self) -> TransferResult:
        """The TransferResult of a finished transfer; TransferError if it
        failed."""
        if not self.done:
            raise RuntimeError("the transfer has not finished: run() it first")
        res = self.partial_result()
        if self.code != 0:
            raise TransferError(self.code, self.error_state, detail=self.detail, result=res,
                                messages=list(self.messages))
        return res

    def __repr__(self) -> str:
        what = "done" if self.done else "running" if self.started else "not started"
        return f"<ktv32.{type(self).__name__} {self.protocol.name} {what} code={self.code}>"


class Sender(Transfer):
    """Sends files. files is one path or several (several only for YMODEM,
    which sends them as one batch)."""

    sending = True

    def __init__(self, line: LineArg, files: Union[PathArg, Iterable[PathArg]], protocol: Union[str, Protocol] = "ymodem",
                 *, progress: Optional[ProgressFn] = None, timeout: Optional[float] = None,
                 baud: int = 115200) -> None:
        super().__init__(line, protocol, progress, timeout, baud)
        if isinstance(files, (str, os.PathLike)):
            paths = [os.fspath(files)]
        else:
            paths = [os.fspath(f) for f in files]
        if not paths:
            raise ValueError("no file to send")
        if not self.protocol.batch and len(paths) > 1:
            raise ValueError(f"{self.protocol.name} sends one file; use ymodem for several")
        self.paths = paths
        self._dir_text, self._names, self._path_of = self._send_list(paths)

    def _send_list(self, paths: Sequence[str]) -> Tuple[str, str, Dict[str, str]]:
        # One directory for all: the port's directory, and base names listed.
        # Otherwise each goes as its path; packet 0 carries base names anyway.
        dirs = {os.path.dirname(p) for p in paths}
        entries: List[str] = list(paths)
        dir_text = ""
        if len(dirs) == 1:
            try:
                dir_text = _library_directory(dirs.pop())
                entries = [os.path.basename(p) for p in paths]
            except ValueError:
                dir_text = ""
        for p, e in zip(paths, entries):
            if not os.path.basename(p):
                raise ValueError(f"{p!r} is not a file name")
            if self.protocol.batch and "," in e:
                raise ValueError(f"{p!r}: a name with a comma cannot go in a YMODEM batch (its list is comma-separated)")
            if len(e) > _PATH_LIMIT:
                raise ValueError(f"{p!r}: path longer than {_PATH_LIMIT} characters")
        names = ",".join(entries)
        if len(os.fsencode(names)) > _LIST_LIMIT:
            raise ValueError(f"too many or too long names for one batch ({len(names)} characters; at most {_LIST_LIMIT})")
        return dir_text, names, dict(zip(entries, paths))

    def _arm(self, number: int) -> int:
        capi.ktSetString(number, capi.StrDirectory, self._dir_text)
        return capi.ktStartTx(number, self._names, int(self.protocol.one_k), int(self.protocol.batch))

    def _follow(self, state: int, packet: int, counter: int, now: float) -> None:
        assert self.port is not None
        n = self.port.number
        last_state = self._last[0]
        if last_state == capi.TX_OPEN and state == capi.TX_AWAIT_START:
            name = _file_name(n)
            if name:
                path = self._path_of.get(name, name)
                self._begin_file(os.path.basename(path), path, capi.ktGetParameter(n, capi.ParFileSize))
        f = self.current
        if f is not None and not f._started and state == capi.TX_LOAD and packet >= 1:
            self._data_begins(counter, now)
        if f is not None and last_state == capi.TX_AWAIT_EOT_ACK and (
            state == capi.TX_OPEN or (state == capi.IDLE and capi.ktGetParameter(n, capi.ParErrorCode) == 0)
        ):
            self._finish_file(now, True)
        if state != capi.IDLE and state > capi.TX_AWAIT_START:
            self.peer_started = True


class Receiver(Transfer):
    """Receives into directory: for YMODEM every file the sender names; for
    XMODEM one file, name."""

    sending = False

    def __init__(self, line: LineArg, directory: PathArg = ".", protocol: Union[str, Protocol] = "ymodem",
                 *, name: Optional[str] = None, progress: Optional[ProgressFn] = None,
                 timeout: Optional[float] = None, baud: int = 115200) -> None:
        super().__init__(line, protocol, progress, timeout, baud)
        self.directory = os.fspath(directory)
        if not os.path.isdir(self.directory):
            raise NotADirectoryError(f"{self.directory!r} is not a directory")
        if self.protocol.batch:
            if name is not None:
                raise ValueError(f"{self.protocol.name} names its files from the sender; give only the directory")
            self.name = ""
        else:
            if not name:
                raise ValueError(f"{self.protocol.name} receives one file: give its name")
            if "/" in name or os.sep in name or name in (".", ".."):
                raise ValueError(f"{name!r}: give a bare file name and the directory apart")
            if name[0] in " *":
                raise ValueError(f"{name!r}: a name to receive into cannot begin with a blank or '*'")
            if len(os.fsencode(name)) > _RX_NAME_LIMIT:
                raise ValueError(f"{name!r}: name longer than {_RX_NAME_LIMIT} characters")
            self.name = name
        self._dir_text = _library_directory(self.directory)

    def _arm(self, number: int) -> int:
        capi.ktSetString(number, capi.StrDirectory, self._dir_text)
        if not self.protocol.batch:
            self._begin_file(self.name, os.path.join(self.directory, self.name), None)
        return capi.ktStartRx(number, self.name, self.protocol.start, int(self.protocol.batch))

    def _follow(self, state: int, packet: int, counter: int, now: float) -> None:
        assert self.port is not None
        n = self.port.number
        last_state, last_packet = self._last[0], self._last[1]
        if self.protocol.batch:
            if state != capi.IDLE and last_packet == 0 and packet >= 1 and self.current is None:
                name = _file_name(n)
                size = capi.ktGetParameter(n, capi.ParFileSize)
                self._begin_file(name, os.path.join(self.directory, name), size if size >= 0 else None)
                self._data_begins(counter, now)
            if self.current is not None and state == capi.RX_BEGIN and last_state != capi.RX_BEGIN:
                self._finish_file(now, True)
        else:
            f = self.current
            if f is not None and not f._started and state >= capi.RX_PACKET_SETUP:
                self._data_begins(0, now)
        if state >= capi.RX_PACKET_SETUP:
            self.peer_started = True


_name_buf = bytearray(1100)


def _file_name(number: int) -> str:
    n = capi.ktGetFileName(number, _name_buf)
    if n <= 0:
        return ""
    n = min(n, len(_name_buf) - 1)
    return os.fsdecode(bytes(_name_buf[:n]).split(b"\0", 1)[0])


def _cancel_peer(number: int) -> None:
    """Send three CAN bytes and let them go out, so the peer stops too."""
    # What is still queued would only delay the CANs behind a packet nobody wants.
    capi.rvxTxFlush(number)
    for _ in range(3):
        capi.rvxPutChar(number, capi.CAN)
    deadline = time.monotonic() + 1.0
    while capi.rvxTxQue(number) > 0 and time.monotonic() < deadline:
        capi.rvxRxFlush(number)  # the peer may still be sending: don't let it wake us
        if capi.rvxWait(number, 10) < 0:
            break


class _Idle:
    """Waiting on lines between rounds that did not move.

    rvxWait returns at once while any received byte is waiting, and the
    library leaves a packet's bytes waiting until the whole packet has come:
    a wait that finds the same bytes waiting as last time naps for the time a
    few characters take instead of spinning through the packet.
    """

    def __init__(self) -> None:
        self.last_que: Dict[int, int] = {}

    def wait_one(self, port: Port, ms: int) -> bool:
        """Wait on one line; True when it has new input."""
        n = port.number
        que = capi.rvxRxQue(n)
        if que > 0 and que == self.last_que.get(n, -1):
            time.sleep(port.nap)
            capi.rvxWait(n, 0)  # lets queued transmit bytes go out meanwhile
            self.last_que[n] = que
            return capi.rvxRxQue(n) != que
        rc = capi.rvxWait(n, ms)
        if rc < 0:
            # A hung-up line answers at once: sleep instead of spinning until
            # the library notices and ends the transfer.
            time.sleep(ms / 1000.0)
        self.last_que[n] = que
        return rc > 0 and rc != que

    def wait(self, ports: Sequence[Port]) -> None:
        if len(ports) == 1:
            self.wait_one(ports[0], 10)
            return
        # On a virtual line the sending end counts the bytes still on the
        # wire: sleep on the one end that has bytes coming to it.
        coming = [p for p in ports if p.peer is not None and not p.peer.closed
                  and capi.rvxTxQue(p.peer.number) > 0]
        if len(coming) == 1:
            for p in ports:
                if p is not coming[0]:
                    capi.rvxWait(p.number, 0)
            self.wait_one(coming[0], 10)
            return
        slice_ms = max(1, 10 // len(ports))
        for p in ports:
            if self.wait_one(p, slice_ms):
                break


def run(*transfers: Transfer, linked: bool = False) -> None:
    """Drive the transfers in one loop until every one has ended, waiting on
    the lines (rvxWait) between rounds that did not move. Then read each
    one's ``result()``.

    With linked, the transfers are the two ends of one exchange (a sender and
    its receiver in this process): once one has ended, the other is given a
    little while to end too and is then stopped, as its peer is gone.

    An exception (Ctrl-C, or one raised by a progress callback) stops every
    transfer still running, cancels its peer and propagates.
    """
    if not transfers:
        return
    ports: List[Port] = []
    try:
        for t in transfers:
            t.start()
            assert t.port is not None
            if t.port not in ports:
                ports.append(t.port)
        idle = _Idle()
        one_done_at: Optional[float] = None
        while True:
            active = [t for t in transfers if not t.done]
            if not active:
                break
            moved = False
            for t in active:
                if t.step():
                    moved = True
            now = time.monotonic()
            for t in active:
                t._check_start_deadline(now)
            active = [t for t in transfers if not t.done]
            if not active:
                break
            if linked and len(active) < len(transfers):
                if one_done_at is None:
                    one_done_at = now
                ended_ok = all(t.code == 0 for t in transfers if t.done)
                tu = _settings["time_unit_ms"] / 1000.0
                grace = 3 * tu + 1.0 if ended_ok else 0.5
                if now - one_done_at > grace:
                    for t in active:
                        assert t.port is not None
                        capi.ktAbort(t.port.number)
                        t.detail = "its peer ended first"
                        t._stopped_as_peer = True
                        t._end(capi.KT_ABORTED, t._last[0], now)
                    break
            if not moved:
                idle.wait([t.port for t in active if t.port is not None])
        # What is still queued (a receiver's last ACK) goes out before the
        # result is given and the line may be closed.
        deadline = time.monotonic() + 2.0
        for p in ports:
            if not p.closed:
                _lines._drain(p.number, max(deadline - time.monotonic(), 0.0))
    except BaseException:
        for t in transfers:
            if t.started and not t.done:
                t.cancel("stopped by an exception")
        raise
    finally:
        for t in transfers:
            t._release()


def send(line: LineArg, files: Union[PathArg, Iterable[PathArg]], protocol: Union[str, Protocol] = "ymodem",
         progress: Optional[ProgressFn] = None, timeout: Optional[float] = None, *, baud: int = 115200) -> TransferResult:
    """Send files to the peer on line and return what was sent.

    Args:
        line: a device string ("/dev/ttyUSB0", "tcp:HOST:PORT", "fd:IN,OUT",
            "-"), opened for this transfer and closed after it; or an open Port
            (a Link end among them), left open.
        files: one path, or several for YMODEM (sent as one batch).
        protocol: "xmodem" (128-byte packets), "xmodem-1k", or "ymodem"
            (batch with names and sizes). The receiver picks the checksum,
            CRC-16 or YMODEM-G by its start character, so "xmodem-crc" and
            "ymodem-g" are the same as "xmodem" and "ymodem" here.
        progress: called as progress(file name, bytes done, file size) as
            packets move.
        timeout: seconds to wait for the receiver to start; None leaves it
            to the library (its start timeout, 60 s unless configured).
        baud: the speed of a device opened here.

    Raises:
        TransferError: the transfer failed (code, text and state tell how).
        PortError: the line could not be opened.
    """
    t = Sender(line, files, protocol, progress=progress, timeout=timeout, baud=baud)
    run(t)
    return t.result()


def receive(line: LineArg, directory: PathArg = ".", protocol: Union[str, Protocol] = "ymodem",
            progress: Optional[ProgressFn] = None, timeout: Optional[float] = None, *,
            name: Optional[str] = None, baud: int = 115200) -> TransferResult:
    """Receive files from the peer on line into directory and return what
    arrived.

    Args:
        line: a device string, opened for this transfer and closed after it;
            or an open Port (a Link end among them), left open.
        directory: where the files go.
        protocol: "xmodem" (asks with NAK: 8-bit checksum), "xmodem-crc"
            ('C': CRC-16), "xmodem-1k" ('C'), "ymodem" ('C', batch) or
            "ymodem-g" ('G', batch without acknowledgements). An XMODEM
            receiver keeps the sender's fill bytes (0x1A) up to a multiple of
            128; a YMODEM one cuts each file to its announced size.
        progress: called as progress(file name, bytes on disk, announced
            size or None) as packets arrive.
        timeout: seconds to wait for the sender to begin; None: no limit but
            the library's own.
        name: the file to receive into (XMODEM only; YMODEM files are named
            by the sender).
        baud: the speed of a device opened here.

    Raises:
        TransferError: the transfer failed.
        PortError: the line could not be opened.
    """
    t = Receiver(line, directory, protocol, name=name, progress=progress, timeout=timeout, baud=baud)
    run(t)
    return t.result()


def transfer(link: Union[Link, Tuple[Port, Port]], files: Union[PathArg, Iterable[PathArg]],
             protocol: Union[str, Protocol] = "ymodem", directory: PathArg = ".", *,
             name: Optional[str] = None, progress: Optional[ProgressFn] = None,
             timeout: Optional[float] = None) -> Tuple[TransferResult, TransferResult]:
    """Send files from one end of link to the other in this process, both
    ends driven in one loop, and return (sent, received).

    Args:
        link: a Link (sends from ``a`` to ``b``), or a (sending, receiving)
            pair of open Ports.
        files: as for send().
        protocol: any of the five names; the receiver asks accordingly.
        directory: where the receiving end puts the files.
        name: XMODEM: the name to receive into (default: the file's base name).
        progress: called for the sending end, as for send().
        timeout: seconds for the exchange to begin.

    Raises:
        TransferError: of the end that failed first.
    """
    a, b = (link.a, link.b) if isinstance(link, Link) else link
    proto = find_protocol(protocol)
    tx = Sender(a, files, proto, progress=progress, timeout=timeout)
    if not proto.batch and name is None:
        name = os.path.basename(tx.paths[0])
    rx = Receiver(b, directory, proto, name=name if not proto.batch else None, timeout=timeout)
    # Both ends are this process's: what either holds is left over from an
    # earlier exchange (the CANs of one stopped, say) and would confuse this one.
    for p in (a, b):
        if not p.closed:
            capi.rvxRxFlush(p.number)
    # The receiver is armed first, as a receiver on the far side would be
    # waiting already when the sender starts.
    run(rx, tx, linked=True)
    failed = [t for t in (tx, rx) if t.code != 0]
    if failed:
        first = min(failed, key=lambda t: (t._stopped_as_peer, t._ended_at))
        first.result()
    return tx.result(), rx.result()
