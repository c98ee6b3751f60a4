"""The configuration file as the running service sees it: listener, metrics path, both passes."""

import signal
import socket

import pytest

from conftest import promtool_check, wait_listening
from fake_engine import FakeEngine, json_reply, service
from private_ns import popen_with_default_paths
from test_lifecycle import log_messages


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def test_port_and_metrics_path_from_the_file(brannock, fake_engine):
    if not port_is_free(9100):
        pytest.skip("port 9100 is taken on this machine")
    fake_engine.services = [service("web", "shop-web:1.25", 3)]
    p = brannock(config={"port": 9100, "metricsPath": "/probe"})
    assert p.stdout is None and p.port == 9100
    probe = p.get("/probe")
    assert probe.status == 200 and 'swarm_service_info{image="shop-web:1.25"' in probe.text
    assert p.get("/metrics").status == 404
    landing = p.get("/").text
    assert '<a href="/probe">Metrics</a>' in landing
    assert p.stop() == 0
    assert p.stdout.startswith("Listening and serving brannock on [http://127.0.0.1:9100]\n")


@pytest.mark.parametrize("path", ["", "metrics", "/", "/favicon.ico"])
def test_unusable_metrics_path_stops_the_start(brannock, path):
    p = brannock(config={"metricsPath": path}, wait=False)
    assert p.wait(10) == 1
    assert p.stderr.splitlines()[-1].startswith("invalid metrics path ")


def test_a_wrong_value_discards_the_whole_first_pass(tmp_path):
    """A quoted port is a type error: no value of the file applies, not even the good address."""
    if not port_is_free(9053):
        pytest.skip("port 9053 is taken on this machine")
    engine = FakeEngine(str(tmp_path / "engine.sock"))
    logdir = tmp_path / "log"
    logdir.mkdir()
    config = tmp_path / "c.yaml"
    config.write_text('address: 0.0.0.0\nport: "9100"\nlog:\n  log_path: %s/other.log\n' % tmp_path)
    proc = popen_with_default_paths(engine.path, logdir, ["-c", str(config)])
    try:
        assert wait_listening(proc, 9053)
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=10)
        engine.close()
    assert out.decode().startswith("Listening and serving brannock on [http://127.0.0.1:9053]\n")
    err = err.decode()
    assert ('level=error msg="Failed to parse config file: yaml: unmarshal errors:\\n  line 2: '
            'cannot unmarshal !!str `9100` into int64"') in err
    assert 'level=info msg="Use default config"' in err
    # The default log file took the entries; the file's log path did not apply.
    assert (logdir / "brannock.log").exists() and not (tmp_path / "other.log").exists()


@pytest.mark.parametrize("swarm_host, fallback", [
    (None, False),           # no swarm_host: the built-in host, no message
    ("{a: 1}", True),        # a mapping: the second pass fails and falls back
    ("unix:///x.sock\ncollectors: service_status", True),  # a scalar for a list: so does this
])
def test_second_pass_falls_back_to_the_builtin_host(tmp_path, swarm_host, fallback):
    engine = FakeEngine(str(tmp_path / "engine.sock"))
    engine.services = [service("web", "shop-web:1.25", 3)]
    logdir = tmp_path / "log"
    logdir.mkdir()
    config = tmp_path / "c.yaml"
    port = _free_port()
    text = "port: %d\n" % port
    if swarm_host is not None:
        text += "swarm_host: %s\n" % swarm_host
    config.write_text(text)
    proc = popen_with_default_paths(engine.path, logdir, ["-c", str(config)])
    try:
        assert wait_listening(proc, port)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=10)
        engine.close()
    messages = log_messages((logdir / "brannock.log").read_text())
    found = [m for m in messages if m[1].startswith(("Failed to unpack", "Use default", "swarm host"))]
    # The fallback is loud: an error names the key that could not be read and what runs instead.
    loud = [m for m in messages if m[1].startswith("could not read")]
    if fallback:
        assert [lvl for lvl, _ in found] == ["WARNING", "INFO", "INFO"]
        assert found[0][1] == "Failed to unpack config: yaml: unmarshal errors:"
        line = "line 2: cannot unmarshal !!map into string" if "{" in swarm_host else \
            "line 3: cannot unmarshal !!str `service...` into []string"
        assert "\n  %s\n" % line in (logdir / "brannock.log").read_text()
        assert found[2][1] == "swarm host: unix:///var/run/docker.sock"
        key = "swarm_host" if "{" in swarm_host else "collectors"
        assert [lvl for lvl, _ in loud] == ["ERROR"]
        assert loud[0][1] == "could not read key %s of %s (yaml: unmarshal errors:" % (key, config)
        assert ("kept swarm_host unix:///var/run/docker.sock, no collectors and leader_only off, "
                "so no swarm health series are shown") in (logdir / "brannock.log").read_text()
    else:
        assert found == [] and loud == []
    assert proc.returncode == 0


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_empty_swarm_host_is_refused_at_connect(brannock):
    p = brannock(config={"swarm_host": ""}, wait=False)
    assert p.wait(10) == 1
    assert p.stderr.splitlines()[-1] == "unable to parse docker host ``"


def test_collectors_come_from_the_second_pass_and_unknown_names_are_only_logged(
        brannock, fake_engine):
    fake_engine.services = [service("web", "shop-web:1.25", 3)]
    fake_engine.routes[(None, "/v1.41/nodes")] = lambda req: json_reply([
        {"ID": "n1", "Spec": {"Role": "manager", "Availability": "active"},
         "Description": {"Hostname": "m1", "Platform": {"OS": "linux", "Architecture": "x86_64"},
                         "Engine": {"EngineVersion": "28.2.2"}},
         "Status": {"State": "ready"}, "ManagerStatus": {"Leader": True,
                                                        "Reachability": "reachable"}}])
    p = brannock(config={"collectors": ["nodes", "Nodes", "exporter"]})
    text = p.get().text
    promtool_check(text)
    assert ('swarm_node_info{architecture="x86_64",engine_version="28.2.2",hostname="m1",'
            'node_id="n1",os="linux",role="manager"} 1\n') in text
    assert 'swarm_service_desired_replicas{service_name="web"} 3\n' in text
    # Every call the scrape makes, with every reason, from the first scrape on.
    assert ("# TYPE exporter_engine_request_failures_total counter\n"
            'exporter_engine_request_failures_total{call="nodes",reason="bad_answer"} 0\n') in text
    assert text.count("exporter_engine_request_failures_total{") == 2 * 9
    assert "swarm_service_tasks" not in text and "swarm_service_running_tasks" not in text
    assert ("ERROR", 'unknown collector "Nodes" in collectors, left out; the collectors are: '
                     "service_status, service_update, service_meta, tasks, task_failures, nodes, "
                     "exporter"
            ) in log_messages(p.log_text())
    assert sorted(set(fake_engine.paths())) == [
        ("GET", "/v1.41/nodes"), ("GET", "/v1.41/services"), ("HEAD", "/_ping")]
