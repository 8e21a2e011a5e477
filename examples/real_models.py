"""
Models fitted by interpret and XGBoost, on scikit-learn's diabetes data
=======================================================================

Run ``python examples/real_models.py [--out DIR]`` (needs ``pip install
velmora[interpret,xgboost]``).  The data set ships with scikit-learn, so nothing
is downloaded.  The text goes to standard output; the figures are written as
PNG files into DIR (by default a new folder ``real_models_out`` in the working
directory, ``real_models_out-2`` and so on when that exists).

1. An interpret Explainable Boosting Machine, explained globally and for one
   patient through ``from_interpret``.
2. A depth-2 XGBoost model, purified into main effects and pairwise
   interactions with ``purify_booster``; its predictions do not change.
"""

import argparse
import os

import numpy as np

import matplotlib

matplotlib.use("Agg")  # this script only writes files; it never opens a window

import matplotlib.pyplot as plt  # noqa: E402
from sklearn.datasets import load_diabetes  # noqa: E402

from velmora.models.ebm.adapters import from_interpret  # noqa: E402
from velmora.models.ebm.termview import EBMExplainer  # noqa: E402
from velmora.models.xgb2.boosters import booster_items, purify_booster  # noqa: E402
from velmora.workflow.plots import PlotEffect, PlotHBar, PlotHeatmap  # noqa: E402

DEFAULT_OUT = "real_models_out"


def heading(text):
    print("\n" + text)
    print("=" * len(text))


def load_data():
    """442 patients, 10 baseline variables (sex is 1 or 2), disease progression after a year."""
    data = load_diabetes(as_frame=True, scaled=False)
    return data.data, data.target.to_numpy(dtype=float)


class Figures:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.written = []

    def save(self, fig, filename):
        path = os.path.join(self.out_dir, filename)
        fig.savefig(path, dpi=110, bbox_inches="tight")
        plt.close(fig)
        self.written.append(path)


def slug(name):
    return name.replace(" x ", "_x_").replace(" & ", "_x_").replace(" ", "_")


# ---------------------------------------------------------------------------
# An interpret EBM
# ---------------------------------------------------------------------------

def ebm_demo(X, y, figures, n_jobs):
    from interpret.glassbox import ExplainableBoostingRegressor

    heading("An interpret Explainable Boosting Machine")
    types = ["nominal" if name == "sex" else "continuous" for name in X.columns]
    ebm = ExplainableBoostingRegressor(feature_types=types, interactions=6, outer_bags=4,
                                       random_state=0, n_jobs=n_jobs)
    ebm.fit(X, y)
    explainer = EBMExplainer(from_interpret(ebm))
    explainer.fit(X)                      # a DataFrame is a data matrix like any other
    summary = explainer.get_global_effects()
    importance = dict(zip(summary["effect_names"], summary["effect_importance"]))
    print("%d patients, %d features; %d main effects and %d pairs."
          % (X.shape[0], X.shape[1], len(explainer.main_effect_), len(explainer.interaction_)))
    print("Effects by importance:")
    ranked = sorted(importance, key=lambda k: -importance[k])
    for name in ranked[:8]:
        print("  %-14s %5.1f%%" % (name, 100 * importance[name]))

    local = explainer.local_effect_explain(X.iloc[:1], y[:1])
    print("Patient 0, effect by effect:")
    order = np.argsort(-np.abs(local["scores"][0]))
    for j in order[:6]:
        print("  %-14s %+8.2f" % (local["effect_names"][j], local["scores"][0][j]))
    total = float(local["scores"][0].sum())
    print("  %-14s %8.2f  (the EBM predicts %.2f; observed %.0f)"
          % ("sum", total, float(ebm.predict(X.iloc[:1])[0]), y[0]))
    gap = np.max(np.abs(explainer.local_effect_explain(X)["scores"].sum(axis=1) - ebm.predict(X)))
    print("Intercept + effects vs the EBM's predictions on all patients: largest gap %.1e" % gap)

    figures.save(PlotHBar(summary["feature_importance"], summary["feature_names"],
                          title="EBM: feature importance"), "ebm_feature_importance.png")
    figures.save(PlotHBar(summary["effect_importance"], summary["effect_names"],
                          title="EBM: effect importance"), "ebm_effect_importance.png")
    for rank, name in enumerate(explainer.act_fea_lis[:3], 1):
        figures.save(PlotEffect(summary["effect"][name]), "ebm_main_%d_%s.png" % (rank, slug(name)))
    key_of = {display: key for key, display in explainer.inter_effect_trunc_dict.items()}
    if explainer.act_inter_lis:
        key = key_of[explainer.act_inter_lis[0]]
        record = summary["effect"][key]
        categories = [None, None]
        for axis, f in enumerate(record["fidx"]):
            if f in explainer.estimator.preprocessor_.col_mapping_:
                categories[axis] = [float(k) for k in
                                    explainer.estimator.preprocessor_.col_mapping_[f]]
        figures.save(PlotHeatmap(record, categories1=categories[0], categories2=categories[1]),
                     "ebm_interaction_%s.png" % slug(key))


# ---------------------------------------------------------------------------
# A purified XGBoost model
# ---------------------------------------------------------------------------

def main_record(item, name, X, importance):
    """A main effect of the purified model as a global record for PlotEffect."""
    f = item["fidx"][0]
    col = X.iloc[:, f].to_numpy(dtype=float)
    grid = np.linspace(col.min(), col.max(), 200)
    data = np.zeros((grid.size, X.shape[1]))
    data[:, f] = grid
    counts, edges = np.histogram(col, bins=12)
    return {"type": "numerical", "fidx": f, "feature_name": name, "inputs": grid,
            "outputs": item["predict_func"](data), "importance": importance,
            "density": {"names": edges, "scores": counts}}


def pair_record(item, names, X, importance, size=40):
    """A pairwise interaction of the purified model as a global record for PlotHeatmap."""
    f1, f2 = item["fidx"]
    lo, hi = X.min().to_numpy(dtype=float), X.max().to_numpy(dtype=float)
    x1, x2 = np.linspace(lo[f1], hi[f1], size), np.linspace(lo[f2], hi[f2], size)
    g1, g2 = np.meshgrid(x1, x2[::-1])
    data = np.zeros((g1.size, X.shape[1]))
    data[:, f1], data[:, f2] = g1.ravel(), g2.ravel()
    return {"type": "pairwise", "fidx": [f1, f2], "feature_name1": names[f1],
            "feature_name2": names[f2], "outputs": item["predict_func"](data).reshape(g1.shape),
            "axis_extent": [lo[f1], hi[f1], lo[f2], hi[f2]], "importance": importance}


def xgboost_demo(X, y, figures, n_jobs):
    import xgboost as xgb

    heading("A purified XGBoost model of depth 2")
    model = xgb.XGBRegressor(n_estimators=300, max_depth=2, learning_rate=0.05, subsample=0.8,
                             random_state=0, n_jobs=n_jobs)
    model.fit(X, y)
    intercept, items = purify_booster(model, X, n_jobs=1)
    total = sum(item["importance"] for item in items.values())
    share = {key: item["importance"] / total for key, item in items.items()}
    mains = sorted((k for k in items if len(items[k]["fidx"]) == 1), key=lambda k: -share[k])
    pairs = sorted((k for k in items if len(items[k]["fidx"]) == 2), key=lambda k: -share[k])
    print("300 trees of depth 2 become %d main effects and %d pairwise interactions."
          % (len(mains), len(pairs)))
    print("Main effects by importance (share of the summed variances):")
    for key in mains[:6]:
        print("  %-14s %5.1f%%" % (key, 100 * share[key]))
    print("Strongest interactions:")
    for key in pairs[:4]:
        print("  %-14s %5.1f%%" % (key, 100 * share[key]))
    margin = model.predict(X, output_margin=True).astype(float)
    raw_intercept, raw_items = booster_items(model, X)
    before = raw_intercept + sum(item["predict_func"](X) for item in raw_items.values())
    after = intercept + sum(item["predict_func"](X) for item in items.values())
    print("Predictions on all patients, intercept %.2f plus the effects:" % intercept)
    print("  largest change by purification         %.1e  (unchanged up to rounding)"
          % float(np.max(np.abs(after - before))))
    print("  largest difference to XGBoost's margin  %.1e  (XGBoost sums in single precision)"
          % float(np.max(np.abs(after - margin))))

    names = list(X.columns)
    for rank, key in enumerate(mains[:3], 1):
        figures.save(PlotEffect(main_record(items[key], key, X, share[key])),
                     "xgb_main_%d_%s.png" % (rank, slug(key)))
    for rank, key in enumerate(pairs[:2], 1):
        figures.save(PlotHeatmap(pair_record(items[key], names, X, share[key])),
                     "xgb_interaction_%d_%s.png" % (rank, slug(key)))


# ---------------------------------------------------------------------------

def new_output_dir(base=DEFAULT_OUT):
    """Create and return a folder that did not exist: base, base-2, base-3, ..."""
    k = 1
    while True:
        path = base if k == 1 else "%s-%d" % (base, k)
        try:
            os.makedirs(path)
            return path
        except FileExistsError:
            k += 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=(__doc__ or "").strip().partition("\n")[0])
    parser.add_argument("--out", metavar="DIR",
                        help="folder for the PNG figures (created if needed; default: a new "
                             "folder %s in the working directory)" % DEFAULT_OUT)
    parser.add_argument("--n-jobs", type=int, default=1,
                        help="threads for fitting the two models (default 1)")
    args = parser.parse_args(argv)
    if args.out is None:
        out_dir = new_output_dir()
    else:
        out_dir = args.out
        os.makedirs(out_dir, exist_ok=True)

    X, y = load_data()
    figures = Figures(out_dir)
    ebm_demo(X, y, figures, args.n_jobs)
    xgboost_demo(X, y, figures, args.n_jobs)

    print("\n%d figures written to %s:" % (len(figures.written), os.path.abspath(out_dir)))
    for path in figures.written:
        print("  " + os.path.basename(path))


if __name__ == "__main__":
    main()
