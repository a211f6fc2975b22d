"""The side-by-side benchmark: qorm against a dict, pickle, marshal, raw file
I/O and the binding's floor, every figure measured in the same run as its
anchor.

Usage (bench/run.sh builds the modules and calls this):

    python3.10 bench/bench.py --build-dir BUILD [--huge] [--repeat N]
                              [--core-json FILE] [--output FILE | --no-write]

BUILD holds the qorm module and bench/qorm_floor, the floor: a module built
with qorm's flags whose methods take the same arguments and do nothing.

How the figures are taken is told in INTRO below, which also heads the
report written to docs/benchmarks.md.

Standard library only, for CPython 3.10.
"""
import argparse
import datetime
import gc
import json
import marshal
import math
import os
import pickle
import platform
import random
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIMER = time.perf_counter_ns

# Per-call loops over fewer keys than this run over the key list several
# times, so that no figure rests on a few microseconds.
MIN_CALLS = 100_000
# Calls timed at a time. The machine may be shared: a short chunk is likely
# to run undisturbed in at least one of the repetitions, and each chunk keeps
# its best time.
CHUNK_LENGTH = 10_000
# A miss raises KeyError; this many calls give a steady figure.
MISS_CALLS = 100_000
# At most this many calls per pass for the lookups of a large store.
LOOKUP_CALLS = 200_000
# The largest byte string a record holds; the "64 KiB" values are this long.
LARGE_VALUE_LENGTH = 65535
LARGE_VALUE_COUNT = 1000

# Odd multipliers: i -> i * M mod 2^w is a bijection, so keys made from
# distinct i are distinct while their bytes look random.
MULTIPLIER_128 = 0x9E3779B97F4A7C15F39CC0605CEDC835
MULTIPLIER_64 = 0x9E3779B97F4A7C15
MASK_128 = (1 << 128) - 1
MASK_64 = (1 << 64) - 1


# ---------------------------------------------------------------------------
# Workloads: how keys and values are made.
# ---------------------------------------------------------------------------

def bytes16(i, salt):
    return (((i + salt) * MULTIPLIER_128) & MASK_128).to_bytes(16, "little")


def int_key(i):
    return (i * MULTIPLIER_64 + 0x632BE59BD9B4E019) & MASK_64


VALUE_SALT = 1 << 100


def large_value(i):
    return random.Random(i).randbytes(LARGE_VALUE_LENGTH)


WORKLOADS = {
    # name: (title, key maker, value maker)
    "bytes16": ("16-byte bytes keys and values",
                lambda i: bytes16(i, 0), lambda i: bytes16(i, VALUE_SALT)),
    "int": ("integer keys, 16-byte bytes values",
            int_key, lambda i: bytes16(i, VALUE_SALT)),
    "large": ("16-byte bytes keys, 65,535-byte values",
              lambda i: bytes16(i, 0), large_value),
}


def chunked(sequence, chunk_length, min_calls):
    """Splits the calls of one measurement into groups of chunks. A group is
    one pass over the sequence, cut into consecutive chunks, and starts from
    a fresh store; each chunk is timed on its own. There are as many passes
    as make at least `min_calls` calls."""
    passes = max(1, math.ceil(min_calls / len(sequence)))
    if len(sequence) >= chunk_length:
        group = [sequence[i:i + chunk_length] for i in range(0, len(sequence), chunk_length)]
        return [group] * passes
    return [[sequence]] * passes


class Data:
    """The pre-built keys and values of one workload at one size, cut into
    the chunks the measurements time."""

    def __init__(self, workload, size, chunk_length=CHUNK_LENGTH, min_calls=MIN_CALLS):
        _, make_key, make_value = WORKLOADS[workload]
        self.size = size
        keys = [make_key(i) for i in range(size)]
        self.pairs = list(zip(keys, [make_value(i) for i in range(size)]))
        order = list(range(size))
        random.Random(size).shuffle(order)
        shuffled_keys = [keys[i] for i in order]
        shuffled_pairs = [self.pairs[i] for i in order]
        misses = [make_key(size + i) for i in range(min(size, MISS_CALLS))]

        def cut(sequence, calls=min_calls):
            return chunked(sequence, chunk_length, calls)
        self.new_pairs = cut(self.pairs)
        # Lookups in a large store use a subset of its keys: a random subset
        # misses the caches as often as all the keys would.
        self.lookups = cut(shuffled_keys[:LOOKUP_CALLS])
        self.ordered_lookups = cut(keys[:LOOKUP_CALLS])
        self.replacements = cut(shuffled_pairs[:LOOKUP_CALLS])
        self.removals = cut(shuffled_keys)
        self.misses = cut(misses, MISS_CALLS)
        self.lengths = cut(shuffled_keys[:MIN_CALLS])


# ---------------------------------------------------------------------------
# The timed loops. Each returns the nanoseconds its loop took.
# qorm and the floor share the generic ones; the dict has its own syntax.
# ---------------------------------------------------------------------------

def loop_call_pairs(method, pairs):
    start = TIMER()
    for k, v in pairs:
        method(k, v)
    return TIMER() - start


def loop_call_keys(method, keys):
    start = TIMER()
    for k in keys:
        method(k)
    return TIMER() - start


def loop_call_keys_raising(method, keys):
    start = TIMER()
    for k in keys:
        try:
            method(k)
        except KeyError:
            pass
    return TIMER() - start


def loop_in(container, keys):
    start = TIMER()
    for k in keys:
        k in container
    return TIMER() - start


def loop_len(container, keys):
    length = len
    start = TIMER()
    for k in keys:
        length(container)
    return TIMER() - start


def loop_dict_set(d, pairs):
    start = TIMER()
    for k, v in pairs:
        d[k] = v
    return TIMER() - start


def loop_dict_get(d, keys):
    start = TIMER()
    for k in keys:
        d[k]
    return TIMER() - start


def loop_dict_get_raising(d, keys):
    start = TIMER()
    for k in keys:
        try:
            d[k]
        except KeyError:
            pass
    return TIMER() - start


def loop_dict_del(d, keys):
    start = TIMER()
    for k in keys:
        del d[k]
    return TIMER() - start


def best_of(contenders, repeat):
    """Runs every contender (a function returning the nanoseconds it took)
    `repeat` times, taking turns in a rotating order, and returns the least
    time of each."""
    names = list(contenders)
    best = {name: math.inf for name in names}
    for r in range(repeat):
        for name in rotated(names, r):
            best[name] = min(best[name], contenders[name]())
    return best


def rotated(names, turn):
    turn %= len(names)
    return names[turn:] + names[:turn]


def best_chunked(contenders, groups, repeat):
    """The per-call measurement. `contenders` maps a name to (make, loop):
    make() returns the store a group starts from (untimed), loop(store,
    chunk) times one chunk of calls. In each repetition every group starts
    from a fresh store per contender, and the contenders take turns chunk
    by chunk. Each contender walks the group's chunks from its own starting
    point, a fraction of the group apart, so that no contender runs a chunk
    whose keys another has just brought into the caches. Each chunk keeps
    its least time over the repetitions; the result is the sum of those, in
    nanoseconds per call."""
    names = list(contenders)
    best = {name: [[math.inf] * len(group) for group in groups] for name in names}
    for r in range(repeat):
        for g, group in enumerate(groups):
            stores = {name: contenders[name][0]() for name in names}
            start = {name: j * len(group) // len(names) for j, name in enumerate(names)}
            for step in range(len(group)):
                for name in rotated(names, r + step):
                    c = (start[name] + step) % len(group)
                    elapsed = contenders[name][1](stores[name], group[c])
                    if elapsed < best[name][g][c]:
                        best[name][g][c] = elapsed
            del stores
    calls = sum(len(chunk) for group in groups for chunk in group)
    return {name: sum(sum(times) for times in best[name]) / calls for name in names}


# ---------------------------------------------------------------------------
# Results.
# ---------------------------------------------------------------------------

class Figure:
    def __init__(self, section, name, unit, qorm, anchor, anchor_value, target=None):
        self.section = section
        self.name = name
        self.unit = unit
        self.qorm = qorm
        self.anchor = anchor
        self.anchor_value = anchor_value
        self.target = target

    @property
    def ratio(self):
        return self.qorm / self.anchor_value if self.anchor_value else math.inf

    @property
    def met(self):
        if self.target is None:
            return None
        return self.ratio <= self.target


def format_value(value, unit):
    if unit == "ns":
        return "%.1f ns" % value if value < 1000 else "%.2f us" % (value / 1000)
    if unit == "ms":
        return "%.2f ms" % value
    if unit == "B":
        return "%.1f B" % value if value < 1000 else "%s B" % format(round(value), ",")
    return "%.3g %s" % (value, unit)


def row_cells(f, with_target, with_section=False):
    name = "%s: %s" % (f.section, f.name) if with_section else f.name
    cells = [name, format_value(f.qorm, f.unit), f.anchor, format_value(f.anchor_value, f.unit),
             "%.2f" % f.ratio]
    if with_target:
        cells += ["<= %g" % f.target if f.target is not None else "",
                  "" if f.met is None else ("yes" if f.met else "NO")]
    return cells


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(cells) + " |" for cells in rows]
    return "\n".join(lines)


def text_table(header, rows):
    widths = [max(len(str(c)) for c in column) for column in zip(header, *rows)]
    fmt = "  ".join("%%-%ds" % w for w in widths)
    return "\n".join([fmt % tuple(header), fmt % tuple("-" * w for w in widths)] +
                     [fmt % tuple(cells) for cells in rows])


def progress(message):
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# The measurements.
# ---------------------------------------------------------------------------

class Bench:
    def __init__(self, qorm, floor_module, repeat, work_dir):
        self.Qorm = qorm.Qorm
        self.Floor = floor_module.Floor
        self.repeat = repeat
        self.work_dir = work_dir
        self.figures = []
        self.scaling_figures = []
        self.small_stores = None  # the 1,000-pair stores and their lookups

    def add(self, *args, **kwargs):
        self.figures.append(Figure(*args, **kwargs))

    def build_qorm(self, pairs):
        store = self.Qorm()
        put = store.set
        for k, v in pairs:
            put(k, v)
        return store

    def repeat_for(self, size):
        # Small stores are cheap to measure: more turns, steadier minimum.
        return self.repeat * (2 if size <= 100_000 else 1)

    def per_call(self, section, data, operation, contenders, groups, targets):
        ns = best_chunked(contenders, groups, self.repeat_for(data.size))
        for anchor in contenders:
            if anchor != "qorm":
                self.add(section, operation, "ns", ns["qorm"], anchor, ns[anchor], targets.get(anchor))
        return ns

    def calls(self, workload, data, main):
        section = "%s, %s pairs" % (WORKLOADS[workload][0], format(data.size, ","))
        # The per-call targets are set at 1,000,000 pairs of 16-byte
        # keys and values; elsewhere the ratios are shown without a target.
        floor_target = {"floor": 1.5} if main else {}
        q = self.build_qorm(data.pairs)
        d = dict(data.pairs)
        fl = self.Floor()
        n = data.size

        def built_qorm():
            return self.build_qorm(data.pairs)

        def built_dict():
            return dict(data.pairs)

        def same(store):
            return lambda: store

        self.per_call(section, data, "set, new key", {
            "qorm": (self.Qorm, lambda s, chunk: loop_call_pairs(s.set, chunk)),
            "floor": (self.Floor, lambda s, chunk: loop_call_pairs(s.set, chunk)),
            "dict": (dict, loop_dict_set),
        }, data.new_pairs, floor_target)
        self.per_call(section, data, "set, replacing", {
            "qorm": (same(q), lambda s, chunk: loop_call_pairs(s.set, chunk)),
            "floor": (same(fl), lambda s, chunk: loop_call_pairs(s.set, chunk)),
            "dict": (same(d), loop_dict_set),
        }, data.replacements, floor_target)
        self.per_call(section, data, "get, hit", {
            "qorm": (same(q), lambda s, chunk: loop_call_keys(s.get, chunk)),
            "floor": (same(fl), lambda s, chunk: loop_call_keys(s.get, chunk)),
            "dict": (same(d), loop_dict_get),
        }, data.lookups, floor_target)
        self.per_call(section, data, "get, hit, keys in insertion order", {
            "qorm": (same(q), lambda s, chunk: loop_call_keys(s.get, chunk)),
            "floor": (same(fl), lambda s, chunk: loop_call_keys(s.get, chunk)),
            "dict": (same(d), loop_dict_get),
        }, data.ordered_lookups, {})
        if workload == "bytes16":
            self.scaling(data, q, d)
        self.per_call(section, data, "get, miss (KeyError caught)", {
            "qorm": (same(q), lambda s, chunk: loop_call_keys_raising(s.get, chunk)),
            "floor": (same(fl), lambda s, chunk: loop_call_keys_raising(s.get_missing, chunk)),
            "dict": (same(d), loop_dict_get_raising),
        }, data.misses, {})
        self.per_call(section, data, "has, hit", {
            "qorm": (same(q), lambda s, chunk: loop_call_keys(s.has, chunk)),
            "floor": (same(fl), lambda s, chunk: loop_call_keys(s.has, chunk)),
            "dict": (same(d), loop_in),
        }, data.lookups, floor_target)
        self.per_call(section, data, "`in`, hit", {
            "qorm": (same(q), loop_in),
            "floor": (same(fl), loop_in),
            "dict": (same(d), loop_in),
        }, data.lookups, {})
        self.per_call(section, data, "remove, present key", {
            "qorm": (built_qorm, lambda s, chunk: loop_call_keys(s.remove, chunk)),
            "floor": (self.Floor, lambda s, chunk: loop_call_keys(s.remove, chunk)),
            "dict": (built_dict, loop_dict_del),
        }, data.removals, floor_target)
        self.per_call(section, data, "len", {
            "qorm": (same(q), loop_len),
            "floor": (same(fl), loop_len),
            "dict": (same(d), loop_len),
        }, data.lengths, {})

        # list: the whole list per call; the results are dropped untimed.
        def timed_list(make_list):
            def run():
                start = TIMER()
                result = make_list()
                elapsed = TIMER() - start
                del result
                return elapsed
            return run
        # One call makes the whole list: more turns than a chunked figure.
        best = best_of({"qorm": timed_list(q.list), "dict": timed_list(lambda: list(d.items()))},
                       self.repeat_for(n) * 2)
        self.add(section, "list(), per pair", "ns", best["qorm"] / n,
                 "list(dict.items())", best["dict"] / n, 1.5 if main else None)

        self.files(section, workload, q, d, main)
        del q, d

    def files(self, section, workload, q, d, main):
        base = os.path.join(self.work_dir, "%s-%d" % (workload, len(d)))
        qorm_path, pickle_path, marshal_path = base + ".qorm", base + ".pickle", base + ".marshal"

        def synced(path, write):
            def run():
                start = TIMER()
                with open(path, "wb") as f:
                    write(d, f)
                    f.flush()
                    os.fsync(f.fileno())
                return TIMER() - start
            return run

        def qorm_dump():
            start = TIMER()
            q.dump(qorm_path)
            return TIMER() - start

        repeat = self.repeat
        best = best_of({
            "qorm": qorm_dump,
            "pickle": synced(pickle_path, lambda obj, f: pickle.dump(obj, f, protocol=5)),
            "marshal": synced(marshal_path, marshal.dump),
        }, repeat)
        self.add(section, "dump of the store", "ms", best["qorm"] / 1e6, "pickle.dump + fsync",
                 best["pickle"] / 1e6, 0.1 if main else None)
        self.add(section, "dump of the store", "ms", best["qorm"] / 1e6, "marshal.dump + fsync",
                 best["marshal"] / 1e6)

        def qorm_load():
            store = self.Qorm()
            start = TIMER()
            store.load(qorm_path)
            elapsed = TIMER() - start
            assert len(store) == len(d)
            del store
            return elapsed

        def file_load(path, read):
            def run():
                start = TIMER()
                with open(path, "rb") as f:
                    result = read(f)
                elapsed = TIMER() - start
                del result
                return elapsed
            return run

        best = best_of({
            "qorm": qorm_load,
            "pickle": file_load(pickle_path, pickle.load),
            # marshal.load(f) reads the file object piece by piece; reading
            # it whole first is the quick way to load a marshal file.
            "marshal": file_load(marshal_path, lambda f: marshal.loads(f.read())),
        }, repeat * 3)  # loads are quick and their times scatter: more turns
        self.add(section, "load into a new store", "ms", best["qorm"] / 1e6, "pickle.load",
                 best["pickle"] / 1e6, 0.3 if main else None)
        self.add(section, "load into a new store", "ms", best["qorm"] / 1e6, "marshal.loads(f.read())",
                 best["marshal"] / 1e6)
        sizes = {name: os.path.getsize(p) for name, p in
                 (("qorm", qorm_path), ("pickle", pickle_path), ("marshal", marshal_path))}
        self.add(section, "file size", "B", sizes["qorm"], "pickle", sizes["pickle"])

        if workload == "large":
            self.raw_io(section, q, qorm_path, sizes["qorm"])
        for p in (qorm_path, pickle_path, marshal_path):
            os.unlink(p)

    def raw_io(self, section, q, qorm_path, size):
        """Dump and load of large values against one os.write + fsync and one
        readinto of as many bytes as the dump file holds."""
        raw_path = qorm_path + ".raw"
        blob = os.urandom(size)

        def raw_write():
            start = TIMER()
            fd = os.open(raw_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            written = os.write(fd, blob)
            os.fsync(fd)
            os.close(fd)
            elapsed = TIMER() - start
            assert written == size
            return elapsed

        def qorm_dump():
            start = TIMER()
            q.dump(qorm_path)
            return TIMER() - start

        best = best_of({"qorm": qorm_dump, "raw": raw_write}, self.repeat * 2)
        self.add(section, "dump of the store", "ms", best["qorm"] / 1e6, "one os.write + fsync",
                 best["raw"] / 1e6, 1.4)

        def raw_read():
            # The buffer the bytes land in is part of reading them into memory.
            start = TIMER()
            buffer = bytearray(size)
            with open(raw_path, "rb", buffering=0) as f:
                got = f.readinto(buffer)
            elapsed = TIMER() - start
            assert got == size
            return elapsed

        def qorm_load():
            store = self.Qorm()
            start = TIMER()
            store.load(qorm_path)
            elapsed = TIMER() - start
            del store
            return elapsed

        best = best_of({"qorm": qorm_load, "raw": raw_read}, self.repeat * 2)
        self.add(section, "load into a new store", "ms", best["qorm"] / 1e6, "one readinto",
                 best["raw"] / 1e6, 1.4)
        os.unlink(raw_path)

    def scaling(self, data, q, d):
        """get in a large store against get in a store of 1,000 pairs, both
        measured in one run, turn by turn, so that the machine's pace is the
        same for both. Keys shuffled (the target) and in insertion order,
        which walks the entries and the key objects through memory in order."""
        n = data.size
        if n == 1000:
            # Kept for the larger stores: 10,000 lookups per chunk, the 1,000
            # keys passed over ten times.
            shuffled = [key for chunk in data.lookups[:CHUNK_LENGTH // n] for key in chunk[0]]
            ordered = [key for chunk in data.ordered_lookups[:CHUNK_LENGTH // n] for key in chunk[0]]
            self.small_stores = (q, d, shuffled, ordered)
            return
        small_q, small_d, small_shuffled, small_ordered = self.small_stores
        section = "scaling of get, 16-byte keys"
        for groups, small_keys, order in ((data.lookups, small_shuffled, "shuffled"),
                                          (data.ordered_lookups, small_ordered, "insertion order")):
            ns = best_chunked({
                "qorm": (lambda: q, lambda s, chunk: loop_call_keys(s.get, chunk)),
                "qorm at 1,000": (lambda: small_q,
                                  lambda s, chunk: loop_call_keys(s.get, small_keys[:len(chunk)])),
                "dict": (lambda: d, loop_dict_get),
                "dict at 1,000": (lambda: small_d, lambda s, chunk: loop_dict_get(s, small_keys[:len(chunk)])),
            }, groups, self.repeat_for(n))
            label = "get at %s pairs against at 1,000, %s" % (format(n, ","), order)
            target = 1.5 if n == 1_000_000 and order == "shuffled" else None
            self.scaling_figures.append(Figure(section, label, "ns", ns["qorm"], "qorm at 1,000",
                                               ns["qorm at 1,000"], target))
            self.scaling_figures.append(Figure(section, label + " (dict)", "ns", ns["dict"], "dict at 1,000",
                                               ns["dict at 1,000"]))

    def memory(self, build_dir, workload, size, main):
        section = "resident memory, %s" % WORKLOADS[workload][0]
        per_pair = {}
        for kind in ("qorm", "dict"):
            # RSS barely varies between runs; two and the lesser suffice.
            per_pair[kind] = min(memory_in_child(build_dir, kind, workload, size) for _ in range(2)) / size
        self.add(section, "bytes per pair, %s pairs" % format(size, ","), "B", per_pair["qorm"], "dict",
                 per_pair["dict"], 0.65 if main else None)


# ---------------------------------------------------------------------------
# Resident memory, measured in a fresh interpreter.
# ---------------------------------------------------------------------------

def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(kind, workload, size):
    """Runs in the child: fills one store from a generator and prints its
    growth of resident memory in bytes."""
    import qorm
    _, make_key, make_value = WORKLOADS[workload]
    gc.collect()
    gc.disable()
    before = resident_bytes()
    if kind == "qorm":
        store = qorm.Qorm()
        put = store.set
        for i in range(size):
            put(make_key(i), make_value(i))
        assert len(store) == size
    else:
        store = {}
        for i in range(size):
            store[make_key(i)] = make_value(i)
    after = resident_bytes()
    print(after - before)


def memory_in_child(build_dir, kind, workload, size):
    env = dict(os.environ, PYTHONPATH=module_path(build_dir))
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child", kind, workload, str(size)],
                         env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    return int(out.strip())


# ---------------------------------------------------------------------------
# The machine, the core microbenchmarks, the report.
# ---------------------------------------------------------------------------

def module_path(build_dir):
    return os.pathsep.join([build_dir, os.path.join(build_dir, "bench")])


def machine_line(work_dir):
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    file_system = "?"
    try:
        best = ""
        with open("/proc/mounts") as f:
            for line in f:
                fields = line.split()
                mount, kind = fields[1], fields[2]
                if os.path.realpath(work_dir).startswith(mount) and len(mount) > len(best):
                    best, file_system = mount, kind
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "-C", REPO, "describe", "--always", "--dirty"], check=True,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    load = "%.1f" % os.getloadavg()[0]
    return ("%s, %d cores (%d usable), Linux %s; CPython %s; files on %s; load average %s at the start; "
            "%s; commit %s" % (cpu, os.cpu_count(), usable, platform.release(), platform.python_version(),
                               file_system, load, datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), commit))


CORE_NAMES = {
    "BM_InsertNew": "insert, new key (both records built)",
    "BM_InsertReplace": "insert, replacing (both records built)",
    "BM_LookupHit": "lookup, hit",
    "BM_LookupMiss": "lookup, miss",
    "BM_Remove": "remove, present key",
    "BM_Rebuild": "rebuild into a larger body, per entry",
    "BM_SipHash": "SipHash-1-2 of the key bytes",
}


def core_rows(path):
    """Rows of the Google Benchmark JSON: time per item or per hash."""
    with open(path) as f:
        report = json.load(f)
    rows = []
    for b in report["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        base, _, argument = b["name"].partition("/")
        name = CORE_NAMES.get(base, base)
        if base == "BM_SipHash":
            per_item = b["real_time"]  # nanoseconds per hash
            rows.append([name, "%s bytes" % argument, "%.1f ns" % per_item,
                         "%.2f GB/s" % (b["bytes_per_second"] / 1e9)])
        else:
            per_item = 1e9 / b["items_per_second"]
            rows.append([name, "%s keys" % format(int(argument), ","), "%.1f ns" % per_item, ""])
    return rows


INTRO = """# Benchmarks

Written by `bench/bench.py` (run by `make bench`); rerun it rather than editing
these figures by hand.

Every qorm figure is measured in the same run as the anchor it is divided by:
a `dict` doing the same work; `pickle` (protocol 5) and `marshal` of the
equivalent dict for saving and loading; one `os.write` + `fsync` and one
`readinto` for large values; and the floor, `qorm_floor`, a pybind11 module
built with qorm's flags whose methods take the same arguments and do nothing,
the least a call through pybind11 can cost. A ratio below 1 means qorm is
faster or smaller.

- Per-call times: a tight loop over a pre-built list of keys or pairs, the
  method bound to a local first; qorm and the floor run the same loop
  function, the dict its own syntax (`d[k] = v`, `d[k]`, `k in d`,
  `del d[k]`). Nothing is subtracted, so the floor's figure includes the
  Python loop and its touching of the key objects.
- Lookups, replacements and removals visit the keys in one shuffled order,
  the same for every contender (at most 200,000 of them per pass in a large
  store); one more `get` row visits them in insertion order, which walks
  memory in order, so the difference is the price of cache misses. A miss
  is a `get` of an absent key with `KeyError` caught; its floor is a
  do-nothing method that throws the same `KeyError`.
- Stores under 100,000 pairs are passed over several times. The calls are
  timed in chunks of 10,000; every repetition starts each contender from a
  fresh store and lets the contenders take turns chunk by chunk, each
  starting its pass at a different point, so that none runs on keys another
  has just brought into the caches; each chunk keeps its best time over the
  repetitions, and a figure is the sum of those.
  The machine may be shared, and this keeps other programs' bursts out of
  the figures. Whole-store figures (list, dump, load) are the best of their
  repetitions. The garbage collector is off while timing, as in timeit.
- Dump: qorm writes a temporary file, syncs it, renames it over the target
  and syncs the folder; pickle and marshal write the file, flush and
  `fsync` it. Load: qorm into a new store, pickle and marshal into a new
  dict (marshal as `marshal.loads(f.read())`, its quick way), the files in
  the page cache. The raw read allocates the buffer the bytes land in.
- Resident memory: a fresh interpreter per store fills it from a generator;
  the figure is its growth of RSS divided by the pairs. The dict holds the
  key and value objects it was given; qorm copies them into its records and
  the objects are freed.
- The large values are 65,535 bytes, the most a record holds.
"""


def find_figure(figures, section, name, anchor):
    for f in figures:
        if f.section == section and f.name == name and f.anchor == anchor:
            return f
    return None


def missed_notes(figures):
    """What stands behind each kind of missed target, with this run's own
    figures as the evidence; empty when every target is met."""
    missed = [f for f in figures if f.target is not None and not f.met]
    notes = []
    main = "16-byte bytes keys and values, 1,000,000 pairs"
    small = "16-byte bytes keys and values, 1,000 pairs"
    if any(f.section == main and f.anchor == "floor" for f in missed):
        dict_get = find_figure(figures, main, "get, hit", "dict")
        floor_get = find_figure(figures, main, "get, hit", "floor")
        small_get = find_figure(figures, small, "get, hit", "floor")
        text = ("- **Calls at 1,000,000 pairs against the floor.** In a large store a call "
                "is bound by memory latency, not by its work. `get`, `has`, `remove` and a "
                "replacing `set` each wait on three dependent loads that miss the caches: the "
                "index slot, the entry it names, and the key's record, whose bytes the key "
                "must be compared with (the value record, beside the key's or fetched "
                "alongside it, adds no fourth wait). The floor's do-nothing call waits on "
                "none of them. A new key's `set` also allocates its two records and pays its "
                "share of the rebuilds that grow the table.")
        if dict_get and floor_get:
            text += (" A `dict` lookup waits on two (slot and entry: it compares keys by "
                     "identity first and only writes to the value's reference count); in this "
                     "run its `get` took %.2f times the floor's call."
                     % (dict_get.anchor_value / floor_get.anchor_value))
        if small_get:
            text += (" At 1,000 pairs, where everything stays in the caches, qorm's `get` took "
                     "%.2f times the floor's call." % small_get.ratio)
        notes.append(text)
    scaling = [f for f in missed if f.anchor == "qorm at 1,000"]
    if scaling:
        f = scaling[0]
        dict_scaling = find_figure(figures, f.section, f.name + " (dict)", "dict at 1,000")
        text = ("- **get at 1,000,000 pairs against at 1,000.** The same three cache misses, "
                "seen from the other side: at 1,000 pairs none of them happens.")
        if dict_scaling:
            text += " The dict's own ratio in this run: %.2f." % dict_scaling.ratio
        notes.append(text)
    if any(f.name == "list(), per pair" for f in missed):
        notes.append("- **list().** It makes two `bytes` objects and a tuple for each pair, "
                     "where `list(dict.items())` makes only the tuple, of objects that exist "
                     "already; the figure is bound by allocating and first touching three times "
                     "the memory.")
    if any(f.name == "load into a new store" for f in missed):
        notes.append("- **Load.** A load reads and checks the whole input and stages its "
                     "records before it changes the store, then inserts them in one pass with "
                     "the fetches of index slots overlapped. At 1,000,000 pairs about a third "
                     "of its time goes to the kernel's first touch of fresh pages (records and "
                     "table) and most of the rest to the records' allocation and the random "
                     "index writes: it is bound by memory, as is `pickle.load`, and the ratio "
                     "moves by several hundredths between runs on a shared machine.")
    if not notes:
        return ""
    return "## Where targets are missed, and why\n\n" + "\n".join(notes) + "\n"


def write_report(path, machine, figures, core):
    targets = [f for f in figures if f.target is not None]
    parts = [INTRO, "Machine: " + machine + "\n", "## Targets\n"]
    header = ["figure", "qorm", "anchor", "anchor's figure", "qorm / anchor", "target", "met"]
    parts.append(markdown_table(header, [row_cells(f, True, True) for f in targets]) + "\n")
    met = sum(1 for f in targets if f.met)
    parts.append("%d of %d targets met.\n" % (met, len(targets)))
    notes = missed_notes(figures)
    if notes:
        parts.append(notes)
    parts.append("## All figures\n")
    sections = []
    for f in figures:
        if f.section not in sections:
            sections.append(f.section)
    for section in sections:
        rows = [row_cells(f, True) for f in figures if f.section == section]
        parts.append("### " + section[0].upper() + section[1:] + "\n")
        parts.append(markdown_table(header, rows) + "\n")
    if core:
        parts.append("## Store core (Google Benchmark, bench/core_bench.cpp)\n")
        parts.append("The table alone, without Python, with the C heap's allocator; time per key "
                     "(per hash for SipHash). Lookups and removals in shuffled order.\n")
        parts.append(markdown_table(["operation", "size", "time", "throughput"], core) + "\n")
    with open(path, "w") as f:
        f.write("\n".join(parts))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.environ.get("QORM_BUILD_DIR", os.path.join(REPO, "build-bench")))
    parser.add_argument("--repeat", type=int, default=5, help="repetitions per figure (default 5)")
    parser.add_argument("--huge", action="store_true", help="also measure 10,000,000 pairs")
    parser.add_argument("--quick", action="store_true", help="small stores only, to try the script")
    parser.add_argument("--core-json", help="Google Benchmark JSON of core_bench to include")
    parser.add_argument("--output", default=os.path.join(REPO, "docs", "benchmarks.md"))
    parser.add_argument("--no-write", action="store_true", help="print the tables only")
    parser.add_argument("--work-dir", help="folder for the dump files (default: a new temporary one)")
    parser.add_argument("--memory-child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_child:
        kind, workload, size = args.memory_child
        memory_child(kind, workload, int(size))
        return

    build_dir = os.path.abspath(args.build_dir)
    sys.path[:0] = module_path(build_dir).split(os.pathsep)
    import qorm
    import qorm_floor
    progress("qorm: %s\nfloor: %s" % (qorm.__file__, qorm_floor.__file__))

    sizes = [1000, 10_000] if args.quick else [1000, 100_000, 1_000_000]
    if args.huge:
        sizes.append(10_000_000)

    gc.disable()
    with tempfile.TemporaryDirectory(prefix="qorm-bench-", dir=args.work_dir) as work_dir:
        machine = machine_line(work_dir)
        bench = Bench(qorm, qorm_floor, args.repeat, work_dir)
        started = time.monotonic()
        for workload in ("bytes16", "int"):
            for size in sizes:
                progress("%s, %d pairs (%.0f s)" % (workload, size, time.monotonic() - started))
                data = Data(workload, size)
                bench.calls(workload, data, main=(workload == "bytes16" and size == 1_000_000))
                del data
        progress("large values (%.0f s)" % (time.monotonic() - started))
        # Each call moves 64 KiB: one pass over the keys is plenty.
        data = Data("large", LARGE_VALUE_COUNT, chunk_length=100, min_calls=LARGE_VALUE_COUNT)
        bench.calls("large", data, main=False)
        del data
        bench.figures += bench.scaling_figures
        for workload in ("bytes16", "int"):
            for size in sizes[1:]:
                progress("memory, %s, %d pairs (%.0f s)" % (workload, size, time.monotonic() - started))
                bench.memory(build_dir, workload, size, main=(workload == "bytes16" and size == 1_000_000))
        bench.memory(build_dir, "large", LARGE_VALUE_COUNT, main=False)
        progress("done in %.0f s" % (time.monotonic() - started))

    header = ["figure", "qorm", "anchor", "anchor's figure", "ratio", "target", "met"]
    print("Machine: " + machine)
    current = None
    for f in bench.figures:
        if f.section != current:
            current = f.section
            print("\n" + current)
            print(text_table(header, [row_cells(g, True) for g in bench.figures if g.section == current]))
    targets = [f for f in bench.figures if f.target is not None]
    print("\nTargets")
    print(text_table(header, [row_cells(f, True, True) for f in targets]))
    print("\n%d of %d targets met." % (sum(1 for f in targets if f.met), len(targets)))

    core = core_rows(args.core_json) if args.core_json else None
    if not args.no_write:
        write_report(args.output, machine, bench.figures, core)
        progress("wrote " + args.output)


if __name__ == "__main__":
    main()
