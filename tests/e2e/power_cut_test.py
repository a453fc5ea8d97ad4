"""Power cuts under load: the server writes on powercut_fs, which drops every unsynced change on a cut.

Each round runs a storm of concurrent POSTs, cuts the power at a random moment, kills the server with
SIGKILL, mounts the durable state again and restarts the server on it. With storage_sync every
revision that got a 201 must be there with its content and no key may have a gap; without it the
same rounds must show a loss, which proves that the file system bites. With the journal and without
sync the file system also writes back at random (pages, files, directories) as the kernel does:
losses are allowed there, a start refused after a cut is not.
POWER_CUT_ROUNDS sets the number of rounds (20), POWER_CUT_SEED the random seed.
"""

import concurrent.futures
import ctypes
import http.client
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time
import unittest

from harness import Server, Workspace
from http_api import Client
from power_cut_fs import MountFailed, PowerCutFs, unavailable_reason

ROUNDS = int(os.environ.get("POWER_CUT_ROUNDS", "20"))
SEED = int(os.environ.get("POWER_CUT_SEED", str(random.randrange(1 << 30))))
KEYS = [f"cut_{i}" for i in range(300)]
WRITERS = 16
READERS = 8

# storage_sync is not on this branch yet: until it is, synced saves lose revisions like unsynced ones
# and these cases fail as expected. Set to False once the setting exists.
STORAGE_SYNC_PENDING = False


def pending_storage_sync(test):
    return unittest.expectedFailure(test) if STORAGE_SYNC_PENDING else test


_reason = None


def setUpModule():
    global _reason
    root = tempfile.mkdtemp(prefix="powercut_probe_")
    try:
        _reason = unavailable_reason(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def skip_without_fuse(case):
    if _reason is not None:
        case.skipTest(_reason)


def sync_directory(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def save(directory, name, data, sync_file=True, sync_dir=True):
    """Replaces a file the way a careful program does: temporary file, fsync, rename, fsync of the
    directory; the flags leave a step out."""
    tmp = os.path.join(directory, name + ".tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o660)
    try:
        os.write(fd, data)
        if sync_file:
            os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, os.path.join(directory, name))
    if sync_dir:
        sync_directory(directory)


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class FuseCase(unittest.TestCase):
    def setUp(self):
        skip_without_fuse(self)
        self.root = tempfile.mkdtemp(prefix="powercut_e2e_")
        self.fs = PowerCutFs(self.root)
        self.fs.mount()

    def tearDown(self):
        self.fs.unmount()
        shutil.rmtree(self.root, ignore_errors=True)

    def remount(self):
        self.fs.unmount()
        self.fs.mount()


class FileSystemModel(FuseCase):
    """The tool itself, driven by small programs that save files with and without the syncs."""

    CASES = [
        # (case, existing file, fsync of the file, fsync of the directory, content after the cut)
        ("every step", True, True, True, b"new"),
        ("no directory sync", True, True, False, b"old"),
        ("no file sync", True, False, True, b""),
        ("no sync", True, False, False, b"old"),
        ("every step, new name", False, True, True, b"new"),
        ("no directory sync, new name", False, True, False, None),
    ]

    def test_a_cut_keeps_exactly_what_was_synced(self):
        directories = {}
        for case, existing, _, _, _ in self.CASES:
            directory = os.path.join(self.fs.mountpoint, case.replace(" ", "_").replace(",", ""))
            os.mkdir(directory)
            directories[case] = directory
            if existing:
                save(directory, "node", b"old")
        sync_directory(self.fs.mountpoint)
        for case, _, sync_file, sync_dir, _ in self.CASES:
            save(directories[case], "node", b"new", sync_file, sync_dir)
            self.assertEqual(read_or_none(os.path.join(directories[case], "node")), b"new")
        self.fs.cut()
        with self.assertRaises(OSError):
            os.listdir(self.fs.mountpoint)
        self.remount()
        for case, _, _, _, expected in self.CASES:
            with self.subTest(case=case):
                directory = directories[case]
                self.assertEqual(read_or_none(os.path.join(directory, "node")), expected)
                self.assertEqual(os.listdir(directory), [] if expected is None else ["node"])

    def test_a_careful_program_loses_nothing_and_a_careless_one_loses(self):
        for careful in (True, False):
            with self.subTest(careful=careful):
                directory = os.path.join(self.fs.mountpoint, f"careful_{careful}")
                os.mkdir(directory)
                sync_directory(self.fs.mountpoint)
                for i in range(200):
                    save(directory, f"f{i % 50}", f"{i}".encode(), sync_dir=careful)
                self.fs.cut()
                self.remount()
                names = sorted(os.listdir(directory))
                if careful:
                    self.assertEqual(names, sorted(f"f{i}" for i in range(50)))
                    self.assertEqual(read_or_none(os.path.join(directory, "f7")), b"157")
                else:
                    self.assertEqual(names, [])

    def test_an_exchange_of_names_is_durable_with_its_directory_sync(self):
        libc = ctypes.CDLL(None, use_errno=True)
        at_fdcwd, rename_exchange = -100, 2
        for synced in (True, False):
            with self.subTest(directory_synced=synced):
                directory = os.path.join(self.fs.mountpoint, f"exchange_{synced}")
                os.mkdir(directory)
                save(directory, "node", b"old")
                save(directory, "spare", b"new")
                sync_directory(self.fs.mountpoint)
                node, spare = (os.path.join(directory, n).encode() for n in ("node", "spare"))
                if libc.renameat2(at_fdcwd, spare, at_fdcwd, node, rename_exchange) != 0:
                    self.fail(os.strerror(ctypes.get_errno()))
                self.assertEqual(read_or_none(node), b"new")
                self.assertEqual(read_or_none(spare), b"old")
                if synced:
                    sync_directory(directory)
                self.fs.cut()
                self.remount()
                self.assertEqual(read_or_none(node), b"new" if synced else b"old")
                self.assertEqual(read_or_none(spare), b"old" if synced else b"new")

    def test_a_clean_unmount_keeps_everything(self):
        path = os.path.join(self.fs.mountpoint, "unsynced")
        with open(path, "wb") as f:
            f.write(b"kept")
        self.remount()
        self.assertEqual(read_or_none(path), b"kept")


class Storm:
    """One server on powercut_fs, round after round of POSTs, power cuts, SIGKILL and restarts."""

    def __init__(self, settings, cut=True, write_back_ms=None, pad=300, storm_seconds=(0.2, 1.0),
                 fresh_every=None):
        """pad: the largest padding of a revision; storm_seconds: how long a round's POSTs run
        before the cut, at random within the range; fresh_every: rounds after which the storage
        directory starts empty again (so that many rounds of large revisions stay in memory)."""
        self.cut = cut
        self.fresh_every = fresh_every
        self.pad = pad
        self.storm_seconds = storm_seconds
        self.rng = random.Random(SEED)
        self.ws = Workspace()
        self.fs = PowerCutFs(self.ws.root, write_back_ms)
        self.warehouse = os.path.join(self.fs.mountpoint, "warehouse")
        os.mkdir(os.path.join(self.fs.backing, "warehouse"))
        self.ws.write_settings(self.ws.settings(storage_target=self.warehouse, **settings))
        self.server = None
        self.known = {}  # key -> tokens of its revisions as last verified
        self.sent = {}  # token -> key of every POST sent

    def close(self):
        if self.server is not None:
            self.server.stop()
        self.fs.unmount()
        self.ws.cleanup()

    def run(self, rounds):
        """Returns per round (acknowledged revisions, of them lost, problems found, the fatal line
        of a start refused after the cut or None)."""
        results = []
        self.fs.mount()
        for number in range(rounds):
            self.server = Server(self.ws).wait_listening(timeout=30)
            acked = self.storm(number)
            self.server.stop()
            self.fs.unmount()
            self.fs.mount()
            refused = self.start_after_cut()
            if refused is not None:
                results.append((len(acked), len(acked), [], refused))
                self.start_afresh()
                continue
            lost, problems = self.verify(acked)
            self.server.stop()
            results.append((len(acked), lost, problems, None))
            if self.fresh_every and (number + 1) % self.fresh_every == 0:
                self.start_afresh()
        return results

    def start_after_cut(self):
        """Starts the server on what the cut left; the fatal line (or the error) when it refuses."""
        logged = len(self.ws.log_text())
        self.server = Server(self.ws)
        try:
            self.server.wait_listening(timeout=30)
            return None
        except AssertionError as refusal:
            self.server.stop()
            fatal = [line for line in self.ws.log_text()[logged:].splitlines() if "level=fatal" in line]
            return fatal[-1] if fatal else str(refusal).strip()

    def start_afresh(self):
        """An empty storage directory, after a refused start so that the rounds go on."""
        self.fs.unmount()
        shutil.rmtree(os.path.join(self.fs.backing, "warehouse"))
        os.mkdir(os.path.join(self.fs.backing, "warehouse"))
        self.fs.mount()
        self.known = {}

    def storm(self, number):
        acked = []
        stop = threading.Event()

        def writer(index):
            rng = random.Random(f"{SEED}-{number}-{index}")
            client = Client(self.ws.port, timeout=5)
            try:
                for seq in range(1 << 30):
                    if stop.is_set():
                        return
                    key = rng.choice(KEYS)
                    token = f"{number}-{index}-{seq}"
                    self.sent[token] = key
                    body = json.dumps({"token": token, "pad": "p" * rng.randrange(self.pad)})
                    status, _, reply = client.add(key, body)
                    if status == 201:
                        acked.append((key, json.loads(reply)["new_revision_number"], token))
            except (OSError, http.client.HTTPException):
                return  # the server is gone
            finally:
                client.close()

        threads = [threading.Thread(target=writer, args=(i,)) for i in range(WRITERS)]
        for t in threads:
            t.start()
        time.sleep(self.rng.uniform(*self.storm_seconds))
        if self.cut:
            self.fs.cut()
        self.server.process.kill()
        self.server.process.wait(timeout=10)
        stop.set()
        for t in threads:
            t.join(timeout=30)
        return acked

    def verify(self, acked):
        with concurrent.futures.ThreadPoolExecutor(READERS) as pool:
            shares = [KEYS[i::READERS] for i in range(READERS)]
            found = {}
            problems = []
            for part, trouble in pool.map(self.read_keys, shares):
                found.update(part)
                problems += trouble
        lost = 0
        for key, revision, token in acked:
            tokens = found.get(key, [])
            if revision >= len(tokens) or tokens[revision] != token:
                lost += 1
        for key, tokens in self.known.items():
            current = found.get(key, [])
            lost += sum(1 for r, token in enumerate(tokens) if r >= len(current) or current[r] != token)
        self.known = found
        return lost, problems

    def read_keys(self, keys):
        """The revisions of the keys as the server has them now, checked for gaps and foreign
        content; revisions verified in an earlier round are read from the last one on."""
        client = Client(self.ws.port)
        found, problems = {}, []
        try:
            for key in keys:
                known = self.known.get(key, [])
                start = max(len(known) - 1, 0)
                tokens = list(known[:start])
                if len(known) > 1:
                    tokens[0] = self.token_of(client, key, 0)
                    if tokens[0] is None:
                        problems.append(f"{key}: revision 0 is gone")
                revision = start
                while (token := self.token_of(client, key, revision)) is not None:
                    tokens.append(token)
                    revision += 1
                newest = self.token_of(client, key, None)
                if newest != (tokens[-1] if tokens else None):
                    problems.append(f"{key}: newest revision {newest} after a gap at {revision}")
                for token in tokens:
                    if token is not None and self.sent.get(token) != key:
                        problems.append(f"{key}: revision with content {token} never sent to it")
                if len(set(tokens)) != len(tokens):
                    problems.append(f"{key}: one content stored twice")
                if tokens:
                    found[key] = tokens
        finally:
            client.close()
        return found, problems

    @staticmethod
    def token_of(client, key, revision):
        status, _, body = client.get(key if revision is None else f"{key}?rev={revision}")
        return json.loads(body)["token"] if status == 200 else None


class PowerCutCase(unittest.TestCase):
    SETTINGS = {}
    CUT = True
    WRITE_BACK_MS = None
    PAD = 300
    STORM_SECONDS = (0.2, 1.0)
    FRESH_EVERY = None

    def setUp(self):
        skip_without_fuse(self)
        self.storm = Storm(self.SETTINGS, self.CUT, self.WRITE_BACK_MS, self.PAD, self.STORM_SECONDS,
                           self.FRESH_EVERY)

    def tearDown(self):
        self.storm.close()

    def rounds(self):
        """Runs the rounds; a start refused after a cut fails the test whatever else it checks."""
        results = self.storm.run(ROUNDS)
        acked = sum(r[0] for r in results)
        lost = sum(r[1] for r in results)
        lossy = sum(1 for r in results if r[1] > 0)
        problems = [p for r in results for p in r[2]]
        refused = [r[3] for r in results if r[3] is not None]
        print(f"\n{type(self).__name__} {self.SETTINGS}: seed {SEED}, {ROUNDS} rounds, loss in "
              f"{lossy} rounds, {lost} of {acked} acknowledged revisions lost, "
              f"{len(problems)} problems, {len(refused)} starts refused", file=sys.stderr)
        for line in refused:
            print(f"  refused: {line}", file=sys.stderr)
        self.assertEqual(refused, [], "starts after a cut were refused")
        return lossy, lost, acked, problems


class KillWithoutPowerCut(PowerCutCase):
    """SIGKILL alone, the file system unmounted cleanly: a crashed process loses nothing it
    acknowledged. Also shows that the checks find nothing where nothing was lost."""

    SETTINGS = {"storage_sync": "false"}
    CUT = False

    def test_every_acknowledged_revision_survives_sigkill(self):
        lossy, lost, acked, problems = self.rounds()
        self.assertGreater(acked, 0)
        self.assertEqual((lost, problems), (0, []))


class UnsyncedSaves(PowerCutCase):
    SETTINGS = {"storage_sync": "false"}

    def test_power_cuts_lose_acknowledged_revisions(self):
        lossy, _, acked, problems = self.rounds()
        self.assertGreater(acked, 0)
        self.assertGreater(lossy, 0, "no round lost anything: the power cut does not bite")
        self.assertEqual(problems, [])


class SyncedSaves(PowerCutCase):
    SETTINGS = {"storage_sync": "true"}
    WRITE_BACK_MS = 2  # whatever write-back adds, what was synced stays

    @pending_storage_sync
    def test_every_acknowledged_revision_survives_power_cuts(self):
        lossy, lost, acked, problems = self.rounds()
        self.assertGreater(acked, 0)
        self.assertEqual((lost, problems), (0, []))


class SyncedJournal(SyncedSaves):
    SETTINGS = {"storage_sync": "true", "storage_journal": "true"}


class JournalWithoutSync(PowerCutCase):
    """Without sync recent writes may be lost, but whatever order write-back reached the disk in,
    the store starts, and what it serves has no gap and nothing foreign."""

    SETTINGS = {"storage_sync": "false", "storage_journal": "true"}
    WRITE_BACK_MS = 2
    # Records large enough that the journal is rotated within a round, so that the background
    # saver replaces node files while write-back runs.
    PAD = 6000
    STORM_SECONDS = (1.0, 2.5)
    FRESH_EVERY = 10

    def test_every_start_after_a_power_cut_succeeds(self):
        lossy, lost, acked, problems = self.rounds()
        self.assertGreater(acked, 0)
        self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
