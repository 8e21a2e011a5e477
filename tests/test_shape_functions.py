"""Shape functions of termview: get_1D_function, predict_1D_func, get_2D_function,
predict_2D_func, checked against the literal numpy rendering in reference_shape."""

import copy
import gc
import inspect
import os
import pickle
import subprocess
import sys
import warnings

import joblib
import numpy as np
import pytest
from hypothesis import event, given, strategies as st
from threadpoolctl import threadpool_limits

import reference_shape as ref
from compare import assert_same, assert_same_outcome, outcome
import velmora.models.ebm.termview as termview

INF = np.inf
NAN = np.nan


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------

def describe(result):
    return "ok" if result.kind == "ok" else type(result.value).__name__


def col(*vals):
    return np.array(vals, dtype=float).reshape(-1, 1)


# ---------------------------------------------------------------------------
# Worked cases
# ---------------------------------------------------------------------------

S3 = np.array([-INF, 1.0, 2.0, INF])
V3 = np.array([10.0, 20.0, 30.0])
S2A = np.array([-INF, 0.0, INF])
S2B = np.array([-INF, 10.0, 20.0, INF])
V23 = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
PAIRS = np.array([[-1.0, 15.0], [0.0, 10.0], [3.0, 25.0], [-5.0, 5.0]])

WORKED = [
    # (function, arguments, expected)
    ("1D", (col(0.5, 1.0, 1.5, 2.0, 7.0), [0], S3, V3, False), [10, 20, 20, 30, 30]),
    ("1D", (col(0.5, 1.0, 1.5, 2.0, 7.0), [0], S3, V3, True), [10, 10, 20, 20, 30]),
    ("1D", (col(-1e300, 5.0, 1e300), [0], np.array([-INF, INF]), np.array([7.0]), False),
     [7, 7, 7]),
    ("1D", (col(NAN, 1.5), [0], S3, V3, False), [30, 20]),
    ("1D", (col(NAN, 1.5), [0], S3, V3, True), [30, 20]),
    ("1D", (col(-1e300, 1e300, -INF, INF), [0], S3, V3, False), [10, 30, 10, 30]),
    ("1D", (np.empty((0, 3)), [0], S3, V3, False), []),
    ("1D", (np.array([[NAN, 0, NAN, 1.5, NAN, 9.0]]), [3, 5], S3, V3, False), [20]),
    ("1D", (np.array([[NAN, 1.5, 0.0]]), [-2], S3, V3, False), [20]),
    # descending boundaries follow numpy's mirrored rule (NaN lands in bin 0)
    ("1D", (col(3.0, 2.0, 1.5, 1.0, 0.0, NAN), [0], S3[::-1].copy(), V3, False),
     [10, 10, 20, 20, 30, 10]),
    ("1D", (col(3.0, 2.0, 1.5, 1.0, 0.0, NAN), [0], S3[::-1].copy(), V3, True),
     [10, 20, 20, 30, 30, 10]),
    ("2D", (PAIRS, [0, 1], S2A, S2B, V23, False), [2, 5, 6, 1]),
    ("2D", (PAIRS, [0, 1], S2A, S2B, V23, True), [2, 1, 6, 1]),
    ("2D", (PAIRS, [0, 1], np.array([-INF, INF]), np.array([-INF, INF]), V23, False),
     [1, 1, 1, 1]),
    ("2D", (np.array([[9.0, 9.0, -3.0], [9.0, 9.0, 0.5]]), [2, 2], S2A, np.array([-INF, 0.0, INF]),
            V23, False), [1, 5]),
    ("2D", (np.empty((0, 2)), [0, 1], S2A, S2B, V23, False), []),
]


@pytest.mark.parametrize("kind,args,expected", WORKED)
def test_worked_cases(kind, args, expected):
    get = termview.get_1D_function if kind == "1D" else termview.get_2D_function
    predict = termview.predict_1D_func if kind == "1D" else termview.predict_2D_func
    reference = ref.get_1D_function if kind == "1D" else ref.get_2D_function
    inputs, rest, right = args[0], args[1:-1], args[-1]
    want = np.array(expected, dtype=float)
    for got in (get(inputs, *rest, right_inclusive=right), predict(*rest, right)(inputs)):
        assert got.dtype == np.float64 and got.shape == want.shape
        assert_same(got, want)
    assert_same(reference(inputs, *rest, right_inclusive=right), want)


# ---------------------------------------------------------------------------
# Differential property tests against the literal numpy rendering
# ---------------------------------------------------------------------------

COLUMN_DTYPES = ["f8", "f4", "i8", "i4", "i2", "i1", "u8", "u4", "u2", "u1", "?",
                 # handed to numpy: half, byte-swapped, complex, object
                 "f2", ">f8", "c16", "O"]
VALUE_DTYPES = ["f8", "f4", "i8", "i4", "u1", "?", "c16", "f2", ">f8", "M8[s]", "O"]
RIGHTS = [False, True, np.bool_(True), np.bool_(False), 0, 1]

finite = st.floats(-1e6, 1e6, allow_nan=False, allow_infinity=False)


@st.composite
def bin_vectors(draw, max_size=40):
    """Inner boundaries: ascending, descending, constant or unordered, as the split
    vector's kind (float64/float32/int64/uint64 array, list, strided view)."""
    n = draw(st.integers(0, max_size))
    pool = draw(st.lists(st.one_of(finite, st.sampled_from([-INF, INF, 0.0, -0.0])),
                         min_size=1, max_size=8))
    inner = draw(st.lists(st.sampled_from(pool) | finite, min_size=n, max_size=n))
    order = draw(st.sampled_from(["asc", "asc", "asc", "desc", "raw", "const"]))
    if order == "asc":
        inner = sorted(inner)
    elif order == "desc":
        inner = sorted(inner, reverse=True)
    elif order == "const" and inner:
        inner = [inner[0]] * n
    if inner and draw(st.integers(0, 30)) == 0:
        inner[draw(st.integers(0, n - 1))] = NAN
    kind = draw(st.sampled_from(["f8", "f8", "f4", "i8", "u8", "big", "list", "strided", "reversed"]))
    if kind in ("i8", "u8", "big"):
        finite_inner = [v for v in inner if np.isfinite(v)]
        ints = [int(v) for v in finite_inner]
        if kind == "u8":
            ints = [abs(v) for v in ints]
            ints = sorted(ints, reverse=order == "desc") if order in ("asc", "desc") else ints
            return np.array([0] + ints + [0], dtype=np.uint64)
        if kind == "big":  # beyond 2**53: handed to numpy
            ints = [v * 2**44 + draw(st.integers(-3, 3)) for v in ints]
            ints = sorted(ints, reverse=order == "desc") if order in ("asc", "desc") else ints
            ints = [max(min(v, 2**63 - 1), -2**63) for v in ints]
        return np.array([0] + ints + [0], dtype=np.int64)
    full = [-INF] + inner + [INF]
    if kind == "list":
        return full
    if kind == "f4":
        return np.array(full, dtype=np.float32)
    arr = np.array(full)
    if kind == "strided":
        return np.repeat(arr, 2)[::2]
    if kind == "reversed":
        return np.ascontiguousarray(arr[::-1])[::-1]
    return arr


def inner_values(splits):
    a = np.asarray(splits[1:-1], dtype=float)
    return [float(v) for v in a if not np.isnan(v)]


@st.composite
def column_values(draw, dtype, near):
    """One column value: often a boundary value or a neighbour of one."""
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return draw(st.booleans())
    if dt.kind in "iu":
        info = np.iinfo(dt)
        close = [int(np.floor(v)) + d for v in near if abs(v) < 2**62 for d in (-1, 0, 1)]
        close = [v for v in close if info.min <= v <= info.max]
        ints = st.integers(int(info.min), int(info.max))
        return draw(st.sampled_from(close) | ints if close else ints)
    close = [v for b in near for v in (b, np.nextafter(b, -INF), np.nextafter(b, INF))]
    floats = st.floats(allow_nan=True, allow_infinity=True, width=32 if dt.itemsize <= 4 else 64)
    return draw(st.sampled_from(close) | floats if close else floats)


def laid_out(arr, how):
    """The same values with another memory layout."""
    if how == "F":
        return np.asfortranarray(arr)
    if how == "rows_reversed":
        return np.ascontiguousarray(arr[::-1])[::-1]
    if how == "cols_reversed":
        return np.ascontiguousarray(arr[:, ::-1])[:, ::-1]
    if how == "strided":
        return np.repeat(np.repeat(arr, 2, axis=0), 3, axis=1)[::2, ::3]
    return arr


@st.composite
def data_matrices(draw, near):
    dtype = draw(st.sampled_from(COLUMN_DTYPES))
    n = draw(st.sampled_from([0, 1, 2, 3, 7, 20, 600]))
    m = draw(st.integers(1, 4))
    base = np.dtype("f8" if dtype == "O" else dtype)
    vals = draw(st.lists(column_values(base.newbyteorder("=") if base.byteorder == ">" else base, near),
                         min_size=min(n * m, 40), max_size=min(n * m, 40)))
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        flat = np.resize(np.array(vals, dtype=base), n * m) if n * m else np.empty(0, base)
        if dtype == "c16":
            flat = flat + 1j
        x = flat.reshape(n, m).astype(dtype)
    x = laid_out(x, draw(st.sampled_from(["C", "F", "rows_reversed", "cols_reversed", "strided"])))
    shape = draw(st.sampled_from(["2d"] * 12 + ["1d", "3d", "list"]))
    if shape == "1d":
        return x[:, 0].copy()
    if shape == "3d":
        return np.stack([x, x], axis=2)
    if shape == "list":
        return x.tolist()
    return x


@st.composite
def feature_indices(draw, m, count):
    idx = [draw(st.integers(-m - 1, m)) for _ in range(count)]
    form = draw(st.sampled_from(["list"] * 6 + ["extra", "tuple", "array", "npint", "short",
                                                "bad"]))
    if form == "extra":
        return idx + [draw(st.integers(-50, 50))]
    if form == "tuple":
        return tuple(idx)
    if form == "array":
        return np.array(idx)
    if form == "npint":
        return [np.int32(i) for i in idx]
    if form == "short":
        return idx[:-1]
    if form == "bad":
        return draw(st.sampled_from([[1.0], [True], 3, [], None, ["0"]]))
    return idx


@st.composite
def score_table(draw, shape):
    """Scores for the given number of bins per axis, sometimes too few or more."""
    full = [k + draw(st.sampled_from([0, 0, 0, 0, 0, 1, -1, -2])) for k in shape]
    full = [max(k, 0) for k in full]
    if draw(st.integers(0, 9)) == 0:
        full = full + [2]  # an extra trailing axis
    dtype = draw(st.sampled_from(VALUE_DTYPES))
    size = int(np.prod(full))
    vals = np.arange(size, dtype=float).reshape(full) * 1.5 - 7
    if dtype == "M8[s]":
        table = (vals * 2).astype("i8").astype(dtype)
    elif dtype == "O":
        table = vals.astype(object)
    else:
        with np.errstate(all="ignore"):
            table = vals.astype(dtype)
    how = draw(st.sampled_from(["C", "C", "reversed", "strided", "list"]))
    if how == "reversed" and table.ndim:
        table = np.ascontiguousarray(table[::-1])[::-1]
    elif how == "strided" and table.ndim:
        table = np.repeat(table, 2, axis=0)[::2]
    elif how == "list" and draw(st.integers(0, 3)) == 0:
        table = table.tolist()
    return table


def nbins(splits):
    try:
        return len(splits) - 1 if len(splits) >= 2 else 1
    except TypeError:
        return 1


@given(data=st.data())
def test_1d_matches_numpy(data):
    splits = data.draw(bin_vectors())
    x = data.draw(data_matrices(inner_values(splits)))
    m = np.shape(x)[1] if np.ndim(x) >= 2 else 1
    fidx = data.draw(feature_indices(m, 1))
    values = data.draw(score_table([nbins(splits)]))
    right = data.draw(st.sampled_from(RIGHTS))
    expected = outcome(ref.get_1D_function, x, fidx, splits, values, right)
    event(describe(expected))
    assert_same_outcome(outcome(termview.get_1D_function, x, fidx, splits, values, right), expected)
    assert_same_outcome(outcome(termview.predict_1D_func(fidx, splits, values, right), x), expected)


@given(data=st.data())
def test_2d_matches_numpy(data):
    s1 = data.draw(bin_vectors(max_size=20))
    s2 = data.draw(bin_vectors(max_size=20))
    x = data.draw(data_matrices(inner_values(s1) + inner_values(s2)))
    m = np.shape(x)[1] if np.ndim(x) >= 2 else 1
    fidx = data.draw(feature_indices(m, 2))
    values = data.draw(score_table([nbins(s1), nbins(s2)]))
    right = data.draw(st.sampled_from(RIGHTS))
    expected = outcome(ref.get_2D_function, x, fidx, s1, s2, values, right)
    event(describe(expected))
    assert_same_outcome(outcome(termview.get_2D_function, x, fidx, s1, s2, values, right), expected)
    assert_same_outcome(outcome(termview.predict_2D_func(fidx, s1, s2, values, right), x), expected)


def test_first_feature_binned_before_second_index_is_read():
    x = np.zeros((3, 2))
    bad = np.array([-INF, 2.0, 1.0, 3.0, INF])  # not monotonic
    with pytest.raises(ValueError):
        termview.get_2D_function(x, [0], bad, S2B, V23)
    with pytest.raises(IndexError):
        termview.get_2D_function(x, [0], S2A, bad, V23)


@pytest.mark.parametrize("dtype", ["f8", "f4", "i8", "u2", "?"])
@pytest.mark.parametrize("k", [5, 300])
@pytest.mark.parametrize("descending", [False, True])
def test_large_inputs_threads_agree(dtype, k, descending):
    """Past the parallel threshold: equal to numpy, and the same for one thread."""
    rng = np.random.default_rng(k)
    n = 70_001
    x = rng.normal(0, 40, size=(n, 3)).astype(dtype)
    if x.dtype.kind == "f":
        x[rng.integers(0, n, 50), 1] = NAN
    inner = np.unique(rng.normal(0, 30, size=k).round(1))
    if dtype == "?":
        inner = np.array([0.0, 0.5, 1.0])
    splits = np.concatenate([[-INF], inner[::-1] if descending else inner, [INF]])
    values = rng.normal(size=len(splits) - 1)
    table = rng.normal(size=(len(splits) - 1, len(splits) - 1))
    for right in (False, True):
        want1 = ref.get_1D_function(x, [1], splits, values, right)
        want2 = ref.get_2D_function(x, [1, -1], splits, splits, table, right)
        got1 = termview.get_1D_function(x, [1], splits, values, right)
        got2 = termview.predict_2D_func([1, -1], splits, splits, table, right)(x)
        assert_same(got1, want1)
        assert_same(got2, want2)
        with threadpool_limits(1):
            assert_same(termview.get_1D_function(x, [1], splits, values, right), got1)
            assert_same(termview.predict_2D_func([1, -1], splits, splits, table, right)(x), got2)


def _hostile_bins(kind, rng):
    if kind == "clustered":  # most bins within a tiny range, a few far out
        inner = np.r_[-1e6, 1.0 + np.arange(200) * 2.0 ** -40, 5.0, 1e6]
    elif kind == "duplicates":
        inner = np.sort(np.r_[np.repeat(rng.normal(size=40).round(2), 3), 0.0, -0.0])
    elif kind == "huge":  # a range wider than the largest double
        inner = np.r_[-1e308, np.sort(rng.normal(size=60)), 1e308]
    elif kind == "tiny":
        inner = np.sort(rng.integers(1, 60, size=50)) * 5e-324
    elif kind == "infinite":  # infinities among the inner bins
        inner = np.r_[-INF, -INF, np.sort(rng.normal(size=100)), INF]
    elif kind == "bunched":  # bins in twos and fours a rounding step apart
        grid = np.linspace(-3, 3, 60)
        inner = np.sort(np.r_[grid, np.nextafter(grid, INF), grid[::7] + 1e-12, grid[::7] + 2e-12])
    else:
        inner = np.sort(rng.normal(size=500))
    return inner


@pytest.mark.parametrize("kind", ["normal", "clustered", "duplicates", "huge", "tiny", "infinite",
                                  "bunched"])
@pytest.mark.parametrize("descending", [False, True])
def test_long_columns_on_hostile_bins(kind, descending):
    """Long columns on bins with ties, clusters and extreme ranges, and values
    on, next to and far from them: numpy's bin numbers, bit for bit."""
    rng = np.random.default_rng(len(kind))
    inner = _hostile_bins(kind, rng)
    on = rng.choice(inner, 3000)
    finite = inner[np.isfinite(inner)]
    values = np.r_[on, np.nextafter(on, -INF), np.nextafter(on, INF), 0.0, -0.0, INF, -INF, NAN,
                   1e308, -1e308, 5e-324, -5e-324, rng.normal(scale=3, size=3000),
                   rng.uniform(finite.min() / 2, finite.max() / 2, 3000)]
    x = np.stack([rng.permutation(values), values], axis=1)
    splits = np.r_[-INF, inner[::-1] if descending else inner, INF]
    scores = np.arange(len(splits) - 1, dtype=float)
    for right in (False, True):
        want = ref.get_1D_function(x, [0], splits, scores, right)
        assert_same(termview.get_1D_function(x, [0], splits, scores, right), want)
        with threadpool_limits(1):
            assert_same(termview.get_1D_function(x, [1], splits, scores, right),
                        ref.get_1D_function(x, [1], splits, scores, right))


FORK_SCRIPT = """
import os, numpy as np
from velmora.models.ebm import termview
x = np.random.default_rng(0).normal(size=(200000, 2))
s = np.concatenate([[-np.inf], np.linspace(-2, 2, 99), [np.inf]])
v = np.arange(100.0)
a = termview.get_1D_function(x, [0], s, v)
pid = os.fork()
if pid == 0:
    b = termview.get_1D_function(x, [0], s, v)
    os._exit(0 if np.array_equal(a, b) else 3)
_, status = os.waitpid(pid, 0)
raise SystemExit(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode")
                 else status >> 8)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_forked_child_after_parallel_run():
    """A child made by fork() after a multi-threaded evaluation evaluates too
    (the OpenMP pool is not inherited; a region there would never end)."""
    env = dict(os.environ, OMP_NUM_THREADS="4")
    done = subprocess.run([sys.executable, "-c", FORK_SCRIPT], env=env, timeout=300)
    assert done.returncode == 0


@pytest.mark.parametrize("xdtype,bins", [
    # 64-bit integers compared as numpy compares them
    ("i8", np.array([0, 2**62, 2**62 + 1, 2**62 + 2, 0], dtype=np.int64)),
    # ordered as float64 (numpy's monotonicity test) but not as int64
    ("i8", np.array([0, 2**62 + 1, 2**62, 2**62 + 1, 0], dtype=np.int64)),
    ("u8", np.array([0, 2**63, 2**63 + 1, 2**64 - 1, 0], dtype=np.uint64)),
    ("i8", np.array([-INF, 2.0**62, 2.0**62 + 2**11, INF])),
    ("u8", np.array([0, 5, 2**53, 0], dtype=np.int64)),
    ("i8", np.array([0, 5, 2**53, 0], dtype=np.uint64)),
])
def test_wide_integers(xdtype, bins):
    edge = [2**62 - 1, 2**62, 2**62 + 1, 2**62 + 2, 2**62 + 2**11, 2**53, 2**53 + 1, 5, 0]
    if xdtype == "u8":
        edge += [2**63, 2**63 + 1, 2**64 - 1]
    x = np.array(edge, dtype=xdtype).reshape(-1, 1)
    values = np.arange(len(bins) - 1, dtype=float)
    for right in (False, True):
        assert_same(termview.get_1D_function(x, [0], bins, values, right),
                    ref.get_1D_function(x, [0], bins, values, right))


def test_unaligned_and_read_only_memory():
    n = 1000
    raw = np.zeros(8 * 3 * n + 1, dtype=np.uint8)[1:]
    x = raw.view(np.float64).reshape(n, 3)
    x[:] = np.random.default_rng(1).normal(size=(n, 3))
    x.flags.writeable = False
    sraw = np.zeros(8 * 4 + 1, dtype=np.uint8)[1:]
    splits = sraw.view(np.float64)
    splits[:] = S3
    vraw = np.zeros(8 * 9 + 3, dtype=np.uint8)[3:]
    table = vraw.view(np.float64).reshape(3, 3)
    table[:] = np.arange(9.0).reshape(3, 3)
    assert not x.flags.aligned and not table.flags.aligned
    assert_same(termview.get_1D_function(x, [2], splits, table[0]),
                ref.get_1D_function(x, [2], splits, table[0]))
    assert_same(termview.get_2D_function(x, [2, 0], splits, splits, table),
                ref.get_2D_function(x, [2, 0], splits, splits, table))


def test_multidimensional_scores_in_1d():
    values = np.arange(12.0).reshape(3, 2, 2)
    x = col(0.5, 1.5, 9.0)
    got = termview.get_1D_function(x, [0], S3, values)
    assert got.shape == (3, 2, 2)
    assert_same(got, ref.get_1D_function(x, [0], S3, values))


@pytest.mark.parametrize("dtype", ["f8", "f4", "i1", "i8", "u8", "?", "f2", "c16", "M8[s]", ">f8"])
def test_result_dtype_is_that_of_scores(dtype):
    values = np.array([0, 1, 2]).astype(dtype)
    for got in (termview.get_1D_function(col(0.0, 1.5, 3.0), [0], S3, values),
                termview.get_2D_function(PAIRS, [0, 1], S2A, np.array([-INF, INF]),
                                         values[:2].reshape(2, 1))):
        assert got.dtype == values.dtype


# ---------------------------------------------------------------------------
# Surface
# ---------------------------------------------------------------------------

SIGNATURES = {
    "get_1D_function": "(inputs, fidx, splits, values, right_inclusive=False)",
    "predict_1D_func": "(fidx, splits, values, right_inclusive=False)",
    "get_2D_function": "(inputs, fidx, splits_v1, splits_v2, values, right_inclusive=False)",
    "predict_2D_func": "(fidx, splits_v1, splits_v2, values, right_inclusive=False)",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_module_function_surface(name):
    fn = getattr(termview, name)
    assert fn.__doc__ is None
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    assert fn.__module__ == "velmora.models.ebm.termview"
    assert pickle.loads(pickle.dumps(fn)) is fn


@pytest.mark.parametrize("call", [
    lambda: termview.get_1D_function(col(1.0), [0], S3),
    lambda: termview.get_1D_function(col(1.0), [0], S3, V3, False, 1),
    lambda: termview.get_1D_function(col(1.0), [0], S3, V3, right=True),
    lambda: termview.get_1D_function(col(1.0), [0], S3, V3, inputs=col(1.0)),
    lambda: termview.predict_1D_func([0], S3),
    lambda: termview.predict_1D_func([0], S3, V3, False, 1),
    lambda: termview.get_2D_function(PAIRS, [0, 1], S2A, S2B),
    lambda: termview.predict_2D_func([0, 1], S2A, S2B, V23, right_inclusive=True, x=1),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("kind", ["1D", "2D"])
def test_wrapper_surface(kind):
    w = (termview.predict_1D_func([0], S3, V3) if kind == "1D"
         else termview.predict_2D_func([0, 1], S2A, S2B, V23))
    qualname = "predict_%s_func.<locals>.wrapper" % kind
    assert w.__name__ == "wrapper" and type(w).__name__ == "wrapper"
    assert w.__qualname__ == qualname and type(w).__qualname__ == qualname
    assert w.__doc__ is None
    assert str(inspect.signature(w)) == "(inputs)"
    assert callable(w)
    assert type(w) not in [v for v in vars(termview).values() if isinstance(v, type)]
    x = PAIRS
    assert_same(w(x), w(inputs=x))
    for bad in [lambda: w(), lambda: w(x, x), lambda: w(x, inputs=x), lambda: w(data=x),
                lambda: w(x, right_inclusive=True)]:
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError):
        type(w)()


def test_two_wrapper_kinds_are_distinct_types():
    w1 = termview.predict_1D_func([0], S3, V3)
    w2 = termview.predict_2D_func([0, 1], S2A, S2B, V23)
    assert type(w1) is not type(w2)
    assert type(w1) is type(termview.predict_1D_func([1], S3, V3))


def test_creation_validates_nothing():
    w = termview.predict_1D_func(None, "splits", object(), right_inclusive=[])
    w2 = termview.predict_2D_func(None, None, None, None)
    with pytest.raises(TypeError):
        w(col(1.0))
    with pytest.raises(TypeError):
        w2(col(1.0))


def test_wrapper_holds_references():
    splits = S3.copy()
    values = V3.copy()
    w = termview.predict_1D_func([0], splits, values)
    x = col(0.5, 1.5, 2.5)
    np.testing.assert_array_equal(w(x), [10, 20, 30])
    values[:] = [1, 2, 3]
    splits[1:3] = [0.0, 1.0]
    np.testing.assert_array_equal(w(x), [2, 3, 3])
    assert w.__reduce__()[1][2] is values
    # visible to the garbage collector, so cycles through the parameters are freed
    assert all(any(r is o for r in gc.get_referents(w)) for o in (splits, values))


@pytest.mark.parametrize("kind", ["1D", "2D"])
def test_wrapper_looks_evaluator_up_on_every_call(kind, monkeypatch):
    calls = []

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return "fake result"

    name = "get_%s_function" % kind
    if kind == "1D":
        params = ([0], S3, V3)
        w = termview.predict_1D_func(*params, right_inclusive=np.bool_(True))
        x = col(1.0)
    else:
        params = ([0, 1], S2A, S2B, V23)
        w = termview.predict_2D_func(*params, right_inclusive=np.bool_(True))
        x = PAIRS
    before = w(x)
    monkeypatch.setattr(termview, name, fake)
    assert w(x) == "fake result"
    (args, kwargs), = calls
    assert args[0] is x and all(a is p for a, p in zip(args[1:], params))
    assert len(args) == 1 + len(params)
    assert list(kwargs) == ["right_inclusive"] and kwargs["right_inclusive"] is np.bool_(True)
    monkeypatch.undo()  # (replacing keeps the namespace order; deleting would not)
    assert_same(w(x), before)


@pytest.mark.parametrize("kind", ["1D", "2D"])
def test_wrapper_pickles(kind, tmp_path):
    if kind == "1D":
        w = termview.predict_1D_func([0], S3, V3, True)
        fn, params = w.__reduce__()
        assert fn is termview.predict_1D_func and params[1] is S3 and params[3] is True
        x = col(0.5, 1.0, 2.0, NAN)
    else:
        w = termview.predict_2D_func([0, 1], S2A, S2B, V23)
        fn, params = w.__reduce__()
        assert fn is termview.predict_2D_func and params[3] is V23 and params[4] is False
        x = PAIRS
    want = w(x)
    copies = [pickle.loads(pickle.dumps(w, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    copies.append(copy.deepcopy(w))
    joblib.dump(w, tmp_path / "w.joblib")
    copies.append(joblib.load(tmp_path / "w.joblib"))
    for c in copies:
        assert type(c) is type(w) and c is not w
        assert_same(c(x), want)


def test_no_input_crashes_the_process():
    """Odd arguments end in an exception or a result, as numpy would have it."""
    odd = [None, 3, "x", [], [[]], np.array(1.0), np.zeros((2, 0)), np.zeros((2, 2, 2)),
           np.array([["a", "b"]]), np.zeros((3, 2), dtype="M8[s]"), object()]
    for inputs in odd + [np.zeros((4, 2))]:
        for splits in odd + [S3]:
            for values in (None, V3, np.array(1.0), [1, 2, 3], V23):
                for fidx in ([0], [5], None, [-3]):
                    assert_same_outcome(
                        outcome(termview.get_1D_function, inputs, fidx, splits, values),
                        outcome(ref.get_1D_function, inputs, fidx, splits, values))
