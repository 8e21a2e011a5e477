// One function per Python construct the modules perform on user objects, each
// raising what Python itself raises (a C++ py::error_already_set carrying the
// Python error).  No numeric work here.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace velmora {
namespace pyops {

namespace py = pybind11;

[[noreturn]] inline void raise_current() { throw py::error_already_set(); }

// A new reference from the C API, or the pending error raised.
inline py::object steal(PyObject *o) {
    if (o == nullptr) raise_current();
    return py::reinterpret_steal<py::object>(o);
}

// o.name
inline py::object get_attr(py::handle o, const char *name) {
    return steal(PyObject_GetAttrString(o.ptr(), name));
}

// o.name = v
inline void set_attr(py::handle o, const char *name, py::handle v) {
    if (PyObject_SetAttrString(o.ptr(), name, v.ptr()) < 0) raise_current();
}

// o[key]
inline py::object item(py::handle o, py::handle key) {
    return steal(PyObject_GetItem(o.ptr(), key.ptr()));
}

inline py::object item(py::handle o, Py_ssize_t i) {
    py::object k = steal(PyLong_FromSsize_t(i));
    return item(o, k);
}

// o[key] = v
inline void set_item(py::handle o, py::handle key, py::handle v) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), v.ptr()) < 0) raise_current();
}

inline void set_item(py::handle o, Py_ssize_t i, py::handle v) {
    py::object k = steal(PyLong_FromSsize_t(i));
    set_item(o, k, v);
}

// slice(start, stop); a null handle stands for an omitted bound.
inline py::object slice(py::handle start = py::handle(), py::handle stop = py::handle()) {
    return steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

// o[:, key]
inline py::object column(py::handle o, py::handle key) {
    py::object all = slice();
    py::object k = steal(PyTuple_Pack(2, all.ptr(), key.ptr()));
    return item(o, k);
}

// len(o)
inline Py_ssize_t length(py::handle o) {
    const Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) raise_current();
    return n;
}

// bool(o), as an `if` takes it.
inline bool truth(py::handle o) {
    const int t = PyObject_IsTrue(o.ptr());
    if (t < 0) raise_current();
    return t != 0;
}

// `a <op> b` as an object (Py_LT, Py_EQ, ...).
inline py::object rich_compare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `a <op> b` as an `if` condition.
inline bool compare(py::handle a, py::handle b, int op) { return truth(rich_compare(a, b, op)); }

// `first, second = obj`, with Python's errors (a non-iterable, too few or
// too many values; at most three items are read, as the statement does).
inline std::pair<py::object, py::object> unpack2(py::handle obj) {
    if (PyTuple_CheckExact(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == 2) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), 1))};
    }
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object",
                         Py_TYPE(obj.ptr())->tp_name);
        }
        raise_current();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object out[2];
    for (int k = 0; k < 2; ++k) {
        PyObject *v = PyIter_Next(it);
        if (v == nullptr) {
            if (PyErr_Occurred()) raise_current();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
            raise_current();
        }
        out[k] = py::reinterpret_steal<py::object>(v);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        raise_current();
    }
    if (PyErr_Occurred()) raise_current();
    return {std::move(out[0]), std::move(out[1])};
}

// The global `name` of `module`, looked up at call time as a function body of
// that module does it: the module's namespace, then builtins; NameError when
// neither binds it.
inline py::object module_global(PyObject *module, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(module), key);
    if (v == nullptr && !PyErr_Occurred()) {
        PyObject *builtins = PyEval_GetBuiltins();
        if (builtins != nullptr) v = PyDict_GetItemWithError(builtins, key);
    }
    if (v == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
        raise_current();
    }
    return py::reinterpret_borrow<py::object>(v);
}

inline py::object module_global(PyObject *module, const char *name) {
    py::object key = steal(PyUnicode_FromString(name));
    return module_global(module, key.ptr());
}

}  // namespace pyops
}  // namespace velmora
