// Folding of marginal tables into child records (fold.cpp), as the driver
// (driver.cpp) calls it.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <unordered_map>

#include "core/fold.hpp"

namespace velmora {
namespace purify {

namespace py = pybind11;

// Fine cell counts and row codes of columns of x (see core/fold.hpp), made
// once per driver call: a cell count table on a grid made of known edges is
// then a few prefix-sum differences (one feature) or one pass of table
// lookups over the rows (several), without a binary search per row.
struct ColumnCache {
    std::unordered_map<Py_ssize_t, velmora::fold::FineCounts> fine;
    bool prepared = false;
};

// What the folding of one driver call works with: the call's arguments, the
// numpy functions and slices it uses (fetched once per call) and the column
// cache of the fast path.
struct FoldContext {
    py::object np, unique, hstack, digitize, repeat, histogramdd, ix_, transpose, array, float64;
    py::object inner, tail, head, all;  // [1:-1], [1:], [:-1], [:]
    py::handle x, xmin, xmax, weighted, right_inclusive, child_item_all, parent_item_all;
    ColumnCache columns;
};

// Looks the call's numpy functions up through the module's `np` and makes the
// slices.
void init_context(FoldContext &c);

// Before the parents are purified: when the densities of this call will be
// cell counts of a float64 x, returns the gathering of the columns and edges
// the folding can ask for and their counting (run it with the GIL held, on
// at most the given number of threads; it releases the GIL while it sorts
// the edges and while it counts), so that it can run while the parents are
// purified elsewhere.  Empty when there
// is nothing to count ahead.  The counts are those of x as it is then: only
// for calls in which no code of the caller's runs before the folding reads
// the counts.
std::function<void(int)> count_columns_early(FoldContext &c);

// Adds the marginal table `marg` (axes in the order of `fidx_sub`, split arrays
// `splits_sub`) to the child record under `key_sub`, creating it if needed.
void fold_child(FoldContext &c, py::handle key_sub, py::handle fidx_sub, py::object marg,
                py::handle splits_sub);

}  // namespace purify
}  // namespace velmora
