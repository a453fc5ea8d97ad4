"""End-to-end tests of vendrik: the node files it writes, its summary, failure lines and status."""

import hashlib
import os
import pty
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import VENDRIK_BIN

TEMPLATE = (
    '{"node_id":%v,"orig_key_name":"%v","data_container":[{"rev_nbr":0,"meta_header":'
    '{"remote_addr":"0.0.0.0:65535","created_at":"1970-01-01T00:00:00.3889558+01:00"},'
    '"data":{"system_name": "%v","system_number": %v,"system_version": %v,'
    '"system_active": %v,"system_null": %v}}]}'
)

USAGE = (
    "Usage of {}:\n"
    "  -objects int\n"
    "    \tHow many json objects should be generated (default 1)\n"
    "  -target string\n"
    '    \tThe path to the warehouse folder (default "/home/tessaran/tessaran/warehouse")\n'
)

SUMMARY = re.compile(
    r"(-?\d+) generic JSON objects were generated in (\S+) and stored in path -> (.*)\n", re.S)
DURATION = re.compile(r"0s|\d+(\.\d+)?(ns|\u00b5s|ms)|(\d+h)?(\d+m)?\d+(\.\d+)?s")


def node_id(number):
    digest = hashlib.md5(f"System_Name_{number}".encode()).digest()
    return int("".join(str(b) for b in digest[:6]))


def file_name(number):
    return f"{node_id(number)}.json"


def version_text(number):
    """Shortest digits of number + 0.99999999; plain notation for the numbers below 1e6 used here."""
    return repr(number + 0.99999999)


def document(number):
    values = [node_id(number), f"System_Name_{number}", f"System_Name_{number}", number,
              version_text(number), "true" if number % 2 == 0 else "false", "null"]
    text = TEMPLATE
    for value in values:
        text = text.replace("%v", str(value), 1)
    return text.encode()


class VendrikTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vendrik_e2e_")
        self.target = os.path.join(self.root, "warehouse")
        os.mkdir(self.target)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_vendrik(self, args, umask=0o022, file_size_limit=None, timeout=60):
        def prepare():
            os.umask(umask)
            if file_size_limit is not None:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

        done = subprocess.run([VENDRIK_BIN] + args, cwd=self.root, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=timeout, preexec_fn=prepare)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def assert_summary(self, stdout, count, target):
        match = SUMMARY.fullmatch(stdout)
        self.assertIsNotNone(match, stdout)
        self.assertEqual(int(match.group(1)), count)
        self.assertRegex(match.group(2), f"^(?:{DURATION.pattern})$")
        self.assertEqual(match.group(3), target)

    def files(self, directory=None):
        return set(os.listdir(directory or self.target))

    def read(self, number):
        with open(os.path.join(self.target, file_name(number)), "rb") as f:
            return f.read()

    def test_without_objects_writes_one_file_for_system_name_0(self):
        status, out, err = self.run_vendrik(["-target", self.target])
        self.assertEqual((status, err), (0, ""))
        self.assert_summary(out, 1, self.target)
        self.assertEqual(self.files(), {"1220248253182.json"})
        self.assertEqual(self.read(0), document(0))

    def test_zero_or_negative_count_writes_nothing(self):
        for count in ["0", "-5", "-0x10"]:
            with self.subTest(count=count):
                status, out, err = self.run_vendrik([f"-objects={count}", "-target", self.target])
                self.assertEqual((status, err), (0, ""))
                self.assert_summary(out, 0, self.target)
                self.assertEqual(self.files(), set())

    def test_documents_byte_for_byte(self):
        status, out, err = self.run_vendrik(["-target", self.target, "-objects", "4"])
        self.assertEqual((status, err), (0, ""))
        self.assert_summary(out, 4, self.target)
        self.assertEqual(self.files(), {file_name(n) for n in range(4)})
        for number in range(4):
            self.assertEqual(self.read(number), document(number))
        self.assertIn(b'"system_version": 0.99999999,"system_active": true,', self.read(0))
        self.assertIn(b'"system_version": 3.99999999,"system_active": false,', self.read(3))

    def test_more_than_one_batch_numbers_objects_without_gaps(self):
        status, out, err = self.run_vendrik([f"-target={self.target}", "-objects=10001"])
        self.assertEqual((status, err), (0, ""))
        self.assert_summary(out, 10001, self.target)
        self.assertEqual(self.files(), {file_name(n) for n in range(10001)})
        for number in (9999, 10000):
            self.assertEqual(self.read(number), document(number))

    def test_counts_in_hexadecimal_octal_and_with_trailing_arguments(self):
        cases = [
            (["-objects=0x10"], 16),
            (["-objects=010"], 8),
            (["--objects=+3"], 3),
            (["-objects", "2", "extra", "-objects=5"], 2),
        ]
        for args, count in cases:
            with self.subTest(args=args):
                shutil.rmtree(self.target)
                os.mkdir(self.target)
                status, out, err = self.run_vendrik(["-target", self.target] + args)
                self.assertEqual((status, err), (0, ""))
                self.assert_summary(out, count, self.target)
                self.assertEqual(self.files(), {file_name(n) for n in range(count)})

    def test_existing_file_is_replaced_entirely(self):
        path = os.path.join(self.target, file_name(0))
        with open(path, "wb") as f:
            f.write(b"x" * 5000)
        os.chmod(path, 0o600)
        status, _, err = self.run_vendrik(["-target", self.target])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.read(0), document(0))
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)

    def test_trailing_slash_in_target(self):
        target = self.target + "/"
        status, out, err = self.run_vendrik(["-target", target, "-objects=2"])
        self.assertEqual((status, err), (0, ""))
        self.assert_summary(out, 2, target)
        self.assertEqual(self.read(1), document(1))

    def test_new_files_get_mode_0660_under_the_umask(self):
        for umask, mode in [(0, 0o660), (0o022, 0o640), (0o077, 0o600)]:
            with self.subTest(umask=oct(umask)):
                shutil.rmtree(self.target)
                os.mkdir(self.target)
                status, _, err = self.run_vendrik(["-target", self.target], umask=umask)
                self.assertEqual((status, err), (0, ""))
                path = os.path.join(self.target, file_name(0))
                self.assertEqual(os.stat(path).st_mode & 0o777, mode)

    def test_command_line_errors_exit_2_before_writing(self):
        cases = [
            (["-port=1"], "flag provided but not defined: -port"),
            (["-objects=abc"], 'invalid value "abc" for flag -objects: parse error'),
            (["-objects=9223372036854775808"],
             'invalid value "9223372036854775808" for flag -objects: value out of range'),
            (["-objects"], "flag needs an argument: -objects"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = self.run_vendrik(["-target", self.target] + args)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertEqual(err, message + "\n" + USAGE.format(VENDRIK_BIN))
                self.assertEqual(self.files(), set())

    def test_help_prints_the_usage_and_exits_2(self):
        for flag in ["-h", "-help", "--help"]:
            with self.subTest(flag=flag):
                status, out, err = self.run_vendrik(["-target", self.target, flag])
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err, USAGE.format(VENDRIK_BIN))
                self.assertEqual(self.files(), set())

    def failure_line(self, path, reason):
        return re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
                          + re.escape(f"Write for {path} failed: Reason -> [{reason}]"))

    def test_missing_target_reports_every_object_and_counts_none(self):
        target = os.path.join(self.root, "missing") + "/"
        status, out, err = self.run_vendrik(["-target", target, "-objects=3"])
        self.assertEqual(status, 1)
        self.assert_summary(out, 0, target)
        lines = err.splitlines(keepends=True)
        self.assertEqual(len(lines), 3, err)
        for number, line in enumerate(lines):
            path = target + "/" + file_name(number)
            pattern = self.failure_line(path, f"open {path}: no such file or directory")
            self.assertRegex(line, f"^{pattern.pattern}\n$")
        self.assertFalse(os.path.exists(target))

    def test_only_written_objects_are_counted(self):
        blocked = os.path.join(self.target, file_name(1))
        os.mkdir(blocked)
        status, out, err = self.run_vendrik(["-target", self.target, "-objects=3"])
        self.assertEqual(status, 1)
        self.assert_summary(out, 2, self.target)
        pattern = self.failure_line(blocked, f"open {blocked}: is a directory")
        self.assertRegex(err, f"^{pattern.pattern}\n$")
        self.assertEqual(self.read(0), document(0))
        self.assertEqual(self.read(2), document(2))

    def test_interrupted_write_leaves_no_partial_file(self):
        status, out, err = self.run_vendrik(["-target", self.target, "-objects=2"],
                                            file_size_limit=100)
        self.assertEqual(status, 1)
        self.assert_summary(out, 0, self.target)
        lines = err.splitlines(keepends=True)
        self.assertEqual(len(lines), 2, err)
        for number, line in enumerate(lines):
            path = os.path.join(self.target, file_name(number))
            pattern = self.failure_line(path, f"write {path}: file too large")
            self.assertRegex(line, f"^{pattern.pattern}\n$")
        self.assertEqual(self.files(), set())

    def test_progress_line_on_a_terminal(self):
        """On a terminal the progress is redrawn in place; the summary on stdout stays as it is."""
        primary, secondary = pty.openpty()
        try:
            process = subprocess.Popen([VENDRIK_BIN, "-target", self.target, "-objects=30000"],
                                       cwd=self.root, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=secondary)
            os.close(secondary)
            secondary = None
            shown = b""
            while True:
                try:
                    chunk = os.read(primary, 4096)
                except OSError:  # the terminal is gone once vendrik has ended
                    break
                if not chunk:
                    break
                shown += chunk
            out = process.stdout.read().decode()
            self.assertEqual(process.wait(timeout=60), 0)
        finally:
            os.close(primary)
            if secondary is not None:
                os.close(secondary)
        self.assert_summary(out, 30000, self.target)
        text = shown.decode()
        drawings = re.findall(r"\x1b\[K(\d+) of 30000 objects \((\d+\.\d)%\), (\d+) written, "
                              r"\d+ objects/s, (\d+\.\d) s elapsed, (\d+\.\d s left|time left "
                              r"unknown)([\r\n]+)", text)
        self.assertTrue(drawings, repr(text))
        self.assertEqual(drawings[-1][:3], ("30000", "100.0", "30000"))
        self.assertEqual(drawings[-1][4], "0.0 s left")
        self.assertIn("\n", drawings[-1][5])
        for done, percent, written, _, _, _ in drawings:
            self.assertEqual(done, written)
            self.assertEqual(percent, f"{int(done) * 1000 // 30000 / 10:.1f}")
        counts = [int(d[0]) for d in drawings]
        self.assertEqual(counts, sorted(counts))
        elapsed = [float(d[3]) for d in drawings]
        self.assertEqual(elapsed, sorted(elapsed))


if __name__ == "__main__":
    unittest.main()
