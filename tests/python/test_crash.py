"""A dump killed at any moment leaves the file whole.

A child process keeps dumping a large store over one file, alternating
between two contents A and B, and is killed with SIGKILL at random moments
(fixed seed). After each kill the file loads without error and holds exactly
A or B, and the folder holds nothing else but, at most, the one temporary
file the killed dump was writing (named "." + name + ".qorm-" and six
characters, beside the target). That file is removed before the next round,
as the README tells users to do.
"""
import os
import random
import re
import signal
import subprocess
import tempfile
import time
import unittest

import qorm

from helpers import child_command, child_env, store_of

NAME = "store.qorm"
TEMPORARY_NAME = re.compile(r"^\." + re.escape(NAME) + r"\.qorm-[A-Za-z0-9]{6}$")
PAIRS = 50000

# The child loads both contents from dumps the test wrote beforehand, which
# is much quicker than building them pair by pair, then dumps them in turn.
# One byte after each completed dump tells the test how far it got.
CHILD = """
import sys
import qorm

target, sources = sys.argv[1], sys.argv[2:]
stores = []
for source in sources:
    store = qorm.Qorm()
    store.load(source)
    stores.append(store)
out = sys.stdout.buffer
while True:
    for store in stores:
        store.dump(target)
        out.write(b"."); out.flush()
"""


def contents(which):
    if which == "A":
        return [(n, b"A%06d" % n * 14) for n in range(PAIRS)]
    # Another length, other keys and values of another length, so that a mix
    # of the two files could not pass for either.
    return [(b"key %d" % n, b"B" * (n % 97)) for n in range(PAIRS + 7, 0, -1)]


class KilledDumpTest(unittest.TestCase):
    ROUNDS = 30

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = os.path.join(folder.name, "target")
        os.mkdir(self.folder)
        self.path = os.path.join(self.folder, NAME)
        self.expected = {which: contents(which) for which in "AB"}
        self.sources = []
        for which, pairs in self.expected.items():
            self.sources.append(os.path.join(folder.name, which + ".qorm"))
            store_of(pairs).dump(self.sources[-1])

    def dump_seconds(self):
        """How long one dump of A takes here, to spread the kills over it."""
        store = qorm.Qorm()
        store.load(self.sources[0])
        started = time.perf_counter()
        store.dump(self.path)
        return time.perf_counter() - started

    def kill_one_dump(self, completed_dumps, delay):
        """Starts the child, lets it finish `completed_dumps` dumps, kills it
        `delay` seconds later, and returns the temporary files left behind."""
        child = subprocess.Popen(child_command(CHILD, self.path, *self.sources), env=child_env(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            progress = child.stdout.read(completed_dumps)
            self.assertEqual(len(progress), completed_dumps,
                             child.stderr.read().decode(errors="replace") if child.poll() else "")
            time.sleep(delay)
            child.send_signal(signal.SIGKILL)
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
            child.stderr.close()
        self.assertEqual(child.returncode, -signal.SIGKILL)
        leftovers = sorted(set(os.listdir(self.folder)) - {NAME})
        self.assertLessEqual(len(leftovers), 1, leftovers)
        for name in leftovers:
            self.assertRegex(name, TEMPORARY_NAME)
        return leftovers

    def test_killed_dumps_leave_old_or_new_contents(self):
        rng = random.Random(20261220)
        spread = 3 * self.dump_seconds()
        seen = {"A": 0, "B": 0}
        caught_writing = 0
        for round_number in range(self.ROUNDS):
            with self.subTest(round=round_number):
                leftovers = self.kill_one_dump(rng.randint(1, 4), rng.uniform(0, spread))
                store = qorm.Qorm()
                store.load(self.path)
                pairs = store.list()
                matches = [which for which, expected in self.expected.items() if pairs == expected]
                self.assertEqual(len(matches), 1, f"the file holds {len(pairs)} pairs of neither content")
                seen[matches[0]] += 1
                caught_writing += bool(leftovers)
                for name in leftovers:
                    os.remove(os.path.join(self.folder, name))
        # Kills landed both between dumps and inside them.
        self.assertTrue(seen["A"] and seen["B"], seen)
        self.assertGreater(caught_writing, 0, "no kill landed while a dump was being written")


if __name__ == "__main__":
    unittest.main()
