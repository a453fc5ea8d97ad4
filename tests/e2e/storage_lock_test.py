"""One server per storage directory: an exclusive lock taken before the directory is touched."""

import os
import time
import unittest

from harness import Server, Workspace, wait_until
from http_api import Client, added_body

BUSY = "The storage directory is locked by another server -> ({})"
RELOADED = "The configuration has been updated for the following config file -> ({})"
LEFTOVER = ".save-1-99999-0.tmp"


class StorageLock(unittest.TestCase):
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

    def workspace(self, warehouse=None):
        ws = Workspace()
        self.spaces.append(ws)
        ws.write_settings(ws.settings(storage_target=warehouse or ws.warehouse))
        return ws

    def start(self, ws):
        server = Server(ws)
        self.servers.append(server)
        return server

    def client(self, ws):
        self.clients.append(Client(ws.port))
        return self.clients[-1]

    def assert_refused(self, ws, directory):
        server = self.start(ws)
        self.assertEqual(server.wait_exit(), 1)
        self.assertIn(BUSY.format(directory), ws.log_text())
        self.assertIn("level=fatal", ws.log_text())

    def test_second_server_refuses_and_leaves_the_directory_alone(self):
        first = self.workspace()
        self.start(first).wait_listening()
        client = self.client(first)
        self.assertEqual(client.add("k", '{"v":0}')[0], 201)
        leftover = os.path.join(first.warehouse, LEFTOVER)
        with open(leftover, "w") as f:
            f.write("in progress")

        second = self.workspace(first.warehouse)
        self.assert_refused(second, first.warehouse)
        self.assertTrue(os.path.exists(leftover), "the refused server removed a file")
        self.assertNotIn("Removed the leftover", second.log_text())
        self.assertEqual(client.add("k", '{"v":1}')[:3], (201, "application/json", added_body(1)))

        self.servers[0].stop()
        os.remove(leftover)
        third = self.workspace(first.warehouse)
        self.start(third).wait_listening()
        self.assertEqual(self.client(third).get("k?rev=1")[2], b'{"v":1}')
        self.assertEqual(sorted(os.listdir(first.warehouse)), [n for n in os.listdir(first.warehouse)
                                                               if n.endswith(".json")])

    def test_lock_follows_a_reloaded_storage_target(self):
        ws = self.workspace()
        moved_to = os.path.join(ws.root, "moved")
        os.mkdir(moved_to)
        self.start(ws).wait_listening()
        time.sleep(1.1)  # a new modification time as well as new content
        ws.write_settings(ws.settings(storage_target=moved_to))
        self.assertTrue(wait_until(lambda: RELOADED.format(ws.config) in ws.log_text(), 75, 0.25),
                        "no reload within 75 s")
        client = self.client(ws)
        self.assertEqual(client.add("k", '{"v":0}')[0], 201)
        self.assertEqual(len(os.listdir(moved_to)), 1)

        self.assert_refused(self.workspace(moved_to), moved_to)
        old_dir = self.workspace(ws.warehouse)
        self.start(old_dir).wait_listening()


if __name__ == "__main__":
    unittest.main()
