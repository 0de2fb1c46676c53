"""Real lines: a pty, pipes, and Debian's lrzsz (a sender and receiver this
package did not write) on them.

lrzsz flushes its tty input after each ACK and loses bytes on a pty, so it is
only ever run over pipes. To still put the library on a real pty, the pty is
the library's side alone: the Port opens the slave like any serial device,
and socat bridges the master to sb's standard input and output through pipes.
"""
from __future__ import annotations

import os
import shutil
import subprocess
import termios
from pathlib import Path

import pytest

import ktv32

needs = pytest.mark.skipif(
    not (shutil.which("sb") and shutil.which("socat") and shutil.which("rx")),
    reason="lrzsz and socat are not installed (scripts/deps/base.txt)",
)


@pytest.fixture
def pty_pair():
    master, slave = os.openpty()
    path = os.ttyname(slave)
    yield master, slave, path
    for fd in (master, slave):
        try:
            os.close(fd)
        except OSError:
            pass


@needs
@pytest.mark.parametrize("proto, as_string", [("ymodem", False), ("ymodem-g", True)])
def test_receive_from_sb_over_a_pty(pty_pair, make_file, out_dir, proto, as_string) -> None:
    master, slave, path = pty_pair
    files = [make_file("first.bin", 3000), make_file("second.txt", 1), make_file("third.bin", 70001)]
    calls = []
    port = None
    if not as_string:
        port = ktv32.Port(path, 115200)
    # The slave stays open here until the end (the fixture closes it): with no
    # slave open the master reads as hung up, and socat would give up.
    bridge = subprocess.Popen(
        ["socat", "-b", "65536", f"FD:{master}", "EXEC:sb -q " + " ".join(f.name for f in files) + ",pipes"],
        pass_fds=(master,), cwd=files[0].parent, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    try:
        # A device string is opened for the transfer and closed after it.
        line = path if as_string else port
        got = ktv32.receive(line, out_dir, proto, timeout=20,
                            progress=lambda n, d, t: calls.append((n, d, t)))
    finally:
        if port is not None:
            port.close()
        try:
            rc = bridge.wait(10)
        except subprocess.TimeoutExpired:
            bridge.kill()
            rc = bridge.wait()
    assert rc == 0, bridge.stderr.read()
    assert got.sizes == {f.name: f.stat().st_size for f in files}
    for f in files:
        assert (out_dir / f.name).read_bytes() == f.read_bytes(), f.name
    assert ("third.bin", 70001, 70001) in calls


def test_port_on_a_pty_restores_its_settings(pty_pair) -> None:
    master, slave, path = pty_pair
    before = termios.tcgetattr(slave)
    with ktv32.Port(path, 115200) as port:
        assert termios.tcgetattr(slave) != before  # raw while open
        port.write(b"\x00hello\xff")
        assert os.read(master, 100) == b"\x00hello\xff"
        os.write(master, b"abc\x11\x13")  # XON/XOFF bytes must pass in raw mode
        assert port.read(5, timeout=2) == b"abc\x11\x13"
        assert port.read(1, timeout=0.05) == b""
        number = port.number
    assert port.closed
    assert termios.tcgetattr(slave) == before
    assert ktv32.capi.rvxRxQue(number) == ktv32.capi.RVX_NOT_OPEN
    port.close()  # twice is fine
    with pytest.raises(ValueError):
        port.write(b"x")


@needs
def test_send_to_rx_over_pipes(make_file, tmp_path) -> None:
    # rx as the receiver, its standard input and output the line ("fd:IN,OUT").
    f = make_file("to-rx.bin", 5000)
    dest = tmp_path / "rx.bin"
    # lrzsz refuses absolute paths: it gets a bare name in its own directory.
    peer = subprocess.Popen(["rx", "-q", "-c", dest.name], cwd=tmp_path, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        with ktv32.Port(f"fd:{peer.stdout.fileno()},{peer.stdin.fileno()}") as port:
            sent = ktv32.send(port, f, "xmodem-1k", timeout=20)
        assert peer.wait(10) == 0
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait()
        peer.stdin.close()
        peer.stdout.close()
    assert sent.sizes == {"to-rx.bin": 5000}
    data = dest.read_bytes()
    assert data[:5000] == f.read_bytes() and set(data[5000:]) <= {0x1A} and len(data) % 128 == 0


def test_opening_a_missing_device_raises_port_error(tmp_path) -> None:
    with pytest.raises(ktv32.PortError) as info:
        ktv32.Port(tmp_path / "no-tty")
    assert isinstance(info.value, OSError)
    assert info.value.code == ktv32.capi.RVX_HARDWARE
    assert "no-tty" in str(info.value) and "Hardware (-6)" in str(info.value)
    with pytest.raises(ktv32.PortError):
        ktv32.receive(str(tmp_path / "no-tty"), tmp_path)
