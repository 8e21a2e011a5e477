"""Threaded kernels on an idle and on a busy machine: one thread against the default.

Each kernel runs at one thread (threadpoolctl; the driver with n_jobs=1 as
well) and at its default thread count, first on the machine as it is
("idle") and then while a fixed background load runs: --load busy processes
(default 15, one spinning Python loop each) that this script starts and
stops itself.  Reported per kernel and phase: the median time of --reps runs
at each setting, the ratio one thread / default (above 1: the default is
faster) and the 1-minute load average when the phase started and ended.

With --cpus N this process runs on N CPUs of its affinity mask (as under
`taskset`, set before the package loads) and the busy processes run on the
other CPUs: the machine is busy, the CPUs this process may use are not.

Kernels:
  purifymd       1024x1024 weighted table, tol 1e-6
  raw outputs    main-effect and interaction outputs, 10^6 rows
                 (20 features x 256 bins, 20 pairs x 32x32)
  fit            EBMExplainer.fit on the same model and rows
  driver         purify_interactions on 40 parents of 256x256 (weighted)

    python bench/bench_busy.py [--reps 5] [--load 15] [--rows 1000000] [--only purifymd fit]
                               [--cpus 2]
"""

import argparse
import copy
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

BUSY_LOOP = "while True: pass"
ALL_CPUS = sorted(os.sched_getaffinity(0))


def own_cpus(argv):
    """The CPUs given to this process by --cpus N (before the package loads);
    None without it."""
    if "--cpus" not in argv[:-1]:
        return None
    mine = ALL_CPUS[:int(argv[argv.index("--cpus") + 1])]
    os.sched_setaffinity(0, mine)
    return mine


OWN_CPUS = own_cpus(sys.argv)

from common import ebm_model as make_model  # noqa: E402
from velmora.models.ebm.termview import EBMExplainer  # noqa: E402
from velmora.models.xgb2.purify import purify_interactions, purifymd  # noqa: E402


class BackgroundLoad:
    """`count` spinning processes, started on entry and killed on exit; on
    the CPUs this process does not use when it was given some (--cpus)."""

    def __init__(self, count):
        self.count = count
        self.procs = []

    def __enter__(self):
        others = [c for c in ALL_CPUS if OWN_CPUS is None or c not in OWN_CPUS] or ALL_CPUS
        self.procs = [subprocess.Popen([sys.executable, "-c", BUSY_LOOP],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL,
                                       preexec_fn=lambda: os.sched_setaffinity(0, others))
                      for _ in range(self.count)]
        time.sleep(1.0)  # let them reach the scheduler's run queue
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
        self.procs = []


def median_time(kernel, n_jobs, reps):
    """Median time of kernel's run(n_jobs, state) over reps runs; state comes
    from its setup(), outside the timing (fresh copies of the inputs the run
    changes)."""
    setup, run = kernel
    run(n_jobs, setup())  # warm-up: caches, thread pools, lazily built state
    times = []
    for _ in range(reps):
        state = setup()
        t0 = time.perf_counter()
        run(n_jobs, state)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def purify_problem(n=1024, seed=0):
    rng = np.random.default_rng(seed)
    mat = rng.normal(size=(n, n))
    dens = rng.uniform(0.5, 1.5, size=(n, n))
    dens[rng.uniform(size=(n, n)) < 0.05] = 0.0
    return mat, dens


def driver_problem(n_parents=40, cells=256, n_features=12, rows=200_000, seed=3):
    """Two-feature parents of cells x cells with cell counts as densities, and
    one main-effect child per feature on a grid of its own."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, n_features))
    cand = [np.quantile(x[:, f], np.linspace(0, 1, 4 * cells + 1)) for f in range(n_features)]

    def grid(f, k):
        inner = np.sort(rng.choice(cand[f][1:-1], k - 1, replace=False))
        return np.r_[cand[f][0], inner, cand[f][-1]]

    parents = {}
    for p in range(n_parents):
        fidx = sorted(rng.choice(n_features, 2, replace=False).tolist())
        splits = [grid(fidx[0], cells), grid(fidx[1], cells)]
        density = np.histogramdd(x[:, fidx], bins=splits)[0]
        parents["p%02d" % p] = {"fidx": fidx, "value_table": rng.normal(size=density.shape),
                                "split_unique_list": splits, "density": density}
    names = ["f%02d" % f for f in range(n_features)]
    children = {}
    for f in range(n_features):
        splits = [grid(f, 32)]
        children[names[f]] = {"fidx": [f], "density": np.histogramdd(x[:, [f]], bins=splits)[0],
                              "value_table": rng.normal(size=32), "value_vector": [],
                              "order_idx_list": [], "split_unique_list": splits}
    return x, parents, children, names, x.min(axis=0), x.max(axis=0)


def make_kernels(rows, only):
    kernels = {}
    if not only or "purifymd" in only:
        mat, dens = purify_problem()
        kernels["purifymd 1024x1024"] = (
            mat.copy, lambda n_jobs, m: purifymd(m, [], dens, tol=1e-6))
    if not only or {"raw", "fit"} & set(only):
        est = make_model()
        X = np.random.default_rng(1).normal(scale=1.5, size=(rows, 20))
        explainer = EBMExplainer(est)
        explainer.fit(X[:1000])
        if not only or "raw" in only:
            def raw(n_jobs, _):
                explainer.get_main_effect_raw_output(X)
                explainer.get_interaction_raw_output(X)
            kernels["raw outputs 1e%d rows" % round(np.log10(rows))] = (lambda: None, raw)
        if not only or "fit" in only:
            kernels["fit 1e%d rows" % round(np.log10(rows))] = (
                lambda: EBMExplainer(est), lambda n_jobs, e: e.fit(X))
    if not only or "driver" in only:
        x, parents, children, names, xmin, xmax = driver_problem()

        def driver(n_jobs, state):
            pa, ch = state
            purify_interactions(x, pa, ch, True, names, xmin, xmax, n_jobs=n_jobs)
        kernels["driver 40 x 256x256"] = (
            lambda: (copy.deepcopy(parents), copy.deepcopy(children)), driver)
    return kernels


def measure_phase(kernels, reps):
    out = {}
    for name, kernel in kernels.items():
        with threadpool_limits(limits=1):
            one = median_time(kernel, 1, reps)
        default = median_time(kernel, -1, reps)
        out[name] = (one, default)
    return out


def report(label, results, load_start, load_end):
    print("\n%s (load average %.1f at start, %.1f at end)" % (label, load_start, load_end))
    print("%-24s %12s %12s %10s" % ("kernel", "1 thread", "default", "1T/default"))
    for name, (one, default) in results.items():
        print("%-24s %9.1f ms %9.1f ms %9.2fx" % (name, one * 1e3, default * 1e3, one / default))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--load", type=int, default=15, help="busy processes in the busy phase")
    ap.add_argument("--rows", type=int, default=10**6)
    ap.add_argument("--only", nargs="*", default=[],
                    help="a subset of: purifymd raw fit driver")
    ap.add_argument("--cpus", type=int, default=None,
                    help="run on this many CPUs, the busy processes on the others")
    args = ap.parse_args()
    print("cpus %d (this process: %d), OMP_NUM_THREADS=%s, OMP_WAIT_POLICY=%s, GOMP_SPINCOUNT=%s"
          % (os.cpu_count(), len(os.sched_getaffinity(0)), os.environ.get("OMP_NUM_THREADS", "unset"),
             os.environ.get("OMP_WAIT_POLICY", "unset"), os.environ.get("GOMP_SPINCOUNT", "unset")))
    kernels = make_kernels(args.rows, args.only)

    start = os.getloadavg()[0]
    idle = measure_phase(kernels, args.reps)
    report("idle", idle, start, os.getloadavg()[0])

    with BackgroundLoad(args.load):
        start = os.getloadavg()[0]
        busy = measure_phase(kernels, args.reps)
        end = os.getloadavg()[0]
    report("busy: %d spinning processes" % args.load, busy, start, end)


if __name__ == "__main__":
    main()
