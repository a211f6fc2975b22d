"""How long tools/qorm-inspect takes to check a big dump, and how much memory
it takes, beside Qorm().load() of the same file.

Writes a dump of --records pairs (default 27,500,000 16-byte keys and values,
about 1.07 GB) into a temporary folder and reads the page cache full with it.
Then, --repeat times (default 3), in turns, it runs as separate processes, as
a user would: a new interpreter that loads the file into a new store, the
inspector's --check and, with --summary, its --summary. For each it prints
the wall time (fastest, median and slowest run), the median of the ratios to
the load of the same turn, and the peak resident memory of the process: all
of it (which would count the pages of any file the process maps), and its
anonymous memory alone (its heap), also per record. The file is deleted at the end.

--mixed gives keys of 1 to 16 bytes and values of 0 to 16 bytes instead, so
that neighbouring records rarely share a header: the inspector then checks
each record by itself instead of a run of equal headers at a time.

    PYTHONPATH=build "$(scripts/find-python)" bench/inspect_bench.py [--records N] [--mixed]
        [--summary] [--repeat N] [--folder DIR]
"""
import argparse
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "qorm-inspect")
MULTIPLIER = 0x9E3779B97F4A7C15F39CC0605CEDC835  # odd: i -> i * M mod 2^128 is a bijection
MASK_128 = (1 << 128) - 1
# Records written at a time. Kept small so that this process stays small: a
# child's peak resident memory, as the kernel counts it, starts from the size
# of the process that started it.
BATCH = 1 << 14
LOAD = "import qorm, sys\nqorm.Qorm().load(sys.argv[1])\n"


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


def anonymous_memory(pid):
    """The process's resident anonymous memory in bytes (its heap, not the
    pages of files it maps), or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def run(command):
    """Wall seconds, peak resident bytes and peak resident anonymous bytes of
    one process running `command`. The kernel keeps the first peak; the
    second is sampled every few milliseconds, so it may miss a short spike."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    anonymous_peak = 0
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid != 0:
            break
        anonymous_peak = max(anonymous_peak, anonymous_memory(process.pid) or 0)
        time.sleep(0.005)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit("%s exited with status %d" % (" ".join(command), process.returncode))
    return seconds, usage.ru_maxrss * 1024, anonymous_peak  # Linux counts ru_maxrss in KiB


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=27_500_000)
    parser.add_argument("--mixed", action="store_true", help="keys and values of varied lengths")
    parser.add_argument("--summary", action="store_true", help="time --summary as well")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each (default 3)")
    parser.add_argument("--folder", default=None, help="where to write the dump (default: a temporary folder)")
    arguments = parser.parse_args()
    if arguments.repeat < 1:
        parser.error("--repeat must be at least 1")

    with tempfile.TemporaryDirectory(dir=arguments.folder) as folder:
        path = os.path.join(folder, "big.qorm")
        print("writing %d records..." % arguments.records, flush=True)
        write_dump(path, arguments.records, arguments.mixed)
        size = os.path.getsize(path)
        # Read the file once so that every run below finds it in the page cache.
        with open(path, "rb") as dump:
            while dump.read(1 << 24):
                pass

        contenders = [("Qorm().load()", [sys.executable, "-c", LOAD, path]),
                      ("qorm-inspect --check", [sys.executable, TOOL, "--check", path])]
        if arguments.summary:
            contenders.append(("qorm-inspect --summary", [sys.executable, TOOL, "--summary", path]))
        runs = {name: [] for name, _ in contenders}
        for turn in range(arguments.repeat):
            for name, command in contenders:
                runs[name].append(run(command))
                print("turn %d: %-24s %7.2f s" % (turn + 1, name, runs[name][-1][0]), flush=True)

    print("%d records, %d bytes (%s), %d runs each" % (
        arguments.records, size, "mixed lengths" if arguments.mixed else "16-byte keys and values",
        arguments.repeat))
    print("%-24s %-24s %8s  %-30s" % ("", "seconds: min median max", "x load",
                                        "peak memory: all, anonymous"))
    loads = [seconds for seconds, _, _ in runs["Qorm().load()"]]
    for name, _ in contenders:
        times = [seconds for seconds, _, _ in runs[name]]
        ratio = statistics.median(seconds / load for seconds, load in zip(times, loads))
        resident = max(memory for _, memory, _ in runs[name])
        anonymous = max(memory for _, _, memory in runs[name])
        print("%-24s %6.2f %6.2f %6.2f    %8.2f  %5.0f MB, %5.0f MB = %5.1f B/record" % (
            name, min(times), statistics.median(times), max(times), ratio,
            resident / 1e6, anonymous / 1e6, anonymous / max(arguments.records, 1)))

if __name__ == "__main__":
    main()
