"""TLS to the engine through an HTTP proxy named by HTTPS_PROXY, tunnelled with CONNECT.

The engine is the fake one, reached through a tiny CONNECT proxy on loopback that records what it
is asked and ends each tunnel itself with TLS, with a certificate for engine.test. The name
engine.test resolves nowhere: only a client that lets the proxy reach it gets through.
"""

import base64
import socket
import ssl
import threading

import pytest

from engine_certs import CertificateAuthority
from fake_engine import FakeEngine, service


class ConnectProxy:
    """A CONNECT proxy on loopback that is also the far end of its tunnels: it answers CONNECT
    with 200 (or `refuse`, a status line), records each CONNECT head, then speaks TLS with the
    certificate given and hands the connection to the fake engine, whatever host was asked for."""

    def __init__(self, engine, cert, key):
        self.engine = engine
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.server_names = []  # the SNI of each handshake (None: none sent)
        self.context.sni_callback = lambda _sock, name, _ctx: self.server_names.append(name)
        self.heads = []
        self.refuse = None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(conn,), daemon=True).start()

    def _tunnel(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(1)  # byte by byte: what follows the head is the TLS handshake
            if not data:
                conn.close()
                return
            head += data
        lines = head[:-4].decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip()
                   for k, _, v in (h.partition(":") for h in lines[1:])}
        self.heads.append((lines[0], headers))
        if self.refuse:
            conn.sendall(("HTTP/1.1 %s\r\nContent-Length: 0\r\n\r\n" % self.refuse).encode())
            conn.close()
            return
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        try:
            tls = self.context.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            return
        self.engine.serve(tls)

    def close(self):
        self.sock.close()


@pytest.fixture
def tunnel(tmp_path):
    ca = CertificateAuthority(tmp_path / "pki")
    cert, key = ca.sign("engine", ["DNS:engine.test"])
    engine = FakeEngine(tcp=True)
    engine.services = [service("web", "shop-web:1.25", replicas=3)]
    proxy = ConnectProxy(engine, cert, key)
    yield ca, engine, proxy
    proxy.close()
    engine.close()


def test_tls_to_the_engine_tunnels_through_the_https_proxy(tunnel, brannock):
    ca, engine, proxy = tunnel
    env = {"HTTPS_PROXY": "http://scraper:s3cret@127.0.0.1:%d" % proxy.port,
           "HTTP_PROXY": "", "http_proxy": "", "https_proxy": "", "NO_PROXY": "", "no_proxy": ""}
    p = brannock(config={"swarm_host": "tcp://engine.test:2376", "swarm_tls": {"ca_file": ca.cert}},
                 env=env)
    r = p.get()
    assert r.status == 200, r.body
    assert 'swarm_service_info{image="shop-web:1.25",service_name="web"} 1' in r.text
    # One tunnel for the ping and the list: the pooled TLS connection is kept.
    assert [line for line, _ in proxy.heads] == ["CONNECT engine.test:2376 HTTP/1.1"]
    headers = proxy.heads[0][1]
    assert headers["host"] == "engine.test:2376"
    assert headers["proxy-authorization"] == "Basic " + base64.b64encode(
        b"scraper:s3cret").decode()
    # Inside the tunnel the requests are the origin's, in origin-form, with no proxy credentials.
    assert engine.paths()[0] == ("HEAD", "/_ping")
    assert ("GET", "/v1.41/services") in engine.paths()
    for req in engine.requests:
        headers = {k.lower(): v for k, v in req.headers.items()}
        assert "proxy-authorization" not in headers
        assert headers["host"] == "engine.test:2376"

    # The engine drops the pooled connection without a TLS close_notify (as at a restart): the
    # next scrape finds it closed, tunnels anew and is answered.
    engine.restart()
    r = p.get()
    assert r.status == 200 and 'service_name="web"' in r.text, r.body
    assert len(proxy.heads) == 2
    assert "ERROR" not in p.log_text(), p.log_text()


def test_proxy_refusals_and_the_name_checked_in_the_engines_certificate(tunnel, brannock):
    ca, engine, proxy = tunnel
    cfg = {"swarm_host": "tcp://engine.test:2376", "swarm_tls": {"ca_file": ca.cert}}
    proxy.refuse = "403 Forbidden"
    env = {"HTTPS_PROXY": "127.0.0.1:%d" % proxy.port, "NO_PROXY": "", "no_proxy": ""}
    p = brannock(config=cfg, env=env, wait=False)
    assert p.wait(60) == 1
    # The ping's HEAD and then its GET were each refused.
    assert 'error during connect: Get "https://engine.test:2376/_ping": Forbidden' in p.stderr, \
        p.stderr
    assert len(proxy.heads) == 2
    # HTTP_PROXY is for http:// requests only: https:// ones go direct, and engine.test resolves
    # nowhere.
    env = {"HTTP_PROXY": "127.0.0.1:%d" % proxy.port, "HTTPS_PROXY": "", "https_proxy": "",
           "NO_PROXY": "", "no_proxy": ""}
    p = brannock(config=cfg, env=env, wait=False)
    assert p.wait(60) == 1
    assert "dial tcp: lookup engine.test" in p.stderr, p.stderr
    assert len(proxy.heads) == 2
    # A proxy setting that cannot be used is named without its password.
    env = {"HTTPS_PROXY": "http://scraper:s3cret@[127.0.0.1:%d" % proxy.port, "NO_PROXY": "",
           "no_proxy": ""}
    p = brannock(config=cfg, env=env, wait=False)
    assert p.wait(60) == 1
    assert 'invalid proxy address "http://scraper:xxxxx@[127.0.0.1:' in p.stderr, p.stderr
    assert "s3cret" not in p.stderr + p.log_text()
    proxy.refuse = None

    # An IP address is checked against the certificate's IP addresses (it has none) and sent as
    # no SNI; server_name names what to check instead, and is sent as SNI. The proxy ends the
    # tunnel itself: nothing leaves loopback.
    env = {"HTTPS_PROXY": "127.0.0.1:%d" % proxy.port, "NO_PROXY": "", "no_proxy": ""}
    cfg["swarm_host"] = "tcp://192.0.2.10:2376"
    p = brannock(config=cfg, env=env, wait=False)
    assert p.wait(60) == 1
    assert ('error during connect: Head "https://192.0.2.10:2376/_ping": tls: certificate verify '
            'failed: IP address mismatch') in p.stderr, p.stderr
    assert proxy.server_names == [None]
    cfg["swarm_tls"]["server_name"] = "engine.test"
    p = brannock(config=cfg, env=env)
    r = p.get()
    assert r.status == 200 and 'service_name="web"' in r.text, r.body
    assert proxy.server_names == [None, "engine.test"]
    assert proxy.heads[-1][0] == "CONNECT 192.0.2.10:2376 HTTP/1.1"
