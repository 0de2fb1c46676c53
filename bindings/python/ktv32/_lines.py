"""Lines: Port (a device opened by librvx32), Link (its virtual null-modem),
and the process-wide serving of ports by libktv32."""
from __future__ import annotations

import atexit
import os
import time
import weakref
from typing import Dict, Iterator, Optional, Tuple, Union

from . import capi
from ._errors import PortError, open_error

MAX_PORTS = 256

# Port numbers this package has opened, to the object holding each. A number
# is taken only when librvx32 also says it is free, so ports the program opened
# through capi are left alone.
_ports: "weakref.WeakValueDictionary[int, Port]" = weakref.WeakValueDictionary()
_acquired_by_us = False


def ensure_served() -> None:
    """Make libktv32 serve every port, 0..255, once per process.

    The library serves one range at a time; serving all of them lets any
    number of Ports transfer side by side. Checked before each transfer, so
    that a program's own ktAcquire/ktRelease through capi is mended.
    """
    global _acquired_by_us
    if (
        capi.ktGetParameter(0, capi.ParState) >= 0
        and capi.ktGetParameter(MAX_PORTS - 1, capi.ParState) >= 0
    ):
        return
    rc = capi.ktAcquire(0, MAX_PORTS - 1)
    if rc != 0:
        raise MemoryError(f"ktv32: ktAcquire(0, 255) failed: {capi.result_text(rc)} ({rc})")
    # The version line every fresh record holds is of no use here.
    buf = bytearray(128)
    for p in range(MAX_PORTS):
        while capi.ktGetMessage(p, buf) == 1:
            pass
    if not _acquired_by_us:
        _acquired_by_us = True
        atexit.register(_release_at_exit)


def _release_at_exit() -> None:
    try:
        # ktRelease does not end transfers: one a program left running (by
        # stepping it itself) is aborted first.
        for n in range(MAX_PORTS):
            if capi.ktGetParameter(n, capi.ParState) > 0:
                capi.ktAbort(n)
        capi.ktRelease()
    except Exception:  # pragma: no cover - interpreter shutting down
        pass


def _free_number() -> int:
    for n in range(MAX_PORTS):
        if n not in _ports and capi.rvxRxQue(n) == capi.RVX_NOT_OPEN:
            return n
    raise PortError("ktv32: all 256 port numbers are in use", capi.RVX_BAD_PORT)


def _drain(number: int, seconds: float) -> None:
    """Let queued transmit bytes go out (rvxClose drops them), for at most
    seconds."""
    deadline = time.monotonic() + seconds
    while capi.rvxTxQue(number) > 0 and time.monotonic() < deadline:
        if capi.rvxWait(number, 10) < 0:
            break


def _close_number(number: int, drain: float) -> None:
    try:
        if drain > 0:
            _drain(number, drain)
        capi.rvxClose(number)
    except Exception:  # pragma: no cover - interpreter shutting down
        pass


class Port:
    """A serial line opened by librvx32, usable as a context manager.

    ``device`` is anything rvxOpen takes: a serial device ("/dev/ttyUSB0", a
    pty's slave path), "tcp:HOST:PORT", "-" for standard input and output, or
    "fd:IN,OUT" / "fd:N" for descriptors the program holds. ``number`` picks
    the port number (0..255, 0 is COM1); by default the lowest free one is
    taken. Closing restores the device's earlier settings.

    The byte methods are for talking to the peer around transfers (typing a
    command to a boot loader, reading its prompt); during a transfer the
    library owns the line.
    """

    number: int
    device: str
    baud: int
    peer: Optional["Port"]

    def __init__(self, device: Union[str, "os.PathLike[str]"], baud: int = 115200, *, number: Optional[int] = None) -> None:
        dev = os.fspath(device)
        n = _free_number() if number is None else int(number)
        rc = capi.rvxOpen(n, dev, int(baud))
        if rc != 0:
            failure = capi.RvxOpenFailure()
            raise open_error(dev, rc, failure if capi.rvxOpenError(n, failure) == 0 else None)
        self._setup(n, dev, int(baud), None)

    @classmethod
    def _adopt(cls, number: int, device: str, baud: int, peer: Optional["Port"]) -> "Port":
        self = cls.__new__(cls)
        self._setup(number, device, baud, peer)
        return self

    def _setup(self, number: int, device: str, baud: int, peer: Optional["Port"]) -> None:
        self.number = number
        self.device = device
        self.baud = baud
        self.peer = peer
        self._busy = False
        _ports[number] = self
        self._finalizer = weakref.finalize(self, _close_number, number, 1.0)

    # -- lifetime ----------------------------------------------------------

    @property
    def closed(self) -> bool:
        return not self._finalizer.alive

    def close(self, drain: float = 1.0) -> None:
        """Close the line, first letting queued bytes go out for at most
        drain seconds. Closing twice does nothing."""
        if self._finalizer.detach() is not None:
            _close_number(self.number, drain)
            if _ports.get(self.number) is self:
                del _ports[self.number]

    def __enter__(self) -> "Port":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<ktv32.Port {self.number} {self.device!r} {state}>"

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError(f"port {self.number} ({self.device}) is closed")

    # -- settings ----------------------------------------------------------

    def set_line(self, code: int, value: int) -> int:
        """rvxSetLine: change a line setting (capi.LineSetting); PortError when
        refused."""
        self._check_open()
        rc = capi.rvxSetLine(self.number, int(code), int(value))
        if rc < 0:
            try:
                what = capi.LineSetting(code).name
            except ValueError:
                what = str(code)
            raise PortError(f"{self.device}: {what} = {value} refused: {capi.result_text(rc)} ({rc})", rc)
        if code == capi.RVX_LINE_BAUD:
            self.baud = int(value)
        return rc

    @property
    def cts(self) -> bool:
        """The CTS line (a pty has none and reads False)."""
        self._check_open()
        return capi.rvxCTS(self.number) == 1

    # -- bytes -------------------------------------------------------------

    @property
    def in_waiting(self) -> int:
        """Bytes received and not yet read."""
        self._check_open()
        return max(capi.rvxRxQue(self.number), 0)

    @property
    def out_waiting(self) -> int:
        """Bytes queued and not yet sent."""
        self._check_open()
        return max(capi.rvxTxQue(self.number), 0)

    def write(self, data: bytes) -> int:
        """Queue data to send; it goes out on this and later calls. Returns
        the count queued."""
        self._check_open()
        data = bytes(data)
        if not data:
            return 0
        rc = capi.rvxPutBuffer(self.number, data)
        if rc < 0:
            raise PortError(f"{self.device}: write failed: {capi.result_text(rc)} ({rc})", rc)
        capi.rvxWait(self.number, 0)
        return rc

    def read(self, size: int = 1, timeout: Optional[float] = 0.0) -> bytes:
        """Read up to size bytes, waiting at most timeout seconds (None: until
        size have come) for them; returns what came, maybe nothing."""
        self._check_open()
        out = bytearray()
        deadline = None if timeout is None else time.monotonic() + timeout
        buf = bytearray(max(size, 1))
        while len(out) < size:
            want = size - len(out)
            n = capi.rvxGetBuffer(self.number, buf, want)
            if n > 0:
                out += buf[:n]
                continue
            if n < 0 and n != capi.RVX_NO_DATA:
                if out:
                    break
                raise PortError(f"{self.device}: read failed: {capi.result_text(n)} ({n})", n)
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                break
            ms = 100 if left is None else max(1, min(100, int(left * 1000)))
            if capi.rvxWait(self.number, ms) < 0 and capi.rvxRxQue(self.number) <= 0:
                # Hung up: the next read reports it.
                continue
        return bytes(out)

    def wait(self, timeout: float) -> int:
        """rvxWait: sleep until input is waiting or timeout seconds pass,
        sending queued bytes meanwhile. Returns the bytes waiting."""
        self._check_open()
        rc = capi.rvxWait(self.number, int(timeout * 1000))
        if rc < 0:
            raise PortError(f"{self.device}: {capi.result_text(rc)} ({rc})", rc)
        return rc

    def reset_input_buffer(self) -> None:
        """Discard what has been received and not read."""
        self._check_open()
        capi.rvxRxFlush(self.number)

    def reset_output_buffer(self) -> None:
        """Discard what is queued and not yet sent."""
        self._check_open()
        capi.rvxTxFlush(self.number)


class Link:
    """A virtual null-modem between two ports of this process: what ``a``
    writes, ``b`` reads, and back. Usable as a context manager.

    baud paces the line (0: as fast as the bytes are taken); latency_ms delays
    each byte; corrupt_ppm, drop_ppm and insert_ppm are faults per million
    bytes in each direction, drawn from seed (each direction gets its own
    stream). A transfer between the two ends needs both driven in one loop:
    use ``ktv32.transfer(link, ...)`` or ``ktv32.run(Sender(link.a, ...),
    Receiver(link.b, ...))``.
    """

    a: Port
    b: Port

    def __init__(
        self,
        baud: int = 0,
        *,
        latency_ms: int = 0,
        corrupt_ppm: int = 0,
        drop_ppm: int = 0,
        insert_ppm: int = 0,
        seed: int = 1,
        numbers: Optional[Tuple[int, int]] = None,
    ) -> None:
        if numbers is None:
            na = _free_number()
            _ports[na] = _Placeholder  # type: ignore[assignment]
            try:
                nb = _free_number()
            finally:
                del _ports[na]
        else:
            na, nb = numbers
        rc = capi.rvxLink(na, nb)
        if rc != 0:
            raise PortError(f"cannot link ports {na} and {nb}: {capi.result_text(rc)} ({rc})", rc)
        self.a = Port._adopt(na, f"link:{na}-{nb}", baud, None)
        self.b = Port._adopt(nb, f"link:{nb}-{na}", baud, self.a)
        self.a.peer = self.b
        try:
            for i, end in enumerate((self.a, self.b)):
                end.set_line(capi.RVX_LINE_BAUD, baud)
                if latency_ms:
                    end.set_line(capi.RVX_SIM_LATENCY_MS, latency_ms)
                if corrupt_ppm:
                    end.set_line(capi.RVX_SIM_CORRUPT_PPM, corrupt_ppm)
                if drop_ppm:
                    end.set_line(capi.RVX_SIM_DROP_PPM, drop_ppm)
                if insert_ppm:
                    end.set_line(capi.RVX_SIM_INSERT_PPM, insert_ppm)
                # The same seed both ways would fault both directions in step.
                end.set_line(capi.RVX_SIM_SEED, seed + i)
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        """Close both ends."""
        self.a.close()
        self.b.close()

    @property
    def closed(self) -> bool:
        return self.a.closed and self.b.closed

    def __iter__(self) -> Iterator[Port]:
        return iter((self.a, self.b))

    def __enter__(self) -> "Link":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<ktv32.Link {self.a.number}<->{self.b.number}{' closed' if self.closed else ''}>"


class _PlaceholderType:
    """Holds a number while its partner is picked."""


_Placeholder = _PlaceholderType()
