// Folding of a marginal table into the child record of its sub-effect: the
// numpy steps of purify_interactions' write-back, and their fast paths.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fold.hpp"
#include "core/fpflags.hpp"
#include "purify/fold.hpp"
#include "purify/module.hpp"
#include "py/fperror.hpp"
#include "py/numpy_refs.hpp"
#include "py/probe.hpp"
#include "py/pyfunc.hpp"
#include "py/pyops.hpp"

namespace velmora {
namespace purify {

using probe::is_f64_array;
using pyops::item;
using pyops::length;
using pyops::truth;

void init_context(FoldContext &c) {
    c.np = global("np");
    c.unique = c.np.attr("unique");
    c.hstack = c.np.attr("hstack");
    c.digitize = c.np.attr("digitize");
    c.repeat = c.np.attr("repeat");
    c.histogramdd = c.np.attr("histogramdd");
    c.ix_ = c.np.attr("ix_");
    c.transpose = c.np.attr("transpose");
    c.array = c.np.attr("array");
    c.float64 = c.np.attr("float64");
    py::int_ one(1), minus_one(-1);
    c.inner = pyops::slice(one, minus_one);
    c.tail = pyops::slice(one);
    c.head = pyops::slice(py::handle(), minus_one);
    c.all = pyops::slice();
}

namespace {

// Density table of the grid `splits` over the features `fidx_sub`: cell counts
// of x when weighted, else cell volumes inside [xmin, xmax].
py::object density_table(FoldContext &c, py::handle fidx_sub, py::handle splits) {
    const Py_ssize_t m = length(fidx_sub);
    if (truth(c.weighted)) {
        if (m == 0) {
            // A grid without axes has one cell, holding every row.
            py::object rows = item(c.x.attr("shape"), 0);
            return c.array(rows, py::arg("dtype") = c.float64);
        }
        py::object cols = item(c.x, py::make_tuple(c.all, fidx_sub));
        return item(c.histogramdd(cols, py::arg("bins") = splits), 0);
    }
    py::object density = py::int_(1);
    py::list lenlist;
    for (Py_ssize_t d = 0; d < m; ++d) {
        py::object f = item(fidx_sub, d);
        py::list parts;
        parts.append(item(c.xmin, f));
        parts.append(item(item(splits, d), c.inner));
        parts.append(item(c.xmax, f));
        py::object grid = c.hstack(parts);
        lenlist.append(item(grid, c.tail) - item(grid, c.head));
    }
    py::object axes = c.ix_(*lenlist);
    for (py::handle widths : axes) density = density * widths;
    return density;
}

// Positions in `merged` of the edges of `split`.
py::object index_map(FoldContext &c, py::handle split, py::handle merged) {
    py::object merged_inner = item(merged, c.inner);
    py::list parts;
    parts.append(py::int_(0));
    parts.append(c.digitize(item(split, c.inner), py::arg("bins") = merged_inner));
    parts.append(py::int_(py::len(merged_inner) + 1));
    return c.hstack(parts);
}

py::object repeats(FoldContext &c, py::handle idx) {
    return item(idx, c.tail) - item(idx, c.head);
}

// ---------------------------------------------------------------------------
// Fast paths of the folding, for the common well-formed records: float64
// ndarrays, split arrays with strictly increasing edges, float bounds.  They
// give exactly what the numpy calls give; anything else takes the numpy path.
// The checks never raise: an input they cannot vouch for means numpy.

namespace fk = velmora::fold;

fk::View vector_view(py::handle obj) {
    py::array arr = py::reinterpret_borrow<py::array>(obj);
    fk::View v;
    v.base = static_cast<const char *>(arr.data());
    v.stride = arr.strides(0);
    v.size = static_cast<std::size_t>(arr.shape(0));
    return v;
}

std::vector<double> to_vector(const fk::View &v) {
    std::vector<double> out(v.size);
    for (std::size_t i = 0; i < v.size; ++i) out[i] = v[i];
    return out;
}

fk::View vector_view(const std::vector<double> &v) {
    fk::View out;
    out.base = reinterpret_cast<const char *>(v.data());
    out.stride = static_cast<std::ptrdiff_t>(sizeof(double));
    out.size = v.size();
    return out;
}

// `obj[i]` or a null object (error cleared).
py::object try_item(py::handle obj, Py_ssize_t i) {
    PyObject *k = PyLong_FromSsize_t(i);
    if (k == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    PyObject *r = PyObject_GetItem(obj.ptr(), k);
    Py_DECREF(k);
    if (r == nullptr) PyErr_Clear();
    return py::reinterpret_steal<py::object>(r);
}

// The plain edges of split array `obj`, or false.
bool plain_split(py::handle obj, fk::View &out) {
    if (!obj || !is_f64_array(obj, 1)) return false;
    out = vector_view(obj);
    return fk::plain_edges(out);
}

// An exact Python or numpy integer that numpy would take as a column index of
// a matrix with `ncols` columns; the column, made non-negative.
bool column_index(py::handle f, Py_ssize_t ncols, Py_ssize_t &col) {
    PyObject *o = f.ptr();
    if (PyBool_Check(o)) return false;
    if (!PyLong_Check(o)) {
        const int is_int =
            PyObject_IsInstance(o, reinterpret_cast<PyObject *>(numpy_refs::get().integer));
        if (is_int != 1) {
            if (is_int < 0) PyErr_Clear();
            return false;
        }
    }
    const Py_ssize_t v = PyNumber_AsSsize_t(o, nullptr);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (v < -ncols || v >= ncols) return false;
    col = v < 0 ? v + ncols : v;
    return true;
}

// Edges of split array `obj` (plain float64) appended to `out`.
void append_edges(PyObject *obj, std::vector<double> &out) {
    fk::View v;
    if (obj == nullptr || !plain_split(obj, v)) return;
    for (std::size_t i = 0; i < v.size; ++i) out.push_back(v[i]);
}

// Split array k of a plain dict record with `nfeat` features, and its column.
PyObject *record_split(PyObject *rec, Py_ssize_t nfeat, Py_ssize_t k, Py_ssize_t ncols,
                       Py_ssize_t &col) {
    if (!PyDict_CheckExact(rec)) return nullptr;
    PyObject *fidx = PyDict_GetItemString(rec, "fidx");
    PyObject *splits = PyDict_GetItemString(rec, "split_unique_list");
    if (fidx == nullptr || splits == nullptr) return nullptr;
    if (!(PyList_CheckExact(fidx) || PyTuple_CheckExact(fidx)) ||
        !(PyList_CheckExact(splits) || PyTuple_CheckExact(splits)))
        return nullptr;
    if (PySequence_Fast_GET_SIZE(fidx) != nfeat || PySequence_Fast_GET_SIZE(splits) <= k)
        return nullptr;
    if (!column_index(PySequence_Fast_GET_ITEM(fidx, k), ncols, col)) return nullptr;
    return PySequence_Fast_GET_ITEM(splits, k);
}

// The first time a one-feature count table is asked for: fine counts of every
// column that one-feature sub-effects of this call can ask for, on the union
// of the edges they can have: those of the two-feature parents and of the
// existing one-feature children (a side-effect-free look at plain dict
// records), and `grid` for column `wanted`.  Columns in parallel.
void prepare_columns(FoldContext &c, const py::array &x, Py_ssize_t wanted,
                     const std::vector<double> &grid) {
    ColumnCache &cache = c.columns;
    cache.prepared = true;
    const Py_ssize_t ncols = x.shape(1);
    std::unordered_map<Py_ssize_t, std::vector<double>> edges;
    edges[wanted] = grid;
    auto scan = [&](PyObject *records, Py_ssize_t nfeat) {
        if (!PyDict_CheckExact(records)) return;
        Py_ssize_t pos = 0;
        PyObject *key, *rec;
        while (PyDict_Next(records, &pos, &key, &rec)) {
            for (Py_ssize_t k = 0; k < nfeat; ++k) {
                Py_ssize_t col;
                PyObject *split = record_split(rec, nfeat, k, ncols, col);
                if (split != nullptr) append_edges(split, edges[col]);
            }
        }
    };
    scan(c.parent_item_all.ptr(), 2);
    scan(c.child_item_all.ptr(), 1);
    std::vector<Py_ssize_t> order;
    std::vector<std::vector<double>> unions;
    std::vector<fk::View> cols;
    for (auto &e : edges) {
        std::sort(e.second.begin(), e.second.end());
        e.second.erase(std::unique(e.second.begin(), e.second.end()), e.second.end());
        order.push_back(e.first);
        unions.push_back(std::move(e.second));
        fk::View v;
        v.base = static_cast<const char *>(x.data()) + e.first * x.strides(1);
        v.stride = x.strides(0);
        v.size = static_cast<std::size_t>(x.shape(0));
        cols.push_back(v);
    }
    std::vector<fk::FineCounts> fine(order.size());
    {
        pyfunc::ReleaseGil nogil;
        fk::fine_counts_columns(order.size(), cols.data(), unions.data(), fine.data());
    }
    for (std::size_t i = 0; i < order.size(); ++i) cache.fine[order[i]] = std::move(fine[i]);
}

// The density of the grid `edges` (m >= 1 axes, plain edges) over the
// features `fidx_sub`, or a null object when the inputs are not for the fast
// path (x not a float64 matrix, an odd feature index, a bound that is not a
// float).
py::object fast_density(FoldContext &c, py::handle fidx_sub,
                        const std::vector<std::vector<double>> &edges) {
    const std::size_t m = edges.size();
    const int weighted = PyObject_IsTrue(c.weighted.ptr());
    if (weighted < 0) {
        PyErr_Clear();
        return py::object();
    }
    std::vector<py::ssize_t> shape(m);
    for (std::size_t d = 0; d < m; ++d) shape[d] = static_cast<py::ssize_t>(edges[d].size() - 1);
    if (!weighted) {
        // Cell volumes with the floating-point flags watched: when numpy
        // would act on one (a width overflowing, say), the literal density
        // does the call and reports it.
        fpflags::Watch watch;
        std::vector<std::vector<double>> widths(m);
        for (std::size_t d = 0; d < m; ++d) {
            py::object f = try_item(fidx_sub, static_cast<Py_ssize_t>(d));
            if (!f) return py::object();
            PyObject *lo = PyObject_GetItem(c.xmin.ptr(), f.ptr());
            if (lo == nullptr) {
                PyErr_Clear();
                return py::object();
            }
            py::object lo_o = py::reinterpret_steal<py::object>(lo);
            PyObject *hi = PyObject_GetItem(c.xmax.ptr(), f.ptr());
            if (hi == nullptr) {
                PyErr_Clear();
                return py::object();
            }
            py::object hi_o = py::reinterpret_steal<py::object>(hi);
            if (!PyFloat_Check(lo) || !PyFloat_Check(hi)) return py::object();
            widths[d] = fk::bounded_widths(vector_view(edges[d]), PyFloat_AS_DOUBLE(lo),
                                           PyFloat_AS_DOUBLE(hi));
        }
        py::array_t<double> out(shape);
        fk::volume_table(m, widths.data(), out.mutable_data());
        if (fperror::numpy_reports(watch.take())) return py::object();
        return std::move(out);
    }
    if (!is_f64_array(c.x, 2)) return py::object();
    py::array x = py::reinterpret_borrow<py::array>(c.x);
    const Py_ssize_t ncols = x.shape(1);
    std::vector<fk::View> cols(m);
    std::vector<Py_ssize_t> colidx(m);
    for (std::size_t d = 0; d < m; ++d) {
        py::object f = try_item(fidx_sub, static_cast<Py_ssize_t>(d));
        if (!f || !column_index(f, ncols, colidx[d])) return py::object();
        cols[d].base = static_cast<const char *>(x.data()) + colidx[d] * x.strides(1);
        cols[d].stride = x.strides(0);
        cols[d].size = static_cast<std::size_t>(x.shape(0));
    }
    py::array_t<double> out(shape);
    double *dst = out.mutable_data();
    if (m == 1) {
        ColumnCache &cache = c.columns;
        if (!cache.prepared) prepare_columns(c, x, colidx[0], edges[0]);
        auto it = cache.fine.find(colidx[0]);
        if (it != cache.fine.end() && fk::counts_from_fine(it->second, edges[0], dst))
            return std::move(out);
    }
    {
        pyfunc::ReleaseGil nogil;
        fk::counts_direct(m, cols.data(), cols[0].size, edges.data(), dst);
    }
    return std::move(out);
}

// Case A on the fast path: the child record under the key exists.  Returns
// false, having written nothing, when the inputs are not for the fast path.
bool fast_fold_existing(FoldContext &c, py::handle child, py::handle child_table,
                        py::handle child_splits, py::handle marg, py::handle splits_sub,
                        py::handle fidx_sub, Py_ssize_t m) {
    if (m < 1) return false;
    const auto mm = static_cast<std::size_t>(m);
    std::vector<fk::View> ps(mm), cs(mm);
    std::vector<py::object> keep;  // the split arrays viewed by ps and cs
    for (std::size_t d = 0; d < mm; ++d) {
        py::object p = try_item(splits_sub, static_cast<Py_ssize_t>(d));
        py::object q = try_item(child_splits, static_cast<Py_ssize_t>(d));
        if (!plain_split(p, ps[d]) || !plain_split(q, cs[d])) return false;
        keep.push_back(std::move(p));
        keep.push_back(std::move(q));
    }
    if (!is_f64_array(child_table, m) || !is_f64_array(marg, m)) return false;
    py::array ct = py::reinterpret_borrow<py::array>(child_table);
    py::array pt = py::reinterpret_borrow<py::array>(marg);
    for (std::size_t d = 0; d < mm; ++d) {
        const auto k = static_cast<py::ssize_t>(d);
        if (ct.shape(k) != static_cast<py::ssize_t>(cs[d].size - 1) ||
            pt.shape(k) != static_cast<py::ssize_t>(ps[d].size - 1))
            return false;
    }
    std::vector<std::vector<double>> merged(mm);
    std::vector<std::vector<std::size_t>> owner_c(mm), owner_p(mm);
    std::vector<std::size_t> shape(mm);
    std::vector<py::ssize_t> pyshape(mm);
    for (std::size_t d = 0; d < mm; ++d) {
        merged[d] = fk::merge_edges(ps[d], cs[d]);
        owner_c[d] = fk::cell_owner(cs[d], merged[d]);
        owner_p[d] = fk::cell_owner(ps[d], merged[d]);
        shape[d] = merged[d].size() - 1;
        pyshape[d] = static_cast<py::ssize_t>(shape[d]);
    }
    py::object density = fast_density(c, fidx_sub, merged);
    if (!density) return false;
    std::vector<std::ptrdiff_t> cst(ct.strides(), ct.strides() + m);
    std::vector<std::ptrdiff_t> pst(pt.strides(), pt.strides() + m);
    fk::Table ta{static_cast<const char *>(ct.data()), cst.data()};
    fk::Table tb{static_cast<const char *>(pt.data()), pst.data()};
    py::array_t<double> table(pyshape);
    fk::spread_add(mm, shape.data(), ta, owner_c.data(), tb, owner_p.data(), table.mutable_data());
    py::list splits_new;
    for (std::size_t d = 0; d < mm; ++d) {
        py::array_t<double> a(static_cast<py::ssize_t>(merged[d].size()));
        std::copy(merged[d].begin(), merged[d].end(), a.mutable_data());
        splits_new.append(a);
    }
    child["density"] = density;
    child["split_unique_list"] = splits_new;
    child["value_table"] = table;
    py::object get_predict_func = global("get_predict_func");
    child["predict_func"] = get_predict_func(child, c.right_inclusive);
    return true;
}

// The density of a new child record on the fast path, or a null object.
py::object fast_new_density(FoldContext &c, py::handle fidx_sub, py::handle splits_sub,
                            Py_ssize_t m) {
    if (m < 1) return py::object();
    const Py_ssize_t len = PyObject_Length(splits_sub.ptr());
    if (len != m) {
        if (len < 0) PyErr_Clear();
        return py::object();
    }
    std::vector<std::vector<double>> edges(static_cast<std::size_t>(m));
    for (Py_ssize_t d = 0; d < m; ++d) {
        py::object s = try_item(splits_sub, d);
        fk::View v;
        if (!plain_split(s, v)) return py::object();
        edges[static_cast<std::size_t>(d)] = to_vector(v);
    }
    return fast_density(c, fidx_sub, edges);
}

}  // namespace

// Adds the marginal table `marg` (axes in the order of `fidx_sub`, split arrays
// `splits_sub`) to the child record under `key_sub`, creating it if needed.
void fold_child(FoldContext &c, py::handle key_sub, py::handle fidx_sub, py::object marg,
                py::handle splits_sub) {
    py::object get_predict_func;
    const int has = PySequence_Contains(c.child_item_all.ptr(), key_sub.ptr());
    if (has < 0) throw py::error_already_set();
    if (has) {
        py::object child = item(c.child_item_all, key_sub);
        py::object child_table = item(child, py::str("value_table"));
        py::object child_splits = item(child, py::str("split_unique_list"));
        const Py_ssize_t m = length(fidx_sub);
        if (fast_fold_existing(c, child, child_table, child_splits, marg, splits_sub, fidx_sub, m))
            return;
        py::list merged;
        for (Py_ssize_t d = 0; d < m; ++d) {
            py::list both;
            both.append(item(splits_sub, d));
            both.append(item(child_splits, d));
            merged.append(c.unique(c.hstack(both)));
        }
        std::vector<py::object> idx_child, idx_parent;
        for (Py_ssize_t d = 0; d < m; ++d) {
            py::object g = merged[static_cast<std::size_t>(d)];
            idx_child.push_back(index_map(c, item(child_splits, d), g));
            idx_parent.push_back(index_map(c, item(splits_sub, d), g));
        }
        for (Py_ssize_t d = 0; d < m; ++d) {
            const auto k = static_cast<std::size_t>(d);
            child_table = c.repeat(child_table, repeats(c, idx_child[k]), py::arg("axis") = d);
            marg = c.repeat(marg, repeats(c, idx_parent[k]), py::arg("axis") = d);
        }
        py::object density = density_table(c, fidx_sub, merged);
        py::object value_table = child_table + marg;
        child["density"] = density;
        child["split_unique_list"] = merged;
        child["value_table"] = value_table;
        get_predict_func = global("get_predict_func");
        child["predict_func"] = get_predict_func(child, c.right_inclusive);
        return;
    }
    py::object density = fast_new_density(c, fidx_sub, splits_sub, length(fidx_sub));
    if (!density) density = density_table(c, fidx_sub, splits_sub);
    py::dict child;
    child["fidx"] = fidx_sub;
    child["density"] = density;
    child["value_table"] = marg;
    child["value_vector"] = py::list();
    child["order_idx_list"] = py::list();
    child["split_unique_list"] = splits_sub;
    get_predict_func = global("get_predict_func");
    child["predict_func"] = get_predict_func(child, c.right_inclusive);
    if (PyObject_SetItem(c.child_item_all.ptr(), key_sub.ptr(), child.ptr()) < 0)
        throw py::error_already_set();
}

}  // namespace purify
}  // namespace velmora
