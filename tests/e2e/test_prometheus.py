"""A real Prometheus server scrapes brannock, in the text format and in the delimited protobuf
format it asks for once its native-histograms feature is on."""

import json
import os
import subprocess
import urllib.parse
import urllib.request
import zlib

import pytest

from conftest import RecordingProxy, end_process, free_port, wait_for
from fake_engine import service

PROMETHEUS = "/usr/bin/prometheus"
DELIMITED = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited")
TEXT = "text/plain; version=0.0.4; charset=utf-8"


class Prometheus:
    """Prometheus scraping `target` every second as job brannock; with `rules`, a rule file it
    evaluates every second."""

    def __init__(self, tmp_path, target, flags, rules=None):
        self.port = free_port()
        config = tmp_path / "prometheus.yml"
        config.write_text(
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
            + ("rule_files: ['%s']\n" % rules if rules else "") +
            "scrape_configs:\n  - job_name: brannock\n    static_configs:\n"
            "      - targets: ['%s:%d']\n" % target)
        self.log = open(tmp_path / "prometheus.log", "wb")
        self.proc = subprocess.Popen(
            [PROMETHEUS, "--config.file=%s" % config, "--storage.tsdb.path=%s" % (tmp_path / "tsdb"),
             "--web.listen-address=127.0.0.1:%d" % self.port, *flags],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    def api(self, path, **query):
        url = "http://127.0.0.1:%d/api/v1/%s" % (self.port, path)
        if query:
            url += "?" + urllib.parse.urlencode(query)
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                return json.load(r)["data"]
        except OSError:
            return None

    def target_up(self):
        data = self.api("targets")
        return data and any(t["health"] == "up" for t in data["activeTargets"])

    def value(self, expr):
        data = self.api("query", query=expr)
        return data["result"][0]["value"][1] if data and data["result"] else None

    def stop(self):
        end_process(self.proc)
        self.log.close()


@pytest.mark.parametrize("flags, content_type", [
    ([], TEXT),
    (["--enable-feature=native-histograms"], DELIMITED),
], ids=["text", "protobuf"])
def test_prometheus_scrapes_the_desired_replicas(tmp_path, fake_engine, brannock, flags,
                                                 content_type):
    if not os.access(PROMETHEUS, os.X_OK):
        pytest.skip("needs %s" % PROMETHEUS)
    # Enough services that the list is decoded in stretches on two threads (where there are two
    # cores) and the exposition is compressed in pieces joined into one gzip stream, which
    # Prometheus' own reader has to take as it takes any other.
    fake_engine.services = [service("web", "shop-web:1.25", replicas=3)] + [
        service("app-%d" % i, "reg.example.io/app:1.%d@sha256:%064x" % (i % 7, i * 7919 + 1),
                replicas=i % 5) for i in range(2000)]
    p = brannock()
    # Prometheus scrapes through a relay that records what it asks for.
    relay = RecordingProxy(("127.0.0.1", 0), ("127.0.0.1", p.port))
    prom = Prometheus(tmp_path, relay.address, flags)

    def log():
        return (tmp_path / "prometheus.log").read_text(errors="replace")[-3000:]

    try:
        assert wait_for(prom.target_up, 60, 0.5), "target never up:\n" + log()
        assert wait_for(lambda: prom.value('swarm_service_desired_replicas{service_name="web"}'),
                        30, 0.5) == "3", log()
        assert prom.value("count(swarm_service_info)") == "2001", log()
        # The format brannock chose for the Accept header Prometheus actually sent.
        accept = relay.requests[0][2]["accept"]
        r = p.get(headers={"Accept": accept, "Accept-Encoding": "gzip"})
        assert r.status == 200 and r.header("Content-Type") == content_type, accept
        assert r.header("Content-Encoding") == "gzip"
        member = zlib.decompressobj(wbits=31)  # one gzip member and nothing after it
        assert len(member.decompress(r.body)) > 64 * 1024 and member.eof
        assert member.unused_data == b""
    finally:
        prom.stop()
        relay.close()
