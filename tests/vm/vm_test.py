#!/usr/bin/env python3
"""Runs orva in QEMU guests on the kernel's real serial drivers (8250 on a 16550A, ftdi_sio on
QEMU's USB serial adapter). Each case boots its own guests; several cases may be named.

    vm_test.py --cache DIR --orva STATIC_ORVA --probe LINE_PROBE CASE...   (or: all)

Exit status: 0 when every case passed, 1 when one failed, 77 when the guests cannot be run
here (what is missing is printed)."""

import argparse
import hashlib
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guest_image  # noqa: E402
from guest import QEMU, Guest, Report  # noqa: E402
from relay import Qmp, Relay, UartTrace  # noqa: E402

SKIP = 77


def tool_missing(why):
    """The status for a case that cannot run here: a skip, but a failure under CI=true, where
    ./scripts/test has installed everything and a missing piece means the suite did not run."""
    if os.environ.get("CI") == "true":
        print(f"FAIL: {why} (CI=true: a missing tool fails the test instead of skipping it)")
        return 1
    print(f"SKIPPED: {why}")
    return SKIP


RATE = 115200
CASE_LIMIT_S = 120


# ---- the data -------------------------------------------------------------------------------

def ff_rich(size, seed):
    """Bytes that stress byte marking: runs of 0xFF, and 0xFF followed by 0x00 0x00 (what a
    marked break looks like) or by 0x00 alone."""
    rng = random.Random(seed)
    out = bytearray()
    pieces = [b"\xff", b"\xff\xff", b"\xff\x00\x00", b"\xff\x00", b"\x00\xff\x00"]
    while len(out) < size:
        if rng.random() < 0.5:
            out += rng.choice(pieces)
        else:
            out.append(rng.randrange(256))
    return bytes(out[:size])


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


BATCH = [
    ("FF.BIN", b"\xff" * 16384),
    ("MARKS.BIN", ff_rich(40000, 1)),
    ("NOTE.TXT", b"a short text file\r\nwith two lines\r\n"),
]
BIG = [("BIG.BIN", random_bytes(64000, 2))]
# About 17 s of line time: long enough for thousands of samples of the sender's queue.
LONG = [("LONG.BIN", random_bytes(196608, 3))]


# ---- the guests' scripts ---------------------------------------------------------------------

UART_DEV, USB_DEV = "/dev/ttyS0", "/dev/ttyUSB0"


def prologue(dev):
    lines = []
    if dev == USB_DEV:
        lines.append(f"wait_for_device {dev}")
    lines += [f"line_setup {dev} {RATE}", f"export ORVA_COM1={dev}"]
    return lines


def esc_lines(esc_when, esc_later):
    lines = []
    if esc_when:
        lines.append(f"type_esc_when '{esc_when}'")
    if esc_later:
        text, seconds = esc_later
        lines.append(f"type_esc_later '{text}' {seconds}")
    return lines


def sender(dev, files, options="1", esc_when=None, esc_later=None, after=()):
    names = " ".join(f"/out/{name}" for name, _ in files)
    lines = prologue(dev) + ["cd /out", f"start_orva {options} S {names}"]
    lines += esc_lines(esc_when, esc_later) + ["finish_orva"] + list(after)
    return "\n".join(lines) + "\n", [(f"out/{name}", data) for name, data in files]


def watched_sender(dev, files):
    """A sender whose port's output queue is sampled from beside it while orva runs."""
    names = " ".join(f"/out/{name}" for name, _ in files)
    lines = prologue(dev) + ["cd /out", f"start_orva 1 S {names}",
                             f"/line_probe outq {dev} $ORVA_PID", "finish_orva"]
    return "\n".join(lines) + "\n", [(f"out/{name}", data) for name, data in files]


def receiver(dev, options="1", esc_when=None, before=(), esc_later=None, after=()):
    lines = prologue(dev) + list(before) + ["cd /in", f"start_orva {options} R"]
    lines += esc_lines(esc_when, esc_later) + ["finish_orva", "report_dir /in"] + list(after)
    return "\n".join(lines) + "\n", []


# ---- checks -------------------------------------------------------------------------------------

class Check:
    def __init__(self, case):
        self.case = case
        self.failures = []

    def that(self, ok, what, evidence=""):
        if not ok:
            self.failures.append(what + (f"\n      evidence: {evidence}" if evidence else ""))

    def status(self, side, report, want, run=0):
        got = report.status(run)
        self.that(got == want, f"{side}: exit status {got}, expected {want}",
                  report.console(run)[-600:])

    def shows(self, side, report, text, run=0):
        console = report.console(run)
        self.that(text in console, f"{side}: console lacks {text!r}", console[-800:])

    def lacks(self, side, report, text, run=0):
        console = report.console(run)
        self.that(text not in console, f"{side}: console shows {text!r}", console[-800:])

    def received(self, report, files):
        want = {name: (len(data), hashlib.md5(data).hexdigest()) for name, data in files}
        self.that(report.files == want, "receiver: the files left are not the batch sent",
                  f"got {report.files}, expected {want}")


def check_batch(check, a, b, files):
    for side, report in (("sender", a), ("receiver", b)):
        check.status(side, report, 0)
        check.shows(side, report, f"Using Com1 parameters ={RATE}N81")
        check.shows(side, report, "N Normal End")
        check.lacks(side, report, "Break received")
    check.received(b, files)


def check_abort(check, aborting, peer, aborting_name, peer_name, relay_dir, receiving):
    check.status(aborting_name, aborting, 1)
    check.shows(aborting_name, aborting, "ESC key pressed Break sent")
    check.shows(aborting_name, aborting, "Sending Break")
    check.shows(aborting_name, aborting, "HIGH")
    check.status(peer_name, peer, 1)
    check.shows(peer_name, peer, "Break received from sender")
    check.shows(peer_name, peer, "Waiting for reason")
    # The reason came back: the peer reports the aborting side's own message.
    check.shows(peer_name, peer, "ESC key pressed Break sent")
    check.shows("receiver", receiving, "Reading")  # the abort came in the middle of a file
    check.that(relay_dir.breaks_sent == 1,
               f"relay: {relay_dir.breaks_sent} breaks passed {relay_dir.name}, expected 1")
    check.that(receiving.files == {}, "receiver: a partly received file was left",
               str(receiving.files))


# ---- the cases ----------------------------------------------------------------------------------

class Case:
    # Which guest's USB adapter the relay pulls out mid-run (0 = a, 1 = b), and after how many
    # bytes from a to b; None: it stays in.
    unplug = None
    unplug_after = 0

    def __init__(self, name, about, a, b=None, port="uart", nolines=False):
        self.name, self.about = name, about
        self.a, self.b = a, b  # (script, files) for each guest
        self.port = port
        self.nolines = nolines  # guest a's port reads its modem lines from a host pty

    def check(self, check, a, b, ab, ba, traces):
        raise NotImplementedError


class FifoBatch(Case):
    def check(self, check, a, b, ab, ba, traces):
        check_batch(check, a, b, BATCH)
        for side, report in (("sender", a), ("receiver", b)):
            check.shows(side, report, "Fifo detected")


class SlowMode(Case):
    def check(self, check, a, b, ab, ba, traces):
        check_batch(check, a, b, BIG)
        check.shows("sender", a, "Fifo detected")
        check.lacks("receiver", b, "Fifo detected")
        check.shows("receiver", b, "SD:1")
        check.that(traces[1].rts_falls >= 15,
                   f"receiver: its RTS fell {traces[1].rts_falls} times, expected one per "
                   "4096-byte block (the slow loop's toggling)")


class EscSender(Case):
    def check(self, check, a, b, ab, ba, traces):
        check_abort(check, a, b, "sender", "receiver", ab, b)
        check.that(traces[0].breaks == 1, f"sender: {traces[0].breaks} breaks on its UART")


class EscReceiver(Case):
    def check(self, check, a, b, ab, ba, traces):
        check_abort(check, b, a, "receiver", "sender", ba, b)
        check.that(traces[1].breaks == 1, f"receiver: {traces[1].breaks} breaks on its UART")


class NoCarrier(Case):
    def check(self, check, a, b, ab, ba, traces):
        check.status("guest", a, 1, run=0)
        check.shows("guest", a, f"Using Com1 parameters ={RATE}N81", run=0)
        check.shows("guest", a, "No carrier found", run=0)
        check.lacks("guest", a, "Sending Break", run=0)
        # The same port with the carrier ignored: the carrier was the only thing missing.
        check.status("guest (local)", a, 0, run=1)
        check.shows("guest (local)", a, "N Normal End", run=1)


class UsbBatch(Case):
    def check(self, check, a, b, ab, ba, traces):
        check_batch(check, a, b, BATCH)
        # The driver reports no 16550A type for the adapter.
        for side, report in (("sender", a), ("receiver", b)):
            check.lacks(side, report, "Fifo detected")


# The unplug falls a sixth into LONG (about 3 s of line time into its data): the sender, which
# runs ahead of the line by its ring and what QEMU and the socket hold, is then still reading
# the file too. The side left on the line gives up by ESC once its data has had time to end
# (its own minute would be longer than the case may take).
UNPLUG_AFTER = 32768
GIVE_UP = ("blocks of", 25)
UNPLUG_REPORT = f"report_unplug {USB_DEV}"


class UsbUnplug(Case):
    def __init__(self, name, about, unplugged):
        self.unplug = unplugged  # 0: the sender's adapter, 1: the receiver's
        self.unplug_after = UNPLUG_AFTER
        sends_alone = {"esc_later": GIVE_UP} if unplugged == 1 else {"after": [UNPLUG_REPORT]}
        receives_alone = {"esc_later": GIVE_UP} if unplugged == 0 else {"after": [UNPLUG_REPORT]}
        super().__init__(name, about, sender(USB_DEV, LONG, **sends_alone),
                         receiver(USB_DEV, **receives_alone), port="usb")

    def check(self, check, a, b, ab, ba, traces):
        side = ("sender", "receiver")[self.unplug]
        gone, left = (a, b)[self.unplug], (b, a)[self.unplug]
        left_side = ("receiver", "sender")[self.unplug]
        reply = ab.unplug_reply
        check.that(ab.unplugged_at is not None,
                   f"relay: the adapter was never pulled ({ab.bytes} bytes a->b, "
                   f"{self.unplug_after} needed)")
        check.that(ab.unplugged_at is None or (reply is not None and "return" in reply),
                   f"relay: device_del failed: {reply}")
        check.that(ab.unplugged_at is None or ab.unplugged_at < len(LONG[0][1]),
                   f"relay: pulled after {ab.unplugged_at} bytes, not within the file")
        # The disconnect was the kernel's, not something the relay made up.
        check.that(gone.devices.get(USB_DEV) == "gone", f"{side}: {USB_DEV} is still there",
                   str(gone.devices))
        check.that(any(f"disconnected from {os.path.basename(USB_DEV)}" in line
                       for line in gone.kmsg),
                   f"{side}: the kernel did not report the adapter disconnected",
                   "\n".join(gone.kmsg))
        # Mid-file: the data had begun and had not ended.
        check.shows("receiver", b, "Reading")
        check.lacks("receiver", b, "Completed bytes read")
        check.status(side, gone, 1)
        console = gone.console()
        carrier = console.find("No carrier found")
        check.that(carrier >= 0, f"{side}: console lacks 'No carrier found'", console[-800:])
        check.that(carrier >= 0 and "device hung up" in console[carrier:],
                   f"{side}: no cause line 'device hung up' after 'No carrier found'",
                   console[-800:])
        check.lacks(side, gone, "N Normal End")
        check.lacks(side, gone, "Completed bytes")
        # What came before the unplug is kept under no name of the batch.
        left_names = sorted(set(b.files) & {name for name, _ in LONG})
        check.that(not left_names, f"receiver: {left_names} left under the final name",
                   str(b.files))
        # The side left on a dead line must not call it a success, whoever ended its run.
        got = left.status()
        check.that(got is not None and got != 0,
                   f"{left_side}: exit status {got} with the far adapter gone",
                   left.console()[-600:])
        check.lacks(left_side, left, "N Normal End")
        for name, report in ((side, gone), (left_side, left)):
            tail = report.console().replace("\r", "\n").strip().splitlines()[-4:]
            print(f"    {self.name} {name}: status {report.status()}"
                  f"{' (ESC typed)' if report.esc_typed else ''}; ends: {' | '.join(tail)}")
        if b.files:
            print(f"    {self.name} receiver: files left {b.files}")


class Probe(Case):
    def check(self, check, a, b, ab, ba, traces):
        check.that(any(line == "vmin10 total 10 bytes" for line in a.probe),
                   "reader: did not take the 10 bytes", "\n".join(a.probe))
        check.that(any(line.startswith("drained") for line in b.probe),
                   "writer: did not finish its TIOCOUTQ samples", "\n".join(b.probe))
        for side, report in (("reader", a), ("writer", b)):
            for line in report.probe:
                print(f"    {self.name} {side}: {line}")


class QueueBound(Case):
    # What orva lets the driver hold at 115200 bit/s is about 10 ms of line time (115 bytes);
    # well under the driver's page, which a plain writer fills.
    LIMIT = 512

    def check(self, check, a, b, ab, ba, traces):
        check_batch(check, a, b, LONG)
        got = {}
        for line in a.probe:
            words = line.split()
            if len(words) >= 3 and words[0] == "outq" and words[2].lstrip("-").isdigit():
                got[words[1]] = [int(w) for w in words[2:] if w.lstrip("-").isdigit()]
        evidence = "\n".join(a.probe)
        for line in a.probe:
            print(f"    {self.name} sender: {line}")
        complete = {"samples", "max", "median", "busy", "crtscts", "exclusive"} <= got.keys()
        check.that(complete, "sampler: no figures", evidence)
        if not complete:
            return
        samples, busy = got["samples"][0], got["busy"][0]
        # A sampler that never saw the queue in use proves nothing about its bound.
        check.that(samples >= 1000, f"sampler: only {samples} samples", evidence)
        check.that(busy >= samples // 4, f"sampler: the queue held bytes in {busy} of "
                   f"{samples} samples only", evidence)
        check.that(0 < got["max"][0] <= self.LIMIT,
                   f"sender: TIOCOUTQ reached {got['max'][0]} bytes, expected 1..{self.LIMIT}",
                   evidence)
        on, readbacks = got["crtscts"]
        check.that(readbacks >= 10 and on == readbacks,
                   f"sender: CRTSCTS set in {on} of {readbacks} readbacks while bytes were "
                   "queued", evidence)
        # The sampler's open went past the run's TIOCEXCL, as only root's may.
        check.that(got.get("exclusive") == [readbacks, readbacks],
                   "sender: the port was not held exclusively (TIOCEXCL) throughout", evidence)


def probe_side(dev, role):
    return "\n".join(prologue(dev) + [f"/line_probe {role} {dev}"]) + "\n", []


NO_CARRIER_SCRIPT = "\n".join(prologue(UART_DEV) + [
    "cd /out", "start_orva 1 S /out/NOTE.TXT", "finish_orva",
    f"export ORVA_COM1='{UART_DEV}?local'", "start_orva 1 X", "finish_orva"]) + "\n"

CASES = {case.name: case for case in [
    FifoBatch("fifo_batch", "16550A both ends: FIFO detected, a 0xFF-rich batch arrives whole",
              sender(UART_DEV, BATCH), receiver(UART_DEV)),
    SlowMode("slow_mode", "receiver's UART set to a 16450 (no FIFO) with option S: the slow loop",
             sender(UART_DEV, BIG),
             receiver(UART_DEV, options="1SB4",
                      before=[f"/line_probe uart16450 {UART_DEV}"])),
    EscSender("esc_sender", "ESC on the sending side mid-file: break, reason 43 asked and given",
              sender(UART_DEV, BIG, options="1B1", esc_when="   20"),
              receiver(UART_DEV)),
    EscReceiver("esc_receiver", "ESC on the receiving side mid-file: the same the other way",
                sender(UART_DEV, BIG), receiver(UART_DEV, options="1B1", esc_when="   20")),
    NoCarrier("no_carrier", "DCD low (modem lines read from a host pty): no carrier",
              (NO_CARRIER_SCRIPT, [("out/NOTE.TXT", BATCH[2][1])]), nolines=True),
    UsbBatch("usb_batch", "both ends on QEMU's USB serial adapter (ftdi_sio): a batch",
             sender(USB_DEV, BATCH), receiver(USB_DEV), port="usb"),
    QueueBound("queue_bound", "sender's TIOCOUTQ sampled every 2 ms on the 8250 while a "
               "192 KiB file goes: CRTSCTS on, at most a few hundred bytes held",
               watched_sender(UART_DEV, LONG), receiver(UART_DEV)),
    UsbUnplug("usb_unplug_receiver", "the receiver's USB adapter pulled (device_del) a "
              "sixth into a file: no carrier, device hung up, no file kept", 1),
    UsbUnplug("usb_unplug_sender", "the sender's USB adapter pulled a sixth into a file: "
              "no carrier, device hung up; the receiver keeps nothing", 0),
    Probe("probe_uart", "measure poll() with VMIN 10 / VTIME 0 and TIOCOUTQ on the 8250",
          probe_side(UART_DEV, "read"), probe_side(UART_DEV, "write")),
    Probe("probe_usb", "measure poll() with VMIN 10 / VTIME 0 and TIOCOUTQ on ftdi_sio",
          probe_side(USB_DEV, "read"), probe_side(USB_DEV, "write"), port="usb"),
]}


# ---- running a case -----------------------------------------------------------------------------

ADAPTER = "adapter"  # the USB serial adapter's QEMU id, for device_del


def port_args(port, socket_path=None, tty_path=None):
    chardev = f"serial,id=line,path={tty_path}" if tty_path else \
        f"socket,id=line,path={socket_path}"
    if port == "usb":
        return ["-chardev", chardev, "-device", "qemu-xhci",
                "-device", f"usb-serial,id={ADAPTER},chardev=line"]
    return ["-chardev", chardev, "-device", "isa-serial,chardev=line"]


def choose_accel(cache, kernel, modules, orva, probe):
    forced = os.environ.get("ORVA_VM_ACCEL")
    if forced:
        return forced
    remembered = os.path.join(cache, "accel")
    if os.path.exists(remembered):
        with open(remembered) as f:
            return f.read().strip()
    accel = "tcg"
    if os.access("/dev/kvm", os.R_OK | os.W_OK):
        # Some hosts offer /dev/kvm and then hang the guest: a boot must end by itself.
        with tempfile.TemporaryDirectory() as work:
            initrd = os.path.join(work, "probe.cpio")
            guest_image.build_initramfs(initrd, modules, orva, probe, "")
            g = Guest("kvm", work, kernel, initrd, "kvm", [])
            g.start(None)
            if g.wait(10) and g.report().done:
                accel = "kvm"
    with open(remembered, "w") as f:
        f.write(accel + "\n")
    return accel


def run_case(case, work, kernel, modules, orva, probe, accel):
    started = time.monotonic()
    sides = [("a", case.a)] + ([("b", case.b)] if case.b else [])
    guests, traces, listeners, ptys = [], [], [], []
    for name, (script, files) in sides:
        initrd = os.path.join(work, f"{name}.cpio")
        guest_image.build_initramfs(initrd, modules, orva, probe, script, files)
        if case.nolines:
            master, slave = os.openpty()
            ptys += [master, slave]
            args = port_args(case.port, tty_path=os.ttyname(slave))
        else:
            path = os.path.join(work, f"{name}.line")
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(path)
            listener.listen(1)
            listener.settimeout(30)
            listeners.append(listener)
            args = port_args(case.port, socket_path=path)
        guests.append(Guest(name, work, kernel, initrd, accel, args))
        traces.append(UartTrace(name))
    relay, ab, ba, qmps = Relay(RATE), None, None, []
    try:
        for g, t in zip(guests, traces):
            g.start(t)
        if len(guests) == 2:
            conns = [listener.accept()[0] for listener in listeners]
            qmps = [Qmp(g.qmp_path) for g in guests]
            ab, ba = relay.join(conns[0], traces[0], qmps[0], "line",
                                conns[1], traces[1], qmps[1], "line")
            if case.unplug is not None:
                ab.unplug_after(case.unplug_after, qmps[case.unplug], ADAPTER,
                                (ba, ab)[case.unplug])
        finished = [g.wait(max(1, CASE_LIMIT_S - (time.monotonic() - started))) for g in guests]
    finally:
        relay.stop()
        for q in qmps:
            q.close()
        for g in guests:
            if g.process and g.process.poll() is None:
                g.process.kill()
                g.process.wait()
        for fd in ptys:
            os.close(fd)
    reports = [g.report() for g in guests] + [Report("")]
    check = Check(case)
    for g, finished_in_time, report in zip(guests, finished, reports):
        check.that(finished_in_time, f"guest {g.name} did not power off within {CASE_LIMIT_S} s",
                   report.text[-800:])
        check.that(report.done, f"guest {g.name} did not finish its script",
                   report.text[-800:] + g.stderr_text()[-400:])
        check.that(not report.errors, f"guest {g.name}: {report.errors}")
    case.check(check, reports[0], reports[1], ab, ba, traces)
    seconds = time.monotonic() - started
    detail = ""
    if ab:
        detail = (f" (relay: {ab.bytes} bytes a->b, {ba.bytes} b->a, breaks {ab.breaks_sent}/"
                  f"{ba.breaks_sent}, receiver RTS falls {traces[1].rts_falls})")
        if ab.unplugged_at is not None:
            dropped = ab.dropped + ba.dropped
            detail += f" (adapter pulled after {ab.unplugged_at} bytes; {dropped} dropped after)"
    return check.failures, seconds, detail


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cache", required=True)
    parser.add_argument("--orva", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the work directories")
    parser.add_argument("--prepare", action="store_true",
                        help="only fetch the kernel and choose the accelerator")
    parser.add_argument("cases", nargs="*", help=f"all, or some of: {', '.join(CASES)}")
    args = parser.parse_args()
    names = list(CASES) if args.cases == ["all"] else args.cases
    if not names and not args.prepare:
        parser.error("name a case, or all")
    unknown = [n for n in names if n not in CASES]
    if unknown:
        print(f"unknown cases: {unknown}; known: {list(CASES)}")
        return 2
    if not shutil.which(QEMU):
        return tool_missing(f"{QEMU} is missing (Debian's qemu-system-x86; scripts/test installs it)")
    for binary in (args.orva, args.probe):
        if not os.access(binary, os.X_OK):
            print(f"FAIL: {binary} is not built")
            return 1
    os.makedirs(args.cache, exist_ok=True)
    try:
        kernel, modules = guest_image.fetch_kernel(args.cache)
        accel = choose_accel(args.cache, kernel, modules, args.orva, args.probe)
    except guest_image.Unavailable as why:
        return tool_missing(str(why))
    print(f"kernel {os.path.basename(kernel)}, accelerator {accel}")
    if args.prepare:
        return 0
    failed = []
    for name in names:
        case = CASES[name]
        work = tempfile.mkdtemp(prefix=f"orva-vm-{name}-")
        failures, seconds, detail = run_case(case, work, kernel, modules, args.orva, args.probe,
                                             accel)
        # The probe's two ends meet by a ready byte. When they never met (a guest that came up
        # late, after line noise had ended the other's asking), nothing was measured: once more.
        if isinstance(case, Probe) and any("no ready byte from the reader" in f for f in failures):
            print(f"again: {name} ({seconds:.1f} s): the probe's two ends never met")
            shutil.rmtree(work, ignore_errors=True)
            work = tempfile.mkdtemp(prefix=f"orva-vm-{name}-")
            failures, seconds, detail = run_case(case, work, kernel, modules, args.orva,
                                                 args.probe, accel)
        if failures:
            failed.append(name)
            print(f"FAIL: {name} ({seconds:.1f} s): {case.about}{detail}")
            for failure in failures:
                print(f"    - {failure}")
            print(f"    guests' consoles and QEMU's messages: {work}")
        else:
            print(f"ok: {name} ({seconds:.1f} s): {case.about}{detail}")
            if not args.keep:
                shutil.rmtree(work, ignore_errors=True)
    print(f"{len(names) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
