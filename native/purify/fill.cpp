// _fill_tables: the effect tables of a tree ensemble's leaf groups, every
// leaf's value added to the cells of its box (core/boxes.hpp), for the item
// builder of velmora.models.xgb2.  Each item is (shape, masks, values): masks a
// uint8 (leaves, sum(shape)) array of the cells each leaf's path lets through
// on every axis, values the leaves' values in the order they are added.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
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

[[noreturn]] void fill_error(const std::string &what) {
    throw py::value_error("_fill_tables: " + what);
}

py::object run_fill(PyObject *items_o) {
    py::list items = py::reinterpret_borrow<py::object>(items_o).cast<py::list>();
    std::vector<py::object> keep;
    std::vector<core::BoxTable> tables;
    py::list result;
    for (py::handle i : items) {
        py::tuple t = py::reinterpret_borrow<py::object>(i).cast<py::tuple>();
        if (t.size() != 3) fill_error("an item is (shape, masks, values)");
        std::vector<py::ssize_t> shape;
        for (py::handle s : t[0].cast<py::tuple>()) shape.push_back(s.cast<py::ssize_t>());
        if (shape.empty() || shape.size() > core::boxes_detail::kMaxAxes) fill_error("1 to 32 axes");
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
        if (values.ndim() != 1 || masks.ndim() != 2 || masks.shape(0) != values.shape(0) ||
            masks.shape(1) != S)
            fill_error("masks must be (leaves, sum(shape)), values (leaves,)");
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
        result.append(out);
    }
    {
        pyfunc::ReleaseGil nogil;
        core::fill_boxes(tables);
    }
    return std::move(result);
}

}  // namespace

PyObject *fill_tables_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!pyfunc::bind_args<1>("_fill_tables", {"items"}, 1, args, nargs, kwnames, a)) return nullptr;
    return pyfunc::guarded([&] { return run_fill(a[0]); });
}

}  // namespace purify
}  // namespace velmora
