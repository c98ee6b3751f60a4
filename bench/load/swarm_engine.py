"""A private Docker Engine holding a swarm of N services, for bench/load/run --real.

The engine is the tests' DockerEngine (tests/e2e/dockerd.py): its own network namespace with
loopback only, a single manager node drained before any service exists, services created through
the API (which resolves no image from API 1.30 on), so no task is ever scheduled and nothing is
pulled. Its dir is a fresh temp dir removed at the end, or a dir of the caller's choosing that is
kept, so that a later run starts the engine again from that data root and finds its services.

The services look like what `docker stack deploy` leaves: `<stack>_svc-<k>` with the stack labels,
an image with a tag and a digest, environment, mounts, resources, restart, update and rollback
policies, constraints, a health check, and for one in ten a published port; about 1.6 KiB each
in the engine's list.
"""

import concurrent.futures
import hashlib
import importlib.util
import json
import os
import re
import sys
import threading
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
if importlib.util.find_spec("pytest") is None:  # dockerd.py declares a fixture beside the engine
    sys.modules["pytest"] = types.SimpleNamespace(fixture=lambda *a, **k: (lambda f: f))
import dockerd  # noqa: E402

API = "/v1.41"
STACKS = ["shop", "billing", "search", "auth", "media", "ops", "analytics", "mail"]
NAME = re.compile(r"^[a-z]+_svc-(\d+)$")


def service_name(k):
    return "%s_svc-%05d" % (STACKS[k % len(STACKS)], k)


def service_spec(k):
    stack = STACKS[k % len(STACKS)]
    repo, tag = "registry.example/team/app-%d" % k, "1.%d" % k
    digest = hashlib.sha256(("%s:%s" % (repo, tag)).encode()).hexdigest()
    policy = {"Parallelism": 1 + k % 2, "FailureAction": ("pause", "rollback")[k % 2],
              "Monitor": 5000000000, "Order": ("stop-first", "start-first")[k % 2]}
    mode = {"Global": {}} if k % 10 == 9 else {"Replicated": {"Replicas": k % 4}}
    spec = {
        "Name": service_name(k),
        "Labels": {"com.docker.stack.namespace": stack,
                   "com.docker.stack.image": "%s:%s" % (repo, tag)},
        "TaskTemplate": {
            "ContainerSpec": {
                "Image": "%s:%s@sha256:%s" % (repo, tag, digest),
                "Labels": {"com.docker.stack.namespace": stack},
                "Env": ["LOG_LEVEL=info", "PORT=8080", "APP_INSTANCE=%d" % k],
                "Mounts": [{"Type": "volume", "Source": "%s_data-%d" % (stack, k),
                            "Target": "/var/lib/app"},
                           {"Type": "bind", "Source": "/etc/localtime", "Target": "/etc/localtime",
                            "ReadOnly": True}],
                "StopGracePeriod": 10000000000,
                "Healthcheck": {"Test": ["CMD", "wget", "-qO-", "http://127.0.0.1:8080/health"],
                                "Interval": 30000000000, "Timeout": 5000000000, "Retries": 3},
            },
            "Resources": {"Limits": {"NanoCPUs": 500000000, "MemoryBytes": 268435456},
                          "Reservations": {"NanoCPUs": 100000000, "MemoryBytes": 67108864}},
            "RestartPolicy": {"Condition": "on-failure", "Delay": 5000000000, "MaxAttempts": 3},
            "Placement": {"Constraints": ["node.role == worker",
                                          "node.labels.zone == eu-%d" % (k % 3)]},
        },
        "Mode": mode,
        "UpdateConfig": policy,
        "RollbackConfig": policy,
        "EndpointSpec": {"Mode": "vip"},
    }
    # One service in ten publishes a port, as a stack's front ends do. Few on purpose: the engine
    # checks a published port against every service's, so that each such creation costs more the
    # more services there are. Host mode: ingress ones would each take an address of the ingress
    # network's /24.
    if k % 10 == 0:
        spec["EndpointSpec"]["Ports"] = [{"Protocol": "tcp", "TargetPort": 8080,
                                          "PublishedPort": 20000 + k // 10,
                                          "PublishMode": "host"}]
    return spec


class SwarmEngine(dockerd.DockerEngine):
    """The tests' engine, in a temp dir removed by close() or in `directory`, kept."""

    def __init__(self, directory=None):
        super().__init__()
        self.kept = directory is not None
        if self.kept:
            os.rmdir(self.dir)
            self.dir = os.path.abspath(directory)
            os.makedirs(self.dir, exist_ok=True)
            self.socket = os.path.join(self.dir, "docker.sock")
            self.host = "unix://" + self.socket
            self.pidfile = os.path.join(self.dir, "docker.pid")
            self.log_path = os.path.join(self.dir, "dockerd.log")
        if len(self.socket.encode()) >= 108:
            raise dockerd.EngineError("socket path too long for a Unix socket: " + self.socket)

    def reused(self):
        return os.path.isdir(os.path.join(self.dir, "data", "swarm"))

    def prepare(self, connect, timeout=120):
        """Starts the engine, makes it a drained single-node swarm and waits until it lists
        services. A kept data root comes back as a swarm on its own, after a moment."""
        self.start()
        deadline = time.monotonic() + timeout
        while self.swarm_state() not in ("active", "inactive"):  # "pending" while it rejoins
            if time.monotonic() > deadline:
                raise dockerd.EngineError("the swarm did not come back: " + self.swarm_state())
            time.sleep(0.2)
        self.swarm_init()
        if not self.drained():
            self.drain()
        while True:
            conn = connect()
            try:
                conn.request("GET", API + "/nodes")  # a manager's answer
                r = conn.getresponse()
                r.read()
                if r.status == 200:
                    return
            finally:
                conn.close()
            if time.monotonic() > deadline:
                raise dockerd.EngineError("the engine lists no services: %d" % r.status)
            time.sleep(0.2)

    def close(self):
        if self.kept:
            self.stop()
        else:
            self.remove()


def existing(connect):
    """Indices of the bench services the engine holds."""
    conn = connect()
    try:
        conn.request("GET", API + "/services")
        r = conn.getresponse()
        body = r.read()
        if r.status != 200:
            raise dockerd.EngineError("service list answered %d: %r" % (r.status, body[:200]))
    finally:
        conn.close()
    names = (s["Spec"]["Name"] for s in json.loads(body))
    return {int(m.group(1)) for m in map(NAME.match, names)
            if m and m.group(0) == service_name(int(m.group(1)))}


def resize(connect, n, workers=8, progress=None):
    """Makes the swarm hold the services 0..n-1 and no other of ours, creating (or removing) only
    what differs, by `workers` parallel requests, each thread on its own keep-alive connection;
    returns how many it created and removed. progress(done, total) is called from this thread
    about twice a second."""
    have = existing(connect)
    jobs = [("POST", API + "/services/create", json.dumps(service_spec(k)))
            for k in range(n) if k not in have]
    created = len(jobs)
    jobs += [("DELETE", API + "/services/" + service_name(k), None) for k in have if k >= n]
    local, conns = threading.local(), []

    def send(job):
        method, path, body = job
        if not hasattr(local, "conn"):
            local.conn = connect()
            conns.append(local.conn)
        local.conn.request(method, path, body=body,
                           headers={"Content-Type": "application/json"} if body else {})
        r = local.conn.getresponse()
        text = r.read()
        if r.status not in (200, 201, 409):  # 409: created by an earlier, interrupted run
            raise dockerd.EngineError("%s %s answered %d: %r" % (method, path, r.status, text))

    if not jobs:
        return 0, 0
    pool = concurrent.futures.ThreadPoolExecutor(workers)
    try:
        futures = [pool.submit(send, job) for job in jobs]
        done, last = 0, 0.0
        for f in concurrent.futures.as_completed(futures):
            f.result()
            done += 1
            if progress and (time.monotonic() - last > 0.5 or done == len(jobs)):
                last = time.monotonic()
                progress(done, len(jobs))
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        for conn in conns:
            conn.close()
    return created, len(jobs) - created
