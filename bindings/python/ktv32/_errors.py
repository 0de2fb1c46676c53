"""The exceptions of the high layer."""
from __future__ import annotations

import socket
import sys
from typing import Dict, List, Optional

from . import capi
from ._results import TransferResult
from .capi import result_text


def failure_text(code: int, state: int) -> str:
    """The text of a transfer's result in the state it ended in: a ZMODEM
    sender's -304 awaited ZRINIT, not a start character."""
    if code == capi.KT_NO_STARTUP and capi.KT_ZTX_BEGIN <= state <= capi.KT_ZTX_LAST:
        return "Expected ZRINIT not received"
    return result_text(code)


class Ktv32Error(Exception):
    """Base of the errors this package raises for what the libraries report."""


class PortError(Ktv32Error, OSError):
    """A line could not be opened, linked or set up.

    ``code`` is the serial component's result code, ``text`` its text. A line
    that does not open also carries the system's account: ``errno`` and
    ``strerror`` (on Windows ``winerror`` too), ``filename`` (the device),
    ``reason`` (``capi.OpenReason``) and, for a busy line, ``holder_pid`` and
    ``holder_name``. Such an error is raised as the matching ``OSError``
    subclass as well: ``FileNotFoundError`` for a missing device,
    ``PermissionError``, ``ConnectionRefusedError``, ``socket.gaierror`` for an
    unknown host, ``TimeoutError``; ``PortBusyError`` for a line another
    program holds.
    """

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = int(code)
        self.text = result_text(code)
        self.reason = int(capi.OpenReason.RVX_WHY_NONE)
        self.holder_pid = 0
        self.holder_name = ""

    def __str__(self) -> str:
        return str(self.args[0])


class PortBusyError(PortError):
    """The line is held by another program (or another port of this one):
    ``holder_pid`` and ``holder_name`` name it where the system tells (0 and
    "" where it does not)."""


class PortNotFoundError(PortError, FileNotFoundError):
    """No such device."""


class PortPermissionError(PortError, PermissionError):
    """The system refuses this user the device."""


class PortConnectionRefusedError(PortError, ConnectionRefusedError):
    """tcp: nothing listens there."""


class PortHostError(PortError, socket.gaierror):
    """tcp: the host name did not resolve."""


class PortTimeoutError(PortError, TimeoutError):
    """tcp: the connection was not accepted in time."""


# The builtin class the system's error number makes, and this package's class
# that is both it and a PortError.
_BY_BUILTIN: Dict[type, type] = {
    FileNotFoundError: PortNotFoundError,
    PermissionError: PortPermissionError,
    ConnectionRefusedError: PortConnectionRefusedError,
    TimeoutError: PortTimeoutError,
}

_BY_REASON: Dict[int, type] = {
    capi.OpenReason.RVX_WHY_BUSY: PortBusyError,
    capi.OpenReason.RVX_WHY_NO_DEVICE: PortNotFoundError,
    capi.OpenReason.RVX_WHY_PERMISSION: PortPermissionError,
    capi.OpenReason.RVX_WHY_REFUSED: PortConnectionRefusedError,
    capi.OpenReason.RVX_WHY_UNKNOWN_HOST: PortHostError,
}


def _errno_of(error: int) -> Optional[int]:
    """The errno value of the system's error number: itself on POSIX; on
    Windows the one Python maps the GetLastError() code to."""
    if not error:
        return None
    if sys.platform == "win32":
        return OSError(0, "", None, error).errno  # type: ignore[call-arg]
    return error


def open_error(device: str, code: int, failure: Optional[capi.RvxOpenFailure]) -> PortError:
    """The exception for an rvxOpen of device that returned code, with what
    rvxOpenError told of it (None: nothing)."""
    if failure is None or failure.result != code or not failure.text:
        return PortError(f"cannot open {device}: {result_text(code)} ({code})", code)
    words = failure.text.decode("utf-8", "replace")
    number = _errno_of(failure.error) if failure.reason != capi.OpenReason.RVX_WHY_UNKNOWN_HOST else failure.error
    cls = _BY_REASON.get(failure.reason)
    if cls is None and number:
        cls = _BY_BUILTIN.get(type(OSError(number, words)), PortError)
    err = (cls or PortError)(f"cannot open {device}: {words} [{result_text(code)} ({code})]", code)
    err.errno = number
    err.strerror = words
    err.filename = device
    if sys.platform == "win32" and failure.error and failure.reason != capi.OpenReason.RVX_WHY_UNKNOWN_HOST:
        err.winerror = failure.error  # type: ignore[attr-defined]
    err.reason = int(failure.reason)
    err.holder_pid = int(failure.holderPid)
    err.holder_name = failure.holderName.decode("utf-8", "replace")
    return err


class TransferError(Ktv32Error):
    """A transfer ended without success.

    Attributes:
        code: the library's result code (``ParErrorCode``), e.g. -302.
        text: its text, e.g. "Cannot open file" (a ZMODEM sender's -304:
            "Expected ZRINIT not received").
        state: the state in which it failed (``ParErrorState``).
        detail: what this package adds, e.g. that nothing started in time.
        result: what was moved before the failure (a ``TransferResult`` whose
            last file may be incomplete).
        messages: the library's last messages for the port.
    """

    def __init__(
        self,
        code: int,
        state: int,
        *,
        detail: str = "",
        result: Optional["TransferResult"] = None,
        messages: Optional[List[str]] = None,
    ) -> None:
        self.code = int(code)
        self.text = failure_text(code, state)
        self.state = int(state)
        self.detail = detail
        self.result = result
        self.messages = list(messages or [])
        super().__init__(str(self))

    def __str__(self) -> str:
        s = f"{self.text} ({self.code}) in state {self.state}"
        if self.detail:
            s += f": {self.detail}"
        return s
