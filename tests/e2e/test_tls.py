"""The endpoint behind --web.config.file, as clients meet it: HTTPS with the certificates made
here, client certificate policies, protocol versions, basic auth, security headers, plain HTTP to
the TLS port, certificate rotation while running, and start-up errors. Real clients throughout:
curl, openssl s_client and Python's ssl module."""

import base64
import os
import signal
import socket
import ssl
import subprocess
import time

import pytest

from conftest import wait_for
from pki import Pki, bcrypt_hash


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def web_config(tmp_path, text):
    path = tmp_path / "web.yml"
    path.write_text(text)
    return str(path)


def tls_block(pki, extra=""):
    cert, key = pki.server
    return "tls_server_config:\n  cert_file: %s\n  key_file: %s\n%s" % (cert, key, extra)


VERIFY = "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: %s\n"


def curl(url, *args, cacert=None):
    """Runs curl; returns (exit status, HTTP status or 0, headers text, body)."""
    cmd = ["curl", "-sS", "--max-time", "10", "-D", "-", "-o", "-", "-w", "\n%{http_code}"]
    if cacert:
        cmd += ["--cacert", cacert]
    r = subprocess.run(cmd + list(args) + [url], capture_output=True, timeout=20)
    out = r.stdout.decode(errors="replace")
    body, _, code = out.rpartition("\n")
    head, _, payload = body.partition("\r\n\r\n")
    return r.returncode, int(code or 0), head, payload


def s_client(port, *args):
    """openssl s_client against the port; returns its combined output."""
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-brief"]
                       + list(args), input=b"", capture_output=True, timeout=20)
    return (r.stdout + r.stderr).decode(errors="replace")


def peer_cert(port, cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            return tls.getpeercert(binary_form=True)


def pem_to_der(path):
    return ssl.PEM_cert_to_DER_cert(open(path).read())


def test_https_with_the_servers_certificate(brannock, tmp_path, pki):
    cfg = web_config(tmp_path, tls_block(pki) + "http_server_config:\n  http2: true\n")
    p = brannock(args=["--web.config.file=" + cfg])
    url = "https://localhost:%d/metrics" % p.port
    status, code, head, body = curl(url, cacert=pki.ca[0])
    assert (status, code) == (0, 200), head
    assert "exporter_build_info" in body
    # HTTP/1.1 only, whatever http2 says.
    assert head.startswith("HTTP/1.1 200"), head
    status, code, _, _ = curl(url, "--http2", cacert=pki.ca[0])
    assert (status, code) == (0, 200)
    # The landing page and the icon are served over TLS too; TLS 1.3 by default.
    assert curl("https://localhost:%d/" % p.port, cacert=pki.ca[0])[1] == 200
    out = s_client(p.port, "-CAfile", pki.ca[0])
    assert "Protocol version: TLSv1.3" in out, out
    p.stop()
    assert "Listening and serving brannock on [https://127.0.0.1:%d]" % p.port in p.stdout


def test_plain_http_to_the_tls_port_gets_the_toolkits_answer(brannock, tmp_path, pki):
    p = brannock(args=["--web.config.file=" + web_config(tmp_path, tls_block(pki))])
    with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    assert data == b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"
    # The server serves on.
    assert curl("https://localhost:%d/metrics" % p.port, cacert=pki.ca[0])[1] == 200


def test_client_certificates_are_checked_as_configured(brannock, tmp_path, pki):
    cfg = tls_block(pki, VERIFY % pki.ca[0] + "  client_allowed_sans: [scraper.example]\n")
    p = brannock(args=["--web.config.file=" + web_config(tmp_path, cfg)])
    url = "https://localhost:%d/metrics" % p.port

    def with_cert(pair):
        return curl(url, "--cert", pair[0], "--key", pair[1], cacert=pki.ca[0])

    assert with_cert(pki.client)[:2] == (0, 200)
    for name, pair in [("wrong CA", pki.stranger), ("SAN not allowed", pki.intruder),
                       ("expired", pki.expired)]:
        status, code, _, _ = with_cert(pair)
        assert status != 0 and code == 0, name
    status, code, _, _ = curl(url, cacert=pki.ca[0])
    assert status != 0 and code == 0, "no client certificate"
    # The alerts say why.
    out = s_client(p.port, "-CAfile", pki.ca[0], "-tls1_2")
    assert "alert handshake failure" in out or "certificate required" in out, out
    out = s_client(p.port, "-CAfile", pki.ca[0], "-tls1_2", "-cert", pki.expired[0],
                   "-key", pki.expired[1])
    assert "certificate expired" in out, out
    out = s_client(p.port, "-CAfile", pki.ca[0], "-tls1_2", "-cert", pki.stranger[0],
                   "-key", pki.stranger[1])
    assert "unknown ca" in out, out
    p.stop()
    # The log says why each was refused.
    log = p.log_text()
    for reason in ["certificate has expired", "unable to get local issuer certificate",
                   "refused by the server's certificate policy", "peer did not return a certificate"]:
        assert reason in log, reason


def test_require_any_client_cert_takes_any_certificate_with_an_allowed_san(brannock, tmp_path,
                                                                           pki):
    cfg = tls_block(pki, "  client_auth_type: RequireAnyClientCert\n"
                         "  client_allowed_sans: [scraper.example]\n")
    p = brannock(args=["--web.config.file=" + web_config(tmp_path, cfg)])
    url = "https://localhost:%d/metrics" % p.port
    # Signed by a CA nobody trusts: RequireAnyClientCert does not verify the chain.
    assert curl(url, "--cert", pki.stranger[0], "--key", pki.stranger[1],
                cacert=pki.ca[0])[:2] == (0, 200)
    assert curl(url, "--cert", pki.intruder[0], "--key", pki.intruder[1], cacert=pki.ca[0])[0] != 0
    assert curl(url, cacert=pki.ca[0])[0] != 0


@pytest.mark.parametrize("min_version, accepted", [("", False), ("TLS10", True)])
def test_tls11_against_the_minimum_version(brannock, tmp_path, pki, min_version, accepted):
    extra = "  min_version: %s\n" % min_version if min_version else ""
    p = brannock(args=["--web.config.file=" + web_config(tmp_path, tls_block(pki, extra))])
    out = s_client(p.port, "-CAfile", pki.ca[0], "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
    if accepted:
        assert "Protocol version: TLSv1.1" in out, out
    else:
        assert "alert protocol version" in out, out
    # TLS 1.2 stays accepted either way.
    assert "Protocol version: TLSv1.2" in s_client(p.port, "-CAfile", pki.ca[0], "-tls1_2")


def test_basic_auth_guards_every_route_before_the_rate_limiter(brannock, tmp_path, pki):
    cfg = web_config(tmp_path, tls_block(pki) + "basic_auth_users:\n  prometheus: %s\n"
                     "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                     % bcrypt_hash("s3cret"))
    p = brannock(args=["--web.config.file=" + cfg, "--use_ratelimit",
                       "--rate_limit_size=1", "--rate_limit_interval=1h"])
    base = "https://localhost:%d" % p.port
    for path in ("/metrics", "/", "/favicon.ico"):
        for creds in ([], ["-u", "prometheus:wrong"], ["-u", "nobody:s3cret"]):
            status, code, head, body = curl(base + path, *creds, cacert=pki.ca[0])
            assert code == 401, (path, creds)
            # Go writes the name as "Www-Authenticate"; so does the server.
            assert "www-authenticate: basic\r" in head.lower() + "\r", head
            assert "X-Frame-Options: deny" in head, head
            assert body == "Unauthorized\n"
    # None of those took the single token.
    status, code, head, body = curl(base + "/metrics", "-u", "prometheus:s3cret", cacert=pki.ca[0])
    assert code == 200, head
    assert "X-Frame-Options: deny" in head
    assert curl(base + "/metrics", "-u", "prometheus:s3cret", cacert=pki.ca[0])[1] == 429
    assert curl(base + "/", "-u", "prometheus:s3cret", cacert=pki.ca[0])[1] == 200
    p.stop()
    assert "s3cret" not in p.log_text() + p.stdout + p.stderr


def test_basic_auth_without_tls(brannock, tmp_path):
    cfg = web_config(tmp_path, "basic_auth_users:\n  u: %s\n" % bcrypt_hash("pw"))
    p = brannock(args=["--web.config.file=" + cfg])
    assert p.get("/metrics").status == 401
    token = base64.b64encode(b"u:pw").decode()
    assert p.get("/metrics", headers={"Authorization": "Basic " + token}).status == 200
    p.stop()
    assert "[http://127.0.0.1:%d]" % p.port in p.stdout


def test_empty_web_config_serves_plain_http(brannock, tmp_path):
    p = brannock(args=["--web.config.file=" + web_config(tmp_path, "")])
    assert p.get("/metrics").status == 200


def test_certificate_rotation_and_a_broken_replacement(brannock, tmp_path, pki):
    cert, key = tmp_path / "tls.crt", tmp_path / "tls.key"
    cert.write_bytes(open(pki.server[0], "rb").read())
    key.write_bytes(open(pki.server[1], "rb").read())
    cfg = web_config(tmp_path, "tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n")
    p = brannock(args=["--web.config.file=" + cfg])
    assert peer_cert(p.port, pki.ca[0]) == pem_to_der(pki.server[0])

    # Replaced while running: a new connection gets the new certificate.
    fresh = pki.issue("rotated", "localhost", ["DNS:localhost", "IP:127.0.0.1"])
    tmp = tmp_path / "new.key"
    tmp.write_bytes(open(fresh[1], "rb").read())
    cert.write_bytes(open(fresh[0], "rb").read())
    os.replace(tmp, key)
    assert wait_for(lambda: peer_cert(p.port, pki.ca[0]) == pem_to_der(fresh[0]))

    # A broken certificate keeps the last good set, and says so once.
    cert.write_text("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n")
    for _ in range(3):
        assert peer_cert(p.port, pki.ca[0]) == pem_to_der(fresh[0])
    assert curl("https://localhost:%d/metrics" % p.port, cacert=pki.ca[0])[1] == 200
    assert wait_for(lambda: "keeping the last good one" in p.log_text())
    assert p.log_text().count("keeping the last good one") == 1
    # A broken web configuration too.
    (tmp_path / "web.yml").write_text("tls_server_config:\n  cert_file: tls.crt\n  bogus: 1\n")
    assert peer_cert(p.port, pki.ca[0]) == pem_to_der(fresh[0])
    assert wait_for(lambda: "field bogus not found" in p.log_text())
    # Turning TLS off takes a restart: the running process keeps serving HTTPS.
    (tmp_path / "web.yml").write_text("basic_auth_users:\n")
    assert peer_cert(p.port, pki.ca[0]) == pem_to_der(fresh[0])
    assert wait_for(lambda: "turning TLS on or off takes a restart" in p.log_text())
    # Repaired, it loads again.
    cert.write_bytes(open(pki.server[0], "rb").read())
    key.write_bytes(open(pki.server[1], "rb").read())
    (tmp_path / "web.yml").write_text(
        "tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n")
    assert wait_for(lambda: peer_cert(p.port, pki.ca[0]) == pem_to_der(pki.server[0]))


@pytest.mark.parametrize("text, error", [
    ("tls_server_config:\n  cert_file: /nonexistent.crt\n  key_file: /nonexistent.key\n",
     "tls_server_config.cert_file: open /nonexistent.crt: no such file or directory"),
    ("tls_server_config:\n  certfile: a\n",
     "line 2: tls_server_config: field certfile not found in type web.TLSConfig"),
    ("basic_auth_users:\n  alice: plaintext\n", "basic_auth_users: "),
])
def test_an_unusable_web_config_stops_the_start(brannock, tmp_path, text, error):
    p = brannock(args=["--web.config.file=" + web_config(tmp_path, text)], wait=False)
    assert p.wait(20) != 0
    assert error in p.log_text() + p.stderr, p.log_text() + p.stderr


def test_a_missing_web_config_stops_the_start(brannock, tmp_path):
    p = brannock(args=["--web.config.file=" + str(tmp_path / "absent.yml")], wait=False)
    assert p.wait(20) != 0
    assert "absent.yml: no such file or directory" in p.log_text() + p.stderr


REPO = os.path.join(os.path.dirname(__file__), "..", "..")
PROMETHEUS = "/usr/bin/prometheus"


def shipped_tls_job():
    """The commented job brannock-tls of packaging/prometheus/prometheus.yml, uncommented."""
    lines = open(os.path.join(REPO, "packaging/prometheus/prometheus.yml")).read().split("\n")
    start = lines.index("  # - job_name: brannock-tls")
    job = []
    for line in lines[start:]:
        if not line.startswith("  # "):
            break
        text = "  " + line[4:]
        if not text.strip().startswith("#"):
            job.append(text)
    return "\n".join(job) + "\n"


def test_prometheus_scrapes_over_https_with_the_shipped_job(brannock, tmp_path, pki):
    from conftest import end_process, free_port
    import json
    import urllib.request
    if not os.access(PROMETHEUS, os.X_OK):
        pytest.skip("needs " + PROMETHEUS)
    cfg = tls_block(pki, VERIFY % pki.ca[0] + "  client_allowed_sans: [scraper.example]\n")
    cfg += "basic_auth_users:\n  prometheus: %s\n" % bcrypt_hash("scrape-pw")
    p = brannock(args=["--web.config.file=" + web_config(tmp_path, cfg)])

    secrets = tmp_path / "secrets"
    secrets.mkdir()
    for name, source in [("ca.crt", pki.ca[0]), ("client.crt", pki.client[0]),
                         ("client.key", pki.client[1])]:
        (secrets / name).write_bytes(open(source, "rb").read())
    (secrets / "password").write_text("scrape-pw\n")
    job = (shipped_tls_job().replace("/etc/prometheus/brannock/", str(secrets) + "/")
           .replace("localhost:9053", "localhost:%d" % p.port))
    config = tmp_path / "prometheus.yml"
    config.write_text("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
                      + job)
    check = subprocess.run(["promtool", "check", "config", str(config)], capture_output=True)
    assert check.returncode == 0, check.stdout + check.stderr
    port = free_port()
    log = open(tmp_path / "prometheus.log", "wb")
    prom = subprocess.Popen([PROMETHEUS, "--config.file=%s" % config,
                             "--storage.tsdb.path=%s" % (tmp_path / "tsdb"),
                             "--web.listen-address=127.0.0.1:%d" % port],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def up():
        url = "http://127.0.0.1:%d/api/v1/query?query=up" % port
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                result = json.load(r)["data"]["result"]
        except OSError:
            return None
        return result[0]["value"][1] if result else None

    try:
        assert wait_for(lambda: up() == "1", 30), open(tmp_path / "prometheus.log").read()[-3000:]
    finally:
        end_process(prom)
        log.close()


def spki_hash(cert):
    """base64 of the SHA-256 of the certificate's public key, as Chromium pins keys."""
    pub = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-pubkey"], capture_output=True,
                         check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pub,
                         capture_output=True, check=True).stdout
    import hashlib
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def test_chromium_opens_the_landing_page_over_https_with_basic_auth(brannock, tmp_path, pki):
    import shutil
    from test_web import WebDriver
    if not (shutil.which("chromedriver") and os.path.exists("/usr/bin/chromium")):
        pytest.skip("chromium and chromedriver are not installed")
    from conftest import free_port
    cfg = tls_block(pki) + "basic_auth_users:\n  admin: %s\n" % bcrypt_hash("browser-pw")
    p = brannock(args=["--web.config.file=" + web_config(tmp_path, cfg)])
    port = free_port()
    driver_proc = subprocess.Popen(["chromedriver", "--port=%d" % port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 20)
        # The browser trusts the server's key alone, not every certificate.
        extra = ["--ignore-certificate-errors-spki-list=" + spki_hash(pki.server[0])]
        driver = WebDriver(port, extra_args=extra)
        try:
            driver.s("POST", "/url", {"url": "https://admin:browser-pw@localhost:%d/" % p.port})
            assert driver.s("GET", "/title") == "brannock"
            icon = driver.s("POST", "/execute/sync", {"script": (
                "const icon = new URL(document.querySelector('link[rel=icon]').href);"
                "return fetch(location.origin + icon.pathname)"
                ".then(r => [r.status, r.headers.get('content-type')]);"),
                "args": []})
            assert icon == [200, "image/x-icon"]
            # Without the credentials the browser keeps for the page, a request is refused.
            refused = driver.s("POST", "/execute/sync", {"script": (
                "return fetch(location.origin + '/metrics', {credentials: 'omit'})"
                ".then(r => Promise.all([r.status, r.headers.get('www-authenticate'), r.text()]));"),
                "args": []})
            assert refused == [401, "Basic", "Unauthorized\n"]
        finally:
            driver.close()
    finally:
        driver_proc.terminate()
        driver_proc.wait(10)


def test_users_reloaded_while_a_check_runs(brannock, tmp_path):
    """A reload that replaces the users while bcrypt still checks a credential against the old
    ones: that check answers, and the new users apply to the next connection."""
    import threading
    slow = bcrypt_hash("old-pw", cost=13)  # about half a second a check
    cfg = web_config(tmp_path, "basic_auth_users:\n  old: %s\n" % slow)
    p = brannock(args=["--web.config.file=" + cfg])
    token = lambda creds: {"Authorization": "Basic " + base64.b64encode(creds).decode()}
    results = []
    checks = [threading.Thread(target=lambda: results.append(
        p.get("/metrics", headers=token(b"old:old-pw")).status)) for _ in range(3)]
    for t in checks:
        t.start()
    time.sleep(0.1)
    (tmp_path / "web.yml").write_text("basic_auth_users:\n  new: %s\n" % bcrypt_hash("new-pw"))
    assert p.get("/metrics", headers=token(b"new:new-pw")).status == 200
    for t in checks:
        t.join(30)
    assert results == [200, 200, 200]
    assert p.get("/metrics", headers=token(b"old:old-pw")).status == 401
    assert p.proc.poll() is None


def test_a_flood_of_guesses_is_answered_503_and_a_known_credential_still_passes(brannock,
                                                                                tmp_path):
    """More distinct wrong passwords at once than checks may wait: the surplus gets 503 at once,
    and a credential already checked is answered from the cache throughout."""
    import concurrent.futures
    cfg = web_config(tmp_path, "basic_auth_users:\n  prometheus: %s\n"
                     % bcrypt_hash("right", cost=11))
    p = brannock(args=["--web.config.file=" + cfg])
    token = lambda creds: {"Authorization": "Basic " + base64.b64encode(creds).decode()}
    assert p.get("/metrics", headers=token(b"prometheus:right")).status == 200

    def guess(i):
        r = p.get("/", headers=token(b"prometheus:guess-%d" % i), timeout=60)
        return r.status, r.header("Retry-After"), r.body
    with concurrent.futures.ThreadPoolExecutor(100) as pool:
        guesses = [pool.submit(guess, i) for i in range(100)]
        time.sleep(0.5)
        start = time.monotonic()
        assert p.get("/metrics", headers=token(b"prometheus:right")).status == 200
        assert time.monotonic() - start < 1
        answers = [g.result() for g in guesses]
    busy = [a for a in answers if a[0] == 503]
    assert busy and all(a == (503, "1", b"Too many credentials waiting to be checked, try again "
                                        b"later.\n") for a in busy), answers
    assert {a[0] for a in answers} == {401, 503}
