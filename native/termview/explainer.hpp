// The methods of EBMExplainer (fit.cpp, importance.cpp, local.cpp,
// global_effects.cpp), as module.cpp registers them.
//
// The bodies read the estimator, the explainer's attributes and the module's
// own globals afresh at every step, exactly as a Python method of this class
// would, so subclasses, replaced module functions and unusual estimators see
// the same calls in the same order.  The importances have a streamed fast path
// (see "Streamed importances" below) for the normal case.

PyObject *get_main_effect_raw_output_impl(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *get_interaction_raw_output_impl(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace termview {

PyObject *init_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *fit_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *update_feature_importance_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *update_effect_importance_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *get_main_effect_raw_output_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *get_interaction_raw_output_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *local_effect_explain_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *local_feature_explain_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *get_global_effects_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// fit's importance steps (importance.cpp).
void fit_importances(pybind11::handle self, pybind11::handle x);

}  // namespace termview
}  // namespace velmora
