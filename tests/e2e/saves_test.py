"""Saves of the plain store (neither storage_sync nor storage_journal): a temporary file renamed
over the node file by the storage_target path, so the directory at rest holds only node files, a
reader keeps the file it holds open, and a directory moved away is not written into."""

import hashlib
import json
import os
import unittest

from harness import Server, Workspace
from http_api import Client, added_body, error_body

SAVES = 20
KEYS = ("a", "b", "c")
LEFTOVER = "the leftover of an interrupted save"


def save_failed(revision):
    return error_body(500, "When trying to write the data on the store a mistake has occurred",
                      "A storage medium error prevented the creation of the new revision -> "
                      f"(Rev: {revision}) -> (Current: {revision - 1})")


def node_file(name):
    digest = hashlib.md5(name.encode()).digest()
    return str(int("".join(str(b) for b in digest[:6]))) + ".json"


def snapshot(directory):
    """Every entry of the directory with its content."""
    content = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            content[name] = f.read()
    return content


class PlainSaves(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.ws.write_settings(self.ws.settings())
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

    def kill(self):
        self.client.close()
        self.client = None
        self.server.stop()

    def add(self, key, revision):
        status, _, body = self.client.add(key, json.dumps({"key": key, "r": revision}))
        self.assertEqual((status, body), (201, added_body(revision)))

    def assert_newest(self, key, revision):
        status, _, body = self.client.get(key)
        self.assertEqual((status, json.loads(body)), (200, {"key": key, "r": revision}))

    def test_the_directory_holds_only_node_files_while_running_and_after_a_kill(self):
        self.start()
        for r in range(SAVES):
            for key in KEYS:
                self.add(key, r)
        node_files = sorted(node_file(key) for key in KEYS)
        self.assertEqual(sorted(os.listdir(self.ws.warehouse)), node_files)

        self.kill()
        self.start()
        self.assertEqual(sorted(os.listdir(self.ws.warehouse)), node_files)
        for key in KEYS:
            self.assert_newest(key, SAVES - 1)
        self.add("a", SAVES)
        self.assertEqual(sorted(os.listdir(self.ws.warehouse)), node_files)
        self.assertNotIn(LEFTOVER, self.ws.log_text())

    def test_a_reader_holding_a_node_file_open_keeps_its_document(self):
        self.start()
        self.add("k", 0)
        path = os.path.join(self.ws.warehouse, node_file("k"))
        with open(path, "rb") as held:
            before = held.read()
            for r in range(1, 4):
                self.add("k", r)
            held.seek(0)
            self.assertEqual(held.read(), before)
            self.assertEqual(os.fstat(held.fileno()).st_nlink, 0, "the replaced file kept a name")
        with open(path, "rb") as now:
            self.assertEqual(len(json.loads(now.read())["data_container"]), 4)
        self.assert_newest("k", 3)

    def test_a_directory_moved_away_is_not_saved_into(self):
        self.start()
        for r in range(3):
            self.add("k", r)
        moved = os.path.join(self.ws.root, "moved")
        os.rename(self.ws.warehouse, moved)
        before = snapshot(moved)

        for key, revision in (("k", 3), ("fresh", 0)):
            status, content_type, body = self.client.add(key, '{"late":true}')
            self.assertEqual((status, content_type, body),
                             (500, "application/json", save_failed(revision)), key)
        self.assertEqual(snapshot(moved), before)
        self.assertFalse(os.path.exists(self.ws.warehouse))
        self.assert_newest("k", 2)
        self.assertEqual(self.client.get("k?rev=3")[0], 400)

        os.rename(moved, self.ws.warehouse)
        self.add("k", 3)
        self.assertEqual(sorted(os.listdir(self.ws.warehouse)), [node_file("k")])


if __name__ == "__main__":
    unittest.main()
