"""A storage driver that becomes unusable through the running poller: the append fails whole."""

import json
import os
import time
import unittest

from harness import Server, Workspace, wait_until
from http_api import Client, added_body

UNKNOWN_DRIVER = "Unknown store system driver - Please check the VAR -serde_driver- in your config file"


class DriverReload(unittest.TestCase):
    def test_unknown_driver_after_reload_answers_500_and_keeps_no_revision(self):
        ws = Workspace()
        server = None
        try:
            ws.write_settings(ws.settings())
            server = Server(ws).wait_listening()
            client = Client(ws.port)
            self.assertEqual(client.add("k", '{"v":0}'), (201, "application/json", added_body(0)))
            node_file = [n for n in os.listdir(ws.warehouse) if n.endswith(".json")][0]
            with open(os.path.join(ws.warehouse, node_file), "rb") as f:
                saved = f.read()

            time.sleep(1.1)  # a new modification time as well as new content
            ws.write_settings(ws.settings(serde_driver="bogus"))
            reloaded = "The configuration has been updated for the following config file -> (" + ws.config + ")"
            self.assertTrue(wait_until(lambda: reloaded in ws.log_text(), 75, 0.25), "no reload within 75 s")
            client.close()
            client = Client(ws.port)  # the idle connection has timed out meanwhile

            status, ctype, body = client.add("k", '{"v":1}')
            reply = json.loads(body)
            self.assertEqual((status, ctype), (500, "application/json"))
            self.assertEqual(reply["original_error_message"], UNKNOWN_DRIVER)
            self.assertEqual(reply["description"], "No further description")
            # The log is written by its own thread, a moment after the reply may have gone.
            panic = "A PANIC was recovered: Position-> FinalHandler->AddFinalHandler()"
            self.assertTrue(wait_until(lambda: panic in ws.log_text(), 5, 0.02), ws.log_text())

            self.assertEqual(client.get("k")[2], b'{"v":0}')
            status, _, body = client.get("k?rev=1")
            self.assertEqual(status, 400)
            with open(os.path.join(ws.warehouse, node_file), "rb") as f:
                self.assertEqual(f.read(), saved)
            status, _, body = client.delete("k", "k")
            self.assertEqual(status, 500)
            self.assertEqual(client.get("k")[2], b'{"v":0}')
            client.close()
        finally:
            if server:
                server.stop()
            ws.cleanup()


if __name__ == "__main__":
    unittest.main()
