"""from_interpret against real fitted interpret EBMs.

The explainer on the adapted model must reproduce the model: intercept plus
the local effect scores equal its decision function on every row (rows on bin
edges of both binning levels and rows outside the training range included),
every effect score equals interpret's own term score (``eval_terms``), and the
global records equal the model's terms on their grids.
"""

import copy
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.base import is_classifier

import ebm_fixture as F
from velmora.models.ebm.adapters import from_interpret
from velmora.models.ebm.termview import EBMExplainer

interpret = pytest.importorskip("interpret")
glassbox = pytest.importorskip("interpret.glassbox")

def classifier(ebm):
    # interpret's older releases do not declare their estimator type to newer
    # scikit-learn releases, so is_classifier cannot tell
    return isinstance(ebm, glassbox.ExplainableBoostingClassifier)


MODERN = hasattr(glassbox.ExplainableBoostingRegressor(), "eval_terms")
needs_modern = pytest.mark.skipif(not MODERN, reason="interpret-core < 0.6")

FEATURE_TYPES = ["continuous", "nominal", "continuous", "nominal"]
# c x b: categorical x numerical; c x d: categorical x categorical;
# a x b: numerical x numerical; a x d: numerical x categorical.
PAIRS = [(1, 2), (1, 3), (0, 2), (0, 3)]


def training_data(n=700, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({
        "a": rng.normal(size=n),
        # labels 10, 2, 3: the label order is not the order of the values
        "c": rng.choice([10, 2, 3], n),
        "b": rng.uniform(0, 10, n),
        "d": rng.choice([0.5, 2.25, -1.0, 7.0], n),
    })
    y = (X.a + 0.3 * X.c + X.d ** 2 / 10 + X.a * X.d / 3 + np.sin(X.b) * (X.c == 2)
         + rng.normal(0, 0.1, n))
    return X, y


def fit(kind, X, y, **kw):
    params = dict(feature_types=FEATURE_TYPES, interactions=PAIRS, outer_bags=2, max_rounds=300,
                  random_state=0, max_bins=24, max_interaction_bins=8, n_jobs=1)
    params.update(kw)
    if kind == "regressor":
        return glassbox.ExplainableBoostingRegressor(**params).fit(X, y)
    return glassbox.ExplainableBoostingClassifier(**params).fit(X, (y > np.median(y)).astype(int))


def evaluation_rows(ebm, X, seed=1):
    """Training rows, rows on every bin edge of both levels, rows outside the range."""
    rng = np.random.default_rng(seed)
    rows = [X.to_numpy(dtype=np.float64)]
    for f, levels in enumerate(ebm.bins_):
        if isinstance(levels[0], dict):
            continue
        marks = np.concatenate([np.asarray(level, dtype=np.float64) for level in levels])
        lo, hi = ebm.feature_bounds_[f]
        marks = np.concatenate([marks, [lo, hi, lo - 3.0 * (hi - lo) - 1, hi + 3.0 * (hi - lo) + 1,
                                        np.nextafter(lo, -np.inf), np.nextafter(hi, np.inf)]])
        block = rows[0][rng.integers(len(X), size=marks.size)].copy()
        block[:, f] = marks
        rows.append(block)
    # in the training dtypes: interpret 0.6 names the categories of an integer
    # column "2", and would not know the float 2.0
    return pd.DataFrame(np.vstack(rows), columns=X.columns).astype(X.dtypes.to_dict())


def frame_like(data, rows):
    return pd.DataFrame(data, columns=rows.columns).astype(rows.dtypes.to_dict())


def decision(ebm, X):
    if classifier(ebm):
        return ebm.decision_function(X)
    return ebm.predict(X)


@pytest.fixture(scope="module", params=["regressor", "classifier"])
def case(request):
    X, y = training_data()
    ebm = fit(request.param, X, y)
    rows = evaluation_rows(ebm, X)
    explainer = EBMExplainer(from_interpret(ebm))
    explainer.fit(X)
    return ebm, explainer, rows


@needs_modern
def test_local_scores_add_up_to_the_decision_function(case):
    ebm, explainer, rows = case
    local = explainer.local_effect_explain(rows)
    total = local["scores"].sum(axis=1)
    np.testing.assert_allclose(total, decision(ebm, rows), rtol=0, atol=1e-9)
    want = ebm.predict_proba(rows)[:, 1] if classifier(ebm) else ebm.predict(rows)
    np.testing.assert_array_equal(local["predicted"], want)


@needs_modern
def test_effect_scores_are_the_model_term_scores(case):
    ebm, explainer, rows = case
    local = explainer.local_effect_explain(rows)
    names = list(local["effect_names"])
    assert names[0] == "Intercept" and sorted(names[1:]) == sorted(ebm.term_names_)
    terms = ebm.eval_terms(rows)
    for t, name in enumerate(ebm.term_names_):
        np.testing.assert_array_equal(local["scores"][:, names.index(name)], terms[:, t],
                                      err_msg=name)
    assert local["scores"][0, 0] == pytest.approx(float(np.ravel(ebm.intercept_)[0]), abs=0)


@needs_modern
def test_global_records_are_the_model_terms_on_their_grids(case):
    ebm, explainer, rows = case
    summary = explainer.get_global_effects()
    base = rows.iloc[[0]].to_numpy()
    term_of = {name: t for t, name in enumerate(ebm.term_names_)}
    for name, record in summary["effect"].items():
        t = term_of[name]
        if record["type"] == "pairwise":
            f1, f2 = record["fidx"]
            m2, m1 = record["outputs"].shape
            grid = []
            for f in (f1, f2):
                if FEATURE_TYPES[f] == "nominal":
                    grid.append(np.array([float(k) for k in
                                          explainer.estimator.preprocessor_.col_mapping_[f]]))
                else:
                    grid.append(np.linspace(explainer.min_value_[f], explainer.max_value_[f], 20))
            g1, g2 = np.meshgrid(grid[0], grid[1][::-1])
            assert g1.shape == (m2, m1)
            data = np.repeat(base, g1.size, axis=0)
            data[:, f1], data[:, f2] = g1.ravel(), g2.ravel()
            want = ebm.eval_terms(frame_like(data, rows))[:, t]
            np.testing.assert_array_equal(record["outputs"].ravel(), want, err_msg=name)
        else:
            f = record["fidx"]
            if record["type"] == "categorical":
                points = np.sort(np.asarray(record["inputs"], dtype=float))
            else:
                points = record["inputs"]
            data = np.repeat(base, points.size, axis=0)
            data[:, f] = points
            want = ebm.eval_terms(frame_like(data, rows))[:, t]
            np.testing.assert_array_equal(record["outputs"], want, err_msg=name)


@needs_modern
def test_the_adapted_estimator_forwards_to_the_model(case):
    ebm, explainer, rows = case
    est = explainer.estimator
    assert is_classifier(est) == classifier(ebm)
    np.testing.assert_array_equal(est.predict(rows), ebm.predict(rows))
    if classifier(ebm):
        np.testing.assert_array_equal(est.predict_proba(rows), ebm.predict_proba(rows))
    assert explainer.feature_names_ == ["a", "c", "b", "d"]
    assert explainer.feature_types_ == ["numerical", "categorical", "numerical", "categorical"]
    # the categorical ranges are the smallest and largest category values
    assert (explainer.min_value_[1], explainer.max_value_[1]) == (2.0, 10.0)


@needs_modern
def test_a_feature_without_main_effect_and_a_model_fitted_on_an_array():
    X, y = training_data(n=400, seed=2)
    ebm = fit("regressor", X.to_numpy(), y, max_rounds=100)
    ebm = copy.deepcopy(ebm)
    ebm.remove_terms([ebm.term_names_[2]])          # the main effect of the third feature
    est = from_interpret(ebm, feature_names=X)      # names from the DataFrame's columns
    assert est.feature_names[:4] == ["a", "c", "b", "d"]
    np.testing.assert_array_equal(est.additive_terms_[2], 0.0)
    explainer = EBMExplainer(est)
    explainer.fit(X)
    rows = evaluation_rows(ebm, X)
    total = explainer.local_effect_explain(rows)["scores"].sum(axis=1)
    np.testing.assert_allclose(total, ebm.predict(rows.to_numpy()), rtol=0, atol=1e-9)


def _multiclass():
    X, y = training_data(n=300)
    return glassbox.ExplainableBoostingClassifier(
        feature_types=FEATURE_TYPES, interactions=0, outer_bags=1, max_rounds=20,
        n_jobs=1).fit(X, np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])))


def _three_feature_term():
    X, y = training_data(n=300)
    return fit("regressor", X, y, interactions=[(0, 1, 2)], max_rounds=20, outer_bags=1)


@needs_modern
@pytest.mark.filterwarnings("ignore:Interactions with 3 or more terms")
@pytest.mark.parametrize("make, message", [
    (_multiclass, r"multiclass model \(3 classes: 0, 1, 2\)"),
    (_three_feature_term, r"term 'a & c & b' has 3 features"),
])
def test_what_the_interface_cannot_carry_is_refused(make, message):
    ebm = make()
    with pytest.raises(ValueError, match=message):
        from_interpret(ebm)


# --- interpret-core 0.2 models ------------------------------------------------
#
# Their members already have the explainer's form, except that numerical
# features are labelled "continuous".  The fixture estimator carries exactly
# these members; relabelled, it stands for a 0.2 model.

def as_v02(est):
    old = copy.copy(est)
    old.feature_types = ["continuous" if t == "numerical" else t for t in est.feature_types]
    old.predict = est.predict          # the fixture's own predictions read the labels
    if hasattr(est, "predict_proba"):
        old.predict_proba = est.predict_proba
    return old


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_v02_models_are_explained_as_the_same_model(seed):
    est = F.make_random_ebm(seed)
    X = F.make_data(est, 200, seed=seed)
    adapted = from_interpret(as_v02(est))
    assert adapted.feature_types == list(est.feature_types)
    assert is_classifier(adapted) == is_classifier(est)
    a, b = EBMExplainer(adapted), EBMExplainer(est)
    a.fit(X)
    b.fit(X)
    la, lb = a.local_effect_explain(X), b.local_effect_explain(X)
    np.testing.assert_array_equal(la["scores"], lb["scores"])
    np.testing.assert_array_equal(la["predicted"], lb["predicted"])
    np.testing.assert_array_equal(a.effect_importances_, b.effect_importances_)
    np.testing.assert_allclose(la["scores"].sum(axis=1), F.decision_function(est, X), atol=1e-12)


def v02_broken(kind):
    est = as_v02(F.make_random_ebm(0, n_numerical=2, n_categorical=1, classifier=True))
    if kind == "multiclass":
        est.classes_ = np.array([0, 1, 2])
    elif kind == "three features":
        est.feature_groups_ = list(est.feature_groups_[:-1]) + [[0, 1, 2]]
        est.additive_terms_ = list(est.additive_terms_[:-1]) + [np.zeros((2, 2, 2))]
    elif kind == "string label":
        f = next(iter(est.pair_preprocessor_.col_mapping_))
        est.pair_preprocessor_.col_mapping_[f] = {"red": 1, "blue": 2}
    return est


@pytest.mark.parametrize("kind, message", [
    ("multiclass", r"multiclass model \(3 classes: 0, 1, 2\)"),
    ("three features", r"has 3 features"),
    ("string label", r"category label 'red'"),
])
def test_v02_refusals(kind, message):
    with pytest.raises(ValueError, match=message):
        from_interpret(v02_broken(kind))


@pytest.mark.skipif(not re.match(r"0\.2\.", getattr(interpret, "__version__", "")),
                    reason="needs interpret-core 0.2.x")
def test_real_v02_model():
    X, y = training_data(n=500)
    X = X.to_numpy()
    ebm = glassbox.ExplainableBoostingRegressor(
        feature_types=["continuous", "categorical", "continuous", "categorical"],
        interactions=PAIRS, outer_bags=2, random_state=0).fit(X, y)
    explainer = EBMExplainer(from_interpret(ebm))
    explainer.fit(X)
    rng = np.random.default_rng(0)
    rows = [X]
    for f in (0, 2):
        edges = np.concatenate([ebm.preprocessor_.col_bin_edges_[f],
                                ebm.pair_preprocessor_.col_bin_edges_[f]])
        block = X[rng.integers(len(X), size=edges.size)].copy()
        block[:, f] = edges
        rows.append(block)
    rows = np.vstack(rows)
    total = explainer.local_effect_explain(rows)["scores"].sum(axis=1)
    np.testing.assert_allclose(total, ebm.predict(rows), rtol=0, atol=1e-9)
