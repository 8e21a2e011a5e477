"""One form for the trees of every boosting library.

A reader turns a library's fitted model into an :class:`Ensemble` of
:class:`Tree` objects; the item builder of :mod:`.boosters` reads nothing
else.  One routing rule holds for every library, so that the builder needs no
knowledge of where a model came from:

* a row's value ``x`` of the split's feature is a float64 (categorical
  features hold the float64 codes that ``encode`` gives, NaN for missing);
* NaN goes left when ``missing_left``, else right;
* a numerical split sends ``x`` left when ``x < threshold`` (float64
  comparison; a reader converts its library's own comparison, see
  :func:`float32_less_boundaries` and :func:`less_equal_boundaries`);
* a categorical split maps ``x`` to a code through ``Ensemble.category_edges``
  (code k when ``edges[k] <= x < edges[k + 1]``); a code in
  ``category_left`` goes left, every other known code right, and a value that
  is no known code (outside the edges) goes left when ``unknown_left``.

Leaf values are final (tree weights and learning rates applied); the margin of
a row is ``base_score`` plus the values of the leaves it reaches, summed in
float32 when ``float32_sums``, else in float64.
"""

from dataclasses import dataclass, field
from typing import Any, Callable, Dict, FrozenSet, List, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

__all__ = ["Tree", "Ensemble", "Flat", "goes_left", "codes_of", "float32_less_boundaries",
           "less_equal_boundaries", "integer_code_edges"]


@dataclass
class Tree:
    """One tree; arrays indexed by node id, node 0 is the root."""

    feature: NDArray[Any]        # int64 split feature, -1 at a leaf
    threshold: NDArray[Any]      # float64 boundary b: left when x < b (numerical splits)
    left: NDArray[Any]           # int64 child ids, -1 at a leaf
    right: NDArray[Any]          # int64
    missing_left: NDArray[Any]   # bool: NaN goes left
    category_left: List[Optional[FrozenSet[int]]]   # per node: None, or the codes that go left
    unknown_left: NDArray[Any]   # bool: a value that is no known code goes left
    value: NDArray[Any]          # float64 leaf value, 0 at inner nodes

    @property
    def n_nodes(self) -> int:
        return int(self.feature.shape[0])

    def is_leaf(self, node: int) -> bool:
        return bool(self.left[node] < 0)

    def check(self, n_features: int, categorical: Optional[Dict[int, Any]] = None) -> None:
        """Raise ValueError unless the arrays describe one well-formed tree."""
        n = self.n_nodes
        for name in ("threshold", "left", "right", "missing_left", "unknown_left", "value"):
            if getattr(self, name).shape != (n,):
                raise ValueError("tree: %s has shape %r for %d nodes"
                                 % (name, getattr(self, name).shape, n))
        if len(self.category_left) != n:
            raise ValueError("tree: category_left has %d entries for %d nodes"
                             % (len(self.category_left), n))
        inner = self.left >= 0
        if (inner != (np.asarray(self.right) >= 0)).any() or (self.left[inner] >= n).any() \
                or (self.right[inner] >= n).any():
            raise ValueError("tree: children out of range")
        if ((self.feature[inner] < 0) | (self.feature[inner] >= n_features)).any():
            raise ValueError("tree: split feature out of range")
        for node, cats in enumerate(self.category_left):
            if cats is not None and inner[node] and (categorical is None
                                                     or int(self.feature[node]) not in categorical):
                raise ValueError("tree: a categorical split on feature %d, which has no categories"
                                 % int(self.feature[node]))
        children = np.concatenate([self.left[inner], self.right[inner]])
        if n == 0 or (children == 0).any() or np.bincount(children, minlength=n).max(initial=0) > 1:
            raise ValueError("tree: the nodes do not form one tree (every node but the root "
                             "the child of one node)")

    def apply(self, x: NDArray[Any], category_edges: Optional[Dict[int, NDArray[Any]]] = None
              ) -> NDArray[Any]:
        """The leaf id every row of the float64 matrix ``x`` reaches, by the rule above."""
        x = np.asarray(x, dtype=np.float64)
        node = np.zeros(x.shape[0], dtype=np.int64)
        active = np.flatnonzero(self.left[node] >= 0)
        while active.size:
            cur = node[active]
            go_left = np.empty(active.size, dtype=bool)
            for k in np.unique(cur):
                sel = cur == k
                f = int(self.feature[k])
                edges = None if category_edges is None else category_edges.get(f)
                go_left[sel] = goes_left(self, int(k), x[active[sel], f], edges)
            node[active] = np.where(go_left, self.left[cur], self.right[cur])
            active = active[self.left[node[active]] >= 0]
        return node


def goes_left(tree: Tree, node: int, v: NDArray[Any], edges: Optional[NDArray[Any]] = None
              ) -> NDArray[Any]:
    """Whether each value of ``v`` (the node's feature) goes to the left child of ``node``;
    ``edges``: the code edges of the feature, for a categorical split."""
    v = np.asarray(v, dtype=np.float64)
    cats = tree.category_left[node]
    if cats is None:
        res = v < tree.threshold[node]
    else:
        if edges is None:
            raise ValueError("tree: a categorical split without the code edges of its feature")
        code, known = codes_of(v, edges)
        res = np.where(known, np.isin(code, sorted(cats)), bool(tree.unknown_left[node]))
    return np.where(np.isnan(v), bool(tree.missing_left[node]), res)


@dataclass
class Ensemble:
    """A boosted model of one output: ``base_score`` plus one leaf of every tree."""

    trees: List[Tree]
    base_score: float          # margin of a row that every tree sends to a zero leaf
    n_features: int
    feature_names: List[str]
    categories: Dict[int, List[Any]]       # feature -> category labels in code order
    float32_sums: bool                     # leaves summed in float32 (XGBoost)
    library: str                           # "xgboost", "lightgbm", "sklearn"
    # feature -> float64 edges of its codes: code k when edges[k] <= x < edges[k+1];
    # a feature of ``categories`` without an entry has integer_code_edges(n)
    category_edges: Dict[int, NDArray[Any]] = field(default_factory=dict)
    # True when the library codes a 'category' column by the column's own order of
    # its categories (XGBoost before 3.0), False when by ``categories``
    frame_codes: bool = False
    # The library's own coding of data (a frame or a matrix) into the float64 matrix that
    # the trees see, where it is not the frame rule of ``boosters.encode``; None: that rule
    encoder: Optional[Callable[[Any], NDArray[Any]]] = field(default=None, repr=False,
                                                          compare=False)

    def edges_of(self, f: int) -> NDArray[Any]:
        edges = self.category_edges.get(f)
        if edges is None:
            edges = integer_code_edges(len(self.categories[f]))
        return np.asarray(edges, dtype=np.float64)

    def flat(self) -> "Flat":
        """The arrays of all trees end to end (see :class:`Flat`)."""
        return Flat.of(self.trees)

    def check(self) -> None:
        """Raise ValueError unless every tree is well formed (all trees checked at once;
        a fault is reported as :meth:`Tree.check` reports it for the first faulty tree)."""
        if len(self.feature_names) != self.n_features:
            raise ValueError("ensemble: %d feature names for %d features"
                             % (len(self.feature_names), self.n_features))
        if not self.trees:
            return
        try:
            flat = self.flat()
        except ValueError:
            flat = None
        if flat is None or not flat.well_formed(self.n_features, self.categories):
            for tree in self.trees:
                tree.check(self.n_features, self.categories)

    def margin(self, x: NDArray[Any]) -> NDArray[Any]:
        """base_score plus the leaves every row reaches, summed as the library sums them
        (a float32 running sum from the base score when ``float32_sums``)."""
        x = np.asarray(x, dtype=np.float64)
        edges = {f: self.edges_of(f) for f in self.categories}
        if self.float32_sums:
            total = np.full(x.shape[0], self.base_score, dtype=np.float32)
            for tree in self.trees:
                total += tree.value[tree.apply(x, edges)].astype(np.float32)
            return total.astype(np.float64)
        total = np.full(x.shape[0], float(self.base_score))
        for tree in self.trees:
            total += tree.value[tree.apply(x, edges)]
        return total

    def leaf_sum(self, x: NDArray[Any]) -> NDArray[Any]:
        """base_score plus the leaves every row reaches, summed in float64."""
        x = np.asarray(x, dtype=np.float64)
        edges = {f: self.edges_of(f) for f in self.categories}
        total = np.full(x.shape[0], float(self.base_score))
        for tree in self.trees:
            total += tree.value[tree.apply(x, edges)]
        return total


_FIELDS = ("feature", "threshold", "left", "right", "missing_left", "unknown_left", "value")


@dataclass
class Flat:
    """The node arrays of many trees end to end: node i of tree t is row
    ``start[t] + i``; ``left`` and ``right`` keep each tree's own node ids."""

    size: NDArray[Any]           # intp nodes per tree
    start: NDArray[Any]          # intp first row of every tree
    tree: NDArray[Any]           # intp the tree of every row
    feature: NDArray[Any]
    threshold: NDArray[Any]
    left: NDArray[Any]
    right: NDArray[Any]
    missing_left: NDArray[Any]
    unknown_left: NDArray[Any]
    value: NDArray[Any]
    category_left: List[Optional[FrozenSet[int]]]

    @classmethod
    def of(cls, trees: List[Tree]) -> "Flat":
        """Raises ValueError when a tree's arrays do not have one entry per node."""
        size = np.array([t.feature.shape[0] for t in trees], dtype=np.intp)
        arrays = {}
        for name in _FIELDS:
            parts = [getattr(t, name) for t in trees]
            if any(a.shape != (int(k),) for a, k in zip(parts, size)):
                raise ValueError("tree: %s does not have one entry per node" % name)
            arrays[name] = np.concatenate(parts) if parts else np.empty(0)
        cats: List[Optional[FrozenSet[int]]] = []
        for t, k in zip(trees, size):
            if len(t.category_left) != k:
                raise ValueError("tree: category_left does not have one entry per node")
            cats.extend(t.category_left)
        start = np.zeros(size.size, dtype=np.intp)
        np.cumsum(size[:-1], out=start[1:])
        return cls(size=size, start=start, tree=np.repeat(np.arange(size.size), size),
                   category_left=cats, **arrays)

    def global_children(self) -> Tuple[NDArray[Any], NDArray[Any]]:
        """(left, right) as rows of the flat arrays, -1 at a leaf."""
        base = self.start[self.tree]
        inner = self.left >= 0
        return (np.where(inner, self.left + base, -1),
                np.where(self.right >= 0, self.right + base, -1))

    def well_formed(self, n_features: int, categorical: Optional[Dict[int, Any]]) -> bool:
        """What :meth:`Tree.check` asks of every tree, for all trees at once."""
        if (self.size == 0).any():
            return False
        n_of = self.size[self.tree]
        inner = self.left >= 0
        if (inner != (self.right >= 0)).any() or (self.left[inner] >= n_of[inner]).any() \
                or (self.right[inner] >= n_of[inner]).any():
            return False
        f = self.feature[inner]
        if ((f < 0) | (f >= n_features)).any():
            return False
        rows = [i for i, c in enumerate(self.category_left) if c is not None]
        if rows and inner[rows].any():
            used = np.unique(self.feature[rows][inner[rows]])
            if categorical is None or any(int(g) not in categorical for g in used):
                return False
        left, right = self.global_children()
        children = np.concatenate([left[inner], right[inner]])
        if (self.left[inner] == 0).any() or (self.right[inner] == 0).any():
            return False
        return bool(np.bincount(children, minlength=self.tree.size).max(initial=0) <= 1)


def codes_of(v: NDArray[Any], edges: NDArray[Any]) -> Tuple[NDArray[Any], NDArray[Any]]:
    """(code, known) of the values v against code edges (NaN is not known)."""
    pos = np.searchsorted(edges, v, side="right") - 1
    known = (pos >= 0) & (pos < edges.size - 1) & ~np.isnan(v)
    return np.where(known, pos, -1), known


def integer_code_edges(n: int) -> NDArray[Any]:
    """Edges of the codes 0 .. n-1 for values rounded to the nearest integer."""
    return np.arange(n + 1, dtype=np.float64) - 0.5


def float32_less_boundaries(thresholds: Any) -> "np.ndarray[Any, np.dtype[np.float64]]":
    """For float32 thresholds t, the float64 points b with ``x < b`` iff ``float32(x) < t``.

    b is the midpoint between t and the float32 number below it (exact in
    float64); a value exactly there rounds to the neighbour with the even
    significand, so when t's significand is odd the tie goes down and b moves
    one float64 step up.
    """
    t32 = np.asarray(thresholds, dtype=np.float32)
    with np.errstate(over="ignore"):  # below -FLT_MAX: handled just below
        prev = np.nextafter(t32, np.float32(-np.inf)).astype(np.float64)
    # Below -FLT_MAX rounding overflows to -inf: the float32 "below" is -2**128.
    prev = np.where(np.isinf(prev), -2.0 ** 128, prev)
    mid = (prev + t32.astype(np.float64)) / 2.0
    odd = (t32.view(np.uint32) & np.uint32(1)).astype(bool)
    return np.where(odd, np.nextafter(mid, np.inf), mid)


def less_equal_boundaries(thresholds: Any) -> NDArray[Any]:
    """For float64 thresholds t of a ``x <= t`` comparison, the b with ``x < b`` iff ``x <= t``."""
    return np.nextafter(np.asarray(thresholds, dtype=np.float64), np.inf)
