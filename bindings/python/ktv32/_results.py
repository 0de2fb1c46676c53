"""What a transfer moved: a FileInfo for each file, a TransferResult for the
whole.

Plain records that import nothing of this package, so that TransferError can
carry one without importing the transfers.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, List, Optional


@dataclass
class FileInfo:
    """One file of a transfer.

    Attributes:
        name: its name (the sender's base name, or the name it arrived under).
        path: where it is on disk: the file sent, or the file written.
        size: bytes moved: the file's size when sent; on disk when received
            (an XMODEM receiver keeps the fill to a multiple of 128).
        total: the size announced (YMODEM) or measured (sender); None when not
            known (an XMODEM receiver).
        seconds: from its first data packet to its end.
        complete: it went through: the receiver confirmed all of it (sender),
            or all of it was written and the sender ended it (receiver).
        status: what the library said of it: "done" (complete), "skipped"
            (refused by the receiver, or by its name, size or an existing
            file; a ZMODEM file the sender could not open) or "incomplete"
            (a received file that ended short; a file the transfer ended in).
        reason: why, in the library's words ("exists already"); "" when it
            gave none.
    """

    name: str
    path: str
    size: int = 0
    total: Optional[int] = None
    seconds: float = 0.0
    complete: bool = False
    status: str = "incomplete"
    reason: str = ""
    _start: float = field(default=0.0, repr=False, compare=False)
    _started: bool = field(default=False, repr=False, compare=False)
    _base: int = field(default=0, repr=False, compare=False)


@dataclass
class TransferResult:
    """What a transfer moved.

    Attributes:
        files: the files that moved, in order: complete ones, and incomplete
            ones (``incomplete``) where a file ended short or the transfer
            ended in it.
        seconds: the whole transfer, from arming to its end.
        protocol: the protocol's name.
        sending: True for the sending end.
        skipped: the files that were skipped, in order, each with its
            ``reason``.
    """

    files: List[FileInfo]
    seconds: float
    protocol: str
    sending: bool
    skipped: List[FileInfo] = field(default_factory=list)

    @property
    def incomplete(self) -> List[FileInfo]:
        """The files that did not go through whole."""
        return [f for f in self.files if not f.complete]

    @property
    def bytes(self) -> int:
        """Bytes of all files."""
        return sum(f.size for f in self.files)

    @property
    def sizes(self) -> Dict[str, int]:
        """Each file's name to its size."""
        return {f.name: f.size for f in self.files}
