"""LightGBM models in the tree form, read from their public ``dump_model()``.

Routing, as LightGBM predicts (float64 comparisons of the row's value):

* LightGBM reads every value with ``|x| <= 1e-35`` (its zero threshold, a
  float) as 0.0 before any split sees it;
* numerical split ``x <= threshold`` goes left: the boundary is the next
  float64 above the threshold, or an end of the zero interval for a threshold
  inside it; a threshold of +inf (a split that sends every number left and
  NaN the default direction) becomes two tests at the largest float64.
  ``dump_model`` writes thresholds beyond +-1e300 as +-1e300: those are read
  from the model's text form (``model_to_string``), which keeps them;
* its ``missing_type`` says what is missing: "NaN" sends NaN the default
  direction; "None" scores NaN as 0.0, so NaN goes where zero goes; "Zero"
  sends NaN and every value within LightGBM's zero threshold (|x| <= 1e-35 as
  a float) the default direction, which takes up to three boundaries: the node
  becomes a small subtree over the zero interval and the threshold, with copies
  of its children where a side is reached twice;
* categorical split: the value is truncated to an integer code (as a C cast
  does); a code in the split's category set goes left, anything else (other
  codes, negative values, codes the model never saw, NaN) goes right.

Leaf values are final (shrinkage applied; the boosting's starting score is in
the first tree); the margin sums them in float64 from zero.  In random-forest
mode (``average_output``) LightGBM's predictions average the trees, while its
``raw_score`` is their plain sum: the margin here is the average (the score
that ``predict`` and ``predict_proba`` turn into predictions), every leaf
value divided by the number of trees.  Multiclass models and linear trees are
refused.
"""

from typing import Any, Dict, List, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

from ._nodes import NodeList, chosen_names, less_equal_boundary
from .trees import Ensemble

__all__ = ["is_lightgbm", "read_lightgbm", "encode_lightgbm"]

# LightGBM's kZeroThreshold, a float promoted to double.
_ZERO = float(np.float32(1e-35))
# dump_model writes a threshold t with |t| >= 1e300 as +-1e300 (+inf among them).
_DUMP_CLAMP = 1e300


def is_lightgbm(model: Any) -> bool:
    """A LightGBM model (fitted or not: the reader says which it is)."""
    return type(model).__module__.split(".")[0] == "lightgbm"


def _booster(model):
    if hasattr(type(model), "dump_model"):       # a Booster
        return model
    try:
        return model.booster_
    except (AttributeError, ValueError) as exc:  # an unfitted LGBMModel: its NotFittedError
        raise ValueError("lightgbm: the %s is not fitted (%s)" % (type(model).__name__, exc)
                         ) from None


def _dump(model):
    booster = _booster(model)
    # dump_model and predict both use the best iteration when early stopping kept one.
    dump = booster.dump_model()
    if int(dump.get("num_class", 1)) > 1:
        raise ValueError("lightgbm: a multiclass model (num_class = %d) cannot be explained; "
                         "only regressors and binary classifiers (one output) are supported"
                         % int(dump["num_class"]))
    per = int(dump.get("num_tree_per_iteration", 1))
    if per != 1:
        raise ValueError("lightgbm: the model has %d trees per iteration; only models of one "
                         "output are supported" % per)
    return dump


def _categorical_features(dump):
    """Feature indices that a split tests by categories, or that LightGBM binned as categories."""
    names = dump["feature_names"]
    infos = dump.get("feature_infos", {})
    cats = set()
    for f, name in enumerate(names):
        info = infos.get(name)
        if isinstance(info, dict) and info.get("values"):
            cats.add(f)
    return cats


def _boundary(t: float) -> float:
    """b with ``x < b`` iff LightGBM's ``x <= t``, values within the zero interval read as 0."""
    if -_ZERO <= t < _ZERO:
        return float(np.nextafter(_ZERO, np.inf)) if t >= 0 else -_ZERO
    return less_equal_boundary(t, "lightgbm")


def _category_set(text) -> List[int]:
    return [int(part) for part in str(text).split("||") if part != ""]


def _exact_thresholds(model):
    """{tree index: thresholds by split index} from the model's text form, which writes
    every threshold as it is (inf included)."""
    out = {}
    tree = None
    for line in _booster(model).model_to_string().splitlines():
        if line.startswith("Tree="):
            tree = int(line[len("Tree="):])
        elif tree is not None and line.startswith("threshold="):
            out[tree] = [float(v) for v in line[len("threshold="):].split()]
            tree = None
    return out


def _zero_routed(nodes, f, t, default_left, holes):
    """The subtree of a ``missing_type == "Zero"`` split: NaN and |x| <= zero go the
    default direction, other values by ``x <= t``.  Returns its root; appends to
    ``holes`` (node, side, "left" or "right" child of the split) for every place
    that one of the split's children (a copy of it) goes."""
    lo = -_ZERO                                 # x < lo: below the zero interval
    hi = float(np.nextafter(_ZERO, np.inf))     # lo <= x < hi: in it

    root = nodes.split(f, lo, False)            # NaN: on to the zero test
    zero = nodes.split(f, hi, True)             # NaN: the default direction
    nodes.set_child(root, "right", zero)
    if t < lo:      # below the interval, by the threshold
        below = nodes.split(f, _boundary(t), False)
        nodes.set_child(root, "left", below)
        holes += [(below, "left", "left"), (below, "right", "right")]
    else:
        holes.append((root, "left", "left"))
    holes.append((zero, "left", "left" if default_left else "right"))
    if t == np.inf:  # above the interval: every number left
        holes.append((zero, "right", "left"))
    elif t >= _ZERO:  # above the interval, by the threshold
        above = nodes.split(f, _boundary(t), False)
        nodes.set_child(zero, "right", above)
        holes += [(above, "left", "left"), (above, "right", "right")]
    else:
        holes.append((zero, "right", "right"))
    return root


def _tree(structure, cats, names, scale, exact) -> "NodeList":
    """The nodes of one dumped tree, built without recursion (LightGBM's trees may be
    as deep as they have leaves); ``exact()``: the tree's thresholds by split index, for
    those the dump clamps."""
    nodes = NodeList()
    stack = [(structure, -1, "")]       # (dumped node, parent id, side of the parent)
    while stack:
        node, parent, side = stack.pop()
        me = _node(nodes, node, cats, names, stack, scale, exact)
        if parent >= 0:
            nodes.set_child(parent, side, me)
    return nodes


def _threshold(node, exact) -> float:
    t = float(node["threshold"])
    if abs(t) >= _DUMP_CLAMP:
        t = float(exact()[int(node["split_index"])])
    return t


def _node(nodes, node, cats, names, stack, scale, exact) -> int:
    """Append one dumped node (a small subtree for a "Zero" split) and push its children."""
    if "split_index" not in node:
        if node.get("leaf_coeff") or node.get("leaf_features"):
            raise ValueError("lightgbm: the model has linear trees (linear_tree=True); "
                             "only constant leaves are supported")
        value = float(node["leaf_value"])
        return nodes.leaf(value if scale is None else value / scale)
    f = int(node["split_feature"])
    kind = node["decision_type"]
    missing = node.get("missing_type", "None")
    default_left = bool(node.get("default_left", False))
    children = {"left": node["left_child"], "right": node["right_child"]}
    if kind == "==":
        cats.add(f)
        me = nodes.categorical(f, _category_set(node["threshold"]), False, False)
        holes = [(me, "left", "left"), (me, "right", "right")]
    elif kind != "<=":
        raise ValueError("lightgbm: the split of feature %r has the decision type %r, which "
                         "is not supported" % (names[f], kind))
    elif missing == "Zero":
        holes = []
        me = _zero_routed(nodes, f, _threshold(node, exact), default_left, holes)
    else:
        t = _threshold(node, exact)
        if missing == "NaN":
            nan_left = default_left
        elif missing == "None":       # NaN is scored as 0.0
            nan_left = 0.0 <= t
        else:
            raise ValueError("lightgbm: the split of feature %r has the missing type %r, which "
                             "is not supported" % (names[f], missing))
        if t == np.inf:     # every number left, NaN as nan_left says
            me, nan_test = nodes.every_number_left(f)
            holes = [(me, "left", "left"), (nan_test, "left", "left" if nan_left else "right"),
                     (nan_test, "right", "left")]
        else:
            me = nodes.split(f, _boundary(t), nan_left)
            holes = [(me, "left", "left"), (me, "right", "right")]
    for parent, side, child in reversed(holes):
        stack.append((children[child], parent, side))
    return me


def read_lightgbm(model: Any, feature_names: Optional[List[str]] = None) -> Ensemble:
    """The tree form of a fitted LGBMRegressor, binary LGBMClassifier or Booster; its
    ``encoder`` codes data as LightGBM does (``encode_lightgbm``)."""
    dump = _dump(model)
    if dump.get("linear_tree") or dump.get("is_linear"):
        raise ValueError("lightgbm: the model has linear trees (linear_tree=True); only constant "
                         "leaves are supported")
    names = [str(n) for n in dump["feature_names"]]
    info = dump["tree_info"]
    cats = _categorical_features(dump)
    scale = float(len(info)) if dump.get("average_output") and info else None
    texts = []          # the model's text form, read once if a dumped threshold is clamped

    def exact_of(index):
        def exact():
            if not texts:
                texts.append(_exact_thresholds(model))
            return texts[0][index]
        return exact

    trees = [_tree(t["tree_structure"], cats, names, scale,
                   exact_of(int(t.get("tree_index", k)))).tree() for k, t in enumerate(info)]

    pandas_cats = dump.get("pandas_categorical") or []
    categories: Dict[int, list] = {}
    edges: Dict[int, NDArray[Any]] = {}
    used: Dict[int, int] = {}
    for tree in trees:
        for node, codes in enumerate(tree.category_left):
            if codes:
                f = int(tree.feature[node])
                used[f] = max(used.get(f, -1), max(codes))
    for f in sorted(cats):
        labels = _labels(dump, names[f])
        categories[f] = labels
        n = max(len(labels), used.get(f, -1) + 1)
        edges[f] = truncation_edges(n)
    # pandas category columns: LightGBM codes them in frame order, one list each
    if pandas_cats:
        frame_cats = [f for f in sorted(cats)]
        if len(frame_cats) == len(pandas_cats):
            for f, labels in zip(frame_cats, pandas_cats):
                categories[f] = list(labels)
                edges[f] = truncation_edges(max(len(labels), used.get(f, -1) + 1))
    ens = Ensemble(trees=trees, base_score=0.0, n_features=len(names),
                   feature_names=chosen_names(names, feature_names, "lightgbm"),
                   categories=categories, float32_sums=False, library="lightgbm",
                   category_edges=edges, encoder=lambda x: encode_lightgbm(model, x)[0])
    ens.check()
    return ens


def _labels(dump, name) -> list:
    """Codes of a categorical feature fitted on numbers: the codes themselves."""
    info = dump.get("feature_infos", {}).get(name, {})
    values = [int(v) for v in (info.get("values") or []) if int(v) >= 0]
    top = max(values) if values else -1
    return list(range(top + 1))


def truncation_edges(n: int) -> NDArray[Any]:
    """Code edges of a C cast to int: code 0 for -1 < x < 1, code k for k <= x < k + 1."""
    edges = np.arange(n + 1, dtype=np.float64)
    edges[0] = np.nextafter(-1.0, np.inf)
    return edges


def encode_lightgbm(model: Any, x: Any) -> Tuple[NDArray[Any], Optional[List[str]]]:
    """The float64 matrix LightGBM predicts from, and the frame's column names (or None).

    A frame's category columns become their codes as LightGBM gives them (the
    categories of training, in order; a label it never saw and a missing value are
    NaN); every other column is converted to float64.
    """
    columns = getattr(x, "columns", None)
    if columns is None or not hasattr(x, "dtypes"):
        return np.asarray(x, dtype=np.float64), None
    import pandas as pd

    booster = _booster(model)
    pandas_cats = getattr(booster, "pandas_categorical", None) or []
    frame = x
    cat_cols = [c for c, dt in zip(frame.columns, frame.dtypes)
                if isinstance(dt, pd.CategoricalDtype)]
    if len(cat_cols) != len(pandas_cats) and (cat_cols or pandas_cats):
        raise ValueError("lightgbm: the frame has %d category columns, the model was fitted on %d"
                         % (len(cat_cols), len(pandas_cats)))
    out = np.empty(frame.shape, dtype=np.float64)
    by_name = {c: labels for c, labels in zip(cat_cols, pandas_cats)}
    for j, c in enumerate(frame.columns):
        col = frame.iloc[:, j]
        if c in by_name:
            col = col.cat.set_categories(by_name[c])
            codes = col.cat.codes.to_numpy().astype(np.float64)
            codes[codes < 0] = np.nan
            out[:, j] = codes
        else:
            try:
                out[:, j] = col.to_numpy(dtype=np.float64, na_value=np.nan)
            except (TypeError, ValueError) as exc:
                raise ValueError("lightgbm: column %r holds %s, which LightGBM does not take as "
                                 "numbers (%s)" % (c, col.dtype, exc)) from None
    return out, [str(c) for c in frame.columns]
