// Routed bins (see routing.hpp).
#include "termview/routing.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "termview/common.hpp"

namespace velmora {
namespace termview {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The Python error has to be set before the throw, since error_already_set picks up the pending
// one.
[[noreturn]] void value_error(const std::string &msg) {
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw py::error_already_set();
}

std::string text_of(py::handle o) { return py::str(py::repr(o)).cast<std::string>(); }

py::array_t<double> as_doubles(const std::vector<double> &v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

py::array_t<std::intptr_t> as_index(const std::vector<std::intptr_t> &v) {
    py::array_t<std::intptr_t> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// With right-inclusive binning x goes left of a split only when x <= split, and for doubles x <=
// below(e) is the same test as x < e. An edge of 2.0 therefore keeps 2.0 itself in the bin to its
// right.
double below(double v) { return std::nextafter(v, -kInf); }

}  // namespace

bool routed_estimator(py::handle estimator) {
    py::object routing = plain_member(estimator, "bin_routing_");
    if (routing.is_none()) return false;
    py::dict want;
    want["missing"] = "leading";
    want["unknown"] = "trailing";
    // The type test comes first, so only dicts are compared; a partial declaration raises rather
    // than falling back to plain binning.
    if (!PyDict_Check(routing.ptr()) || !equals(routing, want))
        value_error("bin_routing_ must be None or {'missing': 'leading', 'unknown': 'trailing'}, got " +
                    text_of(routing));
    return true;
}

// Edges 1.0 and 2.5 give splits -inf, below(1.0), below(2.5), +inf, +inf and index 1, 2, 3, 0. The
// value 1.0 lands in bin 1 and reads table element 2; NaN lands in bin 3 and reads element 0. With
// no edges the index is 1, 0.
RoutedAxis routed_numerical(py::handle edges) {
    auto e = py::array_t<double, py::array::forcecast>::ensure(edges);
    if (!e || e.ndim() != 1) {
        // Drops whatever the conversion left pending, so that the ValueError below is what the
        // caller sees.
        PyErr_Clear();
        value_error("bin edges must be a 1-D array of numbers, got " + text_of(edges));
    }
    const py::ssize_t k = e.shape(0);
    std::vector<double> splits;
    splits.reserve(static_cast<std::size_t>(k) + 3);
    splits.push_back(-kInf);
    for (py::ssize_t j = 0; j < k; ++j) splits.push_back(below(e.at(j)));
    splits.push_back(kInf);  // +inf stays in the last bin; only NaN passes it
    // Outer frame only: binning uses the entries between the first and the last.
    splits.push_back(kInf);
    std::vector<std::intptr_t> index;
    for (py::ssize_t j = 0; j <= k; ++j) index.push_back(1 + j);
    index.push_back(0);
    RoutedAxis out;
    out.splits = as_doubles(splits);
    out.index = as_index(index);
    return out;
}

// Table elements follow the mapping's iteration order, while bins follow sorted values, and index
// joins the two. Keys 3 and 1 give order 1, 0 and index 3, 2, 3, 1, 3, 0: the value 1 reads
// element 2, 3 reads element 1, any other number reads element 3 and NaN element 0.
RoutedAxis routed_categorical(py::handle mapping, py::handle feature) {
    std::vector<double> c;
    for (py::handle key : py::reinterpret_borrow<py::object>(mapping).attr("keys")()) {
        // A key that float() rejects ends the call with Python's own exception.
        PyObject *v = PyNumber_Float(key.ptr());
        if (v == nullptr) throw py::error_already_set();
        c.push_back(PyFloat_AS_DOUBLE(v));
        Py_DECREF(v);
    }
    const std::size_t m = c.size();
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return c[a] < c[b]; });
    for (std::size_t j = 0; j < m; ++j) {
        const double v = c[order[j]];
        if (!std::isfinite(v))
            value_error("feature " + text_of(feature) + ": category value " + text_of(py::float_(v)) +
                        " is not finite; routed categories need finite, distinct values");
        // Sorting puts equal values side by side, so checking the predecessor is enough. Distinct
        // keys can still collide as floats, such as 2**53 and 2**53 + 1.
        if (j > 0 && c[order[j - 1]] == v)
            value_error("feature " + text_of(feature) + ": two categories have the value " +
                        text_of(py::float_(v)) + "; routed categories need finite, distinct values");
    }
    std::vector<double> splits{-kInf};
    std::vector<std::intptr_t> index, perm;
    // Element 0 is for missing and 1 to m are the categories, which leaves m + 1.
    const std::intptr_t unknown = static_cast<std::intptr_t>(m) + 1;
    for (std::size_t j = 0; j < m; ++j) {
        const double v = c[order[j]];
        splits.push_back(below(v));
        splits.push_back(v);
        index.push_back(unknown);
        index.push_back(1 + static_cast<std::intptr_t>(order[j]));
        perm.push_back(static_cast<std::intptr_t>(order[j]));
    }
    splits.push_back(kInf);
    splits.push_back(kInf);
    index.push_back(unknown);
    index.push_back(0);
    RoutedAxis out;
    out.splits = as_doubles(splits);
    out.index = as_index(index);
    out.order = as_index(perm);
    return out;
}

py::object routed_values(py::handle table, const RoutedAxis &a1, const RoutedAxis *a2, py::handle name) {
    py::object np = global("np");
    py::object t = np.attr("asarray")(table);
    const py::ssize_t nd = a2 == nullptr ? 1 : 2;
    py::tuple shape = t.attr("shape");
    if (static_cast<py::ssize_t>(shape.size()) != nd)
        value_error("the score table of term " + text_of(name) + " has shape " + text_of(shape) + " for " +
                    std::to_string(nd) + " feature(s)");
    const RoutedAxis *axes[2] = {&a1, a2};
    for (py::ssize_t d = 0; d < nd; ++d) {
        auto idx = py::reinterpret_borrow<py::array_t<std::intptr_t>>(axes[d]->index);
        // The index is never empty, as both builders add the missing entry. Longer axes pass the
        // check.
        const std::intptr_t need = *std::max_element(idx.data(), idx.data() + idx.size()) + 1;
        if (shape[static_cast<std::size_t>(d)].cast<py::ssize_t>() < need)
            value_error("the score table of term " + text_of(name) + " has shape " + text_of(shape) +
                        "; the routed layout needs " + std::to_string(need) + " entries on axis " +
                        std::to_string(d) + " (missing, bins, unknown)");
    }
    if (nd == 1) return getitem(t, a1.index);
    // ix_ selects the full grid of both indexes; passing the two arrays directly would pair them
    // element by element.
    return getitem(t, np.attr("ix_")(a1.index, a2->index));
}

}  // namespace termview
}  // namespace velmora
