"""scikit-learn's histogram gradient boosting models in the tree form.

scikit-learn has no public form of these trees.  They are read from what its
own prediction uses: the node table of every fitted predictor
(``_predictors``), its category bitsets, the starting score
(``_baseline_prediction``) and the fitted preprocessing (``_preprocessor``,
whose ordinal encoder turns category columns into codes and which puts them
first, and ``_bin_mapper``, which knows the categories of training).  A
release whose members are missing or changed is refused with a message that
names the member.

Routing, as scikit-learn predicts from raw float64 data: NaN goes where
``missing_go_to_left`` says; a numerical split sends ``x <= num_threshold``
left (boundary: the next float64 above; a split on missing values has the
threshold +inf: every number goes left, NaN right); a categorical split sends a code of
its left bitset left, another known code right, and a negative value or a code
outside the known categories (a label unseen in training is encoded as
missing) the missing direction.
"""

from typing import Any, Dict, List, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

from ._nodes import NodeList, chosen_names, less_equal_boundary
from .trees import Ensemble

__all__ = ["is_sklearn_hgb", "read_sklearn", "encode_sklearn"]

_NODE_FIELDS = ("value", "feature_idx", "num_threshold", "missing_go_to_left", "left", "right",
                "is_leaf", "is_categorical", "bitset_idx")


def is_sklearn_hgb(model: Any) -> bool:
    mod = type(model).__module__
    return mod.startswith("sklearn.ensemble") and type(model).__name__ in (
        "HistGradientBoostingRegressor", "HistGradientBoostingClassifier")


def _changed(what: str) -> ValueError:
    import sklearn

    return ValueError("sklearn: scikit-learn %s does not keep the fitted members this reader "
                      "uses: %s (supported: scikit-learn 1.6 and later releases with the same "
                      "members)" % (sklearn.__version__, what))


def _member(obj, name, where):
    try:
        return getattr(obj, name)
    except AttributeError:
        raise _changed("%s has no %s" % (where, name)) from None


def _columns(model) -> Tuple[NDArray[Any], Optional[Any]]:
    """Original column of every column the predictors see, and the ordinal encoder."""
    pre = _member(model, "_preprocessor", "the model")
    p = int(_member(model, "n_features_in_", "the model"))
    if pre is None:
        return np.arange(p), None
    try:
        order = np.empty(p, dtype=np.int64)
        for name, _, cols in pre.transformers_:
            if name not in pre.output_indices_:
                continue
            cols = np.asarray(cols)
            src = np.flatnonzero(cols) if cols.dtype == bool else cols.astype(np.int64)
            out = pre.output_indices_[name]
            order[np.arange(p)[out]] = src
        encoder = pre.named_transformers_["encoder"]
    except (AttributeError, KeyError, TypeError, ValueError, IndexError):
        raise _changed("its _preprocessor is not the column transformer of an ordinal encoder "
                       "and the numerical columns") from None
    return order, encoder


def _labels(encoder, order, n_cat_cols):
    """{original column: category labels in code order} of the encoded columns."""
    labels = {}
    for j, cats in enumerate(encoder.categories_):
        cats = np.asarray(cats).tolist()
        if cats and isinstance(cats[-1], float) and np.isnan(cats[-1]):
            cats = cats[:-1]             # the encoder's missing category: NaN codes it
        labels[int(order[j])] = cats
    return labels


def _bit(bitsets, row, code):
    return bool((int(bitsets[row, code // 32]) >> (code % 32)) & 1)


def _tree(predictor, order, known, names) -> "NodeList":
    try:
        nodes = predictor.nodes
        bitsets = predictor.raw_left_cat_bitsets
        fields = nodes.dtype.names
    except AttributeError:
        raise _changed("a predictor has no nodes or raw_left_cat_bitsets") from None
    if fields is None or any(name not in fields for name in _NODE_FIELDS):
        raise _changed("the predictor nodes lack some of the fields %s"
                       % (", ".join(_NODE_FIELDS),))
    out = NodeList()
    # Built from the root (node 0) without recursion: (table row, parent id, side).
    stack = [(0, -1, "")]
    while stack:
        k, parent, side = stack.pop()
        node = nodes[k]
        while not node["is_leaf"] and not node["is_categorical"] \
                and float(node["num_threshold"]) == np.inf and bool(node["missing_go_to_left"]):
            k = int(node["left"])               # every value goes left: the node is its left child
            node = nodes[k]
        if node["is_leaf"]:
            me = out.leaf(float(node["value"]))
            children = []
        else:
            f = int(order[int(node["feature_idx"])])
            nan_left = bool(node["missing_go_to_left"])
            left, right = int(node["left"]), int(node["right"])
            t = float(node["num_threshold"])
            if node["is_categorical"]:
                n_known = known[f]
                row = int(node["bitset_idx"])
                codes = [c for c in range(min(n_known, 32 * bitsets.shape[1]))
                         if _bit(bitsets, row, c)]
                me = out.categorical(f, codes, nan_left, nan_left)
                children = [(left, me, "left"), (right, me, "right")]
            elif t == np.inf:
                # A split on missing values: every number (+inf too) goes left, NaN right.
                me, nan_test = out.every_number_left(f)
                children = [(left, me, "left"), (right, nan_test, "left"),
                            (left, nan_test, "right")]
            else:
                me = out.split(f, less_equal_boundary(t, "sklearn (feature %r)" % names[f]),
                               nan_left)
                children = [(left, me, "left"), (right, me, "right")]
        if parent >= 0:
            out.set_child(parent, side, me)
        stack += reversed(children)
    return out


def read_sklearn(model: Any, feature_names: Optional[List[str]] = None) -> Ensemble:
    """The tree form of a fitted HistGradientBoostingRegressor or binary ...Classifier; its
    ``encoder`` codes data as the model's own preprocessing does (``encode_sklearn``)."""
    if not is_sklearn_hgb(model):
        raise ValueError("sklearn: %s is not a histogram gradient boosting model"
                         % type(model).__name__)
    predictors = getattr(model, "_predictors", None)
    if predictors is None:
        raise ValueError("sklearn: the model is not fitted (no _predictors); fit it first, or "
                         "this scikit-learn keeps its trees elsewhere")
    per = int(_member(model, "n_trees_per_iteration_", "the model"))
    if per != 1:
        classes = list(getattr(model, "classes_", []))
        raise ValueError("sklearn: a multiclass model (classes %r) cannot be explained; only "
                         "regressors and binary classifiers (one output) are supported"
                         % ([c.item() if hasattr(c, "item") else c for c in classes],))
    base = np.asarray(_member(model, "_baseline_prediction", "the model"), dtype=np.float64)
    if base.size != 1:
        raise _changed("the baseline prediction has %d values" % base.size)
    order, encoder = _columns(model)
    p = order.size
    names_in = getattr(model, "feature_names_in_", None)
    names = [str(n) for n in names_in] if names_in is not None else ["x%d" % f for f in range(p)]

    categories: Dict[int, list] = {}
    edges: Dict[int, NDArray[Any]] = {}
    known: Dict[int, int] = {}
    if encoder is not None:
        categories = _labels(encoder, order, p)
        mapper = _member(model, "_bin_mapper", "the model")
        thresholds = _member(mapper, "bin_thresholds_", "the model's _bin_mapper")
        is_cat = np.asarray(_member(mapper, "is_categorical_", "the model's _bin_mapper"))
        for j in np.flatnonzero(is_cat):
            f = int(order[j])
            codes = np.asarray(thresholds[j], dtype=np.float64)
            if not np.array_equal(codes, np.arange(codes.size)):
                raise _changed("the known categories are not the codes 0, 1, ...")
            known[f] = int(codes.size)
            # codes are cast to an integer: k <= x < k + 1 is code k
            edges[f] = np.arange(codes.size + 1, dtype=np.float64)
            categories.setdefault(f, list(range(codes.size)))
    trees = []
    for iteration in predictors:
        if len(iteration) != 1:
            raise _changed("an iteration has %d trees" % len(iteration))
        trees.append(_tree(iteration[0], order, known, names).tree())
    ens = Ensemble(trees=trees, base_score=float(base.reshape(-1)[0]), n_features=p,
                   feature_names=chosen_names(names, feature_names, "sklearn"),
                   categories=categories, float32_sums=False, library="sklearn",
                   category_edges=edges, encoder=lambda x: encode_sklearn(model, x)[0])
    ens.check()
    return ens


def encode_sklearn(model: Any, x: Any) -> Tuple[NDArray[Any], Optional[List[str]]]:
    """The float64 matrix, one column per model feature in the model's order, that the
    trees see: category columns coded by the model's own fitted encoder (an unseen label
    becomes NaN, as scikit-learn treats it), every other column as float64."""
    columns = getattr(x, "columns", None)
    names = None if columns is None else [str(c) for c in columns]
    order, encoder = _columns(model)
    if encoder is None:
        return np.asarray(x, dtype=np.float64), names
    seen = np.asarray(model._preprocessor.transform(x), dtype=np.float64)
    out = np.empty_like(seen)
    out[:, order] = seen
    return out, names
