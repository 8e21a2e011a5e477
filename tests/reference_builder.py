"""The item builder as plain Python and numpy, leaf by leaf: the reference that the
builder of ``velmora.models.xgb2._build`` must equal bit for bit (the same items, the
same split arrays, the same tables, the same refusals)."""

import numpy as np

from velmora.models.xgb2._build import _Plan  # the tree-by-tree grouping and refusal
from velmora.models.xgb2.trees import goes_left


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


def plan_axes(plan, fset):
    ens = plan.ens
    return [_Axis(f, sorted(plan.bounds[fset][f]),
                  ens.edges_of(f) if f in ens.categories else None, plan.apart[fset][f])
            for f in fset]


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



def reference_fill(shape, masks, values):
    """Every leaf value added to the cells of its box, leaf after leaf, from 0."""
    table = np.zeros(shape)
    start = np.cumsum([0] + list(shape))
    for row, v in zip(masks, values):
        cells = [np.flatnonzero(row[start[a]:start[a + 1]]) for a in range(len(shape))]
        if all(c.size for c in cells):
            table[np.ix_(*cells)] += v
    return table


def reference_build(ens, max_cells):
    """(intercept, {key: (fidx, split arrays, table)}) in the builder's order of items."""
    names = ens.feature_names
    plan = _Plan(ens, max_cells)
    groups = plan.leaves
    out = {}
    for fset in sorted(groups, key=lambda fs: (len(fs), _key(fs, names))):
        if not fset:
            table = np.array(float(sum(tree.value[leaf] for tree, leaf, _ in groups[fset])))
            out[""] = ([], [], table)
            continue
        axes = plan_axes(plan, fset)
        table = reference_fill(*_boxes(axes, groups[fset], fset))
        table, splits = _join_cells(table, axes)
        out[_key(fset, names)] = (list(fset), splits, table)
    return float(ens.base_score), out
