"""Folding three-feature effects of a real XGBoost model: the first
purify_interactions call of purify_booster, on its own.

Workload: an XGBoost regressor of 300 trees of depth 3 on 10^5 rows x 20
features (bench_adapters' data); its three-feature items are the parents,
folded into the two-feature items (about 550 cell count tables of two
features).  Item records have infinite outer edges (-inf, +inf); the same
call is timed with finite outer edges just outside the data and unweighted.
For scale: one np.histogramdd of two columns on the same rows.  Run it with
OMP_NUM_THREADS=1 too: the folding should not depend on free cores.

    python bench/bench_fold.py [--reps 3] [--rows 100000] [--trees 300]
"""

import argparse
import copy

import numpy as np

from common import machine_line, seconds

from bench_adapters import data


def items_by_order(model, x):
    from velmora.models.xgb2.boosters import booster_items
    _, items = booster_items(model, x)
    by_order = {}
    for key, item in items.items():
        by_order.setdefault(len(item["fidx"]), {})[key] = item
    return by_order


def finite(parents, lo, hi):
    out = copy.deepcopy(parents)
    for item in out.values():
        item["split_unique_list"] = [np.r_[lo, s[1:-1], hi] for s in item["split_unique_list"]]
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--trees", type=int, default=300)
    args = parser.parse_args()
    import xgboost as xgb
    from velmora.models.xgb2.purify import purify_interactions

    x, y = data(args.rows)
    model = xgb.XGBRegressor(n_estimators=args.trees, max_depth=3, learning_rate=0.1, n_jobs=4,
                             random_state=0).fit(x, y)
    by_order = items_by_order(model, x)
    parents, children = by_order[3], by_order.get(2, {})
    names = ["f%d" % i for i in range(x.shape[1])]
    lo, hi = x.min() - 1.0, x.max() + 1.0
    xmin, xmax = np.full(x.shape[1], lo), np.full(x.shape[1], hi)
    print(machine_line())
    print("%d rows x %d features; %d three-feature parents, %d two-feature children"
          % (x.shape + (len(parents), len(children))))

    def fold(ps, weighted, n_jobs):
        def call():
            purify_interactions(x, copy.deepcopy(ps), copy.deepcopy(children), weighted, names,
                                xmin, xmax, tol=1e-6, n_jobs=n_jobs)
        return seconds(call, repeat=args.reps)

    cases = [("infinite outer edges", parents, True), ("finite outer edges", finite(parents, lo, hi), True),
             ("unweighted", parents, False)]
    for n_jobs in (1, -1):
        for label, ps, weighted in cases:
            print("  n_jobs=%-2d %-22s %8.3f s" % (n_jobs, label, fold(ps, weighted, n_jobs)))
    s = next(iter(parents.values()))["split_unique_list"]
    t = seconds(lambda: np.histogramdd(x[:, :2], bins=s[:2]), repeat=5)
    print("  for scale: one np.histogramdd of 2 columns %6.1f ms" % (t * 1e3))


if __name__ == "__main__":
    main()
