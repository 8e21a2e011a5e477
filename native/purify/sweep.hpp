// purifymd_once, check_md and purifymd: what the two renderings share.
//
// Every entry point probes its arguments for the C++ sweep (sweep.cpp); when
// the probe declines, the literal numpy rendering (sweep_numpy.cpp) runs from
// the start.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "core/pages.hpp"
#include "py/probe.hpp"

namespace velmora {
namespace purify {

namespace py = pybind11;

// Sweeps that purifymd runs past its lowest purity measure before it gives up:
// once the measure has reached no new minimum for this many consecutive
// sweeps it sits at the floating-point floor of the table (or the sweeps have
// stopped improving it) and further sweeps cannot bring it below `tol`.  With
// a positive `tol` that end is reported by a RuntimeWarning.  A tolerance of
// 0 or less (or NaN) asks for purification to the floor: the loop ends the
// same way, silently (a measure of exactly 0 is not below 0).  Runs whose
// measure keeps falling are never cut short.
constexpr long kStallSweeps = 50;

// The stopping rule's count, for both loops: `lower` says whether this
// sweep's measure is a new minimum (always true for the first).
class StallRule {
public:
    explicit StallRule(long stall = 0) : stall_(stall) {}
    long count() const { return stall_; }
    // True when the run ends here, stalled.
    bool stalled(bool lower) {
        if (lower) {
            stall_ = 0;
            return false;
        }
        return ++stall_ >= kStallSweeps;
    }

private:
    long stall_ = 0;
};

// Longest stretch without a look at pending signals while purifymd runs
// without the GIL.
constexpr auto kSignalInterval = std::chrono::milliseconds(20);

// One zero marginal table per axis: zeros_like(mat[:, ..., 0, ..., :]).
py::list zero_marginals(py::handle mat);
// The same for a table the fast paths take (`x`: its view), made directly
// where numpy's result is a plain C-ordered float64 array of zeros.
py::list new_marginals(const probe::ArrayRef &x, PyObject *mat);

// The fast paths' value tables (float64 of every extent >= 1; writeable and
// not overlapping itself when `write`), densities (float64, integers or
// booleans of the table's shape), and density_buffer with the GIL released
// when it converts.
bool fast_table(PyObject *obj, probe::ArrayRef &out, bool write);
bool fast_densities(PyObject *obj, const probe::ArrayRef &table, probe::ArrayRef &out);
bool density_buffer_nogil(const probe::ArrayRef &w, core::Pages &buf, const double *&out);

// Densities the fast paths take (a float64, integer or bool array of the
// table's shape) as a contiguous double buffer: the array itself when it is
// C-contiguous float64, else converted into `buf`; false for integer weights
// whose fibre sums might not be exact in double.  Call without the GIL.
bool density_buffer(const probe::ArrayRef &w, core::Pages &buf, const double *&out);

// The RuntimeWarning of a run that stalled above a positive tol.
void warn_stalled(long sweeps, py::handle m, py::handle tol);

// The literal renderings (any input numpy accepts).
py::object literal_once(py::handle mat, py::handle marg_int_list, py::handle densities);
py::object literal_check(py::handle mat, py::handle densities);
// Where the literal loop takes over from the fast one (after a floating-point
// flag numpy acts on): the marginal tables so far, the lowest measure, the
// stall count, the sweeps done and verbose's truth.  The literal loop then
// starts with the sweep of that iteration, whose check is done and printed.
struct Resume {
    py::object margs;
    double best;
    long stall, sweeps;
    int loud;
};

// One fibre of the literal renderings: fibre (axis, p) of the table, p the
// position of the fibre in its marginal table (fibre_position: the C-order
// position of flat index f in the marginal table's shape `tshape`).  The
// check's step (its fibre average) and the sweep's (fibre average, T[p] += a,
// the fibre less a), numpy reporting on them as it does.
py::object fibre_position(const std::vector<Py_ssize_t> &tshape, Py_ssize_t f);
void literal_check_fibre(py::handle mat, py::handle densities, py::handle p, Py_ssize_t axis);
void literal_sweep_fibre(py::handle mat, py::handle t, py::handle densities, py::handle p,
                         Py_ssize_t axis);

// How a run of checks and sweeps goes about floating-point flags.  A step
// whose fast pass raised a flag numpy acts on is done again fibre by fibre
// (sweep_careful.cpp), numpy redoing only the fibres it reports on; while
// `careful` holds (the last step had such fibres), the next step goes there
// directly, without the fast attempt.
struct StepMode {
    bool careful = false;
    // The marginal list of the loop, when the next sweep will be given it.
    PyObject *margs = nullptr;
    // What a careful check found on axis 0 of `table` (with `densities`):
    // a sweep right after it on the same table averages axis 0 on the table
    // the check measured, and takes these; with `t0` (the marginal table of
    // axis 0 of `margs`), also the flags of the updates of axis 0 (`ufl`).
    // Valid for the next step only.
    struct FirstAxis {
        PyObject *table = nullptr, *densities = nullptr;
        const double *t0 = nullptr;
        std::vector<double> avg;
        std::vector<int> fl, ufl;
    } first;
    // What the careful steps of a run keep for the next ones, for
    // `densities` over a table of `shape`, per axis: the sums of the weights
    // of every fibre (`den`) and the flags of each sum (`fl`), formed by the
    // first step that needs them and kept for the run, as the fast loop
    // keeps its own (the density table is only read; empty: not formed
    // yet); and the fibres whose average raised a flag in the last pass over
    // the axis (`hint`, one char per fibre; empty: no pass yet), which
    // choose how the next pass groups the fibres it watches.
    struct Kept {
        PyObject *densities = nullptr;
        std::vector<std::ptrdiff_t> shape;
        std::vector<std::vector<double>> den;
        std::vector<std::vector<int>> fl;
        std::vector<std::vector<char>> hint;
    } kept;
    // The cell updates of the last axis of a careful sweep of a table of two
    // axes (C-contiguous, at `data`, of `shape`), x[j, i] -= sub[j], left for
    // the careful check that follows to make in its first pass; they raise no
    // flag.  Made by settle_pending wherever anything else comes first.
    struct Pending {
        double *data = nullptr;
        std::vector<std::ptrdiff_t> shape;
        std::vector<double> sub;
    } pending;
};

// Makes a pending update (StepMode::Pending), if any: the table is then as
// numpy's loop leaves it.  Never raises.
void settle_pending(StepMode::Pending &pending) noexcept;

// `careful`: the steps start in careful mode (StepMode); `kept`, when set,
// what they start with (StepMode::Kept, taken).
py::object literal_purifymd(PyObject *mat, PyObject *densities, PyObject *tol, PyObject *verbose,
                            const Resume *resume = nullptr, bool careful = false,
                            StepMode::Kept *kept = nullptr);

// The dispatching forms: the C++ sweep when the probe takes the arguments,
// else the literal rendering.
py::object run_once(PyObject *mat, PyObject *marg_int_list, PyObject *densities,
                    StepMode *mode = nullptr);
py::object run_check(PyObject *mat, PyObject *densities, StepMode *mode = nullptr);

// The module functions.
PyObject *purifymd_once_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames);
PyObject *check_md_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *purifymd_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

}  // namespace purify
}  // namespace velmora
