"""LightGBM and scikit-learn models read into the tree form, and their items.

Every tree of the tree form must send every row to the leaf the library
itself chooses (LightGBM's ``pred_leaf`` with its dump, scikit-learn's own
traversal of each fitted predictor), leaf value for leaf value, on training
rows, rows on every threshold and one float64 step either side, rows in
LightGBM's zero interval, NaN in every column, far values (±1e6, ±1e39) and
±inf; the items of ``booster_items`` sum to the same leaf values to 1e-12.
"""

import numpy as np
import pandas as pd
import pytest

from velmora.models.xgb2.boosters import booster_items, encode, purify_booster, read_model
from velmora.models.xgb2.purify import check_md

from booster_probes import probe_rows, training_data

lgb = pytest.importorskip("lightgbm")
from sklearn.ensemble import (  # noqa: E402
    HistGradientBoostingClassifier,
    HistGradientBoostingRegressor,
)

N = 1200


LGB = dict(n_estimators=30, max_depth=2, num_leaves=4, verbose=-1, min_data_per_group=5,
           cat_smooth=1.0, n_jobs=1)


def make(kind):
    """(model, data it takes, raw score function)."""
    X, y, frame = training_data(N)
    if kind == "lgb regressor":
        m = lgb.LGBMRegressor(**LGB).fit(X, y)
    elif kind == "lgb split on missing":
        # missing values that matter on their own: thresholds of +inf, which dump_model
        # writes as 1e300 (every number goes left, NaN right)
        m = lgb.LGBMRegressor(**LGB).fit(X, y + 4 * np.isnan(X[:, 1]))
        assert "inf" in m.booster_.model_to_string()
    elif kind == "lgb zero as missing":
        m = lgb.LGBMRegressor(zero_as_missing=True, **LGB).fit(X, y)
    elif kind == "lgb no missing":
        m = lgb.LGBMRegressor(use_missing=False, **LGB).fit(X, y)
    elif kind == "lgb rf depth 3":
        m = lgb.LGBMRegressor(boosting_type="rf", bagging_freq=1, bagging_fraction=0.5,
                              **dict(LGB, max_depth=3, num_leaves=8)).fit(X, y)
    elif kind == "lgb categorical classifier":
        m = lgb.LGBMClassifier(**LGB).fit(X, y > 1, categorical_feature=[2])
    elif kind == "lgb frame":
        return lgb.LGBMClassifier(**LGB).fit(frame, y > 1), frame
    elif kind == "lgb booster":
        m = lgb.train(dict(LGB, objective="regression"), lgb.Dataset(X, y), num_boost_round=30)
    elif kind == "sk regressor depth 3":
        m = HistGradientBoostingRegressor(max_iter=30, max_depth=3).fit(X, y)
    elif kind == "sk split on missing":
        # missing values that matter on their own: splits with the threshold +inf (every
        # number left, NaN right)
        m = HistGradientBoostingRegressor(max_iter=30, max_depth=3).fit(
            X, y + 4 * np.isnan(X[:, 1]))
        assert any(not nd["is_leaf"] and nd["num_threshold"] == np.inf
                   for (p,) in m._predictors for nd in p.nodes)
    elif kind == "sk classifier categorical":
        m = HistGradientBoostingClassifier(max_iter=30, max_depth=2,
                                           categorical_features=[2]).fit(X, y > 1)
    elif kind == "sk frame":
        f = frame.assign(s=np.array(["p", "q", "r"])[np.arange(N) % 3])
        return HistGradientBoostingClassifier(max_iter=30, max_depth=2,
                                              categorical_features=["c", "s"]).fit(f, y > 1), f
    else:
        raise AssertionError(kind)
    return m, X


KINDS = ["lgb regressor", "lgb split on missing", "lgb zero as missing", "lgb no missing", "lgb rf depth 3",
         "lgb categorical classifier", "lgb frame", "lgb booster", "sk regressor depth 3",
         "sk split on missing", "sk classifier categorical", "sk frame"]


def library_leaves(model, rows):
    """(n_rows, n_trees) leaf values the library itself chooses for encoded rows."""
    if hasattr(model, "_predictors"):          # scikit-learn's own traversal, tree by tree
        from velmora.models.xgb2._sklearn import _columns

        order, _ = _columns(model)
        seen = np.ascontiguousarray(rows[:, order])
        known, fmap = model._bin_mapper.make_known_categories_bitsets()
        return np.column_stack([p.predict(seen, known, fmap, 1) for (p,) in model._predictors])
    booster = getattr(model, "booster_", model)
    leaves = booster.predict(rows, pred_leaf=True).reshape(rows.shape[0], -1)
    out = np.empty(leaves.shape)
    dump = booster.dump_model()
    # random-forest mode: predictions average the trees (its raw_score sums them)
    n = len(dump["tree_info"]) if dump.get("average_output") else 1
    for k, info in enumerate(dump["tree_info"]):
        values = {}
        stack = [info["tree_structure"]]
        while stack:
            node = stack.pop()
            if "split_index" in node:
                stack += [node["left_child"], node["right_child"]]
            else:
                values[node.get("leaf_index", 0)] = node["leaf_value"]
        out[:, k] = [values[i] / n if n > 1 else values[i] for i in leaves[:, k]]
    return out


@pytest.fixture(scope="module", params=KINDS)
def fitted(request, one_library_thread):
    model, x = make(request.param)
    ens = read_model(model, x)
    rows = probe_rows(ens, encode(ens, x))
    if hasattr(model, "_predictors"):
        # scikit-learn casts a category code to 8 bits; values no code is are only
        # defined below 256 (its encoder gives codes or NaN)
        for f in ens.categories:
            rows = rows[~(rows[:, f] >= 256)]
    return request.param, model, x, ens, rows


def test_every_tree_chooses_the_libraries_leaf(fitted):
    kind, model, x, ens, rows = fitted
    want = library_leaves(model, rows)
    edges = {f: ens.edges_of(f) for f in ens.categories}
    got = np.column_stack([t.value[t.apply(rows, edges)] for t in ens.trees])
    assert got.shape == want.shape
    bad = np.argwhere(got != want)
    assert bad.size == 0, (kind, rows[bad[:3, 0]])


def test_items_sum_to_the_leaves_and_the_raw_score(fitted):
    kind, model, x, ens, rows = fitted
    intercept, items = booster_items(model, x)
    total = intercept + sum(item["predict_func"](rows) for item in items.values())
    leaves = ens.base_score + library_leaves(model, rows).sum(axis=1)
    np.testing.assert_allclose(total, leaves, rtol=1e-12, atol=1e-12)
    z = encode(model, x)
    if hasattr(model, "_predictors"):
        raw = (model.decision_function(x) if hasattr(model, "predict_proba") else model.predict(x))
    elif kind == "lgb rf depth 3":    # the average of the trees, as predict gives it
        raw = model.predict(x)
    else:
        raw = model.predict(x if hasattr(model, "booster_") else z, raw_score=True)
    got = intercept + sum(item["predict_func"](z) for item in items.values())
    np.testing.assert_allclose(got, raw, rtol=1e-9, atol=1e-9 * np.abs(raw).max())


def test_purified_items_keep_the_sum_and_are_pure(fitted):
    kind, model, x, ens, rows = fitted
    i0, items = booster_items(model, x)
    i1, pure = purify_booster(model, x, tol=1e-8)
    before = i0 + sum(item["predict_func"](rows) for item in items.values())
    after = i1 + sum(item["predict_func"](rows) for item in pure.values())
    np.testing.assert_allclose(after, before, rtol=0, atol=1e-9 * (1 + np.abs(before).max()))
    for item in pure.values():
        if len(item["fidx"]) and np.sum(item["density"]) > 0:
            assert check_md(item["value_table"], item["density"]) < 1e-8


def test_frame_codes_follow_the_library(one_library_thread):
    """Labels the model never saw and missing labels are coded as the library codes them:
    NaN, which LightGBM sends right and scikit-learn the missing direction."""
    for kind in ("lgb frame", "sk frame"):
        model, frame = make(kind)
        new = frame.iloc[:6].copy()
        new["c"] = pd.Categorical(["x", "unseen", None, "v", "z", "w"])
        z = encode(model, new)
        assert np.isnan(z[1:3, 2]).all() and not np.isnan(z[[0, 3, 4, 5], 2]).any()
        intercept, items = booster_items(model, frame)
        got = intercept + sum(item["predict_func"](z) for item in items.values())
        want = (model.predict(new, raw_score=True) if kind == "lgb frame"
                else model.decision_function(new))
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("make_model, message", [
    (lambda X, y: lgb.LGBMClassifier(n_estimators=3, verbose=-1).fit(X, np.arange(N) % 3),
     "multiclass"),
    (lambda X, y: lgb.LGBMRegressor(n_estimators=3, verbose=-1, linear_tree=True).fit(X, y),
     "linear trees"),
    (lambda X, y: HistGradientBoostingClassifier(max_iter=3).fit(X, np.arange(N) % 3),
     "multiclass"),
    (lambda X, y: HistGradientBoostingRegressor(max_iter=3), "not fitted"),
    (lambda X, y: lgb.LGBMRegressor(), "not fitted"),
])
def test_refusals(make_model, message, one_library_thread):
    X, y, _ = training_data(N)
    X = np.nan_to_num(X)
    with pytest.raises(ValueError, match=message):
        booster_items(make_model(X, y), X)


def test_changed_members_are_named(one_library_thread):
    X, y, _ = training_data(N)
    model = HistGradientBoostingRegressor(max_iter=3).fit(X, y)
    del model._baseline_prediction
    with pytest.raises(ValueError, match="_baseline_prediction"):
        booster_items(model, X)
