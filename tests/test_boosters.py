"""booster_items and purify_booster against real fitted XGBoost models.

The items must send every row where XGBoost sends it.  The strongest check
does not depend on float32 accumulation: XGBoost's own leaf choice
(``pred_leaf``) summed in float64 must equal the intercept plus the items to
1e-12, on training rows, rows with NaN in each column, rows exactly on, just
beside and at the float64 rounding boundaries of every threshold, every
category code and values that are no code, and far values.  The model read
into the tree form must give XGBoost's margin bit for bit (it sums in float32
as XGBoost does); the items give it to float32 precision; purification leaves
the sum unchanged and every purified item pure.
"""

import json
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from velmora.models.xgb2.boosters import (booster_items, encode, float64_boundaries,
                                          purify_booster, read_model)
from velmora.models.xgb2.purify import check_md

xgb = pytest.importorskip("xgboost")

COLORS = ["blue", "green", "pink", "red", "teal", "plum"]


def training_data(n=1500, seed=0, nan=False, categorical=False):
    """Five numerical features (one with ties), optionally NaN in training and two
    category columns (one with few labels, one with many)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    X[:, 3] = np.round(X[:, 3] * 4) / 4          # ties in the data: thresholds between them
    y = X[:, 0] + X[:, 1] * X[:, 2] + np.sin(2 * X[:, 3]) * X[:, 4] + rng.normal(0, 0.1, n)
    df = pd.DataFrame(X.copy(), columns=["a", "b", "c", "d", "e"])
    if nan:
        for j, col in enumerate(df.columns):
            df.loc[rng.random(n) < 0.1 + 0.05 * j, col] = np.nan
        y = y + 2.0 * df["b"].isna().to_numpy() - 1.5 * df["c"].isna().to_numpy()
    if categorical:
        few = rng.choice(["no", "yes", "maybe"], n)
        many = rng.choice(COLORS, n)
        df["few"] = pd.Categorical(few, categories=["no", "yes", "maybe"])
        df["many"] = pd.Categorical(many, categories=COLORS)
        y = y + 1.5 * (few == "yes") + np.select([many == "red", many == "teal", many == "plum"],
                                                 [2.0, -1.0, 0.5], 0.0) * (1 + X[:, 0])
        if nan:
            df.loc[rng.random(n) < 0.1, "many"] = np.nan
    return df, y


def make_model(kind, depth, nan=False, categorical=False, n_trees=30):
    df, y = training_data(nan=nan, categorical=categorical)
    common = dict(n_estimators=n_trees, max_depth=depth, learning_rate=0.3, random_state=0,
                  n_jobs=1, enable_categorical=categorical, max_cat_to_onehot=4)
    X = df if categorical or nan else df.to_numpy()
    if kind == "regressor":
        return xgb.XGBRegressor(**common).fit(X, y), X
    if kind == "classifier":
        return xgb.XGBClassifier(**common).fit(X, (y > 0).astype(int)), X
    if kind == "booster":      # a plain Booster with a base score of its own
        return xgb.train({"max_depth": depth, "eta": 0.3, "base_score": 0.25, "nthread": 1},
                         xgb.DMatrix(X, y, enable_categorical=categorical),
                         num_boost_round=n_trees), X
    if kind == "early stopped":
        model = xgb.XGBRegressor(early_stopping_rounds=3, **dict(common, n_estimators=200))
        return model.fit(X[:1000], y[:1000], eval_set=[(X[1000:], y[1000:])], verbose=False), X
    if kind == "dart":
        return xgb.XGBRegressor(booster="dart", rate_drop=0.3, **common).fit(X, y), X
    raise AssertionError(kind)


# (kind, depth, NaN in training, category columns)
CONFIGS = [("regressor", 2, False, False), ("regressor", 3, False, False),
           ("classifier", 2, False, False), ("classifier", 3, True, False),
           ("booster", 3, False, False), ("early stopped", 2, False, False),
           ("dart", 2, False, False), ("regressor", 3, True, False),
           ("regressor", 3, False, True), ("classifier", 2, True, True),
           ("regressor", 4, True, True)]


def config_id(c):
    return "%s-depth%d%s%s" % (c[0], c[1], "-nan" if c[2] else "", "-cat" if c[3] else "")


def booster_of(model):
    return model if isinstance(model, xgb.Booster) else model.get_booster()


def dump(model):
    learner = json.loads(bytes(booster_of(model).save_raw(raw_format="json")))["learner"]
    gb = learner["gradient_booster"]
    if gb["name"] == "dart":
        return gb["gbtree"]["model"]["trees"], [float(w) for w in gb["weight_drop"]]
    return gb["model"]["trees"], None


def n_rounds(model):
    best = getattr(model, "best_iteration", None) if not isinstance(model, xgb.Booster) else None
    return None if best is None else int(best) + 1


def dmatrix(model, rows):
    """Encoded rows as XGBoost takes them: category codes on the categorical features."""
    b = booster_of(model)
    return xgb.DMatrix(rows, feature_names=b.feature_names, feature_types=b.feature_types,
                       enable_categorical=True)


def xgb_margin(model, rows):
    r = n_rounds(model)
    return booster_of(model).predict(dmatrix(model, rows), output_margin=True,
                                     iteration_range=(0, r) if r else (0, 0))


def xgb_leaf_sum(model, rows, intercept):
    """intercept + XGBoost's chosen leaf of every tree, summed in float64."""
    trees, weights = dump(model)
    r = n_rounds(model)
    leaves = booster_of(model).predict(dmatrix(model, rows), pred_leaf=True,
                                       iteration_range=(0, r) if r else (0, 0))
    leaves = np.asarray(leaves).astype(np.intp).reshape(rows.shape[0], -1)
    total = np.full(rows.shape[0], intercept)
    for k in range(leaves.shape[1]):
        values = np.asarray(trees[k]["split_conditions"], dtype=np.float32).astype(np.float64)
        total += values[leaves[:, k]] * (1.0 if weights is None else weights[k])
    return total


def probe_rows(model, Z, seed=1):
    """Encoded rows: the training rows; rows with NaN in each column; rows whose value in
    one column is on a threshold, one float64 step beside it, on its float64 boundary or
    one step beside that, halfway between; every category code, values between codes and
    values that are no code; far values."""
    rng = np.random.default_rng(seed)
    blocks = [Z]
    thresholds = {}
    trees, _ = dump(model)
    for tree in trees:
        for node, left in enumerate(tree["left_children"]):
            if left != -1 and tree["split_type"][node] == 0:
                thresholds.setdefault(tree["split_indices"][node], set()).add(
                    np.float32(tree["split_conditions"][node]))
    types = booster_of(model).feature_types or ["float"] * Z.shape[1]
    for f in range(Z.shape[1]):
        if types[f] == "c":
            n = int(np.nanmax(Z[:, f])) + 1
            codes = np.arange(n, dtype=np.float64)
            vals = np.concatenate([codes, codes + 0.5, np.nextafter(codes, -np.inf),
                                   [-1.0, -0.5, -1e-300, n, n + 0.5, 1e6, -1e6]])
        else:
            t = np.array(sorted(thresholds.get(f, [])), dtype=np.float32)
            t64 = t.astype(np.float64)
            b = float64_boundaries(t)
            vals = np.concatenate([t64, np.nextafter(t64, -np.inf), np.nextafter(t64, np.inf),
                                   b, np.nextafter(b, -np.inf), np.nextafter(b, np.inf),
                                   (b + t64) / 2, [-1e6, 1e6, -1e30, 3.4e38, -3.4e38]])
        vals = np.concatenate([vals, [np.nan] * 20])
        block = Z[rng.integers(len(Z), size=vals.size)].copy()
        block[:, f] = vals
        blocks.append(block)
    return np.vstack(blocks)


def items_sum(intercept, items, rows):
    return intercept + sum(item["predict_func"](rows) for item in items.values())


@pytest.fixture(scope="module", params=CONFIGS, ids=[config_id(c) for c in CONFIGS])
def fitted(request):
    kind, depth, nan, categorical = request.param
    model, X = make_model(kind, depth, nan, categorical)
    Z = encode(model, X)
    rows = probe_rows(model, Z)
    intercept, items = booster_items(model, X)
    return model, X, Z, rows, intercept, items


def test_every_row_goes_where_xgboost_sends_it(fitted):
    model, X, Z, rows, intercept, items = fitted
    got = items_sum(intercept, items, rows)
    np.testing.assert_allclose(got, xgb_leaf_sum(model, rows, intercept), rtol=0, atol=1e-12)


def test_margins(fitted):
    """The tree form sums as XGBoost does, bit for bit (DART: XGBoost applies the tree
    weights in float32, the form in float64); the items agree to float32 precision."""
    model, X, Z, rows, intercept, items = fitted
    want = xgb_margin(model, rows).astype(np.float64)
    form = read_model(model, X).margin(rows)
    if dump(model)[1] is None:
        np.testing.assert_array_equal(form, want)
    else:
        np.testing.assert_allclose(form, want, rtol=4 * np.finfo(np.float32).eps, atol=0)
    got = items_sum(intercept, items, rows)
    # float32 accumulation over the trees: a few units in the last place of the
    # largest partial sum
    scale = 1.0 + np.abs(want).max()
    assert np.max(np.abs(got - want)) < 64 * np.finfo(np.float32).eps * scale


def test_item_records(fitted):
    model, X, Z, rows, intercept, items = fitted
    names = read_model(model, X).feature_names
    for key, item in items.items():
        fidx = item["fidx"]
        assert fidx == sorted(fidx) and key == " x ".join(sorted(names[f] for f in fidx))
        assert len(item["split_unique_list"]) == len(fidx)
        for s, n in zip(item["split_unique_list"], item["value_table"].shape):
            assert s.size == n + 1 and s[0] == -np.inf
            numbers = s[:-1] if np.isnan(s[-1]) else s
            assert numbers[-1] == np.inf and np.all(np.diff(numbers) > 0)
        # cell counts, missing values in their own cell
        cells = [np.minimum(np.digitize(Z[:, f], s[1:-1]), s.size - 3) if np.isnan(s[-1])
                 else np.digitize(Z[:, f], s[1:-1]) for f, s in zip(fidx, item["split_unique_list"])]
        cells = [np.where(np.isnan(Z[:, f]) & np.isnan(s[-1]), s.size - 2, c)
                 for f, s, c in zip(fidx, item["split_unique_list"], cells)]
        want = np.zeros(item["value_table"].shape)
        np.add.at(want, tuple(cells), 1.0)
        np.testing.assert_array_equal(item["density"], want)
        assert item["value_vector"] == [] and item["order_idx_list"] == []
    orders = [len(item["fidx"]) for item in items.values()]
    assert orders == sorted(orders)


@pytest.mark.parametrize("weighted", [True, False])
def test_purification_keeps_the_margin_and_purifies(fitted, weighted):
    model, X, Z, rows, intercept, items = fitted
    before = items_sum(intercept, items, rows)
    tol = 1e-7
    b2, purified = purify_booster(model, X, tol=tol, weighted_purification=weighted, n_jobs=1)
    assert "" not in purified
    np.testing.assert_allclose(items_sum(b2, purified, rows), before, rtol=0, atol=1e-9)
    for key, item in purified.items():
        assert check_md(item["value_table"], item["density"]) < tol, key
        assert item["importance"] == pytest.approx(np.var(item["predict_func"](Z)), rel=1e-9,
                                                   abs=1e-15)
    # every effect of the model has a record after purification
    assert set(items) - {""} <= set(purified)


def test_data_counted_once_on_the_grids_the_items_end_on(fitted, monkeypatch):
    model, X, Z, rows, intercept, items = fitted
    from velmora.models.xgb2 import _fastpurify
    real = _fastpurify.cell_counts
    calls = []
    monkeypatch.setattr(_fastpurify, "cell_counts",
                        lambda x, grids: calls.append(len(grids)) or real(x, grids))
    _, purified = purify_booster(model, X, n_jobs=1)
    assert len(calls) == 1
    monkeypatch.undo()
    want = real(Z, [(it["fidx"], it["split_unique_list"]) for it in purified.values()])
    for (key, item), counts in zip(purified.items(), want):
        np.testing.assert_array_equal(item["density"], counts, err_msg=key)


# ---------------------------------------------------------------------------
# The base margin, as the model computes it
# ---------------------------------------------------------------------------

def _objective_model(objective, params):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 3))
    z = X[:, 0] + 0.5 * X[:, 1] * X[:, 2]
    y = {"binary": (z + rng.normal(0, 0.5, 400) > 0.3).astype(float),
         "positive": np.exp(0.3 * z) + rng.gamma(2.0, 0.2, 400),
         "count": rng.poisson(np.exp(0.3 * z)).astype(float),
         "real": 3.0 + z + rng.normal(0, 0.1, 400)}
    kind = {"binary": "binary", "reg:gamma": "positive", "reg:tweedie": "positive",
            "count:poisson": "count", "survival:cox": "positive", "survival:aft": "positive"}
    label = y[kind.get(objective.split(":")[0] if objective.startswith("binary") else objective,
                       "real")]
    d = xgb.DMatrix(X)
    if objective == "survival:aft":
        d.set_float_info("label_lower_bound", label)
        d.set_float_info("label_upper_bound", np.where(np.arange(400) % 3 == 0, np.inf, label))
    elif objective == "survival:cox":
        d.set_label(np.where(np.arange(400) % 4 == 0, -label, label))   # negative: censored
    else:
        d.set_label(label)
    model = xgb.train(dict({"objective": objective, "max_depth": 2, "nthread": 1}, **params), d,
                      num_boost_round=4)
    return model, X


@pytest.mark.parametrize("objective, params", [
    ("reg:squarederror", {}), ("reg:squarederror", {"base_score": -7.5}),
    ("reg:gamma", {}), ("reg:tweedie", {}), ("count:poisson", {}),
    ("binary:logistic", {}), ("binary:logistic", {"base_score": 0.8}),
    ("binary:logitraw", {}), ("binary:hinge", {}), ("reg:absoluteerror", {}),
    ("reg:pseudohubererror", {}), ("reg:quantileerror", {"quantile_alpha": 0.8}),
    ("survival:aft", {}), ("survival:cox", {}),
], ids=lambda v: v if isinstance(v, str) else "-".join("%s=%s" % kv for kv in v.items()))
def test_base_margin_of_every_objective(objective, params):
    model, X = _objective_model(objective, params)
    intercept, items = booster_items(model, X)
    want = model.predict(xgb.DMatrix(X), output_margin=True).astype(np.float64)
    got = items_sum(intercept, items, X)
    assert np.max(np.abs(got - want)) < 16 * np.finfo(np.float32).eps * (1 + np.abs(want).max())
    np.testing.assert_allclose(got, xgb_leaf_sum(model, X, intercept), rtol=0, atol=1e-12)


# ---------------------------------------------------------------------------
# Data as the user has it
# ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def categorical_model():
    model, df = make_model("regressor", 3, nan=True, categorical=True)
    return model, df


def test_encode_numeric_matrix_is_the_identity(fitted):
    model, X, Z, rows, intercept, items = fitted
    arr = np.asarray(rows, dtype=np.float64)
    np.testing.assert_array_equal(encode(model, arr), arr)       # NaN included, bit for bit
    if not isinstance(X, pd.DataFrame) or all(X.dtypes != "category"):
        np.testing.assert_array_equal(Z, np.asarray(X, dtype=np.float64))


def _frames(df):
    """Frames of the kinds users pass, each with what XGBoost must do with it."""
    base = df.iloc[:60].copy()
    reordered = base.copy()
    reordered["many"] = reordered["many"].cat.reorder_categories(COLORS[::-1])
    fewer = base.copy()
    fewer["many"] = pd.Categorical(base["many"].astype(object), categories=["red", "blue", "plum",
                                                                          "green", "pink", "teal"])
    nullable = base.copy()
    nullable["a"] = nullable["a"].astype("Float64")
    nullable.loc[nullable.index[:5], "a"] = pd.NA
    missing_cat = base.copy()
    missing_cat.loc[missing_cat.index[::3], "few"] = np.nan
    unseen = base.copy()
    unseen["many"] = pd.Categorical(base["many"].astype(object).where(
        np.arange(60) % 4 != 0, "Red"), categories=COLORS + ["Red"])
    return {"as fitted": base, "categories in another order": reordered,
            "categories listed differently": fewer, "nullable floats with pd.NA": nullable,
            "missing categories": missing_cat, "a label never seen": unseen}


@pytest.mark.parametrize("case", ["as fitted", "categories in another order",
                                  "categories listed differently", "nullable floats with pd.NA",
                                  "missing categories", "a label never seen"])
def test_frames_are_encoded_as_xgboost_reads_them(categorical_model, case):
    model, df = categorical_model
    frame = _frames(df)[case]
    before = frame.copy()
    if case == "a label never seen" and not read_model(model, df).frame_codes:
        # XGBoost 3 keeps the labels it was fitted on, and scores a label it never saw
        # as its first category on one path and refuses it on another: refused here
        with pytest.raises(ValueError, match=r"\['Red'\], which the model never saw"):
            encode(model, frame)
        return
    want = model.predict(frame, output_margin=True).astype(np.float64)
    intercept, items = booster_items(model, df)
    Z = encode(model, frame)
    assert Z.dtype == np.float64 and Z.shape == frame.shape
    got = items_sum(intercept, items, Z)
    assert np.max(np.abs(got - want)) < 64 * np.finfo(np.float32).eps * (1 + np.abs(want).max())
    pd.testing.assert_frame_equal(frame, before)     # the caller's frame is not written


def test_encode_refuses_what_the_model_cannot_take(categorical_model):
    model, df = categorical_model
    strings = df.copy()
    strings["many"] = strings["many"].astype(object)
    with pytest.raises(ValueError, match="'many'.*not numbers"):
        encode(model, strings)
    with pytest.raises(ValueError, match="x has 6 columns, the model 7 features"):
        encode(model, np.zeros((3, 6)))
    with pytest.raises(ValueError, match="not the model's features"):
        encode(model, df.iloc[:, :6])


def test_dataframe_names_and_equal_results():
    df, y = training_data(n=600)
    X = df.to_numpy()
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
        booster_items(model, df[["b", "a", "c", "d", "e"]])


# ---------------------------------------------------------------------------
# Refusals and the cell budget
# ---------------------------------------------------------------------------

def _refused(kind):
    df, y = training_data(n=300)
    X = df.to_numpy()
    if kind == "multiclass":
        return xgb.XGBClassifier(n_estimators=3, n_jobs=1, max_depth=2).fit(
            X, np.digitize(y, [-0.5, 0.5])), X
    if kind == "multi-target":
        return xgb.XGBRegressor(n_estimators=3, n_jobs=1, max_depth=2).fit(
            X, np.column_stack([y, -y])), X
    if kind == "linear booster":
        return xgb.XGBRegressor(n_estimators=3, n_jobs=1, booster="gblinear").fit(X, y), X
    if kind == "missing value":
        return xgb.XGBRegressor(n_estimators=3, n_jobs=1, max_depth=2, missing=0.0).fit(X, y), X
    if kind == "column count":
        return xgb.XGBRegressor(n_estimators=3, n_jobs=1, max_depth=2).fit(X, y), X[:, :4]
    if kind == "not a model":
        return object(), X
    raise AssertionError(kind)


@pytest.mark.parametrize("kind, message", [
    ("multiclass", r"num_class = 3"),
    ("multi-target", r"num_target = 2"),
    ("linear booster", r"'gblinear' booster has no trees"),
    ("missing value", r"treats 0.0 as missing"),
    ("column count", r"x has 4 columns, the model 5 features"),
    ("not a model", r"object is not a model of a supported library"),
])
def test_refusals(kind, message):
    model, X = _refused(kind)
    with pytest.raises(ValueError, match=message):
        booster_items(model, X)


def test_cell_budget_refuses_before_building():
    df, y = training_data(n=2000)
    model = xgb.XGBRegressor(n_estimators=20, max_depth=4, n_jobs=1).fit(df, y)
    _, items = booster_items(model, df, max_cells=None)
    total = sum(item["value_table"].size for item in items.values())
    with pytest.raises(ValueError) as err:
        purify_booster(model, df, max_cells=total // 10)
    text = str(err.value)
    assert "cells" in text and "max_depth" in text and "interaction_constraints" in text
    worst = text.split("the largest, of the features ")[1].split(", needs")[0]
    assert set(worst.split(" x ")) <= set(df.columns)


# ---------------------------------------------------------------------------
# The builder on ensembles of the tree form, whatever library they come from
# ---------------------------------------------------------------------------

def _random_ensemble(seed):
    from velmora.models.xgb2.trees import Ensemble, Tree, integer_code_edges

    rng = np.random.default_rng(seed)
    p, n_codes = 4, 5                     # feature 3 is categorical
    grid = np.round(rng.normal(size=6), 2)
    trees = []
    for _ in range(rng.integers(1, 6)):
        feature, threshold, left, right, mleft, cats, uleft, value = ([] for _ in range(8))

        def grow(depth):
            node = len(feature)
            for lst in (feature, threshold, left, right, mleft, uleft, value):
                lst.append(0)
            cats.append(None)
            if depth == 0 or rng.random() < 0.25:
                feature[node], left[node], right[node] = -1, -1, -1
                value[node] = float(np.round(rng.normal(), 3))
                mleft[node] = uleft[node] = False
                return node
            f = int(rng.integers(p))
            feature[node] = f
            mleft[node] = bool(rng.random() < 0.5)
            if f == 3:
                cats[node] = frozenset(int(c) for c in np.flatnonzero(rng.random(n_codes) < 0.5))
                uleft[node] = bool(rng.random() < 0.5)
            else:
                threshold[node] = float(rng.choice(grid))
            left[node] = grow(depth - 1)
            right[node] = grow(depth - 1)
            return node

        grow(int(rng.integers(1, 4)))
        trees.append(Tree(feature=np.array(feature), threshold=np.array(threshold, dtype=float),
                          left=np.array(left), right=np.array(right),
                          missing_left=np.array(mleft, dtype=bool), category_left=cats,
                          unknown_left=np.array(uleft, dtype=bool), value=np.array(value)))
    ens = Ensemble(trees=trees, base_score=0.5, n_features=p, feature_names=list("pqrs"),
                   categories={3: list("vwxyz")}, float32_sums=False, library="test",
                   category_edges={3: integer_code_edges(n_codes)})
    rows = rng.choice(np.concatenate([grid, grid + 0.005, [np.nan, -np.inf, np.inf, 1e300]]),
                      size=(300, p))
    rows[:, 3] = rng.choice([0, 1, 2, 3, 4, -1, 5, 2.4, 7, np.nan], size=300)
    return ens, rows


@settings(max_examples=60, deadline=None)
@given(st.integers(0, 2 ** 32 - 1))
def test_builder_sums_to_the_tree_form(seed):
    from velmora.models.xgb2.boosters import build_items
    from velmora.models.xgb2.purify import purify_interactions  # noqa: F401  (loads the module)

    ens, rows = _random_ensemble(seed)
    ens.check()
    intercept, items = build_items(ens, rows)
    np.testing.assert_allclose(items_sum(intercept, items, rows), ens.leaf_sum(rows),
                               rtol=0, atol=1e-12)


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
    from velmora.models.xgb2._xgboost import _number
    assert _number(text) == [value]


def test_xgboost_saves_and_loads_on_one_openmp_thread(monkeypatch):
    """XGBoost's own save and load run on one OpenMP thread (its team would spin on the
    cores afterwards); the calling thread's OpenMP settings and the booster are as before."""
    threadpoolctl = pytest.importorskip("threadpoolctl")

    def omp_threads():
        return sorted((lib["filepath"], lib["num_threads"])
                      for lib in threadpoolctl.threadpool_info() if lib["user_api"] == "openmp")

    model, X = make_model("regressor", 2, n_trees=3)
    booster = model.get_booster()
    seen = []
    for name in ("save_raw", "predict"):
        real = getattr(xgb.Booster, name)

        def spy(self, *a, _real=real, **k):
            seen.append({n for _, n in omp_threads()})
            return _real(self, *a, **k)

        monkeypatch.setattr(xgb.Booster, name, spy)
    before, config = omp_threads(), booster.save_config()
    booster_items(model, X)
    assert seen and all(n == {1} for n in seen)
    assert omp_threads() == before and booster.save_config() == config


@pytest.mark.parametrize("booster_kind", ["gbtree", "dart"])
def test_reader_decodes_the_model_but_the_unread_tree_lists(booster_kind):
    from velmora.models.xgb2._xgboost import _learner

    df, y = training_data(n=300, nan=True, categorical=True)
    model = xgb.XGBRegressor(n_estimators=4, max_depth=3, n_jobs=1, booster=booster_kind,
                             enable_categorical=True).fit(df, y)
    booster = model.get_booster()
    booster.set_attr(note='"sum_hessian":[1, 2],"parents":[3],')
    whole = json.loads(bytes(booster.save_raw(raw_format="json")))
    gb = whole["learner"]["gradient_booster"]
    for tree in (gb["gbtree"] if booster_kind == "dart" else gb)["model"]["trees"]:
        for key in ("base_weights", "loss_changes", "parents", "sum_hessian"):
            del tree[key]
    # (the binary save where it reads the same: its floats then hold the float32 exactly)
    _same_document(_learner(booster), whole, exact=booster_kind == "dart")


def _same_document(binary, text, path="doc", exact=False):
    """The binary document's objects are the JSON text's, floats equal as float32 (or
    `exact`ly, signed zeros included); NaN matches NaN."""
    if isinstance(text, float):
        assert isinstance(binary, float), path
        if binary != binary or text != text:
            assert binary != binary and text != text, path
        elif exact:
            assert binary == text and math.copysign(1, binary) == math.copysign(1, text), path
        else:
            assert np.float32(binary) == np.float32(text), path
        return
    assert type(binary) is type(text), path
    if isinstance(text, dict):
        assert list(binary) == list(text), path
        for key in text:
            _same_document(binary[key], text[key], path + "." + key, exact)
    elif isinstance(text, list):
        assert len(binary) == len(text), path
        for i, (b, t) in enumerate(zip(binary, text)):
            _same_document(b, t, "%s[%d]" % (path, i), exact)
    else:
        assert binary == text, path


def test_binary_model_reads_as_the_json_text(fitted):
    """The model saved as UBJSON decodes to json.loads's objects for the model saved as
    JSON (the unread tree lists left out); the reader takes it where its floats are all
    rounded to float32 by what reads them, else the JSON text."""
    from velmora.models.xgb2 import _ubjson_loads
    from velmora.models.xgb2._xgboost import _UNREAD_KEYS, _learner

    booster = booster_of(fitted[0])
    text = json.loads(bytes(booster.save_raw(raw_format="json")))
    gb = text["learner"]["gradient_booster"]
    for tree in (gb["gbtree"] if gb["name"] == "dart" else gb)["model"]["trees"]:
        for key in _UNREAD_KEYS:
            del tree[key]
    binary = _ubjson_loads(bytes(booster.save_raw(raw_format="ubj")), _UNREAD_KEYS)
    _same_document(binary, text)
    cats = gb.get("model", {}).get("cats") or {}
    expect = binary if gb["name"] == "gbtree" and not cats.get("enc") else text
    _same_document(_learner(booster), expect, exact=True)


def _ubj_key(k):
    return b"i" + bytes([len(k)]) + k


UBJ_CASES = [
    (b"Z", None), (b"T", True), (b"F", False), (b"NNi\xff", -1), (b"U\xff", 255),
    (b"I\x80\x00", -32768), (b"l\x7f\xff\xff\xff", 2 ** 31 - 1),
    (b"L\x80" + b"\x00" * 7, -2 ** 63), (b"D\x3f\xf8" + b"\x00" * 6, 1.5),
    (b"d\x3d\xcc\xcc\xcd", float(np.float32(0.1))), (b"Ca", "a"),
    (b"SU\x03\xc3\xa9!", "\u00e9!"), (b"[i\x01N[]Z]", [1, [], None]),
    (b"[$U#i\x03\x01\x02\x03", [1, 2, 3]), (b"[#i\x02Ca" + b"SU\x00", ["a", ""]),
    (b"[$S#i\x02i\x01ai\x00", ["a", ""]),
    (b"{" + _ubj_key(b"a") + b"i\x01" + _ubj_key(b"a") + b"i\x02}", {"a": 2}),
    (b"{$i#i\x02" + _ubj_key(b"x") + b"\x05" + _ubj_key(b"y") + b"\x06", {"x": 5, "y": 6}),
    (b"{#i\x01" + _ubj_key(b"k") + b"[$d#i\x01\x3f\x80\x00\x00", {"k": [1.0]}),
    (b"{" + _ubj_key(b"parents") + b"[$l#i\x02" + b"\x00" * 8 + _ubj_key(b"z") + b"Z}",
     {"z": None}),
    (b"{" + _ubj_key(b"parents") + b"i\x07}", {"parents": 7}),   # only arrays are left out
]

UBJ_BAD = [b"", b"[", b"{", b"S", b"SU\x05ab", b"l\x00\x00", b"H", b"?", b"ZZ", b"]",
           b"[$[#i\x01]", b"[$Z#i\x05", b"[$i]", b"[#L\x7f" + b"\xff" * 7,
           b"[$D#l\x7f\xff\xff\xff", b"SU\x02\xff\xfe", b"{i\x02\xff\xfeZ}", b"{Z}",
           b"[i\x01}", b"{" + _ubj_key(b"a") + b"}", b"SL\xff" + b"\xff" * 7 + b"a",
           b"[" * 200 + b"]" * 200]


@pytest.mark.parametrize("data, value", UBJ_CASES)
def test_ubjson_decoder_reads_every_marker(data, value):
    from velmora.models.xgb2 import _ubjson_loads

    got = _ubjson_loads(data, ["parents"])
    assert got == value and type(got) is type(value)


def test_ubjson_decoder_refuses_what_it_does_not_read():
    """Malformed, truncated or unsupported documents are a ValueError (the reader then
    takes the JSON text): every prefix of a model, the cases above; never a crash."""
    from velmora.models.xgb2 import _ubjson_loads

    model, _ = make_model("regressor", 2, n_trees=2)
    raw = bytes(model.get_booster().save_raw(raw_format="ubj"))
    assert isinstance(_ubjson_loads(raw), dict)
    for data in UBJ_BAD + [raw[:n] for n in range(len(raw))] + [raw + b"Z"]:
        with pytest.raises(ValueError):
            _ubjson_loads(data)
    with pytest.raises(TypeError):
        _ubjson_loads(bytearray(raw))
