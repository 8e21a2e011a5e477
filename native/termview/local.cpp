// local_effect_explain and local_feature_explain.
//
// local_effect_explain, local_feature_explain and get_global_effects.  Effect
// outputs come from the raw-output methods looked up on `self` (a subclass's
// versions apply) and from the records' own "predict_func"; the numeric work
// (score matrices, feature contributions, grids, rankings) runs in the kernels
// of core/ for well-formed float64 inputs and is handed to numpy otherwise, so
// numpy's results and errors apply to everything else.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/contributions.hpp"
#include "core/fpflags.hpp"
#include "core/parallel.hpp"
#include "termview/common.hpp"
#include "termview/explainer.hpp"
#include "termview/shape.hpp"
#include "py/fperror.hpp"

namespace velmora {
namespace termview {

namespace {

// The intercept as one float64 value, when numpy's repeat of it is a float64
// column: a float, a numpy float64 or a float64 array of one element.
bool intercept_value(py::handle o, double &out) {
    PyObject *p = o.ptr();
    if (PyFloat_CheckExact(p) || Py_TYPE(p) == numpy_refs::get().float64) {
        out = PyFloat_AS_DOUBLE(p);
        return true;
    }
    if (Py_TYPE(p) == numpy_refs::get().ndarray &&
        py::isinstance<py::array_t<double>>(o)) {
        auto a = py::reinterpret_borrow<py::array>(o);
        if (a.size() != 1) return false;
        out = velmora::core::load_f64(static_cast<const char *>(a.data()));
        return true;
    }
    return false;
}

// [intercept column | main-effect outputs | interaction outputs].
py::object effect_scores(py::handle x, py::handle intercept, py::handle mout, py::handle iout) {
    py::object n_obj = py::getattr(x, "shape")[py::int_(0)];
    double b = 0.0;
    py::ssize_t n = 0;
    if (as_count(n_obj, PY_SSIZE_T_MAX, n) && intercept_value(intercept, b) && is_f64(mout, 2) &&
        is_f64(iout, 2)) {
        const auto mv = matrix_view(mout), iv = matrix_view(iout);
        if (mv.rows == n && iv.rows == n) {
            const py::ssize_t w = 1 + mv.cols + iv.cols;
            py::array_t<double> out({n, w});
            double *o = out.mutable_data();
            {
                pyfunc::ReleaseGil nogil;
                constexpr py::ssize_t kBlock = 256;
                const py::ssize_t nblocks = (n + kBlock - 1) / kBlock;
                const int nt = n * w > ::velmora::core::kParallelElements
                                   ? ::velmora::core::max_threads()
                                   : 1;
                ::velmora::core::parallel_for(nt, nblocks, [&](py::ssize_t blk) {
                    const py::ssize_t lo = blk * kBlock;
                    velmora::core::effect_score_rows(b, mv, iv, o, lo, lo + kBlock < n ? lo + kBlock : n);
                });
            }
            return std::move(out);
        }
    }
    py::object column = np_attr("repeat")(intercept, n_obj).attr("reshape")(-1, 1);
    py::list parts;
    parts.append(mout);
    parts.append(iout);
    py::object effects = np_attr("hstack")(parts);
    py::list blocks;
    blocks.append(column);
    blocks.append(effects);
    return np_attr("hstack")(blocks);
}

// Feature contributions (main effect plus half of every interaction that the
// feature is in), flattened row by row; a null object when the inputs are not
// for the kernel.
// The feature pairs of the interactions as a q x c int64 matrix, row-major.
struct PairMatrix {
    std::vector<std::int64_t> flat;
    py::ssize_t q = 0, c = 0;
};

// What np.vstack(interaction_list) gives, read straight from a list or tuple
// of equally long (non-empty) lists or tuples of plain ints in int64 range;
// false when numpy has to build it.
bool plain_pairs(py::handle seq, PairMatrix &pm) {
    PyObject *s = seq.ptr();
    if (!PyList_CheckExact(s) && !PyTuple_CheckExact(s)) return false;
    const Py_ssize_t q = PySequence_Fast_GET_SIZE(s);
    pm.q = q;
    pm.c = -1;
    pm.flat.clear();
    for (Py_ssize_t k = 0; k < q; ++k) {
        PyObject *g = PySequence_Fast_GET_ITEM(s, k);
        if (!PyList_CheckExact(g) && !PyTuple_CheckExact(g)) return false;
        const Py_ssize_t c = PySequence_Fast_GET_SIZE(g);
        if (c < 1 || (pm.c >= 0 && c != pm.c)) return false;
        pm.c = c;
        for (Py_ssize_t j = 0; j < c; ++j) {
            PyObject *v = PySequence_Fast_GET_ITEM(g, j);
            if (!PyLong_CheckExact(v)) return false;
            int overflow = 0;
            const long long f = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow != 0) return false;
            pm.flat.push_back(static_cast<std::int64_t>(f));
        }
    }
    return q > 0;
}

// The same from the int64 matrix numpy built.
bool array_pairs(py::handle pairs, PairMatrix &pm) {
    if (Py_TYPE(pairs.ptr()) != numpy_refs::get().ndarray ||
        !py::isinstance<py::array_t<std::int64_t>>(pairs))
        return false;
    auto pa = py::reinterpret_borrow<py::array>(pairs);
    if (pa.ndim() != 2) return false;
    pm.q = pa.shape(0);
    pm.c = pa.shape(1);
    pm.flat.assign(static_cast<std::size_t>(pm.q * pm.c), 0);
    const char *pb = static_cast<const char *>(pa.data());
    for (py::ssize_t k = 0; k < pm.q; ++k)
        for (py::ssize_t j = 0; j < pm.c; ++j)
            std::memcpy(&pm.flat[static_cast<std::size_t>(k * pm.c + j)],
                        pb + k * pa.strides(0) + j * pa.strides(1), sizeof(std::int64_t));
    return true;
}

py::object contributions_kernel(py::handle mout, py::handle iout, const PairMatrix &pm, py::handle p_obj) {
    py::ssize_t p = 0;
    if (!is_f64(mout, 2) || !is_f64(iout, 2) || !as_count(p_obj, PY_SSIZE_T_MAX, p) || p < 1)
        return py::object();
    const auto mv = matrix_view(mout), iv = matrix_view(iout);
    if (mv.rows != iv.rows || mv.cols < p) return py::object();
    const std::vector<std::int64_t> &flat = pm.flat;
    const py::ssize_t q = pm.q, c = pm.c;
    const velmora::core::FeatureColumns fc = velmora::core::feature_columns(flat.data(), q, c, p);
    for (std::ptrdiff_t col : fc.cols)
        if (col >= iv.cols) return py::object();  // numpy raises the index error
    const py::ssize_t n = mv.rows;
    std::ptrdiff_t widest = 0;
    for (py::ssize_t f = 0; f < p; ++f)
        widest = std::max(widest, fc.offsets[static_cast<std::size_t>(f) + 1] -
                                      fc.offsets[static_cast<std::size_t>(f)]);
    if (n == 1 && widest > velmora::core::kMaxColumnsPerFeature) return py::object();
    py::array_t<double> out(n * p);
    double *o = out.mutable_data();
    // The floating-point flags of the kernel: when numpy would act on one,
    // numpy's rendering does the call (a null object) and reports it.
    velmora::fpflags::Collector flags;
    if (n == 1) {
        std::vector<double> scratch(static_cast<std::size_t>(widest));
        pyfunc::ReleaseGil nogil;
        velmora::fpflags::watched(flags, [&] {
            velmora::core::feature_contributions_one_row(mv, iv, fc, p, o, scratch.data());
        });
    } else {
        pyfunc::ReleaseGil nogil;
        // Rows are independent, so the split into blocks does not change a bit.
        constexpr py::ssize_t kBlock = 1024;
        const py::ssize_t nblocks = (n + kBlock - 1) / kBlock;
        const bool parallel = nblocks > 1 && n * (p + static_cast<py::ssize_t>(fc.cols.size())) >
                                                 ::velmora::core::kParallelElements;
        const int nt = parallel ? ::velmora::core::max_threads() : 1;
        velmora::fpflags::for_range(nt, nblocks, flags, [&](py::ssize_t blk) {
            const py::ssize_t lo = blk * kBlock;
            const py::ssize_t hi = lo + kBlock < n ? lo + kBlock : n;
            velmora::core::feature_contributions_rows(mv, iv, fc, p, o, lo, hi);
        });
    }
    if (velmora::fperror::numpy_reports(flags.bits())) return py::object();
    return std::move(out);
}

// The same contributions with numpy, for inputs the kernel does not take.
py::object contributions_numpy(py::handle mout, py::handle iout, py::handle pairs, py::handle p_obj) {
    py::object where = np_attr("where");
    py::list columns;
    py::object half = py::float_(0.5);
    for (py::handle f : py::module_::import("builtins").attr("range")(p_obj)) {
        py::object rows = where(rich_compare(pairs, f, Py_EQ))[py::int_(0)];
        py::object sums = iout[all_and(rows)].attr("sum")(1);
        py::object scaled = py::reinterpret_steal<py::object>(PyNumber_Multiply(half.ptr(), sums.ptr()));
        if (!scaled) throw py::error_already_set();
        py::object col = mout[all_and(f)];
        py::object total = py::reinterpret_steal<py::object>(PyNumber_Add(col.ptr(), scaled.ptr()));
        if (!total) throw py::error_already_set();
        columns.append(total);
    }
    return np_attr("ravel")(np_attr("vstack")(columns).attr("T"));
}

py::object nonzero_positions(py::handle s) {
    if (is_f64(s, 1)) {
        auto a = py::reinterpret_borrow<py::array>(s);
        const char *base = static_cast<const char *>(a.data());
        const py::ssize_t n = a.shape(0), stride = a.strides(0);
        std::vector<std::ptrdiff_t> idx;
        {
            pyfunc::ReleaseGil nogil;
            idx = velmora::core::nonzero_positions(base, n, stride);
        }
        static_assert(sizeof(std::ptrdiff_t) == sizeof(Py_ssize_t), "intp is the size of a pointer");
        py::array out(py::dtype::from_args(np_attr("intp")),
                      std::vector<py::ssize_t>{static_cast<py::ssize_t>(idx.size())});
        if (!idx.empty())
            std::memcpy(out.mutable_data(), idx.data(), idx.size() * sizeof(std::ptrdiff_t));
        return std::move(out);
    }
    py::object cmp = rich_compare(np_attr("abs")(s), py::int_(0), Py_GT);
    return np_attr("where")(cmp)[py::int_(0)];
}

// The raw outputs of x and its predictions.  An estimator that declares
// `predict_from_outputs_` (a callable taking x and the main-effect and
// interaction output matrices, giving what the explainer reports as
// "predicted") has its
// predictions made from the outputs computed here, so that no term is
// evaluated twice; any other estimator is asked through predict_proba /
// predict first, as always.
struct Evaluated {
    py::object predicted, intercept, mout, iout;
};

Evaluated evaluate(py::handle me, py::handle x, bool with_intercept) {
    Evaluated e;
    py::object from = plain_member(py::getattr(me, "estimator"), "predict_from_outputs_");
    if (from.is_none()) e.predicted = termview::predicted(me, x);
    if (with_intercept) e.intercept = py::getattr(me, "intercept_");
    e.mout = me.attr("get_main_effect_raw_output")(x);
    e.iout = me.attr("get_interaction_raw_output")(x);
    if (!from.is_none()) e.predicted = from(x, e.mout, e.iout);
    return e;
}

}  // namespace

PyObject *local_effect_explain_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames) {
    std::array<PyObject *, 2> a;
    if (!bind_args<2>("local_effect_explain", {"x", "y"}, 1, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> py::object {
        velmora::ArrayLikeArgs keep;
        keep(a[0]);
        const py::handle me(self), x(a[0]);
        const py::handle y(a[1] != nullptr ? a[1] : Py_None);
        Evaluated ev = evaluate(me, x, true);
        py::object predicted = ev.predicted, intercept = ev.intercept, mout = ev.mout, iout = ev.iout;
        py::object scores = effect_scores(x, intercept, mout, iout);
        py::list names;
        names.append(py::str("Intercept"));
        extend(names, keys_of(py::getattr(me, "main_effect_")));
        extend(names, keys_of(py::getattr(me, "interaction_")));
        py::object effect_names = np_attr("array")(names);
        py::object width = add(add(py::int_(1), mout.attr("shape")[py::int_(1)]),
                                   iout.attr("shape")[py::int_(1)]);
        py::object active = np_attr("arange")(width);
        py::dict out;
        out["active_indices"] = active;
        out["scores"] = scores;
        out["effect_names"] = effect_names;
        out["predicted"] = predicted;
        if (!y.is_none()) out["actual"] = y;
        return std::move(out);
    });
}

PyObject *local_feature_explain_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames) {
    std::array<PyObject *, 4> a;
    if (!bind_args<4>("local_feature_explain", {"x", "y", "feature_names", "centered"}, 1, args, nargs,
                      kwnames, a))
        return nullptr;
    return guarded([&]() -> py::object {
        velmora::ArrayLikeArgs keep;
        keep(a[0]);
        const py::handle me(self), x(a[0]);
        const py::handle y(a[1] != nullptr ? a[1] : Py_None);
        Evaluated ev = evaluate(me, x, false);
        py::object predicted = ev.predicted, mout = ev.mout, iout = ev.iout;
        py::object groups = py::getattr(py::getattr(me, "estimator"), "feature_groups_");
        py::object p_obj = py::getattr(me, "n_features_in_");
        py::object interaction_list = groups[py::slice(p_obj, py::none(), py::none())];
        py::object s;
        if (py::len(interaction_list) > 0) {
            PairMatrix pm;
            py::object pairs;
            if (!plain_pairs(interaction_list, pm)) {
                pairs = np_attr("vstack")(interaction_list);
                if (!array_pairs(pairs, pm)) pm.q = -1;
            }
            py::object p_now = py::getattr(me, "n_features_in_");
            if (pm.q >= 0) s = contributions_kernel(mout, iout, pm, p_now);
            probe::count_path("local_feature_explain", bool(s));
            if (!s) {
                if (!pairs) pairs = np_attr("vstack")(interaction_list);
                s = contributions_numpy(mout, iout, pairs, p_now);
            }
        } else {
            s = np_attr("ravel")(mout);
        }
        py::object effect_names = np_attr("array")(keys_of(py::getattr(me, "main_effect_")));
        py::object active = nonzero_positions(s);
        py::dict out;
        out["active_indices"] = active;
        out["scores"] = s;
        out["feature_names"] = effect_names;
        out["predicted"] = predicted;
        if (!y.is_none()) out["actual"] = y;
        return std::move(out);
    });
}

}  // namespace termview
}  // namespace velmora
