// The per-parent worker `parallel_purify` of purify_interactions.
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

#include <pybind11/pybind11.h>

#include <array>

#include "purify/module.hpp"
#include "purify/tasks.hpp"
#include "py/pyfunc.hpp"
#include "py/pyops.hpp"

namespace velmora {
namespace purify {

namespace {

struct WorkerObject {
    PyObject_HEAD
    PyObject *tol;
};

PyTypeObject *g_worker_type = nullptr;  // strong reference, for the interpreter's lifetime

}  // namespace

py::object new_worker(py::handle tol) {
    PyObject *self = g_worker_type->tp_alloc(g_worker_type, 0);
    if (self == nullptr) throw py::error_already_set();
    reinterpret_cast<WorkerObject *>(self)->tol = tol.inc_ref().ptr();
    return py::reinterpret_steal<py::object>(self);
}

namespace {

PyObject *worker_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    std::array<PyObject *, 1> a;
    if (!pyfunc::bind_tuple_args<1>("parallel_purify", {"tol"}, 1, args, kwargs, a)) return nullptr;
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

PyObject *worker_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    std::array<PyObject *, 1> a;
    if (!pyfunc::bind_tuple_args<1>("parallel_purify", {"parent_item"}, 1, args, kwargs, a))
        return nullptr;
    PyObject *tol = reinterpret_cast<WorkerObject *>(self)->tol;
    return pyfunc::guarded([&]() -> py::object {
        py::handle parent_item(a[0]);
        // purifymd(copy.copy(parent_item["value_table"]), marg_int_list=[], tol=tol,
        //          densities=parent_item["density"])
        py::object purifymd = global("purifymd");
        py::object copy_fn = global("copy").attr("copy");
        py::object table = copy_fn(parent_item["value_table"]);
        py::list marg;
        py::object densities = parent_item["density"];
        tasks::Scope running;
        py::object result = purifymd(table, py::arg("marg_int_list") = marg,
                                     py::arg("tol") = py::handle(tol),
                                     py::arg("densities") = densities);
        auto parts = pyops::unpack2(result);
        return py::make_tuple(parts.first, parts.second);
    });
}

PyObject *worker_reduce(PyObject *self, PyObject *) {
    PyObject *tol = reinterpret_cast<WorkerObject *>(self)->tol;
    return pyfunc::guarded([&]() -> py::object {
        py::object rebuild =
            py::module_::import("velmora.models.xgb2").attr("_rebuild_parallel_purify");
        return py::make_tuple(rebuild, py::make_tuple(py::handle(tol)));
    });
}

PyObject *worker_name(PyObject *, void *) { return PyUnicode_FromString("parallel_purify"); }

PyObject *worker_qualname(PyObject *, void *) {
    return PyUnicode_FromString("purify_interactions.<locals>.parallel_purify");
}

PyObject *worker_signature(PyObject *, void *) {
    return pyfunc::guarded([]() -> py::object {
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
    {"__reduce__", pyfunc::as_cfunction(worker_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Creates the worker type and hands it to the package (see its __init__).
void init_worker_type() {
    static PyType_Slot slots[] = {
        {Py_tp_new, pyfunc::slot_fn(worker_new)},
        {Py_tp_dealloc, pyfunc::slot_fn(worker_dealloc)},
        {Py_tp_traverse, pyfunc::slot_fn(worker_traverse)},
        {Py_tp_clear, pyfunc::slot_fn(worker_clear)},
        {Py_tp_call, pyfunc::slot_fn(worker_call)},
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
}

}  // namespace purify
}  // namespace velmora
