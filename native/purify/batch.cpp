// The parents of a batch task purified in one release of the GIL.
//
// The batch task purifies its parents one after the other, each as
// purifymd(copy.copy(parent_item["value_table"]), marg_int_list=[], tol=tol,
// densities=parent_item["density"]) does.  On a worker thread every such
// parent took the GIL back twice (after numpy's copy of its table, at the end
// of its purifymd), and the kept threads of one call queued for it behind
// each other's short Python steps.  Here the parents that need nothing of
// Python on the way are looked at together with the GIL held (their copies
// allocated), then copied and purified one after the other without it, and
// their results made together at the end: the GIL is taken twice a batch.
//
// Only what the ordinary steps do bit for bit the same is done here, for the
// leading parents of the batch up to the first that needs them: exact
// dicts of str keys, exact C-contiguous float64 tables, densities that
// purifymd's fast path takes (or None), this module's own purifymd on the standard library's copy.copy,
// and runs that end below `tol` without raising a floating-point flag.  Any
// other parent (a flag numpy may report or act on, a run that stalls, an
// input of another kind, a failed allocation) is left to the ordinary steps,
// which purify it from its untouched table in its turn, with whatever they
// print, warn or raise.  Stop requests are seen between sweeps as before;
// the main thread (the only one that sees signals) keeps the ordinary steps.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/pages.hpp"
#include "core/sweep_fused.hpp"
#include "purify/module.hpp"
#include "purify/sweep.hpp"
#include "purify/tasks.hpp"
#include "py/npchunk.hpp"
#include "py/numpy_refs.hpp"
#include "py/probe.hpp"
#include "py/pyfunc.hpp"

namespace velmora {
namespace purify {

namespace pk = velmora::core;
namespace sw = velmora::sweep;
using probe::ArrayRef;

namespace {

// A parent the batch purifies itself: its arrays (kept alive by the refs),
// its new table and, once purified, its marginal tables.
struct Parent {
    ArrayRef source, weights, copy;
    py::object table;  // the copy handed back
    bool weighted = false;
    std::vector<std::vector<double>> marg;
};

enum class Run { done, ordinary, stopped };

// purifymd's loop on a table of the fast path, with nothing of Python: the
// same checks and sweeps in the same order as the ordinary loop, which then
// gives the same bits.  Whatever that loop would hand to Python (a flag, a
// stalled run) is left to it.  Without the GIL.
Run purify_plain(double *x, const double *w, const std::vector<pk::idx> &shape, pk::idx chunk,
                 double tol, std::vector<std::vector<double>> &marg) {
    sw::Purifier purifier(x, w, shape, chunk);
    StallRule rule;
    bool have_best = false, checked = false;
    double best = 0, m = 0;
    for (;;) {
        bool raised = false;
        int flags = 0;
        if (!checked) {
            m = purifier.check(raised, flags);
            if (flags != 0) return Run::ordinary;
        }
        checked = false;
        if (tasks::stop_requested()) return Run::stopped;
        if (m < tol) break;
        const bool lower = !have_best || m < best;
        if (lower) {
            best = m;
            have_best = true;
        }
        if (rule.stalled(lower)) return Run::ordinary;
        if (purifier.can_fuse()) {
            m = purifier.sweep_and_check(raised, flags);
            checked = true;
        } else {
            flags = purifier.sweep();
        }
        if (flags != 0) return Run::ordinary;
    }
    purifier.settle();
    marg.clear();
    for (std::size_t k = 0; k < shape.size(); ++k) marg.push_back(purifier.marginal(k));
    return Run::done;
}

// An exact dict whose keys are all exact str: looking a key up runs no code
// of the caller's.
bool plain_dict(PyObject *d) {
    if (!PyDict_CheckExact(d)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

PyObject *lookup(PyObject *d, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (v == nullptr) PyErr_Clear();
    return v;
}

// Looks at one parent and allocates its copy; false when the ordinary steps
// take it.  A failed allocation is left to them too (they raise it).
bool prepare(Parent &p, PyObject *item, PyObject *k_table, PyObject *k_density) {
    if (!plain_dict(item)) return false;
    PyObject *src = lookup(item, k_table), *dens = lookup(item, k_density);
    if (src == nullptr || dens == nullptr) return false;
    if (!probe::inspect(src, p.source) || p.source.elem != pk::Elem::f64 || p.source.ndim < 1 ||
        !p.source.c_contiguous())
        return false;
    for (pk::idx s : p.source.shape)
        if (s < 1) return false;
    p.weighted = dens != Py_None;
    if (p.weighted && (!probe::inspect(dens, p.weights) || p.weights.shape != p.source.shape))
        return false;
    // copy.copy of an exact C-contiguous array: a new C-ordered array of its
    // dtype (the same descriptor) and shape.
    py::array a = py::reinterpret_borrow<py::array>(src);
    try {
        p.table = py::array(a.dtype(), std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_MemoryError)) throw;
        return false;
    }
    return probe::inspect(p.table.ptr(), p.copy) && p.copy.c_contiguous();
}

}  // namespace

std::vector<py::object> purify_batch_plain(py::handle parent_items, PyObject *tol) {
    std::vector<py::object> out;
    const bool plain_tol = PyFloat_CheckExact(tol) || Py_TYPE(tol) == numpy_refs::get().float64;
    if (!PyList_CheckExact(parent_items.ptr()) || !plain_tol || !own_purification()) return out;
    {
        // (threading as imported already, without the import machinery)
        PyObject *found = PyImport_GetModule(py::str("threading").ptr());
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        py::object threading = found != nullptr ? py::reinterpret_steal<py::object>(found)
                                                : py::module_::import("threading");
        py::object main = threading.attr("main_thread")().attr("ident");
        const unsigned long ident = PyLong_AsUnsignedLong(main.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return out;
        }
        if (ident == PyThread_get_thread_ident()) return out;
    }
    pk::idx chunk = 0;
    if (!npchunk::reduce_chunk(chunk)) return out;
    const double t = PyFloat_AS_DOUBLE(tol);

    // The leading parents the batch can take, up to the first it cannot.
    const Py_ssize_t n = PyList_GET_SIZE(parent_items.ptr());
    std::vector<Parent> parents;
    parents.reserve(static_cast<std::size_t>(n));
    const py::str k_table("value_table"), k_density("density");
    for (Py_ssize_t i = 0; i < n; ++i) {
        parents.emplace_back();
        if (!prepare(parents.back(), PyList_GET_ITEM(parent_items.ptr(), i), k_table.ptr(),
                     k_density.ptr())) {
            parents.pop_back();
            break;
        }
    }
    if (parents.empty()) return out;

    // Copied and purified in order, up to the first the ordinary steps must take.
    std::size_t done = 0;
    pk::Pages wbuf;  // densities as doubles, where they are not (one buffer for the batch)
    {
        pyfunc::ReleaseGil nogil;
        for (Parent &p : parents) {
            if (tasks::stop_requested()) break;  // the ordinary steps raise it
            double *x = reinterpret_cast<double *>(p.copy.data);
            std::memcpy(x, p.source.data, static_cast<std::size_t>(p.source.size()) * sizeof(double));
            try {
                const double *w = nullptr;
                if (p.weighted && !density_buffer(p.weights, wbuf, w)) break;
                if (purify_plain(x, w, p.source.shape, chunk, t, p.marg) != Run::done) break;
            } catch (const std::bad_alloc &) {
                break;  // the ordinary steps raise MemoryError, or manage
            }
            ++done;
        }
    }

    for (std::size_t i = 0; i < done; ++i) {
        Parent &p = parents[i];
        py::list margs = new_marginals(p.copy, p.table.ptr());
        for (std::size_t k = 0; k < p.marg.size(); ++k) {
            ArrayRef m;
            if (!probe::inspect(PyList_GET_ITEM(margs.ptr(), static_cast<Py_ssize_t>(k)), m))
                throw std::logic_error("purify_batch: unexpected marginal table");
            pk::scatter(p.marg[k].data(), m.ndim, m.shape.data(), m.strides.data(), m.data);
        }
        out.push_back(py::make_tuple(margs, p.table));
    }
    return out;
}

}  // namespace purify
}  // namespace velmora
