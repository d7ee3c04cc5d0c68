"""A scripted peer on 127.0.0.1 for the hostile-peer table: an RFC 2217 server or a raw TCP
stream that accepts one client and then does whatever the case's script says.

A reader thread takes the client's bytes all the time (unless the script stops it), answers the
Telnet negotiation and the COM-PORT commands as a well-behaved server would, and queues the
data bytes for the script. The script then plays the other end of the protocol, or misbehaves.
"""

import queue
import socket
import struct
import threading
import time
import zlib

IAC, SE, SB, WILL, WONT, DO, DONT = 255, 240, 250, 251, 252, 253, 254
OPT_BINARY, OPT_SGA, OPT_COM_PORT = 0, 3, 44
WANTED = (OPT_BINARY, OPT_SGA, OPT_COM_PORT)
SERVER_REPLY = 100
SET_BAUDRATE, SET_CONTROL, NOTIFY_LINESTATE, NOTIFY_MODEMSTATE, SET_MODEMSTATE_MASK = 1, 5, 6, 7, 11
CONTROL_BREAK_ON, CONTROL_BREAK_OFF = 5, 6
LINESTATE_BREAK = 0x10
MODEM_CTS, MODEM_DSR, MODEM_DCD = 0x10, 0x20, 0x80
MODEM_DELTA_CTS, MODEM_DELTA_DCD = 0x01, 0x08
MODEM_ALL_ON = MODEM_CTS | MODEM_DSR | MODEM_DCD

SYNC, BATCH_END, GO, HEADER_BAD, REASON_REQUEST = 0x12, 0x14, 0x15, 0x16, 0x52


def escape(data):
    return bytes(data).replace(b"\xff", b"\xff\xff")


def com_port(command, value):
    return bytes([IAC, SB, OPT_COM_PORT, command]) + escape(value) + bytes([IAC, SE])


def header(name, ext, size, count=1, name_length=None, ext_length=None, good_crc=True):
    """The 30 header bytes; the lengths default to those of the texts given."""
    name, ext = bytes(name), bytes(ext)
    head = bytearray(30)
    head[0] = len(name) if name_length is None else name_length
    head[1] = len(ext) if ext_length is None else ext_length
    head[2 : 2 + len(name[:8])] = name[:8]
    head[11 : 11 + len(ext[:4])] = ext[:4]
    head[17:21] = struct.pack("<I", size)
    head[21] = count
    # The protocol's CRC-32 is the common one without its final inversion.
    crc = zlib.crc32(bytes(head[:22])) ^ 0xFFFFFFFF
    if not good_crc:
        crc ^= 1
    head[22:30] = b"%08X" % crc
    return bytes(head)


class PeerGone(Exception):
    """The script's wait ended because the client went away or the time ran out."""


class Peer:
    def __init__(self, telnet=True):
        self.telnet = telnet
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.sock = None
        self.data = queue.Queue()
        self.commands = []  # every COM-PORT payload the client sent
        self.reading = threading.Event()
        self.reading.set()
        self.answering = True  # answer the negotiation and the COM-PORT commands
        self.discarding = False  # take the client's bytes without looking at them
        self.closed = threading.Event()
        self.send_lock = threading.Lock()
        self.break_seen = threading.Event()
        self.received_count = 0

    def url(self):
        scheme = "rfc2217" if self.telnet else "tcp"
        return "%s://127.0.0.1:%d" % (scheme, self.port)

    # --- connection ---------------------------------------------------------------------

    def accept(self, seconds=10):
        self.listener.settimeout(seconds)
        self.sock, _ = self.listener.accept()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = threading.Thread(target=self._read_loop, daemon=True)
        self.reader.start()

    def stop_reading(self):
        self.reading.clear()

    def reset(self):
        """Ends the connection with a RST rather than a FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # A close while the reader sits in recv() would wait for it and send nothing, so the
        # reader is woken first; shutting down the reading half sends nothing to the client.
        self.reading.set()
        self.sock.shutdown(socket.SHUT_RD)
        self.reader.join(2)
        self.reset_at = time.monotonic()  # the RST goes out now
        self.sock.close()
        self.closed.set()

    def close(self):
        if self.sock is not None and not self.closed.is_set():
            try:
                self.sock.close()
            except OSError:
                pass
        self.closed.set()
        self.listener.close()

    # --- sending --------------------------------------------------------------------------

    def send_raw(self, raw):
        with self.send_lock:
            try:
                self.sock.sendall(raw)
            except OSError as error:
                raise PeerGone(str(error))

    def send_data(self, data):
        self.send_raw(escape(data) if self.telnet else bytes(data))

    def notify_modem(self, state):
        self.send_raw(com_port(NOTIFY_MODEMSTATE + SERVER_REPLY, [state]))

    def notify_break(self):
        self.send_raw(com_port(NOTIFY_LINESTATE + SERVER_REPLY, [LINESTATE_BREAK]))

    # --- receiving ------------------------------------------------------------------------

    def next_byte(self, seconds):
        try:
            return self.data.get(timeout=seconds)
        except queue.Empty:
            raise PeerGone("no byte within %.1f s" % seconds)

    def expect(self, wanted, seconds=20):
        """Skips data bytes until `wanted` comes."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or self.next_byte(left) == wanted:
                if left <= 0:
                    raise PeerGone("0x%02X did not come" % wanted)
                return

    def read_data(self, count, seconds=20):
        deadline = time.monotonic() + seconds
        got = bytearray()
        while len(got) < count:
            got.append(self.next_byte(max(0.0, deadline - time.monotonic())))
        return bytes(got)

    def wait_break(self, seconds=20):
        if not self.break_seen.wait(seconds):
            raise PeerGone("no break within %.1f s" % seconds)

    def _read_loop(self):
        decoder = self._decode()
        next(decoder)
        while True:
            self.reading.wait()
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.closed.set()
                return
            self.received_count += len(chunk)
            if self.discarding:
                continue
            try:
                for byte in chunk:
                    decoder.send(byte)
            except PeerGone:  # an answer could not go out: the connection is over
                self.closed.set()
                return

    def _decode(self):
        """A Telnet decoder as a coroutine fed one byte at a time."""
        while True:
            byte = yield
            if not self.telnet or byte != IAC:
                self.data.put(byte)
                continue
            verb = yield
            if verb == IAC:
                self.data.put(IAC)
            elif verb in (WILL, WONT, DO, DONT):
                option = yield
                self._negotiate(verb, option)
            elif verb == SB:
                payload = bytearray()
                while True:
                    byte = yield
                    if byte == IAC:
                        byte = yield
                        if byte == SE:
                            break
                    payload.append(byte)
                if payload and payload[0] == OPT_COM_PORT:
                    self._com_port(bytes(payload[1:]))

    def _negotiate(self, verb, option):
        if not self.answering:
            return
        if verb == WILL:
            self.send_raw(bytes([IAC, DO if option in WANTED else DONT, option]))
        elif verb == DO:
            self.send_raw(bytes([IAC, WILL if option in WANTED else WONT, option]))

    def _com_port(self, payload):
        if not payload:
            return
        self.commands.append(payload)
        command, value = payload[0], payload[1:]
        if command == SET_CONTROL and value[:1] == bytes([CONTROL_BREAK_ON]):
            self.break_seen.set()
        if not self.answering:
            return
        if command == SET_BAUDRATE:
            value = struct.pack(">I", 115200)
        elif command in (2, 3, 4):  # data size, parity, stop size: 8N1
            value = bytes([{2: 8, 3: 1, 4: 1}[command]])
        reply = com_port(command + SERVER_REPLY, value)
        if command == SET_MODEMSTATE_MASK:
            reply += com_port(NOTIFY_MODEMSTATE + SERVER_REPLY, [MODEM_ALL_ON])
        self.send_raw(reply)
