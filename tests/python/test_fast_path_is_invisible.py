"""The fast call path is indistinguishable from pybind11's own dispatch.

The build makes a second copy of the module with the fast call path off
(plain/ in the build tree). call_transcript.py prints everything a caller can
observe of the methods (help(), names, docstrings, results, every error with
its type, message, cause and context, the store after each call) and runs
once against each module; the two transcripts must be equal line for line,
but for the lines that name the type of each class entry: pybind11 puts its
methods in instancemethods, and the fast path puts the fast methods in
method descriptors of its own.
"""
import ctypes
import os
import subprocess
import sys
import textwrap
import unittest

import qorm

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("QORM_BUILD_DIR")
PLAIN_DIR = os.path.join(BUILD_DIR, "plain") if BUILD_DIR else None

# Methods with a fast call path, whose class entries are QormMethods (more
# have one; every other entry stays pybind11's instancemethod).
FAST_METHODS = {"set", "get", "has", "remove", "__len__", "__contains__", "__getitem__", "__setitem__",
                "__delitem__", "keys", "__iter__"}
ENTRY_TYPE = "entry type "


def transcript(module_dir):
    env = dict(os.environ, PYTHONPATH=module_dir)
    child = subprocess.run([sys.executable, os.path.join(HERE, "call_transcript.py")], env=env,
                           capture_output=True, text=True, timeout=300)
    return child.returncode, child.stderr, child.stdout.splitlines()


def entry_types(lines):
    """The type of each class entry, by name, from its "entry type" line."""
    pairs = (line[len(ENTRY_TYPE):].split(" ") for line in lines if line.startswith(ENTRY_TYPE))
    return {name: kind for name, kind in pairs}


@unittest.skipUnless(PLAIN_DIR and os.path.isdir(PLAIN_DIR), "needs the build tree's plain module")
class FastCallTranscriptTest(unittest.TestCase):
    def test_transcripts_are_equal(self):
        fast_dir = os.path.dirname(os.path.abspath(qorm.__file__))
        fast = transcript(fast_dir)
        plain = transcript(PLAIN_DIR)
        self.assertEqual(fast[:2], (0, ""))
        self.assertEqual(plain[:2], (0, ""))
        sections = [line for line in plain[2] if line.startswith("## ")]
        self.assertEqual(sections, ["## class_facts", "## data_calls", "## argument_mismatches",
                                    "## access_calls", "## mapping_calls", "## wrong_selves", "## subclasses",
                                    "## misses", "## states", "## bound_methods", "## descriptors",
                                    "## replaced_methods", "## profiled_calls"])
        fast_types, plain_types = entry_types(fast[2]), entry_types(plain[2])
        self.assertEqual(plain_types, {name: "instancemethod" for name in plain_types})
        self.assertEqual(fast_types.keys(), plain_types.keys())
        self.assertLessEqual(set(fast_types.values()), {"QormMethod", "instancemethod"})
        self.assertLessEqual(FAST_METHODS, {name for name, kind in fast_types.items() if kind == "QormMethod"})
        for number, (fast_line, plain_line) in enumerate(zip(fast[2], plain[2]), 1):
            if fast_line != plain_line and not fast_line.startswith(ENTRY_TYPE):
                self.fail(f"line {number} differs:\n  fast:  {fast_line}\n  plain: {plain_line}")
        self.assertEqual(len(fast[2]), len(plain[2]))


class CallbackCycleTest(unittest.TestCase):
    """update() runs the other object's code; a cycle back into it made of C
    callables alone (functools.partial) ends in RecursionError, as it does
    through pybind11's dispatch, not in a C stack overflow. Each cycle runs
    in a child, against the module and, when the build has it, the plain
    one."""

    CYCLE = """
        import functools, qorm
        store = qorm.Qorm()
        class Other:
            pass
        other = Other()
        setattr(Other, {attribute!r}, functools.partial(qorm.Qorm.update, store, other))
        try:
            store.update(other)
        except RecursionError as error:
            print("RecursionError", error)
        """

    def test_cycles_end_in_recursion_error(self):
        for module_dir in module_dirs():
            for attribute in ("keys", "__iter__"):
                with self.subTest(attribute, module=os.path.basename(module_dir)):
                    child = run_against(module_dir, self.CYCLE.format(attribute=attribute))
                    self.assertEqual(child.returncode, 0, child.stderr)
                    self.assertEqual(child.stdout,
                                     "RecursionError maximum recursion depth exceeded while calling a Python object\n")


class ProfilerRemovedMidCallTest(unittest.TestCase):
    """Under CPython 3.11 a fast method tells a profiler of its call, and
    first makes the calling frame's frame object when the frame began before
    the profiler was set. That allocation can run a collection whose
    finalizer removes the profiler; the call then goes on unreported, as
    pybind11's own methods' calls do, instead of calling a profile function
    that is gone."""

    CALL = """
        import cProfile, gc, sys, qorm
        store = qorm.Qorm()
        store[1] = 2
        profiler = cProfile.Profile()
        class Garbage:
            def __del__(self):
                {remove}
        def call():
            gc.disable()
            garbage = Garbage()
            garbage.cycle = garbage
            del garbage
            gc.set_threshold(1)
            gc.enable()
            {add}
            return {call}
        print(call())
        """
    CASES = [
        ("sys.setprofile", "sys.setprofile(None)", "sys.setprofile(lambda *event: None)", "store.get(1)", "2"),
        ("cProfile", "profiler.disable()", "profiler.enable()", "1 in store.keys()", "True"),
    ]

    def test_the_call_goes_on_unreported(self):
        for module_dir in module_dirs():
            for name, remove, add, call, printed in self.CASES:
                with self.subTest(name, module=os.path.basename(module_dir)):
                    child = run_against(module_dir, self.CALL.format(remove=remove, add=add, call=call))
                    self.assertEqual((child.returncode, child.stderr), (0, ""))
                    self.assertEqual(child.stdout, printed + "\n")


def module_dirs():
    """The folder of the module under test and, when the build has it, the
    plain module's."""
    dirs = [os.path.dirname(os.path.abspath(qorm.__file__))]
    if PLAIN_DIR and os.path.isdir(PLAIN_DIR):
        dirs.append(PLAIN_DIR)
    return dirs


def run_against(module_dir, code):
    """Runs `code` (dedented) in a child interpreter that imports qorm from
    `module_dir`."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=dict(os.environ, PYTHONPATH=module_dir),
                          capture_output=True, text=True, timeout=120)


METHOD_DESCRIPTOR = 1 << 17  # Py_TPFLAGS_METHOD_DESCRIPTOR
HAVE_VECTORCALL = 1 << 11  # Py_TPFLAGS_HAVE_VECTORCALL
IMMUTABLE_TYPE = 1 << 8  # Py_TPFLAGS_IMMUTABLETYPE


@unittest.skipUnless(type(vars(qorm.Qorm)["get"]).__name__ == "QormMethod", "needs the fast call path")
class FastMethodTypeTest(unittest.TestCase):
    """What the transcript cannot compare: the entry type itself."""

    def test_the_interpreter_calls_it_as_a_method_descriptor(self):
        kind = type(vars(qorm.Qorm)["get"])
        self.assertEqual((kind.__module__, kind.__qualname__), ("qorm", "QormMethod"))
        for flag in (METHOD_DESCRIPTOR, HAVE_VECTORCALL, IMMUTABLE_TYPE):
            self.assertTrue(kind.__flags__ & flag, hex(flag))
        self.assertNotIn("QormMethod", dir(qorm))

    def test_only_the_module_makes_one(self):
        kind = type(vars(qorm.Qorm)["get"])
        for args in ((), (len,), (vars(qorm.Qorm)["get"].__func__,)):
            with self.subTest(args=args), self.assertRaisesRegex(TypeError, "cannot create"):
                kind(*args)
        with self.assertRaises(TypeError):
            class Derived(kind):
                pass
        with self.assertRaises(TypeError):
            kind.extra = 1


class CapsuleTest(unittest.TestCase):
    def test_every_method_capsule_has_pybind11s_name(self):
        # pybind11 tells a capsule that holds a function record by its name
        # (compared by address); a fast function's capsule carries the
        # record of the function it stands in for, under the same name.
        get_name = ctypes.pythonapi.PyCapsule_GetName
        get_name.argtypes = [ctypes.py_object]
        get_name.restype = ctypes.c_void_p
        names = {}
        for name, entry in vars(qorm.Qorm).items():
            function = getattr(entry, "__func__", None)
            if function is not None:
                names[name] = get_name(function.__self__)
        self.assertIn("list", names)  # a method pybind11 calls itself
        self.assertIn("get", names)
        self.assertEqual(set(names.values()), {names["list"]}, names)


if __name__ == "__main__":
    unittest.main()
