"""TLS: HTTPS only on the port, TLS 1.2 and 1.3, a renewed certificate taken without restart.

A private CA and server certificates are made by openssl in the test's directory."""

import http.client
import fcntl
import os
import pty
import socket
import ssl
import subprocess
import time
import unittest
import termios
import warnings

from harness import Server, Workspace, wait_until


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


class TestCa:
    """A CA and server certificates for localhost and 127.0.0.1, signed by it."""

    def __init__(self, directory):
        self.dir = directory
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                "ca.pem", "-days", "2", "-subj", "/CN=tessaran test CA", cwd=directory)
        with open(os.path.join(directory, "san.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        self.ca = os.path.join(directory, "ca.pem")

    def issue(self, name):
        """Writes <name>.pem and <name>.key; returns their paths."""
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
                f"{name}.csr", "-subj", "/CN=localhost", cwd=self.dir)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", "san.ext",
                cwd=self.dir)
        return os.path.join(self.dir, f"{name}.pem"), os.path.join(self.dir, f"{name}.key")


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()
        cls.ca = TestCa(cls.ws.root)
        cls.cert, cls.key = cls.ca.issue("server")
        cls.ws.write_settings(cls.ws.settings(tls_cert_file=cls.cert, tls_key_file=cls.key,
                                              ctrl_health_path="/health"))
        cls.server = Server(cls.ws).wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.ws.cleanup()

    def context(self, **versions):
        context = ssl.create_default_context(cafile=self.ca.ca)
        for name, value in versions.items():
            setattr(context, name, value)
        return context

    def https(self, context=None, host="localhost"):
        return http.client.HTTPSConnection(host, self.ws.port, timeout=10,
                                           context=context or self.context())

    def served_serial(self):
        with socket.create_connection(("127.0.0.1", self.ws.port), timeout=10) as raw:
            with self.context().wrap_socket(raw, server_hostname="localhost") as tls:
                return tls.getpeercert()["serialNumber"]

    def test_requests_over_tls_with_python_and_curl(self):
        conn = self.https()
        conn.request("POST", "/add/k", body='{"a":1}')
        self.assertEqual(conn.getresponse().read(),
                         b'{"status_code":201,"description":"Operation successfully finished",'
                         b'"new_revision_number":0}')
        conn.request("GET", "/get/k")
        reply = conn.getresponse()
        self.assertEqual((reply.status, reply.read()), (200, b'{"a":1}'))
        self.assertIn(conn.sock.version(), ("TLSv1.2", "TLSv1.3"))
        conn.close()
        for flags in (["--tlsv1.2", "--tls-max", "1.2"], ["--tlsv1.3"]):
            with self.subTest(curl=flags):
                done = subprocess.run(
                    ["curl", "-sS", "--max-time", "10", "--cacert", self.ca.ca, *flags,
                     f"https://127.0.0.1:{self.ws.port}/get/k"], capture_output=True, timeout=20)
                self.assertEqual((done.returncode, done.stdout), (0, b'{"a":1}'), done.stderr)

    def test_versions_below_1_2_are_refused(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(self.ca.ca)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                context.minimum_version = ssl.TLSVersion.TLSv1
                context.maximum_version = ssl.TLSVersion.TLSv1_1
            context.set_ciphers("ALL:@SECLEVEL=0")
        except (ValueError, ssl.SSLError):
            self.skipTest("this OpenSSL cannot offer TLS 1.1 at all")
        conn = self.https(context)
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            conn.request("GET", "/health")
        conn.close()

    def test_plain_http_or_a_bad_handshake_closes_only_that_connection(self):
        kept = self.https()
        kept.request("GET", "/health")
        self.assertEqual(kept.getresponse().read(), b'{"status":"serving"}')
        plain_reply = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       b"Content-Length: 50\r\nConnection: close\r\n\r\n"
                       b"A plain HTTP request was sent to this HTTPS port.\n")
        for garbage, reply in ((b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", plain_reply),
                               (b"POST /add/k HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
                                b"x" * 100000, plain_reply),
                               (b"\x16\x03\x01\x00\x05hello", None)):
            with self.subTest(garbage=garbage[:20]):
                sock = socket.create_connection(("127.0.0.1", self.ws.port), timeout=10)
                sock.sendall(garbage)
                sock.settimeout(5)
                received = b""
                while chunk := sock.recv(4096):
                    received += chunk
                sock.close()
                if reply is None:
                    # A broken handshake gets at most a TLS alert.
                    self.assertFalse(received.startswith(b"HTTP"), received)
                else:
                    self.assertEqual(received, reply)
        # The connection opened before is still served, and new ones are too.
        kept.request("GET", "/health")
        self.assertEqual(kept.getresponse().status, 200)
        kept.close()
        fresh = self.https()
        fresh.request("GET", "/health")
        self.assertEqual(fresh.getresponse().status, 200)
        fresh.close()
        self.assertIsNone(self.server.process.poll())

    def test_online_line_names_https(self):
        self.assertIn(f'listen on https://127.0.0.1:{self.ws.port}"', self.ws.log_text())

    def test_renewed_certificate_is_served_without_restart(self):
        before = self.served_serial()
        cert, key = self.ca.issue("renewed")
        # The certificate first: until the key follows, the pair does not match and the old one
        # stays in use.
        os.replace(cert, self.cert + ".tmp")
        os.replace(self.cert + ".tmp", self.cert)
        time.sleep(1.2)
        self.assertEqual(self.served_serial(), before)
        os.replace(key, self.key)
        self.assertTrue(wait_until(lambda: self.served_serial() != before, timeout=5))
        self.assertIn("not loaded, the previous pair stays in use", self.server.stderr())


class TlsSettings(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()

    def tearDown(self):
        self.ws.cleanup()

    def run_server(self, stdin=subprocess.DEVNULL, preexec_fn=None, **overrides):
        self.ws.write_settings(self.ws.settings(**overrides))
        done = subprocess.run([os.environ.get("TESSARAN_BIN", "build/bin/tessaran"), "-config",
                               self.ws.config], cwd=self.ws.root, capture_output=True,
                              timeout=30, stdin=stdin, preexec_fn=preexec_fn)
        return done.returncode, done.stderr.decode()

    def test_encrypted_key_ends_the_start_without_a_prompt(self):
        cert, key = TestCa(self.ws.root).issue("server")
        openssl("pkey", "-in", key, "-aes256", "-passout", "pass:secret", "-out", "locked.key",
                cwd=self.ws.root)
        locked = os.path.join(self.ws.root, "locked.key")
        controller, terminal = pty.openpty()
        try:
            def own_terminal():
                os.setsid()
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

            # A prompt would wait on the terminal until the run's time-out.
            for name, stdin, preexec in (("no terminal", subprocess.DEVNULL, None),
                                         ("terminal", terminal, own_terminal)):
                with self.subTest(name):
                    status, err = self.run_server(stdin=stdin, preexec_fn=preexec,
                                                  tls_cert_file=cert, tls_key_file=locked)
                    self.assertEqual(status, 1)
                    self.assertIn(f"tls key {locked}: the key is encrypted with a passphrase, "
                                  "which cannot be given; use an unencrypted key", err)
                    self.assertNotIn("pass phrase", err)
                    self.assertIn("level=fatal", self.ws.log_text())
        finally:
            os.close(controller)
            os.close(terminal)

    def test_one_file_without_the_other_ends_the_start(self):
        for overrides in ({"tls_cert_file": "/x/cert.pem"}, {"tls_key_file": "/x/key.pem"}):
            with self.subTest(overrides=overrides):
                status, err = self.run_server(**overrides)
                self.assertEqual(status, 1)
                self.assertIn("tls_cert_file and tls_key_file must be set together", err)
                self.assertIn("level=fatal", self.ws.log_text())

    def test_unreadable_certificate_ends_the_start(self):
        status, err = self.run_server(tls_cert_file=os.path.join(self.ws.root, "missing.pem"),
                                      tls_key_file=os.path.join(self.ws.root, "missing.key"))
        self.assertEqual(status, 1)
        self.assertIn("tls certificate " + os.path.join(self.ws.root, "missing.pem"), err)


if __name__ == "__main__":
    unittest.main()
