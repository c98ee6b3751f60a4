"""Hostile peers on both sides: no client and no engine answer may stop brannock or make it
grow without bound.

Clients send over-long heads, trickle bytes, hold connections idle, stop reading, flood the
listener and hang up mid-scrape; the fake engine answers with huge headers, huge and deeply
nested bodies, broken framing and restarts. The `limits:` settings are shortened so that every
time limit is crossed within seconds. Each test ends by checking that the same process still
answers a normal scrape with the swarm's series (`assert_serving`).
"""

import gzip
import http.client
import os
import random
import re
import resource
import selectors
import socket
import stat
import threading
import time

import pytest

from conftest import build_info_head, log_messages, promtool_check, wait_for
from fake_engine import FakeEngine, Reply, json_reply, service

WEB = service("web", "shop-web:1.25", replicas=3)
WEB_SAMPLES = ('swarm_service_desired_replicas{service_name="web"} 3\n',
               'swarm_service_info{image="shop-web:1.25",service_name="web"} 1\n')
MiB = 1 << 20


def shows_web(text):
    return all(s in text for s in WEB_SAMPLES)


# -- the process, seen from outside ---------------------------------------------------------------

def assert_serving(p, engine):
    """The process is still the one started, and a normal scrape of a sane engine answer shows
    the swarm: neither the listener nor the engine client was left broken."""
    code = p.proc.poll()
    if code is not None:
        p.stop()
        raise AssertionError("brannock exited with status %d:\n%s" % (code, p.stderr[-3000:]))
    engine.routes.clear()
    engine.services = [WEB]
    r = p.get(timeout=30)
    assert r.status == 200, r.body[:2000]
    assert shows_web(r.text), r.text[:2000]


def state(p):
    """How the process is doing, for failure messages."""
    code = p.proc.poll()
    return "running" if code is None else "exited with status %d" % code


def rss_bytes(p):
    with open("/proc/%d/status" % p.proc.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % p.proc.pid)


def cpu_seconds(p):
    """User plus system CPU time of the whole process."""
    with open("/proc/%d/stat" % p.proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fd_count(p):
    return len(os.listdir("/proc/%d/fd" % p.proc.pid))


def fd_targets(p):
    out = []
    base = "/proc/%d/fd" % p.proc.pid
    for name in os.listdir(base):
        try:
            out.append(os.readlink(os.path.join(base, name)))
        except OSError:
            pass
    return out


def server_holds(p, client):
    """Whether brannock still holds its end of the loopback connection `client`: its socket's
    inode (from /proc/net/tcp) is among the process's descriptors."""
    local = "%08X:%04X" % (0x0100007F, p.port)
    remote = "%08X:%04X" % (0x0100007F, client.getsockname()[1])
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[1] == local and cols[2] == remote:
                inode = cols[9]
                return inode != "0" and "socket:[%s]" % inode in fd_targets(p)
    return False


def errors(p):
    return [msg for level, msg in log_messages(p.log_text()) if level == "ERROR"]


def wait_error(p, pattern):
    rx = re.compile(pattern, re.S)
    found = wait_for(lambda: next((m for m in errors(p) if rx.fullmatch(m)), None), 5)
    assert found, "no error line matching %r in:\n%s" % (pattern, p.log_text()[-5000:])
    return found


def scrape_text(p, timeout=30, **kw):
    try:
        r = p.get(timeout=timeout, **kw)
    except OSError as e:  # also http.client's RemoteDisconnected
        time.sleep(0.2)
        raise AssertionError("scrape failed (%r); brannock %s" % (e, state(p))) from e
    assert r.status == 200, r.body[:2000]
    return r.text


# -- raw client connections -----------------------------------------------------------------------

def allow_client_sockets(n):
    """Raises this test process's own descriptor limit, if need be, to hold n more sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = n + 256
    if soft != resource.RLIM_INFINITY and soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            pytest.skip("the test process may open only %d descriptors" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def connect(p, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect((p.address, p.port))
    return s


def read_to_close(s, timeout):
    """Everything the peer sends until it closes (or resets) the connection; None when it is
    still open after `timeout` seconds."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        s.settimeout(left)
        try:
            chunk = s.recv(MiB)
        except socket.timeout:
            return None
        except (ConnectionResetError, BrokenPipeError):
            return bytes(data)
        if not chunk:
            return bytes(data)
        data += chunk


def exchange(p, data, timeout=5):
    """Sends `data` on a new connection (as far as the server takes it), then reads the answer
    until the server closes; None when the server keeps the connection open past `timeout`."""
    s = connect(p)
    try:
        try:
            s.sendall(data)
        except OSError:
            pass  # the server answered and closed before taking everything
        return read_to_close(s, timeout)
    finally:
        s.close()


def status_of(reply):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", reply or b"")
    return int(m.group(1)) if m else None


def read_response(s, buf=b""):
    """One HTTP/1.1 response framed by Content-Length: (status, head, body, bytes left over)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        assert chunk, "connection closed before a response head: %r" % buf[:200]
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"\r\ncontent-length: *(\d+)", head, re.I).group(1))
    while len(rest) < length:
        chunk = s.recv(65536)
        assert chunk, "connection closed inside a response body"
        rest += chunk
    return status_of(head + b"\r\n"), head, rest[:length], rest[length:]


def wait_closed(socks, deadline, trickle=None, interval=1.0):
    """Watches `socks` until the server closes each (EOF or reset) or the deadline passes;
    returns {sock: seconds from now until it closed}. With `trickle`, an iterator of one-byte
    strings per socket, each still open socket is sent its next byte every `interval`."""
    start = time.monotonic()
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    closed = {}
    next_send = start
    try:
        while len(closed) < len(socks) and time.monotonic() < deadline:
            now = time.monotonic()
            if trickle is not None and now >= next_send:
                for s in socks:
                    if s not in closed:
                        try:
                            s.send(next(trickle[s]))
                        except (BlockingIOError, OSError):
                            pass
                next_send += interval
            wait = min(deadline, next_send if trickle is not None else deadline) - now
            for key, _ in sel.select(max(0.0, min(wait, 0.2))):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    closed[s] = time.monotonic() - start
                    sel.unregister(s)
    finally:
        sel.close()
    return closed


# -- engine answers -------------------------------------------------------------------------------

SERVICE_JSON = ('{"ID":"id-%s","Version":{"Index":1},"Spec":{"Name":"%s","Labels":{},'
                '"TaskTemplate":{"ContainerSpec":{"Image":"%s"}},'
                '"Mode":{"Replicated":{"Replicas":1}}}}')


def service_name(i, pad):
    return "svc-%07d-%s" % (i, "n" * pad)


def list_chunks(n, pad=0, image="img:1", batch=2000):
    """A compact service list of n replicated services, as byte strings of `batch` services."""
    yield b"["
    for start in range(0, n, batch):
        items = (SERVICE_JSON % (service_name(i, pad), service_name(i, pad), image)
                 for i in range(start, min(n, start + batch)))
        yield (("," if start else "") + ",".join(items)).encode()
    yield b"]"


def whitespace_then(size, tail, piece=MiB):
    def chunks():
        left = size
        blank = b" \n\t\r" * (piece // 4)
        while left > 0:
            yield blank[:min(left, piece)]
            left -= piece
        yield tail
    return chunks


def streamed(chunks, framing="chunked"):
    """A route answering with the body from chunks() framed by Content-Length, chunked transfer
    coding or the connection's close."""
    def reply(req):
        headers = {"Content-Type": "application/json"}
        if framing == "content-length":
            headers["Content-Length"] = str(sum(len(c) for c in chunks()))
        return Reply(headers=headers, stream=chunks(), close_delimited=framing == "close")
    return reply


def big_list_route(n, pad, image):
    return streamed(lambda: list_chunks(n, pad, image))


# 125,000 services with long names and images: a list of 68 MB and an exposition of 62 MB, far
# more than the socket buffers on both ends hold.
BIG_N, BIG_PAD, BIG_IMAGE = 125_000, 88, "registry.example/" + "i" * 183


# =================================================================================================
# Request heads too large for the parser: 431, and the process goes on.

def head_with(*fields, target=b"/metrics"):
    lines = [b"GET " + target + b" HTTP/1.1", b"Host: brannock", b"Connection: close"]
    lines += [name + b": " + value for name, value in fields]
    return b"\r\n".join(lines) + b"\r\n\r\n"


ACCEPT_100K = b",".join([b"text/plain;version=0.0.4;q=0.5"] * 3300)[:100_000]
HEAD_LIMIT = MiB + 4096

HEAD_CASES = [
    ("value of 65,534 bytes", head_with((b"X-Pad", b"a" * 65_534)), 431),
    ("name of 65,534 bytes", head_with((b"X" * 65_534, b"v")), 431),
    ("Accept of 100 KB", head_with((b"Accept", ACCEPT_100K)), 431),
    ("head over 1 MiB + 4 KiB in fields under 64 KiB",
     head_with(*[(b"X-Pad-%d" % i, b"a" * 60_000) for i in range(18)]), 431),
    ("head over 1 MiB + 4 KiB in the target",
     head_with(target=b"/metrics?pad=" + b"a" * HEAD_LIMIT), 431),
    # Just inside the limits: served.
    ("value of 65,533 bytes", head_with((b"X-Pad", b"a" * 65_533)), 200),
    ("name of 65,533 bytes", head_with((b"X" * 65_533, b"v")), 200),
    ("head of 960 KB in fields under 64 KiB",
     head_with(*[(b"X-Pad-%d" % i, b"a" * 60_000) for i in range(16)]), 200),
    ("target of 70,000 bytes", head_with(target=b"/metrics?pad=" + b"a" * 70_000), 200),
    ("50,000 short fields", head_with(*[(b"X-%d" % i, b"v") for i in range(50_000)]), 200),
]


@pytest.mark.parametrize("request_bytes, status", [c[1:] for c in HEAD_CASES],
                         ids=[c[0] for c in HEAD_CASES])
def test_request_head_over_the_field_or_head_limit_gets_431(brannock, fake_engine, request_bytes,
                                                           status):
    fake_engine.services = [WEB]
    p = brannock()
    reply = exchange(p, request_bytes)
    assert reply is not None, "the connection stayed open"
    assert status_of(reply) == status, (reply[:300], state(p))
    if status == 431:
        assert reply.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), reply[:300]
    else:
        assert shows_web(reply.decode())
    assert_serving(p, fake_engine)


# =================================================================================================
# Engine answers that must fail only their own list request.

def raw(data):
    return lambda req: Reply(raw=data)


ENGINE_FAULTS = [
    ("header value of 70,000 bytes",
     lambda r: json_reply([WEB], headers={"X-Pad": "a" * 70_000}), r"list services error: .+"),
    ("header name of 70,000 bytes",
     lambda r: json_reply([WEB], headers={"X" * 70_000: "v"}), r"list services error: .+"),
    ("100,000 opening brackets",
     lambda r: Reply(200, {"Content-Type": "application/json"}, b"[" * 100_000),
     r"list services error: .+"),
    ("labels nested 100,000 deep",
     lambda r: Reply(200, {"Content-Type": "application/json"},
                     b'[{"Spec":{"Name":"web","Labels":' + b'{"a":' * 100_000 + b"1"
                     + b"}" * 100_000 + b"}}]"),
     r"list services error: .+"),
    ("64 KiB of random bytes",
     lambda r: Reply(200, {"Content-Type": "application/json"},
                     random.Random(7).randbytes(65536)),
     r"list services error: .+"),
    ("Replicas beyond 64 bits",
     lambda r: Reply(200, {"Content-Type": "application/json"},
                     b'[{"Spec":{"Name":"web","Mode":{"Replicated":'
                     b'{"Replicas":18446744073709551616}}}}]'),
     r"list services error: .+"),
    ("absurd Content-Length",
     raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
         b"Content-Length: 99999999999999999999999\r\n\r\n[]"), r"list services error: .+"),
    ("body shorter than its Content-Length",
     raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
         b'[{"Spec":{"Name":"we'), r"list services error: .+"),
    ("chunk size of 20 hex digits",
     raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
         b"\r\nffffffffffffffffffff\r\n[]\r\n0\r\n\r\n"), r"list services error: .+"),
    ("chunk size that is no number",
     raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
         b"\r\nzz\r\n[]\r\n0\r\n\r\n"), r"list services error: .+"),
    ("status line that is no status line",
     raw(b"HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\n[]"), r"list services error: .+"),
    ("head of 2 MB that never ends",
     raw(b"HTTP/1.1 200 OK\r\n" + b"X-A: b\r\n" * 250_000), r"list services error: .+"),
]


@pytest.mark.parametrize("reply, pattern", [c[1:] for c in ENGINE_FAULTS],
                         ids=[c[0] for c in ENGINE_FAULTS])
def test_hostile_engine_answer_fails_only_its_list(fake_engine, brannock, reply, pattern):
    fake_engine.routes[("GET", "*/services")] = reply
    p = brannock()
    text = scrape_text(p, headers={"X-Prometheus-Scrape-Timeout-Seconds": "5"}, timeout=15)
    assert text == build_info_head(text)
    wait_error(p, pattern)
    assert_serving(p, fake_engine)


def test_service_name_with_invalid_utf8_leaves_the_process_serving(fake_engine, brannock):
    fake_engine.routes[("GET", "*/services")] = lambda r: Reply(
        200, {"Content-Type": "application/json"},
        b'[{"Spec":{"Name":"w\xff\xfeb","TaskTemplate":{"ContainerSpec":{"Image":"i\xc3"}},'
        b'"Mode":{"Replicated":{"Replicas":1}}}}]')
    p = brannock()
    r = p.get(timeout=30)
    assert r.status == 200
    promtool_check(r.text)
    assert_serving(p, fake_engine)


# -- answers over max_engine_answer ---------------------------------------------------------------

FIVE_MB_LIST = 12_000  # services of ~430 bytes each: a 5 MB list


def five_mb_list():
    return list_chunks(FIVE_MB_LIST, pad=40, image="registry.example/shop/web:1.25")


TOO_BIG = [
    ("5 MB list, Content-Length", streamed(five_mb_list, "content-length")),
    ("5 MB list, chunked", streamed(five_mb_list, "chunked")),
    ("5 MB list, closed at its end", streamed(five_mb_list, "close")),
    ("5 MB of blanks, then []", streamed(whitespace_then(5 * MiB, b"[]"), "chunked")),
]


@pytest.mark.parametrize("route", [c[1] for c in TOO_BIG], ids=[c[0] for c in TOO_BIG])
def test_engine_answer_over_max_engine_answer_fails_the_list(fake_engine, brannock, route):
    fake_engine.routes[("GET", "*/services")] = route
    p = brannock(config={"limits": {"max_engine_answer": "1MiB"}})
    text = scrape_text(p)
    assert text == build_info_head(text)
    wait_error(p, r"list services error: .*max_engine_answer.*")
    assert_serving(p, fake_engine)


def gzipped(body):
    return lambda req: Reply(200, {"Content-Type": "application/json",
                                   "Content-Encoding": "gzip"}, body)


GZIP_FAULTS = [
    # Over TCP brannock asks for gzip; the limit counts the bytes the answer inflates to.
    ("5 MB of blanks in a few KB of gzip", gzipped(gzip.compress(b" " * (5 * MiB) + b"[]")),
     r"list services error: .*max_engine_answer.*"),
    ("gzip that is no gzip", gzipped(b"\x1f\x8b\x08\x00" + random.Random(5).randbytes(4096)),
     r"list services error: .+"),
    ("gzip cut short", gzipped(gzip.compress(json_reply([WEB] * 100).body)[:200]),
     r"list services error: .+"),
]


@pytest.mark.parametrize("reply, pattern", [c[1:] for c in GZIP_FAULTS],
                         ids=[c[0] for c in GZIP_FAULTS])
def test_compressed_engine_answer_is_bounded_after_inflating(brannock, reply, pattern):
    engine = FakeEngine(tcp=True)
    try:
        engine.routes[("GET", "*/services")] = reply
        p = brannock(engine=engine, config={"limits": {"max_engine_answer": "1MiB"}})
        text = scrape_text(p)
        assert text == build_info_head(text)
        wait_error(p, pattern)
        assert any(r.headers.get("accept-encoding") == "gzip" for r in engine.requests)
        assert_serving(p, engine)
    finally:
        engine.close()


def test_engine_answer_over_512MiB_fails_without_a_limits_setting(fake_engine, brannock):
    fake_engine.routes[("GET", "*/services")] = streamed(whitespace_then(513 * MiB, b"[]"))
    p = brannock()
    text = scrape_text(p)
    assert text == build_info_head(text)
    wait_error(p, r"list services error: .*max_engine_answer.*")
    assert_serving(p, fake_engine)


def test_engine_answer_under_max_engine_answer_is_read_whole(fake_engine, brannock):
    fake_engine.routes[("GET", "*/services")] = streamed(five_mb_list, "chunked")
    p = brannock(config={"limits": {"max_engine_answer": "8MiB"}})
    text = scrape_text(p)
    assert text.count("\nswarm_service_info{") == FIVE_MB_LIST
    assert not [m for m in errors(p) if "list services error" in m]
    assert_serving(p, fake_engine)


HUGE_ALLOWED = [
    ("200 MB of blanks around one service",
     lambda: streamed(whitespace_then(200 * MiB, json_reply([WEB]).body)), 1),
    ("list of 68 MB", lambda: big_list_route(BIG_N, BIG_PAD, BIG_IMAGE), None),
]


@pytest.mark.parametrize("route, services", [c[1:] for c in HUGE_ALLOWED],
                         ids=[c[0] for c in HUGE_ALLOWED])
def test_memory_of_a_huge_allowed_answer_is_given_back(fake_engine, brannock, route, services):
    p = brannock(config={"limits": {"max_engine_answer": "256MiB"}})
    fake_engine.services = [WEB]
    assert shows_web(scrape_text(p))
    before = rss_bytes(p)
    fake_engine.routes[("GET", "*/services")] = route()
    text = scrape_text(p)
    assert text.count("\nswarm_service_info{") == (services or BIG_N)
    del text
    settled = wait_for(lambda: rss_bytes(p) <= before + 32 * MiB, 5)
    assert settled, "VmRSS %d MiB after, %d MiB before" % (rss_bytes(p) // MiB, before // MiB)
    assert_serving(p, fake_engine)


def test_memory_of_a_list_cut_at_max_engine_answer_is_given_back(fake_engine, brannock):
    # A list of 136 MB breaks off at 128 MiB, its services decoded so far: they must not stay.
    p = brannock(config={"limits": {"max_engine_answer": "128MiB"}})
    fake_engine.services = [WEB]
    assert shows_web(scrape_text(p))
    before = rss_bytes(p)
    fake_engine.routes[("GET", "*/services")] = big_list_route(2 * BIG_N, BIG_PAD, BIG_IMAGE)
    text = scrape_text(p)
    assert text == build_info_head(text)
    wait_error(p, r"list services error: .*max_engine_answer.*")
    # Free memory at the top of a thread's heap is kept up to 16 MiB (the allocator's trim
    # threshold): within the 32 MiB that an answer read whole may leave. Without the release over
    # 100 MiB stay.
    settled = wait_for(lambda: rss_bytes(p) <= before + 32 * MiB, 5)
    assert settled, "VmRSS %d MiB after, %d MiB before" % (rss_bytes(p) // MiB, before // MiB)
    assert_serving(p, fake_engine)


def test_engine_trickling_its_answer_is_cut_at_the_scrape_timeout(fake_engine, brannock):
    def drip():
        for i in range(200):  # 40 s at most, if nobody hangs up
            yield b" "
            time.sleep(0.2)
        yield b"[]"

    fake_engine.routes[("GET", "*/services")] = streamed(drip)
    p = brannock()
    start = time.monotonic()
    text = scrape_text(p, headers={"X-Prometheus-Scrape-Timeout-Seconds": "2"}, timeout=15)
    assert time.monotonic() - start < 5
    assert text == build_info_head(text)
    wait_error(p, r"list services error: .+")
    assert_serving(p, fake_engine)


# =================================================================================================
# Log paths that name a device: written, never rotated or replaced.

class Drain:
    """Reads everything written into a FIFO, or into one end of a socket pair, on a thread of its
    own; with `until`, closes its end as soon as those bytes came through."""

    def __init__(self, fifo=None, sock=None, until=None):
        self.fifo, self.sock, self.until = fifo, sock, until
        self.data = bytearray()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        f = open(self.fifo, "rb", buffering=0) if self.fifo else self.sock.makefile("rb", 0)
        with f:
            while True:
                chunk = f.read(65536)
                if not chunk:
                    break
                self.data += chunk
                if self.until is not None and self.until in self.data:
                    break
        if self.sock:
            self.sock.close()

    def text(self):
        self.thread.join(5)
        return self.data.decode(errors="replace")

    def release(self):
        # Unblocks a FIFO reader still waiting in open() for a writer that never came.
        if self.fifo:
            try:
                os.close(os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
        self.thread.join(5)


@pytest.fixture
def log_target(tmp_path):
    """make(kind) makes what the log path names: a FIFO or a character device (a twin of the null
    device) in the test's directory, either behind a symlink, or one end of a socket pair that
    brannock inherits and names through /proc/self/fd. Returns (log_path, node or None, drain or
    None, descriptors to pass); once brannock holds them, handed_over() closes the test's copies,
    so that the drain sees the end of the stream when brannock exits."""
    drains, ends = [], []

    def make(kind, until=None):
        if kind == "inherited socket":
            ours, theirs = socket.socketpair()
            ends.append(theirs)
            drains.append(Drain(sock=ours, until=until))
            return "/proc/self/fd/%d" % theirs.fileno(), None, drains[-1], (theirs.fileno(),)
        node = tmp_path / "log.node"
        if "fifo" in kind:
            os.mkfifo(node)
            drains.append(Drain(fifo=str(node), until=until))
        else:
            os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        log_path = node
        if kind.startswith("symlink"):
            log_path = tmp_path / "brannock.log"
            os.symlink(node, log_path)
        return str(log_path), node, drains[-1] if drains else None, ()

    def handed_over():
        for end in ends:
            end.close()

    make.handed_over = handed_over
    yield make
    handed_over()
    for d in drains:
        d.release()


@pytest.mark.parametrize("kind", ["fifo", "char device", "symlink to a fifo",
                                  "symlink to a char device", "inherited socket"])
def test_log_path_on_a_device_is_written_and_never_rotated(tmp_path, brannock, fake_engine,
                                                           log_target, kind):
    log_path, node, drain, fds = log_target(kind)
    before = set(os.listdir(tmp_path)) | {"brannock.yaml"}
    # One byte and 100 ms: every line is past both rotation thresholds.
    p = brannock(config={"log": {"log_path": log_path, "max_size": 1, "max_age": "100ms"}},
                 pass_fds=fds)
    log_target.handed_over()
    for _ in range(4):
        assert scrape_text(p)
        time.sleep(0.15)
    if node:
        assert str(node) in fd_targets(p), "the log node is not open: %s" % fd_targets(p)
    assert_serving(p, fake_engine)
    assert p.stop() == 0

    if node:
        mode = os.lstat(node).st_mode
        if "fifo" in kind:
            assert stat.S_ISFIFO(mode)
        else:
            assert stat.S_ISCHR(mode) and os.lstat(node).st_rdev == os.makedev(1, 3)
    if kind.startswith("symlink"):
        assert os.readlink(log_path) == str(node)
    assert set(os.listdir(tmp_path)) == before, "files appeared beside the log node"
    if drain:
        text = drain.text()
        messages = [m for _, m in log_messages(text)]
        assert "setup prom" in messages
        # Written long after the first line crossed both thresholds.
        assert messages[-1] == "Exit exporter server completed", text[-2000:]


@pytest.mark.parametrize("kind", ["fifo", "inherited socket"])
def test_log_reader_that_leaves_does_not_stop_the_process(brannock, fake_engine, log_target,
                                                          kind):
    log_path, node, drain, fds = log_target(kind, until=b"Runing  brannock")
    p = brannock(config={"log": {"log_path": log_path}}, pass_fds=fds)
    log_target.handed_over()
    drain.thread.join(5)
    assert not drain.thread.is_alive(), "brannock did not finish starting"
    # A scrape that logs an error, into a FIFO or socket nobody reads any more.
    fake_engine.routes[("GET", "*/services")] = lambda r: json_reply({"message": "busy"}, 500)
    text = scrape_text(p)
    assert text == build_info_head(text)
    assert_serving(p, fake_engine)
    if node:
        assert stat.S_ISFIFO(os.lstat(node).st_mode)


# =================================================================================================
# Time limits on client connections.

SLOW_HEAD = b"GET /metrics HTTP/1.1\r\nHost: brannock\r\nX-Slow: " + b"a" * 1000
BODY_HEAD = b"POST /metrics HTTP/1.1\r\nHost: brannock\r\nContent-Length: 1000\r\n\r\n"


def trickle(rest, prefix=b""):
    """The bytes to send, one a turn, after an optional prefix sent at once."""
    if prefix:
        yield prefix
    for i in range(len(rest)):
        yield rest[i:i + 1]


@pytest.mark.parametrize("prefix, rest", [(b"", SLOW_HEAD), (BODY_HEAD, b"a" * 1000)],
                         ids=["head", "body"])
def test_slow_request_is_cut_at_header_timeout(brannock, fake_engine, prefix, rest):
    # 50 clients each send their request one byte a second: the head, or the body after a head
    # sent at once.
    p = brannock(config={"limits": {"header_timeout": "2s"}})
    socks = [connect(p) for _ in range(50)]
    try:
        pieces = {s: trickle(rest, prefix) for s in socks}
        closed = wait_closed(socks, time.monotonic() + 8, trickle=pieces, interval=1.0)
        assert len(closed) == len(socks), "%d of 50 still open after 8 s" % (50 - len(closed))
        assert 1.5 <= min(closed.values()) and max(closed.values()) <= 4.5, sorted(closed.values())
    finally:
        for s in socks:
            s.close()
    assert_serving(p, fake_engine)


def test_idle_flood_is_closed_and_leaves_no_descriptors(brannock, fake_engine):
    # A new connection is timed from its accept by header_timeout, whatever idle_timeout says.
    p = brannock(config={"limits": {"header_timeout": "2s", "idle_timeout": "1m"}})
    fake_engine.services = [WEB]
    assert shows_web(scrape_text(p))
    base = fd_count(p)
    allow_client_sockets(300)
    socks = [connect(p) for _ in range(300)]
    try:
        # Served while the flood holds its connections.
        assert shows_web(scrape_text(p))
        closed = wait_closed(socks, time.monotonic() + 7)
        assert len(closed) == len(socks), "%d of 300 still open" % (300 - len(closed))
        assert max(closed.values()) <= 5, max(closed.values())
    finally:
        for s in socks:
            s.close()
    assert wait_for(lambda: fd_count(p) <= base + 1, 3), (fd_count(p), base)
    assert_serving(p, fake_engine)


GET = b"GET /metrics HTTP/1.1\r\nHost: brannock\r\n\r\n"


def test_kept_alive_connection_times_its_next_request_from_its_first_byte(brannock, fake_engine):
    p = brannock(config={"limits": {"header_timeout": "1s", "idle_timeout": "3s"}})
    fake_engine.services = [WEB]
    s = connect(p)
    try:
        s.sendall(GET)
        status, _, _, left = read_response(s)
        assert status == 200
        # Idle for longer than header_timeout but under idle_timeout: still open.
        time.sleep(1.6)
        s.sendall(GET)
        status, _, body, left = read_response(s, left)
        assert status == 200 and shows_web(body.decode())
        # The next request trickles in: cut header_timeout after its first byte.
        pieces = {s: trickle(SLOW_HEAD)}
        closed = wait_closed([s], time.monotonic() + 5, trickle=pieces, interval=0.2)
        assert s in closed, "the connection stayed open"
        assert 0.8 <= closed[s] <= 2.5, closed[s]
    finally:
        s.close()
    assert_serving(p, fake_engine)


def test_kept_alive_connection_idle_past_idle_timeout_is_closed(brannock, fake_engine):
    p = brannock(config={"limits": {"header_timeout": "1s", "idle_timeout": "3s"}})
    s = connect(p)
    try:
        s.sendall(GET)
        assert read_response(s)[0] == 200
        closed = wait_closed([s], time.monotonic() + 6)
        assert s in closed, "the connection stayed open"
        assert 2.6 <= closed[s] <= 4.5, closed[s]
    finally:
        s.close()
    assert_serving(p, fake_engine)


# -- responses to clients that do not read ------------------------------------------------------

def test_client_that_never_reads_is_dropped_after_write_timeout(brannock, fake_engine):
    fake_engine.routes[("GET", "*/services")] = big_list_route(BIG_N, BIG_PAD, BIG_IMAGE)
    p = brannock(config={"limits": {"write_timeout": "2s"}})
    # A whole scrape first, by a client that reads: the memory a scrape of this size keeps for
    # the next one is part of "before".
    full = p.get(timeout=60)
    assert full.status == 200 and len(full.body) > 50 * MiB
    size = len(full.body)
    del full
    before = rss_bytes(p)

    s = connect(p, rcvbuf=4096)
    try:
        start = time.monotonic()
        s.sendall(GET)
        assert wait_for(lambda: server_holds(p, s), 5), "the connection was never accepted"
        assert wait_for(lambda: not server_holds(p, s), 20, 0.1), "still held after 20 s"
        assert time.monotonic() - start >= 2
        after = wait_for(lambda: rss_bytes(p) <= before + 32 * MiB and rss_bytes(p), 5)
        assert after, "VmRSS %d MiB, %d MiB before" % (rss_bytes(p) // MiB, before // MiB)
        got = read_to_close(s, 30)
        assert got is not None and len(got) < size, "the whole body was sent"
    finally:
        s.close()
    assert_serving(p, fake_engine)


def test_pipelining_client_that_never_reads_is_dropped_after_write_timeout(brannock,
                                                                          fake_engine):
    # 5,000 requests for the 4 KB landing page in one go: 20 MB of answers nobody reads.
    p = brannock(config={"limits": {"write_timeout": "2s"}})
    s = connect(p, rcvbuf=4096)
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: brannock\r\n\r\n" * 5000)
        assert wait_for(lambda: server_holds(p, s), 5), "the connection was never accepted"
        assert wait_for(lambda: not server_holds(p, s), 15, 0.1), "still held after 15 s"
    finally:
        s.close()
    assert_serving(p, fake_engine)


def test_slow_reader_gets_the_whole_body(brannock, fake_engine):
    # About 24 MB; the client takes 1 MiB every half second for 5 s (each pause well under
    # write_timeout, the whole well over it), then the rest at once. A MiB a turn: the kernel
    # wakes a writer only once a third of its send buffer (up to 4 MiB) is free again.
    n = 50_000
    fake_engine.routes[("GET", "*/services")] = big_list_route(n, BIG_PAD, BIG_IMAGE)
    p = brannock(config={"limits": {"write_timeout": "2s"}})
    s = connect(p, rcvbuf=256 * 1024)
    try:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: brannock\r\nConnection: close\r\n\r\n")
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            assert chunk, "closed before the head"
            buf += chunk
        head, body = buf.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"\r\ncontent-length: *(\d+)", head, re.I).group(1))
        assert length > 20 * MiB
        body = bytearray(body)
        start = time.monotonic()
        while time.monotonic() - start < 5:
            time.sleep(0.5)
            taken = 0
            while taken < MiB:
                chunk = s.recv(MiB - taken)
                assert chunk, "closed after %d of %d bytes" % (len(body), length)
                body += chunk
                taken += len(chunk)
        # More than the kernel buffers hold was left: the server was still writing throughout.
        assert len(body) < length - 6 * MiB, "the slow part ended with the server done"
        rest = read_to_close(s, 30)
        assert rest is not None
        body += rest
    finally:
        s.close()
    assert len(body) == length
    text = body.decode()
    assert text.count("\nswarm_service_info{") == n
    assert_serving(p, fake_engine)


# =================================================================================================
# Connection cap and descriptor budget.

def hard_nofile(limit):
    def set_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return set_limit


CAP_CASES = [
    ("max_connections 20", {"limits": {"max_connections": 20}}, None, 100, 20),
    ("descriptor budget of 256", {}, hard_nofile(256), 400, None),
    ("default cap of 1024", {}, None, 1100, 1024),
]


@pytest.mark.parametrize("config, preexec, flood, cap", [c[1:] for c in CAP_CASES],
                         ids=[c[0] for c in CAP_CASES])
def test_connection_flood_at_the_cap_neither_spins_nor_starves_open_connections(
        brannock, fake_engine, config, preexec, flood, cap):
    fake_engine.services = [WEB]
    p = brannock(config=config, preexec_fn=preexec)
    keep = http.client.HTTPConnection(p.address, p.port, timeout=20)
    keep.request("GET", "/metrics")
    r = keep.getresponse()
    assert r.status == 200 and shows_web(r.read().decode())
    base = fd_count(p)  # with `keep`, one of the connections the cap counts

    allow_client_sockets(flood)
    socks = [connect(p) for _ in range(flood)]
    try:
        time.sleep(0.5)
        if cap is not None:
            assert fd_count(p) <= base + cap - 1, (fd_count(p), base)
        # The engine restarts: the open connection's next scrape needs a new engine connection.
        fake_engine.restart()
        keep.request("GET", "/metrics")
        r = keep.getresponse()
        assert r.status == 200 and shows_web(r.read().decode())

        cpu = cpu_seconds(p)
        time.sleep(3)
        assert cpu_seconds(p) - cpu < 0.3, "brannock spins while at its connection cap"

        # A newcomer waits in the backlog until the flood goes away, then is answered.
        late = connect(p)
        late.sendall(b"GET /metrics HTTP/1.1\r\nHost: brannock\r\nConnection: close\r\n\r\n")
        late.settimeout(0.5)
        with pytest.raises(socket.timeout):
            late.recv(1)
    finally:
        for s in socks:
            s.close()
    try:
        reply = read_to_close(late, 10)
        assert status_of(reply) == 200 and shows_web(reply.decode())
    finally:
        late.close()
        keep.close()
    assert wait_for(lambda: fd_count(p) <= base, 5), (fd_count(p), base)
    assert_serving(p, fake_engine)


def test_soft_descriptor_limit_is_raised_to_the_hard_limit(brannock, fake_engine):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    low = min(256, hard)
    p = brannock(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard)))
    with open("/proc/%d/limits" % p.proc.pid) as f:
        line = next(x for x in f if x.startswith("Max open files"))
    values = line[len("Max open files"):].split()[:2]
    assert values == [str(hard), str(hard)], line
    assert_serving(p, fake_engine)


# =================================================================================================
# Scrapes that fail or are abandoned.

DUPLICATES = [
    # (mode, copies, errors): one error per repeated sample; a replicated service has two.
    ("global", 11, 10),
    ("global", 12, 11),
    ("global", 1001, 1000),
    ("replicated", 1000, 1998),
]


@pytest.mark.parametrize("mode, copies, total", DUPLICATES,
                         ids=["%d %s copies" % (c[1], c[0]) for c in DUPLICATES])
def test_repeated_service_lists_ten_errors_then_counts_the_rest(brannock, fake_engine, mode,
                                                               copies, total):
    fake_engine.services = [service("web", "shop-web:1.25", replicas=2, mode=mode)] * copies
    p = brannock()
    r = p.get(timeout=30)
    assert r.status == 500
    body = r.body.decode()
    assert len(r.body) < 4096, "%d bytes" % len(r.body)
    lines = body.rstrip("\n").split("\n")
    assert lines[:3] == ["An error has occurred while serving metrics:", "",
                         "%d error(s) occurred:" % total], body
    listed = lines[3:13]
    assert len(listed) == 10 and all(x.startswith("* collected metric ") for x in listed), body
    assert lines[13:] == ([] if total == 10 else ["and %d more errors" % (total - 10)]), body
    assert_serving(p, fake_engine)


@pytest.mark.parametrize("hangup", ["close", "reset"])
def test_client_hanging_up_mid_scrape_is_no_collector_fault(brannock, fake_engine, hangup):
    release = threading.Event()

    def slow(req):
        release.wait(10)
        return json_reply([WEB])

    fake_engine.routes[("GET", "*/services")] = slow
    p = brannock()
    s = connect(p)
    s.sendall(GET)
    assert wait_for(lambda: any(m == "GET" and u.endswith("/services")
                                for m, u in fake_engine.paths()), 5)
    if hangup == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()
    went = wait_for(lambda: [e for e in log_messages(p.log_text()) if "client went away" in e[1]],
                    5)
    release.set()
    assert went, p.log_text()[-3000:]
    assert {level for level, _ in went} == {"DEBUG"}
    assert_serving(p, fake_engine)
    assert "collector panic recovered" not in p.log_text()


# =================================================================================================
# Malformed requests: refused, the connection closed, the process serving.

MALFORMED = [
    ("random bytes", random.Random(3).randbytes(4096) + b"\r\n\r\n", {400}),
    ("TLS client hello", bytes.fromhex("160301020001000200fc03035a") + b"\x00" * 64, {400}),
    ("HTTP/9.9", b"GET /metrics HTTP/9.9\r\nHost: b\r\n\r\n", {505}),
    ("HTTP/1.1x", b"GET /metrics HTTP/1.1x\r\nHost: b\r\n\r\n", {400, 505}),
    ("no version", b"GET /metrics\r\n\r\n", {400}),
    ("bare LF", b"GET /metrics HTTP/1.1\nHost: b\nConnection: close\n\n", {200, 400, 505}),
    ("NUL in the target", b"GET /met\x00rics HTTP/1.1\r\nHost: b\r\n\r\n", {400}),
    ("NUL in a value", b"GET /metrics HTTP/1.1\r\nHost: b\r\nX-A: a\x00b\r\n\r\n", {400}),
    ("control byte in the method", b"G\x01T /metrics HTTP/1.1\r\nHost: b\r\n\r\n", {400}),
    ("field without a colon", b"GET /metrics HTTP/1.1\r\nHost: b\r\nNoColon\r\n\r\n", {400}),
    ("no Host", b"GET /metrics HTTP/1.1\r\n\r\n", {400}),
    ("absurd Content-Length",
     b"POST /metrics HTTP/1.1\r\nHost: b\r\nContent-Length: 99999999999999999999999\r\n\r\n",
     {400, 413}),
    ("negative Content-Length",
     b"POST /metrics HTTP/1.1\r\nHost: b\r\nContent-Length: -1\r\n\r\n", {400}),
    ("two Content-Lengths",
     b"POST /metrics HTTP/1.1\r\nHost: b\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     {400}),
    ("Content-Length of 10 GB",
     b"POST /metrics HTTP/1.1\r\nHost: b\r\nContent-Length: 10000000000\r\n\r\nab", {413}),
    ("chunk size that is no number",
     b"POST /metrics HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"zz\r\nab\r\n0\r\n\r\n",
     {400}),
    ("chunk size of 20 hex digits",
     b"POST /metrics HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"ffffffffffffffffffff\r\nab\r\n", {400, 413}),
    ("chunked body of 2 MiB",
     b"POST /metrics HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n"
     + (b"100000\r\n" + b"a" * MiB + b"\r\n") * 2 + b"0\r\n\r\n", {413}),
    ("unknown transfer coding",
     b"POST /metrics HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: zip\r\n\r\nab", {400, 501}),
]


@pytest.mark.parametrize("request_bytes, statuses", [c[1:] for c in MALFORMED],
                         ids=[c[0] for c in MALFORMED])
def test_malformed_request_is_refused_and_closed(brannock, fake_engine, request_bytes, statuses):
    fake_engine.services = [WEB]
    p = brannock()
    reply = exchange(p, request_bytes)
    assert reply is not None, "the connection stayed open"
    assert status_of(reply) in statuses, (reply[:300], state(p))
    assert_serving(p, fake_engine)


# =================================================================================================
# An engine that restarts, and many scrapers at once.

@pytest.mark.parametrize("down_scrape", [False, True], ids=["between scrapes", "during a scrape"])
def test_engine_restart_on_the_same_socket(brannock, fake_engine, down_scrape):
    fake_engine.services = [WEB]
    p = brannock()
    assert shows_web(scrape_text(p))
    if down_scrape:
        fake_engine.close()
        text = scrape_text(p)
        assert text == build_info_head(text)
        wait_error(p, r"list services error: .+")
        fake_engine.restart()
    else:
        fake_engine.restart()
    for _ in range(2):
        assert shows_web(scrape_text(p))
    assert_serving(p, fake_engine)


def test_64_concurrent_scrapers_all_get_the_whole_swarm(brannock, fake_engine):
    fake_engine.services = [service("svc-%03d" % i, "img:%d" % i, replicas=i) for i in range(100)]
    p = brannock()
    results, lock = [], threading.Lock()

    def scraper(i):
        for k in range(3):
            headers = {"Accept-Encoding": "gzip"} if (i + k) % 2 else {}
            try:
                r = p.get(headers=headers, timeout=60)
                got = (r.status, r.text.count("\nswarm_service_info{"))
            except Exception as e:  # noqa: BLE001 - recorded and asserted below
                got = ("error", repr(e))
            with lock:
                results.append(got)

    threads = [threading.Thread(target=scraper, args=(i,), daemon=True) for i in range(64)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 90
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert len(results) == 64 * 3, "%d of 192 scrapes finished" % len(results)
    assert set(results) == {(200, 100)}, [x for x in results if x != (200, 100)][:5]
    assert_serving(p, fake_engine)


# =================================================================================================
# Task lists built to cost: every collector that reads tasks on. Counting is linear in the list,
# its series bounded whatever states the tasks invent, and tasks naming services the service list
# lacks leave nothing behind.

TASK_COLLECTORS = {"collectors": ["tasks", "task_failures", "exporter"]}
WEB_ID = "id-web"


def task_chunks(n, task, batch=5000):
    """A compact task list of n tasks, task(i) giving each one's JSON."""
    yield b"["
    for start in range(0, n, batch):
        yield (("," if start else "") +
               ",".join(task(i) for i in range(start, min(n, start + batch)))).encode()
    yield b"]"


def web_service_route():
    web = dict(WEB, ID=WEB_ID)
    return lambda req: json_reply([web])


def test_tasks_in_distinct_unknown_states_cost_linear_time_and_two_series(fake_engine, brannock):
    # 100,000 tasks of one service, each in a state of its own: a 9 MB list.
    fake_engine.routes[("GET", "*/services")] = web_service_route()
    fake_engine.routes[("GET", "*/tasks")] = streamed(lambda: task_chunks(100_000, lambda i: (
        '{"ID":"t%d","ServiceID":"%s","DesiredState":"running","Status":{"State":"s%d"}}'
        % (i, WEB_ID, i))))
    p = brannock(config=TASK_COLLECTORS)
    start = time.monotonic()
    text = scrape_text(p, headers={"X-Prometheus-Scrape-Timeout-Seconds": "3"}, timeout=15)
    assert time.monotonic() - start < 4
    assert 'exporter_engine_request_success{call="tasks"} 1\n' in text, text[-3000:]
    assert re.findall(r"^swarm_service_tasks\{.*$", text, re.M) == [
        'swarm_service_tasks{service_name="web",state="other"} 100000',
        'swarm_service_tasks{service_name="web",state="running"} 0']
    assert_serving(p, fake_engine)


def test_tasks_of_services_the_list_lacks_leave_no_memory_behind(fake_engine, brannock):
    # A million running tasks, each naming a service that does not exist: an 86 MB list.
    fake_engine.routes[("GET", "*/services")] = web_service_route()
    fake_engine.routes[("GET", "*/tasks")] = lambda req: json_reply([])
    p = brannock(config=dict(TASK_COLLECTORS, limits={"max_engine_answer": "256MiB"}))
    assert 'swarm_service_tasks{service_name="web",state="running"} 0\n' in scrape_text(p)
    before = rss_bytes(p)
    fake_engine.routes[("GET", "*/tasks")] = streamed(lambda: task_chunks(1_000_000, lambda i: (
        '{"ID":"t%d","ServiceID":"gone%d","DesiredState":"running","Status":{"State":"running"}}'
        % (i, i))))
    text = scrape_text(p, timeout=60)
    assert 'exporter_engine_request_success{call="tasks"} 1\n' in text, text[-3000:]
    assert re.findall(r"^swarm_service_tasks\{.*$", text, re.M) == [
        'swarm_service_tasks{service_name="web",state="running"} 0']
    settled = wait_for(lambda: rss_bytes(p) <= before + 32 * MiB, 5)
    assert settled, "VmRSS %d MiB after, %d MiB before" % (rss_bytes(p) // MiB, before // MiB)
    assert_serving(p, fake_engine)


def test_lone_surrogate_escape_reads_as_the_replacement_character(fake_engine, brannock):
    body = (b'[{"ID":"a","Spec":{"Name":"we\\ud800b","Labels":{"x":"\\udfff"},'
            b'"TaskTemplate":{"ContainerSpec":{"Image":"img:1"}},'
            b'"Mode":{"Replicated":{"Replicas":1}}}}]')
    fake_engine.routes[("GET", "*/services")] = lambda req: Reply(
        headers={"Content-Type": "application/json"}, body=body)
    p = brannock()
    text = scrape_text(p)
    promtool_check(text)
    assert 'swarm_service_info{image="img:1",service_name="we\ufffdb"} 1\n' in text, text
    assert not errors(p)
    assert_serving(p, fake_engine)


# -- TLS clients ------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    from pki import Pki
    return Pki(tmp_path_factory.mktemp("pki"))


def tls_brannock(brannock, tmp_path, pki, extra="", limits=None):
    cfg = tmp_path / "web.yml"
    cfg.write_text("tls_server_config:\n  cert_file: %s\n  key_file: %s\n%s"
                   % (pki.server[0], pki.server[1], extra))
    return brannock(config={"limits": limits} if limits else None,
                    args=["--web.config.file=" + str(cfg)])


def tls_context(pki):
    import ssl
    ctx = ssl.create_default_context(cafile=pki.ca[0])
    ctx.load_cert_chain(*pki.client)
    return ctx


def assert_serving_tls(p, engine, pki):
    """As assert_serving, over TLS."""
    assert p.proc.poll() is None, state(p)
    engine.routes.clear()
    engine.services = [WEB]
    conn = http.client.HTTPSConnection("localhost", p.port, timeout=30, context=tls_context(pki))
    try:
        conn.request("GET", "/metrics")
        r = conn.getresponse()
        assert r.status == 200
        assert shows_web(r.read().decode())
    finally:
        conn.close()


def client_hello(pki):
    """The first flight of a real TLS client: its ClientHello record, taken from an ssl object
    that talks to memory."""
    import ssl
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = tls_context(pki).wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def test_tls_clients_that_stall_are_cut_at_header_timeout_from_the_accept(brannock, fake_engine,
                                                                          tmp_path, pki):
    import ssl
    p = tls_brannock(brannock, tmp_path, pki, limits={"header_timeout": "2s", "idle_timeout": "1m"})
    hello = client_hello(pki)
    silent, partial, whole_hello = connect(p), connect(p), connect(p)
    partial.sendall(hello[:20])
    whole_hello.sendall(hello)
    # One that completes the handshake and then sends no request: the same limit counts on.
    done = tls_context(pki).wrap_socket(connect(p), server_hostname="localhost")
    socks = [silent, partial, whole_hello]
    start = time.monotonic()
    closed = wait_closed(socks, start + 8)
    assert len(closed) == len(socks), closed
    assert all(1.5 < t < 4 for t in closed.values()), closed
    done.settimeout(8)
    try:
        assert done.recv(100) == b""
    except (ssl.SSLError, ConnectionResetError):
        pass
    assert 1.0 < time.monotonic() - start < 4
    for s in socks + [done]:
        s.close()
    assert_serving_tls(p, fake_engine, pki)


@pytest.mark.parametrize("data", [
    b"\x16\x03\x01\x00\x05hello" + b"\x00" * 100,          # a handshake record of nonsense
    b"\x17\x03\x03\x40\x00" + os.urandom(16384),          # application data before any handshake
    bytes(random.Random(7).randrange(256) for _ in range(4096)),  # noise
    b"\x16\x03\x01\xff\xff" + b"\x01" * 70000,            # a record longer than TLS allows
], ids=["bad hello", "data first", "noise", "oversized record"])
def test_tls_garbage_is_closed_at_once(brannock, fake_engine, tmp_path, pki, data):
    p = tls_brannock(brannock, tmp_path, pki, limits={"header_timeout": "20s"})
    start = time.monotonic()
    reply = exchange(p, data, timeout=5)
    assert reply is not None, "the connection stayed open"
    assert time.monotonic() - start < 3
    assert_serving_tls(p, fake_engine, pki)


def test_huge_client_certificate_chain_is_refused(brannock, fake_engine, tmp_path, pki):
    import subprocess
    p = tls_brannock(brannock, tmp_path, pki,
                     "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: %s\n"
                     % pki.ca[0])
    chain = tmp_path / "chain.pem"
    one = open(pki.ca[0]).read()
    chain.write_text(one * (200 * 1024 // len(one) + 1))  # some 200 KiB of certificates
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % p.port, "-brief",
                        "-tls1_2", "-CAfile", pki.ca[0], "-cert", pki.client[0],
                        "-key", pki.client[1], "-cert_chain", str(chain)],
                       input=b"", capture_output=True, timeout=30)
    out = (r.stdout + r.stderr).decode(errors="replace")
    # Refused with an alert, or cut while the client still writes.
    assert r.returncode != 0, out
    assert wait_for(lambda: "excessive message size" in p.log_text()), p.log_text()[-2000:]
    assert_serving_tls(p, fake_engine, pki)


def test_tls_connections_count_against_max_connections(brannock, fake_engine, tmp_path, pki):
    import ssl
    p = tls_brannock(brannock, tmp_path, pki, limits={"max_connections": 4})
    held = [tls_context(pki).wrap_socket(connect(p), server_hostname="localhost")
            for _ in range(4)]
    # The fifth waits in the backlog: its handshake does not complete while the four stay.
    waiting = connect(p)
    waiting.settimeout(1.5)
    tls = tls_context(pki).wrap_bio(ssl.MemoryBIO(), ssl.MemoryBIO(), server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    waiting.sendall(client_hello(pki))
    with pytest.raises(socket.timeout):
        waiting.recv(1)
    held[0].close()
    waiting.settimeout(10)
    assert waiting.recv(1), "served once a connection closed"
    waiting.close()
    for s in held[1:]:
        s.close()
    assert_serving_tls(p, fake_engine, pki)
