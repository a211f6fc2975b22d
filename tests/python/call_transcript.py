"""Prints what a caller can observe of qorm's methods, one line per fact: the
class's help text, each method's type, names and docstring, and the result
or the exact exception of a table of calls, good and bad, with the store's
state after each. test_fast_path_is_invisible.py runs it against two builds
of the module and compares the outputs, so that a difference between the
fast call path and pybind11's own dispatch shows as a differing line.

Object addresses are replaced by a fixed text, since they differ from one
process to another. The one thing the two builds may differ in is the type
of the class's entries: each entry's type is printed once, on a line of its
own that begins "entry type", and everywhere else the name of any entry's
type reads ENTRY_TYPE.
"""
import array
import copy
import functools
import gc
import inspect
import operator
import pickle
import pydoc
import re
import sys
import weakref

import qorm

from helpers import TYPE_BYTES, TYPE_INT, dump_record

ADDRESS = re.compile(r" at 0x[0-9a-f]+")
VIEWS = ("QormKeysView", "QormValuesView", "QormItemsView")
MAX_INT = 2**64 - 1


def entry_type_names():
    """The names the types of the class's entries go by in messages and
    reprs, longest first: "qorm.QormMethod" before "QormMethod"."""
    names = set()
    for kind in {type(entry) for entry in vars(qorm.Qorm).values()}:
        if hasattr(kind, "__get__"):
            names.add(kind.__name__)
            if kind.__module__ != "builtins":
                names.add(f"{kind.__module__}.{kind.__name__}")
    return sorted(names, key=len, reverse=True)


ENTRY_TYPE_NAMES = re.compile(r"\b(?:" + "|".join(re.escape(name) for name in entry_type_names())
                              + r")\b")


def clean(text):
    return ENTRY_TYPE_NAMES.sub("ENTRY_TYPE", ADDRESS.sub(" at 0x?", text))


def show(*parts):
    print(clean(" ".join(str(part) for part in parts)))


class IntSubclass(int):
    pass


class IntWithOwnInt(int):
    def __int__(self):
        return 5


class IntWithBadInt(int):
    def __int__(self):
        raise ZeroDivisionError("from __int__")


class StrSubclass(str):
    pass


class BytesSubclass(bytes):
    pass


class IndexOnly:
    def __index__(self):
        return 1


class Sub(qorm.Qorm):
    pass


class OwnGet(qorm.Qorm):
    def get(self, key):
        return ("own get", key)

    def __len__(self):
        return 42


class OwnAccess(qorm.Qorm):
    def __getitem__(self, key):
        return ("own getitem", key)

    def __setitem__(self, key, value):
        qorm.Qorm.__setitem__(self, key, b"own " + value)

    def __delitem__(self, key):
        raise LookupError("own delitem", key)

    def __iter__(self):
        return iter(["own", "iter"])

    def keys(self):
        return ["own keys"]


class Alias(qorm.Qorm):
    """A class entry under a second name."""
    fetch = qorm.Qorm.get


class NotAStore:
    """A class entry on a class that is no store."""
    get = vars(qorm.Qorm)["get"]
    __len__ = vars(qorm.Qorm)["__len__"]


class SuperGet(qorm.Qorm):
    def get(self, key):
        return ("super", super().get(key))


class Slotted(qorm.Qorm):
    __slots__ = ("plain", "__private")


class Named(qorm.Qorm):
    def __init__(self, name="default"):
        super().__init__()
        self.name = name

    def __reduce__(self):
        return (Named, (self.name,), self.dumps())


class Reprs:
    """A key whose repr pybind11 prints in its argument-mismatch message."""

    def __repr__(self):
        return "<a key with its own repr>"


def describe_error(error):
    cause = type(error.__cause__).__name__ if error.__cause__ is not None else None
    context = type(error.__context__).__name__ if error.__context__ is not None else None
    return (f"{type(error).__name__} args={error.args!r} cause={cause} context={context} "
            f"suppress={error.__suppress_context__}")


def filled(kind=qorm.Qorm):
    store = kind()
    store.set(1, b"one")
    store.set(b"k", 2)
    store.set("clé", "é" * 10)
    store.set(b"p" * 300, MAX_INT)
    return store


def state(store):
    try:
        return len(store), [(short(key), short(value)) for key, value in store.list()]
    except TypeError as error:
        return describe_error(error)


def stable(result):
    """`result` with each set in it sorted: a set's order follows the
    hashes, which differ from one process to another."""
    if isinstance(result, (set, frozenset)):
        return ("set", sorted((stable(element) for element in result), key=repr))
    if type(result) in (tuple, list):
        return type(result)(stable(element) for element in result)
    return result


def run(label, call, store=None):
    try:
        result = call()
        if type(result).__name__ == "QormIterator":
            result = ("iterator", list(result))
        elif type(result).__name__ in VIEWS:
            result = (type(result).__name__, len(result), list(result))
        elif isinstance(result, qorm.Qorm) and result is not store:
            result = ("new store", type(result).__name__, state(result))
        result = stable(result)
    except Exception as error:
        outcome = describe_error(error)
    else:
        outcome = f"-> {result!r}"
    show(label, outcome, "| store", state(store) if store is not None else "")


def class_facts():
    show(pydoc.render_doc(qorm.Qorm, renderer=pydoc.plaintext))
    for name, entry in vars(qorm.Qorm).items():
        if name in ("__doc__", "__module__"):
            continue
        function = getattr(qorm.Qorm, name)
        print("entry type", name, type(entry).__name__)
        show("entry", name, type(entry).__name__, type(function).__name__, function is entry)
        for attribute in ("__name__", "__qualname__", "__doc__", "__module__", "__text_signature__"):
            show("   ", attribute, repr(getattr(function, attribute, "<none>")))
        show("    self type", type(getattr(function, "__self__", None)).__name__)
        try:
            show("    signature", inspect.signature(function))
        except (TypeError, ValueError) as error:
            show("    signature", describe_error(error))
        show("    bound", type(getattr(qorm.Qorm(), name)).__name__)


def keys_and_values():
    """Arguments of every kind a data method meets."""
    return [
        0, 1, 7, 2**30, 2**62, 2**63, MAX_INT, True, False,
        -1, -2**63, 2**64, 2**100, IntSubclass(3), IntSubclass(-1), IntWithOwnInt(-1),
        IntWithOwnInt(9), IntWithBadInt(-1),
        b"", b"k", b"absent", b"p" * 300, b"x" * 65535, b"x" * 65536, BytesSubclass(b"k"),
        "", "k", "clé", "é" * 32767 + "a", "é" * 32768, "\ud800", "a\udfffb", StrSubclass("k"),
        StrSubclass("\ud800"),
        1.5, None, bytearray(b"k"), memoryview(b"k"), IndexOnly(), [1], (1,), object(), Reprs(),
    ]


def short(value):
    text = repr(value)
    return text if len(text) <= 40 else text[:30] + f"...({len(text)})"


def assign(store, key, value):
    store[key] = value


def delete(store, key):
    del store[key]


def data_calls():
    for key in keys_and_values():
        for method in ("get", "has", "remove", "__contains__", "__getitem__", "__delitem__"):
            store = filled()
            run(f"{method}({short(key)})", lambda: getattr(store, method)(key), store)
        store = filled()
        run(f"in({short(key)})", lambda: key in store, store)
        store = filled()
        run(f"store[{short(key)}]", lambda: store[key], store)
        store = filled()
        run(f"del store[{short(key)}]", lambda: delete(store, key), store)
        store = filled()
        run(f"store[{short(key)}] = b'v'", lambda: assign(store, key, b"v"), store)
        store = filled()
        run(f"store[b'k'] = {short(key)}", lambda: assign(store, b"k", key), store)
        store = filled()
        run(f"__setitem__({short(key)}, {short(key)})", lambda: store.__setitem__(key, key), store)
        store = filled()
        run(f"set({short(key)}, b'v')", lambda: store.set(key, b"v"), store)
        store = filled()
        run(f"set(b'k', {short(key)})", lambda: store.set(b"k", key), store)
        store = filled()
        run(f"set({short(key)}, {short(key)})", lambda: store.set(key, key), store)


def argument_mismatches():
    store = filled()
    calls = [
        ("get()", lambda: store.get()),
        ("get(1, 2)", lambda: store.get(1, 2)),
        ("get(key=1)", lambda: store.get(key=1)),
        ("get(arg0=1)", lambda: store.get(arg0=1)),
        ("get(1, self=store)", lambda: store.get(1, self=store)),
        ("get(1, **{})", lambda: store.get(1, **{})),
        ("get(*[1])", lambda: store.get(*[1])),
        ("get(Reprs())", lambda: store.get(Reprs())),
        ("set(1)", lambda: store.set(1)),
        ("set(1, 2, 3)", lambda: store.set(1, 2, 3)),
        ("set(1, value=2)", lambda: store.set(1, value=2)),
        ("set(1, arg1=2)", lambda: store.set(1, arg1=2)),
        ("has()", lambda: store.has()),
        ("remove(1, 2)", lambda: store.remove(1, 2)),
        ("__contains__()", lambda: store.__contains__()),
        ("__len__(1)", lambda: store.__len__(1)),
        ("__len__(x=1)", lambda: store.__len__(x=1)),
        ("__len__()", lambda: store.__len__()),
        ("len()", lambda: len(store)),
        ("list(1)", lambda: store.list(1)),
        ("Qorm.__len__(self=store)", lambda: qorm.Qorm.__len__(self=store)),
        ("Qorm.get(self=store, arg0=1)", lambda: qorm.Qorm.get(self=store, arg0=1)),
        ("Qorm.get()", lambda: qorm.Qorm.get()),
        ("Qorm.set(store, 1)", lambda: qorm.Qorm.set(store, 1)),
        ("__getitem__()", lambda: store.__getitem__()),
        ("__getitem__(1, 2)", lambda: store.__getitem__(1, 2)),
        ("__getitem__(key=1)", lambda: store.__getitem__(key=1)),
        ("__setitem__(1)", lambda: store.__setitem__(1)),
        ("__setitem__(1, 2, 3)", lambda: store.__setitem__(1, 2, 3)),
        ("__setitem__(1, arg1=2)", lambda: store.__setitem__(1, arg1=2)),
        ("__delitem__()", lambda: store.__delitem__()),
        ("__delitem__(1, arg0=1)", lambda: store.__delitem__(1, arg0=1)),
        ("keys(1)", lambda: store.keys(1)),
        ("values(x=1)", lambda: store.values(x=1)),
        ("items(**{})", lambda: store.items(**{})),
        ("__iter__(1)", lambda: store.__iter__(1)),
        ("clear(1)", lambda: store.clear(1)),
        ("dumps(1)", lambda: store.dumps(1)),
        ("loads()", lambda: store.loads()),
        ("loads(b'', b'')", lambda: store.loads(b"", b"")),
        ("loads(data=b'')", lambda: store.loads(data=b"")),
        ("loads(arg0=b'')", lambda: store.loads(arg0=b"")),
        ("Qorm.keys(self=store)", lambda: qorm.Qorm.keys(self=store)),
        ("Qorm.clear()", lambda: qorm.Qorm.clear()),
        ("Qorm.__getitem__(self=store, arg0=1)", lambda: qorm.Qorm.__getitem__(self=store, arg0=1)),
        ("pop()", lambda: store.pop()),
        ("pop(1, 2, 3)", lambda: store.pop(1, 2, 3)),
        ("pop(key=1)", lambda: store.pop(key=1)),
        ("pop(1, default=2)", lambda: store.pop(1, default=2)),
        ("popitem(1)", lambda: store.popitem(1)),
        ("setdefault(1)", lambda: store.setdefault(1)),
        ("setdefault(1, 2, 3)", lambda: store.setdefault(1, 2, 3)),
        ("setdefault(1, arg1=2)", lambda: store.setdefault(1, arg1=2)),
        ("update({}, {})", lambda: store.update({}, {})),
        ("update({}, {}, a=1)", lambda: store.update({}, {}, a=1)),
        ("copy(1)", lambda: store.copy(1)),
        ("__or__()", lambda: store.__or__()),
        ("__or__(1, 2)", lambda: store.__or__(1, 2)),
        ("__ior__(other=1)", lambda: store.__ior__(other=1)),
        ("Qorm.update()", lambda: qorm.Qorm.update()),
        ("Qorm.pop(self=store, arg0=1)", lambda: qorm.Qorm.pop(self=store, arg0=1)),
    ]
    for label, call in calls:
        run(label, call, store)


def access_calls():
    """The walks, clear, dumps and loads, on stores of a few shapes."""
    for label, make in [("empty", qorm.Qorm), ("filled", filled)]:
        for name in ("keys", "values", "items", "__iter__", "__reversed__", "dumps", "clear", "list"):
            store = make()
            run(f"{label}.{name}()", lambda: getattr(store, name)(), store)
        store = make()
        run(f"iter({label})", lambda: iter(store), store)
        run(f"reversed({label})", lambda: reversed(store), store)
        run(f"list({label}) then keys of the empty store", lambda: (list(store), list(qorm.Qorm())), store)
    store = filled()
    run("walk while replacing", lambda: [store.set(1, b"new") or pair for pair in store.items()], store)
    store = filled()
    run("walk while adding", lambda: [store.set(9, 9) or pair for pair in store.items()], store)
    store = filled()
    run("walk while deleting", lambda: [delete(store, 1) or key for key in store], store)
    store = filled()
    run("walk while clearing", lambda: [store.clear() or value for value in store.values()], store)
    store = filled()
    run("reversed walk while replacing", lambda: [store.set(1, b"new") or key for key in reversed(store)],
        store)
    store = filled()
    run("reversed walk while deleting", lambda: [delete(store, 1) or key for key in reversed(store)], store)

    good = filled().dumps()
    spread = bytearray(len(good) * 2)
    spread[::2] = good
    released = memoryview(good)
    released.release()
    sources = [
        ("bytes", good), ("empty bytes", b""), ("bytearray", bytearray(good)),
        ("memoryview", memoryview(good)), ("memoryview slice", memoryview(b"xx" + good)[2:]),
        ("strided memoryview", memoryview(spread)[::2]), ("released memoryview", released),
        ("array", array.array("B", good)), ("bytes subclass", BytesSubclass(good)),
        ("str", "@text"), ("empty str", ""), ("None", None), ("int", 5), ("list", [64]),
        ("truncated header", good + b"@\x00\x01"),
        ("truncated data", good + dump_record(TYPE_BYTES, TYPE_BYTES, b"key", b"value")[:-1]),
        ("integer of 7 bytes", good + dump_record(TYPE_INT, TYPE_INT, b"1234567", bytes(8))),
        ("integer value of 9 bytes", dump_record(TYPE_BYTES, TYPE_INT, b"k", bytes(9))),
        ("only a marker", b"@"), ("bad marker", b"#"),
        ("truncated bytearray", bytearray(good[:-1])), ("truncated memoryview", memoryview(good[:-1])),
        ("new pairs", dump_record(TYPE_BYTES, TYPE_BYTES, b"new", b"v")
         + dump_record(TYPE_INT, TYPE_BYTES, bytes(8), b"zero")),
    ]
    for label, source in sources:
        store = Sub()
        store.set(b"k", b"before")
        run(f"loads({label})", lambda: store.loads(source), store)
        store = filled()
        run(f"loads({label}) into a filled store", lambda: store.loads(source), store)


def mapping_calls():
    """The dict methods and the views, with arguments of every kind."""
    for key in keys_and_values():
        for label, call in [
            ("pop({})", lambda store: store.pop(key)),
            ("pop({}, None)", lambda store: store.pop(key, None)),
            ("setdefault({}, b'v')", lambda store: store.setdefault(key, b"v")),
            ("setdefault(b'k', {})", lambda store: store.setdefault(b"k", key)),
            ("setdefault(b'new', {})", lambda store: store.setdefault(b"new", key)),
            ("update([({}, b'v')])", lambda store: store.update([(key, b"v")])),
            ("update([(b'new', {})])", lambda store: store.update([(b"new", key)])),
            ("update(k={})", lambda store: store.update(k=key)),
            ("update({})", lambda store: store.update(key)),
            ("| [(b'new', {})]", lambda store: store | [(b"new", key)]),
            ("|= {}", lambda store: store.__ior__(key)),
            ("{} in keys()", lambda store: key in store.keys()),
            ("({0}, {0}) in items()", lambda store: (key, key) in store.items()),
            ("{} in values()", lambda store: key in store.values()),
            ("keys() & [{}]", lambda store: store.keys() & [key]),
            ("keys() == {{{}}}", lambda store: store.keys() == {key} if not isinstance(key, list) else None),
        ]:
            store = filled()
            run(label.format(short(key)), lambda: call(store), store)
    sub = filled(Sub)
    access = filled(OwnAccess)
    sources = [("a dict", {b"k": b"new", 9: 9}), ("pairs", [(b"k", b"new"), [9, 9]]), ("a store", filled()),
               ("a subclass", sub), ("a subclass with its own subscript", access), ("a view", sub.items()),
               ("an empty string", ""), ("a string", "ab"), ("None", None), ("an int", 5),
               ("pairs of three", [(1, 2, 3)]), ("bad pairs", [(b"k", b"v"), (1.5, b"v")])]
    for label, source in sources:
        store = filled()
        run(f"update({label})", lambda: store.update(source), store)
        store = filled()
        run(f"| {label}", lambda: store | source, store)
        store = filled()
        run(f"|= {label}", lambda: store.__ior__(source), store)
    for label, make in [("empty", qorm.Qorm), ("filled", filled), ("subclass", lambda: filled(Sub))]:
        store = make()
        run(f"{label}.popitem()", lambda: store.popitem(), store)
        store = make()
        run(f"{label}.copy()", lambda: store.copy(), store)
        store = make()
        run(f"{label} popped empty", lambda: [store.popitem() for _ in range(len(store))], store)
        for name in ("keys", "values", "items"):
            store = make()
            view = getattr(store, name)()
            run(f"{label}.{name}() reversed, repr, len, bool",
                lambda: (list(reversed(view)), repr(view), len(view), bool(view)), store)
        store = make()
        keys, items = store.keys(), store.items()
        run(f"{label} set operations",
            lambda: (keys & {1, b"k"}, keys | [2], keys - {1}, {1, 2} - keys, keys ^ {1, 2}, items & {(1, b"one")},
                     keys.isdisjoint([3]), keys <= {1, b"k", b"cl\xc3\xa9", b"p" * 300}, keys == {1}), store)
    store = filled()
    run("view operators with other types", lambda: [outcome_of(lambda: store.keys() & 5),
                                                    outcome_of(lambda: 5 | store.items()),
                                                    outcome_of(lambda: store.keys() < [1]),
                                                    outcome_of(lambda: hash(store.keys())),
                                                    outcome_of(lambda: store.values()[0]),
                                                    outcome_of(lambda: {} | store)], store)


def outcome_of(call):
    try:
        return repr(call())
    except Exception as error:
        return describe_error(error)


def wrong_selves():
    uninitialised = qorm.Qorm.__new__(qorm.Qorm)
    uninitialised_sub = Sub.__new__(Sub)
    selves = [("None", None), ("1", 1), ("b'k'", b"k"), ("the class", qorm.Qorm),
              ("an object", object()), ("an uninitialised store", uninitialised),
              ("an uninitialised subclass", uninitialised_sub)]
    arguments = {"set": (1, b"v"), "get": (1,), "has": (1,), "remove": (1,),
                 "__contains__": (1,), "__len__": (), "list": (), "keys": (), "values": (),
                 "items": (), "__iter__": (), "__getitem__": (1,), "__setitem__": (1, b"v"),
                 "__delitem__": (1,), "clear": (), "dumps": (), "loads": (b"",),
                 "__reduce__": (), "__reversed__": (), "pop": (1,), "popitem": (), "setdefault": (1, b"v"),
                 "update": ({1: 2},), "copy": (), "__or__": ({},), "__ior__": ({},), "reserve": (10,)}
    for label, wrong in selves:
        for name, args in arguments.items():
            run(f"Qorm.{name}({label}, ...)", lambda: getattr(qorm.Qorm, name)(wrong, *args))
    for name in arguments:
        run(f"{name} on an uninitialised store", lambda: getattr(uninitialised, name)(
            *arguments[name]))
    run("loads of a str on an uninitialised store", lambda: uninitialised.loads("@"))
    run("in on an uninitialised store", lambda: 1 in uninitialised)
    run("len of an uninitialised store", lambda: len(uninitialised))
    run("in with a bad key on an uninitialised store", lambda: 1.5 in uninitialised)
    run("subscript of an uninitialised store", lambda: uninitialised[1])
    run("subscript with a bad key of an uninitialised store", lambda: uninitialised[1.5])
    run("assignment in an uninitialised store", lambda: assign(uninitialised, 1, 1))
    run("del in an uninitialised store", lambda: delete(uninitialised, 1))
    run("iter of an uninitialised store", lambda: iter(uninitialised))
    run("reversed of an uninitialised store", lambda: reversed(uninitialised))
    run("walk of an uninitialised subclass", lambda: list(uninitialised_sub))
    # The slots find a special method on the type, not through the instance:
    # a replaced __getattribute__ answers attribute access alone. It is put
    # back before anything else runs.
    qorm.Qorm.__getattribute__ = lambda self, name: lambda *args: ("from __getattribute__", name)
    run("getattr with __getattribute__ replaced", lambda: uninitialised.get(1))
    run("in with __getattribute__ replaced", lambda: 1 in uninitialised)
    run("len with __getattribute__ replaced", lambda: len(uninitialised))
    run("subscript with __getattribute__ replaced", lambda: uninitialised[1])
    run("assignment with __getattribute__ replaced", lambda: assign(uninitialised, 1, 1))
    run("del with __getattribute__ replaced", lambda: delete(uninitialised, 1))
    run("iter with __getattribute__ replaced", lambda: iter(uninitialised))
    del qorm.Qorm.__getattribute__


def subclasses():
    sub = filled(Sub)
    run("Sub.get(1)", lambda: sub.get(1), sub)
    run("Sub.get(2)", lambda: sub.get(2), sub)
    run("Sub.set(2, b'two')", lambda: sub.set(2, b"two"), sub)
    run("Qorm.get(sub, 2)", lambda: qorm.Qorm.get(sub, 2), sub)
    run("len(sub)", lambda: len(sub), sub)
    run("2 in sub", lambda: 2 in sub, sub)
    own = filled(OwnGet)
    run("OwnGet.get(1)", lambda: own.get(1), own)
    run("len(OwnGet)", lambda: len(own), own)
    run("Qorm.get(own, 1)", lambda: qorm.Qorm.get(own, 1), own)
    run("Qorm.__len__(own)", lambda: qorm.Qorm.__len__(own), own)
    sub = filled(Sub)
    run("sub[1]", lambda: sub[1], sub)
    run("sub[2]", lambda: sub[2], sub)
    run("sub[2] = b'two'", lambda: assign(sub, 2, b"two"), sub)
    run("sub[1.5] = b'x'", lambda: assign(sub, 1.5, b"x"), sub)
    run("del sub[2]", lambda: delete(sub, 2), sub)
    run("del sub[2] again", lambda: delete(sub, 2), sub)
    run("iter(sub)", lambda: iter(sub), sub)
    run("reversed(sub)", lambda: reversed(sub), sub)
    run("sub.items()", lambda: sub.items(), sub)
    run("sub.loads(sub.dumps())", lambda: sub.loads(sub.dumps()), sub)
    run("sub.clear()", lambda: sub.clear(), sub)
    access = filled(OwnAccess)
    run("OwnAccess[1]", lambda: access[1], access)
    run("OwnAccess[2] = b'two'", lambda: assign(access, 2, b"two"), access)
    run("del OwnAccess[1]", lambda: delete(access, 1), access)
    run("iter(OwnAccess)", lambda: list(access), access)
    run("OwnAccess.keys()", lambda: access.keys(), access)
    run("OwnAccess.values()", lambda: access.values(), access)
    run("Qorm.__getitem__(access, 1)", lambda: qorm.Qorm.__getitem__(access, 1), access)
    run("Qorm.__iter__(access)", lambda: qorm.Qorm.__iter__(access), access)
    run("Qorm.keys(access)", lambda: qorm.Qorm.keys(access), access)


def misses():
    store = filled()
    run("get miss", lambda: store.get(3), store)

    def miss_while_handling():
        try:
            raise ZeroDivisionError("outer")
        except ZeroDivisionError:
            return store.get(3)

    run("get miss while handling", miss_while_handling, store)

    def miss_from():
        try:
            store.get(b"absent")
        except KeyError as error:
            raise ValueError("again") from error

    run("get miss chained", miss_from, store)
    run("subscript miss", lambda: store[3], store)
    run("del miss", lambda: delete(store, 3), store)
    run("__delitem__ miss", lambda: store.__delitem__(b"absent"), store)

    def misses_while_handling():
        outcomes = []
        for call in (lambda: store[3], lambda: delete(store, 3), lambda: store.__getitem__(3)):
            try:
                raise ZeroDivisionError("outer")
            except ZeroDivisionError:
                try:
                    call()
                except KeyError as error:
                    outcomes.append(describe_error(error))
        return outcomes

    run("subscript and del misses while handling", misses_while_handling, store)


def attributes(store):
    slots = {name: getattr(store, name) for name in ("plain", "_Slotted__private") if hasattr(store, name)}
    return getattr(store, "__dict__", None), slots


def states():
    """__setstate__ on live stores and on new objects, and the copies of
    subclasses that keep attributes."""
    good = filled().dumps()
    cases = [
        ("a dump", good), ("a bytearray", bytearray(good)), ("an empty dump", b""),
        ("an int", 12345), ("a str", "text"), ("a dict", {"k": 1}), ("None", None),
        ("a tuple of one", (good,)), ("a tuple of three", (good, {}, {})),
        ("dict attributes", (good, {"note": 1})), ("empty dict attributes", (good, {})),
        ("slot values", (good, (None, {"plain": 1}))),
        ("slot and dict attributes", (good, ({"note": 1}, {"plain": 1}))),
        ("an unknown slot", (good, (None, {"other": 1}))), ("a slot name that is no str", (good, (None, {1: 1}))),
        ("attributes that are no dict", (good, [1])), ("truncated records", good[:-1]),
        ("records that are a str", ("@", {})),
    ]
    for kind in (qorm.Qorm, Sub, Slotted):
        for label, given in cases:
            live = kind()
            live.set(b"old", 1)
            walk = reversed(live)
            next(walk)
            run(f"{kind.__name__} live: __setstate__({label})", lambda: live.__setstate__(given), live)
            run("    then", lambda: (attributes(live), list(walk)))
            new = kind.__new__(kind)
            run(f"{kind.__name__} new: __setstate__({label})", lambda: new.__setstate__(given), new)
            run("    then", lambda: attributes(new))
    store = filled()
    run("__setstate__ by keyword", lambda: store.__setstate__(state=good), store)
    run("__setstate__()", lambda: store.__setstate__(), store)
    run("__setstate__ of two", lambda: store.__setstate__(good, good), store)
    for label, wrong in [("None", None), ("1", 1), ("an object", object()), ("the class", qorm.Qorm)]:
        run(f"Qorm.__setstate__({label}, ...)", lambda: qorm.Qorm.__setstate__(wrong, good))

    sub = filled(Sub)
    sub.note = ["note"]
    slotted = filled(Slotted)
    slotted.plain, slotted._Slotted__private = ["plain"], "private"
    named = filled(Named)
    named.name = "named"
    copiers = [("copy", copy.copy), ("deepcopy", copy.deepcopy)] + [
        (f"protocol {protocol}", lambda store, protocol=protocol: pickle.loads(pickle.dumps(store, protocol)))
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    for store in (filled(), sub, slotted, named):
        run(f"{type(store).__name__}.__reduce__()", lambda: store.__reduce__())
        for label, copier in copiers:
            def copied():
                result = copier(store)
                return type(result).__name__, state(result), attributes(result), getattr(result, "name", None)
            run(f"    {label}", copied)


def bound_methods():
    store = filled()
    for name in ("set", "get", "has", "remove", "__contains__", "__len__", "list", "keys",
                 "values", "items", "__iter__", "__getitem__", "__setitem__", "__delitem__",
                 "clear", "dumps", "loads", "__reduce__", "__setstate__", "__reversed__", "pop", "popitem",
                 "setdefault", "update", "copy", "__or__", "__ior__"):
        bound = getattr(store, name)
        show("bound", name, type(bound).__name__, bound.__name__, bound.__qualname__,
             bound.__self__ is store, bound.__func__ is getattr(qorm.Qorm, name))
    show("methods are one object", qorm.Qorm.get is qorm.Qorm.get, vars(qorm.Qorm)["get"].__func__
         is qorm.Qorm.get)


def kind(value):
    """A value's type, and whether it is an entry or an entry's function."""
    entries = [entry for entry in vars(qorm.Qorm).values() if hasattr(type(entry), "__get__")]
    functions = [entry.__func__ for entry in entries]
    tags = [tag for tag, among in (("entry", entries), ("function", functions))
            if any(value is item for item in among)]
    return f"{type(value).__name__}{''.join(' ' + tag for tag in tags)}"


def descriptors():
    """Every protocol the type of a class entry opens: binding, attributes,
    comparison, pickling, copying, the collector, and calls of the entry and
    of what its __get__ gives, on fast methods and on a plain one (list)."""
    store = filled()
    uninitialised = qorm.Qorm.__new__(qorm.Qorm)
    for name in ("get", "set", "__contains__", "__len__", "__getitem__", "keys", "list"):
        entry = vars(qorm.Qorm)[name]
        label = f"{name}:"
        run(f"{label} repr", lambda: repr(entry))
        run(f"{label} Qorm.{name} is the entry", lambda: getattr(qorm.Qorm, name) is entry)
        run(f"{label} Sub.{name} is the entry", lambda: getattr(Sub, name) is entry)
        run(f"{label} dir", lambda: sorted(dir(entry)))
        for attribute in ("__name__", "__qualname__", "__module__", "__doc__", "__text_signature__",
                          "__self__", "__func__", "__objclass__", "__set_name__", "__set__",
                          "__wrapped__", "__dict__", "__call__", "__get__", "__class__"):
            run(f"{label} .{attribute}", lambda: kind(getattr(entry, attribute)))
        run(f"{label} __get__(None, Qorm)", lambda: kind(entry.__get__(None, qorm.Qorm)))
        run(f"{label} __get__(None, Sub)", lambda: kind(entry.__get__(None, Sub)))
        run(f"{label} __get__(None, int)", lambda: kind(entry.__get__(None, int)))
        run(f"{label} __get__(store)", lambda: kind(entry.__get__(store)))
        run(f"{label} __get__(store, Qorm)", lambda: kind(entry.__get__(store, qorm.Qorm)))
        run(f"{label} __get__(store, None)", lambda: kind(entry.__get__(store, None)))
        run(f"{label} __get__(store).__self__", lambda: entry.__get__(store).__self__ is store)
        run(f"{label} __get__(store).__func__", lambda: kind(entry.__get__(store).__func__))
        run(f"{label} __get__(1)", lambda: kind(entry.__get__(1)))
        run(f"{label} __get__(1) called", lambda: entry.__get__(1)())
        run(f"{label} __get__(1) called with 1", lambda: entry.__get__(1)(1))
        run(f"{label} __get__(None)", lambda: entry.__get__(None))
        run(f"{label} __get__(None, None)", lambda: entry.__get__(None, None))
        run(f"{label} __get__()", lambda: entry.__get__())
        run(f"{label} __get__(1, 2, 3)", lambda: entry.__get__(1, 2, 3))
        run(f"{label} Qorm.{name}.__get__(None, Qorm)",
            lambda: kind(getattr(qorm.Qorm, name).__get__(None, qorm.Qorm)))
        run(f"{label} Qorm.{name}.__get__(None, Qorm).__get__", lambda: kind(getattr(qorm.Qorm, name)
                                                                        .__get__(None, qorm.Qorm).__get__))
        run(f"{label} Qorm.{name}.__get__(None, Qorm) called with the store",
            lambda: getattr(qorm.Qorm, name).__get__(None, qorm.Qorm)(store, *([1] if name != "set" else [1, 2])),
            store)
        for attribute, value in (("x", 1), ("__doc__", "new"), ("__func__", None), ("__name__", "new"),
                                 ("__get__", None)):
            run(f"{label} set .{attribute}", lambda: setattr(entry, attribute, value))
        run(f"{label} del .__func__", lambda: delattr(entry, "__func__"))
        other = vars(qorm.Qorm)["has"]
        run(f"{label} comparisons", lambda: (entry == entry, entry != entry, entry == other,
                                             entry != other, entry == entry.__func__, entry == 1))
        run(f"{label} ordering", lambda: entry < entry)
        run(f"{label} hash", lambda: hash(entry))
        run(f"{label} weak reference", lambda: weakref.ref(entry))
        run(f"{label} collector", lambda: (gc.is_tracked(entry), [kind(referent) for referent in
                                                                 gc.get_referents(entry)]))
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            run(f"{label} pickle protocol {protocol}", lambda: pickle.dumps(entry, protocol))
        run(f"{label} copy", lambda: copy.copy(entry))
        run(f"{label} deepcopy", lambda: copy.deepcopy(entry))
        run(f"{label} reduce_ex", lambda: entry.__reduce_ex__(2))
        run(f"{label} inspect", lambda: (callable(entry), inspect.isroutine(entry),
                                         inspect.ismethoddescriptor(entry), inspect.isbuiltin(entry),
                                         inspect.ismethod(entry), inspect.isfunction(entry),
                                         inspect.isdatadescriptor(entry)))
        run(f"{label} help", lambda: pydoc.render_doc(entry, renderer=pydoc.plaintext))
        run(f"{label} help of the bound method",
            lambda: pydoc.render_doc(getattr(store, name), renderer=pydoc.plaintext))
        run(f"{label} called with nothing", lambda: entry())
        run(f"{label} called with a keyword", lambda: entry(self=store))
        run(f"{label} called on the uninitialised store", lambda: entry(uninitialised))
        run(f"{label} called on a NotAStore", lambda: entry(NotAStore()))

    store = filled()
    get = vars(qorm.Qorm)["get"]
    run("get entry called", lambda: (get(store, 1), get(store, *[b"k"]), get(*[store, "clé"])), store)
    run("get entry called by tuple", lambda: get(*(store, 1), **{}), store)
    run("get entry called with a keyword", lambda: get(store, arg0=1), store)
    run("get entry called on None", lambda: get(None, 1), store)
    run("get entry miss", lambda: get(store, 3), store)
    run("get entry through partial", lambda: functools.partial(get, store)(1), store)
    run("set entry called", lambda: vars(qorm.Qorm)["set"](store, 5, b"five"), store)
    run("len entry called", lambda: vars(qorm.Qorm)["__len__"](store), store)
    run("contains entry called", lambda: vars(qorm.Qorm)["__contains__"](store, 5), store)
    run("methodcaller", lambda: operator.methodcaller("get", 1)(store), store)
    run("map over a bound method", lambda: list(map(store.get, [1, b"k"])), store)
    run("type(store).__dict__['get']", lambda: type(store).__dict__["get"](store, 1), store)
    run("store.__class__.get", lambda: store.__class__.get(store, b"k"), store)

    bound = store.get
    run("stored bound method", lambda: (bound(1), bound(b"k"), bound.__self__ is store), store)
    run("stored bound method miss", lambda: bound(3), store)
    run("stored bound method, wrong count", lambda: bound(), store)
    run("stored bound method, keyword", lambda: bound(arg0=1), store)
    run("bound method repr", lambda: repr(bound), store)
    run("bound methods compare", lambda: (bound == store.get, bound != store.get,
                                          bound == filled().get, hash(bound) == hash(store.get)), store)
    run("bound method pickled", lambda: pickle.loads(pickle.dumps(bound))(1), store)
    run("bound method of the uninitialised store pickled",
        lambda: pickle.dumps(uninitialised.get))
    run("bound method of a subclass pickled", lambda: pickle.loads(pickle.dumps(filled(Sub).has))(1))
    run("bound method copied", lambda: copy.copy(bound)(1), store)
    run("bound method deep-copied", lambda: copy.deepcopy(bound)(1), store)
    run("bound method reduce", lambda: kind(bound.__reduce__()[0]), store)

    alias = filled(Alias)
    run("alias", lambda: (alias.fetch(1), alias.get(1), Alias.fetch is qorm.Qorm.get), alias)
    not_a_store = NotAStore()
    run("entry on a class that is no store", lambda: not_a_store.get(1))
    run("len entry on a class that is no store", lambda: len(not_a_store))
    run("bound entry on a class that is no store", lambda: kind(not_a_store.get))
    super_get = filled(SuperGet)
    run("super().get", lambda: (super_get.get(1), super_get.get(b"k")), super_get)
    run("super().get miss", lambda: super_get.get(3), super_get)
    sub = filled(Sub)
    run("super(Sub, sub).get", lambda: super(Sub, sub).get(1), sub)
    sub.get = lambda key: ("instance attribute", key)
    run("instance attribute shadows the entry", lambda: (sub.get(1), qorm.Qorm.get(sub, 1)), sub)
    del sub.get
    run("instance attribute removed", lambda: sub.get(1), sub)


def replaced_methods():
    """Last, since it changes the class: `in` and len() follow a replaced method."""
    store = filled()
    original_contains, original_length = vars(qorm.Qorm)["__contains__"], vars(qorm.Qorm)["__len__"]
    qorm.Qorm.__contains__ = lambda self, key: key == "replaced"
    qorm.Qorm.__len__ = lambda self: 7
    run("in after replacing __contains__", lambda: ("replaced" in store, 1 in store))
    run("len after replacing __len__", lambda: len(store))
    qorm.Qorm.__len__ = lambda self: -1
    run("len returning -1", lambda: len(store))
    qorm.Qorm.__len__ = lambda self: 2**70
    run("len returning 2**70", lambda: len(store))
    qorm.Qorm.__contains__, qorm.Qorm.__len__ = original_contains, original_length
    run("in after restoring", lambda: (1 in store, 3 in store, len(store)))
    uninitialised = qorm.Qorm.__new__(qorm.Qorm)
    run("in on an uninitialised store", lambda: 1 in uninitialised)
    run("len of an uninitialised store", lambda: len(uninitialised))

    names = ("__getitem__", "__setitem__", "__delitem__", "__iter__", "keys", "clear", "loads")
    originals = {name: vars(qorm.Qorm)[name] for name in names}
    store = filled()
    qorm.Qorm.__getitem__ = lambda self, key: ("replaced getitem", key)
    qorm.Qorm.__setitem__ = lambda self, key, value: originals["__setitem__"](self, key, value * 2)
    qorm.Qorm.__delitem__ = lambda self, key: ("ignored", key)
    qorm.Qorm.__iter__ = lambda self: iter(("replaced", "iter"))
    qorm.Qorm.keys = lambda self: "replaced keys"
    qorm.Qorm.clear = lambda self: "replaced clear"
    qorm.Qorm.loads = lambda self, data: ("replaced loads", data)
    run("subscript after replacing __getitem__", lambda: (store[1], store[1.5]), store)
    run("assignment after replacing __setitem__", lambda: assign(store, 1, b"ab"), store)
    run("del after replacing __delitem__", lambda: delete(store, 1), store)
    run("iter after replacing __iter__", lambda: list(store), store)
    run("keys, clear, loads after replacing them", lambda: (store.keys(), store.clear(),
                                                            store.loads(b"")), store)
    qorm.Qorm.__iter__ = lambda self: 5
    run("iter returning a non-iterator", lambda: iter(store), store)
    qorm.Qorm.__setitem__ = lambda self, key, value: 1 / 0
    run("assignment raising", lambda: assign(store, 1, b"x"), store)
    del qorm.Qorm.__getitem__
    run("subscript after deleting __getitem__", lambda: store[1], store)
    for name, original in originals.items():
        setattr(qorm.Qorm, name, original)
    store = filled()
    run("subscript after restoring", lambda: (store[1], store.__getitem__(b"k")), store)
    run("subscript miss after restoring", lambda: store[3], store)
    run("assignment after restoring", lambda: assign(store, 1, b"ab"), store)
    run("del after restoring", lambda: (delete(store, 1), delete(store, 1)), store)
    run("iter after restoring", lambda: (list(store), store.keys(), store.clear()), store)
    run("loads after restoring", lambda: store.loads(filled().dumps()), store)


class ProfilerError(Exception):
    pass


def profiled_calls():
    """What a profiler (sys.setprofile) is told of calls: each C-call event,
    the function it names and the line of the call; then calls of get under
    a profiler that raises at one kind of event of get's (which also ends
    profiling). Not here: a call of the class entry itself, `Qorm.get(s,
    k)`, which CPython 3.11 reports of a fast method and not of pybind11's
    instancemethod, nor one that operator.call makes of it."""
    events = []

    def profiler(frame, event, arg):
        if event.startswith("c_") and arg is not sys.setprofile:
            events.append(f"{event} {getattr(arg, '__qualname__', type(arg).__name__)} line {frame.f_lineno}")

    def raising_at(kind):
        def raising(frame, event, arg):
            profiler(frame, event, arg)
            if event == kind and getattr(arg, "__name__", None) == "get":
                raise ProfilerError(kind)
        return raising

    def profiled(name, call, store, profile):
        events.clear()
        sys.setprofile(profile)
        try:
            result = call()
        except Exception as error:
            outcome = describe_error(error)
        else:
            outcome = f"-> {result!r}"
        finally:
            sys.setprofile(None)
        show(name, outcome, "| store", state(store))
        show("    events", events)

    store = filled()
    subclass_store = filled(Sub)
    get = store.get
    calls = [
        ("get", lambda: store.get(1)),
        ("get, miss", lambda: store.get(5)),
        ("get, wrong type", lambda: store.get(1.5)),
        ("set, has, remove", lambda: (store.set(7, b"seven"), store.has(7), store.remove(7))),
        ("subscript, in, len", lambda: (store[1], 1 in store, len(store))),
        ("keys, iter", lambda: (len(store.keys()), next(iter(store)))),
        ("list, update", lambda: (len(store.list()), store.update({1: b"one"}))),
        ("stored bound get", lambda: get(1)),
        ("get of a subclass", lambda: subclass_store.get(1)),
        ("get through methodcaller", lambda: operator.methodcaller("get", 1)(store)),
        ("get through partial", lambda: functools.partial(qorm.Qorm.get, store)(1)),
        ("get of unpacked arguments", lambda: store.get(*[1])),
        ("get in a generator", lambda: next(store.get(k) for k in [1])),
    ]
    for name, call in calls:
        profiled(f"profiled {name}", call, store, profiler)
    for kind in ("c_call", "c_return", "c_exception"):
        for name, call in (("get", lambda: store.get(1)), ("get, miss", lambda: store.get(5))):
            profiled(f"profiler raising at {kind}, {name}", call, store, raising_at(kind))


def main():
    sections = [class_facts, data_calls, argument_mismatches, access_calls, mapping_calls, wrong_selves,
                subclasses, misses, states, bound_methods, descriptors, replaced_methods, profiled_calls]
    for section in sections:
        show("##", section.__name__)
        section()
    sys.stdout.flush()


if __name__ == "__main__":
    main()
