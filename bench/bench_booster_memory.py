"""Peak memory and time of booster_items, then purify_booster, in a process limited
to 8 GB of address space (as ``ulimit -v 8000000``).

Workload: ``XGBRegressor()`` with its defaults (depth 6, 100 trees) fitted on
10 features x 20000 rows, and the same model at depths 4 and 5 (admitted by the
default cell budget) and, with ``--unbounded``, at depth 6 without the budget.
Every case runs in a child process of its own under the limit; the model is
fitted there before the measured calls.  Figures: seconds, peak resident
memory above the start, peak traced allocations (numpy and Python), and, for a
refused model, the seconds until the ValueError.  The budget to meet: both
calls within 60 s, or the first one refused within 5 s.

    python bench/bench_booster_memory.py [--rows 20000] [--unbounded]
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

LIMIT_KB = 8_000_000


def child(depth, rows, unbounded):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import xgboost

    from bench_adapters import data
    from common import measure
    from velmora.models.xgb2.boosters import booster_items, purify_booster

    X, y = data(rows, p=10)
    params = {} if depth == 6 else {"max_depth": depth}
    model = xgboost.XGBRegressor(n_jobs=4, **params).fit(X, y)
    extra = {"max_cells": None} if unbounded else {}
    out = {"depth": depth, "unbounded": unbounded}
    for name, fn in (("booster_items", lambda: booster_items(model, X, **extra)),
                     ("purify_booster", lambda: purify_booster(model, X, **extra))):
        t0 = time.perf_counter()
        try:
            dt, rss, traced = measure(fn)
        except ValueError as exc:
            out[name] = {"refused_after": time.perf_counter() - t0, "message": str(exc)}
            break
        out[name] = {"seconds": dt, "rss": rss, "traced": traced}
    print(json.dumps(out))


def limit():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT_KB * 1024, LIMIT_KB * 1024))


def run(depth, rows, unbounded, timeout):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", str(depth), "--rows", str(rows)]
    if unbounded:
        cmd.append("--unbounded")
    t0 = time.perf_counter()
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                              preexec_fn=limit)
    except subprocess.TimeoutExpired:
        return {"depth": depth, "unbounded": unbounded,
                "failed": "still running after %.0f s (killed)" % (time.perf_counter() - t0)}
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if proc.returncode != 0 or not lines:
        tail = (proc.stderr.strip().splitlines() or ["(no output)"])[-1]
        return {"depth": depth, "unbounded": unbounded,
                "failed": "exit status %d: %s" % (proc.returncode, tail)}
    return json.loads(lines[-1])


def report(res):
    label = "depth %d%s" % (res["depth"], ", no cell budget" if res["unbounded"] else "")
    print("\n" + label)
    if "failed" in res:
        print("  FAILED: %s" % res["failed"])
        return
    total = 0.0
    for name in ("booster_items", "purify_booster"):
        r = res.get(name)
        if r is None:
            continue
        if "refused_after" in r:
            print("  %-15s refused after %.2f s (budget 5 s):\n    %s"
                  % (name, r["refused_after"], r["message"]))
            return
        total += r["seconds"]
        print("  %-15s %7.2f s   peak RSS +%8.1f MB   peak traced %8.1f MB   (%.1f%% of the 8 GB)"
              % (name, r["seconds"], r["rss"] / 1e6, r["traced"] / 1e6,
                 100.0 * max(r["rss"], r["traced"]) / (LIMIT_KB * 1024)))
    print("  both: %.2f s (budget 60 s)" % total)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--unbounded", action="store_true",
                        help="also the depth-6 model without the cell budget (minutes)")
    parser.add_argument("--timeout", type=float, default=600.0)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child(args.child, args.rows, args.unbounded)
        return
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from common import machine_line

    print(machine_line())
    print("XGBRegressor(), 10 features x %d rows, address space limited to %d kB"
          % (args.rows, LIMIT_KB))
    cases = [(6, False), (5, False), (4, False)] + ([(6, True)] if args.unbounded else [])
    for depth, unbounded in cases:
        report(run(depth, args.rows, unbounded, args.timeout))
    print("\n" + machine_line())


if __name__ == "__main__":
    main()
