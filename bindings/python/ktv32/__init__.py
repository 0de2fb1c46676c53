"""ktv32: file transfer over serial lines by XMODEM, YMODEM, YMODEM-G, ZMODEM and KERMIT.

A thin layer over the installed libktv32 and its serial component librvx32,
through ctypes. Two layers:

- ``ktv32.capi``: the C API one to one (ktAcquire, ktDriver, ..., rvxOpen,
  rvxWait, ...), with the parameter, state and result codes as IntEnums;
- this module: what a script calls.

    import ktv32

    with ktv32.Port("/dev/ttyUSB0", 115200) as port:
        result = ktv32.send(port, ["firmware.bin", "notes.txt"], protocol="ymodem")
    print(result.sizes, f"{result.seconds:.1f} s")

Any number of ports move files side by side in one loop: ``ktv32.run(Sender(...),
Receiver(...), ...)``. Transfers wait on the lines between steps and never
spin. Make every call from one thread at a time: the libraries have no locks.

The libraries are found through KTV32_LIBRARY_PATH (directories), the dynamic
loader, or the install prefixes; OSError names the one that is missing.
"""
from ._version import __version__
from . import capi
from .capi import Param, Result, RvxResult, State, LineSetting, result_text
from ._errors import Ktv32Error, PortBusyError, PortError, TransferError
from ._lines import Link, Port
from ._protocols import PROTOCOLS, Protocol, find_protocol
from ._results import FileInfo, TransferResult
from ._config import configure
from ._jobs import Receiver, Sender, Transfer
from ._loop import run
from ._helpers import receive, send, transfer

__all__ = [
    "__version__",
    "capi",
    "Param",
    "Result",
    "RvxResult",
    "State",
    "LineSetting",
    "result_text",
    "Ktv32Error",
    "PortBusyError",
    "PortError",
    "TransferError",
    "Link",
    "Port",
    "PROTOCOLS",
    "FileInfo",
    "Protocol",
    "Receiver",
    "Sender",
    "Transfer",
    "TransferResult",
    "configure",
    "find_protocol",
    "receive",
    "run",
    "send",
    "transfer",
]
