"""The boot set of bench/boot_storm: the reads a PC makes as it starts.

A fixed sequence that looks like one recorded from a booting PC: the disk
is laid out as files (extents of 128 KiB to 8 MiB); the boot reads most of
them, each from its start to its end in reads of 64 KiB to 1 MiB, visiting
them mostly in the order they lie on the disk with jumps back and forth,
and now and then a random 4 KiB read (the file system's own metadata).
Made from a seed by a generator: the same seed and disk size give the same
sequence, on every PC and in every run.

  boot_set(disk_bytes, seed=SEED)    [(offset, length), ...] in read order
  distinct_blocks(reads)             the 128 KiB blocks those reads touch
  digest(reads)                      a short hash that names the sequence
  write_trace(path, reads) / read_trace(path)
                                     "offset length" per line, as the
                                     readers take it

  python3 bench/boot_set.py DISK_BYTES [--seed N]   prints the sequence

Standard library only.
"""

import hashlib
import random
import sys

SEED = 20270102
BLOCK = 131072
KIB = 1024
MIB = 1 << 20
SECTOR = 4096

# The sizes a sequential run reads at a time (an OS's read-ahead windows),
# with their weights.
RUN_READS = ((64 * KIB, 3), (128 * KIB, 4), (256 * KIB, 3), (512 * KIB, 2), (MIB, 2))
FILE_MIN = 128 * KIB
FILE_MAX = 8 * MIB
# Files the boot reads, of all that lie on the disk.
FILES_READ = 0.9
# After each read of a run, the chance of one random 4 KiB read.
METADATA_READS = 0.06
# How far a file may move from its place on the disk in the visit order,
# in files.
ORDER_JITTER = 12


def _aligned(value):
    return value - value % SECTOR


def _files(disk_bytes, rnd):
    """The disk cut into files of FILE_MIN to FILE_MAX, log-uniform."""
    files = []
    start = 0
    while start < disk_bytes:
        size = _aligned(int(FILE_MIN * (FILE_MAX / FILE_MIN) ** rnd.random()))
        size = max(SECTOR, min(size, disk_bytes - start))
        files.append((start, size))
        start += size
    return files


def boot_set(disk_bytes, seed=SEED):
    if disk_bytes < BLOCK or disk_bytes % SECTOR:
        raise ValueError("a disk of %d bytes: at least one block, in whole 4 KiB" % disk_bytes)
    rnd = random.Random(seed)
    files = _files(disk_bytes, rnd)
    read = [f for f in files if rnd.random() < FILES_READ]
    if not read:
        read = files[:1]
    # Mostly in disk order, each file shifted by a few places.
    order = sorted(range(len(read)), key=lambda i: i + rnd.uniform(-ORDER_JITTER, ORDER_JITTER))
    sizes = [s for s, _ in RUN_READS]
    weights = [w for _, w in RUN_READS]
    reads = []
    for i in order:
        start, size = read[i]
        step = rnd.choices(sizes, weights)[0]
        offset = start
        while offset < start + size:
            length = min(step, start + size - offset)
            reads.append((offset, length))
            offset += length
            if rnd.random() < METADATA_READS:
                reads.append((rnd.randrange(disk_bytes // SECTOR) * SECTOR, SECTOR))
    return reads


def distinct_blocks(reads):
    blocks = set()
    for offset, length in reads:
        blocks.update(range(offset // BLOCK, (offset + length - 1) // BLOCK + 1))
    return len(blocks)


def digest(reads):
    h = hashlib.sha256()
    for offset, length in reads:
        h.update(b"%d %d\n" % (offset, length))
    return h.hexdigest()[:16]


def write_trace(path, reads):
    with open(path, "w", encoding="ascii") as f:
        for offset, length in reads:
            f.write("%d %d\n" % (offset, length))


def read_trace(path):
    reads = []
    with open(path, encoding="ascii") as f:
        for line in f:
            offset, length = line.split()
            reads.append((int(offset), int(length)))
    return reads


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--seed"):
        print("usage: boot_set.py DISK_BYTES [--seed N]", file=sys.stderr)
        return 2
    reads = boot_set(int(argv[1]), int(argv[3]) if len(argv) == 4 else SEED)
    for offset, length in reads:
        print(offset, length)
    total = sum(length for _, length in reads)
    print("# %d reads, %d bytes, %d distinct blocks, digest %s" % (
        len(reads), total, distinct_blocks(reads), digest(reads)), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
