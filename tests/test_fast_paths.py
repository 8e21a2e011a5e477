"""Which path an entry point takes, and the behaviours that must not depend on it.

The path-taken table needs a build with VELMORA_PATH_COUNTS=ON (the modules
then expose ``__path_counts__()``: {site: (fast, literal)} since the last
call); without it those tests skip.
"""

import builtins
import sys
import types
import copy as copy_module
import warnings
from unittest import mock

import numpy as np
import pytest

from velmora.models.ebm import termview
from velmora.models.xgb2 import purify

from ebm_fixture import make_data, make_random_ebm

counted = pytest.mark.skipif(not hasattr(purify, "__path_counts__"),
                             reason="built without VELMORA_PATH_COUNTS")


def fitted(est, X):
    e = termview.EBMExplainer(est)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        e.fit(X)
    return e


@pytest.fixture(scope="module")
def explainer():
    est = make_random_ebm(31, n_interactions=3, classifier=False)
    return est, fitted(est, make_data(est, 30, 1))


# ------------------------------------------- globals: the module, then builtins

@pytest.fixture
def np_in_builtins_only():
    with mock.patch.dict(vars(termview)), mock.patch.object(builtins, "np", np, create=True):
        del vars(termview)["np"]
        yield


@pytest.mark.parametrize("call", [
    lambda e, x: e.local_effect_explain(x),
    lambda e, x: e.local_feature_explain(x),
    lambda e, x: e.get_global_effects(),
    lambda e, x: e.fit(x),
])
def test_termview_globals_fall_back_to_builtins(explainer, np_in_builtins_only, call):
    est, e = explainer
    e = copy_module.copy(e)
    vars(e).pop("data_dict_global_", None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        call(e, make_data(est, 4, 2))


def test_purify_driver_globals_fall_back_to_builtins():
    with mock.patch.dict(vars(purify)), \
            mock.patch.object(builtins, "copy", copy_module, create=True):
        del vars(purify)["copy"]
        parents = {"a x b": {"fidx": [0, 1], "value_table": np.arange(4.0).reshape(2, 2),
                             "density": np.ones((2, 2)), "predict_func": None,
                             "split_unique_list": [np.array([0.0, 1.0, 2.0])] * 2}}
        purify.purify_interactions(np.zeros((3, 2)), parents, {}, False, ["a", "b"],
                                   [0.0, 0.0], [2.0, 2.0], n_jobs=1)


# ------------------------------------------------ 2-unpacking: Python's errors

class Items(dict):
    def __init__(self, items):
        super().__init__()
        self._items = items

    def items(self):
        return self._items


@pytest.mark.parametrize("item, error, message", [
    (7, TypeError, "cannot unpack non-iterable int object"),
    (("a",), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    (("a", {}, 3), ValueError, r"too many values to unpack \(expected 2\)"),
])
def test_effect_items_unpack_like_python(explainer, item, error, message):
    est, e = explainer
    e = copy_module.copy(e)
    vars(e).pop("data_dict_global_", None)
    e.main_effect_ = Items([item])
    with pytest.raises(error, match=message):
        e.get_global_effects()


# -------------------------------------------------------- the path-taken table

class Sub(np.ndarray):
    pass


def table():
    return np.random.default_rng(0).normal(size=(4, 5))


def assert_path(module, call, site, fast):
    """`call()` went the fast way at `site` (and only that way), or only the literal way."""
    module.__path_counts__()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        call()
    got = module.__path_counts__().get(site, (0, 0))
    assert (got[0] > 0, got[1] > 0) == (fast, not fast), got


PURIFY_CASES = [
    # (call, site, fast expected)
    (lambda: purify.check_md(table()), "check_md", True),
    (lambda: purify.check_md(table(), np.ones((4, 5), dtype=np.int32)), "check_md", True),
    (lambda: purify.check_md(table().view(Sub)), "check_md", False),
    (lambda: purify.check_md(table().astype(np.float32)), "check_md", False),
    (lambda: purify.purifymd_once(table(), []), "purifymd_once", True),
    (lambda: purify.purifymd_once(table()[:, ::2], []), "purifymd_once", True),
    (lambda: purify.purifymd_once(table(), [], np.ones((4, 5))), "purifymd_once", True),
    (lambda: purify.purifymd_once(table(), ()), "purifymd_once", False),
    (lambda: purify.purifymd(table(), [], tol=1e-6), "purifymd", True),
    (lambda: purify.purifymd(table(), [], np.ones((4, 5), dtype=bool)), "purifymd", True),
    (lambda: purify.purifymd(table(), [], tol=np.float64(1e-6)), "purifymd", True),
    (lambda: purify.purifymd(table(), [], tol=np.float32(1e-6)), "purifymd", False),
    (lambda: purify.purifymd(np.broadcast_to(1.0, (3, 3)).copy(), [], tol=1e-6), "purifymd", True),
    (lambda: batch_on_thread(table()), "purify_batch", True),
    (lambda: batch_on_thread(table(), np.ones((4, 5), dtype=np.int32)), "purify_batch", True),
    (lambda: batch_on_thread(np.asfortranarray(table())), "purify_batch", False),
    # a copy module other than the one the purification module uses
    (lambda: with_modules({"copy": types.ModuleType("copy")}, lambda: batch_on_thread(table())),
     "purify_batch", False),
]


def with_modules(entries, call):
    with mock.patch.dict(sys.modules, entries):
        call()


def batch_on_thread(value_table, density=None):
    """The driver's batch task on one parent, in a thread of its own."""
    import threading
    import velmora.models.xgb2 as xgb2
    task = xgb2._purify_batch_type(1e-6)
    t = threading.Thread(target=task, args=([{"value_table": value_table, "density": density}],))
    t.start()
    t.join(60)


@counted
@pytest.mark.parametrize("call, site, fast", PURIFY_CASES)
def test_purify_inputs_take_their_path(call, site, fast):
    assert_path(purify, call, site, fast)


@counted
def test_path_counts_are_private():
    assert "__path_counts__" not in [k for k in vars(purify) if not k.startswith("__")]


# ----------------------- attribute reads a subclass sees happen once, in order

def read_log(base):
    class Logged(base):
        def __getattribute__(self, name):
            if not name.startswith("__"):
                object.__getattribute__(self, "_reads").append(name)
            return object.__getattribute__(self, name)
    return Logged


@pytest.mark.parametrize("method", ["update_feature_importance", "update_effect_importance"])
@pytest.mark.parametrize("rows", [1, 2, 5, "list"])
def test_importance_reads_match_reference(explainer, method, rows):
    import reference_explainer as R
    est, e = explainer
    x = make_data(est, 2 if rows == "list" else rows, 3)
    if rows == "list":
        x = x.tolist()
    logs = []
    for base in (termview.EBMExplainer, R.ReferenceExplainer):
        obj = read_log(base)(est)
        vars(obj).update({k: copy_module.deepcopy(v) for k, v in vars(e).items()})
        vars(obj)["_reads"] = []
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            try:
                getattr(obj, method)(x)
                outcome = None
            except Exception as ex:  # the same error either way
                outcome = type(ex)
        logs.append((outcome, [n for n in vars(obj)["_reads"] if n != method]))
    assert logs[0] == logs[1]


def explainer_calls():
    est = make_random_ebm(32, n_interactions=3, classifier=False)
    e = fitted(est, make_data(est, 30, 1))
    x = make_data(est, 40, 2)
    rec1 = next(iter(e.main_effect_.values()))
    rec2 = next(iter(e.interaction_.values()))
    return [
        (lambda: e.update_feature_importance(x), "update_feature_importance", True),
        (lambda: e.update_feature_importance(x[:1]), "update_feature_importance", False),
        (lambda: e.update_effect_importance(x), "main_effect_", True),
        (lambda: e.update_effect_importance(x), "interaction_", True),
        (lambda: e.update_effect_importance(x[:1]), "main_effect_", False),
        (lambda: e.local_feature_explain(x), "local_feature_explain", True),
        (lambda: e.get_main_effect_raw_output(x), "raw_output", True),
        (lambda: e.get_interaction_raw_output(x[:, ::-1]), "raw_output", True),
        (lambda: e.get_main_effect_raw_output(x.view(Sub)), "raw_output", False),
        (lambda: rec1["predict_func"](x), "get_1D_function", True),
        (lambda: rec1["predict_func"](x.astype(np.float32)), "get_1D_function", True),
        (lambda: rec2["predict_func"](x), "get_2D_function", True),
        (lambda: rec1["predict_func"](x.view(Sub)), "get_1D_function", False),
    ]


@counted
@pytest.mark.parametrize("case", range(len(explainer_calls())))
def test_explainer_inputs_take_their_path(case):
    assert_path(termview, *explainer_calls()[case])


@counted
def test_logged_subclass_declines_the_stream():
    est = make_random_ebm(33, n_interactions=2, classifier=False)
    x = make_data(est, 30, 1)
    e = read_log(termview.EBMExplainer)(est)
    vars(e)["_reads"] = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        e.fit(x)
        termview.__path_counts__()
        e.update_feature_importance(x)
    assert termview.__path_counts__()["update_feature_importance"] == (0, 1)
