"""The low layer: the Python tables against the C headers, and the calls
whose Python form differs from C (strings, buffers, the clock callback)."""
from __future__ import annotations

import ctypes
import re
from typing import Dict, List, Tuple

import pytest

import ktv32
from ktv32 import capi
from conftest import include_dir


def header(name: str) -> str:
    path = include_dir() / name
    assert path.is_file(), f"{path} not found (set KTV32_INCLUDE_DIR)"
    return path.read_text()


def x_macro_from_header(list_name: str) -> List[Tuple[str, int, str]]:
    """The X(name, code, text) entries of one of the header's X-macro lists."""
    text = header("ktv32.h")
    m = re.search(rf"#define {list_name}\(X\)(.*?)\n\s*\n", text, re.S)
    assert m, f"{list_name} list not found in ktv32.h"
    body = m.group(1).replace("\\\n", "\n")
    entries = re.findall(r'X\(\s*(\w+)\s*,\s*(-?\d+)\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)', body)
    # Every X( in the list must have been read: a changed layout must not
    # shrink the comparison unnoticed.
    assert len(entries) == body.count("X("), f"an entry of {list_name} was not parsed"
    return [(n, int(c), t.encode().decode("unicode_escape")) for n, c, t in entries]


def result_codes_from_header() -> List[Tuple[str, int, str]]:
    return x_macro_from_header("KT_RESULT_CODES")


def enum_constants(text: str) -> Dict[str, int]:
    """NAME = value pairs of the header's anonymous enums (not the X-macro one)."""
    out: Dict[str, int] = {}
    for block in re.findall(r"\benum\s*\{(.*?)\};", text, re.S):
        if "KT_RESULT_CODES" in block or "KT_FILE_REASONS" in block:
            continue
        block = re.sub(r"/\*.*?\*/", "", block, flags=re.S)
        for name, value in re.findall(r"\b(\w+)\s*=\s*(-?\d+)", block):
            out[name] = int(value)
    return out


def test_result_table_matches_the_header() -> None:
    entries = result_codes_from_header()
    assert len(entries) >= 40
    assert {n: c for n, c, _ in entries} == {m.name: m.value for m in capi.Result}
    assert {c: t for _, c, t in entries} == capi.RESULT_TEXTS


def test_ktv32_enums_match_the_header() -> None:
    consts = enum_constants(header("ktv32.h"))
    mine = {m.name: m.value for e in (capi.Param, capi.State, capi.Existing, capi.FileEvent) for m in e}
    assert consts == mine


def test_file_reasons_and_their_texts_match_the_header() -> None:
    entries = x_macro_from_header("KT_FILE_REASONS")
    assert {n: c for n, c, _ in entries} == {m.name: m.value for m in capi.FileReason}
    assert {c: t for _, c, t in entries} == capi.FILE_REASON_TEXTS
    assert capi.file_reason_text(capi.KT_WHY_EXISTS) == "exists already"
    assert capi.file_reason_text(999) == ""


def test_rvx32_enums_and_texts_match_the_header() -> None:
    text = header("rvx32.h")
    consts = enum_constants(text)
    mine = {m.name: m.value for e in (capi.LineSetting, capi.RvxResult, capi.OpenReason) for m in e}
    assert consts == mine
    # The serial component's codes carry their texts in comments; libktv32
    # passes the codes on, so its table must word them the same.
    quoted = dict(re.findall(r"\b(RVX_\w+)\s*=\s*-?\d+,?\s*/\*\s*\"([^\"]+)\"", text))
    assert set(quoted) == {m.name for m in capi.RvxResult}
    for name, words in quoted.items():
        assert capi.result_text(capi.RvxResult[name]) == words


def test_every_c_function_has_its_python_twin() -> None:
    declared = set()
    for name, macro in (("ktv32.h", "KTV32"), ("rvx32.h", "RVX32")):
        declared |= set(re.findall(rf"{macro}_API\s+\w+\s+{macro}_CALL\s+(\w+)\s*\(", header(name)))
    assert len(declared) == 29
    capi.load()
    for name in declared:
        assert callable(getattr(capi, name, None)), name
        assert getattr(capi._fn, name).argtypes is not None, name


def test_module_names_are_the_c_names() -> None:
    assert capi.ParErrorCode == 0 and capi.KT_TX_AWAIT_ACK == 213 and capi.KT_HOLD == 9999
    # the short state names of earlier versions stay, as aliases
    assert capi.TX_AWAIT_ACK is capi.State.KT_TX_AWAIT_ACK and capi.State.IDLE is capi.State.KT_IDLE
    assert capi.KT_CANNOT_OPEN_FILE == -302 and capi.RVX_SIM_SEED == 14
    assert isinstance(capi.KT_ABORTED, capi.Result)
    assert capi.result_text(-302) == "Cannot open file"
    assert capi.result_text(12345) == "Unknown result"


def test_version_needs_no_acquired_port() -> None:
    assert capi.ktGetParameter(0, capi.ParVersion) == 0x401
    assert capi.ktGetParameter(0, capi.ParBuild) == 1


@pytest.fixture
def acquired():
    """Ports 0..1 acquired by hand, released after; the high layer serves
    itself again at its next transfer."""
    assert capi.ktAcquire(0, 1) == 0
    yield
    capi.ktRelease()


@pytest.mark.parametrize("make_buffer", [lambda: bytearray(128), lambda: ctypes.create_string_buffer(128)],
                         ids=["bytearray", "ctypes"])
def test_message_ring_into_python_buffers(acquired, make_buffer) -> None:
    buf = make_buffer()
    assert capi.ktGetMessage(0, buf) == 1
    assert bytes(buf).split(b"\0")[0] == b"KTV 4.0.1 (1)"
    assert capi.ktGetMessage(0, buf) == 0  # the ring is empty now


def test_message_is_cut_to_the_size_given(acquired) -> None:
    buf = bytearray(b"\xff" * 16)
    assert capi.ktGetMessage(1, buf, 5) == 1
    assert bytes(buf[:5]) == b"KTV \0" and buf[5] == 0xFF  # nothing written past size


def test_a_size_beyond_the_buffer_is_refused(acquired) -> None:
    # In C this would overrun the buffer; here it must not reach the library.
    with pytest.raises(ValueError):
        capi.ktGetMessage(0, bytearray(8), 64)
    with pytest.raises(ValueError):
        capi.ktGetFileName(0, bytearray(8), 9)
    with pytest.raises(ValueError):
        capi.rvxGetBuffer(0, bytearray(4), 5)
    with pytest.raises(ValueError):
        capi.rvxPutBuffer(0, b"abc", 4)
    with pytest.raises(TypeError):
        capi.ktGetMessage(0, b"immutable")
    # The refused calls took nothing from the ring.
    buf = bytearray(64)
    assert capi.ktGetMessage(0, buf) == 1


def test_file_name_round_trip_and_truncation(acquired, tmp_path) -> None:
    assert capi.ktStartTx(0, "some-file.bin", 1, 1) == 1
    buf = bytearray(64)
    assert capi.ktGetFileName(0, buf) == len("some-file.bin")
    assert bytes(buf).split(b"\0")[0] == b"some-file.bin"
    small = bytearray(4)
    assert capi.ktGetFileName(0, small) == 4  # does not fit: size, no terminator
    assert bytes(small) == b"some"
    assert capi.ktAbort(0) == 0
    assert capi.ktGetParameter(0, capi.ParErrorCode) == capi.KT_ABORTED


def test_release_then_range_errors_and_high_layer_recovers(link, make_file, out_dir) -> None:
    assert capi.ktAcquire(3, 3) == 0
    assert capi.ktGetParameter(0, capi.ParState) == capi.KT_PORT_RANGE
    assert capi.ktRelease() == 0
    assert capi.ktRelease() == capi.KT_PORT_RANGE
    # The high layer finds its range gone and serves all ports again.
    f = make_file("after-release.bin", 300)
    ktv32.transfer(link, f, "ymodem", out_dir)
    assert (out_dir / f.name).read_bytes() == f.read_bytes()


@pytest.mark.parametrize("start", ["C", b"C", ord("C")], ids=["str", "bytes", "int"])
def test_start_character_forms(acquired, start) -> None:
    assert capi.ktStartRx(0, "x.bin", start, 0) == 1
    assert capi.ktGetParameter(0, capi.ParState) == capi.RX_BEGIN
    capi.ktAbort(0)


def test_start_character_must_be_one() -> None:
    with pytest.raises(ValueError):
        capi.ktStartRx(0, None, "CG", 1)


def test_bytes_cross_a_raw_link_unchanged() -> None:
    a, b = 250, 251
    assert capi.rvxLink(a, b) == 0
    try:
        assert capi.rvxLink(a, 252) == capi.RVX_ALREADY_OPEN
        data = bytes(range(256)) * 3  # NULs and high bytes must survive
        assert capi.rvxPutBuffer(a, data) == len(data)
        assert capi.rvxWait(b, 100) == len(data)
        buf = bytearray(1000)
        assert capi.rvxGetBuffer(b, buf, 700) == 700
        assert capi.rvxRxQue(b) == len(data) - 700
        rest = ctypes.create_string_buffer(100)
        assert capi.rvxGetBuffer(b, rest) == 68
        assert bytes(buf[:700]) + rest.raw[:68] == data
        assert capi.rvxGetChar(b) == capi.RVX_NO_DATA
        assert capi.rvxPutChar(b, -1) == 255  # a signed char goes as its byte
        capi.rvxWait(a, 100)
        assert capi.rvxGetChar(a) == 255
    finally:
        capi.rvxClose(a)
        capi.rvxClose(b)
    assert capi.rvxRxQue(a) == capi.RVX_NOT_OPEN


def test_wait_ports_fills_the_array_in_place() -> None:
    a, b = 246, 247
    assert capi.rvxLink(a, b) == 0
    try:
        assert capi.rvxPutBuffer(a, b"hi") == 2
        ports = (capi.RvxWaitPort * 3)()
        for entry, number in zip(ports, (a, b, 245)):
            entry.port = number
        assert capi.rvxWaitPorts(ports, None, 100) == 2
        assert [(e.result, e.ready) for e in ports] == [(0, 0), (2, 1), (capi.RVX_NOT_OPEN, 1)]
        assert capi.rvxWaitPorts(ports, 2, 0) == 0  # the two bytes were reported
        assert capi.rvxWaitPorts(None, 1, 0) == capi.RVX_RANGE
        with pytest.raises(ValueError):
            capi.rvxWaitPorts(ports, 4, 0)
    finally:
        capi.rvxClose(a)
        capi.rvxClose(b)


def test_python_clock_paces_a_virtual_line() -> None:
    now = [1000]
    calls = []

    def clock() -> int:
        calls.append(now[0])
        return now[0]

    a, b = 248, 249
    assert capi.rvxLink(a, b) == 0
    capi.rvxSetClock(clock)
    try:
        assert capi.rvxSetLine(a, capi.RVX_LINE_BAUD, 9600) == 9600
        capi.rvxPutBuffer(a, b"x" * 96)  # 100 ms of line at 9600 baud
        capi.rvxWait(b, 50)  # never sleeps with a clock installed
        assert capi.rvxRxQue(b) < 96
        now[0] += 1000
        capi.rvxWait(b, 0)
        assert capi.rvxRxQue(b) == 96
        assert calls, "the Python clock was never called"
    finally:
        capi.rvxSetClock(None)
        capi.rvxClose(a)
        capi.rvxClose(b)
