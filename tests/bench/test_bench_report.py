#!/usr/bin/env python3
"""The benchmark's report and measuring helpers, on rows made up for the purpose: where a quick
run's report goes, which targets it may judge, how the targets follow from one run's rows, and
the pieces that take the times (inotify arrivals, the ceiling client's Telnet counting)."""
import copy
import json
import os
import select
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import cable_client  # noqa: E402
import report  # noqa: E402
import run_bench  # noqa: E402

MIB = 1024 * 1024
SIZES = run_bench.plan(quick=False)


def make_row(scenario, program, t_last, t_exit=None, send_cpu=0.1, recv_cpu=0.1, rss=2600, ok=1,
             ends=None):
    p = SIZES[scenario]
    return {"scenario": scenario, "program": program, "settings": "s", "ends": ends or "pty",
            "rate": p["rate"], "unpaced": p.get("unpaced", False), "files": p["count"],
            "bytes": p["size"] * p["count"], "ok": ok, "note": "", "log": "x.log",
            "t_last": t_last, "t_exit": t_exit if t_exit is not None else t_last + 2,
            "send_user": send_cpu / 2, "send_sys": send_cpu / 2, "recv_user": recv_cpu / 2,
            "recv_sys": recv_cpu / 2, "send_rss_kib": rss, "recv_rss_kib": rss,
            "send_wall": t_last, "recv_wall": t_last, "send_status": 0, "recv_status": 0}


def good_run():
    """A full run in which ORVA meets every target: three rounds of every row."""
    rows = []
    for _ in range(3):
        rows += [
            make_row("A", "ORVA (pty)", 91.05, send_cpu=0.1, recv_cpu=0.2),
            make_row("A", "sz/rz", 93.5, send_cpu=0.2, recv_cpu=0.9),
            make_row("A", "C-Kermit", 94.0, send_cpu=0.3, recv_cpu=0.8),
            make_row("A", "ORVA (rfc2217)", 91.05, send_cpu=0.1, recv_cpu=0.2, ends="rfc2217"),
            make_row("B", "ORVA (pty)", 18.2 + 50 * 0.006),
            make_row("G", "ORVA (pty)", 22.8, recv_cpu=0.5),
            make_row("G", "sz/rz", 23.2, recv_cpu=1.2),
            make_row("H", "ORVA (pty)", 28.0, send_cpu=0.2, recv_cpu=1.0),
            make_row("H", "ORVA (rfc2217)", 28.0, send_cpu=0.2, recv_cpu=0.5, ends="rfc2217"),
            make_row("D", "ORVA (pty)", 1.0, rss=2700),  # 268 MB/s
            make_row("D", "sz/rz", 3.0, rss=200000),
            make_row("D", "ORVA (rfc2217)", 0.8, rss=2700, ends="rfc2217"),  # 335 MB/s
            make_row("D", "cable ceiling (pty)", 0.5),
            make_row("D", "cable ceiling (rfc2217)", 0.4),
        ]
    return {"rows": rows, "sizes": SIZES, "repeats": 3, "quick": False, "best_form": ["-8"],
            "micro": {"BM_Crc32Block_median": {"gb_per_s": 2.7, "bytes_per_cycle": 1.1,
                                               "ns_per_block": 5500}},
            "machine": {"when": "now", "cpu": "cpu", "cores": 2, "kernel": "k", "load": [0, 0, 0]}}


def targets_of(markdown):
    """{target text: (measured, verdict)} from the report's targets table."""
    section = markdown.split("## Targets", 1)[1]
    out = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 3 and cells[0] not in ("Target", "---"):
            out[cells[0]] = (cells[1], cells[2])
    return out


def verdict(targets, prefix):
    hits = [v for k, v in targets.items() if k.startswith(prefix)]
    assert len(hits) == 1, f"{prefix!r}: {len(hits)} targets"
    return hits[0][1]


class ReportTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def write(self, saved):
        out = os.path.join(self.tmp.name, "out")
        report.write(out, self.tmp.name, saved)
        with open(os.path.join(out, "latest.md")) as f:
            return f.read()


class WhereResultsGo(ReportTest):
    def run_main(self, saved):
        rows = os.path.join(self.tmp.name, "rows.json")
        with open(rows, "w") as f:
            json.dump(saved, f)
        self.full = os.path.join(self.tmp.name, "results")
        self.quick = os.path.join(self.tmp.name, "results-quick")
        os.makedirs(self.full)
        with open(os.path.join(self.full, "latest.md"), "w") as f:
            f.write("committed\n")
        argv = sys.argv
        sys.argv = ["run_bench.py", "--orva", "x", "--nullmodem", "x", "--microbench", "x",
                    "--launcher", "x", "--work", self.tmp.name, "--results", self.full,
                    "--quick-results", self.quick, "--from-rows", rows]
        try:
            run_bench.main()
        finally:
            sys.argv = argv

    def test_a_quick_run_leaves_the_full_results_alone(self):
        saved = good_run()
        saved["quick"] = True
        self.run_main(saved)
        with open(os.path.join(self.full, "latest.md")) as f:
            self.assertEqual(f.read(), "committed\n")
        self.assertEqual(os.listdir(self.full), ["latest.md"])
        with open(os.path.join(self.quick, "latest.md")) as f:
            self.assertIn("quick run", f.read())

    def test_a_full_run_replaces_them(self):
        self.run_main(good_run())
        with open(os.path.join(self.full, "latest.md")) as f:
            self.assertIn("full run", f.read())
        self.assertFalse(os.path.exists(self.quick))


class Targets(ReportTest):
    def test_a_quick_run_judges_only_the_microbenchmark(self):
        saved = good_run()
        saved["quick"] = True
        targets = targets_of(self.write(saved))
        self.assertGreaterEqual(len(targets), 10)
        for name, (_, v) in targets.items():
            if name.startswith("crc32_block"):
                self.assertEqual(v, "met")
            else:
                self.assertEqual(v, "n/a (quick run)", name)

    def test_every_target_met_in_a_good_run(self):
        for name, (measured, v) in targets_of(self.write(good_run())).items():
            self.assertEqual(v, "met", f"{name}: {measured}")

    def test_each_figure_decides_its_own_target(self):
        def scale(scenario, program, **change):
            def apply(saved):
                for r in saved["rows"]:
                    if r["scenario"] == scenario and r["program"] == program:
                        for key, value in change.items():
                            r[key] = value(r[key]) if callable(value) else value
            return apply

        def micro(saved):
            saved["micro"]["BM_Crc32Block_median"]["gb_per_s"] = 1.9

        cases = [
            # 1 MiB in 91.2 s is 0.998
            ("Efficiency, 1 MiB", scale("A", "ORVA (pty)", t_last=91.2)),
            ("CPU at 115200, ORVA (pty)", scale("A", "ORVA (pty)", recv_sys=0.2)),
            ("CPU at 115200, ORVA (rfc2217)", scale("A", "ORVA (rfc2217)", send_user=0.3)),
            # A peer's sender cheaper than ORVA's, though both are under the bound
            ("CPU at 115200: below every peer", scale("A", "C-Kermit", send_user=0.02,
                                                      send_sys=0.02)),
            ("CPU at 3 Mbit/s, ORVA (pty)", scale("H", "ORVA (pty)", recv_user=1.5)),
            ("CPU at 3 Mbit/s, ORVA (rfc2217)", scale("H", "ORVA (rfc2217)", send_sys=1.5)),
            ("921600, 2 MiB", scale("G", "sz/rz", recv_user=0.4, recv_sys=0.4)),
            ("Unpaced 256 MiB: ≥ 1.5×", scale("D", "sz/rz", t_last=1.4)),
            ("Unpaced 256 MiB: ≥ 300 MB/s", scale("D", "ORVA (rfc2217)", t_last=0.95)),
            ("Unpaced: the cable's own ceiling", scale("D", "cable ceiling (pty)", t_last=1.1)),
            ("crc32_block", micro),
            ("Resident set", scale("D", "ORVA (rfc2217)", recv_rss_kib=4200)),
            # Under 4 MiB, but grown by 1 MiB with the file: not flat
            ("Resident set", scale("D", "ORVA (pty)", send_rss_kib=3700)),
        ]
        for prefix, change in cases:
            with self.subTest(prefix):
                saved = good_run()
                change(saved)
                targets = targets_of(self.write(saved))
                self.assertEqual(verdict(targets, prefix), "**not met**")
                others = [v for k, (_, v) in targets.items() if not k.startswith(prefix)]
                self.assertEqual(set(others), {"met"})

    def test_a_target_without_a_good_run_is_not_judged(self):
        saved = good_run()
        for r in saved["rows"]:
            if r["scenario"] == "G":
                r["ok"] = 0
        targets = targets_of(self.write(saved))
        self.assertEqual(verdict(targets, "921600"), "n/a (no good run)")


class Tables(ReportTest):
    def table_row(self, markdown, heading, program):
        section = markdown.split(heading, 1)[1].split("\n## ", 1)[0]
        return next(line for line in section.splitlines() if line.startswith(f"| {program} |"))

    def test_cells_are_median_min_max_of_the_good_runs_only(self):
        saved = good_run()
        a = [r for r in saved["rows"] if r["scenario"] == "A" and r["program"] == "sz/rz"]
        for r, t in zip(a, (92.0, 95.0, 93.0)):
            r["t_last"], r["t_exit"] = t, t + 30
        bad = copy.deepcopy(a[0])
        bad.update(ok=0, t_last=500.0, note="f.bin differs")
        saved["rows"].append(bad)
        line = self.table_row(self.write(saved), "## A:", "sz/rz")
        self.assertIn("| 4 (3) |", line)
        self.assertIn("| 93.00 [92.00-95.00] | 123.00 [122.00-125.00] |", line)

    def test_a_stopped_side_has_no_exit_time(self):
        saved = good_run()
        b = [r for r in saved["rows"] if r["scenario"] == "B" and r["program"] == "ORVA (pty)"]
        for r in b:
            r["t_exit"] = None
        line = self.table_row(self.write(saved), "## B:", "ORVA (pty)")
        self.assertIn("3 (3), 3 stopped", line)
        self.assertEqual(line.split("|")[4].strip(), "-")

    def test_per_file_time_is_what_the_batch_takes_beyond_its_data(self):
        md = self.write(good_run())
        # 50 × 4096 bytes at 11520 bytes/s is 17.78 s; 18.5 s to the last byte leaves 14.4 ms a file
        self.assertIn("ORVA (pty) 14.4 [14.4-14.4] ms", md.split("Per file", 1)[1].splitlines()[0])
        self.assertIn("2.86 ms", md)


class TelnetCounting(unittest.TestCase):
    def test_commands_are_skipped_even_when_split_across_reads(self):
        IAC, SB, SE, WILL = 0xFF, 0xFA, 0xF0, 0xFB
        cases = [
            ("plain data", [b"abcdef"], 6),
            ("IAC IAC is one data byte", [b"a\xff\xffb"], 3),
            ("a negotiation", [bytes([IAC, WILL, 44]) + b"xy"], 2),
            ("a negotiation cut after IAC", [b"ab\xff", bytes([WILL, 44]) + b"c"], 3),
            ("a negotiation cut before its option", [b"ab\xff\xfb", b"\x2cc"], 3),
            ("a subnegotiation across reads",
             [b"a" + bytes([IAC, SB, 44, 107]), b"\x01\x02", bytes([IAC, SE]) + b"bc"], 3),
            ("IAC IAC cut in two", [b"a\xff", b"\xffb"], 3),
        ]
        for name, chunks, count in cases:
            with self.subTest(name):
                counter = cable_client.TelnetCounter()
                for chunk in chunks:
                    counter.feed(chunk)
                self.assertEqual(counter.count, count)
                self.assertEqual(counter.pending, b"")


class ArrivalTimes(unittest.TestCase):
    def wait_events(self, arrivals):
        # The first event within 2 s, then whatever follows it closely.
        timeout = 2
        while select.select([arrivals.fd], [], [], timeout)[0]:
            arrivals.handle()
            timeout = 0.05

    def test_done_only_when_every_file_has_its_full_size_whatever_its_case(self):
        with tempfile.TemporaryDirectory() as d:
            arrivals = run_bench.Arrivals(d, {"a.bin": 10, "b.bin": 4})
            self.addCleanup(arrivals.close)
            with open(os.path.join(d, "A.BIN"), "wb") as f:
                f.write(b"12345")
            with open(os.path.join(d, "OTHER"), "wb") as f:
                f.write(b"x" * 4)
            self.wait_events(arrivals)
            self.assertIsNone(arrivals.done_at)
            with open(os.path.join(d, "B.bin"), "wb") as f:
                f.write(b"1234")
            self.wait_events(arrivals)
            self.assertIsNone(arrivals.done_at)  # a.bin is still short
            with open(os.path.join(d, "A.BIN"), "ab") as f:
                f.write(b"67890")
            self.wait_events(arrivals)
            self.assertIsNotNone(arrivals.done_at)


if __name__ == "__main__":
    unittest.main()
