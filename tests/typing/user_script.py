"""A user's script that calls every public function and method of velmora.

It is type-checked, not collected by pytest: ``scripts/check_types.sh`` runs
``mypy --strict`` and pyright (strict) on it, ``pyright --verifytypes velmora``
on the installed package, and then runs the script itself.  The estimator is
whatever the user fitted, so it stays ``Any`` here: the example model of
``examples/additive_model.py``.
"""
# pyright: strict

from __future__ import annotations

import importlib
import sys
import tempfile
from pathlib import Path
from typing import Any, Callable, Dict, List, Tuple

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.figure import Figure
from numpy.typing import NDArray

import velmora
from velmora.models.ebm.adapters import from_interpret
from velmora.models.ebm.termview import (
    EBMExplainer,
    get_1D_function,
    get_2D_function,
    predict_1D_func,
    predict_2D_func,
)
from velmora.models.interpreter import BasicInterpreter
from velmora.models.xgb2 import purify
from velmora.models.xgb2.purify import check_md, purify_interactions, purifymd, purifymd_once
from velmora.models.xgb2.boosters import (
    booster_items,
    contributions,
    float64_boundaries,
    from_booster,
    interaction_contributions,
    purify_booster,
)
from velmora.models.xgb2.utils import get_predict_func
from velmora.workflow.plots import PlotEffect, PlotHBar, PlotHeatmap
from velmora.workflow.utils import TestDataResult


def fitted_model(X: NDArray[np.float64], y: NDArray[np.float64]) -> Any:
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
    models = importlib.import_module("additive_model")
    return models.AdditiveRegressor(interactions=[(0, 1)], n_rounds=20).fit(X, y)


def shape_functions(X: NDArray[np.float64]) -> float:
    splits = np.array([-np.inf, -0.5, 0.0, 0.5, np.inf])
    values = np.arange(5.0)
    table = np.arange(25.0).reshape(5, 5)
    one: NDArray[Any] = get_1D_function(X, [0], splits, values)
    two: NDArray[Any] = get_2D_function(X, [0, 1], splits, splits, table, right_inclusive=True)
    f1 = predict_1D_func([0], splits, values)
    f2 = predict_2D_func([0, 1], splits, splits, table, False)
    return float(one.sum() + two.sum() + f1(X).sum() + f2(X).sum())


def explain(estimator: Any, X: NDArray[np.float64], out: Path) -> Dict[str, Any]:
    explainer = EBMExplainer(estimator)
    base: BasicInterpreter = explainer
    assert isinstance(base, BasicInterpreter)
    explainer.fit(X)
    explainer.update_feature_importance(X)
    explainer.update_effect_importance(X)
    mains: NDArray[Any] = explainer.get_main_effect_raw_output(X)
    pairs: NDArray[Any] = explainer.get_interaction_raw_output(X)
    assert mains.shape[0] == pairs.shape[0] == X.shape[0]
    local_effects: Dict[str, Any] = explainer.local_effect_explain(X[:2])
    local_features: Dict[str, Any] = explainer.local_feature_explain(X[:1], None)
    summary: Dict[str, Any] = explainer.get_global_effects(main_grid_size=50)
    ranking: List[str] = explainer.act_fea_lis
    importance: NDArray[Any] = explainer.feature_importance_

    figures: List[Figure] = [
        PlotHBar(summary["feature_importance"], summary["feature_names"], top_n=5,
                 title="Feature importance", save_path=out / "importance.png"),
        PlotHBar({name: float(v) for name, v in zip(explainer.feature_names_, importance)}),
        PlotEffect(summary["effect"][ranking[0]], save_path=str(out / "effect.png"), dpi=50),
    ]
    if explainer.act_inter_lis:
        name = next(k for k, v in explainer.inter_effect_trunc_dict.items()
                    if v == explainer.act_inter_lis[0])
        # matplotlib before 3.10 leaves subplots' **fig_kw untyped.
        fig, ax = plt.subplots()  # pyright: ignore[reportUnknownMemberType, unused-ignore]
        figures.append(PlotHeatmap(summary["effect"][name], ax, cmap="viridis", colorbar=False))
        figures.append(fig)
    for fig in figures:
        plt.close(fig)
    return {"local": local_effects, "features": local_features, "summary": summary}


def purification(X: NDArray[np.float64]) -> float:
    mat = np.array([[1.0, 3.0], [5.0, 7.0]])
    dens = np.array([[1.0, 2.0], [3.0, 4.0]])
    margs, pure = purifymd_once(mat.copy(), [], dens)
    measure: float = check_md(pure, dens)
    result: Tuple[List[NDArray[Any]], NDArray[Any]] = purifymd(mat.copy(), margs, dens, tol=1e-9)

    edges = np.linspace(0.0, 1.0, 5)
    parent: Dict[str, Any] = {
        "fidx": [0, 1], "value_table": np.arange(16.0).reshape(4, 4),
        "split_unique_list": [edges, edges],
        "density": np.histogramdd(X[:, :2], bins=[edges, edges])[0]}
    predict: Callable[[Any], NDArray[Any]] = get_predict_func(parent, False)
    before = predict(X)
    children: Dict[str, Dict[str, Any]] = {}
    purify_interactions(X, {"a x b": parent}, children, True, ["a", "b", "c"],
                        [0.0, 0.0, 0.0], [1.0, 1.0, 1.0], n_jobs=1)
    after = sum((item["predict_func"](X) for item in [parent, *children.values()]),
                np.zeros(len(X)))
    same = purify.get_predict_func(parent, right_inclusive=False)(X)
    return measure + float(np.abs(after - before).max()) + float(result[1].sum() + same.sum())


def real_models(X: NDArray[np.float64], y: NDArray[np.float64]) -> float:
    """The adapters, on models of the optional libraries (skipped without them)."""
    total = 0.0
    try:
        from interpret.glassbox import ExplainableBoostingRegressor  # type: ignore[import-untyped, import-not-found, unused-ignore]
    except ImportError:
        pass
    else:
        ebm: Any = ExplainableBoostingRegressor(interactions=1, outer_bags=1, max_rounds=50)
        ebm.fit(X, y)
        est = from_interpret(ebm)
        encoded: NDArray[np.float64] = est.encode(X)
        explainer = EBMExplainer(est)
        explainer.fit(encoded)
        total += float(explainer.get_main_effect_raw_output(encoded).sum())
    try:
        import xgboost  # type: ignore[import-not-found, unused-ignore]
    except ImportError:
        pass
    else:
        # xgboost before 3.0 (the last for Python 3.9) ships partial types.
        model: Any = getattr(xgboost, "XGBRegressor")
        booster: Any = model(n_estimators=5, max_depth=2, n_jobs=1).fit(X, y)
        intercept, items = booster_items(booster, X)
        base, pure = purify_booster(booster, X, n_jobs=1)
        edges: NDArray[np.float64] = float64_boundaries([0.5, 0.25])
        per_feature: NDArray[np.float64] = contributions(pure, X)
        per_pair: NDArray[np.float64] = interaction_contributions(pure, X)
        total += intercept + base + float(edges.sum()) + len(items) + len(pure)
        total += float(per_feature.sum()) + float(per_pair.sum())
        adapted = from_booster(booster, X, n_jobs=1)
        codes: NDArray[np.float64] = adapted.encode(X)
        booster_explainer = EBMExplainer(adapted)
        booster_explainer.fit(codes)
        total += float(np.sum(adapted.predict(codes)))
    return total


def main() -> None:
    version: str = velmora.__version__
    rng = np.random.default_rng(0)
    X = rng.uniform(0.0, 1.0, size=(400, 3))
    y = np.sin(3.0 * X[:, 0]) + X[:, 1] * X[:, 2]
    with tempfile.TemporaryDirectory() as tmp:
        explained = explain(fitted_model(X, y), X, Path(tmp))
    held_out = TestDataResult(predicted=y[:10], actual=y[:10], name="held out")
    label: str = repr(held_out)
    print(version, label, shape_functions(X), purification(X), real_models(X, y),
          sorted(explained))


if __name__ == "__main__":
    main()
