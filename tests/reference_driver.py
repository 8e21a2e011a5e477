"""Plain numpy rendering of the purification driver ``purify_interactions``.

Step by step what the compiled driver does, written with numpy and joblib only:
the per-parent worker, the worker-count rule, the parallel run with its
sequential rerun, and the folding of every marginal table into the child record
of its sub-effect.  It includes the three repairs of the driver:

* the rerun catches ``Exception`` only (an interrupt stops the call);
* a sub-effect without features gets, in weighted mode, the count of all rows
  of ``x`` as a 0-d float64 array (numpy has no zero-dimensional histogram);
* a parent whose ``fidx`` is not ascending has the marginal table's axes and
  its split arrays put into the ascending order of the sub-effect's features
  before the folding (an ascending ``fidx`` changes nothing).

``purifymd`` is the literal reference of ``reference_purify`` (looked up at
call time through this module's globals, like ``get_predict_func``), so the
whole call is independent of the compiled code.  ``parallel_purify`` is a
nested function, as it would be in plain Python; joblib's process backend ships
it with cloudpickle.
"""

import copy

import numpy as np

from velmora.models.xgb2.utils import get_predict_func  # noqa: F401  (looked up at call time)

from reference_purify import purifymd  # noqa: F401  (looked up at call time)


def density_table(x, fidx_sub, split_list, weighted_purification, xmin, xmax):
    """Cell counts of ``x`` (weighted) or cell volumes inside [xmin, xmax]."""
    if weighted_purification:
        if len(fidx_sub) == 0:
            # every row falls into the single cell of a grid without axes
            return np.array(x.shape[0], dtype=np.float64)
        return np.histogramdd(x[:, fidx_sub], bins=split_list)[0]
    density = 1
    lenlist = []
    for d in range(len(fidx_sub)):
        grid = np.hstack([xmin[fidx_sub[d]], split_list[d][1:-1], xmax[fidx_sub[d]]])
        lenlist.append(grid[1:] - grid[:-1])
    lenlist = np.ix_(*lenlist)
    for widths in lenlist:
        density = density * widths
    return density


def index_map(split, merged):
    """Positions in ``merged`` of the edges of ``split``."""
    return np.hstack([0, np.digitize(split[1:-1], bins=merged[1:-1]), len(merged[1:-1]) + 1])


def fold_child(key_sub, fidx_sub, marg, split_list_sub, x, xmin, xmax,
               weighted_purification, right_inclusive, child_item_all):
    """Add one marginal table to the child record under ``key_sub`` (or create it)."""
    if key_sub in child_item_all:
        child_item = child_item_all[key_sub]
        child_table = child_item["value_table"]
        child_splits = child_item["split_unique_list"]
        m = len(fidx_sub)
        split_unique_list_new = []
        for d in range(m):
            split_unique_list_new.append(np.unique(np.hstack([split_list_sub[d], child_splits[d]])))
        idx_child = []
        idx_parent = []
        for d in range(m):
            idx_child.append(index_map(child_splits[d], split_unique_list_new[d]))
            idx_parent.append(index_map(split_list_sub[d], split_unique_list_new[d]))
        for d in range(m):
            child_table = np.repeat(child_table, idx_child[d][1:] - idx_child[d][:-1], axis=d)
            marg = np.repeat(marg, idx_parent[d][1:] - idx_parent[d][:-1], axis=d)
        density = density_table(x, fidx_sub, split_unique_list_new, weighted_purification,
                                xmin, xmax)
        value_table_new = child_table + marg
        child_item["density"] = density
        child_item["split_unique_list"] = split_unique_list_new
        child_item["value_table"] = value_table_new
        child_item["predict_func"] = get_predict_func(child_item, right_inclusive)
    else:
        density = density_table(x, fidx_sub, split_list_sub, weighted_purification, xmin, xmax)
        child_item = {
            "fidx": fidx_sub,
            "density": density,
            "value_table": marg,
            "value_vector": [],
            "order_idx_list": [],
            "split_unique_list": split_list_sub,
        }
        child_item["predict_func"] = get_predict_func(child_item, right_inclusive)
        child_item_all[key_sub] = child_item


def purify_interactions(x, parent_item_all, child_item_all, weighted_purification,
                        feature_names, xmin, xmax, tol=1e-3, right_inclusive=False, n_jobs=-1):
    from joblib import Parallel, delayed, cpu_count

    def parallel_purify(parent_item):
        marg_int_list, value_table = purifymd(
            copy.copy(parent_item["value_table"]), marg_int_list=[], tol=tol,
            densities=parent_item["density"])
        return marg_int_list, value_table

    if n_jobs == -1:
        n_jobs = cpu_count()
    else:
        c = cpu_count()
        k = int(n_jobs)
        n_jobs = c if c < k else k

    delayed_funcs = [delayed(parallel_purify)(parent_item)
                     for parent_item in parent_item_all.values()]
    try:
        res = Parallel(n_jobs=n_jobs, verbose=0)(delayed_funcs)
    except Exception:
        res = Parallel(n_jobs=1, verbose=0)(delayed_funcs)

    for effect_idx, parent_item in enumerate(parent_item_all.values()):
        marg_int_list, value_table = res[effect_idx]
        fidx = parent_item["fidx"]
        key_list_all = [feature_names[f] for f in fidx]
        n = len(fidx)
        key_list_sub = [" x ".join(sorted(set(key_list_all) - {key_list_all[i]}))
                        for i in range(n)]
        fidx_list_sub = [sorted(set(fidx) - {fidx[i]}) for i in range(n)]
        parent_item["value_table"] = value_table
        parent_item["predict_func"] = get_predict_func(parent_item, right_inclusive)
        for i in range(n):
            marg = marg_int_list[i]
            split_list_sub = [s for j, s in enumerate(parent_item["split_unique_list"]) if j != i]
            rest = [f for j, f in enumerate(fidx) if j != i]
            order = sorted(range(len(rest)), key=lambda d: rest[d])
            if order != list(range(len(rest))) and len(split_list_sub) == len(rest):
                marg = np.transpose(marg, order)
                split_list_sub = [split_list_sub[d] for d in order]
            fold_child(key_list_sub[i], fidx_list_sub[i], marg, split_list_sub, x, xmin, xmax,
                       weighted_purification, right_inclusive, child_item_all)
    return None
