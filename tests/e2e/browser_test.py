"""A real headless Chromium loads a page from another origin on loopback that stores and reads a
document with fetch: allowed when its origin is listed in cors_allow_origins, refused otherwise;
with access tokens too, the page's fetches carry a token and its refusals are readable."""

import http.server
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

from harness import Server, Workspace, free_port
from http_api import Client

PAGE = """<!doctype html><html><head><title>pending</title></head><body><script>
(async () => {
  const store = "http://127.0.0.1:%(port)d";
  const key = "%(key)s";
  try {
    const body = (n) => ({method: "POST", body: JSON.stringify({from: "page", n: n}),
                          headers: {"Content-Type": "application/json"}});
    const first = await fetch(store + "/add/" + key, body(1));
    const read = await fetch(store + "/get/" + key);
    const tag = read.headers.get("ETag");
    const content = await read.text();
    const update = body(2);
    update.headers["If-Match"] = tag;
    const second = await fetch(store + "/add/" + key, update);
    const stale = await fetch(store + "/add/" + key, update);
    document.title = ["stored", first.status, read.status, tag, second.status, stale.status,
                      content].join(" ");
  } catch (e) {
    document.title = "refused " + e.name;
  }
})();
</script></body></html>
"""

TOKEN_PAGE = """<!doctype html><html><head><title>pending</title></head><body><script>
(async () => {
  const store = "http://127.0.0.1:%(port)d";
  const key = "%(key)s";
  const bearer = (token) => ({"Authorization": "Bearer " + token});
  try {
    const post = (token) => ({method: "POST", body: JSON.stringify({from: "page"}),
                              headers: Object.assign({"Content-Type": "application/json"},
                                                     bearer(token))});
    const stored = await fetch(store + "/add/" + key, post("%(writer)s"));
    const read = await fetch(store + "/get/" + key, {headers: bearer("%(reader)s")});
    const content = await read.text();
    const readOnly = await fetch(store + "/add/" + key, post("%(reader)s"));
    const anonymous = await fetch(store + "/get/" + key);
    document.title = ["stored", stored.status, read.status, readOnly.status, anonymous.status,
                      content].join(" ");
  } catch (e) {
    document.title = "refused " + e.name;
  }
})();
</script></body></html>
"""


class PageServer:
    """Serves the page on its own loopback port, so that it has an origin of its own."""

    def __init__(self, store_port, key, template=PAGE, **values):
        page = (template % dict(values, port=store_port, key=key)).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), Handler)
        self.origin = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def page_title(url):
    """Loads the page in a fresh headless Chromium and returns its title once its fetches ended."""
    chromium = shutil.which("chromium")
    if chromium is None:
        raise AssertionError("chromium is not on PATH (scripts/install-deps.sh installs it)")
    profile = tempfile.mkdtemp(prefix="tessaran_chromium_")
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--virtual-time-budget=20000", "--dump-dom", url]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    try:
        done = subprocess.run(args, capture_output=True, timeout=90, stdin=subprocess.DEVNULL)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    found = re.search(rb"<title>(.*?)</title>", done.stdout, re.S)
    if found is None:
        raise AssertionError("no page from chromium: " + done.stderr.decode(errors="replace")[-2000:])
    return found.group(1).decode().replace("&quot;", '"')


class Browser(unittest.TestCase):
    def setUp(self):
        self.store_port = free_port()
        self.allowed = PageServer(self.store_port, "from-browser")
        self.stranger = PageServer(self.store_port, "from-stranger")
        self.ws = Workspace()
        self.ws.port = self.store_port
        self.ws.write_settings(self.ws.settings(
            cors_allow_origins=self.allowed.origin, conditional_writes="true"))
        self.server = Server(self.ws).wait_listening()
        self.client = Client(self.store_port)

    def tearDown(self):
        self.client.close()
        self.server.stop()
        self.ws.cleanup()
        self.allowed.stop()
        self.stranger.stop()

    def test_page_of_an_allowed_origin_stores_and_reads(self):
        title = page_title(self.allowed.origin + "/")
        self.assertRegex(title, '^stored 201 200 "0-[0-9a-f]{16}" 201 412 '
                                '[{]"from":"page","n":1[}]$')
        status, _, body = self.client.get("from-browser")
        self.assertEqual((status, json.loads(body)), (200, {"from": "page", "n": 2}))

    def test_page_of_another_origin_is_refused(self):
        self.assertEqual(page_title(self.stranger.origin + "/"), "refused TypeError")
        status, _, body = self.client.get("from-stranger")
        self.assertEqual(status, 400, body)
        self.assertIn(b"It seems that the key does not exist", body)


class BrowserWithTokens(unittest.TestCase):
    WRITER = "w-3a9f0c51d2"
    READER = "r-7e24b6a80f"

    def setUp(self):
        self.store_port = free_port()
        self.page = PageServer(self.store_port, "with-token", TOKEN_PAGE, writer=self.WRITER,
                               reader=self.READER)
        self.ws = Workspace()
        self.ws.port = self.store_port
        tokens = os.path.join(self.ws.root, "tokens")
        with open(tokens, "w") as f:
            f.write(f"{self.WRITER}\n{self.READER} read\n")
        self.ws.write_settings(self.ws.settings(cors_allow_origins=self.page.origin,
                                                auth_token_file=tokens))
        self.server = Server(self.ws).wait_listening()

    def tearDown(self):
        self.server.stop()
        self.ws.cleanup()
        self.page.stop()

    def test_page_calls_the_store_with_a_token_and_reads_its_refusals(self):
        title = page_title(self.page.origin + "/")
        self.assertEqual(title, 'stored 201 200 403 401 {"from":"page"}')


if __name__ == "__main__":
    unittest.main()
