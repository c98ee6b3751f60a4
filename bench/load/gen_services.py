#!/usr/bin/python3
"""Writes a canned Docker Engine service list (GET /services) of N services.

The services look like what `docker stack deploy` leaves in a swarm: stack labels, images with a
tag and a digest, environment, mounts, resources, placement with constraints and platforms,
networks, update and rollback policies, published ports and virtual IPs: about 1.7 KB each as
the engine sends them (compact JSON). Deterministic for a given N and seed.

usage: gen_services.py N [--seed S] [-o FILE]
"""

import argparse
import hashlib
import json
import random
import sys

STACKS = ["shop", "billing", "search", "auth", "media", "ops", "analytics", "mail"]
ROLES = ["web", "api", "worker", "cron", "gateway", "cache", "indexer", "notifier", "exporter",
         "frontend", "backend", "queue", "scheduler", "proxy"]
ALNUM = "abcdefghijklmnopqrstuvwxyz0123456789"


def rid(rng, n=25):
    return "".join(rng.choice(ALNUM) for _ in range(n))


def stamp(rng):
    return "2025-%02d-%02dT%02d:%02d:%02d.%09dZ" % (
        rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59),
        rng.randint(0, 59), rng.randint(0, 999999999))


def update_policy(rng):
    return {"Parallelism": rng.choice([1, 2]), "FailureAction": rng.choice(["pause", "rollback"]),
            "Monitor": 5000000000, "MaxFailureRatio": 0,
            "Order": rng.choice(["stop-first", "start-first"])}


def make_service(i, rng, networks):
    stack = STACKS[i % len(STACKS)]
    role = ROLES[(i // len(STACKS)) % len(ROLES)]
    name = "%s_%s-%d" % (stack, role, i)
    repo = "reg.example.io/%s/%s" % (stack, role)
    tag = "%d.%d.%d" % (rng.randint(1, 3), rng.randint(0, 30), rng.randint(0, 9))
    digest = hashlib.sha256(("%s:%s" % (repo, tag)).encode()).hexdigest()
    image = "%s:%s@sha256:%s" % (repo, tag, digest)
    stack_label = {"com.docker.stack.namespace": stack}
    net = networks[stack]
    port = 20000 + i
    if rng.random() < 0.1:
        mode = {"Global": {}}
    else:
        mode = {"Replicated": {"Replicas": rng.choice([0, 1, 2, 3, 5, 12])}}
    endpoint_spec = {"Mode": "vip", "Ports": [
        {"Protocol": "tcp", "TargetPort": 8080, "PublishedPort": port, "PublishMode": "ingress"}]}
    created = stamp(rng)
    return {
        "ID": rid(rng),
        "Version": {"Index": rng.randint(100, 99999)},
        "CreatedAt": created,
        "UpdatedAt": created,
        "Spec": {
            "Name": name,
            "Labels": {"com.docker.stack.image": "%s:%s" % (repo, tag), **stack_label},
            "TaskTemplate": {
                "ContainerSpec": {
                    "Image": image,
                    "Labels": stack_label,
                    "Env": ["LOG_LEVEL=info", "PORT=8080"],
                    "Mounts": [{"Type": "volume", "Source": "%s_%s-data" % (stack, role),
                                "Target": "/var/lib/%s" % role}],
                    "Init": False,
                    "StopGracePeriod": 10000000000,
                    "DNSConfig": {},
                    "Isolation": "default",
                },
                "Resources": {
                    "Limits": {"NanoCPUs": 500000000, "MemoryBytes": 268435456},
                    "Reservations": {"NanoCPUs": 100000000, "MemoryBytes": 67108864},
                },
                "RestartPolicy": {"Condition": "on-failure", "Delay": 5000000000,
                                  "MaxAttempts": 3},
                "Placement": {
                    "Constraints": ["node.role == worker", "node.labels.zone == eu-%d" % (i % 3)],
                    "Platforms": [{"Architecture": "amd64", "OS": "linux"}],
                },
                "Networks": [{"Target": net, "Aliases": [role]}],
                "ForceUpdate": 0,
                "Runtime": "container",
            },
            "Mode": mode,
            "UpdateConfig": update_policy(rng),
            "RollbackConfig": update_policy(rng),
            "EndpointSpec": endpoint_spec,
        },
        "Endpoint": {
            "Spec": endpoint_spec,
            "VirtualIPs": [
                {"NetworkID": networks["ingress"], "Addr": "10.0.%d.%d/16" % (i // 250, i % 250 + 2)},
            ],
        },
    }


def service_list(n, seed=1):
    rng = random.Random(seed)
    networks = {s: rid(rng) for s in STACKS + ["ingress"]}
    return [make_service(i, rng, networks) for i in range(n)]


STATES = ["running", "running", "running", "running", "shutdown", "failed", "pending", "rejected"]


def add_status(services):
    """Gives each service the members a list asked for with status=true, and a finished update to
    some: what the health collectors read."""
    for i, service in enumerate(services):
        mode = service["Spec"]["Mode"]
        desired = mode["Replicated"]["Replicas"] if "Replicated" in mode else 1
        service["ServiceStatus"] = {"RunningTasks": desired, "DesiredTasks": desired,
                                    "CompletedTasks": 0}
        if i % 4 == 0:
            service["UpdateStatus"] = {"State": "completed", "StartedAt": service["UpdatedAt"],
                                       "CompletedAt": service["UpdatedAt"],
                                       "Message": "update completed"}


def task_list(services, per_service=3, seed=1):
    """A task list of per_service tasks a service, shaped like the engine's (about 1.3 KB each):
    mostly running, with the shut-down, failed and pending ones a swarm keeps."""
    rng = random.Random(seed)
    tasks = []
    for service in services:
        spec = service["Spec"]["TaskTemplate"]
        for slot in range(1, per_service + 1):
            state = rng.choice(STATES)
            desired = "shutdown" if state in ("shutdown", "failed", "rejected") else "running"
            tasks.append({
                "ID": rid(rng), "Version": {"Index": rng.randint(10, 99999)},
                "CreatedAt": stamp(rng), "UpdatedAt": stamp(rng), "Labels": {},
                "Spec": spec, "ServiceID": service["ID"], "Slot": slot, "NodeID": rid(rng),
                "Status": {"Timestamp": stamp(rng), "State": state, "Message": "started",
                           "ContainerStatus": {"ContainerID": rid(rng, 64), "PID": 4242,
                                               "ExitCode": 0},
                           "PortStatus": {}},
                "DesiredState": desired,
                "NetworksAttachments": [{"Network": {"ID": rid(rng)},
                                         "Addresses": ["10.0.%d.%d/24" % (slot, rng.randint(2, 254))]}],
            })
    return tasks


def node_list(n=5, seed=1):
    """n nodes: three managers (one the leader) and workers."""
    rng = random.Random(seed)
    nodes = []
    for i in range(n):
        node = {"ID": rid(rng), "Version": {"Index": 9},
                "Spec": {"Labels": {}, "Role": "manager" if i < 3 else "worker",
                         "Availability": "active"},
                "Description": {"Hostname": "node-%d" % i,
                                "Platform": {"Architecture": "x86_64", "OS": "linux"},
                                "Resources": {"NanoCPUs": 8000000000, "MemoryBytes": 33554432000},
                                "Engine": {"EngineVersion": "28.2.2", "Plugins": []}},
                "Status": {"State": "ready", "Addr": "10.1.0.%d" % (i + 1)}}
        if i < 3:
            node["ManagerStatus"] = {"Leader": i == 0, "Reachability": "reachable",
                                     "Addr": "10.1.0.%d:2377" % (i + 1)}
        nodes.append(node)
    return nodes


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("n", type=int)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-o", "--output")
    a = ap.parse_args()
    text = json.dumps(service_list(a.n, a.seed), separators=(",", ":")) + "\n"
    if a.output:
        with open(a.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
