"""Load for a set of servers sharing one store: writers spread over the servers and readers on
each, every reply recorded with its times, and the unavailability window of writes around a fault."""

import http.client
import json
import random
import threading
import time

KEYS = [f"k{n:02d}" for n in range(16)]
WRITERS = 16
READERS = 4
WRITER_PAUSE = 0.05
# A write slower than this counts as delayed: the unavailability window starts with it.
DELAYED = 0.5
# No request may wait longer than this (the driver's bound with room to spare).
CLIENT_TIMEOUT = 60


def canonical(text):
    return json.dumps(json.loads(text), separators=(",", ":"), sort_keys=True)


class Connection:
    """One keep-alive connection to a server, made anew after an error."""

    def __init__(self, port, timeout=CLIENT_TIMEOUT):
        self.port = port
        self.timeout = timeout
        self.conn = None

    def request(self, method, target, body=None):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        try:
            self.conn.request(method, target, body=body)
            reply = self.conn.getresponse()
            return reply.status, reply.read()
        except (OSError, http.client.HTTPException):
            self.close()
            raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class Load:
    """Writers spread over the servers and readers on each, recording every reply."""

    def __init__(self, ports):
        self.ports = ports
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.writes = []  # (started, ended, status, key, revision, body)
        self.reads = []  # (started, ended, status)
        self.failures = []  # (status, reply or error) of the requests that did not succeed
        self.threads = [threading.Thread(target=self.write, args=(n,), daemon=True) for n in range(WRITERS)]
        self.threads += [threading.Thread(target=self.read, args=(n,), daemon=True) for n in range(READERS)]
        for thread in self.threads:
            thread.start()

    def write(self, writer):
        connection = Connection(self.ports[writer % len(self.ports)])
        chooser = random.Random(writer)
        number = 0
        while not self.stop.is_set():
            key = chooser.choice(KEYS)
            body = json.dumps({"writer": writer, "n": number, "at": time.time()})
            number += 1
            started = time.monotonic()
            try:
                status, reply = connection.request("POST", f"/add/{key}", body)
            except (OSError, http.client.HTTPException) as error:
                status, reply = None, str(error).encode()
            ended = time.monotonic()
            revision = json.loads(reply)["new_revision_number"] if status == 201 else None
            with self.lock:
                self.writes.append((started, ended, status, key, revision, canonical(body)))
                if status != 201:
                    self.failures.append((status, reply[:300].decode(errors="replace")))
            time.sleep(WRITER_PAUSE)
        connection.close()

    def read(self, reader):
        connection = Connection(self.ports[reader % len(self.ports)])
        chooser = random.Random(1000 + reader)
        while not self.stop.is_set():
            started = time.monotonic()
            try:
                status, reply = connection.request("GET", f"/get/{chooser.choice(KEYS)}")
            except (OSError, http.client.HTTPException) as error:
                status, reply = None, str(error).encode()
            with self.lock:
                self.reads.append((started, time.monotonic(), status))
                if status not in (200, 404):
                    self.failures.append((status, reply[:300].decode(errors="replace")))
            time.sleep(WRITER_PAUSE)
        connection.close()

    def acknowledged_since(self, moment):
        with self.lock:
            return any(w[2] == 201 and w[0] >= moment for w in self.writes)

    def finish(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(CLIENT_TIMEOUT + 10)
        return [thread for thread in self.threads if thread.is_alive()]


def unavailability(writes, fault_at):
    """The longest stretch after the fault without an acknowledged write, from the first failed or
    delayed write in it to the first acknowledged one after it (0 when none failed or was delayed)."""
    acknowledged = sorted(w[1] for w in writes if w[2] == 201)
    before = [t for t in acknowledged if t <= fault_at]
    marks = ([before[-1]] if before else [fault_at]) + [t for t in acknowledged if t > fault_at]
    if len(marks) < 2:
        return float("inf")
    longest = max(zip(marks, marks[1:]), key=lambda gap: gap[1] - gap[0])
    troubled = [w[0] for w in writes
                if (w[2] != 201 or w[1] - w[0] > DELAYED) and longest[0] <= w[1] and w[0] <= longest[1]]
    if not troubled:
        return 0.0
    return longest[1] - max(longest[0], min(troubled))
