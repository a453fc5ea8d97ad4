"""The change feed over real HTTP: writers and readers side by side (long-polls and event
streams, with and without a prefix, readers that drop and resume), positions outside the window
and the resync, the journal after kill -9, and two servers on one PostgreSQL."""

import http.client
import json
import random
import signal
import socket
import threading
import time
import unittest

from harness import Server, Workspace, wait_until
from postgres import Postgres, missing_reason

KEYS = [f"{'p' if i % 2 == 0 else 'q'}-key-{i:03d}" for i in range(200)]
WRITERS = 8
PER_WRITER = 60
RESYNC = "Resync: list the keys, then follow the feed from earliest_position"


def request(port, method, target, body=None, headers=None, timeout=20):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def changes(port, query, timeout=20):
    status, body = request(port, "GET", "/changes" + query, timeout=timeout)
    return status, json.loads(body)


def write_storm(port, acknowledged, writers=WRITERS, per_writer=PER_WRITER):
    """Appends from several threads to random keys; acknowledged gets (key, revision) per 201."""
    lock = threading.Lock()

    def work(seed):
        rng = random.Random(seed)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        for n in range(per_writer):
            key = rng.choice(KEYS)
            conn.request("POST", "/add/" + key, body=json.dumps({"writer": seed, "n": n}))
            reply = conn.getresponse()
            body = reply.read()
            if reply.status == 201:
                with lock:
                    acknowledged.append((key, json.loads(body)["new_revision_number"]))
        conn.close()

    threads = [threading.Thread(target=work, args=(w,)) for w in range(writers)]
    for t in threads:
        t.start()
    return threads


class LongPollReader(threading.Thread):
    """Follows the feed with long-polls from `since` until stopped."""

    def __init__(self, port, prefix="", since=None):
        super().__init__()
        self.port, self.prefix, self.since = port, prefix, since
        self.entries, self.failures = [], []
        self.stopping = threading.Event()

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        while not self.stopping.is_set():
            query = f"?wait=300&limit=50&prefix={self.prefix}"
            if self.since:
                query += "&since=" + self.since
            conn.request("GET", "/changes" + query)
            reply = conn.getresponse()
            body = json.loads(reply.read())
            if reply.status != 200:
                self.failures.append((reply.status, body))
                return
            self.entries += body["changes"]
            self.since = body["last_position"]
        conn.close()


class StreamReader(threading.Thread):
    """Follows the feed as an event stream, dropping the connection every `drop_every` events
    and resuming with Last-Event-ID."""

    def __init__(self, port, prefix="", drop_every=None, since=None):
        super().__init__()
        self.port, self.prefix, self.drop_every, self.last_id = port, prefix, drop_every, since
        self.entries, self.failures, self.resumes = [], [], 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            if not self.follow_once():
                return

    def follow_once(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=0.5)
        head = f"GET /changes?prefix={self.prefix} HTTP/1.1\r\nHost: t\r\nAccept: text/event-stream\r\n"
        if self.last_id:
            head += f"Last-Event-ID: {self.last_id}\r\n"
        sock.sendall((head + "\r\n").encode())
        buffer, got, started = b"", 0, False
        try:
            while not self.stopping.is_set():
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                buffer += chunk
                if not started:
                    if b"\r\n\r\n" not in buffer:
                        continue
                    head, buffer = buffer.split(b"\r\n\r\n", 1)
                    if not head.startswith(b"HTTP/1.1 200"):
                        self.failures.append(head)
                        return False
                    started = True
                while b"\n\n" in buffer:
                    event, buffer = buffer.split(b"\n\n", 1)
                    fields = dict(line.split(": ", 1) for line in event.decode().split("\n")
                                  if not line.startswith(":"))
                    if fields.get("event") == "overflow":
                        self.failures.append(fields)
                        continue
                    if "data" not in fields:
                        continue
                    entry = json.loads(fields["data"])
                    if entry["position"] != fields["id"] or entry["kind"] != fields["event"]:
                        self.failures.append(fields)
                    self.entries.append(entry)
                    self.last_id = fields["id"]
                    got += 1
                    if self.drop_every and got >= self.drop_every:
                        self.resumes += 1
                        return True
        finally:
            sock.close()
        return True


def stop_when(readers, done, timeout=20):
    wait_until(lambda: all(done(r) for r in readers), timeout)
    for r in readers:
        r.stopping.set()
    for r in readers:
        r.join(timeout=10)


class Feed(unittest.TestCase):
    def setUp(self):
        self.workspaces, self.servers = [], []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        for ws in self.workspaces:
            ws.cleanup()

    def start(self, ws=None, **settings):
        if ws is None:
            ws = Workspace()
            self.workspaces.append(ws)
            values = ws.settings(ctrl_changes_path="/changes", ctrl_keys_path="/keys/")
            values.update(settings)
            ws.write_settings(values)
        server = Server(ws).wait_listening(timeout=30)
        self.servers.append(server)
        return ws, server

    def assertSeesExactly(self, reader, acknowledged, prefix=""):
        """Every acknowledged append of a matching key once, nothing else, positions rising and
        each key's revisions in order."""
        self.assertEqual(reader.failures, [])
        appends = [(e["key"], e["revision"]) for e in reader.entries if e["kind"] == "append"]
        wanted = sorted((k, r) for k, r in acknowledged if k.startswith(prefix))
        self.assertEqual(sorted(appends), wanted)
        numbers = [int(e["position"].split("-")[1]) for e in reader.entries]
        self.assertEqual(numbers, sorted(set(numbers)))
        last = {}
        for key, revision in appends:
            self.assertEqual(revision, last.get(key, -1) + 1, key)
            last[key] = revision

    def test_readers_see_every_acknowledged_append_once_in_order(self):
        ws, _ = self.start()
        _, first = changes(ws.port, "")
        since = first["last_position"]
        readers = [LongPollReader(ws.port, since=since), LongPollReader(ws.port, "p-", since=since),
                   StreamReader(ws.port, drop_every=97, since=since),
                   StreamReader(ws.port, "p-", drop_every=41, since=since)]
        for r in readers:
            r.start()
        acknowledged = []
        for t in write_storm(ws.port, acknowledged):
            t.join()
        self.assertEqual(len(acknowledged), WRITERS * PER_WRITER)
        want = {"": len(acknowledged), "p-": sum(k.startswith("p-") for k, _ in acknowledged)}
        stop_when(readers, lambda r: len(r.entries) >= want[r.prefix])
        for r in readers:
            self.assertSeesExactly(r, acknowledged, r.prefix)
        self.assertGreater(readers[2].resumes, 2)
        self.assertGreater(readers[3].resumes, 2)

    def test_clear_is_listed_after_the_appends_it_clears(self):
        ws, _ = self.start()
        request(ws.port, "POST", "/add/gone", body="{}")
        request(ws.port, "POST", "/add/gone", body='{"b":2}')
        status, _ = request(ws.port, "DELETE", "/del/gone",
                            body='{"key_name":"gone","confirm_delete":true}')
        self.assertEqual(status, 200)
        status, listing = changes(ws.port, "?include_docs=true")
        self.assertEqual(status, 200)
        epoch = listing["last_position"].split("-")[0]
        self.assertEqual(listing["changes"], [
            {"position": f"{epoch}-1", "kind": "append", "key": "gone", "revision": 0, "document": {}},
            {"position": f"{epoch}-2", "kind": "append", "key": "gone", "revision": 1,
             "document": {"b": 2}},
            {"position": f"{epoch}-3", "kind": "clear", "key": "gone"}])

    def test_since_before_the_window_is_gone_and_the_resync_misses_nothing(self):
        ws, _ = self.start(changes_window="50")
        acknowledged = []
        for t in write_storm(ws.port, acknowledged, writers=4, per_writer=30):
            t.join()
        epoch = changes(ws.port, "")[1]["last_position"].split("-")[0]
        status, gone = changes(ws.port, f"?since={epoch}-3")
        self.assertEqual(status, 410)
        self.assertEqual(gone["description"], RESYNC)
        self.assertEqual(gone["earliest_position"], f"{epoch}-70")
        # The resync: the keys as they stand, then the feed from the position given.
        status, body = request(ws.port, "GET", "/keys/?limit=1000")
        counts = {k["key_name"]: k["revision_count"] for k in json.loads(body)["keys"]}
        status, listing = changes(ws.port, "?since=" + gone["earliest_position"])
        self.assertEqual(status, 200)
        later = []
        for t in write_storm(ws.port, later, writers=2, per_writer=10):
            t.join()
        status, more = changes(ws.port, "?since=" + listing["last_position"])
        self.assertEqual((status, len(more["changes"])), (200, len(later)))
        for entry in listing["changes"] + more["changes"]:
            counts[entry["key"]] = max(counts.get(entry["key"], 0), entry["revision"] + 1)
        stored = {}
        for key, revision in acknowledged + later:
            stored[key] = max(stored.get(key, 0), revision + 1)
        self.assertEqual(counts, stored)
        status, stream_gone = request(ws.port, "GET", f"/changes?since={epoch}-3",
                                      headers={"Accept": "text/event-stream"})
        self.assertEqual((status, json.loads(stream_gone)["earliest_position"]), (410, f"{epoch}-90"))

    def test_journal_kill_restart_starts_a_new_epoch_and_keeps_every_acknowledged_append(self):
        ws, server = self.start(storage_journal="true", storage_sync="true")
        reader = StreamReader(ws.port, since=changes(ws.port, "")[1]["last_position"])
        reader.start()
        acknowledged = []
        for t in write_storm(ws.port, acknowledged, writers=8, per_writer=20):
            t.join()
        stop_when([reader], lambda r: len(r.entries) >= len(acknowledged))
        self.assertSeesExactly(reader, acknowledged)
        old = reader.last_id
        server.signal(signal.SIGKILL)
        server.wait_exit()
        self.servers.remove(server)
        self.start(ws)
        status, gone = changes(ws.port, "?since=" + old)
        self.assertEqual(status, 410)
        self.assertIn("another epoch", gone["original_error_message"])
        self.assertNotEqual(gone["earliest_position"].split("-")[0], old.split("-")[0])
        status, body = request(ws.port, "GET", "/keys/?limit=1000")
        counts = {k["key_name"]: k["revision_count"] for k in json.loads(body)["keys"]}
        for key, revision in acknowledged:
            self.assertGreater(counts.get(key, 0), revision, key)
        resumed = LongPollReader(ws.port, since=gone["earliest_position"])
        resumed.start()
        later = []
        for t in write_storm(ws.port, later, writers=2, per_writer=10):
            t.join()
        stop_when([resumed], lambda r: len(r.entries) >= len(later))
        self.assertEqual(sorted((e["key"], e["revision"]) for e in resumed.entries), sorted(later))

    def test_refusals_of_the_query(self):
        ws, _ = self.start()
        for query in ("?since=nope", "?limit=0", "?wait=-1", "?include_docs=yes", "?other=1",
                      "?since=0123456789abcdef-01", "?prefix"):
            status, body = changes(ws.port, query)
            self.assertEqual((status, body["status_code"]), (400, 400), query)
        status, body = request(ws.port, "GET", "/changes",
                               headers={"Accept": "text/event-stream", "Last-Event-ID": "x"})
        self.assertEqual(status, 400)


@unittest.skipIf(missing_reason(), missing_reason())
class SharedStoreFeed(unittest.TestCase):
    POLL = 100

    @classmethod
    def setUpClass(cls):
        cls.pg = Postgres()

    @classmethod
    def tearDownClass(cls):
        cls.pg.cleanup()

    def test_feed_of_one_server_lists_writes_made_through_another(self):
        workspaces, servers = [], []
        try:
            for _ in range(2):
                ws = Workspace()
                workspaces.append(ws)
                ws.write_settings(ws.settings(serde_driver="postgres", postgres_conninfo=self.pg.conninfo(),
                                              postgres_poll_millsec=str(self.POLL),
                                              ctrl_changes_path="/changes"))
                servers.append(Server(ws).wait_listening(timeout=30))
            writer, follower = workspaces
            since = changes(follower.port, "")[1]["last_position"]
            readers = [StreamReader(follower.port, since=since), LongPollReader(follower.port, "p-", since=since)]
            for r in readers:
                r.start()
            acknowledged, seen_at = [], {}
            threads = write_storm(writer.port, acknowledged, writers=4, per_writer=25)
            for t in threads:
                t.join()
            acked_at = time.monotonic()
            want = {"": len(acknowledged), "p-": sum(k.startswith("p-") for k, _ in acknowledged)}
            stop_when(readers, lambda r: len(r.entries) >= want[r.prefix])
            seen_at = time.monotonic()
            # Within a few poll intervals of the last acknowledgement (a loaded machine adds some).
            self.assertLess(seen_at - acked_at, 10.0)
            for r in readers:
                Feed.assertSeesExactly(self, r, acknowledged, r.prefix)
        finally:
            for server in servers:
                server.stop()
            for ws in workspaces:
                ws.cleanup()


if __name__ == "__main__":
    unittest.main()
