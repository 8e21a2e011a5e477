"""velmora against interpret-core's native code, side by side in one run.

1. Purification of one table: interpret's native one-level purification (the
   step that moves a pair's row and column averages onto its two main effects)
   against `purifymd`, weighted tables of 16x16 to 1024x1024.  Both are brought
   to the same achieved purity, measured with one yardstick, our `check_md`
   (the largest absolute weighted average of any row or column): interpret runs
   at its tolerance, its result is measured, and `purifymd` runs with a
   tolerance just above that figure (so it stops at a purity at least as good).
2. Term outputs: an EBM fitted by interpret (20 features of up to 256 bins,
   15 pairs of up to 32x32 bins), evaluated on --rows rows by interpret's
   `eval_terms` and by the explainer's raw outputs (main effects and
   interactions) on the same model, with one thread and with all cores.  The
   explainer reads the interpret model through the adapter `from_interpret`;
   both sides' outputs are compared before timing.

    python bench/bench_peers.py [--rows 1000000] [--sizes 16 64 256 1024]
"""

import argparse
import os
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from velmora.models.ebm.adapters import from_interpret  # noqa: E402
from velmora.models.ebm.termview import EBMExplainer  # noqa: E402
from velmora.models.xgb2.purify import check_md, purifymd  # noqa: E402


def best_time(fn, min_time=0.3, max_repeat=200):
    fn()
    times = []
    start = time.perf_counter()
    while len(times) < max_repeat and (len(times) < 3 or time.perf_counter() - start < min_time):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def purify_problem(n, seed=0):
    rng = np.random.default_rng(seed)
    mat = rng.normal(size=(n, n))
    dens = rng.uniform(0.5, 1.5, size=(n, n))
    dens[rng.uniform(size=(n, n)) < 0.05] = 0.0
    return mat, dens


def bench_purify(sizes, tolerance):
    from interpret.utils._native import Native
    native = Native.get_native_singleton()
    print("one-level purification of weighted tables, interpret tolerance %g" % tolerance)
    print("purity = check_md of the result (largest |weighted row or column average|)")
    print("%-10s %12s %12s %12s %12s %12s %9s %9s" % (
        "shape", "purity int.", "purity ours", "interpret", "ours", "ours 1T", "ratio", "ratio 1T"))
    for n in sizes:
        mat, dens = purify_problem(n)
        scores = mat.copy()
        native.purify(scores, dens, tolerance, False)
        target = float(check_md(scores, dens))
        tol = target * (1 + 1e-9)
        ours = purifymd(mat.copy(), [], dens, tol=tol)[1]
        reached = float(check_md(ours, dens))
        t_int = best_time(lambda: native.purify(mat.copy(), dens, tolerance, False))
        t_ours = best_time(lambda: purifymd(mat.copy(), [], dens, tol=tol))
        with threadpool_limits(limits=1):
            t_one = best_time(lambda: purifymd(mat.copy(), [], dens, tol=tol))
        print("%-10s %12.2e %12.2e %9.1f us %9.1f us %9.1f us %8.1fx %8.1fx" % (
            "%dx%d" % (n, n), target, reached, t_int * 1e6, t_ours * 1e6, t_one * 1e6,
            t_int / t_ours, t_int / t_one))


def fit_interpret(n_features=20, n_pairs=15, rows=20_000, seed=0):
    from interpret.glassbox import ExplainableBoostingRegressor
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, n_features))
    y = X[:, 0] + np.sin(2 * X[:, 1]) + X[:, 2] * X[:, 3] + np.abs(X[:, 4] - X[:, 5])
    y = y + 0.1 * rng.normal(size=rows)
    ebm = ExplainableBoostingRegressor(max_bins=256, max_interaction_bins=32,
                                       interactions=n_pairs, outer_bags=1, inner_bags=0,
                                       n_jobs=1, random_state=seed)
    return ebm.fit(X, y)


def bench_outputs(rows):
    ebm = fit_interpret()
    X = np.random.default_rng(1).normal(size=(rows, len(ebm.feature_names_in_)))
    explainer = EBMExplainer(from_interpret(ebm))
    explainer.fit(X[:1000])

    def ours():
        return np.hstack([explainer.get_main_effect_raw_output(X),
                          explainer.get_interaction_raw_output(X)])

    worst = float(np.max(np.abs(ours() - ebm.eval_terms(X))))
    n_terms = len(ebm.term_features_)
    print("\nterm outputs, %d rows x %d features, %d terms (%d pairs); largest difference %.1e"
          % (rows, X.shape[1], n_terms, n_terms - X.shape[1], worst))
    print("%-12s %12s %12s %9s" % ("threads", "eval_terms", "raw outputs", "ratio"))
    for label, limit in (("one", 1), ("all cores", None)):
        with threadpool_limits(limits=limit):
            t_int = best_time(lambda: ebm.eval_terms(X), min_time=1.0, max_repeat=5)
            t_ours = best_time(ours, min_time=1.0, max_repeat=5)
        print("%-12s %9.1f ms %9.1f ms %8.1fx" % (label, t_int * 1e3, t_ours * 1e3, t_int / t_ours))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10**6)
    ap.add_argument("--sizes", type=int, nargs="+", default=[16, 64, 256, 1024])
    ap.add_argument("--tolerance", type=float, default=1e-6,
                    help="interpret's purification tolerance")
    args = ap.parse_args()
    print("cpus %d, load average %.1f" % (os.cpu_count(), os.getloadavg()[0]))
    bench_purify(args.sizes, args.tolerance)
    bench_outputs(args.rows)
    print("load average at the end %.1f" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
