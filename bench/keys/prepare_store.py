"""Writes the reply of the get route for each benchmark key System_Name_<n> into a directory, one
file per key, and with --search DIR the reply of the search for one member into DIR. With --post
it first stores one small document under each key through the add route, for a store that was not
loaded from node files at start-up."""

import http.client
import json
import os
import sys
import threading

WORKERS = 8
# The member that the search replies hold.
SEARCHED = "system_name"


def document(number):
    return {"system_name": f"System_Name_{number}", "system_number": number,
            "system_version": number + 0.5, "system_active": number % 2 == 0, "system_null": None}


def request(connection, method, path, body=None):
    connection.request(method, path, body=body, headers={"Content-Type": "application/json"})
    reply = connection.getresponse()
    return reply.status, reply.read()


def prepare(port, numbers, out_dir, search_dir, post, failures):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        for number in numbers:
            key = f"System_Name_{number}"
            if post:
                status, reply = request(connection, "POST", f"/add/{key}",
                                        json.dumps(document(number)).encode())
                if status != 201:
                    failures.append(f"POST {key}: {status} {reply[:200]!r}")
                    return
            status, reply = request(connection, "GET", f"/get/{key}")
            if status != 200:
                failures.append(f"GET {key}: {status} {reply[:200]!r}")
                return
            with open(os.path.join(out_dir, key), "wb") as f:
                f.write(reply)
            if search_dir:
                status, reply = request(connection, "GET", f"/get/{key}?search={SEARCHED}")
                if status != 200:
                    failures.append(f"GET {key}?search={SEARCHED}: {status} {reply[:200]!r}")
                    return
                with open(os.path.join(search_dir, key), "wb") as f:
                    f.write(reply)
    except OSError as error:
        failures.append(f"{error}")
    finally:
        connection.close()


def main():
    port, count, out_dir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    post = "--post" in sys.argv[4:]
    # With --search DIR the replies of the search for SEARCHED go there too.
    search_dir = sys.argv[sys.argv.index("--search") + 1] if "--search" in sys.argv else None
    failures = []
    workers = [threading.Thread(target=prepare,
                                args=(port, range(w, count, WORKERS), out_dir, search_dir, post,
                                      failures))
               for w in range(WORKERS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    if failures:
        print("prepare_store: " + failures[0], file=sys.stderr)
        sys.exit(1)


main()
