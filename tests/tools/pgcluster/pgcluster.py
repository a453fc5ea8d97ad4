"""A highly available PostgreSQL for the tests: three PostgreSQL servers under Patroni with a
one-member etcd, each in a network namespace of its own on a bridge of the test's own, with
synchronous replication and short timings so that a failover takes seconds.

Addresses: the bridge 10.221.0.1 (the host's side, where tessaran runs), etcd 10.221.0.2, the
PostgreSQL hosts 10.221.0.11 and on (port 5432, Patroni's REST API on 8008). Everything lives in a
private temporary directory; PostgreSQL, Patroni and etcd run as an unprivileged user. A reaper
process, started first, tears the whole set-up down when the process that made it ends in any way
(a test killed at its time-out included), and a lock keeps two clusters from sharing the subnet.

As a program: `pgcluster.py up` starts a cluster, prints its connection string and keeps it until
interrupted; `pgcluster.py reap <root>` is the reaper (internal)."""

import fcntl
import functools
import glob
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

SUBNET = "10.221.0"
PREFIX_LENGTH = 24
BRIDGE = "tspgc0"
HOST_ADDRESS = f"{SUBNET}.1"
ETCD_NAMESPACE = "tspgc-etcd"
ETCD_ADDRESS = f"{SUBNET}.2"
ETCD_PORT = 2379
NODE_PREFIX = "tspgc-n"
FIRST_NODE_OCTET = 11
PG_PORT = 5432
API_PORT = 8008
SCOPE = "tessaran"
SUPERUSER = "postgres"
SUPERUSER_PASSWORD = "cluster-superuser"
REPLICATOR = "replicator"
REPLICATOR_PASSWORD = "cluster-replicator"
USER = "tessaran"
PASSWORD = "tessaran-secret"
DATABASE = "store"
UNPRIVILEGED = "nobody"
LOCK_PATH = "/tmp/tessaran_pgcluster.lock"
LOCK_WAIT_SECONDS = 600
PARTITION_TABLE = "tspgc_partition"

# Patroni's timings: the leader key lives TTL seconds; a member looks every LOOP_WAIT seconds; a
# call to etcd or PostgreSQL is retried for at most (TTL - LOOP_WAIT - 1) / 2 seconds, so that a
# leader that cannot renew its key demotes itself before another may take it.
TTL = 10
LOOP_WAIT = 1


@functools.cache
def missing_reason():
    """Why a cluster cannot be made here, or None."""
    if not sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres")):
        return "PostgreSQL is not installed (Debian package postgresql)"
    for tool, package in (("patroni", "patroni"), ("patronictl", "patroni"), ("etcd", "etcd-server"),
                          ("nft", "nftables"), ("ip", "iproute2"), ("setpriv", "util-linux")):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (Debian package {package})"
    if os.getuid() != 0:
        return "network namespaces need root"
    probe = "tspgc-probe"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, timeout=30)
    if made.returncode != 0:
        return "network namespaces cannot be made here: " + made.stderr.decode(errors="replace").strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=30)
    return None


def inside(namespace):
    """The prefix that runs a command in the node's network namespace only. Not `ip netns exec`:
    that gives the command a mount namespace of its own holding copies of every mount of the
    moment, and a FUSE file system another test mounted then outlives its unmount (its daemon
    never hears of it and hangs)."""
    return ["nsenter", f"--net=/run/netns/{namespace}", "--"]


def run(*command, check=True, timeout=30, namespace=None):
    """Runs a command (inside a namespace when given) and returns its standard output."""
    full = (inside(namespace) if namespace else []) + list(command)
    done = subprocess.run(full, capture_output=True, timeout=timeout)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(full)}: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout.decode(errors="replace")


def namespace_pids(namespace):
    try:
        listed = run("ip", "netns", "pids", namespace, check=False)
    except subprocess.TimeoutExpired:
        return []
    return [int(word) for word in listed.split() if word.isdigit()]


def signal_namespace(namespace, number):
    """Sends a signal to every process of a namespace (only this tool's processes live there)."""
    for pid in namespace_pids(namespace):
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass


def kill_namespace(namespace, timeout=15):
    """kill -9 of every process of a namespace, waiting until they are gone."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pids = namespace_pids(namespace)
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGCONT)
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


def node_namespaces():
    return [name for name in run("ip", "netns", "list", check=False).split() if name.startswith(NODE_PREFIX)]


def host_links():
    """The cluster's interfaces on the host's side: the bridge and the outer ends of the veths."""
    listed = run("ip", "-o", "link", "show", check=False)
    names = [line.split(":")[1].strip().split("@")[0] for line in listed.splitlines() if ":" in line]
    return [name for name in names if name.startswith("tspgc")]


def teardown(timeout=30):
    """Removes every namespace, the bridge and the processes of a cluster: idempotent. A deleted
    namespace's veth goes with it only once the kernel has freed the namespace, which it does in
    the background: wait for that, so that a cluster made next can take the same names."""
    for namespace in node_namespaces() + [ETCD_NAMESPACE]:
        kill_namespace(namespace)
        run("ip", "netns", "del", namespace, check=False)
    deadline = time.monotonic() + timeout
    for link in host_links():
        run("ip", "link", "del", link, check=False)
    while host_links() and time.monotonic() < deadline:
        time.sleep(0.1)


def account():
    entry = pwd.getpwnam(UNPRIVILEGED)
    return entry.pw_uid, entry.pw_gid


def as_unprivileged():
    uid, gid = account()
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups"]


def http_json(url, timeout=2.0):
    with urllib.request.urlopen(url, timeout=timeout) as reply:
        return json.loads(reply.read().decode() or "null")


class Node:
    def __init__(self, cluster, index):
        self.cluster = cluster
        self.name = f"n{index + 1}"
        self.namespace = f"{NODE_PREFIX}{index + 1}"
        self.address = f"{SUBNET}.{FIRST_NODE_OCTET + index}"
        self.dir = os.path.join(cluster.root, self.name)
        self.config_path = os.path.join(self.dir, "patroni.yml")
        self.log_path = os.path.join(self.dir, "patroni.log")
        self.partitioned = False
        self.process = None

    def make(self):
        os.mkdir(self.dir, 0o700)
        os.chown(self.dir, *account())
        self.cluster.attach(self.namespace, self.address)
        with open(self.config_path, "w", encoding="utf-8") as f:
            json.dump(self.config(), f, indent=1)  # YAML reads JSON
        os.chmod(self.config_path, 0o644)

    def config(self):
        cluster = self.cluster
        hba = ["local all all trust",
               f"host replication {REPLICATOR} {SUBNET}.0/{PREFIX_LENGTH} scram-sha-256",
               f"host all all {SUBNET}.0/{PREFIX_LENGTH} scram-sha-256"]
        parameters = {"max_connections": 200, "wal_keep_size": "256MB", "fsync": "on" if cluster.fsync else "off",
                      "unix_socket_directories": self.dir, "wal_log_hints": "on"}
        return {
            "scope": SCOPE, "namespace": "/tspgc/", "name": self.name,
            "log": {"level": "INFO", "dir": self.dir, "file_num": 2},
            "restapi": {"listen": f"{self.address}:{API_PORT}", "connect_address": f"{self.address}:{API_PORT}"},
            "etcd": {"hosts": [f"{ETCD_ADDRESS}:{ETCD_PORT}"]},
            "bootstrap": {
                "dcs": {"ttl": cluster.ttl, "loop_wait": LOOP_WAIT, "retry_timeout": (cluster.ttl - LOOP_WAIT - 1) // 2,
                        "maximum_lag_on_failover": 1048576, "synchronous_mode": True,
                        "postgresql": {"use_pg_rewind": True, "use_slots": True, "parameters": parameters,
                                       "pg_hba": hba}},
                "initdb": [{"encoding": "UTF8"}, {"auth-local": "trust"}],
            },
            "postgresql": {
                "listen": f"{self.address}:{PG_PORT}", "connect_address": f"{self.address}:{PG_PORT}",
                "data_dir": os.path.join(self.dir, "data"), "bin_dir": cluster.bin,
                "pgpass": os.path.join(self.dir, "pgpass"),
                "authentication": {
                    "superuser": {"username": SUPERUSER, "password": SUPERUSER_PASSWORD},
                    "replication": {"username": REPLICATOR, "password": REPLICATOR_PASSWORD},
                    "rewind": {"username": SUPERUSER, "password": SUPERUSER_PASSWORD},
                },
                "parameters": {"unix_socket_directories": self.dir},
                "pg_hba": hba,
                "remove_data_directory_on_rewind_failure": True,
                "remove_data_directory_on_diverged_timelines": True,
            },
            "watchdog": {"mode": "off"},
        }

    def start(self):
        log = open(os.path.join(self.dir, "stdout.txt"), "ab")
        self.process = subprocess.Popen(inside(self.namespace) + as_unprivileged() +
                         ["env", f"HOME={self.dir}", "patroni", self.config_path],
                         stdout=log, stderr=log, stdin=subprocess.DEVNULL, cwd=self.dir, start_new_session=True)
        log.close()

    def kill(self):
        """kill -9 of the node's Patroni and PostgreSQL."""
        kill_namespace(self.namespace)
        self.reap()

    def reap(self):
        if self.process is not None:
            self.process.wait(timeout=30)
            self.process = None

    def pause(self):
        signal_namespace(self.namespace, signal.SIGSTOP)

    def resume(self):
        signal_namespace(self.namespace, signal.SIGCONT)

    def partition(self):
        """Drops every packet to and from the node but its own loopback."""
        rules = (f"table inet {PARTITION_TABLE} {{\n"
                 " chain input { type filter hook input priority -300; policy drop; iif \"lo\" accept; }\n"
                 " chain output { type filter hook output priority -300; policy drop; oif \"lo\" accept; }\n"
                 "}\n")
        subprocess.run(inside(self.namespace) + ["nft", "-f", "-"], input=rules.encode(),
                       check=True, capture_output=True, timeout=30)
        self.partitioned = True

    def heal(self):
        run("nft", "delete", "table", "inet", PARTITION_TABLE, namespace=self.namespace)
        self.partitioned = False

    def api(self, path, timeout=1.0):
        return http_json(f"http://{self.address}:{API_PORT}{path}", timeout=timeout)

    def log_tail(self, size=3000):
        text = ""
        for path in sorted(glob.glob(os.path.join(self.dir, "*.log")) + [os.path.join(self.dir, "stdout.txt")]):
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    text += f"--- {path}\n" + f.read()[-size:]
            except OSError:
                pass
        return text


class Cluster:
    """Three PostgreSQL servers under Patroni. Use as a context manager or call cleanup()."""

    def __init__(self, nodes=3, ttl=TTL, fsync=False, parent=None):
        self.ttl = ttl
        self.fsync = fsync
        self.bin = os.path.dirname(sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))[-1])
        self.lock = open(LOCK_PATH, "a+")
        self.take_lock()
        teardown()  # what a run whose reaper died too may have left
        self.root = tempfile.mkdtemp(prefix="tessaran_pgcluster_", dir=parent)
        os.chmod(self.root, 0o755)
        self.reaper = subprocess.Popen([sys.executable, os.path.abspath(__file__), "reap", self.root],
                                       stdin=subprocess.PIPE, pass_fds=(self.lock.fileno(),),
                                       start_new_session=True)
        self.nodes = [Node(self, index) for index in range(nodes)]
        self.etcd = None
        try:
            self.make_network()
            self.start_etcd()
            for node in self.nodes:
                node.make()
                node.start()
            self.wait_healthy(120)
            self.make_database()
        except BaseException:
            self.cleanup()
            raise

    def take_lock(self):
        deadline = time.monotonic() + LOCK_WAIT_SECONDS
        while True:
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"another test cluster holds {LOCK_PATH}")
                time.sleep(0.5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def make_network(self):
        run("ip", "link", "add", BRIDGE, "type", "bridge")
        run("ip", "addr", "add", f"{HOST_ADDRESS}/{PREFIX_LENGTH}", "dev", BRIDGE)
        run("ip", "link", "set", BRIDGE, "up")

    def attach(self, namespace, address):
        """A namespace with one veth on the bridge holding the address."""
        outside = f"{namespace}h"[-15:]
        run("ip", "netns", "add", namespace)
        run("ip", "link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns", namespace)
        run("ip", "link", "set", outside, "master", BRIDGE, "up")
        run("ip", "link", "set", "lo", "up", namespace=namespace)
        run("ip", "addr", "add", f"{address}/{PREFIX_LENGTH}", "dev", "eth0", namespace=namespace)
        run("ip", "link", "set", "eth0", "up", namespace=namespace)

    def start_etcd(self):
        directory = os.path.join(self.root, "etcd")
        os.mkdir(directory, 0o700)
        os.chown(directory, *account())
        self.attach(ETCD_NAMESPACE, ETCD_ADDRESS)
        client, peer = f"http://{ETCD_ADDRESS}:{ETCD_PORT}", f"http://{ETCD_ADDRESS}:{ETCD_PORT + 1}"
        log = open(os.path.join(directory, "etcd.log"), "ab")
        self.etcd = subprocess.Popen(inside(ETCD_NAMESPACE) + as_unprivileged() +
                         ["etcd", "--name", "e1", "--data-dir", os.path.join(directory, "data"),
                          "--listen-client-urls", client, "--advertise-client-urls", client,
                          "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                          "--initial-cluster", f"e1={peer}", "--enable-v2", "--unsafe-no-fsync"],
                         stdout=log, stderr=log, stdin=subprocess.DEVNULL, cwd=directory, start_new_session=True)
        log.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                http_json(f"{client}/health")
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("etcd did not start")

    def members(self):
        """Patroni's view of the cluster from the first member that answers, or None."""
        for node in self.nodes:
            if node.partitioned:
                continue
            try:
                return node.api("/cluster")["members"]
            except (OSError, ValueError, KeyError):
                continue
        return None

    def node(self, name):
        return next(node for node in self.nodes if node.name == name)

    def leader(self):
        """The node holding the leader key, or None."""
        for member in self.members() or []:
            if member["role"] == "leader" and member["state"] == "running":
                return self.node(member["name"])
        return None

    def healthy(self):
        """Whether every member runs and follows closely, one leads and a synchronous standby is
        chosen."""
        members = self.members()
        if not members or len(members) != len(self.nodes):
            return False
        roles = [member["role"] for member in members if member["state"] == "running"]
        lag_ok = all(isinstance(member.get("lag", 0), int) and member.get("lag", 0) < 1048576 for member in members)
        return len(roles) == len(self.nodes) and lag_ok and roles.count("leader") == 1 and "sync_standby" in roles

    def wait_healthy(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.healthy():
                return
            time.sleep(0.2)
        raise RuntimeError("the cluster did not become healthy: " + json.dumps(self.members()) + "\n" +
                           "\n".join(node.log_tail() for node in self.nodes))

    def psql(self, sql):
        leader = self.leader()
        env = dict(os.environ, PGPASSWORD=SUPERUSER_PASSWORD, PGCONNECT_TIMEOUT="5")
        done = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                               "-h", leader.address, "-p", str(PG_PORT), "-U", SUPERUSER, "-d", "postgres", "-c", sql],
                              capture_output=True, timeout=60, env=env)
        if done.returncode != 0:
            raise RuntimeError(f"psql: {done.stderr.decode(errors='replace').strip()}")
        return done.stdout.decode()

    def make_database(self):
        """The role and the database of the tessaran servers, as an operator makes them."""
        self.psql(f"CREATE ROLE {USER} LOGIN PASSWORD '{PASSWORD}'")
        self.psql(f"CREATE DATABASE {DATABASE} OWNER {USER}")

    def hosts(self):
        return [node.address for node in self.nodes]

    def conninfo(self):
        """A libpq connection string in key=value form over every host, for the primary only."""
        hosts = ",".join(self.hosts())
        ports = ",".join([str(PG_PORT)] * len(self.nodes))
        return (f"host={hosts} port={ports} dbname={DATABASE} user={USER} password={PASSWORD} "
                "target_session_attrs=read-write connect_timeout=2")

    def write_conninfo(self, path):
        """The connection string in a file only its owner may read."""
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w", encoding="utf-8") as f:
            f.write(self.conninfo() + "\n")
        return path

    def switchover(self):
        """A switchover by patronictl from the leader to a synchronous standby; returns the old leader."""
        leader = self.leader()
        command = ["patronictl", "-c", self.nodes[0].config_path, "switchover", SCOPE, "--leader", leader.name,
                   "--force"]
        done = subprocess.run(command, capture_output=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("patronictl switchover: " + done.stderr.decode(errors="replace") +
                               done.stdout.decode(errors="replace"))
        return leader

    def cleanup(self):
        if self.reaper is None:
            return
        teardown()
        for node in self.nodes:
            node.reap()
        if self.etcd is not None:
            self.etcd.wait(timeout=30)
        self.reaper.stdin.close()
        try:
            self.reaper.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.reaper.kill()
        self.reaper = None
        shutil.rmtree(self.root, ignore_errors=True)
        self.lock.close()


def reap(root):
    """Waits until the cluster's maker ends (its pipe closes), then removes everything."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)
    sys.stdin.buffer.read()
    teardown()
    shutil.rmtree(root, ignore_errors=True)


def main(argv):
    if len(argv) == 3 and argv[1] == "reap":
        reap(argv[2])
        return 0
    if len(argv) == 2 and argv[1] == "up":
        reason = missing_reason()
        if reason:
            print(f"pgcluster: {reason}", file=sys.stderr)
            return 1
        with Cluster() as cluster:
            print(cluster.conninfo(), flush=True)
            try:
                signal.pause()
            except KeyboardInterrupt:
                pass
        return 0
    print("usage: pgcluster.py up", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
