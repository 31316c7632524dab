#!/usr/bin/env python3
"""scripts/soak.d/harness: the ports it picks, and a server whose port is
taken before it binds.

free_port must pick ports below 32768 and outside the kernel's ephemeral
range (where clients' connections get theirs). Then a socket of this test
holds the port the harness picks first, listening, before the server
binds: the server must lose that bind, be started again on another port,
answer there, and the holder's port must not be taken for the server's.
Usage: harness_port_test.py [server binary] (default build/orvanta; exits
77 when it is missing). Prints one line per check; exit status 1 on a
failed check.
"""

import os
import socket
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "scripts", "soak.d"))

import harness  # noqa: E402

failed = []


def check(what, ok, detail=""):
    print("%s: %s%s" % ("ok" if ok else "FAILED", what,
                        " (%s)" % detail if detail else ""))
    if not ok:
        failed.append(what)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        ROOT, "build", "orvanta")
    if not os.access(binary, os.X_OK):
        print("skipped: no server binary at %s" % binary)
        return 77
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = (int(v) for v in f.read().split())
    picked = [harness.free_port() for _ in range(50)]
    check("50 ports picked below 32768, outside %d-%d" % (low, high),
          all(p < 32768 and not low <= p <= high for p in picked),
          "e.g. %s" % picked[:5])

    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("0.0.0.0", 0))
    held = holder.getsockname()[1]
    holder.listen(8)
    real = harness.free_port
    calls = []

    def first_the_held_one():
        calls.append(len(calls))
        return held if len(calls) == 1 else real()

    harness.free_port = first_the_held_one
    try:
        with harness.Workdir() as work:
            harness.make_site(work)
            try:
                server = harness.Server(binary, work)
            except RuntimeError as e:
                check("the server started on another port than the held one",
                      False, str(e).splitlines()[0])
                return 1
            try:
                try:
                    status, body = harness.http_request(
                        "http://127.0.0.1:%d/api/health" % server.port)
                except OSError as e:
                    status, body = 0, str(e).encode()
                check("the server started on another port than the held one",
                      server.port != held and calls == [0, 1],
                      "held %d, started on %d" % (held, server.port))
                check("it answers there", status == 200, "%d %r" %
                      (status, body[:60]))
                check("it listens there, and not on the held port",
                      harness.listens(server.pid, server.port) and
                      not harness.listens(server.pid, held))
            finally:
                server.stop()
    finally:
        harness.free_port = real
        holder.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
