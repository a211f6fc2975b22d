"""qorm-inspect: shows and checks the records of a qorm dump file.

A dump is a plain sequence of records with no header or trailer. Each record
is, integers little-endian:

    0x40 '@' | key tag u8 | value tag u8 | key length u16 | value length u16 |
    key bytes | value bytes

Tag 0 is an unsigned 64-bit integer (always 8 bytes), tag 1 a byte string. A
byte other than 0x40 where a record would begin, or the end of the file, ends
the records. A dump to standard output ends with one newline after them.

This reader is written apart from the module's own on purpose, so the two can
be checked against each other. It judges a file the way Qorm.load() does:

  errors (Qorm.load() refuses the file; exit status 1)
    truncated dump record at offset N          the file ends inside a record
    integer record must be 8 bytes at offset N a tag-0 key or value whose
                                               length is not 8
  warnings (Qorm.load() accepts the file; exit status 0, 1 with --strict)
    an unknown tag: the record loads, but get() and list() cannot return it
    bytes after the records, other than the one newline that a dump to
    standard output ends with: the load ignores them

How it stays quick on files of gigabytes: a regular file is read one window
of WINDOW_SIZE bytes after another, each read into memory from the offset
where the records still to be checked begin (standard input, pipes, devices
and empty files are read in blocks into windows of the same kind). A file
that another program cuts short or lengthens meanwhile is judged as far as
it was read; a read that comes short is all it takes to notice, where a
memory map would kill the process touching a page past the file's new end.
The checker looks at headers only. A record's size comes from a cache keyed
by its 7 header bytes, so a header is decoded and judged once, the first time
it is seen. Records that share one header, as every record of a store of
fixed-size keys and values does, are confirmed a run at a time: with the run's
record size as the step, one strided slice per header byte gathers that byte
of every record, and lstrip() finds the first record that differs. Keys and
values are never copied except to be shown or, for --summary, hashed.

docs/format.md describes the format in full. Only the standard library is
used, so the tool runs wherever Python 3 does.
"""
import argparse
import array
import errno
import os
import stat
import struct
import sys
import time

MARKER = 0x40
HEADER = struct.Struct("<BBBHH")  # marker, key tag, value tag, key length, value length
TYPE_INT = 0
TYPE_BYTES = 1
TAG_NAMES = {TYPE_INT: "int", TYPE_BYTES: "bytes"}
CHUNK_SIZE = 1 << 16
# The bytes after the records of a stream, an input of unknown length, are
# counted up to this many; there the stream is read no further, so that an
# endless one (/dev/zero, /proc/self/pagemap, a pipe from a program that
# never stops) is judged at once, as Qorm.load() judges it, and a count that
# reaches the limit is shown as "at least". A regular file's are counted by
# its size, never capped.
TRAILING_COUNT_LIMIT = 1 << 26

# Records are checked in windows of this many bytes: large enough that the
# work per window dwarfs its fixed cost, small enough for the header columns
# of a run to stay in the CPU caches and for progress to move smoothly. A
# record is at most LARGEST_RECORD bytes, so every window holds at least one.
WINDOW_SIZE = 1 << 20
LARGEST_RECORD = HEADER.size + 2 * 0xFFFF  # 131,077
# Records checked one by one between two attempts at a run of equal headers.
RECORDS_BETWEEN_RUNS = 256
# A run is tried over this many records first, twice as many after each run
# that held throughout, and this many again after one that did not: a file
# of mixed headers wastes little on runs that fail at once.
FIRST_RUN = 16
# The header cache is emptied when it grows this large (a file of very many
# different lengths), which bounds its memory.
HEADER_CACHE_LIMIT = 1 << 16
# The order in which the header bytes of a run are compared: the lengths
# differ most often, the marker least.
RUN_COLUMNS = (3, 4, 5, 6, 1, 2, 0)

EXIT_OK = 0
EXIT_INVALID = 1
EXIT_TROUBLE = 2  # bad usage, the file could not be read, or the output not written

TRUNCATED = "truncated dump record at offset %d"
BAD_INT_LENGTH = "integer record must be 8 bytes at offset %d"


class DumpError(Exception):
    """The first fault that makes Qorm.load() refuse the file."""

    def __init__(self, template, offset):
        super().__init__(template % offset)
        self.template = template
        self.offset = offset


class Record:
    __slots__ = ("offset", "key_tag", "value_tag", "key", "value")

    def __init__(self, offset, key_tag, value_tag, key, value):
        self.offset = offset
        self.key_tag = key_tag
        self.value_tag = value_tag
        self.key = key
        self.value = value

    @property
    def size(self):
        return HEADER.size + len(self.key) + len(self.value)


class Ending:
    """What follows the last record: where the records end and the bytes after
    them (only the first few are kept; `trailing_size` counts them all, or,
    when `trailing_capped`, the first TRAILING_COUNT_LIMIT of a stream that
    was read no further)."""

    def __init__(self, offset, trailing_start, trailing_size, trailing_capped=False):
        self.offset = offset
        self.trailing_start = trailing_start
        self.trailing_size = trailing_size
        self.trailing_capped = trailing_capped

    @property
    def stdout_newline(self):
        return self.trailing_size == 1 and self.trailing_start == b"\n"

    @property
    def file_size(self):
        return self.offset + self.trailing_size


# --- Checking ----------------------------------------------------------------

# What Checker.check() found where it stopped, besides a DumpError.
MORE = "more"    # the record there needs bytes past the window
ENDED = "ended"  # the records end there


def unknown_tag_warnings(key_tag, value_tag, offset):
    found = []
    for role, tag in (("key", key_tag), ("value", value_tag)):
        if tag not in TAG_NAMES:
            found.append("unknown %s tag %d at offset %d: the record loads, but get() and "
                         "list() cannot return it" % (role, tag, offset))
    return found


def warnings_for_record(record):
    return unknown_tag_warnings(record.key_tag, record.value_tag, record.offset)


class Checker:
    """Checks the records of a dump window by window, as Qorm.load() reads
    them. `count` is the number of records checked so far; the warnings for
    unknown tags gather in `warnings` as (offset, message) pairs, in file
    order, for the caller to show and clear."""

    def __init__(self):
        self.count = 0
        self.warnings = []
        # Header bytes -> record size, for headers with known tags; a header
        # with an unknown tag is judged at each record, so that each draws
        # its warning.
        self.sizes = {}
        self.run_length = FIRST_RUN

    def check(self, data, pos, stop, final, base):
        """Checks the records of `data` from `pos` that end by `stop`.
        `final` says that the input ends at `stop` (then `stop` is the end of
        `data`); `base` is the file offset of data[0]. Returns the position
        where it stopped and why: MORE (never when final), ENDED, or the
        DumpError of the record there."""
        sizes_get = self.sizes.get
        count = self.count
        try:
            while True:
                for _ in range(RECORDS_BETWEEN_RUNS):
                    header = data[pos:pos + HEADER.size]
                    size = sizes_get(header)
                    if size is None:
                        size = self._judge(header, stop - pos, final, base + pos)
                        if size.__class__ is not int:  # MORE, ENDED or a DumpError
                            return pos, size
                    elif pos + size > stop:
                        if final:
                            return pos, DumpError(TRUNCATED, base + pos)
                        return pos, MORE
                    pos += size
                    count += 1
                pos, count = self._run(data, pos, stop, count)
        finally:
            self.count = count

    def _judge(self, header, room, final, offset):
        """The size of a record whose header is not in the cache, or what
        stops the checking there. `room` is the number of bytes from the
        record's start to the end of the window."""
        if not header:
            return ENDED if final else MORE
        if header[0] != MARKER:
            return ENDED
        if len(header) < HEADER.size:
            return DumpError(TRUNCATED, offset) if final else MORE
        _, key_tag, value_tag, key_length, value_length = HEADER.unpack(header)
        # The integer check needs only the header, so it comes before the
        # data is looked at, as in the module.
        if (key_tag == TYPE_INT and key_length != 8) or (value_tag == TYPE_INT and value_length != 8):
            return DumpError(BAD_INT_LENGTH, offset)
        size = HEADER.size + key_length + value_length
        if size > room:
            return DumpError(TRUNCATED, offset) if final else MORE
        if key_tag in TAG_NAMES and value_tag in TAG_NAMES:
            if len(self.sizes) >= HEADER_CACHE_LIMIT:
                self.sizes.clear()
            self.sizes[header] = size
        else:
            self.warnings.extend((offset, message)
                                 for message in unknown_tag_warnings(key_tag, value_tag, offset))
        return size

    def _run(self, data, pos, stop, count):
        """Passes over the records from `pos` that have the same (cached)
        header as the one there. By induction each of them is whole and
        starts where the one before ends, so no record of the run needs
        looking at by itself."""
        header = data[pos:pos + HEADER.size]
        size = self.sizes.get(header)
        if size is None:
            return pos, count
        tried = min(self.run_length, (stop - pos) // size)
        if tried < 2:
            return pos, count
        records = tried
        for column in RUN_COLUMNS:
            # Byte `column` of each record of the run; the bytes left after
            # stripping the expected one start at the first record that differs.
            column_bytes = data[pos + column:pos + records * size:size]
            records -= len(column_bytes.lstrip(header[column:column + 1]))
        if records == tried:
            self.run_length = min(2 * self.run_length, WINDOW_SIZE // HEADER.size)
        else:
            self.run_length = FIRST_RUN
        return pos + records * size, count + records


# --- Reading -------------------------------------------------------------------

class FileInput:
    """A regular file of at least one byte, read a window at a time at the
    offset where the records still to be checked begin. Each window is read
    into memory, so a file that another program cuts short shows as a short
    read: it is judged as far as it was read, as a file that was short from
    the start."""

    def __init__(self, file):
        self.file = file
        self.fd = file.fileno()
        self.size = os.fstat(self.fd).st_size
        try:
            os.posix_fadvise(self.fd, 0, 0, os.POSIX_FADV_SEQUENTIAL)  # a hint to read ahead
        except (AttributeError, OSError):
            pass

    def read_window(self, offset, size):
        """The file's bytes from `offset`, `size` of them unless the file ends
        (now) before that: a buffered read goes on until it has them all or
        a read gives nothing. Each window is a new bytes object: the checker
        slices it into headers that key a dict, which the slices of a reused
        bytearray cannot, and copying such a buffer into bytes costs more
        than the allocation (which takes the memory the last window gave
        back)."""
        self.file.seek(offset)
        return self.file.read(size)

    def walk(self, checker, consume, progress):
        """Checks every record, handing each checked stretch to
        consume(data, start, stop, base); returns the Ending, or raises the
        DumpError after the records before it have been consumed. The input
        ends with the first window that comes short, so the records of a
        file that shrinks or grows meanwhile are judged as they were read."""
        base, data, pos = 0, b"", 0
        while True:
            window = self.read_window(base, WINDOW_SIZE)
            if len(window) < len(data) - pos:
                # The file has been cut short inside the record at `base`,
                # which the last window held in part: what was read of it
                # shows it cut short.
                window = data[pos:]
            data = window
            final = len(data) < WINDOW_SIZE
            pos, outcome = checker.check(data, 0, len(data), final, base)
            consume(data, 0, pos, base)
            progress.update(base + pos, checker.count)
            if outcome is not MORE:
                break
            base += pos
        if isinstance(outcome, DumpError):
            raise outcome
        end = base + len(data)
        if not final:
            # The bytes after the records past this window are not read but
            # counted by the file's size (never less than what was read).
            end = max(end, os.fstat(self.fd).st_size)
        return Ending(base + pos, data[pos:pos + 16], end - base - pos)

    def revisit(self, end, visit, progress):
        """Hands the records up to `end`, checked by walk(), to
        visit(data, start, stop), a window at a time; visit returns where
        the first record at or after `stop` begins. Returns None, or, when
        the file has been cut short since it was checked, the DumpError of
        the file as this reading found it: the first record it no longer
        holds whole, which the check read whole, is cut short."""
        base, data, data_base = 0, b"", 0
        while base < end:
            window = self.read_window(base, min(WINDOW_SIZE, end - base))
            if base + len(window) == end:
                stop = len(window)
            elif len(window) == WINDOW_SIZE:
                # Every record that starts before `stop` ends in the window.
                stop = WINDOW_SIZE - LARGEST_RECORD + 1
            else:
                # The file has been cut short: it is judged as far as it was
                # read, which may be the end of the last window.
                held = data[base - data_base:]
                if len(held) > len(window):
                    window = held
                stop = whole_records_end(window)
                visit(window, 0, stop)
                return DumpError(TRUNCATED, base + stop)
            data, data_base = window, base
            base += visit(window, 0, stop)
            progress.update(base, None)
        return None

    def close(self):
        self.file.close()


def whole_records_end(data):
    """Where the whole records at the start of `data` (records that were
    checked before) end: at the first one that `data` does not hold whole,
    or at its end."""
    pos = 0
    while pos + HEADER.size <= len(data):
        _, _, _, key_length, value_length = HEADER.unpack_from(data, pos)
        size = HEADER.size + key_length + value_length
        if pos + size > len(data):
            break
        pos += size
    return pos


class StreamInput:
    """A pipe, a terminal, a device or an empty file, read in blocks."""

    def __init__(self, stream):
        self.stream = stream
        self.size = None
        self.read = getattr(stream, "read1", stream.read)

    def walk(self, checker, consume, progress):
        read = self.read
        data, base, pos = b"", 0, 0
        while True:
            block = read(WINDOW_SIZE)
            final = not block
            if block:
                # Only the start of one record is left over: the rest was checked.
                data = data[pos:] + block if pos < len(data) else block
                base += pos
                pos = 0
            new_pos, outcome = checker.check(data, pos, len(data), final, base)
            consume(data, pos, new_pos, base)
            progress.update(base + new_pos, checker.count)
            pos = new_pos
            if outcome is not MORE:
                break
        if isinstance(outcome, DumpError):
            raise outcome
        trailing_start = data[pos:pos + 16]
        trailing_size = len(data) - pos
        while trailing_size < TRAILING_COUNT_LIMIT:
            block = read(min(CHUNK_SIZE, TRAILING_COUNT_LIMIT - trailing_size))
            if not block:
                break
            if len(trailing_start) < 16:
                trailing_start = (trailing_start + block)[:16]
            trailing_size += len(block)
        return Ending(base + pos, trailing_start, trailing_size,
                      trailing_size >= TRAILING_COUNT_LIMIT)

    def close(self):
        self.stream.close()


def records_in(data, pos, stop, base):
    """The Records of a checked stretch of data."""
    unpack_from = HEADER.unpack_from
    while pos < stop:
        _, key_tag, value_tag, key_length, value_length = unpack_from(data, pos)
        key_start = pos + HEADER.size
        value_start = key_start + key_length
        following = value_start + value_length
        yield Record(base + pos, key_tag, value_tag, data[key_start:value_start],
                     data[value_start:following])
        pos = following


# --- Summary -------------------------------------------------------------------

MASK_64 = (1 << 64) - 1
# Mixed into a key's hash by its tag, since an integer key and a byte-string
# key with equal data are different keys.
TAG_MIX = 0x9E3779B97F4A7C15


class KeySet:
    """Counts distinct keys, and keys that occur more than once, by 64-bit
    hashes of their tag and data, so that a key costs the same whatever its
    length. Two different keys share a hash by chance with a probability of
    about n * n / 2**63 for n keys (1 in 10,000 at 27 million).

    Up to `set_limit` keys the hashes live in Python sets (quick, 80 to 120
    bytes a key). Past it they move to an open-addressing table of 8-byte
    slots, at most 60% full, for about twice the time per key. A table sized
    for `expected` keys takes 13.3 bytes for each; one that has grown, 13.3
    to 26.7 bytes a key, and three times that for a moment while it doubles.
    When more than `set_limit` keys are expected, the table is used from the
    start, so that the sets and the table never live side by side: 27.5
    million keys then take 370 MB instead of 2 GB. A slot is 0 when empty,
    else bits 2 to 63 of the hash, bit 1 set (so that it is never 0) and bit
    0 telling whether the key has been seen again."""

    SET_LIMIT = 1 << 22
    SMALLEST_TABLE = 1 << 10

    def __init__(self, expected=0, set_limit=SET_LIMIT):
        self.expected = expected
        self.set_limit = set_limit
        self.seen = set()
        self.again = set()
        self.slots = None
        self.table_repeated = 0
        if expected > set_limit:
            self._move_to_table()

    @property
    def distinct(self):
        return len(self.seen) if self.slots is None else self.table_distinct

    @property
    def repeated(self):
        return len(self.again) if self.slots is None else self.table_repeated

    def add(self, key_hash):
        if self.slots is not None:
            self._add_to_table(key_hash)
        elif key_hash in self.seen:
            self.again.add(key_hash)
        else:
            self.seen.add(key_hash)
            if len(self.seen) > self.set_limit:
                self._move_to_table()

    def _move_to_table(self):
        self._allocate(max(self.SMALLEST_TABLE, max(self.expected, 2 * len(self.seen)) * 5 // 3 + 1))
        self.table_distinct = 0
        for key_hash in self.seen:
            self._add_to_table(key_hash)
        for key_hash in self.again:
            self._add_to_table(key_hash)
        self.seen = self.again = None

    def _allocate(self, slot_count):
        self.slots = array.array("Q", [0]) * slot_count
        self.table_limit = slot_count * 3 // 5

    def _add_to_table(self, key_hash):
        mark = ((key_hash & MASK_64) | 2) & ~1
        slots = self.slots
        slot_count = len(slots)
        index = (mark >> 2) % slot_count
        while True:
            held = slots[index]
            if held == 0:
                slots[index] = mark
                self.table_distinct += 1
                if self.table_distinct > self.table_limit:
                    self._grow()
                return
            if held | 1 == mark | 1:
                if held == mark:
                    slots[index] = mark | 1
                    self.table_repeated += 1
                return
            index += 1
            if index == slot_count:
                index = 0

    def _grow(self):
        old = self.slots
        self._allocate(2 * len(old))
        slots = self.slots
        slot_count = len(slots)
        for held in old:
            if held:
                index = (held >> 2) % slot_count
                while slots[index]:
                    index += 1
                    if index == slot_count:
                        index = 0
                slots[index] = held


class Tally:
    """Counts by tag, key and value lengths and duplicate keys of checked
    records. Per distinct header it keeps [records, record size, the key's
    tag mix, key length]; those are folded into the totals when there are
    many, and at the end."""

    def __init__(self, expected_keys=0):
        self.keys = KeySet(expected_keys)
        self.headers = {}
        self.key_tags = {}
        self.value_tags = {}
        self.key_lengths = None    # (shortest, longest)
        self.value_lengths = None
        self.key_bytes = 0
        self.value_bytes = 0
        self.records = 0

    def add(self, data, pos, stop):
        """Counts the records of `data` that start from `pos` up to `stop`;
        returns where the next record begins."""
        headers = self.headers
        add_key = self.keys.add
        while pos < stop:
            header = data[pos:pos + HEADER.size]
            entry = headers.get(header)
            if entry is None:
                if len(headers) >= HEADER_CACHE_LIMIT:
                    self._fold()
                _, key_tag, _, key_length, value_length = HEADER.unpack(header)
                entry = headers[header] = [0, HEADER.size + key_length + value_length,
                                           (key_tag + 1) * TAG_MIX, key_length]
            entry[0] += 1
            key_start = pos + HEADER.size
            add_key(hash(data[key_start:key_start + entry[3]]) ^ entry[2])
            pos += entry[1]
        return pos

    def _fold(self):
        def widen(lengths, length):
            return (length, length) if lengths is None else (min(lengths[0], length),
                                                              max(lengths[1], length))

        for header, (records, _, _, _) in self.headers.items():
            _, key_tag, value_tag, key_length, value_length = HEADER.unpack(header)
            self.key_tags[key_tag] = self.key_tags.get(key_tag, 0) + records
            self.value_tags[value_tag] = self.value_tags.get(value_tag, 0) + records
            self.key_lengths = widen(self.key_lengths, key_length)
            self.value_lengths = widen(self.value_lengths, value_length)
            self.key_bytes += records * key_length
            self.value_bytes += records * value_length
            self.records += records
        self.headers.clear()

    def record_count(self):
        """The number of records counted."""
        self._fold()
        return self.records

    def lines(self, count, ending, error):
        """The summary, one line per item."""
        self._fold()

        def tags(counts):
            return ", ".join("%s: %d" % (TAG_NAMES.get(tag, "tag %d" % tag), counts[tag])
                             for tag in sorted(counts)) or "none"

        def lengths(span):
            if span is None:
                return "none"
            return "%d bytes" % span[0] if span[0] == span[1] else "%d to %d bytes" % span

        end = ending.offset if error is None else error.offset
        keys = "%d distinct" % self.keys.distinct
        if self.keys.repeated:
            keys += ", %d of them in more than one record (a load keeps the last value)" % (
                self.keys.repeated)
        return [
            ("records", "%d in %d bytes (keys %d bytes, values %d bytes)" % (
                count, end, self.key_bytes, self.value_bytes)),
            ("key tags", tags(self.key_tags)),
            ("value tags", tags(self.value_tags)),
            ("key lengths", lengths(self.key_lengths)),
            ("value lengths", lengths(self.value_lengths)),
            ("keys", keys),
            ("records end", "at offset %d: %s" % (end, why_records_end(ending, error))),
        ]


def why_records_end(ending, error):
    if error is not None:
        if error.template == BAD_INT_LENGTH:
            return "an integer key or value whose length is not 8 (the load refuses the file)"
        return "a record cut short by the end of the file (the load refuses the file)"
    if ending.trailing_size == 0:
        return "the end of the file"
    if ending.stdout_newline:
        return "the newline that ends a dump to standard output"
    return "byte 0x%02x, which is not a record marker (%s%d byte%s from there are not read)" % (
        ending.trailing_start[0], at_least(ending), ending.trailing_size,
        "" if ending.trailing_size == 1 else "s")


def at_least(ending):
    """What goes before a count of bytes that takes in the bytes after the
    records: "at least " when that count stopped at TRAILING_COUNT_LIMIT."""
    return "at least " if ending.trailing_capped else ""


# --- Warnings about the ending ---------------------------------------------------

def warnings_for_ending(ending):
    if ending.trailing_size == 0 or ending.stdout_newline:
        return []
    first = ending.trailing_start[0]
    if ending.offset == 0:
        return ["not a dump: the first byte is 0x%02x, where a record begins with 0x40 '@'; "
                "loading it adds nothing" % first]
    return ["%s%d byte%s after the end of the records at offset %d (the first is 0x%02x); "
            "loading ignores them" % (at_least(ending), ending.trailing_size,
                                      "" if ending.trailing_size == 1 else "s", ending.offset, first)]


# --- Progress ------------------------------------------------------------------

class Progress:
    """How far the reading has come, on one line of a terminal, redrawn at
    most every INTERVAL seconds and first after INTERVAL, so that a quick run
    shows nothing."""

    INTERVAL = 0.25

    def __init__(self, stream, total, phase):
        self.stream = stream
        self.total = total
        self.phase = phase
        self.next_update = time.monotonic() + self.INTERVAL
        self.shown = False

    def update(self, offset, count):
        now = time.monotonic()
        if now < self.next_update:
            return
        self.next_update = now + self.INTERVAL
        if self.total:
            done = "%d%% of %s" % (100 * offset // self.total, megabytes(self.total))
        else:
            done = "%s read" % megabytes(offset)
        if count is not None:
            done += ", %d records" % count
        self.stream.write("\rqorm-inspect: %s: %s\x1b[K" % (self.phase, done))
        self.stream.flush()
        self.shown = True

    def clear(self):
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False


class NoProgress:
    def update(self, offset, count):
        pass

    def clear(self):
        pass


def megabytes(size):
    return "%.1f MB" % (size / 1e6)


# --- Rendering for people -------------------------------------------------

def printable_text(data):
    """The data as text when it is UTF-8 with no control characters, else None."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return text if text.isprintable() else None


def render_data(tag, data, limit):
    """An integer in decimal, printable UTF-8 text in double quotes, other
    bytes as a Python bytes literal, data of an unknown tag in hex; cut after
    `limit` bytes unless limit is None."""
    if tag == TYPE_INT and len(data) == 8:
        return str(int.from_bytes(data, "little"))
    cut = limit is not None and len(data) > limit
    shown = data[:limit] if cut else data
    suffix = "... (%d bytes)" % len(data) if cut else ""
    if tag == TYPE_BYTES:
        text = printable_text(data)
        if text is None:
            return repr(shown) + suffix
        if cut:
            # The cut may split a character; drop its pieces.
            text = shown.decode("utf-8", "ignore")
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"' + suffix
    return "<tag %d: %s>" % (tag, shown.hex()) + suffix


def describe_field(tag, length):
    return "%s %d" % (TAG_NAMES.get(tag, "tag %d" % tag), length)


LISTING_HEADING = "%10s  %-12s %-12s %s\n" % ("offset", "key", "value", "key = value")


def listing_line(record, limit):
    return "%10d  %-12s %-12s %s = %s\n" % (
        record.offset,
        describe_field(record.key_tag, len(record.key)),
        describe_field(record.value_tag, len(record.value)),
        render_data(record.key_tag, record.key, limit),
        render_data(record.value_tag, record.value, limit))


# --- Rendering for programs -----------------------------------------------

def json_data(tag, data):
    # Numbers and hex digits need no escaping, so the JSON is built directly:
    # json.dumps for every record would make --json several times slower.
    if tag == TYPE_INT:
        return str(int.from_bytes(data, "little"))
    if tag == TYPE_BYTES:
        return '{"bytes": "%s"}' % data.hex()
    return '{"tag": %d, "data": "%s"}' % (tag, data.hex())


def json_line(record):
    return '{"offset": %d, "key": %s, "value": %s}\n' % (
        record.offset, json_data(record.key_tag, record.key),
        json_data(record.value_tag, record.value))


# --- Command line -----------------------------------------------------------

DESCRIPTION = """\
Shows the records of a qorm dump file, checks it (--check), sums it up
(--summary) or exports it (--json). It reads the file with a reader of its
own and judges it as Qorm.load() does: an error where the load refuses the
file, a warning where the load accepts it but something is likely amiss."""

EPILOG = """\
verdict: after the records (or instead of them, with --check) one line
  FILE: N records in M bytes[ and the newline of a dump to standard output]: ok
ends the output ("1 warning" or "K warnings" in place of "ok" when there
were any; --json prints no verdict line). Errors and warnings go to standard
error, as they are found:
  qorm-inspect: FILE: error: MESSAGE
  qorm-inspect: FILE: warning: MESSAGE

errors (Qorm.load() refuses the file; exit status 1). The first one ends
the reading; the listing and --json have shown the records before it, and
no verdict line follows:
  truncated dump record at offset N           the file ends inside the
                                              record that begins at byte N
  integer record must be 8 bytes at offset N  a tag-0 key or value whose
                                              length is not 8
warnings (Qorm.load() accepts the file; exit status 0, or 1 with --strict):
  unknown key tag T at offset N / unknown value tag T at offset N
                   the record loads, but get() and list() cannot return it
  not a dump: the first byte is 0xXX, where a record begins with 0x40 '@'
                   a file that is not empty holds no record: a load adds
                   nothing, without an error (an empty file, or the single
                   newline a dump of an empty store to standard output
                   writes, is sound)
  N bytes after the end of the records at offset N
                   a load ignores them; only the one newline that ends a
                   dump to standard output draws no warning. An input
                   whose length is not known (standard input, a pipe, a
                   device, a file of /proc), which may never end, is read
                   no further than 67,108,864 bytes past the records: a
                   count that gets there, and M in the verdict, then read
                   "at least N"

listing (the default): one line per record with its offset, the tag and
length of its key and value, and both rendered: integers in decimal, UTF-8
text in double quotes, other bytes as a Python bytes literal, data of an
unknown tag in hex; data longer than --width bytes is cut short unless
--full is given.

--json: one JSON object per record, in file order, and no verdict line:
  {"offset": 0, "key": 1, "value": {"bytes": "6162"}}
an integer is a JSON number, a byte string {"bytes": HEX}, data with an
unknown tag {"tag": N, "data": HEX}. A key that occurs twice is printed
twice; loading keeps the later value at the place of the first.

--limit N: the listing or --json shows the first N records only; the rest of
the file is still checked, so the verdict, warnings and exit status are
those of the whole file.

--summary: instead of the records, the number of records and their bytes,
the records by key tag and by value tag, the shortest and longest key and
value, the number of distinct keys and of keys found in more than one record,
and where and why the records end, then the verdict. Keys are told apart by
64-bit hashes (two different keys are taken for one only by a rare chance).
Up to 4 million keys the hashes are kept in Python sets, at about 100 bytes
a key; past that in a table of 8-byte slots: about 13.5 bytes a record for a
file, whose records are counted first, and 13.3 to 40 bytes a key for
standard input, whose table doubles as the keys come.

speed: a file is read a window of 1 MiB at a time and --check looks at the
record headers only; records that share one header are confirmed many at a
time. A dump whose records all have one length is checked many times faster
than Qorm.load() reads it; one of mixed lengths takes about as long as the
load. The listing, --json and --summary look at every key and take some ten to
forty times as long as the load.

progress: when standard error is a terminal, a line there shows how far the
reading has come, a few times a second (not while a listing goes to the
same terminal). When the reader of standard output goes away (| head), the
tool stops quietly with exit status 0.

a changing file: a file that another program cuts short or lengthens while
it is read is judged as far as it was read; a record cut short is a
truncated record. --summary reads a file twice (it checks it, then counts
its keys); cut short between the two, it is judged as the second reading
found it.

exit status: 0 the file loads (warnings allowed unless --strict), 1 it has
an error (or a warning, with --strict), 2 bad usage, the file cannot be
read or the output cannot be written.

The format: docs/format.md; this tool in more detail: docs/inspector.md."""


class ArgumentParser(argparse.ArgumentParser):
    """argparse's parser, except that a failure to write the help to
    standard output is let through, as argparse 3.11 drops it."""

    def _print_message(self, message, file=None):
        if message and (file is None or file is sys.stdout):
            sys.stdout.write(message)
        else:
            super()._print_message(message, file)


def parse_arguments(argv):
    parser = ArgumentParser(
        prog="qorm-inspect", description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--check", action="store_true",
                      help="only validate: print a one-line verdict, no records")
    mode.add_argument("--json", action="store_true",
                      help="print the records as JSON lines")
    mode.add_argument("--summary", action="store_true",
                      help="print counts, sizes, duplicate keys and where the records end")
    parser.add_argument("--strict", action="store_true",
                        help="treat warnings as errors (exit status 1)")
    parser.add_argument("--width", type=int, default=32, metavar="BYTES",
                        help="show at most BYTES bytes of each key and value (default 32)")
    parser.add_argument("--full", action="store_true",
                        help="show keys and values whole")
    parser.add_argument("--limit", type=int, metavar="N",
                        help="list only the first N records (the whole file is still checked)")
    parser.add_argument("file", metavar="FILE", help="the dump to read; - reads standard input")
    arguments = parser.parse_args(argv)
    if arguments.width < 1:
        parser.error("--width must be at least 1")
    if arguments.limit is not None:
        if arguments.limit < 0:
            parser.error("--limit must be at least 0")
        if arguments.check or arguments.summary:
            parser.error("--limit applies to the listing and --json only")
    return arguments


def open_input(name):
    """The display name and the input: a regular file that is not empty is
    read at offsets, anything else as a stream."""
    if name == "-":
        if sys.stdin is None:
            raise OSError(errno.EBADF, "standard input is closed")
        return "<stdin>", StreamInput(sys.stdin.buffer)
    file = open(name, "rb")
    try:
        status = os.fstat(file.fileno())
        if stat.S_ISREG(status.st_mode) and status.st_size > 0:
            return name, FileInput(file)
    except BaseException:
        file.close()
        raise
    return name, StreamInput(file)


class OutputFailed(Exception):
    """Writing the output failed, other than by its reader going away: the
    trouble is the tool's own, never the dump's."""

    def __init__(self, failure):
        super().__init__(failure)
        self.failure = failure


class Output:
    """Standard output, whose failures are told apart from those of reading
    the input: both are OSErrors."""

    def __init__(self, stream):
        self.stream = stream
        self.isatty = stream.isatty

    def write(self, text):
        try:
            return self.stream.write(text)
        except BrokenPipeError:
            raise
        except OSError as failure:
            raise OutputFailed(failure) from None

    def flush(self):
        try:
            self.stream.flush()
        except BrokenPipeError:
            raise
        except OSError as failure:
            raise OutputFailed(failure) from None


def inspect(arguments, out, err):
    name = arguments.file
    try:
        name, source = open_input(name)
    except OSError as error:
        err.write("qorm-inspect: %s: %s\n" % ("<stdin>" if name == "-" else name, error.strerror or error))
        return EXIT_TROUBLE
    listing = not (arguments.check or arguments.summary)
    if err.isatty() and not (listing and out.isatty()):
        progress = Progress(err, source.size, "checking")
    else:
        progress = NoProgress()
    try:
        return inspect_input(arguments, name, source, progress, out, err)
    finally:
        progress.clear()
        source.close()


def inspect_input(arguments, name, source, progress, out, err):
    warnings = []

    def warn(message):
        warnings.append(message)
        out.flush()
        progress.clear()
        err.write("qorm-inspect: %s: warning: %s\n" % (name, message))

    checker = Checker()

    def show_warnings(before=None):
        """Shows the checker's warnings for records before offset `before`
        (all when None)."""
        pending = checker.warnings
        shown = 0
        while shown < len(pending) and (before is None or pending[shown][0] < before):
            warn(pending[shown][1])
            shown += 1
        del pending[:shown]

    def consume(data, start, stop, base):
        show_warnings()

    tally = None
    if arguments.summary and isinstance(source, StreamInput):
        # A stream is read once: its keys are counted as they are checked.
        tally = Tally()

        def consume(data, start, stop, base):
            show_warnings()
            tally.add(data, start, stop)
    elif not (arguments.check or arguments.summary):
        limit = arguments.limit
        width = None if arguments.full else arguments.width
        if not arguments.json:
            out.write(LISTING_HEADING)
        line = json_line if arguments.json else lambda record: listing_line(record, width)
        shown = 0

        def consume(data, start, stop, base):
            nonlocal shown
            if limit is None or shown < limit:
                for record in records_in(data, start, stop, base):
                    if shown == limit:
                        break
                    show_warnings(record.offset + 1)
                    out.write(line(record))
                    shown += 1
            show_warnings()

    def unreadable(failure):
        progress.clear()
        out.flush()
        err.write("qorm-inspect: %s: %s\n" % (name, failure.strerror or failure))
        return EXIT_TROUBLE

    error = None
    try:
        ending = source.walk(checker, consume, progress)
    except DumpError as found:
        error, ending = found, None
    except BrokenPipeError:
        raise
    except OSError as failure:
        return unreadable(failure)
    show_warnings()

    if arguments.summary:
        if tally is None:
            # A file is checked first, so that the table of keys can be
            # sized for the records found, then read again for the keys.
            tally = Tally(checker.count)
            progress.phase = "counting keys"
            try:
                cut = source.revisit(ending.offset if error is None else error.offset, tally.add,
                                     progress)
            except OSError as failure:
                return unreadable(failure)
            if cut is not None:
                # The file has been cut short since the check: it is judged
                # as this second reading found it.
                checker.count = tally.record_count()
                error, ending = cut, None
        progress.clear()
        for label, text in tally.lines(checker.count, ending, error):
            out.write("%-14s %s\n" % (label, text))

    if error is not None:
        progress.clear()
        out.flush()
        err.write("qorm-inspect: %s: error: %s\n" % (name, error))
        return EXIT_INVALID

    for message in warnings_for_ending(ending):
        warn(message)
    progress.clear()
    if not arguments.json:
        newline = " and the newline of a dump to standard output" if ending.stdout_newline else ""
        count = checker.count
        verdict = "ok" if not warnings else "%d warning%s" % (len(warnings), "" if len(warnings) == 1 else "s")
        out.write("%s: %d record%s in %s%d bytes%s: %s\n" % (
            name, count, "" if count == 1 else "s", at_least(ending), ending.file_size, newline,
            verdict))
    return EXIT_INVALID if warnings and arguments.strict else EXIT_OK


def silence_output():
    """Points standard output at /dev/null, so that the final flush at exit
    does not fail again."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())


def output_failed(failure):
    """Reports output that could not be written (a full disk, say): what
    was to be told was not all told, so the answer is trouble, never "the
    file has an error"."""
    silence_output()
    sys.stderr.write("qorm-inspect: cannot write the output: %s\n" % (failure.strerror or failure))
    return EXIT_TROUBLE


def main(argv=None):
    if sys.stderr is None:
        # Nowhere to say anything: messages go nowhere, as they would.
        sys.stderr = open(os.devnull, "w")
    if sys.stdout is None:
        sys.stderr.write("qorm-inspect: cannot write the output: standard output is closed\n")
        return EXIT_TROUBLE
    try:
        try:
            arguments = parse_arguments(argv)
        except SystemExit:
            # --help has printed its text: it must reach the output too.
            Output(sys.stdout).flush()
            raise
    except BrokenPipeError:
        silence_output()
        return EXIT_OK
    except (OSError, OutputFailed) as failed:
        # Writing the help failed, or flushing it.
        return output_failed(failed.failure if isinstance(failed, OutputFailed) else failed)
    # Keys and values are shown as they are, whatever the terminal's encoding.
    # Output is written in blocks even under PYTHONUNBUFFERED: a write per
    # record makes a listing of a large dump many times slower.
    sys.stdout.reconfigure(errors="backslashreplace", write_through=False)
    out = Output(sys.stdout)
    try:
        status = inspect(arguments, out, sys.stderr)
        out.flush()
        return status
    except BrokenPipeError:
        # The reader of the output went away (| head): it has seen what it
        # wanted, so stop without a word.
        silence_output()
        return EXIT_OK
    except OutputFailed as failed:
        return output_failed(failed.failure)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
