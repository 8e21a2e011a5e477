"""Import surface of both compiled modules."""

import inspect

import velmora.models.ebm.termview as termview
import velmora.models.xgb2.purify as purify

TERMVIEW_NAMES = [
    "valid_ident", "os", "deepcopy", "plt", "np", "pd", "gridspec", "is_classifier",
    "PlotHeatmap", "PlotHBar", "PlotEffect", "TestDataResult", "BasicInterpreter",
    "get_1D_function", "predict_1D_func", "get_2D_function", "predict_2D_func", "EBMExplainer",
]


def test_termview_namespace_order():
    public = [k for k in vars(termview) if not k.startswith("__")]
    assert public == TERMVIEW_NAMES


def test_purify_namespace_order():
    public = [k for k in vars(purify) if not k.startswith("__")]
    from velmora.models.xgb2 import utils

    assert "get_predict_func" in utils.__all__
    assert public == ["copy", "np", *utils.__all__, "purifymd_once", "check_md",
                      "purifymd", "purify_interactions"]


def test_explainer_class_shell():
    cls = termview.EBMExplainer
    assert cls.__bases__ == (termview.BasicInterpreter,)
    assert type(cls) is type(termview.BasicInterpreter)
    assert cls.__module__ == "velmora.models.ebm.termview"
    assert cls.__doc__ is None
    methods = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    assert methods == [
        "__init__", "fit", "update_feature_importance", "update_effect_importance",
        "get_main_effect_raw_output", "get_interaction_raw_output",
        "local_effect_explain", "local_feature_explain", "get_global_effects",
    ]
    est = object()
    e = cls(estimator=est)
    assert e.estimator is est and vars(e) == {"estimator": est}
    assert not hasattr(e, "main_effect_")
    assert str(inspect.signature(e.get_global_effects)) == "(main_grid_size=100, interact_grid_size=20)"
    assert str(inspect.signature(e.local_feature_explain)) == "(x, y=None, feature_names=None, centered=None)"
