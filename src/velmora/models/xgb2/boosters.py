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

xgboost is an optional dependency (``pip install velmora[xgboost]``); this
module reads the model's own JSON dump and imports xgboost only to let the
model compute its base margin.
"""

import json
import math
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from ._estimator import from_booster
from ._lightgbm import is_lightgbm, read_lightgbm
from ._sklearn import is_sklearn_hgb, read_sklearn
from .trees import Ensemble, Tree, float32_less_boundaries, goes_left
from .utils import cell_index, get_predict_func

__all__ = ["booster_items", "purify_booster", "from_booster", "encode", "read_model",
           "build_items", "float64_boundaries", "DEFAULT_MAX_CELLS"]

# The most cells booster_items builds for one item, and for all items together.
# Purification passes over every cell many times and keeps several copies of
# the largest tables; beyond this a model is refused before anything is built.
DEFAULT_MAX_CELLS = 1_000_000


def float64_boundaries(thresholds: Any) -> "np.ndarray[Any, np.dtype[np.float64]]":
    """For float32 thresholds t, the float64 points b with ``x < b`` iff ``float32(x) < t``.

    b is the midpoint between t and the float32 number below it (exact in
    float64); a value exactly there rounds to the neighbour with the even
    significand, so when t's significand is odd the tie goes down and b moves
    one float64 step up.
    """
    return float32_less_boundaries(thresholds)


# ---------------------------------------------------------------------------
# Reading an XGBoost model
# ---------------------------------------------------------------------------

def _is_xgboost(model):
    return type(model).__module__.split(".")[0] == "xgboost"


def _booster_of(model, who="booster_items"):
    if hasattr(model, "get_booster"):
        return model.get_booster(), model
    if hasattr(model, "save_raw") and hasattr(model, "predict"):
        return model, None
    raise ValueError("%s: %s is not a fitted XGBoost model (XGBRegressor, XGBClassifier or "
                     "Booster)" % (who, type(model).__name__))


def _number(text):
    """A number of the model's JSON: a float, or a string such as "5E-1" or "[5E-1]"."""
    if isinstance(text, (int, float)):
        return [float(text)]
    text = str(text).strip()
    if text.startswith("["):
        text = text[1:-1]
    return [float(part) for part in text.split(",") if part.strip()]


def _learner(booster):
    return json.loads(bytes(booster.save_raw(raw_format="json")))


def _tree_body(gb):
    kind = gb["name"]
    if kind == "gbtree":
        return gb["model"], None
    if kind == "dart":
        return gb["gbtree"]["model"], [float(w) for w in gb["weight_drop"]]
    raise ValueError("booster_items: a %r booster has no trees" % kind)


def _xgb_base_margin(booster, doc):
    """The model's margin for a row whose trees all give 0, computed by XGBoost itself:
    the model cut down to one tree whose leaves are all 0 predicts it, whatever the
    objective.  (A model without trees predicts the stored base score unconverted.)"""
    import xgboost

    doc = json.loads(json.dumps(doc))
    gb = doc["learner"]["gradient_booster"]
    body, _ = _tree_body(gb)
    if not body["trees"]:
        raise ValueError("booster_items: the model has no trees")
    tree = body["trees"][0]
    tree.update(left_children=[-1], right_children=[-1], parents=[2147483647],
                split_indices=[0], split_conditions=[0.0], split_type=[0], default_left=[0],
                base_weights=[0.0], loss_changes=[0.0], sum_hessian=[0.0],
                categories=[], categories_nodes=[], categories_segments=[], categories_sizes=[])
    tree["tree_param"] = dict(tree["tree_param"], num_nodes="1")
    body["trees"] = [tree]
    body["tree_info"] = body["tree_info"][:1]
    if "iteration_indptr" in body:
        body["iteration_indptr"] = [0, 1]
    body["gbtree_model_param"]["num_trees"] = "1"
    body["gbtree_model_param"]["num_parallel_tree"] = "1"
    if gb["name"] == "dart":
        gb["weight_drop"] = [1.0]
    empty = xgboost.Booster(model_file=bytearray(json.dumps(doc).encode()))
    p = booster.num_features()
    row = xgboost.DMatrix(np.full((1, p), np.nan), feature_names=booster.feature_names,
                          feature_types=booster.feature_types, enable_categorical=True)
    margin = empty.predict(row, output_margin=True)
    return float(np.asarray(margin, dtype=np.float32).reshape(-1)[0])


def _xgb_stored_categories(body, p):
    """{feature: labels in code order} from the model's own category encoding (xgboost >= 3)."""
    cats = body.get("cats")
    if not cats or not cats.get("enc"):
        return None
    out = {}
    for f, enc in enumerate(cats["enc"][:p]):
        values = enc.get("values", [])
        if "offsets" in enc:
            offsets = enc["offsets"]
            if len(offsets) < 2:
                continue
            raw = bytes(values)
            out[f] = [raw[offsets[i]:offsets[i + 1]].decode("utf-8")
                      for i in range(len(offsets) - 1)]
        elif values:
            out[f] = [v for v in values]
    return out


def _frame_categories(x_frame, names):
    """{feature: the frame's category labels} of the category columns of a DataFrame."""
    out = {}
    if x_frame is None:
        return out
    for f, name in enumerate(names):
        col = x_frame[name] if name in x_frame.columns else x_frame.iloc[:, f]
        if str(col.dtype) == "category":
            out[f] = list(col.cat.categories)
    return out


def _xgb_tree(tree, weight, categorical, names):
    left = np.asarray(tree["left_children"], dtype=np.int64)
    right = np.asarray(tree["right_children"], dtype=np.int64)
    feature = np.asarray(tree["split_indices"], dtype=np.int64)
    cond = np.asarray(tree["split_conditions"], dtype=np.float32)
    n = left.size
    leaf = left < 0
    feature = np.where(leaf, -1, feature)
    default_left = np.asarray(tree.get("default_left", [0] * n), dtype=bool)
    split_type = tree.get("split_type") or [0] * n
    cat_nodes = tree.get("categories_nodes") or []
    segments = tree.get("categories_segments") or []
    sizes = tree.get("categories_sizes") or []
    cat_values = tree.get("categories") or []
    right_sets = {int(node): set(int(c) for c in cat_values[int(s):int(s) + int(k)])
                  for node, s, k in zip(cat_nodes, segments, sizes)}
    category_left = [None] * n
    threshold = np.zeros(n)
    for node in np.flatnonzero(~leaf):
        f = int(feature[node])
        if split_type[node] != 0:
            if f not in categorical:
                raise ValueError("booster_items: the model splits feature %r by categories, but "
                                 "the categories of that feature are not known (fit on a "
                                 "DataFrame with a 'category' column, or pass one)" % names[f])
            known = range(len(categorical[f]))
            # XGBoost sends the codes of the node's set right, every other code left,
            # and so any value that is no code of the feature.
            category_left[node] = frozenset(c for c in known if c not in right_sets.get(node, ()))
        else:
            threshold[node] = float(float32_less_boundaries(cond[node]))
    value = np.where(leaf, cond.astype(np.float64) * weight, 0.0)
    unknown_left = ~leaf & np.array([t != 0 for t in split_type], dtype=bool)
    return Tree(feature=feature, threshold=threshold, left=np.where(leaf, -1, left),
                right=np.where(leaf, -1, right), missing_left=default_left & ~leaf,
                category_left=category_left, unknown_left=unknown_left, value=value)


def _xgb_names(booster, x_columns, feature_names, p):
    if feature_names is not None:
        names = [str(n) for n in feature_names]
    elif booster.feature_names is not None:
        names = list(booster.feature_names)
        if x_columns is not None and [str(c) for c in x_columns] != names:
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


def _xgb_categories(booster, body, names, x_frame):
    p = len(names)
    types = list(booster.feature_types or ["float"] * p)
    stored = _xgb_stored_categories(body, p)
    frame_codes = stored is None
    frame = _frame_categories(x_frame, names)
    out = {}
    top = {}
    for tree in body["trees"]:
        cats = tree.get("categories") or []
        for node, start, size in zip(tree.get("categories_nodes") or [],
                                     tree.get("categories_segments") or [],
                                     tree.get("categories_sizes") or []):
            f = int(tree["split_indices"][int(node)])
            for c in cats[int(start):int(start) + int(size)]:
                top[f] = max(top.get(f, -1), int(c))
    for f, kind in enumerate(types):
        if kind != "c":
            continue
        if stored is not None and f in stored:
            out[f] = list(stored[f])
        else:
            # The frame's labels, else the codes the trees use standing for themselves;
            # codes beyond the frame's labels (the trees know more) keep their number.
            labels = list(frame.get(f, []))
            out[f] = labels + list(range(len(labels), top.get(f, -1) + 1))
    return out, frame_codes


def _read_xgboost(model, x_frame=None, feature_names=None):
    booster, sk = _booster_of(model)
    doc = _learner(booster)
    learner = doc["learner"]
    param = learner["learner_model_param"]
    for key in ("num_class", "num_target"):
        if int(_number(param.get(key, "0"))[0]) > 1:
            raise ValueError("booster_items: the model has %s = %s; only regressors and binary "
                             "classifiers (one output) are supported" % (key, param[key]))
    if sk is not None:
        missing = getattr(sk, "missing", np.nan)
        if missing is not None and not (isinstance(missing, float) and math.isnan(missing)):
            raise ValueError("booster_items: the model treats %r as missing; only NaN is "
                             "supported" % (missing,))
    body, weights = _tree_body(learner["gradient_booster"])
    trees = body["trees"]
    if weights is None:
        weights = [1.0] * len(trees)
    # The sklearn models predict with the trees up to their best iteration when
    # early stopping kept one.
    n_used = len(trees)
    best = None
    if sk is not None:
        try:
            best = sk.best_iteration
        except AttributeError:
            best = None
    if best is not None:
        indptr = body.get("iteration_indptr")
        if indptr is not None:
            n_used = int(indptr[min(int(best) + 1, len(indptr) - 1)])
        else:
            per = int(_number(body["gbtree_model_param"].get("num_parallel_tree", "1"))[0])
            n_used = min(len(trees), (int(best) + 1) * per)
    p = booster.num_features()
    columns = None if x_frame is None else list(x_frame.columns)
    names = _xgb_names(booster, columns, feature_names, p)
    categories, frame_codes = _xgb_categories(booster, body, names, x_frame)
    forms = [_xgb_tree(t, w, categories, names) for t, w in zip(trees[:n_used], weights[:n_used])]
    # Codes are float32(x) truncated towards zero; negative values are no code.
    edges = {f: float32_less_boundaries(np.arange(len(c) + 1, dtype=np.float32))
             for f, c in categories.items()}
    return Ensemble(trees=forms, base_score=_xgb_base_margin(booster, doc), n_features=p,
                    feature_names=names, categories=categories, float32_sums=True,
                    library="xgboost", category_edges=edges, frame_codes=frame_codes)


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


# ---------------------------------------------------------------------------
# Data: the float64 matrix the items take
# ---------------------------------------------------------------------------

def _is_frame(x):
    return hasattr(x, "columns") and hasattr(x, "dtypes") and hasattr(x, "iloc")


def _column_codes(col, labels, name, by_label):
    """float64 codes of a category column: the labels' positions in the model's order."""
    if by_label:
        index = {}
        for k, label in enumerate(labels):
            index.setdefault(_label_key(label), k)
        cats = list(col.cat.categories)
        lut = np.empty(len(cats) + 1)
        lut[-1] = np.nan
        unseen = []
        for k, label in enumerate(cats):
            code = index.get(_label_key(label))
            if code is None:
                unseen.append(label)
                code = np.nan
            lut[k] = code
        codes = col.cat.codes.to_numpy()
        if unseen:
            present = set(np.unique(codes[codes >= 0]).tolist())
            bad = [lab for k, lab in enumerate(cats) if k in present and np.isnan(lut[k])]
            if bad:
                raise ValueError("encode: column %r holds the categories %r, which the model "
                                 "never saw; it has no score of its own for them, so rows with "
                                 "them are not explained (the model knows %r)"
                                 % (name, bad[:5], list(labels)[:20]))
        return lut[codes]
    # The library takes the frame's own codes.
    codes = col.cat.codes.to_numpy().astype(np.float64)
    codes[codes < 0] = np.nan
    return codes


def _label_key(label):
    if isinstance(label, (bytes, str)):
        return ("s", str(label))
    try:
        return ("n", float(label))
    except (TypeError, ValueError):
        return ("o", str(label))


def _numeric_column(col, name):
    kind = str(col.dtype)
    if kind in ("bool", "boolean"):
        return col.to_numpy(dtype=np.float64, na_value=np.nan)
    try:
        return col.to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError):
        raise ValueError("encode: column %r (dtype %s) holds values that are not numbers; give "
                         "categorical data as a 'category' column, as XGBoost takes it"
                         % (name, kind)) from None


def _encode_frame(ens, x):
    names = ens.feature_names
    out = np.empty((x.shape[0], len(names)))
    for f, name in enumerate(names):
        col = x.iloc[:, f]
        if str(col.dtype) == "category":
            if f not in ens.categories:
                raise ValueError("encode: column %r is a category column, but the model treats "
                                 "feature %r as numerical" % (str(x.columns[f]), name))
            out[:, f] = _column_codes(col, ens.categories[f], name, not ens.frame_codes)
        else:
            out[:, f] = _numeric_column(col, name)
    return out


def _as_matrix(x, p, who):
    try:
        arr = np.asarray(x, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError("%s: x must hold numbers: %s" % (who, exc)) from None
    if arr.ndim != 2:
        raise ValueError("%s: x must be a data matrix (2 dimensions), not of shape %r"
                         % (who, arr.shape))
    if arr.shape[1] != p:
        raise ValueError("%s: x has %d columns, the model %d features" % (who, arr.shape[1], p))
    return arr


def _encode(ens, x, who="encode"):
    if ens.encoder is not None:
        return _as_matrix(ens.encoder(x), ens.n_features, who)
    if _is_frame(x):
        if x.shape[1] != ens.n_features:
            raise ValueError("%s: x has %d columns, the model %d features"
                             % (who, x.shape[1], ens.n_features))
        return _encode_frame(ens, x)
    return _as_matrix(x, ens.n_features, who)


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


# ---------------------------------------------------------------------------
# The builder: tree form into item records
# ---------------------------------------------------------------------------

def _paths(tree):
    """Yield (leaf, [(node, went_left), ...]) of every leaf of one tree."""
    stack = [(0, ())]
    while stack:
        node, path = stack.pop()
        if tree.left[node] < 0:
            yield node, path
            continue
        stack.append((int(tree.right[node]), path + ((node, False),)))
        stack.append((int(tree.left[node]), path + ((node, True),)))


class _Axis:
    """The grid of one feature in one item: split array, one representative value per cell.

    A missing-value cell is made only where some split of the item sends NaN
    elsewhere than the largest values (numerical) or than values that are no
    code (categorical); otherwise NaN shares the last cell, as digitize puts it.
    """

    def __init__(self, f, boundaries, edges, nan_apart):
        self.edges = None if edges is None else np.asarray(edges, dtype=np.float64)
        if edges is not None:           # categorical: one cell per code, values that are no code
            inner = self.edges
        else:
            inner = np.unique(np.asarray(boundaries, dtype=np.float64))
            if inner.size and (np.isnan(inner[-1]) or inner[-1] == np.inf):
                raise ValueError("booster_items: a split of feature %d at %r cannot be binned"
                                 % (f, inner[-1]))
            inner = inner[inner > -np.inf]
        # left edge of every cell (the first holds -inf), NaN for the missing cell
        if nan_apart:
            self.split = np.concatenate([[-np.inf], inner, [np.inf, np.nan]])
            self.reps = np.concatenate([[-np.inf], inner, [np.nan]])
        else:
            self.split = np.concatenate([[-np.inf], inner, [np.inf]])
            self.reps = np.concatenate([[-np.inf], inner])

    @property
    def size(self):
        return self.reps.size

    @property
    def nan_apart(self):
        return bool(np.isnan(self.split[-1]))


class _Plan:
    """The leaves of an ensemble grouped by the features their paths test, with what the
    grid of every group needs, gathered tree by tree so that a model too large for the
    cell budget is refused as soon as its trees so far exceed it."""

    def __init__(self, ens, max_cells):
        self.ens = ens
        self.leaves = {}            # features tuple -> [(tree, leaf, path)]
        self.bounds = {}            # features tuple -> {feature: set of boundaries}
        self.apart = {}             # features tuple -> {feature: NaN needs a cell of its own}
        self.sizes = {}
        total = 0
        for tree in ens.trees:
            touched = set()
            for leaf, path in _paths(tree):
                fset = tuple(sorted({int(tree.feature[node]) for node, _ in path}))
                self.leaves.setdefault(fset, []).append((tree, leaf, path))
                if not fset:
                    continue
                bounds = self.bounds.setdefault(fset, {f: set() for f in fset})
                apart = self.apart.setdefault(fset, dict.fromkeys(fset, False))
                for node, _ in path:
                    f = int(tree.feature[node])
                    if tree.category_left[node] is None:
                        bounds[f].add(float(tree.threshold[node]))
                        # the largest values go right at every numerical split
                        apart[f] = apart[f] or bool(tree.missing_left[node])
                    else:
                        apart[f] = apart[f] or (bool(tree.missing_left[node])
                                                != bool(tree.unknown_left[node]))
                touched.add(fset)
            for fset in touched:
                new = self._cells(fset)
                total += new - self.sizes.get(fset, 0)
                self.sizes[fset] = new
            if max_cells is not None and total > max_cells:
                self._refuse(total, max_cells)

    def _size(self, fset, f):
        if f in self.ens.categories:
            n = len(self.ens.categories[f]) + 2
        else:
            n = len(self.bounds[fset][f]) + 1
        return n + int(self.apart[fset][f])

    def _cells(self, fset):
        return math.prod(self._size(fset, f) for f in fset)

    def _refuse(self, total, max_cells):
        worst = max(self.sizes, key=lambda fs: self.sizes[fs])
        raise ValueError(
            "booster_items: the model's items need %s table cells or more, more than "
            "max_cells=%s; the largest, of the features %s, needs %s cells (%s bins). Fit the "
            "model with a smaller max_depth, or with interaction_constraints that keep fewer "
            "features on one tree path, or raise max_cells (memory and purification time grow "
            "with the cells)"
            % (format(total, ","), format(max_cells, ","), _describe(worst, self.ens.feature_names),
               format(self.sizes[worst], ","),
               " x ".join(str(self._size(worst, f)) for f in worst)))

    def axes(self, fset):
        ens = self.ens
        return [_Axis(f, sorted(self.bounds[fset][f]),
                      ens.edges_of(f) if f in ens.categories else None, self.apart[fset][f])
                for f in fset]


def _describe(fset, names):
    return " x ".join(names[f] for f in fset)


def _fill(axes, leaves, fset):
    """Add every leaf value to the cells of its box."""
    table = np.zeros(tuple(ax.size for ax in axes))
    axis_of = {f: a for a, f in enumerate(fset)}
    decided = {}
    for tree, leaf, path in leaves:
        masks = [np.ones(ax.size, dtype=bool) for ax in axes]
        for node, went_left in path:
            a = axis_of[int(tree.feature[node])]
            key = (id(tree), node)
            left = decided.get(key)
            if left is None:
                left = decided[key] = goes_left(tree, node, axes[a].reps, axes[a].edges)
            masks[a] &= left if went_left else ~left
        table[np.ix_(*masks)] += tree.value[leaf]
    return table


def _join_cells(table, axes):
    """Join neighbouring cells that hold the same values along each axis; the missing cell
    joins the cell of the largest values (where digitize puts NaN)."""
    splits = []
    for a, ax in enumerate(axes):
        n = table.shape[a]
        other = tuple(d for d in range(table.ndim) if d != a)

        def same(i, j):
            return bool(np.all(np.take(table, i, axis=a) == np.take(table, j, axis=a)))

        m = n - 1 if ax.nan_apart else n     # cells of numbers
        keep_nan = ax.nan_apart and not same(n - 1, n - 2)
        starts = [0]
        if m > 1:
            eq = np.all(np.take(table, np.arange(1, m), axis=a)
                        == np.take(table, np.arange(0, m - 1), axis=a), axis=other)
            starts += [j for j in range(1, m) if not eq[j - 1]]
        split = [ax.split[0]] + [ax.split[j] for j in starts[1:]] + [np.inf]
        take = list(starts)
        if keep_nan:
            split.append(np.nan)
            take.append(n - 1)
        if len(take) != n:
            table = np.take(table, take, axis=a)
        splits.append(np.asarray(split, dtype=np.float64))
    return table, splits


def _key(fidx, names):
    return " x ".join(sorted(names[f] for f in fidx))


class _Counter:
    """Cell counts of the rows of x on item grids whose edges come from one set per feature.

    Every row is binned once per feature against all edges of that feature; the
    cell of a grid made of some of these edges is then a table lookup.  Missing
    values count in the missing cell, or where the grid's prediction puts them.
    """

    def __init__(self, x, splits_by_feature):
        self.x = x
        self.grid = {}
        self.cells = {}
        for f, splits in splits_by_feature.items():
            edges = np.unique(np.concatenate([s for s in splits]))
            has_nan = np.isnan(edges[-1])
            inner = edges[~np.isnan(edges)]
            grid = np.concatenate([inner, [np.nan]]) if has_nan else inner
            self.grid[f] = grid
            self.cells[f] = cell_index(x[:, f], grid)

    def _cells(self, f, split):
        grid = self.grid.get(f)
        if grid is None or not np.all(np.isin(split[~np.isnan(split)], grid)):
            return cell_index(self.x[:, f], split)
        reps = np.concatenate([[-np.inf], grid[1:-1]]) if not np.isnan(grid[-1]) else \
            np.concatenate([[-np.inf], grid[1:-2], [np.nan]])
        return cell_index(reps, split)[self.cells[f]]

    def counts(self, fidx, splits):
        if len(fidx) == 0:
            return np.array(float(self.x.shape[0]))
        shape = tuple(len(s) - 1 for s in splits)
        cells = [self._cells(f, np.asarray(s, dtype=np.float64)) for f, s in zip(fidx, splits)]
        flat = np.ravel_multi_index(cells, shape)
        return np.bincount(flat, minlength=int(np.prod(shape))).reshape(shape).astype(np.float64)


def _item(fidx, splits, table, density):
    item = {"fidx": list(fidx), "value_table": table, "split_unique_list": splits,
            "density": density, "value_vector": [], "order_idx_list": []}
    item["predict_func"] = get_predict_func(item, False)
    return item


def build_items(ens: Ensemble, z: "np.ndarray[Any, np.dtype[np.float64]]",
                max_cells: Optional[int] = DEFAULT_MAX_CELLS
                ) -> Tuple[float, Dict[str, Dict[str, Any]]]:
    """(intercept, items) of an ensemble in the tree form, with densities counted on ``z``
    (the encoded data).  See ``booster_items``."""
    intercept, items, _ = _build(ens, z, max_cells)
    return intercept, items


def _build(ens, z, max_cells):
    names = ens.feature_names
    plan = _Plan(ens, max_cells)
    groups = plan.leaves
    order = sorted(groups, key=lambda fs: (len(fs), _key(fs, names)))
    grids = {}
    for fset in order:
        if not fset:
            table = np.array(float(sum(tree.value[leaf] for tree, leaf, _ in groups[fset])))
            grids[fset] = ([], table)
            continue
        axes = plan.axes(fset)
        table = _fill(axes, groups[fset], fset)
        table, splits = _join_cells(table, axes)
        grids[fset] = (splits, table)
    by_feature = {}
    for fset, (splits, _) in grids.items():
        for f, s in zip(fset, splits):
            by_feature.setdefault(f, []).append(s)
    counter = _Counter(z, by_feature)
    items = {_key(fset, names): _item(fset, splits, table, counter.counts(fset, splits))
             for fset, (splits, table) in grids.items()}
    return float(ens.base_score), items, counter


def _prepare(model, x, feature_names, max_cells):
    ens = read_model(model, x, feature_names)
    z = _encode(ens, x, "booster_items")
    intercept, items, counter = _build(ens, z, max_cells)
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


def _variance(item, counter):
    """Variance of the item's predictions over the rows of x, from its cell counts."""
    w = counter.counts(item["fidx"], item["split_unique_list"])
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


def _reset_densities(items, weighted, counter, xmin, xmax):
    """Densities of the records by this module's own rule (missing values counted in
    their cell), before the records are purified."""
    for item in items.values():
        if not item["fidx"]:
            continue
        if weighted:
            item["density"] = counter.counts(item["fidx"], item["split_unique_list"])
        else:
            item["density"] = _volumes(item["fidx"], item["split_unique_list"], xmin, xmax)


def _purify_order(z, parents, children, weighted, names, xmin, xmax, tol, n_jobs):
    """Purify the items of one order (``parents``), folding what they lose into ``children``."""
    from .purify import purify_interactions

    # The driver's own densities of the children are replaced before they are
    # purified in turn; the volumes it forms for grids with a missing cell are
    # infinite, which is no error here.
    with np.errstate(all="ignore"):
        purify_interactions(z, parents, children, weighted, names, xmin, xmax,
                            tol=tol, right_inclusive=False, n_jobs=n_jobs)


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
    ens, z, intercept, items, counter = _prepare(model, x, feature_names, max_cells)
    names = ens.feature_names
    xmin, xmax = _bounds(z, items)

    by_order = {}
    for key, item in items.items():
        by_order.setdefault(len(item["fidx"]), {})[key] = item
    top = max(by_order) if by_order else 0
    for order in range(top, 0, -1):
        parents = by_order.get(order, {})
        if not parents:
            continue
        _reset_densities(parents, weighted_purification, counter, xmin, xmax)
        children = by_order.setdefault(order - 1, {})
        _purify_order(z, parents, children, weighted_purification, names, xmin, xmax, tol, n_jobs)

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
