import unittest
import qorm
class Smoke(unittest.TestCase):
    def test_set_get(self):
        s = qorm.Qorm()
        s.set(1, b"a")
        self.assertEqual(s.get(1), b"a")
