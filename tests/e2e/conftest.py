"""Black-box harness: starts the built brannock binary the way an operator does.

`brannock` (fixture) is a factory: brannock(config=..., args=[...]) writes a configuration file
(a dict is merged over sane test defaults: a free loopback port, a log file in the test's temp
dir, the fake engine as swarm host), starts the binary with `-c <file>`, and waits until it
listens. The returned Process offers get(), stop() and the captured output.
"""

import gzip
import http.client
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from fake_engine import FakeEngine  # noqa: E402

BIN = os.environ.get("BRANNOCK_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "src", "brannock")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def to_yaml(value, indent=0):
    """Just enough YAML for test configurations: nested dicts of scalars and lists of texts."""
    pad = "  " * indent
    out = []
    for k, v in value.items():
        if isinstance(v, dict):
            out.append("%s%s:" % (pad, k))
            out.append(to_yaml(v, indent + 1))
        elif v is None:
            out.append("%s%s:" % (pad, k))
        elif isinstance(v, bool):
            out.append("%s%s: %s" % (pad, k, "true" if v else "false"))
        elif isinstance(v, (int, float)):
            out.append("%s%s: %s" % (pad, k, v))
        elif isinstance(v, list):
            out.append("%s%s: [%s]" % (pad, k, ", ".join('"%s"' % x for x in v)))
        else:
            out.append('%s%s: "%s"' % (pad, k, str(v).replace("\\", "\\\\").replace('"', '\\"')))
    return "\n".join(out)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value)
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    @property
    def text(self):
        body = self.body
        if self.header("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        return body.decode()


class Process:
    def __init__(self, proc, port, log_path, config_path, address="127.0.0.1"):
        self.proc = proc
        self.port = port
        self.address = address
        self.log_path = log_path
        self.config_path = config_path
        self.stdout = None
        self.stderr = None
        self.returncode = None

    def request(self, path, method="GET", headers=None, body=None, timeout=30):
        conn = http.client.HTTPConnection(self.address, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return Response(r.status, r.getheaders(), r.read())
        finally:
            conn.close()

    def get(self, path="/metrics", headers=None, **kw):
        return self.request(path, "GET", headers, **kw)

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.returncode is None:
            if self.proc.poll() is None:
                self.proc.send_signal(sig)
            self.wait(timeout)
        return self.returncode

    def wait(self, timeout=10):
        out, err = self.proc.communicate(timeout=timeout)
        self.stdout, self.stderr = out.decode(errors="replace"), err.decode(errors="replace")
        self.returncode = self.proc.returncode
        return self.returncode


def wait_listening(proc, port, address="127.0.0.1", timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((address, port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


@pytest.fixture
def fake_engine(tmp_path):
    engine = FakeEngine(str(tmp_path / "engine.sock"))
    yield engine
    engine.close()


@pytest.fixture
def brannock(tmp_path, fake_engine):
    started = []

    def start(config=None, args=None, engine=None, wait=True, env=None, raw_config=None,
              preexec_fn=None, pass_fds=()):
        port = free_port()
        cfg = {"address": "127.0.0.1", "port": port,
               "log": {"level": "debug", "log_path": str(tmp_path / "brannock.log")},
               "swarm_host": (engine or fake_engine).host}
        for k, v in (config or {}).items():
            if isinstance(v, dict) and isinstance(cfg.get(k), dict):
                cfg[k] = {**cfg[k], **v}
            else:
                cfg[k] = v
        config_path = tmp_path / "brannock.yaml"
        config_path.write_text(raw_config if raw_config is not None else to_yaml(cfg) + "\n")
        log_path = cfg.get("log", {}).get("log_path") if isinstance(cfg.get("log"), dict) else None
        proc = subprocess.Popen([BIN, "-c", str(config_path)] + list(args or []),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={**os.environ, **(env or {})}, preexec_fn=preexec_fn,
                                pass_fds=pass_fds)
        p = Process(proc, cfg.get("port", port), log_path, config_path)
        started.append(p)
        if wait and not wait_listening(proc, p.port):
            p.stop(signal.SIGKILL)
            raise AssertionError("brannock did not start listening:\n" + (p.stderr or ""))
        return p

    yield start
    for p in started:
        if p.returncode is None:
            p.stop(signal.SIGKILL)


def end_process(proc, timeout=20):
    """Ends a server process the test started (a Prometheus, say): SIGTERM, then SIGKILL when it
    does not stop within `timeout` seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run_binary(args, timeout=10, env=None):
    """Runs brannock to completion (help, bad command lines) and returns (status, out, err)."""
    r = subprocess.run([BIN] + list(args), capture_output=True, timeout=timeout,
                       env={**os.environ, **(env or {})})
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


# -- helpers shared by the engine, fault and Prometheus tests -----------------------------------

import re  # noqa: E402
import shutil  # noqa: E402
import threading  # noqa: E402

PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"

# One log entry: "[LEVEL] <time>  [<file>:<line>]:  <message>" (the caller block may be absent).
LOG_ENTRY = re.compile(r"^\[([A-Z]+)\] (\S+)  (?:\[[^\]\n]*:\d+\])?:  (.*)$")


def log_messages(text):
    """The log file as a list of (level, message); a message that spans lines is kept whole."""
    entries = []
    for line in text.split("\n"):
        m = LOG_ENTRY.match(line)
        if m:
            entries.append([m.group(1), m.group(3)])
        elif entries:
            entries[-1][1] += "\n" + line
    return [(level, msg.rstrip("\n")) for level, msg in entries]


def wait_for(predicate, timeout=10, interval=0.05):
    """Polls predicate() until it returns a true value (returned) or the time runs out (None)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def promtool_check(text):
    """Fails the test unless `promtool check metrics` accepts the exposition; no-op without it."""
    if not os.access(PROMTOOL, os.X_OK):
        return
    r = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(), capture_output=True,
                       timeout=30)
    assert r.returncode == 0, "promtool check metrics: %s%s\n%s" % (
        r.stdout.decode(), r.stderr.decode(), text)


BUILD_INFO = re.compile(r'^exporter_build_info\{branch="[^"\n]*",goversion="[^"\n]+",'
                        r'revision="[^"\n]*",version="[^"\n]*"\} 1$', re.M)


def build_info_head(text):
    """The exporter_build_info family (HELP, TYPE, sample) exactly as this build writes it.

    The sample's values depend on the build (toolchain text, version settings); its shape does
    not: labels in name order, a non-empty toolchain version, value 1."""
    m = BUILD_INFO.search(text)
    assert m, "no well-formed exporter_build_info sample in:\n" + text
    return ("# HELP exporter_build_info exporter build info\n"
            "# TYPE exporter_build_info gauge\n" + m.group(0) + "\n")


class RecordingProxy:
    """A byte-for-byte relay that records the head of every request passing through it.

    `listen` and `upstream` are a Unix socket path (str) or a (host, port) pair on loopback;
    listen=("127.0.0.1", 0) picks a free port (see `address`). Requests are assumed to carry no
    body, which holds for the engine's GETs/HEADs and Prometheus' scrapes."""

    def __init__(self, listen, upstream):
        self.upstream = upstream
        self.requests = []  # (method, path, {lower-case header: value})
        self._lock = threading.Lock()
        self._socks = []
        if isinstance(listen, str):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(listen)
        self.address = self.sock.getsockname()
        self.sock.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def paths(self):
        with self._lock:
            return [(m, p) for m, p, _ in self.requests]

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            family = socket.AF_UNIX if isinstance(self.upstream, str) else socket.AF_INET
            up = socket.socket(family, socket.SOCK_STREAM)
            try:
                up.connect(self.upstream)
            except OSError:
                up.close()
                client.close()
                continue
            with self._lock:
                self._socks += [client, up]
            threading.Thread(target=self._pump, args=(client, up, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(up, client, False), daemon=True).start()

    def _pump(self, src, dst, record):
        buf = b""
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if record:
                    buf += data
                    while b"\r\n\r\n" in buf:
                        head, buf = buf.split(b"\r\n\r\n", 1)
                        self._record(head)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _record(self, head):
        lines = head.decode("latin-1").split("\r\n")
        method, path = (lines[0].split(" ") + ["", ""])[:2]
        headers = {}
        for h in lines[1:]:
            k, _, v = h.partition(":")
            headers[k.strip().lower()] = v.strip()
        with self._lock:
            self.requests.append((method, path, headers))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        with self._lock:
            for s in self._socks:
                try:
                    s.close()
                except OSError:
                    pass
        if isinstance(self.address, str) and os.path.exists(self.address):
            os.unlink(self.address)
