"""numpy's floating-point semantics on the compiled fast paths.

Every case runs the compiled function and the literal numpy rendering
(tests/reference_*.py) on independent copies of the same arguments, under each
np.errstate mode, and compares what a caller can see: the result bit for bit
(sign of zero included, NaN equal to NaN), the arguments after the call, the
RuntimeWarnings (category and message, in order, every one), the
FloatingPointError and its message, the errcall calls, what the log object
received, and what was printed.
"""

import contextlib
import copy
import io
import warnings

import numpy as np
import pytest
from hypothesis import assume, given, strategies as st

import reference_driver as RD
import reference_purify as RP
from compare import LineBudget, LongRun
from ebm_fixture import make_ebm, numerical
from reference_local_global import ref_get_global_effects, ref_local_feature_explain
from velmora.models.ebm import termview
from velmora.models.xgb2 import purify

INF = np.inf

# numpy's "print" mode writes through C stdio, out of reach of redirect_stdout.
MODES = ["ignore", "warn", "raise", "call", "log", "warnings-as-errors"]
NUMPY_DEFAULTS = {"divide": "warn", "over": "warn", "under": "ignore", "invalid": "warn"}


# ----------------------------------------------------------------- helpers

class _Log:
    def __init__(self):
        self.lines = []

    def write(self, text):
        self.lines.append(text)


def observe(fn, make_args, mode):
    """What a caller sees of fn(*make_args()) under errstate `mode`."""
    args = make_args()
    seen = {"calls": [], "log": []}
    out = io.StringIO()
    log = _Log()
    errcall = {"call": lambda kind, flag: seen["calls"].append((kind, flag)),
               "log": log}.get(mode)
    state = "warn" if mode == "warnings-as-errors" else mode
    # "default": numpy's own defaults, underflow ignored
    errstate = NUMPY_DEFAULTS if mode == "default" else {"all": state}
    old_call = np.seterrcall(errcall) if errcall is not None else None
    try:
        with warnings.catch_warnings(record=True) as caught, np.errstate(**errstate), \
                contextlib.redirect_stdout(out):
            warnings.simplefilter("error" if mode == "warnings-as-errors" else "always")
            try:
                seen["result"] = ("ok", fn(*args))
            except (FloatingPointError, RuntimeWarning) as exc:
                seen["result"] = ("err", type(exc), str(exc))
    finally:
        if errcall is not None:
            np.seterrcall(old_call)
    seen["warnings"] = [(w.category, str(w.message)) for w in caught]
    seen["log"] = log.lines
    seen["printed"] = out.getvalue()
    seen["args"] = args
    return seen


def same_bits(a, b, path):
    if a is b:
        return
    if isinstance(b, np.ndarray):
        assert isinstance(a, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape, path
        if b.dtype.kind == "f":
            nan_a, nan_b = np.isnan(a), np.isnan(b)
            assert np.array_equal(nan_a, nan_b), path
            assert a[~nan_a].tobytes() == b[~nan_b].tobytes(), (path, a, b)
        else:
            assert np.array_equal(a, b), path
    elif isinstance(b, dict):
        assert isinstance(a, dict) and list(a) == list(b), path
        for k in b:
            same_bits(a[k], b[k], "%s[%r]" % (path, k))
    elif isinstance(b, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), path
        for i, (u, v) in enumerate(zip(a, b)):
            same_bits(u, v, "%s[%d]" % (path, i))
    elif isinstance(b, (float, np.floating)):
        assert type(a) is type(b), (path, type(a), type(b))
        assert (a != a and b != b) or np.float64(a).tobytes() == np.float64(b).tobytes(), \
            (path, a, b)
    elif callable(b):
        return
    elif hasattr(b, "__dict__"):  # an explainer: its attributes, in any order of setting
        assert type(a) is type(b), path
        same_bits(dict(sorted(vars(a).items())), dict(sorted(vars(b).items())), path + ".")
    else:
        assert a == b, (path, a, b)


def assert_same_observation(got, want):
    assert got["result"][0] == want["result"][0], (got["result"], want["result"])
    if want["result"][0] == "err":
        assert got["result"][1:] == want["result"][1:]
    else:
        same_bits(got["result"][1], want["result"][1], "result")
    for key in ("warnings", "calls", "log", "printed"):
        assert got[key] == want[key], (key, got[key], want[key])
    same_bits(got["args"], want["args"], "arguments after the call")


def differential(native, reference, make_args, mode):
    got = observe(native, make_args, mode)
    want = observe(reference, make_args, mode)
    assert_same_observation(got, want)
    return want


def reported(obs):
    """Whether numpy had anything to say in this observation."""
    return obs["result"][0] == "err" or obs["warnings"] or obs["calls"] or obs["log"]


# ------------------------------------------------ purification: hostile cases

def a(rows):
    return np.array(rows, dtype=float)


# (name, function name, make_args); every case makes numpy report something.
PURIFY_CASES = [
    ("inf - inf in the sweep", "purifymd_once",
     lambda: (a([[INF, 1.0], [1.0, 2.0]]), [], np.ones((2, 2)))),
    ("inf - inf, no densities", "purifymd_once",
     lambda: (a([[INF, 1.0], [1.0, 2.0]]), [])),
    ("overflow in the sums", "check_md",
     lambda: (a([[1e308, 1e308], [1e308, -1e308]]), None)),
    ("overflow in the weighted products", "check_md",
     lambda: (a([[1e308, 1.0], [2.0, 3.0]]), a([[10.0, 1.0], [1.0, 1.0]]))),
    ("overflow then purification", "purifymd",
     lambda: (a([[1e308, 1e308], [1e308, -1e308]]), [])),
    ("overflow in the marginal update", "purifymd_once",
     lambda: (a([[1e308, 1e308], [1.0, 2.0]]), [a([1.7e308, 1.7e308]), a([0.0, 0.0])], None)),
    ("underflow of a weighted product", "check_md",
     lambda: (a([[1e-300, 1.0], [2.0, 3.0]]), a([[1e-20, 1.0], [1.0, 1.0]]))),
    ("underflow of a mean", "purifymd_once",
     lambda: (a([5e-324, 0.0, 0.0]), [])),
    ("overflow in the weight sums, several sweeps", "purifymd",
     lambda: (a([[1e-10, 2e-10, 5.0], [1.0, 3.0, 4.0]]), [],
              a([[1e308, 1e308, 1.0], [1.0, 2.0, 1.0]]), 1e-12)),
    ("a NaN in the table", "purifymd",
     lambda: (a([[np.nan, 1.0], [1.0, 2.0]]), [])),
    ("inf in a 3-D table, F order", "purifymd_once",
     lambda: (np.asfortranarray(np.arange(24.0).reshape(2, 3, 4) * [1, INF, 1, 1]), [])),
    # the sweeps change the densities: no weight sums kept from one check to the next
    ("the table its own densities, overflow", "purifymd",
     lambda: (lambda m: (m, [], m, 1e-6))(a([[1.0, 2.0, 3.0], [4.0, 1e308, 5.0]]))),
]


def _fn(module, name):
    return getattr(module, name)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name,fn,make", PURIFY_CASES, ids=[c[0] for c in PURIFY_CASES])
def test_purification_reports_as_numpy(name, fn, make, mode):
    want = differential(_fn(purify, fn), _fn(RP, fn), make, mode)
    if mode not in ("ignore",) and name.split()[0] != "a":
        # the cases are made to make numpy speak (underflow is numpy's "ignore"
        # only by default; here every category has the mode under test)
        assert reported(want), name


def test_default_errstate_warns_with_numpys_message():
    t = a([[INF, 1.0], [1.0, 2.0]])
    seen = []
    for fn in (purify.purifymd_once, RP.purifymd_once):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fn(t.copy(), [], np.ones((2, 2)))
        seen.append([(w.category, str(w.message)) for w in caught])
    # One warning per fibre subtraction that meets inf - inf (both axes).
    assert seen[0] == seen[1] == \
        [(RuntimeWarning, "invalid value encountered in subtract")] * 2


def test_raise_leaves_the_table_as_numpy_leaves_it():
    t_native, t_ref = a([[INF, 1.0], [1.0, 2.0]]), a([[INF, 1.0], [1.0, 2.0]])
    margs_native, margs_ref = [a([0.0, 0.0]), a([0.0, 0.0])], [a([0.0, 0.0]), a([0.0, 0.0])]
    with np.errstate(all="raise"):
        with pytest.raises(FloatingPointError, match="invalid value encountered in subtract"):
            purify.purifymd_once(t_native, margs_native, np.ones((2, 2)))
        with pytest.raises(FloatingPointError):
            RP.purifymd_once(t_ref, margs_ref, np.ones((2, 2)))
    same_bits(t_native, t_ref, "table")
    same_bits(margs_native, margs_ref, "marginals")
    assert np.isnan(t_native[0, 0]) and t_native[1, 0] == -INF  # numpy finished the fibre


# ------------------------------------------- purification: numpy's sum order

def test_fibre_average_is_numpys_to_the_last_bit():
    v, w = a([-0.8, 0.7, 0.6, -1.6]), a([3.0, 1, 2, 2])
    assert purify.check_md(v, w) == RP.check_md(v, w) == 0.4625000000000001


def test_a_measure_at_tol_takes_numpys_decision():
    v, w = a([-0.8, 0.7, 0.6, -1.6]), a([3.0, 1, 2, 2])
    make = lambda: (v.copy(), [], w, 0.4625000000000001, True)  # noqa: E731
    want = differential(purify.purifymd, RP.purifymd, make, "warn")
    assert len(want["printed"].split()) == 2


def test_printed_measures_of_a_random_table():
    rng = np.random.default_rng(0)
    mat = rng.standard_normal((5, 7))
    make = lambda: (mat.copy(), [], None, 1e-12, True)  # noqa: E731
    differential(purify.purifymd, RP.purifymd, make, "warn")


@pytest.mark.parametrize("mat,dens", [
    (a([1.0, 2, 3, 4]), a([1.0, 0, -1, 1e-300])),                      # sum 1e-300 > 0
    (np.arange(1.0, 10.0).reshape(9, 1), a([[1e16], [1], [1], [1], [1], [1], [1], [1], [-1e16]])),
    (a([[1.0, 2.0], [3.0, 4.0]]), a([[1.0, -1.0], [-1.0, 1.0]])),       # sums of exactly 0
])
@pytest.mark.parametrize("fn", ["check_md", "purifymd_once", "purifymd"])
def test_weights_that_cancel(mat, dens, fn):
    if fn == "check_md":
        make = lambda: (mat.copy(), dens.copy())  # noqa: E731
    elif fn == "purifymd_once":
        make = lambda: (mat.copy(), [], dens.copy())  # noqa: E731
    else:
        make = lambda: (mat.copy(), [], dens.copy(), 1e-3, True)  # noqa: E731
    differential(_fn(purify, fn), _fn(RP, fn), make, "warn")


LAYOUT = st.sampled_from(["C", "F", "reversed", "step"])


def _laid_out(x, layout):
    if layout == "F":
        return np.asfortranarray(x)
    if layout == "reversed":
        return x[tuple(slice(None, None, -1) for _ in x.shape)].copy()[
            tuple(slice(None, None, -1) for _ in x.shape)]
    if layout == "step":
        big = np.zeros([2 * s for s in x.shape])
        view = big[tuple(slice(None, None, 2) for _ in x.shape)]
        view[...] = x
        return view
    return np.ascontiguousarray(x)


@st.composite
def tables(draw, max_cells=2500):
    shape = tuple(draw(st.lists(st.sampled_from([1, 2, 3, 7, 8, 9, 17, 130]), min_size=1,
                                max_size=3).filter(lambda s: int(np.prod(s)) <= max_cells)))
    seed = draw(st.integers(0, 2 ** 32 - 1))
    rng = np.random.default_rng(seed)
    scale = draw(st.sampled_from([1.0, 1e150, 1e300]))
    with np.errstate(over="ignore"):  # huge scales may overflow to inf: wanted cases
        mat = rng.standard_normal(shape) * np.exp2(rng.integers(-30, 30, shape)) * scale
    kind = draw(st.sampled_from(["none", "positive", "signed", "counts"]))
    if kind == "none":
        dens = None
    elif kind == "positive":
        dens = rng.random(shape) * 10
    elif kind == "signed":
        dens = rng.standard_normal(shape) * np.exp2(rng.integers(-40, 40, shape))
    else:
        dens = rng.integers(0, 3, shape).astype(float)
    mat = _laid_out(mat, draw(LAYOUT))
    if dens is not None:
        dens = _laid_out(dens, draw(LAYOUT))
    return mat, dens


def _copy(x):
    """A copy with the same memory layout (strides) as x."""
    if x is None:
        return None
    if x.flags.c_contiguous:
        return x.copy(order="C")
    if x.flags.f_contiguous:
        return x.copy(order="F")
    return _laid_out(np.array(x), "step")


@given(tables(), st.sampled_from(["warn", "raise", "ignore"]))
def test_sweep_and_check_are_numpys_bit_for_bit(case, mode):
    mat, dens = case
    differential(purify.purifymd_once, RP.purifymd_once, lambda: (_copy(mat), [], _copy(dens)),
                 mode)
    differential(purify.check_md, RP.check_md, lambda: (_copy(mat), _copy(dens)), mode)


def _short_run(mat, dens, tol, limit=150):
    """Whether the compiled loop ends within `limit` sweeps (a measure that
    keeps falling is never cut short, and the reference runs in Python)."""
    try:
        with np.errstate(all="ignore"), warnings.catch_warnings(), \
                contextlib.redirect_stdout(LineBudget(limit)):
            warnings.simplefilter("ignore")
            purify.purifymd(_copy(mat), [], _copy(dens), tol, True)
    except LongRun:
        return False
    return True


# Small tables, short runs: the reference loop runs in Python.  Under numpy's
# defaults (underflow ignored) the compiled loop copies the table for numpy
# only where it cannot rule out a flag that numpy reports.
@given(tables(max_cells=400), st.sampled_from(["warn", "default"]))
def test_purification_is_numpys_bit_for_bit(case, mode):
    mat, dens = case
    if dens is not None:
        dens = np.abs(dens) + 0.5  # weights bounded away from 0: few sweeps
    tol = 1e-6 * float(np.max(np.abs(mat)))
    assume(_short_run(mat, dens, tol))
    differential(purify.purifymd, RP.purifymd, lambda: (_copy(mat), [], _copy(dens), tol, True),
                 mode)


# Tables that the passes share among threads (2^18 cells), with few fibres
# for the reference loop to visit.
BIG = (128, 2048)


def _scaled(scale, wscale, zero=0.0, shape=BIG):
    rng = np.random.default_rng(7)
    mat = rng.standard_normal(shape) * scale
    dens = rng.uniform(0.5, 1.5, shape) * wscale
    dens[0, :3] = zero
    return mat, dens


def _one_overflow():
    """Moderate values but for one column, whose first sweep overflows."""
    mat, dens = _scaled(1.0, 1.0)
    mat[:2, 5], dens[1, 5] = [1.7e308, -1.7e308], 1e-10
    dens[2:, 5] = 0.0
    return mat, dens


# Tables near the ends of the double range, under numpy's defaults: the
# compiled loop proves sweeps free of overflow from the first check's bounds
# on table and weights, copies the table for numpy once it no longer can
# (after a few sweeps at 1e295, at once for larger values or weights), and
# hands over to numpy from that copy when a flag comes.
@pytest.mark.parametrize("case,tol", [
    (lambda: _scaled(1e295, 1.0), 1e281),     # copied part-way, no flag
    (lambda: _scaled(1e295, 1e12), 1e281),    # overflow in the first check
    (_one_overflow, 1e-3),                    # copied at once, overflow in the first sweep
    (lambda: _scaled(1e-300, 1e-10), 1e-314), # underflow, ignored
    (lambda: _scaled(1.0, -1.0), 1e-6),       # negative weights
    (lambda: _scaled(1e295, 1.0, -0.0), 1e281),  # weights of -0.0: copied at once
    (lambda: _scaled(1.0, 1e-170), 1e-6),     # weight sums below the bound's range
    (lambda: _scaled(1.0, 0.0), 1e-6),        # no weight: plain means
], ids=["copied-late", "overflow-check", "overflow-sweep", "underflow", "negative",
        "negative-zero", "tiny", "zero"])
def test_purification_near_the_ends_of_the_range(case, tol):
    mat, dens = case()
    differential(purify.purifymd, RP.purifymd, lambda: (mat.copy(), [], dens.copy(), tol, True),
                 "default")


class _ChangesErrstate(io.StringIO):
    """Standard output whose `line`-th line makes numpy report underflow."""

    def __init__(self, line, under):
        super().__init__()
        self.line, self.under = line, under

    def write(self, text):
        n = super().write(text)
        if "\n" in text and self.getvalue().count("\n") == self.line:
            np.seterr(under=self.under)
        return n


# Python code that the loop runs (here: printing) may make numpy report on
# underflow part-way through a run; numpy then takes over from the table as
# it was at that check ("call": its errcall turns underflow off again, and
# the run goes on to the end).
@pytest.mark.parametrize("line", [1, 3])
@pytest.mark.parametrize("under", ["raise", "call"])
def test_an_errstate_changed_while_purifying(line, under):
    mat, dens = _scaled(1e-300, 1e-10)  # products below the normal range

    def run(fn):
        m, calls = mat.copy(), []

        def errcall(kind, flag):
            calls.append(kind)
            np.seterr(under="ignore")

        out = _ChangesErrstate(line, under)
        old = np.seterrcall(errcall)
        try:
            with np.errstate(**NUMPY_DEFAULTS), contextlib.redirect_stdout(out):
                try:
                    result = ("ok", fn(m, [], dens.copy(), 1e-312, True))
                except FloatingPointError as exc:
                    result = ("err", str(exc))
        finally:
            np.seterrcall(old)
        return result, m, out.getvalue(), calls

    got, want = run(purify.purifymd), run(RP.purifymd)
    assert want[2].count("\n") >= line and (want[0][0] == "err" or want[3])
    assert got[0][0] == want[0][0] and got[2:] == want[2:]
    if want[0][0] == "ok":
        same_bits(got[0][1], want[0][1], "result")
    same_bits(got[1], want[1], "table after the call")


# ------------------------------- purification: a few fibres that numpy reports on
#
# A step whose fast pass raises a flag numpy acts on is done again fibre by
# fibre, numpy redoing just the fibres it reports on; the rest of the call
# stays on the C++ passes.  Tables large enough for several tiles and
# threads, the reporting fibre at the first, a middle or the last place.

SUBNORMAL = 5e-320


def _smooth(shape, seed=1):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(shape), rng.uniform(0.5, 1.5, shape)


def _hostile(shape, where, kind):
    """A table and densities with one cell that makes numpy report: a
    subnormal density (underflow of the product), a huge value with a weight
    above 1 (overflow of the product), an infinite value (inf - inf in the
    sweep), a subnormal value in an unweighted table (underflow of the
    mean), a subnormal density next to an infinite value, or a subnormal
    density and a cell whose product with its (normal) density underflows
    only once a sweep has moved its value off 0, so that other fibres start
    to report on later steps, subnormal densities in two rows eight apart
    (summed down the columns side by side) and in other columns, or a
    subnormal density beside fibres whose weights are all zero (plain
    means)."""
    mat, dens = _smooth(shape)
    cell = {"first": (0,) * len(shape), "last": tuple(s - 1 for s in shape),
            "middle": tuple(s // 2 for s in shape)}[where]
    if kind == "subnormal density":
        dens[cell] = SUBNORMAL
    elif kind == "overflow":
        mat[cell], dens[cell] = 1e308, 4.0
    elif kind == "inf":
        mat[cell] = INF
    elif kind == "subnormal mean":
        mat[...] = 0.0
        mat[cell] = SUBNORMAL
        dens = None
    elif kind == "subnormal density and inf":
        dens[cell] = SUBNORMAL
        mat[tuple(s // 3 for s in shape)] = INF
    elif kind == "underflow from the second step":
        dens[cell] = SUBNORMAL
        late = tuple(s // 3 for s in shape)
        mat[late], dens[late] = 0.0, 1e-307
    elif kind == "subnormal densities eight rows apart":
        dens[cell] = SUBNORMAL
        other = ((cell[0] + 8) % shape[0],) + cell[1:-1] + ((cell[-1] + 2) % shape[-1],)
        dens[other] = SUBNORMAL
    elif kind == "subnormal density beside empty fibres":
        dens[cell] = SUBNORMAL
        dens[..., (cell[-1] + 1) % shape[-1]] = 0.0
        dens[(cell[0] + 1) % shape[0]] = 0.0
    return mat, dens


REPLAY_SHAPES = [(40, 70), (70, 3), (6, 7, 9)]
REPLAY_KINDS = ["subnormal density", "overflow", "inf", "subnormal mean",
                "subnormal density and inf", "underflow from the second step",
                "subnormal densities eight rows apart", "subnormal density beside empty fibres"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("where", ["first", "middle", "last"])
@pytest.mark.parametrize("kind", REPLAY_KINDS)
@pytest.mark.parametrize("shape", REPLAY_SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_reporting_fibres_are_numpys(shape, kind, where, mode):
    mat, dens = _hostile(shape, where, kind)
    copy_dens = (lambda: None) if dens is None else dens.copy
    runs = [
        (purify.check_md, RP.check_md, lambda: (mat.copy(), copy_dens())),
        (purify.purifymd_once, RP.purifymd_once, lambda: (mat.copy(), [], copy_dens())),
        (purify.purifymd_once, RP.purifymd_once,
         lambda: (mat.copy(), [np.full(shape[:k] + shape[k + 1:], 0.25)
                               for k in range(len(shape))], copy_dens())),
        (purify.purifymd, RP.purifymd, lambda: (mat.copy(), [], copy_dens(), 1e-5, True)),
    ]
    spoke = [reported(differential(native, reference, make, mode))
             for native, reference, make in runs]
    if mode != "ignore":
        assert spoke[-1] and any(spoke[1:3]), (kind, spoke)  # every case makes numpy speak


def test_a_subnormal_density_warns_at_every_step():
    # 512 x 512, one subnormal density: numpy warns once per fibre through the
    # cell, check after check and sweep after sweep.
    mat, dens = _smooth((512, 512), seed=0)
    dens[100, 200] = SUBNORMAL
    make = lambda: (mat.copy(), [], dens.copy(), 1e-6, True)  # noqa: E731
    got = observe(purify.purifymd, make, "warn")
    checks = len(got["printed"].split())
    assert checks >= 3
    # two fibres through the cell in every check and every sweep
    assert got["warnings"] == \
        [(RuntimeWarning, "underflow encountered in multiply")] * (2 * (2 * checks - 1))
    with np.errstate(all="ignore"):
        quiet = purify.purifymd(mat.copy(), [], dens.copy(), 1e-6)
    same_bits(got["result"][1], quiet, "result")


def _spread_over_the_team(kind):
    """512 x 512 (a team of two for the fast passes; the checks take both axes
    in one pass, the sweeps' passes over the rows share the rows out): cells
    that make numpy report in the first, middle and last rows and columns, so
    that every share of the rows and of the columns holds one."""
    mat, dens = _smooth((512, 512), seed=3)
    cells = [(0, 1), (20, 137), (255, 256), (511, 510), (8, 300)]  # (row 20: summed with row 12)
    for cell in cells:
        dens[cell] = SUBNORMAL
    if kind == "and inf":  # the one-pass check cannot tell: axis by axis on the team
        mat[130, 40] = INF
    return mat, dens


@pytest.mark.parametrize("mode", ["warn", "raise", "call"])
@pytest.mark.parametrize("kind", ["subnormal densities", "and inf"])
def test_reporting_fibres_whatever_the_thread_count(kind, mode):
    from threadpoolctl import threadpool_limits

    mat, dens = _spread_over_the_team(kind)
    make = lambda: (mat.copy(), [], dens.copy(), 1e-6, True)  # noqa: E731
    want = observe(RP.purifymd, make, mode)
    assert reported(want)
    for threads in (1, 2, 3, 8):
        with threadpool_limits(threads):
            got = observe(purify.purifymd, make, mode)
            assert_same_observation(got, want)
            check = lambda: (got["args"][0].copy(), dens.copy())  # noqa: E731
            if want["result"][0] == "ok":  # a check of the purified table, alone
                assert_same_observation(observe(purify.check_md, check, mode),
                                        observe(RP.check_md, check, mode))


@pytest.mark.parametrize("layout", ["F", "step"])
@pytest.mark.parametrize("mode", ["warn", "raise", "call"])
def test_reporting_fibres_of_other_layouts(layout, mode):
    # tables not in C order: the check goes fibre by fibre, the sweep is left
    # to numpy's own loop
    mat, dens = _hostile((9, 17), "middle", "subnormal density and inf")
    make = lambda: (_laid_out(mat, layout), [], _laid_out(dens, layout), 1e-5, True)  # noqa
    differential(purify.purifymd, RP.purifymd, make, mode)
    make = lambda: (_laid_out(mat, layout), _laid_out(dens, layout))  # noqa: E731
    differential(purify.check_md, RP.check_md, make, mode)


def test_an_errcall_that_changes_the_errstate():
    # numpy's reporting runs Python code, which may change what numpy reports
    # on for the fibres after it
    mat, dens = _hostile((12, 13), "first", "subnormal density and inf")

    def run(fn):
        seen = []

        def errcall(kind, flag):
            seen.append(kind)
            np.seterr(under="ignore")

        old = np.seterrcall(errcall)
        try:
            with np.errstate(all="call"):
                result = fn(mat.copy(), [], dens.copy(), 1e-5)
        finally:
            np.seterrcall(old)
        return seen, result

    got, want = run(purify.purifymd), run(RP.purifymd)
    assert got[0] == want[0] and len(want[0]) > 1
    same_bits(got[1], want[1], "result")


# --------------------------------------------------- explainer and driver

def _explainer(lo, hi, scores=(0.0, 1.0, 2.0), pair=np.arange(9.0).reshape(3, 3)):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")  # the fixture's histogram edges overflow too
        est = make_ebm([numerical([0.5], list(scores), min=lo, max=hi),
                        numerical([0.25], [0.0, 3.0, 4.0], min=lo, max=hi)],
                       interactions=[(0, 1, pair)])
        e = termview.EBMExplainer(est)
        e.fit(np.array([[0.0, 0.0], [1.0, 1.0], [0.3, 0.7]]))
    return e


def _twin(e):
    t = type(e)(e.estimator)
    t.__dict__.update(copy.copy(vars(e)))
    return t


@pytest.mark.parametrize("mode", MODES)
def test_global_grids_report_as_numpy(mode):
    e = _explainer(-1e308, 1e308)
    got = observe(lambda ex: ex.get_global_effects(), lambda: (_twin(e),), mode)
    want = observe(ref_get_global_effects, lambda: (_twin(e),), mode)
    assert_same_observation(got, want)
    if mode != "ignore":
        assert reported(want)


@pytest.mark.parametrize("mode", MODES)
def test_local_contributions_report_as_numpy(mode):
    # main effect 1e308 plus half of an interaction of 1.6e308 overflows
    e = _explainer(-1.0, 2.0, scores=(1e308, 1e308, 1e308), pair=np.full((3, 3), 1.6e308))
    x = np.array([[0.0, 0.0], [1.0, 1.0]])
    got = observe(lambda ex: ex.local_feature_explain(x), lambda: (_twin(e),), mode)
    want = observe(lambda ex: ref_local_feature_explain(ex, x), lambda: (_twin(e),), mode)
    assert_same_observation(got, want)
    if mode != "ignore":
        assert reported(want)


def _driver_args():
    from velmora.models.xgb2.utils import get_predict_func  # noqa: F401

    def record(fidx, splits, table):
        return {"fidx": fidx, "split_unique_list": splits, "value_table": table,
                "density": np.ones_like(table), "value_vector": [], "order_idx_list": []}

    # Feature a has no inner split: its one cell is as wide as [-1e308, 1e308],
    # whose width overflows.
    split, whole = np.array([-INF, 0.5, INF]), np.array([-INF, INF])
    parents = {"a x b": record([0, 1], [whole, split], np.arange(2.0).reshape(1, 2))}
    children = {"c": record([2], [np.array([-INF, INF])], np.array([1.0]))}
    x = np.zeros((3, 3))
    return (x, parents, children, False, ["a", "b", "c"], [-1e308] * 3, [1e308] * 3, 1e-3,
            False, 1)


@pytest.mark.parametrize("mode", ["ignore", "warn", "raise", "call"])
def test_cell_volumes_report_as_numpy(mode):
    got = observe(purify.purify_interactions, _driver_args, mode)
    want = observe(RD.purify_interactions, _driver_args, mode)
    assert_same_observation(got, want)
    if mode != "ignore":
        assert reported(want)
