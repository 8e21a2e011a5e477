// velmora.models.ebm.termview: shape functions and the EBM explainer.
//
// The module binds its names in a fixed order (see init below).  Functions and
// methods are plain CPython builtins (see pyfunc.hpp); numeric work is done by
// the kernels in core/, with the GIL released.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/binning.hpp"
#include "core/contributions.hpp"
#include "core/grids.hpp"
#include "core/moments.hpp"
#include "py/pyfunc.hpp"
#include "py/probe.hpp"
#include "py/pyops.hpp"

namespace py = pybind11;
using velmora::pyfunc::bind_args;
using velmora::pyfunc::guarded;

namespace {

// The module object (borrowed: it lives as long as the interpreter); its dict
// is where shape functions look their evaluator up afresh.
PyObject *g_module = nullptr;

// ---------------------------------------------------------------------------
// Shape functions  [region: shape functions]
// ---------------------------------------------------------------------------
//
// get_1D_function(inputs, fidx, splits, values, right_inclusive) is
//     values[np.digitize(inputs[:, fidx[0]], splits[1:-1], right=right_inclusive)]
// and get_2D_function the same with the pair (idx1, idx2) as index, the first
// feature binned completely before the second.  Each step runs in C++ when its
// operands are plain ndarrays of the usual numeric dtypes (any strides); any
// other step is done by Python/numpy itself (the indexing, np.digitize, the
// fancy indexing), so numpy's results and exceptions apply unchanged.  Binning
// and lookup are fused (no index array) when the score table covers every bin.
//
// Interface for the explainer (GIL held unless stated):
//   const ShapeFunction *shape_function_of(PyObject *obj)
//       The bound parameters when `obj` is a shape function made by
//       predict_1D_func / predict_2D_func, else nullptr.
//   py::object shape_call(const ShapeFunction &sf, PyObject *inputs)
//       Exactly what calling the shape function does (fresh lookup of the
//       module's get_1D_function / get_2D_function included).
//   bool shape_plan(PyObject *obj, PyObject *inputs, ShapePlan &plan)
//       True when calling `obj(inputs)` would run the built-in evaluator on its
//       fast path and return float64 scores; `plan` then produces those scores
//       row block by row block without materialising them:
//           plan.n                                  number of rows
//           plan.rows(begin, end, out, out_stride)  scores of rows [begin, end)
//                                                   to out[(r - begin) * out_stride]
//       rows() needs no GIL and is serial (callers parallelise over blocks);
//       the plan keeps the arrays it reads alive (destroy it with the GIL).
//       False otherwise, with no error set: call the shape function instead,
//       which computes the result or raises what is due.

// Parameters bound by predict_1D_func (dims == 1: the split vector is in
// `splits_v1`, `splits_v2` is None) or predict_2D_func (dims == 2).  The
// explainer recognises its own shape functions by this type and evaluates them
// without a Python call per effect.
struct ShapeFunction {
    int dims = 1;
    py::object fidx, splits_v1, splits_v2, values, right_inclusive;
};

namespace bn = velmora::binning;

// numpy objects and constants used on every call; created once, kept for the
// life of the process.
struct ShapeRefs {
    PyTypeObject *ndarray = nullptr;
    PyTypeObject *np_integer = nullptr;
    PyTypeObject *np_bool = nullptr;
    PyObject *digitize = nullptr;
    PyObject *inner = nullptr;        // slice(1, -1)
    PyObject *all_rows = nullptr;     // slice(None)
    PyObject *zero = nullptr;         // 0
    PyObject *one = nullptr;          // 1
    PyObject *kw_right = nullptr;     // ("right",)
    PyObject *kw_right_inclusive = nullptr;  // ("right_inclusive",)
    PyObject *name_get[2] = {nullptr, nullptr};      // "get_1D_function", "get_2D_function"
    PyObject *name_predict[2] = {nullptr, nullptr};  // "predict_1D_func", "predict_2D_func"
};

const ShapeRefs &shape_refs() {
    static ShapeRefs r;
    static bool ready = false;
    if (ready) return r;
    ShapeRefs t;
    py::module_ np = py::module_::import("numpy");
    auto keep = [&](const char *name) { return py::object(np.attr(name)).release().ptr(); };
    t.ndarray = reinterpret_cast<PyTypeObject *>(keep("ndarray"));
    t.np_integer = reinterpret_cast<PyTypeObject *>(keep("integer"));
    t.np_bool = reinterpret_cast<PyTypeObject *>(keep("bool_"));
    t.digitize = keep("digitize");
    auto made = [](PyObject *o) {
        if (o == nullptr) throw py::error_already_set();
        return o;
    };
    t.zero = made(PyLong_FromLong(0));
    t.one = made(PyLong_FromLong(1));
    PyObject *minus_one = made(PyLong_FromLong(-1));
    t.inner = made(PySlice_New(t.one, minus_one, nullptr));
    Py_DECREF(minus_one);
    t.all_rows = made(PySlice_New(nullptr, nullptr, nullptr));
    t.kw_right = py::make_tuple(py::str("right")).release().ptr();
    t.kw_right_inclusive = py::make_tuple(py::str("right_inclusive")).release().ptr();
    t.name_get[0] = made(PyUnicode_InternFromString("get_1D_function"));
    t.name_get[1] = made(PyUnicode_InternFromString("get_2D_function"));
    t.name_predict[0] = made(PyUnicode_InternFromString("predict_1D_func"));
    t.name_predict[1] = made(PyUnicode_InternFromString("predict_2D_func"));
    r = t;
    ready = true;
    return r;
}

py::object getitem(PyObject *obj, PyObject *key) {
    PyObject *r = PyObject_GetItem(obj, key);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool is_plain_ndarray(PyObject *obj) { return Py_TYPE(obj) == shape_refs().ndarray; }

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
bool plain_truth(PyObject *o, bool &out) {
    if (o == Py_True || o == Py_False || PyLong_CheckExact(o) || Py_TYPE(o) == shape_refs().np_bool) {
        const int t = PyObject_IsTrue(o);
        if (t < 0) {
            PyErr_Clear();
            return false;
        }
        out = t != 0;
        return true;
    }
    return false;
}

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
    c.column = getitem(inputs, py::make_tuple(py::handle(shape_refs().all_rows), py::handle(f)).ptr());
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
        c.column = getitem(inputs, py::make_tuple(py::handle(shape_refs().all_rows), py::handle(f)).ptr());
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
    b.obj = getitem(splits, shape_refs().inner);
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
    PyObject *r = PyObject_Vectorcall(shape_refs().digitize, args, 2, shape_refs().kw_right);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Releases the GIL for kernels worth it.
template <class F>
void run_kernel(std::size_t n, F &&f) {
    if (n >= 4096) {
        velmora::pyfunc::ReleaseGil nogil;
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
    int dims = 1;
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
    p.dims = dims;
    for (int d = 0; d < dims; ++d) {
        const std::size_t u = static_cast<std::size_t>(d);
        p.f[u] = getitem(fidx, d == 0 ? shape_refs().zero : shape_refs().one);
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
    if (fast && table_stage(values, dims, p.b[0].bins.k, dims == 2 ? p.b[1].bins.k : 0, t)) {
        const std::size_t n = p.c[0].n;
        if (dims == 2 && p.c[1].n != n) {
            // Index arrays of different lengths: numpy's broadcasting error.
        } else {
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
                        bn::lookup2_rows(p.c[0].col, p.b[0].bins, p.c[1].col, p.b[1].bins, t, lo,
                                         hi, dst, os);
                });
            });
            return std::move(out);
        }
    }
    for (int d = 0; d < dims; ++d) {
        const std::size_t u = static_cast<std::size_t>(d);
        if (p.b[u].fast) p.idx[u] = bin_numbers(p.c[u], p.b[u]);
    }
    if (dims == 1) return getitem(values, p.idx[0].ptr());
    return getitem(values, py::make_tuple(p.idx[0], p.idx[1]).ptr());
}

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
        return eval_2d(a[0], a[1], a[2], a[3], a[4], a[5] != nullptr ? a[5] : Py_False);
    });
}

// --- The shape function object ---------------------------------------------
//
// A callable named `wrapper` (qualified name "predict_1D_func.<locals>.wrapper"
// or "predict_2D_func.<locals>.wrapper", one type each, not bound in the
// module) holding references to its parameters.  A call looks the module's
// get_1D_function / get_2D_function up afresh: the built-in runs directly,
// anything else put in its place is called with
// (inputs, fidx, splits..., values, right_inclusive=...).  It pickles as
// predict_*_func(*parameters).

struct ShapeObject {
    PyObject ob_base;
    ShapeFunction sf;
};

PyTypeObject *g_shape_types[2] = {nullptr, nullptr};

ShapeFunction &shape_of(PyObject *self) { return reinterpret_cast<ShapeObject *>(self)->sf; }

[[maybe_unused]] const ShapeFunction *shape_function_of(PyObject *obj) {
    if (obj == nullptr) return nullptr;
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp != g_shape_types[0] || g_shape_types[0] == nullptr) {
        if (tp != g_shape_types[1] || g_shape_types[1] == nullptr) return nullptr;
    }
    return &shape_of(obj);
}

using velmora::pyfunc::as_cfunction;

PyObject *or_none(const py::object &o) { return o ? o.ptr() : Py_None; }

// The module's current evaluator for `dims` (a closure's global lookup:
// module namespace, then builtins).
py::object current_evaluator(int dims) {
    PyObject *name = shape_refs().name_get[dims - 1];
    PyObject *fn = PyDict_GetItemWithError(PyModule_GetDict(g_module), name);
    if (fn == nullptr && !PyErr_Occurred()) {
        PyObject *builtins = PyEval_GetBuiltins();
        if (builtins != nullptr) fn = PyDict_GetItemWithError(builtins, name);
    }
    if (fn == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(fn);
}

bool is_builtin_evaluator(PyObject *fn, int dims) {
    if (!PyCFunction_Check(fn)) return false;
    const PyCFunction own = dims == 1 ? as_cfunction(get_1D_function_impl) : as_cfunction(get_2D_function_impl);
    return PyCFunction_GET_FUNCTION(fn) == own;
}

py::object shape_call(const ShapeFunction &sf_ref, PyObject *inputs) {
    const ShapeFunction sf = sf_ref;  // own references for the duration of the call
    const int dims = sf.dims == 2 ? 2 : 1;
    py::object fn = current_evaluator(dims);
    PyObject *ri = or_none(sf.right_inclusive);
    if (is_builtin_evaluator(fn.ptr(), dims)) {
        if (dims == 1) return eval_1d(inputs, or_none(sf.fidx), or_none(sf.splits_v1), or_none(sf.values), ri);
        return eval_2d(inputs, or_none(sf.fidx), or_none(sf.splits_v1), or_none(sf.splits_v2),
                       or_none(sf.values), ri);
    }
    PyObject *args[6];
    std::size_t n = 0;
    args[n++] = inputs;
    args[n++] = or_none(sf.fidx);
    args[n++] = or_none(sf.splits_v1);
    if (dims == 2) args[n++] = or_none(sf.splits_v2);
    args[n++] = or_none(sf.values);
    args[n] = ri;
    PyObject *r = PyObject_Vectorcall(fn.ptr(), args, n, shape_refs().kw_right_inclusive);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

PyObject *shape_call_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("wrapper", {"inputs"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> py::object { return shape_call(shape_of(self), a[0]); });
}

PyObject *shape_tp_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<PyObject *> stack(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    PyObject *kwnames = nullptr;
    if (nkw > 0) {
        kwnames = PyTuple_New(nkw);
        if (kwnames == nullptr) return nullptr;
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames, i, key);
            stack[static_cast<std::size_t>(nargs + i)] = value;
            ++i;
        }
    }
    PyObject *r = shape_call_fast(self, stack.data(), nargs, kwnames);
    Py_XDECREF(kwnames);
    return r;
}

PyObject *shape_reduce(PyObject *self, PyObject *) {
    return guarded([&]() -> py::object {
        const ShapeFunction &sf = shape_of(self);
        const int dims = sf.dims == 2 ? 2 : 1;
        py::object fn = py::reinterpret_borrow<py::module_>(g_module).attr(
            py::handle(shape_refs().name_predict[dims - 1]));
        py::handle h[5] = {or_none(sf.fidx), or_none(sf.splits_v1), or_none(sf.splits_v2),
                           or_none(sf.values), or_none(sf.right_inclusive)};
        py::tuple params = dims == 1 ? py::tuple(py::make_tuple(h[0], h[1], h[3], h[4]))
                                     : py::tuple(py::make_tuple(h[0], h[1], h[2], h[3], h[4]));
        return py::make_tuple(fn, params);
    });
}

PyObject *shape_get_name(PyObject *self, void *) {
    PyObject *s = reinterpret_cast<PyHeapTypeObject *>(Py_TYPE(self))->ht_name;
    Py_INCREF(s);
    return s;
}

PyObject *shape_get_qualname(PyObject *self, void *) {
    PyObject *s = reinterpret_cast<PyHeapTypeObject *>(Py_TYPE(self))->ht_qualname;
    Py_INCREF(s);
    return s;
}

PyObject *shape_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>",
                                reinterpret_cast<PyHeapTypeObject *>(Py_TYPE(self))->ht_qualname,
                                static_cast<void *>(self));
}

int shape_traverse(PyObject *self, visitproc visit, void *arg) {
    ShapeFunction &sf = shape_of(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(sf.fidx.ptr());
    Py_VISIT(sf.splits_v1.ptr());
    Py_VISIT(sf.splits_v2.ptr());
    Py_VISIT(sf.values.ptr());
    Py_VISIT(sf.right_inclusive.ptr());
    return 0;
}

int shape_clear(PyObject *self) {
    ShapeFunction &sf = shape_of(self);
    for (py::object *o : {&sf.fidx, &sf.splits_v1, &sf.splits_v2, &sf.values, &sf.right_inclusive}) {
        py::object gone = std::move(*o);  // the field is empty before the reference goes
    }
    return 0;
}

void shape_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    shape_of(self).~ShapeFunction();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef g_shape_methods[] = {
    {"__call__", as_cfunction(shape_call_fast), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, inputs)\n--\n\n"},
    {"__reduce__", as_cfunction(shape_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_shape_getset[] = {
    {"__name__", shape_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", shape_get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject *shape_type(int dims) {
    PyTypeObject *&slot = g_shape_types[dims - 1];
    if (slot != nullptr) return slot;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(shape_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(shape_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(shape_clear)},
        {Py_tp_call, reinterpret_cast<void *>(shape_tp_call)},
        {Py_tp_repr, reinterpret_cast<void *>(shape_repr)},
        {Py_tp_methods, g_shape_methods},
        {Py_tp_getset, g_shape_getset},
        {0, nullptr}};
    PyType_Spec layout = {"velmora.models.ebm.termview.wrapper", static_cast<int>(sizeof(ShapeObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    PyObject *t = PyType_FromSpec(&layout);
    if (t == nullptr) throw py::error_already_set();
    auto type = py::reinterpret_steal<py::object>(t);
    type.attr("__qualname__") =
        py::str(dims == 1 ? "predict_1D_func.<locals>.wrapper" : "predict_2D_func.<locals>.wrapper");
    // Made only by predict_*_func (and rebuilt by unpickling through them).
    reinterpret_cast<PyTypeObject *>(t)->tp_new = nullptr;
    PyType_Modified(reinterpret_cast<PyTypeObject *>(t));
    slot = reinterpret_cast<PyTypeObject *>(type.release().ptr());
    return slot;
}

py::object make_shape_function(int dims, PyObject *fidx, PyObject *s1, PyObject *s2, PyObject *values,
                               PyObject *right) {
    PyTypeObject *tp = shape_type(dims);
    PyObject *o = tp->tp_alloc(tp, 0);
    if (o == nullptr) throw py::error_already_set();
    auto obj = py::reinterpret_steal<py::object>(o);
    ShapeFunction *sf = new (&reinterpret_cast<ShapeObject *>(o)->sf) ShapeFunction();
    sf->dims = dims;
    sf->fidx = py::reinterpret_borrow<py::object>(fidx);
    sf->splits_v1 = py::reinterpret_borrow<py::object>(s1);
    sf->splits_v2 = py::reinterpret_borrow<py::object>(s2);
    sf->values = py::reinterpret_borrow<py::object>(values);
    sf->right_inclusive = py::reinterpret_borrow<py::object>(right);
    return obj;
}

PyObject *predict_1D_func_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    std::array<PyObject *, 4> a;
    if (!bind_args<4>("predict_1D_func", {"fidx", "splits", "values", "right_inclusive"}, 3, args,
                      nargs, kwnames, a))
        return nullptr;
    return guarded([&]() -> py::object {
        return make_shape_function(1, a[0], a[1], Py_None, a[2], a[3] != nullptr ? a[3] : Py_False);
    });
}

PyObject *predict_2D_func_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    std::array<PyObject *, 5> a;
    if (!bind_args<5>("predict_2D_func", {"fidx", "splits_v1", "splits_v2", "values", "right_inclusive"},
                      4, args, nargs, kwnames, a))
        return nullptr;
    return guarded([&]() -> py::object {
        return make_shape_function(2, a[0], a[1], a[2], a[3], a[4] != nullptr ? a[4] : Py_False);
    });
}

// --- Streaming evaluation for the explainer ----------------------------------

struct ShapePlan {
    int dims = 1;
    std::size_t n = 0;
    bn::Column c1, c2;
    bn::Bins b1, b2;
    bn::Table t;
    std::vector<py::object> keep;  // arrays whose memory the plan reads

    void rows(std::size_t begin, std::size_t end, double *out, std::ptrdiff_t out_stride) const {
        char *o = reinterpret_cast<char *>(out);
        const std::ptrdiff_t os = out_stride * static_cast<std::ptrdiff_t>(sizeof(double));
        if (dims == 1)
            bn::lookup1_rows(c1, b1, t, begin, end, o, os);
        else
            bn::lookup2_rows(c1, b1, c2, b2, t, begin, end, o, os);
    }
};

[[maybe_unused]] bool shape_plan(PyObject *obj, PyObject *inputs, ShapePlan &plan) {
    const ShapeFunction *sfp = shape_function_of(obj);
    if (sfp == nullptr) return false;
    try {
        const ShapeFunction sf = *sfp;
        const int dims = sf.dims == 2 ? 2 : 1;
        if (!is_builtin_evaluator(current_evaluator(dims).ptr(), dims)) return false;
        if (!sf.fidx || !sf.splits_v1 || !sf.values || !sf.right_inclusive || (dims == 2 && !sf.splits_v2))
            return false;
        PyObject *s[2] = {sf.splits_v1.ptr(), sf.splits_v2.ptr()};
        // Only the C++ steps may run here (no numpy fallback): check first.
        Prepared p;
        p.dims = dims;
        for (int d = 0; d < dims; ++d) {
            const std::size_t u = static_cast<std::size_t>(d);
            p.f[u] = getitem(sf.fidx.ptr(), d == 0 ? shape_refs().zero : shape_refs().one);
            column_stage(inputs, p.f[u].ptr(), p.c[u]);
            bins_stage(s[u], p.c[u], sf.right_inclusive.ptr(), p.b[u]);
            if (!p.b[u].fast) return false;
        }
        bn::Table t;
        if (!table_stage(sf.values.ptr(), dims, p.b[0].bins.k, dims == 2 ? p.b[1].bins.k : 0, t))
            return false;
        auto va = py::reinterpret_borrow<py::array>(sf.values);
        const py::dtype dt = va.dtype();
        if (dt.num() != velmora::numpy_refs::kDouble || (dt.byteorder() != '=' && dt.byteorder() != '|')) return false;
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

// [end region: shape functions]

// ---------------------------------------------------------------------------
// EBMExplainer  [region: explainer]
// ---------------------------------------------------------------------------

// Methods are method descriptors of the class: `self` arrives as the first C
// argument and the bound arguments exclude it.
PyObject *init_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("__init__", {"estimator"}, 1, args, nargs, kwnames, a)) return nullptr;
    if (PyObject_SetAttrString(self, "estimator", a[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// --- fit, importances and raw outputs ---------------------------------------
//
// The bodies read the estimator, the explainer's attributes and the module's
// own globals afresh at every step, exactly as a Python method of this class
// would, so subclasses, replaced module functions and unusual estimators see
// the same calls in the same order.  The importances have a streamed fast path
// (see "Streamed importances" below) for the normal case.

PyObject *get_main_effect_raw_output_impl(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *get_interaction_raw_output_impl(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

namespace expl {

[[noreturn]] void raise_current() { throw py::error_already_set(); }

py::object steal(PyObject *o) {
    if (o == nullptr) raise_current();
    return py::reinterpret_steal<py::object>(o);
}

// A global of this module, looked up at call time as a function of the
// module would (its namespace, then builtins).
py::object global(const char *name) { return velmora::pyops::module_global(g_module, name); }

py::object get_attr(py::handle o, const char *name) {
    return steal(PyObject_GetAttrString(o.ptr(), name));
}

void set_attr(py::handle o, const char *name, py::handle v) {
    if (PyObject_SetAttrString(o.ptr(), name, v.ptr()) < 0) raise_current();
}

py::object getitem(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

py::object getitem(py::handle o, Py_ssize_t i) {
    py::object k = steal(PyLong_FromSsize_t(i));
    return getitem(o, k);
}

void setitem(py::handle o, py::handle key, py::handle v) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), v.ptr()) < 0) raise_current();
}

void setitem(py::handle o, Py_ssize_t i, py::handle v) {
    py::object k = steal(PyLong_FromSsize_t(i));
    setitem(o, k, v);
}

// o[start:stop]; a null handle stands for an omitted bound.
py::object slice(py::handle start, py::handle stop) {
    return steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

py::object int_obj(Py_ssize_t v) { return steal(PyLong_FromSsize_t(v)); }

// o[:, key]
py::object column(py::handle o, py::handle key) {
    py::object all = slice(py::handle(), py::handle());
    py::object k = steal(PyTuple_Pack(2, all.ptr(), key.ptr()));
    return getitem(o, k);
}

Py_ssize_t length(py::handle o) {
    const Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) raise_current();
    return n;
}

bool truth(py::handle o) {
    const int t = PyObject_IsTrue(o.ptr());
    if (t < 0) raise_current();
    return t != 0;
}

// `a == b` as an `if` condition.
bool equals(py::handle a, py::handle b) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

bool equals(py::handle a, const char *s) {
    py::object b = steal(PyUnicode_FromString(s));
    return equals(a, b);
}

py::object call1(py::handle f, py::handle a) { return steal(PyObject_CallOneArg(f.ptr(), a.ptr())); }

py::object method0(py::handle o, const char *name) {
    return steal(PyObject_CallMethod(o.ptr(), name, nullptr));
}

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object truediv(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// [float(k) for k in mapping.keys()]
py::list float_keys(py::handle mapping) {
    py::object keys = method0(mapping, "keys");
    py::object it = steal(PyObject_GetIter(keys.ptr()));
    py::list out;
    while (PyObject *k = PyIter_Next(it.ptr())) {
        py::object key = py::reinterpret_steal<py::object>(k);
        py::object v = steal(PyNumber_Float(key.ptr()));
        if (PyList_Append(out.ptr(), v.ptr()) < 0) raise_current();
    }
    if (PyErr_Occurred()) raise_current();
    return out;
}

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// The sorted category values' midpoints framed by the infinities, and the
// permutation that sorts the mapping's keys (numpy argsort of their floats).
struct CategoryBins {
    py::object order, splits;
};

CategoryBins category_bins(py::handle np, py::handle mapping) {
    py::object c = np.attr("array")(float_keys(mapping));
    CategoryBins out;
    out.order = np.attr("argsort")(c);
    c = np.attr("sort")(c);
    py::object one = int_obj(1), minus_one = int_obj(-1), two = int_obj(2);
    py::object mid = truediv(add(getitem(c, slice(one, py::handle())),
                                 getitem(c, slice(py::handle(), minus_one))),
                             two);
    py::list parts;
    parts.append(py::float_(-std::numeric_limits<double>::infinity()));
    parts.append(mid);
    parts.append(py::float_(std::numeric_limits<double>::infinity()));
    out.splits = np.attr("hstack")(parts);
    return out;
}

// np.hstack([-np.inf, edges, np.inf])
py::object framed_edges(py::handle np, py::handle edges) {
    py::list parts;
    parts.append(py::float_(-std::numeric_limits<double>::infinity()));
    parts.append(edges);
    parts.append(py::float_(std::numeric_limits<double>::infinity()));
    return np.attr("hstack")(parts);
}

void fit_body(py::handle self, py::handle x) {
    py::object np = global("np");
    auto est = [&] { return get_attr(self, "estimator"); };
    auto pre = [&] { return get_attr(est(), "preprocessor_"); };
    auto pair_pre = [&] { return get_attr(est(), "pair_preprocessor_"); };
    py::object one = int_obj(1);

    set_attr(self, "main_effect_", py::dict());
    set_attr(self, "interaction_", py::dict());
    set_attr(self, "intercept_", get_attr(est(), "intercept_"));
    const Py_ssize_t p = length(get_attr(pre(), "col_names_"));
    py::object p_obj = int_obj(p);
    set_attr(self, "n_features_in_", p_obj);
    py::object min_value = np.attr("zeros")(p_obj);
    set_attr(self, "min_value_", min_value);
    py::object max_value = np.attr("zeros")(p_obj);
    set_attr(self, "max_value_", max_value);

    for (Py_ssize_t i = 0; i < p; ++i) {
        py::object g = getitem(get_attr(est(), "feature_groups_"), i);
        py::object types = get_attr(est(), "feature_types");  // evaluated before g[0], as in Python
        py::object g0 = getitem(g, Py_ssize_t{0});
        if (equals(getitem(types, g0), "categorical")) {
            py::object lo = builtin("min")(float_keys(getitem(get_attr(pre(), "col_mapping_"), i)));
            setitem(min_value, i, lo);
            py::object hi = builtin("max")(float_keys(getitem(get_attr(pre(), "col_mapping_"), i)));
            setitem(max_value, i, hi);
        } else {
            setitem(min_value, i, getitem(get_attr(pre(), "col_min_"), i));
            setitem(max_value, i, getitem(get_attr(pre(), "col_max_"), i));
        }
    }
    set_attr(self, "feature_names_", getitem(get_attr(est(), "feature_names"), slice(py::handle(), p_obj)));
    set_attr(self, "feature_types_", getitem(get_attr(est(), "feature_types"), slice(py::handle(), p_obj)));

    const Py_ssize_t n_terms = length(get_attr(est(), "feature_names"));
    for (Py_ssize_t i = 0; i < n_terms; ++i) {
        py::object key = getitem(get_attr(est(), "feature_names"), i);
        py::object fidx = call1(reinterpret_cast<PyObject *>(&PyList_Type),  // list(...), as called from Python
                                getitem(get_attr(est(), "feature_groups_"), i));
        py::object key_type = getitem(get_attr(est(), "feature_types"), i);
        if (equals(key_type, "interaction")) {
            py::object values = getitem(getitem(get_attr(est(), "additive_terms_"), i), slice(one, py::handle()));
            values = column(values, slice(one, py::handle()));
            py::object f1 = getitem(fidx, Py_ssize_t{0});
            py::object splits_v1;
            if (equals(getitem(get_attr(est(), "feature_types"), f1), "categorical")) {
                CategoryBins cb = category_bins(np, getitem(get_attr(pair_pre(), "col_mapping_"), f1));
                splits_v1 = cb.splits;
                values = getitem(values, cb.order);
            } else {
                splits_v1 = framed_edges(np, getitem(get_attr(pair_pre(), "col_bin_edges_"), f1));
            }
            py::object f2 = getitem(fidx, Py_ssize_t{1});
            py::object splits_v2;
            if (equals(getitem(get_attr(est(), "feature_types"), f2), "categorical")) {
                CategoryBins cb = category_bins(np, getitem(get_attr(pair_pre(), "col_mapping_"), f2));
                splits_v2 = cb.splits;
                values = column(values, cb.order);
            } else {
                splits_v2 = framed_edges(np, getitem(get_attr(pair_pre(), "col_bin_edges_"), f2));
            }
            py::object predict_func = global("predict_2D_func")(fidx, splits_v1, splits_v2, values, false);
            py::dict rec;
            rec["fidx"] = fidx;
            rec["type"] = "pairwise";
            rec["splits_v1"] = splits_v1;
            rec["splits_v2"] = splits_v2;
            rec["predict_func"] = predict_func;
            setitem(get_attr(self, "interaction_"), key, rec);
        } else if (equals(key_type, "numerical")) {
            py::object f = getitem(fidx, Py_ssize_t{0});
            py::object splits = framed_edges(np, getitem(get_attr(pre(), "col_bin_edges_"), f));
            py::object values = getitem(getitem(get_attr(est(), "additive_terms_"), i), slice(one, py::handle()));
            py::dict density;
            density["names"] = steal(PyObject_CallMethod(pre().ptr(), "_get_hist_edges", "(O)", f.ptr()));
            density["scores"] = steal(PyObject_CallMethod(pre().ptr(), "_get_hist_counts", "(O)", f.ptr()));
            py::object predict_func = global("predict_1D_func")(fidx, splits, values, false);
            py::dict rec;
            rec["fidx"] = f;
            rec["type"] = "numerical";
            rec["splits"] = splits;
            rec["values"] = values;
            rec["density"] = density;
            rec["predict_func"] = predict_func;
            setitem(get_attr(self, "main_effect_"), key, rec);
        } else if (equals(key_type, "categorical")) {
            py::object f = getitem(fidx, Py_ssize_t{0});
            CategoryBins cb = category_bins(np, getitem(get_attr(pair_pre(), "col_mapping_"), f));
            py::object splits = np.attr("unique")(cb.splits);
            py::object values = getitem(getitem(get_attr(est(), "additive_terms_"), i), slice(one, py::handle()));
            values = getitem(values, cb.order);
            py::dict density;
            density["names"] = getitem(
                np.attr("array")(steal(PyObject_CallMethod(pre().ptr(), "_get_hist_edges", "(O)", f.ptr()))),
                cb.order);
            density["scores"] = getitem(
                np.attr("array")(steal(PyObject_CallMethod(pre().ptr(), "_get_hist_counts", "(O)", f.ptr()))),
                cb.order);
            py::object predict_func = global("predict_1D_func")(fidx, splits, values, false);
            py::dict rec;
            rec["fidx"] = f;
            rec["type"] = "categorical";
            rec["splits"] = splits;
            rec["values"] = values;
            rec["density"] = density;
            rec["predict_func"] = predict_func;
            setitem(get_attr(self, "main_effect_"), key, rec);
        }
    }
    call1(get_attr(self, "update_feature_importance"), x);
    call1(get_attr(self, "update_effect_importance"), x);
}

// Stacks every record's shape-function output on `x` as a column, in record
// order; (n_samples, 0) floats when there are no records.
py::object raw_output(py::handle records, py::handle x) {
    py::object np = global("np");
    if (length(records) > 0) {
        py::list outs;
        py::object it = steal(PyObject_GetIter(method0(records, "values").ptr()));
        while (PyObject *r = PyIter_Next(it.ptr())) {
            py::object rec = py::reinterpret_steal<py::object>(r);
            py::object pf = getitem(rec, py::str("predict_func"));
            if (PyList_Append(outs.ptr(), call1(pf, x).ptr()) < 0) raise_current();
        }
        if (PyErr_Occurred()) raise_current();
        return get_attr(np.attr("vstack")(outs), "T");
    }
    py::object rows = getitem(get_attr(x, "shape"), Py_ssize_t{0});
    return np.attr("empty")(py::arg("shape") = py::make_tuple(rows, 0));
}


bool is_native_double(const py::dtype &dt) {
    return dt.kind() == 'f' && dt.itemsize() == 8 && (dt.byteorder() == '=' || dt.byteorder() == '|');
}

// Marks the columns of a 2-D array that hold one and the same finite value in
// every row (at least two rows).  Those have variance exactly 0; numpy's
// covariance can leave rounding residue there (the mean of n copies of 0.1 is
// not 0.1), which the normalisation would blow up into importances.
py::object zero_constant_columns(py::handle np, py::handle m, py::object d) {
    if (!py::isinstance<py::array>(m) || !py::isinstance<py::array>(d)) return d;
    py::array a = py::reinterpret_borrow<py::array>(m);
    py::array dv = py::reinterpret_borrow<py::array>(d);
    if (a.ndim() != 2 || a.shape(0) < 2 || dv.ndim() != 1 || dv.shape(0) != a.shape(1)) return d;
    if (!is_native_double(dv.dtype())) return d;
    const char kind = a.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return d;
    if (!is_native_double(a.dtype()))
        a = np.attr("asarray")(a, py::arg("dtype") = np.attr("float64"));
    const auto n = static_cast<std::ptrdiff_t>(a.shape(0));
    const auto k = static_cast<std::ptrdiff_t>(a.shape(1));
    const char *base = static_cast<const char *>(a.data());
    std::vector<std::ptrdiff_t> constant;
    for (std::ptrdiff_t j = 0; j < k; ++j)
        if (velmora::importance::column_is_constant(base + j * a.strides(1), n, a.strides(0)))
            constant.push_back(j);
    if (constant.empty()) return d;
    py::array_t<double> out = np.attr("array")(d);
    double *w = out.mutable_data();
    for (std::ptrdiff_t j : constant) w[j] = 0.0;
    return std::move(out);
}

// np.diag(np.cov(m.T).reshape(k, k)), with exact zeros for constant columns.
py::object cov_diagonal(py::handle np, py::handle m, py::handle k) {
    py::object c = np.attr("cov")(get_attr(m, "T"));
    py::object r = c.attr("reshape")(k, k);
    return zero_constant_columns(np, m, np.attr("diag")(r));
}

// raw / sum(raw), or zeros(size) when the sum equals 0.
py::object normalise(py::handle np, py::handle raw, py::handle size) {
    py::object zero = int_obj(0);
    if (equals(np.attr("sum")(raw), zero)) return np.attr("zeros")(size);
    return truediv(raw, np.attr("sum")(raw));
}

// The per-feature contribution variances from the two output matrices.
py::object feature_raw_literal(py::handle np, py::handle mout, py::handle iout, py::handle p_obj,
                               py::handle interaction_list, py::object pairs) {
    py::object shapley_value;
    if (length(interaction_list) > 0) {
        if (!pairs) pairs = np.attr("vstack")(interaction_list);
        py::object half = py::float_(0.5);
        py::object zero = int_obj(0);
        py::list columns;
        py::object r = steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyRange_Type), p_obj.ptr()));
        py::object it = steal(PyObject_GetIter(r.ptr()));
        while (PyObject *fp = PyIter_Next(it.ptr())) {
            py::object f = py::reinterpret_steal<py::object>(fp);
            py::object hits = steal(PyObject_RichCompare(pairs.ptr(), f.ptr(), Py_EQ));
            py::object rows = getitem(np.attr("where")(hits), zero);
            py::object main_col = column(mout, f);
            py::object s = np.attr("sum")(column(iout, rows), py::arg("axis") = 1);
            if (PyList_Append(columns.ptr(), add(main_col, mul(half, s)).ptr()) < 0) raise_current();
        }
        if (PyErr_Occurred()) raise_current();
        shapley_value = get_attr(np.attr("vstack")(columns), "T");
    } else {
        shapley_value = py::reinterpret_borrow<py::object>(mout);
    }
    return cov_diagonal(np, shapley_value, p_obj);
}

// --- Streamed importances ------------------------------------------------
//
// When the raw-output method that the literal code would call is this class's
// own (looked up on `self` exactly as the call would be, so subclass overrides
// and instance attributes are honoured) and every record's shape function is
// one of this module's with an input its kernel evaluates, the variances are
// computed block by block from the shape functions' plans (velmora::importance)
// without building the (n_samples x effects) matrices.  Anything else - fewer
// than two rows, a non-finite output, an unusual pair list - goes the literal
// way, which gives numpy's results, warnings and errors.

bool is_own_method(py::handle bound, PyCFunction impl, py::handle self) {
    PyObject *b = bound.ptr();
    return PyCFunction_Check(b) && PyCFunction_GET_FUNCTION(b) == impl && PyCFunction_GET_SELF(b) == self.ptr();
}

template <class F>
PyCFunction own_impl(F *f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// Plans for every record of self.<attr>, in record order; false (no error
// set) when any record is not plannable.
bool plan_records(py::handle self, const char *attr, py::handle X, std::vector<ShapePlan> &plans) {
    plans.clear();
    PyObject *records = PyObject_GetAttrString(self.ptr(), attr);
    if (records == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::object keep = py::reinterpret_steal<py::object>(records);
    if (!PyDict_CheckExact(records)) return false;
    PyObject *values = PyDict_Values(records);
    if (values == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::object keep_values = py::reinterpret_steal<py::object>(values);
    const Py_ssize_t n = PyList_GET_SIZE(values);
    if (n == 0) {
        // The raw output of no records is np.empty((x.shape[0], 0)), which
        // needs an input with a first axis (else it raises, in its turn).
        if (!is_plain_ndarray(X.ptr()) || py::reinterpret_borrow<py::array>(X).ndim() < 1)
            return false;
    }
    plans.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject *rec = PyList_GET_ITEM(values, j);
        if (!PyDict_CheckExact(rec)) return false;
        PyObject *pf = PyDict_GetItemString(rec, "predict_func");
        if (pf == nullptr) return false;
        if (!shape_plan(pf, X.ptr(), plans[static_cast<std::size_t>(j)])) return false;
    }
    if (n > 0) {
        const std::size_t rows = plans[0].n;
        for (const ShapePlan &pl : plans)
            if (pl.n != rows) return false;
    }
    return true;
}

py::object to_array(const std::vector<double> &v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return std::move(out);
}

// Variances of the effects' outputs; a null object when the stream cannot
// stand in for the literal computation.
py::object streamed_effect_variances(const std::vector<ShapePlan> &plans) {
    if (plans.empty() || plans[0].n < 2) return py::object();
    const auto n = static_cast<std::ptrdiff_t>(plans[0].n);
    const auto k = static_cast<std::ptrdiff_t>(plans.size());
    std::vector<double> var(plans.size());
    bool ok;
    {
        velmora::pyfunc::ReleaseGil release;
        auto fill = [&](std::ptrdiff_t row0, std::ptrdiff_t rows, double *out, double *) {
            const auto b = static_cast<std::size_t>(row0), e = static_cast<std::size_t>(row0 + rows);
            for (std::ptrdiff_t c = 0; c < k; ++c) plans[static_cast<std::size_t>(c)].rows(b, e, out + c * rows, 1);
        };
        ok = velmora::importance::streamed_variances(n, k, 0, fill, var.data());
    }
    return ok ? to_array(var) : py::object();
}

// An entry of an integer pair matrix as a signed value; false for an unsigned
// value beyond the signed range (it equals no feature index).
bool pair_entry(const char *at, char kind, std::size_t itemsize, long long &v) {
    if (kind == 'i') {
        switch (itemsize) {
            case 1: { std::int8_t x; std::memcpy(&x, at, 1); v = x; return true; }
            case 2: { std::int16_t x; std::memcpy(&x, at, 2); v = x; return true; }
            case 4: { std::int32_t x; std::memcpy(&x, at, 4); v = x; return true; }
            default: { std::int64_t x; std::memcpy(&x, at, 8); v = x; return true; }
        }
    }
    std::uint64_t u = 0;
    switch (itemsize) {
        case 1: { std::uint8_t x; std::memcpy(&x, at, 1); u = x; break; }
        case 2: { std::uint16_t x; std::memcpy(&x, at, 2); u = x; break; }
        case 4: { std::uint32_t x; std::memcpy(&x, at, 4); u = x; break; }
        default: std::memcpy(&u, at, 8); break;
    }
    if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return false;
    v = static_cast<long long>(u);
    return true;
}

// Variances of the feature contributions main[f] + 0.5 * sum of the
// interaction columns listed for f; null when not applicable.
py::object streamed_feature_variances(py::handle p_obj, bool has_pairs, py::handle pairs,
                                      const std::vector<ShapePlan> &mplans,
                                      const std::vector<ShapePlan> &iplans) {
    if (!PyLong_CheckExact(p_obj.ptr())) return py::object();
    const Py_ssize_t p = PyLong_AsSsize_t(p_obj.ptr());
    if (p == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return py::object();
    }
    const auto m = static_cast<Py_ssize_t>(mplans.size());
    const auto q = static_cast<Py_ssize_t>(iplans.size());
    if (p < 1 || m < p || mplans[0].n < 2) return py::object();
    if (q > 0 && iplans[0].n != mplans[0].n) return py::object();
    // Interaction columns credited to each feature, as np.where(P == f)[0]
    // lists them (a row holding f twice is listed twice).
    std::vector<std::vector<std::ptrdiff_t>> members(static_cast<std::size_t>(p));
    if (has_pairs) {
        if (!py::isinstance<py::array>(pairs)) return py::object();
        auto P = py::reinterpret_borrow<py::array>(pairs);
        const py::dtype dt = P.dtype();
        const char kind = dt.kind();
        if (P.ndim() != 2 || (kind != 'i' && kind != 'u') ||
            (dt.byteorder() != '=' && dt.byteorder() != '|'))
            return py::object();
        const auto itemsize = static_cast<std::size_t>(dt.itemsize());
        if (itemsize != 1 && itemsize != 2 && itemsize != 4 && itemsize != 8) return py::object();
        const char *base = static_cast<const char *>(P.data());
        for (py::ssize_t r = 0; r < P.shape(0); ++r) {
            for (py::ssize_t c = 0; c < P.shape(1); ++c) {
                long long v = 0;
                if (!pair_entry(base + r * P.strides(0) + c * P.strides(1), kind, itemsize, v)) continue;
                if (v < 0 || v >= p) continue;
                if (r >= q) return py::object();  // iout[:, rows] would raise
                members[static_cast<std::size_t>(v)].push_back(static_cast<std::ptrdiff_t>(r));
            }
        }
    } else if (m != p) {
        return py::object();  // the literal reshape raises
    }
    const auto n = static_cast<std::ptrdiff_t>(mplans[0].n);
    const std::ptrdiff_t qcols = has_pairs ? static_cast<std::ptrdiff_t>(q) : 0;
    std::vector<double> var(static_cast<std::size_t>(p));
    bool ok;
    {
        velmora::pyfunc::ReleaseGil release;
        auto fill = [&](std::ptrdiff_t row0, std::ptrdiff_t rows, double *out, double *scratch) {
            const auto b = static_cast<std::size_t>(row0), e = static_cast<std::size_t>(row0 + rows);
            for (std::ptrdiff_t f = 0; f < p; ++f) mplans[static_cast<std::size_t>(f)].rows(b, e, out + f * rows, 1);
            if (qcols == 0) return;
            for (std::ptrdiff_t k = 0; k < qcols; ++k) iplans[static_cast<std::size_t>(k)].rows(b, e, scratch + k * rows, 1);
            for (std::ptrdiff_t f = 0; f < p; ++f) {
                const auto &cols = members[static_cast<std::size_t>(f)];
                double *o = out + f * rows;
                for (std::ptrdiff_t r = 0; r < rows; ++r) {
                    double s = 0.0;
                    for (std::ptrdiff_t k : cols) s += scratch[k * rows + r];
                    o[r] = o[r] + 0.5 * s;
                }
            }
        };
        ok = velmora::importance::streamed_variances(n, static_cast<std::ptrdiff_t>(p), qcols, fill, var.data());
    }
    return ok ? to_array(var) : py::object();
}

void feature_importance_body(py::handle self, py::handle X) {
    py::object np = global("np");
    py::object main_method = get_attr(self, "get_main_effect_raw_output");
    py::object interaction_method;
    std::vector<ShapePlan> mplans, iplans;
    bool fast = false;
    if (is_own_method(main_method, own_impl(get_main_effect_raw_output_impl), self) &&
        plan_records(self, "main_effect_", X, mplans)) {
        interaction_method = get_attr(self, "get_interaction_raw_output");
        fast = is_own_method(interaction_method, own_impl(get_interaction_raw_output_impl), self) &&
               plan_records(self, "interaction_", X, iplans);
    }
    py::object mout, iout;
    if (!fast) {
        mout = call1(main_method, X);
        if (!interaction_method) interaction_method = get_attr(self, "get_interaction_raw_output");
        iout = call1(interaction_method, X);
    }
    py::object p_obj = get_attr(self, "n_features_in_");
    py::object interaction_list =
        getitem(get_attr(get_attr(self, "estimator"), "feature_groups_"), slice(p_obj, py::handle()));
    const bool has_pairs = length(interaction_list) > 0;
    py::object pairs;
    if (has_pairs) pairs = np.attr("vstack")(interaction_list);
    py::object raw;
    if (fast) {
        raw = streamed_feature_variances(p_obj, has_pairs, pairs, mplans, iplans);
        if (!raw) {
            mout = call1(main_method, X);
            iout = call1(interaction_method, X);
        }
    }
    if (!raw) raw = feature_raw_literal(np, mout, iout, p_obj, interaction_list, pairs);
    set_attr(self, "feature_importance_", normalise(np, raw, p_obj));
}

// The variances of one record group for the effect importance.
py::object group_variances(py::handle np, py::handle self, const char *method_name, PyCFunction impl,
                           const char *attr, py::handle X, Py_ssize_t count) {
    py::object method = get_attr(self, method_name);
    if (is_own_method(method, impl, self)) {
        std::vector<ShapePlan> plans;
        if (plan_records(self, attr, X, plans) && static_cast<Py_ssize_t>(plans.size()) == count) {
            py::object var = streamed_effect_variances(plans);
            if (var) return var;
        }
    }
    py::object out = call1(method, X);
    return cov_diagonal(np, out, int_obj(count));
}

void effect_importance_body(py::handle self, py::handle X) {
    py::object np = global("np");
    py::list effect_norm;
    const Py_ssize_t m = length(get_attr(self, "main_effect_"));
    if (m > 0)
        effect_norm.append(group_variances(np, self, "get_main_effect_raw_output",
                                           own_impl(get_main_effect_raw_output_impl), "main_effect_", X, m));
    const Py_ssize_t q = length(get_attr(self, "interaction_"));
    if (q > 0)
        effect_norm.append(group_variances(np, self, "get_interaction_raw_output",
                                           own_impl(get_interaction_raw_output_impl), "interaction_", X, q));
    py::object norm = np.attr("hstack")(effect_norm);
    set_attr(self, "effect_importances_", normalise(np, norm, int_obj(m + q)));

    const Py_ssize_t n_terms = length(get_attr(get_attr(self, "estimator"), "feature_names"));
    py::object importance_key = py::str("importance");
    for (Py_ssize_t i = 0; i < n_terms; ++i) {
        py::object key = getitem(get_attr(get_attr(self, "estimator"), "feature_names"), i);
        py::object key_type = getitem(get_attr(get_attr(self, "estimator"), "feature_types"), i);
        const char *target = equals(key_type, "interaction") ? "interaction_" : "main_effect_";
        py::object value = getitem(get_attr(self, "effect_importances_"), i);
        setitem(getitem(get_attr(self, target), key), importance_key, value);
    }
}

}  // namespace expl

PyObject *fit_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("fit", {"x"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> py::object {
        expl::fit_body(self, a[0]);
        return py::none();
    });
}

PyObject *update_feature_importance_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("update_feature_importance", {"X"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> py::object {
        expl::feature_importance_body(self, a[0]);
        return py::none();
    });
}

PyObject *update_effect_importance_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("update_effect_importance", {"X"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> py::object {
        expl::effect_importance_body(self, a[0]);
        return py::none();
    });
}

PyObject *get_main_effect_raw_output_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("get_main_effect_raw_output", {"x"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> py::object {
        return expl::raw_output(expl::get_attr(self, "main_effect_"), a[0]);
    });
}

PyObject *get_interaction_raw_output_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("get_interaction_raw_output", {"x"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> py::object {
        return expl::raw_output(expl::get_attr(self, "interaction_"), a[0]);
    });
}

// --- Local explanations and global effect records --------------------------
//
// local_effect_explain, local_feature_explain and get_global_effects.  Effect
// outputs come from the raw-output methods looked up on `self` (a subclass's
// versions apply) and from the records' own "predict_func"; the numeric work
// (score matrices, feature contributions, grids, rankings) runs in the kernels
// of core/ for well-formed float64 inputs and is handed to numpy otherwise, so
// numpy's results and errors apply to everything else.

namespace localglobal {

// A module-level name, looked up at call time like a Python global.
py::object module_global(const char *name) { return velmora::pyops::module_global(g_module, name); }

py::object np_attr(const char *name) { return module_global("np").attr(name); }

// numpy's own types, for recognising inputs the kernels can take.
struct NumpyTypes {
    PyObject *ndarray, *integer, *float64;
};
const NumpyTypes &numpy_types() {
    // Filled once under the GIL (no C++ static guard, which could deadlock
    // against the GIL); the references are kept for the life of the process.
    static NumpyTypes t{nullptr, nullptr, nullptr};
    if (t.ndarray == nullptr) {
        py::module_ np = py::module_::import("numpy");
        t.integer = py::object(np.attr("integer")).release().ptr();
        t.float64 = py::object(np.attr("float64")).release().ptr();
        t.ndarray = py::object(np.attr("ndarray")).release().ptr();
    }
    return t;
}

// An exact numpy ndarray of native float64 with `nd` dimensions.
bool is_f64(py::handle o, py::ssize_t nd) {
    return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject *>(numpy_types().ndarray) &&
           py::isinstance<py::array_t<double>>(o) &&
           py::reinterpret_borrow<py::array>(o).ndim() == nd;
}

bool is_c_contiguous(py::handle o) {
    return (py::reinterpret_borrow<py::array>(o).flags() & py::array::c_style) != 0;
}

velmora::core::MatrixView matrix_view(py::handle o) {
    auto a = py::reinterpret_borrow<py::array>(o);
    velmora::core::MatrixView v;
    v.base = static_cast<const char *>(a.data());
    v.rows = a.shape(0);
    v.cols = a.shape(1);
    v.rs = a.strides(0);
    v.cs = a.strides(1);
    return v;
}

// A plain Python int (not bool) or numpy integer that is a valid position in
// a sequence of length n (negative positions count from the end).
bool as_position(py::handle o, py::ssize_t n, py::ssize_t &out) {
    PyObject *p = o.ptr();
    if (!PyLong_CheckExact(p)) {
        const int r = PyObject_IsInstance(p, numpy_types().integer);
        if (r < 0) throw py::error_already_set();
        if (r == 0) return false;
    }
    Py_ssize_t v = PyNumber_AsSsize_t(p, nullptr);  // saturates on overflow
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v < -n || v >= n) return false;
    out = v < 0 ? v + n : v;
    return true;
}

// A plain Python int in [0, limit].
bool as_count(py::handle o, py::ssize_t limit, py::ssize_t &out) {
    if (!PyLong_CheckExact(o.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (overflow != 0 || v < 0 || v > static_cast<long long>(limit)) return false;
    out = static_cast<py::ssize_t>(v);
    return true;
}

// Grids larger than this are left to numpy (its errors for absurd sizes).
constexpr py::ssize_t kMaxGridPoints = py::ssize_t{1} << 26;

// `a <op> b` with Python's operator semantics.
py::object compare(py::handle a, py::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::tuple all_and(py::handle index) {
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), index);
}

// Column 1 of predict_proba for a classifier, predict otherwise.
py::object predicted(py::handle self, py::handle x) {
    py::object is_classifier = module_global("is_classifier");
    const int clf = PyObject_IsTrue(is_classifier(py::getattr(self, "estimator")).ptr());
    if (clf < 0) throw py::error_already_set();
    if (clf != 0) return py::getattr(self, "estimator").attr("predict_proba")(x)[all_and(py::int_(1))];
    return py::getattr(self, "estimator").attr("predict")(x);
}

// list(mapping.keys())
py::list keys_of(py::handle mapping) {
    py::object keys = mapping.attr("keys")();
    PyObject *l = PySequence_List(keys.ptr());
    if (l == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// a += b for two lists.
void extend(py::list &a, const py::list &b) {
    if (PyList_SetSlice(a.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, b.ptr()) < 0) throw py::error_already_set();
}

// `for a, b in item`: Python's unpacking of one item into two names.
void unpack2(py::handle item, py::object &a, py::object &b) {
    auto parts = velmora::pyops::unpack2(item);
    a = std::move(parts.first);
    b = std::move(parts.second);
}

// The intercept as one float64 value, when numpy's repeat of it is a float64
// column: a float, a numpy float64 or a float64 array of one element.
bool intercept_value(py::handle o, double &out) {
    PyObject *p = o.ptr();
    if (PyFloat_CheckExact(p) || Py_TYPE(p) == reinterpret_cast<PyTypeObject *>(numpy_types().float64)) {
        out = PyFloat_AS_DOUBLE(p);
        return true;
    }
    if (Py_TYPE(p) == reinterpret_cast<PyTypeObject *>(numpy_types().ndarray) &&
        py::isinstance<py::array_t<double>>(o)) {
        auto a = py::reinterpret_borrow<py::array>(o);
        if (a.size() != 1) return false;
        out = velmora::core::load_f64(static_cast<const char *>(a.data()));
        return true;
    }
    return false;
}

// [intercept column | main-effect outputs | interaction outputs].
py::object effect_scores(py::handle x, py::handle intercept, py::handle mout, py::handle iout) {
    py::object n_obj = py::getattr(x, "shape")[py::int_(0)];
    double b = 0.0;
    py::ssize_t n = 0;
    if (as_count(n_obj, PY_SSIZE_T_MAX, n) && intercept_value(intercept, b) && is_f64(mout, 2) &&
        is_f64(iout, 2)) {
        const auto mv = matrix_view(mout), iv = matrix_view(iout);
        if (mv.rows == n && iv.rows == n) {
            const py::ssize_t w = 1 + mv.cols + iv.cols;
            py::array_t<double> out({n, w});
            double *o = out.mutable_data();
            {
                velmora::pyfunc::ReleaseGil nogil;
                constexpr py::ssize_t kBlock = 256;
                const py::ssize_t nblocks = (n + kBlock - 1) / kBlock;
#ifdef VELMORA_HAVE_OPENMP
#pragma omp parallel for schedule(static) num_threads(::velmora::core::max_threads()) if (nblocks > 1 && n * w > (1 << 16))
#endif
                for (py::ssize_t blk = 0; blk < nblocks; ++blk) {
                    const py::ssize_t lo = blk * kBlock;
                    velmora::core::effect_score_rows(b, mv, iv, o, lo, lo + kBlock < n ? lo + kBlock : n);
                }
            }
            return std::move(out);
        }
    }
    py::object column = np_attr("repeat")(intercept, n_obj).attr("reshape")(-1, 1);
    py::list parts;
    parts.append(mout);
    parts.append(iout);
    py::object effects = np_attr("hstack")(parts);
    py::list blocks;
    blocks.append(column);
    blocks.append(effects);
    return np_attr("hstack")(blocks);
}

// Feature contributions (main effect plus half of every interaction that the
// feature is in), flattened row by row; a null object when the inputs are not
// for the kernel.
// The feature pairs of the interactions as a q x c int64 matrix, row-major.
struct PairMatrix {
    std::vector<std::int64_t> flat;
    py::ssize_t q = 0, c = 0;
};

// What np.vstack(interaction_list) gives, read straight from a list or tuple
// of equally long (non-empty) lists or tuples of plain ints in int64 range;
// false when numpy has to build it.
bool plain_pairs(py::handle seq, PairMatrix &pm) {
    PyObject *s = seq.ptr();
    if (!PyList_CheckExact(s) && !PyTuple_CheckExact(s)) return false;
    const Py_ssize_t q = PySequence_Fast_GET_SIZE(s);
    pm.q = q;
    pm.c = -1;
    pm.flat.clear();
    for (Py_ssize_t k = 0; k < q; ++k) {
        PyObject *g = PySequence_Fast_GET_ITEM(s, k);
        if (!PyList_CheckExact(g) && !PyTuple_CheckExact(g)) return false;
        const Py_ssize_t c = PySequence_Fast_GET_SIZE(g);
        if (c < 1 || (pm.c >= 0 && c != pm.c)) return false;
        pm.c = c;
        for (Py_ssize_t j = 0; j < c; ++j) {
            PyObject *v = PySequence_Fast_GET_ITEM(g, j);
            if (!PyLong_CheckExact(v)) return false;
            int overflow = 0;
            const long long f = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow != 0) return false;
            pm.flat.push_back(static_cast<std::int64_t>(f));
        }
    }
    return q > 0;
}

// The same from the int64 matrix numpy built.
bool array_pairs(py::handle pairs, PairMatrix &pm) {
    if (Py_TYPE(pairs.ptr()) != reinterpret_cast<PyTypeObject *>(numpy_types().ndarray) ||
        !py::isinstance<py::array_t<std::int64_t>>(pairs))
        return false;
    auto pa = py::reinterpret_borrow<py::array>(pairs);
    if (pa.ndim() != 2) return false;
    pm.q = pa.shape(0);
    pm.c = pa.shape(1);
    pm.flat.assign(static_cast<std::size_t>(pm.q * pm.c), 0);
    const char *pb = static_cast<const char *>(pa.data());
    for (py::ssize_t k = 0; k < pm.q; ++k)
        for (py::ssize_t j = 0; j < pm.c; ++j)
            std::memcpy(&pm.flat[static_cast<std::size_t>(k * pm.c + j)],
                        pb + k * pa.strides(0) + j * pa.strides(1), sizeof(std::int64_t));
    return true;
}

py::object contributions_kernel(py::handle mout, py::handle iout, const PairMatrix &pm, py::handle p_obj) {
    py::ssize_t p = 0;
    if (!is_f64(mout, 2) || !is_f64(iout, 2) || !as_count(p_obj, PY_SSIZE_T_MAX, p) || p < 1)
        return py::object();
    const auto mv = matrix_view(mout), iv = matrix_view(iout);
    if (mv.rows != iv.rows || mv.cols < p) return py::object();
    const std::vector<std::int64_t> &flat = pm.flat;
    const py::ssize_t q = pm.q, c = pm.c;
    const velmora::core::FeatureColumns fc = velmora::core::feature_columns(flat.data(), q, c, p);
    for (std::ptrdiff_t col : fc.cols)
        if (col >= iv.cols) return py::object();  // numpy raises the index error
    const py::ssize_t n = mv.rows;
    std::ptrdiff_t widest = 0;
    for (py::ssize_t f = 0; f < p; ++f)
        widest = std::max(widest, fc.offsets[static_cast<std::size_t>(f) + 1] -
                                      fc.offsets[static_cast<std::size_t>(f)]);
    if (n == 1 && widest > velmora::core::kMaxColumnsPerFeature) return py::object();
    py::array_t<double> out(n * p);
    double *o = out.mutable_data();
    if (n == 1) {
        std::vector<double> scratch(static_cast<std::size_t>(widest));
        velmora::pyfunc::ReleaseGil nogil;
        velmora::core::feature_contributions_one_row(mv, iv, fc, p, o, scratch.data());
    } else {
        velmora::pyfunc::ReleaseGil nogil;
        // Rows are independent, so the split into blocks does not change a bit.
        constexpr py::ssize_t kBlock = 1024;
        const py::ssize_t nblocks = (n + kBlock - 1) / kBlock;
#ifdef VELMORA_HAVE_OPENMP
#pragma omp parallel for schedule(static) num_threads(::velmora::core::max_threads()) if (nblocks > 1 && n * (p + static_cast<py::ssize_t>(fc.cols.size())) > (1 << 16))
#endif
        for (py::ssize_t blk = 0; blk < nblocks; ++blk) {
            const py::ssize_t lo = blk * kBlock;
            const py::ssize_t hi = lo + kBlock < n ? lo + kBlock : n;
            velmora::core::feature_contributions_rows(mv, iv, fc, p, o, lo, hi);
        }
    }
    return std::move(out);
}

// The same contributions with numpy, for inputs the kernel does not take.
py::object contributions_numpy(py::handle mout, py::handle iout, py::handle pairs, py::handle p_obj) {
    py::object where = np_attr("where");
    py::list columns;
    py::object half = py::float_(0.5);
    for (py::handle f : py::module_::import("builtins").attr("range")(p_obj)) {
        py::object rows = where(compare(pairs, f, Py_EQ))[py::int_(0)];
        py::object sums = iout[all_and(rows)].attr("sum")(1);
        py::object scaled = py::reinterpret_steal<py::object>(PyNumber_Multiply(half.ptr(), sums.ptr()));
        if (!scaled) throw py::error_already_set();
        py::object col = mout[all_and(f)];
        py::object total = py::reinterpret_steal<py::object>(PyNumber_Add(col.ptr(), scaled.ptr()));
        if (!total) throw py::error_already_set();
        columns.append(total);
    }
    return np_attr("ravel")(np_attr("vstack")(columns).attr("T"));
}

py::object nonzero_positions(py::handle s) {
    if (is_f64(s, 1)) {
        auto a = py::reinterpret_borrow<py::array>(s);
        const char *base = static_cast<const char *>(a.data());
        const py::ssize_t n = a.shape(0), stride = a.strides(0);
        std::vector<std::ptrdiff_t> idx;
        {
            velmora::pyfunc::ReleaseGil nogil;
            idx = velmora::core::nonzero_positions(base, n, stride);
        }
        static_assert(sizeof(std::ptrdiff_t) == sizeof(Py_ssize_t), "intp is the size of a pointer");
        py::array out(py::dtype::from_args(np_attr("intp")),
                      std::vector<py::ssize_t>{static_cast<py::ssize_t>(idx.size())});
        if (!idx.empty())
            std::memcpy(out.mutable_data(), idx.data(), idx.size() * sizeof(std::ptrdiff_t));
        return std::move(out);
    }
    py::object cmp = compare(np_attr("abs")(s), py::int_(0), Py_GT);
    return np_attr("where")(cmp)[py::int_(0)];
}

// ----- global effect records -----

bool truthy(py::handle o) {
    const int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A float or numpy float64 scalar, which numpy's linspace takes as float64.
bool float_value(py::handle o, double &out) {
    PyObject *p = o.ptr();
    if (!PyFloat_CheckExact(p) && Py_TYPE(p) != reinterpret_cast<PyTypeObject *>(numpy_types().float64))
        return false;
    out = PyFloat_AS_DOUBLE(p);
    return true;
}

// numpy `linspace(start, stop, num)`.
py::object grid_points(py::handle start, py::handle stop, py::handle num) {
    double a = 0.0, b = 0.0;
    py::ssize_t n = 0;
    if (float_value(start, a) && float_value(stop, b) && as_count(num, kMaxGridPoints, n)) {
        py::array_t<double> out(n);
        velmora::core::linspace(a, b, n, out.mutable_data());
        return std::move(out);
    }
    return np_attr("linspace")(start, stop, num);
}

// The keys of the main preprocessor's category mapping of feature f, each
// converted with float(), in the mapping's own order, as a float64 array.
py::object category_values(py::handle self, py::handle f) {
    py::object mapping =
        py::getattr(py::getattr(py::getattr(self, "estimator"), "preprocessor_"), "col_mapping_")[f];
    std::vector<double> vals;
    for (py::handle k : mapping.attr("keys")()) {
        PyObject *v = PyNumber_Float(k.ptr());
        if (v == nullptr) throw py::error_already_set();
        vals.push_back(PyFloat_AS_DOUBLE(v));
        Py_DECREF(v);
    }
    py::array_t<double> out(static_cast<py::ssize_t>(vals.size()));
    if (!vals.empty()) std::memcpy(out.mutable_data(), vals.data(), vals.size() * sizeof(double));
    return std::move(out);
}

// Grid matrix of a main effect: zeros with the points in column f.
py::object main_grid(py::handle self, py::handle inputs, py::handle f) {
    py::object rows = py::int_(py::len(inputs));
    py::object nf_obj = py::getattr(self, "n_features_in_");
    py::object g = np_attr("zeros")(py::make_tuple(rows, nf_obj));
    py::ssize_t nf = 0, col = 0;
    if (is_f64(inputs, 1) && is_c_contiguous(inputs) && is_f64(g, 2) && is_c_contiguous(g) &&
        as_count(nf_obj, PY_SSIZE_T_MAX, nf) && as_position(f, nf, col) &&
        py::reinterpret_borrow<py::array>(g).shape(0) == py::reinterpret_borrow<py::array>(inputs).shape(0) &&
        py::reinterpret_borrow<py::array>(g).shape(1) == nf) {
        auto ga = py::reinterpret_borrow<py::array>(g);
        auto ia = py::reinterpret_borrow<py::array>(inputs);
        velmora::core::fill_column(static_cast<double *>(ga.mutable_data()), ia.shape(0), nf, col,
                                   static_cast<const double *>(ia.data()));
    } else {
        g[all_and(f)] = inputs;
    }
    return g;
}

// Axis grid of feature f of an interaction.
py::object axis_grid(py::handle self, py::handle f, py::handle type, py::handle grid_size) {
    if (truthy(compare(type, py::str("numerical"), Py_EQ))) {
        // min_value_[f] before max_value_ is read (argument order is unspecified)
        py::object lo = py::getattr(self, "min_value_")[f];
        py::object hi = py::getattr(self, "max_value_")[f];
        return grid_points(lo, hi, grid_size);
    }
    return category_values(self, f);
}

// Grid matrix of an interaction: the points of meshgrid(x1, x2 reversed) in
// the columns fidx; `shape` receives the (m2, m1) shape of the output table.
py::object pair_grid(py::handle self, py::handle fidx, py::handle x1, py::handle x2, py::object &shape) {
    py::object nf_obj = py::getattr(self, "n_features_in_");
    py::ssize_t nf = 0, c1 = 0, c2 = 0;
    PyObject *fp = fidx.ptr();
    const bool pair_seq = (PyList_CheckExact(fp) && PyList_GET_SIZE(fp) == 2) ||
                          (PyTuple_CheckExact(fp) && PyTuple_GET_SIZE(fp) == 2);
    if (pair_seq && is_f64(x1, 1) && is_f64(x2, 1) && is_c_contiguous(x1) && is_c_contiguous(x2) &&
        as_count(nf_obj, PY_SSIZE_T_MAX, nf) && as_position(py::object(fidx[py::int_(0)]), nf, c1) &&
        as_position(py::object(fidx[py::int_(1)]), nf, c2) && c1 != c2) {
        auto a1 = py::reinterpret_borrow<py::array>(x1);
        auto a2 = py::reinterpret_borrow<py::array>(x2);
        const py::ssize_t m1 = a1.shape(0), m2 = a2.shape(0);
        if (m1 <= kMaxGridPoints && m2 <= kMaxGridPoints && m1 * m2 <= kMaxGridPoints) {
            py::object g = np_attr("zeros")(py::make_tuple(py::int_(m2 * m1), nf_obj));
            if (is_f64(g, 2) && is_c_contiguous(g) &&
                py::reinterpret_borrow<py::array>(g).shape(0) == m1 * m2 &&
                py::reinterpret_borrow<py::array>(g).shape(1) == nf) {
                auto ga = py::reinterpret_borrow<py::array>(g);
                velmora::core::fill_pair_grid(static_cast<double *>(ga.mutable_data()), nf, c1, c2,
                                              static_cast<const double *>(a1.data()), m1,
                                              static_cast<const double *>(a2.data()), m2);
                shape = py::make_tuple(m2, m1);
                return g;
            }
        }
    }
    py::object mesh = np_attr("meshgrid")(x1, x2[py::slice(py::none(), py::none(), py::int_(-1))]);
    py::object xx1, xx2;
    unpack2(mesh, xx1, xx2);
    py::list column_shape;
    column_shape.append(-1);
    column_shape.append(1);
    py::list cols;
    cols.append(xx1.attr("reshape")(column_shape));
    cols.append(xx2.attr("reshape")(column_shape));
    py::object pairs = np_attr("hstack")(cols);
    py::object g = np_attr("zeros")(py::make_tuple(pairs.attr("shape")[py::int_(0)], nf_obj));
    g[all_and(fidx)] = pairs;
    shape = xx1.attr("shape");
    return g;
}

// `names` by decreasing weight, NaN weights first.  Ties: the order is the
// reverse of a stable ascending sort, so among effects of equal importance
// the one listed later comes first.
py::list ranked(const py::list &names, const py::list &weights) {
    bool fast = true;
    std::vector<double> w;
    w.reserve(weights.size());
    for (py::handle v : weights) {
        if (!PyFloat_Check(v.ptr())) {
            fast = false;
            break;
        }
        w.push_back(PyFloat_AS_DOUBLE(v.ptr()));
    }
    // numpy's string arrays drop trailing NUL characters; such names go to numpy.
    for (py::handle s : names) {
        if (!fast) break;
        PyObject *p = s.ptr();
        if (!PyUnicode_CheckExact(p)) fast = false;
        else if (PyUnicode_GET_LENGTH(p) > 0 && PyUnicode_READ_CHAR(p, PyUnicode_GET_LENGTH(p) - 1) == 0)
            fast = false;
    }
    if (fast && w.size() == names.size()) {
        const std::vector<std::ptrdiff_t> order = velmora::core::decreasing_order(w);
        py::list out;
        for (std::ptrdiff_t i : order) out.append(names[static_cast<std::size_t>(i)]);
        return out;
    }
    py::object order = np_attr("argsort")(np_attr("array")(weights), py::arg("kind") = "stable");
    order = order[py::slice(py::none(), py::none(), py::int_(-1))];
    return np_attr("array")(names)[order].attr("tolist")();
}

py::object display_name(py::handle self, py::handle record) {
    py::object fidx = record["fidx"];
    py::object first = py::getattr(self, "feature_names_")[fidx[py::int_(0)]];
    py::object left = add(first, py::str(" x "));
    py::object second = py::getattr(self, "feature_names_")[fidx[py::int_(1)]];
    return add(left, second);
}

}  // namespace localglobal

PyObject *local_effect_explain_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames) {
    std::array<PyObject *, 2> a;
    if (!bind_args<2>("local_effect_explain", {"x", "y"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> py::object {
        namespace lg = localglobal;
        const py::handle me(self), x(a[0]);
        const py::handle y(a[1] != nullptr ? a[1] : Py_None);
        py::object predicted = lg::predicted(me, x);
        py::object intercept = py::getattr(me, "intercept_");
        py::object mout = me.attr("get_main_effect_raw_output")(x);
        py::object iout = me.attr("get_interaction_raw_output")(x);
        py::object scores = lg::effect_scores(x, intercept, mout, iout);
        py::list names;
        names.append(py::str("Intercept"));
        lg::extend(names, lg::keys_of(py::getattr(me, "main_effect_")));
        lg::extend(names, lg::keys_of(py::getattr(me, "interaction_")));
        py::object effect_names = lg::np_attr("array")(names);
        py::object width = lg::add(lg::add(py::int_(1), mout.attr("shape")[py::int_(1)]),
                                   iout.attr("shape")[py::int_(1)]);
        py::object active = lg::np_attr("arange")(width);
        py::dict out;
        out["active_indices"] = active;
        out["scores"] = scores;
        out["effect_names"] = effect_names;
        out["predicted"] = predicted;
        if (!y.is_none()) out["actual"] = y;
        return std::move(out);
    });
}

PyObject *local_feature_explain_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames) {
    std::array<PyObject *, 4> a;
    if (!bind_args<4>("local_feature_explain", {"x", "y", "feature_names", "centered"}, 1, args, nargs,
                      kwnames, a))
        return nullptr;
    return guarded([&]() -> py::object {
        namespace lg = localglobal;
        const py::handle me(self), x(a[0]);
        const py::handle y(a[1] != nullptr ? a[1] : Py_None);
        py::object predicted = lg::predicted(me, x);
        py::object mout = me.attr("get_main_effect_raw_output")(x);
        py::object iout = me.attr("get_interaction_raw_output")(x);
        py::object groups = py::getattr(py::getattr(me, "estimator"), "feature_groups_");
        py::object p_obj = py::getattr(me, "n_features_in_");
        py::object interaction_list = groups[py::slice(p_obj, py::none(), py::none())];
        py::object s;
        if (py::len(interaction_list) > 0) {
            lg::PairMatrix pm;
            py::object pairs;
            if (!lg::plain_pairs(interaction_list, pm)) {
                pairs = lg::np_attr("vstack")(interaction_list);
                if (!lg::array_pairs(pairs, pm)) pm.q = -1;
            }
            py::object p_now = py::getattr(me, "n_features_in_");
            if (pm.q >= 0) s = lg::contributions_kernel(mout, iout, pm, p_now);
            if (!s) {
                if (!pairs) pairs = lg::np_attr("vstack")(interaction_list);
                s = lg::contributions_numpy(mout, iout, pairs, p_now);
            }
        } else {
            s = lg::np_attr("ravel")(mout);
        }
        py::object effect_names = lg::np_attr("array")(lg::keys_of(py::getattr(me, "main_effect_")));
        py::object active = lg::nonzero_positions(s);
        py::dict out;
        out["active_indices"] = active;
        out["scores"] = s;
        out["feature_names"] = effect_names;
        out["predicted"] = predicted;
        if (!y.is_none()) out["actual"] = y;
        return std::move(out);
    });
}

PyObject *get_global_effects_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
    std::array<PyObject *, 2> a;
    if (!bind_args<2>("get_global_effects", {"main_grid_size", "interact_grid_size"}, 0, args, nargs,
                      kwnames, a))
        return nullptr;
    return guarded([&]() -> py::object {
        namespace lg = localglobal;
        const py::handle me(self);
        // Once stored, the records are returned as they are, whatever the arguments.
        if (PyObject *stored = PyObject_GetAttrString(self, "data_dict_global_"))
            return py::reinterpret_steal<py::object>(stored);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        py::object main_grid_size = a[0] != nullptr ? py::reinterpret_borrow<py::object>(a[0]) : py::int_(100);
        py::object interact_grid_size =
            a[1] != nullptr ? py::reinterpret_borrow<py::object>(a[1]) : py::int_(20);

        py::dict records;
        for (py::handle item : py::getattr(me, "main_effect_").attr("items")()) {
            py::object name, record;
            lg::unpack2(item, name, record);
            py::object f = record["fidx"];
            py::object inputs, outputs;
            if (lg::truthy(lg::compare(record["type"], py::str("numerical"), Py_EQ))) {
                py::object lo = py::getattr(me, "min_value_")[f];  // in this order
                py::object hi = py::getattr(me, "max_value_")[f];
                inputs = lg::grid_points(lo, hi, main_grid_size);
                py::object grid = lg::main_grid(me, inputs, f);
                outputs = record["predict_func"](grid);
            } else {
                // The category values in the mapping's own key order; the
                // scores are the record's, in ascending category order, so the
                // two line up entry by entry only for an ascending mapping
                // (plots pair them by sorting the inputs).
                inputs = lg::category_values(me, f);
                outputs = record["values"];
            }
            py::dict g;
            g["type"] = record["type"];
            g["fidx"] = record["fidx"];
            g["feature_name"] = py::getattr(me, "feature_names_")[f];
            g["inputs"] = inputs;
            g["outputs"] = outputs;
            g["importance"] = record["importance"];
            g["density"] = record["density"];
            records[name] = g;
        }
        for (py::handle item : py::getattr(me, "interaction_").attr("items")()) {
            py::object name, record;
            lg::unpack2(item, name, record);
            py::object fidx = record["fidx"];
            py::object f1 = fidx[py::int_(0)];
            py::object f2 = fidx[py::int_(1)];
            py::object t1 = py::getattr(py::getattr(me, "estimator"), "feature_types")[f1];
            py::object t2 = py::getattr(py::getattr(me, "estimator"), "feature_types")[f2];
            py::object x1 = lg::axis_grid(me, f1, t1, interact_grid_size);
            py::object x2 = lg::axis_grid(me, f2, t2, interact_grid_size);
            py::object shape;
            py::object grid = lg::pair_grid(me, fidx, x1, x2, shape);
            py::object outputs = record["predict_func"](grid).attr("reshape")(shape);
            py::list extent;
            extent.append(py::getattr(me, "min_value_")[f1]);
            extent.append(py::getattr(me, "max_value_")[f1]);
            extent.append(py::getattr(me, "min_value_")[f2]);
            extent.append(py::getattr(me, "max_value_")[f2]);
            py::dict g;
            g["type"] = record["type"];
            g["fidx"] = record["fidx"];
            g["feature_name1"] = py::getattr(me, "feature_names_")[f1];
            g["feature_name2"] = py::getattr(me, "feature_names_")[f2];
            g["outputs"] = outputs;
            g["axis_extent"] = extent;
            g["importance"] = record["importance"];
            records[name] = g;
        }
        // Stored before the summary and rankings: a failure from here on
        // leaves the records in place for the next call.
        py::setattr(me, "data_dict_global_", records);

        py::list effect_names = lg::keys_of(py::getattr(me, "main_effect_"));
        lg::extend(effect_names, lg::keys_of(py::getattr(me, "interaction_")));
        py::dict summary;
        summary["effect"] = records;
        summary["effect_names"] = effect_names;
        summary["effect_importance"] = py::getattr(me, "effect_importances_");
        summary["feature_importance"] = py::getattr(me, "feature_importance_");
        summary["feature_names"] = py::getattr(me, "feature_names_");

        py::dict effects;
        py::setattr(me, "effects_", effects);
        effects["1D"] = py::getattr(me, "main_effect_");
        effects["2D"] = py::getattr(me, "interaction_");

        py::list main_names = lg::keys_of(py::getattr(me, "main_effect_"));
        py::list inter_names = lg::keys_of(py::getattr(me, "interaction_"));
        py::list main_weights, inter_weights, display;
        for (py::handle k : main_names) main_weights.append(py::getattr(me, "main_effect_")[k]["importance"]);
        for (py::handle k : inter_names) inter_weights.append(py::getattr(me, "interaction_")[k]["importance"]);
        for (py::handle k : inter_names) display.append(lg::display_name(me, py::getattr(me, "interaction_")[k]));
        py::setattr(me, "act_fea_lis", lg::ranked(main_names, main_weights));
        py::setattr(me, "act_inter_lis", lg::ranked(display, inter_weights));
        py::dict trunc;
        for (std::size_t i = 0; i < inter_names.size(); ++i) trunc[py::object(inter_names[i])] = py::object(display[i]);
        py::setattr(me, "inter_effect_trunc_dict", trunc);
        return std::move(summary);
    });
}

// [end region: explainer]

constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

#define VELMORA_FN(NAME) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(NAME))

PyMethodDef g_functions[] = {
    {"get_1D_function", VELMORA_FN(get_1D_function_impl), kFastKw,
     "get_1D_function(inputs, fidx, splits, values, right_inclusive=False)\n--\n\n"},
    {"predict_1D_func", VELMORA_FN(predict_1D_func_impl), kFastKw,
     "predict_1D_func(fidx, splits, values, right_inclusive=False)\n--\n\n"},
    {"get_2D_function", VELMORA_FN(get_2D_function_impl), kFastKw,
     "get_2D_function(inputs, fidx, splits_v1, splits_v2, values, right_inclusive=False)\n--\n\n"},
    {"predict_2D_func", VELMORA_FN(predict_2D_func_impl), kFastKw,
     "predict_2D_func(fidx, splits_v1, splits_v2, values, right_inclusive=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// Docstrings of the explainer's methods, as users see them.
#define VELMORA_PARAMS_X                          \
    "        Parameters\n"                        \
    "        ----------\n"                        \
    "        X : np.ndarray of shape (n_samples, n_features)\n" \
    "            Data features.\n"
#define VELMORA_PARAMS_x                          \
    "        Parameters\n"                        \
    "        ----------\n"                        \
    "        x : np.ndarray of shape (n_samples, n_features)\n" \
    "            Data features.\n"

PyMethodDef g_methods[] = {
    {"__init__", VELMORA_FN(init_impl), kFastKw, "__init__($self, estimator)\n--\n\n"},
    {"fit", VELMORA_FN(fit_impl), kFastKw,
     "fit($self, x)\n--\n\n"
     "\n"
     "        Extract the fitted effects and calcualte the importance based on Shapley value.\n"
     "        "},
    {"update_feature_importance", VELMORA_FN(update_feature_importance_impl), kFastKw,
     "update_feature_importance($self, X)\n--\n\n"
     "\n"
     "        Update the feature importance using custom data.\n"
     "\n" VELMORA_PARAMS_X "        "},
    {"update_effect_importance", VELMORA_FN(update_effect_importance_impl), kFastKw,
     "update_effect_importance($self, X)\n--\n\n"
     "\n"
     "        Update the effect importance using custom data.\n"
     "\n" VELMORA_PARAMS_X "        "},
    {"get_main_effect_raw_output", VELMORA_FN(get_main_effect_raw_output_impl), kFastKw,
     "get_main_effect_raw_output($self, x)\n--\n\n"
     "\n"
     "        Returns numpy array of main effects' raw prediction.\n"
     "\n" VELMORA_PARAMS_x
     "\n"
     "        Returns\n"
     "        -------\n"
     "        pred : np.ndarray of shape (n_samples, n_features)\n"
     "            numpy array of main effects' raw prediction.\n"
     "        "},
    {"get_interaction_raw_output", VELMORA_FN(get_interaction_raw_output_impl), kFastKw,
     "get_interaction_raw_output($self, x)\n--\n\n"
     "\n"
     "        Returns numpy array of interactions' raw prediction.\n"
     "\n" VELMORA_PARAMS_x
     "\n"
     "        Returns\n"
     "        -------\n"
     "        pred : np.ndarray of shape (n_samples, n_interactions)\n"
     "            numpy array of interactions' raw prediction.\n"
     "        "},
    {"local_effect_explain", VELMORA_FN(local_effect_explain_impl), kFastKw,
     "local_effect_explain($self, x, y=None)\n--\n\n"
     "\n"
     "        Extract the main effects and interactions values of a given sample.\n"
     "\n" VELMORA_PARAMS_x
     "        y : np.ndarray of shape (n_samples, )\n"
     "            Target response.\n"
     "        "},
    {"local_feature_explain", VELMORA_FN(local_feature_explain_impl), kFastKw,
     "local_feature_explain($self, x, y=None, feature_names=None, centered=None)\n--\n\n"
     "\n"
     "        Extract the main effects and interactions values of a given sample.\n"
     "\n" VELMORA_PARAMS_x
     "        y : np.ndarray of shape (n_samples, )\n"
     "            Target response.\n"
     "        "},
    {"get_global_effects", VELMORA_FN(get_global_effects_impl), kFastKw,
     "get_global_effects($self, main_grid_size=100, interact_grid_size=20)\n--\n\n"
     "\n"
     "        Extract the fitted main effects and interactions.\n"
     "\n"
     "        Parameters\n"
     "        ----------\n"
     "        main_grid_size : int\n"
     "            The grid size of main effects, by default 100.\n"
     "        interact_grid_size : int\n"
     "            The grid size of interactions, by default 20.\n"
     "        "},
    {nullptr, nullptr, 0, nullptr}};

#undef VELMORA_PARAMS_X
#undef VELMORA_PARAMS_x
#undef VELMORA_FN

}  // namespace

PYBIND11_MODULE(termview, m) {
    g_module = m.ptr();

    // 1-11: imported names, in order.
    m.attr("valid_ident") = py::module_::import("logging.config").attr("valid_ident");
    m.attr("os") = py::module_::import("os");
    m.attr("deepcopy") = py::module_::import("copy").attr("deepcopy");
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("gridspec") = py::module_::import("matplotlib.gridspec");
    m.attr("is_classifier") = py::module_::import("sklearn.base").attr("is_classifier");
    py::module_ plots = py::module_::import("velmora.workflow.plots");
    m.attr("PlotHeatmap") = plots.attr("PlotHeatmap");
    m.attr("PlotHBar") = plots.attr("PlotHBar");
    m.attr("PlotEffect") = plots.attr("PlotEffect");
    m.attr("TestDataResult") = py::module_::import("velmora.workflow.utils").attr("TestDataResult");
    py::object base = py::module_::import("velmora.models.interpreter").attr("BasicInterpreter");
    m.attr("BasicInterpreter") = base;

    // 12-15: module functions.
    for (PyMethodDef *def = g_functions; def->ml_name != nullptr; ++def)
        m.attr(def->ml_name) = velmora::pyfunc::make_module_function(def, m);

    // 16: the explainer class, made by the metaclass of its base.  The
    // namespace lists the methods first (as placeholders) so that the class
    // dict keeps their order; the real method descriptors need the class.
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "EBMExplainer";
    for (PyMethodDef *def = g_methods; def->ml_name != nullptr; ++def) ns[def->ml_name] = py::none();
    py::object cls = py::type::handle_of(base)("EBMExplainer", py::make_tuple(base), ns);
    for (PyMethodDef *def = g_methods; def->ml_name != nullptr; ++def)
        cls.attr(def->ml_name) = velmora::pyfunc::make_method(def, cls);
    m.attr("EBMExplainer") = cls;
}
