"""Estimators that declare where missing and unseen values go (``bin_routing_``)
and the other optional members, on the small exact fixture estimators:
independent of interpret."""

import copy

import numpy as np
import pytest

import ebm_fixture as F
from velmora.models.ebm.termview import EBMExplainer


def routed(est, seed):
    """The fixture estimator with one more trailing score (the unknown bin) on
    every categorical axis and the routing declared."""
    rng = np.random.default_rng(seed)
    out = copy.copy(est)
    types = est.feature_types
    tables = []
    for g, table in zip(est.feature_groups_, est.additive_terms_):
        t = np.asarray(table, dtype=np.float64)
        for axis, f in enumerate(g):
            if types[f] == "categorical":
                shape = list(t.shape)
                shape[axis] = 1
                t = np.concatenate([t, rng.normal(size=shape)], axis=axis)
        tables.append(t)
    out.additive_terms_ = tables
    out.bin_routing_ = {"missing": "leading", "unknown": "trailing"}
    return out


def routed_bin(est, f, col, pair):
    """Where the routing sends each value of column f: 0 missing, 1 + bin, last unknown."""
    pre = est.pair_preprocessor_ if pair else est.preprocessor_
    if est.feature_types[f] == "categorical":
        keys = [float(k) for k in est.pair_preprocessor_.col_mapping_[f]]
        out = np.full(col.shape, len(keys) + 1)
        for j, v in enumerate(keys):
            out[col == v] = 1 + j
    else:
        out = 1 + np.digitize(col, pre.col_bin_edges_[f], right=False)
    out[np.isnan(col)] = 0
    return out


def expected_scores(est, X):
    cols = []
    for g, table in zip(est.feature_groups_, est.additive_terms_):
        if len(g) == 1:
            cols.append(table[routed_bin(est, g[0], X[:, g[0]], False)])
        else:
            cols.append(table[routed_bin(est, g[0], X[:, g[0]], True),
                              routed_bin(est, g[1], X[:, g[1]], True)])
    return np.column_stack(cols)


def data_with_missing_and_unseen(est, seed):
    rng = np.random.default_rng(seed)
    X = F.make_data(est, 300, seed, nan_fraction=0.1)
    for f, kind in enumerate(est.feature_types[:X.shape[1]]):
        if kind == "categorical":
            keys = np.array([float(k) for k in est.pair_preprocessor_.col_mapping_[f]])
            rows = rng.random(len(X)) < 0.2
            unseen = np.concatenate([keys + 0.5, np.nextafter(keys, np.inf),
                                     np.nextafter(keys, -np.inf), [np.inf, -np.inf, -1e300]])
            X[rows, f] = rng.choice(unseen, rows.sum())
            X[rng.random(len(X)) < 0.1, f] = np.nan
    return X


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_missing_and_unseen_values_get_the_declared_scores(seed):
    est = routed(F.make_random_ebm(seed), seed)
    X = data_with_missing_and_unseen(est, seed + 10)
    explainer = EBMExplainer(est)
    explainer.fit(X)
    local = explainer.local_effect_explain(X)
    want = expected_scores(est, X)
    # the explainer's columns: main effects in feature order, then the pairs
    p = explainer.n_features_in_
    np.testing.assert_array_equal(local["scores"][:, 1:1 + p], want[:, :p])
    np.testing.assert_array_equal(local["scores"][:, 1 + p:], want[:, p:])
    # global records: the scores on the category values, and of missing and unseen values
    summary = explainer.get_global_effects()
    for t, (name, record) in enumerate(summary["effect"].items()):
        if record["type"] == "pairwise":
            f1, f2 = record["fidx"]
            table = est.additive_terms_[t]
            grids = [np.array([float(k) for k in est.preprocessor_.col_mapping_[f]])
                     if est.feature_types[f] == "categorical" else
                     np.linspace(explainer.min_value_[f], explainer.max_value_[f], 20)
                     for f in (f1, f2)]
            # a missing first feature beside the rows (the second's grid from the top),
            # a missing second feature beneath the columns
            np.testing.assert_array_equal(
                record["missing_output1"], table[0, routed_bin(est, f2, grids[1][::-1], True)])
            np.testing.assert_array_equal(
                record["missing_output2"], table[routed_bin(est, f1, grids[0], True), 0])
            continue
        f = record["fidx"]
        table = est.additive_terms_[f]
        assert record["missing_output"] == table[0]
        if record["type"] == "categorical":
            assert record["unknown_output"] == table[-1]
            order = np.argsort(record["inputs"], kind="stable")
            np.testing.assert_array_equal(record["outputs"], table[1:-1][order])


def test_without_the_member_the_plain_rule_holds():
    est = F.make_random_ebm(0)
    X = data_with_missing_and_unseen(est, 5)
    plain = EBMExplainer(est)
    plain.fit(X)
    declared_none = copy.copy(est)
    declared_none.bin_routing_ = None
    other = EBMExplainer(declared_none)
    other.fit(X)
    np.testing.assert_array_equal(plain.local_effect_explain(X)["scores"],
                                  other.local_effect_explain(X)["scores"])
    record = next(iter(plain.get_global_effects()["effect"].values()))
    assert "missing_output" not in record and "unit" not in record


@pytest.mark.parametrize("declaration", [{"missing": "leading"}, "leading",
                                         {"missing": "last", "unknown": "trailing"}])
def test_other_routings_are_refused(declaration):
    est = F.make_random_ebm(1)
    est.bin_routing_ = declaration
    with pytest.raises(ValueError, match=r"bin_routing_ must be None or \{'missing': 'leading'"):
        EBMExplainer(est).fit(F.make_data(est, 10, 0))


def test_routed_tables_too_short_are_refused():
    est = F.make_random_ebm(2)
    est.bin_routing_ = {"missing": "leading", "unknown": "trailing"}   # tables not extended
    with pytest.raises(ValueError, match=r"the routed layout needs \d+ entries on axis 0"):
        EBMExplainer(est).fit(F.make_data(est, 10, 0))


@pytest.mark.parametrize("method", ["local_effect_explain", "local_feature_explain"])
def test_predictions_from_the_explainer_outputs(method):
    est = F.make_random_ebm(3, classifier=True)
    calls = []

    def from_outputs(x, mout, iout):
        calls.append((x, mout.shape, iout.shape))
        return np.full(len(x), 0.25)

    def refuse(x):
        raise AssertionError("predict_proba called")

    est.predict_from_outputs_ = from_outputs
    est.predict_proba = refuse
    X = F.make_data(est, 7, 0)
    explainer = EBMExplainer(est)
    explainer.fit(X)
    out = getattr(explainer, method)(X)
    np.testing.assert_array_equal(out["predicted"], 0.25)
    x, mshape, ishape = calls[-1]
    assert x is X and mshape == (7, explainer.n_features_in_)
    assert ishape == (7, len(explainer.interaction_))


def test_labels_and_unit_reach_the_global_records():
    est = F.make_random_ebm(4)
    cats = [f for f, t in enumerate(est.feature_types[:len(est.preprocessor_.col_names_)])
            if t == "categorical"]
    est.category_labels_ = {f: ["label %d" % j for j, _ in
                                enumerate(est.preprocessor_.col_mapping_[f])] for f in cats}
    est.score_unit_ = "log-odds"
    explainer = EBMExplainer(est)
    explainer.fit(F.make_data(est, 50, 0))
    for record in explainer.get_global_effects()["effect"].values():
        assert record["unit"] == "log-odds"
        if record["type"] == "categorical":
            assert record["labels"] == est.category_labels_[record["fidx"]]
        if record["type"] == "pairwise":
            for k, f in zip((1, 2), record["fidx"]):
                if f in cats:
                    assert record["labels%d" % k] == est.category_labels_[f]
                else:
                    assert record["labels%d" % k] is None and record["categories%d" % k] is None
