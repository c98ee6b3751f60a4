"""Why an engine request failed, as a real Docker Engine makes each failure happen.

The module starts its own private engine (dockerd.py: a network namespace with loopback only)
and walks it through the failures an operator meets: an engine that is not a swarm manager, an
autolocked swarm after a restart, an engine that stops answering (its process stopped with
SIGSTOP) and an engine that is gone. At each step brannock's `exporter` collector must count the
failure under its reason, and the engine's own answer is recorded beside it, so that a change of
the engine's texts shows here first. Quorum loss (no leader) needs several managers: the fake
engine's tests cover it with the real engine's recorded text.
"""

import os
import signal
import subprocess

import pytest

from conftest import free_port, promtool_check, to_yaml, wait_for
from dockerd import DOCKER, _UnixHTTPConnection, start_private_engine

REASONS = ["no_leader", "not_manager", "locked", "unreachable", "timeout", "error_status",
           "bad_answer", "too_large", "tls"]


@pytest.fixture(scope="module")
def engine():
    e = start_private_engine()
    try:
        yield e
    finally:
        e.remove()


def engine_answer(e, path):
    """The engine's status and message for GET path."""
    conn = _UnixHTTPConnection(e.socket, 10)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read().decode(errors="replace")
    finally:
        conn.close()


def failures(p, headers=None):
    r = p.get(headers=headers, timeout=60)
    assert r.status == 200, r.body
    promtool_check(r.text)
    out = {}
    for line in r.text.splitlines():
        if line.startswith("exporter_engine_request_failures_total{"):
            labels, value = line[len("exporter_engine_request_failures_total{"):].split("} ")
            call = labels.split('call="')[1].split('"')[0]
            reason = labels.split('reason="')[1].split('"')[0]
            out[(call, reason)] = float(value)
    return out


def counted(p, reason, calls=("services", "nodes"), headers=None):
    """Scrapes until every call in `calls` has failed for `reason`; the last counts."""
    last = {}

    def attempt():
        last["f"] = failures(p, headers)
        return all(last["f"].get((c, reason), 0) >= 1 for c in calls)

    assert wait_for(attempt, 60, 0.5), last.get("f")
    # Every call with every reason is shown, at 0 where it never failed.
    assert {r for _, r in last["f"]} == set(REASONS)
    return last["f"]


def test_each_failure_of_a_real_engine_is_counted_under_its_reason(engine, brannock, tmp_path):
    engine.swarm_leave()
    status, body = engine_answer(engine, "/v1.41/services")
    assert status == 503 and "This node is not a swarm manager." in body, (status, body)
    cfg = {"address": "127.0.0.1", "port": free_port(), "swarm_host": engine.host,
           "log": {"level": "info", "log_path": str(tmp_path / "brannock.log")}}
    p = brannock(config=cfg, raw_config=to_yaml(cfg) + "\ncollectors: [nodes, exporter]\n")

    counted(p, "not_manager")

    # An autolocked swarm whose engine restarted: every list waits for the unlock key.
    engine.docker("swarm", "init", "--autolock", "--advertise-addr", "127.0.0.1",
                  "--listen-addr", "127.0.0.1:2377")
    key = engine.docker("swarm", "unlock-key", "-q")
    engine.stop()
    engine.start()
    status, body = engine_answer(engine, "/v1.41/services")
    assert status == 503 and "Swarm is encrypted and needs to be unlocked" in body, (status, body)
    counted(p, "locked")
    subprocess.run([DOCKER, "-H", engine.host, "swarm", "unlock"], input=key + "\n", text=True,
                   check=True, capture_output=True, timeout=60)
    assert wait_for(lambda: engine_answer(engine, "/v1.41/services")[0] == 200, 60, 0.5)

    # An engine that takes the connection and never answers: the scrape's deadline ends it.
    pid = engine.pid()
    os.kill(pid, signal.SIGSTOP)
    try:
        counted(p, "timeout", headers={"X-Prometheus-Scrape-Timeout-Seconds": "2"})
    finally:
        os.kill(pid, signal.SIGCONT)

    # An engine that is gone.
    engine.stop()
    seen = counted(p, "unreachable")
    assert seen[("services", "not_manager")] >= 1 and seen[("nodes", "locked")] >= 1
    assert "list services error: Cannot connect to the Docker daemon at " in p.log_text()
    engine.start()
