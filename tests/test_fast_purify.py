"""The many-table purification, cell counts and leaf-box tables behind purify_booster.

Each purified table must be pure by check_md's measure (weighted fibre
averages, plain means on fibres of no weight) below tol, table plus marginals
must give back the input at every cell, and the results must not depend on
the thread count.  Densities are the hard case: sparse counts with whole
fibres of zero weight, where alternating sweeps alone crawl.
"""

import pathlib
import shutil
import struct
import subprocess

import numpy as np
import pytest
from hypothesis import given, strategies as st
from threadpoolctl import threadpool_limits

from velmora.models.xgb2 import _fastpurify
from velmora.models.xgb2.purify import check_md
from velmora.models.xgb2.utils import cell_index


def rebuilt(margs, pure):
    total = pure.copy()
    for k, m in enumerate(margs):
        total = total + np.expand_dims(m, k)
    return total


def sparse_problem(shape, seed, zero=0.5):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=shape) * 10
    w = np.floor(rng.exponential(size=shape) ** 3)       # counts, many zeros, a few large
    w[rng.uniform(size=shape) < zero] = 0.0
    if len(shape) > 1:
        w[0] = 0.0                                        # fibres of no weight on other axes
    return v, w


@given(st.lists(st.integers(1, 7), min_size=1, max_size=4), st.integers(0, 2**31),
       st.sampled_from([1e-3, 1e-6, 1e-9]))
def test_pure_and_sum_preserved(shape, seed, tol):
    v, w = sparse_problem(tuple(shape), seed)
    (res,), status = _fastpurify._native()([v], [w], tol, _fastpurify.MAX_SWEEPS)
    margs, pure = res
    assert status == [0]
    assert check_md(pure, w) < tol
    np.testing.assert_allclose(rebuilt(margs, pure), v, rtol=0, atol=1e-9)
    assert [m.shape for m in margs] == [tuple(np.delete(shape, k)) for k in range(len(shape))]


def test_sparse_four_axes_and_thread_counts():
    problems = [sparse_problem((9, 8, 7, 6), s, zero=0.9) for s in range(6)]
    problems += [sparse_problem((40, 30), 7, zero=0.97)]
    rng = np.random.default_rng(8)    # a table large enough to have its passes threaded
    big = rng.uniform(0.5, 1.5, size=(256, 64, 64))
    big[0] = 0.0
    problems += [(rng.normal(size=big.shape), big)]
    tables, dens = [p[0] for p in problems], [p[1] for p in problems]
    with threadpool_limits(limits=1):
        one, status = _fastpurify._native()(tables, dens, 1e-7, _fastpurify.MAX_SWEEPS)
    assert status == [0] * len(problems)
    with threadpool_limits(limits=None):
        many, _ = _fastpurify._native()(tables, dens, 1e-7, _fastpurify.MAX_SWEEPS)
    for (m1, p1), (m2, p2), v, w in zip(one, many, tables, dens):
        np.testing.assert_array_equal(p1, p2)
        for a, b in zip(m1, m2):
            np.testing.assert_array_equal(a, b)
        assert check_md(p1, w) < 1e-7
        np.testing.assert_allclose(rebuilt(m1, p1), v, rtol=0, atol=1e-9)


@pytest.fixture(scope="module")
def anova_driver(tmp_path_factory):
    cxx = shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    root = pathlib.Path(__file__).resolve().parent.parent
    exe = tmp_path_factory.mktemp("anova") / "anova_driver"
    subprocess.run([cxx, "-std=c++17", "-O2", "-ffp-contract=off", "-Wall", "-Wextra", "-Werror",
                    "-I", str(root / "native"), "-o", str(exe),
                    str(root / "tests/native/anova_driver.cpp")], check=True)
    return exe


@pytest.mark.parametrize("shape, seed, zero", [((9, 8, 7, 6), 0, 0.9), ((40, 30), 7, 0.97),
                                               ((5, 6, 4, 3, 2), 3, 0.5), ((12,), 1, 0.3),
                                               ((6, 5, 4), 2, 0.0)])
def test_both_record_widths_solve_alike(anova_driver, tmp_path, shape, seed, zero):
    # The solver keeps its per-cell records in 32 bits where they fit and in 64
    # bits beyond: the two must compute the same, and the module's call (32
    # bits at these sizes) the same again.
    v, w = sparse_problem(shape, seed, zero)
    data = tmp_path / "table.bin"
    data.write_bytes(np.concatenate([v.ravel(), w.ravel()]).astype("<f8").tobytes())
    out = subprocess.run([str(anova_driver), str(data), "1e-7", str(_fastpurify.MAX_SWEEPS),
                          *map(str, shape)], check=True, capture_output=True, text=True).stdout
    narrow, wide = out.split("--\n")
    assert narrow == wide
    status, *bits = narrow.split()
    (res,), st_module = _fastpurify._native()([v], [w], 1e-7, _fastpurify.MAX_SWEEPS)
    margs, pure = res
    expected = np.concatenate([pure.ravel()] + [m.ravel() for m in margs])
    assert [int(status)] == st_module == [0]
    assert bits == [struct.pack(">d", x).hex() for x in expected]


def test_stuck_tables_are_reported():
    _, status = _fastpurify._native()([np.array([1.0, 3.0])], [np.ones(2)], 1e-6, 0)
    assert status == [1]                    # no sweep allowed
    v = np.array([[1.0, np.inf], [0.0, 2.0]])
    parents = {"a x b": {"fidx": [0, 1], "value_table": v, "density": np.ones((2, 2)),
                         "split_unique_list": [np.array([-np.inf, 0, np.inf])] * 2}}
    with pytest.raises(ValueError, match="'a x b' holds values that are not finite"):
        _fastpurify.purify_order(parents, {}, ["a", "b"], 1e-6)
    with pytest.raises(ValueError, match="tol must be > 0"):
        _fastpurify.purify_order(parents, {}, ["a", "b"], 0.0)


def test_cell_counts_bin_as_the_items_do():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(3000, 4))
    X[:40, 0] = 0.25                  # on an edge: the cell above
    X[40:50, 1] = np.nan              # NaN: the last cell, as digitize puts it
    X[50:60, 2] = np.inf
    X[60:70, 0] = np.inf
    grids = [([0, 2], [np.array([-np.inf, 0.0, np.inf, np.nan]),    # a missing-value cell
                       np.array([-np.inf, 1.0, np.inf, np.nan])]),
             ([0, 1], [np.array([-np.inf, -1, 0.25, 0.25, 2, np.inf]),
                       np.array([-np.inf, 0.0, np.inf])]),
             ([2], [np.array([-np.inf, np.inf])]),
             ([0, 1, 2], [np.array([-np.inf, 0.25, np.inf])] * 3),
             ([0, 1, 2, 3], [np.array([-np.inf, -0.5, 0.25, np.inf, np.nan])] * 4),
             ([], [])]
    got = _fastpurify.cell_counts(X, grids)
    for (fidx, splits), table in zip(grids, got):
        want = np.zeros(tuple(len(s) - 1 for s in splits))
        idx = tuple(cell_index(X[:, f], s) for f, s in zip(fidx, splits))
        np.add.at(want, idx, 1.0) if fidx else want.fill(len(X))
        np.testing.assert_array_equal(table, want)


@given(st.lists(st.sampled_from([-2.0, -0.5, -0.0, 0.0, 0.25, 1.0, 1.5, 3.0, 7.0]), min_size=1,
                max_size=14),
       st.lists(st.sampled_from([-3.0, -2.0, -0.5, 0.0, 0.1, 0.25, 1.0, 2.0, 7.0, 9.0,
                                 np.inf, -np.inf, np.nan]), min_size=1, max_size=300),
       st.booleans())
def test_cell_counts_few_edges_values_on_them(edges, values, nan_cell):
    # few edges (the bucket index and the linear count), values on the edges, ties, -0.0
    edges = np.unique(np.array(edges))
    split = np.concatenate([[-np.inf], edges, [np.inf, np.nan] if nan_cell else [np.inf]])
    X = np.array(values)[:, None] * np.ones(2)
    X[::3, 1] = 0.25
    grids = [([0], [split]), ([0, 1], [split, split])]
    for (fidx, splits), table in zip(grids, _fastpurify.cell_counts(X, grids)):
        shape = tuple(len(s) - 1 for s in splits)
        want = np.zeros(shape)
        np.add.at(want, tuple(cell_index(X[:, f], s) for f, s in zip(fidx, splits)), 1.0)
        np.testing.assert_array_equal(table, want)


def _splits(draw_edges, nan_cell):
    return np.concatenate([[-np.inf], np.unique(draw_edges), [np.inf, np.nan] if nan_cell
                           else [np.inf]])


EDGES = st.lists(st.sampled_from([-1.5, -0.5, 0.0, 0.5, 1.0, 2.0, 4.0]), max_size=5)


@given(st.integers(1, 3), st.lists(st.tuples(st.lists(EDGES, min_size=3, max_size=3),
                                             st.booleans(), st.booleans()),
                                   min_size=1, max_size=4), st.integers(0, 2**31))
def test_fold_spread_sums_equal_numpy_repeats(m, parts, seed):
    # the native spread of every table onto the merged grid, added in order, against
    # np.repeat along every axis and +; tables strided or not
    rng = np.random.default_rng(seed)
    sources = []
    for edges, nan_cell, strided in parts:
        splits = [_splits(e, nan_cell) for e in edges[:m]]
        shape = tuple(len(s) - 1 for s in splits)
        table = rng.normal(size=tuple(2 * n for n in shape))[tuple(slice(None, None, 2)
                                                                   for _ in shape)]
        sources.append((table if strided else np.ascontiguousarray(table), splits))
    merged = _fastpurify.merge_grids([s for _, s in sources])
    (got,) = _fastpurify._native("_spread_sums")([(merged, sources)])
    want = _fastpurify._spread(sources[0][0], sources[0][1], merged)
    for t, s in sources[1:]:
        want = want + _fastpurify._spread(t, s, merged)
    assert got is not None and got.dtype == np.float64
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("case", ["int table", "edges descend", "shape mismatch", "no axes"])
def test_fold_spread_sums_leave_the_odd_cases_to_numpy(case):
    s = np.array([-np.inf, 0.0, 1.0, np.inf])
    table, splits, merged = np.ones(3), [s], [s]
    if case == "int table":
        table = np.ones(3, dtype=np.int64)
    elif case == "edges descend":
        splits = [np.array([-np.inf, 1.0, 0.0, np.inf])]
    elif case == "shape mismatch":
        table = np.ones(4)
    else:
        table, splits, merged = np.array(1.0), [], []
    assert _fastpurify._native("_spread_sums")([(merged, [(table, splits)])]) == [None]


def box_tables(items):
    from velmora.models.xgb2 import _build
    return _build._fill(items)


def boxes_by_numpy(shape, masks, values):
    """The rendering: every box added to the table one after another."""
    table = np.zeros(shape)
    start = np.cumsum([0] + list(shape))
    for row, v in zip(masks.astype(bool), values):
        table[np.ix_(*[row[start[a]:start[a + 1]] for a in range(len(shape))])] += v
    return table


def random_boxes(shape, leaves, seed, keep=0.6):
    rng = np.random.default_rng(seed)
    masks = (rng.uniform(size=(leaves, sum(shape))) < keep).astype(np.uint8)
    values = rng.normal(size=leaves) * 10.0 ** rng.integers(-8, 8, size=leaves)
    return tuple(shape), masks, values


@given(st.lists(st.lists(st.integers(1, 6), min_size=1, max_size=5), min_size=1, max_size=4),
       st.integers(0, 30), st.integers(0, 2**31), st.sampled_from([0.2, 0.6, 1.0]))
def test_leaf_boxes_add_as_numpy_does(shapes, leaves, seed, keep):
    items = [random_boxes(shape, leaves, seed + i, keep) for i, shape in enumerate(shapes)]
    for item, table in zip(items, box_tables(items)):
        np.testing.assert_array_equal(table, boxes_by_numpy(*item))     # bit for bit


def test_leaf_boxes_large_tables_and_thread_counts():
    # tables large enough to be split into slabs of their first axis among threads
    items = [random_boxes((40, 30, 20, 12), 60, 1), random_boxes((3, 70000), 40, 2),
             random_boxes((200000,), 30, 3), random_boxes((5, 6), 4, 4)]
    with threadpool_limits(limits=1):
        one = box_tables(items)
    many = box_tables(items)
    for item, a, b in zip(items, one, many):
        want = boxes_by_numpy(*item)
        np.testing.assert_array_equal(a, want)
        np.testing.assert_array_equal(b, want)


@pytest.mark.parametrize("item, message", [
    (((2, 3), np.ones((1, 4), np.uint8), np.ones(1)), "masks must be"),
    (((2, 3), np.ones((2, 5), np.uint8), np.ones(1)), "masks must be"),
    (((0, 3), np.ones((1, 3), np.uint8), np.ones(1)), "without cells"),
    (((), np.ones((1, 0), np.uint8), np.ones(1)), "1 to 32 axes"),
    (((2, 3), np.ones((1, 5), np.uint8)), "an item is"),
])
def test_leaf_boxes_bad_items(item, message):
    with pytest.raises(ValueError, match=message):
        box_tables([item])


def test_cell_counts_many_grids_in_chunks_of_rows():
    # more rows than one chunk holds (the bin numbers of four columns, about 8 MB)
    rng = np.random.default_rng(6)
    X = rng.normal(size=(600_000, 4))
    X[rng.uniform(size=X.shape) < 0.01] = np.nan
    grids = []
    for g in range(24):
        fidx = sorted(rng.choice(4, size=1 + g % 4, replace=False).tolist())
        splits = [np.concatenate([[-np.inf], np.sort(rng.normal(size=rng.integers(1, 60))),
                                  [np.inf, np.nan] if g % 2 else [np.inf]]) for _ in fidx]
        grids.append((fidx, splits))
    with threadpool_limits(limits=1):
        one = _fastpurify.cell_counts(X, grids)
    for (fidx, splits), table, again in zip(grids, one, _fastpurify.cell_counts(X, grids)):
        shape = tuple(len(s) - 1 for s in splits)
        flat = np.ravel_multi_index([cell_index(X[:, f], s) for f, s in zip(fidx, splits)], shape)
        want = np.bincount(flat, minlength=int(np.prod(shape))).reshape(shape).astype(float)
        np.testing.assert_array_equal(table, want)
        np.testing.assert_array_equal(again, want)
