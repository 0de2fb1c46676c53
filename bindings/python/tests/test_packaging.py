"""`pip install bindings/python` with no package index, on the machine's
interpreters: the installed package must work from outside the source tree."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import List

import pytest

from conftest import PKG_ROOT


def interpreters() -> List[str]:
    """This interpreter and the first python3 on PATH (they may differ: a
    pyenv one and Debian's), each once."""
    found: List[str] = []
    seen = set()
    for exe in (sys.executable, shutil.which("python3")):
        if not exe:
            continue
        real = os.path.realpath(exe)
        key = subprocess.run([exe, "-c", "import sys; print(sys.prefix)"], capture_output=True, text=True).stdout
        if (real, key) in seen:
            continue
        seen.add((real, key))
        found.append(exe)
    return found


def has_pip(exe: str) -> bool:
    return subprocess.run([exe, "-m", "pip", "--version"], capture_output=True).returncode == 0


SMOKE = """
import os, sys, ktv32
assert os.path.dirname(ktv32.__file__).startswith(sys.argv[1]), ktv32.__file__
assert os.path.exists(os.path.join(os.path.dirname(ktv32.__file__), "py.typed"))
open("in.bin", "wb").write(b"smoke" * 100)
os.mkdir("got")
with ktv32.Link() as link:
    ktv32.transfer(link, "in.bin", "ymodem", "got")
assert open("got/in.bin", "rb").read() == b"smoke" * 100
print("ok", ktv32.__version__)
"""


def pip_env() -> dict:
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["PIP_NO_INPUT"] = "1"
    return env


@pytest.mark.parametrize("exe", interpreters())
def test_pip_install_offline_into_a_target(tmp_path, exe) -> None:
    if not has_pip(exe):
        pytest.skip(f"{exe} has no pip")
    target = tmp_path / "site"
    r = subprocess.run(
        [exe, "-m", "pip", "install", "--no-index", "--quiet", "--target", str(target), str(PKG_ROOT)],
        capture_output=True, text=True, env=pip_env(), timeout=120,
    )
    assert r.returncode == 0, r.stdout + r.stderr
    env = pip_env()
    env["PYTHONPATH"] = str(target)
    r = subprocess.run([exe, "-c", SMOKE, str(target)], cwd=tmp_path, capture_output=True, text=True, env=env,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["ok", "4.0.1"]


def test_pip_install_without_build_isolation_into_a_venv(tmp_path) -> None:
    venv = tmp_path / "venv"
    r = subprocess.run([sys.executable, "-m", "venv", str(venv)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"no venv for {sys.executable}: {r.stderr.strip()[:200]}")
    py = venv / "bin" / "python"
    r = subprocess.run(
        [str(py), "-m", "pip", "install", "--no-index", "--no-build-isolation", "--quiet", str(PKG_ROOT)],
        capture_output=True, text=True, env=pip_env(), timeout=120,
    )
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run([str(py), "-c", SMOKE, str(venv)], cwd=tmp_path, capture_output=True, text=True,
                       env=pip_env(), timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["ok", "4.0.1"]
    # The source tree is left as it was: no build directory, no egg-info.
    assert not (PKG_ROOT / "build").exists() and not list(PKG_ROOT.glob("*.egg-info"))
