"""velmora quickstart."""

import os
import sys

import numpy as np

from velmora.models.ebm import termview

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from additive_model import AdditiveRegressor  # noqa: E402


def shape_functions_demo():
    """Step functions of one and of two features, evaluated on a small data matrix."""
    x = np.array([[0.5, 12.0],
                  [1.0, 25.0],
                  [1.5, 5.0],
                  [2.5, 15.0]])
    # Feature 0: bins (-inf, 1), [1, 2), [2, inf) with one score each.
    main_effect = termview.predict_1D_func([0], np.array([-np.inf, 1.0, 2.0, np.inf]),
                                   np.array([-1.0, 0.0, 2.0]))
    # Features 0 and 1: a 2 x 3 table of scores over their bins.
    pair = termview.predict_2D_func([0, 1], np.array([-np.inf, 1.0, np.inf]),
                                    np.array([-np.inf, 10.0, 20.0, np.inf]),
                                    np.array([[0.1, 0.2, 0.3], [1.0, 2.0, 3.0]]))
    print("data matrix:")
    print(x)
    print("main effect of feature 0:", main_effect(x))
    print("interaction of features 0 and 1:", pair(x))
    print("the same with right-inclusive bins:",
          termview.get_1D_function(x, [0], np.array([-np.inf, 1.0, 2.0, np.inf]),
                                   np.array([-1.0, 0.0, 2.0]), right_inclusive=True))


def make_data(n=3000, seed=0):
    """Prices of flats: additive in age, size and district, plus an age x size interaction."""
    rng = np.random.default_rng(seed)
    age = rng.uniform(0, 80, n)                 # years
    size = rng.uniform(20, 160, n)              # square metres
    district = rng.integers(0, 4, n).astype(float)
    floor = rng.integers(0, 10, n).astype(float)
    X = np.column_stack([age, size, district, floor])
    y = (300.0 + 2.5 * size - 40.0 * np.tanh((age - 40) / 15)
         + np.array([60.0, 0.0, -30.0, 15.0])[district.astype(int)]
         - 0.015 * (age - 40) * (size - 90)
         + 2.0 * floor + rng.normal(0, 15, n))
    return X, y


def explainer_demo():
    """Fit an additive model, explain it globally and for one flat."""
    X, y = make_data()
    names = ["age", "size", "district", "floor"]
    model = AdditiveRegressor(interactions=[(0, 1), (2, 3)], column_names=names,
                              categorical=[2]).fit(X, y)
    explainer = termview.EBMExplainer(model)
    explainer.fit(X)

    summary = explainer.get_global_effects()
    # Effect importances: each effect's share of the variance of all effect outputs.
    importance = dict(zip(summary["effect_names"], summary["effect_importance"]))
    print("\nMain effects by importance:")
    for name in explainer.act_fea_lis:
        print("  %-16s %5.1f%%" % (name, 100 * importance[name]))
    print("Interactions by importance:")
    key_of = {display: key for key, display in explainer.inter_effect_trunc_dict.items()}
    for display in explainer.act_inter_lis:
        print("  %-16s %5.1f%%" % (display, 100 * importance[key_of[display]]))
    print("Features by importance (interactions split between their features):")
    for name, w in sorted(zip(summary["feature_names"], summary["feature_importance"]),
                          key=lambda item: -item[1]):
        print("  %-16s %5.1f%%" % (name, 100 * w))
    curve = summary["effect"]["age"]
    print("Main effect of age on a grid of %d points: %+.1f at %.0f years, %+.1f at %.0f years"
          % (curve["inputs"].size, curve["outputs"][0], curve["inputs"][0],
             curve["outputs"][-1], curve["inputs"][-1]))
    table = summary["effect"]["age x size"]
    print("age x size table of shape %s over age %.0f..%.0f (columns) and size %.0f..%.0f (rows, "
          "largest first)" % ((table["outputs"].shape,) + tuple(table["axis_extent"])))

    flat = X[:1]
    local = explainer.local_effect_explain(flat, y[:1])
    print("\nOne flat: age %.0f, size %.0f, district %d, floor %d"
          % (flat[0, 0], flat[0, 1], flat[0, 2], flat[0, 3]))
    for name, score in zip(local["effect_names"], local["scores"][0]):
        print("  %-16s %+8.2f" % (name, score))
    print("  %-16s %8.2f  (the model predicts %.2f; observed %.2f)"
          % ("sum", local["scores"][0].sum(), local["predicted"][0], local["actual"][0]))
    by_feature = explainer.local_feature_explain(flat)
    print("The same flat by feature (without the intercept):")
    for name, score in zip(by_feature["feature_names"], by_feature["scores"]):
        print("  %-16s %+8.2f" % (name, score))


def main():
    shape_functions_demo()
    explainer_demo()


if __name__ == "__main__":
    main()
