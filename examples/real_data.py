"""
Real-looking data: strings, categories, booleans and missing values
===================================================================

Run ``python examples/real_data.py [--out DIR]`` (needs ``pip install
velmora[interpret,xgboost]``; without xgboost its half is skipped).  The frame is built from scikit-learn's bundled breast
cancer data (nothing is downloaded): a few of its measurements, plus a string
column, a pandas category column, a boolean and missing values in a numeric and
in the string column.  The text goes to standard output; the figures are
written as PNG files into DIR (by default a new folder ``real_data_out`` in the
working directory, ``real_data_out-2`` and so on when that exists).

1. An interpret Explainable Boosting Machine fitted on the frame as it is, then
   explained through ``from_interpret``: ``est.encode`` turns the frame into the
   numeric matrix the explainer takes (string labels become codes, missing values
   NaN), and every score equals interpret's own, also for a missing value and for a
   label the model never saw.
2. An XGBoost classifier of depth 2 fitted on the same frame (the string column
   as a pandas category, as XGBoost takes it), purified with ``purify_booster``:
   ``encode`` gives the matrix its items take, missing values follow each split's
   default direction, and intercept plus items give XGBoost's own margin; a
   clinic the model never saw is refused with a message.
"""

import argparse
import os
import warnings

import numpy as np
import pandas as pd

import matplotlib

matplotlib.use("Agg")  # this script only writes files; it never opens a window

import matplotlib.pyplot as plt  # noqa: E402
from sklearn.datasets import load_breast_cancer  # noqa: E402

from velmora.models.ebm.adapters import from_interpret  # noqa: E402
from velmora.models.ebm.termview import EBMExplainer  # noqa: E402
from velmora.models.xgb2.boosters import booster_items, encode, purify_booster  # noqa: E402
from velmora.workflow.plots import PlotEffect, PlotHBar, PlotHeatmap  # noqa: E402

DEFAULT_OUT = "real_data_out"


def heading(text):
    print("\n" + text)
    print("=" * len(text))


def load_frame(seed=0):
    """569 tumours: four measurements, a clinic (strings, some missing), a size
    class (a pandas category), a flag (bool); target 1 = benign."""
    data = load_breast_cancer(as_frame=True)
    rng = np.random.default_rng(seed)
    X = data.data[["mean radius", "mean texture", "mean smoothness", "worst concave points"]].copy()
    X.columns = ["radius", "texture", "smoothness", "concave_points"]
    n = len(X)
    clinic = rng.choice(["north", "south", "east", "west"], n, p=[0.4, 0.3, 0.2, 0.1]).astype(object)
    clinic[rng.random(n) < 0.08] = None                     # not recorded
    X["clinic"] = clinic
    X["size_class"] = pd.Categorical(
        np.where(X["radius"] < 12, "small", np.where(X["radius"] < 16, "medium", "large")),
        categories=["small", "medium", "large"])
    X["screened"] = rng.random(n) < 0.5
    X.loc[rng.random(n) < 0.1, "texture"] = np.nan         # a measurement that failed
    return X, data.target.to_numpy()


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


def explain_ebm(X, y, figures):
    from interpret.glassbox import ExplainableBoostingClassifier

    heading("An interpret EBM on a frame with strings, categories and missing values")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")   # interpret's notice that the data has missing values
        ebm = ExplainableBoostingClassifier(interactions=[("clinic", "radius"),
                                                          ("texture", "concave_points")],
                                            outer_bags=2, random_state=0, n_jobs=1)
        ebm.fit(X, y)
    est = from_interpret(ebm)
    for f, labels in est.category_labels_.items():
        codes = ", ".join("%s -> %g" % (label, est.category_codes_[f][label]) for label in labels)
        print("%-12s codes %s; missing -> NaN; unseen -> %g"
              % (est.feature_names_in_[f], codes, est.unknown_codes_[f]))

    explainer = EBMExplainer(est)
    explainer.fit(est.encode(X))
    summary = explainer.get_global_effects()
    print("Effects by importance:")
    for name, imp in sorted(zip(summary["effect_names"], summary["effect_importance"]),
                            key=lambda t: -t[1]):
        print("  %-28s %.4f" % (name, imp))

    # New rows: a missing texture, an unrecorded clinic, a clinic the model never saw.
    new = X.iloc[:3].copy()
    new["texture"] = [np.nan, new["texture"].iloc[1], 20.0]
    new["clinic"] = pd.array([None, "central", "north"], dtype=object)
    local = explainer.local_effect_explain(est.encode(new))
    terms = ebm.eval_terms(new)
    gap = max(abs(local["scores"][:, list(local["effect_names"]).index(name)] - terms[:, t]).max()
              for t, name in enumerate(ebm.term_names_))
    logit = ebm.decision_function(new)
    print("New rows (missing texture; clinic missing, unseen 'central', 'north'):")
    for r in range(len(new)):
        print("  row %d: intercept + effects = %+.6f log-odds, interpret %+.6f; P(benign) %.4f"
              % (r, local["scores"][r].sum(), logit[r], local["predicted"][r]))
    print("largest gap to interpret's term scores %.3g" % gap)

    for name, record in summary["effect"].items():
        if record["type"] == "pairwise":
            fig = PlotHeatmap(record)
        else:
            fig = PlotEffect(record)
        figures.save(fig, "ebm_effect_%s.png" % slug(name))
    figures.save(PlotHBar(summary["feature_importance"], summary["feature_names"],
                          title="EBM feature importance"), "ebm_feature_importance.png")
    return explainer


def xgb_main_record(item, name, Z, labels, importance):
    """A purified XGBoost main effect as a global record for PlotEffect (scores in log-odds)."""
    f = item["fidx"][0]
    col = Z[:, f]
    seen = col[~np.isnan(col)]
    if labels is not None:
        grid = np.arange(len(labels), dtype=float)
        density = {"names": list(labels), "scores": [int(np.sum(seen == k)) for k in grid]}
    else:
        grid = np.linspace(seen.min(), seen.max(), 200)
        counts, edges = np.histogram(seen, bins=12)
        density = {"names": edges, "scores": counts}
    data = np.zeros((grid.size + 1, Z.shape[1]))
    data[:-1, f] = grid
    data[-1, f] = np.nan
    out = item["predict_func"](data)
    record = {"type": "categorical" if labels is not None else "numerical", "fidx": f,
              "feature_name": name, "inputs": grid, "outputs": out[:-1],
              "missing_output": float(out[-1]), "importance": importance, "density": density,
              "unit": "log-odds"}
    if labels is not None:
        record["labels"] = [str(label) for label in labels]
    return record


def explain_xgboost(X, y, figures):
    try:
        import xgboost as xgb
    except ImportError:
        print("\nxgboost is not installed: the XGBoost half is skipped")
        return
    heading("An XGBoost model of depth 2 on the same frame, purified")
    Xc = X.astype({"clinic": "category"})     # XGBoost takes labels as category columns
    model = xgb.XGBClassifier(n_estimators=200, max_depth=2, learning_rate=0.1,
                              enable_categorical=True, random_state=0, n_jobs=1)
    model.fit(Xc, y)
    raw_intercept, raw_items = booster_items(model, Xc)
    intercept, items = purify_booster(model, Xc, n_jobs=1)
    Z = encode(model, Xc)                     # codes for the category columns, NaN kept
    total = sum(item["importance"] for item in items.values())
    ranked = sorted(items, key=lambda k: -items[k]["importance"])
    print("%d trees become %d main effects and %d pairwise interactions; by importance:"
          % (model.n_estimators, sum(len(items[k]["fidx"]) == 1 for k in items),
             sum(len(items[k]["fidx"]) == 2 for k in items)))
    for key in ranked[:6]:
        print("  %-28s %5.1f%%" % (key, 100 * items[key]["importance"] / total))

    def margin_of(its, base, rows):
        return base + sum(item["predict_func"](rows) for item in its.values())

    want = model.predict(Xc, output_margin=True).astype(float)
    print("On all rows, intercept %+.4f plus the effects:" % intercept)
    print("  largest change by purification          %.1e"
          % float(np.max(np.abs(margin_of(items, intercept, Z) - margin_of(raw_items,
                                                                          raw_intercept, Z)))))
    print("  largest difference to XGBoost's margin   %.1e  (XGBoost sums in single precision)"
          % float(np.max(np.abs(margin_of(items, intercept, Z) - want))))

    # New rows: a missing texture, an unrecorded clinic, a missing size class.
    new = Xc.iloc[:3].copy()
    new["texture"] = [np.nan, new["texture"].iloc[1], 20.0]
    new.loc[new.index[1], "clinic"] = np.nan
    new.loc[new.index[2], "size_class"] = np.nan
    got = margin_of(items, intercept, encode(model, new))
    print("New rows (missing texture; missing clinic; missing size class):")
    for r, (a, b) in enumerate(zip(got, model.predict(new, output_margin=True))):
        print("  row %d: intercept + effects = %+.6f log-odds, XGBoost %+.6f" % (r, a, b))
    unseen = new.copy()
    unseen["clinic"] = pd.Categorical(["central", "north", "east"])
    try:
        encode(model, unseen)
        print("A clinic the model never saw is coded as XGBoost codes it (the frame's own codes)")
    except ValueError as exc:
        print("A clinic the model never saw: %s" % exc)

    names = list(Xc.columns)
    categories = {f: list(Xc[c].cat.categories) for f, c in enumerate(names)
                  if str(Xc[c].dtype) == "category"}
    for key in [k for k in ranked if len(items[k]["fidx"]) == 1][:5]:
        f = items[key]["fidx"][0]
        record = xgb_main_record(items[key], key, Z, categories.get(f),
                                 items[key]["importance"] / total)
        figures.save(PlotEffect(record), "xgb_effect_%s.png" % slug(key))


def output_dir(path):
    if path is None:
        path, k = DEFAULT_OUT, 1
        while os.path.exists(path):
            k += 1
            path = "%s-%d" % (DEFAULT_OUT, k)
    os.makedirs(path, exist_ok=True)
    return path


def main(argv=None):
    parser = argparse.ArgumentParser(description=(__doc__ or "").strip().partition("\n")[0])
    parser.add_argument("--out", help="folder for the figures (default: a new %s)" % DEFAULT_OUT)
    args = parser.parse_args(argv)
    figures = Figures(output_dir(args.out))
    X, y = load_frame()
    print("Data: %d rows; columns %s" % (len(X), ", ".join(
        "%s (%s)" % (c, X[c].dtype) for c in X.columns)))
    explain_ebm(X, y, figures)
    explain_xgboost(X, y, figures)
    print("\nFigures written:")
    for path in figures.written:
        print("  " + path)


if __name__ == "__main__":
    main()
