"""Saves over node files go through spare files, which never outlive a clean stop and which the
next start removes after a kill."""

import json
import os
import signal
import unittest

from harness import Server, Workspace, wait_until
from http_api import Client, added_body

SAVES = 20


def spares(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith(".save-") and n.endswith(".tmp"))


class SpareFiles(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.ws.write_settings(self.ws.settings(shutdown_drain_millsec="0"))
        self.server = None
        self.client = None

    def tearDown(self):
        if self.client:
            self.client.close()
        if self.server:
            self.server.stop()
        self.ws.cleanup()

    def start(self):
        self.server = Server(self.ws).wait_listening()
        self.client = Client(self.ws.port)

    def save_revisions(self):
        for r in range(SAVES):
            for key in ("a", "b"):
                status, _, body = self.client.add(key, json.dumps({"key": key, "r": r}))
                self.assertEqual((status, body), (201, added_body(r)))

    def node_files(self):
        return sorted(n for n in os.listdir(self.ws.warehouse) if not n.startswith("."))

    def test_a_clean_stop_leaves_exactly_the_node_files(self):
        self.start()
        self.save_revisions()
        self.assertTrue(spares(self.ws.warehouse), "no save went through a spare")
        nodes = self.node_files()
        self.assertEqual(len(nodes), 2)
        self.client.close()
        self.client = None
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(30), 0)
        self.assertEqual(sorted(os.listdir(self.ws.warehouse)), nodes)

    def test_spares_a_kill_leaves_behind_are_removed_at_the_next_start(self):
        self.start()
        self.save_revisions()
        left = spares(self.ws.warehouse)
        self.assertTrue(left)
        self.client.close()
        self.server.stop()
        self.start()
        self.assertTrue(wait_until(lambda: not spares(self.ws.warehouse), 5), os.listdir(self.ws.warehouse))
        for key in ("a", "b"):
            status, _, body = self.client.get(f"{key}?rev={SAVES - 1}")
            self.assertEqual((status, json.loads(body)), (200, {"key": key, "r": SAVES - 1}))
        log = self.ws.log_text()
        for name in left:
            self.assertIn(name, log)


if __name__ == "__main__":
    unittest.main()
