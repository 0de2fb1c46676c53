"""The exceptions of the high layer."""
from __future__ import annotations

from typing import List, Optional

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

    ``code`` is the serial component's result code, ``text`` its text.
    """

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = int(code)
        self.text = result_text(code)

    def __str__(self) -> str:
        return str(self.args[0])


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
