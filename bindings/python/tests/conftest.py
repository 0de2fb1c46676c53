"""Shared fixtures. The tests use the package from this source tree and the
libraries named by KTV32_LIBRARY_PATH (mk/python.mk points it at the build);
without it, the repository's default build directory is tried."""
from __future__ import annotations

import os
import random
import sys
from pathlib import Path
from typing import Callable, Iterator

import pytest

PKG_ROOT = Path(__file__).resolve().parents[1]
REPO = PKG_ROOT.parents[1]
sys.path.insert(0, str(PKG_ROOT))

if not os.environ.get("KTV32_LIBRARY_PATH"):
    build = Path(os.environ.get("BUILD", REPO / "build"))
    if not build.is_absolute():
        build = REPO / build
    os.environ["KTV32_LIBRARY_PATH"] = os.pathsep.join([str(build / "src"), str(build / "rvx")])

import ktv32  # noqa: E402
from ktv32 import capi  # noqa: E402


def include_dir() -> Path:
    return Path(os.environ.get("KTV32_INCLUDE_DIR", REPO / "include"))


@pytest.fixture
def link() -> Iterator[ktv32.Link]:
    with ktv32.Link() as ln:
        yield ln


@pytest.fixture
def make_file(tmp_path: Path) -> Callable[..., Path]:
    """make_file(name, size, seed=None): a file of random bytes in tmp_path/src."""
    src = tmp_path / "src"
    src.mkdir(exist_ok=True)

    def make(name: str, size: int, seed: int = 0) -> Path:
        rnd = random.Random(f"{name}:{size}:{seed}")
        p = src / name
        p.write_bytes(bytes(rnd.getrandbits(8) for _ in range(size)))
        return p

    return make


@pytest.fixture
def out_dir(tmp_path: Path) -> Path:
    d = tmp_path / "out"
    d.mkdir()
    return d


@pytest.fixture
def fast_library() -> Iterator[None]:
    """Shorter library waits for tests of failures, put back afterwards (the
    settings are library-wide)."""
    ktv32.configure(time_unit_ms=100, start_timeout=1)
    try:
        yield
    finally:
        ktv32.configure(time_unit_ms=1000, start_timeout=60)


@pytest.fixture(autouse=True)
def no_port_left_busy() -> Iterator[None]:
    """Every test leaves the ports it used idle and closed."""
    yield
    left = [p for p in list(ktv32._lines._ports.values()) if isinstance(p, ktv32.Port) and not p.closed]
    for p in left:
        p.close(drain=0)
    busy = [n for n in range(256) if capi.ktGetParameter(n, capi.ParState) > 0]
    assert not busy, f"ports left in a transfer: {busy}"


def padded(data: bytes) -> bytes:
    """What an XMODEM receiver keeps: the data, then 0x1A fill to a multiple of
    128 (one packet of fill for an empty file)."""
    packets = max(1, -(-len(data) // 128))
    return data + b"\x1a" * (packets * 128 - len(data))
