"""A first look at qorm: store, read, test and remove pairs, then save them.

Run it with the built module on the path, e.g. `make demo`, or
`PYTHONPATH=build "$(scripts/find-python)" examples/quickstart.py` after
`make build`, from the top of the checkout (find-python names the
interpreter the build was made for).
"""

import os
import tempfile

import qorm


def show(label, value):
    print(f"  {label:<44} {value!r}")


def main():
    store = qorm.Qorm()

    print("Storing four pairs (keys and values are int or bytes/str):")
    store.set(b"apple", 3)
    store.set("banana", b"yellow")  # str is stored as its UTF-8 bytes
    store.set(42, "forty-two")
    store.set(2**64 - 1, 0)  # integers run from 0 to 2**64 - 1
    show("len(store)", len(store))

    print("Reading them back:")
    show("store.get(b'apple')", store.get(b"apple"))
    show("store.get('banana')", store.get("banana"))
    show("store.get(42)  (str comes back as bytes)", store.get(42))
    show("store.get(b'banana')  (same key)", store.get(b"banana"))

    print("Testing for keys:")
    show("'apple' in store", "apple" in store)
    show("store.has(7)", store.has(7))

    print("Replacing a value keeps the pair's place; pairs stay in insertion order:")
    store.set(b"apple", 4)
    show("store.list()", store.list())

    print("Removing a key:")
    store.remove(42)
    show("42 in store", 42 in store)
    show("len(store)", len(store))
    try:
        store.get(42)
    except KeyError as error:
        show("store.get(42) raises KeyError", error.args[0])

    if hasattr(qorm.Qorm, "dump"):
        print("Saving to a file and loading it into a new store:")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "pairs.qorm")
            store.dump(path)
            copy = qorm.Qorm()
            copy.load(path)
            show("file size in bytes", os.path.getsize(path))
            show("copy.list() == store.list()", copy.list() == store.list())


if __name__ == "__main__":
    main()
