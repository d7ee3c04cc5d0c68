#!/usr/bin/env python3
"""The hostile-peer table: the real orva against a scripted peer that misbehaves, one row a case.

    hostile_table.py --orva PATH CASE    runs one row (exit 0 when every check holds)
    hostile_table.py --list              prints the rows' names

Each row checks that the run ends within its bound, that its resident set stays at most 8 MiB,
that nothing appears on disk but what the row expects (no partial file, nothing outside the
target directory, the sender's file unchanged), and the exit status and message.

Bounds are the program's own time-outs. Those counted in ticks run ORVA_TICK_SCALE times faster
here; the ones measured on the wall clock (the RFC 2217 open, the SET-CONTROL answer, the drain
at close) are not scaled. SLACK covers process start and end on a loaded machine.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_peer import (  # noqa: E402
    BATCH_END, CONTROL_BREAK_ON, DO, GO, IAC, MODEM_ALL_ON, MODEM_DELTA_CTS, MODEM_DELTA_DCD,
    MODEM_DSR, OPT_COM_PORT, REASON_REQUEST, SB, SERVER_REPLY, SET_CONTROL, SET_MODEMSTATE_MASK,
    SYNC, WILL, Peer, PeerGone, com_port, header)

SCALE = 20
TICK = 65536 / 1193182 / SCALE  # seconds per scaled tick
SLACK = 2.0
RSS_LIMIT_KIB = 8 * 1024
GRACE = 5.0  # past the bound before the run is killed and the row fails
PEER_PHASE = 20.0  # what a row timed from the reset may take before it, at most

# Scaled waits, in ticks.
SYNC_R = 37 * 27  # the receiver's SYNC wait
SYNC_S = 38 * 54  # the sender's SYNC wait
VERDICT = 14 * 72  # one header attempt's wait for GO
STALL = 1092  # the stall guard
BREAK_A = 18 + 1 + 21 * 18  # pause, break, the tries for REASON_REQUEST
BREAK_B = 3 + 72  # the discarded byte, the reason byte
BATCH_END_PAUSE = 36
# Wall-clock waits, in seconds.
OPEN_WAIT = 2.5  # the Telnet negotiation and the format query, each
CONTROL_WAIT = 0.25  # one unanswered SET-CONTROL
DRAIN_WAIT = 3.0  # port close, when the peer takes nothing

MESSAGES = {
    0: "N Normal End",
    5: "No carrier found",
    8: "Timed out",
    9: "Error starting header",
    14: "Error creating file",
    15: "Not enough disk space",
    28: "Error during transfer",
    43: "ESC key pressed Break sent",
    44: "CRC header error",
}
CLOSED = "connection closed by the server"
SENT_NAME = "PAYLOAD.BIN"


def ticks(n):
    return n * TICK


@dataclass
class Case:
    name: str
    action: str  # "R" or "S"
    script: object  # script(peer, run)
    outcomes: list  # accepted (status, [texts that must all appear]) pairs
    bound: float  # seconds from start to exit (from the peer's reset, with since_reset)
    telnet: bool = True
    sent_size: int = 20000  # the sender's file, for action S
    received: dict = field(default_factory=dict)  # name -> content expected in the target
    reason: int = None  # the reason byte the peer must have been given, when it asked
    # The bound counts from the reset: what comes before it (a peer reading 40 kB byte by byte)
    # is the peer's pace, not orva's.
    since_reset: bool = False


class Run:
    """What a script may look at while orva runs."""

    def __init__(self):
        self.ended = threading.Event()
        self.notes = []
        self.reason = None
        self.process = None


# --- script pieces ---------------------------------------------------------------------------


def wait_open(peer, run):
    """Until orva has finished opening the port (its modem-state mask is the last request)."""
    peer.accept()
    if not peer.telnet:
        return
    deadline = time.monotonic() + 10
    while not any(c[:1] == bytes([SET_MODEMSTATE_MASK]) for c in list(peer.commands)):
        if time.monotonic() > deadline:
            raise PeerGone("orva never finished opening the port")
        time.sleep(0.005)
    time.sleep(0.05)  # the SET-CONTROL answers go out after the mask's


def until_ended(run, step, pause=0.0):
    while not run.ended.is_set():
        step()
        if pause:
            time.sleep(pause)


def handshake_as_sender(peer, run):
    """SYNC until orva (receiving) echoes it."""
    while not run.ended.is_set():
        peer.send_data([SYNC])
        try:
            peer.expect(SYNC, 0.2)
            return
        except PeerGone:
            continue
    raise PeerGone("orva ended before echoing SYNC")


def send_header_as_sender(peer, run, head):
    handshake_as_sender(peer, run)
    peer.send_data(head)


def answer_as_receiver(peer, run):
    """Echoes orva's SYNC and takes its header; returns the announced size."""
    peer.expect(SYNC)
    peer.send_data([SYNC])
    head = peer.read_data(30)
    return int.from_bytes(head[17:21], "little")


def give_reason_when_asked(peer, run, code):
    peer.expect(REASON_REQUEST)
    peer.send_data([code])


def take_reason(peer, run):
    """After orva's break: asks for its reason, as the side that saw the break does."""
    peer.wait_break()
    time.sleep(0.02)  # after the break's end
    while not peer.data.empty():
        peer.data.get()
    peer.send_data([REASON_REQUEST])
    run.reason = peer.next_byte(5)


def flood(peer, run, chunk):
    # Paced only enough to leave the machine's other tests some time: still megabytes a second.
    until_ended(run, lambda: peer.send_raw(chunk), 0.001)


REFUSED = [o for o in range(1, 44) if o != 3][:24]
NEGOTIATION_FLOOD = b"".join(bytes([IAC, v, o]) for o in REFUSED for v in (WILL, DO)) * 28


def negotiation_flood(reading):
    def script(peer, run):
        wait_open(peer, run)
        # Decoding here would be slower than the flood: orva's refusals would pile up in the
        # socket as if nobody read them.
        peer.discarding = True
        if not reading:
            peer.stop_reading()
        flood(peer, run, NEGOTIATION_FLOOD)

    return script


def endless_subnegotiation(peer, run):
    wait_open(peer, run)
    peer.send_raw(bytes([IAC, SB, OPT_COM_PORT, SERVER_REPLY + 1]))
    flood(peer, run, b"A" * 4096)


def random_bytes(seed):
    def script(peer, run):
        wait_open(peer, run)
        rng = random.Random(seed)
        until_ended(run, lambda: peer.send_raw(rng.randbytes(1024)), 0.001)

    return script


def hostile_name(name, ext=b"", **lengths):
    def script(peer, run):
        wait_open(peer, run)
        send_header_as_sender(peer, run, header(name, ext, 10, **lengths))
        take_reason(peer, run)

    return script


def announce_then_silence(size):
    def script(peer, run):
        wait_open(peer, run)
        send_header_as_sender(peer, run, header(b"BIG", b".DAT", size))
        peer.expect(GO)
        run.ended.wait()

    return script


def silent(peer, run):
    wait_open(peer, run)
    run.ended.wait()


def mute(peer, run):
    peer.answering = False
    peer.accept()
    run.ended.wait()


# Resets, one per phase. Each script does its part of the protocol and then sends a RST.


def reset_in_negotiation(peer, run):
    peer.answering = False
    peer.accept()
    deadline = time.monotonic() + 5
    while peer.received_count == 0 and time.monotonic() < deadline:
        time.sleep(0.005)
    peer.reset()


def reset_in_sync_receiving(peer, run):
    wait_open(peer, run)
    handshake_as_sender(peer, run)
    peer.reset()


def reset_in_sync_sending(peer, run):
    wait_open(peer, run)
    peer.expect(SYNC)
    peer.reset()


def reset_in_header_receiving(peer, run):
    wait_open(peer, run)
    handshake_as_sender(peer, run)
    peer.send_data(header(b"DATA", b".BIN", 100000)[:15])
    time.sleep(0.1)
    peer.reset()


def reset_in_header_sending(peer, run):
    wait_open(peer, run)
    answer_as_receiver(peer, run)
    peer.reset()


def reset_in_data_receiving(peer, run):
    wait_open(peer, run)
    send_header_as_sender(peer, run, header(b"DATA", b".BIN", 100000))
    peer.expect(GO)
    peer.send_data(bytes(40000))
    time.sleep(0.1)
    peer.reset()


def reset_in_data_sending(peer, run):
    wait_open(peer, run)
    answer_as_receiver(peer, run)
    peer.send_data([GO])
    peer.read_data(40000)
    peer.reset()


def reset_at_batch_end(peer, run):
    wait_open(peer, run)
    size = answer_as_receiver(peer, run)
    peer.send_data([GO])
    peer.read_data(size)
    peer.expect(BATCH_END)
    peer.reset()


def reset_in_break_sending(peer, run):
    """orva refuses the header and breaks; the peer goes before asking for the reason."""
    wait_open(peer, run)
    send_header_as_sender(peer, run, header(b"..", b"", 10))
    peer.wait_break()
    peer.reset()


def reset_in_break_receiving(peer, run):
    """The peer breaks, orva asks for the reason, the peer goes instead of answering."""
    wait_open(peer, run)
    peer.expect(SYNC)
    peer.notify_break()
    peer.expect(REASON_REQUEST)
    peer.reset()


BREAK_NOTICE = com_port(6 + SERVER_REPLY, [0x10]) * 200
BREAK_ON_NOTICE = com_port(SET_CONTROL + SERVER_REPLY, [CONTROL_BREAK_ON]) * 200


def break_flood(peer, run):
    wait_open(peer, run)
    flooder = threading.Thread(target=flood, args=(peer, run, BREAK_NOTICE), daemon=True)
    flooder.start()
    give_reason_when_asked(peer, run, 43)
    run.ended.wait()


def break_on_notices(peer, run):
    wait_open(peer, run)
    flood(peer, run, BREAK_ON_NOTICE)


MODEM_LOW = com_port(7 + SERVER_REPLY, [MODEM_DSR | MODEM_DELTA_CTS | MODEM_DELTA_DCD])
MODEM_HIGH = com_port(7 + SERVER_REPLY, [MODEM_ALL_ON | MODEM_DELTA_CTS | MODEM_DELTA_DCD])


def flap(peer, run):
    """CTS and DCD down and up every 2 ms: each state lasts long enough to be read alone."""
    def step():
        peer.send_raw(MODEM_LOW)
        time.sleep(0.002)
        peer.send_raw(MODEM_HIGH)

    until_ended(run, step, 0.002)


def modem_flap_waiting(peer, run):
    wait_open(peer, run)
    flap(peer, run)


def modem_flap_in_data(peer, run):
    wait_open(peer, run)
    answer_as_receiver(peer, run)
    flapper = threading.Thread(target=flap, args=(peer, run), daemon=True)
    flapper.start()
    time.sleep(0.05)
    peer.stop_reading()  # the data piles up, so the run is still in its data phase
    peer.send_data([GO])
    run.ended.wait()


SLOW_CONTENT = b"slow"


def one_byte_a_second(peer, run):
    wait_open(peer, run)
    send_header_as_sender(peer, run, header(b"SLOW", b".TXT", len(SLOW_CONTENT)))
    peer.expect(GO)
    for byte in SLOW_CONTENT:
        time.sleep(1.0)
        peer.send_data([byte])
    time.sleep(0.2)
    peer.send_data([BATCH_END])
    peer.expect(BATCH_END)
    run.ended.wait()


# --- the table -------------------------------------------------------------------------------


def refused():
    """A name the receiver must refuse: code 14, announced to the peer, nothing created."""
    return dict(outcomes=[(1, [MESSAGES[14]])], bound=ticks(BREAK_A) + 2 * CONTROL_WAIT + SLACK,
                reason=14)


def fails(code, *more):
    return [(1, [MESSAGES[code], *more])]


def lost():
    return fails(5, CLOSED)


# An abort's break exchange as the aborting side, with both SET-CONTROLs unanswered at worst.
ABORT = ticks(BREAK_A) + 2 * CONTROL_WAIT
SILENT_R = ticks(SYNC_R) + ABORT + SLACK
SILENT_S = ticks(SYNC_S) + ABORT + SLACK
PROMPT = SLACK  # "at once": what the process needs to notice and end
NOT_READ = ticks(max(SYNC_S, STALL)) + ABORT + DRAIN_WAIT + SLACK
NOT_READ_OUTCOMES = [(1, [MESSAGES[9]]), (1, [MESSAGES[8]]), (1, [MESSAGES[5]])]
RANDOM_OUTCOMES = [(0, [MESSAGES[0]])] + [(1, [MESSAGES[c]]) for c in (9, 28, 44)]

CASES = [
    Case("flood_read_R", "R", negotiation_flood(True), fails(9), SILENT_R),
    Case("flood_read_S", "S", negotiation_flood(True), fails(9), SILENT_S),
    Case("flood_noread_R", "R", negotiation_flood(False), NOT_READ_OUTCOMES, NOT_READ),
    Case("flood_noread_S", "S", negotiation_flood(False), NOT_READ_OUTCOMES, NOT_READ),
    Case("endless_sb_R", "R", endless_subnegotiation, fails(9), SILENT_R),
    Case("endless_sb_S", "S", endless_subnegotiation, fails(9), SILENT_S),
    Case("random_R", "R", random_bytes(1), RANDOM_OUTCOMES, SILENT_R),
    Case("random_S", "S", random_bytes(2), RANDOM_OUTCOMES,
         ticks(SYNC_S + 5 * VERDICT) + ABORT + SLACK),
    Case("random_tcp_R", "R", random_bytes(3), RANDOM_OUTCOMES, SILENT_R, telnet=False),
    Case("name_length_255", "R", hostile_name(b"ABCDEFGH", name_length=255), **refused()),
    Case("ext_length_255", "R", hostile_name(b"A", b".TXT", ext_length=255), **refused()),
    Case("name_dotdot", "R", hostile_name(b".."), **refused()),
    Case("name_parent_path", "R", hostile_name(b"../EVIL"), **refused()),
    Case("name_slash", "R", hostile_name(b"A/B"), **refused()),
    Case("name_absolute", "R", hostile_name(b"/TMP"), **refused()),
    Case("name_backslash", "R", hostile_name(b"..\\EVIL"), **refused()),
    Case("name_control", "R", hostile_name(b"A\x07\x1bB"), **refused()),
    Case("name_drive", "R", hostile_name(b"C:EVIL"), **refused()),
    Case("ext_path", "R", hostile_name(b"A", b"./.."), **refused()),
    # CON and NUL are ordinary file names here; the Windows build refuses them, and its own
    # tests show it.
    Case("size_4g_then_silence", "R", announce_then_silence(0xFFFFFFFF), None,
         ticks(STALL) + ABORT + SLACK),
    Case("reset_negotiation", "R", reset_in_negotiation,
         [(3, ["the server closed the connection"])], PROMPT),
    Case("reset_sync_R", "R", reset_in_sync_receiving, lost(), PROMPT, since_reset=True),
    Case("reset_sync_S", "S", reset_in_sync_sending, lost(), PROMPT, since_reset=True),
    Case("reset_header_R", "R", reset_in_header_receiving, lost(), PROMPT, since_reset=True),
    Case("reset_header_S", "S", reset_in_header_sending, lost(), PROMPT, since_reset=True),
    Case("reset_data_R", "R", reset_in_data_receiving, lost(), PROMPT, since_reset=True),
    Case("reset_data_S", "S", reset_in_data_sending, lost(), PROMPT, since_reset=True,
         sent_size=16_000_000),  # more than the sockets between us hold,
    Case("reset_data_tcp_R", "R", reset_in_data_receiving, lost(), PROMPT, telnet=False,
         since_reset=True),
    Case("reset_batch_end_S", "S", reset_at_batch_end, lost(), PROMPT, since_reset=True),
    Case("reset_batch_end_tcp_S", "S", reset_at_batch_end, lost(), PROMPT, telnet=False,
         since_reset=True),
    Case("reset_break_aborting", "R", reset_in_break_sending, fails(14),
         ticks(18 + 1) + 2 * CONTROL_WAIT + SLACK),
    Case("reset_break_asking", "S", reset_in_break_receiving,
         [(1, ["Break received from sender", CLOSED])], PROMPT, since_reset=True),
    Case("break_flood_R", "R", break_flood,
         [(1, ["Break received from sender", MESSAGES[43]])], ticks(27 + BREAK_B) + SLACK),
    Case("break_flood_S", "S", break_flood,
         [(1, ["Break received from sender", MESSAGES[43]])], ticks(54 + BREAK_B) + SLACK),
    Case("break_on_notices_R", "R", break_on_notices, fails(9), SILENT_R),
    Case("modem_flap_R", "R", modem_flap_waiting, fails(9), SILENT_R),
    Case("modem_flap_data_S", "S", modem_flap_in_data, fails(5), PROMPT, sent_size=2000000),
    Case("one_byte_a_second_R", "R", one_byte_a_second, [(0, [MESSAGES[0]])],
         len(SLOW_CONTENT) * 1.0 + ticks(BATCH_END_PAUSE) + SLACK,
         received={"SLOW.TXT": SLOW_CONTENT}),
    Case("one_byte_a_second_tcp_R", "R", one_byte_a_second, [(0, [MESSAGES[0]])],
         len(SLOW_CONTENT) * 1.0 + ticks(BATCH_END_PAUSE) + SLACK, telnet=False,
         received={"SLOW.TXT": SLOW_CONTENT}),
    Case("silent_R", "R", silent, fails(9), SILENT_R),
    Case("silent_S", "S", silent, fails(9), SILENT_S),
    Case("silent_tcp_R", "R", silent, fails(9), SILENT_R, telnet=False),
    Case("silent_tcp_S", "S", silent, fails(9), SILENT_S, telnet=False),
    Case("mute_negotiation", "R", mute, [(3, ["no answer to the Telnet negotiation"])],
         OPEN_WAIT + SLACK),
]


# --- running one row -------------------------------------------------------------------------


def peak_rss_kib(pid):
    """The larger of VmHWM and VmRSS, or None once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
    except OSError:
        return None
    values = [int(fields[k].split()[0]) for k in ("VmHWM", "VmRSS") if k in fields]
    return max(values) if values else None


def snapshot(root):
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def size_4g_outcomes(target):
    stats = os.statvfs(target)
    room = stats.f_bavail * stats.f_frsize
    return fails(8) if room >= 0xFFFFFFFF else fails(15)


def run_case(case, orva):
    root = tempfile.mkdtemp(prefix="orva-hostile-")
    try:
        return check_case(case, orva, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def check_case(case, orva, root):
    # The target sits three levels down, so that a name climbing out still lands in root.
    target = os.path.join(root, "a", "b", "in")
    os.makedirs(target)
    outbox = os.path.join(root, "out")
    os.makedirs(outbox)
    sent = random.Random(case.name).randbytes(case.sent_size)
    with open(os.path.join(outbox, SENT_NAME), "wb") as f:
        f.write(sent)
    expected_files = {os.path.join("out", SENT_NAME): sent}
    for name, content in case.received.items():
        expected_files[os.path.join("a", "b", "in", name)] = content
    outcomes = case.outcomes or size_4g_outcomes(target)

    peer = Peer(telnet=case.telnet)
    run = Run()
    script_error = []

    def play():
        try:
            case.script(peer, run)
        except (PeerGone, OSError) as error:
            # After orva has gone, its end is what stopped the script. Its socket closes a
            # moment before the process can be reaped, so it is given that moment.
            deadline = time.monotonic() + 0.5
            while run.process is None or run.process.poll() is None:
                if time.monotonic() > deadline:
                    script_error.append(str(error))
                    break
                time.sleep(0.01)

    args = [orva, "1", case.action]
    if case.action == "S":
        args.append(os.path.join(outbox, SENT_NAME))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ORVA_COM1": peer.url(),
           "ORVA_TICK_SCALE": str(SCALE)}
    player = threading.Thread(target=play, daemon=True)
    player.start()
    start = time.monotonic()
    with tempfile.TemporaryFile() as out:
        process = subprocess.Popen(args, cwd=target, env=env, stdin=subprocess.PIPE,
                                   stdout=out, stderr=subprocess.STDOUT)
        run.process = process
        peak = 0
        status = None
        while status is None:
            rss = peak_rss_kib(process.pid)
            if rss:
                peak = max(peak, rss)
            limit = case.bound + GRACE + (PEER_PHASE if case.since_reset else 0)
            if time.monotonic() - start > limit:
                process.kill()
                process.wait()
                break
            try:
                status = process.wait(timeout=0.01)
            except subprocess.TimeoutExpired:
                pass
        ended = time.monotonic()
        elapsed = ended - start
        if case.since_reset and getattr(peer, "reset_at", None) is not None:
            elapsed = ended - peer.reset_at
        run.ended.set()
        process.stdin.close()
        out.seek(0)
        output = out.read().decode("latin-1")
    peer.close()
    player.join(2)

    problems = []
    if status is None:
        problems.append("no end within %.1f s (killed)" % limit)
    elif elapsed > case.bound:
        problems.append("ended %.2f s after %s, bound %.2f s"
                        % (elapsed, "the reset" if case.since_reset else "the start", case.bound))
    if peak > RSS_LIMIT_KIB:
        problems.append("resident set %d KiB, limit %d KiB" % (peak, RSS_LIMIT_KIB))
    if status is not None and not any(
            status == want and all(text in output for text in texts)
            for want, texts in outcomes):
        problems.append("status %s and output do not match any of %s" % (status, outcomes))
    on_disk = snapshot(root)
    for path in sorted(set(on_disk) | set(expected_files)):
        if path not in on_disk:
            problems.append("missing %s" % path)
        elif path not in expected_files:
            problems.append("unexpected file %s (%d bytes)" % (path, len(on_disk[path])))
        elif on_disk[path] != expected_files[path]:
            problems.append("%s has other content" % path)
    if case.reason is not None and run.reason != case.reason:
        problems.append("reason given to the peer %s, expected %d" % (run.reason, case.reason))
    if script_error:
        problems.append("the peer's script stopped: %s" % script_error[0])

    print("%-24s status %-4s %6.2f s (bound %5.2f s)  peak RSS %5d KiB  %s" % (
        case.name, status, elapsed, case.bound, peak, "ok" if not problems else "FAILED"))
    for problem in problems:
        print("  " + problem)
    if problems:
        tail = output.replace("\r", "\n").strip().splitlines()[-8:]
        print("  output tail:\n    " + "\n    ".join(tail))
    return not problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orva")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("cases", nargs="*")
    options = parser.parse_args()
    if options.list:
        print(";".join(case.name for case in CASES))
        return 0
    by_name = {case.name: case for case in CASES}
    chosen = options.cases or list(by_name)
    unknown = [name for name in chosen if name not in by_name]
    if unknown or not options.orva:
        parser.error("unknown case(s) %s" % unknown if unknown else "--orva is needed")
    orva = os.path.abspath(options.orva)
    results = [run_case(by_name[name], orva) for name in chosen]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
