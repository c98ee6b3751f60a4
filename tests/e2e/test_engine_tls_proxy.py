"""TLS to the engine through an HTTP proxy named by HTTPS_PROXY, tunnelled with CONNECT.

The engine is the fake one behind a TLS terminator whose certificate names engine.test; a tiny
CONNECT proxy on loopback records what it is asked and relays to the terminator. The name
engine.test resolves nowhere: only a client that lets the proxy reach it gets through.
"""

import base64
import socket
import ssl
import threading

import pytest

from engine_certs import CertificateAuthority
from fake_engine import FakeEngine, service


def _relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
    threading.Thread(target=pump, args=(a, b), daemon=True).start()
    threading.Thread(target=pump, args=(b, a), daemon=True).start()


class Listener:
    """Accepts on a free loopback port and hands each connection to `serve` on a thread."""

    def __init__(self, serve):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self._serve = serve
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def close(self):
        self.sock.close()


class TlsTerminator(Listener):
    """TLS in front of the fake engine's plain TCP port."""

    def __init__(self, cert, key, upstream_port):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.upstream_port = upstream_port
        super().__init__(self._terminate)

    def _terminate(self, conn):
        try:
            tls = self.context.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            return
        up = socket.create_connection(("127.0.0.1", self.upstream_port))
        _relay(tls, up)


class ConnectProxy(Listener):
    """Answers CONNECT with 200 (or `refuse`, a status line) and relays to `target_port`,
    whatever host was asked for; records each CONNECT head."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.heads = []
        self.refuse = None
        super().__init__(self._serve_one)

    def _serve_one(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(4096)
            if not data:
                conn.close()
                return
            head += data
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip()
                   for k, _, v in (h.partition(":") for h in lines[1:])}
        self.heads.append((lines[0], headers))
        if self.refuse:
            conn.sendall(("HTTP/1.1 %s\r\nContent-Length: 0\r\n\r\n" % self.refuse).encode())
            conn.close()
            return
        up = socket.create_connection(("127.0.0.1", self.target_port))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            up.sendall(rest)
        _relay(conn, up)


@pytest.fixture
def tunnel(tmp_path):
    ca = CertificateAuthority(tmp_path / "pki")
    cert, key = ca.issue("engine", ["DNS:engine.test"])
    engine = FakeEngine(tcp=True)
    engine.services = [service("web", "shop-web:1.25", replicas=3)]
    terminator = TlsTerminator(cert, key, int(engine.host.rsplit(":", 1)[1]))
    proxy = ConnectProxy(terminator.port)
    yield ca, engine, proxy
    proxy.close()
    terminator.close()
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


def test_a_refused_connect_and_http_proxy_alone_read_as_go_reads_them(tunnel, brannock):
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
