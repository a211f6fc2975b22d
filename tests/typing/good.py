"""A correctly typed program using qorm.

scripts/check-stubs type-checks it with mypy --strict against the installed
stubs, where it must pass, compares each "revealed:" comment with the type
mypy reveals on its line, and then runs it, so the stubs promise nothing the
module does not do.
"""
import copy
import os
import pathlib
import pickle
import sys
import tempfile
from typing import TYPE_CHECKING

import qorm


def describe(value: int | bytes) -> str:
    if isinstance(value, int):
        return str(value + 1 - 1)
    return value.decode("utf-8", "replace")


def fill(store: qorm.Qorm) -> None:
    store.set(1, b"one")
    store.set("name", "text")
    store.set(b"raw", 2**64 - 1)
    store.set(True, 0)


def main() -> int:
    store = qorm.Qorm()
    fill(store)
    value = store.get("name")
    present: bool = store.has(b"name") and "name" in store and 1 in store
    store.remove(b"raw")
    store.remove("absent")
    count: int = len(store)
    pairs = store.list()
    if TYPE_CHECKING:
        reveal_type(value)  # revealed: Union[builtins.int, builtins.bytes]
        reveal_type(pairs)  # revealed: builtins.list[Tuple[Union[builtins.int, builtins.bytes], Union[builtins.int, builtins.bytes]]]
        reveal_type(store.has(1))  # revealed: builtins.bool
        reveal_type(store.dump())  # revealed: None
        reveal_type(qorm.__version__)  # revealed: builtins.str
    text = ", ".join(describe(key) + "=" + describe(stored) for key, stored in pairs)
    walked = list(store.items()) == pairs and [key for key in store] == list(store.keys())
    walked = walked and list(reversed(store)) == [key for key, _ in reversed(pairs)]
    total = sum(len(describe(value)) for value in store.values())
    store["extra"] = 1
    subscripted = store[b"extra"]
    del store["extra"]
    data = store.dumps()
    twin = qorm.Qorm()
    twin.loads(data)
    twin.loads(bytearray(data))
    twin.loads(memoryview(data))
    same = pickle.loads(pickle.dumps(store)).list() == copy.deepcopy(twin).list() == pairs
    twin.clear()
    twin.__setstate__(store.__reduce__()[2])
    same = same and twin.list() == pairs
    twin.clear()
    if TYPE_CHECKING:
        reveal_type(reversed(store))  # revealed: builtins.reversed[Union[builtins.int, builtins.bytes]]
        reveal_type(store.items())  # revealed: typing.ItemsView[Union[builtins.int, builtins.bytes], Union[builtins.int, builtins.bytes]]
        reveal_type(iter(store))  # revealed: typing.Iterator[Union[builtins.int, builtins.bytes]]
        reveal_type(subscripted)  # revealed: Union[builtins.int, builtins.bytes]
        reveal_type(data)  # revealed: builtins.bytes

    # The dict methods and the views.
    mapped = qorm.Qorm()
    mapped.update({"a": 1}, b=b"two")
    mapped.update([(3, "three"), (b"four", 4)])
    mapped.update(store)
    mapped |= {b"c": 3}
    merged = mapped | [(5, 5)]
    copied = merged.copy()
    popped = copied.pop("a")
    missing = copied.pop("absent", None)
    newest = copied.popitem()
    stored = copied.setdefault("d", "dee")
    keys = copied.keys()
    common = keys & {b"b", b"zz"}
    viewed = (len(keys) == len(copied) and b"b" in keys and (b"b", b"two") in copied.items()
              and b"two" in copied.values() and keys <= {b"b", 3, b"four", b"name", 1, b"c", b"d"})
    if TYPE_CHECKING:
        reveal_type(keys)  # revealed: typing.KeysView[Union[builtins.int, builtins.bytes]]
        reveal_type(copied.values())  # revealed: typing.ValuesView[Union[builtins.int, builtins.bytes]]
        reveal_type(missing)  # revealed: Union[builtins.int, builtins.bytes, None]
        reveal_type(newest)  # revealed: Tuple[Union[builtins.int, builtins.bytes], Union[builtins.int, builtins.bytes]]
        reveal_type(merged)  # revealed: qorm.Qorm
        reveal_type(common)  # revealed: builtins.set[Union[builtins.int, builtins.bytes]]
    if not (popped == 1 and missing is None and newest == (5, 5) and stored == b"dee" and common == {b"b"}
            and viewed and next(reversed(keys)) == b"d" and list(reversed(copied.items()))[0] == (b"d", b"dee")):
        print("unexpected dict results", file=sys.stderr)
        return 1

    with tempfile.TemporaryDirectory() as folder:
        name = os.path.join(folder, "store.qorm")
        store.dump(name)
        store.dump(name.encode())
        store.dump(bytearray(name.encode()))
        store.dump(filename=name)
        store.dump(pathlib.Path(name))
        loaded = qorm.Qorm()
        loaded.load(name)
        loaded.load(name.encode())
        loaded.load(filename=pathlib.Path(name))
        loaded.load(pathlib.PurePosixPath(name))
    # True is the key 1, so it replaced b"one"; "name" came back as bytes.
    expected: list[tuple[int | bytes, int | bytes]] = [(1, 0), (b"name", b"text")]
    if pairs != expected or loaded.list() != pairs or not present or count != 2:
        print("unexpected contents:", text, file=sys.stderr)
        return 1
    if not (walked and same and subscripted == 1 and total > 0 and len(twin) == 0):
        print("unexpected access results", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
