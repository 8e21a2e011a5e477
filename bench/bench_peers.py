"""velmora against the calls users would otherwise make, side by side in one run.

Every workload runs on one thread (threadpoolctl's threadpool_limits(1), and
nthread=1 for xgboost) and on all cores, ours and the peer's, on the same
model and rows; the ratios (peer time / our time, above 1: we are faster) are
printed last, in one table, with the load average before and after.

Workloads (the rows of the performance page):
  ebm-local     EBM local explanation (interpret model, 20 mains + 10 pairs, read
                through from_interpret), local_effect_explain vs interpret's
                eval_terms (and explain_local, on a sample of rows, scaled)
  xgb2 / xgb3   XGBoost depth 2 / 3 (300 trees, 20 features): contributions of
                the purified items vs shap TreeExplainer.shap_values (on a sample
                of rows, scaled: shap's cost is linear in the rows) and xgboost's
                own pred_contribs
  xgb2-inter    interaction_contributions vs shap_interaction_values (sample,
                scaled) and xgboost's pred_interactions
  e2e2 / e2e3   purify_booster once + contributions vs TreeExplainer(model) +
                shap_values
  purify2/3/4   purify_booster alone: 300 trees depth 2 / 3 on the rows; depth 4,
                100 trees, 4 features (absolute times against the goal)
  fit           EBMExplainer.fit, 10^6 rows, 20 mains + 20 pairs, vs the numpy
                rendering in tests/reference_explainer.py (one thread)
  raw           raw outputs (main + interaction), 10^6 rows, vs eval_terms
  purifymd      purifymd 1024 x 1024 weighted: all cores vs one thread
  driver        purify_interactions, 40 parents of 256 x 256: n_jobs=-1 vs 1
  md16          purifymd 16 x 16 vs interpret's native purification, same purity

    python bench/bench_peers.py                 # all rows (a few minutes)
    python bench/bench_peers.py --only xgb2 e2e2
    python bench/bench_peers.py --quick         # small sizes: a smoke test
"""

import argparse
import copy
import os
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import ebm_model, machine_line  # noqa: E402  (puts tests/ on the path)
from velmora.models.xgb2.boosters import (contributions, interaction_contributions,  # noqa: E402
                                          purify_booster)
from velmora.models.xgb2.purify import check_md, purify_interactions, purifymd  # noqa: E402

CPUS = os.cpu_count()
QUICK = False  # --quick: two timed calls per figure, whatever they take
RESULTS = []   # (workload, ours 1T, ours all, peer name, peer 1T, peer all, goal, note)


SETTLE = 1.0  # seconds of quiet before each timing (--quick: none)
WARM = 0.3    # then seconds of untimed calls (--quick: one call)


def settle():
    """A pause before a timing: the threads that the previous workload left
    polling (OpenBLAS's servers after numpy's and scipy's matrix products,
    other OpenMP runtimes' teams) would otherwise spin on the cores this one
    needs.  Measured: purifymd 1024 x 1024 on all cores right after an
    xgboost pred_contribs and a matrix product took 6-10 ms (median of 10
    calls), 3.6-3.9 ms a second later."""
    if not QUICK:
        time.sleep(SETTLE)


def warm(fn):
    """Untimed calls of fn() for WARM seconds (one with --quick).  On a
    virtual machine an idle CPU is woken slowly after a pause, faster once it
    was woken often (the host polls longer for a CPU that wakes up often):
    purifymd 1024 x 1024 on all cores took 2.7-3.3 ms (median) over the 30
    calls after a pause of 0.3 or 1 s, 1.5-1.8 ms in a run of calls."""
    start = time.perf_counter()
    fn()
    while not QUICK and time.perf_counter() - start < WARM:
        fn()


def best(fn, min_time=0.3, repeat=5):
    """Best of at least two timed calls (after a settle and warm()), more
    while under min_time."""
    settle()
    warm(fn)
    times = []
    start = time.perf_counter()
    if QUICK:
        min_time = 0.0
    while len(times) < 2 or (len(times) < repeat and time.perf_counter() - start < min_time):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def best_prepared(prepare, fn, repeat=5):
    """Best time of fn(prepare()) (after a settle and warm()), prepare() not
    timed."""
    settle()
    warm(lambda: fn(prepare()))
    times = []
    for _ in range(2 if QUICK else repeat):
        arg = prepare()
        t0 = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - t0)
    return min(times)


def once(fn):
    settle()
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def both(fn, **kw):
    """(one thread, all cores) seconds of fn(threads)."""
    with threadpool_limits(limits=1):
        one = best(lambda: fn(1), **kw)
    return one, best(lambda: fn(CPUS), **kw)


def record(workload, ours, peer_name=None, peer=None, goal="", note=""):
    peer = peer or (None, None)
    RESULTS.append((workload, ours[0], ours[1], peer_name, peer[0], peer[1], goal, note))
    fmt = lambda t: "n/a" if t is None else "%.4g s" % t  # noqa: E731
    print("  %-44s ours %s / %s" % (workload, fmt(ours[0]), fmt(ours[1]))
          + ("   %s %s / %s" % (peer_name, fmt(peer[0]), fmt(peer[1])) if peer_name else ""),
          flush=True)


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        print("  (%s not installed: its columns are n/a)" % name)
        return None


# ---------------------------------------------------------------------------
# XGBoost models and their peers
# ---------------------------------------------------------------------------

def xgb_model(depth, trees, p, rows, seed=0):
    import xgboost as xgb
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, p))
    y = (X[:, 0] + X[:, 1] * X[:, 2] + np.sin(2 * X[:, 3]) + X[:, 0] * X[:, 1] * X[:, 3 % p]
         + 0.1 * rng.normal(size=rows))
    # Fitting is not timed; a few threads fit fastest on a shared machine.
    model = xgb.XGBRegressor(n_estimators=trees, max_depth=depth, learning_rate=0.1,
                             n_jobs=1 if QUICK else min(4, CPUS), random_state=seed).fit(X, y)
    return model, X


def set_threads(model, threads):
    model.get_booster().set_param({"nthread": threads})


def shap_time(model, X, sample, interactions=False):
    """shap's seconds for all rows of X, scaled from `sample` rows: (one thread, all cores)."""
    shap = optional("shap")
    if shap is None:
        return None
    Xs = X[:sample]
    scale = X.shape[0] / Xs.shape[0]
    explainer = shap.TreeExplainer(model)
    call = explainer.shap_interaction_values if interactions else explainer.shap_values
    out = []
    for limit in (1, None):
        with threadpool_limits(limits=limit):
            out.append(once(lambda: call(Xs)) * scale)
    return tuple(out)


def xgb_rows(args, depth):
    rows = args.rows
    model, X = xgb_model(depth, args.trees, 20, rows)
    tag = "xgb%d" % depth
    print("\nXGBoost depth %d, %d trees, 20 features, %d rows" % (depth, args.trees, rows))
    t_purify = both(lambda t: purify_booster(model, X), repeat=3)
    intercept, items = purify_booster(model, X)
    got = contributions(items, X)
    margin = model.predict(X, output_margin=True)
    print("  %d items; largest |intercept + sum - margin| %.1e"
          % (len(items), np.max(np.abs(intercept + got.sum(1) - margin))))
    ours = both(lambda t: contributions(items, X))
    sample = min(rows, args.shap_rows)
    shap_v = shap_time(model, X, sample)

    def pred_contribs(t):
        import xgboost as xgb
        set_threads(model, t)
        model.get_booster().predict(xgb.DMatrix(X, nthread=t), pred_contribs=True)
    if "purify%d" % depth in args.only or not args.only:
        goal = {2: "<= 40 ms", 3: "<= 200 ms"}[depth]
        record("purify_booster, depth %d" % depth, t_purify, goal=goal)
    if tag in args.only or not args.only:
        goal = {2: ">= 200x / >= 40x", 3: ">= 50x / >= 10x"}[depth]
        record("contributions, depth %d" % depth, ours, "shap_values", shap_v, goal,
               "shap on %d rows, scaled" % sample)
        record("contributions, depth %d" % depth, ours, "pred_contribs", both(pred_contribs))
    if ("e2e%d" % depth) in args.only or not args.only:
        shap = optional("shap")
        e2e_peer = None
        if shap is not None and shap_v is not None:
            build = tuple(both(lambda t: shap.TreeExplainer(model), repeat=3))
            e2e_peer = (build[0] + shap_v[0], build[1] + shap_v[1])
        e2e = both(lambda t: contributions(purify_booster(model, X)[1], X), repeat=3)
        record("end to end, depth %d" % depth, e2e, "TreeExplainer+shap_values", e2e_peer,
               ">= 50x / >= 10x", "shap_values scaled")
    if depth == 2 and ("xgb2-inter" in args.only or not args.only):
        ours_i = both(lambda t: interaction_contributions(items, X))
        shap_i = shap_time(model, X, min(rows, args.shap_rows // 10), interactions=True)

        k = min(rows, args.shap_rows)
        Xk = X[:k]

        def pred_inter(t):
            import xgboost as xgb
            set_threads(model, t)
            model.get_booster().predict(xgb.DMatrix(Xk, nthread=t), pred_interactions=True)
        record("interaction_contributions, depth 2", ours_i, "shap_interaction_values", shap_i,
               ">= 1000x / >= 500x", "shap on %d rows, scaled" % min(rows, args.shap_rows // 10))
        inter = both(pred_inter, repeat=2)
        record("interaction_contributions, depth 2", ours_i, "pred_interactions",
               (inter[0] * rows / k, inter[1] * rows / k), note="on %d rows, scaled" % k)


def purify4_row(args):
    trees, rows = (20, 5000) if args.quick else (100, args.rows)
    model, X = xgb_model(4, trees, 4, rows, seed=1)
    print("\nXGBoost depth 4, %d trees, 4 features, %d rows" % (trees, rows))
    t0 = time.perf_counter()
    _, items = purify_booster(model, X, max_cells=None)
    one = time.perf_counter() - t0
    cells = sum(np.size(it["value_table"]) for it in items.values())
    worst = max(check_md(np.asarray(it["value_table"]), it["density"]) for it in items.values())
    print("  %d items, %d cells, worst purity %.1e" % (len(items), cells, worst))
    record("purify_booster, depth 4, %d trees, 4 features" % trees, (None, one), goal="<= 3 s",
           note="one run, all cores")


# ---------------------------------------------------------------------------
# EBM workloads
# ---------------------------------------------------------------------------

def fit_interpret(n_features, n_pairs, rows=20_000, seed=0):
    from interpret.glassbox import ExplainableBoostingRegressor
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, n_features))
    y = X[:, 0] + np.sin(2 * X[:, 1]) + X[:, 2] * X[:, 3] + np.abs(X[:, 4] - X[:, 5])
    y = y + 0.1 * rng.normal(size=rows)
    ebm = ExplainableBoostingRegressor(max_bins=256, max_interaction_bins=32,
                                       interactions=n_pairs, outer_bags=1, inner_bags=0,
                                       n_jobs=1, random_state=seed)
    return ebm.fit(X, y)


def ebm_rows(args):
    if optional("interpret") is None:
        return
    from velmora.models.ebm.adapters import from_interpret
    from velmora.models.ebm.termview import EBMExplainer

    if "ebm-local" in args.only or not args.only:
        ebm = fit_interpret(20, 10, rows=5000 if args.quick else 20_000)
        X = np.random.default_rng(1).normal(size=(args.rows, 20))
        explainer = EBMExplainer(from_interpret(ebm))
        explainer.fit(X[:1000])
        print("\nEBM local explanation, 20 mains + 10 pairs, %d rows" % args.rows)
        ours = both(lambda t: explainer.local_effect_explain(X), repeat=3)
        record("EBM local explanation", ours, "eval_terms", both(lambda t: ebm.eval_terms(X),
                                                                  repeat=3), ">= 2x / >= 4x")
        k = min(args.rows, 2000)
        scale = args.rows / k
        with threadpool_limits(limits=1):
            t1 = once(lambda: ebm.explain_local(X[:k])) * scale
        tall = once(lambda: ebm.explain_local(X[:k])) * scale
        record("EBM local explanation", ours, "explain_local", (t1, tall),
               note="explain_local on %d rows, scaled" % k)

    if "raw" in args.only or not args.only:
        ebm = fit_interpret(20, 15, rows=5000 if args.quick else 20_000)
        rows = args.big_rows
        X = np.random.default_rng(1).normal(size=(rows, 20))
        explainer = EBMExplainer(from_interpret(ebm))
        explainer.fit(X[:1000])

        def ours(t):
            explainer.get_main_effect_raw_output(X)
            explainer.get_interaction_raw_output(X)
        print("\nraw outputs, 20 mains + 15 pairs, %d rows" % rows)
        record("raw outputs (main + interaction), %d rows" % rows, both(ours, repeat=3),
               "eval_terms", both(lambda t: ebm.eval_terms(X), repeat=3), ">= 4x / >= 8x")

    if "fit" in args.only or not args.only:
        import reference_explainer as R
        est = ebm_model()
        rows = args.big_rows
        X = np.random.default_rng(1).normal(scale=1.5, size=(rows, 20))
        print("\nEBMExplainer.fit, 20 mains + 20 pairs, %d rows" % rows)
        ours = both(lambda t: EBMExplainer(est).fit(X), repeat=3)
        with threadpool_limits(limits=1):
            ref = once(lambda: R.ReferenceExplainer(est).fit(X))
        record("EBMExplainer.fit, %d rows" % rows, ours, "numpy rendering", (ref, None),
               ">= 20x (1 thread)", "rendering once, one thread")


# ---------------------------------------------------------------------------
# Purification kernels
# ---------------------------------------------------------------------------

def purify_rows(args):
    from bench_busy import driver_problem, purify_problem

    if "purifymd" in args.only or not args.only:
        n = 256 if args.quick else 1024
        mat, dens = purify_problem(n)
        print("\npurifymd %dx%d weighted, tol 1e-6" % (n, n))
        def run(_):
            return best_prepared(mat.copy, lambda m: purifymd(m, [], dens, tol=1e-6), repeat=10)
        with threadpool_limits(limits=1):
            one = run(1)
        record("purifymd %dx%d weighted" % (n, n), (one, run(CPUS)),
               goal="all cores >= 3x one thread", note="the call alone")
        t = both(lambda _: purifymd(mat.copy(), [], dens, tol=1e-6), repeat=5)
        record("purifymd %dx%d weighted" % (n, n), t, goal="all cores >= 3x one thread",
               note="with the table's copy (numpy, one thread)")
    if "driver" in args.only or not args.only:
        cells = 64 if args.quick else 256
        x, parents, children, names, xmin, xmax = driver_problem(cells=cells,
                                                                 rows=20_000 if args.quick
                                                                 else 200_000)
        print("\npurify_interactions, 40 parents of %dx%d" % (cells, cells))

        def run(n_jobs):
            pa, ch = copy.deepcopy(parents), copy.deepcopy(children)
            t0 = time.perf_counter()
            purify_interactions(x, pa, ch, True, names, xmin, xmax, n_jobs=n_jobs)
            return time.perf_counter() - t0
        settle()
        run(-1)
        one = min(run(1) for _ in range(5))
        settle()
        allc = min(run(-1) for _ in range(5))
        record("purify_interactions, 40 parents of %dx%d" % (cells, cells), (one, allc),
               goal="n_jobs=-1 >= 3x n_jobs=1", note="n_jobs=1 / n_jobs=-1")
    if ("md16" in args.only or not args.only) and optional("interpret") is not None:
        from interpret.utils._native import Native
        native = Native.get_native_singleton()
        mat, dens = purify_problem(16)
        scores = mat.copy()
        native.purify(scores, dens, 1e-6, False)
        tol = float(check_md(scores, dens)) * (1 + 1e-9)
        print("\npurifymd 16x16 vs interpret's purification at the same purity (%.1e)" % tol)
        t_ours = both(lambda _: purifymd(mat.copy(), [], dens, tol=tol))
        t_int = both(lambda _: native.purify(mat.copy(), dens, 1e-6, False))
        record("purifymd 16x16", t_ours, "interpret purify", t_int, ">= 3x")


# ---------------------------------------------------------------------------

def ratio(a, b):
    return "n/a" if a is None or b is None else "%.3gx" % (a / b)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000, help="rows of the per-row workloads")
    ap.add_argument("--big-rows", type=int, default=1_000_000, help="rows of fit / raw outputs")
    ap.add_argument("--trees", type=int, default=300)
    ap.add_argument("--shap-rows", type=int, default=5000,
                    help="rows shap explains (its time is scaled to --rows)")
    ap.add_argument("--only", nargs="*", default=[])
    ap.add_argument("--quick", action="store_true", help="small sizes (a smoke test)")
    args = ap.parse_args()
    if args.quick:
        global QUICK
        QUICK = True
        args.rows, args.big_rows, args.trees, args.shap_rows = 2000, 20_000, 30, 400
    print(machine_line())
    if not QUICK:
        print("each timing starts after %.1f s of quiet and %.1f s of untimed calls (see settle()"
              " and warm())" % (SETTLE, WARM))
    load0 = os.getloadavg()
    wants = lambda *names: not args.only or set(names) & set(args.only)  # noqa: E731
    if optional("xgboost") is not None:
        if wants("xgb2", "xgb2-inter", "e2e2", "purify2"):
            xgb_rows(args, 2)
        if wants("xgb3", "e2e3", "purify3"):
            xgb_rows(args, 3)
        if wants("purify4"):
            purify4_row(args)
    if wants("ebm-local", "raw", "fit"):
        ebm_rows(args)
    if wants("purifymd", "driver", "md16"):
        purify_rows(args)

    load1 = os.getloadavg()
    print("\nload average (1, 5, 15 min): before %.2f %.2f %.2f, after %.2f %.2f %.2f, %d cpus"
          % (load0 + load1 + (CPUS,)))
    print("ratios: peer time / our time (one thread / all cores); rows without a peer: "
          "our times and, for the scaling rows, one thread / all cores")
    head = "%-46s %-28s %11s %11s  %-20s %s" % ("workload", "peer", "1 thread", "all cores",
                                               "goal", "note")
    print(head)
    print("-" * len(head))
    for w, o1, oa, pn, p1, pa, goal, note in RESULTS:
        if pn is None:
            cols = ("%.4g s" % o1 if o1 is not None else "n/a",
                    "%.4g s" % oa if oa is not None else "n/a")
            if o1 is not None and oa is not None:
                note = (note + "; " if note else "") + "1T/all %s" % ratio(o1, oa)
            print("%-46s %-28s %11s %11s  %-20s %s" % (w, "(ours)", cols[0], cols[1], goal, note))
        else:
            print("%-46s %-28s %11s %11s  %-20s %s" % (w, pn, ratio(p1, o1), ratio(pa, oa),
                                                       goal, note))


if __name__ == "__main__":
    main()
