"""EBM local explanations of an adapted interpret model, side by side with
interpret's own calls, on one thread and on all cores.

Workload: an interpret EBM regressor with 20 main effects and 10 pairs; 10^5
rows.  Rows of the table:

- local_effect_explain(X) of the explainer on from_interpret(ebm), against
  ebm.eval_terms(X) (the term scores interpret gives) and against eval_terms
  plus ebm.predict(X) (the prediction the local explanation also reports);
- the adapted estimator's predict(X) on the encoded matrix (from the model's
  own tables, bit for bit with interpret's), against ebm.predict(X);
- est.encode on a numeric matrix (the identity).

    python bench/bench_ebm_local.py [--rows 100000]
"""

import argparse
import os
import warnings

import numpy as np

from common import machine_line, seconds


def fit_model(n_features=20, n_pairs=10, rows=20_000, seed=0):
    from interpret.glassbox import ExplainableBoostingRegressor

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, n_features))
    y = X[:, 0] + X[:, 1] * X[:, 2] + np.sin(2 * X[:, 3]) + rng.normal(0, 0.3, rows)
    pairs = [(2 * k, 2 * k + 1) for k in range(n_pairs)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ebm = ExplainableBoostingRegressor(interactions=pairs, outer_bags=1, max_rounds=200,
                                           n_jobs=1, random_state=0).fit(X, y)
    return ebm


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    args = parser.parse_args()
    from threadpoolctl import threadpool_limits

    from velmora.models.ebm.adapters import from_interpret
    from velmora.models.ebm.termview import EBMExplainer

    ebm = fit_model()
    X = np.random.default_rng(1).normal(size=(args.rows, 20))
    est = from_interpret(ebm)
    explainer = EBMExplainer(est)
    explainer.fit(X[:2000])
    assert np.array_equal(est.predict(X), ebm.predict(X))
    print(machine_line())
    print("%d rows, %d terms" % (args.rows, len(ebm.term_features_)))
    rows = []
    for label, limit in (("1 thread", 1), ("all cores", os.cpu_count())):
        with threadpool_limits(limit):
            peer_terms = seconds(lambda: ebm.eval_terms(X), repeat=3)
            peer_local = seconds(lambda: (ebm.eval_terms(X), ebm.predict(X)), repeat=3)
            ours_local = seconds(lambda: explainer.local_effect_explain(X), repeat=3)
            peer_pred = seconds(lambda: ebm.predict(X), repeat=3)
            ours_pred = seconds(lambda: est.predict(X), repeat=3)
            encode = seconds(lambda: est.encode(X), repeat=3)
        rows.append((label, peer_terms, peer_local, ours_local, peer_pred, ours_pred, encode))
    print("%-10s %10s %10s %10s %8s %8s %10s %10s %8s %9s"
          % ("threads", "eval_terms", "+predict", "local", "ratio", "ratio+", "predict",
             "ours", "ratio", "encode"))
    for label, pt, pl, ol, pp, op, enc in rows:
        print("%-10s %7.1f ms %7.1f ms %7.1f ms %7.2fx %7.2fx %7.1f ms %7.1f ms %7.2fx %6.3f ms"
              % (label, pt * 1e3, pl * 1e3, ol * 1e3, pt / ol, pl / ol, pp * 1e3, op * 1e3,
                 pp / op, enc * 1e3))
    print(machine_line())


if __name__ == "__main__":
    main()
