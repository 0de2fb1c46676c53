"""run(): the loop that drives any number of transfers to their end, waiting
on the lines between rounds that did not move."""
from __future__ import annotations

import time
from typing import Any, List, Optional, Sequence, Tuple

from . import _lines, capi
from ._config import _settings
from ._jobs import Transfer
from ._lines import Port


# The longest an end's own close may take once its peer has ended well, in time
# units: a ZMODEM sender whose peer's answer to ZFIN was lost sends ZFIN 4 times,
# 2 units apart, before it ends on its own, well.
_LONGEST_CLOSE_UNITS = 8


class _Idle:
    """Waiting on lines between rounds that did not move: one rvxWaitPorts
    over all of them, until a byte comes on any or the first of the library's
    next timers for the ports is due (ParNextWake), and no longer than a
    moment, so that the loop's own checks (start deadlines, Ctrl-C) run."""

    LONGEST_MS = 500

    def __init__(self) -> None:
        self._numbers: Tuple[int, ...] = ()
        self._list: Any = None

    def _wait(self, numbers: Tuple[int, ...], ms: int) -> Any:
        if numbers != self._numbers:
            self._numbers = numbers
            self._list = (capi.RvxWaitPort * len(numbers))()
            for entry, number in zip(self._list, numbers):
                entry.port = number
        capi.rvxWaitPorts(self._list, len(numbers), ms)
        return self._list

    def wait(self, ports: Sequence[Port]) -> None:
        ms = self.LONGEST_MS
        for p in ports:
            ms = min(ms, max(capi.ktGetParameter(p.number, capi.ParNextWake), 0))
        entries = self._wait(tuple(p.number for p in ports), ms)
        ready = [e for e in entries if e.ready]
        if ready and all(e.result < 0 for e in ready):
            # A hung-up line answers at once: wait on the others (or sleep)
            # instead of spinning until the library notices and ends the
            # transfer.
            live = tuple(e.port for e in entries if e.result >= 0)
            if live:
                self._wait(live, ms)
            else:
                time.sleep(ms / 1000.0)


def run(*transfers: Transfer, linked: bool = False) -> None:
    """Drive the transfers in one loop until every one has ended, waiting on
    the lines (rvxWaitPorts) between rounds that did not move. Then read each
    one's ``result()``.

    With linked, the transfers are the two ends of one exchange (a sender and
    its receiver in this process): once one has ended, the other is given a
    while to end too (after a good end, as long as the longest close of a
    protocol takes: 8 time units and a second) and is then stopped, as its
    peer is gone.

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
                grace = _LONGEST_CLOSE_UNITS * tu + 1.0 if ended_ok else 0.5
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
