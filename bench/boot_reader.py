#!/usr/bin/python3
"""One PC's boot in bench/boot_storm: replays a boot set through an NBD
export with libnbd, checks every byte against the image, and times each
read.

  boot_reader.py --uri nbd://ADDR:PORT/NAME --image PATH --trace PATH
                 --out PATH [--depth N] [--timeout S]

The reads of the trace (boot_set.py's "offset length" lines) go out in
order, up to --depth (default 4) at a time on one connection, as a booting
PC's several readers do. A read's latency runs from its request to its
reply (libnbd's completion, before the check). Bytes are checked against
the image once the next reads are on their way, so that the check does not
hold the link idle.

Writes --out, JSON: {"start": T, "end": T (CLOCK_MONOTONIC seconds, the
same clock in every namespace), "reads", "bytes", "wrong_reads",
"bytes_wrong", "errors": [...], "latencies_us": [...] in trace order}.
Exits 0 when every read came back right, 1 otherwise. Reading stops at
--timeout seconds (default 600) after the first request.

Runs inside the PC's network namespace (its parent puts it there). Needs
Debian's python3-libnbd, hence /usr/bin/python3.
"""

import argparse
import json
import os
import sys
import time

import nbd


def replay(handle, reads, image_fd, depth, timeout_s):
    latencies = [None] * len(reads)
    errors = []
    wrong = []
    bytes_wrong = 0
    # Reads issued and not yet checked: index -> (buffer, issued at).
    flight = {}
    outstanding = [0]   # of those, the ones without a reply yet
    done = []   # (index, error) in completion order, not yet checked
    next_read = 0
    start = time.monotonic()
    deadline = start + timeout_s

    def completed(index, error):
        latencies[index] = time.monotonic() - flight[index][1]
        outstanding[0] -= 1
        done.append((index, error.value))
        return 1   # retires the command

    while next_read < len(reads) or flight:
        while next_read < len(reads) and outstanding[0] < depth:
            offset, length = reads[next_read]
            buf = nbd.Buffer(length)
            flight[next_read] = (buf, time.monotonic())
            outstanding[0] += 1
            handle.aio_pread(buf, offset,
                             completion=lambda error, i=next_read: completed(i, error))
            next_read += 1
        if not done:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                errors.append("%d reads unanswered after %d s" % (outstanding[0], timeout_s))
                break
            handle.poll(int(min(remaining, 5.0) * 1000))
            continue
        # Refill first, then check what came back.
        checking, done[:] = list(done), []
        for index, error in checking:
            buf, _ = flight.pop(index)
            offset, length = reads[index]
            if error:
                errors.append("read %d (%d+%d): error %d" % (index, offset, length, error))
                continue
            data = buf.to_bytearray()
            if data != os.pread(image_fd, length, offset):
                expected = os.pread(image_fd, length, offset)
                count = sum(1 for a, b in zip(data, expected) if a != b)
                bytes_wrong += count
                if len(wrong) < 20:
                    wrong.append({"offset": offset, "length": length, "wrong_bytes": count})
    end = time.monotonic()
    return {
        "start": start,
        "end": end,
        "reads": sum(1 for v in latencies if v is not None),
        "bytes": sum(reads[i][1] for i, v in enumerate(latencies) if v is not None),
        "wrong_reads": wrong,
        "bytes_wrong": bytes_wrong,
        "errors": errors[:20],
        "error_count": len(errors),
        "latencies_us": [None if v is None else round(v * 1e6) for v in latencies],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--uri", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--trace", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--depth", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=600.0)
    args = parser.parse_args()
    if args.depth < 1:
        parser.error("--depth takes 1 or more")

    reads = []
    with open(args.trace, encoding="ascii") as f:
        for line in f:
            offset, length = line.split()
            reads.append((int(offset), int(length)))
    image_fd = os.open(args.image, os.O_RDONLY)
    handle = nbd.NBD()
    result = None
    try:
        handle.connect_uri(args.uri)
        size = handle.get_size()
        if size != os.fstat(image_fd).st_size:
            result = {"errors": ["the export has %d bytes, the image %d" % (
                size, os.fstat(image_fd).st_size)]}
        else:
            result = replay(handle, reads, image_fd, args.depth, args.timeout)
    except nbd.Error as error:
        result = {"errors": ["libnbd: %s" % error]}
    finally:
        try:
            handle.shutdown()
        except nbd.Error:
            pass
        os.close(image_fd)
    result.setdefault("reads", 0)
    result["planned_reads"] = len(reads)
    with open(args.out + ".part", "w", encoding="utf-8") as out:
        json.dump(result, out)
    os.replace(args.out + ".part", args.out)
    good = (not result["errors"] and not result.get("bytes_wrong")
            and result["reads"] == len(reads))
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
