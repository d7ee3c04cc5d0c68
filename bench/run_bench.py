#!/usr/bin/env python3
"""Side-by-side transfer benchmark: ORVA, sz/rz and C-Kermit over orva-nullmodem.

Each transfer gets a fresh null-modem, a fresh receiving directory and freshly spawned sides.
The receiver starts first; the time is taken from the sender's start to the sender's exit, and
CPU and peak RSS come from wait4's rusage of each side. Run by scripts/bench.
"""
import argparse
import csv
import datetime
import hashlib
import json
import os
import platform
import random
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

RATE = 115200
CHARS_PER_SECOND = RATE / 10  # 8N1: ten bit times per byte
MIB = 1024 * 1024


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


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
# The null-modem cable


class Link:
    def __init__(self, nullmodem, a_kind, b_kind, unpaced, timeout, logpath):
        args = [nullmodem, "--a", a_kind, "--b", b_kind, "--rate", str(RATE), "--format", "N81",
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

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()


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
        self.done = None
        self.spawned = time.monotonic()

    def wait(self, deadline):
        try:
            self.proc.wait(max(0.0, deadline - time.monotonic()))
            return True
        except subprocess.TimeoutExpired:
            return False

    def kill(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # the launcher stops the program and still reports
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def figures(self):
        if self.done is None:
            with open(self.result) as f:
                v = {k: int(x) for k, x in (w.split("=") for w in f.read().split())}
            os.remove(self.result)
            self.done = {"wall": v["wall_ns"] / 1e9, "user": v["user_us"] / 1e6,
                         "sys": v["sys_us"] / 1e6, "rss_kib": v["maxrss_kib"],
                         "status": v["status"], "end": (v["start_ns"] + v["wall_ns"]) / 1e9}
        return self.done


class Pty:
    """A pty end opened for a program that talks over its standard input and output."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)

    def close(self):
        os.close(self.fd)


# ---------------------------------------------------------------------------------------------
# The programs


class Orva:
    name = "ORVA"

    def __init__(self, binary, ends):
        self.binary = binary
        self.ends = ends  # "rfc2217" or "pty"
        self.settings = f"block size 15000 (default), {ends} ends"

    def label(self):
        return f"ORVA ({self.ends})"

    def spawn(self, role, port, cwd, files, logf):
        digit = "1" if role == "send" else "2"
        # The receiver starts before the sender's end of the cable is connected, so its carrier
        # is still low then: it skips the carrier test ("local"); the sender checks it for real.
        name = port if role == "send" else port + "?local"
        env = dict(os.environ, **{f"ORVA_COM{digit}": name})
        env.pop("OLOG", None)
        argv = [self.binary, digit, "S" if role == "send" else "R"] + (files if role == "send" else [])
        # A pipe that is never written keeps the keyboard quiet without an end-of-file.
        side = Side(argv, cwd, env, subprocess.PIPE, logf, subprocess.STDOUT)
        return side, []


class Zmodem:
    name = "sz/rz"

    def __init__(self, form):
        self.form = form  # extra sz options
        self.settings = "sz " + (" ".join(form) if form else "(plain)") + ", rz"

    def label(self):
        return "sz/rz"

    def spawn(self, role, port, cwd, files, logf):
        pty = Pty(port)
        argv = ["sz", "-b"] + self.form + files if role == "send" else ["rz", "-b", "-y"]
        side = Side(argv, cwd, dict(os.environ), pty.fd, pty.fd, logf)
        pty.close()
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
    name = "C-Kermit"
    settings = "packet length 9024, window 32, prefixing none, reliable on, streaming on"

    def label(self):
        return "C-Kermit"

    def spawn(self, role, port, cwd, files, logf):
        script = os.path.join(cwd, f"..{os.sep}{role}-{os.getpid()}.ksc")
        lines = [f"set line {port}", f"set speed {RATE}"] + KERMIT_SETTINGS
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

    def transfer(self, scenario, program, srcdir, files, unpaced, ends, sender_limit):
        """Moves `files` (names inside srcdir) with `program`; returns one result row."""
        self.counter += 1
        tag = f"{self.counter:03d}-{scenario}-{program.label().replace(' ', '').replace('/', '')}"
        recvdir = os.path.join(self.work, "recv")
        shutil.rmtree(recvdir, ignore_errors=True)
        os.makedirs(recvdir)
        logf_path = os.path.join(self.logdir, tag + ".log")
        total = sum(os.path.getsize(os.path.join(srcdir, f)) for f in files)
        cleanup = []
        sent = False
        row = {"scenario": scenario, "program": program.label(), "settings": program.settings,
               "link": ("unpaced" if unpaced else f"paced {RATE} 8N1") + f", {ends} ends",
               "files": len(files), "bytes": total, "ok": 0, "note": ""}
        try:
            link = Link(self.args.nullmodem, ends, ends, unpaced, sender_limit + 120, logf_path)
        except RuntimeError as e:
            return self.failed(row, str(e))
        with open(logf_path, "ab") as logf:
            try:
                receiver, c1 = program.spawn("recv", link.b, recvdir, [], logf)
                cleanup += c1
                time.sleep(0.3)  # let the receiver open its end: the cable drops what nobody hears
                sender, c2 = program.spawn("send", link.a, srcdir, files, logf)
                cleanup += c2
                sent = sender.wait(time.monotonic() + sender_limit)
                if not sent:
                    sender.kill()
                    row["note"] = "sender timed out"
                self.await_receiver(receiver, srcdir, files, recvdir, row)
                s, r = sender.figures(), receiver.figures()
                for key in ("wall", "user", "sys", "rss_kib", "status"):
                    row[f"send_{key}"] = s[key]
                    row[f"recv_{key}"] = r[key]
                row["recv_lag"] = r["end"] - s["end"]
            except Exception as e:  # one broken transfer must not lose the rest of the run
                return self.failed(row, f"{type(e).__name__}: {e}")
            finally:
                for side_name in ("sender", "receiver"):
                    side = locals().get(side_name)
                    if side is not None:
                        side.kill()
                link.close()
                for path in cleanup:
                    if os.path.exists(path):
                        os.remove(path)
        row["ok"] = int(self.verify(srcdir, files, recvdir, row) and sent and row["send_status"] == 0)
        row["seconds"] = row["send_wall"]
        row["efficiency"] = total / CHARS_PER_SECOND / row["seconds"]
        row["mb_per_s"] = total / 1e6 / row["seconds"]
        row["log"] = os.path.relpath(logf_path, self.work)
        log(f"{scenario} {program.label():16s} {row['seconds']:8.2f} s  eff {row['efficiency']:.4f}  "
            f"{row['mb_per_s']:8.2f} MB/s  ok={row['ok']} {row['note']}")
        self.rows.append(row)
        return row

    def failed(self, row, why):
        row["note"] = why
        row["seconds"] = row["efficiency"] = row["mb_per_s"] = None
        log(f"{row['scenario']} {row['program']:16s} FAILED: {why}")
        self.rows.append(row)
        return row

    def await_receiver(self, receiver, srcdir, files, recvdir, row):
        """Lets the receiver end by itself, but not forever: lrzsz's rz can linger ~30 s after a
        complete transfer when sz's last bytes were dropped. Once every file is there at its
        full size, the receiver gets a few more seconds and is then stopped (and the row says so)."""
        deadline = time.monotonic() + self.args.receiver_grace
        complete_at = None
        while not receiver.wait(min(deadline, time.monotonic() + 0.2)):
            now = time.monotonic()
            if complete_at is None and self.sizes_complete(srcdir, files, recvdir):
                complete_at = now
            if now >= deadline or (complete_at is not None and now - complete_at >= self.args.linger):
                receiver.kill()
                why = "data complete" if complete_at is not None else "grace over"
                row["note"] = (row["note"] + "; " if row["note"] else "") + \
                    f"receiver stopped ({why}), {now - receiver.spawned:.1f} s after its start"
                return

    @staticmethod
    def sizes_complete(srcdir, files, recvdir):
        got = {name.lower(): name for name in os.listdir(recvdir)}
        for name in files:
            other = got.get(name.lower())
            if other is None:
                return False
            if os.path.getsize(os.path.join(recvdir, other)) != os.path.getsize(os.path.join(srcdir, name)):
                return False
        return True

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
            shown = ", ".join(bad[:3]) + (" ..." if len(bad) > 3 else "")
            row["note"] = (row["note"] + "; " if row["note"] else "") + shown
        return not bad


# ---------------------------------------------------------------------------------------------
# Scenarios


def median(rows, key):
    vals = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(vals) if vals else None


def run_all(args):
    bench = Bench(args)
    q = args.quick
    sizes = {
        "A": (64 * 1024 if q else MIB),
        "B_count": 50, "B_size": (1024 if q else 4096),
        "D": (16 * MIB if q else 256 * MIB),
        "probe": (16 * 1024 if q else 256 * 1024),
    }
    repeats = {"A": 1 if q else args.repeats_a, "B": 1 if q else args.repeats_b,
               "D": 1 if q else args.repeats_d}

    data = os.path.join(bench.work, "data")
    shutil.rmtree(data, ignore_errors=True)
    dirs = {k: os.path.join(data, k) for k in ("A", "B", "D", "probe")}
    for d in dirs.values():
        os.makedirs(d)
    log("making random data (fixed seeds)")
    make_file(os.path.join(dirs["A"], "a.bin"), sizes["A"], 1)
    make_file(os.path.join(dirs["probe"], "p.bin"), sizes["probe"], 4)
    bfiles = [f"b{i:02d}.bin" for i in range(1, sizes["B_count"] + 1)]
    for i, name in enumerate(bfiles):
        make_file(os.path.join(dirs["B"], name), sizes["B_size"], 100 + i)
    make_file(os.path.join(dirs["D"], "d.bin"), sizes["D"], 3)

    paced_limit = lambda n: n / CHARS_PER_SECOND * 1.6 + 60

    # sz/rz: its best form on this link, from a short paced probe of each form.
    forms = [[], ["-8"], ["-T"], ["-8", "-T"]]
    probe = {}
    for form in forms:
        z = Zmodem(form)
        r = bench.transfer("probe", z, dirs["probe"], ["p.bin"], False, "pty", paced_limit(sizes["probe"]))
        r["program"] = "sz/rz probe"
        probe[tuple(form)] = r
    good = [f for f in forms if probe[tuple(f)]["ok"]] or forms
    best_form = min(good, key=lambda f: probe[tuple(f)]["seconds"])
    log(f"sz/rz best form: {Zmodem(best_form).settings}")

    orva_rfc = Orva(args.orva, "rfc2217")
    orva_pty = Orva(args.orva, "pty")
    paced_programs = [orva_rfc, Zmodem(best_form), Kermit()]

    for rep in range(repeats["A"]):
        for prog in paced_programs:
            ends = prog.ends if isinstance(prog, Orva) else "pty"
            bench.transfer("A", prog, dirs["A"], ["a.bin"], False, ends, paced_limit(sizes["A"]))
    for rep in range(repeats["B"]):
        for prog in paced_programs:
            ends = prog.ends if isinstance(prog, Orva) else "pty"
            total = sizes["B_count"] * sizes["B_size"]
            bench.transfer("B", prog, dirs["B"], bfiles, False, ends, paced_limit(total) + 120)
    unpaced_programs = [orva_rfc, orva_pty, Zmodem(best_form)]
    for rep in range(repeats["D"]):
        for prog in unpaced_programs:
            ends = prog.ends if isinstance(prog, Orva) else "pty"
            bench.transfer("D", prog, dirs["D"], ["d.bin"], True, ends, 240)

    micro = run_micro(args)
    shutil.rmtree(data, ignore_errors=True)
    shutil.rmtree(os.path.join(bench.work, "recv"), ignore_errors=True)
    # Kept, so that the report can be written again without running everything (--from-rows).
    with open(os.path.join(bench.work, "rows.json"), "w") as f:
        json.dump({"rows": bench.rows, "sizes": sizes, "repeats": repeats,
                   "best_form": best_form, "micro": micro}, f)
    write_results(args, bench.rows, sizes, repeats, best_form, micro)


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
    micro = {"context": doc.get("context", {})}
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


# ---------------------------------------------------------------------------------------------
# Results


def fmt(v, spec):
    return "-" if v is None else format(v, spec)


def write_results(args, rows, sizes, repeats, best_form, micro):
    os.makedirs(args.results, exist_ok=True)
    keys = ["scenario", "program", "settings", "link", "files", "bytes", "ok", "seconds",
            "efficiency", "mb_per_s", "send_wall", "send_user", "send_sys", "send_rss_kib",
            "send_status", "recv_wall", "recv_user", "recv_sys", "recv_rss_kib", "recv_status",
            "recv_lag", "note", "log"]
    with open(os.path.join(args.results, "latest.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys, extrasaction="ignore")
        w.writeheader()
        for r in rows:
            w.writerow({k: (round(v, 6) if isinstance(v, float) else v) for k, v in r.items()})

    def group(scenario):
        out = {}
        for r in rows:
            if r["scenario"] == scenario:
                out.setdefault(r["program"], []).append(r)
        return out

    def usable(rs):
        # Medians over the good runs only: a failed run's time means nothing.
        return [r for r in rs if r["ok"]]

    def failure(rs):
        notes = sorted({r["note"] for r in rs if r["note"]})
        return "failed: " + "; ".join(notes)[:200]

    def cpu_share(rs, side):
        shares = [(r[f"{side}_user"] + r[f"{side}_sys"]) / r["seconds"] * 100 for r in rs]
        return statistics.median(shares) if shares else None

    def cpu_seconds(rs, side):
        vals = [r[f"{side}_user"] + r[f"{side}_sys"] for r in rs]
        return statistics.median(vals) if vals else None

    cpu = open("/proc/cpuinfo").read()
    model = next((l.split(":", 1)[1].strip() for l in cpu.splitlines() if l.startswith("model name")), "?")
    md = []
    md.append("# Benchmark results\n")
    md.append(f"Run {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, "
              f"{'quick' if args.quick else 'full'} run, on {model} ({os.cpu_count()} cores), "
              f"Linux {platform.release()}. Made by `./scripts/bench{' --quick' if args.quick else ''}`.\n")
    md.append(f"Every transfer goes over a fresh `orva-nullmodem`; paced runs at {RATE} bit/s 8N1 "
              f"(11520 bytes/s, so 1 MiB cannot take less than 91.0 s). "
              "**Time is measured from the sender's start to the sender's exit** (lrzsz's rz can "
              "exit up to 30 s late, and the receiver's lag is listed apart). Efficiency = "
              "(bytes / 11520) / seconds. CPU is user + system time from each side's own rusage "
              "(wait4), as a share of the transfer time; RSS is the side's peak resident set "
              "(ru_maxrss). Random data from fixed seeds; every received file is compared with "
              "its original. Medians over the runs shown; the programs ran interleaved "
              "(A, B, C, A, B, C).\n")
    md.append("Settings: ORVA: its defaults (15000-byte blocks) through the null-modem's RFC 2217 "
              f"ends unless a pty is named. sz/rz: `{Zmodem(best_form).settings}`, the fastest of "
              "the plain, `-8`, `-T` (turbo) and `-8 -T` forms in a short paced probe (below); rz "
              "gets `-b -y`. C-Kermit: a command file given first (`kermit FILE.ksc -Y -B -q`) "
              f"with {', '.join(s.replace('set ', '') for s in KERMIT_SETTINGS)}.\n")

    a_size = sizes["A"]
    b_total = sizes["B_count"] * sizes["B_size"]
    md.append(f"## Paced, {RATE} bit/s 8N1\n")
    md.append(f"A: one file of {a_size // 1024} KiB. B: {sizes['B_count']} files of "
              f"{sizes['B_size'] // 1024} KiB ({b_total // 1024} KiB). C: CPU during A. "
              f"E (ORVA): peak RSS during A.\n")
    md.append("| Scen. | Program | Runs (ok) | Time s | Efficiency | Receiver lag s | "
              "Sender CPU % | Receiver CPU % | Sender RSS KiB | Receiver RSS KiB |")
    md.append("|---|---|---|---|---|---|---|---|---|---|")
    summary = {}
    for sc in ("A", "B"):
        for prog, rs in group(sc).items():
            okrs = usable(rs)
            if not okrs:
                md.append(f"| {sc} | {prog} | {len(rs)} (0) | {failure(rs)} | | | | | | |")
                continue
            s = {"seconds": median(okrs, "seconds"), "eff": median(okrs, "efficiency"),
                 "lag": median(okrs, "recv_lag"), "scpu": cpu_share(okrs, "send"),
                 "rcpu": cpu_share(okrs, "recv"), "srss": median(okrs, "send_rss_kib"),
                 "rrss": median(okrs, "recv_rss_kib"), "n": len(rs),
                 "nok": sum(r["ok"] for r in rs)}
            summary[(sc, prog)] = s
            md.append(f"| {sc} | {prog} | {s['n']} ({s['nok']}) | {fmt(s['seconds'], '.2f')} | "
                      f"{fmt(s['eff'], '.4f')} | {fmt(s['lag'], '.2f')} | {fmt(s['scpu'], '.3f')} | "
                      f"{fmt(s['rcpu'], '.3f')} | {fmt(s['srss'], '.0f')} | {fmt(s['rrss'], '.0f')} |")
    md.append("")
    probes = [r for r in rows if r["scenario"] == "probe"]
    if probes:
        md.append(f"sz/rz form probe ({sizes['probe'] // 1024} KiB, paced, one run each): " +
                  "; ".join(f"`{r['settings']}` {r['seconds']:.2f} s{'' if r['ok'] else ' (failed)'}"
                            for r in probes) + ".\n")

    md.append(f"## D: unpaced, one file of {sizes['D'] // MIB} MiB\n")
    md.append("MB = 10^6 bytes. E (ORVA): the RSS columns of the ORVA rows.\n")
    md.append("| Program | Runs (ok) | Time s | MB/s | Sender CPU s | Receiver CPU s | "
              "Sender RSS KiB | Receiver RSS KiB |")
    md.append("|---|---|---|---|---|---|---|---|")
    for prog, rs in group("D").items():
        okrs = usable(rs)
        if not okrs:
            md.append(f"| {prog} | {len(rs)} (0) | {failure(rs)} | | | | | |")
            continue
        s = {"seconds": median(okrs, "seconds"), "mbs": median(okrs, "mb_per_s"),
             "scpu": cpu_seconds(okrs, "send"), "rcpu": cpu_seconds(okrs, "recv"),
             "srss": median(okrs, "send_rss_kib"), "rrss": median(okrs, "recv_rss_kib"),
             "n": len(rs), "nok": sum(r["ok"] for r in rs)}
        summary[("D", prog)] = s
        md.append(f"| {prog} | {s['n']} ({s['nok']}) | {fmt(s['seconds'], '.2f')} | "
                  f"{fmt(s['mbs'], '.1f')} | {fmt(s['scpu'], '.2f')} | {fmt(s['rcpu'], '.2f')} | "
                  f"{fmt(s['srss'], '.0f')} | {fmt(s['rrss'], '.0f')} |")
    md.append("")

    md.append("## F: microbenchmarks (Google Benchmark, median of 3)\n")
    if "error" in micro:
        md.append(f"Failed: {' '.join(micro['error'])}\n")
    else:
        md.append("| Benchmark | GB/s | Bytes per cycle (TSC) | ns per 15000-byte block |")
        md.append("|---|---|---|---|")
        for prefix, label in (("BM_Crc32Block", "crc32_block, 15000 bytes"),
                              ("BM_RingReadBlock", "port_read_block, 15000 bytes from a filled ring")):
            m = next((v for k, v in micro.items() if k.startswith(prefix)), None)
            if m is None:
                continue
            if "error" in m:
                md.append(f"| {label} | failed: {m['error']} | | |")
            else:
                md.append(f"| {label} | {m['gb_per_s']:.2f} | {fmt(m['bytes_per_cycle'], '.3f')} | "
                          f"{fmt(m['ns_per_block'], '.0f')} |")
        md.append("")

    md.append("## Targets\n")
    md.append("| Target | Measured | Met |")
    md.append("|---|---|---|")

    def verdict(ok):
        return "**not measured** (no good run)" if ok is None else ("yes" if ok else "**no**")

    orva = "ORVA (rfc2217)"
    a = summary.get(("A", orva)) or {}
    b, bz = summary.get(("B", orva)) or {}, summary.get(("B", "sz/rz")) or {}
    d, dp = summary.get(("D", orva)) or {}, summary.get(("D", "ORVA (pty)")) or {}
    dz = summary.get(("D", "sz/rz")) or {}

    def known(*vals):
        return all(v is not None for v in vals)

    def target(name, measured, met):
        md.append(f"| {name} | {measured} | {verdict(met)} |")

    target("A: efficiency ≥ 0.995 (1 MiB in ≤ 91.5 s)",
           f"{fmt(a.get('eff'), '.4f')} ({fmt(a.get('seconds'), '.2f')} s)",
           a.get("eff") >= 0.995 if known(a.get("eff")) else None)
    target("B: batch time ≤ sz/rz's", f"{fmt(b.get('seconds'), '.2f')} s vs {fmt(bz.get('seconds'), '.2f')} s",
           b["seconds"] <= bz["seconds"] if known(b.get("seconds"), bz.get("seconds")) else None)
    target("C: ≤ 1% of a core per side",
           f"sender {fmt(a.get('scpu'), '.3f')}%, receiver {fmt(a.get('rcpu'), '.3f')}%",
           a["scpu"] <= 1 and a["rcpu"] <= 1 if known(a.get("scpu"), a.get("rcpu")) else None)
    target("D: faster than sz/rz on the same unpaced link (pty ends)",
           f"ORVA {fmt(dp.get('mbs'), '.1f')} MB/s, sz/rz {fmt(dz.get('mbs'), '.1f')} MB/s",
           dp["mbs"] > dz["mbs"] if known(dp.get("mbs"), dz.get("mbs")) else None)
    target("D: ≥ 100 MB/s over the RFC 2217 ends", f"{fmt(d.get('mbs'), '.1f')} MB/s",
           d["mbs"] >= 100 if known(d.get("mbs")) else None)
    small = [r for r in rows if r["scenario"] == "A" and r["program"] == orva and r["ok"]]
    large = [r for r in rows if r["scenario"] == "D" and r["program"] == orva and r["ok"]]
    if small and large:
        # "The same" means that the large file's runs fall in the range of the small file's
        # run-to-run spread (or the other way round), side by side.
        def spread(rs, side):
            vals = [r[f"{side}_rss_kib"] for r in rs]
            return min(vals), max(vals)

        parts, same, top = [], True, 0
        for side in ("send", "recv"):
            (s0, s1), (l0, l1) = spread(small, side), spread(large, side)
            same &= s0 <= l1 and l0 <= s1
            top = max(top, s1, l1)
            parts.append(f"{'sender' if side == 'send' else 'receiver'} {s0}-{s1} / {l0}-{l1} KiB")
        target("E: ≤ 4 MiB (4096 KiB), the same for both sizes",
               ", ".join(parts) + f" (runs of the {a_size // 1024} KiB / {sizes['D'] // MIB} MiB file)",
               top <= 4096 and same)
    else:
        target("E: ≤ 4 MiB, the same for both sizes", "-", None)
    md.append("")
    md.append("Every run, with the logs' names, is in `latest.csv`; the plot is `latest.svg`.\n")
    with open(os.path.join(args.results, "latest.md"), "w") as f:
        f.write("\n".join(md))
    plot(args, summary)
    log(f"results in {args.results}")


def plot(args, summary):
    progs = [p for p in ("ORVA (rfc2217)", "sz/rz", "C-Kermit")
             if any(summary.get((sc, p), {}).get("eff") is not None for sc in ("A", "B"))]
    if not progs:
        log("nothing to plot")
        return
    dat = os.path.join(args.work, "efficiency.dat")
    with open(dat, "w") as f:
        f.write("scenario " + " ".join(f'"{p}"' for p in progs) + "\n")
        for sc, label in (("A", "A: one file"), ("B", "B: 50 files")):
            vals = [summary.get((sc, p), {}).get("eff") for p in progs]
            f.write(f'"{label}" ' + " ".join("NaN" if v is None else f"{v:.5f}" for v in vals) + "\n")
    svg = os.path.join(args.results, "latest.svg")
    plots = ", ".join((f"'{dat}' using 2:xtic(1)" if i == 0 else f"'' using {i + 2}") +
                      f" title columnheader({i + 2})" for i in range(len(progs)))
    script = f"""
set terminal svg size 720,420 dynamic enhanced font 'sans,12'
set output '{svg}'
set title 'Efficiency at {RATE} bit/s 8N1: (bytes / 11520) / seconds to the sender''s exit'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [0:1.05]
set ytics 0.1
set grid ytics
set key top right outside
set ylabel 'efficiency'
plot {plots}
"""
    res = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if res.returncode != 0:
        log("gnuplot failed: " + res.stderr)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true")
    p.add_argument("--orva", required=True)
    p.add_argument("--nullmodem", required=True)
    p.add_argument("--microbench", required=True)
    p.add_argument("--launcher", required=True, help="orva-rusage-exec")
    p.add_argument("--work", required=True)
    p.add_argument("--results", required=True)
    p.add_argument("--repeats-a", type=int, default=2)
    p.add_argument("--repeats-b", type=int, default=3)
    p.add_argument("--repeats-d", type=int, default=3)
    p.add_argument("--receiver-grace", type=float, default=40)
    p.add_argument("--linger", type=float, default=3, help="seconds a receiver may stay once its data is complete")
    p.add_argument("--from-rows", help="write the report from a rows.json of an earlier run")
    args = p.parse_args()
    Side.launcher = args.launcher
    if args.from_rows:
        with open(args.from_rows) as f:
            saved = json.load(f)
        write_results(args, saved["rows"], saved["sizes"], saved["repeats"], saved["best_form"],
                      saved["micro"])
        return
    run_all(args)


if __name__ == "__main__":
    main()
