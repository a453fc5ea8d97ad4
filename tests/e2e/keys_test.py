"""The key routes over real HTTP: replies, guards, key rules, canonical form, version, concurrency."""

import json
import os
import threading
import unittest

from harness import Server, Workspace
from http_api import Client, added_body, error_body

JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
MIDDLEWARE = "Error in Middleware"
SYNTAX = "Please check the syntax of your JSON document, there is an error"
BLANK = "Error by Key to=> ID mapping - Maybe forget the name?"
NO_KEY = "It seems that the key does not exist"
METHOD_REFUSAL = ('{"status_code":405,"description":"Access denied, wrong http method",'
                  '"reason":"This controller allows only method -\\u003e %s"}')

VERSION = (b'{\n\t"program_name": "tessaran",\n\t"version": "1.0.0",\n'
           b'\t"build_time": "2018-02-17__18:34.000",\n\t"autor": "The tessaran maintainers",\n'
           b'\t"contact": "maintainers@tessaran.example",\n'
           b'\t"infos": "tessaran project: a key-value document store with revision history over HTTP"\n}')


def node_id(name):
    import hashlib
    digest = hashlib.md5(name.encode()).digest()
    return int("".join(str(b) for b in digest[:6]))


class KeyRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()
        cls.ws.write_settings(cls.ws.settings())
        cls.server = Server(cls.ws).wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.ws.cleanup()

    def setUp(self):
        self.client = Client(self.ws.port)

    def tearDown(self):
        self.client.close()

    def assertReply(self, reply, status, body, content_type=JSON):
        self.assertEqual(reply, (status, content_type, body))

    def test_add_replies(self):
        c = self.client
        self.assertReply(c.add("fresh", '{"x":1}'), 201, added_body(0))
        self.assertReply(c.add("fresh", '{"x":2}'), 201, added_body(1))
        self.assertReply(c.add("%zz", "{}"), 400,
                         error_body(400, "Invalid character in key name", "invalid URL escape \"%zz\""))
        status, ctype, body = c.add("%20", "{}")
        self.assertEqual((status, ctype, json.loads(body)["description"]), (400, JSON, BLANK))
        self.assertEqual(json.loads(body)["original_error_message"], "Key name is a empty string")
        for bad in ("", "[1,2]", "{", "1"):
            with self.subTest(body=bad):
                status, ctype, body = c.add("fresh", bad)
                self.assertEqual((status, ctype, json.loads(body)["description"]), (500, JSON, SYNTAX))
        self.assertReply(c.add("trailing", '{"a":1} garbage'), 201, added_body(0))

    def test_absolute_form_target_is_keyed_by_its_path(self):
        c = self.client
        authority = f"127.0.0.1:{self.ws.port}"
        self.assertReply(c.request("POST", f"http://{authority}/add/proxied", '{"p":1}'), 201, added_body(0))
        self.assertReply(c.get("proxied"), 200, b'{"p":1}')
        self.assertReply(c.request("GET", f"http://{authority}/get/proxied?search=p"), 200, b"1")
        self.assertEqual(c.get(authority)[0], 400)

    def test_null_and_empty_bodies_are_stored(self):
        c = self.client
        self.assertReply(c.add("nullbody", "null"), 201, added_body(0))
        self.assertReply(c.get("nullbody"), 200, b"null")
        self.assertReply(c.add("emptyobj", "{}"), 201, added_body(0))
        self.assertReply(c.get("emptyobj"), 200, b"{}")

    def test_canonical_form_through_add_then_get(self):
        c = self.client
        body = '{"b":1,"a":2.50,"n":{"z":null,"y":[1e21,1e20,9007199254740993,-0.0]},"s":"<&>\u2028"}'
        self.assertEqual(c.add("canon", body)[0], 201)
        self.assertReply(c.get("canon"), 200,
                         b'{"a":2.5,"b":1,"n":{"y":[1e+21,100000000000000000000,9007199254740992,-0],'
                         b'"z":null},"s":"\\u003c\\u0026\\u003e\\u2028"}')

    def test_get_replies(self):
        c = self.client
        for body in ('{"name":"first","n":1}', '{"name":"second","nested":{"inner":1},"nul":null}'):
            self.assertEqual(c.add("reader", body)[0], 201)
        self.assertReply(c.get("reader"), 200, b'{"name":"second","nested":{"inner":1},"nul":null}')
        self.assertReply(c.get("reader?rev=0"), 200, b'{"n":1,"name":"first"}')
        self.assertReply(c.get("reader?rev="), 200, b'{"name":"second","nested":{"inner":1},"nul":null}')
        self.assertReply(c.get("reader?search=name"), 200, b'"second"')
        self.assertReply(c.get("reader?rev=0&search=n"), 200, b"1")
        self.assertReply(c.get("reader?search=nul"), 200, b"null")
        cases = [
            ("absent?rev=abc", 400, NO_KEY),
            ("reader?rev=abc", 500, "The revision number must be a number"),
            ("reader?rev=2147483648", 500, "The revision number must be a number"),
            ("reader?rev=+1", 500, "The revision number must be a number"),
            ("reader?rev=-1", 400, "Is this revision number really correct?"),
            ("reader?rev=2", 400, "Is this revision number really correct?"),
            ("reader?search=inner", 400, "It seems like the search term is wrong, please check it again"),
            ("reader?search=NAME", 400, "It seems like the search term is wrong, please check it again"),
            ("%zz", 400, "Invalid character in key name"),
            ("%20", 400, BLANK),
        ]
        for target, status, description in cases:
            with self.subTest(target=target):
                got_status, ctype, body = c.get(target)
                self.assertEqual((got_status, ctype, json.loads(body)["description"]), (status, JSON, description))
        self.assertEqual(json.loads(c.get("reader?rev=5")[2])["original_error_message"],
                         "Can not find the revision number - Valid range for this key -> 0 - 1")
        self.assertEqual(json.loads(c.get("reader?search=zz")[2])["original_error_message"],
                         "There is no element in the values \u200b\u200bmap with this name -> zz")

    def test_delete_replies(self):
        c = self.client
        self.assertEqual(c.add("victim", '{"v":1}')[0], 201)
        cases = [
            (c.delete("victim", "other"), 400, "Your key name does not correspond to the name in URL",
             "Your URL key and the key name in the JSON are not equal | (URL)-> victim != (JSON)-> other"),
            (c.delete("victim", "other", confirm=False), 400, "Your key name does not correspond to the name in URL", None),
            (c.delete("victim", "victim", confirm=False), 400, "You forgot to confirm the deletion",
             "You forget to confirm the deletion | Recived-> (false) || Wanted-> (true)"),
            (c.request("DELETE", "/del/victim", '{"key_name":1}'), 500, SYNTAX, None),
            (c.request("DELETE", "/del/victim", ""), 500, SYNTAX, None),
            (c.delete("absent", "absent"), 400, NO_KEY, None),
            (c.delete("%20", " "), 500, BLANK, None),
            (c.delete("%zz", "x"), 400, "Invalid character in key name", None),
        ]
        for reply, status, description, message in cases:
            with self.subTest(description=description, message=message):
                self.assertEqual((reply[0], reply[1], json.loads(reply[2])["description"]), (status, JSON, description))
                if message:
                    self.assertEqual(json.loads(reply[2])["original_error_message"], message)
        path = os.path.join(self.ws.warehouse, f"{node_id('victim')}.json")
        self.assertTrue(os.path.exists(path))
        self.assertReply(c.request("DELETE", "/del/victim", '{"KEY_NAME":"victim","Confirm_Delete":true}'), 200,
                         b'{"status_code":200,"description":"All information was deleted","key_name":"victim"}')
        self.assertFalse(os.path.exists(path))
        status, _, body = c.delete("victim", "victim")
        self.assertEqual((status, json.loads(body)["description"]), (500, "Internal storage Error. Your key has not been deleted!"))
        status, _, body = c.get("victim")
        self.assertEqual((status, json.loads(body)["description"]), (400, "Is this revision number really correct?"))
        self.assertReply(c.add("victim", '{"v":2}'), 201, added_body(0))

    def test_key_segment_rules(self):
        c = self.client
        self.assertEqual(c.add("my%20key", '{"k":"blank"}')[0], 201)
        self.assertEqual(c.add("a%2Fb", '{"k":"slash"}')[0], 201)
        self.assertEqual(c.add("plain/ignored/rest", '{"k":"first segment"}')[0], 201)
        for name, content in (("my key", b'{"k":"blank"}'), ("a/b", b'{"k":"slash"}'), ("plain", b'{"k":"first segment"}')):
            with self.subTest(name=name):
                path = os.path.join(self.ws.warehouse, f"{node_id(name)}.json")
                with open(path, "rb") as f:
                    document = json.loads(f.read())
                self.assertEqual(document["orig_key_name"], name)
        self.assertReply(c.get("my%20key"), 200, b'{"k":"blank"}')
        self.assertReply(c.get("a%2Fb"), 200, b'{"k":"slash"}')
        self.assertReply(c.get("plain?search=k"), 200, b'"first segment"')

    def test_guards_and_their_order(self):
        c = self.client
        missing_key = error_body(400, MIDDLEWARE, "Missing key name as a segment of the URL")
        cases = [
            ("GET", "/add/k", 405, (METHOD_REFUSAL % "POST").encode()),
            ("GET", "/add/", 405, (METHOD_REFUSAL % "POST").encode()),
            ("HEAD", "/get/k", 405, b""),
            ("get", "/get/k", 405, (METHOD_REFUSAL % "GET").encode()),
            ("POST", "/del/k", 405, (METHOD_REFUSAL % "DELETE").encode()),
            ("DELETE", "/tree/", 405, (METHOD_REFUSAL % "GET").encode()),
            ("POST", "/version/", 405, (METHOD_REFUSAL % "GET").encode()),
            ("POST", "/add/", 400, missing_key),
            ("POST", "/add/a%26b", 400, missing_key),
            ("POST", "/add%2Fkey", 400, missing_key),
            ("GET", "/get/k?REV=1", 400, error_body(400, MIDDLEWARE, "This parameter is not allowed -> (REV)")),
            ("GET", "/get/k?rev=1;x=2", 400, error_body(400, MIDDLEWARE, "This parameter is not allowed -> (x)")),
            ("GET", "/get/k?=5", 400, error_body(400, MIDDLEWARE, "This parameter is not allowed -> ()")),
            ("GET", "/other/x", 404, b"404 page not found\n"),
        ]
        for method, target, status, body in cases:
            with self.subTest(method=method, target=target):
                reply = c.request(method, target, "{}" if method in ("POST", "DELETE") else None)
                self.assertEqual(reply[0], status)
                self.assertEqual(reply[2], body)
                if status != 405 or method != "HEAD":
                    self.assertEqual(reply[1], TEXT)
        status, _, body = c.request("POST", "/add/a&b", "{}")
        self.assertEqual(status, 201)
        status, _, body = c.request("GET", "/get/a&b?rev=0&rev=1")
        self.assertEqual(status, 200)

    def test_redirects(self):
        c = self.client
        c.conn.request("POST", "/add", body="{}")
        reply = c.conn.getresponse()
        reply.read()
        self.assertEqual((reply.status, reply.getheader("Location")), (301, "/add/"))
        c.conn.request("GET", "/get//k/../k?rev=0")
        reply = c.conn.getresponse()
        reply.read()
        self.assertEqual((reply.status, reply.getheader("Location")), (301, "/get/k?rev=0"))

    def test_tree_and_version(self):
        c = self.client
        status, ctype, body = c.request("GET", "/tree/?anything=1")
        self.assertEqual((status, ctype), (200, TEXT))
        rows = json.loads(body)
        self.assertTrue(rows[0]["is_root_node"])
        self.assertReply(c.request("GET", "/version/"), 200, VERSION)
        self.assertReply(c.request("GET", "/version/?x=1", None), 200, VERSION)

    def test_route_log_lines(self):
        log = self.ws.log_text()
        lines = [f"Initialize chain container for route -> /{r}/" for r in ("add", "get", "del", "tree", "version")]
        lines += [f"Set controller into route -> /{r}/" for r in ("add", "get", "del", "tree", "version")]
        positions = [log.find(line) for line in lines]
        self.assertNotIn(-1, positions, log[:3000])
        self.assertEqual(positions, sorted(positions))

    def test_concurrent_appends_to_one_key_get_every_number_once(self):
        numbers = []
        lock = threading.Lock()
        failures = []

        def post(worker):
            client = Client(self.ws.port, timeout=30)
            try:
                for i in range(50):
                    status, _, body = client.add("hot", json.dumps({"worker": worker, "i": i}))
                    if status != 201:
                        failures.append(body)
                        continue
                    with lock:
                        numbers.append(json.loads(body)["new_revision_number"])
            finally:
                client.close()

        threads = [threading.Thread(target=post, args=(w,)) for w in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(failures, [])
        self.assertEqual(sorted(numbers), list(range(800)))
        with open(os.path.join(self.ws.warehouse, f"{node_id('hot')}.json"), "rb") as f:
            document = json.loads(f.read())
        self.assertEqual([r["rev_nbr"] for r in document["data_container"]], list(range(800)))


class EmptyTree(unittest.TestCase):
    def test_empty_tree_report(self):
        ws = Workspace()
        try:
            ws.write_settings(ws.settings())
            server = Server(ws).wait_listening()
            client = Client(ws.port)
            self.assertEqual(client.request("GET", "/tree/"), (200, TEXT, b'{"message":"The Tree is empty :("}'))
            client.close()
            server.stop()
        finally:
            ws.cleanup()


if __name__ == "__main__":
    unittest.main()
