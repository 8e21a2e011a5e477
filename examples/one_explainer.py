"""
One explainer for an EBM and three boosted-tree libraries, on scikit-learn's diabetes data
==========================================================================================

Run ``python examples/one_explainer.py [--out DIR]`` (needs ``pip install
velmora[interpret,xgboost,lightgbm]``; shap is not needed).  The data set ships with
scikit-learn, so nothing is downloaded.  An interpret EBM, an XGBoost, a
LightGBM and a scikit-learn histogram gradient boosting model of depth 2 are
fitted on the same data and all explained by ``EBMExplainer``: the top
features of each are printed, their effect plots saved side by side (one PNG
per feature, one panel per model, into DIR, by default ``one_explainer_out``).
Last, the boosters' feature attributions are set beside TreeSHAP's (the
libraries' own ``pred_contribs`` / ``pred_contrib``): both add up to the
model's margin, but they decompose it differently.
"""

import argparse
import os

import numpy as np

import matplotlib

matplotlib.use("Agg")  # this script only writes files; it never opens a window

import matplotlib.pyplot as plt  # noqa: E402
from sklearn.datasets import load_diabetes  # noqa: E402
from sklearn.ensemble import HistGradientBoostingRegressor  # noqa: E402

from velmora.models.ebm.adapters import from_interpret  # noqa: E402
from velmora.models.ebm.termview import EBMExplainer  # noqa: E402
from velmora.models.xgb2.boosters import from_booster  # noqa: E402
from velmora.workflow.plots import PlotEffect  # noqa: E402

DEFAULT_OUT = "one_explainer_out"
TOP = 3


def load_data():
    """442 patients, 10 baseline variables (sex is 1 or 2), disease progression after a year."""
    data = load_diabetes(as_frame=True, scaled=False)
    return data.data, data.target.to_numpy(dtype=float)


def fit_models(X, y, n_jobs):
    from interpret.glassbox import ExplainableBoostingRegressor
    import lightgbm
    import xgboost

    ebm = ExplainableBoostingRegressor(interactions=5, outer_bags=4, random_state=0,
                                       n_jobs=n_jobs).fit(X, y)
    xgb = xgboost.XGBRegressor(n_estimators=200, max_depth=2, learning_rate=0.05,
                               random_state=0, n_jobs=n_jobs).fit(X, y)
    lgb = lightgbm.LGBMRegressor(n_estimators=200, max_depth=2, num_leaves=4,
                                 learning_rate=0.05, random_state=0, n_jobs=n_jobs,
                                 verbose=-1).fit(X, y)
    hgb = HistGradientBoostingRegressor(max_iter=200, max_depth=2, learning_rate=0.05,
                                        random_state=0).fit(X, y)
    return {"EBM (interpret)": (ebm, from_interpret(ebm)),
            "XGBoost": (xgb, from_booster(xgb, X)),
            "LightGBM": (lgb, from_booster(lgb, X)),
            "scikit-learn": (hgb, from_booster(hgb, X))}


def raw_score(name, model, X):
    if name == "XGBoost":
        return model.predict(X, output_margin=True)
    if name == "LightGBM":
        return model.predict(X, raw_score=True)
    return model.predict(X)


def next_free(path):
    if not os.path.exists(path):
        return path
    k = 2
    while os.path.exists("%s-%d" % (path, k)):
        k += 1
    return "%s-%d" % (path, k)


def main(argv=None):
    parser = argparse.ArgumentParser(description=(__doc__ or "").strip().partition("\n")[0])
    parser.add_argument("--out", default=None, help="folder for the figures")
    parser.add_argument("--n-jobs", type=int, default=1)
    args = parser.parse_args(argv)
    out_dir = os.path.abspath(args.out or next_free(DEFAULT_OUT))
    os.makedirs(out_dir, exist_ok=True)

    X, y = load_data()
    models = fit_models(X, y, args.n_jobs)
    explainers = {}
    print("%d patients, %d features; every model explained by EBMExplainer." % X.shape)
    for name, (model, est) in models.items():
        z = est.encode(X) if hasattr(est, "encode") else X
        explainer = EBMExplainer(est)
        explainer.fit(z)
        explainer.get_global_effects()
        explainers[name] = (explainer, z)
        local = explainer.local_effect_explain(z)
        gap = np.max(np.abs(local["scores"].sum(axis=1) - raw_score(name, model, X)))
        order = np.argsort(-explainer.feature_importance_)[:TOP]
        top = ", ".join("%s %.2f" % (explainer.feature_names_[f], explainer.feature_importance_[f])
                        for f in order)
        print("%-16s %d main effects, %d pairs; top features: %s; largest gap to the model's "
              "raw score %.2e" % (name, len(explainer.main_effect_), len(explainer.interaction_),
                                  top, gap))

    # The EBM's top features, each drawn from every model side by side.
    first = next(iter(explainers.values()))[0]
    features = [first.feature_names_[f] for f in np.argsort(-first.feature_importance_)[:TOP]]
    written = []
    for feature in features:
        fig, axes = plt.subplots(1, len(explainers), figsize=(4.8 * len(explainers), 3.8),
                                 sharey=True)
        for ax, (name, (explainer, _)) in zip(axes, explainers.items()):
            record = explainer.data_dict_global_[feature]
            PlotEffect(record, ax=ax, title="%s: %s" % (name, feature))
        path = os.path.join(out_dir, "effect_%s.png" % feature)
        fig.savefig(path, dpi=100, bbox_inches="tight")
        plt.close(fig)
        written.append(path)

    shap_comparison(models, explainers, X)
    print("figures written to %s" % out_dir)
    for path in written:
        print("  %s" % os.path.basename(path))


def tree_shap(name, model, X):
    """(n, p) TreeSHAP values and the (n,) margins they add up to with their bias column,
    from the library's own implementation."""
    if name == "XGBoost":
        import xgboost

        contrib = model.get_booster().predict(xgboost.DMatrix(X), pred_contribs=True)
    else:
        contrib = model.predict(X, pred_contrib=True)
    contrib = np.asarray(contrib, dtype=np.float64)
    return contrib[:, :-1], contrib.sum(axis=1)


def shap_comparison(models, explainers, X):
    print("\nFeature attributions beside TreeSHAP (relative to the RMS of the SHAP values):")
    for name in ("XGBoost", "LightGBM"):
        model, est = models[name]
        explainer, z = explainers[name]
        ours = explainer.local_feature_explain(z)["scores"].reshape(z.shape[0], -1)
        shap, total = tree_shap(name, model, X)
        ours_gap = np.max(np.abs(est.intercept_ + ours.sum(axis=1) - raw_score(name, model, X)))
        shap_gap = np.max(np.abs(total - raw_score(name, model, X)))
        scale = np.sqrt(np.mean(shap ** 2))
        diff = ours - shap
        print("%-9s RMS difference %.3f, largest %.3f (RMS of SHAP values %.2f); additivity "
              "gap: ours %.1e, TreeSHAP %.1e"
              % (name, np.sqrt(np.mean(diff ** 2)) / scale, np.max(np.abs(diff)) / scale, scale,
                 ours_gap, shap_gap))


if __name__ == "__main__":
    main()
