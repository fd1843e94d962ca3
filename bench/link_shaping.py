"""Link speeds for the benchmarks' namespaces, made with `tc`.

`shape(netns, dev, rate_bits_per_s, burst_bytes=None)` caps what leaves
device `dev` of namespace `netns` (its egress) with a token bucket
filter: one root `tbf` qdisc, replacing whatever root qdisc was there.
Shape both ends of a veth to cap the link in both directions, the way a
switch port and a network card each send at the line's rate. This
kernel has no netem, so there is no added delay or loss: the queue
behind the bucket is what a busy link adds.

- `rate_bits_per_s`: the line's rate in bits per second (an int > 0).
- `burst_bytes`: the bucket's size, the bytes that may leave at once
  after the link was idle. By default 2 ms of the rate, and never less
  than 64 KiB, so that one segmented 64 KiB send still passes whole.
- The queue behind the bucket holds up to `QUEUE_S` seconds of the rate
  (tbf's `latency`); more is dropped, as a real port drops.

`clear(netns, dev)` removes the root qdisc again; it is no error when
there was none. `stats(netns, dev)` gives the bytes and packets the
qdisc sent and dropped, for a report to show that the cap was in place.

Standard library only; root is needed (the namespaces' owner).
"""

import re
import subprocess

QUEUE_S = 0.05
MIN_BURST = 64 * 1024


class ShapingError(Exception):
    """`tc` refused a change."""


def _tc(netns, *args, check=True):
    command = ["tc"]
    if netns:
        command += ["-n", netns]
    command += list(args)
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=20)
    text = done.stdout.decode(errors="replace").strip()
    if check and done.returncode != 0:
        raise ShapingError("%s failed (exit %d): %s" % (" ".join(command), done.returncode, text))
    return done.returncode, text


def default_burst(rate_bits_per_s):
    """The bucket size `shape` uses when none is given."""
    return max(MIN_BURST, int(rate_bits_per_s) // 8 // 500)


def shape(netns, dev, rate_bits_per_s, burst_bytes=None):
    """Caps the egress of `dev` in `netns` to `rate_bits_per_s`."""
    rate = int(rate_bits_per_s)
    if rate <= 0:
        raise ValueError("rate must be positive, not %r" % (rate_bits_per_s,))
    burst = default_burst(rate) if burst_bytes is None else int(burst_bytes)
    if burst <= 0:
        raise ValueError("burst must be positive, not %r" % (burst_bytes,))
    latency_ms = max(1, int(QUEUE_S * 1000))
    _tc(netns, "qdisc", "replace", "dev", dev, "root", "tbf", "rate", "%dbit" % rate,
        "burst", "%d" % burst, "latency", "%dms" % latency_ms)


def clear(netns, dev):
    """Removes the cap from `dev` in `netns` (no error when there was none)."""
    code, text = _tc(netns, "qdisc", "del", "dev", dev, "root", check=False)
    if code != 0 and "No such file" not in text and "Cannot delete qdisc with handle of zero" \
            not in text and "Invalid handle" not in text:
        raise ShapingError("clearing %s in %s: %s" % (dev, netns, text))


def stats(netns, dev):
    """{"sent_bytes", "sent_packets", "dropped", "overlimits"} of the root
    qdisc of `dev` in `netns`; zeros for what `tc` does not tell."""
    _, text = _tc(netns, "-s", "qdisc", "show", "dev", dev, "root", check=False)
    figures = {"sent_bytes": 0, "sent_packets": 0, "dropped": 0, "overlimits": 0}
    match = re.search(r"Sent (\d+) bytes (\d+) pkt \(dropped (\d+), overlimits (\d+)", text)
    if match:
        figures = {"sent_bytes": int(match.group(1)), "sent_packets": int(match.group(2)),
                   "dropped": int(match.group(3)), "overlimits": int(match.group(4))}
    return figures
