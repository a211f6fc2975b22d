"""Pieces shared by the Python tests: a store's observable state, raw dump
records for files the module itself would never write, child interpreters for
calls that might crash, and the build facts some tests depend on.

The tests import `qorm` from sys.path, so they run the same against the build
tree and against a pip-installed module.
"""
import os
import struct
import subprocess
import sys

import qorm

TYPE_INT = 0
TYPE_BYTES = 1


def snapshot(store):
    """Everything a caller can see of a store: its length and its pairs in order."""
    return len(store), store.list()


def int_data(number):
    """The 8 little-endian bytes the store keeps for an integer."""
    return number.to_bytes(8, "little")


def dump_record(key_tag, value_tag, key, value):
    """One dump record: '@', the two tags, the two u16 LE lengths, then the data."""
    return b"@" + bytes([key_tag, value_tag]) + struct.pack("<HH", len(key), len(value)) + key + value


def run_child(code, timeout=120, args=()):
    """Runs `code` in a fresh interpreter that imports this same qorm module, so
    that a crash there fails one test instead of the whole run. `args` become
    the child's sys.argv[1:]."""
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(qorm.__file__))
    search_path = [module_dir]
    if env.get("PYTHONPATH"):
        search_path.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(search_path)
    return subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True,
                          text=True, timeout=timeout)


def running_under_asan():
    """True in the sanitizer build. There the store allocates on the C heap and
    AddressSanitizer holds freed blocks in quarantine, which changes what the
    allocation-failure and memory-growth tests can observe."""
    try:
        with open("/proc/self/maps") as maps:
            mapped = maps.read()
    except OSError:
        return False
    # GCC's runtime is libasan; clang's is libclang_rt.asan.
    return "libasan" in mapped or "libclang_rt.asan" in mapped


def resident_bytes():
    """The process's resident set size, from /proc/self/statm."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
