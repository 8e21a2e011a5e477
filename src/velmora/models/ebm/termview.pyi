"""Shape functions of binned effects and the explainer of a fitted Explainable Boosting Machine."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Protocol, Sequence

import numpy as np
from numpy.typing import NDArray

from ..interpreter import BasicInterpreter

class _ShapeFunction(Protocol):
    """A step function of one or two features, evaluated row by row on a data matrix."""

    def __call__(self, inputs: NDArray[Any]) -> NDArray[Any]: ...

def get_1D_function(
    inputs: NDArray[Any],
    fidx: Sequence[int],
    splits: NDArray[Any],
    values: NDArray[Any],
    right_inclusive: bool = False,
) -> NDArray[Any]:
    """Score of every row of ``inputs``: ``values`` at the bin of column ``fidx[0]``
    among the inner boundaries ``splits[1:-1]``."""

def predict_1D_func(
    fidx: Sequence[int],
    splits: NDArray[Any],
    values: NDArray[Any],
    right_inclusive: bool = False,
) -> _ShapeFunction:
    """Shape function ``wrapper(inputs)`` that evaluates ``get_1D_function`` with these parameters."""

def get_2D_function(
    inputs: NDArray[Any],
    fidx: Sequence[int],
    splits_v1: NDArray[Any],
    splits_v2: NDArray[Any],
    values: NDArray[Any],
    right_inclusive: bool = False,
) -> NDArray[Any]:
    """Score of every row of ``inputs``: ``values[i, j]`` for the bin i of column
    ``fidx[0]`` in ``splits_v1`` and the bin j of column ``fidx[1]`` in ``splits_v2``."""

def predict_2D_func(
    fidx: Sequence[int],
    splits_v1: NDArray[Any],
    splits_v2: NDArray[Any],
    values: NDArray[Any],
    right_inclusive: bool = False,
) -> _ShapeFunction:
    """Shape function ``wrapper(inputs)`` that evaluates ``get_2D_function`` with these parameters."""

class EBMExplainer(BasicInterpreter):
    """Explainer of a fitted Explainable Boosting Machine ``estimator``.

    ``fit(x)`` extracts the intercept, one effect record per main effect
    (``main_effect_``) and per pairwise interaction (``interaction_``), each with
    its shape function, and computes the feature and effect importances on
    ``x``.  Scores are in the model's output space: the response of a
    regressor, the link space of a log-link model, the log-odds of a
    classifier.  The estimator is only read; any object with the members the
    explainer reads will do (``from_interpret`` makes one of an interpret model).
    """

    estimator: Any
    # Set by fit.
    main_effect_: Dict[str, Dict[str, Any]]
    interaction_: Dict[str, Dict[str, Any]]
    intercept_: Any
    n_features_in_: int
    min_value_: NDArray[Any]
    max_value_: NDArray[Any]
    feature_names_: Sequence[str]
    feature_types_: Sequence[str]
    # Set by the importance updates.
    feature_importance_: NDArray[Any]
    effect_importances_: NDArray[Any]
    # Set by get_global_effects.
    data_dict_global_: Dict[str, Dict[str, Any]]
    effects_: Dict[str, Dict[str, Dict[str, Any]]]
    act_fea_lis: List[str]
    act_inter_lis: List[str]
    inter_effect_trunc_dict: Dict[str, str]

    def __init__(self, estimator: Any) -> None: ...
    def fit(self, x: NDArray[Any]) -> None:
        """Extract the fitted effects and calculate the importances on ``x``.

        Fills ``main_effect_`` and ``interaction_`` (effect records with their
        shape functions under "predict_func"), ``intercept_``, the feature
        names, types and ranges, then ``feature_importance_`` and
        ``effect_importances_`` on ``x`` (a data matrix of the model's features).
        """
    def update_feature_importance(self, X: NDArray[Any]) -> None:
        """Update the feature importance using custom data.

        ``feature_importance_``: per input feature, the variance over the rows
        of ``X`` of its contribution (main effect plus half of every
        interaction it takes part in), normalised to sum to 1.
        """
    def update_effect_importance(self, X: NDArray[Any]) -> None:
        """Update the effect importance using custom data.

        ``effect_importances_`` (main effects first, then interactions) and
        every effect record's "importance": the variance of each effect's
        scores over the rows of ``X``, normalised over all effects together.
        """
    def get_main_effect_raw_output(self, x: NDArray[Any]) -> NDArray[Any]:
        """Returns numpy array of main effects' raw prediction, shape (n_samples, n_features)."""
    def get_interaction_raw_output(self, x: NDArray[Any]) -> NDArray[Any]:
        """Returns numpy array of interactions' raw prediction, shape (n_samples, n_interactions)."""
    def local_effect_explain(self, x: NDArray[Any], y: Optional[NDArray[Any]] = None) -> Dict[str, Any]:
        """Extract the main effects and interactions values of a given sample.

        Returns "active_indices", "scores" (one row per sample: the intercept,
        then every main effect and interaction, in the model's output space),
        "effect_names" ("Intercept" first), "predicted" (the model's
        prediction; a classifier's probability of its second class) and, when
        ``y`` is given, "actual".
        """
    def local_feature_explain(
        self,
        x: NDArray[Any],
        y: Optional[NDArray[Any]] = None,
        feature_names: Any = None,
        centered: Any = None,
    ) -> Dict[str, Any]:
        """Extract the main effects and interactions values of a given sample.

        Feature by feature: "scores" holds, per sample and input feature, its
        main effect plus half of every interaction it takes part in (rows one
        after the other), "active_indices" the positions of the non-zero
        scores, "feature_names", "predicted" and, when ``y`` is given,
        "actual".  ``feature_names`` and ``centered`` are accepted and unused.
        """
    def get_global_effects(
        self, main_grid_size: int = 100, interact_grid_size: int = 20
    ) -> Dict[str, Any]:
        """Extract the fitted main effects and interactions.

        The first call returns the summary ("effect", "effect_names",
        "effect_importance", "feature_importance", "feature_names"); later
        calls return the stored per-effect records (``data_dict_global_``).
        """
