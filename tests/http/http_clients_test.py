"""End-to-end tests of the HTTP layer: real clients (curl, http.client, ab, wrk) against the test
server, and ten thousand idle keep-alive connections held open while another client is served.

The test server's path comes from HTTP_TEST_SERVER; it serves a fixed 100-byte reply under
/fixed and echoes the request body under /echo.
"""

import http.client
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

SERVER = os.environ.get("HTTP_TEST_SERVER", "")
FIXED_REPLY = b"x" * 99 + b"\n"
START_TIMEOUT = 10
TOOL_TIMEOUT = 60


class TestServer:
    """The test server on a free port of 127.0.0.1, for the life of a test class."""

    def __init__(self):
        self.process = subprocess.Popen([SERVER, "--port", "0"], stdout=subprocess.PIPE)
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        if not selector.select(START_TIMEOUT):
            self.stop()
            raise RuntimeError("the test server did not start")
        line = self.process.stdout.readline().decode()
        match = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            self.stop()
            raise RuntimeError(f"unexpected first line of the test server: {line!r}")
        self.port = int(match.group(1))

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def threads(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        raise RuntimeError("no thread count")

    def settled_threads(self):
        """The thread count once the pool has started all its threads."""
        count = self.threads()
        for _ in range(50):
            time.sleep(0.1)
            now = self.threads()
            if now == count:
                return now
            count = now
        return count

    def resident_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=TOOL_TIMEOUT, check=False, **kwargs)


def need_tool(name):
    if shutil.which(name) is None:
        raise unittest.SkipTest(f"{name} is not installed")


class ServerTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not SERVER:
            raise unittest.SkipTest("HTTP_TEST_SERVER is not set")
        cls.server = TestServer()
        cls.scratch = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.scratch.cleanup()

    def scratch_file(self, name, content):
        path = os.path.join(self.scratch.name, name)
        with open(path, "wb") as out:
            out.write(content)
        return path


class CurlTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        need_tool("curl")
        super().setUpClass()

    def curl(self, *arguments, stdin=None):
        return run(["curl", "-sS", "-v", *arguments], input=stdin)

    def test_connection_is_reused(self):
        url = self.server.url("/fixed")
        result = self.curl(url, url, url)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, FIXED_REPLY * 3)
        self.assertEqual(result.stderr.count(b"Re-using existing connection"), 2, result.stderr)

    def expect_continue_post(self, size, *extra):
        body = os.urandom(size)
        path = self.scratch_file(f"body-{size}", body)
        # With a long expect time-out, a server that never says "100 Continue" would make
        # curl wait for it; the elapsed time shows the interim reply came at once.
        start = time.monotonic()
        result = self.curl("--expect100-timeout", "30", "--data-binary", f"@{path}", *extra,
                           self.server.url("/echo"))
        elapsed = time.monotonic() - start
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"> Expect: 100-continue", result.stderr)
        self.assertIn(b"< HTTP/1.1 100 Continue", result.stderr)
        self.assertEqual(result.stdout, body)
        self.assertLess(elapsed, 10)
        print(f"\n  {size}-byte POST with Expect: 100-continue took {elapsed * 1000:.1f} ms")

    def test_expect_continue_for_a_100_kb_post(self):
        # curl asks on its own only above 1 MiB, so the small post asks explicitly.
        self.expect_continue_post(100 * 1024, "-H", "Expect: 100-continue")

    def test_expect_continue_asked_by_curl_itself(self):
        self.expect_continue_post(2 * 1024 * 1024)

    def test_chunked_upload_from_standard_input(self):
        body = os.urandom(300 * 1024)
        result = self.curl("-T", "-", self.server.url("/echo"), stdin=body)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"> Transfer-Encoding: chunked", result.stderr)
        self.assertEqual(result.stdout, body)


class HttpClientTest(ServerTestCase):
    def test_keep_alive_post_head_and_errors(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        try:
            connection.request("GET", "/fixed")
            first = connection.getresponse()
            self.assertEqual(first.read(), FIXED_REPLY)
            sock = connection.sock
            self.assertEqual(first.getheader("Content-Type"), "text/plain; charset=utf-8")
            self.assertIsNotNone(first.getheader("Date"))

            connection.request("POST", "/echo", body=b"\x00binary\xff")
            echoed = connection.getresponse()
            self.assertEqual(echoed.read(), b"\x00binary\xff")

            connection.request("HEAD", "/fixed")
            head = connection.getresponse()
            self.assertEqual(head.getheader("Content-Length"), "100")
            self.assertEqual(head.read(), b"")

            connection.request("GET", "/nothing")
            missing = connection.getresponse()
            self.assertEqual(missing.status, 404)
            self.assertEqual(missing.read(), b"404 page not found\n")

            connection.request("GET", "//fixed?a=1")
            moved = connection.getresponse()
            moved.read()
            self.assertEqual(moved.status, 301)
            self.assertEqual(moved.getheader("Location"), "/fixed?a=1")
            self.assertIs(connection.sock, sock, "the connection was not kept alive")
        finally:
            connection.close()


class ApacheBenchTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        need_tool("ab")
        super().setUpClass()

    def ab(self, *arguments):
        result = run(["ab", "-n", "2000", "-c", "10", *arguments, self.server.url("/fixed")])
        self.assertEqual(result.returncode, 0, result.stderr)
        report = result.stdout.decode()
        self.assertRegex(report, r"Complete requests:\s+2000\b")
        self.assertRegex(report, r"Failed requests:\s+0\b")
        self.assertNotIn("Non-2xx responses", report)
        return report

    def test_http10_one_connection_per_request(self):
        report = self.ab()
        self.assertNotIn("Keep-Alive requests", report)

    def test_http10_keep_alive(self):
        report = self.ab("-k")
        self.assertRegex(report, r"Keep-Alive requests:\s+2000\b")


PIPELINE_SCRIPT = """
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  bad = 0
  local batch = {}
  for i = 1, 16 do batch[i] = wrk.format(nil, "/fixed") end
  pipeline = table.concat(batch)
end
function request() return pipeline end
function response(status, headers, body)
  if status ~= 200 or body ~= string.rep("x", 99) .. "\\n" then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("bad") end
  io.write(string.format("bad responses: %d\\n", total))
end
"""


class WrkPipelineTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        need_tool("wrk")
        super().setUpClass()

    def test_sixteen_requests_per_write(self):
        script = self.scratch_file("pipeline.lua", PIPELINE_SCRIPT.encode())
        result = run(["wrk", "-t", "2", "-c", "8", "-d", "2s", "-s", script,
                      self.server.url("/fixed")])
        self.assertEqual(result.returncode, 0, result.stderr)
        report = result.stdout.decode()
        served = int(re.search(r"(\d+) requests in", report).group(1))
        self.assertGreater(served, 1000, report)
        self.assertIn("bad responses: 0", report)
        self.assertNotIn("Socket errors", report)
        self.assertNotIn("Non-2xx", report)


class ManyIdleConnectionsTest(ServerTestCase):
    CONNECTIONS = 10000
    DEADLINE = 90

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = cls.CONNECTIONS + 200
        if hard != resource.RLIM_INFINITY and hard < wanted:
            raise unittest.SkipTest(f"the descriptor limit {hard} is below {wanted}")
        cls.saved_limit = (soft, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        resource.setrlimit(resource.RLIMIT_NOFILE, cls.saved_limit)

    def setUp(self):
        self.sockets = []
        self.deadline = time.monotonic() + self.DEADLINE

    def tearDown(self):
        for sock in self.sockets:
            sock.close()

    def time_left(self):
        left = self.deadline - time.monotonic()
        self.assertGreater(left, 0, "the test ran out of time")
        return left

    def open_idle_connections(self):
        request = b"GET /fixed HTTP/1.1\r\nHost: t\r\n\r\n"
        for _ in range(self.CONNECTIONS):
            sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
            self.sockets.append(sock)
            sock.sendall(request)
        self.read_one_reply_each(self.sockets)

    def read_one_reply_each(self, sockets):
        """Reads one reply of the fixed route on every socket; they stay open afterwards."""
        selector = selectors.DefaultSelector()
        received = {}
        for sock in sockets:
            sock.setblocking(False)
            selector.register(sock, selectors.EVENT_READ)
            received[sock] = b""
        pending = len(sockets)
        while pending:
            for key, _ in selector.select(timeout=self.time_left()):
                data = key.fileobj.recv(4096)
                self.assertTrue(data, "the server closed an idle keep-alive connection")
                received[key.fileobj] += data
                if received[key.fileobj].endswith(FIXED_REPLY):
                    selector.unregister(key.fileobj)
                    pending -= 1
        selector.close()
        for sock in sockets:
            sock.setblocking(True)
            self.assertTrue(received[sock].startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_ten_thousand_idle_connections_need_no_threads_and_stall_nobody(self):
        threads_before = self.server.settled_threads()
        self.open_idle_connections()
        threads_with_connections = self.server.threads()

        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        latencies = []
        try:
            for _ in range(500):
                start = time.monotonic()
                connection.request("GET", "/fixed")
                self.assertEqual(connection.getresponse().read(), FIXED_REPLY)
                latencies.append(time.monotonic() - start)
        finally:
            connection.close()

        for sock in self.sockets[::97]:
            sock.sendall(b"GET /fixed HTTP/1.1\r\nHost: t\r\n\r\n")
        self.read_one_reply_each(self.sockets[::97])

        latencies.sort()
        print(f"\n  {self.CONNECTIONS} idle connections: threads {threads_before} before, "
              f"{threads_with_connections} with them; server RSS {self.server.resident_kib()} KiB; "
              f"other client median {latencies[len(latencies) // 2] * 1000:.2f} ms, "
              f"max {latencies[-1] * 1000:.2f} ms")
        self.assertEqual(threads_with_connections, threads_before)
        self.assertLessEqual(threads_with_connections, 4 * (os.cpu_count() or 1) + 8)
        self.assertLess(latencies[-1], 2.0)


if __name__ == "__main__":
    unittest.main()
