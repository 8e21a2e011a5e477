"""Functional-ANOVA purification of effect tables, and the parallel driver over item records."""

from __future__ import annotations

# The utilities' names first, so that the names below are the ones meant here.
from .utils import *

from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import NDArray

_ItemRecord = Dict[str, Any]
_Bounds = Union[NDArray[Any], Sequence[float], Mapping[int, float]]

def purifymd_once(
    mat: NDArray[Any],
    marg_int_list: List[NDArray[Any]],
    densities: Optional[NDArray[Any]] = None,
) -> Tuple[List[NDArray[Any]], NDArray[Any]]:
    """One sweep: move the density-weighted average of every fibre of ``mat``
    onto the marginal table of its axis (both changed in place); an empty
    ``marg_int_list`` starts from new zero tables.  Returns (marginal list, mat)."""

def check_md(mat: NDArray[Any], densities: Optional[NDArray[Any]] = None) -> float:
    """Largest absolute density-weighted fibre average of ``mat`` over all axes
    (negative infinity for a table without axes)."""

def purifymd(
    mat: NDArray[Any],
    marg_int_list: List[NDArray[Any]],
    densities: Optional[NDArray[Any]] = None,
    tol: float = 1e-05,
    verbose: bool = False,
) -> Tuple[List[NDArray[Any]], NDArray[Any]]:
    """Sweep ``mat`` in place until its purity measure is below ``tol``; returns
    (new marginal list, mat).  ``marg_int_list`` is not read."""

def purify_interactions(
    x: NDArray[Any],
    parent_item_all: Dict[Any, _ItemRecord],
    child_item_all: Dict[str, _ItemRecord],
    weighted_purification: bool,
    feature_names: Sequence[str],
    xmin: _Bounds,
    xmax: _Bounds,
    tol: float = 0.001,
    right_inclusive: bool = False,
    n_jobs: int = -1,
) -> None:
    """Purify every parent item record in parallel (on threads kept between
    calls, or through the joblib backend configured) and fold what each loses
    into the child records of its sub-effects; changes both dictionaries in
    place."""
