"""cmake --install into a staging DESTDIR: the programs, the service's settings and the systemd unit
where each prefix puts them, the unit pointing at them, and the installed program serving with the
installed settings."""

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


def settings_values(text):
    return dict(re.findall(r"^(\w+) = (.*)$", text, re.M))


class InstallCase:
    """One install per prefix; the subclasses set PREFIX, SETTINGS (the settings file's path as
    the unit reads it) and README_SETTINGS (how the README names that path)."""

    PREFIX = None
    SETTINGS = None
    README_SETTINGS = None

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tessaran_install_")
        cls.destdir = os.path.join(cls.root, "stage")
        done = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.PREFIX],
                              env=dict(os.environ, DESTDIR=cls.destdir),
                              capture_output=True, timeout=120)
        if done.returncode != 0:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise AssertionError(done.stderr.decode())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.process = None

    def tearDown(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)

    def staged(self, path):
        return self.destdir + path

    def under_prefix(self, *parts):
        return os.path.join(self.PREFIX, *parts)

    def test_files_land_where_the_prefix_puts_them(self):
        for name in ("tessaran", "vendrik"):
            self.assertTrue(os.access(self.staged(self.under_prefix("bin", name)), os.X_OK), name)
        with open(self.staged(self.SETTINGS), "rb") as f, \
                open(os.path.join(SOURCE_DIR, "deploy", "tessaran.conf"), "rb") as shipped:
            self.assertEqual(f.read(), shipped.read())
        readme = self.under_prefix("share", "doc", "tessaran", "README.md")
        self.assertTrue(os.path.exists(self.staged(readme)))
        with open(self.staged(readme)) as f:
            self.assertTrue(f"`{self.README_SETTINGS}`" in f.read(), self.README_SETTINGS)

    def test_installed_settings_carry_production_defaults(self):
        with open(self.staged(self.SETTINGS)) as f:
            values = settings_values(f.read())
        self.assertEqual(values["log_write_to_console"], "false")
        self.assertNotIn("cors_allow_origins", values)
        with open(os.path.join(SOURCE_DIR, "config", "tessaran.conf")) as f:
            development = settings_values(f.read())
        del development["cors_allow_origins"]
        development["log_write_to_console"] = "false"
        self.assertEqual(values, development)

    def test_unit_runs_the_installed_program_with_only_the_settings_file(self):
        unit_path = self.staged(self.under_prefix("lib", "systemd", "system", "tessaran.service"))
        with open(unit_path) as f:
            unit = f.read()
        exec_start = re.findall(r"^ExecStart=(.*)$", unit, re.M)
        self.assertEqual(exec_start, [f"{self.under_prefix('bin', 'tessaran')} -config "
                                      f"{self.SETTINGS}"])
        for line in ("User=tessaran", "Restart=on-failure", "NoNewPrivileges=yes",
                     "ProtectSystem=strict", "StateDirectory=tessaran tessaran/warehouse",
                     "Documentation=file://" + self.under_prefix("share", "doc", "tessaran",
                                                                 "README.md")):
            self.assertIn(f"\n{line}\n", unit)
        analyze = shutil.which("systemd-analyze")
        if analyze:
            # verify wants the program in place: a copy of the unit runs the staged one.
            staged_unit = os.path.join(self.root, "verify", "tessaran.service")
            os.makedirs(os.path.dirname(staged_unit), exist_ok=True)
            program = self.staged(self.under_prefix("bin", "tessaran"))
            with open(staged_unit, "w") as f:
                f.write(unit.replace(exec_start[0],
                                     f"{program} -config {self.staged(self.SETTINGS)}"))
            done = subprocess.run([analyze, "verify", staged_unit], capture_output=True,
                                  timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr.decode())

    def test_installed_program_serves_the_installed_settings(self):
        """Only the port and the storage directory move to private ones; the relative log file
        resolves in the working directory as under the unit."""
        work = os.path.join(self.root, "state")
        storage = os.path.join(work, "warehouse")
        os.makedirs(storage)
        port = free_port()
        with open(self.staged(self.SETTINGS)) as f:
            settings = f.read()
        settings = re.sub(r"^http_port = .*$", f"http_port = {port}", settings, flags=re.M)
        settings = re.sub(r"^storage_target = .*$", f"storage_target = {storage}", settings,
                          flags=re.M)
        config = os.path.join(self.root, "tessaran.conf")
        with open(config, "w") as f:
            f.write(settings)
        console = os.path.join(self.root, "console")
        with open(console, "wb") as out:
            self.process = subprocess.Popen(
                [self.staged(self.under_prefix("bin", "tessaran")), "-config", config],
                cwd=work, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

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
        self.assertEqual(client.add("installed", '{"up": true}')[0], 201)
        self.assertEqual(client.request("GET", "/metrics")[0], 200)
        client.close()
        self.assertTrue(os.listdir(storage))
        self.assertTrue(os.path.getsize(os.path.join(work, "logs", "tessaran.log")) > 0)
        self.process.terminate()
        self.process.wait(timeout=30)
        with open(console, "rb") as f:
            self.assertEqual(f.read(), b"Start graceful shutdown procedure - Please wait...\n"
                                       b"The HTTP component is stopped\n"
                                       b"The appserver is down - Bye :)\n",
                             "no log entry on the console")


class InstallUsr(InstallCase, unittest.TestCase):
    PREFIX = "/usr"
    SETTINGS = "/etc/tessaran/tessaran.conf"
    README_SETTINGS = SETTINGS


class InstallUsrLocal(InstallCase, unittest.TestCase):
    PREFIX = "/usr/local"
    SETTINGS = "/usr/local/etc/tessaran/tessaran.conf"
    README_SETTINGS = SETTINGS


class InstallOpt(InstallCase, unittest.TestCase):
    PREFIX = "/opt/tessaran"
    SETTINGS = "/opt/tessaran/etc/tessaran/tessaran.conf"
    README_SETTINGS = "<prefix>/etc/tessaran/tessaran.conf"


if __name__ == "__main__":
    unittest.main()
