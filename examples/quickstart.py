"""
Quickstart: shape functions, an explained additive model, purification
======================================================================

Run ``python examples/quickstart.py [--out DIR]``.  The text goes to standard
output; the figures are written as PNG files into DIR (by default a new folder
``quickstart_out`` in the working directory, ``quickstart_out-2`` and so on
when that exists).
"""

import argparse
import os
import sys

import numpy as np

import matplotlib

matplotlib.use("Agg")  # this script only writes files; it never opens a window

import matplotlib.pyplot as plt  # noqa: E402

from velmora.models.ebm import termview  # noqa: E402
from velmora.models.xgb2.purify import check_md, purify_interactions  # noqa: E402
from velmora.models.xgb2.utils import get_predict_func  # noqa: E402
from velmora.workflow.plots import PlotEffect, PlotHBar, PlotHeatmap  # noqa: E402

# additive_model.py lies beside this file (the documentation's gallery runs the
# examples in their folder, without a __file__).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)) if "__file__" in globals()
                else os.getcwd())
from additive_model import AdditiveRegressor  # noqa: E402

DEFAULT_OUT = "quickstart_out"


def heading(text):
    print("\n" + text)
    print("=" * len(text))


# ---------------------------------------------------------------------------
# Shape functions
# ---------------------------------------------------------------------------

def shape_functions_demo():
    """Step functions of one and of two features, evaluated on a small data matrix."""
    heading("Shape functions")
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
    print("main effect of feature 0:           ", main_effect(x))
    print("interaction of features 0 and 1:    ", pair(x))
    print("main effect, right-inclusive bins:  ",
          termview.get_1D_function(x, [0], np.array([-np.inf, 1.0, 2.0, np.inf]),
                                   np.array([-1.0, 0.0, 2.0]), right_inclusive=True))


# ---------------------------------------------------------------------------
# Explaining an additive model
# ---------------------------------------------------------------------------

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


def print_shape_function(record, n_points=6):
    """A main effect's global record as two rows: grid values and the effect there."""
    inputs = np.asarray(record["inputs"], dtype=float)
    outputs = np.asarray(record["outputs"], dtype=float)
    if record["type"] == "categorical":
        # Entry j of "outputs" belongs to the j-th smallest category.
        picks = np.arange(inputs.size)
        grid = np.sort(inputs)
        label = "category"
    else:
        picks = np.unique(np.linspace(0, inputs.size - 1, n_points).round().astype(int))
        grid = inputs
        label = "value"
    print("  %s (%s)" % (record["feature_name"], record["type"]))
    print("    %-8s" % label + "".join("%9.4g" % grid[i] for i in picks))
    print("    %-8s" % "effect" + "".join("%+9.1f" % outputs[i] for i in picks))


def explainer_demo(out_dir):
    """Fit an additive model, explain it globally and for one flat; draw the figures."""
    heading("Explaining an additive model of flat prices")
    X, y = make_data()
    names = ["age", "size", "district", "floor"]
    model = AdditiveRegressor(interactions=[(0, 1), (2, 3)], column_names=names,
                              categorical=[2]).fit(X, y)
    print("%d flats with the features %s; district is categorical."
          % (X.shape[0], ", ".join(names)))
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

    top_main = explainer.act_fea_lis[:3]
    print("\nShape functions of the top main effects:")
    for name in top_main:
        print_shape_function(summary["effect"][name])
    table = summary["effect"]["age x size"]
    print("  age x size: a table of shape %s over age %.0f..%.0f (columns) and size %.0f..%.0f "
          "(rows, largest first)" % ((table["outputs"].shape,) + tuple(table["axis_extent"])))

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

    # Figures.
    written = []

    def save(fig, filename):
        path = os.path.join(out_dir, filename)
        fig.savefig(path, dpi=120, bbox_inches="tight")
        plt.close(fig)
        written.append(path)

    save(PlotHBar(summary["feature_importance"], summary["feature_names"],
                  title="Feature importance"), "feature_importance.png")
    save(PlotHBar(summary["effect_importance"], summary["effect_names"],
                  title="Effect importance"), "effect_importance.png")
    for rank, name in enumerate(top_main, 1):
        save(PlotEffect(summary["effect"][name]), "main_effect_%d_%s.png" % (rank, name))
    for display in explainer.act_inter_lis:
        key = key_of[display]
        record = summary["effect"][key]
        # A categorical axis is drawn with one labelled cell per category: pass the
        # category values in the order of the estimator's mapping.
        categories = [None, None]
        for axis, f in enumerate(record["fidx"]):
            if f in model.preprocessor_.col_mapping_:
                categories[axis] = [float(k) for k in model.preprocessor_.col_mapping_[f]]
        fig = PlotHeatmap(record, categories1=categories[0], categories2=categories[1])
        save(fig, "interaction_%s.png" % key.replace(" x ", "_x_").replace(" ", "_"))
    return written


# ---------------------------------------------------------------------------
# Purification of a two-feature model
# ---------------------------------------------------------------------------

def weighted_variance(values, weights):
    values = np.asarray(values, dtype=float)
    weights = np.asarray(weights, dtype=float)
    mean = np.sum(weights * values) / np.sum(weights)
    return float(np.sum(weights * (values - mean) ** 2) / np.sum(weights))


def purification_demo(n=4000, seed=1):
    """Purify the a x b table of a two-feature model into the main effects of a and b."""
    heading("Purifying a two-feature model")
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.0, 1.0, n)
    b = np.clip(0.5 * a + 0.5 * rng.uniform(0.0, 1.0, n), 0.0, 1.0)  # correlated with a
    x = np.column_stack([a, b])
    names = ["a", "b"]

    # The model: an 8 x 8 table over a and b that carries main-effect-like structure
    # (3 a + 2 b^2) besides a true interaction, plus a main effect of a on its own,
    # coarser grid.  No record yet for a main effect of b.
    edges_a = np.linspace(0.0, 1.0, 9)
    edges_b = np.linspace(0.0, 1.0, 9)
    ca = 0.5 * (edges_a[:-1] + edges_a[1:])
    cb = 0.5 * (edges_b[:-1] + edges_b[1:])
    table = (3.0 * ca[:, None] + 2.0 * cb[None, :] ** 2
             + 4.0 * (ca[:, None] - 0.5) * (cb[None, :] - 0.5)
             + rng.normal(0.0, 0.1, (8, 8)))
    parent = {"fidx": [0, 1], "value_table": table,
              "split_unique_list": [edges_a, edges_b],
              "density": np.histogramdd(x, bins=[edges_a, edges_b])[0],
              "value_vector": [], "order_idx_list": []}
    parent["predict_func"] = get_predict_func(parent, False)
    edges_a_child = np.array([0.0, 0.3, 0.55, 0.8, 1.0])
    child_a = {"fidx": [0], "value_table": np.array([-0.4, -0.1, 0.2, 0.5]),
               "split_unique_list": [edges_a_child],
               "density": np.histogramdd(x[:, [0]], bins=[edges_a_child])[0],
               "value_vector": [], "order_idx_list": []}
    child_a["predict_func"] = get_predict_func(child_a, False)
    parents = {"a x b": parent}
    children = {"a": child_a}

    def child_variances():
        """Variance over the samples of each main effect's predictions (None: no record)."""
        return {key: float(np.var(children[key]["predict_func"](x))) if key in children
                else None for key in names}

    def total():
        return parent["predict_func"](x) + sum(c["predict_func"](x) for c in children.values())

    cell_var_before = weighted_variance(parent["value_table"], parent["density"])
    impurity_before = check_md(parent["value_table"], parent["density"])
    child_var_before = child_variances()
    total_before = total()

    purify_interactions(x, parents, children, True, names, xmin=[0.0, 0.0], xmax=[1.0, 1.0])

    cell_var_after = weighted_variance(parent["value_table"], parent["density"])
    impurity_after = check_md(parent["value_table"], parent["density"])
    child_var_after = child_variances()
    total_after = total()

    print("%d samples of two correlated features a and b; the model is an 8 x 8 table over"
          % n)
    print("a and b and a main effect of a on 4 bins.  purify_interactions with count densities")
    print("(weighted_purification=True) moves the table's row and column means into the main")
    print("effects:")

    def show(value):
        return "%10s" % "(none)" if value is None else "%10.4f" % value
    print("  %-40s %10s %10s" % ("", "before", "after"))
    print("  %-40s %s %s" % ("variance of the a x b cells (by counts)",
                             show(cell_var_before), show(cell_var_after)))
    for key in names:
        print("  %-40s %s %s" % ("variance of main effect %s on the data" % key,
                                 show(child_var_before[key]), show(child_var_after[key])))
    print("  %-40s %10.2g %10.2g" % ("largest weighted row/column mean of a x b",
                                     impurity_before, impurity_after))
    print("The variance of the interaction fell by %.1f%%: that part of it belonged to the main"
          % (100.0 * (cell_var_before - cell_var_after) / cell_var_before))
    print("effects, which now carry it.")
    print("Main effect of a: %d bins before, %d after (its grid merged with the table's)."
          % (edges_a_child.size - 1, children["a"]["value_table"].size))
    print("Main effect of b: a new record on %d bins." % children["b"]["value_table"].size)
    print("Predictions of a x b + a + b on the %d samples: largest change %.1e"
          % (n, float(np.max(np.abs(total_after - total_before)))))
    print("(unchanged up to rounding).")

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
    args = parser.parse_args(argv)
    if args.out is None:
        out_dir = new_output_dir()
    else:
        out_dir = args.out
        os.makedirs(out_dir, exist_ok=True)

    shape_functions_demo()
    written = explainer_demo(out_dir)
    purification_demo()

    print("\n%d figures written to %s:" % (len(written), os.path.abspath(out_dir)))
    for path in written:
        print("  " + os.path.basename(path))


if __name__ == "__main__":
    main()
