"""The metrics stage of deploy/check: the three instances' metrics ports
scraped by Debian's prometheus, load sent through nginx, and what
Prometheus read back compared with the instances' own access logs.

Also the listening sockets of a process, by port, for the check that
without ORVANTA_METRICS_PORT the server listens on its one port only.
"""

import json
import os
import re
import subprocess
import time
import urllib.parse

import harness

METRICS_PORT = 9464  # inside each instance's namespace


def listening_ports(pid):
    """The TCP ports process `pid` listens on (its own network namespace's
    tables, matched to its descriptors by inode)."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(
                os.path.join(fd_dir, fd)))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            lines = open("/proc/%d/net/%s" % (pid, table)).read().splitlines()
        except OSError:
            continue
        for line in lines[1:]:
            f = line.split()
            # local_address rem_address st ... inode (the 10th field)
            if len(f) > 9 and f[3] == "0A" and f[9] in inodes:
                ports.add(int(f[1].rsplit(":", 1)[1], 16))
    return ports


def metrics_address(c, i):
    host = c.addr[i].rsplit(":", 1)[0]
    return "%s:%d" % (host, c.metrics_port[i])


def scrape(addr, text=None):
    """One instance's /metrics as {series: value} (and its text, into the
    list `text` when given)."""
    status, body = harness.http_request("http://%s/metrics" % addr)
    if status != 200:
        raise OSError("GET /metrics: %d" % status)
    if text is not None:
        text.append(body)
    out = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            out[series] = float(value)
    return out


def verify_requests(series):
    return sum(v for k, v in series.items()
               if k.startswith('orvanta_http_requests_total{route="verify"'))


def query(url, promql):
    """An instant query through Prometheus's HTTP API: the vector's samples
    as [(labels, value)]."""
    status, body = harness.http_request(
        url + "/api/v1/query?query=" + urllib.parse.quote(promql))
    doc = json.loads(body)
    if status != 200 or doc.get("status") != "success":
        raise OSError("query %s: %d %s" % (promql, status, body[:200]))
    return [(r["metric"], float(r["value"][1]))
            for r in doc["data"]["result"]]


def stage_metrics(c, Fail, run, must, load, counts):
    missing = [i for i in (1, 2, 3)
               if c.metrics_port[i] not in listening_ports(c.ipid[i].pid)]
    if missing:
        c.skip("the metrics stage",
               "this binary does not serve ORVANTA_METRICS_PORT (instances "
               "%s listen only on %s)" % (
                   " ".join(map(str, missing)),
                   sorted(listening_ports(c.ipid[missing[0]].pid))))
        return
    t0 = time.monotonic()
    for i in (1, 2, 3):
        ports = listening_ports(c.ipid[i].pid)
        want = {int(c.addr[i].rsplit(":", 1)[1]), c.metrics_port[i]}
        if ports != want:
            raise Fail("instance %d listens on %s, want %s" %
                       (i, sorted(ports), sorted(want)))
    d = c.path("prometheus")
    os.makedirs(d)
    port = harness.free_port()
    targets = [metrics_address(c, i) for i in (1, 2, 3)]
    with open(os.path.join(d, "prometheus.yml"), "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "scrape_configs:\n  - job_name: orvanta\n"
                "    static_configs:\n      - targets: [%s]\n" %
                ", ".join('"%s"' % t for t in targets))
    log = open(os.path.join(d, "out.log"), "wb")
    prom = c.start(["prometheus", "--config.file",
                    os.path.join(d, "prometheus.yml"), "--storage.tsdb.path",
                    os.path.join(d, "data"), "--web.listen-address",
                    "127.0.0.1:%d" % port, "--log.level", "warn"],
                   stdin=subprocess.DEVNULL, stdout=log,
                   stderr=subprocess.STDOUT)
    log.close()
    url = "http://127.0.0.1:%d" % port
    version = must(["prometheus", "--version"], "prometheus --version")
    m = re.search(r"version (\S+)", version)
    version = "prometheus " + (m.group(1) if m else "(version unknown)")

    def wait(what, cond, seconds):
        deadline = time.monotonic() + seconds
        last = None
        while time.monotonic() < deadline:
            if prom.poll() is not None:
                break
            try:
                last = cond()
                if last:
                    return last
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.25)
        tail = open(os.path.join(d, "out.log"), "rb").read().decode(
            "utf-8", "replace").splitlines()[-5:]
        raise Fail("prometheus: %s (last %r): %s" % (what, last,
                                                     "\n".join(tail)))

    def per_instance(promql):
        got = {s["instance"]: v for s, v in query(url, promql)}
        return [got.get(t) for t in targets]

    wait("ready", lambda: harness.http_request(url + "/-/ready")[0] == 200,
         30)
    wait("all three targets up",
         lambda: per_instance("up") == [1, 1, 1], 20)
    # Where each instance's count of verify requests stands before the load,
    # by the access log and by Prometheus, once Prometheus has caught up
    # with the instance's own /metrics.
    logs_before = counts(c)
    direct = [verify_requests(scrape(t)) for t in targets]
    base = wait("a scrape of the counts before the load", lambda: (
        lambda got: got if got == direct else None)(per_instance(
            'sum by (instance) (orvanta_http_requests_total{route="verify"})'
            ' or on(instance) (0 * up)')), 20)

    status, out = load(c, 2100)
    if status != 0:
        raise Fail("load through nginx: %s" % out)
    logs_after = counts(c)
    logged = [a - b for a, b in zip(logs_after, logs_before)]
    texts = []
    scraped = [scrape(t, texts) for t in targets]
    direct = [verify_requests(s) - b for s, b in zip(scraped, base)]
    if direct != logged:
        raise Fail("verify requests on /metrics %s, in the access logs %s" %
                   (direct, logged))
    # Each verification's request is timed under its algorithm; promtool
    # finds nothing to say of any scrape.
    for t, series, text in zip(targets, scraped, texts):
        for alg in ("ecdsa", "ml-dsa65"):
            verdicts = sum(v for k, v in series.items() if k.startswith(
                'orvanta_verifications_total{algorithm="%s",' % alg))
            timed = series.get('orvanta_verify_duration_seconds_count'
                               '{algorithm="%s"}' % alg)
            if timed != verdicts:
                raise Fail("%s: %s verifications %s, timed %s" %
                           (t, alg, verdicts, timed))
        for name in ("process_cpu_seconds_total", "process_open_fds",
                     "process_start_time_seconds",
                     "orvanta_connections_accepted_total",
                     "orvanta_budget_limit_bytes"):
            if not series.get(name, 0) > 0:
                raise Fail("%s: %s is %s" % (t, name, series.get(name)))
        lint = subprocess.run(["promtool", "check", "metrics"], input=text,
                              capture_output=True, timeout=30)
        if lint.returncode != 0 or lint.stdout.strip() or \
                lint.stderr.strip():
            raise Fail("promtool check metrics on %s: %s%s" % (
                t, lint.stdout.decode(), lint.stderr.decode()))
    got = wait("the load's verify requests, as logged %s" % logged, lambda: (
        lambda g: g if g == logged else None)([
            v - b for v, b in zip(per_instance(
                'sum by (instance) (orvanta_http_requests_total'
                '{route="verify"})'), base)]), 20)
    rate = sum(v for _, v in query(
        url, "sum(rate(orvanta_verifications_total[15s]))"))
    results = {s.get("result"): v for s, v in query(
        url, "sum by (result) (orvanta_verifications_total)")}
    buckets = query(url, 'histogram_quantile(0.99, sum by (le) (rate('
                         'orvanta_request_duration_seconds_bucket'
                         '{route="verify"}[15s])))')
    p99 = buckets[0][1] if buckets else float("nan")
    if not rate > 0:
        raise Fail("prometheus reads no verification rate: %r" % rate)
    for i in (1, 2, 3):
        if re.search(r"^[0-9/]+ [0-9:]+ [A-Z]+ /metrics[ ?]",
                     open(c.path("instance%d.log" % i)).read(), re.M):
            raise Fail("instance %d logged a scrape" % i)
    builds = per_instance("orvanta_build_info")
    if builds != [1, 1, 1]:
        raise Fail("prometheus reads orvanta_build_info %s" % builds)
    c.ok("%s scraped the three metrics ports (%s) every 1 s; after 2100 "
         "mixed requests through nginx its verify requests per instance "
         "%s equal the access logs' and /metrics; verification rate %.0f/s "
         "over 15 s, totals by result %s, verify p99 %.2f ms; no scrape in "
         "the access logs; each scrape times every verification under its "
         "algorithm, has the process family, and promtool check metrics "
         "is clean" % (
             version, " ".join(targets), got, rate,
             " ".join("%s=%d" % kv for kv in sorted(results.items())),
             p99 * 1e3))
    c.stop(prom)
    c.say("metrics stage took %.0f s" % (time.monotonic() - t0))
