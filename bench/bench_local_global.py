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

import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin

from common import Table, ebm_model, machine_line, ratio, seconds, traced_peak

import reference_local_global as R  # from tests/, which common puts on the path
from velmora.models.ebm.termview import EBMExplainer

TABLE = (("case", "%-34s"), ("compiled us", "%11.1f"), ("reference us", "%12.1f"),
         ("speed-up", "%7.2fx"), ("traced MB", "%9.2f"), ("reference MB", "%12.2f"))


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
    print(machine_line())
    print("best of %d; traced: peak of numpy and Python allocations" % args.repeat)
    table = Table(*TABLE)

    def report(name, fast, ref, inner=1):
        t_fast = seconds(fast, args.repeat, inner)
        t_ref = seconds(ref, args.repeat, inner)
        m_fast, m_ref = traced_peak(fast)[0], traced_peak(ref)[0]
        table.row(name, t_fast * 1e6, t_ref * 1e6, ratio(t_ref, t_fast), m_fast / 1e6,
                  m_ref / 1e6)

    est = ebm_model(q=40)
    X = np.random.default_rng(1).normal(scale=1.5, size=(max(args.rows, 1000), 20))
    e = EBMExplainer(est)
    e.fit(X[:1000])
    one = X[:1]
    rows = X[:args.rows]

    report("local_effect_explain, 1 row", lambda: e.local_effect_explain(one),
           lambda: R.ref_local_effect_explain(e, one), inner=200)
    report("local_feature_explain, 1 row", lambda: e.local_feature_explain(one),
           lambda: R.ref_local_feature_explain(e, one), inner=200)
    report("local_effect_explain, %d rows" % args.rows, lambda: e.local_effect_explain(rows),
           lambda: R.ref_local_effect_explain(e, rows))
    report("local_feature_explain, %d rows" % args.rows, lambda: e.local_feature_explain(rows),
           lambda: R.ref_local_feature_explain(e, rows))

    for p, q, n in [(20, 2000, 1), (20, 200, args.rows)]:
        c, cx = contributions_case(p, q, n)
        inner = 50 if n == 1 else 1
        report("contributions p=%d q=%d n=%d" % (p, q, n), lambda: c.local_feature_explain(cx),
               lambda: R.ref_local_feature_explain(c, cx), inner)
        report("effect scores p=%d q=%d n=%d" % (p, q, n), lambda: c.local_effect_explain(cx),
               lambda: R.ref_local_effect_explain(c, cx), inner)

    def fresh():
        t = EBMExplainer(est)
        t.__dict__.update({k: v for k, v in vars(e).items() if k != "data_dict_global_"})
        return t

    twins = [fresh() for _ in range(2 * args.repeat + 2)]
    it_fast, it_ref = iter(twins[::2]), iter(twins[1::2])
    report("get_global_effects (100, 20)", lambda: next(it_fast).get_global_effects(),
           lambda: R.ref_get_global_effects(next(it_ref)))


if __name__ == "__main__":
    main()
