#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a whole, well-formed conversation in the target's input format
(see the comment at the top of each fuzz_*.cpp), so that the fuzzer starts from
transfers that reach the end and mutates from there: XMODEM with checksum and
CRC, 1K packets, YMODEM batches, YMODEM-G, and the awkward cases (repeated,
damaged and short packets, early EOT, cancels, names with paths in them).

Run it again after changing an input format: python3 fuzz/seeds.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOH, STX, EOT, ACK, NAK, CAN = 0x01, 0x02, 0x04, 0x06, 0x15, 0x18


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def op(kind, calls=16, step=0):
    """kind 0 raw, 1 packet/replies, 2 line, 3 wait; calls 1..16; step 0..3."""
    return bytes([(kind << 6) | (step << 4) | (calls - 1)])


# ---------------------------------------------------------------- receiver

def rx_header(start, batch=False, debug=0, line=0, timing=0, waits=0, nak_short=True, faults=0):
    sel = {NAK: 0, ord('C'): 1, ord('G'): 2}.get(start, 3)
    mode = sel | (4 if batch else 0) | (debug << 3) | (0 if nak_short else 0x20) | (line << 6)
    out = bytes([mode])
    if sel == 3:
        out += bytes([start])
    # A sender waits for the start character: a few calls first, or the
    # receiver's flush at the start of the file discards what came early.
    return out + bytes([timing, waits, faults]) + rx_wait(4, 0)


def rx_packet(blk, data=b"", stx=False, damage=False, bad_cmp=False, pad1a=False, cut=0, calls=16, step=0):
    """A packet op: the harness frames it and computes its check value."""
    flags = (1 if stx else 0) | (2 if damage else 0) | (4 if bad_cmp else 0) | (8 if pad1a else 0) | (cut << 4)
    data = data[:255]
    return op(1, calls, step) + bytes([blk & 0xFF, flags, len(data)]) + data


def rx_raw(data, calls=16, step=0):
    return op(0, calls, step) + bytes([len(data)]) + bytes(data)


def rx_wait(calls=16, step=1):
    return op(3, calls, step)


def zero(name, size=None):
    body = name.encode("latin-1") + b"\0"
    if size is not None:
        body += str(size).encode() + b"\0"
    return body


def pattern(n, seed=1):
    return bytes((i * 31 + seed * 7) & 0xFF for i in range(n))


def eot(calls=16, step=2):
    # 10 ms steps: an EOT with no size to check is acknowledged once the line
    # has been quiet for a moment.
    return rx_raw([EOT], calls, step)


def receiver_seeds():
    t = "fuzz_receiver"
    body = pattern(128, 1), pattern(128, 2), pattern(60, 3)
    for start, tag in ((ord('C'), "crc"), (NAK, "sum"), (ord('G'), "g")):
        s = rx_header(start)
        for i, b in enumerate(body, 1):
            s += rx_packet(i, b, pad1a=(i == 3))
        s += eot()
        write(t, "xmodem-%s" % tag, s)

    s = rx_header(ord('C'), debug=2)
    s += rx_packet(1, pattern(255), stx=True) + rx_packet(2, pattern(100), stx=True) + eot()
    write(t, "xmodem-1k-debug", s)

    # A YMODEM batch of two files, then the end of the batch.
    for start, tag in ((ord('C'), "crc"), (ord('G'), "g"), (NAK, "sum")):
        s = rx_header(start, batch=True)
        s += rx_packet(0, zero("hello.txt", 300))
        s += rx_packet(1, pattern(128)) + rx_packet(2, pattern(128, 2)) + rx_packet(3, pattern(128, 3))
        s += eot()
        s += rx_packet(0, zero("second.bin", 1024)) + rx_packet(1, pattern(255), stx=True)
        s += eot()
        s += rx_packet(0, b"")
        write(t, "ymodem-%s" % tag, s)

    # Names that try to leave the directory, and other odd names.
    names = ["../../evil.txt", "/etc/passwd", "C:\\Windows\\win.ini", "a/b/..", "..", ".", "dir/", "x:y",
             "n" * 200, "sp ace\x01\x7f\xff"]
    for i, n in enumerate(names):
        s = rx_header(ord('C'), batch=True, debug=1)
        s += rx_packet(0, zero(n, 10)) + rx_packet(1, pattern(128)) + eot() + rx_packet(0, b"")
        write(t, "ymodem-name-%d" % i, s)

    # Sizes: none, huge, with junk after the digits, zero.
    for i, size in enumerate([None, "99999999999", "2147483647", "2147483648", "12abc", "0", "0000000000000000005"]):
        field = b"file.dat\0" + (size.encode() + b"\0" if size is not None else b"")
        s = rx_header(ord('C'), batch=True)
        s += rx_packet(0, field) + rx_packet(1, pattern(128)) + eot() + eot() + rx_packet(0, b"")
        write(t, "ymodem-size-%d" % i, s)

    # A repeated packet, a damaged one, a wrong complement, a cut one.
    s = rx_header(ord('C'))
    s += rx_packet(1, pattern(128)) + rx_packet(1, pattern(128)) + rx_packet(2, pattern(128), damage=True)
    s += rx_packet(2, pattern(128)) + rx_packet(3, pattern(128), cut=8, calls=16, step=3) + rx_wait(16, 3)
    s += rx_packet(3, pattern(128)) + eot()
    write(t, "xmodem-repeat-damage-short", s)
    s = rx_header(ord('C'), nak_short=False) + rx_packet(1, pattern(128), bad_cmp=True)
    write(t, "xmodem-bad-complement", s)
    s = rx_header(ord('C')) + rx_packet(1, pattern(128)) + rx_packet(5, pattern(128))
    write(t, "xmodem-out-of-place", s)

    # An EOT before the announced size: refused once, then the end.
    s = rx_header(ord('C'), batch=True) + rx_packet(0, zero("short.bin", 1000)) + rx_packet(1, pattern(128))
    s += eot() + eot()
    write(t, "ymodem-early-eot", s)

    # Cancel, garbage before the first packet, CTS held low while a packet waits.
    write(t, "cancel", rx_header(ord('C')) + rx_packet(1, pattern(128)) + rx_raw([CAN, CAN, CAN]))
    write(t, "garbage-first", rx_header(ord('C')) + rx_raw(b"\x00\xff+++ATZ\r\n") + rx_wait(16, 3)
          + rx_packet(1, pattern(128)) + eot())
    write(t, "cts-low", rx_header(ord('C')) + op(2, 4) + bytes([0]) + rx_packet(1, pattern(128), calls=16, step=3)
          + op(2, 16) + bytes([1 | (40 << 2)]) + eot())

    # Paced lines, short time units and clocks about to wrap.
    s = rx_header(ord('C'), batch=True, line=3) + rx_packet(0, zero("slow.txt", 200))
    s += rx_packet(1, pattern(128), calls=16, step=3) + rx_packet(2, pattern(128), calls=16, step=3)
    s += rx_wait(8, 0) + eot(16, 2) + rx_packet(0, b"", calls=16, step=2)
    write(t, "ymodem-9600", s)
    for timing, tag in ((0x04, "wrap"), (0x08, "signed-wrap"), (0x0C, "wrap-soon"), (0x21, "unit100"),
                        (0x03, "unit1")):
        s = rx_header(ord('C'), batch=True, timing=timing, waits=0x33) + rx_packet(0, zero("t.bin", 130))
        s += rx_packet(1, pattern(128)) + rx_wait(8, 1) + rx_packet(2, pattern(128)) + eot()
        s += rx_packet(0, b"")
        write(t, "ymodem-clock-%s" % tag, s)
    write(t, "odd-start", rx_header(ord('X')) + rx_packet(1, pattern(128)) + eot())

    # A full disk, a directory that cannot be written, the peer hanging up.
    s = rx_header(ord('C'), batch=True, faults=5) + rx_packet(0, zero("full.bin", 300))
    s += rx_packet(1, pattern(128)) + rx_packet(2, pattern(128))
    write(t, "disk-full", s)
    write(t, "create-fails", rx_header(ord('C'), faults=8) + rx_packet(1, pattern(128)))
    write(t, "create-fails-batch", rx_header(ord('C'), batch=True, faults=8) + rx_packet(0, zero("a", 1)))
    write(t, "hang-up", rx_header(ord('C')) + rx_packet(1, pattern(128)) + op(2, 16) + bytes([5]))
    write(t, "hang-up-first", rx_header(ord('G'), batch=True) + op(2, 16) + bytes([4]))


# ---------------------------------------------------------------- sender

REPLIES = {ACK: 0, NAK: 1, ord('C'): 2, ord('G'): 3, CAN: 4, EOT: 5, 0: 6, 0xFF: 7}


def tx_header(onek=False, batch=False, debug=0, line=0, names=0, timing=0, waits=0, extra=0, a=300, b=1500,
              faults=0):
    mode = (1 if onek else 0) | (2 if batch else 0) | (debug << 2) | (line << 4) | (names << 6)
    return bytes([mode, timing, waits, extra, faults, a & 0xFF, a >> 8, b & 0xFF, b >> 8])


def reply(c, times=1, calls=16, step=3):
    return op(1, calls, step) + bytes([REPLIES[c] | ((times - 1) << 3)])


def acks(n, calls=16):
    return b"".join(reply(ACK, calls=calls) for _ in range(n))


def sender_seeds():
    t = "fuzz_sender"
    # XMODEM: 300 bytes are three 128-byte packets, then EOT.
    for start, tag in ((ord('C'), "crc"), (NAK, "sum")):
        write(t, "xmodem-%s" % tag, tx_header() + reply(start) + acks(3) + reply(ACK))
    write(t, "xmodem-1k", tx_header(onek=True, names=1) + reply(ord('C')) + acks(2) + reply(ACK))
    write(t, "xmodem-g", tx_header(names=0) + reply(ord('G')) + rx_wait(16, 0) * 4 + reply(ACK))
    write(t, "xmodem-nak-retry", tx_header(debug=1) + reply(ord('C')) + reply(NAK) + reply(NAK) + acks(3)
          + reply(NAK, calls=16, step=3) + reply(ACK))
    write(t, "xmodem-cancel", tx_header() + reply(ord('C')) + reply(ACK) + reply(CAN, 2))
    write(t, "xmodem-missing", tx_header(names=2) + reply(ord('C')))
    write(t, "xmodem-empty-name", tx_header(names=3) + reply(ord('C')))
    write(t, "xmodem-empty-file", tx_header(a=0) + reply(ord('C')) + reply(ACK))
    write(t, "xmodem-junk-reply", tx_header() + reply(0xFF) + reply(ord('C')) + reply(0) + reply(EOT))

    # YMODEM: packet 0, its ACK, 'C' again, the data, EOT, and at the end of the
    # list an empty packet 0.
    one = reply(ord('C')) + reply(ACK) + reply(ord('C'))
    s = tx_header(batch=True, names=0) + one + acks(3) + reply(ACK) + reply(ord('C')) + reply(ACK)
    write(t, "ymodem-one", s)
    s = tx_header(batch=True, onek=True, names=1)
    s += one + acks(3) + reply(ACK) + one + acks(2) + reply(ACK) + reply(ord('C')) + reply(ACK)
    write(t, "ymodem-two-1k", s)
    s = tx_header(batch=True, names=1) + reply(ord('G')) + reply(ord('G'), calls=16) + rx_wait(16, 0) * 8
    s += reply(ACK) + reply(ord('G')) + reply(ord('G')) + rx_wait(16, 0) * 8 + reply(ACK) + reply(ord('G'))
    write(t, "ymodem-g", s)
    write(t, "ymodem-missing-second", tx_header(batch=True, names=2, b=10) + one + reply(ACK) + reply(ACK)
          + reply(ord('C')))
    write(t, "ymodem-trailing-comma", tx_header(batch=True, names=3, a=5, b=5) + (one + reply(ACK) + reply(ACK)) * 3
          + reply(ord('C')) + reply(ACK))
    write(t, "ymodem-g-9600", tx_header(batch=True, line=3, a=4000) + reply(ord('G')) + reply(ord('G'))
          + rx_wait(16, 2) * 16 + reply(ACK))
    for timing, tag in ((0x04, "wrap"), (0x08, "signed-wrap"), (0x21, "unit100"), (0x03, "unit1")):
        write(t, "ymodem-clock-%s" % tag, tx_header(batch=True, timing=timing, waits=0x33, extra=0x01)
              + one + rx_wait(16, 2) + acks(3) + reply(ACK))
    write(t, "start-timeout", tx_header(extra=0x01) + rx_wait(16, 3))
    write(t, "read-error", tx_header(faults=5, a=600) + reply(ord('C')) + acks(3))
    write(t, "open-fails", tx_header(faults=8) + reply(ord('C')))
    write(t, "seek-fails", tx_header(batch=True, faults=16) + reply(ord('C')))
    write(t, "hang-up", tx_header() + reply(ord('C')) + reply(ACK) + op(2, 16) + bytes([4]))


# ---------------------------------------------------------------- packet 0

def packet0_seeds():
    t = "fuzz_packet0"
    fields = [zero("hello.txt", 300), zero("empty.txt", 0), zero("nosize.txt"), zero("../up.txt", 5),
              zero("C:\\dir\\file.txt", 129), zero("a" * 100, 1), b"\0", zero("big", "4294967296"),
              zero("max", "2147483647"), zero("..", 1), b"noterminator" * 20, zero("x", "00012junk"),
              zero("dir/", 3)]
    for i, f in enumerate(fields):
        for mode, more, tag in ((1 << 5 | 0, 0, "crc"), (3 << 5 | 1, 1, "g-1k"), (2 << 5 | 2 | 4, 0, "sum-stx")):
            write(t, "p0-%02d-%s" % (i, tag), bytes([mode, more]) + f)


# ---------------------------------------------------------------- names

def names_seeds():
    t = "fuzz_names"
    write(t, "copybounded", bytes([0, 10, 0]) + b"hello world, more than ten")
    write(t, "copybounded-neg", bytes([0, 1, 0]) + b"abc")
    write(t, "basename", bytes([1]) + b"C:\\dir/sub\\name.txt")
    write(t, "basename-long", bytes([1]) + b"/x/" + b"y" * 100)
    write(t, "fullpath", bytes([2, 9]) + b"/tmp/dir/" + bytes([0]) + b"file.bin")
    write(t, "fullpath-long", bytes([2, 200]) + b"d" * 200 + bytes([0]) + b"f" * 300)
    write(t, "fullpath-null", bytes([2, 1]) + b"x" + bytes([1]))
    write(t, "findchar", bytes([3, ord(',')]) + b"a.bin,b.bin")
    write(t, "findchar-nul", bytes([3, 0]) + b"abc")
    write(t, "parse", bytes([4]) + b"4294967297xyz")
    # conversion selector: d u x X c s % ; flags 0x08 '-', 0x10 '0', 0x20 'l'
    fmt = bytes([0x10 | 0, 8, 20, 0x80, 0xFF, 0xFF, 0xFF])  # %08d of -128
    fmt += bytes([0x08 | 5, 12, 8, 5]) + b"hello"            # %-12s cut by a small buffer
    fmt += bytes([0x20 | 2, 0, 40, 0x80, 0xFF, 0xFF, 0xFF])  # %lx of ffffff80
    fmt += bytes([4, 3, 10, ord('Z')]) + bytes([6, 0, 5])
    write(t, "format", bytes([5]) + fmt)
    write(t, "getfilename", bytes([6, 5, 0]) + b"name.txt")
    write(t, "getfilename-fit", bytes([6, 50, 0]) + b"name.txt")
    write(t, "message", bytes([7, 30]) + b"m" * 120)
    write(t, "check-crc", bytes([8, 0]) + pattern(128))
    write(t, "check-sum", bytes([8, 1]) + pattern(1024)[:300])


# ---------------------------------------------------------------- loop

def loop_seeds():
    t = "fuzz_loop"

    def seed(mode, fwd=(0, 0, 0), back=0, rng=1, a=3000, b=700, pace=0, timing=0, waits=0):
        return (bytes([mode, timing, waits]) + bytes(fwd) + bytes([back]) + rng.to_bytes(4, "little")
                + a.to_bytes(2, "little") + b.to_bytes(2, "little") + bytes([pace]) + b"content")

    # mode: bits 0-1 NAK, C, G; bit 2 batch; bit 3 1K; bits 4-5 line
    for mode, tag in ((0, "xmodem-sum"), (1, "xmodem-crc"), (1 | 8, "xmodem-1k"), (2, "xmodem-g"),
                      (1 | 4, "ymodem"), (1 | 4 | 8, "ymodem-1k"), (2 | 4 | 8, "ymodem-g"), (0 | 4, "ymodem-sum")):
        write(t, "clean-%s" % tag, seed(mode))
        write(t, "noisy-%s" % tag, seed(mode, fwd=(20, 10, 10), back=0x11, rng=7))
    write(t, "clean-ymodem-9600", seed(1 | 4 | 8 | (3 << 4), a=1500, b=200))
    write(t, "clean-ymodem-115200", seed(1 | 4 | 8 | (2 << 4)))
    write(t, "clean-ymodem-latency", seed(1 | 4 | (1 << 4), pace=2))
    write(t, "clean-empty-files", seed(1 | 4, a=0, b=0))
    write(t, "clean-xmodem-empty", seed(1, a=0))
    write(t, "clean-boundaries", seed(1 | 4 | 8, a=1024, b=128))
    write(t, "noisy-back-only", seed(1 | 4 | 8, back=0x33, rng=3))
    write(t, "noisy-drops", seed(1 | 4, fwd=(0, 60, 0), rng=11))
    write(t, "noisy-inserts", seed(1, fwd=(0, 0, 60), rng=12))


# ---------------------------------------------------------------- telnet

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


def sub(*value):
    """IAC SB value... IAC SE, 255 doubled inside the value."""
    body = b"".join(bytes([v, v]) if v == IAC else bytes([v]) for v in value)
    return bytes([IAC, SB]) + body + bytes([IAC, SE])


def data(n, seed=1):
    """Data with 255 doubled, as a server in BINARY sends it."""
    return pattern(n, seed).replace(b"\xff", b"\xff\xff")


def telnet_seeds():
    """mode: bit 0 ask COM-PORT-OPTION; bit 1 the server agrees to all first."""
    t = "fuzz_telnet"
    # What ser2net 4.3's telnet(rfc2217) accepter sends: its own requests, then
    # the answers to SET-BAUDRATE, -DATASIZE, -PARITY, -STOPSIZE, -CONTROL and a
    # modem state notice.
    greeting = bytes([IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DONT, 1, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44])
    answers = (sub(44, 107, 0) + sub(44, 101, 0, 0, 0x25, 0x80) + sub(44, 102, 8) + sub(44, 103, 1)
               + sub(44, 104, 1) + sub(44, 105, 1) + sub(44, 112, 3))
    write(t, "ser2net-rfc2217", bytes([1]) + greeting + answers + data(600))
    write(t, "ser2net-telnet", bytes([0]) + greeting[:18] + bytes([IAC, DONT, 44]) + data(300, 2))
    # pyserial's PortManager: WILL ECHO, WILL SGA, DO BINARY, WILL COM-PORT-OPTION.
    write(t, "pyserial", bytes([1]) + bytes([IAC, WILL, 1, IAC, WILL, 3, IAC, DO, 0, IAC, WILL, 44, IAC, WILL, 0,
                                            IAC, DO, 3, IAC, DO, 44]) + sub(44, 107, 0x30) + data(300, 3))
    write(t, "refuses-com-port", bytes([1]) + bytes([IAC, WILL, 0, IAC, DO, 0, IAC, DONT, 44]) + data(100))
    write(t, "nvt", bytes([0]) + b"line\r\0one\r\ntwo\r" + bytes([IAC, IAC, 0, 13, 0]))
    write(t, "answers-with-iac", bytes([3]) + sub(44, 101, 0, IAC, SE, IAC) + sub(44, 107, IAC) + sub(44, 100)
          + sub(44, 100, *b"ser2net") + sub(44, 108) + b"x" + sub(44, 109) + data(64))
    write(t, "garbage", bytes([3]) + sub(44, 150, 1) + sub(44, 5, 1) + sub(44, 101, 1) + sub(24, 1) + sub()
          + bytes([IAC, SB, 44, 107, IAC, WILL, 34]) + bytes([IAC, 241, IAC, 249, IAC, 65, IAC, SE]) + data(64))
    write(t, "overlong", bytes([3]) + b"ab" + sub(44, 100, *pattern(300)) + b"cd")
    write(t, "negotiation-storm", bytes([1]) + b"".join(bytes([IAC, v, o]) for o in range(0, 60)
                                                      for v in (WILL, DO, WONT, DONT)))
    write(t, "binary-off-on", bytes([3]) + data(32) + bytes([IAC, WONT, 0, 13, 0, IAC, WILL, 0]) + data(32, 4))


def kcheck(body, kind):
    """A Kermit block check of the characters LEN through the data."""
    if kind == 3:
        crc = 0
        for c in body:
            for part in (c & 0x0F, c >> 4):
                q = (crc ^ part) & 0x0F
                crc = (crc >> 4) ^ (q * 0x1081)
        return bytes([32 + ((crc >> 12) & 0x0F), 32 + ((crc >> 6) & 0x3F), 32 + (crc & 0x3F)])
    s = sum(body)
    if kind == 2:
        return bytes([32 + ((s >> 6) & 0x3F), 32 + (s & 0x3F)])
    return bytes([32 + ((s + ((s & 192) >> 6)) & 0x3F)])


def kpacket(seq, kind_char, data, check=1):
    """A normal Kermit packet: MARK LEN SEQ TYPE DATA CHECK CR."""
    n = 2 + len(data) + (3 if check == 3 else check)
    body = bytes([32 + n, 32 + seq]) + kind_char.encode() + data
    return bytes([1]) + body + kcheck(body, check) + b"\r"


KINIT = b"~* @-#Y3~.>~~0___N"  # long packets, windows, attributes; window 30


def kermit_seeds():
    t = "fuzz_kpacket"
    write(t, "send-init", bytes([0x03 | 0xE0]) + kpacket(0, "S", KINIT, 1))
    write(t, "data-split", bytes([0x0F | 0x20]) + kpacket(3, "D", b"ab#M#J~%x&A##", 3) + b"noise"
          + kpacket(4, "D", b"", 3))
    write(t, "prefixes", bytes([0x1F | 0x40]) + bytes(range(256)) + b"~~~###&&&" + bytes(200))
    t = "fuzz_kreceiver"
    # mode: check 3; timing, waits, faults zero; then packet ops (kind 1) with their fields.
    def pk(seq, kind_index, data, flags=0):
        return op(1) + bytes([seq, kind_index, flags, (len(data) + 7) // 8]) + data + bytes(-len(data) % 8)
    def si(window, length):
        return op(2) + bytes([window, length])
    batch = (si(30, 100) + pk(1, 1, b"a.bin") + pk(2, 2, b"1$1000") + pk(3, 3, b"hello#Jworld")
             + pk(4, 4, b"") + pk(5, 1, b"b.bin") + pk(6, 3, b"x") + pk(7, 4, b"") + pk(8, 5, b""))
    write(t, "batch", bytes([3, 0, 0, 0]) + batch)
    write(t, "gap", bytes([3, 0, 0, 0]) + si(8, 100) + pk(1, 1, b"g") + pk(3, 3, b"c") + pk(4, 3, b"d")
          + pk(2, 3, b"b") + pk(5, 4, b"") + pk(6, 5, b""))
    write(t, "damaged-then-silence", bytes([3, 0, 0, 0]) + si(4, 50) + pk(1, 1, b"d") + pk(2, 3, b"x", 1)
          + op(3, 16, 3) * 8)
    write(t, "error-packet", bytes([3, 0, 0, 0]) + si(4, 50) + pk(1, 1, b"e") + pk(2, 3, b"part")
          + pk(3, 6, b"stopped"))
    write(t, "parity-streaming", bytes([3 | 0x40 | 0x80, 0, 0, 0]) + si(1, 2) + pk(1, 1, b"p") + pk(2, 3, b"z")
          + pk(3, 4, b"") + pk(4, 5, b""))


def main():
    kermit_seeds()
    telnet_seeds()
    loop_seeds()
    receiver_seeds()
    sender_seeds()
    packet0_seeds()
    names_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
