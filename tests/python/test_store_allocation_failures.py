"""Allocation failures inside the store, one allocation point at a time.

These tests need the module built with the fault-injection switch (the build
puts one in <build dir>/fault); against the ordinary module they are skipped,
unless QORM_EXPECT_FAULT_INJECTION is set, as the build's own test entry sets
it, and then they fail.

For every operation below, the 1st, 2nd, 3rd ... store allocation of one call
is made to fail in turn, until the call gets through without reaching the
allocation that was to fail. After each failure:
  - MemoryError reached Python;
  - the store holds exactly the pairs, in the order, it held before the call;
  - no store block is allocated that was not allocated before the call;
  - the same call, repeated without failures, gives the right result.
Each operation runs twice: with only the chosen allocation failing, and with
it and every later one failing, so that the clean-up after a failure cannot
itself rely on memory.

The allocations the interpreter makes for result objects (get, list) are
failed with _testcapi.set_nomemory in test_data_methods.py.
"""
import copy
import ctypes
import os
import pickle
import tempfile
import unittest

import qorm

from helpers import TYPE_BYTES, TYPE_INT, dump_record, int_data, snapshot, store_with


class FaultSwitch:
    """The switch's three entry points in the loaded module."""

    def __init__(self, library):
        self._arm = library.qorm_fault_injection_arm
        self._arm.argtypes = [ctypes.c_int64, ctypes.c_int]
        self._arm.restype = None
        self._failures = library.qorm_fault_injection_failures
        self._failures.restype = ctypes.c_int64
        self._outstanding = library.qorm_fault_injection_outstanding
        self._outstanding.restype = ctypes.c_int64

    def arm(self, countdown, persistent):
        self._arm(countdown, 1 if persistent else 0)

    def disarm(self):
        """Turns failing off and returns how many allocations were failed
        since arm()."""
        failures = self._failures()
        self._arm(0, 0)
        return failures

    def outstanding(self):
        return self._outstanding()


def find_switch():
    try:
        return FaultSwitch(ctypes.CDLL(qorm.__file__))
    except (OSError, AttributeError):
        return None


SWITCH = find_switch()


def setUpModule():
    if SWITCH is None:
        message = f"{qorm.__file__} was built without the fault-injection switch"
        if os.environ.get("QORM_EXPECT_FAULT_INJECTION"):
            raise RuntimeError(message)
        raise unittest.SkipTest(message)


def outcome(call):
    """Runs call(store) and gives its result, or the name of the KeyError or
    ValueError it raised: for calls whose right answer is such an error."""
    def run(store):
        try:
            return call(store)
        except (KeyError, ValueError) as error:
            return f"{type(error).__name__}: {error}"
    return run


FIVE = [(n, b"value %d" % n) for n in range(5)]  # fills a new table exactly
LONG_KEY = b"k" * 300  # a probe for a key over 128 bytes is built on the heap


STATE = b"".join(dump_record(TYPE_BYTES, TYPE_INT, b"state %d" % n, int_data(n)) for n in range(3))


def set_state_of_new_store(state):
    """What unpickling does: a store made by Qorm.__new__ takes the state."""
    store = qorm.Qorm.__new__(qorm.Qorm)
    store.__setstate__(state)
    return store.list()


class AllocationFailureCase(unittest.TestCase):
    def fail_each_allocation(self, make_store, call, minimum_points, before_attempt=None,
                             after_failure=None):
        """Fails each store allocation of call(store) in turn, as the module
        docstring says, and returns how many allocations the call makes."""
        if before_attempt:
            before_attempt()
        reference_store = make_store()
        expected = (call(reference_store), snapshot(reference_store))
        del reference_store

        counts = set()
        for persistent in (False, True):
            countdown = 1
            while True:
                if before_attempt:
                    before_attempt()
                # The last attempt's error holds its store through the
                # traceback; let both go before counting blocks.
                error = result = store = None
                store = make_store()
                before = snapshot(store)
                outstanding = SWITCH.outstanding()
                SWITCH.arm(countdown, persistent)
                try:
                    result = call(store)
                except MemoryError as raised:
                    error = raised
                finally:
                    failures = SWITCH.disarm()
                if failures == 0:
                    # The call made fewer than `countdown` allocations.
                    self.assertEqual((result, snapshot(store)), expected)
                    break
                with self.subTest(failing=countdown, persistent=persistent):
                    self.assertIsInstance(error, MemoryError)
                    self.assertEqual(snapshot(store), before)
                    self.assertEqual(SWITCH.outstanding(), outstanding, "store blocks leaked")
                    if after_failure:
                        after_failure()
                    self.assertEqual((call(store), snapshot(store)), expected)
                countdown += 1
            counts.add(countdown - 1)

        self.assertEqual(len(counts), 1, "the two modes saw different allocation counts")
        points = counts.pop()
        self.assertGreaterEqual(points, minimum_points)
        return points


class DataMethodTest(AllocationFailureCase):
    def test_set(self):
        eighty_five = [(n, n) for n in range(85)]  # fills a 128-slot index
        cases = [
            ("new key", store_with(FIVE[:3]), (b"new", b"v"), 2),
            ("replaced key, value of another length", store_with(FIVE[:3]), (1, b"other"), 1),
            # The new value is written into the old one's block.
            ("replaced key, value of the same length", store_with(FIVE[:3]), (1, b"VALUE 1"), 0),
            ("long key and value", store_with(FIVE[:3]), (LONG_KEY, b"v" * 1000), 3),
            ("sixth key rebuilds the table", store_with(FIVE), (5, b"six"), 3),
            ("replacing in a full table rebuilds it", store_with(FIVE), (2, b"two"), 2),
            ("same-length replacement in a full table rebuilds it", store_with(FIVE),
             (2, b"VALUE 2"), 1),
            ("new key after removals compacts", store_with(FIVE, removed=(1, 3)), ("new", 7), 3),
            ("growth to two-byte index slots", store_with(eighty_five), (85, 85), 3),
        ]
        for name, make_store, args, minimum_points in cases:
            with self.subTest(name):
                self.fail_each_allocation(make_store, lambda store: store.set(*args), minimum_points)

    def test_reserve(self):
        # One allocation, the new body, made before the store changes.
        cases = [
            ("room for more keys", store_with(FIVE[:3]), 1000, 1),
            ("a full body of removed entries", store_with(FIVE, removed=(0, 1, 2, 3)), 5, 1),
        ]
        for name, make_store, pairs, minimum_points in cases:
            with self.subTest(name):
                self.fail_each_allocation(make_store, lambda store: store.reserve(pairs), minimum_points)

    def test_lookups(self):
        present = store_with(FIVE + [(LONG_KEY, b"long")])
        cases = [
            ("remove", present, lambda store: store.remove(LONG_KEY), 1),
            ("remove of an absent long key", store_with(FIVE),
             lambda store: store.remove(LONG_KEY), 1),
            # Every allocation of list() is the interpreter's.
            ("list", present, lambda store: store.list(), 0),
        ]
        for name, make_store, call, minimum_points in cases:
            with self.subTest(name):
                self.fail_each_allocation(make_store, call, minimum_points)

    def test_reads_allocate_nothing_in_the_store(self):
        # get, has and `in` hash and compare the key's bytes where they are:
        # no probe record, however long the key.
        present = store_with(FIVE + [(LONG_KEY, b"long")])
        cases = [
            ("get of a long key", present, outcome(lambda store: store.get(LONG_KEY))),
            ("get of an absent long key", store_with(FIVE), outcome(lambda store: store.get(LONG_KEY))),
            ("subscript of a long key", present, outcome(lambda store: store[LONG_KEY])),
            ("has", present, lambda store: store.has(LONG_KEY)),
            ("in", present, lambda store: LONG_KEY in store),
            ("in of an absent long key", store_with(FIVE), lambda store: LONG_KEY in store),
        ]
        for name, make_store, call in cases:
            with self.subTest(name):
                self.assertEqual(self.fail_each_allocation(make_store, call, 0), 0)

    def test_construction(self):
        for persistent in (False, True):
            countdown = 1
            while True:
                store = None
                outstanding = SWITCH.outstanding()
                SWITCH.arm(countdown, persistent)
                try:
                    store = qorm.Qorm()
                except MemoryError:
                    store = None
                finally:
                    failures = SWITCH.disarm()
                if failures == 0:
                    break
                with self.subTest(failing=countdown, persistent=persistent):
                    self.assertIsNone(store, "a failed allocation went unreported")
                    self.assertEqual(SWITCH.outstanding(), outstanding, "store blocks leaked")
                countdown += 1
            # The handle, the table and its body.
            self.assertGreaterEqual(countdown - 1, 3)
            store.set(1, 2)
            self.assertEqual(store.list(), [(1, 2)])


class AccessMethodTest(AllocationFailureCase):
    def test_clear(self):
        cases = [
            # A grown table gets a new first-size body.
            ("grown table", store_with([(n, n) for n in range(40)], removed=(3,)), 1),
            # A first-size body is emptied where it stands.
            ("first-size body", store_with(FIVE, removed=(2,)), 0),
        ]
        for name, make_store, minimum_points in cases:
            with self.subTest(name):
                self.fail_each_allocation(make_store, lambda store: store.clear(), minimum_points)

    def test_loads(self):
        eighty = b"".join(dump_record(TYPE_INT, TYPE_BYTES, int_data(n), b"%d" % n) for n in range(80))
        one = dump_record(TYPE_INT, TYPE_BYTES, int_data(100), b"hundred")
        cases = [
            # No read buffer: each record's key and value, the staging array
            # as it grows, and the table's rebuild when it lacks room.
            ("one record into a full table", store_with(FIVE), one, 4),
            ("growing input", store_with(FIVE, removed=(0, 4)), eighty, 163),
            ("input cut inside its second record", store_with(FIVE), one + one[:10], 3),
            ("no records", store_with(FIVE), b"", 0),
        ]
        for name, make_store, data, minimum_points in cases:
            for source in (bytes, bytearray, memoryview):
                with self.subTest(name, source=source.__name__):
                    self.fail_each_allocation(make_store, outcome(lambda store: store.loads(source(data))),
                                              minimum_points)

    def test_reading_and_copying(self):
        present = store_with(FIVE + [(LONG_KEY, b"long")], removed=(1,))
        cases = [
            # Every allocation of these is the interpreter's.
            ("dumps", lambda store: store.dumps(), 0),
            ("items", lambda store: list(store.items()), 0),
            # The copy's handle, table, body, records, staging and rebuild;
            # the original store is never touched.
            ("pickle", lambda store: pickle.loads(pickle.dumps(store)).list(), 5),
            ("copy", lambda store: copy.copy(store).list(), 5),
            # The new pairs' handle, table, first body, the body they are
            # read into and their six records; the store's own pairs stay
            # until all of them are made.
            ("__setstate__ on the store", lambda store: (store.__setstate__(STATE), store.list())[1], 10),
            ("__setstate__ on a new object", lambda store: set_state_of_new_store(STATE), 10),
        ]
        for name, call, minimum_points in cases:
            with self.subTest(name):
                self.fail_each_allocation(present, call, minimum_points)


class MappingMethodTest(AllocationFailureCase):
    def test_update_gathers_its_pairs_then_grows_the_table_once(self):
        ten = {n: b"value %d" % n for n in range(10)}
        # Each pair's two records, then the one body they are gathered in,
        # which becomes the table's: 2 * 10 + 1.
        points = self.fail_each_allocation(store_with([]), lambda store: store.update(ten), 21)
        self.assertEqual(points, 21)
        other = store_with(FIVE[3:] + [(LONG_KEY, b"long"), (b"fresh", 1)])()
        cases = [
            # The records and the gathering body, then the merge's own memory
            # and the table's one rebuild.
            ("replacements and new keys into a full table", store_with(FIVE),
             lambda store: store.update([(n, b"new %d" % n) for n in range(3, 9)]), 15),
            ("another store", store_with(FIVE[:3]), lambda store: store.update(other), 9),
            ("keyword pairs after a mapping", store_with(FIVE), lambda store: store.update({1: 2}, k=b"v"), 5),
            ("repeated keys", store_with(FIVE[:2]),
             lambda store: store.update([(b"a", 1), (b"b", 2), (b"a", 3), (b"c", 4), (b"a", 5)]), 11),
            ("after removals", store_with(FIVE, removed=(0, 4)), lambda store: store.update(ten), 21),
            ("nothing", store_with(FIVE), lambda store: store.update([]), 0),
        ]
        for name, make_store, call, minimum_points in cases:
            with self.subTest(name):
                self.fail_each_allocation(make_store, call, minimum_points)

    def test_copies(self):
        present = store_with(FIVE + [(LONG_KEY, b"long")], removed=(1,))
        cases = [
            # The new store's handle, table and body, then the copy's records
            # and the body they are gathered in; the original store is never
            # touched.
            ("copy", lambda store: store.copy().list(), 14),
            ("|", lambda store: (store | {b"new": 1}).list(), 17),
            ("|=", lambda store: store.__ior__({b"new": 1}) is store, 3),
        ]
        for name, call, minimum_points in cases:
            with self.subTest(name):
                self.fail_each_allocation(present, call, minimum_points)

    def test_taking_and_defaulting(self):
        present = store_with(FIVE + [(LONG_KEY, b"long")])
        cases = [
            ("pop of a long key", present, outcome(lambda store: store.pop(LONG_KEY)), 1),
            ("pop of an absent long key", store_with(FIVE), lambda store: store.pop(LONG_KEY, None), 1),
            ("pop", present, lambda store: store.pop(1), 0),
            ("popitem", present, lambda store: store.popitem(), 0),
            ("setdefault of a present key", present, lambda store: store.setdefault(LONG_KEY, b"v"), 1),
            # The probe, the two records and the rebuild of a full table.
            ("setdefault of a new key", store_with(FIVE), lambda store: store.setdefault(LONG_KEY, b"v"), 4),
            ("in of a view", present, lambda store: (LONG_KEY in store.keys(), (LONG_KEY, b"long") in
                                                     store.items()), 2),
        ]
        for name, make_store, call, minimum_points in cases:
            with self.subTest(name):
                self.fail_each_allocation(make_store, call, minimum_points)


class FileMethodTest(AllocationFailureCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def write_file(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as file:
            file.write(data)
        return path

    def test_load(self):
        one = dump_record(TYPE_INT, TYPE_BYTES, int_data(100), b"hundred")
        # Keys 0..79: the first five replace what FIVE holds, the rest are new,
        # and 80 records make the reader's staging array grow once.
        eighty = b"".join(dump_record(TYPE_INT, TYPE_BYTES, int_data(n), b"%d" % n) for n in range(80))
        merge = (dump_record(TYPE_INT, TYPE_BYTES, int_data(3), b"three") +
                 dump_record(TYPE_BYTES, TYPE_INT, b"fresh", int_data(9)) +
                 dump_record(TYPE_INT, TYPE_BYTES, int_data(3), b"three again"))
        # Two new keys that take the last two free entries of a 3-key table,
        # then a replacement: the table must not need a rebuild for it while
        # the pairs go in, where running out of memory could not be undone.
        fill_then_replace = b"".join(dump_record(TYPE_INT, TYPE_BYTES, int_data(n), b"%d" % n)
                                     for n in (10, 11, 0))
        cases = [
            # The read buffer, then each record's key and value, the staging
            # array as it grows, and the table's rebuild when it lacks room.
            ("empty file", store_with(FIVE), b"", 1),
            ("one record", store_with([]), one, 4),
            ("one record into a full table", store_with(FIVE), one, 5),
            ("replacements and a duplicate", store_with(FIVE), merge, 9),
            ("growing file", store_with(FIVE), eighty, 164),
            ("growing file after removals", store_with(FIVE, removed=(0, 4)), eighty, 164),
            ("file cut inside its second record", store_with(FIVE), one + merge[:10], 4),
            ("replacement after new keys fill the table", store_with(FIVE[:3]), fill_then_replace, 9),
            # The merge's own memory, which tells the file's new keys apart,
            # comes before the table's rebuild.
            ("one key in many records", store_with(FIVE), one * 80, 164),
            ("a file joined to itself", store_with([]), eighty + eighty, 324),
            ("a file joined to itself after every key was removed",
             store_with(FIVE, removed=range(5)), eighty + eighty, 324),
        ]
        for name, make_store, data, minimum_points in cases:
            with self.subTest(name):
                path = self.write_file("load.qorm", data)
                self.fail_each_allocation(make_store, outcome(lambda store: store.load(path)),
                                          minimum_points)

    def test_dump_leaves_the_folder_as_it_was(self):
        old = dump_record(TYPE_INT, TYPE_INT, int_data(1), int_data(2))
        path = os.path.join(self.folder, "dump.qorm")
        for name, old_contents in [("over an old file", old), ("to a new name", None)]:
            def restore():
                if os.path.exists(path):
                    os.remove(path)
                if old_contents is not None:
                    self.write_file("dump.qorm", old_contents)

            def folder_is_as_it_was():
                if old_contents is None:
                    self.assertEqual(os.listdir(self.folder), [])
                    return
                self.assertEqual(os.listdir(self.folder), ["dump.qorm"])
                with open(path, "rb") as file:
                    self.assertEqual(file.read(), old_contents)

            with self.subTest(name):
                self.fail_each_allocation(store_with(FIVE), lambda store: store.dump(path), 1,
                                          before_attempt=restore, after_failure=folder_is_as_it_was)

if __name__ == "__main__":
    unittest.main()
