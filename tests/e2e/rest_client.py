"""A small HTTP client for the REST interface of a running server."""

import http.client
import json
import urllib.parse


def key_path(name, api="/v1/"):
    """The target of a key: every byte but "/" and the unreserved ones percent-encoded, and the
    last "/" too of a name that ends as a key's sub-resource does."""
    path = urllib.parse.quote(name, safe="/")
    if path.endswith(("/revisions", "/compact")):
        cut = path.rindex("/")
        path = path[:cut] + "%2F" + path[cut + 1:]
    return api + "keys/" + path


def route_key(name):
    """The key segment of the key routes: "/" encoded, "&" raw (they refuse "%26")."""
    return urllib.parse.quote(name, safe="&")


class Reply:
    def __init__(self, response):
        self.status = response.status
        self.headers = {k.lower(): v for k, v in response.getheaders()}
        self.body = response.read()

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        return self.headers.get(name.lower())

    def error(self):
        """(status, code, key) of an error reply, checking its shape."""
        value = self.json()
        assert set(value) == {"code", "message", "key"}, value
        assert self.header("content-type") == "application/json", self.headers
        return self.status, value["code"], value["key"]


class RestClient:
    def __init__(self, port, timeout=20):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)

    def request(self, method, target, body=None, headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        payload = body.encode() if isinstance(body, str) else body
        self.conn.putrequest(method, target, skip_accept_encoding=True)
        fields = dict(headers or {})
        if payload is not None:
            fields.setdefault("Content-Type", "application/json")
            fields["Content-Length"] = str(len(payload))
        for name, value in fields.items():
            if value is not None:  # None: leave the field out
                self.conn.putheader(name, value)
        self.conn.endheaders(payload)
        return Reply(self.conn.getresponse())

    def put(self, name, doc, headers=None):
        return self.request("PUT", key_path(name), json.dumps(doc), headers)

    def get(self, name, query="", headers=None):
        return self.request("GET", key_path(name) + query, None, headers)

    def delete(self, name, headers=None):
        return self.request("DELETE", key_path(name), None, headers)

    def txn(self, operations):
        return self.request("POST", "/v1/txn", {"operations": operations})

    def close(self):
        self.conn.close()
