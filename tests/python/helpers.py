"""Pieces shared by the Python tests: a store's observable state and a store
built from pairs, raw dump records for files the module itself would never
write, child interpreters for calls that might crash, another interpreter
version to import the module under, a harness that fails the interpreter's
allocations inside one call, and the build facts some tests depend on.

The tests import `qorm` from sys.path, so they run the same against the build
tree and against a pip-installed module.
"""
import functools
import gc
import glob
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import unittest

import qorm

try:
    import _testcapi
except ImportError:
    _testcapi = None

TYPE_INT = 0
TYPE_BYTES = 1


def snapshot(store):
    """Everything a caller can see of a store: its length and its pairs in order."""
    return len(store), store.list()


def store_of(pairs=(), removed=()):
    """A new store holding `pairs`, set in order, then without the keys in
    `removed`."""
    store = qorm.Qorm()
    for key, value in pairs:
        store.set(key, value)
    for key in removed:
        store.remove(key)
    return store


def store_with(pairs, removed=()):
    """A factory of fresh stores like store_of(pairs, removed), for tests that
    need a new one for every attempt."""
    return functools.partial(store_of, pairs, removed)


def int_data(number):
    """The 8 little-endian bytes the store keeps for an integer."""
    return number.to_bytes(8, "little")


def dump_record(key_tag, value_tag, key, value, key_length=None, value_length=None):
    """One dump record: '@', the two tags, the two u16 LE lengths, then the
    data. The lengths are those of the data unless given, for records whose
    header does not match what follows it."""
    return (b"@" + bytes([key_tag, value_tag])
            + struct.pack("<HH", len(key) if key_length is None else key_length,
                          len(value) if value_length is None else value_length)
            + key + value)


CHILD_TIMEOUT = 120


def child_env():
    """The environment of a child interpreter that imports this same qorm
    module, whether it came from the build tree or an installed copy."""
    env = dict(os.environ)
    # With PYTHONUNBUFFERED the child's stdout is never buffered, and a test
    # of how output interleaves could not fail.
    env.pop("PYTHONUNBUFFERED", None)
    module_dir = os.path.dirname(os.path.abspath(qorm.__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    return env


def child_command(code, *args):
    """The command line that runs `code` (dedented) with `args` as its
    sys.argv[1:], for subprocess.Popen with child_env()."""
    return [sys.executable, "-c", textwrap.dedent(code), *(str(arg) for arg in args)]


def run_child(code, *args, timeout=CHILD_TIMEOUT, text=True, **kwargs):
    """Runs `code` in a fresh interpreter that imports this same qorm module, so
    that a crash there fails one test instead of the whole run. `args` become
    the child's sys.argv[1:]; stdout and stderr are captured, as text unless
    `text` is false; other keywords (input, check, ...) go to subprocess.run."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(child_command(code, *args), env=child_env(), timeout=timeout, text=text,
                          **kwargs)


def find_python(version):
    """A CPython interpreter of `version` ("3.10", "3.11", "3.12"), found much
    as scripts/find-python finds the build's: `python<version>` on PATH if it
    runs (a pyenv shim fails when that version is not selected), then pyenv's
    installs, newest first. Unlike the build it does not take `python3` or
    /usr/bin/python3 for 3.11. None when there is none."""
    def release_number(path):
        release = path.split(os.sep)[-3]  # versions/<release>/bin/python3.11
        return [int(part) if part.isdigit() else -1 for part in release.split(".")]

    pyenv_root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    installs = glob.glob(os.path.join(pyenv_root, "versions", version + ".*", "bin", "python" + version))
    candidates = [shutil.which("python" + version)] + sorted(installs, key=release_number, reverse=True)
    probe = "import sys; print(sys.implementation.name, '%d.%d' % sys.version_info[:2])"
    for candidate in filter(None, candidates):
        try:
            answer = subprocess.run([candidate, "-E", "-s", "-c", probe], capture_output=True, text=True,
                                    timeout=60)
        except OSError:
            continue
        if answer.returncode == 0 and answer.stdout.split() == ["cpython", version]:
            return candidate
    return None


# For the tests that make the interpreter's allocators fail.
needs_set_nomemory = unittest.skipIf(_testcapi is None or not hasattr(_testcapi, "set_nomemory"),
                                     "needs _testcapi.set_nomemory")


def call_failing(call, args, start, stop):
    """Calls call(*args) with the interpreter's allocations start+1 .. stop
    failing (all from start+1 on when stop is 0); returns (result, error)."""
    set_nomemory, remove_mem_hooks = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    set_nomemory(start, stop)
    try:
        try:
            result = call(*args)
        finally:
            remove_mem_hooks()
    except Exception as error:
        return None, error
    return result, None


class InterpreterAllocationFailureCase(unittest.TestCase):
    """A base for tests that make the interpreter's allocators (which the
    store's records use too while hooks such as these are on them) fail
    inside one call, at every allocation the call makes. Each attempt runs on a fresh store and must either give
    exactly what the call gives without failures or raise a clean exception
    that leaves the store as it was: MemoryError, or RuntimeError with one of
    the allocation messages, caused by a MemoryError. Subclasses need
    @needs_set_nomemory."""

    ALLOCATION_MESSAGES = {"Could not allocate int object!", "Could not allocate bytes object!",
                           "Could not allocate list object!", "Could not allocate tuple object!"}
    LIMIT = 500

    def setUp(self):
        gc.collect()
        if gc.isenabled():
            gc.disable()
            self.addCleanup(gc.enable)

    def fail_each_allocation(self, make_store, call, make_args=tuple, allocations=None):
        """Runs call(store, *make_args()) on stores from make_store(), and
        fails each of its first `allocations` allocations alone, in turn.
        Without `allocations` it counts them first, by failing every
        allocation from the 1st, 2nd, ... on until the call succeeds; that
        needs a call that runs no Python code, since the interpreter cannot
        raise an exception through Python code when no allocation succeeds.
        Returns the messages of the single failures ("MemoryError" for one
        without a message)."""
        reference_store = make_store()
        reference = (call(reference_store, *make_args()), snapshot(reference_store))
        # Every result and snapshot stays alive: freeing their tuples would
        # refill the interpreter's free list of 2-tuples, and list() would
        # then take its tuples from there instead of allocating them.
        kept = []

        def attempt(start, stop):
            store, args = make_store(), make_args()
            before = snapshot(store)
            result, error = call_failing(call, (store, *args), start, stop)
            after = snapshot(store)
            kept.extend([before, result, after])
            if error is None:
                self.assertEqual((result, after), reference)
                return None
            self.assertEqual(after, before)
            if isinstance(error, MemoryError):
                return str(error) or "MemoryError"
            self.assertIsInstance(error, RuntimeError)
            self.assertIn(str(error), self.ALLOCATION_MESSAGES)
            self.assertIsInstance(error.__cause__, MemoryError)
            return str(error)

        if allocations is None:
            for allocations in range(self.LIMIT):
                with self.subTest(failing_from=allocations + 1):
                    if attempt(allocations, 0) is None:
                        break
            else:
                self.fail(f"still failing with {self.LIMIT} allocations allowed")
        seen = set()
        for start in range(allocations):
            with self.subTest(failing_only=start + 1):
                seen.add(attempt(start, start + 1))
        seen.discard(None)
        return seen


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
