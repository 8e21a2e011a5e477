// update_feature_importance and update_effect_importance: the literal
// variances through numpy, or streamed from the shape functions' plans
// (core/moments.hpp) when the probe takes the records.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/moments.hpp"
#include "termview/common.hpp"
#include "termview/explainer.hpp"
#include "termview/shape.hpp"

namespace velmora {
namespace termview {

namespace {


bool is_native_double(const py::dtype &dt) {
    return dt.kind() == 'f' && dt.itemsize() == 8 && (dt.byteorder() == '=' || dt.byteorder() == '|');
}

// Marks the columns of a 2-D array that hold one and the same finite value in
// every row (at least two rows).  Those have variance exactly 0; numpy's
// covariance can leave rounding residue there (the mean of n copies of 0.1 is
// not 0.1), which the normalisation would blow up into importances.
py::object zero_constant_columns(py::handle np, py::handle m, py::object d) {
    if (!py::isinstance<py::array>(m) || !py::isinstance<py::array>(d)) return d;
    py::array a = py::reinterpret_borrow<py::array>(m);
    py::array dv = py::reinterpret_borrow<py::array>(d);
    if (a.ndim() != 2 || a.shape(0) < 2 || dv.ndim() != 1 || dv.shape(0) != a.shape(1)) return d;
    if (!is_native_double(dv.dtype())) return d;
    const char kind = a.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return d;
    if (!is_native_double(a.dtype()))
        a = np.attr("asarray")(a, py::arg("dtype") = np.attr("float64"));
    const auto n = static_cast<std::ptrdiff_t>(a.shape(0));
    const auto k = static_cast<std::ptrdiff_t>(a.shape(1));
    const char *base = static_cast<const char *>(a.data());
    std::vector<std::ptrdiff_t> constant;
    for (std::ptrdiff_t j = 0; j < k; ++j)
        if (velmora::importance::column_is_constant(base + j * a.strides(1), n, a.strides(0)))
            constant.push_back(j);
    if (constant.empty()) return d;
    py::array_t<double> out = np.attr("array")(d);
    double *w = out.mutable_data();
    for (std::ptrdiff_t j : constant) w[j] = 0.0;
    return std::move(out);
}

// np.diag(np.cov(m.T).reshape(k, k)), with exact zeros for constant columns.
py::object cov_diagonal(py::handle np, py::handle m, py::handle k) {
    py::object c = np.attr("cov")(get_attr(m, "T"));
    py::object r = c.attr("reshape")(k, k);
    return zero_constant_columns(np, m, np.attr("diag")(r));
}

// raw / sum(raw), or zeros(size) when the sum equals 0.
py::object normalise(py::handle np, py::handle raw, py::handle size) {
    py::object zero = int_obj(0);
    if (equals(np.attr("sum")(raw), zero)) return np.attr("zeros")(size);
    return truediv(raw, np.attr("sum")(raw));
}

// The per-feature contribution variances from the two output matrices.
py::object feature_raw_literal(py::handle np, py::handle mout, py::handle iout, py::handle p_obj,
                               py::handle interaction_list, py::object pairs) {
    py::object shapley_value;
    if (length(interaction_list) > 0) {
        if (!pairs) pairs = np.attr("vstack")(interaction_list);
        py::object half = py::float_(0.5);
        py::object zero = int_obj(0);
        py::list columns;
        py::object r = steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyRange_Type), p_obj.ptr()));
        py::object it = steal(PyObject_GetIter(r.ptr()));
        while (PyObject *fp = PyIter_Next(it.ptr())) {
            py::object f = py::reinterpret_steal<py::object>(fp);
            py::object hits = steal(PyObject_RichCompare(pairs.ptr(), f.ptr(), Py_EQ));
            py::object rows = getitem(np.attr("where")(hits), zero);
            py::object main_col = column(mout, f);
            py::object s = np.attr("sum")(column(iout, rows), py::arg("axis") = 1);
            if (PyList_Append(columns.ptr(), add(main_col, mul(half, s)).ptr()) < 0) raise_current();
        }
        if (PyErr_Occurred()) raise_current();
        shapley_value = get_attr(np.attr("vstack")(columns), "T");
    } else {
        shapley_value = py::reinterpret_borrow<py::object>(mout);
    }
    return cov_diagonal(np, shapley_value, p_obj);
}

// --- Streamed importances ------------------------------------------------
//
// When the raw-output method that the literal code would call is this class's
// own (looked up on `self` exactly as the call would be, so subclass overrides
// and instance attributes are honoured) and every record's shape function is
// one of this module's with an input its kernel evaluates, the variances are
// computed block by block from the shape functions' plans (velmora::importance)
// without building the (n_samples x effects) matrices.  Anything else - fewer
// than two rows, a non-finite output, an unusual pair list - goes the literal
// way, which gives numpy's results, warnings and errors.

bool is_own_method(py::handle bound, PyCFunction impl, py::handle self) {
    PyObject *b = bound.ptr();
    return PyCFunction_Check(b) && PyCFunction_GET_FUNCTION(b) == impl && PyCFunction_GET_SELF(b) == self.ptr();
}

template <class F>
PyCFunction own_impl(F *f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace

bool plan_record_values(PyObject *records, py::handle X, std::vector<ShapePlan> &plans) {
    plans.clear();
    if (!PyDict_CheckExact(records)) return false;
    PyObject *values = PyDict_Values(records);
    if (values == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::object keep_values = py::reinterpret_steal<py::object>(values);
    const Py_ssize_t n = PyList_GET_SIZE(values);
    if (n == 0) {
        // The raw output of no records is np.empty((x.shape[0], 0)), which
        // needs an input with a first axis (else it raises, in its turn).
        if (!numpy_refs::is_ndarray(X.ptr()) || py::reinterpret_borrow<py::array>(X).ndim() < 1)
            return false;
    }
    plans.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject *rec = PyList_GET_ITEM(values, j);
        if (!PyDict_CheckExact(rec)) return false;
        PyObject *pf = PyDict_GetItemString(rec, "predict_func");
        if (pf == nullptr) return false;
        if (!shape_plan(pf, X.ptr(), plans[static_cast<std::size_t>(j)])) return false;
    }
    if (n > 0) {
        const std::size_t rows = plans[0].n;
        for (const ShapePlan &pl : plans)
            if (pl.n != rows) return false;
    }
    return true;
}

namespace {

// Plans for every record of self.<attr>, in record order; false (no error
// set) when any record is not plannable.
bool plan_records(py::handle self, const char *attr, py::handle X, std::vector<ShapePlan> &plans) {
    plans.clear();
    py::object keep = probe::plain_attribute(self.ptr(), attr);
    if (!keep) return false;
    return plan_record_values(keep.ptr(), X, plans);
}

py::object to_array(const std::vector<double> &v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return std::move(out);
}

// Variances of the effects' outputs; a null object when the stream cannot
// stand in for the literal computation.  Columns read by several effects with
// the same bins are binned once per block.
py::object streamed_effect_variances(const std::vector<ShapePlan> &plans) {
    if (plans.empty() || plans[0].n < 2) return py::object();
    const auto n = static_cast<std::ptrdiff_t>(plans[0].n);
    const auto k = static_cast<std::ptrdiff_t>(plans.size());
    bn::SharedSteps steps;
    for (const ShapePlan &pl : plans) add_plan(steps, pl);
    std::vector<double> var(plans.size());
    bool ok;
    {
        pyfunc::ReleaseGil release;
        auto fill = [&](std::ptrdiff_t row0, std::ptrdiff_t rows, double *out, double *, std::size_t *idx) {
            steps.rows(static_cast<std::size_t>(row0), static_cast<std::size_t>(row0 + rows), out, rows, idx);
        };
        ok = velmora::importance::streamed_variances(n, k, 0, steps.index_scratch(), fill, var.data());
    }
    return ok ? to_array(var) : py::object();
}

// What fit's feature pass computed for the effect importance that follows it
// (both this class's own methods): the plans it evaluated and the variances
// of their outputs, used when the effect importance finds the same plans.
struct EffectStash {
    bool valid = false;
    std::vector<ShapePlan> mplans, iplans;
    std::vector<double> mvar, ivar;
};

// An entry of an integer pair matrix as a signed value; false for an unsigned
// value beyond the signed range (it equals no feature index).
bool pair_entry(const char *at, char kind, std::size_t itemsize, long long &v) {
    if (kind == 'i') {
        switch (itemsize) {
            case 1: { std::int8_t x; std::memcpy(&x, at, 1); v = x; return true; }
            case 2: { std::int16_t x; std::memcpy(&x, at, 2); v = x; return true; }
            case 4: { std::int32_t x; std::memcpy(&x, at, 4); v = x; return true; }
            default: { std::int64_t x; std::memcpy(&x, at, 8); v = x; return true; }
        }
    }
    std::uint64_t u = 0;
    switch (itemsize) {
        case 1: { std::uint8_t x; std::memcpy(&x, at, 1); u = x; break; }
        case 2: { std::uint16_t x; std::memcpy(&x, at, 2); u = x; break; }
        case 4: { std::uint32_t x; std::memcpy(&x, at, 4); u = x; break; }
        default: std::memcpy(&u, at, 8); break;
    }
    if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return false;
    v = static_cast<long long>(u);
    return true;
}

// Variances of the feature contributions main[f] + 0.5 * sum of the
// interaction columns listed for f; null when not applicable.  With a
// stash, the same pass also gives the variance of every effect's output and
// hands it, with the plans, to the stash.
py::object streamed_feature_variances(py::handle p_obj, bool has_pairs, py::handle pairs,
                                      std::vector<ShapePlan> &mplans, std::vector<ShapePlan> &iplans,
                                      EffectStash *stash) {
    if (!PyLong_CheckExact(p_obj.ptr())) return py::object();
    const Py_ssize_t p = PyLong_AsSsize_t(p_obj.ptr());
    if (p == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return py::object();
    }
    const auto m = static_cast<Py_ssize_t>(mplans.size());
    const auto q = static_cast<Py_ssize_t>(iplans.size());
    if (p < 1 || m < p || mplans[0].n < 2) return py::object();
    if (q > 0 && iplans[0].n != mplans[0].n) return py::object();
    // Interaction columns credited to each feature, as np.where(P == f)[0]
    // lists them (a row holding f twice is listed twice).
    std::vector<std::vector<std::ptrdiff_t>> members(static_cast<std::size_t>(p));
    if (has_pairs) {
        if (!py::isinstance<py::array>(pairs)) return py::object();
        auto P = py::reinterpret_borrow<py::array>(pairs);
        const py::dtype dt = P.dtype();
        const char kind = dt.kind();
        if (P.ndim() != 2 || (kind != 'i' && kind != 'u') ||
            (dt.byteorder() != '=' && dt.byteorder() != '|'))
            return py::object();
        const auto itemsize = static_cast<std::size_t>(dt.itemsize());
        if (itemsize != 1 && itemsize != 2 && itemsize != 4 && itemsize != 8) return py::object();
        const char *base = static_cast<const char *>(P.data());
        for (py::ssize_t r = 0; r < P.shape(0); ++r) {
            for (py::ssize_t c = 0; c < P.shape(1); ++c) {
                long long v = 0;
                if (!pair_entry(base + r * P.strides(0) + c * P.strides(1), kind, itemsize, v)) continue;
                if (v < 0 || v >= p) continue;
                if (r >= q) return py::object();  // iout[:, rows] would raise
                members[static_cast<std::size_t>(v)].push_back(static_cast<std::ptrdiff_t>(r));
            }
        }
    } else if (m != p) {
        return py::object();  // the literal reshape raises
    }
    const auto n = static_cast<std::ptrdiff_t>(mplans[0].n);
    const std::ptrdiff_t qcols = has_pairs ? static_cast<std::ptrdiff_t>(q) : 0;
    // The effects evaluated: the first p main effects and the interactions,
    // or every record when the effect variances are wanted too.
    const std::ptrdiff_t mcols = stash ? static_cast<std::ptrdiff_t>(m) : static_cast<std::ptrdiff_t>(p);
    const std::ptrdiff_t icols = stash ? static_cast<std::ptrdiff_t>(q) : qcols;
    bn::SharedSteps steps;
    for (std::ptrdiff_t j = 0; j < mcols; ++j) add_plan(steps, mplans[static_cast<std::size_t>(j)]);
    for (std::ptrdiff_t j = 0; j < icols; ++j) add_plan(steps, iplans[static_cast<std::size_t>(j)]);
    const std::ptrdiff_t effects = mcols + icols;
    // Columns of a block: the p feature contributions, then (with the stash)
    // the effect outputs, which otherwise go to the scratch.
    const std::ptrdiff_t ncols = static_cast<std::ptrdiff_t>(p) + (stash ? effects : 0);
    const std::ptrdiff_t scratch_cols = stash ? 0 : effects;
    std::vector<double> var(static_cast<std::size_t>(ncols));
    bool ok;
    {
        pyfunc::ReleaseGil release;
        auto fill = [&](std::ptrdiff_t row0, std::ptrdiff_t rows, double *out, double *scratch, std::size_t *idx) {
            double *eff = stash ? out + static_cast<std::ptrdiff_t>(p) * rows : scratch;
            steps.rows(static_cast<std::size_t>(row0), static_cast<std::size_t>(row0 + rows), eff, rows, idx);
            const double *inter = eff + mcols * rows;
            for (std::ptrdiff_t f = 0; f < p; ++f) {
                const double *main = eff + f * rows;
                double *o = out + f * rows;
                const auto &cols = members[static_cast<std::size_t>(f)];
                if (qcols == 0) {
                    std::memcpy(o, main, static_cast<std::size_t>(rows) * sizeof(double));
                    continue;
                }
                for (std::ptrdiff_t r = 0; r < rows; ++r) {
                    double s = 0.0;
                    for (std::ptrdiff_t k : cols) s += inter[k * rows + r];
                    o[r] = main[r] + 0.5 * s;
                }
            }
        };
        ok = velmora::importance::streamed_variances(n, ncols, scratch_cols, steps.index_scratch(), fill,
                                                     var.data());
    }
    if (!ok) return py::object();
    if (stash) {
        const auto mv = var.begin() + static_cast<std::ptrdiff_t>(p);
        stash->mvar.assign(mv, mv + mcols);
        stash->ivar.assign(mv + mcols, var.end());
        stash->mplans = std::move(mplans);
        stash->iplans = std::move(iplans);
        stash->valid = true;
    }
    var.resize(static_cast<std::size_t>(p));
    return to_array(var);
}

void feature_importance_body(py::handle self, py::handle X, EffectStash *stash = nullptr) {
    py::object np = global("np");
    py::object main_method = get_attr(self, "get_main_effect_raw_output");
    py::object interaction_method;
    std::vector<ShapePlan> mplans, iplans;
    bool fast = false;
    if (is_own_method(main_method, own_impl(get_main_effect_raw_output_impl), self) &&
        plan_records(self, "main_effect_", X, mplans)) {
        interaction_method = get_attr(self, "get_interaction_raw_output");
        fast = is_own_method(interaction_method, own_impl(get_interaction_raw_output_impl), self) &&
               plan_records(self, "interaction_", X, iplans);
    }
    py::object mout, iout;
    if (!fast) {
        mout = call1(main_method, X);
        if (!interaction_method) interaction_method = get_attr(self, "get_interaction_raw_output");
        iout = call1(interaction_method, X);
    }
    py::object p_obj = get_attr(self, "n_features_in_");
    py::object interaction_list =
        getitem(get_attr(get_attr(self, "estimator"), "feature_groups_"), slice(p_obj, py::handle()));
    const bool has_pairs = length(interaction_list) > 0;
    py::object pairs;
    if (has_pairs) pairs = np.attr("vstack")(interaction_list);
    py::object raw;
    if (fast) {
        raw = streamed_feature_variances(p_obj, has_pairs, pairs, mplans, iplans, stash);
        if (!raw) {
            mout = call1(main_method, X);
            iout = call1(interaction_method, X);
        }
    }
    probe::count_path("update_feature_importance", bool(raw));
    if (!raw) raw = feature_raw_literal(np, mout, iout, p_obj, interaction_list, pairs);
    set_attr(self, "feature_importance_", normalise(np, raw, p_obj));
}

// The variances of one record group for the effect importance.
// `stashed` / `stashed_var`: plans evaluated earlier in the same pass over
// the rows and the variances found, taken when the records plan the same.
py::object group_variances(py::handle np, py::handle self, const char *method_name, PyCFunction impl,
                           const char *attr, py::handle X, Py_ssize_t count,
                           const std::vector<ShapePlan> *stashed, const std::vector<double> *stashed_var) {
    py::object method = get_attr(self, method_name);
    if (is_own_method(method, impl, self)) {
        std::vector<ShapePlan> plans;
        if (plan_records(self, attr, X, plans) && static_cast<Py_ssize_t>(plans.size()) == count) {
            py::object var = stashed && same_plans(plans, *stashed) ? to_array(*stashed_var)
                                                                   : streamed_effect_variances(plans);
            if (var) {
                probe::count_path(attr, true);
                return var;
            }
        }
    }
    probe::count_path(attr, false);
    py::object out = call1(method, X);
    return cov_diagonal(np, out, int_obj(count));
}

void effect_importance_body(py::handle self, py::handle X, const EffectStash *stash = nullptr) {
    py::object np = global("np");
    if (stash && !stash->valid) stash = nullptr;
    py::list effect_norm;
    const Py_ssize_t m = length(get_attr(self, "main_effect_"));
    if (m > 0)
        effect_norm.append(group_variances(np, self, "get_main_effect_raw_output",
                                           own_impl(get_main_effect_raw_output_impl), "main_effect_", X, m,
                                           stash ? &stash->mplans : nullptr, stash ? &stash->mvar : nullptr));
    const Py_ssize_t q = length(get_attr(self, "interaction_"));
    if (q > 0)
        effect_norm.append(group_variances(np, self, "get_interaction_raw_output",
                                           own_impl(get_interaction_raw_output_impl), "interaction_", X, q,
                                           stash ? &stash->iplans : nullptr, stash ? &stash->ivar : nullptr));
    py::object norm = np.attr("hstack")(effect_norm);
    set_attr(self, "effect_importances_", normalise(np, norm, int_obj(m + q)));

    const Py_ssize_t n_terms = length(get_attr(get_attr(self, "estimator"), "feature_names"));
    py::object importance_key = py::str("importance");
    for (Py_ssize_t i = 0; i < n_terms; ++i) {
        py::object key = getitem(get_attr(get_attr(self, "estimator"), "feature_names"), i);
        py::object key_type = getitem(get_attr(get_attr(self, "estimator"), "feature_types"), i);
        const char *target = equals(key_type, "interaction") ? "interaction_" : "main_effect_";
        py::object value = getitem(get_attr(self, "effect_importances_"), i);
        setitem(getitem(get_attr(self, target), key), importance_key, value);
    }
}

}  // namespace

// fit's last two steps, self.update_feature_importance(x) and then
// self.update_effect_importance(x).  When both are this class's own methods
// (on an explainer whose attribute access is the generic one), the feature
// pass evaluates every effect on each block of rows once, binning each
// column once per distinct set of edges, and also yields the effect
// variances, which the effect importance takes if it finds the same plans.
void fit_importances(py::handle self, py::handle x) {
    PyTypeObject *tp = Py_TYPE(self.ptr());
    const bool generic = tp->tp_getattro == PyObject_GenericGetAttr && tp->tp_setattro == PyObject_GenericSetAttr;
    py::object feature = get_attr(self, "update_feature_importance");
    EffectStash stash;
    bool own_feature = is_own_method(feature, own_impl(update_feature_importance_impl), self);
    if (own_feature)
        feature_importance_body(self, x, generic ? &stash : nullptr);
    else
        call1(feature, x);
    py::object effect = get_attr(self, "update_effect_importance");
    if (is_own_method(effect, own_impl(update_effect_importance_impl), self))
        effect_importance_body(self, x, &stash);
    else
        call1(effect, x);
}

PyObject *update_feature_importance_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("update_feature_importance", {"X"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> py::object {
        velmora::ArrayLikeArgs keep;
        keep(a[0]);
        feature_importance_body(self, a[0]);
        return py::none();
    });
}

PyObject *update_effect_importance_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
    std::array<PyObject *, 1> a;
    if (!bind_args<1>("update_effect_importance", {"X"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> py::object {
        velmora::ArrayLikeArgs keep;
        keep(a[0]);
        effect_importance_body(self, a[0]);
        return py::none();
    });
}

}  // namespace termview
}  // namespace velmora
