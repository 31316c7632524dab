"""The container stages of deploy/check: deploy/Dockerfile built with podman
and run, then deploy/k8s played on podman.

The Dockerfile names debian:12-slim and stays as real users build it. Here
that base is made locally once (debootstrap --variant=minbase bookworm, kept
as a tar under build/container-base/ and made again when missing) and
imported as localhost/debian:12-slim, which the Dockerfile's FROM resolves to
under --pull=never. Nothing is pulled from a registry.

podman runs with the flags this kind of machine needs: runc (crun refuses a
hybrid cgroup layout), cgroupfs (no systemd), host networking for the build
and the single container, and limits lowered to what this process has
(raising one inside the sandbox is refused). Every container and pod made
here has a name given here and is removed on exit, also on failure.
"""

import http.client
import json
import os
import re
import subprocess
import sys
import time

import harness

ROOT = harness.ROOT
BASE_TAG = "localhost/debian:12-slim"
IMAGE = "localhost/orvanta:check"
BASE_DIR = os.path.join(ROOT, "build", "container-base")
BASE_TAR = os.path.join(BASE_DIR, "debian-12-minbase.tar")
BASE_ID = os.path.join(BASE_DIR, "image-id")
PODMAN = ["podman", "--runtime", "runc", "--cgroup-manager", "cgroupfs"]
# Names on the PATH that would mean a compiler or assembler in the image.
COMPILERS = ["cc", "c++", "gcc", "g++", "gcc-12", "g++-12", "cpp", "cpp-12",
             "clang", "clang++", "as", "ld", "ld.bfd", "tcc", "cmake",
             "ninja"]


def limits():
    """--ulimit values no higher than this process's own: nofile at its soft
    limit, nproc at 4096 (runc here refuses nproc even at the current hard
    limit, and allows it lowered)."""
    import resource
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    nproc = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    if nproc == resource.RLIM_INFINITY or nproc > 4096:
        nproc = 4096
    return ["nofile=%d:%d" % (nofile, nofile), "nproc=%d:%d" % (nproc, nproc)]


def cgroup_limits(pid):
    """The memory limit in bytes and the CPU quota and period in us that the
    kernel applies to process pid (cgroup v1 or v2), or None where the files
    cannot be read."""
    paths = {}
    for line in open("/proc/%d/cgroup" % pid).read().splitlines():
        _, controllers, path = line.split(":", 2)
        for name in controllers.split(",") if controllers else [""]:
            paths[name] = path
    base = "/sys/fs/cgroup"
    try:
        if "memory" in paths and "cpu" in paths:
            mem = open("%s/memory%s/memory.limit_in_bytes" %
                       (base, paths["memory"])).read()
            quota = open("%s/cpu%s/cpu.cfs_quota_us" %
                         (base, paths["cpu"])).read()
            period = open("%s/cpu%s/cpu.cfs_period_us" %
                          (base, paths["cpu"])).read()
            return int(mem), int(quota), int(period)
        d = base + paths[""]
        quota, period = open(d + "/cpu.max").read().split()
        return int(open(d + "/memory.max").read()), int(quota), int(period)
    except (OSError, KeyError, ValueError):
        return None


def podman_cannot_run(run):
    """Why podman cannot run at all here, or None."""
    if os.geteuid() != 0:
        return ("not root (the base is made with debootstrap and the "
                "containers run with runc and cgroupfs as root)")
    status, out = run(PODMAN + ["info", "--format", "{{.Host.OCIRuntime.Name}}"],
                      timeout=60)
    if status != 0:
        return "podman info failed: %s" % out.strip()[-300:]
    return None


def sign_bodies(c, must):
    """One valid and one invalid body of each algorithm, made by tools/sign:
    the invalid one has its payload changed after signing."""
    bodies = {}
    for algo in ("ecdsa", "ml-dsa65"):
        payload = '{"deploy": "check", "algorithm": "%s"}' % algo
        body = must([os.path.join(ROOT, "tools", "sign"), "--type", algo,
                     payload], "tools/sign --type " + algo).strip()
        assert body.count(payload) == 1, body
        bodies[algo + " valid"] = (body.encode(), True)
        bodies[algo + " invalid"] = (
            body.replace(payload, payload.replace("check", "chock")).encode(),
            False)
    return bodies


def verify_all(url, bodies, reference_url):
    """Posts each body to url; each verdict must be the expected one and the
    answer byte for byte the installed binary's (at reference_url). Returns
    a problem or None."""
    for name, (body, want) in bodies.items():
        status, got = harness.http_request(url + "/api/verify", "POST", body)
        ref_status, ref = harness.http_request(
            reference_url + "/api/verify", "POST", body)
        if status != 200 or json.loads(got).get("valid") is not want:
            return "%s: %d %r" % (name, status, got[:200])
        if (status, got) != (ref_status, ref):
            return "%s: answer differs from the installed binary's: %r, %r" % (
                name, got[:200], ref[:200])
    return None


def startup_lines(text):
    """The messages of a log up to the last start-up line, timestamps
    dropped."""
    out = []
    for line in text.splitlines():
        out.append(re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ?", "", line))
        if line.endswith("/velmora-pq-demo-browser.html"):
            return out
    return None


def ensure_base(c, run, must):
    """The local Debian 12 base, imported and tagged; returns a line on how
    it was had."""
    os.makedirs(BASE_DIR, exist_ok=True)
    how = "kept from an earlier run"
    made = not os.path.isfile(BASE_TAR)
    if made:
        t0 = time.monotonic()
        rootfs = os.path.join(BASE_DIR, "rootfs.tmp")
        run(["rm", "-rf", rootfs])
        status, out = run(["debootstrap", "--variant=minbase", "bookworm",
                           rootfs], timeout=900)
        if status != 0:
            run(["rm", "-rf", rootfs])
            raise c.Fail("debootstrap --variant=minbase bookworm: %s" %
                         out.strip()[-800:])
        # As the published slim image has them: no package lists or
        # downloaded packages.
        run(["sh", "-c", "rm -rf '%s'/var/lib/apt/lists/* "
             "'%s'/var/cache/apt/*.bin '%s'/var/cache/apt/archives/*.deb" %
             (rootfs, rootfs, rootfs)])
        must(["tar", "-C", rootfs, "--numeric-owner", "-cf",
              BASE_TAR + ".tmp", "."], "tar of the base")
        os.replace(BASE_TAR + ".tmp", BASE_TAR)
        run(["rm", "-rf", rootfs])
        how = "made with debootstrap in %.0f s" % (time.monotonic() - t0)
    try:
        want = open(BASE_ID).read().strip()
    except FileNotFoundError:
        want = ""
    status, have = run(PODMAN + ["image", "inspect", "--format", "{{.Id}}",
                                 BASE_TAG])
    if made or status != 0 or not want or have.strip() != want:
        out = must(PODMAN + ["import", "--quiet", BASE_TAR, BASE_TAG],
                   "podman import of the base")
        image_id = out.strip().splitlines()[-1].replace("sha256:", "")
        with open(BASE_ID, "w") as f:
            f.write(image_id + "\n")
        if status == 0 and have.strip() != image_id:
            # The import this one replaces (refused while an image uses it).
            run(PODMAN + ["rmi", have.strip()])
        how += ", imported as " + BASE_TAG
    return how


def stop_by_sigterm(c, run, must, name, what):
    """Stops container `name` with podman stop (SIGTERM, SIGKILL after 3 s)
    and returns how long it took; fails unless SIGTERM ended the server
    (exit code 143) well before the SIGKILL."""
    t = time.monotonic()
    run(PODMAN + ["stop", "--time", "3", name], timeout=30)
    took = time.monotonic() - t
    code = json.loads(must(PODMAN + ["inspect", name],
                           "podman inspect"))[0]["State"]["ExitCode"]
    if took >= 2.5 or code != 143:
        raise c.Fail("%s took %.1f s, exit code %s" % (what, took, code))
    return took


def stage_image(c, Fail, run, must):
    c.Fail = Fail
    why = podman_cannot_run(run)
    if why:
        c.skip("the container stage (not passed)",
               "podman cannot run here: %s" % why)
        c.containers_skipped = why
        return
    c.containers_skipped = None
    t0 = time.monotonic()
    base = ensure_base(c, run, must)
    c.ok("Debian 12 base (debootstrap --variant=minbase bookworm) %s" % base)

    # The build on three of this machine's cores, at low priority: the
    # Dockerfile's cmake --build takes as many jobs as it sees cores.
    # Without layers, a build keeps no image of its first stage (about
    # 900 MB each time the sources change); the image it replaces is
    # removed after it.
    cpus = sorted(os.sched_getaffinity(0))[-3:]
    status, old_id = run(PODMAN + ["image", "inspect", "--format", "{{.Id}}",
                                   IMAGE])
    old_id = old_id.strip() if status == 0 else None
    t1 = time.monotonic()
    log = open(c.path("podman-build.log"), "wb")
    status = subprocess.run(
        PODMAN + ["build", "--format", "docker", "--isolation=chroot",
                  "--network=host", "--pull=never", "--layers=false",
                  "-f", "deploy/Dockerfile", "-t", IMAGE, "."], cwd=ROOT,
        stdout=log,
        stderr=subprocess.STDOUT, timeout=1800,
        preexec_fn=lambda: (os.sched_setaffinity(0, cpus), os.nice(10))
    ).returncode
    log.close()
    build_s = time.monotonic() - t1
    text = open(c.path("podman-build.log"), "rb").read().decode("utf-8",
                                                                 "replace")
    if status != 0:
        sys.stderr.write("\n".join(text.splitlines()[-30:]) + "\n")
        raise Fail("podman build of deploy/Dockerfile")
    size = int(must(PODMAN + ["image", "inspect", "--format", "{{.Size}}",
                              IMAGE], "podman image inspect").strip())
    base_size = int(must(PODMAN + ["image", "inspect", "--format",
                                   "{{.Size}}", BASE_TAG],
                         "podman image inspect").strip())
    new_id = must(PODMAN + ["image", "inspect", "--format", "{{.Id}}",
                            IMAGE], "podman image inspect").strip()
    if old_id and old_id != new_id:
        run(PODMAN + ["rmi", old_id])
    c.ok("podman build --format docker of deploy/Dockerfile (unchanged) in "
         "%.0f s: %s, %.0f MB (the base alone %.0f MB)"
         % (build_s, IMAGE, size / 1e6, base_size / 1e6))
    image = json.loads(must(PODMAN + ["image", "inspect", IMAGE],
                            "podman image inspect"))[0]
    config = image["Config"]
    hc = (image.get("Healthcheck") or {}).get("Test", [])
    if config.get("User") != "10001:10001" or hc[:2] != ["CMD", "bash"]:
        raise Fail("image config: user %r, health check %r" %
                   (config.get("User"), hc))

    name = "orvanta-check-%d" % os.getpid()
    port = harness.free_port()

    def remove():
        run(PODMAN + ["rm", "--force", "--time", "0", name])

    c.cleanups.append(remove)
    cmd = PODMAN + ["run", "-d", "--name", name, "--network=host",
                    "--read-only", "-e", "PORT=%d" % port]
    for lim in limits():
        cmd += ["--ulimit", lim]
    must(cmd + [IMAGE], "podman run")
    url = "http://127.0.0.1:%d" % port
    if not harness.wait_health(url, seconds=15):
        _, logs = run(PODMAN + ["logs", name])
        raise Fail("the container did not answer on port %d: %s" %
                   (port, logs[-800:]))
    status, body = harness.http_request(url + "/api/health")
    if (status, body) != (200, c.health_body):
        raise Fail("container health: %d %r" % (status, body))
    page = harness.http_request(url + "/test-client.html")[1]
    if page != open(os.path.join(c.webdir, "test-client.html"), "rb").read():
        raise Fail("the container's /test-client.html differs from the "
                   "package's")
    reference = "http://" + c.addr[1]
    if c.can_sign:
        c.bodies = sign_bodies(c, must)
        problem = verify_all(url, c.bodies, reference)
        if problem:
            raise Fail("container verify: " + problem)
        what = ("one valid and one invalid verification of each algorithm "
                "(tools/sign), answers byte for byte the installed binary's")
    else:
        c.bodies = None
        what = "no verifications (tools/sign unavailable)"
    _, logs = run(PODMAN + ["logs", name])
    single = open(c.path("single.log"), "rb").read().decode()
    want = startup_lines(single)
    got = startup_lines(logs)
    port_then = re.search(r"Starting Orvanta on port (\d+)", single).group(1)
    want = [line.replace(port_then, str(port)) for line in want or []]
    if not want or got != want:
        raise Fail("start-up lines in podman logs: %r, want %r" % (got, want))
    c.ok("container (read-only, --network=host, --ulimit %s) answers health, "
         "/test-client.html as installed, %s; podman logs has the %d "
         "start-up lines" % (" ".join(limits()), what, len(want)))

    state = json.loads(must(PODMAN + ["inspect", name], "podman inspect"))[0]
    pid = state["State"]["Pid"]
    uid_host = open("/proc/%d/status" % pid).read()
    uid_in = must(PODMAN + ["exec", name, "cat", "/proc/1/status"],
                  "podman exec")
    for text, where in ((uid_host, "seen from the host"),
                        (uid_in, "seen inside")):
        m = re.search(r"^Uid:\s+(.*)$", text, re.M)
        if not m or m.group(1).split() != ["10001"] * 4:
            raise Fail("the server's uid %s: %r" % (where, m and m.group(1)))
    if state["HostConfig"].get("ReadonlyRootfs") is not True:
        raise Fail("the container's root is not read-only")
    status, out = run(PODMAN + ["exec", name, "bash", "-c",
                                ": >/usr/share/orvanta/web/.written"])
    if status == 0 or "Read-only file system" not in out:
        raise Fail("a write inside the container: %d %s" % (status, out))
    status, found = run(PODMAN + ["exec", name, "bash", "-c",
                                  "for c in %s; do command -v \"$c\"; done; "
                                  "dpkg-query -W -f '${Package} ${Status}\\n' "
                                  "| awk '$NF == \"installed\" && $1 ~ "
                                  "/^(gcc|g\\+\\+|cpp)(-[0-9]+)?$|^binutils|"
                                  "^clang|^libstdc\\+\\+-.*-dev$|^libc6-dev$/ "
                                  "{ print $1 }'; true" % " ".join(COMPILERS)])
    if status != 0 or found.strip():
        raise Fail("compiler or build tools in the image: %s" % found.strip())
    status, out = run(PODMAN + ["healthcheck", "run", name], timeout=30)
    out = "\n".join(line for line in out.splitlines()
                    if "level=" not in line).strip()
    health = json.loads(must(PODMAN + ["inspect", name],
                             "podman inspect"))[0]["State"]["Health"]
    if status != 0 or out not in ("", "healthy") or \
            health["Status"] != "healthy":
        raise Fail("podman healthcheck run: %d %s, status %s" %
                   (status, out, health["Status"]))
    c.ok("the server runs as uid 10001 (inside and from the host), writes "
         "to the root fail (read-only), no compiler, binutils or build tool "
         "in the image, podman healthcheck run (the Dockerfile's HEALTHCHECK) "
         "says healthy")

    # As PID 1 of a container the kernel drops a signal without a handler;
    # the server keeps SIGTERM ending it there, as it does elsewhere.
    stop_s = stop_by_sigterm(c, run, must, name,
                             "podman stop (server as PID 1)")
    c.ok("podman stop ends the server (PID 1 of the container) by SIGTERM "
         "in %.1f s (exit code 143)" % stop_s)
    remove()
    c.cleanups.remove(remove)

    # With an init process as PID 1 (podman and docker run --init), SIGTERM
    # reaches the server and ends it at once.
    port = harness.free_port()
    cmd = PODMAN + ["run", "-d", "--init", "--name", name, "--network=host",
                    "--read-only", "-e", "PORT=%d" % port]
    for lim in limits():
        cmd += ["--ulimit", lim]
    c.cleanups.append(remove)
    must(cmd + [IMAGE], "podman run --init")
    if not harness.wait_health("http://127.0.0.1:%d" % port, seconds=15):
        raise Fail("the container with --init did not answer")
    init_s = stop_by_sigterm(c, run, must, name, "podman run --init: stop")
    remove()
    c.cleanups.remove(remove)
    c.ok("with --init, podman stop ends the server by SIGTERM in %.1f s "
         "(exit code 143)" % init_s)
    c.say("container stage (base, build, run) took %.0f s" %
          (time.monotonic() - t0))


# ---------------------------------------------------------------------------
# 8. deploy/k8s on podman.
def play_manifest(docs):
    """The Deployment and Service as played here: the image is the one just
    built; the container's named port, checked to be 3000, is written into
    the probes by number and its ports list dropped, since podman 4.3
    publishes every containerPort on the host (Kubernetes does not) and
    three replicas from one template would collide on host port 3000."""
    import copy
    import yaml
    dep = copy.deepcopy(docs["Deployment"])
    svc = copy.deepcopy(docs["Service"])
    (ctr,) = dep["spec"]["template"]["spec"]["containers"]
    ports = {p["name"]: p["containerPort"] for p in ctr["ports"]}
    port = ports[svc["spec"]["ports"][0]["targetPort"]]
    for probe in ("readinessProbe", "livenessProbe"):
        named = ctr[probe]["httpGet"]["port"]
        ctr[probe]["httpGet"]["port"] = ports.get(named, named)
    env = {e["name"]: e["value"] for e in ctr["env"]}
    assert int(env["PORT"]) == port, (env, port)
    del ctr["ports"]
    ctr["image"] = IMAGE
    return yaml.safe_dump_all([dep, svc]), dep, port


def stage_kube(c, Fail, run, must):
    if c.containers_skipped:
        c.skip("the Kubernetes stage (not passed)",
               "podman cannot run here: %s" % c.containers_skipped)
        return
    t0 = time.monotonic()
    docs = c.k8s_docs
    text, dep, port = play_manifest(docs)
    replicas = dep["spec"]["replicas"]
    ctr = dep["spec"]["template"]["spec"]["containers"][0]
    name = dep["metadata"]["name"]
    play = c.path("kube-play.yaml")
    with open(play, "w") as f:
        f.write(text)
    conf = c.path("containers.conf")
    with open(conf, "w") as f:
        f.write("[containers]\ndefault_ulimits = [%s]\n"
                "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\n"
                % ", ".join('"%s"' % lim for lim in limits()))
    env = dict(os.environ, CONTAINERS_CONF=conf)
    pods = ["%s-pod-%d" % (name, i) for i in range(replicas)]
    status, _ = run(["podman", "network", "exists",
                     "podman-default-kube-network"], env=env)
    net_was_there = status == 0

    def down():
        run(["podman", "kube", "down", play], env=env, timeout=120)
        for pod in pods:
            run(["podman", "pod", "rm", "--force", "--time", "0", pod],
                env=env)
        if not net_was_there:
            # Refused while anything still uses it.
            run(["podman", "network", "rm", "podman-default-kube-network"],
                env=env)

    c.cleanups.append(down)
    status, out = run(["podman", "kube", "play", "--replace", play], env=env,
                      timeout=300)
    if status != 0:
        raise Fail("podman kube play: %s" % out.strip()[-800:])

    def inspect(what):
        return json.loads(must(["podman", "inspect", what], "podman inspect",
                               env=env))[0]

    ips = {}
    for pod in pods:
        infra = json.loads(must(["podman", "pod", "inspect", pod],
                                "podman pod inspect", env=env))
        infra = infra[0] if isinstance(infra, list) else infra
        net = inspect(infra["InfraContainerID"])["NetworkSettings"]["Networks"]
        ips[pod] = next(iter(net.values()))["IPAddress"]
    # The probes as the kubelet makes them: an HTTP GET from the node to
    # the pod's address, with the manifest's time-out; 2xx or 3xx passes.
    probes = {p: ctr[p] for p in ("readinessProbe", "livenessProbe")}

    def probe(ip, settings):
        get = settings["httpGet"]
        try:
            status, _ = harness.http_request(
                "http://%s:%d%s" % (ip, get["port"], get["path"]),
                timeout=settings.get("timeoutSeconds", 1))
            return 200 <= status < 400
        except (OSError, http.client.HTTPException):
            return False

    def ready(ip, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if all(probe(ip, s) for s in probes.values()):
                return True
            time.sleep(0.2)
        return False

    for pod in pods:
        if not ready(ips[pod], 20):
            _, logs = run(["podman", "logs", pod + "-" + ctr["name"]],
                          env=env)
            raise Fail("pod %s at %s: probes do not pass: %s" %
                       (pod, ips[pod], logs[-500:]))
    c.ok("podman kube play --replace: %d pods of the Deployment (%s); "
         "readiness and liveness probes (HTTP GET %s, run from the host as "
         "the kubelet does) pass on each" % (
             len(pods), " ".join("%s=%s" % (p, ips[p]) for p in pods),
             probes["readinessProbe"]["httpGet"]["path"]))

    # What the securityContext asks for, seen in each pod's process, and
    # the resource limits as podman set them.
    mem = ctr["resources"]["limits"]["memory"]
    units = {"Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30}
    mem_want = int(mem[:-2]) * units[mem[-2:]] if mem[-2:] in units \
        else int(mem)
    cpu = str(ctr["resources"]["limits"]["cpu"])
    cpu_want = int(cpu[:-1]) / 1000 if cpu.endswith("m") else float(cpu)
    pids = {}
    enforced = False
    for pod in pods:
        st = inspect(pod + "-" + ctr["name"])
        pids[pod] = st["State"]["Pid"]
        status_text = open("/proc/%d/status" % pids[pod]).read()
        fields = dict(re.findall(r"^(\w+):\s+(.*)$", status_text, re.M))
        want = {"Uid": "10001\t10001\t10001\t10001", "CapEff":
                "0000000000000000", "NoNewPrivs": "1", "Seccomp": "2"}
        got = {k: fields.get(k) for k in want}
        if got != want:
            raise Fail("pod %s process: %r, want %r" % (pod, got, want))
        if st["HostConfig"].get("ReadonlyRootfs") is not True:
            raise Fail("pod %s: root file system not read-only" % pod)
        limits_got = (st["HostConfig"].get("Memory"),
                      st["HostConfig"].get("CpuQuota"),
                      st["HostConfig"].get("CpuPeriod"))
        if limits_got[0] != mem_want or \
                not limits_got[2] or \
                abs(limits_got[1] / limits_got[2] - cpu_want) > 1e-6:
            raise Fail("pod %s: memory, CPU quota and period %r, want %d "
                       "bytes and %g CPU" % (pod, limits_got, mem_want,
                                             cpu_want))
        applied = cgroup_limits(pids[pod])
        if applied is not None:
            mem_got, quota, period = applied
            if mem_got != mem_want or abs(quota / period - cpu_want) > 1e-6:
                raise Fail("pod %s: the cgroup applies memory %d, CPU quota "
                           "%d / %d" % (pod, mem_got, quota, period))
            enforced = True
        if st["HostConfig"]["RestartPolicy"]["Name"] != "always":
            raise Fail("pod %s: restart policy %r" %
                       (pod, st["HostConfig"]["RestartPolicy"]))
        if c.bodies:
            problem = verify_all("http://%s:%d" % (ips[pod], port), c.bodies,
                                 "http://" + c.addr[1])
            if problem:
                raise Fail("pod %s: %s" % (pod, problem))
    hc = inspect(pods[0] + "-" + ctr["name"])["Config"].get("Healthcheck", {})
    c.ok("each pod's server runs as uid 10001 with no capabilities, "
         "no_new_privs, seccomp filter, read-only root, restart policy "
         "always, memory limit %s and CPU limit %s %s, and answers %s" % (
             mem, cpu, "in the cgroup" if enforced else
             "in podman's configuration (the cgroup files unreadable)",
             "the six verifications exactly" if c.bodies else "health"))
    c.say("note: podman turns the liveness probe into a health check that "
          "runs %r inside the container; the image has no curl, so podman's "
          "own health status cannot pass and kube play does not act on the "
          "readiness probe: the probes were made from the host above" %
          " ".join(hc.get("Test", [])[1:]))

    # One pod's server killed, as a crash would: the pod's restart policy
    # (the Deployment's restartPolicy Always) brings it back.
    victim = pods[1 % len(pods)]
    cname = victim + "-" + ctr["name"]
    before = inspect(cname)
    os.kill(pids[victim], 9)
    t1 = time.monotonic()
    back = False
    while time.monotonic() - t1 < 30:
        st = inspect(cname)
        if (st["State"]["Status"] == "running" and
                st["State"]["Pid"] not in (0, pids[victim]) and
                ready(ips[victim], 1)):
            back = True
            break
        time.sleep(0.2)
    if not back:
        raise Fail("pod %s: its server killed, it did not come back in 30 s "
                   "(state %s)" % (victim, st["State"]["Status"]))
    others = [p for p in pods if p != victim]
    if not all(ready(ips[p], 5) for p in others):
        raise Fail("the other pods stopped answering while %s restarted" %
                   victim)
    c.ok("pod %s: server SIGKILLed, restarted by podman in %.1f s (restarts "
         "%d -> %d, new PID), probes pass again; %s still answer" % (
             victim, time.monotonic() - t1, before.get("RestartCount", 0),
             st.get("RestartCount", 0), " ".join(others)))

    status, out = run(["podman", "kube", "down", play], env=env, timeout=120)
    left = [p for p in pods if run(["podman", "pod", "exists", p],
                                   env=env)[0] == 0]
    if status != 0 or left:
        raise Fail("podman kube down: %d %s; pods left: %s" %
                   (status, out.strip()[-300:], left))
    down()
    c.cleanups.remove(down)
    c.ok("podman kube down removed the %d pods; the Service (ClusterIP, "
         "selector matching the pods' labels, targetPort http = %d) is "
         "checked as text only: podman does not implement Services" %
         (len(pods), port))
    c.say("Kubernetes stage took %.0f s" % (time.monotonic() - t0))
