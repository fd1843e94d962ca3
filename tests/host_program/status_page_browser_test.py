#!/usr/bin/python3
"""The status page of tarnwick-host in a real browser.

  status_page_browser_test.py --server PATH --host PATH --plugin PATH

Starts a real tarnwick-server with two disks and a real tarnwick-host in a
fresh PC directory, reads both disks through NBD with nbdcopy (cold, then
warm), and loads GET / in headless Chromium with a virtual time budget, so
that the page's polls of /host/history are answered and drawn before the DOM
is dumped. Checks: the page is self-contained (it loads nothing but the
history), every disk has its row with its NBD address, the charts hold
points after the reads, and the figures on the page are those of /metrics
(read with the exposition format's own parser).

Chromium is started by scripts/headless_chromium: a fresh profile, none of
its background traffic, the sandbox off only as root. As root the whole test runs in a network namespace of its own, in
which only loopback exists, so nothing can leave the machine whatever the
browser tries. Exit 77 (skipped) when chromium or the metrics parser is
missing outside CI (scripts/setup.sh installs both); in CI that fails.
"""

import argparse
import hashlib
import html.parser
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77
BLOCK = 131072
# Each disk's size: not a whole number of blocks, so the last one is short.
DISKS = (("games", 6 * BLOCK * 8 + 12345), ("tools", 3 * BLOCK * 8 + 512))
# The history's name of each figure: the metric that counts it per disk
# (label "disk"), with its other labels.
METRICS = {
    "nbd_reads": ("tarnwick_host_nbd_reads_total", {}),
    "nbd_read_bytes": ("tarnwick_host_nbd_read_bytes_total", {}),
    "reads_no_wait": ("tarnwick_host_plugin_reads_total", {"wait": "none"}),
    "reads_waited": ("tarnwick_host_plugin_reads_total", {"wait": "waited"}),
    "peer_bytes": ("tarnwick_host_peer_pushed_bytes_total", {}),
    "pulls_sent": ("tarnwick_host_pulls_sent_total", {}),
    "held_blocks": ("tarnwick_host_blocks_seen", {"via": "any"}),
    "capacity_bytes": ("tarnwick_host_cache_capacity_bytes", {}),
}
# Shown per disk; the rest only for all disks together.
DISK_FIGURES = ("nbd_reads", "nbd_read_bytes", "reads_no_wait", "peer_bytes", "held_blocks")
CHARTS = ("chart-read-rate", "chart-no-wait", "chart-peer-rate", "chart-held")
DEADLINE_S = 55


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def in_time(deadline, what):
    if time.monotonic() > deadline:
        raise Failure("out of time: " + what)


class Process:
    """A child whose standard output is read line by line on a thread."""

    def __init__(self, args, cwd, err_path):
        self.err_path = err_path
        self.lines = queue.Queue()
        self.seen = []
        with open(err_path, "wb") as err:
            self.child = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=err,
                                          stdin=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.child.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def wait_line(self, prefix, deadline):
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"no '{prefix}' line; so far: {self.seen}; stderr: {self.stderr()}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise Failure(f"ended before a '{prefix}' line: {self.seen}; "
                              f"stderr: {self.stderr()}")
            self.seen.append(line)
            if line.startswith(prefix):
                return line

    def stderr(self):
        try:
            with open(self.err_path, encoding="utf-8", errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def stop(self):
        if self.child.poll() is None:
            self.child.send_signal(signal.SIGTERM)
            try:
                self.child.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.child.kill()
                self.child.wait()
        return self.child.returncode


def get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.status, answer.headers.get("Content-Type", ""), answer.read()


def metric_values(base):
    """The figures of /metrics, by (history's name of the figure, disk)."""
    from prometheus_client.parser import text_string_to_metric_families
    status, _, body = get(base + "/metrics")
    check(status == 200, f"/metrics answered {status}")
    wanted = {}
    for figure, (name, labels) in METRICS.items():
        wanted.setdefault(name, []).append((figure, labels))
    values = {}
    for family in text_string_to_metric_families(body.decode("utf-8")):
        for sample in family.samples:
            for figure, labels in wanted.get(sample.name, []):
                if all(sample.labels.get(k) == v for k, v in labels.items()):
                    key = (figure, sample.labels.get("disk"))
                    check(key not in values, f"/metrics has {sample.name} twice for {key[1]}")
                    values[key] = sample.value
    return values


def history(base):
    status, content_type, body = get(base + "/host/history")
    check(status == 200 and content_type.startswith("application/json"),
          f"/host/history answered {status} {content_type}")
    return json.loads(body)


class PageParser(html.parser.HTMLParser):
    """What the checks read from a page: the figure cells (with their text),
    the charts, and every tag and attribute that could load something."""

    VOID = {"meta", "link", "br", "img", "input", "hr", "source", "wbr", "col", "area",
            "base", "embed", "param", "track"}

    def __init__(self):
        super().__init__()
        self.stack = []
        self.cells = []   # (attrs, text) of every element with data-figure
        self.charts = {}  # id -> attrs
        self.main = None
        self.ids = {}     # id -> attrs
        self.loads = []   # tags and attributes that fetch something
        self.scripts = []
        self.styles = []
        self._in = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if a.get("id"):
            self.ids[a["id"]] = a
        # A data: URI is inside the page itself.
        for name in ("src", "href", "srcset", "poster", "data", "action", "formaction"):
            if a.get(name) and not a[name].startswith("data:"):
                self.loads.append(f"<{tag} {name}={a[name]}>")
        if tag in ("iframe", "object", "embed", "img", "audio", "video", "base") or (
                tag == "link" and not a.get("href", "").startswith("data:")):
            self.loads.append(f"<{tag}>")
        if tag == "figure" and "chart" in a.get("class", ""):
            self.charts[a.get("id")] = a
        if tag == "main":
            self.main = a
        if tag in ("script", "style"):
            self._in = (tag, [])
        if tag in self.VOID:
            return
        self.stack.append((tag, a, []))

    def handle_endtag(self, tag):
        if self._in and self._in[0] == tag:
            (self.scripts if tag == "script" else self.styles).append("".join(self._in[1]))
            self._in = None
        while self.stack:
            open_tag, attrs, text = self.stack.pop()
            if "data-figure" in attrs:
                self.cells.append((attrs, "".join(text).strip()))
            if self.stack:
                self.stack[-1][2].extend(text)
            if open_tag == tag:
                break

    def handle_data(self, data):
        if self._in:
            self._in[1].append(data)
        if self.stack:
            self.stack[-1][2].append(data)


def parse(page):
    parser = PageParser()
    parser.feed(page)
    parser.close()
    return parser


def check_self_contained(base):
    status, content_type, body = get(base + "/")
    check(status == 200, f"GET / answered {status}")
    check(content_type.replace(" ", "").lower() == "text/html;charset=utf-8",
          f"GET / has content type {content_type!r}")
    page = body.decode("utf-8")
    parsed = parse(page)
    check(not parsed.loads, f"the page loads from elsewhere: {parsed.loads}")
    check(parsed.scripts and parsed.styles, "the page has no inline script or style")
    for style in parsed.styles:
        check("url(" not in style and "@import" not in style, "a style loads from elsewhere")
    script = "".join(parsed.scripts)
    check("/host/history" in script, "the script does not ask for /host/history")
    for word in ("http://", "https://", "//fonts", "import(", "XMLHttpRequest", "WebSocket",
                 "EventSource", "sendBeacon"):
        check(word not in script.replace("http://www.w3.org/2000/svg", ""),
              f"the script holds {word!r}")
    return page


# The browser with its fresh profile and without its own traffic.
HEADLESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                        "headless_chromium")


def chromium_command():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def dump_dom(url, budget_ms):
    done = subprocess.run([HEADLESS, "--window-size=1280,900",
                           f"--virtual-time-budget={budget_ms}", "--dump-dom", url],
                          capture_output=True, timeout=40, check=False, stdin=subprocess.DEVNULL)
    check(done.returncode == 0 and done.stdout,
          f"chromium failed ({done.returncode}): {done.stderr.decode(errors='replace')[-2000:]}")
    return done.stdout.decode("utf-8")


def run(args):
    deadline = time.monotonic() + DEADLINE_S
    work = tempfile.mkdtemp(prefix="tw_page_")
    processes = []
    try:
        images = {}
        disk_args = []
        for name, size in DISKS:
            data = os.urandom(size)
            path = os.path.join(work, name + ".img")
            with open(path, "wb") as f:
                f.write(data)
            images[name] = hashlib.sha256(data).hexdigest()
            disk_args += ["--disk", f"{name}={path}"]
        server = Process([args.server, "--listen", "127.0.0.1:0", "--threads", "4"] + disk_args,
                         work, os.path.join(work, "server.err"))
        processes.append(server)
        address = server.wait_line("listening", deadline).split()[1]

        pc = os.path.join(work, "pc")
        os.mkdir(pc)
        shutil.copy2(args.host, pc)
        shutil.copy2(args.plugin, pc)
        with open(os.path.join(pc, "Tarnwick.ini"), "w", newline="") as f:
            f.write("[local]\r\nnetbar=1\r\n[PluginChannel]\r\n"
                    f"SrvAddr={address}\r\nThreadNum=8\r\nCacheSize=1\r\npfa2=3,1,3\r\n")
        host = Process([os.path.join(pc, os.path.basename(args.host)), "--nbd", "127.0.0.1:0",
                        "--http", "127.0.0.1:0"], pc, os.path.join(work, "host.err"))
        processes.append(host)
        host.wait_line("ready", deadline)
        exports = {}
        http = None
        for line in host.seen:
            if line.startswith("disk "):
                exports[line.split()[1]] = line.split(" export=", 1)[1]
            elif line.startswith("http "):
                http = line.split()[1]
        check(sorted(exports) == sorted(images), f"the host serves {sorted(exports)}")
        base = "http://" + http

        page = check_self_contained(base)
        check('data-figure' in page, "the page has no figure cells")

        # Cold, then warm: the warm copy's reads do not wait.
        for name in images:
            for copy in ("cold", "warm"):
                out = os.path.join(work, f"{name}.{copy}")
                subprocess.run(["nbdcopy", exports[name], out], check=True, timeout=30)
                with open(out, "rb") as f:
                    check(hashlib.sha256(f.read()).hexdigest() == images[name],
                          f"{name} ({copy}) read through NBD differs from its image")
                os.remove(out)

        # The history's last sample catches up with the counters within a
        # second of the reads; from then on both stay as they are. Three
        # samples at least, so that the rate charts have two intervals.
        while True:
            in_time(deadline, "the history never showed the reads")
            metrics = metric_values(base)
            samples = history(base)["samples"]
            total = sum(metrics.get(("nbd_read_bytes", name), 0) for name in images)
            if len(samples) >= 3 and samples[-1]["nbd_read_bytes"] == total and total > 0:
                break
            time.sleep(0.2)

        # 5 s of the page's time: the first poll and two more, 2 s apart.
        dom = parse(dump_dom(base + "/", 5000))
        after = metric_values(base)
        check(after == metrics, "the metrics moved while nothing was read")

        check(dom.main and int(dom.main.get("data-updates", "0")) >= 2,
              f"the page drew {dom.main and dom.main.get('data-updates')} answers, not 2 or more")
        for chart in CHARTS:
            check(chart in dom.charts, f"no chart {chart}")
        points = {c: int(dom.charts[c].get("data-points", "0")) for c in CHARTS}
        # Rates need two samples; the share needs an interval that held reads.
        check(points["chart-read-rate"] >= 2, f"throughput chart points: {points}")
        check(points["chart-peer-rate"] >= 2, f"peer chart points: {points}")
        check(points["chart-no-wait"] >= 1, f"no-wait chart points: {points}")
        check(points["chart-held"] >= 2 * len(images), f"held chart points: {points}")

        rows = {}
        totals = {}
        for attrs, text in dom.cells:
            disk = attrs.get("data-disk")
            if disk is None:
                totals[attrs["data-figure"]] = (attrs, text)
            else:
                rows.setdefault(disk, {})[attrs["data-figure"]] = (attrs, text)
        check(sorted(rows) == sorted(images), f"the page's disks: {sorted(rows)}")
        capacity = after.get(("capacity_bytes", None))
        check(capacity, "/metrics has no capacity")
        check(dom.ids["capacity"].get("data-value") == str(int(capacity) // BLOCK),
              f"capacity {dom.ids['capacity'].get('data-value')} blocks on the page, "
              f"{capacity} bytes in /metrics")
        for name in images:
            cells = rows[name]
            check(cells["export"][1] == exports[name],
                  f"{name}: NBD address {cells['export'][1]!r}, not {exports[name]!r}")
            for figure in DISK_FIGURES:
                want = after.get((figure, name))
                check(want is not None, f"/metrics has no {METRICS[figure][0]} for {name}")
                got = int(cells[figure][0]["data-value"])
                check(got == want, f"{name}: {figure} {got} on the page, {want} in /metrics")
            waited = int(cells["reads_no_wait"][0]["data-waited"])
            check(waited == after.get(("reads_waited", name)),
                  f"{name}: reads waited {waited} on the page, "
                  f"{after.get(('reads_waited', name))} in /metrics")
            check(int(cells["nbd_read_bytes"][0]["data-value"]) >= 2 * dict(DISKS)[name],
                  f"{name}: fewer bytes read than two copies of the disk")
            # Whether a cold block read waited depends on how fast the data
            # server answered; the warm copy's reads never wait.
            check(int(cells["reads_no_wait"][0]["data-value"]) > 0,
                  f"{name}: the warm copy was not counted as reads without waiting")
        for figure in DISK_FIGURES + ("pulls_sent",):
            want = sum(after[(figure, name)] for name in images)
            got = int(totals[figure][0]["data-value"])
            check(got == want, f"all disks: {figure} {got} on the page, {want} in /metrics")
        waited = int(totals["reads_no_wait"][0]["data-waited"])
        want = sum(after[("reads_waited", name)] for name in images)
        check(waited == want, f"all disks: reads waited {waited} on the page, {want} in /metrics")

        check(host.stop() == 0, f"the host ended badly: {host.stderr()}")
        check("Sanitizer" not in host.stderr(), host.stderr())
        print(f"status page: {len(images)} disks, chart points {points}, figures agree")
        return 0
    finally:
        for p in reversed(processes):
            p.stop()
        shutil.rmtree(work, ignore_errors=True)


def isolated(argv):
    """As root: runs this script again in a network namespace of its own,
    with loopback up and nothing else. None when that cannot be done."""
    if os.geteuid() != 0 or os.environ.get("TARNWICK_PAGE_TEST_NETNS") == "1":
        return None
    unshare, ip = shutil.which("unshare"), shutil.which("ip")
    if not unshare or not ip:
        return None
    probe = subprocess.run([unshare, "--net", ip, "link", "set", "lo", "up"],
                           capture_output=True, check=False)
    if probe.returncode != 0:
        return None
    env = dict(os.environ, TARNWICK_PAGE_TEST_NETNS="1")
    inner = f'{ip} link set lo up && exec "$@"'
    return subprocess.run([unshare, "--net", "sh", "-c", inner, "sh", sys.executable,
                           os.path.abspath(__file__)] + argv, env=env, check=False).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    args = parser.parse_args()

    missing = []
    if not chromium_command():
        missing.append("chromium")
    try:
        import prometheus_client.parser  # noqa: F401
    except ImportError:
        missing.append("python3-prometheus-client")
    if missing:
        print(f"status page test: {' and '.join(missing)} not installed "
              "(scripts/setup.sh installs them)")
        return 1 if os.environ.get("CI") else SKIP

    code = isolated(sys.argv[1:])
    if code is not None:
        return code
    if os.environ.get("TARNWICK_PAGE_TEST_NETNS") == "1":
        print("status page test: in a network namespace of its own, loopback only")
    try:
        return run(args)
    except (Failure, subprocess.SubprocessError, OSError, ValueError, KeyError) as e:
        print(f"status page test: FAILED: {type(e).__name__}: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
