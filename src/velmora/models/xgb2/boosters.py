"""Item records of a fitted XGBoost model, and their purification.

A tree ensemble is a sum of leaf values, and every leaf is a box: the
conditions on the path from the root fix an interval of each feature that the
path tests.  Grouping the leaves by the set of features of their path turns
the ensemble into a sum of effect tables, one per feature set, each on the grid
of the thresholds that its leaves use.  ``booster_items`` builds these tables
as the item records that ``purify_interactions`` works on; ``purify_booster``
purifies them, the effects of most features first, down to the effect of no
feature, which joins the intercept.  The model's margin is preserved throughout::

    from velmora.models.xgb2.boosters import purify_booster

    intercept, items = purify_booster(model, X)
    margin = intercept + sum(item["predict_func"](X) for item in items.values())
    # == model.predict(X, output_margin=True), up to float32 rounding

Binning.  XGBoost compares in single precision: a row goes to the left child
when ``float32(x) < threshold``.  For float64 data the split arrays hold, for
every threshold t, the float64 point b at which rounding to float32 crosses t
(the midpoint between t and the float32 below it, moved up by one float64 step
when a tie there rounds down, that is when t's significand is odd), so that
``x < b`` exactly when ``float32(x) < t``.  The prediction functions bin with
``numpy.digitize(..., right=False)`` (a value on a boundary belongs to the cell
above it, the cell that XGBoost's right child covers), which is also the rule
the purification driver uses when it rebuilds them.

Missing values.  A row with NaN would go where each split's default direction
sends it, which a grid of intervals cannot express; ``booster_items`` and
``purify_booster`` raise a ``ValueError`` naming the column instead.  Models
that treat a value other than NaN as missing, with categorical splits, with
several classes or targets, or with linear boosters are refused the same way.

xgboost is an optional dependency (``pip install velmora[xgboost]``); this
module imports nothing of it: it reads the model's own JSON dump.
"""

import json
import math
from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np

from .utils import get_predict_func
from ._contrib import contributions, interaction_contributions  # noqa: F401  (public here)

__all__ = ["booster_items", "purify_booster"]

# How an objective turns the stored base score into the base margin.
_LOGIT = {"binary:logistic", "reg:logistic"}
_LOG = {"count:poisson", "reg:gamma", "reg:tweedie", "survival:cox"}


# ---------------------------------------------------------------------------
# Reading the model
# ---------------------------------------------------------------------------

def _booster_of(model):
    if hasattr(model, "get_booster"):
        return model.get_booster(), model
    if hasattr(model, "save_raw") and hasattr(model, "predict"):
        return model, None
    raise ValueError("booster_items: %s is not a fitted XGBoost model (XGBRegressor, "
                     "XGBClassifier or Booster)" % type(model).__name__)


def _number(text):
    """A number of the model's JSON: a float, or a string such as "5E-1" or "[5E-1]"."""
    if isinstance(text, (int, float)):
        return [float(text)]
    text = str(text).strip()
    if text.startswith("["):
        text = text[1:-1]
    return [float(part) for part in text.split(",") if part.strip()]


def _base_margin(learner):
    objective = learner["objective"]["name"]
    base = _number(learner["learner_model_param"]["base_score"])
    if len(base) != 1:
        raise ValueError("booster_items: the model has %d base scores; only models of one output "
                         "are supported" % len(base))
    # XGBoost keeps the base score in single precision.
    b = float(np.float32(base[0]))
    if objective in _LOGIT:
        return math.log(b) - math.log1p(-b), objective
    if objective in _LOG:
        return math.log(b), objective
    return b, objective


def _trees(booster, model):
    """(intercept, list of (tree dict, weight)) of the model's trees in use."""
    learner = json.loads(bytes(booster.save_raw(raw_format="json")))["learner"]
    param = learner["learner_model_param"]
    for key in ("num_class", "num_target"):
        if int(_number(param.get(key, "0"))[0]) > 1:
            raise ValueError("booster_items: the model has %s = %s; only regressors and binary "
                             "classifiers (one output) are supported" % (key, param[key]))
    gb = learner["gradient_booster"]
    kind = gb["name"]
    if kind == "gbtree":
        body, weights = gb["model"], None
    elif kind == "dart":
        body, weights = gb["gbtree"]["model"], [float(w) for w in gb["weight_drop"]]
    else:
        raise ValueError("booster_items: a %r booster has no trees" % kind)
    trees = body["trees"]
    if weights is None:
        weights = [1.0] * len(trees)
    # The sklearn models predict with the trees up to their best iteration when
    # early stopping kept one.
    n_used = len(trees)
    best = None
    if model is not None:
        try:
            best = model.best_iteration
        except AttributeError:
            best = None
    if best is not None:
        indptr = body.get("iteration_indptr")
        if indptr is not None:
            n_used = int(indptr[min(int(best) + 1, len(indptr) - 1)])
        else:
            per = int(_number(body["gbtree_model_param"].get("num_parallel_tree", "1"))[0])
            n_used = min(len(trees), (int(best) + 1) * per)
    intercept, objective = _base_margin(learner)
    return intercept, objective, list(zip(trees[:n_used], weights[:n_used])), param


def _feature_names(booster, x_columns, feature_names, p):
    if feature_names is not None:
        names = [str(n) for n in feature_names]
    elif booster.feature_names is not None:
        names = list(booster.feature_names)
        if x_columns is not None and list(x_columns) != names:
            raise ValueError("booster_items: the data's columns %r are not the model's features %r"
                             % (list(x_columns), names))
    elif x_columns is not None:
        names = [str(c) for c in x_columns]
    else:
        names = ["f%d" % f for f in range(p)]
    if len(names) != p:
        raise ValueError("booster_items: %d feature names for %d features" % (len(names), p))
    if len(set(names)) != len(names):
        raise ValueError("booster_items: the feature names %r are not distinct" % (names,))
    return names


def _data(x, booster, model, feature_names):
    columns = getattr(x, "columns", None)
    x = np.asarray(x)
    if x.ndim != 2:
        raise ValueError("booster_items: x must be a data matrix (2 dimensions), not of shape %r"
                         % (x.shape,))
    try:
        x = x.astype(np.float64, copy=False)
    except (TypeError, ValueError) as exc:
        raise ValueError("booster_items: x must hold numbers: %s" % exc) from None
    p = x.shape[1]
    n_model = booster.num_features()
    if p != n_model:
        raise ValueError("booster_items: x has %d columns, the model %d features" % (p, n_model))
    names = _feature_names(booster, columns, feature_names, p)
    nan_cols = np.flatnonzero(np.isnan(x).any(axis=0))
    if nan_cols.size:
        raise ValueError("booster_items: column %r of x holds NaN; rows with missing values follow "
                         "each split's default direction, which the item grids cannot express"
                         % names[int(nan_cols[0])])
    missing = getattr(model, "missing", np.nan) if model is not None else np.nan
    if missing is not None and not (isinstance(missing, float) and math.isnan(missing)):
        raise ValueError("booster_items: the model treats %r as missing; only NaN is supported"
                         % (missing,))
    return x, names


def float64_boundaries(thresholds: Any) -> "np.ndarray[Any, np.dtype[np.float64]]":
    """For float32 thresholds t, the float64 points b with ``x < b`` iff ``float32(x) < t``.

    b is the midpoint between t and the float32 number below it (exact in
    float64); a value exactly there rounds to the neighbour with the even
    significand, so when t's significand is odd the tie goes down and b moves
    one float64 step up.
    """
    t32 = np.asarray(thresholds, dtype=np.float32)
    with np.errstate(over="ignore"):  # below -FLT_MAX: handled just below
        prev = np.nextafter(t32, np.float32(-np.inf)).astype(np.float64)
    # Below -FLT_MAX rounding overflows to -inf: the float32 "below" is -2**128.
    prev = np.where(np.isinf(prev), -2.0 ** 128, prev)
    mid = (prev + t32.astype(np.float64)) / 2.0
    odd = (t32.view(np.uint32) & np.uint32(1)).astype(bool)
    return np.where(odd, np.nextafter(mid, np.inf), mid)


# ---------------------------------------------------------------------------
# Leaves into boxes, boxes into tables
# ---------------------------------------------------------------------------

def _leaves(tree, weight, names):
    """Yield (features tuple, {feature: (lo, hi)}, leaf value) of every leaf of one tree;
    lo / hi are float32 thresholds (row goes right: x >= lo; left: x < hi) or None."""
    left = tree["left_children"]
    right = tree["right_children"]
    feat = tree["split_indices"]
    cond = tree["split_conditions"]
    split_type = tree.get("split_type")
    stack = [(0, {})]
    while stack:
        node, box = stack.pop()
        if left[node] == -1:
            value = float(np.float32(cond[node])) * weight
            yield tuple(sorted(box)), box, value
            continue
        f = int(feat[node])
        if split_type is not None and split_type[node] != 0:
            raise ValueError("booster_items: the model splits feature %r by categories; only "
                             "numerical splits are supported" % names[f])
        t = np.float32(cond[node])
        lo, hi = box.get(f, (None, None))
        left_box = dict(box)
        left_box[f] = (lo, t if hi is None or t < hi else hi)
        right_box = dict(box)
        right_box[f] = (t if lo is None or t > lo else lo, hi)
        stack.append((int(right[node]), right_box))
        stack.append((int(left[node]), left_box))


class _Counter:
    """Cell counts of the rows of x on grids whose boundaries come from one set per feature.

    Every row is binned once per feature against all boundaries of that feature;
    the cell of a grid made of some of these boundaries is then a table lookup.
    The counts are numpy histogramdd's for these edges (a cell holds its left
    edge; the outer edges are infinite).
    """

    def __init__(self, x, boundaries):
        self.x = x
        self.bounds = {f: np.unique(np.asarray(b, dtype=np.float64)) for f, b in boundaries.items()}
        self.cells = {f: np.digitize(x[:, f], b, right=False) for f, b in self.bounds.items()}

    def _cells(self, f, inner):
        gb = self.bounds.get(f)
        if gb is None or not np.all(np.isin(inner, gb)):
            return np.digitize(self.x[:, f], inner, right=False)
        lut = np.concatenate([[0], np.searchsorted(inner, gb, side="right")])
        return lut[self.cells[f]]

    def counts(self, fidx, splits):
        shape = tuple(len(s) - 1 for s in splits)
        if len(fidx) == 0:
            return np.array(float(self.x.shape[0]))
        cells = [self._cells(f, np.asarray(s, dtype=np.float64)[1:-1]) for f, s in zip(fidx, splits)]
        flat = np.ravel_multi_index(cells, shape)
        return np.bincount(flat, minlength=int(np.prod(shape))).reshape(shape).astype(np.float64)


def _item(fidx, splits, table, counter):
    item = {"fidx": list(fidx), "value_table": table, "split_unique_list": splits,
            "density": counter.counts(fidx, splits), "value_vector": [], "order_idx_list": []}
    item["predict_func"] = get_predict_func(item, False)
    return item


def _key(fidx, names):
    return " x ".join(sorted(names[f] for f in fidx))


def booster_items(model: Any, x: Any, feature_names: Optional[Sequence[str]] = None
                  ) -> Tuple[float, Dict[str, Dict[str, Any]]]:
    """Item records of a fitted XGBoost model, one per set of features of a tree path.

    Parameters
    ----------
    model : XGBRegressor, binary XGBClassifier or Booster (trees of any depth).
    x : data matrix of shape (n_samples, n_features), a numpy array or a
        DataFrame; its cell counts become the densities.  No NaN.
    feature_names : optional list of str.  By default the model's own feature
        names, else the DataFrame's columns, else "f0", "f1", ...

    Returns
    -------
    (intercept, items): ``intercept`` is the model's base margin (for a
    logistic objective the logit of its base score); ``items`` maps the
    sub-effect key (the sorted feature names joined with " x "; "" for the
    leaves of single-leaf trees) to an item record with ``fidx`` (ascending),
    ``split_unique_list`` (boundaries from the model's thresholds, outer edges
    -inf and +inf), ``value_table`` (every leaf value added to the cells of its
    box), ``density`` (cell counts of ``x``), ``value_vector`` and
    ``order_idx_list`` (empty) and ``predict_func``.  ``intercept`` plus the sum
    of all items' predictions is the model's margin,
    ``predict(x, output_margin=True)``, up to XGBoost's float32 arithmetic.
    Items come in order of their number of features, then of their keys.
    """
    intercept, items, _, _, _ = _items(model, x, feature_names)
    return intercept, items


def _items(model, x, feature_names):
    """booster_items, and besides the data matrix, the feature names and the cell counter."""
    booster, sk = _booster_of(model)
    x, names = _data(x, booster, sk, feature_names)
    intercept, _, trees, _ = _trees(booster, sk)
    groups = {}
    for tree, weight in trees:
        for fset, box, value in _leaves(tree, weight, names):
            groups.setdefault(fset, []).append((box, value))

    grids = {}
    for fset in sorted(groups, key=lambda fs: (len(fs), _key(fs, names))):
        leaves = groups[fset]
        thresholds = []
        for f in fset:
            ts = set()
            for box, _ in leaves:
                lo, hi = box[f]
                if lo is not None:
                    ts.add(lo)
                if hi is not None:
                    ts.add(hi)
            thresholds.append(np.array(sorted(ts), dtype=np.float32))
        splits = [np.hstack([-np.inf, float64_boundaries(ts), np.inf]) for ts in thresholds]
        table = np.zeros(tuple(ts.size + 1 for ts in thresholds))
        for box, value in leaves:
            index = []
            for ts, f in zip(thresholds, fset):
                lo, hi = box[f]
                start = 0 if lo is None else int(np.searchsorted(ts, lo)) + 1
                stop = ts.size + 1 if hi is None else int(np.searchsorted(ts, hi)) + 1
                index.append(slice(start, stop))
            table[tuple(index)] += value
        grids[fset] = (splits, table)
    boundaries = {}
    for fset, (splits, _) in grids.items():
        for f, sp in zip(fset, splits):
            boundaries.setdefault(f, []).append(sp[1:-1])
    counter = _Counter(x, {f: np.concatenate(b) for f, b in boundaries.items()})
    items = {_key(fset, names): _item(fset, splits, table, counter)
             for fset, (splits, table) in grids.items()}
    return float(intercept), items, x, names, counter


# ---------------------------------------------------------------------------
# Purification
# ---------------------------------------------------------------------------

def _volumes(fidx, splits, xmin, xmax):
    density = np.ones(())
    for d, (f, s) in enumerate(zip(fidx, splits)):
        grid = np.hstack([xmin[f], np.asarray(s)[1:-1], xmax[f]])
        shape = [1] * len(fidx)
        shape[d] = -1
        density = density * np.diff(grid).reshape(shape)
    return density


def _variance(item, counter):
    """Variance of the item's predictions over the rows of x, from its cell counts."""
    w = counter.counts(item["fidx"], item["split_unique_list"])
    total = float(np.sum(w))
    if total == 0:
        return 0.0
    v = np.asarray(item["value_table"], dtype=np.float64)
    mean = float(np.sum(w * v)) / total
    return float(np.sum(w * (v - mean) ** 2)) / total


def purify_booster(model: Any, x: Any, tol: float = 1e-6, weighted_purification: bool = True,
                   n_jobs: int = -1, feature_names: Optional[Sequence[str]] = None
                   ) -> Tuple[float, Dict[str, Dict[str, Any]]]:
    """Purified item records of a fitted XGBoost model.

    The items of ``booster_items`` are purified with ``purify_interactions``,
    those of the most features first: what each item's table loses moves into
    the items of one feature fewer (created where the model has none), and
    those are purified in turn, down to the effect of no feature, which joins
    the intercept.  Densities are cell counts of ``x`` when
    ``weighted_purification`` is true, else cell volumes in the box spanned by
    the data and the thresholds.

    Returns
    -------
    (intercept, items) as ``booster_items`` gives them (no item of no feature),
    such that ``intercept`` plus the sum of all items' predictions is still the
    model's margin; every item has, besides, ``importance``: the variance of its
    predictions over the rows of ``x`` (its count-weighted variance).  Every
    item of one feature or more is pure: its ``check_md`` on its density is
    below ``tol``.
    """
    from ._fastpurify import cell_counts, purify_orders

    intercept, items, x, names, counter = _items(model, x, feature_names)

    p = x.shape[1]
    xmin = x.min(axis=0) if x.shape[0] else np.zeros(p)
    xmax = x.max(axis=0) if x.shape[0] else np.zeros(p)
    xmin, xmax = xmin.copy(), xmax.copy()
    for item in items.values():
        for f, s in zip(item["fidx"], item["split_unique_list"]):
            inner = np.asarray(s)[1:-1]
            if inner.size:
                xmin[f] = min(xmin[f], inner[0])
                xmax[f] = max(xmax[f], inner[-1])
    if not weighted_purification:
        for item in items.values():
            if item["fidx"]:
                item["density"] = _volumes(item["fidx"], item["split_unique_list"], xmin, xmax)

    by_order = {}
    for key, item in items.items():
        by_order.setdefault(len(item["fidx"]), {})[key] = item
    def densities(grids):
        if weighted_purification:
            return cell_counts(x, grids)
        return [_volumes(f, s, xmin, xmax) if f else 1 for f, s in grids]

    purify_orders(by_order, names, densities, tol)

    constant = by_order.get(0, {}).pop("", None)
    if constant is not None:
        intercept += float(np.asarray(constant["value_table"]).reshape(-1)[0])

    out = {}
    for order in sorted(by_order):
        for key in sorted(by_order[order]):
            item = by_order[order][key]
            item["importance"] = _variance(item, counter)
            out[key] = item
    return intercept, out
