// _fill_tables: the effect tables of a tree ensemble's leaf groups, every
// leaf's value added to the cells of its box (core/boxes.hpp), for the item
// builder of velmora.models.xgb2.  Each item is (shape, masks, values): masks a
// uint8 (leaves, sum(shape)) array of the cells each leaf's path lets through
// on every axis, values the leaves' values in the order they are added.
//
// _join_cells: those tables with neighbouring cells that hold the same values
// joined.  Each item is (table, splits): a float64 table and its split arrays,
// one per axis (a last edge NaN: the axis ends with a missing cell); the
// result, per item, (table, splits) of the joined grid (the table itself when
// no cell joins).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <string>
#include <vector>

#include "core/boxes.hpp"
#include "purify/module.hpp"
#include "py/pyfunc.hpp"

namespace velmora {
namespace purify {

namespace {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using U8 = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// Raised for items of the wrong layout; arrays that cannot be converted to numbers raise a
// TypeError in run_fill instead.
[[noreturn]] void fill_error(const std::string &what) {
    throw py::value_error("_fill_tables: " + what);
}

[[noreturn]] void join_error(const std::string &what) {
    throw py::value_error("_join_cells: " + what);
}

// Works in two phases: with the GIL held, every item is checked and reduced to raw pointers, then
// a single release of the GIL covers the filling of all tables. A bad item therefore throws before
// any table is filled.
py::object run_fill(PyObject *items_o) {
    py::list items = py::reinterpret_borrow<py::object>(items_o).cast<py::list>();
    // Owns the arrays behind the raw pointers in `tables`. A conversion may have made a new array
    // that nothing else refers to, and without this reference it would be freed at the end of its
    // loop pass.
    std::vector<py::object> keep;
    std::vector<core::BoxTable> tables;
    py::list result;
    for (py::handle i : items) {
        py::tuple t = py::reinterpret_borrow<py::object>(i).cast<py::tuple>();
        if (t.size() != 3) fill_error("an item is (shape, masks, values)");
        std::vector<py::ssize_t> shape;
        for (py::handle s : t[0].cast<py::tuple>()) shape.push_back(s.cast<py::ssize_t>());
        if (shape.empty() || shape.size() > core::boxes_detail::kMaxAxes) fill_error("1 to 32 axes");
        // S is the number of mask bytes per leaf, a sum over the axes and not the cell count:
        // shape (3, 2) gives S = 5 for a table of 6 cells.
        py::ssize_t S = 0;
        for (py::ssize_t s : shape) {
            if (s <= 0) fill_error("a table without cells");
            S += s;
        }
        U8 masks = U8::ensure(t[1]);
        F64 values = F64::ensure(t[2]);
        if (!masks || !values) {
            PyErr_Clear();
            throw py::type_error("_fill_tables: masks and values must be arrays of numbers");
        }
        // The dimension counts are tested first, so shape(0) and shape(1) are read only on axes
        // that exist. Zero leaves pass, as masks of (0, S) and values of (0,).
        if (values.ndim() != 1 || masks.ndim() != 2 || masks.shape(0) != values.shape(0) ||
            masks.shape(1) != S)
            fill_error("masks must be (leaves, sum(shape)), values (leaves,)");
        // The new array is not initialised here, so the cells get their starting values from
        // core::fill_boxes alone.
        py::array_t<double> out(shape);
        core::BoxTable bt;
        for (py::ssize_t s : shape) bt.shape.push_back(static_cast<std::size_t>(s));
        bt.boxes = static_cast<std::size_t>(values.shape(0));
        bt.masks = masks.data();
        bt.values = values.data();
        bt.out = out.mutable_data();
        tables.push_back(std::move(bt));
        keep.push_back(masks);
        keep.push_back(values);
        // The result takes its reference now, while the cells are still unfilled; that keeps the
        // memory behind bt.out alive during the fill.
        result.append(out);
    }
    {
        pyfunc::ReleaseGil nogil;
        core::fill_boxes(tables);
    }
    return std::move(result);
}

// Alternates between the GIL and plain work: jobs are checked and collected, join_axes picks the
// cells to keep, the outputs are allocated now that their sizes are known, and take_cells copies
// into them.
py::object run_join(PyObject *items_o) {
    py::list items = py::reinterpret_borrow<py::object>(items_o).cast<py::list>();
    // Holds the converted arrays together with plain C++ copies of their shapes, so that the work
    // without the GIL touches no Python object's reference count.
    struct Job {
        F64 table;
        std::vector<F64> splits;
        std::vector<std::size_t> shape;
        std::vector<char> nan_cell;
        std::vector<core::JoinedAxis> axes;
    };
    std::vector<Job> jobs;
    // Longest axis over all jobs, which sizes the one scratch buffer they share in turn.
    std::size_t widest = 1;
    for (py::handle i : items) {
        py::tuple t = py::reinterpret_borrow<py::object>(i).cast<py::tuple>();
        if (t.size() != 2) join_error("an item is (table, splits)");
        Job job;
        job.table = F64::ensure(t[0]);
        if (!job.table) {
            PyErr_Clear();
            throw py::type_error("_join_cells: a table must be an array of numbers");
        }
        py::list splits = t[1].cast<py::list>();
        const py::ssize_t K = job.table.ndim();
        if (K < 1 || K > static_cast<py::ssize_t>(core::boxes_detail::kMaxAxes) ||
            static_cast<py::ssize_t>(splits.size()) != K)
            join_error("a table of 1 to 32 axes, one split array per axis");
        for (py::ssize_t a = 0; a < K; ++a) {
            F64 s = F64::ensure(splits[static_cast<std::size_t>(a)]);
            if (!s) {
                PyErr_Clear();
                throw py::type_error("_join_cells: a split array must be an array of numbers");
            }
            const py::ssize_t n = job.table.shape(a);
            // The size test guards the read of the last edge, since an empty split array has none.
            const bool nan_cell = s.ndim() == 1 && s.size() >= 1 && std::isnan(s.data()[s.size() - 1]);
            if (n < 1 || s.ndim() != 1 || s.size() != n + 1 || (nan_cell && n < 2))
                join_error("a split array must have an edge more than its axis has cells, "
                           "and a missing cell a cell of numbers before it");
            job.shape.push_back(static_cast<std::size_t>(n));
            job.nan_cell.push_back(nan_cell ? 1 : 0);
            widest = std::max(widest, static_cast<std::size_t>(n));
            job.splits.push_back(std::move(s));
        }
        job.axes.resize(static_cast<std::size_t>(K));
        // Room for the case where no cell joins, reserved before the GIL is released.
        for (std::size_t a = 0; a < job.axes.size(); ++a) job.axes[a].keep.reserve(job.shape[a]);
        jobs.push_back(std::move(job));
    }
    std::vector<char> differs(widest);
    {
        pyfunc::ReleaseGil nogil;
        for (Job &job : jobs) core::join_axes(job.table.data(), job.shape, job.nan_cell, differs, job.axes);
    }
    py::list result;
    std::vector<std::pair<std::size_t, F64>> takes;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        Job &job = jobs[k];
        bool joined = false;
        py::list splits;
        std::vector<py::ssize_t> shape;
        for (std::size_t a = 0; a < job.shape.size(); ++a) {
            const std::vector<std::size_t> &keep = job.axes[a].keep;
            joined = joined || keep.size() != job.shape[a];
            shape.push_back(static_cast<py::ssize_t>(keep.size()));
            // the left edge of every kept cell of numbers, inf, and NaN when the missing
            // cell stays apart
            const bool nan_kept = job.nan_cell[a] && keep.back() == job.shape[a] - 1;
            // With 4 cells, edges [-inf, 1, 2, inf, NaN] and keep {0, 2, 3}, the missing cell 3
            // stays, so cells = 2 and the new edges are [-inf, 2, inf, NaN]. With keep {0, 2} they
            // are [-inf, 2, inf].
            const std::size_t cells = keep.size() - (nan_kept ? 1 : 0);
            py::array_t<double> s(static_cast<py::ssize_t>(cells + 1 + (nan_kept ? 1 : 0)));
            double *out = s.mutable_data();
            const double *edges = job.splits[a].data();
            for (std::size_t j = 0; j < cells; ++j) out[j] = edges[keep[j]];
            // The closing edge is written as inf whatever the input held there, even on an axis
            // where nothing joined.
            out[cells] = std::numeric_limits<double>::infinity();
            if (nan_kept) out[cells + 1] = std::numeric_limits<double>::quiet_NaN();
            splits.append(s);
        }
        if (joined) {
            F64 out(shape);
            // Both `takes` and the result refer to the same array, so filling it below completes
            // the tuple already appended.
            takes.emplace_back(k, out);
            result.append(py::make_tuple(out, splits));
        } else {
            result.append(py::make_tuple(job.table, splits));
        }
    }
    {
        pyfunc::ReleaseGil nogil;
        // Taken by reference on purpose: copying the pair would change a Python reference count
        // without the GIL.
        for (auto &kt : takes) {
            const Job &job = jobs[kt.first];
            core::take_cells(job.table.data(), job.shape, job.axes, kt.second.mutable_data());
        }
    }
    return std::move(result);
}

}  // namespace

PyObject *join_cells_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!pyfunc::bind_args<1>("_join_cells", {"items"}, 1, args, nargs, kwnames, a)) return nullptr;
    // C++ exceptions must not reach the C caller, so the throwing work runs inside guarded.
    return pyfunc::guarded([&] { return run_join(a[0]); });
}

PyObject *fill_tables_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!pyfunc::bind_args<1>("_fill_tables", {"items"}, 1, args, nargs, kwnames, a)) return nullptr;
    return pyfunc::guarded([&] { return run_fill(a[0]); });
}

}  // namespace purify
}  // namespace velmora
