"""contributions / interaction_contributions against the items' own predict_func.

The reference is the plain loop: every item's ``predict_func`` on X, shared
equally among its features (or placed on the diagonal / split over (i, j) and
(j, i)), added item after item.  The native pass must give the same numbers
on real purified boosters (rows on every threshold, missing values, category
codes), on random item sets with hostile edges (duplicates, infinities, NaN and
ties in X, both sides of the edges, axes with a missing-value cell), whatever
the thread count, and refuse what has no attribution.
"""

import numpy as np
import pytest
from hypothesis import given, strategies as st
from threadpoolctl import threadpool_limits

from velmora.models.xgb2 import _contrib
from velmora.models.xgb2.boosters import (contributions, interaction_contributions,
                                          purify_booster)
from velmora.models.xgb2.utils import get_predict_func


def reference(items, X, pairwise=False):
    X = np.asarray(X)
    n, p = X.shape
    out = np.zeros((n, p, p) if pairwise else (n, p))
    for item in (items.values() if isinstance(items, dict) else items):
        fidx = list(item["fidx"])
        v = np.asarray(item["predict_func"](X), dtype=np.float64)
        if not pairwise:
            for f in fidx:
                out[:, f] += v / len(fidx)
        elif len(fidx) == 1:
            out[:, fidx[0], fidx[0]] += v
        else:
            out[:, fidx[0], fidx[1]] += v / 2
            out[:, fidx[1], fidx[0]] += v / 2
    return out


def make_item(fidx, splits, table, right=False):
    item = {"fidx": list(fidx), "split_unique_list": [np.asarray(s) for s in splits],
            "value_table": np.asarray(table), "density": np.ones(np.shape(table)),
            "value_vector": [], "order_idx_list": []}
    item["predict_func"] = get_predict_func(item, right)
    return item


# ---------------------------------------------------------------------------
# Real boosters
# ---------------------------------------------------------------------------

xgb = pytest.importorskip("xgboost")


# (kind, depth, NaN in training, category columns)
BOOSTERS = [("regressor", 2, False, False), ("classifier", 2, True, True),
            ("regressor", 3, True, False), ("regressor", 4, True, True)]


@pytest.fixture(scope="module", params=BOOSTERS, ids=lambda c: "%s-%d-nan%d-cat%d" % c)
def purified(request):
    from test_boosters import encode, make_model, probe_rows, xgb_margin

    kind, depth, nan, cat = request.param
    model, X = make_model(kind, depth, nan, cat, n_trees=20)
    intercept, items = purify_booster(model, X)
    rows = probe_rows(model, encode(model, X))
    return intercept, items, rows, xgb_margin(model, rows), depth, model, X


def test_booster_contributions_equal_the_items_and_the_margin(purified):
    intercept, items, rows, margin, depth, model, X = purified
    got = contributions(items, rows)
    assert got.dtype == np.float64 and got.shape == rows.shape
    np.testing.assert_allclose(got, reference(items, rows), rtol=0, atol=1e-9)
    np.testing.assert_allclose(intercept + got.sum(axis=1), margin, rtol=0, atol=1e-4)
    if depth == 2:
        inter = interaction_contributions(items, rows)
        np.testing.assert_allclose(inter, reference(items, rows, True), rtol=0, atol=1e-9)
        np.testing.assert_allclose(inter.sum(axis=2), got, rtol=0, atol=1e-9)
        np.testing.assert_array_equal(inter, inter.transpose(0, 2, 1))
        # The same numbers through the explainer of the adapted model.
        from velmora.models.ebm.termview import EBMExplainer
        from velmora.models.xgb2.boosters import from_booster

        est = from_booster(model, X)
        explainer = EBMExplainer(est)
        explainer.fit(est.encode(X))
        codes = est.encode(rows)
        local = explainer.local_feature_explain(codes)
        scores = np.reshape(local["scores"], rows.shape)
        # Values that are no category of the model have no cell of their own in the
        # items: the totals agree there, their split among the effects need not.
        known = ~np.any(codes == -1, axis=1)
        assert known.sum() > 0.9 * len(rows)
        np.testing.assert_allclose(scores[known], got[known], rtol=0, atol=1e-9)
        np.testing.assert_allclose(scores.sum(axis=1), got.sum(axis=1), rtol=0, atol=1e-9)
    else:
        with pytest.raises(ValueError, match="pairwise layout holds effects of one or two"):
            interaction_contributions(items, rows)
    # The items stay callable one by one and unchanged.
    np.testing.assert_allclose(contributions(items, rows), got, rtol=0, atol=0)


def test_raw_booster_items_and_dataframes(purified):
    _, items, rows = purified[:3]
    pd = pytest.importorskip("pandas")
    items = {k: v for k, v in items.items() if v["fidx"]}
    frame = pd.DataFrame(rows, columns=["f%d" % j for j in range(rows.shape[1])])
    np.testing.assert_allclose(contributions(items, frame), reference(items, rows),
                               rtol=0, atol=1e-9)
    np.testing.assert_allclose(contributions(list(items.values()), rows.astype(np.float32)),
                               reference(items, rows.astype(np.float32)), rtol=0, atol=1e-9)


# ---------------------------------------------------------------------------
# Random item sets
# ---------------------------------------------------------------------------

SPECIAL = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0]


@st.composite
def item_sets(draw):
    p = draw(st.integers(1, 5))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    n = draw(st.integers(0, 60))
    order = draw(st.sampled_from([1, 2, 3]))
    right = draw(st.booleans())
    pool = np.round(rng.normal(size=12), 1)  # few distinct values: shared and duplicate edges
    items = []
    for _ in range(draw(st.integers(1, 6))):
        d = int(rng.integers(1, min(order, p) + 1))
        fidx = sorted(rng.choice(p, size=d, replace=False).tolist())
        splits = []
        for _ in fidx:
            inner = np.sort(rng.choice(pool, size=int(rng.integers(0, 5))))
            if rng.uniform() < 0.3:   # a last cell for missing values
                splits.append(np.hstack([-np.inf, inner, np.inf, np.nan]))
            else:
                splits.append(np.hstack([-np.inf, inner, np.inf]))
        table = rng.normal(size=tuple(len(s) - 1 for s in splits))
        items.append(make_item(fidx, splits, table, right))
    X = rng.choice(np.concatenate([pool, SPECIAL]), size=(n, p))
    X = np.where(rng.uniform(size=X.shape) < 0.5, X, rng.normal(size=X.shape))
    dtype = draw(st.sampled_from([np.float64, np.float32, np.int64]))
    if dtype is np.int64:
        X = np.nan_to_num(np.round(X), posinf=3, neginf=-3)
    X = X.astype(dtype)
    if draw(st.booleans()):
        X = np.asfortranarray(X)
    return items, X


@given(item_sets())
def test_random_items_equal_the_loop(case):
    items, X = case
    got = contributions(items, X)
    np.testing.assert_array_equal(got, reference(items, X))
    if all(len(it["fidx"]) <= 2 for it in items):
        np.testing.assert_array_equal(interaction_contributions(items, X),
                                      reference(items, X, True))


def test_same_bits_whatever_the_thread_count():
    rng = np.random.default_rng(3)
    items = [make_item([f], [np.hstack([-np.inf, np.sort(rng.normal(size=40)), np.inf])],
                       rng.normal(size=41)) for f in range(6)]
    items += [make_item([i, j], [np.hstack([-np.inf, np.sort(rng.normal(size=7)), np.inf])] * 2,
                        rng.normal(size=(8, 8))) for i in range(6) for j in range(i + 1, 6)]
    X = rng.normal(size=(60_000, 6))
    with threadpool_limits(limits=1):
        one = contributions(items, X), interaction_contributions(items, X)
    for limit in (2, 7, None):
        with threadpool_limits(limits=limit):
            np.testing.assert_array_equal(contributions(items, X), one[0])
            np.testing.assert_array_equal(interaction_contributions(items, X), one[1])
    np.testing.assert_array_equal(one[0], reference(items, X))


def test_other_predict_funcs_take_the_loop():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(30, 3))
    std = make_item([0, 2], [[-np.inf, 0.0, np.inf], [-np.inf, 0.5, np.inf]], [[1.0, 2], [3, 4]])
    own = {"fidx": [1], "predict_func": lambda x: np.asarray(x)[:, 1] ** 2}
    items = {"a x c": std, "b": own}
    np.testing.assert_array_equal(contributions(items, X), reference(items, X))
    bad = {"fidx": [1], "predict_func": lambda x: np.zeros(3)}
    with pytest.raises(ValueError, match="gave shape"):
        contributions([std, bad], X)


@pytest.mark.parametrize("items, X, match", [
    ([make_item([], [], np.array(2.0))], np.zeros((3, 2)), "item of no feature"),
    ([make_item([0, 1, 2], [[-np.inf, np.inf]] * 3, np.zeros((1, 1, 1)))], np.zeros((3, 3)),
     "pairwise layout"),
    ([make_item([4], [[-np.inf, 0.0, np.inf]], np.zeros(2))], np.zeros((3, 2)),
     "names feature 4; X has 2 columns"),
    ([make_item([0], [[-np.inf, 0.0, np.inf]], np.zeros(2))], np.zeros(3), "2 dimensions"),
])
def test_refusals(items, X, match):
    with pytest.raises(ValueError, match=match):
        interaction_contributions(items, X)
    if match != "pairwise layout":
        with pytest.raises(ValueError, match=match):
            contributions(items, X)
    else:
        assert contributions(items, X).shape == (3, 3)


def native_item(col=0, inner=(0.0,), table=(1.0, 2.0), divisor=1.0, targets=(0,)):
    return ([(col, np.asarray(inner, dtype=float), False, False)], np.asarray(table, dtype=float),
            divisor, np.asarray(targets, dtype=np.int64))


@pytest.mark.parametrize("item, match", [
    (native_item(col=5), "column out of range"),
    (native_item(col=-1), "column out of range"),
    (native_item(table=(1.0,)), "table shorter than its cells"),
    (native_item(table=[[1.0, 2.0]]), "one table axis per item axis"),
    (native_item(targets=(1,)), "target out of range"),
    (native_item(targets=(-1,)), "target out of range"),
    (native_item(divisor=0.0), "divisor must be > 0"),
    (([], np.zeros(()), 1.0, np.zeros(1, np.int64)), None),
    (([(0, np.zeros(0), False)], np.zeros(0), 1.0, np.zeros(1, np.int64)),
     "table shorter than its cells"),
])
def test_native_pass_checks_every_index(item, match):
    if match is None:  # an item of no axis: its one value on every row
        np.testing.assert_array_equal(_contrib._native()(np.zeros((4, 2)), [item], 1), 0.0)
        return
    with pytest.raises(ValueError, match=match):
        _contrib._native()(np.zeros((4, 2)), [item], 1)


@pytest.mark.parametrize("inner", [(np.nan,), (1.0, 0.0)])
def test_native_pass_declines_edges_numpy_decides(inner):
    assert _contrib._native()(np.zeros((4, 2)), [native_item(inner=inner, table=(1, 2, 3))], 1) is None
    item = make_item([0], [np.hstack([-np.inf, inner, np.inf])], np.arange(3.0))
    X = np.array([[0.5, 0.0], [np.nan, 1.0]])
    try:
        want = reference([item], X)
    except ValueError as exc:  # numpy refuses bins that are not monotonic
        with pytest.raises(ValueError, match=str(exc)):
            contributions([item], X)
    else:
        np.testing.assert_array_equal(contributions([item], X), want)
