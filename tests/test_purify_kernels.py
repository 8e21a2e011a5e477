"""purifymd_once, check_md and purifymd of the purification module, checked
against the literal numpy rendering in reference_purify."""

import _thread
import contextlib
import io
import signal
import threading
import warnings

import numpy as np
import pytest
from hypothesis import assume, given, strategies as st
from hypothesis.extra import numpy as hnp
from threadpoolctl import threadpool_limits

import reference_purify as ref
from compare import assert_same, assert_same_outcome, outcome
import velmora.models.xgb2.purify as purify

NAN = np.nan
INF = np.inf
MAT = [[1.0, 3.0], [5.0, 7.0]]
DENS = [[1.0, 0.0], [3.0, 1.0]]


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------

def finite_scale(*arrays):
    s = 1.0
    for a in arrays:
        try:
            v = np.asarray(a, dtype=float)
        except (TypeError, ValueError):
            continue
        v = v[np.isfinite(v)]
        if v.size:
            s = max(s, float(np.max(np.abs(v))))
    return s


def compare(name, make_args, kwargs=None):
    """Runs the module and the reference on fresh arguments from `make_args`
    (so layouts, flags and aliasing are as built): same exception class or
    the same results bit for bit, the same printed measures, and the
    arguments left in the same state, bit for bit (the sweeps sum in numpy's
    order)."""
    kwargs = kwargs or {}
    mine, theirs = make_args(), make_args()
    got = outcome(getattr(purify, name), *mine, **kwargs)
    exp = outcome(getattr(ref, name), *theirs, **kwargs)
    assert_same_outcome(got, exp, name)
    assert_same(mine, theirs, "arguments after the call")
    return got


def marginal_sum(mat, margs):
    """Table plus every marginal broadcast back along the axis it lacks."""
    total = np.array(mat, dtype=float)
    for k, t in enumerate(margs):
        total = total + np.expand_dims(np.asarray(t, float), k)
    return total


class Fresh:
    """Factory of fresh copies of arrays in given layouts (shown in failure
    reports); an entry None stays None."""

    def __init__(self, *specs, as_list=False):
        self.specs, self.as_list = specs, as_list

    def __call__(self):
        out = [None if s is None else relayout(*s) for s in self.specs]
        return out if self.as_list else tuple(out)

    def __repr__(self):
        return "Fresh(%s)" % ", ".join(
            "None" if s is None else "%s as %s %r" % (s[1], s[0].dtype, s[0].tolist())
            for s in self.specs)


def relayout(a, kind):
    """A copy of `a` in the memory layout `kind`."""
    if a.ndim == 0 or kind == "C":
        return a.copy()
    if kind == "F":
        return np.array(a, order="F", copy=True)
    if kind == "reversed":
        idx = (slice(None, None, -1),) * a.ndim
        return a[idx].copy()[idx]
    if kind == "strided":
        big = np.full(tuple(2 * s for s in a.shape), 99.0, dtype=a.dtype)
        idx = (slice(None, None, 2),) * a.ndim
        big[idx] = a
        return big[idx]
    raise ValueError(kind)


# ---------------------------------------------------------------------------
# Strategies
# ---------------------------------------------------------------------------

VALUES = st.floats(-1e3, 1e3, allow_nan=False, allow_infinity=False)


@st.composite
def shapes(draw, max_cells=120):
    ndim = draw(st.integers(1, 4))
    shape = draw(st.lists(st.integers(1, 5), min_size=ndim, max_size=ndim))
    assume(int(np.prod(shape)) <= max_cells)
    return tuple(shape)


@st.composite
def value_tables(draw, shape, special=True):
    mat = draw(hnp.arrays(np.float64, shape, elements=VALUES))
    if special and draw(st.integers(0, 5)) == 0:
        flat = mat.reshape(-1)
        for _ in range(draw(st.integers(1, 2))):
            flat[draw(st.integers(0, flat.size - 1))] = draw(st.sampled_from([NAN, INF, -INF]))
    return mat, draw(st.sampled_from(["C", "C", "F", "reversed", "strided"]))


@st.composite
def density_tables(draw, shape):
    kind = draw(st.sampled_from(["none", "float", "float", "zero-fibre", "int", "uint8",
                                 "bool"]))
    if kind == "none":
        return None
    if kind in ("int", "uint8", "bool"):
        dtype = {"int": np.int64, "uint8": np.uint8, "bool": np.bool_}[kind]
        elements = st.booleans() if kind == "bool" else st.integers(0, 9)
        dens = draw(hnp.arrays(dtype, shape, elements=elements))
    else:
        dens = draw(hnp.arrays(np.float64, shape,
                               elements=st.one_of(st.just(0.0), st.floats(0.0, 10.0))))
    if kind == "zero-fibre" or draw(st.integers(0, 4)) == 0:
        axis = draw(st.integers(0, len(shape) - 1))
        pos = [draw(st.integers(0, s - 1)) for s in shape]
        pos[axis] = slice(None)
        dens[tuple(pos)] = 0
    return dens, draw(st.sampled_from(["C", "F", "reversed", "strided"]))


@st.composite
def carried_marginals(draw, shape):
    """A factory of an empty marginal list or of n carried marginal tables."""
    if draw(st.booleans()):
        return Fresh(as_list=True)
    specs = []
    for k in range(len(shape)):
        sub = shape[:k] + shape[k + 1:]
        specs.append((draw(hnp.arrays(np.float64, sub, elements=VALUES)),
                      draw(st.sampled_from(["C", "reversed", "strided"]))))
    return Fresh(*specs, as_list=True)


@st.composite
def problems(draw, max_cells=120, special=True):
    """(shape, factory of fresh (mat, densities) in the drawn layouts)."""
    shape = draw(shapes(max_cells))
    return shape, Fresh(draw(value_tables(shape, special)), draw(density_tables(shape)))


def densities_args(dens):
    return () if dens is None else (dens,)


# ---------------------------------------------------------------------------
# Worked examples
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("dens, marg0, marg1, table", [
    (None, [3, 5], [-2, 2], [[0, 0], [0, 0]]),
    (np.ones((2, 2)), [3, 5], [-2, 2], [[0, 0], [0, 0]]),
    (np.array(DENS), [4, 7], [-3, 0.75], [[0, -1], [0.25, -0.75]]),
])
def test_single_sweep_examples(dens, marg0, marg1, table):
    mat = np.array(MAT)
    margs, out = purify.purifymd_once(mat, [], *densities_args(dens))
    assert out is mat
    np.testing.assert_array_equal(margs[0], marg0)
    np.testing.assert_array_equal(margs[1], marg1)
    np.testing.assert_array_equal(mat, table)


def test_check_examples():
    mat, dens = np.array(MAT), np.array(DENS)
    m = purify.check_md(mat, dens)
    assert type(m) is np.float64 and m == 7.0
    purify.purifymd_once(mat, [], dens)
    assert purify.check_md(mat, densities=dens) == 0.75
    assert purify.check_md(np.array(MAT)) == 6.0
    assert purify.check_md(np.array([1.0, 2.0, 6.0]), np.array([1.0, 1.0, 2.0])) == 3.75


def test_iterated_example(capsys):
    mat = np.array(MAT)
    margs, out = purify.purifymd(mat, [], np.array(DENS), tol=1e-5, verbose=True)
    assert capsys.readouterr().out.splitlines() == [
        "7.0", "0.75", "0.046875", "0.0029296875", "0.00018310546875",
        "1.1444091796875e-05", "7.152557373046875e-07"]
    assert out is mat
    np.testing.assert_allclose(margs[0], [4.2, 6.2], atol=1e-5)
    np.testing.assert_allclose(margs[1], [-3.2, 0.8], atol=1e-5)
    assert np.all(np.abs(mat) < 1e-6)
    np.testing.assert_allclose(marginal_sum(mat, margs), MAT, rtol=0, atol=1e-12)


def test_iterated_without_densities(capsys):
    mat = np.array(MAT)
    margs, _ = purify.purifymd(mat, [], verbose=True)
    assert capsys.readouterr().out.splitlines() == ["6.0", "0.0"]
    np.testing.assert_array_equal(margs[0], [3, 5])
    np.testing.assert_array_equal(margs[1], [-2, 2])
    np.testing.assert_array_equal(mat, np.zeros((2, 2)))


def test_pure_table_and_quiet_run(capsys):
    mat = np.array([[1.0, -1.0], [-1.0, 1.0]])
    margs, _ = purify.purifymd(mat, [], verbose=1)
    assert capsys.readouterr().out == "0.0\n"
    assert all(not t.any() for t in margs)
    purify.purifymd(np.array(MAT), [], np.array(DENS))
    assert capsys.readouterr().out == ""


def test_verbose_goes_through_sys_stdout():
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        purify.purifymd(np.array(MAT), [], np.array(DENS), verbose=True)
    assert out.getvalue().splitlines()[0] == "7.0"
    assert len(out.getvalue().splitlines()) == 7


def test_one_dimensional_tables():
    vec = np.array([1.0, 2.0, 6.0])
    margs, _ = purify.purifymd_once(vec, [], np.array([1.0, 1.0, 2.0]))
    assert len(margs) == 1 and margs[0].shape == () and margs[0] == 3.75
    np.testing.assert_allclose(vec, [-2.75, -1.75, 2.25])
    assert purify.check_md(vec, np.array([1.0, 1.0, 2.0])) == 0.0


# ---------------------------------------------------------------------------
# Returned objects and in-place changes
# ---------------------------------------------------------------------------

def test_returned_objects():
    mat, dens = np.array(MAT), np.array(DENS)
    empty = []
    margs, out = purify.purifymd_once(mat, empty, dens)
    assert empty == [] and margs is not empty and out is mat
    tables = list(margs)
    again, out = purify.purifymd_once(mat, margs, dens)
    assert again is margs and all(a is b for a, b in zip(again, tables)) and out is mat

    dens_before = dens.copy()
    table = np.array(MAT)
    purify.check_md(table, dens)
    np.testing.assert_array_equal(table, MAT)
    np.testing.assert_array_equal(dens, dens_before)
    assert purify.check_md(np.array([[NAN, 1.0], [2.0, 3.0]])) == -INF
    assert type(purify.check_md(np.full((2, 2), NAN))) is float

    passed = [np.full(2, 9.0), np.full(2, 9.0)]
    result, out = purify.purifymd(table, passed, dens)
    assert result is not passed and out is table
    assert all(t is not p for t, p in zip(result, passed))
    np.testing.assert_array_equal(passed, np.full((2, 2), 9.0))
    np.testing.assert_allclose(result[0], [4.2, 6.2], atol=1e-5)


# ---------------------------------------------------------------------------
# Against the reference
# ---------------------------------------------------------------------------

@given(st.data())
def test_single_sweep_matches_reference(data):
    shape, make = data.draw(problems())
    make_margs = data.draw(carried_marginals(shape))

    def args():
        mat, dens = make()
        return (mat, make_margs()) + densities_args(dens)
    compare("purifymd_once", args)


@given(problems())
def test_check_matches_reference(problem):
    _, make = problem

    def args():
        mat, dens = make()
        return (mat,) + densities_args(dens)
    compare("check_md", args)


@given(problems(max_cells=48), st.sampled_from([1e-3, 1e-5, 1e-8]))
def test_iterated_matches_reference(problem, tol):
    # Bit for bit, so every stopping decision (m < tol, no new minimum) and
    # every printed measure is numpy's too.
    _, make = problem

    def args():
        fresh, fresh_dens = make()
        return (fresh, []) + densities_args(fresh_dens)
    compare("purifymd", args, {"tol": tol, "verbose": True})


@given(st.data())
def test_sweep_preserves_table_plus_marginals(data):
    shape, make = data.draw(problems(special=False))
    mat, dens = make()
    margs = data.draw(carried_marginals(shape))()
    before = marginal_sum(mat, margs)
    scale = finite_scale(mat, *margs)
    out_margs, out = purify.purifymd_once(mat, margs, *densities_args(dens))
    np.testing.assert_allclose(marginal_sum(out, out_margs), before, rtol=0, atol=1e-12 * scale)
    if margs:
        assert out_margs is margs
    # The last axis is centred by the sweep.
    assert purify.check_md(out, dens) >= 0


@given(problems(max_cells=80, special=False), st.sampled_from([1e-3, 1e-6, 0.0]))
def test_iterated_preserves_table_and_matches_own_loop(problem, tol):
    _, make = problem
    mat, dens = make()
    entry = mat.copy()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            margs, res = purify.purifymd(mat, [], dens, tol=tol, verbose=True)
    np.testing.assert_allclose(marginal_sum(res, margs), entry, rtol=0,
                               atol=1e-10 * finite_scale(entry))
    # The same loop written with the module's own sweep and check gives
    # bit-identical tables and measures.
    loop_mat = entry.copy()
    loop_margs, lines, best, stall = [], [], None, 0
    w = np.ones_like(loop_mat) if dens is None else dens
    while True:
        m = purify.check_md(loop_mat, w)
        lines.append(repr(float(m)))
        if m < tol:
            break
        if best is None or m < best:
            best, stall = m, 0
        else:
            stall += 1
            if stall >= ref.STALL_SWEEPS:
                break
        loop_margs, loop_mat = purify.purifymd_once(loop_mat, loop_margs, w)
    assert out.getvalue().split() == lines
    assert_same(res, loop_mat)
    assert_same(margs, loop_margs or margs)
    stalled = [c for c in caught if issubclass(c.category, RuntimeWarning)]
    assert len(stalled) == (1 if tol > 0 and float(lines[-1]) >= tol else 0)


def test_omitted_densities_equal_ones():
    rng = np.random.default_rng(3)
    mat = rng.normal(size=(7, 5, 3))
    a = purify.purifymd(mat.copy(), [], tol=1e-9)
    b = purify.purifymd(mat.copy(), [], np.ones_like(mat), tol=1e-9)
    assert_same(a, b)
    assert purify.check_md(mat) == purify.check_md(mat, np.ones(mat.shape, dtype=np.int32))


# Large enough to be shared between threads: along the rows of one block too
# (1100 x 600: five pieces of numpy's summation tree; 9000 x 40: two of
# numpy 1.x's reduction chunks), the tree's blocks themselves cut by their
# running sums (1024 x 1024: into 2 and 4 on 3 and 8 threads; 256 x 4096:
# into 8, two tiles of columns).
@pytest.mark.parametrize("shape", [(600, 500), (70, 70, 60), (5, 70000), (1100, 600), (9000, 40),
                                   (1024, 1024), (256, 4096)])
def test_results_do_not_depend_on_thread_count(shape):
    rng = np.random.default_rng(11)
    mat = rng.normal(size=shape)
    dens = rng.integers(0, 4, size=shape).astype(float)
    results = []
    for threads in (1, 3, 8):
        with threadpool_limits(threads):
            m = mat.copy()
            once = purify.purifymd_once(m, [], dens)
            check = purify.check_md(m, dens)
            it = purify.purifymd(mat.copy(), [], dens, tol=1e-9)
        results.append([once[1], *once[0], check, it[1], *it[0]])
    for other in results[1:]:
        assert_same(other, results[0])
    # purifymd's loop (a sweep and the next check in one pass) against the
    # sweeps and checks called one by one
    loop, margs, sweeps = mat.copy(), [], 0
    while purify.check_md(loop, dens) >= 1e-9:
        margs, loop = purify.purifymd_once(loop, margs, dens)
        sweeps += 1
    assert sweeps >= 2
    assert_same([loop, *margs], results[0][-1 - len(shape):])


# ---------------------------------------------------------------------------
# Inputs handed to numpy: other dtypes, layouts, shapes and argument kinds
# ---------------------------------------------------------------------------

def _unaligned(values):
    values = np.asarray(values, dtype=float)
    buf = bytearray(values.nbytes + 1)
    out = np.ndarray(values.shape, dtype=float, buffer=buf, offset=1)
    out[...] = values
    return out


def _readonly(a):
    a = np.array(a, dtype=float)
    a.flags.writeable = False
    return a


def _aliased_marginals():
    # Marginal table 0 is column 1 of the table: the literal order of updates
    # changes the second fibre before it is averaged.
    mat = np.array([[1.0, 2.0], [4.0, 8.0]])
    return mat, [mat[:, 1], np.zeros(2)]


def _self_densities(transposed):
    mat = np.array([[1.0, 2.0], [4.0, 8.0]])
    return mat, [], (mat.T if transposed else mat)


def _self_overlapping():
    # Cells (0, 1) and (1, 0) are the same memory.
    base = np.array([1.0, 2.0, 4.0])
    return np.lib.stride_tricks.as_strided(base, shape=(2, 2), strides=(8, 8)), [], None


def _matrix():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.matrix(M23), []


M23 = np.arange(6.0).reshape(2, 3) ** 2
D23 = np.array([[1.0, 0.0, 2.0], [3.0, 1.0, 0.0]])

DELEGATED = {
    "float32 table": lambda: (M23.astype(np.float32), [], D23),
    "float32 no densities": lambda: (M23.astype(np.float32), []),
    "int table": lambda: (np.array([[1, 4], [2, 9]]), [], np.ones((2, 2))),
    "object table": lambda: (M23.astype(object), [], D23),
    "nested list table": lambda: (M23.tolist(), [], D23),
    "list table, given marginals": lambda: (M23.tolist(), [np.zeros(3), np.zeros(2)]),
    "0-d table": lambda: (np.array(2.5), [], np.array(1.0)),
    "empty axis": lambda: (np.zeros((0, 3)), []),
    "empty vector": lambda: (np.zeros(0), []),
    "big-endian table": lambda: (M23.astype(">f8"), [], D23),
    "unaligned table": lambda: (_unaligned(M23), [], D23),
    "read-only table": lambda: (_readonly(M23), [], D23),
    "self-overlapping table": _self_overlapping,
    "matrix table": _matrix,
    "densities transposed shape": lambda: (M23.copy(), [], D23.T.copy()),
    "densities too short": lambda: (M23.copy(), [], np.ones(2)),
    "densities extra axis": lambda: (M23.copy(), [], D23[..., None]),
    "densities broadcastable": lambda: (M23.copy(), [], np.ones((1, 3))),
    "densities list": lambda: (M23.copy(), [], D23.tolist()),
    "densities float32": lambda: (M23.copy(), [], D23.astype(np.float32)),
    "densities float16": lambda: (M23.copy(), [], D23.astype(np.float16)),
    "densities huge ints": lambda: (M23.copy(), [], np.array([[2**62, 2**62, 1], [2**62, 1, 1]])),
    "densities negative": lambda: (M23.copy(), [], np.array([[1.0, -1.0, 2.0], [-1.0, 1.0, 0.5]])),
    "densities big-endian": lambda: (M23.copy(), [], D23.astype(">f8")),
    "densities are the table": lambda: _self_densities(False),
    "densities are the transposed table": lambda: _self_densities(True),
    "too many marginals": lambda: (M23.copy(), [np.zeros(3), np.zeros(2), np.zeros(2)], D23),
    "one marginal": lambda: (M23.copy(), [np.zeros(3)], D23),
    "marginal wrong shape": lambda: (M23.copy(), [np.zeros(2), np.zeros(3)], D23),
    "marginal float32": lambda: (M23.copy(), [np.zeros(3, np.float32), np.zeros(2)], D23),
    "marginal int": lambda: (M23.copy(), [np.zeros(3, int), np.zeros(2, int)], D23),
    "marginal read-only": lambda: (M23.copy(), [_readonly(np.zeros(3)), np.zeros(2)], D23),
    "marginal aliases table": _aliased_marginals,
    "marginals as tuple": lambda: (M23.copy(), (np.zeros(3), np.zeros(2)), D23),
    "marginal 2-d for vector": lambda: (np.array([1.0, 2.0]), [np.zeros((1, 1))]),
}


@pytest.mark.parametrize("case", sorted(DELEGATED))
def test_delegated_inputs_match_reference(case):
    make = DELEGATED[case]
    compare("purifymd_once", make)
    compare("check_md", lambda: (lambda a: (a[0],) + tuple(a[2:]))(make()))
    compare("purifymd", lambda: (lambda a: (a[0], []) + tuple(a[2:]))(make()), {"verbose": True})


@pytest.mark.parametrize("kwargs", [
    {"tol": "0.1"}, {"tol": None}, {"tol": np.float32(1e-3)}, {"tol": 10**400},
    {"tol": np.array([1.0, 1.0])}, {"tol": True}, {"tol": 2}, {"tol": 2**60},
    {"verbose": np.array([1, 1])}, {"verbose": "yes"}, {"verbose": 0},
])
def test_odd_tolerance_and_verbose_match_reference(kwargs):
    compare("purifymd", lambda: (M23.copy(), [], D23), kwargs)


def test_argument_binding():
    with pytest.raises(TypeError, match=r"purifymd_once\(\) missing 1 required positional"):
        purify.purifymd_once(M23)
    with pytest.raises(TypeError, match="unexpected keyword argument 'tolerance'"):
        purify.purifymd(M23, [], tolerance=1)
    with pytest.raises(TypeError, match="multiple values for argument 'mat'"):
        purify.check_md(M23, mat=M23)
    margs, out = purify.purifymd(mat=M23.copy(), marg_int_list=[], densities=D23, tol=1e-3)
    assert len(margs) == 2


# ---------------------------------------------------------------------------
# Runs that cannot reach the tolerance end
# ---------------------------------------------------------------------------

def _large_magnitude():
    rng = np.random.default_rng(5)
    return rng.normal(scale=1e12, size=(12, 9)), rng.uniform(0.5, 2.0, size=(12, 9))


@pytest.mark.parametrize("make, tol, warns", [
    (lambda: (np.array(MAT), None), 0.0, False),
    (lambda: (np.array(MAT), np.array(DENS)), 0.0, False),
    (lambda: (np.array(MAT), None), -1.0, False),
    (lambda: (np.array(MAT), np.array(DENS)), NAN, False),
    (_large_magnitude, 1e-5, True),
    (lambda: (_large_magnitude()[0].astype(np.float32), None), 1e-5, True),
    (lambda: (_large_magnitude()[0][:4, :3].astype(object), None), 1e-5, True),
    (lambda: (np.full((3, 4), 1e300) * np.arange(1, 13).reshape(3, 4), None), 1e-5, True),
])
def test_runs_that_cannot_reach_tol_end(make, tol, warns):
    mat, dens = make()
    entry = np.array(mat, dtype=float)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        margs, out = purify.purifymd(mat, [], dens, tol=tol)
    got = [c for c in caught if issubclass(c.category, RuntimeWarning)]
    assert len(got) == (1 if warns else 0)
    if warns:
        assert "no new minimum" in str(got[0].message)
    assert out is mat
    total = marginal_sum(out, margs)
    finite = np.isfinite(total)
    rtol = 1e-4 if np.asarray(mat).dtype == np.float32 else 1e-9
    np.testing.assert_allclose(total[finite], entry[finite], rtol=rtol)


def test_stalled_run_matches_reference_warning():
    mat, dens = _large_magnitude()
    with pytest.warns(RuntimeWarning, match="still not below tol=1e-05"):
        ref.purifymd(mat.copy(), [], dens)
    with pytest.warns(RuntimeWarning, match="still not below tol=1e-05"):
        purify.purifymd(mat.copy(), [], dens)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            purify.purifymd(mat, [], dens)
    assert np.all(np.isfinite(mat))


@pytest.mark.parametrize("mat", [
    np.full((3, 2), NAN),
    np.array([[NAN, 1.0], [2.0, 3.0]]),
    np.array([INF, 1.0, 2.0]),
])
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_nan_tables_return_at_once(mat):
    entry = mat.copy()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        margs, res = purify.purifymd(mat, [], verbose=True, tol=1e-5)
    assert out.getvalue().splitlines()[-1] == "-inf"
    if not np.isnan(entry).any():  # [inf, 1, 2]: measure inf, then NaN after a sweep
        assert len(out.getvalue().splitlines()) == 2
    else:
        assert out.getvalue() == "-inf\n"
        np.testing.assert_array_equal(res, entry)
        assert all(not np.any(t) for t in margs)


def test_keyboard_interrupt_stops_a_long_run():
    # Nearly degenerate weights: every sweep improves the measure a little,
    # so without a signal the run lasts for many seconds.
    # A runner started with SIGINT ignored (a shell's background job) passes
    # that on, and then interrupt_main does nothing: take SIGINT Python's way.
    mat = np.array(MAT)
    dens = np.array([[1.0, 1e-5], [1e-5, 1.0]])
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            purify.purifymd(mat, [], dens, tol=0.0)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, before)
    assert np.all(np.isfinite(mat)) and not np.array_equal(mat, MAT)
