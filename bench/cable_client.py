#!/usr/bin/env python3
"""The simplest client of one cable end, to measure what the cable itself can carry.

    cable_client.py send END BYTES
    cable_client.py recv END BYTES

END is a pty path or rfc2217://HOST:PORT. The sender writes BYTES bytes of a pattern without
0xFF (so that nothing needs Telnet escaping) in large writes; the receiver reads until it has
BYTES data bytes and exits 0, or exits 1 at end of input; the sender exits once its
standard input closes. Neither side negotiates anything:
whatever the cable's Telnet side sends is skipped. Run by run_bench.py for the ceiling rows.
"""
import os
import select
import socket
import sys
import tty

CHUNK = 1 << 20
IAC, SB, SE = 0xFF, 0xFA, 0xF0


def open_end(end):
    if end.startswith("rfc2217://"):
        host, port = end[len("rfc2217://"):].split("?")[0].rsplit(":", 1)
        sock = socket.create_connection((host, int(port)))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        return sock, sock.recv, sock.recv_into, sock.sendall
    fd = os.open(end, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)

    def write_all(data):
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]

    return fd, lambda n: os.read(fd, n), lambda buf: os.readv(fd, [buf]), write_all


class TelnetCounter:
    """Counts the data bytes of a Telnet stream; commands (which all start with IAC) are
    skipped, IAC IAC counts as one data byte."""

    def __init__(self):
        self.pending = b""
        self.count = 0

    def feed(self, chunk):
        data = self.pending + chunk if self.pending else chunk
        self.pending = b""
        if IAC not in data:
            self.count += len(data)
            return
        i = 0
        while i < len(data):
            at = data.find(IAC, i)
            if at < 0:
                self.count += len(data) - i
                return
            self.count += at - i
            if at + 1 >= len(data):
                self.pending = data[at:]
                return
            op = data[at + 1]
            if op == IAC:
                self.count += 1
                i = at + 2
            elif op == SB:
                end = data.find(bytes([IAC, SE]), at + 2)
                if end < 0:
                    self.pending = data[at:]
                    return
                i = end + 2
            elif 0xFB <= op <= 0xFE:  # WILL, WONT, DO, DONT and their option
                if at + 2 >= len(data):
                    self.pending = data[at:]
                    return
                i = at + 3
            else:
                i = at + 2


def main():
    role, end, total = sys.argv[1], sys.argv[2], int(sys.argv[3])
    handle, read, read_into, write = open_end(end)
    if role == "send":
        pattern = bytes(range(255)) * (CHUNK // 255 + 1)
        left = total
        while left:
            n = min(left, CHUNK)
            write(pattern[:n])
            left -= n
        # Stay until told (standard input closes), reading what the cable sends meanwhile: a
        # socket closed with unread input is reset, and a closed end loses what is in flight.
        readers = [sys.stdin.fileno()] + ([handle] if isinstance(handle, socket.socket) else [])
        while True:
            ready, _, _ = select.select(readers, [], [])
            if sys.stdin.fileno() in ready and not os.read(sys.stdin.fileno(), 4096):
                return 0
            if handle in ready and not read(CHUNK):
                readers.remove(handle)
    # One buffer for every read: a fresh 1 MiB object per read would cost more than the cable.
    counter, buf = TelnetCounter(), bytearray(CHUNK)
    raw = not isinstance(handle, socket.socket)
    while counter.count < total:
        n = read_into(buf)
        if n == 0:
            return 1
        if raw or buf.find(IAC, 0, n) < 0 and not counter.pending:
            counter.count += n
        else:
            counter.feed(bytes(buf[:n]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
