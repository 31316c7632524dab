"""The connection layer's fault checks of scripts/soak, at full size.

  closecrlf  a 1 MiB file through a 4 KiB receive buffer with Connection:
             close (and with HTTP/1.0) and a CRLF 200 ms later: the whole
             answer, then the end of the stream; 300 ML-DSA-65 verifies with
             Connection: close and a CRLF right behind: none cut.
  reserve    a 7 KB ML-DSA-65 verify beside 90 stalled ~1 MiB uploads and
             1,000 unfinished 10 KB headers: 200, five times of five.
  reclaim    100 KiB and 600 KiB verifies while 2,000 stalled uploads (half
             of them 960 KiB of a 1 MiB body, half 100 KiB of it) are opened
             again every 15 s: 200 in at least 9 of 10 tries of each size,
             one retry after Retry-After allowed.
  silent     300 connections that never send a byte, the server limited to
             256 descriptors: a new client's health within 2 s.
  reclaimpersist (only when named) the reclaim check with attackers that
             open a new upload at once whenever one is answered.
  fdfile     a file not opened before, asked on a connection that began
             before the descriptor table filled up with connections in the
             middle of their requests' bodies: 200 and the file.
  fdchurn    1,000 silent connections from one address, each opened again
             at once when the server closes it, the server limited to 512
             descriptors, for 10 s: files asked meanwhile (one missing, one
             there) get 404 and 200, never 500.
  fdchurnidle the same with 1,000 idle connections (one health answered)
             from 249 loopback addresses.
  slowfds    1,000 connections that send a header's start, then a byte every
             2 s, the server limited to 512 descriptors: a new client's
             health answered within 2 s in 8 of 8 tries.

Each check starts its own server on a free loopback port, is bounded in
time and count, and adds rows (measured, criterion, met) to the table.
"""

import asyncio
import collections
import os
import socket
import threading
import time

import harness

UPLOAD_HEAD = (b"POST /api/verify HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"Content-Length: 1048576\r\n\r\n")
UPLOAD_PART = b" " * (960 * 1024)


def mldsa_request():
    with open(os.path.join(harness.ROOT, "tests", "data",
                           "mldsa65_request.json"), "rb") as f:
        return f.read()


def padded(size):
    """The ML-DSA-65 request with blanks after it, `size` bytes in all."""
    body = mldsa_request().rstrip()
    return body + b" " * (size - len(body))


def verify_request(body, close=True):
    return (b"POST /api/verify HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\n" +
            (b"Connection: close\r\n" if close else b"") +
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


def read_to_end(sock, timeout, whole_answer=False):
    """Reads until the end of the stream, a reset or `timeout` (or, with
    `whole_answer`, until one whole answer is in); returns (bytes, how it
    ended: "fin", "reset", "timeout" or "answer")."""
    sock.settimeout(0.1)
    got = bytearray()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if whole_answer and parse_answer(bytes(got)) is not None:
            return bytes(got), "answer"
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return bytes(got), "reset"
        if not data:
            return bytes(got), "fin"
        got += data
    return bytes(got), "timeout"


def parse_answer(data):
    """(status, body) of one answer framed by Content-Length, or None when
    `data` is not exactly one whole answer."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = data[:end].decode("latin-1").split("\r\n")
    try:
        status = int(head[0].split()[1])
    except (IndexError, ValueError):
        return None
    length = None
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    if length is None or len(data) != end + 4 + length:
        return None
    return status, data[end + 4:]


def ask(port, request, timeout=10):
    """One request on a new connection; (status, body, headers text) or
    (None, error, "")."""
    try:
        with socket.create_connection(("127.0.0.1", port), 5) as s:
            s.sendall(request)
            data, _ = read_to_end(s, timeout, whole_answer=True)
    except OSError as e:
        return None, str(e).encode(), ""
    answer = parse_answer(data)
    if answer is None:
        return None, data[:80], ""
    head = data[:data.find(b"\r\n\r\n")].decode("latin-1")
    return answer[0], answer[1], head


# ---- closecrlf ----

def check_closecrlf(binary, table):
    with harness.Workdir() as work:
        harness.make_site(work)
        big = os.urandom(1 << 20)
        with open(os.path.join(work, "www", "big.bin"), "wb") as f:
            f.write(big)
        server = harness.Server(binary, work)
        try:
            for label, req in (
                    ("Connection: close",
                     b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Connection: close\r\n\r\n"),
                    ("HTTP/1.0", b"GET /big.bin HTTP/1.0\r\n\r\n")):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", server.port))
                s.sendall(req)
                time.sleep(0.2)
                s.sendall(b"\r\n")
                data, end = read_to_end(s, 30)
                s.close()
                answer = parse_answer(data)
                whole = answer is not None and answer[1] == big
                table.add("closecrlf: %s + a CRLF 200 ms later, 1 MiB "
                          "through a 4 KiB receive buffer" % label,
                          "%d bytes, then %s" % (len(data), end),
                          "whole, then FIN", whole and end == "fin")
            request = verify_request(mldsa_request())
            results = []
            lock = threading.Lock()

            def client(count):
                for _ in range(count):
                    try:
                        s = socket.create_connection(("127.0.0.1",
                                                      server.port), 5)
                        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY,
                                     1)
                        s.sendall(request)
                        s.sendall(b"\r\n")
                        data, end = read_to_end(s, 10)
                        s.close()
                    except OSError as e:
                        data, end = b"", "error: %s" % e
                    answer = parse_answer(data)
                    ok = (answer is not None and answer[0] == 200 and
                          b'"valid": true' in answer[1] and end == "fin")
                    with lock:
                        results.append((ok, end, len(data)))

            threads = [threading.Thread(target=client, args=(30,))
                       for _ in range(10)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            alive = server.running()
        finally:
            server.stop()
    cut = [r for r in results if not r[0]]
    table.add("closecrlf: 300 verifies with Connection: close and a CRLF "
              "behind", "%d cut%s" % (len(cut), " (first: %s after %d bytes)"
                                      % (cut[0][1], cut[0][2]) if cut else ""),
              "none cut", not cut and len(results) == 300 and alive)


# ---- reserve ----

async def stalled_upload(port, conns):
    loop = asyncio.get_running_loop()
    sock = socket.socket()
    sock.setblocking(False)
    try:
        await loop.sock_connect(sock, ("127.0.0.1", port))
        await asyncio.wait_for(loop.sock_sendall(sock, UPLOAD_HEAD), 30)
        await asyncio.wait_for(loop.sock_sendall(sock, UPLOAD_PART), 30)
    except (OSError, asyncio.TimeoutError):
        pass
    conns.append(sock)


def unfinished_header(port):
    """A connection that sends 10 KB of a request header and no more."""
    s = socket.create_connection(("127.0.0.1", port), 10)
    s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
              b"a" * 10000)
    return s


def answered(socks):
    """How many of the plain sockets have an answer (or an end) waiting."""
    n = 0
    for s in socks:
        try:
            s.setblocking(False)
            if s.recv(1, socket.MSG_PEEK):
                n += 1
        except BlockingIOError:
            pass
        except OSError:
            n += 1
    return n


def check_reserve(binary, table):
    with harness.Workdir() as work:
        harness.make_site(work)
        server = harness.Server(binary, work)
        try:
            uploads, headers = [], []

            async def attack():
                # One after another, as a patient attacker sends them: each
                # takes the room of a whole 1 MiB body.
                for _ in range(90):
                    await stalled_upload(server.port, uploads)
                    await asyncio.sleep(0.05)

            asyncio.run(attack())
            for _ in range(1000):
                try:
                    headers.append(unfinished_header(server.port))
                except OSError:
                    pass
            time.sleep(1)
            refused_uploads = answered(uploads)
            refused_headers = answered(headers)
            request = verify_request(mldsa_request())
            statuses = []
            for _ in range(5):
                status, body, _ = ask(server.port, request)
                statuses.append(status if status != 200 or
                                b'"valid": true' in body else "200 not true")
                time.sleep(0.2)
            rss = server.rss_kb()
            for s in uploads:
                s.close()
            for h in headers:
                h.close()
            alive = server.running()
        finally:
            server.stop()
    table.add("reserve: 7 KB verify beside 90 stalled uploads + 1,000 "
              "unfinished 10 KB headers",
              "answers %s; %d of 90 uploads and %d of %d headers refused "
              "at once; RSS %.1f MB" %
              (statuses, refused_uploads, refused_headers, len(headers),
               rss / 1024),
              "200 each time", statuses == [200] * 5 and alive)


# ---- reclaim ----

RECLAIM_WAVES = 3
RECLAIM_WAVE_SECONDS = 15
RECLAIM_UPLOADS = 2000


SMALL_PART = b" " * (100 * 1024)


async def upload_wave(port, stats, until, part=UPLOAD_PART, persist=False):
    """One attacker connection: `part` of a 1 MiB body, then nothing until
    the server answers or `until`; with `persist`, a new one at once after
    each answer."""
    loop = asyncio.get_running_loop()
    sock = socket.socket()
    sock.setblocking(False)
    step = "connect"
    try:
        await asyncio.wait_for(loop.sock_connect(sock, ("127.0.0.1", port)),
                               max(0.1, until - time.monotonic()))
        step = "send"
        await asyncio.wait_for(loop.sock_sendall(sock, UPLOAD_HEAD),
                               max(0.1, until - time.monotonic()))
        await asyncio.wait_for(loop.sock_sendall(sock, part),
                               max(0.1, until - time.monotonic()))
        stats["sent"] += 1
        step = "held"
        data = await asyncio.wait_for(loop.sock_recv(sock, 64),
                                      max(0.1, until - time.monotonic()))
        stats[data[:12].decode("latin-1") or "closed"] += 1
        if persist and until - time.monotonic() > 1:
            sock.close()
            await upload_wave(port, stats, until, part, persist)
    except asyncio.TimeoutError:
        stats[step if step == "held" else step + " timed out"] += 1
    except OSError as e:
        stats["%s: %s" % (step, e.strerror or e)] += 1
    finally:
        sock.close()


async def try_verify(port, body):
    """A verify on a new connection; after a 503, one retry after its
    Retry-After. Returns (served, what happened)."""
    loop = asyncio.get_running_loop()
    request = verify_request(body)
    seen = []
    for attempt in range(2):
        status, answer, head = await loop.run_in_executor(
            None, ask, port, request, 20)
        seen.append(str(status))
        if status == 200 and b'"valid": true' in answer:
            return True, "/".join(seen)
        if status != 503 or attempt == 1:
            break
        after = 1
        for line in head.split("\r\n"):
            if line.lower().startswith("retry-after:"):
                after = int(line.split(":", 1)[1])
        await asyncio.sleep(after)
    return False, "/".join(seen)


async def reclaim_attack(port, persist):
    stats = {}
    counts = __import__("collections").Counter()
    tries = {100: [], 600: []}
    start = time.monotonic()
    waves = []
    for w in range(RECLAIM_WAVES):
        until = start + (w + 1) * RECLAIM_WAVE_SECONDS
        # Half send 960 KiB and half 100 KiB, so that the small ones fill
        # the gaps the large ones leave.
        waves.append([asyncio.ensure_future(upload_wave(
            port, counts, until, UPLOAD_PART if i % 2 else SMALL_PART,
            persist)) for i in range(RECLAIM_UPLOADS)])
        # Ten tries of each size over the three waves, the first ones while
        # the wave is sending, the later ones while it is stalled.
        for i in range(4 if w < 2 else 2):
            await asyncio.sleep(2.5 if i == 0 else 3)
            for kib in (100, 600):
                if len(tries[kib]) < 10:
                    tries[kib].append(await try_verify(port,
                                                       padded(kib * 1024)))
        await asyncio.sleep(max(0, until - time.monotonic()))
    for wave in waves:
        await asyncio.gather(*wave)
    stats["attackers"] = dict(counts)
    return tries, stats


def check_reclaim(binary, table, persist=False):
    label = "reclaimpersist" if persist else "reclaim"
    with harness.Workdir() as work:
        harness.make_site(work)
        server = harness.Server(binary, work)
        try:
            tries, stats = asyncio.run(reclaim_attack(server.port, persist))
            alive = server.running()
        finally:
            server.stop()
    print("%s: attackers %s" % (label, stats["attackers"]), flush=True)
    for kib in (100, 600):
        served = sum(1 for ok, _ in tries[kib] if ok)
        table.add("%s: %d KiB verify while %d stalled uploads are opened "
                  "every %d s%s" % (label, kib, RECLAIM_UPLOADS,
                                    RECLAIM_WAVE_SECONDS,
                                    ", each again at once when answered"
                                    if persist else ""),
                  "%d of %d served (%s)" %
                  (served, len(tries[kib]),
                   " ".join(what for _, what in tries[kib])),
                  "200 in >= 9 of 10, one retry allowed",
                  served >= 9 and len(tries[kib]) == 10 and alive)


# ---- silent, fdfile ----

FD_LIMIT = 256


def check_silent(binary, table):
    with harness.Workdir() as work:
        harness.make_site(work)
        server = harness.Server(binary, work, nofile=FD_LIMIT)
        silent = []
        try:
            for _ in range(300):
                silent.append(socket.create_connection(("127.0.0.1",
                                                        server.port), 5))
            time.sleep(0.5)
            t = time.monotonic()
            status, _, _ = ask(server.port, b"GET /api/health HTTP/1.1\r\n"
                               b"Host: 127.0.0.1\r\n\r\n", 20)
            took = time.monotonic() - t
            alive = server.running()
        finally:
            for s in silent:
                s.close()
            server.stop()
    table.add("silent: a new client with 300 silent connections, server "
              "limit %d descriptors" % FD_LIMIT,
              "%s after %.2f s" % (status, took), "200 within 2 s",
              status == 200 and took <= 2 and alive)


def check_fdfile(binary, table):
    with harness.Workdir() as work:
        harness.make_site(work)
        data = os.urandom(200 * 1000)
        with open(os.path.join(work, "www", "uncached.bin"), "wb") as f:
            f.write(data)
        server = harness.Server(binary, work, nofile=FD_LIMIT)
        busy = []
        try:
            # Requests whose bodies are under way: a header that trickles
            # in would be closed at the descriptor limit. The file's
            # request has a body of one byte, sent last.
            asking = socket.create_connection(("127.0.0.1", server.port), 5)
            asking.sendall(b"GET /uncached.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           b"Connection: close\r\nContent-Length: 1\r\n\r\n")
            time.sleep(0.2)
            for _ in range(FD_LIMIT + 100):
                s = socket.create_connection(("127.0.0.1", server.port), 5)
                s.sendall(b"POST /api/verify HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Content-Length: 100\r\n\r\n{")
                busy.append(s)
            time.sleep(0.5)
            fds = server.fds()
            asking.sendall(b"x")
            got, _ = read_to_end(asking, 10)
            asking.close()
            answer = parse_answer(got)
            alive = server.running()
        finally:
            for s in busy:
                s.close()
            server.stop()
    status = answer[0] if answer else None
    table.add("fdfile: an uncached file with the table full (%d of %d "
              "descriptors)" % (fds, FD_LIMIT),
              "%s, %s" % (status, "the file" if answer and answer[1] == data
                          else "not the file"),
              "200 and the file",
              status == 200 and answer[1] == data and alive)


# ---- fdchurn, slowfds ----

CHURN_LIMIT = 512
CHURN_CONNECTIONS = 1000
CHURN_SECONDS = 10
SLOW_TRIES = 8


async def churner(port, stop, counts, source=None):
    """One silent connection, opened again at once whenever it ends; with
    a `source` address, an idle one from there (one health request
    answered, then nothing)."""
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection(
                "127.0.0.1", port,
                local_addr=(source, 0) if source else None)
            if source:
                w.write(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        b"\r\n")
                await asyncio.wait_for(r.readuntil(b"healthy"), 10)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            counts["connect error"] += 1
            await asyncio.sleep(0.05)
            continue
        counts["opened"] += 1
        try:
            while not stop.is_set():
                try:
                    if not await asyncio.wait_for(r.read(1024), 0.5):
                        break
                except asyncio.TimeoutError:
                    continue
        except OSError:
            pass
        finally:
            w.transport.abort()


async def file_prober(port, stop, statuses, peak, server):
    """Asks a missing file and a present one in turn, each on a connection
    of its own, until stopped; counts the answers."""
    paths = [b"/nonexistent-x", b"/" + harness.STATIC_NAME.encode()]
    i = 0
    while not stop.is_set():
        path = paths[i % 2]
        i += 1
        try:
            r, w = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), 5)
            w.write(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Connection: close\r\n\r\n")
            data = await asyncio.wait_for(r.read(), 10)
            w.transport.abort()
            status = data[9:12].decode("latin-1") if data else "closed"
        except (OSError, asyncio.TimeoutError):
            status = "no answer"
        statuses[(path.decode(), status)] += 1
        try:
            peak[0] = max(peak[0], server.fds())
        except OSError:
            pass
        await asyncio.sleep(0.01)


async def churn_attack(server, idle):
    stop = asyncio.Event()
    counts = collections.Counter()
    statuses = collections.Counter()
    peak = [0]
    tasks = [asyncio.ensure_future(churner(
        server.port, stop, counts,
        "127.0.0.%d" % (2 + i % 249) if idle else None))
        for i in range(CHURN_CONNECTIONS)]
    probers = [asyncio.ensure_future(file_prober(server.port, stop, statuses,
                                                 peak, server))
               for _ in range(4)]
    await asyncio.sleep(CHURN_SECONDS)
    stop.set()
    await asyncio.gather(*probers)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return counts, statuses, peak[0]


def check_fdchurn(binary, table, idle=False):
    harness.raise_nofile()
    with harness.Workdir() as work:
        harness.make_site(work)
        server = harness.Server(binary, work, nofile=CHURN_LIMIT)
        try:
            counts, statuses, peak = asyncio.run(churn_attack(server, idle))
            alive = server.running()
            accept_errors = server.log_text().count("http: Accept error")
        finally:
            server.stop()
    errors = sum(n for (_, st), n in statuses.items() if st == "500")
    wrong = sum(n for (path, st), n in statuses.items()
                if st != ("404" if path == "/nonexistent-x" else "200"))
    table.add("fdchurn: files beside %d reconnecting %s, "
              "server limit %d (peak %d descriptors, %d opened, %d accept-"
              "error lines)" % (CHURN_CONNECTIONS,
                                "idle connections from 249 addresses"
                                if idle else "silent connections",
                                CHURN_LIMIT, peak, counts["opened"],
                                accept_errors),
              " ".join("%s %s: %d" % (p, st, n)
                       for (p, st), n in sorted(statuses.items())),
              "no 500; 404 and 200 as asked",
              errors == 0 and wrong == 0 and alive and sum(statuses.values())
              > 0)


async def slow_header(port, stop, counts):
    """A header's start, then a byte every 2 s until stopped or closed;
    opened again when the server closes it."""
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            counts["connect error"] += 1
            await asyncio.sleep(0.2)
            continue
        counts["opened"] += 1
        try:
            w.write(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-a: ")
            while not stop.is_set():
                try:
                    data = await asyncio.wait_for(r.read(1024), 2)
                    if not data:
                        counts["closed"] += 1
                        break
                    counts["answered"] += 1
                    break
                except asyncio.TimeoutError:
                    w.write(b"a")
        except OSError:
            counts["reset"] += 1
        finally:
            w.transport.abort()


async def slow_attack(port):
    stop = asyncio.Event()
    counts = collections.Counter()
    tasks = [asyncio.ensure_future(slow_header(port, stop, counts))
             for _ in range(CHURN_CONNECTIONS)]
    await asyncio.sleep(3)
    tries = []
    for _ in range(SLOW_TRIES):
        t = time.monotonic()
        status = None
        try:
            r, w = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), 5)
            w.write(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Connection: close\r\n\r\n")
            data = await asyncio.wait_for(r.read(), 5)
            w.transport.abort()
            status = data[9:12].decode("latin-1") if data else "closed"
        except (OSError, asyncio.TimeoutError):
            status = "no answer"
        tries.append((status, time.monotonic() - t))
        await asyncio.sleep(0.5)
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return counts, tries


def check_slowfds(binary, table):
    harness.raise_nofile()
    with harness.Workdir() as work:
        harness.make_site(work)
        server = harness.Server(binary, work, nofile=CHURN_LIMIT)
        try:
            counts, tries = asyncio.run(slow_attack(server.port))
            alive = server.running()
        finally:
            server.stop()
    good = sum(1 for st, took in tries if st == "200" and took <= 2)
    table.add("slowfds: a new client beside %d slow headers (a byte every "
              "2 s), server limit %d (attackers: %s)" %
              (CHURN_CONNECTIONS, CHURN_LIMIT, dict(counts)),
              " ".join("%s/%.2fs" % (st, took) for st, took in tries),
              "200 within 2 s in %d of %d" % (SLOW_TRIES, SLOW_TRIES),
              good == SLOW_TRIES and alive)


CHECKS = {
    "closecrlf": check_closecrlf,
    "reserve": check_reserve,
    "reclaim": check_reclaim,
    "silent": check_silent,
    "fdfile": check_fdfile,
    "fdchurn": check_fdchurn,
    "fdchurnidle": lambda binary, table: check_fdchurn(binary, table, True),
    "slowfds": check_slowfds,
}
# Run only when named: beyond the figures.
EXTRA_CHECKS = {
    "reclaimpersist": lambda binary, table: check_reclaim(binary, table, True),
}
