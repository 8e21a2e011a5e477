"""Predictions of an adapted interpret EBM.

The adapted estimator sums a row's score from the model's own tables, as
interpret sums it (its intercept, then every term in the model's order, each
term evaluated by the explainer's own step functions), so that its predictions
equal the model's bit for bit without leaving the encoded matrix.  Whatever that
sum cannot serve (data that is not an encoded matrix, a model whose sum cannot
be reproduced) is forwarded to interpret itself, with the codes turned back into
the model's own labels.
"""

import functools
from typing import Any

import numpy as np


def _is_classifier_estimator(est):
    from sklearn.base import ClassifierMixin

    return isinstance(est, ClassifierMixin)


class _Forwarding:
    """``predict`` of the adapted estimator: from the adapted tables, else the model's."""

    def _model_input(self, X):
        """What the model is given: a numeric matrix (as the explainer passes the
        data) gets its category codes replaced by the model's own labels, its
        missing codes (NaN) by None and any other value of a categorical column
        by a label the model does not know; anything else as it is."""
        decode = getattr(self, "_decode", None)
        if not decode or not isinstance(X, np.ndarray) or X.ndim != 2 or X.dtype.kind not in "fiub":
            return X
        out = X.astype(object)
        for f, (by_code, unseen) in decode.items():
            if f < X.shape[1]:
                col = X[:, f].astype(np.float64)
                out[:, f] = [None if v != v else by_code.get(v, unseen) for v in col.tolist()]
        return out

    def _scores(self, X):
        """The model's decision scores of an encoded matrix from the adapted tables,
        summed as interpret sums them (its intercept, then every term in its own
        order), or None when X is not such a matrix or the model is not one whose
        sum can be reproduced: then the model itself is asked."""
        plan = getattr(self, "_sum_plan", None)
        if (plan is None or not isinstance(X, np.ndarray) or X.ndim != 2
                or X.dtype != np.float64 or X.shape[1] != self.n_features_in_):
            return None
        records = self._term_records()
        return _summed(plan, X.shape[0], lambda kind, j: records[kind][j]["predict_func"](X))

    def _term_records(self):
        """The explainer's own step functions of every term, built once: the main
        effects in feature order, the pairs in the adapted order."""
        records = getattr(self, "_records", None)
        if records is None:
            explainer = _terms_only()(self)
            explainer.fit(None)
            records = {"main": list(explainer.main_effect_.values()),
                       "pair": list(explainer.interaction_.values())}
            self._records = records
        return records

    def predict_from_outputs_(self, x: Any, main_output: Any, interaction_output: Any) -> Any:
        """What the explainer reports as "predicted" for x (the probability of
        class 1, or the prediction), made from its own raw outputs: the very term
        scores the model adds up, added in the model's order, so that they equal
        ``predict_proba(x)[:, 1]`` / ``predict(x)`` bit for bit and no term is
        evaluated twice.  The model's own prediction when they do not fit."""
        plan = getattr(self, "_sum_plan", None)
        mout, iout = main_output, interaction_output
        ok = (plan is not None and all(isinstance(m, np.ndarray) and m.ndim == 2
                                       and m.dtype == np.float64 for m in (mout, iout))
              and mout.shape == (mout.shape[0], self.n_features_in_)
              and iout.shape == (mout.shape[0], plan[2]))
        if ok:
            out = {"main": mout, "pair": iout}
            scores = _summed(plan, mout.shape[0], lambda kind, j: out[kind][:, j])
        if _is_classifier_estimator(self):
            return (self._inverse_link(scores) if ok else self.predict_proba(x))[:, 1]
        return self._inverse_link(scores) if ok else self.predict(x)

    def _inverse_link(self, scores):
        from interpret.utils._link import inv_link

        return inv_link(scores, self.ebm.link_, self.ebm.link_param_)

    def predict(self, X: Any) -> Any:
        scores = self._scores(X)
        if scores is None:
            return self.ebm.predict(self._model_input(X))
        if _is_classifier_estimator(self):
            # scikit-learn's rule, as interpret applies it: a score above 0 is class 1
            return self.classes_[(scores > 0).astype(np.int8)]
        return self._inverse_link(scores)


class _ForwardingClassifier(_Forwarding):
    def predict_proba(self, X: Any) -> Any:
        scores = self._scores(X)
        if scores is None:
            return self.ebm.predict_proba(self._model_input(X))
        return self._inverse_link(scores)

    def decision_function(self, X: Any) -> Any:
        scores = self._scores(X)
        if scores is None:
            return self.ebm.decision_function(self._model_input(X))
        return scores


@functools.lru_cache(maxsize=None)
def _terms_only():
    """An explainer class that builds its records and skips the importances."""
    from velmora.models.ebm.termview import EBMExplainer

    class TermsOnly(EBMExplainer):
        def update_feature_importance(self, x):
            pass

        def update_effect_importance(self, x):
            pass

    return TermsOnly


def _sum_plan(ebm, term_features, out_names, main_of, pairs):
    """How interpret sums a row's score: its intercept, then each term in its own
    order; each term as the column of the adapted estimator's outputs that holds
    it (a main effect's feature, a pair's position).  None when the adapted terms
    cannot be told apart by name (the explainer keys its records by name) or the
    model is not a plain binary or regression model: the model is then asked for
    its predictions."""
    if (not hasattr(ebm, "link_") or np.size(ebm.intercept_) != 1
            or len(set(out_names)) != len(out_names)):
        return None
    intercept = ebm.intercept_
    start = float(intercept) if isinstance(intercept, float) else np.asarray(intercept)[0]
    terms = []
    for t, tf in enumerate(term_features):
        if len(tf) == 0:
            terms.append(("constant", np.asarray(ebm.term_scores_[t]).reshape(-1)[0]))
        elif len(tf) == 1 and main_of.get(tf[0]) == t:
            terms.append(("main", tf[0]))
        elif len(tf) == 2:
            terms.append(("pair", pairs.index(t)))
        else:
            return None
    return start, terms, len(pairs)


def _summed(plan, n, column):
    """start + the terms' scores in the model's order, as interpret adds them."""
    start, terms, _ = plan
    scores = np.full(n, start, dtype=np.float64)
    for kind, j in terms:
        scores += j if kind == "constant" else column(kind, j)
    return scores
