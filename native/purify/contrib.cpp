// _contributions: per-row sums of the lookups of many effect tables in one
// pass over a data matrix (core/lookup_sums.hpp).  The Python wrapper
// (velmora.models.xgb2._contrib) hands over what each item's prediction
// function evaluates (columns, inner edges, side, table) and where its value
// goes; this binding checks every index against the arrays it indexes, so that
// no argument can make the kernel read or write out of bounds, and returns
// None for edges the pass does not take (NaN, descending).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/lookup_sums.hpp"
#include "purify/module.hpp"
#include "py/numpy_refs.hpp"
#include "py/pyfunc.hpp"

namespace velmora {
namespace purify {

namespace {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

template <class A>
A one_dim(py::handle obj, const char *what) {
    A a = A::ensure(obj);
    if (!a) {
        PyErr_Clear();
        throw py::type_error(std::string("_contributions: ") + what + " must be an array of numbers");
    }
    if (a.ndim() != 1) throw py::value_error(std::string("_contributions: ") + what + " must be 1-D");
    return a;
}

[[noreturn]] void bad(const std::string &what) { throw py::value_error("_contributions: " + what); }

// The axes of an item over `table` (an array whose shape and strides the
// cells follow): each (column, inner edges, right), checked against the data
// matrix's width and the table's shape.
void add_axes(py::handle axes_o, py::ssize_t p, const py::array &table, core::ItemSpec &spec,
              std::vector<py::object> &keep) {
    py::list axes = py::reinterpret_borrow<py::object>(axes_o).cast<py::list>();
    if (static_cast<py::ssize_t>(axes.size()) != table.ndim()) bad("one table axis per item axis");
    if (table.size() == 0) bad("table shorter than its cells");
    py::ssize_t d = 0;
    for (py::handle a : axes) {
        py::tuple at = py::reinterpret_borrow<py::object>(a).cast<py::tuple>();
        if (at.size() != 4) bad("an axis is (column, inner edges, right, clip)");
        const py::ssize_t col = at[0].cast<py::ssize_t>();
        if (col < 0 || col >= p) bad("column out of range");
        F64 inner = one_dim<F64>(at[1], "inner edges");
        if (inner.size() + 1 > table.shape(d)) bad("table shorter than its cells");
        core::AxisSpec ax;
        ax.column = static_cast<std::size_t>(col);
        ax.inner = inner.data();
        ax.k = static_cast<std::size_t>(inner.size());
        ax.right = at[2].cast<bool>();
        ax.clip = at[3].cast<bool>();
        ax.stride = static_cast<std::int64_t>(table.strides(d) / static_cast<py::ssize_t>(sizeof(double)));
        spec.axes.push_back(ax);
        keep.push_back(inner);
        ++d;
    }
}

py::array matrix(PyObject *xo, const char *fname) {
    if (!numpy_refs::is_ndarray(xo)) throw py::type_error(std::string(fname) + ": x must be an ndarray");
    py::array x = py::reinterpret_borrow<py::array>(xo);
    if (x.ndim() != 2 || !x.dtype().equal(py::dtype::of<double>()))
        throw py::type_error(std::string(fname) + ": x must be a 2-D float64 array");
    return x;
}

// None when the items' edges are not for the pass (NaN, descending).
py::object run(PyObject *xo, PyObject *items_o, PyObject *row_len_o) {
    py::array x = matrix(xo, "_contributions");
    const py::ssize_t n = x.shape(0), p = x.shape(1);
    const py::ssize_t row_len = py::cast<py::ssize_t>(py::handle(row_len_o));
    if (row_len < 0) bad("row_len must be >= 0");

    std::vector<py::object> keep;  // arrays the plan points into
    std::vector<core::ItemSpec> specs;
    py::list items = py::reinterpret_borrow<py::object>(items_o).cast<py::list>();
    for (py::handle i : items) {
        py::tuple t = py::reinterpret_borrow<py::object>(i).cast<py::tuple>();
        if (t.size() != 4) bad("an item is (axes, table, divisor, targets)");
        F64 table = F64::ensure(t[1]);
        if (!table) {
            PyErr_Clear();
            throw py::type_error("_contributions: table must be an array of numbers");
        }
        I64 targets = one_dim<I64>(t[3], "targets");
        core::ItemSpec spec;
        spec.divisor = t[2].cast<double>();
        if (!(spec.divisor > 0.0)) bad("divisor must be > 0");
        add_axes(t[0], p, table, spec, keep);
        for (py::ssize_t j = 0; j < targets.size(); ++j)
            if (targets.data()[j] < 0 || targets.data()[j] >= row_len) bad("target out of range");
        spec.table = table.data();
        spec.targets = targets.data();
        spec.ntargets = static_cast<std::size_t>(targets.size());
        specs.push_back(std::move(spec));
        keep.push_back(table);
        keep.push_back(targets);
    }

    py::array_t<double> out({n, row_len});
    double *o = out.mutable_data();
    {
        pyfunc::ReleaseGil nogil;
        core::LookupSums plan;
        if (!core::build_lookup_sums(static_cast<const char *>(x.data()), static_cast<std::size_t>(n),
                                     x.strides(0), x.strides(1), specs,
                                     static_cast<std::size_t>(row_len), plan))
            return py::object();
        core::lookup_sums(plan, o);
    }
    return std::move(out);
}


// Cell counts of the rows of x on every item's grid: items are (axes, shape);
// a new float64 table of that shape per item.  ValueError for edges the pass
// does not take (NaN, descending).
py::object run_counts(PyObject *xo, PyObject *items_o) {
    py::array x = matrix(xo, "_cell_counts");
    const py::ssize_t n = x.shape(0), p = x.shape(1);
    std::vector<py::object> keep;
    std::vector<core::ItemSpec> specs;
    std::vector<double *> outs;
    py::list result;
    py::list items = py::reinterpret_borrow<py::object>(items_o).cast<py::list>();
    for (py::handle i : items) {
        py::tuple t = py::reinterpret_borrow<py::object>(i).cast<py::tuple>();
        if (t.size() != 2) bad("an item is (axes, shape)");
        std::vector<py::ssize_t> shape;
        for (py::handle s : t[1].cast<py::tuple>()) shape.push_back(s.cast<py::ssize_t>());
        for (py::ssize_t s : shape)
            if (s <= 0) bad("a grid without cells");
        py::array_t<double> out(shape);
        std::fill(out.mutable_data(), out.mutable_data() + out.size(), 0.0);
        core::ItemSpec spec;
        add_axes(t[0], p, out, spec, keep);
        spec.table = out.data();
        specs.push_back(std::move(spec));
        outs.push_back(out.mutable_data());
        result.append(out);
    }
    {
        pyfunc::ReleaseGil nogil;
        core::LookupSums plan;
        if (!core::build_lookup_sums(static_cast<const char *>(x.data()), static_cast<std::size_t>(n),
                                     x.strides(0), x.strides(1), specs, 0, plan))
            bad("edges hold NaN or descend");
        core::cell_counts(plan, outs);
    }
    return std::move(result);
}

}  // namespace

PyObject *contributions_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    std::array<PyObject *, 3> a;
    if (!pyfunc::bind_args<3>("_contributions", {"x", "items", "row_len"}, 3, args, nargs,
                              kwnames, a))
        return nullptr;
    return pyfunc::guarded([&] {
        py::object r = run(a[0], a[1], a[2]);
        return r ? r : py::none();
    });
}

PyObject *cell_counts_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    std::array<PyObject *, 2> a;
    if (!pyfunc::bind_args<2>("_cell_counts", {"x", "items"}, 2, args, nargs, kwnames, a))
        return nullptr;
    return pyfunc::guarded([&] { return run_counts(a[0], a[1]); });
}

}  // namespace purify
}  // namespace velmora
