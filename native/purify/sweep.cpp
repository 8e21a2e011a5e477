// purifymd_once, check_md and purifymd on the C++ sweep (core/sweep_fused.hpp):
// the probes of their arguments, the kernels run on a probe's plan, and the
// module functions, which fall back to the literal rendering (sweep_numpy.cpp)
// whenever a probe declines.
//
// The fast paths take float64 value tables (exact, aligned ndarrays of native
// byte order, any strides, every extent >= 1) and densities of float64,
// integer or bool dtype of the table's shape; tables that share memory follow
// numpy's literal order of updates and so go to numpy.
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

// A value table the C++ sweep can work on in place.
bool fast_table(PyObject *obj, ArrayRef &out, bool write) {
    if (!inspect(obj, out) || out.elem != Elem::f64 || out.ndim < 1) return false;
    for (pk::idx s : out.shape)
        if (s < 1) return false;
    return !write || (out.writeable && out.distinct());
}

// Density table: float64, integers or booleans of the table's shape.
bool fast_densities(PyObject *obj, const ArrayRef &table, ArrayRef &out) {
    return inspect(obj, out) && out.shape == table.shape;
}

// density_buffer with the GIL released when it converts (a probe's last,
// pure check).
bool density_buffer_nogil(const ArrayRef &w, pk::Pages &buf, const double *&out) {
    if (w.elem == Elem::f64 && w.c_contiguous()) return density_buffer(w, buf, out);  // no work
    pyfunc::ReleaseGil nogil;
    return density_buffer(w, buf, out);
}

std::vector<pk::idx> without_axis(const std::vector<pk::idx> &shape, std::size_t k) {
    std::vector<pk::idx> s(shape);
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(k));
    return s;
}

}  // namespace

// zero_marginals(mat) for a table of the fast paths.  For a C-contiguous
// ndarray whose extents are all at least 2, np.zeros_like of each slice is
// a new C-ordered float64 array of zeros of the slice's shape, made here
// directly; any other layout goes through numpy.
py::list new_marginals(const ArrayRef &x, PyObject *mat) {
    if (!x.c_contiguous() || !numpy_refs::is_ndarray(mat)) return zero_marginals(mat);
    for (pk::idx s : x.shape)
        if (s < 2) return zero_marginals(mat);
    py::list out;
    for (std::size_t k = 0; k < static_cast<std::size_t>(x.ndim); ++k) {
        const std::vector<pk::idx> s = without_axis(x.shape, k);
        py::array_t<double> a(std::vector<py::ssize_t>(s.begin(), s.end()));
        std::memset(a.mutable_data(), 0, static_cast<std::size_t>(a.nbytes()));
        out.append(std::move(a));
    }
    return out;
}

// Densities as a contiguous double buffer: the array itself when it is a
// C-contiguous float64 array, else a converted copy in `buf`.  Integer
// weights are accepted only when every fibre sum is exact in double (and
// thus equal to numpy's integer sum); returns false otherwise.  Call without
// the GIL.
bool density_buffer(const ArrayRef &w, pk::Pages &buf, const double *&out) {
    if (w.elem == Elem::f64 && w.c_contiguous()) {
        out = reinterpret_cast<const double *>(w.data);
        return true;
    }
    double *d = buf.reserve(static_cast<std::size_t>(w.size()));
    const double bound = std::ldexp(1.0, 53) / static_cast<double>(w.size());
    const int nd = w.ndim;
    const pk::idx *sh = w.shape.data(), *st = w.strides.data();
    bool ok = true;
    switch (w.elem) {
    case Elem::f64: pk::gather<double>(w.data, nd, sh, st, d); break;
    case Elem::i8: ok = pk::gather_bounded<std::int8_t>(w.data, nd, sh, st, d, bound); break;
    case Elem::i16: ok = pk::gather_bounded<std::int16_t>(w.data, nd, sh, st, d, bound); break;
    case Elem::i32: ok = pk::gather_bounded<std::int32_t>(w.data, nd, sh, st, d, bound); break;
    case Elem::i64: ok = pk::gather_bounded<std::int64_t>(w.data, nd, sh, st, d, bound); break;
    case Elem::u8: ok = pk::gather_bounded<std::uint8_t>(w.data, nd, sh, st, d, bound); break;
    case Elem::u16: ok = pk::gather_bounded<std::uint16_t>(w.data, nd, sh, st, d, bound); break;
    case Elem::u32: ok = pk::gather_bounded<std::uint32_t>(w.data, nd, sh, st, d, bound); break;
    case Elem::u64: ok = pk::gather_bounded<std::uint64_t>(w.data, nd, sh, st, d, bound); break;
    case Elem::b1: pk::gather<std::uint8_t>(w.data, nd, sh, st, d); break;
    case Elem::f32: ok = false; break;  // not taken by inspect
    }
    out = d;
    return ok;
}

namespace {

// ---- purifymd_once -----------------------------------------------------------

struct OncePlan {
    pk::idx chunk = 0;  // numpy's reduction chunk (npchunk)
    ArrayRef x;
    std::vector<ArrayRef> t;  // the given marginal tables (none: new ones)
    ArrayRef w;
    pk::Pages wbuf;
    const double *wp = nullptr;
};

std::optional<OncePlan> probe_once(PyObject *mat, PyObject *marg_int_list, PyObject *densities) {
    OncePlan p;
    if (!npchunk::reduce_chunk(p.chunk)) return std::nullopt;
    if (!fast_table(mat, p.x, true) || !PyList_CheckExact(marg_int_list)) return std::nullopt;
    const auto n = static_cast<std::size_t>(p.x.ndim);
    const auto len = static_cast<std::size_t>(PyList_GET_SIZE(marg_int_list));
    if (len != 0 && len != n) return std::nullopt;
    p.t.resize(len);
    for (std::size_t k = 0; k < len; ++k) {
        PyObject *item = PyList_GET_ITEM(marg_int_list, static_cast<Py_ssize_t>(k));
        if (!inspect(item, p.t[k]) || p.t[k].elem != Elem::f64 || !p.t[k].writeable ||
            !p.t[k].distinct() || p.t[k].shape != without_axis(p.x.shape, k))
            return std::nullopt;
    }
    const bool weighted = densities != Py_None;
    if (weighted && !fast_densities(densities, p.x, p.w)) return std::nullopt;
    std::vector<pk::ByteRange> ranges{p.x.range()};
    for (const ArrayRef &a : p.t) ranges.push_back(a.range());
    if (weighted) ranges.push_back(p.w.range());
    for (std::size_t a = 0; a < ranges.size(); ++a)
        for (std::size_t b = a + 1; b < ranges.size(); ++b)
            if (ranges[a].overlaps(ranges[b])) return std::nullopt;
    if (weighted && !density_buffer_nogil(p.w, p.wbuf, p.wp)) return std::nullopt;
    return p;
}

// The sweep runs with the floating-point flags watched; when numpy would act
// on a raised flag the arrays are put back as they were and the sweep is
// done again fibre by fibre (careful_once), numpy redoing the fibres it
// reports on, or by the literal rendering where careful_once does not fit.
// In careful mode the fast attempt is skipped.
py::object sweep_once(OncePlan &p, PyObject *mat, PyObject *marg_int_list, PyObject *densities,
                      StepMode *mode) {
    const auto n = static_cast<std::size_t>(p.x.ndim);
    const pk::idx chunk = p.chunk;
    py::object margs = py::reinterpret_borrow<py::object>(marg_int_list);
    const bool given = !p.t.empty();
    if (!given) {
        margs = new_marginals(p.x, mat);
        p.t.resize(n);
        for (std::size_t k = 0; k < n; ++k)
            if (!inspect(PyList_GET_ITEM(margs.ptr(), static_cast<Py_ssize_t>(k)), p.t[k]))
                throw std::logic_error("purifymd_once: unexpected marginal table");
    }
    auto careful = [&] {
        bool reported = false;
        careful_once(p.x, p.t, p.wp, chunk, mat, margs, densities, reported,
                     mode ? &mode->first : nullptr, mode ? &mode->kept : nullptr,
                     mode ? &mode->pending : nullptr);
        if (mode) mode->careful = reported;
        return py::make_tuple(margs, py::handle(mat));
    };
    const bool fits = careful_once_fits(p.x, p.t);
    if (mode && mode->careful && fits) return careful();
    pk::Pages xbuf;
    std::vector<pk::Pages> tbuf(n);
    Snapshot xsnap;
    std::vector<Snapshot> tsnap(n);
    int flags = 0;
    {
        pyfunc::ReleaseGil nogil;
        std::vector<double *> tp(n);
        double *xp = table_buffer(p.x, xbuf);
        xsnap.take(p.x);
        for (std::size_t k = 0; k < n; ++k) {
            tp[k] = table_buffer(p.t[k], tbuf[k]);
            if (given) tsnap[k].take(p.t[k]);
        }
        flags = sw::sweep_table(xp, p.wp, p.x.shape, chunk, tp.data());
    }
    if (fperror::numpy_reports(flags)) {
        xsnap.restore(p.x);
        for (std::size_t k = 0; k < n; ++k) tsnap[k].restore(p.t[k]);
        if (fits) {
            if (!given)  // the new marginal tables back to zeros
                for (const ArrayRef &t : p.t)
                    std::memset(t.data, 0, static_cast<std::size_t>(t.size()) * sizeof(double));
            return careful();
        }
        if (mode) mode->careful = false;
        return literal_once(mat, marg_int_list, densities);
    }
    if (mode) mode->careful = false;
    release_buffer(p.x, xbuf);
    for (std::size_t k = 0; k < n; ++k) release_buffer(p.t[k], tbuf[k]);
    return py::make_tuple(margs, py::handle(mat));
}

// ---- check_md -----------------------------------------------------------------

struct CheckPlan {
    pk::idx chunk = 0;
    ArrayRef x, w;
    pk::Pages wbuf;
    const double *wp = nullptr;
};

std::optional<CheckPlan> probe_check(PyObject *mat, PyObject *densities) {
    CheckPlan p;
    if (!npchunk::reduce_chunk(p.chunk) || !fast_table(mat, p.x, false)) return std::nullopt;
    const bool weighted = densities != Py_None;
    if (weighted && !fast_densities(densities, p.x, p.w)) return std::nullopt;
    if (weighted && !density_buffer_nogil(p.w, p.wbuf, p.wp)) return std::nullopt;
    return p;
}

// The marginal table of axis 0 of the sweep that follows a check in the
// loop (StepMode::margs), as careful_check can use it; else nullptr.
const double *next_marginal(const StepMode *mode, const ArrayRef &x) {
    if (!mode || !mode->margs || !PyList_CheckExact(mode->margs) ||
        PyList_GET_SIZE(mode->margs) != x.ndim)
        return nullptr;
    ArrayRef t;
    if (!inspect(PyList_GET_ITEM(mode->margs, 0), t) || t.elem != Elem::f64 || !t.c_contiguous() ||
        t.shape != without_axis(x.shape, 0))
        return nullptr;
    return reinterpret_cast<const double *>(t.data);
}

py::object measure_object(double m, bool raised) {
    if (!raised) return py::float_(-std::numeric_limits<double>::infinity());
    return numpy_refs::get().float64_fn(m);
}

// When numpy would act on a flag the kernel raised, the check is done again
// fibre by fibre (careful_check), numpy redoing the fibres it reports on.
// In careful mode the fast attempt is skipped.
py::object check_plan(CheckPlan &p, PyObject *mat, PyObject *densities, StepMode *mode) {
    const pk::idx chunk = p.chunk;
    bool raised = false;
    double m = 0;
    int flags = 0;
    // The weight sums are kept from check to check only while the sweeps do
    // not write the densities: a table that shares their memory changes them.
    const bool kept_ok = mode && !(densities != Py_None && p.x.range().overlaps(p.w.range()));
    auto careful = [&] {
        bool reported = false;
        careful_check(p.x, p.wp, chunk, mat, densities, m, raised, reported,
                      mode ? &mode->first : nullptr, next_marginal(mode, p.x),
                      kept_ok ? &mode->kept : nullptr, mode ? &mode->pending : nullptr);
        if (mode) mode->careful = reported;
        return measure_object(m, raised);
    };
    if (mode && mode->careful) return careful();
    if (mode) settle_pending(mode->pending);
    {
        pyfunc::ReleaseGil nogil;
        pk::Pages xbuf;
        const double *xp = p.x.c_contiguous() ? reinterpret_cast<const double *>(p.x.data)
                                              : table_buffer(p.x, xbuf);
        m = sw::check_table(xp, p.wp, p.x.shape, chunk, raised, flags);
    }
    if (fperror::numpy_reports(flags)) return careful();
    if (mode) mode->careful = false;
    return measure_object(m, raised);
}

// ---- purifymd -----------------------------------------------------------------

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

py::object run_once(PyObject *mat, PyObject *marg_int_list, PyObject *densities, StepMode *mode) {
    struct Forget {  // what the check before found is good for this sweep only
        StepMode *mode;
        ~Forget() {
            if (mode) mode->first.table = nullptr;
        }
    } forget{mode};
    if (mode) settle_pending(mode->pending);  // (a check comes between sweeps)
    return probe::dispatch(
        "purifymd_once", probe_once(mat, marg_int_list, densities),
        [&](OncePlan &p) { return sweep_once(p, mat, marg_int_list, densities, mode); },
        [&] {
            if (mode) mode->careful = false;
            return literal_once(mat, marg_int_list, densities);
        });
}

py::object run_check(PyObject *mat, PyObject *densities, StepMode *mode) {
    if (mode) mode->first.table = nullptr;
    return probe::dispatch(
        "check_md", probe_check(mat, densities),
        [&](CheckPlan &p) { return check_plan(p, mat, densities, mode); },
        [&] {
            if (mode) {
                mode->careful = false;
                settle_pending(mode->pending);
            }
            return literal_check(mat, densities);
        });
}

PyObject *purifymd_once_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    std::array<PyObject *, 3> a;
    if (!pyfunc::bind_args<3>("purifymd_once", {"mat", "marg_int_list", "densities"}, 2, args,
                              nargs, kwnames, a))
        return nullptr;
    return pyfunc::guarded([&] {
        velmora::ArrayLikeArgs keep;
        keep(a[0], true);  // changed in place: a DataFrame is copied, never written to
        keep(a[2]);
        return run_once(a[0], a[1], a[2] ? a[2] : Py_None);
    });
}

PyObject *check_md_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 2> a;
    if (!pyfunc::bind_args<2>("check_md", {"mat", "densities"}, 1, args, nargs, kwnames, a))
        return nullptr;
    return pyfunc::guarded([&] {
        velmora::ArrayLikeArgs keep;
        keep(a[0]);
        keep(a[1]);
        return run_check(a[0], a[1] ? a[1] : Py_None);
    });
}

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
