// velmora.models.xgb2.purify: functional-ANOVA purification of effect tables.
//
// This file only registers: the module's names in binding order.  The
// functions are plain CPython builtins (py/pyfunc.hpp):
//   purifymd_once, check_md, purifymd   sweep.cpp, sweep_loop.cpp (C++ sweep), sweep_numpy.cpp
//   purify_interactions                 driver.cpp, worker.cpp, fold.cpp, tasks.hpp
//   _contributions                      contrib.cpp (per-row sums of many item tables;
//                                       kept by the package, velmora.models.xgb2)
//   _cell_counts                        contrib.cpp (cell counts on many grids; likewise)
//   _purify_tables                      solve.cpp (many tables purified at once; likewise)
//   _fill_tables                        fill.cpp (leaf boxes added into item tables; likewise)
//   _join_cells                         fill.cpp (equal neighbouring cells of those joined)
//   _spread_sums                        spread.cpp (the tables of purify_booster's folds; likewise)
//   _ubjson_loads                       ubjson.cpp (an XGBoost model saved as UBJSON, decoded)
#include <pybind11/pybind11.h>

#include <string>

#include "purify/module.hpp"
#include "purify/sweep.hpp"
#include "py/probe.hpp"
#include "py/pyfunc.hpp"

namespace py = pybind11;

namespace {

using velmora::pyfunc::as_cfunction;
using velmora::pyfunc::kFastKw;
using namespace velmora::purify;

PyMethodDef g_functions[] = {
    {"purifymd_once", as_cfunction(purifymd_once_impl), kFastKw,
     "purifymd_once(mat, marg_int_list, densities=None)\n--\n\n"},
    {"check_md", as_cfunction(check_md_impl), kFastKw, "check_md(mat, densities=None)\n--\n\n"},
    {"purifymd", as_cfunction(purifymd_impl), kFastKw,
     "purifymd(mat, marg_int_list, densities=None, tol=1e-05, verbose=False)\n--\n\n"},
    {"purify_interactions", as_cfunction(purify_interactions_impl), kFastKw,
     "purify_interactions(x, parent_item_all, child_item_all, weighted_purification, "
     "feature_names, xmin, xmax, tol=0.001, right_inclusive=False, n_jobs=-1)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// Bound in the package, not in this module's namespace.
PyMethodDef g_package_functions[] = {
    {"_contributions", as_cfunction(contributions_impl), kFastKw,
     "_contributions(x, items, row_len)\n--\n\n"},
    {"_cell_counts", as_cfunction(cell_counts_impl), kFastKw, "_cell_counts(x, items)\n--\n\n"},
    {"_purify_tables", as_cfunction(purify_tables_impl), kFastKw,
     "_purify_tables(tables, densities, tol, max_sweeps)\n--\n\n"},
    {"_fill_tables", as_cfunction(fill_tables_impl), kFastKw, "_fill_tables(items)\n--\n\n"},
    {"_join_cells", as_cfunction(join_cells_impl), kFastKw, "_join_cells(items)\n--\n\n"},
    {"_spread_sums", as_cfunction(spread_sums_impl), kFastKw, "_spread_sums(jobs)\n--\n\n"},
    {"_ubjson_loads", as_cfunction(ubjson_loads_impl), kFastKw, "_ubjson_loads(data, skip=None)\n--\n\n"},
    {"_stop_all_tasks", as_cfunction(stop_all_tasks_impl), METH_NOARGS, nullptr},
    {"_release_memory", as_cfunction(release_memory_impl), METH_NOARGS, nullptr},
    {"_use_mapped_memory", as_cfunction(use_mapped_memory_impl), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PYBIND11_MODULE(purify, m) {
    velmora::purify::g_module = m.ptr();

    m.attr("copy") = py::module_::import("copy");
    m.attr("np") = py::module_::import("numpy");

    // Star import of the sibling utilities: their __all__, else every name
    // without a leading underscore.
    py::module_ utils = py::module_::import("velmora.models.xgb2.utils");
    py::object names;
    if (py::hasattr(utils, "__all__")) {
        names = utils.attr("__all__");
    } else {
        py::list pub;
        for (auto item : utils.attr("__dict__").cast<py::dict>()) {
            py::str key = py::reinterpret_borrow<py::str>(item.first);
            if (!key.cast<std::string>().empty() && key.cast<std::string>()[0] != '_') pub.append(key);
        }
        names = pub;
    }
    for (auto name : names) m.attr(name) = utils.attr(name);

    // Our own functions; a utility of the same name is rebound in place.
    for (PyMethodDef *def = g_functions; def->ml_name != nullptr; ++def)
        m.attr(def->ml_name) = velmora::pyfunc::make_module_function(def, m);

    py::module_ package = py::module_::import("velmora.models.xgb2");
    for (PyMethodDef *def = g_package_functions; def->ml_name != nullptr; ++def)
        package.attr(def->ml_name) = velmora::pyfunc::make_module_function(def, m);

    velmora::purify::init_worker_type();
    velmora::probe::register_path_counts(m);
    velmora::pyfunc::register_exit_hook(m.ptr());
}
