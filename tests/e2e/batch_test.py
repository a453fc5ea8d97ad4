"""Batches under a storm of 8 threads on 6 overlapping keys, each put conditioned on the newest
revision read: killed with SIGKILL, and cut from power on powercut_fs, in every storage mode of
the directory. After each round the store is opened again and every batch found in a key's
history must be in the history of every key it names, and every batch reported committed must be
there: no batch partly, none lost."""

import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from postgres import Postgres, missing_reason
from power_cut_fs import PowerCutFs, unavailable_reason

BIN_DIR = os.path.dirname(os.environ.get("POWERCUT_FS_BIN", "../../build/tests/powercut_fs"))
STORM_BIN = os.environ.get("BATCH_STORM_BIN", os.path.join(BIN_DIR, "batch_storm"))
THREADS = 8
ROUNDS = 2

MODES = {
    "default": {},
    "sync": {"storage_sync": "true"},
    "journal": {"storage_journal": "true"},
    "journal and sync": {"storage_journal": "true", "storage_sync": "true"},
}


class Storm:
    def __init__(self, root, directory, settings):
        self.root = root
        self.settings_path = os.path.join(root, "storm.conf")
        with open(self.settings_path, "w", encoding="utf-8") as f:
            f.write(f"storage_target = {directory}\nserde_driver = filesystem\n")
            for key, value in settings.items():
                f.write(f"{key} = {value}\n")
        self.committed = os.path.join(root, "committed")
        open(self.committed, "wb").close()

    def run(self, seconds):
        """Runs the storm for about `seconds`; returns the process, still running."""
        with open(self.committed, "ab") as out, open(os.path.join(self.root, "storm.log"), "ab") as err:
            process = subprocess.Popen([STORM_BIN, self.settings_path, "run", str(THREADS)],
                                       stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        time.sleep(seconds)
        return process

    def check(self):
        done = subprocess.run([STORM_BIN, self.settings_path, "check", self.committed],
                              capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode(errors="replace")


def kill(process):
    if process.poll() is None:
        process.send_signal(signal.SIGKILL)
    process.wait(timeout=10)


class KillStorm(unittest.TestCase):
    def test_every_committed_batch_is_whole_after_sigkill(self):
        for mode, settings in MODES.items():
            with self.subTest(mode=mode):
                root = tempfile.mkdtemp(prefix="batch_kill_")
                try:
                    directory = os.path.join(root, "warehouse")
                    os.makedirs(directory)
                    storm = Storm(root, directory, settings)
                    for _ in range(ROUNDS):
                        kill(storm.run(random.uniform(0.6, 1.2)))
                        status, report = storm.check()
                        self.assertEqual(status, 0, report)
                    self.assertRegex(report, r"ok [1-9]\d* batches")
                    left = [name for name in os.listdir(directory) if not name.endswith(".json")]
                    self.assertEqual(left, [], "only node files at rest after the check's start")
                finally:
                    shutil.rmtree(root, ignore_errors=True)


class PowerCutStorm(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="batch_cut_")
        reason = unavailable_reason(self.root)
        if reason is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.skipTest(reason)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_every_committed_batch_is_whole_after_power_cuts(self):
        # Without storage_sync the journal acknowledges before its sync: only the modes that sync
        # before they answer promise the batches a cut.
        for mode in ("default", "sync", "journal and sync"):
            with self.subTest(mode=mode):
                root = os.path.join(self.root, mode.replace(" ", "_"))
                os.makedirs(root)
                fs = PowerCutFs(root, write_back_ms=5)
                fs.mount()
                try:
                    directory = os.path.join(fs.mountpoint, "warehouse")
                    os.makedirs(directory)
                    storm = Storm(root, directory, MODES[mode])
                    for _ in range(ROUNDS):
                        process = storm.run(random.uniform(0.6, 1.2))
                        fs.cut()
                        kill(process)
                        fs.unmount()
                        fs.mount()
                        status, report = storm.check()
                        self.assertEqual(status, 0, report)
                    self.assertRegex(report, r"ok [1-9]\d* batches")
                finally:
                    fs.unmount()


@unittest.skipIf(missing_reason(), missing_reason())
class PostgresStorm(unittest.TestCase):
    """With the postgres driver a batch is one transaction: a killed process leaves it whole or
    leaves nothing of it."""

    def test_every_committed_batch_is_whole_after_sigkill(self):
        pg = Postgres()
        root = tempfile.mkdtemp(prefix="batch_pg_")
        try:
            storm = Storm(root, os.path.join(root, "unused"),
                          {"serde_driver": "postgres", "postgres_conninfo": pg.conninfo()})
            with open(storm.settings_path, encoding="utf-8") as f:
                text = f.read().replace("serde_driver = filesystem\n", "", 1)
            with open(storm.settings_path, "w", encoding="utf-8") as f:
                f.write(text)
            for _ in range(ROUNDS):
                kill(storm.run(random.uniform(1.0, 1.5)))
                status, report = storm.check()
                self.assertEqual(status, 0, report)
            self.assertRegex(report, r"ok [1-9]\d* batches")
        finally:
            pg.cleanup()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
