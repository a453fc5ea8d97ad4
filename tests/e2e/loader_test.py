"""Rebuilding the tree from node files at start-up."""

import hashlib
import json
import os
import subprocess
import unittest

from harness import VENDRIK_BIN, Server, Workspace, run_tessaran
from http_api import Client


def document(node_id, name, revisions=1, created="2020-05-01T10:00:00.5+02:00", data=None):
    container = [{"rev_nbr": r, "meta_header": {"remote_addr": "127.0.0.1:1", "created_at": created},
                  "data": data if data is not None else {"r": r}} for r in range(revisions)]
    return json.dumps({"node_id": node_id, "orig_key_name": name, "data_container": container},
                      separators=(",", ":"))


def key_id(name):
    digest = hashlib.md5(name.encode()).digest()
    return int("".join(str(b) for b in digest[:6]))


class Loader(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.ws.write_settings(self.ws.settings())
        self.server = None
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        if self.server:
            self.server.stop()
        self.ws.cleanup()

    def put(self, name, content):
        path = os.path.join(self.ws.warehouse, name)
        if content is None:
            os.mkdir(path)
            return
        with open(path, "w") as f:
            f.write(content)

    def start(self):
        self.server = Server(self.ws).wait_listening()
        self.clients.append(Client(self.ws.port))
        return self.clients[-1]

    def run_to_end(self):
        return run_tessaran(["-config", self.ws.config], self.ws.root)

    def tree(self, client):
        return json.loads(client.request("GET", "/tree/")[2])

    def test_empty_directory_and_only_zero(self):
        for files in ({}, {"0.json": document(0, "zero")}):
            with self.subTest(files=list(files)):
                for name, content in files.items():
                    self.put(name, content)
                client = self.start()
                self.assertEqual(self.tree(client), {"message": "The Tree is empty :("})
                self.assertIn("The backend storage was empty - Nothing loaded", self.ws.log_text())
                client.close()
                self.server.stop()

    def test_root_choice_and_counts(self):
        cases = [
            (["7"], 7, 0),
            (["3", "9"], 9, 1),
            (["1", "2", "3", "4", "5"], 3, 4),
        ]
        for ids, root, loaded in cases:
            with self.subTest(ids=ids):
                for name in os.listdir(self.ws.warehouse):
                    os.remove(os.path.join(self.ws.warehouse, name))
                for i in ids:
                    self.put(f"{i}.json", document(int(i), f"key{i}"))
                client = self.start()
                rows = self.tree(client)
                self.assertEqual(rows[0]["node_id"], root)
                self.assertTrue(rows[0]["is_root_node"])
                self.assertEqual(sorted(r["node_id"] for r in rows), sorted(int(i) for i in ids))
                log = self.ws.log_text()
                self.assertIn(f"The following node was loaded as root -> (ID: {root}) | (Orig Key Name: key{root})", log)
                self.assertIn(f"All nodes could be loaded | Loaded -> {loaded}", log)
                client.close()
                self.server.stop()
                os.remove(self.ws.log_file)

    def test_two_files_link_the_lower_left_of_the_root(self):
        self.put("3.json", document(3, "k3"))
        self.put("9.json", document(9, "k9"))
        rows = self.tree(self.start())
        self.assertEqual(rows, [{"node_id": 9, "is_root_node": True, "branch_left_id": 3},
                                {"node_id": 3, "is_root_node": False}])

    def test_many_files_load_balanced(self):
        for i in range(1, 128):
            self.put(f"{i}.json", document(i, f"k{i}"))
        rows = self.tree(self.start())
        self.assertEqual(len(rows), 127)
        self.assertEqual(rows[0]["node_id"], 64)
        children = {r["node_id"]: (r.get("branch_left_id"), r.get("branch_right_id")) for r in rows}
        depth, frontier = 0, [64]
        while frontier:
            depth += 1
            frontier = [c for n in frontier for c in children[n] if c]
        self.assertEqual(depth, 7)

    def test_bad_names_stop_the_start(self):
        for name, content in (("notes.txt", "x"), ("tmp", None), ("+-4.json", "{}")):
            with self.subTest(name=name):
                self.put("1.json", document(1, "k1"))
                self.put(name, content)
                status, _, err = self.run_to_end()
                self.assertEqual(status, 2)
                self.assertIn(f"Corrupt file name -> ({name})", err)
                self.assertNotIn("loaded as root", self.ws.log_text())
                path = os.path.join(self.ws.warehouse, name)
                os.rmdir(path) if os.path.isdir(path) else os.remove(path)

    def test_name_without_extension_reads_the_node_file(self):
        self.put("12", "ignored")
        status, _, _ = self.run_to_end()
        self.assertEqual(status, 1)
        self.assertIn("Error by loading file from disk -> (" + os.path.join(self.ws.warehouse, "12.json") + ")",
                      self.ws.log_text())
        self.put("12.json", document(12, "twelve"))
        self.put("12.json.bak", "ignored")
        rows = self.tree(self.start())
        self.assertEqual(rows, [{"node_id": 12, "is_root_node": True}])
        self.assertIn("All nodes could be loaded | Loaded -> 2", self.ws.log_text())

    def test_corrupt_documents(self):
        self.put("1.json", "{not json")
        self.put("2.json", document(2, "k2"))
        self.put("3.json", document(3, "k3"))
        status, _, _ = self.run_to_end()
        self.assertEqual(status, 1)
        log = self.ws.log_text()
        self.assertIn("Problem by parallel deserialization -> (ID: 1) | (Orig Err: Apparently, manipulations have been made to a file. Abort (OrigMsg)-> ", log)
        self.assertIn("Not all nodes could be deserialized (only: 1) - Start aborted", log)

    def test_corrupt_root_document(self):
        self.put("1.json", document(1, "k1"))
        self.put("2.json", '{"node_id":"2"}')
        status, _, err = self.run_to_end()
        self.assertEqual(status, 2)
        self.assertIn("Apparently, manipulations have been made to a file. Abort (OrigMsg)-> ", err)
        self.assertNotIn("Problem by parallel deserialization", self.ws.log_text())

    def test_documents_are_read_by_the_record_rules(self):
        name = "mixed"
        nid = key_id(name)
        self.put(f"{nid}.json", json.dumps({
            "NODE_ID": nid, "Orig_Key_Name": name, "unknown": [1, 2],
            "Data_Container": [{"Rev_Nbr": 0, "META_HEADER": {"Remote_Addr": "1.2.3.4:5", "Created_At": "2021-01-02T03:04:05.120+05:30"},
                                "DATA": {"b": 1, "a": [2.50]}}]}))
        self.put("77.json", document(88, "elsewhere"))
        self.put("5.json", json.dumps({"node_id": 5, "orig_key_name": "empty", "data_container": []}))
        client = self.start()
        self.assertEqual(client.get(name)[2], b'{"a":[2.5],"b":1}')
        self.assertEqual(sorted(r["node_id"] for r in self.tree(client)), sorted([nid, 88, 5]))
        self.assertEqual(client.add(name, '{"c":3}')[2],
                         b'{"status_code":201,"description":"Operation successfully finished","new_revision_number":1}')
        with open(os.path.join(self.ws.warehouse, f"{nid}.json")) as f:
            saved = f.read()
        self.assertIn('"meta_header":{"remote_addr":"1.2.3.4:5","created_at":"2021-01-02T03:04:05.12+05:30"}', saved)
        self.assertTrue(saved.startswith(f'{{"node_id":{nid},"orig_key_name":"mixed","data_container":[{{"rev_nbr":0,'))

    def test_zone_offsets_are_kept(self):
        name = "zones"
        nid = key_id(name)
        self.put(f"{nid}.json", document(nid, name, revisions=2, created="1970-01-01T00:00:00.3889558+01:00"))
        client = self.start()
        self.assertEqual(client.add(name, "{}")[0], 201)
        with open(os.path.join(self.ws.warehouse, f"{nid}.json")) as f:
            saved = json.loads(f.read())
        self.assertEqual([r["meta_header"]["created_at"] for r in saved["data_container"][:2]],
                         ["1970-01-01T00:00:00.3889558+01:00"] * 2)

    def test_leftover_temporary_file_is_removed_with_a_warning(self):
        self.put("1.json", document(1, "k1"))
        self.put(".save-1-4242-7.tmp", '{"node_id":1,"orig_key')
        client = self.start()
        self.assertEqual(len(self.tree(client)), 1)
        self.assertFalse(os.path.exists(os.path.join(self.ws.warehouse, ".save-1-4242-7.tmp")))
        log = self.ws.log_text()
        self.assertIn("level=warning", log)
        self.assertIn(".save-1-4242-7.tmp", log)

    def test_vendrik_round_trip(self):
        done = subprocess.run([VENDRIK_BIN, "-target", self.ws.warehouse, "-objects", "25"],
                              capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        client = self.start()
        self.assertIn("All nodes could be loaded | Loaded -> 24", self.ws.log_text())
        self.assertEqual(client.get("System_Name_7")[2],
                         b'{"system_active":false,"system_name":"System_Name_7","system_null":null,'
                         b'"system_number":7,"system_version":7.99999999}')
        self.assertEqual(client.add("System_Name_7", '{"more":1}')[2],
                         b'{"status_code":201,"description":"Operation successfully finished","new_revision_number":1}')
        self.assertEqual(client.get("System_Name_7?rev=0&search=system_name")[2], b'"System_Name_7"')

    def test_unlistable_directory(self):
        self.ws.write_settings(self.ws.settings(storage_target=os.path.join(self.ws.root, "absent")))
        status, _, err = self.run_to_end()
        self.assertEqual(status, 2)
        self.assertIn("Can not load node files!", err)


if __name__ == "__main__":
    unittest.main()
