"""A private, real Docker Engine for black-box tests.

The engine runs in its own network namespace with loopback only, so it can reach no registry and
its swarm ports clash with no other engine; its Unix socket, data and exec roots live in a short
temp dir under /tmp. Services are only ever created on a drained node with --no-resolve-image, so
no task is scheduled and no image is pulled.

`real_engine` (session fixture) yields a started `DockerEngine`; it skips the tests that use it when
dockerd, unshare or Debian's docker client is missing, when not running as root, or when the engine
does not come up (its log is printed).
"""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

DOCKERD = "/usr/sbin/dockerd"
UNSHARE = "/usr/bin/unshare"
NSENTER = "/usr/bin/nsenter"
# Debian's client matches this engine; another `docker` earlier on PATH may be newer.
DOCKER = "/usr/bin/docker"


class EngineError(Exception):
    pass


class DockerEngine:
    """A dockerd of its own: by default in a new network namespace with loopback only.

    `netns` (a path such as /run/netns/NAME) runs it in that existing network namespace instead,
    which outlives the daemon, so a restarted engine keeps its addresses; `hostname` gives it a
    UTS namespace of its own with that hostname (the swarm node's name); `own_run` a mount
    namespace of its own whose /run is the engine's folder D/run, so that the engine listens at
    /var/run/docker.sock for whatever it runs (a container that mounts the engine socket by its
    usual path gets this engine's), while outside it the socket is D/run/docker.sock. `args` are
    further dockerd options."""

    def __init__(self, netns=None, hostname=None, own_run=False, args=()):
        self.dir = tempfile.mkdtemp(prefix="bd-", dir="/tmp")
        self.socket = os.path.join(self.dir, "run" if own_run else "", "docker.sock")
        self.host = "unix://" + self.socket
        self.pidfile = os.path.join(self.dir, "docker.pid")
        self.log_path = os.path.join(self.dir, "dockerd.log")
        self.netns = netns
        self.hostname = hostname
        self.own_run = own_run
        self.args = list(args)
        self._proc = None

    # -- the daemon --------------------------------------------------------------------
    def start(self, timeout=60):
        """Starts dockerd and waits until it answers on its socket."""
        d = self.dir
        # A shell that sets the new namespaces up, then becomes dockerd: its $1.. are the values
        # the set-up steps shift off, then dockerd's command line.
        steps, values, flags = [], [], []
        if self.netns is None:
            flags.append("--net")
            steps.append("ip link set lo up")
        if self.hostname is not None:
            flags.append("--uts")
            steps.append('hostname "$1" && shift')
            values.append(self.hostname)
        host = self.host
        if self.own_run:
            flags.append("--mount")
            os.makedirs(d + "/run", exist_ok=True)
            steps.append('mount --bind "$1" /run && shift')
            values.append(d + "/run")
            host = "unix:///var/run/docker.sock"
        cmd = [NSENTER, "--net=" + self.netns] if self.netns is not None else []
        cmd += [UNSHARE, *flags, "sh", "-c", " && ".join(steps + ['exec "$@"']), "sh", *values,
                DOCKERD, "--host", host, "--data-root", d + "/data", "--exec-root", d + "/exec",
                "--pidfile", self.pidfile, "--iptables=false", "--ip6tables=false",
                "--bridge=none", "--storage-driver=vfs", *self.args]
        with open(self.log_path, "ab") as log:
            self._proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                          start_new_session=True)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                raise EngineError("dockerd exited with status %d" % self._proc.returncode)
            if os.path.exists(self.socket) and self._docker("version", check=False).returncode == 0:
                return
            time.sleep(0.2)
        raise EngineError("dockerd did not answer within %d s" % timeout)

    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def ensure_running(self):
        if not self.running():
            self.start()

    def pid(self):
        try:
            with open(self.pidfile) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def stop(self, timeout=30):
        """Stops the daemon started here, by its PID file (falling back to the PID we spawned)."""
        pid = self.pid() or (self._proc.pid if self._proc and self._proc.poll() is None else None)
        if pid is not None:
            for sig, wait in ((signal.SIGTERM, timeout), (signal.SIGKILL, 10)):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    break
                if self._gone(pid, wait):
                    break
        if self._proc is not None:
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            self._proc = None

    def _gone(self, pid, timeout):
        """Waits for pid to end; our own child is reaped, so that it does not linger as a zombie."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._proc is not None and self._proc.pid == pid:
                if self._proc.poll() is not None:
                    return True
            else:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    return True
            time.sleep(0.1)
        return False

    def log_text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def remove(self):
        """Stops the daemon, unmounts whatever it left under its dir, and deletes the dir."""
        self.stop()
        with open("/proc/self/mounts") as f:
            mounts = [line.split()[1] for line in f]
        for m in sorted((m for m in mounts if m.startswith(self.dir + "/")), reverse=True):
            subprocess.run(["umount", "-l", m], check=False, capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- the client ----------------------------------------------------------------------
    def _docker(self, *args, check=True):
        r = subprocess.run([DOCKER, "-H", self.host, *args], capture_output=True, text=True,
                           timeout=60, stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise EngineError("docker %s failed: %s" % (" ".join(args), r.stderr.strip()))
        return r

    def docker(self, *args):
        return self._docker(*args).stdout.strip()

    def swarm_state(self):
        return self.docker("info", "-f", "{{.Swarm.LocalNodeState}}")

    def swarm_init(self, address="127.0.0.1"):
        """Makes this engine a swarm's first manager, advertised and listening at `address`."""
        if self.swarm_state() != "active":
            self.docker("swarm", "init", "--advertise-addr", address,
                        "--listen-addr", address + ":2377")

    def swarm_join(self, token, remote, address):
        """Joins the swarm of the manager at `remote` (an address, port 2377) with `token`,
        advertised and listening at `address`."""
        if self.swarm_state() != "active":
            self.docker("swarm", "join", "--token", token, "--advertise-addr", address,
                        "--listen-addr", address + ":2377", remote + ":2377")

    def swarm_leave(self):
        if self.swarm_state() != "inactive":
            self.docker("swarm", "leave", "--force")

    def drain(self):
        node = self.docker("info", "-f", "{{.Swarm.NodeID}}")
        self.docker("node", "update", "--availability", "drain", node)

    def drained(self):
        return self.docker("node", "inspect", "self", "-f", "{{.Spec.Availability}}") == "drain"

    def service_names(self):
        return set(self.docker("service", "ls", "--format", "{{.Name}}").split())

    def create_service(self, name, image, replicas=None, mode="replicated"):
        """Creates a service that can never run: the node is drained first, the image is not
        resolved, so the engine schedules no task and pulls nothing."""
        if not self.drained():
            self.drain()
        args = ["service", "create", "--detach", "--no-resolve-image", "--name", name]
        if mode != "replicated":
            args += ["--mode", mode]
        if replicas is not None:
            args += ["--replicas", str(replicas)]
        self.docker(*args, image)

    # -- for tests whose services run ----------------------------------------------------
    def node_id(self):
        return self.docker("info", "-f", "{{.Swarm.NodeID}}")

    def set_availability(self, availability):
        """Makes the node active, pause or drain."""
        self.docker("node", "update", "--availability", availability, self.node_id())

    def import_image(self, tag, rootfs, changes=()):
        """Makes image `tag` from the files under dir `rootfs` (docker import: one layer, no
        registry); `changes` are Dockerfile instructions such as 'CMD ["/bin/sleep","3600"]'."""
        tar = subprocess.run(["tar", "-C", rootfs, "-c", "."], capture_output=True, check=True,
                             timeout=60)
        args = [DOCKER, "-H", self.host, "import"]
        for change in changes:
            args += ["--change", change]
        r = subprocess.run(args + ["-", tag], input=tar.stdout, capture_output=True, timeout=60)
        if r.returncode != 0:
            raise EngineError("docker import %s failed: %s" % (tag, r.stderr.decode().strip()))

    def api(self, path, timeout=30):
        """The engine's decoded JSON answer to `GET path` (e.g. "/services?status=true"), at the
        engine's own API version."""
        conn = _UnixHTTPConnection(self.socket, timeout)
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            body = r.read()
        finally:
            conn.close()
        if r.status != 200:
            raise EngineError("GET %s: %d %s" % (path, r.status, body.decode(errors="replace")))
        return json.loads(body)


class _UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("docker", timeout=timeout)  # the Host header the docker client sends
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.socket_path)


def require_real_engines(*needs):
    """Skips the calling test without dockerd, unshare, Debian's client or any of the tools in
    `needs`, or without root."""
    for path in (DOCKERD, UNSHARE, DOCKER, *needs):
        if not os.access(path, os.X_OK):
            pytest.skip("real Docker Engine tests need %s" % path)
    if os.geteuid() != 0:
        pytest.skip("real Docker Engine tests need root (network namespace, dockerd)")


def start_private_engine(*needs):
    """A started private engine, or the calling test skipped: without dockerd, unshare, Debian's
    client or any of the tools in `needs`, without root, or when the engine does not come up (its
    log is shown). The caller removes the engine."""
    require_real_engines(*needs)
    engine = DockerEngine()
    try:
        engine.start()
    except (EngineError, OSError, subprocess.TimeoutExpired) as e:
        log = engine.log_text()
        engine.remove()
        pytest.skip("private Docker Engine did not start (%s); its log:\n%s" % (e, log[-4000:]))
    return engine


@pytest.fixture(scope="session")
def real_engine():
    engine = start_private_engine()
    try:
        yield engine
    finally:
        engine.remove()
