"""Purification of the item records of a tree ensemble, order by order.

``purify_order`` does for ``purify_booster`` what ``purify_interactions``
does for one order of items: it purifies every parent table and folds what
each loses into the items of one feature fewer (on the merged grid of parent
and child, with the child's density recomputed on it, creating the child
where there is none).  It differs in how the parents are purified: all
tables of an order at once in native code, shared among threads, by a method
that converges fast on sparse densities (see ``native/core/anova_solve.hpp``)
instead of alternating sweeps alone.  Every purified table is pure to ``tol``
by the same measure as ``check_md``, and the sum of all items at every point
is unchanged up to rounding.
"""

import numpy as np

from ._contrib import _nan_cell
from .utils import get_predict_func

__all__ = ["purify_order", "cell_counts", "final_grids"]

# Sweeps allowed after the accelerated phase before a table counts as stuck.
MAX_SWEEPS = 20000


def _native(name="_purify_tables"):
    from . import purify  # noqa: F401  (loading it binds the solver in the package)
    from .. import xgb2

    return getattr(xgb2, name)


def _spread(table, splits, merged):
    """``table`` over the grid ``splits`` repeated onto the finer grid ``merged``."""
    for d, (s, g) in enumerate(zip(splits, merged)):
        s = np.asarray(s)
        idx = np.hstack([0, np.digitize(s[1:-1], g[1:-1]), len(g) - 1])
        table = np.repeat(table, np.diff(idx), axis=d)
    return table


def merge_grids(grids):
    """The grid that merges the split lists ``grids`` (one split array per axis each) axis
    by axis: the sorted union of their edges."""
    return [np.unique(np.hstack(axis)) for axis in zip(*grids)]


def sub_effects(fidx, splits, names):
    """(key, fidx, splits) of the sub-effects of an item over ``fidx`` (ascending) with the
    split arrays ``splits``: one per axis i, the item without its axis i."""
    fidx = list(fidx)
    splits = list(splits)
    for i in range(len(fidx)):
        sub = fidx[:i] + fidx[i + 1:]
        yield " x ".join(sorted(names[f] for f in sub)), sorted(sub), splits[:i] + splits[i + 1:]


def final_grids(by_order, names):
    """{key: (fidx, splits)}: the grid every item of one feature or more ends on once
    ``purify_order`` has folded every order of ``by_order`` ({order: {key: item}}) into the
    next, children created on the way included.  Grids depend on grids alone, not on the
    values, so they are known before anything is purified."""
    grids = {}
    folded = {}         # key -> (fidx, [split lists folded into it])
    for order in range(max(by_order, default=0), 0, -1):
        level = {key: (list(item["fidx"]), list(item["split_unique_list"]))
                 for key, item in by_order.get(order, {}).items()}
        for key, (fidx, parts) in folded.items():
            own = level.get(key)
            # what a fold gives: the child's grid merged with the parts' (as _fold does)
            level[key] = (fidx, merge_grids(parts + ([own[1]] if own is not None else [])))
        folded = {}
        for key, (fidx, splits) in level.items():
            grids[key] = (fidx, splits)
            for key_sub, sub, sub_splits in sub_effects(fidx, splits, names):
                folded.setdefault(key_sub, (sub, []))[1].append(sub_splits)
    grids.pop("", None)
    return grids


def same_grid(a, b):
    """Whether the split lists ``a`` and ``b`` hold the same edges (NaN equal to NaN)."""
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if x is y:
            continue
        x, y = np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)
        if x.shape != y.shape:
            return False
        if x.tobytes() != y.tobytes() and not np.array_equal(x, y, equal_nan=True):
            return False
    return True


def _fold_all(children, parts):
    """Adds the marginal tables of ``parts`` ({key: (fidx, [(table, splits)] in the order
    they come)}) to the children under those keys, each on the grid that merges the
    child's with all of theirs, creating the children where there are none (their
    densities are left to the caller).  Every cell of a result is the child's value plus
    the parts' values added one by one in that order (natively, all children at once;
    numpy's own steps where the native pass declines)."""
    plans = []
    for key, (fidx, folds) in parts.items():
        child = children.get(key)
        grids = [splits for _, splits in folds]
        sources = list(folds)
        if child is not None:
            grids.append(list(child["split_unique_list"]))
            sources.insert(0, (np.asarray(child["value_table"]), child["split_unique_list"]))
        plans.append((key, fidx, child, merge_grids(grids) if fidx else [], sources))
    jobs = [(merged, [(t, list(s)) for t, s in sources])
            for _, fidx, _, merged, sources in plans if fidx]
    spread = iter(_native("_spread_sums")(jobs) if jobs else ())
    for key, fidx, child, merged, sources in plans:
        table = next(spread) if fidx else None
        if table is None:
            table = _spread(sources[0][0], sources[0][1], merged)
            for marginal, splits in sources[1:]:
                table = table + _spread(marginal, splits, merged)
        if child is None:
            child = children[key] = {"fidx": list(fidx), "density": None, "value_vector": [],
                                     "order_idx_list": []}
        child["split_unique_list"] = merged
        child["value_table"] = table
        child["predict_func"] = get_predict_func(child, False)


def purify_order(parents, children, names, tol, densities=None):
    """Purify the items ``parents`` (all of one order) and fold what they lose into ``children``.

    ``children`` ({key: item}, the items of one feature fewer) is changed in
    place: marginal tables added on merged grids, children created where
    there are none.  ``names``: the feature names (sub-effect keys are built
    from them).  ``densities(grids)``: the density tables of the changed
    children on their new grids (fidx, splits), called once; without it the
    children's densities are left for the caller to set (new ones hold None).
    Returns the keys of the children changed or created.  Raises ValueError for a
    table that is not finite or does not become pure.
    """
    if not tol > 0:
        raise ValueError("purify_booster: tol must be > 0, not %r" % (tol,))
    if not parents:
        return set()
    tables = [np.asarray(it["value_table"], dtype=np.float64) for it in parents.values()]
    for key, t in zip(parents, tables):
        if not np.isfinite(t).all():
            raise ValueError("purify_booster: the table of %r holds values that are not finite"
                             % (key,))
    dens = [np.broadcast_to(np.asarray(it["density"], dtype=np.float64), t.shape)
            for it, t in zip(parents.values(), tables)]
    results, status = _native()(tables, dens, float(tol), MAX_SWEEPS)
    parts = {}          # child key -> (fidx, [(marginal, splits)] in the order of the folds)
    for (key, parent), (margs, pure), st in zip(parents.items(), results, status):
        if st != 0:
            raise ValueError("purify_booster: the table of %r did not become pure to tol=%g "
                             "(is the tolerance below what rounding allows?)" % (key, tol))
        parent["value_table"] = pure
        parent["predict_func"] = get_predict_func(parent, False)
        for i, (key_sub, sub, sub_splits) in enumerate(
                sub_effects(parent["fidx"], parent["split_unique_list"], names)):
            parts.setdefault(key_sub, (sub, []))[1].append((margs[i], sub_splits))
    _fold_all(children, parts)
    changed = {key_sub: children[key_sub] for key_sub in parts}
    if densities is not None:
        grids = [(c["fidx"], c["split_unique_list"]) for c in changed.values()]
        for child, density in zip(changed.values(), densities(grids)):
            child["density"] = density
    return set(changed)


def cell_counts(x, grids):
    """Row counts of ``x`` in the cells of every grid: one float64 table per (fidx, splits).

    A row is counted in the cell its values fall into as the items' prediction
    functions bin them (``utils.cell_index``: numpy ``digitize`` against the
    inner edges, a value on an edge in the cell above it, values beyond the
    outer edges in the first or last cell, NaN in the missing-value cell of an
    axis that has one).  Every column is binned once for all grids; the grids are
    shared among threads.  A grid without features counts every row.
    """
    from . import purify  # noqa: F401
    from . import _cell_counts as native

    x = np.asarray(x, dtype=np.float64)
    out = [None] * len(grids)
    batch, where = [], []
    for g, (fidx, splits) in enumerate(grids):
        if len(fidx) == 0:
            out[g] = np.array(float(x.shape[0]))
            continue
        axes = []
        for f, s in zip(fidx, splits):
            s = np.asarray(s, dtype=np.float64)
            axes.append((int(f), s[1:-1], False, _nan_cell(s)))
        batch.append((axes, tuple(len(s) - 1 for s in splits)))
        where.append(g)
    for g, table in zip(where, native(x, batch)):
        out[g] = table
    return out
