// velmora.models.xgb2.purify: functional-ANOVA purification of effect tables.
//
// Functions are plain CPython builtins (see pyfunc.hpp); sweeps and checks run
// in the kernels of core/ with the GIL released.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>

#include "pyfunc.hpp"

namespace py = pybind11;
using velmora::pyfunc::bind_args;
using velmora::pyfunc::guarded;

namespace {

// The module object (borrowed: it lives as long as the interpreter).
PyObject *g_module = nullptr;

PyObject *not_yet(const char *name) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", name);
    return nullptr;
}

// [region: kernels] purifymd_once, check_md, purifymd

PyObject *purifymd_once_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    std::array<PyObject *, 3> a;
    if (!bind_args<3>("purifymd_once", {"mat", "marg_int_list", "densities"}, 2, args, nargs,
                      kwnames, a))
        return nullptr;
    return not_yet("purifymd_once");
}

PyObject *check_md_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 2> a;
    if (!bind_args<2>("check_md", {"mat", "densities"}, 1, args, nargs, kwnames, a)) return nullptr;
    return not_yet("check_md");
}

PyObject *purifymd_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 5> a;
    if (!bind_args<5>("purifymd", {"mat", "marg_int_list", "densities", "tol", "verbose"}, 2, args,
                      nargs, kwnames, a))
        return nullptr;
    return not_yet("purifymd");
}

// [end region: kernels]

// [region: driver] purify_interactions

PyObject *purify_interactions_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    std::array<PyObject *, 10> a;
    if (!bind_args<10>("purify_interactions",
                       {"x", "parent_item_all", "child_item_all", "weighted_purification",
                        "feature_names", "xmin", "xmax", "tol", "right_inclusive", "n_jobs"},
                       7, args, nargs, kwnames, a))
        return nullptr;
    return not_yet("purify_interactions");
}

// [end region: driver]

constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

#define VELMORA_FN(NAME) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(NAME))

PyMethodDef g_functions[] = {
    {"purifymd_once", VELMORA_FN(purifymd_once_impl), kFastKw,
     "purifymd_once(mat, marg_int_list, densities=None)\n--\n\n"},
    {"check_md", VELMORA_FN(check_md_impl), kFastKw, "check_md(mat, densities=None)\n--\n\n"},
    {"purifymd", VELMORA_FN(purifymd_impl), kFastKw,
     "purifymd(mat, marg_int_list, densities=None, tol=1e-05, verbose=False)\n--\n\n"},
    {"purify_interactions", VELMORA_FN(purify_interactions_impl), kFastKw,
     "purify_interactions(x, parent_item_all, child_item_all, weighted_purification, "
     "feature_names, xmin, xmax, tol=0.001, right_inclusive=False, n_jobs=-1)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

#undef VELMORA_FN

}  // namespace

PYBIND11_MODULE(purify, m) {
    g_module = m.ptr();

    m.attr("copy") = py::module_::import("copy");
    m.attr("np") = py::module_::import("numpy");

    // Star import of the sibling utilities: their __all__, else every name
    // without a leading underscore.
    py::module_ utils = py::module_::import("velmora.models.xgb2.utils");
    py::object names;
    if (py::hasattr(utils, "__all__")) {
        names = utils.attr("__all__");
    } else {
        py::list pub;
        for (auto item : utils.attr("__dict__").cast<py::dict>()) {
            py::str key = py::reinterpret_borrow<py::str>(item.first);
            if (!key.cast<std::string>().empty() && key.cast<std::string>()[0] != '_') pub.append(key);
        }
        names = pub;
    }
    for (auto name : names) m.attr(name) = utils.attr(name);

    // Our own functions; a utility of the same name is rebound in place.
    for (PyMethodDef *def = g_functions; def->ml_name != nullptr; ++def)
        m.attr(def->ml_name) = velmora::pyfunc::make_module_function(def, m);
}
