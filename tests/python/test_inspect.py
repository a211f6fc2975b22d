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
import collections
import errno
import importlib.machinery
import importlib.util
import json
import os
import select
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import qorm

from helpers import TYPE_BYTES, TYPE_INT, dump_record, int_data, run_child

TOOLS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
TOOL = os.path.join(TOOLS, "qorm-inspect")  # the command
TOOL_MODULE = os.path.join(TOOLS, "qorm_inspect.py")  # the inspector it runs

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
    store.set(int_data(1), b"the bytes key with the int key's data")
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
        child = run_child("import qorm\ns = qorm.Qorm()\ns.set(1, b'a')\ns.set('k', 2)\ns.dump()\n",
                          text=False, check=True)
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
        one = dump_record(TYPE_INT, TYPE_BYTES, int_data(1), b"ab")
        text = dump_record(TYPE_BYTES, TYPE_INT, b"key", int_data(7))
        second = len(one)
        cases = [
            # name, data, the module's error, a warning expected
            ("one key twice: later value, first place",
             one + text + dump_record(TYPE_INT, TYPE_BYTES, int_data(1), b"new"), None, False),
            ("marker alone", b"@", "truncated dump record at offset 0", False),
            ("header cut after a record", one + b"@\x01\x01\x02", "truncated dump record at offset %d" % second, False),
            ("header whole, data missing", one + text[:7], "truncated dump record at offset %d" % second, False),
            ("cut inside the key", one + text[:9], "truncated dump record at offset %d" % second, False),
            ("cut one byte before the end", one + text[:-1], "truncated dump record at offset %d" % second, False),
            ("lengths past the end", dump_record(TYPE_BYTES, TYPE_BYTES, b"k", b"v", value_length=0xFFFF),
             "truncated dump record at offset 0", False),
            ("a marker after the records", one + b"@", "truncated dump record at offset %d" % second, False),
            ("integer key of 7 bytes", dump_record(TYPE_INT, TYPE_BYTES, b"1234567", b""),
             "integer record must be 8 bytes at offset 0", False),
            ("integer value of 9 bytes", one + dump_record(TYPE_BYTES, TYPE_INT, b"k", b"123456789"),
             "integer record must be 8 bytes at offset %d" % second, False),
            ("integer value of 0 bytes", dump_record(TYPE_INT, TYPE_INT, int_data(5), b""),
             "integer record must be 8 bytes at offset 0", False),
            # The length check needs only the header: it wins over the cut.
            ("bad integer length, data cut short", one + dump_record(TYPE_INT, TYPE_BYTES, b"", b"", key_length=4, value_length=9),
             "integer record must be 8 bytes at offset %d" % second, False),
            ("unknown key tag", one + dump_record(7, TYPE_BYTES, b"\x01\x02", b"v"), None, True),
            ("unknown value tag", dump_record(TYPE_BYTES, 255, b"k", b"\x00" * 3) + one, None, True),
            ("unknown tag with an integer's length", dump_record(2, TYPE_INT, int_data(3), int_data(4)), None, True),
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

    def test_files_larger_than_a_window(self):
        # The inspector reads a file in windows of 1 MiB and passes over runs
        # of records with equal headers at once: records that straddle a
        # window's edge, runs that break on each byte of the header, and
        # faults far into the file must be judged as the module judges them.
        def run(count, key_length=16, value_length=16, start=0):
            return b"".join(dump_record(TYPE_BYTES, TYPE_BYTES, b"%0*d" % (key_length, start + i),
                                   b"v" * value_length) for i in range(count))

        window = 1 << 20
        uniform = run(60000)  # 39-byte records: the first straddles the edge at 26,886
        breaks = [
            ("marker", b"\n"),
            ("key tag", dump_record(7, TYPE_BYTES, b"k" * 16, b"v" * 16)),
            ("value tag", dump_record(TYPE_BYTES, 9, b"k" * 16, b"v" * 16)),
            ("key length", dump_record(TYPE_BYTES, TYPE_BYTES, b"k" * 17, b"v" * 16)),
            ("value length", dump_record(TYPE_BYTES, TYPE_BYTES, b"k" * 16, b"v" * 15)),
            ("value length, high byte", dump_record(TYPE_BYTES, TYPE_BYTES, b"k" * 16, b"v" * (16 + 256))),
        ]
        cases = [("equal records across windows", uniform, None, False),
                 ("keys repeated across windows", uniform + run(30000), None, False)]
        for name, odd in breaks:
            # Enough records after the break for a second run, with a
            # different size, over the next window's edge.
            data = run(30001) + odd + run(40000, key_length=5, value_length=20)
            warning = name in ("marker", "key tag", "value tag")
            cases.append(("a run broken by its " + name, data, None, warning))
        bad_int = dump_record(TYPE_INT, TYPE_BYTES, b"1234567", b"")
        cases += [
            ("cut short past the first window", uniform[:-5],
             "truncated dump record at offset %d" % (len(uniform) - 39), False),
            ("integer of 7 bytes past the first window", uniform[:39 * 40000] + bad_int + uniform,
             "integer record must be 8 bytes at offset %d" % (39 * 40000), False),
            ("a record of 131,077 bytes on the window's edge",
             uniform[:39 * (window // 39 - 3)] + dump_record(TYPE_BYTES, TYPE_BYTES, b"k" * 0xFFFF, b"v" * 0xFFFF) + uniform,
             None, False),
        ]
        for name, data, error, warning in cases:
            with self.subTest(name):
                self.assertGreater(len(data), window)
                self.assert_agrees(data, error, warning)
                # Standard input is read in blocks of another size: same verdict.
                path = self.write(data)
                from_file = run_inspector("--check", path)
                from_stdin = run_inspector("--check", "-", stdin=data)
                self.assertEqual(from_stdin.returncode, from_file.returncode)
                self.assertEqual(from_stdin.stdout.replace(b"<stdin>", path.encode()), from_file.stdout)
                self.assertEqual(from_stdin.stderr.replace(b"<stdin>", path.encode()), from_file.stderr)

    def test_every_prefix_of_a_dump(self):
        # Cuts at record boundaries leave a good, shorter dump; every other
        # cut is a truncated record, reported where that record begins.
        data = (dump_record(TYPE_INT, TYPE_BYTES, int_data(1), b"ab")
                + dump_record(TYPE_BYTES, TYPE_BYTES, b"", b"xyz")
                + dump_record(TYPE_BYTES, TYPE_INT, b"k", int_data(2**64 - 1)))
        boundaries = [0, 17, 27, 43]
        self.assertEqual(len(data), boundaries[-1])
        for size in range(len(data)):
            start = max(b for b in boundaries if b <= size)
            error = None if size == start else "truncated dump record at offset %d" % start
            with self.subTest(size=size):
                self.assert_agrees(data[:size], error)


class DumpFileTest(unittest.TestCase):
    """A test with a dump file of its own, in a folder of its own."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.path = os.path.join(self.folder.name, "dump.qorm")

    def write(self, data):
        with open(self.path, "wb") as dump:
            dump.write(data)


@unittest.skipUnless(os.path.isfile(TOOL), "tools/qorm-inspect is not beside these tests")
class InspectorOutput(DumpFileTest):
    def test_listing_shows_each_record_readably(self):
        records = [
            (dump_record(TYPE_INT, TYPE_BYTES, int_data(18446744073709551615), b"plain text"),
             'int 8        bytes 10     18446744073709551615 = "plain text"'),
            (dump_record(TYPE_BYTES, TYPE_BYTES, 'clé "q" \\'.encode(), b"\x00\xff\n"),
             'bytes 10     bytes 3      "clé \\"q\\" \\\\" = b\'\\x00\\xff\\n\''),
            (dump_record(TYPE_BYTES, TYPE_INT, b"x" * 40, int_data(0)),
             'bytes 40     int 8        "' + "x" * 32 + '"... (40 bytes) = 0'),
            (dump_record(9, TYPE_BYTES, b"\x01\xab", b""),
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
        self.write(dump_record(TYPE_INT, TYPE_BYTES, int_data(2**64 - 1), b"\x00a")
                   + dump_record(3, TYPE_INT, b"\xff", int_data(5)) + b"\n")
        result = run_inspector("--json", self.path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([json.loads(line) for line in result.stdout.splitlines()], [
            {"offset": 0, "key": 18446744073709551615, "value": {"bytes": "0061"}},
            {"offset": 17, "key": {"tag": 3, "data": "ff"}, "value": 5},
        ])

    def test_command_line(self):
        good = dump_record(TYPE_INT, TYPE_INT, int_data(1), int_data(2))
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

    def test_check_warns_about_a_file_that_holds_no_record(self):
        # Such a file loads as an empty dump, without an error: the warning
        # is all that tells a user they named the wrong file.
        cases = [
            # name, data, the first byte the warning names
            ("a text file", b"root:x:0:0:root:/root:/bin/bash\n", "0x72"),
            ("one NUL byte", b"\x00", "0x00"),
            ("a PNG file", b"\x89PNG\r\n\x1a\n" + b"\x00" * 20, "0x89"),
            ("two newlines", b"\n\n", "0x0a"),
            ("a newline, then a record", b"\n" + dump_record(TYPE_INT, TYPE_INT, int_data(1), int_data(2)), "0x0a"),
        ]
        for name, data, first in cases:
            self.write(data)
            store = qorm.Qorm()
            store.load(self.path)
            self.assertEqual(len(store), 0)
            for source, stdin in ((self.path, None), ("-", data)):
                with self.subTest(name, source=source):
                    shown = "<stdin>" if source == "-" else self.path
                    result = run_inspector("--check", source, stdin=stdin)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout.decode(), "%s: 0 records in %d bytes: 1 warning\n" % (shown, len(data)))
                    self.assertEqual(result.stderr.decode(), "qorm-inspect: %s: warning: not a dump: the first byte is %s, "
                                     "where a record begins with 0x40 '@'; loading it adds nothing\n" % (shown, first))
                    self.assertEqual(run_inspector("--check", "--strict", source, stdin=stdin).returncode, 1)
        # The files a dump of an empty store writes hold no record either,
        # and are sound.
        for data in (b"", b"\n"):
            with self.subTest(data=data):
                self.write(data)
                result = run_inspector("--check", "--strict", self.path)
                self.assertEqual((result.returncode, result.stderr), (0, b""))

    def test_summary(self):
        repeated_int = dump_record(TYPE_INT, TYPE_BYTES, int_data(1), b"ab")
        records = [
            repeated_int,
            dump_record(TYPE_BYTES, TYPE_INT, int_data(1), int_data(7)),  # bytes: not the int key 1
            dump_record(TYPE_BYTES, TYPE_BYTES, b"k", b""),
            dump_record(TYPE_INT, TYPE_BYTES, int_data(1), b"new"),
            dump_record(TYPE_BYTES, TYPE_BYTES, b"k", b"x"),
            dump_record(TYPE_INT, TYPE_INT, int_data(1), int_data(9)),
            dump_record(7, TYPE_BYTES, b"\x01\x02", b"v"),
        ]
        data = b"".join(records)
        self.write(data + b"\n")
        store = qorm.Qorm()
        store.load(self.path)
        self.assertEqual(len(store), 4)
        result = run_inspector("--summary", self.path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().splitlines(), [
            "records        7 in %d bytes (keys 36 bytes, values 23 bytes)" % len(data),
            "key tags       int: 3, bytes: 3, tag 7: 1",
            "value tags     int: 2, bytes: 5",
            "key lengths    1 to 8 bytes",
            "value lengths  0 to 8 bytes",
            "keys           4 distinct, 2 of them in more than one record (a load keeps the last value)",
            "records end    at offset %d: the newline that ends a dump to standard output" % len(data),
            "%s: 7 records in %d bytes and the newline of a dump to standard output: 1 warning"
            % (self.path, len(data) + 1),
        ])
        self.assertIn(b"warning: unknown key tag 7", result.stderr)

    def test_summary_says_where_the_records_end(self):
        one = dump_record(TYPE_INT, TYPE_BYTES, int_data(1), b"ab")
        cases = [
            # name, data, exit status, the summary's last lines
            ("empty file", b"", 0,
             ["records        0 in 0 bytes (keys 0 bytes, values 0 bytes)", "key tags       none",
              "value tags     none", "key lengths    none", "value lengths  none", "keys           0 distinct",
              "records end    at offset 0: the end of the file"]),
            ("one record", one, 0,
             ["keys           1 distinct", "records end    at offset 17: the end of the file"]),
            ("other bytes", one + b"xyz", 0,
             ["records end    at offset 17: byte 0x78, which is not a record marker (3 bytes from there are not read)"]),
            ("a record cut short", one + one[:-1], 1,
             ["records end    at offset 17: a record cut short by the end of the file (the load refuses the file)"]),
            ("an integer of 7 bytes", one + dump_record(TYPE_INT, TYPE_BYTES, b"1234567", b"") + one, 1,
             ["records        1 in 17 bytes (keys 8 bytes, values 2 bytes)", "key tags       int: 1",
              "value tags     bytes: 1", "key lengths    8 bytes", "value lengths  2 bytes", "keys           1 distinct",
              "records end    at offset 17: an integer key or value whose length is not 8 (the load refuses the file)"]),
        ]
        for name, data, status, tail in cases:
            self.write(data)
            # A file is checked, then read again for its keys; standard input
            # is read once, doing both.
            for source, stdin in ((self.path, None), ("-", data)):
                with self.subTest(name, source=source):
                    result = run_inspector("--summary", source, stdin=stdin)
                    self.assertEqual(result.returncode, status, result.stderr)
                    lines = result.stdout.decode().splitlines()
                    if status == 0:
                        self.assertRegex(lines.pop(), r": \d+ records? in %d bytes: (ok|1 warning)$" % len(data))
                    else:
                        self.assertIn(b"error: ", result.stderr)
                    self.assertEqual(len(lines), 7)
                    self.assertEqual(lines[-len(tail):], tail)

    def test_limit(self):
        records = [dump_record(TYPE_INT, TYPE_INT, int_data(i), int_data(i)) for i in range(3)]
        unknown = dump_record(5, TYPE_BYTES, b"", b"")
        data = b"".join(records) + unknown
        self.write(data)
        full = run_inspector(self.path).stdout.splitlines()
        full_json = run_inspector("--json", self.path).stdout.splitlines()
        for limit in (0, 2, 4, 10):
            with self.subTest(limit=limit):
                result = run_inspector("--limit", str(limit), "--strict", self.path)
                # The first records, then the verdict on the whole file.
                self.assertEqual(result.stdout.splitlines(), full[:1 + min(limit, 4)] + full[-1:])
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"warning: unknown key tag 5 at offset 69", result.stderr)
                shown = run_inspector("--json", "--limit", str(limit), self.path)
                self.assertEqual(shown.stdout.splitlines(), full_json[:limit])
        self.write(data[:-1])
        cut = run_inspector("--limit", "1", self.path)
        self.assertEqual(cut.returncode, 1)
        self.assertIn(b"error: truncated dump record at offset 69", cut.stderr)
        for arguments in (["--limit", "-1"], ["--check", "--limit", "1"], ["--summary", "--limit", "1"]):
            with self.subTest(arguments=arguments):
                result = run_inspector(*arguments, self.path)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"--limit", result.stderr)

    def test_closed_output_pipe(self):
        # Enough records that the listing fills the pipe many times over.
        self.write(b"".join(dump_record(TYPE_INT, TYPE_BYTES, int_data(i), b"value %d" % i) for i in range(50000)))
        for arguments, read_first in ((["--full"], True), (["--json"], True), (["--limit", "2"], False),
                                      (["--check"], False), (["--summary"], False)):
            with self.subTest(arguments=arguments):
                with subprocess.Popen([sys.executable, TOOL, *arguments, self.path],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) as tool:
                    if read_first:
                        self.assertTrue(tool.stdout.readline())
                    tool.stdout.close()
                    error = tool.stderr.read()
                    self.assertEqual(tool.wait(timeout=60), 0, error)
                self.assertEqual(error, b"")

    def test_output_that_cannot_be_written_is_trouble_not_a_verdict(self):
        # A sound file: status 2 and a message, never 1 ("the file has an
        # error") or a traceback, whether the output fails at the end
        # (--check), while records are listed, or is not there at all.
        self.write(b"".join(dump_record(TYPE_INT, TYPE_BYTES, int_data(i), b"value %d" % i) for i in range(50000)))
        cannot_write = "qorm-inspect: cannot write the output: "
        cases = [
            # title, arguments, the descriptor closed before the tool starts,
            # the message
            ("--check to a full disk", ["--check", self.path], None, cannot_write + "No space left on device"),
            ("listing to a full disk", [self.path], None, cannot_write + "No space left on device"),
            ("--help to a full disk", ["--help"], None, cannot_write + "No space left on device"),
            ("closed output", ["--check", self.path], 1, cannot_write + "standard output is closed"),
            ("closed input", ["--check", "-"], 0, "qorm-inspect: <stdin>: standard input is closed"),
        ]
        close_then_run = "import os, sys; os.close(int(sys.argv[1])); os.execv(sys.executable, sys.argv[2:])"
        with open("/dev/full", "wb") as full:
            for title, arguments, closed, message in cases:
                with self.subTest(title):
                    command = [sys.executable, TOOL, *arguments]
                    if closed is not None:
                        command = [sys.executable, "-c", close_then_run, str(closed), *command]
                    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE,
                                            timeout=60)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stderr.decode(), message + "\n")

    @unittest.skipUnless(hasattr(os, "openpty"), "no pseudo-terminals")
    def test_progress_on_a_terminal(self):
        first = dump_record(TYPE_INT, TYPE_INT, int_data(1), int_data(2))
        rest = b"".join(dump_record(TYPE_INT, TYPE_INT, int_data(i), int_data(i)) for i in range(2, 100))
        main_side, terminal = os.openpty()
        self.addCleanup(os.close, main_side)
        for arguments in (["--check"], ["--summary"]):
            with self.subTest(arguments=arguments):
                with subprocess.Popen([sys.executable, TOOL, *arguments, "-"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=terminal) as tool:
                    # The tool waits on its input for longer than a progress
                    # interval, so that it has something to show.
                    tool.stdin.write(first)
                    tool.stdin.flush()
                    time.sleep(0.6)
                    tool.stdin.write(rest)
                    tool.stdin.close()
                    out = tool.stdout.read()
                    self.assertEqual(tool.wait(timeout=60), 0)
                shown = b""
                while select.select([main_side], [], [], 0.5)[0]:
                    shown += os.read(main_side, 4096)
                self.assertRegex(shown, rb"\rqorm-inspect: checking: 0\.0 MB read, \d+ records\x1b\[K")
                # The line is wiped before the results come out.
                self.assertTrue(shown.endswith(b"\r\x1b[K"), shown)
                self.assertTrue(out.endswith(b"<stdin>: 99 records in 2277 bytes: ok\n"), out)
        os.close(terminal)

    @unittest.skipUnless(os.access(TOOL, os.X_OK), "qorm-inspect is not executable")
    def test_runs_as_a_command(self):
        self.write(dump_record(TYPE_INT, TYPE_INT, int_data(1), int_data(2)))
        result = subprocess.run([TOOL, "--check", self.path], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)


def load_tool():
    """The inspector as a module, from its file beside the command."""
    loader = importlib.machinery.SourceFileLoader("qorm_inspect", TOOL_MODULE)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("qorm_inspect", loader))
    loader.exec_module(module)
    return module


@unittest.skipUnless(os.path.isfile(TOOL), "tools/qorm-inspect is not beside these tests")
class InspectorKeyCounts(unittest.TestCase):
    def test_key_set_counts_distinct_and_repeated_hashes(self):
        # --summary counts keys by hash, in sets while they are few and in a
        # table of 8-byte slots past a limit; both must count alike, through
        # the move from one to the other and the table's growth.
        key_set = load_tool().KeySet
        hashes = [(i * 0x9E3779B97F4A7C15) % (1 << 64) - (1 << 63) for i in range(3000)]
        hashes += hashes[::7] + hashes[::49] + [0, 0, -1, 4]  # the table marks its slots in bits 0 and 1
        counts = collections.Counter(hashes)
        for name, set_limit, expected in [("sets", 1 << 22, 0), ("table from the start", 0, 0),
                                          ("moved to the table", 1000, 0),
                                          ("table sized for all", 0, len(hashes))]:
            with self.subTest(name):
                keys = key_set(expected, set_limit)
                for key_hash in hashes:
                    keys.add(key_hash)
                self.assertEqual((keys.slots is None), set_limit > len(hashes))
                self.assertEqual(keys.distinct, len(counts))
                self.assertEqual(keys.repeated, sum(1 for n in counts.values() if n > 1))


# Runs the inspector (argv[1]) on argv[3:] in a child interpreter, and once
# the first window of the check (phase "check": Checker.check) or of the key
# count of --summary (phase "count": Tally.add) has been looked at, changes
# the file, the last argument, as another program might: cuts it to argv[2]
# bytes, or with "+PATH" appends the bytes of PATH; with "EIO" every read of
# the file from then on fails, as on a failing disk.
CHANGE_WHILE_READ = """
import errno, importlib.machinery, importlib.util, os, sys
tool_path, phase, change = sys.argv[1:4]
arguments = sys.argv[4:]
path = arguments[-1]
loader = importlib.machinery.SourceFileLoader("qorm_inspect", tool_path)
tool = importlib.util.module_from_spec(importlib.util.spec_from_loader("qorm_inspect", loader))
loader.exec_module(tool)
owner, name = (tool.Checker, "check") if phase == "check" else (tool.Tally, "add")
original = getattr(owner, name)
changed = []

def hooked(*args):
    result = original(*args)
    if not changed:
        changed.append(True)
        if change.startswith("+"):
            with open(change[1:], "rb") as more, open(path, "ab") as dump:
                dump.write(more.read())
        elif change == "EIO":
            def fail(*args):
                raise OSError(errno.EIO, os.strerror(errno.EIO))
            tool.FileInput.read_window = fail
        else:
            os.truncate(path, int(change))
    return result

setattr(owner, name, hooked)
sys.exit(tool.main(arguments))
"""


@unittest.skipUnless(os.path.isfile(TOOL), "tools/qorm-inspect is not beside these tests")
class InspectorInputThatChanges(DumpFileTest):
    def test_file_changed_while_read_is_judged_as_read(self):
        # A file that another program cuts short or lengthens while the
        # inspector reads it is judged by what was read: exactly as the file
        # that holds those bytes from the start (the run never dies of a
        # signal, as it did touching a memory map past the file's new end).
        window = load_tool().WINDOW_SIZE
        records = [dump_record(TYPE_BYTES, TYPE_BYTES, b"%016d" % i, b"v" * 16) for i in range(80000)]
        data = b"".join(records)  # 39-byte records over three windows
        more = os.path.join(self.folder.name, "more.qorm")
        more_data = records[0] * 30000
        with open(more, "wb") as extra:
            extra.write(more_data)
        inside = window + window // 2
        boundary = 39 * 40000
        self.assertNotEqual(inside % 39, 0)
        # --summary reads a file twice: it checks it, then counts its keys.
        # When the count finds that the file no longer holds every record
        # the check found, the file is judged as the count read it, and the
        # first record it does not hold whole, which the check read whole,
        # is cut short: data[:boundary + 1] is such a file.
        cases = [
            # name, the change, the file it is judged as: by --check and the
            # listing, by --summary changed in its check, in its count
            ("cut inside a record past the first window", str(inside),
             data[:inside], data[:inside], data[:inside]),
            ("cut at a record's end past the first window", str(boundary),
             data[:boundary], data[:boundary], data[:boundary + 1]),
            # The first window was read whole: the record across its end is
            # cut short in what was read.
            ("cut inside the first window", "1000", data[:window], data[:1000], data[:window]),
            ("cut to nothing", "0", data[:window], data[:1], data[:window]),
            # Lengthened after the check, the file keeps the records it had.
            ("lengthened", "+" + more, data + more_data, data + more_data, data),
        ]
        runs = [("check", ["--check"], 0), ("check", [], 0), ("check", ["--json"], 0),
                ("check", ["--summary"], 1), ("count", ["--summary"], 2)]
        for phase, arguments, column in runs:
            for name, change, *judged_as in cases:
                with self.subTest(name, phase=phase, arguments=arguments):
                    self.write(data)
                    changed = run_child(CHANGE_WHILE_READ, TOOL_MODULE, phase, change, *arguments, self.path,
                                        text=False)
                    self.write(judged_as[column])
                    expected = run_inspector(*arguments, self.path)
                    self.assertEqual(changed.returncode, expected.returncode, changed.stderr[-500:])
                    self.assertEqual(changed.stderr, expected.stderr)
                    self.assertEqual(changed.stdout, expected.stdout)
        # A read that fails past the first window is reported, exit status 2.
        for phase, arguments, _ in runs:
            with self.subTest("read error", phase=phase, arguments=arguments):
                self.write(data)
                failed = run_child(CHANGE_WHILE_READ, TOOL_MODULE, phase, "EIO", *arguments, self.path)
                self.assertEqual((failed.returncode, failed.stderr),
                                 (2, "qorm-inspect: %s: %s\n" % (self.path, os.strerror(errno.EIO))))


@unittest.skipUnless(os.path.isfile(TOOL), "tools/qorm-inspect is not beside these tests")
class InspectorEndlessInput(unittest.TestCase):
    def run_tool(self, arguments, source, head):
        """The inspector on `source`; for "-", on a pipe fed `head`, then
        zero bytes until the tool goes away."""
        if head is None:
            return subprocess.run([sys.executable, TOOL, *arguments, source], capture_output=True,
                                  timeout=30)
        read_end, write_end = os.pipe()

        def feed():
            try:
                os.write(write_end, head)
                zeros = bytes(1 << 16)
                while True:
                    os.write(write_end, zeros)
            except BrokenPipeError:
                pass
            finally:
                os.close(write_end)

        writer = threading.Thread(target=feed)
        writer.start()
        try:
            return subprocess.run([sys.executable, TOOL, *arguments, source], stdin=read_end,
                                  capture_output=True, timeout=30)
        finally:
            os.close(read_end)
            writer.join()

    def test_endless_input_is_judged_at_once(self):
        # Qorm.load() of an input that never ends returns at once, its
        # records ended by the first byte that is no marker. The inspector
        # counts the bytes after the records of an input of unknown length
        # only up to a limit, and says "at least".
        record = dump_record(TYPE_INT, TYPE_BYTES, int_data(1), b"ab")
        cases = [("/dev/zero", None, "/dev/zero"), ("/proc/self/pagemap", None, "/proc/self/pagemap"),
                 ("-", record, "<stdin>")]
        for source, head, shown in cases:
            if head is None and not os.path.exists(source):
                continue
            offset = len(head or b"")
            for arguments in (["--check"], ["--summary"]):
                with self.subTest(source, arguments=arguments):
                    result = self.run_tool(arguments, source, head)
                    limit = load_tool().TRAILING_COUNT_LIMIT
                    self.assertEqual(result.returncode, 0, result.stderr)
                    if offset:
                        warning = ("at least %d bytes after the end of the records at offset %d (the first is "
                                   "0x00); loading ignores them" % (limit, offset))
                    else:
                        warning = ("not a dump: the first byte is 0x00, where a record begins with 0x40 '@'; "
                                   "loading it adds nothing")
                    self.assertEqual(result.stderr.decode(), "qorm-inspect: %s: warning: %s\n" % (shown, warning))
                    lines = result.stdout.decode().splitlines()
                    self.assertEqual(lines[-1], "%s: %d record%s in at least %d bytes: 1 warning" % (
                        shown, offset and 1, "" if offset else "s", offset + limit))
                    if arguments == ["--summary"]:
                        self.assertEqual(lines[-2], "records end    at offset %d: byte 0x00, which is not a "
                                         "record marker (at least %d bytes from there are not read)"
                                         % (offset, limit))


if __name__ == "__main__":
    unittest.main()
