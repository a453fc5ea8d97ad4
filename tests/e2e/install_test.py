"""cmake --install: the programs, the shipped settings and the systemd unit under the prefix."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import TESSARAN_BIN, free_port, wait_until
from http_api import Client

BUILD_DIR = os.path.dirname(os.path.dirname(os.path.abspath(TESSARAN_BIN)))
SOURCE_DIR = os.environ.get("TESSARAN_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))


class Install(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tessaran_install_")
        self.prefix = os.path.join(self.root, "prefix")
        done = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", self.prefix],
                              capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.process = None

    def tearDown(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)

    def installed(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_files_land_under_the_prefix(self):
        for path in (("bin", "tessaran"), ("bin", "vendrik")):
            self.assertTrue(os.access(self.installed(*path), os.X_OK), path)
        with open(self.installed("etc", "tessaran", "tessaran.conf"), "rb") as f, \
                open(os.path.join(SOURCE_DIR, "config", "tessaran.conf"), "rb") as shipped:
            self.assertEqual(f.read(), shipped.read())
        self.assertTrue(os.path.exists(self.installed("share", "doc", "tessaran", "README.md")))

    def test_unit_runs_the_installed_program_with_only_the_settings_file(self):
        with open(self.installed("lib", "systemd", "system", "tessaran.service")) as f:
            unit = f.read()
        exec_start = re.findall(r"^ExecStart=(.*)$", unit, re.M)
        self.assertEqual(exec_start, [f"{self.installed('bin', 'tessaran')} -config "
                                      f"{self.installed('etc', 'tessaran', 'tessaran.conf')}"])
        for line in ("User=tessaran", "Restart=on-failure", "NoNewPrivileges=yes",
                     "ProtectSystem=strict", "StateDirectory=tessaran tessaran/warehouse"):
            self.assertIn(f"\n{line}\n", unit)
        analyze = shutil.which("systemd-analyze")
        if analyze:
            done = subprocess.run([analyze, "verify",
                                   self.installed("lib", "systemd", "system", "tessaran.service")],
                                  capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr.decode())

    def test_installed_program_serves_the_shipped_settings(self):
        """The shipped settings, with the port moved, start the installed server as they are."""
        work = os.path.join(self.root, "state")
        os.makedirs(os.path.join(work, "warehouse"))
        port = free_port()
        with open(self.installed("etc", "tessaran", "tessaran.conf")) as f:
            settings = re.sub(r"^http_port = .*$", f"http_port = {port}", f.read(), flags=re.M)
        config = os.path.join(self.root, "tessaran.conf")
        with open(config, "w") as f:
            f.write(settings)
        self.process = subprocess.Popen([self.installed("bin", "tessaran"), "-config", config],
                                        cwd=work, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

        def healthy():
            client = Client(port, timeout=1)
            try:
                return client.request("GET", "/health")[0] == 200
            except OSError:
                return False
            finally:
                client.close()

        self.assertTrue(wait_until(healthy, timeout=10))
        client = Client(port)
        self.assertEqual(client.request("GET", "/metrics")[0], 200)
        client.close()
        self.assertTrue(os.path.exists(os.path.join(work, "logs", "tessaran.log")))


if __name__ == "__main__":
    unittest.main()
