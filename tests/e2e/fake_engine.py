"""A scripted stand-in for the Docker Engine API on a Unix socket (or loopback TCP).

Tests use it for the faults a real engine cannot be made to show. Each request is recorded;
answers come from `routes`, a dict from (method, path) to a callable(request) -> Reply, or from
the defaults: a ping that reports API version 1.41 and an empty service list.

A reply body may also be streamed from an iterable of byte strings (`Reply.stream`), framed by a
Content-Length the reply names, by chunked transfer coding, or by closing the connection; so an
answer of hundreds of megabytes never sits in the test's memory. `restart()` stops the engine and
starts it again on the same socket, as an engine that restarts between two requests.
"""

import json
import os
import socket
import threading
from dataclasses import dataclass, field


@dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes = b""


@dataclass
class Reply:
    status: int = 200
    headers: dict = field(default_factory=dict)
    body: bytes = b""
    # Raw bytes sent instead of an HTTP answer (a TLS peer, garbage); None for a normal reply.
    raw: bytes | None = None
    # Close the connection without answering.
    drop: bool = False
    # Never answer (hold the connection open until the engine is stopped).
    hang: bool = False
    # The body as an iterable of byte strings, sent as they come instead of `body`. Framed by the
    # Content-Length in `headers` when there is one, else chunked, or by closing the connection
    # when `close_delimited`.
    stream: object = None
    close_delimited: bool = False


REASONS = {200: "OK", 404: "Not Found", 405: "Method Not Allowed", 500: "Internal Server Error",
           503: "Service Unavailable", 301: "Moved Permanently", 302: "Found"}


def json_reply(obj, status=200, headers=None):
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    # Compact, as the engine writes JSON.
    return Reply(status=status, headers=h, body=json.dumps(obj, separators=(",", ":")).encode())


def service(name, image="img:1", replicas=None, mode="replicated"):
    """A service object shaped like the engine's, with the members brannock reads."""
    spec_mode = {}
    if mode == "replicated":
        spec_mode = {"Replicated": {} if replicas is None else {"Replicas": replicas}}
    elif mode == "global":
        spec_mode = {"Global": {}}
    elif mode == "replicated-job":
        spec_mode = {"ReplicatedJob": {"MaxConcurrent": 1, "TotalCompletions": 1}}
    task = {"ContainerSpec": {"Image": image}} if image is not None else {}
    return {"ID": "id-" + name, "Version": {"Index": 1},
            "Spec": {"Name": name, "Labels": {}, "TaskTemplate": task, "Mode": spec_mode}}


class FakeEngine:
    def __init__(self, path=None, tcp=False, api_version="1.41"):
        self.api_version = api_version
        self.services = []
        self.routes = {}
        self.requests = []
        self._lock = threading.Lock()
        self._tcp = tcp
        self.path = None if tcp else path
        self._listen(0)

    def _listen(self, port):
        self._stop = threading.Event()
        self._conns = []
        if self._tcp:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind(("127.0.0.1", port))
            self.host = "tcp://127.0.0.1:%d" % self.sock.getsockname()[1]
        else:
            if os.path.exists(self.path):
                os.unlink(self.path)
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(self.path)
            self.host = "unix://" + self.path
        self.sock.listen(64)
        self._thread = threading.Thread(target=self._accept, args=(self.sock, self._stop),
                                        daemon=True)
        self._thread.start()

    def restart(self):
        """Stops the engine (every connection closes) and starts it again on the same address,
        with the same routes and services."""
        port = self.sock.getsockname()[1] if self._tcp else 0
        self.close()
        self._listen(port)

    # -- answers -------------------------------------------------------------------------
    def default_reply(self, req):
        if req.path.endswith("/_ping"):
            h = {"API-Version": self.api_version} if self.api_version else {}
            h["Content-Type"] = "text/plain; charset=utf-8"
            return Reply(200, h, b"" if req.method == "HEAD" else b"OK")
        if req.path.endswith("/services"):
            return json_reply(self.services)
        return Reply(404, {"Content-Type": "application/json"},
                     b'{"message":"page not found"}')

    def answer(self, req):
        for key in ((req.method, req.path), (None, req.path)):
            if key in self.routes:
                return self.routes[key](req)
        for (method, suffix), fn in self.routes.items():
            if suffix.startswith("*") and req.path.endswith(suffix[1:]) and method in (None, req.method):
                return fn(req)
        return self.default_reply(req)

    def paths(self):
        with self._lock:
            return [(r.method, r.path) for r in self.requests]

    # -- plumbing ------------------------------------------------------------------------
    def _accept(self, sock, stop):
        while not stop.is_set():
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn, stop), daemon=True).start()

    def serve(self, conn):
        """Answers on a connection accepted elsewhere (one that a test has wrapped in TLS, say),
        as on its own; returns when the connection ends."""
        with self._lock:
            self._conns.append(conn)
        self._serve(conn, self._stop)

    def _read_request(self, f):
        line = f.readline()
        if not line:
            return None
        method, target, _ = line.decode("latin-1").split(" ", 2)
        headers = {}
        while True:
            h = f.readline()
            if h in (b"\r\n", b"\n", b""):
                break
            k, v = h.decode("latin-1").split(":", 1)
            headers[k.strip().lower()] = v.strip()
        body = b""
        n = int(headers.get("content-length", "0") or 0)
        if n:
            body = f.read(n)
        return Request(method, target.split("?", 1)[0], headers, body)

    def _serve(self, conn, stop):
        f = conn.makefile("rb")
        try:
            while not stop.is_set():
                req = self._read_request(f)
                if req is None:
                    return
                with self._lock:
                    self.requests.append(req)
                rep = self.answer(req)
                if rep.hang:
                    stop.wait()
                    return
                if rep.drop:
                    return
                if rep.raw is not None:
                    conn.sendall(rep.raw)
                    return
                if rep.stream is not None:
                    if not self._send_stream(conn, req, rep):
                        return
                    continue
                head = "HTTP/1.1 %d %s\r\n" % (rep.status, REASONS.get(rep.status, ""))
                hdrs = dict(rep.headers)
                hdrs.setdefault("Content-Length", str(len(rep.body)))
                for k, v in hdrs.items():
                    head += "%s: %s\r\n" % (k, v)
                data = head.encode("latin-1") + b"\r\n"
                if req.method != "HEAD":
                    data += rep.body
                conn.sendall(data)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _send_stream(self, conn, req, rep):
        """Sends a streamed reply; False when the connection must close after it."""
        hdrs = dict(rep.headers)
        sized = any(k.lower() == "content-length" for k in hdrs)
        chunked = not sized and not rep.close_delimited
        if chunked:
            hdrs["Transfer-Encoding"] = "chunked"
        if rep.close_delimited:
            hdrs["Connection"] = "close"
        head = "HTTP/1.1 %d %s\r\n" % (rep.status, REASONS.get(rep.status, ""))
        head += "".join("%s: %s\r\n" % kv for kv in hdrs.items()) + "\r\n"
        conn.sendall(head.encode("latin-1"))
        if req.method == "HEAD":
            return not rep.close_delimited
        for piece in rep.stream:
            if not piece:
                continue
            if chunked:
                conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                conn.sendall(piece)
        if chunked:
            conn.sendall(b"0\r\n\r\n")
        return not rep.close_delimited

    def close(self):
        self._stop.set()
        try:
            # Wakes the accepting thread: a socket closed under a blocked accept() stays
            # listening (and its port taken) until that call returns.
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass
        with self._lock:
            for c in self._conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                    c.close()
                except OSError:
                    pass
        if getattr(self, "path", None) and os.path.exists(self.path):
            os.unlink(self.path)
