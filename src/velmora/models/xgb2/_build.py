"""The builder: a tree ensemble in the one tree form into item records.

Every leaf is a box: the conditions on its path fix, for every feature the
path tests, the cells of that feature's grid that reach it.  Leaves are grouped
by the features their paths test; each group becomes one effect table on the
grid of the boundaries its leaves use, neighbouring cells that every leaf treats
alike joined, and the densities counted on the encoded data.
"""

import math
from typing import Any, Dict, Optional, Tuple

import numpy as np

from .trees import Ensemble, goes_left
from .utils import get_predict_func

# The most cells booster_items builds for one item, and for all items together.
# Purification passes over every cell many times and keeps several copies of
# the largest tables; beyond this a model is refused before anything is built.
DEFAULT_MAX_CELLS = 1_000_000


def _paths(tree):
    """Yield (leaf, [(node, went_left), ...]) of every leaf of one tree."""
    stack = [(0, ())]
    while stack:
        node, path = stack.pop()
        if tree.left[node] < 0:
            yield node, path
            continue
        stack.append((int(tree.right[node]), path + ((node, False),)))
        stack.append((int(tree.left[node]), path + ((node, True),)))


class _Plan:
    """The refusal of a model beyond the cell budget: its leaves grouped by the features
    their paths test and the cells of every group's grid, gathered tree by tree so that
    the message names the total as soon as the trees so far exceed the budget."""

    def __init__(self, ens, max_cells):
        self.ens = ens
        self.leaves = {}            # features tuple -> [(tree, leaf, path)]
        self.bounds = {}            # features tuple -> {feature: set of boundaries}
        self.apart = {}             # features tuple -> {feature: NaN needs a cell of its own}
        self.sizes = {}
        total = 0
        for tree in ens.trees:
            touched = set()
            for leaf, path in _paths(tree):
                fset = tuple(sorted({int(tree.feature[node]) for node, _ in path}))
                self.leaves.setdefault(fset, []).append((tree, leaf, path))
                if not fset:
                    continue
                bounds = self.bounds.get(fset)
                if bounds is None:
                    bounds = self.bounds[fset] = {f: set() for f in fset}
                    self.apart[fset] = dict.fromkeys(fset, False)
                apart = self.apart[fset]
                for node, _ in path:
                    f = int(tree.feature[node])
                    if tree.category_left[node] is None:
                        bounds[f].add(float(tree.threshold[node]))
                        # the largest values go right at every numerical split
                        apart[f] = apart[f] or bool(tree.missing_left[node])
                    else:
                        apart[f] = apart[f] or (bool(tree.missing_left[node])
                                                != bool(tree.unknown_left[node]))
                touched.add(fset)
            for fset in touched:
                new = self._cells(fset)
                total += new - self.sizes.get(fset, 0)
                self.sizes[fset] = new
            if max_cells is not None and total > max_cells:
                self._refuse(total, max_cells)

    def _size(self, fset, f):
        if f in self.ens.categories:
            n = len(self.ens.categories[f]) + 2
        else:
            n = len(self.bounds[fset][f]) + 1
        return n + int(self.apart[fset][f])

    def _cells(self, fset):
        return math.prod(self._size(fset, f) for f in fset)

    def _refuse(self, total, max_cells):
        worst = max(self.sizes, key=lambda fs: self.sizes[fs])
        raise ValueError(
            "booster_items: the model's items need %s table cells or more, more than "
            "max_cells=%s; the largest, of the features %s, needs %s cells (%s bins). Fit the "
            "model with a smaller max_depth, or with interaction_constraints that keep fewer "
            "features on one tree path, or raise max_cells (memory and purification time grow "
            "with the cells)"
            % (format(total, ","), format(max_cells, ","), _describe(worst, self.ens.feature_names),
               format(self.sizes[worst], ","),
               " x ".join(str(self._size(worst, f)) for f in worst)))


def _describe(fset, names):
    return " x ".join(names[f] for f in fset)


def _group_rows(m):
    """(inverse, rows): the distinct rows of the integer matrix ``m`` in ascending order,
    and the index of every row of ``m`` among them."""
    order = np.lexsort(m.T[::-1])
    sm = m[order]
    new = np.ones(sm.shape[0], dtype=bool)
    new[1:] = (sm[1:] != sm[:-1]).any(axis=1)
    inverse = np.empty(m.shape[0], dtype=np.intp)
    inverse[order] = np.cumsum(new) - 1
    return inverse, sm[new]


def _leaf_paths(flat):
    """(leaf, node, went_left): every leaf that its tree's root reaches, in the order of the
    trees and, within a tree, from left to right; row by row the tests on its path
    (``node``, padded with -1) and their sides."""
    left, right = flat.global_children()
    inner = np.flatnonzero(left >= 0)
    parent = np.full(flat.tree.size, -1, dtype=np.intp)
    parent[left[inner]] = inner
    parent[right[inner]] = inner
    is_left = np.zeros(flat.tree.size, dtype=bool)
    is_left[left[inner]] = True
    # up from every leaf: one parent at most, no root with one (Ensemble.check), so every
    # walk ends at its tree's root or goes round a loop of nodes that the root does not
    # reach; a walk from the root is no longer than its tree, and those leaves are dropped
    chain = [np.flatnonzero(left < 0)]
    top = chain[0]
    for _ in range(int(flat.size.max(initial=0))):
        up = np.where(top >= 0, parent[top], -1)
        if (up < 0).all():
            break
        chain.append(up)
        top = np.where(up >= 0, up, top)
    steps = np.stack(chain, axis=1)[top == flat.start[flat.tree[top]]]
    steps = steps[:, :max(int((steps >= 0).sum(axis=1).max(initial=1)), 1)]
    node = steps[:, 1:]
    went = (node >= 0) & is_left[steps[:, :-1]]
    d = node.shape[1]
    if d:
        # left to right: the turns from the root down, compared in order
        depth = (node >= 0).sum(axis=1)
        level = depth[:, None] - 1 - np.arange(d)[None, :]
        turn = np.where(level >= 0, ~went[np.arange(node.shape[0])[:, None],
                                          np.maximum(level, 0)], False)
        order = np.lexsort(tuple(turn[:, j] for j in range(d - 1, -1, -1))
                           + (flat.tree[steps[:, 0]],))
    else:
        order = np.arange(steps.shape[0])
    return steps[order, 0], node[order], went[order]


class _FastPlan:
    """What :class:`_Plan` gathers, for all trees at once: the leaves grouped by the
    features their paths test, every group's grid and its leaves' boxes.  A model
    beyond the cell budget is refused by :class:`_Plan` itself (its message names the
    total as the trees reach it)."""

    def __init__(self, ens, max_cells):
        self.ens = ens
        flat = self.flat = ens.flat()
        p = ens.n_features
        leaf, node, went = _leaf_paths(flat)
        feat = np.where(node >= 0, flat.feature[np.maximum(node, 0)], p)
        fs = np.sort(feat, axis=1)
        if fs.shape[1] > 1:
            dup = np.zeros(fs.shape, dtype=bool)
            dup[:, 1:] = fs[:, 1:] == fs[:, :-1]
            fs = np.sort(np.where(dup, p, fs), axis=1)
        width = int((fs < p).sum(axis=1).max(initial=0))
        fs = fs[:, :width]
        if width:
            group, keys = _group_rows(fs)
        else:
            group, keys = np.zeros(leaf.size, dtype=np.intp), np.zeros((min(leaf.size, 1), 0))
        self.fsets = [tuple(int(f) for f in row if f < p) for row in keys.tolist()]
        by_group = np.argsort(group, kind="stable")
        self.first = np.searchsorted(group[by_group], np.arange(len(self.fsets) + 1))
        self.leaf = leaf[by_group]
        node, went, fs, group = node[by_group], went[by_group], fs[by_group], group[by_group]
        # the tests: one per (leaf, path step), by leaf and axis
        row, step = np.nonzero(node >= 0)
        axis = (fs[row] < flat.feature[node[row, step]][:, None]).sum(axis=1)
        order = np.lexsort((axis, row))
        row, step, self.t_axis = row[order], step[order], axis[order]
        t_node = node[row, step]
        self.t_row, self.t_node, self.t_went = row, t_node, went[row, step]
        self.width = K = max(width, 1)
        self.t_ga = group[row] * K + self.t_axis
        self.t_cat = np.zeros(t_node.size, dtype=bool)
        cat_rows = flat.categorical_rows
        if cat_rows:
            is_cat = np.zeros(flat.tree.size, dtype=bool)
            is_cat[cat_rows] = True
            self.t_cat = is_cat[t_node]
        self._grids()
        if max_cells is not None and self.total > max_cells:
            _Plan(ens, max_cells)              # raises
            raise AssertionError("the cell budget")  # pragma: no cover

    def _grids(self):
        flat, ens, K = self.flat, self.ens, self.width
        G = len(self.fsets)
        ga, num = self.t_ga, ~self.t_cat
        miss = flat.missing_left[self.t_node]
        apart = np.zeros(G * K, dtype=bool)
        apart[ga[num & miss]] = True        # the largest values go right at every numerical split
        apart[ga[self.t_cat & (miss != flat.unknown_left[self.t_node])]] = True
        # the distinct boundaries of every (group, axis), ascending
        thr = flat.threshold[self.t_node]
        nums = np.flatnonzero(num)
        order = nums[np.lexsort((thr[nums], ga[nums]))]
        sga, sthr = ga[order], thr[order]
        new = np.ones(order.size, dtype=bool)
        new[1:] = (sga[1:] != sga[:-1]) | ~(sthr[1:] == sthr[:-1])
        self.u_thr = sthr[new]
        u_ga = sga[new]
        self.n_bounds = np.bincount(u_ga, minlength=G * K)
        self.u_first = np.searchsorted(u_ga, np.arange(G * K))
        below = np.zeros(G * K, dtype=np.intp)      # a boundary at -inf (no cell left of it)
        has = self.n_bounds > 0
        below[has] = self.u_thr[np.minimum(self.u_first[has], self.u_thr.size - 1)] == -np.inf
        self.below, self.apart = below, apart
        self.categorical = np.zeros(G * K, dtype=bool)
        size = self.n_bounds + 1 + apart            # the cells of the budget
        for g, fset in enumerate(self.fsets):
            for a, f in enumerate(fset):
                if f in ens.categories:
                    self.categorical[g * K + a] = True
                    size[g * K + a] = len(ens.categories[f]) + 2 + apart[g * K + a]
        # a numerical test sends left the cells whose values (their left edges) are below its
        # boundary: on an axis of boundaries, as many as the boundaries below it and one
        rank = np.zeros(self.t_node.size, dtype=np.intp)
        rank[order] = (np.cumsum(new) - 1) - self.u_first[sga]
        self.t_cells_left = np.where(thr == -np.inf, 0, rank + 1 - below[ga])
        # on the axis of a categorical feature (its code edges), counted against those
        for t in np.flatnonzero(num & self.categorical[ga]).tolist():
            edges = ens.edges_of(int(flat.feature[self.t_node[t]]))
            b = thr[t]
            self.t_cells_left[t] = 0 if np.isnan(b) else int(b > -np.inf) + int(
                np.searchsorted(edges, b, side="left"))
        self.total = sum(math.prod(int(v) for v in size[g * K:g * K + len(fs)])
                         for g, fs in enumerate(self.fsets) if fs)

    def grids(self, groups):
        """[[split array of every axis] of every group of ``groups``], as :class:`_Axis`
        has them: the left edge of every cell (-inf first), inf, and NaN where the axis
        has a missing cell."""
        ens, K = self.ens, self.width
        ends = np.minimum(self.u_first + self.n_bounds - 1, max(self.u_thr.size - 1, 0))
        last = self.u_thr[ends] if self.u_thr.size else np.zeros(ends.size)
        bad = (self.n_bounds > 0) & ~self.categorical & (np.isnan(last) | (last == np.inf))
        neg, pos, pos_nan = np.array([-np.inf]), np.array([np.inf]), np.array([np.inf, np.nan])
        first, count = self.u_first.tolist(), self.n_bounds.tolist()
        below, apart, categorical = self.below.tolist(), self.apart.tolist(), \
            self.categorical.tolist()
        pieces, lengths = [], []
        for g in groups:
            for a, f in enumerate(self.fsets[g]):
                i = g * K + a
                if categorical[i]:
                    inner = ens.edges_of(f)
                else:
                    if bad[i]:
                        raise ValueError("booster_items: a split of feature %d at %r cannot "
                                         "be binned" % (f, last[i]))
                    inner = self.u_thr[first[i] + below[i]:first[i] + count[i]]
                pieces += (neg, inner, pos_nan if apart[i] else pos)
                lengths.append(inner.size + 2 + apart[i])
        if not lengths:
            return [[] for _ in groups]
        splits = np.split(np.concatenate(pieces), np.cumsum(lengths[:-1]))
        out, k = [], 0
        for g in groups:
            n = len(self.fsets[g])
            out.append(splits[k:k + n])
            k += n
        return out

    def boxes(self, groups, grids):
        """[(shape, masks, values)] of the groups on their ``grids``: every leaf's cells
        on each axis side by side in ``masks``, the leaves' values in their order."""
        K = self.width
        n_cells = np.zeros(len(self.fsets) * K, dtype=np.intp)
        for g, splits in zip(groups, grids):
            n_cells[g * K:g * K + len(splits)] = [split.size - 1 for split in splits]
        # one (leaf, axis) per run of tests: the cells its numerical tests let through,
        # lo <= j < hi, and whether NaN goes its way
        ga = self.t_ga
        if not groups:
            return []
        runs = np.flatnonzero(np.r_[True, (self.t_row[1:] != self.t_row[:-1])
                                    | (self.t_axis[1:] != self.t_axis[:-1])])
        num = ~self.t_cat
        lo = np.maximum.reduceat(np.where(num & ~self.t_went, self.t_cells_left, 0), runs)
        top = np.iinfo(np.intp).max
        hi = np.minimum.reduceat(np.where(num & self.t_went, self.t_cells_left, top), runs)
        nan_ok = np.logical_and.reduceat(
            ~num | (self.t_went == self.flat.missing_left[self.t_node]), runs)
        r_ga = ga[runs]
        size = n_cells[r_ga]
        numeric = size - self.apart[r_ga]
        hi = np.minimum(hi, numeric)
        start = np.zeros(runs.size + 1, dtype=np.intp)
        np.cumsum(size, out=start[1:])
        j = np.arange(int(start[-1])) - np.repeat(start[:-1], size)
        masks = (((j >= np.repeat(lo, size)) & (j < np.repeat(hi, size)))
                 | ((j == np.repeat(numeric, size))
                    & np.repeat(nan_ok & self.apart[r_ga], size))).astype(np.uint8)
        # categorical tests: the codes each sends its way
        cat = np.flatnonzero(self.t_cat)
        if cat.size:
            run_of = np.searchsorted(runs, cat, side="right") - 1
            decided = {}
            trees, flat = self.ens.trees, self.flat
            grid_of = dict(zip(groups, grids))
            for t, r in zip(cat.tolist(), run_of.tolist()):
                node, went_left = int(self.t_node[t]), bool(self.t_went[t])
                key = (int(ga[t]), node, went_left)
                through = decided.get(key)
                if through is None:
                    g, a = divmod(key[0], K)
                    k = int(flat.tree[node])
                    f = int(flat.feature[node])
                    split = grid_of[g][a]     # a value in every cell: its left edge, NaN
                    reps = np.concatenate([split[:-2], [np.nan]]) if self.apart[key[0]] \
                        else split[:-1]
                    left = goes_left(trees[k], node - int(flat.start[k]), reps,
                                     self.ens.edges_of(f))
                    through = decided[key] = (left if went_left else ~left)
                masks[start[r]:start[r + 1]] &= through.astype(np.uint8)
        # the runs of a group's leaves are side by side: (leaves, sum of its axes' cells)
        first_run = np.searchsorted(self.t_row[runs], self.first)
        value = self.flat.value[self.leaf]
        out = []
        for g, splits in zip(groups, grids):
            a, b = int(first_run[g]), int(first_run[g + 1])
            n = int(self.first[g + 1] - self.first[g])
            shape = tuple(int(v) for v in n_cells[g * K:g * K + len(splits)])
            out.append((shape, masks[start[a]:start[b]].reshape(n, -1),
                        value[self.first[g]:self.first[g + 1]]))
        return out

    def constant(self, g):
        """The sum of the values of the leaves of group ``g``, leaf after leaf."""
        values = self.flat.value[self.leaf[self.first[g]:self.first[g + 1]]]
        return float(np.cumsum(np.concatenate([[0.0], values]))[-1])


def _fill(boxes):
    """The tables of ``_FastPlan.boxes`` results: every leaf value added to the cells of its box, in
    the order of the leaves (natively, all tables at once)."""
    from . import purify  # noqa: F401  (loading it binds the kernel in the package)
    from . import _fill_tables as native

    return native(list(boxes))


def _join(tables, grids):
    """[(table, split arrays)]: every table with the neighbouring cells that hold the same
    values along an axis joined, on the grid of split arrays ``grids[k]``; a missing cell
    joins the cell of the largest values (where digitize puts NaN) (natively)."""
    from . import purify  # noqa: F401  (loading it binds the kernel in the package)
    from . import _join_cells as native

    return native(list(zip(tables, grids)))


def _key(fidx, names):
    return " x ".join(sorted(names[f] for f in fidx))


class _Counter:
    """Cell counts of the rows of x on item grids.

    A row counts in the cell its prediction function puts it in (missing values
    in the missing cell, or where the grid's prediction puts them).  The counts
    are taken natively, every column binned once for all grids of a call.
    """

    def __init__(self, x, splits_by_feature=None):
        self.x = x

    def counts(self, fidx, splits):
        return self.counts_many([(fidx, splits)])[0]

    def counts_many(self, grids):
        from ._fastpurify import cell_counts

        return cell_counts(self.x, grids)


def _item(fidx, splits, table, density):
    item = {"fidx": list(fidx), "value_table": table, "split_unique_list": splits,
            "density": density, "value_vector": [], "order_idx_list": []}
    item["predict_func"] = get_predict_func(item, False)
    return item


def build_items(ens: Ensemble, z: "np.ndarray[Any, np.dtype[np.float64]]",
                max_cells: Optional[int] = DEFAULT_MAX_CELLS
                ) -> Tuple[float, Dict[str, Dict[str, Any]]]:
    """(intercept, items) of an ensemble in the tree form, with densities counted on ``z``
    (the encoded data).  See ``booster_items``."""
    intercept, items, _ = _build(ens, z, max_cells)
    return intercept, items


def _build(ens, z, max_cells, count=True):
    """(intercept, items, counter); without ``count`` the items' densities are None (for a
    caller that counts the data on the grids it ends with)."""
    names = ens.feature_names
    grids = {}
    if ens.trees:
        plan = _FastPlan(ens, max_cells)
        order = sorted(range(len(plan.fsets)),
                       key=lambda g: (len(plan.fsets[g]), _key(plan.fsets[g], names)))
        keyed = [g for g in order if plan.fsets[g]]
        grids_of = plan.grids(keyed)
        tables = _fill(plan.boxes(keyed, grids_of))
        joined = dict(zip(keyed, _join(tables, grids_of)))
        for g in order:
            fset = plan.fsets[g]
            if not fset:
                grids[fset] = ([], np.array(plan.constant(g)))
                continue
            table, splits = joined[g]
            grids[fset] = (list(splits), table)
    by_feature = {}
    for fset, (splits, _) in grids.items():
        for f, s in zip(fset, splits):
            by_feature.setdefault(f, []).append(s)
    counter = _Counter(z, by_feature)
    dens = (counter.counts_many([(fset, splits) for fset, (splits, _) in grids.items()])
            if count else [None] * len(grids))
    items = {_key(fset, names): _item(fset, splits, table, d)
             for (fset, (splits, table)), d in zip(grids.items(), dens)}
    return float(ens.base_score), items, counter
