// What the explainer's files share: the module object, its globals, and
// the Python constructs its literal steps are written in (py/pyops.hpp, with
// the short names these files use).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "core/contributions.hpp"
#include "py/arraylike.hpp"
#include "py/numpy_refs.hpp"
#include "py/probe.hpp"
#include "py/pyfunc.hpp"
#include "py/pyops.hpp"

namespace velmora {
namespace termview {

namespace py = pybind11;
using pyfunc::as_cfunction;
using pyfunc::bind_args;
using pyfunc::guarded;
using pyops::column;
using pyops::get_attr;
using pyops::length;
using pyops::raise_current;
using pyops::rich_compare;
using pyops::set_attr;
using pyops::slice;
using pyops::steal;
using pyops::truth;

// The module object (borrowed: it lives as long as the interpreter); its dict
// is where the explainer and the shape functions look their globals up.
inline PyObject *g_module = nullptr;

// A global of this module, looked up at call time as a function of the
// module would (its namespace, then builtins).
inline py::object global(const char *name) { return pyops::module_global(g_module, name); }

inline py::object getitem(py::handle o, py::handle key) { return pyops::item(o, key); }
inline py::object getitem(py::handle o, Py_ssize_t i) { return pyops::item(o, i); }
inline void setitem(py::handle o, py::handle key, py::handle v) { pyops::set_item(o, key, v); }
inline void setitem(py::handle o, Py_ssize_t i, py::handle v) { pyops::set_item(o, i, v); }

inline py::object int_obj(Py_ssize_t v) { return steal(PyLong_FromSsize_t(v)); }

// `a == b` as an `if` condition.
inline bool equals(py::handle a, py::handle b) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

inline bool equals(py::handle a, const char *s) {
    py::object b = steal(PyUnicode_FromString(s));
    return equals(a, b);
}

inline py::object call1(py::handle f, py::handle a) { return steal(PyObject_CallOneArg(f.ptr(), a.ptr())); }

inline py::object method0(py::handle o, const char *name) {
    return steal(PyObject_CallMethod(o.ptr(), name, nullptr));
}

inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

inline py::object np_attr(const char *name) { return global("np").attr(name); }

// An exact numpy ndarray of native float64 with `nd` dimensions.
inline bool is_f64(py::handle o, py::ssize_t nd) { return probe::is_f64_array(o, nd); }

inline bool is_c_contiguous(py::handle o) {
    return (py::reinterpret_borrow<py::array>(o).flags() & py::array::c_style) != 0;
}

inline velmora::core::MatrixView matrix_view(py::handle o) {
    auto a = py::reinterpret_borrow<py::array>(o);
    velmora::core::MatrixView v;
    v.base = static_cast<const char *>(a.data());
    v.rows = a.shape(0);
    v.cols = a.shape(1);
    v.rs = a.strides(0);
    v.cs = a.strides(1);
    return v;
}

// A plain Python int (not bool) or numpy integer that is a valid position in
// a sequence of length n (negative positions count from the end).
inline bool as_position(py::handle o, py::ssize_t n, py::ssize_t &out) {
    PyObject *p = o.ptr();
    if (!PyLong_CheckExact(p)) {
        const int r = PyObject_IsInstance(p, reinterpret_cast<PyObject *>(numpy_refs::get().integer));
        if (r < 0) throw py::error_already_set();
        if (r == 0) return false;
    }
    Py_ssize_t v = PyNumber_AsSsize_t(p, nullptr);  // saturates on overflow
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v < -n || v >= n) return false;
    out = v < 0 ? v + n : v;
    return true;
}

// A plain Python int in [0, limit].
inline bool as_count(py::handle o, py::ssize_t limit, py::ssize_t &out) {
    if (!PyLong_CheckExact(o.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (overflow != 0 || v < 0 || v > static_cast<long long>(limit)) return false;
    out = static_cast<py::ssize_t>(v);
    return true;
}

// Grids larger than this are left to numpy (its errors for absurd sizes).
inline constexpr py::ssize_t kMaxGridPoints = py::ssize_t{1} << 26;

inline py::tuple all_and(py::handle index) {
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), index);
}

// An optional member of the estimator, looked up as a plain member (the
// type's attributes and the instance's dict, no __getattr__ of its runs), so
// that an estimator without it sees no access at all; None when absent.
inline py::object plain_member(py::handle o, const char *name) {
    py::str key(name);
    PyObject *r = PyObject_GenericGetAttr(o.ptr(), key.ptr());
    if (r != nullptr) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// Column 1 of predict_proba for a classifier, predict otherwise.
inline py::object predicted(py::handle self, py::handle x) {
    py::object is_classifier = global("is_classifier");
    const int clf = PyObject_IsTrue(is_classifier(py::getattr(self, "estimator")).ptr());
    if (clf < 0) throw py::error_already_set();
    if (clf != 0) return py::getattr(self, "estimator").attr("predict_proba")(x)[all_and(py::int_(1))];
    return py::getattr(self, "estimator").attr("predict")(x);
}

// list(mapping.keys())
inline py::list keys_of(py::handle mapping) {
    py::object keys = mapping.attr("keys")();
    PyObject *l = PySequence_List(keys.ptr());
    if (l == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// a += b for two lists.
inline void extend(py::list &a, const py::list &b) {
    if (PyList_SetSlice(a.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, b.ptr()) < 0) throw py::error_already_set();
}

// `for a, b in item`: Python's unpacking of one item into two names.
inline void unpack2(py::handle item, py::object &a, py::object &b) {
    auto parts = velmora::pyops::unpack2(item);
    a = std::move(parts.first);
    b = std::move(parts.second);
}

}  // namespace termview
}  // namespace velmora
