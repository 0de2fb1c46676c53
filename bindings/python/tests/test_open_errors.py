"""Lines that do not open: each failure is a PortError that is also the
matching OSError subclass, with the system's errno, its words, the device and
the serial component's code and reason; and a line another program holds is
refused with that program named."""
from __future__ import annotations

import errno
import os
import socket
import subprocess
import sys
from pathlib import Path
from typing import Callable, Iterator, NamedTuple, Optional

import pytest

import ktv32
from ktv32 import capi

PKG_ROOT = Path(__file__).resolve().parents[1]

# A holder of the line: an exclusive flock, as picocom and tio take, until its
# standard input closes.
HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("held", flush=True)
sys.stdin.read()
"""


class Env(NamedTuple):
    tmp: Path
    pty: str
    refused_port: int
    holder: Callable[[], subprocess.Popen]


@pytest.fixture
def env(tmp_path: Path) -> Iterator[Env]:
    master, slave = os.openpty()
    bound = socket.socket()
    bound.bind(("127.0.0.1", 0))  # bound, never listening: refused at once
    (tmp_path / "data.bin").write_bytes(b"data")
    procs = []

    def holder() -> subprocess.Popen:
        p = subprocess.Popen([sys.executable, "-c", HOLDER, os.ttyname(slave)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(p)
        assert p.stdout.readline() == "held\n"
        return p

    try:
        yield Env(tmp_path, os.ttyname(slave), bound.getsockname()[1], holder)
    finally:
        for p in procs:
            p.stdin.close()
            p.wait(10)
            p.stdout.close()
        bound.close()
        os.close(master)
        os.close(slave)


class Case(NamedTuple):
    device: Callable[[Env], str]
    cls: type            # besides PortError
    errno: Optional[int]  # None: whatever the system chose
    reason: int
    words: str           # in strerror


CASES = {
    "missing_device": Case(lambda e: str(e.tmp / "no-tty"), FileNotFoundError, errno.ENOENT,
                           capi.RVX_WHY_NO_DEVICE, "No such file or directory"),
    "windows_name": Case(lambda e: "COM3", FileNotFoundError, errno.ENOENT, capi.RVX_WHY_OTHER_SYSTEM,
                         "COM names Windows ports"),
    "regular_file": Case(lambda e: str(e.tmp / "data.bin"), ktv32.PortError, errno.ENOTTY,
                         capi.RVX_WHY_NOT_SERIAL, "not a serial device (a regular file)"),
    "directory": Case(lambda e: str(e.tmp), ktv32.PortError, errno.ENOTTY, capi.RVX_WHY_NOT_SERIAL,
                      "not a serial device (a directory)"),
    "connection_refused": Case(lambda e: f"tcp:127.0.0.1:{e.refused_port}", ConnectionRefusedError,
                               errno.ECONNREFUSED, capi.RVX_WHY_REFUSED, "Connection refused"),
    # Without a name server the lookup fails otherwise than "no such name".
    "unknown_host": Case(lambda e: "tcp:nosuchhost.invalid:23", socket.gaierror, None,
                         capi.RVX_WHY_UNKNOWN_HOST, "host ("),
    "descriptor_not_open": Case(lambda e: "fd:900", ktv32.PortError, errno.EBADF, capi.RVX_WHY_DESCRIPTOR,
                                "descriptor 900 is not open"),
    "malformed_name": Case(lambda e: "tcp:127.0.0.1", ktv32.PortError, errno.EINVAL, capi.RVX_WHY_NAME,
                           "not tcp:HOST:PORT"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_open_errors_are_the_matching_os_errors(env: Env, name: str) -> None:
    case = CASES[name]
    device = case.device(env)
    with pytest.raises(ktv32.PortError) as info:
        ktv32.Port(device)
    err = info.value
    assert isinstance(err, case.cls) and isinstance(err, OSError)
    if case.cls is ktv32.PortError:
        # No subclass of OSError has this errno: none may be claimed.
        assert type(err) is ktv32.PortError
    if case.errno is not None:
        assert err.errno == case.errno
    assert err.errno is not None
    assert case.words in err.strerror
    assert err.filename == device
    assert (err.code, err.reason) == (capi.RVX_HARDWARE, case.reason)
    assert str(err) == f"cannot open {device}: {err.strerror} [Hardware (-6)]"


def test_a_held_line_names_its_holder(env: Env) -> None:
    holder = env.holder()
    with pytest.raises(ktv32.PortBusyError) as info:
        ktv32.Port(env.pty)
    err = info.value
    assert isinstance(err, ktv32.PortError) and err.errno == errno.EBUSY
    assert (err.holder_pid, err.reason) == (holder.pid, capi.RVX_WHY_BUSY)
    assert err.holder_name.startswith("python")
    assert err.strerror == f"busy: held by PID {holder.pid} ({err.holder_name})"
    holder.stdin.close()
    holder.wait(10)
    with ktv32.Port(env.pty) as port:  # free again once the holder has gone
        assert port.in_waiting == 0


def test_rvx_open_error_in_capi() -> None:
    failure = capi.RvxOpenFailure()
    assert capi.rvxOpen(77, "fd:x", 0) == capi.RVX_HARDWARE
    assert capi.rvxOpenError(77, failure) == 0
    assert (failure.result, failure.reason, failure.error) == (capi.RVX_HARDWARE, capi.RVX_WHY_NAME, errno.EINVAL)
    assert failure.text.startswith(b"not fd:")
    assert capi.rvxOpenError(77, None) == capi.RVX_RANGE
    assert capi.rvxOpenError(256, failure) == capi.RVX_BAD_PORT


CHILD = """
import sys
sys.path.insert(0, sys.argv[2])
import ktv32
print("ready", flush=True)
try:
    ktv32.Port(sys.argv[1])
except OSError as e:
    print(type(e).__name__, isinstance(e, PermissionError), isinstance(e, ktv32.PortError), e.errno, e.strerror)
"""


def test_a_device_this_user_may_not_open(env: Env) -> None:
    if os.geteuid() != 0:
        pytest.skip("needs root, to give the device away and open it as someone else")
    os.chown(env.pty, 0, 0)
    os.chmod(env.pty, 0o600)
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    run = subprocess.run([python, "-c", CHILD, env.pty, str(PKG_ROOT)], capture_output=True, text=True,
                         user=65534, group=65534, extra_groups=[], timeout=60)
    if not run.stdout.startswith("ready"):
        pytest.skip(f"{python} does not run as nobody here: {run.stderr.strip()[-200:]}")
    assert run.stdout.splitlines()[1] == f"PortPermissionError True True {errno.EACCES} Permission denied"
