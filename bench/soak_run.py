#!/usr/bin/env python3
"""The soak itself, started by bench/soak: readers over NBD against a host
whose data server is restarted with fault knobs, checked byte for byte,
while peer PCs in the same café pull blocks from it and push it theirs.

The café (soak_cafe.py) has a namespace for the server, one for the soaked
PC and one for each peer; every process runs in its machine's namespace and
so does every socket of the driver's (readers, pulls, status queries, each
on a thread that joined that namespace). Standard library only. Everything
it starts dies with it (PDEATHSIG), the café goes when it ends, and every
loop is bounded in time.
"""

import argparse
import ctypes
import http.client
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from soak_cafe import Background, Cafe, CafeError, enter, in_namespace, remove_stale

NBD_GREETING_MAGIC = 0x4E42444D41474943
NBD_OPTION_MAGIC = 0x49484156454F5054
NBD_OPTION_REPLY_MAGIC = 0x3E889045565A9
NBD_REQUEST_MAGIC = 0x25609513
NBD_SIMPLE_REPLY_MAGIC = 0x67446698
NBD_OPT_GO = 7
NBD_OPT_ABORT = 2
NBD_REP_ACK = 1
NBD_REP_INFO = 3
NBD_CMD_READ = 0
NBD_CMD_DISC = 2
NBD_FLAG_FIXED_NEWSTYLE = 1
NBD_FLAG_NO_ZEROES = 2

MIB = 1 << 20
GIB = 1 << 30
BLOCK = 131072
SERVER_PORT = 48600
NBD_PORT = 10809
HTTP_PORT = 8715

_libc = ctypes.CDLL(None, use_errno=True)


def _child_setup(netns):
    def setup():
        # PR_SET_PDEATHSIG: nothing outlives the soak, however it ends. The
        # parent is the spawning thread, so only the main thread spawns.
        _libc.prctl(1, signal.SIGKILL, 0, 0, 0)
        if netns:
            enter(netns)
    return setup


class ProtocolError(Exception):
    """The host sent what NBD does not allow: a product fault, never a fault
    the soak injected."""


class Closed(Exception):
    """The connection ended or failed (the host may close on a fault)."""


def recv_exactly(sock, count):
    parts = []
    while count > 0:
        try:
            chunk = sock.recv(min(count, 4 * MIB))
        except socket.timeout:
            raise
        except OSError as error:
            raise Closed(str(error))
        if not chunk:
            raise Closed("end of stream")
        parts.append(chunk)
        count -= len(chunk)
    return b"".join(parts)


class NbdConnection:
    """A fixed-newstyle client, one read in flight at a time."""

    def __init__(self, host, port, name, timeout_s):
        self.sock = socket.create_connection((host, port), timeout=timeout_s)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.cookie = 0
        self.size = None
        self._handshake(name)

    def _handshake(self, name):
        greeting = recv_exactly(self.sock, 18)
        magic, option_magic, flags = struct.unpack(">QQH", greeting)
        if magic != NBD_GREETING_MAGIC or option_magic != NBD_OPTION_MAGIC:
            raise ProtocolError("bad greeting %r" % greeting)
        if not flags & NBD_FLAG_FIXED_NEWSTYLE:
            raise ProtocolError("not fixed newstyle")
        client_flags = NBD_FLAG_FIXED_NEWSTYLE | (flags & NBD_FLAG_NO_ZEROES)
        self.sock.sendall(struct.pack(">I", client_flags))
        name_bytes = name.encode()
        data = struct.pack(">I", len(name_bytes)) + name_bytes + struct.pack(">H", 0)
        self.sock.sendall(struct.pack(">QII", NBD_OPTION_MAGIC, NBD_OPT_GO, len(data)) + data)
        while True:
            header = recv_exactly(self.sock, 20)
            magic, option, reply_type, length = struct.unpack(">QIII", header)
            if magic != NBD_OPTION_REPLY_MAGIC or option != NBD_OPT_GO:
                raise ProtocolError("bad option reply %r" % header)
            body = recv_exactly(self.sock, length) if length else b""
            if reply_type == NBD_REP_INFO and len(body) >= 12:
                info_type, = struct.unpack(">H", body[:2])
                if info_type == 0:
                    self.size, = struct.unpack(">Q", body[2:10])
            elif reply_type == NBD_REP_ACK:
                break
            elif reply_type & 0x80000000:
                raise Closed("export refused: type %#x %r" % (reply_type, body))
        if self.size is None:
            raise ProtocolError("no export size before the acknowledgement")

    def read(self, offset, length):
        """The bytes, or (error, None) for an NBD error reply."""
        self.cookie += 1
        cookie = self.cookie
        try:
            self.sock.sendall(struct.pack(">IHHQQI", NBD_REQUEST_MAGIC, 0, NBD_CMD_READ,
                                          cookie, offset, length))
        except OSError as error:
            raise Closed(str(error))
        header = recv_exactly(self.sock, 16)
        magic, error, reply_cookie = struct.unpack(">IIQ", header)
        if magic != NBD_SIMPLE_REPLY_MAGIC:
            raise ProtocolError("bad reply magic %#x" % magic)
        if reply_cookie != cookie:
            raise ProtocolError("reply for cookie %d, %d was asked" % (reply_cookie, cookie))
        if error:
            return error, None
        return 0, recv_exactly(self.sock, length)

    def close(self, polite=True):
        try:
            if polite:
                self.sock.sendall(struct.pack(">IHHQQI", NBD_REQUEST_MAGIC, 0, NBD_CMD_DISC,
                                              0, 0, 0))
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


class Stats:
    """One PC's reads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reads_ok = 0
        self.reads_failed = 0           # NBD error replies or closed connections
        self.reads_failed_healthy = 0   # of those, outside the fault window
        self.error_replies = 0
        self.closed_mid_read = 0
        self.reads_timed_out = 0        # no answer within the read time-out
        self.reads_aborted_at_stop = 0
        self.connects = 0
        self.connect_failures = 0
        self.bytes_verified = 0
        self.bytes_wrong = 0
        self.wrong_reads = []
        self.protocol_errors = []
        self.last_ok = time.monotonic()
        self.longest_gap_s = 0.0

    def figures(self):
        """What a report says of these reads."""
        return {
            "reads_ok": self.reads_ok,
            "reads_failed": self.reads_failed,
            "reads_failed_after_settle": self.reads_failed_healthy,
            "reads_timed_out": self.reads_timed_out,
            "connects": self.connects,
            "connect_failures": self.connect_failures,
            "bytes_verified": self.bytes_verified,
            "bytes_wrong": self.bytes_wrong,
            "wrong_reads": self.wrong_reads,
            "protocol_errors": self.protocol_errors[:20],
        }


SIZES = [4096, 8192, 16384, 65536, 131072, 262144, 524288, 1048576]


class Pc:
    """One PC of the café: its host, its namespace and what was seen of it.
    `read_bytes` bounds the readers' ranges to the start of each disk (None:
    the whole disk); `pull_bytes` bounds the ranges it pulls."""

    def __init__(self, number, name, netns, address, readers, read_bytes, pull_bytes, pause_s):
        self.number = number    # 0 for the soaked PC
        self.soaked = number == 0
        self.name = name
        self.netns = netns
        self.address = address
        self.reader_count = readers
        self.read_bytes = read_bytes
        self.pull_bytes = pull_bytes
        self.pause_s = pause_s
        self.ring = []          # whom it pulls from
        self.process = None
        self.stats = Stats()
        self.rss_peak = 0
        self.rss_peak_t_s = None   # when the sampler saw it
        self.died = None
        self.pulls = {"sent": 0, "failed": 0, "messages": 0, "offsets": 0, "stalls": 0}
        self.pull_errors = []
        self.blocks = None
        self.final = None

    def limit(self, disk):
        return min(disk["size"], self.read_bytes or disk["size"])


class Reader(threading.Thread):
    def __init__(self, index, soak, pc):
        super().__init__(name="%s-reader-%d" % (pc.name, index), daemon=True)
        self.index = index
        self.soak = soak
        self.pc = pc
        self.random = random.Random(soak.seed * 1000 + pc.number * 100 + index)
        self.connection = None
        self.conn_lock = threading.Lock()

    def abort(self):
        with self.conn_lock:
            if self.connection is not None:
                try:
                    self.connection.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _range(self, size):
        if self.random.random() < 0.5:
            length = self.random.choice(SIZES)
        else:
            length = self.random.randrange(4096, MIB + 1)
        length = min(length, size)
        if self.random.random() < 0.8:
            offset = self.random.randrange(0, (size - length) // 512 + 1) * 512
        else:
            offset = self.random.randrange(0, size - length + 1)
        return offset, length

    def run(self):
        soak, pc, stats = self.soak, self.pc, self.pc.stats
        disk = soak.disks[self.index % len(soak.disks)]
        try:
            enter(pc.netns)
        except OSError as error:
            with stats.lock:
                stats.protocol_errors.append("%s cannot join its namespace: %s" % (self.name, error))
            return
        limit = pc.limit(disk)
        while not soak.stop_readers.is_set() and time.monotonic() < soak.reader_deadline:
            if self.connection is None:
                try:
                    connection = NbdConnection(pc.address, NBD_PORT, disk["name"],
                                               soak.read_timeout_s)
                except ProtocolError as error:
                    with stats.lock:
                        stats.protocol_errors.append("%s handshake: %s" % (disk["name"], error))
                    soak.stop_readers.wait(0.5)
                    continue
                except (Closed, OSError):
                    with stats.lock:
                        stats.connect_failures += 1
                    soak.stop_readers.wait(0.2)
                    continue
                if connection.size != disk["size"]:
                    with stats.lock:
                        stats.protocol_errors.append("%s: size %d, the image has %d" % (
                            disk["name"], connection.size, disk["size"]))
                    connection.close()
                    soak.stop_readers.wait(0.5)
                    continue
                with self.conn_lock:
                    self.connection = connection
                with stats.lock:
                    stats.connects += 1
            offset, length = self._range(limit)
            try:
                error, data = self.connection.read(offset, length)
            except socket.timeout:
                self._drop(polite=False)
                with stats.lock:
                    if soak.stop_readers.is_set():
                        stats.reads_aborted_at_stop += 1
                    else:
                        stats.reads_timed_out += 1
                continue
            except Closed:
                self._drop(polite=False)
                with stats.lock:
                    if soak.stop_readers.is_set():
                        stats.reads_aborted_at_stop += 1
                    else:
                        self._count_failed()
                        stats.closed_mid_read += 1
                soak.stop_readers.wait(0.05)
                continue
            except ProtocolError as error:
                self._drop(polite=False)
                with stats.lock:
                    stats.protocol_errors.append("%s @%d+%d: %s" % (disk["name"], offset, length, error))
                continue
            if error:
                with stats.lock:
                    self._count_failed()
                    stats.error_replies += 1
                continue
            expected = os.pread(disk["fd"], length, offset)
            now = time.monotonic()
            with stats.lock:
                stats.longest_gap_s = max(stats.longest_gap_s, now - stats.last_ok)
                stats.last_ok = now
                if data == expected:
                    stats.reads_ok += 1
                    stats.bytes_verified += length
                else:
                    wrong = sum(1 for a, b in zip(data, expected) if a != b)
                    stats.bytes_wrong += wrong
                    if len(stats.wrong_reads) < 20:
                        stats.wrong_reads.append({"disk": disk["name"], "offset": offset,
                                                  "length": length, "wrong_bytes": wrong})
            if pc.pause_s:
                soak.stop_readers.wait(pc.pause_s)
        self._drop(polite=True)

    def _count_failed(self):
        stats = self.pc.stats
        stats.reads_failed += 1
        if not self.soak.faults_on.is_set() and self.soak.settled.is_set():
            stats.reads_failed_healthy += 1

    def _drop(self, polite):
        with self.conn_lock:
            if self.connection is not None:
                self.connection.close(polite)
                self.connection = None


class Puller(threading.Thread):
    """Asks the PC's host, again and again, to have its ring push it a random
    run of blocks (POST /host/pull) of the first `pull_bytes` of a disk."""

    def __init__(self, soak, pc):
        super().__init__(name="%s-puller" % pc.name, daemon=True)
        self.soak = soak
        self.pc = pc
        self.random = random.Random(soak.seed * 1000 + pc.number * 100 + 99)

    def run(self):
        soak, pc = self.soak, self.pc
        try:
            enter(pc.netns)
        except OSError as error:
            pc.pull_errors.append("cannot join the namespace: %s" % error)
            return
        while not soak.stop_pullers.is_set():
            disk = self.random.choice(soak.disks)
            blocks = min(disk["size"], pc.pull_bytes) // BLOCK
            count = self.random.randint(soak.pull_blocks_min, min(soak.pull_blocks_max, blocks))
            first = self.random.randrange(0, blocks - count + 1)
            ring = list(pc.ring)
            self.random.shuffle(ring)
            target = "/host/pull?disk=%s&peers=%s&offset=%d&count=%d" % (
                disk["name"], ",".join(ring), first * BLOCK, count)
            answer, error = self._post(target)
            if answer is not None:
                pc.pulls["sent"] += 1
                for key in ("messages", "offsets", "stalls"):
                    pc.pulls[key] += int(answer.get(key, 0))
            else:
                pc.pulls["failed"] += 1
                if len(pc.pull_errors) < 10:
                    pc.pull_errors.append("%s: %s" % (target, error))
            soak.stop_pullers.wait(soak.pull_every_s)

    def _post(self, target):
        connection = http.client.HTTPConnection(self.pc.address, HTTP_PORT, timeout=30)
        try:
            connection.request("POST", target, body=b"", headers={"Connection": "close"})
            response = connection.getresponse()
            body = response.read()
            if response.status != 200:
                return None, "HTTP %d %s" % (response.status, body[:200].decode(errors="replace"))
            return json.loads(body), None
        except (OSError, http.client.HTTPException, ValueError) as error:
            return None, "%s: %s" % (type(error).__name__, error)
        finally:
            connection.close()


def host_status(pc):
    """The PC's GET /host/status, parsed; run inside its namespace."""
    connection = http.client.HTTPConnection(pc.address, HTTP_PORT, timeout=20)
    try:
        connection.request("GET", "/host/status", headers={"Connection": "close"})
        response = connection.getresponse()
        body = response.read()
        if response.status != 200:
            raise RuntimeError("GET /host/status: HTTP %d" % response.status)
        return json.loads(body)
    finally:
        connection.close()


class Soak:
    def __init__(self, args):
        self.args = args
        self.ci = args.ci
        self.seed = args.seed
        self.scratch = args.scratch
        if self.ci:
            # Still more than the cache holds, so that reads keep reaching
            # the server while it misbehaves.
            self.disk_bytes = 384 * MIB
            self.fault_s = 60
            self.outage_s = 6
            self.settle_s = 4
            # The peers read the start of each disk only: they hold little,
            # which keeps them light on a machine of 2 cores.
            self.peer_read_bytes = 32 * MIB
        else:
            self.disk_bytes = 512 * MIB
            self.fault_s = max(600, args.minutes * 60)
            self.outage_s = 30
            self.settle_s = 20
            self.peer_read_bytes = 64 * MIB
        # The soaked PC pulls what the peers read; the peers pull twice that,
        # so that half of what they ask for is new to them and comes from
        # the soaked PC.
        self.peer_pull_bytes = 2 * self.peer_read_bytes
        self.peer_count = 2
        self.peer_reader_count = 3
        self.peer_pause_s = 0.02
        self.pull_every_s = 1.0
        self.pull_blocks_min = 8
        # One pull message (at most 255 offsets): the route answers at once.
        self.pull_blocks_max = 128
        self.cache_gib = 1
        self.reader_count = 8
        self.read_timeout_s = self.outage_s + 60
        # The longest window in which no read may succeed; more than this
        # plus 30 s without one means the host stopped serving.
        self.serving_gap_limit_s = self.outage_s + 30
        self.stop_readers = threading.Event()
        self.stop_pullers = threading.Event()
        self.faults_on = threading.Event()
        self.settled = threading.Event()
        self.finished = threading.Event()
        self.children = []
        self.cafe = Cafe(args.cafe_pid or os.getpid(),
                         ["srv", "pc"] + ["peer%d" % i for i in range(1, self.peer_count + 1)])
        self.pcs = []
        self.soaked = None
        self.server = None
        self.server_port = SERVER_PORT
        self.server_address = None
        self.host = None
        self.disks = []
        self.faults = {"delay": 0, "drop": 0, "cut_body": 0, "unknown_id": 0, "outage": 0}
        self.fault_events = []
        self.restarts = 0
        self.rss_peak = 0
        self.sampled_rss_peak = None
        self.rss_samples = 0
        self.rss_timeline = []     # [t_s, resident, high-water mark] of the soaked PC, every 5 s
        self.rss_over_bound = []   # [t_s, bytes] of its samples over the bound
        # The plug-in keeps up to 16 MiB of block digests beside its cache.
        self.rss_bound = int(self.cache_gib * GIB * 1.05 + 64 * MIB + 16 * MIB)
        self.host_died = None
        self.failures = []
        self.reader_deadline = 0
        # The host's pool ends a thread after 30 s idle; the last count may
        # wait that long and a margin.
        self.leak_settle_s = 45
        self.leak_settled_s = None

    @property
    def stats(self):
        return self.soaked.stats

    # -- processes ---------------------------------------------------------

    def spawn(self, argv, out, err, cwd=None, netns=None):
        process = subprocess.Popen(argv, stdout=open(out, "ab"), stderr=open(err, "ab"),
                                   stdin=subprocess.DEVNULL, cwd=cwd,
                                   preexec_fn=_child_setup(netns))
        self.children.append(process)
        return process

    def stop(self, process, wait_s=10):
        if process is None or process.poll() is not None:
            return process.returncode if process else None
        process.terminate()
        try:
            return process.wait(wait_s)
        except subprocess.TimeoutExpired:
            process.kill()
            return process.wait(5)

    def start_server(self, knobs):
        ready = os.path.join(self.scratch, "server.ready")
        if os.path.exists(ready):
            os.unlink(ready)
        argv = [self.args.server, "--listen", "%s:%d" % (self.server_address, self.server_port),
                "--ready-file", ready]
        for disk in self.disks:
            argv += ["--disk", "%s=%s:1" % (disk["name"], disk["path"])]
        argv += knobs
        log = os.path.join(self.scratch, "server")
        with open(log + ".out", "a") as f:
            f.write("== %s\n" % " ".join(knobs or ["healthy"]))
        deadline = time.monotonic() + 20
        while True:
            self.server = self.spawn(argv, log + ".out", log + ".err",
                                     netns=self.cafe.netns("srv"))
            while time.monotonic() < deadline:
                if os.path.exists(ready) and os.path.getsize(ready) > 0:
                    return
                if self.server.poll() is not None:
                    break
                time.sleep(0.02)
            if time.monotonic() >= deadline:
                raise RuntimeError("the server did not start on port %d" % self.server_port)
            # The port may still be held by the last one's closing sockets.
            time.sleep(0.2)

    def restart_server(self, knobs):
        self.stop(self.server)
        self.start_server(knobs)
        self.restarts += 1

    def start_host(self, pc):
        directory = os.path.join(self.scratch, pc.name)
        os.makedirs(directory)
        for path in (self.args.host, self.args.plugin):
            target = os.path.join(directory, os.path.basename(path))
            with open(path, "rb") as src, open(target, "wb") as dst:
                dst.write(src.read())
            os.chmod(target, 0o755)
        with open(os.path.join(directory, "Tarnwick.ini"), "wb") as ini:
            ini.write(("[local]\r\nnetbar=1\r\n[PluginChannel]\r\nSrvAddr=%s:%d\r\n"
                       "ThreadNum=8\r\nCacheSize=%d\r\npfa2=3,1,3\r\n"
                       % (self.server_address, self.server_port, self.cache_gib)).encode())
        out = os.path.join(directory, "out")
        pc.process = self.spawn([os.path.join(directory, "tarnwick-host"),
                                 "--nbd", "%s:%d" % (pc.address, NBD_PORT),
                                 "--http", "%s:%d" % (pc.address, HTTP_PORT), "--app", "1"],
                                out, os.path.join(directory, "err"), cwd=directory, netns=pc.netns)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            lines = open(out).read().splitlines()
            if "ready" in lines:
                break
            if pc.process.poll() is not None:
                raise RuntimeError("%s's host exited at start: %s" % (
                    pc.name, open(os.path.join(directory, "err")).read()[-2000:]))
            time.sleep(0.05)
        else:
            raise RuntimeError("%s's host did not start" % pc.name)
        nbd = [line.split()[1] for line in lines if line.startswith("nbd ")]
        if nbd != ["%s:%d" % (pc.address, NBD_PORT)]:
            raise RuntimeError("%s's host names no NBD endpoint %s:%d: %s" % (
                pc.name, pc.address, NBD_PORT, lines))
        names = {line.split()[1] for line in lines if line.startswith("disk ")}
        for disk in self.disks:
            if disk["name"] not in names:
                raise RuntimeError("%s's host exports no disk %s: %s" % (pc.name, disk["name"], lines))

    # -- observation -------------------------------------------------------

    def status_kib(self, field, pid=None):
        with open("/proc/%d/status" % (pid or self.host.pid)) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def sampler(self):
        # Resident memory every second, and whether the hosts still live.
        while not self.finished.is_set():
            for pc in self.pcs:
                if pc.died is not None:
                    continue
                if pc.process.poll() is not None:
                    pc.died = pc.process.returncode
                    continue
                try:
                    rss = self.status_kib("VmRSS", pc.process.pid) * 1024
                except OSError:
                    continue
                t = round(time.monotonic() - self.t0, 1)
                if rss > pc.rss_peak:
                    pc.rss_peak, pc.rss_peak_t_s = rss, t
                if pc.soaked and (not self.rss_timeline or t - self.rss_timeline[-1][0] >= 5):
                    # With the high-water mark, which tells when a spike
                    # between two samples happened.
                    try:
                        hwm = self.status_kib("VmHWM", pc.process.pid) * 1024
                    except OSError:
                        hwm = None
                    self.rss_timeline.append([t, rss, hwm])
                if pc.soaked and rss > self.rss_bound and len(self.rss_over_bound) < 100:
                    self.rss_over_bound.append([t, rss])
            self.rss_samples += 1
            if self.soaked.died is not None:
                self.host_died = self.soaked.died
                return
            self.finished.wait(1.0)

    def server_socket_inodes(self):
        # TCP connections of the host's to the data server's port (its
        # namespace's tables, as /proc/PID/net shows those of PID's).
        inodes = set()
        for table in ("tcp", "tcp6"):
            try:
                with open("/proc/%d/net/%s" % (self.host.pid, table)) as f:
                    next(f)
                    for line in f:
                        fields = line.split()
                        remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                        if remote_port == self.server_port and fields[3] == "01":
                            inodes.add(fields[9])
            except OSError:
                pass
        return inodes

    def census(self):
        fd_dir = "/proc/%d/fd" % self.host.pid
        server_inodes = self.server_socket_inodes()
        kinds = {"server_connections": 0, "other_sockets": 0, "other": 0}
        other_kinds = {}
        targets = []
        for name in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, name))
            except OSError:
                continue
            targets.append(target)
            if target.startswith("socket:["):
                if target[8:-1] in server_inodes:
                    kinds["server_connections"] += 1
                else:
                    kinds["other_sockets"] += 1
            else:
                kinds["other"] += 1
                # Files by path, the kernel's objects by kind: a leak says what.
                kind = target if target.startswith("anon_inode:") else (
                    "pipe" if target.startswith("pipe:") else "file")
                other_kinds[kind] = other_kinds.get(kind, 0) + 1
        names = {}
        tasks = os.listdir("/proc/%d/task" % self.host.pid)
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/comm" % (self.host.pid, task)) as comm:
                    name = comm.read().strip()
            except OSError:
                continue
            names[name] = names.get(name, 0) + 1
        return {"fds": len(targets), "threads": len(tasks), **kinds,
                "other_kinds": dict(sorted(other_kinds.items())),
                "thread_names": dict(sorted(names.items()))}

    def blocks_of(self, pc):
        """Per disk, the host's counts of blocks read, pushed and held."""
        status = in_namespace(pc.netns, host_status, pc)
        blocks = {}
        for disk in status.get("disks", []):
            if "blocks" in disk:
                blocks[disk["name"]] = disk["blocks"]
        return blocks

    # -- the run -----------------------------------------------------------

    def make_cafe(self):
        remove_stale()
        try:
            self.cafe.make()
        except (CafeError, OSError, subprocess.SubprocessError) as error:
            raise CafeError("cannot make the café: %s" % error)
        self.server_address = self.cafe.addresses["srv"]
        names = ["pc"] + ["peer%d" % i for i in range(1, self.peer_count + 1)]
        for number, name in enumerate(names):
            if number == 0:
                pc = Pc(0, name, self.cafe.netns(name), self.cafe.addresses[name],
                        self.reader_count, None, self.peer_read_bytes, 0)
            else:
                pc = Pc(number, name, self.cafe.netns(name), self.cafe.addresses[name],
                        self.peer_reader_count, self.peer_read_bytes, self.peer_pull_bytes,
                        self.peer_pause_s)
            self.pcs.append(pc)
        self.soaked = self.pcs[0]
        peers = self.pcs[1:]
        # The soaked PC asks its peers; each peer asks the soaked PC alone,
        # so that every block a peer was pushed came from the soaked PC.
        self.soaked.ring = [peer.address for peer in peers]
        for peer in peers:
            peer.ring = [self.soaked.address]

    def make_disks(self):
        for i, name in enumerate(("alpha", "bravo", "charlie")):
            path = os.path.join(self.scratch, name + ".img")
            generator = random.Random(self.seed * 10 + i)
            with open(path, "wb") as dst:
                left = self.disk_bytes
                while left:
                    chunk = generator.randbytes(min(left, 16 * MIB))
                    dst.write(chunk)
                    left -= len(chunk)
            self.disks.append({"name": name, "path": path, "size": self.disk_bytes,
                               "fd": os.open(path, os.O_RDONLY)})

    @staticmethod
    def start_all(threads):
        for thread in threads:
            thread.start()
        return threads

    def join_all(self, threads, limit_s):
        for thread in threads:
            thread.join(limit_s)
            if thread.is_alive():
                self.failures.append("%s did not stop" % thread.name)

    def run_readers(self, seconds):
        self.stop_readers.clear()
        self.reader_deadline = time.monotonic() + seconds
        return self.start_all([Reader(i, self, pc) for pc in self.pcs for i in range(pc.reader_count)])

    def join_readers(self, readers):
        self.stop_readers.set()
        for reader in readers:
            reader.abort()
        self.join_all(readers, self.read_timeout_s + 10)

    def run_pullers(self):
        self.stop_pullers.clear()
        return self.start_all([Puller(self, pc) for pc in self.pcs])

    def join_pullers(self, pullers):
        self.stop_pullers.set()
        self.join_all(pullers, 40)

    def sleep_or_die(self, seconds):
        # Sleeps, but returns early if the host died.
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.host.poll() is not None:
                return False
            time.sleep(min(0.2, max(0.0, end - time.monotonic())))
        return True

    def schedule(self):
        """(kind, seconds, knobs, restart_every_s) phases of one cycle."""
        if self.ci:
            return [("delay", 8, ["--delay-ms", "150"], None),
                    ("drop", 8, ["--drop-after", "40"], None),
                    ("cut_body", 9, ["--cut-body-at", "15"], 3),
                    ("unknown_id", 9, ["--unknown-id-at", "25"], 3),
                    ("outage", self.outage_s, None, None),
                    ("healthy", 4, [], None)]
        return [("delay", 40, ["--delay-ms", "250"], None),
                ("drop", 40, ["--drop-after", "60"], None),
                ("cut_body", 40, ["--cut-body-at", "20"], 5),
                ("unknown_id", 40, ["--unknown-id-at", "30"], 5),
                ("outage", self.outage_s, None, None),
                ("healthy", 20, [], None)]

    def inject(self):
        end = time.monotonic() + self.fault_s
        self.faults_on.set()
        self.settled.clear()
        if self.args.control:
            # The same load with the server left alone: what the host grows
            # to without any fault.
            self.sleep_or_die(self.fault_s)
        while not self.args.control and time.monotonic() < end and self.host.poll() is None:
            for kind, seconds, knobs, every in self.schedule():
                left = end - time.monotonic()
                if left <= 0.5:
                    break
                seconds = min(seconds, left)
                t = round(time.monotonic() - self.t0, 1)
                if kind == "outage":
                    self.stop(self.server)
                    self.faults["outage"] += 1
                    self.fault_events.append({"t_s": t, "kind": kind, "seconds": round(seconds, 1)})
                    self.sleep_or_die(seconds)
                    self.start_server([])
                    self.restarts += 1
                    continue
                phase_end = time.monotonic() + seconds
                while time.monotonic() < phase_end - 0.5:
                    self.restart_server(knobs)
                    if kind != "healthy":
                        self.faults[kind] += 1
                    self.fault_events.append({"t_s": round(time.monotonic() - self.t0, 1),
                                              "kind": kind, "knobs": " ".join(knobs)})
                    span = min(every or seconds, phase_end - time.monotonic())
                    if not self.sleep_or_die(span):
                        break
        self.restart_server([])
        self.faults_on.clear()

    def verify_all(self, pc):
        """Every disk once (or the part the PC pulls, for a peer), in order,
        1 MiB at a time: every read must succeed. Runs inside the PC's
        namespace."""
        result = {"bytes": 0, "errors": [], "wrong_bytes": 0}
        for disk in self.disks:
            size = disk["size"] if pc.soaked else min(disk["size"], pc.pull_bytes)
            try:
                connection = NbdConnection(pc.address, NBD_PORT, disk["name"], self.read_timeout_s)
            except Exception as error:
                result["errors"].append("%s: connect: %s" % (disk["name"], error))
                continue
            try:
                for offset in range(0, size, MIB):
                    length = min(MIB, size - offset)
                    error, data = connection.read(offset, length)
                    if error:
                        result["errors"].append("%s @%d: NBD error %d" % (disk["name"], offset, error))
                        break
                    expected = os.pread(disk["fd"], length, offset)
                    if data != expected:
                        wrong = sum(1 for a, b in zip(data, expected) if a != b)
                        result["wrong_bytes"] += wrong
                        result["errors"].append("%s @%d: %d wrong bytes" % (disk["name"], offset, wrong))
                        break
                    result["bytes"] += length
            except Exception as error:
                result["errors"].append("%s: %s: %s" % (disk["name"], type(error).__name__, error))
            finally:
                connection.close()
        return result

    def verify_every_pc(self):
        # The peers' passes run beside the soaked PC's: nobody pulls now, so
        # they do not touch its host.
        passes = {}
        for pc in self.pcs:
            if pc.process.poll() is None:
                passes[pc.name] = Background(pc.netns, self.verify_all, pc)
        for pc in self.pcs:
            if pc.name not in passes:
                pc.final = {"bytes": 0, "errors": ["the host is gone"], "wrong_bytes": 0}
                continue
            try:
                pc.final = passes[pc.name].result(self.read_timeout_s * 4 + 120)
            except Exception as error:
                pc.final = {"bytes": 0, "errors": ["%s: %s" % (type(error).__name__, error)],
                            "wrong_bytes": 0}
            pc.stats.bytes_wrong += pc.final["wrong_bytes"]

    def run(self):
        self.t0 = time.monotonic()
        self.make_cafe()
        self.make_disks()
        self.start_server([])
        for pc in self.pcs:
            self.start_host(pc)
        self.host = self.soaked.process
        sampler = threading.Thread(target=self.sampler, daemon=True)
        sampler.start()
        print("soak: café %s*; server %s:%d; %d disks of %d MiB; soaked PC %s (pid %d, %d readers); "
              "peers %s (%d readers each over the first %d MiB, pulling in the first %d MiB)"
              % (self.cafe.prefix, self.server_address, self.server_port, len(self.disks),
                 self.disk_bytes >> 20, self.soaked.address, self.host.pid, self.reader_count,
                 ", ".join(pc.address for pc in self.pcs[1:]), self.peer_reader_count,
                 self.peer_read_bytes >> 20, self.peer_pull_bytes >> 20), flush=True)

        # The first count comes before any read: the host's worker pool
        # starts threads on demand and ends them after some idle time, so a
        # count taken after load would hide a leak behind the pool's rest.
        self.sleep_or_die(2)
        before = self.census()
        print("soak: before the faults %s" % before, flush=True)

        # A short healthy warm-up: the readers must work before any fault.
        warm_s = 2 if self.ci else 15
        self.settled.set()
        readers = self.run_readers(warm_s + 5)
        self.sleep_or_die(warm_s)
        self.join_readers(readers)
        if self.stats.reads_ok == 0:
            self.failures.append("no read succeeded in the healthy warm-up")

        # The faults, readers and pulls throughout, then a settle with a
        # healthy server.
        self.stats.last_ok = time.monotonic()
        self.stats.longest_gap_s = 0.0
        readers = self.run_readers(self.fault_s + self.settle_s + self.outage_s + 120)
        pullers = self.run_pullers()
        t_faults = time.monotonic()
        self.inject()
        fault_seconds = time.monotonic() - t_faults
        self.join_pullers(pullers)
        print("soak: faults stopped after %.0f s: %s, %d restarts; pulls %s" % (
            fault_seconds, self.faults, self.restarts,
            ", ".join("%s %d" % (pc.name, pc.pulls["sent"]) for pc in self.pcs)), flush=True)
        self.sleep_or_die(self.settle_s / 2)
        self.settled.set()
        self.sleep_or_die(self.settle_s / 2)
        with self.stats.lock:
            now = time.monotonic()
            self.stats.longest_gap_s = max(self.stats.longest_gap_s, now - self.stats.last_ok)
        self.join_readers(readers)
        # The exchange's figures as the load left them, before the last
        # passes read blocks in; the queries' connections have long closed
        # by the last count.
        for pc in self.pcs:
            if pc.process.poll() is None:
                try:
                    pc.blocks = self.blocks_of(pc)
                except Exception as error:
                    self.failures.append("%s: no /host/status: %s: %s" % (
                        pc.name, type(error).__name__, error))

        self.verify_every_pc()
        verify = self.soaked.final
        after = None
        # Threads the pool started under load end after they idled a while;
        # give them that, and take the first count that is back where it was.
        settle_end = time.monotonic() + self.leak_settle_s
        t_settle = time.monotonic()
        while self.host.poll() is None:
            after = self.census()
            if not self.leaks(before, after) or time.monotonic() >= settle_end:
                break
            time.sleep(1.0)
        self.leak_settled_s = round(time.monotonic() - t_settle, 1)
        if self.host.poll() is None:
            print("soak: after %s (%.0f s after the last read)" % (after, self.leak_settled_s), flush=True)
            hwm = self.status_kib("VmHWM") * 1024
            self.sampled_rss_peak = self.soaked.rss_peak
            self.soaked.rss_peak = max(self.soaked.rss_peak, hwm)
        for pc in self.pcs:
            if pc.process.poll() is None and not pc.soaked:
                try:
                    pc.rss_peak = max(pc.rss_peak, self.status_kib("VmHWM", pc.process.pid) * 1024)
                except OSError:
                    pass
        self.finished.set()
        sampler.join(5)
        self.rss_peak = self.soaked.rss_peak
        for pc in self.pcs:
            if pc.process.poll() is not None and pc.died is None:
                pc.died = pc.process.returncode
        if self.host.poll() is not None and self.host_died is None:
            self.host_died = self.host.returncode
        return self.judge(before, after, verify, fault_seconds)

    @staticmethod
    def leaks(before, after):
        # Allowed: the connections to the data server may differ in number
        # (the plug-in opens them as it needs them, up to ThreadNum, and
        # replaces those the server closed); everything else must be back
        # where it was.
        found = []
        if after["server_connections"] > max(before["server_connections"], 8):
            found.append("connections to the server %d (before %d)" % (after["server_connections"], before["server_connections"]))
        if after["other_sockets"] > before["other_sockets"]:
            found.append("other sockets %d (before %d)" % (after["other_sockets"], before["other_sockets"]))
        if after["other"] > before["other"]:
            found.append("other fds %d (before %d)" % (after["other"], before["other"]))
        if after["threads"] > before["threads"]:
            found.append("threads %d (before %d)" % (after["threads"], before["threads"]))
        return found

    @staticmethod
    def blocks_total(blocks):
        total = {"read": 0, "pushed": 0, "held": 0}
        for counts in (blocks or {}).values():
            for key in total:
                total[key] += int(counts.get(key, 0))
        return total

    def judge_peer(self, pc, failures):
        """The peer's figures; what went wrong on it joins `failures`."""
        s = pc.stats
        where = "%s (%s): " % (pc.name, pc.address)
        if s.bytes_wrong:
            failures.append(where + "%d wrong bytes" % s.bytes_wrong)
        if s.protocol_errors:
            failures.append(where + "NBD protocol faults: %s" % s.protocol_errors[:5])
        if s.reads_timed_out:
            failures.append(where + "%d reads had no answer within %d s" % (s.reads_timed_out, self.read_timeout_s))
        if s.reads_failed_healthy:
            failures.append(where + "%d reads failed after the faults had stopped and settled" % s.reads_failed_healthy)
        if s.reads_ok == 0:
            failures.append(where + "no read succeeded")
        if pc.died is not None:
            failures.append(where + "the host died (status %s)" % pc.died)
        if pc.final and pc.final["errors"]:
            failures.append(where + "final verification: %s" % pc.final["errors"][:5])
        return {
            "name": pc.name,
            "address": pc.address,
            "readers": pc.reader_count,
            "read_bytes_per_disk": pc.read_bytes,
            "pull_bytes_per_disk": pc.pull_bytes,
            "pulls_from": pc.ring,
            **s.figures(),
            "pulls": dict(pc.pulls),
            "pull_errors": pc.pull_errors,
            "blocks": pc.blocks,
            "blocks_total": self.blocks_total(pc.blocks),
            "final_verification_bytes": pc.final["bytes"] if pc.final else 0,
            "final_verification_errors": pc.final["errors"] if pc.final else ["no final pass"],
            "peak_rss_bytes": pc.rss_peak,
            "host_died": pc.died,
        }

    def judge(self, before, after, verify, fault_seconds):
        s = self.stats
        capacity = self.cache_gib * GIB
        bound = self.rss_bound
        failures = list(self.failures)
        if s.bytes_wrong:
            failures.append("%d wrong bytes" % s.bytes_wrong)
        if s.protocol_errors:
            failures.append("NBD protocol faults: %s" % s.protocol_errors[:5])
        if s.reads_timed_out:
            failures.append("%d reads had no answer within %d s" % (s.reads_timed_out, self.read_timeout_s))
        if s.reads_failed_healthy:
            failures.append("%d reads failed after the faults had stopped and settled" % s.reads_failed_healthy)
        if self.host_died is not None:
            failures.append("the host died (status %s)" % self.host_died)
        if s.longest_gap_s > self.serving_gap_limit_s:
            failures.append("no read succeeded for %.1f s (limit %d s)" % (s.longest_gap_s, self.serving_gap_limit_s))
        if s.reads_ok == 0:
            failures.append("no read succeeded")
        if self.rss_peak > bound:
            failures.append("peak resident %d bytes over the bound %d" % (self.rss_peak, bound))
        if verify["errors"]:
            failures.append("final verification: %s" % verify["errors"][:5])
        leaks = []
        if before and after:
            leaks = self.leaks(before, after)
        elif self.host_died is None:
            leaks.append("no count after the run")
        failures += ["leak: " + leak for leak in leaks]

        # The peer side: pulls that the hosts refused or did not answer are
        # faults of theirs (a pull never waits for the data server), and a
        # soak in which no block went either way did not test the exchange.
        peers = [self.judge_peer(pc, failures) for pc in self.pcs[1:]]
        for pc in self.pcs:
            if pc.pulls["failed"]:
                failures.append("%s: %d pulls failed: %s" % (pc.name, pc.pulls["failed"], pc.pull_errors[:3]))
            if pc.pulls["sent"] == 0:
                failures.append("%s sent no pull" % pc.name)
        soaked_blocks = self.blocks_total(self.soaked.blocks)
        taken = soaked_blocks["pushed"]
        given = sum(peer["blocks_total"]["pushed"] for peer in peers)
        if self.soaked.blocks is not None and taken == 0:
            failures.append("the soaked PC stored no block pushed by its peers")
        if all(pc.blocks is not None for pc in self.pcs[1:]) and given == 0:
            failures.append("the peers stored no block pushed by the soaked PC")
        return {
            "mode": "ci" if self.ci else "long",
            "passed": not failures,
            "failures": failures,
            "fault_seconds": round(fault_seconds, 1),
            "total_seconds": round(time.monotonic() - self.t0, 1),
            "readers": self.reader_count,
            "disks": [{"name": d["name"], "bytes": d["size"]} for d in self.disks],
            "cache_bytes": capacity,
            **s.figures(),
            "reads_failed_error_reply": s.error_replies,
            "reads_failed_connection_closed": s.closed_mid_read,
            "reads_aborted_at_stop": s.reads_aborted_at_stop,
            "longest_gap_without_success_s": round(s.longest_gap_s, 1),
            "serving_gap_limit_s": self.serving_gap_limit_s,
            "faults_injected": self.faults,
            "fault_events": self.fault_events,
            "server_restarts": self.restarts,
            "outage_seconds": self.outage_s,
            "peak_rss_bytes": self.rss_peak,
            "peak_rss_sampled_bytes": self.sampled_rss_peak,
            "peak_rss_sampled_t_s": self.soaked.rss_peak_t_s,
            "rss_over_bound_samples": self.rss_over_bound,
            "rss_timeline": self.rss_timeline,
            "rss_samples": self.rss_samples,
            "rss_bound_bytes": bound,
            "fd_thread_before": before,
            "fd_thread_after": after,
            "fd_thread_after_settled_s": self.leak_settled_s,
            "fd_thread_settle_limit_s": self.leak_settle_s,
            "final_verification_bytes": verify["bytes"],
            "final_verification_errors": verify["errors"],
            "host_died": self.host_died,
            # The peer side.
            "cafe_network": self.cafe.network + ".0/24",
            "server_address": self.server_address,
            "soaked_address": self.soaked.address,
            "soaked_pulls": dict(self.soaked.pulls),
            "soaked_pull_errors": self.soaked.pull_errors,
            "soaked_pulls_from": self.soaked.ring,
            "soaked_blocks": self.soaked.blocks,
            "soaked_blocks_total": soaked_blocks,
            "peers": peers,
            "peer_pulls_sent": sum(pc.pulls["sent"] for pc in self.pcs),
            "peer_pulls_failed": sum(pc.pulls["failed"] for pc in self.pcs),
            "blocks_pushed_to_soaked": taken,
            "blocks_pushed_by_soaked": given,
            "peer_bytes_verified": sum(peer["bytes_verified"] for peer in peers),
            "peer_bytes_wrong": sum(peer["bytes_wrong"] for peer in peers),
            "pull_every_s": self.pull_every_s,
            "pull_blocks": [self.pull_blocks_min, self.pull_blocks_max],
        }

    def cleanup(self):
        self.stop_readers.set()
        self.stop_pullers.set()
        self.finished.set()
        # All asked to stop at once, then given a few seconds together.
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
        left = self.cafe.remove_all()
        if left:
            print("soak: could not remove %s" % " ".join(left), file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ci", action="store_true")
    parser.add_argument("--control", action="store_true")
    parser.add_argument("--minutes", type=int, default=10)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--cafe-pid", type=int, default=0,
                        help="the pid in the café's names (default: this process's)")
    args = parser.parse_args()

    def on_signal(number, frame):
        # Once: the clean-up that follows must not be cut short.
        for other in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(other, signal.SIG_IGN)
        raise KeyboardInterrupt("signal %d" % number)
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, on_signal)

    soak = Soak(args)
    try:
        result = soak.run()
        result["seed"] = args.seed
    except KeyboardInterrupt:
        soak.cleanup()
        return 130
    except Exception as error:
        soak.cleanup()
        print("soak: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        return 1
    soak.cleanup()
    with open(args.json, "w") as out:
        json.dump(result, out, indent=1)
    for failure in result["failures"]:
        print("soak: FAIL: %s" % failure, file=sys.stderr)
    return 0 if result["passed"] else 1


if __name__ == "__main__":
    sys.exit(main())
