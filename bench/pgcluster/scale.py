"""Servers on a highly available PostgreSQL (tests/tools/pgcluster, durable: fsync on):
- reads: GET of random keys among KEYS through 1, 2 and 4 servers on the one database, each server
  on 2 CPUs of its own, the same client (wrk, the same threads and connections in all, split over
  the servers, READ_DEPTH GETs pipelined on a connection) on the CPUs after them (goal: 4 servers
  >= 3.5x one); the servers' CPU use and reads per CPU second are given beside (a server CPU that
  is not busy tells a client or a machine that held the run back);
- writes: POST to random keys through one server on the cluster (synchronous replication) and
  through one server on one PostgreSQL with the same durability, side by side (reported);
- failover: 16 writers over two servers while the primary's PostgreSQL and Patroni are killed
  (kill -9); the time writes were unavailable, each time (goal: at most Patroni's TTL + 5 s).
Usage: scale.py <build-dir> (KEYS, SECONDS_PER_RUN, ROUNDS, FAILOVERS, CONNECTIONS, READ_DEPTH, BENCH_DIR)"""

import http.client
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "tools", "pgcluster"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "e2e"))
import pgcluster  # noqa: E402
import writeload  # noqa: E402
from postgres import Postgres  # noqa: E402

KEYS = int(os.environ.get("KEYS", "10000"))
SECONDS = int(os.environ.get("SECONDS_PER_RUN", "6"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
FAILOVERS = int(os.environ.get("FAILOVERS", "3"))
CONNECTIONS = int(os.environ.get("CONNECTIONS", "256"))
# GETs sent at a time on each connection: one wrk request per GET would make the client, not the
# servers, the limit.
READ_DEPTH = int(os.environ.get("READ_DEPTH", "8"))
BENCH_DIR = os.environ.get("BENCH_DIR", "/var/tmp")
SERVERS = 4
CPUS_PER_SERVER = 2
SCALE_GOAL = 3.5
WINDOW_ALLOWANCE = 5
PREFILL = os.path.join(here, "..", "postgres", "prefill.py")
GET_SCRIPT = os.path.join(here, "..", "keys", "get.lua")
POST_SCRIPT = os.path.join(here, "..", "keys", "post.lua")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tessaran:
    def __init__(self, binary, root, name, cpus, settings):
        self.dir = os.path.join(root, name)
        os.makedirs(os.path.join(self.dir, "logs"))
        os.makedirs(os.path.join(self.dir, "warehouse"))
        self.port = free_port()
        lines = {"http_hostname": "127.0.0.1", "http_port": self.port, "read_header_timeout": 60,
                 "read_timeout": 120, "write_timeout": 120, "tcp_idle_timeout_millsec": 600000,
                 "default_log_file": os.path.join(self.dir, "logs", "tessaran.log"), "log_max_size_mb": 0,
                 "log_max_age_days": 0, "log_write_to_console": "false",
                 "storage_target": os.path.join(self.dir, "warehouse"), "serde_driver": "postgres",
                 "ctrl_add_path": "/add/", "ctrl_get_path": "/get/", "ctrl_del_path": "/del/",
                 "ctrl_tree_path": "/tree/", "ctrl_version_path": "/version/"}
        lines.update(settings)
        config = os.path.join(self.dir, "tessaran.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.writelines(f"{key} = {value}\n" for key, value in lines.items())
        with open(os.path.join(self.dir, "stderr.txt"), "wb") as err:
            self.process = subprocess.Popen(["taskset", "-c", cpus, binary, "-config", config], cwd=self.dir,
                                            stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not self.listening():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"bench/pgcluster: server {name} did not start: {self.stderr()}")
            time.sleep(0.05)

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stderr(self):
        with open(os.path.join(self.dir, "stderr.txt"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def cpu_seconds(processes):
    ticks = 0
    for process in processes:
        with open(f"/proc/{process.pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def split(total, parts, index):
    """The index-th of `parts` shares of `total` that add up to it."""
    return total // parts + (1 if index < total % parts else 0)


def wrk(ports, client_cpus, script, threads, connections, *arguments):
    """Requests/s of wrk runs started at once, one per port, splitting threads and connections."""
    runs = []
    for index, port in enumerate(ports):
        share_threads = max(1, split(threads, len(ports), index))
        share_connections = max(share_threads, split(connections, len(ports), index))
        runs.append(subprocess.Popen(["taskset", "-c", client_cpus, "wrk", "-t", str(share_threads), "-c",
                                      str(share_connections), "-d", f"{SECONDS}s", "-s", script,
                                      f"http://127.0.0.1:{port}", "--", str(KEYS), *arguments],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
    total = 0.0
    for run in runs:
        report = run.communicate(timeout=SECONDS + 60)[0].decode()
        if "Non-2xx" in report or "Socket errors" in report:
            raise SystemExit(f"bench/pgcluster: failed requests: {report}")
        total += float(re.search(r"Requests/sec:\s+([\d.]+)", report).group(1))
    return total


def prefill(port):
    subprocess.run([sys.executable, PREFILL, str(port), str(KEYS), "0"], check=True, timeout=600)


def wait_loaded(servers):
    """Until every server holds all the keys (the followers took them in)."""
    deadline = time.monotonic() + 120
    for server in servers:
        while time.monotonic() < deadline:
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            conn.request("GET", f"/get/System_Name_{KEYS - 1}")
            status = conn.getresponse().status
            conn.close()
            if status == 200:
                break
            time.sleep(0.1)


def reads(servers, client_cpus, threads):
    results = {count: [] for count in (1, 2, SERVERS)}
    busy = {count: [] for count in results}
    for round_number in range(ROUNDS):
        order = list(results) if round_number % 2 == 0 else list(reversed(results))
        for count in order:
            processes = [s.process for s in servers[:count]]
            before, started = cpu_seconds(processes), time.monotonic()
            results[count].append(wrk([s.port for s in servers[:count]], client_cpus, GET_SCRIPT, threads,
                                      CONNECTIONS, "/get/", "-", str(READ_DEPTH)))
            elapsed = time.monotonic() - started
            busy[count].append((cpu_seconds(processes) - before) / (elapsed * count * CPUS_PER_SERVER))
    print(f"reads/s per run ({ROUNDS} rounds, order alternating): " +
          "; ".join(f"{count} server(s): " + ", ".join(f"{r:.0f}" for r in runs) for count, runs in results.items()))
    one = statistics.median(results[1])
    for count, runs in results.items():
        per_cpu = statistics.median(r / (b * count * CPUS_PER_SERVER) for r, b in zip(runs, busy[count]))
        print(f"reads, {count} server(s): {statistics.median(runs):.0f}/s, {statistics.median(runs) / one:.2f}x one, "
              f"server CPUs {statistics.median(busy[count]):.0%} busy, {per_cpu:.0f} reads per server CPU second")
    verdict = "met" if statistics.median(results[SERVERS]) >= SCALE_GOAL * one else "NOT met"
    print(f"goal {SERVERS} servers >= {SCALE_GOAL}x one: {verdict}")


def writes(cluster_server, single_server, client_cpus, threads):
    results = {"cluster": [], "one database": []}
    sides = {"cluster": cluster_server, "one database": single_server}
    for round_number in range(ROUNDS):
        order = list(sides) if round_number % 2 == 0 else list(reversed(sides))
        for side in order:
            results[side].append(wrk([sides[side].port], client_cpus, POST_SCRIPT, threads, 64))
    for side, runs in results.items():
        print(f"writes/s, one server on {side}: " + ", ".join(f"{r:.0f}" for r in runs) +
              f" (median {statistics.median(runs):.0f})")
    print("writes ratio cluster/one database: "
          f"{statistics.median(results['cluster']) / statistics.median(results['one database']):.2f}")


def failovers(cluster, servers):
    if FAILOVERS == 0:
        return
    windows = []
    for _ in range(FAILOVERS):
        cluster.wait_healthy(120)
        load = writeload.Load([s.port for s in servers])
        time.sleep(2)
        fault_at = time.monotonic()
        old = cluster.leader()
        old.kill()
        deadline = time.monotonic() + 120
        while not load.acknowledged_since(time.monotonic() - 0.2) or time.monotonic() - fault_at < 1:
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
        time.sleep(1)
        load.finish()
        old.start()
        window = writeload.unavailability(load.writes, fault_at)
        failed = [w for w in load.writes if w[2] != 201]
        windows.append(window)
        print(f"kill -9 of the primary ({old.name}): writes unavailable for {window:.2f} s, "
              f"{len(failed)} of {len(load.writes)} writes not acknowledged")
    worst = max(windows)
    limit = cluster.ttl + WINDOW_ALLOWANCE
    print(f"failover window: median {statistics.median(windows):.2f} s, worst {worst:.2f} s; goal <= TTL "
          f"{cluster.ttl} s + {WINDOW_ALLOWANCE} s: {'met' if worst <= limit else 'NOT met'}")


def main():
    binary = os.path.join(os.path.abspath(sys.argv[1]), "bin", "tessaran")
    reason = pgcluster.missing_reason()
    if reason:
        print(f"bench/pgcluster: skipped, {reason}")
        return 0
    cpus = os.cpu_count()
    needed = SERVERS * CPUS_PER_SERVER + 2
    if cpus < needed:
        print(f"bench/pgcluster: skipped, needs {needed} CPUs ({cpus} here)")
        return 0
    client_cpus = f"{SERVERS * CPUS_PER_SERVER}-{cpus - 1}"
    threads = cpus - SERVERS * CPUS_PER_SERVER
    root = tempfile.mkdtemp(prefix="pgcluster_bench.", dir=BENCH_DIR)
    servers, single, cluster = [], None, None
    try:
        cluster = pgcluster.Cluster(fsync=True, parent=BENCH_DIR)
        conninfo = cluster.write_conninfo(os.path.join(root, "conninfo"))
        for index in range(SERVERS):
            first = index * CPUS_PER_SERVER
            servers.append(Tessaran(binary, root, f"s{index + 1}", f"{first}-{first + CPUS_PER_SERVER - 1}",
                                    {"postgres_conninfo_file": conninfo}))
        single = Postgres(extra_settings={"fsync": "on", "max_connections": "200"})
        single_server = Tessaran(binary, root, "single", f"0-{CPUS_PER_SERVER - 1}",
                                 {"postgres_conninfo": single.conninfo()})
        servers.append(single_server)
        print(f"bench/pgcluster: {SERVERS} servers on CPUs 0-{SERVERS * CPUS_PER_SERVER - 1} ({CPUS_PER_SERVER} "
              f"each), wrk -t{threads} -c{CONNECTIONS} -d{SECONDS}s on CPUs {client_cpus}, {KEYS} keys, "
              f"data in {BENCH_DIR}")
        prefill(servers[0].port)
        wait_loaded(servers)
        reads(servers[:SERVERS], client_cpus, threads)
        prefill(single_server.port)
        writes(servers[0], single_server, client_cpus, threads)
        single_server.stop()
        failovers(cluster, servers[:2])
    finally:
        for server in servers:
            server.stop()
        if single is not None:
            single.cleanup()
        if cluster is not None:
            cluster.cleanup()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
