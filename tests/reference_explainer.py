"""Plain numpy rendering of the explainer's fit, importances and raw outputs.

Every function takes the explainer object as ``self`` and sets attributes on
it exactly as the compiled methods must, step by step, so the functions can be
attached to a Python class to obtain a reference explainer:

    ReferenceExplainer(estimator)             plain Python class with these methods
    reference_subclass(base)                  subclass of ``base`` whose five methods
                                              are the reference ones

Functions: ``ref_fit(self, x)``, ``ref_update_feature_importance(self, X)``,
``ref_update_effect_importance(self, X)``, ``ref_get_main_effect_raw_output(self, x)``,
``ref_get_interaction_raw_output(self, x)``.

Shape functions are made by the module-level names ``predict_1D_func`` and
``predict_2D_func`` of this module (the reference shape functions of
``reference_shape``), looked up at call time.

The one departure from a bare ``np.diag(np.cov(...))``: a column that holds
one and the same finite value in every row has variance exactly 0 (see
``_variances``), so that "nothing varies" gives zero importances.
"""

import numpy as np

from reference_shape import predict_1D_func, predict_2D_func  # noqa: F401  (looked up at call time)


def _variances(m, k):
    """np.diag(np.cov(m.T).reshape(k, k)), except that a column holding one and
    the same finite value in every row (two rows or more) gets exactly 0: the
    covariance can leave rounding residue there (the mean of n copies of 0.1 is
    not 0.1), which normalising would turn into importances of constant effects."""
    d = np.diag(np.cov(m.T).reshape(k, k))
    m = np.asarray(m)
    if m.ndim == 2 and m.shape[0] >= 2 and m.dtype.kind in "biuf" and d.dtype == np.float64:
        constant = np.all(m == m[:1], axis=0) & np.isfinite(m[0])
        if constant.any():
            d = d.copy()
            d[constant] = 0.0
    return d


def _category_values(mapping):
    return np.array([float(k) for k in mapping.keys()])


def ref_fit(self, x):
    self.main_effect_ = {}
    self.interaction_ = {}
    self.intercept_ = self.estimator.intercept_
    self.n_features_in_ = len(self.estimator.preprocessor_.col_names_)
    self.min_value_ = np.zeros(self.n_features_in_)
    self.max_value_ = np.zeros(self.n_features_in_)
    for i in range(self.n_features_in_):
        g = self.estimator.feature_groups_[i]
        if self.estimator.feature_types[g[0]] == "categorical":
            self.min_value_[i] = min([float(k) for k in
                                      self.estimator.preprocessor_.col_mapping_[i].keys()])
            self.max_value_[i] = max([float(k) for k in
                                      self.estimator.preprocessor_.col_mapping_[i].keys()])
        else:
            self.min_value_[i] = self.estimator.preprocessor_.col_min_[i]
            self.max_value_[i] = self.estimator.preprocessor_.col_max_[i]
    self.feature_names_ = self.estimator.feature_names[:self.n_features_in_]
    self.feature_types_ = self.estimator.feature_types[:self.n_features_in_]

    n_terms = len(self.estimator.feature_names)
    for i in range(n_terms):
        key = self.estimator.feature_names[i]
        fidx = list(self.estimator.feature_groups_[i])
        key_type = self.estimator.feature_types[i]
        if key_type == "interaction":
            values = self.estimator.additive_terms_[i][1:][:, 1:]
            f1 = fidx[0]
            if self.estimator.feature_types[f1] == "categorical":
                c = _category_values(self.estimator.pair_preprocessor_.col_mapping_[f1])
                order = np.argsort(c)
                c = np.sort(c)
                splits_v1 = np.hstack([-np.inf, (c[1:] + c[:-1]) / 2, np.inf])
                values = values[order]
            else:
                splits_v1 = np.hstack([-np.inf, self.estimator.pair_preprocessor_.col_bin_edges_[f1],
                                       np.inf])
            f2 = fidx[1]
            if self.estimator.feature_types[f2] == "categorical":
                c = _category_values(self.estimator.pair_preprocessor_.col_mapping_[f2])
                order = np.argsort(c)
                c = np.sort(c)
                splits_v2 = np.hstack([-np.inf, (c[1:] + c[:-1]) / 2, np.inf])
                values = values[:, order]
            else:
                splits_v2 = np.hstack([-np.inf, self.estimator.pair_preprocessor_.col_bin_edges_[f2],
                                       np.inf])
            predict_func = predict_2D_func(fidx, splits_v1, splits_v2, values, False)
            self.interaction_[key] = {"fidx": fidx, "type": "pairwise", "splits_v1": splits_v1,
                                      "splits_v2": splits_v2, "predict_func": predict_func}
        elif key_type == "numerical":
            f = fidx[0]
            splits = np.hstack([-np.inf, self.estimator.preprocessor_.col_bin_edges_[f], np.inf])
            values = self.estimator.additive_terms_[i][1:]
            density = {"names": self.estimator.preprocessor_._get_hist_edges(f),
                       "scores": self.estimator.preprocessor_._get_hist_counts(f)}
            predict_func = predict_1D_func(fidx, splits, values, False)
            self.main_effect_[key] = {"fidx": f, "type": "numerical", "splits": splits,
                                      "values": values, "density": density,
                                      "predict_func": predict_func}
        elif key_type == "categorical":
            f = fidx[0]
            c = _category_values(self.estimator.pair_preprocessor_.col_mapping_[f])
            order = np.argsort(c)
            c = np.sort(c)
            splits = np.unique(np.hstack([-np.inf, (c[1:] + c[:-1]) / 2, np.inf]))
            values = self.estimator.additive_terms_[i][1:][order]
            density = {"names": np.array(self.estimator.preprocessor_._get_hist_edges(f))[order],
                       "scores": np.array(self.estimator.preprocessor_._get_hist_counts(f))[order]}
            predict_func = predict_1D_func(fidx, splits, values, False)
            self.main_effect_[key] = {"fidx": f, "type": "categorical", "splits": splits,
                                      "values": values, "density": density,
                                      "predict_func": predict_func}
    self.update_feature_importance(x)
    self.update_effect_importance(x)


def ref_update_feature_importance(self, X):
    mout = self.get_main_effect_raw_output(X)
    iout = self.get_interaction_raw_output(X)
    p = self.n_features_in_
    interaction_list = self.estimator.feature_groups_[p:]
    if len(interaction_list) > 0:
        pairs = np.vstack(interaction_list)
        columns = []
        for f in range(p):
            rows = np.where(pairs == f)[0]
            columns.append(mout[:, f] + 0.5 * np.sum(iout[:, rows], axis=1))
        shapley_value = np.vstack(columns).T
    else:
        shapley_value = mout
    feature_importance_raw = _variances(shapley_value, p)
    if np.sum(feature_importance_raw) == 0:
        self.feature_importance_ = np.zeros(p)
    else:
        self.feature_importance_ = feature_importance_raw / np.sum(feature_importance_raw)


def ref_update_effect_importance(self, X):
    effect_norm = []
    m = len(self.main_effect_)
    if m > 0:
        mout = self.get_main_effect_raw_output(X)
        effect_norm.append(_variances(mout, m))
    q = len(self.interaction_)
    if q > 0:
        iout = self.get_interaction_raw_output(X)
        effect_norm.append(_variances(iout, q))
    effect_norm = np.hstack(effect_norm)
    if np.sum(effect_norm) == 0:
        self.effect_importances_ = np.zeros(m + q)
    else:
        self.effect_importances_ = effect_norm / np.sum(effect_norm)
    n_terms = len(self.estimator.feature_names)
    for i in range(n_terms):
        key = self.estimator.feature_names[i]
        key_type = self.estimator.feature_types[i]
        if key_type == "interaction":
            self.interaction_[key]["importance"] = self.effect_importances_[i]
        else:
            self.main_effect_[key]["importance"] = self.effect_importances_[i]


def _raw_output(records, x):
    if len(records) > 0:
        return np.vstack([record["predict_func"](x) for record in records.values()]).T
    return np.empty(shape=(x.shape[0], 0))


def ref_get_main_effect_raw_output(self, x):
    return _raw_output(self.main_effect_, x)


def ref_get_interaction_raw_output(self, x):
    return _raw_output(self.interaction_, x)


_METHODS = {
    "fit": ref_fit,
    "update_feature_importance": ref_update_feature_importance,
    "update_effect_importance": ref_update_effect_importance,
    "get_main_effect_raw_output": ref_get_main_effect_raw_output,
    "get_interaction_raw_output": ref_get_interaction_raw_output,
}


class ReferenceExplainer:
    """A plain Python explainer made of the reference methods."""

    def __init__(self, estimator):
        self.estimator = estimator

    fit = ref_fit
    update_feature_importance = ref_update_feature_importance
    update_effect_importance = ref_update_effect_importance
    get_main_effect_raw_output = ref_get_main_effect_raw_output
    get_interaction_raw_output = ref_get_interaction_raw_output


def reference_subclass(base, name="ReferenceSubclass"):
    """A subclass of ``base`` whose five methods are the reference functions."""
    return type(base)(name, (base,), dict(_METHODS))
