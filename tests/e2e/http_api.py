"""A small HTTP client for the key routes of a running server."""

import http.client
import json


class Client:
    def __init__(self, port, timeout=10):
        self.port = port
        self.timeout = timeout
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)

    def request(self, method, target, body=None, headers=None):
        """Sends a raw target and returns (status, content type, body bytes)."""
        self.conn.putrequest(method, target, skip_accept_encoding=True)
        payload = body.encode() if isinstance(body, str) else body
        for name, value in (headers or {}).items():
            self.conn.putheader(name, value)
        if payload is not None:
            self.conn.putheader("Content-Length", str(len(payload)))
        self.conn.endheaders(payload)
        reply = self.conn.getresponse()
        return reply.status, reply.getheader("Content-Type"), reply.read()

    def add(self, key_target, body):
        return self.request("POST", "/add/" + key_target, body)

    def get(self, key_target):
        return self.request("GET", "/get/" + key_target)

    def delete(self, key_target, key_name, confirm=True):
        return self.request("DELETE", "/del/" + key_target,
                            json.dumps({"key_name": key_name, "confirm_delete": confirm}))

    def close(self):
        self.conn.close()


def html_safe(text):
    """JSON text with "<", ">" and "&" escaped the way the server writes them."""
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def error_body(status, description, message):
    return html_safe(json.dumps({"status_code": status, "description": description,
                                 "original_error_message": message}, separators=(",", ":"),
                                ensure_ascii=False)).encode()


def added_body(revision):
    return ('{"status_code":201,"description":"Operation successfully finished",'
            f'"new_revision_number":{revision}}}').encode()
