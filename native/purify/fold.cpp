// Folding of a marginal table into the child record of its sub-effect: the
// numpy steps of purify_interactions' write-back, and their fast paths.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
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

// Writes the folded child record: its density, split arrays and table, then
// its prediction function.
void write_merged(FoldContext &c, py::handle child, py::handle density, py::handle splits,
                  py::handle table) {
    child["density"] = density;
    child["split_unique_list"] = splits;
    child["value_table"] = table;
    py::object get_predict_func = global("get_predict_func");
    child["predict_func"] = get_predict_func(child, c.right_inclusive);
}

// Case A in numpy's steps: the child record under the key exists.
void literal_existing(FoldContext &c, py::handle child, py::object child_table,
                      py::handle child_splits, py::object marg, py::handle splits_sub,
                      py::handle fidx_sub, Py_ssize_t m) {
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
    write_merged(c, child, density, merged, value_table);
}

// ---------------------------------------------------------------------------
// Probes and kernels of the folding, for the common well-formed records:
// float64 ndarrays, split arrays with strictly increasing edges, float bounds.
// A probe looks at exact built-in objects and exact ndarrays only (no code of
// the caller's runs, nothing is read twice) and gives a plan, or nothing; the
// kernels give exactly what numpy's steps give.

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

// An exact list or tuple: its length, and its items (borrowed) from item(i).
bool plain_sequence(py::handle obj, Py_ssize_t &n) {
    PyObject *o = obj.ptr();
    if (o == nullptr || !(PyList_CheckExact(o) || PyTuple_CheckExact(o))) return false;
    n = PySequence_Fast_GET_SIZE(o);
    return true;
}

PyObject *sequence_item(py::handle seq, Py_ssize_t i) {
    return PySequence_Fast_GET_ITEM(seq.ptr(), i);
}

// The plain edges of split array `obj`, or false.
bool plain_split(PyObject *obj, fk::View &out) {
    if (obj == nullptr || !is_f64_array(obj, 1)) return false;
    out = vector_view(obj);
    return fk::plain_edges(out);
}

// An index numpy takes for an axis of length `n` (a plain integer in range),
// made non-negative.
bool axis_index(PyObject *f, Py_ssize_t n, Py_ssize_t &col) {
    long long v = 0;
    if (!probe::plain_integer(f, v) || v < -static_cast<long long>(n) ||
        v >= static_cast<long long>(n))
        return false;
    col = static_cast<Py_ssize_t>(v < 0 ? v + n : v);
    return true;
}

// bounds[f] when it is a plain float: an item of an exact float64 vector, or
// an exact float or numpy float64 in an exact list or tuple.
bool plain_bound(py::handle bounds, PyObject *f, double &out) {
    PyObject *b = bounds.ptr();
    if (is_f64_array(b, 1)) {
        py::array a = py::reinterpret_borrow<py::array>(b);
        Py_ssize_t i;
        if (!axis_index(f, a.shape(0), i)) return false;
        std::memcpy(&out, static_cast<const char *>(a.data()) + i * a.strides(0), sizeof out);
        return true;
    }
    Py_ssize_t n, i;
    if (!plain_sequence(bounds, n) || !axis_index(f, n, i)) return false;
    PyObject *v = sequence_item(bounds, i);
    if (!PyFloat_CheckExact(v) && Py_TYPE(v) != numpy_refs::get().float64) return false;
    out = PyFloat_AS_DOUBLE(v);
    return true;
}

// The value under the str key `name` of an exact dict (borrowed), or nullptr.
// Only exact str keys are compared, so no code of the caller's runs.
PyObject *plain_entry(PyObject *dict, const char *name) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (PyUnicode_CheckExact(key) && PyUnicode_CompareWithASCIIString(key, name) == 0)
            return value;
    return nullptr;
}

// What a density kernel works on: the grid (m >= 1 axes, plain edges) and
// either the columns of x (weighted) or each axis' bounds [xmin, xmax].
struct DensityPlan {
    bool weighted = false;
    std::vector<std::vector<double>> edges;
    py::object x;                    // weighted: the float64 matrix
    std::vector<Py_ssize_t> columns;  // weighted: its columns, one per axis
    std::vector<double> lo, hi;       // else: the bounds of each axis
    std::vector<double> volumes;      // else: the cell volumes, C order
};

std::optional<DensityPlan> probe_density(const FoldContext &c, py::handle fidx_sub,
                                         std::vector<std::vector<double>> edges) {
    const std::size_t m = edges.size();
    Py_ssize_t n;
    bool weighted = false;
    if (m == 0 || !plain_sequence(fidx_sub, n) || n != static_cast<Py_ssize_t>(m) ||
        !probe::plain_truth(c.weighted.ptr(), weighted))
        return std::nullopt;
    DensityPlan p;
    p.weighted = weighted;
    if (weighted) {
        if (!is_f64_array(c.x, 2)) return std::nullopt;
        p.x = py::reinterpret_borrow<py::object>(c.x);
        const Py_ssize_t ncols = py::reinterpret_borrow<py::array>(c.x).shape(1);
        p.columns.resize(m);
        for (std::size_t d = 0; d < m; ++d)
            if (!axis_index(sequence_item(fidx_sub, static_cast<Py_ssize_t>(d)), ncols, p.columns[d]))
                return std::nullopt;
    } else {
        p.lo.resize(m);
        p.hi.resize(m);
        for (std::size_t d = 0; d < m; ++d) {
            PyObject *f = sequence_item(fidx_sub, static_cast<Py_ssize_t>(d));
            if (!plain_bound(c.xmin, f, p.lo[d]) || !plain_bound(c.xmax, f, p.hi[d]))
                return std::nullopt;
        }
    }
    p.edges = std::move(edges);
    if (!weighted) {
        // The cell volumes are computed here with the floating-point flags
        // watched: when numpy would act on one (a width that overflows, say),
        // the literal density does the call and reports it as numpy does.
        fpflags::Watch watch;
        std::vector<std::vector<double>> widths(m);
        std::size_t cells = 1;
        for (std::size_t d = 0; d < m; ++d) {
            widths[d] = fk::bounded_widths(vector_view(p.edges[d]), p.lo[d], p.hi[d]);
            cells *= widths[d].size();
        }
        p.volumes.resize(cells);
        fk::volume_table(m, widths.data(), p.volumes.data());
        try {
            if (fperror::numpy_reports(watch.take())) return std::nullopt;
        } catch (py::error_already_set &) {
            return std::nullopt;  // numpy's error state unreadable: numpy's own steps decide
        }
    }
    return p;
}

// Column `col` of the matrix `x`.
fk::View column_view(const py::array &x, Py_ssize_t col) {
    fk::View v;
    v.base = static_cast<const char *>(x.data()) + col * x.strides(1);
    v.stride = x.strides(0);
    v.size = static_cast<std::size_t>(x.shape(0));
    return v;
}

// Split array k of a plain dict record, and its column.
PyObject *record_split(PyObject *rec, Py_ssize_t k, Py_ssize_t ncols, Py_ssize_t &col) {
    if (!PyDict_CheckExact(rec)) return nullptr;
    PyObject *fidx = plain_entry(rec, "fidx");
    PyObject *splits = plain_entry(rec, "split_unique_list");
    Py_ssize_t nf, ns;
    if (!plain_sequence(fidx, nf) || !plain_sequence(splits, ns) || k >= nf || k >= ns ||
        !axis_index(sequence_item(fidx, k), ncols, col))
        return nullptr;
    return sequence_item(splits, k);
}

// Fine counts and row codes of every column that the sub-effects of this
// call can ask for, on the union of the edges they can have: those of the
// parents and of the existing children (a look at plain dict records that
// runs no code of the caller's) and, with `first`, the grid first asked for.
// Gathered with the GIL (gather_columns), merged and counted without it, in
// one release (count_columns).
struct ColumnWork {
    py::array x;
    std::vector<Py_ssize_t> order;
    std::vector<std::vector<double>> unions;  // each column's edges, then their sorted union
    std::vector<std::vector<std::size_t>> runs;  // where each strictly increasing run starts
    bool want_codes = false;
};

ColumnWork gather_columns(const FoldContext &c, const py::array &x, const DensityPlan *first) {
    ColumnWork w;
    w.x = x;
    const Py_ssize_t ncols = x.shape(1);
    std::unordered_map<Py_ssize_t, std::size_t> slot;  // column -> its place in order
    auto edges_of = [&](Py_ssize_t col) -> std::vector<double> & {
        auto it = slot.emplace(col, w.order.size());
        if (it.second) {
            w.order.push_back(col);
            w.unions.emplace_back();
            w.runs.emplace_back();
        }
        w.runs[it.first->second].push_back(w.unions[it.first->second].size());
        return w.unions[it.first->second];
    };
    if (first != nullptr)
        for (std::size_t d = 0; d < first->edges.size(); ++d) {
            std::vector<double> &e = edges_of(first->columns[d]);
            e.insert(e.end(), first->edges[d].begin(), first->edges[d].end());
        }
    auto scan = [&](PyObject *records) {
        if (!PyDict_CheckExact(records)) return;
        Py_ssize_t pos = 0;
        PyObject *key, *rec;
        while (PyDict_Next(records, &pos, &key, &rec)) {
            for (Py_ssize_t k = 0;; ++k) {
                Py_ssize_t col;
                PyObject *split = record_split(rec, k, ncols, col);
                if (split == nullptr) break;
                fk::View v;
                if (!plain_split(split, v)) continue;
                std::vector<double> &e = edges_of(col);
                const std::size_t at = e.size();
                e.resize(at + v.size);
                if (v.stride == static_cast<std::ptrdiff_t>(sizeof(double)))
                    std::memcpy(e.data() + at, v.base, v.size * sizeof(double));
                else
                    for (std::size_t i = 0; i < v.size; ++i) e[at + i] = v[i];
            }
        }
    };
    scan(c.parent_item_all.ptr());
    scan(c.child_item_all.ptr());
    // Row codes serve only tables of several features: children of parents
    // of three features or more (or of records this look cannot read).
    bool want_codes = (first != nullptr && first->edges.size() > 1) ||
                      !PyDict_CheckExact(c.parent_item_all.ptr());
    if (!want_codes) {
        Py_ssize_t pos = 0;
        PyObject *key, *rec;
        while (!want_codes && PyDict_Next(c.parent_item_all.ptr(), &pos, &key, &rec)) {
            Py_ssize_t nf = 0;
            want_codes = !PyDict_CheckExact(rec) || !plain_sequence(plain_entry(rec, "fidx"), nf) || nf > 2;
        }
    }
    w.want_codes = want_codes;
    return w;
}

// Merges the gathered edges and counts their columns, the GIL released once
// for both, on at most `threads` threads, into the call's column cache.
void count_columns(FoldContext &c, ColumnWork &w, int threads) {
    const py::array &x = w.x;
    std::vector<fk::View> cols;
    std::vector<std::size_t> kept;  // positions in w.order that are counted here
    cols.reserve(w.order.size());
    for (std::size_t i = 0; i < w.order.size(); ++i) cols.push_back(column_view(x, w.order[i]));
    std::vector<fk::FineCounts> fine;
    {
        pyfunc::ReleaseGil nogil;
        // (Thousands of edges a column: worker threads may run meanwhile.)
        std::vector<fk::View> counted;
        std::vector<std::vector<double>> unions;
        for (std::size_t i = 0; i < w.order.size(); ++i) {
            std::vector<double> &e = w.unions[i];
            fk::union_of_runs(e, std::move(w.runs[i]));
            if (e.size() > fk::kMaxFineEdges) continue;  // counted directly
            kept.push_back(i);
            counted.push_back(cols[i]);
            unions.push_back(std::move(e));
        }
        fine.resize(kept.size());
        fk::fine_counts_columns(kept.size(), counted.data(), unions.data(), fine.data(),
                                w.want_codes, threads);
        for (std::size_t i = 0; i < kept.size(); ++i)
            c.columns.fine[w.order[kept[i]]] = std::move(fine[i]);
    }
    c.columns.prepared = true;
}

// The first time counts are asked for (unless counted while the parents
// were purified, see count_columns_early): the columns, counted in parallel.
void prepare_columns(FoldContext &c, const py::array &x, const DensityPlan &p) {
    ColumnWork w = gather_columns(c, x, &p);
    count_columns(c, w, core::max_threads());
}

// The density the plan describes: np.histogramdd's counts (from the column
// cache when every edge is known to it) or the cell volumes.
py::object density_kernel(FoldContext &c, const DensityPlan &p) {
    const std::size_t m = p.edges.size();
    std::vector<py::ssize_t> shape(m);
    for (std::size_t d = 0; d < m; ++d) shape[d] = static_cast<py::ssize_t>(p.edges[d].size() - 1);
    py::array_t<double> out(shape);
    double *dst = out.mutable_data();
    if (!p.weighted) {
        std::copy(p.volumes.begin(), p.volumes.end(), dst);
        return std::move(out);
    }
    py::array x = py::reinterpret_borrow<py::array>(p.x);
    ColumnCache &cache = c.columns;
    if (!cache.prepared) prepare_columns(c, x, p);
    std::vector<const fk::FineCounts *> fine(m, nullptr);
    bool cached = true;
    for (std::size_t d = 0; d < m && cached; ++d) {
        auto it = cache.fine.find(p.columns[d]);
        cached = it != cache.fine.end();
        if (cached) fine[d] = &it->second;
    }
    if (cached) {
        if (m == 1 && fk::counts_from_fine(*fine[0], p.edges[0], dst)) return std::move(out);
        if (m > 1) {
            bool done;
            {
                pyfunc::ReleaseGil nogil;
                done = fk::counts_from_codes(m, fine.data(), p.edges.data(), dst);
            }
            if (done) return std::move(out);
        }
    }
    std::vector<fk::View> cols(m);
    for (std::size_t d = 0; d < m; ++d) cols[d] = column_view(x, p.columns[d]);
    {
        pyfunc::ReleaseGil nogil;
        fk::counts_direct(m, cols.data(), cols[0].size, p.edges.data(), dst);
    }
    return std::move(out);
}

// Case A as a plan: the two tables, their split arrays and the merged grid.
struct ExistingPlan {
    std::vector<py::object> keep;  // the split arrays viewed below
    py::array child_table, marg;
    std::vector<std::vector<std::size_t>> owner_c, owner_p;
    DensityPlan density;  // on the merged grid
};

std::optional<ExistingPlan> probe_existing(const FoldContext &c, py::handle child_table,
                                           py::handle child_splits, py::handle marg,
                                           py::handle splits_sub, py::handle fidx_sub,
                                           Py_ssize_t m) {
    Py_ssize_t np_, nc;
    if (m < 1 || !plain_sequence(splits_sub, np_) || !plain_sequence(child_splits, nc) ||
        np_ != m || nc < m || !is_f64_array(child_table, m) || !is_f64_array(marg, m))
        return std::nullopt;
    const auto mm = static_cast<std::size_t>(m);
    ExistingPlan p;
    p.child_table = py::reinterpret_borrow<py::array>(child_table);
    p.marg = py::reinterpret_borrow<py::array>(marg);
    std::vector<std::vector<double>> merged(mm);
    p.owner_c.resize(mm);
    p.owner_p.resize(mm);
    for (std::size_t d = 0; d < mm; ++d) {
        const auto k = static_cast<py::ssize_t>(d);
        PyObject *ps = sequence_item(splits_sub, k), *cs = sequence_item(child_splits, k);
        fk::View pv, cv;
        if (!plain_split(ps, pv) || !plain_split(cs, cv) ||
            p.child_table.shape(k) != static_cast<py::ssize_t>(cv.size - 1) ||
            p.marg.shape(k) != static_cast<py::ssize_t>(pv.size - 1))
            return std::nullopt;
        p.keep.push_back(py::reinterpret_borrow<py::object>(ps));
        p.keep.push_back(py::reinterpret_borrow<py::object>(cs));
        fk::Merged g;
        fk::merge_with_owners(pv, cv, g);
        merged[d] = std::move(g.edges);
        p.owner_p[d] = std::move(g.owner_a);
        p.owner_c[d] = std::move(g.owner_b);
    }
    std::optional<DensityPlan> density = probe_density(c, fidx_sub, std::move(merged));
    if (!density) return std::nullopt;
    p.density = std::move(*density);
    return p;
}

// Case A on the plan: everything is computed before the record is written.
void existing_kernel(FoldContext &c, py::handle child, const ExistingPlan &p) {
    const std::vector<std::vector<double>> &merged = p.density.edges;
    const std::size_t m = merged.size();
    py::object density = density_kernel(c, p.density);
    std::vector<std::size_t> shape(m);
    std::vector<py::ssize_t> pyshape(m);
    for (std::size_t d = 0; d < m; ++d) {
        shape[d] = merged[d].size() - 1;
        pyshape[d] = static_cast<py::ssize_t>(shape[d]);
    }
    const py::array &ct = p.child_table, &pt = p.marg;
    std::vector<std::ptrdiff_t> cst(ct.strides(), ct.strides() + m);
    std::vector<std::ptrdiff_t> pst(pt.strides(), pt.strides() + m);
    fk::Table ta{static_cast<const char *>(ct.data()), cst.data()};
    fk::Table tb{static_cast<const char *>(pt.data()), pst.data()};
    py::array_t<double> table(pyshape);
    fk::spread_add(m, shape.data(), ta, p.owner_c.data(), tb, p.owner_p.data(),
                   table.mutable_data());
    py::list splits_new;
    for (std::size_t d = 0; d < m; ++d) {
        py::array_t<double> a(static_cast<py::ssize_t>(merged[d].size()));
        std::copy(merged[d].begin(), merged[d].end(), a.mutable_data());
        splits_new.append(a);
    }
    write_merged(c, child, density, splits_new, table);
}

// The plan of a new child record's density.
std::optional<DensityPlan> probe_new(const FoldContext &c, py::handle fidx_sub,
                                     py::handle splits_sub, Py_ssize_t m) {
    Py_ssize_t n;
    if (m < 1 || !plain_sequence(splits_sub, n) || n != m) return std::nullopt;
    std::vector<std::vector<double>> edges(static_cast<std::size_t>(m));
    for (Py_ssize_t d = 0; d < m; ++d) {
        fk::View v;
        if (!plain_split(sequence_item(splits_sub, d), v)) return std::nullopt;
        edges[static_cast<std::size_t>(d)] = to_vector(v);
    }
    return probe_density(c, fidx_sub, std::move(edges));
}

bool early_columns_possible(const FoldContext &c) {
    bool weighted = false;
    return probe::plain_truth(c.weighted.ptr(), weighted) && weighted && is_f64_array(c.x, 2) &&
           !c.columns.prepared;
}

}  // namespace

std::function<void(int)> count_columns_early(FoldContext &c) {
    if (!early_columns_possible(c)) return {};
    // Gathered when called, once the parents' tasks run (they read only the
    // parents' tables and densities; the look at the records runs no code).
    return [&c](int threads) {
        try {
            ColumnWork work = gather_columns(c, py::reinterpret_borrow<py::array>(c.x), nullptr);
            count_columns(c, work, threads);
        } catch (std::bad_alloc &) {
            // Counted at the first density instead (which reports the
            // shortage if it persists).
            c.columns.fine.clear();
            c.columns.prepared = false;
        }
    };
}

// Adds the marginal table `marg` (axes in the order of `fidx_sub`, split arrays
// `splits_sub`) to the child record under `key_sub`, creating it if needed.
void fold_child(FoldContext &c, py::handle key_sub, py::handle fidx_sub, py::object marg,
                py::handle splits_sub) {
    const int has = PySequence_Contains(c.child_item_all.ptr(), key_sub.ptr());
    if (has < 0) throw py::error_already_set();
    if (has) {
        py::object child = item(c.child_item_all, key_sub);
        py::object child_table = item(child, py::str("value_table"));
        py::object child_splits = item(child, py::str("split_unique_list"));
        const Py_ssize_t m = length(fidx_sub);
        probe::dispatch(
            "fold_existing",
            probe_existing(c, child_table, child_splits, marg, splits_sub, fidx_sub, m),
            [&](const ExistingPlan &p) { existing_kernel(c, child, p); },
            [&] {
                literal_existing(c, child, child_table, child_splits, marg, splits_sub,
                                 fidx_sub, m);
            });
        return;
    }
    py::object density = probe::dispatch(
        "fold_new", probe_new(c, fidx_sub, splits_sub, length(fidx_sub)),
        [&](const DensityPlan &p) { return density_kernel(c, p); },
        [&] { return density_table(c, fidx_sub, splits_sub); });
    py::dict child;
    child["fidx"] = fidx_sub;
    child["density"] = density;
    child["value_table"] = marg;
    child["value_vector"] = py::list();
    child["order_idx_list"] = py::list();
    child["split_unique_list"] = splits_sub;
    py::object get_predict_func = global("get_predict_func");
    child["predict_func"] = get_predict_func(child, c.right_inclusive);
    if (PyObject_SetItem(c.child_item_all.ptr(), key_sub.ptr(), child.ptr()) < 0)
        throw py::error_already_set();
}

}  // namespace purify
}  // namespace velmora
