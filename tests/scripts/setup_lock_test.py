#!/usr/bin/env python3
"""scripts/setup while another apt holds the package manager's locks.

A holder process takes the locks the way apt does (fcntl record locks, which
flock(1) would not conflict with): /var/lib/dpkg/lock-frontend for HOLD_S
seconds and /var/lib/apt/lists/lock for the first LISTS_S of them. First
apt-get itself, told not to wait, must be refused by both (so the holder
takes the locks apt heeds); then scripts/setup, with every package handed to
apt (SETUP_ALWAYS_APT=1; installed ones are not upgraded), must succeed,
having said that it waits, named the holder's PID, and ended only after the
holder let the dpkg lock go. Needs root (the locks are root's); exits 77
otherwise. Prints one line per check; exit status 1 on a failed check.
"""

import os
import subprocess
import sys
import time

HOLD_S = 30
LISTS_S = 8
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
FRONTEND = "/var/lib/dpkg/lock-frontend"
LISTS = "/var/lib/apt/lists/lock"

HOLDER = r"""
import fcntl, os, sys, time
def take(path):
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o640)
    deadline = time.monotonic() + 60
    while True:
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except OSError:
            if time.monotonic() > deadline:
                sys.exit("%s stays locked by someone else" % path)
            time.sleep(0.5)
frontend = take(sys.argv[1])
lists = take(sys.argv[2])
print("held", flush=True)
time.sleep(float(sys.argv[4]))
os.close(lists)
time.sleep(float(sys.argv[3]) - float(sys.argv[4]))
print("released %.3f" % time.time(), flush=True)
"""


def main():
    if os.geteuid() != 0:
        print("setup lock test: skipped, not root (the dpkg locks are root's)")
        return 77
    failed = []

    def check(ok, what):
        print("setup lock test: %s: %s" % ("ok" if ok else "FAIL", what))
        if not ok:
            failed.append(what)

    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, FRONTEND, LISTS, str(HOLD_S),
         str(LISTS_S)], stdout=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline().strip() != "held":
            print("setup lock test: FAIL: the holder could not take the locks")
            return 1
        start = time.time()
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        apt = ["apt-get", "-o", "DPkg::Lock::Timeout=0"]
        r = subprocess.run(apt + ["update", "-qq"], env=env, text=True,
                           capture_output=True, timeout=60)
        check(r.returncode != 0 and
              ("Could not get lock %s. It is held by process %d" %
               (LISTS, holder.pid)) in r.stderr,
              "apt-get update without a wait is refused the lists lock "
              "held by PID %d" % holder.pid)
        r = subprocess.run(apt + ["install", "-y", "-q", "--no-upgrade",
                                  "dpkg"], env=env, text=True,
                           capture_output=True, timeout=60)
        check(r.returncode != 0 and
              ("Could not get lock %s. It is held by process %d" %
               (FRONTEND, holder.pid)) in r.stderr,
              "apt-get install without a wait is refused the dpkg lock")

        setup_env = dict(os.environ, SETUP_ALWAYS_APT="1",
                         SETUP_LOCK_WAIT="120")
        r = subprocess.run([os.path.join(ROOT, "scripts", "setup"), "dpkg"],
                           env=setup_env, text=True, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=300)
        end = time.time()
        released = holder.stdout.readline().split()
        holder.wait(HOLD_S + 10)
        out = r.stdout
        check(r.returncode == 0,
              "scripts/setup succeeds (exit %d) after %.1f s" %
              (r.returncode, end - start))
        check("another apt holds the package lists; waiting up to 120 s" in out
              and "the package lists are ours, after" in out,
              "scripts/setup said it waited for the lists lock")
        check(("waiting up to 120 s for the dpkg lock: Waiting for cache "
               "lock: Could not get lock %s. It is held by process %d" %
               (FRONTEND, holder.pid)) in out,
              "scripts/setup said it waited for the dpkg lock, held by the "
              "holder's PID")
        check(len(released) == 2 and end >= float(released[1]),
              "scripts/setup ended after the holder let the dpkg lock go "
              "(%.1f s after the start)" % HOLD_S)
        # What scripts/setup said about the locks (all of it on a failure).
        for line in out.splitlines():
            if failed or line.startswith(("setup:", "installing:")):
                print("  " + line)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
