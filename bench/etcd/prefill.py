"""Stores the small document of bench/keys/post.lua under System_Name_0 .. System_Name_<count - 1>
once, in tessaran (POST /add/) or in etcd (its JSON gateway), so that reads find every key.
Usage: prefill.py tessaran|etcd <port> <count>"""

import base64
import concurrent.futures
import http.client
import json
import sys

DOCUMENT = '{"reading":21.5,"unit":"celsius","ok":true,"station":"north-7"}'
THREADS = 16


def b64(text):
    return base64.b64encode(text.encode()).decode()


def store(kind, port, keys):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Content-Type": "application/json"}
    for key in keys:
        name = f"System_Name_{key}"
        if kind == "tessaran":
            conn.request("POST", f"/add/{name}", DOCUMENT, headers)
        else:
            conn.request("POST", "/v3/kv/put", json.dumps({"key": b64(name), "value": b64(DOCUMENT)}),
                         headers)
        reply = conn.getresponse()
        body = reply.read()
        if reply.status not in (200, 201):
            raise SystemExit(f"prefill: {kind} answered {reply.status} for {name}: {body[:200]!r}")
    conn.close()


def main():
    kind, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
        list(pool.map(lambda share: store(kind, port, share),
                      [range(i, count, THREADS) for i in range(THREADS)]))


if __name__ == "__main__":
    main()
