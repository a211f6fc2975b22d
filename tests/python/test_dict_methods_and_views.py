"""A store as a dict user meets it: the live views keys(), values() and
items() with their membership, walks and set operations; pop, popitem,
setdefault, update, copy, | and |=. Each is checked against a dict doing
the same (with keys and values converted as the store converts them), and
against the errors set() and get() raise for the same arguments; update is
all or nothing under a bad pair and under allocation failure.

Cases where Python code run by an update or a view changes or frees the
store run in a child interpreter.
"""
import collections.abc
import copy
import gc
import operator
import pickle
import textwrap
import tracemalloc
import unittest
import weakref

import qorm

from helpers import (TYPE_BYTES, InterpreterAllocationFailureCase, dump_record, needs_set_nomemory, run_child,
                     running_under_asan, snapshot, store_of, store_with)

MAX_INT = 2**64 - 1
KEY_NOT_FOUND = ("Key not found",)
# Keys and values of every kind, one key past the inline probe size.
PAIRS = [(1, b"one"), (b"two", 2), ("three", "3"), (b"", b""), (MAX_INT, b"x" * 300), (b"k" * 200, 0)]


class IntSubclass(int):
    pass


class StrSubclass(str):
    pass


class Attributed(qorm.Qorm):
    """A subclass, whose instances take attributes."""


def converted(data):
    """A key or value as the store holds it and gives it back."""
    if isinstance(data, str):
        return data.encode()
    return bytes(data) if isinstance(data, bytes) else int(data)


def model_of(pairs):
    """The dict a store holds after setting `pairs` in order."""
    model = {}
    for key, value in pairs:
        model[converted(key)] = converted(value)
    return model


def model_snapshot(model):
    return len(model), list(model.items())


def outcome(call):
    """What a call gives: ("->", result) or (exception type, message)."""
    try:
        return "->", call()
    except Exception as error:  # noqa: BLE001 - every outcome is compared
        return type(error), str(error)


class StoreMapping(collections.abc.Mapping):
    """A store seen through collections.abc.Mapping, whose KeysView and
    ItemsView give the set operations the store's views must match."""

    def __init__(self, store):
        self.store = store

    def __getitem__(self, key):
        return self.store[key]

    def __iter__(self):
        return iter(self.store)

    def __len__(self):
        return len(self.store)


class ViewTest(unittest.TestCase):
    def test_views_are_live_and_each_walk_starts_anew(self):
        store = store_of(PAIRS)
        model = model_of(PAIRS)
        for name in ("keys", "values", "items"):
            with self.subTest(name):
                view, model_view = getattr(store, name)(), getattr(model, name)()
                self.assertEqual((len(view), list(view), list(view)),
                                 (len(model_view), list(model_view), list(model_view)))
                self.assertIsNot(iter(view), iter(view))
                store.set(b"new", 5)
                model[b"new"] = 5
                store.remove(1)
                del model[1]
                self.assertEqual((len(view), list(view)), (len(model_view), list(model_view)))
                store.clear()
                model.clear()
                self.assertEqual((len(view), list(view), bool(view)), (0, [], False))
                store.update(PAIRS)
                model.update(model_of(PAIRS))

    def test_repr_shows_what_a_walk_yields(self):
        store = store_of([(1, b"a"), ("k", 2)])
        self.assertEqual(repr(store.keys()), "QormKeysView([1, b'k'])")
        self.assertEqual(repr(store.values()), "QormValuesView([b'a', 2])")
        self.assertEqual(repr(store.items()), "QormItemsView([(1, b'a'), (b'k', 2)])")
        self.assertEqual(repr(qorm.Qorm().items()), "QormItemsView([])")

    def test_in_is_a_lookup_of_the_converted_operand(self):
        store = store_of(PAIRS + [(True, b"t")])
        too_long = b"x" * 65536
        cases = [
            # A key in either spelling, and keys no store can hold, which
            # are simply absent.
            ("keys", [1, True, IntSubclass(1), b"two", "two", StrSubclass("three"), b"three", b"", "",
                      MAX_INT, b"k" * 200], True),
            ("keys", [2, b"one", "one", 1.5, None, -1, 2**64, IntSubclass(-1), "\udc80", too_long, [1], {},
                      bytearray(b"two"), memoryview(b"two"), (1,)], False),
            ("items", [(1, b"t"), (True, "t"), (b"two", 2), ("two", True + 1), ("three", b"3"),
                       (b"three", "3"), (b"", ""), (MAX_INT, "x" * 300)], True),
            ("items", [(1, b"one"), (b"two", 3), ("two", b"2"), [b"two", 2], (b"two",), (b"two", 2, 2),
                       (1.5, 1), (b"two", 1.5), (b"two", None), (b"absent", 2), (-1, 2), (b"two", -1),
                       ("\udc80", 2), (b"two", too_long), 5, None], False),
            ("values", [b"t", "t", 2, True + 1, "3", b"", 0, False, b"x" * 300], True),
            ("values", [b"one", 1, 3, 1.5, None, -1, 2**64, "\udc80", too_long, [], bytearray(b"t")], False),
        ]
        for name, operands, expected in cases:
            view = getattr(store, name)()
            for operand in operands:
                with self.subTest(name, operand=repr(operand)[:30]):
                    self.assertIs(operand in view, expected)
                    self.assertIs(view.__contains__(operand), expected)
        self.assertEqual(snapshot(store), snapshot(store_of(PAIRS + [(True, b"t")])))

    def test_in_reads_the_store_after_the_operand_is_converted(self):
        store = store_of([(1, b"one"), (5, b"five")])

        class ClearingInt(int):
            """Converts to 5 only through its own __int__, which empties the store."""
            def __int__(self):
                store.clear()
                return 5

        self.assertNotIn(ClearingInt(-1), store.keys())
        self.assertEqual(len(store), 0)
        store.set(5, b"five")
        self.assertNotIn((ClearingInt(-1), b"five"), store.items())
        store.set(5, b"five")
        self.assertNotIn(ClearingInt(-1), store.values())

    def test_set_operations_are_those_of_the_collections_abc_views(self):
        store = store_of(PAIRS)
        reference = StoreMapping(store)
        other_store = store_of([(b"two", 2), (7, 7), ("three", b"other")])
        dict_of_others = {b"two": 2, 7: 7}
        views = [
            ("keys", store.keys(), collections.abc.KeysView(reference),
             [{b"two", 1, 9}, [b"two", "three", 9], set(), frozenset({MAX_INT}), (k for k in [1, 2]),
              other_store.keys(), dict_of_others.keys(), {"three", b"three"}]),
            ("items", store.items(), collections.abc.ItemsView(reference),
             [{(b"two", 2), (1, b"one"), (9, 9)}, [(b"two", 2), (1, 1)], set(), other_store.items(),
              dict_of_others.items(), {(b"three", b"3")}]),
        ]
        binary = [("&", operator.and_), ("|", operator.or_), ("-", operator.sub), ("^", operator.xor)]
        comparisons = [("==", operator.eq), ("!=", operator.ne), ("<", operator.lt), ("<=", operator.le),
                       (">", operator.gt), (">=", operator.ge)]
        for name, view, reference_view, others in views:
            for other in others:
                # A generator is used up by the first operation: each gets a
                # list of its elements instead.
                other = list(other) if isinstance(other, collections.abc.Generator) else other
                for symbol, function in binary:
                    with self.subTest(name, operation=symbol, other=repr(other)[:40]):
                        self.assertEqual(outcome(lambda: function(view, other)),
                                         outcome(lambda: function(reference_view, other)))
                        self.assertEqual(outcome(lambda: function(other, view)),
                                         outcome(lambda: function(other, reference_view)))
                with self.subTest(name, operation="isdisjoint", other=repr(other)[:40]):
                    self.assertEqual(view.isdisjoint(other), reference_view.isdisjoint(other))
                if not isinstance(other, collections.abc.Set):
                    continue
                for symbol, function in comparisons:
                    with self.subTest(name, operation=symbol, other=repr(other)[:40]):
                        self.assertIs(function(view, other), function(reference_view, other))
                        self.assertIs(function(other, view), function(other, reference_view))
            with self.subTest(name, operation="against itself"):
                self.assertTrue(view == view and view <= view and not view < view)
                self.assertEqual(view & view, set(view))
                self.assertEqual(view - view, set())
        self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))

    def test_set_operations_answer_not_implemented_as_the_mixins_do(self):
        store = store_of(PAIRS)
        for view in (store.keys(), store.items()):
            for other in (5, None, 1.5, object()):
                for function in (operator.and_, operator.or_, operator.sub, operator.xor):
                    with self.subTest(type(view).__name__, function=function.__name__, other=other):
                        with self.assertRaisesRegex(TypeError, "unsupported operand"):
                            function(view, other)
                        with self.assertRaisesRegex(TypeError, "unsupported operand"):
                            function(other, view)
                with self.subTest(type(view).__name__, other=other):
                    self.assertIs(view == other, False)
                    self.assertIs(view != other, True)
                    with self.assertRaises(TypeError):
                        view < other
                    with self.assertRaises(TypeError):
                        view.isdisjoint(other)
            # A list is iterable but no Set: it orders nothing and equals nothing.
            self.assertIs(view == list(view), False)
            with self.assertRaises(TypeError):
                view <= list(view)
        # Values are no set: no operators, equal to themselves alone.
        values = store.values()
        with self.assertRaises(TypeError):
            values & {1}
        self.assertFalse(values == store.values())
        self.assertTrue(values == values)

    def test_views_open_no_sequence_protocol_and_are_neither_hashed_nor_pickled(self):
        store = store_of(PAIRS)
        for name in ("keys", "values", "items"):
            view = getattr(store, name)()
            with self.subTest(name):
                self.assertFalse(hasattr(view, "__getitem__"))
                self.assertNotIsInstance(view, collections.abc.Sequence)
                with self.assertRaises(TypeError):
                    view[0]
                with self.assertRaises(TypeError):
                    next(view)
                with self.assertRaises(TypeError):
                    hash(view)
                for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                    with self.assertRaises(TypeError):
                        pickle.dumps(view, protocol)
                for copier in (copy.copy, copy.deepcopy):
                    with self.assertRaises(TypeError):
                        copier(view)
                with self.assertRaises(TypeError):
                    type(view)()
                with self.assertRaises(TypeError):
                    class Sub(type(view)):
                        pass
                with self.assertRaises(AttributeError):
                    view.attribute = 1
                self.assertNotIn(type(view).__name__, dir(qorm))

    def test_views_are_registered_with_collections_abc(self):
        store = qorm.Qorm()
        abc = collections.abc
        expected = [
            (store.keys(), [abc.KeysView, abc.MappingView, abc.Set, abc.Collection, abc.Sized, abc.Iterable,
                            abc.Container], [abc.ItemsView, abc.ValuesView, abc.Sequence]),
            (store.items(), [abc.ItemsView, abc.MappingView, abc.Set, abc.Collection], [abc.KeysView,
                                                                                      abc.ValuesView]),
            (store.values(), [abc.ValuesView, abc.MappingView, abc.Collection], [abc.Set, abc.KeysView]),
        ]
        for view, instance_of, not_instance_of in expected:
            for abstract in instance_of:
                self.assertIsInstance(view, abstract)
            for abstract in not_instance_of:
                self.assertNotIsInstance(view, abstract)
        self.assertNotIsInstance(store, abc.Mapping)
        self.assertNotIsInstance(store, abc.MutableMapping)

    def test_a_view_keeps_its_store_alive_and_cycles_through_it_are_collected(self):
        store = Attributed()
        store.set(1, 2)
        alive = weakref.ref(store)
        views = [store.keys(), store.values(), store.items()]
        del store
        gc.collect()
        self.assertIsNotNone(alive())
        self.assertEqual([list(view) for view in views], [[1], [2], [(1, 2)]])
        del views
        gc.collect()
        self.assertIsNone(alive())

        store = Attributed()
        store.view = store.items()  # store -> its __dict__ -> view -> store
        self.assertTrue(gc.is_tracked(store.view))
        self.assertIn(store, gc.get_referents(store.view))
        alive = weakref.ref(store)
        del store
        gc.collect()
        self.assertIsNone(alive())

    def test_views_of_a_store_whose_init_never_ran_cannot_be_made(self):
        uninitialised = qorm.Qorm.__new__(qorm.Qorm)
        for name in ("keys", "values", "items"):
            with self.assertRaises(TypeError):
                getattr(uninitialised, name)()


# Pairs update() and set() refuse, each with the error set() raises for it.
BAD_PAIRS = [(1.5, b"v"), (None, b"v"), (bytearray(b"k"), b"v"), (b"k", 1.5), (b"k", None), (b"k", [1]),
             (-1, b"v"), (b"k", 2**64), ("\udc80", b"v"), (b"k", "\udc80"), (b"x" * 65536, b"v"),
             (b"k", "é" * 32768), (1.5, -1), (-1, 1.5), (b"x" * 65536, 1.5)]


def set_error(key, value):
    store = qorm.Qorm()
    result = outcome(lambda: store.set(key, value))
    assert result[0] != "->", (key, value)
    return result


class PopTest(unittest.TestCase):
    def test_pop_against_a_dict(self):
        cases = [(b"two",), ("two",), (b"two", None), (b"absent",), (b"absent", None), (b"absent", 7),
                 ("three", b"default"), (MAX_INT,), (True,), (IntSubclass(1), 5), (b"k" * 200,),
                 (b"k" * 201, 0)]
        for args in cases:
            with self.subTest(args=repr(args)[:40]):
                store, model = store_of(PAIRS), model_of(PAIRS)
                result = outcome(lambda: store.pop(*args))
                model_args = (converted(args[0]),) + args[1:]
                expected = outcome(lambda: model.pop(*model_args))
                if expected[0] is KeyError:
                    expected = (KeyError, repr(KEY_NOT_FOUND[0]))
                self.assertEqual(result, expected)
                self.assertEqual(snapshot(store), model_snapshot(model))

    def test_pop_raises_what_get_raises_for_a_bad_key_even_with_a_default(self):
        for key in (1.5, None, [1], -1, 2**64, "\udc80", b"x" * 65536):
            for default in ((), (None,), (b"d",)):
                with self.subTest(key=repr(key)[:20], default=default):
                    store = store_of(PAIRS)
                    expected = outcome(lambda: store.get(key))
                    self.assertEqual(outcome(lambda: store.pop(key, *default)), expected)
                    self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))

    def test_a_miss_raises_key_not_found(self):
        with self.assertRaises(KeyError) as raised:
            qorm.Qorm().pop(1)
        self.assertEqual((raised.exception.args, raised.exception.__cause__), (KEY_NOT_FOUND, None))

    def test_popitem_takes_the_newest_pair_as_a_dict_does(self):
        scripts = [
            [],
            [("set", b"a", 1), ("set", b"b", 2), ("set", b"a", 3)],  # a replacement keeps the place
            [("set", n, n) for n in range(40)] + [("remove", 39), ("remove", 20)],
            [("set", "x", "y"), ("set", 1, 1), ("remove", 1), ("set", 1, 2), ("remove", "x")],
        ]
        for script in scripts:
            with self.subTest(script=script[:4]):
                store, model = qorm.Qorm(), {}
                for operation, key, *value in script:
                    if operation == "set":
                        store.set(key, value[0])
                        model[converted(key)] = converted(value[0])
                    else:
                        store.remove(key)
                        model.pop(converted(key))
                late = 0
                while model:
                    self.assertEqual(store.popitem(), model.popitem())
                    self.assertEqual(snapshot(store), model_snapshot(model))
                    # Adding after taking keeps the order a dict keeps.
                    if len(model) % 7 == 3 and late < 3:
                        late += 1
                        store.set(b"late%d" % late, late)
                        model[b"late%d" % late] = late
                with self.assertRaises(KeyError) as raised:
                    store.popitem()
                self.assertEqual(raised.exception.args, KEY_NOT_FOUND)
                self.assertEqual(snapshot(store), (0, []))

    def test_popitem_of_many_pairs_leaves_a_sound_store(self):
        store = store_of((n, b"%d" % n) for n in range(20000))
        for n in range(19999, 9999, -1):
            self.assertEqual(store.popitem(), (n, b"%d" % n))
        store.update((n, n) for n in range(20000, 20010))
        self.assertEqual(store.list(), [(n, b"%d" % n) for n in range(10000)] + [(n, n) for n in range(20000, 20010)])
        self.assertEqual(store.dumps(), store_of(store.list()).dumps())


class SetdefaultTest(unittest.TestCase):
    def test_setdefault_against_a_dict(self):
        cases = [(b"two", 5), ("two", b"x"), (b"absent", 5), ("absent", "é"), (b"absent", True),
                 (IntSubclass(9), IntSubclass(3)), (StrSubclass("s"), StrSubclass("v")), (b"", 0),
                 (MAX_INT, b"y" * 300)]
        for key, value in cases:
            with self.subTest(key=key, value=value):
                store, model = store_of(PAIRS), model_of(PAIRS)
                result = store.setdefault(key, value)
                expected = model.setdefault(converted(key), converted(value))
                self.assertIs(type(result), type(expected))
                self.assertEqual(result, expected)
                self.assertEqual(snapshot(store), model_snapshot(model))

    def test_setdefault_raises_what_set_raises_whether_the_key_is_present_or_not(self):
        for key, value in BAD_PAIRS + [(b"two", 1.5), (1, None)]:
            with self.subTest(key=repr(key)[:20], value=repr(value)[:20]):
                store = store_of(PAIRS)
                self.assertEqual(outcome(lambda: store.setdefault(key, value)), set_error(key, value))
                self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))

    def test_the_value_is_required(self):
        store = store_of(PAIRS)
        with self.assertRaisesRegex(TypeError, r"^setdefault\(\): incompatible function arguments"):
            store.setdefault(b"two")


class OwnKeys(dict):
    """A dict whose keys() pretends otherwise: dict.update reads its entries."""

    def keys(self):
        return ["ignored"]


class KeysAndGetitem:
    """A mapping by the protocol alone: keys() and __getitem__."""

    def __init__(self, pairs):
        self.pairs = list(pairs)

    def keys(self):
        return (key for key, _ in self.pairs)

    def __getitem__(self, key):
        # The last value of an equal key, as a dict of the pairs would hold.
        return [value for k, value in self.pairs if k is key or k == key][-1]


class DoublingStore(qorm.Qorm):
    """A store whose own __getitem__ its update of others goes through."""

    def __getitem__(self, key):
        value = qorm.Qorm.__getitem__(self, key)
        return value * 2


def update_sources():
    """(name, source, the pairs it brings in order)."""
    pairs = [(b"two", b"new"), (7, 7), ("é", "ü"), (b"k" * 200, 1), (IntSubclass(8), True)]
    plain = [(converted(k), converted(v)) for k, v in pairs]
    doubling = DoublingStore()
    doubling.update(pairs[:2])
    other = store_of(pairs)
    return [
        ("dict", dict(pairs), pairs),
        ("dict subclass with its own keys", OwnKeys(pairs), pairs),
        ("collections.abc.Mapping", StoreMapping(other), plain),
        ("keys and __getitem__", KeysAndGetitem(pairs), pairs),
        ("list of tuples", list(pairs), pairs),
        ("tuple of lists", tuple([k, v] for k, v in pairs), pairs),
        ("generator", (pair for pair in pairs), pairs),
        ("zip", zip([k for k, _ in pairs], [v for _, v in pairs]), pairs),
        ("dict items", dict(pairs).items(), pairs),
        ("another store", other, plain),
        ("another store's items", other.items(), plain),
        ("a store of a subclass", store_of(pairs), plain),
        ("a subclass with its own __getitem__", doubling, [(b"two", b"newnew"), (7, 14)]),
        ("the same key twice", [(b"two", 1), ("two", 2), (b"x", 3), (b"two", 4)],
         [(b"two", 1), ("two", 2), (b"x", 3), (b"two", 4)]),
        ("nothing", [], []),
        ("empty string", "", []),
    ]


class UpdateTest(unittest.TestCase):
    def test_update_takes_what_dict_update_takes(self):
        for base in ([], PAIRS):
            for name, source, brings in update_sources():
                with self.subTest(name, into="a filled store" if base else "an empty store"):
                    store, model = store_of(base), model_of(base)
                    self.assertIsNone(store.update(source))
                    model.update(model_of(brings))
                    self.assertEqual(snapshot(store), model_snapshot(model))

    def test_keyword_pairs_come_after_the_other_pairs(self):
        store = store_of(PAIRS)
        store.update([(b"a", 1), (b"b", 2)], b=3, c="é", self=4, arg0=5, other=6)
        model = model_of(PAIRS + [(b"a", 1), (b"b", 2), ("b", 3), ("c", "é"), ("self", 4), ("arg0", 5),
                                  ("other", 6)])
        self.assertEqual(snapshot(store), model_snapshot(model))
        store.update(three=7)
        model[b"three"] = 7
        self.assertEqual(snapshot(store), model_snapshot(model))
        store.update()
        self.assertEqual(snapshot(store), model_snapshot(model))

    def test_a_store_updated_from_itself_keeps_its_pairs(self):
        store = store_of(PAIRS)
        store.update(store)
        store.update(store.items())
        store |= store
        self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))

    def test_a_bad_pair_anywhere_changes_nothing(self):
        good = [(b"new", 1), (2, b"two")]
        for key, value in BAD_PAIRS:
            expected = set_error(key, value)
            sources = []
            for where in (0, 1, 2):
                pairs = good[:where] + [(key, value)] + good[where:]
                sources.append((f"list, at {where}", pairs))
                sources.append((f"a walk, at {where}", iter(pairs)))
                sources.append((f"keys and __getitem__, at {where}", KeysAndGetitem(pairs)))
                try:
                    sources.append((f"dict, at {where}", dict(pairs)))
                except TypeError:
                    pass  # an unhashable key
            for name, source in sources:
                with self.subTest(name, key=repr(key)[:20], value=repr(value)[:20]):
                    store = store_of(PAIRS)
                    self.assertEqual(outcome(lambda: store.update(source)), expected)
                    self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))
            # As keyword pairs: the same value, or the same key if it is a str.
            keyword = key if isinstance(key, str) else "k"
            if outcome(lambda: qorm.Qorm().set(keyword, value))[0] != "->":
                with self.subTest("keyword", key=repr(keyword)[:20], value=repr(value)[:20]):
                    store = store_of(PAIRS)
                    self.assertEqual(outcome(lambda: store.update(good, **{keyword: value})),
                                     set_error(keyword, value))
                    self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))

    def test_the_first_bad_pair_is_the_one_reported(self):
        store = store_of(PAIRS)
        with self.assertRaises(TypeError) as raised:
            store.update([(b"a", 1), (1.5, b"v"), (b"b", None), (-1, 1)])
        self.assertEqual(str(raised.exception), "key must be int, bytes or str")
        with self.assertRaises(TypeError) as raised:
            store.update({b"a": None}, b=1.5)
        self.assertEqual(str(raised.exception), "invalid value type")
        self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))

    def test_what_update_cannot_take_changes_nothing(self):
        def failing_walk():
            yield (b"a", 1)
            raise ZeroDivisionError("from the walk")

        class BadKeys:
            def keys(self):
                raise LookupError("from keys")

        class BadItem:
            def keys(self):
                return [b"a", b"b"]

            def __getitem__(self, key):
                if key == b"b":
                    raise KeyError(key)
                return 1

        cases = [
            ("an int", 5, TypeError, "'int' object is not iterable"),
            ("None", None, TypeError, "'NoneType' object is not iterable"),
            ("elements that are no sequences", [(b"a", 1), 5], TypeError,
             "cannot convert update sequence element #1 to a sequence"),
            ("an element of one", [(b"a", 1), (b"b",)], ValueError,
             "update sequence element #1 has length 1; 2 is required"),
            ("an element of three", [(b"a", 1, 2)], ValueError,
             "update sequence element #0 has length 3; 2 is required"),
            ("a string of one letter", ["ab", "c"], ValueError,
             "update sequence element #1 has length 1; 2 is required"),
            ("a walk that raises", failing_walk(), ZeroDivisionError, "from the walk"),
            ("keys() that raises", BadKeys(), LookupError, "from keys"),
            ("__getitem__ that raises", BadItem(), KeyError, "b'b'"),
            ("an uninitialised store", qorm.Qorm.__new__(qorm.Qorm), TypeError,
             "Qorm.__init__() was not called on this object"),
        ]
        for name, source, error, message in cases:
            with self.subTest(name):
                store = store_of(PAIRS)
                self.assertEqual(outcome(lambda: store.update(source)), (error, message))
                self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))
        store = store_of(PAIRS)
        with self.assertRaisesRegex(TypeError, r"^update\(\): incompatible function arguments"):
            store.update({}, {})
        self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))

    def test_python_code_run_during_an_update_meets_no_half_updated_store(self):
        # Each change runs from inside the update: from the other mapping's
        # __getitem__, an int subclass's __int__, or the finalizers of a
        # collection started by the update's own allocations. The update
        # applies its pairs after everything they did.
        code = textwrap.dedent("""
            import gc, qorm

            store = qorm.Qorm()
            for n in range(50):
                store.set(n, b"%d" % n * 20)

            class Changing:
                def __init__(self, change, pairs):
                    self.change, self.pairs = change, dict(pairs)
                def keys(self):
                    return list(self.pairs)
                def __getitem__(self, key):
                    self.change()
                    return self.pairs[key]

            def add(): store.set(b"added", 1)
            def remove(): store.remove(3)
            def clear(): store.clear()
            def free_other():
                other.clear()
                gc.collect()
            other = qorm.Qorm()
            for change in (add, remove, clear, free_other):
                before = dict(store.list())
                pairs = [(n, n) for n in range(40, 60)]
                store.update(Changing(change, pairs))
                change_after = dict(before)
                if change is add: change_after[b"added"] = 1
                if change is remove: change_after.pop(3, None)
                if change is clear: change_after = {}
                change_after.update(pairs)
                assert dict(store.list()) == change_after, change.__name__
                assert store.dumps() == qorm.Qorm().__class__().__or__(store.list()).dumps()

            class ChangingInt(int):
                def __int__(self):
                    store.clear()
                    return 99
            store.update([(1, 1), (ChangingInt(-1), b"v")])
            assert store.list() == [(1, 1), (99, b"v")], store.list()

            source = {n: n for n in range(10)}
            class MutatingInt(int):
                def __int__(self):
                    source[100] = 1
                    return 5
            source[MutatingInt(-1)] = 5
            before = store.list()
            try:
                store.update(source)
            except RuntimeError as error:
                assert str(error) == "dict mutated during update", error
            else:
                raise AssertionError("no RuntimeError")
            assert store.list() == before

            class Finalizer:
                def __init__(self):
                    self.cycle = self
                def __del__(self):
                    store.clear()
                    store.set(b"final", 1)
                    Finalizer()
            gc.set_threshold(1)
            Finalizer()
            try:
                for turn in range(30):
                    store.update((n, [n][0]) for n in range(100))
                    popped = store.popitem()
                    s = store | [(1, 1)]
                    store.setdefault(b"d", b"e")
                    store.pop(b"d", None)
            finally:
                gc.set_threshold(700)
                gc.collect()
            assert store.dumps() == qorm.Qorm().__or__(store.list()).dumps()
            print("ok")
            """)
        child = run_child(code)
        self.assertEqual((child.returncode, child.stdout), (0, "ok\n"), child.stderr)


class CopyTest(unittest.TestCase):
    def grown_store(self):
        store = store_of((n, b"%d" % n) for n in range(3000))
        for n in range(0, 3000, 3):
            store.remove(n)
        store.set(1, "replaced")
        return store

    def test_copy_is_a_new_store_with_the_same_pairs_in_order(self):
        for name, make in [("empty", qorm.Qorm), ("mixed", lambda: store_of(PAIRS)), ("grown", self.grown_store),
                           ("subclass", lambda: Attributed().__ior__(PAIRS))]:
            with self.subTest(name):
                store = make()
                copied = store.copy()
                self.assertIs(type(copied), qorm.Qorm)
                self.assertFalse(hasattr(copied, "__dict__"))
                self.assertEqual(snapshot(copied), snapshot(store))
                self.assertEqual(copied.dumps(), store.dumps())
                copied.set(b"only in the copy", 1)
                store.set(b"only in the original", 1)
                self.assertNotIn(b"only in the copy", store)
                self.assertNotIn(b"only in the original", copied)

    def test_copy_keeps_records_only_a_loaded_file_can_hold(self):
        store = qorm.Qorm()
        store.loads(dump_record(TYPE_BYTES, 7, b"k", b"odd tag"))
        copied = store.copy()
        self.assertEqual(copied.dumps(), store.dumps())
        with self.assertRaisesRegex(RuntimeError, "err: unknown value type"):
            copied.list()

    @unittest.skipIf(running_under_asan(), "the sanitizers' allocator is not traced")
    def test_copy_takes_no_more_memory_than_the_original(self):
        for name, make in [("compact", lambda: store_of((n, b"v" * 20) for n in range(50000))),
                           ("after removals", self.grown_store)]:
            with self.subTest(name):
                tracemalloc.start()
                try:
                    start = tracemalloc.get_traced_memory()[0]
                    store = make()
                    original = tracemalloc.get_traced_memory()[0] - start
                    start = tracemalloc.get_traced_memory()[0]
                    copied = store.copy()
                    held = tracemalloc.get_traced_memory()[0] - start
                finally:
                    tracemalloc.stop()
                # The interpreter's own allocations around the two calls
                # differ by a few bytes from one version to another.
                self.assertLessEqual(held, original + 256)
                if name == "after removals":
                    self.assertLess(held, original * 0.9, "the copy's body is sized for the pairs it holds")
                self.assertEqual(len(copied), len(store))


class OrTest(unittest.TestCase):
    def test_or_and_ior_take_what_update_takes(self):
        for name, source, brings in update_sources():
            with self.subTest(name):
                source_again = list(brings) if isinstance(source, collections.abc.Iterator) else source
                store = Attributed()
                store.update(PAIRS)
                merged = store | source
                self.assertIs(type(merged), qorm.Qorm)
                self.assertEqual(snapshot(merged), model_snapshot(model_of(PAIRS + brings)))
                self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))
                same = store
                store |= source_again
                self.assertIs(store, same)
                self.assertEqual(snapshot(store), snapshot(merged))

    def test_types_update_cannot_take_are_not_implemented(self):
        store = store_of(PAIRS)
        for other in (5, None, 1.5, object()):
            with self.subTest(other=other):
                self.assertIs(store.__or__(other), NotImplemented)
                self.assertIs(store.__ior__(other), NotImplemented)
                with self.assertRaisesRegex(TypeError, r"unsupported operand type\(s\) for \|: 'qorm.Qorm'"):
                    store | other
                with self.assertRaisesRegex(TypeError, r"unsupported operand type\(s\) for \|=: 'qorm.Qorm'"):
                    store |= other
        # No reflected form: a dict or a list on the left is refused.
        for other in ({}, []):
            with self.assertRaises(TypeError):
                other | store
        self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))

    def test_a_bad_pair_raises_and_changes_nothing(self):
        for key, value in BAD_PAIRS[:6]:
            with self.subTest(key=repr(key)[:20], value=repr(value)[:20]):
                store = store_of(PAIRS)
                expected = set_error(key, value)
                self.assertEqual(outcome(lambda: store | [(key, value)]), expected)
                self.assertEqual(outcome(lambda: store.__ior__([(key, value)])), expected)
                self.assertEqual(snapshot(store), snapshot(store_of(PAIRS)))


class OneByInt(int):
    """An int whose int() is 1, whatever its value, made from objects that
    need memory."""

    def __int__(self):
        return int(str(10 ** 30)[:1])


@needs_set_nomemory
class AllocationFailureTest(InterpreterAllocationFailureCase):
    ALLOCATIONS = 120  # more than any of the calls below makes
    # pybind11 makes the dict of update()'s keyword pairs before the body
    # runs, and reports its own failure so.
    ALLOCATION_MESSAGES = InterpreterAllocationFailureCase.ALLOCATION_MESSAGES | {"Could not allocate dict object!"}

    def test_each_failure_is_clean(self):
        other = store_of([(b"two", b"new"), (9, 9)])
        # Made here, as making a dict allocates under CPython 3.11.
        source = {b"two": b"new", 9: 9, "é" * 100: 1}
        calls = [
            ("update from a dict", lambda store: store.update(source)),
            ("update from a store", lambda store: store.update(other)),
            ("update from pairs", lambda store: store.update([(b"two", b"new"), (9, 9)], k=b"w")),
            ("update of new keys", lambda store: store.update((n, b"v" * n) for n in range(10, 30))),
            ("copy", lambda store: store.copy().list()),
            ("|", lambda store: (store | {9: 9}).list()),
            ("|=", lambda store: store.__ior__({9: 9}) is store),
            ("pop", lambda store: store.pop(MAX_INT)),
            ("pop of a long key", lambda store: store.pop(b"k" * 200, None)),
            ("popitem", lambda store: store.popitem()),
            ("setdefault", lambda store: store.setdefault(b"new" * 50, b"v" * 200)),
            ("views", lambda store: (len(store.keys()), b"two" in store.keys(), (1, b"one") in store.items(),
                                     list(store.values()), list(reversed(store.items())))),
            ("set operations", lambda store: (store.keys() & {1, 2}, store.items() - {(1, b"one")},
                                              store.keys() == {1})),
            # The store takes such a key as its int(), which runs Python code
            # that allocates: a failure there raises, where the view
            # answered that no store could hold the key.
            ("views of an int that is 1 by int()", lambda store: (big_one in store.keys(),
                                                                  (big_one, b"one") in store.items())),
        ]
        # An update from a dict or a store of exact keys and values makes no
        # object: all it allocates is the store's, which under the
        # sanitizers comes from the C heap, so there nothing fails.
        store_only = {"update from a dict", "update from a store"} if running_under_asan() else set()
        big_one = OneByInt(2**64)
        held_tuples = [(n, -n) for n in range(2100)]  # empties the tuple free list
        for name, call in calls:
            with self.subTest(name):
                seen = self.fail_each_allocation(store_with(PAIRS), call, allocations=self.ALLOCATIONS)
                self.assertEqual(bool(seen), name not in store_only, seen)
        del held_tuples


if __name__ == "__main__":
    unittest.main()
