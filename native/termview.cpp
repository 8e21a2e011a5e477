// velmora.models.ebm.termview: shape functions and the EBM explainer.
//
// The module binds its names in a fixed order (see init below).  Functions and
// methods are plain CPython builtins (see pyfunc.hpp); numeric work is done by
// the kernels in core/, with the GIL released.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>

#include "pyfunc.hpp"

namespace py = pybind11;
using velmora::pyfunc::bind_args;
using velmora::pyfunc::guarded;

namespace {

// The module object (borrowed: it lives as long as the interpreter); its dict
// is where shape functions look their evaluator up afresh.
PyObject *g_module = nullptr;

// ---------------------------------------------------------------------------
// Shape functions  [region: shape functions]
// ---------------------------------------------------------------------------

// Parameters bound by predict_1D_func (dims == 1: the split vector is in
// `splits_v1`, `splits_v2` is None) or predict_2D_func (dims == 2).  The
// explainer recognises its own shape functions by this type and evaluates them
// without a Python call per effect.
struct ShapeFunction {
    int dims = 1;
    py::object fidx, splits_v1, splits_v2, values, right_inclusive;
};

PyObject *get_1D_function_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    std::array<PyObject *, 5> a;
    if (!bind_args<5>("get_1D_function", {"inputs", "fidx", "splits", "values", "right_inclusive"},
                      4, args, nargs, kwnames, a))
        return nullptr;
    return guarded([&]() -> py::object { throw py::type_error("not implemented yet"); });
}

PyObject *predict_1D_func_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    std::array<PyObject *, 4> a;
    if (!bind_args<4>("predict_1D_func", {"fidx", "splits", "values", "right_inclusive"}, 3, args,
                      nargs, kwnames, a))
        return nullptr;
    return guarded([&]() -> py::object { throw py::type_error("not implemented yet"); });
}

PyObject *get_2D_function_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    std::array<PyObject *, 6> a;
    if (!bind_args<6>("get_2D_function",
                      {"inputs", "fidx", "splits_v1", "splits_v2", "values", "right_inclusive"}, 5,
                      args, nargs, kwnames, a))
        return nullptr;
    return guarded([&]() -> py::object { throw py::type_error("not implemented yet"); });
}

PyObject *predict_2D_func_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    std::array<PyObject *, 5> a;
    if (!bind_args<5>("predict_2D_func", {"fidx", "splits_v1", "splits_v2", "values", "right_inclusive"},
                      4, args, nargs, kwnames, a))
        return nullptr;
    return guarded([&]() -> py::object { throw py::type_error("not implemented yet"); });
}

// [end region: shape functions]

// ---------------------------------------------------------------------------
// EBMExplainer  [region: explainer]
// ---------------------------------------------------------------------------

PyObject *not_yet(const char *name) {
    PyErr_Format(PyExc_NotImplementedError, "EBMExplainer.%s is not implemented yet", name);
    return nullptr;
}

// Methods are method descriptors of the class: `self` arrives as the first C
// argument and the bound arguments exclude it.
PyObject *init_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("__init__", {"estimator"}, 1, args, nargs, kwnames, a)) return nullptr;
    if (PyObject_SetAttrString(self, "estimator", a[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

#define VELMORA_STUB_METHOD(NAME, N, NREQ, ...)                                              \
    PyObject *NAME##_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,          \
                          PyObject *kwnames) {                                             \
        (void)self;                                                                        \
        std::array<PyObject *, N> a;                                                       \
        if (!bind_args<N>(#NAME, {__VA_ARGS__}, NREQ, args, nargs, kwnames, a)) return nullptr; \
        return not_yet(#NAME);                                                             \
    }

VELMORA_STUB_METHOD(fit, 1, 1, "x")
VELMORA_STUB_METHOD(update_feature_importance, 1, 1, "X")
VELMORA_STUB_METHOD(update_effect_importance, 1, 1, "X")
VELMORA_STUB_METHOD(get_main_effect_raw_output, 1, 1, "x")
VELMORA_STUB_METHOD(get_interaction_raw_output, 1, 1, "x")
VELMORA_STUB_METHOD(local_effect_explain, 2, 1, "x", "y")
VELMORA_STUB_METHOD(local_feature_explain, 4, 1, "x", "y", "feature_names", "centered")
VELMORA_STUB_METHOD(get_global_effects, 2, 0, "main_grid_size", "interact_grid_size")

#undef VELMORA_STUB_METHOD

// [end region: explainer]

constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

#define VELMORA_FN(NAME) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(NAME))

PyMethodDef g_functions[] = {
    {"get_1D_function", VELMORA_FN(get_1D_function_impl), kFastKw,
     "get_1D_function(inputs, fidx, splits, values, right_inclusive=False)\n--\n\n"},
    {"predict_1D_func", VELMORA_FN(predict_1D_func_impl), kFastKw,
     "predict_1D_func(fidx, splits, values, right_inclusive=False)\n--\n\n"},
    {"get_2D_function", VELMORA_FN(get_2D_function_impl), kFastKw,
     "get_2D_function(inputs, fidx, splits_v1, splits_v2, values, right_inclusive=False)\n--\n\n"},
    {"predict_2D_func", VELMORA_FN(predict_2D_func_impl), kFastKw,
     "predict_2D_func(fidx, splits_v1, splits_v2, values, right_inclusive=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// Docstrings of the explainer's methods, as users see them.
#define VELMORA_PARAMS_X                          \
    "        Parameters\n"                        \
    "        ----------\n"                        \
    "        X : np.ndarray of shape (n_samples, n_features)\n" \
    "            Data features.\n"
#define VELMORA_PARAMS_x                          \
    "        Parameters\n"                        \
    "        ----------\n"                        \
    "        x : np.ndarray of shape (n_samples, n_features)\n" \
    "            Data features.\n"

PyMethodDef g_methods[] = {
    {"__init__", VELMORA_FN(init_impl), kFastKw, "__init__($self, estimator)\n--\n\n"},
    {"fit", VELMORA_FN(fit_impl), kFastKw,
     "fit($self, x)\n--\n\n"
     "\n"
     "        Extract the fitted effects and calcualte the importance based on Shapley value.\n"
     "        "},
    {"update_feature_importance", VELMORA_FN(update_feature_importance_impl), kFastKw,
     "update_feature_importance($self, X)\n--\n\n"
     "\n"
     "        Update the feature importance using custom data.\n"
     "\n" VELMORA_PARAMS_X "        "},
    {"update_effect_importance", VELMORA_FN(update_effect_importance_impl), kFastKw,
     "update_effect_importance($self, X)\n--\n\n"
     "\n"
     "        Update the effect importance using custom data.\n"
     "\n" VELMORA_PARAMS_X "        "},
    {"get_main_effect_raw_output", VELMORA_FN(get_main_effect_raw_output_impl), kFastKw,
     "get_main_effect_raw_output($self, x)\n--\n\n"
     "\n"
     "        Returns numpy array of main effects' raw prediction.\n"
     "\n" VELMORA_PARAMS_x
     "\n"
     "        Returns\n"
     "        -------\n"
     "        pred : np.ndarray of shape (n_samples, n_features)\n"
     "            numpy array of main effects' raw prediction.\n"
     "        "},
    {"get_interaction_raw_output", VELMORA_FN(get_interaction_raw_output_impl), kFastKw,
     "get_interaction_raw_output($self, x)\n--\n\n"
     "\n"
     "        Returns numpy array of interactions' raw prediction.\n"
     "\n" VELMORA_PARAMS_x
     "\n"
     "        Returns\n"
     "        -------\n"
     "        pred : np.ndarray of shape (n_samples, n_interactions)\n"
     "            numpy array of interactions' raw prediction.\n"
     "        "},
    {"local_effect_explain", VELMORA_FN(local_effect_explain_impl), kFastKw,
     "local_effect_explain($self, x, y=None)\n--\n\n"
     "\n"
     "        Extract the main effects and interactions values of a given sample.\n"
     "\n" VELMORA_PARAMS_x
     "        y : np.ndarray of shape (n_samples, )\n"
     "            Target response.\n"
     "        "},
    {"local_feature_explain", VELMORA_FN(local_feature_explain_impl), kFastKw,
     "local_feature_explain($self, x, y=None, feature_names=None, centered=None)\n--\n\n"
     "\n"
     "        Extract the main effects and interactions values of a given sample.\n"
     "\n" VELMORA_PARAMS_x
     "        y : np.ndarray of shape (n_samples, )\n"
     "            Target response.\n"
     "        "},
    {"get_global_effects", VELMORA_FN(get_global_effects_impl), kFastKw,
     "get_global_effects($self, main_grid_size=100, interact_grid_size=20)\n--\n\n"
     "\n"
     "        Extract the fitted main effects and interactions.\n"
     "\n"
     "        Parameters\n"
     "        ----------\n"
     "        main_grid_size : int\n"
     "            The grid size of main effects, by default 100.\n"
     "        interact_grid_size : int\n"
     "            The grid size of interactions, by default 20.\n"
     "        "},
    {nullptr, nullptr, 0, nullptr}};

#undef VELMORA_PARAMS_X
#undef VELMORA_PARAMS_x
#undef VELMORA_FN

}  // namespace

PYBIND11_MODULE(termview, m) {
    g_module = m.ptr();

    // 1-11: imported names, in order.
    m.attr("valid_ident") = py::module_::import("logging.config").attr("valid_ident");
    m.attr("os") = py::module_::import("os");
    m.attr("deepcopy") = py::module_::import("copy").attr("deepcopy");
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("gridspec") = py::module_::import("matplotlib.gridspec");
    m.attr("is_classifier") = py::module_::import("sklearn.base").attr("is_classifier");
    py::module_ plots = py::module_::import("velmora.workflow.plots");
    m.attr("PlotHeatmap") = plots.attr("PlotHeatmap");
    m.attr("PlotHBar") = plots.attr("PlotHBar");
    m.attr("PlotEffect") = plots.attr("PlotEffect");
    m.attr("TestDataResult") = py::module_::import("velmora.workflow.utils").attr("TestDataResult");
    py::object base = py::module_::import("velmora.models.interpreter").attr("BasicInterpreter");
    m.attr("BasicInterpreter") = base;

    // 12-15: module functions.
    for (PyMethodDef *def = g_functions; def->ml_name != nullptr; ++def)
        m.attr(def->ml_name) = velmora::pyfunc::make_module_function(def, m);

    // 16: the explainer class, made by the metaclass of its base.  The
    // namespace lists the methods first (as placeholders) so that the class
    // dict keeps their order; the real method descriptors need the class.
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "EBMExplainer";
    for (PyMethodDef *def = g_methods; def->ml_name != nullptr; ++def) ns[def->ml_name] = py::none();
    py::object cls = py::type::handle_of(base)("EBMExplainer", py::make_tuple(base), ns);
    for (PyMethodDef *def = g_methods; def->ml_name != nullptr; ++def)
        cls.attr(def->ml_name) = velmora::pyfunc::make_method(def, cls);
    m.attr("EBMExplainer") = cls;
}
