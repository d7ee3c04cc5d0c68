"""Writes latest.md, latest.csv and latest.svg from the rows of one run of run_bench.py.

Every figure, the targets table's included, comes from the rows handed in: nothing is taken
from another run.
"""
import csv
import datetime
import os
import platform
import statistics
import shutil
import subprocess

MIB = 1024 * 1024
HEADER_BYTES = 33  # per file: SYNC, its echo, the 30-byte header and GO
# The cable hands each direction's bytes over at most once a millisecond, so each of a file's
# four changes of direction (SYNC, echo, header, GO) waits up to one such slice.
TURNAROUNDS, SLICE_MS = 4, 1.0


def machine():
    cpu = open("/proc/cpuinfo").read()
    model = next((l.split(":", 1)[1].strip() for l in cpu.splitlines()
                  if l.startswith("model name")), "?")
    try:
        commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)),
                                 "describe", "--always", "--dirty"], capture_output=True,
                                text=True, timeout=10).stdout.strip() or None
    except (OSError, subprocess.TimeoutExpired):
        commit = None
    return {"commit": commit,
            "when": f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
            "cpu": model, "cores": os.cpu_count(), "kernel": platform.release(),
            "load": os.getloadavg()}


def cps(rate):
    return rate / 10


def fmt(v, spec):
    return "-" if v is None else format(v, spec)


def spread(vals, spec):
    """median [min-max] of the values, or '-'."""
    vals = [v for v in vals if v is not None]
    if not vals:
        return "-"
    med = format(statistics.median(vals), spec)
    if len(vals) == 1:
        return med
    return f"{med} [{format(min(vals), spec)}-{format(max(vals), spec)}]"


def median(vals):
    vals = [v for v in vals if v is not None]
    return statistics.median(vals) if vals else None


class Figures:
    """The good runs of one program in one scenario, and what follows from them."""

    def __init__(self, rows):
        self.all = rows
        self.ok = [r for r in rows if r["ok"]]

    def values(self, fn):
        out = []
        for r in self.ok:
            try:
                out.append(fn(r))
            except (TypeError, ZeroDivisionError):
                out.append(None)
        return out

    def cpu_s(self, side):
        return self.values(lambda r: r[f"{side}_user"] + r[f"{side}_sys"])

    def cpu_pct(self, side):
        # Share of one core over the transfer (start to last byte), the same span for every program.
        return self.values(lambda r: (r[f"{side}_user"] + r[f"{side}_sys"]) / r["t_last"] * 100)

    def eff(self, key):
        return self.values(lambda r: r["bytes"] / cps(r["rate"]) / r[key])

    def mbs(self, key="t_last"):
        return self.values(lambda r: r["bytes"] / 1e6 / r[key])

    def med(self, vals):
        return median(vals)

    def runs(self):
        killed = sum(1 for r in self.ok if r["t_exit"] is None)
        text = f"{len(self.all)} ({len(self.ok)})"
        return text + (f", {killed} stopped" if killed else "")

    def notes(self):
        return sorted({r["note"] for r in self.all if r["note"]})


def write(results, work, saved):
    rows, sizes, quick = saved["rows"], saved["sizes"], saved["quick"]
    os.makedirs(results, exist_ok=True)
    write_csv(os.path.join(results, "latest.csv"), rows)

    def figures(sc):
        out = {}
        for r in rows:
            if r["scenario"] == sc:
                out.setdefault(r["program"], []).append(r)
        return {prog: Figures(rs) for prog, rs in out.items()}

    m = saved["machine"]
    md = ["# Benchmark results\n"]
    md.append(f"Run {m['when']}, {'**quick run**' if quick else 'full run'}, on {m['cpu']} "
              f"({m['cores']} cores), Linux {m['kernel']}; load average at the end "
              f"{m['load'][0]:.2f} / {m['load'][1]:.2f} / {m['load'][2]:.2f} (1 / 5 / 15 min). "
              f"Made by `./scripts/bench{' --quick' if quick else ''}`"
              + (f" at commit {m['commit']}" if m.get("commit") else "") + ".\n")
    if quick:
        md.append("A quick run moves smaller files and runs each program once: its figures show "
                  "that everything works, and the targets are judged only by a full run.\n")
    md.append(
        "How it is measured: every transfer gets a fresh `orva-nullmodem --a pty --b pty` (ORVA "
        "also on `--a rfc2217 --b rfc2217`, as an extra row; on the unpaced cable of D its ends "
        "are named with `?unpaced`), a fresh receiving directory and "
        "freshly started sides; the receiver starts 0.3 s before the sender. Times run from the "
        "sender's start: **last byte** is the moment every received file has its full size on "
        "disk (inotify on the receiving directory), **both exited** the later of the two sides' "
        "exits. Efficiency = (bytes / (rate / 10)) / time. CPU is user + system time from each "
        "side's own rusage (wait4 in a small static launcher), as a share of one core over the "
        "time to the last byte; RSS is the side's peak resident set (ru_maxrss). Random data from "
        "fixed seeds; every received file is compared with its original. Each cell is the median "
        f"[min-max] of the good runs; the programs of a scenario ran interleaved (A, B, C, A, B, "
        f"C), {saved['repeats']} round(s). Other work shared the machine during the run, so CPU "
        "shares of a few tenths of a percent carry some noise.\n")
    md.append(f"Settings: ORVA: its defaults (15000-byte blocks). sz/rz: "
              f"`{settings_of(rows, 'sz/rz')}`, the fastest of the plain, `-8`, `-T` and `-8 -T` "
              "forms in a short paced probe. C-Kermit: a command file (`kermit FILE.ksc -Y -B -q`) "
              "with carrier-watch off, flow none, file type binary, packet length 9024 both ways, "
              "window 32, prefixing none, reliable on, streaming on. Ceiling: two trivial clients "
              "(bench/cable_client.py) writing and reading 1 MiB at a time, no protocol.\n")

    titles = {
        "A": f"A: one file of {size_text(sizes['A']['size'])} at 115200 bit/s 8N1",
        "B": f"B: {sizes['B']['count']} files of {size_text(sizes['B']['size'])} at 115200 bit/s 8N1",
        "G": f"G: one file of {size_text(sizes['G']['size'])} at 921600 bit/s 8N1",
        "H": f"H: one file of {size_text(sizes['H']['size'])} at 3000000 bit/s 8N1",
    }
    for sc, title in titles.items():
        figs = figures(sc)
        if not figs:
            continue
        md.append(f"## {title}\n")
        md.append("| Program | Runs (ok) | Last byte s | Both exited s | Efficiency, last byte | "
                  "Efficiency, both exited | Sender CPU % | Receiver CPU % | Sender RSS KiB | "
                  "Receiver RSS KiB |")
        md.append("|---|---|---|---|---|---|---|---|---|---|")
        for prog, f in figs.items():
            if not f.ok:
                md.append(f"| {prog} | {f.runs()} | failed: {'; '.join(f.notes())[:160]} "
                          "| | | | | | | |")
                continue
            md.append(f"| {prog} | {f.runs()} | {spread(f.values(lambda r: r['t_last']), '.2f')} | "
                      f"{spread(f.values(lambda r: r['t_exit']), '.2f')} | "
                      f"{spread(f.eff('t_last'), '.4f')} | {spread(f.eff('t_exit'), '.4f')} | "
                      f"{spread(f.cpu_pct('send'), '.3f')} | {spread(f.cpu_pct('recv'), '.3f')} | "
                      f"{spread(f.values(lambda r: r['send_rss_kib']), '.0f')} | "
                      f"{spread(f.values(lambda r: r['recv_rss_kib']), '.0f')} |")
        md.append("")
        if sc == "B":
            md.append(per_file_text(figs, sizes["B"]))

    figs_d = figures("D")
    if figs_d:
        md.append(f"## D: unpaced, one file of {size_text(sizes['D']['size'])}\n")
        md.append("MB = 10^6 bytes; MB/s to the last byte. The ceiling rows are the cable with "
                  "trivial clients, in the same run.\n")
        md.append("| Program | Runs (ok) | Last byte s | Both exited s | MB/s | Sender CPU s | "
                  "Receiver CPU s | Sender RSS KiB | Receiver RSS KiB |")
        md.append("|---|---|---|---|---|---|---|---|---|")
        for prog, f in figs_d.items():
            if not f.ok:
                md.append(f"| {prog} | {f.runs()} | failed: {'; '.join(f.notes())[:160]} | | | | | | |")
                continue
            md.append(f"| {prog} | {f.runs()} | {spread(f.values(lambda r: r['t_last']), '.2f')} | "
                      f"{spread(f.values(lambda r: r['t_exit']), '.2f')} | {spread(f.mbs(), '.1f')} | "
                      f"{spread(f.cpu_s('send'), '.2f')} | {spread(f.cpu_s('recv'), '.2f')} | "
                      f"{spread(f.values(lambda r: r['send_rss_kib']), '.0f')} | "
                      f"{spread(f.values(lambda r: r['recv_rss_kib']), '.0f')} |")
        md.append("")

    probes = [r for r in rows if r["scenario"] == "probe"]
    if probes:
        md.append(f"sz/rz form probe ({size_text(sizes['probe']['size'])}, 115200 bit/s, one run "
                  "each, to the last byte): " +
                  "; ".join(f"`{r['settings']}` {fmt(r['t_last'], '.2f')} s"
                            f"{'' if r['ok'] else ' (failed)'}" for r in probes) + ".\n")

    micro = saved["micro"]
    md.append("## Microbenchmarks (Google Benchmark, median of 3)\n")
    if "error" in micro:
        md.append(f"Failed: {' '.join(micro['error'])}\n")
    else:
        md.append("| Benchmark | GB/s | Bytes per cycle (TSC) | ns per 15000-byte block |")
        md.append("|---|---|---|---|")
        for prefix, label in (("BM_Crc32Block", "crc32_block, 15000 bytes"),
                              ("BM_RingReadBlock", "port_read_block, 15000 bytes from a filled ring")):
            b = next((v for k, v in micro.items() if k.startswith(prefix)), None)
            if b is None:
                continue
            if "error" in b:
                md.append(f"| {label} | failed: {b['error']} | | |")
            else:
                md.append(f"| {label} | {b['gb_per_s']:.2f} | {fmt(b['bytes_per_cycle'], '.3f')} | "
                          f"{fmt(b['ns_per_block'], '.0f')} |")
        md.append("")

    md += targets(figures, sizes, micro, quick)
    md.append("Every run, with its log's name under `build-bench/bench-work/`, is in `latest.csv`; "
              "the plot is `latest.svg`.\n")
    with open(os.path.join(results, "latest.md"), "w") as f:
        f.write("\n".join(md))
    plot(results, work, figures)


def settings_of(rows, program):
    return next((r["settings"] for r in rows if r["program"] == program and r["scenario"] != "probe"), "?")


def size_text(n):
    return f"{n // MIB} MiB" if n % MIB == 0 else f"{n // 1024} KiB"


def ms_per_file(f, p):
    """The time beyond the data's own line time, per file."""
    data_s = p["size"] * p["count"] / cps(p["rate"])
    return f.values(lambda r: (r["t_last"] - data_s) / r["files"] * 1000)


def floor_ms(p):
    return HEADER_BYTES / cps(p["rate"]) * 1000


def per_file_text(figs, p):
    parts = [f"{prog} {spread(ms_per_file(f, p), '.1f')} ms" for prog, f in figs.items() if f.ok]
    return (f"Per file, beyond the data's line time (to the last byte): {'; '.join(parts)}. The "
            f"line floor is {HEADER_BYTES} bytes, {floor_ms(p):.2f} ms; with the cable's "
            f"turnarounds ({TURNAROUNDS} changes of direction, each up to one {SLICE_MS:.0f} ms "
            f"delivery slice) {floor_ms(p) + TURNAROUNDS * SLICE_MS:.2f} ms.\n")


def targets(figures, sizes, micro, quick):
    md = ["## Targets\n", "Judged from the tables above only, that is from this one run.\n",
          "| Target | Measured | Met |", "|---|---|---|"]
    a, b, g, h, d = (figures(s) for s in "ABGHD")
    op, orf = "ORVA (pty)", "ORVA (rfc2217)"

    def get(figs, prog):
        return figs.get(prog) or Figures([])

    def row(name, measured, met, reachable=False):
        if quick and not reachable:
            verdict = "n/a (quick run)"
        elif met is None:
            verdict = "n/a (no good run)"
        else:
            verdict = "met" if met else "**not met**"
        md.append(f"| {name} | {measured} | {verdict} |")

    def known(*vals):
        return all(v is not None for v in vals)

    # Efficiency
    ap = get(a, op)
    e_last, e_exit = median(ap.eff("t_last")), median(ap.eff("t_exit"))
    row("Efficiency, 1 MiB at 115200 on pty ends, to the last byte: ≥ 0.999",
        f"{fmt(e_last, '.4f')} (both exited: {fmt(e_exit, '.4f')})",
        e_last >= 0.999 if known(e_last) else None)

    def cpu_bound(figs, line, bound, spec):
        for prog in (op, orf):
            f = get(figs, prog)
            s, r = median(f.cpu_pct("send")), median(f.cpu_pct("recv"))
            row(f"CPU at {line}, {prog}: ≤ {bound}% of a core per side",
                f"sender {fmt(s, spec)}%, receiver {fmt(r, spec)}%",
                s <= bound and r <= bound if known(s, r) else None)

    cpu_bound(a, "115200", 0.3, ".3f")
    peers = [p for p in ("sz/rz", "C-Kermit") if get(a, p).ok]
    mine = {side: median(ap.cpu_pct(side)) for side in ("send", "recv")}
    theirs = {(p, side): median(get(a, p).cpu_pct(side)) for p in peers for side in ("send", "recv")}
    below = all(mine[side] is not None and v is not None and mine[side] < v
                for (p, side), v in theirs.items()) if peers and known(*mine.values()) else None
    row("CPU at 115200: below every peer on the same (pty) ends, each side",
        "; ".join([f"ORVA {fmt(mine['send'], '.3f')}% / {fmt(mine['recv'], '.3f')}%"] +
                  [f"{p} {fmt(theirs[(p, 'send')], '.3f')}% / {fmt(theirs[(p, 'recv')], '.3f')}%"
                   for p in peers]) + " (sender / receiver)", below)

    cpu_bound(h, "3 Mbit/s", 5, ".2f")

    # 921600
    mine_r, rz_r = median(get(g, op).cpu_s("recv")), median(get(g, "sz/rz").cpu_s("recv"))
    row("921600, 2 MiB on pty ends: ORVA's receiver ≤ half of rz's CPU",
        f"ORVA {fmt(mine_r, '.3f')} s, rz {fmt(rz_r, '.3f')} s"
        + (f" ({mine_r / rz_r:.2f}×)" if known(mine_r, rz_r) and rz_r else ""),
        mine_r <= rz_r / 2 if known(mine_r, rz_r) else None)

    # Unpaced
    dp, dz, dr = median(get(d, op).mbs()), median(get(d, "sz/rz").mbs()), median(get(d, orf).mbs())
    row("Unpaced 256 MiB: ≥ 1.5× sz/rz on the same pty ends",
        f"ORVA {fmt(dp, '.1f')} MB/s, sz/rz {fmt(dz, '.1f')} MB/s"
        + (f" ({dp / dz:.2f}×)" if known(dp, dz) else ""),
        dp >= 1.5 * dz if known(dp, dz) else None)
    row("Unpaced 256 MiB: ≥ 300 MB/s over RFC 2217 ends", f"{fmt(dr, '.1f')} MB/s",
        dr >= 300 if known(dr) else None)
    cp, cr = median(get(d, "cable ceiling (pty)").mbs()), median(get(d, "cable ceiling (rfc2217)").mbs())
    row("Unpaced: the cable's own ceiling above what ORVA reaches, on both kinds of ends",
        f"pty: ceiling {fmt(cp, '.1f')} vs ORVA {fmt(dp, '.1f')} MB/s; RFC 2217: ceiling "
        f"{fmt(cr, '.1f')} vs ORVA {fmt(dr, '.1f')} MB/s",
        cp > dp and cr > dr if known(cp, dp, cr, dr) else None)

    # crc32
    c = next((v for k, v in micro.items() if k.startswith("BM_Crc32Block")), None) \
        if "error" not in micro else None
    gbs = c.get("gb_per_s") if c else None
    row("crc32_block: ≥ 2 GB/s", f"{fmt(gbs, '.2f')} GB/s", gbs >= 2 if known(gbs) else None,
        reachable=True)

    # Batch
    pb = sizes["B"]
    per = median(ms_per_file(get(b, op), pb))
    row("50 × 4 KiB: ms per file against the line floor plus the cable's turnaround (a figure "
        "to report)",
        f"ORVA (pty) {fmt(per, '.1f')} ms per file; floor {floor_ms(pb):.2f} ms + "
        f"{TURNAROUNDS} × {SLICE_MS:.0f} ms = {floor_ms(pb) + TURNAROUNDS * SLICE_MS:.2f} ms",
        True if known(per) else None)

    # Resident set
    parts, ok, flat = [], True, True
    for prog in (op, orf):
        small = [v for side in ("send", "recv") for v in get(a, prog).values(lambda r, s=side: r[f"{s}_rss_kib"])]
        large = [v for side in ("send", "recv") for v in get(d, prog).values(lambda r, s=side: r[f"{s}_rss_kib"])]
        if not small or not large:
            ok = None
            continue
        parts.append(f"{prog} {min(small)}-{max(small)} KiB ({size_text(sizes['A']['size'])}) / "
                     f"{min(large)}-{max(large)} KiB ({size_text(sizes['D']['size'])})")
        ok = ok and max(small + large) <= 4096
        # Flat: the largest file's peak stays within 256 KiB of the small file's.
        flat = flat and max(large) - max(small) <= 256
    row("Resident set ≤ 4 MiB (4096 KiB), flat in file size (both sides)",
        "; ".join(parts) or "-", (ok and flat) if ok is not None else None)
    md.append("")
    return md


def write_csv(path, rows):
    keys = ["scenario", "program", "settings", "ends", "rate", "unpaced", "files", "bytes", "ok",
            "t_last", "t_exit", "send_wall", "send_user", "send_sys", "send_rss_kib",
            "send_status", "recv_wall", "recv_user", "recv_sys", "recv_rss_kib", "recv_status",
            "note", "log"]
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys, extrasaction="ignore")
        w.writeheader()
        for r in rows:
            w.writerow({k: (round(v, 6) if isinstance(v, float) else v) for k, v in r.items()})


def plot(results, work, figures):
    progs = ["ORVA (pty)", "sz/rz", "C-Kermit", "ORVA (rfc2217)"]
    series = {}
    for sc, label in (("A", "A: one file"), ("B", "B: 50 files")):
        figs = figures(sc)
        series[label] = [(median(figs[p].eff("t_last")) if p in figs else None,
                          median(figs[p].eff("t_exit")) if p in figs else None) for p in progs]
    if not any(v for vals in series.values() for pair in vals for v in pair):
        return
    if shutil.which("gnuplot") is None:
        print("no gnuplot: latest.svg not written")
        return
    dat = os.path.join(work, "efficiency.dat")
    with open(dat, "w") as f:
        f.write("scenario " + " ".join(f'"{p}, {k}"' for p in progs for k in ("last byte", "both exited")) + "\n")
        for label, vals in series.items():
            f.write(f'"{label}" ' + " ".join("NaN" if v is None else f"{v:.5f}" for pair in vals for v in pair) + "\n")
    n = len(progs) * 2
    plots = ", ".join((f"'{dat}' using 2:xtic(1)" if i == 0 else f"'' using {i + 2}") +
                      f" title columnheader({i + 2})" for i in range(n))
    script = f"""
set terminal svg size 900,460 dynamic enhanced font 'sans,11'
set output '{os.path.join(results, "latest.svg")}'
set title 'Efficiency at 115200 bit/s 8N1 on the same pty ends (ORVA also on RFC 2217 ends)'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [0:1.05]
set ytics 0.1
set grid ytics
set key outside right top
set ylabel '(bytes / 11520) / seconds'
plot {plots}
"""
    res = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if res.returncode != 0:
        print("gnuplot failed: " + res.stderr)
