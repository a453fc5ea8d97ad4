"""The log_level setting: entries below it are not written, and a wrong value ends the start."""

import os
import unittest

from harness import Server, Workspace, run_tessaran
from http_api import Client


class LogLevel(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.ws.cleanup()

    def serve_and_request(self, level):
        self.ws.write_settings(self.ws.settings(log_level=level))
        self.server = Server(self.ws).wait_listening()
        client = Client(self.ws.port)
        self.assertEqual(client.add("k", '{"a":1}')[0], 201)
        self.assertEqual(client.get("k")[0], 200)
        # A refused method is a warning entry.
        self.assertEqual(client.request("POST", "/get/k")[0], 405)
        client.close()
        self.server.signal()
        self.assertEqual(self.server.wait_exit(), 0)
        return self.ws.log_text()

    def test_threshold_drops_lower_entries(self):
        cases = {
            None: (True, True),
            "debug": (True, True),
            "info": (True, True),
            "warning": (False, True),
            "error": (False, False),
        }
        for level, (infos, warnings) in cases.items():
            with self.subTest(level=level):
                log = self.serve_and_request(level)
                self.assertEqual("Processing order received for" in log, infos, log)
                self.assertEqual("Initialze start procedure" in log, infos, log)
                self.assertEqual("level=info" in log, infos, log)
                self.assertEqual("Wrong Http method" in log, warnings, log)
                self.ws.cleanup()
                self.ws = Workspace()

    def test_unknown_level_ends_the_start_with_2_before_logging(self):
        for wrong in ("verbose", "Info", "fatal"):
            with self.subTest(level=wrong):
                self.ws.write_settings(self.ws.settings(log_level=wrong))
                status, _, err = run_tessaran(["-config", self.ws.config], self.ws.root)
                self.assertEqual(status, 2)
                self.assertIn(f"Cannot convert to log level -> {wrong}", err)
                self.assertFalse(os.path.exists(self.ws.log_file))


if __name__ == "__main__":
    unittest.main()
