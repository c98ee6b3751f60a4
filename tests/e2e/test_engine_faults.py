"""brannock against a scripted engine: negotiation, and the faults a real engine cannot be made
to show. Every exposition goes through promtool."""

import os
import re
import socket
import threading
import time
from types import SimpleNamespace

import pytest

from conftest import build_info_head, log_messages, promtool_check, wait_for
from fake_engine import FakeEngine, Reply, json_reply, service

WEB = service("web", "shop-web:1.25", replicas=3)
WEB_SAMPLES = ('swarm_service_desired_replicas{service_name="web"} 3\n',
               'swarm_service_info{image="shop-web:1.25",service_name="web"} 1\n')


def shows_web(text):
    return all(s in text for s in WEB_SAMPLES)

# A TLS record (a fatal protocol_version alert), which is what a TLS peer sends to plain HTTP.
TLS_ALERT = b"\x15\x03\x03\x00\x02\x02\x46"
CHECK_API = "check if the server supports the requested API version"


def scrape(p, headers=None, **kw):
    r = p.get(headers=headers, **kw)
    assert r.status == 200, r.body
    promtool_check(r.text)
    return r.text


def errors(p):
    return [msg for level, msg in log_messages(p.log_text()) if level == "ERROR"]


def wait_error(p, pattern):
    """The first error message that fully matches pattern, waiting briefly for the log write."""
    rx = re.compile(pattern, re.S)
    found = wait_for(lambda: next((m for m in errors(p) if rx.fullmatch(m)), None), 5)
    assert found, "no error line matching %r in:\n%s" % (pattern, p.log_text())
    return found


# -- start-up and negotiation -------------------------------------------------------------------

def test_ping_falls_back_to_get_when_head_is_refused(fake_engine, brannock):
    fake_engine.routes[("HEAD", "/_ping")] = lambda r: Reply(405, {"API-Version": "1.41"})
    fake_engine.services = [WEB]
    p = brannock()
    assert shows_web(scrape(p))
    # Start-up ping, then the negotiation ping, each retried as GET; then the list.
    assert fake_engine.paths() == [("HEAD", "/_ping"), ("GET", "/_ping")] * 2 + [
        ("GET", "/v1.41/services")]


@pytest.mark.parametrize("reported, path", [
    ("1.41", "/v1.41/services"),  # older engine: its version
    (None, "/v1.24/services"),    # no API-Version header: the oldest version
    ("1.44", "/v1.42/services"),  # newer engine: never above our own
    ("1.9", "/v1.9/services"),    # compared part by part, not as text
])
def test_version_is_negotiated_once_before_the_first_list(fake_engine, brannock, reported, path):
    fake_engine.api_version = reported
    fake_engine.services = [WEB]
    p = brannock()
    for _ in range(2):
        assert shows_web(scrape(p))
    assert fake_engine.paths() == [("HEAD", "/_ping")] * 2 + [("GET", path)] * 2
    assert {r.headers.get("host") for r in fake_engine.requests} == {"docker"}


def test_engine_down_at_first_scrape_pins_the_oldest_version(fake_engine, brannock):
    p = brannock()
    fake_engine.close()
    text = scrape(p)
    assert text == build_info_head(text)
    wait_error(p, re.escape("list services error: Cannot connect to the Docker daemon at %s. "
                            "Is the docker daemon running?" % fake_engine.host))
    engine = FakeEngine(fake_engine.path)
    engine.services = [WEB]
    try:
        for _ in range(2):
            assert shows_web(scrape(p))
        assert engine.paths() == [("GET", "/v1.24/services")] * 2
    finally:
        engine.close()


def test_tcp_host_with_a_path_prefix(brannock):
    engine = FakeEngine(tcp=True)
    engine.services = [WEB]
    try:
        p = brannock(engine=SimpleNamespace(host=engine.host + "/engine"))
        assert shows_web(scrape(p))
        assert engine.paths() == [("HEAD", "/engine/_ping")] * 2 + [
            ("GET", "/engine/v1.41/services")]
        assert {r.headers.get("host") for r in engine.requests} == {engine.host[len("tcp://"):]}
    finally:
        engine.close()


def closed_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("host, message", [
    ("unix://{tmp}/missing.sock",
     "Cannot connect to the Docker daemon at unix://{tmp}/missing.sock. "
     "Is the docker daemon running?"),
    ("tcp://127.0.0.1:{port}",
     "Cannot connect to the Docker daemon at tcp://127.0.0.1:{port}. "
     "Is the docker daemon running?"),
    ("x", "unable to parse docker host `x`"),
    ("npipe:////./pipe/docker_engine", "protocol not available"),
])
def test_start_up_fails_when_the_engine_is_unusable(tmp_path, brannock, host, message):
    values = {"tmp": tmp_path, "port": closed_tcp_port()}
    host, message = host.format(**values), message.format(**values)
    p = brannock(config={"swarm_host": host}, wait=False)
    assert p.wait(30) == 1
    assert p.stderr.endswith("\n" + message + "\n"), p.stderr
    assert ("ERROR", "Connect swarm error: " + message) in log_messages(p.log_text())


# -- a failing service list: an error line, and a scrape with the build information only -------

SERVICE_LIST_FAULTS = [
    ("json message padded with blanks",
     lambda r: json_reply({"message": "  word \n "}, status=500),
     re.escape("list services error: Error response from daemon: word")),
    ("plain text body",
     lambda r: Reply(503, {"Content-Type": "text/plain"}, b"\n  engine busy  \n"),
     re.escape("list services error: Error response from daemon: engine busy")),
    ("json content type but not json",
     lambda r: Reply(500, {"Content-Type": "application/json"}, b"<html>"),
     r"list services error: Error reading JSON: .+"),
    ("404 with an empty body",
     lambda r: Reply(404),
     r"list services error: request returned Not Found for API route and version "
     r"http://\S+/v1\.41/services, " + CHECK_API),
    ("1 MiB error body",
     lambda r: Reply(500, {"Content-Type": "text/plain"}, b"x" * 1048576),
     r"list services error: request returned Internal Server Error with a message "
     r"\(> 1048576 bytes\) for API route and version http://\S+/v1\.41/services, " + CHECK_API),
    ("TLS peer",
     lambda r: Reply(raw=TLS_ALERT),
     r"list services error: [^\n]+\.\n\* Are you trying to connect to a TLS-enabled daemon "
     r"without TLS\?"),
    ("dropped connection",
     lambda r: Reply(drop=True),
     r"list services error: error during connect: [^\n]+"),
    ("negative Replicas",
     lambda r: Reply(200, {"Content-Type": "application/json"},
                     b'[{"Spec":{"Name":"web","Mode":{"Replicated":{"Replicas":-1}}}}]'),
     r"list services error: [^\n]+"),
    ("fractional Replicas",
     lambda r: Reply(200, {"Content-Type": "application/json"},
                     b'[{"Spec":{"Name":"web","Mode":{"Replicated":{"Replicas":1.5}}}}]'),
     r"list services error: [^\n]+"),
    ("a name that is not a string",
     lambda r: Reply(200, {"Content-Type": "application/json"}, b'[{"Spec":{"Name":7}}]'),
     r"list services error: [^\n]+"),
    ("an object instead of a list",
     lambda r: json_reply({"Spec": {"Name": "web"}}),
     r"list services error: [^\n]+"),
]


@pytest.mark.parametrize("reply, pattern", [c[1:] for c in SERVICE_LIST_FAULTS],
                         ids=[c[0] for c in SERVICE_LIST_FAULTS])
def test_failed_service_list_is_logged_and_only_build_info_served(fake_engine, brannock, reply,
                                                                    pattern):
    fake_engine.routes[("GET", "*/services")] = reply
    p = brannock()
    text = scrape(p, {"Accept-Encoding": "gzip"})
    assert text == build_info_head(text)
    wait_error(p, pattern)


def test_null_service_list_is_an_empty_swarm(fake_engine, brannock):
    fake_engine.routes[("GET", "*/services")] = lambda r: json_reply(None)
    p = brannock()
    text = scrape(p)
    assert text == build_info_head(text)
    assert not [m for m in errors(p) if m.startswith("list services error")]


def test_engine_that_never_answers_is_bounded_by_the_scrape_timeout(fake_engine, brannock):
    fake_engine.routes[("GET", "*/services")] = lambda r: Reply(hang=True)
    p = brannock()
    start = time.monotonic()
    text = scrape(p, {"X-Prometheus-Scrape-Timeout-Seconds": "2"}, timeout=30)
    assert time.monotonic() - start < 5
    assert text == build_info_head(text)
    wait_error(p, r"list services error: [^\n]+")


def test_concurrent_scrapes_beyond_the_scrape_slots_queue_and_all_answer(fake_engine, brannock):
    # A slow engine and eight scrapes at once: each scrape gets the whole swarm, while no more
    # lists are asked for at a time than there are scrape slots (one per core by default).
    lock, now, most = threading.Lock(), [0], [0]

    def slow_list(req):
        with lock:
            now[0] += 1
            most[0] = max(most[0], now[0])
        time.sleep(0.3)
        with lock:
            now[0] -= 1
        return json_reply([WEB, service("api", "shop-api:2", replicas=2)])

    fake_engine.routes[("GET", "*/services")] = slow_list
    p = brannock()
    results = [None] * 8

    def one(i):
        results[i] = p.get(headers={"Accept-Encoding": "gzip"}, timeout=30)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    for r in results:
        assert r is not None and r.status == 200
        assert shows_web(r.text)
        promtool_check(r.text)
    assert 1 <= most[0] <= len(os.sched_getaffinity(0))


def test_a_scrape_waits_for_its_turn_only_within_its_own_deadline(fake_engine, brannock):
    # One slot, an engine that takes 3 s: a scrape without a timeout header takes the slot; one
    # that allows 1 s gets 503 after about 1 s instead of waiting behind it; one that allows 10 s
    # waits its turn and is answered in full, within its 10 s counted from its arrival.
    def slow_list(req):
        time.sleep(3)
        return json_reply([WEB])

    fake_engine.routes[("GET", "*/services")] = slow_list
    p = brannock(config={"limits": {"max_scrapes": 1}})
    results = {}

    def one(name, timeout_header):
        headers = {"X-Prometheus-Scrape-Timeout-Seconds": timeout_header} if timeout_header else {}
        start = time.monotonic()
        results[name] = (p.get(headers=headers, timeout=60), time.monotonic() - start)

    first = threading.Thread(target=one, args=("first", None))
    first.start()
    assert wait_for(lambda: any(r.path.endswith("/services") for r in fake_engine.requests), 10)
    hurried = threading.Thread(target=one, args=("hurried", "1"))
    patient = threading.Thread(target=one, args=("patient", "10"))
    hurried.start()
    patient.start()
    for t in (first, hurried, patient):
        t.join(60)

    r, took = results["hurried"]
    assert r.status == 503 and 0.9 < took < 2.5, (r.status, took)
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.body == b"Limit of concurrent requests reached (1), try again later.\n"
    for name in ("first", "patient"):
        r, took = results[name]
        assert r.status == 200 and shows_web(r.text), (name, r.status, r.body[:200])
        promtool_check(r.text)
    assert results["patient"][1] < 10
    warnings = [m for level, m in log_messages(p.log_text()) if level == "WARNING"]
    assert warnings == ["scrape refused: its deadline (1s) passed while it waited for one of the "
                        "1 scrape slots"], warnings


# -- scrapes that run out of time or are abandoned ------------------------------------------------

def request_lines(text, call):
    """{(family, reason or None): value} of the exporter collector's series of `call`."""
    out = {}
    for name, labels, value in re.findall(r"^(exporter_engine_request_\w+)\{([^}]*)\} (\S+)$",
                                          text, re.M):
        if 'call="%s"' % call in labels:
            reason = re.search(r'reason="([^"]*)"', labels)
            out[name, reason and reason.group(1)] = float(value)
    return out


def test_an_engine_that_never_answers_fails_the_list_before_the_scraper_gives_up(fake_engine,
                                                                                brannock):
    # The scraper allows 2 s: the list is given up half a second before, so that the answer, with
    # the failure counted, arrives while the scraper still waits for it (Prometheus keeps `up`).
    fake_engine.routes[("GET", "*/services")] = lambda r: Reply(hang=True)
    p = brannock(config={"collectors": ["exporter"]})
    start = time.monotonic()
    r = p.get(headers={"X-Prometheus-Scrape-Timeout-Seconds": "2"}, timeout=30)
    took = time.monotonic() - start
    assert r.status == 200 and 1.2 < took < 2, (r.status, took)
    promtool_check(r.text)
    got = request_lines(r.text, "services")
    assert got["exporter_engine_request_success", None] == 0, r.text
    assert got["exporter_engine_request_failures_total", "timeout"] == 1, r.text
    wait_error(p, r'list services error: [^\n]*context deadline exceeded')


@pytest.mark.parametrize("call", ["services", "leader"])
def test_a_scrape_its_scraper_abandons_counts_no_failure_of_the_engine(fake_engine, brannock,
                                                                      call):
    # The engine holds its answer to the scrape's first request (the service list, or under
    # leader_only the check of the node) while the scraper hangs up: the request ends cancelled,
    # which is the scraper's doing, not the engine's. The next scrape counts no failure of it,
    # and the log has no error for it.
    release = threading.Event()

    def held(answer):
        def reply(req):
            release.wait(10)
            return answer
        return reply

    config = {"collectors": ["exporter"]}
    if call == "leader":
        config["leader_only"] = True
        fake_engine.routes[("GET", "*/info")] = lambda r: json_reply({"Swarm": {"NodeID": "n1"}})
        fake_engine.routes[("GET", "*/nodes/n1")] = held(
            json_reply({"ID": "n1", "ManagerStatus": {"Leader": True}}))
        path = "/nodes/n1"
    else:
        fake_engine.routes[("GET", "*/services")] = held(json_reply([WEB]))
        path = "/services"
    p = brannock(config=config)
    s = socket.create_connection((p.address, p.port), timeout=10)
    try:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: brannock\r\n\r\n")
        assert wait_for(lambda: any(u.endswith(path) for _, u in fake_engine.paths()), 5)
    finally:
        s.close()
    what = "check leader" if call == "leader" else "list services"
    abandoned = wait_for(lambda: [m for level, m in log_messages(p.log_text())
                                  if m.startswith(what + " abandoned: ")], 5)
    release.set()
    assert abandoned, p.log_text()[-3000:]

    text = scrape(p)
    got = request_lines(text, call)
    assert got["exporter_engine_request_success", None] == 1, text
    failures = {reason: v for (name, reason), v in got.items() if reason is not None}
    assert len(failures) == 9 and set(failures.values()) == {0}, text
    assert not [m for m in errors(p) if "context canceled" in m], errors(p)
