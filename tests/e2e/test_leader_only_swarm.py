"""brannock with leader_only on, deployed by the shipped stack on a real swarm of three managers
and watched by a real Prometheus with the shipped scrape configuration and alert rules: only the
leader's instance lists the swarm; at a failover its series move to the new leader's instance
and the only alerts are those the lost manager explains; at a loss of quorum SwarmNoLeader fires
and nothing blames the engines; with the managers back, every alert resolves.

One swarm (multiswarm.py) serves the whole module, and the tests run in order on it: each
leaves the swarm as the next one expects. The managers are mgr1 (the first, so the leader at
the start), mgr2 and mgr3. Prometheus runs in the swarm's client namespace, on the bridge with
the managers, and discovers brannock's tasks through the engine of a manager that is not the
leader at the start and that the tests never stop (DISCOVERY). The stack file is the shipped one
unchanged (each engine listens at /var/run/docker.sock in its own mount namespace, the path the
stack mounts); the configuration beside it is the shipped one with leader_only: true.

Beside brannock run two sample services made from a local busybox image, both healthy, neither
of which may ever alert: `web` (replicated, two tasks) and `agent` (global, attached to the
stack's overlay network: the overlay test execs into it to reach brannock on another manager).
"""

import json
import os
import pprint
import re
import shutil
import subprocess
import threading
import time
import urllib.parse

import pytest
import yaml

from conftest import BIN, end_process, wait_for
from dockerd import DOCKER, NSENTER, EngineError
from multiswarm import Swarm, require_swarm
from test_deploy_swarm import copy_shipped

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SWARM = os.path.join(ROOT, "packaging", "swarm")
PROM = os.path.join(ROOT, "packaging", "prometheus")
PROMETHEUS = "/usr/bin/prometheus"
BUSYBOX = "/bin/busybox"

STACK = "brannock"
SELF = "brannock_brannock"  # the stack's service: <stack>_<service>
NETWORK = "brannock_brannock"  # the stack's overlay network
PORT = 9053
SAMPLE_IMAGE = "sample:1"
SAMPLES = {
    "web": ["--replicas", "2"],
    "agent": ["--mode", "global", "--network", NETWORK],
}
DISCOVERY = "mgr3"

# Prometheus' intervals, and the longest `for:` an alert keeps in the test's copy of the rules.
# The rules' own `for:` is what lets them ride out a leader election (tens of seconds): no rule
# waits less than a minute for a swarm-wide condition, so a shorter one here would test
# something the shipped rules do not do.
SCRAPE = 5
LONGEST_FOR = 60

# The alerts these tests expect or forbid, as packaging/prometheus/alerts.yml names them.
NO_LEADER = "SwarmNoLeader"
NODE_NOT_READY = "SwarmNodeNotReady"
MANAGER_UNREACHABLE = "SwarmManagerUnreachable"
EXPORTER_DOWN = "BrannockDown"
SERVICE_DEGRADED = "SwarmServiceDegraded"
ENGINE_UNREACHABLE = "SwarmExporterEngineUnreachable"


def shipped_alerts():
    with open(os.path.join(PROM, "alerts.yml")) as f:
        return {r["alert"]: r for g in yaml.safe_load(f)["groups"] for r in g["rules"]
                if "alert" in r}


# -- the swarm, the stack and Prometheus ------------------------------------------------------

@pytest.fixture(scope="module")
def swarm():
    require_swarm()
    for path in (PROMETHEUS, BUSYBOX):
        if not os.access(path, os.X_OK):
            pytest.skip("the three-manager swarm test needs %s" % path)
    s = Swarm()
    try:
        try:
            s.start()
        except (EngineError, OSError, subprocess.TimeoutExpired) as e:
            logs = "\n".join("-- %s\n%s" % (m.hostname, m.log_text()[-2000:]) for m in s.managers)
            pytest.skip("could not start three engines in namespaces of their own (%s)\n%s"
                        % (e, logs))
        s.form()
        yield s
    finally:
        s.close()


def leader_only_config(d):
    """The shipped brannock.yaml with leader_only: true (its own line replaced, or added)."""
    path = os.path.join(SWARM, "brannock.yaml")
    with open(path) as f:
        line = re.search(r"^leader_only:.*$", f.read(), re.M)
    if line:
        copy_shipped(path, d, line.group(0), "leader_only: true")
    else:
        copy_shipped(path, d, "\nport: %d" % PORT, "\nport: %d\nleader_only: true" % PORT)


def make_sample_image(engine, d):
    rootfs = d / "rootfs"
    (rootfs / "bin").mkdir(parents=True)
    shutil.copy(BUSYBOX, rootfs / "bin" / "busybox")
    for applet in ("sh", "sleep", "nc", "printf", "cat"):
        os.symlink("busybox", rootfs / "bin" / applet)
    engine.import_image(SAMPLE_IMAGE, str(rootfs), ['CMD ["/bin/sleep", "86400"]'])


def replicas(engine):
    """{service: "running/desired"} as the engine's `docker service ls` shows them."""
    out = engine.docker("service", "ls", "--format", "{{.Name}} {{.Replicas}}")
    return dict(line.split(" ", 1) for line in out.splitlines())


def scrape(swarm, hostname):
    """The exposition of brannock on manager `hostname`, from the client namespace (at the
    manager's test address and published port), or None when it does not answer."""
    got = swarm.client.get(swarm.manager(hostname).address, PORT, "/metrics")
    return got[1] if got and got[0] == 200 else None


@pytest.fixture(scope="module")
def deployed(swarm, tmp_path_factory):
    """The swarm once the shipped stack and the sample services run on it, every brannock
    answering at its manager's address. brannock's image is built into mgr1 by scripts/image,
    the sample image imported there, and both copied into the other engines."""
    first = swarm.managers[0]
    r = subprocess.run([os.path.join(ROOT, "scripts", "image"), first.host], capture_output=True,
                       text=True, timeout=300, env={**os.environ, "BRANNOCK_BIN": BIN,
                                                    "DOCKER": DOCKER})
    assert r.returncode == 0, r.stdout + r.stderr
    images = r.stdout.split()[-2:]  # brannock:<version> brannock:latest
    d = tmp_path_factory.mktemp("stack")
    make_sample_image(first, d)
    swarm.copy_images(*images, SAMPLE_IMAGE)

    shutil.copy(os.path.join(SWARM, "stack.yml"), d / "stack.yml")
    leader_only_config(d)
    gid = os.stat(first.socket).st_gid
    # The image is local only: the engine must not ask any registry for it.
    r = subprocess.run([DOCKER, "-H", first.host, "stack", "deploy", "--resolve-image", "never",
                        "-c", "stack.yml", STACK],
                       cwd=d, capture_output=True, text=True, timeout=120,
                       env={**os.environ, "DOCKER_GID": str(gid)}, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout + r.stderr
    for name, args in SAMPLES.items():
        first.docker("service", "create", "--detach", "--quiet", "--no-resolve-image",
                     "--stop-grace-period", "1s", "--name", name, *args, SAMPLE_IMAGE)

    want = {SELF: "3/3", "web": "2/2", "agent": "3/3"}
    assert swarm.wait(lambda: replicas(first) == want, 180), show(replicas(first))

    def answered():
        return all(scrape(swarm, m.hostname) for m in swarm.managers)

    assert swarm.wait(answered, 120), show({m.hostname: scrape(swarm, m.hostname)
                                            for m in swarm.managers})
    return swarm


def shortened_for(duration):
    """A rule's `for:` capped at LONGEST_FOR seconds."""
    seconds = sum(int(n) * {"s": 1, "m": 60, "h": 3600}[u]
                  for n, u in re.findall(r"(\d+)([smh])", duration))
    return "%ds" % min(seconds, LONGEST_FOR)


class Prometheus:
    """Prometheus in the swarm's client namespace with the shipped configuration and rules,
    changed only where the test needs: its intervals, the discovering manager's engine, and the
    rules' `for:` capped. It sends its alerts nowhere: the test reads them from Prometheus
    itself."""

    def __init__(self, swarm, discovery, d):
        with open(os.path.join(PROM, "prometheus.yml")) as f:
            config = yaml.safe_load(f)
        config.pop("alerting", None)
        config["global"].update(scrape_interval="%ds" % SCRAPE,
                                scrape_timeout="%ds" % (SCRAPE - 1),
                                evaluation_interval="%ds" % SCRAPE)
        jobs = config["scrape_configs"]
        assert jobs and all("dockerswarm_sd_configs" in j for j in jobs), (
            "the stack's scrape configuration has a job that does not find brannock in the swarm")
        for job in jobs:
            for sd in job["dockerswarm_sd_configs"]:
                sd.update(host=discovery.host, refresh_interval="%ds" % SCRAPE)
        (d / "prometheus.yml").write_text(yaml.safe_dump(config, sort_keys=False))
        with open(os.path.join(PROM, "alerts.yml")) as f:
            rules = yaml.safe_load(f)
        for group in rules["groups"]:
            for rule in group["rules"]:
                if "for" in rule:
                    rule["for"] = shortened_for(rule["for"])
        (d / "alerts.yml").write_text(yaml.safe_dump(rules, sort_keys=False))

        self.ns = swarm.client
        self.log_path = d / "prometheus.log"
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [NSENTER, "--net=" + self.ns.path, PROMETHEUS,
             "--config.file=%s" % (d / "prometheus.yml"), "--storage.tsdb.path=%s" % (d / "tsdb"),
             "--web.listen-address=127.0.0.1:9090"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    def data(self, path, **query):
        """The data of a successful answer of the HTTP API, or None."""
        url = "/api/v1/" + path + ("?" + urllib.parse.urlencode(query) if query else "")
        got = self.ns.get("127.0.0.1", 9090, url)
        if not got or got[0] != 200:
            return None
        answer = json.loads(got[1])
        return answer["data"] if answer.get("status") == "success" else None

    def query(self, expr):
        data = self.data("query", query=expr)
        return None if data is None else data["result"]

    def by_instance(self, expr):
        """{instance: value} of an instant query whose series carry `instance`."""
        result = self.query(expr)
        return None if result is None else {r["metric"]["instance"]: float(r["value"][1])
                                            for r in result}

    def alerts(self):
        """{(alertname, the label that says what it is about): state} of the active alerts."""
        data = self.data("alerts")
        if data is None:
            return None
        out = {}
        for a in data["alerts"]:
            labels = a["labels"]
            about = next((labels[k] for k in ("hostname", "service_name", "instance")
                          if k in labels), None)
            out[labels["alertname"], about] = a["state"]
        return out

    def log_text(self):
        return self.log_path.read_text(errors="replace")[-3000:]

    def stop(self):
        end_process(self.proc)
        self.log.close()


@pytest.fixture(scope="module")
def prometheus(deployed, tmp_path_factory):
    swarm = deployed
    assert swarm.leader() != DISCOVERY, "the discovering manager must not be the first leader"
    prom = Prometheus(swarm, swarm.manager(DISCOVERY), tmp_path_factory.mktemp("prometheus"))
    try:
        yield prom
    finally:
        prom.stop()


def show(*values):
    """Values as an assertion message, whole (pytest shortens the repr of any other object)."""
    return pprint.pformat(values, width=100)


def swarm_instances(prom):
    """The instances whose last scrape showed swarm series (swarm_service_info)."""
    got = prom.by_instance('count by (instance) (swarm_service_info{job="brannock"})')
    return None if got is None else set(got)


class AlertWatch:
    """Polls Prometheus' active alerts in a thread of its own and keeps every one it saw, with
    the states it saw it in, until stop()."""

    def __init__(self, prom):
        self.prom = prom
        self.seen = {}  # (alertname, about) -> set of states
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._done.wait(1):
            alerts = self.prom.alerts() or {}
            with self._lock:
                for key, state in alerts.items():
                    self.seen.setdefault(key, set()).add(state)

    def firing(self):
        with self._lock:
            return {k for k, states in self.seen.items() if "firing" in states}

    def wait(self, wanted, allowed, timeout, hopeless=lambda: False):
        """Waits until every alert of `wanted` has fired, or one outside `allowed` has, or
        hopeless() says the wanted ones never will; returns the alerts that have fired."""
        def done():
            fired = self.firing()
            return wanted <= fired or fired - allowed or hopeless()

        wait_for(done, timeout, 1)
        return self.firing()

    def stop(self):
        self._done.set()
        self._thread.join()


def scrapes_since(prom, instance, start, origin):
    """What Prometheus' scrapes of `instance` since time `start` got, by scrape time in seconds
    after `origin`: up, exporter_swarm_leader, and the leader check's duration and failures."""
    out = {}
    for name, matchers in (("up", ""), ("exporter_swarm_leader", ""),
                           ("exporter_engine_request_duration_seconds", 'call="leader",'),
                           ("exporter_engine_request_failures_total", 'call="leader",')):
        result = prom.query('%s{%sinstance="%s"}[5m]' % (name, matchers, instance)) or []
        for r in result:
            what = r["metric"].get("reason", name)
            for t, v in r["values"]:
                if float(t) > start and (what == name or v != "0"):
                    out.setdefault(round(float(t) - origin, 1), {})[what] = v
    return sorted(out.items())


def up_instances(prom, health=("up",)):
    """The instances of Prometheus' active targets whose last scrape had one of `health` (up,
    down, unknown: not scraped yet)."""
    data = prom.data("targets") or {"activeTargets": []}
    return {t["labels"]["instance"] for t in data["activeTargets"] if t["health"] in health}


def scrape_urls(prom):
    """{instance: scrape URL} of Prometheus' active targets that are up."""
    data = prom.data("targets") or {"activeTargets": []}
    return {t["labels"]["instance"]: t["scrapeUrl"] for t in data["activeTargets"]
            if t["health"] == "up"}


def manager_urls(swarm, hostnames):
    """{hostname: the URL of brannock at that manager's address and published port}."""
    return {h: "http://%s:%d/metrics" % (swarm.manager(h).address, PORT) for h in hostnames}


def tasks(managers):
    """brannock's tasks as the first of `managers` that answers lists them, each as (node, task
    ID, desired state, observed state, the ports published in its status, its error)."""
    error = None
    for m in managers:
        try:
            nodes = {n["ID"]: n["Description"]["Hostname"] for n in m.api("/nodes")}
            filters = urllib.parse.quote(json.dumps({"service": [SELF]}))
            return sorted((nodes.get(t.get("NodeID")), t["ID"], t["DesiredState"],
                           t["Status"]["State"],
                           [p["PublishedPort"] for p in
                            (t["Status"].get("PortStatus") or {}).get("Ports", [])],
                           t["Status"].get("Err"))
                          for t in m.api("/tasks?filters=" + filters))
        except (EngineError, OSError) as e:
            error = e
    raise EngineError("no manager lists brannock's tasks: %s" % error)


def stop_in_background(manager):
    """Stops a manager's engine (by its PID file) in a thread of its own, so the caller can
    watch the swarm while the engine shuts down; returns the thread."""
    t = threading.Thread(target=manager.stop)
    t.start()
    return t


# -- the tests, in order ----------------------------------------------------------------------

def test_the_rules_still_name_the_alerts_these_tests_follow():
    alerts = shipped_alerts()
    for name in (NO_LEADER, NODE_NOT_READY, MANAGER_UNREACHABLE, EXPORTER_DOWN, SERVICE_DEGRADED,
                 ENGINE_UNREACHABLE):
        assert name in alerts, name


def test_overlay_carries_traffic_between_the_managers_namespaces(deployed):
    """A sample task on one manager reaches brannock's task on another at its overlay address:
    the stack's overlay network works across the namespaces."""
    swarm = deployed
    src, dst = swarm.managers[0], swarm.managers[1]
    filters = json.dumps({"service": [SELF], "desired-state": ["running"],
                          "node": [dst.node_id()]})
    running = dst.api("/tasks?filters=" + urllib.parse.quote(filters))
    addresses = [a["Addresses"][0].split("/")[0] for t in running
                 for a in t.get("NetworksAttachments", [])
                 if a["Network"]["Spec"]["Name"] == NETWORK]
    assert len(addresses) == 1, show(running)
    container = src.docker("ps", "-q", "--filter", "label=com.docker.swarm.service.name=agent")
    # busybox's nc runs the request's writer and the answer's reader with the connection as
    # their standard input and output; the answer comes out on standard error. (Its static
    # wget needs name service libraries the image lacks.)
    r = subprocess.run([DOCKER, "-H", src.host, "exec", container, "nc", addresses[0], str(PORT),
                        "-e", "sh", "-c", r'printf "GET /metrics HTTP/1.0\r\n\r\n"; cat >&2'],
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert re.match(r"HTTP/1\.[01] 200 ", r.stderr), r
    assert "\nexporter_build_info{" in r.stderr, r


def test_only_the_leaders_instance_lists_the_swarm(deployed, prometheus):
    swarm, prom = deployed, prometheus
    leader = swarm.leader()
    assert leader, show(swarm.views())
    # Every engine names that leader. Prometheus finds the three instances by discovery, each at
    # its manager's address.
    def targets():
        data = prom.data("targets")
        up = data and [t for t in data["activeTargets"] if t["health"] == "up"]
        return up if up and len(up) == 3 else None

    up = wait_for(targets, 90, 1)
    assert up, show(prom.data("targets"), prom.log_text())
    assert sorted((t["labels"]["instance"], t["scrapeUrl"]) for t in up) == [
        (m.hostname, "http://%s:%d/metrics" % (m.address, PORT)) for m in swarm.managers]

    # Each instance as it answers: the leader's with the whole swarm and its lists, the others
    # with their leader check alone.
    names = {m.hostname for m in swarm.managers}
    for m in swarm.managers:
        text = scrape(swarm, m.hostname)
        assert text, m.hostname
        is_leader = m.hostname == leader
        assert re.search(r"^exporter_swarm_leader %d$" % is_leader, text, re.M), show(m.hostname,
                                                                                   text)
        assert re.search(r'^exporter_engine_request_success\{call="leader"\} 1$', text, re.M), text
        assert re.search(r'^exporter_engine_request_duration_seconds\w*\{call="leader"',
                         text, re.M), text
        swarm_lines = re.findall(r"^swarm_\w+", text, re.M)
        lists = re.findall(r'^exporter_engine_request_success\{call="(services|tasks|nodes)"\}',
                           text, re.M)
        if is_leader:
            assert set(re.findall(r'^swarm_service_info\{[^}]*service_name="([^"]*)"', text,
                                  re.M)) == {SELF, *SAMPLES}
            assert set(re.findall(r'^swarm_node_info\{[^}]*hostname="([^"]*)"', text,
                                  re.M)) == names
            assert sorted(lists) == ["nodes", "services", "tasks"], text
        else:
            assert swarm_lines == [] and lists == [], show(m.hostname, text)

    # The same in Prometheus: one instance with the swarm's series, the leader's.
    assert wait_for(lambda: swarm_instances(prom) == {leader}, 30, 1), show(swarm_instances(prom))
    assert prom.by_instance('exporter_swarm_leader{job="brannock"}') == {
        n: float(n == leader) for n in names}

    # The engine of a follower that Prometheus does not discover through serves brannock's
    # leader checks and no list, while the leader's serves the lists: watched over two of
    # Prometheus' scrapes of each, during which the test asks neither engine anything.
    follower = swarm.manager(next(n for n in sorted(names) if n not in (leader, DISCOVERY)))
    chief = swarm.manager(leader)
    node_id = follower.node_id()
    starts = {m.hostname: m.log_size() for m in (follower, chief)}
    t0 = time.time()

    def scraped_twice():
        times = prom.by_instance('timestamp(up{job="brannock"})') or {}
        return all(times.get(m.hostname, 0) > t0 + SCRAPE for m in (follower, chief))

    assert wait_for(scraped_twice, 6 * SCRAPE, 0.5), prom.log_text()
    calls = follower.api_calls(starts[follower.hostname])
    assert ("GET", "/nodes/" + node_id) in calls, calls
    assert {c for c in calls if c[1] != "/nodes/" + node_id} <= {
        ("GET", "/info"), ("GET", "/_ping"), ("HEAD", "/_ping"), ("GET", "/version")}, calls
    calls = chief.api_calls(starts[chief.hostname])
    assert {("GET", "/services"), ("GET", "/tasks"), ("GET", "/nodes")} <= {
        (m, p.split("?")[0]) for m, p in calls}, calls

    # Nothing alerts on a healthy swarm.
    assert wait_for(lambda: prom.alerts() == {}, 60, 1), show(prom.alerts())


def test_failover_moves_the_swarm_series_to_the_new_leader_and_only_the_lost_manager_alerts(
        deployed, prometheus):
    swarm, prom = deployed, prometheus
    old = swarm.leader()
    assert old and old != DISCOVERY, show(swarm.views())
    rest = [m for m in swarm.managers if m.hostname != old]
    survivors = {m.hostname for m in rest}
    running = {t[1] for t in tasks(rest) if t[0] in survivors and t[3] == "running"}
    watch = AlertWatch(prom)
    try:
        t_stop = time.time()
        stopping = stop_in_background(swarm.manager(old))

        # The election, as the remaining engines tell it: the first answer naming a new leader.
        elected = swarm.election(rest, old, 180)
        stopping.join()
        assert elected, show(swarm.views())
        new, t_elected = elected
        print("election: seen %.1f s after the stop, %s leads" % (t_elected - t_stop, new))

        # The new leader's instance shows the swarm series within three scrape intervals of the
        # election: the first scrape of it that has them, by Prometheus' own timestamps.
        def first_scrape_with_swarm_series():
            result = prom.query('swarm_service_info{job="brannock",instance="%s",'
                                'service_name="%s"}[5m]' % (new, SELF)) or []
            stamps = [float(t) for r in result for t, _ in r["values"] if float(t) > t_stop]
            return min(stamps) if stamps else None

        t_series = wait_for(first_scrape_with_swarm_series, 3 * SCRAPE + 30, 0.5)
        print("swarm series on %s %s s after the election" % (
            new, t_series and round(t_series - t_elected, 1)))
        assert t_series and t_series - t_elected <= 3 * SCRAPE, show(
            "the scrapes of %s since the stop, in seconds after the election:" % new,
            scrapes_since(prom, new, t_stop, t_elected))
        assert wait_for(lambda: swarm_instances(prom) == {new}, 3 * SCRAPE, 0.5), show(
            swarm_instances(prom))

        # The lost manager's node and reachability alerts fire, from the series the new leader's
        # instance now shows; nothing else fires but what that manager explains.
        required = {(NODE_NOT_READY, old), (MANAGER_UNREACHABLE, old)}
        explained = required | {(EXPORTER_DOWN, old), (SERVICE_DEGRADED, SELF)}
        def lost():
            return not survivors <= up_instances(prom, ("up", "down", "unknown"))

        fired = watch.wait(required, explained, 300, lost)
        # By now every engine left has told the new leader about its tasks again: Prometheus
        # still finds and scrapes the instances of the managers left, and they ran throughout.
        now = tasks(rest)
        assert up_instances(prom) >= survivors, show(
            "Prometheus lost the instances of the managers left", prom.data("targets"),
            "brannock's tasks (node, ID, desired, observed, ports in their status, error):", now)
        assert {t[1] for t in now if t[3] == "running"} >= running, show(
            "brannock's tasks on the managers left stopped", running, now)
        # Still one target per manager left, named by its hostname, at its address: also those
        # the new leader lists without their published ports.
        urls = scrape_urls(prom)
        assert {h: urls.get(h) for h in survivors} == manager_urls(swarm, survivors), show(
            prom.data("targets"), now)
        assert required <= fired, show(watch.seen, swarm.views())
        settle = time.monotonic() + 3 * SCRAPE
        while time.monotonic() < settle:
            time.sleep(1)
        assert watch.firing() <= explained, show(watch.seen)
        # The instances left answered every scrape in time through the election, which held
        # their engine requests: those ended before Prometheus' timeout, counted as failed.
        window = int(time.time() - t_stop) + 1
        up = prom.by_instance('min_over_time(up{job="brannock"}[%ds])' % window) or {}
        assert {h: up.get(h) for h in survivors} == {h: 1.0 for h in survivors}, show(
            up, {h: scrapes_since(prom, h, t_stop, t_elected) for h in survivors})
    finally:
        watch.stop()
    print("alerts seen during the failover: %s" % watch.seen)


def test_quorum_loss_fires_no_leader_and_blames_no_engine(deployed, prometheus):
    swarm, prom = deployed, prometheus
    running = swarm.running()
    assert len(running) == 2 and DISCOVERY in {m.hostname for m in running}, (
        "the failover test left %s running" % [m.hostname for m in running])
    assert DISCOVERY in up_instances(prom), show(prom.data("targets"))
    second = next(m for m in running if m.hostname != DISCOVERY)
    watch = AlertWatch(prom)
    try:
        stop_in_background(second).join()
        # What the two managers down explain, besides the lost quorum itself; not among them:
        # any alert that blames an engine brannock reads.
        wanted = {(NO_LEADER, None)}
        explained = wanted | {(SERVICE_DEGRADED, SELF)} | {
            (alert, m.hostname) for m in swarm.managers if m.hostname != DISCOVERY
            for alert in (EXPORTER_DOWN, NODE_NOT_READY, MANAGER_UNREACHABLE)}
        fired = watch.wait(wanted, explained, 300)
        assert ENGINE_UNREACHABLE not in {name for name, _ in fired}, show(
            "an alert blames the engine of a manager that has only lost its quorum", watch.seen)
        assert wanted <= fired and fired <= explained, show(watch.seen, swarm.views())
        # The instance left answers with its leader check failing for want of a leader, and
        # no swarm series.
        text = scrape(swarm, DISCOVERY)
        assert text
        assert re.search(r"^exporter_swarm_leader 0$", text, re.M), text
        assert re.search(r'^exporter_engine_request_success\{call="leader"\} 0$', text, re.M)
        failures = re.search(r'^exporter_engine_request_failures_total\{call="leader",'
                             r'reason="no_leader"\} (\d+)$', text, re.M)
        assert failures and int(failures.group(1)) > 0, text
        assert not re.search(r"^swarm_", text, re.M), text
        assert swarm_instances(prom) == set()
    finally:
        watch.stop()
    print("alerts seen without quorum: %s" % watch.seen)
    assert ENGINE_UNREACHABLE not in {name for name, _ in watch.firing()}, show(watch.seen)


def test_with_the_managers_back_every_alert_resolves(deployed, prometheus):
    swarm, prom = deployed, prometheus
    for m in swarm.managers:
        if not m.running():
            m.start()
    assert swarm.wait(swarm.formed, 180), show(swarm.views())
    want = {SELF: "3/3", "web": "2/2", "agent": "3/3"}
    engine = swarm.manager(DISCOVERY)
    assert swarm.wait(lambda: replicas(engine) == want, 180), show(replicas(engine))

    def resolved():
        leader = swarm.leader()
        up = prom.by_instance('up{job="brannock"}')
        return (leader and up == {m.hostname: 1.0 for m in swarm.managers}
                and swarm_instances(prom) == {leader} and prom.alerts() == {})

    assert wait_for(resolved, 300, 1), show(prom.alerts(), swarm_instances(prom),
                                            prom.data("targets"), swarm.views())
    # The managers started again run new tasks of brannock, which discovery may find a refresh
    # later than their series resolved the alerts.
    want = manager_urls(swarm, {m.hostname for m in swarm.managers})
    assert wait_for(lambda: scrape_urls(prom) == want, 6 * SCRAPE, 1), show(prom.data("targets"))
