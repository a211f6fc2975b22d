"""The fast call path is indistinguishable from pybind11's own dispatch.

The build makes a second copy of the module with the fast call path off
(plain/ in the build tree). call_transcript.py prints everything a caller can
observe of the methods (help(), names, docstrings, results, every error with
its type, message, cause and context, the store after each call) and runs
once against each module; the two transcripts must be equal line for line.
"""
import ctypes
import os
import subprocess
import sys
import unittest

import qorm

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("QORM_BUILD_DIR")
PLAIN_DIR = os.path.join(BUILD_DIR, "plain") if BUILD_DIR else None


def transcript(module_dir):
    env = dict(os.environ, PYTHONPATH=module_dir)
    child = subprocess.run([sys.executable, os.path.join(HERE, "call_transcript.py")], env=env,
                           capture_output=True, text=True, timeout=300)
    return child.returncode, child.stderr, child.stdout.splitlines()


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
                                    "## misses", "## states", "## bound_methods", "## replaced_methods"])
        for number, (fast_line, plain_line) in enumerate(zip(fast[2], plain[2]), 1):
            if fast_line != plain_line:
                self.fail(f"line {number} differs:\n  fast:  {fast_line}\n  plain: {plain_line}")
        self.assertEqual(len(fast[2]), len(plain[2]))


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
