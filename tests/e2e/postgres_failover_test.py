"""The postgres driver as a client of a database that fails over: the connection string from a
file of its own, servers racing to create the tables, writes that wait out a restart or the
promotion of a standby and lose or duplicate nothing, and /health while the database is away."""

import json
import os
import re
import threading
import time
import unittest

from harness import Server, Workspace, run_tessaran, wait_until
from http_api import Client
from postgres import PORT, USER, Postgres, missing_reason

SECRET = "s3cr3t-pw"
POLL_MILLIS = 200
UNAVAILABLE = "The shared store could not be read - please try again later"
OUTCOME_UNKNOWN = "The shared store did not answer - the change may still take effect"
UNREACHED = "The shared store could not be reached - the change was not made"
SERVING = b'{"status":"serving"}'
DEGRADED = b'{"status":"degraded"}'
TABLES = "DROP TABLE IF EXISTS tessaran_revisions, tessaran_changes, tessaran_pruned_changes"
SEQUENCE = "DROP SEQUENCE IF EXISTS tessaran_change_numbers"


def canonical(body):
    return json.dumps(json.loads(body), separators=(",", ":"), sort_keys=True).encode()


class FailoverCase(unittest.TestCase):
    """Workspaces and servers of one test, removed after it."""

    def setUp(self):
        self.workspaces = []
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        for ws in self.workspaces:
            ws.cleanup()

    def workspace(self, **settings):
        ws = Workspace()
        values = ws.settings(serde_driver="postgres", postgres_poll_millsec=str(POLL_MILLIS),
                             ctrl_health_path="/health")
        values.update(settings)
        ws.write_settings(values)
        self.workspaces.append(ws)
        return ws

    def conninfo_file(self, ws, text, mode=0o600):
        path = os.path.join(ws.root, "conninfo")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def start(self, ws, timeout=30):
        server = Server(ws).wait_listening(timeout=timeout)
        self.servers.append(server)
        return server

    def storm(self, ports, keys, per_client, clients=16, during=None):
        """Clients append to the keys through the ports in turn, `per_client` appends each before
        `during` begins and as many after it ended; returns the acknowledged (key, revision, body)
        triples and the other replies."""
        acknowledged, others = [], []
        self.acknowledged_at = []
        self.longest = [0.0]
        lock = threading.Lock()
        started = threading.Event()
        finished = threading.Event()
        if not during:
            finished.set()
        ready = [0]

        def appends():
            i, after = 0, 0
            while after < per_client:
                yield i
                i += 1
                if finished.is_set():
                    after += 1
                elif i == per_client:
                    with lock:
                        ready[0] += 1
                        if ready[0] == clients:
                            started.set()

        def work(worker):
            client = Client(ports[worker % len(ports)], timeout=60)
            try:
                for i in appends():
                    key = keys[(worker + i) % len(keys)]
                    body = json.dumps({"w": worker, "i": i})
                    began = time.monotonic()
                    try:
                        reply = client.add(key, body)
                    except OSError as failure:
                        client.close()
                        client = Client(ports[worker % len(ports)], timeout=60)
                        with lock:
                            others.append(repr(failure))
                        continue
                    with lock:
                        self.longest[0] = max(self.longest[0], time.monotonic() - began)
                        if reply[0] == 201:
                            acknowledged.append((key, json.loads(reply[2])["new_revision_number"], body))
                            self.acknowledged_at.append(time.monotonic())
                        else:
                            others.append(reply)
            finally:
                client.close()

        threads = [threading.Thread(target=work, args=(w,)) for w in range(clients)]
        for t in threads:
            t.start()
        if during:
            started.wait(60)
            try:
                during()
            finally:
                finished.set()
        for t in threads:
            t.join(180)
        return acknowledged, others

    def assertStoredOnceEach(self, pg, port, keys, acknowledged):
        """Every acknowledged revision is in the database once, with its content, no content is
        stored twice, the numbers of each key are without a gap, and the server serves each."""
        for key in keys:
            rows = pg.query("SELECT rev_nbr, encode(revision, 'escape') FROM tessaran_revisions WHERE "
                            f"encode(key_name, 'escape') = '{key}' ORDER BY rev_nbr")
            numbers = [int(r[0]) for r in rows]
            self.assertEqual(numbers, list(range(len(numbers))), key)
            stored = [m for _, text in rows for m in re.findall(r'\{"i":\d+,"w":\d+\}', text)]
            self.assertEqual(len(stored), len(set(stored)), key)
            mine = [(r, canonical(body).decode()) for k, r, body in acknowledged if k == key]
            self.assertEqual(len(mine), len({r for r, _ in mine}), key)
            by_number = {int(r[0]): r[1] for r in rows}
            for revision, body in mine:
                self.assertIn(body, by_number.get(revision, ""), (key, revision))
        client = Client(port, timeout=30)
        try:
            for key, revision, body in acknowledged:
                self.assertEqual(client.get(f"{key}?rev={revision}"), (200, "application/json", canonical(body)))
        finally:
            client.close()

    def health(self, port):
        client = Client(port)
        try:
            return client.request("GET", "/health")
        finally:
            client.close()


@unittest.skipIf(missing_reason(), missing_reason())
class OneDatabase(FailoverCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = Postgres()

    @classmethod
    def tearDownClass(cls):
        cls.pg.cleanup()

    def setUp(self):
        super().setUp()
        if self.pg.process.poll() is not None:
            self.pg.start()
        self.pg.query(TABLES)
        self.pg.query(SEQUENCE)

    def key_value_conninfo(self):
        # The first host has no server: libpq goes on to the second.
        return (f"host=/nonexistent-{os.getpid()},{self.pg.root} port={PORT},{PORT}\n"
                f"dbname=postgres user={USER} password='{SECRET}' target_session_attrs=read-write\n")

    def test_conninfo_file_takes_the_key_value_form_with_several_hosts(self):
        ws = self.workspace()
        path = self.conninfo_file(ws, self.key_value_conninfo())
        ws.write_settings(dict(ws.values, postgres_conninfo_file=path))
        self.start(ws)
        client = Client(ws.port)
        try:
            self.assertEqual(client.add("from-file", '{"v":1}')[0], 201)
            self.assertEqual(client.get("from-file"), (200, "application/json", b'{"v":1}'))
        finally:
            client.close()
        log = ws.log_text()
        self.assertIn(f"Connected to the PostgreSQL store -> (Host: /nonexistent-{os.getpid()},{self.pg.root}) | "
                      "(Database: postgres)", log)
        self.assertNotIn(SECRET, log)

    def test_unusable_conninfo_file_ends_the_start(self):
        ws = self.workspace()
        missing = os.path.join(ws.root, "absent")
        cases = [
            ("open to others", self.key_value_conninfo(), 0o644,
             "may be read by others (mode 0644): allow its owner only (chmod 600)"),
            ("empty", " \n", 0o600, "holds no connection string"),
            ("not libpq's", f"host=x password={SECRET} lonely", 0o600, "holds no valid libpq connection string"),
            ("missing", None, None, f"Can not read the PostgreSQL connection file {missing} -> No such file"),
        ]
        for name, text, mode, reason in cases:
            with self.subTest(name):
                path = missing if text is None else self.conninfo_file(ws, text, mode)
                ws.write_settings(dict(ws.values, postgres_conninfo_file=path))
                if os.path.exists(ws.log_file):
                    os.remove(ws.log_file)
                status, _, _ = run_tessaran(["-config", ws.config], ws.root, timeout=30)
                self.assertEqual(status, 1)
                log = ws.log_text()
                self.assertIn('level=fatal msg="Can not use the PostgreSQL connection file"', log)
                self.assertIn(reason, log)
                self.assertNotIn(SECRET, log)

    def test_ten_servers_started_at_once_on_an_empty_database_all_start(self):
        workspaces = [self.workspace(postgres_conninfo=self.pg.conninfo()) for _ in range(10)]
        servers = [Server(ws) for ws in workspaces]
        self.servers.extend(servers)
        for server in servers:
            server.wait_listening(timeout=60)
        for ws in workspaces:
            self.assertNotIn("level=fatal", ws.log_text())
        client = Client(workspaces[-1].port)
        try:
            self.assertEqual(client.add("raced", "{}")[0], 201)
        finally:
            client.close()

    def test_restart_under_load_is_waited_out(self):
        ws = self.workspace(postgres_conninfo=self.pg.conninfo())
        self.start(ws)
        keys = ["restart-a", "restart-b"]
        seen = {}

        def restart():
            self.pg.stop()
            # Reads of held keys go on, and /health tells that the database is away.
            client = Client(ws.port)
            try:
                self.assertTrue(wait_until(lambda: client.request("GET", "/health") == (
                    200, "application/json", DEGRADED), timeout=10))
                seen["read"] = client.get("restart-a")[0]
            finally:
                client.close()
            time.sleep(1)
            self.pg.start()

        acknowledged, others = self.storm([ws.port], keys, per_client=40, during=restart)
        self.assertEqual(others, [])
        self.assertEqual(seen["read"], 200)
        self.assertTrue(wait_until(lambda: self.health(ws.port) == (200, "application/json", SERVING), timeout=10))
        self.assertStoredOnceEach(self.pg, ws.port, keys, acknowledged)
        self.assertGreaterEqual(len(acknowledged), 16 * 40 * 2)

    def test_wait_is_bounded_then_503(self):
        wait_millis = 1500
        ws = self.workspace(postgres_conninfo=self.pg.conninfo(), postgres_failover_wait_millsec=str(wait_millis))
        self.start(ws)
        client = Client(ws.port, timeout=30)
        try:
            self.assertEqual(client.add("bounded", "{}")[0], 201)
            self.pg.stop()
            try:
                began = time.monotonic()
                status, _, body = client.add("bounded", "{}")
                took = time.monotonic() - began
                self.assertEqual(status, 503, body)
                self.assertEqual(json.loads(body)["description"], UNAVAILABLE)
                self.assertIn(json.loads(body)["original_error_message"], (UNREACHED, OUTCOME_UNKNOWN))
                # The wait and one connection attempt (refused at once: no server on the socket).
                self.assertGreaterEqual(took, wait_millis / 1000)
                self.assertLess(took, wait_millis / 1000 + 5)
                # The wait counts from the start of the outage: later requests do not pile up.
                began = time.monotonic()
                status, _, body = client.add("bounded", "{}")
                self.assertEqual(status, 503, body)
                self.assertLess(time.monotonic() - began, wait_millis / 1000)
            finally:
                self.pg.start()
            self.assertEqual(client.add("bounded", "{}")[0], 201)
        finally:
            client.close()


@unittest.skipIf(missing_reason(), missing_reason())
class PromotedStandby(FailoverCase):
    """A primary with a synchronous streaming standby; the primary is killed and the standby
    promoted while two servers take appends from 16 clients."""

    def setUp(self):
        super().setUp()
        self.primary = Postgres()
        self.standby = None
        try:
            self.standby = Postgres(standby_of=self.primary)
            self.primary.query("ALTER SYSTEM SET synchronous_standby_names = '*'")
            self.primary.query("SELECT pg_reload_conf()")
            self.assertTrue(wait_until(lambda: self.primary.query(
                "SELECT sync_state FROM pg_stat_replication") == [["sync"]], timeout=30))
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        super().tearDown()
        for pg in (self.primary, self.standby):
            if pg is not None:
                pg.cleanup()

    def test_commit_no_standby_confirmed_is_not_acknowledged(self):
        # The commit waits for the stopped standby, past the answer wait: the row is committed on
        # the primary only, and a failover now would lose it, so a lookup there must not count.
        statement_millis, wait_millis = 1000, 2500
        ws = self.workspace(postgres_conninfo=self.primary.conninfo(),
                            postgres_statement_timeout_millsec=str(statement_millis),
                            postgres_failover_wait_millsec=str(wait_millis))
        self.start(ws)
        client = Client(ws.port, timeout=30)
        try:
            self.assertEqual(client.add("confirmed", '{"v":0}')[0], 201)
            self.standby.pause()
            try:
                began = time.monotonic()
                status, _, body = client.add("confirmed", '{"v":1}')
                took = time.monotonic() - began
            finally:
                self.standby.resume()
            self.assertEqual(status, 503, body)
            self.assertEqual(json.loads(body)["original_error_message"], OUTCOME_UNKNOWN)
            # The wait, and the statement that was running when it ended.
            self.assertLess(took, (wait_millis + 2 * statement_millis) / 1000 + 3)
            # Committed on the primary all the same: once the standby confirms it, the server
            # follows it, and the next append comes after it.
            self.assertTrue(wait_until(
                lambda: client.get("confirmed?rev=1") == (200, "application/json", b'{"v":1}'), timeout=10))
            self.assertEqual(json.loads(client.add("confirmed", '{"v":2}')[2])["new_revision_number"], 2)
        finally:
            client.close()

    def test_commit_confirmed_within_the_wait_is_acknowledged_once(self):
        # The first try's answer is given up while its commit waits for the standby; the retries
        # find its row invisible (not yet committed), then taken, then confirmed as this one's.
        statement_millis = 1000
        ws = self.workspace(postgres_conninfo=self.primary.conninfo(),
                            postgres_statement_timeout_millsec=str(statement_millis),
                            postgres_failover_wait_millsec="15000")
        self.start(ws)
        client = Client(ws.port, timeout=30)
        try:
            self.assertEqual(client.add("late-confirm", '{"v":0}')[0], 201)
            self.standby.pause()
            try:
                replies = []
                appending = threading.Thread(target=lambda: replies.append(client.add("late-confirm", '{"v":1}')))
                appending.start()
                time.sleep(2 * statement_millis / 1000 + 2)
            finally:
                self.standby.resume()
            appending.join(30)
            status, _, body = replies[0]
            self.assertEqual(status, 201, body)
            self.assertEqual(json.loads(body)["new_revision_number"], 1)
            self.assertEqual(self.primary.query(
                "SELECT COUNT(*) FROM tessaran_revisions WHERE encode(key_name, 'escape') = 'late-confirm'"), [["2"]])
            self.assertEqual(json.loads(client.add("late-confirm", '{"v":2}')[2])["new_revision_number"], 2)
        finally:
            client.close()
        self.assertIn("was asked what it holds", ws.log_text())

    def test_clear_confirmed_within_the_wait_stands_once(self):
        # As the append above, for a clear: told by its row 0, and not made a second time.
        statement_millis = 1000
        ws = self.workspace(postgres_conninfo=self.primary.conninfo(),
                            postgres_statement_timeout_millsec=str(statement_millis),
                            postgres_failover_wait_millsec="15000")
        self.start(ws)
        client = Client(ws.port, timeout=30)
        try:
            for n in range(3):
                self.assertEqual(client.add("late-clear", json.dumps({"v": n}))[0], 201)
            self.standby.pause()
            try:
                replies = []
                clearing = threading.Thread(target=lambda: replies.append(client.delete("late-clear", "late-clear")))
                clearing.start()
                time.sleep(2 * statement_millis / 1000 + 2)
            finally:
                self.standby.resume()
            clearing.join(30)
            self.assertEqual(replies[0][0], 200, replies[0])
            self.assertEqual(self.primary.query(
                "SELECT COUNT(*) FROM tessaran_revisions WHERE encode(key_name, 'escape') = 'late-clear'"), [["0"]])
            self.assertEqual(self.primary.query("SELECT COUNT(*) FROM tessaran_changes WHERE rev_nbr = -1"), [["1"]])
            self.assertEqual(json.loads(client.add("late-clear", '{"v":9}')[2])["new_revision_number"], 0)
        finally:
            client.close()
        self.assertIn("(Revision: -1) | (Stored: true)", ws.log_text())

    def test_commit_whose_standby_wait_was_cancelled_is_not_acknowledged(self):
        # A cancel of the commit's wait for the stopped standby makes PostgreSQL report the commit
        # done, with a warning only.
        ws = self.workspace(postgres_conninfo=self.primary.conninfo(), postgres_failover_wait_millsec="1000")
        self.start(ws)
        client = Client(ws.port, timeout=30)
        try:
            self.assertEqual(client.add("cancelled", '{"v":0}')[0], 201)
            self.standby.pause()
            try:
                replies = []
                appending = threading.Thread(target=lambda: replies.append(client.add("cancelled", '{"v":1}')))
                appending.start()
                waiting = "SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'"
                self.assertTrue(wait_until(lambda: self.primary.query(waiting) != [], timeout=10))
                self.primary.query(f"SELECT pg_cancel_backend(pid) FROM ({waiting}) AS w")
                appending.join(30)
            finally:
                self.standby.resume()
            status, _, body = replies[0]
            self.assertEqual(status, 503, body)
            self.assertEqual(json.loads(body)["original_error_message"], OUTCOME_UNKNOWN)
            self.assertTrue(wait_until(
                lambda: client.get("cancelled?rev=1") == (200, "application/json", b'{"v":1}'), timeout=10))
        finally:
            client.close()
        self.assertIn("canceling wait for synchronous replication", self.primary.log_text())

    def test_kill_of_the_primary_and_promotion_lose_and_duplicate_nothing(self):
        conninfo_text = (f"host={self.primary.root},{self.standby.root} port={PORT},{PORT} dbname=postgres "
                         f"user={USER} target_session_attrs=read-write")
        workspaces = []
        for _ in range(2):
            ws = self.workspace(postgres_failover_wait_millsec="30000")
            ws.write_settings(dict(ws.values, postgres_conninfo_file=self.conninfo_file(ws, conninfo_text)))
            workspaces.append(ws)
        for ws in workspaces:
            self.start(ws)
        ports = [ws.port for ws in workspaces]
        keys = [f"fo-{n}" for n in range(4)]
        window = {}

        def fail_over():
            self.primary.kill()
            window["killed"] = time.monotonic()
            time.sleep(1)
            self.standby.promote()

        acknowledged, others = self.storm(ports, keys, per_client=30, during=fail_over)
        self.assertEqual(others, [])
        after = [t for t in self.acknowledged_at if t > window["killed"]]
        self.assertNotEqual(after, [], "every append was answered before the kill")
        print(f"\nlongest append around kill -9 of the primary: {self.longest[0]:.2f} s "
              f"(promotion 1 s after the kill); appends whose answer was lost and were looked up: "
              f"{sum(ws.log_text().count('was asked what it holds') for ws in workspaces)}", flush=True)
        self.assertGreaterEqual(len(acknowledged), 16 * 30 * 2)
        # Both servers follow the new primary: each serves every acknowledged revision.
        for port in ports:
            self.assertStoredOnceEach(self.standby, port, keys, acknowledged)
        newest = {}
        for key in keys:
            newest[key] = max(r for k, r, _ in acknowledged if k == key)
        for port in ports:
            client = Client(port)
            try:
                for key, revision in newest.items():
                    self.assertTrue(wait_until(lambda: client.get(f"{key}?rev={revision}")[0] == 200
                                               and client.get(f"{key}?rev={revision + 1}")[0] == 400, timeout=5))
            finally:
                client.close()


if __name__ == "__main__":
    unittest.main()
