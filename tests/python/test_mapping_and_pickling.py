"""Python-native access: lazy iteration over keys, values and items, forward
and reversed, item subscripts, clear(), dumps() and loads(), pickling,
copying and handing a store to a worker process.

Cases where Python code runs in the middle of an iterator's step, which
could make a careless iterator read freed memory, run in a child
interpreter.
"""
import array
import copy
import copyreg
import gc
import mmap
import multiprocessing
import operator
import os
import pickle
import subprocess
import sys
import tempfile
import textwrap
import tracemalloc
import unittest
import weakref

import qorm

from helpers import (CHILD_TIMEOUT, TYPE_BYTES, TYPE_INT, InterpreterAllocationFailureCase, _testcapi, child_command,
                     child_env, dump_record, int_data, needs_set_nomemory, run_child, running_under_asan, snapshot, store_of, store_with)

CHANGED = "Qorm changed size during iteration"
PAIRS = [(1, b"one"), (b"two", 2), (b"", b""), (2**64 - 1, b"x" * 300), (b"k" * 200, 0)]


class Attributed(qorm.Qorm):
    """A subclass, whose instances take attributes."""


class Slotted(qorm.Qorm):
    """A subclass that keeps its attributes in slots, one of them private."""
    __slots__ = ("plain", "__private", "unset")


class SlottedWithDict(qorm.Qorm):
    __slots__ = ("plain", "__dict__")


class SlottedChild(Slotted):
    """The slots of its base beside a __dict__ of its own."""


class Guarded(qorm.Qorm):
    """A subclass whose slot refuses every value."""
    __slots__ = ("guarded",)

    def __setattr__(self, name, value):
        raise ValueError("refused " + name)


class Named(qorm.Qorm):
    """A subclass whose reduction passes an argument to __init__ and the dump
    as the state, in the standard (cls, args, state) form."""

    def __init__(self, name):
        super().__init__()
        self.name = name

    def __reduce__(self):
        return (Named, (self.name,), self.dumps())


class CraftedState:
    """Pickles as an object made by Qorm.__new__ and given `state`."""

    def __init__(self, state):
        self.state = state

    def __reduce__(self):
        return (copyreg.__newobj__, (qorm.Qorm,), self.state)


def walk_of(store, kind):
    """A new walk over the store: "reversed", the view of that name, or
    "reversed " and the name of a view."""
    if kind == "reversed":
        return reversed(store)
    if kind.startswith("reversed "):
        return reversed(getattr(store, kind.split()[1])())
    return iter(getattr(store, kind)())


# Every way to copy a store: copy, deepcopy and each pickle protocol.
COPIERS = [("copy", copy.copy), ("deepcopy", copy.deepcopy)] + [
    (f"protocol {protocol}", lambda store, protocol=protocol: pickle.loads(pickle.dumps(store, protocol)))
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]


class IterationTest(unittest.TestCase):
    def test_walks_yield_the_pairs_in_insertion_order(self):
        store = store_of(PAIRS + [(b"gone", 1)])
        store.remove(b"gone")
        store.set(1, b"replaced")
        expected = [(1, b"replaced")] + PAIRS[1:]
        # Each walk is a new iterator: of a view, of the store, or reversed.
        keys = [key for key, _ in expected]
        values = [value for _, value in expected]
        walks = [
            ("keys", lambda: iter(store.keys()), keys),
            ("values", lambda: iter(store.values()), values),
            ("items", lambda: iter(store.items()), expected),
            ("iter", lambda: iter(store), keys),
            ("reversed", lambda: reversed(store), keys[::-1]),
            ("reversed keys", lambda: reversed(store.keys()), keys[::-1]),
            ("reversed values", lambda: reversed(store.values()), values[::-1]),
            ("reversed items", lambda: reversed(store.items()), expected[::-1]),
        ]
        for name, start, wanted in walks:
            with self.subTest(name):
                iterator = start()
                self.assertIsNot(start(), iterator)
                self.assertIs(iter(iterator), iterator)
                self.assertEqual(operator.length_hint(iterator), len(wanted))
                self.assertEqual(list(iterator), wanted)
                self.assertEqual(list(iterator), [], "an ended walk starts again")
                with self.assertRaises(StopIteration):
                    next(iterator)
        self.assertEqual(list(qorm.Qorm().items()), [])
        self.assertEqual([key for key in store], [key for key, _ in expected])
        self.assertEqual(snapshot(store), (len(expected), expected))

    def test_items_yields_sound_pairs_whether_or_not_the_caller_keeps_them(self):
        store = store_of(PAIRS)
        # Unpacking lets each pair go before the next step; its parts are kept.
        self.assertEqual([(key, value) for key, value in store.items()], PAIRS)
        iterator = iter(store.items())
        first = next(iterator)
        second = next(iterator)
        del second
        third = next(iterator)
        rest = list(iterator)
        self.assertEqual((first, third, rest), (PAIRS[0], PAIRS[2], PAIRS[3:]))

    def test_iterator_keeps_its_store_alive_and_lets_it_go_at_the_end(self):
        store = Attributed()
        store.set(1, 2)
        alive = weakref.ref(store)
        iterator = iter(store.items())
        del store
        gc.collect()
        self.assertIsNotNone(alive())
        self.assertEqual(next(iterator), (1, 2))
        self.assertEqual(list(iterator), [])
        gc.collect()
        self.assertIsNone(alive(), "an ended iterator still holds its store")

    def test_cycles_through_an_iterator_are_collected(self):
        store = Attributed()
        store.set(1, 2)
        store.walk = iter(store)  # store -> its __dict__ -> iterator -> store
        self.assertTrue(gc.is_tracked(store.walk))
        self.assertIn(store, gc.get_referents(store.walk))
        alive = weakref.ref(store)
        del store
        gc.collect()
        self.assertIsNone(alive())

    def test_reversed_walks_the_keys_newest_first(self):
        # Keys 0..n-1 are where a store taken for a sequence would give its
        # values backwards; other keys would raise KeyError.
        mixed = store_of(PAIRS + [(b"gone", 1)], removed=[b"gone"])
        mixed.set(1, b"replaced")  # keeps its place
        grown = store_of((n, n) for n in range(300))
        for n in range(0, 300, 3):
            grown.remove(n)
        subclass = Attributed()
        subclass.loads(mixed.dumps())
        cases = [
            ("keys 0 to 5", store_of((n, b"v%d" % n) for n in range(6)), [5, 4, 3, 2, 1, 0]),
            ("mixed keys", mixed, [b"k" * 200, 2**64 - 1, b"", b"two", 1]),
            ("grown after removals", grown, [n for n in reversed(range(300)) if n % 3]),
            ("empty", qorm.Qorm(), []),
            ("subclass", subclass, [b"k" * 200, 2**64 - 1, b"", b"two", 1]),
        ]
        for name, store, expected in cases:
            with self.subTest(name):
                before = snapshot(store)
                walk = reversed(store)
                self.assertIs(type(walk), type(iter(store)))
                self.assertIs(iter(walk), walk)
                self.assertEqual(operator.length_hint(walk), len(expected))
                self.assertEqual(list(walk), expected)
                self.assertEqual(list(walk), [], "an ended walk starts again")
                self.assertEqual(list(store), expected[::-1])
                self.assertEqual(snapshot(store), before)

    def test_reversed_follows_a_subclass_that_defines_it(self):
        class OwnReversed(qorm.Qorm):
            def __reversed__(self):
                return iter(["own"])

        class NotReversible(qorm.Qorm):
            __reversed__ = None

        store = OwnReversed()
        store.set(1, 2)
        self.assertEqual(list(reversed(store)), ["own"])
        self.assertEqual(list(qorm.Qorm.__reversed__(store)), [1])
        with self.assertRaisesRegex(TypeError, "is not reversible"):
            reversed(NotReversible())

    def test_iterator_type_cannot_be_made_directly(self):
        with self.assertRaises(TypeError):
            type(iter(qorm.Qorm()))()
        self.assertNotIn(type(iter(qorm.Qorm())).__name__, dir(qorm))

    def test_adding_or_removing_a_key_stops_every_open_walk(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        new_key_file = os.path.join(folder.name, "new.qorm")
        with open(new_key_file, "wb") as file:
            file.write(dump_record(TYPE_BYTES, TYPE_BYTES, b"new", b"v"))
        changes = [
            ("set of a new key", lambda store: store.set(b"new", 1)),
            ("item assignment of a new key", lambda store: store.__setitem__(b"new", 1)),
            ("remove of a present key", lambda store: store.remove(b"two")),
            ("del of a present key", lambda store: store.__delitem__(1)),
            ("removal then re-adding of a key", lambda store: (store.remove(1), store.set(1, b"one"))),
            ("clear", lambda store: store.clear()),
            ("load of a new key", lambda store: store.load(new_key_file)),
            ("loads of a new key", lambda store: store.loads(dump_record(TYPE_INT, TYPE_INT,
                                                                        int_data(9), int_data(9)))),
        ]
        for name, change in changes:
            for walk in ("keys", "values", "items", "reversed", "reversed values", "reversed items"):
                with self.subTest(name, walk=walk):
                    store = store_of(PAIRS)
                    iterator = walk_of(store, walk)
                    next(iterator)
                    change(store)
                    for attempt in range(2):
                        with self.assertRaises(RuntimeError) as raised:
                            next(iterator)
                        self.assertEqual(str(raised.exception), CHANGED)
                    self.assertEqual(operator.length_hint(iterator), 0)

    def test_changes_that_keep_the_keys_let_the_walk_go_on_and_show(self):
        changes = [
            ("replacement of a later value", lambda store: store.set(b"", b"new"), {b"": b"new"}),
            ("replacement by a value of another type",
             lambda store: store.__setitem__(2**64 - 1, 5), {2**64 - 1: 5}),
            ("replacement of a pair already yielded", lambda store: store.set(1, b"later"), {}),
            ("remove of an absent key", lambda store: store.remove(b"absent"), {}),
            ("loads of a present key", lambda store: store.loads(dump_record(
                TYPE_BYTES, TYPE_INT, b"k" * 200, int_data(7))), {b"k" * 200: 7}),
            ("clear of an empty store", None, {}),
        ]
        for name, change, replaced in changes:
            with self.subTest(name):
                # Five pairs fill a new table, so a replacement rebuilds it.
                store = store_of(PAIRS)
                iterator = iter(store.items())
                backward = reversed(store)
                self.assertEqual(next(iterator), PAIRS[0])
                self.assertEqual(next(backward), PAIRS[-1][0])
                if change is None:
                    empty = qorm.Qorm()
                    walks = [iter(empty), reversed(empty)]
                    empty.clear()
                    self.assertEqual([list(walk) for walk in walks], [[], []])
                    continue
                change(store)
                self.assertEqual(list(iterator), [(k, replaced.get(k, v)) for k, v in PAIRS[1:]])
                self.assertEqual(list(backward), [k for k, _ in reversed(PAIRS[:-1])])

    def test_python_code_run_by_a_step_cannot_make_it_read_freed_records(self):
        # Every allocation of a tracked object runs a collection, which
        # calls finalizers that change the store in the middle of a step.
        code = textwrap.dedent("""
            import gc, qorm
            CHANGED = "Qorm changed size during iteration"

            def run(change, walk):
                store = qorm.Qorm()
                for n in range(40):
                    store.set(n, b"%d" % n * 30)
                class Finalizer:
                    def __init__(self):
                        self.cycle = self
                    def __del__(self):
                        change(store)
                        Finalizer()
                seen = []
                gc.set_threshold(1)
                Finalizer()
                try:
                    for item in (reversed(store) if walk == "reversed" else getattr(store, walk)()):
                        seen.append(item)
                        Finalizer()
                except RuntimeError as error:
                    assert str(error) == CHANGED, error
                finally:
                    gc.set_threshold(700)
                    gc.collect()
                return seen

            turn = [0]
            def replace(store):
                turn[0] += 1
                for n in range(40):
                    store.set(n, (b"<%d>" % turn[0]) * (1 + turn[0] % 7))
            def grow(store):
                turn[0] += 1
                store.set(1000 + turn[0], b"v")
            def clear(store):
                store.clear()

            for walk in ("items", "values", "keys", "reversed"):
                seen = run(replace, walk)
                for item in seen:
                    value = item[1] if walk == "items" else item
                    if walk not in ("keys", "reversed"):
                        assert value in (b"%d" % n * 30 for n in range(40)) or \\
                            value.startswith(b"<"), value
                assert seen, walk
                run(grow, walk)
                run(clear, walk)
            print("ok")
            """)
        child = run_child(code)
        self.assertEqual((child.returncode, child.stdout), (0, "ok\n"), child.stderr)

    def test_a_walk_ended_inside_its_own_step_reads_nothing_more(self):
        # items() makes a tuple in each step, which may run a collection. A
        # finalizer there ends the walk, whose reference was the store's
        # last: the store and its table are freed, and new objects take
        # their memory. The step must then end too, reading nothing. In
        # "thread", the finalizer lets another thread in, which ends the walk.
        code = """
            import gc, struct, sys, threading, qorm
            mode = sys.argv[1]
            store = qorm.Qorm()
            for i in range(60):
                store[i] = b"v%d" % i
            for i in range(10):
                del store[i]
            walk = iter(store.items())
            del store
            held = next(walk)  # the next step cannot refill this pair
            keep, ran = [], []

            def end_the_walk():
                for _ in walk:
                    pass
                for r in range(12):
                    for _ in range(20):
                        keep.append(struct.pack("<QQ", 70, r)[:15])

            other_may_run, other_done = threading.Event(), threading.Event()
            def other():
                other_may_run.wait()
                end_the_walk()
                other_done.set()
            thread = threading.Thread(target=other)
            thread.start()

            class Finalizer:
                def __del__(self):
                    ran.append(mode)
                    if mode == "thread":
                        other_may_run.set()
                        other_done.wait(60)
                    else:
                        end_the_walk()

            gc.collect(); gc.disable()
            finalizer = Finalizer(); finalizer.cycle = finalizer; del finalizer
            gc.set_threshold(1); gc.enable()
            try:
                got = next(walk)
            except StopIteration:
                got = "StopIteration"
            gc.set_threshold(700)
            other_may_run.set()
            thread.join()
            print(got, ran, list(walk), held)
            """
        for mode in ("finalizer", "thread"):
            with self.subTest(mode):
                child = run_child(code, mode)
                self.assertEqual((child.returncode, child.stdout),
                                 (0, f"StopIteration ['{mode}'] [] (10, b'v10')\n"), child.stderr)

    @unittest.skipIf(running_under_asan(), "the sanitizers' allocator is not traced")
    def test_a_walk_makes_no_copy_of_the_store(self):
        store = qorm.Qorm()
        for n in range(200000):
            store.set(n, b"v" * 16)
        tracemalloc.start()
        try:
            for walk in ("keys", "values", "items", "reversed"):
                tracemalloc.reset_peak()
                start, _ = tracemalloc.get_traced_memory()
                for _ in walk_of(store, walk):
                    pass
                _, peak = tracemalloc.get_traced_memory()
                # A copy would take several megabytes.
                self.assertLess(peak - start, 64 * 1024, walk)
        finally:
            tracemalloc.stop()


class SubscriptTest(unittest.TestCase):
    def test_subscripts_are_get_set_and_remove(self):
        store = qorm.Qorm()
        store["name"] = "text"
        store[True] = 5
        self.assertEqual((store[b"name"], store[1]), (b"text", 5))
        del store["name"]
        self.assertEqual(snapshot(store), (1, [(1, 5)]))
        with self.assertRaises(KeyError) as raised:
            del store["name"]
        self.assertEqual(raised.exception.args, ("Key not found",))
        self.assertEqual(snapshot(store), (1, [(1, 5)]))

    def test_subscripts_raise_what_the_methods_raise(self):
        cases = [
            ("get", lambda s, k: s.get(k), lambda s, k: s[k], [1.5, None, -1, 2**64, "\udc80", 99]),
            ("set", lambda s, k: s.set(k, 1), lambda s, k: s.__setitem__(k, 1),
             [1.5, bytearray(b"k"), -1, "\udc80", b"k" * 65536]),
            ("set value", lambda s, v: s.set(1, v), lambda s, v: s.__setitem__(1, v),
             [1.5, None, -1, "\udc80", b"v" * 65536]),
            ("remove", lambda s, k: s.remove(k), lambda s, k: s.__delitem__(k), [1.5, None, -1]),
        ]
        for name, method, subscript, arguments in cases:
            for argument in arguments:
                with self.subTest(name, argument=argument):
                    errors = []
                    for call in (method, subscript):
                        store = store_of(PAIRS)
                        with self.assertRaises(Exception) as raised:
                            call(store, argument)
                        errors.append((type(raised.exception), str(raised.exception)))
                        self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))
                    self.assertEqual(errors[0], errors[1])


class ClearTest(unittest.TestCase):
    def test_clear_empties_the_store_which_stays_usable(self):
        for size in (0, 3, 5, 6, 1000):
            with self.subTest(size=size):
                store = store_of((n, n) for n in range(size))
                store.remove(0)
                self.assertIsNone(store.clear())
                self.assertEqual(snapshot(store), (0, []))
                self.assertEqual(store.dumps(), b"")
                store.set(1, b"a")
                self.assertEqual(snapshot(store), (1, [(1, b"a")]))

    @unittest.skipIf(running_under_asan(), "the sanitizers' allocator is not traced")
    def test_clear_gives_the_memory_back(self):
        tracemalloc.start()
        try:
            before, _ = tracemalloc.get_traced_memory()
            empty = qorm.Qorm()
            empty_size = tracemalloc.get_traced_memory()[0] - before
            store = store_of((n, b"v" * 20) for n in range(100000))
            store.clear()
            del empty
            held = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
        # The table is back at its first size: as small as a new store.
        self.assertLessEqual(held, empty_size + 256)


class BytesTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "store.qorm")

    def dumped_file(self, store):
        store.dump(self.path)
        with open(self.path, "rb") as file:
            return file.read()

    def test_dumps_returns_what_dump_writes(self):
        grown = store_of((n, b"%d" % n) for n in range(200))
        for n in range(0, 200, 3):
            grown.remove(n)
        for name, store in [("empty", qorm.Qorm()), ("mixed", store_of(PAIRS)), ("grown", grown)]:
            with self.subTest(name):
                data = store.dumps()
                self.assertIs(type(data), bytes)
                self.assertEqual(data, self.dumped_file(store))
        self.assertEqual(store_of([(1, b"ab")]).dumps(), bytes.fromhex(
            "40 00 01 08 00 02 00 01 00 00 00 00 00 00 00 61 62"))

    def test_loads_takes_any_buffer_and_merges_as_load_does(self):
        data = store_of([(b"two", b"new"), (7, 8), (b"two", b"newer")]).dumps()
        data = data + dump_record(TYPE_BYTES, TYPE_BYTES, b"two", b"last")
        with open(self.path, "wb") as file:
            file.write(data + b"\n")
        mapped_file = open(self.path, "rb")
        self.addCleanup(mapped_file.close)
        mapped = mmap.mmap(mapped_file.fileno(), 0, access=mmap.ACCESS_READ)
        self.addCleanup(mapped.close)
        spread = bytearray(len(data) * 2)
        spread[::2] = data
        sources = [
            ("bytes", data),
            ("bytearray", bytearray(data)),
            ("memoryview", memoryview(data)),
            ("memoryview of a slice", memoryview(b"junk" + data)[4:]),
            ("memoryview that is not contiguous", memoryview(spread)[::2]),
            ("array of another item size", array.array("B", data)),
            ("mmap of a file", mapped),
        ]
        expected = store_of(PAIRS)
        expected.load(self.path)
        for name, source in sources:
            with self.subTest(name):
                store = store_of(PAIRS)
                self.assertIsNone(store.loads(source))
                self.assertEqual(snapshot(store), snapshot(expected))

    def test_loads_refuses_what_load_refuses_and_changes_nothing(self):
        good = dump_record(TYPE_INT, TYPE_BYTES, int_data(5), b"five")
        inputs = [
            ("cut inside a header", good + b"@\x00\x01"),
            ("cut inside the data", good + dump_record(TYPE_BYTES, TYPE_BYTES, b"key", b"value")[:-1]),
            ("integer of 7 bytes", good + dump_record(TYPE_INT, TYPE_INT, b"1234567", int_data(1))),
            ("only a marker", b"@"),
        ]
        for name, data in inputs:
            with self.subTest(name):
                with open(self.path, "wb") as file:
                    file.write(data)
                store = store_of(PAIRS)
                with self.assertRaises(ValueError) as from_file:
                    store.load(self.path)
                with self.assertRaises(ValueError) as from_bytes:
                    store.loads(data)
                self.assertEqual(str(from_bytes.exception), str(from_file.exception))
                self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))

    def test_loads_refuses_objects_without_a_buffer(self):
        store = store_of(PAIRS)
        for argument in ["@text", None, 5, [64]]:
            with self.subTest(argument=argument):
                with self.assertRaisesRegex(TypeError, r"^loads\(\): incompatible function arguments"):
                    store.loads(argument)
        with self.assertRaises(TypeError):
            store.loads(data=b"")
        self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))

    def test_an_exported_buffer_cannot_change_under_the_reader(self):
        data = bytearray(store_of(PAIRS).dumps())
        store = qorm.Qorm()
        store.loads(data)
        data.extend(b"more")  # no export is left behind
        self.assertEqual(store.list(), PAIRS)


class PicklingTest(unittest.TestCase):
    def test_every_protocol_round_trips_the_pairs_in_order(self):
        store = store_of(PAIRS)
        store.remove(b"two")
        store.set(b"two", b"again")
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            with self.subTest(protocol=protocol):
                copied = pickle.loads(pickle.dumps(store, protocol))
                self.assertIs(type(copied), qorm.Qorm)
                self.assertEqual(snapshot(copied), snapshot(store))
        self.assertIn(b"qorm", pickle.dumps(store, 0))

    def test_copies_are_independent_stores(self):
        store = store_of(PAIRS)
        for copier in (copy.copy, copy.deepcopy, lambda s: pickle.loads(pickle.dumps(s))):
            with self.subTest(copier=copier):
                copied = copier(store)
                self.assertIsNot(copied, store)
                copied.set(1, b"changed")
                copied.set(b"added", 1)
                store_iterator = iter(store)
                copied.clear()
                self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))
                self.assertEqual(len(list(store_iterator)), len(PAIRS))

    def test_subclasses_keep_their_type_and_attributes(self):
        store = Attributed()
        store.set(1, 2)
        store.note = ["kept"]
        plain = Attributed()
        plain.set(3, 4)
        for protocol in (0, 2, pickle.HIGHEST_PROTOCOL):
            with self.subTest(protocol=protocol):
                copied = pickle.loads(pickle.dumps(store, protocol))
                self.assertIs(type(copied), Attributed)
                self.assertEqual((copied.list(), copied.note), ([(1, 2)], ["kept"]))
                self.assertEqual(pickle.loads(pickle.dumps(plain, protocol)).list(), [(3, 4)])
        deep = copy.deepcopy(store)
        deep.note.append("only in the copy")
        self.assertEqual(store.note, ["kept"])

    def test_slot_values_travel_as_for_any_class(self):
        cases = [
            (Slotted, {"plain": ["plain"], "_Slotted__private": ("private",)}),
            (SlottedWithDict, {"plain": ["plain"], "extra": {"in": "__dict__"}}),
            (SlottedChild, {"plain": ["plain"], "_Slotted__private": 2, "own": b"own"}),
        ]
        for kind, attributes in cases:
            store = kind()
            store.set(1, b"one")
            store.set(b"two", 2)
            for name, value in attributes.items():
                setattr(store, name, value)
            for copier_name, copier in COPIERS:
                with self.subTest(kind.__name__, copier=copier_name):
                    copied = copier(store)
                    self.assertIs(type(copied), kind)
                    self.assertEqual(copied.list(), store.list())
                    self.assertEqual({name: getattr(copied, name) for name in attributes}, attributes)
                    self.assertFalse(hasattr(copied, "unset"))
                    self.assertEqual(copied.plain is store.plain, copier_name == "copy")

    def test_a_slot_read_that_changes_the_classs_slot_names_ends_the_reduction(self):
        # A property over a base class's slot runs while the reduction walks
        # the slot names that the class keeps; it grows or empties that list.
        # The reduction raises as object's own does where the list changed
        # size, and reads no name it no longer holds. In a child, whose
        # allocator's checks (or the sanitizer's) make a read of the list's
        # freed items fail at once.
        env = child_env()
        env.setdefault("PYTHONMALLOC", "debug")
        for change in ("extend", "clear"):
            with self.subTest(change):
                child = subprocess.run(child_command("""
                    import copy, sys, qorm
                    change = sys.argv[1]
                    class Base(qorm.Qorm):
                        __slots__ = ("a", "b")
                    class Child(Base):
                        __slots__ = ()
                        @property
                        def a(self):
                            names = type(self).__dict__["__slotnames__"]
                            if change == "extend":
                                names.extend("n%d" % i for i in range(100000))
                            else:
                                names.clear()
                            return 1
                    store = Child()
                    store.b = 2
                    store[1] = 2
                    for reduction in (lambda: store.__reduce_ex__(2), lambda: copy.copy(store)):
                        Child.__slotnames__ = ["a", "b"]
                        try:
                            reduction()
                            print("reduced")
                        except RuntimeError as error:
                            print(error)
                    print(store.list(), store.b)
                    """, change), env=env, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
                self.assertEqual(child.returncode, 0, child.stderr)
                self.assertEqual(child.stdout, "__slotsname__ changed size during iteration\n" * 2 + "[(1, 2)] 2\n")

    def test_a_reduction_that_passes_init_arguments_keeps_the_pairs(self):
        store = Named("name")
        store[b"k"] = b"v"
        store[1] = 2
        for copier_name, copier in COPIERS:
            with self.subTest(copier_name):
                copied = copier(store)
                self.assertIs(type(copied), Named)
                self.assertEqual((copied.name, copied.list()), ("name", [(b"k", b"v"), (1, 2)]))

    def test_setstate_on_a_live_store_applies_the_state(self):
        state_pairs = [(b"two", b"new"), (9, 9), (1, b"one again")]
        state = store_of(state_pairs).dumps()
        cases = [
            ("bytes", state, state_pairs),
            ("bytearray", bytearray(state), state_pairs),
            ("memoryview", memoryview(state), state_pairs),
            ("empty dump", b"", []),
            ("a dump that repeats a key", state + store_of([(9, b"later")]).dumps(),
             [(b"two", b"new"), (9, b"later"), (1, b"one again")]),
            ("the store's own pairs", store_of(PAIRS).dumps(), PAIRS),
        ]
        for name, given, expected in cases:
            with self.subTest(name):
                # Grown, with removed entries: nothing of its body may remain.
                store = store_of(PAIRS + [(n, n) for n in range(100, 150)], removed=range(100, 150))
                walks = [walk_of(store, kind) for kind in ("keys", "items", "reversed")]
                for walk in walks:
                    next(walk)
                self.assertIsNone(store.__setstate__(given))
                self.assertEqual(snapshot(store), (len(expected), expected))
                for walk in walks:
                    with self.assertRaisesRegex(RuntimeError, CHANGED):
                        next(walk)
                store.set(b"after", 1)
                store.remove(9)
                self.assertEqual(store.list(), [pair for pair in expected if pair[0] != 9] + [(b"after", 1)])
        with self.subTest("attributes"):
            store = Attributed()
            store.set(b"old", 1)
            store.__setstate__((state, {"note": "given"}))
            self.assertEqual((store.list(), store.note), (state_pairs, "given"))
        with self.subTest("an empty store takes an empty state"):
            empty = qorm.Qorm()
            walk = reversed(empty)
            empty.__setstate__(b"")
            self.assertEqual((snapshot(empty), list(walk)), ((0, []), []))

    def test_a_state_the_store_cannot_take_changes_nothing(self):
        good = store_of([(9, 9)]).dumps()
        cases = [
            ("int", qorm.Qorm, 12345, TypeError),
            ("str", qorm.Qorm, "text", TypeError),
            ("dict", qorm.Qorm, {"k": b"v"}, TypeError),
            ("None", qorm.Qorm, None, TypeError),
            ("tuple of one", qorm.Qorm, (good,), TypeError),
            ("tuple of three", qorm.Qorm, (good, {}, {}), TypeError),
            ("records that are a str", Attributed, ("@", {}), TypeError),
            ("attributes that are not a dict", Attributed, (good, 1), TypeError),
            ("slot values that are not a dict", Slotted, (good, (None, [1])), TypeError),
            ("attributes for a store without __dict__", qorm.Qorm, (good, {}), TypeError),
            ("attributes for a slotted store without __dict__", Slotted, (good, {"plain": 1}), TypeError),
            ("slot values for a store without slots", qorm.Qorm, (good, (None, {"plain": 1})), TypeError),
            ("a slot the class does not have", Slotted, (good, (None, {"other": 1})), TypeError),
            ("a slot name that is not a str", Slotted, (good, (None, {1: 1})), TypeError),
            ("a slot name that does not encode", Slotted, (good, (None, {"\udc80": 1})), TypeError),
            ("truncated records", Attributed, (good[:-1], {"note": 1}), ValueError),
            ("a slot that refuses its value", Guarded, (good, (None, {"guarded": 1})), ValueError),
        ]
        calls = [(f"__setstate__({name})", kind, lambda store, state=state: store.__setstate__(state), error)
                 for name, kind, state, error in cases]
        calls += [
            ("keyword", qorm.Qorm, lambda store: store.__setstate__(state=good), TypeError),
            ("no argument", qorm.Qorm, lambda store: store.__setstate__(), TypeError),
            ("two arguments", qorm.Qorm, lambda store: store.__setstate__(good, good), TypeError),
        ]
        for name, kind, call, error in calls:
            with self.subTest(name):
                store = kind()
                store.loads(store_of(PAIRS).dumps())
                walk = iter(store)
                next(walk)
                with self.assertRaises(error):
                    call(store)
                self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))
                self.assertFalse(hasattr(store, "note") or hasattr(store, "plain"))
                self.assertEqual(next(walk), PAIRS[1][0])

    def test_a_slot_the_class_does_not_have_is_named(self):
        good = store_of([(9, 9)]).dumps()
        for name in ("other", "\udc80"):
            with self.subTest(ascii(name)):
                with self.assertRaises(TypeError) as caught:
                    Slotted().__setstate__((good, (None, {name: 1})))
                self.assertEqual(str(caught.exception), f"invalid state: 'Slotted' object has no attribute '{name}'")

    @unittest.skipIf(running_under_asan(), "the sanitizers' allocator is not traced")
    def test_a_refused_state_builds_nothing(self):
        records = store_of((n, b"v" * 50) for n in range(2000)).dumps()
        crafted = pickle.dumps(CraftedState((records, {})), 0)
        tracemalloc.start()
        try:
            for attempt in range(2):
                if attempt == 1:
                    before, _ = tracemalloc.get_traced_memory()
                for _ in range(50):
                    with self.assertRaisesRegex(TypeError, "no __dict__"):
                        pickle.loads(crafted)
            after, _ = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        # Each store built and kept would hold about 150 kB.
        self.assertLess(after - before, 64 * 1024)

    def test_bad_states_leave_no_store_behind(self):
        states = [
            ("str", "text", TypeError),
            ("tuple of three", (b"", {}, 1), TypeError),
            ("attributes that are not a dict", (b"", [1]), TypeError),
            ("truncated records", b"@\x00", ValueError),
            ("int", 12345, TypeError),
            ("attributes for a store without __dict__", (store_of(PAIRS).dumps(), {}), TypeError),
            ("slot values for a store without slots", (b"", (None, {"plain": 1})), TypeError),
        ]
        for name, state, error in states:
            with self.subTest(name):
                store = qorm.Qorm.__new__(qorm.Qorm)
                with self.assertRaises(error):
                    store.__setstate__(state)
                with self.assertRaises(TypeError):
                    len(store)
                store.__setstate__(b"")
                self.assertEqual(snapshot(store), (0, []))

    def test_setstate_on_a_new_object_makes_its_store(self):
        cases = [
            ("Qorm", qorm.Qorm, b"", []),
            ("Qorm with pairs", qorm.Qorm, store_of(PAIRS).dumps(), PAIRS),
            ("attributes", Attributed, (store_of(PAIRS).dumps(), {"note": 1}), PAIRS),
            ("slots", Slotted, (store_of(PAIRS).dumps(), (None, {"plain": 1})), PAIRS),
        ]
        for name, kind, state, expected in cases:
            with self.subTest(name):
                store = kind.__new__(kind)
                store.__setstate__(state)
                self.assertEqual(snapshot(store), (len(expected), expected))
                # A second state replaces the first, which goes as a store does.
                store.__setstate__(store_of([(9, 9)]).dumps())
                self.assertEqual(snapshot(store), (1, [(9, 9)]))
                store.__init__()  # does nothing, as on any store
                self.assertEqual(snapshot(store), (1, [(9, 9)]))
        with self.subTest("a slot that refuses its value"):
            store = Guarded.__new__(Guarded)
            with self.assertRaises(ValueError):
                store.__setstate__((store_of(PAIRS).dumps(), (None, {"guarded": 1})))
            with self.assertRaises(TypeError):
                len(store)

    def test_store_reaches_a_spawned_worker_whole(self):
        store = store_of(PAIRS + [(n, b"%d" % n) for n in range(1000)])
        context = multiprocessing.get_context("spawn")
        with context.Pool(1) as pool:
            self.assertEqual(pool.apply(operator.methodcaller("list"), (store,)), store.list())
            # A store also comes back from the worker.
            returned = pool.apply(copy.copy, (store,))
        self.assertIs(type(returned), qorm.Qorm)
        self.assertEqual(snapshot(returned), snapshot(store))


@needs_set_nomemory
class AllocationFailureTest(InterpreterAllocationFailureCase):
    ALLOCATIONS = 80  # more than any of the calls below makes

    def test_each_failure_is_clean(self):
        calls = [
            ("items", lambda store: list(store.items())),
            ("keys", lambda store: list(store.keys())),
            ("values", lambda store: list(store.values())),
            ("subscript", lambda store: store[2**64 - 1]),
            ("dumps", lambda store: store.dumps()),
            ("loads", lambda store: store.loads(PAIRS_DUMP)),
            ("reversed", lambda store: list(reversed(store))),
            ("__setstate__", lambda store: store.__setstate__(OTHER_DUMP)),
        ]
        held_tuples = [(n, -n) for n in range(2100)]  # empties the tuple free list
        for name, call in calls:
            with self.subTest(name):
                seen = self.fail_each_allocation(store_with(PAIRS), call, allocations=self.ALLOCATIONS)
                # Every allocation loads makes is the store's, which under
                # the sanitizers comes from the C heap: the call itself
                # makes no object.
                if name != "loads" or not running_under_asan():
                    self.assertTrue(seen)
        del held_tuples

    def test_pickling_raises_memory_error(self):
        # Each allocation that pickling a store makes fails in turn: the
        # tuples and the dict of the reduction raise MemoryError, not
        # pybind11's "Could not allocate" RuntimeError (a build with
        # assertions aborted there), and the store is as it was. In a child,
        # as an abort would end the run.
        child = run_child("""
            import copy, gc, pickle, sys, _testcapi, qorm
            class Slotted(qorm.Qorm):
                __slots__ = ("tag",)
            class Attributed(qorm.Qorm):
                pass
            plain, slotted, attributed = qorm.Qorm(), Slotted(), Attributed()
            slotted.tag = "t"
            attributed.note = "n"
            stores = (plain, slotted, attributed)
            for store in stores:
                for i in range(40):
                    store[i] = b"v"
            def rebuilt(name, result):
                if name == "__reduce_ex__":
                    made = result[0](*result[1])
                    made.__setstate__(result[2])
                    return made
                return pickle.loads(result) if name == "pickle.dumps" else result
            def facts(store):
                return store.list(), getattr(store, "__dict__", None), getattr(store, "tag", None)
            calls = {"__reduce_ex__": lambda s: s.__reduce_ex__(2), "pickle.dumps": pickle.dumps,
                     "copy.copy": copy.copy, "copy.deepcopy": copy.deepcopy}
            if sys.version_info >= (3, 11):
                # CPython 3.11's pickler leaks its memo table when one of its
                # own allocations fails, whatever it pickles.
                del calls["pickle.dumps"]
            if sys.argv[1] == "leak-checked" and (3, 11) <= sys.version_info < (3, 13):
                # CPython 3.11 and 3.12 keep a reference to every argument of
                # a Python function whose cell allocation fails (MAKE_CELL
                # unwinds a frame whose locals it then never releases), and
                # copy._reconstruct has two cells: the leak checker would
                # report the store's state, which no qorm code holds.
                del calls["copy.copy"], calls["copy.deepcopy"]
            gc.disable()
            for store in stores:
                before = store.list()
                for name, call in calls.items():
                    if store is not plain and name == "copy.deepcopy":
                        # CPython 3.10's own deepcopy of the attributes'
                        # dict crashes under these failures, with or without
                        # a store in it.
                        continue
                    seen = set()
                    for start in range(60):
                        # Enough live tuples of the reduction's sizes that
                        # the interpreter's free lists of them are empty, so
                        # that its tuples are allocated.
                        held = [(n,) * size for size in (1, 2, 3) for n in range(2100)]
                        _testcapi.set_nomemory(start, start + 1)
                        try:
                            try:
                                result = call(store)
                            finally:
                                _testcapi.remove_mem_hooks()
                        except Exception as error:
                            seen.add(type(error).__name__)
                        else:
                            # A reduction that succeeds holds all of the store:
                            # its pairs and its attributes.
                            assert facts(rebuilt(name, result)) == facts(store), (name, start)
                        del held
                    assert store.list() == before
                    print(type(store).__name__, name, sorted(seen))
            """, "leak-checked" if running_under_asan() else "plain")
        self.assertEqual(child.returncode, 0, child.stderr)
        lines = child.stdout.splitlines()
        if sys.version_info < (3, 11):
            expected = 10
        elif running_under_asan() and sys.version_info < (3, 13):
            expected = 3
        else:
            expected = 7
        self.assertEqual(len(lines), expected, child.stdout)
        for line in lines:
            self.assertTrue(line.endswith(" ['MemoryError']"), line)

    def test_a_miss_raises_key_error_or_memory_error(self):
        # Making the KeyError is where memory runs out; pybind11 must not
        # turn that into a RuntimeError of its own.
        class IntKey(int):
            pass

        class BytesKey(bytes):
            pass

        class StrKey(str):
            pass

        def delete(store, key):
            del store[key]

        def while_handling(call):
            def run(store, key):
                try:
                    raise ZeroDivisionError("handled")
                except ZeroDivisionError:
                    call(store, key)
            return run

        calls = [
            ("get", lambda store, key: store.get(key)),
            ("subscript", lambda store, key: store[key]),
            ("del", delete),
            ("__getitem__", lambda store, key: store.__getitem__(key)),
            ("__delitem__", lambda store, key: store.__delitem__(key)),
            ("get while handling another error", while_handling(lambda store, key: store.get(key))),
            ("del while handling another error", while_handling(delete)),
        ]
        keys = [12345, IntKey(12345), b"absent", BytesKey(b"absent"), "absent", StrKey("absent")]
        store = store_of(PAIRS)
        expected = snapshot(store)
        for name, call in calls:
            for key in keys:
                with self.subTest(name, key=type(key).__name__):
                    raised = set()
                    for start in range(self.ALLOCATIONS):
                        _testcapi.set_nomemory(start, start + 1)
                        try:
                            call(store, key)
                        except (KeyError, MemoryError) as error:
                            raised.add(type(error))
                        finally:
                            _testcapi.remove_mem_hooks()
                        self.assertEqual(snapshot(store), expected)
                    self.assertEqual(raised, {KeyError, MemoryError})


PAIRS_DUMP = store_of(PAIRS).dumps()
OTHER_DUMP = store_of([(b"other", 1), (2, b"two")]).dumps()


if __name__ == "__main__":
    unittest.main()
