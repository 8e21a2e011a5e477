"""Data matrices given as pandas DataFrames (or other objects with __array__).

Every entry point that takes a data matrix (or, in the purification module, a
value or density table) converts such an object once with numpy's own
conversion; the result must be the one the equal numpy array gives, bit for
bit.  Objects without __array__ are not touched.
"""

import numpy as np
import pandas as pd
import pytest

import ebm_fixture as F
from velmora.models.ebm import termview
from velmora.models.ebm.termview import EBMExplainer
from velmora.models.xgb2.purify import check_md, purify_interactions, purifymd, purifymd_once
from velmora.models.xgb2.utils import get_predict_func


class ArrayLike:
    """Not pandas: only __array__ (as xarray, polars and others offer)."""

    def __init__(self, a):
        self._a = a

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self._a, dtype=dtype)


def frame(a):
    return pd.DataFrame(a, columns=["c%d" % j for j in range(a.shape[1])])


WRAPPERS = {"DataFrame": frame, "__array__": ArrayLike}


def same(a, b, where=""):
    """Equal structure, types, dtypes and bits (NaN equal to NaN)."""
    if isinstance(b, np.ndarray):
        assert type(a) is np.ndarray and a.dtype == b.dtype and a.shape == b.shape, where
        assert np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"), where
    elif isinstance(b, dict):
        assert type(a) is dict and list(a) == list(b), where
        for k in b:
            same(a[k], b[k], "%s[%r]" % (where, k))
    elif isinstance(b, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, "%s[%d]" % (where, i))
    elif callable(b):
        pass
    else:
        assert type(a) is type(b) and (a == b or (a != a and b != b)), where


@pytest.fixture(scope="module")
def model():
    est = F.make_random_ebm(7, n_numerical=3, n_categorical=2, classifier=False)
    X = F.make_data(est, 300, seed=3)
    return est, X


def fitted(est, X):
    e = EBMExplainer(est)
    e.fit(X)
    return e


def state(e):
    return {k: v for k, v in vars(e).items() if k != "estimator"}


EXPLAINER_CALLS = {
    "fit": lambda est, e0, X: state(fitted(est, X)),
    "update_feature_importance": lambda est, e0, X: (e0.update_feature_importance(X),
                                                     e0.feature_importance_.copy()),
    "update_effect_importance": lambda est, e0, X: (e0.update_effect_importance(X),
                                                    e0.effect_importances_.copy()),
    "get_main_effect_raw_output": lambda est, e0, X: e0.get_main_effect_raw_output(X),
    "get_interaction_raw_output": lambda est, e0, X: e0.get_interaction_raw_output(X),
    "local_effect_explain": lambda est, e0, X: e0.local_effect_explain(X),
    "local_feature_explain": lambda est, e0, X: e0.local_feature_explain(X[:1]),
    "main effect wrapper": lambda est, e0, X: [r["predict_func"](X)
                                               for r in e0.main_effect_.values()],
    "interaction wrapper": lambda est, e0, X: [r["predict_func"](X)
                                               for r in e0.interaction_.values()],
}


class Rows:
    """X[:1] for either form (the local feature explanation takes one row)."""

    def __init__(self, a, wrap):
        self.a, self.wrap = a, wrap

    def __getitem__(self, s):
        return self.wrap(self.a[s])


@pytest.mark.parametrize("wrap", sorted(WRAPPERS))
@pytest.mark.parametrize("call", sorted(EXPLAINER_CALLS))
def test_explainer_entry_points(model, call, wrap):
    est, X = model
    fn = EXPLAINER_CALLS[call]
    want = fn(est, fitted(est, X), X if call != "local_feature_explain" else Rows(X, np.asarray))
    obj = WRAPPERS[wrap](X) if call != "local_feature_explain" else Rows(X, WRAPPERS[wrap])
    got = fn(est, fitted(est, X), obj)
    same(got, want, call)


def test_fit_on_a_frame_with_mixed_column_dtypes(model):
    # int and float columns: numpy's conversion gives one float64 matrix.
    est, X = model
    df = frame(X)
    cats = [f for f in range(X.shape[1]) if f in est.preprocessor_.col_mapping_]
    for f in cats:
        if np.all(X[:, f] == np.round(X[:, f])):
            df["c%d" % f] = X[:, f].astype(np.int64)
    same(state(fitted(est, df)), state(fitted(est, X)))


SPLITS = np.array([-np.inf, -0.5, 0.25, np.inf])
SPLITS2 = np.array([-np.inf, 0.0, np.inf])
VALUES2 = np.arange(6.0).reshape(3, 2)

FUNCTION_CALLS = {
    "get_1D_function": lambda X: termview.get_1D_function(X, [1], SPLITS, np.array([1., 2., 3.])),
    "get_2D_function": lambda X: termview.get_2D_function(X, [1, 0], SPLITS, SPLITS2, VALUES2),
    "predict_1D_func wrapper": lambda X: termview.predict_1D_func(
        [0], SPLITS, np.array([1., 2., 3.]), True)(X),
    "predict_2D_func wrapper": lambda X: termview.predict_2D_func(
        [0, 1], SPLITS, SPLITS2, VALUES2)(inputs=X),
}


@pytest.mark.parametrize("wrap", sorted(WRAPPERS))
@pytest.mark.parametrize("call", sorted(FUNCTION_CALLS))
def test_shape_function_inputs(call, wrap):
    X = np.array([[-0.5, 0.0], [0.25, -1.0], [3.0, 2.0], [np.nan, 0.0], [-7.0, np.nan]])
    same(FUNCTION_CALLS[call](WRAPPERS[wrap](X)), FUNCTION_CALLS[call](X), call)


def table():
    rng = np.random.default_rng(5)
    return rng.normal(size=(4, 3)), rng.uniform(0.5, 2.0, size=(4, 3))


PURIFY_CALLS = {
    "purifymd table": lambda wrap, m, d: purifymd(wrap(m), [], densities=d, tol=1e-9),
    "purifymd densities": lambda wrap, m, d: purifymd(m, [], densities=wrap(d), tol=1e-9),
    "purifymd_once table": lambda wrap, m, d: purifymd_once(wrap(m), [np.zeros(3), np.zeros(4)], d),
    "purifymd_once densities": lambda wrap, m, d: purifymd_once(
        m, [np.zeros(3), np.zeros(4)], densities=wrap(d)),
    "check_md table": lambda wrap, m, d: check_md(wrap(m), d),
    "check_md densities": lambda wrap, m, d: check_md(m, densities=wrap(d)),
}


@pytest.mark.parametrize("wrap", sorted(WRAPPERS))
@pytest.mark.parametrize("call", sorted(PURIFY_CALLS))
def test_purification_tables(call, wrap):
    m, d = table()
    want = PURIFY_CALLS[call](lambda a: a, m.copy(), d.copy())
    m2, d2 = table()
    got = PURIFY_CALLS[call](WRAPPERS[wrap], m2, d2)
    same(got, want, call)


def test_a_frame_table_is_copied_not_written():
    # purifymd changes an array table in place; a DataFrame is converted with a
    # copy, so the caller's frame keeps its values and the result is an array.
    m, d = table()
    df = pd.DataFrame(m.copy())
    margs, pure = purifymd(df, [], densities=d, tol=1e-9)
    assert type(pure) is np.ndarray
    np.testing.assert_array_equal(df.to_numpy(), m)
    m_arr = m.copy()
    assert purifymd(m_arr, [], densities=d, tol=1e-9)[1] is m_arr


def driver_inputs():
    rng = np.random.default_rng(11)
    x = rng.uniform(0, 1, size=(400, 3))
    edges = [np.array([0.0, 0.3, 0.7, 1.0]), np.array([0.0, 0.5, 1.0])]
    parent = {"fidx": [0, 2], "value_table": rng.normal(size=(3, 2)),
              "split_unique_list": edges,
              "density": np.histogramdd(x[:, [0, 2]], bins=edges)[0]}
    parent["predict_func"] = get_predict_func(parent, False)
    return x, {"p": parent}, {}


@pytest.mark.parametrize("weighted", [True, False])
def test_driver_data_and_bounds(weighted):
    x, parents, children = driver_inputs()
    purify_interactions(x, parents, children, weighted, ["a", "b", "c"], [0.0, 0.0, 0.0],
                        [1.0, 1.0, 1.0], n_jobs=1)
    x2, parents2, children2 = driver_inputs()
    df = pd.DataFrame(x2, columns=["a", "b", "c"])
    # Bounds as pandas gives them: Series indexed by column name.
    purify_interactions(df, parents2, children2, weighted, ["a", "b", "c"],
                        df.min() * 0.0, df.max() * 0.0 + 1.0, n_jobs=1)
    same(children2, children)
    same(parents2, parents)


def test_objects_without_array_are_left_alone():
    # A list is handed on untouched, so it fails exactly as numpy indexing fails.
    with pytest.raises(TypeError):
        termview.get_1D_function([[0.0, 1.0]], [0], SPLITS, np.array([1., 2., 3.]))
    # Nor is a numpy scalar (its type has __array__ too): the table comes back as given.
    one = np.int64(1)
    assert purifymd(one, [])[1] is one
    # An ndarray subclass is not converted either.
    m = np.ma.masked_array(np.array([[0.5, 1.0]]))
    out = termview.get_1D_function(m, [0], SPLITS, np.array([1., 2., 3.]))
    np.testing.assert_array_equal(np.asarray(out), [3.0])
