"""The application routes over real HTTP: key listing, revision history, conditional writes and the
CORS guard, each on its own setting, and the specified routes unchanged when the settings are absent."""

import datetime
import http.client
import json
import subprocess
import threading
import unittest
import urllib.parse

from harness import VENDRIK_BIN, Server, Workspace
from http_api import error_body

JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
STORED_KEYS = 10000
ORIGIN = "http://127.0.0.1:9"
API_SETTINGS = {
    "ctrl_keys_path": "/keys/",
    "ctrl_revisions_path": "/revisions/",
    "conditional_writes": "true",
    "cors_allow_origins": f"http://example.invalid:1, {ORIGIN}",
}
PRECONDITION = "The key is not at the revision the request expects"
BAD_QUERY = "Please check the query parameters"
BAD_CONDITION = "Please check the conditional request headers"


class Reply:
    def __init__(self, status, headers, body, local_addr):
        self.status = status
        self.headers = headers  # list of (name, value) as sent
        self.body = body
        self.local_addr = local_addr

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)


def call(port, method, target, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        payload = body.encode() if isinstance(body, str) else body
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        if payload is not None:
            conn.putheader("Content-Length", str(len(payload)))
        conn.endheaders(payload)
        local = "%s:%d" % conn.sock.getsockname()[:2]
        reply = conn.getresponse()
        return Reply(reply.status, reply.getheaders(), reply.read(), local)
    finally:
        conn.close()


def delete_body(key):
    return json.dumps({"key_name": key, "confirm_delete": True})


def start(settings=None, vendrik_objects=0):
    ws = Workspace()
    if vendrik_objects:
        subprocess.run([VENDRIK_BIN, "-target", ws.warehouse, "-objects", str(vendrik_objects)],
                       check=True, capture_output=True, timeout=120)
    ws.write_settings(ws.settings(**(settings or {})))
    return ws, Server(ws).wait_listening(timeout=60)


class ApiRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws, cls.server = start(API_SETTINGS, vendrik_objects=STORED_KEYS)
        cls.port = cls.ws.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.ws.cleanup()

    def call(self, method, target, body=None, headers=None):
        return call(self.port, method, target, body, headers)

    def keys(self, query):
        reply = self.call("GET", "/keys/?" + query)
        self.assertEqual((reply.status, reply.header("Content-Type")), (200, JSON), reply.body)
        return reply.json()

    def test_paging_through_stored_keys_has_no_duplicate_or_gap(self):
        names, after, pages = [], None, 0
        while True:
            query = {"prefix": "System_Name_", "limit": "777"}
            if after is not None:
                query["after"] = after
            page = self.keys(urllib.parse.urlencode(query))
            pages += 1
            names += [k["key_name"] for k in page["keys"]]
            self.assertTrue(all(k["revision_count"] == 1 for k in page["keys"]))
            if not page["more"]:
                break
            after = names[-1]
        expected = sorted((f"System_Name_{i}" for i in range(STORED_KEYS)), key=str.encode)
        self.assertEqual(names, expected)
        self.assertEqual(pages, 13)

    def test_limit_default_and_ceiling(self):
        page = self.keys("prefix=System_Name_")
        self.assertEqual((len(page["keys"]), page["more"]), (1000, True))
        page = self.keys("prefix=System_Name_&limit=1000000")
        self.assertEqual((len(page["keys"]), page["more"]), (STORED_KEYS, False))
        page = self.keys("prefix=System_Name_&limit=10000&after=System_Name_9998")
        self.assertEqual(page, {"keys": [{"key_name": "System_Name_9999", "revision_count": 1}],
                                "more": False})

    def test_bad_listing_queries(self):
        cases = [
            ("limit=0", "limit must be a whole number of at least 1, not \"0\""),
            ("limit=-3", "limit must be a whole number of at least 1, not \"-3\""),
            ("limit=ten", "limit must be a whole number of at least 1, not \"ten\""),
            ("prefix=a&pre=b", "This parameter is not allowed -> (pre)"),
            ("pre", "This parameter is not allowed -> (pre)"),
            # Pairs the parsed query would drop, widening the listing to every key.
            ("prefix=p%", "This parameter cannot be decoded -> (prefix=p%)"),
            ("prefix=%zz", "This parameter cannot be decoded -> (prefix=%zz)"),
            ("prefix=a&after=b%E", "This parameter cannot be decoded -> (after=b%E)"),
            ("pre%zz=a", "This parameter cannot be decoded -> (pre%zz=a)"),
            ("prefix", "This parameter has no value -> (prefix)"),
            ("prefix=a;after", "This parameter has no value -> (after)"),
            ("limit=", "limit must be a whole number of at least 1, not \"\""),
        ]
        for query, message in cases:
            reply = self.call("GET", "/keys/?" + query)
            self.assertEqual((reply.status, reply.header("Content-Type"), reply.body),
                             (400, JSON, error_body(400, BAD_QUERY, message)), query)
        self.assertEqual(self.call("POST", "/keys/").status, 405)
        for query in ["prefix=", "after=", "&&prefix=System_Name_1&&", "prefix=System%5FName+"]:
            self.assertEqual(self.call("GET", "/keys/?" + query).status, 200, query)

    def test_bad_revision_queries(self):
        self.assertEqual(self.call("POST", "/add/bad%20query", "{}").status, 201)
        cases = [
            ("from=", "from must be a whole number of at least 0, not \"\""),
            ("limit=", "limit must be a whole number of at least 1, not \"\""),
            ("from=1%", "This parameter cannot be decoded -> (from=1%)"),
            ("limit=%zz", "This parameter cannot be decoded -> (limit=%zz)"),
            ("from", "This parameter has no value -> (from)"),
        ]
        for query, message in cases:
            reply = self.call("GET", "/revisions/bad%20query?" + query)
            self.assertEqual((reply.status, reply.header("Content-Type"), reply.body),
                             (400, JSON, error_body(400, BAD_QUERY, message)), query)

    def test_names_that_are_not_utf8_reach_their_keys(self):
        names = {b"nu/caf\xe9": 1, b"nu/caf%E9": 2, b"nu/\xff x": 3, "nu/caf\u00e9".encode(): 4}
        for name, n in names.items():
            target = "/add/" + urllib.parse.quote(name, safe="")
            self.assertEqual(self.call("POST", target, json.dumps({"n": n})).status, 201)
        page = self.call("GET", "/keys/?prefix=nu%2F")
        self.assertEqual(page.body, (
            '{"keys":[{"key_name":"nu/caf%E9","revision_count":1},'
            '{"key_name":"nu/caf\u00e9","revision_count":1},'
            '{"key_name":"nu%2Fcaf%E9","key_name_encoding":"percent","revision_count":1},'
            '{"key_name":"nu%2F%FF%20x","key_name_encoding":"percent","revision_count":1}],'
            '"more":false}').encode())

        def segment(entry):
            """The listed name as a key segment or query value."""
            if entry.get("key_name_encoding") == "percent":
                return entry["key_name"]
            return urllib.parse.quote(entry["key_name"], safe="")

        contents, after = [], None
        while True:
            query = "prefix=nu%2F&limit=1" + ("" if after is None else "&after=" + after)
            listed = self.keys(query)
            self.assertEqual(len(listed["keys"]), 1)
            entry = listed["keys"][0]
            contents.append(self.call("GET", "/get/" + segment(entry)).json()["n"])
            history = self.call("GET", "/revisions/" + segment(entry)).json()
            self.assertEqual({k: v for k, v in history.items() if k.startswith("key_name")},
                             {k: v for k, v in entry.items() if k.startswith("key_name")})
            if not listed["more"]:
                break
            after = segment(entry)
        self.assertEqual(contents, [2, 4, 1, 3])

    def test_names_in_byte_order_and_cleared_keys(self):
        for name in ["lst/b", "lst/a+b", "lst/\u00e9", "lst/B", "lst/a"]:
            target = "/add/" + urllib.parse.quote(name, safe="")
            self.assertEqual(self.call("POST", target, "{}").status, 201)
        self.assertEqual(self.call("POST", "/add/lst%2Fa", "{}").status, 201)
        reply = self.call("DELETE", "/del/lst%2Fb", delete_body("lst/b"))
        self.assertEqual(reply.status, 200, reply.body)
        page = self.keys("prefix=lst%2F")
        self.assertEqual(page, {"keys": [
            {"key_name": "lst/B", "revision_count": 1},
            {"key_name": "lst/a", "revision_count": 2},
            {"key_name": "lst/a+b", "revision_count": 1},
            {"key_name": "lst/b", "revision_count": 0},
            {"key_name": "lst/\u00e9", "revision_count": 1},
        ], "more": False})
        self.assertEqual(self.keys("prefix=lst%2F&after=lst%2Fa&limit=1")["keys"],
                         [{"key_name": "lst/a+b", "revision_count": 1}])

    def test_revision_history(self):
        bodies = ['{"n":1}', '{"text":"a longer document"}', "null"]
        locals_ = []
        for body in bodies:
            reply = self.call("POST", "/add/hist%20key", body)
            self.assertEqual(reply.status, 201)
            locals_.append(reply.local_addr)
        reply = self.call("GET", "/revisions/hist%20key")
        self.assertEqual((reply.status, reply.header("Content-Type")), (200, JSON))
        history = reply.json()
        self.assertEqual((history["key_name"], history["revision_count"], history["more"]),
                         ("hist key", 3, False))
        self.assertEqual([r["rev_nbr"] for r in history["revisions"]], [0, 1, 2])
        self.assertEqual([r["remote_addr"] for r in history["revisions"]], locals_)
        self.assertEqual([r["size"] for r in history["revisions"]], [7, 28, 4])
        times = [datetime.datetime.fromisoformat(r["created_at"].replace("Z", "+00:00"))
                 for r in history["revisions"]]
        self.assertEqual(times, sorted(times))
        page = self.call("GET", "/revisions/hist%20key?from=1&limit=1").json()
        self.assertEqual(([r["rev_nbr"] for r in page["revisions"]], page["more"]), ([1], True))
        page = self.call("GET", "/revisions/hist%20key?from=9").json()
        self.assertEqual((page["revisions"], page["more"], page["revision_count"]), ([], False, 3))
        reply = self.call("GET", "/revisions/hist%20key?from=-1")
        self.assertEqual((reply.status, reply.body), (400, error_body(
            400, BAD_QUERY, "from must be a whole number of at least 0, not \"-1\"")))
        self.call("DELETE", "/del/hist%20key", delete_body("hist key"))
        page = self.call("GET", "/revisions/hist%20key").json()
        self.assertEqual((page["revisions"], page["revision_count"]), ([], 0))

    def test_revision_route_refuses_keys_like_the_key_routes(self):
        for key in ["", "%zz", "%20", "a%26b", "never-stored"]:
            history = self.call("GET", "/revisions/" + key)
            read = self.call("GET", "/get/" + key)
            self.assertEqual(history.status, 400, key)
            self.assertEqual((history.status, history.header("Content-Type"), history.body),
                             (read.status, read.header("Content-Type"), read.body), key)

    def tag(self, key, query=""):
        reply = self.call("GET", "/get/" + key + query)
        return reply.header("ETag")

    def test_conditional_writes(self):
        add = lambda key, headers: self.call("POST", "/add/" + key, "{}", headers)
        newest = object()  # the refusal names the key's current tag
        # The tags of c1's revisions by number, as its GET handed them out; "{n}" in a field
        # value stands for the tag of revision n.
        tags = {"c1": [], "c2": []}
        other = '"5-0123456789abcdef"'
        cases = [
            # key, headers, status, revision or error text
            ("c1", {"If-Match": other}, 412, "The key has no revision"),
            ("c1", {"If-Match": "*"}, 412, "The key has no revision"),
            ("c1", {"If-Match": '"-1"'}, 201, 0),
            ("c1", {"If-Match": '"-1"'}, 412, newest),
            ("c1", {"If-None-Match": "*"}, 412, newest),
            ("c1", {"If-Match": '"0"'}, 412, newest),
            ("c1", {"If-Match": "{0}"}, 201, 1),
            ("c1", {"If-Match": "{0}"}, 412, newest),
            ("c1", {"If-Match": other + ", {1}"}, 201, 2),
            ("c1", {"If-Match": "W/{2}"}, 412, newest),
            ("c1", {"If-Match": "*"}, 201, 3),
            ("c1", {"If-None-Match": "W/{3}"}, 412, newest),
            ("c1", {"If-None-Match": "{2}"}, 201, 4),
            ("c2", {"If-None-Match": "*"}, 201, 0),
            ("c2", {}, 201, 1),
        ]
        for key, headers, status, outcome in cases:
            sent = {name: value.format(*tags[key]) for name, value in headers.items()}
            reply = add(key, sent)
            if status == 201:
                expected = ('{"status_code":201,"description":"Operation successfully finished",'
                            f'"new_revision_number":{outcome}}}').encode()
            elif outcome is newest:
                expected = error_body(412, PRECONDITION,
                                      "The newest revision of the key is " + tags[key][-1])
            else:
                expected = error_body(412, PRECONDITION, outcome)
            self.assertEqual((reply.status, reply.header("Content-Type"), reply.body),
                             (status, JSON, expected), (key, sent))
            if status == 201:
                tags[key].append(self.tag(key))
                self.assertRegex(tags[key][-1], '^"%d-[0-9a-f]{16}"$' % outcome)
        self.assertEqual(len(set(tags["c1"] + tags["c2"])), 7)
        self.assertEqual(add("c3", {"If-Match": '"0"'}).status, 412)
        self.assertIn(b"It seems that the key does not exist", self.call("GET", "/get/c3").body)
        self.assertNotIn("c3", [k["key_name"] for k in self.keys("prefix=c")["keys"]])

        self.assertEqual(self.tag("c1"), tags["c1"][4])
        self.assertEqual(self.tag("c1", "?rev=2"), tags["c1"][2])
        self.assertEqual(self.tag("c1", "?rev=9"), None)

        for value in ["3", '"3', "*, \"1\"", ",", 'W/3']:
            reply = add("c1", {"If-Match": value})
            self.assertEqual(reply.status, 400, value)
            self.assertEqual(reply.json()["description"], BAD_CONDITION)

        gone = self.call("DELETE", "/del/c1", delete_body("c1"), {"If-Match": tags["c1"][3]})
        self.assertEqual((gone.status, gone.body), (412, error_body(
            412, PRECONDITION, "The newest revision of the key is " + tags["c1"][4])))
        self.assertEqual(self.call("GET", "/get/c1").status, 200)
        gone = self.call("DELETE", "/del/c1", delete_body("c1"), {"If-Match": tags["c1"][4]})
        self.assertEqual(gone.status, 200)
        self.assertEqual(add("c1", {"If-Match": '"-1"'}).status, 201)
        # Revision 0 again, of the key's new life: no tag of the old one matches it.
        self.assertNotIn(self.tag("c1"), tags["c1"])
        for old in tags["c1"]:
            self.assertEqual(add("c1", {"If-Match": old}).status, 412, old)

    def test_racing_clients_with_the_same_if_match(self):
        clients, rounds = 8, 100
        newest = ['"-1"']  # the tag every client of the next round sends

        def read_tag():
            if statuses[0][0] is not None:
                newest[0] = self.tag("race")

        barrier = threading.Barrier(clients, action=read_tag)
        statuses = [[None] * clients for _ in range(rounds)]

        def client(index):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            try:
                for r in range(rounds):
                    barrier.wait(timeout=20)
                    body = json.dumps({"client": index, "round": r})
                    conn.request("POST", "/add/race", body, {"If-Match": newest[0]})
                    reply = conn.getresponse()
                    reply.read()
                    statuses[r][index] = reply.status
            finally:
                conn.close()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        for r in range(rounds):
            self.assertEqual(sorted(statuses[r]), [201] + [412] * (clients - 1), r)
        history = self.call("GET", f"/revisions/race?limit={rounds}").json()
        self.assertEqual(history["revision_count"], rounds)

    def test_cors_on_key_routes(self):
        preflight = self.call("OPTIONS", "/add/cors", headers={
            "Origin": ORIGIN, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type, if-match"})
        self.assertEqual(preflight.status, 204)
        self.assertEqual(preflight.body, b"")
        self.assertEqual(preflight.header("Access-Control-Allow-Origin"), ORIGIN)
        self.assertEqual(preflight.header("Vary"), "Origin")
        self.assertEqual(preflight.header("Access-Control-Allow-Methods"), "POST")
        self.assertEqual(preflight.header("Access-Control-Allow-Headers"),
                         "Content-Type, Authorization, If-Match, If-None-Match")
        stored = self.call("POST", "/add/cors", "{}", {"Origin": ORIGIN})
        self.assertEqual((stored.status, stored.header("Access-Control-Allow-Origin"),
                          stored.header("Vary")), (201, ORIGIN, "Origin"))
        read = self.call("GET", "/get/cors", headers={"Origin": ORIGIN})
        self.assertEqual(read.header("Access-Control-Expose-Headers"), "ETag")
        stranger = {"Origin": "http://127.0.0.1:10", "Access-Control-Request-Method": "POST"}
        refused = self.call("OPTIONS", "/add/cors", headers=stranger)
        self.assertEqual(refused.status, 405)
        self.assertIsNone(refused.header("Access-Control-Allow-Origin"))
        self.assertIsNone(self.call("GET", "/get/cors", headers=stranger)
                          .header("Access-Control-Allow-Origin"))


class EntityTagsAcrossClears(unittest.TestCase):
    """A client that read revision 0 before a clear and a re-add of the same document must not
    overwrite or clear the new revision 0, also after a restart (kill -9) of the server; the tags
    come from what is stored, so a restart hands out the same ones."""

    def test_a_tag_of_before_a_clear_never_matches(self):
        for mode in [{}, {"storage_journal": "true"}, {"storage_sync": "true"}]:
            with self.subTest(mode=mode):
                self.run_case(mode)

    def run_case(self, mode):
        ws, server = start(dict(conditional_writes="true", **mode))
        try:
            add = lambda headers: call(ws.port, "POST", "/add/doc", '{"v":1}', headers)
            tag = lambda: call(ws.port, "GET", "/get/doc").header("ETag")
            clear = lambda headers: call(ws.port, "DELETE", "/del/doc", delete_body("doc"), headers)
            self.assertEqual(add({}).status, 201)
            before = tag()
            self.assertEqual(clear({}).status, 200)
            self.assertEqual(add({}).status, 201)
            after = tag()
            self.assertNotEqual(before, after)
            self.assertEqual(add({"If-Match": before}).status, 412)
            self.assertEqual(clear({"If-Match": before}).status, 412)

            server.stop()
            server = Server(ws).wait_listening()
            self.assertEqual(tag(), after)
            self.assertEqual(add({"If-Match": before}).status, 412)
            self.assertEqual(clear({"If-Match": before}).status, 412)
            stored = add({"If-Match": after})
            self.assertEqual((stored.status, stored.json()["new_revision_number"]), (201, 1))
        finally:
            server.stop()
            ws.cleanup()


def normalised(reply):
    """The reply with the fields that differ between any two runs left out."""
    return (reply.status, [(n, v) for n, v in reply.headers if n != "Date"], reply.body)


# The specified routes, also in their error cases; None marks where a GET's ETag may differ.
SPECIFIED_REQUESTS = [
    ("POST", "/add/same", '{"b":1,"a":[1,2]}'),
    ("POST", "/add/same", '{"b":2}'),
    ("POST", "/add/%zz", "{}"),
    ("POST", "/add/", "{}"),
    ("POST", "/add/same", "[1]"),
    ("GET", "/get/same", None),
    ("GET", "/get/same?rev=0&search=a", None),
    ("GET", "/get/same?rev=7", None),
    ("GET", "/get/same?x=1", None),
    ("GET", "/get/other", None),
    ("OPTIONS", "/add/same", None),
    ("HEAD", "/get/same", None),
    ("DELETE", "/del/same", '{"key_name":"same","confirm_delete":false}'),
    ("DELETE", "/del/same", delete_body("same")),
    ("DELETE", "/del/same", delete_body("same")),
    ("GET", "/tree/", None),
    ("GET", "/version/", None),
    ("GET", "/nowhere", None),
]


class SettingsAbsent(unittest.TestCase):
    def test_new_routes_and_headers_are_off(self):
        ws, server = start()
        try:
            port = ws.port
            self.assertEqual(call(port, "GET", "/keys/").status, 404)
            self.assertEqual(call(port, "GET", "/revisions/x").status, 404)
            self.assertEqual(call(port, "POST", "/add/k", "{}", {"If-Match": '"7"'}).status, 201)
            self.assertEqual(call(port, "POST", "/add/k", "{}", {"If-Match": "junk"}).status, 201)
            read = call(port, "GET", "/get/k", headers={"Origin": ORIGIN})
            self.assertEqual((read.status, read.header("ETag"),
                              read.header("Access-Control-Allow-Origin")), (200, None, None))
            preflight = call(port, "OPTIONS", "/add/k", headers={
                "Origin": ORIGIN, "Access-Control-Request-Method": "POST"})
            self.assertEqual(preflight.status, 405)
        finally:
            server.stop()
            ws.cleanup()

    def test_specified_routes_answer_alike_with_the_settings_present(self):
        plain_ws, plain = start()
        api_ws, api = start(API_SETTINGS)
        try:
            for method, target, body in SPECIFIED_REQUESTS:
                before = normalised(call(plain_ws.port, method, target, body))
                after = normalised(call(api_ws.port, method, target, body))
                if method == "GET" and target.startswith("/get/") and after[0] == 200:
                    after = (after[0], [(n, v) for n, v in after[1] if n != "ETag"], after[2])
                self.assertEqual(before, after, (method, target))
        finally:
            for server, ws in ((plain, plain_ws), (api, api_ws)):
                server.stop()
                ws.cleanup()


if __name__ == "__main__":
    unittest.main()
