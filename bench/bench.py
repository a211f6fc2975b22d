"""The side-by-side benchmark: qorm against a dict, pickle, raw file I/O and
the floors, every figure measured in the same run as its anchor, over
several runs.

Usage (bench/run.sh builds the modules and calls this):

    python3.10 bench/bench.py --build-dir BUILD [--huge] [--growth N]
                              [--repeat N] [--quick] [--only PART,...]
                              [--core-json FILE] [--output FILE | --no-write]

--only runs some parts alone, e.g. `bench/run.sh --only growth` for the
growth pauses on the way to 10,000,000 pairs, or `--only user-calls` for
the calls as users write them; `--help` lists the parts.

BUILD holds the qorm module and bench/qorm_floor, the floors: do-nothing
classes (one through pybind11's dispatcher, one of instancemethods, one of
method descriptors with slots of its own, and one whose calls also do a
store's own work) and C functions that make a list of pairs and that do a
load's unavoidable work, built with qorm's flags.

The report goes to BUILD/benchmarks.md unless --output names another file.
How the figures are taken is told in bench/report.py's INTRO, which also
heads it.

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

from report import (SECTION_HEADER, TARGET_HEADER, Figure, Target, core_rows, reference_rows, sections_of,
                    target_rows, targets_line, text_table, write_report)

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
# A figure whose runs fall on both sides of one of its targets gets more
# runs, up to this many times the runs it started with and for at most this
# many seconds, so that its median and spread say whether the target is met.
MORE_RUNS_FACTOR = 3
MORE_RUNS_SECONDS = 30

# Odd multipliers: i -> i * M mod 2^w is a bijection, so keys made from
# distinct i are distinct while their bytes look random.
MULTIPLIER_128 = 0x9E3779B97F4A7C15F39CC0605CEDC835
MULTIPLIER_64 = 0x9E3779B97F4A7C15
MASK_128 = (1 << 128) - 1
MASK_64 = (1 << 64) - 1

# The contenders of a per-call figure and the labels of their columns.
DICT = "dict"
PYBIND_FLOOR = "pybind11 do-nothing method"
FAST_FLOOR = "instancemethod do-nothing method"
METHOD_FLOOR = "method-descriptor do-nothing method"
SLOT_FLOOR = "do-nothing slot"
FRESH_FLOOR = "method descriptor hashing the key, returning a fresh bytes"
HASH_FLOOR = "method descriptor hashing the key"
FRESH_SLOT_FLOOR = "slot hashing the key, returning a fresh bytes"
HASH_SLOT_FLOOR = "slot hashing the key"
PYBIND_RAISING = "pybind11 method raising KeyError"
FAST_RAISING = "instancemethod raising KeyError"
LIST_FLOOR = "C floor: list_pairs of one array"
LOAD_FLOOR = "C floor: read, records, hashes, entries"
ATOMIC_WRITE = "temporary file, write, fsync, rename, fsync of the folder"
PLAIN_WRITE = "one os.write + fsync"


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
# qorm and the floors share the generic ones; the dict has its own syntax
# where its method names differ.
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


# The calls as users write them: the method is looked up at each call, which
# CPython's method-call opcodes do without a bound method when the class
# holds a method descriptor.

def loop_get(s, keys):
    start = TIMER()
    for k in keys:
        s.get(k)
    return TIMER() - start


def loop_has(s, keys):
    start = TIMER()
    for k in keys:
        s.has(k)
    return TIMER() - start


def loop_dunder_contains(d, keys):
    start = TIMER()
    for k in keys:
        d.__contains__(k)
    return TIMER() - start


def loop_set(s, pairs):
    start = TIMER()
    for k, v in pairs:
        s.set(k, v)
    return TIMER() - start


def loop_dunder_setitem(d, pairs):
    start = TIMER()
    for k, v in pairs:
        d.__setitem__(k, v)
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


def rotated(names, turn):
    turn %= len(names)
    return names[turn:] + names[:turn]


def one_turn(contenders, turn):
    """Runs every contender (a function returning the nanoseconds it took)
    once, in an order that rotates with `turn`: one run of a whole-store
    figure."""
    times = {}
    for name in rotated(list(contenders), turn):
        times[name] = contenders[name]()
    return times


def best_chunked(contenders, groups, repeat, turn=0):
    """One run of a per-call figure. `contenders` maps a name to (make,
    loop): make() returns the store a group starts from (untimed),
    loop(store, chunk) times one chunk of calls. In each of `repeat`
    repetitions every group starts from a fresh store per contender, and the
    contenders take turns chunk by chunk, in an order that rotates with the
    repetition, the chunk and `turn`. Each contender walks the group's chunks
    from its own starting point, a fraction of the group apart, so that no
    contender runs a chunk whose keys another has just brought into the
    caches. Each chunk keeps its least time over the repetitions; the result
    is the sum of those, in nanoseconds per call."""
    names = list(contenders)
    best = {name: [[math.inf] * len(group) for group in groups] for name in names}
    for r in range(repeat):
        for g, group in enumerate(groups):
            stores = {name: contenders[name][0]() for name in names}
            start = {name: j * len(group) // len(names) for j, name in enumerate(names)}
            for step in range(len(group)):
                for name in rotated(names, turn + r + step):
                    c = (start[name] + step) % len(group)
                    elapsed = contenders[name][1](stores[name], group[c])
                    if elapsed < best[name][g][c]:
                        best[name][g][c] = elapsed
            del stores
    calls = sum(len(chunk) for group in groups for chunk in group)
    return {name: sum(sum(times) for times in best[name]) / calls for name in names}


def progress(message):
    print(message, file=sys.stderr, flush=True)


def unlink_quietly(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


# ---------------------------------------------------------------------------
# The measurements.
# ---------------------------------------------------------------------------

# The per-call targets of the calls with the method bound to a local, by
# store size: against the dict, and for the stores that fit in the caches
# also below pybind11's do-nothing method.
SMALL_CALL_TARGETS = [Target(DICT, 2.5), Target(PYBIND_FLOOR, 1.0, strict=True)]
LARGE_CALL_TARGETS = [Target(DICT, 1.1)]
CALL_FLOORS = [METHOD_FLOOR, FAST_FLOOR, PYBIND_FLOOR]
SLOT_FLOORS = [SLOT_FLOOR, PYBIND_FLOOR]
MISS_FLOORS = [FAST_RAISING, PYBIND_RAISING]


class FigureSpec:
    """One figure drawn from the runs of a measurement: `pick(run)` gives
    its contenders' values in one run, "qorm" among them."""

    def __init__(self, name, unit, pick, targets=(), floors=()):
        self.name = name
        self.unit = unit
        self.pick = pick
        self.targets = list(targets)
        self.floors = list(floors)


class Bench:
    def __init__(self, qorm, floor_module, runs, work_dir, build_dir):
        self.Qorm = qorm.Qorm
        self.floors = floor_module
        self.runs = runs
        self.work_dir = work_dir
        self.build_dir = build_dir
        self.figures = []
        self.notes = []  # what was not measured, and why

    def measure(self, section, specs, run_once, runs=None):
        """Calls run_once(turn) `runs` times (default: --repeat), each call
        one run of every contender, and draws the figures of `specs` from
        the runs; while a figure's runs fall on both sides of one of its
        targets, runs are added, up to MORE_RUNS_FACTOR times as many."""
        runs = runs or self.runs
        raw = [run_once(turn) for turn in range(runs)]

        def figures():
            return [Figure(section, s.name, s.unit, [s.pick(r) for r in raw], s.targets, s.floors)
                    for s in specs]
        made = figures()
        deadline = time.monotonic() + MORE_RUNS_SECONDS
        while (len(raw) < runs * MORE_RUNS_FACTOR and time.monotonic() < deadline and
               any(f.straddles(t) for f in made for t in f.targets)):
            raw.append(run_once(len(raw)))
            made = figures()
        self.figures.extend(made)
        return made

    def measure_one(self, section, name, unit, run_once, targets=(), floors=(), runs=None):
        return self.measure(section, [FigureSpec(name, unit, lambda run: run, targets, floors)], run_once, runs)[0]

    def build_qorm(self, pairs):
        store = self.Qorm()
        put = store.set
        for k, v in pairs:
            put(k, v)
        return store

    def inner_repeat(self, size):
        # Each run of a small store keeps the best of two passes per chunk.
        return 2 if size <= 100_000 else 1

    def per_call(self, section, data, operation, contenders, groups, targets=(), floors=CALL_FLOORS,
                 labels=None):
        """Times one operation for every contender, turn by turn, over
        several runs. `labels` renames contenders in the report."""
        labels = labels or {}
        repeat = self.inner_repeat(data.size)

        def run_once(turn):
            ns = best_chunked(contenders, groups, repeat, turn)
            return {labels.get(name, name): value for name, value in ns.items()}
        self.measure_one(section, operation, "ns", run_once, targets, floors)

    def user_calls(self, data):
        """The calls as users write them, at a store small enough for the
        caches: the method looked up at each call, keys equal to the stored
        ones but distinct objects."""
        section = "calls as users write them, %s pairs of 16-byte keys and values" % format(data.size, ",")
        q = self.build_qorm(data.pairs)
        d = dict(data.pairs)
        method_floor = self.floors.MethodFloor()
        work_floor = self.floors.WorkFloor()
        fast_floor = self.floors.FastFloor()

        def stored_get(s, chunk):
            return loop_call_keys(s.get, chunk)

        def floors(*labels):
            """The floor objects of a figure, by their labels; each runs
            qorm's loop."""
            objects = {METHOD_FLOOR: method_floor, SLOT_FLOOR: method_floor, FAST_FLOOR: fast_floor,
                       FRESH_FLOOR: work_floor, HASH_FLOOR: work_floor, FRESH_SLOT_FLOOR: work_floor,
                       HASH_SLOT_FLOOR: work_floor}
            return [(label, objects[label]) for label in labels]

        # The figure, qorm's loop, the dict's loop, the calls, the target
        # against the dict (none for a stored method), the floors.
        figures = [
            ("`s.get(k)` vs `d.get(k)`", loop_get, loop_get, data.lookups, 1.5,
             floors(METHOD_FLOOR, FRESH_FLOOR, FAST_FLOOR)),
            ("`s.has(k)` vs `d.__contains__(k)`", loop_has, loop_dunder_contains, data.lookups, 1.3,
             floors(METHOD_FLOOR, HASH_FLOOR, FAST_FLOOR)),
            ("`s[k]` vs `d[k]`", loop_dict_get, loop_dict_get, data.lookups, 1.7,
             floors(SLOT_FLOOR, FRESH_SLOT_FLOOR)),
            ("`k in s` vs `k in d`", loop_in, loop_in, data.lookups, 1.6, floors(SLOT_FLOOR, HASH_SLOT_FLOOR)),
            ("`s.set(k, v)` vs `d.__setitem__(k, v)`, replacing", loop_set, loop_dunder_setitem,
             data.replacements, 1.0, floors(METHOD_FLOOR, HASH_FLOOR, FAST_FLOOR)),
            ("`s[k] = v` vs `d[k] = v`, replacing", loop_dict_set, loop_dict_set, data.replacements, 1.3,
             floors(SLOT_FLOOR, HASH_SLOT_FLOOR)),
            ("`g = s.get; g(k)` vs `g = d.get; g(k)`", stored_get, stored_get, data.lookups, None,
             floors(METHOD_FLOOR, FRESH_FLOOR, FAST_FLOOR)),
        ]
        def same(store):
            return lambda: store

        for name, qorm_loop, dict_loop, groups, bound, figure_floors in figures:
            contenders = {"qorm": (same(q), qorm_loop), DICT: (same(d), dict_loop)}
            for label, floor in figure_floors:
                contenders[label] = (same(floor), qorm_loop)
            self.per_call(section, data, name, contenders, groups, [Target(DICT, bound)] if bound else [],
                          [label for label, _ in figure_floors])
        del q, d

    def calls(self, workload, data, targets):
        """The per-call figures of one workload and size, each method bound
        to a local first. `targets` is True where the figures carry targets
        (16-byte keys and values)."""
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
        fl = self.floors.Floor()
        fast = self.floors.FastFloor()
        method_floor = self.floors.MethodFloor()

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

        def with_floors(qorm, dict_loop, floor_loop, make=None):
            """qorm, the dict and the three do-nothing method floors."""
            make = make or {}
            return {
                "qorm": (make.get("qorm", same(q)), qorm),
                DICT: (make.get(DICT, same(d)), dict_loop),
                METHOD_FLOOR: (same(method_floor), floor_loop),
                FAST_FLOOR: (same(fast), floor_loop),
                PYBIND_FLOOR: (same(fl), floor_loop),
            }

        def with_slots(loop):
            """qorm, the dict, the class's own do-nothing slot, and
            pybind11's method reached through Python's generic slot."""
            return {"qorm": (same(q), loop), DICT: (same(d), loop),
                    SLOT_FLOOR: (same(method_floor), loop), PYBIND_FLOOR: (same(fl), loop)}

        if n <= 1_000_000:
            # Fills a fresh store with all its pairs each time; at 10,000,000
            # pairs that alone would take minutes.
            self.per_call(section, data, "set, new key",
                          with_floors(method_pairs("set"), loop_dict_set, method_pairs("set"),
                                      make={"qorm": self.Qorm, DICT: dict}),
                          data.new_pairs)
        self.per_call(section, data, "set, replacing",
                      with_floors(method_pairs("set"), loop_dict_set, method_pairs("set")),
                      data.replacements, call_targets)
        self.per_call(section, data, "get, hit", with_floors(method("get"), loop_dict_get, method("get")),
                      data.lookups, call_targets)
        self.per_call(section, data, "get, miss (KeyError caught)", {
            "qorm": (same(q), lambda s, chunk: loop_call_keys_raising(s.get, chunk)),
            DICT: (same(d), loop_dict_get_raising),
            FAST_RAISING: (same(fast), lambda s, chunk: loop_call_keys_raising(s.get_missing, chunk)),
            PYBIND_RAISING: (same(fl), lambda s, chunk: loop_call_keys_raising(s.get_missing, chunk)),
        }, data.misses, [Target(DICT, 2.5)] if targets and n <= 1000 else [], MISS_FLOORS)
        self.per_call(section, data, "has, hit", with_floors(method("has"), loop_in, method("has")),
                      data.lookups, call_targets)
        self.per_call(section, data, "`in`, hit", with_slots(loop_in), data.lookups, call_targets, SLOT_FLOORS)
        # Each group removes from fresh copies, built untimed.
        self.per_call(section, data, "remove, present key",
                      with_floors(method("remove"), loop_dict_del, method("remove"),
                                  make={"qorm": built_qorm, DICT: built_dict}),
                      data.removals, call_targets)
        self.per_call(section, data, "len", with_slots(loop_len), data.lengths, (), SLOT_FLOORS)

        # Whole-store figures stop at 1,000,000 pairs: at 10,000,000 each
        # list, pass and file takes many seconds and has no target.
        if n <= 1_000_000:
            if workload == "bytes16":
                self.lists(section, data, q, d, targets and n == 1_000_000)
            # A load of 16-byte pairs at 1,000,000 pairs and more has its own
            # section, beside the load floor.
            self.files(section, workload, data, d, q if workload == "bytes16" else None,
                       with_load=not (workload == "bytes16" and n >= 1_000_000))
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
        list_pairs = self.floors.list_pairs
        assert list_pairs(blob, 16, value_length) == pairs
        del pairs
        n = len(q)
        contenders = {
            "qorm": self.timed_list(q.list),
            LIST_FLOOR: self.timed_list(lambda: list_pairs(blob, 16, value_length)),
        }
        if d is not None:
            contenders["list(dict.items())"] = self.timed_list(lambda: list(d.items()))
        # One call makes the whole list: more runs than a chunked figure.
        self.measure_one(section, name, "ns",
                         lambda turn: {k: v / n for k, v in one_turn(contenders, turn).items()},
                         [Target(LIST_FLOOR, 1.15 if d is not None else 1.5)] if with_target else [],
                         [LIST_FLOOR], runs=self.runs * 2 * self.inner_repeat(n))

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
        # Back to 16-byte values, so that the files hold what the dict holds;
        # each goes into a new record once more, in insertion order.
        for k, v in data.pairs:
            put(k, v)

    def files(self, section, workload, data, d, used, with_load):
        """Dumps of a fresh store and, unless `used` is None, of `used`: the
        store the list() figures worked on, which holds the same pairs in
        the same order with its records scattered; pickle and marshal of the
        dict beside them; a load of the dump."""
        base = os.path.join(self.work_dir, "%s-%d" % (workload, len(d)))
        fresh_path, used_path = base + ".qorm", base + "-used.qorm"
        pickle_path, marshal_path = base + ".pickle", base + ".marshal"
        fresh = self.build_qorm(data.pairs)

        def synced(path, write):
            def run():
                start = TIMER()
                with open(path, "wb") as f:
                    write(d, f)
                    f.flush()
                    os.fsync(f.fileno())
                return TIMER() - start
            return run

        def qorm_dump(store, path):
            def run():
                start = TIMER()
                store.dump(path)
                return TIMER() - start
            return run

        anchors = {
            "pickle.dump + fsync": synced(pickle_path, lambda obj, f: pickle.dump(obj, f, protocol=5)),
            "marshal.dump + fsync": synced(marshal_path, marshal.dump),
        }
        def pick(kind):
            """The figure of one of qorm's dumps, with every anchor."""
            def run(times):
                figure = {"qorm": times[kind] / 1e6}
                figure.update((name, times[name] / 1e6) for name in anchors)
                return figure
            return run

        contenders = {"fresh": qorm_dump(fresh, fresh_path)}
        specs = [FigureSpec("dump of a fresh store", "ms", pick("fresh"))]
        if used is not None:
            contenders["used"] = qorm_dump(used, used_path)
            specs.append(FigureSpec("dump of the store after the list() passes rewrote its values", "ms", pick("used")))
        contenders.update(anchors)
        self.measure(section, specs, lambda turn: one_turn(contenders, turn))
        if used is not None:
            with open(fresh_path, "rb") as f, open(used_path, "rb") as g:
                assert f.read() == g.read(), "both stores hold the same pairs in the same order"
            os.unlink(used_path)
        del fresh

        if with_load:
            def file_load(path, read):
                def run():
                    start = TIMER()
                    with open(path, "rb") as f:
                        result = read(f)
                    elapsed = TIMER() - start
                    del result
                    return elapsed
                return run

            loads = {
                "qorm": self.qorm_load(fresh_path, len(d)),
                "pickle.load": file_load(pickle_path, pickle.load),
                # marshal.load(f) reads the file object piece by piece;
                # reading it whole first is the quick way to load a marshal
                # file.
                "marshal.loads(f.read())": file_load(marshal_path, lambda f: marshal.loads(f.read())),
            }
            # Loads are quick and their times scatter: more runs.
            self.measure_one(section, "load into a new store", "ms",
                             lambda turn: {k: v / 1e6 for k, v in one_turn(loads, turn).items()},
                             runs=self.runs * 3)
        sizes = {name: os.path.getsize(p) for name, p in
                 (("qorm", fresh_path), ("pickle", pickle_path), ("marshal", marshal_path))}
        self.measure_one(section, "file size", "B", lambda turn: {"qorm": sizes["qorm"], "pickle": sizes["pickle"]},
                         runs=1)
        for p in (fresh_path, pickle_path, marshal_path):
            os.unlink(p)

    def qorm_load(self, path, pairs):
        def run():
            store = self.Qorm()
            start = TIMER()
            store.load(path)
            elapsed = TIMER() - start
            assert len(store) == pairs
            del store
            return elapsed
        return run

    def loads(self, size, with_target):
        """Load of a dump of `size` 16-byte pairs into a new store, against
        pickle.load of the same dict and the C floor of a load."""
        section = "load of %s pairs of 16-byte keys and values" % format(size, ",")
        make_key, make_value = WORKLOADS["bytes16"][1:]
        d = {make_key(i): make_value(i) for i in range(size)}
        q = self.Qorm()
        put = q.set
        for k, v in d.items():
            put(k, v)
        qorm_path = os.path.join(self.work_dir, "load-%d.qorm" % size)
        pickle_path = os.path.join(self.work_dir, "load-%d.pickle" % size)
        q.dump(qorm_path)
        with open(pickle_path, "wb") as f:
            pickle.dump(d, f, protocol=5)
        del q, d
        load_floor = self.floors.load_floor

        def floor_load():
            elapsed, records = load_floor(qorm_path, size)
            assert records == size, "the floor read every record"
            return elapsed

        def pickle_load():
            start = TIMER()
            with open(pickle_path, "rb") as f:
                result = pickle.load(f)
            elapsed = TIMER() - start
            assert len(result) == size
            del result
            return elapsed

        contenders = {"qorm": self.qorm_load(qorm_path, size), "pickle.load": pickle_load,
                      LOAD_FLOOR: floor_load}
        self.measure_one(section, "load into a new store", "ms",
                         lambda turn: {k: v / 1e6 for k, v in one_turn(contenders, turn).items()},
                         [Target("pickle.load", 0.18)] if with_target else [], [LOAD_FLOOR],
                         runs=self.runs + (2 if size <= 1_000_000 else 0))
        os.unlink(qorm_path)
        os.unlink(pickle_path)

    def growth(self, size):
        """The worst single set() while a new store grows to `size` pairs,
        and a dict's worst, each growing in a fresh interpreter; with
        reserve(n) first when the store has it."""
        section = "growth to %s pairs of 16-byte keys and values" % format(size, ",")
        kinds = ["qorm", "dict"]
        if hasattr(self.Qorm, "reserve"):
            kinds.append("reserve")
        else:
            self.notes.append("`reserve(n)` then set() while growing to %s pairs: not measured, Qorm has "
                              "no `reserve` method." % format(size, ","))

        def run_once(turn):
            return {kind: child_json(self.build_dir, "--growth-child", kind, str(size))
                    for kind in rotated(kinds, turn)}

        def worst(run):
            return {"qorm": run["qorm"]["worst_ns"] / 1e6, "dict's worst": run["dict"]["worst_ns"] / 1e6}

        def per_moved_entry(run):
            return {"qorm": run["qorm"]["worst_ns"] / max(1, run["qorm"]["worst_at"]),
                    "dict": run["dict"]["worst_ns"] / max(1, run["dict"]["worst_at"])}

        def total(run):
            return {"qorm": run["qorm"]["total_ns"] / 1e6, "dict": run["dict"]["total_ns"] / 1e6}

        specs = [
            FigureSpec("worst single set()", "ms", worst, [Target("dict's worst", 0.5)]),
            FigureSpec("worst single set(), per entry held before it", "ns", per_moved_entry),
            FigureSpec("all set() calls together", "ms", total),
        ]
        if "reserve" in kinds:
            specs += [
                FigureSpec("worst single set() after reserve(n)", "ms",
                     lambda run: {"qorm": run["reserve"]["worst_ns"] / 1e6,
                                  "dict's worst": run["dict"]["worst_ns"] / 1e6,
                                  "qorm's worst without reserve(n)": run["qorm"]["worst_ns"] / 1e6}),
                FigureSpec("reserve(n) itself", "ms",
                     lambda run: {"qorm": run["reserve"]["reserve_ns"] / 1e6,
                                  "qorm's worst set() without it": run["qorm"]["worst_ns"] / 1e6}),
            ]
        self.measure(section, specs, run_once, runs=self.runs if size <= 1_000_000 else 3)

    def forked_reads(self, size, with_target):
        """Memory a worker started by fork copies from its parent while it
        reads every pair of a store, beside a dict."""
        section = "reads in a worker started by fork, %s pairs of 16-byte keys and values" % format(size, ",")

        def run_once(turn):
            return {kind: child_json(self.build_dir, "--fork-child", kind, str(size))
                    for kind in rotated(["qorm", "dict"], turn)}

        def pick(mode):
            return lambda run: {"qorm": run["qorm"][mode] / 1e6, DICT: run["dict"][mode] / 1e6}

        # A read writes nothing into the store's memory: what the worker
        # copies is a few pages of its own bookkeeping, whatever the size.
        targets = [Target(DICT, 0.01)] if with_target else []
        self.measure(section, [
            FigureSpec("memory copied from the parent, `for k, v in s.items()`", "MB", pick("walk"), targets),
            FigureSpec("memory copied from the parent, `s.get(k)` of every key, keys made in the worker", "MB",
                 pick("get"), targets),
        ], run_once, runs=3)

    def update(self, size):
        """update() from a dict into a new store, beside the Python loop
        that does the same and dict.update into a new dict."""
        section = "update from a dict of %s pairs of 16-byte keys and values" % format(size, ",")
        make_key, make_value = WORKLOADS["bytes16"][1:]
        d = {make_key(i): make_value(i) for i in range(size)}
        loop_name = "`for k, v in d.items(): s[k] = v`"

        def into_new(make, fill):
            def run():
                target = make()
                start = TIMER()
                fill(target)
                elapsed = TIMER() - start
                assert len(target) == size
                del target
                return elapsed
            return run

        def python_loop(s):
            for k, v in d.items():
                s[k] = v

        contenders = {}
        if hasattr(self.Qorm, "update"):
            name = "`s.update(d)` into a new store"
            contenders["qorm"] = into_new(self.Qorm, lambda s: s.update(d))
            contenders[loop_name] = into_new(self.Qorm, python_loop)
        else:
            name = loop_name + " into a new store"
            contenders["qorm"] = into_new(self.Qorm, python_loop)
            self.notes.append("`s.update(d)` from a dict of %s pairs: not measured, Qorm has no `update` "
                              "method; the Python loop that does the same is measured in its place."
                              % format(size, ","))
        contenders["dict.update into a new dict"] = into_new(dict, lambda e: e.update(d))
        self.measure_one(section, name, "ms",
                         lambda turn: {k: v / 1e6 for k, v in one_turn(contenders, turn).items()})
        del d

    def large_values(self, data):
        """Dump and load of 1,000 values of 65,535 bytes against the same
        steps done by hand on the dump's own bytes: the atomic replacement
        and one plain write for a dump, one f.read() for a load."""
        section = "%s, %s pairs" % (WORKLOADS["large"][0], format(data.size, ","))
        q = self.build_qorm(data.pairs)
        qorm_path = os.path.join(self.work_dir, "large.qorm")
        raw_path = qorm_path + ".raw"
        atomic_path = qorm_path + ".atomic"
        q.dump(qorm_path)
        with open(qorm_path, "rb") as f:
            blob = f.read()
        size = len(blob)
        with open(atomic_path, "wb") as f:
            f.write(blob)

        def raw_write():
            start = TIMER()
            fd = os.open(raw_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            written = os.write(fd, blob)
            os.fsync(fd)
            os.close(fd)
            elapsed = TIMER() - start
            assert written == size
            return elapsed

        def atomic_write():
            # What a dump does to replace a regular file: open it as open()
            # would, create a temporary file exclusively beside it with its
            # mode, write, fsync, close, rename it over the file, fsync the
            # folder.
            start = TIMER()
            target = os.open(atomic_path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
            mode = os.fstat(target).st_mode & 0o7777
            folder = os.open(self.work_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            temporary = "%s.%016x.tmp" % (atomic_path, random.getrandbits(64))
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            os.fchmod(fd, mode)
            written = os.write(fd, blob)
            os.fsync(fd)
            os.close(fd)
            os.rename(temporary, atomic_path)
            os.close(target)
            os.fsync(folder)
            os.close(folder)
            elapsed = TIMER() - start
            assert written == size
            return elapsed

        def qorm_dump():
            start = TIMER()
            q.dump(qorm_path)
            return TIMER() - start

        dumps = {"qorm": qorm_dump, ATOMIC_WRITE: atomic_write, PLAIN_WRITE: raw_write}
        self.measure_one(section, "dump of the store", "ms",
                         lambda turn: {k: v / 1e6 for k, v in one_turn(dumps, turn).items()},
                         [Target(ATOMIC_WRITE, 1.2)], [PLAIN_WRITE], runs=self.runs * 2)
        with open(atomic_path, "rb") as f:
            assert f.read() == blob

        def raw_read():
            # The new bytes object lands in fresh memory, as the records do.
            start = TIMER()
            with open(raw_path, "rb", buffering=0) as f:
                got = f.read()
            elapsed = TIMER() - start
            assert len(got) == size
            del got
            return elapsed

        loads = {"qorm": self.qorm_load(qorm_path, data.size), "f.read() into a new bytes": raw_read}
        self.measure_one(section, "load into a new store", "ms",
                         lambda turn: {k: v / 1e6 for k, v in one_turn(loads, turn).items()},
                         [Target("f.read() into a new bytes", 1.2)], runs=self.runs * 2)
        for p in (raw_path, qorm_path, atomic_path):
            unlink_quietly(p)

    def memory(self, workload, size, with_target):
        section = "resident memory, %s" % WORKLOADS[workload][0]

        def run_once(turn):
            return {("qorm" if kind == "qorm" else DICT):
                    child_json(self.build_dir, "--memory-child", kind, workload, str(size)) / size
                    for kind in rotated(["qorm", "dict"], turn)}
        # RSS barely varies between runs; a few suffice.
        self.measure_one(section, "bytes per pair, %s pairs" % format(size, ","), "B", run_once,
                         [Target(DICT, 0.6)] if with_target else [], runs=3 if with_target else 2)


# ---------------------------------------------------------------------------
# The measurements that run in a fresh interpreter.
# ---------------------------------------------------------------------------

def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(kind, workload, size):
    """Fills one store from a generator; its growth of resident memory in
    bytes."""
    import qorm
    _, make_key, make_value = WORKLOADS[workload]
    gc.collect()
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
    return resident_bytes() - before


def growth_child(kind, size):
    """Grows a new store ("qorm", or "reserve": after reserve(size)) or a
    dict ("dict") to `size` pairs, each key and value made before its call
    is timed. Returns the worst single call, the pairs held before it, and
    all calls' time together."""
    import qorm
    make_key, make_value = WORKLOADS["bytes16"][1:]
    timer = TIMER
    worst = worst_at = total = reserve_ns = 0
    if kind == "dict":
        d = {}
        for i in range(size):
            k, v = make_key(i), make_value(i)
            start = timer()
            d[k] = v
            elapsed = timer() - start
            total += elapsed
            if elapsed > worst:
                worst, worst_at = elapsed, i
    else:
        s = qorm.Qorm()
        if kind == "reserve":
            start = timer()
            s.reserve(size)
            reserve_ns = timer() - start
        for i in range(size):
            k, v = make_key(i), make_value(i)
            start = timer()
            s.set(k, v)
            elapsed = timer() - start
            total += elapsed
            if elapsed > worst:
                worst, worst_at = elapsed, i
    return {"worst_ns": worst, "worst_at": worst_at, "total_ns": total, "reserve_ns": reserve_ns}


def shared_memory():
    """The bytes of this process's anonymous memory (its heap and the
    interpreter's arenas, not the files it maps) that it shares with another
    process: its parent, after a fork."""
    shared = 0
    anonymous = False
    with open("/proc/self/smaps") as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":"):
                # A mapping's first line: address range, permissions,
                # offset, device, inode and, for most, a path.
                path = parts[5] if len(parts) > 5 else ""
                anonymous = path in ("", "[heap]", "[stack]") or path.startswith("[anon")
            elif anonymous and parts[0] in ("Shared_Clean:", "Shared_Dirty:"):
                shared += int(parts[1]) * 1024
    return shared


def fork_child(kind, size):
    """Fills a store or a dict of `size` pairs, then for each way of reading
    forks a worker that reads every pair and reports how much of the
    memory it shared with this process it had to copy: the drop of its
    shared memory."""
    import qorm
    make_key, make_value = WORKLOADS["bytes16"][1:]
    if kind == "qorm":
        store = qorm.Qorm()
        put = store.set
        for i in range(size):
            put(make_key(i), make_value(i))
    else:
        store = {}
        for i in range(size):
            store[make_key(i)] = make_value(i)
    results = {}
    for mode in ("walk", "get"):
        read_end, write_end = os.pipe()
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                os.close(read_end)
                before = shared_memory()
                if mode == "walk":
                    for k, v in store.items():
                        pass
                else:
                    for i in range(size):
                        store.get(make_key(i))
                os.write(write_end, str(before - shared_memory()).encode())
                status = 0
            finally:
                os._exit(status)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as f:
            text = f.read()
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise RuntimeError("the forked worker failed (%s)" % mode)
        results[mode] = int(text)
    return results


CHILDREN = {"--memory-child": memory_child, "--growth-child": growth_child, "--fork-child": fork_child}


def child_main(flag, arguments):
    gc.disable()
    function = CHILDREN[flag]
    *names, size = arguments
    print(json.dumps(function(*names, int(size))))


def child_json(build_dir, flag, *arguments):
    """Runs one measurement in a fresh interpreter; its JSON result."""
    env = dict(os.environ, PYTHONPATH=module_path(build_dir))
    out = subprocess.run([sys.executable, os.path.abspath(__file__), flag, *arguments],
                         env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


# ---------------------------------------------------------------------------
# The machine and the modules.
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


# The parts of the benchmark, in the order they run; --only picks some.
PARTS = ["user-calls", "calls", "loads", "growth", "fork", "update", "large-values", "memory"]


def main():
    if len(sys.argv) > 1 and sys.argv[1] in CHILDREN:
        child_main(sys.argv[1], sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.environ.get("QORM_BUILD_DIR", os.path.join(REPO, "build-bench")))
    parser.add_argument("--repeat", type=int, default=5, help="runs per figure (default 5)")
    parser.add_argument("--huge", action="store_true",
                        help="also measure 10,000,000 pairs")
    parser.add_argument("--growth", type=int,
                        help="pairs to grow a store to (default 10,000,000; 10,000 with --quick)")
    parser.add_argument("--quick", action="store_true", help="small stores only, to try the script")
    parser.add_argument("--core-json", help="Google Benchmark JSON of core_bench to include")
    parser.add_argument("--output", help="where to write the report (default: BUILD/benchmarks.md)")
    parser.add_argument("--no-write", action="store_true", help="print the tables only")
    parser.add_argument("--work-dir", help="folder for the dump files (default: a new temporary one)")
    parser.add_argument("--only", type=lambda text: text.split(","), default=[],
                        help="measure only these parts, comma-separated: " + ", ".join(PARTS))
    args = parser.parse_args()
    unknown = [part for part in args.only if part not in PARTS]
    if unknown:
        parser.error("unknown part: %s (the parts: %s)" % (", ".join(unknown), ", ".join(PARTS)))

    def wanted(part):
        return not args.only or part in args.only

    build_dir = os.path.abspath(args.build_dir)
    output = args.output or os.path.join(build_dir, "benchmarks.md")
    sys.path[:0] = module_path(build_dir).split(os.pathsep)
    import qorm
    import qorm_floor
    progress("qorm: %s\nfloor: %s" % (qorm.__file__, qorm_floor.__file__))

    large = 10_000 if args.quick else 1_000_000
    sizes = [1000, large] + ([10_000_000] if args.huge else [])
    growth = args.growth or (10_000 if args.quick else 10_000_000)

    gc.disable()
    with tempfile.TemporaryDirectory(prefix="qorm-bench-", dir=args.work_dir) as work_dir:
        machine = machine_line(work_dir)
        bench = Bench(qorm, qorm_floor, args.repeat, work_dir, build_dir)
        started = time.monotonic()

        def step(message):
            progress("%s (%.0f s)" % (message, time.monotonic() - started))

        if wanted("user-calls"):
            step("calls as users write them, 1000 pairs")
            data = Data("bytes16", 1000)
            bench.user_calls(data)
            del data
        if wanted("calls"):
            for workload, workload_sizes in (("bytes16", sizes), ("int", [1000, large])):
                for size in workload_sizes:
                    step("%s, %d pairs" % (workload, size))
                    data = Data(workload, size)
                    bench.calls(workload, data, targets=(workload == "bytes16"))
                    del data
        if wanted("loads"):
            for size in (large, 3 * large):
                step("load, %d pairs" % size)
                bench.loads(size, with_target=not args.quick)
        if wanted("growth"):
            step("growth to %d pairs" % growth)
            bench.growth(growth)
        if wanted("fork"):
            step("reads in a forked worker, %d pairs" % large)
            bench.forked_reads(large, with_target=not args.quick)
        if wanted("update"):
            step("update, %d pairs" % large)
            bench.update(large)
        if wanted("large-values"):
            step("large values")
            data = Data("large", LARGE_VALUE_COUNT, chunk_length=100, min_calls=LARGE_VALUE_COUNT)
            bench.large_values(data)
            del data
        if wanted("memory"):
            for workload, workload_sizes in (("bytes16", sizes[1:]), ("int", [large])):
                for size in workload_sizes:
                    step("memory, %s, %d pairs" % (workload, size))
                    bench.memory(workload, size, with_target=(workload == "bytes16" and size >= 1_000_000))
            bench.memory("large", LARGE_VALUE_COUNT, with_target=False)
        elapsed = time.monotonic() - started
        step("done")

    print("Machine: " + machine)
    for section in sections_of(bench.figures):
        print("\n" + section)
        print(text_table(SECTION_HEADER, [row for f in bench.figures if f.section == section
                                          for row in reference_rows(f)]))
    print("\nTargets")
    print(text_table(TARGET_HEADER, target_rows(bench.figures)))
    print("\n" + targets_line(bench.figures))
    for note in bench.notes:
        print("Not measured: " + note)

    core = core_rows(args.core_json) if args.core_json else None
    if not args.no_write:
        write_report(output, machine, bench.figures, bench.notes, core, elapsed)
        progress("wrote the report to " + output)


if __name__ == "__main__":
    main()
