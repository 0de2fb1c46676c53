"""Transfers: the Sender and Receiver objects, each one transfer on one port,
driven step by step (by run(), or by a program's own loop).

What happened to each file comes from the library: after every ktDriver call
ParFileEvent tells whether the call finished a file (done, skipped or
incomplete), ParFileReason why, ParFileBytes how much, and ktGetFileName names
it. What the library does not tell is when a file begins, which progress needs;
that is read from the steps, every one being watched:

    sender     TX_OPEN -> TX_AWAIT_START opens a file (no name: the batch
               ends), TX_LOAD with packet >= 1 its data; ZMODEM: ZTX_FILE ->
               ZTX_AWAIT_RPOS opens it, ZTX_DATA its data
    receiver   one file (XMODEM): followed from the start, its first packet
               header (RX_PACKET_SETUP on) its data; batch: packet number
               0 -> 1 (packet 0 stored, file created); ZMODEM: ZRX_FILE_INFO
               -> its data states
"""
from __future__ import annotations

import collections
import ctypes
import logging
import os
import time
from typing import Any, Deque, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from . import _config, _lines, capi
from ._errors import TransferError
from ._lines import Port
from ._protocols import Protocol, find_protocol
from ._results import FileInfo, TransferResult
from ._types import LineArg, PathArg, ProgressFn

log = logging.getLogger("ktv32")

# Limits the library keeps: a longer text is cut by it, so it is refused here.
_DIRECTORY_LIMIT = 126
_PATH_LIMIT = 255
_LIST_LIMIT = 1023
_RX_NAME_LIMIT = 64

# The library's messages are lines of at most 80 characters.
_MSG_SIZE = 128

# What the stepping reads, by value: an enum member's lookup on each of
# thousands of steps a second costs more than the call it feeds.
_STATE = int(capi.ParState)
_PACKET = int(capi.ParPacketNumber)
_ACKS = int(capi.ParAckCount)
_FILE_EVENT = int(capi.ParFileEvent)
_NEXT_WAKE = int(capi.ParNextWake)

# The unchecked bindings (capi._hot()), once a transfer has started.
_hot: Any = None

# Transfers ended so far in this process: a loop that drives several sees by
# it that one has, whichever call ended it.
_ends = 0

# Sender states in which part of a packet is on the line and the rest is not.
_MID_PACKET = frozenset((capi.KT_TX_CLEAR_CHECK, capi.KT_TX_SEND_DATA, capi.KT_TX_SEND_CHECK))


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
        self.skipped: List[FileInfo] = []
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
        self._msg = ctypes.create_string_buffer(_MSG_SIZE)
        self._n = -1  # the port's number, once started
        self._counter = int(capi.ParBytesSent if self.sending else capi.ParBytesReceived)

    # -- starting ----------------------------------------------------------

    def start(self) -> None:
        """Open the line if it was given as a device, and arm the port."""
        if self.started:
            return
        _lines.ensure_served()
        _config.apply_defaults()
        port, owned = _as_port(self._line, self._baud)
        if port._busy:
            if owned:
                port.close()
            raise RuntimeError(f"{port!r} is already in a transfer")
        self.port, self._owned = port, owned
        self._n = port.number
        port._busy = True
        self.started = True
        global _hot
        _hot = capi._hot()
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
            before = self._last
            rc = self._step_once()
            moved = True
            if rc != capi.KT_PORT_RANGE:
                moved = self._settle(before) and rc != capi.KT_HOLD
        finally:
            self._in_step = False
        if self._cancel_pending and not self.done:
            self._do_cancel()
        return moved

    def _steps(self, limit: int) -> int:
        """Steps while each moves the port to another state and the library
        has work at hand for it (ParNextWake 0), at most limit of them, then
        one progress report for all: what run() does with a transfer that has
        work. A step that stays in its state ends the run of them: it is one
        that moves data (a ZMODEM subpacket, a packet's part), after each of
        which progress is reported as after a step. Returns the port's
        ParNextWake after the last step (ms), or -1 once the transfer has
        ended."""
        self._in_step = True
        try:
            before = self._last
            hot, n = _hot, self._n
            wake = 0
            for _ in range(limit):
                state = self._last[0]
                self._step_once()
                if self.done:
                    break
                wake = hot.ktGetParameter(n, _NEXT_WAKE)
                if wake != 0 or self._last[0] == state:
                    break
            if not self.done:
                self._settle(before)
        finally:
            self._in_step = False
        if self._cancel_pending and not self.done:
            self._do_cancel()
        return -1 if self.done else wake

    def _step_once(self) -> int:
        """One ktDriver call and what it tells (messages, file events, a file's
        beginning, the end); keeps the state and packet number in _last for
        the next. Returns what ktDriver returned."""
        hot, n = _hot, self._n
        get = hot.ktGetParameter
        rc = hot.ktDriver(n)
        if hot.ktGetMessage(n, self._msg, _MSG_SIZE) == 1:
            self._take_messages()
        if rc == capi.KT_PORT_RANGE:
            # The range was taken away (ktRelease through capi) mid-transfer.
            self._end(capi.KT_PORT_RANGE, 0, time.monotonic())
            return rc
        # ktDriver returns the state after its step, except while a sender
        # holds (KT_HOLD) and when the port's deadline ended it (a code).
        state = rc if 0 <= rc < capi.KT_HOLD else get(n, _STATE)
        packet = get(n, _PACKET)
        kind = get(n, _FILE_EVENT)
        if kind != 0:
            self._take_file_event(kind, time.monotonic())
        f = self.current
        if f is None or not f._started:
            self._follow(state, packet)
        if not self.peer_started and self._peer_answered(state):
            self.peer_started = True
        if state == capi.KT_IDLE:
            self._end(get(n, capi.ParErrorCode), get(n, capi.ParErrorState), time.monotonic())
        last = self._last
        self._last = (state, packet, last[2], last[3])
        return rc

    def _settle(self, before: Tuple[int, int, int, int]) -> bool:
        """After the steps of a round: whether they moved the transfer on from
        before (its state, packet, answers or byte counter), and if so the
        progress report."""
        if self.done:
            return True
        get, n = _hot.ktGetParameter, self._n
        seen = (self._last[0], self._last[1], get(n, _ACKS), get(n, self._counter))
        self._last = seen
        if seen == before:
            return False
        self._report()
        return True

    # What a family's steps say of a file's beginning (see the table at the top).
    def _opens(self, state: int) -> bool:
        return False

    def _enters_data(self, state: int, packet: int) -> bool:  # pragma: no cover - abstract
        raise NotImplementedError

    def _peer_answered(self, state: int) -> bool:  # pragma: no cover - abstract
        raise NotImplementedError

    def _path(self, name: str) -> str:  # pragma: no cover - abstract
        raise NotImplementedError

    def _follow(self, state: int, packet: int) -> None:
        assert self.port is not None
        n = self.port.number
        if self.current is None and self._opens(state):
            name = _file_name(n)
            if name:
                self._begin_file(name, capi.ktGetParameter(n, capi.ParFileSize))
        f = self.current
        if f is not None and not f.total and state == capi.KT_KRX_DATA:
            # A Kermit file's size comes in its attributes, after its data
            # phase has begun.
            size = capi.ktGetParameter(n, capi.ParFileSize)
            if size > 0:
                f.total = size
        if f is not None and f._started:
            return
        if not self._enters_data(state, packet):
            return
        if f is None:
            self._begin_file(_file_name(n), capi.ktGetParameter(n, capi.ParFileSize))
        self._data_begins(capi.ktGetParameter(n, self._counter) & 0xFFFFFFFF, time.monotonic())

    def _take_file_event(self, kind: int, now: float) -> None:
        """The library's fact about a file, if this step made one: it ends the
        file being followed, or stands alone for one whose data never moved."""
        assert self.port is not None
        n = self.port.number
        if kind not in _STATUS:
            return
        name = _file_name(n)
        f = self.current
        if f is None:
            f = FileInfo(name="", path="")
        if name:
            f.path = self._path(name)
            f.name = os.path.basename(f.path)
        f.status = _STATUS[kind]
        if f.total is None and not self.sending and _kermit(self._last[0]):
            # A Kermit file with no data packet (an empty one) was never
            # followed: its size is what its attributes said.
            f.total = max(capi.ktGetParameter(n, capi.ParFileSize), 0)
        f.reason = capi.file_reason_text(capi.ktGetParameter(n, capi.ParFileReason))
        f.size = capi.ktGetParameter(n, capi.ParFileBytes)
        f.complete = kind == capi.KT_FILE_DONE
        if not f._started:
            f._start = now
        f.seconds = now - f._start
        if f.complete:
            f._started = True
            self._report(final=True)
        (self.skipped if kind == capi.KT_FILE_SKIPPED else self.files).append(f)
        self.current = None
        self.peer_started = True

    def _drain_messages(self) -> None:
        assert self.port is not None
        while capi._hot().ktGetMessage(self.port.number, self._msg, _MSG_SIZE) == 1:
            self._keep_message()

    def _take_messages(self) -> None:
        """Keeps the message just taken into _msg, and any after it."""
        self._keep_message()
        self._drain_messages()

    def _keep_message(self) -> None:
        assert self.port is not None
        text = self._msg.value.decode("latin-1").rstrip("\r\n")
        if text:
            self.messages.append(text)
            log.debug("port %d: %s", self.port.number, text)

    def _begin_file(self, name: str, total: Optional[int]) -> None:
        path = self._path(name)
        self.current = FileInfo(name=os.path.basename(path), path=path,
                                total=total if total is not None and total >= 0 else None)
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

    def _end(self, code: int, state: int, now: float) -> None:
        if self.done:
            return
        global _ends
        _ends += 1
        self.code = code
        self.error_state = state
        # A file still followed got no fact from the library: the transfer
        # ended in it (a sender's file not yet confirmed, one cut by a cancel).
        f = self.current
        if f is not None:
            f.size = self._done_bytes()
            if not f._started:
                f._start = now
            f.seconds = now - f._start
            self.files.append(f)
            self.current = None
        self._ended_at = now
        self.done = True

    # -- stopping ----------------------------------------------------------

    def cancel(self, detail: str = "cancelled") -> None:
        """Stop the transfer and tell the peer (three CAN bytes; ZMODEM's abort
        sequence for ZMODEM). The transfer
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
        _cancel_peer(n, self.protocol.flag == capi.KT_ZMODEM, self.protocol.flag == capi.KT_KERMIT)
        self._end(capi.KT_ABORTED, state or self._last[0], time.monotonic())

    def _expire(self, code: int, detail: str) -> None:
        assert self.port is not None
        capi.ktAbort(self.port.number)
        _cancel_peer(self.port.number, kermit=self.protocol.flag == capi.KT_KERMIT)
        self.detail = detail
        self._end(code, self._last[0], time.monotonic())

    def _check_start_deadline(self, now: float) -> None:
        if self.done or self.peer_started or not self.timeout:
            return
        if now - self._armed_at >= self.timeout:
            code = capi.KT_NO_STARTUP if self.sending else capi.KT_TIMED_OUT
            self._expire(code, f"nothing started within {self.timeout:g} s")

    def _release(self) -> None:
        if self in _running_receivers:
            _running_receivers.remove(self)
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
                              protocol=self.protocol.name, sending=self.sending, skipped=list(self.skipped))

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
    """Sends files. files is one path or several (several only for YMODEM
    and ZMODEM, which send them as one batch)."""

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
                raise ValueError(f"{p!r}: a name with a comma cannot go in a batch (the library's list of names is comma-separated)")
            if len(e) > _PATH_LIMIT:
                raise ValueError(f"{p!r}: path longer than {_PATH_LIMIT} characters")
        names = ",".join(entries)
        if len(os.fsencode(names)) > _LIST_LIMIT:
            raise ValueError(f"too many or too long names for one batch ({len(names)} characters; at most {_LIST_LIMIT})")
        return dir_text, names, dict(zip(entries, paths))

    def _arm(self, number: int) -> int:
        capi.ktSetString(number, capi.StrDirectory, self._dir_text)
        return capi.ktStartTx(number, self._names, int(self.protocol.one_k), self.protocol.flag)

    def _path(self, name: str) -> str:
        return self._path_of.get(name, name)

    def _opens(self, state: int) -> bool:
        last = self._last[0]
        return ((last == capi.KT_TX_OPEN and state == capi.KT_TX_AWAIT_START)
                or (last == capi.KT_ZTX_FILE and state == capi.KT_ZTX_AWAIT_RPOS)
                or (last == capi.KT_KTX_FILE and state == capi.KT_KTX_AWAIT_FILE))

    def _enters_data(self, state: int, packet: int) -> bool:
        if _kermit(state) or _kermit(self._last[0]):
            return state == capi.KT_KTX_DATA and self._last[0] != capi.KT_KTX_DATA
        if _zmodem(state) or _zmodem(self._last[0]):
            return state == capi.KT_ZTX_DATA
        return state == capi.KT_TX_LOAD and packet >= 1

    def _peer_answered(self, state: int) -> bool:
        if state == capi.KT_IDLE:
            return False
        if _kermit(state):
            return state > capi.KT_KTX_INIT
        return state > (capi.KT_ZTX_INIT if _zmodem(state) else capi.KT_TX_AWAIT_START)


# ParExisting's values by their names here.
_EXISTING = {"replace": capi.KT_EXISTING_REPLACE, "keep": capi.KT_EXISTING_KEEP}

# Receivers armed and not yet ended: ParExisting is one setting for every
# port, so those running at once must agree on it.
_running_receivers: List["Receiver"] = []


class Receiver(Transfer):
    """Receives into directory: for YMODEM and ZMODEM every file the sender
    names; for XMODEM one file, name.

    existing: what a received file whose name exists in directory meets:
    "replace" (the library's default) replaces it; "keep" keeps it, and ZMODEM
    skips the file (it is in the result's ``skipped``) while YMODEM stores it
    as NAME.1. XMODEM's name is the caller's, and it is replaced either way.
    The setting is the library's, for every port: receivers running at once
    must ask for the same."""

    sending = False

    def __init__(self, line: LineArg, directory: PathArg = ".", protocol: Union[str, Protocol] = "ymodem",
                 *, name: Optional[str] = None, progress: Optional[ProgressFn] = None,
                 timeout: Optional[float] = None, baud: int = 115200, existing: str = "replace") -> None:
        if existing not in _EXISTING:
            raise ValueError(f"existing must be 'replace' or 'keep', not {existing!r}")
        self.existing = existing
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
        others = {r.existing for r in _running_receivers if r is not self}
        if others - {self.existing}:
            raise RuntimeError(f"existing={self.existing!r} while a receiver with existing={others.pop()!r} "
                               "runs: the library holds one setting for every port")
        capi.ktSetParameter(number, capi.ParExisting, _EXISTING[self.existing])
        _running_receivers.append(self)
        capi.ktSetString(number, capi.StrDirectory, self._dir_text)
        if not self.protocol.batch:
            self._begin_file(self.name, None)
        return capi.ktStartRx(number, self.name, self.protocol.start, self.protocol.flag)

    def _path(self, name: str) -> str:
        return os.path.join(self.directory, name)

    def _enters_data(self, state: int, packet: int) -> bool:
        last_state, last_packet = self._last[0], self._last[1]
        if _kermit(state) or _kermit(last_state):
            # The first data packet written: the attributes (the size) came before it.
            return state == capi.KT_KRX_DATA and packet != last_packet
        if _zmodem(state) or _zmodem(last_state):
            return last_state == capi.KT_ZRX_FILE_INFO and state in (capi.KT_ZRX_AWAIT_DATA, capi.KT_ZRX_DATA)
        if self.protocol.batch:
            return state != capi.KT_IDLE and last_packet == 0 and packet >= 1
        return state >= capi.KT_RX_PACKET_SETUP

    def _peer_answered(self, state: int) -> bool:
        if _kermit(state):
            return state >= capi.KT_KRX_FILE
        if _zmodem(state):
            return state >= capi.KT_ZRX_FILE_INFO
        return state >= capi.KT_RX_PACKET_SETUP


def _zmodem(state: int) -> bool:
    return capi.KT_ZTX_BEGIN <= state <= capi.KT_ZRX_LAST


def _kermit(state: int) -> bool:
    return capi.KT_KTX_BEGIN <= state <= capi.KT_KRX_LAST


_STATUS = {capi.KT_FILE_DONE: "done", capi.KT_FILE_SKIPPED: "skipped", capi.KT_FILE_INCOMPLETE: "incomplete"}


_name_buf = bytearray(1100)


def _file_name(number: int) -> str:
    n = capi.ktGetFileName(number, _name_buf)
    if n <= 0:
        return ""
    n = min(n, len(_name_buf) - 1)
    return os.fsdecode(bytes(_name_buf[:n]).split(b"\0", 1)[0])


def _kermit_error() -> bytes:
    """A Kermit error packet, with the type-1 check every Kermit reads one with."""
    body = bytes([32 + 12]) + b" ECancelled"
    s = sum(body)
    return b"\x01" + body + bytes([32 + ((s + ((s & 192) >> 6)) & 63)]) + b"\r"


def _cancel_peer(number: int, zmodem: bool = False, kermit: bool = False) -> None:
    """Send three CAN bytes (ZMODEM: eight, then ten backspaces that erase them
    from a terminal; Kermit: an error packet) and let them go out, so the peer
    stops too."""
    # What is still queued would only delay the CANs behind a packet nobody wants.
    capi.rvxTxFlush(number)
    if kermit:
        for c in _kermit_error():
            capi.rvxPutChar(number, c)
    for c in [] if kermit else [capi.CAN] * 8 + [8] * 10 if zmodem else [capi.CAN] * 3:
        capi.rvxPutChar(number, c)
    deadline = time.monotonic() + 1.0
    while capi.rvxTxQue(number) > 0 and time.monotonic() < deadline:
        capi.rvxRxFlush(number)  # the peer may still be sending: don't let it wake us
        if capi.rvxWait(number, 10) < 0:
            break
