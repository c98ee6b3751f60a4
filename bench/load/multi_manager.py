"""bench/load/run --managers 3: what brannock costs the leader of a real three-manager swarm.

Every list a manager is asked for is answered by the swarm's leader, so brannock on every
manager makes the leader build every list once per instance per scrape interval. This mode
builds a real swarm of three managers (the tests' tests/e2e/multiswarm.py: each engine in
network, UTS and mount namespaces of its own, joined by a bridge in a further namespace, nothing
reaching outside, every node drained before any service exists, so no task runs and nothing is
pulled), creates N services through the leader, and starts two brannocks per manager in front of
its engine's socket: one with `leader_only` off, one with it on.

A scrape interval is every instance of a configuration scraped once, at the same moment, as
Prometheus scrapes its targets. The configurations:
  - one instance: the leader's alone (the cost of a single lister, as on a single manager);
  - three instances: one per manager.
each with `leader_only` off and on. In each of --cpu-rounds rounds, each configuration in turn
(the order rotating from round to round) is scraped interval after interval for --cpu-seconds (at
least three intervals), then left idle as long. The leader's CPU is the utime+stime of its dockerd
and of the processes it started, over the intervals, less the idle run after them, divided by the
intervals; the followers' engines' the same, summed; brannock's the instances' own, summed. The
table shows medians of the rounds and the ratio of the leader's CPU to that of one instance with
`leader_only` off, over the same round.

Loopback, Unix sockets and the namespaces it made only; it stops what it started, by PID, and
deletes the namespaces.
"""

import concurrent.futures
import gzip
import http.client
import os
import signal
import statistics
import sys
import shutil
import tempfile
import time

import swarm_engine  # puts tests/e2e on the path for the next import
import dockerd  # noqa: E402
import multiswarm  # noqa: E402

SETTLE_SECONDS = 30
# (name, leader_only, one instance per manager rather than the leader's alone)
CONFIGS = [("one instance (the leader's)", False, False),
           ("one instance (the leader's)", True, False),
           ("three instances", False, True),
           ("three instances", True, True)]


class QuietManager(multiswarm.Manager):
    """A manager without --debug: logging every API call would add to the engine's CPU."""

    def __init__(self, *args):
        super().__init__(*args)
        self.args = [arg for arg in self.args if arg != "--debug"]


def drain_all(swarm):
    """Drains every node before any service exists, so that no task is ever scheduled."""
    first = swarm.managers[0]
    for node_id, _, _, _ in first.nodes().values():
        first.docker("node", "update", "--availability", "drain", node_id)


def shown_services(body):
    return gzip.decompress(body).count(b"\nswarm_service_info{")


def measure(a, bench, swarm, leader, instances, status, n):
    """The rounds of every configuration; returns {config index: {figure: [one per round]}}."""
    followers = [m for m in swarm.managers if m is not leader]
    trees = {m.hostname: bench.process_tree(m.pid()) for m in swarm.managers}
    pool = concurrent.futures.ThreadPoolExecutor(len(swarm.managers))

    def engine_cpu(m):
        return sum(bench.cpu_seconds(pid) for pid in trees[m.hostname])

    def snapshot(procs):
        return ({m.hostname: engine_cpu(m) for m in swarm.managers},
                [bench.cpu_seconds(p.pid) for p in procs])

    figures = {i: {"leader": [], "followers": [], "brannock": []} for i in range(len(CONFIGS))}
    conns = {}
    try:
        for r in range(a.cpu_rounds):
            for j in range(len(CONFIGS)):
                i = (r + j) % len(CONFIGS)
                _, leader_only, three = CONFIGS[i]
                chosen = [instances[(m.hostname, leader_only)]
                          for m in (swarm.managers if three else [leader])]
                status("%d services, three managers: round %d of %d, configuration %d"
                       % (n, r + 1, a.cpu_rounds, i + 1))
                for _, port in chosen:
                    if port not in conns:
                        conns[port] = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

                def interval():
                    list(pool.map(lambda port: bench.timed_gets(conns[port], "/metrics", 1,
                                                                bench.SCRAPE_HEADERS),
                                  [port for _, port in chosen]))

                interval()  # unmeasured: each instance's first scrape asks /info, say
                e0, b0 = snapshot([p for p, _ in chosen])
                t0, count = time.monotonic(), 0
                while count < 3 or time.monotonic() - t0 < a.cpu_seconds:
                    interval()
                    count += 1
                e1, b1 = snapshot([p for p, _ in chosen])
                seconds = time.monotonic() - t0
                time.sleep(seconds)
                e2, _ = snapshot([])

                def net(m):
                    busy = e1[m.hostname] - e0[m.hostname]
                    idle = e2[m.hostname] - e1[m.hostname]
                    return (busy - idle) * 1000 / count

                figures[i]["leader"].append(net(leader))
                figures[i]["followers"].append(sum(net(m) for m in followers))
                figures[i]["brannock"].append(sum(y - x for x, y in zip(b0, b1)) * 1000 / count)
    finally:
        pool.shutdown()
        for conn in conns.values():
            conn.close()
    return figures


def check_views(bench, swarm, leader, instances, n):
    """One scrape of each instance: the leader's shows the n services, a follower's only with
    leader_only off. Returns the problems found, as text."""
    problems = []
    for m in swarm.managers:
        for leader_only in (False, True):
            _, port = instances[(m.hostname, leader_only)]
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            try:
                _, body = bench.timed_gets(conn, "/metrics", 1, bench.SCRAPE_HEADERS)
            finally:
                conn.close()
            want = n if m is leader or not leader_only else 0
            got = shown_services(body)
            if got != want:
                problems.append("%s, leader_only %s: %d services shown, %d expected"
                                % (m.hostname, "on" if leader_only else "off", got, want))
    return problems


def report(a, bench, n, leader, figures, version):
    print("\n%d services on a swarm of three managers (Docker Engine %s), the leader %s; every "
          "instance of a configuration\nscraped at once per interval; %s; medians of %d rounds "
          "of %g s (at least three intervals)%s:"
          % (n, version, leader.hostname, "gzip, 30 s allowed", a.cpu_rounds, a.cpu_seconds,
             "; every collector on" if a.collectors else ""))
    base = figures[0]["leader"]
    table = [("instances", "leader_only", "leader's CPU/interval", "rounds' range",
              "ratio to one instance", "followers' engines", "brannock CPU/interval")]
    for i, (name, leader_only, _) in enumerate(CONFIGS):
        f = figures[i]
        ratios = [x / b for x, b in zip(f["leader"], base) if b > 0]
        table.append((name, "on" if leader_only else "off",
                      "%.1f ms" % statistics.median(f["leader"]),
                      "%.1f..%.1f ms" % (min(f["leader"]), max(f["leader"])),
                      "%.2f (%.2f..%.2f)" % (statistics.median(ratios), min(ratios),
                                             max(ratios)) if ratios else "-",
                      "%.1f ms" % statistics.median(f["followers"]),
                      "%.1f ms" % statistics.median(f["brannock"])))
    bench.print_table(table)
    print("leader's CPU: its dockerd's and its children's utime+stime over the intervals, less "
          "an idle run as long right after, per interval;\nratio: to one instance with "
          "leader_only off in the same round (median and range of the rounds' ratios); the "
          "followers' engines:\nthe other two managers' engines, summed (without leader_only they "
          "forward each list and encode its answer).")
    sys.stdout.flush()


def run(a, bench):
    """The --managers mode of bench/load/run; `bench` is that script's module, for its helpers."""
    if a.managers != multiswarm.SIZE:
        sys.exit("bench/load/run: --managers takes %d (the swarm the tests build)"
                 % multiswarm.SIZE)
    sizes = sorted(int(s) for s in (a.sizes or "1000").split(","))
    for tool in (a.bin, bench.WRK, multiswarm.IP, dockerd.DOCKERD,
                 dockerd.UNSHARE, dockerd.NSENTER,
                 dockerd.DOCKER):
        if not os.access(tool, os.X_OK):
            sys.exit("bench/load/run: %s not found (build brannock; scripts/install-deps)" % tool)
    if os.geteuid() != 0:
        sys.exit("bench/load/run: --managers needs root (network namespaces, dockerd)")
    signal.signal(signal.SIGALRM, lambda *_: sys.exit("bench/load/run: overall time limit hit"))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench/load/run: terminated"))
    # Creations through a replicated store: 5 a second at worst; the rounds, then as long idle.
    signal.alarm(600 + max(sizes) // 5 + len(sizes) * a.cpu_rounds * len(CONFIGS) * 2 *
                 max(a.cpu_seconds, 30))
    multiswarm.Manager = QuietManager
    status = bench.Status()
    tmp = tempfile.mkdtemp(prefix="bm-", dir="/tmp")
    swarm = multiswarm.Swarm()
    try:
        status("starting three engines and forming the swarm")
        swarm.start()
        swarm.form()
        drain_all(swarm)
        leader = swarm.manager(swarm.leader())
        version = leader.docker("version", "-f", "{{.Server.Version}}")
        status.clear()
        for n in sizes:
            t = time.monotonic()
            created, _ = swarm_engine.resize(
                lambda: bench.UnixHTTPConnection(leader.socket, timeout=120), n,
                progress=lambda done, todo: status("%d services: %d of %d created"
                                                   % (n, done, todo)))
            if created:
                status("%d services: %d created in %.1f s" % (n, created, time.monotonic() - t),
                       final=True)
                # The managers go on with the new services for a while (raft log, snapshots):
                # measured at once, the idle runs would take that work away from the scrapes.
                status("%d services: letting the swarm settle for %d s" % (n, SETTLE_SECONDS))
                time.sleep(SETTLE_SECONDS)
            run_size(a, bench, swarm, leader, tmp, status, n, version)
            now = swarm.leader()
            if now != leader.hostname:
                print("warning: the leader changed during the run, to %s" % now)
                leader = swarm.manager(now)
    except KeyboardInterrupt:
        sys.exit("\nbench/load/run: interrupted")
    finally:
        swarm.close()
        shutil.rmtree(tmp, ignore_errors=True)


def run_size(a, bench, swarm, leader, tmp, status, n, version):
    instances = {}
    try:
        for m in swarm.managers:
            for leader_only in (False, True):
                instances[(m.hostname, leader_only)] = bench.start_brannock(
                    a.bin, tmp, m.socket, "%s-%s" % (m.hostname, "lo" if leader_only else "all"),
                    a.collectors, leader_only=leader_only)
        problems = check_views(bench, swarm, leader, instances, n)
        for problem in problems:
            print("warning: " + problem)
        figures = measure(a, bench, swarm, leader, instances, status, n)
        status.clear()
        report(a, bench, n, leader, figures, version)
    finally:
        for proc, _ in instances.values():
            bench.stop(proc)
