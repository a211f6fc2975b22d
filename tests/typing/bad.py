"""A wrongly typed program using qorm.

scripts/check-stubs type-checks it with mypy --strict against the installed
stubs, where it must be refused: each line that ends in an "error:" comment
must get an error with the code the comment names, and no other line may
get one.
"""
import pathlib

import qorm

store = qorm.Qorm(1)  # error: call-arg
store.set(1.5, b"x")  # error: arg-type
store.set(1, None)  # error: arg-type
store.set(bytearray(b"key"), 1)  # error: arg-type
store.set(key=1, value=2)  # error: call-arg
store.get()  # error: call-arg
store.has([1])  # error: arg-type
missing = 1.5 in store  # error: operator
text: str = store.get(1)  # error: assignment
store.get(1).decode()  # error: union-attr
first_key: bytes = store.list()[0][0]  # error: assignment
store.load()  # error: call-overload
store.dump(None)  # error: call-overload
store.load(3)  # error: call-overload
store.dump(path=pathlib.Path("out"))  # error: call-overload
store.items(1)  # error: call-arg
store.loads("text")  # error: arg-type
store[1.5] = 1  # error: index
first: bytes = next(iter(store))  # error: assignment
store.values().decode()  # error: attr-defined
store.dumps(b"")  # error: call-arg
store.update(1)  # error: call-overload
store.update({1.5: 1})  # error: dict-item
store.update([(1, None)])  # error: list-item
store.pop()  # error: call-overload
store.setdefault(1)  # error: call-arg
store.popitem(1)  # error: call-arg
store.keys()[0]  # error: index
union = store | 5  # error: operator
twin: bytes = store.copy()  # error: assignment
