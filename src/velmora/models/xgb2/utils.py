"""Helpers of the xgb2 models used by effect purification."""

# Annotations stay unevaluated: the nested function's would otherwise be
# built (a typing subscript, about 0.1 ms) every time a predictor is made.
from __future__ import annotations

from typing import Any, Callable, Mapping

import numpy as np
from numpy.typing import ArrayLike, NDArray

# The purification module binds every name listed here (a star import).
__all__ = ["get_predict_func"]


def cell_index(column: ArrayLike, split: ArrayLike, right_inclusive: bool = False) -> NDArray[Any]:
    """The cell of every value of ``column`` on the axis with edges ``split``.

    numpy ``digitize`` against the interior edges; a split array whose last edge
    is NaN ends with a cell for missing values (between its ``inf`` and ``nan``
    edges): NaN goes there, every number (``inf`` included) into the cells before.
    """
    s = np.asarray(split)
    idx = np.digitize(column, s[1:-1], right=right_inclusive)
    if s.size >= 3 and s.dtype.kind == "f" and np.isnan(s[-1]):
        top = s.size - 3                    # the cell of the largest numbers
        idx = np.where(np.isnan(column), top + 1, np.minimum(idx, top))
    return idx


def get_predict_func(item: Mapping[str, Any],
                     right_inclusive: bool) -> Callable[[ArrayLike], NDArray[Any]]:
    """Return a callable that evaluates an item record's value table on data.

    Row r of a data matrix ``x`` gets the cell of ``item["value_table"]`` found
    by binning, for every axis k, the column ``x[:, item["fidx"][k]]`` against
    the interior edges of ``item["split_unique_list"][k]``; values outside the
    outer edges fall into the first or the last cell.  An axis whose last edge
    is NaN has a last cell for missing values (see ``cell_index``).  An item
    without features gives its single value for every row.
    """
    fidx = list(item["fidx"])
    splits = list(item["split_unique_list"])
    table = np.asarray(item["value_table"])

    def predict(x: ArrayLike) -> NDArray[Any]:
        rows = np.asarray(x)
        if len(fidx) == 0:
            return np.full(rows.shape[0], table[()], dtype=float)
        idx = tuple(cell_index(rows[:, f], s, right_inclusive) for f, s in zip(fidx, splits))
        return table[idx]

    return predict
