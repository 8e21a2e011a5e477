"""Local explanations and global effect records against the numpy reference.

Model: 20 numerical features of 256 bins and 40 pairwise interactions of
32 x 32 bins (the fixture estimator of tests/ebm_fixture.py), fitted once.
Both sides run on the same fitted explainer, so they share the compiled raw
outputs and shape functions; what differs is the assembly of the scores, the
feature contributions and the grids.  Reported per case: the best wall time of
the compiled method and of the reference (tests/reference_local_global.py),
their ratio, and the peak of traced allocations of each.

Cases: one-sample explanations (the usual call), explanations of --rows rows
(both dominated by the estimator's own predict and the raw outputs, which the
two sides share), the explainers' own work alone (raw outputs given and a
trivial estimator: feature contributions with many interactions per feature,
and the effect score matrix), and get_global_effects with the default grids.

    python bench/bench_local_global.py [--rows 200000] [--repeat 5]
"""

import argparse
import gc
import os
import sys
import time
import tracemalloc

import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import ebm_fixture as F  # noqa: E402
import reference_local_global as R  # noqa: E402
from velmora.models.ebm.termview import EBMExplainer  # noqa: E402


def make_model(seed=0, p=20, q=40, bins=256, pair_bins=32):
    rng = np.random.default_rng(seed)
    features = []
    for _ in range(p):
        edges = np.sort(rng.uniform(-3, 3, size=bins - 1))
        pair_edges = np.sort(rng.uniform(-3, 3, size=pair_bins - 1))
        features.append(F.numerical(edges, rng.normal(size=bins + 1), pair_edges=pair_edges,
                                    min=-4.0, max=4.0))
    pairs = [(a, b) for a in range(p) for b in range(p) if a < b]
    pairs = [pairs[i] for i in rng.permutation(len(pairs))[:q]]
    inter = [(a, b, rng.normal(size=(pair_bins + 1, pair_bins + 1))) for a, b in pairs]
    return F.make_ebm(features, inter)


def best(fn, repeat, inner=1):
    """Best seconds per call over `repeat` rounds of `inner` calls."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        times.append((time.perf_counter() - t0) / inner)
    return min(times)


def traced_peak(fn):
    gc.collect()
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def report(name, fast, ref, repeat, inner=1):
    t_fast = best(fast, repeat, inner)
    t_ref = best(ref, repeat, inner)
    m_fast, m_ref = traced_peak(fast), traced_peak(ref)
    print("%-34s compiled %10.1f us   reference %10.1f us   speed-up %5.2fx   "
          "traced peak %8.2f MB / %8.2f MB"
          % (name, t_fast * 1e6, t_ref * 1e6, t_ref / t_fast, m_fast / 1e6, m_ref / 1e6))


class GivenOutputs(EBMExplainer):
    def get_main_effect_raw_output(self, x):
        return self.given_mout

    def get_interaction_raw_output(self, x):
        return self.given_iout


class ZeroRegressor(RegressorMixin, BaseEstimator):
    def predict(self, X):
        return np.zeros(X.shape[0])


def contributions_case(p, q, n, seed=3):
    rng = np.random.default_rng(seed)
    est = ZeroRegressor()
    est.feature_groups_ = [[f] for f in range(p)] + [rng.choice(p, 2, replace=False).tolist()
                                                     for _ in range(q)]
    e = GivenOutputs(est)
    e.n_features_in_ = p
    e.main_effect_ = {"f%d" % f: {} for f in range(p)}
    e.given_mout = rng.standard_normal((n, p))
    e.given_iout = np.asfortranarray(rng.standard_normal((n, q)))
    e.intercept_ = np.array([0.5])
    e.interaction_ = {"i%d" % k: {} for k in range(q)}
    return e, np.zeros((n, p))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    print("threads: OMP_NUM_THREADS=%s, cpus=%d" % (os.environ.get("OMP_NUM_THREADS", "unset"),
                                                    os.cpu_count()))

    est = make_model()
    X = np.random.default_rng(1).normal(scale=1.5, size=(max(args.rows, 1000), 20))
    e = EBMExplainer(est)
    e.fit(X[:1000])
    one = X[:1]
    rows = X[:args.rows]

    report("local_effect_explain, 1 row", lambda: e.local_effect_explain(one),
           lambda: R.ref_local_effect_explain(e, one), args.repeat, inner=200)
    report("local_feature_explain, 1 row", lambda: e.local_feature_explain(one),
           lambda: R.ref_local_feature_explain(e, one), args.repeat, inner=200)
    report("local_effect_explain, %d rows" % args.rows, lambda: e.local_effect_explain(rows),
           lambda: R.ref_local_effect_explain(e, rows), args.repeat)
    report("local_feature_explain, %d rows" % args.rows, lambda: e.local_feature_explain(rows),
           lambda: R.ref_local_feature_explain(e, rows), args.repeat)

    for p, q, n in [(20, 2000, 1), (20, 200, args.rows)]:
        c, cx = contributions_case(p, q, n)
        inner = 50 if n == 1 else 1
        report("contributions p=%d q=%d n=%d" % (p, q, n), lambda: c.local_feature_explain(cx),
               lambda: R.ref_local_feature_explain(c, cx), args.repeat, inner)
        report("effect scores p=%d q=%d n=%d" % (p, q, n), lambda: c.local_effect_explain(cx),
               lambda: R.ref_local_effect_explain(c, cx), args.repeat, inner)

    def fresh():
        t = EBMExplainer(est)
        t.__dict__.update({k: v for k, v in vars(e).items() if k != "data_dict_global_"})
        return t

    twins = [fresh() for _ in range(2 * args.repeat + 2)]
    it_fast, it_ref = iter(twins[::2]), iter(twins[1::2])
    report("get_global_effects (100, 20)", lambda: next(it_fast).get_global_effects(),
           lambda: R.ref_get_global_effects(next(it_ref)), args.repeat)


if __name__ == "__main__":
    main()
