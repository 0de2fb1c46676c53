"""The seven protocols as ktx names them, and the look-up by name."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Union

from . import capi


@dataclass(frozen=True)
class Protocol:
    """A protocol as ktx names it: the receiver's start character, whether the
    sender may use 1024-byte packets, whether it is a batch (names travel), and
    the batch flag ktStartTx and ktStartRx are given (1 for YMODEM, KT_ZMODEM
    for ZMODEM)."""

    name: str
    start: int
    one_k: bool
    batch: bool
    batch_flag: int = 0

    @property
    def flag(self) -> int:
        """The batchFlag argument of ktStartTx and ktStartRx."""
        return self.batch_flag or int(self.batch)


PROTOCOLS: Dict[str, Protocol] = {
    p.name: p
    for p in (
        Protocol("xmodem", capi.NAK, False, False),  # 8-bit checksum, 128-byte packets
        Protocol("xmodem-crc", ord("C"), False, False),  # CRC-16, 128-byte packets
        Protocol("xmodem-1k", ord("C"), True, False),  # CRC-16, 1024-byte packets where the file allows
        Protocol("ymodem", ord("C"), True, True),  # batch: packet 0 with name and size first
        Protocol("ymodem-g", ord("G"), True, True),  # batch without acknowledgements
        # streaming batch with CRC-32 and recovery by position
        Protocol("zmodem", capi.KT_ZMODEM, True, True, capi.KT_ZMODEM),
        # batch of prefixed packets: long packets, sliding windows, attributes
        Protocol("kermit", capi.KT_KERMIT, True, True, capi.KT_KERMIT),
    )
}


def find_protocol(name: Union[str, Protocol]) -> Protocol:
    """The Protocol named name (case does not matter); ValueError if none."""
    if isinstance(name, Protocol):
        return name
    p = PROTOCOLS.get(str(name).lower())
    if p is None:
        raise ValueError(f"unknown protocol {name!r} (one of: {', '.join(PROTOCOLS)})")
    return p
