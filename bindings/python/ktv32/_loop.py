"""run(): the loop that drives any number of transfers to their end, waiting
on the lines between rounds that did not move."""
from __future__ import annotations

import math
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

from . import _lines, capi
from ._config import _settings
from ._jobs import Transfer
from ._lines import Port


# The longest an end's own close may take once its peer has ended well, in time
# units: a ZMODEM sender whose peer's answer to ZFIN was lost sends ZFIN 4 times,
# 2 units apart, before it ends on its own, well.
_LONGEST_CLOSE_UNITS = 8


class _Idle:
    """Waiting on lines between rounds: one rvxWaitPorts over all of them,
    until a byte comes on any or the first of the library's next timers for
    the ports is due (ParNextWake), and no longer than a moment, so that the
    loop's own checks (start deadlines, Ctrl-C) run. It tells which
    transfers have work: those whose line is ready or whose timer is due (a
    step with more at hand says so by a ParNextWake of 0); the others are
    not stepped."""

    LONGEST_MS = 500

    def __init__(self) -> None:
        self._numbers: Tuple[int, ...] = ()
        self._list: Any = None
        self._deadline: Dict[int, float] = {}  # id of a transfer: when its timer is due

    def _wait(self, numbers: Tuple[int, ...], ms: int) -> Any:
        if numbers != self._numbers:
            self._numbers = numbers
            self._list = (capi.RvxWaitPort * len(numbers))()
            for entry, number in zip(self._list, numbers):
                entry.port = number
        capi.rvxWaitPorts(self._list, len(numbers), ms)
        return self._list

    def wait(self, active: Sequence[Transfer], stepped: Sequence[Transfer]) -> List[Transfer]:
        # A port's timers change only in its ktDriver steps: the deadline read
        # after a transfer's last step stands until its next one.
        now = time.monotonic()
        for t in stepped:
            if not t.done:
                assert t.port is not None
                wake = max(capi.ktGetParameter(t.port.number, capi.ParNextWake), 0)
                self._deadline[id(t)] = now + wake / 1000.0
        deadlines = [self._deadline.get(id(t), now) for t in active]
        # A step that moved the transfer says by its ParNextWake of 0 that the
        # next one has work at once; one that only took part of a packet says
        # how long it can sleep like any other.
        ms = self.LONGEST_MS
        if deadlines:
            ms = min(ms, max(0, math.ceil((min(deadlines) - now) * 1000.0)))
        entries = self._wait(tuple(t.port.number for t in active if t.port is not None), ms)
        ready = {e.port for e in entries if e.ready and e.result >= 0}
        if not ready and ms > 0 and any(e.ready for e in entries):
            # A hung-up line answers at once: wait on the others (or sleep)
            # instead of spinning until a timer of its transfer is due and the
            # library notices.
            live = tuple(e.port for e in entries if e.result >= 0)
            if live:
                entries = self._wait(live, ms)
                ready = {e.port for e in entries if e.ready and e.result >= 0}
            else:
                time.sleep(ms / 1000.0)
        # 1 ms more covers the rounding of the two clocks: a step a moment
        # early does nothing, and its deadline is read again after it.
        late = time.monotonic() + 0.001
        return [t for t, d in zip(active, deadlines)
                if d <= late or (t.port is not None and t.port.number in ready)]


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
        due: List[Transfer] = list(transfers)
        while True:
            active = [t for t in transfers if not t.done]
            if not active:
                break
            stepped = [t for t in due if not t.done]
            for t in stepped:
                t.step()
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
            due = idle.wait(active, stepped)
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
