"""The module and its class: what `import qorm` provides, the method table and
its generated signatures, how stores are constructed, the interpreter-version
check, and methods called on an object whose __init__ never ran.
"""
import gc
import os
import pydoc
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import qorm

from helpers import TYPE_BYTES, dump_record, find_python, needs_set_nomemory, run_child, running_under_asan, snapshot

# Method names in registration order; the file methods sit between remove and
# __len__.
DATA_METHODS_BEFORE_FILES = ["__init__", "set", "get", "has", "remove"]
FILE_METHODS = ["dump", "load"]
DATA_METHODS_AFTER_FILES = ["__len__", "__contains__", "list"]
# Registered after the first methods, in this order.
ACCESS_METHODS = ["keys", "values", "items", "__iter__", "__getitem__", "__setitem__",
                  "__delitem__", "clear", "dumps", "loads", "__reduce__", "__setstate__", "__reversed__"]
# The dict methods, registered last, in this order.
MAPPING_METHODS = ["pop", "popitem", "setdefault", "update", "copy", "__or__", "__ior__"]
# Registered after every other method.
LAST_METHODS = ["reserve"]


class ModuleTest(unittest.TestCase):
    def test_module_exposes_only_the_class(self):
        self.assertEqual([name for name in dir(qorm) if not name.startswith("__")], ["Qorm"])
        self.assertEqual(qorm.Qorm.__module__, "qorm")
        self.assertEqual(repr(qorm.Qorm), "<class 'qorm.Qorm'>")
        self.assertIsNone(qorm.__doc__)
        self.assertIsNone(qorm.Qorm.__doc__)

    def test_version_is_the_one_the_package_declares(self):
        # pyproject.toml holds the version pip reports; the build copies it
        # into the module. It sits beside the tests in a checkout and in an
        # sdist.
        pyproject = os.path.join(os.path.dirname(__file__), "..", "..", "pyproject.toml")
        if not os.path.exists(pyproject):
            self.skipTest("no pyproject.toml beside the tests")
        with open(pyproject, encoding="utf-8") as f:
            declared = [line.split('"')[1] for line in f if line.startswith("version = ")]
        self.assertEqual([qorm.__version__], declared)

    def test_class_defines_the_method_table_in_registration_order(self):
        expected = (DATA_METHODS_BEFORE_FILES + FILE_METHODS + DATA_METHODS_AFTER_FILES + ACCESS_METHODS
                    + MAPPING_METHODS + LAST_METHODS)
        # No comparison or hashing of its own: the class dictionary holds the
        # method table and nothing else.
        defined = [name for name in vars(qorm.Qorm) if name not in ("__doc__", "__module__")]
        self.assertEqual(defined, expected)

    def test_generated_signatures(self):
        signatures = {
            "__init__": "__init__(self: qorm.Qorm) -> None",
            "set": "set(self: qorm.Qorm, arg0: object, arg1: object) -> None",
            "get": "get(self: qorm.Qorm, arg0: object) -> object",
            "has": "has(self: qorm.Qorm, arg0: object) -> bool",
            "remove": "remove(self: qorm.Qorm, arg0: object) -> None",
            "__len__": "__len__(self: qorm.Qorm) -> int",
            "__contains__": "__contains__(self: qorm.Qorm, arg0: object) -> bool",
            "list": "list(self: qorm.Qorm) -> list",
            "keys": "keys(self: qorm.Qorm) -> KeysView",
            "values": "values(self: qorm.Qorm) -> ValuesView",
            "items": "items(self: qorm.Qorm) -> ItemsView",
            "__iter__": "__iter__(self: qorm.Qorm) -> Iterator",
            "__getitem__": "__getitem__(self: qorm.Qorm, arg0: object) -> object",
            "__setitem__": "__setitem__(self: qorm.Qorm, arg0: object, arg1: object) -> None",
            "__delitem__": "__delitem__(self: qorm.Qorm, arg0: object) -> None",
            "clear": "clear(self: qorm.Qorm) -> None",
            "dumps": "dumps(self: qorm.Qorm) -> bytes",
            "loads": "loads(self: qorm.Qorm, arg0: buffer) -> None",
            "__reduce__": "__reduce__(self: qorm.Qorm) -> tuple",
            "__setstate__": "__setstate__(self: qorm.Qorm, arg0: object) -> None",
            "__reversed__": "__reversed__(self: qorm.Qorm) -> Iterator",
            "pop": "pop(*args, **kwargs)\nOverloaded function.\n\n"
                   "1. pop(self: qorm.Qorm, arg0: object) -> object\n\n"
                   "2. pop(self: qorm.Qorm, arg0: object, arg1: object) -> object",
            "popitem": "popitem(self: qorm.Qorm) -> tuple",
            "setdefault": "setdefault(self: qorm.Qorm, arg0: object, arg1: object) -> object",
            "update": "update(*args, **kwargs)\nOverloaded function.\n\n"
                      "1. update(self: qorm.Qorm, **kwargs) -> None\n\n"
                      "2. update(self: qorm.Qorm, arg0: object, **kwargs) -> None",
            "copy": "copy(self: qorm.Qorm) -> qorm.Qorm",
            "__or__": "__or__(self: qorm.Qorm, arg0: object) -> object",
            "__ior__": "__ior__(self: qorm.Qorm, arg0: object) -> object",
            "reserve": "reserve(self: qorm.Qorm, arg0: object) -> None",
        }
        for name, signature in signatures.items():
            with self.subTest(name):
                self.assertEqual(getattr(qorm.Qorm, name).__doc__, signature + "\n")


    def test_help_text(self):
        # The parts of help(qorm.Qorm) that belong to the data and file
        # methods, exactly as pydoc renders them.
        blocks = [
            "class Qorm(pybind11_builtins.pybind11_object)\n"
            " |  Method resolution order:\n"
            " |      Qorm\n"
            " |      pybind11_builtins.pybind11_object\n"
            " |      builtins.object\n",
            " |  __contains__(...)\n"
            " |      __contains__(self: qorm.Qorm, arg0: object) -> bool\n",
            " |  __init__(...)\n"
            " |      __init__(self: qorm.Qorm) -> None\n",
            " |  __len__(...)\n"
            " |      __len__(self: qorm.Qorm) -> int\n",
            " |  get(...)\n"
            " |      get(self: qorm.Qorm, arg0: object) -> object\n",
            " |  has(...)\n"
            " |      has(self: qorm.Qorm, arg0: object) -> bool\n",
            " |  list(...)\n"
            " |      list(self: qorm.Qorm) -> list\n",
            " |  remove(...)\n"
            " |      remove(self: qorm.Qorm, arg0: object) -> None\n",
            " |  set(...)\n"
            " |      set(self: qorm.Qorm, arg0: object, arg1: object) -> None\n",
            " |  Static methods inherited from pybind11_builtins.pybind11_object:\n"
            " |  \n"
            " |  __new__(*args, **kwargs) from pybind11_builtins.pybind11_type\n"
            " |      Create and return a new object.  See help(type) for accurate signature.\n",
            " |  dump(...)\n"
            " |      dump(*args, **kwargs)\n"
            " |      Overloaded function.\n"
            " |      \n"
            " |      1. dump(self: qorm.Qorm, filename: str = '') -> None\n"
            " |      \n"
            " |      2. dump(self: qorm.Qorm, filename: os.PathLike) -> None\n",
            " |  load(...)\n"
            " |      load(*args, **kwargs)\n"
            " |      Overloaded function.\n"
            " |      \n"
            " |      1. load(self: qorm.Qorm, filename: str) -> None\n"
            " |      \n"
            " |      2. load(self: qorm.Qorm, filename: os.PathLike) -> None\n",
        ]
        text = pydoc.render_doc(qorm.Qorm, renderer=pydoc.plaintext)
        for block in blocks:
            with self.subTest(block.splitlines()[0]):
                self.assertIn(block, text)


class WrongSelfTest(unittest.TestCase):
    """A method called through the class with an object that is not a store
    raises the argument-mismatch TypeError; each call runs in a child, since
    a `self` let through would crash it."""

    CALLS = {
        "set": "(1, b'v')",
        "get": "(1,)",
        "has": "(1,)",
        "remove": "(1,)",
        "__len__": "()",
        "__contains__": "(1,)",
        "list": "()",
        "dump": "('/nonexistent/folder/file',)",
        "load": "('/nonexistent/folder/file',)",
        "__setstate__": "(b'',)",
        "__reversed__": "()",
        "pop": "(1, None)",
        "popitem": "()",
        "setdefault": "(1, b'v')",
        "update": "({1: 2},)",
        "copy": "()",
        "__or__": "({},)",
        "__ior__": "({},)",
        "reserve": "(10,)",
    }

    def test_every_method_refuses_an_object_that_is_not_a_store(self):
        code = textwrap.dedent("""
            import sys, qorm
            name, args = sys.argv[1], eval(sys.argv[2])
            method = getattr(qorm.Qorm, name)
            for wrong in (None, 1, b"k", object(), qorm.Qorm):
                try:
                    method(wrong, *args)
                except TypeError as error:
                    print(str(error).split(".", 1)[0])
                else:
                    print("no error")
            """)
        for name, args in self.CALLS.items():
            with self.subTest(name):
                child = run_child(code, name, args)
                self.assertEqual((child.returncode, child.stderr), (0, ""))
                self.assertEqual(child.stdout,
                                 f"{name}(): incompatible function arguments\n" * 5)


class ConstructionTest(unittest.TestCase):
    def test_new_store_is_empty(self):
        store = qorm.Qorm()
        self.assertEqual(snapshot(store), (0, []))

    def test_constructor_takes_no_arguments(self):
        with self.assertRaises(TypeError) as raised:
            qorm.Qorm(1)
        self.assertEqual(str(raised.exception),
                         "__init__(): incompatible constructor arguments. The following argument "
                         "types are supported:\n    1. qorm.Qorm()\n\nInvoked with: 1")
        with self.assertRaisesRegex(TypeError, r"^__init__\(\): incompatible constructor arguments"):
            qorm.Qorm(size=1)

    def test_subclass_must_call_the_base_init(self):
        class Forgetful(qorm.Qorm):
            def __init__(self):
                pass

        class Careful(qorm.Qorm):
            def __init__(self):
                super().__init__()

        with self.assertRaises(TypeError) as raised:
            Forgetful()
        self.assertEqual(str(raised.exception),
                         "qorm.Qorm.__init__() must be called when overriding __init__")
        store = Careful()
        store.set(1, b"a")
        self.assertEqual(store.get(1), b"a")

    def test_instances_take_no_attributes(self):
        store = qorm.Qorm()
        with self.assertRaises(AttributeError):
            store.x = 1
        self.assertFalse(hasattr(store, "__dict__"))

    def test_second_init_changes_nothing(self):
        store = qorm.Qorm()
        store.set(1, b"a")
        store.set(b"k", 2)
        store.remove(1)
        store.set(3, b"c")
        before = snapshot(store)
        self.assertIsNone(store.__init__())
        self.assertEqual(snapshot(store), before)

    def test_stores_are_independent(self):
        first, second = qorm.Qorm(), qorm.Qorm()
        first.set(1, b"first")
        second.set(2, b"second")
        self.assertNotIn(2, first)
        self.assertNotIn(1, second)
        self.assertNotEqual(first, second)
        del first
        gc.collect()
        self.assertEqual(snapshot(second), (1, [(2, b"second")]))

    def test_data_methods_take_positional_arguments_only(self):
        calls = [
            ("set", (), {"key": 1, "value": 2}),
            ("set", (1,), {"arg1": 2}),
            ("get", (), {"key": 1}),
            ("has", (), {"arg0": 1}),
            ("remove", (), {"key": 1}),
            ("set", (1,), {}),
            ("get", (), {}),
            ("set", (1, 2, 3), {}),
        ]
        store = qorm.Qorm()
        store.set(1, b"a")
        before = snapshot(store)
        for name, args, kwargs in calls:
            with self.subTest(name=name, args=args, kwargs=kwargs):
                with self.assertRaisesRegex(TypeError, rf"^{name}\(\): incompatible function arguments"):
                    getattr(store, name)(*args, **kwargs)
                self.assertEqual(snapshot(store), before)


# Makes allocations fail from the n-th on (or only the n-th) while an object
# is made in each of the ways there are, each subclass new so that pybind11's
# cache of its bases is filled under the failure too. Whatever was made must
# work; everything else must be MemoryError.
CONSTRUCTION_UNDER_FAILURE = """
import _testcapi, gc, qorm
def makers():
    class Sub(qorm.Qorm):
        pass
    class OwnNew(qorm.Qorm):
        def __new__(cls):
            return super().__new__(cls)
        def __init__(self):
            super().__init__()
    return {
        "Qorm()": (qorm.Qorm, True),
        "Qorm.__new__(Qorm)": (lambda: qorm.Qorm.__new__(qorm.Qorm), False),
        "Sub()": (Sub, True),
        "Sub.__new__(Sub)": (lambda: Sub.__new__(Sub), False),
        "OwnNew()": (OwnNew, True),
    }
outcomes = {}
for failing_count in (1, 0):
    for start in range(40):
        for name, (make, constructed) in makers().items():
            _testcapi.set_nomemory(start, start + failing_count if failing_count else 0)
            try:
                try:
                    made = make()
                finally:
                    _testcapi.remove_mem_hooks()
            except MemoryError:
                outcomes.setdefault(name, set()).add("MemoryError")
                continue
            if constructed:
                made.set(1, b"v")
                assert made.list() == [(1, b"v")]
            else:
                try:
                    made.get(1)
                except TypeError:
                    pass
                else:
                    raise AssertionError("a store without __init__ answered")
            outcomes.setdefault(name, set()).add("made")
            del made
            gc.collect()
for name, seen in outcomes.items():
    print(name, sorted(seen))
"""


class ConstructionUnderAllocationFailureTest(unittest.TestCase):
    @needs_set_nomemory
    def test_failed_allocations_raise_memory_error(self):
        child = run_child(CONSTRUCTION_UNDER_FAILURE)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout.splitlines(), [
            f"{name} ['MemoryError', 'made']"
            for name in ("Qorm()", "Qorm.__new__(Qorm)", "Sub()", "Sub.__new__(Sub)", "OwnNew()")])


# Calls that no overload takes, made while a few of the interpreter's
# allocations fail, from each point of the call on: pybind11 builds the
# message of the refusal from the arguments, and where that fails the
# failure must come out as an exception, not end the process.
REFUSED_CALLS_UNDER_FAILURE = """
import gc, sys, _testcapi, qorm
store = qorm.Qorm()
store.set(1, b"x")
calls = {
    "Qorm(abc=1)": lambda: qorm.Qorm(abc=1),
    "get(k=1)": lambda: store.get(k=1),
    "set(key=1, value=2)": lambda: store.set(key=1, value=2),
    "dump(name='x')": lambda: store.dump(name="x"),
    "reserve(n=1)": lambda: store.reserve(n=1),
    "update(1, 2, x=3)": lambda: store.update(1, 2, x=3),
}
gc.disable()
# Three failures at a time, then, where pybind11's assertions are off, one
# at a time with the interpreter's free lists of small tuples empty, so that
# the tuples pybind11 makes for the message are allocated (where they cannot
# be, pybind11 fails with an assertion in a build that checks them).
windows = [(start, start + 3) for start in range(30)]
if sys.argv[1] == "single":
    windows += [(start, start + 1) for start in range(30)]
for name, call in calls.items():
    seen = set()
    for start, stop in windows:
        held = [(n,) * size for size in (1, 2, 3) for n in range(2100)] if stop == start + 1 else None
        _testcapi.set_nomemory(start, stop)
        try:
            try:
                call()
            finally:
                _testcapi.remove_mem_hooks()
        except Exception as error:
            seen.add(type(error).__name__)
        del held
    print(name, sorted(seen))
"""


class RefusedCallUnderAllocationFailureTest(unittest.TestCase):
    @needs_set_nomemory
    def test_a_refusal_that_cannot_be_built_raises(self):
        child = run_child(REFUSED_CALLS_UNDER_FAILURE, "three" if running_under_asan() else "single")
        self.assertEqual(child.returncode, 0, child.stderr)
        lines = child.stdout.splitlines()
        self.assertEqual(len(lines), 6, child.stdout)
        for line in lines:
            self.assertTrue(line.endswith("['MemoryError', 'TypeError']"), line)


# Fails the N-th allocation of the module's import, from the start, and
# reports what the import raised; a fresh process for each N, as a failed
# import leaves pybind11's registry as far as it got.
IMPORT_UNDER_FAILURE = """
import sys, _testcapi, importlib.util
found = importlib.util.find_spec("qorm")
_testcapi.set_nomemory(int(sys.argv[1]), int(sys.argv[1]) + 1)
try:
    found.loader.create_module(found)
    outcome = "imported"
except BaseException as error:
    outcome = type(error).__name__
_testcapi.remove_mem_hooks()
print(outcome)
"""


class ModuleEntryTest(unittest.TestCase):
    """The module is made once per process, in the main interpreter."""

    def test_the_same_file_loaded_under_another_name_is_refused(self):
        # The module made first goes on working, and imports again.
        child = run_child("""
            import importlib.util, sys, qorm
            elsewhere = importlib.util.spec_from_file_location("elsewhere.qorm", qorm.__file__)
            try:
                importlib.util.module_from_spec(elsewhere)
            except ImportError as error:
                print(error)
            del sys.modules["qorm"]
            import qorm as again
            store = again.Qorm()
            store[1] = 2
            print(again is not qorm, type(store) is qorm.Qorm, store.list())
            """)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout.splitlines(), [
            "qorm: the module is already loaded in this process, under another name or from another file",
            "True True [(1, 2)]"])

    def test_a_first_import_in_a_subinterpreter_is_refused(self):
        # It would wait for good; once the main interpreter imported the
        # module, subinterpreters take it too.
        child = run_child("""
            import _xxsubinterpreters as interpreters
            first = interpreters.create()
            try:
                interpreters.run_string(first, "import qorm")
            except interpreters.RunFailedError as error:
                print(str(error).endswith("qorm: the first import in a process must be made in the main interpreter"))
            import qorm
            second = interpreters.create()
            interpreters.run_string(second, "import qorm; s = qorm.Qorm(); s[1] = 2; assert s.list() == [(1, 2)]")
            print(qorm.Qorm().list())
            """, timeout=60)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout, "True\n[]\n")

    @needs_set_nomemory
    # In a build with assertions (the sanitizer build), pybind11's own
    # assertion that no error is pending ends the process first.
    @unittest.skipIf(running_under_asan(), "pybind11's assertions end the process")
    def test_running_out_of_memory_while_pybind11_sets_up_fails_the_import(self):
        # The first allocations of the import make pybind11's internals and
        # the module object, outside the try block that PYBIND11_MODULE
        # puts around the rest: a failure there ended the process.
        outcomes = set()
        for start in range(50):
            with self.subTest(failing=start):
                child = run_child(IMPORT_UNDER_FAILURE, start)
                self.assertEqual(child.returncode, 0, child.stderr)
                outcomes.add(child.stdout.strip())
        self.assertLessEqual(outcomes, {"imported", "ImportError", "MemoryError"})
        self.assertIn("ImportError", outcomes)


class InterpreterVersionTest(unittest.TestCase):
    """The module is built for one interpreter version; under any other,
    pybind11's own version check refuses it. A module whose binary named a
    function that the other version does not export would fail earlier, with
    an undefined symbol, so each other version found is tried."""

    def test_import_under_another_python_fails_with_the_version_message(self):
        built_for = "%d.%d" % sys.version_info[:2]
        others = {version: find_python(version) for version in ("3.10", "3.11", "3.12")
                  if version != built_for}
        if not any(others.values()):
            self.skipTest(f"needs another CPython ({', '.join(others)}: python3.X on PATH or a "
                          "pyenv install) to import under")
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(qorm.__file__, os.path.join(folder, "qorm.so"))
            code = textwrap.dedent(f"""
                import sys
                sys.path.insert(0, {folder!r})
                try:
                    import qorm
                except ImportError as error:
                    print(repr((str(error), sys.version)))
                """)
            for version, python in others.items():
                if python is None:
                    continue
                with self.subTest(version=version):
                    child = subprocess.run([python, "-E", "-s", "-c", code], capture_output=True,
                                           text=True, timeout=60)
                    self.assertEqual(child.returncode, 0, child.stderr)
                    self.assertTrue(child.stdout, "the module imported")
                    message, running = eval(child.stdout)
                    self.assertTrue(running.startswith(version + "."), running)
                    self.assertEqual(message, f"Python version mismatch: module was compiled for Python "
                                              f"{built_for}, but the interpreter version is incompatible: "
                                              f"{running}.")


SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FLOOR_MESSAGE = "needs pybind11 2.10.2 or a later 2.10.x"


@unittest.skipUnless(os.path.isfile(os.path.join(SOURCE_DIR, "module", "pybind.hpp")),
                     "needs the source tree beside these tests")
class PybindFloorTest(unittest.TestCase):
    """The build refuses a pybind11 that lacks what the module uses, with a
    message that says which versions it takes: in the header every source of
    the module includes, and in CMake's configure step. Both are shown a
    stand-in pybind11 of the version in question."""

    @staticmethod
    def tool_env():
        """The environment for the compiler and CMake: without a sanitizer
        runtime preloaded into this interpreter, which they are not built
        for."""
        return {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}

    def test_the_header_refuses_versions_before_2_10_2(self):
        compiler = shutil.which("c++") or shutil.which("g++")
        if compiler is None:
            self.skipTest("no C++ compiler")
        later_series = "needs pybind11 2.10.x, 2.10.2 or later"
        cases = [
            # (version, PYBIND11_VERSION_HEX or None, the refusal or None)
            ("2.10.0", None, FLOOR_MESSAGE),
            ("2.10.1", "0x020A0100", FLOOR_MESSAGE),
            ("2.10.1", None, FLOOR_MESSAGE),
            ("2.10.2", "0x020A0200", None),
            ("2.10.3", None, None),
            ("2.11.0", "0x020B0000", later_series),
            ("2.9.2", None, later_series),
        ]
        for version, hex_version, refusal in cases:
            with self.subTest(version, hex=hex_version), tempfile.TemporaryDirectory() as folder:
                major, minor, patch = version.split(".")
                os.mkdir(os.path.join(folder, "pybind11"))
                with open(os.path.join(folder, "pybind11", "pybind11.h"), "w") as header:
                    header.write(f"#define PYBIND11_VERSION_MAJOR {major}\n#define PYBIND11_VERSION_MINOR {minor}\n"
                                 f"#define PYBIND11_VERSION_PATCH {patch}\n")
                    if hex_version:
                        header.write(f"#define PYBIND11_VERSION_HEX {hex_version}\n")
                source = os.path.join(folder, "source.cpp")
                with open(source, "w") as source_file:
                    source_file.write('#include "%s"\n' % os.path.join(SOURCE_DIR, "module", "pybind.hpp"))
                child = subprocess.run([compiler, "-fsyntax-only", "-I", folder, source], capture_output=True,
                                       text=True, timeout=120, env=self.tool_env())
                if refusal is None:
                    self.assertEqual((child.returncode, child.stderr), (0, ""))
                else:
                    self.assertNotEqual(child.returncode, 0)
                    self.assertIn("#error \"qorm " + refusal, child.stderr)

    def test_configure_refuses_versions_before_2_10_2(self):
        cmake = shutil.which("cmake")
        if cmake is None:
            self.skipTest("no cmake")
        for version in ("2.10.0", "2.10.1"):
            with self.subTest(version), tempfile.TemporaryDirectory() as folder:
                config = os.path.join(folder, "pybind11")
                os.mkdir(config)
                with open(os.path.join(config, "pybind11Config.cmake"), "w") as file:
                    file.write(f"set(pybind11_VERSION {version})\n")
                with open(os.path.join(config, "pybind11ConfigVersion.cmake"), "w") as file:
                    file.write(f"set(PACKAGE_VERSION {version})\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
                child = subprocess.run([cmake, "-S", SOURCE_DIR, "-B", os.path.join(folder, "build"),
                                        "-Dpybind11_DIR=" + config, "-DPython_EXECUTABLE=" + sys.executable,
                                        "-DQORM_TESTS=OFF"], capture_output=True, text=True, timeout=300,
                                       env=self.tool_env())
                self.assertNotEqual(child.returncode, 0)
                output = " ".join((child.stdout + child.stderr).split())
                self.assertIn(f"qorm: {FLOOR_MESSAGE}, but found {version}", output)


class UninitialisedObjectTest(unittest.TestCase):
    """Qorm.__new__(Qorm) makes an object without a store. Every method on it
    must raise TypeError; each runs in a child so that a crash fails only its
    own case."""

    CALLS = {
        "set": "store.set(1, b'v')",
        "get": "store.get(1)",
        "has": "store.has(1)",
        "remove": "store.remove(1)",
        "__len__": "len(store)",
        "__contains__": "1 in store",
        "list": "store.list()",
        "keys": "store.keys()",
        "values": "store.values()",
        "items": "store.items()",
        "__iter__": "iter(store)",
        "__getitem__": "store[1]",
        "__setitem__": "store[1] = b'v'",
        "__delitem__": "del store[1]",
        "clear": "store.clear()",
        "dumps": "store.dumps()",
        "loads": "store.loads(b'')",
        "__reduce__": "store.__reduce__()",
        "__reversed__": "reversed(store)",
        "reserve": "store.reserve(10)",
        "pickle": "pickle.dumps(store)",
        "copy": "copy.copy(store)",
        "pop": "store.pop(1)",
        "pop with a default": "store.pop(1, None)",
        "popitem": "store.popitem()",
        "setdefault": "store.setdefault(1, b'v')",
        "update": "store.update({1: 2})",
        "update by keyword": "store.update(a=1)",
        "copy method": "store.copy()",
        "|": "store | {}",
        "| of a type update cannot take": "store | 5",
        "|=": "store |= {}",
        "update of a store from it": "qorm.Qorm().update(store)",
        "| of a store with it": "qorm.Qorm() | store",
    }
    FILE_CALLS = {
        "dump to a file": "store.dump(written)",
        "dump to a path": "store.dump(pathlib.Path(written))",
        "dump to standard output": "store.dump()",
        "load from a file": "store.load(existing)",
        "load from a path": "store.load(pathlib.Path(existing))",
    }

    def test_every_method_raises_type_error(self):
        calls = {**self.CALLS, **self.FILE_CALLS}
        with tempfile.TemporaryDirectory() as folder:
            existing = os.path.join(folder, "existing.qorm")
            with open(existing, "wb") as dump_file:
                dump_file.write(dump_record(TYPE_BYTES, TYPE_BYTES, b"k", b"v"))
            written = os.path.join(folder, "written.qorm")
            for name, call in calls.items():
                with self.subTest(name):
                    code = textwrap.dedent(f"""
                        import copy, gc, pathlib, pickle, qorm
                        existing, written = {existing!r}, {written!r}
                        store = qorm.Qorm.__new__(qorm.Qorm)
                        for attempt in range(2):
                            try:
                                {call}
                            except TypeError:
                                pass
                            else:
                                raise SystemExit("no TypeError")
                        del store
                        gc.collect()
                        print("raised")
                        """)
                    child = run_child(code)
                    self.assertEqual((child.returncode, child.stdout), (0, "raised\n"), child.stderr)
                    self.assertFalse(os.path.exists(written))

    def test_a_path_whose_conversion_gives_the_object_a_store_is_taken_by_that_store(self):
        # __fspath__ runs after `self` was converted; the call must go to the
        # store the object has then, not to storage that was freed for it.
        gifts = {
            "__init__": ("qorm.Qorm.__init__(store)", []),
            "__setstate__": ("qorm.Qorm.__setstate__(store, given.dumps())", [(b"given", b"1")]),
        }
        with tempfile.TemporaryDirectory() as folder:
            existing = os.path.join(folder, "existing.qorm")
            with open(existing, "wb") as dump_file:
                dump_file.write(dump_record(TYPE_BYTES, TYPE_BYTES, b"k", b"v"))
            for gift_name, (gift, pairs) in gifts.items():
                for call, expected in (("store.load(Name(existing))", pairs + [(b"k", b"v")]),
                                       ("store.dump(Name(written))", pairs)):
                    with self.subTest(gift_name, call=call):
                        written = os.path.join(folder, "written.qorm")
                        code = textwrap.dedent(f"""
                            import os, qorm
                            existing, written = {existing!r}, {written!r}
                            given = qorm.Qorm()
                            given[b"given"] = b"1"
                            store = qorm.Qorm.__new__(qorm.Qorm)
                            others = []
                            class Name:
                                def __init__(self, path):
                                    self.path = path
                                def __fspath__(self):
                                    {gift}
                                    # Stores made now would take a freed block.
                                    others.extend(qorm.Qorm() for _ in range(8))
                                    return self.path
                            {call}
                            reread = qorm.Qorm()
                            if os.path.exists(written):
                                reread.load(written)
                            print(store.list(), reread.list(), [other.list() for other in others])
                            """)
                        child = run_child(code)
                        self.assertEqual(child.returncode, 0, child.stderr)
                        written_pairs = expected if "dump" in call else []
                        self.assertEqual(child.stdout, f"{expected} {written_pairs} {[[]] * 8}\n")
                        if os.path.exists(written):
                            os.remove(written)


if __name__ == "__main__":
    unittest.main()
