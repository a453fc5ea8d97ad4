"""Mounts powercut_fs (tests/tools/powerCut) in a private directory and cuts its power on demand."""

import os
import select
import shutil
import signal
import subprocess

POWERCUT_FS_BIN = os.environ.get("POWERCUT_FS_BIN", "build/tests/powercut_fs")
UNMOUNT_SECONDS = 120


class MountFailed(Exception):
    pass


class PowerCutFs:
    """The durable state lives in <root>/durable; programs work in <root>/mnt while it is mounted."""

    def __init__(self, root, write_back_ms=None):
        """write_back_ms: write-back as the kernel does it, a step every so many milliseconds on
        average (a page, a file or a directory made durable at random)."""
        self.write_back_ms = write_back_ms
        self.backing = os.path.join(root, "durable")
        self.mountpoint = os.path.join(root, "mnt")
        self.stderr_path = os.path.join(root, "powercut_fs.stderr")
        os.makedirs(self.backing, exist_ok=True)
        os.makedirs(self.mountpoint, exist_ok=True)
        self.process = None

    def mount(self):
        with open(self.stderr_path, "wb") as err:
            options = [] if self.write_back_ms is None else [f"--write-back={self.write_back_ms}"]
            self.process = subprocess.Popen([POWERCUT_FS_BIN, self.backing, self.mountpoint] + options,
                                            stdout=subprocess.PIPE, stderr=err,
                                            stdin=subprocess.DEVNULL)
        if self._line(10) != "mounted":
            self.process.wait(timeout=10)
            self.process = None
            raise MountFailed(self.stderr())

    def cut(self):
        """Drops every unsynced change; the mount answers EIO from now on."""
        self.process.send_signal(signal.SIGUSR1)
        line = self._line(10)
        if line != "power cut":
            raise AssertionError(f"powercut_fs did not confirm the cut ({line!r}): {self.stderr()}")

    def unmount(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            done = subprocess.run(["fusermount3", "-u", self.mountpoint], capture_output=True)
            if done.returncode != 0:
                subprocess.run(["fusermount3", "-u", "-z", self.mountpoint], capture_output=True)
        try:
            # A clean unmount writes everything held since the mount to the backing directory,
            # which takes long on a loaded machine; a daemon killed meanwhile loses all of it.
            self.process.wait(timeout=UNMOUNT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
            subprocess.run(["fusermount3", "-u", "-z", self.mountpoint], capture_output=True)
            raise AssertionError(f"powercut_fs did not finish its unmount in {UNMOUNT_SECONDS} s: "
                                 "what it held is lost, not what the program under test did")
        finally:
            self.process.stdout.close()
            self.process = None

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def _line(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            return None
        return self.process.stdout.readline().decode(errors="replace").strip()


def unavailable_reason(root):
    """Why no FUSE file system can be mounted here, or None when one can."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine"
    if os.geteuid() != 0 and shutil.which("fusermount3") is None:
        return "fusermount3 is missing (package fuse3)"
    fs = PowerCutFs(root)
    try:
        fs.mount()
    except MountFailed as failure:
        text = str(failure)
        if "ermission denied" in text or "not permitted" in text:
            return f"mounting a FUSE file system is not permitted here: {text.strip()}"
        raise
    fs.unmount()
    return None
