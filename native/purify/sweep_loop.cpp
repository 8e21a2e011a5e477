// purifymd on the C++ sweep (core/sweep_fused.hpp): the probe of its
// arguments, the loop of checks and sweeps on a probe's plan (C++ steps
// without the GIL, Python between them only where a step needs it: a flag
// numpy reports, a measure to print, signals and stop requests), the
// hand-over to numpy's own loop, and the module function, which falls back to
// the literal rendering (sweep_numpy.cpp) whenever the probe declines.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <stdexcept>
#include <vector>

#include "core/pages.hpp"
#include "core/strided.hpp"
#include "core/sweep_fused.hpp"
#include "purify/sweep.hpp"
#include "purify/snapshot.hpp"
#include "purify/sweep_careful.hpp"
#include "purify/tasks.hpp"
#include "py/arraylike.hpp"
#include "py/fperror.hpp"
#include "py/npchunk.hpp"
#include "py/numpy_refs.hpp"
#include "py/probe.hpp"
#include "py/pyfunc.hpp"

namespace velmora {
namespace purify {

namespace pk = velmora::core;
namespace sw = velmora::sweep;
using probe::ArrayRef;
using probe::inspect;
using pk::Elem;

namespace {

// `tol` as a double when comparing against it is plain double comparison.
bool plain_tol(PyObject *tol, double &out) {
    if (PyFloat_CheckExact(tol) || Py_TYPE(tol) == numpy_refs::get().float64) {
        out = PyFloat_AS_DOUBLE(tol);
        return true;
    }
    if (PyLong_CheckExact(tol) || PyBool_Check(tol)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(tol, &overflow);
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        const long long lim = 1LL << 53;
        if (v > lim || v < -lim) return false;
        out = static_cast<double>(v);
        return true;
    }
    return false;
}

struct LoopPlan {
    pk::idx chunk = 0;
    ArrayRef x, w;
    double tol = 0;
    pk::Pages wbuf;
    const double *wp = nullptr;
};

std::optional<LoopPlan> probe_loop(PyObject *mat, PyObject *densities, PyObject *tol_obj) {
    LoopPlan p;
    if (!npchunk::reduce_chunk(p.chunk)) return std::nullopt;
    if (!fast_table(mat, p.x, true) || !plain_tol(tol_obj, p.tol)) return std::nullopt;
    const bool weighted = densities != Py_None;
    if (weighted && (!fast_densities(densities, p.x, p.w) || p.x.range().overlaps(p.w.range())))
        return std::nullopt;
    if (weighted && !density_buffer_nogil(p.w, p.wbuf, p.wp)) return std::nullopt;
    return p;
}

// The lowest measure so far and the stall count of the fast loop.
struct Progress {
    bool have_best = false;
    double best = 0;
    StallRule rule;

    // Notes measure m; true when the run ends here, stalled.
    bool stalled(double m) {
        const bool lower = !have_best || m < best;
        if (lower) {
            best = m;
            have_best = true;
        }
        return rule.stalled(lower);
    }
};

// The weight sums the fast loop formed, for the careful steps of numpy's
// loop when it takes over (StepMode::Kept): those of every axis whose sums
// raised no flag (their flags, fibre by fibre, are then none).
StepMode::Kept kept_sums(const sw::Purifier &purifier, PyObject *densities,
                         const std::vector<pk::idx> &shape) {
    StepMode::Kept kept;
    const std::size_t n = shape.size();
    kept.densities = densities;
    kept.shape = shape;
    kept.den.assign(n, {});
    kept.fl.assign(n, {});
    kept.hint.assign(n, {});
    for (std::size_t k = 0; k < n; ++k) {
        int flags = 0;
        const std::vector<double> *den = purifier.weight_sums(k, flags);
        if (den == nullptr || flags != 0) continue;
        kept.den[k] = *den;
        kept.fl[k].assign(den->size(), 0);
    }
    return kept;
}

// Where the caller's table was copied for take_over: at the check of
// iteration `at` (before its sweep), with the marginals and the progress of
// the loop before that check.
struct Saved {
    long at = 0;
    std::vector<std::vector<double>> marg;  // (none at 0: zeros)
    Progress progress;
};

// A floating-point flag numpy acts on was raised in iteration `at` of the
// fast loop, in its check (`in_check`) or in its sweep.  numpy's loop takes
// over from the table as it was after the last check that raised nothing:
// the fast loop is replayed from the table as it was copied (`from`: the
// untouched table, or that of a later check) up to that check (silently:
// its lines are printed already; every step is bit for bit the same), the
// table and the marginals are written back, and the literal loop goes on
// from that iteration's sweep.  A flag in the first check: the literal loop
// from the start.
py::object take_over(LoopPlan &p, PyObject *mat, PyObject *densities, PyObject *tol_obj,
                     PyObject *verbose, int loud, long at, bool in_check, const Saved &from,
                     StepMode::Kept &kept) {
    if (in_check && at == 0)
        return literal_purifymd(mat, densities, tol_obj, verbose, nullptr, true, &kept);
    const long last = in_check ? at - 1 : at;  // the last clean check
    if (last < from.at) throw std::logic_error("purifymd: flag before the table's copy");
    py::list margs = new_marginals(p.x, mat);
    const auto n = static_cast<std::size_t>(p.x.ndim);
    const pk::idx chunk = p.chunk;  // (the fast loop's: the replay is bit for bit the same)
    pk::Pages xbuf;
    Progress progress = from.progress;
    std::vector<std::vector<double>> marg(n);
    {
        pyfunc::ReleaseGil nogil;
        double *xp = table_buffer(p.x, xbuf);
        sw::Purifier purifier(xp, p.wp, p.x.shape, chunk);
        if (from.at > 0) purifier.start_marginals(from.marg);
        for (long it = from.at;; ++it) {
            bool raised = false;
            int flags = 0;
            const double m = purifier.check(raised, flags);
            progress.stalled(m);
            if (it == last) break;
            purifier.sweep();
        }
        purifier.settle();
        release_buffer(p.x, xbuf);
        for (std::size_t k = 0; k < n; ++k) marg[k] = purifier.marginal(k);
    }
    for (std::size_t k = 0; k < n; ++k) {
        ArrayRef t;
        if (!inspect(PyList_GET_ITEM(margs.ptr(), static_cast<Py_ssize_t>(k)), t))
            throw std::logic_error("purifymd: unexpected marginal table");
        pk::scatter(marg[k].data(), t.ndim, t.shape.data(), t.strides.data(), t.data);
    }
    const Resume resume{margs, progress.best, progress.rule.count(), last, loud};
    return literal_purifymd(mat, densities, tol_obj, verbose, &resume, true, &kept);
}

// The loop of purifymd on the C++ sweep, the GIL released between the looks
// at verbose output, signals and stop requests.  Densities omitted: ones,
// whose weighted means are the plain means.  The flags of every check and
// sweep are watched; when numpy would act on one, numpy's loop takes over
// (take_over), the table first put back as it was.
py::object purify_loop(LoopPlan &p, PyObject *mat, PyObject *densities, PyObject *tol_obj,
                       PyObject *verbose) {
    py::list margs = new_marginals(p.x, mat);
    const auto n = static_cast<std::size_t>(p.x.ndim);
    std::vector<ArrayRef> t(n);
    for (std::size_t k = 0; k < n; ++k)
        if (!inspect(PyList_GET_ITEM(margs.ptr(), static_cast<Py_ssize_t>(k)), t[k]))
            throw std::logic_error("purifymd: unexpected marginal table");

    const pk::idx chunk = p.chunk;
    pk::Pages xbuf;
    double *xp = table_buffer(p.x, xbuf);
    // The caller's table as it was, for take_over.  Where every pass is
    // fused, the table is large and numpy ignores underflow, the first
    // check measures table and weights instead, and the table is copied only
    // before the first pass that an OverflowBound cannot prove free of the
    // flags numpy reports (if ever: a table of moderate values gets hundreds
    // of sweeps); else the first check copies it as it reads it where it
    // can, or it is copied before the first sweep.
    Snapshot snapshot;
    sw::Purifier purifier(xp, p.wp, p.x.shape, chunk);
    double *const room = snapshot.room(p.x);
    const int team = sw::pass_threads(p.x.size(), p.x.size());
    // (a table large enough for its passes to be shared among threads: a
    // small one's copy costs less than the look at numpy's errstate)
    const bool lazy =
        room != nullptr && p.x.size() >= sw::kParallelCells && purifier.fuses_every_pass();
    // (numpy's errstate: looked at again after any Python code the loop runs)
    auto under_reported = [] {
        return (fperror::reported_categories() & fpflags::kUnder) != 0;
    };
    bool unbounded = lazy && under_reported();
    if (lazy && !unbounded) purifier.measure_next_check();
    else purifier.copy_next_check(room);
    bool have_snapshot = room == nullptr;
    bool bound_known = false;
    sw::OverflowBound bound;
    Saved saved;
    long sweeps = 0;
    const double tol = p.tol;
    // Copies the table as it is now (at the check of iteration `sweeps`,
    // nothing pending), for take_over.
    auto save_table = [&](const Progress &before) {
        if (purifier.copied()) {
            snapshot.filled();
        } else {
            const pk::idx cells = p.x.size(), rows = std::max<pk::idx>(1, cells >> 13);
            pk::parallel_for(team, rows, [&](pk::idx r) {
                const pk::idx a = cells * r / rows, b = cells * (r + 1) / rows;
                sw::stream_copy(room + a, xp + a, b - a);
            });
            snapshot.filled();
            saved.at = sweeps;
            if (sweeps > 0)
                for (std::size_t k = 0; k < n; ++k) saved.marg.push_back(purifier.marginal(k));
            saved.progress = before;
        }
        have_snapshot = true;
    };
    // Whether the next sweep (and the check fused with it) is proved unable
    // to raise a flag that numpy reports.
    auto clean_ahead = [&] {
        if (!lazy || unbounded) return false;
        if (!bound_known) {
            bound_known = true;
            sw::Extent e;
            // The smallest positive weight sum of a fibre (every axis's sums
            // were formed by the first check).
            double wsum_min = std::numeric_limits<double>::infinity();
            bool sums = true;
            for (std::size_t k = 0; k < n && p.wp != nullptr; ++k) {
                int f = 0;
                const std::vector<double> *d = purifier.weight_sums(k, f);
                if (d == nullptr) sums = false;
                else
                    for (const double v : *d)
                        if (std::isgreater(v, 0.0) && std::isless(v, wsum_min)) wsum_min = v;
            }
            unbounded = !sums || !purifier.extent(e) ||
                        !bound.start(e, p.wp != nullptr, wsum_min, p.x.size(), n);
            if (unbounded) return false;
        }
        unbounded = !bound.next_sweep();
        return !unbounded;
    };

    using clock = std::chrono::steady_clock;
    pyfunc::GilToggle gil;
    auto take_gil = [&] { gil.hold(); };

    bool failed = false, stalled = false, flagged = false, in_check = false, settled = false;
    // verbose's truth: True and False need no GIL (a driver's many short
    // calls on worker threads then take it once each, at the end); another
    // object is asked after the first check.
    int loud = verbose == Py_False ? 0 : verbose == Py_True ? 1 : -1;
    Progress progress;
    double m = 0;
    auto last_look = clock::now();

    // The checks and sweeps, without Python, until a step needs it: a
    // floating-point flag to look at, a measure to print, a look at signals
    // and stop requests, or the end.
    enum class Halt { check_flags, sweep_flags, look, converged, stuck };
    Halt halt = Halt::converged;
    int step_flags = 0;
    bool checked = false;  // m measures the current table and is not acted on yet
    bool looked = false;   // what Python does with that measure is done
    auto steps = [&] {
        for (;;) {
            bool raised = false;
            int flags = 0;
            if (!checked) {
                m = purifier.check(raised, flags);
                checked = true;
                looked = false;
                if (flags != 0) {
                    step_flags = flags;
                    halt = Halt::check_flags;
                    return;
                }
            }
            if (!looked && (loud != 0 || clock::now() - last_look >= kSignalInterval ||
                            tasks::stop_requested())) {
                halt = Halt::look;
                return;
            }
            checked = looked = false;
            const Progress before = progress;
            if (m < tol || progress.stalled(m)) {
                halt = m < tol ? Halt::converged : Halt::stuck;
                // The table as of the last check, written back before the GIL
                // is taken again.
                purifier.settle();
                release_buffer(p.x, xbuf);
                settled = true;
                return;
            }
            if (!have_snapshot && !clean_ahead()) save_table(before);
            if (purifier.can_fuse()) {
                // The sweep and the next check in one pass; flags of either
                // hand the sweep to numpy (take_over replays up to this check).
                m = purifier.sweep_and_check(raised, flags);
                checked = true;
            } else {
                flags = purifier.sweep();
            }
            if (flags != 0) {
                step_flags = flags;
                halt = Halt::sweep_flags;
                return;
            }
            ++sweeps;
        }
    };
    // Python's part of a measure (with the GIL): verbose's truth, the line
    // printed, signals, stop requests.  False when the call fails.
    auto look = [&] {
        looked = true;
        if (loud < 0) {
            loud = PyObject_IsTrue(verbose);
            if (loud < 0) return false;
        }
        if (loud) {
            py::object f = py::reinterpret_steal<py::object>(PyFloat_FromDouble(m));
            PyObject *r = f ? PyObject_CallOneArg(numpy_refs::get().print.ptr(), f.ptr()) : nullptr;
            if (r == nullptr) return false;
            Py_DECREF(r);
        }
        last_look = clock::now();
        if (PyErr_CheckSignals() != 0) return false;
        if (tasks::stop_requested()) {
            tasks::set_stopped_error();
            return false;
        }
        if (lazy && !unbounded && !have_snapshot) unbounded = under_reported();
        return true;
    };
    for (;;) {
        gil.release();
        steps();
        if (halt == Halt::converged) break;
        if (halt == Halt::stuck) {
            stalled = true;
            break;
        }
        take_gil();
        if (halt != Halt::look && fperror::numpy_reports(step_flags)) {
            flagged = true;
            in_check = halt == Halt::check_flags;
            break;
        }
        if (halt == Halt::sweep_flags) {
            ++sweeps;
            continue;
        }
        // (a measure whose flags numpy ignores is looked at at once, the GIL
        // being held)
        if (!look()) {
            failed = true;
            break;
        }
    }
    take_gil();
    if (flagged) {
        // The caller's table as it was; the fast loop's table is dropped.
        // (A flag in the first check: the table was only read.)
        if (!in_check || sweeps > 0) {
            if (!have_snapshot) throw std::logic_error("purifymd: a flag the bound ruled out");
            snapshot.restore(p.x);
        }
        StepMode::Kept kept = kept_sums(purifier, densities, p.x.shape);
        return take_over(p, mat, densities, tol_obj, verbose, loud, sweeps, in_check, saved, kept);
    }
    if (!settled) {
        pyfunc::ReleaseGil nogil;
        purifier.settle();
        release_buffer(p.x, xbuf);
    }
    if (failed) throw py::error_already_set();
    for (std::size_t k = 0; k < n; ++k)
        pk::scatter(purifier.marginal(k).data(), t[k].ndim, t[k].shape.data(),
                    t[k].strides.data(), t[k].data);
    if (stalled && tol > 0) warn_stalled(sweeps, py::float_(m), py::handle(tol_obj));
    return py::make_tuple(margs, py::handle(mat));
}

}  // namespace

PyObject *purifymd_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 5> a;
    if (!pyfunc::bind_args<5>("purifymd", {"mat", "marg_int_list", "densities", "tol", "verbose"},
                              2, args, nargs, kwnames, a))
        return nullptr;
    // marg_int_list is accepted and not read: every call starts from new
    // zero marginal tables.
    return pyfunc::guarded([&] {
        velmora::ArrayLikeArgs keep;
        keep(a[0], true);  // changed in place: a DataFrame is copied, never written to
        keep(a[2]);
        PyObject *densities = a[2] ? a[2] : Py_None;
        py::object tol = a[3] ? py::reinterpret_borrow<py::object>(a[3]) : py::float_(1e-5);
        PyObject *verbose = a[4] ? a[4] : Py_False;
        return probe::dispatch(
            "purifymd", probe_loop(a[0], densities, tol.ptr()),
            [&](LoopPlan &p) { return purify_loop(p, a[0], densities, tol.ptr(), verbose); },
            [&] { return literal_purifymd(a[0], densities, tol.ptr(), verbose); });
    });
}

}  // namespace purify
}  // namespace velmora
