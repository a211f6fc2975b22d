"""Per-call cost of the dict-like access of a store against a dict doing the
same, at 1,000 pairs of 16-byte keys and values looked up with equal but
distinct key objects.

Usage (the qorm module importable, e.g. from a build tree):

    PYTHONPATH=build "$(scripts/find-python)" bench/access_calls.py [--repeat N]

Prints one line per operation: nanoseconds per call (per pair for the
walks) for qorm and for the dict, and their ratio. Each figure is the best
of N repetitions, so a shared machine disturbs it less. Standard library
only.
"""
import argparse
import timeit

import qorm

PAIRS = 1000
MULTIPLIER = 0x9E3779B97F4A7C15F39CC0605CEDC835
MASK = (1 << 128) - 1


def bytes16(i, salt):
    return (((i * 2 + salt) * MULTIPLIER) & MASK).to_bytes(16, "little")


def fresh_copies(keys):
    # Equal but distinct objects, as keys read from elsewhere would be.
    return [bytes(bytearray(key)) for key in keys]


# Each entry: name, statement per step, how many steps one run of it makes.
# `c` is the container; `ks` the probe keys, `vs` their values.
OPERATIONS = [
    ("c[k]", "for k in ks: c[k]", PAIRS),
    ("c[k] = v (replace)", "for k, v in zip(ks, vs): c[k] = v", PAIRS),
    ("del c[k]; c[k] = v", "for k, v in zip(ks, vs):\n    del c[k]\n    c[k] = v", PAIRS),
    ("k in c", "for k in ks: k in c", PAIRS),
    ("len(c)", "for k in ks: len(c)", PAIRS),
    ("for k in c.keys()", "for k in c.keys(): pass", PAIRS),
    ("for k, v in c.items()", "for k, v in c.items(): pass", PAIRS),
    ("for v in c.values()", "for v in c.values(): pass", PAIRS),
    ("for k in c", "for k in c: pass", PAIRS),
    ("c.keys()", "c.keys()", 1),
    ("c.clear() of an empty one", "c.clear()", 1),
]


def best_ns(statement, container, keys, values, steps, repeat, number):
    namespace = {"c": container, "ks": keys, "vs": values}
    timer = timeit.Timer(statement, globals=namespace)
    return min(timer.repeat(repeat=repeat, number=number)) / number / steps * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()

    keys = [bytes16(i, 0) for i in range(PAIRS)]
    values = [bytes16(i, 1) for i in range(PAIRS)]
    probe_keys = fresh_copies(keys)
    store = qorm.Qorm()
    for key, value in zip(keys, values):
        store[key] = value
    dictionary = dict(zip(keys, values))

    print(f"qorm from {qorm.__file__}")
    print(f"{'operation':28} {'qorm ns':>9} {'dict ns':>9} {'ratio':>7}")
    for name, statement, steps in OPERATIONS:
        number = 200 if steps > 1 else 200_000
        if name.startswith("c.clear"):
            figures = [best_ns(statement, c, probe_keys, values, steps, args.repeat, number)
                       for c in (qorm.Qorm(), {})]
        else:
            figures = [best_ns(statement, c, probe_keys, values, steps, args.repeat, number)
                       for c in (store, dictionary)]
        print(f"{name:28} {figures[0]:9.1f} {figures[1]:9.1f} {figures[0] / figures[1]:6.2f}x")


if __name__ == "__main__":
    main()
