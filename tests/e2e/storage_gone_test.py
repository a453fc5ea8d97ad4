"""The storage directory removed under a running server, or removed and made again: no write is
acknowledged that its name no longer reaches, and never two servers on one directory."""

import os
import shutil
import unittest

from harness import Server, Workspace
from http_api import Client, added_body, error_body

BUSY = "The storage directory is locked by another server -> ({})"
GONE = ("The storage journal's file is no longer in the storage directory: appends and clears are "
        "refused until the next start -> ({})")
STORE_FAILED = error_body(
    500, "When trying to write the data on the store a mistake has occurred",
    "A storage medium error prevented the creation of the new revision -> (Rev: 1) -> (Current: 0)")

MODES = {
    "default": {},
    "sync": {"storage_sync": "true"},
    "journal": {"storage_journal": "true"},
    "journal and sync": {"storage_journal": "true", "storage_sync": "true"},
}
JOURNALED = {"journal", "journal and sync"}


class StorageGone(unittest.TestCase):
    def setUp(self):
        self.spaces = []
        self.servers = []
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        for server in self.servers:
            server.stop()
        for ws in self.spaces:
            ws.cleanup()

    def serve(self, settings, warehouse=None):
        ws = Workspace()
        self.spaces.append(ws)
        ws.write_settings(ws.settings(storage_target=warehouse or ws.warehouse, **settings))
        server = Server(ws)
        self.servers.append(server)
        return ws, server

    def client(self, ws):
        self.clients.append(Client(ws.port))
        return self.clients[-1]

    def started(self, settings):
        ws, server = self.serve(settings)
        server.wait_listening()
        client = self.client(ws)
        self.assertEqual(client.add("k", '{"v":0}')[0], 201)
        return ws, client

    def gone_entries(self, ws):
        return ws.log_text().count(GONE.format(os.path.join(ws.warehouse, ".journal-1")))

    def test_writes_into_a_removed_directory_fail(self):
        for mode, settings in MODES.items():
            with self.subTest(mode=mode):
                ws, client = self.started(settings)
                shutil.rmtree(ws.warehouse)
                for attempt in range(3):
                    self.assertEqual(client.add("k", f'{{"v":{attempt}}}')[::2], (500, STORE_FAILED))
                    self.assertEqual(client.add(f"new{attempt}", "{}")[0], 500)
                    self.assertEqual(client.delete("k", "k")[0], 500)
                self.assertEqual(client.get("k")[2], b'{"v":0}')
                if mode in JOURNALED:
                    self.assertEqual(self.gone_entries(ws), 1, "logged once, not per request")
                    self.assertIn("level=error", ws.log_text())

    def test_a_directory_made_again_is_locked_or_refused(self):
        for mode, settings in MODES.items():
            with self.subTest(mode=mode):
                ws, client = self.started(settings)
                shutil.rmtree(ws.warehouse)
                os.mkdir(ws.warehouse)
                if mode in JOURNALED:
                    # The journal's files are gone with the old directory: the first server
                    # refuses writes, the directory is free for another server.
                    self.assertEqual(client.add("k", '{"v":1}')[::2], (500, STORE_FAILED))
                    second, server = self.serve(settings, ws.warehouse)
                    server.wait_listening()
                    self.assertEqual(self.client(second).add("k", '{"w":0}')[::2],
                                     (201, added_body(0)))
                    self.assertEqual(client.add("k", '{"v":2}')[0], 500)
                    self.assertEqual(self.gone_entries(ws), 1)
                    continue
                # The first server takes the lock of the new directory (at its next write, or
                # within its watch interval) and goes on there; a second server is refused.
                self.assertEqual(client.add("k", '{"v":1}')[::2], (201, added_body(1)))
                self.assertTrue(any(n.endswith(".json") for n in os.listdir(ws.warehouse)))
                second, server = self.serve(settings, ws.warehouse)
                self.assertEqual(server.wait_exit(), 1)
                self.assertIn(BUSY.format(ws.warehouse), second.log_text())
                self.assertEqual(client.add("k", '{"v":2}')[::2], (201, added_body(2)))


if __name__ == "__main__":
    unittest.main()
