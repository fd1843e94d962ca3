#!/usr/bin/env python3
"""Checks of bench/report_join's judgements on hand-made section figures.

  python3 bench/report_join_test.py

bench/run --quick runs it before it joins its report, so that a report whose
rules went wrong fails the run instead of publishing wrong verdicts.
"""

import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
JOIN = os.path.join(HERE, "report_join")
_loader = importlib.machinery.SourceFileLoader("report_join", JOIN)
_spec = importlib.util.spec_from_loader("report_join", _loader)
rj = importlib.util.module_from_spec(_spec)
_loader.exec_module(rj)


def compare_with(key, tarnwick, nbdkit, null, tcp=None):
    entry = {"tarnwick": tarnwick, "nbdkit": nbdkit, "null": null}
    return {"median": {key: entry}, "loopback_tcp_mibs": tcp}


def row_of(rep, start):
    found = [r for r in rep.rows if r.figure.startswith(start)]
    assert len(found) == 1, f"{len(found)} rows begin with {start!r}"
    return found[0]


def hit_cache(ns_one_thread, cores, scaling):
    """cache.json with the judged hit path at one thread and at `cores`."""
    one = 1e9 / ns_one_thread
    rows = [{"name": f"hit_read_4KiB_nocopy/threads:{t}", "run_name": f"hit_read_4KiB_nocopy/threads:{t}",
             "run_type": "iteration", "threads": t, "reads_per_second": rate}
            for t, rate in ((1, one), (cores, one * scaling))]
    return {"benchmarks": rows}


class NbdRules(unittest.TestCase):
    def test_rates_met_by_the_goal_or_by_the_null_limit(self):
        # (Tarnwick, nbdkit, null, verdict) for the 4 KiB QD 1 goal of 1.2.
        cases = [
            (121, 100, 1000, "yes"),             # 1.21 × nbdkit
            (119, 100, 1000, "no"),              # below both
            (96, 100, 100, "yes (null limit)"),  # 0.96 of the clients' own limit
            (94, 100, 100, "no"),                # 0.94 of it
            (120, 100, 110, "yes"),              # both hold: the goal's verdict
        ]
        for t, p, n, verdict in cases:
            with self.subTest(t=t, p=p, n=n):
                rep = rj.Report()
                rj.nbd_rows(rep, compare_with("random_4k_qd1_iops", t, p, n))
                row = row_of(rep, "1. warm random read, 4 KiB, QD 1, IOPS")
                self.assertEqual(row.met, verdict)
                self.assertAlmostEqual(row.ratio, t / p)
                self.assertEqual(row.margin >= 1, verdict.startswith("yes"))
                self.assertIn(f"{n} IOPS (null)", row.limit)

    def test_each_rate_has_its_own_goal(self):
        # Each at 1.25 × nbdkit with a null limit far above: only the
        # goals above 1.25 are missed.
        for key, start, met in (("random_4k_8x16_iops", "2. ", "no"),
                                ("copy_mibs", "3. ", "yes"),
                                ("cold_read_mibs", "5. ", "yes"),
                                ("random_64k_qd32_iops", "1. warm random read, 64 KiB, QD 32, IOPS", "yes")):
            with self.subTest(key=key):
                rep = rj.Report()
                rj.nbd_rows(rep, compare_with(key, 125, 100, 10000))
                self.assertEqual(row_of(rep, start).met, met)

    def test_warm_sequential_against_the_tcp_stream(self):
        for t, tcp, null, verdict in ((91, 100, 1000, "yes"), (89, 100, 1000, "no"),
                                      (89, 100, 90, "yes (null limit)")):
            with self.subTest(t=t, tcp=tcp, null=null):
                rep = rj.Report()
                rj.nbd_rows(rep, compare_with("warm_read_mibs_over_tcp", t, 50, null, tcp=tcp))
                row = row_of(rep, "4. the same, against one loopback TCP stream")
                self.assertEqual(row.met, verdict)
                self.assertIn("(TCP)", row.peer)

    def test_p99_held_by_the_null_limit_is_said_so(self):
        for t, p, n, verdict in ((100, 100, 50, "yes"), (110, 100, 50, "no"),
                                 (110, 100, 106, "no (at the null limit, 106 µs)")):
            with self.subTest(t=t, p=p, n=n):
                rep = rj.Report()
                rj.nbd_rows(rep, compare_with("random_4k_qd1_p99_us", t, p, n))
                self.assertEqual(row_of(rep, "1. warm random read, 4 KiB, QD 1, p99").met, verdict)

    def test_a_side_without_its_figure_is_missing_not_judged(self):
        for entry in ({"tarnwick": 1, "nbdkit": 1}, {"tarnwick": 1, "null": 1},
                      {"nbdkit": 1, "null": 1}, {"tarnwick": "1", "nbdkit": 1, "null": 1}):
            with self.subTest(entry=entry):
                rep = rj.Report()
                rj.nbd_rows(rep, {"median": {"copy_mibs": entry}})
                self.assertEqual(row_of(rep, "3. ").met, "missing")


class CacheRules(unittest.TestCase):
    def test_hit_time_and_scaling(self):
        # (ns at 1 thread, cores, reads/s at all cores over 1 thread, verdicts)
        for ns, cores, scaling, time_met, scaling_met in (
                (199, 16, 8.9, "yes", "yes"), (201, 16, 8.7, "no", "no"),
                (150, 2, 1.1, "yes", "yes"), (150, 2, 1.0, "yes", "no")):
            with self.subTest(ns=ns, cores=cores, scaling=scaling):
                rep = rj.Report()
                rj.hit_path(rep, hit_cache(ns, cores, scaling), None)
                self.assertEqual(row_of(rep, "7. hit read, 4 KiB, data kept, 1 thread").met, time_met)
                row = row_of(rep, "7. hit read, 4 KiB, data kept, reads/s at")
                self.assertEqual(row.met, scaling_met)
                self.assertAlmostEqual(row.ratio, scaling / cores)

    def test_cold_in_process_against_the_stream(self):
        def cache(cold, tcp):
            return {"benchmarks": [
                {"name": "cold_read_1MiB_qd8", "run_type": "iteration", "bytes_per_second": cold},
                {"name": "loopback_tcp_stream", "run_type": "iteration", "bytes_per_second": tcp}]}
        for cold, tcp, met in ((100, 100, "yes"), (99, 100, "no")):
            with self.subTest(cold=cold, tcp=tcp):
                rep = rj.Report()
                rj.cold_in_process(rep, cache(cold, tcp))
                self.assertEqual(row_of(rep, "6. ").met, met)


class LruRules(unittest.TestCase):
    def lru_rows(self, traces):
        rep = rj.Report()
        rj.lru(rep, {"capacity_blocks": 100, "accesses": 1000, "traces": traces})
        return {r.figure.split("trace ")[1].split(",")[0]: r.met for r in rep.rows}

    def test_a_loss_of_one_point_is_met_and_more_is_not(self):
        got = self.lru_rows([
            {"name": "zipf_0.8", "exact_lru": 0.60, "tarnwick": 0.59},
            {"name": "zipf_1.0", "exact_lru": 0.60, "tarnwick": 0.5899},
            {"name": "zipf_0.8_scan", "exact_lru": 0.40, "tarnwick": 0.45},
            {"name": "zipf_1.0_scan", "exact_lru": 0.70, "tarnwick": 0.70}])
        self.assertEqual(got, {"zipf_0.8": "yes", "zipf_1.0": "no",
                               "zipf_0.8_scan": "yes", "zipf_1.0_scan": "yes"})

    def test_traces_absent_or_malformed_are_missing(self):
        got = self.lru_rows([{"name": "zipf_0.8", "exact_lru": "0.6", "tarnwick": 0.6},
                             {"name": "zipf_1.0", "tarnwick": 0.6},
                             {"name": "other", "exact_lru": 0.6, "tarnwick": 0.6}])
        self.assertEqual(set(got.values()), {"missing"})
        self.assertEqual(len(got), 4)
        rep = rj.Report()
        rj.lru(rep, None)
        self.assertEqual([r.met for r in rep.rows], ["missing"] * 4)


def storm(n, peers, server, median, worst, p50, p99):
    return {"label": f"n{n}_{'with' if peers else 'without'}", "pcs": n, "peers": peers,
            "server_bytes_over_disk": server, "over_limit": {"median": median, "worst": worst},
            "latency_us": {"p50": p50, "p99": p99}, "per_pc": []}


def lone(i, peers, boot_s):
    return {"label": f"lone_{'with' if peers else 'without'}_{i}", "pcs": 1, "peers": peers,
            "server_bytes_over_disk": 1.0, "over_limit": {"median": 1, "worst": 1},
            "latency_us": {"p50": 1, "p99": 1}, "per_pc": [{"boot_s": boot_s}]}


PEER_FILL = {"median": {"server_fill_s": 1.0, "peer_fill_s": 0.8}}


class BootStormRules(unittest.TestCase):
    @staticmethod
    def verdicts(runs, mode="full", peer_fill=PEER_FILL):
        rows = rj.boot_storm_report.goal_rows({"mode": mode, "runs": runs}, peer_fill)
        return {r["figure"].split(":")[-1].strip() if r["figure"].startswith("N =") else
                r["figure"].split(",")[0]: r for r in rows}

    def test_each_goal_at_its_bound(self):
        without = storm(8, False, 8.5, 4.0, 8.0, 1000, 50000)
        # (with-peers storm, lone times with and without, figure, verdict)
        cases = [
            (storm(8, True, 1.5, 1.5, 2.0, 1000, 50000), "server bytes for the storm over the disk's size", "yes"),
            (storm(8, True, 1.51, 1.5, 2.0, 1000, 50000), "server bytes for the storm over the disk's size", "no"),
            (storm(8, True, 1.0, 1.5, 2.0, 1000, 50000), "a PC's boot-set time over its limit, median", "yes"),
            (storm(8, True, 1.0, 1.51, 2.0, 1000, 50000), "a PC's boot-set time over its limit, median", "no"),
            (storm(8, True, 1.0, 1.0, 2.01, 1000, 50000), "a PC's boot-set time over its limit, worst", "no"),
            (storm(8, True, 1.0, 1.0, 1.0, 1000, 50000), "p50 NBD read latency, with peers over without", "yes"),
            (storm(8, True, 1.0, 1.0, 1.0, 1001, 50000), "p50 NBD read latency, with peers over without", "no"),
            (storm(8, True, 1.0, 1.0, 1.0, 1000, 50001), "p99 NBD read latency, with peers over without", "no"),
        ]
        for with_peers, figure, verdict in cases:
            with self.subTest(figure=figure, run=with_peers):
                got = self.verdicts([without, with_peers])
                self.assertEqual(got[figure]["met"], verdict)
        # The lone PC: medians of its passes, with over without.
        for times_with, verdict in (((10.5, 10.4, 99.0), "yes"), ((10.6, 10.7, 1.0), "no")):
            with self.subTest(times_with=times_with):
                runs = [lone(i, False, t) for i, t in enumerate((10.0, 9.0, 11.0), 1)]
                runs += [lone(i, True, t) for i, t in enumerate(times_with, 1)]
                got = self.verdicts(runs)
                self.assertEqual(got["lone PC"]["met"], verdict)
        # The fill from peers against the server: a speed, server time over peers'.
        got = self.verdicts([], peer_fill={"median": {"server_fill_s": 1.0, "peer_fill_s": 1.01}})
        self.assertEqual(got["a whole disk filled from three peers over from the server (speed; bench/peer_fill)"]["met"], "no")
        got = self.verdicts([], peer_fill=None)
        self.assertTrue(next(iter(got.values()))["met"].startswith("missing"))

    def test_no_peers_run_is_not_applicable_and_quick_is_not_judged(self):
        runs = [storm(3, False, 3.2, 1.6, 3.1, 900, 9000), lone(1, False, 1.0)]
        got = self.verdicts(runs)
        self.assertEqual(got["server bytes for the storm over the disk's size"]["met"],
                         "n/a (no run with peers)")
        self.assertEqual(got["lone PC"]["met"], "n/a (no run with peers)")
        self.assertEqual(got["server bytes for the storm over the disk's size"]["without"], "3.20")
        lines = rj.boot_storm_report.goals_markdown({"mode": "full", "runs": runs}, PEER_FILL)
        # Only the peer fill is judged: nothing with peers ran.
        self.assertIn("Goals met: 1 of 1; not judged: 6.", lines)
        runs.append(storm(3, True, 9.0, 9.0, 9.0, 1e6, 1e6))
        got = self.verdicts(runs, mode="quick")
        self.assertEqual({r["met"] for f, r in got.items() if f != "lone PC"}, {"shown (quick)"})


class PageCostRules(unittest.TestCase):
    def test_the_open_rate_keeps_98_percent_or_misses(self):
        for ratio, met in ((0.98, "yes"), (1.01, "yes"), (0.979, "no")):
            with self.subTest(ratio=ratio):
                rep = rj.Report()
                rj.page_cost(rep, {"pairs": 6, "run_seconds": 4, "median": {
                    "closed_mibs": 1000, "open_mibs": 1000 * ratio, "ratio": ratio}})
                self.assertEqual(row_of(rep, "11. ").met, met)
        for cost in (None, {"median": {"ratio": "0.99", "closed_mibs": 1, "open_mibs": 1}}):
            with self.subTest(cost=cost):
                rep = rj.Report()
                rj.page_cost(rep, cost)
                self.assertEqual(row_of(rep, "11. ").met, "missing")


class WholeRun(unittest.TestCase):
    def run_join(self, sections, quick):
        with tempfile.TemporaryDirectory() as out:
            done = subprocess.run(
                [sys.executable, JOIN, "--sections", sections, "--out", out]
                + (["--quick"] if quick else []), capture_output=True, text=True, check=False)
            with open(os.path.join(out, "REPORT.md"), encoding="utf-8") as f:
                return done.returncode, f.read()

    def test_missing_figures_fail_only_a_quick_report(self):
        with tempfile.TemporaryDirectory() as sections:
            with open(os.path.join(sections, "limits.json"), "w", encoding="utf-8") as f:
                json.dump({"memcpy": {"buffer_bytes": 1 << 28, "copy_bytes": 131072,
                                      "bytes_per_second": [1e10], "median_bytes_per_second": 1e10}}, f)
            # One figure, so that the chart has a bar.
            with open(os.path.join(sections, "compare.json"), "w", encoding="utf-8") as f:
                json.dump(compare_with("copy_mibs", 130, 100, 1000), f)
            status, report = self.run_join(sections, quick=True)
            self.assertEqual(status, 1)
            self.assertIn("| 8. eviction hit ratio, trace zipf_0.8, against exact LRU | missing |", report)
            self.assertIn("| one core's memcpy | 9537 MiB/s (410 ns per 4 KiB", report)
            status, _ = self.run_join(sections, quick=False)
            self.assertEqual(status, 0)

    def test_boot_storm_section_when_its_figures_are_there(self):
        with tempfile.TemporaryDirectory() as sections:
            # One figure, so that the chart has a bar.
            with open(os.path.join(sections, "compare.json"), "w", encoding="utf-8") as f:
                json.dump(compare_with("copy_mibs", 130, 100, 1000), f)
            status, report = self.run_join(sections, quick=False)
            self.assertNotIn("## Boot storm", report)
            data = {"mode": "full", "date": "2027-01-02 18:00 UTC", "passed": True,
                    "disk_bytes": 512 << 20, "pc_bits_per_s": 1e9, "server_bits_per_s": 1e9,
                    "interval_s": 1, "runs": [storm(8, False, 9.1, 4.2, 8.3, 900, 90000),
                                              storm(8, True, 1.2, 1.3, 1.9, 800, 80000)]}
            with open(os.path.join(sections, "boot_storm.json"), "w", encoding="utf-8") as f:
                json.dump(data, f)
            status, report = self.run_join(sections, quick=False)
            self.assertEqual(status, 0)
            self.assertIn("## Boot storm", report)
            self.assertIn("| N = 8: server bytes for the storm over the disk's size | 9.10 | 1.20 "
                          "| 1.200 | ≤ 1.5 (without peers: 8 or more) | yes |", report)
            self.assertIn("/boot_storm_n8_with.png)", report)


if __name__ == "__main__":
    unittest.main(verbosity=1)
