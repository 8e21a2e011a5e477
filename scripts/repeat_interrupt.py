"""SIGINT during a purification driver run on in-process Dask workers, repeated.

Each run starts a fresh interpreter that brings up a Dask cluster with its
workers in the same process, then calls ``purify_interactions`` under
joblib's dask backend on two parents whose purification would last for hours
(tol=0).  The parent sends SIGINT at a random moment of the driver call and
notes:

* whether the call ended with KeyboardInterrupt in the calling thread, and how
  long after the signal (the child stamps ``time.monotonic()``, a clock shared
  by all processes on Linux);
* whether the caller's records were left unchanged;
* how the process ended (exit code, "Fatal Python error", the time Dask took
  to close).  Dask's own shutdown after an interrupt is not velmora's, so it is
  reported but does not count against a run.

A run that shows no KeyboardInterrupt within ``--timeout`` seconds gets its
threads dumped (faulthandler, SIGUSR1) before it is killed.  ``--load N``
starts N busy processes for the duration of the runs and stops them at the
end.

    python scripts/repeat_interrupt.py [--runs 200] [--load 15] [--jobs 2]
"""

import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

CHILD = r"""
import faulthandler, signal, sys, time
faulthandler.register(signal.SIGUSR1, all_threads=True)
import numpy as np
import joblib
from distributed import Client, LocalCluster
from velmora.models.xgb2.purify import purify_interactions

n = 300
mat = np.kron(np.ones((n, n)), [[1.0, 3.0], [5.0, 7.0]])
dens = np.kron(np.ones((n, n)), [[1.0, 1e-8], [1e-8, 1.0]])
edges = np.linspace(0.0, 1.0, 2 * n + 1)
parents = {name: {"fidx": fidx, "value_table": mat.copy(),
                  "split_unique_list": [edges, edges], "density": dens}
           for name, fidx in (("a x b", [0, 1]), ("b x c", [1, 2]))}
children = {}
x = np.random.default_rng(0).uniform(size=(50, 3))
if sys.argv[1] == "startup":
    print("start", flush=True)
with Client(LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                         dashboard_address=":0")):
    with joblib.parallel_config(backend="dask"):
        if sys.argv[1] == "driver":
            print("start", flush=True)
        try:
            purify_interactions(x, parents, children, True, ["a", "b", "c"],
                                [0, 0, 0], [1, 1, 1], tol=0.0, n_jobs=2)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted %.6f" % time.monotonic(), flush=True)
            same = (list(parents) == ["a x b", "b x c"] and children == {}
                    and all(sorted(p) == ["density", "fidx", "split_unique_list", "value_table"]
                            and np.array_equal(p["value_table"], mat)
                            for p in parents.values()))
            print("records %s" % ("unchanged" if same else "changed"), flush=True)
    closing = time.monotonic()
print("closed %.3f" % (time.monotonic() - closing), flush=True)
"""


def one_run(delay, timeout, phase="driver"):
    """Outcome of one run with SIGINT `delay` seconds into the driver call
    (phase "driver") or into the start of the Dask cluster ("startup")."""
    proc = subprocess.Popen([sys.executable, "-c", CHILD, phase], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out = {"delay": delay, "latency": None, "records": None, "closed": None,
           "dump": None}
    lines, err_parts = [], []
    started = threading.Event()
    got = threading.Event()

    def read_out():
        for line in proc.stdout:
            lines.append(line.strip())
            if line.startswith("start"):
                started.set()
            elif line.startswith(("interrupted", "finished")):
                got.set()
        started.set()
        got.set()

    readers = [threading.Thread(target=read_out, daemon=True),
               threading.Thread(target=lambda: err_parts.append(proc.stderr.read()),
                                daemon=True)]
    for t in readers:
        t.start()

    def finish(wait):
        try:
            proc.wait(wait)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            err_parts.append("\n[killed: no exit within %.0f s]" % wait)
        for t in readers:
            t.join()
        return "".join(err_parts)

    if not started.wait(120) or proc.poll() is not None:
        proc.kill()
        out.update(rc=proc.returncode, error="did not start: " + finish(5)[-2000:])
        return out
    time.sleep(delay)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    if not got.wait(timeout):
        proc.send_signal(signal.SIGUSR1)
        time.sleep(1.0)
        proc.kill()
        out.update(error="no KeyboardInterrupt", dump=finish(5)[-20000:], rc=proc.returncode)
        return out
    err = finish(60)
    for line in lines:
        word, _, rest = line.partition(" ")
        if word == "interrupted":
            out["latency"] = float(rest) - sent
        elif word == "records":
            out["records"] = rest
        elif word == "closed":
            out["closed"] = float(rest)
    out.update(rc=proc.returncode, finished="finished" in lines,
               fatal="Fatal Python error" in err, stderr=err[-3000:])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--load", type=int, default=15, help="busy processes in the background")
    ap.add_argument("--jobs", type=int, default=2, help="runs at the same time")
    ap.add_argument("--min-delay", type=float, default=0.05)
    ap.add_argument("--max-delay", type=float, default=1.0)
    ap.add_argument("--timeout", type=float, default=10.0,
                    help="seconds to wait for KeyboardInterrupt before dumping threads")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--phase", choices=["driver", "startup"], default="driver",
                    help="count the delay from the driver call (default) or from before "
                         "the Dask cluster starts (then the signal may reach Dask's start-up)")
    ap.add_argument("--verbose", action="store_true", help="print stderr of odd runs")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    delays = [rng.uniform(args.min_delay, args.max_delay) for _ in range(args.runs)]
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(args.load)]
    t0 = time.monotonic()
    pool = ThreadPoolExecutor(args.jobs)
    results = []
    try:
        futures = [pool.submit(one_run, d, args.timeout, args.phase) for d in delays]
        for i, fut in enumerate(futures):
            r = fut.result()
            results.append(r)
            if r["latency"] is None or r["rc"] != 0 or args.verbose:
                print("run %d: %s" % (i, {k: v for k, v in r.items()
                                          if k not in ("stderr", "dump")}), flush=True)
                if r.get("dump"):
                    print(r["dump"], flush=True)
                elif args.verbose and r.get("stderr"):
                    print(r["stderr"], flush=True)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        for p in busy:
            p.terminate()
        for p in busy:
            p.wait()

    lat = sorted(r["latency"] for r in results if r["latency"] is not None)
    print("\n%d runs in %.0f s, %d busy processes, SIGINT %.2f to %.2f s into the %s"
          % (len(results), time.monotonic() - t0, args.load, args.min_delay, args.max_delay,
             "driver call" if args.phase == "driver" else "run, cluster start-up included"))
    print("KeyboardInterrupt in the calling thread: %d" % len(lat))
    print("  within 1 s: %d" % sum(v <= 1.0 for v in lat))
    if lat:
        q = statistics.quantiles(lat, n=100, method="inclusive") if len(lat) > 1 else lat * 99
        print("  latency s: min %.3f  median %.3f  p90 %.3f  p99 %.3f  max %.3f"
              % (lat[0], statistics.median(lat), q[89], q[98], lat[-1]))
    print("records unchanged: %d" % sum(r["records"] == "unchanged" for r in results))
    print("lost (no KeyboardInterrupt within %.0f s): %d"
          % (args.timeout, sum(r.get("error") == "no KeyboardInterrupt" for r in results)))
    print("finished instead: %d" % sum(bool(r.get("finished")) for r in results))
    codes = {}
    for r in results:
        codes[r["rc"]] = codes.get(r["rc"], 0) + 1
    print("exit codes (Dask's shutdown included): %s" % dict(sorted(codes.items())))
    print("Fatal Python error: %d" % sum(bool(r.get("fatal")) for r in results))
    closed = sorted(r["closed"] for r in results if r["closed"] is not None)
    if closed:
        print("Dask close after the interrupt, s: median %.2f  max %.2f"
              % (statistics.median(closed), closed[-1]))
    ok = (len(lat) == len(results) and all(v <= 1.0 for v in lat)
          and all(r["records"] == "unchanged" for r in results)
          and not any(r.get("fatal") for r in results))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
