"""Local effect and feature explanations and the global effect records.

The compiled methods are compared with the numpy rendering in
reference_local_global on the same fitted explainer state (a twin explainer
sharing every fitted attribute), bit for bit and dtype for dtype, and checked
against the fixture model itself: the local scores add up to its decision
function and the global tables are its own term scores on the grids.
"""

import copy
import warnings

import numpy as np
import pytest
from hypothesis import assume, given, strategies as st
from sklearn.base import BaseEstimator, RegressorMixin

from velmora.models.ebm import termview

from compare import assert_same
from ebm_fixture import (categorical, decision_function, make_data, make_ebm, make_random_ebm,
                         numerical)
from reference_local_global import (ref_get_global_effects, ref_local_effect_explain,
                                    ref_local_feature_explain)

EBMExplainer = termview.EBMExplainer


# ----------------------------------------------------------------- helpers

def fitted(est, X, cls=EBMExplainer):
    e = cls(est)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)   # one-sample variances
        e.fit(X)
    return e


def twin(e):
    """A second explainer of the same class sharing every fitted attribute."""
    t = type(e)(e.estimator)
    t.__dict__.update(vars(e))
    return t


def same_outcome(native, reference):
    """Run both; equal results, or the same exception class."""
    try:
        want = reference()
    except Exception as exc:  # noqa: BLE001 - the class is what is compared
        with pytest.raises(type(exc)):
            native()
        return None
    got = native()
    assert_same(got, want)
    return got


GLOBAL_ATTRS = ("data_dict_global_", "effects_", "act_fea_lis", "act_inter_lis",
                "inter_effect_trunc_dict")


def check_global(e, *args, **kwargs):
    """get_global_effects on `e` against the reference on a twin; identity checks."""
    ref = twin(e)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        want = ref_get_global_effects(ref, *args, **kwargs)
        got = e.get_global_effects(*args, **kwargs)
    assert_same(got, want)
    for name in GLOBAL_ATTRS:
        assert_same(getattr(e, name), getattr(ref, name), name)
    # Shared objects, not copies.
    assert got["effect"] is e.data_dict_global_
    assert got["effect_importance"] is e.effect_importances_
    assert got["feature_importance"] is e.feature_importance_
    assert got["feature_names"] is e.feature_names_
    assert e.effects_["1D"] is e.main_effect_ and e.effects_["2D"] is e.interaction_
    for name, rec in e.main_effect_.items():
        g = e.data_dict_global_[name]
        assert g["density"] is rec["density"] and g["importance"] is rec["importance"]
        if rec["type"] != "numerical":
            assert g["outputs"] is rec["values"]
    for name, rec in e.interaction_.items():
        assert e.data_dict_global_[name]["fidx"] is rec["fidx"]
    return got


def zeroed_except(est, keep):
    """A copy of `est` whose terms other than number `keep` score 0, intercept 0."""
    other = copy.copy(est)
    other.additive_terms_ = [t if i == keep else np.zeros_like(t)
                             for i, t in enumerate(est.additive_terms_)]
    other.intercept_ = 0.0
    return other


# --------------------------------------------------- random differential runs

@st.composite
def random_models(draw):
    n_num = draw(st.integers(0, 4))
    n_cat = draw(st.integers(0 if n_num else 1, 4))
    est = make_random_ebm(
        draw(st.integers(0, 2 ** 31 - 1)), n_numerical=n_num, n_categorical=n_cat,
        n_interactions=draw(st.sampled_from([None, 0, 1, 12])),
        classifier=draw(st.booleans()), intercept_array=draw(st.booleans()),
        sequence=draw(st.sampled_from([list, tuple, np.array])))
    # Two terms of one name leave fewer records than terms, which fit rejects.
    assume(len(set(est.feature_names)) == len(est.feature_names))
    return est


@given(est=random_models(), n_fit=st.integers(1, 60), n=st.sampled_from([0, 1, 2, 7]),
       data_seed=st.integers(0, 2 ** 31 - 1), nan_fraction=st.sampled_from([0.0, 0.2]),
       with_y=st.booleans())
def test_local_explanations_match_reference(est, n_fit, n, data_seed, nan_fraction, with_y):
    e = fitted(est, make_data(est, n_fit, data_seed))
    x = make_data(est, n, data_seed + 1, nan_fraction=nan_fraction)
    y = np.arange(n) if with_y else None
    got = same_outcome(lambda: e.local_effect_explain(x, y),
                       lambda: ref_local_effect_explain(e, x, y))
    assert ("actual" in got) == with_y and (not with_y or got["actual"] is y)
    got = same_outcome(lambda: e.local_feature_explain(x, y=y, feature_names=["a"], centered=True),
                       lambda: ref_local_feature_explain(e, x, y))
    assert ("actual" in got) == with_y and (not with_y or got["actual"] is y)


@given(est=random_models(), n_fit=st.integers(1, 60), data_seed=st.integers(0, 2 ** 31 - 1),
       sizes=st.sampled_from([(), (100, 20), (1, 1), (2, 3), (0, 5), (7, 0)]))
def test_global_effects_match_reference(est, n_fit, data_seed, sizes):
    e = fitted(est, make_data(est, n_fit, data_seed))
    got = check_global(e, *sizes)
    stored = e.data_dict_global_
    before = {name: getattr(e, name) for name in GLOBAL_ATTRS}
    # Later calls return the stored records themselves, whatever the arguments,
    # also after a refit.
    assert e.get_global_effects(3, interact_grid_size=4) is stored
    e.fit(make_data(est, 5, data_seed + 1))
    assert e.get_global_effects() is stored
    assert all(getattr(e, name) is value for name, value in before.items())
    assert list(got) == ["effect", "effect_names", "effect_importance", "feature_importance",
                         "feature_names"]


class GivenOutputs(EBMExplainer):
    """Raw outputs set by the test, to reach many interactions per feature."""

    def get_main_effect_raw_output(self, x):
        return self.given_mout

    def get_interaction_raw_output(self, x):
        return self.given_iout


class ZeroRegressor(RegressorMixin, BaseEstimator):
    def predict(self, X):
        return np.zeros(X.shape[0])


@pytest.mark.parametrize("p,q,n", [(5, 200, 1), (5, 200, 4), (3, 2000, 1), (3, 2000, 2),
                                   (2, 20000, 1), (6, 40, 5000)])
@pytest.mark.parametrize("plain", [True, False], ids=["int lists", "numpy ints"])
def test_feature_contributions_many_interactions(p, q, n, plain):
    # Dozens to thousands of interactions per feature, pairs of one feature
    # twice included, outputs spread over many magnitudes: numpy's summation
    # order (pairwise for one sample, left to right for several) is kept bit
    # for bit; the last case is large enough to run in parallel.
    rng = np.random.default_rng(p * q + n)
    est = ZeroRegressor()
    pairs = rng.integers(0, p, (q, 2))
    est.feature_groups_ = [[f] for f in range(p)] + [pair.tolist() if plain else list(pair)
                                                     for pair in pairs]
    e = GivenOutputs(est)
    e.n_features_in_ = p
    e.main_effect_ = {"f%d" % f: {} for f in range(p)}
    e.given_mout = rng.standard_normal((n, p))
    e.given_iout = np.asfortranarray(rng.standard_normal((n, q)) * 10.0 ** rng.integers(-6, 7, q))
    x = np.zeros((n, p))
    same_outcome(lambda: e.local_feature_explain(x), lambda: ref_local_feature_explain(e, x))


# ------------------------------------------------------- the model adds up

@pytest.mark.parametrize("seed", range(12))
def test_explanations_add_up_to_the_model(seed):
    est = make_random_ebm(seed, n_interactions=6)
    e = fitted(est, make_data(est, 40, seed))
    x = make_data(est, 9, seed + 100, nan_fraction=0.1)
    effects = e.local_effect_explain(x)
    assert np.allclose(effects["scores"].sum(1), decision_function(est, x), rtol=1e-12, atol=1e-12)
    if hasattr(est, "predict_proba"):
        np.testing.assert_array_equal(effects["predicted"], est.predict_proba(x)[:, 1])
    else:
        np.testing.assert_array_equal(effects["predicted"], est.predict(x))
    # Every interaction holds two distinct features: the contributions of one
    # sample add up to its effect scores without the intercept.
    assert all(g[0] != g[1] for g in est.feature_groups_[len(est.preprocessor_.col_names_):])
    for i in range(x.shape[0]):
        row = x[i:i + 1]
        feats = e.local_feature_explain(row)
        assert feats["scores"].shape == (e.n_features_in_,)
        assert np.isclose(feats["scores"].sum(), e.local_effect_explain(row)["scores"][0, 1:].sum(),
                          rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("seed", range(6))
def test_global_tables_are_the_model_scores(seed):
    # Each global record evaluated independently through the fixture's own
    # binning, with every other term of the model set to 0.
    est = make_random_ebm(seed, n_interactions=8)
    e = fitted(est, make_data(est, 30, seed))
    summary = e.get_global_effects(main_grid_size=13, interact_grid_size=6)
    nf = e.n_features_in_
    for t, name in enumerate(est.feature_names):
        g = summary["effect"][name]
        only = zeroed_except(est, t)
        if est.feature_types[t] == "interaction":
            f1, f2 = g["fidx"]
            m2, m1 = g["outputs"].shape
            x1 = _axis(e, f1, 6)
            x2 = _axis(e, f2, 6)
            assert (m1, m2) == (x1.size, x2.size)
            grid = np.zeros((m1 * m2, nf))
            grid[:, f1] = np.tile(x1, m2)
            grid[:, f2] = np.repeat(x2[::-1], m1)
            np.testing.assert_array_equal(g["outputs"], decision_function(only, grid).reshape(m2, m1))
            assert g["axis_extent"] == [e.min_value_[f1], e.max_value_[f1],
                                        e.min_value_[f2], e.max_value_[f2]]
        elif est.feature_types[t] == "numerical":
            f = g["fidx"]
            assert g["inputs"].shape == (13,)
            assert g["inputs"][0] == e.min_value_[f] and g["inputs"][-1] == e.max_value_[f]
            grid = np.zeros((13, nf))
            grid[:, f] = g["inputs"]
            np.testing.assert_array_equal(g["outputs"], decision_function(only, grid))
        else:
            # One point per category in the mapping's key order; the scores
            # are in ascending category order, so they pair with the sorted
            # inputs.
            f = g["fidx"]
            keys = list(est.preprocessor_.col_mapping_[f].keys())
            np.testing.assert_array_equal(g["inputs"], [float(k) for k in keys])
            grid = np.zeros((len(keys), nf))
            grid[:, f] = np.sort(g["inputs"])
            np.testing.assert_array_equal(g["outputs"], decision_function(only, grid))


def _axis(e, f, size):
    if e.estimator.feature_types[f] == "numerical":
        return np.linspace(e.min_value_[f], e.max_value_[f], size)
    return np.array([float(k) for k in e.estimator.preprocessor_.col_mapping_[f].keys()])


# ----------------------------------------------------------- edge cases

def _zero_and_nan():
    # f0 scores 0 everywhere, f1 scores NaN below 0, f2 is categorical.
    return make_ebm([numerical([0.0], [0.0, 0.0, 0.0]),
                     numerical([0.0], [0.0, np.nan, 1.0]),
                     categorical(["2", "1"], [0.0, 0.5, -0.5])])


LOCAL_ROWS = np.array([[3.0, -1.0, 1.0],     # f1 NaN
                       [-3.0, 2.0, 2.0],
                       [0.0, 0.0, 1.0]])


@pytest.mark.parametrize("rows,want_scores,want_active", [
    (LOCAL_ROWS[:1], [0.0, np.nan, -0.5], [2]),
    (LOCAL_ROWS[1:2], [0.0, 1.0, 0.5], [1, 2]),
    # Several samples: positions in the row-by-row flattened contributions.
    (LOCAL_ROWS, [0.0, np.nan, -0.5, 0.0, 1.0, 0.5, 0.0, 1.0, -0.5], [2, 4, 5, 7, 8]),
    (LOCAL_ROWS[:0], [], []),
])
def test_local_feature_active_positions(rows, want_scores, want_active):
    # Exact zeros and NaN contributions are not active; names stay one per feature.
    est = _zero_and_nan()
    e = fitted(est, make_data(est, 20, 1))
    got = same_outcome(lambda: e.local_feature_explain(rows, rows[:, 0]),
                       lambda: ref_local_feature_explain(e, rows, rows[:, 0]))
    np.testing.assert_array_equal(got["scores"], want_scores)
    np.testing.assert_array_equal(got["active_indices"], want_active)
    assert got["active_indices"].dtype == np.intp
    assert list(got["feature_names"]) == ["f0", "f1", "f2"] and got["actual"] is not None
    effects = e.local_effect_explain(rows)
    assert list(effects) == ["active_indices", "scores", "effect_names", "predicted"]
    assert effects["scores"].shape == (rows.shape[0], 4)
    np.testing.assert_array_equal(effects["active_indices"], np.arange(4))
    assert list(effects["effect_names"]) == ["Intercept", "f0", "f1", "f2"]


def _age_income():
    est = make_ebm([numerical([30.0, 50.0], [0.0, -1.0, 0.5, 2.0], name="age"),
                    numerical([1e4], [0.0, 3.0, -3.0], name="income")],
                   interactions=[(0, 1, np.arange(12.0).reshape(4, 3))])
    est.feature_names[2] = "pair0"
    return est


def _num_by_cat():
    # Second feature categorical with keys "3", "1", "2" in mapping order.
    table = np.arange(12.0).reshape(3, 4)
    return make_ebm([numerical([0.5], [0.0, 0.0, 0.0], min=0.0, max=1.0),
                     categorical(["3", "1", "2"], [0.0, 0.0, 0.0, 0.0])],
                    interactions=[(0, 1, table)])


def _check_categorical_curve(e, summary):
    # Keys "10", "2", "3" in mapping order; scores t[1], t[2], t[3] by key
    # position.  The inputs keep the mapping's order, the outputs are the
    # record's scores in ascending category order (2, 3, 10).
    g = summary["effect"]["f1"]
    np.testing.assert_array_equal(g["inputs"], [10.0, 2.0, 3.0])
    np.testing.assert_array_equal(g["outputs"], [-2.0, 3.0, 1.0])
    assert g["outputs"] is e.main_effect_["f1"]["values"]


def _mixed_importances(e):
    names = list(e.main_effect_)
    for name, w in zip(names, [0.2, np.nan, 0.5, np.nan, 0.2]):
        e.main_effect_[name]["importance"] = np.float64(w)
    return e


def _case(build, n_fit=20, tweak=None):
    def make():
        est = build()
        e = fitted(est, make_data(est, n_fit, 3))
        return tweak(e) if tweak else e
    return make


def _check_no_interactions(e, summary):
    assert e.act_inter_lis == [] and e.inter_effect_trunc_dict == {}
    assert list(e.data_dict_global_) == list(e.main_effect_)
    x = make_data(e.estimator, 3, 5)
    local = e.local_effect_explain(x)
    assert local["scores"].shape == (3, 1 + len(e.main_effect_))
    np.testing.assert_array_equal(local["active_indices"], np.arange(1 + len(e.main_effect_)))
    np.testing.assert_array_equal(e.local_feature_explain(x)["scores"],
                                  e.get_main_effect_raw_output(x).ravel())


def _check_no_main_effects(e, summary):
    assert e.act_fea_lis == []
    assert list(e.data_dict_global_) == list(e.interaction_)
    assert summary["effect_names"] == list(e.interaction_)


def _check_constant_feature(e, summary):
    g = summary["effect"]["f0"]
    assert np.all(g["inputs"] == 2.5) and g["inputs"].shape == (100,)
    assert np.all(g["outputs"] == g["outputs"][0])
    inter = summary["effect"]["f0 x f1"]
    assert inter["outputs"].shape == (20, 20)
    assert np.all(inter["outputs"] == inter["outputs"][:, :1])   # constant along f0


def _check_num_by_cat(e, summary):
    g = summary["effect"]["f0 x f1"]
    assert g["outputs"].shape == (3, 20)
    # Rows run through the categories in reverse mapping order ("2", "1", "3");
    # column c is the c-th grid point of f0 (bin 1 from 0.5 on).
    cat_col = {"3": 1, "1": 2, "2": 3}
    x1 = np.linspace(0.0, 1.0, 20)
    table = e.estimator.additive_terms_[2]
    want = np.array([[table[1 + (v >= 0.5), cat_col[k]] for v in x1] for k in ["2", "1", "3"]])
    np.testing.assert_array_equal(g["outputs"], want)
    assert g["axis_extent"] == [0.0, 1.0, 1.0, 3.0]


def _check_nan_importances(e, summary):
    assert np.all(np.isnan(e.effect_importances_))
    # All NaN: ties throughout, so the later effect comes first.
    assert e.act_fea_lis == list(e.main_effect_)[::-1]


def _check_mixed_importances(e, summary):
    names = list(e.main_effect_)
    # NaN first, then decreasing; equal importances keep the later effect first.
    assert e.act_fea_lis == [names[i] for i in (3, 1, 2, 4, 0)]


def _check_display_name(e, summary):
    assert e.act_inter_lis == ["age x income"]
    assert e.inter_effect_trunc_dict == {"pair0": "age x income"}
    assert summary["effect"]["pair0"]["feature_name1"] == "age"


EDGE_CASES = {
    "no interactions": (_case(lambda: make_random_ebm(4, n_interactions=0)),
                        _check_no_interactions),
    "no main effects": (_case(lambda: make_random_ebm(5, n_interactions=4),
                              tweak=lambda e: (setattr(e, "main_effect_", {}), e)[1]),
                        _check_no_main_effects),
    "constant numerical feature": (
        _case(lambda: make_ebm([numerical([], [0.0, 1.5], min=2.5, max=2.5),
                                numerical([0.0], [0.0, -1.0, 1.0])],
                               interactions=[(0, 1, np.arange(6.0).reshape(2, 3))])),
        _check_constant_feature),
    "numerical by categorical": (_case(_num_by_cat), _check_num_by_cat),
    "categorical curve": (
        _case(lambda: make_ebm([numerical([0.0], [0.0, 1.0, 2.0]),
                                categorical(["10", "2", "3"], [0.0, 1.0, -2.0, 3.0])])),
        _check_categorical_curve),
    "NaN importances": (_case(lambda: make_random_ebm(6, n_interactions=3), n_fit=1),
                        _check_nan_importances),
    "NaN and tied importances": (
        _case(lambda: make_random_ebm(8, n_numerical=3, n_categorical=2, n_interactions=2),
              tweak=_mixed_importances),
        _check_mixed_importances),
    "display name": (_case(_age_income), _check_display_name),
}


@pytest.mark.parametrize("case", list(EDGE_CASES))
def test_global_edge_cases(case):
    make, check = EDGE_CASES[case]
    e = make()
    summary = check_global(e)
    check(e, summary)


# ------------------------------------- inputs the kernels leave to numpy

class DoubledOutputs(EBMExplainer):
    """Raw outputs are looked up on the explainer: a subclass's versions apply."""

    def get_main_effect_raw_output(self, x):
        return 2.0 * super().get_main_effect_raw_output(x)

    def get_interaction_raw_output(self, x):
        return np.asfortranarray(super().get_interaction_raw_output(x)[:, ::-1]) - 1.0


class Float32Outputs(EBMExplainer):
    def get_main_effect_raw_output(self, x):
        return super().get_main_effect_raw_output(x).astype(np.float32)

    def get_interaction_raw_output(self, x):
        return super().get_interaction_raw_output(x).astype(np.float32)


def _set(**attrs):
    def tweak(e):
        for k, v in attrs.items():
            setattr(e, k, v(e) if callable(v) else v)
        return e
    return tweak


def _negative_fidx(e):
    # Positions counted from the end in numerical main-effect records (the
    # grid, the value ranges and the names are indexed with them).
    p = e.n_features_in_
    for rec in e.main_effect_.values():
        if rec["type"] == "numerical":
            rec["fidx"] = rec["fidx"] - p
    return e


def _same_feature_pair():
    return make_ebm([numerical([0.0, 1.0], [0.0, 1.0, 2.0, 3.0]),
                     categorical(["1", "0"], [0.0, 4.0, 5.0])],
                    interactions=[(0, 0, np.arange(16.0).reshape(4, 4)),
                                  (0, 1, np.arange(12.0).reshape(4, 3))])


UNUSUAL = {
    "subclass raw outputs": (lambda: make_random_ebm(11, n_interactions=5), DoubledOutputs, None),
    "float32 outputs": (lambda: make_random_ebm(12, n_interactions=5), Float32Outputs, None),
    "numpy sequences": (lambda: make_random_ebm(13, n_interactions=5, sequence=np.array),
                        EBMExplainer, None),
    "int intercept": (lambda: make_random_ebm(14, classifier=False), EBMExplainer,
                      _set(intercept_=3)),
    "float32 intercept": (lambda: make_random_ebm(15), EBMExplainer,
                          _set(intercept_=np.float32(0.25))),
    "(1, 1) intercept": (lambda: make_random_ebm(16), EBMExplainer,
                         _set(intercept_=np.array([[-1.5]]))),
    "numpy int feature count": (lambda: make_random_ebm(17, n_interactions=4), EBMExplainer,
                                _set(n_features_in_=lambda e: np.int64(e.n_features_in_))),
    "integer ranges": (lambda: make_random_ebm(18, n_interactions=4), EBMExplainer,
                       _set(min_value_=lambda e: [int(v) for v in e.min_value_],
                            max_value_=lambda e: [int(v) + 1 for v in e.max_value_])),
    "negative feature indices": (lambda: make_random_ebm(19, n_interactions=4), EBMExplainer,
                                 _negative_fidx),
    # A grid step that underflows to 0 is computed as (i / (n - 1)) * range.
    "subnormal ranges": (lambda: make_random_ebm(20, n_interactions=4), EBMExplainer,
                         _set(min_value_=lambda e: np.zeros(e.n_features_in_),
                              max_value_=lambda e: np.full(e.n_features_in_, 5e-324))),
    "a feature paired with itself": (_same_feature_pair, EBMExplainer, None),
}


@pytest.mark.parametrize("case", list(UNUSUAL))
def test_unusual_inputs_match_reference(case):
    build, cls, tweak = UNUSUAL[case]
    est = build()
    e = fitted(est, make_data(est, 25, 9), cls)
    if tweak:
        e = tweak(e)
    for n in (1, 4):
        x = make_data(est, n, 10 + n)
        same_outcome(lambda: e.local_effect_explain(x, np.ones(n)),
                     lambda: ref_local_effect_explain(e, x, np.ones(n)))
        same_outcome(lambda: e.local_feature_explain(x), lambda: ref_local_feature_explain(e, x))
    check_global(e, 9, 4)


def test_calls_and_lookups():
    est = make_random_ebm(21, n_interactions=4, classifier=True)
    e = fitted(est, make_data(est, 20, 1))
    x = make_data(est, 3, 2)
    # is_classifier is the module's name, looked up at each call.
    saved = termview.is_classifier
    try:
        termview.is_classifier = lambda estimator: False
        np.testing.assert_array_equal(e.local_effect_explain(x)["predicted"], est.predict(x))
    finally:
        termview.is_classifier = saved
    np.testing.assert_array_equal(e.local_feature_explain(x)["predicted"], est.predict_proba(x)[:, 1])

    # A regressor's prediction is passed through as it is.
    reg = make_random_ebm(22, classifier=False)
    r = fitted(reg, make_data(reg, 20, 1))
    marker = ["prediction"]
    reg.predict = lambda data: marker
    assert r.local_effect_explain(make_data(reg, 2, 3))["predicted"] is marker

    # Each shape function is called once, positionally, with one grid matrix;
    # a categorical main effect's is not called.
    calls = []

    def counting(name, fn):
        def f(grid, *rest, **kw):
            assert not rest and not kw
            calls.append((name, grid.shape))
            return fn(grid)
        return f

    for records in (e.main_effect_, e.interaction_):
        for name, rec in records.items():
            rec["predict_func"] = counting(name, rec["predict_func"])
    e.get_global_effects(11, 5)
    want = [(n, (11, e.n_features_in_)) for n, r in e.main_effect_.items()
            if r["type"] == "numerical"]
    want += [(n, (len(e.data_dict_global_[n]["outputs"].ravel()), e.n_features_in_))
             for n in e.interaction_]
    assert calls == want


# ------------------------------------------------------------------ errors

def _proba_one_column(e):
    e.estimator.predict_proba = lambda data: np.ones((data.shape[0], 1))
    return e


def _drop_importance(e):
    del next(iter(e.interaction_.values()))["importance"]
    return e


def _three_feature_pair(e):
    next(iter(e.interaction_.values()))["fidx"].append(0)
    return e


def _bad_label(e):
    f = next(rec["fidx"] for rec in e.main_effect_.values() if rec["type"] == "categorical")
    mapping = e.estimator.preprocessor_.col_mapping_[f]
    mapping["not a number"] = 99
    return e


ERRORS = {
    "two-element intercept": (_set(intercept_=np.array([1.0, 2.0])), ("effect",)),
    "one-column probabilities": (_proba_one_column, ("effect", "feature")),
    "too many features": (_set(n_features_in_=lambda e: e.n_features_in_ + 1), ("feature",)),
    "no feature count": (_set(n_features_in_=0), ("feature",)),
    "missing importance": (_drop_importance, ("global",)),
    "interaction of three": (_three_feature_pair, ("global",)),
    "category label": (_bad_label, ("global",)),
    "float grid size": (None, ("global float",)),
    "negative grid size": (None, ("global negative",)),
}


@pytest.mark.parametrize("case", list(ERRORS))
def test_errors_match_reference(case):
    tweak, methods = ERRORS[case]
    est = make_random_ebm(31, n_numerical=2, n_categorical=2, n_interactions=3, classifier=True)
    e = fitted(est, make_data(est, 20, 1))
    x = make_data(est, 2, 2)
    if tweak:
        e = tweak(e)
    for method in methods:
        if method == "effect":
            same_outcome(lambda: e.local_effect_explain(x), lambda: ref_local_effect_explain(e, x))
        elif method == "feature":
            same_outcome(lambda: e.local_feature_explain(x), lambda: ref_local_feature_explain(e, x))
        else:
            args = {"global": (), "global float": (10.0,), "global negative": (-1,)}[method]
            ref = twin(e)
            with pytest.raises(Exception) as want:
                ref_get_global_effects(ref, *args)
            with pytest.raises(want.type):
                e.get_global_effects(*args)
            assert not hasattr(e, "data_dict_global_")


def test_failure_after_records_are_stored():
    est = make_random_ebm(32, n_interactions=2)
    e = fitted(est, make_data(est, 20, 1))
    del e.effect_importances_
    with pytest.raises(AttributeError):
        e.get_global_effects()
    stored = e.data_dict_global_
    assert not hasattr(e, "effects_") and not hasattr(e, "act_fea_lis")
    assert e.get_global_effects() is stored


@pytest.mark.parametrize("method", ["local_effect_explain", "local_feature_explain",
                                    "get_global_effects"])
def test_before_fit_and_arguments(method):
    e = EBMExplainer(make_random_ebm(33))
    args = () if method == "get_global_effects" else (np.zeros((1, 6)),)
    with pytest.raises(AttributeError):
        getattr(e, method)(*args)
    with pytest.raises(TypeError):
        getattr(e, method)(*args, 1, 2, 3, 4, 5)
    with pytest.raises(TypeError):
        getattr(e, method)(*args, bogus=1)
