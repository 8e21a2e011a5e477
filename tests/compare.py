"""How the suite compares a result with the numpy reference: one policy.

``assert_same(got, want)`` means "the same as numpy gives".  It walks both
values together and asks, at every level:

* the same type (exactly: ``list`` is not ``tuple``, ``np.float64`` is not
  ``float``, an ndarray subclass is not ``np.ndarray``);
* dicts: the same keys in the same order, values compared recursively;
  lists and tuples: the same length, items compared recursively;
* ndarrays: the same dtype and shape, then the same elements.  Object arrays
  are compared element by element with this same policy;
* floating-point and complex values (arrays and scalars, real and imaginary
  parts apart) compare by **bits**: ``-0.0`` differs from ``0.0``, ``inf``
  equals only ``inf`` of its sign.  NaN equals NaN of the same class (quiet
  or signalling); the sign and the payload of a NaN are not compared, since
  numpy itself does not specify them (``np.nan`` is positive, while an
  invalid operation on x86 yields the negative default NaN);
* bool, integer and datetime arrays by their bytes (so that ``NaT`` equals
  ``NaT``), string arrays by value;
* callables (not classes): with a ``probe`` both are called on it and must
  give the same outcome (exceptions of the same built-in class, or the same
  result under this policy); without a probe they must be the same object;
* other objects with a ``__dict__`` (estimators, test doubles): their
  attributes, recursively; anything else: ``==``.

The tolerant mode is explicit: ``assert_same(got, want, close=Close(...))``
lets floating-point values differ by rounding, either everywhere or only
below the dict keys / attribute names in ``Close.keys`` (importances, which
the compiled modules accumulate in another order than numpy).  Under a
tolerance the sign of zero is not compared, NaN must stand where the
reference has NaN and infinities must match exactly; everything that is not
a floating-point value (types, dtypes, shapes, keys, integers) is still
compared exactly.
"""

import contextlib
import io
import warnings

import numpy as np


class Close:
    """Values within ``atol + rtol * |want|``; ``atol=None`` means
    ``rtol * max(1, largest finite |want|)`` of each compared value.  With
    ``keys``, the tolerance holds only below those dict keys or attribute
    names; elsewhere bits are compared."""

    def __init__(self, rtol, atol=None, keys=None):
        self.rtol, self.atol = rtol, atol
        self.keys = None if keys is None else frozenset(keys)

    def below(self, key):
        """The tolerance below dict key or attribute `key`."""
        if self.keys is not None and isinstance(key, str) and key in self.keys:
            return Close(self.rtol, self.atol)
        return self


def _in_force(close):
    """The tolerance that applies at this level (None: bits)."""
    return close if close is not None and close.keys is None else None


# --- outcomes --------------------------------------------------------------

class Outcome:
    """What one call did: ``kind`` is "ok" (``value`` the result) or "err"
    (``value`` the exception); ``printed`` is what it wrote to stdout."""

    def __init__(self, kind, value, printed=""):
        self.kind, self.value, self.printed = kind, value, printed

    def __repr__(self):
        if self.kind == "err":
            return "raised %s: %s" % (type(self.value).__name__, self.value)
        return "returned %s" % type(self.value).__name__


def outcome(fn, *args, **kwargs):
    """Calls fn with warnings silenced, floating-point errors ignored and
    stdout captured."""
    out = io.StringIO()
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"), \
                contextlib.redirect_stdout(out):
            warnings.simplefilter("ignore")
            value = fn(*args, **kwargs)
        return Outcome("ok", value, out.getvalue())
    except Exception as exc:  # noqa: BLE001 - the class is what is compared
        return Outcome("err", exc, out.getvalue())


def observed(mode, fn, *args, **kwargs):
    """Calls fn under ``np.errstate(all=mode)`` with every RuntimeWarning
    (numpy's floating-point warnings, and the module's own) recorded
    (``.warnings``: category and message, in order) and stdout captured; a
    FloatingPointError under "raise" is an outcome like any exception.
    Other warnings are not compared (the compiled loops evaluate an argument's
    truth once, where the literal loop warns about it at every sweep)."""
    out = io.StringIO()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            with np.errstate(all=mode), contextlib.redirect_stdout(out):
                result = Outcome("ok", fn(*args, **kwargs), out.getvalue())
        except Exception as exc:  # noqa: BLE001 - the class is what is compared
            result = Outcome("err", exc, out.getvalue())
    result.warnings = [(w.category, str(w.message)) for w in caught
                       if issubclass(w.category, RuntimeWarning)]
    return result


def builtin_class(exc_type):
    """The first class of the MRO defined in ``builtins`` (numpy's
    UFuncTypeError counts as TypeError, AxisError as ValueError)."""
    for k in exc_type.__mro__:
        if k.__module__ == "builtins":
            return k
    return exc_type


def assert_same_outcome(got, want, path="result", probe=None, close=None, builtin=False,
                        message=False):
    """Both returned the same value (see the module's policy), or both raised
    the same exception class (with ``builtin``: the same built-in base;
    with ``message``: the same text); and both printed the same."""
    assert got.kind == want.kind, (path, "compiled", got, "reference", want)
    if want.kind == "err":
        a, b = type(got.value), type(want.value)
        if builtin:
            a, b = builtin_class(a), builtin_class(b)
        assert a is b, (path, "compiled", got, "reference", want)
        if message:
            assert str(got.value) == str(want.value), (path, got, want)
    else:
        assert_same(got.value, want.value, path, probe, close)
    assert_printed_same(got.printed, want.printed, path + " printed", close)
    if hasattr(want, "warnings"):  # outcomes of observed(): the same warnings too
        assert got.warnings == want.warnings, (path + " warnings", got.warnings, want.warnings)


# --- values ----------------------------------------------------------------

def _nan_class(a):
    """For each NaN element: True when quiet (IEEE binary formats; long
    double NaNs all count as quiet)."""
    a = np.ascontiguousarray(a, dtype=a.dtype.newbyteorder("="))
    if a.dtype.itemsize in (2, 4, 8) and a.dtype.kind == "f":
        bits = a.view("u%d" % a.dtype.itemsize)
        mant = {2: 10, 4: 23, 8: 52}[a.dtype.itemsize]
        return (bits >> np.array(mant - 1, bits.dtype)) & np.array(1, bits.dtype) == 1
    return np.ones(a.shape, bool)


def _parts(a):
    return (a.real, a.imag) if a.dtype.kind == "c" else (a,)


def _bad_float_bits(g, w):
    """Indices (flat) where two real float arrays of one dtype differ in bits
    under the NaN rule above."""
    gn, wn = np.isnan(g), np.isnan(w)
    bad = gn != wn
    both = gn & wn
    if both.any():
        bad |= both & (_nan_class(g) != _nan_class(w))
    num = ~(gn | wn)
    bad |= num & ((g != w) | (np.signbit(g) != np.signbit(w)))
    return np.flatnonzero(bad)


def _scale(w):
    finite = np.abs(w[np.isfinite(w)])
    return max(1.0, float(finite.max())) if finite.size else 1.0


def _assert_float_array(got, want, path, close):
    for part, (g, w) in zip(("", ".imag"), zip(_parts(got), _parts(want))):
        if close is None:
            bad = _bad_float_bits(g, w)
            assert bad.size == 0, ("%s%s: bits differ at flat index %d" % (path, part, bad[0]),
                                   g.ravel()[bad[0]], w.ravel()[bad[0]])
        else:
            atol = close.atol if close.atol is not None else close.rtol * _scale(w)
            np.testing.assert_allclose(g, w, rtol=close.rtol, atol=atol, equal_nan=True,
                                       err_msg=path + part)


def _assert_array(got, want, path, probe, close):
    assert type(got) is type(want), (path, type(got), type(want))
    assert got.dtype == want.dtype and got.shape == want.shape, \
        (path, got.dtype, want.dtype, got.shape, want.shape)
    kind = want.dtype.kind
    if kind == "O":
        for i, (g, w) in enumerate(zip(got.ravel().tolist(), want.ravel().tolist())):
            assert_same(g, w, "%s.flat[%d]" % (path, i), probe, close)
    elif kind in "fc":
        _assert_float_array(np.asarray(got), np.asarray(want), path, _in_force(close))
    elif kind in "SUV" or want.dtype.hasobject:
        assert np.array_equal(got, want), path
    else:
        g, w = np.ascontiguousarray(got), np.ascontiguousarray(want)
        assert g.tobytes() == w.tobytes(), path


def assert_same(got, want, path="value", probe=None, close=None):
    """`got` (the compiled module's) is the same as `want` (the reference's)
    under the module's policy; `probe` is the argument callables are
    compared on, `close` an explicit tolerance (a Close)."""
    if isinstance(want, np.ndarray):
        _assert_array(got, want, path, probe, close)
    elif isinstance(want, dict):
        assert type(got) is type(want) and list(got) == list(want), (path, list(got), list(want))
        for k in want:
            assert_same(got[k], want[k], "%s[%r]" % (path, k), probe,
                        close.below(k) if close is not None else None)
    elif isinstance(want, (list, tuple)):
        assert type(got) is type(want) and len(got) == len(want), (path, got, want)
        for i, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, "%s[%d]" % (path, i), probe, close)
    elif isinstance(want, (float, complex, np.floating, np.complexfloating)):
        assert type(got) is type(want), (path, type(got), type(want))
        if isinstance(want, np.generic):
            g, w = np.array(got), np.array(want)
        else:
            g, w = np.array(got, dtype=type(want)), np.array(want, dtype=type(want))
        _assert_float_array(g, w, path, _in_force(close))
    elif isinstance(want, np.generic):
        assert type(got) is type(want), (path, type(got), type(want))
        _assert_array(np.array(got), np.array(want), path, probe, close)
    elif callable(want) and not isinstance(want, type):
        assert callable(got), (path, got)
        if probe is None:
            assert got is want, (path, got, want)
        else:
            assert_same_outcome(outcome(got, probe), outcome(want, probe), path + "(probe)",
                                close=close, builtin=True)
    else:
        assert type(got) is type(want), (path, type(got), type(want))
        if hasattr(want, "__dict__") and not isinstance(want, type):
            assert list(vars(got)) == list(vars(want)), (path, list(vars(got)), list(vars(want)))
            for k, w in vars(want).items():
                assert_same(getattr(got, k), w, "%s.%s" % (path, k), probe,
                            close.below(k) if close is not None else None)
        else:
            assert got == want or (got != got and want != want), (path, got, want)


def assert_printed_same(got, want, path="printed", close=None):
    """Printed text: the same words; under a tolerance in force, the same
    numbers within it (the text is a list of numbers then)."""
    close = _in_force(close)
    if close is None:
        assert got.split() == want.split(), (path, got, want)
    else:
        g = np.array([float(s) for s in got.split()])
        w = np.array([float(s) for s in want.split()])
        assert g.shape == w.shape, (path, got, want)
        _assert_float_array(g, w, path, close)


__all__ = ["Close", "Outcome", "outcome", "builtin_class", "assert_same", "assert_same_outcome",
           "assert_printed_same", "observed"]


class LongRun(BaseException):
    """Raised by LineBudget when a verbose run prints more lines than allowed."""


class LineBudget(io.StringIO):
    """Standard output that ends a verbose run (LongRun) after `limit` lines."""

    def __init__(self, limit):
        super().__init__()
        self.left = limit

    def write(self, text):
        self.left -= text.count("\n")
        if self.left < 0:
            raise LongRun()
        return super().write(text)
