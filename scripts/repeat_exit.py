"""Calls in flight at interpreter exit, at fork() and next to failing calls, repeated.

Runs the fresh-process cases of tests/test_exit_and_fork.py many times with
the interpreter in PATH's first python (or --python), and prints:

* for each exit case (daemon threads inside calls that call back into Python
  when the main thread returns, at a random moment of 0.05 to 1 s): the exit
  statuses of --runs runs;
* a daemon thread's driver call with 200 queued parents (some 20 s of work):
  the time from the main thread's return to the end of the process;
* a child forked while a driver call is in flight: the time of a failing
  driver call in the child;
* a healthy driver call on the kept threads, alone and next to a thread
  whose driver calls (one every 50 ms) fail in their parallel runs: the ratio
  of its times.

    python scripts/repeat_exit.py [--runs 20] [--python PATH] [--only exit ...]
"""

import argparse
import collections
import os
import random
import statistics
import subprocess
import sys
import textwrap
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import test_exit_and_fork as cases  # noqa: E402

HEALTHY = """
    x, parents = slow_problem(8)
    def bad():
        # Enough work for the kept threads; the batch of p0 fails at once.
        _, p = slow_problem(8)
        p["p0"]["density"] = np.ones((2, 2))
        return p
    stop = threading.Event()
    def failing():
        while not stop.wait(0.05):
            try:
                drive(x, bad(), tol=1e-7, n_jobs=4)
            except Exception:
                pass
    drive(x, {k: dict(v) for k, v in parents.items()}, tol=1e-7, n_jobs=4)  # warm
    t0 = time.perf_counter()
    drive(x, {k: dict(v) for k, v in parents.items()}, tol=1e-7, n_jobs=4)
    alone = time.perf_counter() - t0
    others = [threading.Thread(target=failing)]
    for t in others:
        t.start()
    time.sleep(0.2)
    t0 = time.perf_counter()
    drive(x, {k: dict(v) for k, v in parents.items()}, tol=1e-7, n_jobs=4)
    beside = time.perf_counter() - t0
    stop.set()
    for t in others:
        t.join()
    print("healthy", alone, beside, flush=True)
"""


def run(python, body, timeout=120):
    script = cases.PRELUDE + textwrap.dedent(body)
    t0 = time.monotonic()
    try:
        p = subprocess.run([python, "-c", script], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, time.monotonic() - t0, time.monotonic()
    return p, time.monotonic() - t0, time.monotonic()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--only", choices=["exit", "queued", "fork", "healthy"], action="append",
                    help="run only these parts (default: all)")
    a = ap.parse_args()
    parts = set(a.only or ["exit", "queued", "fork", "healthy"])
    rng = random.Random(1)
    print("load:", open("/proc/loadavg").read().strip())
    exits = dict(cases.EXIT_CASES, **cases.JOBLIB_EXIT_CASES)
    for name, body in sorted(exits.items()) if "exit" in parts else ():
        codes = collections.Counter()
        for _ in range(a.runs):
            wait = rng.uniform(0.05, 1.0)
            script = textwrap.dedent(body) + "\nprint('start', flush=True)\ntime.sleep(%r)\n" % wait
            p, _, _ = run(a.python, script)
            codes["hang (killed after 120 s)" if p is None else p.returncode] += 1
        print("exit, %s: exit statuses %s" % (name, dict(codes)))
    after = []
    for _ in range(a.runs if "queued" in parts else 0):
        p, _, end = run(a.python, cases.QUEUED)
        if p is not None and "main returns" in p.stdout:
            after.append(end - float(p.stdout.split("main returns")[1].split()[0]))
    if after:
        print("exit with 200 queued parents: %d runs, main return to process end median %.2f s, "
              "max %.2f s" % (len(after), statistics.median(after), max(after)))
    took = []
    for _ in range(max(3, a.runs // 4) if "fork" in parts else 0):
        p, _, _ = run(a.python, cases.FORK)
        if p is not None and "failing call took" in p.stdout:
            took.append(float(p.stdout.split("failing call took")[1].split()[0]))
    if took:
        print("fork: failing call in the child, %d runs, median %.3f s, max %.3f s"
              % (len(took), statistics.median(took), max(took)))
    ratios = []
    for _ in range(max(3, a.runs // 4) if "healthy" in parts else 0):
        p, _, _ = run(a.python, HEALTHY)
        if p is not None and "healthy" in p.stdout:
            alone, beside = map(float, p.stdout.split("healthy")[1].split())
            ratios.append(beside / alone)
    if ratios:
        print("healthy call beside failing ones / alone: %d runs, median %.2f, max %.2f"
              % (len(ratios), statistics.median(ratios), max(ratios)))
    print("load:", open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
