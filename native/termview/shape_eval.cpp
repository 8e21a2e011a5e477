// get_1D_function / get_2D_function: the steps of
//     values[np.digitize(inputs[:, fidx[0]], splits[1:-1], right=right_inclusive)]
// each in C++ when its operands are plain (core/binning.hpp), else by numpy;
// and shape_plan, the streaming form the explainer evaluates.
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/binning.hpp"
#include "py/arraylike.hpp"
#include "py/numpy_refs.hpp"
#include "py/probe.hpp"
#include "py/pyfunc.hpp"
#include "py/pyops.hpp"
#include "termview/shape.hpp"

namespace velmora {
namespace termview {

using pyfunc::bind_args;
using pyfunc::guarded;

const ShapeNames &shape_names() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<ShapeNames> storage;
    return storage
        .call_once_and_store_result([] {
            auto interned = [](const char *s) {
                PyObject *o = PyUnicode_InternFromString(s);
                if (o == nullptr) throw py::error_already_set();
                return o;
            };
            return ShapeNames{py::make_tuple(py::str("right_inclusive")).release().ptr(),
                              {interned("get_1D_function"), interned("get_2D_function")},
                              {interned("predict_1D_func"), interned("predict_2D_func")}};
        })
        .get_stored();
}

namespace {

// Constants of every call, made once (gil_safe_call_once_and_store) and
// kept for the life of the process.
struct ShapeRefs {
    py::object inner;     // slice(1, -1)
    py::object all_rows;  // slice(None)
    py::object zero, one;
    py::object kw_right;  // ("right",)
};

const ShapeRefs &shape_refs() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<ShapeRefs> storage;
    return storage
        .call_once_and_store_result([] {
            return ShapeRefs{pyops::slice(py::int_(1), py::int_(-1)), pyops::slice(), py::int_(0),
                             py::int_(1), py::make_tuple(py::str("right"))};
        })
        .get_stored();
}

py::object item_of(PyObject *obj, py::handle key) { return pyops::item(obj, key); }

bool is_plain_ndarray(PyObject *obj) { return numpy_refs::is_ndarray(obj); }

// Element type of a dtype the kernels read directly (native byte order).
bool column_elem(const py::dtype &dt, bn::Elem &e) { return velmora::probe::elem_of(dt, e); }

// Score dtypes whose elements are copied bytewise by the lookup: the plain
// numeric, datetime and timedelta types (any byte order; the result keeps it).
bool table_dtype_ok(const py::dtype &dt) {
    namespace nr = velmora::numpy_refs;
    const int num = dt.num();
    const bool plain = (num >= nr::kBool && num <= nr::kCLongDouble) || num == nr::kDatetime ||
                       num == nr::kTimedelta || num == nr::kHalf;
    return plain && bn::table_itemsize_ok(static_cast<std::size_t>(dt.itemsize()));
}

// A column index the fast path takes: a Python int or a numpy integer.
bool plain_index(PyObject *f, long long &out) { return velmora::probe::plain_integer(f, out); }

// The boundary rule when its truth value is plain (no user __bool__).
bool plain_truth(PyObject *o, bool &out) { return velmora::probe::plain_truth(o, out); }

// inputs[:, f]: described for the kernels when it is a strided column of a
// plain ndarray; `column` holds the Python result when it had to be computed.
struct ColumnArg {
    py::object holder;  // the array the column's memory belongs to
    py::object column;  // inputs[:, f] as computed by Python, if it was
    bool fast = false;
    bn::Column col;
    std::size_t n = 0;
};

void column_stage(PyObject *inputs, PyObject *f, ColumnArg &c) {
    long long j = 0;
    if (is_plain_ndarray(inputs) && plain_index(f, j)) {
        auto a = py::reinterpret_borrow<py::array>(inputs);
        if (a.ndim() == 2 && column_elem(a.dtype(), c.col.type)) {
            const long long ncol = static_cast<long long>(a.shape(1));
            if (j >= -ncol && j < ncol) {
                if (j < 0) j += ncol;
                c.holder = a;
                c.col.data = static_cast<const char *>(a.data()) +
                             static_cast<std::ptrdiff_t>(j) * static_cast<std::ptrdiff_t>(a.strides(1));
                c.col.stride = static_cast<std::ptrdiff_t>(a.strides(0));
                c.n = static_cast<std::size_t>(a.shape(0));
                c.fast = true;
                return;
            }
        }
    }
    c.column = item_of(inputs, py::make_tuple(py::handle(shape_refs().all_rows.ptr()), py::handle(f)).ptr());
    if (is_plain_ndarray(c.column.ptr())) {
        auto a = py::reinterpret_borrow<py::array>(c.column);
        if (a.ndim() == 1 && column_elem(a.dtype(), c.col.type)) {
            c.holder = a;
            c.col.data = static_cast<const char *>(a.data());
            c.col.stride = static_cast<std::ptrdiff_t>(a.strides(0));
            c.n = static_cast<std::size_t>(a.shape(0));
            c.fast = true;
        }
    }
}

py::object column_object(ColumnArg &c, PyObject *inputs, PyObject *f) {
    if (!c.column)
        c.column = item_of(inputs, py::make_tuple(py::handle(shape_refs().all_rows.ptr()), py::handle(f)).ptr());
    return c.column;
}

// splits[1:-1] and, when the fast kernels reproduce np.digitize for it and the
// column, its prepared form.
struct BinsArg {
    py::object obj;  // splits[1:-1]
    py::object arr;  // np.asarray of it, when taken
    bool fast = false;
    bn::Bins bins;
};

void bins_stage(PyObject *splits, const ColumnArg &c, PyObject *right, BinsArg &b) {
    b.obj = item_of(splits, shape_refs().inner.ptr());
    bool r = false;
    if (!c.fast || !plain_truth(right, r)) return;
    PyObject *o = b.obj.ptr();
    if (is_plain_ndarray(o)) {
        b.arr = b.obj;
    } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        b.arr = py::array::ensure(b.obj);  // np.asarray; null when numpy cannot
        if (!b.arr) {
            PyErr_Clear();
            return;
        }
    } else {
        return;
    }
    auto a = py::reinterpret_borrow<py::array>(b.arr);
    bn::Elem e;
    if (a.ndim() != 1 || !column_elem(a.dtype(), e)) return;
    b.fast = bn::prepare_bins(static_cast<const char *>(a.data()),
                              static_cast<std::ptrdiff_t>(a.strides(0)),
                              static_cast<std::size_t>(a.shape(0)), e, c.col.type, r, b.bins);
}

// np.digitize(inputs[:, f], splits[1:-1], right=right) by numpy itself.
py::object numpy_digitize(ColumnArg &c, PyObject *inputs, PyObject *f, BinsArg &b, PyObject *right) {
    py::object col = column_object(c, inputs, f);
    PyObject *args[3] = {col.ptr(), b.obj.ptr(), right};
    PyObject *r = PyObject_Vectorcall(numpy_refs::get().digitize.ptr(), args, 2, shape_refs().kw_right.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Releases the GIL for kernels worth it.
template <class F>
void run_kernel(std::size_t n, F &&f) {
    if (n >= 4096) {
        pyfunc::ReleaseGil nogil;
        f();
    } else {
        f();
    }
}

// The bin numbers as the intp array np.digitize returns.
py::object bin_numbers(const ColumnArg &c, const BinsArg &b) {
    py::array_t<std::intptr_t> out(static_cast<py::ssize_t>(c.n));
    std::intptr_t *p = out.mutable_data();
    run_kernel(c.n, [&] {
        bn::for_row_blocks(c.n, [&](std::size_t lo, std::size_t hi) {
            bn::bin_rows(c.col, b.bins, lo, hi, p + lo);
        });
    });
    return std::move(out);
}

// The score table when it is a plain ndarray of `dims` dimensions covering
// bins 0..k1 (and 0..k2).
bool table_stage(PyObject *values, int dims, std::size_t k1, std::size_t k2, bn::Table &t) {
    if (!is_plain_ndarray(values)) return false;
    auto a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != dims || !table_dtype_ok(a.dtype())) return false;
    if (static_cast<std::size_t>(a.shape(0)) <= k1) return false;
    if (dims == 2 && static_cast<std::size_t>(a.shape(1)) <= k2) return false;
    t.data = static_cast<const char *>(a.data());
    t.itemsize = static_cast<std::size_t>(a.itemsize());
    t.stride0 = static_cast<std::ptrdiff_t>(a.strides(0));
    t.stride1 = dims == 2 ? static_cast<std::ptrdiff_t>(a.strides(1)) : 0;
    return true;
}

// The prepared operands of one evaluation.
struct Prepared {
    py::object f[2];
    ColumnArg c[2];
    BinsArg b[2];
    py::object idx[2];  // bin numbers computed by numpy
};

// Runs the steps up to the lookup, in the order the expression evaluates
// them: feature 1 is binned completely (or found to be binnable without
// error) before fidx[1] is read.
void prepare(Prepared &p, int dims, PyObject *inputs, PyObject *fidx, PyObject *const *splits,
             PyObject *right) {
    for (int d = 0; d < dims; ++d) {
        const std::size_t u = static_cast<std::size_t>(d);
        p.f[u] = item_of(fidx, d == 0 ? shape_refs().zero.ptr() : shape_refs().one.ptr());
        column_stage(inputs, p.f[u].ptr(), p.c[u]);
        bins_stage(splits[u], p.c[u], right, p.b[u]);
        if (!p.b[u].fast) p.idx[u] = numpy_digitize(p.c[u], inputs, p.f[u].ptr(), p.b[u], right);
    }
}

py::object evaluate(int dims, PyObject *inputs, PyObject *fidx, PyObject *const *splits,
                    PyObject *values, PyObject *right) {
    Prepared p;
    prepare(p, dims, inputs, fidx, splits, right);
    bn::Table t;
    const bool fast = p.b[0].fast && (dims == 1 || p.b[1].fast);
    const bool fused = fast && table_stage(values, dims, p.b[0].bins.k, dims == 2 ? p.b[1].bins.k : 0, t) &&
                       (dims == 1 || p.c[1].n == p.c[0].n);
    probe::count_path(dims == 1 ? "get_1D_function" : "get_2D_function", fused);
    // Index arrays of different lengths are numpy's broadcasting error:
    // the lookup below raises it.
    if (fused) {
        const std::size_t n = p.c[0].n;
        auto va = py::reinterpret_borrow<py::array>(values);
        py::array out(va.dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
        char *o = static_cast<char *>(out.mutable_data());
        const std::ptrdiff_t os = static_cast<std::ptrdiff_t>(t.itemsize);
        run_kernel(n, [&] {
            bn::for_row_blocks(n, [&](std::size_t lo, std::size_t hi) {
                char *dst = o + static_cast<std::ptrdiff_t>(lo) * os;
                if (dims == 1)
                    bn::lookup1_rows(p.c[0].col, p.b[0].bins, t, lo, hi, dst, os);
                else
                    bn::lookup2_rows(p.c[0].col, p.b[0].bins, p.c[1].col, p.b[1].bins, t, lo, hi,
                                     dst, os);
            });
        });
        return std::move(out);
    }
    for (int d = 0; d < dims; ++d) {
        const std::size_t u = static_cast<std::size_t>(d);
        if (p.b[u].fast) p.idx[u] = bin_numbers(p.c[u], p.b[u]);
    }
    if (dims == 1) return item_of(values, p.idx[0].ptr());
    return item_of(values, py::make_tuple(p.idx[0], p.idx[1]).ptr());
}

}  // namespace

py::object eval_1d(PyObject *inputs, PyObject *fidx, PyObject *splits, PyObject *values,
                   PyObject *right) {
    PyObject *s[1] = {splits};
    return evaluate(1, inputs, fidx, s, values, right);
}

py::object eval_2d(PyObject *inputs, PyObject *fidx, PyObject *splits_v1, PyObject *splits_v2,
                   PyObject *values, PyObject *right) {
    PyObject *s[2] = {splits_v1, splits_v2};
    return evaluate(2, inputs, fidx, s, values, right);
}

PyObject *get_1D_function_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    std::array<PyObject *, 5> a;
    if (!bind_args<5>("get_1D_function", {"inputs", "fidx", "splits", "values", "right_inclusive"},
                      4, args, nargs, kwnames, a))
        return nullptr;
    return guarded([&]() -> py::object {
        velmora::ArrayLikeArgs keep;
        keep(a[0]);
        return eval_1d(a[0], a[1], a[2], a[3], a[4] != nullptr ? a[4] : Py_False);
    });
}

PyObject *get_2D_function_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    std::array<PyObject *, 6> a;
    if (!bind_args<6>("get_2D_function",
                      {"inputs", "fidx", "splits_v1", "splits_v2", "values", "right_inclusive"}, 5,
                      args, nargs, kwnames, a))
        return nullptr;
    return guarded([&]() -> py::object {
        velmora::ArrayLikeArgs keep;
        keep(a[0]);
        return eval_2d(a[0], a[1], a[2], a[3], a[4], a[5] != nullptr ? a[5] : Py_False);
    });
}

bool shape_plan(PyObject *obj, PyObject *inputs, ShapePlan &plan) {
    const ShapeFunction *sfp = shape_function_of(obj);
    if (sfp == nullptr) return false;
    try {
        const ShapeFunction sf = *sfp;
        const int dims = sf.dims == 2 ? 2 : 1;
        if (!is_builtin_evaluator(current_evaluator(dims).ptr(), dims)) return false;
        if (!sf.fidx || !sf.splits_v1 || !sf.values || !sf.right_inclusive || (dims == 2 && !sf.splits_v2))
            return false;
        // Only objects whose item access runs no code of the caller's.
        auto plain = [](const py::object &o) {
            PyObject *p = o.ptr();
            return PyList_CheckExact(p) || PyTuple_CheckExact(p) || numpy_refs::is_ndarray(p);
        };
        if (!numpy_refs::is_ndarray(inputs) || !plain(sf.fidx) || !plain(sf.splits_v1) ||
            (dims == 2 && !plain(sf.splits_v2)))
            return false;
        PyObject *s[2] = {sf.splits_v1.ptr(), sf.splits_v2.ptr()};
        // Only the C++ steps may run here (no numpy fallback): check first.
        Prepared p;
            for (int d = 0; d < dims; ++d) {
            const std::size_t u = static_cast<std::size_t>(d);
            p.f[u] = item_of(sf.fidx.ptr(), d == 0 ? shape_refs().zero.ptr() : shape_refs().one.ptr());
            column_stage(inputs, p.f[u].ptr(), p.c[u]);
            bins_stage(s[u], p.c[u], sf.right_inclusive.ptr(), p.b[u]);
            if (!p.b[u].fast) return false;
        }
        bn::Table t;
        if (!table_stage(sf.values.ptr(), dims, p.b[0].bins.k, dims == 2 ? p.b[1].bins.k : 0, t))
            return false;
        auto va = py::reinterpret_borrow<py::array>(sf.values);
        const py::dtype dt = va.dtype();
        if (dt.num() != numpy_refs::kDouble || (dt.byteorder() != '=' && dt.byteorder() != '|')) return false;
        if (dims == 2 && p.c[1].n != p.c[0].n) return false;
        plan.dims = dims;
        plan.n = p.c[0].n;
        plan.c1 = p.c[0].col;
        plan.b1 = std::move(p.b[0].bins);
        if (dims == 2) {
            plan.c2 = p.c[1].col;
            plan.b2 = std::move(p.b[1].bins);
        }
        plan.t = t;
        plan.keep = {p.c[0].holder, p.c[1].holder, sf.values};
        return true;
    } catch (py::error_already_set &) {
        PyErr_Clear();
        return false;
    } catch (std::exception &) {
        PyErr_Clear();
        return false;
    }
}

}  // namespace termview
}  // namespace velmora
