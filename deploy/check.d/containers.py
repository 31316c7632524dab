"""The container stages of deploy/check: deploy/Dockerfile built with podman
and run, then deploy/k8s played on podman.

The Dockerfile names debian:12-slim and stays as real users build it. Here
that base is made locally once (debootstrap --variant=minbase bookworm, made
as small as the published image by deploy/slim-rootfs, kept as a tar under
build/container-base/ named for that script's contents, and made again when
missing or when the script changes) and imported under a tag named for the same contents
(localhost/orvanta-base:debian-12-slim-<hash>), which the build passes as
the Dockerfile's BASE_IMAGE (its default, debian:12-slim, is what users
build from): a check of another tree on this machine, with another base
under another tag, cannot swap the base under this one's build. Nothing is
pulled from a registry (--pull=never).

podman runs with the flags this kind of machine needs: runc (crun refuses a
hybrid cgroup layout), cgroupfs (no systemd), host networking for the build
and the single container, and limits lowered to what this process has
(raising one inside the sandbox is refused). Every container and pod made
here has a name given here and is removed on exit, also on failure.
"""

import hashlib
import http.client
import json
import os
import re
import subprocess
import sys
import time

import harness

ROOT = harness.ROOT
# One image tag per checkout, so that two trees checked on one machine do
# not replace each other's image mid-check.
IMAGE = "localhost/orvanta:check-" + hashlib.sha256(
    ROOT.encode()).hexdigest()[:8]
BASE_DIR = os.path.join(ROOT, "build", "container-base")
SLIM = os.path.join(ROOT, "deploy", "slim-rootfs")
RECIPE = hashlib.sha256(open(SLIM, "rb").read()).hexdigest()[:12]
BASE_TAR = os.path.join(BASE_DIR, "debian-12-minbase-%s.tar" % RECIPE)
BASE_TAG = "localhost/orvanta-base:debian-12-slim-" + RECIPE
BASE_ID = os.path.join(BASE_DIR, "image-id")
# The image's bounds: all of it, and what it adds to its base.
IMAGE_MAX_MB = 110
APP_LAYER_MAX_MB = 20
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
        must([SLIM, rootfs], "deploy/slim-rootfs")
        must(["tar", "-C", rootfs, "--numeric-owner", "-cf",
              BASE_TAR + ".tmp", "."], "tar of the base")
        os.replace(BASE_TAR + ".tmp", BASE_TAR)
        run(["rm", "-rf", rootfs])
        how = "made with debootstrap and deploy/slim-rootfs in %.0f s" % (
            time.monotonic() - t0)
        # Tars of earlier recipes.
        for name in os.listdir(BASE_DIR):
            if name.endswith(".tar") and name != os.path.basename(BASE_TAR):
                os.remove(os.path.join(BASE_DIR, name))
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
                  "--build-arg", "BASE_IMAGE=" + BASE_TAG,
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
    app_mb = (size - base_size) / 1e6
    c.say("image %s: %.1f MB, its base %.1f MB, the layers over the base "
          "%.1f MB" % (IMAGE, size / 1e6, base_size / 1e6, app_mb))
    if size / 1e6 > IMAGE_MAX_MB or app_mb > APP_LAYER_MAX_MB:
        raise Fail("the image is %.1f MB (at most %d) with %.1f MB over its "
                   "base (at most %d)" % (size / 1e6, IMAGE_MAX_MB, app_mb,
                                          APP_LAYER_MAX_MB))
    c.ok("podman build --format docker of deploy/Dockerfile (unchanged) in "
         "%.0f s: %s, %.1f MB (at most %d), %.1f MB over its base (at most "
         "%d)" % (build_s, IMAGE, size / 1e6, IMAGE_MAX_MB, app_mb,
                  APP_LAYER_MAX_MB))
    image = json.loads(must(PODMAN + ["image", "inspect", IMAGE],
                            "podman image inspect"))[0]
    config = image["Config"]
    hc = (image.get("Healthcheck") or {}).get("Test", [])
    if config.get("User") != "10001:10001" or \
            hc != ["CMD", "/usr/local/bin/orvanta-health-check"]:
        raise Fail("image config: user %r, health check %r" %
                   (config.get("User"), hc))
    labels = image.get("Labels") or config.get("Labels") or {}
    # The version is CMakeLists.txt's; the Dockerfile's ORVANTA_VERSION
    # default must be the same, and the image's binary must say it.
    m = re.search(r"^project\(orvanta VERSION (\S+)", open(os.path.join(
        ROOT, "CMakeLists.txt")).read(), re.M)
    if not m:
        raise Fail("no project(orvanta VERSION ...) in CMakeLists.txt")
    version = m.group(1)
    want = {"org.opencontainers.image.version": version,
            "org.opencontainers.image.licenses": "Apache-2.0"}
    got = {k: labels.get(k) for k in want}
    source = labels.get("org.opencontainers.image.source") or ""
    if got != want or not re.match(r"https://\S+$", source):
        raise Fail("image labels %r, want version %s" % (labels, version))
    cmd = PODMAN + ["run", "--rm", "--network=none", "--no-healthcheck"]
    for lim in limits():
        cmd += ["--ulimit", lim]
    ran = subprocess.run(cmd + [IMAGE, "--version"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, timeout=120)
    said = ran.stdout.strip()
    if ran.returncode != 0 or said != "orvanta " + version:
        raise Fail("the image's orvanta --version exited %d, said %r, want "
                   "orvanta %s: %s" % (ran.returncode, said, version,
                                       ran.stderr.strip()[-300:]))
    c.ok("image labels: version %s (CMakeLists.txt's, and what the image's "
         "orvanta --version says), licenses Apache-2.0, source %s" %
         (version, source))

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
    # Root inside, as apt's partial folder is its own.
    status, left = run(PODMAN + [
        "exec", "--user", "0", name, "bash", "-c",
        "find /var/lib/apt/lists /var/cache/apt /var/cache/debconf "
        "/var/lib/dpkg -type f \\( -path '/var/lib/apt/lists/*' ! -name lock "
        "-o -name '*.bin' -o -name '*.deb' -o -name '*-old' \\)"])
    if status != 0 or left.strip():
        raise Fail("package lists or caches in the image: %s" %
                   left.strip()[:500])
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
         "and no package list or apt cache in the image, podman healthcheck run (the Dockerfile's HEALTHCHECK) "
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
MANIFEST = os.path.join(ROOT, "deploy", "k8s", "deployment.yaml")


def loops_follow_quota():
    """Whether the sources size the server's loops from the CPU quota: the
    HTTP layer or main.cc includes util/cpu_quota.h."""
    files = [os.path.join(ROOT, "src", "main.cc")]
    for d, _, names in os.walk(os.path.join(ROOT, "src", "http")):
        files += [os.path.join(d, n) for n in names if n.endswith(".cc")]
    return any('#include "util/cpu_quota.h"' in open(f).read() for f in files)


def stage_kube(c, Fail, run, must):
    if c.containers_skipped:
        c.skip("the Kubernetes stage (not passed)",
               "podman cannot run here: %s" % c.containers_skipped)
        return
    t0 = time.monotonic()
    dep = c.k8s_docs["Deployment"]
    replicas = dep["spec"]["replicas"]
    ctr = dep["spec"]["template"]["spec"]["containers"][0]
    name = dep["metadata"]["name"]
    env_of = {e["name"]: e["value"] for e in ctr["env"]}
    port = int(env_of["PORT"])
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
    # The manifest names the image as pushed to a registry; the image just
    # built gets that name too (IfNotPresent: nothing is pulled).
    status, _ = run(PODMAN + ["image", "exists", ctr["image"]])
    if status == 0:
        raise Fail("an image named %s is already here; deploy/check tags "
                   "its own build so" % ctr["image"])
    must(PODMAN + ["tag", IMAGE, ctr["image"]], "podman tag")

    def down():
        run(["podman", "kube", "down", MANIFEST], env=env, timeout=120)
        for pod in pods:
            run(["podman", "pod", "rm", "--force", "--time", "0", pod],
                env=env)
        if not net_was_there:
            # Refused while anything still uses it.
            run(["podman", "network", "rm", "podman-default-kube-network"],
                env=env)
        run(PODMAN + ["untag", IMAGE, ctr["image"]])

    c.cleanups.append(down)
    status, out = run(["podman", "kube", "play", "--replace", MANIFEST],
                      env=env, timeout=300)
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
    ready_get = ctr["readinessProbe"]["httpGet"]
    live = ctr["livenessProbe"]

    def ready(ip, seconds):
        """The readiness probe as the kubelet makes it: an HTTP GET from
        the node to the pod's address, with the manifest's time-out; 2xx or
        3xx passes."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                status, _ = harness.http_request(
                    "http://%s:%d%s" % (ip, ready_get["port"],
                                        ready_get["path"]),
                    timeout=ctr["readinessProbe"].get("timeoutSeconds", 1))
                if 200 <= status < 400:
                    return True
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.2)
        return False

    def alive(cname, seconds):
        """The liveness probe as podman runs it (its health check, the
        manifest's command inside the container), and podman's own health
        status after it."""
        deadline = time.monotonic() + seconds
        while True:
            status, _ = run(["podman", "healthcheck", "run", cname], env=env,
                            timeout=30)
            health = inspect(cname)["State"].get("Health") or {}
            if status == 0 and health.get("Status") == "healthy":
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.5)

    for pod in pods:
        cname = pod + "-" + ctr["name"]
        if not ready(ips[pod], 20) or not alive(cname, 20):
            _, logs = run(["podman", "logs", cname], env=env)
            raise Fail("pod %s at %s: probes do not pass: %s" %
                       (pod, ips[pod], logs[-500:]))
    hc = inspect(pods[0] + "-" + ctr["name"])["Config"].get("Healthcheck", {})
    # podman 4.3 makes it a shell command: the words, then "|| exit 1".
    if not " ".join(hc.get("Test", [])[1:]).startswith(
            " ".join(live["exec"]["command"])):
        raise Fail("podman's health check %r is not the liveness probe's "
                   "command" % hc.get("Test"))
    c.ok("podman kube play --replace deploy/k8s/deployment.yaml (as "
         "shipped): %d pods (%s); on each the readiness probe (HTTP GET "
         ":%d%s from the host, as the kubelet makes it) passes and the "
         "liveness probe (the manifest's command, run by podman as the "
         "container's health check) says healthy" % (
             len(pods), " ".join("%s=%s" % (p, ips[p]) for p in pods),
             ready_get["port"], ready_get["path"]))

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
    threads = {}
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
        threads[pod] = len(os.listdir("/proc/%d/task" % pids[pod]))
        if c.bodies:
            problem = verify_all("http://%s:%d" % (ips[pod], port), c.bodies,
                                 "http://" + c.addr[1])
            if problem:
                raise Fail("pod %s: %s" % (pod, problem))
        # The metrics port where the pod's prometheus.io annotations say.
        notes = dep["spec"]["template"]["metadata"]["annotations"]
        status, body = harness.http_request("http://%s:%s%s" % (
            ips[pod], notes["prometheus.io/port"],
            notes["prometheus.io/path"]))
        if status != 200 or b"\norvanta_build_info{" not in body:
            raise Fail("pod %s: GET %s on port %s: %d" % (
                pod, notes["prometheus.io/path"],
                notes["prometheus.io/port"], status))
    loops = "%s threads" % "/".join(str(threads[p]) for p in pods)
    if loops_follow_quota():
        if any(n != int(cpu_want) for n in threads.values()):
            raise Fail("pods run %s under a %g-CPU quota" % (loops, cpu_want))
        loops += " (one loop per CPU of the quota)"
    else:
        loops += " (the loops do not follow the quota yet)"
    c.ok("each pod's server runs as uid 10001 with no capabilities, "
         "no_new_privs, seccomp filter, read-only root, restart policy "
         "always, memory limit %s and CPU limit %s %s, %s, answers %s, "
         "and serves /metrics on its annotated port" % (
             mem, cpu, "in the cgroup" if enforced else
             "in podman's configuration (the cgroup files unreadable)",
             loops, "the six verifications exactly" if c.bodies else
             "health"))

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
    if not back or not alive(cname, 10):
        raise Fail("pod %s: its server killed, it did not come back with "
                   "its probes passing in 30 s (state %s)" %
                   (victim, st["State"]["Status"]))
    others = [p for p in pods if p != victim]
    if not all(ready(ips[p], 5) for p in others):
        raise Fail("the other pods stopped answering while %s restarted" %
                   victim)
    c.ok("pod %s: server SIGKILLed, restarted by podman in %.1f s (restarts "
         "%d -> %d, new PID), both probes pass again; %s still answer" % (
             victim, time.monotonic() - t1, before.get("RestartCount", 0),
             st.get("RestartCount", 0), " ".join(others)))

    status, out = run(["podman", "kube", "down", MANIFEST], env=env,
                      timeout=120)
    left = [p for p in pods if run(["podman", "pod", "exists", p],
                                   env=env)[0] == 0]
    if status != 0 or left:
        raise Fail("podman kube down: %d %s; pods left: %s" %
                   (status, out.strip()[-300:], left))
    down()
    c.cleanups.remove(down)
    c.ok("podman kube down removed the %d pods; the Service (ClusterIP, "
         "selector matching the pods' labels, targetPort %d), the "
         "autoscaler and the PodDisruptionBudget are checked as text only: "
         "podman does not implement them" % (len(pods), port))
    c.say("Kubernetes stage took %.0f s" % (time.monotonic() - t0))
