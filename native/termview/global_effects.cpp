// get_global_effects: the global effect records, the summary and the rankings.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/fpflags.hpp"
#include "core/grids.hpp"
#include "py/fperror.hpp"
#include "termview/common.hpp"
#include "termview/explainer.hpp"
#include "termview/routing.hpp"
#include "termview/shape.hpp"

namespace velmora {
namespace termview {

namespace {

// A float or numpy float64 scalar, which numpy's linspace takes as float64.
bool float_value(py::handle o, double &out) {
    PyObject *p = o.ptr();
    if (!PyFloat_CheckExact(p) && Py_TYPE(p) != numpy_refs::get().float64)
        return false;
    out = PyFloat_AS_DOUBLE(p);
    return true;
}

// numpy `linspace(start, stop, num)`.  When the kernel raises a
// floating-point flag numpy would act on (stop - start overflowing, say),
// numpy's linspace does the call and reports it as it does.
py::object grid_points(py::handle start, py::handle stop, py::handle num) {
    double a = 0.0, b = 0.0;
    py::ssize_t n = 0;
    if (float_value(start, a) && float_value(stop, b) && as_count(num, kMaxGridPoints, n)) {
        py::array_t<double> out(n);
        int flags = 0;
        {
            velmora::fpflags::Watch watch;
            velmora::core::linspace(a, b, n, out.mutable_data());
            flags = watch.take();
        }
        if (!velmora::fperror::numpy_reports(flags)) return std::move(out);
    }
    return np_attr("linspace")(start, stop, num);
}

// The keys of the main preprocessor's category mapping of feature f, each
// converted with float(), in the mapping's own order, as a float64 array.
py::object category_values(py::handle self, py::handle f) {
    py::object mapping =
        py::getattr(py::getattr(py::getattr(self, "estimator"), "preprocessor_"), "col_mapping_")[f];
    std::vector<double> vals;
    for (py::handle k : mapping.attr("keys")()) {
        PyObject *v = PyNumber_Float(k.ptr());
        if (v == nullptr) throw py::error_already_set();
        vals.push_back(PyFloat_AS_DOUBLE(v));
        Py_DECREF(v);
    }
    py::array_t<double> out(static_cast<py::ssize_t>(vals.size()));
    if (!vals.empty()) std::memcpy(out.mutable_data(), vals.data(), vals.size() * sizeof(double));
    return std::move(out);
}

// Grid matrix of a main effect: zeros with the points in column f.
py::object main_grid(py::handle self, py::handle inputs, py::handle f) {
    py::object rows = py::int_(py::len(inputs));
    py::object nf_obj = py::getattr(self, "n_features_in_");
    py::object g = np_attr("zeros")(py::make_tuple(rows, nf_obj));
    py::ssize_t nf = 0, col = 0;
    if (is_f64(inputs, 1) && is_c_contiguous(inputs) && is_f64(g, 2) && is_c_contiguous(g) &&
        as_count(nf_obj, PY_SSIZE_T_MAX, nf) && as_position(f, nf, col) &&
        py::reinterpret_borrow<py::array>(g).shape(0) == py::reinterpret_borrow<py::array>(inputs).shape(0) &&
        py::reinterpret_borrow<py::array>(g).shape(1) == nf) {
        auto ga = py::reinterpret_borrow<py::array>(g);
        auto ia = py::reinterpret_borrow<py::array>(inputs);
        velmora::core::fill_column(static_cast<double *>(ga.mutable_data()), ia.shape(0), nf, col,
                                   static_cast<const double *>(ia.data()));
    } else {
        g[all_and(f)] = inputs;
    }
    return g;
}

// Axis grid of feature f of an interaction.
py::object axis_grid(py::handle self, py::handle f, py::handle type, py::handle grid_size) {
    if (truth(rich_compare(type, py::str("numerical"), Py_EQ))) {
        // min_value_[f] before max_value_ is read (argument order is unspecified)
        py::object lo = py::getattr(self, "min_value_")[f];
        py::object hi = py::getattr(self, "max_value_")[f];
        return grid_points(lo, hi, grid_size);
    }
    return category_values(self, f);
}

// Grid matrix of an interaction: the points of meshgrid(x1, x2 reversed) in
// the columns fidx; `shape` receives the (m2, m1) shape of the output table.
py::object pair_grid(py::handle self, py::handle fidx, py::handle x1, py::handle x2, py::object &shape) {
    py::object nf_obj = py::getattr(self, "n_features_in_");
    py::ssize_t nf = 0, c1 = 0, c2 = 0;
    PyObject *fp = fidx.ptr();
    const bool pair_seq = (PyList_CheckExact(fp) && PyList_GET_SIZE(fp) == 2) ||
                          (PyTuple_CheckExact(fp) && PyTuple_GET_SIZE(fp) == 2);
    if (pair_seq && is_f64(x1, 1) && is_f64(x2, 1) && is_c_contiguous(x1) && is_c_contiguous(x2) &&
        as_count(nf_obj, PY_SSIZE_T_MAX, nf) && as_position(py::object(fidx[py::int_(0)]), nf, c1) &&
        as_position(py::object(fidx[py::int_(1)]), nf, c2) && c1 != c2) {
        auto a1 = py::reinterpret_borrow<py::array>(x1);
        auto a2 = py::reinterpret_borrow<py::array>(x2);
        const py::ssize_t m1 = a1.shape(0), m2 = a2.shape(0);
        if (m1 <= kMaxGridPoints && m2 <= kMaxGridPoints && m1 * m2 <= kMaxGridPoints) {
            py::object g = np_attr("zeros")(py::make_tuple(py::int_(m2 * m1), nf_obj));
            if (is_f64(g, 2) && is_c_contiguous(g) &&
                py::reinterpret_borrow<py::array>(g).shape(0) == m1 * m2 &&
                py::reinterpret_borrow<py::array>(g).shape(1) == nf) {
                auto ga = py::reinterpret_borrow<py::array>(g);
                velmora::core::fill_pair_grid(static_cast<double *>(ga.mutable_data()), nf, c1, c2,
                                              static_cast<const double *>(a1.data()), m1,
                                              static_cast<const double *>(a2.data()), m2);
                shape = py::make_tuple(m2, m1);
                return g;
            }
        }
    }
    py::object mesh = np_attr("meshgrid")(x1, x2[py::slice(py::none(), py::none(), py::int_(-1))]);
    py::object xx1, xx2;
    unpack2(mesh, xx1, xx2);
    py::list column_shape;
    column_shape.append(-1);
    column_shape.append(1);
    py::list cols;
    cols.append(xx1.attr("reshape")(column_shape));
    cols.append(xx2.attr("reshape")(column_shape));
    py::object pairs = np_attr("hstack")(cols);
    py::object g = np_attr("zeros")(py::make_tuple(pairs.attr("shape")[py::int_(0)], nf_obj));
    g[all_and(fidx)] = pairs;
    shape = xx1.attr("shape");
    return g;
}

// `names` by decreasing weight, NaN weights first.  Ties: the order is the
// reverse of a stable ascending sort, so among effects of equal importance
// the one listed later comes first.
py::list ranked(const py::list &names, const py::list &weights) {
    bool fast = true;
    std::vector<double> w;
    w.reserve(weights.size());
    for (py::handle v : weights) {
        if (!PyFloat_Check(v.ptr())) {
            fast = false;
            break;
        }
        w.push_back(PyFloat_AS_DOUBLE(v.ptr()));
    }
    // numpy's string arrays drop trailing NUL characters; such names go to numpy.
    for (py::handle s : names) {
        if (!fast) break;
        PyObject *p = s.ptr();
        if (!PyUnicode_CheckExact(p)) fast = false;
        else if (PyUnicode_GET_LENGTH(p) > 0 && PyUnicode_READ_CHAR(p, PyUnicode_GET_LENGTH(p) - 1) == 0)
            fast = false;
    }
    if (fast && w.size() == names.size()) {
        const std::vector<std::ptrdiff_t> order = velmora::core::decreasing_order(w);
        py::list out;
        for (std::ptrdiff_t i : order) out.append(names[static_cast<std::size_t>(i)]);
        return out;
    }
    py::object order = np_attr("argsort")(np_attr("array")(weights), py::arg("kind") = "stable");
    order = order[py::slice(py::none(), py::none(), py::int_(-1))];
    return np_attr("array")(names)[order].attr("tolist")();
}

// The score of the effect at one point: a one-row grid with `value` in
// column f (zeros elsewhere), through the record's shape function.
py::object score_at(py::handle self, py::handle record, py::handle f, double value) {
    py::object g = np_attr("zeros")(py::make_tuple(1, py::getattr(self, "n_features_in_")));
    g[py::make_tuple(0, f)] = py::float_(value);
    return record["predict_func"](g)[py::int_(0)];
}

// The estimator's labels of categorical feature f (its optional
// `category_labels_`, a mapping feature -> labels in the order of the
// category mapping's keys), as a list; None without them.
py::object labels_of(py::handle labels, py::handle f) {
    if (labels.is_none()) return py::none();
    const int has = PySequence_Contains(labels.ptr(), f.ptr());
    if (has < 0) throw py::error_already_set();
    if (has == 0) return py::none();
    PyObject *l = PySequence_List(getitem(labels, f).ptr());
    if (l == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(l);
}

py::object display_name(py::handle self, py::handle record) {
    py::object fidx = record["fidx"];
    py::object first = py::getattr(self, "feature_names_")[fidx[py::int_(0)]];
    py::object left = add(first, py::str(" x "));
    py::object second = py::getattr(self, "feature_names_")[fidx[py::int_(1)]];
    return add(left, second);
}

}  // namespace

PyObject *get_global_effects_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
    std::array<PyObject *, 2> a;
    if (!bind_args<2>("get_global_effects", {"main_grid_size", "interact_grid_size"}, 0, args, nargs,
                      kwnames, a))
        return nullptr;
    return guarded([&]() -> py::object {
        const py::handle me(self);
        // Once stored, the records are returned as they are, whatever the arguments.
        if (PyObject *stored = PyObject_GetAttrString(self, "data_dict_global_"))
            return py::reinterpret_steal<py::object>(stored);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        py::object main_grid_size = a[0] != nullptr ? py::reinterpret_borrow<py::object>(a[0]) : py::int_(100);
        py::object interact_grid_size =
            a[1] != nullptr ? py::reinterpret_borrow<py::object>(a[1]) : py::int_(20);

        // Estimators that route missing and unknown values (routing.hpp) get
        // their scores in the records, and the labels of their categories.
        const bool routed = routed_estimator(py::getattr(me, "estimator"));
        py::object labels = plain_member(py::getattr(me, "estimator"), "category_labels_");
        py::object unit = plain_member(py::getattr(me, "estimator"), "score_unit_");
        py::dict records;
        for (py::handle item : py::getattr(me, "main_effect_").attr("items")()) {
            py::object name, record;
            unpack2(item, name, record);
            py::object f = record["fidx"];
            py::object inputs, outputs;
            if (truth(rich_compare(record["type"], py::str("numerical"), Py_EQ))) {
                py::object lo = py::getattr(me, "min_value_")[f];  // in this order
                py::object hi = py::getattr(me, "max_value_")[f];
                inputs = grid_points(lo, hi, main_grid_size);
                py::object grid = main_grid(me, inputs, f);
                outputs = record["predict_func"](grid);
            } else {
                // The category values in the mapping's own key order; the
                // scores are the record's, in ascending category order, so the
                // two line up entry by entry only for an ascending mapping
                // (plots pair them by sorting the inputs).
                inputs = category_values(me, f);
                if (routed) {
                    // one score per category, the smallest category first
                    outputs = record["predict_func"](main_grid(me, np_attr("sort")(inputs), f));
                } else {
                    outputs = record["values"];
                }
            }
            py::dict g;
            g["type"] = record["type"];
            g["fidx"] = record["fidx"];
            g["feature_name"] = py::getattr(me, "feature_names_")[f];
            g["inputs"] = inputs;
            g["outputs"] = outputs;
            g["importance"] = record["importance"];
            g["density"] = record["density"];
            if (!labels.is_none() && !truth(rich_compare(record["type"], py::str("numerical"), Py_EQ)))
                g["labels"] = labels_of(labels, f);
            if (routed) {
                g["missing_output"] = score_at(me, record, f, std::numeric_limits<double>::quiet_NaN());
                if (!truth(rich_compare(record["type"], py::str("numerical"), Py_EQ))) {
                    auto cats = py::reinterpret_borrow<py::array_t<double>>(inputs);
                    double lowest = 0.0;
                    for (py::ssize_t j = 0; j < cats.shape(0); ++j)
                        lowest = j == 0 ? cats.at(j) : std::min(lowest, cats.at(j));
                    const double unseen = cats.shape(0) > 0 ? std::nextafter(lowest, -std::numeric_limits<double>::infinity()) : 0.0;
                    g["unknown_output"] = score_at(me, record, f, unseen);
                }
            }
            if (!unit.is_none()) g["unit"] = unit;
            records[name] = g;
        }
        for (py::handle item : py::getattr(me, "interaction_").attr("items")()) {
            py::object name, record;
            unpack2(item, name, record);
            py::object fidx = record["fidx"];
            py::object f1 = fidx[py::int_(0)];
            py::object f2 = fidx[py::int_(1)];
            py::object t1 = py::getattr(py::getattr(me, "estimator"), "feature_types")[f1];
            py::object t2 = py::getattr(py::getattr(me, "estimator"), "feature_types")[f2];
            py::object x1 = axis_grid(me, f1, t1, interact_grid_size);
            py::object x2 = axis_grid(me, f2, t2, interact_grid_size);
            py::object shape;
            py::object grid = pair_grid(me, fidx, x1, x2, shape);
            py::object outputs = record["predict_func"](grid).attr("reshape")(shape);
            py::list extent;
            extent.append(py::getattr(me, "min_value_")[f1]);
            extent.append(py::getattr(me, "max_value_")[f1]);
            extent.append(py::getattr(me, "min_value_")[f2]);
            extent.append(py::getattr(me, "max_value_")[f2]);
            py::dict g;
            g["type"] = record["type"];
            g["fidx"] = record["fidx"];
            g["feature_name1"] = py::getattr(me, "feature_names_")[f1];
            g["feature_name2"] = py::getattr(me, "feature_names_")[f2];
            g["outputs"] = outputs;
            g["axis_extent"] = extent;
            g["importance"] = record["importance"];
            if (!labels.is_none()) {
                const bool cat1 = !truth(rich_compare(t1, py::str("numerical"), Py_EQ));
                const bool cat2 = !truth(rich_compare(t2, py::str("numerical"), Py_EQ));
                g["categories1"] = cat1 ? x1 : py::none();
                g["categories2"] = cat2 ? x2 : py::none();
                g["labels1"] = cat1 ? labels_of(labels, f1) : py::none();
                g["labels2"] = cat2 ? labels_of(labels, f2) : py::none();
            }
            if (routed) {
                // A missing value of one feature along the other's grid: a
                // column beside the table (f1 missing, row by row) and a row
                // beneath it (f2 missing, column by column).
                py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
                py::object nf = py::getattr(me, "n_features_in_");
                py::object rev = x2[py::slice(py::none(), py::none(), py::int_(-1))];
                py::object g1 = np_attr("zeros")(py::make_tuple(py::len(x2), nf));
                g1[all_and(f1)] = nan;
                g1[all_and(f2)] = rev;
                g["missing_output1"] = record["predict_func"](g1);
                py::object g2 = np_attr("zeros")(py::make_tuple(py::len(x1), nf));
                g2[all_and(f1)] = x1;
                g2[all_and(f2)] = nan;
                g["missing_output2"] = record["predict_func"](g2);
            }
            if (!unit.is_none()) g["unit"] = unit;
            records[name] = g;
        }
        // Stored before the summary and rankings: a failure from here on
        // leaves the records in place for the next call.
        py::setattr(me, "data_dict_global_", records);

        py::list effect_names = keys_of(py::getattr(me, "main_effect_"));
        extend(effect_names, keys_of(py::getattr(me, "interaction_")));
        py::dict summary;
        summary["effect"] = records;
        summary["effect_names"] = effect_names;
        summary["effect_importance"] = py::getattr(me, "effect_importances_");
        summary["feature_importance"] = py::getattr(me, "feature_importance_");
        summary["feature_names"] = py::getattr(me, "feature_names_");

        py::dict effects;
        py::setattr(me, "effects_", effects);
        effects["1D"] = py::getattr(me, "main_effect_");
        effects["2D"] = py::getattr(me, "interaction_");

        py::list main_names = keys_of(py::getattr(me, "main_effect_"));
        py::list inter_names = keys_of(py::getattr(me, "interaction_"));
        py::list main_weights, inter_weights, display;
        for (py::handle k : main_names) main_weights.append(py::getattr(me, "main_effect_")[k]["importance"]);
        for (py::handle k : inter_names) inter_weights.append(py::getattr(me, "interaction_")[k]["importance"]);
        for (py::handle k : inter_names) display.append(display_name(me, py::getattr(me, "interaction_")[k]));
        py::setattr(me, "act_fea_lis", ranked(main_names, main_weights));
        py::setattr(me, "act_inter_lis", ranked(display, inter_weights));
        py::dict trunc;
        for (std::size_t i = 0; i < inter_names.size(); ++i) trunc[py::object(inter_names[i])] = py::object(display[i]);
        py::setattr(me, "inter_effect_trunc_dict", trunc);
        return std::move(summary);
    });
}

}  // namespace termview
}  // namespace velmora
