"""The results of bench/bench.py and its report: a figure over several runs
with its targets, the tables, and the report file with its introduction,
INTRO, which says how every figure is taken.

Standard library only, for CPython 3.10.
"""
import json
import math
import statistics

# ---------------------------------------------------------------------------
# Results.
# ---------------------------------------------------------------------------

class Target:
    """qorm's figure divided by the anchor's, in the same run, is at most
    `bound`, or below it when `strict`."""

    def __init__(self, anchor, bound, strict=False):
        self.anchor = anchor
        self.bound = bound
        self.strict = strict

    def text(self):
        return ("< %g" if self.strict else "<= %g") % self.bound

    def met(self, ratio):
        return ratio < self.bound if self.strict else ratio <= self.bound


def median(values):
    return statistics.median(values)


class Figure:
    """One measured quantity over several runs: in each run qorm's value
    ("qorm") and, measured beside it, the value of each reference (the
    anchors and the floors). `floors` names the references shown beside a
    target as its limit. Values and ratios are given as the median of the
    runs with their least and greatest; a ratio is taken within each run."""

    def __init__(self, section, name, unit, runs, targets=(), floors=()):
        self.section = section
        self.name = name
        self.unit = unit
        self.runs = runs
        self.targets = list(targets)
        self.floors = list(floors)

    def values(self, name):
        return [run[name] for run in self.runs]

    @property
    def qorm(self):
        return median(self.values("qorm"))

    @property
    def reference_names(self):
        return [name for name in self.runs[0] if name != "qorm"]

    @property
    def references(self):
        return {name: median(self.values(name)) for name in self.reference_names}

    def ratios(self, anchor):
        return [run["qorm"] / run[anchor] if run[anchor] else math.inf for run in self.runs]

    def ratio(self, anchor):
        return median(self.ratios(anchor))

    def target_for(self, anchor):
        for t in self.targets:
            if t.anchor == anchor:
                return t
        return None

    def met(self, target):
        """Whether the median run meets the target."""
        return target.met(self.ratio(target.anchor))

    def runs_meeting(self, target):
        return sum(1 for r in self.ratios(target.anchor) if target.met(r))

    def straddles(self, target):
        """Some runs meet the target and some do not."""
        return 0 < self.runs_meeting(target) < len(self.runs)

    def verdict(self, target):
        meeting, runs = self.runs_meeting(target), len(self.runs)
        if meeting == runs:
            return "yes"
        if meeting == 0:
            return "NO"
        return "%s (%d of %d runs)" % ("yes" if self.met(target) else "NO", meeting, runs)


def scaled(value, unit, like):
    """`value` as a number in the scale `like` is shown in."""
    if unit == "ns":
        return "%.1f" % value if like < 1000 else "%.2f" % (value / 1000)
    if unit == "ms":
        return "%.2f" % value
    if unit == "MB":
        return "%.2f" % value
    if unit == "B":
        return "%.1f" % value if like < 1000 else format(round(value), ",")
    return "%.3g" % value


def format_value(value, unit):
    """`value` in its own scale, with its unit: nanoseconds from 1,000 on as
    microseconds."""
    return "%s %s" % (scaled(value, unit, value), "us" if unit == "ns" and value >= 1000 else unit)


def format_spread(values, unit):
    """The median, then the least and greatest run in its scale."""
    middle = median(values)
    text = format_value(middle, unit)
    if len(values) > 1 and min(values) != max(values):
        text += " (%s-%s)" % (scaled(min(values), unit, middle), scaled(max(values), unit, middle))
    return text


def format_ratio(ratio):
    # Two decimals, or two significant digits for a ratio far below 1.
    return "%.2f" % ratio if ratio >= 0.1 else "%.2g" % ratio


def format_ratios(ratios):
    text = format_ratio(median(ratios))
    if len(ratios) > 1 and min(ratios) != max(ratios):
        text += " (%s-%s)" % (format_ratio(min(ratios)), format_ratio(max(ratios)))
    return text


def reference_rows(f):
    """The rows of one figure in its section's table: one per reference."""
    rows = []
    for anchor in f.reference_names:
        t = f.target_for(anchor)
        rows.append([f.name, format_spread(f.values("qorm"), f.unit), anchor,
                     format_spread(f.values(anchor), f.unit), format_ratios(f.ratios(anchor)),
                     t.text() if t else "", f.verdict(t) if t else "", str(len(f.runs))])
    return rows


def floor_ratios(f, t):
    """(name, median ratio to the target's anchor) of each floor shown
    beside a target."""
    return [(name, median([run[name] / run[t.anchor] for run in f.runs]))
            for name in f.floors if name != t.anchor and name in f.runs[0]]


def floors_beside(f, t):
    """Each floor of a figure with qorm's distance from it, and the floor's
    own ratio to the target's anchor."""
    return "; ".join("%s %s (qorm %sx it; it %sx the anchor)"
                     % (name, format_value(median(f.values(name)), f.unit), format_ratio(f.ratio(name)),
                        format_ratio(ratio))
                     for name, ratio in floor_ratios(f, t))


def target_rows(figures):
    """One row per target, with the floors beside it."""
    rows = []
    for f in figures:
        for t in f.targets:
            rows.append(["%s: %s" % (f.section, f.name), format_spread(f.values("qorm"), f.unit), t.anchor,
                         format_spread(f.values(t.anchor), f.unit), format_ratios(f.ratios(t.anchor)),
                         t.text(), f.verdict(t), str(len(f.runs)), floors_beside(f, t)])
    return rows


SECTION_HEADER = ["figure", "qorm", "against", "its figure", "qorm / it", "target", "met", "runs"]
TARGET_HEADER = ["figure", "qorm", "anchor", "anchor's figure", "qorm / anchor", "target", "met", "runs",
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


# ---------------------------------------------------------------------------
# The report.
# ---------------------------------------------------------------------------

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
it is divided by and the floors beside it, and over several runs: each cell
gives the median run and, in brackets, the least and the greatest. A ratio
is taken within each run, then its median and spread are given. A target
counts as met when the median run meets it; where the runs fall on both
sides of it, the figure gets more runs (up to three times as many, for at
most 30 s) and the `met` column says how many of them meet it.

The anchors and floors:

- the `dict` doing the same call, written the same way (`s.get(k)` beside
  `d.get(k)`, `s.has(k)` beside `d.__contains__(k)`, `s[k]` beside `d[k]`, a
  miss with `KeyError` caught), and the floors of a call, all in
  `qorm_floor`, built with qorm's flags:
  - the **method-descriptor do-nothing method** (`MethodFloor`): methods
    that are descriptors of a type with `Py_TPFLAGS_METHOD_DESCRIPTOR` and
    vectorcall, which check their argument count and their `self` and
    return; CPython's method-call opcodes call them with no bound method in
    between. The least a method call can cost;
  - the **do-nothing slot** (`MethodFloor` too): `in`, `len()`, `s[k]` and
    `s[k] = v` reach slots of the class's own that do nothing. The least a
    protocol call can cost;
  - the same with a store's own unavoidable work (`WorkFloor`): **hashing
    the key** with the store's SipHash-1-2 (a dict reuses the hash cached in
    the bytes object), and for a read also **returning a fresh bytes**
    object (a dict returns the object it holds);
  - the **instancemethod do-nothing method** (`FastFloor`): METH_FASTCALL C
    functions wrapped as instancemethods, as pybind11 wraps its own; each
    `s.name(...)` makes a bound method and unpacks it;
  - the **pybind11 do-nothing method** (`Floor`, qorm's method table with
    bodies that do nothing, called through pybind11's dispatcher);
  - for a miss, the last two raising `KeyError("Key not found")`,
    pybind11's through a translated C++ exception, the instancemethod
    directly;
- for `list()`, the **C floor** `list_pairs`, which builds the same list of
  2-tuples of fresh `bytes` objects from one contiguous array: the least any
  store must do to hand out its pairs (`list(dict.items())`, which makes no
  new key or value objects, is shown beside it);
- for a load of 16-byte pairs, `pickle.load` of the same dict (protocol 5),
  and the **C floor** `load_floor`, which does what any load into a new
  store must: it reads the file through a buffer of the reader's size,
  checks each record's header, builds each key and value record from the
  store's record pool, hashes each key with SipHash-1-2 and writes the
  entries into fresh memory sized as the table's body, followed in the
  same block by an index filled with "empty" (the first touch of the
  pages, which a smaller block of its own would get back warm from the C
  heap on the next run); it writes no index slot and checks no duplicate;
- for a dump of 65,535-byte values, the same steps a dump takes done by
  hand in Python on the dump's own bytes (open the target, a temporary
  file created exclusively beside it with the target's mode, write, fsync,
  close, rename over the target, fsync of the folder), and one plain
  `os.write` + `fsync`; for their load, one `f.read()` into a new `bytes`
  object (fresh memory pays the same page faults as fresh records);
- for growth, reads in a forked worker, update and resident memory, the
  dict doing the same.

A ratio below 1 means qorm is faster or smaller.

- Calls as users write them: a loop over a pre-built list of keys or pairs
  with the method looked up at each call (`s.get(k)`), as a program writes
  it, at 1,000 pairs, so that the figures are the calls' own; also a method
  stored first (`g = s.get; g(k)`). The other per-call sections bind each
  method to a local first (`put = s.set`), at 1,000, 1,000,000 and with
  `--huge` 10,000,000 pairs. Nothing is subtracted, so every figure
  includes the Python loop. Keys are looked up with objects equal to the
  stored ones but distinct from them, in one shuffled order, the same for
  every contender (at most 200,000 per pass in a large store). Replacing
  `set` writes a new value of the same length; `remove` runs on fresh copies
  of the store, built untimed, in every contender.
- The calls are timed in chunks of 10,000 (a 1,000-pair store is passed over
  many times); every run starts each contender from its store and lets the
  contenders take turns chunk by chunk, each starting at a different point,
  so that none runs on keys another has just brought into the caches; at
  1,000 pairs each chunk keeps the better of two passes, and a run's figure
  is the sum of its chunks. Whole-store figures (list, dump, load, update)
  time one call per contender per run, in turns. The garbage collector is
  off while timing, as in timeit.
- `list()` is also timed after untimed shuffled passes that replace every
  value: with one of the same length, which is written in its old place,
  and with one of 24 bytes, which goes into a new record, so that the
  records lie in another order than the one `list()` walks. The values are
  then set back to the 16-byte ones in insertion order (new records again).
- Dump: of a fresh store, and of the store after those passes (the same
  pairs in the same order, its records scattered); qorm writes a temporary
  file, syncs it, renames it over the target and syncs the folder; pickle
  and marshal write the file, flush and `fsync` it. Load: into a new store
  or dict, the files in the page cache.
- Loads of 16-byte pairs: 1,000,000 and 3,000,000 pairs, each beside
  `pickle.load` and the load floor in every run.
- Growth: a fresh interpreter per run and contender grows a new store (with
  `set()`) or a dict (with `d[k] = v`) to 10,000,000 pairs (any number
  with `--growth N`), timing every call on its own;
  the figures are the worst call (a rebuild of the table, a resize of the
  dict), that call divided by the pairs held before it (the entries it
  moved), and all calls together. With `reserve(n)`, when the store has it,
  the store reserves room for every pair first.
- Update: `s.update(d)` from a dict of 1,000,000 pairs into a new store,
  when the store has it, beside the Python loop that does the same and
  `dict.update` into a new dict.
- Reads in a forked worker: a fresh interpreter fills a store or a dict,
  then forks a worker that reads every pair, by `items()` or by `get` with
  keys it makes itself. Memory copied from the parent is the drop of the
  worker's shared anonymous memory (`Shared_Clean` + `Shared_Dirty` of the
  mappings in `/proc/self/smaps` that map no file) across the reads: each
  page a read writes into (a reference count, say) is copied for the worker.
- Resident memory: a fresh interpreter per store fills it from a generator;
  the figure is its growth of RSS divided by the pairs. The dict holds the
  key and value objects it was given; qorm copies them into its records and
  the objects are freed.
"""


def why_missed(f):
    """What stands in the way of a figure's kind of target, in general."""
    if f.section.startswith("calls as users write them") or (
            f.section.startswith("16-byte bytes keys and values, 1,000 pairs")):
        return ("The floors are the least each kind of call costs: a method descriptor for a method "
                "call, the class's own slot for `in` and subscripts, with the key's hash or a fresh "
                "value where a store must pay them. What qorm spends beyond them is the way its "
                "call takes to the body, the key's conversion, the table's probe and the result.")
    if f.section.startswith("16-byte bytes keys and values") and f.name.startswith("list()"):
        text = "The rest beyond the C floor is the walk of the table's entries and the reading of each record."
        if "shuffled" in f.name:
            text += (" Here the records were written in shuffled order, so each pair visited in "
                     "insertion order reads a record that is not in the caches; fetching the records "
                     "a few entries ahead overlaps those misses.")
        return text
    if f.section.startswith("16-byte bytes keys and values"):
        return ("Each call here waits on memory: qorm's lookup on the index slot, the entry it names "
                "and the key's record, a dict's on the slot, the entry and the key object.")
    if f.section.startswith("load of"):
        return ("A load reads and checks the whole input before it changes the store, then indexes "
                "its entries; the C floor does the reading, the records, the hashing and the first "
                "touch of the entries and the index, so the rest is the index pass with its duplicate "
                "check, and the reader's own steps.")
    if f.section.startswith("16-byte bytes keys, 65,535"):
        if f.name.startswith("load"):
            return ("The gap is what a load does beyond reading the bytes once into fresh memory: "
                    "checking the records and any copy of a value from a staging buffer into its record.")
        return ("The gap is what a dump does beyond the same system calls done by hand: copying the "
                "records into its write buffer and its checks.")
    if f.section.startswith("growth"):
        return ("The worst set() is the rebuild that grows the table's block where it stands, "
                "its entries kept in place, and writes its index anew into fresh memory; a dict's "
                "worst is its resize, which also copies every entry into a new block.")
    if f.section.startswith("reads in a worker"):
        return ("A read that writes into the memory the worker shares with its parent (a reference "
                "count, a cache, a counter in the table) makes the kernel copy the page it writes.")
    if f.section.startswith("resident memory"):
        return "Memory per pair is the store's first promise."
    return ""


def missed_notes(figures):
    """Each missed target with this run's own figures as the evidence, its
    distance from its floors, and what stands in its way; empty when every
    target is met."""
    notes = []
    for f in figures:
        for t in f.targets:
            if f.met(t):
                continue
            text = ("- **%s: %s.** qorm %s against %s's %s: %s, target %s (%s)."
                    % (f.section, f.name, format_spread(f.values("qorm"), f.unit), t.anchor,
                       format_value(f.references[t.anchor], f.unit), format_ratios(f.ratios(t.anchor)),
                       t.text(), f.verdict(t)))
            floors = floors_beside(f, t)
            if floors:
                text += " Floors: " + floors + "."
            for name, ratio in floor_ratios(f, t):
                if not t.met(ratio):
                    text += (" The floor \"%s\" alone is %sx the anchor in this run, so it misses the target too: "
                             "no store that does the floor's work meets it here." % (name, format_ratio(ratio)))
            why = why_missed(f)
            if why:
                text += " " + why
            notes.append(text)
    if not notes:
        return ""
    return "## Where targets are missed, and why\n\n" + "\n".join(notes) + "\n"


def sections_of(figures):
    sections = []
    for f in figures:
        if f.section not in sections:
            sections.append(f.section)
    return sections


def targets_line(figures):
    targets = [(f, t) for f in figures for t in f.targets]
    met = sum(1 for f, t in targets if f.met(t))
    split = sum(1 for f, t in targets if f.straddles(t))
    line = "%d of %d targets met by the median run." % (met, len(targets))
    if split:
        line += " %d of them %s runs on both sides of the target." % (split, "has" if split == 1 else "have")
    return line


def write_report(path, machine, figures, notes, core, elapsed):
    parts = [INTRO, "Machine: " + machine + "\n", "Measured in %.0f s.\n" % elapsed, "## Targets\n",
             markdown_table(TARGET_HEADER, target_rows(figures)) + "\n", targets_line(figures) + "\n"]
    if notes:
        parts.append("## Not measured\n\n" + "\n".join("- " + n for n in notes) + "\n")
    missed = missed_notes(figures)
    if missed:
        parts.append(missed)
    parts.append("## All figures\n")
    for section in sections_of(figures):
        rows = [row for f in figures if f.section == section for row in reference_rows(f)]
        parts.append("### " + section[0].upper() + section[1:] + "\n")
        parts.append(markdown_table(SECTION_HEADER, rows) + "\n")
    if core:
        parts.append("## Store core (Google Benchmark, bench/core_bench.cpp)\n")
        parts.append("The table alone, without Python, with the C heap's allocator; time per key "
                     "(per hash for SipHash). Lookups and removals in shuffled order, each probe "
                     "built in local storage from one array of key bytes.\n")
        parts.append(markdown_table(["operation", "size", "time", "throughput"], core) + "\n")
    with open(path, "w") as f:
        f.write("\n".join(parts))
