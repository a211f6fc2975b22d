"""dump() and load(): the record format on disk, merging, the reader's errors,
standard output, and files that are never lost or left half-written.

Fixtures are built byte by byte with `dump_record()` (and `pair_record()`
below), independently of the writer, so a fault in the writer cannot hide a matching fault in the reader.
Cases that need their own process (standard output, resource limits, another
user, a pipe that stays open) run a short child script through `run_child()`.
"""

import errno
import gc
import os
import pathlib
import select
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

import qorm

from helpers import (CHILD_TIMEOUT, TYPE_BYTES, TYPE_INT, call_failing, child_command, child_env,
                     dump_record, int_data, needs_set_nomemory, run_child, store_of)


def pair_record(key, value):
    """The record for a key and value as Python would store them."""
    def tagged(x):
        if isinstance(x, int):
            return TYPE_INT, int_data(x)
        if isinstance(x, str):
            return TYPE_BYTES, x.encode('utf-8')
        return TYPE_BYTES, bytes(x)
    key_tag, key_data = tagged(key)
    value_tag, value_data = tagged(value)
    return dump_record(key_tag, value_tag, key_data, value_data)


# Starts a child's source: the child drops to the user 'uid:gid' given as its
# first argument, or stays itself when that is 'None'. It imports qorm first,
# since the unprivileged user may not be able to read where qorm is installed.
DROP_PRIVILEGES = """
import os, sys, qorm
if sys.argv[1] != 'None':
    uid, gid = map(int, sys.argv[1].split(':'))
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
"""


def run_child_as(user, source, *args):
    """Runs `source` like run_child, as `user` (see unprivileged_user)."""
    return run_child(DROP_PRIVILEGES + textwrap.dedent(source), user, *args, text=False)


# A child that dumps 10 KB to argv[1] under a file size limit of 1,000
# bytes, so that write() fails with EFBIG part-way through, and prints the
# error's errno and whether it names argv[1].
DUMP_PAST_THE_SIZE_LIMIT = """
import resource, signal, sys, qorm
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
s = qorm.Qorm()
for i in range(100):
    s.set(i, b'x' * 100)
resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
try:
    s.dump(sys.argv[1])
except OSError as e:
    print(e.errno, e.filename == sys.argv[1])
"""

# A child that dumps 10 MB to argv[1] while a timer's handler waits for the
# dump to have made argv[1], then changes the working folder to argv[2] and
# raises, which ends the dump; prints "stopped".
DUMP_STOPPED_AFTER_A_CHDIR = """
import os, signal, sys, qorm
name, elsewhere = sys.argv[1], sys.argv[2]
s = qorm.Qorm()
for i in range(200000):
    s.set(i, b'x' * 50)
class Stop(Exception):
    pass
def stop(*args):
    if os.path.exists(name):
        signal.setitimer(signal.ITIMER_REAL, 0)
        os.chdir(elsewhere)
        raise Stop
signal.signal(signal.SIGALRM, stop)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    s.dump(name)
except Stop:
    print('stopped')
"""


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), 'wb') as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), 'rb') as f:
            return f.read()

    def unprivileged_user(self):
        """'uid:gid' of nobody when running as root, who passes every
        permission check, so that a child can drop to it; None otherwise."""
        if os.geteuid() != 0:
            return None
        import pwd
        try:
            nobody = pwd.getpwnam('nobody')
        except KeyError:
            self.skipTest('no user nobody to drop to')
        return f'{nobody.pw_uid}:{nobody.pw_gid}'

    def assertNoTemporaryFiles(self):
        leftovers = [n for n in os.listdir(self.dir) if '.qorm-' in n]
        self.assertEqual(leftovers, [])


class RecordFormat(TempDirTest):
    def test_int_key_bytes_value_is_17_bytes(self):
        store_of([(1, b'ab')]).dump(self.path('one'))
        self.assertEqual(self.read('one'),
                         bytes.fromhex('40 00 01 08 00 02 00 01 00 00 00 00 00 00 00 61 62'))

    def test_each_pair_is_one_record_in_insertion_order(self):
        pairs = [(2**64 - 1, 0), (b'', b''), ('clé', 'välue'), (b'k' * 300, 7),
                 (0, b'\x00\x40\n'), (b'x' * 65535, b'y' * 65535)]
        store = store_of(pairs)
        store.remove(0)
        store.set(0, b'again')  # a removed key comes back at the end
        expected = [p for p in pairs if p[0] != 0] + [(0, b'again')]
        store.dump(self.path('many'))
        self.assertEqual(self.read('many'), b''.join(pair_record(k, v) for k, v in expected))

    def test_empty_store_writes_empty_file_and_empty_file_loads_nothing(self):
        qorm.Qorm().dump(self.path('empty'))
        self.assertEqual(self.read('empty'), b'')
        store = store_of([(1, b'a')])
        store.load(self.path('empty'))
        self.assertEqual(store.list(), [(1, b'a')])

    def test_round_trip_into_new_store(self):
        # More than five pairs makes the new store grow while loading; large
        # values carry the file across the reader's and writer's buffers.
        cases = {
            'small': [(i, str(i)) for i in range(6)],
            'many': [(i, b'v' * (i % 50)) for i in range(5000)],
            'large values': [(b'%d' % i, bytes([i]) * 65535) for i in range(40)],
            # Large keys and values of many lengths among small records: the
            # reader moves between reading records out of its buffer and
            # straight into their own memory, in the middle of keys too.
            'large keys and values among small ones': [
                (b'%d.' % i + bytes([i]) * (i * 7919 % 65530), bytes([255 - i]) * (i * 104729 % 65536))
                if i % 3 else (i, b'small %d' % i) for i in range(90)],
        }
        for name, pairs in cases.items():
            with self.subTest(name):
                expected = [(k, v.encode() if isinstance(v, str) else v) for k, v in pairs]
                store_of(pairs).dump(self.path(name))
                loaded = qorm.Qorm()
                loaded.load(self.path(name))
                self.assertEqual(loaded.list(), expected)
                self.assertEqual(len(loaded), len(expected))


class FileNames(TempDirTest):
    PAIRS = [(1, b'one'), (b'two', 2), (3, b'')]

    def test_round_trip_through_every_kind_of_name(self):
        # Each kind of name is used both to dump and to load.
        kinds = {
            'str': lambda p: p,
            'bytes': os.fsencode,
            'bytearray': lambda p: bytearray(os.fsencode(p)),
            'pathlib.Path': pathlib.Path,
        }
        for kind, make_name in kinds.items():
            for keyword in (False, True):
                with self.subTest(kind=kind, keyword=keyword):
                    name = make_name(self.path(f'{kind}-{keyword}'))
                    loaded = qorm.Qorm()
                    if keyword:
                        store_of(self.PAIRS).dump(filename=name)
                        loaded.load(filename=name)
                    else:
                        store_of(self.PAIRS).dump(name)
                        loaded.load(name)
                    self.assertEqual(loaded.list(), self.PAIRS)

    def test_arguments_that_are_not_names_raise_type_error(self):
        store = store_of(self.PAIRS)
        calls = {
            'dump(None)': lambda: store.dump(None),
            'dump(3)': lambda: store.dump(3),
            'load()': lambda: store.load(),
            'load(None)': lambda: store.load(None),
            'dump(name=...)': lambda: store.dump(name=self.path('x')),
        }
        for call, run in calls.items():
            with self.subTest(call):
                with self.assertRaises(TypeError) as caught:
                    run()
                self.assertIn('incompatible function arguments', str(caught.exception))
                self.assertEqual(store.list(), self.PAIRS)
        self.assertEqual(os.listdir(self.dir), [])

    def test_non_ascii_names_reach_the_file_system_unchanged(self):
        cases = {
            # A str goes as its UTF-8 bytes.
            'str': ('données-ü.bin', 'données-ü.bin'.encode('utf-8')),
            # Bytes that are not UTF-8 go as they are.
            'bytes': (b'raw-\xff.bin', b'raw-\xff.bin'),
            # A str with no UTF-8 form takes the path overload, which encodes
            # it with the file-system encoding's surrogate escapes.
            'undecodable str': ('esc-\udcff.bin', b'esc-\xff.bin'),
        }
        folder = os.fsencode(self.dir)
        for kind, (name, on_disk) in cases.items():
            with self.subTest(kind):
                full = os.path.join(folder if isinstance(name, bytes) else self.dir, name)
                store_of(self.PAIRS).dump(full)
                self.assertIn(on_disk, os.listdir(folder))
                loaded = qorm.Qorm()
                loaded.load(os.path.join(folder, on_disk))
                self.assertEqual(loaded.list(), self.PAIRS)

    def test_embedded_nul_raises_value_error(self):
        store = store_of(self.PAIRS)
        names = [self.path('a\0b'), os.fsencode(self.path('a\0b')), bytearray(b'a\0b')]
        for name in names:
            for method in (store.dump, store.load):
                with self.subTest(name=name, method=method.__name__):
                    with self.assertRaises(ValueError):
                        method(name)
        self.assertEqual(store.list(), self.PAIRS)
        self.assertEqual(os.listdir(self.dir), [])


class Merging(TempDirTest):
    def test_load_merges_into_existing_pairs(self):
        store = store_of([(1, b'old one'), (b'b', b'old b'), ('c', 3), (4, b'four')])
        store.remove(4)  # a removed key in the file is appended again
        dump = b''.join(pair_record(k, v) for k, v in [
            (b'b', b'new b'),
            (9, b'first nine'),
            (1, b'new one'),
            (4, b'four again'),
            (9, b'second nine'),  # same key twice: later value, first place
            ('d', 5),
        ])
        store.load(self.write('merge', dump))
        self.assertEqual(store.list(), [
            (1, b'new one'), (b'b', b'new b'), (b'c', 3),
            (9, b'second nine'), (4, b'four again'), (b'd', 5),
        ])
        self.assertEqual(len(store), 6)

    def test_bytes_and_int_keys_with_same_data_stay_apart(self):
        store = qorm.Qorm()
        store.load(self.write('two', pair_record(1, b'int') + pair_record(int_data(1), b'bytes')))
        self.assertEqual(store.list(), [(1, b'int'), (int_data(1), b'bytes')])

    def test_load_of_many_pairs_into_a_store_that_holds_some(self):
        store = store_of([(i, b'old') for i in range(0, 200, 2)])
        for i in range(0, 100, 4):
            store.remove(i)
        before = store.list()
        dump = b''.join(pair_record(i, b'new') for i in range(300))
        store.load(self.write('many', dump))
        old_keys = [k for k, _ in before]
        expected = ([(k, b'new') for k in old_keys]
                    + [(i, b'new') for i in range(300) if i not in set(old_keys)])
        self.assertEqual(store.list(), expected)


class ReaderEnd(TempDirTest):
    RECORDS = pair_record(1, b'a') + pair_record(b'k', 2)

    def test_first_byte_other_than_marker_ends_the_records(self):
        cases = {
            'newline only': (b'\n', []),
            'text': (b'hello' + self.RECORDS, []),
            'records then newline': (self.RECORDS + b'\n', [(1, b'a'), (b'k', 2)]),
            'records, other byte, records': (
                pair_record(1, b'a') + b'\x00' + pair_record(2, b'b'), [(1, b'a')]),
            'records then garbage': (self.RECORDS + b'\xff\x40\x40', [(1, b'a'), (b'k', 2)]),
        }
        for name, (data, loaded) in cases.items():
            with self.subTest(name):
                store = store_of([(b'kept', b'x')])
                store.load(self.write('f', data))
                self.assertEqual(store.list(), [(b'kept', b'x')] + loaded)


class ReaderErrors(TempDirTest):
    # Records of different shapes: int and bytes, empty data, a long key.
    RECORDS = [
        pair_record(1, b'ab'),
        pair_record(b'key', 2**64 - 1),
        pair_record(b'', b''),
        pair_record(b'k' * 260, 'välue'),
    ]
    EXISTING = [(1, b'existing'), (b'other', 5)]

    def assert_load_fails(self, store, data, message):
        before = store.list()
        with self.assertRaises(ValueError) as caught:
            store.load(self.write('bad', data))
        self.assertEqual(str(caught.exception), message)
        self.assertEqual(store.list(), before)
        self.assertEqual(len(store), len(before))

    def test_cut_inside_a_record_names_its_offset_and_changes_nothing(self):
        data = b''.join(self.RECORDS)
        starts = []
        offset = 0
        for r in self.RECORDS:
            starts.append(offset)
            offset += len(r)
        for existing in ([], self.EXISTING):
            for cut in range(1, len(data)):
                if cut in starts:
                    continue
                start = max(s for s in starts if s < cut)
                with self.subTest(existing=bool(existing), cut=cut):
                    self.assert_load_fails(store_of(existing), data[:cut],
                                           f'truncated dump record at offset {start}')

    def test_cut_at_a_record_boundary_loads_the_whole_records(self):
        data = b''.join(self.RECORDS)
        offset = 0
        for count, r in enumerate(self.RECORDS):
            with self.subTest(records=count):
                store = qorm.Qorm()
                store.load(self.write('f', data[:offset]))
                self.assertEqual(len(store), count)
            offset += len(r)

    def test_cut_far_into_a_large_file_names_the_right_offset(self):
        # The offset must count bytes the reader has already moved past in
        # its buffer.
        records = [pair_record(i, bytes(60000)) for i in range(40)]
        data = b''.join(records)
        last = len(data) - len(records[-1])
        for cut in (last + 3, last + 7, len(data) - 1):
            with self.subTest(cut=cut):
                self.assert_load_fails(store_of(self.EXISTING), data[:cut],
                                       f'truncated dump record at offset {last}')

    def test_integer_of_wrong_length_is_rejected(self):
        good = pair_record(b'g', b'ood')
        cases = {
            'key of 7': dump_record(TYPE_INT, TYPE_BYTES, bytes(7), b'v'),
            'key of 9': dump_record(TYPE_INT, TYPE_BYTES, bytes(9), b'v'),
            'key of 0': dump_record(TYPE_INT, TYPE_BYTES, b'', b'v'),
            'value of 4': dump_record(TYPE_BYTES, TYPE_INT, b'k', bytes(4)),
            'value of 16': dump_record(TYPE_BYTES, TYPE_INT, b'k', bytes(16)),
            # A complete header is judged before its data is read.
            'data missing': dump_record(TYPE_INT, TYPE_BYTES, bytes(7), b'value')[:7],
        }
        for name, bad in cases.items():
            for prefix in (b'', good):
                with self.subTest(name, offset=len(prefix)):
                    self.assert_load_fails(
                        store_of(self.EXISTING), prefix + bad + good,
                        f'integer record must be 8 bytes at offset {len(prefix)}')

    def test_header_cut_short_is_truncated_even_with_integer_tag(self):
        bad = dump_record(TYPE_INT, TYPE_INT, bytes(3), bytes(3))
        for cut in range(1, 7):
            with self.subTest(cut=cut):
                self.assert_load_fails(store_of(self.EXISTING), bad[:cut],
                                       'truncated dump record at offset 0')


class UnknownTags(TempDirTest):
    def test_unknown_tags_are_kept_as_read(self):
        data = (dump_record(7, 7, b'seven', b'data')
                + dump_record(TYPE_BYTES, 200, b'k', b'\x01\x02')
                + dump_record(255, TYPE_INT, int_data(1), int_data(2))
                + pair_record(1, b'plain'))
        store = qorm.Qorm()
        store.load(self.write('in', data))
        self.assertEqual(len(store), 4)
        store.dump(self.path('out'))
        self.assertEqual(self.read('out'), data)
        # A tag-255 key is not the int key with the same data.
        self.assertEqual(store.get(1), b'plain')
        with self.assertRaises(RuntimeError) as caught:
            store.list()
        self.assertEqual(str(caught.exception), 'err: unknown value type')
        with self.assertRaises(RuntimeError) as caught:
            store.get(b'k')
        self.assertEqual(str(caught.exception), 'err: unknown value type')


class StandardOutput(unittest.TestCase):
    def test_empty_names_write_records_and_one_newline_to_stdout(self):
        records = pair_record(1, b'ab') + pair_record(b'k', 2)
        for call in ("s.dump()", "s.dump('')", "s.dump(b'')", "s.dump(filename='')"):
            with self.subTest(call):
                child = run_child(f"""
                    import qorm
                    s = qorm.Qorm()
                    s.set(1, b'ab')
                    s.set(b'k', 2)
                    {call}
                    """, text=False)
                self.assertEqual(child.returncode, 0, child.stderr)
                self.assertEqual(child.stdout, records + b'\n')

    def test_empty_store_writes_only_the_newline(self):
        child = run_child("import qorm; qorm.Qorm().dump()", text=False)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout, b'\n')

    def test_printed_text_keeps_its_place_around_the_records(self):
        # stdout is a pipe, so the child's print() output sits in Python's
        # buffer until dump() flushes it.
        child = run_child("""
            import qorm
            s = qorm.Qorm()
            s.set(1, b'ab')
            print('before')
            s.dump()
            print('after')
            """, text=False)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout, b'before\n' + pair_record(1, b'ab') + b'\n' + b'after\n')

    def test_stdout_dump_loads_back(self):
        child = run_child("""
            import qorm
            s = qorm.Qorm()
            for i in range(10):
                s.set(i, str(i) * i)
            s.dump()
            """, text=False)
        with tempfile.NamedTemporaryFile() as f:
            f.write(child.stdout)
            f.flush()
            store = qorm.Qorm()
            store.load(f.name)
        self.assertEqual(store.list(), [(i, str(i).encode() * i) for i in range(10)])

    def test_full_stdout_raises_enospc(self):
        with open('/dev/full', 'wb') as full:
            child = run_child("""
                import errno, qorm, sys
                s = qorm.Qorm()
                s.set(1, b'ab')
                try:
                    s.dump()
                except OSError as e:
                    sys.stderr.write(f'caught {e.errno}')
                    sys.exit(0)
                sys.exit(3)
                """, stdout=full, text=False)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stderr, f'caught {errno.ENOSPC}'.encode())


class PipeInput(unittest.TestCase):
    LOADER = """
        import qorm, sys
        s = qorm.Qorm()
        s.load('/dev/stdin')
        sys.stdout.write(repr(s.list()) + '\\n')
        sys.stdout.flush()
        """

    def test_load_returns_when_the_end_byte_arrives(self):
        # The writer keeps the pipe open: a reader that waits for the end of
        # the file hangs, and the timeout turns that into a failure.
        child = subprocess.Popen(child_command(self.LOADER), env=child_env(),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            child.stdin.write(pair_record(1, b'ab') + pair_record(2, b'cd') + b'\n')
            child.stdin.flush()
            ready, _, _ = select.select([child.stdout], [], [], CHILD_TIMEOUT)
            self.assertTrue(ready, 'load() did not return while the pipe stayed open')
            self.assertEqual(child.stdout.readline(), b"[(1, b'ab'), (2, b'cd')]\n")
        finally:
            child.kill()
            child.communicate()

    def test_bytes_after_the_end_stay_in_the_pipe(self):
        # The load stops at the byte that ends the records; what follows is
        # left for the program to read.
        child = run_child("""
            import qorm, sys
            s = qorm.Qorm()
            s.load('/dev/stdin')
            sys.stdout.write(repr((s.list(), sys.stdin.buffer.read())))
            """, input=pair_record(1, b'ab') + b'\ntail', text=False)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout, repr(([(1, b'ab')], b'tail')).encode())

    def test_large_input_through_a_pipe(self):
        # A pipe hands over the bytes in pieces smaller than one record.
        pairs = [(i, bytes([i]) * 50000) for i in range(30)]
        data = b''.join(pair_record(k, v) for k, v in pairs)
        child = run_child(self.LOADER, input=data, text=False)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout, (repr(pairs) + '\n').encode())

    def test_truncated_pipe_input_raises(self):
        data = pair_record(1, b'ab') + pair_record(2, b'cd')[:-1]
        child = run_child(self.LOADER, input=data, text=False)
        self.assertNotEqual(child.returncode, 0)
        self.assertIn(b'ValueError: truncated dump record at offset 17', child.stderr)


class OSErrors(TempDirTest):
    PAIRS = [(1, b'ab')]

    def assert_os_error(self, run, error_type, number, name):
        with self.assertRaises(error_type) as caught:
            run()
        e = caught.exception
        self.assertEqual(e.errno, number)
        self.assertEqual(e.strerror, os.strerror(number))
        self.assertEqual(e.filename, name)

    def test_unusable_names_raise_the_matching_os_error(self):
        missing_folder = self.path('no-such-folder/out')
        folder = self.path('folder')
        os.mkdir(folder)
        not_a_folder = self.write('plain', b'plain')
        cases = [
            ('dump to /dev/full', 'dump', '/dev/full', OSError, errno.ENOSPC),
            ('dump into missing folder', 'dump', missing_folder, FileNotFoundError, errno.ENOENT),
            ('dump to a folder', 'dump', folder, IsADirectoryError, errno.EISDIR),
            ('dump below a file', 'dump', not_a_folder + '/out', NotADirectoryError, errno.ENOTDIR),
            ('load of missing file', 'load', self.path('missing'), FileNotFoundError, errno.ENOENT),
            ('load of a folder', 'load', folder, IsADirectoryError, errno.EISDIR),
        ]
        for title, method, name, error_type, number in cases:
            with self.subTest(title):
                store = store_of(self.PAIRS)
                self.assert_os_error(lambda: getattr(store, method)(name), error_type, number, name)
                self.assertEqual(store.list(), self.PAIRS)
        self.assertEqual(sorted(os.listdir(self.dir)), ['folder', 'plain'])
        self.assertEqual(os.listdir(folder), [])
        self.assertEqual(self.read('plain'), b'plain')

    def test_path_names_are_reported_too(self):
        store = qorm.Qorm()
        name = pathlib.Path(self.path('missing'))
        with self.assertRaises(FileNotFoundError) as caught:
            store.load(name)
        self.assertEqual(os.fspath(caught.exception.filename), str(name))

    def test_permission_denied(self):
        user = self.unprivileged_user()
        os.chmod(self.dir, 0o755)
        locked = self.path('locked')          # nobody may write here
        open_dir = self.path('open')          # anybody may write here
        os.mkdir(locked)
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o777)
        unreadable = os.path.join(open_dir, 'unreadable')
        read_only = os.path.join(open_dir, 'read-only')
        in_locked = os.path.join(locked, 'old')
        old = pair_record(5, b'old')
        for name, mode in ((unreadable, 0o000), (read_only, 0o444), (in_locked, 0o644)):
            with open(name, 'wb') as f:
                f.write(old)
            os.chmod(name, mode)
            if user is not None:
                os.chown(name, 0, 0)
        os.chmod(locked, 0o555)
        self.addCleanup(os.chmod, locked, 0o755)
        cases = [
            ('load', unreadable),
            ('dump', read_only),       # the folder would allow a rename
            ('dump', in_locked),
            ('dump', os.path.join(locked, 'new')),
        ]
        child = run_child_as(user, """
            import errno, os, sys, qorm
            s = qorm.Qorm()
            s.set(1, b'ab')
            for method, name in zip(sys.argv[2::2], sys.argv[3::2]):
                try:
                    getattr(s, method)(name)
                except PermissionError as e:
                    ok = (e.errno == errno.EACCES and e.filename == name
                          and s.list() == [(1, b'ab')])
                    print(method, name, 'ok' if ok else repr(e))
                except Exception as e:
                    print(method, name, repr(e))
                else:
                    print(method, name, 'no error')
            """, *[x for case in cases for x in case])
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout.decode().splitlines(),
                         [f'{method} {name} ok' for method, name in cases])
        for name in (unreadable, read_only, in_locked):
            os.chmod(name, 0o600)
            with open(name, 'rb') as f:
                self.assertEqual(f.read(), old)
        self.assertEqual(sorted(os.listdir(open_dir)), ['read-only', 'unreadable'])
        self.assertEqual(os.listdir(locked), ['old'])


class SafeReplacement(TempDirTest):
    OLD = pair_record(1, b'old contents')

    def test_failed_dump_keeps_the_old_file_and_leaves_no_temporary(self):
        # The file size limit makes write() fail with EFBIG part-way through.
        self.write('target', self.OLD)
        for name in ('target', 'new'):
            with self.subTest(name):
                child = run_child(DUMP_PAST_THE_SIZE_LIMIT, self.path(name), text=False)
                self.assertEqual(child.returncode, 0, child.stderr)
                self.assertEqual(child.stdout, f'{errno.EFBIG} True\n'.encode())
                self.assertEqual(os.listdir(self.dir), ['target'])
                self.assertEqual(self.read('target'), self.OLD)

    def test_failed_dump_in_a_folder_past_the_path_limit_keeps_the_old_file(self):
        # /proc/self/fd gives no path longer than a page, so there the dump
        # must find the file's folder from the name it was given, and keep
        # to that folder when a signal handler changes the working folder.
        parts = [f'{i:02}' + 'x' * 250 for i in range(18)]  # over 4,096 bytes
        folder = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        for part in parts:
            os.mkdir(part, dir_fd=folder)
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = inner
        self.addCleanup(os.close, folder)
        with open(os.open('target', os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=folder), 'wb') as f:
            f.write(self.OLD)
        enter = 'import os, sys\nos.chdir(sys.argv.pop(2))\nfor part in sys.argv.pop(2).split("/"):\n    os.chdir(part)\n'
        failures = {'past the size limit': (DUMP_PAST_THE_SIZE_LIMIT, f'{errno.EFBIG} True\n'),
                    'stopped after a chdir': (DUMP_STOPPED_AFTER_A_CHDIR, 'stopped\n')}
        for failure, (code, printed) in failures.items():
            for name in ('target', 'new'):
                with self.subTest(failure=failure, name=name):
                    child = run_child(enter + code, name, self.dir, '/'.join(parts), self.dir, text=False)
                    self.assertEqual(child.returncode, 0, child.stderr)
                    self.assertEqual(child.stdout, printed.encode())
                    self.assertEqual(os.listdir(folder), ['target'])
                    self.assertEqual(os.listdir(self.dir), parts[:1])
                    with open(os.open('target', os.O_RDONLY, dir_fd=folder), 'rb') as f:
                        self.assertEqual(f.read(), self.OLD)

    def test_replaced_file_keeps_its_permission_bits(self):
        for mode in (0o640, 0o600, 0o755, 0o604):
            with self.subTest(mode=oct(mode)):
                name = self.write('target', self.OLD)
                os.chmod(name, mode)
                store_of([(2, b'new')]).dump(name)
                self.assertEqual(stat.S_IMODE(os.stat(name).st_mode), mode)
                self.assertEqual(self.read('target'), pair_record(2, b'new'))
                self.assertNoTemporaryFiles()

    @unittest.skipUnless(os.geteuid() == 0, 'giving a file to another owner needs root')
    def test_replaced_file_of_another_owner_keeps_owner_and_set_id_bits(self):
        # Changing a file's owner clears its set-id bits, so the owner must be
        # set before the mode.
        name = self.write('target', self.OLD)
        os.chown(name, 65534, 65534)
        os.chmod(name, 0o6755)
        store_of([(2, b'new')]).dump(name)
        status = os.stat(name)
        self.assertEqual((status.st_uid, status.st_gid), (65534, 65534))
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o6755)
        self.assertEqual(self.read('target'), pair_record(2, b'new'))

    def test_names_up_to_the_longest_allowed_work(self):
        # The temporary name is longer than the target's; near the limit it
        # is cut, not refused.
        for length in (200, 243, 255):
            with self.subTest(length=length):
                name = self.path('n' * length)
                for value in (b'first', b'second'):
                    store_of([(2, value)]).dump(name)
                    self.assertEqual(self.read('n' * length), pair_record(2, value))
                self.assertNoTemporaryFiles()

    def test_folder_that_can_be_written_but_not_read(self):
        # Such a folder cannot be opened for its sync; the dump still
        # replaces the file atomically and reports success.
        user = self.unprivileged_user()
        os.chmod(self.dir, 0o755)
        folder = self.path('write-only')
        os.mkdir(folder)
        os.chmod(folder, 0o733)
        self.addCleanup(os.chmod, folder, 0o755)
        name = os.path.join(folder, 'pairs')
        child = run_child_as(user, """
            import os, sys, qorm
            s = qorm.Qorm()
            s.set(1, b'ab')
            s.dump(sys.argv[2])
            s.set(1, b'cd')
            s.dump(sys.argv[2])
            t = qorm.Qorm()
            t.load(sys.argv[2])
            print(t.list())
            """, name)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout.decode().strip(), "[(1, b'cd')]")
        os.chmod(folder, 0o755)
        self.assertEqual(os.listdir(folder), ['pairs'])

    def test_new_file_gets_0666_less_the_umask(self):
        for mask in (0o022, 0o027, 0o077, 0):
            with self.subTest(umask=oct(mask)):
                name = self.path(f'new-{mask:o}')
                old_mask = os.umask(mask)
                try:
                    store_of([(2, b'new')]).dump(name)
                finally:
                    os.umask(old_mask)
                self.assertEqual(stat.S_IMODE(os.stat(name).st_mode), 0o666 & ~mask)
        self.assertNoTemporaryFiles()

    def test_symbolic_link_stays_and_its_target_is_replaced(self):
        os.mkdir(self.path('sub'))
        new = pair_record(2, b'new')
        cases = {
            # (link name, what it points at, the file that must change)
            'absolute': ('abs-link', self.path('abs-target'), 'abs-target'),
            'relative into a folder': ('rel-link', 'sub/rel-target', 'sub/rel-target'),
            'from a folder upwards': ('sub/up-link', '../up-target', 'up-target'),
        }
        for title, (link, points_at, target) in cases.items():
            for dangling in (False, True):
                with self.subTest(title, dangling=dangling):
                    if not dangling:
                        self.write(target, self.OLD)
                        os.chmod(self.path(target), 0o640)
                    os.symlink(points_at, self.path(link))
                    store_of([(2, b'new')]).dump(self.path(link))
                    self.assertTrue(os.path.islink(self.path(link)))
                    self.assertEqual(os.readlink(self.path(link)), points_at)
                    self.assertEqual(self.read(target), new)
                    if not dangling:
                        self.assertEqual(stat.S_IMODE(os.stat(self.path(target)).st_mode), 0o640)
                    os.unlink(self.path(link))
                    os.unlink(self.path(target))
        self.assertEqual(sorted(os.listdir(self.dir)), ['sub'])
        self.assertEqual(os.listdir(self.path('sub')), [])

    def test_fifo_is_written_in_place(self):
        fifo = self.path('fifo')
        os.mkfifo(fifo)
        reader = subprocess.Popen(['cat', fifo], stdout=subprocess.PIPE)
        try:
            store_of([(1, b'ab')]).dump(fifo)
            out, _ = reader.communicate(timeout=CHILD_TIMEOUT)
        finally:
            reader.kill()
            reader.wait()
        self.assertEqual(out, pair_record(1, b'ab'))
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertEqual(os.listdir(self.dir), ['fifo'])

    def test_dump_over_a_file_replaces_all_of_it(self):
        # A shorter dump must not leave the tail of the longer old file.
        name = self.write('target', self.OLD * 50)
        store_of([(2, b'n')]).dump(name)
        self.assertEqual(self.read('target'), pair_record(2, b'n'))
        self.assertNoTemporaryFiles()


class FilesThisProcessHolds(TempDirTest):
    """A name that leads to a file the process already has open is never
    renamed over: that descriptor would go on writing to a deleted file."""
    RECORD = pair_record(1, b'ab')

    def test_a_redirected_standard_stream_gets_the_records_at_its_offset(self):
        cases = {
            '/dev/stdout': 'stdout',
            '/proc/self/fd/1': 'stdout',
            '/dev/fd/1': 'stdout',
            '/dev/stderr': 'stderr',
        }
        for name, stream in cases.items():
            with self.subTest(name):
                out = self.path('out')
                with open(out, 'wb') as f:
                    inode = os.fstat(f.fileno()).st_ino
                    child = run_child(f"""
                        import qorm, sys
                        s = qorm.Qorm()
                        s.set(1, b'ab')
                        print('before', file=sys.{stream}, flush=True)
                        s.dump(sys.argv[1])
                        print('after', file=sys.{stream})
                        """, name, **{stream: f}, text=False)
                self.assertEqual(child.returncode, 0, child.stderr)
                self.assertEqual(self.read('out'), b'before\n' + self.RECORD + b'after\n')
                self.assertEqual(os.stat(out).st_ino, inode)
                self.assertNoTemporaryFiles()

    def test_a_file_open_for_reading_is_written_in_place(self):
        # The reader sees the new contents, so the file was not swapped.
        name = self.write('pairs', pair_record(5, b'old contents'))
        inode = os.stat(name).st_ino
        child = run_child("""
            import qorm, sys
            with open(sys.argv[1], 'rb') as held:
                s = qorm.Qorm()
                s.set(1, b'ab')
                s.dump(sys.argv[1])
                sys.stdout.buffer.write(held.read())
            """, name, text=False)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout, self.RECORD)
        self.assertEqual(self.read('pairs'), self.RECORD)
        self.assertEqual(os.stat(name).st_ino, inode)
        self.assertNoTemporaryFiles()


    @needs_set_nomemory
    def test_an_in_place_dump_without_memory_keeps_the_old_contents(self):
        # Each allocation of the dump fails in turn, until one dump succeeds;
        # every failed one leaves the file as it was, never emptied.
        old = pair_record(5, b'old contents')
        name = self.write('pairs', old)
        child = run_child("""
            import _testcapi, sys, qorm
            s = qorm.Qorm()
            s.set(1, b'ab')
            with open(sys.argv[1], 'rb') as held:
                for start in range(1000):
                    _testcapi.set_nomemory(start, start + 1)
                    try:
                        s.dump(sys.argv[1])
                    except MemoryError:
                        outcome = 'MemoryError'
                    else:
                        outcome = 'ok'
                    finally:
                        _testcapi.remove_mem_hooks()
                    with open(sys.argv[1], 'rb') as now:
                        print(outcome, now.read().hex())
                    if outcome == 'ok':
                        break
            """, name)
        self.assertEqual(child.returncode, 0, child.stderr)
        lines = [line.partition(' ')[::2] for line in child.stdout.splitlines()]
        self.assertGreater(len(lines), 1)
        self.assertEqual(lines[-1], ('ok', self.RECORD.hex()))
        for outcome, contents in lines[:-1]:
            self.assertEqual((outcome, contents), ('MemoryError', old.hex()))

    def test_a_dump_from_a_handler_during_a_dump_of_the_same_file_is_refused(self):
        # The inner dump could neither write through the outer dump's
        # descriptor nor replace the file under it. Refused, it leaves the
        # file to the outer dump: whole when that dump ends, as it was when
        # the refusal ends it.
        old = store_of([(i, b'o' * 30) for i in range(1000)]).dumps()
        cases = {
            # (the handler catches the refusal, the file is held open for
            # reading so that the outer dump writes in place)
            'refusal caught, atomic': (True, False),
            'refusal caught, in place': (True, True),
            'refusal raised, atomic': (False, False),
        }
        for title, (catches, in_place) in cases.items():
            with self.subTest(title):
                name = self.write('pairs', old)
                child = run_child("""
                    import errno, os, signal, sys, qorm
                    catches, in_place = sys.argv[2] == 'True', sys.argv[3] == 'True'
                    outer = qorm.Qorm()
                    for i in range(400000):
                        outer[i] = b'x' * 40
                    inner = qorm.Qorm()
                    inner[b'k'] = b'v' * 100
                    refusals = []
                    def outer_under_way():
                        # Its temporary file is there, or it has emptied the file.
                        return len(os.listdir(os.path.dirname(sys.argv[1]))) > 1 or \
                            os.path.getsize(sys.argv[1]) != int(sys.argv[4])
                    def handler(*args):
                        # One alarm at a time, set again until the outer
                        # dump is under way, so that handlers never nest.
                        if not outer_under_way():
                            signal.setitimer(signal.ITIMER_REAL, 0.001)
                            return
                        try:
                            inner.dump(sys.argv[1])
                        except OSError as error:
                            refusals.append((error.errno, error.filename))
                            if not catches:
                                raise
                    signal.signal(signal.SIGALRM, handler)
                    held = open(sys.argv[1], 'rb') if in_place else None
                    signal.setitimer(signal.ITIMER_REAL, 0.001)
                    try:
                        outer.dump(sys.argv[1])
                        print('outer dump done')
                    except OSError:
                        print('outer dump failed')
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    print(refusals == [(errno.EBUSY, sys.argv[1])])
                    with open(sys.argv[1], 'rb') as now:
                        print('outer' if now.read() == outer.dumps() else 'other')
                    """, name, catches, in_place, len(old))
                self.assertEqual(child.returncode, 0, child.stderr)
                if catches:
                    self.assertEqual(child.stdout, 'outer dump done\nTrue\nouter\n')
                else:
                    self.assertEqual(child.stdout, 'outer dump failed\nTrue\nother\n')
                    self.assertEqual(self.read('pairs'), old)
                self.assertNoTemporaryFiles()


    def test_a_dump_or_load_from_a_handler_that_would_clash_with_one_under_way_is_refused(self):
        # A dump under a load of the same file would write it in place under
        # the load, which would report a mix of both files as success; a
        # load under an in-place dump would read half-written records. Both
        # are refused. A load under an atomic dump reads the old file whole.
        old_pairs = [(i, b'o' * 30) for i in range(400000)]
        old = store_of(old_pairs).dumps()
        cases = {
            # outer call, inner call, whether the file is held open for
            # reading (so that a dump writes it in place), inner refused
            'dump during a load': ('load', 'dump', False, True),
            'load during an in-place dump': ('dump', 'load', True, True),
            'load during an atomic dump': ('dump', 'load', False, False),
            # Each load of a regular file reads at an offset of its own.
            'load during a load': ('load', 'load', False, False),
        }
        for title, (outer_call, inner_call, held, refused) in cases.items():
            with self.subTest(title):
                name = self.write('pairs', old)
                child = run_child("""
                    import errno, os, signal, sys, qorm
                    path, outer_call, inner_call, held = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == 'True'
                    mine = set()
                    def under_way():
                        # The outer call has a descriptor of its own on the
                        # file, or its temporary file beside it.
                        if len(os.listdir(os.path.dirname(path))) > 1:
                            return True
                        for fd in os.listdir('/proc/self/fd'):
                            try:
                                if os.readlink('/proc/self/fd/' + fd) == path and int(fd) not in mine:
                                    return True
                            except OSError:
                                pass
                        return False
                    outer = qorm.Qorm()
                    if outer_call == 'dump':
                        for i in range(400000):
                            outer[i] = b'x' * 40
                    inner = qorm.Qorm()
                    if inner_call == 'dump':
                        inner[b'k'] = b'v'
                    outcome = []
                    def handler(*args):
                        if not under_way():
                            signal.setitimer(signal.ITIMER_REAL, 0.001)
                            return
                        try:
                            getattr(inner, inner_call)(path)
                            outcome.append(len(inner) if inner_call == 'load' else 'done')
                        except OSError as error:
                            outcome.append((error.errno, error.filename))
                    signal.signal(signal.SIGALRM, handler)
                    reader = open(path, 'rb') if held else None
                    if reader is not None:
                        mine.add(reader.fileno())
                    signal.setitimer(signal.ITIMER_REAL, 0.001)
                    getattr(outer, outer_call)(path)
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    print(outcome == [(errno.EBUSY, path)], outcome == [400000])
                    print(len(outer))
                    with open(path, 'rb') as now:
                        data = now.read()
                    print(data == outer.dumps())
                    """, name, outer_call, inner_call, held)
                self.assertEqual(child.returncode, 0, child.stderr)
                # The file holds the outer dump's pairs, or the outer load's.
                self.assertEqual(child.stdout.split(), [str(refused), str(not refused), '400000', 'True'])
                if outer_call == 'load':
                    self.assertEqual(self.read('pairs'), old)
                self.assertNoTemporaryFiles()

    def test_a_load_from_a_handler_during_a_load_of_the_same_pipe_is_refused(self):
        # Two loads of one FIFO would share its stream: the inner one would
        # take the records the outer one goes on to read, and both would
        # report success. The inner one is refused; the outer one loads
        # every pair. The outer load has read the first record and waits
        # for more when the handler runs.
        fifo = os.path.join(self.dir, 'pipe')
        os.mkfifo(fifo)
        # Opened for reading and writing, it needs no reader to open, and the
        # child's load needs no other writer.
        writer = os.open(fifo, os.O_RDWR)
        try:
            os.write(writer, pair_record(b'a', b'1'))
            child = subprocess.Popen(child_command("""
                import errno, signal, sys, qorm
                outer, inner = qorm.Qorm(), qorm.Qorm()
                outcome = []
                def handler(*args):
                    try:
                        inner.load(sys.argv[1])
                        outcome.append('loaded')
                    except OSError as error:
                        outcome.append((error.errno, error.filename))
                    print('handled', flush=True)
                signal.signal(signal.SIGALRM, handler)
                signal.setitimer(signal.ITIMER_REAL, 0.2)
                outer.load(sys.argv[1])
                print(outcome == [(errno.EBUSY, sys.argv[1])], outer.list(), inner.list())
                """, fifo), env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # The rest goes once the handler ran, or after a while if it
            # never says so (an inner load left waiting on the pipe).
            select.select([child.stdout], [], [], 10)
            os.write(writer, pair_record(b'b', b'2') + pair_record(b'c', b'3'))
        finally:
            os.close(writer)
        out, err = child.communicate(timeout=CHILD_TIMEOUT)
        self.assertEqual(child.returncode, 0, err)
        self.assertEqual(out, "handled\nTrue [(b'a', b'1'), (b'b', b'2'), (b'c', b'3')] []\n")

    def test_a_forked_child_keeps_only_the_forking_threads_loads_in_use(self):
        # The main thread's load waits on an empty pipe; a signal handler
        # runs inside it and forks, or lets another thread fork. The child
        # goes on with the forking thread's calls only: one forked from the
        # handler returns into the load, so a load of the pipe from the
        # handler is still refused there; one forked by the other thread
        # has no load under way, and its own load of the pipe goes through.
        cases = {'forked by another thread': ('thread', "'loaded' [(1, 2)]"),
                 'forked from the handler': ('handler', 'True []')}
        for title, (forker, child_outcome) in cases.items():
            with self.subTest(title):
                child = run_child("""
                    import errno, os, signal, sys, threading, qorm
                    forker = sys.argv[1]
                    r, w = os.pipe()
                    records = qorm.Qorm()
                    records[1] = 2
                    in_handler, forked = threading.Event(), threading.Event()
                    def in_child():
                        # The pipe holds records now, and a byte that ends
                        # them; the parent's load waits in its handler and
                        # reads none of them.
                        os.write(w, records.dumps() + b'.')
                        mine = qorm.Qorm()
                        try:
                            mine.load('/dev/fd/%d' % r)
                            outcome = 'loaded'
                        except OSError as error:
                            outcome = error.errno == errno.EBUSY
                        print('child', repr(outcome), mine.list(), flush=True)
                        os._exit(0)
                    def fork():
                        pid = os.fork()
                        if pid == 0:
                            in_child()
                        os.waitpid(pid, 0)
                        forked.set()
                    def handler(*args):
                        if forker == 'handler':
                            fork()
                        else:
                            in_handler.set()
                            forked.wait(CHILD_WAIT)
                        raise KeyboardInterrupt
                    CHILD_WAIT = 60
                    thread = threading.Thread(
                        target=lambda: forker == 'thread' and in_handler.wait(CHILD_WAIT) and fork())
                    thread.start()
                    signal.signal(signal.SIGALRM, handler)
                    signal.setitimer(signal.ITIMER_REAL, 0.2)
                    try:
                        qorm.Qorm().load('/dev/fd/%d' % r)
                    except KeyboardInterrupt:
                        pass
                    in_handler.set()
                    thread.join()
                    print('parent', forked.is_set(), flush=True)
                    """, forker)
                self.assertEqual(child.returncode, 0, child.stderr)
                self.assertEqual(child.stdout, 'child %s\nparent True\n' % child_outcome)

    def test_a_load_from_a_handler_of_the_terminal_under_another_name_is_refused(self):
        # /dev/tty is a node of its own for the terminal that /dev/stdin
        # leads to: a load of it under a load of /dev/stdin would read the
        # same stream, so it is refused as well.
        report = os.path.join(self.dir, 'report')
        child = run_child("""
            import errno, json, os, pty, select, signal, sys, time, tty
            records, report = bytes.fromhex(sys.argv[1]), sys.argv[2]
            pid, terminal = pty.fork()
            if pid == 0:
                import qorm
                tty.setraw(0)
                outcome = []
                def handler(*args):
                    try:
                        qorm.Qorm().load('/dev/tty')
                        outcome.append('loaded')
                    except OSError as error:
                        outcome.append(error.errno == errno.EBUSY)
                    os.write(1, b'H')
                signal.signal(signal.SIGALRM, handler)
                signal.setitimer(signal.ITIMER_REAL, 0.2)
                outer = qorm.Qorm()
                outer.load('/dev/stdin')
                with open(report, 'w') as out:
                    json.dump([outcome, len(outer)], out)
                os._exit(0)
            # The records go once the handler has had its turn (or after a
            # while, if it never says so).
            select.select([terminal], [], [], 10)
            os.write(terminal, records + b'x')
            # A load that took what was the outer one's leaves the outer
            # one waiting: a byte that is no record ends it.
            for _ in range(100):
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    break
                time.sleep(0.1)
            else:
                os.write(terminal, b'x')
                os.waitpid(pid, 0)
            with open(report) as out:
                print(out.read())
            """, (pair_record(b'a', b'1') + pair_record(b'b', b'2')).hex(), report)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout.strip(), '[[true], 2]')

    def test_a_dump_to_standard_output_from_a_handler_during_one_is_refused(self):
        # The outer dump to a pipe is blocked, part of a record written; the
        # inner one is refused instead of writing its records into the gap.
        # The handler lets the refusal end the outer dump, as a failure.
        child = subprocess.Popen(child_command("""
            import errno, signal, sys, qorm
            outer = qorm.Qorm()
            for i in range(200000):
                outer[i] = b'o' * 40
            inner = qorm.Qorm()
            inner[b'inner'] = b'v'
            def handler(*args):
                try:
                    inner.dump()
                except OSError as error:
                    print(error.errno == errno.EBUSY, file=sys.stderr)
                    raise
                print('inner dump went through', file=sys.stderr)
            signal.signal(signal.SIGALRM, handler)
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            try:
                outer.dump()
            except OSError:
                print('outer dump failed', file=sys.stderr)
            """), env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Nothing is read until the child ends, so its dump blocks on the
        # full pipe until the alarm.
        try:
            child.wait(timeout=CHILD_TIMEOUT)
        finally:
            out, err = child.communicate()
        self.assertEqual(child.returncode, 0, err)
        self.assertEqual(err.decode().split('\n'), ['True', 'outer dump failed', ''])
        self.assertNotIn(b'inner', out)


class DumpOpensLikeOpen(TempDirTest):
    """dump(name) opens its target the way open(name, 'wb') does, so it refuses
    and writes in the same places: links and files in sticky folders are
    judged by the kernel's own protections, whatever they are set to here."""

    @unittest.skipUnless(os.geteuid() == 0, 'planting files as another user needs root')
    def test_sticky_folder_planted_by_another_user(self):
        user = self.unprivileged_user()
        uid, gid = map(int, user.split(':'))
        os.chmod(self.dir, 0o755)
        old = pair_record(5, b'old')
        new = pair_record(1, b'ab')
        cases = {
            # a link another user planted, to root's file outside the folder
            'link': lambda folder: (os.symlink(self.write('victim', old), os.path.join(folder, 'x')),
                                    os.lchown(os.path.join(folder, 'x'), uid, gid)),
            # another user's file
            'file': lambda folder: (self.write(os.path.join(folder, 'x'), old),
                                    os.chown(os.path.join(folder, 'x'), uid, gid),
                                    os.chmod(os.path.join(folder, 'x'), 0o666)),
        }
        for kind, plant in cases.items():
            outcomes = {}
            for how in ('open', 'dump'):
                folder = self.path(f'{kind}-{how}')
                os.mkdir(folder)
                os.chmod(folder, 0o1777)
                plant(folder)
                name = os.path.join(folder, 'x')
                try:
                    if how == 'open':
                        with open(name, 'wb') as f:
                            f.write(new)
                    else:
                        store_of([(1, b'ab')]).dump(name)
                    error = None
                except OSError as e:
                    error = (type(e), e.errno, e.filename)
                with open(name, 'rb') as f:
                    outcomes[how] = (error, f.read(), os.path.islink(name), sorted(os.listdir(folder)))
            with self.subTest(kind):
                error, contents, link, listing = outcomes['dump']
                self.assertEqual(outcomes['dump'], outcomes['open'])
                self.assertEqual(contents, old if error else new)
                self.assertEqual(link, kind == 'link')
                self.assertEqual(listing, ['x'])

    def test_failed_dump_through_a_dangling_link_creates_nothing(self):
        os.symlink('target', self.path('link'))
        child = run_child(DUMP_PAST_THE_SIZE_LIMIT, self.path('link'), text=False)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout, f'{errno.EFBIG} True\n'.encode())
        self.assertEqual(os.listdir(self.dir), ['link'])
        self.assertEqual(os.readlink(self.path('link')), 'target')

    def test_signal_while_a_fifo_waits_for_its_reader(self):
        # Nobody opens the FIFO for reading: the open waits until the alarm's
        # handler raises, and the dump ends with the handler's exception.
        fifo = self.path('fifo')
        os.mkfifo(fifo)
        child = run_child("""
            import signal, sys, qorm
            def handler(*args):
                raise TimeoutError('alarm')
            signal.signal(signal.SIGALRM, handler)
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            s = qorm.Qorm()
            s.set(1, b'ab')
            try:
                s.dump(sys.argv[1])
            except TimeoutError as e:
                print('stopped', e)
            """, fifo, text=False)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout, b'stopped alarm\n')
        self.assertEqual(os.listdir(self.dir), ['fifo'])


class WritingInPlace(TempDirTest):
    """Where the temporary file or the rename is refused, dump writes the file
    in place, as open() would let it."""

    def test_file_open_accepts_is_written_when_replacing_it_is_refused(self):
        user = self.unprivileged_user()
        if user is None:
            self.skipTest('needs root to make files another user may only write')
        uid, gid = map(int, user.split(':'))
        os.chmod(self.dir, 0o755)
        old = pair_record(5, b'old contents') * 3
        cases = {
            # folder, its mode, the file's owner
            'folder we may not write': ('locked', 0o755, 0),
            'read-only folder': ('read-only', 0o555, 0),
            "another user's file in a sticky folder": ('sticky', 0o1777, 0),
            # replacing would give the file to us; in place it stays theirs
            "another user's file in a folder we may write": ('shared', 0o777, 0),
        }
        names = []
        for title, (folder, mode, owner) in cases.items():
            os.mkdir(self.path(folder))
            name = self.write(os.path.join(folder, 'pairs'), old)
            os.chown(name, owner, owner)
            os.chmod(name, 0o666)
            os.chmod(self.path(folder), mode)
            self.addCleanup(os.chmod, self.path(folder), 0o755)
            names.append(name)
        inodes = [os.stat(n).st_ino for n in names]
        child = run_child_as(user, """
            import sys, qorm
            s = qorm.Qorm()
            s.set(1, b'ab')
            for name in sys.argv[2:]:
                try:
                    s.dump(name)
                    print('ok')
                except OSError as e:
                    print(repr(e))
            """, *names)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout.decode().splitlines(), ['ok'] * len(cases))
        for title, name, inode in zip(cases, names, inodes):
            with self.subTest(title):
                status = os.stat(name)
                self.assertEqual((status.st_ino, status.st_uid, stat.S_IMODE(status.st_mode)),
                                 (inode, 0, 0o666))
                with open(name, 'rb') as f:
                    self.assertEqual(f.read(), pair_record(1, b'ab'))
                self.assertEqual(os.listdir(os.path.dirname(name)), ['pairs'])


    @unittest.skipUnless(os.geteuid() == 0, 'binding a file into place needs root')
    def test_a_file_bound_into_place_is_written_in_place(self):
        # No rename may replace a mount point; open(name, 'wb') writes it.
        source = self.write('source', pair_record(5, b'old'))
        target = self.write('target', b'')
        bound = subprocess.run(['mount', '--bind', source, target], capture_output=True)
        if bound.returncode != 0:
            self.skipTest('cannot bind a file here: ' + bound.stderr.decode().strip())
        try:
            s = qorm.Qorm()
            s.set(1, b'ab')
            s.dump(target)
            with open(source, 'rb') as f:
                self.assertEqual(f.read(), pair_record(1, b'ab'))
        finally:
            subprocess.run(['umount', target], check=True)
        self.assertEqual(sorted(os.listdir(self.dir)), ['source', 'target'])

    def test_a_file_the_system_makes_up_is_written_in_place(self):
        # /proc makes no temporary files and syncs nothing; open(name, 'wb')
        # writes such a file, and so does a dump.
        child = run_child("""
            import qorm
            s = qorm.Qorm()
            s.set(b'q', b'')
            s.dump('/proc/self/comm')
            with open('/proc/self/comm', 'rb') as f:
                print(f.read().startswith(b'@'))
            """)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout, 'True\n')


# A preloaded library that makes one system call of the child fail with EIO:
# the C function named by QORM_TEST_FAIL (renameat or fsync).
FAILING_CALLS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
static int fails(const char *name) {
    const char *chosen = getenv("QORM_TEST_FAIL");
    return chosen != NULL && strcmp(chosen, name) == 0;
}
int renameat(int a, const char *b, int c, const char *d) {
    if (fails("renameat")) { errno = EIO; return -1; }
    int (*real)(int, const char *, int, const char *) =
        (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    return real(a, b, c, d);
}
int fsync(int fd) {
    if (fails("fsync")) { errno = EIO; return -1; }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}
"""


class AskedName:
    """A path-like name that counts how often it is asked for its path, and
    answers `answer`, or raises it when it is an exception."""

    def __init__(self, answer):
        self.answer = answer
        self.asked = 0

    def __fspath__(self):
        self.asked += 1
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class ErrorNames(TempDirTest):
    def test_filename_has_the_type_open_gives_it(self):
        class BytesPath:
            def __init__(self, path):
                self.path = path

            def __fspath__(self):
                return self.path

        class OnceOnlyPath(BytesPath):
            # open() asks a path-like object once; so must dump and load.
            def __fspath__(self):
                path, self.path = self.path, None
                if path is None:
                    raise AssertionError('__fspath__ called twice')
                return path

        kinds = {
            # how the name is given, and the filename open() reports for it
            'str': (str, str),
            'bytes': (os.fsencode, os.fsencode),
            'bytearray': (lambda p: bytearray(os.fsencode(p)), os.fsencode),
            'pathlib.Path': (pathlib.Path, str),
            'fspath giving bytes': (lambda p: BytesPath(os.fsencode(p)), os.fsencode),
            'fspath that answers once': (OnceOnlyPath, str),
        }
        store = store_of([(1, b'ab')])
        for kind, (give, reported) in kinds.items():
            for method, path in (('load', self.path('missing')), ('dump', self.path('no-folder/out'))):
                with self.subTest(method=method, kind=kind):
                    with self.assertRaises(FileNotFoundError) as caught:
                        getattr(store, method)(give(path))
                    self.assertEqual(type(caught.exception.filename), type(reported(path)))
                    self.assertEqual(caught.exception.filename, reported(path))
                    self.assertEqual(caught.exception.strerror, os.strerror(errno.ENOENT))
        self.assertEqual(os.listdir(self.dir), [])

    def test_a_path_like_name_that_is_refused_is_asked_once(self):
        answers = {'raises': ValueError('no name'), 'raises RecursionError': RecursionError('too deep'),
                   'gives an int': 5, 'gives a NUL byte': 'a\0b'}
        store = store_of([(1, b'ab')])
        for answer_name, answer in answers.items():
            for method in ('dump', 'load'):
                with self.subTest(method=method, answer=answer_name):
                    name = AskedName(answer)
                    with self.assertRaises(TypeError):
                        getattr(store, method)(name)
                    self.assertEqual(name.asked, 1)
        self.assertEqual(store.list(), [(1, b'ab')])
        self.assertEqual(os.listdir(self.dir), [])

    def test_an_error_that_is_no_refusal_of_the_name_passes_through(self):
        # As open() lets it through: an interrupt, an exit or a want of
        # memory says nothing about the name.
        errors = [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), MemoryError()]
        store = store_of([(1, b'ab')])
        for error in errors:
            for method in ('dump', 'load'):
                with self.subTest(method=method, error=type(error).__name__):
                    name = AskedName(error)
                    with self.assertRaises(type(error)) as caught:
                        getattr(store, method)(name)
                    self.assertIs(caught.exception, error)
                    self.assertEqual(name.asked, 1)
        self.assertEqual(store.list(), [(1, b'ab')])
        self.assertEqual(os.listdir(self.dir), [])

    @needs_set_nomemory
    def test_running_out_of_memory_while_a_name_converts_raises_memory_error(self):
        # One allocation, or a run of three, fails at each point in turn from
        # the call's start: the conversion of the name to bytes, the lookup
        # and the call of __fspath__ among them. A failure that became the
        # argument-mismatch TypeError would hide the MemoryError.
        gc.collect()
        if gc.isenabled():
            gc.disable()
            self.addCleanup(gc.enable)

        def path_with_its_str(name):
            path = pathlib.Path(name)
            str(path)
            return path

        names = {
            # how a fresh name is made, and the lengths of the runs that fail
            #
            # __fspath__ makes the str the first time. Under 3.11 pathlib's
            # __str__ itself raises SystemError when a run of failures hits
            # it, so here one allocation fails at a time.
            'pathlib.Path': (lambda: pathlib.Path(self.path('path')), (1,)),
            'pathlib.Path with its str made': (lambda: path_with_its_str(self.path('path')), (1, 3)),
            # Its UTF-8 form is made on first use.
            'non-ASCII str': (lambda: self.path('données'), (1, 3)),
            # No UTF-8 form: the path overload encodes it.
            'str with surrogate escapes': (lambda: self.path('esc-\udcff'), (1, 3)),
        }
        store = store_of([(1, b'ab')])
        for kind, (make_name, runs) in names.items():
            store.dump(make_name())
            for method in ('dump', 'load'):
                for run in runs:
                    with self.subTest(kind=kind, method=method, failing=run):
                        errors = [call_failing(getattr(store, method), (make_name(),), start, start + run)[1]
                                  for start in range(40)]
                        for error in errors:
                            if error is not None:
                                self.assertIsInstance(error, MemoryError)
                        self.assertTrue(any(errors))
                        self.assertEqual(store.list(), [(1, b'ab')])

    @needs_set_nomemory
    def test_running_out_of_memory_in_a_call_that_names_the_file_by_keyword_raises_memory_error(self):
        # s.dump(filename=...) and s.load(filename=...): pybind11 copies a
        # call's keywords without checking the copy, and a failure there
        # would end the process. One allocation fails at each point in turn,
        # with the free lists of small tuples emptied; in a child, for the
        # process that would end.
        name = self.path('pairs')
        store_of([(1, b'ab')]).dump(name)
        child = run_child("""
            import gc, os, sys, _testcapi, qorm
            name = sys.argv[1]
            store = qorm.Qorm()
            store.set(1, b'ab')
            gc.disable()
            Text = type('Text', (str,), {})
            for kind, make_name in (('str', lambda: name + ''), ('bytes', lambda: os.fsencode(name)),
                                    ('bytearray', lambda: bytearray(os.fsencode(name))),
                                    ('str subclass', lambda: Text(name))):
                for method in ('dump', 'load'):
                    seen = set()
                    for start in range(40):
                        given = make_name()
                        held = [(n,) * size for size in (1, 2, 3) for n in range(2100)]
                        _testcapi.set_nomemory(start, start + 1)
                        try:
                            try:
                                getattr(store, method)(filename=given)
                            finally:
                                _testcapi.remove_mem_hooks()
                            seen.add('done')
                        except Exception as error:
                            seen.add(type(error).__name__)
                        del held
                    print(kind, method, sorted(seen), store.list())
            """, name)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout.splitlines(),
                         [f"{kind} {method} ['MemoryError', 'done'] [(1, b'ab')]"
                          for kind in ('str', 'bytes', 'bytearray', 'str subclass') for method in ('dump', 'load')])

    def failing_call_library(self):
        compiler = next((c for c in ('cc', 'gcc', 'clang') if shutil.which(c)), None)
        if compiler is None:
            self.skipTest('no C compiler for the failing-call library')
        source = self.write('failing.c', FAILING_CALLS.encode())
        library = self.path('failing.so')
        # Compiled outside the sanitizers' preload, which this process may run under.
        env = {k: v for k, v in os.environ.items() if k not in ('LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS')}
        subprocess.run([compiler, '-shared', '-fPIC', '-o', library, source, '-ldl'], check=True, env=env)
        os.remove(source)
        return library

    def test_a_failed_step_is_named_and_a_rename_names_both_files(self):
        library = self.failing_call_library()
        old = pair_record(5, b'old')
        cases = [
            # (the call that fails, how the name is given)
            ('renameat', 'str'), ('renameat', 'bytes'), ('fsync', 'str'),
        ]
        for call, kind in cases:
            with self.subTest(call=call, kind=kind):
                name = self.write('target', old)
                env = child_env()
                env['QORM_TEST_FAIL'] = call
                env['LD_PRELOAD'] = ' '.join(p for p in (env.get('LD_PRELOAD'), library) if p)
                child = subprocess.run(child_command("""
                    import os, sys, qorm
                    s = qorm.Qorm()
                    s.set(1, b'ab')
                    name = sys.argv[1] if sys.argv[2] == 'str' else os.fsencode(sys.argv[1])
                    try:
                        s.dump(name)
                    except OSError as e:
                        print(repr((type(e).__name__, e.errno, e.strerror, e.filename, e.filename2)))
                    """) + [name, kind], env=env, capture_output=True, timeout=CHILD_TIMEOUT)
                self.assertEqual(child.returncode, 0, child.stderr)
                error_type, number, strerror, filename, filename2 = eval(child.stdout)
                given = name if kind == 'str' else os.fsencode(name)
                self.assertEqual((error_type, number), ('OSError', errno.EIO))
                if call == 'renameat':
                    self.assertEqual(strerror, os.strerror(errno.EIO) + ' (rename)')
                    self.assertEqual(filename2, given)
                    self.assertEqual(type(filename), type(given))
                    self.assertEqual(os.path.dirname(filename), os.path.dirname(given))
                    self.assertRegex(os.fsdecode(os.path.basename(filename)), r'^\.target\.qorm-[A-Za-z0-9]{6}$')
                else:
                    self.assertEqual(strerror, os.strerror(errno.EIO) + ' (fsync)')
                    self.assertEqual((filename, filename2), (given, None))
                self.assertEqual(self.read('target'), old)
                self.assertEqual(sorted(os.listdir(self.dir)), ['failing.so', 'target'])


class StandardOutputStandIns(unittest.TestCase):
    def test_stdout_without_flush_or_none_still_gets_the_records(self):
        stand_ins = {
            'no flush method': 'class Minimal:\n    def write(self, text): return len(text)\nsys.stdout = Minimal()',
            'None': 'sys.stdout = None',
            'flush is not callable': 'class Odd:\n    flush = None\n    def write(self, text): return len(text)\nsys.stdout = Odd()',
        }
        for title, setup in stand_ins.items():
            with self.subTest(title):
                child = run_child("import qorm, sys\n" + setup + """
s = qorm.Qorm()
s.set(1, b'ab')
s.dump()
sys.stdout = sys.__stdout__  # the interpreter's exit flushes sys.stdout
""", text=False)
                self.assertEqual(child.returncode, 0, child.stderr)
                self.assertEqual(child.stdout, pair_record(1, b'ab') + b'\n')


if __name__ == '__main__':
    unittest.main()
