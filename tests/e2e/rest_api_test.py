"""The REST interface under api_path over real HTTP: every route and error, key names, both
interfaces on the same keys, transactions and compaction, and the guards every route has."""

import json
import os
import threading
import unittest
import urllib.parse

from harness import Server, Workspace
from http_api import Client
from rest_client import RestClient, key_path, route_key

API = {"api_path": "/v1/", "ctrl_keys_path": "/keys/", "ctrl_revisions_path": "/revisions/",
       "conditional_writes": "true"}
# The request header limit is 1 MiB; a request line this long still fits beside the fields.
LONGEST_KEY = (1 << 20) - 4096


class RestServer(unittest.TestCase):
    settings = API

    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()
        cls.ws.write_settings(cls.ws.settings(**cls.settings))
        cls.server = Server(cls.ws).wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.ws.cleanup()

    def setUp(self):
        self.rest = RestClient(self.ws.port)
        self.routes = Client(self.ws.port)

    def tearDown(self):
        self.rest.close()
        self.routes.close()


class Routes(RestServer):
    def test_every_route_and_error(self):
        r = self.rest
        self.assertEqual(r.put("table/a", {"n": 1}).status, 201)
        self.assertEqual(r.put("table/a", {"n": 2}).status, 201)
        cases = [
            # method, target, body, headers -> status, code (None: not an error reply)
            ("GET", "/v1/keys/table/a", None, {}, 200, None),
            ("GET", "/v1/keys/table/a?revision=0", None, {}, 200, None),
            ("GET", "/v1/keys/table/a?revision=2", None, {}, 404, "revision_not_found"),
            ("GET", "/v1/keys/table/a?revision=-1", None, {}, 400, "invalid_query"),
            ("GET", "/v1/keys/table/a?revision=x", None, {}, 400, "invalid_query"),
            ("GET", "/v1/keys/table/a?rev=1", None, {}, 400, "invalid_query"),
            ("GET", "/v1/keys/table/a?revision=0&revision=1", None, {}, 400, "invalid_query"),
            ("GET", "/v1/keys/table/a?%zz=1", None, {}, 400, "invalid_query"),
            ("GET", "/v1/keys/table/none", None, {}, 404, "key_not_found"),
            ("GET", "/v1/keys/%zz", None, {}, 400, "invalid_key"),
            ("GET", "/v1/keys/%20", None, {}, 400, "invalid_key"),
            ("GET", "/v1/keys/table/a", None, {"If-None-Match": "nonsense"}, 400, "invalid_condition"),
            ("PUT", "/v1/keys/table/b", "[1]", {}, 400, "invalid_document"),
            ("PUT", "/v1/keys/table/b", "{", {}, 400, "invalid_document"),
            ("PUT", "/v1/keys/table/b", "", {}, 400, "invalid_document"),
            ("PUT", "/v1/keys/table/b", "{}", {"Content-Type": "text/plain"}, 415, "unsupported_media_type"),
            ("PUT", "/v1/keys/table/b", "{}", {"Content-Type": "application/merge-patch+json"}, 201, None),
            ("PUT", "/v1/keys/table/b", "{}", {"If-Match": '"9-0"'}, 412, "precondition_failed"),
            ("PUT", "/v1/keys/table/b", "{}", {"If-Match": "bad"}, 400, "invalid_condition"),
            ("PUT", "/v1/keys/table/a/revisions", "{}", {}, 405, "method_not_allowed"),
            ("PATCH", "/v1/keys/table/a", "{}", {}, 405, "method_not_allowed"),
            ("POST", "/v1/keys/table/a", "{}", {}, 405, "method_not_allowed"),
            ("DELETE", "/v1/keys/table/none", None, {}, 404, "key_not_found"),
            ("DELETE", "/v1/keys/table/b", None, {"If-Match": '"0-0"'}, 412, "precondition_failed"),
            ("GET", "/v1/keys", None, {}, 200, None),
            ("GET", "/v1/keys?limit=0", None, {}, 400, "invalid_query"),
            ("GET", "/v1/keys?include_docs=yes", None, {}, 400, "invalid_query"),
            ("GET", "/v1/keys?prefx=a", None, {}, 400, "invalid_query"),
            ("DELETE", "/v1/keys", None, {}, 405, "method_not_allowed"),
            ("GET", "/v1/keys/table/a/revisions", None, {}, 200, None),
            ("GET", "/v1/keys/table/a/revisions?from=-1", None, {}, 400, "invalid_query"),
            ("GET", "/v1/keys/table/none/revisions", None, {}, 404, "key_not_found"),
            ("POST", "/v1/keys/table/a/compact", None, {}, 400, "invalid_query"),
            ("POST", "/v1/keys/table/a/compact?before=5", None, {}, 400, "invalid_query"),
            ("POST", "/v1/keys/table/none/compact?before=1", None, {}, 404, "key_not_found"),
            ("GET", "/v1/keys/table/a/compact", None, {}, 405, "method_not_allowed"),
            ("GET", "/v1/txn", None, {}, 405, "method_not_allowed"),
            ("POST", "/v1/txn", "{", {}, 400, "invalid_document"),
            ("POST", "/v1/txn", "{}", {}, 400, "invalid_batch"),
            ("POST", "/v1/txn", '{"operations":[]}', {}, 400, "invalid_batch"),
            ("POST", "/v1/txn", '{"operations":[{"op":"get","key":"x"}]}', {}, 400, "invalid_batch"),
            ("POST", "/v1/txn", '{"operations":[{"op":"put","key":"x"}]}', {}, 400, "invalid_batch"),
            ("POST", "/v1/txn", '{"operations":[{"op":"put","key":" ","doc":{}}]}', {}, 400, "invalid_batch"),
            ("POST", "/v1/txn", '{"operations":[{"op":"put","key":"x","doc":1}]}', {}, 400, "invalid_batch"),
            ("POST", "/v1/txn", '{"operations":[{"op":"put","key":"x","doc":{},"if":1}]}', {}, 400, "invalid_batch"),
            ("POST", "/v1/txn", '{"operations":[{"op":"put","key":"x","doc":{},"if_match":"x"}]}', {}, 400, "invalid_batch"),
            ("POST", "/v1/txn", '{"operations":[{"op":"delete","key":"x","doc":{}}]}', {}, 400, "invalid_batch"),
            ("POST", "/v1/txn", '{"operations":[{"op":"delete","key":"table/none"}]}', {}, 409, "key_not_found"),
            ("POST", "/v1/txn", '{"operations":[{"op":"put","key":"x","doc":{}},{"op":"delete","key":"x"}]}', {}, 400, "invalid_batch"),
            ("POST", "/v1/txn", "{}", {"Content-Type": "text/csv"}, 415, "unsupported_media_type"),
            ("GET", "/v1/", None, {}, 404, "route_not_found"),
            ("GET", "/v1/other", None, {}, 404, "route_not_found"),
        ]
        for method, target, body, headers, status, code in cases:
            with self.subTest(method=method, target=target, headers=headers):
                reply = r.request(method, target, body, headers)
                self.assertEqual(reply.status, status, reply.body)
                if code is not None:
                    self.assertEqual(reply.error()[1], code)
                if status == 405:
                    self.assertTrue(reply.header("allow"))

    def test_error_messages(self):
        r = self.rest
        r.put("texts/a", {})
        cases = [
            ("GET", "/v1/keys/texts/none", None, {},
             {"code": "key_not_found", "message": "The key does not exist", "key": "texts/none"}),
            ("GET", "/v1/keys/texts/a?revision=7", None, {},
             {"code": "revision_not_found", "message": "The key has no revision 7; it holds 0 - 0",
              "key": "texts/a"}),
            ("PATCH", "/v1/keys/texts/a", None, {},
             {"code": "method_not_allowed",
              "message": "PATCH is not allowed here; allowed: GET, HEAD, PUT, DELETE", "key": None}),
            ("GET", "/v1/nothing?x=1", None, {},
             {"code": "route_not_found", "message": "Nothing is served at /v1/nothing", "key": None}),
            ("PUT", "/v1/keys/texts/a", "[]", {},
             {"code": "invalid_document", "message": "The document must be a JSON object or null, not an array",
              "key": "texts/a"}),
            ("PUT", "/v1/keys/texts/a", "{}", {"Content-Type": "text/plain"},
             {"code": "unsupported_media_type",
              "message": 'Content-Type "text/plain" is not application/json', "key": "texts/a"}),
            ("DELETE", "/v1/keys/texts/a", None, {"If-Match": '"0-x"'},
             {"code": "precondition_failed", "key": "texts/a",
              "message": "The newest revision of the key is " + r.get("texts/a").header("etag")}),
            ("POST", "/v1/txn", '{"operations":[{"op":"put","key":"texts/b"}]}', {},
             {"code": "invalid_batch", "message": 'Operation 0: "doc" of a put must be a JSON object or null',
              "key": "texts/b"}),
            ("POST", "/v1/keys/texts/a/compact", None, {},
             {"code": "invalid_query", "message": "before=N is required: the first revision to keep",
              "key": "texts/a"}),
        ]
        for method, target, body, headers, expected in cases:
            with self.subTest(method=method, target=target):
                self.assertEqual(r.request(method, target, body, headers).json(), expected)

    def test_too_many_operations(self):
        ops = [{"op": "put", "key": f"many/{i}", "doc": {}} for i in range(1001)]
        reply = self.rest.txn(ops)
        self.assertEqual(reply.error(), (400, "invalid_batch", None))
        self.assertEqual(self.rest.get("many/0").status, 404)

    def test_key_reply_headers_and_conditional_reads(self):
        r = self.rest
        stored = r.put("heads", {"b": 1, "a": [1, 2]})
        self.assertEqual((stored.status, stored.json()), (201, {"key": "heads", "revision": 0}))
        tag = stored.header("etag")
        got = r.get("heads")
        self.assertEqual(got.body, b'{"a":[1,2],"b":1}')
        self.assertEqual((got.header("etag"), got.header("tessaran-revision")), (tag, "0"))
        self.assertRegex(got.header("tessaran-created-at"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")
        head = r.request("HEAD", key_path("heads"))
        self.assertEqual((head.status, head.body, head.header("etag")), (200, b"", tag))
        for field in (tag, f"W/{tag}", '"x", ' + tag, "*"):
            with self.subTest(field=field):
                reply = r.get("heads", headers={"If-None-Match": field})
                self.assertEqual((reply.status, reply.body, reply.header("etag")), (304, b"", tag))
        self.assertEqual(r.get("heads", headers={"If-None-Match": '"0-x"'}).status, 200)
        self.assertEqual(r.get("heads", "?revision=0").header("etag"), tag)

    def test_optimistic_concurrency(self):
        r = self.rest
        created = r.put("occ", {"v": 1}, {"If-None-Match": "*"})
        self.assertEqual(created.status, 201)
        self.assertEqual(r.put("occ", {"v": 9}, {"If-None-Match": "*"}).error(),
                         (412, "precondition_failed", "occ"))
        tag = created.header("etag")
        self.assertEqual(r.put("occ", {"v": 2}, {"If-Match": tag}).status, 201)
        self.assertEqual(r.put("occ", {"v": 3}, {"If-Match": tag}).error()[0], 412)
        self.assertEqual(r.delete("occ", {"If-Match": tag}).error()[0], 412)
        newest = r.get("occ").header("etag")
        self.assertEqual(r.delete("occ", {"If-Match": newest}).status, 204)
        self.assertEqual(r.delete("occ").error(), (404, "key_not_found", "occ"))
        self.assertEqual(r.get("occ").error(), (404, "key_not_found", "occ"))
        again = r.put("occ", {"v": 1})
        self.assertEqual(again.json()["revision"], 0)
        self.assertNotEqual(again.header("etag"), tag, "a clear brought an old tag back")

    def test_listing_pages_with_documents(self):
        r = self.rest
        names = [f"page/{i}" for i in range(5)]
        for i, name in enumerate(names):
            r.put(name, {"i": i})
        r.put("pagex", {"outside": True})
        seen, after = [], None
        while True:
            query = {"prefix": "page/", "limit": "2", "include_docs": "true"}
            if after is not None:
                query["after"] = after
            page = r.request("GET", "/v1/keys?" + urllib.parse.urlencode(query)).json()
            seen += [(k["key"], k["doc"], k["revision"]) for k in page["keys"]]
            self.assertLessEqual(len(page["keys"]), 2)
            if not page["more"]:
                self.assertIsNone(page["next_after"])
                break
            after = page["next_after"]
        self.assertEqual(seen, [(n, {"i": i}, 0) for i, n in enumerate(names)])
        plain = r.request("GET", "/v1/keys?prefix=page/&limit=1").json()["keys"][0]
        self.assertNotIn("doc", plain)

    def test_revisions_with_documents_and_compaction(self):
        r = self.rest
        for i in range(6):
            r.put("hist/k", {"i": i})
        page = r.request("GET", key_path("hist/k") + "/revisions?from=2&limit=3&include_docs=true").json()
        self.assertEqual([(x["revision"], x["doc"]) for x in page["revisions"]],
                         [(2, {"i": 2}), (3, {"i": 3}), (4, {"i": 4})])
        self.assertEqual((page["first"], page["newest"], page["more"]), (0, 5, True))
        tags = {x["revision"]: x["etag"] for x in page["revisions"]}
        self.assertEqual(tags[3], r.get("hist/k", "?revision=3").header("etag"))
        compacted = r.request("POST", key_path("hist/k") + "/compact?before=4")
        self.assertEqual((compacted.status, compacted.json()), (200, {"key": "hist/k", "first": 4}))
        self.assertEqual(r.get("hist/k", "?revision=3").error(), (410, "revision_compacted", "hist/k"))
        self.assertEqual(r.get("hist/k", "?revision=4").json(), {"i": 4})
        status, _, body = self.routes.get(route_key("hist/k") + "?rev=3")
        self.assertEqual(status, 400)
        self.assertIn("4 - 5", json.loads(body)["original_error_message"])
        page = r.request("GET", key_path("hist/k") + "/revisions").json()
        self.assertEqual([x["revision"] for x in page["revisions"]], [4, 5])
        self.assertEqual(r.put("hist/k", {"i": 6}).json()["revision"], 6)

    def test_transactions(self):
        r = self.rest
        r.put("acct/a", {"balance": 100})
        tag = r.get("acct/a").header("etag")
        done = r.txn([{"op": "put", "key": "acct/a", "doc": {"balance": 70}, "if_match": tag},
                      {"op": "put", "key": "acct/b", "doc": {"balance": 30}, "if_none_match": "*"},
                      {"op": "put", "key": "acct/log", "doc": None}])
        self.assertEqual(done.status, 200, done.body)
        self.assertEqual(done.json(), {"results": [{"key": "acct/a", "revision": 1},
                                                   {"key": "acct/b", "revision": 0},
                                                   {"key": "acct/log", "revision": 0}]})
        stale = r.txn([{"op": "put", "key": "acct/b", "doc": {"balance": 0}},
                       {"op": "put", "key": "acct/a", "doc": {"balance": 0}, "if_match": tag}])
        self.assertEqual(stale.error(), (409, "compare_failed", "acct/a"))
        self.assertEqual(r.get("acct/b").json(), {"balance": 30}, "a refused batch left a part")
        cleared = r.txn([{"op": "delete", "key": "acct/log", "if_match": "*"},
                         {"op": "put", "key": "acct/b", "doc": {"balance": 31}}])
        self.assertEqual(cleared.json()["results"][0], {"key": "acct/log", "revision": None})
        self.assertEqual(r.get("acct/log").status, 404)
        self.assertEqual(self.routes.get(route_key("acct/b"))[2], b'{"balance":31}')

    def test_concurrent_transactions_on_overlapping_keys(self):
        keys = [f"storm/{i}" for i in range(4)]
        failures = []

        def client(n):
            rest = RestClient(self.ws.port)
            try:
                for round_ in range(15):
                    pair = [keys[(n + round_) % 4], keys[(n + round_ + 1) % 4]]
                    ops = [{"op": "put", "key": k, "doc": {"by": n, "round": round_}} for k in pair]
                    reply = rest.txn(ops)
                    if reply.status != 200:
                        failures.append(reply.body)
            finally:
                rest.close()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(failures, [])
        total = sum(self.rest.get(k).json() is not None and
                    int(self.rest.get(k).header("tessaran-revision")) + 1 for k in keys)
        self.assertEqual(total, 8 * 15 * 2)


class KeyNames(RestServer):
    NAMES = ["plain", "note/2", "a/b/c", "trailing/",
             "amp&ersand", "q?mark", "hash#tag", "sp ace", "plus+sign", "pct%25", "100%",
             "ümlaut/日本", "emoji😀", "ends/revisions", "ends/compact", "semi;colon", "eq=ual"]

    def test_both_interfaces_see_the_same_keys(self):
        for i, name in enumerate(self.NAMES):
            with self.subTest(name=name):
                doc = {"name": name, "i": i}
                self.assertEqual(self.rest.put(name, doc).status, 201)
                status, _, body = self.routes.get(route_key(name))
                self.assertEqual((status, json.loads(body)), (200, doc))
                status, _, _ = self.routes.add(route_key(name), json.dumps({"second": i}))
                self.assertEqual(status, 201)
                got = self.rest.get(name)
                self.assertEqual((got.json(), got.header("tessaran-revision")), ({"second": i}, "1"))
        listed = self.rest.request("GET", "/v1/keys?limit=1000").json()["keys"]
        self.assertTrue(set(self.NAMES) <= {k["key"] for k in listed})

    def test_names_with_dot_segments(self):
        # The key routes redirect these (decoded, their paths are not clean); the REST interface
        # serves them as named.
        for name in ("x/./y", "x/../y", "..", "./", "/leading", "a//b"):
            with self.subTest(name=name):
                self.assertEqual(self.rest.put(name, {"n": name}).status, 201)
                self.assertEqual(self.rest.get(name).json(), {"n": name})
                self.assertEqual(self.routes.get(route_key(name))[0], 301)

    def test_tags_and_clears_across_interfaces(self):
        name, target = "mixed/k", route_key("mixed/k")
        tag = self.rest.put(name, {"v": 1}).header("etag")
        self.assertEqual(self.routes.request("GET", "/get/" + target), (200, "application/json", b'{"v":1}'))
        self.routes.conn.request("GET", "/get/" + target)
        self.assertEqual(self.routes.conn.getresponse().getheader("ETag"), tag)
        self.routes.conn.close()
        status, _, _ = self.routes.request("POST", "/add/" + target, '{"v":2}', {"If-Match": tag})
        self.assertEqual(status, 201)
        self.assertEqual(self.rest.put(name, {"v": 3}, {"If-Match": tag}).error()[0], 412)
        self.assertEqual(self.routes.delete(target, name)[0], 200)
        self.assertEqual(self.rest.get(name).error(), (404, "key_not_found", name))
        self.assertEqual(self.rest.request("GET", "/v1/keys?prefix=mixed/").json()["keys"], [])
        self.routes.add(target, '{"v":4}')
        self.assertEqual(self.rest.delete(name).status, 204)
        self.assertEqual(self.routes.get(target)[0], 400)
        revisions = json.loads(self.routes.request("GET", "/revisions/" + target)[2])
        self.assertEqual(revisions["revision_count"], 0)

    def test_percent_encoded_slash_is_a_slash_of_the_name(self):
        self.rest.request("PUT", "/v1/keys/enc%2Fslash", "{\"e\":1}")
        self.assertEqual(self.rest.get("enc/slash").json(), {"e": 1})
        self.rest.request("PUT", "/v1/keys/named%2Frevisions", "{\"r\":1}")
        self.assertEqual(self.rest.request("GET", "/v1/keys/named%2Frevisions").json(), {"r": 1})
        listing = self.rest.request("GET", "/v1/keys/named/revisions").json()
        self.assertEqual(self.rest.request("GET", "/v1/keys/named").status, 404)
        self.assertEqual(listing["code"], "key_not_found")

    def test_names_that_are_not_utf8(self):
        self.assertEqual(self.rest.request("PUT", "/v1/keys/raw%FFbyte", "{}").status, 201)
        listed = self.rest.request("GET", "/v1/keys?prefix=raw").json()["keys"]
        self.assertEqual([(k["key"], k.get("key_encoding")) for k in listed], [("raw%FFbyte", "percent")])
        self.assertEqual(self.rest.request("GET", "/v1/keys/" + listed[0]["key"]).status, 200)
        self.assertEqual(self.routes.get("raw%FFbyte")[0], 200)
        self.rest.request("PUT", "/v1/keys/raw%FFbyte2", "{}")
        page = self.rest.request("GET", "/v1/keys?prefix=raw&limit=1").json()
        self.assertEqual((page["next_after"], page["next_after_encoding"]), ("raw%FFbyte", "percent"))
        rest = self.rest.request("GET", "/v1/keys?prefix=raw&limit=1&after=" + page["next_after"]).json()
        self.assertEqual([k["key"] for k in rest["keys"]], ["raw%FFbyte2"])

    def test_escapes_decoded_once(self):
        self.rest.request("PUT", "/v1/keys/twice%252F", "{}")
        names = {k["key"] for k in self.rest.request("GET", "/v1/keys?prefix=twice").json()["keys"]}
        self.assertEqual(names, {"twice%2F"})

    def test_longest_key_of_the_key_routes(self):
        # The request header limit bounds a key: find the longest one the add route takes. The
        # bytes read with the header count towards the limit, so every write sends the same body.
        body = '{"long":1}'
        shortest, longest = LONGEST_KEY, 1 << 20
        while shortest < longest:
            middle = (shortest + longest + 1) // 2
            if self.routes.add("L" * middle, body)[0] == 201:
                shortest = middle
            else:
                longest = middle - 1
            self.routes.close()
        name = "L" * longest
        self.assertEqual(self.rest.get(name).json(), {"long": 1})
        self.assertEqual(self.rest.request("HEAD", key_path(name)).status, 200)
        # "PUT /v1/keys/" is three bytes longer than "POST /add/": with the same fields (no
        # Content-Type) the longest key writable here is three bytes shorter.
        bare = {"Content-Type": None}
        self.assertEqual(self.rest.request("PUT", key_path(name[:-3]), body, bare).status, 201)
        self.assertEqual(self.routes.get(name[:-3])[2], b'{"long":1}')
        self.assertEqual(self.rest.request("PUT", key_path(name[:-2]), body, bare).status, 431)

    def test_key_beyond_the_header_limit(self):
        name = "L" * (1 << 20)
        self.assertEqual(self.rest.put(name, {}).status, 431)


class WithoutApiPath(RestServer):
    settings = {}

    def test_no_route(self):
        reply = self.rest.request("GET", "/v1/keys/x")
        self.assertEqual((reply.status, reply.body), (404, b"404 page not found\n"))


class RootApiPath(unittest.TestCase):
    def test_refused_at_start(self):
        ws = Workspace()
        try:
            ws.write_settings(ws.settings(api_path="/"))
            server = Server(ws)
            self.assertEqual(server.wait_exit(), 2)
            self.assertIn("api_path must be a path below the root, such as /v1/, not /", server.stderr())
        finally:
            ws.cleanup()


class Guards(RestServer):
    settings = dict(API, cors_allow_origins="http://page.example", ctrl_metrics_path="/metrics",
                    http_max_body_bytes="1000")

    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()
        tokens = os.path.join(cls.ws.root, "tokens")
        with open(tokens, "w") as f:
            f.write("writer-token\nreader-token read\n")
        cls.ws.write_settings(cls.ws.settings(auth_token_file=tokens, **cls.settings))
        cls.server = Server(cls.ws).wait_listening()

    def test_tokens(self):
        w = {"Authorization": "Bearer writer-token"}
        ro = {"Authorization": "Bearer reader-token"}
        self.assertEqual(self.rest.put("tok", {}).status, 401)
        self.assertEqual(self.rest.put("tok", {}, ro).status, 403)
        self.assertEqual(self.rest.txn([]).status, 401)
        self.assertEqual(self.rest.put("tok", {}, w).status, 201)
        self.assertEqual(self.rest.get("tok", headers=ro).status, 200)
        self.assertEqual(self.rest.request("DELETE", key_path("tok"), None, ro).status, 403)
        self.assertEqual(self.rest.get("tok").status, 401)

    def test_cors_and_body_limit_and_metrics(self):
        w = {"Authorization": "Bearer writer-token"}
        pre = self.rest.request("OPTIONS", key_path("c"), None, {
            "Origin": "http://page.example", "Access-Control-Request-Method": "PUT"})
        self.assertEqual(pre.status, 204)
        self.assertEqual(pre.header("access-control-allow-methods"), "GET, HEAD, PUT, DELETE, POST")
        put = self.rest.put("c", {}, dict(w, Origin="http://page.example"))
        self.assertEqual(put.header("access-control-allow-origin"), "http://page.example")
        self.assertIn("ETag", put.header("access-control-expose-headers"))
        big = self.rest.put("c", {"x": "y" * 2000}, w)
        self.assertEqual(big.error(), (413, "body_too_large", None))
        self.rest = RestClient(self.ws.port)
        metrics = self.rest.request("GET", "/metrics", None, w).body.decode()
        self.assertIn('tessaran_http_requests_total{route="/v1/",status="201"}', metrics)


if __name__ == "__main__":
    unittest.main()
