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
import io
import math
import sys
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
from velmora.models.ebm import termview
from velmora.models.xgb2 import purify

INF, NAN = np.inf, np.nan


def _sanitized():
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


SANITIZED = _sanitized()
SANITIZED_DIVISOR = 4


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

def builtin_class(exc_type):
    for k in exc_type.__mro__:
        if k.__module__ == "builtins":
            return k
    return exc_type


class Outcome:
    def __init__(self, kind, value, printed, args):
        self.kind, self.value, self.printed, self.args = kind, value, printed, args

    def __repr__(self):
        if self.kind == "err":
            return "raised %s: %s" % (type(self.value).__name__, self.value)
        return "returned %s" % type(self.value).__name__


def run(fn, args, kwargs):
    """Calls fn(*args, **kwargs) with warnings silenced and stdout captured."""
    out = io.StringIO()
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"), contextlib.redirect_stdout(out):
            warnings.simplefilter("ignore")
            value = fn(*args, **kwargs)
        return Outcome("ok", value, out.getvalue(), (args, kwargs))
    except Exception as exc:  # noqa: BLE001 - the class is what is compared
        return Outcome("err", exc, out.getvalue(), (args, kwargs))


def _float_kind(a):
    return a.dtype.kind in "fc"


def same(got, want, path="result", rtol=0.0, probe=None):
    """Equal structure and values; `rtol` > 0 allows rounding in float arrays
    and scalars; callables are compared on `probe` (a data matrix)."""
    if isinstance(want, np.ndarray):
        assert type(got) is type(want), (path, type(got), type(want))
        assert got.dtype == want.dtype and got.shape == want.shape, \
            (path, got.dtype, want.dtype, got.shape, want.shape)
        if got.dtype == object:
            for i, (g, w) in enumerate(zip(got.ravel().tolist(), want.ravel().tolist())):
                same(g, w, "%s.flat[%d]" % (path, i), rtol, probe)
        elif _float_kind(want) and rtol:
            scale = np.max(np.abs(want[np.isfinite(want)]), initial=1.0)
            np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * scale, equal_nan=True,
                                       err_msg=path)
        elif _float_kind(want):
            assert np.array_equal(got, want, equal_nan=True), path
        else:
            assert np.array_equal(got, want), path
    elif isinstance(want, dict):
        assert type(got) is type(want) and list(got) == list(want), (path, list(got), list(want))
        for k in want:
            same(got[k], want[k], "%s[%r]" % (path, k), rtol, probe)
    elif isinstance(want, (list, tuple)):
        assert type(got) is type(want) and len(got) == len(want), (path, got, want)
        for i, (g, w) in enumerate(zip(got, want)):
            same(g, w, "%s[%d]" % (path, i), rtol, probe)
    elif callable(want) and not isinstance(want, type) and probe is not None:
        assert callable(got), path
        same_outcome(run(got, (probe,), {}), run(want, (probe,), {}), path + "(probe)", rtol)
    elif isinstance(want, (float, complex, np.floating, np.complexfloating)):
        assert type(got) is type(want), (path, type(got), type(want))
        if rtol and math.isfinite(abs(want)):
            assert abs(got - want) <= rtol * max(1.0, abs(want)), (path, got, want)
        else:
            assert got == want or (got != got and want != want), (path, got, want)
    elif isinstance(want, np.generic):
        assert type(got) is type(want) and (got == want or (got != got and want != want)), \
            (path, got, want)
    else:
        assert type(got) is type(want), (path, type(got), type(want))
        if hasattr(want, "__dict__") and not callable(want):
            return  # estimators and other objects: their state is compared elsewhere
        assert got == want, (path, got, want)


def same_outcome(got, want, path="result", rtol=0.0, probe=None, message=False):
    assert got.kind == want.kind, (path, "compiled", got, "reference", want)
    if want.kind == "err":
        assert builtin_class(type(got.value)) is builtin_class(type(want.value)), \
            (path, "compiled", got, "reference", want)
        if message:
            assert str(got.value) == str(want.value), (path, got, want)
    else:
        same(got.value, want.value, path, rtol, probe)
    assert got.printed.split() == want.printed.split() if not rtol else \
        np.allclose([float(s) for s in got.printed.split()],
                    [float(s) for s in want.printed.split()], rtol=rtol, equal_nan=True), path


def differential(native, reference, recipe, rtol=0.0, probe=None, message=False):
    """Runs both on independent realisations of `recipe` (args, kwargs):
    same outcome, and the arguments left in the same state."""
    args, kwargs = recipe
    got = run(native, realise(args), realise(kwargs))
    want = run(reference, realise(args), realise(kwargs))
    event("%s %s" % (want.kind, type(want.value).__name__ if want.kind == "err" else ""))
    same_outcome(got, want, "result", rtol, probe, message)
    same(got.args, want.args, "arguments after the call", rtol, probe)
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


def break_member(obj, path, how, value):
    *head, last = path
    for h in head:
        obj = obj[h] if isinstance(h, int) else getattr(obj, h)
    if isinstance(last, int):
        if how == "delete":
            del obj[last]
        else:
            obj[last] = value
    elif how == "delete":
        delattr(obj, last)
    else:
        setattr(obj, last, value)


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


@st.composite
def maybe(draw, good, ndim=None, p=4):
    """`good` most of the time, else a hostile value."""
    if draw(st.integers(0, p)) == 0:
        return draw(hostile_values(ndim))
    return draw(good)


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


@campaign()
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


@campaign()
@given(call=shape_calls(2))
def test_2d_shape_function(call):
    inputs, fidx, (s1, s2), values, right = call
    recipe = ((inputs, fidx, s1, s2, values, right), {})
    differential(termview.get_2D_function, RS.get_2D_function, recipe)
    differential(lambda x, *p: termview.predict_2D_func(*p)(inputs=x),
                 lambda x, *p: RS.predict_2D_func(*p)(inputs=x), recipe)
