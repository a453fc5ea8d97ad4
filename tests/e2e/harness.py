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


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        text = raw if raw is not None else "".join(f"{k} = {v}\n" for k, v in values.items() if v is not None)
        with open(self.config, "w", encoding="latin-1") as f:
            f.write(text)

    def log_text(self):
        try:
            with open(self.log_file, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Server:
    """One tessaran process started on the workspace's settings."""

    def __init__(self, workspace, args=None, argv0=None):
        """Starts the server; argv0 sets the program path it sees (for the default log name)."""
        self.workspace = workspace
        arguments = args if args is not None else ["-config", workspace.config]
        self.stdout_path = os.path.join(workspace.root, "stdout.txt")
        self.stderr_path = os.path.join(workspace.root, "stderr.txt")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                [argv0 or TESSARAN_BIN] + arguments, executable=TESSARAN_BIN, stdout=out,
                stderr=err, stdin=subprocess.DEVNULL, cwd=workspace.root)

    def wait_listening(self, timeout=10.0):
        def connected():
            if self.process.poll() is not None:
                raise AssertionError(f"server exited with {self.process.returncode}: {self.stderr()}")
            try:
                socket.create_connection(("127.0.0.1", self.workspace.port), timeout=0.2).close()
                return True
            except OSError:
                return False

        if not wait_until(connected, timeout):
            raise AssertionError("server did not start listening")
        return self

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
