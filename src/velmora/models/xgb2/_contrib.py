"""Per-row attributions of item records, in one native pass over the data.

``contributions(items, X)`` and ``interaction_contributions(items, X)`` give
the same sums as the items' own ``predict_func`` added up one by one::

    out = np.zeros((n, p))
    for item in items.values():
        v = np.asarray(item["predict_func"](X), dtype=np.float64)
        for f in item["fidx"]:
            out[:, f] += v / len(item["fidx"])

but bin every column once for all the items that use it, look the cells up
in the items' tables and write each output row once, with the rows shared
among threads.  The native pass reads what each prediction function itself
evaluates (the features, bin edges, table and side of the edges it was built
with by ``get_predict_func``, and the cell of missing values where an axis
has one); an item whose prediction function is anything
else, or inputs the pass does not reproduce exactly, take the loop above.
"""

import operator
import types
from typing import Any, Mapping, Sequence, Union

import numpy as np
from numpy.typing import NDArray

from .utils import get_predict_func

__all__ = ["contributions", "interaction_contributions"]

# A dict of item records (as booster_items and purify_booster return them) or
# a sequence of item records.
Items = Union[Mapping[str, Mapping[str, Any]], Sequence[Mapping[str, Any]]]

# The code of the prediction functions get_predict_func builds: a function
# with this code evaluates exactly the parts its closure holds.
_PREDICT_CODE = get_predict_func({"fidx": [], "split_unique_list": [],
                                  "value_table": np.zeros(())}, False).__code__


def _records(items, name):
    if isinstance(items, dict):
        items = list(items.values())
    else:
        try:
            items = list(items)
        except TypeError:
            raise TypeError("%s: items must be a dict of item records or a sequence of them, "
                            "not %s" % (name, type(items).__name__)) from None
    out = []
    for it in items:
        try:
            fidx = [operator.index(f) for f in it["fidx"]]
            func = it["predict_func"]
        except (TypeError, KeyError) as exc:
            raise TypeError("%s: every item needs 'fidx' (feature indices) and 'predict_func': "
                            "%r" % (name, exc)) from None
        out.append((fidx, func))
    return out


def _keyname(fidx):
    return "item of features %s" % (list(fidx),)


def _check_orders(records, name, pairwise):
    for fidx, _ in records:
        if not fidx:
            raise ValueError("%s: an item of no feature (its value is the same for every row) "
                             "belongs to no feature; add it to the intercept (purify_booster "
                             "does)" % name)
        if pairwise and len(fidx) > 2:
            raise ValueError("%s: the %s has %d features; the pairwise layout holds effects of "
                             "one or two features only (use contributions)"
                             % (name, _keyname(fidx), len(fidx)))


def _targets(fidx, p, pairwise):
    """Output positions of an item within a row, and the divisor of its value."""
    if not pairwise:
        return [f % p for f in fidx], len(fidx)
    if len(fidx) == 1:
        f = fidx[0] % p
        return [f * p + f], 1
    i, j = fidx[0] % p, fidx[1] % p
    return [i * p + j, j * p + i], 2


def _parts(func):
    """(fidx, inner edges, table, right) of a prediction function of get_predict_func, or None."""
    if type(func) is not types.FunctionType or func.__code__ is not _PREDICT_CODE:
        return None
    cells = dict(zip(func.__code__.co_freevars, (c.cell_contents for c in func.__closure__)))
    try:
        return cells["fidx"], cells["splits"], cells["table"], cells["right_inclusive"]
    except KeyError:
        return None


def _nan_cell(split):
    """Whether an axis keeps its last cell for missing values (its last edge is NaN):
    numbers then never go past the cell before it (see ``utils.cell_index``)."""
    return bool(split.size >= 3 and split.dtype.kind == "f" and np.isnan(split[-1]))


def _float_kind(a):
    return a.dtype.kind == "f" and a.dtype.itemsize <= 8


def _plan(records, rows, pairwise):
    """The data and items for the native pass, or None where it would not be exact."""
    if not (_float_kind(rows) or rows.dtype.kind in "biu"):
        return None
    n, p = rows.shape
    items = []
    for fidx, func in records:
        got = _parts(func)
        if got is None:
            return None
        pf_fidx, splits, table, right = got
        if len(pf_fidx) == 0 or len(pf_fidx) != len(splits):
            return None
        table = np.asarray(table)
        if table.ndim != len(pf_fidx) or not (_float_kind(table) or table.dtype.kind in "biu"):
            return None
        axes = []
        for k, (f, s) in enumerate(zip(pf_fidx, splits)):
            try:
                f = operator.index(f)
            except TypeError:
                return None
            s = np.asarray(s)
            inner = s[1:-1]
            if not -p <= f < p or inner.ndim != 1 or not _float_kind(inner) \
                    or table.shape[k] < inner.size + 1:
                return None
            axes.append((f % p, inner.astype(np.float64, copy=False), bool(right), _nan_cell(s)))
        targets, share = _targets(fidx, p, pairwise)
        items.append((axes, np.ascontiguousarray(table, dtype=np.float64), float(share),
                      np.asarray(targets, dtype=np.int64)))
    # Integer and narrower float columns are compared with the float edges in
    # float64, as numpy compares them.
    xf = rows if rows.dtype == np.float64 else rows.astype(np.float64)
    return xf, items, (p * p if pairwise else p)


def _literal(records, x, n, p, pairwise):
    """The sums built from the items' prediction functions, one item after another."""
    out = np.zeros((n, p * p if pairwise else p))
    for fidx, func in records:
        v = np.asarray(func(x), dtype=np.float64)
        if v.shape != (n,):
            raise ValueError("contributions: the predict_func of the %s gave shape %r for %d rows"
                             % (_keyname(fidx), v.shape, n))
        targets, share = _targets(fidx, p, pairwise)
        if share != 1:
            v = v / share
        for t in targets:
            out[:, t] += v
    return out


def _native():
    from . import purify  # noqa: F401  (loading it binds the pass in the package)
    from . import _contributions as native

    return native


def _sums(items, X, name, pairwise):
    records = _records(items, name)
    _check_orders(records, name, pairwise)
    rows = np.asarray(X)
    if rows.ndim != 2:
        raise ValueError("%s: X must be a data matrix (2 dimensions), not of shape %r"
                         % (name, rows.shape))
    n, p = rows.shape
    for fidx, _ in records:
        for f in fidx:
            if not -p <= f < p:
                raise ValueError("%s: the %s names feature %d; X has %d columns"
                                 % (name, _keyname(fidx), f, p))
    plan = _plan(records, rows, pairwise)
    out = None if plan is None else _native()(*plan)
    if out is None:
        out = _literal(records, X, n, p, pairwise)
    if pairwise:
        out = out.reshape(n, p, p)
    return out


def contributions(items: Items, X: Any) -> NDArray[np.float64]:
    """Per-row, per-feature attributions of item records: an (n, p) float64 array.

    Every item's value on a row is shared equally among its features (a main
    effect whole, half of a pair to each of its features, a third of a triple
    ...), so that a row's attributions add up to the sum of the items'
    predictions on it.

    Parameters
    ----------
    items : dict (or sequence) of item records, as ``booster_items`` or
        ``purify_booster`` return them; each needs ``fidx`` and
        ``predict_func``.  An item of no feature is refused (its value
        belongs to the intercept).
    X : data matrix (n_samples, n_features), array or DataFrame, as the
        items' ``predict_func`` take it (for a model with category columns,
        ``boosters.encode(model, X)``).

    Equal to the sums built from the items' own ``predict_func`` (see the
    module's docstring); the items stay usable one by one.
    """
    return _sums(items, X, "contributions", False)


def interaction_contributions(items: Items, X: Any) -> NDArray[np.float64]:
    """Per-row attributions by pairs of features: an (n, p, p) float64 array.

    Main effects go on the diagonal, half of each pairwise effect at (i, j)
    and half at (j, i) (the layout of SHAP interaction values), so that
    ``out.sum(axis=2)`` equals ``contributions(items, X)`` and a row's total
    is the sum of the items' predictions.  Items of three or more features are
    refused: the layout has no place for them.
    """
    return _sums(items, X, "interaction_contributions", True)
