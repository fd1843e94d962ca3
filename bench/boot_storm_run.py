#!/usr/bin/python3
"""The boot storm itself, started by bench/boot_storm: a café of network
namespaces whose PCs start one after another and each read the same boot
set through their own tarnwick-host, with and without peers.

The café (soak_cafe.py) has a namespace for the data server and one for
each PC, all on one bridge; every link is shaped on both ends of its veth
(link_shaping.py). tarnwick-server serves one disk of random bytes. A run
starts N hosts, `--interval` seconds apart, each with an empty cache; as
soon as a host is ready, a reader (boot_reader.py, its own process in the
PC's namespace) replays the boot set through the host's NBD export. Every
0.5 s the driver samples each host's /host/status and the server's
/api/stats, for the chart of bytes per second by source. A run ends when
every reader has ended; its hosts are stopped before the next run.

Runs, in order: the lone PC without and with peers (`--lone-passes` each),
then for each N of `--pcs` the storm without and with peers. "With peers"
starts the hosts with --peers auto --peer-interface eth0 --group 1; a host
that does not know those options has its with-peers runs left out (the
report shows them as n/a).

Writes --json with every run's figures. Exits 0 when every read of every
run came back right, 1 when one did not or a run could not be made; goals
are judged by the report, never here. Everything it starts dies with it
(PDEATHSIG), the café and its qdiscs go when it ends, and every wait is
bounded in time. Needs root, /usr/bin/python3 with python3-libnbd for the
readers, iproute2 and tc.
"""

import argparse
import ctypes
import http.client
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import boot_set  # noqa: E402
import link_shaping  # noqa: E402
from soak_cafe import Background, Cafe, CafeError, enter, remove_stale  # noqa: E402

BLOCK = boot_set.BLOCK
MIB = 1 << 20
SAMPLE_EVERY_S = 0.5
DISK_NAME = "disk"
PEER_OPTIONS = ["--peers", "auto", "--peer-interface", "eth0", "--group", "1"]

_libc = ctypes.CDLL(None, use_errno=True)


def _child_setup(netns):
    def setup():
        # PR_SET_PDEATHSIG: nothing outlives the driver. The parent is the
        # spawning thread, so only the main thread spawns.
        _libc.prctl(1, signal.SIGKILL, 0, 0, 0)
        if netns:
            enter(netns)
    return setup


def http_json(address, port, target, timeout_s=5):
    """GET `target` from ADDR:PORT, parsed; run inside the right namespace."""
    connection = http.client.HTTPConnection(address, port, timeout=timeout_s)
    try:
        connection.request("GET", target, headers={"Connection": "close"})
        response = connection.getresponse()
        body = response.read()
        if response.status != 200:
            raise RuntimeError("GET %s: HTTP %d" % (target, response.status))
        return json.loads(body)
    finally:
        connection.close()


def flatten(value, prefix=""):
    """The numbers of a JSON value by dotted path."""
    out = {}
    if isinstance(value, dict):
        for key, item in value.items():
            out.update(flatten(item, "%s%s." % (prefix, key)))
    elif isinstance(value, list):
        for i, item in enumerate(value):
            out.update(flatten(item, "%s%d." % (prefix, i)))
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        out[prefix[:-1]] = value
    return out


# -- what the figures are read from --------------------------------------
#
# The server's /api/stats and the hosts' /host/status grow new counts over
# time; these read the ones that are there and say which they used.

def server_total(stats, own_address=None):
    """(bytes sent in all, what it counts) from flattened /api/stats. Where
    the server counts every byte written to each PC (by_pc: data replies,
    digest lists and HTTP answers alike), their sum, less what went to
    `own_address` (the driver's own queries); else its data replies, with
    any digest bytes it counts."""
    per_pc = {k[len("by_pc."):-len(".bytes")]: v for k, v in stats.items()
              if k.startswith("by_pc.") and k.endswith(".bytes")}
    if per_pc:
        return (sum(v for a, v in per_pc.items() if a != own_address),
                "by_pc bytes: every byte written to the PCs, digest lists included")
    if "bytes_sent" in stats:
        return stats["bytes_sent"], "bytes_sent"
    data = sum(v for k, v in stats.items() if k.startswith("data_bytes_sent."))
    digests = [k for k in stats if "digest" in k and "bytes" in k]
    if digests:
        return data + sum(stats[k] for k in digests), "data_bytes_sent + " + ", ".join(digests)
    return data, "data_bytes_sent: data replies only (this server counts no digest bytes)"


def server_bytes_of(stats, address):
    """Bytes the server sent to the PC at `address`, or None when the
    server does not count by PC."""
    for key in ("by_pc.%s.bytes" % address, "by_pc.%s.data_bytes" % address, "by_pc.%s" % address):
        if key in stats:
            return stats[key]
    return None


def host_bytes_of(disk_status):
    """(bytes from the server, bytes from peers, how) of one disk's entry of
    /host/status, flattened: byte counts where the host gives them, else
    its tally of blocks brought in by reads and pushed, × 128 KiB."""
    def find(*words):
        for key in sorted(disk_status):
            if "bytes" in key and all(any(w in key for w in group) for group in words):
                return key
        return None
    peer_key = find(("push", "peer"))
    peer = disk_status.get(peer_key) if peer_key else None
    if peer is None:
        peer = disk_status.get("blocks.pushed", 0) * BLOCK
        peer_key = "the host's blocks pushed × 128 KiB"
    else:
        peer_key = "the host's " + peer_key
    server = disk_status.get("blocks.read", 0) * BLOCK
    return server, peer, (peer_key, "the host's blocks read × 128 KiB")


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    rank = max(0, min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1)))))
    return ordered[rank]


# The PCs' start order when shuffled: fixed, so that runs compare.
START_ORDER_SEED = 20270102


class Sampler:
    """GETs one target every SAMPLE_EVERY_S from inside a namespace until
    stopped or `limit_s` passed; keeps (time, flattened answer)."""

    def __init__(self, netns, address, port, target, pick, limit_s):
        self.samples = []
        self.errors = 0
        self._stop = threading.Event()
        self._task = Background(netns, self._loop, address, port, target, pick, limit_s)

    def _loop(self, address, port, target, pick, limit_s):
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            # One more once stopped: the counts as the reads ended.
            last = self._stop.is_set()
            try:
                answer = http_json(address, port, target)
                self.samples.append((time.monotonic(), pick(answer)))
            except Exception:  # a host still starting or gone: a gap
                self.errors += 1
            if last:
                break
            self._stop.wait(SAMPLE_EVERY_S)

    def stop(self):
        self._stop.set()
        try:
            self._task.result(10)
        except Exception:
            pass
        return self.samples


def disk_entry(status):
    for disk in status.get("disks", []):
        if disk.get("name") == DISK_NAME:
            return flatten(disk)
    return {}


class Storm:
    def __init__(self, args):
        self.args = args
        self.disk_bytes = args.disk_mib * MIB
        self.pc_count = max(args.pcs + [1])
        self.cafe = Cafe(args.cafe_pid or os.getpid(),
                         ["srv"] + ["pc%d" % i for i in range(1, self.pc_count + 1)])
        self.scratch = args.scratch
        self.children = []
        self.shaped = []
        self.server = None
        self.server_endpoint = None
        self.image = os.path.join(self.scratch, "disk.img")
        self.trace = os.path.join(self.scratch, "boot_set.txt")
        self.reads = []
        self.failures = []

    # -- processes ---------------------------------------------------------

    def spawn(self, argv, out, err, netns, cwd=None):
        process = subprocess.Popen(argv, stdout=open(out, "ab"), stderr=open(err, "ab"),
                                   stdin=subprocess.DEVNULL, cwd=cwd,
                                   preexec_fn=_child_setup(netns))
        self.children.append(process)
        return process

    @staticmethod
    def stop(process, wait_s=10):
        if process.poll() is not None:
            return process.returncode
        process.terminate()
        try:
            return process.wait(wait_s)
        except subprocess.TimeoutExpired:
            process.kill()
            return process.wait(5)

    # -- the café ------------------------------------------------------------

    def make(self):
        remove_stale()
        try:
            self.cafe.make()
        except (CafeError, OSError, subprocess.SubprocessError) as error:
            raise CafeError("cannot make the café: %s" % error)
        for name in self.cafe.names:
            rate = self.args.server_bits if name == "srv" else self.args.pc_bits
            # Both ends: what the machine sends, and what the switch sends it.
            for netns, dev in ((self.cafe.netns(name), "eth0"), (self.cafe.switch, "p-" + name)):
                link_shaping.shape(netns, dev, rate)
                self.shaped.append((netns, dev))

    def make_disk(self):
        with open(self.image, "wb") as f:
            left = self.disk_bytes
            while left:
                chunk = os.urandom(min(left, 16 * MIB))
                f.write(chunk)
                left -= len(chunk)
        self.reads = boot_set.boot_set(self.disk_bytes)
        boot_set.write_trace(self.trace, self.reads)

    def start_server(self):
        ready = os.path.join(self.scratch, "server.ready")
        argv = [self.args.server, "--listen", "%s:0" % self.cafe.addresses["srv"],
                "--ready-file", ready, "--disk", "%s=%s:1" % (DISK_NAME, self.image),
                "--threads", "4"] + self.args.server_option
        self.server = self.spawn(argv, os.path.join(self.scratch, "server.out"),
                                 os.path.join(self.scratch, "server.err"), self.cafe.netns("srv"))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(ready) and os.path.getsize(ready) > 0:
                with open(ready) as f:
                    self.server_endpoint = f.read().split()[0]
                return
            if self.server.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError("the server did not start: %s" % self._tail("server.err"))

    def _tail(self, name, directory=None):
        try:
            with open(os.path.join(directory or self.scratch, name), errors="replace") as f:
                return f.read()[-1500:]
        except OSError:
            return ""

    def server_stats(self):
        address, port = self.server_endpoint.rsplit(":", 1)
        return flatten(Background(self.cafe.netns("srv"), http_json, address, int(port),
                                  "/api/stats").result(20))

    def host_knows_peers(self):
        done = subprocess.run([self.args.host, "--help"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=20)
        text = done.stdout.decode(errors="replace")
        return all(option in text for option in ("--peers", "--peer-interface", "--group"))

    # -- one run -------------------------------------------------------------

    def pc_directory(self, run_dir, name):
        directory = os.path.join(run_dir, name)
        os.makedirs(directory)
        for path in (self.args.host, self.args.plugin):
            target = os.path.join(directory, os.path.basename(path))
            try:
                os.link(path, target)
            except OSError:
                shutil.copy2(path, target)
        with open(os.path.join(directory, "Tarnwick.ini"), "wb") as ini:
            ini.write(("[local]\r\nnetbar=1\r\n[PluginChannel]\r\nSrvAddr=%s\r\n"
                       "ThreadNum=8\r\nCacheSize=%d\r\npfa2=3,1,3\r\n"
                       % (self.server_endpoint, self.args.cache_gib)).encode())
        return directory

    def run(self, label, count, peers):
        """One storm of `count` PCs; its figures."""
        args = self.args
        run_dir = os.path.join(self.scratch, label)
        os.makedirs(run_dir)
        names = ["pc%d" % i for i in range(1, count + 1)]
        if args.start_order == "shuffled":
            # A café's PCs start in no order of their addresses.
            random.Random(START_ORDER_SEED + count).shuffle(names)
        link_s = self.disk_bytes * 8 / min(args.server_bits, args.pc_bits)
        # Without peers the server's link carries every copy: N disks, and
        # room for twice that, plus the starts.
        limit_s = 60 + count * args.interval + 4 * count * link_s
        print("boot_storm: %s: %d PC(s) %s peers" % (label, count, "with" if peers else "without"),
              flush=True)

        stats_before = self.server_stats()
        wire_before = link_shaping.stats(self.cafe.netns("srv"), "eth0")["sent_bytes"]
        address, port = self.server_endpoint.rsplit(":", 1)
        server_sampler = Sampler(self.cafe.netns("srv"), address, int(port), "/api/stats",
                                 flatten, limit_s + 30)
        pcs = []
        for i, name in enumerate(names):
            pcs.append({"name": name, "address": self.cafe.addresses[name],
                        "netns": self.cafe.netns(name), "dir": self.pc_directory(run_dir, name),
                        "slot": i * args.interval, "host": None, "reader": None,
                        "sampler": None, "http": None, "uri": None})
        t0 = time.monotonic()
        deadline = t0 + limit_s
        try:
            self._drive(pcs, peers, t0, deadline)
        finally:
            samples = {pc["name"]: pc["sampler"].stop() if pc["sampler"] else [] for pc in pcs}
            server_samples = server_sampler.stop()
            for pc in pcs:
                if pc["reader"] is not None:
                    self.stop(pc["reader"])
            host_status = {}
            for pc in pcs:
                if pc["host"] is not None:
                    code = self.stop(pc["host"])
                    host_status[pc["name"]] = code
        wire_after = link_shaping.stats(self.cafe.netns("srv"), "eth0")["sent_bytes"]
        stats_after = self.server_stats()
        return self._figures(label, count, peers, pcs, t0, samples, server_samples,
                             stats_before, stats_after, wire_after - wire_before, host_status)

    def _drive(self, pcs, peers, t0, deadline):
        args = self.args
        while True:
            now = time.monotonic()
            if now > deadline:
                raise RuntimeError("the run did not end within %.0f s" % (deadline - t0))
            busy = False
            for pc in pcs:
                if pc["host"] is None:
                    busy = True
                    if now >= t0 + pc["slot"]:
                        argv = [os.path.join(pc["dir"], "tarnwick-host"),
                                "--nbd", "%s:0" % pc["address"], "--http", "%s:0" % pc["address"],
                                "--app", "1"] + (PEER_OPTIONS if peers else [])
                        pc["host_start"] = time.monotonic()
                        pc["host"] = self.spawn(argv, os.path.join(pc["dir"], "out"),
                                                os.path.join(pc["dir"], "err"), pc["netns"],
                                                cwd=pc["dir"])
                    continue
                if pc["host"].poll() is not None:
                    raise RuntimeError("%s's host exited (status %s): %s" % (
                        pc["name"], pc["host"].returncode, self._tail("err", pc["dir"])))
                if pc["reader"] is None:
                    busy = True
                    self._start_reader(pc)
                    continue
                if pc["reader"].poll() is None:
                    busy = True
            if not busy:
                return
            time.sleep(0.02)

    def _start_reader(self, pc):
        """Starts the PC's reader once its host says it is ready."""
        try:
            with open(os.path.join(pc["dir"], "out"), errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            return
        if "ready" not in lines:
            if time.monotonic() - pc["host_start"] > 60:
                raise RuntimeError("%s's host did not start: %s" % (
                    pc["name"], self._tail("err", pc["dir"])))
            return
        pc["ready"] = time.monotonic()
        for line in lines:
            if line.startswith("disk %s " % DISK_NAME):
                pc["uri"] = line.split(" export=", 1)[1]
            elif line.startswith("http "):
                pc["http"] = line.split()[1]
        if not pc["uri"] or not pc["http"]:
            raise RuntimeError("%s's host names no export of %s or no HTTP endpoint: %s" % (
                pc["name"], DISK_NAME, lines))
        pc["result"] = os.path.join(pc["dir"], "reads.json")
        argv = ["/usr/bin/python3", os.path.join(HERE, "boot_reader.py"), "--uri", pc["uri"],
                "--image", self.image, "--trace", self.trace, "--out", pc["result"],
                "--depth", str(self.args.depth), "--timeout", "600"]
        pc["reader"] = self.spawn(argv, os.path.join(pc["dir"], "reader.out"),
                                  os.path.join(pc["dir"], "reader.err"), pc["netns"])
        address, port = pc["http"].rsplit(":", 1)
        pc["sampler"] = Sampler(pc["netns"], address, int(port), "/host/status",
                                disk_entry, 1200)

    # -- figures -------------------------------------------------------------

    def _figures(self, label, count, peers, pcs, t0, samples, server_samples,
                 stats_before, stats_after, wire_bytes, host_status):
        args = self.args
        distinct = boot_set.distinct_blocks(self.reads)
        limit_s = distinct * BLOCK * 8 / args.pc_bits
        own = self.cafe.addresses["srv"]
        total_after, counted = server_total(stats_after, own)
        total_before, _ = server_total(stats_before, own)
        server_bytes = total_after - total_before
        failures = []
        per_pc = []
        latencies = []
        for pc in pcs:
            figures = {"name": pc["name"], "address": pc["address"],
                       "host_start_s": round(pc["host_start"] - t0, 3),
                       "ready_s": round(pc["ready"] - t0, 3)}
            try:
                with open(pc["result"]) as f:
                    result = json.load(f)
            except (OSError, ValueError, KeyError):
                result = {"errors": ["no result: %s" % self._tail("reader.err", pc["dir"])]}
            errors = result.get("errors", [])
            if errors or result.get("bytes_wrong") or result.get("reads") != len(self.reads):
                failures.append("%s: %d of %d reads, %d wrong bytes, errors %s, wrong reads %s" % (
                    pc["name"], result.get("reads", 0), len(self.reads),
                    result.get("bytes_wrong", 0), errors[:3], result.get("wrong_reads", [])[:3]))
            if host_status.get(pc["name"]) not in (0, None):
                failures.append("%s's host stopped with status %s: %s" % (
                    pc["name"], host_status[pc["name"]], self._tail("err", pc["dir"])))
            if "start" in result:
                boot_s = result["end"] - result["start"]
                figures.update({"boot_start_s": round(result["start"] - t0, 3),
                                "boot_s": round(boot_s, 3), "over_limit": round(boot_s / limit_s, 3)})
                own = [v for v in result["latencies_us"] if v is not None]
                latencies += own
                figures.update({"p50_us": percentile(own, 0.5), "p99_us": percentile(own, 0.99)})
            figures.update({"reads": result.get("reads", 0), "bytes_verified": result.get("bytes", 0),
                            "bytes_wrong": result.get("bytes_wrong", 0)})
            per_pc.append(figures)

        series, sources = self._series(pcs, t0, samples, server_samples, stats_before)
        for figures in per_pc:
            s = series.get(figures["name"]) or {}
            figures["server_bytes"] = s.get("server_bytes")
            figures["peer_bytes"] = s.get("peer_bytes")
            # The host's own counts of its pulls on misses, at the end.
            own = samples.get(figures["name"]) or []
            last_status = own[-1][1] if own else {}
            figures["pulls"] = {key[len("pulls."):]: value for key, value in last_status.items()
                                if key.startswith("pulls.")}
            # Who pushed to it, where the host counts that.
            figures["pushed_by"] = {key[len("bytes.pushed_by."):]: value
                                    for key, value in last_status.items()
                                    if key.startswith("bytes.pushed_by.")}
        for figures in per_pc:
            # What it pushed to the others, by their counts.
            figures["pushed_to_peers_bytes"] = sum(
                other["pushed_by"].get(figures["address"], 0) for other in per_pc)
        over = [p["over_limit"] for p in per_pc if "over_limit" in p]
        return {
            "label": label,
            "pcs": count,
            "peers": peers,
            "host_options": PEER_OPTIONS if peers else [],
            "passed": not failures,
            "failures": failures,
            "disk_bytes": self.disk_bytes,
            "server_bytes": server_bytes,
            "server_bytes_counted": counted,
            "server_bytes_over_disk": round(server_bytes / self.disk_bytes, 4),
            "server_wire_bytes": wire_bytes,
            "server_wire_over_disk": round(wire_bytes / self.disk_bytes, 4),
            "limit_s": round(limit_s, 3),
            "storm_s": round(max((p.get("boot_start_s", 0) + p.get("boot_s", 0) for p in per_pc),
                                 default=0), 3),
            "over_limit": {"median": round(statistics.median(over), 3) if over else None,
                           "worst": max(over) if over else None},
            "latency_us": {"p50": percentile(latencies, 0.5), "p99": percentile(latencies, 0.99),
                           "reads": len(latencies)},
            "per_pc": per_pc,
            "sources": sources,
            "series": {name: s["points"] for name, s in series.items()},
        }

    def _series(self, pcs, t0, samples, server_samples, stats_before):
        """Per PC, [t, server bytes/s, peer bytes/s] between samples, and
        the totals at the end; with where the figures came from."""
        by_pc = any(server_bytes_of(s, pcs[0]["address"]) is not None
                    for _, s in server_samples) if pcs else False
        out = {}
        how = None
        for pc in pcs:
            own = samples.get(pc["name"]) or []
            if not own:
                continue
            points = []
            # The host counts from nothing; the server from before the run.
            base = (server_bytes_of(stats_before, pc["address"]) or 0) if by_pc else 0
            last = (pc["host_start"], base, 0)
            for t, status in own:
                server, peer, how = host_bytes_of(status)
                if by_pc:
                    # The server's own count at the nearest sample before.
                    before = [s for ts, s in server_samples if ts <= t] or [server_samples[0][1]]
                    server = server_bytes_of(before[-1], pc["address"]) or 0
                if last is not None and t > last[0]:
                    dt = t - last[0]
                    points.append([round(t - t0, 2), round((server - last[1]) / dt),
                                   round((peer - last[2]) / dt)])
                last = (t, server, peer)
            out[pc["name"]] = {"points": points, "server_bytes": last[1] - base,
                               "peer_bytes": last[2]}
        total = []
        own = self.cafe.addresses["srv"]
        timeline = [(t0, stats_before)] + server_samples
        for (ta, a), (tb, b) in zip(timeline, timeline[1:]):
            if tb > ta:
                total.append([round(tb - t0, 2), round((server_total(b, own)[0]
                                                       - server_total(a, own)[0]) / (tb - ta))])
        out["server_total"] = {"points": total}
        sources = {"per_pc_server": "the server's by_pc" if by_pc else (how[1] if how else ""),
                   "per_pc_peers": how[0] if how else "",
                   "server_total": server_total(server_samples[-1][1], own)[1]
                   if server_samples else ""}
        return out, sources

    # -- the whole -------------------------------------------------------

    def storm(self):
        load_before = [round(v, 2) for v in os.getloadavg()]
        self.make()
        self.make_disk()
        self.start_server()
        knows_peers = self.host_knows_peers()
        if not knows_peers:
            print("boot_storm: tarnwick-host has no --peers/--peer-interface/--group: "
                  "the with-peers runs are left out", flush=True)
        with_peers = knows_peers and not self.args.skip_peers
        runs = []
        plan = []
        for i in range(1, self.args.lone_passes + 1):
            plan.append(("lone_without_%d" % i, 1, False))
            if with_peers:
                plan.append(("lone_with_%d" % i, 1, True))
        for count in self.args.pcs:
            plan.append(("n%d_without" % count, count, False))
            if with_peers:
                plan.append(("n%d_with" % count, count, True))
        for label, count, peers in plan:
            result = self.run(label, count, peers)
            runs.append(result)
            self.failures += ["%s: %s" % (label, f) for f in result["failures"]]
            print("boot_storm: %s: server %.2f disks (wire %.2f), boot/limit median %s worst %s, "
                  "p50 %s µs p99 %s µs%s" % (
                      label, result["server_bytes_over_disk"], result["server_wire_over_disk"],
                      result["over_limit"]["median"], result["over_limit"]["worst"],
                      result["latency_us"]["p50"], result["latency_us"]["p99"],
                      "" if result["passed"] else "; FAILED"), flush=True)
        args = self.args
        return {
            "mode": "quick" if args.quick else "full",
            "passed": not self.failures,
            "failures": self.failures,
            "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
            "cores": os.cpu_count(),
            # Other work on the machine shows here.
            "load_avg": {"before": load_before, "after": [round(v, 2) for v in os.getloadavg()]},
            "disk_bytes": self.disk_bytes,
            "server_bits_per_s": args.server_bits,
            "pc_bits_per_s": args.pc_bits,
            "interval_s": args.interval,
            "start_order": args.start_order,
            "depth": args.depth,
            "cache_gib": args.cache_gib,
            "server_options": args.server_option,
            "peers_available": knows_peers,
            "peers_run": with_peers,
            "boot_set": {"seed": boot_set.SEED, "digest": boot_set.digest(self.reads),
                         "reads": len(self.reads),
                         "bytes": sum(length for _, length in self.reads),
                         "distinct_blocks": boot_set.distinct_blocks(self.reads),
                         "random_4k_reads": sum(1 for _, n in self.reads if n == boot_set.SECTOR)},
            "runs": runs,
        }

    def cleanup(self):
        running = [p for p in reversed(self.children) if p.poll() is None]
        for process in running:
            try:
                process.terminate()
            except OSError:
                pass
        deadline = time.monotonic() + 5
        for process in running:
            try:
                process.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                try:
                    process.wait(2)
                except subprocess.TimeoutExpired:
                    pass
        for netns, dev in self.shaped:
            try:
                link_shaping.clear(netns, dev)
            except (link_shaping.ShapingError, OSError, subprocess.SubprocessError):
                pass  # the namespace's removal takes the qdisc with it
        left = self.cafe.remove_all()
        if left:
            print("boot_storm: could not remove %s" % " ".join(left), file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--pcs", default="8,16", help="the storms' PC counts, e.g. 8,16")
    parser.add_argument("--disk-mib", type=int, default=512)
    parser.add_argument("--server-mbit", type=float, default=1000)
    parser.add_argument("--pc-mbit", type=float, default=1000)
    parser.add_argument("--interval", type=float, default=1.0)
    parser.add_argument("--start-order", choices=("address", "shuffled"), default="address")
    parser.add_argument("--depth", type=int, default=4)
    parser.add_argument("--lone-passes", type=int, default=3)
    parser.add_argument("--cache-gib", type=int, default=1)
    parser.add_argument("--skip-peers", action="store_true")
    parser.add_argument("--server-option", action="append", default=[],
                        help="one more option for tarnwick-server (repeatable)")
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--cafe-pid", type=int, default=0)
    args = parser.parse_args()
    try:
        args.pcs = sorted({int(n) for n in args.pcs.split(",") if n.strip()})
    except ValueError:
        parser.error("--pcs takes PC counts separated by commas")
    if not args.pcs or min(args.pcs) < 1 or max(args.pcs) > 200:
        parser.error("--pcs takes counts from 1 to 200")
    if args.disk_mib < 1 or args.server_mbit <= 0 or args.pc_mbit <= 0 or args.depth < 1 \
            or args.interval < 0 or args.lone_passes < 0 or args.cache_gib < 1:
        parser.error("sizes, speeds, depth and cache must be positive")
    if args.cache_gib * 1024 < args.disk_mib:
        parser.error("the cache (--cache-gib) must hold the disk")
    args.server_bits = int(args.server_mbit * 1e6)
    args.pc_bits = int(args.pc_mbit * 1e6)

    def on_signal(number, frame):
        for other in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(other, signal.SIG_IGN)
        raise KeyboardInterrupt("signal %d" % number)
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, on_signal)

    storm = Storm(args)
    try:
        result = storm.storm()
    except KeyboardInterrupt:
        storm.cleanup()
        return 130
    except Exception as error:
        storm.cleanup()
        print("boot_storm: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        return 1
    storm.cleanup()
    with open(args.json, "w") as out:
        json.dump(result, out, indent=1)
    for failure in result["failures"]:
        print("boot_storm: FAIL: %s" % failure, file=sys.stderr)
    return 0 if result["passed"] else 1


if __name__ == "__main__":
    sys.exit(main())
