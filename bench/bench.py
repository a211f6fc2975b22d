"""The side-by-side benchmark: qorm against a dict, pickle, raw file I/O and
the floors, every figure measured in the same run as its anchor.

Usage (bench/run.sh builds the modules and calls this):

    python3.10 bench/bench.py --build-dir BUILD [--huge] [--repeat N]
                              [--core-json FILE] [--output FILE | --no-write]

BUILD holds the qorm module and bench/qorm_floor, the floors: do-nothing
classes (one through pybind11's dispatcher, one of METH_FASTCALL methods) and
a C function that makes a list of pairs, built with qorm's flags.

The report goes to BUILD/benchmarks.md unless --output names another file.
How the figures are taken is told in INTRO below, which also heads it.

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
# At most this many calls per pass for the lookups, replacements and
# removals of a large store: a random subset of its keys misses the caches
# as often as all of them would.
LOOKUP_CALLS = 200_000
# The largest byte string a record holds; the "64 KiB" values are this long.
LARGE_VALUE_LENGTH = 65535
LARGE_VALUE_COUNT = 1000
# The values a shuffled pass writes over the old ones when the new value
# cannot take the old one's place: a different length makes a new record.
MOVED_VALUE_LENGTH = 24

# Odd multipliers: i -> i * M mod 2^w is a bijection, so keys made from
# distinct i are distinct while their bytes look random.
MULTIPLIER_128 = 0x9E3779B97F4A7C15F39CC0605CEDC835
MULTIPLIER_64 = 0x9E3779B97F4A7C15
MASK_128 = (1 << 128) - 1
MASK_64 = (1 << 64) - 1

# The contenders of a per-call figure and the labels of their columns.
DICT = "dict"
PYBIND_FLOOR = "pybind11 do-nothing method"
FAST_FLOOR = "fast-call do-nothing method"
PYBIND_RAISING = "pybind11 method raising KeyError"
FAST_RAISING = "fast-call method raising KeyError"
LIST_FLOOR = "C floor: list_pairs of one array"


# ---------------------------------------------------------------------------
# Workloads: how keys and values are made.
# ---------------------------------------------------------------------------

def bytes16(i, salt):
    return (((i + salt) * MULTIPLIER_128) & MASK_128).to_bytes(16, "little")


def int_key(i):
    return (i * MULTIPLIER_64 + 0x632BE59BD9B4E019) & MASK_64


VALUE_SALT = 1 << 100
REPLACEMENT_SALT = 1 << 101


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
    the chunks the measurements time.

    Lookups, replacements and removals use keys that are equal to the stored
    ones but distinct objects, made anew from the same numbers: a dict
    compares by identity before equality, and a program seldom looks a key up
    with the very object it stored."""

    def __init__(self, workload, size, chunk_length=CHUNK_LENGTH, min_calls=MIN_CALLS):
        _, make_key, make_value = WORKLOADS[workload]
        self.size = size
        keys = [make_key(i) for i in range(size)]
        self.pairs = list(zip(keys, [make_value(i) for i in range(size)]))
        order = list(range(size))
        random.Random(size).shuffle(order)
        self.order = order
        probed = order[:LOOKUP_CALLS]
        probes = [make_key(i) for i in probed]
        assert all(p is not keys[i] for p, i in zip(probes[:100], probed))
        misses = [make_key(size + i) for i in range(min(size, MISS_CALLS))]

        def cut(sequence, calls=min_calls):
            return chunked(sequence, chunk_length, calls)
        self.new_pairs = cut(self.pairs)
        self.lookups = cut(probes)
        self.replacements = cut([(p, bytes16(i, REPLACEMENT_SALT)) for p, i in zip(probes, probed)])
        self.removals = cut(probes)
        self.misses = cut(misses, MISS_CALLS)
        self.lengths = cut(probes[:MIN_CALLS])


# ---------------------------------------------------------------------------
# The timed loops. Each returns the nanoseconds its loop took.
# qorm and the floors share the generic ones; the dict has its own syntax.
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

class Target:
    """qorm's figure divided by the anchor's is at most `bound`, or below it
    when `strict`."""

    def __init__(self, anchor, bound, strict=False):
        self.anchor = anchor
        self.bound = bound
        self.strict = strict

    def text(self):
        return ("< %g" if self.strict else "<= %g") % self.bound

    def met(self, ratio):
        return ratio < self.bound if self.strict else ratio <= self.bound


class Figure:
    """One measured quantity: qorm's value and, in the same run, the value of
    each reference (the anchors and the floors), with the targets it has.
    `floors` names the references shown beside a target as the limit."""

    def __init__(self, section, name, unit, qorm, references, targets=(), floors=()):
        self.section = section
        self.name = name
        self.unit = unit
        self.qorm = qorm
        self.references = references
        self.targets = list(targets)
        self.floors = list(floors)

    def ratio(self, anchor):
        value = self.references[anchor]
        return self.qorm / value if value else math.inf

    def target_for(self, anchor):
        for t in self.targets:
            if t.anchor == anchor:
                return t
        return None

    def met(self, target):
        return target.met(self.ratio(target.anchor))


def format_value(value, unit):
    if unit == "ns":
        return "%.1f ns" % value if value < 1000 else "%.2f us" % (value / 1000)
    if unit == "ms":
        return "%.2f ms" % value
    if unit == "B":
        return "%.1f B" % value if value < 1000 else "%s B" % format(round(value), ",")
    return "%.3g %s" % (value, unit)


def reference_rows(f):
    """The rows of one figure in its section's table: one per reference."""
    rows = []
    for anchor, value in f.references.items():
        t = f.target_for(anchor)
        rows.append([f.name, format_value(f.qorm, f.unit), anchor, format_value(value, f.unit),
                     "%.2f" % f.ratio(anchor), t.text() if t else "",
                     "" if t is None else ("yes" if f.met(t) else "NO")])
    return rows


def target_rows(figures):
    """One row per target, with the floors beside it."""
    rows = []
    for f in figures:
        for t in f.targets:
            floors = "; ".join("%s %s" % (name, format_value(f.references[name], f.unit))
                               for name in f.floors if name != t.anchor)
            rows.append(["%s: %s" % (f.section, f.name), format_value(f.qorm, f.unit), t.anchor,
                         format_value(f.references[t.anchor], f.unit), "%.2f" % f.ratio(t.anchor),
                         t.text(), "yes" if f.met(t) else "NO", floors])
    return rows


SECTION_HEADER = ["figure", "qorm", "against", "its figure", "qorm / it", "target", "met"]
TARGET_HEADER = ["figure", "qorm", "anchor", "anchor's figure", "qorm / anchor", "target", "met",
                 "floors beside it"]


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(cells) + " |" for cells in rows]
    return "\n".join(lines)


def text_table(header, rows):
    widths = [max(len(str(c)) for c in column) for column in zip(header, *rows)]
    fmt = "  ".join("%%-%ds" % w for w in widths)
    return "\n".join([fmt % tuple(header), fmt % tuple("-" * w for w in widths)] +
                     [(fmt % tuple(cells)).rstrip() for cells in rows])


def progress(message):
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# The measurements.
# ---------------------------------------------------------------------------

# The per-call targets, by store size: against the dict, and for the
# stores that fit in the caches also below pybind11's do-nothing method.
SMALL_CALL_TARGETS = [Target(DICT, 2.5), Target(PYBIND_FLOOR, 1.0, strict=True)]
LARGE_CALL_TARGETS = [Target(DICT, 1.1)]
CALL_FLOORS = [FAST_FLOOR, PYBIND_FLOOR]
MISS_FLOORS = [FAST_RAISING, PYBIND_RAISING]


class Bench:
    def __init__(self, qorm, floor_module, repeat, work_dir):
        self.Qorm = qorm.Qorm
        self.Floor = floor_module.Floor
        self.FastFloor = floor_module.FastFloor
        self.list_pairs = floor_module.list_pairs
        self.repeat = repeat
        self.work_dir = work_dir
        self.figures = []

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

    def per_call(self, section, data, operation, contenders, groups, targets=(), floors=CALL_FLOORS,
                 labels=None):
        """Times one operation for every contender, turn by turn. `labels`
        renames contenders in the report (the raising floors)."""
        ns = best_chunked(contenders, groups, self.repeat_for(data.size))
        labels = labels or {}
        references = {labels.get(name, name): ns[name] for name in contenders if name != "qorm"}
        self.add(section, operation, "ns", ns["qorm"], references, targets, floors)

    def calls(self, workload, data, targets):
        """The per-call figures of one workload and size. `targets` is True
        where the figures carry targets (16-byte keys and values)."""
        section = "%s, %s pairs" % (WORKLOADS[workload][0], format(data.size, ","))
        n = data.size
        if not targets:
            call_targets = []
        elif n <= 1000:
            call_targets = SMALL_CALL_TARGETS
        else:
            call_targets = LARGE_CALL_TARGETS if n >= 1_000_000 else []
        q = self.build_qorm(data.pairs)
        d = dict(data.pairs)
        fl = self.Floor()
        fast = self.FastFloor()

        def built_qorm():
            return self.build_qorm(data.pairs)

        def built_dict():
            return dict(data.pairs)

        def same(store):
            return lambda: store

        def method(name):
            return lambda s, chunk: loop_call_keys(getattr(s, name), chunk)

        def method_pairs(name):
            return lambda s, chunk: loop_call_pairs(getattr(s, name), chunk)

        def four(qorm, dict_loop, floor_loop, make=None):
            """qorm, the dict and both do-nothing floors, in this order."""
            make = make or {}
            return {
                "qorm": (make.get("qorm", same(q)), qorm),
                DICT: (make.get(DICT, same(d)), dict_loop),
                FAST_FLOOR: (same(fast), floor_loop),
                PYBIND_FLOOR: (same(fl), floor_loop),
            }

        if n <= 1_000_000:
            # Fills a fresh store with all its pairs each time; at 10,000,000
            # pairs that alone would take minutes.
            self.per_call(section, data, "set, new key",
                          four(method_pairs("set"), loop_dict_set, method_pairs("set"),
                               make={"qorm": self.Qorm, DICT: dict}),
                          data.new_pairs)
        self.per_call(section, data, "set, replacing",
                      four(method_pairs("set"), loop_dict_set, method_pairs("set")),
                      data.replacements, call_targets)
        self.per_call(section, data, "get, hit", four(method("get"), loop_dict_get, method("get")),
                      data.lookups, call_targets)
        self.per_call(section, data, "get, miss (KeyError caught)", {
            "qorm": (same(q), lambda s, chunk: loop_call_keys_raising(s.get, chunk)),
            DICT: (same(d), loop_dict_get_raising),
            FAST_RAISING: (same(fast), lambda s, chunk: loop_call_keys_raising(s.get_missing, chunk)),
            PYBIND_RAISING: (same(fl), lambda s, chunk: loop_call_keys_raising(s.get_missing, chunk)),
        }, data.misses, [Target(DICT, 2.5)] if targets and n <= 1000 else [], MISS_FLOORS)
        self.per_call(section, data, "has, hit", four(method("has"), loop_in, method("has")),
                      data.lookups, call_targets)
        self.per_call(section, data, "`in`, hit", four(loop_in, loop_in, loop_in),
                      data.lookups, call_targets)
        # Each group removes from fresh copies, built untimed.
        self.per_call(section, data, "remove, present key",
                      four(method("remove"), loop_dict_del, method("remove"),
                           make={"qorm": built_qorm, DICT: built_dict}),
                      data.removals, call_targets)
        self.per_call(section, data, "len", four(loop_len, loop_len, loop_len), data.lengths)

        # Whole-store figures stop at 1,000,000 pairs: at 10,000,000 each
        # list, pass and file takes many seconds and has no target.
        if n <= 1_000_000:
            if workload == "bytes16":
                self.lists(section, data, q, d, targets and n == 1_000_000)
            self.files(section, workload, q, d, targets and n == 1_000_000)
        del q, d

    def timed_list(self, make_list):
        # The whole list per call; the result is dropped untimed.
        def run():
            start = TIMER()
            result = make_list()
            elapsed = TIMER() - start
            del result
            return elapsed
        return run

    def list_figure(self, section, name, q, with_target, d=None):
        """list() against list_pairs building the same pairs from one array
        (and list(d.items()), which makes no new objects, when `d` is given)."""
        pairs = q.list()
        value_length = len(pairs[0][1])
        assert all(len(k) == 16 and len(v) == value_length for k, v in pairs)
        blob = b"".join(k + v for k, v in pairs)
        # The floor builds the very list qorm returns.
        assert self.list_pairs(blob, 16, value_length) == pairs
        del pairs
        n = len(q)
        contenders = {
            "qorm": self.timed_list(q.list),
            LIST_FLOOR: self.timed_list(lambda: self.list_pairs(blob, 16, value_length)),
        }
        if d is not None:
            contenders["list(dict.items())"] = self.timed_list(lambda: list(d.items()))
        # One call makes the whole list: more turns than a chunked figure.
        best = best_of(contenders, self.repeat_for(n) * 2)
        self.add(section, name, "ns", best["qorm"] / n,
                 {name: best[name] / n for name in contenders if name != "qorm"},
                 [Target(LIST_FLOOR, 1.15 if d is not None else 1.5)] if with_target else [])

    def lists(self, section, data, q, d, with_target):
        self.list_figure(section, "list(), per pair", q, with_target, d)
        # Shuffled passes that write a new value for every key, untimed; then
        # list() walks records that were written in another order. A value of
        # the old one's length is written in its place; one of another
        # length goes into a new record.
        shuffled = [data.pairs[i][0] for i in data.order]
        put = q.set
        for k, i in zip(shuffled, data.order):
            put(k, bytes16(i, REPLACEMENT_SALT + 1))
        self.list_figure(section, "list(), per pair, values rewritten in place in shuffled order",
                         q, with_target)
        for k, i in zip(shuffled, data.order):
            put(k, bytes16(i, REPLACEMENT_SALT + 2) + bytes(MOVED_VALUE_LENGTH - 16))
        self.list_figure(section, "list(), per pair, values moved to new records in shuffled order",
                         q, with_target)
        # Back to 16-byte values, so that the files hold what the dict holds.
        for k, v in data.pairs:
            put(k, v)

    def files(self, section, workload, q, d, with_target):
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
        self.add(section, "dump of the store", "ms", best["qorm"] / 1e6,
                 {"pickle.dump + fsync": best["pickle"] / 1e6, "marshal.dump + fsync": best["marshal"] / 1e6})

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
        self.add(section, "load into a new store", "ms", best["qorm"] / 1e6,
                 {"pickle.load": best["pickle"] / 1e6, "marshal.loads(f.read())": best["marshal"] / 1e6},
                 [Target("pickle.load", 0.2)] if with_target else [])
        sizes = {name: os.path.getsize(p) for name, p in
                 (("qorm", qorm_path), ("pickle", pickle_path), ("marshal", marshal_path))}
        self.add(section, "file size", "B", sizes["qorm"], {"pickle": sizes["pickle"]})
        for p in (qorm_path, pickle_path, marshal_path):
            os.unlink(p)

    def large_values(self, data):
        """Dump and load of 1,000 values of 65,535 bytes against one os.write
        + fsync and one f.read() of the dump's own bytes."""
        section = "%s, %s pairs" % (WORKLOADS["large"][0], format(data.size, ","))
        q = self.build_qorm(data.pairs)
        qorm_path = os.path.join(self.work_dir, "large.qorm")
        raw_path = qorm_path + ".raw"
        q.dump(qorm_path)
        with open(qorm_path, "rb") as f:
            blob = f.read()
        size = len(blob)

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
        self.add(section, "dump of the store", "ms", best["qorm"] / 1e6,
                 {"one os.write + fsync": best["raw"] / 1e6}, [Target("one os.write + fsync", 1.2)])

        def raw_read():
            # The new bytes object lands in fresh memory, as the records do.
            start = TIMER()
            with open(raw_path, "rb", buffering=0) as f:
                got = f.read()
            elapsed = TIMER() - start
            assert len(got) == size
            del got
            return elapsed

        def qorm_load():
            store = self.Qorm()
            start = TIMER()
            store.load(qorm_path)
            elapsed = TIMER() - start
            del store
            return elapsed

        best = best_of({"qorm": qorm_load, "raw": raw_read}, self.repeat * 2)
        self.add(section, "load into a new store", "ms", best["qorm"] / 1e6,
                 {"f.read() into a new bytes": best["raw"] / 1e6}, [Target("f.read() into a new bytes", 1.2)])
        os.unlink(raw_path)
        os.unlink(qorm_path)

    def memory(self, build_dir, workload, size, with_target):
        section = "resident memory, %s" % WORKLOADS[workload][0]
        per_pair = {}
        for kind in ("qorm", "dict"):
            # RSS barely varies between runs; two and the lesser suffice.
            per_pair[kind] = min(memory_in_child(build_dir, kind, workload, size) for _ in range(2)) / size
        self.add(section, "bytes per pair, %s pairs" % format(size, ","), "B", per_pair["qorm"],
                 {DICT: per_pair["dict"]}, [Target(DICT, 0.6)] if with_target else [])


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

Written by `bench/bench.py`: `make bench` writes this report into its build
tree (`build-bench/benchmarks.md`) and `make bench-docs` refreshes this file;
rerun it rather than editing these figures by hand.

Every qorm figure is measured in the same run, turn by turn, as the anchor
it is divided by and the floors beside it:

- the `dict` doing the same (`d[k] = v`, `d[k]`, `k in d`, `del d[k]`, a
  miss with `KeyError` caught), and the floors of a call: the
  **pybind11 do-nothing method** (`qorm_floor.Floor`, qorm's method table
  with bodies that do nothing, called through pybind11's dispatcher) and the
  **fast-call do-nothing method** (`qorm_floor.FastFloor`, METH_FASTCALL C
  functions wrapped as instancemethods on a pybind11 class, which only check
  their argument count: the least a method call can cost). For a miss the
  floors raise `KeyError("Key not found")`, pybind11's through a translated
  C++ exception, the fast one directly;
- for `list()`, the **C floor** `qorm_floor.list_pairs`, which builds the same
  list of 2-tuples of fresh `bytes` objects from one contiguous array: the
  least any store must do to hand out its pairs (`list(dict.items())`,
  which makes no new key or value objects, is shown beside it);
- for a load of 16-byte pairs, `pickle.load` of the same dict (protocol 5),
  and for dump and load of 65,535-byte values one `os.write` + `fsync`, and
  one `f.read()` into a new `bytes` object, of the dump file's own bytes
  (fresh memory pays the same page faults as fresh records);
- for resident memory, the dict holding the same pairs.

Each target says its anchor and whether this run met it; a ratio below 1
means qorm is faster or smaller. All modules are built with the same flags.

- Per-call times: a tight loop over a pre-built list of keys or pairs, the
  method bound to a local first; qorm and the floors run the same loop
  function, the dict its own syntax. Nothing is subtracted, so every figure
  includes the Python loop. Keys are looked up with objects equal to the
  stored ones but distinct from them, in one shuffled order, the same for
  every contender (at most 200,000 per pass in a large store). Replacing
  `set` writes a new value of the same length; `remove` runs on fresh copies
  of the store, built untimed, in every contender.
- The calls are timed in chunks of 10,000 (a 1,000-pair store is passed over
  many times); every repetition starts each contender from its store and
  lets the contenders take turns chunk by chunk, each starting at a
  different point, so that none runs on keys another has just brought into
  the caches; each chunk keeps its best time over the repetitions, and a
  figure is the sum of those. The machine may be shared: this keeps other
  programs' bursts out of the figures and gives the contenders of a ratio
  the same pace. Whole-store figures (list, dump, load) are the best of
  their repetitions, taken in turns. The garbage collector is off while
  timing, as in timeit.
- `list()` is also timed after untimed shuffled passes that replace every
  value: with one of the same length, which is written in its old place,
  and with one of 24 bytes, which goes into a new record, so that the
  records lie in another order than the one `list()` walks.
- Dump: qorm writes a temporary file, syncs it, renames it over the target
  and syncs the folder; pickle and marshal write the file, flush and
  `fsync` it. Load: into a new store or dict, the files in the page cache.
- Stores of 1,000 and 1,000,000 pairs are measured, and with `--huge` the
  calls and the memory of 10,000,000 pairs of 16-byte keys and values.
- Resident memory: a fresh interpreter per store fills it from a generator;
  the figure is its growth of RSS divided by the pairs. The dict holds the
  key and value objects it was given; qorm copies them into its records and
  the objects are freed.
"""


def find_figure(figures, section, name):
    for f in figures:
        if f.section == section and f.name == name:
            return f
    return None


def missed(f, anchor=None):
    return any(not f.met(t) for t in f.targets if anchor is None or t.anchor == anchor)


def ns(value):
    return format_value(value, "ns")


def missed_notes(figures):
    """What stands in the way of each kind of missed target, with this run's
    own figures as the evidence; empty when every target is met."""
    notes = []
    small = "16-byte bytes keys and values, 1,000 pairs"
    call_names = ("set, replacing", "get, hit", "has, hit", "`in`, hit", "remove, present key")
    small_calls = [f for f in figures if f.section == small and f.name in call_names]
    get = find_figure(figures, small, "get, hit")
    if get and any(missed(f) for f in small_calls):
        q, d, p, fast = (get.qorm, get.references[DICT], get.references[PYBIND_FLOOR],
                         get.references[FAST_FLOOR])
        text = ("- **Calls at 1,000 pairs.** In this run a `get` took %s. The least a method call "
                "costs is the fast-call floor's %s; through pybind11's dispatcher (a bound "
                "method, an argument tuple, the function record, the argument loaders) it is "
                "%s, %.1f times the dict's whole `d[k]` (%s), which is a bytecode and no call. "
                % (ns(q), ns(fast), ns(p), p / d, ns(d)))
        if q >= p:
            text += ("A method called through that dispatcher can neither fall below its "
                     "do-nothing method nor come within 2.5 times the dict (%s); qorm's call "
                     "takes %s more than the do-nothing one, the store's own work and its "
                     "conversions." % (ns(2.5 * d), ns(q - p)))
        else:
            text += ("qorm's call no longer goes through the dispatcher; 2.5 times the dict is "
                     "%s, which leaves %s beyond the fast call for the store's own work, "
                     "and qorm spends %s." % (ns(2.5 * d), ns(2.5 * d - fast), ns(q - fast)))
        notes.append(text)
    miss = find_figure(figures, small, "get, miss (KeyError caught)")
    if miss and missed(miss):
        q, d, p, fast = (miss.qorm, miss.references[DICT], miss.references[PYBIND_RAISING],
                         miss.references[FAST_RAISING])
        text = ("- **A miss at 1,000 pairs.** qorm's took %s, the dict's %s. The pybind11 "
                "do-nothing method that throws the same `KeyError` as a C++ exception, which "
                "pybind11 translates, took %s; the fast-call method that sets the error "
                "directly took %s. " % (ns(q), ns(d), ns(p), ns(fast)))
        if q >= p:
            text += "A miss raised through pybind11's translation cannot come within 2.5 times the dict."
        else:
            text += ("qorm no longer raises through the translation; it spends %s beyond the "
                     "fast-call floor." % ns(q - fast))
        notes.append(text)
    for f in figures:
        if f.name != "get, hit" or not f.section.startswith("16-byte") or f.section == small:
            continue
        large = [g for g in figures if g.section == f.section and g.name in call_names and missed(g)]
        if not large:
            continue
        q, d, p, fast = f.qorm, f.references[DICT], f.references[PYBIND_FLOOR], f.references[FAST_FLOOR]
        text = ("- **Calls at %s.** Missed: %s. Each call here waits on memory: qorm's lookup on "
                "the index slot, the entry it names and the key's record, a dict's on the slot, "
                "the entry and the key object. In this run qorm's `get` took %s against the "
                "dict's %s, %s more. "
                % (f.section.split(", ")[-1],
                   ", ".join("`%s` %.2fx" % (g.name.split(",")[0].strip("`"), g.ratio(DICT)) for g in large),
                   ns(q), ns(d), ns(q - d)))
        if q - d <= p:
            text += ("That gap is less than a do-nothing call through pybind11's dispatcher costs "
                     "with the same keys (%s), where the fast-call floor costs %s: the call path, "
                     "not the store's memory traffic, stands in the way." % (ns(p), ns(fast)))
        else:
            text += ("A do-nothing call through pybind11's dispatcher costs %s of it (the fast-call "
                     "floor %s); the other %s is the store's longer wait on memory."
                     % (ns(p), ns(fast), ns(q - d - p)))
        notes.append(text)
    for f in figures:
        if f.name.startswith("list()") and missed(f):
            floor = f.references[LIST_FLOOR]
            text = ("- **%s, %s.** It took %s per pair against the C floor's %s: the rest is "
                    "the walk of the table's entries and the reading of each record."
                    % (f.section.split(", ")[-1], f.name, ns(f.qorm), ns(floor)))
            if "shuffled" in f.name:
                text += (" Here the records were written in shuffled order, so each pair "
                         "visited in insertion order reads a record that is not in the caches; "
                         "fetching the records a few entries ahead overlaps those misses.")
            notes.append(text)
    for f in figures:
        if f.name == "load into a new store" and "pickle.load" in f.references and missed(f):
            notes.append(
                "- **Load of %s.** %.2f ms against `pickle.load`'s %.2f ms (%.2fx). A load reads "
                "and checks the whole input before it changes the store, then inserts its "
                "records; it is bound by memory, the first touch of fresh "
                "pages for records and table and the random index writes, as `pickle.load` is."
                % (f.section.split(", ")[-1], f.qorm, f.references["pickle.load"], f.ratio("pickle.load")))
    for f in figures:
        if f.section.startswith("16-byte bytes keys, 65,535") and missed(f):
            anchor = f.targets[0].anchor
            if f.name.startswith("load"):
                why = ("the gap is what a load does beyond reading the bytes once into fresh "
                       "memory: checking the records and any copy of a value from a staging "
                       "buffer into its record")
            else:
                why = ("the gap is what a dump does beyond one write and sync: copying the records "
                       "into its write buffer, a temporary file renamed over the target, and the "
                       "sync of the folder")
            notes.append("- **%s of 65,535-byte values.** %.2f ms against %.2f ms for %s (%.2fx): %s."
                         % (f.name.split(" ")[0].capitalize(), f.qorm, f.references[anchor], anchor,
                            f.ratio(anchor), why))
    for f in figures:
        if f.section.startswith("resident memory") and missed(f):
            notes.append("- **Memory, %s.** %.1f B per pair against the dict's %.1f B (%.2fx)."
                         % (f.name, f.qorm, f.references[DICT], f.ratio(DICT)))
    if not notes:
        return ""
    return "## Where targets are missed, and why\n\n" + "\n".join(notes) + "\n"


def sections_of(figures):
    sections = []
    for f in figures:
        if f.section not in sections:
            sections.append(f.section)
    return sections


def write_report(path, machine, figures, core):
    targets = [(f, t) for f in figures for t in f.targets]
    met = sum(1 for f, t in targets if f.met(t))
    parts = [INTRO, "Machine: " + machine + "\n", "## Targets\n",
             markdown_table(TARGET_HEADER, target_rows(figures)) + "\n",
             "%d of %d targets met.\n" % (met, len(targets))]
    notes = missed_notes(figures)
    if notes:
        parts.append(notes)
    parts.append("## All figures\n")
    for section in sections_of(figures):
        rows = [row for f in figures if f.section == section for row in reference_rows(f)]
        parts.append("### " + section[0].upper() + section[1:] + "\n")
        parts.append(markdown_table(SECTION_HEADER, rows) + "\n")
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
    parser.add_argument("--output", help="where to write the report (default: BUILD/benchmarks.md)")
    parser.add_argument("--no-write", action="store_true", help="print the tables only")
    parser.add_argument("--work-dir", help="folder for the dump files (default: a new temporary one)")
    parser.add_argument("--memory-child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_child:
        kind, workload, size = args.memory_child
        memory_child(kind, workload, int(size))
        return

    build_dir = os.path.abspath(args.build_dir)
    output = args.output or os.path.join(build_dir, "benchmarks.md")
    sys.path[:0] = module_path(build_dir).split(os.pathsep)
    import qorm
    import qorm_floor
    progress("qorm: %s\nfloor: %s" % (qorm.__file__, qorm_floor.__file__))

    large = 10_000 if args.quick else 1_000_000
    sizes = [1000, large] + ([10_000_000] if args.huge else [])

    gc.disable()
    with tempfile.TemporaryDirectory(prefix="qorm-bench-", dir=args.work_dir) as work_dir:
        machine = machine_line(work_dir)
        bench = Bench(qorm, qorm_floor, args.repeat, work_dir)
        started = time.monotonic()
        for workload, workload_sizes in (("bytes16", sizes), ("int", [1000, large])):
            for size in workload_sizes:
                progress("%s, %d pairs (%.0f s)" % (workload, size, time.monotonic() - started))
                data = Data(workload, size)
                bench.calls(workload, data, targets=(workload == "bytes16"))
                del data
        progress("large values (%.0f s)" % (time.monotonic() - started))
        data = Data("large", LARGE_VALUE_COUNT, chunk_length=100, min_calls=LARGE_VALUE_COUNT)
        bench.large_values(data)
        del data
        for workload, workload_sizes in (("bytes16", sizes[1:]), ("int", [large])):
            for size in workload_sizes:
                progress("memory, %s, %d pairs (%.0f s)" % (workload, size, time.monotonic() - started))
                bench.memory(build_dir, workload, size, with_target=(workload == "bytes16" and size >= 1_000_000))
        bench.memory(build_dir, "large", LARGE_VALUE_COUNT, with_target=False)
        progress("done in %.0f s" % (time.monotonic() - started))

    print("Machine: " + machine)
    for section in sections_of(bench.figures):
        print("\n" + section)
        print(text_table(SECTION_HEADER, [row for f in bench.figures if f.section == section
                                          for row in reference_rows(f)]))
    targets = [(f, t) for f in bench.figures for t in f.targets]
    print("\nTargets")
    print(text_table(TARGET_HEADER, target_rows(bench.figures)))
    print("\n%d of %d targets met." % (sum(1 for f, t in targets if f.met(t)), len(targets)))

    core = core_rows(args.core_json) if args.core_json else None
    if not args.no_write:
        write_report(output, machine, bench.figures, core)
        progress("wrote the report to " + output)


if __name__ == "__main__":
    main()
