"""Bring fitted interpret Explainable Boosting Machines to the explainer.

``EBMExplainer`` reads a small, fixed set of members from the estimator it
explains (term names, types and feature groups, score tables with a leading
extra bin, an intercept, a main and a pair preprocessor with column names,
category mappings, ranges, bin edges and histograms, and ``predict`` /
``predict_proba``).  interpret's own models store the same information under
other names, and differently from one release to the next.  ``from_interpret``
reads a fitted model once and returns an estimator that presents exactly those
members::

    from velmora.models.ebm.adapters import from_interpret
    from velmora.models.ebm.termview import EBMExplainer

    est = from_interpret(ebm)
    explainer = EBMExplainer(est)
    explainer.fit(est.encode(X))
    explainer.local_effect_explain(est.encode(X_new))

The explainer takes numbers.  ``est.encode(X)`` turns data as the model was
fitted on (a DataFrame with numeric, bool, string, object and category columns,
missing values included, or an array) into the float64 matrix it takes: numeric
columns keep their values, a categorical column holds the code of the category
the model puts each value in (the label's number for numerically labelled
categories, "2.5" is 2.5; else the label's position), NaN where the model sees a
missing value, and a code of no category where the model sees a label it never
saw.  It asks the model itself which category each value falls into, so near
misses ("Red", " red"), a category dtype with its categories in another order
and a number one float step off a label all get the model's own answer.

The adapted estimator declares ``bin_routing_``: element 0 of its score tables is
the model's missing bin, and a categorical feature's table ends with the model's
unknown bin.  The explainer then scores a missing value and an unseen category
as the model does (its plain rule would put NaN into the last bin and an unseen
value into its nearest category).  ``category_labels_`` keeps the model's own
labels, which the global records and plots show; ``score_unit_`` says what the
scores are: "log-odds" for a classifier, "log link" for a log-link regressor
(poisson, gamma, tweedie: scores and intercept live in link space, the
prediction is ``exp`` of their sum).

Everything the explainer's interface cannot carry is refused here, with a
``ValueError`` that names the term or the classes: multiclass models and terms
of three or more features.

interpret is an optional dependency (``pip install velmora[interpret]``); this
module imports nothing of it.
"""

from typing import TYPE_CHECKING, Any, Optional, Sequence, Union

import numpy as np
from numpy.typing import NDArray

from ._interpret_encode import _category_codes, _encode, _encoding_of, _level, _unseen_label
from ._interpret_predict import _Forwarding, _ForwardingClassifier, _sum_plan

if TYPE_CHECKING:  # scikit-learn ships no type information: plain bases for checkers
    class BaseEstimator: ...

    class ClassifierMixin: ...

    class RegressorMixin: ...

__all__ = ["from_interpret"]


# ---------------------------------------------------------------------------
# The adapted estimator
# ---------------------------------------------------------------------------

class _Preprocessor:
    """The main (or pair) preprocessor members that the explainer reads."""

    def __init__(self, col_names, col_mapping, col_min, col_max, col_bin_edges,
                 hist_edges=None, hist_counts=None):
        self.col_names_ = col_names
        self.col_mapping_ = col_mapping
        self.col_min_ = col_min
        self.col_max_ = col_max
        self.col_bin_edges_ = col_bin_edges
        self._hist_edges = hist_edges if hist_edges is not None else {}
        self._hist_counts = hist_counts if hist_counts is not None else {}

    def _get_hist_edges(self, f):
        return self._hist_edges[f]

    def _get_hist_counts(self, f):
        return self._hist_counts[f]


class _Adapted(_Forwarding):
    """A fitted interpret EBM seen through the explainer's estimator interface.

    ``ebm`` is the original model; ``predict`` (and, for a classifier,
    ``predict_proba`` and ``decision_function``) are forwarded to it.  The
    explainer takes numbers only: ``encode`` turns data as the model was fitted
    on (a DataFrame with string, category, bool and numeric columns, missing
    values included, or an array) into the float64 matrix it takes.
    """

    def __init__(self, ebm: Any = None) -> None:
        self.ebm: Any = ebm

    def encode(self, X: Any) -> "NDArray[np.float64]":
        """The float64 matrix of shape (n, p) that ``EBMExplainer`` takes for ``X``.

        ``X`` is data as the model takes it (the same kind of frame or array it
        was fitted on).  Numeric features keep their values (a missing value
        becomes NaN); a categorical feature gets the code of the category the
        model puts the value in (``category_codes_``), NaN when the model sees
        a missing value, and a code of no category (``unknown_codes_``, or for
        numerically labelled categories the number itself) when the model sees
        a category it never saw.  On numbers without missing values this is
        ``np.asarray(X, float)``.  ``X`` itself is never written to.
        """
        return _encode(self, X)


class _AdaptedClassifier(_ForwardingClassifier, _Adapted):
    pass


# The estimators are scikit-learn estimators (is_classifier tells them apart),
# made when first needed: importing this module does not import scikit-learn.
# Pickles find them by name through the module's __getattr__.
_estimator_types = {}


def _sklearn_bases():
    """scikit-learn's estimator bases, imported on first use and then also bound as
    this module's globals BaseEstimator, ClassifierMixin and RegressorMixin (code of
    the adapted estimators may name them: it runs only once they are bound)."""
    import sklearn.base

    bases = {name: getattr(sklearn.base, name)
             for name in ("BaseEstimator", "ClassifierMixin", "RegressorMixin")}
    globals().update(bases)
    return bases


def _estimator_type(name):
    if name not in _estimator_types:
        b = _sklearn_bases()
        BaseEstimator, ClassifierMixin, RegressorMixin = (
            b["BaseEstimator"], b["ClassifierMixin"], b["RegressorMixin"])
        bases = {"InterpretRegressor": (RegressorMixin, _Adapted, BaseEstimator),
                 "InterpretClassifier": (ClassifierMixin, _AdaptedClassifier, BaseEstimator)}
        _estimator_types[name] = type(name, bases[name], {"__module__": __name__,
                                                          "__qualname__": name})
    return _estimator_types[name]


if TYPE_CHECKING:
    class InterpretRegressor(RegressorMixin, _Adapted, BaseEstimator): ...

    class InterpretClassifier(ClassifierMixin, _AdaptedClassifier, BaseEstimator): ...
else:
    def __getattr__(name):
        if name in ("InterpretRegressor", "InterpretClassifier"):
            return _estimator_type(name)
        if name in ("BaseEstimator", "ClassifierMixin", "RegressorMixin"):
            return _sklearn_bases()[name]   # other adapters build on the same bases
        raise AttributeError("module %r has no attribute %r" % (__name__, name))


def _new_estimator(ebm, classifier):
    return _estimator_type("InterpretClassifier" if classifier else "InterpretRegressor")(ebm)


# ---------------------------------------------------------------------------
# Checks shared by both generations of interpret models
# ---------------------------------------------------------------------------

def _is_classifier(ebm):
    from sklearn.base import is_classifier

    if is_classifier(ebm):
        return True
    return hasattr(ebm, "predict_proba") and hasattr(ebm, "classes_")


def _check_binary(ebm):
    classes = getattr(ebm, "classes_", None)
    if classes is not None and len(classes) > 2:
        raise ValueError(
            "from_interpret: a multiclass model (%d classes: %s) cannot be explained; the "
            "explainer takes regressors and binary classifiers"
            % (len(classes), ", ".join(repr(_plain(c)) for c in list(classes))))


def _plain(label):
    """A label as the user wrote it (numpy scalars print as np.str_(...) on numpy 2)."""
    if isinstance(label, str):
        return str(label)
    return label.item() if isinstance(label, np.generic) else label


def _category_values(labels, feature):
    """The float value of every label, in the given order; refuses what binning cannot tell apart."""
    values = []
    for label in labels:
        try:
            v = float(label)
        except (TypeError, ValueError):
            raise ValueError(
                "from_interpret: feature %r has the category label %r, which does not convert "
                "to a number; the explainer bins categories by their numeric values (encode the "
                "categories as numbers before fitting)" % (feature, _plain(label))) from None
        if not np.isfinite(v):
            raise ValueError("from_interpret: feature %r has the category label %r, which is not "
                             "a finite number" % (feature, _plain(label)))
        values.append(v)
    if len(set(values)) != len(values):
        raise ValueError("from_interpret: feature %r has category labels of equal value (%r); "
                         "they cannot be told apart in the data"
                         % (feature, [_plain(label) for label in labels]))
    return np.array(values, dtype=np.float64)


def _finish(ebm, est, feature_names):
    est.classes_ = getattr(ebm, "classes_", None)
    if est.classes_ is None:
        del est.classes_
    est.n_features_in_ = len(feature_names)
    est.feature_names_in_ = list(feature_names)
    return est


# ---------------------------------------------------------------------------
# interpret-core 0.6 and 0.7 (term_features_, term_scores_, bins_, ...)
# ---------------------------------------------------------------------------

def _from_terms(ebm, feature_names):
    p = len(ebm.bins_)
    classifier = _is_classifier(ebm)
    term_features = [tuple(int(f) for f in tf) for tf in ebm.term_features_]
    if feature_names is None:
        names = list(getattr(ebm, "feature_names_in_", None) or
                     ["feature_%04d" % (f + 1) for f in range(p)])
        term_names = list(getattr(ebm, "term_names_", None) or
                          [" & ".join(names[f] for f in tf) for tf in term_features])
    else:
        names = list(feature_names)
        term_names = [" & ".join(names[f] for f in tf) for tf in term_features]
    for tf, name in zip(term_features, term_names):
        if len(tf) > 2:
            raise ValueError("from_interpret: the term %r has %d features; the explainer takes "
                             "main effects and pairs only" % (name, len(tf)))
    for t, (tf, scores) in enumerate(zip(term_features, ebm.term_scores_)):
        if np.ndim(scores) != len(tf):
            raise ValueError("from_interpret: the scores of term %r have %d axes for %d "
                             "feature(s): a multiclass model cannot be explained"
                             % (term_names[t], np.ndim(scores), len(tf)))

    categorical = [isinstance(ebm.bins_[f][0], dict) for f in range(p)]
    # One list of category labels per categorical feature, shared by the main and
    # the pair preprocessor: the main level's labels in bin order, then labels
    # that only another level knows.
    labels = {}
    for f in range(p):
        if not categorical[f]:
            continue
        keys = []
        for level in ebm.bins_[f]:
            for key, _ in sorted(level.items(), key=lambda kv: kv[1]):
                key = _plain(key)
                if key not in keys:
                    keys.append(key)
        labels[f] = keys
    codes = {f: _category_codes(keys) for f, keys in labels.items()}

    def index_map(f, n_features, n_bins):
        """Score position of every bin in the layout the explainer reads: element 0
        interpret's missing bin, then the bins (a categorical feature's in label
        order), then, for a categorical feature, interpret's unknown bin (its last)."""
        if not categorical[f]:
            return np.arange(n_bins - 1)
        level = _level(ebm.bins_[f], n_features)
        unknown = n_bins - 1
        return np.array([0] + [level.get(k, unknown) for k in labels[f]] + [unknown],
                        dtype=np.intp)

    main_of = {}
    pairs = []
    for t, tf in enumerate(term_features):
        if len(tf) == 1:
            main_of.setdefault(tf[0], t)
        elif len(tf) == 2:
            pairs.append(t)
    # A term of no feature adds a constant; it joins the intercept.
    intercept = float(np.asarray(ebm.intercept_, dtype=np.float64).reshape(-1)[0])
    for t, tf in enumerate(term_features):
        if len(tf) == 0:
            intercept += float(np.asarray(ebm.term_scores_[t]).reshape(-1)[0])

    out_names, out_types, out_groups, out_terms = [], [], [], []
    hist_edges, hist_counts = {}, {}
    col_mapping, col_min, col_max, main_edges, pair_edges = {}, {}, {}, {}, {}
    bounds = getattr(ebm, "feature_bounds_", None)
    for f in range(p):
        t = main_of.get(f)
        if categorical[f]:
            col_mapping[f] = {float(c): 1 + j for j, c in enumerate(codes[f][0])}
            n_scores = 2 + len(labels[f])
        else:
            main_edges[f] = np.asarray(_level(ebm.bins_[f], 1), dtype=np.float64)
            pair_edges[f] = np.asarray(_level(ebm.bins_[f], 2), dtype=np.float64)
            n_scores = main_edges[f].size + 2
            lo, hi = (bounds[f] if bounds is not None else (np.nan, np.nan))
            col_min[f], col_max[f] = float(lo), float(hi)
        if t is None:   # a feature without a main effect: a term of zeros
            scores = np.zeros(n_scores)
            weights = None
            out_names.append(names[f])
        else:
            raw = np.asarray(ebm.term_scores_[t], dtype=np.float64)
            scores = raw[index_map(f, 1, raw.shape[0])]
            bw = getattr(ebm, "bin_weights_", None)
            weights = None if bw is None else np.asarray(bw[t], dtype=np.float64)
            out_names.append(term_names[t])
        out_types.append("categorical" if categorical[f] else "numerical")
        out_groups.append([f])
        out_terms.append(scores)
        # Histograms: the model's own for numerical features, the bin weights of the
        # main term (one per category, in label order) for categorical ones.
        if categorical[f]:
            hist_edges[f] = list(labels[f])
            if weights is not None:
                counts = weights[index_map(f, 1, weights.shape[0])][1:-1]
            else:
                hw = np.asarray(ebm.histogram_weights_[f], dtype=np.float64)
                counts = hw[index_map(f, 1, hw.shape[0])][1:-1]
            hist_counts[f] = counts
        else:
            edges = getattr(ebm, "histogram_edges_", None)
            edges = None if edges is None else edges[f]
            if edges is not None:
                hist_edges[f] = np.asarray(edges, dtype=np.float64)
                hist_counts[f] = np.asarray(ebm.histogram_weights_[f], dtype=np.float64)[1:-1]
            else:
                hist_edges[f] = np.hstack([col_min[f], main_edges[f], col_max[f]])
                hist_counts[f] = (np.zeros(main_edges[f].size + 1) if weights is None
                                  else weights[1:-1])
    for t in pairs:
        f1, f2 = term_features[t]
        raw = np.asarray(ebm.term_scores_[t], dtype=np.float64)
        table = raw[np.ix_(index_map(f1, 2, raw.shape[0]), index_map(f2, 2, raw.shape[1]))]
        out_names.append(term_names[t])
        out_types.append("interaction")
        out_groups.append([f1, f2])
        out_terms.append(table)

    est = _new_estimator(ebm, classifier)
    est.feature_names = out_names
    est.feature_types = out_types
    est.feature_groups_ = out_groups
    est.additive_terms_ = out_terms
    est.intercept_ = intercept
    est.preprocessor_ = _Preprocessor(list(names), col_mapping, col_min, col_max, main_edges,
                                      hist_edges, hist_counts)
    est.pair_preprocessor_ = _Preprocessor(list(names), dict(col_mapping), col_min, col_max,
                                           pair_edges)
    est._sum_plan = _sum_plan(ebm, term_features, out_names, main_of, pairs)
    est.bin_routing_ = {"missing": "leading", "unknown": "trailing"}
    est.score_unit_ = _score_unit(ebm, classifier)
    est.category_labels_ = {f: list(keys) for f, keys in labels.items()}
    est.category_codes_ = {f: {k: float(c) for k, c in zip(labels[f], codes[f][0])}
                           for f in labels}
    est.unknown_codes_ = {f: codes[f][1] for f in labels}
    est._encoding = {f: _encoding_of(ebm, f, labels[f], codes[f]) for f in labels}
    est._decode = {f: ({float(c): k for k, c in zip(labels[f], codes[f][0])},
                       _unseen_label(labels[f])) for f in labels}
    return _finish(ebm, est, names)


def _score_unit(ebm, classifier):
    """What the scores are: log-odds for a classifier, the link's space for a log
    link; None for an identity link (the unit of the target)."""
    if classifier:
        return "log-odds"
    link = getattr(ebm, "link_", "identity")
    return None if link == "identity" else "%s link" % link


# ---------------------------------------------------------------------------
# interpret-core 0.2 (feature_groups_, additive_terms_, preprocessor_, ...)
# ---------------------------------------------------------------------------

_TYPE_LABELS = {"continuous": "numerical", "numerical": "numerical",
                "categorical": "categorical", "nominal": "categorical", "ordinal": "categorical",
                "interaction": "interaction"}


def _from_additive_terms(ebm, feature_names):
    classifier = _is_classifier(ebm)
    pre, pair = ebm.preprocessor_, ebm.pair_preprocessor_
    p = len(pre.col_names_)
    names = list(feature_names) if feature_names is not None else list(pre.col_names_)
    term_names = list(ebm.feature_names)
    types = []
    for name, kind in zip(term_names, ebm.feature_types):
        if kind not in _TYPE_LABELS:
            raise ValueError("from_interpret: the term %r has the type %r, which the explainer "
                             "does not know" % (name, kind))
        types.append(_TYPE_LABELS[kind])
    groups = [[int(f) for f in g] for g in ebm.feature_groups_]
    for name, g, table in zip(term_names, groups, ebm.additive_terms_):
        if len(g) > 2:
            raise ValueError("from_interpret: the term %r has %d features; the explainer takes "
                             "main effects and pairs only" % (name, len(g)))
        if np.ndim(table) != len(g):
            raise ValueError("from_interpret: the scores of term %r have %d axes for %d "
                             "feature(s): a multiclass model cannot be explained"
                             % (name, np.ndim(table), len(g)))
    for prep in (pre, pair):
        for f, mapping in getattr(prep, "col_mapping_", {}).items():
            _category_values(list(mapping.keys()), names[f] if f < len(names) else f)

    est = _new_estimator(ebm, classifier)
    # The members that already have the explainer's form are shared, not copied.
    est.feature_names = term_names
    est.feature_types = types
    est.feature_groups_ = groups
    est.additive_terms_ = list(ebm.additive_terms_)
    est.intercept_ = float(np.asarray(ebm.intercept_, dtype=np.float64).reshape(-1)[0])
    est.preprocessor_ = pre
    est.pair_preprocessor_ = pair
    return _finish(ebm, est, names[:p])


# ---------------------------------------------------------------------------

def from_interpret(ebm: Any, feature_names: Optional[Union[Sequence[str], Any]] = None
                   ) -> Union["InterpretRegressor", "InterpretClassifier"]:
    """An estimator for ``EBMExplainer`` made from a fitted interpret EBM.

    Parameters
    ----------
    ebm : a fitted ``ExplainableBoostingRegressor`` or binary
        ``ExplainableBoostingClassifier`` of interpret-core 0.6 / 0.7 (or an
        older 0.2 model, whose "continuous" features become "numerical").
    feature_names : optional list of str, or a DataFrame
        Names of the input features (a DataFrame gives its column names), for
        a model fitted on a bare array, which knows its features only as
        "feature_0001" and so on; the term names are then built from them.
        By default the model's own feature and term names are used.

    Returns
    -------
    An sklearn estimator (a classifier for a classifier) holding the members
    the explainer reads.  Main effects come first, one per input feature in
    column order (a feature the model has no main effect for gets a term of
    zeros), then the pairs in the model's order.  The scores, intercept and
    bins are the model's own, so that the intercept plus the explainer's
    effect scores equal the model's decision function: the regression output
    for an identity link, the log of the prediction for a log link (poisson,
    gamma, tweedie; scores in link space), the logit for a classifier.
    ``predict`` and ``predict_proba`` are the model's, given the encoded
    matrix (or the model's own kind of data).  ``encode(X)`` makes the matrix
    the explainer takes from data as the model takes it; ``category_labels_``
    (feature -> labels), ``category_codes_`` (feature -> {label: code}) and
    ``unknown_codes_`` (feature -> the code of an unseen label) describe the
    categorical features (interpret-core 0.6 and later).

    Raises
    ------
    ValueError
        For what the explainer cannot carry: multiclass models (the message
        lists the classes), terms of three or more features (named as the
        model names them).
    """
    if hasattr(feature_names, "columns"):      # a DataFrame: its column names
        feature_names = list(feature_names.columns)
    if feature_names is not None:
        feature_names = [str(name) for name in feature_names]
    _check_binary(ebm)
    if hasattr(ebm, "term_scores_") and hasattr(ebm, "bins_"):
        return _from_terms(ebm, feature_names)
    if hasattr(ebm, "additive_terms_") and hasattr(ebm, "preprocessor_"):
        return _from_additive_terms(ebm, feature_names)
    raise ValueError("from_interpret: %s is not a fitted interpret Explainable Boosting Machine "
                     "(no term_scores_ / bins_, nor additive_terms_ / preprocessor_)"
                     % type(ebm).__name__)
