"""Explainer and purification rows of the performance table, side by side in one run.

Each row times the compiled call and what it is compared with in the same
run, on one thread (threadpoolctl's threadpool_limits(1); the driver also
with n_jobs=1) and on all cores, and prints the ratio with its goal:

  fit            EBMExplainer.fit, 10^6 rows, 20 numerical mains of 256 bins and
                 20 pairs, against the numpy rendering (tests/reference_explainer.py),
                 on an estimator whose pair edges differ from the main edges
                 (pairs of 32 x 32 bins) and on one where they agree (the pairs
                 use the mains' 256 edges)
  raw outputs    main-effect + interaction outputs of an interpret EBM (20
                 features, 15 pairs), 10^6 rows, against interpret's eval_terms
  purifymd       1024 x 1024 weighted, tol 1e-6: all cores against one thread
  driver         purify_interactions, 40 parents of 256 x 256 (cell counts of
                 2 * 10^5 rows), n_jobs=-1 against n_jobs=1 on one thread
and the figures that must hold: fit on default threads against one thread;
the driver on 300 small parents (bench_driver's workload), n_jobs=-1 against
n_jobs=1 and against the numpy rendering (tests/reference_driver.py, joblib's
default backend); purifymd 16 x 16 against interpret's native purification
at the same purity.  The load average is printed first and last.

    python bench/bench_explainer_purify.py [--rows 1000000] [--skip-reference]

`measure(rows, reference=True)` returns the rows (label, ratio one thread,
ratio all cores, goal) for a script that prints them with others.
"""

import argparse
import copy
import os
import statistics
import time

import numpy as np
from threadpoolctl import threadpool_limits

from common import ebm_model, machine_line, seconds

import reference_explainer  # from tests/, which common puts on the path
import velmora.models.xgb2.purify as purify
from velmora.models.ebm.termview import EBMExplainer
from velmora.models.xgb2.purify import check_md, purify_interactions, purifymd


def one_thread(fn):
    with threadpool_limits(limits=1):
        return fn()


def median_of(fn, setup, reps):
    """Median seconds of fn(state) over reps runs, state = setup() untimed."""
    fn(setup())
    times = []
    for _ in range(reps):
        state = setup()
        t0 = time.perf_counter()
        fn(state)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


# --- fit ---------------------------------------------------------------------

def fit_rows(rows, reference):
    X = np.random.default_rng(1).normal(scale=1.5, size=(rows, 20))
    out = []
    for label, agree in (("edges differ", False), ("edges agree", True)):
        est = ebm_model(agree=agree)
        fast = EBMExplainer(est)
        t_all = seconds(lambda: fast.fit(X), repeat=3)
        t_one = one_thread(lambda: seconds(lambda: fast.fit(X), repeat=3))
        t_ref = None
        if reference:
            ref = reference_explainer.ReferenceExplainer(est)
            t_ref = seconds(lambda: ref.fit(X), repeat=1)
            np.testing.assert_allclose(fast.effect_importances_, ref.effect_importances_, rtol=1e-9)
            np.testing.assert_allclose(fast.feature_importance_, ref.feature_importance_, rtol=1e-9)
            ref = None
        print("fit, %s: compiled %.0f ms (one thread) / %.0f ms (all cores); numpy %s"
              % (label, t_one * 1e3, t_all * 1e3, "%.2f s" % t_ref if t_ref else "skipped"))
        if t_ref:
            out.append(("fit 10^6 rows vs numpy, %s" % label, t_ref / t_one, t_ref / t_all,
                        ">= 20x (aim 25x) one thread"))
        out.append(("fit on default threads vs one thread, %s" % label, 1.0, t_one / t_all,
                    ">= 2x (keep)"))
    return out


# --- raw outputs ---------------------------------------------------------------

def raw_rows(rows):
    from bench_peers import fit_interpret
    from velmora.models.ebm.adapters import from_interpret
    ebm = fit_interpret(20, 15)  # 20 features, 15 pairs
    X = np.random.default_rng(1).normal(size=(rows, len(ebm.feature_names_in_)))
    explainer = EBMExplainer(from_interpret(ebm))
    explainer.fit(X[:1000])

    def ours():
        return explainer.get_main_effect_raw_output(X), explainer.get_interaction_raw_output(X)

    worst = float(np.max(np.abs(np.hstack(ours()) - ebm.eval_terms(X))))
    assert worst == 0.0, worst
    ratios = []
    for limit in (1, None):
        with threadpool_limits(limits=limit):
            t_int = seconds(lambda: ebm.eval_terms(X), repeat=5, min_time=1.0)
            t_ours = seconds(ours, repeat=5, min_time=1.0)
        print("raw outputs, %s: eval_terms %.1f ms, ours %.1f ms"
              % ("one thread" if limit else "all cores", t_int * 1e3, t_ours * 1e3))
        ratios.append(t_int / t_ours)
    return [("raw outputs 10^6 rows vs eval_terms", ratios[0], ratios[1], ">= 4x / >= 8x")]


# --- purification ----------------------------------------------------------------

def purifymd_rows():
    from bench_busy import purify_problem
    mat, dens = purify_problem(1024)
    run = lambda: purifymd(mat.copy(), [], dens, tol=1e-6)  # noqa: E731
    t_all = seconds(run, repeat=15)
    t_one = one_thread(lambda: seconds(run, repeat=15))
    print("purifymd 1024x1024: one thread %.2f ms, all cores %.2f ms" % (t_one * 1e3, t_all * 1e3))
    out = [("purifymd 1024x1024 weighted, all cores vs one thread", 1.0, t_one / t_all, ">= 3x")]
    try:
        from interpret.utils._native import Native
    except ImportError:
        return out
    native = Native.get_native_singleton()
    mat, dens = purify_problem(16)
    scores = mat.copy()
    native.purify(scores, dens, 1e-6, False)
    tol = float(check_md(scores, dens)) * (1 + 1e-9)  # the purity interpret reached
    t_int = seconds(lambda: native.purify(mat.copy(), dens, 1e-6, False), repeat=200, inner=20)
    ours = lambda: purifymd(mat.copy(), [], dens, tol=tol)  # noqa: E731
    t_ours = seconds(ours, repeat=200, inner=20)
    t_ours1 = one_thread(lambda: seconds(ours, repeat=200, inner=20))
    print("purifymd 16x16 at interpret's purity: interpret %.1f us, ours %.1f us"
          % (t_int * 1e6, t_ours * 1e6))
    out.append(("purifymd 16x16 vs interpret, same purity", t_int / t_ours1, t_int / t_ours, ">= 3x (keep)"))
    return out


def driver_rows(reference):
    from bench_busy import driver_problem
    x, parents, children, names, xmin, xmax = driver_problem()

    def setup():
        return copy.deepcopy(parents), copy.deepcopy(children)

    def run(n_jobs):
        return lambda s: purify_interactions(x, s[0], s[1], True, names, xmin, xmax, n_jobs=n_jobs)

    t_one = one_thread(lambda: median_of(run(1), setup, 7))
    t_all = median_of(run(-1), setup, 7)
    print("driver, 40 parents of 256x256: n_jobs=1 %.1f ms, n_jobs=-1 %.1f ms" % (t_one * 1e3, t_all * 1e3))
    out = [("purify_interactions 40 x 256x256, n_jobs=-1 vs n_jobs=1", 1.0, t_one / t_all, ">= 3x")]

    import bench_driver
    import reference_driver
    data = bench_driver.workload(100_000)
    x, parents, children, names, xmin, xmax = data

    def small(module, n_jobs):
        return lambda s: module.purify_interactions(x, s[0], s[1], True, names, xmin, xmax, n_jobs=n_jobs)

    def setup_small():
        return copy.deepcopy(parents), copy.deepcopy(children)

    t_small1 = median_of(small(purify, 1), setup_small, 7)
    t_small = median_of(small(purify, -1), setup_small, 7)
    line = "driver, 300 small parents: n_jobs=1 %.1f ms, n_jobs=-1 %.1f ms" % (t_small1 * 1e3, t_small * 1e3)
    out.append(("driver 300 small parents, n_jobs=-1 vs n_jobs=1", 1.0, t_small1 / t_small,
                ">= 0.91x, i.e. within 1.1x (keep)"))
    if reference:
        from joblib import Parallel, cpu_count, delayed
        Parallel(n_jobs=cpu_count())(delayed(abs)(i) for i in range(4 * cpu_count()))  # start workers
        t_ref = median_of(small(reference_driver, -1), setup_small, 1)
        line += ", numpy rendering %.2f s" % t_ref
        out.append(("driver 300 small parents vs numpy rendering", None, t_ref / t_small, ">= 150x (keep)"))
    print(line)
    return out


def measure(rows=10**6, reference=True):
    """The rows (label, ratio one thread, ratio all cores, goal); None where a
    side does not apply."""
    out = []
    out += fit_rows(rows, reference)
    out += raw_rows(rows)
    out += purifymd_rows()
    out += driver_rows(reference)
    return out


def print_rows(out):
    width = max(len(r[0]) for r in out)
    print("\n%-*s %11s %11s   %s" % (width, "workload", "one thread", "all cores", "goal"))
    for label, one, every, goal in out:
        fmt = lambda v: "%10.2fx" % v if v is not None else "%11s" % "-"  # noqa: E731
        print("%-*s %s %s   %s" % (width, label, fmt(one) if one != 1.0 else "%11s" % "-", fmt(every), goal))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10**6)
    ap.add_argument("--skip-reference", action="store_true",
                    help="leave out the numpy renderings (the slow sides)")
    args = ap.parse_args()
    print(machine_line())
    out = measure(args.rows, reference=not args.skip_reference)
    print_rows(out)
    print("load average at the end %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
