"""The opt-in collectors against a real Docker Engine whose services really run.

The module starts its own private engine (dockerd.py: a network namespace with loopback only)
and, unlike the drained one the other engine tests share, keeps its single node active, so the
tasks of services made from a local busybox image are scheduled and run. Nothing is ever pulled:
the image is imported from files, every service is created with --no-resolve-image, and an image
that is not there locally cannot be fetched from inside the namespace, so its tasks are rejected.

The services, each in a state an operator has to know about:
  web      2 replicas of `sleep`, running; carries stack and team labels (and one not allow-listed)
  held     2 replicas under a constraint no node meets: pending for ever
  noimage  an image that does not exist: every task is rejected and retried
  migrate  a replicated job running `true`: completes once
  agent    global, running on the one node; carries a label with a dash in its key
  upd      updated to a missing image with failure action pause: the update pauses
  rb       the same with failure action rollback: rolled back, running its old image again

Every test first waits for the engine to reach the state (the `swarm` fixture), then scrapes
brannock until the expected series show, with a generous timeout: task states move on their own
(a rejected task is retried), so the assertions hold only what the engine keeps stable.
"""

import calendar
import concurrent.futures
import json
import os
import re
import shutil
import time

import pytest

from conftest import RecordingProxy, free_port, promtool_check, to_yaml, wait_for
from dockerd import start_private_engine

BUSYBOX = "/bin/busybox"
IMAGE = "bb:1"
MISSING = "nothere:2"

ALL_COLLECTORS = ["service_status", "service_update", "service_meta", "tasks", "task_failures",
                  "nodes", "exporter"]
SERVICE_LABELS = ["com.docker.stack.namespace", "com.example.team", "com.example.cost-centre"]

# Short delays so that updates, rollbacks and retries play out in seconds. `sleep` as PID 1 has
# no SIGTERM handler, so the default stop signal would only end a task after its 10 s grace.
FAST = ["--stop-signal", "KILL", "--update-delay", "0s", "--update-monitor", "1s",
        "--rollback-delay", "0s", "--rollback-monitor", "1s"]

# name: the `docker service create` arguments after the name.
SERVICES = {
    "web": ["--replicas", "2", "--label", "com.docker.stack.namespace=shop",
            "--label", "com.example.team=payments", "--label", "com.example.secret=hunter2",
            IMAGE],
    "held": ["--replicas", "2", "--constraint", "node.labels.nope==1", IMAGE],
    "noimage": ["nothere:1"],
    "migrate": ["--mode", "replicated-job", IMAGE, "true"],
    "agent": ["--mode", "global", "--label", "com.example.cost-centre=ops", IMAGE],
    "upd": FAST[2:] + ["--update-failure-action", "pause", IMAGE],
    "rb": FAST[2:] + ["--update-failure-action", "rollback", IMAGE],
}
UPDATED = ("upd", "rb")

# name: (mode, running tasks, desired tasks, completed tasks (job modes only), update state).
EXPECTED = {
    "web": ("replicated", 2, 2, None, None),
    "held": ("replicated", 0, 2, None, None),
    "noimage": ("replicated", 0, 1, None, None),
    "migrate": ("replicated-job", 0, 1, 1, None),
    "agent": ("global", 1, 1, None, None),
    "upd": ("replicated", 0, 1, None, "paused"),
    "rb": ("replicated", 1, 1, None, "rollback_completed"),
}

# Tasks the engine means to run (desired state running, ready or accepted), by observed state.
# noimage's and upd's one such task cycles new -> pending -> assigned -> ... -> rejected, then
# is replaced after the restart delay; it spends nearly all its time rejected, which is what a
# scrape is polled for. migrate's task wants to be complete, so it is not counted at all.
TASKS = {
    "web": {"running": 2},
    "held": {"pending": 2, "running": 0},
    "noimage": {"rejected": 1, "running": 0},
    "migrate": {"running": 0},
    "agent": {"running": 1},
    "upd": {"rejected": 1, "running": 0},
    "rb": {"running": 1},
}
MOVING = {"noimage", "upd"}

UPDATE_STATES = ["updating", "paused", "completed", "rollback_started", "rollback_paused",
                 "rollback_completed"]
DEGRADED_ALERT = ('swarm_service_running_tasks < swarm_service_desired_tasks '
                  'unless on(service_name) swarm_service_mode{mode=~".*-job"}')


# -- the engine --------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    """The module's own engine: a single active manager holding the busybox image IMAGE."""
    e = start_private_engine(BUSYBOX)
    try:
        e.swarm_init()
        rootfs = tmp_path_factory.mktemp("rootfs")
        os.mkdir(rootfs / "bin")
        shutil.copy(BUSYBOX, rootfs / "bin" / "busybox")
        for applet in ("sh", "sleep", "true", "false"):
            os.symlink("busybox", rootfs / "bin" / applet)
        e.import_image(IMAGE, str(rootfs), ['CMD ["/bin/sleep","3600"]'])
        yield e
    finally:
        e.remove()


def engine_view(e):
    """What the engine itself says of every service, in EXPECTED's shape (mode left out)."""
    view = {}
    for s in e.api("/services?status=true"):
        st = s.get("ServiceStatus") or {}
        job = any(m in s["Spec"]["Mode"] for m in ("ReplicatedJob", "GlobalJob"))
        view[s["Spec"]["Name"]] = (st.get("RunningTasks"), st.get("DesiredTasks"),
                                   st.get("CompletedTasks") if job else None,
                                   (s.get("UpdateStatus") or {}).get("State"))
    return view


def engine_tasks(e):
    """The engine's tasks in TASKS' shape (without the zero running count)."""
    names = {s["ID"]: s["Spec"]["Name"] for s in e.api("/services")}
    view = {}
    for t in e.api("/tasks"):
        if t["DesiredState"] in ("running", "ready", "accepted"):
            by_state = view.setdefault(names[t["ServiceID"]], {})
            by_state[t["Status"]["State"]] = by_state.get(t["Status"]["State"], 0) + 1
    return view


def wait_engine(e, what, predicate, timeout=120):
    ok = wait_for(predicate, timeout, 0.2)
    assert ok, "the engine never reached %s; its log:\n%s" % (what, e.log_text()[-3000:])


@pytest.fixture(scope="module")
def swarm(engine):
    """The engine once it holds SERVICES in their expected states; the times around their
    creation and around the update of upd and rb are kept for judging timestamps."""
    engine.set_availability("active")
    times = {"created": time.time()}
    for name, args in SERVICES.items():
        engine.docker("service", "create", "--detach", "--quiet", "--no-resolve-image",
                      "--name", name, *FAST[:2], *args)
    wait_engine(engine, "upd and rb running",
                lambda: all(engine_view(engine)[n][0] == 1 for n in UPDATED))
    times["updated"] = time.time()
    for name in UPDATED:
        engine.docker("service", "update", "--detach", "--quiet", "--no-resolve-image",
                      "--image", MISSING, name)
    want = {n: (run, desired, done, update) for n, (_, run, desired, done, update)
            in EXPECTED.items()}
    wait_engine(engine, "the expected service states", lambda: engine_view(engine) == want)
    stable = {n: {s: c for s, c in v.items() if c} for n, v in TASKS.items() if n not in MOVING}
    wait_engine(engine, "the expected task states",
                lambda: {n: v for n, v in engine_tasks(engine).items() if n not in MOVING}
                == {n: v for n, v in stable.items() if v})
    times["settled"] = time.time()
    engine.times = times
    return engine


# -- brannock ----------------------------------------------------------------------------------

def start(brannock, tmp_path, host, collectors=None, service_labels=None):
    """Starts brannock on `host` with the collectors (None: no `collectors` key at all)."""
    cfg = {"address": "127.0.0.1", "port": free_port(),
           "log": {"level": "debug", "log_path": str(tmp_path / "brannock.log")},
           "swarm_host": host}
    text = to_yaml(cfg) + "\n"
    if collectors is not None:
        text += "collectors: %s\n" % json.dumps(collectors)
    if service_labels is not None:
        text += "service_labels: %s\n" % json.dumps(service_labels)
    return brannock(config=cfg, raw_config=text)


SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')
UNESCAPE = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}


class Scrape:
    def __init__(self, text):
        self.text = text
        self.types = {}
        self.samples = []  # (name, {label: value}, value)
        for line in text.splitlines():
            if line.startswith("# TYPE "):
                _, _, name, kind = line.split(" ")
                self.types[name] = kind
            elif line and not line.startswith("#"):
                m = SAMPLE.match(line)
                assert m, "unparsable sample line: %r" % line
                labels = {k: re.sub(r'\\[\\"n]', lambda e: UNESCAPE[e.group(0)], v)
                          for k, v in LABEL.findall(m.group(2) or "")}
                self.samples.append((m.group(1), labels, float(m.group(3))))

    def families(self):
        return set(self.types)

    def of(self, name):
        return [(labels, value) for n, labels, value in self.samples if n == name]

    def per_service(self, name, key=None):
        """{service_name: value}, or {service_name: {labels[key]: value}} given a label key."""
        out = {}
        for labels, value in self.of(name):
            if key is None:
                out[labels["service_name"]] = value
            else:
                out.setdefault(labels["service_name"], {})[labels[key]] = value
        return out


def scrape(p):
    r = p.get()
    assert r.status == 200, r.body
    promtool_check(r.text)
    return Scrape(r.text)


def settle(p, view, expected, timeout=60):
    """Scrapes until view(scrape) equals expected; fails showing the last view otherwise."""
    last = {}

    def attempt():
        last["scrape"] = s = scrape(p)
        last["view"] = view(s)
        return last["view"] == expected

    if not wait_for(attempt, timeout, 0.5):
        assert last["view"] == expected, "last scrape:\n" + last["scrape"].text
    return last["scrape"]


def unix_time(text):
    """An engine timestamp ("2026-12-15T19:30:39.480815659Z") in seconds since the epoch."""
    whole, _, fraction = text.rstrip("Z").partition(".")
    seconds = calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S"))
    return seconds + float("0." + (fraction or "0"))


def assert_time(value, engine_text, low, high):
    """A timestamp series: the engine's instant in seconds (to the second, whatever precision
    brannock keeps), and within [low, high] of this test run."""
    assert value == pytest.approx(unix_time(engine_text), abs=1), (value, engine_text)
    assert low - 1 <= value <= high + 1, (value, low, high)


# -- tests -------------------------------------------------------------------------------------

def node_series(s):
    return {(name, tuple(sorted(labels.items())), value) for name, labels, value in s.samples
            if name.startswith("swarm_node_")}


def expected_node_series(e, availability):
    n = e.api("/nodes")[0]
    d = n["Description"]
    node = (("hostname", d["Hostname"]), ("node_id", n["ID"]))
    one_of = {
        "availability": (["active", "pause", "drain"], availability),
        "state": (["unknown", "down", "ready", "disconnected"], "ready"),
        "manager_reachability": (["unknown", "unreachable", "reachable"], "reachable"),
    }
    series = {
        ("swarm_node_info", tuple(sorted(node + (
            ("architecture", d["Platform"]["Architecture"]), ("os", d["Platform"]["OS"]),
            ("engine_version", d["Engine"]["EngineVersion"]), ("role", "manager")))), 1),
        ("swarm_node_leader", node, 1),
        ("swarm_node_cpus", node, d["Resources"]["NanoCPUs"] / 1e9),
        ("swarm_node_memory_bytes", node, d["Resources"]["MemoryBytes"]),
    }
    for family, (values, current) in one_of.items():
        label = family.split("_")[-1]
        for v in values:
            series.add(("swarm_node_" + family, tuple(sorted(node + ((label, v),))),
                        1 if v == current else 0))
    return series


def test_node_series_follow_the_node_drained_then_active(engine, brannock, tmp_path):
    p = start(brannock, tmp_path, engine.host, ["nodes"])
    # The engine's own view of the node is the judge, after a few facts it must agree with.
    node = engine.api("/nodes")[0]
    assert node["Spec"]["Role"] == "manager" and node["ManagerStatus"]["Leader"] is True
    assert node["Description"]["Engine"]["EngineVersion"] == engine.docker(
        "version", "-f", "{{.Server.Version}}")
    for availability in ("drain", "active"):
        engine.set_availability(availability)
        wait_engine(engine, "availability " + availability,
                    lambda: engine.api("/nodes")[0]["Spec"]["Availability"] == availability)
        s = settle(p, node_series, expected_node_series(engine, availability))
        assert all(s.types[f] == "gauge" for f in s.families() if f.startswith("swarm_node_"))


def test_service_status_counts_tasks_and_completions_of_jobs_only(swarm, brannock, tmp_path):
    p = start(brannock, tmp_path, swarm.host, ["service_status"])

    def view(s):
        running = s.per_service("swarm_service_running_tasks")
        desired = s.per_service("swarm_service_desired_tasks")
        completed = s.per_service("swarm_service_completed_tasks")
        return {n: (running.get(n), desired.get(n), completed.get(n))
                for n in set(running) | set(desired) | set(completed)}

    s = settle(p, view, {n: (run, desired, done) for n, (_, run, desired, done, _)
                         in EXPECTED.items()})
    assert {s.types[f] for f in ("swarm_service_running_tasks", "swarm_service_desired_tasks",
                                 "swarm_service_completed_tasks")} == {"gauge"}


def test_service_update_shows_the_paused_and_the_rolled_back_update(swarm, brannock, tmp_path):
    p = start(brannock, tmp_path, swarm.host, ["service_update"])
    expected = {n: {state: int(state == u[4]) for state in UPDATE_STATES}
                for n, u in EXPECTED.items() if u[4]}
    s = settle(p, lambda s: s.per_service("swarm_service_update_state", "state"), expected)

    status = {v["Spec"]["Name"]: v.get("UpdateStatus") for v in swarm.api("/services")}
    assert status["upd"]["Message"].startswith("update paused due to failure")
    assert status["rb"]["Message"] == "rollback completed"
    # The engine's message as a reason from a fixed set: never the task ID it names.
    assert s.per_service("swarm_service_update_info", "reason") == {
        "upd": {"update_paused_on_failure": 1}, "rb": {"rollback_completed": 1}}

    started = s.per_service("swarm_service_update_started_timestamp_seconds")
    completed = s.per_service("swarm_service_update_completed_timestamp_seconds")
    # A paused update has not completed: the engine gives upd no CompletedAt.
    assert "CompletedAt" not in status["upd"]
    assert set(started) == {"upd", "rb"} and set(completed) == {"rb"}
    times = swarm.times
    for n in UPDATED:
        assert_time(started[n], status[n]["StartedAt"], times["updated"], times["settled"])
    assert_time(completed["rb"], status["rb"]["CompletedAt"], started["rb"], times["settled"])


def test_service_meta_modes_times_and_allow_listed_labels(swarm, brannock, tmp_path):
    p = start(brannock, tmp_path, swarm.host, ["service_meta"], SERVICE_LABELS)
    s = settle(p, lambda s: s.per_service("swarm_service_mode", "mode"),
               {n: {e[0]: 1} for n, e in EXPECTED.items()})

    # Allow-listed keys only, sanitised into label names. Every sample of a family carries the
    # same label names; a label a service lacks is empty, which Prometheus reads as absent.
    label_names = {"label_com_docker_stack_namespace", "label_com_example_team",
                   "label_com_example_cost_centre"}
    for ls, _ in s.of("swarm_service_labels"):
        assert set(ls) == label_names | {"service_name"}, ls
    labels = {ls["service_name"]: (v, {k: x for k, x in ls.items() if k != "service_name" and x})
              for ls, v in s.of("swarm_service_labels")}
    assert labels == {
        "web": (1, {"label_com_docker_stack_namespace": "shop",
                    "label_com_example_team": "payments"}),
        "agent": (1, {"label_com_example_cost_centre": "ops"}),
        **{n: (1, {}) for n in EXPECTED if n not in ("web", "agent")}}

    created = s.per_service("swarm_service_created_timestamp_seconds")
    updated = s.per_service("swarm_service_updated_timestamp_seconds")
    assert set(created) == set(updated) == set(EXPECTED)
    times = swarm.times
    for v in swarm.api("/services"):
        n = v["Spec"]["Name"]
        assert_time(created[n], v["CreatedAt"], times["created"], times["updated"])
        low = times["updated"] if n in UPDATED else times["created"]
        assert_time(updated[n], v["UpdatedAt"], low, times["settled"])


def test_tasks_by_observed_state_of_the_tasks_meant_to_run(swarm, brannock, tmp_path):
    p = start(brannock, tmp_path, swarm.host, ["tasks"])
    # The engine still holds the shut-down tasks of every retry and update (upd's and rb's
    # replaced tasks, noimage's earlier rejections): they must not be counted.
    assert any(t["DesiredState"] == "shutdown" for t in swarm.api("/tasks"))
    s = settle(p, lambda s: s.per_service("swarm_service_tasks", "state"), TASKS)
    assert s.types["swarm_service_tasks"] == "gauge"


@pytest.mark.parametrize("collectors, calls", [
    (["service_status"], {"services"}),
    (["service_meta", "tasks"], {"services", "tasks"}),
    (["nodes"], {"services", "nodes"}),
    (ALL_COLLECTORS, {"services", "tasks", "nodes"}),
], ids=["services", "tasks", "nodes", "all"])
def test_exporter_reports_the_engine_calls_the_scrape_made(swarm, brannock, tmp_path,
                                                           collectors, calls):
    # Through a relay that records what brannock asks the engine for.
    proxy = RecordingProxy(os.path.join(swarm.dir, "p.sock"), swarm.socket)
    try:
        p = start(brannock, tmp_path, "unix://" + proxy.address,
                  sorted(set(collectors) | {"exporter"}))
        before = len(proxy.requests)
        s = scrape(p)
        asked = {path.split("?")[0].rsplit("/", 1)[-1] for m, path in proxy.paths()[before:]
                 if m == "GET"}
    finally:
        proxy.close()
    assert asked == calls
    assert {labels["call"]: v for labels, v in s.of("exporter_engine_request_success")} == {
        c: 1 for c in calls}
    durations = {labels["call"]: v for labels, v in
                 s.of("exporter_engine_request_duration_seconds")}
    assert set(durations) == calls and all(0 < d < 30 for d in durations.values()), durations
    assert all(v == 0 for _, v in s.of("exporter_engine_request_failures_total"))
    assert s.types["exporter_engine_request_success"] == "gauge"
    assert s.types["exporter_engine_request_duration_seconds"] == "gauge"


def test_exporter_counts_failed_engine_calls(swarm, brannock, tmp_path):
    # brannock starts through a relay to the engine, which then goes away: every later request
    # finds no one listening.
    proxy = RecordingProxy(os.path.join(swarm.dir, "f.sock"), swarm.socket)
    try:
        p = start(brannock, tmp_path, "unix://" + proxy.address, ["service_status", "exporter"])
    finally:
        proxy.close()
    for n in (1, 2, 3):
        s = scrape(p)
        assert s.of("exporter_engine_request_success") == [({"call": "services"}, 0)], s.text
        failures = {(labels["call"], labels["reason"]): v
                    for labels, v in s.of("exporter_engine_request_failures_total")}
        assert len(failures) == 9 and failures.pop(("services", "unreachable")) == n, s.text
        assert set(failures.values()) == {0}, s.text
    assert s.types["exporter_engine_request_failures_total"] == "counter"


def test_without_collectors_the_output_is_the_default_one(swarm, brannock, tmp_path):
    proxy = RecordingProxy(os.path.join(swarm.dir, "d.sock"), swarm.socket)
    try:
        p = start(brannock, tmp_path, "unix://" + proxy.address)
        s = scrape(p)
    finally:
        proxy.close()
    assert s.families() == {"swarm_service_info", "swarm_service_desired_replicas",
                            "exporter_build_info"}
    # upd keeps the settings of its paused update; rb is back on its old ones.
    images = {**{n: IMAGE for n in EXPECTED}, "noimage": "nothere:1", "upd": MISSING}
    assert s.per_service("swarm_service_info", "image") == {
        n: {image: 1} for n, image in images.items()}
    assert s.per_service("swarm_service_desired_replicas") == {
        n: desired for n, (mode, _, desired, _, _) in EXPECTED.items() if mode == "replicated"}
    # One services list and nothing else asked of the engine.
    assert [path.split("?")[0].rsplit("/", 1)[-1] for m, path in proxy.paths()
            if m == "GET"] == ["services"]


def test_prometheus_alert_on_degraded_services(swarm, brannock, tmp_path):
    from test_prometheus import PROMETHEUS, Prometheus

    if not os.access(PROMETHEUS, os.X_OK):
        pytest.skip("needs %s" % PROMETHEUS)
    p = start(brannock, tmp_path, swarm.host, ALL_COLLECTORS, SERVICE_LABELS)
    prom = Prometheus(tmp_path, ("127.0.0.1", p.port), [])

    def log():
        return (tmp_path / "prometheus.log").read_text(errors="replace")[-3000:]

    def degraded():
        data = prom.api("query", query=DEGRADED_ALERT)
        return data and sorted(r["metric"]["service_name"] for r in data["result"])

    try:
        assert wait_for(prom.target_up, 60, 0.5), "target never up:\n" + log()
        # Degraded: fewer tasks run than are wanted, jobs aside (migrate ran and completed).
        expected = ["held", "noimage", "upd"]
        assert wait_for(lambda: degraded() == expected, 60, 0.5), (degraded(), log())
        # And it stays so over a few more scrapes.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            assert degraded() == expected, log()
            time.sleep(0.5)
        data = prom.api("targets")
        assert [t["lastError"] for t in data["activeTargets"]] == [""]
    finally:
        prom.stop()


# -- task failures: a crash loop ----------------------------------------------------------------

@pytest.fixture
def crashing(swarm):
    """The swarm with `crashy`: a task that exits 3 after a second, restarted at once, for the
    length of one test."""
    swarm.docker("service", "create", "--detach", "--quiet", "--no-resolve-image", "--name",
                 "crashy", *FAST[:2], "--restart-condition", "any", "--restart-delay", "0s",
                 IMAGE, "sh", "-c", "sleep 1; exit 3")
    try:
        yield swarm
    finally:
        swarm.docker("service", "rm", "crashy")


def failed_tasks(e, name):
    """IDs of the service's tasks the engine holds as failed."""
    ids = {s["ID"] for s in e.api("/services") if s["Spec"]["Name"] == name}
    return {t["ID"] for t in e.api("/tasks") if t["ServiceID"] in ids
            and t["Status"]["State"] == "failed"}


def test_task_failures_count_a_crash_loop_once_per_task(crashing, brannock, tmp_path):
    e = crashing
    p = start(brannock, tmp_path, e.host, ["task_failures", "exporter"])
    held_at_start = failed_tasks(e, "crashy")
    first = scrape(p)  # the list that records what failed before brannock looked
    assert "crashy" not in first.per_service("swarm_service_task_failures_total", "state")
    seen = set(held_at_start)
    counts = []
    pool = concurrent.futures.ThreadPoolExecutor(8)

    def rising():
        seen.update(failed_tasks(e, "crashy"))
        # Eight scrapes at once, their lists finishing in any order.
        scrapes = list(pool.map(lambda _: scrape(p), range(8)))
        counts.append(max(s.per_service("swarm_service_task_failures_total", "state")
                          .get("crashy", {}).get("failed", 0) for s in scrapes))
        return len(counts) >= 2 and counts[-1] > counts[-2] > 0

    try:
        assert wait_for(rising, 90, 0.5), counts
    finally:
        pool.shutdown()
    seen.update(failed_tasks(e, "crashy"))
    # Never more than the failures the engine held after brannock's first list: none twice.
    assert counts[-1] <= len(seen - held_at_start), (counts, len(seen), len(held_at_start))

    s = scrape(p)
    assert s.per_service("swarm_service_last_task_exit_code")["crashy"] == 3
    assert time.time() - 60 <= s.per_service(
        "swarm_service_last_task_failure_timestamp_seconds")["crashy"] <= time.time() + 1
    assert s.types["swarm_service_task_failures_total"] == "counter"
    # A healthy service has no failure series; the image that cannot be pulled is rejected.
    assert "web" not in s.per_service("swarm_service_task_failures_total", "state")
    assert "web" not in s.per_service("swarm_service_last_task_failure_timestamp_seconds")
    settle(p, lambda s: s.per_service("swarm_service_task_failures_total", "state")
           .get("noimage", {}).keys() >= {"rejected"}, True, timeout=60)


def test_prometheus_with_the_shipped_rules_alerts_on_the_failing_services_only(
        crashing, brannock, tmp_path):
    """A real Prometheus with packaging/prometheus/alerts.yml as shipped (the crash loop alert
    waits for no `for:`) fires SwarmServiceCrashLooping for the services whose tasks keep
    ending: crashy's exit, noimage's and upd's rejected tasks; never for the others, whose
    older failures (rb's update) brannock's first list does not count."""
    from test_prometheus import PROMETHEUS, Prometheus

    if not os.access(PROMETHEUS, os.X_OK):
        pytest.skip("needs %s" % PROMETHEUS)
    rules = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "packaging",
                                         "prometheus", "alerts.yml"))
    p = start(brannock, tmp_path, crashing.host, ALL_COLLECTORS, SERVICE_LABELS)
    prom = Prometheus(tmp_path, ("127.0.0.1", p.port), [], rules=rules)
    failing = {"crashy", "noimage", "upd"}

    def log():
        return (tmp_path / "prometheus.log").read_text(errors="replace")[-3000:]

    def firing():
        data = prom.api("query", query='ALERTS{alertname="SwarmServiceCrashLooping",'
                                       'alertstate="firing"}')
        got = data and {r["metric"]["service_name"] for r in data["result"]}
        assert not got or got <= failing, got
        return got == failing

    try:
        assert wait_for(prom.target_up, 60, 0.5), "target never up:\n" + log()
        assert wait_for(firing, 120, 1), log()
    finally:
        prom.stop()


# -- the engine's counts, made from the task list --------------------------------------------------

@pytest.fixture
def jobs(swarm):
    """The swarm with a global job and a replicated job of three completions two at a time, for
    the length of one test."""
    for name, args in (("gjob", ["--mode", "global-job", IMAGE, "true"]),
                       ("rjob", ["--mode", "replicated-job", "--replicas", "3",
                                 "--max-concurrent", "2", IMAGE, "sh", "-c", "sleep 1"])):
        swarm.docker("service", "create", "--detach", "--quiet", "--no-resolve-image", "--name",
                     name, *FAST[:2], *args)
    try:
        yield swarm
    finally:
        swarm.docker("service", "rm", "gjob", "rjob")


def test_counts_made_from_the_task_list_equal_the_engines_own(jobs, brannock, tmp_path):
    # With the task list read anyway, service_status counts from it instead of asking the engine
    # for status=true: every mode, services held by constraints, a paused update, finished jobs.
    e = jobs
    p = start(brannock, tmp_path, e.host, ["service_status", "tasks"])
    last = {}

    def same():
        s = scrape(p)
        last["brannock"] = {n: (s.per_service("swarm_service_running_tasks").get(n),
                                s.per_service("swarm_service_desired_tasks").get(n),
                                s.per_service("swarm_service_completed_tasks").get(n))
                            for n in s.per_service("swarm_service_info", "image")}
        last["engine"] = {n: tuple(None if v is None else float(v) for v in counts[:3])
                          for n, counts in engine_view(e).items()}
        return last["brannock"] == last["engine"] and last["engine"]["rjob"][2] == 3

    assert wait_for(same, 90, 0.5), last
    assert {"gjob", "rjob", "migrate", "agent", "held", "upd"} <= set(last["engine"])
