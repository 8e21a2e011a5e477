// purifymd_once and check_md on the C++ sweep (core/sweep_fused.hpp): the
// probes of their arguments, the kernels run on a probe's plan, and the module
// functions, which fall back to the literal rendering (sweep_numpy.cpp)
// whenever a probe declines; the probes' pieces that purifymd's loop
// (sweep_loop.cpp) shares.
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

std::vector<pk::idx> without_axis(const std::vector<pk::idx> &shape, std::size_t k) {
    std::vector<pk::idx> s(shape);
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(k));
    return s;
}

}  // namespace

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


}  // namespace purify
}  // namespace velmora
