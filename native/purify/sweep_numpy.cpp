// The literal renderings of purifymd_once, check_md and purifymd through
// numpy, step by step as the Python functions they stand for: any input numpy
// accepts, numpy's results and errors.
#include <pybind11/pybind11.h>

#include <limits>
#include <utility>
#include <vector>

#include "purify/sweep.hpp"
#include "purify/tasks.hpp"
#include "py/numpy_refs.hpp"
#include "py/pyops.hpp"

namespace velmora {
namespace purify {

using pyops::slice;
using pyops::steal;
using pyops::truth;

namespace {

// The fibre index (i, p): the components of p with a full slice at place i.
py::object fibre_index(py::handle p, Py_ssize_t axis) {
    // PySequence_List makes a new list, so the insertion leaves p untouched. With p = (2, 5) and
    // axis 1 the result is (2, :, 5), which selects a one-dimensional fibre along axis 1.
    py::object idx = steal(PySequence_List(p.ptr()));
    if (PyList_Insert(idx.ptr(), axis, slice().ptr()) != 0) throw py::error_already_set();
    return steal(PyList_AsTuple(idx.ptr()));
}

// One zero marginal table per axis: zeros_like(mat[:, ..., 0, ..., :]).
}  // namespace

// The integer 0 drops axis i, so table i has the shape of mat without that axis: a (3, 4, 5) array
// gives tables of shapes (4, 5), (3, 5) and (3, 4).
py::list zero_marginals(py::handle mat) {
    const Py_ssize_t n = PyNumber_AsSsize_t(mat.attr("ndim").ptr(), PyExc_OverflowError);
    // -1 is also the error return of PyNumber_AsSsize_t, so only PyErr_Occurred tells a failure
    // apart.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::list idx;
        for (Py_ssize_t k = 0; k < n; ++k) {
            if (k == i) idx.append(py::int_(0));
            else idx.append(slice());
        }
        out.append(numpy_refs::get().zeros_like(mat[py::tuple(idx)]));
    }
    return out;
}

namespace {

// The weights count only when their sum is greater than zero. Otherwise the plain mean is taken,
// because numpy's average raises ZeroDivisionError for weights that sum to zero.
py::object fibre_average(py::handle mat, py::handle densities, py::handle idx) {
    const numpy_refs::Refs &np = numpy_refs::get();
    if (!densities.is_none()) {
        py::object w = densities[idx];
        if (np.sum(w) > py::int_(0)) return np.average(mat[idx], py::arg("weights") = w);
    }
    return np.average(mat[idx]);
}

// T[p] += a (getitem, in-place add, setitem, as the statement does).
void add_at(py::handle t, py::handle p, py::handle a) {
    py::object cur = t[p];
    // For a numpy table t[p] is a scalar detached from the table, so the sum reaches the table
    // only through the item assignment below.
    py::object sum = steal(PyNumber_InPlaceAdd(cur.ptr(), a.ptr()));
    if (PyObject_SetItem(t.ptr(), p.ptr(), sum.ptr()) != 0) throw py::error_already_set();
}

// For a numpy array mat[idx] is a view, so the in-place subtraction already changes mat and keeps
// its dtype; an update that cannot be cast back to that dtype raises here.
void subtract_at(py::handle mat, py::handle idx, py::handle a) {
    py::object cur = mat[idx];
    py::object diff = steal(PyNumber_InPlaceSubtract(cur.ptr(), a.ptr()));
    if (PyObject_SetItem(mat.ptr(), idx.ptr(), diff.ptr()) != 0) throw py::error_already_set();
}

// Positions p of a marginal table in row-major order (numpy ndenumerate).
template <class F>
void for_each_position(py::handle t, F &&f) {
    // ndenumerate yields (position, value) pairs and only the position is passed on. The table of
    // a one-dimensional mat has no axes and yields the single position ().
    for (py::handle item : numpy_refs::get().ndenumerate(t))
        f(py::reinterpret_borrow<py::object>(item)[py::int_(0)]);
}

}  // namespace

// Turns a row-major fibre number back into a position, last axis fastest. For tshape (3, 4) and f
// = 7: 7 % 4 = 3, then 7 / 4 = 1 and 1 % 3 = 1, giving (1, 3). Extents must be nonzero, as they
// divide.
py::object fibre_position(const std::vector<Py_ssize_t> &tshape, Py_ssize_t f) {
    const std::size_t n = tshape.size();
    py::tuple p(n);
    for (std::size_t d = n; d-- > 0;) {
        const Py_ssize_t s = tshape[d];
        p[d] = py::int_(f % s);
        f /= s;
    }
    return std::move(p);
}

// The average is computed only for the errors it may raise; its value is dropped and mat stays as
// it is.
void literal_check_fibre(py::handle mat, py::handle densities, py::handle p, Py_ssize_t axis) {
    // T[p] += a on a scratch table of zeros: 0.0 + a, which raises nothing.
    fibre_average(mat, densities, fibre_index(p, axis));
}

void literal_sweep_fibre(py::handle mat, py::handle t, py::handle densities, py::handle p,
                         Py_ssize_t axis) {
    py::object idx = fibre_index(p, axis);
    // The average must be taken before mat changes, since the same value goes into the table and
    // out of the fibre.
    py::object a = fibre_average(mat, densities, idx);
    add_at(t, p, a);
    subtract_at(mat, idx, a);
}

// Each axis sees what the earlier ones left. For [[1, 3], [5, 7]] the first table gains the column
// means 3 and 5, leaving [[-2, -2], [2, 2]]; the second gains -2 and 2, leaving zeros.
py::object literal_once(py::handle mat, py::handle marg_int_list, py::handle densities) {
    py::object margs = py::reinterpret_borrow<py::object>(marg_int_list);
    const Py_ssize_t len = PyObject_Length(margs.ptr());
    if (len < 0) throw py::error_already_set();
    // Tables handed in are added to in place, so they accumulate over sweeps; an empty list starts
    // new ones.
    if (len == 0) margs = zero_marginals(mat);
    Py_ssize_t axis = 0;
    for (py::handle t : margs) {
        for_each_position(t, [&](py::object p) {
            py::object idx = fibre_index(p, axis);
            py::object a = fibre_average(mat, densities, idx);
            add_at(t, p, a);
            subtract_at(mat, idx, a);
        });
        ++axis;
    }
    return py::make_tuple(margs, mat);
}

// Nothing is subtracted from mat, so every axis averages the same values. [[1, 3], [5, 7]] gives
// the tables [3, 5] and [2, 6], hence the measure 6.
py::object literal_check(py::handle mat, py::handle densities) {
    const numpy_refs::Refs &np = numpy_refs::get();
    py::list margs = zero_marginals(mat);
    py::object measure = py::float_(-std::numeric_limits<double>::infinity());
    Py_ssize_t axis = 0;
    for (py::handle t : margs) {
        for_each_position(t, [&](py::object p) {
            py::object idx = fibre_index(p, axis);
            add_at(t, p, fibre_average(mat, densities, idx));
        });
        py::object v = np.max(np.abs(t));
        // A NaN maximum compares false and leaves the measure as it was.
        if (v > measure) measure = v;
        ++axis;
    }
    return measure;
}

namespace {

void print_measure(py::handle m) { numpy_refs::get().print(steal(PyNumber_Float(m.ptr()))); }

}  // namespace

void warn_stalled(long sweeps, py::handle m, py::handle tol) {
    // A nonzero return means that the warning filters turned the warning into an exception.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "purifymd stopped after %ld sweeps: the purity measure %S has reached no "
                         "new minimum in %ld consecutive sweeps and is still not below tol=%S",
                         sweeps, m.ptr(), kStallSweeps, tol.ptr()) != 0)
        throw py::error_already_set();
}

// The loop through the module's own check_md / purifymd_once, for value
// tables or tolerances the fast loop does not take.  Same stopping rules.
py::object literal_purifymd(PyObject *mat_in, PyObject *densities, PyObject *tol,
                            PyObject *verbose, const Resume *resume, bool careful,
                            StepMode::Kept *kept) {
    py::object mat = py::reinterpret_borrow<py::object>(mat_in);
    py::object dens = py::reinterpret_borrow<py::object>(densities);
    if (dens.is_none()) dens = numpy_refs::get().ones_like(mat);
    py::object margs = resume ? resume->margs : zero_marginals(mat);
    // Stays empty until the first check of a fresh run, which therefore counts as a new minimum.
    py::object best;
    StallRule rule(resume ? resume->stall : 0);
    long sweeps = resume ? resume->sweeps : 0;
    // -1 means that verbose has not been evaluated yet; its truth value is taken once, after the
    // first check.
    int loud = resume ? resume->loud : -1;
    if (resume) best = numpy_refs::get().float64_fn(resume->best);
    StepMode mode;
    mode.careful = careful;
    if (kept) mode.kept = std::move(*kept);
    struct Settle {  // a sweep's update left for a check that did not come
        StepMode &mode;
        // Declared after mode, so it is destroyed first and can still use mode.pending, on a
        // normal return and on an exception alike.
        ~Settle() { settle_pending(mode.pending); }
    } settle{mode};
    // A resumed run enters at the sweep and skips the check on its first pass.
    for (bool sweep_first = resume != nullptr;; sweep_first = false) {
        if (!sweep_first) {
            // Set again before each check, because the last sweep may have returned another margs
            // object.
            mode.margs = margs.ptr();
            py::object m = run_check(mat.ptr(), dens.ptr(), &mode);
            if (loud < 0) loud = truth(verbose) ? 1 : 0;
            if (loud) print_measure(m);
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (tasks::stop_requested()) {
                tasks::set_stopped_error();
                throw py::error_already_set();
            }
            // The comparison gives -1 on error, which must not end the loop as converged; the next
            // line raises it.
            if (PyObject_RichCompareBool(m.ptr(), tol, Py_LT) == 1) break;
            if (PyErr_Occurred()) throw py::error_already_set();
            int lower = 1;
            if (best) {
                lower = PyObject_RichCompareBool(m.ptr(), best.ptr(), Py_LT);
                if (lower < 0) {  // not comparable: counts as no new minimum
                    PyErr_Clear();
                    lower = 0;
                }
            }
            if (lower) best = m;
            if (rule.stalled(lower != 0)) {
                py::int_ zero(0);
                // A stall ends the loop for any tol, but the warning is given only when tol
                // compares greater than zero. A failed comparison is cleared and ends it silently.
                const int positive = PyObject_RichCompareBool(tol, zero.ptr(), Py_GT);
                if (positive < 0) PyErr_Clear();
                if (positive == 1) warn_stalled(sweeps, m, tol);
                break;
            }
        }
        py::object r = run_once(mat.ptr(), margs.ptr(), dens.ptr(), &mode);
        margs = r[py::int_(0)];
        mat = r[py::int_(1)];
        ++sweeps;
    }
    return py::make_tuple(margs, mat);
}

}  // namespace purify
}  // namespace velmora
