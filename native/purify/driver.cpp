// purify_interactions: the parallel driver.  Purifies the parent records in
// batch tasks of similar cost (worker.cpp) on the package's kept threads, or
// through the joblib backend the caller chose, or in the calling thread when
// the work is small; then writes the results back and folds the marginal
// tables into the child records (fold.cpp), in parent order.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <vector>

#include "core/parallel.hpp"
#include "purify/fold.hpp"
#include "purify/module.hpp"
#include "purify/sweep.hpp"
#include "purify/tasks.hpp"
#include "py/arraylike.hpp"
#include "py/pyfunc.hpp"
#include "py/pyops.hpp"

namespace velmora {
namespace purify {

using pyops::compare;
using pyops::item;
using pyops::length;

namespace {

// sorted(set(values) - {values[i]}) as a list.
py::list sorted_without(py::handle values, py::handle drop) {
    py::object s = py::reinterpret_steal<py::object>(PySet_New(values.ptr()));
    if (!s) throw py::error_already_set();
    if (PySet_Discard(s.ptr(), drop.ptr()) < 0) throw py::error_already_set();
    py::list out = py::reinterpret_steal<py::list>(PySequence_List(s.ptr()));
    if (!out) throw py::error_already_set();
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
}

// `from <module> import <names...>`, as the import statement does it.
std::vector<py::object> import_from(const char *module, std::initializer_list<const char *> names) {
    py::object import = py::module_::import("builtins").attr("__import__");
    py::tuple fromlist(names.size());
    std::size_t k = 0;
    for (const char *n : names) fromlist[k++] = py::str(n);
    py::object mod = import(module, py::handle(PyModule_GetDict(g_module)), py::none(), fromlist, 0);
    std::vector<py::object> out;
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
        if (v == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", n, module);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(v));
    }
    return out;
}

// How the parents are shared out: in the calling thread, or as batches of
// parent positions (ascending within a batch) of similar total cost.
struct Plan {
    bool inline_run = false;
    bool kept_threads = false;  // the package's kept threads, not joblib
    std::vector<std::vector<std::size_t>> batches;
};

// Work, in table cells, below which the purification runs in the calling
// thread (a few milliseconds: less than starting and feeding worker threads),
// and the least work of one batch task.
constexpr double kInlineCells = double(1 << 18);
constexpr double kBatchCells = double(1 << 15);

// True when the caller chose a joblib backend (parallel_config): the
// backend that joblib would pick then does not follow the preference.
bool caller_chose_backend() {
    try {
        py::object active = py::module_::import("joblib.parallel").attr("get_active_backend");
        py::object threads = active(py::arg("prefer") = "threads")[py::int_(0)];
        py::object processes = active(py::arg("prefer") = "processes")[py::int_(0)];
        return py::type::handle_of(threads).is(py::type::handle_of(processes));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;  // an unknown joblib: leave the choice to it
    }
}

// The cells of a parent's value table; 0 when they cannot be told without
// running the task (the task then reports what is wrong).
double parent_cells(py::handle parent_item) {
    PyObject *table = PyDict_Check(parent_item.ptr())
                          ? PyDict_GetItemString(parent_item.ptr(), "value_table")
                          : nullptr;
    if (table == nullptr || !py::isinstance<py::array>(table)) return 0.0;
    return static_cast<double>(py::reinterpret_borrow<py::array>(table).size());
}

Plan plan_run(py::handle parent_item_all, py::handle count_obj) {
    Plan plan;
    std::vector<double> cost;
    double total = 0.0;
    for (py::handle parent_item : parent_item_all.attr("values")()) {
        cost.push_back(std::max(1.0, parent_cells(parent_item)));
        total += cost.back();
    }
    long count = -1;
    if (PyLong_Check(count_obj.ptr())) {
        int overflow = 0;
        count = PyLong_AsLongAndOverflow(count_obj.ptr(), &overflow);
        if (overflow != 0 || (count == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            count = -1;
        }
    }
    const bool chosen = caller_chose_backend();
    // Worker threads beyond the CPUs this process may use (its affinity
    // mask, its cgroup's quota) only queue behind each other.
    const long usable = count >= 1 && !chosen ? core::usable_cpus() : count;
    if (!chosen && (count == 1 || (count > 1 && usable <= 1) || total < kInlineCells ||
                    cost.size() <= 1)) {
        plan.inline_run = true;
        return plan;
    }
    // A worker count joblib rejects is handed on as it is (one batch per
    // parent then, as before); otherwise about one batch per worker.
    std::size_t nb = cost.size();
    if (count >= 1) {
        nb = std::min<std::size_t>(nb, static_cast<std::size_t>(std::min(count, usable)));
        if (!chosen)
            nb = std::min<std::size_t>(nb, static_cast<std::size_t>(std::max(1.0, total / kBatchCells)));
    }
    nb = std::max<std::size_t>(nb, 1);
    // Without a backend of the caller's choosing joblib would run threads:
    // the package's kept threads do the same without starting a pool.  The
    // purifications stream their tables through memory: beyond half the usable
    // CPUs more threads only wait for memory.
    plan.kept_threads = !chosen && count >= 1;
    if (plan.kept_threads) nb = std::min<std::size_t>(nb, static_cast<std::size_t>(std::max(1L, usable / 2)));
    // Longest first onto the least loaded batch (ties: the lower batch).
    std::vector<std::size_t> order(cost.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t l, std::size_t r) { return cost[l] > cost[r]; });
    std::vector<double> load(nb, 0.0);
    plan.batches.assign(nb, {});
    for (std::size_t i : order) {
        const std::size_t b = static_cast<std::size_t>(
            std::min_element(load.begin(), load.end()) - load.begin());
        load[b] += cost[i];
        plan.batches[b].push_back(i);
    }
    for (auto &members : plan.batches) std::sort(members.begin(), members.end());
    plan.batches.erase(std::remove_if(plan.batches.begin(), plan.batches.end(),
                                      [](const std::vector<std::size_t> &m) { return m.empty(); }),
                       plan.batches.end());
    return plan;
}

py::object run_driver(const std::array<PyObject *, 10> &a) {
    tasks::Driving driving;
    auto arg = [&](std::size_t i, py::object dflt) {
        return a[i] != nullptr ? py::reinterpret_borrow<py::object>(a[i]) : std::move(dflt);
    };
    py::handle x(a[0]), parent_item_all(a[1]), child_item_all(a[2]), weighted(a[3]),
        feature_names(a[4]), xmin(a[5]), xmax(a[6]);
    py::object tol = arg(7, py::float_(1e-3));
    py::object right_inclusive = arg(8, py::bool_(false));
    py::object n_jobs = arg(9, py::int_(-1));

    // 1. joblib, imported when the driver runs.
    std::vector<py::object> jl = import_from("joblib", {"Parallel", "delayed", "cpu_count"});
    py::object &Parallel = jl[0], &delayed = jl[1], &cpu_count = jl[2];

    // The kept threads' module also stops the calls in flight at exit.
    py::module_ pool = py::module_::import("velmora.models.xgb2._pool");

    // 2. This call's worker, carrying the call's own stop state.
    const tasks::CallRef call = tasks::begin_call();
    py::object parallel_purify = new_worker(tol, call);

    // 3. Worker count: one per CPU for -1, else int(n_jobs) capped by the CPUs.
    py::object count;
    if (compare(n_jobs, py::int_(-1), Py_EQ)) {
        count = cpu_count();
    } else {
        py::object cpus = cpu_count();
        PyObject *k = PyNumber_Long(n_jobs.ptr());
        if (k == nullptr) throw py::error_already_set();
        py::object wanted = py::reinterpret_steal<py::object>(k);
        count = compare(cpus, wanted, Py_LT) ? cpus : wanted;
    }

    // 4. One task per parent, in the parents' order.
    py::list delayed_funcs;
    for (py::handle parent_item : parent_item_all.attr("values")())
        delayed_funcs.append(delayed(parallel_purify)(parent_item));

    // 5. Run them; the purification releases the GIL, so threads are the
    // preferred workers unless the caller configured a joblib backend.  A
    // failed run is repeated once, one task after the other; interrupts and
    // exits are not failures to retry.
    // Tasks are batches of parents of similar total cost, a few per worker;
    // little work in all runs in the calling thread unless the caller chose
    // a joblib backend (which then receives the batches).
    FoldContext c;  // the folding's (step 6); its counting of x may run meanwhile
    c.parent_item_all = parent_item_all;
    c.x = x;
    c.xmin = xmin;
    c.xmax = xmax;
    c.weighted = weighted;
    c.right_inclusive = right_inclusive;
    c.child_item_all = child_item_all;
    py::object res;
    bool rerun = false;
    try {
        const Plan plan = plan_run(parent_item_all, count);
        if (plan.inline_run) {
            py::list out;
            for (py::handle parent_item : parent_item_all.attr("values")())
                out.append(parallel_purify(parent_item));
            res = std::move(out);
        } else {
            py::object batch_task = new_batch(tol, call);
            py::list parents(parent_item_all.attr("values")());
            py::list batches;
            for (const auto &members : plan.batches) {
                py::list items;
                for (std::size_t i : members) items.append(parents[i]);
                batches.append(std::move(items));
            }
            py::object outs;
            if (plan.kept_threads) {
                // Threads kept between calls: starting joblib's thread pool
                // costs more than purifying many small tables.  The calling
                // thread meanwhile counts the rows of x for the weighted
                // densities, on the CPUs the batches leave (the tasks run
                // only this module's code, which does not touch x).
                std::function<void(int)> early;
                if (own_purification()) early = count_columns_early(c);
                if (early) {
                    const int threads = std::max(
                        1, core::usable_cpus() - static_cast<int>(plan.batches.size()));
                    py::cpp_function meanwhile([&early, threads] { early(threads); });
                    outs = pool.attr("run_in_order")(batch_task, batches, count, meanwhile);
                } else {
                    outs = pool.attr("run_in_order")(batch_task, batches, count);
                }
            } else {
                py::list batch_funcs;
                for (py::handle items : batches) batch_funcs.append(delayed(batch_task)(items));
                py::object runner = Parallel(py::arg("n_jobs") = count, py::arg("verbose") = 0,
                                             py::arg("prefer") = "threads");
                outs = runner(batch_funcs);
            }
            py::list ordered;
            for (std::size_t i = 0; i < parents.size(); ++i) ordered.append(py::none());
            std::size_t b = 0;
            for (py::handle out : outs) {
                const auto &members = plan.batches[b++];
                std::size_t k = 0;
                for (py::handle r : out) ordered[members[k++]] = r;
            }
            res = std::move(ordered);
        }
    } catch (py::error_already_set &e) {
        // This call's tasks left running in this process's worker threads
        // stop at their next sweep boundary (other calls' tasks go on); a
        // further interrupt ends the wait for them.  At interpreter exit the
        // tasks were stopped on purpose: nothing is rerun.
        if (!call->stop_and_wait()) throw py::error_already_set();
        if (!e.matches(PyExc_Exception)) throw;
        if (tasks::exiting()) {
            // As the interpreter ends the thread: quietly.
            PyErr_SetNone(PyExc_SystemExit);
            throw py::error_already_set();
        }
        rerun = true;
    }
    if (rerun) res = Parallel(py::arg("n_jobs") = 1, py::arg("verbose") = 0)(delayed_funcs);

    // 6. Write back and fold, in the calling thread, in parent order.
    init_context(c);
    const py::str sep(" x ");
    Py_ssize_t effect_idx = 0;
    for (py::handle parent_item : parent_item_all.attr("values")()) {
        auto result = pyops::unpack2(item(res, effect_idx));
        py::object &margs = result.first;
        py::object fidx = item(parent_item, py::str("fidx"));
        py::list key_list_all;
        for (py::handle f : fidx) key_list_all.append(item(feature_names, f));
        const Py_ssize_t n = length(fidx);
        py::list key_list_sub, fidx_list_sub;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::list names = sorted_without(key_list_all, py::object(key_list_all[static_cast<std::size_t>(i)]));
            PyObject *key = PyUnicode_Join(sep.ptr(), names.ptr());
            if (key == nullptr) throw py::error_already_set();
            key_list_sub.append(py::reinterpret_steal<py::object>(key));
        }
        for (Py_ssize_t i = 0; i < n; ++i)
            fidx_list_sub.append(sorted_without(fidx, item(fidx, i)));

        parent_item["value_table"] = result.second;
        py::object get_predict_func = global("get_predict_func");
        parent_item["predict_func"] = get_predict_func(parent_item, right_inclusive);

        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object marg = item(margs, i);
            py::list splits_sub, rest;
            Py_ssize_t j = 0;
            for (py::handle s : item(parent_item, py::str("split_unique_list"))) {
                if (j++ != i) splits_sub.append(s);
            }
            j = 0;
            for (py::handle f : fidx) {
                if (j++ != i) rest.append(f);
            }
            // Axis d of the sub-effect is feature fidx_sub[d]: put the marginal
            // table's axes and the split arrays into ascending feature order
            // (nothing to do for an ascending parent fidx).
            const std::size_t r = rest.size();
            std::vector<std::size_t> order(r);
            for (std::size_t d = 0; d < r; ++d) order[d] = d;
            for (std::size_t d = 1; d < r; ++d) {  // stable insertion sort by feature
                const std::size_t v = order[d];
                std::size_t e = d;
                while (e > 0 && compare(py::object(rest[v]), py::object(rest[order[e - 1]]), Py_LT)) {
                    order[e] = order[e - 1];
                    --e;
                }
                order[e] = v;
            }
            bool identity = true;
            for (std::size_t d = 0; d < r; ++d) identity = identity && order[d] == d;
            if (!identity && splits_sub.size() == r) {
                py::list axes, reordered;
                for (std::size_t d : order) {
                    axes.append(py::int_(d));
                    reordered.append(splits_sub[d]);
                }
                marg = c.transpose(marg, axes);
                splits_sub = reordered;
            }
            fold_child(c, py::object(key_list_sub[static_cast<std::size_t>(i)]),
                       py::object(fidx_list_sub[static_cast<std::size_t>(i)]), marg, splits_sub);
        }
        ++effect_idx;
    }
    return py::none();
}

}  // namespace

PyObject *purify_interactions_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    std::array<PyObject *, 10> a;
    if (!pyfunc::bind_args<10>("purify_interactions",
                       {"x", "parent_item_all", "child_item_all", "weighted_purification",
                        "feature_names", "xmin", "xmax", "tol", "right_inclusive", "n_jobs"},
                       7, args, nargs, kwnames, a))
        return nullptr;
    return pyfunc::guarded([&] {
        velmora::ArrayLikeArgs keep;
        keep(a[0]);
        keep(a[5]);
        keep(a[6]);
        return run_driver(a);
    });
}

}  // namespace purify
}  // namespace velmora
