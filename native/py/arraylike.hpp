// Array-like arguments: a pandas DataFrame (or any other object whose type
// defines __array__) handed in where a data matrix or a table is expected is
// converted once, at the entry point, with numpy's own conversion.  numpy
// arrays (subclasses included), numpy scalars and everything without
// __array__ (lists, tuples, numbers, None) pass through untouched, so they
// behave exactly as before.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "py/numpy_refs.hpp"

namespace velmora {

// The object itself, or numpy.asarray(obj) (numpy.array(obj) with `copy`,
// for tables that a function changes in place: the caller's object is then
// never written to).  A null pointer (an optional argument not given) stays
// null.
inline pybind11::object as_array_like(PyObject *obj, bool copy = false) {
    namespace py = pybind11;
    if (obj == nullptr) return py::object();
    auto same = py::reinterpret_borrow<py::object>(obj);
    const numpy_refs::Refs &np = numpy_refs::get();
    if (PyObject_TypeCheck(obj, np.ndarray)) return same;
    // Looked up on the type, as numpy looks up its special methods.
    if (PyObject_HasAttrString(reinterpret_cast<PyObject *>(Py_TYPE(obj)), "__array__") != 1)
        return same;
    // numpy scalars have __array__ too; they are numbers and stay as they are.
    if (PyObject_TypeCheck(obj, np.generic)) return same;
    return (copy ? np.array : np.asarray)(same);
}

// Converts bound arguments in place and keeps the converted objects alive
// for the rest of the call:  ArrayLikeArgs keep; keep(a[0]); keep(a[2]);
class ArrayLikeArgs {
public:
    void operator()(PyObject *&arg, bool copy = false) {
        pybind11::object c = as_array_like(arg, copy);
        if (c && c.ptr() != arg) {
            arg = c.ptr();
            held_.push_back(std::move(c));
        }
    }

private:
    std::vector<pybind11::object> held_;
};

}  // namespace velmora
