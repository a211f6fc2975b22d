"""Prints what a caller can observe of qorm's methods, one line per fact: the
class's help text, each method's type, names and docstring, and the result
or the exact exception of a table of calls, good and bad, with the store's
state after each. test_fast_calls.py runs it against two builds of the
module and compares the outputs, so that a difference between the fast call
path and pybind11's own dispatch shows as a differing line.

Object addresses are replaced by a fixed text, since they differ from one
process to another.
"""
import inspect
import pydoc
import re
import sys

import qorm

ADDRESS = re.compile(r" at 0x[0-9a-f]+")
MAX_INT = 2**64 - 1


def clean(text):
    return ADDRESS.sub(" at 0x?", text)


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


def run(label, call, store=None):
    try:
        result = call()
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
        show("entry", name, type(entry).__name__, type(function).__name__)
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


def data_calls():
    for key in keys_and_values():
        for method in ("get", "has", "remove", "__contains__"):
            store = filled()
            run(f"{method}({short(key)})", lambda: getattr(store, method)(key), store)
        store = filled()
        run(f"in({short(key)})", lambda: key in store, store)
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
    ]
    for label, call in calls:
        run(label, call, store)


def wrong_selves():
    uninitialised = qorm.Qorm.__new__(qorm.Qorm)
    uninitialised_sub = Sub.__new__(Sub)
    selves = [("None", None), ("1", 1), ("b'k'", b"k"), ("the class", qorm.Qorm),
              ("an object", object()), ("an uninitialised store", uninitialised),
              ("an uninitialised subclass", uninitialised_sub)]
    arguments = {"set": (1, b"v"), "get": (1,), "has": (1,), "remove": (1,),
                 "__contains__": (1,), "__len__": (), "list": ()}
    for label, wrong in selves:
        for name, args in arguments.items():
            run(f"Qorm.{name}({label}, ...)", lambda: getattr(qorm.Qorm, name)(wrong, *args))
    for name in ("set", "get", "has", "remove", "__contains__", "__len__", "list"):
        run(f"{name} on an uninitialised store", lambda: getattr(uninitialised, name)(
            *arguments[name]))
    run("in on an uninitialised store", lambda: 1 in uninitialised)
    run("len of an uninitialised store", lambda: len(uninitialised))
    run("in with a bad key on an uninitialised store", lambda: 1.5 in uninitialised)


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


def bound_methods():
    store = filled()
    for name in ("set", "get", "has", "remove", "__contains__", "__len__", "list"):
        bound = getattr(store, name)
        show("bound", name, type(bound).__name__, bound.__name__, bound.__qualname__,
             bound.__self__ is store, bound.__func__ is getattr(qorm.Qorm, name))
    show("methods are one object", qorm.Qorm.get is qorm.Qorm.get, vars(qorm.Qorm)["get"].__func__
         is qorm.Qorm.get)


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


def main():
    sections = [class_facts, data_calls, argument_mismatches, wrong_selves, subclasses, misses,
                bound_methods, replaced_methods]
    for section in sections:
        show("##", section.__name__)
        section()
    sys.stdout.flush()


if __name__ == "__main__":
    main()
