"""A small additive model of the Explainable Boosting Machine kind, for the examples.

`AdditiveRegressor` and `AdditiveClassifier` learn an intercept, one step
function per feature (over quantile bins, or one bin per category) and step
functions over pairs of features, by cyclic boosting: round after round each
term in turn moves a little towards the mean residual of every bin.  Each term
is then centred on the training data (its mean moves into the intercept).
The model predicts exactly ``intercept + sum of its terms``.

The fitted model carries the members the explainer reads (term names, types,
feature groups, score tables with a leading unused bin, a preprocessor with
column names, category mappings, ranges, bin edges and histograms, and a pair
preprocessor); everything else about it is this example's own choice.
"""

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin


class _Preprocessor:
    """Bins of every feature: quantile edges for numerical ones, a mapping for categorical ones."""

    def __init__(self, X, names, categorical, n_bins):
        self.col_names_ = list(names)
        self.col_mapping_, self.col_bin_edges_ = {}, {}
        self.col_min_, self.col_max_ = {}, {}
        self._hist = {}
        for f in range(X.shape[1]):
            col = X[:, f]
            if f in categorical:
                values = np.unique(col)
                labels = ["%g" % v for v in values]
                self.col_mapping_[f] = {label: 1 + j for j, label in enumerate(labels)}
                self._hist[f] = (labels, [int(np.sum(col == v)) for v in values])
            else:
                qs = np.quantile(col, np.linspace(0, 1, n_bins + 1)[1:-1])
                self.col_bin_edges_[f] = np.unique(qs)
                self.col_min_[f], self.col_max_[f] = float(col.min()), float(col.max())
                counts, edges = np.histogram(col, bins=10)
                self._hist[f] = (edges, counts)

    def n_scores(self, f):
        """Number of score entries of feature f: the leading unused bin plus its bins."""
        if f in self.col_mapping_:
            return 1 + len(self.col_mapping_[f])
        return 2 + len(self.col_bin_edges_[f])

    def transform(self, f, col):
        """Score index of every value: 1 + bin number (a value on an edge starts the next bin)."""
        if f in self.col_mapping_:
            idx = np.zeros(col.shape[0], dtype=np.intp)   # unknown categories: bin 0
            for label, j in self.col_mapping_[f].items():
                idx[col == float(label)] = j
            return idx
        return 1 + np.digitize(col, self.col_bin_edges_[f], right=False)

    def _get_hist_edges(self, f):
        return self._hist[f][0]

    def _get_hist_counts(self, f):
        return self._hist[f][1]


class _AdditiveModel(BaseEstimator):
    def __init__(self, interactions=(), n_bins=16, n_pair_bins=6, n_rounds=150,
                 learning_rate=0.1, column_names=None, categorical=()):
        self.interactions = interactions
        self.n_bins = n_bins
        self.n_pair_bins = n_pair_bins
        self.n_rounds = n_rounds
        self.learning_rate = learning_rate
        self.column_names = column_names
        self.categorical = categorical

    # Loss-specific parts.
    def _start(self, y):
        raise NotImplementedError

    def _residual(self, y, f):
        raise NotImplementedError

    def fit(self, X, y):
        X = np.asarray(X, dtype=np.float64)
        y = np.asarray(y, dtype=np.float64)
        n, p = X.shape
        names = list(self.column_names) if self.column_names is not None else \
            ["x%d" % f for f in range(p)]
        cat = set(self.categorical)
        self.preprocessor_ = _Preprocessor(X, names, cat, self.n_bins)
        self.pair_preprocessor_ = _Preprocessor(X, names, cat, self.n_pair_bins)
        pre, pair = self.preprocessor_, self.pair_preprocessor_

        groups = [[f] for f in range(p)] + [[int(a), int(b)] for a, b in self.interactions]
        shapes = [(pre.n_scores(f),) for f in range(p)]
        shapes += [(pair.n_scores(a), pair.n_scores(b)) for a, b in groups[p:]]
        cells = [pre.transform(f, X[:, f]) for f in range(p)]
        cells += [pair.transform(a, X[:, a]) * shape[1] + pair.transform(b, X[:, b])
                  for (a, b), shape in zip(groups[p:], shapes[p:])]
        tables = [np.zeros(int(np.prod(s))) for s in shapes]

        intercept = self._start(y)
        f_hat = np.full(n, intercept)
        # Main effects first, then the pairs on what the main effects leave.
        for stage in (range(p), range(p, len(groups))):
            for _ in range(self.n_rounds):
                for t in stage:
                    r = self._residual(y, f_hat)
                    sums = np.bincount(cells[t], weights=r, minlength=tables[t].size)
                    counts = np.bincount(cells[t], minlength=tables[t].size)
                    step = self.learning_rate * sums / np.maximum(counts, 1)
                    tables[t] += step
                    f_hat += step[cells[t]]
        # Centre every term on the training data; the unused leading bins stay 0.
        for t, table in enumerate(tables):
            counts = np.bincount(cells[t], minlength=table.size)
            mean = float(np.dot(table, counts) / n)
            table[counts > 0] -= mean
            table[counts == 0] = 0.0
            intercept += mean

        # Term names, types and feature groups: main effects first, in column order.
        self.feature_names = names + ["%s x %s" % (names[a], names[b]) for a, b in groups[p:]]
        self.feature_types = ["categorical" if f in cat else "numerical" for f in range(p)]
        self.feature_types += ["interaction"] * (len(groups) - p)
        self.feature_groups_ = groups
        self.additive_terms_ = [table.reshape(s) for table, s in zip(tables, shapes)]
        self.intercept_ = intercept
        return self

    def decision_function(self, X):
        """intercept + the sum of every term's score, row by row."""
        X = np.asarray(X, dtype=np.float64)
        p = len(self.preprocessor_.col_names_)
        out = np.full(X.shape[0], self.intercept_)
        for t, group in enumerate(self.feature_groups_):
            table = self.additive_terms_[t]
            if t < p:
                out += table[self.preprocessor_.transform(group[0], X[:, group[0]])]
            else:
                a, b = group
                out += table[self.pair_preprocessor_.transform(a, X[:, a]),
                             self.pair_preprocessor_.transform(b, X[:, b])]
        return out


class AdditiveRegressor(RegressorMixin, _AdditiveModel):
    """Squared loss: the prediction is the sum of the terms."""

    def _start(self, y):
        return float(np.mean(y))

    def _residual(self, y, f):
        return y - f

    def predict(self, X):
        return self.decision_function(X)


class AdditiveClassifier(ClassifierMixin, _AdditiveModel):
    """Logistic loss for two classes 0 and 1: the terms add up to the log-odds."""

    def _start(self, y):
        m = float(np.clip(np.mean(y), 1e-6, 1 - 1e-6))
        return float(np.log(m / (1 - m)))

    def _residual(self, y, f):
        return y - 1.0 / (1.0 + np.exp(-f))

    def fit(self, X, y):
        self.classes_ = np.array([0, 1])
        return super().fit(X, y)

    def predict_proba(self, X):
        s = 1.0 / (1.0 + np.exp(-self.decision_function(X)))
        return np.column_stack([1.0 - s, s])

    def predict(self, X):
        return (self.predict_proba(X)[:, 1] > 0.5).astype(int)
