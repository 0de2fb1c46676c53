"""run(): the loop that drives any number of transfers to their end, waiting
on the lines between rounds that did not move."""
from __future__ import annotations

import heapq
import itertools
import math
import time
from typing import Dict, List, Optional, Sequence, Tuple

from . import _jobs, _lines, capi
from ._config import _settings
from ._jobs import Transfer
from ._lines import Port


# The longest an end's own close may take once its peer has ended well, in time
# units: a ZMODEM sender whose peer's answer to ZFIN was lost sends ZFIN 4 times,
# 2 units apart, before it ends on its own, well.
_LONGEST_CLOSE_UNITS = 8


# The most steps a transfer takes in a row (while each moves it to another
# state and the library has work at hand, ParNextWake 0) before the next
# transfer's turn: a YMODEM packet is about ten a side, from its header's
# arrival to the ACK and from loading it to awaiting that ACK.
_STEPS_IN_A_ROW = 64

_READ_DATA = int(capi.KT_RX_READ_DATA)
_NEXT_WAKE = int(capi.ParNextWake)

# ParNextWake of a port with no timer (idle, or waiting for bytes alone).
_NEVER_MS = 2147483647


class _Idle:
    """Waiting on lines between rounds: one rvxWaitPorts over all of them,
    until a byte comes on any or the first of the library's next timers for
    the ports is due (ParNextWake), and no longer than a moment, so that the
    loop's own checks (start deadlines, Ctrl-C) run. It tells which
    transfers have work: those whose line is ready or whose timer is due (a
    step with more at hand says so by a ParNextWake of 0); the others are
    not stepped. A round costs in Python what its ready and due transfers
    cost, not what all of them do: the timers are kept in a heap, and the
    wait's flags are read as one list."""

    LONGEST_MS = 500

    def __init__(self, transfers: Sequence[Transfer]) -> None:
        self._order = {t: i for i, t in enumerate(transfers)}
        self._due: Dict[Transfer, float] = {}  # a transfer's timer, monotonic seconds
        # (when, a number never given twice, transfer); stale ones skipped
        self._heap: List[Tuple[float, int, Transfer]] = []
        self._seq = itertools.count()
        self.listen([t for t in transfers if not t.done])

    def listen(self, live: List[Transfer]) -> None:
        """Wait on the lines of live from now on."""
        self._live = live
        self._list = (capi.RvxWaitPort * len(live))()
        for entry, t in zip(self._list, live):
            assert t.port is not None
            entry.port = t.port.number
        # Each entry is three int32: port, result, ready.
        ints = memoryview(self._list).cast("B").cast("i")
        self._results, self._readies = ints[1::3], ints[2::3]

    def stepped(self, t: Transfer, wake_ms: int, now: float) -> None:
        """Record t's ParNextWake after its steps: its timer until the next."""
        if wake_ms < 0 or wake_ms >= _NEVER_MS:
            self._due.pop(t, None)
            return
        when = now + wake_ms / 1000.0
        self._due[t] = when
        heap = self._heap
        if len(heap) > 4 * len(self._order) + 64:
            # Timers replaced before they came due stay in the heap until
            # then: with seconds-long ones (an ACK's deadline) set anew at
            # every packet, they would pile up.
            heap[:] = [(w, next(self._seq), x) for x, w in self._due.items() if not x.done]
            heapq.heapify(heap)
        heapq.heappush(heap, (when, next(self._seq), t))

    def _first_timer(self) -> Optional[float]:
        heap, due = self._heap, self._due
        while heap:
            when, _, t = heap[0]
            if not t.done and due.get(t) == when:
                return when
            heapq.heappop(heap)
        return None

    def wait(self) -> List[Transfer]:
        now = time.monotonic()
        first = self._first_timer()
        ms = self.LONGEST_MS
        if first is not None:
            # A step that moved the transfer says by its ParNextWake of 0 that
            # the next one has work at once; one that only took part of a
            # packet says how long it can sleep like any other.
            ms = min(ms, max(0, math.ceil((first - now) * 1000.0)))
        live, count = self._live, len(self._live)
        ready: List[Transfer] = []
        if _jobs._hot.rvxWaitPorts(self._list, count, ms) > 0:
            results = self._results
            flagged = list(itertools.compress(range(count), self._readies.tolist()))
            good = [i for i in flagged if results[i] >= 0]
            if not good and ms > 0:
                # A hung-up line answers at once: wait on the others (or sleep)
                # instead of spinning until a timer of its transfer is due and
                # the library notices.
                good = self._wait_on_live(ms)
            ready = [live[i] for i in good]
            # A receiver taking a packet's data waits until all of it and its
            # check value are queued, while its line reports the packet's
            # bytes as they come (a paced line once a millisecond): its
            # ParNextWake, read now that they came, is 0 once the step has the
            # packet at hand. Until then a step would only look.
            peek = _jobs._hot.ktGetParameter
            ready = [t for t in ready if t._last[0] != _READ_DATA or peek(t._n, _NEXT_WAKE) == 0]
        # 1 ms more covers the rounding of the two clocks: a step a moment
        # early does nothing, and its deadline is read again after it.
        late = time.monotonic() + 0.001
        heap, due = self._heap, self._due
        chosen = set(ready)
        while heap and heap[0][0] <= late:
            when, _, t = heapq.heappop(heap)
            if not t.done and due.get(t) == when:
                chosen.add(t)
                del due[t]
        order = self._order
        return sorted(chosen, key=order.__getitem__)

    def _wait_on_live(self, ms: int) -> List[int]:
        results = self._results.tolist()
        alive = [i for i, r in enumerate(results) if r >= 0]
        if not alive:
            time.sleep(ms / 1000.0)
            return []
        entries = (capi.RvxWaitPort * len(alive))()
        for entry, i in zip(entries, alive):
            entry.port = self._list[i].port
        _jobs._hot.rvxWaitPorts(entries, len(alive), ms)
        return [i for entry, i in zip(entries, alive) if entry.ready and entry.result >= 0]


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
        idle = _Idle(transfers)
        live = [t for t in transfers if not t.done]
        ends = _jobs._ends
        starting = [t for t in live if t.timeout]  # each until its peer answers
        one_done_at: Optional[float] = None
        due: List[Transfer] = list(live)
        while live:
            for t in due:
                if not t.done:
                    wake = t._steps(_STEPS_IN_A_ROW)
                    idle.stepped(t, wake, time.monotonic())
            now = time.monotonic()
            if starting:
                for t in starting:
                    t._check_start_deadline(now)
                starting = [t for t in starting if not t.done and not t.peer_started]
            if _jobs._ends != ends:
                # Some ended (a step, a start deadline, or a cancel from a
                # progress callback, of any of them).
                ends = _jobs._ends
                live = [t for t in live if not t.done]
                if not live:
                    break
                idle.listen(live)
            if linked and len(live) < len(transfers):
                if one_done_at is None:
                    one_done_at = now
                ended_ok = all(t.code == 0 for t in transfers if t.done)
                tu = _settings["time_unit_ms"] / 1000.0
                grace = _LONGEST_CLOSE_UNITS * tu + 1.0 if ended_ok else 0.5
                if now - one_done_at > grace:
                    for t in live:
                        assert t.port is not None
                        capi.ktAbort(t.port.number)
                        t.detail = "its peer ended first"
                        t._stopped_as_peer = True
                        t._end(capi.KT_ABORTED, t._last[0], now)
                    break
            due = idle.wait()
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
