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


class _Axis:
    """The grid of one feature in one item: split array, one representative value per cell.

    A missing-value cell is made only where some split of the item sends NaN
    elsewhere than the largest values (numerical) or than values that are no
    code (categorical); otherwise NaN shares the last cell, as digitize puts it.
    """

    def __init__(self, f, boundaries, edges, nan_apart):
        self.edges = None if edges is None else np.asarray(edges, dtype=np.float64)
        if edges is not None:           # categorical: one cell per code, values that are no code
            inner = self.edges
        else:
            inner = np.unique(np.asarray(boundaries, dtype=np.float64))
            if inner.size and (np.isnan(inner[-1]) or inner[-1] == np.inf):
                raise ValueError("booster_items: a split of feature %d at %r cannot be binned"
                                 % (f, inner[-1]))
            inner = inner[inner > -np.inf]
        # left edge of every cell (the first holds -inf), NaN for the missing cell
        if nan_apart:
            self.split = np.concatenate([[-np.inf], inner, [np.inf, np.nan]])
            self.reps = np.concatenate([[-np.inf], inner, [np.nan]])
        else:
            self.split = np.concatenate([[-np.inf], inner, [np.inf]])
            self.reps = np.concatenate([[-np.inf], inner])

    @property
    def size(self):
        return self.reps.size

    @property
    def nan_apart(self):
        return bool(np.isnan(self.split[-1]))


class _Plan:
    """The leaves of an ensemble grouped by the features their paths test, with what the
    grid of every group needs, gathered tree by tree so that a model too large for the
    cell budget is refused as soon as its trees so far exceed it."""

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

    def axes(self, fset):
        ens = self.ens
        return [_Axis(f, sorted(self.bounds[fset][f]),
                      ens.edges_of(f) if f in ens.categories else None, self.apart[fset][f])
                for f in fset]


def _describe(fset, names):
    return " x ".join(names[f] for f in fset)


def _boxes(axes, leaves, fset):
    """(shape, masks, values): the cells every leaf's path lets through on each axis, one
    row of ``masks`` per leaf (the axes side by side), and the leaves' values."""
    sizes = [ax.size for ax in axes]
    start = np.cumsum([0] + sizes)
    masks = np.ones((len(leaves), int(start[-1])), dtype=np.uint8)
    values = np.empty(len(leaves))
    axis_of = {f: a for a, f in enumerate(fset)}
    # numerical splits: gathered per axis and decided for all cells at once
    rows, thresholds, missing, went = ([[] for _ in fset] for _ in range(4))
    decided = {}
    for row, (tree, leaf, path) in enumerate(leaves):
        for node, went_left in path:
            a = axis_of[int(tree.feature[node])]
            if tree.category_left[node] is None:
                rows[a].append(row)
                thresholds[a].append(tree.threshold[node])
                missing[a].append(tree.missing_left[node])
                went[a].append(went_left)
                continue
            key = (id(tree), node, went_left)
            through = decided.get(key)
            if through is None:
                left = goes_left(tree, node, axes[a].reps, axes[a].edges)
                through = decided[key] = (left if went_left else ~left).astype(np.uint8)
            masks[row, start[a]:start[a + 1]] &= through
        values[row] = tree.value[leaf]
    for a, ax in enumerate(axes):
        if not rows[a]:
            continue
        reps = ax.reps[None, :]
        # goes_left's rule: x < threshold, NaN to the side of missing values
        left = np.where(np.isnan(reps), np.array(missing[a], dtype=bool)[:, None],
                        reps < np.array(thresholds[a], dtype=np.float64)[:, None])
        through = (left == np.array(went[a], dtype=bool)[:, None]).astype(np.uint8)
        np.minimum.at(masks[:, start[a]:start[a + 1]], np.array(rows[a], dtype=np.intp), through)
    return tuple(sizes), masks, values


def _fill(boxes):
    """The tables of ``_boxes`` results: every leaf value added to the cells of its box, in
    the order of the leaves (natively, all tables at once)."""
    from . import purify  # noqa: F401  (loading it binds the kernel in the package)
    from . import _fill_tables as native

    return native(list(boxes))


def _join_cells(table, axes):
    """Join neighbouring cells that hold the same values along each axis; the missing cell
    joins the cell of the largest values (where digitize puts NaN)."""
    splits = []
    for a, ax in enumerate(axes):
        n = table.shape[a]
        other = tuple(d for d in range(table.ndim) if d != a)

        def same(i, j):
            return bool(np.all(np.take(table, i, axis=a) == np.take(table, j, axis=a)))

        m = n - 1 if ax.nan_apart else n     # cells of numbers
        keep_nan = ax.nan_apart and not same(n - 1, n - 2)
        starts = [0]
        if m > 1:
            eq = np.all(np.take(table, np.arange(1, m), axis=a)
                        == np.take(table, np.arange(0, m - 1), axis=a), axis=other)
            starts += [j for j in range(1, m) if not eq[j - 1]]
        split = [ax.split[0]] + [ax.split[j] for j in starts[1:]] + [np.inf]
        take = list(starts)
        if keep_nan:
            split.append(np.nan)
            take.append(n - 1)
        if len(take) != n:
            table = np.take(table, take, axis=a)
        splits.append(np.asarray(split, dtype=np.float64))
    return table, splits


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
    plan = _Plan(ens, max_cells)
    groups = plan.leaves
    order = sorted(groups, key=lambda fs: (len(fs), _key(fs, names)))
    grids = {}
    keyed = [fset for fset in order if fset]
    axes_of = [plan.axes(fset) for fset in keyed]
    tables = _fill([_boxes(axes, groups[fset], fset) for fset, axes in zip(keyed, axes_of)])
    filled = dict(zip(keyed, zip(axes_of, tables)))
    for fset in order:
        if not fset:
            table = np.array(float(sum(tree.value[leaf] for tree, leaf, _ in groups[fset])))
            grids[fset] = ([], table)
            continue
        axes, table = filled[fset]
        table, splits = _join_cells(table, axes)
        grids[fset] = (splits, table)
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
