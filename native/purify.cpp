// velmora.models.xgb2.purify: functional-ANOVA purification of effect tables.
//
// Functions are plain CPython builtins (see pyfunc.hpp); sweeps and checks run
// in the kernels of core/ with the GIL released.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fold_kernels.hpp"
#include "core/purify_kernels.hpp"
#include "pyfunc.hpp"

namespace py = pybind11;
using velmora::pyfunc::bind_args;
using velmora::pyfunc::guarded;

namespace {

// The module object (borrowed: it lives as long as the interpreter).
PyObject *g_module = nullptr;

// [region: task stop] the driver's tasks in worker threads
//
// Only the main thread sees signals, so a purification task running in a
// worker thread of this process (joblib's threading backend, an in-process
// Dask worker) goes on after its driver call was interrupted or its parallel
// run failed: joblib hands out no further tasks but leaves the running ones
// alone.  The driver then asks every running task to stop at its next sweep
// boundary (`stop_running_tasks`) and waits for them, so that no task keeps
// working for a call that has ended, nor runs on while the interpreter shuts
// down.  A stopped task raises RuntimeError (an Exception: a driver whose
// task was stopped reruns its tasks one after the other).  Tasks that run in
// the thread of a driver call (n_jobs=1, the sequential rerun) are never
// stopped this way: that thread is the caller's own.
namespace tasks {

struct Registry {
    std::mutex m;
    std::condition_variable done;
    std::uint64_t epoch = 0;                       // advanced by every stop request
    std::atomic<std::uint64_t> current{0};         // epoch, readable without the mutex
    std::map<std::uint64_t, std::size_t> running;  // running tasks by their start epoch
};

Registry &registry() {
    static Registry *r = new Registry();  // never destroyed: threads may outlive exit
    return *r;
}

thread_local bool t_in_task = false;
thread_local std::uint64_t t_epoch = 0;
thread_local int t_driving = 0;  // driver calls running in this thread

// Marks the calling thread as running a driver call.
class Driving {
public:
    Driving() { ++t_driving; }
    ~Driving() { --t_driving; }
    Driving(const Driving &) = delete;
    Driving &operator=(const Driving &) = delete;
};

// Marks the calling thread as running a stoppable task for the scope's
// lifetime (not in a thread that runs a driver call).
class Scope {
public:
    Scope() : outer_in_(t_in_task), outer_epoch_(t_epoch), active_(t_driving == 0) {
        t_in_task = active_;
        if (!active_) return;
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.m);
        epoch_ = r.epoch;
        ++r.running[epoch_];
        t_epoch = epoch_;
    }
    ~Scope() {
        if (active_) {
            Registry &r = registry();
            {
                std::lock_guard<std::mutex> lock(r.m);
                auto it = r.running.find(epoch_);
                if (it != r.running.end() && --it->second == 0) r.running.erase(it);
            }
            r.done.notify_all();
        }
        t_in_task = outer_in_;
        t_epoch = outer_epoch_;
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

private:
    bool outer_in_;
    std::uint64_t outer_epoch_;
    bool active_;
    std::uint64_t epoch_ = 0;
};

// True in a task that was asked to stop.  No GIL needed.
bool stop_requested() {
    return t_in_task && registry().current.load(std::memory_order_acquire) != t_epoch;
}

void set_stopped_error() {
    PyErr_SetString(PyExc_RuntimeError,
                    "purification task stopped: its driver's parallel run failed or was "
                    "interrupted");
}

// Asks the running tasks to stop and waits for them (at most kStopWait; GIL
// released while waiting).  False, with the error set, when a signal handler
// raised during the wait.
bool stop_running_tasks() {
    constexpr auto kStopWait = std::chrono::seconds(5);
    constexpr auto kSlice = std::chrono::milliseconds(50);
    Registry &r = registry();
    std::uint64_t e;
    {
        std::lock_guard<std::mutex> lock(r.m);
        if (r.running.empty()) return true;
        e = ++r.epoch;
        r.current.store(e, std::memory_order_release);
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    for (;;) {
        bool finished;
        {
            velmora::pyfunc::ReleaseGil nogil;
            std::unique_lock<std::mutex> lock(r.m);
            finished = r.done.wait_for(lock, kSlice, [&] {
                return r.running.empty() || r.running.begin()->first >= e;
            });
        }
        if (finished) return true;
        if (PyErr_CheckSignals() != 0) return false;
        if (std::chrono::steady_clock::now() >= deadline) return true;
    }
}

}  // namespace tasks

// [end region: task stop]

// [region: kernels] purifymd_once, check_md, purifymd

// Everything of this region lives in its own namespace; the module table
// below sees only the three entry points.
namespace kernels {

namespace pk = velmora::purify_kernels;

// Sweeps that purifymd runs past its lowest purity measure before it gives up:
// once the measure has reached no new minimum for this many consecutive
// sweeps it sits at the floating-point floor of the table (or the sweeps have
// stopped improving it) and further sweeps cannot bring it below `tol`.  With
// a positive `tol` that end is reported by a RuntimeWarning.  A tolerance of
// 0 or less (or NaN) asks for purification to the floor: the loop ends the
// same way, silently (a measure of exactly 0 is not below 0).  Runs whose
// measure keeps falling are never cut short.
constexpr long kStallSweeps = 50;

// Longest stretch without a look at pending signals while purifymd runs
// without the GIL.
constexpr auto kSignalInterval = std::chrono::milliseconds(20);

// numpy callables of the literal algorithm (references kept for the life of
// the process).
struct NumpyFns {
    py::object zeros_like, ones_like, average, sum, max, abs, ndenumerate, float64, print;
};

const NumpyFns &numpy_fns() {
    static NumpyFns *fns = nullptr;
    if (fns == nullptr) {
        py::module_ np = py::module_::import("numpy");
        auto *f = new NumpyFns{np.attr("zeros_like"), np.attr("ones_like"), np.attr("average"),
                               np.attr("sum"),        np.attr("max"),       np.attr("abs"),
                               np.attr("ndenumerate"), np.attr("float64"),
                               py::module_::import("builtins").attr("print")};
        fns = f;
    }
    return *fns;
}

// ---- the literal algorithm, through numpy (any input numpy accepts) --------

py::object checked(PyObject *obj) {
    if (obj == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

py::object full_slice() { return checked(PySlice_New(nullptr, nullptr, nullptr)); }

// The fibre index (i, p): the components of p with a full slice at place i.
py::object fibre_index(py::handle p, Py_ssize_t axis) {
    py::object idx = checked(PySequence_List(p.ptr()));
    if (PyList_Insert(idx.ptr(), axis, full_slice().ptr()) != 0) throw py::error_already_set();
    return checked(PyList_AsTuple(idx.ptr()));
}

// One zero marginal table per axis: zeros_like(mat[:, ..., 0, ..., :]).
py::list zero_marginals(py::handle mat) {
    const Py_ssize_t n = PyNumber_AsSsize_t(mat.attr("ndim").ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::list idx;
        for (Py_ssize_t k = 0; k < n; ++k) {
            if (k == i) idx.append(py::int_(0));
            else idx.append(full_slice());
        }
        out.append(numpy_fns().zeros_like(mat[py::tuple(idx)]));
    }
    return out;
}

bool truth(py::handle v) {
    const int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

py::object fibre_average(py::handle mat, py::handle densities, py::handle idx) {
    const NumpyFns &np = numpy_fns();
    if (!densities.is_none()) {
        py::object w = densities[idx];
        if (np.sum(w) > py::int_(0)) return np.average(mat[idx], py::arg("weights") = w);
    }
    return np.average(mat[idx]);
}

// T[p] += a (getitem, in-place add, setitem, as the statement does).
void add_at(py::handle t, py::handle p, py::handle a) {
    py::object cur = t[p];
    py::object sum = checked(PyNumber_InPlaceAdd(cur.ptr(), a.ptr()));
    if (PyObject_SetItem(t.ptr(), p.ptr(), sum.ptr()) != 0) throw py::error_already_set();
}

void subtract_at(py::handle mat, py::handle idx, py::handle a) {
    py::object cur = mat[idx];
    py::object diff = checked(PyNumber_InPlaceSubtract(cur.ptr(), a.ptr()));
    if (PyObject_SetItem(mat.ptr(), idx.ptr(), diff.ptr()) != 0) throw py::error_already_set();
}

// Positions p of a marginal table in row-major order (numpy ndenumerate).
template <class F>
void for_each_position(py::handle t, F &&f) {
    for (py::handle item : numpy_fns().ndenumerate(t))
        f(py::reinterpret_borrow<py::object>(item)[py::int_(0)]);
}

py::object literal_once(py::handle mat, py::handle marg_int_list, py::handle densities) {
    py::object margs = py::reinterpret_borrow<py::object>(marg_int_list);
    const Py_ssize_t len = PyObject_Length(margs.ptr());
    if (len < 0) throw py::error_already_set();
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

py::object literal_check(py::handle mat, py::handle densities) {
    const NumpyFns &np = numpy_fns();
    py::list margs = zero_marginals(mat);
    py::object measure = py::float_(-std::numeric_limits<double>::infinity());
    Py_ssize_t axis = 0;
    for (py::handle t : margs) {
        for_each_position(t, [&](py::object p) {
            py::object idx = fibre_index(p, axis);
            add_at(t, p, fibre_average(mat, densities, idx));
        });
        py::object v = np.max(np.abs(t));
        if (v > measure) measure = v;
        ++axis;
    }
    return measure;
}

// ---- fast path: float64 tables in C++ --------------------------------------

enum class Elem { f64, i8, i16, i32, i64, u8, u16, u32, u64, b1, other };

struct ArrayRef {
    py::object ref;  // keeps the array alive while the GIL is released
    char *data = nullptr;
    int ndim = 0;
    std::vector<pk::idx> shape, strides;
    Elem elem = Elem::other;
    bool writeable = false;

    pk::idx size() const { return pk::element_count(ndim, shape.data()); }
    pk::idx itemsize() const {
        switch (elem) {
        case Elem::i8: case Elem::u8: case Elem::b1: return 1;
        case Elem::i16: case Elem::u16: return 2;
        case Elem::i32: case Elem::u32: return 4;
        default: return 8;
        }
    }
    bool c_contiguous() const {
        return pk::is_c_contiguous(ndim, shape.data(), strides.data(), itemsize());
    }
    bool distinct() const {
        return pk::has_distinct_elements(ndim, shape.data(), strides.data(), itemsize());
    }
    pk::ByteRange range() const {
        return pk::byte_range(data, ndim, shape.data(), strides.data(), itemsize());
    }
};

// Exact numpy arrays, native byte order, aligned.  Anything else (subclasses,
// lists, other dtypes) returns false and goes to numpy.
bool inspect(PyObject *obj, ArrayRef &out) {
    auto &api = py::detail::npy_api::get();
    if (Py_TYPE(obj) != api.PyArray_Type_) return false;
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if ((a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0) return false;
    struct Candidate {
        py::dtype dt;
        Elem e;
    };
    static const Elem order[] = {Elem::f64, Elem::i64, Elem::i32, Elem::i16, Elem::i8, Elem::u64,
                                 Elem::u32, Elem::u16, Elem::u8,  Elem::b1};
    const py::dtype dts[] = {py::dtype::of<double>(),   py::dtype::of<std::int64_t>(),
                             py::dtype::of<std::int32_t>(), py::dtype::of<std::int16_t>(),
                             py::dtype::of<std::int8_t>(),  py::dtype::of<std::uint64_t>(),
                             py::dtype::of<std::uint32_t>(), py::dtype::of<std::uint16_t>(),
                             py::dtype::of<std::uint8_t>(), py::dtype::of<bool>()};
    py::dtype own = a.dtype();
    out.elem = Elem::other;
    for (std::size_t c = 0; c < sizeof(order) / sizeof(order[0]); ++c) {
        if (api.PyArray_EquivTypes_(own.ptr(), dts[c].ptr())) {
            out.elem = order[c];
            break;
        }
    }
    if (out.elem == Elem::other) return false;
    out.ref = a;
    out.data = static_cast<char *>(const_cast<void *>(a.data()));
    out.ndim = static_cast<int>(a.ndim());
    out.shape.assign(a.shape(), a.shape() + a.ndim());
    out.strides.assign(a.strides(), a.strides() + a.ndim());
    out.writeable = a.writeable();
    return true;
}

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

// Densities as a contiguous double buffer: the array itself when it is a
// C-contiguous float64 array, else a converted copy in `buf`.  Integer
// weights are accepted only when every fibre sum is exact in double (and
// thus equal to numpy's integer sum); returns false otherwise.  Call without
// the GIL.
bool density_buffer(const ArrayRef &w, std::vector<double> &buf, const double *&out) {
    if (w.elem == Elem::f64 && w.c_contiguous()) {
        out = reinterpret_cast<const double *>(w.data);
        return true;
    }
    buf.resize(static_cast<std::size_t>(w.size()));
    const double bound = std::ldexp(1.0, 53) / static_cast<double>(w.size());
    const int nd = w.ndim;
    const pk::idx *sh = w.shape.data(), *st = w.strides.data();
    double *d = buf.data();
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
    case Elem::other: ok = false; break;
    }
    out = d;
    return ok;
}

// A float64 array as a contiguous buffer: its own memory when C-contiguous,
// else a copy in `buf` (written back by `release_buffer`).
double *table_buffer(const ArrayRef &a, std::vector<double> &buf) {
    if (a.c_contiguous()) return reinterpret_cast<double *>(a.data);
    buf.resize(static_cast<std::size_t>(a.size()));
    pk::gather<double>(a.data, a.ndim, a.shape.data(), a.strides.data(), buf.data());
    return buf.data();
}

void release_buffer(const ArrayRef &a, const std::vector<double> &buf) {
    if (!a.c_contiguous())
        pk::scatter(buf.data(), a.ndim, a.shape.data(), a.strides.data(), a.data);
}

std::vector<pk::idx> without_axis(const std::vector<pk::idx> &shape, std::size_t k) {
    std::vector<pk::idx> s(shape);
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(k));
    return s;
}

py::object fast_once(PyObject *mat, PyObject *marg_int_list, PyObject *densities) {
    ArrayRef x;
    if (!fast_table(mat, x, true) || !PyList_CheckExact(marg_int_list)) return {};
    const auto n = static_cast<std::size_t>(x.ndim);
    const auto len = static_cast<std::size_t>(PyList_GET_SIZE(marg_int_list));
    if (len != 0 && len != n) return {};
    std::vector<ArrayRef> t(len);
    for (std::size_t k = 0; k < len; ++k) {
        PyObject *item = PyList_GET_ITEM(marg_int_list, static_cast<Py_ssize_t>(k));
        if (!inspect(item, t[k]) || t[k].elem != Elem::f64 || !t[k].writeable ||
            !t[k].distinct() || t[k].shape != without_axis(x.shape, k))
            return {};
    }
    const bool weighted = densities != Py_None;
    ArrayRef w;
    if (weighted && !fast_densities(densities, x, w)) return {};
    // Tables that share memory follow the literal order of updates in numpy.
    std::vector<pk::ByteRange> ranges{x.range()};
    for (const ArrayRef &a : t) ranges.push_back(a.range());
    if (weighted) ranges.push_back(w.range());
    for (std::size_t a = 0; a < ranges.size(); ++a)
        for (std::size_t b = a + 1; b < ranges.size(); ++b)
            if (ranges[a].overlaps(ranges[b])) return {};

    std::vector<double> wbuf;
    const double *wp = nullptr;
    if (weighted) {
        bool ok;
        {
            velmora::pyfunc::ReleaseGil nogil;
            ok = density_buffer(w, wbuf, wp);
        }
        if (!ok) return {};
    }
    py::object margs = py::reinterpret_borrow<py::object>(marg_int_list);
    if (len == 0) {
        margs = zero_marginals(mat);
        t.resize(n);
        for (std::size_t k = 0; k < n; ++k)
            if (!inspect(PyList_GET_ITEM(margs.ptr(), static_cast<Py_ssize_t>(k)), t[k]))
                throw std::logic_error("purifymd_once: unexpected marginal table");
    }
    {
        velmora::pyfunc::ReleaseGil nogil;
        std::vector<double> xbuf;
        std::vector<std::vector<double>> tbuf(n);
        std::vector<double *> tp(n);
        double *xp = table_buffer(x, xbuf);
        for (std::size_t k = 0; k < n; ++k) tp[k] = table_buffer(t[k], tbuf[k]);
        pk::sweep_table(xp, wp, x.shape, tp.data());
        release_buffer(x, xbuf);
        for (std::size_t k = 0; k < n; ++k) release_buffer(t[k], tbuf[k]);
    }
    return py::make_tuple(margs, py::handle(mat));
}

py::object measure_object(double m, bool raised) {
    if (!raised) return py::float_(-std::numeric_limits<double>::infinity());
    return numpy_fns().float64(m);
}

py::object fast_check(PyObject *mat, PyObject *densities) {
    ArrayRef x, w;
    if (!fast_table(mat, x, false)) return {};
    const bool weighted = densities != Py_None;
    if (weighted && !fast_densities(densities, x, w)) return {};
    bool ok = true, raised = false;
    double m = 0;
    {
        velmora::pyfunc::ReleaseGil nogil;
        std::vector<double> wbuf, xbuf;
        const double *wp = nullptr;
        if (weighted) ok = density_buffer(w, wbuf, wp);
        if (ok) {
            const double *xp = x.c_contiguous() ? reinterpret_cast<const double *>(x.data)
                                                : table_buffer(x, xbuf);
            m = pk::check_table(xp, wp, x.shape, raised);
        }
    }
    if (!ok) return {};
    return measure_object(m, raised);
}

py::object run_once(PyObject *mat, PyObject *marg_int_list, PyObject *densities) {
    py::object r = fast_once(mat, marg_int_list, densities);
    return r ? r : literal_once(mat, marg_int_list, densities);
}

py::object run_check(PyObject *mat, PyObject *densities) {
    py::object r = fast_check(mat, densities);
    return r ? r : literal_check(mat, densities);
}

// ---- purifymd ---------------------------------------------------------------

// `tol` as a double when comparing against it is plain double comparison.
bool plain_tol(PyObject *tol, double &out) {
    if (PyFloat_CheckExact(tol) || Py_TYPE(tol) == reinterpret_cast<PyTypeObject *>(
                                                       numpy_fns().float64.ptr())) {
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

void print_measure(py::handle m) {
    numpy_fns().print(checked(PyNumber_Float(m.ptr())));
}

void warn_stalled(long sweeps, py::handle m, py::handle tol) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "purifymd stopped after %ld sweeps: the purity measure %S has reached no "
                         "new minimum in %ld consecutive sweeps and is still not below tol=%S",
                         sweeps, m.ptr(), kStallSweeps, tol.ptr()) != 0)
        throw py::error_already_set();
}

// The loop through the module's own check_md / purifymd_once, for value
// tables or tolerances the fast loop does not take.  Same stopping rules.
py::object literal_purifymd(PyObject *mat_in, PyObject *densities, PyObject *tol,
                            PyObject *verbose) {
    py::object mat = py::reinterpret_borrow<py::object>(mat_in);
    py::object dens = py::reinterpret_borrow<py::object>(densities);
    if (dens.is_none()) dens = numpy_fns().ones_like(mat);
    py::object margs = zero_marginals(mat);
    py::object best;
    long stall = 0, sweeps = 0;
    int loud = -1;
    for (;;) {
        py::object m = run_check(mat.ptr(), dens.ptr());
        if (loud < 0) loud = truth(verbose) ? 1 : 0;
        if (loud) print_measure(m);
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (tasks::stop_requested()) {
            tasks::set_stopped_error();
            throw py::error_already_set();
        }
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
        if (lower) {
            best = m;
            stall = 0;
        } else if (++stall >= kStallSweeps) {
            py::int_ zero(0);
            const int positive = PyObject_RichCompareBool(tol, zero.ptr(), Py_GT);
            if (positive < 0) PyErr_Clear();
            if (positive == 1) warn_stalled(sweeps, m, tol);
            break;
        }
        py::object r = run_once(mat.ptr(), margs.ptr(), dens.ptr());
        margs = r[py::int_(0)];
        mat = r[py::int_(1)];
        ++sweeps;
    }
    return py::make_tuple(margs, mat);
}

py::object fast_purifymd(PyObject *mat, PyObject *densities, PyObject *tol_obj,
                         PyObject *verbose) {
    ArrayRef x, w;
    double tol = 0;
    if (!fast_table(mat, x, true) || !plain_tol(tol_obj, tol)) return {};
    const bool weighted = densities != Py_None;
    if (weighted && (!fast_densities(densities, x, w) || x.range().overlaps(w.range())))
        return {};
    std::vector<double> wbuf;
    const double *wp = nullptr;
    if (weighted) {
        bool ok;
        {
            velmora::pyfunc::ReleaseGil nogil;
            ok = density_buffer(w, wbuf, wp);
        }
        if (!ok) return {};
    }
    // Densities omitted: ones, whose weighted means are the plain means.
    py::list margs = zero_marginals(mat);
    const auto n = static_cast<std::size_t>(x.ndim);
    std::vector<ArrayRef> t(n);
    for (std::size_t k = 0; k < n; ++k)
        if (!inspect(PyList_GET_ITEM(margs.ptr(), static_cast<Py_ssize_t>(k)), t[k]))
            throw std::logic_error("purifymd: unexpected marginal table");

    std::vector<double> xbuf;
    double *xp = table_buffer(x, xbuf);
    pk::Purifier purifier(xp, wp, x.shape);

    using clock = std::chrono::steady_clock;
    PyThreadState *saved = PyEval_SaveThread();
    auto take_gil = [&] {
        if (saved != nullptr) {
            velmora::pyfunc::restore_thread(saved);
            saved = nullptr;
        }
    };
    auto drop_gil = [&] {
        if (saved == nullptr) saved = PyEval_SaveThread();
    };

    bool failed = false, stalled = false, have_best = false;
    int loud = -1;
    long stall = 0, sweeps = 0;
    double best = 0, m = 0;
    auto last_look = clock::now();
    for (;;) {
        bool raised = false;
        m = purifier.check(raised);
        if (loud < 0) {
            take_gil();
            loud = PyObject_IsTrue(verbose);
            if (loud < 0) {
                failed = true;
                break;
            }
        }
        if (loud) {
            take_gil();
            py::object f = py::reinterpret_steal<py::object>(PyFloat_FromDouble(m));
            PyObject *r = f ? PyObject_CallOneArg(numpy_fns().print.ptr(), f.ptr()) : nullptr;
            if (r == nullptr) {
                failed = true;
                break;
            }
            Py_DECREF(r);
        }
        const auto now = clock::now();
        if (saved == nullptr || now - last_look >= kSignalInterval) {
            take_gil();
            last_look = now;
            if (PyErr_CheckSignals() != 0) {
                failed = true;
                break;
            }
        }
        if (tasks::stop_requested()) {
            take_gil();
            tasks::set_stopped_error();
            failed = true;
            break;
        }
        drop_gil();
        if (m < tol) break;
        if (!have_best || m < best) {
            best = m;
            have_best = true;
            stall = 0;
        } else if (++stall >= kStallSweeps) {
            stalled = true;
            break;
        }
        purifier.sweep();
        ++sweeps;
    }
    // The table as of the last check: settled and written back on every exit.
    purifier.settle();
    if (saved != nullptr) {
        release_buffer(x, xbuf);
        take_gil();
    } else {
        release_buffer(x, xbuf);
    }
    if (failed) throw py::error_already_set();
    for (std::size_t k = 0; k < n; ++k)
        pk::scatter(purifier.marginal(k).data(), t[k].ndim, t[k].shape.data(),
                    t[k].strides.data(), t[k].data);
    if (stalled && tol > 0) warn_stalled(sweeps, py::float_(m), py::handle(tol_obj));
    return py::make_tuple(margs, py::handle(mat));
}

PyObject *purifymd_once_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    std::array<PyObject *, 3> a;
    if (!bind_args<3>("purifymd_once", {"mat", "marg_int_list", "densities"}, 2, args, nargs,
                      kwnames, a))
        return nullptr;
    return guarded([&] { return run_once(a[0], a[1], a[2] ? a[2] : Py_None); });
}

PyObject *check_md_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 2> a;
    if (!bind_args<2>("check_md", {"mat", "densities"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&] { return run_check(a[0], a[1] ? a[1] : Py_None); });
}

PyObject *purifymd_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 5> a;
    if (!bind_args<5>("purifymd", {"mat", "marg_int_list", "densities", "tol", "verbose"}, 2, args,
                      nargs, kwnames, a))
        return nullptr;
    // marg_int_list is accepted and not read: every call starts from new
    // zero marginal tables.
    return guarded([&] {
        PyObject *densities = a[2] ? a[2] : Py_None;
        py::object tol = a[3] ? py::reinterpret_borrow<py::object>(a[3]) : py::float_(1e-5);
        PyObject *verbose = a[4] ? a[4] : Py_False;
        py::object r = fast_purifymd(a[0], densities, tol.ptr(), verbose);
        return r ? r : literal_purifymd(a[0], densities, tol.ptr(), verbose);
    });
}

}  // namespace kernels

using kernels::check_md_impl;
using kernels::purifymd_impl;
using kernels::purifymd_once_impl;

// [end region: kernels]

// [region: driver] purify_interactions

// ---------------------------------------------------------------------------
// Small CPython helpers

// The module-level binding `name`, looked up at call time like a global of a
// Python function body; NameError when it is not bound.
py::object module_global(const char *name) {
    PyObject *dict = PyModule_GetDict(g_module);  // borrowed
    PyObject *v = PyDict_GetItemString(dict, name);
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// `first, second = obj`, with Python's errors.
std::pair<py::object, py::object> unpack2(py::handle obj) {
    if (PyTuple_CheckExact(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == 2) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), 1))};
    }
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object",
                         Py_TYPE(obj.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object out[2];
    for (int k = 0; k < 2; ++k) {
        PyObject *v = PyIter_Next(it);
        if (v == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
            throw py::error_already_set();
        }
        out[k] = py::reinterpret_steal<py::object>(v);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(out[0]), std::move(out[1])};
}

// len(obj).
Py_ssize_t length(py::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Python truth value, raising what bool() raises.
bool truth(py::handle obj) {
    const int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// `a < b` (or another comparison) as a Python truth value.
bool compare(py::handle a, py::handle b, int op) {
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    if (!r) throw py::error_already_set();
    return truth(r);
}

// Binds the arguments of a tp_call/tp_new style call (tuple and dict) with
// the CPython-style errors of bind_args.
template <std::size_t N>
bool bind_tuple_args(const char *fname, const std::array<const char *, N> &names,
                     std::size_t nreq, PyObject *args, PyObject *kwargs,
                     std::array<PyObject *, N> &out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<PyObject *> stack(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i)
        stack[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    py::object kwnames;
    if (nkw > 0) {
        kwnames = py::reinterpret_steal<py::object>(PyTuple_New(nkw));
        if (!kwnames) return false;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.ptr(), k, key);
            stack[static_cast<std::size_t>(nargs + k)] = value;
            ++k;
        }
    }
    return bind_args<N>(fname, names, nreq, stack.data(), nargs,
                        nkw > 0 ? kwnames.ptr() : nullptr, out);
}

// ---------------------------------------------------------------------------
// The per-parent worker `parallel_purify`
//
// One instance per driver call, carrying that call's tolerance.  Called with a
// parent item record it purifies a copy of the record's value table with the
// module-level purifymd and returns (marginal list, purified table); the
// record is only read.  Instances present themselves like the nested function
// they stand for (__name__, __qualname__, __signature__, one argument
// `parent_item`) and pickle by tolerance through the package's
// _rebuild_parallel_purify, so process-based and distributed joblib backends
// can ship them.  The type is not bound in this module: the package keeps it
// as `_parallel_purify_type`.

struct WorkerObject {
    PyObject_HEAD
    PyObject *tol;
};

PyTypeObject *g_worker_type = nullptr;  // strong reference, for the interpreter's lifetime

py::object new_worker(py::handle tol) {
    PyObject *self = g_worker_type->tp_alloc(g_worker_type, 0);
    if (self == nullptr) throw py::error_already_set();
    reinterpret_cast<WorkerObject *>(self)->tol = tol.inc_ref().ptr();
    return py::reinterpret_steal<py::object>(self);
}

PyObject *worker_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    std::array<PyObject *, 1> a;
    if (!bind_tuple_args<1>("parallel_purify", {"tol"}, 1, args, kwargs, a)) return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    Py_INCREF(a[0]);
    reinterpret_cast<WorkerObject *>(self)->tol = a[0];
    return self;
}

int worker_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<WorkerObject *>(self)->tol);
    Py_VISIT(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    return 0;
}

int worker_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<WorkerObject *>(self)->tol);
    return 0;
}

void worker_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    worker_clear(self);
    tp->tp_free(self);
    Py_DECREF(reinterpret_cast<PyObject *>(tp));
}

// One parent: purifymd(copy.copy(parent_item["value_table"]), marg_int_list=[],
// tol=tol, densities=parent_item["density"]) as (marginal list, table).
// `scope()` opens the stoppable scope around the purification (or not).
template <class Scope>
py::object purify_parent(PyObject *tol, py::handle parent_item, Scope scope) {
    py::object purifymd = module_global("purifymd");
    py::object copy_fn = module_global("copy").attr("copy");
    py::object table = copy_fn(parent_item["value_table"]);
    py::list marg;
    py::object densities = parent_item["density"];
    auto running = scope();
    py::object result = purifymd(table, py::arg("marg_int_list") = marg,
                                 py::arg("tol") = py::handle(tol),
                                 py::arg("densities") = densities);
    auto parts = unpack2(result);
    return py::make_tuple(parts.first, parts.second);
}

PyObject *worker_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    std::array<PyObject *, 1> a;
    if (!bind_tuple_args<1>("parallel_purify", {"parent_item"}, 1, args, kwargs, a))
        return nullptr;
    PyObject *tol = reinterpret_cast<WorkerObject *>(self)->tol;
    return guarded([&]() -> py::object {
        return purify_parent(tol, a[0], [] { return std::make_unique<tasks::Scope>(); });
    });
}

PyObject *batch_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    std::array<PyObject *, 1> a;
    if (!bind_tuple_args<1>("purify_batch", {"parent_items"}, 1, args, kwargs, a))
        return nullptr;
    PyObject *tol = reinterpret_cast<WorkerObject *>(self)->tol;
    return guarded([&]() -> py::object {
        // One stoppable scope for the whole batch: a stop request also ends
        // the batch between two parents.
        tasks::Scope running;
        py::list out;
        for (py::handle parent_item : py::reinterpret_borrow<py::object>(a[0])) {
            if (tasks::stop_requested()) {
                tasks::set_stopped_error();
                throw py::error_already_set();
            }
            out.append(purify_parent(tol, parent_item, [] { return nullptr; }));
        }
        return std::move(out);
    });
}

PyObject *worker_reduce(PyObject *self, PyObject *) {
    PyObject *tol = reinterpret_cast<WorkerObject *>(self)->tol;
    return guarded([&]() -> py::object {
        py::object rebuild =
            py::module_::import("velmora.models.xgb2").attr("_rebuild_parallel_purify");
        return py::make_tuple(rebuild, py::make_tuple(py::handle(tol)));
    });
}

PyObject *batch_reduce(PyObject *self, PyObject *) {
    PyObject *tol = reinterpret_cast<WorkerObject *>(self)->tol;
    return guarded([&]() -> py::object {
        py::object rebuild =
            py::module_::import("velmora.models.xgb2").attr("_rebuild_purify_batch");
        return py::make_tuple(rebuild, py::make_tuple(py::handle(tol)));
    });
}

PyMethodDef g_batch_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(batch_reduce)),
     METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject *g_batch_type = nullptr;  // strong reference, for the interpreter's lifetime

py::object new_batch(py::handle tol) {
    PyObject *self = g_batch_type->tp_alloc(g_batch_type, 0);
    if (self == nullptr) throw py::error_already_set();
    reinterpret_cast<WorkerObject *>(self)->tol = tol.inc_ref().ptr();
    return py::reinterpret_steal<py::object>(self);
}

PyObject *worker_name(PyObject *, void *) { return PyUnicode_FromString("parallel_purify"); }

PyObject *worker_qualname(PyObject *, void *) {
    return PyUnicode_FromString("purify_interactions.<locals>.parallel_purify");
}

PyObject *worker_signature(PyObject *, void *) {
    return guarded([]() -> py::object {
        py::module_ inspect = py::module_::import("inspect");
        py::object param = inspect.attr("Parameter");
        return inspect.attr("Signature")(py::make_tuple(
            param("parent_item", param.attr("POSITIONAL_OR_KEYWORD"))));
    });
}

PyGetSetDef g_worker_getset[] = {
    {"__name__", worker_name, nullptr, nullptr, nullptr},
    {"__qualname__", worker_qualname, nullptr, nullptr, nullptr},
    {"__signature__", worker_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef g_worker_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(worker_reduce)),
     METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

template <class F>
void *slot_fn(F *f) {
    return reinterpret_cast<void *>(reinterpret_cast<void (*)(void)>(f));
}

// Creates the worker type and hands it to the package (see its __init__).
void init_driver() {
    static PyType_Slot slots[] = {
        {Py_tp_new, slot_fn(worker_new)},
        {Py_tp_dealloc, slot_fn(worker_dealloc)},
        {Py_tp_traverse, slot_fn(worker_traverse)},
        {Py_tp_clear, slot_fn(worker_clear)},
        {Py_tp_call, slot_fn(worker_call)},
        {Py_tp_getset, static_cast<void *>(g_worker_getset)},
        {Py_tp_methods, static_cast<void *>(g_worker_methods)},
        {0, nullptr}};
    static PyType_Spec spec = {"velmora.models.xgb2.purify.parallel_purify",
                               static_cast<int>(sizeof(WorkerObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    PyObject *type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    g_worker_type = reinterpret_cast<PyTypeObject *>(type);
    py::module_::import("velmora.models.xgb2").attr("_parallel_purify_type") =
        py::handle(type);

    // The task of a batch of parents: purify_batch(tol)(parent_items) gives
    // the list of their purification results.
    static PyType_Slot batch_slots[] = {
        {Py_tp_new, slot_fn(worker_new)},
        {Py_tp_dealloc, slot_fn(worker_dealloc)},
        {Py_tp_traverse, slot_fn(worker_traverse)},
        {Py_tp_clear, slot_fn(worker_clear)},
        {Py_tp_call, slot_fn(batch_call)},
        {Py_tp_methods, static_cast<void *>(g_batch_methods)},
        {0, nullptr}};
    static PyType_Spec batch_spec = {"velmora.models.xgb2.purify.purify_batch",
                                     static_cast<int>(sizeof(WorkerObject)), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, batch_slots};
    PyObject *batch = PyType_FromSpec(&batch_spec);
    if (batch == nullptr) throw py::error_already_set();
    g_batch_type = reinterpret_cast<PyTypeObject *>(batch);
    py::module_::import("velmora.models.xgb2").attr("_purify_batch_type") = py::handle(batch);
}

// ---------------------------------------------------------------------------
// Folding of a marginal table into the child record of its sub-effect

// Fine cell counts of columns of x (see fold_kernels.hpp), made once per
// driver call: every one-feature cell count table on a grid made of known
// edges is then a few prefix-sum differences.
struct ColumnCache {
    std::unordered_map<Py_ssize_t, velmora::fold::FineCounts> fine;
    bool prepared = false;
};

// What the folding of one driver call works with: the call's arguments, the
// numpy functions and slices it uses (fetched once per call) and the column
// cache of the fast path.
struct FoldContext {
    py::object np, unique, hstack, digitize, repeat, histogramdd, ix_, transpose, array, float64;
    py::object inner, tail, head, all;  // [1:-1], [1:], [:-1], [:]
    py::handle x, xmin, xmax, weighted, right_inclusive, child_item_all, parent_item_all;
    ColumnCache columns;
};

py::object make_slice(PyObject *start, PyObject *stop) {
    PyObject *s = PySlice_New(start, stop, nullptr);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

void init_context(FoldContext &c) {
    c.np = module_global("np");
    c.unique = c.np.attr("unique");
    c.hstack = c.np.attr("hstack");
    c.digitize = c.np.attr("digitize");
    c.repeat = c.np.attr("repeat");
    c.histogramdd = c.np.attr("histogramdd");
    c.ix_ = c.np.attr("ix_");
    c.transpose = c.np.attr("transpose");
    c.array = c.np.attr("array");
    c.float64 = c.np.attr("float64");
    py::int_ one(1), minus_one(-1);
    c.inner = make_slice(one.ptr(), minus_one.ptr());
    c.tail = make_slice(one.ptr(), nullptr);
    c.head = make_slice(nullptr, minus_one.ptr());
    c.all = make_slice(nullptr, nullptr);
}

py::object item(py::handle obj, py::handle key) {
    PyObject *r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object item(py::handle obj, Py_ssize_t i) { return item(obj, py::int_(i)); }

// Density table of the grid `splits` over the features `fidx_sub`: cell counts
// of x when weighted, else cell volumes inside [xmin, xmax].
py::object density_table(FoldContext &c, py::handle fidx_sub, py::handle splits) {
    const Py_ssize_t m = length(fidx_sub);
    if (truth(c.weighted)) {
        if (m == 0) {
            // A grid without axes has one cell, holding every row.
            py::object rows = item(c.x.attr("shape"), 0);
            return c.array(rows, py::arg("dtype") = c.float64);
        }
        py::object cols = item(c.x, py::make_tuple(c.all, fidx_sub));
        return item(c.histogramdd(cols, py::arg("bins") = splits), 0);
    }
    py::object density = py::int_(1);
    py::list lenlist;
    for (Py_ssize_t d = 0; d < m; ++d) {
        py::object f = item(fidx_sub, d);
        py::list parts;
        parts.append(item(c.xmin, f));
        parts.append(item(item(splits, d), c.inner));
        parts.append(item(c.xmax, f));
        py::object grid = c.hstack(parts);
        lenlist.append(item(grid, c.tail) - item(grid, c.head));
    }
    py::object axes = c.ix_(*lenlist);
    for (py::handle widths : axes) density = density * widths;
    return density;
}

// Positions in `merged` of the edges of `split`.
py::object index_map(FoldContext &c, py::handle split, py::handle merged) {
    py::object merged_inner = item(merged, c.inner);
    py::list parts;
    parts.append(py::int_(0));
    parts.append(c.digitize(item(split, c.inner), py::arg("bins") = merged_inner));
    parts.append(py::int_(py::len(merged_inner) + 1));
    return c.hstack(parts);
}

py::object repeats(FoldContext &c, py::handle idx) {
    return item(idx, c.tail) - item(idx, c.head);
}

// ---------------------------------------------------------------------------
// Fast paths of the folding, for the common well-formed records: float64
// ndarrays, split arrays with strictly increasing edges, float bounds.  They
// give exactly what the numpy calls give; anything else takes the numpy path.
// The checks never raise: an input they cannot vouch for means numpy.

namespace fk = velmora::fold;

PyTypeObject *ndarray_type() {
    static PyObject *type = [] {
        py::object t = py::module_::import("numpy").attr("ndarray");
        return t.release().ptr();
    }();
    return reinterpret_cast<PyTypeObject *>(type);
}

// A float64 ndarray (exactly that type, native byte order) of `ndim` axes.
bool is_f64_array(py::handle obj, py::ssize_t ndim) {
    if (Py_TYPE(obj.ptr()) != ndarray_type()) return false;
    py::array arr = py::reinterpret_borrow<py::array>(obj);
    return arr.ndim() == ndim && arr.dtype().equal(py::dtype::of<double>());
}

fk::View vector_view(py::handle obj) {
    py::array arr = py::reinterpret_borrow<py::array>(obj);
    fk::View v;
    v.base = static_cast<const char *>(arr.data());
    v.stride = arr.strides(0);
    v.size = static_cast<std::size_t>(arr.shape(0));
    return v;
}

std::vector<double> to_vector(const fk::View &v) {
    std::vector<double> out(v.size);
    for (std::size_t i = 0; i < v.size; ++i) out[i] = v[i];
    return out;
}

fk::View vector_view(const std::vector<double> &v) {
    fk::View out;
    out.base = reinterpret_cast<const char *>(v.data());
    out.stride = static_cast<std::ptrdiff_t>(sizeof(double));
    out.size = v.size();
    return out;
}

// `obj[i]` or a null object (error cleared).
py::object try_item(py::handle obj, Py_ssize_t i) {
    PyObject *k = PyLong_FromSsize_t(i);
    if (k == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    PyObject *r = PyObject_GetItem(obj.ptr(), k);
    Py_DECREF(k);
    if (r == nullptr) PyErr_Clear();
    return py::reinterpret_steal<py::object>(r);
}

// The plain edges of split array `obj`, or false.
bool plain_split(py::handle obj, fk::View &out) {
    if (!obj || !is_f64_array(obj, 1)) return false;
    out = vector_view(obj);
    return fk::plain_edges(out);
}

// An exact Python or numpy integer that numpy would take as a column index of
// a matrix with `ncols` columns; the column, made non-negative.
bool column_index(py::handle f, Py_ssize_t ncols, Py_ssize_t &col) {
    PyObject *o = f.ptr();
    if (PyBool_Check(o)) return false;
    if (!PyLong_Check(o)) {
        static PyObject *np_integer = [] {
            py::object t = py::module_::import("numpy").attr("integer");
            return t.release().ptr();
        }();
        const int is_int = PyObject_IsInstance(o, np_integer);
        if (is_int != 1) {
            if (is_int < 0) PyErr_Clear();
            return false;
        }
    }
    const Py_ssize_t v = PyNumber_AsSsize_t(o, nullptr);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (v < -ncols || v >= ncols) return false;
    col = v < 0 ? v + ncols : v;
    return true;
}

// Edges of split array `obj` (plain float64) appended to `out`.
void append_edges(PyObject *obj, std::vector<double> &out) {
    fk::View v;
    if (obj == nullptr || !plain_split(obj, v)) return;
    for (std::size_t i = 0; i < v.size; ++i) out.push_back(v[i]);
}

// Split array k of a plain dict record with `nfeat` features, and its column.
PyObject *record_split(PyObject *rec, Py_ssize_t nfeat, Py_ssize_t k, Py_ssize_t ncols,
                       Py_ssize_t &col) {
    if (!PyDict_CheckExact(rec)) return nullptr;
    PyObject *fidx = PyDict_GetItemString(rec, "fidx");
    PyObject *splits = PyDict_GetItemString(rec, "split_unique_list");
    if (fidx == nullptr || splits == nullptr) return nullptr;
    if (!(PyList_CheckExact(fidx) || PyTuple_CheckExact(fidx)) ||
        !(PyList_CheckExact(splits) || PyTuple_CheckExact(splits)))
        return nullptr;
    if (PySequence_Fast_GET_SIZE(fidx) != nfeat || PySequence_Fast_GET_SIZE(splits) <= k)
        return nullptr;
    if (!column_index(PySequence_Fast_GET_ITEM(fidx, k), ncols, col)) return nullptr;
    return PySequence_Fast_GET_ITEM(splits, k);
}

// The first time a one-feature count table is asked for: fine counts of every
// column that one-feature sub-effects of this call can ask for, on the union
// of the edges they can have: those of the two-feature parents and of the
// existing one-feature children (a side-effect-free look at plain dict
// records), and `grid` for column `wanted`.  Columns in parallel.
void prepare_columns(FoldContext &c, const py::array &x, Py_ssize_t wanted,
                     const std::vector<double> &grid) {
    ColumnCache &cache = c.columns;
    cache.prepared = true;
    const Py_ssize_t ncols = x.shape(1);
    std::unordered_map<Py_ssize_t, std::vector<double>> edges;
    edges[wanted] = grid;
    auto scan = [&](PyObject *records, Py_ssize_t nfeat) {
        if (!PyDict_CheckExact(records)) return;
        Py_ssize_t pos = 0;
        PyObject *key, *rec;
        while (PyDict_Next(records, &pos, &key, &rec)) {
            for (Py_ssize_t k = 0; k < nfeat; ++k) {
                Py_ssize_t col;
                PyObject *split = record_split(rec, nfeat, k, ncols, col);
                if (split != nullptr) append_edges(split, edges[col]);
            }
        }
    };
    scan(c.parent_item_all.ptr(), 2);
    scan(c.child_item_all.ptr(), 1);
    std::vector<Py_ssize_t> order;
    std::vector<std::vector<double>> unions;
    std::vector<fk::View> cols;
    for (auto &e : edges) {
        std::sort(e.second.begin(), e.second.end());
        e.second.erase(std::unique(e.second.begin(), e.second.end()), e.second.end());
        order.push_back(e.first);
        unions.push_back(std::move(e.second));
        fk::View v;
        v.base = static_cast<const char *>(x.data()) + e.first * x.strides(1);
        v.stride = x.strides(0);
        v.size = static_cast<std::size_t>(x.shape(0));
        cols.push_back(v);
    }
    std::vector<fk::FineCounts> fine(order.size());
    {
        velmora::pyfunc::ReleaseGil nogil;
        fk::fine_counts_columns(order.size(), cols.data(), unions.data(), fine.data());
    }
    for (std::size_t i = 0; i < order.size(); ++i) cache.fine[order[i]] = std::move(fine[i]);
}

// The density of the grid `edges` (m >= 1 axes, plain edges) over the
// features `fidx_sub`, or a null object when the inputs are not for the fast
// path (x not a float64 matrix, an odd feature index, a bound that is not a
// float).
py::object fast_density(FoldContext &c, py::handle fidx_sub,
                        const std::vector<std::vector<double>> &edges) {
    const std::size_t m = edges.size();
    const int weighted = PyObject_IsTrue(c.weighted.ptr());
    if (weighted < 0) {
        PyErr_Clear();
        return py::object();
    }
    std::vector<py::ssize_t> shape(m);
    for (std::size_t d = 0; d < m; ++d) shape[d] = static_cast<py::ssize_t>(edges[d].size() - 1);
    if (!weighted) {
        std::vector<std::vector<double>> widths(m);
        for (std::size_t d = 0; d < m; ++d) {
            py::object f = try_item(fidx_sub, static_cast<Py_ssize_t>(d));
            if (!f) return py::object();
            PyObject *lo = PyObject_GetItem(c.xmin.ptr(), f.ptr());
            if (lo == nullptr) {
                PyErr_Clear();
                return py::object();
            }
            py::object lo_o = py::reinterpret_steal<py::object>(lo);
            PyObject *hi = PyObject_GetItem(c.xmax.ptr(), f.ptr());
            if (hi == nullptr) {
                PyErr_Clear();
                return py::object();
            }
            py::object hi_o = py::reinterpret_steal<py::object>(hi);
            if (!PyFloat_Check(lo) || !PyFloat_Check(hi)) return py::object();
            widths[d] = fk::bounded_widths(vector_view(edges[d]), PyFloat_AS_DOUBLE(lo),
                                           PyFloat_AS_DOUBLE(hi));
        }
        py::array_t<double> out(shape);
        fk::volume_table(m, widths.data(), out.mutable_data());
        return std::move(out);
    }
    if (!is_f64_array(c.x, 2)) return py::object();
    py::array x = py::reinterpret_borrow<py::array>(c.x);
    const Py_ssize_t ncols = x.shape(1);
    std::vector<fk::View> cols(m);
    std::vector<Py_ssize_t> colidx(m);
    for (std::size_t d = 0; d < m; ++d) {
        py::object f = try_item(fidx_sub, static_cast<Py_ssize_t>(d));
        if (!f || !column_index(f, ncols, colidx[d])) return py::object();
        cols[d].base = static_cast<const char *>(x.data()) + colidx[d] * x.strides(1);
        cols[d].stride = x.strides(0);
        cols[d].size = static_cast<std::size_t>(x.shape(0));
    }
    py::array_t<double> out(shape);
    double *dst = out.mutable_data();
    if (m == 1) {
        ColumnCache &cache = c.columns;
        if (!cache.prepared) prepare_columns(c, x, colidx[0], edges[0]);
        auto it = cache.fine.find(colidx[0]);
        if (it != cache.fine.end() && fk::counts_from_fine(it->second, edges[0], dst))
            return std::move(out);
    }
    {
        velmora::pyfunc::ReleaseGil nogil;
        fk::counts_direct(m, cols.data(), cols[0].size, edges.data(), dst);
    }
    return std::move(out);
}

// Case A on the fast path: the child record under the key exists.  Returns
// false, having written nothing, when the inputs are not for the fast path.
bool fast_fold_existing(FoldContext &c, py::handle child, py::handle child_table,
                        py::handle child_splits, py::handle marg, py::handle splits_sub,
                        py::handle fidx_sub, Py_ssize_t m) {
    if (m < 1) return false;
    const auto mm = static_cast<std::size_t>(m);
    std::vector<fk::View> ps(mm), cs(mm);
    std::vector<py::object> keep;  // the split arrays viewed by ps and cs
    for (std::size_t d = 0; d < mm; ++d) {
        py::object p = try_item(splits_sub, static_cast<Py_ssize_t>(d));
        py::object q = try_item(child_splits, static_cast<Py_ssize_t>(d));
        if (!plain_split(p, ps[d]) || !plain_split(q, cs[d])) return false;
        keep.push_back(std::move(p));
        keep.push_back(std::move(q));
    }
    if (!is_f64_array(child_table, m) || !is_f64_array(marg, m)) return false;
    py::array ct = py::reinterpret_borrow<py::array>(child_table);
    py::array pt = py::reinterpret_borrow<py::array>(marg);
    for (std::size_t d = 0; d < mm; ++d) {
        const auto k = static_cast<py::ssize_t>(d);
        if (ct.shape(k) != static_cast<py::ssize_t>(cs[d].size - 1) ||
            pt.shape(k) != static_cast<py::ssize_t>(ps[d].size - 1))
            return false;
    }
    std::vector<std::vector<double>> merged(mm);
    std::vector<std::vector<std::size_t>> owner_c(mm), owner_p(mm);
    std::vector<std::size_t> shape(mm);
    std::vector<py::ssize_t> pyshape(mm);
    for (std::size_t d = 0; d < mm; ++d) {
        merged[d] = fk::merge_edges(ps[d], cs[d]);
        owner_c[d] = fk::cell_owner(cs[d], merged[d]);
        owner_p[d] = fk::cell_owner(ps[d], merged[d]);
        shape[d] = merged[d].size() - 1;
        pyshape[d] = static_cast<py::ssize_t>(shape[d]);
    }
    py::object density = fast_density(c, fidx_sub, merged);
    if (!density) return false;
    std::vector<std::ptrdiff_t> cst(ct.strides(), ct.strides() + m);
    std::vector<std::ptrdiff_t> pst(pt.strides(), pt.strides() + m);
    fk::Table ta{static_cast<const char *>(ct.data()), cst.data()};
    fk::Table tb{static_cast<const char *>(pt.data()), pst.data()};
    py::array_t<double> table(pyshape);
    fk::spread_add(mm, shape.data(), ta, owner_c.data(), tb, owner_p.data(), table.mutable_data());
    py::list splits_new;
    for (std::size_t d = 0; d < mm; ++d) {
        py::array_t<double> a(static_cast<py::ssize_t>(merged[d].size()));
        std::copy(merged[d].begin(), merged[d].end(), a.mutable_data());
        splits_new.append(a);
    }
    child["density"] = density;
    child["split_unique_list"] = splits_new;
    child["value_table"] = table;
    py::object get_predict_func = module_global("get_predict_func");
    child["predict_func"] = get_predict_func(child, c.right_inclusive);
    return true;
}

// The density of a new child record on the fast path, or a null object.
py::object fast_new_density(FoldContext &c, py::handle fidx_sub, py::handle splits_sub,
                            Py_ssize_t m) {
    if (m < 1) return py::object();
    const Py_ssize_t len = PyObject_Length(splits_sub.ptr());
    if (len != m) {
        if (len < 0) PyErr_Clear();
        return py::object();
    }
    std::vector<std::vector<double>> edges(static_cast<std::size_t>(m));
    for (Py_ssize_t d = 0; d < m; ++d) {
        py::object s = try_item(splits_sub, d);
        fk::View v;
        if (!plain_split(s, v)) return py::object();
        edges[static_cast<std::size_t>(d)] = to_vector(v);
    }
    return fast_density(c, fidx_sub, edges);
}

// Adds the marginal table `marg` (axes in the order of `fidx_sub`, split arrays
// `splits_sub`) to the child record under `key_sub`, creating it if needed.
void fold_child(FoldContext &c, py::handle key_sub, py::handle fidx_sub, py::object marg,
                py::handle splits_sub) {
    py::object get_predict_func;
    const int has = PySequence_Contains(c.child_item_all.ptr(), key_sub.ptr());
    if (has < 0) throw py::error_already_set();
    if (has) {
        py::object child = item(c.child_item_all, key_sub);
        py::object child_table = item(child, py::str("value_table"));
        py::object child_splits = item(child, py::str("split_unique_list"));
        const Py_ssize_t m = length(fidx_sub);
        if (fast_fold_existing(c, child, child_table, child_splits, marg, splits_sub, fidx_sub, m))
            return;
        py::list merged;
        for (Py_ssize_t d = 0; d < m; ++d) {
            py::list both;
            both.append(item(splits_sub, d));
            both.append(item(child_splits, d));
            merged.append(c.unique(c.hstack(both)));
        }
        std::vector<py::object> idx_child, idx_parent;
        for (Py_ssize_t d = 0; d < m; ++d) {
            py::object g = merged[static_cast<std::size_t>(d)];
            idx_child.push_back(index_map(c, item(child_splits, d), g));
            idx_parent.push_back(index_map(c, item(splits_sub, d), g));
        }
        for (Py_ssize_t d = 0; d < m; ++d) {
            const auto k = static_cast<std::size_t>(d);
            child_table = c.repeat(child_table, repeats(c, idx_child[k]), py::arg("axis") = d);
            marg = c.repeat(marg, repeats(c, idx_parent[k]), py::arg("axis") = d);
        }
        py::object density = density_table(c, fidx_sub, merged);
        py::object value_table = child_table + marg;
        child["density"] = density;
        child["split_unique_list"] = merged;
        child["value_table"] = value_table;
        get_predict_func = module_global("get_predict_func");
        child["predict_func"] = get_predict_func(child, c.right_inclusive);
        return;
    }
    py::object density = fast_new_density(c, fidx_sub, splits_sub, length(fidx_sub));
    if (!density) density = density_table(c, fidx_sub, splits_sub);
    py::dict child;
    child["fidx"] = fidx_sub;
    child["density"] = density;
    child["value_table"] = marg;
    child["value_vector"] = py::list();
    child["order_idx_list"] = py::list();
    child["split_unique_list"] = splits_sub;
    get_predict_func = module_global("get_predict_func");
    child["predict_func"] = get_predict_func(child, c.right_inclusive);
    if (PyObject_SetItem(c.child_item_all.ptr(), key_sub.ptr(), child.ptr()) < 0)
        throw py::error_already_set();
}

// sorted(set(values) - {values[i]}) as a list.
py::list sorted_without(py::handle values, py::handle drop) {
    py::object s = py::reinterpret_steal<py::object>(PySet_New(values.ptr()));
    if (!s) throw py::error_already_set();
    if (PySet_Discard(s.ptr(), drop.ptr()) < 0) throw py::error_already_set();
    py::list out = py::reinterpret_steal<py::list>(PySequence_List(s.ptr()));
    if (!out) throw py::error_already_set();
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
}

// ---------------------------------------------------------------------------
// The driver

// `from <module> import <names...>`, as the import statement does it.
std::vector<py::object> import_from(const char *module, std::initializer_list<const char *> names) {
    py::object import = py::module_::import("builtins").attr("__import__");
    py::tuple fromlist(names.size());
    std::size_t k = 0;
    for (const char *n : names) fromlist[k++] = py::str(n);
    py::object mod = import(module, py::handle(PyModule_GetDict(g_module)), py::none(), fromlist, 0);
    std::vector<py::object> out;
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
        if (v == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", n, module);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(v));
    }
    return out;
}

// How the parents are shared out: in the calling thread, or as batches of
// parent positions (ascending within a batch) of similar total cost.
struct Plan {
    bool inline_run = false;
    std::vector<std::vector<std::size_t>> batches;
};

// Work, in table cells, below which the purification runs in the calling
// thread (a few milliseconds: less than starting and feeding worker threads),
// and the least work of one batch task.
constexpr double kInlineCells = double(1 << 18);
constexpr double kBatchCells = double(1 << 15);

// True when the caller chose a joblib backend (parallel_config): the
// backend that joblib would pick then does not follow the preference.
bool caller_chose_backend() {
    try {
        py::object active = py::module_::import("joblib.parallel").attr("get_active_backend");
        py::object threads = active(py::arg("prefer") = "threads")[py::int_(0)];
        py::object processes = active(py::arg("prefer") = "processes")[py::int_(0)];
        return threads.get_type().is(processes.get_type());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;  // an unknown joblib: leave the choice to it
    }
}

// The cells of a parent's value table; 0 when they cannot be told without
// running the task (the task then reports what is wrong).
double parent_cells(py::handle parent_item) {
    PyObject *table = PyDict_Check(parent_item.ptr())
                          ? PyDict_GetItemString(parent_item.ptr(), "value_table")
                          : nullptr;
    if (table == nullptr || !py::isinstance<py::array>(table)) return 0.0;
    return static_cast<double>(py::reinterpret_borrow<py::array>(table).size());
}

Plan plan_run(py::handle parent_item_all, py::handle count_obj) {
    Plan plan;
    std::vector<double> cost;
    double total = 0.0;
    for (py::handle parent_item : parent_item_all.attr("values")()) {
        cost.push_back(std::max(1.0, parent_cells(parent_item)));
        total += cost.back();
    }
    long count = -1;
    if (PyLong_Check(count_obj.ptr())) {
        int overflow = 0;
        count = PyLong_AsLongAndOverflow(count_obj.ptr(), &overflow);
        if (overflow != 0 || (count == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            count = -1;
        }
    }
    const bool chosen = caller_chose_backend();
    if (!chosen && (count == 1 || total < kInlineCells || cost.size() <= 1)) {
        plan.inline_run = true;
        return plan;
    }
    // A worker count joblib rejects is handed on as it is (one batch per
    // parent then, as before); otherwise about one batch per worker.
    std::size_t nb = cost.size();
    if (count >= 1) {
        nb = std::min<std::size_t>(nb, static_cast<std::size_t>(count));
        if (!chosen)
            nb = std::min<std::size_t>(nb, static_cast<std::size_t>(std::max(1.0, total / kBatchCells)));
    }
    nb = std::max<std::size_t>(nb, 1);
    // Longest first onto the least loaded batch (ties: the lower batch).
    std::vector<std::size_t> order(cost.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t l, std::size_t r) { return cost[l] > cost[r]; });
    std::vector<double> load(nb, 0.0);
    plan.batches.assign(nb, {});
    for (std::size_t i : order) {
        const std::size_t b = static_cast<std::size_t>(
            std::min_element(load.begin(), load.end()) - load.begin());
        load[b] += cost[i];
        plan.batches[b].push_back(i);
    }
    for (auto &members : plan.batches) std::sort(members.begin(), members.end());
    plan.batches.erase(std::remove_if(plan.batches.begin(), plan.batches.end(),
                                      [](const std::vector<std::size_t> &m) { return m.empty(); }),
                       plan.batches.end());
    return plan;
}

py::object run_driver(const std::array<PyObject *, 10> &a) {
    tasks::Driving driving;
    auto arg = [&](std::size_t i, py::object dflt) {
        return a[i] != nullptr ? py::reinterpret_borrow<py::object>(a[i]) : std::move(dflt);
    };
    py::handle x(a[0]), parent_item_all(a[1]), child_item_all(a[2]), weighted(a[3]),
        feature_names(a[4]), xmin(a[5]), xmax(a[6]);
    py::object tol = arg(7, py::float_(1e-3));
    py::object right_inclusive = arg(8, py::bool_(false));
    py::object n_jobs = arg(9, py::int_(-1));

    // 1. joblib, imported when the driver runs.
    std::vector<py::object> jl = import_from("joblib", {"Parallel", "delayed", "cpu_count"});
    py::object &Parallel = jl[0], &delayed = jl[1], &cpu_count = jl[2];

    // 2. This call's worker.
    py::object parallel_purify = new_worker(tol);

    // 3. Worker count: one per CPU for -1, else int(n_jobs) capped by the CPUs.
    py::object count;
    if (compare(n_jobs, py::int_(-1), Py_EQ)) {
        count = cpu_count();
    } else {
        py::object cpus = cpu_count();
        PyObject *k = PyNumber_Long(n_jobs.ptr());
        if (k == nullptr) throw py::error_already_set();
        py::object wanted = py::reinterpret_steal<py::object>(k);
        count = compare(cpus, wanted, Py_LT) ? cpus : wanted;
    }

    // 4. One task per parent, in the parents' order.
    py::list delayed_funcs;
    for (py::handle parent_item : parent_item_all.attr("values")())
        delayed_funcs.append(delayed(parallel_purify)(parent_item));

    // 5. Run them; the purification releases the GIL, so threads are the
    // preferred workers unless the caller configured a joblib backend.  A
    // failed run is repeated once, one task after the other; interrupts and
    // exits are not failures to retry.
    // Tasks are batches of parents of similar total cost, a few per worker;
    // little work in all runs in the calling thread unless the caller chose
    // a joblib backend (which then receives the batches).
    py::object res;
    bool rerun = false;
    try {
        const Plan plan = plan_run(parent_item_all, count);
        if (plan.inline_run) {
            py::list out;
            for (py::handle parent_item : parent_item_all.attr("values")())
                out.append(parallel_purify(parent_item));
            res = std::move(out);
        } else {
            py::object batch_task = new_batch(tol);
            py::list parents(parent_item_all.attr("values")());
            py::list batch_funcs;
            for (const auto &members : plan.batches) {
                py::list items;
                for (std::size_t i : members) items.append(parents[i]);
                batch_funcs.append(delayed(batch_task)(items));
            }
            py::object runner = Parallel(py::arg("n_jobs") = count, py::arg("verbose") = 0,
                                         py::arg("prefer") = "threads");
            py::object outs = runner(batch_funcs);
            py::list ordered;
            for (std::size_t i = 0; i < parents.size(); ++i) ordered.append(py::none());
            std::size_t b = 0;
            for (py::handle out : outs) {
                const auto &members = plan.batches[b++];
                std::size_t k = 0;
                for (py::handle r : out) ordered[members[k++]] = r;
            }
            res = std::move(ordered);
        }
    } catch (py::error_already_set &e) {
        // Tasks left running in this process's worker threads stop at their
        // next sweep boundary; a further interrupt ends the wait for them.
        if (!tasks::stop_running_tasks()) throw py::error_already_set();
        if (!e.matches(PyExc_Exception)) throw;
        rerun = true;
    }
    if (rerun) res = Parallel(py::arg("n_jobs") = 1, py::arg("verbose") = 0)(delayed_funcs);

    // 6. Write back and fold, in the calling thread, in parent order.
    FoldContext c;
    init_context(c);
    c.parent_item_all = parent_item_all;
    c.x = x;
    c.xmin = xmin;
    c.xmax = xmax;
    c.weighted = weighted;
    c.right_inclusive = right_inclusive;
    c.child_item_all = child_item_all;
    const py::str sep(" x ");
    Py_ssize_t effect_idx = 0;
    for (py::handle parent_item : parent_item_all.attr("values")()) {
        auto result = unpack2(item(res, effect_idx));
        py::object &margs = result.first;
        py::object fidx = item(parent_item, py::str("fidx"));
        py::list key_list_all;
        for (py::handle f : fidx) key_list_all.append(item(feature_names, f));
        const Py_ssize_t n = length(fidx);
        py::list key_list_sub, fidx_list_sub;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::list names = sorted_without(key_list_all, py::object(key_list_all[static_cast<std::size_t>(i)]));
            PyObject *key = PyUnicode_Join(sep.ptr(), names.ptr());
            if (key == nullptr) throw py::error_already_set();
            key_list_sub.append(py::reinterpret_steal<py::object>(key));
        }
        for (Py_ssize_t i = 0; i < n; ++i)
            fidx_list_sub.append(sorted_without(fidx, item(fidx, i)));

        parent_item["value_table"] = result.second;
        py::object get_predict_func = module_global("get_predict_func");
        parent_item["predict_func"] = get_predict_func(parent_item, right_inclusive);

        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object marg = item(margs, i);
            py::list splits_sub, rest;
            Py_ssize_t j = 0;
            for (py::handle s : item(parent_item, py::str("split_unique_list"))) {
                if (j++ != i) splits_sub.append(s);
            }
            j = 0;
            for (py::handle f : fidx) {
                if (j++ != i) rest.append(f);
            }
            // Axis d of the sub-effect is feature fidx_sub[d]: put the marginal
            // table's axes and the split arrays into ascending feature order
            // (nothing to do for an ascending parent fidx).
            const std::size_t r = rest.size();
            std::vector<std::size_t> order(r);
            for (std::size_t d = 0; d < r; ++d) order[d] = d;
            for (std::size_t d = 1; d < r; ++d) {  // stable insertion sort by feature
                const std::size_t v = order[d];
                std::size_t e = d;
                while (e > 0 && compare(py::object(rest[v]), py::object(rest[order[e - 1]]), Py_LT)) {
                    order[e] = order[e - 1];
                    --e;
                }
                order[e] = v;
            }
            bool identity = true;
            for (std::size_t d = 0; d < r; ++d) identity = identity && order[d] == d;
            if (!identity && splits_sub.size() == r) {
                py::list axes, reordered;
                for (std::size_t d : order) {
                    axes.append(py::int_(d));
                    reordered.append(splits_sub[d]);
                }
                marg = c.transpose(marg, axes);
                splits_sub = reordered;
            }
            fold_child(c, py::object(key_list_sub[static_cast<std::size_t>(i)]),
                       py::object(fidx_list_sub[static_cast<std::size_t>(i)]), marg, splits_sub);
        }
        ++effect_idx;
    }
    return py::none();
}

PyObject *purify_interactions_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    std::array<PyObject *, 10> a;
    if (!bind_args<10>("purify_interactions",
                       {"x", "parent_item_all", "child_item_all", "weighted_purification",
                        "feature_names", "xmin", "xmax", "tol", "right_inclusive", "n_jobs"},
                       7, args, nargs, kwnames, a))
        return nullptr;
    return guarded([&] { return run_driver(a); });
}

// [end region: driver]

constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

#define VELMORA_FN(NAME) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(NAME))

PyMethodDef g_functions[] = {
    {"purifymd_once", VELMORA_FN(purifymd_once_impl), kFastKw,
     "purifymd_once(mat, marg_int_list, densities=None)\n--\n\n"},
    {"check_md", VELMORA_FN(check_md_impl), kFastKw, "check_md(mat, densities=None)\n--\n\n"},
    {"purifymd", VELMORA_FN(purifymd_impl), kFastKw,
     "purifymd(mat, marg_int_list, densities=None, tol=1e-05, verbose=False)\n--\n\n"},
    {"purify_interactions", VELMORA_FN(purify_interactions_impl), kFastKw,
     "purify_interactions(x, parent_item_all, child_item_all, weighted_purification, "
     "feature_names, xmin, xmax, tol=0.001, right_inclusive=False, n_jobs=-1)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

#undef VELMORA_FN

}  // namespace

PYBIND11_MODULE(purify, m) {
    g_module = m.ptr();

    m.attr("copy") = py::module_::import("copy");
    m.attr("np") = py::module_::import("numpy");

    // Star import of the sibling utilities: their __all__, else every name
    // without a leading underscore.
    py::module_ utils = py::module_::import("velmora.models.xgb2.utils");
    py::object names;
    if (py::hasattr(utils, "__all__")) {
        names = utils.attr("__all__");
    } else {
        py::list pub;
        for (auto item : utils.attr("__dict__").cast<py::dict>()) {
            py::str key = py::reinterpret_borrow<py::str>(item.first);
            if (!key.cast<std::string>().empty() && key.cast<std::string>()[0] != '_') pub.append(key);
        }
        names = pub;
    }
    for (auto name : names) m.attr(name) = utils.attr(name);

    // Our own functions; a utility of the same name is rebound in place.
    for (PyMethodDef *def = g_functions; def->ml_name != nullptr; ++def)
        m.attr(def->ml_name) = velmora::pyfunc::make_module_function(def, m);

    init_driver();
}
