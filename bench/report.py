#!/usr/bin/env python3
"""Turns one run of bench/run into a table and bench/results/latest.json."""
import json
import sys


def main():
    (results_path, gbench_path, cores, cpu, rss_active, rss_before, rss_idle,
     idle_open, out_path) = sys.argv[1:10]
    cores = int(cores)
    runs = [json.loads(line) for line in open(results_path) if line.strip()]
    try:
        gb = json.load(open(gbench_path))["benchmarks"]
    except (OSError, ValueError, KeyError):
        gb = []
    # Median of the repetitions, in microseconds.
    gmed = {}
    for b in gb:
        if b.get("aggregate_name") == "median":
            unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            gmed[b["run_name"]] = b["cpu_time"] * unit

    def run(label, c=32):
        for r in runs:
            if r["label"] == label and r["connections"] == c:
                return r["result"]
        return None

    lines = []
    out = lines.append
    out(f"machine: {cores} cores, {cpu}")
    out("")
    out("| request | conns | req/s | p50 | p99 | errors |")
    out("|---|---:|---:|---:|---:|---:|")
    for r in runs:
        res = r["result"]
        out(f"| {r['label']} | {r['connections']} | {res['rps']:.0f} | "
            f"{res['p50_us']}µs | {res['p99_us']}µs | "
            f"{res['errors'] + res['non2xx'] if 'malformed' not in r['label'] else res['errors']} |")
    out("")
    out("| Google Benchmark (median of 5, CPU time) | µs |")
    out("|---|---:|")
    for name, us in sorted(gmed.items()):
        out(f"| {name} | {us:.2f} |")
    out("")

    targets = []

    def target(name, value, goal, ok):
        targets.append({"target": name, "measured": value, "goal": goal,
                        "met": bool(ok)})

    ml = gmed.get("BM_VerifyMLDSA65")
    secp = gmed.get("BM_Secp256k1Verify")
    ec = gmed.get("BM_VerifyECDSA")
    if ml and secp:
        target("ML-DSA-65 verify / libsecp256k1 verify", round(ml / secp, 3),
               "<= 0.8", ml / secp <= 0.8)
    if ec and secp:
        over = ec / secp - 1
        target("ECDSA verifier overhead over libsecp256k1 (Google Benchmark)",
               f"{over * 100:.1f} %", "< 15 %", over < 0.15)
    health, nginx = run("health"), run("nginx_fixed")
    if health and nginx:
        target("GET /api/health vs nginx fixed body (32 conns)",
               round(health["rps"] / nginx["rps"], 3), ">= 0.8",
               health["rps"] / nginx["rps"] >= 0.8)
    for label, bench in (("ecdsa_valid", ec), ("mldsa_valid", ml)):
        r = run(label, 256) or run(label)
        if r and bench:
            ceiling = cores * 1e6 / bench
            target(f"{label} req/s vs cores x 1/verify ({ceiling:.0f}/s)",
                   round(r["rps"] / ceiling, 3), ">= 0.8",
                   r["rps"] / ceiling >= 0.8)
    ec_file, ec_null = run("ecdsa_valid"), run("ecdsa_log_devnull")
    h_null = run("health_log_devnull")
    if health and h_null:
        target("health req/s, access log to file vs /dev/null",
               round(health["rps"] / h_null["rps"], 3), "~1.0 (log not the bottleneck)",
               health["rps"] / h_null["rps"] >= 0.9)
    if ec_file and ec_null:
        target("ecdsa req/s, access log to file vs /dev/null",
               round(ec_file["rps"] / ec_null["rps"], 3), "~1.0",
               ec_file["rps"] / ec_null["rps"] >= 0.9)
    for alg in ("ecdsa", "mldsa"):
        one, two = run(f"{alg}_cpus_0"), run(f"{alg}_cpus_0,1")
        if one and two:
            target(f"{alg} scaling, server on 2 cores vs 1 (wrk shares the cores)",
                   round(two["rps"] / one["rps"], 3), ">= 1.8",
                   two["rps"] / one["rps"] >= 1.8)
    before, idle = run("health_before_idle"), run("health_with_10k_idle")
    rss_mb = int(rss_idle) / 1024 if rss_idle else None
    if rss_mb is not None:
        target(f"RSS with {idle_open} idle keep-alive connections",
               f"{rss_mb:.1f} MB", "< 100 MB", rss_mb < 100 and int(idle_open) >= 10000)
    if before and idle:
        target("p99 of active clients with 10k idle vs without",
               round(idle["p99_us"] / max(before["p99_us"], 1), 2), "<= 2.0",
               idle["p99_us"] <= 2 * before["p99_us"])

    out("| target | measured | goal | met |")
    out("|---|---|---|---|")
    for t in targets:
        out(f"| {t['target']} | {t['measured']} | {t['goal']} | "
            f"{'yes' if t['met'] else 'no'} |")
    out("")
    out(f"RSS after the load runs: {int(rss_active) / 1024:.1f} MB; "
        f"before idle connections: {int(rss_before) / 1024:.1f} MB")
    print("\n".join(lines))
    json.dump({"machine": {"cores": cores, "cpu": cpu}, "wrk": runs,
               "google_benchmark_median_us": gmed, "targets": targets,
               "rss_kb": {"after_load": int(rss_active),
                          "before_idle": int(rss_before),
                          "with_idle": int(rss_idle)},
               "idle_connections": int(idle_open)},
              open(out_path, "w"), indent=2)


if __name__ == "__main__":
    main()
