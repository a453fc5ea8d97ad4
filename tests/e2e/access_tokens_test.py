"""auth_token_file: 401/403 for missing, unknown and read-only tokens; health exempt; reloads."""

import json
import os
import unittest

from harness import Server, Workspace, run_tessaran, wait_until
from http_api import Client, error_body

WRITER = "w-6f1c9e2a7b"
READER = "r-0d4b8c3e51"
UNAUTHORIZED = error_body(401, "Access denied", "Missing or unknown access token")
FORBIDDEN = error_body(403, "Access denied", "The access token allows only GET routes")


class AccessTokens(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.tokens = os.path.join(self.ws.root, "tokens")
        self.write_tokens(f"# operators\n{WRITER}\n{READER} read\n")
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.ws.cleanup()

    def write_tokens(self, text):
        with open(self.tokens + ".new", "w") as f:
            f.write(text)
        os.replace(self.tokens + ".new", self.tokens)

    def start(self, **overrides):
        self.ws.write_settings(self.ws.settings(auth_token_file=self.tokens,
                                                ctrl_health_path="/health",
                                                ctrl_metrics_path="/metrics", **overrides))
        self.server = Server(self.ws).wait_listening()
        return Client(self.ws.port)

    def call(self, client, method, target, token=None, body=None, extra=None):
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        headers.update(extra or {})
        client.conn.putrequest(method, target, skip_accept_encoding=True)
        for name, value in headers.items():
            client.conn.putheader(name, value)
        payload = body.encode() if body is not None else None
        if payload is not None:
            client.conn.putheader("Content-Length", str(len(payload)))
        client.conn.endheaders(payload)
        reply = client.conn.getresponse()
        self.last_headers = reply.getheaders()
        return reply.status, reply.getheader("WWW-Authenticate"), reply.read()

    def test_every_route_but_health_needs_a_token(self):
        client = self.start()
        delete = json.dumps({"key_name": "k", "confirm_delete": True})
        self.assertEqual(self.call(client, "POST", "/add/k", WRITER, '{"a":1}')[0], 201)
        cases = [
            ("GET", "/get/k", None, None, 401),
            ("GET", "/get/k", "nope", None, 401),
            ("GET", "/tree/", None, None, 401),
            ("GET", "/version/", None, None, 401),
            ("GET", "/metrics", None, None, 401),
            ("POST", "/add/k", None, '{"a":2}', 401),
            ("GET", "/get/k", READER, None, 200),
            ("GET", "/tree/", READER, None, 200),
            ("GET", "/metrics", READER, None, 200),
            ("POST", "/add/k", READER, '{"a":2}', 403),
            ("DELETE", "/del/k", READER, delete, 403),
            ("GET", "/health", None, None, 200),
            ("DELETE", "/del/k", WRITER, delete, 200),
        ]
        for method, target, token, body, status in cases:
            with self.subTest(method=method, target=target, token=token):
                got, authenticate, reply = self.call(client, method, target, token, body)
                self.assertEqual(got, status, reply)
                if status == 401:
                    self.assertEqual(authenticate, "Bearer")
                    self.assertEqual(reply, UNAUTHORIZED)
                if status == 403:
                    self.assertEqual(reply, FORBIDDEN)
        client.close()
        log = self.ws.log_text()
        self.assertNotIn(WRITER, log)
        self.assertNotIn(READER, log)
        self.assertIn("read-only access token (line 3)", log)

    def test_browsers_of_allowed_origins_get_preflights_and_readable_refusals(self):
        origin = "http://127.0.0.1:24080"
        client = self.start(cors_allow_origins=origin)
        preflight = {"Origin": origin, "Access-Control-Request-Method": "POST",
                     "Access-Control-Request-Headers": "authorization, content-type"}
        marked = {"Access-Control-Allow-Origin": [origin], "Vary": ["Origin"],
                  "Access-Control-Expose-Headers": ["ETag"]}
        unmarked = {"Access-Control-Allow-Origin": [], "Vary": [],
                    "Access-Control-Expose-Headers": []}
        cases = [
            ("preflight", "OPTIONS", "/add/k", None, None, preflight, 204, b"",
             {"Access-Control-Allow-Origin": [origin], "Vary": ["Origin"],
              "Access-Control-Allow-Methods": ["POST"],
              "Access-Control-Allow-Headers": ["Content-Type, Authorization, If-Match, If-None-Match"]}),
            ("no token", "POST", "/add/k", None, '{"a":1}', {"Origin": origin}, 401,
             UNAUTHORIZED, marked),
            ("read-only token", "POST", "/add/k", READER, '{"a":1}', {"Origin": origin}, 403,
             FORBIDDEN, marked),
            ("writer", "POST", "/add/k", WRITER, '{"a":1}', {"Origin": origin}, 201, None, marked),
            ("reader", "GET", "/get/k", READER, None, {"Origin": origin}, 200, b'{"a":1}', marked),
            ("preflight of another origin", "OPTIONS", "/add/k", None, None,
             dict(preflight, Origin="http://127.0.0.1:24081"), 401, UNAUTHORIZED, unmarked),
            ("refusal without an origin", "GET", "/get/k", None, None, {}, 401, UNAUTHORIZED,
             unmarked),
        ]
        for name, method, target, token, body, extra, status, reply, fields in cases:
            with self.subTest(name):
                got, _, text = self.call(client, method, target, token, body, extra)
                self.assertEqual(got, status, text)
                if reply is not None:
                    self.assertEqual(text, reply)
                for field, values in fields.items():
                    self.assertEqual([v for k, v in self.last_headers if k.lower() == field.lower()],
                                     values, field)
        client.close()

    def test_a_changed_file_takes_effect_without_restart(self):
        client = self.start()
        self.assertEqual(self.call(client, "GET", "/tree/", READER)[0], 200)
        self.write_tokens("fresh-token-1\n")

        def reader_refused():
            return self.call(client, "GET", "/tree/", READER)[0] == 401

        self.assertTrue(wait_until(reader_refused, timeout=5))
        self.assertEqual(self.call(client, "GET", "/tree/", "fresh-token-1")[0], 200)
        client.close()
        self.assertIn("Access token file reloaded", self.ws.log_text())

    def test_unreadable_file_ends_the_start(self):
        self.ws.write_settings(self.ws.settings(auth_token_file=self.tokens + ".missing"))
        status, _, err = run_tessaran(["-config", self.ws.config], self.ws.root)
        self.assertEqual(status, 2)
        self.assertIn("Cannot read access token file -> " + self.tokens + ".missing", err)


if __name__ == "__main__":
    unittest.main()
