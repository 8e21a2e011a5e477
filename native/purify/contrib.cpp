// _contributions: per-row sums of the lookups of many effect tables in one
// pass over a data matrix (core/lookup_sums.hpp).  The Python wrapper
// (velmora.models.xgb2._contrib) builds the slots, lookup tables and targets;
// this binding checks every index it is handed against the arrays it indexes,
// so that no argument can make the kernel read or write out of bounds.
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

py::object run(PyObject *xo, PyObject *slots_o, PyObject *items_o, PyObject *row_len_o) {
    if (!numpy_refs::is_ndarray(xo)) throw py::type_error("_contributions: x must be an ndarray");
    py::array x = py::reinterpret_borrow<py::array>(xo);
    if (x.ndim() != 2 || !x.dtype().equal(py::dtype::of<double>()))
        throw py::type_error("_contributions: x must be a 2-D float64 array");
    const py::ssize_t n = x.shape(0), p = x.shape(1);
    const py::ssize_t row_len = py::cast<py::ssize_t>(py::handle(row_len_o));
    if (row_len < 0) bad("row_len must be >= 0");

    std::vector<py::object> keep;  // arrays the plan points into
    core::LookupSums plan;
    plan.rows = static_cast<std::size_t>(n);
    plan.row_len = static_cast<std::size_t>(row_len);

    py::list slots = py::reinterpret_borrow<py::object>(slots_o).cast<py::list>();
    for (py::handle s : slots) {
        py::tuple t = py::reinterpret_borrow<py::object>(s).cast<py::tuple>();
        if (t.size() != 3) bad("a slot is (column, edges, right)");
        const py::ssize_t col = t[0].cast<py::ssize_t>();
        if (col < 0 || col >= p) bad("slot column out of range");
        F64 edges = one_dim<F64>(t[1], "edges");
        const bool right = t[2].cast<bool>();
        const double *e = edges.data();
        for (py::ssize_t j = 0; j < edges.size(); ++j) {
            if (std::isnan(e[j])) bad("edges hold NaN");
            if (j > 0 && e[j] < e[j - 1]) bad("edges must be ascending");
        }
        core::LookupSlot slot;
        slot.column.data = static_cast<const char *>(x.data()) + col * x.strides(1);
        slot.column.stride = x.strides(0);
        slot.column.type = core::Elem::f64;
        if (!binning::prepare_bins(reinterpret_cast<const char *>(e), sizeof(double),
                                   static_cast<std::size_t>(edges.size()), core::Elem::f64,
                                   core::Elem::f64, right, slot.bins))
            bad("edges cannot be prepared");
        plan.slots.push_back(std::move(slot));
        keep.push_back(edges);
    }

    py::list items = py::reinterpret_borrow<py::object>(items_o).cast<py::list>();
    for (py::handle i : items) {
        py::tuple t = py::reinterpret_borrow<py::object>(i).cast<py::tuple>();
        if (t.size() != 3) bad("an item is (axes, table, targets)");
        F64 table = one_dim<F64>(t[1], "table");
        I64 targets = one_dim<I64>(t[2], "targets");
        core::LookupItem item;
        item.axis_begin = plan.axes.size();
        std::int64_t reach = 0;  // largest cell offset the axes can form
        py::list axes = t[0].cast<py::list>();
        for (py::handle a : axes) {
            py::tuple at = py::reinterpret_borrow<py::object>(a).cast<py::tuple>();
            if (at.size() != 2) bad("an axis is (slot, lut)");
            const py::ssize_t slot = at[0].cast<py::ssize_t>();
            if (slot < 0 || static_cast<std::size_t>(slot) >= plan.slots.size())
                bad("axis slot out of range");
            I64 lut = one_dim<I64>(at[1], "lut");
            const std::size_t k = plan.slots[static_cast<std::size_t>(slot)].bins.k;
            if (static_cast<std::size_t>(lut.size()) != k + 1) bad("lut length is not edges + 1");
            std::int64_t most = 0;
            for (py::ssize_t j = 0; j < lut.size(); ++j) {
                const std::int64_t v = lut.data()[j];
                if (v < 0) bad("lut entries must be >= 0");
                most = std::max(most, v);
            }
            if (most > INT64_MAX / 2 - reach) bad("lut entries too large");
            reach += most;
            plan.axes.push_back({static_cast<std::size_t>(slot), lut.data()});
            keep.push_back(lut);
        }
        item.axis_end = plan.axes.size();
        if (reach >= table.size()) bad("table shorter than its cells");
        for (py::ssize_t j = 0; j < targets.size(); ++j)
            if (targets.data()[j] < 0 || targets.data()[j] >= row_len) bad("target out of range");
        item.table = table.data();
        item.targets = targets.data();
        item.ntargets = static_cast<std::size_t>(targets.size());
        plan.items.push_back(item);
        keep.push_back(table);
        keep.push_back(targets);
    }

    py::array_t<double> out({n, row_len});
    double *o = out.mutable_data();
    {
        pyfunc::ReleaseGil nogil;
        core::lookup_sums(plan, o);
    }
    return std::move(out);
}

}  // namespace

PyObject *contributions_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    std::array<PyObject *, 4> a;
    if (!pyfunc::bind_args<4>("_contributions", {"x", "slots", "items", "row_len"}, 4, args,
                              nargs, kwnames, a))
        return nullptr;
    return pyfunc::guarded([&] { return run(a[0], a[1], a[2], a[3]); });
}

}  // namespace purify
}  // namespace velmora
