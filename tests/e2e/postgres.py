"""A private PostgreSQL server for the tests of the postgres driver: initdb in a temporary
directory, the server listening only on a Unix socket in that directory, run as an unprivileged
user when the tests run as root, stopped and removed at the end."""

import glob
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse

PORT = 5432  # names the socket file; nothing listens on TCP
USER = "tessaran"
UNPRIVILEGED = "nobody"


def binaries():
    """The directory of initdb and postgres, or None when the package is missing."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))
    return os.path.dirname(found[-1]) if found else None


def missing_reason():
    return None if binaries() else "PostgreSQL is not installed (Debian package postgresql)"


class Postgres:
    def __init__(self, extra_settings=None, standby_of=None):
        """A new cluster, or with `standby_of` a streaming standby of that server (a base backup
        of it, following it until promoted)."""
        self.bin = binaries()
        self.root = tempfile.mkdtemp(prefix="tessaran_pg_")
        self.data = os.path.join(self.root, "data")
        self.log_path = os.path.join(self.root, "postgres.log")
        self.settings = dict(extra_settings or {})
        self.process = None
        self.account = {}
        if os.getuid() == 0:
            entry = pwd.getpwnam(UNPRIVILEGED)
            self.account = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}
            os.chown(self.root, entry.pw_uid, entry.pw_gid)
        if standby_of is None:
            subprocess.run([os.path.join(self.bin, "initdb"), "-D", self.data, "-U", USER, "--auth=trust",
                            "-E", "UTF8", "--no-sync", "--no-instructions"],
                           check=True, capture_output=True, timeout=120, cwd=self.root, **self.account)
        else:
            subprocess.run([os.path.join(self.bin, "pg_basebackup"), "-D", self.data, "-R", "-X", "stream",
                            "-h", standby_of.root, "-p", str(PORT), "-U", USER, "--no-sync"],
                           check=True, capture_output=True, timeout=120, cwd=self.root, **self.account)
        self.start()

    def conninfo(self, password=None, user=USER):
        """A connection URI: settings values cannot hold "=", so the key=value form is out."""
        secret = f":{password}" if password else ""
        return f"postgresql://{user}{secret}@{urllib.parse.quote(self.root, safe='')}:{PORT}/postgres"

    def start(self):
        options = ["-D", self.data, "-k", self.root, "-p", str(PORT), "-c", "listen_addresses=",
                   "-c", "fsync=off"]
        for name, value in self.settings.items():
            options += ["-c", f"{name}={value}"]
        log = open(self.log_path, "ab")
        self.process = subprocess.Popen([os.path.join(self.bin, "postgres")] + options, stdout=log,
                                        stderr=log, stdin=subprocess.DEVNULL, cwd=self.root,
                                        **self.account)
        log.close()
        if not self.wait_ready(60):
            raise AssertionError("PostgreSQL did not start: " + self.log_text()[-2000:])

    def wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            ready = subprocess.run([os.path.join(self.bin, "pg_isready"), "-q", "-h", self.root,
                                    "-p", str(PORT), "-U", USER], capture_output=True, timeout=10)
            if ready.returncode == 0:
                return True
            time.sleep(0.05)
        return False

    def processes(self):
        """The server's processes: the postmaster first, then its children."""
        found = [self.process.pid]
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if parent == self.process.pid:
                found.append(int(entry))
        return found

    def pause(self):
        """Stops every process of the server (SIGSTOP), the postmaster first so that it starts no
        new one; connections stay open and get no answer."""
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                pass

    def resume(self):
        for pid in reversed(self.processes()):
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    def session(self, sql):
        """Runs the statements in a psql session of their own, in the background; the caller
        waits for the returned process."""
        return subprocess.Popen([os.path.join(self.bin, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                                 self.root, "-p", str(PORT), "-U", USER, "-d", "postgres", "-c", sql],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def kill(self):
        """kill -9 of every process of the server, as a machine that goes away."""
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait(timeout=30)

    def promote(self):
        subprocess.run([os.path.join(self.bin, "pg_ctl"), "promote", "-w", "-D", self.data],
                       check=True, capture_output=True, timeout=60, **self.account)

    def stop(self):
        """Fast shutdown: sessions are ended, committed data stays."""
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)

    def query(self, sql):
        """Rows of a query as lists of text, through psql."""
        done = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-A", "-t", "-F", "\t", "-h", self.root,
                               "-p", str(PORT), "-U", USER, "-d", "postgres", "-c", sql],
                              capture_output=True, timeout=60, check=True)
        return [line.split("\t") for line in done.stdout.decode().splitlines() if line]

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)
