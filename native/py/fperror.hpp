// What numpy would do about floating-point exception flags, under the
// caller's np.errstate.
//
// A fast path runs its kernel inside an fpflags::Watch (core/fpflags.hpp).
// When the kernel raised nothing, numpy's operations would have raised
// nothing either and the result stands.  When it raised a flag whose
// category the caller's errstate does not ignore, the fast path is dropped
// and the call is done again by the literal numpy path, from the inputs as
// they were: numpy then reports exactly as it does (RuntimeWarning with its
// own message, FloatingPointError, the errcall function, the log object's
// write, or print), operation by operation, and an error that interrupts an
// in-place operation leaves the tables as numpy leaves them.  A fast path
// that works in place therefore keeps what it needs to put its inputs back
// (or works on scratch) until the flags are known.  (Purification's steps
// are done again fibre by fibre instead, numpy redoing only the fibres it
// reports on: purify/sweep_careful.hpp.)
//
// Call with the GIL held, on the caller's thread (errstate is per thread and
// per context).
#pragma once

#include "core/fpflags.hpp"
#include "py/numpy_refs.hpp"

#include <pybind11/pybind11.h>

namespace velmora {
namespace fperror {

namespace py = pybind11;

// The categories (bits as in fpflags) numpy would act on under the caller's
// errstate: those that are not "ignore" in np.geterr().  All of them when
// np.geterr cannot tell (missing, failing, or giving no dict): the literal
// numpy path then decides.  Never raises.
inline int reported_categories() {
    constexpr int kAll = fpflags::kDivide | fpflags::kOver | fpflags::kUnder | fpflags::kInvalid;
    const py::object &geterr = numpy_refs::get().geterr;
    if (geterr.is_none()) return kAll;
    py::object modes = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(geterr.ptr()));
    if (!modes || !PyDict_Check(modes.ptr())) {
        PyErr_Clear();
        return kAll;
    }
    static const struct {
        int bit;
        const char *name;
    } categories[] = {{fpflags::kDivide, "divide"},
                      {fpflags::kOver, "over"},
                      {fpflags::kUnder, "under"},
                      {fpflags::kInvalid, "invalid"}};
    int out = 0;
    for (const auto &c : categories) {
        PyObject *mode = PyDict_GetItemString(modes.ptr(), c.name);  // borrowed
        if (mode == nullptr) return kAll;  // unknown layout: let numpy decide
        const int ignored = PyUnicode_Check(mode) ? PyUnicode_CompareWithASCIIString(mode, "ignore")
                                                  : 1;
        if (ignored != 0) out |= c.bit;
    }
    return out;
}

// True when numpy would act on one of the raised categories (`bits` as in
// fpflags).  Never raises.
inline bool numpy_reports(int bits) { return bits != 0 && (bits & reported_categories()) != 0; }

}  // namespace fperror
}  // namespace velmora
