"""A line through a network serial server: ser2net's telnet(rfc2217)
accepter on 127.0.0.1 in front of a pty, whose master end is the far line."""
from __future__ import annotations

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

import ktv32


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _taken(port: int) -> bool:
    # Bound by the server: a probe connection would be a client to it.
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


@pytest.fixture
def ser2net(tmp_path):
    if not shutil.which("ser2net"):
        pytest.skip("ser2net is not installed")
    master, slave = os.openpty()
    device = os.ttyname(slave)
    port = _free_port()
    config = tmp_path / "ser2net.yaml"
    config.write_text(f"connection: &c1\n  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}\n"
                      f"  connector: serialdev,{device},115200n81,local\n")
    server = subprocess.Popen(["ser2net", "-n", "-d", "-c", str(config)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 5
    while not _taken(port) and time.monotonic() < deadline:
        time.sleep(0.01)
    yield f"rfc2217://127.0.0.1:{port}", master
    server.terminate()
    server.wait(5)
    os.close(slave)
    os.close(master)


@pytest.mark.parametrize("proto", ["ymodem", "zmodem"])
def test_a_file_moves_through_ser2net(ser2net, tmp_path: Path, proto: str) -> None:
    line, master = ser2net
    data = bytes(range(256)) * 64 + b"\xff" * 4000 + os.urandom(9000)
    src = tmp_path / "f.bin"
    src.write_bytes(data)
    out = tmp_path / "out"
    out.mkdir()
    with ktv32.Port(line, 115200) as net, ktv32.Port(f"fd:{master}") as far:
        tx = ktv32.Sender(net, [src], proto)
        rx = ktv32.Receiver(far, out, proto)
        ktv32.run(rx, tx)
        assert tx.result().files[0].complete
    assert (out / "f.bin").read_bytes() == data
