#!/usr/bin/env python3
"""Small HTTP/1.1 clients for bench/run, loopback only, every wait bounded.

  client.py fetch PORT PATH
      one GET; prints {"status", "headers", "body"} as JSON.
  client.py requests PORT PATH --count N [--conns C] [--body FILE] ...
      exactly N kept-alive requests spread over C connections, each
      connection with one request in flight; warm-up requests on every
      connection come first and are not counted. Prints one JSON line.
  client.py probe PORT PATH --seconds S
      one kept-alive connection asking PATH again and again, one request in
      flight, for S seconds: the latency of a client beside a load. Prints
      {"requests", "p50_us", "p99_us", "max_us", "non200"} as JSON.
  client.py idle PORT COUNT READY_FILE HOLD_SECONDS
      opens COUNT connections, makes one request on each so every one is a
      kept-alive connection between requests, writes the number that got
      their answer to READY_FILE and holds them open for HOLD_SECONDS (or
      until killed).
"""
import argparse
import json
import os
import selectors
import socket
import struct
import sys
import time


def build_request(path, body):
    if body is None:
        return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n")
    return head.encode() + body


def response_length(buf):
    """Length of the first whole response in buf, or None if incomplete."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    length = 0
    for line in buf[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if len(buf) < end + 4 + length:
        return None
    return end + 4 + length


def status_of(response):
    return int(response.split(b" ", 2)[1])


def fetch(args):
    s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
    s.sendall(build_request(args.path, None))
    buf = b""
    while response_length(buf) is None:
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
    s.close()
    head, _, body = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip()] = value.strip()
    print(json.dumps({"status": int(lines[0].split(" ", 2)[1]),
                      "headers": headers, "body": body.decode()}))


def read_counts(path):
    """Allocation counters written by alloc_count.so, or None."""
    if not path:
        return None
    with open(path, "rb") as f:
        allocs, frees, size, magic = struct.unpack("<4Q", f.read(32))
    if magic != 0x746e756f63636c61:
        sys.exit(f"{path}: not an allocation counter file")
    return {"allocs": allocs, "frees": frees, "bytes": size}


def wait_for(path, deadline):
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            sys.exit(f"gave up waiting for {path}")
        time.sleep(0.01)


def drive(conns, request, total, deadline):
    """Sends total requests over conns, one in flight per connection.

    Returns (completed, non-200 answers).
    """
    sel = selectors.DefaultSelector()
    bufs = {}
    sent = 0
    for s in conns:
        if sent == total:
            break
        s.sendall(request)
        sent += 1
        bufs[s] = b""
        sel.register(s, selectors.EVENT_READ)
    done = bad = 0
    while bufs:
        if time.monotonic() > deadline:
            sys.exit(f"timed out after {done} of {total} requests")
        for key, _ in sel.select(1):
            s = key.fileobj
            chunk = s.recv(65536)
            if not chunk:
                sys.exit(f"server closed a connection after {done} requests")
            buf = bufs[s] + chunk
            n = response_length(buf)
            if n is None:
                bufs[s] = buf
                continue
            if status_of(buf) != 200:
                bad += 1
            done += 1
            if sent < total:
                bufs[s] = buf[n:]
                s.sendall(request)
                sent += 1
            else:
                sel.unregister(s)
                del bufs[s]
    sel.close()
    return done, bad


def requests(args):
    body = open(args.body, "rb").read() if args.body else None
    request = build_request(args.path, body)
    deadline = time.monotonic() + args.timeout
    conns = [socket.create_connection(("127.0.0.1", args.port), timeout=10)
             for _ in range(args.conns)]
    for s in conns:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # Warm-up: every connection answers before anything is counted.
    drive(conns, request, args.warmup * args.conns, deadline)
    if args.ready:
        open(args.ready, "w").close()
    if args.go:
        wait_for(args.go, deadline)
    before = read_counts(args.count_file)
    start = time.monotonic()
    done, bad = drive(conns, request, args.count, deadline)
    seconds = time.monotonic() - start
    after = read_counts(args.count_file)
    result = {"requests": done, "non200": bad, "seconds": round(seconds, 3),
              "connections": args.conns}
    if before and after:
        for k in before:
            result[k] = after[k] - before[k]
    print(json.dumps(result), flush=True)
    if args.close_after:
        wait_for(args.close_after, deadline)
    for s in conns:
        s.close()


def percentile(sorted_xs, p):
    """The nearest-rank percentile of sorted values."""
    if not sorted_xs:
        return None
    k = max(0, min(len(sorted_xs) - 1,
                   int(round(p / 100 * len(sorted_xs) + 0.5)) - 1))
    return sorted_xs[k]


def probe(args):
    request = build_request(args.path, None)
    s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    took, bad = [], 0
    end = time.monotonic() + args.seconds
    buf = b""
    while time.monotonic() < end:
        t = time.perf_counter()
        s.sendall(request)
        while (n := response_length(buf)) is None:
            chunk = s.recv(65536)
            if not chunk:
                sys.exit(f"server closed the probe after {len(took)} requests")
            buf += chunk
        took.append((time.perf_counter() - t) * 1e6)
        if status_of(buf) != 200:
            bad += 1
        buf = buf[n:]
    s.close()
    took.sort()
    print(json.dumps({"requests": len(took), "non200": bad,
                      "p50_us": round(percentile(took, 50)),
                      "p99_us": round(percentile(took, 99)),
                      "max_us": round(took[-1]) if took else None}))


def idle(args):
    request = build_request("/api/health", None)
    sel = selectors.DefaultSelector()
    socks, pending = [], {}
    deadline = time.monotonic() + 60

    def step():
        for key, ev in sel.select(1):
            c = key.fileobj
            if ev & selectors.EVENT_WRITE:
                c.send(request)
                sel.modify(c, selectors.EVENT_READ)
                continue
            try:
                data = c.recv(4096)
            except OSError:
                data = b""
            pending[c] += data
            if not data or response_length(pending[c]) is not None:
                sel.unregister(c)
                if not data:
                    socks.remove(c)
                del pending[c]

    for _ in range(args.count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", args.port))
        socks.append(s)
        sel.register(s, selectors.EVENT_WRITE)
        pending[s] = b""
        # Keep the accept backlog from overflowing.
        while len(pending) > 500 and time.monotonic() < deadline:
            step()
    while pending and time.monotonic() < deadline:
        step()
    with open(args.ready + ".tmp", "w") as f:
        f.write(str(len(socks) - len(pending)))
    os.rename(args.ready + ".tmp", args.ready)
    time.sleep(args.hold)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("fetch")
    f.add_argument("port", type=int)
    f.add_argument("path")
    r = sub.add_parser("requests")
    r.add_argument("port", type=int)
    r.add_argument("path")
    r.add_argument("--count", type=int, required=True)
    r.add_argument("--conns", type=int, default=8)
    r.add_argument("--body", help="POST this file's bytes")
    r.add_argument("--warmup", type=int, default=20,
                   help="uncounted requests per connection first")
    r.add_argument("--count-file", help="allocation counters to read")
    r.add_argument("--ready", help="file to create once warmed up")
    r.add_argument("--go", help="file to wait for before counting")
    r.add_argument("--close-after", help="file to wait for before closing")
    r.add_argument("--timeout", type=float, default=120)
    pr = sub.add_parser("probe")
    pr.add_argument("port", type=int)
    pr.add_argument("path")
    pr.add_argument("--seconds", type=float, required=True)
    i = sub.add_parser("idle")
    i.add_argument("port", type=int)
    i.add_argument("count", type=int)
    i.add_argument("ready")
    i.add_argument("hold", type=float)
    args = p.parse_args()
    {"fetch": fetch, "requests": requests, "probe": probe,
     "idle": idle}[args.cmd](args)


if __name__ == "__main__":
    main()
