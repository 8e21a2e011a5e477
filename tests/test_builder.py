"""The item builder against its leaf-by-leaf rendering (tests/reference_builder.py):
the same items, split arrays and tables bit for bit, and the same refusals, on random
ensembles of the tree form (numerical and categorical splits, NaN sent either way, -inf
boundaries, single-leaf trees, unreachable nodes) and on fitted models of every library."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from reference_builder import _join_cells as reference_join, reference_build
from test_boosters import _random_ensemble, make_model

from velmora.models.xgb2 import _build
from velmora.models.xgb2.boosters import read_model
from velmora.models.xgb2.trees import Ensemble, Tree


def assert_same_items(ens, max_cells=None):
    try:
        expected = reference_build(ens, max_cells)
    except ValueError as err:
        with pytest.raises(ValueError) as got:
            _build._build(ens, None, max_cells, count=False)
        assert str(got.value) == str(err)
        return
    intercept, items, _ = _build._build(ens, None, max_cells, count=False)
    assert np.float64(intercept).tobytes() == np.float64(expected[0]).tobytes()
    assert list(items) == list(expected[1])
    for key, (fidx, splits, table) in expected[1].items():
        item = items[key]
        assert item["fidx"] == fidx
        assert [s.tobytes() for s in item["split_unique_list"]] == [s.tobytes() for s in splits]
        got = np.asarray(item["value_table"])
        assert got.shape == table.shape and got.tobytes() == table.tobytes(), key


def with_extra(ens, rng):
    """Some trees given an unreachable node, a boundary at -inf and numerical tests of the
    categorical feature; one more tree a single leaf."""
    trees = []
    for tree in ens.trees:
        t = Tree(**{k: np.array(getattr(tree, k)) for k in
                    ("feature", "threshold", "left", "right", "missing_left", "unknown_left",
                     "value")}, category_left=list(tree.category_left))
        inner = np.flatnonzero((t.left >= 0) & np.array([c is None for c in t.category_left]))
        if inner.size and rng.random() < 0.3:
            t.threshold[rng.choice(inner)] = -np.inf
        for node in np.flatnonzero(t.feature == 3):     # a number compared with the codes
            if rng.random() < 0.3:
                t.category_left[node] = None
                t.threshold[node] = rng.choice([-np.inf, -0.5, 1.0, 2.5, 3.2, np.inf, np.nan])
        if rng.random() < 0.3:      # a leaf that no path reaches
            for k in ("feature", "left", "right"):
                setattr(t, k, np.append(getattr(t, k), -1))
            for k in ("threshold", "value"):
                setattr(t, k, np.append(getattr(t, k), 7.0))
            for k in ("missing_left", "unknown_left"):
                setattr(t, k, np.append(getattr(t, k), False))
            t.category_left.append(None)
        trees.append(t)
    trees.append(Tree(feature=np.array([-1]), threshold=np.array([0.0]), left=np.array([-1]),
                      right=np.array([-1]), missing_left=np.array([False]),
                      category_left=[None], unknown_left=np.array([False]),
                      value=np.array([-0.25])))
    ens.trees = trees
    return ens


@settings(max_examples=80, deadline=None)
@given(st.integers(0, 2 ** 32 - 1), st.booleans(), st.sampled_from([None, 5, 40, 400]))
def test_builder_equals_the_leaf_by_leaf_rendering(seed, extra, max_cells):
    ens, _ = _random_ensemble(seed)
    if extra:
        ens = with_extra(ens, np.random.default_rng(seed))
    ens.check()
    assert_same_items(ens, max_cells)


@pytest.mark.parametrize("depth, nan, categorical", [(2, False, False), (3, True, False),
                                                     (3, True, True), (5, True, True)])
def test_builder_on_xgboost_models(depth, nan, categorical, one_library_thread):
    pytest.importorskip("xgboost")
    model, X = make_model("regressor", depth, nan, categorical, n_trees=40)
    assert_same_items(read_model(model, X))
    assert_same_items(read_model(model, X), max_cells=200)     # refused: the same message


def test_builder_on_lightgbm_and_sklearn_models(one_library_thread):
    lgb = pytest.importorskip("lightgbm")
    from sklearn.ensemble import HistGradientBoostingRegressor

    rng = np.random.default_rng(3)
    X = rng.normal(size=(600, 4))
    X[rng.random(X.shape) < 0.1] = np.nan
    y = np.nan_to_num(X[:, 0]) * np.nan_to_num(X[:, 1]) + np.nan_to_num(X[:, 2])
    for model in (lgb.LGBMRegressor(n_estimators=20, num_leaves=12, verbose=-1).fit(X, y),
                  HistGradientBoostingRegressor(max_iter=15, max_depth=4).fit(X, y)):
        assert_same_items(read_model(model, X))


@settings(max_examples=150, deadline=None)
@given(st.lists(st.integers(1, 4), min_size=1, max_size=3), st.integers(0, 2 ** 32 - 1))
def test_join_cells_as_cell_by_cell(shape, seed):
    """Ties, -0.0 beside 0.0, NaN values, axes with and without a missing cell."""
    rng = np.random.default_rng(seed)
    table = rng.choice([0.0, -0.0, 1.5, np.nan], size=shape, p=[0.45, 0.2, 0.3, 0.05])
    for a in range(table.ndim):     # repeated slices: runs to join
        table = np.take(table, np.sort(rng.integers(0, table.shape[a], table.shape[a])), axis=a)
    grid, axes = [], []
    for n in table.shape:
        apart = n > 1 and rng.random() < 0.5
        inner = np.sort(rng.choice(50, n - 1 - apart, replace=False)).astype(float)
        split = np.concatenate([[-np.inf], inner, [np.inf], [np.nan] if apart else []])
        grid.append(split)

        class Axis:
            pass
        ax = Axis()
        ax.split, ax.nan_apart, ax.size = split, apart, n
        axes.append(ax)
    got, got_splits = _build._join([table], [grid])[0]
    want, want_splits = reference_join(table, axes)
    assert got.shape == want.shape and got.tobytes() == want.tobytes()
    assert [s.tobytes() for s in got_splits] == [s.tobytes() for s in want_splits]


def _tree(left, right):
    n = len(left)
    return Tree(feature=np.where(np.array(left) < 0, -1, 0), threshold=np.zeros(n),
                left=np.array(left), right=np.array(right), missing_left=np.zeros(n, bool),
                category_left=[None] * n, unknown_left=np.zeros(n, bool), value=np.ones(n))


@pytest.mark.parametrize("left, right", [
    ([1, 0, -1, -1], [2, 3, -1, -1]),    # the root a child: a path without end
    ([1, -1, -1], [1, -1, -1]),          # a node the child of two
    ([1, 3, -1, -1, -1], [2, 3, -1, -1, -1]),
    ([], []),
])
def test_nodes_that_are_no_tree_are_refused(left, right):
    ens = Ensemble(trees=[_tree([1, -1, -1], [2, -1, -1]), _tree(left, right)], base_score=0.0,
                   n_features=1, feature_names=["a"], categories={}, float32_sums=False,
                   library="test")
    with pytest.raises(ValueError, match="do not form one tree"):
        ens.check()


def test_a_loop_of_nodes_the_root_does_not_reach_is_left_out():
    # Two inner nodes each the child of the other, which no path from the root reaches:
    # XGBoost loads and predicts such a tree; the items are those of the reachable nodes,
    # as the leaf-by-leaf rendering has them (once, a walk up from their leaves never ended).
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        from test_builder import _tree, assert_same_items
        from velmora.models.xgb2.trees import Ensemble
        tree = _tree([3, 2, 1, -1, -1, -1, -1], [4, 5, 6, -1, -1, -1, -1])
        tree.threshold[:] = [0.0, 0.5, 0.7, 0, 0, 0, 0]
        tree.value[:] = [0, 0, 0, 1.0, 2.0, 3.0, 4.0]
        ens = Ensemble(trees=[_tree([1, -1, -1], [2, -1, -1]), tree], base_score=0.0,
                       n_features=1, feature_names=["a"], categories={}, float32_sums=False,
                       library="test")
        ens.check()
        assert_same_items(ens)
    """ % os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("item, error, message", [
    ((np.zeros((2, 2)),), ValueError, "an item is"),
    ((np.zeros(()), []), ValueError, "1 to 32 axes"),
    ((np.zeros((2, 2)), [np.zeros(3)]), ValueError, "one split array per axis"),
    ((np.zeros(2), [np.zeros(4)]), ValueError, "an edge more"),
    ((np.zeros(1), [np.array([-np.inf, np.nan])]), ValueError, "an edge more"),
    ((np.zeros(2), [np.zeros((3, 1))]), ValueError, "an edge more"),
    (("ab", [np.zeros(3)]), TypeError, "array of numbers"),
    ((np.zeros(2), ["ab"]), TypeError, "array of numbers"),
])
def test_join_bad_items(item, error, message):
    from velmora.models.xgb2 import purify  # noqa: F401  (binds the kernel)
    from velmora.models.xgb2 import _join_cells

    with pytest.raises(error, match=message):
        _join_cells([item])
