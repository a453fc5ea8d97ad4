"""The metrics route: Prometheus text checked by a real parser against the requests made."""

import json
import os
import subprocess
import unittest

from harness import VENDRIK_BIN, Server, Workspace
from http_api import Client

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"


def parse(text):
    try:
        import metrics_parser
        return [tuple(s) for s in json.loads(json.dumps(metrics_parser.parse(text)))]
    except ImportError:
        done = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "metrics_parser.py")],
                              input=text.encode(), capture_output=True, timeout=30, check=True)
        return [tuple(s) for s in json.loads(done.stdout)]


class Metrics(unittest.TestCase):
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

    def scrape(self, client):
        status, content_type, body = client.request("GET", "/metrics")
        self.assertEqual((status, content_type), (200, "text/plain; version=0.0.4"))
        samples = parse(body.decode())
        by_name = {}
        for family, kind, name, labels, value in samples:
            by_name.setdefault(name, []).append((labels, value))
        return samples, by_name

    def value(self, by_name, name, **labels):
        found = [v for l, v in by_name.get(name, []) if all(l.get(k) == w for k, w in labels.items())]
        self.assertEqual(len(found), 1, f"{name} {labels}: {by_name.get(name)}")
        return found[0]

    def test_counters_follow_the_requests_made(self):
        subprocess.run([VENDRIK_BIN, "-target", self.ws.warehouse, "-objects", "5"], check=True,
                       capture_output=True, timeout=30)
        client = self.start(ctrl_metrics_path="/metrics", ctrl_health_path="/health")
        for n in range(3):
            self.assertEqual(client.add("k", json.dumps({"n": n}))[0], 201)
        self.assertEqual(client.add("other", '{"x":"yz"}')[0], 201)
        self.assertEqual(client.get("k")[0], 200)
        self.assertEqual(client.get("k?rev=9")[0], 400)
        self.assertEqual(client.request("POST", "/get/k", "")[0], 405)
        self.assertEqual(client.delete("other", "other")[0], 200)
        self.assertEqual(client.request("GET", "/health")[0], 200)
        samples, by_name = self.scrape(client)

        requests = {(l["route"], l["status"]): v
                    for l, v in by_name["tessaran_http_requests_total"]}
        self.assertEqual(requests, {("/add/", "201"): 4, ("/get/", "200"): 1,
                                    ("/get/", "400"): 1, ("/get/", "405"): 1,
                                    ("/del/", "200"): 1, ("/health", "200"): 1})
        kinds = {family: kind for family, kind, *_ in samples}
        self.assertEqual(kinds["tessaran_http_requests"], "counter")
        self.assertEqual(kinds["tessaran_http_request_duration_seconds"], "histogram")
        self.assertEqual(self.value(by_name, "tessaran_http_request_duration_seconds_count",
                                    route="/get/"), 3)
        self.assertEqual(self.value(by_name, "tessaran_http_request_duration_seconds_bucket",
                                    route="/add/", le="+Inf"), 4)
        # The scrape itself is in flight.
        self.assertEqual(self.value(by_name, "tessaran_http_requests_in_flight"), 1)
        self.assertEqual(self.value(by_name, "tessaran_http_open_connections"), 1)
        self.assertEqual(self.value(by_name, "tessaran_startup_nodes_loaded"), 5)
        self.assertGreater(self.value(by_name, "tessaran_startup_load_seconds"), 0)
        self.assertEqual(self.value(by_name, "tessaran_store_nodes"), 7)
        # 5 loaded, 3 of k; other's revision was cleared.
        self.assertEqual(self.value(by_name, "tessaran_store_revisions"), 8)
        self.assertEqual(self.value(by_name, "tessaran_store_saves_total"), 4)
        self.assertEqual(self.value(by_name, "tessaran_store_save_failures_total"), 0)
        self.assertEqual(self.value(by_name, "tessaran_store_save_duration_seconds_count"), 4)
        content = self.value(by_name, "tessaran_store_content_bytes")
        self.assertGreater(content, 5 * 100)
        self.assertEqual(self.value(by_name, "tessaran_log_entries_total", level="warning"), 2)
        self.assertGreater(self.value(by_name, "tessaran_log_entries_total", level="info"), 20)
        self.assertEqual(self.value(by_name, "tessaran_build_info", version="1.0.0",
                                    program_name="tessaran"), 1)
        self.assertGreater(self.value(by_name, "process_start_time_seconds"), 1.6e9)

        # The next scrape counts the first one.
        _, again = self.scrape(client)
        self.assertEqual(self.value(again, "tessaran_http_requests_total", route="/metrics",
                                    status="200"), 1)
        client.close()

    def test_content_bytes_are_the_canonical_content(self):
        client = self.start(ctrl_metrics_path="/metrics")
        self.assertEqual(client.add("a", '{ "b" : [1, 2.50] }')[0], 201)
        _, by_name = self.scrape(client)
        self.assertEqual(self.value(by_name, "tessaran_store_content_bytes"),
                         len(b'{"b":[1,2.5]}'))
        client.close()

    def test_without_the_setting_there_is_no_route(self):
        client = self.start()
        self.assertEqual(client.request("GET", "/metrics")[0], 404)
        client.close()


if __name__ == "__main__":
    unittest.main()
