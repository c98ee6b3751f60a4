"""brannock against a real Docker Engine in swarm mode (see dockerd.py for how it is confined)."""

import os

import pytest

from conftest import RecordingProxy, build_info_head, log_messages, promtool_check, wait_for
from dockerd import real_engine  # noqa: F401  (session fixture)

TEXT_FORMAT = "text/plain; version=0.0.4; charset=utf-8"

# (name, image, create_service keywords). idle shares web's image and is scaled to zero; agent is
# global and migrate a replicated job, so neither has a desired replica count.
SERVICES = [
    ("web", "shop-web:1.25", {"replicas": 3}),
    ("api", "shop-api:2.0", {"replicas": 2}),
    ("agent", "monitor-agent:3.1", {"mode": "global"}),
    ("idle", "shop-web:1.25", {"replicas": 0}),
    ("migrate", "shop-migrate:1", {"mode": "replicated-job"}),
]

# Families sorted by name; samples by label values, label pairs by label name (image first).
SWARM_EXPOSITION = """\
# HELP swarm_service_desired_replicas Number of replicas requested for this service
# TYPE swarm_service_desired_replicas gauge
swarm_service_desired_replicas{service_name="api"} 2
swarm_service_desired_replicas{service_name="idle"} 0
swarm_service_desired_replicas{service_name="web"} 3
# HELP swarm_service_info Information about each service
# TYPE swarm_service_info gauge
swarm_service_info{image="monitor-agent:3.1",service_name="agent"} 1
swarm_service_info{image="shop-api:2.0",service_name="api"} 1
swarm_service_info{image="shop-migrate:1",service_name="migrate"} 1
swarm_service_info{image="shop-web:1.25",service_name="idle"} 1
swarm_service_info{image="shop-web:1.25",service_name="web"} 1
"""

NOT_A_MANAGER = ('list services error: Error response from daemon: This node is not a swarm '
                 'manager. Use "docker swarm init" or "docker swarm join" to connect this node to '
                 'swarm and try again.')


@pytest.fixture
def swarm(real_engine):  # noqa: F811
    """The engine as a single drained manager holding exactly SERVICES."""
    real_engine.ensure_running()
    real_engine.swarm_init()
    real_engine.drain()
    existing = real_engine.service_names()
    for name, image, kw in SERVICES:
        if name not in existing:
            real_engine.create_service(name, image, **kw)
    assert real_engine.service_names() == {name for name, _, _ in SERVICES}
    return real_engine


def scrape(p, headers=None):
    r = p.get(headers=headers)
    assert r.status == 200, r.body
    promtool_check(r.text)
    return r


def has_error(p, message):
    return ("ERROR", message) in log_messages(p.log_text())


def test_before_swarm_init_the_engine_error_is_logged_and_build_info_served(
        real_engine, brannock):  # noqa: F811
    real_engine.ensure_running()
    real_engine.swarm_leave()
    p = brannock(engine=real_engine)
    text = scrape(p).text
    assert text == build_info_head(text)
    assert wait_for(lambda: has_error(p, NOT_A_MANAGER), 5), p.log_text()


def test_scrape_is_the_exact_exposition_over_the_negotiated_version(swarm, brannock):
    proxy = RecordingProxy(os.path.join(swarm.dir, "p.sock"), swarm.socket)
    try:
        p = brannock(engine=proxy_engine(proxy))
        r = scrape(p)
        assert r.header("Content-Type") == TEXT_FORMAT
        assert r.text == build_info_head(r.text) + SWARM_EXPOSITION
        # Start-up ping, then the negotiation ping before the first list, then the list at the
        # engine's own version (1.41, below our 1.42).
        assert proxy.paths() == [("HEAD", "/_ping"), ("HEAD", "/_ping"),
                                 ("GET", "/v1.41/services")]
        assert {h.get("host") for _, _, h in proxy.requests} == {"docker"}

        zipped = scrape(p, {"Accept-Encoding": "gzip"})
        assert zipped.header("Content-Encoding") == "gzip"
        assert zipped.text == r.text
        assert proxy.paths()[3:] == [("GET", "/v1.41/services")]
    finally:
        proxy.close()


def test_engine_stopped_mid_run_gives_cannot_connect_then_recovers(swarm, brannock):
    p = brannock(engine=swarm)
    assert SWARM_EXPOSITION in scrape(p).text
    swarm.stop()
    try:
        text = scrape(p).text
        assert text == build_info_head(text)
        message = ("list services error: Cannot connect to the Docker daemon at %s. "
                   "Is the docker daemon running?" % swarm.host)
        assert wait_for(lambda: has_error(p, message), 5), p.log_text()
    finally:
        swarm.start()
    back = wait_for(lambda: SWARM_EXPOSITION in scrape(p).text, timeout=60, interval=0.5)
    assert back, "scrapes did not recover after the engine came back:\n" + p.log_text()[-3000:]


class proxy_engine:
    """What the brannock fixture needs of an engine: its host string."""

    def __init__(self, proxy):
        self.host = "unix://" + proxy.address
