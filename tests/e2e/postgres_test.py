"""The postgres storage driver against a real PostgreSQL server started for the tests: the key
routes answer as with the file driver, the store survives restarts, several servers share one
database, and faults of the server or the database lose nothing acknowledged."""

import http.client
import json
import os
import signal
import threading
import time
import unittest

from harness import Server, Workspace, run_tessaran, wait_until
from http_api import Client
from postgres import Postgres, missing_reason

REFUSED = "The Postgres (CockroachDB) driver is not available in this version"
SAVE_FAILED = "When trying to write the data on the store a mistake has occurred"
POLL_MILLIS = 200
KEEP_SECONDS = 1
SECRET = "s3cr3t-pw"
STATEMENT_MILLIS = 1000
UNAVAILABLE = "The shared store could not be read - please try again later"
OUTCOME_UNKNOWN = "The shared store did not answer - the change may still take effect"
UNREACHED = "The shared store could not be reached - the change was not made"
NO_KEY = "It seems that the key does not exist"
# A change number missing for this long is asked for on its own (the driver's gap patience).
GAP_PATIENCE = 10

# Requests run in order against a fresh store; every reply must be the same with both drivers.
ROUTE_CASES = [
    ("GET", "/tree/", None),
    ("GET", "/get/alpha", None),
    ("POST", "/add/alpha", '{"n":1,"s":"first"}'),
    ("POST", "/add/alpha", '{"n":2,"nested":{"x":[1,2.50,null]}}'),
    ("POST", "/add/alpha", "null"),
    ("POST", "/add/alpha", "{"),
    ("POST", "/add/beta", '{"b":"<&>\u2028"}'),
    ("POST", "/add/my%20key", '{"k":"blank"}'),
    ("POST", "/add/a%2Fb", "{}"),
    ("POST", "/add/%C3%A4%E2%82%AC", '{"u":"\u00e4"}'),
    ("POST", "/add/%zz", "{}"),
    ("POST", "/add/%20", "{}"),
    ("GET", "/get/alpha", None),
    ("GET", "/get/alpha?rev=0", None),
    ("GET", "/get/alpha?rev=1&search=nested", None),
    ("GET", "/get/alpha?rev=3", None),
    ("GET", "/get/alpha?rev=-1", None),
    ("GET", "/get/alpha?rev=abc", None),
    ("GET", "/get/alpha?rev=0&search=s", None),
    ("GET", "/get/alpha?rev=0&search=zz", None),
    ("GET", "/get/beta", None),
    ("GET", "/get/my%20key", None),
    ("GET", "/get/a%2Fb", None),
    ("GET", "/get/%C3%A4%E2%82%AC?search=u", None),
    ("GET", "/get/absent", None),
    ("GET", "/get/absent?rev=1", None),
    ("DELETE", "/del/beta", '{"key_name":"other","confirm_delete":true}'),
    ("DELETE", "/del/beta", '{"key_name":"beta","confirm_delete":false}'),
    ("DELETE", "/del/absent", '{"key_name":"absent","confirm_delete":true}'),
    ("DELETE", "/del/beta", '{"key_name":"beta","confirm_delete":true}'),
    ("DELETE", "/del/beta", '{"key_name":"beta","confirm_delete":true}'),
    ("GET", "/get/beta", None),
    ("POST", "/add/beta", '{"b":"again"}'),
    ("GET", "/get/beta?rev=0", None),
    ("GET", "/tree/", None),
    ("GET", "/version/", None),
    ("GET", "/add/alpha", None),
    ("GET", "/get/alpha?REV=1", None),
]


def run_cases(port, cases=ROUTE_CASES):
    client = Client(port)
    try:
        return [(m, t) + client.request(m, t, b) for m, t, b in cases]
    finally:
        client.close()


def revision_numbers(reply):
    status, _, body = reply
    return json.loads(body)["new_revision_number"] if status == 201 else None


@unittest.skipIf(missing_reason(), missing_reason())
class PostgresDriver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = Postgres()

    @classmethod
    def tearDownClass(cls):
        cls.pg.cleanup()

    def setUp(self):
        self.pg.query("DROP TABLE IF EXISTS tessaran_revisions, tessaran_changes, tessaran_pruned_changes")
        self.pg.query("DROP SEQUENCE IF EXISTS tessaran_change_numbers")
        self.workspaces = []
        self.servers = []

    def tearDown(self):
        self.pg.resume()
        for server in self.servers:
            server.stop()
        for ws in self.workspaces:
            ws.cleanup()
        if self.pg.process.poll() is not None:
            self.pg.start()

    def workspace(self, **settings):
        ws = Workspace()
        values = ws.settings(serde_driver="postgres", postgres_conninfo=self.pg.conninfo(password=SECRET),
                             postgres_poll_millsec=str(POLL_MILLIS))
        values.update(settings)
        ws.write_settings(values)
        self.workspaces.append(ws)
        return ws

    def start(self, ws):
        server = Server(ws).wait_listening(timeout=30)
        self.servers.append(server)
        return server

    def test_routes_answer_as_with_the_file_driver(self):
        file_ws = Workspace()
        self.workspaces.append(file_ws)
        file_ws.write_settings(file_ws.settings())
        self.start(file_ws)
        pg_ws = self.workspace()
        self.start(pg_ws)
        expected = run_cases(file_ws.port)
        got = run_cases(pg_ws.port)
        for want, have in zip(expected, got):
            with self.subTest(request=want[:2]):
                self.assertEqual(have, want)
        self.assertEqual(os.listdir(pg_ws.warehouse), [])
        rows = self.pg.query("SELECT rev_nbr, encode(key_name, 'escape') FROM tessaran_revisions "
                             "ORDER BY node_id, rev_nbr")
        self.assertIn(["0", "my key"], rows)
        self.assertEqual(sorted(r[0] for r in rows if r[1] == "alpha"), ["0", "1", "2"])
        log = pg_ws.log_text()
        self.assertIn("Connected to the PostgreSQL store -> (Host: " + self.pg.root + ") | (Database: postgres)", log)
        self.assertNotIn(SECRET, log)

    def test_restart_keeps_the_store(self):
        ws = self.workspace()
        server = self.start(ws)
        before = run_cases(ws.port)
        server.signal(signal.SIGTERM)
        server.wait_exit()
        self.start(ws)
        reads = [c for c in ROUTE_CASES if c[0] == "GET"]
        self.assertEqual(run_cases(ws.port, reads), run_cases(ws.port, reads))
        client = Client(ws.port)
        try:
            self.assertEqual(client.get("alpha?rev=1&search=nested"), before[14][2:])
            self.assertEqual(client.get("beta"), (200, "application/json", b'{"b":"again"}'))
            self.assertEqual(revision_numbers(client.add("alpha", "{}")), 3)
        finally:
            client.close()
        log = ws.log_text()
        self.assertIn("All nodes could be loaded | Loaded -> 4", log)
        self.assertIn("The following node was loaded as root -> (ID: ", log)

    def test_database_notices_reach_only_the_log_at_debug(self):
        # The second start finds the tables there, and PostgreSQL says so in notices.
        for level, logged in (("info", False), ("debug", True)):
            with self.subTest(level=level):
                ws = self.workspace(log_level=level, log_write_to_console="true")
                for _ in range(2):
                    server = self.start(ws)
                    server.stop()
                    console = (server.stdout() + server.stderr()).splitlines()
                    self.assertEqual([line for line in console if "NOTICE" in line and
                                      not line.startswith("time=")], [])
                log = ws.log_text()
                self.assertEqual('msg="PostgreSQL notice" reason="NOTICE:  relation' in log, logged)
                self.assertEqual("already exists, skipping" in log, logged)

    def test_empty_database_loads_nothing(self):
        ws = self.workspace()
        self.start(ws)
        self.assertIn("The backend storage was empty - Nothing loaded", ws.log_text())

    def test_undecodable_row_ends_the_start(self):
        ws = self.workspace()
        server = self.start(ws)
        client = Client(ws.port)
        for name in ("k1", "k2", "k3"):
            self.assertEqual(client.add(name, "{}")[0], 201)
        client.close()
        server.stop()
        ids = [int(r[0]) for r in self.pg.query("SELECT node_id FROM tessaran_revisions ORDER BY node_id")]
        # The middle one is the root; damage the lowest.
        self.pg.query(f"UPDATE tessaran_revisions SET revision = '\\x7b6e6f74'::bytea WHERE node_id = {ids[0]}")
        status, _, _ = run_tessaran(["-config", ws.config], ws.root, timeout=30)
        self.assertEqual(status, 1)
        log = ws.log_text()
        self.assertIn(f"Problem by parallel deserialization -> (ID: {ids[0]}) | (Orig Err: Apparently, "
                      "manipulations have been made to a file. Abort (OrigMsg)-> ", log)
        self.assertIn("Not all nodes could be deserialized (only: 1) - Start aborted", log)

    def test_refused_without_a_connection_string(self):
        for conninfo in (None, ""):
            with self.subTest(conninfo=conninfo):
                ws = self.workspace(postgres_conninfo=conninfo)
                status, _, err = run_tessaran(["-config", ws.config], ws.root, timeout=30)
                self.assertEqual(status, 2)
                self.assertIn(REFUSED, err)

    def test_unreachable_database_ends_the_start_naming_host_and_database(self):
        ws = self.workspace(postgres_conninfo=f"postgresql://tessaran:{SECRET}@%2Fnonexistent%2Fsocket:5432/store")
        status, _, err = run_tessaran(["-config", ws.config], ws.root, timeout=30)
        self.assertEqual(status, 1)
        log = ws.log_text()
        self.assertIn('level=fatal msg="Can not reach the PostgreSQL store -> (Host: /nonexistent/socket) | '
                      '(Database: store)"', log)
        self.assertIn("Can not reach the PostgreSQL store -> (Host: /nonexistent/socket) | (Database: store): "
                      'connection to server on socket "/nonexistent/socket/.s.PGSQL.5432" failed', err)
        self.assertNotIn(SECRET, log + err)

    def storm(self, ports, keys, per_client, clients=16, on_reply=None):
        """Clients append to the keys through the ports in turn; returns the acknowledged
        (key, revision, body) triples and the other replies."""
        acknowledged, others = [], []
        lock = threading.Lock()

        def work(worker):
            client = Client(ports[worker % len(ports)], timeout=30)
            try:
                for i in range(per_client):
                    key = keys[(worker + i) % len(keys)]
                    body = json.dumps({"w": worker, "i": i})
                    try:
                        reply = client.add(key, body)
                    except OSError:
                        client.close()
                        client = Client(ports[worker % len(ports)], timeout=30)
                        with lock:
                            others.append(None)
                        continue
                    with lock:
                        if reply[0] == 201:
                            acknowledged.append((key, revision_numbers(reply), body))
                        else:
                            others.append(reply)
                    if on_reply:
                        on_reply()
            finally:
                client.close()

        threads = [threading.Thread(target=work, args=(w,)) for w in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        return acknowledged, others

    def assertAllReadable(self, port, acknowledged):
        client = Client(port)
        try:
            for key, revision, body in acknowledged:
                self.assertEqual(client.get(f"{key}?rev={revision}"),
                                 (200, "application/json", json.dumps(json.loads(body), separators=(",", ":"), sort_keys=True).encode()))
        finally:
            client.close()

    def test_two_servers_share_one_database(self):
        first, second = self.workspace(), self.workspace()
        self.start(first)
        self.start(second)
        keys = ["shared-a", "shared-b", "shared-c"]
        acknowledged, others = self.storm([first.port, second.port], keys, per_client=30)
        self.assertEqual(others, [])
        for key in keys:
            numbers = sorted(r for k, r, _ in acknowledged if k == key)
            self.assertEqual(numbers, list(range(len(numbers))), key)
        clients = [Client(first.port), Client(second.port)]
        try:
            # Within one poll interval (and a little) both answer the same newest revision.
            for key in keys:
                newest = [c.get(key) for c in clients]
                if newest[0] != newest[1]:
                    time.sleep(2 * POLL_MILLIS / 1000)
                    newest = [c.get(key) for c in clients]
                self.assertEqual(newest[0], newest[1], key)
            # A revision the other server stored is found before the poll brings it.
            self.assertEqual(revision_numbers(clients[0].add("fresh-key", '{"f":1}')), 0)
            self.assertEqual(clients[1].get("fresh-key?rev=0"), (200, "application/json", b'{"f":1}'))
            self.assertEqual(revision_numbers(clients[0].add("fresh-key", '{"f":2}')), 1)
            self.assertEqual(clients[1].get("fresh-key?rev=1"), (200, "application/json", b'{"f":2}'))
            # A clear on one server is seen by the other.
            self.assertEqual(clients[0].delete("fresh-key", "fresh-key")[0], 200)
            self.assertTrue(wait_until(lambda: clients[1].get("fresh-key")[0] == 400, timeout=5))
            self.assertEqual(revision_numbers(clients[1].add("fresh-key", '{"f":3}')), 0)
        finally:
            for c in clients:
                c.close()
        self.assertAllReadable(second.port, acknowledged)

    def test_clears_racing_appends_on_another_server_leave_no_gap(self):
        first, second = self.workspace(), self.workspace()
        self.start(first)
        self.start(second)
        stop = threading.Event()
        # The rows as they stand after each clear: a committed state is always gapless.
        after_clears, refused = [], []

        def stored():
            return [int(r[0]) for r in self.pg.query(
                "SELECT rev_nbr FROM tessaran_revisions WHERE encode(key_name, 'escape') = 'raced' "
                "ORDER BY rev_nbr")]

        def clear():
            client = Client(first.port)
            try:
                for _ in range(40):
                    client.delete("raced", "raced")
                    after_clears.append(stored())
            finally:
                stop.set()
                client.close()

        def append():
            client = Client(second.port)
            try:
                while not stop.is_set():
                    reply = client.add("raced", "{}")
                    if reply[0] != 201:
                        refused.append(reply)
            finally:
                client.close()

        threads = [threading.Thread(target=clear)] + [threading.Thread(target=append) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(refused, [])
        self.assertEqual(len(after_clears), 40)
        for rows in after_clears + [stored()]:
            self.assertEqual(rows, list(range(len(rows))))

    def test_clear_of_a_key_cleared_here_finds_what_another_server_stored_since(self):
        # The first server does not poll within the test: only the clear itself can learn of the row.
        first, second = self.workspace(postgres_poll_millsec="600000"), self.workspace()
        self.start(first)
        self.start(second)
        clients = [Client(first.port), Client(second.port)]
        try:
            self.assertEqual(clients[0].add("late", "{}")[0], 201)
            self.assertEqual(clients[0].delete("late", "late")[0], 200)
            self.assertEqual(revision_numbers(clients[1].add("late", '{"l":1}')), 0)
            self.assertEqual(clients[0].delete("late", "late")[0], 200)
        finally:
            for c in clients:
                c.close()
        self.assertEqual(self.pg.query("SELECT rev_nbr FROM tessaran_revisions"), [])

    def test_kill_mid_storm_loses_no_acknowledged_revision(self):
        ws = self.workspace()
        server = self.start(ws)
        count = [0]

        def kill_after_some():
            count[0] += 1
            if count[0] == 150:
                server.process.send_signal(signal.SIGKILL)

        acknowledged, _ = self.storm([ws.port], ["crash-a", "crash-b"], per_client=20, on_reply=kill_after_some)
        server.wait_exit()
        self.assertGreaterEqual(len(acknowledged), 150)
        self.servers.remove(server)
        restarted = self.start(ws)
        self.assertAllReadable(ws.port, acknowledged)
        restarted.stop()

    def test_database_restart_under_load(self):
        # Without the failover wait: the writes the restart meets are answered at once.
        ws = self.workspace(postgres_failover_wait_millsec="0")
        self.start(ws)
        count = [0]
        restart = threading.Event()

        def restart_database_once():
            count[0] += 1
            if count[0] == 100 and not restart.is_set():
                restart.set()
                self.pg.stop()
                time.sleep(0.5)
                self.pg.start()

        acknowledged, others = self.storm([ws.port], ["load-a", "load-b"], per_client=25,
                                          on_reply=restart_database_once)
        self.assertTrue(restart.is_set())
        self.assertNotEqual(others, [])
        # A save the database refused is a 500; one it could not be asked, or whose answer the
        # restart cut off, a 503.
        for reply in others:
            self.assertIsNotNone(reply)
            status, _, body = reply
            reply = json.loads(body)
            self.assertIn((status, reply["description"]), [(500, SAVE_FAILED), (503, UNAVAILABLE)])
            if status == 503:
                self.assertIn(reply["original_error_message"], (OUTCOME_UNKNOWN, UNREACHED))
        client = Client(ws.port)
        try:
            self.assertEqual(client.add("load-a", "{}")[0], 201)
        finally:
            client.close()
        # A save whose reply the restart cut off may have committed: it is in the store, with a 503.
        for key in ("load-a", "load-b"):
            numbers = [r for k, r, _ in acknowledged if k == key]
            self.assertEqual(len(numbers), len(set(numbers)), key)
            stored = [int(r[0]) for r in self.pg.query(
                "SELECT rev_nbr FROM tessaran_revisions WHERE encode(key_name, 'escape') = "
                f"'{key}' ORDER BY rev_nbr")]
            self.assertEqual(stored, list(range(len(stored))), key)
        self.assertAllReadable(ws.port, acknowledged)

    def change_rows(self):
        return int(self.pg.query("SELECT COUNT(*) FROM tessaran_changes")[0][0])

    def test_change_table_stays_bounded_under_appends(self):
        ws = self.workspace(postgres_change_keep_sec=str(KEEP_SECONDS))
        self.start(ws)
        counts = []
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                counts.append(self.change_rows())
                time.sleep(0.2)

        sampler = threading.Thread(target=sample)
        sampler.start()
        deadline = time.monotonic() + 5 * KEEP_SECONDS + 3
        acknowledged = []
        try:
            while time.monotonic() < deadline:
                done, others = self.storm([ws.port], ["bounded-a", "bounded-b", "bounded-c"], per_client=20,
                                          clients=8)
                self.assertEqual(others, [])
                acknowledged += done
        finally:
            stop.set()
            sampler.join(30)
        # The rows of about the last keep (and a poll) remain; the first second of appends has none yet.
        self.assertGreater(len(acknowledged), 2 * max(counts[len(counts) // 2:]), counts)
        self.assertTrue(wait_until(lambda: self.change_rows() == 0, timeout=10 * KEEP_SECONDS + 5))
        newest = int(self.pg.query("SELECT last_value FROM tessaran_change_numbers")[0][0])
        self.assertEqual(self.pg.query("SELECT up_to FROM tessaran_pruned_changes"), [[str(newest)]])
        # Only the change record is pruned: every revision is still there, also after a restart
        # on the pruned table.
        self.assertAllReadable(ws.port, acknowledged)
        self.servers[-1].stop()
        self.start(ws)
        self.assertAllReadable(ws.port, acknowledged)
        client = Client(ws.port)
        try:
            self.assertEqual(client.add("bounded-a", "{}")[0], 201)
        finally:
            client.close()

    def test_lagging_follower_sees_every_change_after_pruning(self):
        writer_ws = self.workspace(postgres_change_keep_sec=str(KEEP_SECONDS))
        follower_ws = self.workspace(postgres_change_keep_sec=str(KEEP_SECONDS))
        self.start(writer_ws)
        follower = self.start(follower_ws)
        writer, reader = Client(writer_ws.port), Client(follower_ws.port)
        try:
            for key in ("lag-held", "lag-cleared"):
                self.assertEqual(writer.add(key, '{"v":0}')[0], 201)
                self.assertEqual(reader.get(key), (200, "application/json", b'{"v":0}'))
            reader.close()
            # Stopped, the follower reads nothing while the writer changes keys it holds and prunes.
            follower.signal(signal.SIGSTOP)
            for i in range(1, 4):
                self.assertEqual(writer.add("lag-held", json.dumps({"v": i}))[0], 201)
            self.assertEqual(writer.delete("lag-cleared", "lag-cleared")[0], 200)
            self.assertEqual(writer.add("lag-new", '{"n":1}')[0], 201)
            self.assertTrue(wait_until(lambda: self.change_rows() == 0, timeout=10 * KEEP_SECONDS + 5))
            follower.signal(signal.SIGCONT)
            reader = Client(follower_ws.port)

            def caught_up():
                return (reader.get("lag-held") == (200, "application/json", b'{"v":3}')
                        and reader.get("lag-cleared")[0] == 400)

            self.assertTrue(wait_until(caught_up, timeout=5), (reader.get("lag-held"), reader.get("lag-cleared")))
            new_id = self.pg.query("SELECT node_id FROM tessaran_revisions "
                                   "WHERE encode(key_name, 'escape') = 'lag-new'")[0][0]
            self.assertIn(new_id, reader.request("GET", "/tree/")[2].decode())
            # It follows the changes after the pruned ones as before.
            self.assertEqual(writer.add("lag-held", '{"v":4}')[0], 201)
            self.assertTrue(wait_until(
                lambda: reader.get("lag-held") == (200, "application/json", b'{"v":4}'), timeout=5))
        finally:
            follower.signal(signal.SIGCONT)
            writer.close()
            reader.close()

    def node_id(self, key):
        return int(self.pg.query("SELECT DISTINCT node_id FROM tessaran_revisions "
                                 f"WHERE encode(key_name, 'escape') = '{key}'")[0][0])

    def test_failed_refresh_is_retried_without_a_further_change(self):
        writer_ws = self.workspace()
        self.start(writer_ws)
        # A role that is neither superuser nor owner, so row-level security applies to it.
        self.pg.query("DO $$ BEGIN CREATE ROLE tessaran_follower LOGIN; "
                      "EXCEPTION WHEN duplicate_object THEN NULL; END $$")
        for grant in ("ALL ON ALL TABLES IN SCHEMA public", "ALL ON ALL SEQUENCES IN SCHEMA public",
                      "CREATE ON SCHEMA public"):
            self.pg.query(f"GRANT {grant} TO tessaran_follower")
        follower_ws = self.workspace(
            postgres_conninfo=self.pg.conninfo(password=SECRET, user="tessaran_follower"))
        self.start(follower_ws)
        writer, reader = Client(writer_ws.port), Client(follower_ws.port)
        try:
            for key in ("retry-stuck", "retry-free"):
                self.assertEqual(writer.add(key, '{"v":0}')[0], 201)
                self.assertEqual(reader.get(key), (200, "application/json", b'{"v":0}'))
            # Reading the rows of one node fails for the follower; the writer bypasses the policy.
            self.pg.query("ALTER TABLE tessaran_revisions ENABLE ROW LEVEL SECURITY")
            self.pg.query("CREATE POLICY writable ON tessaran_revisions USING (true)")
            self.pg.query("CREATE POLICY unreadable ON tessaran_revisions AS RESTRICTIVE FOR SELECT "
                          f"USING (1 / (node_id - {self.node_id('retry-stuck')}) IS NOT NULL)")
            for key in ("retry-stuck", "retry-free"):
                self.assertEqual(writer.add(key, '{"v":1}')[0], 201)
            self.assertTrue(wait_until(
                lambda: reader.get("retry-free") == (200, "application/json", b'{"v":1}'), timeout=5))
            self.assertTrue(wait_until(lambda: "division by zero" in follower_ws.log_text(), timeout=5))
            self.assertEqual(reader.get("retry-stuck"), (200, "application/json", b'{"v":0}'))
            # Readable again, the node is brought in step although no change of it follows.
            self.pg.query("ALTER TABLE tessaran_revisions DISABLE ROW LEVEL SECURITY")
            self.assertTrue(wait_until(
                lambda: reader.get("retry-stuck") == (200, "application/json", b'{"v":1}'), timeout=5),
                reader.get("retry-stuck"))
            self.assertTrue(wait_until(
                lambda: "Following the changes of the shared store again" in follower_ws.log_text(),
                timeout=5))
        finally:
            writer.close()
            reader.close()

    def timed_get(self, port, target, timeout=30):
        """(seconds taken, status, Retry-After, body) of one GET on a connection of its own."""
        return self.timed_request(port, "GET", target, timeout=timeout)

    def timed_request(self, port, method, target, body=None, headers=None, timeout=30):
        """(seconds taken, status, Retry-After, body) of one request on a connection of its own."""
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            began = time.monotonic()
            conn.request(method, target, body=body, headers=headers or {})
            reply = conn.getresponse()
            body = reply.read()
            return time.monotonic() - began, reply.status, reply.getheader("Retry-After"), body
        finally:
            conn.close()

    def test_stopped_database_holds_up_only_the_reads_that_ask_it(self):
        ws = self.workspace(postgres_statement_timeout_millsec=str(STATEMENT_MILLIS), ctrl_health_path="/health",
                            ctrl_revisions_path="/revisions/", conditional_writes="true",
                            postgres_failover_wait_millsec="0")
        # On one CPU the server runs one event loop: a read waiting on that loop would hold up all.
        allowed = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(allowed)})
        try:
            self.start(ws)
        finally:
            os.sched_setaffinity(0, allowed)
        client = Client(ws.port)
        try:
            self.assertEqual(client.add("held", '{"v":0}')[0], 201)
        finally:
            client.close()
        # The answer wait (the statement time-out and a second) or libpq's shortest connect_timeout
        # (2 s), with room for a loaded machine.
        bound = STATEMENT_MILLIS / 1000 + 1 + 3
        self.pg.pause()
        try:
            asking = []
            waiting = threading.Thread(target=lambda: asking.append(self.timed_get(ws.port, "/get/unknown-1")))
            waiting.start()
            time.sleep(0.3)
            # A read that asks the database waits on a handler thread; the loops answer the others.
            for target, status in (("/health", 200), ("/get/held", 200), ("/revisions/held", 200)):
                with self.subTest(target=target):
                    took, got, _, _ = self.timed_get(ws.port, target, timeout=bound)
                    self.assertEqual(got, status)
                    self.assertTrue(waiting.is_alive(), "the read of the unknown key had its answer first")
            waiting.join(timeout=bound + 5)
            for target in ("/get/unknown-1", "/get/unknown-2", "/get/held?rev=5", "/revisions/unknown-3"):
                with self.subTest(target=target):
                    took, status, retry, body = (asking.pop() if target == "/get/unknown-1"
                                                 else self.timed_get(ws.port, target))
                    self.assertEqual(status, 503)
                    self.assertEqual(retry, "1")
                    self.assertLess(took, bound)
                    reply = json.loads(body)
                    self.assertEqual(reply["status_code"], 503)
                    self.assertEqual(reply["description"], UNAVAILABLE)
            # A write never guesses what the store holds: not "does not exist" for a key it may
            # hold, and not a 500 for a change that may still take effect.
            confirm = json.dumps({"key_name": "unknown-5", "confirm_delete": True})
            writes = [
                ("DELETE", "/del/unknown-5", confirm, {}),
                ("DELETE", "/del/unknown-5", confirm, {"If-Match": '"0"'}),
                ("POST", "/add/unknown-6", '{"n":0}', {}),
                ("POST", "/add/unknown-7", '{"n":0}', {"If-None-Match": "*"}),
            ]
            for method, target, body, headers in writes:
                with self.subTest(method=method, target=target, headers=headers):
                    took, status, retry, reply = self.timed_request(ws.port, method, target, body, headers)
                    self.assertEqual(status, 503, reply)
                    self.assertEqual(retry, "1")
                    self.assertLess(took, bound)
                    self.assertEqual(json.loads(reply)["description"], UNAVAILABLE)
        finally:
            self.pg.resume()
        client = Client(ws.port)
        try:
            # Back once the database answers again, without a restart of the server.
            self.assertTrue(wait_until(lambda: client.get("unknown-4")[0] == 400, timeout=10))
            status, _, body = client.delete("unknown-5", "unknown-5")
            self.assertEqual(status, 400)
            self.assertEqual(json.loads(body)["description"], NO_KEY)
            self.assertEqual(client.request("POST", "/add/unknown-7", '{"n":1}', {"If-None-Match": "*"})[0], 201)
            self.assertEqual(client.get("held?rev=5")[0], 400)
            self.assertEqual(client.add("held", '{"v":1}')[0], 201)
            self.assertEqual(client.add("unknown-1", '{"n":1}')[0], 201)
            self.assertEqual(client.get("held"), (200, "application/json", b'{"v":1}'))
        finally:
            client.close()

    def test_append_the_stopped_database_got_is_not_called_failed(self):
        # Polls seldom, so that the change poll rarely takes the pooled connection first.
        ws = self.workspace(postgres_statement_timeout_millsec=str(STATEMENT_MILLIS), postgres_poll_millsec="60000",
                            postgres_failover_wait_millsec="0")
        self.start(ws)
        client = Client(ws.port)
        bound = STATEMENT_MILLIS / 1000 + 1 + 3
        reasons = []
        try:
            # The append goes to the pooled connection of the append before it, unless the change
            # poll takes it first: then the database holds the statement unanswered. On a fresh
            # connection, or without one, the statement is never sent.
            for attempt in range(5):
                key = f"unanswered-{attempt}"
                self.assertEqual(client.add(f"warm-{attempt}", "{}")[0], 201)
                self.pg.pause()
                try:
                    took, status, retry, body = self.timed_request(ws.port, "POST", "/add/" + key, '{"n":0}')
                finally:
                    self.pg.resume()
                self.assertEqual((status, retry), (503, "1"), body)
                self.assertLess(took, bound)
                reply = json.loads(body)
                self.assertEqual(reply["description"], UNAVAILABLE)
                self.assertIn(reply["original_error_message"], (OUTCOME_UNKNOWN, UNREACHED))
                reasons.append(reply["original_error_message"])
                # Made after all, or not at all, as the reply said; the next append follows it.
                self.assertTrue(wait_until(lambda: client.get(key)[0] in (200, 400), timeout=10))
                stored = client.get(key)
                if reasons[-1] == UNREACHED:
                    self.assertEqual(stored[0], 400)
                made = stored == (200, "application/json", b'{"n":0}')
                self.assertTrue(made or stored[0] == 400, stored)
                self.assertEqual(revision_numbers(client.add(key, '{"n":1}')), 1 if made else 0)
                if reasons[-1] == OUTCOME_UNKNOWN:
                    break
        finally:
            client.close()
        self.assertIn(OUTCOME_UNKNOWN, reasons)

    def test_misses_are_remembered_for_a_poll_interval(self):
        # Long enough that a loaded machine still stops the database within the interval.
        poll_millis = 10000
        writer_ws = self.workspace()
        reader_ws = self.workspace(postgres_poll_millsec=str(poll_millis),
                                   postgres_statement_timeout_millsec=str(STATEMENT_MILLIS),
                                   postgres_failover_wait_millsec="0")
        self.start(writer_ws)
        self.start(reader_ws)
        writer, reader = Client(writer_ws.port), Client(reader_ws.port)
        try:
            self.assertEqual(reader.get("late-key")[0], 400)
            self.assertEqual(writer.add("late-key", '{"v":0}')[0], 201)
            # Within the interval the reader may answer from memory; after it, from the store.
            self.assertTrue(wait_until(
                lambda: reader.get("late-key") == (200, "application/json", b'{"v":0}'),
                timeout=poll_millis / 1000 + 5))
            self.assertEqual(reader.get("never-made")[0], 400)
            self.assertEqual(reader.get("late-key?rev=1")[0], 400)
            # With the database stopped, the misses just seen are answered from memory.
            self.pg.pause()
            try:
                for target in ("never-made", "late-key?rev=1"):
                    with self.subTest(target=target):
                        self.assertEqual(reader.get(target)[0], 400)
                self.assertEqual(reader.get("never-seen")[0], 503)
            finally:
                self.pg.resume()
        finally:
            writer.close()
            reader.close()

    def test_commit_slower_than_the_gap_patience_is_followed(self):
        ws = self.workspace()
        self.start(ws)
        client = Client(ws.port)
        try:
            self.assertEqual(client.add("slow", '{"v":0}')[0], 201)
            self.assertEqual(client.get("slow"), (200, "application/json", b'{"v":0}'))
            row = self.pg.query("SELECT convert_from(revision, 'UTF8') FROM tessaran_revisions "
                                "WHERE encode(key_name, 'escape') = 'slow'")[0][0]
            self.assertIn('"rev_nbr":0', row)
            self.assertIn('{"v":0}', row)
            # A second session takes a change number and commits only after the patience; the
            # server's own append commits a later number meanwhile.
            of_slow = "FROM tessaran_revisions WHERE encode(key_name, 'escape') = 'slow' AND rev_nbr = 0"
            session = self.pg.session(
                "BEGIN; "
                "INSERT INTO tessaran_revisions (node_id, rev_nbr, key_name, revision) "
                "SELECT node_id, 1, key_name, convert_to(replace(replace(convert_from(revision, 'UTF8'), "
                f"'\"rev_nbr\":0', '\"rev_nbr\":1'), '{{\"v\":0}}', '{{\"v\":1}}'), 'UTF8') {of_slow}; "
                f"INSERT INTO tessaran_changes (node_id, rev_nbr) SELECT node_id, 1 {of_slow}; "
                f"SELECT pg_sleep({GAP_PATIENCE + 3}); COMMIT;")
            try:
                time.sleep(0.5)
                self.assertEqual(client.add("fast", '{"f":1}')[0], 201)
                self.assertEqual(session.wait(timeout=GAP_PATIENCE + 30), 0, session.stderr.read())
            finally:
                if session.poll() is None:
                    session.kill()
                    session.wait()
                session.stderr.close()
            # The connection idled beyond the server's idle time-out meanwhile.
            client.close()
            client = Client(ws.port)
            self.assertTrue(wait_until(
                lambda: client.get("slow") == (200, "application/json", b'{"v":1}'), timeout=5),
                client.get("slow"))
        finally:
            client.close()

    def test_bad_statement_timeout_setting_ends_the_start(self):
        for value in ("0", "-5"):
            with self.subTest(value=value):
                ws = self.workspace(postgres_statement_timeout_millsec=value)
                status, _, err = run_tessaran(["-config", ws.config], ws.root, timeout=30)
                self.assertNotEqual(status, 0)
                self.assertIn(f"postgres_statement_timeout_millsec must be a positive number of milliseconds -> "
                              f"{value}", err + ws.log_text())

    def test_bad_keep_setting_ends_the_start(self):
        for value in ("0", "-5"):
            with self.subTest(value=value):
                ws = self.workspace(postgres_change_keep_sec=value)
                status, _, err = run_tessaran(["-config", ws.config], ws.root, timeout=30)
                self.assertNotEqual(status, 0)
                self.assertIn(f"postgres_change_keep_sec must be a positive number of seconds -> {value}",
                              err + ws.log_text())


if __name__ == "__main__":
    unittest.main()
