"""Start, serve and stop the binary as an operator does."""

import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import BIN, free_port, wait_for, wait_listening
from fake_engine import FakeEngine, Reply, service
from private_ns import popen_with_default_paths

VERSION_LINE = 'level=info msg="brannock version: 1.0.0\\n"'


def log_messages(text):
    """The message part of each log-file entry: `[LEVEL] time  [file:line]:  message`."""
    out = []
    for line in text.splitlines():
        if line.startswith("[") and "]:  " in line:
            level = line[1:line.index("]")]
            out.append((level, line.split("]:  ", 1)[1]))
    return out


def test_default_start_uses_builtin_configuration(tmp_path):
    """No arguments at all: built-in config file path, engine socket, log file and port.

    Runs in a private mount namespace where the engine socket is our fake engine and /var/log
    is a scratch directory, so nothing of the host is touched.
    """
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", 9053))
        except OSError:
            pytest.skip("port 9053 is taken on this machine")
    engine = FakeEngine(str(tmp_path / "engine.sock"))
    engine.services = [service("web", "shop-web:1.25", replicas=3)]
    logdir = tmp_path / "log"
    logdir.mkdir()
    proc = popen_with_default_paths(tmp_path / "engine.sock", logdir)
    try:
        assert wait_listening(proc, 9053), proc.communicate(timeout=5)
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", 9053, timeout=10)
        conn.request("GET", "/metrics")
        r = conn.getresponse()
        body = r.read().decode()
        assert r.status == 200
        assert r.getheader("Content-Type") == "text/plain; version=0.0.4; charset=utf-8"
        assert 'swarm_service_desired_replicas{service_name="web"} 3' in body
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=10)
        engine.close()
    assert proc.returncode == 0
    assert out.decode() == ("Listening and serving brannock on [http://127.0.0.1:9053]\n"
                            "Shutting down server...")
    assert err.decode().splitlines()[0] == VERSION_LINE
    assert "Failed to read config file: open /etc/velmora-exporter/brannock.yaml" in err.decode()
    logged = [m for _, m in log_messages((logdir / "brannock.log").read_text())]
    assert logged[0] == "setup prom"


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")])
def test_signal_stops_gracefully(brannock, sig, name):
    p = brannock()
    assert p.get("/metrics").status == 200
    assert p.stop(sig) == 0
    assert p.stdout.endswith("Shutting down server...")
    assert p.stdout.count("\n") == 1
    messages = [m for _, m in log_messages(p.log_text())]
    tail = messages[messages.index("service received signal: " + name):]
    assert tail == ["service received signal: " + name, "Stopping Server", "disconnect swarm",
                    "Shutting down server...", "Server gracefully stopped",
                    "Exit exporter server completed"]


def test_successful_start_logs_in_order(brannock):
    p = brannock()
    p.stop()
    err_lines = p.stderr.splitlines()
    assert err_lines[0] == VERSION_LINE
    assert 'msg="Loaded config file from: %s"' % p.config_path in p.stderr
    messages = [m for _, m in log_messages(p.log_text())]
    start = messages.index("setup prom")
    assert messages[start + 1] == "Server is running on 127.0.0.1:%d" % p.port
    assert "brannock sucessfully setup. SetUp running." in messages
    assert "Runing  brannock" in messages
    assert p.stdout.startswith("Listening and serving brannock on [http://127.0.0.1:%d]\n" % p.port)
    # Every entry names the statement that logged it.
    for line in p.log_text().splitlines():
        if not line.startswith("["):
            continue
        caller = line.split("  [", 1)[1].split("]:  ", 1)[0]
        path, lineno = caller.rsplit(":", 1)
        with open(path) as f:
            statement = f.read().splitlines()[int(lineno) - 1]
        assert "BLOG_" in statement or "BLOG_AT" in statement or "LogOutput" in statement \
            or "SPDLOG_LOGGER_CALL" in statement, (line, statement)


def test_taken_port_fails_with_status_1(brannock):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        port = s.getsockname()[1]
        p = brannock(config={"port": port}, wait=False)
        assert p.wait(10) == 1
    assert p.stderr.splitlines()[-1] == (
        "listen tcp 127.0.0.1:%d: bind: address already in use" % port)
    messages = log_messages(p.log_text())
    assert ("ERROR", "Run error: listen tcp 127.0.0.1:%d: bind: address already in use" % port) \
        in messages
    assert messages[-1] == ("INFO", "Exit exporter server completed")
    assert ("INFO", "Server gracefully stopped") in messages


def test_scrape_outlasting_the_stop_times_out(brannock, fake_engine):
    fake_engine.routes[("GET", "/v1.41/services")] = lambda req: Reply(hang=True)
    p = brannock()
    listed = fake_engine.paths().count(("GET", "/v1.41/services"))
    t = threading.Thread(target=lambda: _ignore(p.get, "/metrics", timeout=10), daemon=True)
    t.start()
    # The scrape is waiting on the engine once the engine has its list request.
    assert wait_for(lambda: fake_engine.paths().count(("GET", "/v1.41/services")) > listed)
    started = time.monotonic()
    assert p.stop() == 0
    assert time.monotonic() - started < 3
    assert ("WARNING", "Server shutdown timed out") in log_messages(p.log_text())
    assert log_messages(p.log_text())[-1] == ("INFO", "Exit exporter server completed")


def _ignore(fn, *args, **kw):
    try:
        fn(*args, **kw)
    except Exception:
        pass


def test_unreachable_engine_fails_start(brannock, tmp_path):
    missing = tmp_path / "nothing.sock"
    p = brannock(config={"swarm_host": "unix://%s" % missing}, wait=False)
    assert p.wait(15) == 1
    text = "Cannot connect to the Docker daemon at unix://%s. Is the docker daemon running?" % missing
    assert p.stderr.splitlines()[-1] == text
    messages = log_messages(p.log_text())
    assert ("ERROR", "Connect swarm error: " + text) in messages
    assert not any(m.startswith("Runing") or m == "Stopping Server" for _, m in messages)


def test_duplicate_samples_fail_the_scrape(brannock, fake_engine):
    # The engine never lists one name twice, but a scrape must not publish a broken exposition
    # if it ever does.
    fake_engine.services = [service("web", "a:1", 1), service("web", "a:1", 1)]
    p = brannock()
    r = p.get("/metrics", headers={"Accept-Encoding": "gzip"})
    assert r.status == 500
    assert r.header("Content-Encoding") is None
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.header("X-Content-Type-Options") == "nosniff"
    assert r.body.decode().startswith(
        "An error has occurred while serving metrics:\n\n2 error(s) occurred:\n* collected metric ")
    assert r.body.decode().endswith("\n")


def test_routes_and_negotiation(brannock, fake_engine):
    fake_engine.services = [service("web", "shop-web:1.25", 3)]
    p = brannock()
    cases = [
        ({}, "text/plain; version=0.0.4; charset=utf-8"),
        ({"Accept": "application/openmetrics-text"}, "text/plain; version=0.0.4; charset=utf-8"),
        ({"Accept": "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                    "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"},
         "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited"),
        ({"Accept": "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                    "encoding=delimited;q=0.3,text/plain;version=0.0.4;q=0.7"},
         "text/plain; version=0.0.4; charset=utf-8"),
    ]
    for headers, content_type in cases:
        r = p.get("/metrics", headers=headers)
        assert (r.status, r.header("Content-Type")) == (200, content_type), headers
    gz = p.get("/metrics?x=1", headers={"Accept-Encoding": "gzip, deflate"})
    assert gz.header("Content-Encoding") == "gzip" and "swarm_service_info" in gz.text
    for enc in ("GZIP", "x-gzip"):
        assert p.get("/metrics", headers={"Accept-Encoding": enc}).header("Content-Encoding") is None
    assert p.request("/metrics", method="POST", body=b"x").status == 200
    nf = p.get("/metrics/")
    assert (nf.status, nf.body) == (404, b"404 page not found\n")


def test_process_series_pass_promtool(brannock):
    p = brannock(args=["--enable-default-prom-reg"])
    body = p.get("/metrics").body
    for name in ("process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                 "process_virtual_memory_bytes", "process_resident_memory_bytes",
                 "process_start_time_seconds"):
        assert ("\n%s " % name).encode() in body
    if shutil.which("promtool"):
        r = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
        assert r.returncode == 0, r.stdout + r.stderr
