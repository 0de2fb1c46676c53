"""The build backend of the ktv32 package (PEP 517 and PEP 660).

The package is pure Python and needs nothing to build, so it carries its own
backend: pip builds it from this directory without fetching setuptools or
wheel, with or without build isolation, on a machine with no package index.
It writes the wheel's few files itself.
"""
from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile
from typing import Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "ktv32"
PACKAGE_DIR = os.path.join(HERE, NAME)
TAG = "py3-none-any"


def _version() -> str:
    with open(os.path.join(PACKAGE_DIR, "_version.py"), encoding="utf-8") as f:
        m = re.search(r'^__version__\s*=\s*"([^"]+)"', f.read(), re.M)
    if not m:
        raise RuntimeError("no __version__ in ktv32/_version.py")
    return m.group(1)


def _metadata() -> str:
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME}\n"
        f"Version: {_version()}\n"
        "Summary: XMODEM, YMODEM, ZMODEM and KERMIT file transfer over serial lines, through libktv32\n"
        "Requires-Python: >=3.8\n"
        "Classifier: Programming Language :: Python :: 3\n"
        "Classifier: Operating System :: POSIX :: Linux\n"
        "Classifier: Topic :: Communications\n"
        "Description-Content-Type: text/markdown\n"
        "\n" + readme
    )


def _package_files() -> List[Tuple[str, str]]:
    """(path in the wheel, path on disk) of the package's files."""
    out = []
    for name in sorted(os.listdir(PACKAGE_DIR)):
        if name.endswith(".py") or name == "py.typed":
            out.append((f"{NAME}/{name}", os.path.join(PACKAGE_DIR, name)))
    return out


def _dist_info() -> str:
    return f"{NAME}-{_version()}.dist-info"


def _record_line(arcname: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def _dist_info_files() -> Dict[str, bytes]:
    return {
        "METADATA": _metadata().encode("utf-8"),
        "WHEEL": (f"Wheel-Version: 1.0\nGenerator: {NAME}_build\nRoot-Is-Purelib: true\nTag: {TAG}\n").encode(),
        "top_level.txt": f"{NAME}\n".encode(),
    }


def _write_wheel(wheel_directory: str, contents: Dict[str, bytes]) -> str:
    filename = f"{NAME}-{_version()}-{TAG}.whl"
    info = _dist_info()
    for name, data in _dist_info_files().items():
        contents[f"{info}/{name}"] = data
    record = [_record_line(arc, data) for arc, data in contents.items()]
    record.append(f"{info}/RECORD,,")
    contents[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    os.makedirs(wheel_directory, exist_ok=True)
    # A fixed date keeps the wheel the same from build to build.
    stamp = (2020, 1, 1, 0, 0, 0)
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as z:
        for arc, data in contents.items():
            zi = zipfile.ZipInfo(arc, stamp)
            zi.external_attr = 0o644 << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(zi, data)
    return filename


# -- PEP 517 -----------------------------------------------------------------


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: Optional[dict] = None) -> str:
    info = _dist_info()
    d = os.path.join(metadata_directory, info)
    os.makedirs(d, exist_ok=True)
    for name, data in _dist_info_files().items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    return info


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    contents: Dict[str, bytes] = {}
    for arc, path in _package_files():
        with open(path, "rb") as f:
            contents[arc] = f.read()
    return _write_wheel(wheel_directory, contents)


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    base = f"{NAME}-{_version()}"
    filename = f"{base}.tar.gz"
    files = ["pyproject.toml", "README.md", os.path.join("_backend", "ktv32_build.py")]
    files += [os.path.relpath(p, HERE) for _, p in _package_files()]
    tests = os.path.join(HERE, "tests")
    if os.path.isdir(tests):
        files += [os.path.join("tests", n) for n in sorted(os.listdir(tests)) if n.endswith(".py")]
    os.makedirs(sdist_directory, exist_ok=True)
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        pkg_info = _metadata().encode("utf-8")
        ti = tarfile.TarInfo(f"{base}/PKG-INFO")
        ti.size = len(pkg_info)
        ti.mtime = int(time.time())
        tar.addfile(ti, io.BytesIO(pkg_info))
        for rel in files:
            tar.add(os.path.join(HERE, rel), arcname=f"{base}/{rel}", recursive=False)
    return filename


# -- PEP 660 (pip install -e) ---------------------------------------------------


def get_requires_for_build_editable(config_settings: Optional[dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_editable(metadata_directory: str, config_settings: Optional[dict] = None) -> str:
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_editable(wheel_directory: str, config_settings: Optional[dict] = None,
                   metadata_directory: Optional[str] = None) -> str:
    # A path file puts this directory on sys.path: the package is then used
    # from here, edits taking effect at once.
    return _write_wheel(wheel_directory, {f"__editable__.{NAME}.pth": (HERE + "\n").encode()})
