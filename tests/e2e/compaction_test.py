"""revisions_keep on the specified routes: every key keeps its last N revisions, the numbers go
on counting across a restart and a kill -9, the node file holds only the kept revisions in the
node document's form, vendrik's files load beside them, and without the setting nothing changes."""

import hashlib
import json
import os
import subprocess
import unittest

from harness import Server, Workspace, VENDRIK_BIN
from http_api import Client, added_body

OUT_OF_RANGE = "Can not find the revision number - Valid range for this key -> {} - {}"


def node_id(name):
    digest = hashlib.md5(name.encode()).digest()
    return int("".join(str(b) for b in digest[:6]))


class Compaction(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.server = None
        self.client = None

    def tearDown(self):
        if self.client:
            self.client.close()
        if self.server:
            self.server.stop()
        self.ws.cleanup()

    def start(self, **settings):
        if self.client:
            self.client.close()
        self.ws.write_settings(self.ws.settings(**settings))
        self.server = Server(self.ws).wait_listening(timeout=60)
        self.client = Client(self.ws.port)

    def kill(self):
        self.server.process.kill()
        self.server.process.wait(timeout=10)
        self.server = None

    def stored_numbers(self, name):
        with open(os.path.join(self.ws.warehouse, f"{node_id(name)}.json"), encoding="utf-8") as f:
            document = json.load(f)
        return [revision["rev_nbr"] for revision in document["data_container"]]

    def test_keys_keep_their_last_revisions_and_numbers_go_on(self):
        for mode in ({}, {"storage_journal": "true"}, {"storage_sync": "true"}):
            with self.subTest(mode=mode):
                settings = dict(mode, revisions_keep="3")
                self.start(**settings)
                for n in range(7):
                    self.assertEqual(self.client.add("k", json.dumps({"n": n}))[2], added_body(n))
                status, _, body = self.client.get("k?rev=2")
                self.assertEqual(status, 400)
                self.assertEqual(json.loads(body)["original_error_message"],
                                 OUT_OF_RANGE.format(4, 6))
                self.assertEqual(self.client.get("k?rev=4")[2], b'{"n":4}')
                self.kill()
                self.start(**settings)
                self.assertEqual(self.stored_numbers("k"), [4, 5, 6])
                self.assertEqual(self.client.add("k", '{"n":7}')[2], added_body(7))
                self.assertEqual(self.client.get("k")[2], b'{"n":7}')
                self.assertEqual(self.client.get("k?rev=5")[2], b'{"n":5}')
                self.client.delete("k", "k")
                self.assertEqual(self.client.add("k", "{}")[2], added_body(0))
                self.server.stop()
                self.server = None
                for name in os.listdir(self.ws.warehouse):
                    os.remove(os.path.join(self.ws.warehouse, name))

    def test_vendrik_files_load_beside_compacted_ones(self):
        done = subprocess.run([VENDRIK_BIN, "-target", self.ws.warehouse, "-objects", "5"],
                              capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.start(revisions_keep="2")
        for n in range(4):
            self.client.add("mine", json.dumps({"n": n}))
        self.assertEqual(self.client.add("System_Name_0", "{}")[2], added_body(1))
        self.kill()
        self.start(revisions_keep="2")
        self.assertEqual(self.stored_numbers("mine"), [2, 3])
        self.assertEqual(self.stored_numbers("System_Name_0"), [0, 1])
        self.assertEqual(self.client.get("System_Name_3?rev=0")[0], 200)
        self.assertEqual(self.client.add("mine", "{}")[2], added_body(4))

    def test_without_the_setting_a_files_numbers_are_positions(self):
        """A compacted file read by a server without revisions_keep and api_path: numbered by
        position, as every file is without them."""
        self.start(revisions_keep="2")
        for n in range(4):
            self.client.add("k", json.dumps({"n": n}))
        self.server.stop()
        self.start()
        self.assertEqual(self.client.get("k?rev=0")[2], b'{"n":2}')
        status, _, body = self.client.get("k?rev=2")
        self.assertEqual(json.loads(body)["original_error_message"],
                         "Can not find the revision number - Valid range for this key -> 0 - 1")

    def test_revisions_keep_must_be_positive(self):
        for value in ("0", "-3"):
            self.ws.write_settings(self.ws.settings(revisions_keep=value))
            done = subprocess.run([os.environ.get("TESSARAN_BIN", "build/bin/tessaran"), "-config",
                                   self.ws.config], cwd=self.ws.root, capture_output=True,
                                  timeout=20, stdin=subprocess.DEVNULL)
            self.assertEqual(done.returncode, 2)
            self.assertIn(f"revisions_keep must be a positive number of revisions -> {value}",
                          done.stderr.decode())


if __name__ == "__main__":
    unittest.main()
