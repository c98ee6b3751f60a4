"""TLS to a real Docker Engine that requires client certificates (--tlsverify on
tcp://127.0.0.1:2376), as Docker's own clients reach a remote engine.

The engine runs in a network namespace this module makes (loopback only), and brannock runs
inside it with `nsenter --net`; the test scrapes it there with a Python of its own. Certificates are made here
with the openssl command: a CA, the engine's certificate for 127.0.0.1 and localhost, a client
certificate, and a second CA that has signed nothing brannock trusts.
"""

import os
import shutil
import subprocess

import pytest

from conftest import BIN, free_port, log_messages, to_yaml, wait_for
from dockerd import NSENTER, DockerEngine, EngineError, require_real_engines
from engine_certs import CertificateAuthority

IP = "/usr/sbin/ip"
PYTHON = "/usr/bin/python3"
# Prints the metrics page at argv[1], or fails.
SCRAPE = ("import sys, urllib.request; "
          "print(urllib.request.urlopen(sys.argv[1], timeout=30).read().decode())")
ENGINE = "tcp://127.0.0.1:2376"


class Pki:
    def __init__(self, directory):
        self.ca = CertificateAuthority(directory / "ca")
        self.server = self.ca.sign("engine", ["IP:127.0.0.1", "DNS:localhost"])
        self.client = self.ca.sign("client", usage="clientAuth")
        self.wrong = CertificateAuthority(directory / "wrong", "wrong-ca")
        self.wrong_server = self.wrong.sign("engine", ["IP:127.0.0.1", "DNS:localhost"])

    def engine_args(self, server):
        return ["--tlsverify", "--tlscacert", self.ca.cert, "--tlscert", server[0],
                "--tlskey", server[1], "-H", ENGINE]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def engine(pki):
    require_real_engines(NSENTER, IP, PYTHON)
    name = "brn-engtls-%d" % os.getpid()
    subprocess.run([IP, "netns", "add", name], check=True)
    try:
        subprocess.run([IP, "netns", "exec", name, IP, "link", "set", "lo", "up"], check=True)
        e = DockerEngine(netns="/run/netns/" + name, args=pki.engine_args(pki.server))
        try:
            e.start()
        except (EngineError, OSError, subprocess.TimeoutExpired) as err:
            log = e.log_text()
            e.remove()
            pytest.skip("private Docker Engine did not start (%s); its log:\n%s" % (err, log[-4000:]))
        try:
            e.swarm_init()
            e.drain()
            e.docker("service", "create", "--detach", "--no-resolve-image", "--name", "web",
                     "--replicas", "3", "shop-web:1.25")
            yield e
        finally:
            e.remove()
    finally:
        subprocess.run([IP, "netns", "del", name], check=False)


class InNamespace:
    """brannock started inside the engine's network namespace."""

    def __init__(self, engine, tmp_path, config, env=None):
        self.ns = "--net=" + engine.netns
        self.port = free_port()
        self.log_path = str(tmp_path / ("brannock-%d.log" % self.port))
        cfg = {"address": "127.0.0.1", "port": self.port,
               "log": {"level": "debug", "log_path": self.log_path}, **config}
        path = tmp_path / ("brannock-%d.yaml" % self.port)
        path.write_text(to_yaml(cfg) + "\n")
        clean = {k: v for k, v in os.environ.items() if not k.startswith("DOCKER_")}
        self.proc = subprocess.Popen([NSENTER, self.ns, BIN, "-c", str(path)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env={**clean, **(env or {})})
        self.stderr = ""

    def scrape(self):
        r = subprocess.run([NSENTER, self.ns, PYTHON, "-c", SCRAPE,
                            "http://127.0.0.1:%d/metrics" % self.port],
                           capture_output=True, text=True, timeout=40)
        return r.stdout if r.returncode == 0 else None

    def wait_serving(self):
        assert wait_for(lambda: self.proc.poll() is not None or self.scrape() is not None, 30,
                        0.1), "brannock did not answer"
        assert self.proc.poll() is None, self.finish()

    def finish(self, timeout=60):
        """Waits for the process to end (stopping it when it still runs); its exit status."""
        if self.proc.poll() is None and timeout == 0:
            self.proc.terminate()
        try:
            _, err = self.proc.communicate(timeout=timeout or 10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        self.stderr = err.decode(errors="replace")
        return self.proc.returncode

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return log_messages(f.read())
        except FileNotFoundError:
            return []


def client_tls(pki, **extra):
    return {"ca_file": pki.ca.cert, "cert_file": pki.client[0], "key_file": pki.client[1],
            **extra}


def docker_cert_dir(tmp_path, pki, name):
    d = tmp_path / name
    d.mkdir()
    for src, dst in ((pki.ca.cert, "ca.pem"), (pki.client[0], "cert.pem"),
                     (pki.client[1], "key.pem")):
        shutil.copy(src, d / dst)
    return d


def test_lists_the_services_over_tls_from_swarm_tls_and_from_dockers_environment(
        engine, pki, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    os.rename(docker_cert_dir(tmp_path, pki, "dot-docker"), home / ".docker")
    cases = [
        ({"swarm_host": ENGINE, "swarm_tls": client_tls(pki)}, None),
        # The certificate names localhost too; server_name picks the name to check.
        ({"swarm_host": "tcp://127.0.0.1:2376",
          "swarm_tls": client_tls(pki, server_name="localhost")}, None),
        ({"swarm_host": "tcp://localhost:2376"},
         {"DOCKER_CERT_PATH": str(docker_cert_dir(tmp_path, pki, "certs"))}),
        ({"swarm_host": ENGINE},
         {"DOCKER_CERT_PATH": str(tmp_path / "certs"), "DOCKER_TLS_VERIFY": "1"}),
        ({"swarm_host": ENGINE}, {"DOCKER_TLS_VERIFY": "1", "HOME": str(home)}),
    ]
    for config, env in cases:
        b = InNamespace(engine, tmp_path, config, env)
        try:
            b.wait_serving()
            text = b.scrape()
            assert 'swarm_service_info{image="shop-web:1.25",service_name="web"} 1' in text, \
                (config, env, text)
            assert 'swarm_service_desired_replicas{service_name="web"} 3' in text
            source = "swarm_tls" if "swarm_tls" in config else "DOCKER_"
            assert any(m.startswith("TLS to the engine, from " + source) for _, m in b.log())
        finally:
            b.finish(timeout=0)


def test_a_refused_handshake_stops_the_start_up_with_the_tls_reason(engine, pki, tmp_path):
    hint = ("the server probably has client authentication (--tlsverify) enabled; check your "
            "TLS client certification settings: ")
    cases = [
        # No client certificate: the engine refuses the handshake.
        ({"ca_file": pki.ca.cert},
         hint + 'Head "https://127.0.0.1:2376/_ping": remote error: tls: '),
        # The engine's certificate is signed by a CA brannock was not given.
        (client_tls(pki, ca_file=pki.wrong.cert),
         'error during connect: Head "https://127.0.0.1:2376/_ping": tls: certificate verify '
         'failed: unable to get local issuer certificate'),
        # The engine's certificate does not name the server_name asked for.
        (client_tls(pki, server_name="engine.example"),
         'error during connect: Head "https://127.0.0.1:2376/_ping": tls: certificate verify '
         'failed: hostname mismatch'),
    ]
    for tls, expected in cases:
        b = InNamespace(engine, tmp_path, {"swarm_host": ENGINE, "swarm_tls": tls})
        assert b.finish() == 1, tls
        assert expected in b.stderr, (tls, b.stderr)
        errors = [m for level, m in b.log() if level == "ERROR"]
        assert any(m.startswith("Connect swarm error: ") and expected in m for m in errors), \
            errors
    # DOCKER_CERT_PATH without DOCKER_TLS_VERIFY verifies all the same (Docker's client would
    # not): certificates of the wrong CA are refused.
    wrong = docker_cert_dir(tmp_path, pki, "wrong-certs")
    shutil.copy(pki.wrong.cert, wrong / "ca.pem")
    b = InNamespace(engine, tmp_path, {"swarm_host": ENGINE}, {"DOCKER_CERT_PATH": str(wrong)})
    assert b.finish() == 1
    assert "tls: certificate verify failed: unable to get local issuer certificate" in b.stderr, \
        b.stderr
    # Plain HTTP to the TLS port keeps the text of an engine that is asked in the clear.
    b = InNamespace(engine, tmp_path, {"swarm_host": ENGINE})
    assert b.finish() == 1
    assert "Error response from daemon: Client sent an HTTP request to an HTTPS server." in \
        b.stderr, b.stderr


def test_an_engine_certificate_no_longer_trusted_counts_under_reason_tls(engine, pki, tmp_path):
    b = InNamespace(engine, tmp_path, {"swarm_host": ENGINE, "swarm_tls": client_tls(pki),
                                       "collectors": ["exporter"]})
    try:
        b.wait_serving()
        assert 'exporter_engine_request_failures_total{call="services",reason="tls"} 0' in \
            b.scrape()
        # The engine comes back with a certificate of another CA: the pooled connection is gone,
        # and every new handshake refuses the engine.
        engine.stop()
        engine.args = pki.engine_args(pki.wrong_server)
        engine.start()
        seen = {}

        def counted():
            seen["text"] = b.scrape() or ""
            return 'exporter_engine_request_failures_total{call="services",reason="tls"} 1' in \
                seen["text"]
        assert wait_for(counted, 60, 0.5), seen.get("text")
        assert "swarm_service_info{" not in seen["text"]
        assert any("tls: certificate verify failed: unable to get local issuer certificate" in m
                   for _, m in b.log()), b.log()[-5:]
    finally:
        b.finish(timeout=0)
        engine.stop()
        engine.args = pki.engine_args(pki.server)
        engine.start()
