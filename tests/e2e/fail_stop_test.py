"""A failed sync that a reply waits on ends the server (exit 1, one fatal line, no reply); the next
start serves the whole operation or none of it. Background saves of the journal retry instead.
The failures come from tests/tools/failSync, preloaded into the server: the real sync runs, then
the call reports EIO."""

import hashlib
import http.client
import json
import os
import re
import signal
import threading
import unittest

from harness import Server, Workspace
from http_api import Client, added_body

SHIM = os.environ.get("FAILSYNC_LIB", "build/tests/libfailsync.so")
FATAL = 'level=fatal msg="A sync of the storage failed, the server stops -> ({}: Input/output error)"'
SAVE_RETRIED = "A background save of a node file failed and is retried -> (ID: {}) | ({}: Input/output error)"
COMMIT_RETRIED = ("A directory sync of background saves failed and they are retried -> (Nodes: 1) | "
                  "(fsync {}: Input/output error)")
JOURNAL = {"storage_journal": "true", "storage_sync": "true"}
SYNC_ONLY = {"storage_sync": "true"}


def canonical(value):
    """The JSON text as the server stores and returns it."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def etag(client, key):
    """The entity tag of the key's newest revision."""
    client.conn.request("GET", "/get/" + key)
    reply = client.conn.getresponse()
    reply.read()
    return reply.getheader("ETag")


def node_id(name):
    digest = hashlib.md5(name.encode()).digest()
    return int("".join(str(b) for b in digest[:6]))


class FailStopCase(unittest.TestCase):
    settings = JOURNAL

    def setUp(self):
        self.ws = Workspace()
        self.trigger = os.path.join(self.ws.root, "fail-next-sync")
        self.server = None
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        if self.server:
            self.server.stop()
        self.ws.cleanup()

    def client(self):
        self.clients.append(Client(self.ws.port))
        return self.clients[-1]

    def start(self, failing=None):
        """Starts the server, with the shim when failing = (path text, calls) names the syncs that
        may fail once the trigger file exists."""
        self.ws.write_settings(self.ws.settings(conditional_writes="true", **self.settings))
        env = None
        if failing:
            env = dict(os.environ, LD_PRELOAD=os.path.abspath(SHIM), FAILSYNC_TRIGGER=self.trigger,
                       FAILSYNC_MATCH=failing[0], FAILSYNC_CALLS=failing[1])
            # The shim comes before a sanitizer's runtime, which would refuse that.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        self.server = Server(self.ws, env=env).wait_listening(timeout=60)
        return self.client()

    def arm(self):
        open(self.trigger, "w").close()

    def assert_no_reply(self, request):
        """The request's connection closes without a reply."""
        try:
            status, _, body = request()
        except (http.client.HTTPException, ConnectionError):
            return
        self.fail(f"answered {status}: {body!r}")

    def assert_stopped(self, call, named):
        """The server ended with status 1 and the one fatal line naming the call and the file (a
        pattern)."""
        self.assertEqual(self.server.wait_exit(20), 1, self.server.stderr())
        self.assertFalse(os.path.exists(self.trigger), "no sync failed")
        before, after = FATAL.split("{}")
        log = self.ws.log_text()
        self.assertEqual(len(re.findall(re.escape(f"{before}{call} ") + named + re.escape(after), log)), 1, log[-2000:])
        self.assertEqual(log.count("level=fatal"), 1)


class FailedSyncEndsTheServer:
    """The table's rows for one mode: per operation, the sync that fails as (path text, calls),
    the file the fatal line names (a pattern) and whether a restart shows the operation."""
    rows = {}

    def run_row(self, operation, action):
        match, calls, named, survives = self.rows[operation]
        client = self.start((match.format(warehouse=self.ws.warehouse), calls))
        for r in range(2):
            self.assertEqual(client.add("k", canonical({"r": r}))[2], added_body(r))
        self.arm()
        self.assert_no_reply(lambda: action(client))
        self.assert_stopped(calls, named.format(warehouse=re.escape(self.ws.warehouse)))
        client = self.start()
        return client, survives

    def test_append(self):
        client, there = self.run_row("append", lambda c: c.add("k", '{"r":2}'))
        self.assert_before_and_new_writes(client, 3 if there else 2)
        if there:
            self.assertEqual(client.get("k?rev=2")[2], b'{"r":2}')

    def test_conditional_append(self):
        client, there = self.run_row(
            "conditional", lambda c: c.request("POST", "/add/k", '{"r":2}', {"If-Match": etag(c, "k")}))
        self.assert_before_and_new_writes(client, 3 if there else 2)
        if there:
            self.assertEqual(client.get("k?rev=2")[2], b'{"r":2}')

    def test_clear(self):
        client, there = self.run_row("clear", lambda c: c.delete("k", "k"))
        if there:
            self.assertEqual(client.get("k")[0], 400)
            self.assertEqual(client.add("k", '{"new":0}')[2], added_body(0))
            self.assertEqual(client.get("k?rev=0")[2], b'{"new":0}')
        else:
            self.assert_before_and_new_writes(client, 2)

    def assert_before_and_new_writes(self, client, count):
        """Revisions 0 and 1 are there, `count` in all, and a new append takes the next number."""
        for r in range(2):
            self.assertEqual(client.get(f"k?rev={r}")[2], canonical({"r": r}).encode())
        self.assertEqual(client.get(f"k?rev={count}")[0], 400)
        self.assertEqual(client.add("k", '{"after":1}')[2], added_body(count))
        self.assertEqual(client.get("k")[2], b'{"after":1}')

    def test_append_racing_others_on_the_key(self):
        match, calls, named, _ = self.rows["race"]
        self.start((match.format(warehouse=self.ws.warehouse), calls))
        acknowledged, unanswered, refused, lock = {}, set(), [], threading.Lock()
        enough = threading.Event()

        def post(worker):
            client = Client(self.ws.port)
            try:
                for n in range(10 ** 6):
                    body = canonical({"w": worker, "n": n})
                    try:
                        status, _, reply = client.add("race", body)
                    except (http.client.HTTPException, ConnectionError):
                        with lock:
                            unanswered.add(body)
                        return
                    with lock:
                        if status != 201:
                            refused.append((status, reply))
                            return
                        acknowledged[json.loads(reply)["new_revision_number"]] = body
                        if len(acknowledged) >= 40:
                            enough.set()
            finally:
                client.close()

        workers = [threading.Thread(target=post, args=(w,)) for w in range(6)]
        for worker in workers:
            worker.start()
        self.assertTrue(enough.wait(30))
        self.arm()
        for worker in workers:
            worker.join(timeout=30)
        self.assert_stopped(calls, named.format(warehouse=re.escape(self.ws.warehouse)))
        self.assertEqual(refused, [])
        self.assertEqual(len(unanswered), len(workers))

        client = self.start()
        stored = []
        while True:
            status, _, body = client.get(f"race?rev={len(stored)}")
            if status != 200:
                break
            stored.append(body.decode())
        for rev, body in acknowledged.items():
            self.assertEqual(stored[rev], body, rev)
        # Past the acknowledged ones only unanswered appends, each whole and at most once.
        later = stored[max(acknowledged) + 1:]
        self.assertLessEqual(set(later), unanswered)
        self.assertEqual(len(later), len(set(later)))
        self.assertEqual(client.add("race", "{}")[2], added_body(len(stored)))


class JournalAndSync(FailedSyncEndsTheServer, FailStopCase):
    settings = JOURNAL
    journal = (".journal-", "fdatasync", "{warehouse}/\\.journal-1", True)
    rows = {"append": journal, "conditional": journal, "clear": journal, "race": journal}


class SyncOnly(FailedSyncEndsTheServer, FailStopCase):
    settings = SYNC_ONLY
    directory = ("{warehouse}", "fsync", "{warehouse}", True)
    rows = {
        "append": directory,  # the rename is done when the directory sync fails
        "clear": directory,   # so is the removal
        # The data sync fails before the rename: the node file stays as it was.
        "conditional": (".save-", "fdatasync", "{warehouse}/\\.save-[0-9]+-[0-9]+-[0-9]+\\.tmp", False),
        "race": directory,
    }


class BackgroundSavesRetry(FailStopCase):
    """The journal's saver keeps its records and retries with a new file; the server stays up."""
    settings = JOURNAL

    def stop_with_failed_save(self, failing, over_a_node_file=False):
        """A clean stop whose save of the node fails once; over a node file the save goes through
        a spare file."""
        if over_a_node_file:
            client = self.start()
            self.assertEqual(client.add("b", '{"v":0}')[2], added_body(0))
            self.server.signal(signal.SIGTERM)
            self.assertEqual(self.server.wait_exit(30), 0, self.server.stderr())
        client = self.start(failing)
        self.assertEqual(client.add("b", '{"v":1}')[2], added_body(1 if over_a_node_file else 0))
        self.arm()
        self.server.signal(signal.SIGTERM)  # the clean stop saves the node
        self.assertEqual(self.server.wait_exit(30), 0, self.server.stderr())
        self.assertFalse(os.path.exists(self.trigger), "no sync failed")
        log = self.ws.log_text()
        self.assertNotIn("level=fatal", log)
        stderr = self.server.stderr()
        # Nothing but the node file is left: the file whose sync failed is gone.
        self.assertEqual(os.listdir(self.ws.warehouse), [f"{node_id('b')}.json"])
        client = self.start()
        self.assertEqual(client.get("b")[2], b'{"v":1}')
        return log, stderr

    def assert_data_sync_retried(self, over_a_node_file):
        log, stderr = self.stop_with_failed_save((".save-", "fdatasync"), over_a_node_file)
        failed = re.search(r"failsync: fdatasync (\S+): ", stderr)
        self.assertIn(SAVE_RETRIED.format(node_id("b"), "fdatasync " + failed.group(1)), log)
        self.assertEqual(log.count("A background save of a node file failed"), 1)

    def test_a_failed_data_sync_of_a_new_node_file_is_retried_with_a_new_file(self):
        self.assert_data_sync_retried(False)

    def test_a_failed_data_sync_of_a_spare_is_retried_with_a_new_file(self):
        self.assert_data_sync_retried(True)

    def test_a_failed_directory_sync_is_retried(self):
        log, _ = self.stop_with_failed_save((self.ws.warehouse, "fsync"))
        self.assertIn(COMMIT_RETRIED.format(self.ws.warehouse), log)


if __name__ == "__main__":
    unittest.main()
