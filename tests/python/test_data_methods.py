"""The data methods: set, get, has, `in`, remove, len and list. How keys and
values are classified and converted, every error with its exact message and
the order in which errors are found, insertion order and snapshots, records
only a loaded file can hold, allocation failures, a differential run against
a dict, and a leak check on the failing path.

Every raising call is checked to leave the store exactly as it was.
"""
import copy
import os
import pickle
import random
import tempfile
import unittest

import qorm

from helpers import (TYPE_BYTES, TYPE_INT, InterpreterAllocationFailureCase, call_failing, dump_record, int_data,
                     needs_set_nomemory, resident_bytes, run_child, running_under_asan, snapshot, store_of,
                     store_with)

MAX_LENGTH = 65535
MAX_INT = 2**64 - 1
KEY_NOT_FOUND = ("Key not found",)


class StrSubclass(str):
    pass


class BytesSubclass(bytes):
    pass


class IntSubclass(int):
    pass


class IntSubclassWithOwnInt(int):
    """Its own integer conversion only matters when the value itself fails."""

    def __int__(self):
        return 5


class IntSubclassInterrupted(int):
    """Out of range, so the store asks for its int(), which is interrupted."""

    def __int__(self):
        raise KeyboardInterrupt


class IntSubclassExiting(int):
    def __int__(self):
        raise SystemExit(3)


class IndexOnly:
    """Converts to an integer through __index__ and __int__ but is no int."""

    def __index__(self):
        return 1

    def __int__(self):
        return 1


def call(store, method, args):
    """Calls a data method by name; "in" stands for the membership operator."""
    if method == "in":
        return args[0] in store
    return getattr(store, method)(*args)


def filled_store():
    """A store with keys of every kind, one of them past the inline probe size."""
    store = qorm.Qorm()
    store.set(1, b"one")
    store.set(b"k", 2)
    store.set("clé", "é" * 100)
    store.set(b"p" * 300, MAX_INT)
    store.set(0, b"")
    return store


class CastFailure:
    """Expects pybind11's cast failure, naming the type of `value`."""

    def __init__(self, value):
        self.prefix = f"Unable to cast Python instance of type {type(value)!r}"


class ConversionTest(unittest.TestCase):
    def test_keys_that_are_one_key(self):
        # (key stored, another spelling of the same key, the key list() shows)
        cases = [
            ("k", b"k", b"k"),
            (b"k", "k", b"k"),
            ("é", b"\xc3\xa9", b"\xc3\xa9"),
            (StrSubclass("k"), "k", b"k"),
            (BytesSubclass(b"k"), b"k", b"k"),
            ("", b"", b""),
            (IntSubclass(7), 7, 7),
            (True, 1, 1),
            (False, 0, 0),
            (MAX_INT, IntSubclass(MAX_INT), MAX_INT),
            (IntSubclassWithOwnInt(-1), 5, 5),
            (IntSubclassWithOwnInt(7), 7, 7),
            ("é" * 32767 + "a", b"\xc3\xa9" * 32767 + b"a", b"\xc3\xa9" * 32767 + b"a"),
            (b"x" * MAX_LENGTH, "x" * MAX_LENGTH, b"x" * MAX_LENGTH),
        ]
        for stored, spelled, shown in cases:
            with self.subTest(stored=stored[:8] if not isinstance(stored, int) else stored):
                store = qorm.Qorm()
                store.set(stored, b"first")
                self.assertEqual(store.get(spelled), b"first")
                self.assertIs(store.has(spelled), True)
                self.assertIn(spelled, store)
                [(key, _)] = store.list()
                self.assertIs(type(key), type(shown))
                self.assertEqual(key, shown)
                store.set(spelled, b"second")
                self.assertEqual(snapshot(store), (1, [(shown, b"second")]))
                self.assertIsNone(store.remove(spelled))
                self.assertEqual(snapshot(store), (0, []))

    def test_values_come_back_as_int_or_bytes(self):
        cases = [
            (b"a", b"a"),
            ("é", b"\xc3\xa9"),
            ("", b""),
            (b"", b""),
            (StrSubclass("s"), b"s"),
            (BytesSubclass(b"b"), b"b"),
            (True, 1),
            (False, 0),
            (IntSubclass(9), 9),
            (0, 0),
            (MAX_INT, MAX_INT),
            # Where an int's internal digits change in number.
            (2**30 - 1, 2**30 - 1),
            (2**30, 2**30),
            (2**60 + 1, 2**60 + 1),
            (2**63, 2**63),
            (b"v" * MAX_LENGTH, b"v" * MAX_LENGTH),
            ("é" * 32767 + "a", b"\xc3\xa9" * 32767 + b"a"),
        ]
        for stored, returned in cases:
            with self.subTest(stored=stored[:8] if not isinstance(stored, int) else stored):
                store = qorm.Qorm()
                store.set(1, stored)
                value = store.get(1)
                self.assertIs(type(value), type(returned))
                self.assertEqual(value, returned)
                [(_, listed)] = store.list()
                self.assertIs(type(listed), type(returned))
                self.assertEqual(listed, returned)

    def test_integer_and_its_eight_bytes_are_two_keys(self):
        for number in (5, 1, 0, 2**30, 2**60 + 1, MAX_INT):
            with self.subTest(number=number):
                store = qorm.Qorm()
                store.set(number, b"int")
                with self.assertRaises(KeyError) as raised:
                    store.get(int_data(number))
                self.assertEqual(raised.exception.args, KEY_NOT_FOUND)
                self.assertFalse(store.has(int_data(number)))
                store.set(int_data(number), b"bytes")
                self.assertEqual(snapshot(store),
                                 (2, [(number, b"int"), (int_data(number), b"bytes")]))
                store.remove(number)
                self.assertEqual(snapshot(store), (1, [(int_data(number), b"bytes")]))


class FailureTest(unittest.TestCase):
    def assert_raises_and_keeps_store(self, store, method, args, error_type, expected):
        before = snapshot(store)
        with self.assertRaises(error_type) as raised:
            call(store, method, args)
        error = raised.exception
        if isinstance(expected, CastFailure):
            self.assertTrue(str(error).startswith(expected.prefix), str(error))
        elif isinstance(expected, tuple):
            self.assertEqual(error.args, expected)
        else:
            self.assertEqual(error.args, (expected,))
        self.assertEqual(snapshot(store), before)

    def test_failure_table(self):
        key_types = [1.5, None, bytearray(b"k"), memoryview(b"k"), IndexOnly(), [1], (1,), object()]
        value_types = [1.5, None, bytearray(b"v"), memoryview(b"v"), IndexOnly(), [], {}]
        lookups = ["get", "has", "in", "remove"]
        surrogate = "\ud800"
        long_key = b"x" * (MAX_LENGTH + 1)
        long_text_key = "é" * 32768  # 32,768 characters, 65,536 UTF-8 bytes
        cases = []
        for key in key_types:
            cases.append(("set", (key, b"v"), TypeError, "key must be int, bytes or str"))
            for method in lookups:
                cases.append((method, (key,), TypeError, "invalid key type"))
        for value in value_types:
            cases.append(("set", (1, value), TypeError, "invalid value type"))
        for bad_number in (-1, 2**64, -2**70, 2**100, IntSubclass(-1)):
            cases.append(("set", (bad_number, b"v"), RuntimeError, CastFailure(bad_number)))
            cases.append(("set", (2, bad_number), RuntimeError, CastFailure(bad_number)))
            for method in lookups:
                cases.append((method, (bad_number,), RuntimeError, CastFailure(bad_number)))
        # An error that is no Exception is not the number's refusal: it goes
        # up as it is, where an Exception from __int__ is the cast failure.
        for bad_number, error_type, args in ((IntSubclassInterrupted(2**64), KeyboardInterrupt, ()),
                                              (IntSubclassExiting(-1), SystemExit, (3,))):
            cases.append(("set", (bad_number, b"v"), error_type, args))
            cases.append(("set", (2, bad_number), error_type, args))
            for method in lookups:
                cases.append((method, (bad_number,), error_type, args))
        for text in (surrogate, "a" + surrogate + "b", StrSubclass(surrogate)):
            cases.append(("set", (text, b"v"), RuntimeError, CastFailure(text)))
            cases.append(("set", (2, text), RuntimeError, CastFailure(text)))
            for method in lookups:
                cases.append((method, (text,), RuntimeError, CastFailure(text)))
        for key in (long_key, long_text_key):
            cases.append(("set", (key, b"v"), ValueError, "key longer than 65535 bytes"))
            cases.append(("set", (b"k", key), ValueError, "value longer than 65535 bytes"))
            for method in lookups:
                cases.append((method, (key,), ValueError, "key longer than 65535 bytes"))
        for key in (3, b"absent", "absent", int_data(1), b"\x01", b"p" * 299):
            cases.append(("get", (key,), KeyError, KEY_NOT_FOUND[0]))

        store = filled_store()
        for method, args, error_type, expected in cases:
            with self.subTest(method=method, args=[repr(a)[:20] for a in args]):
                self.assert_raises_and_keeps_store(store, method, args, error_type, expected)

    def test_errors_are_found_key_type_then_key_conversion_then_value(self):
        long_bytes = b"x" * (MAX_LENGTH + 1)
        cases = [
            ((-1, 1.5), RuntimeError, CastFailure(-1)),
            ((1.5, -1), TypeError, "key must be int, bytes or str"),
            ((1.5, 1.5), TypeError, "key must be int, bytes or str"),
            ((None, "\ud800"), TypeError, "key must be int, bytes or str"),
            ((-1, "\ud800"), RuntimeError, CastFailure(-1)),
            (("\ud800", -1), RuntimeError, CastFailure("\ud800")),
            ((-1, long_bytes), RuntimeError, CastFailure(-1)),
            ((long_bytes, 1.5), ValueError, "key longer than 65535 bytes"),
            ((long_bytes, -1), ValueError, "key longer than 65535 bytes"),
            ((1.5, long_bytes), TypeError, "key must be int, bytes or str"),
        ]
        store = filled_store()
        for args, error_type, expected in cases:
            with self.subTest(args=[repr(a)[:20] for a in args]):
                self.assert_raises_and_keeps_store(store, "set", args, error_type, expected)

    def test_key_error_carries_only_its_message(self):
        store = filled_store()
        with self.assertRaises(KeyError) as raised:
            store.get(3)
        error = raised.exception
        self.assertIs(type(error), KeyError)
        self.assertEqual((error.args, error.__cause__, error.__context__, error.__suppress_context__),
                         (KEY_NOT_FOUND, None, None, False))
        # Raised while another exception is handled, it has that one as its
        # context, as any exception raised there would.
        with self.assertRaises(KeyError) as raised:
            try:
                raise ZeroDivisionError
            except ZeroDivisionError:
                store.get(3)
        self.assertIs(type(raised.exception.__context__), ZeroDivisionError)
        self.assertIsNone(raised.exception.__cause__)

    def test_absent_key_on_an_empty_store(self):
        store = qorm.Qorm()
        for method, args in [("get", (3,)), ("get", (b"",))]:
            with self.subTest(method=method, args=args):
                self.assert_raises_and_keeps_store(store, method, args, KeyError, KEY_NOT_FOUND[0])
        self.assertIs(store.has(3), False)
        self.assertNotIn("", store)

    def test_removing_an_absent_key_changes_nothing(self):
        store = filled_store()
        before = snapshot(store)
        for key in (3, b"absent", "clef", int_data(1), b"p" * 299, IntSubclass(7)):
            with self.subTest(key=repr(key)[:20]):
                self.assertIsNone(store.remove(key))
                self.assertEqual(snapshot(store), before)


class OrderTest(unittest.TestCase):
    def test_replace_keeps_position_and_re_adding_appends(self):
        store = qorm.Qorm()
        store.set("a", 1)
        store.set(2, b"b")
        store.set(b"c", 3)
        store.set(b"a", 10)
        self.assertEqual(store.list(), [(b"a", 10), (2, b"b"), (b"c", 3)])
        store.remove("a")
        store.set("a", 11)
        self.assertEqual(snapshot(store), (3, [(2, b"b"), (b"c", 3), (b"a", 11)]))

    def test_replacement_value_may_change_tag_and_length(self):
        # Equal lengths share a block size; the new tag must still win.
        cases = [
            (1, int_data(2)),
            (int_data(2), 1),
            (b"abc", b"xyz"),
            (b"abc", b""),
            (b"", "é"),
            (b"short", b"a longer value"),
        ]
        for old, new in cases:
            with self.subTest(old=old, new=new):
                store = qorm.Qorm()
                store.set(b"k", old)
                store.set(b"n", old)
                store.set(b"k", new)
                expected = new.encode() if isinstance(new, str) else new
                self.assertEqual(store.list(), [(b"k", expected), (b"n", old)])

    def test_list_is_a_new_snapshot(self):
        store = qorm.Qorm()
        store.set(1, b"one")
        store.set(b"two", 2)
        first, second = store.list(), store.list()
        self.assertIsNot(first, second)
        self.assertEqual(first, [(1, b"one"), (b"two", 2)])
        self.assertIs(type(first[0]), tuple)
        store.set(1, b"changed")
        store.set(3, b"three")
        store.remove(b"two")
        first.append("mine")
        self.assertEqual(second, [(1, b"one"), (b"two", 2)])
        self.assertEqual(store.list(), [(1, b"changed"), (3, b"three")])

    def test_emptied_store_is_usable(self):
        store = qorm.Qorm()
        for size in (5, 6, 50):
            with self.subTest(size=size):
                for key in range(size):
                    store.set(key, key)
                for key in range(size):
                    store.remove(key)
                self.assertEqual(snapshot(store), (0, []))
                store.set(b"again", 1)
                self.assertEqual(snapshot(store), (1, [(b"again", 1)]))
                store.remove(b"again")


# A finalizer that changes the store, due to run in the first collection
# from now on, which list()'s own allocations would start. The result must
# be the store as it was before the change or after it, whole; once the
# finalizer has run, the store must be as it left it.
LIST_UNDER_FINALIZER = """
import gc, sys, qorm
store, model = qorm.Qorm(), {}
def put(key, value):
    store.set(key, value); model[key] = value
def drop(key):
    store.remove(key); model.pop(key, None)
for i in range(5000):
    put(i, b"v%d" % i)
changes = {
    "grow": lambda: [put(j, j) for j in range(10**6, 10**6 + 20000)],
    "shrink": lambda: [drop(j) for j in range(0, 5000, 2)],
    "replace values": lambda: [put(j, b"longer value %d" % j) for j in range(5000)],
    "same size": lambda: (drop(7), put(b"new", 1)),
}
states = {}
class Finalizer:
    def __del__(self):
        states["before"] = list(model.items())
        changes[sys.argv[1]]()
        states["after"] = list(model.items())
gc.collect(); gc.disable()
garbage = Finalizer(); garbage.cycle = garbage; del garbage
gc.enable()
result = store.list()
gc.collect()
print(result in (states["before"], states["after"]), store.list() == states["after"])
"""

# The same with threads: the finalizer sleeps, which lets another thread
# change the store while list() is under way.
LIST_UNDER_THREAD = """
import gc, threading, time, qorm
store = qorm.Qorm()
for i in range(2000):
    store.set(i, b"v%d" % i)
stop = False
def churn():
    n = 0
    while not stop:
        key = 10**6 + n % 3000
        store.set(key, b"v%d" % key) if n % 2 else store.remove(key)
        store.set(n % 2000, b"v%d" % (n % 2000))
        n += 1
class Finalizer:
    def __del__(self):
        time.sleep(0.0002)
thread = threading.Thread(target=churn)
thread.start()
faults = 0
try:
    for attempt in range(150):
        garbage = Finalizer(); garbage.cycle = garbage; del garbage
        pairs = store.list()
        keys = [key for key, _ in pairs]
        faults += len(set(keys)) != len(keys)
        faults += keys[:2000] != list(range(2000))
        faults += any(value != b"v%d" % key for key, value in pairs)
finally:
    stop = True
    thread.join()
print(faults)
"""


class ListUnderChangeTest(unittest.TestCase):
    """list() while Python code it sets off changes the store."""

    def test_finalizer_that_changes_the_store(self):
        for change in ("grow", "shrink", "replace values", "same size"):
            with self.subTest(change):
                child = run_child(LIST_UNDER_FINALIZER, change)
                self.assertEqual((child.returncode, child.stdout), (0, "True True\n"), child.stderr)

    def test_another_thread_that_changes_the_store(self):
        child = run_child(LIST_UNDER_THREAD)
        self.assertEqual((child.returncode, child.stdout), (0, "0\n"), child.stderr)


# A daemon thread is inside a store call whose argument runs Python code
# that lets the interpreter lock go, when the main thread ends. The thread
# asks for the lock again while the interpreter finalizes, and the
# interpreter ends it there with pthread_exit(), whose unwinding passes
# through the call's C++ frames; it must go on through them. A finalizer
# at exit holds the finalizing interpreter until the thread wakes.
CALL_AT_EXIT = """
import os, sys, threading, time, qorm
waiting = threading.Event()
def nap():
    waiting.set()
    time.sleep(0.5)
class Key(int):
    def __int__(self):
        nap()
        return 5
class Name:
    def __fspath__(self):
        nap()
        return os.devnull
store = qorm.Qorm()
store[1] = 2
call = {
    "set": lambda: store.set(Key(2**70), 1),
    "get": lambda: store.get(Key(2**70)),
    "in": lambda: Key(2**70) in store,
    "in keys()": lambda: Key(2**70) in store.keys(),
    "dump": lambda: store.dump(Name()),
}[sys.argv[1]]
threading.Thread(target=call, daemon=True).start()
waiting.wait(60)
class HoldsTheExit:
    def __del__(self, sleep=time.sleep):
        sleep(1)
held = HoldsTheExit()
held.cycle = held
del held
print("main thread ends", flush=True)
"""


class CallUnderWayAtExitTest(unittest.TestCase):
    # The sanitizers' runtimes report the unwinding itself, in pybind11's
    # dispatcher as in the module.
    @unittest.skipIf(running_under_asan(), "the sanitizers report pthread_exit()'s unwinding")
    def test_the_process_exits_cleanly(self):
        for call in ("set", "get", "in", "in keys()", "dump"):
            with self.subTest(call):
                child = run_child(CALL_AT_EXIT, call)
                self.assertEqual((child.returncode, child.stdout), (0, "main thread ends\n"), child.stderr)


class DifferentialTest(unittest.TestCase):
    """Random operations on a store and on a dict side by side. The phases
    cycle through adding and removing, so the table grows past a 2-byte index
    and shrinks again with removals interleaved."""

    OPERATIONS = 30000
    PHASE_LENGTH = 1500
    # Weights of set, remove, get, has, in and list: mostly adding, mostly
    # removing, then removing only, so the store also runs empty. Then those
    # of the subscripts (store[k] = v, del store[k], store[k]), a walk that
    # changes the store between its steps, a round trip through bytes or
    # pickle, and clear. Then those of the dict methods: pop, popitem,
    # setdefault, update (from a dict, pairs, a store or keywords, now and
    # then with a bad pair), `in` and len of the views, and |, |= or copy().
    PHASE_WEIGHTS = [[6, 1, 1, 1, 1, 1, 3, 1, 1, 1, 1, 0, 1, 0.5, 1, 1, 1, 0.5],
                     [1, 6, 1, 1, 1, 1, 1, 3, 1, 1, 1, 0, 2, 2, 0.5, 0.2, 1, 0.3],
                     [0, 6, 1, 1, 1, 1, 0, 3, 1, 1, 1, 0.02, 2, 2, 0, 0, 1, 0.2]]
    OPERATION_NAMES = ["set", "remove", "get", "has", "in", "list",
                       "setitem", "delitem", "getitem", "walk", "round trip", "clear",
                       "pop", "popitem", "setdefault", "update", "views", "merge"]

    @staticmethod
    def model_key(key):
        if isinstance(key, str):
            return key.encode()
        return bytes(key) if isinstance(key, bytes) else int(key)

    def test_store_matches_a_dict(self):
        rng = random.Random(0x5EED)
        keys = ([0, 1, 5, 255, 256, 2**32, 2**63, MAX_INT, True, IntSubclass(9)] + list(range(10, 70))
                + [b"", int_data(5), int_data(1), b"k", b"q" * 200, BytesSubclass(b"sub")]
                + [b"key%d" % i for i in range(20)]
                + ["", "k", "é", "key3", "key4", "clé", StrSubclass("sub"), "long" * 60]
                + ["clé%d" % i for i in range(10)])
        values = [0, 1, MAX_INT, 2**40, b"", b"v", "é", b"x" * 300, False]
        distinct_keys = len({self.model_key(key) for key in keys})
        self.assertGreater(distinct_keys, 86)

        store, model = qorm.Qorm(), {}
        largest, emptied_after_growth = 0, False
        for step in range(self.OPERATIONS):
            weights = self.PHASE_WEIGHTS[(step // self.PHASE_LENGTH) % len(self.PHASE_WEIGHTS)]
            operation = rng.choices(self.OPERATION_NAMES, weights)[0]
            key = rng.choice(keys)
            expected_key = self.model_key(key)
            if operation == "set":
                value = rng.choice(values)
                store.set(key, value)
                model[expected_key] = self.model_key(value)
            elif operation == "remove":
                store.remove(key)
                model.pop(expected_key, None)
            elif operation == "get":
                if expected_key in model:
                    self.assertEqual(store.get(key), model[expected_key])
                else:
                    with self.assertRaises(KeyError) as raised:
                        store.get(key)
                    self.assertEqual(raised.exception.args, KEY_NOT_FOUND)
            elif operation == "has":
                self.assertIs(store.has(key), expected_key in model, (step, key))
            elif operation == "in":
                self.assertEqual(key in store, expected_key in model, (step, key))
            elif operation == "setitem":
                value = rng.choice(values)
                store[key] = value
                model[expected_key] = self.model_key(value)
            elif operation == "delitem":
                if expected_key in model:
                    del store[key]
                    del model[expected_key]
                else:
                    with self.assertRaises(KeyError) as raised:
                        del store[key]
                    self.assertEqual(raised.exception.args, KEY_NOT_FOUND)
            elif operation == "getitem":
                if expected_key in model:
                    self.assertEqual(store[key], model[expected_key])
                else:
                    with self.assertRaises(KeyError):
                        store[key]
            elif operation == "walk":
                self.walk_both(rng, store, model, keys, values)
            elif operation == "round trip":
                how = rng.choice(["dumps", "pickle", "copy"])
                if how == "dumps":
                    copied = qorm.Qorm()
                    copied.loads(store.dumps())
                else:
                    copied = pickle.loads(pickle.dumps(store)) if how == "pickle" else copy.copy(store)
                self.assertEqual(copied.list(), list(model.items()), step)
            elif operation == "clear":
                store.clear()
                model.clear()
            elif operation in ("pop", "popitem", "setdefault", "views"):
                self.dict_method_both(rng, operation, store, model, key, values)
            elif operation in ("update", "merge"):
                store = self.update_both(rng, operation, store, model, keys, values)
            self.assertEqual(len(store), len(model), step)
            if operation in ("set", "remove", "list", "setitem", "delitem", "clear", "pop", "popitem",
                             "setdefault", "update", "merge"):
                self.assertEqual(store.list(), list(model.items()), step)
            largest = max(largest, len(model))
            emptied_after_growth |= largest > 86 and not model
        self.assertGreater(largest, 86)
        self.assertTrue(emptied_after_growth)

    def dict_method_both(self, rng, operation, store, model, key, values):
        """pop, popitem, setdefault or a view's `in` and len, on both."""
        expected_key = self.model_key(key)
        if operation == "pop":
            default = rng.choice([(), (None,), (b"default",)])
            if expected_key in model or default:
                self.assertEqual(store.pop(key, *default), model.pop(expected_key, *default))
            else:
                with self.assertRaises(KeyError) as raised:
                    store.pop(key)
                self.assertEqual(raised.exception.args, KEY_NOT_FOUND)
        elif operation == "popitem":
            if model:
                self.assertEqual(store.popitem(), model.popitem())
            else:
                with self.assertRaises(KeyError) as raised:
                    store.popitem()
                self.assertEqual(raised.exception.args, KEY_NOT_FOUND)
        elif operation == "setdefault":
            value = rng.choice(values)
            self.assertEqual(store.setdefault(key, value), model.setdefault(expected_key, self.model_key(value)))
        else:
            value = rng.choice(values)
            expected_value = self.model_key(value)
            self.assertIs(key in store.keys(), expected_key in model)
            self.assertIs((key, value) in store.items(), model.get(expected_key, None) == expected_value)
            self.assertIs(value in store.values(), expected_value in model.values())
            self.assertEqual((len(store.keys()), len(store.items())), (len(model), len(model)))
            self.assertTrue(store.keys() == model.keys() and store.items() == model.items())

    def update_both(self, rng, operation, store, model, keys, values):
        """update, |, |= or copy() on the store, and the same on the dict,
        from a few pairs in one of the forms update takes; now and then one
        pair is bad, and the store must be left as it was. Returns the store
        to go on with, which | and copy() make anew."""
        pairs = [(rng.choice(keys), rng.choice(values)) for _ in range(rng.randrange(9))]
        form = rng.choice(["dict", "pairs", "store", "keywords"])
        if form == "dict":
            source = dict(pairs)
            brings = list(source.items())
        elif form == "store":
            source = qorm.Qorm()
            source.update(pairs)
            brings = source.list()
        elif form == "keywords":
            source = {str(self.model_key(k)): v for k, v in pairs}
            brings = list(source.items())
        else:
            source = brings = pairs
        bad = rng.random() < 0.1
        if bad:
            if form == "keywords":
                source = dict(source, bad=None)
            elif form == "dict":
                source = dict(source, **{"bad": 1.5})
            elif form == "store":
                source = [(1.5, b"v")] + brings
            else:
                source = brings + [(b"k", None)]
        expected = dict(model)
        for key, value in brings:
            expected[self.model_key(key)] = self.model_key(value)
        how = rng.choice(["update", "|", "|=", "copy"]) if operation == "merge" else "update"
        before = store.list()
        if bad:
            with self.assertRaises(TypeError):
                if how == "update" or how == "copy":
                    store.update(**source) if form == "keywords" else store.update(source)
                elif how == "|":
                    store | (source if form != "keywords" else source.items())
                else:
                    store |= (source if form != "keywords" else source.items())
            self.assertEqual(store.list(), before)
            return store
        if how == "update":
            if form == "keywords":
                store.update(**source)
            else:
                store.update(source)
        elif how == "|":
            merged = store | (source if form != "keywords" else source.items())
            self.assertEqual(store.list(), before)
            store = merged
        elif how == "|=":
            same = store
            store |= source if form != "keywords" else source.items()
            self.assertIs(store, same)
        else:
            store = store.copy()
            store.update(source) if form != "keywords" else store.update(**source)
        model.clear()
        model.update(expected)
        return store

    def walk_both(self, rng, store, model, keys, values):
        """Walks the store and the dict side by side, forward or reversed,
        changing both between steps now and then: a replacement lets both
        walks go on, an added or removed key makes both refuse their next
        step."""
        kind = rng.choice(["keys", "values", "items", "reversed", "reversed values", "reversed items"])
        if kind == "reversed":
            walk, model_walk = reversed(store), reversed(model)
        elif kind.startswith("reversed "):
            view = kind.split()[1]
            walk, model_walk = reversed(getattr(store, view)()), reversed(getattr(model, view)())
        else:
            walk, model_walk = iter(getattr(store, kind)()), iter(getattr(model, kind)())
        while True:
            change = rng.random()
            key = rng.choice(keys)
            expected_key = self.model_key(key)
            if change < 0.2 and expected_key in model:
                value = rng.choice(values)
                store[key] = value
                model[expected_key] = self.model_key(value)
            elif change < 0.23:
                store.remove(key)
                model.pop(expected_key, None)
            try:
                expected = next(model_walk)
            except StopIteration:
                self.assertEqual(list(walk), [])
                return
            except RuntimeError:
                with self.assertRaises(RuntimeError):
                    next(walk)
                return
            self.assertEqual(next(walk), expected)


class LoadedRecordTest(unittest.TestCase):
    """Records with tags the module never writes, which only a file can bring."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def store_from(self, *records):
        path = os.path.join(self.folder.name, "fixture.qorm")
        with open(path, "wb") as dump_file:
            dump_file.write(b"".join(records))
        store = qorm.Qorm()
        store.set(b"before", 1)
        store.load(path)
        return store, path

    def assert_unknown_type(self, store, method, *args):
        before = len(store)
        with self.assertRaises(RuntimeError) as raised:
            getattr(store, method)(*args)
        self.assertEqual(str(raised.exception), "err: unknown value type")
        self.assertEqual(len(store), before)

    def test_unknown_value_tag(self):
        for tag in (2, 0x40, 255):
            with self.subTest(tag=tag):
                store, _ = self.store_from(dump_record(TYPE_BYTES, tag, b"odd", b"data"),
                                           dump_record(TYPE_INT, TYPE_BYTES, int_data(7), b"seven"))
                self.assertEqual(len(store), 3)
                self.assertTrue(store.has(b"odd"))
                self.assert_unknown_type(store, "get", b"odd")
                self.assert_unknown_type(store, "list")
                self.assertEqual(store.get(7), b"seven")
                store.remove("odd")
                self.assertEqual(store.list(), [(b"before", 1), (7, b"seven")])

    def test_unknown_key_tag(self):
        for tag in (2, 255):
            with self.subTest(tag=tag):
                store, _ = self.store_from(dump_record(tag, TYPE_BYTES, b"odd", b"data"))
                self.assertEqual(len(store), 2)
                # Same bytes, another tag: a different key.
                self.assertFalse(store.has(b"odd"))
                with self.assertRaises(KeyError):
                    store.get(b"odd")
                self.assert_unknown_type(store, "list")
                self.assertEqual(store.get(b"before"), 1)

    def test_integer_record_of_another_length_is_refused(self):
        valid = dump_record(TYPE_BYTES, TYPE_INT, b"fine", int_data(3))
        cases = [
            ("key of 4 bytes", dump_record(TYPE_INT, TYPE_BYTES, b"\x01\x00\x00\x00", b"v")),
            ("value of 9 bytes", dump_record(TYPE_BYTES, TYPE_INT, b"k", b"\x01" * 9)),
            ("empty value", dump_record(TYPE_BYTES, TYPE_INT, b"k", b"")),
        ]
        for name, bad in cases:
            with self.subTest(name):
                path = os.path.join(self.folder.name, "bad.qorm")
                with open(path, "wb") as dump_file:
                    dump_file.write(valid + bad + valid)
                store = filled_store()
                before = snapshot(store)
                with self.assertRaises(ValueError) as raised:
                    store.load(path)
                self.assertEqual(str(raised.exception),
                                 f"integer record must be 8 bytes at offset {len(valid)}")
                self.assertEqual(snapshot(store), before)


FIFTY = 50


@needs_set_nomemory
class AllocationFailureTest(InterpreterAllocationFailureCase):
    STORE_OUT_OF_MEMORY = "std::bad_alloc"

    def test_set(self):
        cases = [
            ("new key", [], lambda: (10**15, b"v" * 100)),
            ("replaced value", [(n, b"w" * 40) for n in range(3)], lambda: (1, "é" * FIFTY)),
            ("new key that rebuilds the table", [(n, b"w" * 40) for n in range(5)],
             lambda: (b"k" * 200, 2**63)),
            ("text key", [(b"t", 1)], lambda: ("é" * FIFTY, 2)),
        ]
        for name, pairs, make_args in cases:
            with self.subTest(name):
                seen = self.fail_each_allocation(store_with(pairs), qorm.Qorm.set, make_args)
                if not running_under_asan():
                    self.assertIn(self.STORE_OUT_OF_MEMORY, seen)

    def test_text_with_no_memory_for_its_utf8(self):
        # A run of failing allocations where the UTF-8 form of a str is made
        # (and again where pybind11 tries its own conversion after it): a
        # MemoryError, not the refusal of a str that has no UTF-8 form, and
        # the store is as it was. A run that ends sooner lets the call
        # succeed as it does without failures.
        def text():
            return "\u00e9" * FIFTY  # new each time: its UTF-8 form not made yet

        def store(s):
            return s

        cases = [
            ("set, key", store, "set", lambda: (text(), 2)),
            ("set, value", store, "set", lambda: (1, text())),
            ("get", store, "get", lambda: (text(),)),
            ("has", store, "has", lambda: (text(),)),
            ("in", store, "__contains__", lambda: (text(),)),
            ("remove", store, "remove", lambda: (text(),)),
            ("in a key view", qorm.Qorm.keys, "__contains__", lambda: (text(),)),
        ]
        for name, receiver, method, make_args in cases:
            reference = store_of([(1, b"x"), (text(), 1)])
            expected = (getattr(receiver(reference), method)(*make_args()), snapshot(reference))
            for start in range(6):
                with self.subTest(name, start=start):
                    s = store_of([(1, b"x"), (text(), 1)])
                    before = snapshot(s)
                    result, error = call_failing(getattr(receiver(s), method), make_args(), start, start + 3)
                    if error is None:
                        self.assertEqual((result, snapshot(s)), expected)
                    else:
                        self.assertIs(type(error), MemoryError)
                        self.assertEqual(snapshot(s), before)

    def test_heap_probe(self):
        # remove builds its probe of a long key on the heap; get and has read
        # the key's bytes where they are, so no store allocation can fail.
        probe_key = b"p" * 200
        for method in ("has", "remove", "get"):
            with self.subTest(method):
                seen = self.fail_each_allocation(store_with([(probe_key, 1)]), getattr(qorm.Qorm, method),
                                                 lambda: (probe_key,))
                if method != "remove":
                    self.assertNotIn(self.STORE_OUT_OF_MEMORY, seen)
                elif not running_under_asan():
                    self.assertIn(self.STORE_OUT_OF_MEMORY, seen)

    def test_result_objects(self):
        big_int, long_bytes = 2**63 + 1, b"v" * 100
        cases = [
            ("get of an int", [(1, big_int)], "get", {"Could not allocate int object!"}),
            ("get of bytes", [(1, long_bytes)], "get", {"Could not allocate bytes object!"}),
            ("list", [(big_int, long_bytes)], "list",
             {"Could not allocate list object!", "Could not allocate int object!",
              "Could not allocate bytes object!"}),
            # Small ints are cached, so only the list and its tuples allocate.
            ("list of small ints", [(n, n) for n in range(50)], "list",
             {"Could not allocate list object!", "Could not allocate tuple object!"}),
        ]
        for name, pairs, method, messages in cases:
            with self.subTest(name):
                args = (1,) if method == "get" else ()
                # Enough live 2-tuples that the interpreter's free list of them
                # is empty, so list() has to allocate its tuples.
                held_tuples = [(n, -n) for n in range(2100)]
                seen = self.fail_each_allocation(store_with(pairs), getattr(qorm.Qorm, method), lambda: args)
                del held_tuples
                self.assertTrue(messages <= seen, seen)


class MemoryGrowthTest(unittest.TestCase):
    @unittest.skipIf(running_under_asan(), "AddressSanitizer's quarantine keeps freed blocks")
    def test_failing_get_holds_no_memory(self):
        store = qorm.Qorm()
        store.set(b"present", 1)
        get = store.get
        # An integer probe lives on the stack, a long key's probe on the heap.
        keys = (3, b"h" * 300)

        def fail_repeatedly(times):
            for step in range(times):
                try:
                    get(keys[step & 1])
                except KeyError:
                    pass

        fail_repeatedly(20000)
        before = resident_bytes()
        fail_repeatedly(1000000)
        self.assertLess(resident_bytes() - before, 10 * 1024 * 1024)
        self.assertEqual(snapshot(store), (1, [(b"present", 1)]))


if __name__ == "__main__":
    unittest.main()
