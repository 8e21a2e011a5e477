"""purify_interactions of the purification module: the joblib driver, the
per-parent worker and the folding into child records, checked against the
literal numpy rendering in reference_driver."""

import copy
import inspect
import os
import pickle
import subprocess
import sys
import warnings
from contextlib import nullcontext
from unittest import mock

import joblib
import numpy as np
import pytest
from hypothesis import given, strategies as st

import reference_driver as ref
from compare import Close, assert_same
import reference_purify
import velmora.models.xgb2 as xgb2
import velmora.models.xgb2.purify as purify
from velmora.models.xgb2 import _pool
from velmora.models.xgb2.utils import get_predict_func

NAMES = ["c", "a", "d", "b"]  # feature i is named NAMES[i]; name order differs from index order
LATTICE = np.arange(-2.0, 6.5, 0.5)
N_JOBS = [-1, -1.0, 1, 2, 0, 2.9, 10 ** 6]
INF = np.inf


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------

class Snapshot:
    """What a stand-in get_predict_func saw: the record (without its previous
    prediction function) and right_inclusive, at the time of the call."""

    def __init__(self, item, right_inclusive):
        self.state = copy.deepcopy({k: v for k, v in item.items() if k != "predict_func"})
        self.right_inclusive = right_inclusive


def recorder():
    calls = []

    def fake_get_predict_func(item, right_inclusive):
        snap = Snapshot(item, right_inclusive)
        calls.append(snap)
        return snap

    return calls, fake_get_predict_func


def run(fn, x, parents, children, *args, **kwargs):
    """('ok', None) or ('err', exception class) of one driver call."""
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            return "ok", fn(x, parents, children, *args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the class is what is compared
        return "err", type(exc)


def run_both(x, parents, children, *args, purifymd=None, predict=None, **kwargs):
    """The compiled driver and the reference on copies of the same records,
    get_predict_func replaced by a recorder (or ``predict()``) on both sides.
    The compiled driver's worker uses ``purifymd`` (default: the reference
    one, so that everything must agree exactly).  Returns both outcomes,
    records and get_predict_func calls."""
    out = []
    for module, pm in ((purify, purifymd or reference_purify.purifymd), (ref, None)):
        pa, ch = copy.deepcopy(parents), copy.deepcopy(children)
        calls, fake = (predict or recorder)()
        with mock.patch.object(module, "get_predict_func", fake), \
                joblib.parallel_config(backend="threading") if module is ref else nullcontext():
            if pm is not None:
                with mock.patch.object(purify, "purifymd", pm):
                    res = run(module.purify_interactions, x, pa, ch, *args, **kwargs)
            else:
                res = run(module.purify_interactions, x, pa, ch, *args, **kwargs)
        out.append((res, pa, ch, calls))
    return out


def assert_agree(both, close=None):
    (got, pa, ch, calls), (exp, rpa, rch, rcalls) = both
    assert got == exp
    assert_same(pa, rpa, "parents", close=close)
    assert_same(ch, rch, "children", close=close)
    assert_same(calls, rcalls, "get_predict_func calls", close=close)


def record(fidx, splits, table, density=None):
    table = np.asarray(table, dtype=float)
    return {
        "fidx": list(fidx),
        "value_table": table,
        "split_unique_list": [np.asarray(s, dtype=float) for s in splits],
        "density": np.ones_like(table) if density is None else np.asarray(density, dtype=float),
    }


def child_record(fidx, splits, table):
    return {
        "fidx": list(fidx), "density": 1, "value_table": np.asarray(table, dtype=float),
        "value_vector": [], "order_idx_list": [],
        "split_unique_list": [np.asarray(s, dtype=float) for s in splits],
        "predict_func": None,
    }


class FixedMarginals:
    """A purifymd that returns given marginal tables and leaves the table as it is."""

    def __init__(self, margs):
        self.margs = margs

    def __call__(self, mat, marg_int_list, densities=None, tol=1e-5, verbose=False):
        return [np.asarray(m, dtype=float) for m in self.margs], mat


# ---------------------------------------------------------------------------
# Random parent and child sets
# ---------------------------------------------------------------------------

@st.composite
def split_arrays(draw, cells=None):
    k = cells if cells is not None else draw(st.integers(1, 4))
    edges = sorted(draw(st.sets(st.sampled_from(LATTICE.tolist()), min_size=k + 1, max_size=k + 1)))
    kind = draw(st.sampled_from(["f8"] * 6 + ["list", "f4", "view"]))
    arr = np.array(edges)
    if kind == "list":
        return edges
    if kind == "f4":
        return arr.astype(np.float32)
    if kind == "view":  # a strided view
        return np.repeat(arr, 2)[::2]
    return arr


@st.composite
def tables(draw, shape, rng):
    t = rng.normal(size=shape)
    kind = draw(st.sampled_from(["f8"] * 5 + ["int", "fortran"]))
    if kind == "int":
        return np.round(t * 3).astype(np.int64)
    if kind == "fortran":
        return np.asfortranarray(t)
    return t


def ncells(s):
    return len(s) - 1


@st.composite
def problems(draw, bad=True):
    rng = np.random.default_rng(draw(st.integers(0, 2 ** 32 - 1)))
    nfeat = len(NAMES)
    parents = {}
    for p in range(draw(st.integers(0, 4))):
        n = draw(st.integers(1, 3))
        fidx = draw(st.permutations(range(nfeat)))[:n]
        if draw(st.booleans()):
            fidx = sorted(fidx)
        if draw(st.booleans()):
            fidx = np.array(fidx) if draw(st.booleans()) else tuple(fidx)
        splits = [draw(split_arrays()) for _ in range(n)]
        shape = tuple(ncells(s) for s in splits)
        density = rng.integers(0, 4, size=shape).astype(float)
        if draw(st.booleans()):
            density[...] = 0  # whole fibres without weight
        parents["p%d" % p] = {
            "fidx": fidx, "value_table": rng.normal(size=shape) * 3,
            "split_unique_list": splits, "density": density,
        }
    children = {}
    for _ in range(draw(st.integers(0, 4))):
        m = draw(st.integers(0, 2))
        fidx = sorted(draw(st.permutations(range(nfeat)))[:m])
        key = " x ".join(sorted(NAMES[f] for f in fidx))
        splits = [draw(split_arrays()) for _ in range(m)]
        shape = tuple(ncells(s) for s in splits)
        table = draw(tables(shape, rng)) if m else np.float64(rng.normal())
        if m == 0 and draw(st.booleans()):
            table = np.array(rng.normal())
        children[key] = {
            "fidx": fidx, "density": 1, "value_table": table, "value_vector": [],
            "order_idx_list": [], "split_unique_list": splits, "predict_func": None,
        }
    if bad and children and draw(st.integers(0, 9)) == 0:
        key = draw(st.sampled_from(sorted(children)))
        fault = draw(st.sampled_from(["no table", "no splits", "shape", "few splits"]))
        c = children[key]
        if fault == "no table":
            del c["value_table"]
        elif fault == "no splits":
            del c["split_unique_list"]
        elif fault == "shape" and np.ndim(c["value_table"]):
            c["value_table"] = np.zeros(np.shape(c["value_table"])[:-1] + (7,))
        elif fault == "few splits":
            c["split_unique_list"] = c["split_unique_list"][:-1]
    if bad and parents and draw(st.integers(0, 14)) == 0:
        p = parents[draw(st.sampled_from(sorted(parents)))]
        p["density"] = p["density"][..., :1] if p["density"].shape[-1] > 1 else p["density"][None]
    rows = draw(st.sampled_from([0, 1, 7, 25]))
    x = rng.choice(LATTICE, size=(rows, nfeat)) + rng.choice([0.0, 0.0, 0.25], size=(rows, nfeat))
    xkind = draw(st.sampled_from(["f8"] * 4 + ["fortran", "view", "f4"]))
    if xkind == "fortran":
        x = np.asfortranarray(x)
    elif xkind == "view":
        x = np.hstack([x, x])[:, ::2]
    elif xkind == "f4":
        x = x.astype(np.float32)
    lo, hi = -2.5 + rng.uniform(0, 1, nfeat), 6.5 - rng.uniform(0, 1, nfeat)
    if draw(st.booleans()):
        bounds = (lo, hi)
    else:
        bounds = ([int(np.floor(v)) for v in lo], [int(np.ceil(v)) for v in hi])
    return x, parents, children, bounds


# ---------------------------------------------------------------------------
# Against the reference
# ---------------------------------------------------------------------------

@given(problems(), st.booleans(), st.booleans(), st.sampled_from(N_JOBS))
def test_matches_reference(problem, weighted, right_inclusive, n_jobs):
    x, parents, children, (xmin, xmax) = problem
    both = run_both(x, parents, children, weighted, NAMES, xmin, xmax,
                    right_inclusive=right_inclusive, n_jobs=n_jobs)
    assert_agree(both)


@given(problems(bad=False), st.booleans())
def test_compiled_purification_matches_reference(problem, weighted):
    x, parents, children, (xmin, xmax) = problem
    both = run_both(x, parents, children, weighted, NAMES, xmin, xmax, tol=1e-6,
                    purifymd=purify.purifymd)
    assert_agree(both, Close(1e-9, 1e-9))


def test_defaults_and_keywords():
    parents = {"p": record([0, 1], [[0, 1, 2], [0, 2, 4, 6]], [[1, 2, 3], [4, 5, 9]],
                           [[1, 2, 0], [3, 1, 1]])}
    x = np.array([[0.5, 1.0, 0, 0], [1.5, 5.0, 0, 0]])
    by_position = run_both(x, parents, {}, True, NAMES, [0] * 4, [6] * 4)
    assert_agree(by_position)
    by_keyword = run_both(x=x, parents=parents, children={}, weighted_purification=True,
                          feature_names=NAMES, xmin=[0] * 4, xmax=[6] * 4, tol=1e-3,
                          right_inclusive=False, n_jobs=-1)
    assert_agree(by_keyword)
    assert_same(by_position[0][2], by_keyword[0][2])


# ---------------------------------------------------------------------------
# Worked examples of the folding
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("weighted, density", [(False, [1.0, 1.0, 2.0]), (True, [1.0, 1.0, 2.0])])
def test_case_a_one_axis(weighted, density):
    # parent over a (split [0, 2, 4]) and b; its axis-1 marginal [p0, p1] goes to child "a"
    p0, p1, c0, c1 = 10.0, 20.0, 1.0, 2.0
    parents = {"p": record([1, 3], [[0, 2, 4], [0, 5, 10]], np.zeros((2, 2)))}
    children = {"a": child_record([1], [[0, 1, 4]], [c0, c1])}
    x = np.zeros((4, 4))
    x[:, 1] = [0.5, 1.5, 3, 4]
    with mock.patch.object(purify, "purifymd", FixedMarginals([[7.0, 8.0], [p0, p1]])):
        purify.purify_interactions(x, parents, children, weighted, NAMES, [0.0] * 4, [4.0] * 4)
    a = children["a"]
    np.testing.assert_array_equal(a["value_table"], [c0 + p0, c1 + p0, c1 + p1])
    assert len(a["split_unique_list"]) == 1
    np.testing.assert_array_equal(a["split_unique_list"][0], [0, 1, 2, 4])
    np.testing.assert_array_equal(a["density"], density)
    assert list(children) == ["a", "b"]  # the other marginal made a new record


def test_case_b_new_record():
    A0, A1 = np.array([0.0, 1, 2]), np.array([0.0, 3, 5, 9])
    M0, M1 = np.array([1.0, 2, 3]), np.array([4.0, 5])
    parents = {"p": {"fidx": [0, 2], "value_table": np.zeros((2, 3)),
                     "split_unique_list": [A0, A1], "density": np.ones((2, 3))}}
    children = {}
    margs = [M0, M1]

    def fixed(mat, marg_int_list, densities=None, tol=1e-5, verbose=False):
        return margs, mat

    xmin, xmax = np.array([0.0, 0, -1, 0]), np.array([9.0, 9, 10, 9])
    with mock.patch.object(purify, "purifymd", fixed):
        purify.purify_interactions(np.zeros((3, 4)), parents, children, False, NAMES, xmin, xmax)
    assert list(children) == ["d", "c"]  # axis 0 dropped first: the record of feature 2
    d = children["d"]
    assert list(d) == ["fidx", "density", "value_table", "value_vector", "order_idx_list",
                       "split_unique_list", "predict_func"]
    assert d["fidx"] == [2] and d["value_vector"] == [] and d["order_idx_list"] == []
    assert d["value_table"] is M0
    assert d["split_unique_list"][0] is A1 and len(d["split_unique_list"]) == 1
    np.testing.assert_array_equal(d["density"], [4, 2, 5])  # widths of [-1, 3, 5, 10]
    np.testing.assert_array_equal(children["c"]["density"], [1, 8])  # widths of [0, 1, 9]
    assert children["c"]["value_table"] is M1
    np.testing.assert_array_equal(get_predict_func(d, False)(np.array([[0, 0, 4.0, 0]])), [2.0])


@pytest.mark.parametrize("names, fidx, keys, subs", [
    (["age", "sex"], [0, 1], ["sex", "age"], [[1], [0]]),
    (["c", "a", "b"], [0, 1, 2], ["a x b", "b x c", "a x c"], [[1, 2], [0, 2], [0, 1]]),
    (["u"], [0], [""], [[]]),
])
def test_sub_effect_keys(names, fidx, keys, subs):
    n = len(fidx)
    splits = [[0, 1, 2]] * n
    parents = {"p": record(fidx, splits, np.zeros((2,) * n))}
    children = {}
    with mock.patch.object(purify, "purifymd", FixedMarginals([np.ones((2,) * (n - 1))] * n)):
        purify.purify_interactions(np.zeros((2, n)), parents, children, False, names,
                                   [0.0] * n, [2.0] * n)
    assert list(children) == keys
    assert [c["fidx"] for c in children.values()] == subs


def test_one_feature_parent_folds_into_empty_key():
    parents = {"p": record([2], [[0, 1, 3]], [5.0, 1.0], [1.0, 3.0])}
    children = {}
    purify.purify_interactions(np.zeros((4, 4)), parents, children, False, NAMES,
                               [0.0] * 4, [3.0] * 4)
    c = children[""]
    assert c["fidx"] == [] and c["split_unique_list"] == [] and c["density"] == 1
    assert c["value_table"].shape == () and c["value_table"] == pytest.approx(2.0)
    np.testing.assert_allclose(parents["p"]["value_table"], [3.0, -1.0])
    # a second parent adds its zero-dimensional marginal to the same child
    more = {"q": record([0], [[0, 1, 2]], [1.0, 3.0])}
    purify.purify_interactions(np.zeros((4, 4)), more, children, False, NAMES,
                               [0.0] * 4, [3.0] * 4)
    assert children[""]["value_table"] == pytest.approx(4.0)
    assert children[""]["split_unique_list"] == []


@pytest.mark.parametrize("parent_split, child_split, parent_reps, child_reps", [
    ([0, 1, 3], [0, 1, 3], [1, 1], [1, 1]),              # same grid
    ([0, 1, 2, 3], [0, 3], [1, 1, 1], [3]),              # child of one cell
    ([1, 2, 4], [-1, 0.5, 4], [3, 1], [1, 3]),           # other outer edges
])
def test_spreading(parent_split, child_split, parent_reps, child_reps):
    pm = np.arange(1.0, len(parent_split))
    cm = 10.0 * np.arange(1.0, len(child_split))
    parents = {"p": record([0, 1], [[0, 1, 2], parent_split], np.zeros((2, len(pm))))}
    children = {"c": child_record([0], [[0, 1, 2]], [0.0, 0.0]),
                "a": child_record([1], [child_split], cm)}
    with mock.patch.object(purify, "purifymd", FixedMarginals([pm, [0.0, 0.0]])):
        purify.purify_interactions(np.zeros((1, 4)), parents, children, False, NAMES,
                                   [-5.0] * 4, [5.0] * 4)
    merged = np.unique(np.hstack([parent_split, child_split]))
    np.testing.assert_array_equal(children["a"]["split_unique_list"][0], merged)
    np.testing.assert_array_equal(children["a"]["value_table"],
                                  np.repeat(cm, child_reps) + np.repeat(pm, parent_reps))


def test_children_shared_by_parents_collect_all_marginals():
    parents = {"p": record([0, 1], [[0, 1, 4], [0, 2, 4]], np.zeros((2, 2))),
               "q": record([1, 2], [[0, 3, 4], [0, 2, 4]], np.zeros((2, 2)))}
    children = {"a": child_record([1], [[0, 1.5, 4]], [100.0, 200.0])}
    # p's axis-0 marginal [1, 2] lies on [0, 2, 4], q's axis-1 marginal [10, 20] on [0, 3, 4]
    margs = iter([[[1.0, 2.0], [0.0, 0.0]], [[0.0, 0.0], [10.0, 20.0]]])

    def fixed(mat, marg_int_list, densities=None, tol=1e-5, verbose=False):
        return [np.asarray(m) for m in next(margs)], mat

    with mock.patch.object(purify, "purifymd", fixed):
        purify.purify_interactions(np.zeros((1, 4)), parents, children, False, NAMES,
                                   [0.0] * 4, [4.0] * 4, n_jobs=1)
    a = children["a"]
    np.testing.assert_array_equal(a["split_unique_list"][0], [0, 1.5, 2, 3, 4])
    np.testing.assert_array_equal(a["value_table"], [111, 211, 212, 222])
    np.testing.assert_array_equal(a["density"], [1.5, 0.5, 1, 1])


# ---------------------------------------------------------------------------
# Records and prediction
# ---------------------------------------------------------------------------

def grid_problem(seed, nparents=4, rows=200):
    rng = np.random.default_rng(seed)
    parents = {}
    pool = [np.unique(np.r_[0.0, rng.choice(np.arange(0.5, 10, 0.5), 6), 10.0]) for _ in NAMES]

    def splits_for(f):
        s = np.unique(np.r_[0.0, rng.choice(pool[f][1:-1], 3), 10.0])
        return s

    for p in range(nparents):
        n = int(rng.integers(1, 4))
        fidx = sorted(rng.choice(len(NAMES), n, replace=False).tolist())
        splits = [splits_for(f) for f in fidx]
        shape = tuple(len(s) - 1 for s in splits)
        parents["p%d" % p] = {"fidx": fidx, "value_table": rng.normal(size=shape),
                              "split_unique_list": splits,
                              "density": rng.uniform(0, 3, size=shape)}
    children = {"a": {"fidx": [1], "value_table": rng.normal(size=3), "density": 1,
                      "split_unique_list": [np.array([0.0, 3.0, 7.5, 10.0])],
                      "value_vector": [], "order_idx_list": []}}
    x = rng.uniform(0, 10, size=(rows, len(NAMES)))
    return x, parents, children


def total_prediction(records, pts, right_inclusive):
    return sum(get_predict_func(r, right_inclusive)(pts) for r in records)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("weighted, right_inclusive", [(True, False), (False, True)])
def test_prediction_is_preserved(seed, weighted, right_inclusive):
    x, parents, children = grid_problem(seed)
    pts = np.random.default_rng(seed + 100).uniform(0, 10, size=(300, len(NAMES)))
    before = total_prediction(list(parents.values()) + list(children.values()), pts,
                              right_inclusive)
    tables = {k: p["value_table"] for k, p in parents.items()}
    saved = {k: p["value_table"].copy() for k, p in parents.items()}
    purify.purify_interactions(x, parents, children, weighted, NAMES, [0.0] * 4, [10.0] * 4,
                               tol=1e-6, right_inclusive=right_inclusive)
    after = total_prediction(list(parents.values()) + list(children.values()), pts,
                             right_inclusive)
    np.testing.assert_allclose(after, before, atol=1e-9, rtol=0)
    for k, p in parents.items():
        assert p["value_table"] is not tables[k]
        np.testing.assert_array_equal(tables[k], saved[k])  # the caller's array is untouched
        assert callable(p["predict_func"])
        np.testing.assert_array_equal(p["predict_func"](pts),
                                      get_predict_func(p, right_inclusive)(pts))
    for c in children.values():
        if "predict_func" in c:  # every child some parent reached
            np.testing.assert_array_equal(c["predict_func"](pts),
                                          get_predict_func(c, right_inclusive)(pts))


def test_densities_of_children():
    x, parents, children = grid_problem(7, rows=500)
    x[:5, 1] = 10.0  # on the last edge: counted in the last cell
    x[5:9, 1] = -1.0  # outside: not counted
    for weighted in (True, False):
        ch = copy.deepcopy(children)
        purify.purify_interactions(x, copy.deepcopy(parents), ch, weighted, NAMES,
                                   [0.0] * 4, [10.0] * 4)
        for c in ch.values():
            fidx, splits = c["fidx"], c["split_unique_list"]
            if not fidx:
                expect = np.array(float(len(x))) if weighted else 1
            elif weighted:
                expect = np.histogramdd(x[:, fidx], bins=splits)[0]
            else:
                widths = [np.diff(np.r_[0.0, s[1:-1], 10.0]) for s in splits]
                expect = 1
                for w in np.ix_(*widths):
                    expect = expect * w
            assert_same(c["density"], expect)


def test_empty_parents():
    children = {"a": child_record([1], [[0, 1]], [1.0])}
    saved = copy.deepcopy(children)
    assert purify.purify_interactions(np.zeros((0, 4)), {}, children, True, NAMES,
                                      [0.0] * 4, [1.0] * 4) is None
    assert_same(children, saved)


# ---------------------------------------------------------------------------
# The three repairs
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("rows", [0, 3])
def test_one_feature_parent_weighted_counts_all_rows(rows):
    parents = {"p": record([0], [[0, 1, 2]], [1.0, 4.0])}
    x = np.full((rows, 4), 50.0)  # outside every grid: still rows of the empty cell
    children = {}
    purify.purify_interactions(x, parents, children, True, NAMES, [0.0] * 4, [2.0] * 4)
    d = children[""]["density"]
    assert type(d) is np.ndarray and d.dtype == np.float64 and d.shape == () and d == rows
    ch = {"": child_record([], [], 1.0)}
    purify.purify_interactions(x, {"p": record([0], [[0, 1, 2]], [1.0, 4.0])}, ch, True, NAMES,
                               [0.0] * 4, [2.0] * 4)
    assert ch[""]["density"].shape == () and ch[""]["density"] == rows


@pytest.mark.parametrize("perm", [(1, 0), (2, 0, 1), (1, 2, 0), (2, 1, 0)])
def test_non_ascending_parent_gives_the_ascending_children(perm):
    """A parent with its axes permuted folds into the very same children."""
    rng = np.random.default_rng(sum(perm))
    n = len(perm)
    fidx = [3, 0, 2][:n]
    splits = [np.array(s, dtype=float) for s in ([0, 1, 3], [0, 2, 3, 5], [1, 2, 4, 6, 8])[:n]]
    table = rng.integers(-5, 5, size=tuple(len(s) - 1 for s in splits)).astype(float)
    density = rng.integers(1, 4, size=table.shape).astype(float)
    x = rng.choice(LATTICE, size=(40, 4))

    def marginals(mat, marg_int_list, densities=None, tol=1e-5, verbose=False):
        # integer averages along each axis: exact, and equivariant under axis permutations
        return [np.sum(mat * densities, axis=i) for i in range(mat.ndim)], mat

    def fold(order):
        parent = {"fidx": [fidx[i] for i in order], "value_table": np.transpose(table, order),
                  "split_unique_list": [splits[i] for i in order],
                  "density": np.transpose(density, order)}
        children = {"a": child_record([1], [[-2, 0, 6]], [1.0, 2.0])}
        if n == 3:
            children["b x c"] = child_record([0, 3], [[0, 4], [0, 2, 3]], [[1.0, 2.0]])
        with mock.patch.object(purify, "purifymd", marginals):
            for weighted in (True, False):
                ch = copy.deepcopy(children)
                purify.purify_interactions(x, {"p": parent}, ch, weighted, NAMES,
                                           [-2.0] * 4, [9.0] * 4)
                yield {k: (c["fidx"], c["value_table"], c["split_unique_list"], c["density"])
                       for k, c in ch.items()}

    ascending = list(fold(np.argsort(fidx)))
    for got, exp in zip(fold(list(np.argsort(fidx)[list(perm)])), ascending):
        assert sorted(got) == sorted(exp)
        for k in exp:
            assert_same(got[k], exp[k], k)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupt_is_not_rerun(exc):
    calls = []

    def interrupted(mat, marg_int_list, densities=None, tol=1e-5, verbose=False):
        calls.append(1)
        raise exc()

    parents = {"p": record([0, 1], [[0, 1, 2], [0, 1, 2]], np.ones((2, 2)))}
    saved = copy.deepcopy(parents)
    with mock.patch.object(purify, "purifymd", interrupted), pytest.raises(exc):
        purify.purify_interactions(np.zeros((2, 4)), parents, {}, False, NAMES,
                                   [0.0] * 4, [2.0] * 4, n_jobs=1)
    assert calls == [1]
    assert_same(parents, saved)


@pytest.mark.parametrize("failures, outcome", [(1, "ok"), (2, ValueError)])
def test_failed_run_is_rerun_once(failures, outcome):
    calls = []

    def flaky(mat, marg_int_list, densities=None, tol=1e-5, verbose=False):
        calls.append(1)
        if len(calls) <= failures:
            raise ValueError("flaky")
        return reference_purify.purifymd(mat, marg_int_list, densities, tol, verbose)

    parents = {"p": record([0, 1], [[0, 1, 2], [0, 1, 2]], [[1.0, 2.0], [3.0, 5.0]])}
    children = {}
    saved = copy.deepcopy(parents)
    with mock.patch.object(purify, "purifymd", flaky):
        got = run(purify.purify_interactions, np.zeros((2, 4)), parents, children, False,
                  NAMES, [0.0] * 4, [2.0] * 4, n_jobs=2)
    assert len(calls) == 2
    if outcome == "ok":
        assert got == ("ok", None) and list(children) == ["a", "c"]
    else:
        assert got == ("err", outcome)
        assert children == {}
        assert_same(parents, saved)


# ---------------------------------------------------------------------------
# joblib: imports, worker count, runs
# ---------------------------------------------------------------------------

class Recording:
    """Stand-ins for joblib's Parallel and cpu_count that log what the driver asks for."""

    def __init__(self, cpus=3):
        self.log = []
        self.cpus = cpus
        self.tasks = []
        self.meanwhile = []  # per run on the kept threads: was work handed to the caller's thread
        rec = self

        class Parallel(joblib.Parallel):
            def __init__(self, *args, **kwargs):
                rec.log.append(("Parallel", kwargs))
                try:
                    super().__init__(*args, **kwargs)
                except BaseException as e:
                    rec.log.append(("raised", type(e)))
                    raise

            def __call__(self, iterable):
                tasks = list(iterable)
                rec.tasks.append(tasks)
                try:
                    return super().__call__(tasks)
                except BaseException as e:
                    rec.log.append(("raised", type(e)))
                    raise

        def cpu_count(*args, **kwargs):
            rec.log.append(("cpu_count",))
            return rec.cpus

        run_in_order = _pool.run_in_order

        def kept_threads(task, args, workers, *meanwhile):
            rec.log.append(("kept threads", workers))
            rec.tasks.append([(task, (a,)) for a in args])
            rec.meanwhile.append(bool(meanwhile))
            return run_in_order(task, args, workers, *meanwhile)

        self.Parallel, self.cpu_count, self.kept_threads = Parallel, cpu_count, kept_threads

    def __enter__(self):
        self.patches = [mock.patch.object(joblib, "Parallel", self.Parallel),
                        mock.patch.object(joblib, "cpu_count", self.cpu_count),
                        mock.patch.object(_pool, "run_in_order", self.kept_threads)]
        for p in self.patches:
            p.start()
        return self

    def __exit__(self, *exc):
        for p in self.patches:
            p.stop()


def two_parents():
    return {"p": record([0, 1], [[0, 1, 2], [0, 1, 3]], [[1.0, 2.0], [3.0, 5.0]]),
            "q": record([2], [[0, 1, 2, 3]], [1.0, 2.0, 4.0], [1.0, 0.0, 2.0])}


FIRST = {"verbose": 0, "prefer": "threads"}
RERUN = ("Parallel", {"n_jobs": 1, "verbose": 0})


def large_parents(count=5, side=240):
    """Parents with more table cells in all than the driver purifies in the calling thread."""
    rng = np.random.default_rng(5)
    edges = np.linspace(0.0, 3.0, side + 1)
    out = {}
    for p in range(count):
        fidx = [[0, 1], [2], [1, 3], [0, 2], [0, 3]][p % 5]
        shape = (side,) * len(fidx) if len(fidx) == 2 else (side * side,)
        splits = [edges] * len(fidx) if len(fidx) == 2 else [np.linspace(0.0, 3.0, side * side + 1)]
        out["p%d" % p] = record(fidx, splits, rng.normal(size=shape),
                                rng.uniform(0.5, 1.5, size=shape))
    return out


# Without a joblib backend of the caller's choosing the batches run on the
# package's kept threads (joblib's thread pool would be started anew for every
# call); a worker count joblib rejects still goes to joblib.
@pytest.mark.parametrize("n_jobs, log", [
    (-1, [("cpu_count",), ("kept threads", 3)]),
    (-1.0, [("cpu_count",), ("kept threads", 3)]),
    (2, [("cpu_count",), ("kept threads", 2)]),
    (2.9, [("cpu_count",), ("kept threads", 2)]),
    (3, [("cpu_count",), ("kept threads", 3)]),
    (10 ** 6, [("cpu_count",), ("kept threads", 3)]),
    (1, [("cpu_count",)]),
    (True, [("cpu_count",)]),
    (0, [("cpu_count",), ("Parallel", dict(n_jobs=0, **FIRST)), ("raised", ValueError), RERUN]),
])
def test_worker_count_and_batches(n_jobs, log):
    parents = large_parents()
    with Recording(cpus=3) as rec:
        assert purify.purify_interactions(np.zeros((3, 4)), parents, {}, False, NAMES,
                                          [0.0] * 4, [3.0] * 4, n_jobs=n_jobs) is None
    assert rec.log == log
    names = list(parents)
    if len(log) == 2:  # batches of parents, about one per worker, each in parent order
        tasks = rec.tasks[0]
        assert len({id(t[0]) for t in tasks}) == 1
        batches = [[names.index(k) for k in names if any(parents[k] is q for q in t[1][0])]
                   for t in tasks]
        # about one batch per worker (fewer when other work leaves fewer CPUs free)
        assert 1 <= len(tasks) <= min(log[1][1], len(parents))
        assert sorted(i for b in batches for i in b) == list(range(len(parents)))
        assert all(b == sorted(b) for b in batches)
    elif n_jobs == 0:  # the rerun: one task per parent, in parent order
        assert [t[1][0]["fidx"] for t in rec.tasks[1]] == [p["fidx"] for p in parents.values()]
    assert_agree(run_both(np.zeros((3, 4)), large_parents(), {}, False, NAMES, [0.0] * 4,
                          [3.0] * 4, n_jobs=n_jobs))


@pytest.mark.parametrize("n_jobs", [-1, 2, 0, -2])
def test_little_work_runs_in_the_calling_thread(n_jobs):
    with Recording(cpus=3) as rec:
        assert purify.purify_interactions(np.zeros((3, 4)), two_parents(), {}, False, NAMES,
                                          [0.0] * 4, [3.0] * 4, n_jobs=n_jobs) is None
    assert rec.log == [("cpu_count",)]
    assert_agree(run_both(np.zeros((3, 4)), two_parents(), {}, False, NAMES, [0.0] * 4,
                          [3.0] * 4, n_jobs=n_jobs))


def rows_on_edges(n=3000, seed=9):
    """Rows of 4 features for large_parents' grids: between the edges, on them
    (the outer ones too), outside, at +-inf and NaN."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-0.5, 3.5, size=(n, 4))
    x[::4] = rng.choice(np.linspace(0.0, 3.0, 241), size=x[::4].shape)
    x[1::37, 0] = np.nan
    x[2::41, 1] = np.inf
    x[3::43, 2] = -np.inf
    return x


# The weighted densities' rows are counted in the calling thread while the
# kept threads purify, when the tasks run only the module's own code (a
# replaced purifymd, Python code, may do anything meanwhile).  The records
# equal the reference's either way: counts exactly, tables up to the
# rounding of the compiled purification.
@pytest.mark.parametrize("own", [True, False], ids=["own purifymd", "replaced purifymd"])
def test_weighted_counts_made_while_the_kept_threads_purify(own):
    x = rows_on_edges()
    children = {"c": child_record([0], [[-1.0, 0.7, 1.3, 4.0]], [1.0, 2.0, 3.0]),
                "b x d": child_record([2, 3], [[0.0, 1.5, 3.0], [-INF, 2.0, INF]],
                                      [[1.0, 2.0], [3.0, 4.0]])}
    pm = purify.purifymd if own else reference_purify.purifymd
    with Recording(cpus=3) as rec, mock.patch.object(purify, "purifymd", pm):
        purify.purify_interactions(x, large_parents(), copy.deepcopy(children), True, NAMES,
                                   [0.0] * 4, [3.0] * 4, tol=1e-6)
    assert rec.meanwhile == [own]
    assert_agree(run_both(x, large_parents(), children, True, NAMES, [0.0] * 4, [3.0] * 4,
                          tol=1e-6, purifymd=pm), Close(1e-9, 1e-9) if own else None)


@pytest.mark.parametrize("backend", ["threading", "sequential"])
def test_a_chosen_backend_receives_even_little_work(backend):
    with Recording(cpus=3) as rec, joblib.parallel_config(backend=backend):
        purify.purify_interactions(np.zeros((3, 4)), two_parents(), {}, False, NAMES,
                                   [0.0] * 4, [3.0] * 4, n_jobs=-1)
    assert rec.log == [("cpu_count",), ("Parallel", dict(n_jobs=3, **FIRST))]
    assert sorted(q["fidx"] for t in rec.tasks[0] for q in t[1][0]) == [[0, 1], [2]]


@pytest.mark.parametrize("n_jobs, exc", [("abc", ValueError), (None, TypeError),
                                         (float("nan"), ValueError), ([2], TypeError)])
def test_unusable_worker_count_raises_before_any_task(n_jobs, exc):
    with Recording() as rec:
        both = run_both(np.zeros((3, 4)), two_parents(), {}, False, NAMES, [0.0] * 4, [3.0] * 4,
                        n_jobs=n_jobs)
    assert both[0][0] == both[1][0] == ("err", exc)
    assert not any(e[0] == "Parallel" for e in rec.log)


def test_joblib_is_imported_when_the_driver_runs():
    code = ("import sys; import velmora.models.xgb2.purify as p; "
            "assert 'joblib' not in sys.modules; sys.modules['joblib'] = None\n"
            "try:\n    p.purify_interactions(None, {}, {}, 0, [], [], [])\n"
            "except ImportError: print('ImportError')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip().splitlines()[-1] == "ImportError"


def test_missing_joblib_name_changes_nothing():
    parents = two_parents()
    saved = copy.deepcopy(parents)
    delayed = joblib.delayed
    del joblib.delayed
    try:
        with pytest.raises(ImportError):
            purify.purify_interactions(np.zeros((3, 4)), parents, {}, False, NAMES,
                                       [0.0] * 4, [3.0] * 4)
    finally:
        joblib.delayed = delayed
    assert_same(parents, saved)


# ---------------------------------------------------------------------------
# The worker
# ---------------------------------------------------------------------------

def captured_worker(tol=0.25):
    # A rejected worker count makes the driver rerun one task per parent.
    with Recording() as rec, joblib.parallel_config(backend="threading"):
        purify.purify_interactions(np.zeros((3, 4)), two_parents(), {}, False, NAMES,
                                   [0.0] * 4, [3.0] * 4, tol=tol, n_jobs=0)
    return rec.tasks[-1][0][0]


def captured_batch_task(tol=0.25):
    with Recording() as rec, joblib.parallel_config(backend="threading"):
        purify.purify_interactions(np.zeros((3, 4)), two_parents(), {}, False, NAMES,
                                   [0.0] * 4, [3.0] * 4, tol=tol)
    return rec.tasks[0][0][0]


def test_batch_task_pickles_and_gives_the_workers_results():
    batch, w = captured_batch_task(), captured_worker()
    parents = list(two_parents().values())
    expect = [w(p) for p in parents]
    for task in (batch, pickle.loads(pickle.dumps(batch)), copy.deepcopy(batch)):
        got = task(parents)
        assert type(got) is list and len(got) == 2
        for g, e in zip(got, expect):
            assert_same(e, g)
    assert task([]) == []
    with pytest.raises(KeyError):
        batch([parents[0], {"density": None}])


def test_worker_surface_and_pickling():
    w = captured_worker()
    assert w.__name__ == "parallel_purify"
    assert w.__qualname__ == "purify_interactions.<locals>.parallel_purify"
    assert w.__module__ == "velmora.models.xgb2.purify"
    assert str(inspect.signature(w)) == "(parent_item)"
    parent = two_parents()["p"]
    saved = copy.deepcopy(parent)
    expect = reference_purify.purifymd(parent["value_table"].copy(), [], parent["density"], 0.25)
    for worker in (w, pickle.loads(pickle.dumps(w)), copy.deepcopy(w)):
        for call in (lambda: worker(parent), lambda: worker(parent_item=parent)):
            got = call()
            assert type(got) is tuple and len(got) == 2
            assert_same(got[0], expect[0], close=Close(1e-12, 1e-12))
            np.testing.assert_allclose(got[1], expect[1], atol=1e-12)
            assert got[1] is not parent["value_table"]
        assert_same(parent, saved)
    for args, kwargs in [((), {}), ((parent, parent), {}), ((parent,), {"parent_item": parent}),
                         ((), {"item": parent})]:
        with pytest.raises(TypeError):
            w(*args, **kwargs)
    assert "parallel_purify" not in vars(purify) and "_rebuild_parallel_purify" not in vars(purify)


def test_worker_errors_and_lookups():
    w = captured_worker()
    with pytest.raises(KeyError):
        w({"density": None})
    with pytest.raises(KeyError):
        w({"value_table": np.ones(2)})
    with mock.patch.object(purify, "purifymd", lambda *a, **k: (1, 2, 3)), \
            pytest.raises(ValueError):
        w({"value_table": np.ones(2), "density": np.ones(2)})
    seen = []
    with mock.patch.object(purify, "purifymd",
                           lambda *a, **k: seen.append((a, list(k))) or ([], a[0])):
        w({"value_table": np.ones(2), "density": np.ones(2)})
    assert [k for _, k in seen] == [["marg_int_list", "tol", "densities"]]
    with mock.patch.dict(vars(purify)):
        del vars(purify)["purifymd"]
        with pytest.raises(NameError):
            w({"value_table": np.ones(2), "density": np.ones(2)})


def test_rebuilt_worker_in_a_fresh_interpreter():
    w = captured_worker(tol=0.5)
    code = ("import pickle, sys, numpy as np\n"
            "w = pickle.loads(sys.stdin.buffer.read())\n"
            "m, t = w({'value_table': np.array([1.0, 3.0]), 'density': np.ones(2)})\n"
            "print(type(w).__name__, float(m[0]), t.tolist())")
    out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(w),
                         capture_output=True, check=True)
    assert out.stdout.decode().strip().splitlines()[-1] == "parallel_purify 2.0 [-1.0, 1.0]"
    assert xgb2._rebuild_parallel_purify(0.5).__reduce__()[1] == (0.5,)


# ---------------------------------------------------------------------------
# Failures in the write-back and the folding
# ---------------------------------------------------------------------------

def failing_at(k):
    """A recorder whose k-th call raises (calls: p, its children "a" and "c",
    q, its new child "d", its existing child "a")."""
    def make():
        calls, fake = recorder()

        def failing(item, right_inclusive):
            if len(calls) == k - 1:
                calls.append("failed")
                raise RuntimeError("no prediction function")
            return fake(item, right_inclusive)

        return calls, failing

    return make


@pytest.mark.parametrize("case", ["names", "fidx", "splits", "feature", "child of q fails",
                                  "new child of q fails", "parent q fails"])
def test_failures_leave_what_was_written(case):
    parents = {"p": record([0, 1], [[0, 1, 2], [0, 1, 3]], [[1.0, 2.0], [3.0, 5.0]]),
               "q": record([1, 2], [[0, 2, 3], [0, 1, 2]], [[1.0, 0.0], [2.0, 7.0]])}
    children = {"a": child_record([1], [[0, 1.5, 3]], [1.0, 2.0])}
    names, predict = NAMES, None
    if case == "names":
        names = NAMES[:2]
    elif case == "fidx":
        del parents["q"]["fidx"]
    elif case == "splits":
        del parents["q"]["split_unique_list"]
    elif case == "feature":
        parents["q"]["fidx"] = [1, 9]
    else:
        predict = failing_at({"child of q fails": 6, "new child of q fails": 5,
                              "parent q fails": 4}[case])
    both = run_both(np.zeros((3, 4)), parents, children, False, names, [0.0] * 4, [3.0] * 4,
                    predict=predict)
    assert both[0][0][0] == "err"
    assert_agree(both)
    (_, pa, ch, calls) = both[0]
    assert "value_table" in pa["p"] and isinstance(pa["p"]["predict_func"], Snapshot)
    if case == "new child of q fails":
        assert list(ch) == ["a", "c"]
    if case == "child of q fails":
        assert list(ch) == ["a", "c", "d"]
        assert len(ch["a"]["split_unique_list"][0]) == 5  # density, grid and table written
        assert isinstance(ch["a"]["predict_func"], Snapshot)  # the one from parent p


# ---------------------------------------------------------------------------
# Backends
# ---------------------------------------------------------------------------

def backend_problem():
    x, parents, children = grid_problem(11, nparents=6)
    return x, parents, children


BACKEND_PROBE = np.random.default_rng(5).choice(LATTICE, size=(60, 4))  # the records' predictions


def run_backend(backend, **config):
    x, parents, children = backend_problem()
    with Recording(cpus=joblib.cpu_count()) as rec, joblib.parallel_config(backend=backend,
                                                                             **config):
        purify.purify_interactions(x, parents, children, True, NAMES, [0.0] * 4, [10.0] * 4,
                                   n_jobs=2)
    assert not any(e[0] == "raised" for e in rec.log), rec.log  # no sequential rerun
    return parents, children


@pytest.fixture(scope="module")
def threaded_result():
    return run_backend("threading")


@pytest.mark.parametrize("backend", ["sequential", "loky", "multiprocessing"])
def test_backends_agree(backend, threaded_result):
    assert_same(run_backend(backend), threaded_result, probe=BACKEND_PROBE)


def test_dask_cluster_agrees(threaded_result):
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("joblib._dask")
    # Dask's nannies set OMP_NUM_THREADS=1 (and others) in this process's
    # environment for their workers and leave them there: put it back after.
    saved = dict(os.environ)
    try:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None, silence_logs=40) as cluster, \
                distributed.Client(cluster):
            assert_same(run_backend("dask"), threaded_result, probe=BACKEND_PROBE)
    finally:
        os.environ.clear()
        os.environ.update(saved)
