"""Appends <count> revisions to one key of a running server over one kept-alive connection."""

import http.client
import sys


def main():
    port, key, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    body = b'{"reading":21.5,"unit":"celsius","ok":true,"station":"north-7"}'
    for _ in range(count):
        conn.request("POST", "/add/" + key, body, {"Content-Type": "application/json"})
        reply = conn.getresponse()
        reply.read()
        if reply.status != 201:
            sys.exit(f"prepare_history: POST answered {reply.status}")
    conn.close()


if __name__ == "__main__":
    main()
