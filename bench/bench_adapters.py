"""Adapters: the time to adapt a fitted interpret EBM and to turn a fitted
XGBoost model into item records (and to purify them).

Workload: 10^5 rows of 20 features; an XGBoost regressor of 300 trees (depth 2
and depth 3); an interpret EBM with 20 main effects and 10 pairs.  The models
are fitted once, outside the timing; each step is timed over --reps runs and
the best is reported.

    python bench/bench_adapters.py [--reps 3] [--rows 100000] [--trees 300]
"""

import argparse
import time

import numpy as np


def best_of(reps, fn):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def data(n, p=20, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    X[:, :3] = np.round(X[:, :3] * 3) / 3          # a few features with ties
    y = (X[:, 0] + X[:, 1] * X[:, 2] + np.sin(2 * X[:, 3]) * X[:, 4] + 0.5 * X[:, 5] ** 2
         + rng.normal(0, 0.3, n))
    return X, y


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--trees", type=int, default=300)
    parser.add_argument("--threads", type=int, default=4, help="threads for fitting the models")
    args = parser.parse_args()
    X, y = data(args.rows)
    print("%d rows x %d features" % X.shape)

    import xgboost as xgb
    from velmora.models.xgb2.boosters import booster_items, purify_booster

    for depth in (2, 3):
        model = xgb.XGBRegressor(n_estimators=args.trees, max_depth=depth, learning_rate=0.1,
                                 n_jobs=args.threads, random_state=0).fit(X, y)
        t_items, (b, items) = best_of(args.reps, lambda: booster_items(model, X))
        t_pred, margin = best_of(args.reps, lambda: model.predict(X, output_margin=True))
        total = b + sum(item["predict_func"](X) for item in items.values())
        t_pur, (b2, pitems) = best_of(args.reps, lambda: purify_booster(model, X, n_jobs=1))
        after = b2 + sum(item["predict_func"](X) for item in pitems.values())
        print("XGBoost, %d trees of depth %d: %d items" % (args.trees, depth, len(items)))
        print("  booster_items                 %8.3f s" % t_items)
        print("  purify_booster (n_jobs=1)     %8.3f s  (%d items after)" % (t_pur, len(pitems)))
        print("  for scale: XGBoost's predict  %8.3f s" % t_pred)
        print("  largest |items - margin| %.1e, |purified - items| %.1e"
              % (np.max(np.abs(total - margin)), np.max(np.abs(after - total))))

    from interpret.glassbox import ExplainableBoostingRegressor
    from velmora.models.ebm.adapters import from_interpret
    from velmora.models.ebm.termview import EBMExplainer

    ebm = ExplainableBoostingRegressor(interactions=10, outer_bags=2, max_rounds=300,
                                       random_state=0, n_jobs=args.threads)
    ebm.fit(X[:20000], y[:20000])
    t_adapt, est = best_of(args.reps, lambda: from_interpret(ebm))
    explainer = EBMExplainer(est)
    t_fit, _ = best_of(args.reps, lambda: explainer.fit(X))
    print("interpret EBM, %d terms (up to %d bins per feature):"
          % (len(ebm.term_features_), max(s.size for s in ebm.term_scores_ if s.ndim == 1)))
    print("  from_interpret                %8.4f s" % t_adapt)
    print("  EBMExplainer.fit on the rows  %8.4f s" % t_fit)


if __name__ == "__main__":
    main()
