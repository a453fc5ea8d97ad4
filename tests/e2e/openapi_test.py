"""docs/openapi.yaml: linted by the OpenAPI linter, and every request example of it sent to a real
server, each reply checked against the document: a documented status, a body its schema allows."""

import json
import os
import subprocess
import unittest
import urllib.parse

from harness import Server, Workspace
from rest_client import RestClient
from schema_check import problems

SOURCE = os.environ.get("TESSARAN_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
DOCUMENT = os.path.join(SOURCE, "docs", "openapi.yaml")
LINT_DIR = os.path.join(SOURCE, "docs", "lint")
REDOCLY = os.path.join(LINT_DIR, "node_modules", ".bin", "redocly")
SETTINGS = {"api_path": "/v1/", "ctrl_keys_path": "/keys/", "ctrl_revisions_path": "/revisions/",
            "ctrl_health_path": "/health", "ctrl_metrics_path": "/metrics"}
# Reads first, so that the writes and deletes of the examples find the keys the fixture stored.
METHOD_ORDER = ["get", "head", "post", "put", "delete"]


# The linter works offline: no usage reports, no look-up of newer versions.
QUIET = {"REDOCLY_TELEMETRY": "off", "REDOCLY_SUPPRESS_UPDATE_NOTICE": "true"}


def redocly(*args, cwd=LINT_DIR):
    if not os.access(REDOCLY, os.X_OK):
        raise AssertionError(f"{REDOCLY} is missing: scripts/install-deps.sh installs it (npm ci)")
    return subprocess.run([REDOCLY, *args], cwd=cwd, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, **QUIET))


def dereferenced(root):
    """The document as JSON with every $ref resolved."""
    out = os.path.join(root, "openapi.json")
    done = redocly("bundle", "--dereferenced", "--ext", "json", "-o", out, DOCUMENT)
    if done.returncode != 0:
        raise AssertionError(done.stdout + done.stderr)
    with open(out) as f:
        return json.load(f)


def example_values(content):
    """The named examples of a media type, or its single example."""
    if "examples" in content:
        return {name: e["value"] for name, e in content["examples"].items()}
    return {"example": content["example"]} if "example" in content else {}


def requests_of(path, method, operation, shared):
    """One request per request-body example (one without a body when there is none), with the
    parameters' examples filled in."""
    target, query, headers = path, {}, {}
    for parameter in shared + operation.get("parameters", []):
        if "example" not in parameter:
            continue
        value = str(parameter["example"])
        if parameter["in"] == "path":
            target = target.replace("{" + parameter["name"] + "}", urllib.parse.quote(value, safe="/&"))
        elif parameter["in"] == "query":
            query[parameter["name"]] = value
        elif parameter["in"] == "header":
            headers[parameter["name"]] = value
    if query:
        target += "?" + urllib.parse.urlencode(query)
    body = operation.get("requestBody", {}).get("content", {}).get("application/json")
    examples = example_values(body) if body else {}
    if not examples:
        return [(method.upper(), target, None, headers, "no body")]
    return [(method.upper(), target, json.dumps(v), headers, name) for name, v in examples.items()]


class Document(unittest.TestCase):
    def test_lint(self):
        done = redocly("lint", "--config", os.path.join(LINT_DIR, "redocly.yaml"), DOCUMENT)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class Examples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()
        cls.document = dereferenced(cls.ws.root)
        cls.ws.write_settings(cls.ws.settings(**SETTINGS))
        cls.server = Server(cls.ws).wait_listening()
        cls.seed()

    @classmethod
    def seed(cls):
        rest = RestClient(cls.ws.port)
        try:
            for i in range(3):
                rest.put("notes/1", {"title": "groceries", "i": i})
            for i in range(4):
                rest.put("sensors/7", {"reading": i})
            rest.put("drafts/transfer", {"from": "alice"})
            rest.put("accounts/alice", {"balance": 100})
            rest.request("POST", "/add/memo", '{"text":"first"}')
        finally:
            rest.close()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.ws.cleanup()

    def test_response_examples_fit_their_schemas(self):
        for path, item in self.document["paths"].items():
            for method, operation in item.items():
                if method not in METHOD_ORDER:
                    continue
                for status, response in operation["responses"].items():
                    for media in response.get("content", {}).values():
                        for name, value in example_values(media).items():
                            with self.subTest(path=path, method=method, status=status, example=name):
                                self.assertEqual(problems(value, media.get("schema", {})), [])

    def test_every_request_example_against_the_server(self):
        sent = 0
        rest = RestClient(self.ws.port)
        paths = self.document["paths"]
        for method in METHOD_ORDER:
            for path, item in paths.items():
                if method not in item:
                    continue
                for request in requests_of(path, method, item[method], item.get("parameters", [])):
                    with self.subTest(request=request[:2], example=request[4]):
                        self.check_reply(rest, item[method], *request[:4])
                        sent += 1
        rest.close()
        self.assertGreaterEqual(sent, 15)

    def check_reply(self, rest, operation, method, target, body, headers):
        reply = rest.request(method, target, body, headers)
        responses = operation["responses"]
        self.assertIn(str(reply.status), responses, reply.body)
        for name, header in responses[str(reply.status)].get("headers", {}).items():
            if header.get("required"):
                self.assertIsNotNone(reply.header(name), name)
        content = responses[str(reply.status)].get("content", {})
        if not content or method == "HEAD":
            return
        media = reply.header("content-type").split(";")[0]
        self.assertIn(media, content)
        schema = content[media].get("schema", {})
        if media == "application/json":
            self.assertEqual(problems(json.loads(reply.body), schema), [], reply.body)
        elif "contentSchema" in schema:
            self.assertEqual(problems(json.loads(reply.body), schema["contentSchema"]), [],
                             reply.body)


if __name__ == "__main__":
    unittest.main()
