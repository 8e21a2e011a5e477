"""booster_items and purify_booster against real fitted XGBoost models.

The items must send every row where XGBoost sends it.  The strongest check
does not depend on float32 accumulation: XGBoost's own leaf choice
(``pred_leaf``) summed in float64 must equal the intercept plus the items to
1e-9, on training rows and on rows exactly on, just beside and at the float64
rounding boundaries of every threshold.  Against ``predict(output_margin=True)``
the items agree to float32 precision; purification leaves the sum unchanged and
every purified item pure.
"""

import json

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, strategies as st

from velmora.models.xgb2.boosters import booster_items, float64_boundaries, purify_booster
from velmora.models.xgb2.purify import check_md

xgb = pytest.importorskip("xgboost")


def training_data(n=1500, p=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    X[:, 3] = np.round(X[:, 3] * 4) / 4          # ties in the data: thresholds between them
    y = X[:, 0] + X[:, 1] * X[:, 2] + np.sin(2 * X[:, 3]) * X[:, 4] + rng.normal(0, 0.1, n)
    return X, y


def all_thresholds(booster):
    """{feature: float32 thresholds} of all splits."""
    out = {}
    learner = json.loads(bytes(booster.save_raw(raw_format="json")))["learner"]
    for tree in learner["gradient_booster"]["model"]["trees"]:
        for node, left in enumerate(tree["left_children"]):
            if left != -1:
                out.setdefault(tree["split_indices"][node], set()).add(
                    np.float32(tree["split_conditions"][node]))
    return out


def threshold_rows(booster, X, seed=1):
    """Rows whose value in one column is on a threshold, one float64 step beside it,
    on its float64 boundary or one step beside that, or far outside."""
    rng = np.random.default_rng(seed)
    blocks = [X]
    for f, ts in sorted(all_thresholds(booster).items()):
        t = np.array(sorted(ts), dtype=np.float32)
        t64 = t.astype(np.float64)
        b = float64_boundaries(t)
        vals = np.concatenate([t64, np.nextafter(t64, -np.inf), np.nextafter(t64, np.inf),
                               b, np.nextafter(b, -np.inf), np.nextafter(b, np.inf),
                               (b + t64) / 2, [-1e6, 1e6]])
        block = X[rng.integers(len(X), size=vals.size)].copy()
        block[:, f] = vals
        blocks.append(block)
    return np.vstack(blocks)


def leaf_sum(model, rows, intercept):
    """intercept + XGBoost's chosen leaf of every tree, summed in float64."""
    booster = model.get_booster() if hasattr(model, "get_booster") else model
    learner = json.loads(bytes(booster.save_raw(raw_format="json")))["learner"]
    trees = learner["gradient_booster"]["model"]["trees"]
    if isinstance(model, xgb.Booster):
        leaves = booster.predict(xgb.DMatrix(rows), pred_leaf=True)
    else:   # the sklearn models use the trees up to their best iteration
        leaves = model.apply(rows)
    leaves = np.asarray(leaves).astype(np.intp)
    leaves = leaves.reshape(rows.shape[0], -1)
    total = np.full(rows.shape[0], intercept)
    for k in range(leaves.shape[1]):
        values = np.asarray(trees[k]["split_conditions"], dtype=np.float32).astype(np.float64)
        total += values[leaves[:, k]]
    return total


def margin(model, rows):
    if isinstance(model, xgb.Booster):
        return model.predict(xgb.DMatrix(rows), output_margin=True)
    return model.predict(rows, output_margin=True)


def items_sum(intercept, items, rows):
    return intercept + sum(item["predict_func"](rows) for item in items.values())


def make_model(kind, depth, n_trees=40):
    X, y = training_data()
    common = dict(n_estimators=n_trees, max_depth=depth, learning_rate=0.3, random_state=0,
                  n_jobs=1)
    if kind == "regressor":
        return xgb.XGBRegressor(**common).fit(X, y), X
    if kind == "classifier":
        return xgb.XGBClassifier(**common).fit(X, (y > 0).astype(int)), X
    if kind == "booster":      # a plain Booster with a base score of its own
        return xgb.train({"max_depth": depth, "eta": 0.3, "base_score": 0.25, "nthread": 1},
                         xgb.DMatrix(X, y), num_boost_round=n_trees), X
    if kind == "early stopped":
        model = xgb.XGBRegressor(early_stopping_rounds=3, **dict(common, n_estimators=200))
        return model.fit(X[:1000], y[:1000], eval_set=[(X[1000:], y[1000:])], verbose=False), X
    raise AssertionError(kind)


MODELS = [("regressor", 2), ("regressor", 3), ("classifier", 2), ("classifier", 3),
          ("booster", 3), ("early stopped", 2)]


@pytest.fixture(scope="module", params=MODELS, ids=["%s-depth%d" % m for m in MODELS])
def fitted(request):
    kind, depth = request.param
    model, X = make_model(kind, depth)
    booster = model if isinstance(model, xgb.Booster) else model.get_booster()
    rows = threshold_rows(booster, X)
    intercept, items = booster_items(model, X)
    return model, X, rows, intercept, items


def test_every_row_goes_where_xgboost_sends_it(fitted):
    model, X, rows, intercept, items = fitted
    got = items_sum(intercept, items, rows)
    np.testing.assert_allclose(got, leaf_sum(model, rows, intercept), rtol=0, atol=1e-9)


def test_items_give_the_margin_to_float32_precision(fitted):
    model, X, rows, intercept, items = fitted
    want = margin(model, rows).astype(np.float64)
    got = items_sum(intercept, items, rows)
    # float32 accumulation over the trees: a few units in the last place of the
    # largest partial sum
    scale = 1.0 + np.abs(want).max()
    assert np.max(np.abs(got - want)) < 64 * np.finfo(np.float32).eps * scale


def test_item_records(fitted):
    model, X, rows, intercept, items = fitted
    names = ["f%d" % f for f in range(X.shape[1])]
    for key, item in items.items():
        fidx = item["fidx"]
        assert fidx == sorted(fidx) and key == " x ".join(sorted(names[f] for f in fidx))
        assert len(item["split_unique_list"]) == len(fidx)
        for s, n in zip(item["split_unique_list"], item["value_table"].shape):
            assert s[0] == -np.inf and s[-1] == np.inf and s.size == n + 1
            assert np.all(np.diff(s) > 0)
        want = np.histogramdd(X[:, fidx], bins=item["split_unique_list"])[0] if fidx else \
            np.array(float(len(X)))
        np.testing.assert_array_equal(item["density"], want)
        assert item["value_vector"] == [] and item["order_idx_list"] == []
    orders = [len(item["fidx"]) for item in items.values()]
    assert orders == sorted(orders) and max(orders) <= 3


@pytest.mark.parametrize("weighted", [True, False])
def test_purification_keeps_the_margin_and_purifies(fitted, weighted):
    model, X, rows, intercept, items = fitted
    before = items_sum(intercept, items, rows)
    tol = 1e-7
    b2, purified = purify_booster(model, X, tol=tol, weighted_purification=weighted, n_jobs=1)
    assert "" not in purified
    np.testing.assert_allclose(items_sum(b2, purified, rows), before, rtol=0, atol=1e-9)
    for key, item in purified.items():
        assert check_md(item["value_table"], item["density"]) < tol, key
        if weighted:   # densities are counts of X: the weighted variance is the row variance
            w = item["density"]
            v = item["value_table"]
            mean = np.sum(w * v) / np.sum(w)
            assert item["importance"] == pytest.approx(np.sum(w * (v - mean) ** 2) / np.sum(w),
                                                       rel=1e-9, abs=1e-15)
        assert item["importance"] == pytest.approx(np.var(item["predict_func"](X)), rel=1e-9,
                                                   abs=1e-15)
    # every pair and main effect of the model has a record after purification
    assert set(items) - {""} <= set(purified)


def test_dataframe_names_and_equal_results():
    X, y = training_data(n=600)
    df = pd.DataFrame(X, columns=["age", "bmi", "bp", "s1", "s2"])
    model = xgb.XGBRegressor(n_estimators=20, max_depth=2, n_jobs=1).fit(X, y)   # fitted on an array
    b1, items = booster_items(model, df)
    assert all(set(k.split(" x ")) <= set(df.columns) for k in items)
    b2, items2 = booster_items(model, X, feature_names=list(df.columns))
    assert b1 == b2 and list(items) == list(items2)
    for k in items:
        np.testing.assert_array_equal(items[k]["value_table"], items2[k]["value_table"])
    # a model fitted on a DataFrame has its own names; the data must match them
    model = xgb.XGBRegressor(n_estimators=5, max_depth=2, n_jobs=1).fit(df, y)
    assert all(set(k.split(" x ")) <= set(df.columns) for k in booster_items(model, X)[1])
    with pytest.raises(ValueError, match="not the model's features"):
        booster_items(model, df[["bmi", "age", "bp", "s1", "s2"]])


def _refused(kind):
    X, y = training_data(n=300)
    if kind == "nan":
        model = xgb.XGBRegressor(n_estimators=3, n_jobs=1, max_depth=2).fit(X, y)
        X = X.copy()
        X[5, 2] = np.nan
        return model, X
    if kind == "multiclass":
        return xgb.XGBClassifier(n_estimators=3, n_jobs=1, max_depth=2).fit(
            X, np.digitize(y, [-0.5, 0.5])), X
    if kind == "categorical split":
        df = pd.DataFrame(X, columns=list("abcde"))
        df["e"] = pd.Categorical(np.where(X[:, 4] > 0, "u", "v"))
        model = xgb.XGBRegressor(n_estimators=3, n_jobs=1, max_depth=2, enable_categorical=True,
                                 tree_method="hist").fit(df, y + 3 * (df["e"] == "u"))
        return model, X
    if kind == "linear booster":
        return xgb.XGBRegressor(n_estimators=3, n_jobs=1, booster="gblinear").fit(X, y), X
    if kind == "missing value":
        return xgb.XGBRegressor(n_estimators=3, n_jobs=1, max_depth=2, missing=0.0).fit(X, y), X
    if kind == "column count":
        return xgb.XGBRegressor(n_estimators=3, n_jobs=1, max_depth=2).fit(X, y), X[:, :4]
    raise AssertionError(kind)


@pytest.mark.parametrize("kind, message", [
    ("multiclass", r"num_class = 3"),
    ("linear booster", r"'gblinear' booster has no trees"),
    ("missing value", r"treats 0.0 as missing"),
    ("column count", r"x has 4 columns, the model 5 features"),
])
def test_refusals(kind, message):
    model, X = _refused(kind)
    with pytest.raises(ValueError, match=message):
        booster_items(model, X)


@given(st.floats(width=32, allow_nan=False, allow_infinity=False),
       st.integers(-3, 3), st.floats(allow_nan=False, allow_infinity=False))
def test_float64_boundary_reproduces_float32_comparison(t, step, x):
    t32 = np.float32(t)
    b = float64_boundaries(np.array([t32]))[0]
    # points at and around the boundary, and an arbitrary one
    candidates = [x, b, float(t32)]
    point = b
    for _ in range(abs(step)):
        point = np.nextafter(point, np.inf if step > 0 else -np.inf)
    candidates.append(point)
    for v in candidates:
        with np.errstate(over="ignore"):
            left = np.float32(v) < t32
        assert (v < b) == left, (t32, v, b)


@pytest.mark.parametrize("text, value", [("[5E-1]", 0.5), ("5E-1", 0.5), (0.5, 0.5),
                                         ("[1.0591301E0]", 1.0591301)])
def test_base_score_forms(text, value):
    from velmora.models.xgb2.boosters import _number
    assert _number(text) == [value]
