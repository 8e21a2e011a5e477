// velmora.models.ebm.termview: shape functions and the EBM explainer.
//
// This file only registers: the module's names in a fixed order.  Functions
// and methods are plain CPython builtins (py/pyfunc.hpp):
//   get_1D_function, get_2D_function     shape_eval.cpp
//   predict_1D_func, predict_2D_func     shape_type.cpp
//   EBMExplainer                         fit.cpp, importance.cpp, local.cpp,
//                                        global_effects.cpp (table: docstrings.hpp)
#include <pybind11/pybind11.h>

#include "py/probe.hpp"
#include "py/pyfunc.hpp"
#include "termview/common.hpp"
#include "termview/docstrings.hpp"
#include "termview/shape.hpp"

namespace py = pybind11;

namespace {

using velmora::pyfunc::as_cfunction;
using velmora::pyfunc::kFastKw;
using namespace velmora::termview;

PyMethodDef g_functions[] = {
    {"get_1D_function", as_cfunction(get_1D_function_impl), kFastKw,
     "get_1D_function(inputs, fidx, splits, values, right_inclusive=False)\n--\n\n"},
    {"predict_1D_func", as_cfunction(predict_1D_func_impl), kFastKw,
     "predict_1D_func(fidx, splits, values, right_inclusive=False)\n--\n\n"},
    {"get_2D_function", as_cfunction(get_2D_function_impl), kFastKw,
     "get_2D_function(inputs, fidx, splits_v1, splits_v2, values, right_inclusive=False)\n--\n\n"},
    {"predict_2D_func", as_cfunction(predict_2D_func_impl), kFastKw,
     "predict_2D_func(fidx, splits_v1, splits_v2, values, right_inclusive=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PYBIND11_MODULE(termview, m) {
    velmora::termview::g_module = m.ptr();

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
    for (PyMethodDef *def = velmora::termview::g_methods; def->ml_name != nullptr; ++def) ns[def->ml_name] = py::none();
    py::object cls = py::type::handle_of(base)("EBMExplainer", py::make_tuple(base), ns);
    for (PyMethodDef *def = velmora::termview::g_methods; def->ml_name != nullptr; ++def)
        cls.attr(def->ml_name) = velmora::pyfunc::make_method(def, cls);
    m.attr("EBMExplainer") = cls;
    velmora::probe::register_path_counts(m);
    velmora::pyfunc::register_exit_hook(m.ptr());
}
