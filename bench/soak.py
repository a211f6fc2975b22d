"""The soak run: millions of mixed operations on one store, checked against a
dict, with dump and load cycles, reporting the resident set size as it goes.

Every result is compared with the model (a dict keeps insertion order and
keeps a replaced key in place, as the store does): get, has, `in`, len, and
at intervals list() and a full dump-and-load round trip, after which the
loaded copy carries on as the store; every third cycle also removes most
keys, so the table shrinks and grows again. Bad calls (wrong types, values over
65,535 bytes) are mixed in and must raise and change nothing. Keys come from
a bounded space, so after warm-up the store's size levels off and its memory
must too: the run fails if the resident set grows past the end-of-warm-up
level by more than the allowed amount, which would mean a leak.

Not part of the test suite. Usage:

    PYTHONPATH=build "$(scripts/find-python)" bench/soak.py [--ops N] [--report-every N]
        [--keys N] [--cycle-every N] [--warm-up FRACTION] [--max-growth-mb MB]
        [--seed N] [--build-dir DIR]

Exit status 0 when every check held and memory stayed flat, 1 otherwise.
"""
import argparse
import os
import random
import sys
import tempfile
import time


def resident_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class Mismatch(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Mismatch(message)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ops", type=int, default=5_000_000, help="operations to run (default 5,000,000)")
    parser.add_argument("--report-every", type=int, default=250_000, help="operations between reports")
    parser.add_argument("--keys", type=int, default=20_000, help="size of the key space")
    parser.add_argument("--cycle-every", type=int, default=100_000,
                        help="operations between dump-and-load cycles")
    parser.add_argument("--warm-up", type=float, default=0.25,
                        help="share of the run before memory must stay flat")
    parser.add_argument("--max-growth-mb", type=float, default=16.0,
                        help="allowed growth of the resident set after warm-up")
    parser.add_argument("--seed", type=int, default=20261220)
    parser.add_argument("--build-dir", help="folder that holds the built qorm module")
    return parser.parse_args()


class Soak:
    def __init__(self, qorm, arguments, folder):
        self.qorm = qorm
        self.arguments = arguments
        self.rng = random.Random(arguments.seed)
        self.store = qorm.Qorm()
        self.model = {}
        self.path = os.path.join(folder, "soak.qorm")
        self.counts = {}

    def random_key(self):
        """A key and the form the store keeps it in: int, bytes or str
        (kept as its UTF-8 bytes), drawn from a bounded space."""
        n = self.rng.randrange(self.arguments.keys)
        kind = n % 4
        if kind == 0:
            return n * 0x9E3779B97F4A7C15 % 2**64, None
        if kind == 1:
            key = b"key %d" % n
            return key, key
        if kind == 2:
            key = "ключ %d" % n
            return key, key.encode()
        return b"long key %d " % n * 12, None

    def random_value(self):
        r = self.rng.random()
        if r < 0.3:
            return self.rng.getrandbits(64)
        if r < 0.98:
            return self.rng.randbytes(self.rng.randrange(120))
        return self.rng.randbytes(self.rng.randrange(1000, 5000))

    def count(self, name):
        self.counts[name] = self.counts.get(name, 0) + 1

    def one_operation(self):
        store, model = self.store, self.model
        r = self.rng.random()
        key, stored_key = self.random_key()
        model_key = key if stored_key is None else stored_key
        if r < 0.40:
            value = self.random_value()
            store.set(key, value)
            model[model_key] = value
            self.count("set")
        elif r < 0.60:
            expected = model.get(model_key)
            try:
                got = store.get(key)
            except KeyError:
                got = None
            expect(got == expected, f"get({key!r}) gave {got!r}, not {expected!r}")
            self.count("get")
        elif r < 0.70:
            expect(store.has(key) == (model_key in model), f"has({key!r}) disagrees")
            expect((key in store) == (model_key in model), f"{key!r} in store disagrees")
            self.count("has")
        elif r < 0.95:
            store.remove(key)
            model.pop(model_key, None)
            self.count("remove")
        else:
            self.bad_call(key)
        expect(len(store) == len(model), f"len is {len(store)}, not {len(model)}")

    def bad_call(self, key):
        """A call that must raise and leave the store as it was."""
        length = len(self.store)
        calls = [
            (TypeError, lambda: self.store.set(1.5, b"v")),
            (TypeError, lambda: self.store.set(key, None)),
            (TypeError, lambda: self.store.get([key])),
            (ValueError, lambda: self.store.set(key, b"x" * 65536)),
            # An integer out of range fails pybind11's cast.
            (RuntimeError, lambda: self.store.set(-1, b"v")),
        ]
        error_type, call = self.rng.choice(calls)
        try:
            call()
        except error_type:
            pass
        else:
            raise Mismatch("a bad call did not raise")
        expect(len(self.store) == length, "a bad call changed the store")
        self.count("bad call")

    def check_list(self):
        expect(self.store.list() == list(self.model.items()), "list() differs from the model")
        self.count("list")

    def drain(self):
        """Removes nine keys in ten, so that the next rebuilds shrink the
        table before the random operations fill it up again."""
        for key in list(self.model):
            if self.rng.random() < 0.9:
                self.store.remove(key)
                del self.model[key]
        expect(len(self.store) == len(self.model), "len after draining differs from the model")
        self.count("drain")

    def dump_and_load(self):
        self.store.dump(self.path)
        loaded = self.qorm.Qorm()
        loaded.load(self.path)
        expect(loaded.list() == list(self.model.items()), "the loaded copy differs from the model")
        # Merging the same file into a store that holds it changes nothing.
        loaded.load(self.path)
        expect(len(loaded) == len(self.model), "loading a store's own dump changed its length")
        self.store = loaded
        self.count("dump and load")

    def run(self):
        arguments = self.arguments
        warm_up_end = int(arguments.ops * arguments.warm_up)
        baseline = peak = None
        started = time.perf_counter()
        print(f"soak: {arguments.ops:,} operations over {arguments.keys:,} keys, seed {arguments.seed}")
        print(f"{'operations':>12} {'seconds':>8} {'ops/s':>9} {'pairs':>7} {'RSS MB':>8}")
        for done in range(1, arguments.ops + 1):
            self.one_operation()
            if done % arguments.cycle_every == 0:
                self.check_list()
                self.dump_and_load()
                if done % (3 * arguments.cycle_every) == 0:
                    self.drain()
            if done == warm_up_end:
                baseline = resident_mb()
            if done % arguments.report_every == 0 or done == arguments.ops:
                elapsed = time.perf_counter() - started
                rss = resident_mb()
                if baseline is not None:
                    peak = rss if peak is None else max(peak, rss)
                print(f"{done:>12,} {elapsed:>8.1f} {done / elapsed:>9,.0f} {len(self.store):>7,} {rss:>8.1f}",
                      flush=True)
        self.check_list()
        self.dump_and_load()
        print("operations: " + ", ".join(f"{name} {n:,}" for name, n in sorted(self.counts.items())))
        if baseline is None:
            return True
        peak = max(peak or baseline, resident_mb())
        growth = peak - baseline
        print(f"RSS after warm-up {baseline:.1f} MB, peak since {peak:.1f} MB, growth {growth:+.1f} MB "
              f"(allowed {arguments.max_growth_mb:.0f} MB)")
        if growth > arguments.max_growth_mb:
            print("soak: FAILED: memory kept growing after warm-up", file=sys.stderr)
            return False
        return True


def main():
    arguments = parse_arguments()
    build_dir = arguments.build_dir or os.environ.get("QORM_BUILD_DIR")
    if build_dir:
        sys.path.insert(0, os.path.abspath(build_dir))
    import qorm

    with tempfile.TemporaryDirectory() as folder:
        soak = Soak(qorm, arguments, folder)
        try:
            flat = soak.run()
        except Mismatch as mismatch:
            print(f"soak: FAILED: {mismatch}", file=sys.stderr)
            return 1
    if not flat:
        return 1
    print("soak: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
