// Shape functions: get_1D_function / get_2D_function, the shape function
// objects made by predict_1D_func / predict_2D_func, and their streaming
// evaluation for the explainer.
//
// get_1D_function(inputs, fidx, splits, values, right_inclusive) is
//     values[np.digitize(inputs[:, fidx[0]], splits[1:-1], right=right_inclusive)]
// and get_2D_function the same with the pair (idx1, idx2) as index, the first
// feature binned completely before the second.  Each step runs in C++ when its
// operands are plain ndarrays of the usual numeric dtypes (any strides); any
// other step is done by Python/numpy itself (the indexing, np.digitize, the
// fancy indexing), so numpy's results and exceptions apply unchanged.  Binning
// and lookup are fused (no index array) when the score table covers every bin.
//
// Interface for the explainer (GIL held unless stated):
//   const ShapeFunction *shape_function_of(PyObject *obj)
//       The bound parameters when `obj` is a shape function made by
//       predict_1D_func / predict_2D_func, else nullptr.
//   py::object shape_call(const ShapeFunction &sf, PyObject *inputs)
//       Exactly what calling the shape function does (fresh lookup of the
//       module's get_1D_function / get_2D_function included).
//   bool shape_plan(PyObject *obj, PyObject *inputs, ShapePlan &plan)
//       True when calling `obj(inputs)` would run the built-in evaluator on its
//       fast path and return float64 scores; `plan` then produces those scores
//       row block by row block without materialising them:
//           plan.n                                  number of rows
//           plan.rows(begin, end, out, out_stride)  scores of rows [begin, end)
//                                                   to out[(r - begin) * out_stride]
//       rows() needs no GIL and is serial (callers parallelise over blocks);
//       the plan keeps the arrays it reads alive (destroy it with the GIL).
//       False otherwise, with no error set: call the shape function instead,
//       which computes the result or raises what is due.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "core/binning.hpp"

namespace velmora {
namespace termview {

namespace py = pybind11;
namespace bn = velmora::binning;

// Parameters bound by predict_1D_func (dims == 1: the split vector is in
// `splits_v1`, `splits_v2` is None) or predict_2D_func (dims == 2).  The
// explainer recognises its own shape functions by this type and evaluates them
// without a Python call per effect.
struct ShapeFunction {
    int dims = 1;
    py::object fidx, splits_v1, splits_v2, values, right_inclusive;
};

struct ShapePlan {
    int dims = 1;
    std::size_t n = 0;
    bn::Column c1, c2;
    bn::Bins b1, b2;
    bn::Table t;
    std::vector<py::object> keep;  // arrays whose memory the plan reads

    void rows(std::size_t begin, std::size_t end, double *out, std::ptrdiff_t out_stride) const {
        char *o = reinterpret_cast<char *>(out);
        const std::ptrdiff_t os = out_stride * static_cast<std::ptrdiff_t>(sizeof(double));
        if (dims == 1)
            bn::lookup1_rows(c1, b1, t, begin, end, o, os);
        else
            bn::lookup2_rows(c1, b1, c2, b2, t, begin, end, o, os);
    }
};

// The plan's step function as one of a set sharing their binnings (the
// plan must outlive the set).
inline void add_plan(bn::SharedSteps &steps, const ShapePlan &p) {
    if (p.dims == 1)
        steps.add1(p.c1, p.b1, p.t);
    else
        steps.add2(p.c1, p.b1, p.c2, p.b2, p.t);
}

// True when two plans read the same columns with the same bins and tables.
inline bool same_plan(const ShapePlan &a, const ShapePlan &b) {
    if (a.dims != b.dims || a.n != b.n || !bn::same_column(a.c1, b.c1) || !bn::same_bins(a.b1, b.b1) ||
        !bn::same_table(a.t, b.t))
        return false;
    return a.dims == 1 || (bn::same_column(a.c2, b.c2) && bn::same_bins(a.b2, b.b2));
}

inline bool same_plans(const std::vector<ShapePlan> &a, const std::vector<ShapePlan> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t j = 0; j < a.size(); ++j)
        if (!same_plan(a[j], b[j])) return false;
    return true;
}

// shape_eval.cpp
py::object eval_1d(PyObject *inputs, PyObject *fidx, PyObject *splits, PyObject *values,
                   PyObject *right);
py::object eval_2d(PyObject *inputs, PyObject *fidx, PyObject *splits_v1, PyObject *splits_v2,
                   PyObject *values, PyObject *right);
bool shape_plan(PyObject *obj, PyObject *inputs, ShapePlan &plan);
PyObject *get_1D_function_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames);
PyObject *get_2D_function_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames);

// Interned names and the keyword tuples of the calls (made once).
struct ShapeNames {
    PyObject *kw_right_inclusive;  // ("right_inclusive",)
    PyObject *name_get[2];         // "get_1D_function", "get_2D_function"
    PyObject *name_predict[2];     // "predict_1D_func", "predict_2D_func"
};
const ShapeNames &shape_names();

// importance.cpp: plans for every record of an exact dict of effect records
// (each an exact dict whose "predict_func" has a plan for X), in record
// order, all of one row count; false (no error set) otherwise.
bool plan_record_values(PyObject *records, py::handle X, std::vector<ShapePlan> &plans);

// shape_type.cpp
const ShapeFunction *shape_function_of(PyObject *obj);
py::object current_evaluator(int dims);
bool is_builtin_evaluator(PyObject *fn, int dims);
py::object shape_call(const ShapeFunction &sf, PyObject *inputs);
PyObject *predict_1D_func_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames);
PyObject *predict_2D_func_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames);

}  // namespace termview
}  // namespace velmora
