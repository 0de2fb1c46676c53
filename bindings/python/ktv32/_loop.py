"""run(): the loop that drives any number of transfers to their end, waiting
on the lines between rounds that did not move."""
from __future__ import annotations

import time
from typing import List, Optional, Sequence

from . import _lines, capi
from ._config import _settings
from ._jobs import Transfer
from ._lines import Port


# The longest an end's own close may take once its peer has ended well, in time
# units: a ZMODEM sender whose peer's answer to ZFIN was lost sends ZFIN 4 times,
# 2 units apart, before it ends on its own, well.
_LONGEST_CLOSE_UNITS = 8


class _Idle:
    """Waiting on lines between rounds that did not move: until a byte comes
    or the first of the library's next timers for the ports is due
    (ParNextWake), and no longer than a moment, so that the loop's own checks
    (start deadlines, Ctrl-C) run."""

    LONGEST_MS = 500

    def wait_one(self, port: Port, ms: int) -> bool:
        """Wait on one line; True when it has new input."""
        rc = capi.rvxWait(port.number, ms)
        if rc < 0:
            # A hung-up line answers at once: sleep instead of spinning until
            # the library notices and ends the transfer.
            time.sleep(ms / 1000.0)
        return rc > 0

    def wait(self, ports: Sequence[Port]) -> None:
        ms = self.LONGEST_MS
        for p in ports:
            ms = min(ms, max(capi.ktGetParameter(p.number, capi.ParNextWake), 0))
        if len(ports) == 1:
            self.wait_one(ports[0], ms)
            return
        # On a virtual line the sending end counts the bytes still on the
        # wire: sleep on the one end that has bytes coming to it.
        coming = [p for p in ports if p.peer is not None and not p.peer.closed
                  and capi.rvxTxQue(p.peer.number) > 0]
        if len(coming) == 1:
            for p in ports:
                if p is not coming[0]:
                    capi.rvxWait(p.number, 0)
            self.wait_one(coming[0], ms)
            return
        slice_ms = min(ms, max(1, 10 // len(ports)))
        for p in ports:
            if self.wait_one(p, slice_ms):
                break


def run(*transfers: Transfer, linked: bool = False) -> None:
    """Drive the transfers in one loop until every one has ended, waiting on
    the lines (rvxWait) between rounds that did not move. Then read each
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
