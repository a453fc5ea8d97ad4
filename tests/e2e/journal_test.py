"""storage_journal: records acknowledged once written, node files in the background, replay."""

import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import threading
import time
import unittest

from harness import Server, Workspace, wait_until
from http_api import Client, added_body

STORE_FAILED = {
    "status_code": 500,
    "description": "When trying to write the data on the store a mistake has occurred",
    "original_error_message":
        "A storage medium error prevented the creation of the new revision -> (Rev: {}) -> (Current: {})",
}
TORN = "Dropped the torn last record of the storage journal -> ({}) | (Offset: {})"
DAMAGED = "The storage journal is damaged -> ({}) | (Offset: {})"
PINNED = "The storage directory stays the one of the start while the journal is in use -> ({})"
RELOADED = "The configuration has been updated for the following config file -> ({})"


def node_id(name):
    digest = hashlib.md5(name.encode()).digest()
    return int("".join(str(b) for b in digest[:6]))


def journal_files(directory):
    return sorted((n for n in os.listdir(directory) if n.startswith(".journal-")),
                  key=lambda n: int(n.split("-")[1]))


class JournalCase(unittest.TestCase):
    journal_settings = {"storage_journal": "true"}

    def setUp(self):
        self.ws = Workspace()
        self.server = None
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        if self.server:
            self.server.stop()
        self.ws.cleanup()

    def start(self, **overrides):
        settings = dict(self.journal_settings)
        settings.update(overrides)
        self.ws.write_settings(self.ws.settings(**settings))
        # A start replays and saves what a killed run left, which takes a while in sanitizer builds.
        self.server = Server(self.ws).wait_listening(timeout=60)
        return self.client()

    def client(self):
        self.clients.append(Client(self.ws.port))
        return self.clients[-1]

    def kill(self):
        self.server.process.kill()
        self.server.process.wait(timeout=10)

    def stop_cleanly(self):
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(20), 0, self.server.stderr())

    def run_to_end(self, **overrides):
        settings = dict(self.journal_settings)
        settings.update(overrides)
        self.ws.write_settings(self.ws.settings(**settings))
        done = subprocess.run([os.environ.get("TESSARAN_BIN", "build/bin/tessaran"), "-config",
                               self.ws.config], cwd=self.ws.root, capture_output=True, timeout=20,
                              stdin=subprocess.DEVNULL)
        return done.returncode


class Journal(JournalCase):
    def test_clean_stop_leaves_exactly_the_node_files(self):
        client = self.start()
        for i in range(5):
            for r in range(3):
                self.assertEqual(client.add(f"k{i}", json.dumps({"i": i, "r": r}))[2], added_body(r))
        self.assertEqual(client.delete("k4", "k4")[0], 200)
        self.assertTrue(journal_files(self.ws.warehouse))
        self.stop_cleanly()
        self.assertEqual(sorted(os.listdir(self.ws.warehouse)),
                         sorted(f"{node_id(f'k{i}')}.json" for i in range(4)))
        with open(os.path.join(self.ws.warehouse, f"{node_id('k2')}.json")) as f:
            document = json.load(f)
        self.assertEqual([r["data"] for r in document["data_container"]],
                         [{"i": 2, "r": r} for r in range(3)])

        client = self.start(storage_journal=None)  # the store without a journal reads them
        self.assertEqual(client.get("k3?rev=2")[2], b'{"i":3,"r":2}')
        self.assertEqual(client.get("k4")[0], 400)

    def test_kill_storms_lose_no_acknowledged_revision(self):
        rng = random.Random(10)
        acknowledged = {}
        lock = threading.Lock()
        for storm in range(6):
            client = self.start()
            with lock:
                for key, revisions in acknowledged.items():  # everything from before is there
                    for rev, body in revisions.items():
                        self.assertEqual(client.get(f"{key}?rev={rev}")[2], body.encode(), (storm, key, rev))
            stop = threading.Event()

            def post(worker):
                conn = Client(self.ws.port)
                try:
                    while not stop.is_set():
                        key = f"key{rng.randrange(40)}"
                        body = json.dumps({"n": rng.randrange(10**6), "w": worker}, separators=(",", ":"))
                        try:
                            status, _, reply = conn.add(key, body)
                        except OSError:
                            return
                        if status == 201:
                            with lock:
                                acknowledged.setdefault(key, {})[json.loads(reply)["new_revision_number"]] = body
                finally:
                    conn.close()

            workers = [threading.Thread(target=post, args=(w,)) for w in range(8)]
            for w in workers:
                w.start()
            time.sleep(rng.uniform(0.3, 1.0))
            self.kill()
            stop.set()
            for w in workers:
                w.join(timeout=10)
        client = self.start()
        self.assertIn("Replayed the storage journal", self.ws.log_text())
        for key, revisions in acknowledged.items():
            status, _, body = client.get(key)
            self.assertEqual(status, 200)
            for rev, body in revisions.items():
                self.assertEqual(client.get(f"{key}?rev={rev}")[2], body.encode(), (key, rev))
        self.assertGreater(sum(len(r) for r in acknowledged.values()), 100)

    def test_torn_last_record_is_dropped_with_a_warning(self):
        client = self.start()
        for r in range(3):
            client.add("t", json.dumps({"r": r}))
        self.kill()
        path = os.path.join(self.ws.warehouse, journal_files(self.ws.warehouse)[-1])
        with open(path, "rb") as f:
            end = len(f.read().rstrip(b"\0"))  # the records' end; zeros are prepared room
        with open(path, "r+b") as f:
            f.seek(end)
            f.write(b"\x40\x00\x00\x00\x01\x02\x03\x04partial")
        client = self.start()
        self.assertIn(TORN.format(path, end), self.ws.log_text())
        self.assertEqual(client.get("t?rev=2")[2], b'{"r":2}')
        self.assertEqual(client.add("t", "{}")[2], added_body(3))

    def test_damaged_record_before_the_end_stops_the_start(self):
        client = self.start()
        for r in range(3):
            client.add("d", json.dumps({"r": r}))
        self.kill()
        path = os.path.join(self.ws.warehouse, journal_files(self.ws.warehouse)[-1])
        with open(path, "r+b") as f:
            f.seek(12)
            byte = f.read(1)
            f.seek(12)
            f.write(bytes([byte[0] ^ 0xFF]))
        self.assertEqual(self.run_to_end(), 1)
        log = self.ws.log_text()
        self.assertIn(DAMAGED.format(path, 0), log)
        self.assertIn("level=fatal", log)

    def test_failed_background_save_is_logged_and_retried(self):
        client = self.start()
        blocker = os.path.join(self.ws.warehouse, f"{node_id('b')}.json")
        os.mkdir(blocker)  # the rename of the node file fails while it is there
        self.assertEqual(client.add("b", '{"v":1}')[2], added_body(0))
        retried = "A background save of a node file failed and is retried -> (ID: {})".format(node_id("b"))
        # A node whose records are all in the journal file being written waits up to 30 s.
        self.assertTrue(wait_until(lambda: retried in self.ws.log_text(), 45))
        self.assertIn("level=warning", self.ws.log_text())
        time.sleep(1.5)  # about seven retries: one line for their reason within ten seconds
        self.assertEqual(self.ws.log_text().count(retried), 1)
        client = self.client()  # the first one may have idled past the server's time-out
        self.assertEqual(client.get("b")[2], b'{"v":1}')
        os.rmdir(blocker)
        self.assertTrue(wait_until(lambda: os.path.isfile(blocker), 10))
        with open(blocker) as f:
            self.assertEqual(json.load(f)["data_container"][0]["data"], {"v": 1})

    def test_journal_rotates_and_covered_files_go_under_steady_load(self):
        client = self.start()
        body = json.dumps({"pad": "y" * 65536})
        for n in range(900):
            self.assertEqual(client.add(f"r{n % 40}", body)[0], 201)

        def trimmed():
            files = journal_files(self.ws.warehouse)
            return len(files) <= 2 and int(files[0].split("-")[1]) >= 3

        self.assertTrue(wait_until(trimmed, 30, 0.2), journal_files(self.ws.warehouse))
        size = sum(os.path.getsize(os.path.join(self.ws.warehouse, n))
                   for n in journal_files(self.ws.warehouse))
        self.assertLess(size, 2 * (17 << 20) + 2 * len(body))
        self.kill()
        client = self.start()
        self.assertEqual(client.get("r39?rev=21")[0], 200)
        self.assertEqual(client.get("r39?rev=22")[0], 400)

    def test_pending_journal_is_replayed_without_the_journal_setting(self):
        client = self.start()
        client.add("p", '{"v":1}')
        self.kill()
        client = self.start(storage_journal=None)
        self.assertEqual(client.get("p")[2], b'{"v":1}')
        self.assertEqual(journal_files(self.ws.warehouse), [])

    def test_storage_target_stays_while_the_journal_is_in_use(self):
        client = self.start()
        other = os.path.join(self.ws.root, "other")
        os.mkdir(other)
        time.sleep(1.1)
        settings = self.ws.settings(storage_target=other, **self.journal_settings)
        self.ws.write_settings(settings)
        self.assertTrue(wait_until(lambda: RELOADED.format(self.ws.config) in self.ws.log_text(), 75, 0.25))
        client.close()
        client = self.client()
        self.assertEqual(client.add("s", '{"v":0}')[0], 201)
        self.assertTrue(wait_until(lambda: PINNED.format(other) in self.ws.log_text(), 5))
        self.stop_cleanly()
        self.assertEqual(os.listdir(other), [])
        self.assertEqual(os.listdir(self.ws.warehouse), [f"{node_id('s')}.json"])


class SyncedJournal(Journal):
    journal_settings = {"storage_journal": "true", "storage_sync": "true"}


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


class HandlerThreads(JournalCase):
    def test_the_journal_runs_many_handler_threads_and_the_unsynced_store_eight(self):
        client = self.start(storage_journal=None, storage_sync=None)
        self.assertEqual(client.add("t", "{}")[0], 201)  # the threads are all running by now
        default = thread_count(self.server.process.pid)
        self.stop_cleanly()
        client = self.start()
        self.assertEqual(client.add("t", "{}")[0], 201)
        # 64 handler threads instead of 8, and the background saver beside them (a sanitizer's
        # runtime may start a thread of its own as well).
        expected = default + 64 - 8 + 1
        self.assertTrue(wait_until(lambda: thread_count(self.server.process.pid) >= expected, 5),
                        (thread_count(self.server.process.pid), expected))


class FullDisk(JournalCase):
    journal_settings = {"storage_journal": "true", "storage_sync": "true"}

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        self.mount = os.path.join(self.ws.root, "small")
        os.mkdir(self.mount)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", self.mount],
                              capture_output=True)
        if done.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + done.stderr.decode(errors="replace"))
        self.ws.warehouse = os.path.join(self.mount, "warehouse")
        os.mkdir(self.ws.warehouse)

    def tearDown(self):
        for client in self.clients:
            client.close()
        if self.server:
            self.server.stop()
        subprocess.run(["umount", "-l", self.mount], capture_output=True)
        self.ws.cleanup()

    def test_full_disk_answers_500_keeps_everything_acknowledged_and_recovers(self):
        client = self.start()
        acknowledged, refused = {}, 0
        body = json.dumps({"pad": "x" * 300})
        for n in range(14):
            key = f"f{n % 7}"
            status, _, reply = client.add(key, body)
            self.assertEqual(status, 201)
            acknowledged.setdefault(key, []).append(json.loads(reply)["new_revision_number"])
        filler = os.path.join(self.mount, "filler")
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        body = json.dumps({"pad": "x" * 2000})
        for n in range(2000):
            if refused >= 20:
                break
            key = f"f{n % 7}"
            status, _, reply = client.add(key, body)
            if status == 201:
                acknowledged.setdefault(key, []).append(json.loads(reply)["new_revision_number"])
                continue
            self.assertEqual(status, 500)
            envelope = json.loads(reply)
            current = len(acknowledged.get(key, []))
            self.assertEqual(envelope, {**STORE_FAILED, "original_error_message":
                                        STORE_FAILED["original_error_message"].format(current, current - 1)})
            refused += 1
        self.assertGreater(refused, 0, "the disk never filled")
        for key, revisions in acknowledged.items():
            self.assertEqual(client.get(f"{key}?rev={revisions[-1]}")[0], 200)
            self.assertEqual(client.get(f"{key}?rev={revisions[-1] + 1}")[0], 400)

        os.remove(filler)
        self.assertTrue(wait_until(lambda: client.add("f0", body)[0] == 201, 10, 0.1))
        acknowledged["f0"].append(acknowledged["f0"][-1] + 1)
        self.stop_cleanly()
        self.assertEqual(journal_files(self.ws.warehouse), [])
        client = self.start()
        for key, revisions in acknowledged.items():
            self.assertEqual(client.get(f"{key}?rev={revisions[-1]}")[0], 200, key)


if __name__ == "__main__":
    unittest.main()
