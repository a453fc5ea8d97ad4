"""Stores the bench keys in a tessaran server: one revision of System_Name_0 .. <count - 1>, and
<history> revisions of History_Key. Usage: prefill.py <port> <count> <history>"""

import http.client
import sys
import threading

BODY = b'{"reading":21.5,"unit":"celsius","ok":true,"station":"north-7"}'


def post(port, targets):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for target in targets:
        conn.request("POST", target, BODY, {"Content-Type": "application/json"})
        reply = conn.getresponse()
        reply.read()
        if reply.status != 201:
            raise SystemExit(f"prefill: {target} answered {reply.status}")
    conn.close()


def main():
    port, count, history = (int(a) for a in sys.argv[1:4])
    keys = [f"/add/System_Name_{k}" for k in range(count)]
    workers = [threading.Thread(target=post, args=(port, keys[w::8])) for w in range(8)]
    for w in workers:
        w.start()
    post(port, ["/add/History_Key"] * history)
    for w in workers:
        w.join()


main()
