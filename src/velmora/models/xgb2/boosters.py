"""Item records of a fitted boosted-tree model, and their purification.

A tree ensemble is a sum of leaf values, and every leaf is a box: the
conditions on the path from the root fix, for every feature that the path
tests, the cells of that feature's grid that reach the leaf.  Grouping the
leaves by the set of features of their path turns the ensemble into a sum of
effect tables, one per feature set, each on the grid of the boundaries that its
leaves use.  ``booster_items`` builds these tables as the item records that
``purify_interactions`` works on; ``purify_booster`` purifies them, the effects
of most features first, down to the effect of no feature, which joins the
intercept.  The model's margin is preserved throughout::

    from velmora.models.xgb2.boosters import encode, purify_booster

    intercept, items = purify_booster(model, X)
    Z = encode(model, X)          # X itself when every column is numeric
    margin = intercept + sum(item["predict_func"](Z) for item in items.values())
    # == model.predict(X, output_margin=True), up to float32 rounding

A reader turns the library's model into the one tree form of :mod:`.trees`;
the builder below reads nothing else.

Binning.  XGBoost compares in single precision: a row goes to the left child
when ``float32(x) < threshold``.  The split arrays hold, for every threshold t,
the float64 point b at which rounding to float32 crosses t, so that ``x < b``
exactly when ``float32(x) < t``; the prediction functions bin with
``numpy.digitize(..., right=False)`` (a value on a boundary belongs to the cell
above it), which is also the rule the purification driver uses when it rebuilds
them.

Missing values.  A split array whose last edge is NaN ends with a cell of its
own for missing values: ``[-inf, b1, ..., bk, inf, nan]`` has the cells
``x < b1``, ..., ``bk <= x <= inf`` and NaN.  An axis where missing values land
in the same cell as the largest values has no such cell (numpy's ``digitize``
puts NaN into the last cell), so models that never route NaN apart keep the
plain ``[-inf, b1, ..., bk, inf]`` grids.

Categories.  ``encode`` turns category columns into float64 codes 0, 1, ... in
the model's order of the labels (NaN for missing); a categorical feature's grid
has one cell per code, cells below and above the codes for values that are no
code, and the missing cell.  Neighbouring cells that every leaf of an item
treats alike are joined.

xgboost is an optional dependency (``pip install velmora[xgboost]``); the
reader takes the model's own JSON dump and imports xgboost only to let the
model compute its base margin.
"""

from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np

from ._build import DEFAULT_MAX_CELLS, _build, build_items
from ._encode import _encode, _is_frame
from ._fastpurify import final_grids, same_grid
from ._estimator import from_booster
from ._lightgbm import is_lightgbm, read_lightgbm
from ._sklearn import is_sklearn_hgb, read_sklearn
from ._xgboost import _is_xgboost, _read_xgboost
from .trees import Ensemble, float32_less_boundaries
from ._contrib import (contributions as contributions,  # noqa: F401  (public here)
                      interaction_contributions as interaction_contributions)

__all__ = ["booster_items", "purify_booster", "from_booster", "encode", "read_model",
           "build_items", "float64_boundaries", "DEFAULT_MAX_CELLS"]


def float64_boundaries(thresholds: Any) -> "np.ndarray[Any, np.dtype[np.float64]]":
    """For float32 thresholds t, the float64 points b with ``x < b`` iff ``float32(x) < t``.

    b is the midpoint between t and the float32 number below it (exact in
    float64); a value exactly there rounds to the neighbour with the even
    significand, so when t's significand is odd the tie goes down and b moves
    one float64 step up.
    """
    return float32_less_boundaries(thresholds)



def read_model(model: Any, x: Any = None, feature_names: Optional[Sequence[str]] = None
               ) -> Ensemble:
    """The tree form of a fitted model (a DataFrame ``x`` supplies names and categories)."""
    frame = x if _is_frame(x) else None
    if _is_xgboost(model) or hasattr(model, "get_booster"):
        ens = _read_xgboost(model, frame, feature_names)
    elif is_lightgbm(model):
        ens = read_lightgbm(model, feature_names)
    elif is_sklearn_hgb(model):
        ens = read_sklearn(model, feature_names)
    else:
        raise ValueError("booster_items: %s is not a model of a supported library (XGBoost, "
                         "LightGBM, scikit-learn's HistGradientBoosting)" % type(model).__name__)
    ens.check()
    return ens



def encode(model: Any, x: Any) -> "np.ndarray[Any, np.dtype[np.float64]]":
    """The float64 matrix (n, p), one column per model feature, that the items take.

    Numeric columns (and booleans, as 0 and 1) pass unchanged, missing values
    (NaN, None, pd.NA) as NaN; a 'category' column becomes the codes of its
    labels in the model's order (XGBoost 3 keeps that order in the model; older
    versions take the frame's own codes, and so does this).  A numeric matrix is
    returned as ``np.asarray(x, float)``.
    """
    ens = model if isinstance(model, Ensemble) else read_model(model, x)
    return _encode(ens, x)



def _prepare(model, x, feature_names, max_cells, count=True):
    ens = read_model(model, x, feature_names)
    z = _encode(ens, x, "booster_items")
    intercept, items, counter = _build(ens, z, max_cells, count)
    return ens, z, intercept, items, counter


def booster_items(model: Any, x: Any, feature_names: Optional[Sequence[str]] = None,
                  max_cells: Optional[int] = DEFAULT_MAX_CELLS
                  ) -> Tuple[float, Dict[str, Dict[str, Any]]]:
    """Item records of a fitted boosted-tree model, one per set of features of a tree path.

    Parameters
    ----------
    model : XGBRegressor, binary XGBClassifier or Booster (trees of any depth).
    x : the data the model takes (a DataFrame with numeric, boolean and
        'category' columns, missing values included, or a numeric matrix);
        its cell counts become the densities.
    feature_names : optional list of str.  By default the model's own feature
        names, else the DataFrame's columns, else "f0", "f1", ...
    max_cells : the most table cells of one item (all items together: four
        times as many); a model that needs more is refused with a ValueError
        before any table is built.  None: no limit.

    Returns
    -------
    (intercept, items): ``intercept`` is the model's base margin, as the model
    computes it; ``items`` maps the sub-effect key (the sorted feature names
    joined with " x "; "" for the leaves of single-leaf trees) to an item
    record with ``fidx`` (ascending), ``split_unique_list`` (boundaries from the
    model's splits, outer edges -inf and +inf, a last edge NaN where missing
    values have a cell of their own), ``value_table`` (every leaf value added
    to the cells of its box), ``density`` (cell counts of the encoded ``x``),
    ``value_vector`` and ``order_idx_list`` (empty) and ``predict_func``, which
    takes ``encode(model, x)``.  ``intercept`` plus the sum of all items'
    predictions is the model's margin, ``predict(x, output_margin=True)``, up to
    XGBoost's float32 arithmetic.  Items come in order of their number of
    features, then of their keys.
    """
    _, _, intercept, items, _ = _prepare(model, x, feature_names, max_cells)
    return intercept, items


# ---------------------------------------------------------------------------
# Purification
# ---------------------------------------------------------------------------

def _volumes(fidx, splits, xmin, xmax):
    """Cell volumes in the box [xmin, xmax]; the missing cell has no volume."""
    density = np.ones(())
    for d, (f, s) in enumerate(zip(fidx, splits)):
        s = np.asarray(s, dtype=np.float64)
        has_nan = bool(s.size and np.isnan(s[-1]))
        inner = s[1:-2] if has_nan else s[1:-1]
        widths = np.diff(np.hstack([xmin[f], inner, xmax[f]]))
        if has_nan:
            widths = np.hstack([widths, 0.0])
        shape = [1] * len(fidx)
        shape[d] = -1
        density = density * widths.reshape(shape)
    return density


def _variance(item, w):
    """Variance of the item's predictions over the rows of x, from its cell counts ``w``."""
    total = float(np.sum(w))
    if total == 0:
        return 0.0
    v = np.asarray(item["value_table"], dtype=np.float64)
    mean = float(np.sum(w * v)) / total
    return float(np.sum(w * (v - mean) ** 2)) / total


def _bounds(z, items):
    """Finite per-feature bounds of the data and of the items' finite edges, one step wider."""
    p = z.shape[1]
    with np.errstate(all="ignore"):
        finite = np.where(np.isfinite(z), z, np.nan)
        xmin = np.full(p, np.inf)
        xmax = np.full(p, -np.inf)
        if z.shape[0]:
            import warnings
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                xmin = np.fmin(xmin, np.nanmin(finite, axis=0))
                xmax = np.fmax(xmax, np.nanmax(finite, axis=0))
    for item in items.values():
        for f, s in zip(item["fidx"], item["split_unique_list"]):
            inner = np.asarray(s)[1:-1]
            inner = inner[np.isfinite(inner)]
            if inner.size:
                xmin[f] = min(xmin[f], inner[0])
                xmax[f] = max(xmax[f], inner[-1])
    xmin = np.where(np.isfinite(xmin), xmin, 0.0)
    xmax = np.where(np.isfinite(xmax), xmax, xmin)
    return xmin, xmax


def _reset_densities(items, weighted, counter, xmin, xmax, counted):
    """Densities of the records by this module's own rule (missing values counted in
    their cell), before the records are purified.  Weighted, the counts come from
    ``counted`` ({key: (grid, counts)}, taken in one pass over the data for the grids
    the records end on); a record on another grid is counted again."""
    keyed = {key: item for key, item in items.items() if item["fidx"]}
    if not weighted:
        for item in keyed.values():
            item["density"] = _volumes(item["fidx"], item["split_unique_list"], xmin, xmax)
        return
    missed = []
    for key, item in keyed.items():
        grid, counts = counted.get(key, (None, None))
        if grid is not None and same_grid(grid, item["split_unique_list"]):
            item["density"] = counts
        else:
            missed.append(item)
    grids = [(item["fidx"], item["split_unique_list"]) for item in missed]
    for item, density in zip(missed, counter.counts_many(grids) if grids else []):
        item["density"] = density


def _purify_order(z, parents, children, weighted, names, xmin, xmax, tol, n_jobs):
    """Purify the items of one order (``parents``), folding what they lose into ``children``
    (natively, all tables of the order at once; the children's densities are
    reset before they are purified in turn)."""
    from ._fastpurify import purify_order

    return purify_order(parents, children, names, tol)


def purify_booster(model: Any, x: Any, tol: float = 1e-6, weighted_purification: bool = True,
                   n_jobs: int = -1, feature_names: Optional[Sequence[str]] = None,
                   max_cells: Optional[int] = DEFAULT_MAX_CELLS
                   ) -> Tuple[float, Dict[str, Dict[str, Any]]]:
    """Purified item records of a fitted boosted-tree model.

    The items of ``booster_items`` are purified with ``purify_interactions``,
    those of the most features first: what each item's table loses moves into
    the items of one feature fewer (created where the model has none), and
    those are purified in turn, down to the effect of no feature, which joins
    the intercept.  Densities are cell counts of the encoded ``x`` (missing
    values in their own cell) when ``weighted_purification`` is true, else cell
    volumes in the box spanned by the data and the thresholds (the missing cell
    weighs nothing).

    Returns
    -------
    (intercept, items) as ``booster_items`` gives them (no item of no feature),
    such that ``intercept`` plus the sum of all items' predictions is still the
    model's margin; every item has, besides, ``importance``: the variance of its
    predictions over the rows of ``x`` (its count-weighted variance).  Every
    item of one feature or more is pure: its ``check_md`` on its density is
    below ``tol``.
    """
    ens, z, intercept, items, counter = _prepare(model, x, feature_names, max_cells,
                                                 count=False)
    names = ens.feature_names
    # the box of the cell volumes (weighted, the densities are counts)
    xmin, xmax = (None, None) if weighted_purification else _bounds(z, items)

    by_order = {}
    for key, item in items.items():
        by_order.setdefault(len(item["fidx"]), {})[key] = item
    top = max(by_order) if by_order else 0
    # The grids every record ends on are known from the grids alone: the data are
    # counted on all of them at once (every column binned once), weighted for the
    # densities and the importances, else for the importances only.
    grids = final_grids(by_order, names)
    counted = dict(zip(grids, zip((splits for _, splits in grids.values()),
                                  counter.counts_many(list(grids.values())))))
    for order in range(top, 0, -1):
        parents = by_order.get(order, {})
        if not parents:
            continue
        _reset_densities(parents, weighted_purification, counter, xmin, xmax, counted)
        children = by_order.setdefault(order - 1, {})
        _purify_order(z, parents, children, weighted_purification, names, xmin, xmax,
                      tol, n_jobs)

    constant = by_order.get(0, {}).pop("", None)
    if constant is not None:
        intercept += float(np.asarray(constant["value_table"]).reshape(-1)[0])

    out = {}
    for order in sorted(by_order):
        for key in sorted(by_order[order]):
            out[key] = by_order[order][key]
    weights = []
    for key, item in out.items():
        grid, counts = counted.get(key, (None, None))
        if grid is None or not same_grid(grid, item["split_unique_list"]):
            counts = counter.counts(item["fidx"], item["split_unique_list"])
        weights.append(counts)
    for item, w in zip(out.values(), weights):
        item["importance"] = _variance(item, w)
    return intercept, out
