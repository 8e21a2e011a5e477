// numpy's types and functions the modules use, looked up once per process
// (thread-safe under the GIL: pybind11's gil_safe_call_once_and_store) and
// kept for the life of the process.  Functions a module looks up afresh at
// call time (its own `np` global) are not here.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace velmora {
namespace numpy_refs {

namespace py = pybind11;

// numpy's type numbers (NPY_TYPES, the same in numpy 1.x and 2.x): bool, the
// integers, the floats and the complex types are kBool..kCLongDouble in a row.
enum TypeNum : int {
    kBool = 0,         // NPY_BOOL
    kDouble = 12,      // NPY_DOUBLE
    kCLongDouble = 16, // NPY_CLONGDOUBLE
    kDatetime = 21,    // NPY_DATETIME
    kTimedelta = 22,   // NPY_TIMEDELTA
    kHalf = 23,        // NPY_HALF
};

// numpy's ALIGNED array flag (NPY_ARRAY_ALIGNED, part of numpy's ABI).
constexpr int kArrayAligned = 0x0100;

struct Refs {
    PyTypeObject *ndarray, *integer, *bool_, *float64, *generic;
    py::object zeros_like, ones_like, average, sum, max, abs, ndenumerate, digitize, float64_fn,
        print, asarray, array;
    py::object geterr;  // None in a numpy without it (fperror then leaves it to numpy)
};

inline const Refs &get() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Refs> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ np = py::module_::import("numpy");
            auto type = [&](const char *name) {
                return reinterpret_cast<PyTypeObject *>(py::object(np.attr(name)).release().ptr());
            };
            Refs r{type("ndarray"), type("integer"), type("bool_"), type("float64"), type("generic"),
                   np.attr("zeros_like"), np.attr("ones_like"), np.attr("average"),
                   np.attr("sum"), np.attr("max"), np.attr("abs"), np.attr("ndenumerate"),
                   np.attr("digitize"), np.attr("float64"),
                   py::module_::import("builtins").attr("print"), np.attr("asarray"),
                   np.attr("array"), py::getattr(np, "geterr", py::none())};
            return r;
        })
        .get_stored();
}

// Exactly numpy.ndarray (no subclass).
inline bool is_ndarray(PyObject *o) { return Py_TYPE(o) == get().ndarray; }

}  // namespace numpy_refs
}  // namespace velmora
