// The chunk in which the installed numpy hands a long float64 run to its
// reduction loop (the `chunk` argument of core/npsum.hpp).
//
// numpy 1.x reduces a run in pieces of np.getbufsize() elements (the
// caller's current setting, read at every call); numpy 2.3 and later pass a
// run that needs no cast in one piece (chunk 0).  Which of the two the
// installed numpy does is found once, by a probe whose sum tells them apart
// (tests/numpy_order.py does the same in Python).  Call with the GIL held.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <cstddef>

namespace velmora {
namespace npchunk {

namespace py = pybind11;

inline std::ptrdiff_t reduce_chunk() {
    struct Probe {
        bool chunked;
        py::object getbufsize;
    };
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Probe> storage;
    const Probe &p = storage
                         .call_once_and_store_result([] {
                             py::module_ np = py::module_::import("numpy");
                             // In chunks of 8192: (1e16 - 1e16) + 1 == 1; in one
                             // piece the 1.0 meets -1e16 first and is rounded away.
                             py::object run = np.attr("zeros")(8200);
                             run[py::int_(0)] = py::float_(1e16);
                             run[py::int_(8191)] = py::float_(-1e16);
                             run[py::int_(8192)] = py::float_(1.0);
                             py::object old = np.attr("setbufsize")(8192);
                             double s = 0;
                             try {
                                 s = run.attr("sum")().cast<double>();
                             } catch (...) {
                                 np.attr("setbufsize")(old);
                                 throw;
                             }
                             np.attr("setbufsize")(old);
                             return Probe{s == 1.0, np.attr("getbufsize")};
                         })
                         .get_stored();
    if (!p.chunked) return 0;
    return p.getbufsize().cast<std::ptrdiff_t>();
}

}  // namespace npchunk
}  // namespace velmora
