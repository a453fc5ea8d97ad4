"""Two servers on a highly available PostgreSQL (three servers under Patroni, see
tests/tools/pgcluster) under the faults such clusters have: the primary killed, cut off from the
network, paused beyond Patroni's TTL, and a switchover. 16 writers append over both servers and
readers read on both meanwhile; after each fault every acknowledged revision is there once with
its content on both servers, no key has a gap or a duplicate, nothing answered 500, and both
servers agree on every key within a poll interval. PG_CLUSTER_ROUNDS (1) runs every fault that
many times; the time writes were unavailable is printed for each."""

import json
import os
import sys
import time
import unittest

from harness import Server, Workspace

sys.path.insert(0, os.path.join(os.environ.get("TESSARAN_SOURCE", "../.."), "tests", "tools", "pgcluster"))
import pgcluster  # noqa: E402
from writeload import KEYS, Connection, Load, unavailability  # noqa: E402

ROUNDS = int(os.environ.get("PG_CLUSTER_ROUNDS", "1"))
# The partition goes last: its old primary, once healed, took Patroni about a minute to bring back
# (it wrote past what the new primary has, and is made again from it), which no later fault of
# the round then waits for.
FAULTS = ("kill", "pause", "switchover", "partition")
POLL_MILLIS = 500
# Patroni's leader key time-to-live: the kill, partition and pause faults last about as long.
TTL = 8
# Time for both servers to be compared once, on top of the poll interval they must agree within.
COMPARE_ALLOWANCE = 1.0
LOAD_AFTER_RECOVERY = 1.0
# The log line of an append or clear whose answer was lost and that was looked up again.
LOOKED_UP = "The answer to a change was lost"


@unittest.skipIf(pgcluster.missing_reason(), pgcluster.missing_reason())
class ClusterFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = pgcluster.Cluster(ttl=TTL)
        cls.workspaces, cls.servers = [], []
        try:
            for _ in range(2):
                cls.servers.append(cls.start_server())
            cls.store_every_key()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_server(cls):
        ws = Workspace()
        cls.workspaces.append(ws)
        path = cls.cluster.write_conninfo(os.path.join(ws.root, "conninfo"))
        ws.write_settings(ws.settings(serde_driver="postgres", postgres_conninfo_file=path,
                                      postgres_poll_millsec=str(POLL_MILLIS), ctrl_revisions_path="/revisions/",
                                      read_timeout="120", write_timeout="120",
                                      log_max_size_mb="0"))  # one file, so that its lookups add up
        server = Server(ws)
        try:
            return server.wait_listening(timeout=60)
        except AssertionError as error:
            raise AssertionError(f"{error}\n{ws.log_text()}") from None

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.stop()
        for ws in cls.workspaces:
            ws.cleanup()
        cls.cluster.cleanup()

    @classmethod
    def store_every_key(cls):
        """A first revision of every key, so that the readers read stored keys only."""
        connection = Connection(cls.servers[0].workspace.port)
        try:
            for key in KEYS:
                status, reply = connection.request("POST", f"/add/{key}", "{}")
                if status != 201:
                    raise AssertionError(f"{key}: {status} {reply}")
        finally:
            connection.close()

    def lookups(self):
        return sum(server.workspace.log_text(settle=0.05).count(LOOKED_UP) for server in self.servers)

    def ports(self):
        return [server.workspace.port for server in self.servers]

    def test_faults_lose_nothing_acknowledged(self):
        for round_number in range(ROUNDS):
            for fault in FAULTS:
                with self.subTest(fault=fault, round=round_number):
                    self.run_fault(fault)

    def run_fault(self, fault):
        # Every member back and following first: a fault while one still rejoins leaves the new
        # leader without a synchronous standby for up to a minute.
        self.cluster.wait_healthy(120)
        before = self.counts(self.ports()[0])
        lookups = self.lookups()
        load = Load(self.ports())
        try:
            time.sleep(1.0)
            fault_at = time.monotonic()
            getattr(self, "inflict_" + fault)()
            self.assertTrue(self.wait(lambda: load.acknowledged_since(time.monotonic() - 0.2), 120),
                            "no write was acknowledged after the fault")
            time.sleep(LOAD_AFTER_RECOVERY)
        finally:
            stuck = load.finish()
        self.assertEqual(len(stuck), 0, "a request hung")
        settled = self.wait_agreement()
        window = unavailability(load.writes, fault_at)
        failed = sum(1 for w in load.writes if w[2] != 201)
        print(f"\n{fault}: writes unavailable for {window:.2f} s; {len(load.writes)} writes, {failed} not "
              f"acknowledged ({self.statuses(load.writes)}); reads {self.statuses(load.reads)}; servers agreed "
              f"{settled:.2f} s after the load ended; {self.lookups() - lookups} changes looked up after a lost answer",
              file=sys.stderr)
        answered_500 = [failure for failure in load.failures if failure[0] == 500]
        self.assertEqual(answered_500, [], "answered 500")
        unanswered = [failure for failure in load.failures if failure[0] is None]
        self.assertEqual(unanswered, [], "requests without an answer")
        # Every key is held by both servers, so reads are served from memory throughout.
        self.assertEqual({read[2] for read in load.reads}, {200}, "reads: " + self.statuses(load.reads))
        self.assertLessEqual(settled, POLL_MILLIS / 1000 + COMPARE_ALLOWANCE)
        self.check_revisions(load.writes, before)

    @staticmethod
    def statuses(replies):
        counts = {}
        for reply in replies:
            counts[reply[2]] = counts.get(reply[2], 0) + 1
        return ", ".join(f"{status}: {count}" for status, count in sorted(counts.items(), key=str))

    @staticmethod
    def wait(condition, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.05)
        return False

    def wait_new_leader(self, old):
        if not self.wait(lambda: self.cluster.leader() not in (None, old), 60):
            self.fail(f"no other member took the lead: {self.cluster.members()}\n" +
                      "\n".join(node.log_tail(1500) for node in self.cluster.nodes))

    def inflict_kill(self):
        old = self.cluster.leader()
        old.kill()
        try:
            self.wait_new_leader(old)
        finally:
            old.start()

    def inflict_partition(self):
        old = self.cluster.leader()
        old.partition()
        try:
            self.wait_new_leader(old)
        finally:
            old.heal()

    def inflict_pause(self):
        old = self.cluster.leader()
        old.pause()
        try:
            time.sleep(self.cluster.ttl + 2)
            self.wait_new_leader(old)
        finally:
            old.resume()

    def inflict_switchover(self):
        old = self.cluster.switchover()
        self.wait_new_leader(old)

    def counts(self, port):
        """Every key's revision count on one server."""
        connection = Connection(port)
        try:
            found = {}
            for key in KEYS:
                status, body = connection.request("GET", f"/revisions/{key}?limit=1")
                self.assertEqual(status, 200, f"revisions of {key} on port {port}: {body}")
                found[key] = json.loads(body)["revision_count"]
            return found
        finally:
            connection.close()

    def wait_agreement(self):
        """Seconds until both servers hold the same number of revisions of every key."""
        started = time.monotonic()
        while time.monotonic() - started < 30:
            if len({json.dumps(self.counts(port)) for port in self.ports()}) == 1:
                return time.monotonic() - started
            time.sleep(0.02)
        return float("inf")

    def history(self, port, key, first, count):
        """The bodies of a key's revisions from the first on, as a dict by number."""
        connection = Connection(port)
        try:
            contents = {}
            for revision in range(first, count):
                status, body = connection.request("GET", f"/get/{key}?rev={revision}")
                self.assertEqual(status, 200, f"{key} revision {revision} on port {port}")
                contents[revision] = body.decode()
            return contents
        finally:
            connection.close()

    def check_revisions(self, writes, before):
        """Every acknowledged write is its key's revision it was told, once, alike on both servers;
        no body is stored twice and no number is missing (each revision since `before` reads)."""
        counts = self.counts(self.ports()[0])
        for key in KEYS:
            histories = [self.history(port, key, before[key], counts[key]) for port in self.ports()]
            self.assertEqual(histories[0], histories[1], f"the servers differ on {key}")
            history = histories[0]
            self.assertEqual(len(history), len(set(history.values())), f"a body stored twice in {key}")
            for _, _, status, written_key, revision, body in writes:
                if status == 201 and written_key == key:
                    self.assertIn(revision, history, f"{key} lacks acknowledged revision {revision}")
                    self.assertEqual(history[revision], body, f"{key} revision {revision}")


if __name__ == "__main__":
    unittest.main()
