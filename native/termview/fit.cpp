// EBMExplainer.__init__, fit and the raw-output methods.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/parallel.hpp"
#include "py/probe.hpp"
#include "termview/common.hpp"
#include "termview/explainer.hpp"
#include "termview/routing.hpp"
#include "termview/shape.hpp"

namespace velmora {
namespace termview {

namespace {

// [float(k) for k in mapping.keys()]
py::list float_keys(py::handle mapping) {
    // Keeps the mapping's own key order, since category_bins derives a permutation from it. Each
    // key goes through Python's float(), so the key "3" gives 3.0 and a key that is not a number
    // raises.
    py::object keys = method0(mapping, "keys");
    py::object it = steal(PyObject_GetIter(keys.ptr()));
    py::list out;
    while (PyObject *k = PyIter_Next(it.ptr())) {
        py::object key = py::reinterpret_steal<py::object>(k);
        py::object v = steal(PyNumber_Float(key.ptr()));
        if (PyList_Append(out.ptr(), v.ptr()) < 0) raise_current();
    }
    // PyIter_Next returns null both at the end and on failure; only the pending error tells them
    // apart.
    if (PyErr_Occurred()) raise_current();
    return out;
}

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// The sorted category values' midpoints framed by the infinities, and the
// permutation that sorts the mapping's keys (numpy argsort of their floats).
struct CategoryBins {
    // For n categories, order holds n positions and splits holds n + 1 bounds, so sorted category
    // k lies between splits[k] and splits[k + 1].
    py::object order, splits;
};

// Keys "3", "1", "2" give c = [3, 1, 2] and order = [1, 2, 0]; sorted, c is [1, 2, 3], the
// midpoints are [1.5, 2.5] and splits is [-inf, 1.5, 2.5, inf]. Scores stored in key order must be
// indexed with order before they are used with these splits.
CategoryBins category_bins(py::handle np, py::handle mapping) {
    py::object c = np.attr("array")(float_keys(mapping));
    CategoryBins out;
    // Taken before c is replaced by its sorted copy; afterwards the permutation would be the
    // identity and scores would stay in key order.
    out.order = np.attr("argsort")(c);
    c = np.attr("sort")(c);
    py::object one = int_obj(1), minus_one = int_obj(-1), two = int_obj(2);
    // This is (c[1:] + c[:-1]) / 2, a null handle standing for an omitted bound. A single category
    // has no neighbours, so the result is empty and the splits are just the two infinities.
    py::object mid = truediv(add(getitem(c, slice(one, py::handle())),
                                 getitem(c, slice(py::handle(), minus_one))),
                             two);
    py::list parts;
    parts.append(py::float_(-std::numeric_limits<double>::infinity()));
    parts.append(mid);
    parts.append(py::float_(std::numeric_limits<double>::infinity()));
    out.splits = np.attr("hstack")(parts);
    return out;
}

// np.hstack([-np.inf, edges, np.inf])
py::object framed_edges(py::handle np, py::handle edges) {
    // k edges become k + 2 splits around k + 1 bins, so values beyond the outer edges still fall
    // in a bin: [0.5, 2] becomes [-inf, 0.5, 2, inf].
    py::list parts;
    parts.append(py::float_(-std::numeric_limits<double>::infinity()));
    parts.append(edges);
    parts.append(py::float_(std::numeric_limits<double>::infinity()));
    return np.attr("hstack")(parts);
}

void plain_records(py::handle self);
void routed_records(py::handle self, py::handle est);

// Attributes are set one by one, so an exception part way leaves those already set in place. The
// two record dicts are replaced first, which means a second fit starts without records of the
// previous one.
void fit_body(py::handle self, py::handle x) {
    py::object np = global("np");
    auto est = [&] { return get_attr(self, "estimator"); };
    auto pre = [&] { return get_attr(est(), "preprocessor_"); };

    set_attr(self, "main_effect_", py::dict());
    set_attr(self, "interaction_", py::dict());
    set_attr(self, "intercept_", get_attr(est(), "intercept_"));
    // p counts the preprocessor's columns, not the estimator's terms. feature_names and
    // feature_types run over all terms, interactions included, which is why they are cut to their
    // first p entries below.
    const Py_ssize_t p = length(get_attr(pre(), "col_names_"));
    py::object p_obj = int_obj(p);
    set_attr(self, "n_features_in_", p_obj);
    py::object min_value = np.attr("zeros")(p_obj);
    // Stored while still zeros; the loop then writes through the same array object, so the
    // attribute needs no second assignment.
    set_attr(self, "min_value_", min_value);
    py::object max_value = np.attr("zeros")(p_obj);
    set_attr(self, "max_value_", max_value);

    for (Py_ssize_t i = 0; i < p; ++i) {
        py::object g = getitem(get_attr(est(), "feature_groups_"), i);
        py::object types = get_attr(est(), "feature_types");  // evaluated before g[0], as in Python
        py::object g0 = getitem(g, Py_ssize_t{0});
        if (equals(getitem(types, g0), "categorical")) {
            // Categories have no recorded minimum, so the range comes from the keys as numbers:
            // "1", "3", "2" give 1.0 here and 3.0 for the maximum. An empty mapping makes min
            // raise ValueError.
            py::object lo = builtin("min")(float_keys(getitem(get_attr(pre(), "col_mapping_"), i)));
            setitem(min_value, i, lo);
            py::object hi = builtin("max")(float_keys(getitem(get_attr(pre(), "col_mapping_"), i)));
            setitem(max_value, i, hi);
        } else {
            setitem(min_value, i, getitem(get_attr(pre(), "col_min_"), i));
            setitem(max_value, i, getitem(get_attr(pre(), "col_max_"), i));
        }
    }
    set_attr(self, "feature_names_", getitem(get_attr(est(), "feature_names"), slice(py::handle(), p_obj)));
    set_attr(self, "feature_types_", getitem(get_attr(est(), "feature_types"), slice(py::handle(), p_obj)));

    if (routed_estimator(est())) {
        routed_records(self, est());
    } else {
        plain_records(self);
    }
    // Must follow the records: they are built without the "importance" entry that
    // get_global_effects later reads from each of them.
    fit_importances(self, x);
}

// The records the explainer keeps of a main effect and of a pair (their keys
// in this order), with the term's step function over its splits.
void set_main_record(py::handle self, py::handle key, py::handle fidx, py::handle f,
                     const char *type, py::handle splits, py::handle values, py::handle density,
                     bool right_inclusive) {
    // The shape function receives the index list fidx, while the record stores the bare index f
    // under "fidx", which get_global_effects uses directly to index the per-feature arrays. The
    // right_inclusive flag goes to the shape function and is not kept in the record.
    py::object predict_func = global("predict_1D_func")(fidx, splits, values, right_inclusive);
    py::dict rec;
    rec["fidx"] = f;
    rec["type"] = type;
    rec["splits"] = splits;
    rec["values"] = values;
    rec["density"] = density;
    rec["predict_func"] = predict_func;
    setitem(get_attr(self, "main_effect_"), key, rec);
}

void set_pair_record(py::handle self, py::handle key, py::handle fidx, py::handle splits_v1,
                     py::handle splits_v2, py::handle values, bool right_inclusive) {
    // Unlike a main effect, a pair keeps the whole two-entry list under "fidx" and has no "values"
    // or "density" entry. Its score table is handed to the shape function alone, so readers of the
    // record get scores by calling predict_func.
    py::object predict_func =
        global("predict_2D_func")(fidx, splits_v1, splits_v2, values, right_inclusive);
    py::dict rec;
    rec["fidx"] = fidx;
    rec["type"] = "pairwise";
    rec["splits_v1"] = splits_v1;
    rec["splits_v2"] = splits_v2;
    rec["predict_func"] = predict_func;
    setitem(get_attr(self, "interaction_"), key, rec);
}

// The records of an estimator without `bin_routing_`, step by step as the
// explainer has always built them.
void plain_records(py::handle self) {
    py::object np = global("np");
    auto est = [&] { return get_attr(self, "estimator"); };
    auto pre = [&] { return get_attr(est(), "preprocessor_"); };
    auto pair_pre = [&] { return get_attr(est(), "pair_preprocessor_"); };
    py::object one = int_obj(1);
    const Py_ssize_t n_terms = length(get_attr(est(), "feature_names"));
    for (Py_ssize_t i = 0; i < n_terms; ++i) {
        py::object key = getitem(get_attr(est(), "feature_names"), i);
        py::object fidx = call1(reinterpret_cast<PyObject *>(&PyList_Type),  // list(...), as called from Python
                                getitem(get_attr(est(), "feature_groups_"), i));
        // Terms are told apart by this string; a type other than the three handled below leaves no
        // record and raises nothing.
        py::object key_type = getitem(get_attr(est(), "feature_types"), i);
        if (equals(key_type, "interaction")) {
            // Drops the first row here and the first column on the next line, so a 4 by 5 term
            // becomes a 3 by 4 table. This has to precede the category reordering, whose positions
            // count from the first category.
            py::object values = getitem(getitem(get_attr(est(), "additive_terms_"), i), slice(one, py::handle()));
            values = column(values, slice(one, py::handle()));
            py::object f1 = getitem(fidx, Py_ssize_t{0});
            py::object splits_v1;
            if (equals(getitem(get_attr(est(), "feature_types"), f1), "categorical")) {
                CategoryBins cb = category_bins(np, getitem(get_attr(pair_pre(), "col_mapping_"), f1));
                splits_v1 = cb.splits;
                // Rows belong to f1 and columns to f2, so each feature's permutation is applied to
                // its own axis. With order = [1, 2, 0], old row 1 becomes row 0, matching the
                // ascending splits_v1.
                values = getitem(values, cb.order);
            } else {
                splits_v1 = framed_edges(np, getitem(get_attr(pair_pre(), "col_bin_edges_"), f1));
            }
            py::object f2 = getitem(fidx, Py_ssize_t{1});
            py::object splits_v2;
            if (equals(getitem(get_attr(est(), "feature_types"), f2), "categorical")) {
                CategoryBins cb = category_bins(np, getitem(get_attr(pair_pre(), "col_mapping_"), f2));
                splits_v2 = cb.splits;
                values = column(values, cb.order);
            } else {
                splits_v2 = framed_edges(np, getitem(get_attr(pair_pre(), "col_bin_edges_"), f2));
            }
            set_pair_record(self, key, fidx, splits_v1, splits_v2, values, false);
        } else if (equals(key_type, "numerical")) {
            py::object f = getitem(fidx, Py_ssize_t{0});
            // A main effect takes its edges from the main preprocessor, whereas the pair branch
            // above takes them from the pair preprocessor; the score arrays are laid out by these
            // bins, so the two sources must not be swapped.
            py::object splits = framed_edges(np, getitem(get_attr(pre(), "col_bin_edges_"), f));
            py::object values = getitem(getitem(get_attr(est(), "additive_terms_"), i), slice(one, py::handle()));
            py::dict density;
            // The "(O)" format packs f as exactly one argument; a bare "O" would unpack f if it
            // were a tuple.
            density["names"] = steal(PyObject_CallMethod(pre().ptr(), "_get_hist_edges", "(O)", f.ptr()));
            density["scores"] = steal(PyObject_CallMethod(pre().ptr(), "_get_hist_counts", "(O)", f.ptr()));
            set_main_record(self, key, fidx, f, "numerical", splits, values, density, false);
        } else if (equals(key_type, "categorical")) {
            py::object f = getitem(fidx, Py_ssize_t{0});
            CategoryBins cb = category_bins(np, getitem(get_attr(pair_pre(), "col_mapping_"), f));
            py::object splits = np.attr("unique")(cb.splits);
            py::object values = getitem(getitem(get_attr(est(), "additive_terms_"), i), slice(one, py::handle()));
            // Scores, histogram names and counts are all permuted by the same order, so entry k of
            // each refers to the k-th smallest category.
            values = getitem(values, cb.order);
            py::dict density;
            // Wrapped in np.array because a plain list cannot be indexed with a permutation array.
            density["names"] = getitem(
                np.attr("array")(steal(PyObject_CallMethod(pre().ptr(), "_get_hist_edges", "(O)", f.ptr()))),
                cb.order);
            density["scores"] = getitem(
                np.attr("array")(steal(PyObject_CallMethod(pre().ptr(), "_get_hist_counts", "(O)", f.ptr()))),
                cb.order);
            set_main_record(self, key, fidx, f, "categorical", splits, values, density, false);
        }
    }
}

// The records of an estimator that declares `bin_routing_` (routing.hpp):
// the same records, with split vectors and score arrays that give missing and
// unknown values the estimator's own scores.
void routed_records(py::handle self, py::handle est) {
    // The estimator's attributes are read once and reused for all terms, whereas plain_records
    // fetches them anew at each step.
    py::object np = global("np");
    py::object pre = get_attr(est, "preprocessor_");
    py::object pair_pre = get_attr(est, "pair_preprocessor_");
    py::object names = get_attr(est, "feature_names");
    py::object types = get_attr(est, "feature_types");
    py::object groups = get_attr(est, "feature_groups_");
    py::object terms = get_attr(est, "additive_terms_");
    // Serves pairs only, hence the pair preprocessor for both kinds of feature. A numerical main
    // effect takes its edges from the main preprocessor further down.
    auto axis = [&](py::handle f) {
        if (equals(getitem(types, f), "categorical"))
            return routed_categorical(getitem(get_attr(pair_pre, "col_mapping_"), f), f);
        return routed_numerical(getitem(get_attr(pair_pre, "col_bin_edges_"), f));
    };
    const Py_ssize_t n_terms = length(names);
    for (Py_ssize_t i = 0; i < n_terms; ++i) {
        py::object key = getitem(names, i);
        py::object fidx = call1(reinterpret_cast<PyObject *>(&PyList_Type), getitem(groups, i));
        py::object key_type = getitem(types, i);
        if (equals(key_type, "interaction")) {
            py::object f1 = getitem(fidx, Py_ssize_t{0});
            py::object f2 = getitem(fidx, Py_ssize_t{1});
            RoutedAxis a1 = axis(f1), a2 = axis(f2);
            // The term is passed whole, without the [1:] cuts of plain_records, along with both
            // axes; a main effect passes nullptr for the second one.
            py::object values = routed_values(getitem(terms, i), a1, &a2, key);
            set_pair_record(self, key, fidx, a1.splits, a2.splits, values, true);
            continue;
        }
        const bool numerical = equals(key_type, "numerical");
        if (!numerical && !equals(key_type, "categorical")) continue;
        py::object f = getitem(fidx, Py_ssize_t{0});
        RoutedAxis a = numerical ? routed_numerical(getitem(get_attr(pre, "col_bin_edges_"), f))
                                 : routed_categorical(getitem(get_attr(pair_pre, "col_mapping_"), f), f);
        py::object values = routed_values(getitem(terms, i), a, nullptr, key);
        py::dict density;
        py::object edges = steal(PyObject_CallMethod(pre.ptr(), "_get_hist_edges", "(O)", f.ptr()));
        py::object counts = steal(PyObject_CallMethod(pre.ptr(), "_get_hist_counts", "(O)", f.ptr()));
        if (numerical) {
            density["names"] = edges;
            density["scores"] = counts;
        } else {
            // The histogram follows the mapping's key order and needs the axis permutation; the
            // numerical case is stored as it comes.
            density["names"] = getitem(np.attr("array")(edges), a.order);
            density["scores"] = getitem(np.attr("array")(counts), a.order);
        }
        set_main_record(self, key, fidx, f, numerical ? "numerical" : "categorical", a.splits,
                        values, density, true);
    }
}

// Rows per block of the one-pass raw output: X's rows of a block stay in
// cache while every effect is evaluated on them.
constexpr std::size_t kRawBlockRows = 512;

// np.vstack(outs).T for the plans' outputs: a (effects, rows) array filled
// block of rows by block of rows (each column binned once per block for all
// the effects that share its bins), returned transposed.
py::object planned_raw_output(const std::vector<ShapePlan> &plans) {
    // Needs at least one plan, which raw_output checks. All plans are made for the same x, so the
    // first one's row count holds for the rest.
    const std::size_t k = plans.size(), n = plans[0].n;
    py::array_t<double> out({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(n)});
    double *o = out.mutable_data();
    bn::SharedSteps steps;
    for (const ShapePlan &pl : plans) add_plan(steps, pl);
    // Rounds up so that a short last block is counted: 1000 rows give (1000 + 511) / 512 = 2
    // blocks, covering rows 0 to 511 and 512 to 999.
    const std::size_t nblocks = (n + kRawBlockRows - 1) / kRawBlockRows;
    const int nt = core::threads_for(static_cast<long>(n * k), core::kParallelElements / 2,
                                     static_cast<long>(nblocks));
    std::vector<std::size_t> idx(steps.index_scratch() * static_cast<std::size_t>(nt));
    {
        // Nothing inside this scope may touch a Python object; the output pointer was taken
        // beforehand, and the lock is held again before the transpose below.
        pyfunc::ReleaseGil release;
        // One contiguous run of blocks per thread, each with its own scratch.
        core::parallel_for(nt, static_cast<std::ptrdiff_t>(nt), [&](std::ptrdiff_t t) {
            std::size_t *scratch = idx.data() + steps.index_scratch() * static_cast<std::size_t>(t);
            // Each thread's end is the next one's start, so the runs neither overlap nor leave a
            // gap: 5 blocks on 2 threads split into 0 to 2 and 2 to 5, ends excluded.
            const std::size_t first = nblocks * static_cast<std::size_t>(t) / static_cast<std::size_t>(nt);
            const std::size_t last = nblocks * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(nt);
            for (std::size_t blk = first; blk < last; ++blk) {
                const std::size_t b = blk * kRawBlockRows;
                const std::size_t e = std::min(n, b + kRawBlockRows);
                // Effect j's score for row i lives at o[j * n + i], so a block starts at o + b and
                // n is the step from one effect to the next. With n = 1000, row 512 of effect 1 is
                // element 1512. Threads write disjoint rows and need no locking.
                steps.rows(b, e, o + b, static_cast<std::ptrdiff_t>(n), scratch);
            }
        });
    }
    return get_attr(out, "T");
}

// Stacks every record's shape-function output on `x` as a column, in record
// order; (n_samples, 0) floats when there are no records.  When every
// record's shape function has a plan for `x`, the outputs are computed in
// one pass over the rows (each shape function would give the same scores).
py::object raw_output(py::handle records, py::handle x) {
    py::object np = global("np");
    // np.vstack raises on an empty list, so a model without such effects, commonly one without
    // interactions, takes the branch at the end.
    if (length(records) > 0) {
        std::vector<ShapePlan> plans;
        const bool planned = plan_record_values(records.ptr(), x, plans) && !plans.empty();
        probe::count_path("raw_output", planned);
        if (planned) return planned_raw_output(plans);
        // Discards whatever plans were gathered before one record turned out to have none; the
        // fallback evaluates all records through their own functions.
        plans.clear();
        py::list outs;
        py::object it = steal(PyObject_GetIter(method0(records, "values").ptr()));
        while (PyObject *r = PyIter_Next(it.ptr())) {
            py::object rec = py::reinterpret_steal<py::object>(r);
            py::object pf = getitem(rec, py::str("predict_func"));
            // The list takes its own reference, so the temporary result may be released at the end
            // of the statement.
            if (PyList_Append(outs.ptr(), call1(pf, x).ptr()) < 0) raise_current();
        }
        if (PyErr_Occurred()) raise_current();
        return get_attr(np.attr("vstack")(outs), "T");
    }
    // Only the row count of x matters here: an x of shape (5, 3) gives a (5, 0) result, which
    // still lines up row by row with other outputs.
    py::object rows = getitem(get_attr(x, "shape"), Py_ssize_t{0});
    return np.attr("empty")(py::arg("shape") = py::make_tuple(rows, 0));
}

}  // namespace

// Methods are method descriptors of the class: `self` arrives as the first C
// argument and the bound arguments exclude it.
PyObject *init_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("__init__", {"estimator"}, 1, args, nargs, kwnames, a)) return nullptr;
    // Only stores the estimator; its attributes are first read in fit. Plain C API calls report
    // failure by returning null with the error set, so no guarded wrapper is needed.
    if (PyObject_SetAttrString(self, "estimator", a[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *fit_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("fit", {"x"}, 1, args, nargs, kwnames, a)) return nullptr;
    // The helpers report errors by throwing, and a C++ exception must not unwind through the
    // interpreter's C frames, so the body runs inside guarded.
    return guarded([&]() -> py::object {
        velmora::ArrayLikeArgs keep;
        keep(a[0]);
        fit_body(self, a[0]);
        return py::none();
    });
}

PyObject *get_main_effect_raw_output_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("get_main_effect_raw_output", {"x"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> py::object {
        velmora::ArrayLikeArgs keep;
        keep(a[0]);
        // Columns follow the insertion order of main_effect_, which is the estimator's term order.
        // Before fit the attribute is normally absent and the lookup raises.
        return raw_output(get_attr(self, "main_effect_"), a[0]);
    });
}

PyObject *get_interaction_raw_output_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("get_interaction_raw_output", {"x"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> py::object {
        velmora::ArrayLikeArgs keep;
        keep(a[0]);
        return raw_output(get_attr(self, "interaction_"), a[0]);
    });
}

}  // namespace termview
}  // namespace velmora
