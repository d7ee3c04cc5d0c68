#!/usr/bin/env python3
"""Long transfers and faults under load over the virtual null-modem, with the sides' resident
memory and open descriptors sampled from /proc. Run through ./scripts/soak, which builds first."""
import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

KIB = 1024
MIB = 1024 * KIB

# The result messages a side ends with; those marked True are told to the peer (break, then
# the code), so both sides must end with the same one.
RESULTS = {
    "N Normal End": False, "File not found": True, "No carrier found": False,
    "Header Synch error": True, "Timed out waiting for Go": True, "Timed out": True,
    "Error starting header": True, "Error merging filename": True,
    "Error merging extension": True, "File already exist": True, "Error creating file": True,
    "Not enough disk space": True, "Error flushing buffers": True,
    "Error allocating buffer": False, "Error reading from file": True,
    "Error sending next block": True, "Need High speed modem": False,
    "Error during transfer": True, "ESC key pressed Break sent": True,
    "CRC header error": True, "File size <=0": True, "Timeout waiting for GO": True,
    # What the asking side of a break shows when the reason did not come: told by the peer,
    # so it never matches the peer's own message.
    "Unknown error": True,
}


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)", text.upper())
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text}")
    return int(m.group(1)) * {"": 1, "K": KIB, "M": MIB, "G": 1024 * MIB}[m.group(2)]


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def proc_sample(pid, program=None):
    """(resident KiB, open descriptors) of a live process, or None once it is gone (or while it
    is not yet running `program`: between fork and exec)."""
    try:
        if program and os.path.realpath(f"/proc/{pid}/exe") != os.path.realpath(program):
            return None
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return rss, fds
    except (OSError, StopIteration):
        return None


class Cable:
    def __init__(self, soak, faults=(), once=True):
        self.soak = soak
        args = [soak.nullmodem, "--unpaced"]
        if once and soak.cable_has_once:
            args.append("--once")
        if soak.cable_has_timeout_default:
            args += ["--timeout", str(soak.cable_timeout)]
        args += list(faults)
        self.out = open(os.path.join(soak.work, "cable.out"), "w+")
        self.err = open(os.path.join(soak.work, "cable.err"), "w+")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=self.err)
        deadline = time.time() + 10
        line = ""
        while time.time() < deadline:
            self.out.seek(0)
            line = self.out.readline()
            if line.startswith("READY "):
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        m = re.match(r"READY a=(\S+) b=(\S+)", line)
        if not m:
            self.err.seek(0)
            raise RuntimeError(f"cable did not come up: {line!r} {self.err.read()!r}")
        self.ends = [m.group(1), m.group(2)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.out.close()
        self.err.close()


class Side:
    def __init__(self, soak, role, end, args, cwd, tag):
        self.role = role
        port = "1" if role == "S" else "2"
        env = dict(os.environ)
        env.pop("OLOG", None)
        # An older cable shows the receiver no carrier until the sender is on; a cable that
        # serves sessions keeps an idle end's lines up, so the carrier is checked for real.
        local = role == "R" and not soak.cable_has_once
        # The cable is unpaced but still reports its rate: its RFC 2217 ends are told so.
        options = (["local"] if local else []) + (["unpaced"] if end.startswith("rfc2217://") else [])
        env[f"ORVA_COM{port}"] = end + ("?" + "&".join(options) if options else "")
        if soak.tick_scale:
            env["ORVA_TICK_SCALE"] = str(soak.tick_scale)
        self.console_path = os.path.join(soak.work, f"{tag}.{role}.console")
        self.console = open(self.console_path, "w+b")
        self.proc = subprocess.Popen([soak.orva, port, role] + args, cwd=cwd, env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.console,
                                     stderr=subprocess.STDOUT)
        self.samples = []
        self.program = soak.orva

    def text(self):
        self.console.flush()
        with open(self.console_path, "rb") as f:
            return f.read().decode("latin-1")

    def reason(self):
        """The last result message the side printed ("?" when there is none)."""
        text = self.text()
        best, at = "?", -1
        for message in RESULTS:
            pos = text.rfind(message)
            # "Timed out" is also the start of "Timed out waiting for Go".
            if pos >= 0 and (pos > at or (pos == at and len(message) > len(best))):
                best, at = message, pos
        return best

    def sample(self):
        s = proc_sample(self.proc.pid, self.program)
        if s and self.proc.poll() is None:
            self.samples.append((time.time(), *s))


def wait_for_text(side, text, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if text in side.text():
            return True
        if side.proc.poll() is not None:
            return False
        time.sleep(0.02)
    return False


def growth(samples, column):
    """Largest value in the last quarter minus the largest in the second quarter (after start-up)."""
    if len(samples) < 8:
        return 0
    n = len(samples)
    early = max(s[column] for s in samples[n // 4: n // 2])
    late = max(s[column] for s in samples[3 * n // 4:])
    return late - early


class Soak:
    def __init__(self, opts):
        self.opts = opts
        self.orva = opts.orva
        self.nullmodem = opts.nullmodem
        self.work = opts.work
        self.tick_scale = 0
        help_text = subprocess.run([self.nullmodem, "--help"], capture_output=True,
                                   text=True).stdout
        self.help_text = help_text
        self.cable_has_once = "--once" in help_text
        self.cable_has_timeout_default = "(default 600)" in help_text
        self.cable_timeout = 7200
        self.failures = []
        self.rng = random.Random(opts.seed)

    def fail(self, what):
        print(f"  FAIL: {what}", flush=True)
        self.failures.append(what)

    def make_files(self, directory, count, max_size):
        os.makedirs(directory, exist_ok=True)
        names = []
        for i in range(count):
            # Mostly small, some near the limit, a few empty.
            r = self.rng.random()
            size = 0 if r < 0.04 else int(max_size * self.rng.random() ** 3)
            name = f"F{i:04d}.BIN"
            with open(os.path.join(directory, name), "wb") as f:
                f.write(os.urandom(size))
            names.append(name)
        return names

    def run_pair(self, cable, sender_end, files, send_dir, recv_dir, tag, bound,
                 during=None, sample_every=0.01):
        """Starts the receiver, then the sender; samples both; returns (sender, receiver)."""
        os.makedirs(recv_dir, exist_ok=True)
        receiver = Side(self, "R", cable.ends[1 - sender_end], [recv_dir + "/"], recv_dir, tag)
        if not wait_for_text(receiver, "Waiting for header", 20):
            self.fail(f"{tag}: the receiver never waited for a header: {receiver.text()[-300:]!r}")
        sender = Side(self, "S", cable.ends[sender_end], files, send_dir, tag)
        start = time.time()
        fired = False
        while time.time() - start < bound:
            for side in (sender, receiver):
                side.sample()
            if during and not fired:
                fired = during(sender, receiver, start)
            if sender.proc.poll() is not None and receiver.proc.poll() is not None:
                break
            time.sleep(sample_every)
        for side in (sender, receiver):
            if side.proc.poll() is None:
                self.fail(f"{tag}: the {'sender' if side.role == 'S' else 'receiver'} "
                          f"did not end within {bound} s")
                side.proc.kill()
            side.proc.wait()
        return sender, receiver

    def check_flat(self, tag, side, rss_slack_kib=1024):
        g_rss = growth(side.samples, 1)
        g_fds = growth(side.samples, 2)
        peak = max((s[1] for s in side.samples), default=0)
        fds = max((s[2] for s in side.samples), default=0)
        if g_rss > rss_slack_kib:
            self.fail(f"{tag}: {side.role} resident memory grew by {g_rss} KiB")
        if g_fds > 0:
            self.fail(f"{tag}: {side.role} open descriptors grew by {g_fds}")
        return peak, fds, g_rss, g_fds

    # ---------------------------------------------------------------- batches
    def batches(self):
        o = self.opts
        send_dirs = [os.path.join(self.work, "send_a"), os.path.join(self.work, "send_b")]
        names = [self.make_files(d, o.files, o.max_size) for d in send_dirs]
        sums = [{n: sha(os.path.join(d, n)) for n in ns} for d, ns in zip(send_dirs, names)]
        # A cable that serves session after session carries every batch, and its own memory and
        # descriptors are sampled too; an older cable ends after one session: one per batch.
        persistent = Cable(self, once=False) if self.cable_has_once else None
        cable_samples = []
        peaks = []
        total = 0
        t0 = time.time()
        for b in range(o.batches):
            sender_end = b % 2  # both ways, in turn
            cable = persistent or Cable(self)
            recv_dir = os.path.join(self.work, f"recv_{b}")
            tag = f"batch {b + 1}"
            sender, receiver = self.run_pair(cable, sender_end, names[sender_end],
                                             send_dirs[sender_end], recv_dir, tag, o.batch_bound)
            if persistent:
                s = proc_sample(persistent.proc.pid)
                if s:
                    cable_samples.append((time.time(), *s))
            else:
                cable.stop()
            ok = sender.proc.returncode == 0 and receiver.proc.returncode == 0
            if not ok:
                self.fail(f"{tag}: exit {sender.proc.returncode}/{receiver.proc.returncode}: "
                          f"{sender.reason()!r} / {receiver.reason()!r}")
            for n in names[sender_end]:
                got = os.path.join(recv_dir, n)
                if not os.path.exists(got) or sha(got) != sums[sender_end][n]:
                    self.fail(f"{tag}: {n} did not arrive identical")
                    break
                total += os.path.getsize(got)
            rs = self.check_flat(tag, sender)
            rr = self.check_flat(tag, receiver)
            peaks.append((rs[0], rr[0], rs[1], rr[1]))
            shutil.rmtree(recv_dir)
            if (b + 1) % max(1, o.batches // 10) == 0 or b + 1 == o.batches:
                print(f"  {b + 1}/{o.batches} batches, {total / MIB:.0f} MiB, "
                      f"peak RSS S/R {rs[0]}/{rr[0]} KiB, fds S/R {rs[1]}/{rr[1]}", flush=True)
        for d, s in zip(send_dirs, sums):
            for n, h in s.items():
                if sha(os.path.join(d, n)) != h:
                    self.fail(f"sender's file {n} changed")
        if persistent:
            persistent.stop()
            if len(cable_samples) >= 8:
                g = growth(cable_samples, 1)
                gf = growth(cable_samples, 2)
                print(f"  cable after each batch: RSS {cable_samples[0][1]}..{cable_samples[-1][1]} "
                      f"KiB, fds {cable_samples[0][2]}..{cable_samples[-1][2]}")
                if g > 1024 or gf > 0:
                    self.fail(f"cable resident memory grew {g} KiB, descriptors {gf}")
        # Across batches, each a fresh process: the peaks of the last batches against the first.
        if len(peaks) >= 4:
            first = max(p[0] for p in peaks[: len(peaks) // 4])
            last = max(p[0] for p in peaks[-(len(peaks) // 4):])
            print(f"  sender peak RSS first/last quarter: {first}/{last} KiB")
        print(f"  batches: {o.batches} x {o.files} files, {total / MIB:.1f} MiB in "
              f"{time.time() - t0:.0f} s")

    # ---------------------------------------------------------------- big file
    def big_file(self):
        o = self.opts
        send_dir = os.path.join(self.work, "big_send")
        recv_dir = os.path.join(self.work, "big_recv")
        os.makedirs(send_dir, exist_ok=True)
        path = os.path.join(send_dir, "BIG.BIN")
        with open(path, "wb") as f:
            left = o.big_size
            block = os.urandom(MIB)
            i = 0
            while left > 0:
                # Vary the blocks cheaply so that a misplaced block would not compare equal.
                chunk = (i.to_bytes(8, "little") + block[8:])[:min(MIB, left)]
                f.write(chunk)
                left -= len(chunk)
                i += 1
        before = sha(path)
        cable = Cable(self)
        t0 = time.time()
        sender, receiver = self.run_pair(cable, 0, ["BIG.BIN"], send_dir, recv_dir, "big file",
                                         o.big_bound, sample_every=0.5)
        elapsed = time.time() - t0
        cable.stop()
        got = os.path.join(recv_dir, "BIG.BIN")
        if sender.proc.returncode != 0 or receiver.proc.returncode != 0:
            self.fail(f"big file: exit {sender.proc.returncode}/{receiver.proc.returncode}: "
                      f"{sender.reason()!r} / {receiver.reason()!r}")
        elif not os.path.exists(got) or sha(got) != before:
            self.fail("big file: did not arrive identical")
        if sha(path) != before:
            self.fail("big file: the sender's file changed")
        rs = self.check_flat("big file", sender)
        rr = self.check_flat("big file", receiver)
        print(f"  big file: {o.big_size / MIB:.0f} MiB in {elapsed:.0f} s "
              f"({o.big_size / MIB / max(elapsed, 0.001):.1f} MiB/s); peak RSS S/R {rs[0]}/{rr[0]} "
              f"KiB (growth {rs[2]}/{rr[2]}), fds S/R {rs[1]}/{rr[1]}", flush=True)
        shutil.rmtree(recv_dir)
        shutil.rmtree(send_dir)

    # ---------------------------------------------------------------- faults
    def fault_cases(self):
        """(name, cable options, kill target or None). Byte numbers land in the first file's data."""
        n = self.opts.fault_byte
        cases = [
            ("corrupt", ["--corrupt", f"a:{n}"], None),
            ("parity-error", ["--parity-error", f"a:{n}"], None),
            ("framing-error", ["--framing-error", f"a:{n}"], None),
            ("drop", ["--drop", f"a:{n}+100"], None),
            ("drop-carrier byte (sender)", ["--drop-carrier", f"a@byte:{n}"], None),
            ("drop-carrier rx (receiver)", ["--drop-carrier", f"b@rx:{n}"], None),
            ("drop-carrier time (sender)", ["--drop-carrier", "a@time:0.3"], None),
            ("hold-cts (sender)", ["--hold-cts", "a:0.3+2"], None),
            ("stall (sender)", ["--stall", "a:0.3+2"], None),
            # The receiver's direction: its first bytes are the echo of SYNC and GO.
            ("corrupt (receiver's first byte)", ["--corrupt", "b:1"], None),
            ("drop (receiver's first byte)", ["--drop", "b:1"], None),
            ("parity-error (receiver's second byte)", ["--parity-error", "b:2"], None),
            ("kill -9 cable", [], "cable"),
            ("kill -9 sender", [], "sender"),
            ("kill -9 receiver", [], "receiver"),
        ]
        # Every fault option the cable offers must be in the table.
        offered = set(re.findall(r"^\s+(--[a-z-]+) END", self.help_text, re.M))
        covered = {c[1][0] for c in cases if c[1]}
        for option in sorted(offered - covered):
            self.fail(f"the cable's fault option {option} has no case here")
        return cases

    def faults(self):
        o = self.opts
        send_dir = os.path.join(self.work, "fault_send")
        # A few files big enough for each fault to land in the middle of the first one.
        os.makedirs(send_dir, exist_ok=True)
        names = [f"F{i:04d}.BIN" for i in range(4)]
        for name in names:
            with open(os.path.join(send_dir, name), "wb") as f:
                f.write(os.urandom(o.fault_file_size))
        sums = {n: sha(os.path.join(send_dir, n)) for n in names}
        self.tick_scale = o.tick_scale
        for name, options, kill in self.fault_cases():
            cable = Cable(self, faults=options)
            recv_dir = os.path.join(self.work, "fault_recv")
            shutil.rmtree(recv_dir, ignore_errors=True)
            tag = f"fault {name}"

            first = os.path.join(recv_dir, names[0])

            def during(sender, receiver, start, kill=kill, cable=cable, first=first):
                # Mid-file: once half of the first file has been written.
                if not kill or not os.path.exists(first) or \
                        os.path.getsize(first) < o.fault_file_size // 2:
                    return False
                target = {"cable": cable.proc, "sender": sender.proc,
                          "receiver": receiver.proc}[kill]
                target.send_signal(signal.SIGKILL)
                return True

            t0 = time.time()
            sender, receiver = self.run_pair(cable, 0, names, send_dir, recv_dir, tag,
                                             o.fault_bound, during=during, sample_every=0.05)
            elapsed = time.time() - t0
            cable.stop()
            s_code, r_code = sender.proc.returncode, receiver.proc.returncode
            s_reason, r_reason = sender.reason(), receiver.reason()
            # The peer can be told when the cable and both sides live and neither side ended
            # with a failure that is never announced (a lost carrier, say).
            silent = [r for r in (s_reason, r_reason) if r != "N Normal End" and not RESULTS.get(r)]
            tellable = kill is None and not silent
            if tellable and s_reason != r_reason:
                self.fail(f"{tag}: the sides end differently: sender {s_code} {s_reason!r}, "
                          f"receiver {r_code} {r_reason!r}")
            if tellable and (s_code == 0) != (r_code == 0):
                self.fail(f"{tag}: exit statuses differ: {s_code}/{r_code}")
            partial, changed = [], []
            for n in names:
                got = os.path.join(recv_dir, n)
                if os.path.exists(got) and os.path.getsize(got) != o.fault_file_size:
                    partial.append(n)
                elif os.path.exists(got) and sha(got) != sums[n]:
                    changed.append(n)
            # Data integrity is left to the link: only a corrupted byte may arrive unnoticed.
            if changed and not name.startswith("corrupt"):
                self.fail(f"{tag}: whole files arrived different: {changed}")
            if partial and kill != "receiver":
                self.fail(f"{tag}: partial or different file left: {partial} "
                          f"(receiver {r_code} {r_reason!r})")
            for n in names:
                if sha(os.path.join(send_dir, n)) != sums[n]:
                    self.fail(f"{tag}: the sender's file {n} changed")
            print(f"  {tag}: {elapsed:.1f} s; sender {s_code} {s_reason!r}; "
                  f"receiver {r_code} {r_reason!r}; partial files {partial or 'none'}"
                  + (f"; arrived different {changed}" if changed else ""),
                  flush=True)
        self.tick_scale = 0


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--orva", required=True)
    p.add_argument("--nullmodem", required=True)
    p.add_argument("--batches", type=int, default=100)
    p.add_argument("--files", type=int, default=50)
    p.add_argument("--max-size", type=parse_size, default=parse_size("1M"),
                   help="largest file of a batch (sizes are random below it)")
    p.add_argument("--big-size", type=parse_size, default=parse_size("1G"))
    p.add_argument("--fault-file-size", type=parse_size, default=parse_size("64M"),
                   help="size of each of the 4 files sent while a fault strikes")
    p.add_argument("--fault-byte", type=int, default=1_000_000,
                   help="where in the sender's stream the byte faults land")
    p.add_argument("--tick-scale", type=int, default=20,
                   help="ORVA_TICK_SCALE for the fault cases, so that time-outs come quickly")
    p.add_argument("--batch-bound", type=float, default=600)
    p.add_argument("--big-bound", type=float, default=3600)
    p.add_argument("--fault-bound", type=float, default=120)
    p.add_argument("--skip", action="append", default=[], choices=["batches", "big", "faults"])
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--work", default=None)
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    opts = p.parse_args()
    # The byte faults must land inside the first file.
    opts.fault_byte = max(1, min(opts.fault_byte, opts.fault_file_size // 2))
    opts.orva = os.path.abspath(opts.orva)
    opts.nullmodem = os.path.abspath(opts.nullmodem)
    own_work = opts.work is None
    opts.work = opts.work or tempfile.mkdtemp(prefix="orva-soak.")
    os.makedirs(opts.work, exist_ok=True)
    soak = Soak(opts)
    print(f"soak in {opts.work} (cable: {'--once' if soak.cable_has_once else 'one session each'})",
          flush=True)
    try:
        if "batches" not in opts.skip:
            print("batches:", flush=True)
            soak.batches()
        if "big" not in opts.skip:
            print("big file:", flush=True)
            soak.big_file()
        if "faults" not in opts.skip:
            print("faults under load:", flush=True)
            soak.faults()
    finally:
        if own_work and not opts.keep and not soak.failures:
            shutil.rmtree(opts.work, ignore_errors=True)
    if soak.failures:
        print(f"soak: {len(soak.failures)} failures (consoles kept in {opts.work})")
        return 1
    print("soak: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
