"""Modules that do not need the heavy libraries do not import them when they load."""

import pickle
import subprocess
import sys

import numpy as np
import pytest

HEAVY = ("sklearn", "joblib", "matplotlib", "pandas", "scipy")


@pytest.mark.parametrize("module", ["velmora.models.xgb2.purify",
                                    "velmora.models.xgb2.utils",
                                    "velmora.models.ebm.adapters"])
def test_loads_without_heavy_libraries(module):
    code = ("import sys, %s; print(','.join(m for m in %r if m in sys.modules))"
            % (module, HEAVY))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, check=True)
    assert run.stdout.strip() == ""


def test_adapted_estimators_are_sklearn_estimators_and_pickle():
    pytest.importorskip("interpret")
    from interpret.glassbox import ExplainableBoostingClassifier, ExplainableBoostingRegressor
    from sklearn.base import BaseEstimator, is_classifier, is_regressor

    from velmora.models.ebm import adapters

    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 2))
    for model, check in [(ExplainableBoostingRegressor, is_regressor),
                         (ExplainableBoostingClassifier, is_classifier)]:
        y = X[:, 0] > 0 if model is ExplainableBoostingClassifier else X[:, 0]
        est = adapters.from_interpret(model(interactions=0, outer_bags=1, max_rounds=20).fit(X, y))
        assert check(est) and isinstance(est, BaseEstimator)
        assert type(est) is getattr(adapters, type(est).__name__)
        again = pickle.loads(pickle.dumps(est))
        assert type(again) is type(est)
        np.testing.assert_array_equal(again.predict(X), est.predict(X))
    with pytest.raises(AttributeError):
        adapters.NoSuchName
    from velmora.models.ebm.adapters import BaseEstimator as base  # for other adapters
    assert base is BaseEstimator
