"""What a browser and a rate-limited scraper see: landing page, icon, 429s."""

import json
import os
import shutil
import socket
import subprocess
import time
import urllib.request

import pytest

ARTIFACTS = os.environ.get("BRANNOCK_ARTIFACTS",
                           os.path.join(os.path.dirname(__file__), "..", "..", "build", "artifacts"))


def test_rate_limit_refuses_scrapes_but_not_the_page(brannock, fake_engine):
    p = brannock(args=["--use_ratelimit", "--rate_limit_size", "3", "--rate_limit_interval", "1h"])
    assert [p.get("/metrics").status for _ in range(3)] == [200, 200, 200]
    fake_engine.requests.clear()
    refused = p.get("/metrics", headers={"Accept-Encoding": "gzip"})
    assert refused.status == 429
    assert refused.header("Content-Type") == "text/html"
    assert refused.header("Content-Encoding") is None
    assert refused.body == b"rate limited"
    assert fake_engine.paths() == []  # no source was asked
    assert p.get("/").status == 200
    assert p.get("/favicon.ico").status == 200
    p.stop()
    log = p.log_text()
    assert "ratelimit middleware init\n" in log
    assert "ratelimit middleware init rateLimitInterval: 1h0m0s, rateLimitSize: 3\n" in log


@pytest.mark.parametrize("size, interval, error", [
    ("0", "1s", "limit must be greater than zero"),
    ("0", "0", "limit must be greater than zero"),
    ("5", "0", "invalid limit"),
])
def test_impossible_rate_limit_stops_the_start(brannock, size, interval, error):
    p = brannock(args=["--use_ratelimit", "--rate_limit_size", size,
                       "--rate_limit_interval", interval], wait=False)
    assert p.wait(10) == 1
    assert p.stderr.splitlines()[-1] == error
    assert "ratelimit middleware init error: " + error in p.log_text()


def test_landing_page_and_icon_routes(brannock):
    p = brannock(config={"metricsPath": "/metrics&x=1"})
    page = p.get("/")
    assert page.status == 200
    assert page.header("Content-Type") == "text/html; charset=UTF-8"
    assert page.text.count("brannock") >= 2
    assert '<a href="/metrics&x=1">Metrics</a>' in page.text
    assert "Version: 1.0.0" in page.text
    assert p.request("/", method="POST", body=b"a=b").body == page.body
    assert p.get("/").body == page.body
    for path in ("/index.html", "/metrics/", "/favicon.ico/"):
        r = p.get(path)
        assert (r.status, r.body, r.header("Content-Type")) == (
            404, b"404 page not found\n", "text/plain; charset=utf-8"), path
    icon = p.get("/favicon.ico")
    assert icon.header("Content-Type") == "image/x-icon"
    assert len(icon.body) == 4286 and icon.body[:6] == b"\x00\x00\x01\x00\x01\x00"
    if shutil.which("identify"):
        path = os.path.join(p.log_path + ".ico")
        with open(path, "wb") as f:
            f.write(icon.body)
        out = subprocess.run(["identify", path], capture_output=True, text=True, check=True).stdout
        assert " ICO 32x32 " in out


class WebDriver:
    """Just enough of the WebDriver protocol to drive Debian's ChromeDriver."""

    def __init__(self, port, extra_args=()):
        self.base = "http://127.0.0.1:%d" % port
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {
            "binary": "/usr/bin/chromium",
            "args": ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--window-size=1280,900",
                     *extra_args]}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())["value"] if method != "DELETE" else None

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

    def find(self, css):
        found = self.s("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def close(self):
        try:
            self.call("DELETE", "/session/" + self.session)
        except OSError:
            pass


def test_browser_opens_the_page_and_follows_the_link(brannock, tmp_path):
    if not (shutil.which("chromedriver") and os.path.exists("/usr/bin/chromium")):
        pytest.skip("chromium and chromedriver are not installed")
    p = brannock()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    driver_proc = subprocess.Popen(["chromedriver", "--port=%d" % port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "chromedriver did not start"
                time.sleep(0.1)
        driver = WebDriver(port)
        try:
            driver.s("POST", "/url", {"url": "http://127.0.0.1:%d/" % p.port})
            assert driver.s("GET", "/title") == "brannock"
            heading = driver.find("h1")
            assert driver.s("GET", "/element/%s/text" % heading) == "brannock"
            icon = driver.s("POST", "/execute/sync", {"script": (
                "return fetch(document.querySelector('link[rel=icon]').href)"
                ".then(r => r.blob()).then(b => [b.type, b.size]);"), "args": []})
            assert icon == ["image/x-icon", 4286]
            os.makedirs(ARTIFACTS, exist_ok=True)
            shot = driver.s("GET", "/screenshot")
            import base64
            with open(os.path.join(ARTIFACTS, "landing-page.png"), "wb") as f:
                f.write(base64.b64decode(shot))
            link = driver.find("a")
            assert driver.s("GET", "/element/%s/text" % link) == "Metrics"
            driver.s("POST", "/element/%s/click" % link, {})
            deadline = time.monotonic() + 10
            while driver.s("GET", "/url") != "http://127.0.0.1:%d/metrics" % p.port:
                assert time.monotonic() < deadline
                time.sleep(0.1)
            body = driver.s("POST", "/execute/sync",
                            {"script": "return document.body.innerText;", "args": []})
            assert "exporter_build_info" in body
        finally:
            driver.close()
    finally:
        driver_proc.terminate()
        driver_proc.wait(10)
