"""Purification driver: compiled module against the numpy reference, side by side.

Workload: 300 two-feature parents over 20 features, 16x16 to 32x32 cells, with
cell counts of 10^5 rows as their densities (weighted purification), folded into
existing main-effect children whose grids differ from the parents'.  Parent
grids are drawn from 256 quantile candidates per feature (as histogram-based
boosting bins them), so each child grid is refined by about 30 parents.

The compiled driver runs as the toolbox calls it (n_jobs=-1: batches of
parents on the package's kept threads); the reference
(tests/reference_driver.py: literal numpy with np.average per fibre and
histogramdd per child) runs through joblib's default backend (loky processes,
started before the timing).  Besides the totals, the time of each side is
split into a joblib run of one purification task per parent (with, for
comparison, the same run of tasks that return at once: joblib's own overhead,
which the compiled driver no longer pays), the folding (write-back and
children, timed with precomputed purification results) and the purification
work itself, on one thread.

    python bench/bench_driver.py [--reps 3] [--rows 100000]
"""

import argparse
import copy
import statistics
import time

import numpy as np
from joblib import Parallel, cpu_count, delayed

from common import Table, machine_line, ratio, seconds

import reference_driver  # from tests/, which common puts on the path
import velmora.models.xgb2 as xgb2
import velmora.models.xgb2.purify as purify
from compare import assert_same

N_FEATURES = 20
N_PARENTS = 300


def workload(rows, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, N_FEATURES))
    x[:, ::3] = np.round(x[:, ::3] * 4) / 4  # some features with ties on the edges
    cand = [np.unique(np.quantile(x[:, f], np.linspace(0, 1, 257))) for f in range(N_FEATURES)]

    def grid(f, cells):
        inner = np.sort(rng.choice(cand[f][1:-1], min(cells - 1, len(cand[f]) - 2), replace=False))
        return np.r_[cand[f][0], inner, cand[f][-1]]

    parents = {}
    for p in range(N_PARENTS):
        fidx = sorted(rng.choice(N_FEATURES, 2, replace=False).tolist())
        splits = [grid(fidx[0], int(rng.integers(16, 33))), grid(fidx[1], int(rng.integers(16, 33)))]
        density = np.histogramdd(x[:, fidx], bins=splits)[0]
        parents["p%03d" % p] = {
            "fidx": fidx,
            "value_table": rng.normal(size=density.shape),
            "split_unique_list": splits,
            "density": density,
        }
    names = ["f%02d" % f for f in range(N_FEATURES)]
    children = {}
    for f in range(N_FEATURES):
        splits = [grid(f, 32)]
        children[names[f]] = {
            "fidx": [f],
            "density": np.histogramdd(x[:, [f]], bins=splits)[0],
            "value_table": rng.normal(size=len(splits[0]) - 1),
            "value_vector": [],
            "order_idx_list": [],
            "split_unique_list": splits,
        }
    return x, parents, children, names, x.min(axis=0), x.max(axis=0)


def timed(fn, reps):
    """Median seconds of `reps` runs."""
    return seconds(fn, reps, summary=statistics.median)


def run_driver(module, data, reps, n_jobs=-1):
    x, parents, children, names, xmin, xmax = data
    times = []
    for _ in range(reps):
        pa, ch = copy.deepcopy(parents), copy.deepcopy(children)
        t0 = time.perf_counter()
        module.purify_interactions(x, pa, ch, True, names, xmin, xmax, n_jobs=n_jobs)
        times.append(time.perf_counter() - t0)
    return statistics.median(times), pa, ch


class instant_purifymd:
    """A purifymd that hands back precomputed results (to time the rest)."""

    def __init__(self, module, results):
        self.module, self.results = module, results

    def __enter__(self):
        self.saved = self.module.purifymd
        results = self.results

        def purifymd(mat, marg_int_list, densities=None, tol=1e-5, verbose=False):
            return results[mat.tobytes()]

        self.module.purifymd = purifymd
        return self

    def __exit__(self, *exc):
        self.module.purifymd = self.saved


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--rows", type=int, default=100_000)
    args = ap.parse_args()
    data = workload(args.rows)
    x, parents, children, names, xmin, xmax = data
    tol = 1e-3
    print(machine_line())
    print("%d parents, %d rows, median of %d" % (N_PARENTS, args.rows, args.reps))

    # Precomputed purification results, keyed by the parent's value table.
    results = {p["value_table"].tobytes(): purifymd_result(purify, p, tol) for p in parents.values()}
    assert len(results) == len(parents)
    noop = [delayed(lambda r: r)(results[p["value_table"].tobytes()]) for p in parents.values()]

    # -- compiled
    run_driver(purify, data, 1)  # warm-up
    nat_total, nat_pa, nat_ch = run_driver(purify, data, args.reps)
    worker = xgb2._parallel_purify_type(tol)
    tasks = [delayed(worker)(p) for p in parents.values()]
    nat_tasks = timed(lambda: Parallel(n_jobs=cpu_count(), prefer="threads")(tasks), args.reps)
    nat_noop = timed(lambda: Parallel(n_jobs=cpu_count(), prefer="threads")(noop), args.reps)
    nat_seq_purify = timed(lambda: [worker(p) for p in parents.values()], args.reps)
    with instant_purifymd(purify, results):
        nat_fold_run = run_driver(purify, data, args.reps, n_jobs=1)[0]
    noop_seq = timed(lambda: Parallel(n_jobs=1)(noop), args.reps)
    nat_fold = max(nat_fold_run - noop_seq, 0.0)

    # -- reference (loky processes, the default backend)
    Parallel(n_jobs=cpu_count())(delayed(abs)(i) for i in range(4 * cpu_count()))  # start workers
    ref_total, ref_pa, ref_ch = run_driver(reference_driver, data, args.reps)
    ref_noop = timed(lambda: Parallel(n_jobs=cpu_count())(noop), args.reps)
    with instant_purifymd(reference_driver, results):
        ref_fold_run = run_driver(reference_driver, data, 1, n_jobs=1)[0]
    ref_fold = max(ref_fold_run - noop_seq, 0.0)

    # Same children either way (tables up to the rounding of the purification).
    assert list(nat_ch) == list(ref_ch)
    worst = max(float(np.max(np.abs(nat_ch[k]["value_table"] - ref_ch[k]["value_table"])))
                for k in nat_ch)
    for k in nat_ch:
        assert_same(nat_ch[k]["split_unique_list"], ref_ch[k]["split_unique_list"], k)
        assert_same(nat_ch[k]["density"], ref_ch[k]["density"], k)

    # Purification alone, one thread (the reference on a tenth of the parents, scaled).
    some = list(parents.values())[: N_PARENTS // 10]
    ref_seq_purify = 10 * timed(lambda: [reference_driver.purifymd(
        copy.copy(p["value_table"]), marg_int_list=[], tol=tol, densities=p["density"])
        for p in some], 1)

    nat_one = run_driver(purify, data, args.reps, n_jobs=1)[0]
    ref_one = run_driver(reference_driver, data, 1, n_jobs=1)[0]

    rows = [
        ("purify_interactions, total", nat_total, ref_total),
        ("  joblib, one task per parent", nat_tasks, ref_total - ref_fold),
        ("    same run, no-op tasks", nat_noop, ref_noop),
        ("  folding and write-back", nat_fold, ref_fold),
        ("purification alone, one thread", nat_seq_purify, ref_seq_purify),
        ("purify_interactions, n_jobs=1", nat_one, ref_one),
    ]
    print()
    table = Table(("", "%-34s"), ("compiled", "%10.1f ms"), ("reference", "%10.1f ms"),
                  ("ratio", "%8.1fx"))
    for label, a, b in rows:
        table.row(label, a * 1e3, b * 1e3, ratio(b, a))
    print("compiled: threads (prefer='threads'); reference: loky processes (joblib's default)")
    print("largest child table difference: %.2e" % worst)


def purifymd_result(module, parent, tol):
    return module.purifymd(copy.copy(parent["value_table"]), marg_int_list=[], tol=tol,
                           densities=parent["density"])


if __name__ == "__main__":
    main()
