"""The soak's café: network namespaces on one bridge, made with `ip`.

A switch namespace holds the bridge; every machine has a namespace of its
own with loopback up and one veth link into the bridge, all addresses in
one /24. Names begin with "tws<pid>-" and the network is
10.78.<pid mod 200 + 20>.0/24, so that neither clashes with the tests'
cafés ("twc", 10.77.x) nor with bench/peer_fill ("twb", 10.79.1). The pid
is that of the process that owns the café for its whole life (bench/soak
passes its own), so that namespaces whose owner is gone can be told apart
and removed.

`in_namespace` runs a function on a thread of its own that has joined a
namespace: sockets made there belong to that namespace. `enter` is for a
child process before it runs its program (preexec_fn).

Standard library only; root is needed.
"""

import ctypes
import os
import re
import signal
import subprocess
import threading
import time

NETNS_DIR = "/run/netns"
CLONE_NEWNET = 0x40000000
PREFIX = "tws"

_libc = ctypes.CDLL(None, use_errno=True)


class CafeError(Exception):
    """The café could not be made."""


def enter(netns):
    """Moves the calling thread (only it) into `netns`."""
    fd = os.open(os.path.join(NETNS_DIR, netns), os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            error = ctypes.get_errno()
            raise OSError(error, "setns into %s: %s" % (netns, os.strerror(error)))
    finally:
        os.close(fd)


class Background:
    """`function(*args)` on a new thread inside `netns`, started at once."""

    def __init__(self, netns, function, *args):
        self._outcome = {}

        def body():
            try:
                enter(netns)
                self._outcome["value"] = function(*args)
            except BaseException as error:  # handed back by result()
                self._outcome["error"] = error

        self._thread = threading.Thread(target=body, name="in-" + netns, daemon=True)
        self._thread.start()

    def result(self, timeout_s=None):
        """Its result, or what it raised raised here; TimeoutError when it
        has not ended within `timeout_s`."""
        self._thread.join(timeout_s)
        if self._thread.is_alive():
            raise TimeoutError("still running after %s s" % timeout_s)
        if "error" in self._outcome:
            raise self._outcome["error"]
        return self._outcome.get("value")


def in_namespace(netns, function, *args):
    """`function(*args)` on a new thread inside `netns`; its result, or what
    it raised, raised here."""
    return Background(netns, function, *args).result()


def _ip(*args):
    done = subprocess.run(["ip", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=20)
    if done.returncode != 0:
        text = done.stdout.decode(errors="replace").strip()
        raise CafeError("ip %s failed (exit %d): %s" % (" ".join(args), done.returncode, text))


def _process_runs(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            text = stat.read()
    except OSError:
        return False
    state = text[text.rfind(")") + 2:][:1]
    return state not in ("Z", "X", "")


def pids_in(netns):
    """The processes whose network namespace is `netns` (what `ip netns
    pids` tells, without a zombie's)."""
    try:
        wanted = os.stat(os.path.join(NETNS_DIR, netns))
    except OSError:
        return []
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            own = os.stat("/proc/%s/ns/net" % name)
        except OSError:
            continue
        if (own.st_dev, own.st_ino) == (wanted.st_dev, wanted.st_ino):
            pids.append(int(name))
    return pids


def remove(netns):
    """Kills what runs in `netns` and deletes it; True when it is gone."""
    for _ in range(200):
        pids = pids_in(netns)
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.01)
    try:
        _ip("netns", "del", netns)
    except (CafeError, OSError, subprocess.SubprocessError):
        pass
    return not os.path.exists(os.path.join(NETNS_DIR, netns))


def owner_of(netns):
    """The pid in a name of ours, or 0."""
    match = re.fullmatch(PREFIX + r"(\d{1,7})-.+", netns)
    return int(match.group(1)) if match else 0


def remove_stale():
    """Removes namespaces of ours whose owner no longer runs; their names."""
    removed = []
    try:
        names = sorted(os.listdir(NETNS_DIR))
    except OSError:
        return removed
    # Hosts before switches: a host's link goes with its namespace.
    names.sort(key=lambda name: name.endswith("-sw"))
    for name in names:
        owner = owner_of(name)
        if owner and not _process_runs(owner) and remove(name):
            removed.append(name)
    return removed


class Cafe:
    """The switch and one namespace per machine in `names`, in order at
    .1, .2, ...; `remove_all` undoes everything that was made, also half a
    café."""

    def __init__(self, owner_pid, names):
        self.prefix = "%s%d-" % (PREFIX, owner_pid)
        self.network = "10.78.%d" % (owner_pid % 200 + 20)
        self.switch = self.prefix + "sw"
        self.made = []
        self.addresses = {}
        self.names = list(names)

    def netns(self, name):
        return self.prefix + name

    def make(self):
        if os.geteuid() != 0:
            raise CafeError("network namespaces need root; this runs as uid %d" % os.geteuid())
        # Names of this owner that exist already were left by an earlier
        # process with the same pid.
        for name in sorted(os.listdir(NETNS_DIR)) if os.path.isdir(NETNS_DIR) else []:
            if name.startswith(self.prefix) and name != self.switch:
                remove(name)
        if os.path.exists(os.path.join(NETNS_DIR, self.switch)):
            remove(self.switch)
        self._add(self.switch)
        _ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
        _ip("-n", self.switch, "link", "set", "br0", "up")
        for i, name in enumerate(self.names, start=1):
            netns = self.netns(name)
            address = "%s.%d" % (self.network, i)
            self._add(netns)
            _ip("-n", netns, "link", "set", "lo", "up")
            # Made in the switch with its far end straight in the machine:
            # no end ever shows in the driver's own namespace.
            _ip("-n", self.switch, "link", "add", "p-" + name, "type", "veth", "peer", "name",
                "eth0", "netns", netns)
            _ip("-n", self.switch, "link", "set", "p-" + name, "master", "br0", "up")
            _ip("-n", netns, "addr", "add", address + "/24", "dev", "eth0")
            _ip("-n", netns, "link", "set", "eth0", "up")
            self.addresses[name] = address

    def _add(self, netns):
        _ip("netns", "add", netns)
        self.made.append(netns)

    def remove_all(self):
        """Namespaces that could not be removed (empty when all went)."""
        left = []
        for netns in reversed(self.made):
            if not remove(netns):
                left.append(netns)
        self.made = left
        return left
