"""A small, exact stand-in for a fitted Explainable Boosting Machine.

The explainer only reads a fitted estimator; these classes carry exactly the
members it reads and predict exactly ``intercept + sum of terms``, looking each
term up in its own bins the way an EBM does.  Everything here is independent of
the explainer's own binning code, so "the explanation adds up" is a real check.

API (kept stable; other explainer tests build on it)
----------------------------------------------------
FixtureRegressor, FixtureClassifier
    sklearn estimators (mixin first, so ``is_classifier`` works on every
    sklearn version).  Members: ``feature_names``, ``feature_types``,
    ``feature_groups_``, ``additive_terms_``, ``intercept_``, ``preprocessor_``
    (``col_names_``, ``col_mapping_``, ``col_min_``, ``col_max_``,
    ``col_bin_edges_``, ``_get_hist_edges(f)``, ``_get_hist_counts(f)``),
    ``pair_preprocessor_`` (``col_mapping_``, ``col_bin_edges_``), and
    ``predict(X)`` / ``predict_proba(X)``.  The regressor predicts the raw sum;
    the classifier's ``predict_proba`` is ``[1 - sigmoid(s), sigmoid(s)]`` and
    its ``predict`` is ``(sigmoid(s) > 0.5)`` as int.
    ``col_mapping_`` and ``col_bin_edges_`` are dicts holding only the
    categorical, respectively numerical, features (a read of the wrong kind
    raises KeyError); ``col_min_``/``col_max_`` hold only numerical features.

decision_function(est, X) -> float64 array (n_samples,)
    intercept + the sum of every term's score for each row of ``X``.

make_ebm(features, interactions=(), intercept=0.0, classifier=False,
         sequence=list, extra_terms=())
    Build an estimator from explicit tables.  ``features`` is a list of
    ``numerical(...)`` / ``categorical(...)`` feature descriptions; ``interactions`` a list of
    ``(f1, f2, table)`` with ``table`` of shape (1 + bins(f1), 1 + bins(f2))
    (row and column 0 are the leading extra bin).  ``sequence`` is the type of
    the estimator's ``feature_names``/``feature_types``/``feature_groups_``
    (list, tuple or numpy.array).  ``extra_terms`` appends raw terms
    ``(name, type, group, table)`` after the interactions.

numerical(edges, scores, pair_edges=None, min=None, max=None, name=None)
    ``scores`` has 1 + len(edges) + 1 entries (element 0: the extra bin).
    ``pair_edges`` (default: ``edges``) are the pair preprocessor's edges.
categorical(keys, scores, name=None)
    ``keys`` are the labels in mapping order (strings such as "10"),
    ``scores`` has 1 + len(keys) entries; element 1 + j belongs to keys[j].

make_random_ebm(seed, n_numerical=3, n_categorical=3, n_interactions=None,
                classifier=None, intercept_array=None, sequence=list)
    Random tables covering: numerical features with and without inner edges
    (the pair edges differ from the main ones), numeric-string category labels
    in non-ascending mapping order, a single-category feature, interactions of
    every type pair, and a pair listed in both feature orders.  Term names are
    unique (at most p * (p - 1) interactions).

make_data(est, n_samples, seed, boundary_fraction=0.2, nan_fraction=0.0)
    A data matrix for ``est``: numerical columns spread over (and a little
    beyond) [col_min_, col_max_], with a share of values exactly on bin edges
    (main and pair edges); categorical columns hold category values
    (``float(label)``).  ``nan_fraction`` puts NaN into numerical columns.

Binning (the estimator's own, mirrored by what the explainer must do):
numerical value v -> bin ``1 + digitize(v, edges, right=False)`` (a value on
an edge belongs to the bin that starts there; NaN to the last bin);
categorical value v -> ``1 + j`` for the first mapping key j with
``float(key) == v``, the extra bin 0 for any other value.
"""

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

__all__ = [
    "FixtureRegressor", "FixtureClassifier", "decision_function", "make_ebm",
    "numerical", "categorical", "make_random_ebm", "make_data",
]


class _Preprocessor:
    """Main preprocessor: column names, category mappings, ranges, edges, histograms."""

    def __init__(self, col_names, col_mapping, col_min, col_max, col_bin_edges,
                 hist_edges, hist_counts):
        self.col_names_ = col_names
        self.col_mapping_ = col_mapping
        self.col_min_ = col_min
        self.col_max_ = col_max
        self.col_bin_edges_ = col_bin_edges
        self._hist_edges = hist_edges
        self._hist_counts = hist_counts

    def _get_hist_edges(self, f):
        return self._hist_edges[f]

    def _get_hist_counts(self, f):
        return self._hist_counts[f]


class _PairPreprocessor:
    """Pair preprocessor: category mappings and bin edges used by the pair tables."""

    def __init__(self, col_mapping, col_bin_edges):
        self.col_mapping_ = col_mapping
        self.col_bin_edges_ = col_bin_edges


def _bin_numerical(col, edges):
    return 1 + np.digitize(col, edges, right=False)


def _bin_categorical(col, mapping):
    idx = np.zeros(col.shape[0], dtype=np.intp)
    seen = set()
    for j, key in enumerate(mapping.keys()):
        v = float(key)
        if v in seen:
            continue
        seen.add(v)
        idx[col == v] = 1 + j
    return idx


def _main_bins(est, f, col):
    pre = est.preprocessor_
    if f in pre.col_mapping_:
        return _bin_categorical(col, pre.col_mapping_[f])
    return _bin_numerical(col, pre.col_bin_edges_[f])


def _pair_bins(est, f, col):
    pp = est.pair_preprocessor_
    if f in pp.col_mapping_:
        return _bin_categorical(col, pp.col_mapping_[f])
    return _bin_numerical(col, pp.col_bin_edges_[f])


def decision_function(est, X):
    """intercept + sum of all terms, each looked up in the estimator's own bins."""
    X = np.asarray(X, dtype=np.float64)
    out = np.full(X.shape[0], float(np.asarray(est.intercept_).reshape(-1)[0]))
    for t, group in enumerate(est.feature_groups_):
        kind = est.feature_types[t]
        table = np.asarray(est.additive_terms_[t])
        if kind == "interaction":
            f1, f2 = int(group[0]), int(group[1])
            out += table[_pair_bins(est, f1, X[:, f1]), _pair_bins(est, f2, X[:, f2])]
        elif kind in ("numerical", "categorical"):
            f = int(group[0])
            out += table[_main_bins(est, f, X[:, f])]
    return out


class _FixtureBase(BaseEstimator):
    # Fitted members are set by make_ebm; the constructor takes no parameters so
    # that sklearn's get_params/repr work.
    def __init__(self):
        pass


class FixtureRegressor(RegressorMixin, _FixtureBase):
    def predict(self, X):
        return decision_function(self, X)


class FixtureClassifier(ClassifierMixin, _FixtureBase):
    def predict_proba(self, X):
        s = 1.0 / (1.0 + np.exp(-decision_function(self, X)))
        return np.column_stack([1.0 - s, s])

    def predict(self, X):
        return (self.predict_proba(X)[:, 1] > 0.5).astype(int)


def numerical(edges, scores, pair_edges=None, min=None, max=None, name=None):
    edges = np.asarray(edges, dtype=np.float64)
    scores = np.asarray(scores, dtype=np.float64)
    if scores.shape != (edges.size + 2,):
        raise ValueError("a numerical feature with k edges needs k + 2 scores")
    pair_edges = edges.copy() if pair_edges is None else np.asarray(pair_edges, dtype=np.float64)
    lo = (edges[0] - 1.0 if edges.size else -1.0) if min is None else float(min)
    hi = (edges[-1] + 1.0 if edges.size else 1.0) if max is None else float(max)
    return {"kind": "numerical", "edges": edges, "pair_edges": pair_edges, "scores": scores,
            "min": lo, "max": hi, "name": name}


def categorical(keys, scores, name=None):
    keys = list(keys)
    scores = np.asarray(scores, dtype=np.float64)
    if scores.shape != (len(keys) + 1,):
        raise ValueError("a categorical feature with m labels needs m + 1 scores")
    return {"kind": "categorical", "keys": keys, "scores": scores, "name": name}


def _pair_bin_count(feat):
    if feat["kind"] == "categorical":
        return len(feat["keys"])
    return feat["pair_edges"].size + 1


def make_ebm(features, interactions=(), intercept=0.0, classifier=False, sequence=list,
             extra_terms=()):
    p = len(features)
    names, types, groups, terms = [], [], [], []
    col_mapping, pair_mapping, col_min, col_max = {}, {}, {}, {}
    main_edges, pair_edges, hist_edges, hist_counts = {}, {}, {}, {}
    for f, feat in enumerate(features):
        name = feat["name"] if feat["name"] is not None else "f%d" % f
        names.append(name)
        types.append(feat["kind"])
        groups.append([f])
        terms.append(feat["scores"])
        if feat["kind"] == "categorical":
            keys = feat["keys"]
            col_mapping[f] = {k: 1 + j for j, k in enumerate(keys)}
            pair_mapping[f] = {k: 1 + j for j, k in enumerate(keys)}
            hist_edges[f] = list(keys)
            hist_counts[f] = [10 * (j + 1) + f for j in range(len(keys))]
        else:
            main_edges[f] = feat["edges"]
            pair_edges[f] = feat["pair_edges"]
            col_min[f] = feat["min"]
            col_max[f] = feat["max"]
            hist_edges[f] = np.linspace(feat["min"], feat["max"], 6)
            hist_counts[f] = np.arange(5, dtype=np.int64) + 3 * f
    for f1, f2, table in interactions:
        table = np.asarray(table, dtype=np.float64)
        want = (1 + _pair_bin_count(features[f1]), 1 + _pair_bin_count(features[f2]))
        if table.shape != want:
            raise ValueError("interaction table of (%d, %d) needs shape %r" % (f1, f2, want))
        names.append("%s x %s" % (names[f1], names[f2]))
        types.append("interaction")
        groups.append([f1, f2])
        terms.append(table)
    for name, kind, group, table in extra_terms:
        names.append(name)
        types.append(kind)
        groups.append(list(group))
        terms.append(np.asarray(table, dtype=np.float64))

    est = FixtureClassifier() if classifier else FixtureRegressor()
    if sequence is np.array:
        est.feature_names = np.array(names)
        est.feature_types = np.array(types)
        est.feature_groups_ = [np.array(g) for g in groups]
    else:
        est.feature_names = sequence(names)
        est.feature_types = sequence(types)
        est.feature_groups_ = sequence(sequence(g) for g in groups)
    est.additive_terms_ = terms
    est.intercept_ = intercept
    est.preprocessor_ = _Preprocessor(
        col_names=["col%d" % f for f in range(p)], col_mapping=col_mapping,
        col_min=col_min, col_max=col_max, col_bin_edges=main_edges,
        hist_edges=hist_edges, hist_counts=hist_counts)
    est.pair_preprocessor_ = _PairPreprocessor(col_mapping=pair_mapping, col_bin_edges=pair_edges)
    return est


_LABEL_FORMS = (
    lambda v: "%d" % v if float(v).is_integer() else repr(float(v)),
    lambda v: repr(float(v)),
    lambda v: " %s " % repr(float(v)),
    lambda v: "%e" % v,
)


def _random_labels(rng, m):
    pool = np.unique(np.round(rng.uniform(-20, 20, size=4 * m + 4) * 4) / 4)
    values = rng.permutation(pool)[:m]
    if m > 1 and np.all(np.diff(values) > 0):
        values = values[::-1].copy()     # never ascending in mapping order
    forms = [_LABEL_FORMS[int(rng.integers(len(_LABEL_FORMS)))] for _ in range(m)]
    return [form(v) for form, v in zip(forms, values)]


def _random_edges(rng, k, lo, hi):
    return np.sort(rng.choice(np.linspace(lo, hi, 4 * k + 9)[1:-1], size=k, replace=False))


def make_random_ebm(seed, n_numerical=3, n_categorical=3, n_interactions=None, classifier=None,
                    intercept_array=None, sequence=list):
    """A random estimator.  Feature order interleaves the two kinds; the first
    numerical feature has no inner edges and the first categorical one a single
    label.  Interactions start with one pair of every type combination (when
    both kinds exist) and one pair listed in both orders."""
    rng = np.random.default_rng(seed)
    if classifier is None:
        classifier = bool(rng.integers(2))
    if intercept_array is None:
        intercept_array = classifier
    kinds = ["numerical"] * n_numerical + ["categorical"] * n_categorical
    kinds = [kinds[i] for i in rng.permutation(len(kinds))]
    features = []
    first_num = first_cat = True
    for f, kind in enumerate(kinds):
        if kind == "numerical":
            lo, hi = sorted(rng.uniform(-10, 10, size=2))
            hi += 1.0
            k = 0 if first_num else int(rng.integers(1, 9))
            first_num = False
            edges = _random_edges(rng, k, lo, hi)
            kp = int(rng.integers(0, 5))
            pedges = _random_edges(rng, kp, lo, hi)
            features.append(numerical(edges, rng.normal(size=k + 2), pair_edges=pedges,
                                      min=lo, max=hi))
        else:
            m = 1 if first_cat else int(rng.integers(2, 7))
            first_cat = False
            features.append(categorical(_random_labels(rng, m), rng.normal(size=m + 1)))
    p = len(features)
    pairs = []
    if p >= 2:
        num = [f for f, k in enumerate(kinds) if k == "numerical"]
        cat = [f for f, k in enumerate(kinds) if k == "categorical"]
        pools = []
        if len(num) >= 2:
            pools.append(tuple(rng.choice(num, 2, replace=False)))
        if len(cat) >= 2:
            pools.append(tuple(rng.choice(cat, 2, replace=False)))
        if num and cat:
            pools.append((int(rng.choice(num)), int(rng.choice(cat))))
            pools.append((int(rng.choice(cat)), int(rng.choice(num))))
        if pools:
            a, b = pools[0]
            pools.append((b, a))
        pairs = [(int(a), int(b)) for a, b in pools]
        want = len(pairs) if n_interactions is None else n_interactions
        pairs = pairs[:want]
        # distinct ordered pairs, so that term names are unique
        free = [(a, b) for a in range(p) for b in range(p) if a != b and (a, b) not in pairs]
        for j in rng.permutation(len(free))[:max(0, want - len(pairs))]:
            pairs.append(free[int(j)])
    interactions = []
    for a, b in pairs:
        shape = (1 + _pair_bin_count(features[a]), 1 + _pair_bin_count(features[b]))
        interactions.append((a, b, rng.normal(size=shape)))
    b0 = float(rng.normal())
    intercept = np.array([b0]) if intercept_array else b0
    return make_ebm(features, interactions, intercept=intercept, classifier=classifier,
                    sequence=sequence)


def make_data(est, n_samples, seed, boundary_fraction=0.2, nan_fraction=0.0):
    rng = np.random.default_rng(seed)
    pre, pp = est.preprocessor_, est.pair_preprocessor_
    p = len(pre.col_names_)
    X = np.empty((n_samples, p), dtype=np.float64)
    for f in range(p):
        if f in pre.col_mapping_:
            vals = np.array([float(k) for k in pre.col_mapping_[f].keys()])
            X[:, f] = vals[rng.integers(vals.size, size=n_samples)]
            continue
        lo, hi = pre.col_min_[f], pre.col_max_[f]
        span = hi - lo
        col = rng.uniform(lo - 0.1 * span, hi + 0.1 * span, size=n_samples)
        marks = np.concatenate([pre.col_bin_edges_[f], pp.col_bin_edges_[f], [lo, hi]])
        hit = rng.random(n_samples) < boundary_fraction
        col[hit] = marks[rng.integers(marks.size, size=int(hit.sum()))]
        if nan_fraction:
            col[rng.random(n_samples) < nan_fraction] = np.nan
        X[:, f] = col
    return X
