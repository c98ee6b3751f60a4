"""brannock deployed as the packaging ships it: the image of scripts/image, the stack of
packaging/swarm, scraped by a Prometheus with packaging/prometheus's configuration and rules, and
the Grafana dashboard's queries run against that Prometheus.

The module starts its own private engine (dockerd.py: a network namespace with loopback only)
and keeps its node active, so brannock's task runs there; the sample services beside it can
never run (a constraint no node meets), and nothing is pulled (the image is imported, services
are made with --no-resolve-image). The published port lives in the engine's namespace: the test
reaches it, and Prometheus runs, in that namespace.

The rule files need no engine: promtool checks them and runs their unit tests.
"""

import ctypes
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import urllib.parse

import pytest
import yaml

from conftest import BIN, PROMTOOL, end_process, free_port, wait_for
from dockerd import DOCKER, start_private_engine

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SWARM = os.path.join(ROOT, "packaging", "swarm")
PROM = os.path.join(ROOT, "packaging", "prometheus")
DASHBOARD = os.path.join(ROOT, "packaging", "grafana", "brannock-dashboard.json")
NSENTER = "/usr/bin/nsenter"
PROMETHEUS = "/usr/bin/prometheus"

STACK = "brannock"
SELF = "brannock_brannock"  # the stack's service: <stack>_<service>
PORT = 9053
# Sample services, held back by a constraint: one of each mode.
SAMPLES = {
    "web": ["--replicas", "3"],
    "agent": ["--mode", "global"],
    "migrate": ["--mode", "replicated-job"],
}


# -- rule files ------------------------------------------------------------------------------

def promtool(*args):
    if not os.access(PROMTOOL, os.X_OK):
        pytest.skip("needs %s" % PROMTOOL)
    r = subprocess.run([PROMTOOL, *args], capture_output=True, text=True, timeout=120, cwd=PROM)
    assert r.returncode == 0, "promtool %s:\n%s%s" % (" ".join(args), r.stdout, r.stderr)


@pytest.mark.parametrize("args", [
    ("check", "rules", "alerts.yml"),
    ("test", "rules", "alerts_test.yml"),
    ("check", "config", "prometheus.yml"),
    ("check", "config", "prometheus-systemd.yml"),
], ids=["check-rules", "test-rules", "check-config", "check-config-systemd"])
def test_promtool_accepts_the_rules_their_tests_and_the_scrape_config(args):
    promtool(*args)


def load_yaml(path):
    with open(path) as f:
        return yaml.safe_load(f)


def alert_rules():
    return {r["alert"]: r for g in load_yaml(os.path.join(PROM, "alerts.yml"))["groups"]
            for r in g["rules"] if "alert" in r}


def alert_cases():
    """(alertname, expected alerts) of every check in alerts_test.yml."""
    return [(c["alertname"], c.get("exp_alerts") or [])
            for t in load_yaml(os.path.join(PROM, "alerts_test.yml"))["tests"]
            for c in t.get("alert_rule_test", [])]


def markdown_anchors(path):
    """The anchors of a Markdown file's headings, as GitHub makes them."""
    with open(path) as f:
        headings = re.findall(r"^#+ (.+)$", f.read(), re.M)
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-") for h in headings}


RUNBOOK_URL = ('{{ or $externalLabels.brannock_runbook_url "/usr/share/doc/brannock/runbook.md" }}'
               "#%s")


def test_every_alert_is_annotated_and_tested_firing_and_silent():
    alerts = alert_rules()
    assert len(alerts) >= 8, alerts.keys()
    anchors = markdown_anchors(os.path.join(ROOT, "docs", "runbook.md"))
    for name, rule in alerts.items():
        annotations = rule["annotations"]
        assert annotations["summary"].strip() and annotations["description"].strip(), name
        assert rule["labels"]["severity"] in ("critical", "warning", "info"), name
        # The runbook's own section for the alert, under the operator's address or the
        # installed file's.
        assert annotations["runbook_url"] == RUNBOOK_URL % name.lower(), name
        assert name.lower() in anchors, "no section %s in docs/runbook.md" % name
    # Each alertname checked in alerts_test.yml with exp_alerts: [] (silent) and with a list
    # (firing).
    cases = alert_cases()
    firing = {n for n, expected in cases if expected}
    silent = {n for n, expected in cases if not expected}
    assert set(alerts) - firing == set(), "never made to fire"
    assert set(alerts) - silent == set(), "never checked silent"
    assert {n for n, _ in cases} <= set(alerts), "a test names an alert that does not exist"


def test_alertmanager_inhibition_example_names_alerts_by_labels_both_carry():
    """The Alertmanager snippet of the Prometheus README: every alert it names exists, and
    every label in `equal` is on both alerts when they fire (a label one side lacks never
    matches, and the rule silently inhibits nothing)."""
    with open(os.path.join(PROM, "README.md")) as f:
        blocks = re.findall(r"```yaml\n(.*?)```", f.read(), re.S)
    rules = [r for b in blocks for r in (yaml.safe_load(b) or {}).get("inhibit_rules", [])]
    assert rules
    labels = {}
    for name, expected in alert_cases():
        for a in expected:
            labels.setdefault(name, set()).update(a["exp_labels"])

    def alertname(matchers):
        names = [m.split("=", 1)[1].strip('"') for m in matchers if m.startswith("alertname=")]
        assert len(names) == 1, matchers
        return names[0]

    for rule in rules:
        source = alertname(rule["source_matchers"])
        target = alertname(rule["target_matchers"])
        for label in rule.get("equal", []):
            assert label in labels[source] and label in labels[target], (source, target, label)


# -- the engine's network namespace -----------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def netns_socket(pid):
    """A TCP socket made in the network namespace of process `pid`: a thread of its own enters
    the namespace, makes the socket and ends; the socket stays in that namespace."""
    out = {}

    def enter():
        try:
            fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            out["sock"] = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError as e:
            out["error"] = e

    t = threading.Thread(target=enter)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["sock"]


class _NetnsHTTPConnection(http.client.HTTPConnection):
    def __init__(self, pid, host, port, timeout):
        super().__init__(host, port, timeout=timeout)
        self.pid = pid

    def connect(self):
        self.sock = netns_socket(self.pid)
        self.sock.settimeout(self.timeout)
        self.sock.connect((self.host, self.port))


def netns_get(pid, port, path, timeout=10):
    """(status, body text) of GET http://127.0.0.1:port/path in pid's network namespace, or None
    when nothing answers."""
    conn = _NetnsHTTPConnection(pid, "127.0.0.1", port, timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read().decode(errors="replace")
    except OSError:
        return None
    finally:
        conn.close()


def service_names(text):
    return set(re.findall(r'^swarm_service_info\{[^}]*service_name="([^"]*)"', text, re.M))


# -- the deployed stack ------------------------------------------------------------------------


def copy_shipped(path, d, line, replacement):
    """Copies a shipped file into folder d with its one `line` replaced: the only change a test
    makes to it."""
    with open(path) as f:
        text = f.read()
    assert text.count(line) == 1, (path, line)
    (d / os.path.basename(path)).write_text(text.replace(line, replacement))

@pytest.fixture(scope="module")
def engine():
    e = start_private_engine(NSENTER)
    try:
        e.swarm_init()
        e.set_availability("active")
        for name, args in SAMPLES.items():
            e.docker("service", "create", "--detach", "--quiet", "--no-resolve-image",
                     "--constraint", "node.labels.nope==1", "--name", name, *args, "sample:1")
        yield e
    finally:
        e.remove()


@pytest.fixture(scope="module")
def deployed(engine, tmp_path_factory):
    """The engine once the shipped stack runs on it and brannock answers on its published port
    (in the engine's namespace). The stack file is the shipped one with only the engine socket
    it mounts changed; the configuration file beside it is copied as it is."""
    r = subprocess.run([os.path.join(ROOT, "scripts", "image"), engine.host], capture_output=True,
                       text=True, timeout=300, env={**os.environ, "BRANNOCK_BIN": BIN,
                                                    "DOCKER": DOCKER})
    assert r.returncode == 0, r.stdout + r.stderr
    d = tmp_path_factory.mktemp("stack")
    copy_shipped(os.path.join(SWARM, "stack.yml"), d, "source: /var/run/docker.sock",
                 "source: " + engine.socket)
    shutil.copy(os.path.join(SWARM, "brannock.yaml"), d / "brannock.yaml")
    gid = os.stat(engine.socket).st_gid
    # The image is local only: the engine must not ask any registry for it.
    # From the repository's root, as README.md says: the stack file's configuration is found
    # beside the stack file, wherever the command runs.
    r = subprocess.run([DOCKER, "-H", engine.host, "stack", "deploy", "--resolve-image", "never",
                        "-c", str(d / "stack.yml"), STACK],
                       cwd=ROOT, capture_output=True, text=True, timeout=120,
                       env={**os.environ, "DOCKER_GID": str(gid)}, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout + r.stderr
    engine.socket_gid = gid
    engine.ns_pid = engine.pid()

    # A task reported running may not answer yet: poll the endpoint itself.
    want = set(SAMPLES) | {SELF}

    def answered():
        got = netns_get(engine.ns_pid, PORT, "/metrics")
        return got and got[0] == 200 and want <= service_names(got[1]) and got[1]

    engine.first_scrape = wait_for(answered, 120, 0.5)
    assert engine.first_scrape, "brannock never answered with every service:\n%s\n%s" % (
        engine.docker("service", "ps", "--no-trunc", SELF),
        engine.docker("service", "logs", "--raw", SELF) if engine.service_names() else "")
    return engine


def test_image_runs_unprivileged_from_the_stack_and_exports_every_service(deployed):
    e = deployed
    images = set(e.docker("image", "ls", "--format", "{{.Repository}}:{{.Tag}}").split())
    version = re.search(r"brannock version: ([^\"\\]+)",
                        subprocess.run([BIN, "--help"], capture_output=True,
                                       text=True).stderr).group(1)
    assert {"brannock:latest", "brannock:" + version} <= images, images
    # One layer, stripped: far below the binary with its debug information.
    size = int(e.docker("image", "inspect", "brannock:latest", "-f", "{{.Size}}"))
    assert size < 32 * 1024 * 1024, size

    # Every service, brannock's own included, in one scrape.
    text = deployed.first_scrape
    assert service_names(text) == set(SAMPLES) | {SELF}
    # The collectors the alerts need are on and their requests succeed.
    for call in ("services", "tasks", "nodes"):
        assert re.search(r'^exporter_engine_request_success\{call="%s"\} 1$' % call, text, re.M)
        # Counted by reason from the first scrape on, so that the alerts see a first failure.
        assert re.search(r'^exporter_engine_request_failures_total\{call="%s",reason="no_leader"\}'
                         r' 0$' % call, text, re.M), text
    # The engine counts brannock's own task as running a little after the task answers.
    running = r'^swarm_service_running_tasks\{service_name="%s"\} 1$' % SELF

    def counted_running():
        got = netns_get(e.ns_pid, PORT, "/metrics")
        return got and got[0] == 200 and re.search(running, got[1], re.M)

    assert wait_for(counted_running, 60, 0.5)
    assert re.search(r'^swarm_service_labels\{label_com_docker_stack_namespace="%s",'
                     r'service_name="%s"\} 1$' % (STACK, SELF), text, re.M), text

    # The process is not root: nobody, with the socket's group the stack was given.
    container = e.docker("ps", "-q", "--filter", "label=com.docker.swarm.service.name=" + SELF)
    pid = int(e.docker("inspect", container, "-f", "{{.State.Pid}}"))
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
    assert status["Uid"].split() == ["65534"] * 4
    assert status["Gid"].split() == [str(e.socket_gid)] * 4


# -- Prometheus and the dashboard ---------------------------------------------------------------

def swarm_scrape_config(engine, d):
    """The shipped prometheus.yml copied into folder d, discovering through `engine`."""
    copy_shipped(os.path.join(PROM, "prometheus.yml"), d, "host: unix:///var/run/docker.sock",
                 "host: " + engine.host)
    return d / "prometheus.yml"


class NetnsPrometheus:
    """Prometheus with a shipped configuration, started in the engine's network namespace:
    prometheus.yml with the engine's address changed, or prometheus-systemd.yml as it is."""

    def __init__(self, engine, d, config="prometheus.yml"):
        if config == "prometheus.yml":
            swarm_scrape_config(engine, d)
        else:
            shutil.copy(os.path.join(PROM, config), d / "prometheus.yml")
        shutil.copy(os.path.join(PROM, "alerts.yml"), d / "alerts.yml")
        self.pid = engine.ns_pid
        self.hostname = engine.api("/nodes")[0]["Description"]["Hostname"]
        self.port = free_port()  # free here is as good as any in an empty namespace
        self.log_path = d / "prometheus.log"
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [NSENTER, "--net=/proc/%d/ns/net" % self.pid, PROMETHEUS,
             "--config.file=%s" % (d / "prometheus.yml"), "--storage.tsdb.path=%s" % (d / "tsdb"),
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    def call(self, path, **query):
        """The decoded answer of the HTTP API (errors included), or None when it does not
        answer."""
        url = "/api/v1/" + path + ("?" + urllib.parse.urlencode(query) if query else "")
        got = netns_get(self.pid, self.port, url)
        return json.loads(got[1]) if got else None

    def data(self, path, **query):
        answer = self.call(path, **query)
        return answer["data"] if answer and answer.get("status") == "success" else None

    def log_text(self):
        return self.log_path.read_text(errors="replace")[-3000:]

    def stop(self):
        end_process(self.proc)
        self.log.close()


@pytest.fixture(scope="module")
def prometheus(deployed, tmp_path_factory):
    if not os.access(PROMETHEUS, os.X_OK):
        pytest.skip("needs %s" % PROMETHEUS)
    prom = NetnsPrometheus(deployed, tmp_path_factory.mktemp("prometheus"))
    try:
        yield prom
    finally:
        prom.stop()


def test_prometheus_finds_brannock_by_swarm_discovery_and_evaluates_the_alerts(prometheus):
    prom = prometheus

    def targets():
        data = prom.data("targets")
        return data and [t for t in data["activeTargets"] if t["health"] == "up"] and data

    # The shipped intervals: the first scrape comes within one scrape interval (15 s).
    data = wait_for(targets, 90, 0.5)
    assert data, "no target up:\n%s\n%s" % (prom.call("targets"), prom.log_text())
    # One target, at the node's hostname, since the node's own address is loopback, and the
    # host-mode port; never the task's overlay address. Discovery finds the task twice, once by
    # its published port and once on the stack's network (the only kind an engine lists for a
    # while after a change of leader): both are kept and end up as that one target.
    active = data["activeTargets"]
    assert [(t["scrapePool"], t["labels"]["job"], t["labels"]["instance"], t["scrapeUrl"])
            for t in active] == [
        ("brannock", "brannock", prom.hostname, "http://%s:%d/metrics" % (prom.hostname, PORT))
    ], active
    assert active[0]["discoveredLabels"]["__meta_dockerswarm_node_address"] == "127.0.0.1"
    mine = [t["discoveredLabels"] for t in data["droppedTargets"]
            if t["discoveredLabels"].get("__meta_dockerswarm_service_name") == SELF]
    assert mine == [], mine

    result = prom.data("query", query='swarm_service_info{job="brannock"}')["result"]
    assert {r["metric"]["service_name"] for r in result} == set(SAMPLES) | {SELF}

    # Every rule evaluated without error against the real series once they are there (the
    # first evaluations may precede the first scrape): web, held back, runs none of its tasks
    # (SwarmServiceDown, pending for 5 minutes, and not SwarmServiceDegraded as well), and
    # nothing else alerts: not the job, not the global service no node is eligible for, not
    # brannock scraped twice.
    last = {}

    def evaluated():
        groups = prom.data("rules")
        rules = last["rules"] = [r for g in (groups or {}).get("groups", []) for r in g["rules"]]
        last["alerts"] = {(a["labels"]["alertname"], a["labels"].get("service_name"), a["state"])
                          for r in rules for a in r.get("alerts", [])}
        # A rule Prometheus has not evaluated yet has health "unknown" (groups are evaluated at
        # offsets of their own): wait for every rule's first evaluation too.
        return (last["alerts"] == {("SwarmServiceDown", "web", "pending")}
                and all(r["health"] != "unknown" for r in rules))

    assert wait_for(evaluated, 90, 0.5), (last.get("alerts"), prom.log_text())
    assert len(last["rules"]) >= 8
    assert [(r["name"], r.get("lastError")) for r in last["rules"] if r["health"] != "ok"] == []


def test_discovery_finds_the_task_by_its_port_and_on_its_network_and_scrapes_it_once(deployed,
                                                                                     tmp_path):
    """Both ways discovery finds brannock's task are kept and relabelled to the same address and
    instance: the one on the stack's network is all an engine lists for a while after a change
    of leader, and must not go to another address then."""
    config = swarm_scrape_config(deployed, tmp_path)
    if not os.access(PROMTOOL, os.X_OK):
        pytest.skip("needs %s" % PROMTOOL)
    r = subprocess.run([PROMTOOL, "check", "service-discovery", "--timeout=30s", str(config),
                        "brannock"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    found = [t for t in json.loads(r.stdout)
             if t["discoveredLabels"].get("__meta_dockerswarm_service_name") == SELF]
    hostname = deployed.api("/nodes")[0]["Description"]["Hostname"]
    kinds = {"network" if "__meta_dockerswarm_network_id" in t["discoveredLabels"] else "port"
             for t in found}
    assert kinds == {"network", "port"}, found
    assert {(t["labels"]["__address__"], t["labels"]["instance"]) for t in found} == {
        ("%s:%d" % (hostname, PORT), hostname)}, found


def test_the_systemd_scrape_configuration_scrapes_its_static_target(deployed, tmp_path):
    """prometheus-systemd.yml as shipped: its one target, localhost:9053, is the brannock the
    stack publishes in the engine's namespace here, scraped as job brannock."""
    if not os.access(PROMETHEUS, os.X_OK):
        pytest.skip("needs %s" % PROMETHEUS)
    prom = NetnsPrometheus(deployed, tmp_path, "prometheus-systemd.yml")
    try:
        def up():
            data = prom.data("targets")
            active = data and data["activeTargets"]
            return active and all(t["health"] == "up" for t in active) and data

        data = wait_for(up, 90, 0.5)
        assert data, (prom.call("targets"), prom.log_text())
        assert [(t["scrapePool"], t["labels"]["job"], t["labels"]["instance"])
                for t in data["activeTargets"]] == [
            ("brannock-systemd", "brannock", "localhost:%d" % PORT)]
        assert wait_for(lambda: prom.data("query", query='swarm_service_info{job="brannock"}'),
                        30, 0.5)
    finally:
        prom.stop()


DASHBOARD_VARIABLES = {"$job": "brannock", "$stack": ".*", "$__rate_interval": "1m"}


def dashboard_queries(stack=".*"):
    """(panel title, refId, PromQL) of every panel, and of every query variable (its
    label_values(m, l) as the query Grafana makes of it), variables substituted: `stack` is the
    regular expression Grafana puts for $stack."""
    with open(DASHBOARD) as f:
        d = json.load(f)
    variables = {**DASHBOARD_VARIABLES, "$stack": stack}

    def sub(expr):
        for k, v in sorted(variables.items(), key=lambda kv: -len(kv[0])):
            expr = expr.replace(k, v)
        assert "$" not in expr, expr
        return expr

    queries = []
    for panel in d["panels"]:
        for t in panel.get("targets", []):
            queries.append((panel["title"], t["refId"], sub(t["expr"])))
            assert t["datasource"]["uid"] == "${DS_PROMETHEUS}", panel["title"]
    for v in d["templating"]["list"]:
        if v["type"] == "query":
            m = re.fullmatch(r"label_values\((.*), *(\w+)\)", v["query"]["query"])
            queries.append(("$" + v["name"], "", "count by (%s) (%s)" % (
                m.group(2), sub(m.group(1)))))
    return queries


def test_dashboard_queries_run_and_show_the_swarm(prometheus, deployed):
    prom = prometheus
    queries = dashboard_queries()
    assert len(queries) > 20
    # Wait until a scrape has landed, then every query must be valid PromQL.
    assert wait_for(lambda: prom.data("query", query='up{job="brannock"} == 1')["result"], 90,
                    0.5), prom.log_text()
    results = {}
    for title, ref, expr in queries:
        answer = prom.call("query", query=expr)
        assert answer and answer["status"] == "success", (title, ref, expr, answer)
        results[title, ref] = answer["data"]["result"]

    # The services table: name, image, mode, desired and running tasks of every service.
    services = set(SAMPLES) | {SELF}
    for ref in "ABCD":
        got = {r["metric"]["service_name"] for r in results["Services: desired and running tasks",
                                                            ref]}
        assert got == services, (ref, got)
    running = {r["metric"]["service_name"]: r["value"][1]
               for r in results["Services: desired and running tasks", "D"]}
    assert running[SELF] == "1" and running["web"] == "0"
    # Every node column of the one node.
    node = deployed.node_id()
    for title, ref, _ in queries:
        if title == "Nodes":
            assert [r["metric"]["node_id"] for r in results[title, ref]] == [node], ref
    for ref in ("$job", "$stack"):
        assert results[ref, ""], ref


@pytest.mark.parametrize("stack, shown", [(STACK, {SELF}), ("nosuchstack", set())],
                         ids=["own-stack", "no-such-stack"])
def test_dashboard_service_panels_show_the_chosen_stacks_only(prometheus, stack, shown):
    """With $stack set, every panel about services shows the services of that stack alone:
    brannock's own (the sample services belong to no stack), or none; a panel that adds
    services up shows nothing or 0. Nodes and the exporter belong to no stack."""
    prom = prometheus
    assert wait_for(lambda: prom.data("query", query='swarm_service_labels{job="brannock",'
                                      'label_com_docker_stack_namespace="%s"}' % STACK)["result"],
                    90, 0.5), prom.log_text()
    for title, ref, expr in dashboard_queries(stack=stack):
        if "swarm_service_" not in expr or title.startswith("$"):
            continue
        answer = prom.call("query", query=expr)
        assert answer and answer["status"] == "success", (title, ref, expr, answer)
        for r in answer["data"]["result"]:
            if "service_name" in r["metric"]:
                assert r["metric"]["service_name"] in shown, (title, ref, r)
            elif not shown:
                assert float(r["value"][1]) == 0, (title, ref, r)


def test_dashboard_panels_plot_one_unit_each():
    """No graph puts series of different units on its one axis (up beside seconds), and a graph
    of seconds says so."""
    with open(DASHBOARD) as f:
        panels = json.load(f)["panels"]

    def unit_of(metric):
        for suffix, unit in (("_timestamp_seconds", "timestamp"), ("_seconds", "s"),
                             ("_bytes", "bytes")):
            if metric.endswith(suffix):
                return unit
        return "count"

    graphs = [p for p in panels if p["type"] == "timeseries"]
    assert graphs
    for panel in graphs:
        metrics = {m for t in panel["targets"]
                   for m in re.findall(r"([a-zA-Z_:][a-zA-Z0-9_:]*)\{", t["expr"])}
        units = {unit_of(m) for m in metrics}
        assert len(units) == 1, (panel["title"], metrics)
        if units == {"s"}:
            assert panel["fieldConfig"]["defaults"]["unit"] == "s", panel["title"]


# -- the HTTPS overlay -------------------------------------------------------------------------


def shipped_web_config(hash_):
    """The example web configuration in the header of stack.tls.yml, with a real hash."""
    lines = open(os.path.join(SWARM, "stack.tls.yml")).read().split("\n")
    start = lines.index("# web.yml names the files where this overlay mounts them:") + 2
    body = []
    for line in lines[start:]:
        if not line.startswith("#   "):
            break
        body.append(line[4:])
    text = "\n".join(body) + "\n"
    return re.sub(r"\$2y\$10\$\.\.\..*", hash_, text)


def netns_https(pid, port, context, headers=None):
    """(status, body) of GET https://localhost:port/metrics in pid's network namespace, or None."""
    import ssl
    sock = netns_socket(pid)
    try:
        sock.settimeout(10)
        sock.connect(("127.0.0.1", port))
        tls = context.wrap_socket(sock, server_hostname="localhost")
        conn = http.client.HTTPConnection("localhost", port, timeout=10)
        conn.sock = tls
        conn.request("GET", "/metrics", headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read().decode(errors="replace")
    except (OSError, ssl.SSLError):
        return None
    finally:
        sock.close()


def test_tls_overlay_serves_https_with_the_shipped_secrets(deployed, tmp_path):
    """The stack deployed with stack.tls.yml and the secrets its header names: brannock answers
    HTTPS with a client certificate and a password, and refuses plain HTTP. Last of the module:
    it redeploys the plain stack when done."""
    import base64
    import ssl
    from pki import Pki, bcrypt_hash
    e = deployed
    pki = Pki(tmp_path / "pki")
    files = {"brannock_web_config_1": shipped_web_config(bcrypt_hash("swarm-pw")),
             "brannock_tls_cert_1": open(pki.server[0]).read(),
             "brannock_tls_key_1": open(pki.server[1]).read(),
             "brannock_client_ca_1": open(pki.ca[0]).read()}
    for name, text in files.items():
        path = tmp_path / name
        path.write_text(text)
        e.docker("secret", "create", name, str(path))
    d = tmp_path / "stack"
    d.mkdir()
    copy_shipped(os.path.join(SWARM, "stack.yml"), d, "source: /var/run/docker.sock",
                 "source: " + e.socket)
    shutil.copy(os.path.join(SWARM, "brannock.yaml"), d / "brannock.yaml")
    shutil.copy(os.path.join(SWARM, "stack.tls.yml"), d / "stack.tls.yml")

    def deploy(*stack_files):
        args = []
        for f in stack_files:
            args += ["-c", str(d / f)]
        r = subprocess.run([DOCKER, "-H", e.host, "stack", "deploy", "--resolve-image", "never",
                            *args, STACK], capture_output=True, text=True, timeout=120,
                           env={**os.environ, "DOCKER_GID": str(e.socket_gid)},
                           stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stdout + r.stderr

    context = ssl.create_default_context(cafile=pki.ca[0])
    context.load_cert_chain(*pki.client)
    auth = {"Authorization": "Basic " + base64.b64encode(b"prometheus:swarm-pw").decode()}
    deploy("stack.yml", "stack.tls.yml")
    try:
        def served():
            got = netns_https(e.ns_pid, PORT, context, auth)
            return got and got[0] == 200 and SELF in service_names(got[1])

        assert wait_for(served, 120, 0.5), e.docker("service", "ps", "--no-trunc", SELF)
        assert netns_https(e.ns_pid, PORT, context)[0] == 401
        plain = netns_get(e.ns_pid, PORT, "/metrics")
        assert plain == (400, "Client sent an HTTP request to an HTTPS server.\n"), plain
        # The secrets are the task user's alone.
        container = e.docker("ps", "-q", "--filter",
                             "label=com.docker.swarm.service.name=" + SELF).split()[0]
        pid = int(e.docker("inspect", container, "-f", "{{.State.Pid}}"))
        st = os.stat("/proc/%d/root/run/secrets/tls.key" % pid)
        assert (st.st_uid, st.st_mode & 0o777) == (65534, 0o400)
    finally:
        deploy("stack.yml")
        assert wait_for(lambda: (netns_get(e.ns_pid, PORT, "/metrics") or (0,))[0] == 200, 120, 0.5)
