#!/usr/bin/env python3
"""Side-by-side transfer benchmark: ORVA, sz/rz and C-Kermit over orva-nullmodem.

Every program runs on the cable's pty ends; ORVA also runs on its RFC 2217 ends as an extra row,
and trivial clients measure what the cable itself carries. Each transfer gets a fresh cable, a
fresh receiving directory and freshly spawned sides; the programs of a scenario run interleaved.
Two times are taken from the sender's start: the last byte arriving (the moment every received
file has its full size, seen through inotify) and both sides having exited. CPU and peak RSS
come from wait4's rusage of each side. Run by scripts/bench; the report is written by report.py.
"""
import argparse
import ctypes
import hashlib
import json
import os
import random
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402

MIB = 1024 * 1024


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def chars_per_second(rate):
    return rate / 10  # 8N1: ten bit times per character


# ---------------------------------------------------------------------------------------------
# Data


def make_file(path, size, seed):
    """Random bytes from a fixed seed, so every run and every program moves the same data."""
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MIB)
            f.write(rng.randbytes(n))
            left -= n


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            h.update(chunk)
    return h.hexdigest()


# ---------------------------------------------------------------------------------------------
# When the data arrived: inotify on the receiving directory, so that the harness sleeps in the
# kernel until a received file changes and never polls file sizes.

IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE = 0x2, 0x8, 0x80, 0x100
IN_NONBLOCK, IN_CLOEXEC = 0o4000, 0o2000000


class Arrivals:
    def __init__(self, recvdir, expected):
        """expected: {name: size}; names are matched without regard to case."""
        self.dir = recvdir
        self.want = {name.lower(): size for name, size in expected.items()}
        self.done_at = None
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        mask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE
        if libc.inotify_add_watch(self.fd, recvdir.encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")

    def handle(self):
        """Reads the queued events and checks the files they name; call when fd is readable."""
        now = time.monotonic()
        try:
            buf = os.read(self.fd, 1 << 16)
        except BlockingIOError:
            return
        names, at = set(), 0
        while at + 16 <= len(buf):
            _, _, _, length = struct.unpack_from("iIII", buf, at)
            names.add(buf[at + 16:at + 16 + length].rstrip(b"\0").decode(errors="replace"))
            at += 16 + length
        for name in names:
            key = name.lower()
            if key not in self.want:
                continue
            try:
                size = os.path.getsize(os.path.join(self.dir, name))
            except OSError:
                continue
            if size == self.want[key]:
                del self.want[key]
        if not self.want and self.done_at is None:
            self.done_at = now

    def close(self):
        os.close(self.fd)


# ---------------------------------------------------------------------------------------------
# The null-modem cable


class Link:
    def __init__(self, nullmodem, kind, rate, unpaced, timeout, logpath):
        args = [nullmodem, "--a", kind, "--b", kind, "--rate", str(rate), "--format", "N81",
                "--timeout", str(int(timeout))]
        if unpaced:
            args.append("--unpaced")
        self.err = open(logpath, "ab")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.err)
        line = b""
        deadline = time.monotonic() + 10
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                self.close()
                raise RuntimeError("orva-nullmodem printed no READY line")
            ch = os.read(self.proc.stdout.fileno(), 1)
            if not ch:
                self.close()
                raise RuntimeError("orva-nullmodem ended before READY")
            line += ch
        words = dict(w.split("=", 1) for w in line.decode().split()[1:])
        self.a, self.b = words["a"], words["b"]
        if kind == "pty":
            for end in (self.a, self.b):
                set_pty_rate(end, rate)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()


def set_pty_rate(path, rate):
    """Gives a pty end the line's rate, as stty would, for programs that read it from the line."""
    speed = getattr(termios, f"B{rate}", None)
    if speed is None:
        return
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = speed
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
    finally:
        os.close(fd)


# ---------------------------------------------------------------------------------------------
# Running one side


class Side:
    """A program run through orva-rusage-exec, which reports its exit time and rusage."""

    launcher = None  # set from the command line

    def __init__(self, argv, cwd, env, stdin, stdout, stderr):
        fd, self.result = tempfile.mkstemp(prefix="side-", suffix=".txt")
        os.close(fd)
        os.remove(self.result)
        self.proc = subprocess.Popen([Side.launcher, self.result] + argv, cwd=cwd, env=env,
                                     stdin=stdin, stdout=stdout, stderr=stderr,
                                     start_new_session=True)
        self.killed = False
        self.done = None

    def exited(self):
        return self.proc.poll() is not None

    def kill(self):
        if self.proc.poll() is None:
            self.killed = True
            self.proc.terminate()  # the launcher stops the program and still reports
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.proc.stdin:
            self.proc.stdin.close()

    def figures(self):
        if self.done is None:
            with open(self.result) as f:
                v = {k: int(x) for k, x in (w.split("=") for w in f.read().split())}
            os.remove(self.result)
            self.done = {"wall": v["wall_ns"] / 1e9, "user": v["user_us"] / 1e6,
                         "sys": v["sys_us"] / 1e6, "rss_kib": v["maxrss_kib"],
                         "status": v["status"], "start": v["start_ns"] / 1e9,
                         "end": (v["start_ns"] + v["wall_ns"]) / 1e9}
        return self.done


def pty_fd(path):
    return os.open(path, os.O_RDWR | os.O_NOCTTY)


# ---------------------------------------------------------------------------------------------
# The programs. Each spawn() returns the side and the files to remove afterwards.


class Orva:
    def __init__(self, binary, ends):
        self.binary = binary
        self.ends = ends  # "pty" or "rfc2217"
        self.label = f"ORVA ({ends})"
        self.settings = "block size 15000 (default)"

    def spawn(self, role, port, cwd, files, logf, rate, unpaced=False):
        digit = "1" if role == "send" else "2"
        # The receiver starts before the sender's end is open, when a cable may still show no
        # carrier: it skips the carrier test ("local"); the sender checks it for real. An
        # unpaced cable still reports its rate: the RFC 2217 ends are told not to pace to it.
        options = [] if role == "send" else ["local"]
        if unpaced and port.startswith("rfc2217://"):
            options.append("unpaced")
        name = port + ("?" + "&".join(options) if options else "")
        env = dict(os.environ, **{f"ORVA_COM{digit}": name})
        env.pop("OLOG", None)
        argv = [self.binary, digit, "S" if role == "send" else "R"] + (files if role == "send" else [])
        # A pipe that is never written keeps the keyboard quiet without an end-of-file.
        return Side(argv, cwd, env, subprocess.PIPE, logf, subprocess.STDOUT), []


class Zmodem:
    ends = "pty"
    label = "sz/rz"

    def __init__(self, form):
        self.form = form  # extra sz options
        self.settings = "sz -b " + " ".join(form) + ", rz -b -y" if form else "sz -b, rz -b -y"

    def spawn(self, role, port, cwd, files, logf, rate):
        fd = pty_fd(port)
        argv = ["sz", "-b"] + self.form + files if role == "send" else ["rz", "-b", "-y"]
        side = Side(argv, cwd, dict(os.environ), fd, fd, logf)
        os.close(fd)
        return side, []


KERMIT_SETTINGS = [
    "set carrier-watch off",
    "set flow none",
    "set file type binary",
    "set send packet-length 9024",
    "set receive packet-length 9024",
    "set window 32",
    "set prefixing none",
    "set reliable on",
    "set streaming on",
]


class Kermit:
    ends = "pty"
    label = "C-Kermit"
    settings = "packet length 9024, window 32, prefixing none, reliable on, streaming on"

    def spawn(self, role, port, cwd, files, logf, rate):
        script = os.path.join(cwd, f"..{os.sep}{role}-{os.getpid()}.ksc")
        lines = [f"set line {port}", f"set speed {rate}"] + KERMIT_SETTINGS
        if role == "send":
            lines.append("msend " + " ".join(files) if len(files) > 1 else f"send {files[0]}")
        else:
            lines.append("receive")
        lines += ["if fail exit 1", "exit 0"]
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")
        side = Side(["kermit", script, "-Y", "-B", "-q"], cwd, dict(os.environ),
                    subprocess.DEVNULL, logf, subprocess.STDOUT)
        return side, [script]


class Ceiling:
    """Trivial clients: what the cable carries when the programs cost nothing."""

    def __init__(self, client, ends):
        self.client = client
        self.ends = ends
        self.label = f"cable ceiling ({ends})"
        self.settings = "1 MiB writes and reads, no protocol"
        self.total = 0  # bytes to move, set for each transfer

    def spawn(self, role, port, cwd, files, logf, rate):
        argv = [sys.executable, self.client, role, port, str(self.total)]
        return Side(argv, cwd, dict(os.environ), subprocess.PIPE, logf, subprocess.STDOUT), []


# ---------------------------------------------------------------------------------------------
# One transfer


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.rows = []
        os.makedirs(self.work, exist_ok=True)
        self.logdir = os.path.join(self.work, "logs")
        os.makedirs(self.logdir, exist_ok=True)
        self.counter = 0

    def transfer(self, scenario, program, srcdir, files, rate, unpaced, limit):
        """Moves `files` (names inside srcdir) with `program`; returns one result row."""
        self.counter += 1
        tag = f"{self.counter:03d}-{scenario}-{program.label}".replace(" ", "").replace("/", "")
        tag = tag.replace("(", "-").replace(")", "")
        recvdir = os.path.join(self.work, "recv")
        shutil.rmtree(recvdir, ignore_errors=True)
        os.makedirs(recvdir)
        logf_path = os.path.join(self.logdir, tag + ".log")
        sizes = {f: os.path.getsize(os.path.join(srcdir, f)) for f in files}
        total = sum(sizes.values())
        row = {"scenario": scenario, "program": program.label, "settings": program.settings,
               "ends": program.ends, "rate": rate, "unpaced": unpaced, "files": len(files),
               "bytes": total, "ok": 0, "note": "", "log": os.path.relpath(logf_path, self.work)}
        ceiling = isinstance(program, Ceiling)
        cleanup, sender, receiver, arrivals = [], None, None, None
        try:
            link = Link(self.args.nullmodem, program.ends, rate, unpaced, limit + 120, logf_path)
        except RuntimeError as e:
            return self.failed(row, str(e))
        try:
            with open(logf_path, "ab") as logf:
                if ceiling:
                    program.total = total
                else:
                    arrivals = Arrivals(recvdir, sizes)
                extra = {"unpaced": unpaced} if isinstance(program, Orva) else {}
                receiver, c = program.spawn("recv", link.b, recvdir, [], logf, rate, **extra)
                cleanup += c
                time.sleep(0.3)  # let the receiver open its end: the cable drops what nobody hears
                sender, c = program.spawn("send", link.a, srcdir, files, logf, rate, **extra)
                cleanup += c
                self.await_sides(sender, receiver, arrivals, limit, ceiling, row)
            s, r = sender.figures(), receiver.figures()
        except Exception as e:  # one broken transfer must not lose the rest of the run
            for side in (sender, receiver):
                if side is not None:
                    side.kill()
            return self.failed(row, f"{type(e).__name__}: {e}")
        finally:
            if arrivals is not None:
                arrivals.close()
            link.close()
            for path in cleanup:
                if os.path.exists(path):
                    os.remove(path)
        for key in ("wall", "user", "sys", "rss_kib", "status"):
            row[f"send_{key}"] = s[key]
            row[f"recv_{key}"] = r[key]
        arrived = r["end"] if ceiling else (arrivals.done_at if arrivals.done_at else None)
        row["t_last"] = arrived - s["start"] if arrived is not None else None
        row["t_exit"] = None if (sender.killed or receiver.killed) else max(s["end"], r["end"]) - s["start"]
        good = r["status"] == 0 if ceiling else (self.verify(srcdir, files, recvdir, row)
                                                 and s["status"] == 0 and not sender.killed)
        row["ok"] = int(good and row["t_last"] is not None)
        t = row["t_last"]
        log(f"{scenario:2s} {program.label:24s} last byte {fmt_s(t)} s, both exited "
            f"{fmt_s(row['t_exit'])} s, {total / 1e6 / t if t else 0:8.2f} MB/s  "
            f"CPU s {s['user'] + s['sys']:.3f}/{r['user'] + r['sys']:.3f}  ok={row['ok']} {row['note']}")
        self.rows.append(row)
        return row

    def failed(self, row, why):
        row["note"] = why
        row["t_last"] = row["t_exit"] = None
        log(f"{row['scenario']} {row['program']:24s} FAILED: {why}")
        self.rows.append(row)
        return row

    def await_sides(self, sender, receiver, arrivals, limit, ceiling, row):
        """Blocks until both sides exit. The sender gets `limit` seconds. The receiver ends by
        itself, but not forever: once every file is complete (or the sender is gone) it gets
        `linger` more seconds and is then stopped, and the row says so."""
        start = time.monotonic()
        settled_at = None
        while not (sender.exited() and receiver.exited()):
            now = time.monotonic()
            if not sender.exited() and now - start > limit:
                sender.kill()
                add_note(row, "sender timed out")
            complete = (ceiling and receiver.exited()) or (arrivals is not None and arrivals.done_at)
            if settled_at is None and (complete or sender.exited()):
                settled_at = now
            if ceiling and receiver.exited() and not sender.exited():
                sender.proc.stdin.close()  # the trivial sender stays until told
            if settled_at is not None and now - settled_at > self.args.linger:
                for side, name in ((receiver, "receiver"), (sender, "sender")):
                    if not side.exited():
                        side.kill()
                        add_note(row, f"{name} stopped {self.args.linger:.0f} s after the data was in")
            # Wakes on a received file's change or after a short time-out to look at the sides.
            fds = [arrivals.fd] if arrivals is not None else []
            ready = select.select(fds, [], [], 0.05)[0]
            if ready:
                arrivals.handle()
        if arrivals is not None:
            arrivals.handle()

    def verify(self, srcdir, files, recvdir, row):
        got = {name.lower(): name for name in os.listdir(recvdir)}
        bad = []
        for name in files:
            other = got.get(name.lower())
            if other is None:
                bad.append(f"{name} missing")
            elif digest(os.path.join(srcdir, name)) != digest(os.path.join(recvdir, other)):
                bad.append(f"{name} differs")
        if bad:
            add_note(row, ", ".join(bad[:3]) + (" ..." if len(bad) > 3 else ""))
        return not bad


def add_note(row, text):
    row["note"] = (row["note"] + "; " if row["note"] else "") + text


def fmt_s(v):
    return "-" if v is None else f"{v:7.2f}"


# ---------------------------------------------------------------------------------------------
# Scenarios


def plan(quick):
    """What each scenario moves. A quick run moves less and runs everything once."""
    kib = 1024
    return {
        "A": {"rate": 115200, "size": 64 * kib if quick else MIB, "count": 1},
        "B": {"rate": 115200, "size": kib if quick else 4 * kib, "count": 50},
        "G": {"rate": 921600, "size": 256 * kib if quick else 2 * MIB, "count": 1},
        "H": {"rate": 3000000, "size": MIB if quick else 8 * MIB, "count": 1},
        "D": {"rate": 115200, "size": 16 * MIB if quick else 256 * MIB, "count": 1, "unpaced": True},
        "probe": {"rate": 115200, "size": 16 * kib if quick else 128 * kib, "count": 1},
    }


def run_all(args):
    bench = Bench(args)
    sizes = plan(args.quick)
    repeats = 1 if args.quick else args.repeats

    data = os.path.join(bench.work, "data")
    shutil.rmtree(data, ignore_errors=True)
    names = {}
    log("making random data (fixed seeds)")
    for seed, (sc, p) in enumerate(sizes.items(), start=1):
        os.makedirs(os.path.join(data, sc))
        names[sc] = [f"{sc.lower()}{i:02d}.bin" for i in range(1, p["count"] + 1)]
        for i, name in enumerate(names[sc]):
            make_file(os.path.join(data, sc, name), p["size"], seed * 1000 + i)

    def limit(sc):
        p = sizes[sc]
        total = p["size"] * p["count"]
        return 240 if p.get("unpaced") else total / chars_per_second(p["rate"]) * 1.6 + 60

    def run(sc, prog):
        p = sizes[sc]
        return bench.transfer(sc, prog, os.path.join(data, sc), names[sc], p["rate"],
                              p.get("unpaced", False), limit(sc))

    # sz/rz: its best form on this link, from a short paced probe of each form.
    forms = [[], ["-8"], ["-T"], ["-8", "-T"]]
    probe = {}
    for form in forms:
        r = run("probe", Zmodem(form))
        probe[tuple(form)] = r
    good = [f for f in forms if probe[tuple(f)]["ok"]] or forms
    best_form = min(good, key=lambda f: probe[tuple(f)]["t_last"] or 1e9)
    log(f"sz/rz best form: {Zmodem(best_form).settings}")

    orva_pty, orva_rfc = Orva(args.orva, "pty"), Orva(args.orva, "rfc2217")
    zmodem, kermit = Zmodem(best_form), Kermit()
    on_pty = [orva_pty, zmodem, kermit]
    ceilings = [Ceiling(args.client, "pty"), Ceiling(args.client, "rfc2217")]
    scenarios = [("A", on_pty + [orva_rfc]), ("B", on_pty + [orva_rfc]), ("G", on_pty),
                 ("H", on_pty + [orva_rfc]), ("D", on_pty + [orva_rfc] + ceilings)]
    for sc, programs in scenarios:
        if args.only and sc not in args.only:
            continue
        for _ in range(repeats):
            for prog in programs:  # interleaved: A, B, C, A, B, C
                run(sc, prog)

    micro = run_micro(args)
    shutil.rmtree(data, ignore_errors=True)
    shutil.rmtree(os.path.join(bench.work, "recv"), ignore_errors=True)
    saved = {"rows": bench.rows, "sizes": sizes, "repeats": repeats, "quick": args.quick,
             "best_form": best_form, "micro": micro, "machine": report.machine()}
    # Kept, so that the report can be written again without running everything (--from-rows).
    with open(os.path.join(bench.work, "rows.json"), "w") as f:
        json.dump(saved, f)
    report.write(results_dir(args, args.quick), args.work, saved)
    log(f"results in {results_dir(args, args.quick)}")


def run_micro(args):
    out = os.path.join(args.work, "micro.json")
    cmd = [args.microbench, f"--benchmark_out={out}", "--benchmark_out_format=json",
           "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"]
    if args.quick:
        cmd.append("--benchmark_min_time=0.1")
    log("microbenchmarks")
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if res.returncode != 0 or not os.path.exists(out):
        log("microbenchmarks failed:\n" + res.stdout)
        return {"error": res.stdout.strip().splitlines()[-1:] or ["failed"]}
    with open(out) as f:
        doc = json.load(f)
    micro = {}
    for b in doc["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            micro[b["run_name"]] = {"error": b.get("error_message", "error")}
            continue
        micro[b["run_name"]] = {"gb_per_s": b["bytes_per_second"] / 1e9,
                                "bytes_per_cycle": b.get("bytes_per_cycle"),
                                "ns_per_block": b["real_time"] if b["time_unit"] == "ns" else None}
    return micro


def results_dir(args, quick):
    return args.quick_results if quick else args.results


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true")
    p.add_argument("--orva", required=True)
    p.add_argument("--nullmodem", required=True)
    p.add_argument("--microbench", required=True)
    p.add_argument("--launcher", required=True, help="orva-rusage-exec")
    p.add_argument("--client", default=os.path.join(here, "cable_client.py"))
    p.add_argument("--work", required=True)
    p.add_argument("--results", required=True, help="where a full run's report goes")
    p.add_argument("--quick-results", required=True,
                   help="where a quick run's report goes: never over a full run's")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--only", help="scenario letters to run, e.g. AB (the probe always runs)")
    p.add_argument("--linger", type=float, default=40,
                   help="seconds a side may stay once the data is in or the sender is gone")
    p.add_argument("--from-rows", help="write the report from a rows.json of an earlier run")
    args = p.parse_args()
    for key in ("orva", "nullmodem", "microbench", "launcher", "client", "work", "results",
                "quick_results"):
        setattr(args, key, os.path.abspath(getattr(args, key)))  # the sides run in other folders
    Side.launcher = args.launcher
    if args.from_rows:
        with open(args.from_rows) as f:
            saved = json.load(f)
        report.write(results_dir(args, saved["quick"]), args.work, saved)
        return
    run_all(args)


if __name__ == "__main__":
    main()
