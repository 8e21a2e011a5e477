"""EBMExplainer.fit, the two importances and the raw outputs.

The compiled explainer is compared with the numpy reference of
reference_explainer.py on fixture estimators (ebm_fixture.py): every fitted
attribute in assignment order, every record with its key order, the
importances, the raw outputs on other data, the estimator accesses in order,
and the state left behind by failures.  The explanation is also checked
against the fixture's own predictions.
"""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
from hypothesis import given, strategies as st

import ebm_fixture as F
import reference_explainer as R
from compare import Close, assert_same
import velmora.models.ebm.termview as termview
from velmora.models.ebm.termview import EBMExplainer

IMPORTANCES = ("feature_importance_", "effect_importances_")
SEQUENCES = (list, tuple, np.array)


# --- comparison helpers ----------------------------------------------------

ROUNDING = Close(rtol=1e-12, atol=1e-14)  # importances: equal up to summation order
STATE = Close(rtol=1e-12, atol=1e-14, keys=IMPORTANCES + ("importance",))


def assert_same_state(a, r, data):
    """Every attribute of the compiled explainer `a` as on the reference `r`,
    in the same assignment order, bit for bit but for the importances;
    shape functions compared on `data`."""
    for name in ("estimator", "intercept_"):
        if name in vars(r):
            assert getattr(a, name) is getattr(r, name), name
    assert_same(vars(a), vars(r), "explainer", probe=data, close=STATE)


def fit_both(est, X):
    a, r = EBMExplainer(est), R.ReferenceExplainer(est)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        a.fit(X)
        r.fit(X)
    return a, r


def decision(explainer, X):
    return (explainer.get_main_effect_raw_output(X).sum(axis=1)
            + explainer.get_interaction_raw_output(X).sum(axis=1)
            + np.asarray(explainer.intercept_).reshape(-1)[0])


# --- against the reference on random estimators ------------------------------

@given(seed=st.integers(0, 2**32 - 1), n=st.integers(0, 300), kinds=st.sampled_from(
    [(3, 3), (4, 0), (0, 4), (1, 0), (2, 5)]), no_pairs=st.booleans(), nan=st.booleans())
def test_fit_matches_reference(seed, n, kinds, no_pairs, nan):
    est = F.make_random_ebm(seed, n_numerical=kinds[0], n_categorical=kinds[1],
                            n_interactions=0 if no_pairs else None,
                            sequence=SEQUENCES[seed % 3])
    X = F.make_data(est, n, seed, nan_fraction=0.05 if nan else 0.0)
    a, r = fit_both(est, X)
    other = F.make_data(est, 57, seed + 1, nan_fraction=0.1)
    assert_same_state(a, r, other)
    for method in ("get_main_effect_raw_output", "get_interaction_raw_output"):
        for data in (other, X, other[:1], other[:0]):
            assert_same(getattr(a, method)(data), getattr(r, method)(data), method)


@pytest.mark.parametrize("n", [2, 3, 2047, 2048, 2049, 9001])
def test_importances_across_row_blocks(n):
    est = F.make_random_ebm(n, n_numerical=4, n_categorical=2, n_interactions=7)
    X = F.make_data(est, n, n)
    a, r = fit_both(est, X)
    assert_same_state(a, r, X[:50])


@pytest.mark.parametrize("n, layout", [(511, "C"), (512, "F"), (513, "C"), (40_000, "C"),
                                       (40_000, "strided")])
def test_raw_outputs_across_row_blocks(n, layout):
    # Every effect is evaluated on one block of rows after the other (on
    # several threads for the larger inputs): the same values, dtype and
    # memory layout as stacking the shape functions' outputs.
    est = F.make_random_ebm(n, n_numerical=5, n_categorical=2, n_interactions=6)
    a, r = fit_both(est, F.make_data(est, 60, 1))
    X = F.make_data(est, n, n, nan_fraction=0.02)
    if layout == "F":
        X = np.asfortranarray(X)
    elif layout == "strided":
        X = np.repeat(X, 2, axis=1)[:, ::2]
    for method in ("get_main_effect_raw_output", "get_interaction_raw_output"):
        got, want = getattr(a, method)(X), getattr(r, method)(X)
        assert_same(got, want, method)
        assert got.strides == want.strides and got.base.shape == want.base.shape, method


@pytest.mark.parametrize("seed", range(12))
def test_explanation_adds_up_to_the_prediction(seed):
    est = F.make_random_ebm(seed, n_numerical=4, n_categorical=3, n_interactions=9)
    X = F.make_data(est, 400, seed)
    a, _ = fit_both(est, X)
    s = decision(a, X)
    np.testing.assert_allclose(s, F.decision_function(est, X), rtol=0, atol=1e-12)
    if isinstance(est, F.FixtureClassifier):
        np.testing.assert_allclose(1 / (1 + np.exp(-s)), est.predict_proba(X)[:, 1], atol=1e-12)
    else:
        np.testing.assert_allclose(s, est.predict(X), rtol=0, atol=1e-12)


def test_records_share_the_estimators_arrays():
    est = F.make_random_ebm(5, n_numerical=3, n_categorical=2)
    X = F.make_data(est, 80, 5)
    a, _ = fit_both(est, X)
    for i, name in enumerate(est.feature_names):
        if est.feature_types[i] == "numerical":
            rec = a.main_effect_[name]
            assert rec["values"].base is est.additive_terms_[i]
            assert rec["density"]["names"] is est.preprocessor_._get_hist_edges(rec["fidx"])
            assert rec["density"]["scores"] is est.preprocessor_._get_hist_counts(rec["fidx"])
        elif est.feature_types[i] == "interaction":
            fidx = a.interaction_[name]["fidx"]
            assert type(fidx) is list and fidx == est.feature_groups_[i]
            assert fidx is not est.feature_groups_[i]
    # the shape functions hold the record's arrays, not copies
    f = next(i for i, t in enumerate(est.feature_types) if t == "numerical")
    rec = a.main_effect_[est.feature_names[f]]
    before = rec["predict_func"](X)
    est.additive_terms_[f][1:] += 1.0
    np.testing.assert_array_equal(rec["predict_func"](X), before + 1.0)
    cat = [k for k, v in a.main_effect_.items() if v["type"] == "categorical"][0]
    rec = a.main_effect_[cat]
    before = rec["predict_func"](X)
    rec["values"][...] = -7.0
    assert np.all(rec["predict_func"](X) == -7.0) and not np.all(before == -7.0)


# --- the worked cases -------------------------------------------------------

INF = np.inf


def case_categories_10_2_3():
    t = np.array([9.0, 11.0, 12.0, 13.0])         # t[1] belongs to "10", t[2] to "2", t[3] to "3"
    est = F.make_ebm([F.categorical(["10", "2", "3"], t)])
    X = np.array([[10.0], [2.0], [3.0]])
    expect = {"splits": [-INF, 2.5, 6.5, INF], "values": [t[2], t[3], t[1]],
              "outputs": [t[1], t[2], t[3]], "min": 2.0, "max": 10.0}
    return est, X, expect


def case_numerical_by_categorical():
    t = np.arange(9.0).reshape(3, 3) * 1.5 + 0.25
    est = F.make_ebm([F.numerical([0.0, 1.0], [0, 1, 2, 3], pair_edges=[0.5]),
                      F.categorical(["3", "1"], [0, 5, 6])], [(0, 1, t)])
    X = np.array([[0.7, 3.0], [0.7, 1.0], [0.2, 3.0], [0.5, 1.0]])
    expect = {"splits_v1": [-INF, 0.5, INF], "splits_v2": [-INF, 2.0, INF],
              "table": [[t[1][2], t[1][1]], [t[2][2], t[2][1]]],
              "pair_outputs": [t[2][1], t[2][2], t[1][1], t[2][2]]}
    return est, X, expect


def case_boundary_values():
    v = np.array([100.0, 1.0, 2.0, 3.0])
    est = F.make_ebm([F.numerical([1.0, 2.0], v, min=0.0, max=5.0)])
    X = np.array([[0.99], [1.0], [1.5], [2.0], [7.0], [-3.0]])
    expect = {"splits": [-INF, 1.0, 2.0, INF], "values": [1.0, 2.0, 3.0],
              "outputs": [1.0, 2.0, 2.0, 3.0, 3.0, 1.0], "min": 0.0, "max": 5.0}
    return est, X, expect


def case_single_category():
    est = F.make_ebm([F.categorical(["4"], [0.0, 2.5]), F.numerical([0.0], [0, -1, 1])])
    X = np.array([[4.0, -1.0], [4.0, 1.0]])
    expect = {"splits": [-INF, INF], "values": [2.5], "outputs": [2.5, 2.5], "min": 4.0, "max": 4.0}
    return est, X, expect


def case_repeated_category_values():
    # three labels of one value: unique() merges the main-effect boundaries only
    est = F.make_ebm([F.categorical(["1", "1.0", "1e0", "2"], [0, 1, 2, 3, 4]),
                      F.numerical([], [0, 1])],
                     [(0, 1, np.arange(10.0).reshape(5, 2))])
    X = np.array([[1.0, 0.0], [2.0, 0.0]])
    expect = {"splits": [-INF, 1.0, 1.5, INF], "splits_v1": [-INF, 1.0, 1.0, 1.5, INF],
              "indistinguishable": True}
    return est, X, expect


@pytest.mark.parametrize("case", [case_categories_10_2_3, case_numerical_by_categorical,
                                  case_boundary_values, case_single_category,
                                  case_repeated_category_values])
def test_worked_cases(case):
    est, X, expect = case()
    a, r = fit_both(est, X)
    assert_same_state(a, r, X)
    main = a.main_effect_[est.feature_names[0]]
    if "splits" in expect:
        np.testing.assert_array_equal(main["splits"], expect["splits"])
    if "values" in expect:
        np.testing.assert_array_equal(main["values"], expect["values"])
    if "outputs" in expect:
        np.testing.assert_array_equal(main["predict_func"](X), expect["outputs"])
        assert a.min_value_[0] == expect["min"] and a.max_value_[0] == expect["max"]
    if "splits_v1" in expect:
        inter = next(iter(a.interaction_.values()))
        np.testing.assert_array_equal(inter["splits_v1"], expect["splits_v1"])
    if "table" in expect:
        inter = next(iter(a.interaction_.values()))
        np.testing.assert_array_equal(inter["splits_v2"], expect["splits_v2"])
        grid = np.array([[0.0, 1.0], [0.0, 3.0], [0.7, 1.0], [0.7, 3.0]])
        np.testing.assert_array_equal(inter["predict_func"](grid), np.ravel(expect["table"]))
        np.testing.assert_array_equal(inter["predict_func"](X), expect["pair_outputs"])
    if not expect.get("indistinguishable"):
        np.testing.assert_allclose(decision(a, X), F.decision_function(est, X), atol=1e-12)


# --- failures: same exception, same partial state ------------------------------

def _break(attr_path, value=None, delete=False):
    def apply(est):
        *head, last = attr_path.split(".")
        obj = est
        for h in head:
            obj = getattr(obj, h)
        if delete:
            delattr(obj, last)
        else:
            value(obj, last)
    return apply


def _set_key(mapping_of, bad):
    def apply(est):
        pre = getattr(est, mapping_of)
        f = sorted(pre.col_mapping_)[-1]
        pre.col_mapping_[f] = bad(pre.col_mapping_[f])
    return apply


def _short_interaction(est):
    i = est.feature_types.index("interaction")
    est.feature_groups_[i] = est.feature_groups_[i][:1]


def _extra_term(est):
    # a term of an unknown type gets no record; its position is beyond the
    # importances, which makes the importance update fail after storing them
    p = len(est.preprocessor_.col_names_)
    est.feature_names.append("other")
    est.feature_types.append("ordinal")
    est.feature_groups_.append([p + 5, p + 6])
    est.additive_terms_.append(np.zeros(3))


FAILURES = {
    "no intercept": _break("intercept_", delete=True),
    "no preprocessor": _break("preprocessor_", delete=True),
    "no pair preprocessor": _break("pair_preprocessor_", delete=True),
    "no additive terms": _break("additive_terms_", delete=True),
    "no hist counts": _break("preprocessor_._hist_counts", delete=True),
    "no bin edges": _break("pair_preprocessor_.col_bin_edges_", delete=True),
    "main label not a number": _set_key("preprocessor_", lambda m: dict(m, abc=99)),
    "pair label not a number": _set_key("pair_preprocessor_", lambda m: dict(m, abc=99)),
    "empty main mapping": _set_key("preprocessor_", lambda m: {}),
    "interaction of one feature": _short_interaction,
    "unknown term type": _extra_term,
}


@pytest.mark.parametrize("how", list(FAILURES))
@pytest.mark.parametrize("refit", [False, True])
def test_failures_match_reference(how, refit):
    made = [F.make_random_ebm(7, n_numerical=3, n_categorical=3) for _ in range(2)]
    X = F.make_data(made[0], 50, 7)
    explainers = [EBMExplainer(made[0]), R.ReferenceExplainer(made[1])]
    old = []
    for e, est in zip(explainers, made):
        if refit:
            e.fit(X)
            old.append((e.feature_importance_, e.effect_importances_))
        FAILURES[how](est)
    errors = []
    for e in explainers:
        with pytest.raises(Exception) as info:
            e.fit(X)
        errors.append(info.value)
    assert type(errors[0]) is type(errors[1])
    a, r = explainers
    a.estimator = r.estimator = made[0]     # compare shape functions on like data
    assert list(vars(a)) == list(vars(r))
    for name in ("main_effect_", "interaction_"):
        if hasattr(r, name):
            assert list(getattr(a, name)) == list(getattr(r, name))
            for key, rec in getattr(r, name).items():
                assert list(getattr(a, name)[key]) == list(rec)
    if refit and how != "unknown term type":
        assert a.feature_importance_ is old[0][0] and a.effect_importances_ is old[0][1]
    if how == "unknown term type":
        assert_same(a.effect_importances_, r.effect_importances_, "effect_importances_",
                    close=ROUNDING)
        assert "other" not in a.main_effect_ and "other" not in a.interaction_


def test_raw_output_errors():
    est = F.make_random_ebm(2, n_numerical=3, n_categorical=1)
    X = F.make_data(est, 20, 2)
    for method in ("get_main_effect_raw_output", "get_interaction_raw_output"):
        with pytest.raises(AttributeError):
            getattr(EBMExplainer(est), method)(X)
    a, r = fit_both(est, X)
    for e in (a, r):
        with pytest.raises(IndexError):
            e.get_main_effect_raw_output(X[:, :1])
        with pytest.raises(IndexError):
            e.update_feature_importance(X[:, :1])


# --- importance semantics -----------------------------------------------------

def _constant_outputs_estimator():
    return F.make_ebm([F.numerical([0.5], [0, 0.1, 0.3]), F.categorical(["2", "1"], [0, 0.7, 0.1])],
                      [(0, 1, np.full((3, 3), 0.1))])


@pytest.mark.parametrize("X, expect", [
    # identical rows: nothing varies, so every importance is 0 (numpy's
    # covariance alone leaves rounding residue for such columns)
    (np.array([[0.0, 1.0]] * 7), "zeros"),
    (np.array([[0.0, 1.0]]), "nan"),
    (np.empty((0, 2)), "nan"),
    (np.array([[0.0, 1.0], [1.0, 1.0]]), "normalised"),
])
def test_importance_zero_nan_and_normalised(X, expect):
    est = _constant_outputs_estimator()
    a, r = fit_both(est, X)
    assert_same_state(a, r, X)
    for name in IMPORTANCES:
        v = getattr(a, name)
        assert v.dtype == np.float64
        if expect == "zeros":
            assert np.all(v == 0.0)
        elif expect == "nan":
            assert np.all(np.isnan(v))
        else:
            assert np.all(v >= 0) and abs(v.sum() - 1) < 1e-12
    recs = list(a.main_effect_.values()) + list(a.interaction_.values())
    assert all(type(rec["importance"]) is np.float64 for rec in recs)
    if expect == "zeros":
        assert all(rec["importance"] == 0.0 for rec in recs)


def test_fewer_than_two_samples_warn_like_numpy():
    est = _constant_outputs_estimator()
    with pytest.warns(RuntimeWarning):
        EBMExplainer(est).fit(np.array([[0.0, 1.0]]))


@pytest.mark.parametrize("vary, expect", [(True, [1.0]), (False, [0.0])])
def test_single_feature(vary, expect):
    est = F.make_ebm([F.numerical([0.0], [0, 1.5, -2.5 if vary else 1.5])])
    a, _ = fit_both(est, np.array([[-1.0], [1.0], [2.0]]))
    assert a.feature_importance_.tolist() == expect
    assert a.effect_importances_.tolist() == expect


@pytest.mark.parametrize("poison", [np.nan, np.inf])
def test_non_finite_outputs(poison):
    est = F.make_random_ebm(11, n_numerical=3, n_categorical=2)
    X = F.make_data(est, 3000, 11)
    i = est.feature_types.index("interaction")
    est.additive_terms_[i][1:, 1:] = poison
    a, r = fit_both(est, X)
    assert_same_state(a, r, X)
    assert np.all(np.isnan(a.feature_importance_)) and np.all(np.isnan(a.effect_importances_))


def test_pair_of_one_feature_twice_counts_twice():
    est = F.make_ebm([F.numerical([0.0], [0, 1, 2]), F.numerical([0.0, 1.0], [0, 3, 1, 2])],
                     [(0, 0, np.arange(9.0).reshape(3, 3)), (1, 0, np.arange(12.0).reshape(4, 3))])
    X = F.make_data(est, 5000, 3)
    a, r = fit_both(est, X)
    assert_same_state(a, r, X)


def test_updates_replace_only_their_own_results():
    est = F.make_random_ebm(4)
    X, X2 = F.make_data(est, 300, 4), F.make_data(est, 200, 40)
    a, r = fit_both(est, X)
    effect, feature = a.effect_importances_, a.feature_importance_
    a.update_feature_importance(X=X2)
    r.update_feature_importance(X2)
    assert a.effect_importances_ is effect and a.feature_importance_ is not feature
    a.update_effect_importance(X2)
    r.update_effect_importance(X2)
    assert a.feature_importance_ is not feature and a.effect_importances_ is not effect
    assert_same_state(a, r, X2)
    records = a.main_effect_
    assert a.fit(x=X) is None and a.main_effect_ is not records
    with pytest.raises(TypeError):
        a.update_effect_importance(x=X)


# --- what the methods look up ---------------------------------------------------

class Recorder:
    """Wraps an estimator part and logs every access made through it."""

    def __init__(self, obj, log, path):
        object.__setattr__(self, "_obj", obj)
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_path", path)

    def _wrap(self, value, path):
        if isinstance(value, (list, tuple, dict)) or hasattr(value, "col_names_") \
                or hasattr(value, "col_bin_edges_") or callable(value):
            return Recorder(value, self._log, path)
        return value

    def __getattr__(self, name):
        self._log.append((self._path, "attr", name))
        return self._wrap(getattr(self._obj, name), self._path + "." + name)

    def __getitem__(self, key):
        self._log.append((self._path, "item", repr(key)))
        return self._wrap(self._obj[key], "%s[%r]" % (self._path, key))

    def __len__(self):
        self._log.append((self._path, "len"))
        return len(self._obj)

    def __iter__(self):
        self._log.append((self._path, "iter"))
        return iter(self._obj)

    def __call__(self, *args):
        self._log.append((self._path, "call", repr(args)))
        return self._obj(*args)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_estimator_accesses_in_order(seed):
    logs = []
    for make in (EBMExplainer, R.ReferenceExplainer):
        est = F.make_random_ebm(seed, n_numerical=3, n_categorical=3)
        X = F.make_data(est, 60, seed)
        log = []
        e = make(Recorder(est, log, "est"))
        e.fit(X)
        e.update_feature_importance(X)
        e.update_effect_importance(X)
        logs.append(log)
    assert logs[0] == logs[1]


def test_overrides_are_used():
    est = F.make_random_ebm(9)
    X = F.make_data(est, 120, 9)
    calls = []

    def overrides(raw_output, update):
        def doubled(self, x):
            return 2.0 * raw_output(self, x)

        def first_row_only(self, x):
            calls.append("feature")
            return update(self, x[:1])
        return {"get_main_effect_raw_output": doubled, "update_feature_importance": first_row_only}

    Mine = type("Mine", (EBMExplainer,), overrides(EBMExplainer.get_main_effect_raw_output,
                                                   EBMExplainer.update_feature_importance))
    Ref = type("Ref", (R.ReferenceExplainer,), overrides(R.ref_get_main_effect_raw_output,
                                                         R.ref_update_feature_importance))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        a, r = Mine(est), Ref(est)
        a.fit(X)
        r.fit(X)
    assert calls == ["feature", "feature"]
    assert_same_state(a, r, X)
    assert np.all(np.isnan(a.feature_importance_))
    plain = EBMExplainer(est)
    plain.fit(X)
    assert not np.allclose(plain.effect_importances_, a.effect_importances_)

    # an instance attribute shadows the method, as for any Python method
    b = EBMExplainer(est)
    b.fit(X)
    b.get_interaction_raw_output = lambda x: np.zeros((x.shape[0], len(b.interaction_)))
    b.update_effect_importance(X)
    m = len(b.main_effect_)
    assert np.all(b.effect_importances_[m:] == 0) and abs(b.effect_importances_[:m].sum() - 1) < 1e-12


def test_module_functions_looked_up_at_call_time(monkeypatch):
    est = F.make_random_ebm(13)
    X = F.make_data(est, 500, 13)
    a, r = fit_both(est, X)

    def get_1D(inputs, fidx, splits, values, right_inclusive=False):
        return R.predict_1D_func(fidx, splits, values, right_inclusive)(inputs) * (1 + fidx[0])

    # the records' shape functions call the module's current get_1D_function
    monkeypatch.setattr(termview, "get_1D_function", get_1D)
    a.update_feature_importance(X)
    a.update_effect_importance(X)
    mout = a.get_main_effect_raw_output(X)
    np.testing.assert_array_equal(mout, r.get_main_effect_raw_output(X) * (1 + np.arange(mout.shape[1])))
    expect = R.ReferenceExplainer(est)
    expect.__dict__.update({k: getattr(a, k) for k in ("main_effect_", "interaction_", "n_features_in_")})
    R.ref_update_feature_importance(expect, X)
    R.ref_update_effect_importance(expect, X)
    assert_same(a.feature_importance_, expect.feature_importance_, "feature", close=ROUNDING)
    assert_same(a.effect_importances_, expect.effect_importances_, "effect", close=ROUNDING)
    monkeypatch.undo()

    # fit builds the records with the module's current builders
    monkeypatch.setattr(termview, "predict_1D_func", R.predict_1D_func)
    monkeypatch.setattr(termview, "predict_2D_func", R.predict_2D_func)
    b = EBMExplainer(est)
    b.fit(X)
    assert all(rec["predict_func"].__qualname__ == "predict_1D_func.<locals>.wrapper"
               for rec in b.main_effect_.values())
    assert_same_state(b, r, X)


def test_replaced_shape_function_is_called():
    est = F.make_random_ebm(21)
    X = F.make_data(est, 400, 21)
    a, r = fit_both(est, X)
    name = next(iter(a.interaction_))
    a.interaction_[name]["predict_func"] = r.interaction_[name]["predict_func"] = \
        lambda x: np.arange(x.shape[0], dtype=float)
    for e in (a, r):
        e.update_feature_importance(X)
        e.update_effect_importance(X)
    assert_same_state(a, r, X)


# --- threads --------------------------------------------------------------------

_THREAD_SCRIPT = r"""
import sys
sys.path.insert(0, %r)
import ebm_fixture as F
from threadpoolctl import threadpool_limits
from velmora.models.ebm.termview import EBMExplainer
est = F.make_random_ebm(17, n_numerical=5, n_categorical=3, n_interactions=10)
X = F.make_data(est, 30011, 17)
out = []
for limit in (1, 3, None):
    e = EBMExplainer(est)
    if limit is None:
        e.fit(X)
    else:
        with threadpool_limits(limits=limit, user_api="openmp"):
            e.fit(X)
    out.append("RESULT " + " ".join(v.hex() for v in list(e.feature_importance_)
                                    + list(e.effect_importances_)))
print("\n".join(out))
"""


def test_importances_do_not_depend_on_thread_count():
    here = os.path.dirname(os.path.abspath(__file__))
    results = []
    for threads in ("1", "4"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        proc = subprocess.run([sys.executable, "-c", _THREAD_SCRIPT % here], env=env,
                              capture_output=True, text=True, check=True)
        results.extend(line for line in proc.stdout.splitlines() if line.startswith("RESULT "))
    assert len(results) == 6 and len(set(results)) == 1


def _shared_edges_ebm(agree, seed=5, p=6, rows=5000):
    """Numerical features whose pair edges equal their main edges (agree) or
    not, pairs sharing features, and a categorical feature."""
    rng = np.random.default_rng(seed)
    feats = []
    for _ in range(p):
        edges = np.sort(rng.normal(size=int(rng.integers(3, 40))))
        pair = None if agree else np.sort(rng.normal(size=int(rng.integers(1, 20))))
        feats.append(F.numerical(edges, rng.normal(size=edges.size + 2), pair_edges=pair))
    feats.append(F.categorical(["3", "1", "2"], rng.normal(size=4)))
    bins = [F._pair_bin_count(f) for f in feats]
    pairs = [(0, 1), (1, 2), (0, 2), (2, 6), (6, 3), (3, 4)]
    inter = [(a, b, rng.normal(size=(bins[a] + 1, bins[b] + 1))) for a, b in pairs]
    est = F.make_ebm(feats, inter)
    return est, F.make_data(est, rows, seed)


@pytest.mark.parametrize("agree", [True, False])
def test_fit_pass_equals_the_two_updates(agree):
    # fit evaluates every effect once per block of rows for both importances
    # (a column binned once per distinct set of edges): the same bits as the
    # two update methods called on their own, and the reference's values.
    est, X = _shared_edges_ebm(agree)
    a, r = fit_both(est, X)
    assert_same_state(a, r, X[:40])
    alone = EBMExplainer(est)
    alone.fit(X[:10])
    alone.update_feature_importance(X)
    alone.update_effect_importance(X)
    assert_same(a.feature_importance_, alone.feature_importance_, "feature")
    assert_same(a.effect_importances_, alone.effect_importances_, "effect")
    # an effect importance of its own: the feature pass's effect variances go unused
    Own = type("Own", (EBMExplainer,), {
        "update_effect_importance": lambda self, x: EBMExplainer.update_effect_importance(self, x[::2])})
    b = Own(est)
    b.fit(X)
    alone.update_effect_importance(X[::2])
    assert_same(b.feature_importance_, a.feature_importance_, "feature")
    assert_same(b.effect_importances_, alone.effect_importances_, "effect")


def test_raw_outputs_of_many_distinct_binnings():
    # More distinct (column, edges) pairs than the pass keeps binned for a
    # block (the rest binned for each effect that reads them): the same
    # outputs as each record's shape function.
    est, X = _shared_edges_ebm(True, rows=3000)
    a = EBMExplainer(est)
    a.fit(X[:50])
    rng = np.random.default_rng(2)
    records = {}
    for k in range(300):
        s1 = np.r_[-np.inf, np.sort(rng.normal(size=int(rng.integers(1, 30)))), np.inf]
        s2 = np.r_[-np.inf, np.sort(rng.normal(size=int(rng.integers(1, 30)))), np.inf]
        fidx = [int(rng.integers(0, 6)), int(rng.integers(0, 6))]
        table = rng.normal(size=(len(s1) - 1, len(s2) - 1))
        records["i%d" % k] = {"predict_func": termview.predict_2D_func(fidx, s1, s2, table)}
    a.interaction_ = records
    want = np.vstack([r["predict_func"](X) for r in records.values()]).T
    assert_same(a.get_interaction_raw_output(X), want, "raw output")
