"""Starts the real binaries on loopback in a private temporary directory and cleans up after them."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TESSARAN_BIN = os.environ.get("TESSARAN_BIN", "build/bin/tessaran")
VENDRIK_BIN = os.environ.get("VENDRIK_BIN", "build/bin/vendrik")

BASE_SETTINGS = {
    "http_hostname": "127.0.0.1",
    "read_header_timeout": "5",
    "read_timeout": "10",
    "write_timeout": "10",
    "tcp_idle_timeout_millsec": "10000",
    "log_max_size_mb": "10",
    "log_max_age_days": "0",
    "log_write_to_console": "false",
    "serde_driver": "filesystem",
    "ctrl_add_path": "/add/",
    "ctrl_get_path": "/get/",
    "ctrl_del_path": "/del/",
    "ctrl_tree_path": "/tree/",
    "ctrl_version_path": "/version/",
}


# How often a server is started again on a fresh port when its port was taken meanwhile.
PORT_ATTEMPTS = 5
ADDRESS_IN_USE = "Address already in use"


def free_port():
    """A port free now; another process may take it before the server binds it, which
    Server.wait_listening answers by starting again on a fresh port."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening_port(pid):
    """The TCP port the process listens on, read from /proc; None while it listens on none."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    return int(fields[1].rsplit(":", 1)[1], 16)
    return None


def wait_until(condition, timeout=10.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


class Workspace:
    """A temporary directory with a settings file, a warehouse and a log directory."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tessaran_e2e_")
        self.warehouse = os.path.join(self.root, "warehouse")
        os.mkdir(self.warehouse)
        self.log_file = os.path.join(self.root, "logs", "tessaran.log")
        self.config = os.path.join(self.root, "tessaran.conf")
        self.port = free_port()
        self.values = None  # the settings last written, None for a raw text

    def settings(self, **overrides):
        values = dict(BASE_SETTINGS)
        values.update(
            http_port=str(self.port),
            default_log_file=self.log_file,
            storage_target=self.warehouse,
        )
        values.update(overrides)
        return values

    def write_settings(self, values=None, raw=None):
        self.values = dict(values) if raw is None else None
        text = raw if raw is not None else "".join(f"{k} = {v}\n" for k, v in values.items() if v is not None)
        with open(self.config, "w", encoding="latin-1") as f:
            f.write(text)

    def log_text(self, settle=0.1, limit=5.0):
        """The log once it has not grown for `settle` seconds (at most `limit`): the server's
        writer thread writes entries a moment after they are made."""
        text = self._read_log()
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            time.sleep(settle)
            later = self._read_log()
            if later == text:
                return text
            text = later
        return text

    def _read_log(self):
        try:
            with open(self.log_file, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def move_to_fresh_port(self):
        """Rewrites the settings on a fresh port; False when they do not listen on self.port."""
        if self.values is None or self.values.get("http_port") != str(self.port):
            return False
        self.port = free_port()
        self.write_settings(dict(self.values, http_port=str(self.port)))
        return True

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Server:
    """One tessaran process started on the workspace's settings."""

    def __init__(self, workspace, args=None, argv0=None, env=None):
        """Starts the server; argv0 sets the program path it sees (for the default log name), env
        its environment (default: the test's)."""
        self.workspace = workspace
        self.arguments = args if args is not None else ["-config", workspace.config]
        self.argv0 = argv0
        self.env = env
        self.stdout_path = os.path.join(workspace.root, "stdout.txt")
        self.stderr_path = os.path.join(workspace.root, "stderr.txt")
        self.start()

    def start(self):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                [self.argv0 or TESSARAN_BIN] + self.arguments, executable=TESSARAN_BIN, stdout=out,
                stderr=err, stdin=subprocess.DEVNULL, cwd=self.workspace.root, env=self.env)

    def wait_listening(self, timeout=10.0):
        """Waits until this process listens on the workspace's port. When another process took
        the port after the harness chose it, starts again on a fresh one (the workspace's port
        follows), so that tests run side by side never share a port."""
        attempts = PORT_ATTEMPTS

        def listening():
            nonlocal attempts
            if self.process.poll() is None:
                return listening_port(self.process.pid) == self.workspace.port
            stderr = self.stderr()
            if ADDRESS_IN_USE in stderr and attempts > 1 and self.workspace.move_to_fresh_port():
                attempts -= 1
                self.discard_log()
                self.start()
                return False
            raise AssertionError(f"server exited with {self.process.returncode}: {stderr}")

        if not wait_until(listening, timeout):
            raise AssertionError("server did not start listening")
        return self

    def discard_log(self):
        """Drops the log of a start that lost its port, which is no part of the test."""
        try:
            os.remove(self.workspace.log_file)
        except FileNotFoundError:
            pass

    def wait_exit(self, timeout=15.0):
        return self.process.wait(timeout=timeout)

    def signal(self, number=signal.SIGTERM):
        self.process.send_signal(number)

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)


def run_tessaran(args, cwd, timeout=15.0):
    """Runs tessaran to its end and returns (status, stdout, stderr)."""
    done = subprocess.run([TESSARAN_BIN] + args, cwd=cwd, capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
