"""from_interpret on the data people fit: string, category, bool and numeric
columns, missing values in training or only at predict time, unseen labels.

One table of model configurations; each is checked against the model's own
outputs (``eval_terms``, ``decision_function``, ``predict``) on probe rows:
training rows, every bin edge of every binning level and one float step either
side, infinities and far values, missing values in each column, every label,
labels the model never saw (near misses included), a category dtype that lists
its categories in another order.
"""

import copy
import warnings

import numpy as np
import pandas as pd
import pytest

from velmora.models.ebm.adapters import from_interpret
from velmora.models.ebm.termview import EBMExplainer

glassbox = pytest.importorskip("interpret.glassbox")
if not hasattr(glassbox.ExplainableBoostingRegressor(), "eval_terms"):
    pytest.skip("interpret-core < 0.6", allow_module_level=True)

def classifier(ebm):
    # interpret's older releases do not declare their estimator type to newer
    # scikit-learn releases, so is_classifier cannot tell
    return isinstance(ebm, glassbox.ExplainableBoostingClassifier)


pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def frame(n, seed, missing):
    """Every column kind: float, int, bool, str/object, pandas category, a
    float column of numeric labels, an object column of mixed labels."""
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({
        "x0": rng.normal(size=n),
        "count": rng.integers(0, 6, n),
        "flag": rng.random(n) < 0.4,
        "color": rng.choice(["red", "blue", "green"], n),
        "shape": pd.Categorical(rng.choice(["square", "round", "oval"], n),
                                categories=["square", "round", "oval"]),
        "dose": rng.choice([0.5, 2.25, -1.0, 7.0], n),
        "mixed": pd.Series(rng.choice(["1", "red", "2.5"], n), dtype=object),
    })
    if missing:
        X.loc[rng.random(n) < 0.1, "x0"] = np.nan
        color = X["color"].astype(object)
        color[rng.random(n) < 0.1] = None
        X["color"] = color
        shape = X["shape"].copy()
        shape[rng.random(n) < 0.1] = np.nan
        X["shape"] = shape
        X.loc[rng.random(n) < 0.1, "dose"] = np.nan
    score = (np.nan_to_num(X["x0"].to_numpy(dtype=float)) + 0.3 * X["count"] + X["flag"]
             + (X["color"] == "red") - 0.5 * (X["shape"] == "oval")
             + np.nan_to_num(X["dose"].to_numpy(dtype=float)) / 4 + (X["mixed"] == "red")
             + 0.5 * np.nan_to_num(X["x0"].to_numpy(dtype=float)) * (X["color"] == "blue"))
    return X, score.to_numpy(dtype=float) + rng.normal(0, 0.2, n)


TYPES = ["continuous", "continuous", "continuous", "nominal", "nominal", "nominal", "nominal"]

# name: (task, objective, missing in training, string dtype, interactions)
CONFIGS = {
    "regressor, identity, missing in training": (
        "regressor", None, True, None, [(0, 3), (3, 4), (4, 5), (1, 2)]),
    "classifier, missing in training, a pair of mixed labels": (
        "classifier", None, True, None, [(0, 3), (3, 6), (0, 1)]),
    "classifier, missing only at predict time, string dtype": (
        "classifier", None, False, "string", [(3, 4), (0, 5)]),
    "regressor, the frame's own string dtype, no missing values": (
        "regressor", None, False, None, [(3, 6), (1, 4)]),
    "poisson, log link, missing in training": (
        "regressor", "poisson_deviance", True, None, [(0, 3), (4, 5)]),
}


def fit_config(name):
    task, objective, missing, string_dtype, pairs = CONFIGS[name]
    X, y = frame(500, 0, missing)
    if string_dtype:
        X["color"] = X["color"].astype(string_dtype)
    params = dict(feature_types=TYPES, interactions=pairs, outer_bags=1, max_rounds=150,
                  random_state=0, n_jobs=1, max_bins=32, max_interaction_bins=6)
    if task == "classifier":
        ebm = glassbox.ExplainableBoostingClassifier(**params).fit(X, (y > np.median(y)).astype(int))
    else:
        if objective:
            params["objective"] = objective
            y = np.exp(y / 3)
        ebm = glassbox.ExplainableBoostingRegressor(**params).fit(X, y)
    return ebm, X


def probe_blocks(ebm, X, seed=1):
    """Frames of probe rows, each in the training frame's own column dtypes
    where the probe allows it."""
    rng = np.random.default_rng(seed)
    base = X.iloc[rng.integers(len(X), size=1)].reset_index(drop=True)
    blocks = [X.iloc[:120].reset_index(drop=True)]

    def block(column, values, dtype=None):
        rows = pd.concat([base] * len(values), ignore_index=True)
        col = pd.Series(values, dtype=dtype if dtype is not None else object)
        if dtype is None:
            try:
                col = col.astype(X[column].dtype)
            except (TypeError, ValueError):
                pass
        rows[column] = col.to_numpy() if not isinstance(col.dtype, pd.CategoricalDtype) else col
        return rows

    for f, name in enumerate(X.columns):
        levels = ebm.bins_[f]
        if isinstance(levels[0], dict):
            labels = sorted({k for level in levels for k in level})
            near = [labels[0].upper(), " " + labels[0], labels[0] + " ", "never seen"]
            try:
                near += [str(np.nextafter(float(labels[0]), np.inf))]
            except ValueError:
                pass
            if isinstance(X[name].dtype, pd.CategoricalDtype):
                cats = list(X[name].cat.categories)[::-1] + ["unseen"]
                blocks.append(block(name, pd.Categorical(cats + [None], categories=cats),
                                    dtype="category"))
            elif X[name].dtype.kind == "f":            # numeric labels
                values = [float(v) for v in labels]
                steps = [np.nextafter(v, s) for v in values for s in (-np.inf, np.inf)]
                blocks.append(block(name, values + steps + [np.nan, 3.0, np.inf]))
            else:
                blocks.append(block(name, labels + near + [None]))
        else:
            marks = np.concatenate([np.asarray(level, dtype=np.float64) for level in levels])
            lo, hi = ebm.feature_bounds_[f]
            marks = np.concatenate([marks, np.nextafter(marks, -np.inf), np.nextafter(marks, np.inf),
                                    [lo, hi, lo - 1e6, hi + 1e6, 1e300, -1e300, np.inf, -np.inf]])
            if X[name].dtype.kind == "f":
                blocks.append(block(name, list(marks) + [np.nan]))
            else:                                # int and bool columns: whole values only
                whole = np.unique(np.round(marks[np.isfinite(marks) & (np.abs(marks) < 1e6)]))
                blocks.append(block(name, [X[name].dtype.type(v) for v in whole
                                           if X[name].dtype.kind != "b" or v in (0, 1)]))
                blocks.append(block(name, list(marks) + [np.nan], dtype=float))
    return blocks


@pytest.fixture(scope="module", params=list(CONFIGS))
def case(request):
    try:
        ebm, X = fit_config(request.param)
    except TypeError as e:          # interpret 0.6.0 knows no pandas string dtype
        if "not supported" not in str(e):
            raise
        pytest.skip("this interpret release cannot fit it: %s" % e)
    est = from_interpret(ebm)
    explainer = EBMExplainer(est)
    explainer.fit(est.encode(X))
    return ebm, X, est, explainer, probe_blocks(ebm, X)


def model_total(ebm, rows):
    if classifier(ebm):
        return ebm.decision_function(rows)
    if getattr(ebm, "link_", "identity") == "log":
        return np.log(ebm.predict(rows))
    return ebm.predict(rows)


def test_every_score_is_the_model_term_score(case):
    ebm, X, est, explainer, blocks = case
    for rows in blocks:
        local = explainer.local_effect_explain(est.encode(rows))
        names = list(local["effect_names"])
        terms = ebm.eval_terms(rows)
        for t, name in enumerate(ebm.term_names_):
            np.testing.assert_array_equal(local["scores"][:, names.index(name)], terms[:, t],
                                          err_msg="%s on\n%s" % (name, rows))
        np.testing.assert_allclose(local["scores"].sum(axis=1), model_total(ebm, rows),
                                   rtol=1e-9, atol=1e-12)


def test_predictions_are_the_model_predictions(case):
    ebm, X, est, explainer, blocks = case
    for rows in blocks:
        encoded = est.encode(rows)
        assert est._scores(encoded) is not None      # from the adapted tables, not forwarded
        np.testing.assert_array_equal(est.predict(encoded), ebm.predict(rows))
        if classifier(ebm):
            np.testing.assert_array_equal(est.predict_proba(encoded), ebm.predict_proba(rows))
            np.testing.assert_array_equal(est.decision_function(encoded),
                                          ebm.decision_function(rows))
            want = ebm.predict_proba(rows)[:, 1]
        else:
            want = ebm.predict(rows)
        np.testing.assert_array_equal(explainer.local_effect_explain(encoded)["predicted"], want)


def test_encode_leaves_the_frame_alone_and_numbers_as_they_are(case):
    ebm, X, est, explainer, blocks = case
    before = X.copy()
    encoded = est.encode(X)
    pd.testing.assert_frame_equal(X, before)
    assert encoded.dtype == np.float64 and encoded.shape == X.shape
    for f, name in enumerate(X.columns):
        col = X[name]
        if f in est.category_labels_:
            known = col.notna().to_numpy()
            if col.dtype.kind == "f":                # numeric labels keep their numbers
                np.testing.assert_array_equal(encoded[known, f], col.to_numpy()[known])
            assert np.isnan(encoded[~known, f]).all()
        else:
            np.testing.assert_array_equal(encoded[:, f], col.to_numpy(dtype=float, na_value=np.nan))
    # by name: the frame's columns in another order
    np.testing.assert_array_equal(est.encode(X[X.columns[::-1]]), encoded)


def test_global_records_carry_labels_and_the_missing_score(case):
    ebm, X, est, explainer, blocks = case
    summary = explainer.get_global_effects()
    base = X.iloc[[0]].reset_index(drop=True)
    for name, record in summary["effect"].items():
        if record["type"] == "pairwise":
            continue
        f = record["fidx"]
        t = list(ebm.term_names_).index(name)
        assert record.get("unit") == est.score_unit_
        if record["type"] == "categorical":
            labels = record["labels"]
            assert labels == est.category_labels_[f]
            assert set(labels) == {k for level in ebm.bins_[f] for k in level}
            # outputs: the smallest code first, as for every categorical record
            order = np.argsort(record["inputs"], kind="stable")
            rows = pd.concat([base] * len(labels), ignore_index=True)
            values = [labels[i] for i in order]
            if isinstance(X.iloc[:, f].dtype, pd.CategoricalDtype):
                values = pd.Categorical(values, categories=X.iloc[:, f].cat.categories)
            elif X.iloc[:, f].dtype.kind == "f":
                values = [float(v) for v in values]
            rows[X.columns[f]] = values
            np.testing.assert_array_equal(record["outputs"], ebm.eval_terms(rows)[:, t])
            assert record["unknown_output"] == ebm.term_scores_[t][-1]
        assert record["missing_output"] == ebm.term_scores_[t][0]


def numeric_model():
    rng = np.random.default_rng(3)
    X = pd.DataFrame({"a": rng.normal(size=300), "n": rng.integers(0, 4, 300),
                      "c": rng.choice([1.0, 2.5, 4.0], 300)})
    y = X.a + X.n * (X.c - 2) + rng.normal(0, 0.1, 300)
    ebm = glassbox.ExplainableBoostingRegressor(
        feature_types=["continuous", "continuous", "nominal"], interactions=[(0, 2)],
        outer_bags=1, max_rounds=50, n_jobs=1).fit(X, y)
    return ebm, X


@pytest.mark.parametrize("how", ["frame", "array", "with infinities"])
def test_numbers_without_missing_values_encode_to_themselves(how):
    ebm, X = numeric_model()
    est = from_interpret(ebm)
    data = X.copy()
    if how == "with infinities":
        data.loc[0, "a"], data.loc[1, "a"] = np.inf, -np.inf
    if how == "array":
        data = data.to_numpy()
    encoded = est.encode(data)
    want = np.asarray(data, dtype=float)
    assert encoded.tobytes() == want.tobytes()
    explainer = EBMExplainer(est)
    explainer.fit(want)
    local = explainer.local_effect_explain(want)
    np.testing.assert_allclose(local["scores"].sum(axis=1), ebm.predict(data), rtol=1e-9)


@pytest.mark.parametrize("bad, message", [
    ("columns", r"the model has 3 features, X has 2 columns"),
    ("strings", r"numeric feature 'a' holds values that are not numbers"),
])
def test_encode_refusals(bad, message):
    ebm, X = numeric_model()
    est = from_interpret(ebm)
    data = X[["a", "n"]] if bad == "columns" else X.assign(a=X.a.astype(object))
    if bad == "strings":
        data.loc[0, "a"] = "abc"
    with pytest.raises(ValueError, match=message):
        est.encode(data)


def test_three_feature_terms_are_refused_by_their_model_names():
    X, y = frame(200, 4, missing=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ebm = glassbox.ExplainableBoostingRegressor(
            feature_types=TYPES, interactions=[(3, 4, 0)], outer_bags=1, max_rounds=10,
            n_jobs=1).fit(X, y)
    with pytest.raises(ValueError, match=r"term 'color & shape & x0' has 3 features"):
        from_interpret(ebm)


def test_routing_is_declared_only_by_adapted_models():
    ebm, X = numeric_model()
    est = from_interpret(ebm)
    assert est.bin_routing_ == {"missing": "leading", "unknown": "trailing"}
    broken = copy.copy(est)
    broken.bin_routing_ = {"missing": "last"}
    with pytest.raises(ValueError, match=r"bin_routing_ must be None or"):
        EBMExplainer(broken).fit(est.encode(X))
