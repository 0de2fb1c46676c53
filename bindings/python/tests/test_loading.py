"""Finding the libraries: the clear error when they are not where they are
said to be, and the search of the install prefix."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict

import pytest

from conftest import PKG_ROOT

LIB_DIRS = [d for d in os.environ["KTV32_LIBRARY_PATH"].split(os.pathsep) if d]


def find_lib(stem: str) -> Path:
    for d in LIB_DIRS:
        for name in (f"{stem}.so.4", f"{stem}.so"):
            if (Path(d) / name).exists():
                return (Path(d) / name).resolve()
    raise AssertionError(f"{stem} not in {LIB_DIRS}")


def run_python(code: str, env: Dict[str, str], cwd: Path) -> subprocess.CompletedProcess:
    full = {k: v for k, v in os.environ.items() if k not in ("KTV32_LIBRARY_PATH", "LD_LIBRARY_PATH")}
    full.update(env)
    full["PYTHONPATH"] = str(PKG_ROOT)
    return subprocess.run([sys.executable, "-c", code], env=full, cwd=cwd, capture_output=True, text=True, timeout=60)


PROBE = """
import ktv32
try:
    {call}
except OSError as e:
    print("OSError:", e)
else:
    print("loaded")
"""


@pytest.mark.parametrize("call", ["ktv32.capi.load()", "ktv32.Link()", "ktv32.capi.ktGetParameter(0, 12)"])
def test_empty_directory_names_both_libraries(tmp_path, call) -> None:
    empty = tmp_path / "empty"
    empty.mkdir()
    # The import itself needs no library: only the first call does.
    r = run_python(PROBE.format(call=call), {"KTV32_LIBRARY_PATH": str(empty)}, tmp_path)
    assert r.returncode == 0, r.stderr
    out = r.stdout.strip()
    assert out.startswith("OSError:"), out
    assert "libktv32.so" in out and "librvx32.so" in out
    assert "KTV32_LIBRARY_PATH" in out and str(empty) in out


def test_only_the_missing_one_is_named(tmp_path) -> None:
    half = tmp_path / "half"
    half.mkdir()
    (half / "librvx32.so.4").symlink_to(find_lib("librvx32"))
    r = run_python(PROBE.format(call="ktv32.capi.load()"), {"KTV32_LIBRARY_PATH": str(half)}, tmp_path)
    out = r.stdout.strip()
    assert out.startswith("OSError:") and "libktv32.so" in out and "librvx32.so" not in out, out


def test_install_prefix_is_searched(tmp_path) -> None:
    # Libraries installed under this Python's prefix are found with no
    # variable set: a venv's prefix stands in for the install prefix here.
    prefix = tmp_path / "prefix"
    (prefix / "lib").mkdir(parents=True)
    for stem in ("librvx32", "libktv32"):
        # Copies, not links: the mapped files then show where they came from.
        shutil.copy(find_lib(stem), prefix / "lib" / f"{stem}.so.4")
    code = (
        "import sys; sys.prefix = sys.base_prefix = %r\n"
        "import ktv32\n"
        "with ktv32.Link() as l: print(ktv32.capi.ktGetParameter(0, 12))\n"
        "print(sorted({l.split()[-1] for l in open('/proc/self/maps') if 'libktv32' in l or 'librvx32' in l}))\n"
        % str(prefix)
    )
    r = run_python(code, {}, tmp_path)
    assert r.returncode == 0, r.stderr
    version, maps = r.stdout.splitlines()
    assert version == str(0x401)
    assert maps == str(sorted(str(prefix / "lib" / f"{s}.so.4") for s in ("libktv32", "librvx32")))


def test_a_file_that_is_no_library_is_reported_with_its_path(tmp_path) -> None:
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "librvx32.so.4").write_bytes(b"not an ELF file")
    (bad / "libktv32.so.4").write_bytes(b"not an ELF file")
    r = run_python(PROBE.format(call="ktv32.capi.load()"), {"KTV32_LIBRARY_PATH": str(bad)}, tmp_path)
    out = r.stdout.strip()
    assert out.startswith("OSError:") and str(bad / "librvx32.so.4") in out and "cannot load" in out, out
