"""Timed runs for bench/loader/run.sh: the raw read baseline and the server's start-up.

raw <raw-bin> <dir> <threads>
    prints "<seconds from exec to exit> <seconds the program measured itself> <files>"
server <tessaran-bin> <work-dir> <storage-dir> <port>
    starts the server on a settings file of its own and prints
    "<seconds to the load line> <seconds to an accepted connection> <VmRSS KiB> <loaded>";
    an empty storage prints "-" for the load line. The server is killed before returning.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import time

LOADED_LINE = "All nodes could be loaded"
EMPTY_LINE = "The backend storage was empty - Nothing loaded"
LOADED_COUNT = re.compile(r"All nodes could be loaded \| Loaded -> (\d+)")
POLL_SECONDS = 0.001
TIMEOUT_SECONDS = 120.0


def raw(binary, directory, threads):
    start = time.monotonic()
    done = subprocess.run([binary, directory, threads], capture_output=True, check=True, text=True)
    elapsed = time.monotonic() - start
    files, _, nanoseconds = done.stdout.split()
    print(f"{elapsed:.6f} {int(nanoseconds) / 1e9:.6f} {files}")


def write_settings(work, storage, port):
    path = os.path.join(work, "tessaran.conf")
    settings = {
        "http_hostname": "127.0.0.1",
        "http_port": str(port),
        "read_header_timeout": "5",
        "read_timeout": "10",
        "write_timeout": "10",
        "tcp_idle_timeout_millsec": "10000",
        "default_log_file": os.path.join(work, "logs", "tessaran.log"),
        "log_max_size_mb": "10",
        "log_max_age_days": "0",
        "log_write_to_console": "false",
        "storage_target": storage,
        "serde_driver": "filesystem",
        "ctrl_add_path": "/add/",
        "ctrl_get_path": "/get/",
        "ctrl_del_path": "/del/",
        "ctrl_tree_path": "/tree/",
        "ctrl_version_path": "/version/",
    }
    with open(path, "w", encoding="latin-1") as f:
        f.write("".join(f"{k} = {v}\n" for k, v in settings.items()))
    return path


class LogFollower:
    """Reads what a log file gained since the last look; the file may not exist yet."""

    def __init__(self, path):
        self.path = path
        self.file = None
        self.text = ""

    def grown(self):
        if self.file is None:
            try:
                self.file = open(self.path, encoding="utf-8", errors="replace")
            except FileNotFoundError:
                return self.text
        self.text += self.file.read()
        return self.text

    def close(self):
        if self.file is not None:
            self.file.close()


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def resident_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def wait_for(process, condition, what):
    deadline = time.monotonic() + TIMEOUT_SECONDS
    while not condition():
        if process.poll() is not None:
            raise RuntimeError(f"server exited with {process.returncode} before {what}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"server did not reach {what} in {TIMEOUT_SECONDS} s")
        time.sleep(POLL_SECONDS)
    return time.monotonic()


def server(binary, work, storage, port):
    port = int(port)
    config = write_settings(work, storage, port)
    log_path = os.path.join(work, "logs", "tessaran.log")
    if os.path.exists(log_path):
        os.remove(log_path)
    log = LogFollower(log_path)
    with open(os.path.join(work, "stdout.txt"), "wb") as out, \
            open(os.path.join(work, "stderr.txt"), "wb") as err:
        start = time.monotonic()
        process = subprocess.Popen([binary, "-config", config], stdout=out, stderr=err,
                                   stdin=subprocess.DEVNULL, cwd=work)
    with open(os.path.join(work, "server.pid"), "w", encoding="ascii") as f:
        f.write(str(process.pid))
    try:
        loaded_at = wait_for(process, lambda: LOADED_LINE in log.grown() or EMPTY_LINE in log.text,
                             "the load line")
        accepted_at = wait_for(process, lambda: accepts(port), "an accepted connection")
        rss = resident_kib(process.pid)
        match = LOADED_COUNT.search(log.text)
        to_load = f"{loaded_at - start:.6f}" if match else "-"
        print(f"{to_load} {accepted_at - start:.6f} {rss} {match.group(1) if match else 0}")
    finally:
        log.close()
        process.send_signal(signal.SIGKILL)
        process.wait()
        os.remove(os.path.join(work, "server.pid"))


if __name__ == "__main__":
    commands = {"raw": raw, "server": server}
    commands[sys.argv[1]](*sys.argv[2:])
