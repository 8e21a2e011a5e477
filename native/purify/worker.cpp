// The per-parent worker `parallel_purify` of purify_interactions and its batch task.
//
// One instance per driver call, carrying that call's tolerance.  Called with a
// parent item record it purifies a copy of the record's value table with the
// module-level purifymd and returns (marginal list, purified table); the
// record is only read.  Instances present themselves like the nested function
// they stand for (__name__, __qualname__, __signature__, one argument
// `parent_item`) and pickle by tolerance through the package's
// _rebuild_parallel_purify, so process-based and distributed joblib backends
// can ship them.  The batch task `purify_batch` purifies a list of parent
// records the same way, one after the other, and pickles likewise.  The type is not bound in this module: the package keeps it
// as `_parallel_purify_type`.

#include <pybind11/pybind11.h>

#include <array>
#include <memory>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "purify/module.hpp"
#include "purify/sweep.hpp"
#include "purify/tasks.hpp"
#include "py/numpy_refs.hpp"
#include "py/probe.hpp"
#include "py/pyfunc.hpp"
#include "py/pyops.hpp"

namespace velmora {
namespace purify {

namespace {

struct WorkerObject {
    PyObject_HEAD
    PyObject *tol;
    // The driver call whose task this is, while it is in flight (a task kept
    // after its call ended, or rebuilt in another process, has none).
    std::weak_ptr<tasks::Call> *call;
};

PyTypeObject *g_worker_type = nullptr;  // strong reference, for the interpreter's lifetime

}  // namespace

namespace {

py::object new_task(PyTypeObject *type, py::handle tol, const tasks::CallRef &call) {
    auto holder = call ? std::make_unique<std::weak_ptr<tasks::Call>>(call) : nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    auto *w = reinterpret_cast<WorkerObject *>(self);
    w->tol = tol.inc_ref().ptr();
    w->call = holder.release();
    return py::reinterpret_steal<py::object>(self);
}

}  // namespace

py::object new_worker(py::handle tol, const tasks::CallRef &call) {
    return new_task(g_worker_type, tol, call);
}

namespace {

// type(tol, call=None): `call` is the (process id, call id) of the driver
// call the task was made for; in that process, while the call is in flight,
// the rebuilt task is stoppable with it.
PyObject *worker_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    std::array<PyObject *, 2> a;
    if (!pyfunc::bind_tuple_args<2>("parallel_purify", {"tol", "call"}, 1, args, kwargs, a))
        return nullptr;
    return pyfunc::guarded([&]() -> py::object {
        tasks::CallRef call;
        if (a[1] != nullptr && PyTuple_Check(a[1]) && PyTuple_GET_SIZE(a[1]) == 2) {
            const long pid = PyLong_AsLong(PyTuple_GET_ITEM(a[1], 0));
            const unsigned long long id = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(a[1], 1));
            if (PyErr_Occurred()) throw py::error_already_set();
            call = tasks::find_call(pid, id);
        }
        return new_task(type, a[0], call);
    });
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

tasks::CallRef call_of(PyObject *self) {
    std::weak_ptr<tasks::Call> *call = reinterpret_cast<WorkerObject *>(self)->call;
    return call != nullptr ? call->lock() : nullptr;
}

void worker_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    worker_clear(self);
    delete reinterpret_cast<WorkerObject *>(self)->call;
    tp->tp_free(self);
    Py_DECREF(reinterpret_cast<PyObject *>(tp));
}

// One parent: purifymd(copy.copy(parent_item["value_table"]), marg_int_list=[],
// tol=tol, densities=parent_item["density"]) as (marginal list, table).
// With `stoppable`, the purification runs in a stoppable scope of its own.
py::object purify_parent(PyObject *tol, py::handle parent_item, const tasks::CallRef *stoppable) {
    py::object purifymd = global("purifymd");
    py::object copy_fn = global("copy").attr("copy");
    py::object table = copy_fn(parent_item["value_table"]);
    py::list marg;
    py::object densities = parent_item["density"];
    std::unique_ptr<tasks::Scope> running;
    if (stoppable) running = std::make_unique<tasks::Scope>(*stoppable);
    py::object result = purifymd(table, py::arg("marg_int_list") = marg,
                                 py::arg("tol") = py::handle(tol),
                                 py::arg("densities") = densities);
    auto parts = pyops::unpack2(result);
    return py::make_tuple(parts.first, parts.second);
}

PyObject *worker_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    std::array<PyObject *, 1> a;
    if (!pyfunc::bind_tuple_args<1>("parallel_purify", {"parent_item"}, 1, args, kwargs, a))
        return nullptr;
    PyObject *tol = reinterpret_cast<WorkerObject *>(self)->tol;
    const tasks::CallRef call = call_of(self);
    return pyfunc::guarded([&]() -> py::object { return purify_parent(tol, a[0], &call); });
}

PyObject *batch_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    std::array<PyObject *, 1> a;
    if (!pyfunc::bind_tuple_args<1>("purify_batch", {"parent_items"}, 1, args, kwargs, a))
        return nullptr;
    PyObject *tol = reinterpret_cast<WorkerObject *>(self)->tol;
    return pyfunc::guarded([&]() -> py::object {
        // One stoppable scope for the whole batch: a stop request also ends
        // the batch between two parents.
        tasks::Scope running(call_of(self));
        // The leading parents purified together where they can be, the rest
        // one by one (the same results).
        const std::vector<py::object> plain = purify_batch_plain(a[0], tol);
        py::list out;
        std::size_t i = 0;
        for (py::handle parent_item : py::reinterpret_borrow<py::object>(a[0])) {
            if (tasks::stop_requested()) {
                tasks::set_stopped_error();
                throw py::error_already_set();
            }
            probe::count_path("purify_batch", i < plain.size());
            if (i < plain.size()) out.append(plain[i++]);
            else out.append(purify_parent(tol, parent_item, nullptr));
        }
        return std::move(out);
    });
}

// Pickles by tolerance (and call, see worker_new) through the package's
// rebuild function `rebuild`.
PyObject *reduce_by_tol(PyObject *self, const char *rebuild_name) {
    PyObject *tol = reinterpret_cast<WorkerObject *>(self)->tol;
    const tasks::CallRef call = call_of(self);
    return pyfunc::guarded([&]() -> py::object {
        py::object rebuild = py::module_::import("velmora.models.xgb2").attr(rebuild_name);
        if (!call) return py::make_tuple(rebuild, py::make_tuple(py::handle(tol)));
        py::tuple key = py::make_tuple(py::int_(tasks::process_id()), py::int_(call->id()));
        return py::make_tuple(rebuild, py::make_tuple(py::handle(tol), key));
    });
}

PyObject *worker_reduce(PyObject *self, PyObject *) {
    return reduce_by_tol(self, "_rebuild_parallel_purify");
}

PyObject *batch_reduce(PyObject *self, PyObject *) {
    return reduce_by_tol(self, "_rebuild_purify_batch");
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

PyMethodDef g_batch_methods[] = {
    {"__reduce__", pyfunc::as_cfunction(batch_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject *g_batch_type = nullptr;  // strong reference, for the interpreter's lifetime

}  // namespace

py::object new_batch(py::handle tol, const tasks::CallRef &call) {
    return new_task(g_batch_type, tol, call);
}

namespace {

// The standard library's copy.copy and the table it looks types up in first,
// as they were when the module was imported (strong references, for the
// interpreter's lifetime).
PyObject *g_copy_fn = nullptr;
PyObject *g_copy_dispatch = nullptr;

}  // namespace

bool own_purification() {
    py::object purifymd = global("purifymd");
    if (!PyCFunction_Check(purifymd.ptr()) ||
        PyCFunction_GET_FUNCTION(purifymd.ptr()) != pyfunc::as_cfunction(purifymd_impl))
        return false;
    py::object copy_module = global("copy");
    // sys.modules.get("copy"): read directly from an exact dict (each batch
    // task asks, the GIL held, while the other tasks of the call wait for it).
    py::object stdlib_copy;
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    if (modules != nullptr && PyDict_CheckExact(modules)) {
        PyObject *found = PyDict_GetItemWithError(modules, py::str("copy").ptr());
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        stdlib_copy = found != nullptr ? py::reinterpret_borrow<py::object>(found) : py::none();
    } else {
        stdlib_copy = py::module_::import("sys").attr("modules").attr("get")("copy");
    }
    if (!copy_module.is(stdlib_copy) || g_copy_fn == nullptr) return false;
    // copy.copy(table) of an exact ndarray calls ndarray.__copy__ unless
    // the dispatch table (where the copy module has one) names ndarray.
    py::object fn = py::reinterpret_steal<py::object>(PyObject_GetAttrString(copy_module.ptr(), "copy"));
    if (!fn) {
        PyErr_Clear();
        return false;
    }
    if (fn.ptr() != g_copy_fn) return false;
    if (g_copy_dispatch == nullptr) return true;
    py::object dispatch = py::reinterpret_steal<py::object>(
        PyObject_GetAttrString(copy_module.ptr(), "_copy_dispatch"));
    if (!dispatch) PyErr_Clear();
    if (dispatch.ptr() != g_copy_dispatch) return false;
    const int has = PyDict_Contains(g_copy_dispatch, reinterpret_cast<PyObject *>(numpy_refs::get().ndarray));
    if (has < 0) PyErr_Clear();
    return has == 0;
}

// Interpreter exit: every driver call in flight stops (see tasks.hpp).
PyObject *stop_all_tasks_impl(PyObject *, PyObject *) {
    tasks::stop_all();
    Py_RETURN_NONE;
}

// The kept threads have all ended: the memory their calls freed goes back to
// the system (the C library keeps it for later allocations otherwise).
PyObject *release_memory_impl(PyObject *, PyObject *) {
#if defined(__GLIBC__)
    pyfunc::ReleaseGil nogil;
    malloc_trim(0);
#endif
    Py_RETURN_NONE;
}

// Creates the worker type and hands it to the package (see its __init__).
void init_worker_type() {
    {
        py::object copy_module = py::module_::import("copy");
        PyObject *fn = PyObject_GetAttrString(copy_module.ptr(), "copy");
        PyObject *dispatch = PyObject_GetAttrString(copy_module.ptr(), "_copy_dispatch");
        PyErr_Clear();
        if (fn == nullptr || !PyFunction_Check(fn) ||
            (dispatch != nullptr && !PyDict_CheckExact(dispatch))) {
            Py_XDECREF(fn);  // another copy module: the tasks take the ordinary steps
            Py_XDECREF(dispatch);
        } else {
            g_copy_fn = fn;
            g_copy_dispatch = dispatch;  // (none in a copy module without the table)
        }
    }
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

    // The task of a batch of parents: purify_batch(tol)(parent_items) gives
    // the list of their purification results.
    static PyType_Slot batch_slots[] = {
        {Py_tp_new, pyfunc::slot_fn(worker_new)},
        {Py_tp_dealloc, pyfunc::slot_fn(worker_dealloc)},
        {Py_tp_traverse, pyfunc::slot_fn(worker_traverse)},
        {Py_tp_clear, pyfunc::slot_fn(worker_clear)},
        {Py_tp_call, pyfunc::slot_fn(batch_call)},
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

}  // namespace purify
}  // namespace velmora
