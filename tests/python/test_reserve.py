"""reserve(n): room for n pairs made at once, the pairs and their order kept,
and every argument it refuses refused before the store changes."""
import unittest

import qorm

from helpers import snapshot, store_with


class IntSubclass(int):
    pass


class ReserveTest(unittest.TestCase):
    def test_the_store_keeps_its_pairs_and_takes_new_ones(self):
        cases = [
            ("an empty store, room for many", [], (), 10000),
            ("a few pairs, room for many", [(n, b"v%d" % n) for n in range(20)], (), 5000),
            ("room it has already", [(b"k%d" % n, n) for n in range(50)], (), 60),
            ("fewer pairs than it holds", [(n, n) for n in range(50)], (), 10),
            ("after removals", [(n, n) for n in range(85)], range(0, 85, 2), 300),
            ("zero", [(1, 1)], (), 0),
            ("True counts as 1", [], (), True),
            ("an int subclass", [(1, 1)], (), IntSubclass(200)),
        ]
        for name, pairs, removed, count in cases:
            with self.subTest(name):
                store = store_with(pairs, removed)()
                before = snapshot(store)
                self.assertIsNone(store.reserve(count))
                self.assertEqual(snapshot(store), before)
                model = dict(before[1])
                for n in range(int(count) + 10):
                    store[b"new %d" % n] = n
                    model[b"new %d" % n] = n
                self.assertEqual(store.list(), list(model.items()))
                self.assertEqual(len(store), len(model))

    def test_refused_counts_raise_and_change_nothing(self):
        cases = [
            (-1, ValueError, "reserve() argument must be >= 0"),
            (-2**70, ValueError, "reserve() argument must be >= 0"),
            (2**32, OverflowError, "reserve() argument must be at most 4294967295"),
            (2**64, OverflowError, "reserve() argument must be at most 4294967295"),
            (2**100, OverflowError, "reserve() argument must be at most 4294967295"),
            (1.0, TypeError, "reserve() argument must be int"),
            ("10", TypeError, "reserve() argument must be int"),
            (b"10", TypeError, "reserve() argument must be int"),
            (None, TypeError, "reserve() argument must be int"),
        ]
        for count, error, message in cases:
            with self.subTest(count=count):
                store = store_with([(b"a", 1), (2, b"b")], removed=(b"a",))()
                before = snapshot(store)
                with self.assertRaises(error) as raised:
                    store.reserve(count)
                self.assertEqual(str(raised.exception), message)
                self.assertEqual(snapshot(store), before)
                store.set(b"after", 3)
                self.assertEqual(store.list(), before[1] + [(b"after", 3)])

    def test_argument_count_and_keyword_are_pybind11s_errors(self):
        store = qorm.Qorm()
        for call in (lambda: store.reserve(), lambda: store.reserve(1, 2), lambda: store.reserve(n=1)):
            with self.assertRaises(TypeError) as raised:
                call()
            self.assertIn("incompatible function arguments", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
