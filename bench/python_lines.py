#!/usr/bin/env python3
"""bench/python_lines.py: the Python package's run() on many lines at once.

    python_lines.py pairs N BAUD SIZE DIR   N virtual pairs, YMODEM, one SIZE-byte
                                            file over each; prints JSON: wall and
                                            CPU seconds, and whether every file
                                            arrived whole
    python_lines.py idle N                  N receivers on sockets nobody writes to,
                                            waiting (for bench/run to count this
                                            process's wake-ups) until killed

bench/run runs it with KTV32_LIBRARY_PATH set to the build's libraries and the
package's source on PYTHONPATH.
"""
import json
import os
import socket
import sys
import time

import ktv32


def pairs(n, baud, size, work):
    src = os.path.join(work, "payload.bin")
    with open(src, "wb") as f:
        f.write(os.urandom(size))
    links, transfers = [], []
    for i in range(n):
        out = os.path.join(work, "in%d" % i)
        os.makedirs(out, exist_ok=True)
        link = ktv32.Link(baud)
        links.append(link)
        transfers.append(ktv32.Sender(link.a, src, "ymodem"))
        transfers.append(ktv32.Receiver(link.b, out, "ymodem"))
    wall0, cpu0 = time.monotonic(), time.process_time()
    ktv32.run(*transfers)
    wall, cpu = time.monotonic() - wall0, time.process_time() - cpu0
    with open(src, "rb") as f:
        want = f.read()
    whole = all(t.code == 0 for t in transfers)
    for i in range(n):
        path = os.path.join(work, "in%d" % i, "payload.bin")
        whole = whole and os.path.exists(path) and open(path, "rb").read() == want
    for link in links:
        link.close()
    print(json.dumps({"pairs": n, "wall": wall, "cpu": cpu, "whole": whole}))
    return 0 if whole else 1


def idle(n):
    # One end of a socket pair is the line; the other is kept and never read
    # or written: the receivers' start characters pile up in it.
    ends = [socket.socketpair() for _ in range(n)]
    ports = [ktv32.Port("fd:%d" % a.fileno(), 115200) for a, _ in ends]
    receivers = [ktv32.Receiver(p, os.getcwd(), "ymodem", timeout=3600) for p in ports]
    ktv32.run(*receivers)
    return 0


def main(argv):
    if len(argv) == 6 and argv[1] == "pairs":
        return pairs(int(argv[2]), int(argv[3]), int(argv[4]), argv[5])
    if len(argv) == 3 and argv[1] == "idle":
        return idle(int(argv[2]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
