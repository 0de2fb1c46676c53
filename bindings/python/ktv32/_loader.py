"""Finding and loading libktv32 and librvx32.

Where they are looked for, in order:

1. ``KTV32_LIBRARY_PATH``, when set and not empty: a list of directories
   (separated by ``os.pathsep``) and nothing else, so that a test or a build
   tree can name exactly the libraries it means;
2. the system's dynamic loader by soname (``LD_LIBRARY_PATH``, the ldconfig
   cache);
3. the ``lib`` directories of the usual install prefixes: this Python's prefix
   (a virtual environment next to a ``cmake --install --prefix``), then
   ``/usr/local`` and ``/usr``.

The serial component is loaded first: libktv32 needs it by soname, and the
dynamic loader then binds libktv32 to the very copy this package calls, so
the port numbers both see are the same ports.
"""
from __future__ import annotations

import ctypes
import os
import struct
import sys
from typing import List, Optional, Sequence, Tuple

ENV_VAR = "KTV32_LIBRARY_PATH"

_WINDOWS = sys.platform == "win32"
# 32-bit Windows builds use the standard calling convention.
_STDCALL = _WINDOWS and struct.calcsize("P") == 4

if _WINDOWS:
    RVX_NAMES: Tuple[str, ...] = ("rvx32.dll",)
    KTV_NAMES: Tuple[str, ...] = ("ktv32.dll",)
elif sys.platform == "darwin":
    RVX_NAMES = ("librvx32.4.dylib", "librvx32.dylib")
    KTV_NAMES = ("libktv32.4.dylib", "libktv32.dylib")
else:
    # The soname first: it is what an installed runtime always has, and it
    # pins the major version this package was written against.
    RVX_NAMES = ("librvx32.so.4", "librvx32.so")
    KTV_NAMES = ("libktv32.so.4", "libktv32.so")

_Loader = ctypes.WinDLL if _STDCALL else ctypes.CDLL  # type: ignore[attr-defined]


def _prefix_dirs() -> List[str]:
    prefixes: List[str] = []
    for p in (sys.prefix, getattr(sys, "base_prefix", sys.prefix), "/usr/local", "/usr"):
        if p and p not in prefixes:
            prefixes.append(p)
    multiarch = getattr(sys.implementation, "_multiarch", None)
    dirs: List[str] = []
    for p in prefixes:
        subs = ["lib", "lib64"]
        if multiarch:
            subs.insert(1, os.path.join("lib", multiarch))
        if _WINDOWS:
            subs = ["bin", "lib"]
        for s in subs:
            d = os.path.join(p, s)
            if d not in dirs:
                dirs.append(d)
    return dirs


def _find_in(dirs: Sequence[str], names: Sequence[str]) -> Optional[str]:
    for d in dirs:
        for n in names:
            path = os.path.join(d, n)
            if os.path.isfile(path):
                return path
    return None


def _load_path(path: str) -> ctypes.CDLL:
    try:
        return _Loader(path)
    except OSError as e:
        raise OSError(f"ktv32: found {path} but cannot load it: {e}") from e


def _load_by_soname(names: Sequence[str]) -> Optional[ctypes.CDLL]:
    for n in names:
        try:
            return _Loader(n)
        except OSError:
            continue
    return None


def load() -> Tuple[ctypes.CDLL, ctypes.CDLL]:
    """Return the loaded (librvx32, libktv32); OSError names what is missing."""
    env = os.environ.get(ENV_VAR, "")
    if env:
        dirs = [d for d in env.split(os.pathsep) if d]
        rvx_path = _find_in(dirs, RVX_NAMES)
        ktv_path = _find_in(dirs, KTV_NAMES)
        missing = [names[-1] for names, path in ((RVX_NAMES, rvx_path), (KTV_NAMES, ktv_path)) if path is None]
        if missing:
            raise OSError(
                f"ktv32: cannot find {' and '.join(missing)} in {ENV_VAR}={env!r} "
                f"(searched: {', '.join(dirs)}); point {ENV_VAR} at the directories "
                f"holding libktv32 and librvx32, or unset it to search the install prefixes"
            )
        assert rvx_path is not None and ktv_path is not None
        rvx = _load_path(rvx_path)
        return rvx, _load_path(ktv_path)

    dirs = _prefix_dirs()
    rvx = _load_by_soname(RVX_NAMES)
    rvx_path = None
    if rvx is None:
        rvx_path = _find_in(dirs, RVX_NAMES)
        if rvx_path is not None:
            rvx = _load_path(rvx_path)
    # Take libktv32 from beside the serial component when it was found on disk,
    # so that a prefix's pair is not split with a copy found elsewhere.
    ktv = None
    if rvx_path is not None:
        beside = _find_in([os.path.dirname(rvx_path)], KTV_NAMES)
        if beside is not None:
            ktv = _load_path(beside)
    if ktv is None and rvx is not None:
        ktv = _load_by_soname(KTV_NAMES)
        if ktv is None:
            path = _find_in(dirs, KTV_NAMES)
            if path is not None:
                ktv = _load_path(path)
    if rvx is None or ktv is None:
        if rvx is None:
            # libktv32 cannot load without it, so it is named too unless it is
            # at least on disk.
            missing = [RVX_NAMES[-1]] + ([] if _find_in(dirs, KTV_NAMES) else [KTV_NAMES[-1]])
        else:
            missing = [KTV_NAMES[-1]]
        raise OSError(
            f"ktv32: cannot find {' and '.join(missing)}: not known to the dynamic loader "
            f"and not in {', '.join(dirs)}; install KTV32 (cmake --install BUILD --prefix PREFIX) "
            f"or set {ENV_VAR} to the directories holding libktv32 and librvx32"
        )
    return rvx, ktv
