"""Signals during dump() and load(): Python's handlers run while a file
operation waits or works, as they do during Python's own I/O. A handler that
raises ends the call with its exception and leaves the store as it was; one
that returns lets the call go on; one that changes the store gets a clear
result and no crash.

The FIFO cases run in a child interpreter, so that a call that ignored the
signal and blocked for good fails one test by its timeout. The FIFO's other
end is the child's own descriptor opened for reading and writing: a writer
that never writes, or a reader that never reads, unless a handler does.
"""
import ast
import os
import signal
import tempfile
import textwrap
import unittest

import qorm

from helpers import TYPE_BYTES, TYPE_INT, dump_record, int_data, run_child, snapshot

CHILD_TIMEOUT = 60

# What every child starts with: the FIFO, its silent other end, a store of
# one pair, and a handler that raises Stop.
PRELUDE = """
import os, signal, qorm
fifo = {fifo!r}
other_end = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
store = qorm.Qorm()
store.set(b"old", 1)
class Stop(Exception):
    pass
def stop(*args):
    raise Stop()
def drain():
    taken = b""
    while True:
        try:
            chunk = os.read(other_end, 1 << 16)
        except BlockingIOError:
            return taken
        taken += chunk
"""

# A store whose dump is far larger than a pipe holds: 64 values of 32 KiB.
BIG_STORE = """
for i in range(64):
    store.set(i, bytes([i]) * 32768)
"""


class FifoSignals(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.fifo = os.path.join(folder.name, "fifo")
        os.mkfifo(self.fifo)

    def child(self, body, big=False):
        """Runs the prelude (with the big store when `big`) and `body`, which
        ends by printing a repr; returns the value printed."""
        code = PRELUDE.format(fifo=self.fifo) + (BIG_STORE if big else "") + textwrap.dedent(body)
        result = run_child(code, timeout=CHILD_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        return ast.literal_eval(result.stdout.strip().splitlines()[-1])

    def test_a_raising_handler_ends_a_blocked_call_with_its_exception(self):
        cases = {
            "load from a silent writer": ("store.load(fifo)", False),
            "dump to a stalled reader": ("store.dump(fifo)", True),
        }
        for name, (call, big) in cases.items():
            with self.subTest(name):
                outcome = self.child("""
                    before = (len(store), store.list())
                    signal.signal(signal.SIGALRM, stop)
                    signal.setitimer(signal.ITIMER_REAL, 0.2)
                    try:
                        %s
                        outcome = "returned"
                    except Stop:
                        outcome = "Stop"
                    print(repr((outcome, (len(store), store.list()) == before)))
                """ % call, big)
                self.assertEqual(outcome, ("Stop", True))

    def test_a_handler_that_returns_lets_a_load_go_on(self):
        records = dump_record(TYPE_BYTES, TYPE_INT, b"new", int_data(2)) + b"\n"
        outcome = self.child("""
            def feed(*args):
                os.write(other_end, %r)
            signal.signal(signal.SIGALRM, feed)
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            store.load(fifo)
            print(repr(store.list()))
        """ % records)
        self.assertEqual(outcome, [(b"old", 1), (b"new", 2)])

    def test_a_handler_that_returns_lets_a_dump_go_on(self):
        # The handler drains the pipe every 20 ms; every byte of the dump
        # must arrive, in order.
        outcome = self.child("""
            taken = []
            signal.signal(signal.SIGALRM, lambda *args: taken.append(drain()))
            signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
            store.dump(fifo)
            signal.setitimer(signal.ITIMER_REAL, 0)
            taken.append(drain())
            print(repr(b"".join(taken)))
        """, big=True)
        store = qorm.Qorm()
        store.set(b"old", 1)
        for i in range(64):
            store.set(i, bytes([i]) * 32768)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "expected")
            store.dump(path)
            with open(path, "rb") as f:
                self.assertEqual(outcome, f.read())

    def test_a_handler_that_changes_the_store_mid_dump(self):
        # A key added or removed makes the dump stop with RuntimeError; a
        # value replaced by one of the same length is followed.
        cases = {
            "adds a key": ("store.set(b'added', 3)", "RuntimeError: Qorm changed size during dump"),
            "removes a key": ("store.remove(5)", "RuntimeError: Qorm changed size during dump"),
            "replaces a value": ("store.set(5, b'x' * 32768)", "returned"),
        }
        for name, (change, expected) in cases.items():
            with self.subTest(name):
                outcome = self.child("""
                    changed = []
                    def change_and_drain(*args):
                        if not changed:
                            changed.append(1)
                            %s
                        drain()
                    signal.signal(signal.SIGALRM, change_and_drain)
                    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
                    try:
                        store.dump(fifo)
                        outcome = "returned"
                    except RuntimeError as e:
                        outcome = "RuntimeError: %%s" %% e
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    print(repr((outcome, len(store))))
                """ % change, big=True)
                self.assertEqual(outcome[0], expected)

    def test_a_handler_that_changes_the_store_mid_load(self):
        # The load has not touched the store yet: the handler's key goes in
        # first, the file's pairs are merged after it.
        records = (dump_record(TYPE_BYTES, TYPE_INT, b"added", int_data(9))
                   + dump_record(TYPE_BYTES, TYPE_INT, b"new", int_data(2)) + b"\n")
        outcome = self.child("""
            def change_and_feed(*args):
                store.set(b"added", 3)
                store.remove(b"old")
                os.write(other_end, %r)
            signal.signal(signal.SIGALRM, change_and_feed)
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            store.load(fifo)
            print(repr(store.list()))
        """ % records)
        self.assertEqual(outcome, [(b"added", 9), (b"new", 2)])


class RegularFileSignals(unittest.TestCase):
    def test_a_long_load_answers_a_signal_and_changes_nothing(self):
        # A regular file's reads are never interrupted: the handler runs
        # from the checks the reader makes as it goes, before the store
        # changes. Were it to run only after load returned, the store would
        # hold the file's pairs. Small records are read through the buffer,
        # large values straight into their records.
        files = {
            "small records": (300000, lambda i: b"v" * 16),
            "large values": (600, lambda i: bytes([i % 256]) * 65535),
        }
        for name, (count, value) in files.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "big.qorm")
                with open(path, "wb") as f:
                    for i in range(count):
                        f.write(dump_record(TYPE_INT, TYPE_BYTES, int_data(i), value(i)))
                store = qorm.Qorm()
                store.set(b"old", 1)
                before = snapshot(store)

                class Stop(Exception):
                    pass

                def stop(*args):
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    raise Stop()

                previous = signal.signal(signal.SIGALRM, stop)
                try:
                    # The large values' 39 MB can be read from the page
                    # cache in a few milliseconds: the first signal comes
                    # well before that.
                    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
                    with self.assertRaises(Stop):
                        store.load(path)
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    signal.signal(signal.SIGALRM, previous)
                self.assertEqual(snapshot(store), before)


if __name__ == "__main__":
    unittest.main()
