"""http_max_body_bytes: a body over the limit gets 413 with the error envelope and a closed connection."""

import json
import socket
import subprocess
import unittest

from harness import Server, Workspace, run_tessaran
from http_api import Client, error_body

LIMIT = 1000
REFUSAL = error_body(413, "Request body too large",
                     f"The request body exceeds the limit of {LIMIT} bytes")


def raw_exchange(port, data):
    """Sends the bytes and reads until the server closes; returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        received = b""
        try:
            while chunk := sock.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
        return received


class BodyLimit(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.ws.cleanup()

    def start(self, **overrides):
        self.ws.write_settings(self.ws.settings(**overrides))
        self.server = Server(self.ws).wait_listening()

    def curl_post(self, body, chunked):
        headers = ["-H", "Transfer-Encoding: chunked"] if chunked else []
        done = subprocess.run(
            ["curl", "-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code} %{content_type}",
             "-X", "POST", "--data-binary", "@-", *headers,
             f"http://127.0.0.1:{self.ws.port}/add/k"],
            input=body, capture_output=True, timeout=20)
        body, _, status = done.stdout.rpartition(b"\n")
        return status.decode(), body

    def test_over_the_limit_with_length_or_chunked_gets_the_envelope(self):
        self.start(http_max_body_bytes=str(LIMIT))
        within = json.dumps({"a": "x" * (LIMIT - 20)}).encode()
        over = json.dumps({"a": "x" * (LIMIT * 50)}).encode()
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                self.assertEqual(self.curl_post(within, chunked)[0], "201 application/json")
                self.assertEqual(self.curl_post(over, chunked), ("413 application/json", REFUSAL))
        client = Client(self.ws.port)
        self.assertEqual(client.get("k")[0], 200)
        client.close()

    def test_refusal_closes_the_connection_without_reading_the_body(self):
        self.start(http_max_body_bytes=str(LIMIT))
        # The header declares far more than is ever sent: the reply must not wait for it.
        received = raw_exchange(
            self.ws.port, b"POST /add/k HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000\r\n\r\n")
        head, _, body = received.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 413 "), received)
        self.assertIn(b"\r\nConnection: close", head)
        self.assertEqual(body, REFUSAL)
        # Only that connection closed: the server serves the next one.
        client = Client(self.ws.port)
        self.assertEqual(client.add("k", '{"a":1}')[0], 201)
        client.close()

    def test_absent_or_zero_means_no_limit(self):
        for value in (None, "0"):
            with self.subTest(value=value):
                self.start(http_max_body_bytes=value)
                big = json.dumps({"a": "x" * (2 * 1024 * 1024)}).encode()
                self.assertEqual(self.curl_post(big, True)[0], "201 application/json")
                self.server.stop()

    def test_negative_limit_ends_the_start(self):
        self.ws.write_settings(self.ws.settings(http_max_body_bytes="-5"))
        status, _, err = run_tessaran(["-config", self.ws.config], self.ws.root)
        self.assertEqual(status, 2)
        self.assertIn("Cannot use a negative http_max_body_bytes -> -5", err)


if __name__ == "__main__":
    unittest.main()
