"""velmora on real-looking data: strings, categories, booleans and missing values.

Run ``python examples/real_data.py [--out DIR]`` (needs ``pip install
velmora[interpret]``).  The frame is built from scikit-learn's bundled breast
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


def output_dir(path):
    if path is None:
        path, k = DEFAULT_OUT, 1
        while os.path.exists(path):
            k += 1
            path = "%s-%d" % (DEFAULT_OUT, k)
    os.makedirs(path, exist_ok=True)
    return path


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", help="folder for the figures (default: a new %s)" % DEFAULT_OUT)
    args = parser.parse_args(argv)
    figures = Figures(output_dir(args.out))
    X, y = load_frame()
    print("Data: %d rows; columns %s" % (len(X), ", ".join(
        "%s (%s)" % (c, X[c].dtype) for c in X.columns)))
    explain_ebm(X, y, figures)
    print("\nFigures written:")
    for path in figures.written:
        print("  " + path)


if __name__ == "__main__":
    main()
