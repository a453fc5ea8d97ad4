"""The health route: 200 while serving, 503 once shutdown has begun; absent without its setting."""

import http.client
import json
import signal
import unittest

from harness import Server, Workspace, run_tessaran, wait_until
from http_api import Client


class Health(unittest.TestCase):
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
        return Client(self.ws.port)

    def test_without_the_setting_there_is_no_route(self):
        client = self.start()
        self.assertEqual(client.request("GET", "/health")[0::2], (404, b"404 page not found\n"))
        client.close()
        log = self.ws.log_text()
        self.assertEqual(log.count("Initialize chain container for route"), 5, log)

    def test_serving_answers_200_with_json_and_only_get(self):
        client = self.start(ctrl_health_path="/health")
        status, content_type, body = client.request("GET", "/health")
        self.assertEqual((status, content_type), (200, "application/json"))
        self.assertEqual(json.loads(body), {"status": "serving"})
        self.assertEqual(client.request("POST", "/health", "")[0], 405)
        client.close()
        log = self.ws.log_text()
        self.assertIn("Set controller into route -> /health", log)
        # The normal in/out entries and nothing beyond them.
        self.assertEqual(log.count("Controller and KEY -> /health)"), 4, log)

    def test_shutdown_turns_health_to_503_while_the_server_drains(self):
        client = self.start(ctrl_health_path="/health", shutdown_drain_millsec="3000")
        self.assertEqual(client.add("k", '{"a":1}')[0], 201)
        self.server.signal(signal.SIGTERM)

        def unhealthy():
            return client.request("GET", "/health")[0] == 503

        self.assertTrue(wait_until(unhealthy, timeout=2.5))
        status, _, body = client.request("GET", "/health")
        self.assertEqual((status, json.loads(body)), (503, {"status": "shutting down"}))
        # Other requests are still served while draining.
        self.assertEqual(client.get("k")[0], 200)
        client.close()

        def closed():
            probe = Client(self.ws.port, timeout=1)
            try:
                probe.request("GET", "/health")
                return False
            except (ConnectionError, OSError, http.client.HTTPException):
                return True
            finally:
                probe.close()

        self.assertTrue(wait_until(closed, timeout=5))
        self.assertEqual(self.server.wait_exit(timeout=15), 0)

    def test_negative_drain_ends_the_start(self):
        self.ws.write_settings(self.ws.settings(shutdown_drain_millsec="-1"))
        status, _, err = run_tessaran(["-config", self.ws.config], self.ws.root)
        self.assertEqual(status, 2)
        self.assertIn("Cannot use a negative shutdown_drain_millsec -> -1", err)


if __name__ == "__main__":
    unittest.main()
