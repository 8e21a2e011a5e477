// check_md and purifymd_once fibre by fibre, for steps whose fast pass raised
// a floating-point flag numpy acts on (StepMode in purify/sweep.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "core/elem.hpp"
#include "purify/sweep.hpp"
#include "py/probe.hpp"

namespace velmora {
namespace purify {

namespace py = pybind11;

// The purity measure of table x (see sweep::measure_of) into m and raised,
// the averages formed by the C++ passes and every fibre whose operations
// raised a flag numpy acts on averaged again by numpy on `mat` (in numpy's
// order, numpy reporting as it does; an error it raises propagates).
// `reported`: whether there was such a fibre.  `first`, when set, keeps
// the averages and flags of axis 0, and with `t0` (the marginal table of
// axis 0 of the sweep to come, C-contiguous) the flags of its updates.
// `kept`, when set: what the careful steps of the run keep (StepMode::Kept).
// `pending`, when set: an update the sweep before left (StepMode::Pending),
// made first (in the first pass, where it is of this table).
void careful_check(const probe::ArrayRef &x, const double *wp, core::idx chunk, py::handle mat,
                   py::handle densities, double &m, bool &raised, bool &reported,
                   StepMode::FirstAxis *first, const double *t0, StepMode::Kept *kept,
                   StepMode::Pending *pending = nullptr);

// Whether careful_once can work on these tables: in place, in the arrays
// numpy works on (C-contiguous table and marginal tables).
bool careful_once_fits(const probe::ArrayRef &x, const std::vector<probe::ArrayRef> &t);

// One sweep of table x (marginal tables t, the items of `margs`), axis by
// axis: the C++ passes form the averages and the flags of every fibre; the
// fibres in order are then updated by C++, except those whose operations
// raised a flag numpy acts on, which numpy updates itself (the literal
// fibre step), so that an error it raises leaves the arrays as numpy's own
// loop leaves them.  `reported`: whether there was such a fibre.  `first`:
// what a careful check just found on axis 0 (taken when it is of this table
// and these densities), or nullptr.  `kept`: as for careful_check.
// `defer`, when set: where a table of two axes with reported fibres may
// leave the cell updates of its last axis for the careful check that follows
// (StepMode::Pending), when they raise no flag.
void careful_once(const probe::ArrayRef &x, const std::vector<probe::ArrayRef> &t,
                  const double *wp, core::idx chunk, py::handle mat, py::handle margs,
                  py::handle densities, bool &reported, const StepMode::FirstAxis *first,
                  StepMode::Kept *kept, StepMode::Pending *defer = nullptr);

}  // namespace purify
}  // namespace velmora
