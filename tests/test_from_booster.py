"""from_booster: depth-2 boosted trees of three libraries explained by EBMExplainer.

On training rows, rows on every threshold and one float64 step either side,
missing values, codes the model never saw, far values and ±inf:
intercept + effect scores equal the model's own raw score (XGBoost to its
float32 sums, LightGBM and scikit-learn to 1e-9 relative), every effect score
equals the matching purified item of ``purify_booster`` to 1e-12 (same feature
sets, nothing left over), and the feature contributions add up to the same
margin.
"""

import numpy as np
import pandas as pd
import pytest

from velmora.models.ebm.termview import EBMExplainer
from velmora.models.xgb2.boosters import booster_items, from_booster, purify_booster, read_model

from booster_probes import probe_rows, training_data

lgb = pytest.importorskip("lightgbm")
xgb = pytest.importorskip("xgboost")
from sklearn.ensemble import (  # noqa: E402
    HistGradientBoostingClassifier,
    HistGradientBoostingRegressor,
)

N = 800


def make(kind):
    """(model, data it was fitted on, raw score of data as the model takes it, tolerance)."""
    X, y, frame = training_data(N)
    d2 = dict(n_estimators=25, max_depth=2, learning_rate=0.3, n_jobs=1)
    lg = dict(n_estimators=25, max_depth=2, num_leaves=4, verbose=-1, n_jobs=1,
              min_data_per_group=5, cat_smooth=1.0)
    exact = 1e-9
    if kind == "xgb regressor":
        m, x = xgb.XGBRegressor(**d2).fit(X, y), X
    elif kind == "xgb classifier frame":
        m = xgb.XGBClassifier(enable_categorical=True, tree_method="hist", **d2).fit(frame, y > 1)
        x = frame
    elif kind == "xgb booster":
        m = xgb.train({"max_depth": 2, "eta": 0.3, "nthread": 1}, xgb.DMatrix(X, y), 25)
        return m, X, lambda r: m.inplace_predict(r, predict_type="margin"), "float32"
    elif kind == "lgb regressor":
        m, x = lgb.LGBMRegressor(**lg).fit(X, y), X
    elif kind == "lgb split on missing":   # thresholds of +inf (dumped as 1e300)
        m, x = lgb.LGBMRegressor(**lg).fit(X, y + 4 * np.isnan(X[:, 1])), X
    elif kind == "lgb categorical":
        m, x = lgb.LGBMClassifier(**lg).fit(X, y > 1, categorical_feature=[2]), X
    elif kind == "lgb classifier frame":
        m, x = lgb.LGBMClassifier(**lg).fit(frame, y > 1), frame
    elif kind == "lgb booster":
        m = lgb.train(dict(lg, objective="binary"), lgb.Dataset(X, y > 1), num_boost_round=25)
        return m, X, lambda r: m.predict(r, raw_score=True), exact
    elif kind == "lgb rf classifier":
        m = lgb.LGBMClassifier(boosting_type="rf", bagging_freq=1, bagging_fraction=0.5,
                               **lg).fit(X, y > 1)
        # predict_proba is the sigmoid of the trees' average; raw_score is their sum
        return m, X, lambda r: m.predict(r, raw_score=True) / lg["n_estimators"], exact
    elif kind == "sk regressor":
        m, x = HistGradientBoostingRegressor(max_iter=25, max_depth=2).fit(X, y), X
    elif kind == "sk split on missing":   # splits at +inf: every number left, NaN right
        m = HistGradientBoostingRegressor(max_iter=25, max_depth=2).fit(X, y + 4 * np.isnan(X[:, 1]))
        x = X
    elif kind == "sk classifier frame":
        m = HistGradientBoostingClassifier(max_iter=25, max_depth=2,
                                           categorical_features=["c"]).fit(frame, y > 1)
        x = frame
    else:
        raise AssertionError(kind)
    if kind.startswith("xgb"):
        return m, x, lambda r: m.predict(r, output_margin=True), "float32"
    if kind.startswith("lgb"):
        return m, x, lambda r: m.predict(r, raw_score=True), exact
    if hasattr(m, "predict_proba"):
        return m, x, m.decision_function, exact
    return m, x, m.predict, exact


KINDS = ["xgb regressor", "xgb classifier frame", "xgb booster", "lgb regressor",
         "lgb split on missing",
         "lgb categorical", "lgb classifier frame", "lgb booster", "lgb rf classifier",
         "sk regressor", "sk split on missing",
         "sk classifier frame"]


@pytest.fixture(scope="module", params=KINDS)
def explained(request, one_library_thread):
    model, x, raw, tol = make(request.param)
    est = from_booster(model, x)
    z = est.encode(x)
    explainer = EBMExplainer(est)
    explainer.fit(z)
    ens = read_model(model, x)
    rows = probe_rows(ens, z)
    # the explainer's data holds the codes encode gives: a category column holds codes,
    # -1 (no category of the model) or NaN
    for f in ens.categories:
        rows[:, f] = est.encode(est._model_input(rows))[:, f]
    return request.param, model, x, raw, tol, est, explainer, rows


def close(got, want, tol):
    want = np.asarray(want, dtype=np.float64)
    if tol == "float32":   # XGBoost sums its leaves in float32
        bound = 64 * np.finfo(np.float32).eps * (1 + np.abs(want).max())
        assert np.max(np.abs(got - want)) < bound
    else:
        np.testing.assert_allclose(got, want, rtol=tol, atol=tol * (1 + np.abs(want).max()))


def test_scores_add_up_to_the_models_raw_score(explained):
    kind, model, x, raw, tol, est, explainer, rows = explained
    local = explainer.local_effect_explain(rows)
    want = raw(est._model_input(rows))
    close(local["scores"].sum(axis=1), want, tol)
    # feature contributions (main effect + half of each pair) share the same margin
    features = explainer.local_feature_explain(rows)["scores"].reshape(rows.shape[0], -1)
    close(est.intercept_ + features.sum(axis=1), want, tol)
    # and the model's own predictions come back unchanged
    prediction = local["predicted"]
    if hasattr(est, "predict_proba"):
        assert np.all((prediction >= 0) & (prediction <= 1))
    np.testing.assert_allclose(np.asarray(est.predict(rows[:50]), dtype=float),
                               np.asarray(_model_predict(model, est._model_input(rows[:50])),
                                          dtype=float))


def _model_predict(model, x):
    if isinstance(model, xgb.Booster):
        return model.inplace_predict(x)
    return model.predict(x)


def test_effects_are_the_purified_items(explained):
    kind, model, x, raw, tol, est, explainer, rows = explained
    intercept, items = purify_booster(model, x)
    assert est.intercept_ == intercept
    effects = dict(explainer.main_effect_, **explainer.interaction_)
    names = est.feature_names_in_
    by_features = {tuple(sorted(e["fidx"] if isinstance(e["fidx"], list) else [e["fidx"]])): e
                   for e in effects.values()}
    assert set(by_features) >= {tuple(item["fidx"]) for item in items.values()}
    # one main effect per feature (zeros where no tree splits on it), pairs only from items
    assert len(explainer.main_effect_) == len(names)
    assert {tuple(e["fidx"]) for e in explainer.interaction_.values()} == \
        {tuple(i["fidx"]) for i in items.values() if len(i["fidx"]) == 2}
    for fset, effect in by_features.items():
        item = items.get(" x ".join(sorted(names[f] for f in fset)))
        want = np.zeros(rows.shape[0]) if item is None else item["predict_func"](rows)
        np.testing.assert_allclose(effect["predict_func"](rows), want, rtol=0, atol=1e-12)


def test_global_view_and_importances(explained):
    kind, model, x, raw, tol, est, explainer, rows = explained
    summary = explainer.get_global_effects()
    assert set(summary["effect_names"]) == set(explainer.main_effect_) | set(explainer.interaction_)
    assert np.isclose(np.sum(explainer.feature_importance_), 1.0)
    ens = read_model(model, x)
    for f, labels in ens.categories.items():
        assert est.category_labels_[f] == list(labels)


def three_way_model():
    X, y, _ = training_data(N)
    X = np.nan_to_num(X)
    return xgb.XGBRegressor(n_estimators=5, max_depth=3, n_jobs=1).fit(X, y * X[:, 2]), X


@pytest.mark.parametrize("fit", [
    three_way_model,
    lambda: (lambda X, y: (lgb.LGBMRegressor(n_estimators=5, max_depth=3, num_leaves=8,
                                             verbose=-1, n_jobs=1).fit(X, y * X[:, 2]), X))(
        np.nan_to_num(training_data(N)[0]), training_data(N)[1]),
])
def test_three_feature_paths_are_refused_by_name(fit, one_library_thread):
    model, X = fit()
    with pytest.raises(ValueError) as err:
        from_booster(model, X)
    text = str(err.value)
    assert "max_depth=2" in text and "interaction_constraints" in text
    _, items = booster_items(model, X)            # the items themselves are still there
    wide = [item["fidx"] for item in items.values() if len(item["fidx"]) >= 3]
    assert wide
    names = read_model(model, X).feature_names
    assert all(repr(names[f]) in text for f in wide[0])


@pytest.mark.parametrize("fit", [
    lambda X: xgb.XGBClassifier(n_estimators=3, max_depth=2, n_jobs=1).fit(X, np.arange(N) % 3),
    lambda X: lgb.LGBMClassifier(n_estimators=3, verbose=-1, n_jobs=1).fit(X, np.arange(N) % 3),
    lambda X: HistGradientBoostingClassifier(max_iter=3).fit(X, np.arange(N) % 3),
])
def test_multiclass_is_refused(fit, one_library_thread):
    X = np.nan_to_num(training_data(N)[0])
    with pytest.raises(ValueError, match="(?i)multiclass|num_class|classes"):
        from_booster(fit(X), X)


def test_encode_reads_categories_as_the_trees_do(one_library_thread):
    """LightGBM truncates a category value to an integer code; the explainer's matrix
    holds that code, -1 for a value that is no code, NaN for missing."""
    model, x, raw, tol = make("lgb categorical")
    est = from_booster(model, x)
    rows = np.repeat(x[:1], 7, axis=0)
    rows[:, 2] = [2.7, 1.0, -0.5, -1.0, 9.0, np.nan, 0.99]
    np.testing.assert_array_equal(est.encode(rows)[:, 2], [2, 1, 0, -1, -1, np.nan, 0])
    explainer = EBMExplainer(est)
    explainer.fit(est.encode(x))
    close(explainer.local_effect_explain(est.encode(rows))["scores"].sum(axis=1), raw(rows), tol)


@pytest.mark.parametrize("objective, unit, classifier", [
    ("binary:logistic", "log-odds", True),
    ("binary:hinge", None, True),          # classes by the sign of a margin, not log-odds
    ("count:poisson", "log link", False),
    ("reg:squarederror", None, False),
])
def test_score_units_of_xgboost_boosters(objective, unit, classifier, one_library_thread):
    X, y, _ = training_data(N)
    X = np.nan_to_num(X)
    target = (y > 1).astype(float) if classifier else np.abs(y)
    booster = xgb.train({"objective": objective, "max_depth": 2, "nthread": 1},
                        xgb.DMatrix(X, target), 3)
    est = from_booster(booster, X)
    assert est.score_unit_ == unit
    assert hasattr(est, "predict_proba") == classifier


def test_a_categorical_feature_no_tree_splits_on(one_library_thread):
    """An XGBoost model fitted on an array keeps no labels: a categorical feature that
    no tree splits on has no known category, and every value of it scores alike."""
    X, y, _ = training_data(N)
    model = xgb.XGBRegressor(n_estimators=5, max_depth=2, n_jobs=1, enable_categorical=True,
                             feature_types=["q", "q", "c", "q"]).fit(
        X, np.nan_to_num(X[:, 0]) + X[:, 3])
    assert not any("f2" in tree for tree in model.get_booster().get_dump())
    est = from_booster(model, X)
    explainer = EBMExplainer(est)
    explainer.fit(est.encode(X))
    rows = X[:5].copy()
    rows[:, 2] = [0.0, 1.0, 7.0, np.nan, 2.5]
    local = explainer.local_effect_explain(est.encode(rows))
    close(local["scores"].sum(axis=1), model.predict(rows, output_margin=True), "float32")
    assert est.feature_names_in_[2] in explainer.get_global_effects()["effect"]


@pytest.mark.parametrize("kind", ["xgb regressor", "lgb regressor", "sk regressor"])
def test_both_attributions_add_up_to_the_margin(kind, one_library_thread):
    """Feature contributions (main effect + half of each pair) and TreeSHAP's values
    are two exact decompositions of one margin: each adds up to it, and they differ."""
    shap = pytest.importorskip("shap")
    model, x, raw, tol = make(kind)
    x = np.nan_to_num(x)[:200]
    est = from_booster(model, x)
    explainer = EBMExplainer(est)
    explainer.fit(x)
    ours = explainer.local_feature_explain(x)["scores"].reshape(x.shape[0], -1)
    tree = shap.TreeExplainer(model)
    values = np.asarray(tree.shap_values(x), dtype=np.float64)
    margin = np.asarray(raw(x), dtype=np.float64)
    close(est.intercept_ + ours.sum(axis=1), margin, tol)
    close(float(np.ravel(tree.expected_value)[0]) + values.sum(axis=1), margin,
          "float32" if kind.startswith("xgb") else 1e-9)
    assert values.shape == ours.shape and np.max(np.abs(values - ours)) > 1e-6
