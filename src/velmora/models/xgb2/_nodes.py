"""Growing one tree of the tree form node by node, for the readers of libraries
whose models come as nested nodes or node tables."""

from typing import List, Optional

import numpy as np

from .trees import Tree

# The largest float64: numbers below it, and the two at or above it (itself and +inf).
TOP = float(np.finfo(np.float64).max)


class NodeList:
    """Nodes appended one at a time; ``tree()`` gives the arrays of :class:`Tree`."""

    def __init__(self) -> None:
        self.feature: List[int] = []
        self.threshold: List[float] = []
        self.left: List[int] = []
        self.right: List[int] = []
        self.missing_left: List[bool] = []
        self.category_left: List[Optional[frozenset]] = []
        self.unknown_left: List[bool] = []
        self.value: List[float] = []

    def _add(self, feature, threshold, missing_left, cats, unknown_left, value) -> int:
        self.feature.append(feature)
        self.threshold.append(threshold)
        self.left.append(-1)
        self.right.append(-1)
        self.missing_left.append(bool(missing_left))
        self.category_left.append(cats)
        self.unknown_left.append(bool(unknown_left))
        self.value.append(value)
        return len(self.feature) - 1

    def leaf(self, value: float) -> int:
        return self._add(-1, np.nan, False, None, False, float(value))

    def split(self, feature: int, boundary: float, missing_left: bool) -> int:
        """A numerical split: left when x < boundary; its children are set later."""
        return self._add(int(feature), float(boundary), missing_left, None, False, 0.0)

    def categorical(self, feature: int, codes_left, missing_left: bool, unknown_left: bool) -> int:
        return self._add(int(feature), np.nan, missing_left, frozenset(int(c) for c in codes_left),
                         unknown_left, 0.0)

    def every_number_left(self, feature: int) -> "tuple[int, int]":
        """The two tests of a split that sends every number left (+inf too) and NaN
        elsewhere, which no single boundary says: ``x < DBL_MAX`` goes left; DBL_MAX,
        +inf and NaN go on to a test at DBL_MAX that sends NaN left and the two numbers
        right.  Returns (first, second), linked; the caller gives the first a left child
        and the second a left child (NaN's) and a right child (a copy of the first's)."""
        first = self.split(feature, TOP, False)
        second = self.split(feature, TOP, True)
        self.right[first] = second
        return first, second

    def link(self, node: int, left: int, right: int) -> None:
        self.left[node] = left
        self.right[node] = right

    def set_child(self, node: int, side: str, child: int) -> None:
        (self.left if side == "left" else self.right)[node] = child

    def tree(self) -> Tree:
        return Tree(feature=np.array(self.feature, dtype=np.int64),
                    threshold=np.array(self.threshold, dtype=np.float64),
                    left=np.array(self.left, dtype=np.int64),
                    right=np.array(self.right, dtype=np.int64),
                    missing_left=np.array(self.missing_left, dtype=bool),
                    category_left=list(self.category_left),
                    unknown_left=np.array(self.unknown_left, dtype=bool),
                    value=np.array(self.value, dtype=np.float64))


def less_equal_boundary(t: float, where: str) -> float:
    """The boundary b of a ``x <= t`` split (left when x < b), for one threshold."""
    t = float(t)
    if t == np.inf:
        # every number goes left, +inf included: no b > +inf to say it with
        raise ValueError("%s: a split at +inf cannot be expressed as a boundary" % where)
    return float(np.nextafter(t, np.inf))


def chosen_names(names, feature_names, who: str) -> list:
    """The model's feature names, or the caller's ``feature_names`` in their place."""
    if feature_names is None:
        return [str(n) for n in names]
    out = [str(n) for n in feature_names]
    if len(out) != len(names):
        raise ValueError("%s: %d feature names for %d features" % (who, len(out), len(names)))
    if len(set(out)) != len(out):
        raise ValueError("%s: the feature names %r are not distinct" % (who, out))
    return out
