// Routed bins: where an estimator's missing and unknown values go.
//
// An estimator may declare `bin_routing_ = {"missing": "leading", "unknown":
// "trailing"}`: element 0 of every score table axis (the extra leading bin) is
// the score of a missing value (NaN), and a categorical axis has one element
// more at its end, the score of a value that is none of its categories.  The
// explainer then builds split vectors that send each value where the
// estimator sends it, still as plain step functions (binned with
// right_inclusive=True, which with every edge moved one float down gives the
// same bins as the estimator's edges with right_inclusive=False):
//
//   numerical, edges e_1..e_k:  inner bins prev(e_1) .. prev(e_k), +inf
//       bins 0..k the estimator's bins (+inf in bin k), bin k + 1 NaN only
//   categorical, sorted values c_0..c_(m-1):
//       inner bins prev(c_0), c_0, prev(c_1), c_1, ..., prev(c_(m-1)), c_(m-1), +inf
//       bin 2j + 1 holds exactly c_j; the bins between (and outside) hold
//       every other number and get the unknown score; the last bin is NaN's
//
// Estimators without the member keep the plain rule (NaN in the last bin,
// other values in their nearest category's bin).
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace velmora {
namespace termview {

namespace py = pybind11;

// True when the estimator declares the routing above; false when it has no
// `bin_routing_` member; a ValueError for any other declaration.
bool routed_estimator(py::handle estimator);

// One axis of a routed step function: its split vector (float64, framed by
// the infinities), for each of its bins the position on the estimator's
// table axis that holds the score, and, for a categorical axis, the
// permutation that sorts the mapping's keys (numpy argsort of their floats).
struct RoutedAxis {
    py::object splits;
    py::object index;  // intp array, one entry per bin
    py::object order;  // categorical only
};

RoutedAxis routed_numerical(py::handle edges);
RoutedAxis routed_categorical(py::handle mapping, py::handle feature);

// table[index] (1-D) or table[np.ix_(index1, index2)] (2-D), checking that
// the table axes are long enough for the routed layout.
py::object routed_values(py::handle table, const RoutedAxis &a1, const RoutedAxis *a2,
                         py::handle name);

}  // namespace termview
}  // namespace velmora
