// The pieces of velmora.models.xgb2.purify that module.cpp registers, and
// the module's own namespace as the pieces see it.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "purify/tasks.hpp"
#include "py/pyops.hpp"

namespace velmora {
namespace purify {

namespace py = pybind11;

// The module object (borrowed: it lives as long as the interpreter).
inline PyObject *g_module = nullptr;

// A global of the module, looked up at call time (the module, then builtins).
inline py::object global(const char *name) { return pyops::module_global(g_module, name); }

// worker.cpp: the per-parent worker type and the batch task type, handed to
// the package; the package's _stop_all_tasks() and _release_memory().
void init_worker_type();
py::object new_worker(py::handle tol, const tasks::CallRef &call = nullptr);
py::object new_batch(py::handle tol, const tasks::CallRef &call = nullptr);
PyObject *stop_all_tasks_impl(PyObject *, PyObject *);
PyObject *release_memory_impl(PyObject *, PyObject *);
// True when the parents' tasks run only this module's own code: its
// purifymd (the builtin, not a replacement) on copies made by the standard
// library's copy.copy, as it was when the module was imported.
bool own_purification();

// batch.cpp: the leading parents of a batch task (a list of parent item
// records) purified in one release of the GIL, as the task would purify them;
// the results of as many as it took, in order (none: the task takes them all).
std::vector<py::object> purify_batch_plain(py::handle parent_items, PyObject *tol);

// memory.cpp: _use_mapped_memory(), the data allocator of numpy's arrays made
// on the kept threads.
PyObject *use_mapped_memory_impl(PyObject *, PyObject *);

// contrib.cpp
PyObject *contributions_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames);

PyObject *cell_counts_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames);

// solve.cpp
PyObject *purify_tables_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames);

// fill.cpp
PyObject *fill_tables_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames);
PyObject *join_cells_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames);

// spread.cpp
PyObject *spread_sums_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames);

// ubjson.cpp
PyObject *ubjson_loads_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames);

// driver.cpp
PyObject *purify_interactions_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames);

}  // namespace purify
}  // namespace velmora
