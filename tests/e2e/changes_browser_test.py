"""A real headless Chromium follows the change feed with EventSource: a page from another origin
shows the changes as they are written, and when its connection is cut, resumes where it left off
(the browser's Last-Event-ID) without missing or repeating a change."""

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import Server, Workspace, free_port, wait_until
from http_api import Client

PAGE = """<!doctype html><html><head><title>pending</title></head><body><ul id="changes"></ul><script>
const feed = "http://127.0.0.1:%(proxy)d/changes?prefix=browser-&since=%(since)s";
const store = "http://127.0.0.1:%(store)d";
const seen = [];
let opens = 0;
const report = (text) => fetch("/report", {method: "POST", body: text});
const source = new EventSource(feed);
source.onopen = () => {
  opens += 1;
  const key = opens === 1 ? "browser-a" : "browser-b";
  if (opens <= 2) {
    fetch(store + "/add/" + key, {method: "POST", body: JSON.stringify({opens: opens})});
  }
};
source.addEventListener("append", (event) => {
  const change = JSON.parse(event.data);
  seen.push(change.key + ":" + change.revision);
  const item = document.createElement("li");
  item.textContent = event.lastEventId + " " + change.key;
  document.getElementById("changes").appendChild(item);
  document.title = seen.join(",");
  if (change.key === "browser-b") {
    report("opens " + opens + " seen " + seen.join(","));
  }
});
</script></body></html>
"""


class PageServer:
    """Serves the page on a loopback port of its own (its own origin) and takes its report."""

    def __init__(self, port, **values):
        page = (PAGE % values).encode()
        self.reports = []
        reports = self.reports

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def do_POST(self):
                reports.append(self.rfile.read(int(self.headers["Content-Length"])).decode())
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.origin = "http://127.0.0.1:%d" % port
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class CuttingProxy:
    """Forwards loopback connections to the store; Cut() ends every connection it carries."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.open = []
        self.seen = b""
        self.stopping = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            with self.lock:
                self.open += [client, upstream]
            threading.Thread(target=self.pipe, args=(client, upstream, False), daemon=True).start()
            threading.Thread(target=self.pipe, args=(upstream, client, True), daemon=True).start()

    def pipe(self, source, sink, record):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if record:
                    with self.lock:
                        self.seen += data
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def cut(self):
        with self.lock:
            for s in self.open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.open = []

    def stop(self):
        self.stopping = True
        self.cut()
        self.listener.close()


class BrowserFeed(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.proxy = None
        self.page = None
        self.browser = None
        self.profile = tempfile.mkdtemp(prefix="tessaran_chromium_")

    def tearDown(self):
        if self.browser and self.browser.poll() is None:
            os.killpg(self.browser.pid, signal.SIGKILL)
            self.browser.wait(timeout=10)
        shutil.rmtree(self.profile, ignore_errors=True)
        if self.page:
            self.page.stop()
        if self.proxy:
            self.proxy.stop()
        self.server.stop()
        self.ws.cleanup()

    def test_page_shows_changes_and_resumes_after_the_connection_is_cut(self):
        page_port = free_port()
        origin = "http://127.0.0.1:%d" % page_port
        self.ws.write_settings(self.ws.settings(ctrl_changes_path="/changes", cors_allow_origins=origin))
        self.server = Server(self.ws).wait_listening()
        client = Client(self.ws.port)
        client.add("other", "{}")
        since = json.loads(client.request("GET", "/changes")[2])["last_position"]
        self.proxy = CuttingProxy(self.ws.port)
        self.page = PageServer(page_port, proxy=self.proxy.port, store=self.ws.port, since=since)
        chromium = shutil.which("chromium")
        self.assertIsNotNone(chromium, "chromium is not on PATH (scripts/install-deps.sh installs it)")
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + self.profile, self.page.origin + "/"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.browser = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        self.assertTrue(wait_until(lambda: b"browser-a" in self.proxy.seen, 40), "no first event")
        self.proxy.cut()
        # Written while the page is cut off: the resumed stream must bring it.
        self.assertEqual(client.add("browser-c", "{}")[0], 201)
        self.assertTrue(wait_until(lambda: self.page.reports, 40), "no report from the page")
        self.assertEqual(self.page.reports, ["opens 2 seen browser-a:0,browser-c:0,browser-b:0"])
        client.close()


if __name__ == "__main__":
    unittest.main()
