"""The REST interface in the storage modes beyond the plain store: the synced journal across a
kill -9, and the postgres driver across a restart (a second server on the same database seeing
the writes). Its writes take the store calls of the key routes, so each mode's guarantees hold."""

import os
import unittest

from harness import Server, Workspace, wait_until
from postgres import Postgres, missing_reason
from rest_client import RestClient

API = {"api_path": "/v1/"}


def write_some(rest):
    """Puts, a transaction with a compare and a delete; returns what the store must then hold."""
    for i in range(3):
        assert rest.put("mode/a", {"i": i}).status == 201
    rest.put("mode/gone", {"x": 1})
    tag = rest.get("mode/a").header("etag")
    done = rest.txn([{"op": "put", "key": "mode/a", "doc": {"i": 3}, "if_match": tag},
                     {"op": "put", "key": "mode/b", "doc": {"b": True}, "if_none_match": "*"},
                     {"op": "delete", "key": "mode/gone"}])
    assert done.status == 200, done.body
    refused = rest.txn([{"op": "put", "key": "mode/b", "doc": {"b": False}},
                        {"op": "put", "key": "mode/a", "doc": {"i": 9}, "if_match": tag}])
    assert refused.status == 409, refused.body
    return {"mode/a": ({"i": 3}, "3"), "mode/b": ({"b": True}, "0")}


class Holds(unittest.TestCase):
    def assertHolds(self, port, expected):
        rest = RestClient(port)
        try:
            for name, (doc, number) in expected.items():
                got = rest.get(name)
                self.assertEqual((got.status, got.json(), got.header("tessaran-revision")),
                                 (200, doc, number), name)
            self.assertEqual(rest.get("mode/gone").error()[:2], (404, "key_not_found"))
        finally:
            rest.close()


class StorageGone(unittest.TestCase):
    """A storage directory renamed away takes no more saves: the failure is the server's, a 500
    with nothing changed, never a client's error."""

    def test_failed_saves_answer_500(self):
        ws = Workspace()
        try:
            ws.write_settings(ws.settings(**API))
            server = Server(ws).wait_listening()
            rest = RestClient(ws.port)
            rest.put("gone/a", {"v": 1})
            os.rename(ws.warehouse, ws.warehouse + ".moved")
            cases = [
                ("PUT", "/v1/keys/gone/a", '{"v":2}'),
                ("PUT", "/v1/keys/gone/new", "{}"),
                ("DELETE", "/v1/keys/gone/a", None),
                ("POST", "/v1/txn", '{"operations":[{"op":"put","key":"gone/a","doc":{}}]}'),
            ]
            for method, target, body in cases:
                with self.subTest(method=method, target=target):
                    status, code, _ = rest.request(method, target, body).error()
                    self.assertEqual((status, code), (500, "storage_failed"))
            got = rest.get("gone/a")
            self.assertEqual((got.json(), got.header("tessaran-revision")), ({"v": 1}, "0"))
            rest.close()
            server.stop()
        finally:
            ws.cleanup()


class SyncedJournal(Holds):
    def test_acknowledged_writes_survive_kill(self):
        ws = Workspace()
        try:
            ws.write_settings(ws.settings(storage_journal="true", storage_sync="true", **API))
            server = Server(ws).wait_listening()
            rest = RestClient(ws.port)
            expected = write_some(rest)
            rest.close()
            server.process.kill()
            server.process.wait(10)
            server = Server(ws).wait_listening(timeout=30)
            self.assertHolds(ws.port, expected)
            server.stop()
        finally:
            ws.cleanup()


@unittest.skipIf(missing_reason(), missing_reason())
class PostgresDriver(Holds):
    def test_writes_reach_the_database(self):
        pg = Postgres()
        workspaces, servers = [], []
        try:
            for _ in range(2):
                ws = Workspace()
                ws.write_settings(ws.settings(serde_driver="postgres", postgres_conninfo=pg.conninfo(),
                                              postgres_poll_millsec="100", **API))
                workspaces.append(ws)
                servers.append(Server(ws).wait_listening(timeout=30))
            rest = RestClient(workspaces[0].port)
            expected = write_some(rest)
            compact = rest.request("POST", "/v1/keys/mode/a/compact?before=1")
            self.assertIn(compact.status, (200, 501), compact.body)
            rest.close()
            other = RestClient(workspaces[1].port)
            # The other server follows the change table key by key: wait for the last of them.
            self.assertTrue(wait_until(lambda: other.get("mode/b").status == 200
                                       and other.get("mode/a").header("tessaran-revision") == "3"
                                       and other.get("mode/gone").status == 404, timeout=10))
            other.close()
            self.assertHolds(workspaces[1].port, expected)
            servers[0].stop()
            servers[0] = Server(workspaces[0]).wait_listening(timeout=30)
            self.assertHolds(workspaces[0].port, expected)
        finally:
            for server in servers:
                server.stop()
            for ws in workspaces:
                ws.cleanup()
            pg.cleanup()


if __name__ == "__main__":
    unittest.main()
