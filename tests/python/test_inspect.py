"""tools/qorm-inspect against the module, on the same files.

The inspector has its own reader of the dump format. For every file here,
good ones written by dump() and damaged or foreign ones built by hand, the
two must agree: a file Qorm.load() accepts, the inspector reads to the same
pairs (its --json records, merged in order as a load merges them, equal
list()); a file Qorm.load() refuses, the inspector flags with the same
message and offset. The tool runs as a subprocess, as users run it.

The tool is found beside this file's checkout (tests/python/../../tools);
without it, as in an installed copy without the source tree, the tests skip.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import qorm

TOOL = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     "..", "..", "tools", "qorm-inspect"))

TYPE_INT = 0
TYPE_BYTES = 1


def record(key_tag, value_tag, key, value, key_length=None, value_length=None):
    """One dump record; the lengths default to those of the data."""
    return (b"@" + bytes([key_tag, value_tag])
            + struct.pack("<HH", len(key) if key_length is None else key_length,
                          len(value) if value_length is None else value_length)
            + key + value)


def integer(number):
    return number.to_bytes(8, "little")


def from_json(field):
    """A key or value of the inspector's --json output as the module returns
    it; data with an unknown tag as ("tag", tag, data)."""
    if isinstance(field, int):
        return field
    if set(field) == {"bytes"}:
        return bytes.fromhex(field["bytes"])
    return ("tag", field["tag"], bytes.fromhex(field["data"]))


def merged(records):
    """The pairs a load of these records into an empty store holds, in order:
    a later record for a key replaces the value and keeps the first place."""
    pairs = {}
    for entry in records:
        pairs[from_json(entry["key"])] = from_json(entry["value"])
    return list(pairs.items())


def mixed_store():
    store = qorm.Qorm()
    store.set(0, b"zero")
    store.set(2**64 - 1, 1)
    store.set(True, "replaced below")
    store.set(b"", "")
    store.set(integer(1), b"the bytes key with the int key's data")
    store.set("clé", "valeur")
    store.set(b"\x00\xff\x40", b"@" * 7)
    store.set("big", b"\xfe" * 0xFFFF)
    store.set(1, 99)
    store.remove(0)
    return store


def run_inspector(*arguments, stdin=None):
    return subprocess.run([sys.executable, TOOL, *arguments], input=stdin,
                          capture_output=True, timeout=60)


@unittest.skipUnless(os.path.isfile(TOOL), "tools/qorm-inspect is not beside these tests")
class InspectorAgreesWithModule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        path = os.path.join(cls.folder.name, "mixed.qorm")
        mixed_store().dump(path)
        with open(path, "rb") as dump:
            cls.mixed = dump.read()
        # A dump to standard output, as a child interpreter writes it.
        module_dir = os.path.dirname(os.path.abspath(qorm.__file__))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
        child = subprocess.run(
            [sys.executable, "-c", "import qorm\ns = qorm.Qorm()\ns.set(1, b'a')\n"
             "s.set('k', 2)\ns.dump()\n"],
            env=env, capture_output=True, timeout=60, check=True)
        cls.stdout_dump = child.stdout

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def write(self, data):
        path = os.path.join(self.folder.name, "case.qorm")
        with open(path, "wb") as dump:
            dump.write(data)
        return path

    def assert_agrees(self, data, expected_error=None, expect_warning=False):
        """Loads `data` with the module, and with the inspector's --check and
        --json --strict, and compares the verdicts."""
        path = self.write(data)
        store = qorm.Qorm()
        try:
            store.load(path)
            module_error = None
        except ValueError as error:
            module_error = str(error)
        self.assertEqual(module_error, expected_error, "the module's verdict")

        check = run_inspector("--check", path)
        listing = run_inspector("--json", "--strict", path)
        if module_error is not None:
            for result in (check, listing):
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(b"error: " + module_error.encode() + b"\n", result.stderr)
            return

        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertEqual(b"warning: " in check.stderr, expect_warning, check.stderr)
        self.assertEqual(listing.returncode, 1 if expect_warning else 0, listing.stderr)
        pairs = merged(json.loads(line) for line in listing.stdout.splitlines())
        if not any(isinstance(part, tuple) for pair in pairs for part in pair):
            self.assertEqual(store.list(), pairs)
            return
        # A record with an unknown tag loads, but the module cannot return it.
        self.assertEqual(len(store), len(pairs))
        with self.assertRaisesRegex(RuntimeError, "^err: unknown value type$"):
            store.list()
        for key, value in pairs:
            if isinstance(key, tuple):
                continue
            if isinstance(value, tuple):
                with self.assertRaisesRegex(RuntimeError, "^err: unknown value type$"):
                    store.get(key)
            else:
                self.assertEqual(store.get(key), value)

    def test_files_dump_writes(self):
        empty = os.path.join(self.folder.name, "empty.qorm")
        qorm.Qorm().dump(empty)
        self.assertEqual(os.path.getsize(empty), 0)
        self.assertEqual(self.stdout_dump[-1:], b"\n")
        for name, data in [("empty store", b""), ("mixed keys and values", self.mixed),
                           ("dump to standard output", self.stdout_dump),
                           ("empty dump to standard output", b"\n")]:
            with self.subTest(name):
                self.assert_agrees(data)

    def test_hand_built_files(self):
        one = record(TYPE_INT, TYPE_BYTES, integer(1), b"ab")
        text = record(TYPE_BYTES, TYPE_INT, b"key", integer(7))
        second = len(one)
        cases = [
            # name, data, the module's error, a warning expected
            ("one key twice: later value, first place",
             one + text + record(TYPE_INT, TYPE_BYTES, integer(1), b"new"), None, False),
            ("marker alone", b"@", "truncated dump record at offset 0", False),
            ("header cut after a record", one + b"@\x01\x01\x02", "truncated dump record at offset %d" % second, False),
            ("header whole, data missing", one + text[:7], "truncated dump record at offset %d" % second, False),
            ("cut inside the key", one + text[:9], "truncated dump record at offset %d" % second, False),
            ("cut one byte before the end", one + text[:-1], "truncated dump record at offset %d" % second, False),
            ("lengths past the end", record(TYPE_BYTES, TYPE_BYTES, b"k", b"v", value_length=0xFFFF),
             "truncated dump record at offset 0", False),
            ("a marker after the records", one + b"@", "truncated dump record at offset %d" % second, False),
            ("integer key of 7 bytes", record(TYPE_INT, TYPE_BYTES, b"1234567", b""),
             "integer record must be 8 bytes at offset 0", False),
            ("integer value of 9 bytes", one + record(TYPE_BYTES, TYPE_INT, b"k", b"123456789"),
             "integer record must be 8 bytes at offset %d" % second, False),
            ("integer value of 0 bytes", record(TYPE_INT, TYPE_INT, integer(5), b""),
             "integer record must be 8 bytes at offset 0", False),
            # The length check needs only the header: it wins over the cut.
            ("bad integer length, data cut short", one + record(TYPE_INT, TYPE_BYTES, b"", b"", key_length=4, value_length=9),
             "integer record must be 8 bytes at offset %d" % second, False),
            ("unknown key tag", one + record(7, TYPE_BYTES, b"\x01\x02", b"v"), None, True),
            ("unknown value tag", record(TYPE_BYTES, 255, b"k", b"\x00" * 3) + one, None, True),
            ("unknown tag with an integer's length", record(2, TYPE_INT, integer(3), integer(4)), None, True),
            ("garbage after the records", one + text + b"garbage", None, True),
            ("two newlines after the records", one + b"\n\n", None, True),
            ("a NUL after the records", one + b"\x00", None, True),
            ("a record after the newline is never read", one + b"\n" + text, None, True),
            ("foreign file", b"\x89PNG\r\n\x1a\n" + b"\x00" * 20, None, True),
            ("foreign file starting with a newline", b"\n@", None, True),
        ]
        for name, data, error, warning in cases:
            with self.subTest(name):
                self.assert_agrees(data, error, warning)

    def test_every_prefix_of_a_dump(self):
        # Cuts at record boundaries leave a good, shorter dump; every other
        # cut is a truncated record, reported where that record begins.
        data = (record(TYPE_INT, TYPE_BYTES, integer(1), b"ab")
                + record(TYPE_BYTES, TYPE_BYTES, b"", b"xyz")
                + record(TYPE_BYTES, TYPE_INT, b"k", integer(2**64 - 1)))
        boundaries = [0, 17, 27, 43]
        self.assertEqual(len(data), boundaries[-1])
        for size in range(len(data)):
            start = max(b for b in boundaries if b <= size)
            error = None if size == start else "truncated dump record at offset %d" % start
            with self.subTest(size=size):
                self.assert_agrees(data[:size], error)


@unittest.skipUnless(os.path.isfile(TOOL), "tools/qorm-inspect is not beside these tests")
class InspectorOutput(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.path = os.path.join(self.folder.name, "dump.qorm")

    def write(self, data):
        with open(self.path, "wb") as dump:
            dump.write(data)

    def test_listing_shows_each_record_readably(self):
        records = [
            (record(TYPE_INT, TYPE_BYTES, integer(18446744073709551615), b"plain text"),
             'int 8        bytes 10     18446744073709551615 = "plain text"'),
            (record(TYPE_BYTES, TYPE_BYTES, 'clé "q" \\'.encode(), b"\x00\xff\n"),
             'bytes 10     bytes 3      "clé \\"q\\" \\\\" = b\'\\x00\\xff\\n\''),
            (record(TYPE_BYTES, TYPE_INT, b"x" * 40, integer(0)),
             'bytes 40     int 8        "' + "x" * 32 + '"... (40 bytes) = 0'),
            (record(9, TYPE_BYTES, b"\x01\xab", b""),
             'tag 9 2      bytes 0      <tag 9: 01ab> = ""'),
        ]
        data = b"".join(data for data, _ in records)
        self.write(data)
        result = run_inspector(self.path)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len(lines), 2 + len(records))
        offset = 0
        for line, (record_data, rendering) in zip(lines[1:], records):
            self.assertEqual(line.strip(), "%d  %s" % (offset, rendering))
            offset += len(record_data)
        last_offset = offset - len(records[-1][0])
        self.assertEqual(lines[-1], "%s: 4 records in %d bytes: 1 warning" % (self.path, len(data)))
        self.assertIn(b"warning: unknown key tag 9 at offset %d" % last_offset, result.stderr)

        whole = run_inspector("--full", self.path)
        self.assertIn('"' + "x" * 40 + '" = 0', whole.stdout.decode())

    def test_json_encodes_each_kind_of_data(self):
        self.write(record(TYPE_INT, TYPE_BYTES, integer(2**64 - 1), b"\x00a")
                   + record(3, TYPE_INT, b"\xff", integer(5)) + b"\n")
        result = run_inspector("--json", self.path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([json.loads(line) for line in result.stdout.splitlines()], [
            {"offset": 0, "key": 18446744073709551615, "value": {"bytes": "0061"}},
            {"offset": 17, "key": {"tag": 3, "data": "ff"}, "value": 5},
        ])

    def test_command_line(self):
        good = record(TYPE_INT, TYPE_INT, integer(1), integer(2))
        self.write(good)
        cases = [
            # name, arguments, standard input, exit status, text on stdout, text on stderr
            ("standard input", ["--check", "-"], good + b"\n", 0,
             b"<stdin>: 1 record in 24 bytes and the newline of a dump to standard output: ok", b""),
            ("missing file", ["--check", self.path + ".missing"], None, 2, b"", b"No such file or directory"),
            ("a folder", ["--check", self.folder.name], None, 2, b"", b"Is a directory"),
            ("no file", [], None, 2, b"", b"usage: qorm-inspect"),
            ("two modes", ["--check", "--json", self.path], None, 2, b"", b"not allowed with"),
            ("check prints no records", ["--check", self.path], None, 0,
             b"%s: 1 record in 23 bytes: ok\n" % self.path.encode(), b""),
        ]
        for name, arguments, stdin, status, out, err in cases:
            with self.subTest(name):
                result = run_inspector(*arguments, stdin=stdin)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(out, result.stdout)
                self.assertIn(err, result.stderr)
                if status == 0:
                    self.assertEqual(result.stderr, b"")

    @unittest.skipUnless(os.access(TOOL, os.X_OK), "qorm-inspect is not executable")
    def test_runs_as_a_command(self):
        self.write(record(TYPE_INT, TYPE_INT, integer(1), integer(2)))
        result = subprocess.run([TOOL, "--check", self.path], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
