"""treelite as a reader of LightGBM and scikit-learn models, beside our own readers.

Run ``python bench/bench_treelite_exactness.py`` (needs lightgbm and treelite).  For
each model, on the probe rows of the reader tests (training rows, every threshold
and one float64 step either side, zeros and LightGBM's zero interval, NaN, far
values, ±inf, category codes that are not integers or not known), the largest
relative distance of treelite's own prediction (``treelite.gtil.predict``) and
of the sum of the tree form's leaves from the library's raw score, and the
number of rows treelite gets wrong.  Not a timing: exactness does not depend
on the load, which is printed all the same.
"""

import warnings

import numpy as np

import common  # noqa: F401  (puts tests/ on the path)
from booster_probes import probe_rows, training_data
from velmora.models.xgb2.boosters import encode, read_model


def main():
    import lightgbm as lgb
    import treelite
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    from threadpoolctl import threadpool_limits

    warnings.filterwarnings("ignore")
    print(common.machine_line())
    print("treelite %s, lightgbm %s" % (treelite.__version__, lgb.__version__))
    X, y, _ = training_data(1500)
    common_lgb = dict(n_estimators=40, max_depth=2, num_leaves=4, verbose=-1, n_jobs=1,
                      min_data_per_group=5, cat_smooth=1.0)
    cases = []
    for label, extra in [("", {}), (" zero_as_missing", dict(zero_as_missing=True)),
                         (" use_missing=False", dict(use_missing=False))]:
        m = lgb.LGBMRegressor(**common_lgb, **extra).fit(X, y)
        cases.append(("lightgbm numerical" + label, m, treelite.frontend.from_lightgbm(m.booster_),
                      lambda r, m=m: m.predict(r, raw_score=True)))
    m = lgb.LGBMClassifier(**common_lgb).fit(X, y > 1, categorical_feature=[2])
    cases.append(("lightgbm categorical", m, treelite.frontend.from_lightgbm(m.booster_),
                  lambda r, m=m: m.predict(r, raw_score=True)))
    with threadpool_limits(1):
        m = HistGradientBoostingRegressor(max_iter=40, max_depth=2).fit(X, y)
        cases.append(("sklearn numerical", m, treelite.sklearn.import_model(m), m.predict))
        m = HistGradientBoostingClassifier(max_iter=40, max_depth=2,
                                           categorical_features=[2]).fit(X, y > 1)
        cases.append(("sklearn categorical", m, treelite.sklearn.import_model(m),
                      m.decision_function))
        print("%-36s %6s  %-28s %s" % ("model", "rows", "treelite: max rel, rows off",
                                      "own reader: max rel"))
        for name, model, tl, raw in cases:
            ens = read_model(model, X)
            rows = probe_rows(ens, encode(model, X))
            if name.startswith("sklearn"):
                # codes above 255 are undefined for scikit-learn's 8-bit category cast
                for f in ens.categories:
                    rows = rows[~(rows[:, f] >= 256)]
            want = np.asarray(raw(rows), dtype=np.float64)
            gtil = treelite.gtil.predict(tl, rows, pred_margin=True).reshape(len(rows), -1)[:, 0]
            rel_tl = np.abs(gtil - want) / np.maximum(1.0, np.abs(want))
            rel_own = np.abs(ens.leaf_sum(rows) - want) / np.maximum(1.0, np.abs(want))
            print("%-36s %6d  %.2e, %5d              %.2e"
                  % (name, len(rows), rel_tl.max(), int((rel_tl > 1e-9).sum()), rel_own.max()))


if __name__ == "__main__":
    main()
