"""Filling a store in one call: update() from a dict against the Python loop
that does the same (`for k, v in d.items(): s[k] = v`) and against a dict's
own update() of the same pairs, the anchor any store can be held to; then
update() from another store and copy() beside dict.copy().

Usage (the qorm module importable, e.g. from a build tree):

    PYTHONPATH=build python3.10 bench/update_calls.py [--pairs N] [--repeat N]

Prints one line per case: milliseconds for each contender and the ratios
to the loop and to the dict. Each figure is the best of --repeat runs, each
into a fresh container (made before and freed after the timed call, so
neither is counted). Keys are ints, values 16-byte bytes. Standard library
only.
"""
import argparse
import gc
import time

import qorm

MULTIPLIER = 0x9E3779B97F4A7C15F39CC0605CEDC835
MASK = (1 << 128) - 1


def bytes16(i):
    return ((i * MULTIPLIER) & MASK).to_bytes(16, "little")


def loop(target, source):
    for key, value in source.items():
        target[key] = value


def best_ms(make_target, call, repeat):
    """The best time of call(target) over `repeat` fresh targets; what it
    returns is freed after the clock stops."""
    best = float("inf")
    for _ in range(repeat):
        target = make_target()
        gc.collect()
        start = time.perf_counter()
        result = call(target)
        best = min(best, time.perf_counter() - start)
        del target, result
    return best * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    source = {i: bytes16(i) for i in range(args.pairs)}
    replacing = {i: bytes16(i + 1) for i in range(args.pairs)}
    filled_store = qorm.Qorm()
    filled_store.update(source)

    print(f"qorm from {qorm.__file__}; {args.pairs:,} pairs, best of {args.repeat}")
    print(f"{'case':34} {'update':>9} {'loop':>9} {'dict':>9} {'/loop':>7} {'/dict':>7}")
    cases = [
        ("into an empty container", qorm.Qorm, dict, source),
        ("replacing every value", filled_store.copy, source.copy, replacing),
    ]
    for name, make_store, make_dict, pairs in cases:
        update = best_ms(make_store, lambda s: s.update(pairs), args.repeat)
        python_loop = best_ms(make_store, lambda s: loop(s, pairs), args.repeat)
        dictionary = best_ms(make_dict, lambda d: d.update(pairs), args.repeat)
        print(f"{name:34} {update:9.1f} {python_loop:9.1f} {dictionary:9.1f} "
              f"{update / python_loop:6.2f}x {update / dictionary:6.2f}x")

    # From a store: its records are copied straight from its table.
    from_store = best_ms(qorm.Qorm, lambda s: s.update(filled_store), args.repeat)
    from_dict = best_ms(dict, lambda d: d.update(source), args.repeat)
    print(f"{'update(another store)':34} {from_store:9.1f} {'':>9} {from_dict:9.1f} {'':>7} "
          f"{from_store / from_dict:6.2f}x")
    copy_store = best_ms(lambda: filled_store, lambda s: s.copy(), args.repeat)
    copy_dict = best_ms(lambda: source, lambda d: d.copy(), args.repeat)
    print(f"{'copy()':34} {copy_store:9.1f} {'':>9} {copy_dict:9.1f} {'':>7} {copy_store / copy_dict:6.2f}x")


if __name__ == "__main__":
    main()
