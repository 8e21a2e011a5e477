"""A boosted-tree model of main effects and pairs as an estimator for ``EBMExplainer``.

``from_booster(model, X)`` purifies the model's items on X (``purify_booster``
with its defaults unless told otherwise) and lays them out as the explainer
reads an EBM: one main effect per feature of X (zeros where no tree splits on
it), one pair for every pair of features a tree path tests, the purified
constant in the intercept, bins from the split boundaries, histograms from X::

    from velmora.models.ebm.termview import EBMExplainer
    from velmora.models.xgb2.boosters import from_booster

    est = from_booster(model, X)
    explainer = EBMExplainer(est)
    explainer.fit(est.encode(X))     # X itself when every column is numeric

The scores are the model's raw score (margin): intercept plus the effect
scores of a row equal ``predict(output_margin=True)`` (XGBoost, to its float32
sums), ``predict(raw_score=True)`` (LightGBM) or ``decision_function`` /
``predict`` (scikit-learn).  Missing values and values of a categorical
feature that are no category of the model get the scores the trees give them
(the estimator declares ``bin_routing_``).

A model whose trees test three or more features on one path is no sum of mains
and pairs; it is refused with a ValueError that names those features.
"""

from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
from numpy.typing import NDArray

from ..ebm.adapters import _Preprocessor
from ..ebm.adapters import BaseEstimator, ClassifierMixin, RegressorMixin

__all__ = ["from_booster"]


class _BoosterEstimator(BaseEstimator):
    """A fitted boosted-tree model seen through the explainer's estimator interface;
    ``model`` is the original, ``predict`` (and ``predict_proba``) are its own."""

    def __init__(self, model: Any = None) -> None:
        self.model: Any = model

    def encode(self, X: Any) -> "np.ndarray[Any, np.dtype[np.float64]]":
        """The float64 matrix (n, p) the explainer takes for data as the model takes it:
        numbers as they are (missing values NaN), a categorical feature as the code of the
        category the model puts the value in, -1 where the model sees no category of its own."""
        from .boosters import encode

        z = np.array(encode(self._ensemble, X), dtype=np.float64)
        for f in self._ensemble.categories:
            z[:, f] = _codes(z[:, f], self._ensemble.edges_of(f))
        return z

    def _model_input(self, X: Any) -> Any:
        """The data as the model takes it, for a matrix of codes from ``encode``."""
        return _decode(self, X)

    def predict(self, X: Any) -> Any:
        return _call(self.model, "predict", self._model_input(X))


class BoosterRegressor(RegressorMixin, _BoosterEstimator):
    """A regressor's estimator for the explainer (``from_booster``)."""


class BoosterClassifier(ClassifierMixin, _BoosterEstimator):
    """A binary classifier's estimator for the explainer (``from_booster``); its scores are
    log-odds."""

    def predict_proba(self, X: Any) -> Any:
        return _call(self.model, "predict_proba", self._model_input(X))


def _codes(col, edges):
    """Values of a categorical column as the codes the trees read them as (the code of
    the cell each falls in), NaN kept, -1 for a value that is no code."""
    pos = np.searchsorted(edges, col, side="right") - 1
    known = (pos >= 0) & (pos < edges.size - 1)
    out = np.where(known, pos, -1).astype(np.float64)
    out[np.isnan(col)] = np.nan
    return out


def _booster_kind(model):
    """("xgboost" | "lightgbm" | None) for a library's own Booster object, else None."""
    mod = type(model).__module__.split(".")[0]
    if type(model).__name__ == "Booster" and mod in ("xgboost", "lightgbm"):
        return mod
    return None


def _call(model, method, x):
    kind = _booster_kind(model)
    if kind is None:
        return getattr(model, method)(x)
    if kind == "xgboost":
        p = model.inplace_predict(x)
    else:
        p = model.predict(x)
    p = np.asarray(p, dtype=np.float64)
    if method == "predict_proba":
        return np.column_stack([1.0 - p, p])
    return p


def _decode(est, X):
    ens = est._ensemble
    if not isinstance(X, np.ndarray) or X.ndim != 2:
        return X
    import pandas as pd

    if not ens.categories:
        names = getattr(est.model, "feature_names_in_", None)
        if names is None or len(names) != X.shape[1]:
            return X
        # a model fitted on a frame is given one (numbers as they are), as it was fitted
        return pd.DataFrame(np.asarray(X, dtype=np.float64), columns=list(names))

    cols = {}
    for f, name in enumerate(ens.feature_names):
        col = np.asarray(X[:, f], dtype=np.float64)
        labels = est.category_labels_.get(f) if f in ens.categories else None
        if labels is None:
            cols[name] = col
            continue
        codes = np.where(np.isnan(col) | (col < 0) | (col >= len(labels)), -1, col)
        codes = np.nan_to_num(codes, nan=-1).astype(np.int64)
        if est._frame_categories:
            cols[name] = pd.Categorical.from_codes(codes, categories=list(labels))
        else:
            values = np.asarray(labels, dtype=object)[np.maximum(codes, 0)]
            values[codes < 0] = np.nan
            cols[name] = values
    frame = pd.DataFrame(cols)
    if not est._frame_categories:
        return frame.to_numpy(dtype=np.float64)
    return frame


def _is_classifier(model, ens) -> bool:
    from sklearn.base import is_classifier

    if _booster_kind(model) is None:
        return bool(is_classifier(model))
    return _objective(model, ens) in _CLASSIFIERS


def _objective(model, ens):
    if ens.library == "lightgbm":
        booster = getattr(model, "booster_", model)
        return str(booster.dump_model(num_iteration=1).get("objective", "")).split(" ")[0]
    if ens.library == "xgboost":
        import json

        booster = model.get_booster() if hasattr(model, "get_booster") else model
        return json.loads(booster.save_config())["learner"]["objective"]["name"]
    loss = getattr(model, "loss", "")
    return str(loss)


_LOG_ODDS = {"binary", "cross_entropy", "xentropy", "binary:logistic", "binary:logitraw",
             "reg:logistic", "log_loss", "binary_crossentropy"}
# The objectives of a library's own Booster that make it a classifier; the hinge
# loss classifies by the sign of a margin that is no log-odds.
_CLASSIFIERS = _LOG_ODDS | {"binary:hinge"}
_LOG_LINK = {"poisson", "gamma", "tweedie", "count:poisson", "reg:gamma", "reg:tweedie",
             "survival:cox"}


def _score_unit(model, ens) -> Optional[str]:
    name = _objective(model, ens)
    if name in _LOG_ODDS:
        return "log-odds"
    if name in _LOG_LINK:
        return "log link"
    return None


def _wide_paths(ens) -> List[Tuple[int, ...]]:
    """The distinct feature sets of three or more features that a tree path tests."""
    wide = set()
    for tree in ens.trees:
        stack = [(0, frozenset())]
        while stack:
            node, feats = stack.pop()
            if tree.left[node] < 0:
                if len(feats) > 2:
                    wide.add(tuple(sorted(feats)))
                continue
            feats = feats | {int(tree.feature[node])}
            stack += [(int(tree.left[node]), feats), (int(tree.right[node]), feats)]
    return sorted(wide, key=lambda fs: (len(fs), fs))


def _refuse_wide_paths(ens) -> None:
    """Refuse a model with paths of three or more features, naming them, before any work."""
    wide = _wide_paths(ens)
    if wide:
        names = ens.feature_names
        sets = ", ".join("(%s)" % ", ".join(repr(names[f]) for f in fidx) for fidx in wide[:5])
        more = "" if len(wide) <= 5 else " and %d more" % (len(wide) - 5)
        raise ValueError("from_booster: a tree path of the model tests the features %s%s; an "
                         "explainer of main effects and pairs cannot hold such an effect (fit "
                         "the model with max_depth=2, or with interaction_constraints that "
                         "keep every path to two features)" % (sets, more))


def _inner(split) -> NDArray[Any]:
    """The inner boundaries of an item's split array (its missing cell left out)."""
    s = np.asarray(split, dtype=np.float64)
    if s.size >= 3 and np.isnan(s[-1]):
        s = s[:-1]
    return s[1:-1]


def _points(f, edges, n_codes) -> NDArray[Any]:
    """A value in every bin of the explainer's axis of feature f, in score order: NaN
    (the missing score) first, then one value per bin (numerical: the lower edge of each
    bin, -inf for the first) or per code, then for a categorical feature a value that is
    no code (the unknown score)."""
    if n_codes is None:
        return np.concatenate([[np.nan, -np.inf], edges])
    return np.concatenate([[np.nan], np.arange(n_codes, dtype=np.float64), [-1.0]])


def _scores(item, axes_points, p) -> NDArray[Any]:
    """The item's prediction on the grid of the given points of its features."""
    grids = np.meshgrid(*axes_points, indexing="ij")
    rows = np.zeros((grids[0].size, p))
    for f, g in zip(item["fidx"], grids):
        rows[:, f] = g.reshape(-1)
    return np.asarray(item["predict_func"](rows), dtype=np.float64).reshape(grids[0].shape)


def _histogram(col, edges_inner, n_codes):
    col = col[~np.isnan(col)]
    if n_codes is not None:
        counts = np.bincount(col[(col >= 0) & (col < n_codes)].astype(np.int64),
                             minlength=n_codes).astype(np.float64)
        return list(range(n_codes)), counts
    finite = col[np.isfinite(col)]
    lo = float(finite.min()) if finite.size else 0.0
    hi = float(finite.max()) if finite.size else 0.0
    inside = edges_inner[(edges_inner > lo) & (edges_inner < hi)]
    edges = np.unique(np.concatenate([[lo], inside, [hi]]))
    if edges.size < 2:
        edges = np.array([lo, hi])
    counts, _ = np.histogram(np.clip(col, lo, hi), bins=edges)
    return edges, counts.astype(np.float64)


def from_booster(model: Any, X: Any, **purify_options: Any
                 ) -> Union["BoosterRegressor", "BoosterClassifier"]:
    """An estimator for ``EBMExplainer`` made from a fitted boosted-tree model of depth 2.

    Parameters
    ----------
    model : ``xgboost`` XGBRegressor, binary XGBClassifier or Booster;
        ``lightgbm`` LGBMRegressor, binary LGBMClassifier or Booster;
        ``sklearn.ensemble`` HistGradientBoostingRegressor or binary
        HistGradientBoostingClassifier.
    X : the data the model takes (a DataFrame or a numeric matrix): the
        densities of purification, the histograms and the value ranges.
    purify_options : passed to ``purify_booster`` (``tol``,
        ``weighted_purification``, ``n_jobs``, ``feature_names``, ...).

    Returns
    -------
    A scikit-learn estimator (a classifier for a classifier) with the members
    the explainer reads, ``encode(X)`` (the matrix to explain) and the model's
    own ``predict`` / ``predict_proba``.  Intercept plus effect scores equal
    the model's raw score.

    Raises
    ------
    ValueError
        For a tree path of three or more features (naming them), multiclass or
        multi-output models, and everything the readers refuse.
    """
    from .boosters import encode, purify_booster, read_model

    feature_names = purify_options.get("feature_names")
    ens = read_model(model, X, feature_names)
    _refuse_wide_paths(ens)
    intercept, items = purify_booster(model, X, **purify_options)
    names = list(ens.feature_names)
    p = ens.n_features
    if any(len(item["fidx"]) > 2 for item in items.values()):   # never dropped silently
        raise AssertionError("from_booster: an item of three or more features was built")
    z = np.asarray(encode(ens, X), dtype=np.float64)
    # A categorical feature that no tree splits on, of a model that keeps no labels
    # (XGBoost fitted on an array), has no known category: the explainer's mapping
    # gets one code, 0, standing for itself (the model scores every value alike).
    labels_of = {f: list(labels) or [0] for f, labels in ens.categories.items()}
    n_codes = {f: len(labels) for f, labels in labels_of.items()}

    main = {}
    pair_edges: Dict[int, List[NDArray[Any]]] = {}
    for item in items.values():
        fidx = list(item["fidx"])
        if len(fidx) == 1:
            main[fidx[0]] = item
        elif len(fidx) == 2:
            for f, s in zip(fidx, item["split_unique_list"]):
                pair_edges.setdefault(f, []).append(_inner(s))

    def axis_edges(f, splits):
        if f in n_codes:
            return np.zeros(0)
        if not splits:
            return np.zeros(0)
        return np.unique(np.concatenate(splits))

    out_names, out_types, out_groups, out_terms = [], [], [], []
    col_mapping, col_min, col_max, main_edges, pair_bins = {}, {}, {}, {}, {}
    hist_edges, hist_counts = {}, {}
    for f in range(p):
        cat = f in n_codes
        item = main.get(f)
        edges = axis_edges(f, [] if item is None else [_inner(item["split_unique_list"][0])])
        main_edges[f] = edges
        pair_bins[f] = axis_edges(f, pair_edges.get(f, []))
        pts = _points(f, edges, n_codes.get(f))
        scores = np.zeros(pts.size) if item is None else _scores(item, [pts], p)
        col = z[:, f]
        if cat:
            col_mapping[f] = {float(j): j + 1 for j in range(n_codes[f])}
        else:
            finite = col[np.isfinite(col)]
            col_min[f] = float(finite.min()) if finite.size else 0.0
            col_max[f] = float(finite.max()) if finite.size else 0.0
        hist_edges[f], hist_counts[f] = _histogram(col, edges, n_codes.get(f))
        out_names.append(names[f])
        out_types.append("categorical" if cat else "numerical")
        out_groups.append([f])
        out_terms.append(scores)
    for key, item in items.items():
        fidx = list(item["fidx"])
        if len(fidx) != 2:
            continue
        axes = [_points(f, pair_bins[f], n_codes.get(f)) for f in fidx]
        out_names.append(key)
        out_types.append("interaction")
        out_groups.append(fidx)
        out_terms.append(_scores(item, axes, p))

    classifier = _is_classifier(model, ens)
    est = BoosterClassifier(model) if classifier else BoosterRegressor(model)
    est.feature_names = out_names
    est.feature_types = out_types
    est.feature_groups_ = out_groups
    est.additive_terms_ = out_terms
    est.intercept_ = float(intercept)
    est.preprocessor_ = _Preprocessor(list(names), col_mapping, col_min, col_max, main_edges,
                                      hist_edges, hist_counts)
    est.pair_preprocessor_ = _Preprocessor(list(names), dict(col_mapping), col_min, col_max,
                                           pair_bins)
    est.bin_routing_ = {"missing": "leading", "unknown": "trailing"}
    est.category_labels_ = labels_of
    est.score_unit_ = _score_unit(model, ens)
    est.n_features_in_ = p
    est.feature_names_in_ = list(names)
    if classifier and hasattr(model, "classes_"):
        est.classes_ = model.classes_
    est._ensemble = ens
    est._frame_categories = _fitted_on_frame(model, ens)
    return est


def _fitted_on_frame(model, ens) -> bool:
    """Whether the model takes its categorical features as a frame's category columns."""
    if not ens.categories:
        return False
    if ens.library == "lightgbm":
        booster = getattr(model, "booster_", model)
        return bool(getattr(booster, "pandas_categorical", None))
    if ens.library == "sklearn":
        return getattr(model, "feature_names_in_", None) is not None
    return True
