// _purify_tables: purification of many tables at once (core/anova_solve.hpp),
// for purify_booster.  Each table is checked against its density table; the
// results are new arrays (the inputs are only read).  An interrupt ends the
// call between two rounds of the solver.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/anova_solve.hpp"
#include "purify/module.hpp"
#include "py/pyfunc.hpp"

namespace velmora {
namespace purify {

namespace {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Returns the object as a C-ordered float64 array: an array that already fits is used as it is,
// anything else is converted into a new one. The caller can therefore walk the data pointer as one
// contiguous block without looking at strides.
F64 as_table(py::handle obj, const char *what) {
    F64 a = F64::ensure(obj);
    if (!a) {
        PyErr_Clear();
        throw py::type_error(std::string("_purify_tables: ") + what + " must be arrays of numbers");
    }
    return a;
}

py::object run(PyObject *tables_o, PyObject *dens_o, PyObject *tol_o, PyObject *sweeps_o) {
    py::list tables = py::reinterpret_borrow<py::object>(tables_o).cast<py::list>();
    py::list dens = py::reinterpret_borrow<py::object>(dens_o).cast<py::list>();
    if (tables.size() != dens.size())
        throw py::value_error("_purify_tables: one density table per table");
    const double tol = py::cast<double>(py::handle(tol_o));
    const long max_sweeps = py::cast<long>(py::handle(sweeps_o));
    // Written as a negated comparison so that a NaN tolerance is rejected too.
    if (!(tol > 0.0)) throw py::value_error("_purify_tables: tol must be > 0");
    if (max_sweeps < 0) throw py::value_error("_purify_tables: max_sweeps must be >= 0");

    // The solver's tables hold bare pointers, so these references keep the inputs alive until the
    // call returns; a converted copy has no other owner.
    std::vector<py::object> keep;
    std::vector<core::AnovaTable> work(tables.size());
    py::list results;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        F64 v = as_table(tables[i], "tables");
        F64 w = as_table(dens[i], "densities");
        // The ranks must agree before the loop below may index w's shape by v's axes. Extents must
        // then match exactly, with no broadcasting.
        if (v.ndim() != w.ndim()) throw py::value_error("_purify_tables: density of another shape");
        std::vector<py::ssize_t> shape(v.shape(), v.shape() + v.ndim());
        for (py::ssize_t k = 0; k < v.ndim(); ++k) {
            if (w.shape(k) != shape[static_cast<std::size_t>(k)])
                throw py::value_error("_purify_tables: density of another shape");
            if (shape[static_cast<std::size_t>(k)] == 0)
                throw py::value_error("_purify_tables: a table without cells");
        }
        core::AnovaTable &t = work[i];
        for (py::ssize_t s : shape) t.shape.push_back(static_cast<std::size_t>(s));
        t.values = v.data();
        t.weights = w.data();
        py::array_t<double> residual(shape);
        t.residual = residual.mutable_data();
        py::list margs;
        // Marginal k has the table's shape with axis k left out: a table of shape (2, 3, 4) gets
        // marginals of shapes (3, 4), (2, 4) and (2, 3). A one-axis table gets a zero-dimensional
        // marginal, which still has one cell.
        for (std::size_t k = 0; k < shape.size(); ++k) {
            std::vector<py::ssize_t> ms;
            for (std::size_t j = 0; j < shape.size(); ++j)
                if (j != k) ms.push_back(shape[j]);
            py::array_t<double> mk(ms);
            t.marginals.push_back(mk.mutable_data());
            margs.append(mk);
        }
        // The tuple owns the output arrays from here on, which keeps the pointers stored in t
        // valid after mk and residual go out of scope.
        results.append(py::make_tuple(margs, residual));
        keep.push_back(v);
        keep.push_back(w);
    }
    {
        // Rounds of bounded work with the GIL released; between them the
        // calling thread looks at signals (a KeyboardInterrupt ends the call).
        pyfunc::GilToggle gil;
        core::AnovaSolver solver(work, tol, max_sweeps);
        while (!solver.round()) {
            // The GIL must be held before the signal check, which can run Python handlers, and
            // still be held when the pending exception is picked up for the throw.
            gil.hold();
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            gil.release();
        }
    }
    // Building this list needs the GIL, so it comes after the solver's block has closed.
    py::list status;
    for (const core::AnovaTable &t : work) status.append(t.status);
    return py::make_tuple(results, status);
}

}  // namespace

// All four arguments are required, so run needs no defaults.
PyObject *purify_tables_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    std::array<PyObject *, 4> a;
    if (!pyfunc::bind_args<4>("_purify_tables", {"tables", "densities", "tol", "max_sweeps"}, 4,
                              args, nargs, kwnames, a))
        return nullptr;
    return pyfunc::guarded([&] { return run(a[0], a[1], a[2], a[3]); });
}

}  // namespace purify
}  // namespace velmora
