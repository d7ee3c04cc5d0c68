"""Host side of the cable between two guests' serial ports.

QEMU sends a UART's bytes as fast as the guest writes them, carries no break over a socket and
keeps the modem lines fixed. The relay therefore
- paces each direction at the line rate (10 bits a byte),
- re-creates the sender's break on the other guest (QMP chardev-send-break) when the sender's
  UART trace shows the line control register's break bit (0x40) being set,
- holds what goes to a guest while that guest's UART has RTS low (modem control register
  bit 1), as the other end's CTS handshake would,
- can pull a guest's USB adapter out (QMP device_del) once a given count of bytes has passed,
  and from then on drops what goes to that guest, as a cable with nothing at its end would.
Standard library only."""

import json
import queue
import re
import socket
import threading
import time

LCR, MCR = 3, 4
LCR_BREAK, LCR_DLAB, MCR_RTS = 0x40, 0x80, 0x02
TRACE = re.compile(r"serial_write write addr 0x([0-9a-f]+) val 0x([0-9a-f]+)")
RATE = re.compile(r"serial_update_parameters baudrate=(\d+)")


class Qmp:
    """A minimal QMP client: one command at a time, events skipped."""

    def __init__(self, path, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.file = self.sock.makefile("rwb")
        self.lock = threading.Lock()
        self._line()  # greeting
        self.command("qmp_capabilities")

    def _line(self):
        line = self.file.readline()
        if not line:
            raise ConnectionError("QMP closed")
        return json.loads(line)

    def command(self, name, **arguments):
        with self.lock:
            message = {"execute": name}
            if arguments:
                message["arguments"] = arguments
            self.file.write(json.dumps(message).encode() + b"\n")
            self.file.flush()
            while True:
                reply = self._line()
                if "return" in reply or "error" in reply:
                    return reply

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class UartTrace:
    """Follows one guest's UART register writes from QEMU's trace on its stderr."""

    def __init__(self, name):
        self.name = name
        self.lcr = 0
        self.rts = threading.Event()
        self.rts.set()  # QEMU's line reads as ready until the guest says otherwise
        self.rts_falls = 0
        self.breaks = 0
        self.rates = []
        self.on_break = None

    def feed(self, line):
        rate = RATE.search(line)
        if rate:
            self.rates.append(int(rate.group(1)))
            return
        match = TRACE.search(line)
        if not match:
            return
        addr, value = int(match.group(1), 16), int(match.group(2), 16)
        if addr == LCR:
            if value & LCR_BREAK and not self.lcr & LCR_BREAK:
                self.breaks += 1
                if self.on_break:
                    self.on_break()
            self.lcr = value
        elif addr == MCR and not self.lcr & LCR_DLAB:
            if value & MCR_RTS:
                self.rts.set()
            elif self.rts.is_set():
                self.rts_falls += 1
                self.rts.clear()


BREAK = object()


class Direction:
    """Bytes from one guest's port to the other's, paced, with breaks in their place."""

    def __init__(self, name, src, dst, rate, dst_trace, dst_qmp, dst_chardev):
        self.name = name
        self.src, self.dst = src, dst
        self.bytes_per_s = rate / 10.0
        self.dst_trace, self.dst_qmp, self.dst_chardev = dst_trace, dst_qmp, dst_chardev
        self.queue = queue.Queue(maxsize=4)  # about 256 bytes: a UART's worth, not a buffer
        self.bytes = 0
        self.breaks_sent = 0
        self.held_s = 0.0
        self.stopping = False
        # The destination's adapter is gone: bytes are still paced, but go nowhere.
        self.gone = threading.Event()
        self.dropped = 0
        self.unplug = None
        self.unplugged_at = None  # bytes carried this way when the adapter was pulled
        self.unplug_reply = None

    def unplug_after(self, count, qmp, device_id, towards):
        """Pulls a guest's adapter (device_del through that guest's QMP) once count bytes have
        passed this way; from then on what goes `towards` that guest is dropped. Triggered by
        the bytes, not a clock, so that it falls at the same point of the file in every run."""
        self.unplug = (count, qmp, device_id, towards)

    def insert_break(self):
        self.queue.put(BREAK)

    def start(self):
        for target in (self._read, self._write):
            threading.Thread(target=target, daemon=True).start()

    def _read(self):
        while not self.stopping:
            try:
                data = self.src.recv(64)
            except OSError:
                data = b""
            if not data:
                self.queue.put(None)
                return
            self.queue.put(data)

    def _write(self):
        line_free_at = time.monotonic()
        while True:
            item = self.queue.get()
            if item is None:
                return
            if item is BREAK:
                if self.gone.is_set():
                    continue
                reply = self.dst_qmp.command("chardev-send-break", id=self.dst_chardev)
                if "return" in reply:
                    self.breaks_sent += 1
                continue
            if not self.dst_trace.rts.is_set():
                held = time.monotonic()
                self.dst_trace.rts.wait()
                self.held_s += time.monotonic() - held
            now = time.monotonic()
            line_free_at = max(line_free_at, now)
            line_free_at += len(item) / self.bytes_per_s
            if self.gone.is_set():
                self.dropped += len(item)
            else:
                try:
                    self.dst.sendall(item)
                except OSError:
                    return
            delay = line_free_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.bytes += len(item)
            if self.unplug and self.unplugged_at is None and self.bytes >= self.unplug[0]:
                self._pull_adapter()

    def _pull_adapter(self):
        _, qmp, device_id, towards = self.unplug
        # Nothing more reaches that guest from here: its end of the cable is loose.
        towards.gone.set()
        self.unplugged_at = self.bytes

        def pull():
            self.unplug_reply = qmp.command("device_del", id=device_id)

        # Not from this thread: a QEMU whose writes to the relay have stalled answers no QMP,
        # and when the adapter is the source's own, only this direction's reading unstalls it.
        threading.Thread(target=pull, daemon=True).start()


class Relay:
    """Joins guest a's port and guest b's port. Each side: a listening socket that its QEMU
    connects to, its UartTrace, its QMP client and the id of its port's chardev."""

    def __init__(self, rate):
        self.rate = rate
        self.directions = []

    def join(self, a_sock, a_trace, a_qmp, a_chardev, b_sock, b_trace, b_qmp, b_chardev):
        ab = Direction("a->b", a_sock, b_sock, self.rate, b_trace, b_qmp, b_chardev)
        ba = Direction("b->a", b_sock, a_sock, self.rate, a_trace, a_qmp, a_chardev)
        a_trace.on_break = ab.insert_break
        b_trace.on_break = ba.insert_break
        self.directions = [ab, ba]
        for d in self.directions:
            d.start()
        return ab, ba

    def stop(self):
        for d in self.directions:
            d.stopping = True
