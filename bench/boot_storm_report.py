#!/usr/bin/python3
"""The boot storm's report: its figures beside their goals, and a chart per
run.

  boot_storm_report.py --json boot_storm.json --out DIR
                       [--peer-fill peer_fill.json] [--build-type TYPE]

Writes DIR/boot_storm.md and DIR/boot_storm_<run>.png (gnuplot) from what
boot_storm_run.py measured. `goal_rows` and `goals_markdown` are the
verdicts, shared with bench/report_join for bench/REPORT.md's section.

The goals, for each storm of N PCs (with peers; the runs without peers are
shown beside them as the baseline):
- the server's bytes for the whole storm over the disk's size: ≤ 1.5
  (without peers it is N or more);
- each PC's boot-set time over its limit (its boot set's distinct blocks ×
  128 KiB over its link's speed): median ≤ 1.5, worst ≤ 2.0;
- p50 and p99 of the NBD reads' latency, with peers over without: ≤ 1.0;
and once:
- the lone PC with --peers auto, no peer holding anything, over the same PC
  without: ≤ 1.05 in time (medians of its passes);
- a whole disk filled from three peers against from the server
  (bench/peer_fill's report, not run here): ≥ 1.0 in speed.
A quick run's figures are shown, not judged. A goal whose with-peers run is
not there is "n/a".
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

MIB = 1 << 20

SERVER_BYTES_GOAL = 1.5
MEDIAN_GOAL = 1.5
WORST_GOAL = 2.0
LATENCY_GOAL = 1.0
LONE_GOAL = 1.05
PEER_FILL_GOAL = 1.0


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError, TypeError):
        return None


def _run(data, label):
    for run in data.get("runs", []):
        if run.get("label") == label:
            return run
    return None


def _fmt(value, digits=2, unit=""):
    if value is None:
        return "n/a"
    return f"{value:.{digits}f}{unit}"


def _lone_median(data, peers):
    times = []
    for run in data.get("runs", []):
        if run.get("pcs") == 1 and run.get("peers") == peers and run["label"].startswith("lone_"):
            boot = [p.get("boot_s") for p in run.get("per_pc", []) if p.get("boot_s") is not None]
            times += boot
    return statistics.median(times) if times else None


def goal_rows(data, peer_fill=None):
    """[{figure, without, with, judged, goal, met}], judged against the
    goals unless the run was quick."""
    quick = data.get("mode") == "quick"
    rows = []

    def add(figure, without, with_, judged, op, bound, goal_text=None):
        if judged is None:
            met = "n/a (no run with peers)" if with_ is None else "missing"
        elif quick:
            met = "shown (quick)"
        else:
            ok = judged <= bound if op == "<=" else judged >= bound
            met = "yes" if ok else "no"
        rows.append({"figure": figure, "without": without, "with": with_,
                     "judged": judged, "goal": goal_text or f"{'≤' if op == '<=' else '≥'} {bound:g}",
                     "met": met})

    counts = sorted({r["pcs"] for r in data.get("runs", []) if not r["label"].startswith("lone_")})
    for n in counts:
        off, on = _run(data, f"n{n}_without"), _run(data, f"n{n}_with")
        so = off and off.get("server_bytes_over_disk")
        sw = on and on.get("server_bytes_over_disk")
        add(f"N = {n}: server bytes for the storm over the disk's size",
            _fmt(so), _fmt(sw) if on else None, sw, "<=", SERVER_BYTES_GOAL,
            f"≤ {SERVER_BYTES_GOAL:g} (without peers: {n} or more)")
        for key, goal, name in (("median", MEDIAN_GOAL, "median"), ("worst", WORST_GOAL, "worst")):
            vo = off and off["over_limit"].get(key)
            vw = on and on["over_limit"].get(key)
            expect = f"about {n / 2:g}" if key == "median" else f"about {n}"
            add(f"N = {n}: a PC's boot-set time over its limit, {name}",
                _fmt(vo), _fmt(vw) if on else None, vw, "<=", goal,
                f"≤ {goal:g} (without peers: {expect})")
        for key in ("p50", "p99"):
            lo = off and off["latency_us"].get(key)
            lw = on and on["latency_us"].get(key)
            ratio = lw / lo if lo and lw is not None else None
            add(f"N = {n}: {key} NBD read latency, with peers over without",
                _fmt(lo, 0, " µs"), _fmt(lw, 0, " µs") if on else None, ratio, "<=", LATENCY_GOAL)

    lone_off, lone_on = _lone_median(data, False), _lone_median(data, True)
    if lone_off is not None or lone_on is not None:
        add("lone PC, --peers auto with no peer holding anything, over without --peers (time)",
            _fmt(lone_off, 3, " s"), _fmt(lone_on, 3, " s") if lone_on is not None else None,
            lone_on / lone_off if lone_on is not None and lone_off else None, "<=", LONE_GOAL)

    median = (peer_fill or {}).get("median") or {}
    server_s, peer_s = median.get("server_fill_s"), median.get("peer_fill_s")
    if server_s and peer_s:
        rows.append({"figure": "a whole disk filled from three peers over from the server "
                               "(speed; bench/peer_fill)",
                     "without": f"{server_s:.3f} s (server)", "with": f"{peer_s:.3f} s (peers)",
                     "judged": server_s / peer_s, "goal": f"≥ {PEER_FILL_GOAL:g}",
                     "met": "shown (quick)" if quick else
                            ("yes" if server_s / peer_s >= PEER_FILL_GOAL else "no")})
    else:
        rows.append({"figure": "a whole disk filled from three peers over from the server "
                               "(speed; bench/peer_fill)", "without": None, "with": None,
                     "judged": None, "goal": f"≥ {PEER_FILL_GOAL:g}",
                     "met": "missing (no peer_fill.json)"})
    return rows


def goals_markdown(data, peer_fill=None):
    rows = goal_rows(data, peer_fill)
    lines = ["| figure | without peers | with peers | judged | goal | met |",
             "|---|---:|---:|---:|---|---|"]
    for r in rows:
        judged = "" if r["judged"] is None else f"{r['judged']:.3f}"
        lines.append(f"| {r['figure']} | {r['without'] or 'n/a'} | {r['with'] or 'n/a'} "
                     f"| {judged} | {r['goal']} | {r['met']} |")
    judged = [r for r in rows if r["met"] in ("yes", "no")]
    if judged:
        lines += ["", f"Goals met: {sum(r['met'] == 'yes' for r in judged)} of {len(judged)}"
                  + (f"; not judged: {len(rows) - len(judged)}." if len(rows) > len(judged) else ".")]
    return lines


def _mib(value):
    return "n/a" if value is None else f"{value / MIB:.0f}"


def _load(data):
    load = data.get("load_avg") or {}
    if not load.get("before") or not load.get("after"):
        return ""
    return (f" (load average {', '.join(f'{v:g}' for v in load['before'])} before, "
            f"{', '.join(f'{v:g}' for v in load['after'])} after: other work shared the machine)")


def setup_text(data):
    bs = data.get("boot_set", {})
    return (
        f"{'Quick run' if data.get('mode') == 'quick' else 'Full run'} of {data.get('date')}; "
        f"{data.get('cores')} cores{_load(data)}. tarnwick-server and the PCs' tarnwick-hosts each in a "
        f"network namespace on one bridge; every link shaped with tc (tbf) on both ends of its "
        f"veth: the server's {data['server_bits_per_s'] / 1e6:g} Mbit/s, each PC's "
        f"{data['pc_bits_per_s'] / 1e6:g} Mbit/s. One disk of {data['disk_bytes'] // MIB} MiB of "
        f"random bytes; CacheSize {data.get('cache_gib')} GiB, pfa2=3,1,3, ThreadNum=8. The PCs "
        f"start {data.get('interval_s'):g} s apart"
        + (" in a fixed order of no relation to their addresses"
           if data.get("start_order") == "shuffled" else "") +
        f", each with an empty cache, and each reads the "
        f"same boot set as soon as its host is ready: {bs.get('reads')} reads of "
        f"{bs.get('bytes', 0) / MIB:.0f} MiB over {bs.get('distinct_blocks')} distinct blocks "
        f"(sequential runs of 64 KiB to 1 MiB through files of 128 KiB to 8 MiB, and "
        f"{bs.get('random_4k_reads')} random 4 KiB reads; seed {bs.get('seed')}, digest "
        f"{bs.get('digest')}), {data.get('depth')} at a time through libnbd, every byte checked "
        f"against the image. With peers: tarnwick-host --peers auto --peer-interface eth0 "
        f"--group 1" + ("" if data.get("peers_run") else
                        " (not run: --skip-peers)" if data.get("peers_available") else
                        " (not run: this tarnwick-host has no such options)") + "."
        + (f" Server options: {' '.join(data['server_options'])}." if data.get("server_options")
           else ""))


def markdown(data, peer_fill, charts):
    lines = ["# Boot storm", "", setup_text(data), "",
             f"Result: **{'passed' if data.get('passed') else 'FAILED'}** (every byte read right "
             "on every PC)."]
    lines += ["- " + f for f in data.get("failures", [])]
    lines += ["", "## Goals", ""] + goals_markdown(data, peer_fill)
    lines += ["", "## Runs", "",
              "| run | PCs | peers | server bytes / disk | on the server's wire / disk "
              "| boot / limit, median | worst | p50 | p99 | storm (s) |",
              "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    for run in data.get("runs", []):
        lat = run["latency_us"]
        lines.append(
            f"| {run['label']} | {run['pcs']} | {'yes' if run['peers'] else 'no'} "
            f"| {run['server_bytes_over_disk']:.3f} | {run['server_wire_over_disk']:.3f} "
            f"| {_fmt(run['over_limit']['median'], 3)} | {_fmt(run['over_limit']['worst'], 3)} "
            f"| {_fmt(lat['p50'], 0, ' µs')} | {_fmt(lat['p99'], 0, ' µs')} | {run['storm_s']:.1f} |")
    first = (data.get("runs") or [{}])[0]
    lines += [
        "",
        f"A PC's limit: its boot set's distinct blocks × 131072 bytes over its link's speed, "
        f"{first.get('limit_s', 0):.2f} s here. The server's bytes are its /api/stats "
        f"({first.get('server_bytes_counted', '')}) over the run; \"on the wire\" is what the "
        f"qdisc of the server's own link end sent (every header and retransmission included). "
        f"Latency: each read from its request to its reply, over every read of every PC of the "
        f"run. Storm: from the first host's start to the last PC's last read."]
    for run in data.get("runs", []):
        if run["label"].startswith("lone_") and not run["label"].endswith("_1"):
            continue
        lines += ["", f"### {run['label']}: {run['pcs']} PC(s), "
                      f"{'with' if run['peers'] else 'without'} peers", ""]
        if run["label"] in charts:
            lines += [f"![{run['label']}]({charts[run['label']]})", ""]
        lines += ["| PC | host started (s) | boot set from (s) | boot set (s) | over limit "
                  "| p50 | p99 | from the server (MiB) | from peers (MiB) | to peers (MiB) |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for p in run["per_pc"]:
            lines.append(
                f"| {p['name']} | {p['host_start_s']:.2f} | {_fmt(p.get('boot_start_s'))} "
                f"| {_fmt(p.get('boot_s'), 3)} | {_fmt(p.get('over_limit'), 3)} "
                f"| {_fmt(p.get('p50_us'), 0, ' µs')} | {_fmt(p.get('p99_us'), 0, ' µs')} "
                f"| {_mib(p.get('server_bytes'))} | {_mib(p.get('peer_bytes'))} "
                f"| {_mib(p.get('pushed_to_peers_bytes'))} |")
        sources = run.get("sources", {})
        lines += ["", f"Per PC, from the server: {sources.get('per_pc_server')}; from peers: "
                      f"{sources.get('per_pc_peers')} (sampled every 0.5 s); to peers: what the "
                      f"others' hosts counted as pushed by its address (bytes.pushed_by)."]
    return "\n".join(lines) + "\n"


def chart(run, png):
    """Bytes per second from the server (top) and from peers (bottom) over
    the run, a line per PC; False when gnuplot is missing or fails."""
    gnuplot = shutil.which("gnuplot")
    series = run.get("series") or {}
    names = [n for n in series if n != "server_total" and series[n]]
    if not gnuplot or not names:
        return False
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for name in names:
            path = os.path.join(tmp, name + ".dat")
            with open(path, "w") as f:
                for t, server, peer in series[name]:
                    f.write(f"{t} {server / MIB:.3f} {peer / MIB:.3f}\n")
            files.append((name, path))
        total = os.path.join(tmp, "total.dat")
        with open(total, "w") as f:
            for t, rate in series.get("server_total") or []:
                f.write(f"{t} {rate / MIB:.3f}\n")
        # gnuplot has eight colours: the next eight PCs' lines are dashed.
        def lines(column):
            return ", ".join(f'"{path}" using 1:{column} with lines lw 1.5 lc {i % 8 + 1} '
                             f'dt {1 + (i // 8) % 3} title "{name}"'
                             for i, (name, path) in enumerate(files))
        top = lines(2)
        if os.path.getsize(total):
            # Beneath the PCs' lines.
            top = (f'"{total}" using 1:2 with lines lw 4 lc rgb "#bbbbbb" '
                   f'title "server, all PCs", ' + top)
        bottom = lines(3)
        title = (f"{run['label']}: {run['pcs']} PC(s) {'with' if run['peers'] else 'without'} "
                 f"peers, server {run['server_bytes_over_disk']:.2f} disks")
        script = f"""
set terminal pngcairo size 1400,900 font "DejaVu Sans,11"
set output "{png}"
set termoption noenhanced
set multiplot layout 2,1 title "{title}"
set grid
set key outside right top
# The same plot width in both panels, whatever their keys.
set lmargin at screen 0.07
set rmargin at screen 0.84
set xlabel "seconds since the first PC started"
set ylabel "MiB/s"
set yrange [0:*]
set xrange [0:{max(run.get("storm_s", 0), 0.5):.2f}]
set title "bytes per second from the data server"
plot {top}
set title "bytes per second from peers"
plot {bottom}
unset multiplot
"""
        done = subprocess.run([gnuplot], input=script, text=True, capture_output=True,
                              check=False)
        if done.returncode != 0:
            print("boot_storm_report: gnuplot failed: " + done.stderr, file=sys.stderr)
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--json", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--peer-fill", default=None)
    args = parser.parse_args()
    data = load(args.json)
    if not data:
        print("boot_storm_report: no figures in %s" % args.json, file=sys.stderr)
        return 1
    peer_fill = load(args.peer_fill) if args.peer_fill else None
    os.makedirs(args.out, exist_ok=True)
    charts = {}
    for run in data.get("runs", []):
        if run["label"].startswith("lone_") and not run["label"].endswith("_1"):
            continue
        name = f"boot_storm_{run['label']}.png"
        if chart(run, os.path.join(args.out, name)):
            charts[run["label"]] = name
    with open(os.path.join(args.out, "boot_storm.md"), "w", encoding="utf-8") as f:
        f.write(markdown(data, peer_fill, charts))
    for line in goals_markdown(data, peer_fill):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
