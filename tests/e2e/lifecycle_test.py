"""The server's start-up, failure exits, signals, time-outs and the 404 of an empty route table."""

import http.client
import os
import signal
import socket
import time
import unittest

from harness import Server, Workspace, listening_port, run_tessaran, wait_until

MISSING_CONFIG = "Missing path to config file -> -config=<Path to valid config file>\n"


def connection_closed_within(sock, seconds):
    """True when the server closes the connection before the time is up."""
    sock.settimeout(seconds)
    try:
        while True:
            if not sock.recv(4096):
                return True
    except (socket.timeout, TimeoutError):
        return False
    except ConnectionResetError:
        return True
    finally:
        sock.close()


class ServerCase(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        self.ws.cleanup()

    def start(self, **overrides):
        self.ws.write_settings(self.ws.settings(**overrides))
        server = Server(self.ws)
        self.servers.append(server)
        return server


class CommandLine(ServerCase):
    def test_missing_or_blank_config_exits_255(self):
        for args in ([], ["-config="], ["-config", "   "], ["--config=  "]):
            with self.subTest(args=args):
                status, out, err = run_tessaran(args, self.ws.root)
                self.assertEqual(status, 255)
                self.assertEqual(out, MISSING_CONFIG)
                self.assertFalse(os.path.exists(os.path.join(self.ws.root, "logs")))

    def test_malformed_command_line_exits_2_with_usage(self):
        cases = {
            ("-port=80",): "flag provided but not defined: -port\n",
            ("-config",): "flag needs an argument: -config\n",
            ("-h",): "",
        }
        for args, message in cases.items():
            with self.subTest(args=args):
                status, out, err = run_tessaran(list(args), self.ws.root)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith(message + "Usage of "), err)
                self.assertIn("  -config string\n    \tThe path to the main configuration file\n", err)

    def test_config_after_a_non_option_is_not_seen(self):
        self.ws.write_settings(self.ws.settings())
        status, out, _ = run_tessaran(["extra", "-config", self.ws.config], self.ws.root)
        self.assertEqual((status, out), (255, MISSING_CONFIG))

    def test_leading_blank_keeps_the_path_unreadable(self):
        self.ws.write_settings(self.ws.settings())
        status, _, err = run_tessaran(["-config", " " + self.ws.config], self.ws.root)
        self.assertEqual(status, 2)
        self.assertIn("Cannot read file", err)


class StartupFailures(ServerCase):
    def run_with(self, **overrides):
        self.ws.write_settings(self.ws.settings(**overrides))
        return run_tessaran(["-config", self.ws.config], self.ws.root)

    def test_malformed_settings_end_the_start_with_2_before_logging(self):
        cases = [
            ({"log_write_to_console": "yes"}, "Cannot convert to Bool -> yes"),
            ({"log_write_to_console": None}, "Cannot convert to Bool -> "),
            ({"log_max_size_mb": "ten"}, "Cannot convert to INT32 -> ten"),
            ({"read_timeout": "2147483648"}, "Cannot convert to INT32 -> 2147483648"),
            ({"tcp_idle_timeout_millsec": None}, "Cannot convert to INT32 -> "),
        ]
        for overrides, text in cases:
            with self.subTest(overrides=overrides):
                status, _, err = self.run_with(**overrides)
                self.assertEqual(status, 2)
                self.assertIn(text + "\n", err)
                if "read_timeout" not in overrides and "tcp_idle_timeout_millsec" not in overrides:
                    self.assertFalse(os.path.exists(self.ws.log_file))

    def test_listen_failure_is_reported_and_exits_1(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            cases = [
                ({"http_port": str(port)}, f"127.0.0.1:{port}"),
                ({"http_hostname": "no-such-host.invalid"}, "no-such-host.invalid"),
                ({"http_port": "no-such-service"}, "no-such-service"),
                ({"http_port": "99999"}, "127.0.0.1:99999: address 99999: invalid port"),
            ]
            for overrides, address in cases:
                with self.subTest(overrides=overrides):
                    status, out, err = self.run_with(**overrides)
                    self.assertEqual(status, 1)
                    self.assertEqual(out, "The HTTP component is stopped\n")
                    self.assertIn(address, err)
                    log = self.ws.log_text()
                    self.assertIn("Starting HTTP frontend - tessaran is online and listen on http://", log)
                    self.assertIn("level=fatal", log)
                    self.assertIn(address, log.split("level=fatal", 1)[1])


class Serving(ServerCase):
    def test_startup_log_sequence_and_404_for_unrouted_paths(self):
        server = self.start().wait_listening()
        for path in ("/", "/other/x", "/addition?rev=1", "/versions/"):
            conn = http.client.HTTPConnection("127.0.0.1", self.ws.port, timeout=5)
            conn.request("GET", path)
            reply = conn.getresponse()
            self.assertEqual((reply.status, reply.read()), (404, b"404 page not found\n"))
            self.assertEqual(reply.getheader("Content-Type"), "text/plain; charset=utf-8")
            conn.close()
        messages = [
            "config poller",
            "msg=\"******************** Initialze start procedure ********************\"",
            "msg=\"The backend storage was empty - Nothing loaded\"",
            "msg=\"Initialize Middleware components and final handlers\"",
            "msg=\"Initialize chain container for route -> /add/\"",
            "msg=\"Set controller into route -> /version/\"",
            "msg=\"Initialize a new HTTP server instance\"",
            f"msg=\"Starting HTTP frontend - tessaran is online and listen on http://127.0.0.1:{self.ws.port}\"",
        ]
        log = self.ws.log_text()
        positions = [log.find(m) for m in messages]
        self.assertNotIn(-1, positions, log)
        self.assertEqual(positions, sorted(positions), log)
        self.assertTrue(all(line.startswith('time="') and "level=info" in line for line in log.splitlines()), log)
        server.signal(signal.SIGKILL)

    def test_default_log_file_beside_the_program(self):
        self.ws.write_settings(self.ws.settings(default_log_file=""))
        server = Server(self.ws, argv0=os.path.join(self.ws.root, "bin", "tessaran.bin"))
        self.servers.append(server)
        server.wait_listening()
        expected = os.path.join(self.ws.root, "bin", "logs", "tessaran.log")
        self.assertTrue(wait_until(lambda: os.path.exists(expected), 5), os.listdir(self.ws.root))

    def test_empty_port_takes_a_free_port_and_empty_host_all_interfaces(self):
        server = self.start(http_hostname="", http_port="")
        self.assertTrue(wait_until(lambda: listening_port(server.process.pid) is not None, 10))
        port = listening_port(server.process.pid)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", "/")
        self.assertEqual(conn.getresponse().status, 404)
        conn.close()
        self.assertIn('listen on http://:"', self.ws.log_text())

    def test_a_port_taken_before_the_start_moves_the_server_to_a_fresh_one(self):
        with socket.socket() as squatter:
            squatter.bind(("127.0.0.1", self.ws.port))
            squatter.listen()
            self.start().wait_listening()
            self.assertNotEqual(self.ws.port, squatter.getsockname()[1])
            conn = http.client.HTTPConnection("127.0.0.1", self.ws.port, timeout=5)
            conn.request("GET", "/")
            self.assertEqual(conn.getresponse().status, 404)
            conn.close()
        log = self.ws.log_text()
        self.assertIn(f"listen on http://127.0.0.1:{self.ws.port}\"", log)
        self.assertNotIn("level=fatal", log)

    def test_console_copy(self):
        server = self.start(log_write_to_console="true").wait_listening()
        self.assertTrue(wait_until(lambda: "listen on http://" in server.stdout(), 5))
        self.assertIn("Initialze start procedure", self.ws.log_text())


class Shutdown(ServerCase):
    def shut_down_with(self, number):
        server = self.start().wait_listening()
        idle = socket.create_connection(("127.0.0.1", self.ws.port))
        started = time.monotonic()
        server.signal(number)
        self.assertTrue(connection_closed_within(idle, 2), "open connection not closed at once")
        def refused():
            try:
                socket.create_connection(("127.0.0.1", self.ws.port), timeout=0.5).close()
                return False
            except OSError:
                return True
        self.assertTrue(wait_until(refused, 1.5), "listener still accepts")
        self.assertTrue(wait_until(lambda: "Please wait" in server.stdout(), 2))
        server.signal(number)
        status = server.wait_exit(15)
        elapsed = time.monotonic() - started
        self.assertEqual(status, 0)
        self.assertGreaterEqual(elapsed, 4.9)
        out = server.stdout()
        for line in ("The HTTP component is stopped\n", "Start graceful shutdown procedure - Please wait...\n"):
            self.assertIn(line, out)
        self.assertTrue(out.endswith("The appserver is down - Bye :)\n"), out)
        log = self.ws.log_text()
        self.assertLess(log.index("Started graceful shutdown procedure"), log.index("The server ist down"))
        self.assertEqual(log.count("The server ist down"), 1)

    def test_sigterm(self):
        self.shut_down_with(signal.SIGTERM)

    def test_sigint(self):
        self.shut_down_with(signal.SIGINT)


class Timeouts(ServerCase):
    def partial_request(self):
        sock = socket.create_connection(("127.0.0.1", self.ws.port))
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        return sock

    def idle_after_request(self):
        sock = socket.create_connection(("127.0.0.1", self.ws.port))
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        sock.settimeout(5)
        self.assertIn(b"404 page not found", sock.recv(4096))
        return sock

    def test_read_header_and_idle_time_outs(self):
        self.start(read_header_timeout="1", read_timeout="30", tcp_idle_timeout_millsec="300").wait_listening()
        self.assertTrue(connection_closed_within(self.partial_request(), 3))
        started = time.monotonic()
        self.assertTrue(connection_closed_within(self.idle_after_request(), 3))
        self.assertLess(time.monotonic() - started, 2)

    def test_zero_read_header_and_idle_fall_back_to_read(self):
        self.start(read_header_timeout="0", read_timeout="1", tcp_idle_timeout_millsec="0").wait_listening()
        self.assertTrue(connection_closed_within(self.partial_request(), 3))
        self.assertTrue(connection_closed_within(self.idle_after_request(), 3))

    def test_all_zero_means_no_limit(self):
        self.start(read_header_timeout="0", read_timeout="0", write_timeout="0",
                   tcp_idle_timeout_millsec="0").wait_listening()
        partial, idle = self.partial_request(), self.idle_after_request()
        self.assertFalse(connection_closed_within(partial, 2))
        self.assertFalse(connection_closed_within(idle, 0.1))


if __name__ == "__main__":
    unittest.main()
