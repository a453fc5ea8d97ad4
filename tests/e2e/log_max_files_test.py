"""The log_max_files setting: rotation keeps only that many of the newest rotated files, absent
it keeps them all, and a negative value ends the start."""

import os
import re
import unittest

from harness import Server, Workspace, run_tessaran, wait_until

SEEDED = ["tessaran-2026-01-01T00-00-00.000.log", "tessaran-2026-01-02T00-00-00.000.log",
          "tessaran-2026-01-03T00-00-00.000.log"]
BACKUP = re.compile(r"^tessaran-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log$")


class LogMaxFiles(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.server = None
        self.logs = os.path.dirname(self.ws.log_file)
        os.makedirs(self.logs)
        for name in SEEDED:
            with open(os.path.join(self.logs, name), "w") as f:
                f.write("old\n")
        # A full current file: the server's first entry rotates it.
        with open(self.ws.log_file, "w") as f:
            f.write("x" * (1 << 20))

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.ws.cleanup()

    def backups(self):
        return sorted(name for name in os.listdir(self.logs) if BACKUP.match(name))

    def serve(self, max_files):
        self.ws.write_settings(self.ws.settings(log_max_size_mb="1", log_max_files=max_files))
        self.server = Server(self.ws).wait_listening()

    def test_rotation_keeps_the_newest_files(self):
        self.serve("2")
        self.assertTrue(wait_until(lambda: len(self.backups()) == 2, timeout=10), self.backups())
        kept = self.backups()
        self.assertEqual(kept[0], SEEDED[-1])
        self.assertNotIn(kept[1], SEEDED)
        with open(os.path.join(self.logs, kept[1])) as f:
            self.assertEqual(f.read(), "x" * (1 << 20))

    def test_absent_keeps_every_file(self):
        self.serve(None)
        self.assertTrue(wait_until(lambda: len(self.backups()) == 4, timeout=10), self.backups())
        self.assertEqual(self.backups()[:3], SEEDED)

    def test_negative_ends_the_start(self):
        self.ws.write_settings(self.ws.settings(log_max_files="-1"))
        status, _, err = run_tessaran(["-config", self.ws.config], self.ws.root)
        self.assertEqual(status, 2)
        self.assertIn("Cannot use a negative log_max_files -> -1", err)


if __name__ == "__main__":
    unittest.main()
