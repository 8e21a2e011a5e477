"""Hostile inputs for every public function and method of termview and purify.

A differential campaign: each case is a *recipe* of arguments that is realised
twice, into two independent but identical argument sets (same dtypes, memory
layouts, writeability, nesting), one for the compiled module and one for the
literal numpy rendering in tests/reference_*.py.  Both run; then either both
raised an exception of the same built-in class (the first class of the
exception's MRO defined in ``builtins``, so numpy's ``UFuncTypeError`` counts as
``TypeError`` and ``AxisError`` as ``ValueError``), or both returned equal
results (same types, dtypes, shapes and values, NaN equal to NaN), printed the
same text and left their arguments in the same state.

Inputs: arrays of every common dtype (bool, signed and unsigned integers,
float16/32/64, complex, object, strings, datetimes) with 0 to 3 axes, empty
axes, Fortran order, reversed and sparse strides, zero strides
(``np.broadcast_to``), unaligned and byte-swapped memory, read-only flags and
ndarray subclasses, filled with NaN, infinities, signed zeros, subnormals and
extreme integers; nested lists and tuples in their place; None, huge and
negative indices, strings and other objects; wrong argument counts and names;
estimators and item records with members missing or of the wrong kind.

Example counts follow the hypothesis profile (tests/conftest.py); under an
AddressSanitizer build they are divided by ``SANITIZED_DIVISOR``.  For a long
hand-run campaign:

    HYPOTHESIS_PROFILE=long python -m pytest tests/test_hostile_inputs.py -q \
        --hypothesis-show-statistics

``FOUND`` at the end lists, as fixed regression cases, what earlier campaigns
turned up.
"""

import contextlib
import copy
import warnings

import joblib
import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings, strategies as st

import ebm_fixture as F
import reference_driver as RD
import reference_explainer as RE
import reference_local_global as RL
import reference_purify as RP
import reference_shape as RS
from compare import (Close, LineBudget, LongRun, Outcome, assert_same, assert_same_outcome,
                     observed, outcome)
from sanitizer import SANITIZED
from velmora.models.ebm import termview
from velmora.models.xgb2 import purify

INF, NAN = np.inf, np.nan
SANITIZED_DIVISOR = 3


def examples(weight=1.0):
    """Per-test example count: the profile's, scaled by `weight` (and down
    under a sanitizer build)."""
    n = settings().max_examples * weight
    if SANITIZED:
        n /= SANITIZED_DIVISOR
    return max(5, int(n))


def campaign(weight=1.0):
    return settings(max_examples=examples(weight), deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.filter_too_much])


# ---------------------------------------------------------------------------
# The oracle
# ---------------------------------------------------------------------------

def note(text):
    """A hypothesis event (statistics), when called inside a test case."""
    try:
        event(text)
    except Exception:  # noqa: BLE001 - outside hypothesis: nothing to record
        pass


def run(fn, args, kwargs, mode=None):
    """The outcome of fn(*args, **kwargs), with the arguments kept (as
    ``.args``) to compare the state the call left them in.  With an errstate
    `mode`: run under it, its warnings recorded (compare.observed); without,
    warnings silenced and floating-point errors ignored."""
    out = outcome(fn, *args, **kwargs) if mode is None else observed(mode, fn, *args, **kwargs)
    out.args = (args, kwargs)
    return out


def differential(native, reference, recipe, close=None, probe=None, message=False, mode=None):
    """Runs both on independent realisations of `recipe` (args, kwargs):
    same outcome, and the arguments left in the same state; with an errstate
    `mode`, the same warnings and FloatingPointErrors (message included)."""
    args, kwargs = recipe
    got = run(native, realise(args), realise(kwargs), mode)
    want = run(reference, realise(args), realise(kwargs), mode)
    note("%s %s" % (want.kind, type(want.value).__name__ if want.kind == "err" else ""))
    message = message or (want.kind == "err" and isinstance(want.value, FloatingPointError))
    assert_same_outcome(got, want, "result", probe, close, builtin=True, message=message)
    assert_same(got.args, want.args, "arguments after the call", probe, close)
    return got, want


# ---------------------------------------------------------------------------
# Recipes: an argument is built anew for each side
# ---------------------------------------------------------------------------

class Recipe:
    def make(self):
        raise NotImplementedError


def realise(obj):
    if isinstance(obj, Recipe):
        return obj.make()
    if isinstance(obj, list):
        return [realise(v) for v in obj]
    if isinstance(obj, tuple):
        return tuple(realise(v) for v in obj)
    if isinstance(obj, dict):
        return {k: realise(v) for k, v in obj.items()}
    return obj  # immutable, or shared on purpose (an opaque object)


class Sub(np.ndarray):
    """An ndarray subclass: numpy semantics, but not a plain ndarray."""


LAYOUTS = ["C", "C", "C", "F", "reversed", "strided", "zero-stride", "unaligned", "swapped",
           "subclass"]
FORMS = ["array"] * 8 + ["list", "tuple"]


class Arr(Recipe):
    """An array from `base` (values as float64/complex/object/str) converted
    to `dtype`, laid out by `layout`, optionally read-only, or as nested
    lists/tuples."""

    def __init__(self, base, dtype, layout="C", readonly=False, form="array"):
        self.base, self.dtype = base, np.dtype(dtype)
        self.layout, self.readonly, self.form = layout, readonly, form

    def __repr__(self):
        return "Arr(%r, %s, %s%s, %s)" % (self.base.tolist(), self.dtype, self.layout,
                                         " read-only" if self.readonly else "", self.form)

    def make(self):
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            a = np.asarray(convert(self.base, self.dtype))
        if self.form == "list":
            return a.tolist()
        if self.form == "tuple":
            return _tuples(a.tolist())
        a = relayout(a, self.layout)
        if self.readonly:
            a.flags.writeable = False
        return a


def _tuples(v):
    return tuple(_tuples(x) for x in v) if isinstance(v, list) else v


def convert(base, dtype):
    """`base` as `dtype`, deterministically (no undefined float-to-int casts)."""
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        b = np.real(base).astype(np.float64) if base.dtype != object else base.astype(np.float64)
        b = np.nan_to_num(b, nan=0.0, posinf=float(info.max), neginf=float(info.min))
        b = np.clip(np.round(b), float(info.min), float(info.max))
        out = np.empty(b.shape, dtype)
        for i, v in np.ndenumerate(b):
            out[i] = max(info.min, min(info.max, int(v)))
        return out
    if dtype.kind == "b":
        return np.asarray(base != 0)
    if dtype.kind == "M":
        b = np.nan_to_num(np.real(base).astype(float), nan=0, posinf=1e6, neginf=-1e6)
        return np.clip(b, -1e9, 1e9).astype(np.int64).astype(dtype)
    if dtype.kind in "US":
        return np.array([repr(float(v)) for v in np.real(base).ravel()],
                        dtype=dtype).reshape(base.shape)
    if dtype == object:
        return np.array([float(v) for v in np.real(base).ravel()] or [],
                        dtype=object).reshape(base.shape)
    if dtype.kind == "c":
        return base.astype(dtype) + (1j if base.dtype.kind != "c" else 0)
    return np.real(base).astype(dtype)


def relayout(a, layout):
    if layout == "C" or (a.ndim == 0 and layout not in ("swapped", "subclass")):
        return a
    if layout == "F":
        return np.asfortranarray(a)
    if layout == "reversed":
        idx = (slice(None, None, -1),) * a.ndim
        return a[idx].copy()[idx]
    if layout == "strided":
        big = np.zeros(tuple(2 * s + 1 for s in a.shape), dtype=a.dtype)
        idx = tuple(slice(1, None, 2) for _ in a.shape)
        big[idx] = a
        return big[idx]
    if layout == "zero-stride":
        # a read-only view repeating the first entry of axis 0
        return np.broadcast_to(a[:1], a.shape) if a.shape[0] else a
    if layout == "unaligned":
        if a.dtype.kind in "OUS" or a.itemsize == 1:
            return a
        buf = bytearray(a.nbytes + 1)
        out = np.ndarray(a.shape, dtype=a.dtype, buffer=memoryview(buf)[1:])
        out[...] = a
        return out
    if layout == "swapped":
        if a.dtype.kind in "OUSb" or a.itemsize == 1:
            return a
        return a.astype(a.dtype.newbyteorder("S"))
    if layout == "subclass":
        return a.view(Sub)
    raise AssertionError(layout)


class Opaque:
    """An object numpy knows nothing about."""

    def __repr__(self):
        return "Opaque()"


class Estimator(Recipe):
    """A fixture estimator, made afresh and then broken by `damage`."""

    def __init__(self, seed, kinds, n_interactions, classifier, sequence, damage=()):
        self.seed, self.kinds, self.n_interactions = seed, kinds, n_interactions
        self.classifier, self.sequence, self.damage = classifier, sequence, tuple(damage)

    def __repr__(self):
        return "Estimator(%r, %r, %r, %r, %s, %r)" % (
            self.seed, self.kinds, self.n_interactions, self.classifier,
            getattr(self.sequence, "__name__", self.sequence), self.damage)

    def make(self):
        est = F.make_random_ebm(self.seed, n_numerical=self.kinds[0],
                                n_categorical=self.kinds[1],
                                n_interactions=self.n_interactions,
                                classifier=self.classifier, sequence=self.sequence)
        for path, how, value in self.damage:
            break_member(est, path, how, realise(value))
        return est


# ---------------------------------------------------------------------------
# Strategies
# ---------------------------------------------------------------------------

SPECIAL_FLOATS = [NAN, INF, -INF, -0.0, 0.0, 5e-324, -5e-324, 1e300, -1e300, 2.0**53,
                  2.0**63, -2.0**63, 2.0**64]
small = st.integers(-6, 6).map(float) | st.sampled_from([0.5, -0.5, 1.5, 2.5])
float_values = st.one_of(small, small, st.sampled_from(SPECIAL_FLOATS),
                         st.floats(allow_nan=True, allow_infinity=True))

ALL_DTYPES = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8",
              "c8", "c16", "O", "U6", "S6", "M8[s]"]
COMMON_DTYPES = ["f8"] * 6 + ["f4", "i8", "i4", "u1", "u8", "?"]


def _shape_with(draw, ndim, max_side=4, allow_empty=True):
    sides = [0, 1, 2, 3, max_side] if allow_empty else [1, 2, 3, max_side]
    return tuple(draw(st.sampled_from(sides)) for _ in range(ndim))


@st.composite
def bases(draw, shape, values=float_values):
    n = int(np.prod(shape, dtype=np.int64))
    vals = draw(st.lists(values, min_size=min(n, 24), max_size=min(n, 24)))
    flat = np.resize(np.array(vals, dtype=np.float64), n) if n else np.zeros(0)
    return flat.reshape(shape)


@st.composite
def hostile_arrays(draw, ndim=None, shape=None, dtypes=ALL_DTYPES, values=float_values,
                   layouts=LAYOUTS, forms=FORMS):
    """Any array: dtype, number of axes (0 to 3), sizes (empty axes too),
    layout, writeability and form drawn."""
    if shape is None:
        if ndim is None:
            ndim = draw(st.integers(0, 3))
        shape = _shape_with(draw, ndim)
    base = draw(bases(shape, values))
    return Arr(base, draw(st.sampled_from(dtypes)), draw(st.sampled_from(layouts)),
               draw(st.booleans()), draw(st.sampled_from(forms)))


HUGE = [2**31, 2**32, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64, 10**30, -10**30]
SCALARS = [None, 0, 1, -1, 2, True, False, 1.5, NAN, INF, -0.0, "0", "x", b"1", 1j,
           np.int64(1), np.uint8(3), np.float32(0.5), np.bool_(True), np.float64(NAN),
           np.datetime64(1, "s"), (), [], {}, [[]], [None], Ellipsis, slice(None)] + HUGE


def hostile_values(ndim=None):
    """Whatever a pipeline might hand over instead of the expected argument."""
    return st.one_of(st.sampled_from(SCALARS), st.just(Opaque()), hostile_arrays(ndim=ndim))


# ---------------------------------------------------------------------------
# Shape functions
# ---------------------------------------------------------------------------

@st.composite
def split_vectors(draw, good=True):
    """Split vectors: ascending inner boundaries framed by -inf, +inf, of a
    drawn dtype and layout; when not `good`, also descending, unordered,
    with NaN or of odd dtypes."""
    k = draw(st.sampled_from([0, 1, 2, 3, 5, 9]))
    inner = sorted(draw(st.lists(small | st.sampled_from([-INF, INF, 1e300]), min_size=k,
                                 max_size=k)))
    order = "asc" if good else draw(st.sampled_from(["asc", "desc", "raw", "nan"]))
    if order == "desc":
        inner = inner[::-1]
    elif order == "raw" and k > 2:
        inner = draw(st.permutations(inner))
    elif order == "nan" and k:
        inner[draw(st.integers(0, k - 1))] = NAN
    full = np.array([-INF] + list(inner) + [INF])
    dtype = draw(st.sampled_from(COMMON_DTYPES if good else ALL_DTYPES))
    return Arr(full, dtype, draw(st.sampled_from(LAYOUTS)), draw(st.booleans()),
               draw(st.sampled_from(FORMS)))


def n_bins(split):
    return max(len(split.base) - 1, 1) if isinstance(split, Arr) and split.base.ndim == 1 else 2


@st.composite
def data_matrices(draw, good=True, min_cols=1, max_cols=4):
    n = draw(st.sampled_from([0, 1, 2, 5, 13]))
    m = draw(st.integers(min_cols, max_cols))
    base = draw(bases((n, m)))
    dtypes = COMMON_DTYPES if good else ALL_DTYPES
    return Arr(base, draw(st.sampled_from(dtypes)), draw(st.sampled_from(LAYOUTS)),
               draw(st.booleans()), draw(st.sampled_from(FORMS)))


@st.composite
def feature_indices(draw, count, m=1, good=True):
    idx = [draw(st.integers(-m, m - 1)) for _ in range(count)]
    forms = ["list", "list", "list", "tuple", "array", "npint"]
    if not good:
        forms = ["huge", "extra", "short", "float", "bool", "str", "none", "nested", "out"]
    form = draw(st.sampled_from(forms))
    if form == "list":
        return idx
    if form == "tuple":
        return tuple(idx)
    if form == "array":
        return Arr(np.array(idx, dtype=float), draw(st.sampled_from(["i8", "i4", "u1", "i1"])),
                   draw(st.sampled_from(["C", "reversed", "strided"])), draw(st.booleans()))
    if form == "npint":
        return [np.int16(v) for v in idx]
    if form == "huge":
        return [draw(st.sampled_from(HUGE))] + idx[1:]
    if form == "extra":
        return idx + [draw(st.sampled_from(HUGE + [None, "x"]))]
    if form == "short":
        return idx[:-1]
    if form == "float":
        return [float(v) for v in idx]
    if form == "bool":
        return [bool(v % 2) for v in idx]
    if form == "str":
        return "0" * count
    if form == "none":
        return [None] * count
    if form == "out":
        return [m + draw(st.integers(0, 3)) for _ in range(count)]
    return [idx]


@st.composite
def score_tables(draw, bins, good=True):
    shape = list(bins)
    if not good:
        shape = [max(b + draw(st.sampled_from([0, 1, -1, -2])), 0) for b in bins]
        if draw(st.booleans()):
            shape.append(2)
    base = np.arange(int(np.prod(shape)), dtype=float).reshape(shape) * 1.5 - 4
    return Arr(base, draw(st.sampled_from(COMMON_DTYPES if good else ALL_DTYPES)),
               draw(st.sampled_from(LAYOUTS)), draw(st.booleans()),
               draw(st.sampled_from(FORMS)))


RIGHTS = [False, True, 0, 1, np.bool_(True), np.bool_(False)]
ODD_RIGHTS = [None, "", "no", 2.5, NAN, [], [0], Opaque()]


@st.composite
def damaged(draw, n):
    """Which of `n` arguments are hostile: none about half of the time."""
    k = draw(st.sampled_from([0, 0, 0, 0, 1, 1, 1, 2]))
    return set(draw(st.lists(st.integers(0, n - 1), min_size=k, max_size=k)))


@st.composite
def bad(draw, malformed):
    """A malformed version of an argument, or anything else."""
    return draw(st.one_of(malformed, hostile_values()))


@st.composite
def shape_calls(draw, dims):
    """(inputs, fidx, splits..., values, right_inclusive) for a shape function."""
    hit = draw(damaged(4 + dims))
    x = draw(data_matrices(good=0 not in hit) if 0 not in hit or draw(st.booleans())
             else hostile_values())
    m = max(x.base.shape[1], 1) if isinstance(x, Arr) and x.base.ndim == 2 else 1
    fidx = draw(feature_indices(dims, m) if 1 not in hit
                else bad(feature_indices(dims, m, good=False)))
    splits = [draw(split_vectors() if 2 + d not in hit else bad(split_vectors(good=False)))
              for d in range(dims)]
    bins = [n_bins(s) for s in splits]
    values = draw(score_tables(bins) if 2 + dims not in hit
                  else bad(score_tables(bins, good=False)))
    right = draw(st.sampled_from(RIGHTS) if 3 + dims not in hit
                 else st.sampled_from(ODD_RIGHTS) | hostile_values(0))
    return x, fidx, splits, values, right


@campaign(3)
@given(call=shape_calls(1), keywords=st.booleans())
def test_1d_shape_function(call, keywords):
    inputs, fidx, (splits,), values, right = call
    if keywords:
        recipe = ((), {"values": values, "splits": splits, "inputs": inputs, "fidx": fidx,
                       "right_inclusive": right})
    else:
        recipe = ((inputs, fidx, splits, values, right), {})
    differential(termview.get_1D_function, RS.get_1D_function, recipe)
    # The shape function evaluates the same on its bound parameters.
    differential(lambda x, *p: termview.predict_1D_func(*p)(x),
                 lambda x, *p: RS.predict_1D_func(*p)(x),
                 ((inputs, fidx, splits, values, right), {}))


@campaign(3)
@given(call=shape_calls(2))
def test_2d_shape_function(call):
    inputs, fidx, (s1, s2), values, right = call
    recipe = ((inputs, fidx, s1, s2, values, right), {})
    differential(termview.get_2D_function, RS.get_2D_function, recipe)
    differential(lambda x, *p: termview.predict_2D_func(*p)(inputs=x),
                 lambda x, *p: RS.predict_2D_func(*p)(inputs=x), recipe)


# ---------------------------------------------------------------------------
# Purification kernels
# ---------------------------------------------------------------------------

@st.composite
def value_tables(draw, good=True, max_cells=24):
    ndim = draw(st.integers(1, 3))
    shape = _shape_with(draw, ndim, max_side=3, allow_empty=not good)
    while int(np.prod(shape)) > max_cells:
        shape = shape[:-1] or (1,)
    values = small | st.floats(-1e3, 1e3) if good else float_values
    base = draw(bases(shape, values))
    if good and draw(st.integers(0, 6)) == 0:
        base.flat[draw(st.integers(0, max(base.size - 1, 0)))] = draw(st.sampled_from(
            [NAN, INF, -INF]))
    dtype = "f8" if good else draw(st.sampled_from(ALL_DTYPES))
    layouts = [x for x in LAYOUTS if x != "zero-stride"] if good else LAYOUTS
    return Arr(base, dtype, draw(st.sampled_from(layouts)),
               readonly=not good and draw(st.booleans()),
               form="array" if good else draw(st.sampled_from(FORMS)))


def table_shape(mat):
    return mat.base.shape if isinstance(mat, Arr) else None


@st.composite
def density_tables(draw, shape, good=True):
    if shape is None or draw(st.integers(0, 4)) == 0:
        return None
    if not good:
        shape = draw(st.sampled_from([shape, shape[::-1], shape[1:], shape + (1,), (1,) + shape]))
    weights = st.sampled_from([0.0, 0.0, 1.0, 2.0, 0.25, 1e-8, 3.0])
    if not good:
        weights = weights | st.sampled_from([-1.0, NAN, INF, 1e300])
    base = draw(bases(shape, weights))
    dtypes = ["f8", "f8", "f8", "i8", "u1", "?", "f4", "i4"] if good else ALL_DTYPES
    return Arr(base, draw(st.sampled_from(dtypes)), draw(st.sampled_from(LAYOUTS)),
               draw(st.booleans()), "array" if good else draw(st.sampled_from(FORMS)))


@st.composite
def marginal_lists(draw, shape, good=True):
    if shape is None or draw(st.booleans()):
        return []
    n = len(shape)
    count = n if good else draw(st.sampled_from([n, n, n - 1, n + 1]))
    out = []
    for k in range(count):
        sub = shape[:k] + shape[k + 1:] if k < n else shape[1:]
        if not good and draw(st.integers(0, 3)) == 0:
            sub = sub[::-1] + (1,)
        out.append(Arr(draw(bases(sub, small)),
                       "f8" if good else draw(st.sampled_from(ALL_DTYPES)),
                       draw(st.sampled_from(["C", "reversed", "strided", "F"])),
                       readonly=not good and draw(st.booleans())))
    return tuple(out) if not good and draw(st.booleans()) else out


TOLS = [1e-3, 1e-5, 0.1]
ODD_TOLS = [0.0, -1.0, NAN, INF, None, "0.1", np.float32(1e-3), np.array([1e-3, 1e-3]), True,
            2**70, Opaque()]
VERBOSE = [False, True, 0, 1, np.bool_(True)]
ODD_VERBOSE = [None, "no", np.array([1, 1]), np.array([]), Opaque()]


@st.composite
def purify_calls(draw, max_cells=24):
    hit = draw(damaged(5))
    mat = draw(value_tables(max_cells=max_cells) if 0 not in hit
               else bad(value_tables(good=False, max_cells=max_cells)))
    shape = table_shape(mat)
    margs = draw(marginal_lists(shape) if 1 not in hit else bad(marginal_lists(shape, False)))
    dens = draw(density_tables(shape) if 2 not in hit else bad(density_tables(shape, False)))
    tol = draw(st.sampled_from(TOLS) if 3 not in hit else st.sampled_from(ODD_TOLS))
    verbose = draw(st.sampled_from(VERBOSE) if 4 not in hit else st.sampled_from(ODD_VERBOSE))
    return mat, margs, dens, tol, verbose


# The sweeps sum in numpy's order and report floating-point flags as numpy
# does: results bit for bit, and the same warnings under each errstate mode.
ERRSTATE = ["ignore", "warn", "raise"]


@campaign(3)
@given(call=purify_calls(), keywords=st.booleans(), mode=st.sampled_from(ERRSTATE))
def test_sweep_and_check(call, keywords, mode):
    mat, margs, dens, _, _ = call
    if keywords:
        once = ((), {"densities": dens, "mat": mat, "marg_int_list": margs})
    else:
        once = ((mat, margs) if dens is None else (mat, margs, dens), {})
    differential(purify.purifymd_once, RP.purifymd_once, once, mode=mode)
    differential(purify.check_md, RP.check_md, ((mat, dens), {}), mode=mode)




SWEEP_BUDGET = 400  # near-separable weights make runs of millions of sweeps


def trace_reference(mat, dens, tol):
    """The reference's verbose run (measures printed), or None when it takes
    more than SWEEP_BUDGET sweeps."""
    out = LineBudget(SWEEP_BUDGET)
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"), contextlib.redirect_stdout(out):
            warnings.simplefilter("ignore")
            RP.purifymd(realise(mat), [], realise(dens), tol=tol, verbose=True)
        return Outcome("ok", None, out.getvalue())
    except LongRun:
        return None
    except Exception as exc:  # noqa: BLE001
        return Outcome("err", exc, out.getvalue())


@campaign()
@given(call=purify_calls(max_cells=12), mode=st.sampled_from(ERRSTATE))
def test_iterated_purification(call, mode):
    # Bit for bit, so every stopping decision and printed measure is numpy's.
    mat, margs, dens, tol, verbose = call
    recipe = ((mat, margs), {"densities": dens, "tol": tol, "verbose": verbose})
    if trace_reference(mat, dens, tol) is None:
        note("run longer than the sweep budget: not run")
        return
    differential(purify.purifymd, RP.purifymd, recipe, mode=mode)


def _f8(values):
    return Arr(np.array(values, dtype=float), "f8")


_V, _W = [-0.8, 0.7, 0.6, -1.6], [3.0, 1, 2, 2]
_NINE = np.ones((9, 2))
_NINE[0, 0], _NINE[8, 0] = 1e16, -1e16
_BIG = [[1e308, 1e308], [1e308, -1e308]]
# Floating-point cases: flags numpy acts on, averages at the last bit, weights
# that cancel; each under every errstate mode of ERRSTATE.
FLOATING_POINT = {
    "inf - inf in the sweep": (purify.purifymd_once, RP.purifymd_once,
                               ((_f8([[INF, 1.0], [1.0, 2.0]]), [], _f8(np.ones((2, 2)))), {})),
    "overflow in the check": (purify.check_md, RP.check_md, ((_f8(_BIG),), {})),
    "overflow in the loop": (purify.purifymd, RP.purifymd,
                             ((_f8(_BIG), []), {"verbose": True})),
    "average at the last bit": (purify.check_md, RP.check_md, ((_f8(_V), _f8(_W)), {})),
    "measure at tol": (purify.purifymd, RP.purifymd,
                       ((_f8(_V), [], _f8(_W), 0.4625000000000001, True), {})),
    "weights summing to 1e-300": (purify.check_md, RP.check_md,
                                  ((_f8([1.0, 2, 3, 4]), _f8([1.0, 0, -1, 1e-300])), {})),
    "nine weights that cancel": (purify.check_md, RP.check_md,
                                 ((_f8(np.arange(18.0).reshape(9, 2)), _f8(_NINE)), {})),
    "overflowing marginals": (purify.purifymd_once, RP.purifymd_once,
                              ((_f8([[1.0, 2.0], [3.0, 4.0]]), [_f8([1e308, 1e308]),
                                                                _f8([1e308, 1e308])]), {})),
}


@pytest.mark.parametrize("mode", ERRSTATE)
@pytest.mark.parametrize("case", sorted(FLOATING_POINT))
def test_floating_point_cases(case, mode):
    native, reference, recipe = FLOATING_POINT[case]
    differential(native, reference, recipe, mode=mode)


# ---------------------------------------------------------------------------
# Purification driver: item records with members missing or of the wrong kind
# ---------------------------------------------------------------------------

NAMES = ["a", "b", "c"]
DRIVER_PROBE = np.array([[0.1, 0.9, 0.5], [0.6, 0.2, 0.3], [0.0, 1.0, 0.75], [1.5, -0.5, 0.2],
                         [0.35, 0.35, 0.35], [NAN, 0.5, 0.5]])


@st.composite
def edge_arrays(draw, good=True):
    k = draw(st.integers(0, 2))
    inner = sorted(set(draw(st.lists(st.sampled_from([0.25, 0.5, 0.75, 0.4, 0.6]),
                                     min_size=k, max_size=k))))
    lo, hi = draw(st.sampled_from([(0.0, 1.0), (0.0, 1.0), (-1.0, 1.0), (0.0, 2.0)]))
    edges = np.array([lo] + inner + [hi])
    if not good:
        edges = draw(st.sampled_from([edges[::-1], np.array([lo]), np.array([lo, lo, hi]),
                                      np.append(edges, NAN), edges.reshape(1, -1)]))
    dtype = "f8" if good else draw(st.sampled_from(["f8", "f4", "i8", "O", "U6"]))
    return Arr(edges, dtype, draw(st.sampled_from(["C", "C", "reversed", "strided"])),
               draw(st.booleans()), "array" if good else draw(st.sampled_from(FORMS)))


def _cells(edges):
    return max(edges.base.shape[-1] - 1, 0) if isinstance(edges, Arr) else 1


@st.composite
def item_records(draw, fidx, good=True, child=False):
    """A parent (or child) item record over `fidx`."""
    splits = [draw(edge_arrays()) for _ in fidx]
    shape = tuple(_cells(s) for s in splits)
    rec = {"fidx": list(fidx),
           "value_table": Arr(draw(bases(shape, small | st.floats(-10, 10))), "f8",
                              draw(st.sampled_from(["C", "F", "reversed"]))),
           "split_unique_list": splits}
    if child:
        rec = {"fidx": list(fidx), "density": 1.0, "value_table": rec["value_table"],
               "value_vector": [], "order_idx_list": [], "split_unique_list": splits,
               "predict_func": None}
    else:
        rec["density"] = Arr(draw(bases(shape, st.sampled_from([0.0, 1.0, 2.0, 5.0, 0.5]))),
                             draw(st.sampled_from(["f8", "f8", "i8"])))
    if not good:
        key = draw(st.sampled_from(sorted(rec)))
        how = draw(st.sampled_from(["delete", "hostile", "wrong kind"]))
        if how == "delete":
            del rec[key]
        elif how == "hostile":
            rec[key] = draw(hostile_values())
        elif key == "fidx":
            rec[key] = draw(st.sampled_from([tuple(fidx), fidx[::-1], "ab"[:len(fidx)],
                                             [float(f) for f in fidx], [f + 3 for f in fidx],
                                             list(fidx) + [0]]))
            if draw(st.booleans()) and isinstance(rec[key], list):
                rec[key] = Arr(np.array(rec[key], dtype=float), "i8")
        elif key == "split_unique_list":
            rec[key] = draw(st.sampled_from([splits[:-1], splits + splits[:1], tuple(splits),
                                             [draw(edge_arrays(good=False)) for _ in splits]]))
        elif key in ("value_table", "density"):
            rec[key] = draw(hostile_arrays(shape=draw(st.sampled_from(
                [shape, shape[::-1], shape + (1,), shape[1:]]))))
        else:
            rec[key] = draw(hostile_values())
    return rec


GROUPS = [[0, 1], [1, 2], [0, 2], [0], [2], [0, 1, 2]]


@st.composite
def record_sets(draw, good=True, child=False):
    if child and draw(st.booleans()):
        return {}
    groups = draw(st.lists(st.sampled_from(GROUPS), min_size=0 if child else 1, max_size=2,
                           unique_by=tuple))
    out = {}
    for g in groups:
        name = " x ".join(sorted(NAMES[f] for f in g))
        out[name if child else "p%d" % len(out)] = draw(item_records(
            g, good or draw(st.booleans()), child))
    if child and draw(st.booleans()):
        out[""] = {"fidx": [], "value_table": Arr(np.array(draw(small)), "f8"),
                   "split_unique_list": [], "density": 1.0}
    if not good and draw(st.integers(0, 3)) == 0:
        return draw(st.sampled_from([list(out.values()), tuple(out.items()), None]))
    return out


N_JOBS = [1, 1, 2, -1, 2.9]
ODD_N_JOBS = [0, -2, "2", None, 10**30, np.int8(2), 1.5, "x", Opaque()]


@st.composite
def driver_calls(draw):
    hit = draw(damaged(9))
    if 0 in hit:
        x = draw(hostile_values())
    else:
        x = Arr(draw(bases((draw(st.sampled_from([0, 1, 6, 20])), 3),
                           st.floats(-0.2, 1.2) | st.just(NAN))), "f8",
                draw(st.sampled_from(LAYOUTS)), draw(st.booleans()))
    parents = draw(record_sets(good=1 not in hit))
    children = draw(record_sets(good=2 not in hit, child=True))
    weighted = draw(st.sampled_from([True, False, 1, np.bool_(False)]) if 3 not in hit
                    else st.sampled_from([None, "", np.array([1, 1]), Opaque()]))
    names = (NAMES if 4 not in hit else draw(st.sampled_from(
        [tuple(NAMES), ["b", "a", "b"], [1, 2, 3], NAMES[:1], {0: "a", 1: "b", 2: "c"},
         Arr(np.array([0.0, 1.0, 2.0]), "U6"), None])))
    bounds = [draw(st.sampled_from([Arr(np.zeros(3), "f8"), [0.0, 0.0, 0.0], (0, 0, 0)])),
              draw(st.sampled_from([Arr(np.ones(3), "f8"), [1.0, 1.0, 1.0], (1, 2, 1)]))]
    for k in (5, 6):
        if k in hit:
            bounds[k - 5] = draw(st.sampled_from([None, [0.0], Arr(np.zeros(3), "U6"), "abc"])
                                 | hostile_values())
    tol = draw(st.sampled_from([1e-3, 1e-2]) if 7 not in hit else st.sampled_from(ODD_TOLS))
    right = draw(st.booleans()) if 8 not in hit else draw(st.sampled_from(ODD_RIGHTS))
    n_jobs = draw(st.sampled_from(N_JOBS) if draw(st.integers(0, 4)) else
                  st.sampled_from(ODD_N_JOBS))
    return (x, parents, children, weighted, names, bounds[0], bounds[1]), \
        {"tol": tol, "right_inclusive": right, "n_jobs": n_jobs}


def reference_driver(*args, **kwargs):
    # joblib's default backend would start worker processes; threads give the
    # same results (the parity across backends is tests/test_concurrency.py's)
    with joblib.parallel_config(backend="threading"):
        return RD.purify_interactions(*args, **kwargs)


@campaign()
@given(call=driver_calls())
def test_driver_records(call):
    differential(purify.purify_interactions, reference_driver, call, probe=DRIVER_PROBE)


# ---------------------------------------------------------------------------
# The explainer: estimators with members missing or of the wrong kind,
# hostile data, damaged records
# ---------------------------------------------------------------------------

def resolve(container, token):
    """Path element: a name, or ("at", k) for the k-th entry (mod length)."""
    if not (isinstance(token, tuple) and token[:1] == ("at",)):
        return token
    keys = list(container.keys()) if isinstance(container, dict) else list(range(len(container)))
    if not keys:
        raise LookupError("empty")
    return keys[token[1] % len(keys)]


def break_member(obj, path, how, value):
    """Deletes or replaces the member at `path` (names and ("at", k) entries);
    a path that leads nowhere leaves `obj` as it is."""
    try:
        *head, last = path
        for h in head:
            if isinstance(h, tuple) or isinstance(obj, dict):
                obj = obj[resolve(obj, h)]
            else:
                obj = getattr(obj, h)
        if isinstance(last, tuple) or isinstance(obj, dict):
            key = resolve(obj, last)
            if how == "delete":
                del obj[key]
            else:
                obj[key] = value
        elif how == "delete":
            delattr(obj, last)
        else:
            setattr(obj, last, value)
    except (LookupError, AttributeError, TypeError, ValueError):
        pass


def _proba_one_column(X):
    return np.ones((np.shape(X)[0], 1))


def _prediction_list(X):
    return [0.5] * int(np.shape(X)[0])


def _raises(X):
    raise RuntimeError("estimator failure")


ESTIMATOR_MEMBERS = [
    ("feature_names",), ("feature_types",), ("feature_groups_",), ("additive_terms_",),
    ("intercept_",), ("preprocessor_",), ("preprocessor_", "col_names_"),
    ("preprocessor_", "col_mapping_"), ("preprocessor_", "col_min_"),
    ("preprocessor_", "col_max_"), ("preprocessor_", "col_bin_edges_"),
    ("preprocessor_", "_hist_edges"), ("preprocessor_", "_hist_counts"),
    ("pair_preprocessor_",), ("pair_preprocessor_", "col_mapping_"),
    ("pair_preprocessor_", "col_bin_edges_"), ("predict",), ("predict_proba",),
]
ESTIMATOR_ENTRIES = [
    ("feature_names", ("at", 0)), ("feature_types", ("at", 1)), ("feature_groups_", ("at", 2)),
    ("feature_groups_", ("at", -1)), ("additive_terms_", ("at", 0)),
    ("additive_terms_", ("at", -1)), ("preprocessor_", "col_mapping_", ("at", 0)),
    ("pair_preprocessor_", "col_mapping_", ("at", -1)),
    ("preprocessor_", "col_bin_edges_", ("at", 0)),
    ("pair_preprocessor_", "col_bin_edges_", ("at", 1)),
    ("preprocessor_", "col_min_", ("at", 0)), ("preprocessor_", "_hist_counts", ("at", 0)),
    ("preprocessor_", "_hist_edges", ("at", 1)),
]
WRONG_KINDS = ["abc", {"abc": 1}, {}, [], [[0, 1, 2]], [("a", "b")], {1.5: 1, "2": 2},
               _proba_one_column, _prediction_list, _raises]


@st.composite
def damage_lists(draw, members, entries=(), max_size=2):
    out = []
    for _ in range(draw(st.integers(0, max_size))):
        path = draw(st.sampled_from(list(members) + list(entries)))
        how = draw(st.sampled_from(["delete", "set", "set"]))
        value = draw(st.sampled_from(WRONG_KINDS) | hostile_values()) if how == "set" else None
        out.append((path, how, value))
    return out


@st.composite
def estimators(draw, damage=True):
    sequence = draw(st.sampled_from([list, list, list, tuple, np.array]))
    entries = ESTIMATOR_ENTRIES if sequence is list else ESTIMATOR_ENTRIES[6:]
    return Estimator(draw(st.integers(0, 2**31 - 1)),
                     draw(st.sampled_from([(2, 2), (3, 0), (0, 3), (1, 1), (3, 3)])),
                     draw(st.sampled_from([None, 0, 2])), draw(st.booleans()), sequence,
                     draw(damage_lists(ESTIMATOR_MEMBERS, entries)) if damage else ())


def healthy(est):
    return Estimator(est.seed, est.kinds, est.n_interactions, est.classifier, est.sequence)


@st.composite
def data_for(draw, est, good=True, rows=(0, 1, 2, 9, 30)):
    if not good and draw(st.booleans()):
        return draw(hostile_values())
    n = draw(st.sampled_from(rows))
    base = F.make_data(healthy(est).make(), n, draw(st.integers(0, 99)),
                       nan_fraction=draw(st.sampled_from([0.0, 0.0, 0.2])))
    if not good:
        if draw(st.booleans()):
            base = base[:, :max(base.shape[1] - 1, 0)]
        else:
            base = np.hstack([base, base[:, :1]])
    return Arr(base, draw(st.sampled_from(COMMON_DTYPES if good else ALL_DTYPES)),
               draw(st.sampled_from(LAYOUTS)), draw(st.booleans()),
               draw(st.sampled_from(FORMS if not good else ["array"])))


# importances are accumulated in another order than numpy's; all else is bits
EXPLAINER = Close(1e-9, keys=("feature_importance_", "effect_importances_", "importance",
                              "feature_importance", "effect_importance"))


def same_state(a, r, probe):
    assert list(vars(a)) == list(vars(r)), (list(vars(a)), list(vars(r)))
    for name in vars(r):
        assert_same(getattr(a, name), getattr(r, name), name, probe, EXPLAINER.below(name))


def reference_methods(r):
    return {
        "fit": r.fit,
        "update_feature_importance": r.update_feature_importance,
        "update_effect_importance": r.update_effect_importance,
        "get_main_effect_raw_output": r.get_main_effect_raw_output,
        "get_interaction_raw_output": r.get_interaction_raw_output,
        "local_effect_explain": lambda *a, **k: RL.ref_local_effect_explain(r, *a, **k),
        "local_feature_explain": lambda *a, **k: RL.ref_local_feature_explain(r, *a, **k),
        "get_global_effects": lambda *a, **k: RL.ref_get_global_effects(r, *a, **k),
    }


def call_both(a, r, method, args, kwargs, probe):
    got = run(getattr(a, method), realise(args), realise(kwargs))
    want = run(reference_methods(r)[method], realise(args), realise(kwargs))
    note("%s: %s" % (method, want.kind))
    assert_same_outcome(got, want, method, probe, EXPLAINER, builtin=True)
    assert_same(got.args, want.args, method + " arguments", probe, EXPLAINER)
    same_state(a, r, probe)
    return got


GRID_SIZES = [0, 1, 2, 3, 7, np.int64(4), True]
ODD_GRID_SIZES = [-1, -2, 1.5, 3.0, "3", None, np.array([3]), np.array(3), 2**62, 10**30, 1j]


@st.composite
def method_calls(draw, est):
    """(method, args, kwargs) with the data, responses and grid sizes drawn."""
    method = draw(st.sampled_from(["update_feature_importance", "update_effect_importance",
                                   "get_main_effect_raw_output", "get_interaction_raw_output",
                                   "local_effect_explain", "local_feature_explain",
                                   "get_global_effects", "fit"]))
    if method == "get_global_effects":
        sizes = [draw(st.sampled_from(GRID_SIZES) if draw(st.integers(0, 3))
                      else st.sampled_from(ODD_GRID_SIZES)) for _ in range(2)]
        return method, tuple(sizes[:draw(st.integers(0, 2))]), {}
    x = draw(data_for(est, good=draw(st.integers(0, 2)) > 0))
    if method.startswith("local"):
        y = draw(st.sampled_from([None, None, [1.0], "y"]) | hostile_values())
        extra = tuple(draw(st.sampled_from([None, ["f"], 0])) for _ in range(
            draw(st.integers(0, 2)) if method == "local_feature_explain" else 0))
        return method, (x, y) + extra, {}
    keyword = {"update_feature_importance": "X", "update_effect_importance": "X"}.get(method, "x")
    return (method, (x,), {}) if draw(st.booleans()) else (method, (), {keyword: x})


RECORD_DAMAGE = [
    ("main_effect_", ("at", 0), "predict_func"), ("main_effect_", ("at", -1), "fidx"),
    ("main_effect_", ("at", 0), "type"), ("main_effect_", ("at", 1), "values"),
    ("main_effect_", ("at", 0), "importance"), ("main_effect_", ("at", 0), "density"),
    ("interaction_", ("at", 0), "fidx"), ("interaction_", ("at", -1), "predict_func"),
    ("interaction_", ("at", 0), "type"), ("interaction_", ("at", 0), "importance"),
    ("n_features_in_",), ("min_value_",), ("max_value_",), ("feature_names_",),
    ("intercept_",), ("effect_importances_",), ("feature_importance_",), ("main_effect_",),
    ("interaction_",), ("estimator",),
]


@campaign()
@given(est=estimators(), data=st.data())
def test_fit_on_damaged_estimators(est, data):
    x = data.draw(data_for(est, good=data.draw(st.integers(0, 3)) > 0))
    probe = healthy(est).make()
    probe = F.make_data(probe, 7, 5, nan_fraction=0.1)
    a, r = termview.EBMExplainer(est.make()), RE.ReferenceExplainer(est.make())
    fitted = call_both(a, r, "fit", (x,), {}, probe)
    if fitted.kind == "ok":
        method, args, kwargs = data.draw(method_calls(est))
        call_both(a, r, method, args, kwargs, probe)


@campaign()
@given(est=estimators(damage=False), damage=damage_lists(RECORD_DAMAGE), data=st.data())
def test_methods_on_hostile_data_and_records(est, damage, data):
    probe = F.make_data(healthy(est).make(), 7, 5, nan_fraction=0.1)
    x = F.make_data(healthy(est).make(), 25, 3)
    a, r = termview.EBMExplainer(est.make()), RE.ReferenceExplainer(est.make())
    if call_both(a, r, "fit", (x,), {}, probe).kind != "ok":
        return  # (terms of one name: fewer records than terms)
    for e in (a, r):
        for path, how, value in damage:
            break_member(e, path, how, realise(value))
    for _ in range(data.draw(st.integers(1, 3))):
        method, args, kwargs = data.draw(method_calls(est))
        call_both(a, r, method, args, kwargs, probe)


# ---------------------------------------------------------------------------
# Argument binding: counts and names, as the interpreter binds them
# ---------------------------------------------------------------------------

S3, V3 = np.array([-INF, 1.0, 2.0, INF]), np.array([10.0, 20.0, 30.0])
S2, V23 = np.array([-INF, 0.0, INF]), np.arange(6.0).reshape(2, 3)
X2 = np.array([[0.5, 1.5], [-1.0, 2.0], [3.0, 0.0]])
M23, D23 = np.arange(6.0).reshape(2, 3) ** 2, np.array([[1.0, 0.0, 2.0], [3.0, 1.0, 0.0]])


def _driver_args():
    edges = np.array([0.0, 0.5, 1.0])
    parent = {"fidx": [0, 1], "value_table": np.arange(4.0).reshape(2, 2),
              "split_unique_list": [edges, edges], "density": np.ones((2, 2))}
    return [X2 / 4, {"ab": parent}, {}, True, ["a", "b"], [0.0, 0.0], [1.0, 1.0], 1e-3, False, 1]


def _explainer_pair():
    est = F.make_random_ebm(3, n_numerical=2, n_categorical=1, n_interactions=2)
    x = F.make_data(est, 12, 1)
    a, r = termview.EBMExplainer(est), RE.ReferenceExplainer(est)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a.fit(x)
        r.fit(x)
    return a, r, x


# name: (compiled, reference, parameters, number required, argument values,
#        compare the messages too)
def _binding_cases():
    a, r, x = _explainer_pair()
    ref = reference_methods(r)
    cases = {
        "get_1D_function": (termview.get_1D_function, RS.get_1D_function,
                            ["inputs", "fidx", "splits", "values", "right_inclusive"], 4,
                            [X2, [1], S3, V3, True], True),
        "predict_1D_func": (termview.predict_1D_func, RS.predict_1D_func,
                            ["fidx", "splits", "values", "right_inclusive"], 3,
                            [[1], S3, V3, True], True),
        "get_2D_function": (termview.get_2D_function, RS.get_2D_function,
                            ["inputs", "fidx", "splits_v1", "splits_v2", "values",
                             "right_inclusive"], 5, [X2, [0, 1], S2, S3, V23, False], True),
        "predict_2D_func": (termview.predict_2D_func, RS.predict_2D_func,
                            ["fidx", "splits_v1", "splits_v2", "values", "right_inclusive"], 4,
                            [[0, 1], S2, S3, V23, False], True),
        "wrapper 1D": (termview.predict_1D_func([1], S3, V3), RS.predict_1D_func([1], S3, V3),
                       ["inputs"], 1, [X2], False),
        "wrapper 2D": (termview.predict_2D_func([0, 1], S2, S3, V23),
                       RS.predict_2D_func([0, 1], S2, S3, V23), ["inputs"], 1, [X2], False),
        "purifymd_once": (purify.purifymd_once, RP.purifymd_once,
                          ["mat", "marg_int_list", "densities"], 2, [M23, [], D23], True),
        "check_md": (purify.check_md, RP.check_md, ["mat", "densities"], 1, [M23, D23], True),
        "purifymd": (purify.purifymd, RP.purifymd,
                     ["mat", "marg_int_list", "densities", "tol", "verbose"], 2,
                     [M23, [], D23, 1e-3, False], True),
        "purify_interactions": (purify.purify_interactions, reference_driver,
                                ["x", "parent_item_all", "child_item_all",
                                 "weighted_purification", "feature_names", "xmin", "xmax",
                                 "tol", "right_inclusive", "n_jobs"], 7, _driver_args(), False),
        "EBMExplainer": (lambda *p, **k: vars(termview.EBMExplainer(*p, **k)),
                         lambda *p, **k: vars(RE.ReferenceExplainer(*p, **k)), ["estimator"], 1,
                         [a.estimator], False),
    }
    methods = {
        "fit": (["x"], 1, [x]),
        "update_feature_importance": (["X"], 1, [x]),
        "update_effect_importance": (["X"], 1, [x]),
        "get_main_effect_raw_output": (["x"], 1, [x]),
        "get_interaction_raw_output": (["x"], 1, [x]),
        "local_effect_explain": (["x", "y"], 1, [x[:1], None]),
        "local_feature_explain": (["x", "y", "feature_names", "centered"], 1,
                                  [x[:2], [1.0, 2.0], None, None]),
        "get_global_effects": (["main_grid_size", "interact_grid_size"], 0, [5, 3]),
    }
    for name, (params, required, values) in methods.items():
        cases["EBMExplainer." + name] = (lambda *p, _n=name, **k: getattr(a, _n)(*p, **k),
                                         ref[name], params, required, values, False)
    return cases, (a, r)


BINDING, BINDING_EXPLAINERS = _binding_cases()


@st.composite
def call_forms(draw, params, values):
    """Some arguments by position, some by keyword (right or wrong names)."""
    npos = draw(st.integers(0, len(params) + 1))
    args = [values[i] if i < len(values) else 0 for i in range(npos)]
    names = draw(st.lists(st.sampled_from(params + ["bogus", "X" if "x" in params else "x",
                                                    "self", "right"]), unique=True,
                          max_size=len(params) + 1))
    return args, {n: values[params.index(n)] if n in params else 1 for n in names}


@campaign()
@given(case=st.sampled_from(sorted(BINDING)), data=st.data())
def test_argument_binding(case, data):
    native, reference, params, required, values, message = BINDING[case]
    args, kwargs = data.draw(call_forms(params, values))
    got = run(native, copy.deepcopy(args), copy.deepcopy(kwargs))
    want = run(reference, copy.deepcopy(args), copy.deepcopy(kwargs))
    note("%s %s" % (want.kind, type(want.value).__name__ if want.kind == "err" else ""))
    purifying = case in ("purifymd_once", "check_md", "purifymd", "purify_interactions")
    assert_same_outcome(got, want, case, DRIVER_PROBE if "purify" in case else X2,
                        None if purifying else EXPLAINER, builtin=True,
                        message=message and want.kind == "err" and type(want.value) is TypeError
                        and "argument" in str(want.value))
    if case.startswith("EBMExplainer."):
        same_state(*BINDING_EXPLAINERS, X2)


# ---------------------------------------------------------------------------
# Found by the campaign, kept as fixed cases
# ---------------------------------------------------------------------------

# Explainers with damaged state, and the error that comes first: an
# importance computes its raw outputs first (for records that a failed fit
# emptied, those need an input with a first axis); a global grid reads its
# lower bound before the upper one.
FOUND_EXPLAINER = {
    "feature importance, records emptied, 0-d input": (
        [(("estimator",), "delete", None)], [("fit", (Arr(np.zeros(0), "f8"),), {}),
                                             ("update_feature_importance",
                                              (Arr(np.array(0.0), "?"),), {})]),
    "effect importance, records emptied, 0-d input": (
        [(("estimator",), "delete", None)], [("fit", (Arr(np.zeros(0), "f8"),), {}),
                                             ("update_effect_importance",
                                              (Arr(np.array(0.0), "?"),), {})]),
    # min_value_[f] is read before max_value_ is looked up
    "global effects, bad lower bounds, no upper bounds": (
        [(("min_value_",), "set", {"abc": 1}), (("max_value_",), "delete", None)],
        [("get_global_effects", (), {})]),
    "feature importance, no interactions, list input": (
        [], [("update_feature_importance", ([[0.0, 1.0, 2.0]],), {})]),
}


@pytest.mark.parametrize("case", sorted(FOUND_EXPLAINER))
def test_found_explainer_cases(case):
    damage, calls = FOUND_EXPLAINER[case]
    est = Estimator(0, (2, 2), 0 if "no interactions" in case else None, False, list)
    probe = F.make_data(est.make(), 7, 5)
    a, r = termview.EBMExplainer(est.make()), RE.ReferenceExplainer(est.make())
    call_both(a, r, "fit", (F.make_data(est.make(), 25, 3),), {}, probe)
    for e in (a, r):
        for path, how, value in damage:
            break_member(e, path, how, value)
    for method, args, kwargs in calls:
        call_both(a, r, method, args, kwargs, probe)


# Argument errors worded and ordered as the interpreter words and orders them
# (the list of missing names; keywords placed before surplus positional
# arguments are counted).  The other finding, a driver's worker threads left
# running after an interrupt and crashing the interpreter's shutdown, is kept
# in tests/test_concurrency.py.
FOUND = {
    "two missing": ("get_2D_function", (X2, [0, 1], S2), {}),
    "three missing": ("get_1D_function", (X2,), {}),
    "six missing": ("purify_interactions", (X2,), {}),
    "missing after keywords": ("purifymd", (), {"tol": 1.0, "verbose": False}),
    "surplus, keyword of a filled parameter": ("predict_1D_func", ([1], S3, V3, True, 0),
                                               {"fidx": [1]}),
    "surplus, keyword of a free parameter": ("purifymd_once", (M23, [], D23, 0),
                                             {"densities": D23}),
    "surplus, unknown keyword": ("get_1D_function", (X2, [1], S3, V3, True, 0), {"bogus": 1}),
    "surplus only": ("check_md", (M23, D23, 0), {}),
}


@pytest.mark.parametrize("case", sorted(FOUND))
def test_found_argument_errors(case):
    name, args, kwargs = FOUND[case]
    native, reference = BINDING[name][:2]
    got, want = run(native, args, kwargs), run(reference, args, kwargs)
    assert want.kind == "err" and type(want.value) is TypeError
    assert got.kind == "err" and type(got.value) is TypeError
    assert str(got.value) == str(want.value)
