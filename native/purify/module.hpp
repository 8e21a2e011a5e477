// The pieces of velmora.models.xgb2.purify that module.cpp registers, and
// the module's own namespace as the pieces see it.
#pragma once

#include <pybind11/pybind11.h>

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

// spread.cpp
PyObject *spread_sums_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames);

// driver.cpp
PyObject *purify_interactions_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames);

}  // namespace purify
}  // namespace velmora
