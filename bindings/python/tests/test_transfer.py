"""The high layer over the virtual null-modem: every protocol, progress,
results, failures, cancelling, timeouts, pacing and several ports at once."""
from __future__ import annotations

import binascii
import logging
import os
import random
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import pytest

import ktv32
from ktv32 import capi
from conftest import padded

SINGLE = ["xmodem", "xmodem-crc", "xmodem-1k"]
BATCH = ["ymodem", "ymodem-g", "zmodem", "kermit"]

ProgressLog = Dict[str, List[Tuple[int, Optional[int]]]]


def recorder() -> Tuple[ProgressLog, "ktv32._types.ProgressFn"]:
    calls: ProgressLog = {}

    def progress(name: str, done: int, total: Optional[int]) -> None:
        calls.setdefault(name, []).append((done, total))

    return calls, progress


def check_progress(calls: ProgressLog, name: str, final: int, total: Optional[int]) -> None:
    seen = calls.get(name)
    assert seen, f"progress never called for {name}"
    dones = [d for d, _ in seen]
    assert dones == sorted(set(dones)), f"{name}: counts not growing: {dones}"
    assert dones[-1] == final
    assert {t for _, t in seen} == {total}
    if final >= 4096:
        assert len(seen) >= 4, f"{name}: progress not called as packets moved"


@pytest.mark.parametrize("size", [0, 128, 1025, 40000])
@pytest.mark.parametrize("proto", SINGLE)
def test_single_file_every_protocol(link, make_file, out_dir, proto, size) -> None:
    f = make_file("one.bin", size)
    tx_calls, tx_progress = recorder()
    rx_calls, rx_progress = recorder()
    tx = ktv32.Sender(link.a, f, proto, progress=tx_progress)
    rx = ktv32.Receiver(link.b, out_dir, proto, name="copy.bin", progress=rx_progress)
    ktv32.run(tx, rx)
    sent, got = tx.result(), rx.result()

    expected = padded(f.read_bytes())
    assert (out_dir / "copy.bin").read_bytes() == expected
    assert [(x.name, x.size, x.complete) for x in sent.files] == [("one.bin", size, True)]
    assert sent.files[0].path == str(f)
    assert [(x.name, x.size, x.total, x.complete) for x in got.files] == [("copy.bin", len(expected), None, True)]
    assert got.files[0].path == str(out_dir / "copy.bin")
    assert sent.sending and not got.sending and got.protocol == proto
    assert got.seconds >= got.files[0].seconds >= 0
    check_progress(tx_calls, "one.bin", size, size)
    check_progress(rx_calls, "copy.bin", len(expected), None)


BATCH_SIZES = [0, 1, 128, 1024, 1025, 70001]


@pytest.mark.parametrize("proto", BATCH)
def test_batch_every_protocol(link, make_file, out_dir, proto) -> None:
    files = [make_file(f"f{i}-{n}.bin", n) for i, n in enumerate(BATCH_SIZES)]
    tx_calls, tx_progress = recorder()
    rx_calls, rx_progress = recorder()
    tx = ktv32.Sender(link.a, files, proto, progress=tx_progress)
    rx = ktv32.Receiver(link.b, out_dir, proto, progress=rx_progress)
    ktv32.run(rx, tx)
    sent, got = tx.result(), rx.result()

    names = [f.name for f in files]
    assert sorted(os.listdir(out_dir)) == sorted(names)
    for f in files:
        assert (out_dir / f.name).read_bytes() == f.read_bytes(), f.name
    assert [(x.name, x.size, x.complete) for x in sent.files] == [(f.name, n, True) for f, n in zip(files, BATCH_SIZES)]
    assert [(x.name, x.size, x.total) for x in got.files] == [(f.name, n, n) for f, n in zip(files, BATCH_SIZES)]
    assert got.sizes == dict(zip(names, BATCH_SIZES)) and got.bytes == sum(BATCH_SIZES)
    for res in (sent, got):
        assert {x.status for x in res.files} == {"done"} and res.skipped == [] and res.incomplete == []
    for f, n in zip(files, BATCH_SIZES):
        if n:
            check_progress(tx_calls, f.name, n, n)
            check_progress(rx_calls, f.name, n, n)


def test_transfer_helper_returns_both_ends(link, make_file, out_dir) -> None:
    f = make_file("helper.bin", 3000)
    calls, progress = recorder()
    sent, got = ktv32.transfer(link, [f], "xmodem-1k", out_dir, progress=progress)
    assert (out_dir / "helper.bin").read_bytes() == padded(f.read_bytes())
    assert sent.sizes == {"helper.bin": 3000} and got.sizes == {"helper.bin": 3072}
    check_progress(calls, "helper.bin", 3000, 3000)


# -- failures ------------------------------------------------------------------


@pytest.mark.parametrize("proto", ["xmodem", "ymodem"])
def test_missing_file_raises_cannot_open(link, tmp_path, out_dir, proto) -> None:
    with pytest.raises(ktv32.TransferError) as info:
        ktv32.transfer(link, tmp_path / "no-such.bin", proto, out_dir)
    e = info.value
    assert (e.code, e.text) == (-302, "Cannot open file")
    assert e.state == capi.TX_OPEN
    assert str(e).startswith("Cannot open file (-302) in state 202")
    assert e.result is not None and e.result.sending and e.result.files == []
    assert any("-302" in m for m in e.messages)


def test_missing_file_on_one_port_fails_at_once(link, tmp_path) -> None:
    # The sender opens its file before it waits for a receiver: no peer needed.
    t0 = time.monotonic()
    with pytest.raises(ktv32.TransferError) as info:
        ktv32.send(link.a, tmp_path / "absent.bin")
    assert info.value.code == capi.KT_CANNOT_OPEN_FILE
    assert time.monotonic() - t0 < 1.0


def test_batch_keeps_what_came_before_a_missing_file(link, make_file, tmp_path, out_dir) -> None:
    good = make_file("good.bin", 2000)
    with pytest.raises(ktv32.TransferError) as info:
        ktv32.transfer(link, [good, good.parent / "gone.bin"], "ymodem", out_dir)
    e = info.value
    assert e.code == capi.KT_CANNOT_OPEN_FILE
    assert [(f.name, f.size, f.complete) for f in e.result.files] == [("good.bin", 2000, True)]
    assert (out_dir / "good.bin").read_bytes() == good.read_bytes()


@pytest.mark.parametrize("proto", SINGLE + BATCH)
def test_sender_cancel_reaches_the_receiver(link, make_file, out_dir, proto) -> None:
    f = make_file("big.bin", 40000)
    name = None if proto in BATCH else "big.bin"

    def progress(_n: str, done: int, _t: Optional[int]) -> None:
        # Called mid-packet too: the cancel must still be seen by the receiver.
        if done > 8000:
            tx.cancel()

    tx = ktv32.Sender(link.a, f, proto, progress=progress)
    rx = ktv32.Receiver(link.b, out_dir, proto, name=name)
    ktv32.run(rx, tx, linked=True)
    assert tx.code == capi.KT_ABORTED
    assert rx.code == capi.KT_CANCELLED
    with pytest.raises(ktv32.TransferError) as info:
        rx.result()
    assert info.value.text == "Cancelled by other end"
    kept = (out_dir / "big.bin").stat().st_size
    assert 8000 <= kept < 40000  # a partly received file stays
    assert info.value.result.files[-1].complete is False


@pytest.mark.parametrize(
    "proto",
    SINGLE + ["ymodem", "ymodem-g"],
)
def test_receiver_cancel_reaches_the_sender(link, make_file, out_dir, proto) -> None:
    f = make_file("big.bin", 40000)
    name = None if proto in BATCH else "big.bin"

    def progress(_n: str, done: int, _t: Optional[int]) -> None:
        if done > 8000:
            rx.cancel()

    tx = ktv32.Sender(link.a, f, proto)
    rx = ktv32.Receiver(link.b, out_dir, proto, name=name, progress=progress)
    ktv32.run(rx, tx, linked=True)
    assert rx.code == capi.KT_ABORTED
    if proto == "ymodem-g":
        # A 'G' sender reads nothing while it streams: it learns of the cancel
        # only when its EOT goes unanswered, and never reports success.
        assert tx.code != 0
    else:
        assert tx.code == capi.KT_CANCELLED


def test_exception_in_progress_stops_both_and_the_link_stays_usable(link, make_file, out_dir) -> None:
    f = make_file("x.bin", 40000)

    def progress(_n: str, done: int, _t: Optional[int]) -> None:
        if done > 5000:
            raise RuntimeError("user stops")

    with pytest.raises(RuntimeError, match="user stops"):
        ktv32.transfer(link, f, "ymodem", out_dir, progress=progress)
    for end in link:
        assert capi.ktGetParameter(end.number, capi.ParState) == capi.IDLE
        assert capi.ktGetParameter(end.number, capi.ParErrorCode) == capi.KT_ABORTED
    # The CANs the ends sent each other are not taken for the next exchange.
    os.unlink(out_dir / "x.bin")
    ktv32.transfer(link, f, "ymodem", out_dir)
    assert (out_dir / "x.bin").read_bytes() == f.read_bytes()


@pytest.mark.parametrize("junk", [b"C", b"CC\x15", b"\x18\x18\x18"], ids=["C", "CCNAK", "CAN"])
def test_transfer_is_not_misled_by_leftovers_on_the_link(link, make_file, out_dir, junk) -> None:
    # What an earlier exchange left on the sender's side of the link.
    link.b.write(junk)
    f = make_file("clean.bin", 2000)
    ktv32.transfer(link, f, "ymodem", out_dir)
    assert (out_dir / "clean.bin").read_bytes() == f.read_bytes()


def test_sender_started_after_the_receiver_asked_twice(link, make_file, out_dir) -> None:
    # A receiver repeats its 'C' until a sender starts; one started late finds
    # several waiting.
    link.b.write(b"C")
    f = make_file("late.bin", 2000)
    tx, rx = ktv32.Sender(link.a, f, "ymodem"), ktv32.Receiver(link.b, out_dir, "ymodem")
    ktv32.run(rx, tx, linked=True)
    assert (tx.code, rx.code) == (0, 0)


def test_a_port_serves_one_transfer_at_a_time(link, make_file, out_dir) -> None:
    f = make_file("a.bin", 100)
    with pytest.raises(RuntimeError, match="already in a transfer"):
        ktv32.run(ktv32.Sender(link.a, f), ktv32.Receiver(link.a, out_dir))


# -- waiting -------------------------------------------------------------------


def test_receive_timeout_waits_without_spinning(link, out_dir) -> None:
    t0, c0 = time.monotonic(), time.process_time()
    with pytest.raises(ktv32.TransferError) as info:
        ktv32.receive(link.b, out_dir, "ymodem", timeout=0.6)
    wall, cpu = time.monotonic() - t0, time.process_time() - c0
    assert info.value.code == capi.KT_TIMED_OUT
    assert "nothing started within 0.6 s" in str(info.value)
    assert 0.6 <= wall < 2.0
    assert cpu < 0.25 * wall, f"{cpu:.2f} s of processor in {wall:.2f} s: spinning"
    # The peer was told: three CANs after the start characters.
    seen = link.a.read(100, timeout=0.2)
    assert seen.endswith(b"\x18\x18\x18") and seen[:1] == b"C"


@pytest.mark.parametrize("proto, text, state", [
    ("ymodem", "Expected startup character (NAK or 'C') not received", capi.KT_TX_AWAIT_START),
    ("zmodem", "Expected ZRINIT not received", capi.KT_ZTX_INIT),  # no start character awaited there
])
def test_send_timeout_without_receiver(link, make_file, proto, text, state) -> None:
    with pytest.raises(ktv32.TransferError) as info:
        ktv32.send(link.a, make_file("s.bin", 10), proto, timeout=0.4)
    assert (info.value.code, info.value.text, info.value.state) == (capi.KT_NO_STARTUP, text, state)


def test_library_start_timeout_is_configurable(link, make_file, fast_library) -> None:
    t0 = time.monotonic()
    with pytest.raises(ktv32.TransferError) as info:
        ktv32.send(link.a, make_file("s.bin", 10))
    assert info.value.code == capi.KT_NO_STARTUP
    assert info.value.detail == ""  # the library's own deadline, not this package's
    assert 0.9 <= time.monotonic() - t0 < 3.0


def test_paced_line_is_honoured_without_spinning(make_file, out_dir) -> None:
    f = make_file("paced.bin", 6000)
    with ktv32.Link(baud=38400) as link:
        t0, c0 = time.monotonic(), time.process_time()
        ktv32.transfer(link, f, "ymodem", out_dir)
        wall, cpu = time.monotonic() - t0, time.process_time() - c0
    assert (out_dir / "paced.bin").read_bytes() == f.read_bytes()
    assert wall >= 6000 * 10 / 38400  # the data alone takes this long at 38400 baud
    assert cpu < 0.5 * wall, f"{cpu:.2f} s of processor in {wall:.2f} s: spinning"


def test_run_steps_a_waiting_transfer_only_when_it_has_work(make_file, out_dir, tmp_path) -> None:
    # One transfer moves a file while another waits for a peer that never
    # sends: the waiting one is stepped at its own timers (its start
    # characters), not on every round of the busy one. The library counts
    # each port's ktDriver calls since its transfer was armed.
    f = make_file("busy.bin", 20000)
    idle_dir = tmp_path / "idle"
    idle_dir.mkdir()
    with ktv32.Link(baud=115200) as busy, ktv32.Link() as quiet:
        waiting = ktv32.Receiver(quiet.b, idle_dir, "ymodem", timeout=60)
        send, recv = ktv32.Sender(busy.a, f, "ymodem"), ktv32.Receiver(busy.b, out_dir, "ymodem")
        # run() ends when every transfer has: stop the waiting one once the
        # file is through, from the busy receiver's progress callback.
        recv.progress = lambda name, done, total: waiting.cancel("done") if total and done >= total else None
        ktv32.run(send, recv, waiting)
        busy_steps = capi.ktGetParameter(busy.b.number, capi.ParDriverCalls)
        quiet_steps = capi.ktGetParameter(quiet.b.number, capi.ParDriverCalls)
    assert (out_dir / "busy.bin").read_bytes() == f.read_bytes()
    assert busy_steps > 100
    assert quiet_steps < busy_steps / 10, (quiet_steps, busy_steps)


def test_run_steps_a_receiver_once_its_packet_is_at_hand(make_file, out_dir) -> None:
    # A paced line reports a packet's bytes once a millisecond as they come
    # (a 1 KiB packet at 115200 baud is some 90 reports); the receiver takes
    # the packet in one read once it is whole, and is stepped about ten
    # times for it (header, block, data, check, store, ACK), not on each.
    f = make_file("paced.bin", 16384)
    with ktv32.Link(baud=115200) as link:
        send, recv = ktv32.Sender(link.a, f, "ymodem"), ktv32.Receiver(link.b, out_dir, "ymodem")
        ktv32.run(send, recv)
        steps = capi.ktGetParameter(link.b.number, capi.ParDriverCalls)
        packets = capi.ktGetParameter(link.b.number, capi.ParAckCount)
    assert (out_dir / "paced.bin").read_bytes() == f.read_bytes()
    assert packets >= 16
    assert steps < 15 * packets, (steps, packets)


def test_run_keeps_a_bounded_list_of_timers(link, make_file, out_dir) -> None:
    # Each run of steps sets its transfer's timer anew, seconds away while
    # an answer is awaited: the replaced ones must not pile up, and only the
    # timer last set counts.
    from ktv32 import _loop

    tx = ktv32.Sender(link.a, make_file("t.bin", 10), "ymodem")
    rx = ktv32.Receiver(link.b, out_dir, "ymodem")
    try:
        tx.start()
        rx.start()
        idle = _loop._Idle([tx, rx])
        now = time.monotonic()
        for i in range(10000):
            idle.stepped(tx, 0 if i == 0 else 10000 + i, now)
        assert len(idle._heap) <= 4 * 2 + 64 + 1
        idle.stepped(rx, 0, now)
        assert idle.wait() == [rx]
    finally:
        for t in (tx, rx):
            t.cancel()
            t._release()


def test_faulty_line_still_delivers(make_file, out_dir, fast_library) -> None:
    f = make_file("noisy.bin", 30000)
    with ktv32.Link(corrupt_ppm=300, drop_ppm=100, seed=7) as link:
        ktv32.transfer(link, f, "ymodem", out_dir)
        naks = capi.ktGetParameter(link.b.number, capi.ParNakCount)
    assert (out_dir / "noisy.bin").read_bytes() == f.read_bytes()
    assert naks > 0, "the faults set on the link did not reach it"


def test_linked_run_waits_out_a_zmodem_senders_close(tmp_path, out_dir) -> None:
    # On this line, with this seed, the answer to the sender's ZFIN is lost:
    # the receiver has ended well, the sender sends ZFIN 4 times 2 units apart
    # and ends well too, if it is given that long.
    a, b = tmp_path / "a.bin", tmp_path / "b.bin"
    a.write_bytes(random.Random(1).randbytes(30000))
    b.write_bytes(random.Random(2).randbytes(5000))
    ktv32.configure(time_unit_ms=400)
    try:
        with ktv32.Link(corrupt_ppm=1000, drop_ppm=200, seed=83) as noisy:
            sent, got = ktv32.transfer(noisy, [a, b], "zmodem", out_dir)
    finally:
        ktv32.configure(time_unit_ms=1000)
    assert (out_dir / "a.bin").read_bytes() == a.read_bytes()
    assert (out_dir / "b.bin").read_bytes() == b.read_bytes()


def test_configured_pad_byte_fills_the_last_packet(link, make_file, out_dir) -> None:
    f = make_file("pad.bin", 100)
    ktv32.configure(pad_char=0x00)
    try:
        ktv32.transfer(link, f, "xmodem", out_dir)
    finally:
        ktv32.configure(pad_char=0x1A)
    assert (out_dir / "pad.bin").read_bytes() == f.read_bytes() + bytes(28)


def test_a_packet_goes_out_up_to_ten_times_unless_configured(make_file, out_dir) -> None:
    # At 3 damaged bytes in 10^4 a 1K packet is damaged about one time in four:
    # the package's 10 tries carry the file, a single try does not.
    f = make_file("noisy.bin", 20480)
    with ktv32.Link(corrupt_ppm=300, seed=7) as noisy:
        ktv32.transfer(noisy, f, "xmodem-1k", out_dir)
    assert (out_dir / "noisy.bin").read_bytes() == f.read_bytes()
    ktv32.configure(retries=1)
    try:
        with ktv32.Link(corrupt_ppm=300, seed=7) as noisy, pytest.raises(ktv32.TransferError):
            ktv32.transfer(noisy, f, "xmodem-1k", out_dir)
    finally:
        ktv32.configure(retries=10)


@pytest.mark.parametrize("setting", [{"wait_factor": 11}, {"time_unit_ms": 0}, {"start_timeout": 0},
                                     {"retries": 0}, {"retries": 256}])
def test_configure_refuses_values_out_of_range(setting) -> None:
    with pytest.raises(ValueError):
        ktv32.configure(**setting)


# -- existing files, skipped files ---------------------------------------------


@pytest.mark.parametrize("proto, existing, kept, stored", [
    ("zmodem", "replace", False, "old.bin"),
    ("zmodem", "keep", True, None),          # skipped: the sender is told and goes on
    ("ymodem", "replace", False, "old.bin"),
    ("ymodem", "keep", True, "old.bin.1"),   # YMODEM cannot skip: a distinct name
])
def test_existing_file_is_replaced_or_kept(link, make_file, out_dir, proto, existing, kept, stored) -> None:
    old, new = make_file("old.bin", 3000), make_file("new.bin", 2000)
    (out_dir / "old.bin").write_bytes(b"kept")
    sent, got = ktv32.transfer(link, [old, new], proto, out_dir, existing=existing)
    assert (out_dir / "old.bin").read_bytes() == (b"kept" if kept else old.read_bytes())
    assert (out_dir / "new.bin").read_bytes() == new.read_bytes()
    if stored is None:
        assert [(f.name, f.status, f.reason) for f in got.skipped] == [("old.bin", "skipped", "exists already")]
        assert [(f.name, f.reason) for f in sent.skipped] == [("old.bin", "skipped by the receiver")]
        assert [f.name for f in got.files] == ["new.bin"]
    else:
        assert got.skipped == [] and sent.skipped == []
        assert [f.name for f in got.files] == [stored, "new.bin"]
        assert (out_dir / stored).read_bytes() == old.read_bytes()
        assert got.files[0].reason == ("stored under a distinct name" if stored != "old.bin" else "")


def test_receivers_at_once_must_agree_on_existing(make_file, tmp_path) -> None:
    # ParExisting is one setting for every port.
    with ktv32.Link() as one, ktv32.Link() as two:
        keep = ktv32.Receiver(one.b, tmp_path, "zmodem", existing="keep")
        replace = ktv32.Receiver(two.b, tmp_path, "zmodem")
        with pytest.raises(RuntimeError, match="one setting for every port"):
            ktv32.run(keep, replace)


def _zescape(data: bytes) -> bytes:
    out = bytearray()
    for c in data:
        if c == 0x18 or c & 0x7F in (0x10, 0x11, 0x13):
            out += bytes((0x18, c ^ 0x40))
        else:
            out.append(c)
    return bytes(out)


def zhex(kind: int, pos: int = 0) -> bytes:
    """A ZMODEM hex header: type, four bytes (a position, lowest first), CRC-16."""
    body = bytes((kind,)) + pos.to_bytes(4, "little")
    return b"**\x18B" + (body + binascii.crc_hqx(body, 0).to_bytes(2, "big")).hex().encode() + b"\r\n\x11"


def zsub(data: bytes, end: bytes) -> bytes:
    """A data subpacket after a hex header, ended by ZCRCE (b"h") or ZCRCW (b"k")."""
    return _zescape(data) + b"\x18" + end + _zescape(binascii.crc_hqx(data + end, 0).to_bytes(2, "big"))


ZRINIT, ZFILE, ZFIN, ZRPOS, ZDATA, ZEOF = 1, 4, 8, 9, 10, 11


def test_a_zmodem_file_named_twice_is_one_file(link, out_dir) -> None:
    # The test plays the sender: it names the file again, as a sender does that
    # missed the receiver's ZRPOS. One file comes of it, with all its bytes.
    rx = ktv32.Receiver(link.b, out_dir, "zmodem")
    seen = bytearray()

    def until(kind: int) -> None:
        marker = b"\x18B%02x" % kind
        deadline = time.monotonic() + 5
        while marker not in seen:
            assert time.monotonic() < deadline, f"no header {kind} in {bytes(seen)!r}"
            rx.step()
            seen.extend(link.a.read(4096, timeout=0.01))
        del seen[:]

    zfile = zhex(ZFILE) + zsub(b"a.txt\x00100 0 100644\x00", b"k")
    until(ZRINIT)
    link.a.write(zfile)
    until(ZRPOS)
    link.a.write(zfile)
    until(ZRPOS)
    link.a.write(zhex(ZDATA) + zsub(b"d" * 100, b"h") + zhex(ZEOF, 100))
    until(ZRINIT)
    link.a.write(zhex(ZFIN))
    until(ZFIN)
    link.a.write(b"OO")
    ktv32.run(rx)
    got = rx.result()
    assert (out_dir / "a.txt").read_bytes() == b"d" * 100
    assert [(f.name, f.size) for f in got.files] == [("a.txt", 100)]
    assert got.files[0].status == "done"


# -- several ports -------------------------------------------------------------


def test_two_links_transfer_side_by_side(make_file, tmp_path) -> None:
    files = [make_file(f"side{i}.bin", 20000, seed=i) for i in range(2)]
    order: List[str] = []
    outs = []
    jobs = []
    with ktv32.Link(baud=230400) as l1, ktv32.Link(baud=230400) as l2:
        assert len({p.number for p in (*l1, *l2)}) == 4
        for i, (ln, f) in enumerate(zip((l1, l2), files)):
            out = tmp_path / f"out{i}"
            out.mkdir()
            outs.append(out)
            tag = f"link{i}"
            jobs.append(ktv32.Sender(ln.a, f, "ymodem", progress=lambda *_a, t=tag: order.append(t)))
            jobs.append(ktv32.Receiver(ln.b, out, "ymodem"))
        ktv32.run(*jobs)
    for j in jobs:
        j.result()
    for f, out in zip(files, outs):
        assert (out / f.name).read_bytes() == f.read_bytes()
    # Both moved in the same stretch of time, not one after the other.
    switches = sum(1 for x, y in zip(order, order[1:]) if x != y)
    assert switches >= 3, order


def test_numbers_taken_outside_the_package_are_skipped() -> None:
    with ktv32.Link() as probe:
        low = min(probe.a.number, probe.b.number)
    # Take the lowest free numbers through the low layer; the next Link must
    # not collide with them.
    assert capi.rvxLink(low, low + 1) == 0
    try:
        with ktv32.Link() as ln:
            assert {ln.a.number, ln.b.number}.isdisjoint({low, low + 1})
    finally:
        capi.rvxClose(low)
        capi.rvxClose(low + 1)


def test_messages_go_to_the_logger(link, tmp_path, caplog) -> None:
    caplog.set_level(logging.DEBUG, logger="ktv32")
    with pytest.raises(ktv32.TransferError):
        ktv32.send(link.a, tmp_path / "none.bin")
    texts = [r.getMessage() for r in caplog.records if r.name == "ktv32"]
    assert any(f"port {link.a.number}:" in t and "-302" in t for t in texts), texts


# -- arguments -----------------------------------------------------------------


@pytest.mark.parametrize(
    "make, match",
    [
        (lambda p, d: ktv32.Sender(p, d / "a", "sealink"), "unknown protocol"),
        (lambda p, d: ktv32.Sender(p, [d / "a", d / "b"], "xmodem-1k"), "sends one file"),
        (lambda p, d: ktv32.Sender(p, [], "ymodem"), "no file"),
        (lambda p, d: ktv32.Sender(p, d / "a,b", "ymodem"), "comma"),
        (lambda p, d: ktv32.Sender(p, d / "a,b", "zmodem"), "a name with a comma cannot go in a batch"),
        (lambda p, d: ktv32.Receiver(p, d, "xmodem"), "give its name"),
        (lambda p, d: ktv32.Receiver(p, d, "ymodem", name="x"), "names its files"),
        (lambda p, d: ktv32.Receiver(p, d, "xmodem", name="*x"), "cannot begin"),
        (lambda p, d: ktv32.Receiver(p, d, "xmodem", name="n" * 65), "longer than 64"),
        (lambda p, d: ktv32.Receiver(p, d, "xmodem", name="sub/x"), "bare file name"),
        (lambda p, d: ktv32.Receiver(p, d, "ymodem", timeout=-1), "timeout"),
        (lambda p, d: ktv32.Receiver(p, d, "zmodem", existing="clobber"), "existing"),
    ],
)
def test_bad_arguments_are_refused_before_the_library(link, tmp_path, make, match) -> None:
    with pytest.raises(ValueError, match=match):
        make(link.a, tmp_path)


def test_receiver_needs_a_directory(link, tmp_path) -> None:
    with pytest.raises(NotADirectoryError):
        ktv32.Receiver(link.b, tmp_path / "missing")


def test_protocol_names_ignore_case() -> None:
    assert ktv32.find_protocol("YMODEM-G") == ktv32.PROTOCOLS["ymodem-g"]
    assert ktv32.PROTOCOLS["xmodem"].start == capi.NAK
    assert [p.start for p in ktv32.PROTOCOLS.values()] == [0x15, 0x43, 0x43, 0x43, 0x47, 0x5A, 0x4B]
