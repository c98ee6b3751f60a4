"""A swarm of three real managers on one machine, for black-box tests of failover and quorum.

Each manager is a private dockerd (dockerd.py) in network, UTS and mount namespaces of its own,
with its own hostname (mgr1, mgr2, mgr3: swarm discovery names targets by hostname), data root,
exec root, socket and PID file; in its mount namespace /run is its own, so it listens at
/var/run/docker.sock as an engine on a host of its own does. A further namespace holds a bridge that joins them, one
veth pair per member; one more member, `client`, is where a test runs what talks to the swarm
from outside (a Prometheus, a scraper):

    namespace   link                      address      runs
    hub         bridge br0: m1 m2 m3 c    -            -
    mgr1        eth0, the peer of m1      SUBNET.11    dockerd, hostname mgr1
    mgr2        eth0, the peer of m2      SUBNET.12    dockerd, hostname mgr2
    mgr3        eth0, the peer of m3      SUBNET.13    dockerd, hostname mgr3
    client      eth0, the peer of c       SUBNET.100   what the test runs there

SUBNET is used only inside these namespaces, none of which has a route or a link anywhere else:
nothing the swarm does reaches outside, and no image is ever pulled (they are loaded from the
first engine into the others with `docker save | docker load`). The namespaces are named ones
(`ip netns add`), so they outlive the daemons in them: a manager stopped and started again keeps
its address and rejoins the swarm as a real rebooted manager does.

`Swarm.close()` stops every engine it started by its PID file and deletes every namespace it
made (the bridge and the veths go with them), also after a start that failed half way.
"""

import ctypes
import http.client
import os
import socket
import subprocess
import threading
import time

from dockerd import DOCKER, NSENTER, DockerEngine, EngineError, require_real_engines

IP = "/usr/sbin/ip"
SUBNET = "192.168.213"  # a /24 of test addresses, used only on the hub's bridge
CLIENT_ADDRESS = SUBNET + ".100"
SIZE = 3

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def _run(*args, check=True, timeout=60):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    if check and r.returncode != 0:
        raise EngineError("%s failed: %s" % (" ".join(args), r.stderr.strip()))
    return r


class Netns:
    """A named network namespace made here; `delete` removes it (and every link in it)."""

    def __init__(self, name):
        self.name = name
        self.path = "/run/netns/" + name
        _run(IP, "netns", "add", name)

    def ip(self, *args):
        _run(IP, "-n", self.name, *args)

    def delete(self):
        _run(IP, "netns", "delete", self.name, check=False)

    def socket(self):
        """A TCP socket made in this namespace: a thread of its own enters it, makes the socket
        and ends; the socket stays in the namespace it was made in."""
        out = {}

        def enter():
            try:
                fd = os.open(self.path, os.O_RDONLY)
                try:
                    if _libc.setns(fd, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns " + self.path)
                finally:
                    os.close(fd)
                out["sock"] = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            except OSError as e:
                out["error"] = e

        t = threading.Thread(target=enter)
        t.start()
        t.join()
        if "error" in out:
            raise out["error"]
        return out["sock"]

    def get(self, address, port, path, timeout=10):
        """(status, body text) of GET http://address:port/path from this namespace, or None when
        nothing answers in time."""
        conn = _NetnsHTTPConnection(self, address, port, timeout)
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            return r.status, r.read().decode(errors="replace")
        except OSError:
            return None
        finally:
            conn.close()


class _NetnsHTTPConnection(http.client.HTTPConnection):
    def __init__(self, netns, host, port, timeout):
        super().__init__(host, port, timeout=timeout)
        self.netns = netns

    def connect(self):
        self.sock = self.netns.socket()
        self.sock.settimeout(self.timeout)
        self.sock.connect((self.host, self.port))


class Manager(DockerEngine):
    """One manager's engine: its hostname and its test address. In its own mount
    namespace the engine listens at /var/run/docker.sock, so whatever it runs that mounts the
    engine socket by that path gets this manager's engine, as on a host of its own."""

    def __init__(self, netns, hostname, address):
        # --debug: the engine logs every API call it serves ("Calling GET /v1.41/..."), so a
        # test can tell which requests a client made of it.
        super().__init__(netns=netns.path, hostname=hostname, own_run=True, args=["--debug"])
        self.address = address

    def api_calls(self, since=0):
        """(method, path without the API version) of every API call the engine logged from byte
        `since` of its log on (see log_size)."""
        with open(self.log_path, "rb") as f:
            f.seek(since)
            text = f.read().decode(errors="replace")
        calls = []
        for line in text.splitlines():
            i = line.find("Calling ")
            if i >= 0 and "level=debug" in line:
                method, _, path = line[i + len("Calling "):].partition(" ")
                path = path.split('"')[0].strip()
                if path.startswith("/v1."):
                    path = path[path.index("/", 1):]
                calls.append((method, path))
        return calls

    def log_size(self):
        return os.path.getsize(self.log_path)

    def nodes(self, timeout=10):
        """The swarm's nodes as this engine answers GET /nodes, by hostname: (ID, state,
        reachability or None for a worker, leader). Raises EngineError when it cannot answer,
        as without a leader, and OSError when it does not answer within `timeout` seconds."""
        out = {}
        for n in self.api("/nodes", timeout=timeout):
            m = n.get("ManagerStatus") or {}
            out[n["Description"]["Hostname"]] = (n["ID"], n["Status"]["State"],
                                                 m.get("Reachability"), bool(m.get("Leader")))
        return out


class Swarm:
    """Three managers joined in one swarm, and a client namespace on the same bridge."""

    def __init__(self):
        self.tag = "brannock-%d-%d" % (os.getpid(), int(time.monotonic() * 1000) % 100000)
        self.namespaces = []
        self.managers = []
        self.client = None

    # -- building it -----------------------------------------------------------------------
    def start(self):
        """Makes the namespaces and starts the engines. Raises EngineError (or OSError) when
        either fails; call close() either way."""
        hub = self._netns("hub")
        hub.ip("link", "add", "br0", "type", "bridge")
        hub.ip("link", "set", "br0", "up")
        for i in range(1, SIZE + 1):
            address = "%s.%d" % (SUBNET, 10 + i)
            ns = self._member(hub, "m%d" % i, "mgr%d" % i, address)
            self.managers.append(Manager(ns, "mgr%d" % i, address))
        self.client = self._member(hub, "c", "client", CLIENT_ADDRESS)
        for m in self.managers:
            m.start()

    def form(self, timeout=120):
        """Forms the swarm: swarm init on mgr1, swarm join as managers on the others, then waits
        until every engine sees three ready, reachable managers and one leader."""
        first = self.managers[0]
        first.swarm_init(first.address)
        token = first.docker("swarm", "join-token", "-q", "manager")
        for m in self.managers[1:]:
            m.swarm_join(token, first.address, m.address)
        if not self.wait(self.formed, timeout):
            raise EngineError("the managers did not form one swarm: %s" % self.views())

    def _netns(self, role):
        ns = Netns("%s-%s" % (self.tag, role))
        self.namespaces.append(ns)
        ns.ip("link", "set", "lo", "up")
        return ns

    def _member(self, hub, port, role, address):
        """A namespace joined to the hub's bridge by a veth pair: `port` on the bridge, eth0 at
        `address`/24 in the member."""
        ns = self._netns(role)
        hub.ip("link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns.name)
        hub.ip("link", "set", port, "master", "br0", "up")
        ns.ip("addr", "add", address + "/24", "dev", "eth0")
        ns.ip("link", "set", "eth0", "up")
        return ns

    def close(self):
        try:
            for m in self.managers:
                m.remove()
        finally:
            for ns in reversed(self.namespaces):
                ns.delete()
            self.namespaces = []

    # -- looking at it ---------------------------------------------------------------------
    def manager(self, hostname):
        return next(m for m in self.managers if m.hostname == hostname)

    def running(self):
        return [m for m in self.managers if m.running()]

    def views(self):
        """Each running engine's answer to GET /nodes (see Manager.nodes), or its error text."""
        out = {}
        for m in self.running():
            try:
                out[m.hostname] = m.nodes()
            except (EngineError, OSError) as e:
                out[m.hostname] = str(e)
        return out

    def leader(self, among=None):
        """The hostname of the leader that every running engine (or those of `among`) names, or
        None while they cannot answer or do not agree."""
        leaders = set()
        for m in among or self.running():
            try:
                nodes = m.nodes()
            except (EngineError, OSError):
                return None
            leaders |= {h for h, (_, _, _, leader) in nodes.items() if leader}
        return leaders.pop() if len(leaders) == 1 else None

    def election(self, among, old, timeout):
        """(hostname, time.time() of its arrival) of the first answer to GET /nodes from an engine
        of `among` that names a leader other than `old`, or None after `timeout` seconds. While
        the managers elect, their engines may hold requests unanswered for seconds: a request is
        sent to each engine every quarter second whatever happened to the earlier ones, so the
        first answer naming the new leader comes as soon as any engine gives it."""
        found = []
        lock = threading.Lock()

        def ask(m):
            try:
                nodes = m.nodes(timeout=5)
            except (EngineError, OSError):
                return
            at = time.time()
            leaders = [h for h, (_, _, _, leader) in nodes.items() if leader and h != old]
            if leaders:
                with lock:
                    found.append((at, leaders[0]))

        askers = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with lock:
                if found:
                    break
            for m in among:
                askers.append(threading.Thread(target=ask, args=(m,), daemon=True))
                askers[-1].start()
            time.sleep(0.25)
        for t in askers:
            t.join()
        if not found:
            return None
        at, hostname = min(found)
        return hostname, at

    def formed(self):
        """True once every engine sees all three managers ready and reachable, and one leader."""
        if self.leader(self.managers) is None:
            return False
        for m in self.managers:
            nodes = m.nodes()
            if sorted(nodes) != [x.hostname for x in self.managers] or any(
                    state != "ready" or reach != "reachable"
                    for _, state, reach, _ in nodes.values()):
                return False
        return True

    @staticmethod
    def wait(predicate, timeout, interval=0.5):
        """Polls predicate() until it returns a true value (returned) or the time runs out
        (None); an engine error counts as not yet."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = predicate()
            except (EngineError, OSError):
                value = None
            if value or time.monotonic() >= deadline:
                return value
            time.sleep(interval)

    # -- images ----------------------------------------------------------------------------
    def copy_images(self, *names):
        """Copies images from mgr1 into every other engine: docker save | docker load."""
        first = self.managers[0]
        for m in self.managers[1:]:
            save = subprocess.Popen([DOCKER, "-H", first.host, "save", *names],
                                    stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            try:
                load = subprocess.run([DOCKER, "-H", m.host, "load", "-q"], stdin=save.stdout,
                                      capture_output=True, timeout=300)
            finally:
                save.stdout.close()
                save.wait(60)
            if save.returncode != 0 or load.returncode != 0:
                raise EngineError("copying %s to %s failed: %s" % (
                    names, m.hostname, load.stderr.decode(errors="replace")))


def require_swarm():
    """Skips the calling test where a swarm of namespaces cannot be made (see dockerd.py)."""
    require_real_engines(NSENTER, IP)
