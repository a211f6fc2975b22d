"""Where records live: in the store's record pool while the interpreter's
object allocator is its own, in that allocator while a program has hooks on
it (tracemalloc, the debug hooks), and each record goes back to where it
came from, whatever the allocator is by then."""

import subprocess
import tracemalloc
import unittest

import qorm

from helpers import child_command, child_env, running_under_asan, snapshot

# Sets, replacements in place and not, removals, records too large for the
# pool, file and bytes round trips, copies and pickles, with tracemalloc
# started and stopped in the middle, checked against a dict at each step.
WORKLOAD = r"""
import copy, os, pickle, sys, tempfile, tracemalloc
import qorm

store, model = qorm.Qorm(), {}
def check(step):
    if dict(store.list()) != model:
        sys.exit("wrong pairs after " + step)

def put(key, value):
    store.set(key, value)
    model[key.encode() if isinstance(key, str) else key] = value.encode() if isinstance(value, str) else value

for n in range(3000):
    put(n, b"v" * (n % 40))
    put(b"k%d" % n, "é" * (n % 300))
check("sets")
tracemalloc.start()
for n in range(0, 3000, 2):
    put(n, b"w" * (n % 40))          # same length: rewritten in place
    put(b"k%d" % n, b"x" * 700)      # too large for the pool
for n in range(0, 3000, 3):
    store.remove(n)
    del model[n]
check("changes while tracing")
tracemalloc.stop()
for n in range(1, 3000, 3):
    store.remove(b"k%d" % n)
    del model[b"k%d" % n]
check("removals after tracing")
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "dump")
    store.dump(path)
    loaded = qorm.Qorm()
    loaded.load(path)
assert loaded.list() == store.list()
from_bytes = qorm.Qorm()
from_bytes.loads(store.dumps())
assert from_bytes.list() == store.list()
assert copy.copy(store).list() == store.list()
assert pickle.loads(pickle.dumps(store)).list() == store.list()
store.clear()
model.clear()
check("clear")
del loaded
print("ok")
"""


class RecordMemoryTest(unittest.TestCase):
    @unittest.skipIf(running_under_asan(), "the sanitizers' allocator is not traced")
    def test_tracemalloc_sees_the_records_made_while_it_traces(self):
        store, other = qorm.Qorm(), qorm.Qorm()
        store.reserve(3000)  # no rebuild while tracing: only records are traced
        for n in range(1000):
            store.set(n, b"before" * 3)
        tracemalloc.start()
        try:
            start = tracemalloc.get_traced_memory()[0]
            for n in range(1000, 3000):
                store.set(n, b"v" * 16)
            grown = tracemalloc.get_traced_memory()[0] - start
            other.update((n, b"o" * 16) for n in range(100))
            # The records made before go back to the pool, the traced ones
            # to the interpreter, which stops tracing them.
            store.clear()
            left = tracemalloc.get_traced_memory()[0] - start
        finally:
            tracemalloc.stop()
        # Each pair made while tracing is an integer key record (12 bytes)
        # and a value record (20).
        self.assertGreaterEqual(grown, 2000 * (12 + 20))
        self.assertLess(left, 2000 * 12)
        # Records traced go back to the interpreter after tracing, too.
        self.assertEqual(other.list(), [(n, b"o" * 16) for n in range(100)])
        other.clear()
        store.set(1, b"after")
        self.assertEqual(snapshot(store), (1, [(1, b"after")]))

    @unittest.skipIf(running_under_asan(), "the sanitizers' build takes records from the C heap")
    def test_records_come_from_the_pool_once_hooks_on_at_the_import_are_gone(self):
        # A program that traces while it imports qorm, then stops, gets the
        # pool as any other: its records are no blocks of the interpreter's
        # allocator, which counts 40,000 of them when they are.
        code = r"""
            import sys, tracemalloc
            if sys.argv[1] == "import while tracing":
                tracemalloc.start()
            import qorm
            tracemalloc.stop()
            store = qorm.Qorm()
            store.reserve(20000)
            before = sys.getallocatedblocks()
            for n in range(20000):
                store.set(n, b"value")
            print(sys.getallocatedblocks() - before)
        """
        cases = {"import": {}, "import while tracing": {}, "traced from the start": {"PYTHONTRACEMALLOC": "1"}}
        for how, env in cases.items():
            with self.subTest(how):
                child = subprocess.run(child_command(code, how), env={**child_env(), **env}, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, timeout=300)
                self.assertEqual(child.returncode, 0, child.stderr)
                self.assertLess(int(child.stdout), 1000)

    @unittest.skipIf(running_under_asan(), "the sanitizers' build takes records from the C heap, whose bounds "
                                           "they check themselves")
    def test_the_workload_runs_under_every_interpreter_allocator(self):
        # The debug hooks check each block's bounds when it is freed, so a
        # record written past its end fails the child.
        for allocator in ("pymalloc", "malloc", "debug", "pymalloc_debug"):
            with self.subTest(allocator):
                child = subprocess.run(child_command(WORKLOAD), env={**child_env(), "PYTHONMALLOC": allocator},
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
                self.assertEqual((child.returncode, child.stdout), (0, "ok\n"), child.stderr)


if __name__ == "__main__":
    unittest.main()
