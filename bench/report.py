#!/usr/bin/env python3
"""Turns one run of bench/run into tables and bench/results/latest.json.

  report.py RESULTS.jsonl GBENCH.json OUT.json

RESULTS.jsonl holds one JSON record per line, each with a "kind": machine,
wrk (one wrk run, with the CPU ticks of the measured processes), rss, idle,
idle_end, syscalls (strace -c counts over a fixed number of requests),
allocs_startup, allocs, peer (whether the Node peer ran, or why not),
saturation (the side connection's latency beside the saturating load),
elapsed. Figures over repeated runs are medians.

The capacity model at the end takes its per-core figures from CPU time per
request, its proxy cores from build/deploy-check/proxy.json when deploy/check
has written it (nginx's CPU time per proxied request), and holds them
against deploy/k8s/hpa.yaml's.
"""
import json
import math
import os
import re
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROXY_JSON = os.path.join(ROOT, "build", "deploy-check", "proxy.json")
HPA_YAML = os.path.join(ROOT, "deploy", "k8s", "hpa.yaml")
DEPLOYMENT_YAML = os.path.join(ROOT, "deploy", "k8s", "deployment.yaml")

# The small file's size (bench/run writes it).
SMALL_BYTES = 111
# Order of the request kinds in the req/s table.
KINDS = ["nginx_fixed", "h2o_fixed", "health", "nginx_static_small",
         "h2o_static_small", "static_small", "ecdsa_valid", "ecdsa_invalid",
         "mldsa_valid", "mldsa_invalid", "peer_ecdsa_valid",
         "peer_mldsa_valid", "malformed", "nginx_close",
         "h2o_close", "health_close"]


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def fmt(x, form=".1f", unit=""):
    return "-" if x is None else f"{x:{form}}{unit}"


def keys_table(runs, gbench, clk, cores, out):
    """The keys phase: server CPU per verify over few keys and over many,
    medians of the rounds, against the in-process verify. Prints its tables
    and returns its rows of the targets table (met None: no goal)."""
    targets = []
    if not runs:
        return targets

    def target(name, value, goal, met):
        targets.append({"target": name, "measured": value, "goal": goal,
                        "met": met})
    gmed = gbench[0]["median_us"] if gbench else {}
    cold = {"ecdsa": gmed.get("BM_VerifyECDSACold"),
            "ml-dsa65": gmed.get("BM_VerifyMLDSA65Cold")}
    cpu, rps = {}, {}
    for r in runs:
        n = r["result"]["requests"]
        key = (r["alg"], r["keys"])
        if n:
            cpu.setdefault(key, []).append(r["cpu_ticks"] / clk * 1e6 / n)
        rps.setdefault(key, []).append(r["result"]["rps"])
    out(f"| keys in turn ({runs[0]['connections']} conns, median of the "
        f"rounds) | req/s | server CPU/verify | ÷ cold in-process verify | "
        f"errors |")
    out("|---|---:|---:|---:|---:|")
    for alg, keys in sorted(cpu, key=lambda k: (k[0], k[1])):
        c = median(cpu[(alg, keys)])
        errors = sum(r["result"]["errors"] + r["result"]["non2xx"]
                     for r in runs if (r["alg"], r["keys"]) == (alg, keys))
        ratio = f"{c / cold[alg]:.2f}" if cold[alg] else "-"
        out(f"| {alg}, {keys} keys | {median(rps[(alg, keys)]):.0f} | "
            f"{c:.1f} µs | {ratio} | {errors} |")
    out("")
    if gmed:
        out("| in-process verify (median of 5, CPU time) | µs |")
        out("|---|---:|")
        for name, us in sorted(gmed.items()):
            out(f"| {name} | {us:.2f} |")
        out("")
    many = max(k for _, k in cpu)
    for alg, name, goal in (("ml-dsa65", "ML-DSA-65", 1.25),
                            ("ecdsa", "ECDSA", None)):
        few_cpu = median(cpu.get((alg, 8), []))
        many_cpu = median(cpu.get((alg, many), []))
        if few_cpu and many_cpu:
            x = many_cpu / few_cpu
            label = (f"server CPU per {name} verify, {many} keys in turn ÷ "
                     f"8 keys in turn")
            measured = f"{x:.2f} ({many_cpu:.1f} / {few_cpu:.1f} µs)"
            if goal is None:
                target(label, measured, "-", None)
            else:
                target(label, measured, f">= {goal}", x >= goal)
        many_rps = median(rps.get((alg, many), []))
        if many_rps and cold[alg]:
            limit = cores * 1e6 / cold[alg]
            target(f"{alg} req/s over {many} keys ÷ crypto limit ({cores} "
                   f"cores ÷ cold in-process verify {cold[alg]:.1f} µs = "
                   f"{limit:.0f}/s)", f"{many_rps / limit:.2f} "
                   f"({many_rps:.0f} / {limit:.0f})", "-", None)
    return targets


def vector_backends(gmed, out):
    """One line on the AVX-512 kernels against the AVX2 ones."""
    pairs = []
    for name, us in gmed.items():
        if name.endswith("/avx512"):
            base = name[:-len("/avx512")]
            if base + "/avx2" in gmed:
                pairs.append((base, gmed[base + "/avx2"], us))
    if not pairs:
        out("AVX-512 against AVX2: no rows of both backends (this CPU lacks "
            "AVX-512VL, or the kernel benchmarks did not run)")
        out("")
        return
    pairs.sort(key=lambda p: p[2] / p[1])
    parts = ", ".join(f"{b} {a2:.3f} → {a5:.3f} µs (×{a2 / a5:.2f})"
                      for b, a2, a5 in pairs)
    out(f"AVX-512 against AVX2 (ML-DSA-65 kernels, AVX2 → AVX-512 CPU time): "
        f"{parts}. In src/signature/mldsa65/kernels.cc the AVX-512 backend "
        f"is the AVX2 one with the 4-way Keccak permutation replaced, so the "
        f"other ratios show the sitting's noise.")
    out("")


def saturation(rec, of, med, out):
    conns = rec["connections"]
    rows = of("ecdsa_saturated", conns)
    alone, loaded = rec["side_alone"], rec["side_loaded"]
    line = (f"saturation: ECDSA at {conns} connections, 4 × the "
            f"{rec['saturating_connections']} that reach 90 % of the best "
            f"ECDSA req/s")
    if rows:
        line += (f": {med('ecdsa_saturated', 'rps', conns):.0f} req/s, p50 "
                 f"{med('ecdsa_saturated', 'p50_us', conns) / 1e3:.2f} ms, "
                 f"p99 {med('ecdsa_saturated', 'p99_us', conns) / 1e3:.2f} ms")
    out(line + ".")
    out(f"health on one side connection meanwhile: p50 "
        f"{loaded['p50_us'] / 1e3:.2f} ms, p99 {loaded['p99_us'] / 1e3:.2f} "
        f"ms, max {loaded['max_us'] / 1e3:.2f} ms over {loaded['requests']} "
        f"requests ({loaded['non200']} not 200); with the server idle p50 "
        f"{alone['p50_us'] / 1e3:.2f} ms, p99 {alone['p99_us'] / 1e3:.2f} ms "
        f"(a Python client: its own overhead is in both)")
    out("")


def k8s_figures():
    """The per-core figures and range of deploy/k8s/hpa.yaml, and the pods'
    CPU limit, read as text (no YAML library needed)."""
    try:
        hpa = open(HPA_YAML).read()
        dep = open(DEPLOYMENT_YAML).read()
    except OSError:
        return None
    def num(pattern, text):
        m = re.search(pattern, text, re.M)
        return float(m.group(1)) if m else None
    limits = dep[dep.find("limits:"):]
    return {"ecdsa": num(r'ecdsa-per-core: "(\d+)"', hpa),
            "mldsa": num(r'mldsa65-per-core: "(\d+)"', hpa),
            "target": num(r'target-per-second: "(\d+)"', hpa),
            "max": num(r"^\s*maxReplicas: (\d+)", hpa),
            "util": num(r"averageUtilization: (\d+)", hpa),
            "cpu": num(r'cpu: "?(\d+)"?', limits)}


def capacity(cpu, out):
    """The capacity model's per-core figures from CPU time per request."""
    rows = []
    for label, what in (("ecdsa_valid", "ECDSA verifications"),
                        ("mldsa_valid", "ML-DSA-65 verifications"),
                        ("health_close", "new connections (health, "
                                         "Connection: close)"),
                        ("health", "kept-alive health requests")):
        us = cpu(label)
        if us:
            rows.append((label, what, us, 1e6 / us))
    if not rows:
        return
    k8s = k8s_figures() or {}
    target = k8s.get("target") or 1e6
    util = (k8s.get("util") or 70) / 100
    pod_cpus = k8s.get("cpu") or 2
    out(f"| capacity model, per core from CPU time per request | CPU/request "
        f"| per core | cores for {target:,.0f}/s at {util:.0%} | pods of "
        f"{pod_cpus:.0f} CPUs |")
    out("|---|---:|---:|---:|---:|")
    per_core = {}
    for label, what, us, rate in rows:
        per_core[label] = rate
        cores = target / (rate * util)
        out(f"| {what} | {us:.1f} µs | {rate:,.0f}/s | {cores:.0f} | "
            f"{math.ceil(target / (rate * pod_cpus * util))} |")
    out("")
    if k8s.get("ecdsa") and "ecdsa_valid" in per_core:
        drift = per_core["ecdsa_valid"] / k8s["ecdsa"] - 1
        # The range is sized for the costlier algorithm.
        want = math.ceil(target / (min(k8s["ecdsa"], k8s["mldsa"] or
                                       k8s["ecdsa"]) * pod_cpus * util))
        out(f"deploy/k8s/hpa.yaml plans {k8s['ecdsa']:,.0f} ECDSA/s and "
            f"{k8s['mldsa']:,.0f} ML-DSA-65/s per core and maxReplicas "
            f"{k8s['max']:.0f} (the model gives {want}); this sitting "
            f"measures {per_core['ecdsa_valid']:,.0f} ECDSA/s per core "
            f"({drift:+.0%})" + (
                f" and {per_core['mldsa_valid']:,.0f} ML-DSA-65/s"
                if "mldsa_valid" in per_core else ""))
    try:
        proxy = json.load(open(PROXY_JSON))
    except (OSError, ValueError):
        proxy = None
    if proxy:
        parts = []
        for kind, us in sorted(proxy["nginx_cpu_us_per_request"].items()):
            parts.append(f"{kind} {us:.1f} µs → {target * us / 1e6 / util:.0f}"
                         f" cores")
        out(f"proxy cores (nginx CPU per proxied request, measured by "
            f"deploy/check through {proxy['path']}; cores for {target:,.0f}/s "
            f"at {util:.0%}): " + ", ".join(parts))
    else:
        out("proxy cores: not measured (run deploy/check first; it writes "
            "build/deploy-check/proxy.json)")
    out("")


def main():
    results_path, gbench_path, out_path = sys.argv[1:4]
    recs = [json.loads(line) for line in open(results_path) if line.strip()]
    machine = next(r for r in recs if r["kind"] == "machine")
    clk = machine["clk_tck"]
    # The connections of the loads run in alternation, and the cores the
    # server has (half the machine on split cores).
    A = machine.get("alt_connections", 32)
    server_cores = len(machine.get("server_cpus") or []) or machine["cores"]
    try:
        gb = json.load(open(gbench_path))["benchmarks"]
    except (OSError, ValueError, KeyError):
        gb = []
    # Median of the repetitions, in microseconds of CPU time.
    gmed = {}
    for b in gb:
        if b.get("aggregate_name") == "median":
            unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            gmed[b["run_name"]] = b["cpu_time"] * unit

    runs = [r for r in recs if r["kind"] == "wrk"]
    for r in runs:
        n = r["result"]["requests"]
        r["cpu_us_per_request"] = (r["cpu_ticks"] / clk * 1e6 / n) if n else None

    def of(label, c=A):
        return [r for r in runs if r["label"] == label and r["connections"] == c]

    def med(label, field, c=A):
        return median([r["result"][field] if field in r["result"] else r[field]
                       for r in of(label, c)])

    def cpu(label, c=A):
        return median([r["cpu_us_per_request"] for r in of(label, c)])

    def by_round(label):
        return {r["round"]: r["cpu_us_per_request"] for r in of(label)
                if r["round"] > 0}

    def extra(kind):
        return [r for r in recs if r["kind"] == kind]

    lines = []
    out = lines.append
    out(f"machine: {machine['cores']} cores, {machine['cpu']}; "
        f"load average at the start {machine['loadavg']}; wrk runs of "
        f"{machine['duration_s']} s")
    if "mode" in machine:
        out(f"{machine['mode']}; server binary {machine.get('binary', '')}")
    out("")

    # Requests per second, latency and CPU per request, medians over runs.
    groups = []
    for r in runs:
        key = (r["label"], r["connections"])
        if key not in groups:
            groups.append(key)

    seen = {key: i for i, key in enumerate(groups)}

    def order(key):
        label, c = key
        if label in KINDS:
            return (0, c, KINDS.index(label))
        return (1, seen[key], 0)

    groups.sort(key=order)
    if groups:
        out("| request | conns | runs | req/s | p50 | p99 | server CPU/request | errors |")
        out("|---|---:|---:|---:|---:|---:|---:|---:|")
    for label, c in groups:
        rs = of(label, c)
        errors = sum(r["result"]["errors"] for r in rs)
        if label != "malformed":
            errors += sum(r["result"]["non2xx"] for r in rs)
        out(f"| {label} | {c} | {len(rs)} | {med(label, 'rps', c):.0f} | "
            f"{med(label, 'p50_us', c):.0f}µs | {med(label, 'p99_us', c):.0f}µs | "
            f"{fmt(cpu(label, c), '.1f', ' µs')} | {errors} |")
    if groups:
        out("")
        out("server CPU/request: user + system time of all the server's threads "
            "(nginx, h2o, the Node peer: master and workers) over the run, "
            "divided by the requests wrk completed")
        out("")

    # CPU per request of the loads run in alternation.
    rows = []
    for label in ("nginx_fixed", "h2o_fixed", "health", "nginx_static_small",
                  "h2o_static_small", "static_small", "ecdsa_valid",
                  "peer_ecdsa_valid", "mldsa_valid", "peer_mldsa_valid",
                  "nginx_close", "h2o_close", "health_close",
                  "ecdsa_cpus_0", "ecdsa_cpus_0,1"):
        rounds = by_round(label)
        if rounds:
            rows.append((label, rounds))
    health_rounds = by_round("health")
    net = {}
    for label in ("ecdsa_valid", "mldsa_valid"):
        rounds = by_round(label)
        diff = {k: v - health_rounds[k] for k, v in rounds.items()
                if k in health_rounds and v is not None
                and health_rounds[k] is not None}
        if diff:
            net[label] = median(diff.values())
            rows.append((f"{label} − health (same round)", diff))
    if rows:
        nrounds = max(max(r) for _, r in rows)
        out(f"| CPU per request, {A} conns (µs) | "
            + " | ".join(f"round {i}" for i in range(1, nrounds + 1))
            + " | median |")
        out("|---|" + "---:|" * (nrounds + 1))
        for label, rounds in rows:
            out(f"| {label} | "
                + " | ".join(fmt(rounds.get(i)) for i in range(1, nrounds + 1))
                + f" | {fmt(median(rounds.values()))} |")
        out("")

    # System calls per kept-alive request.
    sys_runs = {r["label"]: r for r in extra("syscalls")}
    per_req = {}
    for label, r in sys_runs.items():
        per_req[label] = {k: v / r["requests"] for k, v in r["calls"].items()}
    if sys_runs:
        names = sorted({k for r in per_req.values() for k in r},
                       key=lambda k: -max(r.get(k, 0) for r in per_req.values()))
        labels = list(sys_runs)
        n = next(iter(sys_runs.values()))["requests"]
        out(f"| system calls per kept-alive request (strace -c, {n} requests "
            f"on 8 open connections) | " + " | ".join(labels) + " |")
        out("|---|" + "---:|" * len(labels))
        for k in names:
            out(f"| {k} | " + " | ".join(
                f"{per_req[l].get(k, 0):.2f}" for l in labels) + " |")
        out("| total | " + " | ".join(
            f"{sum(per_req[l].values()):.2f}" for l in labels) + " |")
        out("")

    # Heap allocations per kept-alive request.
    startup = extra("allocs_startup")
    allocs = extra("allocs")
    if allocs:
        out(f"| heap allocations per kept-alive request "
            f"({allocs[0]['result']['requests']} requests on 8 open connections) "
            f"| allocations | frees | bytes requested |")
        out("|---|---:|---:|---:|")
        for a in allocs:
            r = a["result"]
            n = r["requests"]
            out(f"| {a['label']} | {r['allocs'] / n:.2f} | {r['frees'] / n:.2f} | "
                f"{r['bytes'] / n:.0f} |")
        out("")
    if startup:
        s = startup[0]
        out(f"allocations at start-up (to the listening port open): {s['allocs']} "
            f"({s['bytes']} bytes), {s['allocs'] - s['frees']} still held")
        out("")

    if gmed:
        out("| Google Benchmark (median of 5, CPU time) | µs |")
        out("|---|---:|")
        for name, us in sorted(gmed.items()):
            out(f"| {name} | {us:.2f} |")
        out("")
        vector_backends(gmed, out)

    sat = extra("saturation")
    if sat:
        saturation(sat[0], of, med, out)
    capacity(cpu, out)

    targets = []

    def target(name, value, goal, ok):
        targets.append({"target": name, "measured": value, "goal": goal,
                        "met": bool(ok)})

    ml = gmed.get("BM_VerifyMLDSA65")
    secp = gmed.get("BM_Secp256k1Verify")
    ec = gmed.get("BM_VerifyECDSA")
    h_cpu, n_cpu = cpu("health"), cpu("nginx_fixed")
    if h_cpu and n_cpu:
        x = h_cpu / n_cpu
        target("server CPU per GET /api/health ÷ nginx CPU per fixed answer",
               f"{x:.2f} ({h_cpu:.1f} / {n_cpu:.1f} µs)", "<= 1.2", x <= 1.2)
    for label, bench, name in (("ecdsa_valid", ec, "ECDSA", ),
                               ("mldsa_valid", ml, "ML-DSA-65")):
        bm = "BM_VerifyECDSA" if label == "ecdsa_valid" else "BM_VerifyMLDSA65"
        if label in net and bench:
            x = net[label] / bench
            target(f"(CPU per {name} request − CPU per health request) ÷ {bm}",
                   f"{x:.2f} ({net[label]:.1f} / {bench:.1f} µs)", "<= 1.15",
                   x <= 1.15)
    one, two = cpu("ecdsa_cpus_0"), cpu("ecdsa_cpus_0,1")
    if one and two:
        x = two / one
        target("CPU per ECDSA request, 2 loops ÷ server pinned to 1 core",
               f"{x:.2f} ({two:.1f} / {one:.1f} µs)", "<= 1.1", x <= 1.1)
    h_rps, n_rps = med("health", "rps"), med("nginx_fixed", "rps")
    if h_rps and n_rps:
        x = h_rps / n_rps
        target(f"GET /api/health req/s ÷ nginx req/s, {A} connections",
               f"{x:.2f} ({h_rps:.0f} / {n_rps:.0f})", ">= 0.8", x >= 0.8)
    if "health" in per_req and "nginx_fixed" in per_req:
        h = sum(per_req["health"].values())
        n = sum(per_req["nginx_fixed"].values())
        target("system calls per kept-alive health request",
               f"{h:.2f}", f"<= {n:.2f} + 1 = {n + 1:.2f} (nginx + log line)",
               h <= n + 1)
    if ml and secp:
        target("BM_VerifyMLDSA65 ÷ BM_Secp256k1Verify",
               f"{ml / secp:.3f}", "<= 0.7", ml / secp <= 0.7)
    # The rows of the split-cores comparison (medians of the alternation).
    def better(*labels):
        rates = [(med(l, "rps"), l) for l in labels]
        rates = [(r, l) for r, l in rates if r]
        return max(rates) if rates else (None, None)

    for label, refs, name, goal in (
            ("health", ("nginx_fixed", "h2o_fixed"),
             "GET /api/health req/s ÷ the better of nginx and h2o", 1.1),
            ("static_small", ("nginx_static_small", "h2o_static_small"),
             f"GET of a {SMALL_BYTES}-byte file req/s ÷ the better of nginx "
             "and h2o", 0.9),
            ("health_close", ("nginx_close",),
             "GET /api/health with Connection: close req/s ÷ nginx", 1.0)):
        mine, (ref, ref_label) = med(label, "rps"), better(*refs)
        if mine and ref:
            x = mine / ref
            target(f"{name}, {A} connections", f"{x:.2f} ({mine:.0f} / "
                   f"{ref:.0f} {ref_label})", f">= {goal}", x >= goal)
    for label, bench, bm, goal in (("ecdsa_valid", ec, "BM_VerifyECDSA", 0.8),
                                   ("mldsa_valid", ml, "BM_VerifyMLDSA65",
                                    0.65)):
        rps = med(label, "rps")
        if rps and bench:
            limit = server_cores * 1e6 / bench
            x = rps / limit
            target(f"{label} req/s ÷ crypto limit ({server_cores} cores ÷ "
                   f"{bm} {bench:.1f} µs = {limit:.0f}/s), {A} connections",
                   f"{x:.2f} ({rps:.0f} / {limit:.0f})", f">= {goal}",
                   x >= goal)
    peer = (extra("peer") or [{"measured": False,
                               "reason": "the load phase did not run"}])[0]
    for label in ("ecdsa_valid", "mldsa_valid"):
        mine, theirs = med(label, "rps"), med("peer_" + label, "rps")
        if mine and theirs:
            x = mine / theirs
            target(f"{label} req/s ÷ the Node peer ({peer['workers']} "
                   f"workers on the server's cores), {A} connections",
                   f"{x:.1f} ({mine:.0f} / {theirs:.0f})", ">= 30", x >= 30)
        elif mine:
            why = peer.get("reason") or "no peer figures in this sitting"
            targets.append({"target": f"{label} req/s ÷ the Node peer",
                            "measured": f"not measured: {why}",
                            "goal": ">= 30", "met": None})
    if "health" in per_req and "nginx_fixed" in per_req:
        h = sum(per_req["health"].values())
        n = sum(per_req["nginx_fixed"].values())
        target("system calls per kept-alive health request ÷ nginx's + 0.5",
               f"{h:.2f}", f"<= {n:.2f} + 0.5 = {n + 0.5:.2f}", h <= n + 0.5)
    idle = extra("idle")
    if idle:
        rss_mb = idle[0]["rss_kb"] / 1024
        target(f"RSS with {idle[0]['open']} idle keep-alive connections",
               f"{rss_mb:.1f} MB", "<= 50 MB",
               rss_mb <= 50 and idle[0]["open"] >= 10000)
    # Checks kept from earlier runs of this table.
    if ec and secp:
        over = ec / secp - 1
        target("ECDSA verifier overhead over libsecp256k1 (Google Benchmark)",
               f"{over * 100:.1f} %", "< 15 %", over < 0.15)
    for label, bench in (("ecdsa_valid", ec), ("mldsa_valid", ml)):
        rps = med(label, "rps", 256) or med(label, "rps")
        if rps and bench and not machine.get("split"):
            ceiling = machine["cores"] * 1e6 / bench
            target(f"{label} req/s vs cores x 1/verify ({ceiling:.0f}/s; "
                   f"wrk shares the cores)",
                   round(rps / ceiling, 3), ">= 0.8", rps / ceiling >= 0.8)
    for label in ("health", "ecdsa_valid"):
        short = label.split("_")[0]
        f_rps, n_rps = med(label, "rps"), med(f"{short}_log_devnull", "rps")
        if f_rps and n_rps:
            target(f"{short} req/s, access log to a file vs /dev/null",
                   round(f_rps / n_rps, 3), ">= 0.9 (log not the bottleneck)",
                   f_rps / n_rps >= 0.9)
    for alg in ("ecdsa", "mldsa"):
        r1, r2 = med(f"{alg}_cpus_0", "rps"), med(f"{alg}_cpus_0,1", "rps")
        if r1 and r2:
            target(f"{alg} req/s, server on 2 cores vs 1 (wrk shares the cores)",
                   round(r2 / r1, 3), ">= 1.8", r2 / r1 >= 1.8)
    before, with_idle = med("health_before_idle", "p99_us"), med("health_with_idle", "p99_us")
    if before and with_idle:
        target("p99 of active clients with the idle connections vs without",
               round(with_idle / max(before, 1), 2), "<= 2.0",
               with_idle <= 2 * before)

    targets += keys_table(extra("keys_wrk"), extra("keys_gbench"), clk,
                          server_cores, out)

    if targets:
        out("| target | measured | goal | met |")
        out("|---|---|---|---|")
        for t in targets:
            out(f"| {t['target']} | {t['measured']} | {t['goal']} | "
                f"{'-' if t['met'] is None else 'yes' if t['met'] else 'no'} |")
        out("")
    rss = {r["label"]: r["kb"] for r in extra("rss")}
    notes = []
    if "after_load" in rss:
        notes.append(f"RSS after the load runs: {rss['after_load'] / 1024:.1f} MB")
    if "before_idle" in rss:
        notes.append(f"before the idle connections: {rss['before_idle'] / 1024:.1f} MB")
    end = extra("idle_end")
    if end:
        notes.append(f"connections established at the end of the idle phase: "
                     f"{end[0]['established']}")
    if notes:
        out("; ".join(notes))
    elapsed = extra("elapsed")
    if elapsed:
        out(f"bench/run took {elapsed[0]['seconds']} s")
    print("\n".join(lines))
    json.dump({"machine": machine, "wrk": runs, "google_benchmark_median_us": gmed,
               "cpu_us_per_request_median": {
                   f"{l}@{c}": cpu(l, c) for l, c in groups},
               "syscalls": list(sys_runs.values()),
               "keys_wrk": extra("keys_wrk"),
               "allocations": {"startup": startup, "per_kind": allocs},
               "idle": idle, "idle_end": end, "rss_kb": rss,
               "targets": targets},
              open(out_path, "w"), indent=2)


if __name__ == "__main__":
    main()
