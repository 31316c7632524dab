"""Shared pieces of scripts/soak and scripts/soak.d/tsan-load.

A server process on a free loopback port in a temporary working directory,
the request kinds with their bodies and expected answers, wrk runs that
check every answer (check.lua), and short one-request connections. Nothing
here talks to anything but 127.0.0.1, and every process started here is
ended by its PID.
"""

import base64
import http.client
import json
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CHECK_LUA = os.path.join(HERE, "check.lua")
STATIC_NAME = "soak.txt"
# Niceness of the load generators (wrk), so that on a shared machine they
# yield before the server does.
WRK_NICE = 0


def local_port_range():
    """The kernel's range of ephemeral ports, from which it picks the
    local port of a client's connection (and of a bind to port 0)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


# Ports are picked from here, below 32768 and outside the ephemeral range,
# so that no client's connection (this machine makes thousands) takes the
# port between the probe and the server's bind.
PORT_FLOOR = 10000
PORT_CEILING = 32767


def _bindable(port):
    """Whether `port` can be bound on the IPv4 and the dual-stack wildcard
    now, as the server binds it."""
    families = [(socket.AF_INET, ("0.0.0.0", port))]
    if socket.has_ipv6:
        families.append((socket.AF_INET6, ("::", port)))
    for family, addr in families:
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind(addr)
        except OSError:
            return False
    return True


def free_port():
    """A port that was free a moment ago, outside the kernel's ephemeral
    range and below 32768, picked at random so that harnesses running at
    once seldom pick the same one (a server that loses its bind anyway is
    started again on another: see Server)."""
    low, high = local_port_range()
    ports = [p for p in range(PORT_FLOOR, PORT_CEILING + 1)
             if p < low or p > high]
    if not ports:
        raise RuntimeError("no port below %d outside the ephemeral range "
                           "%d-%d" % (PORT_CEILING + 1, low, high))
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.choice(ports)
        if _bindable(port):
            return port
    raise RuntimeError("no free port found in 200 tries")


def listens(pid, port):
    """Whether process `pid` holds a listening TCP socket on `port` (and
    not some other process that took the port)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state, inode = fields[1], fields[3], fields[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1],
                                             16) == port:
                        inodes.add("socket:[%s]" % inode)
        except OSError:
            pass
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) in inodes:
                return True
        except OSError:
            pass
    return False


# How many ports a Server tries when each bind is lost to another process.
PORT_TRIES = 5


def raise_nofile():
    """Lets this process (and what it starts) open as many descriptors as
    the hard limit allows; returns the new soft limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class Server:
    """One server binary on a free port, its working directory under `work`
    and its standard error in work/server.log. A server that loses its port
    to another process before it binds ("bind: Address already in use") is
    started again on another port, up to PORT_TRIES ports."""

    def __init__(self, binary, work, nofile=None, env=None, label="server"):
        self.www = os.path.join(work, "www")
        self.log_path = os.path.join(work, label + ".log")
        self.tried = []
        for _ in range(PORT_TRIES):
            self.port = free_port()
            self.tried.append(self.port)
            if self._start(binary, nofile, env):
                return
        raise RuntimeError("server lost its port %d times: %s" %
                           (PORT_TRIES, self.tried))

    def _start(self, binary, nofile, env):
        """Starts the binary on self.port; True once it listens there,
        False when another process took the port first."""
        full_env = dict(os.environ)
        full_env.update(env or {})
        full_env["PORT"] = str(self.port)

        def limit():
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([binary], cwd=self.www, env=full_env,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=self._log, preexec_fn=limit)
        self.pid = self.proc.pid
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self._log.close()
                if "Address already in use" in self.log_text():
                    return False
                raise RuntimeError("server exited with status %d:\n%s" %
                                   (self.proc.returncode, self.log_text()))
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                # Whoever answered, it must be this server.
                if listens(self.pid, self.port):
                    return True
            except OSError:
                pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("server not ready on port %d" % self.port)

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def running(self):
        return self.proc.poll() is None

    def rss_kb(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def wait_fds(self, want, timeout):
        """Waits until the server holds at most `want` descriptors; returns
        the last count seen."""
        deadline = time.monotonic() + timeout
        n = self.fds()
        while n > want and time.monotonic() < deadline:
            time.sleep(0.1)
            n = self.fds()
        return n

    def stop(self):
        """SIGTERM (SIGKILL after 5 s); returns the exit status."""
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait()
        self._log.close()
        return self.proc.returncode


class Kind:
    def __init__(self, name, method, path, body=None):
        self.name = name
        self.method = method
        self.path = path
        self.body = body  # path of the request body, or None
        self.status = None  # expected answer, set by reference_answers
        self.expect_file = None

    def body_bytes(self):
        if self.body is None:
            return b""
        with open(self.body, "rb") as f:
            return f.read()


def make_site(work):
    """Creates work/www with one static file and work/bodies with the
    request bodies; returns the request kinds."""
    www = os.path.join(work, "www")
    bodies = os.path.join(work, "bodies")
    os.makedirs(www)
    os.makedirs(bodies)
    rng = random.Random(11)
    static = base64.b64encode(bytes(rng.getrandbits(8) for _ in range(15000)))
    with open(os.path.join(www, STATIC_NAME), "wb") as f:
        f.write(static)
    data = os.path.join(ROOT, "tests", "data")
    for algo in ("ecdsa", "mldsa65"):
        with open(os.path.join(data, algo + "_request.json"), "rb") as f:
            raw = f.read()
        with open(os.path.join(bodies, algo + "_valid.json"), "wb") as f:
            f.write(raw)
        # The same request with one signature character changed: a checked,
        # invalid signature.
        sig = json.loads(raw)["signedMessage"]["signature"]
        i = len(sig) // 2
        bad = sig[:i] + ("A" if sig[i] != "A" else "B") + sig[i + 1:]
        old = json.dumps(sig).encode()
        assert raw.count(old) == 1
        with open(os.path.join(bodies, algo + "_invalid.json"), "wb") as f:
            f.write(raw.replace(old, json.dumps(bad).encode()))
    with open(os.path.join(bodies, "malformed.json"), "wb") as f:
        f.write(b'{"signedMessage": {"payload": tru')
    b = lambda name: os.path.join(bodies, name)
    return [
        Kind("health", "GET", "/api/health"),
        Kind("static", "GET", "/" + STATIC_NAME),
        Kind("ecdsa_valid", "POST", "/api/verify", b("ecdsa_valid.json")),
        Kind("ecdsa_invalid", "POST", "/api/verify", b("ecdsa_invalid.json")),
        Kind("mldsa_valid", "POST", "/api/verify", b("mldsa65_valid.json")),
        Kind("mldsa_invalid", "POST", "/api/verify",
             b("mldsa65_invalid.json")),
        Kind("malformed", "POST", "/api/verify", b("malformed.json")),
    ]


def one_request(port, kind, timeout=30):
    """One request on a new connection with Connection: close; returns
    (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Connection": "close"}
        if kind.body is not None:
            headers["Content-Type"] = "application/json"
        conn.request(kind.method, kind.path, body=kind.body_bytes(),
                     headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def reference_answers(port, kinds, work):
    """Asks each kind once and checks the answer's meaning; the status and
    body become what every later answer of that kind must equal."""
    with open(os.path.join(work, "www", STATIC_NAME), "rb") as f:
        static = f.read()
    for k in kinds:
        status, body = one_request(port, k)
        if k.name == "health":
            ok = status == 200 and json.loads(body)["status"] == "healthy"
        elif k.name == "static":
            ok = status == 200 and body == static
        elif k.name == "malformed":
            ok = status == 400 and "error" in json.loads(body)
        else:
            want = k.name.endswith("_valid")
            ok = status == 200 and json.loads(body)["valid"] is want
        if not ok:
            raise RuntimeError("%s: unexpected reference answer %d %r" %
                               (k.name, status, body[:300]))
        k.status = status
        k.expect_file = os.path.join(work, "expect_" + k.name)
        with open(k.expect_file, "wb") as f:
            f.write(body)


def wrk_command(port, kind, conns, seconds, threads=1):
    """The command line and environment of one checking wrk run."""
    env = dict(os.environ)
    env.update(METHOD=kind.method, BODY_FILE=kind.body or "",
               EXPECT_STATUS=str(kind.status), EXPECT_FILE=kind.expect_file)
    cmd = ["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds,
           "--timeout", "10s", "-s", CHECK_LUA,
           "http://127.0.0.1:%d%s" % (port, kind.path)]
    if WRK_NICE:
        cmd = ["nice", "-n", str(WRK_NICE)] + cmd
    return cmd, env


def parse_wrk(text, returncode=None):
    """The JSON line of check.lua as a dict, with the first unexpected
    answer under "sample"."""
    result = None
    sample = ""
    for line in text.splitlines():
        if line.startswith("{"):
            result = json.loads(line)
        elif line.startswith("unexpected: "):
            sample = line[len("unexpected: "):]
    if result is None:
        raise RuntimeError("wrk gave no result (status %s): %s" %
                           (returncode, text[-500:]))
    result["sample"] = sample
    result["socket_errors"] = (result["connect_errors"] +
                               result["read_errors"] + result["write_errors"] +
                               result["timeouts"])
    return result


def start_wrk(port, kind, conns, seconds, threads=1):
    """Starts one checking wrk run; finish it with wrk_result."""
    cmd, env = wrk_command(port, kind, conns, seconds, threads)
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    proc.grace = seconds + 60
    return proc


def wrk_result(proc):
    """Waits for a wrk run of start_wrk (killing it by PID past its time)
    and returns its result."""
    try:
        _, err = proc.communicate(timeout=proc.grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    return parse_wrk(err.decode("utf-8", "replace"), proc.returncode)


def run_wrk(port, kind, conns, seconds, threads=1):
    return wrk_result(start_wrk(port, kind, conns, seconds, threads))


def short_connections(port, kinds, count, workers=4):
    """`count` requests, each on its own connection, cycling through the
    kinds on `workers` threads; returns (answers, list of problems)."""
    lock = threading.Lock()
    problems = []
    answered = [0]
    todo = list(range(count))

    def work():
        while True:
            with lock:
                if not todo:
                    return
                i = todo.pop()
            k = kinds[i % len(kinds)]
            try:
                status, body = one_request(port, k)
                with open(k.expect_file, "rb") as f:
                    want = f.read()
                ok = status == k.status and body == want
                err = "" if ok else "%d %r" % (status, body[:200])
            except OSError as e:
                ok, err = False, str(e)
            with lock:
                answered[0] += 1
                if not ok:
                    problems.append("%s: %s" % (k.name, err))

    pool = [threading.Thread(target=work) for _ in range(workers)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return answered[0], problems


class Workdir:
    """A temporary directory removed on exit."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="orvanta-soak-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


# Used by deploy/check: requests to any address it makes for its own
# instances (loopback, its network namespaces, its containers' pods).


def http_request(url, method="GET", body=None, timeout=5, headers=None):
    """One request on a new connection; returns (status, body bytes).
    Raises OSError (or http.client.HTTPException) when there is no answer."""
    import urllib.parse
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    try:
        h = {"Connection": "close"}
        if body is not None:
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        target = u.path or "/"
        if u.query:
            target += "?" + u.query
        conn.request(method, target, body=body, headers=h)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def wait_health(base_url, alive=lambda: True, seconds=10):
    """Until base_url/api/health answers 200 (True), `seconds` pass or
    alive() turns false (False)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if http_request(base_url + "/api/health", timeout=1)[0] == 200:
                return True
        except (OSError, http.client.HTTPException):
            pass
        if not alive():
            return False
        time.sleep(0.1)
    return False


# ---- hostile-client attacks (scripts/soak stalled, slowheader, idlefds) ----

def sockstat():
    """The TCP line of /proc/net/sockstat ("inuse N orphan N tw N alloc N
    mem N", mem in pages)."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                return line.split(":", 1)[1].strip()
    return ""


class MemoryCgroup:
    """A child of this process's own memory cgroup (v2, or v1) with a memory
    limit, into which a running process is moved; removed on exit."""

    def __init__(self, limit_bytes):
        self.limit = limit_bytes
        self.path = None

    def __enter__(self):
        unified, memory = None, None
        with open("/proc/self/cgroup") as f:
            for line in f:
                parts = line.strip().split(":", 2)
                if parts[0] == "0" and parts[1] == "":
                    unified = parts[2]
                elif "memory" in parts[1].split(","):
                    memory = parts[2]
        name = "orvanta-soak-%d" % os.getpid()
        v2 = os.path.join("/sys/fs/cgroup" + (unified or "/"), name)
        v1 = os.path.join("/sys/fs/cgroup/memory" + (memory or "/"), name)
        errors = []
        for path, limit_file in ((v2, "memory.max"),
                                 (v1, "memory.limit_in_bytes")):
            parent = os.path.dirname(path)
            if not os.path.exists(os.path.join(parent, limit_file)) and \
                    limit_file == "memory.max":
                errors.append("%s: no memory controller" % parent)
                continue
            try:
                os.mkdir(path)
                with open(os.path.join(path, limit_file), "w") as f:
                    f.write(str(self.limit))
                self.path = path
                self.kind = "v2" if limit_file == "memory.max" else "v1"
                return self
            except OSError as e:
                errors.append("%s: %s" % (path, e))
                try:
                    os.rmdir(path)
                except OSError:
                    pass
        raise RuntimeError("no memory cgroup: " + "; ".join(errors))

    def add(self, pid):
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(pid))

    def stat(self, key):
        name = "memory.current" if self.kind == "v2" else \
            "memory.max_usage_in_bytes"
        if key == "peak":
            with open(os.path.join(self.path, name)) as f:
                return int(f.read())
        return None

    def oom_kills(self):
        name = "memory.events" if self.kind == "v2" else "memory.oom_control"
        try:
            with open(os.path.join(self.path, name)) as f:
                for line in f:
                    k, _, v = line.partition(" ")
                    if k in ("oom_kill", "oom"):
                        return int(v)
        except OSError:
            pass
        return 0

    def __exit__(self, *exc):
        if self.path:
            for _ in range(50):
                try:
                    os.rmdir(self.path)
                    return
                except OSError:
                    time.sleep(0.1)
