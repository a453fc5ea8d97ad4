"""storage_journal_limit_mb: the journal's files stay within it under more writes than the saver
keeps up with, every write is acknowledged, and the clean stop leaves the node files."""

import json
import os
import threading
import time
import unittest

from harness import Server, Workspace, run_tessaran
from http_api import Client

LIMIT_MB = 1
WRITERS = 16
# Records of writes already past the check may go beyond the limit, one per handler thread.
SLACK = 64 * 12 * 1024
BAD_LIMIT = "storage_journal_limit_mb must be a positive number of MiB -> {}"


def journal_bytes(directory):
    total = 0
    for name in os.listdir(directory):
        if name.startswith(".journal-"):
            try:
                total += os.path.getsize(os.path.join(directory, name))
            except FileNotFoundError:
                pass  # removed by the saver meanwhile
    return total


class JournalLimit(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.ws.cleanup()

    def test_the_journal_stays_within_its_limit(self):
        for sync in ("true", "false"):
            with self.subTest(storage_sync=sync):
                self.run_load(sync)

    def run_load(self, sync):
        if self.server:
            self.server.stop()
        for name in os.listdir(self.ws.warehouse):
            os.remove(os.path.join(self.ws.warehouse, name))
        self.ws.write_settings(self.ws.settings(storage_journal="true", storage_sync=sync,
                                                storage_journal_limit_mb=str(LIMIT_MB)))
        self.server = Server(self.ws).wait_listening(timeout=60)
        # Fresh keys with 8 KiB documents: each a node file of its own for the saver, and the
        # limit is reached within a few hundred writes. A few keys get many revisions.
        document = json.dumps({"pad": "x" * 8192})
        deadline = time.monotonic() + 4
        counts = [0] * WRITERS
        failures = []
        highest = [0]

        def write(index):
            client = Client(self.ws.port, timeout=30)
            try:
                while time.monotonic() < deadline:
                    key = f"hot{index % 4}" if counts[index] % 3 == 0 else f"k{index}_{counts[index]}"
                    status = client.add(key, document)[0]
                    if status != 201:
                        failures.append(status)
                    counts[index] += 1
            finally:
                client.close()

        def sample():
            while time.monotonic() < deadline + 1:
                highest[0] = max(highest[0], journal_bytes(self.ws.warehouse))
                time.sleep(0.002)

        threads = [threading.Thread(target=write, args=(i,)) for i in range(WRITERS)]
        threads.append(threading.Thread(target=sample))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        self.assertEqual(failures, [])
        self.assertGreater(sum(counts), 4 * (LIMIT_MB << 20) // 8192, "the limit was never reached")
        self.assertLessEqual(highest[0], (LIMIT_MB << 20) + SLACK)

        self.server.signal()
        self.assertEqual(self.server.wait_exit(timeout=60), 0)
        names = os.listdir(self.ws.warehouse)
        self.assertFalse([n for n in names if n.startswith(".journal-")])
        fresh = sum(max(0, c - (c + 2) // 3) for c in counts)
        self.assertEqual(len([n for n in names if n.endswith(".json")]), fresh + 4)

    def test_a_limit_below_one_ends_the_start(self):
        for value in ("0", "-3"):
            with self.subTest(value=value):
                self.ws.write_settings(self.ws.settings(storage_journal="true",
                                                        storage_journal_limit_mb=value))
                status, _, err = run_tessaran(["-config", self.ws.config], self.ws.root)
                self.assertEqual(status, 2)
                self.assertIn(BAD_LIMIT.format(value) + "\n", err)


if __name__ == "__main__":
    unittest.main()
