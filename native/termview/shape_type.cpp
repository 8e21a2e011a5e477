// The shape function object made by predict_1D_func / predict_2D_func.
#include <pybind11/pybind11.h>

#include <array>
#include <new>

#include "py/pyfunc.hpp"
#include "termview/common.hpp"
#include "termview/shape.hpp"

namespace velmora {
namespace termview {

namespace {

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
    // Has to stay the first member: the object is handed around as a PyObject pointer and cast
    // back to ShapeObject.
    PyObject ob_base;
    // Allocation supplies raw memory only, so make_shape_function constructs this field with
    // placement new and shape_dealloc runs its destructor by hand.
    ShapeFunction sf;
};

// Indexed by dims - 1 and filled by shape_type on first use. Each filled entry owns a reference to
// its type that is never given up, so the pointers stay valid for the identity test in
// shape_function_of.
PyTypeObject *g_shape_types[2] = {nullptr, nullptr};

// Casts without checking; the caller must already know that self is one of the two shape types.
ShapeFunction &shape_of(PyObject *self) { return reinterpret_cast<ShapeObject *>(self)->sf; }

}  // namespace

// Matches the exact type against both table entries and returns null for anything else, including
// when neither type has been made yet. The pointer refers into obj, so it is good only while obj
// is alive; shape_plan copies the struct for that reason.
const ShapeFunction *shape_function_of(PyObject *obj) {
    if (obj == nullptr) return nullptr;
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp != g_shape_types[0] || g_shape_types[0] == nullptr) {
        if (tp != g_shape_types[1] || g_shape_types[1] == nullptr) return nullptr;
    }
    return &shape_of(obj);
}

namespace {

// A field is empty once shape_clear has run, and this turns it into None so that no null pointer
// reaches a Python call. The result is borrowed.
PyObject *or_none(const py::object &o) { return o ? o.ptr() : Py_None; }

}  // namespace

// The module's current evaluator for `dims` (a closure's global lookup:
// module namespace, then builtins).
py::object current_evaluator(int dims) {
    // dims must be 1 or 2, since it picks the name as dims - 1.
    return pyops::module_global(g_module, shape_names().name_get[dims - 1]);
}

// Compares the underlying C function pointer and not the name, so a Python function or a different
// built-in stored under the same name is not taken for the evaluator.
bool is_builtin_evaluator(PyObject *fn, int dims) {
    if (!PyCFunction_Check(fn)) return false;
    const PyCFunction own = dims == 1 ? as_cfunction(get_1D_function_impl) : as_cfunction(get_2D_function_impl);
    return PyCFunction_GET_FUNCTION(fn) == own;
}

py::object shape_call(const ShapeFunction &sf_ref, PyObject *inputs) {
    // The evaluation can run Python code that drops the last reference to the shape object or
    // clears its fields, which would leave sf_ref dangling.
    const ShapeFunction sf = sf_ref;  // own references for the duration of the call
    const int dims = sf.dims == 2 ? 2 : 1;
    py::object fn = current_evaluator(dims);
    PyObject *ri = or_none(sf.right_inclusive);
    if (is_builtin_evaluator(fn.ptr(), dims)) {
        if (dims == 1) return eval_1d(inputs, or_none(sf.fidx), or_none(sf.splits_v1), or_none(sf.values), ri);
        return eval_2d(inputs, or_none(sf.fidx), or_none(sf.splits_v1), or_none(sf.splits_v2),
                       or_none(sf.values), ri);
    }
    // Six slots fit the longest call: inputs, fidx, two splits, values and right_inclusive.
    PyObject *args[6];
    std::size_t n = 0;
    args[n++] = inputs;
    args[n++] = or_none(sf.fidx);
    args[n++] = or_none(sf.splits_v1);
    if (dims == 2) args[n++] = or_none(sf.splits_v2);
    args[n++] = or_none(sf.values);
    // n is not advanced here: vectorcall counts positional arguments only and expects keyword
    // values right after them. With dims 1, n is 4 and ri sits in args[4]; with dims 2, n is 5 and
    // ri sits in args[5].
    args[n] = ri;
    PyObject *r = PyObject_Vectorcall(fn.ptr(), args, n, shape_names().kw_right_inclusive);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

namespace {

PyObject *shape_call_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("wrapper", {"inputs"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> py::object {
        velmora::ArrayLikeArgs keep;
        keep(a[0]);
        return shape_call(shape_of(self), a[0]);
    });
}

// Repacks the tuple and dict of the classic call protocol into the vectorcall layout, positional
// values first and keyword values after, then shares shape_call_fast. The stack holds borrowed
// references, which args and kwargs keep alive during the call.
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
            // PyDict_Next lends the key while PyTuple_SET_ITEM takes a reference over, so one has
            // to be added first.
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
        // Fetched from the module at pickling time, so a missing name surfaces as a Python error
        // here.
        py::object fn = py::reinterpret_borrow<py::module_>(g_module).attr(
            py::handle(shape_names().name_predict[dims - 1]));
        py::handle h[5] = {or_none(sf.fidx), or_none(sf.splits_v1), or_none(sf.splits_v2),
                           or_none(sf.values), or_none(sf.right_inclusive)};
        // The order follows the parameters of predict_*_func; the 1D form skips h[2], because
        // predict_1D_func has no second splits parameter.
        py::tuple params = dims == 1 ? py::tuple(py::make_tuple(h[0], h[1], h[3], h[4]))
                                     : py::tuple(py::make_tuple(h[0], h[1], h[2], h[3], h[4]));
        return py::make_tuple(fn, params);
    });
}

PyObject *shape_get_name(PyObject *self, void *) {
    // The cast holds because shape types come from PyType_FromSpec and are therefore heap types.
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
    // Instances of a heap type own a reference to it, which the collector must see to resolve
    // cycles through the type. Py_VISIT skips null, so cleared fields do no harm.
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
    // Dropping a reference can run arbitrary code that reaches this object again; it then finds an
    // empty field, not a dying one.
    for (py::object *o : {&sf.fidx, &sf.splits_v1, &sf.splits_v2, &sf.values, &sf.right_inclusive}) {
        py::object gone = std::move(*o);  // the field is empty before the reference goes
    }
    return 0;
}

void shape_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // Must come before the destructor, or a collection started by a released field could traverse
    // a half-destroyed object.
    PyObject_GC_UnTrack(self);
    shape_of(self).~ShapeFunction();
    tp->tp_free(self);
    // The type goes last, since tp_free is still read through it on the line before.
    Py_DECREF(tp);
}

// METH_COEXIST lets this __call__ replace the wrapper Python would derive from Py_tp_call, so an
// explicit obj.__call__(x) reaches the fast entry directly.
PyMethodDef g_shape_methods[] = {
    {"__call__", as_cfunction(shape_call_fast), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, inputs)\n--\n\n"},
    {"__reduce__", as_cfunction(shape_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_shape_getset[] = {
    {"__name__", shape_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", shape_get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Returns a borrowed pointer. The slot is filled only after every step has succeeded, so a failure
// leaves it null and the next call starts over.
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
    // The part after the last dot becomes the type's name, "wrapper", and the rest its module; the
    // longer qualified name is set separately below.
    PyType_Spec layout = {"velmora.models.ebm.termview.wrapper", static_cast<int>(sizeof(ShapeObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    PyObject *t = PyType_FromSpec(&layout);
    if (t == nullptr) throw py::error_already_set();
    auto type = py::reinterpret_steal<py::object>(t);
    type.attr("__qualname__") =
        py::str(dims == 1 ? "predict_1D_func.<locals>.wrapper" : "predict_2D_func.<locals>.wrapper");
    // Made only by predict_*_func (and rebuilt by unpickling through them).
    reinterpret_cast<PyTypeObject *>(t)->tp_new = nullptr;
    // tp_new was written directly and not through setattr, so the type's cached lookups have to be
    // invalidated by hand.
    PyType_Modified(reinterpret_cast<PyTypeObject *>(t));
    slot = reinterpret_cast<PyTypeObject *>(type.release().ptr());
    return slot;
}

py::object make_shape_function(int dims, PyObject *fidx, PyObject *s1, PyObject *s2, PyObject *values,
                               PyObject *right) {
    PyTypeObject *tp = shape_type(dims);
    // tp_alloc returns zeroed memory and, for a heap type, takes the reference to the type that
    // shape_dealloc gives back.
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

}  // namespace

PyObject *predict_1D_func_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    std::array<PyObject *, 4> a;
    if (!bind_args<4>("predict_1D_func", {"fidx", "splits", "values", "right_inclusive"}, 3, args,
                      nargs, kwnames, a))
        return nullptr;
    return guarded([&]() -> py::object {
        // The unused second splits is stored as None. right_inclusive is optional, so a call with
        // three arguments leaves a[3] null and False is stored.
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

}  // namespace termview
}  // namespace velmora
