"""The README's REST examples: the curl lines, the Python and the Node program run against a
real server as they are printed, with the server's address put in for the shipped one."""

import os
import re
import shutil
import subprocess
import sys
import unittest

from harness import Server, Workspace

SOURCE = os.environ.get("TESSARAN_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
SHIPPED = "http://127.0.0.1:8080/v1/"


def rest_blocks():
    """The fenced blocks of the README's REST section, by language."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("\n## REST interface\n"):]
    section = section[:section.index("\n## ", 1)]
    return {lang: body for lang, body in re.findall(r"```(\w+)\n(.*?)```", section, re.S)}


class ReadmeExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.blocks = rest_blocks()
        cls.ws = Workspace()
        cls.ws.write_settings(cls.ws.settings(api_path="/v1/"))
        cls.server = Server(cls.ws).wait_listening()
        cls.base = f"http://127.0.0.1:{cls.ws.port}/v1/"

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.ws.cleanup()

    def run_program(self, argv, source, name):
        path = os.path.join(self.ws.root, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        env = dict(os.environ, TESSARAN_URL=self.base)
        done = subprocess.run(argv + [path], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def test_curl(self):
        script = "set -e\n" + self.blocks["sh"].replace(SHIPPED[:-4], self.base[:-4])
        out = self.run_program(["bash"], script, "curl.sh")
        self.assertIn('"code":"precondition_failed"', out)
        self.assertIn('{"results":[{"key":"notes/2","revision":0},{"key":"notes/1","revision":null}]}', out)
        self.assertTrue(out.endswith("204\n"), out)

    def test_python(self):
        out = self.run_program([sys.executable], self.blocks["python"], "example.py")
        self.assertRegex(out, r"accounts/bob \d+ \{'balance': 30\}")

    def test_node(self):
        node = shutil.which("node")
        self.assertIsNotNone(node, "node is installed by scripts/install-deps.sh")
        self.run_program([node], self.blocks["js"], "example.mjs")
        status = subprocess.run(["curl", "-s", self.base + "keys/counters/visits"],
                                capture_output=True, text=True, timeout=30)
        self.assertRegex(status.stdout, r'^\{"count":\d+\}$')


if __name__ == "__main__":
    unittest.main()
