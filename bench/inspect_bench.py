"""How long tools/qorm-inspect takes to check a big dump, beside Qorm().load()
of the same file.

Writes a dump of --records pairs (default 27,500,000 16-byte keys and values,
about 1.07 GB) into a temporary folder, loads it into a new store, runs the
inspector's --check (and, with --summary, its --summary) on it as a user
would, prints the times and their ratio to the load, and deletes the file.
--mixed gives keys of 1 to 16 bytes and values of 0 to 16 bytes instead, so
that neighbouring records rarely share a header.

    PYTHONPATH=build python3.10 bench/inspect_bench.py [--records N] [--mixed]
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile
import time

import qorm

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "qorm-inspect")
MULTIPLIER = 0x9E3779B97F4A7C15F39CC0605CEDC835  # odd: i -> i * M mod 2^128 is a bijection
MASK_128 = (1 << 128) - 1
BATCH = 1 << 20


def write_dump(path, records, mixed):
    """Writes the records directly: the format is simple, and a store of this
    size would need gigabytes just to be dumped."""
    lengths = random.Random(1)
    with open(path, "wb") as dump:
        batch = []
        for i in range(records):
            key = ((i * MULTIPLIER) & MASK_128).to_bytes(16, "little")
            value = (((i + 1) * MULTIPLIER) & MASK_128).to_bytes(16, "little")
            if mixed:
                key = key[:lengths.randrange(1, 17)]
                value = value[:lengths.randrange(0, 17)]
            batch.append(b"@\x01\x01" + struct.pack("<HH", len(key), len(value)) + key + value)
            if len(batch) == BATCH:
                dump.write(b"".join(batch))
                batch = []
        dump.write(b"".join(batch))


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=27_500_000)
    parser.add_argument("--mixed", action="store_true", help="keys and values of varied lengths")
    parser.add_argument("--summary", action="store_true", help="time --summary as well")
    parser.add_argument("--folder", default=None, help="where to write the dump (default: a temporary folder)")
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=arguments.folder) as folder:
        path = os.path.join(folder, "big.qorm")
        print("writing %d records..." % arguments.records, flush=True)
        write_dump(path, arguments.records, arguments.mixed)
        size = os.path.getsize(path)
        # Read the file once so that every timing below finds it in the page cache.
        with open(path, "rb") as dump:
            while dump.read(1 << 24):
                pass

        def load():
            store = qorm.Qorm()
            store.load(path)
            del store

        def inspector(mode):
            return lambda: subprocess.run([sys.executable, TOOL, mode, path], check=True,
                                          stdout=subprocess.DEVNULL)

        load_time = timed(load)
        rows = [("Qorm().load()", load_time), ("qorm-inspect --check", timed(inspector("--check")))]
        if arguments.summary:
            rows.append(("qorm-inspect --summary", timed(inspector("--summary"))))
    print("%d records, %d bytes (%s)" % (arguments.records, size,
                                        "mixed lengths" if arguments.mixed else "16-byte keys and values"))
    for name, seconds in rows:
        print("%-24s %8.2f s  %5.2f x load" % (name, seconds, seconds / load_time))


if __name__ == "__main__":
    main()
