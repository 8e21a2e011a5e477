// The chunk in which the installed numpy hands a long float64 run to its
// reduction loop (the `chunk` argument of core/npsum.hpp).
//
// numpy 1.x reduces a run in pieces of np.getbufsize() elements (the
// caller's current setting, read at every call); numpy 2.3 and later pass a
// run that needs no cast in one piece (chunk 0).  Which of the two the
// installed numpy does is found once, by a probe whose sum tells them apart
// (tests/numpy_order.py does the same in Python).  Where the probe cannot
// run (a numpy without np.setbufsize, say) the fast paths are not taken:
// numpy's own path does the call.  Call with the GIL held.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>

namespace velmora {
namespace npchunk {

namespace py = pybind11;

namespace detail {

struct Probe {
    bool known = false;  // false: the probe could not run
    bool chunked = false;
    py::object getbufsize;
};

// Runs the probe; never raises (a numpy without setbufsize or getbufsize, or
// one whose functions fail, gives a probe that is not known).
inline Probe run_probe() {
    Probe out;
    py::object np, setbufsize, old;
    bool set = false;
    try {
        np = py::module_::import("numpy");
        setbufsize = np.attr("setbufsize");
        py::object getbufsize = np.attr("getbufsize");
        // In chunks of 8192: (1e16 - 1e16) + 1 == 1; in one piece the 1.0
        // meets -1e16 first and is rounded away.
        py::object run = np.attr("zeros")(8200);
        run[py::int_(0)] = py::float_(1e16);
        run[py::int_(8191)] = py::float_(-1e16);
        run[py::int_(8192)] = py::float_(1.0);
        old = setbufsize(8192);
        set = true;
        const double s = run.attr("sum")().cast<double>();
        set = false;
        setbufsize(old);
        out.chunked = s == 1.0;
        if (out.chunked) getbufsize().cast<std::ptrdiff_t>();  // callable, and gives a count
        out.getbufsize = std::move(getbufsize);
        out.known = true;
    } catch (const std::exception &) {
        // (pybind11's errors carry the Python error away with them)
        PyErr_Clear();
        out = Probe{};
    }
    if (set) {
        try {
            setbufsize(old);
        } catch (const std::exception &) {
            PyErr_Clear();
        }
    }
    return out;
}

}  // namespace detail

// The chunk into `chunk`: 0 for one piece, else np.getbufsize().  False when
// it cannot be told, because the probe could not run or getbufsize fails:
// the caller then takes numpy's own path, which needs neither.  Never raises.
inline bool reduce_chunk(std::ptrdiff_t &chunk) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<detail::Probe> storage;
    const detail::Probe &p = storage.call_once_and_store_result(detail::run_probe).get_stored();
    if (!p.known) return false;
    if (!p.chunked) {
        chunk = 0;
        return true;
    }
    PyObject *size = PyObject_CallNoArgs(p.getbufsize.ptr());
    const Py_ssize_t n = size != nullptr ? PyLong_AsSsize_t(size) : -1;
    Py_XDECREF(size);
    if (n <= 0) {
        PyErr_Clear();
        return false;
    }
    chunk = static_cast<std::ptrdiff_t>(n);
    return true;
}

}  // namespace npchunk
}  // namespace velmora
