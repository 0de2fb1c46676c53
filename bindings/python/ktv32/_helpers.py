"""The one-call helpers most scripts need: send, receive and transfer, each
building its Sender and Receiver and running them to their end."""
from __future__ import annotations

import os
from typing import Iterable, Optional, Tuple, Union

from . import capi
from ._jobs import Receiver, Sender
from ._lines import Link, Port
from ._loop import run
from ._protocols import Protocol, find_protocol
from ._results import TransferResult
from ._types import LineArg, PathArg, ProgressFn


def send(line: LineArg, files: Union[PathArg, Iterable[PathArg]], protocol: Union[str, Protocol] = "ymodem",
         progress: Optional[ProgressFn] = None, timeout: Optional[float] = None, *, baud: int = 115200) -> TransferResult:
    """Send files to the peer on line and return what was sent.

    Args:
        line: a device string ("/dev/ttyUSB0", "tcp:HOST:PORT",
            "rfc2217://HOST:PORT", "fd:IN,OUT", "-"), opened for this transfer and closed after it; or an open Port
            (a Link end among them), left open.
        files: one path, or several for YMODEM or ZMODEM (sent as one
            batch).
        protocol: "xmodem" (128-byte packets), "xmodem-1k", "ymodem"
            (batch with names and sizes), "zmodem" (a streamed batch with
            CRC-32 where the receiver allows it, sizes and modification
            times) or "kermit" (a batch of prefixed packets with long packets
            and a sliding window as both sides agree, sizes and times). The receiver picks the checksum, CRC-16 or YMODEM-G by its
            start character, so "xmodem-crc" and "ymodem-g" are the same as
            "xmodem" and "ymodem" here.
        progress: called as progress(file name, bytes done, file size) as
            packets move.
        timeout: seconds to wait for the receiver to start; None leaves it
            to the library (its start timeout, 60 s unless configured).
        baud: the speed of a device opened here.

    Raises:
        TransferError: the transfer failed (code, text and state tell how).
        PortError: the line could not be opened.
    """
    t = Sender(line, files, protocol, progress=progress, timeout=timeout, baud=baud)
    run(t)
    return t.result()


def receive(line: LineArg, directory: PathArg = ".", protocol: Union[str, Protocol] = "ymodem",
            progress: Optional[ProgressFn] = None, timeout: Optional[float] = None, *,
            name: Optional[str] = None, baud: int = 115200, existing: str = "replace") -> TransferResult:
    """Receive files from the peer on line into directory and return what
    arrived.

    Args:
        line: a device string, opened for this transfer and closed after it;
            or an open Port (a Link end among them), left open.
        directory: where the files go.
        protocol: "xmodem" (asks with NAK: 8-bit checksum), "xmodem-crc"
            ('C': CRC-16), "xmodem-1k" ('C'), "ymodem" ('C', batch),
            "ymodem-g" ('G', batch without acknowledgements), "zmodem"
            (a streamed batch with CRC-32, damaged data asked for again from
            the offset held) or "kermit" (packets with names, sizes and
            times, a damaged one asked for again alone). An XMODEM receiver keeps the sender's fill
            bytes (0x1A) up to a multiple of 128; a YMODEM one cuts each file
            to its announced size; ZMODEM carries no fill.
        progress: called as progress(file name, bytes on disk, announced
            size or None) as packets arrive.
        timeout: seconds to wait for the sender to begin; None: no limit but
            the library's own.
        name: the file to receive into (XMODEM only; YMODEM and ZMODEM
            files are named by the sender).
        baud: the speed of a device opened here.
        existing: a received file whose name exists already: "replace" (the
            library's default) or "keep" (ZMODEM skips it, YMODEM stores it
            as NAME.1); see Receiver.

    Files skipped (by name, size or an existing file) are in the result's
    ``skipped``, each with its ``reason``; files that ended short in its
    ``incomplete``.

    Raises:
        TransferError: the transfer failed.
        PortError: the line could not be opened.
    """
    t = Receiver(line, directory, protocol, name=name, progress=progress, timeout=timeout, baud=baud,
                 existing=existing)
    run(t)
    return t.result()


def transfer(link: Union[Link, Tuple[Port, Port]], files: Union[PathArg, Iterable[PathArg]],
             protocol: Union[str, Protocol] = "ymodem", directory: PathArg = ".", *,
             name: Optional[str] = None, progress: Optional[ProgressFn] = None,
             timeout: Optional[float] = None, existing: str = "replace") -> Tuple[TransferResult, TransferResult]:
    """Send files from one end of link to the other in this process, both
    ends driven in one loop, and return (sent, received).

    Args:
        link: a Link (sends from ``a`` to ``b``), or a (sending, receiving)
            pair of open Ports.
        files: as for send().
        protocol: any name of ``ktv32.PROTOCOLS``: "xmodem", "xmodem-crc",
            "xmodem-1k", "ymodem", "ymodem-g", "zmodem" or "kermit"; the receiver asks
            accordingly.
        directory: where the receiving end puts the files.
        name: XMODEM: the name to receive into (default: the file's base name).
        progress: called for the sending end, as for send().
        timeout: seconds for the exchange to begin.
        existing: as for receive().

    Raises:
        TransferError: of the end that failed first.
    """
    a, b = (link.a, link.b) if isinstance(link, Link) else link
    proto = find_protocol(protocol)
    tx = Sender(a, files, proto, progress=progress, timeout=timeout)
    if not proto.batch and name is None:
        name = os.path.basename(tx.paths[0])
    rx = Receiver(b, directory, proto, name=name if not proto.batch else None, timeout=timeout, existing=existing)
    # Both ends are this process's: what either holds is left over from an
    # earlier exchange (the CANs of one stopped, say) and would confuse this one.
    for p in (a, b):
        if not p.closed:
            capi.rvxRxFlush(p.number)
    # The receiver is armed first, as a receiver on the far side would be
    # waiting already when the sender starts.
    run(rx, tx, linked=True)
    failed = [t for t in (tx, rx) if t.code != 0]
    if failed:
        first = min(failed, key=lambda t: (t._stopped_as_peer, t._ended_at))
        first.result()
    return tx.result(), rx.result()
