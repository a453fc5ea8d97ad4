"""Asks for the version route on a new connection every 20 ms until the duration has passed and
prints "probes slowest_ms over_100ms failed". Usage: probe.py <port> <seconds>"""

import socket
import sys
import time

INTERVAL = 0.02
SLOW = 0.1
TIMEOUT = 10.0


def probe(port):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as conn:
        conn.sendall(b"GET /version/ HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        reply = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            reply += chunk
    if not reply.startswith(b"HTTP/1.1 200"):
        raise OSError("reply " + repr(reply[:40]))
    return time.monotonic() - started


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    end = time.monotonic() + seconds
    probes = slow = failed = 0
    slowest = 0.0
    while time.monotonic() < end:
        try:
            took = probe(port)
            slowest = max(slowest, took)
            slow += took > SLOW
        except OSError:
            failed += 1
        probes += 1
        time.sleep(INTERVAL)
    print(f"{probes} {slowest * 1e3:.1f} {slow} {failed}")


if __name__ == "__main__":
    main()
